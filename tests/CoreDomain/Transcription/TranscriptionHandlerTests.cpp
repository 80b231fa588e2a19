/*
 * Drives the transcription handler through its named methods with JSON text and checks the
 * answers, the notifications and the outcomes kept for later. The fixture's observer stores
 * notifications under a mutex, and a test waits on them until enough jobs have announced their
 * end, since a job runs on after its begin has been answered. Tests that need a fixed moment
 * inside a job hold it there with a promise, a gate, a file hook or a sleeping companion. A test
 * builds the handler before its first call, and waits for one job's end before beginning the next.
 * The last test needs no fixture: it builds a single method on its own call threads.
 */
#include "CoreDomain/Transcription/TranscriptionHandler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Recording/RecordingRig.hpp"
#include "CoreDomain/Transcription/TranscriptionCallMethod.hpp"
#include "CoreDomain/Transcription/ReprocessingRig.hpp"
#include "support/BoundedWaits.hpp"
#include "support/Gate.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::rigSegment;
using test::RigTrack;

// Gives each n its own well-formed identifier: the last group is a 1 followed by n padded to
// eleven digits, so n = 1 ends in 100000000001. The text is 36 characters long and fits the buffer
// with its terminator.
std::string meetingNumber(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-1%011d", n);
    return text;
}

// Spliced unescaped into the expected JSON of the give-up test, so it must hold no quotes or
// backslashes.
const char* const kLost =
    "Transcript reprocessing stopped responding. Reload the meeting to check its status. The original files are "
    "unchanged.";

