#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Server/CoreReply.hpp"
#include "CoreDomain/Cleanup/LiveEchoCleanup.hpp"
#include "CoreDomain/Recording/MicrophoneDevice.hpp"
#include "CoreDomain/Recording/MicrophoneSink.hpp"
#include "CoreDomain/Recording/RecordingControllerEvent.hpp"
#include "CoreDomain/Recording/RecordingEnvironment.hpp"
#include "CoreDomain/Recording/RecordingSessionRecorder.hpp"
#include "CoreDomain/Recording/SystemAudioCapture.hpp"
#include "CoreDomain/Threads/SerialWorkerThread.hpp"
#include "CoreDomain/Work/TranscriptWrites.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/Generated/Recording.hpp"

namespace orvane {

class LiveTranscript;
struct RecordingStartPlan;

// The capture engine: at most one recording at a time. It opens the
// microphone, starts the computer-audio and speech companions, writes both
// tracks and the manifest, keeps the live transcript, reports levels, health,
// transcription and the end of capture, and stops, interrupts or tears the
// recording down. Starts, stops and teardowns run one at a time on
// "orvane.recording.control"; every file write, computer-audio chunk and
// levels tick runs on "orvane.recording.work".
class RecordingController : public RecordingSessionRecorder, public std::enable_shared_from_this<RecordingController> {
public:
    using Observer = RecordingSessionRecorder::Observer;
    using MakeLiveCleanup = std::function<std::unique_ptr<LiveEchoCleanup>()>;

    static constexpr std::int64_t pendingMicrophoneLimit = 8'388'608;
    static constexpr double captureStartSeconds = 120;
    static constexpr double speechStartupSeconds = 30;
    static constexpr double filesReadySeconds = 30;
    static constexpr double levelsIntervalSeconds = 0.1;
    static constexpr std::int64_t endedMessageUnits = 2'000;

    RecordingController(RecordingEnvironment environment, CoreOutput& output, TranscriptWrites& transcriptWrites);
    ~RecordingController() override;
    RecordingController(const RecordingController&) = delete;
    RecordingController& operator=(const RecordingController&) = delete;

    // "recording.start": replies {id, libraryPath, startedAt} from the control queue.
    void start(RecordingStartRequest request, std::shared_ptr<CoreReply> reply);
    RecordingSession startNow(RecordingStartRequest request) override;
    // "recording.stop": replies the artifact.
    void stop(std::string sessionId, std::shared_ptr<CoreReply> reply);
    RecordingArtifact stopNow(const std::string& sessionId) override;
    // "recording.interrupt": without an id, every waiting start and the current recording.
    void interrupt(std::optional<std::string> sessionId, std::shared_ptr<CoreReply> reply);
    bool interruptNow(std::optional<std::string> sessionId) override;
    // Cancels everything and waits at most `limitSeconds` for the teardown.
    void shutdown(double limitSeconds);
    // Waits, however long, until the live transcripts' saves queued so far
    // have run. A save late for its stop runs on after it, into the file
    // system, the writes and the output this controller was given: whoever
    // frees those calls this first.
    void awaitCheckpoints() ORVANE_EXCLUDES(lock_);

    void setObserver(Observer observer) override;
    void setMakeLiveCleanup(MakeLiveCleanup make);

    static RecordingMicrophoneDiagnostics diagnostics(const OpenedMicrophone& opened);
    // The message of "recording.ended": at most 2,000 UTF-16 units of whole characters.
    static std::string endedMessage(const std::string& message);

    struct StartTicket {
        // Guarded by the controller's lock.
        bool cancelled = false;
    };
    struct Session;

private:
    struct Cancelled {
        std::shared_ptr<Session> session;
        bool waited = false;
    };

