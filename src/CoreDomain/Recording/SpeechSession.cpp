/*
 * Runs a speech helper process beside a recording: audio goes to it as JSON lines and its replies
 * are checked and passed to a listener. send cuts audio into lines, queue counts their bytes
 * against a limit, and the Writer's thread hands them to the process in order. Replies arrive in
 * receive, which enforces the order ready, then segments, then stopped after a stop request. lock_
 * guards the state flags, the process and the byte count, and is released before fail, the
 * listener or the process is called. The first failure is final, emits one error line and
 * terminates the helper.
 */
#include "CoreDomain/Recording/SpeechSession.hpp"

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <span>
#include <string_view>
#include <system_error>

#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane {

namespace {

constexpr double speechFailureGrace = 2;
// Longer than the grace given to terminate, so waiting for an exit after a failure covers that
// grace.
constexpr double speechExitWait = 5;
constexpr std::size_t speechThreadStack = 512 * 1024;

}  // namespace

// Performs the session's writes one at a time in queue order on its own
// thread; the thread ends once the session is gone and the queue is empty.
struct SpeechSession::Writer {
    Mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs ORVANE_GUARDED_BY(lock);
    bool closed ORVANE_GUARDED_BY(lock) = false;
    bool running ORVANE_GUARDED_BY(lock) = false;

    // running is set under the lock before the thread starts, so two callers cannot start two
    // threads for one queue.
    static void add(const std::shared_ptr<Writer>& writer, std::function<void()> job) {
        MutexLock guard(writer->lock);
        writer->jobs.push_back(std::move(job));
        writer->changed.notify_all();
        if (writer->running) return;
        writer->running = true;
        guard.unlock();
        try {
            WorkThread::start("orvane.recording.speech", speechThreadStack, [writer] { writer->run(); });
        } catch (const std::system_error&) {
            // No thread: run the queue here, so nothing queued is lost.
            writer->run();
        }
    }

    // The lock is dropped while a job runs, so others can keep adding. It also matters when a job
    // holds the last reference to the session, since the destructor then calls close, which takes
    // this same lock.
    void run() {
        MutexLock guard(lock);
        for (;;) {
            while (jobs.empty() && !closed) guard.wait(changed);
            // Reached with an empty queue only after close, so jobs queued before closing still
            // run.
            if (jobs.empty()) break;
            auto job = std::move(jobs.front());
            jobs.pop_front();
            guard.unlock();
            try {
                job();
            } catch (...) {
                // Each write handles its own failures; nothing may end the queue.
            }
            guard.lock();
        }
        // Cleared in the same hold of the lock that found the queue empty, so add either sees its
        // job taken by this thread or starts a new one.
        running = false;
    }

    void close() {
        MutexLock guard(lock);
        closed = true;
        changed.notify_all();
    }
};

// The start-up time-out: fails the session unless cancelled first.
struct SpeechSession::Timer {
    Mutex lock;
    std::condition_variable changed;
    bool cancelled ORVANE_GUARDED_BY(lock) = false;

    void cancel() {
        MutexLock guard(lock);
        cancelled = true;
        changed.notify_all();
    }
};

std::shared_ptr<SpeechSession> SpeechSession::make(std::string locale, std::vector<std::string> arguments, Emit emit) {
    return std::make_shared<SpeechSession>(std::move(locale), std::move(arguments), std::move(emit));
}

SpeechSession::SpeechSession(std::string locale, std::vector<std::string> arguments, Emit emit)
    : locale_(std::move(locale)),
      arguments_(std::move(arguments)),
      emit_(std::move(emit)),
      writer_(std::make_shared<Writer>()) {}

// The writer thread shares ownership of the Writer and so can outlast the session. Jobs still
// queued hold the session weakly and skip their audio once it is gone.
SpeechSession::~SpeechSession() {
    writer_->close();
    if (startupTimer_) startupTimer_->cancel();
}

// Writes the shortest digits that read back as the same double, with plain notation from 1e-4 up
// to but not including 1e16. Whole numbers get a fraction, so 20 becomes "20.0", while 1e16
// becomes "1e+16" and is left alone.
std::string SpeechSession::millisecondsText(double value) {
    char buffer[64];
    const double magnitude = std::fabs(value);
    const bool fixed = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16) || !std::isfinite(value);
    const auto result = fixed ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                              : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, result.ptr);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

void SpeechSession::emitSafely(const std::string& line) {
    try {
        emit_(line);
    } catch (...) {
        // The listener's own failure must not end the session's handling.
    }
}