// Owns one library with one meeting, plus the collaborators that a handler shares. A test may
// rewrite the meeting or the companion's script before it begins a job.
class TranscriptionHandlerTest : public ::testing::Test {
protected:
    // All members are already constructed when this body runs, so the observer may capture this
    // and use the lock declared further down.
    TranscriptionHandlerTest() {
        output.observe([this](const CoreNotification& notification) {
            // A job sends its notifications from its own thread, so the list is shared with the
            // test thread.
            std::lock_guard guard(lock);
            notifications.push_back(notification);
            changed.notify_all();
        });
        rig.writeMeeting({{"microphone", 0, 48'000}});
        rig.serve({rigSegment("s1", "microphone", 0, 400, "Hello")});
    }
    ~TranscriptionHandlerTest() override {
        // The lock and the notification list are destroyed before the output, as they are declared
        // after it. Shutting down first lets a running job finish sending while the observer's
        // members still exist. The check covers a test that ended before it built a handler.
        if (handler) handler->shutdown();
        handler.reset();
        ::close(nowhere);
    }

    // Separate from the constructor so that a test can script the companion, set a file hook or
    // shorten the waits first. It must run before call, which uses the handler without checking
    // it.
    void make(TranscriptionWaits waits = {}) {
        TranscriptionEnvironment environment{
            rig.launcher, test::kSpeechDouble, true, SpeechProvider::apple(), std::make_shared<LibOpusDecoding>(),
            rig.nowMs,    rig.makeID};
        handler = std::make_shared<TranscriptionHandler>(environment, playback, library, revisions, work, output,
                                                         TranscriptReprocessingLimits{}, waits);
    }
    // Sends one request and waits for its reply. The promise is shared with the reply, so a reply
    // that comes after the wait was given up still has somewhere to go.
    Answer call(const std::string& name, const std::string& params) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        // A name that matches no method starts nothing, and the promise stays unfulfilled. A
        // matching method must have the Ordered body, or std::get throws.
        for (const CoreMethod& method : handler->methods()) {
            if (method.name == name)
                std::get<CoreMethod::Ordered>(method.body).call(JSValue::parse(params), test::replyInto(promise));
        }
        return testing::valueWithin(future, "the answer to " + name, Answer{});
    }
    // Folds success and failure into one string, so a single comparison covers both. The error
    // code is lost here; tests that care about it read it from the answer.
    static std::string text(const Answer& answer) {
        return answer.result ? CoreOutput::encode(*answer.result) : answer.message;
    }
    // JSON text as `text` prints it.
    static std::string json(const std::string& value) { return CoreOutput::encode(JSONValue::parse(value)); }

    // Builds the parameters by joining text, with nothing escaped. The extra members follow the
    // observable value directly, so they must start with a comma: ,"audioVersionId":3 gives
    // "observable":true,"audioVersionId":3}.
    std::string begin(bool observable, const std::string& extra = "", const std::string& meetingId = test::kMeetingId) {
        return R"({"store":"s1","root":")" + rig.root() + R"(","cacheDirectory":")" + rig.cache() +
               R"(","meetingId":")" + meetingId + R"(","locale":"en-US","observable":)" +
               (observable ? "true" : "false") + extra + "}";
    }
    std::string observe(const std::string& meetingId = test::kMeetingId) {
        return text(call("transcription.reprocess.observe", R"({"meetingId":")" + meetingId + "\"}"));
    }
    // The "transcription.reprocess.ended" notifications so far, once there are `count`.
    std::vector<JSONValue> endings(std::size_t count) {
        // The wait releases this lock while it sleeps, which lets the observer append.
        std::unique_lock guard(lock);
        std::vector<JSONValue> found;
        // The predicate runs again after every wake-up, so it rebuilds the list from empty rather
        // than adding the same endings twice. A count of 0 holds at once and returns the endings
        // so far without waiting. After 60 s the result may be shorter than asked.
        changed.wait_for(guard, 60s, [&] {
            found.clear();
            for (const auto& notification : notifications) {
                if (notification.method == "transcription.reprocess.ended") found.push_back(notification.params);
            }
            return found.size() >= count;
        });
        return found;
    }
    // Reads value[outer][inner]. A string comes back without its quotes, anything else as JSON
    // text, and a missing member as the text of null, so polling loops can compare phases before a
    // snapshot exists.
    static std::string member(const JSONValue& value, const char* outer, const char* inner) {
        const JSONValue* found = value[outer];
        found = found ? (*found)[inner] : nullptr;
        return found && found->string() ? *found->string() : CoreOutput::encode(found ? *found : JSONValue(nullptr));
    }

    // Members are initialised in declaration order, and the ones below take their files, clock and
    // identifiers from the rig. It has to stay first, with revisions ahead of library, media ahead
    // of playback and the descriptor ahead of the output.
    test::ReprocessingRig rig;
    std::shared_ptr<const CoreMediaFileSystem> media = rig.files;
    std::shared_ptr<TranscriptRevisionsHandler> revisions =
        std::make_shared<TranscriptRevisionsHandler>(rig.files, rig.nowMs, rig.makeID);
    std::shared_ptr<MeetingLibraryHandler> library =
        std::make_shared<MeetingLibraryHandler>(rig.files, revisions, rig.nowMs, "/nonexistent-home", rig.makeID);
    std::shared_ptr<PlaybackHandler> playback = std::make_shared<PlaybackHandler>(media);
    std::shared_ptr<AudioWork> work = std::make_shared<AudioWork>();
    // What the output writes is discarded; the tests see notifications through the observer
    // instead.
    int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output{nowhere};
    std::shared_ptr<TranscriptionHandler> handler;
    // Guards the notification list; the condition variable below is signalled after each append.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<CoreNotification> notifications;
};

TEST_F(TranscriptionHandlerTest, ReadinessMethods) {
    // Two progress steps come before the availability, so preparing has to produce exactly two
    // notifications, 1 of 4 and 4 of 4.
    rig.companion.scenario(
        R"("prepare": {"steps": [{"progress": [1, 4]}, {"progress": [4, 4]}, {"availability": {}}]})");
    make();
    EXPECT_EQ(text(call("transcription.availability", R"({"locale":"EN-us"})")),
              json(R"({"providerId":"apple-speech","status":"ready","locale":"en-US","local":true})"));
    // An overlong locale gets the language message, whereas the unknown member x in the next
    // request makes the whole request invalid. The two refusals must stay distinct.
    const Answer tooLong = call("transcription.availability", R"({"locale":")" + std::string(65, 'a') + "\"}");
    EXPECT_EQ(tooLong.message, "Choose a valid transcription language.");
    EXPECT_EQ(tooLong.code, -32000);
    EXPECT_EQ(call("transcription.availability", R"({"locale":"en-US","x":1})").message,
              "Invalid transcript reprocessing request.");
    EXPECT_EQ(text(call("transcription.prepare", R"({"locale":"en-US"})")),
              json(R"({"providerId":"apple-speech","status":"ready","locale":"en-US","local":true})"));
    // There is no wait here: both progress notifications must already have been sent when the
    // prepare call was answered.
    std::lock_guard guard(lock);
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(notifications[0].method, "transcription.prepareProgress");
    EXPECT_EQ(CoreOutput::encode(notifications[0].params),
              json(R"({"locale":"en-US","completedUnits":1,"totalUnits":4})"));
    EXPECT_EQ(CoreOutput::encode(notifications[1].params),
              json(R"({"locale":"en-US","completedUnits":4,"totalUnits":4})"));
}