    std::shared_ptr<StartTicket> enqueue() ORVANE_EXCLUDES(lock_);
    std::shared_ptr<Session> reserve(const std::shared_ptr<StartTicket>& ticket) ORVANE_REQUIRES(lock_);
    void leave(const std::shared_ptr<StartTicket>& ticket) ORVANE_EXCLUDES(lock_);
    RecordingSession begin(const RecordingStartRequest& request, const std::shared_ptr<StartTicket>& ticket)
        ORVANE_EXCLUDES(lock_);
    // --- the steps of a start, each failing once the start is cancelled ---
    OpenedMicrophone openMicrophone(Session& session, const std::shared_ptr<MicrophoneCapture>& microphone,
                                    const std::optional<std::string>& microphoneID) ORVANE_EXCLUDES(lock_);
    // The computer-audio companion, whose chunks wait for the recording files.
    SystemAudioCapture::Started startSystemAudio(const std::shared_ptr<Session>& session,
                                                 const SystemAudioCapture::Selection& selection) ORVANE_EXCLUDES(lock_);
    // On work: the recording's folder, tracks and manifest; answers the folder.
    std::string createFiles(Session& session, const RecordingStartPlan& plan, std::int64_t startedAtMs,
                            RecordingMicrophoneDiagnostics microphone, const PcmWaveFormat& systemAudio)
        ORVANE_EXCLUDES(lock_);
    // The live transcript and the speech companion that feeds it, with the
    // live echo cleanup where the computer audio runs at 48 kHz.
    std::shared_ptr<LiveTranscript> startTranscription(const std::shared_ptr<Session>& session,
                                                       const std::string& locale, const std::string& startedAt,
                                                       const std::string& folder, const PcmWaveFormat& systemAudio)
        ORVANE_EXCLUDES(lock_);
    // Sends the live transcript's events as "recording.transcription".
    std::function<void(const JSValue&)> transcriptionNotifier(const std::string& sessionId);
    void installLiveCleanup(Session& session) ORVANE_EXCLUDES(lock_);
    void checkCancelled(const Session& session) ORVANE_REQUIRES(lock_);
    MicrophoneSink microphoneSink(const std::shared_ptr<Session>& session);
    void deliverMicrophone(const MicrophoneAudio& audio, const std::shared_ptr<Session>& session)
        ORVANE_EXCLUDES(lock_);
    void writeMicrophone(const MicrophoneAudio& audio, Session& session);
    void sendMicrophone(const LiveEchoCleanup::Outputs& outputs, Session& session) ORVANE_EXCLUDES(lock_);
    void receive(const SystemAudioCapture::Chunk& chunk, Session& session) ORVANE_EXCLUDES(lock_);
    void startLevels(const std::shared_ptr<Session>& session);
    void tickLevels(Session& session);
    void captureFailed(const std::shared_ptr<Session>& session, std::optional<RecordingEndedSource> source,
                       const std::string& message) ORVANE_EXCLUDES(lock_);
    RecordingArtifact finish(const std::string& sessionId) ORVANE_EXCLUDES(lock_);
    void teardown(const std::shared_ptr<Session>& session) noexcept ORVANE_EXCLUDES(lock_);
    // On work: the levels timer, the muxer's open cluster and the files closed as interrupted.
    void closeInterrupted(Session& session, std::int64_t endedAtMs) noexcept;
    // After a stop that failed, once its files are closed: with the
    // transcript's saves done, nothing of this process writes the folder
    // again, and the recovery need not wait for it to be quiet.
    static void stoppedHere(const std::string& meetingId, bool transcriptSaved) noexcept;
    Cancelled cancel(const std::optional<std::string>& sessionId) ORVANE_EXCLUDES(lock_);
    void notify(const CoreNotification& notification, const RecordingControllerEvent& event) ORVANE_EXCLUDES(lock_);

    const RecordingEnvironment environment_;
    CoreOutput& output_;
    TranscriptWrites& transcriptWrites_;
    // Under its own lock, unannotated: a SerialWorkerThread locks itself.
    SerialWorkerThread control_{"orvane.recording.control"};
    // Under its own lock, unannotated: a SerialWorkerThread locks itself.
    SerialWorkerThread work_{"orvane.recording.work"};

    Mutex lock_;
    std::shared_ptr<Session> current_ ORVANE_GUARDED_BY(lock_);
    std::vector<std::shared_ptr<StartTicket>> waitingStarts_ ORVANE_GUARDED_BY(lock_);
    Observer observer_ ORVANE_GUARDED_BY(lock_);
    MakeLiveCleanup makeLiveCleanup_ ORVANE_GUARDED_BY(lock_);
    // The live transcripts started, for awaitCheckpoints; a queued save holds its own.
    std::vector<std::weak_ptr<LiveTranscript>> transcripts_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
