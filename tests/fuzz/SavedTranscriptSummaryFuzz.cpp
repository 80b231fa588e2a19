// The listing's direct reader of "transcript.json" against the full path:
// whatever the reader decides must be exactly what parsing and checking the
// whole document gives; it may leave any file to the full path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/SavedTranscriptSummary.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "fuzz/FuzzCheck.hpp"

using namespace orvane;
using orvane::fuzz::require;

namespace {

std::optional<SavedTranscriptSummary> full(std::string_view bytes) {
    try {
        return SavedTranscriptSummary::of(SavedTranscript::parse(JSValue::parse(bytes)));
    } catch (const JSONParseError&) {
    } catch (const TranscriptDataError&) {
    }
    return std::nullopt;
}

std::string described(const SavedTranscriptSummary& summary) {
    return summary.sessionId + (summary.incomplete ? " incomplete" : " completed") +
           (summary.allFinal ? " all-final " : " not-all-final ") + std::to_string(summary.spokenSegments);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto scanned = SavedTranscriptSummary::scan(bytes);
    if (!scanned) return 0;
    const auto whole = full(bytes);
    require(whole.has_value(), "the reader accepts only what the full path accepts", described(*scanned));
    require(described(*scanned) == described(*whole), "the reader's summary is the full path's",
            described(*scanned) + " / " + described(*whole));
    return 0;
}
