#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Playback/MeetingAudioCleanupChoice.hpp"
#include "CoreDomain/Playback/PlaybackHandler.hpp"
#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/Transcription/SpeechReadiness.hpp"
#include "CoreDomain/Transcription/TranscriptReprocessingJob.hpp"
#include "CoreDomain/Transcription/TranscriptReprocessingLimits.hpp"
#include "CoreDomain/Transcription/TranscriptionEnvironment.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreDomain/Work/Locked.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/Generated/TranscriptEcho.hpp"
#include "CoreProtocol/Generated/Transcription.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// How long the transcription handler waits for a job that was asked to end.
struct TranscriptionWaits {
    double cancelSeconds = 60;    // cancel, in-process cancellation and the pause hook's job wait
    double startingSeconds = 60;  // the pause hook's wait for a reservation in progress
    double shutdownSeconds = 15;
};

// The "transcription." methods: speech readiness and language preparation,
// one re-transcription of a saved meeting at a time with its observers and
// its hand-over to publication, and echo measurement of a saved transcript.
// Every call runs on a new "orvane.transcription.request" thread.
class TranscriptionHandler final : public CoreDomainHandler, public std::enable_shared_from_this<TranscriptionHandler> {
public:
    static constexpr std::size_t callStackBytes = 1'048'576;
    static constexpr std::size_t publishStackBytes = 4 * 1'048'576;
    static constexpr std::size_t maximumOutcomes = 32;
    static constexpr std::size_t maximumEchoCancelled = 64;

    // (root, meeting id, revision id) -> a warning text or none; may throw.
    using Handoff = std::function<std::optional<std::string>(const std::string& root, const std::string& meetingId,
                                                             const std::string& revisionId)>;
    // (root, meeting id, the request's audio version id or none) -> the microphone audio to use.
    using CleanupChoice = std::function<std::optional<MeetingAudioCleanupChoice>(
        const std::string& root, const std::string& meetingId, const JSValue* audioVersionId)>;

    using Waits = TranscriptionWaits;

    struct Result {
        JSValue snapshot;
        bool finalText = false;
    };

    TranscriptionHandler(TranscriptionEnvironment environment, std::shared_ptr<PlaybackHandler> playback,
                         std::shared_ptr<MeetingLibraryHandler> library,
                         std::shared_ptr<TranscriptRevisionsHandler> revisions, std::shared_ptr<AudioWork> work,
                         CoreOutput& output, TranscriptReprocessingLimits limits = {}, Waits waits = {});
    ~TranscriptionHandler() override;

    std::string domain() const override { return "transcription"; }
    std::vector<CoreMethod> methods() override;
    void shutdown() override;

    void setHandoff(Handoff handoff);
    void setCleanupChoice(CleanupChoice choice);

    // Reprocessing in process for the audio cleanup flow: never published,
    // never observable; throws what "transcription.reprocess.begin" throws.
    Result transcribe(JSValue params, const std::function<bool()>& cancelled);

    // The recording-start hook: ends a running job as incomplete.
    void pauseForRecording();

private:
    struct Active {
        Active(std::shared_ptr<TranscriptReprocessingJob> job, bool observable, std::string root,
               AudioWork::Lease lease)
            : job(std::move(job)), observable(observable), root(std::move(root)), lease(std::move(lease)) {}
        std::shared_ptr<TranscriptReprocessingJob> job;
        bool observable;
        std::string root;
        AudioWork::Lease lease;
        std::optional<JSValue> publishing;  // guarded by the handler's lock
        Gate ended;
        Locked<std::optional<Result>> result;
    };
    using Body = std::function<JSValue(const JSONValue& wire, const JSValue& params)>;

    CoreMethod method(std::string name, std::string definition, Body body);
    JSValue availability(const std::string& locale, bool prepare);
    std::shared_ptr<Active> begin(const JSValue& params);
    std::shared_ptr<Active> reserve(const std::shared_ptr<TranscriptReprocessingJob>& job, bool observable,
                                    const std::string& root);
    JSValue observe(const TranscriptReprocessingObserveRequest& request);
    JSValue cancel(const TranscriptReprocessingCancelRequest& request);
    // The params give the cleanup choice and the session, read as every area reads them.
    JSValue echoMeasure(const TranscriptEchoMeasureRequest& request, const JSValue& params);
    JSValue echoCancel(const TranscriptEchoCancelRequest& request) ORVANE_EXCLUDES(lock_);
    void ended(const std::shared_ptr<TranscriptReprocessingJob>& job, const JSValue& snapshot, bool finalText)
        ORVANE_EXCLUDES(lock_);
    void close(const std::shared_ptr<Active>& entry, const JSValue& snapshot, bool finalText) ORVANE_EXCLUDES(lock_);
    void giveUp(const std::shared_ptr<Active>& entry);
    static JSValue lostSnapshot(const TranscriptReprocessingJob& job);

    const TranscriptionEnvironment environment_;
    const std::shared_ptr<PlaybackHandler> playback_;
    const std::shared_ptr<MeetingLibraryHandler> library_;
    const std::shared_ptr<TranscriptRevisionsHandler> revisions_;
    CoreOutput& output_;
    const WireSchemaValidator schemas_;
    const std::shared_ptr<SpeechReadiness> readiness_;
    const TranscriptReprocessingLimits limits_;
    const Waits waits_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every AudioWork locks itself.
    const std::shared_ptr<AudioWork> work_;
    const std::shared_ptr<CallThreads> calls_;

    Mutex lock_;
    std::condition_variable changed_;
    std::shared_ptr<Active> active_ ORVANE_GUARDED_BY(lock_);
    bool starting_ ORVANE_GUARDED_BY(lock_) = false;
    Handoff handoff_ ORVANE_GUARDED_BY(lock_);
    CleanupChoice cleanupChoice_ ORVANE_GUARDED_BY(lock_);
    // Under no lock, unannotated: set while it is made, before another thread can reach it, and only read after.
    AudioWork::StopAction stopPausing_;
    std::deque<std::pair<std::string, JSValue>> outcomes_ ORVANE_GUARDED_BY(lock_);
    // Jobs whose run thread may not have left yet; shutdown waits for them.
    std::vector<std::weak_ptr<TranscriptReprocessingJob>> started_ ORVANE_GUARDED_BY(lock_);
    // Ended jobs whose "transcription.reprocess.ended" is still being sent.
    std::vector<std::shared_ptr<Active>> closing_ ORVANE_GUARDED_BY(lock_);
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;
    bool echoActive_ ORVANE_GUARDED_BY(lock_) = false;
    std::deque<std::string> echoCancelled_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