TEST_F(TranscriptionHandlerTest, BeginChecksItsRequest) {
    make();
    struct Case {
        const char* name;
        std::string params;
        std::string message;
    };
    // Each case breaks one thing in an otherwise valid request. A null audioVersionId is not the
    // same as an absent one: absent is accepted, null is refused like the number 3. The locale
    // case finds its offset in a second, identical string, so the offset fits the one being
    // changed.
    const std::vector<Case> cases = {
        {"no observable",
         R"({"store":"s1","root":")" + rig.root() + R"(","meetingId":")" + test::kMeetingId + R"(","locale":"en-US"})",
         "Invalid transcript reprocessing request."},
        {"meeting not a UUID", begin(true, "", "m1"), "Invalid transcript reprocessing identifier."},
        {"audio version null", begin(true, R"(,"audioVersionId":null)"), "Invalid transcript reprocessing identifier."},
        {"audio version 3", begin(true, R"(,"audioVersionId":3)"), "Invalid transcript reprocessing identifier."},
        {"locale of 65 units", begin(true).replace(begin(true).find("en-US"), 5, std::string(65, 'a')),
         "Choose a valid transcription language."},
        {"relative root",
         R"({"store":"s1","root":"library","meetingId":")" + test::kMeetingId +
             R"(","locale":"en-US","observable":true})",
         "The meeting library directory must be absolute."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const Answer answer = call("transcription.reprocess.begin", testCase.params);
        EXPECT_EQ(answer.message, testCase.message);
        EXPECT_EQ(answer.code, -32000);
    }
    // A refused request must leave nothing on disk, so the checks have to come before any revision
    // is written.
    EXPECT_TRUE(rig.revisionFiles().empty());
}

TEST_F(TranscriptionHandlerTest, OneJobAtATimeEvenWhileTheFirstIsReserved) {
    make();
    // The reservation waits inside the lease grant until the second begin was refused.
    std::promise<void> refused;
    // Shared, because the observer may run on another thread while this one fulfils the promise.
    auto refusedFuture = refused.get_future().share();
    std::atomic<bool> once{false};
    auto stop = work->observe([&](const AudioWork::State& state) {
        // Blocks the first busy state and lets later ones through, as exchange returns true from
        // the second time on. The wait is bounded so that a failed test cannot hang the job for
        // good.
        if (state.busy && !once.exchange(true)) refusedFuture.wait_for(30s);
    });
    std::promise<Answer> first;
    // Runs on its own thread because call waits for the reply, which cannot come while the
    // reservation is held.
    std::thread starter([&] { first.set_value(call("transcription.reprocess.begin", begin(true))); });
    // The second begin must not overtake the first, or it would take the reservation itself and
    // the refusal would go to the wrong call.
    EXPECT_TRUE(testing::cameWithin([&] { return once.load(); }, "the first begin to make the work busy"));
    EXPECT_EQ(call("transcription.reprocess.begin", begin(true)).message,
              "A transcript is already being reprocessed. Cancel it or wait for it to finish.");
    refused.set_value();
    starter.join();
    // The observer captures locals of this test, so it is removed before they go out of scope.
    stop();
    const Answer answer = first.get_future().get();
    ASSERT_TRUE(answer.result) << answer.message;
    // Same refusal at the later stage: the first job now has its answer and is running rather than
    // being reserved.
    EXPECT_EQ(call("transcription.reprocess.begin", begin(true)).message,
              "A transcript is already being reprocessed. Cancel it or wait for it to finish.");
    endings(1);
}

