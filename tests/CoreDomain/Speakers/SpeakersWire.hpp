/*
 * Runs the speaker handlers in an in-process core over a temporary library, with only the diarizer
 * and the composition port replaced by doubles. Requests go out through call() and its wrappers
 * error() and result(), which read the next reply frame, while notifications arrive separately
 * through an observer that stores them for waitFor(). build() creates the handlers and the shell
 * and can be called again for other wait times; the files, the audio work, the composition and the
 * notifications already recorded stay. scenario() must run before a test begins a job that should
 * succeed. Clock and ids are fixed or counted, so results can be compared exactly.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Speakers/MeetingSpeakersServiceHandler.hpp"
#include "CoreDomain/Speakers/SpeakersHandler.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "SpeakerMeetings.hpp"
#include "support/CoreShell.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/SpeakerFixtures.hpp"
#include "support/SpeakerRuntimeInstall.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

// The two speaker handlers over a real library, real playback sessions and
// the default runtime over the diarizer double, served by an in-process core.
namespace orvane::speakers_wire {

namespace fs = std::filesystem;
using library_fixtures::uuid;
using testing::CoreShell;

inline const std::string kMeeting = uuid(1);
inline const std::string kOther = uuid(2);
// The segments cover the one second of audio that writeMeeting() writes by default, half for each
// speaker.
inline const char* const kSegments =
    R"([{"startSeconds":0,"endSeconds":0.5,"speakerId":"A"},{"startSeconds":0.5,"endSeconds":1,"speakerId":"B"}])";

// The message is inserted without escaping, so it must hold no quotes or backslashes to match a
// compact error.
inline std::string errorOf(std::string_view message) {
    return R"({"code":-32000,"message":")" + std::string(message) + "\"}";
}

// The handler over a real library, real playback sessions and the default
// runtime over the diarizer double installed in a private profile, served by
// an in-process core; notifications are recorded as they are sent.
// Composition as the speaker methods see it: records every refresh and
// answers as told.
class RecordingComposition final : public SpeakersCompositionPort {
public:
    // Guards the answers and the list below, which a job's thread may use while the test reads
    // them.
    std::mutex lock;
    std::optional<JSValue> detail;
    bool republishes = false;
    bool fails = false;
    std::vector<std::string> refreshes;  // "meetingId sha revision"
    // Runs first in every refresh, without the lock: lets a test hold a job's end.
    std::function<void()> onRefresh;

    std::optional<JSValue> currentDetail(const std::string&, const std::string&) override {
        std::lock_guard guard(lock);
        return detail;
    }
    bool refreshCurrentTranscript(const std::string&, const std::string& meetingId, const std::string& sha,
                                  const std::optional<std::string>& revisionId) override {
        // Running this before the lock is taken keeps refreshCount() answering while a test holds
        // a refresh here.
        if (onRefresh) onRefresh();
        std::lock_guard guard(lock);
        // Recorded before the failure below, so a refresh that throws is still counted. A "-"
        // stands for no revision.
        refreshes.push_back(meetingId + " " + sha + " " + revisionId.value_or("-"));
        if (fails) throw std::runtime_error("refresh failed");
        return republishes;
    }
    std::optional<JSValue> echoProjection(const std::string&, const JSValue&, const JSValue::Array&,
                                          const MeetingSpeakersService::Inspect&,
                                          const MeetingSpeakersService::MatchesAudio&) override {
        return std::nullopt;
    }
    std::size_t refreshCount() {
        std::lock_guard guard(lock);
        return refreshes.size();
    }
};

class SpeakersWire : public ::testing::Test {
protected:
    test::TempFolder folder{"orvane-speakers-handler"};
    // The folder is made canonical, not the library, because fs::canonical needs an existing path
    // and the library is created only in SetUp(). Tests compare this text with the root the
    // handler reports.
    std::string root = fs::canonical(folder.path()).string() + "/library";
    std::string cache = fs::canonical(folder.path()).string() + "/cache";
    std::shared_ptr<test::DelegatingFileSystem> files = std::make_shared<test::DelegatingFileSystem>();
    test::SpeakerRuntimeInstall install{test::builtPath(ORVANE_FAKE_DIARIZER)};
    // Generated ids start at 700, clear of the small numbers the tests pick themselves, such as 1
    // and 2 for the meetings and 50 for a job.
    std::atomic<int> nextId{700};
    CoreOutput notifications{-1};
    std::optional<CoreOutput::Cancel> stopRecording;
    std::mutex sentLock;
    std::condition_variable sentChanged;
    // Method and params in the order they were sent, guarded by sentLock. Nothing is removed
    // during a test.
    std::vector<std::pair<std::string, JSValue>> sent;
    // While set, what the audio work allowed as each hand-off and end was
    // sent: whether a reprocessing could start, whether nothing held it. Off
    // by default, since the probe briefly takes the work.
    std::atomic<bool> probeWork{false};
    std::vector<std::pair<std::string, bool>> workProbes;
    std::shared_ptr<SpeakersHandler> handler;
    std::shared_ptr<MeetingLibraryHandler> library;
    std::shared_ptr<AudioWork> work = std::make_shared<AudioWork>();
    std::shared_ptr<RecordingComposition> composition = std::make_shared<RecordingComposition>();
    std::shared_ptr<MeetingSpeakersServiceHandler> service;
    std::unique_ptr<CoreShell> shell;
    // The last request id used; call() raises it first, so the first request has id 1.
    int id = 0;

    void SetUp() override {
        fs::create_directories(root);
        speaker_meetings::writeMeeting(fs::path(root) / kMeeting, kMeeting);
        speaker_meetings::writeMeeting(fs::path(root) / kOther, kOther);
        // Registered before build(), so no notification of the handlers can be missed.
        stopRecording = notifications.observe([this](const CoreNotification& notification) {
            // Stays empty when probing is off or the notification is of another method, and then
            // no probe is recorded.
            std::optional<bool> free;
            if (probeWork && notification.method == "speakers.handedOff") {
                auto lease = work->tryAcquire(AudioWork::Kind::reprocessing);
                free = lease.has_value();
                if (lease) lease->release();
            } else if (probeWork && notification.method == "speakers.ended") {
                free = !work->state().busy;
            }
            std::lock_guard guard(sentLock);
            // The probe goes in under the same lock as its notification and before the wake-up, so
            // a test woken by waitFor() finds both.
            if (free) workProbes.emplace_back(notification.method, *free);
            sent.emplace_back(notification.method, JSValue::parse(testing::text(notification.params)));
            sentChanged.notify_all();
        });
        build();
    }
    // The shell serves the handlers and the service is built on the handler, so they are let go in
    // that order, while the members the observer writes to still exist.
    void TearDown() override {
        shell.reset();
        service.reset();
        handler.reset();
    }

    // `extra` is raw JSON placed after the segments and must bring its own comma: `,"sleep":2`
    // ends the object with "sleep":2 as a further member.
    void scenario(const std::string& extra = "") {
        install.runScenario(R"({"log":")" + install.log() + R"(","segments":)" + kSegments + extra + "}");
    }

    SpeakersEnvironment environment() {
        SpeakersEnvironment environment;
        environment.manifestPath = install.manifestPath();
        environment.scratchDirectory = install.scratch();
        environment.supported = true;
        environment.converter = test::builtPath(ORVANE_AUDIO_CONVERT);
        environment.opus = std::make_shared<LibOpusDecoding>();
        environment.runner = std::make_shared<PosixProcessRunner>();
        environment.nowMs = [] { return std::int64_t{1'772'370'000'000}; };
        // The counter is shared with the revisions and library handlers in build(), so no two of
        // them hand out the same id. It is atomic because jobs run on other threads.
        environment.makeID = [this] { return uuid(nextId++); };
        return environment;
    }

    void build(SpeakersHandler::Waits waits = SpeakersHandler::Waits(),
               SpeakerPanelJobs::Waits panelWaits = SpeakerPanelJobs::Waits()) {
        // The old shell and handlers go before new ones are made, so two sets never serve the same
        // library together.
        shell.reset();
        service.reset();
        handler.reset();
        // The same instant as nowMs in environment(), so times agree between the handlers.
        const auto now = [] { return std::int64_t{1'772'370'000'000}; };
        auto revisions = std::make_shared<TranscriptRevisionsHandler>(files, now, [this] { return uuid(nextId++); });
        library = std::make_shared<MeetingLibraryHandler>(files, revisions, now, "/home/ana",
                                                          [this] { return uuid(nextId++); });
        auto playback = std::make_shared<PlaybackHandler>(files);
        handler = std::make_shared<SpeakersHandler>(environment(), files, playback, library, notifications, waits);
        service = MeetingSpeakersServiceHandler::make(handler, library, revisions, playback, {}, composition, work,
                                                      notifications, now, panelWaits);
        shell = CoreShell::inProcess({handler, service, library, playback});
        // The shell sends one frame on its own at the start. It has to be read here, or the first
        // call() would take it for its reply.
        ASSERT_TRUE(shell->frameText().has_value());
    }

    // The reply frame of one call, as a value.
    JSValue call(std::string_view method, const std::string& params = "") {
        // The next frame is taken as the reply without comparing ids, so calls must not overlap
        // and no earlier reply may be left unread. Empty `params` leaves the member out
        // altogether.
        shell->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + std::string(method) + "\"" +
                    (params.empty() ? "" : R"(,"params":)" + params) + "}");
        const auto frame = shell->frameText();
        return frame ? JSValue::parse(*frame) : JSValue("no frame");
    }
    std::string error(std::string_view method, const std::string& params = "") {
        const JSValue reply = call(method, params);
        // A reply without an error is returned whole, so a failed comparison shows what came
        // instead.
        return reply["error"] ? reply["error"]->compact() : reply.compact();
    }
    JSValue result(std::string_view method, const std::string& params = "") {
        const JSValue reply = call(method, params);
        // Only records the failure; the caller goes on with an empty value.
        EXPECT_NE(reply["result"], nullptr) << reply.compact();
        return reply["result"] ? *reply["result"] : JSValue();
    }

    std::string beginParams(const std::string& jobId, const std::string& meetingId = kMeeting,
                            const std::string& extra = "") const {
        // `extra` follows the same rule as in scenario(): further members with a leading comma.
        return R"({"jobId":")" + jobId + R"(","store":"s1","root":")" + root + R"(","cacheDirectory":")" + cache +
               R"(","meetingId":")" + meetingId + "\"" + extra + "}";
    }
    // Params of a "speakers_service" call.
    std::string serviceParams(const std::string& request, const std::string& at = "") const {
        // `request` goes in as raw JSON, not as a quoted string, and an empty `at` means the
        // fixture's own root.
        return R"({"root":")" + (at.empty() ? root : at) + R"(","store":"s1","cacheDirectory":")" + cache +
               R"(","request":)" + request + "}";
    }
    std::string meetingParams(const std::string& meetingId = kMeeting) const {
        return R"({"root":")" + root + R"(","meetingId":")" + meetingId + "\"}";
    }

    // Waits for the n-th notification of that method.
    std::optional<JSValue> waitFor(const std::string& method, std::size_t nth = 1) {
        std::unique_lock guard(sentLock);
        std::optional<JSValue> found;
        // The condition scans the list from its beginning, so a notification that came before the
        // wait counts too, and `nth` counts from the start of the test. After 60 s without a match
        // the result is empty.
        sentChanged.wait_for(guard, std::chrono::seconds(60), [&] {
            std::size_t count = 0;
            for (const auto& [name, params] : sent) {
                if (name == method && ++count == nth) {
                    found = params;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<std::string> sentMethods() {
        std::lock_guard guard(sentLock);
        std::vector<std::string> names;
        for (const auto& entry : sent) names.push_back(entry.first);
        return names;
    }
    JSValue storedRecord(const std::string& meetingId = kMeeting) const {
        return JSValue::parse(library_fixtures::readFile(fs::path(root) / meetingId / "meeting-speakers.json"));
    }
};

// Strings come back without quotes and other values as compact JSON, so a version of 2 compares
// equal to "2".
inline std::string textOf(const JSValue* value) {
    if (value == nullptr) return "<absent>";
    return value->string() ? *value->string() : value->compact();
}
// The text at a path of members; an index step is a number in the path.
inline std::string textAt(const JSValue& value, std::initializer_list<std::string_view> path) {
    // For {"record", "attempts", "0", "status"} the walk takes two members, then the first array
    // element, then its status.
    const JSValue* at = &value;
    for (std::string_view step : path) {
        if (at != nullptr && at->array() != nullptr) {
            // A step that meets an array has to be a number, since std::stoul throws on other
            // text.
            const std::size_t index = std::stoul(std::string(step));
            // An index past the end, like a missing member, gives a null pointer. The remaining
            // steps are then skipped and the result is "<absent>".
            at = index < at->array()->size() ? &(*at->array())[index] : nullptr;
        } else if (at != nullptr) {
            at = (*at)[step];
        }
    }
    return textOf(at);
}

}  // namespace orvane::speakers_wire