void SpeechSession::start(const HelperLauncher& launcher, const std::string& executable, double startupLimitSeconds) {
    {
        MutexLock guard(lock_);
        // A session that failed before its launch starts no process. The gate is still opened, so
        // abandon cannot wait for a launch that will not come.
        if (failed_) {
            launching_ = false;
            launched_.open();
            return;
        }
        launching_ = true;
    }
    std::vector<std::string> arguments{"run", "--locale", locale_};
    arguments.insert(arguments.end(), arguments_.begin(), arguments_.end());
    // The callbacks hold the session weakly, because the session owns the process and a strong
    // reference back could keep both alive for ever.
    std::weak_ptr<SpeechSession> weak = weak_from_this();
    std::shared_ptr<HelperProcess> process;
    try {
        process = launcher.launch(
            executable, arguments, maximumLineBytes,
            [weak](std::vector<std::uint8_t> line) {
                if (auto self = weak.lock()) self->receive(line);
            },
            [weak](HelperExit exit) {
                if (auto self = weak.lock()) self->exited(exit);
            });
    } catch (...) {
        fail("Local transcription could not start. Audio recording is continuing.");
    }
    if (process) {
        auto timer = std::make_shared<Timer>();
        bool failedMeanwhile;
        bool readyMeanwhile;
        {
            MutexLock guard(lock_);
            // Publishing the process and reading the flags share one hold of the lock. A failure
            // before this point found no process to terminate, so it is done below; a later one
            // finds process_ and does it itself.
            process_ = process;
            failedMeanwhile = failed_;
            // A "ready" read before the launch returned found no timer to cancel.
            readyMeanwhile = ready_;
            if (!failedMeanwhile && !readyMeanwhile) startupTimer_ = timer;
        }
        if (failedMeanwhile) {
            process->terminate(speechFailureGrace);
        } else if (!readyMeanwhile) {
            const auto limit = wholeMilliseconds(startupLimitSeconds);
            try {
                // Owns only `timer` and holds the session weakly: it may outlive the session.
                WorkThread::start("orvane.recording.speech.timer", 128 * 1024, [weak, timer, limit] {
                    {
                        MutexLock guard(timer->lock);
                        const auto deadline = guard.deadlineAfter(limit);
                        // The loop absorbs spurious wake-ups, and the flag is read again after it
                        // because a cancel can arrive together with the time-out.
                        while (!timer->cancelled)
                            if (guard.waitUntil(timer->changed, deadline) == std::cv_status::timeout) break;
                        if (timer->cancelled) return;
                    }
                    // The timer's lock is released by now. fail cancels the timer, which takes
                    // that lock, so calling it from inside the block above would deadlock.
                    if (auto self = weak.lock()) {
                        self->fail("On-device transcription did not become ready. Audio recording is continuing.");
                    }
                }).detach();
            } catch (const std::system_error&) {
                // Without a timer nothing bounds the start-up: do not run unbounded.
                fail("Local transcription could not start. Audio recording is continuing.");
            }
        }
    }
    // Opened only after process_ has been stored, so abandon finds the process once its wait ends.
    // A failed launch gets here as well.
    MutexLock guard(lock_);
    launching_ = false;
    launched_.open();
}

// Callers hold lock_, which guards startupTimer_. The order is lock_ first and the timer's lock
// second.
void SpeechSession::cancelTimer() {
    if (startupTimer_) {
        startupTimer_->cancel();
        startupTimer_.reset();
    }
}

void SpeechSession::send(const std::string& source, int sampleRate, int channels, double startMs,
                         const std::vector<std::uint8_t>& pcm) {
    if (channels < 1 || sampleRate < 1) return;
    // Samples are 16 bits wide, so a frame takes two bytes for each channel.
    const std::size_t frameBytes = static_cast<std::size_t>(channels) * 2;
    // Rounds down to whole frames so that no line splits one. With a limit of 1000 bytes and 3
    // channels, frames are 6 bytes and a chunk is 996.
    const std::size_t chunkBytes = pcmPerLine / frameBytes * frameBytes;
    // A frame larger than the limit gives zero, and the loop below would then never advance.
    if (chunkBytes == 0) return;
    const std::string head = "{\"type\":\"audio\",\"source\":\"" + source +
                             "\",\"sampleRate\":" + std::to_string(sampleRate) +
                             ",\"channels\":" + std::to_string(channels) + ",\"startMs\":";
    for (std::size_t offset = 0; offset < pcm.size(); offset += chunkBytes) {
        const std::size_t size = std::min(chunkBytes, pcm.size() - offset);
        // Each line carries its own start time: in 48000 Hz stereo, byte offset 19200 is frame
        // 4800, which is 100 ms after startMs.
        const double chunkStart =
            startMs + static_cast<double>(offset / frameBytes) * 1000.0 / static_cast<double>(sampleRate);
        std::string line = head + millisecondsText(chunkStart) + ",\"data\":\"" +
                           wireBase64Encoded(std::span<const std::uint8_t>(pcm.data() + offset, size)) + "\"}";
        queue(std::move(line), source, static_cast<std::int64_t>(size));
    }
}

