#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Playback/MeetingAudioCleanupChoice.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/AudioFormats/OpusDecoding.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Which saved transcript to measure, and the content identity the caller saw.
struct TranscriptEchoRequest {
    std::string meetingId;
    std::optional<std::string> transcriptRevisionId;  // none: the original transcript
    std::string transcriptSha256;
    std::optional<MeetingAudioCleanupChoice> cleanup;
};

// The stores of one library root the measurement reads.
struct TranscriptEchoContext {
    std::shared_ptr<MeetingLibraryStore> library;
    std::shared_ptr<MeetingAudioStore> audio;
    std::shared_ptr<const OpusDecoding> opus;  // may be empty
};

// Measures which microphone segments of a completed saved transcript are echo
// copies of computer audio: decodes both saved tracks only inside windows
// around the candidate pairs, the microphone once and the computer audio once
// per batch, on the caller's thread. Reads only; throws TranscriptionError.
namespace TranscriptEchoJob {

inline constexpr std::size_t maximumCandidates = 10'000;

// {"links", "audio"}; `stopped` ends the work with the cancellation message.
JSValue run(const TranscriptEchoRequest& request, const TranscriptEchoContext& context, std::int64_t batchLimit,
            const std::function<bool()>& stopped);

}  // namespace TranscriptEchoJob

}  // namespace orvane