TEST_F(TranscriptionHandlerTest, ShutdownReturnsOnlyOnceTheEndedNotificationIsSent) {
    make();
    // Observers run inside the send: the notification is on its way, on the
    // job's thread, after the job stopped counting as active.
    std::promise<void> sending;
    auto sendingFuture = sending.get_future();
    std::atomic<bool> once{false};
    std::atomic<bool> sent{false};
    const CoreOutput::Cancel stop = output.observe([&](const CoreNotification& notification) {
        // Lets one ended notification through to the code below; a second set_value on the promise
        // would throw.
        if (notification.method != "transcription.reprocess.ended" || once.exchange(true)) return;
        sending.set_value();
        // Keeps the send unfinished while the test calls shutdown. If shutdown looked only at
        // whether a job is active, it would return during this sleep and find sent still false.
        std::this_thread::sleep_for(200ms);
        sent = true;
    });
    ASSERT_TRUE(call("transcription.reprocess.begin", begin(false)).result);
    ASSERT_EQ(sendingFuture.wait_for(60s), std::future_status::ready);
    handler->shutdown();
    EXPECT_TRUE(sent);
    stop();
}

TEST_F(TranscriptionHandlerTest, TheCleanupChoiceIsAskedOnlyWithoutCleanup) {
    make();
    std::vector<std::string> asked;
    // Records each question as root, meeting and version. The version is a pointer and may be
    // null, which is recorded as none; a string version keeps its JSON quotes.
    handler->setCleanupChoice([&](const std::string& root, const std::string& meetingId, const JSValue* version) {
        asked.push_back(root + " " + meetingId + " " + (version ? version->compact() : "none"));
        return std::optional<MeetingAudioCleanupChoice>(MeetingAudioCleanupChoice{});
    });
    ASSERT_TRUE(call("transcription.reprocess.begin", begin(false, R"(,"audioVersionId":"original")")).result);
    // The first job has to end before the next begin, which would otherwise be refused as a second
    // job.
    endings(1);
    ASSERT_TRUE(call("transcription.reprocess.begin", begin(false, R"(,"cleanup":{})")).result);
    endings(2);
    // One entry after two jobs: even an empty cleanup object counts as a choice already made, so
    // the second begin asked nothing.
    EXPECT_EQ(asked, (std::vector<std::string>{rig.root() + " " + test::kMeetingId + " \"original\""}));
}

TEST_F(TranscriptionHandlerTest, EndsArePublishedAndObservedAsTheirKindAsks) {
    make();
    // Not observable: announced, never observed.
    ASSERT_TRUE(call("transcription.reprocess.begin", begin(false)).result);
    auto ended = endings(1);
    EXPECT_EQ(member(ended[0], "snapshot", "phase"), "completed");
    // The finalText flag sits beside the snapshot in the notification, not inside it.
    EXPECT_EQ(CoreOutput::encode(*ended[0]["finalText"]), "true");
    EXPECT_EQ(observe(), R"({"snapshot":null})");

    // Observable without a hand-off: closed at once with its final snapshot.
    ASSERT_TRUE(call("transcription.reprocess.begin", begin(true)).result);
    ended = endings(2);
    EXPECT_EQ(member(ended[1], "snapshot", "phase"), "completed");
    // What can be observed afterwards is the very snapshot that was announced, compared as whole
    // text.
    EXPECT_EQ(observe(), R"({"snapshot":)" + CoreOutput::encode(*ended[1]["snapshot"]) + "}");

    // With a hand-off: "finalizing" until publication ends.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<std::string> handed;
    handler->setHandoff([&](const std::string& root, const std::string& meetingId, const std::string& revisionId) {
        handed.set_value(root + " " + meetingId + " " + revisionId);
        // Holds publication open so that the phase in between can be observed, for at most 30 s if
        // the test fails first.
        released.wait_for(30s);
        // An empty optional lets the job end as completed.
        return std::optional<std::string>();
    });
    ASSERT_TRUE(call("transcription.reprocess.begin", begin(true)).result);
    auto handedFuture = handed.get_future();
    ASSERT_EQ(handedFuture.wait_for(60s), std::future_status::ready);
    const std::string handedTo = handedFuture.get();
    const JSONValue during = JSONValue::parse(observe());
    EXPECT_EQ(member(during, "snapshot", "phase"), "finalizing");
    // Asking for 0 endings returns the current list at once. Still two means that the third end is
    // not announced while the hand-off runs.
    EXPECT_EQ(endings(0).size(), 2u);
    release.set_value();
    ended = endings(3);
    EXPECT_EQ(member(ended[2], "snapshot", "phase"), "completed");
    // The hand-off was given the same revision that the ended snapshot names later.
    EXPECT_EQ(handedTo, rig.root() + " " + test::kMeetingId + " " + member(ended[2], "snapshot", "revisionId"));
    EXPECT_EQ(member(JSONValue::parse(observe()), "snapshot", "phase"), "completed");

    // A hand-off that throws turns the outcome into a failure to reload.
    handler->setHandoff([](const std::string&, const std::string&, const std::string&) -> std::optional<std::string> {
        throw std::runtime_error("composition failed");
    });
    ASSERT_TRUE(call("transcription.reprocess.begin", begin(true)).result);
    ended = endings(4);
    // The exception's own text does not reach the snapshot; a fixed message and a recovery hint
    // take its place.
    EXPECT_EQ(member(ended[3], "snapshot", "phase"), "failed");
    EXPECT_EQ(member(ended[3], "snapshot", "recovery"), "reload-meeting");
    EXPECT_EQ(member(ended[3], "snapshot", "message"),
              "The transcript revision could not be saved. Reload the meeting to check its status. The original files "
              "are unchanged.");
}