void SpeechSession::queue(std::string line, const std::string& source, std::int64_t bytes) {
    {
        MutexLock guard(lock_);
        // Audio is dropped silently here, since a stopping or failed session has no further use
        // for it and a failed source must not disturb the others.
        if (failed_ || stopping_ || failedSources_.contains(source)) return;
        // The limit counts raw audio bytes, not the longer Base64 lines. The sign of bytes carries
        // the verdict out of the block: negative means accepted, positive means over the limit.
        // fail takes lock_ itself and so has to wait until the block ends.
        if (queuedBytes_ + bytes <= queuedLimit) {
            queuedBytes_ += bytes;
            bytes = -bytes;  // queued
        }
    }
    if (bytes > 0) {
        fail(
            "Local transcription could not keep up with incoming audio. Recording is continuing; the available "
            "transcript will be saved as incomplete.");
        return;
    }
    std::weak_ptr<SpeechSession> weak = weak_from_this();
    Writer::add(writer_, [weak, line = std::move(line), source, bytes = -bytes] {
        if (auto self = weak.lock()) self->write(line, source, bytes);
    });
}

// Runs on the writer's queue. The state is checked again because the session or the source may
// have failed while the line was waiting.
void SpeechSession::write(const std::string& line, const std::string& source, std::int64_t bytes) {
    std::shared_ptr<HelperProcess> process;
    {
        MutexLock guard(lock_);
        if (!failed_ && !failedSources_.contains(source)) process = process_;
    }
    if (process) {
        try {
            process->send(std::vector<std::uint8_t>(line.begin(), line.end()));
        } catch (...) {
            fail("Local transcription stopped receiving audio. Audio recording is continuing.");
        }
    }
    MutexLock guard(lock_);
    // Given back whether the line was sent, dropped or refused; otherwise queuedBytes_ would creep
    // up to the limit and fail a healthy session.
    queuedBytes_ -= bytes;
}

bool SpeechSession::sendAndWait(const std::string& source, int sampleRate, int channels, double startMs,
                                const std::vector<std::uint8_t>& pcm, double limitSeconds) {
    send(source, sampleRate, channels, startMs, pcm);
    auto gate = std::make_shared<Gate>();
    // The queue keeps its order, so the gate opens once the lines queued by this call have been
    // handled. That includes dropped lines, so true does not prove that the helper got the audio.
    // The shared gate stays alive for the job if this wait times out first.
    Writer::add(writer_, [gate] { gate->open(); });
    return gate->waitUntil(Gate::Clock::now() + wholeMilliseconds(limitSeconds));
}

void SpeechSession::receive(const std::vector<std::uint8_t>& bytes) {
    {
        MutexLock guard(lock_);
        if (failed_) return;
    }
    const std::string line(bytes.begin(), bytes.end());
    std::string type;
    const JSONValue* sourceValue = nullptr;
    std::optional<JSONValue> message;
    try {
        // A parse failure leaves message empty and ends in the same error as a message without a
        // text type.
        message = JSONValue::parse(line);
    } catch (const std::exception&) {
    }
    const JSONValue* typeValue = message && message->object() ? (*message)["type"] : nullptr;
    if (typeValue == nullptr || typeValue->string() == nullptr) {
        fail("Invalid speech helper message.");
        return;
    }
    type = *typeValue->string();
    // Violations are only noted under the lock and raised after it, because fail takes lock_ too.
    std::optional<std::string> failure;
    {
        MutexLock guard(lock_);
        if (type == "ready") {
            // One ready is allowed for each session, and it ends the start-up time-out.
            if (ready_ || stopped_) {
                failure = "The speech helper restarted unexpectedly.";
            } else {
                ready_ = true;
                cancelTimer();
            }
        } else if (type == "segment") {
            if (!ready_ || stopped_) failure = "The speech helper returned text outside an active session.";
        } else if (type == "source-error") {
            if (!ready_ || stopped_) {
                failure = "The speech helper returned a source failure outside an active session.";
            } else if ((sourceValue = (*message)["source"]) != nullptr && sourceValue->string() != nullptr) {
                // From here on queue and write discard this source's audio while the other sources
                // continue.
                failedSources_.insert(*sourceValue->string());
            }
        } else if (type == "stopped") {
            // Valid only after stop has set stopping_, and only once.
            if (!stopping_ || stopped_) {
                failure = "The speech helper stopped unexpectedly.";
            } else {
                stopped_ = true;
            }
        } else if (type == "error") {
            // Set directly instead of through fail, so the listener receives the helper's own
            // error line and any later fail stays silent.
            failed_ = true;
            cancelTimer();
        } else {
            failure = "Unexpected speech helper message.";
        }
    }
    if (failure) {
        fail(*failure);
        return;
    }
    emitSafely(line);
    if (type == "error") {
        std::shared_ptr<HelperProcess> process;
        {
            MutexLock guard(lock_);
            process = process_;
        }
        // If the launch has not returned yet there is no process here; start sees failed_ and
        // terminates it.
        if (process) process->terminate(speechFailureGrace);
    }
}

