/*
 * Drives one recording run of a companion process and turns its JSON lines into checked, gapless
 * chunks for a consumer. start() launches the process and blocks on startedSignal_ while the
 * launcher's callbacks run receive() for lines and exited() for the end. receive() passes each
 * line to handle() and handleChunk(), and whatever they throw ends in fail(), which keeps the
 * first failure_ and terminates the process. stop() asks for the end and waits for exited() while
 * late audio still arrives. lock_ guards the shared state and is released before the consumer, the
 * listener or the process is called. Nothing is reset, so one object serves one run.
 */
#include "CoreDomain/Recording/SystemAudioCapture.hpp"

#include <cmath>
#include <exception>
#include <string_view>

#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/UnicodeText.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane {

namespace {

constexpr std::int64_t captureLargestStartMs = 8'640'000'000'000'000;
// Counted in base64 characters, before decoding: 524,288 / 4 * 3 gives at most 393,216 bytes of
// PCM in a chunk.
constexpr std::size_t captureLargestData = 524'288;
constexpr double captureFailureGrace = 2;
constexpr double captureExitWait = 5;

const char* const captureUnknownMessage = "The native recorder returned an unknown message.";
const char* const captureOutsideFormat = "The native recorder returned audio outside its declared stream format.";
const char* const captureInvalidData = "The native recorder returned invalid audio data.";

// A failure of a companion message: becomes the run's failure.
struct CaptureMessageFailure {
    std::string message;
};

// Throws, so that a handler stops at the first bad field. A MutexLock held at that point is
// released by unwinding before receive() calls fail(), which takes lock_ again.
[[noreturn]] void captureReject(std::string message) { throw CaptureMessageFailure{std::move(message)}; }

}  // namespace

SystemAudioCapture::SystemAudioCapture(Selection selection, Consume consume, Failed failed)
    : selection_(std::move(selection)),
      consume_(std::move(consume)),
      failed_(std::move(failed)),
      lastActivity_(Clock::now()) {}

// start() relies on weak_from_this(), so the object must be owned by a shared_ptr; without one the
// weak pointer is empty and both callbacks do nothing.
std::shared_ptr<SystemAudioCapture> SystemAudioCapture::make(Selection selection, Consume consume, Failed failed) {
    return std::make_shared<SystemAudioCapture>(std::move(selection), std::move(consume), std::move(failed));
}

SystemAudioCapture::Started SystemAudioCapture::start(const HelperLauncher& launcher, const std::string& executable,
                                                      double timeoutSeconds) {
    std::vector<std::string> arguments{"record"};
    if (selection_.bundleId) {
        arguments.insert(arguments.end(), {"--bundle-id", *selection_.bundleId});
    } else {
        arguments.emplace_back("--all-system");
    }
    // The callbacks hold only a weak pointer: process_ is owned by this object, and a strong one
    // could form a cycle that keeps both alive.
    std::weak_ptr<SystemAudioCapture> weak = weak_from_this();
    auto process = launcher.launch(
        executable, arguments, maximumLineBytes,
        [weak](std::vector<std::uint8_t> line) {
            if (auto self = weak.lock()) self->receive(line);
        },
        [weak](HelperExit exit) {
            if (auto self = weak.lock()) self->exited(exit);
        });
    {
        MutexLock guard(lock_);
        process_ = process;
    }
    // Woken by a valid "started" line, by fail() or by the exit. After a timeout fail() records
    // the message, unless an earlier failure is already kept.
    if (!wait(startedSignal_, timeoutSeconds)) {
        fail(selection_.bundleId
                 ? "Audio from the selected app did not start within two minutes. Review any macOS "
                   "request for system audio access and check the selected app, then try again."
                 : "Computer audio recording did not start within two minutes. Review any macOS request "
                   "for system audio access, then try again.");
    }
    std::optional<std::string> failure;
    std::optional<Started> started;
    {
        MutexLock guard(lock_);
        failure = failure_;
        started = started_;
    }
    // Failure wins even when a format arrived, for example when the first chunk was refused. The
    // process is terminated here as well, because a callback may have failed before process_ was
    // stored, and fail() then had nothing to terminate.
    if (failure) {
        process->terminate(captureFailureGrace);
        process->waitForExit(captureExitWait);
        throw RecordingError(*failure, -32000);
    }
    if (!started) throw RecordingError("Application audio did not start.", -32000);
    return *started;
}