TEST_F(TranscriptionHandlerTest, AtMostThirtyTwoOutcomesAreKept) {
    make();
    // Meetings without a folder end at once with the preparation failure.
    std::vector<std::string> meetings;
    // One meeting more than can be kept, so exactly one outcome has to give way.
    for (int n = 1; n <= 33; ++n) meetings.push_back(meetingNumber(n));
    for (std::size_t n = 0; n < meetings.size(); ++n) {
        ASSERT_TRUE(call("transcription.reprocess.begin", begin(true, "", meetings[n])).result);
        // Waiting for each end before the next begin fixes the order of the outcomes, and so which
        // one is oldest.
        endings(n + 1);
    }
    // The 33rd outcome pushed out the first meeting's, while the second meeting's is still there.
    EXPECT_EQ(observe(meetings[0]), R"({"snapshot":null})");
    EXPECT_EQ(member(JSONValue::parse(observe(meetings[1])), "snapshot", "phase"), "failed");
    // A second outcome of one meeting replaces its first.
    ASSERT_TRUE(call("transcription.reprocess.begin", begin(true, "", meetings[1])).result);
    // 33 ends from the loop and one from the repeat, so index 33 is the repeat's.
    const auto ended = endings(34);
    EXPECT_EQ(observe(meetings[1]), R"({"snapshot":)" + CoreOutput::encode(*ended[33]["snapshot"]) + "}");
    // A replacement must not count as a new entry. If it did, the third meeting's outcome, the
    // next oldest by then, would have been dropped.
    EXPECT_EQ(member(JSONValue::parse(observe(meetings[2])), "snapshot", "phase"), "failed");
}

