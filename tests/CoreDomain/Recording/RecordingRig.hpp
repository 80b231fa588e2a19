/*
 * Runs a RecordingController against scripted companion programs, temporary folders and a
 * microphone the test controls, and turns its asynchronous replies into values a test can compare.
 * The constructor writes the scenarios, hooks up the output and then builds the controller. A test
 * calls start, stop or interrupt, and the reply travels through replyInto into a promise.
 * Notifications arrive by callback in a list guarded by the rig's lock, and the notification waits
 * sleep on the condition variable beside it. The microphone shares a script with the test under a
 * lock of its own. The destructor shuts the controller down while the members its callbacks use
 * still exist.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Recording/CompanionFixture.hpp"
#include "CoreDomain/Recording/FixtureWave.hpp"
#include "CoreDomain/Recording/RecordingController.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreJS/JSValue.hpp"
#include "CorePlatform/Audio/FixtureMicrophone.hpp"
#include "CorePlatform/Processes/PosixHelperLauncher.hpp"
#include "support/BoundedWaits.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace orvane::test {

inline const std::string captureDouble = test::builtPath(ORVANE_CAPTURE_DOUBLE);
inline const std::string speechDouble = test::builtPath(ORVANE_SPEECH_DOUBLE);

// What a scripted microphone did and what it will do. The test delivers
// audio through the sink it was given.
struct MicrophoneScript {
    // Guards the fields below, which the microphone reads and changes while the test may be
    // looking at them.
    std::mutex lock;
    std::optional<MicrophoneSink> sink;
    int made = 0;
    int closed = 0;
    OpenedMicrophone opened{"Test microphone", 48'000, 1};
    std::optional<std::string> openFailure;
    std::optional<std::string> failOnRecord;  // reported through the sink while record() runs
    // How long close() takes, unless the test lets it go sooner.
    std::chrono::milliseconds closeDelay{0};
    std::condition_variable closeChanged;
    bool closeReleased = false;

    // The flag stays set, so a close() that begins after the release returns at once instead of
    // waiting out closeDelay.
    void releaseClose() {
        {
            std::lock_guard guard(lock);
            closeReleased = true;
        }
        closeChanged.notify_all();
    }
    // Needs a record() call before it, because the optional is dereferenced unchecked. It returns
    // a copy, so the test delivers audio without holding the script's lock.
    MicrophoneSink currentSink() {
        std::lock_guard guard(lock);
        return *sink;
    }
};

// A microphone port driven by the test.
class ScriptedMicrophone final : public MicrophoneCapture {
public:
    explicit ScriptedMicrophone(std::shared_ptr<MicrophoneScript> script) : script_(std::move(script)) {}
    // Ignores the requested device. With openFailure set, it throws that text with code -32000
    // before anything counts as opened.
    OpenedMicrophone open(const std::optional<std::string>&) override {
        std::lock_guard guard(script_->lock);
        if (script_->openFailure) throw RecordingError(*script_->openFailure, -32000);
        return script_->opened;
    }
    // The failure is copied under the lock but reported after it is released. A failure handler
    // that called close() on the same thread would otherwise lock a non-recursive mutex twice.
    void record(MicrophoneSink sink) override {
        std::optional<std::string> failure;
        {
            std::lock_guard guard(script_->lock);
            script_->sink = sink;
            failure = script_->failOnRecord;
        }
        if (failure) sink.failed(*failure);
    }
    void close() override {
        std::unique_lock guard(script_->lock);
        // Counted before the wait, and the wait releases the lock, so a test can see that a slow
        // close has begun. With the default delay of 0 the wait ends at once.
        ++script_->closed;
        script_->closeChanged.wait_for(guard, script_->closeDelay, [this] { return script_->closeReleased; });
    }

private:
    std::shared_ptr<MicrophoneScript> script_;
};

// What a reply carried: the result's JSON text, or the error's code and message.
struct Answer {
    // Empty for a failure, so a test can tell success by this field alone. A code of 0 without a
    // result means that the failure was not an RPC one.
    std::optional<JSONValue> result;
    int code = 0;
    std::string message;
};

// The reply's callback shares ownership of the promise, so it can still be fulfilled after the
// function that made it has returned, as startLater does. The promise takes one value; a second
// outcome would make set_value throw.
inline std::shared_ptr<CoreReply> replyInto(std::shared_ptr<std::promise<Answer>> promise) {
    return std::make_shared<CoreReply>([promise](CoreReply::Outcome outcome) {
        Answer answer;
        if (auto* result = std::get_if<CoreMethodResult>(&outcome)) {
            // The ordered form wins when there is one, and the plain result is used otherwise.
            answer.result = result->ordered ? JSONValue::from(*result->ordered) : result->result;
        } else {
            // The failure is unpacked by raising it: an RPC failure gives its code and message,
            // while another standard exception leaves the code at 0 and marks the message with
            // "unexpected: ".
            try {
                std::get<CoreFailure>(outcome).raise();
            } catch (const CoreRPCFailure& failure) {
                answer.code = failure.rpcCode();
                answer.message = failure.message();
            } catch (const std::exception& error) {
                answer.message = std::string("unexpected: ") + error.what();
            }
        }
        promise->set_value(answer);
    });
}

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string readText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A recording controller over the real companion doubles, the real file
// system (behind a hook a test may set) and a scripted or fixture
// microphone; notifications are collected.
class RecordingRig {
public:
    // The same instant is written as a literal in the constructor's default capture steps, so the
    // two must change together.
    static constexpr std::int64_t startedAtMs = 1'767'348'000'000;

    RecordingRig(const std::string& captureDouble, const std::string& speechDouble, bool fixtureMicrophone = false)
        : captureDouble_(captureDouble), speechDouble_(speechDouble) {
        writeFixtureWave(fixture / "microphone.wav", 48'000);
        captureSteps(
            R"([{"started": {"captureStartedAtMs": 1767348000000}}, {"stream": {"realtime": true, "chunkFrames": 4800}}, {"stopped": {}}])");
        speech.scenario("");
        // The clock starts 250 ms after the capture's reported start, at 1'767'348'000'250. Tests
        // move time by storing another value.
        now = startedAtMs + 250;
        // Observed before the controller exists, so its first notification is collected too.
        output.observe([this](const CoreNotification& notification) {
            std::lock_guard guard(lock);
            notifications.push_back(notification);
            changed.notify_all();
        });
        RecordingEnvironment::MakeMicrophone makeMicrophone;
        // Both factories count in script->made, but the fixture microphone never receives the
        // script, so the sink, the close count and the scripted failures apply to the scripted one
        // alone.
        if (fixtureMicrophone) {
            const std::string folder = fixture.path();
            makeMicrophone = [this, folder]() -> std::unique_ptr<MicrophoneCapture> {
                {
                    std::lock_guard guard(script->lock);
                    ++script->made;
                }
                return std::make_unique<FixtureMicrophone>(folder, 10);
            };
        } else {
            makeMicrophone = [this]() -> std::unique_ptr<MicrophoneCapture> {
                {
                    std::lock_guard guard(script->lock);
                    ++script->made;
                }
                return std::make_unique<ScriptedMicrophone>(script);
            };
        }
        RecordingEnvironment environment(
            files, std::make_shared<PosixHelperLauncher>(), captureDouble_, speechDouble_, makeMicrophone,
            [] { return std::vector<MicrophoneDevice>{}; }, [this] { return now.load(); },
            // UUIDs, so that a library lists the folders; unique in the
            // process, as what it remembers of a meeting it recorded or
            // stopped stays with that meeting.
            [] {
                // Static, so the count runs on across all rigs of the process. It is padded to the
                // 12 digits of a UUID's last group: the first id ends in 000000000001, the 42nd in
                // 000000000042.
                static std::atomic<int> ids = 0;
                const std::string count = std::to_string(++ids);
                return "5e55a0a0-0000-4000-8000-" + std::string(12 - count.size(), '0') + count;
            });
        controller = std::make_shared<RecordingController>(std::move(environment), output, writes);
        // Events share the notifications' lock but do not signal `changed`, so the wait helpers
        // below do not wake for them.
        controller->setObserver([this](const RecordingControllerEvent& event) {
            std::lock_guard guard(lock);
            events.push_back(event);
        });
    }
    // The lock, the condition variable and both lists are declared after the controller and so are
    // destroyed before it. Shutting down here, while they exist, matters because the observers
    // write to them. The descriptor is closed last, since the output was built on it.
    ~RecordingRig() {
        controller->shutdown(30);
        // A late save of the live transcript uses the rig's writes, files and output.
        controller->awaitCheckpoints();
        ::close(nowhere);
    }

    // Takes a JSON array as text and makes it the steps of the "record" entry. A test that wants
    // another capture calls this before it starts a recording.
    void captureSteps(const std::string& steps) { capture.scenario("\"record\": {\"steps\": " + steps + "}"); }

    // Counts the live cleanups asked for; makes none.
    void countLiveCleanups() {
        controller->setMakeLiveCleanup([this]() -> std::unique_ptr<LiveEchoCleanup> {
            ++liveCleanups;
            return nullptr;
        });
    }

    // Without a locale the transcription field stays absent, which is different from sending an
    // empty one. The rig's temporary library is the recording root.
    RecordingStartRequest request(std::optional<std::string> locale = std::nullopt) const {
        WirePresence<std::string> transcription;
        if (locale) transcription = *locale;
        return RecordingStartRequest("Weekly sync", WirePresence<RecordingStartRequestTitleOrigin>(),
                                     RecordingStartRequestCaptureMode::allSystem,
                                     WirePresence<RememberedRecordingApplication>(), WirePresence<std::string>(),
                                     transcription, library.path().string());
    }

    // Waits for the answer, so it suits a start that needs nothing more from the test. When the
    // test must act while the start is pending, use startLater.
    Answer start(const RecordingStartRequest& request) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        controller->start(request, replyInto(promise));
        return testing::valueWithin(future, "the start's answer", Answer{});
    }
    std::future<Answer> startLater(const RecordingStartRequest& request) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        controller->start(request, replyInto(promise));
        return future;
    }
    Answer stop(const std::string& sessionId) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        controller->stop(sessionId, replyInto(promise));
        return testing::valueWithin(future, "the stop's answer", Answer{});
    }
    Answer interrupt(std::optional<std::string> sessionId) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        controller->interrupt(std::move(sessionId), replyInto(promise));
        return testing::valueWithin(future, "the interruption's answer", Answer{});
    }

    // For successful answers only: the result, its "id" and the string are dereferenced unchecked.
    static std::string sessionIdOf(const Answer& answer) { return *(*answer.result)["id"]->string(); }
    std::filesystem::path folder(const std::string& sessionId) const { return library / sessionId; }
    JSValue manifest(const std::string& sessionId) const {
        return JSValue::parse(readText(folder(sessionId) / "manifest.json"));
    }

    // The notifications of that method sent so far.
    std::vector<JSONValue> sent(const std::string& method) {
        std::lock_guard guard(lock);
        std::vector<JSONValue> found;
        for (const auto& notification : notifications) {
            if (notification.method == method) found.push_back(notification.params);
        }
        return found;
    }
    // Waits up to 20 s until `count` notifications of that method were sent.
    bool waitSent(const std::string& method, std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] {
            std::size_t seen = 0;
            for (const auto& notification : notifications) seen += notification.method == method ? 1 : 0;
            return seen >= count;
        });
    }
    // Waits up to 20 s for a notification of that method whose params `match`.
    template <typename Match>
    bool waitSentWhere(const std::string& method, Match match) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] {
            for (const auto& notification : notifications) {
                if (notification.method == method && match(notification.params)) return true;
            }
            return false;
        });
    }
    // Waits up to 20 s for a log line of the speech double that begins with `prefix`.
    std::vector<std::string> waitSpeechLog(const std::string& prefix) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            auto lines = speech.logged(prefix);
            if (!lines.empty() || std::chrono::steady_clock::now() > deadline) return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    TempFolder library{"orvane-recordings"};
    TempFolder fixture{"orvane-fixture"};
    CompanionFixture capture{"ORVANE_CAPTURE_SCENARIO"};
    CompanionFixture speech{"ORVANE_SPEECH_SCENARIO"};
    // Shared with each scripted microphone, so the test can read the counts after the controller
    // has destroyed the microphone.
    std::shared_ptr<MicrophoneScript> script = std::make_shared<MicrophoneScript>();
    std::atomic<std::int64_t> now{0};
    std::atomic<int> liveCleanups{0};
    std::shared_ptr<DelegatingFileSystem> files = std::make_shared<DelegatingFileSystem>();
    // Must stay declared before `output`, which is constructed from this descriptor. What the
    // output writes is discarded; tests read the observed notifications instead.
    int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output{nowhere};
    TranscriptWrites writes;
    std::shared_ptr<RecordingController> controller;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<CoreNotification> notifications;
    std::vector<RecordingControllerEvent> events;

private:
    std::string captureDouble_;
    std::string speechDouble_;
};

}  // namespace orvane::test
