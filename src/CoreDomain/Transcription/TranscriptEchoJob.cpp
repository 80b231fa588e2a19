/*
 * Finds echo copies by comparing two saved tracks while keeping only the samples near candidate
 * pairs. The job confirms that the transcript is still the one requested, lists its candidate
 * pairs, splits them into batches, and supplies a function that opens and decodes one track. A
 * single pass over the microphone track fills the windows of the batches. Once that pass has moved
 * beyond a batch, a nested pass over the computer audio measures it, and its microphone samples
 * are then dropped. Failures while reading or decoding leave as TranscriptionError, while
 * BatchDecoded only ends a nested pass early.
 */
#include "CoreDomain/Transcription/TranscriptEchoJob.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "CoreDomain/Transcription/ReconciliationMessages.hpp"
#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"
#include "CoreDomain/Transcription/TranscriptionError.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreDomain/Transcripts/TranscriptEcho.hpp"
#include "CoreDomain/Transcripts/TranscriptEchoWindows.hpp"

namespace orvane {

namespace transcript_echo_job_detail {

using namespace ReconciliationMessages;

// Ends a computer-audio decode once its batch has every sample it needs.
struct BatchDecoded {};

using Candidates = std::vector<TranscriptEcho::Candidate>;
using Measured = std::vector<std::pair<TranscriptEcho::Candidate, JSValue>>;
using Decode = std::function<void(const std::string& source, const std::function<void(const SavedAudioChunk&)>& write)>;

constexpr double timelineSlackMs = 1;

// The first chunk of a pass has nothing before it; later ones may not start
// more than 1 ms before the furthest end seen.
struct TimelineCheck {
    std::optional<double> end;
    void operator()(const SavedAudioChunk& chunk) {
        if (end && chunk.startMs < *end - timelineSlackMs)
            throw TranscriptDataError("Invalid decoded source timeline.");
        // Keeps the furthest end, not the latest one, so a short chunk cannot lower the bar: after
        // ends of 500 and 499.5 ms, the next chunk must still start at 499 ms or later.
        end = std::max(end.value_or(chunk.endMs()), chunk.endMs());
    }
};

// Gives the chunk start time from which the last window can receive no more samples. Windows count
// samples at 8000 per second, so a start of 2000 ms and a count of 4000 give 2000 + 500 + 1 =
// 2501. The extra 1 matches the timeline slack, since a later chunk may start that much before the
// furthest end. With no windows the result is minus infinity, which any chunk has already passed.
double windowEnd(const TranscriptEchoWindows& windows) {
    if (windows.windows().empty()) return -std::numeric_limits<double>::infinity();
    const auto& last = windows.windows().back();
    return last.startMs + static_cast<double>(last.count) * 1000.0 / 8000.0 + 1;
}

void measureBatch(const Candidates& batch, const TranscriptEchoWindows& microphone, bool last,
                  const std::function<void()>& check, const Decode& decode, Measured& into) {
    TranscriptEchoWindows system(batch);
    const double end = windowEnd(system);
    TimelineCheck timeline;
    try {
        decode("system-audio", [&](const SavedAudioChunk& chunk) {
            timeline(chunk);
            // The last batch never stops early, so its pass checks the timeline of the computer
            // audio through to the end of the track.
            if (!last && end <= chunk.startMs) throw BatchDecoded();
            system.retain(chunk);
        });
    } catch (const BatchDecoded&) {
    }
    for (const auto& candidate : batch) {
        check();
        const auto systemWindow = system.window(candidate);
        const auto microphoneWindow = microphone.window(candidate);
        // A pair that lacks samples on either side is skipped rather than treated as a failure.
        if (!systemWindow || !microphoneWindow) continue;
        std::optional<JSValue> evidence;
        try {
            evidence = TranscriptEcho::measure(candidate, *systemWindow, *microphoneWindow);
        } catch (...) {
            throw TranscriptionError(unfinished);
        }
        if (evidence) into.emplace_back(candidate, std::move(*evidence));
    }
}

// Runs the microphone pass and measures each batch from inside its callback, so the microphone
// track stays open while the computer audio is decoded. An exception from a nested pass therefore
// also unwinds the outer one.
Measured measure(const std::vector<Candidates>& batches, const std::function<void()>& check, const Decode& decode) {
    std::vector<std::optional<TranscriptEchoWindows>> microphone;
    microphone.reserve(batches.size());
    for (const auto& batch : batches) microphone.emplace_back(std::in_place, batch);
    std::vector<double> ends;
    for (const auto& windows : microphone) ends.push_back(windowEnd(*windows));
    std::vector<Measured> results(batches.size());
    std::size_t next = 0;
    const auto measureNext = [&] {
        // Moving the windows into a local frees this batch's microphone samples when the lambda
        // returns, before the next batch is measured.
        TranscriptEchoWindows windows = std::move(*microphone[next]);
        microphone[next].reset();
        measureBatch(batches[next], windows, next + 1 == batches.size(), check, decode, results[next]);
        ++next;
    };
    TimelineCheck timeline;
    decode("microphone", [&](const SavedAudioChunk& chunk) {
        timeline(chunk);
        // One chunk can complete several batches at once, for instance after a gap in the track,
        // hence a loop.
        while (next < batches.size() && ends[next] <= chunk.startMs) {
            check();
            measureNext();
        }
        // Windows of neighbouring batches can overlap in time, so one chunk may be kept by
        // several. The loop stops at the first batch that starts at or after the chunk's end,
        // which relies on the batches being in time order.
        for (std::size_t at = next; at < batches.size(); ++at) {
            const auto& windows = microphone[at]->windows();
            if (windows.empty() || windows.front().startMs >= chunk.endMs()) break;
            microphone[at]->retain(chunk);
        }
    });
    // The track can end before a chunk starts past the remaining windows, so those batches are
    // measured here with the samples they did get.
    while (next < batches.size()) {
        check();
        measureNext();
    }
    Measured joined;
    for (auto& batch : results) {
        for (auto& pair : batch) joined.push_back(std::move(pair));
    }
    return joined;
}

}  // namespace transcript_echo_job_detail

using namespace transcript_echo_job_detail;

JSValue TranscriptEchoJob::run(const TranscriptEchoRequest& request, const TranscriptEchoContext& context,
                               std::int64_t batchLimit, const std::function<bool()>& stopped) {
    // Asks stopped() at the moment of failure, so an error caused by stopping is reported as a
    // cancellation and not as the given message.
    const auto stopOr = [&](const char* otherwise) { return TranscriptionError(stopped() ? cancelled : otherwise); };
    if (stopped()) throw TranscriptionError(cancelled);
    JSObject detail;
    try {
        detail = context.library
                     ->read(request.meetingId, request.transcriptRevisionId ? "revision" : "original",
                            request.transcriptRevisionId)
                     .detail;
    } catch (...) {
        throw stopOr(unfinished);
    }
    const auto isText = [&](std::string_view key, std::string_view expected) {
        const JSValue* value = detail.get(key);
        return value != nullptr && value->string() && *value->string() == expected;
    };
    const JSValue* transcript = detail.get("transcript");
    if (!isText("recordingStatus", "completed") || !isText("transcriptStatus", "completed") || transcript == nullptr ||
        transcript->isNull() || !isText("transcriptSha256", request.transcriptSha256)) {
        throw TranscriptionError(changed);
    }
    Candidates candidates;
    try {
        candidates = TranscriptEcho::candidates(*transcript);
    } catch (...) {
        throw TranscriptionError(unfinished);
    }
    if (candidates.size() > maximumCandidates) throw TranscriptionError(tooLarge);
    // Answers before the audio is inspected, so a transcript without candidates needs no saved
    // tracks.
    if (candidates.empty())
        return JSValue::obj({{"links", JSValue(JSValue::Array{})}, {"audio", JSValue(JSValue::Array{})}});
    if (stopped()) throw TranscriptionError(cancelled);

    JSValue inspection;
    try {
        inspection = context.audio->inspect(request.meetingId, nullptr, request.cleanup, stopped);
    } catch (...) {
        throw stopOr(unfinished);
    }
    const JSValue* audioValue = inspection["audio"];
    const JSValue audio = audioValue && audioValue->array() ? *audioValue : JSValue(JSValue::Array{});
    std::map<std::string, std::optional<std::string>> revisions;
    for (const JSValue& entry : *audio.array()) {
        const JSValue* source = entry["source"];
        if (source == nullptr || !source->string()) continue;
        const JSValue* revision = entry["audioRevisionId"];
        revisions[*source->string()] =
            revision && revision->string() ? std::optional<std::string>(*revision->string()) : std::nullopt;
    }
    // Both sizes are checked because the map merges repeated sources: two microphone entries give
    // an array of 2 but a map of 1, and are refused.
    if (audio.array()->size() != 2 || revisions.size() != 2 || !revisions.contains("microphone") ||
        !revisions.contains("system-audio")) {
        throw TranscriptionError(noAudio);
    }
    std::vector<Candidates> batches;
    try {
        batches = TranscriptEchoWindows::batches(candidates, batchLimit);
    } catch (...) {
        throw TranscriptionError(unfinished);
    }

    const std::function<void()> check = [&] {
        if (stopped()) throw TranscriptionError(cancelled);
    };
    const Decode decode = [&](const std::string& source, const std::function<void(const SavedAudioChunk&)>& write) {
        std::pair<SavedAudioFile, std::function<void()>> opened;
        try {
            opened = context.audio->openForDecoding(request.meetingId, source, revisions[source], request.cleanup);
        } catch (...) {
            throw stopOr(unfinished);
        }
        try {
            SavedAudioDecoder::decode(opened.first, context.opus.get(), check, write);
        } catch (const TranscriptionError&) {
            opened.second();
            throw;
        } catch (const BatchDecoded&) {
            // An early finish must pass through unchanged for measureBatch to catch it. The
            // general handler below would turn it into a failed job.
            opened.second();
            throw;
        } catch (...) {
            opened.second();
            throw stopOr(unfinished);
        }
        // Stands outside the try block so that a throw from this call cannot reach the handlers
        // above and run it a second time.
        opened.second();
    };
    const Measured measured = measure(batches, check, decode);
    return JSValue::obj({{"links", JSValue(TranscriptEcho::links(measured))}, {"audio", audio}});
}

}  // namespace orvane