TEST_F(TranscriptionHandlerTest, AJobThatDoesNotEndInTimeIsGivenUp) {
    TranscriptionWaits waits;
    // Short, so that the handler gives up long before the 30 s for which the hook can hold a
    // write.
    waits.cancelSeconds = 0.5;
    // Once held, revision writes wait, so the job's end takes longer than the cancel waits.
    // Shared with the storage thread, which may still be leaving the hook when the test ends.
    auto release = std::make_shared<Gate>();
    auto hold = std::make_shared<std::atomic<bool>>(false);
    rig.files->hook = [release, hold](const std::string& operation, const std::string& target) {
        // Matches renames into the revisions folder and nothing else. The flag starts false, so
        // the revision's earlier writes pass and the job can reach decoding.
        if (*hold && operation == "rename" && target.find("transcript-revisions") != std::string::npos) {
            release->waitUntil(Gate::Clock::now() + 30s);
        }
    };
    make(waits);
    // The companion reports ready and then stalls, so the job does not finish before it is
    // cancelled.
    rig.speech(R"([{"ready": {}}, {"stall": {}}])");
    const Answer begun = call("transcription.reprocess.begin", begin(true));
    ASSERT_TRUE(begun.result) << begun.message;
    const std::string jobId = *(*begun.result)["jobId"]->string();
    // Once audio flows the job has its revision, whose final write will be held.
    for (int attempt = 0; attempt < 3'000 && member(JSONValue::parse(observe()), "snapshot", "phase") != "decoding";
         ++attempt) {
        // 3,000 polls of 10 ms bound the wait to roughly 30 s; the assertion below then tells a
        // timeout from success.
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(member(JSONValue::parse(observe()), "snapshot", "phase"), "decoding");
    *hold = true;
    // The cancel is answered with an empty object even though the job cannot end while its write
    // is held.
    EXPECT_EQ(text(call("transcription.reprocess.cancel", R"({"jobId":")" + jobId + R"("})")), "{}");
    auto ended = endings(1);
    // Compares the complete notification, so an additional member such as a revisionId would fail
    // the test too.
    EXPECT_EQ(CoreOutput::encode(ended[0]), json(R"({"snapshot":{"jobId":")" + jobId + R"(","meetingId":")" +
                                                 test::kMeetingId + R"(","phase":"failed","inputEndMs":0,"message":")" +
                                                 kLost + R"(","recovery":"reload-meeting"},"finalText":false})"));
    release->open();
    // The job's own end later changes nothing.
    std::this_thread::sleep_for(300ms);
    handler->shutdown();
    // Cleared after shutdown, when the handler has finished with its job.
    rig.files->hook = nullptr;
    EXPECT_EQ(endings(1).size(), 1u);
    // Cancelling a job that is already over is not an error, but an identifier of the wrong form
    // is.
    EXPECT_EQ(text(call("transcription.reprocess.cancel", R"({"jobId":")" + jobId + R"("})")), "{}");
    EXPECT_EQ(call("transcription.reprocess.cancel", R"({"jobId":"j1"})").message,
              "Invalid transcript reprocessing identifier.");
}