void SpeechSession::fail(const std::string& message) {
    std::shared_ptr<HelperProcess> process;
    {
        MutexLock guard(lock_);
        // Later failures are often consequences of the first, such as the exit that follows a
        // termination, and add no second error line.
        if (failed_) return;
        failed_ = true;
        cancelTimer();
        process = process_;
    }
    std::string line;
    try {
        line = JSONValue(JSONValue::Object{{"type", "error"}, {"message", message}}).serialized();
    } catch (...) {
        line = R"({"type":"error","message":"Local transcription failed."})";
    }
    emitSafely(line);
    if (process) process->terminate(speechFailureGrace);
}

void SpeechSession::exited(const HelperExit& exit) {
    bool alreadyFailed;
    bool normal;
    {
        MutexLock guard(lock_);
        alreadyFailed = failed_;
        // A clean end needs all four: the helper became ready, was asked to stop, confirmed it and
        // returned status 0. An exit by signal has no status and so never qualifies.
        normal = ready_ && stopping_ && stopped_ && exit.status == 0;
    }
    if (!alreadyFailed) {
        if (exit.malformedOutput) {
            fail("The speech helper exceeded its message limit.");
        } else if (!normal) {
            fail("The speech helper exited unexpectedly (status " +
                 (exit.status ? std::to_string(*exit.status) : std::string("signal")) + ").");
        }
    }
    // Released after failures too, so stop does not sit out its limit when the helper is already
    // gone.
    exitedSignal_.release();
}

void SpeechSession::stop(double limitSeconds) {
    const auto started = Gate::Clock::now();
    const auto end = started + wholeMilliseconds(limitSeconds);
    std::shared_ptr<HelperProcess> process;
    bool ask = false;
    {
        MutexLock guard(lock_);
        // Only the first call on a session that has not failed sends the request; others go
        // straight to the final wait. Setting stopping_ also makes queue refuse new audio.
        if (!stopping_ && !failed_) {
            stopping_ = true;
            process = process_;
            ask = process != nullptr;
        }
    }
    if (ask) {
        auto gate = std::make_shared<Gate>();
        std::weak_ptr<SpeechSession> weak = weak_from_this();
        // Sent through the writer so that audio queued earlier reaches the helper before the stop
        // request. The job owns the process and the gate, as it may run after this call has timed
        // out.
        Writer::add(writer_, [weak, process, gate] {
            bool failed = true;
            if (auto self = weak.lock()) {
                MutexLock guard(self->lock_);
                failed = self->failed_;
            }
            if (!failed) {
                try {
                    process->send(std::vector<std::uint8_t>{'{', '"', 't', 'y', 'p', 'e', '"', ':', '"', 's', 't', 'o',
                                                            'p', '"', '}'});
                } catch (...) {
                    // A companion that is gone is found by its exit.
                }
            }
            // Closed even when the request was skipped or failed, so the helper sees the end of
            // its input.
            process->closeInput();
            gate->open();
        });
        bool finished = gate->waitUntil(end);
        if (finished) {
            // Draining the queue and waiting for the exit share one deadline. If the queue used it
            // all, the exit still gets a hundredth of a second.
            const double remaining = std::max(0.01, std::chrono::duration<double>(end - Gate::Clock::now()).count());
            finished = wait(exitedSignal_, remaining);
            if (finished) exitedSignal_.release();
        }
        if (!finished) fail("Speech finalization timed out. The available transcript has been kept.");
    }
    {
        // Read again because process is still null when this call did not send the request.
        MutexLock guard(lock_);
        process = process_;
    }
    if (process) process->waitForExit(speechExitWait);
}

void SpeechSession::abandon() {
    // Failing comes first, so a launch still in progress sees failed_ and terminates its process
    // on return.
    fail("Recording ended before transcription could finish. The available transcript has been kept.");
    bool launching;
    {
        MutexLock guard(lock_);
        launching = launching_;
    }
    // Until the launch returns process_ is empty, and reading it now would leave a starting helper
    // without anyone waiting for its exit.
    if (launching) launched_.wait();
    std::shared_ptr<HelperProcess> process;
    {
        MutexLock guard(lock_);
        process = process_;
    }
    if (process) process->waitForExit(speechExitWait);
}

}  // namespace orvane
