/*
 * Runs one recording at a time, from the start request to the committed folder or the teardown.
 * Starts, stops and teardowns go through control_; files, muxer, peaks and echo cleanup are
 * touched on work_; lock_ guards the claim current_ and the session's flags. Audio comes in on the
 * captures' threads, moves to work_, and from there goes to the files and to live speech. The
 * session's `ending` flag lets either finish or teardown close it, not both. Calls into the
 * captures are made without the lock, because their callbacks take it.
 */
#include "CoreDomain/Recording/RecordingController.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <random>
#include <utility>

#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/Recording/LiveTranscript.hpp"
#include "CoreDomain/Recording/NoMicrophone.hpp"
#include "CoreDomain/Shared/OrderedJSON.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/Recording/RecordingFiles.hpp"
#include "CoreDomain/Recording/RecordingStartPlan.hpp"
#include "CoreDomain/Recording/RecordingText.hpp"
#include "CoreDomain/Recording/SpeechSession.hpp"
#include "CoreDomain/Recovery/RecordingRecovery.hpp"
#include "CoreDomain/AudioFormats/WebMOpusMuxer.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace recording_controller_detail {

const char* const cancelledMessage = "Recording was cancelled.";
const char* const notActiveMessage = "The recording session is not active.";
const char* const transcriptionEndedMessage =
    "Recording ended before transcription could finish. The available transcript has been kept.";

// Posts a levels tick every 100 ms, on a steady schedule, until cancelled.
class LevelsTimer {
public:
    using Post = std::function<void(std::function<void()>)>;

    // `post` must only queue the tick and not wait for it. The timer is cancelled on the work
    // queue and joins its thread there, so a post that waited for that queue would deadlock.
    LevelsTimer(Post post, std::function<void()> tick) : state_(std::make_shared<State>()) {
        state_->post = std::move(post);
        state_->tick = std::move(tick);
        // The thread holds the state itself and does not touch the timer object.
        auto state = state_;
        thread_ = WorkThread::start("orvane.recording.levels", 262'144, [state] { state->run(); });
    }
    ~LevelsTimer() { cancel(); }

    // Stops the schedule; a tick already queued does nothing.
    void cancel() {
        {
            // Set under the lock, so the thread cannot miss it between its check and its wait. A
            // second cancel, such as the destructor's, finds nothing left to join.
            MutexLock guard(state_->lock);
            state_->cancelled = true;
        }
        state_->changed.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    struct State : std::enable_shared_from_this<State> {
        Mutex lock;
        std::condition_variable changed;
        bool cancelled ORVANE_GUARDED_BY(lock) = false;
        // Under no lock, unannotated: set by the timer's constructor before anything else reaches the state.
        Post post;
        // Under no lock, unannotated: as post.
        std::function<void()> tick;

        void run() {
            const auto period = std::chrono::milliseconds(100);
            auto next = std::chrono::steady_clock::now() + period;
            MutexLock guard(lock);
            for (;;) {
                // A wake-up before `next` that is not a cancel just waits again; the loop ends by
                // timeout or by cancel.
                while (!cancelled)
                    if (guard.waitUntil(changed, next) == std::cv_status::timeout) break;
                if (cancelled) return;
                // Counted from the schedule and not from now, so delays do not add up: a tick due
                // at 100 ms that is posted at 130 ms is still followed by one due at 200 ms.
                next += period;
                // Released while posting, so a cancel or a queued tick that needs the lock is not
                // held up.
                guard.unlock();
                // A tick waiting in the queue must not keep the state alive after the timer is
                // gone.
                std::weak_ptr<State> weak = weak_from_this();
                try {
                    post([weak] {
                        auto self = weak.lock();
                        if (!self) return;
                        {
                            MutexLock check(self->lock);
                            if (self->cancelled) return;
                        }
                        self->tick();
                    });
                } catch (...) {
                    // A queue that cannot take the tick only loses this report.
                }
                guard.lock();
            }
        }
    };

    const std::shared_ptr<State> state_;
    // Under no lock, unannotated: the constructor starts it and cancel() joins it, both on the thread that owns the
    // timer.
    WorkThread thread_;
};

double level(double peak) {
    // Written as a negation so that NaN gives 0 as well. A peak of -0.2 becomes 0, and 1.3 is cut
    // to 1.
    if (!(peak >= 0)) return 0;
    return std::min(peak, 1.0);
}

std::uint64_t trackIdentifier() {
    std::random_device device;
    // Picks from 1 to 2^56 - 1. Zero is left out because it is not a valid WebM track UID.
    std::uniform_int_distribution<std::uint64_t> pick(1, (std::uint64_t{1} << 56) - 1);
    return pick(device);
}

}  // namespace recording_controller_detail

using namespace recording_controller_detail;

// The state of one recording, in two parts: what the controller's lock guards and what only the
// work queue touches. `cancelled` stops a start at its next check, `started` marks the point from
// which a failure is announced, and `ending` is set by whichever of finish and teardown comes
// first.
struct RecordingController::Session {
    explicit Session(std::string id) : id(std::move(id)) {}