TEST_F(TranscriptionHandlerTest, ARecordingStartPausesTheJob) {
    make();
    // The companion reads nothing for a while, so the job is still sending when the recording starts.
    rig.speech(R"([{"ready": {}}, {"line": {"type": "segment", "id": "s1", "source": "microphone", "startMs": 0,
                 "endMs": 300, "text": "Hello", "isFinal": true}}, {"sleepMs": 120000}])");
    // Twenty times the length of the track the fixture wrote, so there is more audio to send than
    // the companion takes in before it sleeps.
    rig.writeMeeting({{"microphone", 0, 48'000 * 20}});
    ASSERT_TRUE(call("transcription.reprocess.begin", begin(true)).result);
    // The intent is held across the preparation and released only after the time has been
    // measured.
    const auto intent = work->suspendForRecording();
    const auto started = std::chrono::steady_clock::now();
    work->prepareForRecording();
    // Far below the companion's two minutes: a guard against waiting for the job to end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    intent.release();
    const auto ended = endings(1);
    // A pause ends as incomplete, not as cancelled or failed, and its message offers a retry.
    EXPECT_EQ(member(ended[0], "snapshot", "phase"), "incomplete");
    EXPECT_EQ(member(ended[0], "snapshot", "message"),
              "Transcription paused for a new recording. Saved text is available; retry to finish processing.");
}

TEST_F(TranscriptionHandlerTest, InProcessTranscriptionReturnsItsEnd) {
    make();
    // The second argument is asked whether to cancel; this one never does, so the job runs to its
    // end and the call returns that end directly.
    const auto result = handler->transcribe(JSValue::parse(begin(true)), [] { return false; });
    EXPECT_EQ(*result.snapshot["phase"]->string(), "completed");
    EXPECT_TRUE(result.finalText);
    // The request said observable, yet nothing is kept: the caller already has the outcome in
    // hand.
    EXPECT_EQ(observe(), R"({"snapshot":null})");
    // Cancelled from the caller.
    rig.speech(R"([{"ready": {}}, {"sleepMs": 20000}])");
    rig.writeMeeting({{"microphone", 0, 48'000 * 20}});
    // Asks for cancellation from the first check on, so the companion's 20 s sleep need not be
    // waited out.
    const auto cancelled = handler->transcribe(JSValue::parse(begin(false)), [] { return true; });
    EXPECT_EQ(*cancelled.snapshot["phase"]->string(), "cancelled");
    EXPECT_EQ(*cancelled.snapshot["message"]->string(),
              "Reprocessing cancelled. The original transcript and audio are unchanged.");
    // In-process jobs announce their end like the others, one notification for each of the two
    // runs.
    EXPECT_EQ(endings(2).size(), 2u);
}

// The cancel's reason picks the message the ended job shows.
TEST_F(TranscriptionHandlerTest, ACancelledJobEndsWithItsReasonsMessage) {
    make();
    // Each pair holds the text added to the cancel request and the message expected. An absent
    // reason must read the same as user, while closed has its own wording.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Reprocessing cancelled. The original transcript and audio are unchanged."},
        {R"(,"reason":"user")", "Reprocessing cancelled. The original transcript and audio are unchanged."},
        {R"(,"reason":"closed")",
         "Reprocessing stopped when Orvane closed or the recordings folder changed. The "
         "original files are unchanged."},
    };
    std::size_t count = 0;
    for (const auto& [reason, message] : cases) {
        rig.speech(R"([{"ready": {}}, {"sleepMs": 20000}])");
        rig.writeMeeting({{"microphone", 0, 48'000 * 20}});
        const Answer begun = call("transcription.reprocess.begin", begin(true));
        ASSERT_TRUE(begun.result) << begun.message;
        const std::string jobId = *(*begun.result)["jobId"]->string();
        // Cancelled past its preparation: a job cancelled while it prepares
        // ends at once, but its run thread may still finish the manifest
        // write it was making, which the next case's rewrite of the meeting
        // would then meet.
        for (int waited = 0; waited < 6'000; ++waited) {
            if (member(JSONValue::parse(observe()), "snapshot", "phase") != "preparing") break;
            // 6,000 polls of 5 ms allow about 30 s for the job to leave its preparation.
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(text(call("transcription.reprocess.cancel", R"({"jobId":")" + jobId + "\"" + reason + "}")), "{}");
        // Waits for this case's end before the loop rewrites the meeting and begins again; the
        // newest ending is the one just caused.
        const auto ended = endings(++count);
        EXPECT_EQ(member(ended.back(), "snapshot", "message"), message) << reason;
    }
}

// Pairs of computer audio and a microphone copy with their own words, 2 s apart.
JSValue::Array echoPairs(int count) {
    JSValue::Array segments;
    for (int n = 0; n < count; ++n) {
        // For n = 1 the computer audio runs from 2,000 to 3,000 ms and the microphone copy from
        // 2,100 to 3,100, both saying word 1. The differing numbers keep a segment from matching
        // another pair, so count pairs give count candidates.
        const double at = n * 2'000.0;
        const std::string words = "word " + std::to_string(n);
        segments.push_back(test::savedSegment("s" + std::to_string(n), "system-audio", at, at + 1'000, words));
        segments.push_back(test::savedSegment("m" + std::to_string(n), "microphone", at + 100, at + 1'100, words));
    }
    return segments;
}

TEST_F(TranscriptionHandlerTest, EchoMeasurement) {
    make();
    const auto measure = [&](const std::string& operation, const std::string& sha, const std::string& extra = "") {
        return call("transcription.echo.measure", R"({"store":"s1","root":")" + rig.root() + R"(","meetingId":")" +
                                                      test::kMeetingId + R"(","transcriptSha256":")" + sha +
                                                      R"(","operation":")" + operation + "\"" + extra + "}");
    };
    const std::string operation = "6a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const RigTrack microphone{"microphone", 0, 48'000};
    struct Case {
        const char* name;
        std::vector<RigTrack> tracks;
        JSValue::Array segments;
        std::string sha;  // empty: the saved transcript's
        std::string expected;
    };
    const std::string noAudio =
        "Reconciliation requires both saved microphone and computer audio with supported timing. Your original "
        "transcript is unchanged.";
    // The cases also fix the order of the checks. Without candidates the missing computer audio
    // does not matter. A transcript hash that differs is reported ahead of missing audio. 10,000
    // pairs get as far as the audio check, while 10,001 are refused for their number although the
    // audio is missing there too.
    const std::vector<Case> cases = {
        {"no candidate, no computer audio", {microphone}, {}, "", json(R"({"links":[],"audio":[]})")},
        {"another transcript",
         {microphone},
         echoPairs(1),
         std::string(64, 'a'),
         "The saved transcript or audio changed. Reload the meeting before reconciling it."},
        {"only microphone audio", {microphone}, echoPairs(1), "", noAudio},
        {"10,000 candidates pass the count", {microphone}, echoPairs(10'000), "", noAudio},
        {"10,001 candidates",
         {microphone},
         echoPairs(10'001),
         "",
         "This transcript exceeds the supported reconciliation limit. Your original audio and transcript are "
         "unchanged."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        rig.writeMeeting(testCase.tracks, "completed", testCase.segments);
        // The hash is read after the meeting was written, as each case saves a different
        // transcript.
        const Answer answer = measure(operation, testCase.sha.empty() ? rig.transcriptSha256() : testCase.sha);
        EXPECT_EQ(text(answer), testCase.expected);
    }
    EXPECT_EQ(measure("op", rig.transcriptSha256()).message, "Choose a valid saved transcript to reconcile.");
    EXPECT_EQ(call("transcription.echo.cancel", R"({"operation":"op"})").message,
              "Choose a valid saved transcript to reconcile.");
    // A cancelled operation id stops its measurement at once, whether it ran or not.
    EXPECT_EQ(text(call("transcription.echo.cancel", R"({"operation":")" + operation + "\"}")), "{}");
    // The meeting still holds the 10,001 pairs of the last case, so the cancellation has to be
    // reported ahead of the limit.
    EXPECT_EQ(measure(operation, rig.transcriptSha256()).message,
              "Transcript reconciliation was cancelled. Your original audio and transcript are unchanged.");
}

// A call the method's threads refuse for load is answered that the core is
// busy, never with the internal failure; the call in flight is unharmed.
TEST(TranscriptionCallMethodTest, ACallRefusedForLoadIsAnsweredBusy) {
    // With these arguments a single call in flight is enough for the next one to be refused.
    auto calls = std::make_shared<CallThreads>("orvane.test.call", 262'144, 1, 0);
    const WireSchemaValidator schemas;
    // Shared with the call in flight, and released before the calls are
    // joined, so a failure here ends the test.
    const auto gate = std::make_shared<test::Gate>();
    const struct Release {
        std::shared_ptr<test::Gate> gate;
        // Locals are destroyed in reverse order, so this runs before the test lets go of the
        // calls, also when an assertion returns early. After a normal run the gate is released a
        // second time here.
        ~Release() { gate->release(); }
    } releasing{gate};
    const CoreMethod method =
        transcriptionCallMethod(calls, schemas, "transcription.availability", "TranscriptionLocaleRequest", "Invalid.",
                                [gate](const JSONValue&, const JSValue&) {
                                    // Holds the call in flight until the test releases the gate.
                                    gate->pass();
                                    return JSValue::obj({{"status", "ready"}});
                                });
    // Starts a call without waiting for it, each with its own promise, so that two can be
    // outstanding together.
    const auto call = [&] {
        auto promise = std::make_shared<std::promise<CoreReply::Outcome>>();
        std::get<CoreMethod::Ordered>(method.body)
            .call(JSValue::obj({{"locale", "en-US"}}),
                  std::make_shared<CoreReply>(
                      [promise](CoreReply::Outcome outcome) { promise->set_value(std::move(outcome)); }));
        return promise->get_future();
    };
    auto first = call();
    // The first call must have reached the gate before the second is made; until then the threads
    // might not yet be occupied.
    ASSERT_TRUE(gate->awaitWaiting(1));
    auto refused = call();
    // The gate is still closed, so an answer now shows that the refusal did not queue behind the
    // first call.
    ASSERT_EQ(refused.wait_for(20s), std::future_status::ready) << "the refusal waited for the call in flight";
    const CoreReply::Outcome outcome = refused.get();
    const auto* failure = std::get_if<CoreFailure>(&outcome);
    ASSERT_NE(failure, nullptr);
    // A failure that carries no RPC error gives null here, and its type is printed to show what
    // came instead.
    ASSERT_NE(failure->rpc(), nullptr) << failure->type();
    EXPECT_EQ(failure->rpc()->rpcCode(), -32000);
    EXPECT_EQ(failure->rpc()->message(), "Orvane core is busy. Try again in a moment.");
    gate->release();
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    // The refusal must not have disturbed the first call, which ends with a result once it is let
    // through.
    EXPECT_TRUE(std::holds_alternative<CoreMethodResult>(first.get()));
    calls->joinAll();
}

}  // namespace
}  // namespace orvane
