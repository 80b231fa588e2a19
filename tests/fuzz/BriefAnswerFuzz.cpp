// A model's free-text answer on arbitrary bytes: whatever JSON it holds is
// checked strictly and repaired, the repaired value always passes the strict
// check, and the streaming UTF-8 decoder gives the same text however the
// bytes are split.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreDomain/Generation/UTF8Stream.hpp"
#include "fuzz/FuzzCheck.hpp"

using namespace orvane;
using orvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    static const std::vector<std::string> references = {"S1", "S2", "S3", "S7", "S50000"};

    std::string whole;
    UTF8Stream::appendDecoded(whole, bytes);
    UTF8Stream::Decoder decoder;
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    std::string streamed = decoder.write(bytes.substr(0, cut));
    streamed += decoder.write(bytes.substr(cut));
    streamed += decoder.end();
    require(streamed == whole, "split decoding equals whole decoding");

    const auto answer = MeetingBriefOutput::parseAnswer(whole);
    if (!answer) return 0;
    try {
        const auto output = MeetingBriefOutput::validateOutput(*answer, references, true);
        MeetingBriefOutput::render(output.extraction);
    } catch (const GenerationProviderError&) {
    }
    const auto repair = MeetingBriefOutput::repair(*answer, references);
    if (repair.value) {
        try {
            MeetingBriefOutput::validateOutput(*repair.value, references, true);
        } catch (const GenerationProviderError&) {
            require(false, "a repaired answer passes the strict check", answer->compact());
        }
    }
    return 0;
}
