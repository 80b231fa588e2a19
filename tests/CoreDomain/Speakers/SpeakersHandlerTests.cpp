/*
 * Sends speaker requests to an in-process core and checks three things against each other: the
 * replies, the notifications sent along the way and the meeting-speakers.json left in the
 * meeting's folder. The fixture provides two meetings. A test calls scenario() to set what the
 * diarizer double will do before it begins a job, and a "sleep" in the scenario keeps that job
 * running while the test acts on it. Tests synchronise by waiting for "speakers.handedOff" or
 * "speakers.ended", or by a hook in the file system, before they look at state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SpeakersWire.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane::speakers_handler_tests {
namespace {

using namespace speakers_wire;

// Takes readiness first and refusals second, since the unready answer can only be seen before
// scenario() has run. None of the refused requests leaves a job behind for the next one.
TEST_F(SpeakersWire, MethodTableReadinessAndRequestChecks) {
    // Names are compared as a vector, so the order of the method table counts as well as its
    // content.
    std::vector<std::string> names;
    for (const CoreMethod& method : handler->methods()) names.push_back(method.name);
    EXPECT_EQ(names, (std::vector<std::string>{"speakers.readiness", "speakers.read", "speakers.get", "speakers.begin",
                                               "speakers.cancel", "speakers.stopPreparation", "speakers.updateLabel",
                                               "speakers.updateCorrection"}));
    EXPECT_EQ(handler->domain(), "speakers");

    // error() returns the compact error object, so these comparisons cover the code as well as the
    // message.
    const std::string invalid = errorOf(SpeakersHandler::invalidRequestMessage);
    EXPECT_EQ(error("speakers.readiness", R"({"root":"/x"})"), invalid);
    EXPECT_EQ(error("speakers.stopPreparation", R"({"jobId":"x"})"), invalid);
    // Nothing is installed yet in the fresh profile.
    EXPECT_EQ(
        result("speakers.readiness", "{}").compact(),
        R"({"status":"models-required","reason":"Local speaker models are not installed. Install the approved local speaker runtime to analyze speakers."})");
    // From here on the runtime is installed, and the same request that asked for models now
    // answers "ready".
    scenario();
    EXPECT_EQ(textOf(result("speakers.readiness")["status"]), "ready");

    const std::string relative = errorOf(SpeakersHandler::absoluteRootMessage);
    const std::string identifier = errorOf(SpeakersHandler::invalidIdentifierMessage);
    const std::string attempt = speaker_fixtures::speakerUUID(9);
    // The rows with root "lib" expect the root's message whatever else they carry. For
    // expectedLabelVersion, 1.5 and -1 are refused as label errors, while 0 passes that check and
    // is refused only because the meeting's record has no such attempt.
    struct Case {
        const char* method;
        std::string params;
        std::string expected;
    } cases[] = {
        {"speakers.read", R"({"root":"lib","meetingId":")" + kMeeting + "\"}", relative},
        {"speakers.get", R"({"root":"lib","meetingId":")" + kMeeting + "\"}", relative},
        {"speakers.begin",
         R"({"jobId":")" + uuid(50) + R"(","store":"s","root":"lib","meetingId":")" + kMeeting + "\"}", relative},
        {"speakers.updateLabel",
         R"({"root":"lib","meetingId":")" + kMeeting + R"(","attemptId":")" + attempt +
             R"(","speakerId":"s","label":"Ana","expectedLabelVersion":0})",
         relative},
        {"speakers.updateCorrection",
         R"({"root":"lib","meetingId":")" + kMeeting +
             R"(","expectedVersion":1,"expectedLabelVersion":0,"reset":true,"correction":{}})",
         relative},
        {"speakers.read", R"({"root":")" + root + R"(","meetingId":"not-a-uuid"})", identifier},
        {"speakers.read", R"({"root":")" + root + R"(","meetingId":")" + kMeeting + R"(","jobId":"x"})", invalid},
        {"speakers.begin", beginParams(uuid(50), kMeeting, R"(,"retryOf":"nope")"), identifier},
        {"speakers.begin", beginParams("nope"), identifier},
        {"speakers.updateLabel",
         R"({"root":")" + root + R"(","meetingId":")" + kMeeting + R"(","attemptId":")" + attempt +
             R"(","speakerId":"s","label":"Ana","expectedLabelVersion":1.5})",
         errorOf(MeetingSpeakersStore::invalidLabelMessage)},
        {"speakers.updateLabel",
         R"({"root":")" + root + R"(","meetingId":")" + kMeeting + R"(","attemptId":")" + attempt +
             R"(","speakerId":"s","label":"Ana","expectedLabelVersion":-1})",
         errorOf(MeetingSpeakersStore::invalidLabelMessage)},
        // A label for an attempt the record does not hold.
        {"speakers.updateLabel",
         R"({"root":")" + root + R"(","meetingId":")" + kMeeting + R"(","attemptId":")" + attempt +
             R"(","speakerId":"s","label":"Ana","expectedLabelVersion":0})",
         errorOf(MeetingSpeakersStore::invalidDataMessage)},
    };
    for (const Case& c : cases) EXPECT_EQ(error(c.method, c.params), c.expected) << c.method << " " << c.params;
    // Called directly, a relative root throws instead of becoming an error reply. An absolute one
    // gives the same store on repeated calls.
    EXPECT_THROW(handler->store("library"), MeetingSpeakersError);
    EXPECT_EQ(handler->store(root), handler->store(root));
}

// Follows one undisturbed job through its reply, its two notifications, the published callback and
// the stored record.
TEST_F(SpeakersWire, AJobRunsToItsEndWithHandOffFirst) {
    scenario();
    std::atomic<int> published{0};
    // The count is read as soon as "speakers.ended" has arrived, so the callback has to run before
    // that notification is sent. It also has to run once only, with the completed attempt.
    handler->setPublished([&](const std::string& at, const std::string& meetingId, const JSValue& attempt) {
        EXPECT_EQ(at, root);
        EXPECT_EQ(meetingId, kMeeting);
        EXPECT_EQ(textOf(attempt["status"]), "completed");
        ++published;
    });
    EXPECT_EQ(result("speakers.begin", beginParams(uuid(50))).compact(),
              R"({"jobId":")" + uuid(50) + R"(","meetingId":")" + kMeeting + "\"}");
    const auto ended = waitFor("speakers.ended");
    ASSERT_TRUE(ended);
    // The exact list shows that the hand-off precedes the end and that nothing else was sent in
    // between.
    EXPECT_EQ(sentMethods(), (std::vector<std::string>{"speakers.handedOff", "speakers.ended"}));
    EXPECT_EQ(textOf((*waitFor("speakers.handedOff"))["jobId"]), uuid(50));
    EXPECT_EQ(textAt(*ended, {"attempt", "status"}), "completed");
    EXPECT_EQ(published.load(), 1);
    // The scenario's two segments, A from 0 to 0.5 s and B from 0.5 to 1 s, give two results.
    EXPECT_EQ(storedRecord()["attempts"]->array()->front()["results"]->array()->size(), 2u);
    // Nothing runs any more: a cancel of the ended job answers at once.
    EXPECT_EQ(result("speakers.cancel", R"({"jobId":")" + uuid(50) + "\"}").compact(), "{}");
    // No job with this id was ever begun; cancelling it gets the same empty answer as cancelling
    // an ended one.
    EXPECT_EQ(result("speakers.cancel", R"({"jobId":")" + uuid(77) + "\"}").compact(), "{}");
    // textOf() gives "null" for a JSON null and "<absent>" for a missing member, so this also
    // checks that the member is present.
    EXPECT_EQ(textOf(result("speakers.get", meetingParams())["activeAttemptId"]), "null");
}

TEST_F(SpeakersWire, OneJobAtATimeAndCancelEndsIt) {
    // The 30 s run keeps the winning job alive until the cancel below, so the second start meets a
    // running job.
    scenario(R"(,"sleep":30)");
    // Both starts go out before either answer is read.
    for (int job : {50, 51}) {
        // Sent without call(), which would wait for the first answer before sending the second
        // request. The ids 150 and 151 stay clear of those call() counts up from 1.
        shell->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + job) +
                    R"(,"method":"speakers.begin","params":)" + beginParams(uuid(job)) + "}");
    }
    // Either start may win and the replies may come in either order, so they are counted rather
    // than matched to a job.
    int started = 0;
    std::string refusal;
    for (int n = 0; n < 2; ++n) {
        const JSValue reply = JSValue::parse(shell->frameText().value_or("null"));
        if (reply["result"] != nullptr) ++started;
        if (reply["error"] != nullptr) refusal = textOf((*reply["error"])["message"]);
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(refusal, SpeakersHandler::runningMessage);
    // The winner is taken from the handler, since the test can't know beforehand whether it is job
    // 50 or 51.
    const auto running = handler->active();
    ASSERT_TRUE(running);
    ASSERT_TRUE(waitFor("speakers.handedOff"));
    // While it runs: the other meeting shows no active job, this one does.
    EXPECT_EQ(textOf(result("speakers.get", meetingParams(kOther))["activeAttemptId"]), "null");
    // An attempt carries the id of the job that makes it, so the two can be compared directly.
    EXPECT_EQ(textOf(result("speakers.get", meetingParams())["activeAttemptId"]), running->id());

    EXPECT_EQ(result("speakers.cancel", R"({"jobId":")" + running->id() + "\"}").compact(), "{}");
    // No wait is needed here: the cancel answers only once the job is done.
    EXPECT_TRUE(running->isDone());
    const auto ended = waitFor("speakers.ended");
    ASSERT_TRUE(ended);
    EXPECT_EQ(textAt(*ended, {"attempt", "status"}), "cancelled");
    EXPECT_EQ(textAt(*ended, {"attempt", "message"}), MeetingSpeakersJob::cancelledMessage);
}

TEST_F(SpeakersWire, StopPreparationAfterHandOffLeavesTheJobRunning) {
    // One second leaves the job still at work when stopPreparation arrives, yet lets it complete
    // soon after.
    scenario(R"(,"sleep":1)");
    result("speakers.begin", beginParams(uuid(50)));
    ASSERT_TRUE(waitFor("speakers.handedOff"));
    EXPECT_EQ(result("speakers.stopPreparation").compact(), "{}");
    const auto ended = waitFor("speakers.ended");
    ASSERT_TRUE(ended);
    // "completed" rather than "cancelled" is the proof that the stop did not reach a job past its
    // hand-off.
    EXPECT_EQ(textAt(*ended, {"attempt", "status"}), "completed");
}

// An attempt marked "processing" with no job behind it is rewritten as "interrupted" by the first
// get, and the second get must find nothing left to do.
TEST_F(SpeakersWire, AStrayProcessingAttemptIsRetiredOnceOnRead) {
    const std::string stray = speaker_fixtures::speakerUUID(30);
    // The record is placed at version 1; retiring the attempt is one write, which makes it version
    // 2.
    JSValue placed = speaker_fixtures::record({speaker_fixtures::attempt(stray, "processing", {})}, {}, std::nullopt, 1,
                                              0, kMeeting);
    library_fixtures::writeFile(fs::path(root) / kMeeting / "meeting-speakers.json", placed.pretty() + "\n");
    const JSValue first = result("speakers.get", meetingParams());
    EXPECT_EQ(textOf(first["activeAttemptId"]), "null");
    EXPECT_EQ(textAt(first, {"record", "attempts", "0", "status"}), "interrupted");
    EXPECT_EQ(textAt(first, {"record", "attempts", "0", "message"}), MeetingSpeakersJob::interruptedMessage);
    // Both the text and the write time are kept, because a rewrite with identical bytes would show
    // only in the time.
    const std::string written = library_fixtures::readFile(fs::path(root) / kMeeting / "meeting-speakers.json");
    const auto writtenAt = fs::last_write_time(fs::path(root) / kMeeting / "meeting-speakers.json");
    EXPECT_EQ(textOf(storedRecord()["version"]), "2");
    const JSValue second = result("speakers.get", meetingParams());
    EXPECT_EQ(second["record"]->compact(), first["record"]->compact());
    EXPECT_EQ(library_fixtures::readFile(fs::path(root) / kMeeting / "meeting-speakers.json"), written);
    EXPECT_EQ(fs::last_write_time(fs::path(root) / kMeeting / "meeting-speakers.json"), writtenAt);
    // "read" neither retires nor reports a job.
    EXPECT_EQ(result("speakers.read", meetingParams()).compact(),
              JSValue::obj({{"record", *first["record"]}}).compact());
}

// A job that starts after a look at a meeting's record began, and has its
// processing attempt on disk before the look reads the record, is no stray:
// the look asks which job runs as it judges the record. The look is held
// where it reads the record, and the job's attempt is written there as the
// job writes it, since the job cannot write while the look holds the library.
TEST_F(SpeakersWire, AJobStartedBetweenTheLookAndTheReadKeepsItsAttempt) {
    // The long run keeps the job active while the look judges the record.
    scenario(R"(,"sleep":30)");
    const std::string jobId = uuid(50);
    const fs::path path = fs::path(root) / kMeeting / "meeting-speakers.json";
    std::atomic<bool> started{false};
    std::thread starter;
    // The exchange lets the hook act only at the first operation on the record's file. Later
    // operations on it, the job's own included, pass straight through.
    files->hook = [&](const std::string&, const std::string& target) {
        if (!target.ends_with("meeting-speakers.json") || started.exchange(true)) return;
        // The begin runs on its own thread because this one is inside the look, and waiting here
        // for the reply could block both.
        starter = std::thread([this, jobId] { call("speakers.begin", beginParams(jobId)); });
        // The job has to be active before its attempt is on disk, otherwise the look would rightly
        // take the attempt for a stray.
        EXPECT_TRUE(testing::cameWithin([&] { return handler->active() != nullptr; }, "the begun job to be active"));
        const JSValue attempt = speaker_fixtures::attempt(jobId, "processing", {});
        library_fixtures::writeFile(path,
                                    speaker_fixtures::record({attempt}, {}, std::nullopt, 2, 0, kMeeting).pretty());
    };
    // Called on the handler and not through the shell, whose next frame belongs to the starter
    // thread until it is joined.
    const auto [value, activeId] = handler->record(root, kMeeting);
    files->hook = nullptr;
    EXPECT_TRUE(started);
    EXPECT_EQ(textAt(value, {"attempts", "0", "id"}), jobId);
    EXPECT_EQ(textAt(value, {"attempts", "0", "status"}), "processing");
    EXPECT_EQ(activeId, std::optional<std::string>(jobId));
    // The thread exists only if the hook fired, and a thread still joinable at its destruction
    // would terminate the process.
    if (starter.joinable()) starter.join();
    EXPECT_TRUE(waitFor("speakers.ended"));
}

// Covers the two ends that are not a normal completion: a job refused while it prepares, and a job
// cut short by shutdown.
TEST_F(SpeakersWire, AJobEndingWithoutAnAttemptAndShutdown) {
    scenario();
    std::atomic<int> published{0};
    handler->setPublished([&](const std::string&, const std::string&, const JSValue&) { ++published; });
    // The second passage is written as not final, which makes the meeting unfit for analysis.
    speaker_meetings::writeTranscript(fs::path(root) / kMeeting, kMeeting, false);
    EXPECT_EQ(error("speakers.begin", beginParams(uuid(50))), errorOf(MeetingSpeakersJob::notAnalyzableMessage));
    const auto ended = waitFor("speakers.ended");
    ASSERT_TRUE(ended);
    // The end is announced even though begin answered with an error. With no attempt to show, the
    // member is null and the published callback is not called.
    EXPECT_EQ(ended->compact(), R"({"attempt":null,"jobId":")" + uuid(50) + R"(","meetingId":")" + kMeeting + "\"}");
    EXPECT_EQ(published.load(), 0);
    EXPECT_FALSE(handler->active());

    // A job running at shutdown is cancelled and waited for.
    speaker_meetings::writeTranscript(fs::path(root) / kMeeting, kMeeting, true);
    scenario(R"(,"sleep":30)");
    result("speakers.begin", beginParams(uuid(51)));
    ASSERT_TRUE(waitFor("speakers.handedOff"));
    // Kept from before the shutdown so that the job itself can still be asked whether it is done.
    const auto running = handler->active();
    handler->shutdown();
    EXPECT_TRUE(running->isDone());
    // The second end is asked for, since the first belongs to the refused job 50 and carries a
    // null attempt.
    EXPECT_EQ(textAt(*waitFor("speakers.ended", 2), {"attempt", "status"}), "cancelled");
    EXPECT_EQ(error("speakers.begin", beginParams(uuid(52))), errorOf(SpeakersHandler::closedMessage));
    // Reads and edits still answer.
    EXPECT_EQ(textAt(result("speakers.get", meetingParams()), {"record", "meetingId"}), kMeeting);
    // The attempt's id is read from the stored record, so the edit names an attempt that exists
    // and only its speaker is unknown.
    const std::string attemptId = *storedRecord()["attempts"]->array()->front()["id"]->string();
    const std::string edit = R"({"root":")" + root + R"(","meetingId":")" + kMeeting + R"(","attemptId":")" +
                             attemptId + R"(","speakerId":"x","label":"Ana","expectedLabelVersion":0})";
    // A cancelled attempt has no speakers to name: the store refuses, not the handler.
    EXPECT_EQ(error("speakers.updateLabel", edit), errorOf(MeetingSpeakersStore::invalidDataMessage));
}

}  // namespace
}  // namespace orvane::speakers_handler_tests