void SystemAudioCapture::receive(const std::vector<std::uint8_t>& line) {
    {
        MutexLock guard(lock_);
        // Lines still arriving after the first failure are dropped, so the consumer gets no audio
        // past the point of failure.
        if (failure_) return;
    }
    try {
        std::optional<JSONValue> message;
        try {
            message = JSONValue::parse(std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
        } catch (const std::exception&) {
            captureReject(captureUnknownMessage);
        }
        handle(*message);
    } catch (const CaptureMessageFailure& failure) {
        fail(failure.message);
    } catch (const RecordingError& error) {
        fail(error.message());
    } catch (...) {
        // What is left here is mostly an exception from the consumer, whose own text is not passed
        // on; a RecordingError keeps its message.
        fail("Audio storage failed. Recording stopped; partial audio has been kept.");
    }
}

void SystemAudioCapture::handle(const JSONValue& message) {
    const std::string* type = message.stringMember("type");
    if (type == nullptr) captureReject(captureUnknownMessage);

    if (*type == "started") {
        const auto startedAt = safeInteger(message["captureStartedAtMs"]);
        if (!startedAt || *startedAt < 0 || *startedAt > captureLargestStartMs) {
            captureReject("The native recorder returned an invalid capture start time.");
        }
        const auto rate = safeInteger(message["sampleRate"]);
        const auto channels = safeInteger(message["channels"]);
        if (!rate || *rate < 8'000 || *rate > 192'000 || !channels || *channels < 1 || *channels > 8) {
            captureReject("The native recorder returned an unsupported PCM format.");
        }
        const Started started{*startedAt, PcmWaveFormat(static_cast<int>(*channels), static_cast<int>(*rate))};
        {
            MutexLock guard(lock_);
            // One format per run: chunks are counted in frames of the first format, so a second
            // "started", or one after "stopped", is refused.
            if (started_ || sawStopped_) captureReject("The native recorder restarted unexpectedly.");
            started_ = started;
        }
        // Released only once started_ is set, so that start() finds the format when it wakes.
        startedSignal_.release();
    } else if (*type == "audio" || *type == "silence") {
        handleChunk(message, *type == "audio");
    } else if (*type == "stopped") {
        const auto total = safeInteger(message["totalFrames"]);
        if (!total || *total < 0 || *total > largestFrame) {
            captureReject("The native recorder returned an invalid final frame count.");
        }
        MutexLock guard(lock_);
        // The line is valid once, and only as the answer to stop(), which sets stopping_ before it
        // sends its request.
        if (!stopping_ || sawStopped_) captureReject("Application audio stopped unexpectedly. Restart the recording.");
        // Compares the companion's count with the frames the consumer has taken, so audio lost on
        // the way fails the run instead of ending it normally.
        if (*total != receivedFrames_) {
            captureReject(
                "The native recorder's final frame count does not match the received audio. Partial audio has been "
                "kept.");
        }
        sawStopped_ = true;
    } else if (*type == "healthy-idle") {
        // A keep-alive; not activity.
    } else if (*type == "error") {
        const std::string* errorText = message.stringMember("message");
        if (errorText == nullptr || errorText->empty() || utf16Length(*errorText) > 2'000) {
            captureReject(captureUnknownMessage);
        }
        captureReject(*errorText);
    } else {
        captureReject(captureUnknownMessage);
    }
}

// Checks a chunk completely before the consumer sees it, and moves the timeline on only after the
// consumer has returned.
void SystemAudioCapture::handleChunk(const JSONValue& message, bool isAudio) {
    const char* invalidRange = isAudio ? "The native recorder returned an invalid audio frame position."
                                       : "The native recorder returned an invalid silence frame range.";
    const auto startFrame = safeInteger(message["startFrame"]);
    if (!startFrame || *startFrame < 0 || *startFrame > largestFrame) captureReject(invalidRange);

    std::optional<PcmWaveFormat> format;
    {
        MutexLock guard(lock_);
        if (!started_ || sawStopped_) captureReject(captureOutsideFormat);
        format = started_->format;
    }

    Chunk chunk;
    chunk.startFrame = *startFrame;
    if (isAudio) {
        chunk.kind = Chunk::Kind::audio;
        const std::string* data = message.stringMember("data");
        const auto peak = message.numberMember("peak");
        // The length test precedes decoding, so oversized data is never decoded. The negated range
        // test on peak also refuses NaN, which fails both comparisons.
        if (data == nullptr || data->empty() || data->size() > captureLargestData || data->size() % 4 != 0 ||
            !wireIsBase64(*data) || !peak || !(*peak >= 0 && *peak <= 1)) {
            captureReject(captureInvalidData);
        }
        auto pcm = wireBase64Decoded(*data);
        if (!pcm || pcm->empty()) captureReject(captureInvalidData);
        const auto frameBytes = static_cast<std::size_t>(format->frameBytes());
        // Only whole frames are accepted: with 4 bytes to a frame, 3,840 bytes make 960 frames,
        // while 3,842 bytes are refused.
        if (pcm->size() % frameBytes != 0) captureReject(captureOutsideFormat);
        chunk.frames = static_cast<std::int64_t>(pcm->size() / frameBytes);
        chunk.pcm = std::move(*pcm);
        chunk.peak = *peak;
    } else {
        chunk.kind = Chunk::Kind::silence;
        const auto frames = safeInteger(message["frames"]);
        // Written as a subtraction to keep the end within largestFrame: from startFrame
        // 29,030,399,000 at most 1,000 silent frames are accepted.
        if (!frames || *frames < 1 || *frames > largestFrame - *startFrame) captureReject(invalidRange);
        chunk.frames = *frames;
    }
    if (chunk.frames < 1) captureReject("The native recorder returned invalid audio frame arithmetic.");
    {
        MutexLock guard(lock_);
        // Each chunk must begin where the last one ended, silence included. After 960 frames from
        // 0 the next startFrame must be 960; a gap, overlap or repeat fails the run.
        if (chunk.startFrame != receivedFrames_) {
            captureReject(
                "The native recorder returned noncontiguous audio frame positions. Recording stopped to preserve "
                "timing.");
        }
    }
    // 604,800 is seven days in seconds. At 16,000 Hz the cap is 9,676,800,000 frames; from 48,000
    // Hz up it stays at 29,030,400,000, which equals largestFrame.
    const std::int64_t cap = std::min<std::int64_t>(format->sampleRate(), 48'000) * 604'800;
    if (chunk.startFrame + chunk.frames > cap) {
        captureReject("The native recorder exceeded the seven-day recording duration limit.");
    }
    // Called without lock_, so slow storage does not block stop() or cancel(). If it throws, the
    // chunk is not counted in receivedFrames_.
    consume_(chunk);
    MutexLock guard(lock_);
    receivedFrames_ = chunk.startFrame + chunk.frames;
    lastActivity_ = Clock::now();
}

void SystemAudioCapture::exited(const HelperExit& exit) {
    bool alreadyFailed;
    bool normal;
    {
        MutexLock guard(lock_);
        alreadyFailed = failure_.has_value();
        // A normal end needs all four: a format, a stop request, an accepted "stopped" line and
        // status 0. An empty status, reported as a signal, does not equal 0.
        normal = started_ && stopping_ && sawStopped_ && exit.status == 0;
    }
    if (!alreadyFailed) {
        if (exit.malformedOutput) {
            fail("The native recorder exceeded its message size limit.");
        } else if (!normal) {
            fail("Application audio exited unexpectedly (status " +
                 (exit.status ? std::to_string(*exit.status) : std::string("signal")) +
                 "). Partial audio has been kept.");
        }
    }
    // Both signals come after fail(), so that start() and stop() wake to a failure_ that is
    // already set.
    startedSignal_.release();
    exitedSignal_.release();
}

void SystemAudioCapture::fail(const std::string& message) {
    std::shared_ptr<HelperProcess> process;
    bool tell;
    {
        MutexLock guard(lock_);
        if (failure_) return;
        failure_ = message;
        process = process_;
        // Decided under the same lock as failure_. Before the format arrives start() reports the
        // failure by throwing, and once stopping_ is set stop() does, so the listener is left out
        // in both cases.
        tell = started_.has_value() && !stopping_;
    }
    startedSignal_.release();
    if (process) process->terminate(captureFailureGrace);
    if (tell && failed_) {
        try {
            failed_(message);
        } catch (...) {
            // The owner's listener must not break the run's own handling.
        }
    }
}

// The first call drains the run. A later call, or one after a failure, skips the drain and only
// throws failure_ if there is one.
void SystemAudioCapture::stop(double idleLimitSeconds, double deadlineSeconds) {
    std::shared_ptr<HelperProcess> process;
    bool drain = false;
    {
        MutexLock guard(lock_);
        if (!stopping_ && !failure_) {
            stopping_ = true;
            // Restarts the idle clock, so that silence before the request does not count against
            // idleLimitSeconds.
            lastActivity_ = Clock::now();
            process = process_;
            drain = true;
        }
    }
    if (drain && process) {
        try {
            process->send({'s', 't', 'o', 'p'});
        } catch (...) {
            // A companion that is gone is found by its exit.
        }
        process->closeInput();
        const auto sentAt = Clock::now();
        const auto idleLimit = std::chrono::duration<double>(idleLimitSeconds);
        const auto deadline = std::chrono::duration<double>(deadlineSeconds);
        for (;;) {
            // Waits in steps of a quarter second to check both limits between them. Accepted
            // chunks push the idle limit back but not the deadline, which runs from sentAt; a
            // "healthy-idle" line moves neither.
            if (wait(exitedSignal_, 0.25)) break;
            Clock::time_point lastActivity;
            {
                MutexLock guard(lock_);
                lastActivity = lastActivity_;
            }
            const auto now = Clock::now();
            if (now - sentAt > deadline) {
                fail("Final audio could not be drained within one minute. Partial audio has been kept.");
                break;
            }
            if (now - lastActivity > idleLimit) {
                fail("The native recorder did not stop cleanly. Partial audio has been kept.");
                break;
            }
        }
        process->waitForExit(captureExitWait);
    }
    MutexLock guard(lock_);
    if (failure_) throw RecordingError(*failure_, -32000);
}

void SystemAudioCapture::cancel() {
    {
        MutexLock guard(lock_);
        // Set before fail(), which then does not tell the listener. A start() still waiting wakes
        // and throws the message; cancel() itself does not wait for the exit.
        stopping_ = true;
    }
    fail("Recording was cancelled.");
}

// Null until start() has stored the process; it stays set after a failure or an exit.
std::shared_ptr<HelperProcess> SystemAudioCapture::process() {
    MutexLock guard(lock_);
    return process_;
}

}  // namespace orvane
