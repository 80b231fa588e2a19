#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Calls/CoreLocalCalling.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Recording/RecordingTask.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The timing and test hooks of RecordingPreparation.
struct RecordingPreparationOptions {
    // Epoch milliseconds; the system time by default.
    std::function<double()> now;
    // The longest single wait of the decision loop.
    double pollSeconds = 1;
    // Of every call but "cleanup.process".
    double timeout = 300;
    double transcriptWriteSeconds = 30;
    // Called at "preparation.transcript-wait" and "preparation.decided".
    std::function<void(std::string_view)> testPoint;
};

// Turns a recording that just stopped into a saved meeting: waits for the
// live transcript's writes to settle, starts the library's preparation once
// the saved transcript is usable (publication deadline five minutes later),
// runs the automatic audio cleanup with re-transcription, waits for the
// meeting's automatic analysis jobs but never past the deadline, publishes
// the current transcript, hands the recording to the three bookkeeping
// callbacks and publishes a late improvement. Every library, cleanup and job
// operation is an in-process call by method name.
class RecordingPreparation {
public:
    using Warning = std::optional<std::string>;
    using Task = RecordingTask<Warning>;

    struct Library {
        std::string root;
        // The session's audio settings object ("store", "root", "cacheDirectory").
        JSValue audio;
    };

    // Bound by the coordinator to the recording's bookkeeping.
    struct Bookkeeping {
        std::function<Warning(const JSValue& record)> analysis;
        std::function<Warning(const JSValue& record)> brief;
        std::function<Warning(const JSValue& record)> title;
        std::function<void()> interrupted;
    };

    using Options = RecordingPreparationOptions;

    static constexpr const char* needsAttention =
        "Recording saved. Transcript preparation needs attention; review the meeting before retrying.";
    static constexpr const char* improvementsUnfinished =
        "Some transcript improvements did not finish. Your saved recording is available.";
    static constexpr const char* cleanupUnfinished =
        "Audio cleanup did not finish. Original audio and transcript are still available.";
    static constexpr const char* sourceChanged =
        "Saved audio changed during processing. Automatic processing paused; check the recording before retrying.";
    static constexpr double cleanupSeconds = 2400;
    static constexpr double publicationDelayMs = 300'000;

    // `output` may be null: then nothing is announced. It must outlive the
    // preparations.
    RecordingPreparation(std::shared_ptr<CoreLocalCalling> calls, std::shared_ptr<AudioWork> work, CoreOutput* output,
                         Options options = {});

    // Starts the preparation of one recording, or joins the one running for
    // its id. The task's value is the collected warnings, the needs-attention
    // message, or nothing.
    Task finishRecording(const JSValue& record, const Library& library, const Bookkeeping& bookkeeping);

    // Aborts every preparation and enrichment in progress and waits at most
    // `limitSeconds` in all for the preparation tasks.
    void cancelPending(double limitSeconds);

private:
    struct Shared;
    const std::shared_ptr<Shared> shared_;
};

}  // namespace orvane