    const std::string id;
    // Holds back computer audio until the files exist. A failed start opens it too, to let go of a
    // chunk still waiting.
    Gate filesReady;
    // Guarded by the controller's lock.
    std::shared_ptr<MicrophoneCapture> microphone;
    std::shared_ptr<SystemAudioCapture> system;
    std::shared_ptr<SpeechSession> speech;
    std::shared_ptr<LiveTranscript> transcript;
    bool cancelled = false;
    // Set when a capture fails before the start is complete; checkCancelled then throws this text
    // instead of the general one.
    std::optional<std::string> failure;
    bool started = false;
    bool ending = false;
    // Bytes of microphone audio queued for work_ but not yet dealt with, PCM and packets together.
    std::int64_t pendingMicrophoneBytes = 0;
    // Only on the work queue.
    std::unique_ptr<RecordingFiles> files;
    WebMOpusMuxer muxer{2000};
    // Milliseconds from the start of the computer audio to the start of the microphone; it shifts
    // microphone frames onto the common timeline.
    std::int64_t microphoneOffsetMs = 0;
    std::int64_t microphonePackets = 0;
    float microphonePeak = 0;
    double systemPeak = 0;
    std::unique_ptr<LevelsTimer> levels;
    std::unique_ptr<LiveEchoCleanup> liveCleanup;
};

RecordingController::RecordingController(RecordingEnvironment environment, CoreOutput& output,
                                         TranscriptWrites& transcriptWrites)
    : environment_(std::move(environment)), output_(output), transcriptWrites_(transcriptWrites) {}

RecordingController::~RecordingController() = default;

void RecordingController::awaitCheckpoints() {
    std::vector<std::weak_ptr<LiveTranscript>> transcripts;
    {
        // The list is copied so that the wait, which can take long, happens without the lock.
        MutexLock guard(lock_);
        transcripts = transcripts_;
    }
    for (const auto& weak : transcripts)
        if (auto transcript = weak.lock()) transcript->awaitCheckpoints();
}

void RecordingController::setObserver(Observer observer) {
    MutexLock guard(lock_);
    observer_ = std::move(observer);
}

void RecordingController::setMakeLiveCleanup(MakeLiveCleanup make) {
    MutexLock guard(lock_);
    makeLiveCleanup_ = std::move(make);
}

void RecordingController::notify(const CoreNotification& notification, const RecordingControllerEvent& event) {
    try {
        output_.send(notification);
    } catch (...) {
        // A lost notification must not change the recording.
    }
    // Copied under the lock and called outside it, so an observer may call back into the
    // controller.
    Observer observer;
    {
        MutexLock guard(lock_);
        observer = observer_;
    }
    if (!observer) return;
    try {
        observer(event);
    } catch (...) {
        CoreLog::log("recording_observer_failed", "error");
    }
}

// --- starting ---

std::shared_ptr<RecordingController::StartTicket> RecordingController::enqueue() {
    // The ticket is listed before the job is queued, so a cancel can reach a start that still
    // waits for its turn.
    auto ticket = std::make_shared<StartTicket>();
    MutexLock guard(lock_);
    waitingStarts_.push_back(ticket);
    return ticket;
}

void RecordingController::leave(const std::shared_ptr<StartTicket>& ticket) {
    MutexLock guard(lock_);
    // Does nothing if reserve has already removed the ticket, so callers may leave on every path.
    std::erase(waitingStarts_, ticket);
}

std::shared_ptr<RecordingController::Session> RecordingController::reserve(const std::shared_ptr<StartTicket>& ticket) {
    // The caller holds lock_. The ticket goes and the session appears in the same locked step, so
    // a cancel finds one or the other and cannot fall between them.
    std::erase(waitingStarts_, ticket);
    if (ticket->cancelled) throw RecordingError(cancelledMessage, -32000);
    if (current_) throw RecordingError("Orvane already has an active recording.", -32000);
    current_ = std::make_shared<Session>(environment_.makeID());
    return current_;
}

void RecordingController::start(RecordingStartRequest request, std::shared_ptr<CoreReply> reply) {
    auto ticket = enqueue();
    auto self = shared_from_this();
    try {
        control_.async([self, request = std::move(request), ticket, reply] {
            try {
                RecordingSession session = self->begin(request, ticket);
                self->leave(ticket);
                reply->succeed(CoreMethodResult(session.encoded()));
            } catch (...) {
                self->leave(ticket);
                reply->fail(std::current_exception());
            }
        });
    } catch (...) {
        // Reached when the queue does not take the job; failures of the start itself are answered
        // inside the job.
        leave(ticket);
        reply->fail(std::current_exception());
    }
}

// Does the same as start, but the calling thread waits for the result and gets failures as
// exceptions.
RecordingSession RecordingController::startNow(RecordingStartRequest request) {
    auto ticket = enqueue();
    std::optional<RecordingSession> session;
    try {
        control_.sync([&] { session = begin(request, ticket); });
    } catch (...) {
        leave(ticket);
        throw;
    }
    leave(ticket);
    return std::move(*session);
}

void RecordingController::checkCancelled(const Session& session) {
    if (session.cancelled) throw RecordingError(session.failure.value_or(cancelledMessage), -32000);
}

RecordingSession RecordingController::begin(const RecordingStartRequest& request,
                                            const std::shared_ptr<StartTicket>& ticket) {
    // Built before the session is reserved: if the request is refused here, there is no claim to
    // give back and nothing to tear down.
    const RecordingStartPlan plan(request);
    std::shared_ptr<Session> session;
    {
        MutexLock guard(lock_);
        session = reserve(ticket);
    }
    try {
        std::shared_ptr<MicrophoneCapture> microphone(environment_.makeMicrophone());
        // The order matters. The microphone is opened but does not record yet; the computer audio
        // then supplies the start time and format that the files need; the microphone records only
        // once the files are there.
        const OpenedMicrophone opened = openMicrophone(*session, microphone, plan.microphoneID);
        const SystemAudioCapture::Started started = startSystemAudio(session, plan.selection);
        const std::int64_t startedAtMs = started.captureStartedAtMs;
        const std::string startedAt = RecordingTime::iso(startedAtMs);
        const std::string folder = createFiles(*session, plan, startedAtMs, diagnostics(opened), started.format);
        std::shared_ptr<LiveTranscript> transcript;
        if (plan.transcriptionLocale)
            transcript = startTranscription(session, *plan.transcriptionLocale, startedAt, folder, started.format);

        // Opened only now that the files and, if wanted, live speech are in place, so the first
        // computer audio reaches both.
        session->filesReady.open();
        // If the computer audio started at 10,000 ms and it is now 10,350 ms, the offset is 350.
        const std::int64_t offsetMs = environment_.nowMs() - startedAtMs;
        // Waits for the work queue, so the offset is set before the first microphone audio can be
        // written.
        work_.sync([&] {
            session->microphoneOffsetMs = offsetMs;
            session->files->setMicrophoneStart(offsetMs);
        });
        microphone->record(microphoneSink(session));
        startLevels(session);
        {
            // Check and flag share one locked step. A failure before it makes the start throw; a
            // failure after it is announced as the end of a running recording.
            MutexLock guard(lock_);
            checkCancelled(*session);
            session->started = true;
        }
        // Comes after the last check, so a cancelled start does not open a transcript.
        if (transcript) transcript->open();
        return RecordingSession(session->id, plan.libraryDirectory, ISODateTime(startedAt));
    } catch (...) {
        {
            // From here on captureFailed ignores reports from the captures, which would only echo
            // this failure.
            MutexLock guard(lock_);
            session->cancelled = true;
        }
        // A chunk waiting at the gate moves on at once and does not sit out its deadline; receive
        // refuses it if there are no files.
        session->filesReady.open();
        teardown(session);
        throw;
    }
}

OpenedMicrophone RecordingController::openMicrophone(Session& session,
                                                     const std::shared_ptr<MicrophoneCapture>& microphone,
                                                     const std::optional<std::string>& microphoneID) {
    {
        // Stored before it is opened, so a teardown closes the microphone even when open throws.
        MutexLock guard(lock_);
        checkCancelled(session);
        session.microphone = microphone;
    }
    const OpenedMicrophone opened = microphone->open(microphoneID);
    {
        // Opening can take a while and a cancel does not interrupt it, so the flag is checked
        // again.
        MutexLock guard(lock_);
        checkCancelled(session);
    }
    return opened;
}

SystemAudioCapture::Started RecordingController::startSystemAudio(const std::shared_ptr<Session>& session,
                                                                  const SystemAudioCapture::Selection& selection) {
    // The session holds the capture and the capture holds these callbacks; strong pointers here
    // would form a cycle that keeps all of them alive.
    std::weak_ptr<RecordingController> weakSelf = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    auto consume = [weakSelf, weakSession](const SystemAudioCapture::Chunk& chunk) {
        auto self = weakSelf.lock();
        auto owner = weakSession.lock();
        if (!self || !owner) return;
        // The capture has to run before the files can be made, so its first chunks may arrive
        // early and wait here for a limited time.
        const auto deadline = Gate::Clock::now() + wholeMilliseconds(filesReadySeconds);
        if (!owner->filesReady.waitUntil(deadline)) throw RecordingError(cancelledMessage, -32000);
        // The capture's thread waits until the chunk is handled, so computer audio does not pile
        // up in the queue. Microphone audio is queued and needs a byte limit instead.
        self->work_.sync([&] { self->receive(chunk, *owner); });
    };
    // Computer-audio failures carry no source.
    auto failed = [weakSelf, weakSession](const std::string& message) {
        auto self = weakSelf.lock();
        auto owner = weakSession.lock();
        if (self && owner) self->captureFailed(owner, std::nullopt, message);
    };
    auto system = SystemAudioCapture::make(selection, consume, failed);
    {
        // Stored before start is called, so a cancel from another thread can end a start that is
        // still waiting.
        MutexLock guard(lock_);
        checkCancelled(*session);
        session->system = system;
    }
    const SystemAudioCapture::Started started =
        system->start(*environment_.launcher, environment_.captureExecutable, captureStartSeconds);
    {
        MutexLock guard(lock_);
        checkCancelled(*session);
    }
    return started;
}

std::string RecordingController::createFiles(Session& session, const RecordingStartPlan& plan, std::int64_t startedAtMs,
                                             RecordingMicrophoneDiagnostics microphone,
                                             const PcmWaveFormat& systemAudio) {
    RecordingFiles::Metadata metadata;
    metadata.id = session.id;
    metadata.startedAtMs = startedAtMs;
    metadata.title = plan.title;
    metadata.titleOrigin = plan.titleOrigin;
    metadata.captureMode = plan.captureMode;
    metadata.captureTarget = plan.captureTarget;
    metadata.microphoneDiagnostics = std::move(microphone);
    const auto header = WebMOpusMuxer::header(1, trackIdentifier(), "Orvane");
    std::string folder;
    // Made on the work queue, because session.files belongs to it.
    work_.sync([&] {
        try {
            session.files = std::make_unique<RecordingFiles>(*environment_.fileSystem, plan.libraryDirectory, metadata,
                                                             systemAudio, header);
        } catch (const RecordingError&) {
            // A RecordingError already carries its own message; other failures are replaced by the
            // general sentence below.
            throw;
        } catch (...) {
            throw RecordingError(
                "The recording files could not be created. Check that the recordings folder is available, then "
                "start again.",
                -32000);
        }
        folder = session.files->directory();
    });
    return folder;
}

std::shared_ptr<LiveTranscript> RecordingController::startTranscription(const std::shared_ptr<Session>& session,
                                                                        const std::string& locale,
                                                                        const std::string& startedAt,
                                                                        const std::string& folder,
                                                                        const PcmWaveFormat& systemAudio) {
    const std::string sessionId = session->id;
    LiveTranscript::Setup setup;
    setup.sessionId = sessionId;
    setup.providerId = environment_.speechProvider.id;
    setup.startedAt = startedAt;
    setup.locale = locale;
    setup.path = folder + "/transcript.json";
    setup.fileSystem = environment_.fileSystem.get();
    setup.makeID = environment_.makeID;
    setup.writes = &transcriptWrites_;
    setup.emit = transcriptionNotifier(sessionId);
    auto transcript = LiveTranscript::make(std::move(setup));
    auto speech = SpeechSession::make(locale, environment_.speechProvider.arguments,
                                      [transcript](const std::string& line) { transcript->receive(line); });
    {
        // Stored before either is started, so a teardown after a failed start finds both. Expired
        // entries are dropped first, so the list does not grow with each recording.
        MutexLock guard(lock_);
        session->speech = speech;
        session->transcript = transcript;
        std::erase_if(transcripts_, [](const auto& weak) { return weak.expired(); });
        transcripts_.push_back(transcript);
    }
    // Cleanup compares computer audio with the 48 kHz microphone audio, and receive passes the
    // reference on without resampling, so other rates go without it.
    if (systemAudio.sampleRate() == 48'000) installLiveCleanup(*session);
    // Speech can send lines as soon as it runs, so the transcript that receives them is started
    // first.
    transcript->start();
    speech->start(*environment_.launcher, environment_.speechExecutable, speechStartupSeconds);
    return transcript;
}

std::function<void(const JSValue&)> RecordingController::transcriptionNotifier(const std::string& sessionId) {
    std::weak_ptr<RecordingController> weakSelf = weak_from_this();
    return [weakSelf, sessionId](const JSValue& event) {
        auto self = weakSelf.lock();
        if (!self) return;
        RecordingControllerEvent notice;
        notice.kind = RecordingControllerEvent::Kind::transcription;
        notice.sessionId = sessionId;
        notice.event = event;
        // An event that cannot be encoded is dropped as a whole: the observer does not hear of it
        // either.
        std::optional<CoreNotification> notification;
        try {
            notification = CoreNotification{"recording.transcription",
                                            RecordingTranscription(sessionId, JSONValue::from(event)).encoded()};
        } catch (...) {
            return;
        }
        self->notify(*notification, notice);
    };
}

void RecordingController::installLiveCleanup(Session& session) {
    MakeLiveCleanup make;
    {
        MutexLock guard(lock_);
        make = makeLiveCleanup_;
    }
    // Without a maker, or when the maker returns nothing, the microphone audio goes to live speech
    // uncleaned.
    std::unique_ptr<LiveEchoCleanup> live = make ? make() : nullptr;
    if (live) work_.sync([&] { session.liveCleanup = std::move(live); });
}

// A value outside its range is left out and does not fail the start. A name of blanks only, a rate
// of 0 or 33 channels leaves that one field absent, and the others stay.
RecordingMicrophoneDiagnostics RecordingController::diagnostics(const OpenedMicrophone& opened) {
    WirePresence<std::string> label;
    const std::string name = JSText::trim(opened.name);
    if (!name.empty() && !JSText::hasControl(name) && RecordingText::characters(name) <= 200) label = name;
    WirePresence<std::int64_t> sampleRate;
    if (opened.sampleRate >= 1 && opened.sampleRate <= 384'000) sampleRate = std::int64_t{opened.sampleRate};
    WirePresence<std::int64_t> channels;
    if (opened.channels >= 1 && opened.channels <= 32) channels = std::int64_t{opened.channels};
    return RecordingMicrophoneDiagnostics(label, false, false, false, sampleRate, channels,
                                          RecordingMicrophoneDiagnosticsSupportsAllEchoCancellation::unknown);
}

// --- audio flow ---

MicrophoneSink RecordingController::microphoneSink(const std::shared_ptr<Session>& session) {
    std::weak_ptr<RecordingController> weakSelf = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    MicrophoneSink sink;
    sink.audio = [weakSelf, weakSession](const MicrophoneAudio& audio) {
        auto self = weakSelf.lock();
        auto owner = weakSession.lock();
        if (self && owner) self->deliverMicrophone(audio, owner);
    };
    sink.health = [weakSelf, weakSession](MicrophoneHealth health) {
        auto self = weakSelf.lock();
        auto owner = weakSession.lock();
        if (!self || !owner) return;
        RecordingControllerEvent event;
        event.kind = RecordingControllerEvent::Kind::microphoneHealth;
        event.sessionId = owner->id;
        event.status = std::string(microphoneHealthText(health));
        // Used without a check, so each health word has to remain a valid wire status.
        const auto status = *recordingMicrophoneHealthStatusFromRawValue(event.status);
        self->notify({"recording.microphoneHealth", RecordingMicrophoneHealth(owner->id, status).encoded()}, event);
    };
    sink.failed = [weakSelf, weakSession](const std::string& message) {
        auto self = weakSelf.lock();
        auto owner = weakSession.lock();
        if (self && owner) self->captureFailed(owner, RecordingEndedSource::microphone, message);
    };
    return sink;
}

// Runs on the microphone's thread and does not wait for the disk: it counts the bytes, queues a
// copy and returns. 20 ms of 48 kHz mono PCM16 count as 960 x 2 = 1,920 bytes plus the Opus
// packet.
void RecordingController::deliverMicrophone(const MicrophoneAudio& audio, const std::shared_ptr<Session>& session) {
    std::int64_t size = static_cast<std::int64_t>(audio.pcm.size());
    for (const auto& packet : audio.packets) size += static_cast<std::int64_t>(packet.size());
    bool over = false;
    {
        MutexLock guard(lock_);
        // Tested before adding, so a delivery that would pass the limit is not queued. One that
        // reaches it exactly is still accepted.
        if (session->pendingMicrophoneBytes + size > pendingMicrophoneLimit) {
            over = true;
        } else {
            session->pendingMicrophoneBytes += size;
        }
    }
    if (over) {
        captureFailed(
            session, RecordingEndedSource::microphone,
            "Microphone audio could not be saved fast enough. The pending audio limit was reached; recording is "
            "incomplete.");
        return;
    }
    auto self = shared_from_this();
    // `audio` is captured by copy, since the reference is good only for the duration of the
    // callback.
    auto job = [self, session, audio, size] {
        std::optional<std::string> failure;
        try {
            self->writeMicrophone(audio, *session);
        } catch (const RecordingError& error) {
            failure = error.message();
        } catch (...) {
            failure = "Microphone audio could not be saved. Recording stopped; partial audio has been kept.";
        }
        // Comes before the lock is taken, because captureFailed takes the same lock.
        if (failure) self->captureFailed(session, RecordingEndedSource::microphone, *failure);
        MutexLock guard(self->lock_);
        // Given back after a failed write too; otherwise the count would creep towards the limit.
        session->pendingMicrophoneBytes -= size;
    };
    try {
        work_.async(std::move(job));
    } catch (...) {
        {
            // The job will not run, so its bytes are given back here.
            MutexLock guard(lock_);
            session->pendingMicrophoneBytes -= size;
        }
        captureFailed(session, RecordingEndedSource::microphone,
                      "Microphone audio could not be saved. Recording stopped; partial audio has been kept.");
    }
}

void RecordingController::writeMicrophone(const MicrophoneAudio& audio, Session& session) {
    // Late microphone audio is dropped quietly, whereas receive answers late computer audio with
    // an error.
    if (!session.files || session.files->closed()) return;
    for (const auto& packet : audio.packets) {
        // Stamped by count, whatever the clock did in between.
        if (auto cluster = session.muxer.append(packet, session.microphonePackets * 20)) {
            session.files->appendMicrophone(*cluster);
        }
        // Counts each packet, whether or not it completed a cluster. The packet at index 150 is
        // stamped 150 x 20 = 3,000 ms.
        ++session.microphonePackets;
    }
    session.microphonePeak = std::max(session.microphonePeak, audio.peak);
    if (audio.pcm.empty()) return;
    // Moves the frame onto the computer audio's timeline, at 48 frames per millisecond. With an
    // offset of 350 ms, microphone frame 960 becomes 16,800 + 960 = 17,760.
    const std::int64_t startFrame = session.microphoneOffsetMs * 48 + audio.pcmStartFrame;
    if (session.liveCleanup) {
        sendMicrophone(session.liveCleanup->microphone(startFrame, audio.pcm), session);
    } else {
        sendMicrophone({{startFrame, audio.pcm}}, session);
    }
}

void RecordingController::sendMicrophone(const LiveEchoCleanup::Outputs& outputs, Session& session) {
    if (outputs.empty()) return;
    std::shared_ptr<SpeechSession> speech;
    {
        MutexLock guard(lock_);
        speech = session.speech;
    }
    // Without live transcription there is no listener; the packets have already gone to the file.
    if (!speech) return;
    for (const auto& output : outputs) {
        // Speech takes the start in milliseconds: frame 17,760 / 48 = 370 ms.
        speech->send("microphone", 48'000, 1, static_cast<double>(output.startFrame) / 48.0, output.pcm);
    }
}

void RecordingController::receive(const SystemAudioCapture::Chunk& chunk, Session& session) {
    if (!session.files || session.files->closed()) throw RecordingError(cancelledMessage, -32000);
    if (chunk.kind == SystemAudioCapture::Chunk::Kind::silence) {
        // Silence has to begin where the file now ends. With 48,000 frames written, a silence
        // starting at 48,960 is refused, since appending it would put later audio at the wrong
        // time.
        if (chunk.startFrame != session.files->systemAudioFrames()) {
            throw RecordingError("Confirmed silence must start at the current PCM frame.", -32000);
        }
        session.files->appendSystemSilence(chunk.frames);
        // Cleanup must also learn that the reference was silent, and may hand back microphone
        // audio. The silence itself is not sent to speech.
        if (session.liveCleanup) sendMicrophone(session.liveCleanup->silence(chunk.startFrame, chunk.frames), session);
        return;
    }
    session.files->appendSystemAudio(chunk.pcm);
    session.systemPeak = std::max(session.systemPeak, chunk.peak);
    const auto& format = session.files->tracks().at(1).pcmFormat;
    if (!format) return;
    std::shared_ptr<SpeechSession> speech;
    {
        MutexLock guard(lock_);
        speech = session.speech;
    }
    if (speech) {
        // The start is converted at the track's own rate: frame 24,000 at 48,000 Hz is 500 ms.
        speech->send("system-audio", format->sampleRate(), format->channels(),
                     static_cast<double>(chunk.startFrame) * 1000.0 / format->sampleRate(), chunk.pcm);
    }
    if (session.liveCleanup && format->sampleRate() == 48'000) {
        // The reference goes in and microphone audio comes out, so a computer audio chunk can
        // release cleaned microphone audio to speech.
        sendMicrophone(session.liveCleanup->reference(chunk.startFrame, chunk.pcm, format->channels()), session);
    }
}

void RecordingController::startLevels(const std::shared_ptr<Session>& session) {
    std::weak_ptr<RecordingController> weakSelf = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    // Only queues the job and returns, as the timer requires.
    auto post = [weakSelf](std::function<void()> job) {
        if (auto self = weakSelf.lock()) self->work_.async(std::move(job));
    };
    auto tick = [weakSelf, weakSession] {
        auto self = weakSelf.lock();
        auto owner = weakSession.lock();
        if (self && owner) self->tickLevels(*owner);
    };
    // Created on the work queue, where finish and teardown also cancel and destroy it.
    work_.sync([&] { session->levels = std::make_unique<LevelsTimer>(post, tick); });
}

void RecordingController::tickLevels(Session& session) {
    RecordingControllerEvent event;
    event.kind = RecordingControllerEvent::Kind::levels;
    event.sessionId = session.id;
    event.microphone = level(static_cast<double>(session.microphonePeak));
    event.systemAudio = level(session.systemPeak);
    // Both peaks start again after each report, so a report shows the loudest moment since the
    // last one: peaks of 0.4 and then 0.7 between two ticks give 0.7.
    session.microphonePeak = 0;
    session.systemPeak = 0;
    notify({"recording.levels", RecordingLevels(session.id, event.microphone, event.systemAudio).encoded()}, event);
}

// --- stopping and failures ---

std::string RecordingController::endedMessage(const std::string& message) {
    const std::string fallback = "Recording stopped unexpectedly. Partial audio has been kept.";
    if (JSText::trimView(message).empty()) return fallback;
    std::string cut = RecordingText::withinUnits(message, endedMessageUnits);
    return cut.empty() ? fallback : cut;
}

void RecordingController::captureFailed(const std::shared_ptr<Session>& session,
                                        std::optional<RecordingEndedSource> source, const std::string& message) {
    bool announce = false;
    std::shared_ptr<SystemAudioCapture> system;
    {
        MutexLock guard(lock_);
        // The first failure counts. Later ones, and those caused by a stop or a cancel, end here.
        if (session->ending || session->cancelled) return;
        session->cancelled = true;
        // Before the start is complete the message is only stored: begin throws it at its next
        // check and does the teardown itself, so nothing is announced.
        if (!session->started) session->failure = message;
        announce = session->started;
        system = session->system;
    }
    if (announce) {
        RecordingControllerEvent event;
        event.kind = RecordingControllerEvent::Kind::ended;
        event.sessionId = session->id;
        if (source) event.source = std::string(rawValue(*source));
        event.message = endedMessage(message);
        WirePresence<RecordingEndedSource> wireSource;
        if (source) wireSource = *source;
        notify({"recording.ended", RecordingEnded(session->id, wireSource, event.message).encoded()}, event);
    }
    // The capture must not report this ending back as a failure of its own.
    if (system) system->cancel();
    if (!announce) return;
    auto self = shared_from_this();
    try {
        // Queued and not called here, because this can run inside a microphone job on the work
        // queue. teardown waits for that queue and would then wait for itself.
        control_.async([self, session] { self->teardown(session); });
    } catch (...) {
        CoreLog::log("recording_teardown_unavailable", "error");
    }
}

void RecordingController::stop(std::string sessionId, std::shared_ptr<CoreReply> reply) {
    auto self = shared_from_this();
    try {
        control_.async([self, sessionId = std::move(sessionId), reply] {
            try {
                reply->succeed(CoreMethodResult(self->finish(sessionId).encoded()));
            } catch (...) {
                reply->fail(std::current_exception());
            }
        });
    } catch (...) {
        reply->fail(std::current_exception());
    }
}

RecordingArtifact RecordingController::stopNow(const std::string& sessionId) {
    std::optional<RecordingArtifact> artifact;
    control_.sync([&] { artifact = finish(sessionId); });
    return std::move(*artifact);
}

void RecordingController::stoppedHere(const std::string& meetingId, bool transcriptSaved) noexcept {
    // A transcript save that outlived its stop may still land: the quiet rule waits for it.
    if (!transcriptSaved) return;
    try {
        RecordingRecovery::stoppedHere(meetingId);
    } catch (...) {
        // Settled once quiet, as a folder of another core is.
    }
}

// Runs on the work queue and closes the files as an interrupted recording, keeping what was
// written. The two steps fail separately: if the last cluster cannot be written, the interruption
// is still recorded.
void RecordingController::closeInterrupted(Session& session, std::int64_t endedAtMs) noexcept {
    if (session.levels) {
        session.levels->cancel();
        session.levels.reset();
    }
    // Files that are already closed are left as they are.
    if (!session.files || session.files->closed()) return;
    try {
        if (auto cluster = session.muxer.flush()) session.files->appendMicrophone(*cluster);
    } catch (...) {
    }
    try {
        session.files->interrupt(endedAtMs);
    } catch (...) {
    }
}

RecordingArtifact RecordingController::finish(const std::string& sessionId) {
    std::shared_ptr<Session> session;
    std::shared_ptr<MicrophoneCapture> microphone;
    std::shared_ptr<SystemAudioCapture> system;
    std::shared_ptr<SpeechSession> speech;
    std::shared_ptr<LiveTranscript> transcript;
    {
        MutexLock guard(lock_);
        const auto& taken = current_;
        // The checks and the `ending` flag share one locked step, so a second stop or a teardown
        // cannot take the same session.
        if (!taken || taken->id != sessionId || !taken->started || taken->ending || taken->cancelled ||
            !taken->microphone || !taken->system) {
            throw RecordingError(notActiveMessage, -32000);
        }
        session = taken;
        session->ending = true;
        microphone = session->microphone;
        system = session->system;
        speech = session->speech;
        transcript = session->transcript;
    }
    // Taken before the captures are closed, so the time they need to stop does not lengthen the
    // recording.
    const std::int64_t endedAtMs = environment_.nowMs();
    microphone->close();
    std::exception_ptr stopFailure;
    // A failed stop is only remembered here, because the files, speech and transcript still have
    // to be closed.
    try {
        system->stop(5, 60);
    } catch (...) {
        stopFailure = std::current_exception();
    }

    std::optional<RecordingArtifact> artifact;
    std::exception_ptr failure;
    // Queued behind the microphone jobs already waiting, so their audio is written before the
    // files are sealed.
    work_.sync([&] {
        if (session->levels) {
            session->levels->cancel();
            session->levels.reset();
        }
        if (!session->files) {
            failure = std::make_exception_ptr(RecordingError(notActiveMessage, -32000));
        } else if (stopFailure) {
            closeInterrupted(*session, endedAtMs);
            failure = stopFailure;
        } else {
            try {
                if (!session->files->closed()) {
                    // The muxer may still hold packets of an unfinished cluster; they have to be
                    // written before seal.
                    if (auto cluster = session->muxer.flush()) session->files->appendMicrophone(*cluster);
                }
                artifact = session->files->seal(endedAtMs);
            } catch (...) {
                failure = std::current_exception();
                closeInterrupted(*session, endedAtMs);
            }
        }
        // Live speech hears the cleaned tail before it is stopped.
        if (session->liveCleanup) {
            sendMicrophone(session->liveCleanup->finish(), *session);
            session->liveCleanup.reset();
        }
    });

    const auto release = [&] {
        MutexLock guard(lock_);
        // Gives up the claim only if it still belongs to this session.
        if (current_ == session) current_.reset();
    };
    const auto rethrowFailure = [&] {
        release();
        try {
            std::rethrow_exception(failure);
        } catch (const RecordingError&) {
            throw;
        } catch (...) {
            throw RecordingError("The recording could not be saved completely. Partial audio has been kept.", -32000);
        }
    };
    if (failure) {
        if (speech) speech->abandon();
        // Without a transcript there is no late save to wait for, so it counts as saved.
        stoppedHere(session->id, !transcript || transcript->finish(true, 5).saved);
        rethrowFailure();
    }
    if (transcript) transcript->finalizing();
    // Speech is stopped before the transcript is finished, so lines it still sends while stopping
    // can be included.
    if (speech) speech->stop(20);
    bool saved = true;
    if (transcript) {
        const LiveTranscript::Artifact finished = transcript->finish(false, 5);
        saved = finished.saved;
        // The artifact was sealed with the audio; its transcript part is filled in only now that
        // the result is known.
        artifact->transcript = finished.wire();
    }
    // The manifest comes last, and the claim goes with it: a crash before
    // leaves a folder that still says "recording", which the next start
    // settles with every line that reached the disk.
    work_.sync([&] {
        try {
            session->files->commit();
        } catch (...) {
            // Kept and handled after the queue job, since giving up the claim and choosing the
            // message happen outside it.
            failure = std::current_exception();
        }
    });
    if (failure) {
        stoppedHere(session->id, saved);
        rethrowFailure();
    }
    // Given up last, so a new recording cannot begin before this one's folder is committed.
    release();
    return std::move(*artifact);
}

// Ends a session without an artifact, after a failed start, a capture failure or an interruption.
// It follows finish in outline but abandons speech and marks the files as interrupted.
void RecordingController::teardown(const std::shared_ptr<Session>& session) noexcept {
    try {
        std::shared_ptr<MicrophoneCapture> microphone;
        std::shared_ptr<SystemAudioCapture> system;
        std::shared_ptr<SpeechSession> speech;
        std::shared_ptr<LiveTranscript> transcript;
        bool started = false;
        {
            MutexLock guard(lock_);
            // A session can be handed over twice, for example by a cancelled start and by the
            // interrupt that cancelled it; the second call returns here.
            if (session->ending) return;
            session->ending = true;
            microphone = session->microphone ? session->microphone : std::make_shared<NoMicrophone>();
            system = session->system;
            speech = session->speech;
            transcript = session->transcript;
            started = session->started;
        }
        microphone->close();
        if (system) {
            system->cancel();
            // The capture process gets a limited time to exit before the files are closed, so its
            // last chunks can still be taken.
            if (auto process = system->process()) process->waitForExit(5);
        }
        const std::int64_t endedAtMs = environment_.nowMs();
        work_.sync([&] {
            closeInterrupted(*session, endedAtMs);
            if (session->liveCleanup) {
                // Closed, not finished: the remaining cleaned audio is not sent, since speech is
                // abandoned next.
                session->liveCleanup->close();
                session->liveCleanup.reset();
            }
        });
        if (speech) speech->abandon();
        bool saved = true;
        if (transcript) {
            // A transcript that never opened leaves no file behind.
            if (started) {
                saved = transcript->finish(true, 5).saved;
            } else {
                transcript->settle();
            }
        }
        stoppedHere(session->id, saved);
        MutexLock guard(lock_);
        if (current_ == session) current_.reset();
    } catch (...) {
        CoreLog::log("recording_teardown_failed", "error");
    }
}

// With an identifier this reaches only that session. Without one it also marks the starts still
// waiting for control_, which have no identifier yet.
RecordingController::Cancelled RecordingController::cancel(const std::optional<std::string>& sessionId) {
    Cancelled result;
    std::shared_ptr<SystemAudioCapture> system;
    {
        MutexLock guard(lock_);
        if (sessionId) {
            if (current_ && current_->id == *sessionId) result.session = current_;
        } else {
            for (const auto& ticket : waitingStarts_) ticket->cancelled = true;
            result.waited = !waitingStarts_.empty();
            result.session = current_;
        }
        // A session that is already ending is left to whoever is closing it and does not count as
        // interrupted.
        if (result.session && result.session->ending) {
            result.session.reset();
        } else if (result.session) {
            // Set before the capture is cancelled below, so captureFailed ignores the ending this
            // causes.
            result.session->cancelled = true;
            system = result.session->system;
        }
    }
    // Ends at once a start that waits for the companion.
    if (system) system->cancel();
    return result;
}

bool RecordingController::interruptNow(std::optional<std::string> sessionId) {
    // Done on the calling thread, because control_ may be busy with the very start that is to be
    // cancelled.
    const Cancelled cancelled = cancel(sessionId);
    // Waits even when there is no session, so that the control queue has moved past the jobs
    // queued earlier, cancelled starts included.
    control_.sync([&] {
        if (cancelled.session) teardown(cancelled.session);
    });
    return cancelled.session != nullptr || cancelled.waited;
}

void RecordingController::interrupt(std::optional<std::string> sessionId, std::shared_ptr<CoreReply> reply) {
    const Cancelled cancelled = cancel(sessionId);
    auto self = shared_from_this();
    try {
        control_.async([self, cancelled, reply] {
            if (cancelled.session) self->teardown(cancelled.session);
            reply->answer([&] {
                return CoreMethodResult(
                    RecordingInterruptResult(cancelled.session != nullptr || cancelled.waited).encoded());
            });
        });
    } catch (...) {
        reply->fail(std::current_exception());
    }
}

void RecordingController::shutdown(double limitSeconds) {
    const Cancelled cancelled = cancel(std::nullopt);
    // Shared with the job, which may open the gate after this call has given up waiting.
    auto gate = std::make_shared<Gate>();
    auto self = shared_from_this();
    try {
        control_.async([self, cancelled, gate] {
            if (cancelled.session) self->teardown(cancelled.session);
            gate->open();
        });
    } catch (...) {
        return;
    }
    // The limit bounds only the wait; a teardown that takes longer is not stopped by it.
    gate->waitUntil(Gate::Clock::now() + wholeMilliseconds(limitSeconds));
}

}  // namespace orvane
