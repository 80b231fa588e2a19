/*
 * Pins the rules for stored analysis jobs, title jobs and preferences: which records parse, which
 * updates to a stored record are allowed, and how a retry borrows outcomes from the jobs it
 * retries. Most tests start from a valid fixture record, change one member with the with and
 * withTask helpers, and compare the refusal text, where an empty text means accepted. Parsing
 * tests also compare the member order of the result, because parsing returns a normalized record
 * and not just a verdict. Records are values, so a changed copy can be checked against its
 * unchanged source.
 */
#include "CoreDomain/Jobs/AnalysisJobDomain.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Jobs/JobFixtures.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {
namespace {

namespace D = AnalysisJobDomain;
using test::at;
using test::job;
using test::uuid;
using test::with;
using test::withTask;

// The message of the refusal, or "" when the value passes.
std::string refusal(const std::function<void()>& check) {
    // Only AnalysisJobError counts as a refusal. Any other exception leaves this helper and fails
    // the test, so a crash in the checked code can't pass for an expected message.
    try {
        check();
        return "";
    } catch (const AnalysisJobError& error) {
        // Refusals that pass through this helper are also held to this code, so the tables need to
        // list only messages. A wrong code is reported without stopping the helper, and the
        // message is still compared.
        EXPECT_EQ(error.rpcCode(), -32000);
        return error.message();
    }
}

// The normalized record is dropped here; tests that care about the parsed result call parseJob
// themselves.
std::string jobRefusal(const JSValue& value) {
    return refusal([&] { D::parseJob(value); });
}

// Nothing is validated, so the tables can build bad codes and messages. Leaving the message out
// and passing an empty one are different inputs: the first gives no message member, the second
// gives an empty member that parsing has to remove.
JSValue errorObject(const std::string& code, std::optional<std::string> message = std::nullopt) {
    JSObject out{{"code", JSValue(code)}};
    if (message) out.set("message", JSValue(*message));
    return JSValue(std::move(out));
}

// The expected message tells which layer refused: the job's own members and the set of task kinds,
// a single task, or the error inside a task. Moving a check to another layer changes the message
// and breaks these rows.
TEST(AnalysisJobDomain, JobRecordsAreCheckedInOrderWithTheJobTaskAndErrorMessages) {
    const std::string jobMessage = D::jobInvalidMessage;
    const std::string taskMessage = D::taskInvalidMessage;
    const std::string errorMessage = D::errorInvalidMessage;
    const JSValue good = job(1);
    // Works on a copy of the task map, so the good record stays valid for the other rows. The
    // added value is a well-formed task, which leaves the extra key as the only reason to refuse.
    JSObject fiveTasks = *good["tasks"]->object();
    fiveTasks.set("summary", test::task("topics", "completed"));
    JSObject threeTasks = *good["tasks"]->object();
    threeTasks.set("speakers", std::nullopt);
    const JSValue waiting = job(2, "skipped", false);
    struct Case {
        const char* name;
        JSValue value;
        std::string message;
    };
    // Each row changes as little as it can, but some rules tie members together. A task may not be
    // stamped later than its job, so the row that sets the job's updatedAt back to at(0) has to
    // move all four tasks back too. A queued job without a digest is refused with the task
    // message, while recording, failed, cancelled, interrupted and skipped jobs may lack one.
    // Limits are tried on both sides: a code of 64 bytes passes and 65 fails, a message of 400
    // units passes and 401 fails.
    const std::vector<Case> cases{
        {"good", good, ""},
        {"twelfth key", with(good, "extra", JSValue(1)), jobMessage},
        {"schema version text", with(good, "schemaVersion", JSValue("1")), jobMessage},
        {"schema version 1.0", with(good, "schemaVersion", JSValue(1.0)), ""},
        {"upper-case id", with(good, "id", JSValue("A0000001-0000-4000-8000-000000000001")), jobMessage},
        {"origin Manual", with(good, "origin", JSValue("Manual")), jobMessage},
        {"null digest", with(good, "transcriptSha256", JSValue(nullptr)), jobMessage},
        {"upper-case retryOf", with(good, "retryOf", JSValue("A0000001-0000-4000-8000-000000000001")), jobMessage},
        {"tasks missing a kind", with(good, "tasks", JSValue(threeTasks)), jobMessage},
        {"tasks with a fifth key", with(good, "tasks", JSValue(fiveTasks)), jobMessage},
        {"updatedAt equal to createdAt",
         withTask(withTask(withTask(withTask(with(job(3, "queued"), "updatedAt", JSValue(at(0))), "category",
                                             "updatedAt", JSValue(at(0))),
                                    "topics", "updatedAt", JSValue(at(0))),
                           "chapters", "updatedAt", JSValue(at(0))),
                  "speakers", "updatedAt", JSValue(at(0))),
         ""},
        {"updatedAt a millisecond early", with(good, "updatedAt", JSValue("2025-12-31T23:59:59.999Z")), jobMessage},
        {"not a canonical time", with(good, "createdAt", JSValue("2026-01-01T00:00:00Z")), jobMessage},
        {"speakers v1 kept", withTask(good, "speakers", "analysisVersion", JSValue("meeting-speakers-v1")), ""},
        {"topics v2", withTask(good, "topics", "analysisVersion", JSValue("meeting-topics-v2")), taskMessage},
        {"kind of another key", withTask(good, "topics", "kind", JSValue("chapters")), taskMessage},
        {"unknown state", withTask(good, "topics", "state", JSValue("done")), taskMessage},
        {"processing without attempt",
         withTask(withTask(job(4, "queued"), "topics", "state", JSValue("processing")), "topics", "attemptId",
                  std::nullopt),
         taskMessage},
        {"queued without digest", job(5, "queued", false), taskMessage},
        {"recording without digest", job(6, "recording", false), ""},
        {"failed without digest", job(7, "failed", false), ""},
        {"cancelled without digest", job(8, "cancelled", false), ""},
        {"interrupted without digest", job(9, "interrupted", false), ""},
        {"skipped without digest", waiting, ""},
        {"finishedAt on queued", withTask(job(10, "queued"), "topics", "finishedAt", JSValue(at(5))), taskMessage},
        {"terminal without finishedAt", withTask(good, "topics", "finishedAt", std::nullopt), ""},
        {"finishedAt before startedAt", withTask(good, "topics", "finishedAt", JSValue(at(0))), taskMessage},
        {"task updatedAt after the job's", withTask(good, "topics", "updatedAt", JSValue(at(11))), taskMessage},
        {"a ninth task key", withTask(good, "topics", "note", JSValue("x")), taskMessage},
        {"code a", withTask(good, "topics", "error", errorObject("a")), ""},
        {"code of 64 bytes", withTask(good, "topics", "error", errorObject(std::string(64, 'b'))), ""},
        {"empty code", withTask(good, "topics", "error", errorObject("")), errorMessage},
        {"code of 65 bytes", withTask(good, "topics", "error", errorObject(std::string(65, 'b'))), errorMessage},
        {"code Abc", withTask(good, "topics", "error", errorObject("Abc")), errorMessage},
        {"code 1ab", withTask(good, "topics", "error", errorObject("1ab")), errorMessage},
        {"code a_b", withTask(good, "topics", "error", errorObject("a_b")), errorMessage},
        {"message of 400 units", withTask(good, "topics", "error", errorObject("x", std::string(400, 'm'))), ""},
        {"message of 401 units", withTask(good, "topics", "error", errorObject("x", std::string(401, 'm'))),
         errorMessage},
        {"message with a line feed", withTask(good, "topics", "error", errorObject("x", "a\nb")), errorMessage},
        {"message with a zero-width joiner", withTask(good, "topics", "error", errorObject("x", "a\u200Db")),
         errorMessage},
        {"error with a third key", withTask(good, "topics", "error", with(errorObject("x"), "stage", JSValue("plan"))),
         errorMessage},
    };
    for (const Case& c : cases) EXPECT_EQ(jobRefusal(c.value), c.message) << c.name;
}

// Parsing must give one fixed order whatever order the input used, since compact text and key
// lists are compared directly. The input is therefore shuffled on two levels, the task map and the
// members of one task.
TEST(AnalysisJobDomain, ParsingNormalizesTaskOrderMemberOrderAndDropsEmptyTexts) {
    const JSValue good = job(1);
    // Tasks reversed and placed before other members; members of one task shuffled.
    JSObject reversed;
    // Objects keep insertion order, so setting the kinds from last to first is what reverses the
    // map.
    for (const char* kind : {"speakers", "chapters", "topics", "category"}) reversed.set(kind, *(*good["tasks"])[kind]);
    const JSValue shuffledTopic = JSValue::obj({{"error", errorObject("late", "")},
                                                {"finishedAt", JSValue(at(10))},
                                                {"startedAt", JSValue(at(1))},
                                                {"attemptId", JSValue(uuid(900, 'a'))},
                                                {"updatedAt", JSValue(at(10))},
                                                {"state", JSValue("completed")},
                                                {"analysisVersion", JSValue("meeting-topics-v1")},
                                                {"kind", JSValue("topics")}});
    reversed.set("topics", shuffledTopic);
    JSObject input{{"schemaVersion", JSValue(1)}, {"tasks", JSValue(reversed)}};
    // The two members already placed are skipped, which leaves tasks second in the input; the
    // others follow in the fixture's order.
    for (const std::string& key : good.object()->keys())
        if (key != "schemaVersion" && key != "tasks") input.set(key, *good[key]);
    const JSValue parsed = D::parseJob(JSValue(input));
    EXPECT_EQ(parsed.object()->keys()[1], "tasks");
    EXPECT_EQ(parsed["tasks"]->object()->keys(),
              (std::vector<std::string>{"category", "topics", "chapters", "speakers"}));
    // The whole task is compared as text, which checks member order and values together. The error
    // went in as a code with an empty message and comes out with the code alone.
    EXPECT_EQ((*parsed["tasks"])["topics"]->compact(),
              R"({"kind":"topics","analysisVersion":"meeting-topics-v1","state":"completed","updatedAt":")" + at(10) +
                  R"(","attemptId":")" + uuid(900, 'a') + R"(","startedAt":")" + at(1) + R"(","finishedAt":")" +
                  at(10) + R"(","error":{"code":"late"}})");
    // An empty start text is dropped, not kept as an empty member.
    const JSValue emptyStart = withTask(job(2, "recording", false), "topics", "startedAt", JSValue(""));
    // An empty startedAt makes the whole record fail with the task message, unlike an empty error
    // message, which parses and is left out. The same recording job without a digest is accepted
    // when this member is not touched.
    EXPECT_EQ(jobRefusal(emptyStart), D::taskInvalidMessage);
}

// A record in saved order keeps its objects; parts inside that are not yet
// in normal form are still normalized.
TEST(AnalysisJobDomain, RecordsInSavedOrderStillNormalizeTheirParts) {
    // A record that is already normal comes back byte for byte, so parsing and saving it again
    // changes nothing.
    EXPECT_EQ(D::parseJob(job(1)).compact(), job(1).compact());
    const struct {
        const char* name;
        JSValue error;
        std::string expected;
    } errors[] = {
        {"empty message", errorObject("late", ""), R"({"code":"late"})"},
        {"message first", JSValue::obj({{"message", JSValue("x")}, {"code", JSValue("late")}}),
         R"({"code":"late","message":"x"})"},
        {"normal", errorObject("late", "x"), R"({"code":"late","message":"x"})"},
    };
    // The job and task members are already in order here and only the error may need work. A
    // shortcut that returned an ordered record as it stands would fail the first two rows, where
    // the error has an empty message or puts its message first.
    for (const auto& c : errors) {
        const JSValue parsed = D::parseJob(withTask(job(1), "topics", "error", c.error));
        EXPECT_EQ((*(*parsed["tasks"])["topics"])["error"]->compact(), c.expected) << c.name;
        EXPECT_EQ(parsed.object()->keys(), job(1).object()->keys()) << c.name;
    }
    const JSValue queued = test::titleJob(1, "queued");
    // The same rule for title jobs: the outer members stay in place while the snapshot is
    // reordered from title, revision, origin to origin, title, revision.
    const JSValue parsedTitle = D::parseTitleJob(with(
        queued, "snapshot",
        JSValue::obj({{"title", JSValue("Standup")}, {"revision", JSValue(3)}, {"origin", JSValue("placeholder")}})));
    EXPECT_EQ(parsedTitle.object()->keys(), queued.object()->keys());
    EXPECT_EQ(parsedTitle["snapshot"]->compact(), R"({"origin":"placeholder","title":"Standup","revision":3})");
}

// assertUpdate compares a stored record with its proposed successor. The job message covers
// identity, digest and time, and the task message covers forbidden state steps and changes to
// finished tasks.
TEST(AnalysisJobDomain, UpdatesKeepIdentityAndFinishedTasks) {
    const JSValue queued = job(1, "queued");
    // Differs from the queued job in two members, state and startedAt, so the same pair can be
    // checked in both directions.
    JSValue starting =
        withTask(withTask(queued, "topics", "state", JSValue("starting")), "topics", "startedAt", JSValue(at(2)));
    const JSValue completed = job(2);
    JSObject reorderedTopic;
    const JSObject& topic = *(*completed["tasks"])["topics"]->object();
    // Walks the keys backwards to build a task with equal values in the opposite order, so member
    // order is the only difference the update check can object to.
    for (auto it = topic.keys().rbegin(); it != topic.keys().rend(); ++it) reorderedTopic.set(*it, *topic.get(*it));
    struct Case {
        const char* name;
        JSValue stored;
        JSValue proposed;
        std::string message;
    };
    // A digest may be added once, and after that neither changed nor removed. A queued task can't
    // go straight to processing, even with an attempt id, but it may go to starting and back,
    // provided that the return drops startedAt; a different startedAt is refused. A completed task
    // is compared with its member order, so equal values in another order count as a change. The
    // job's own updatedAt may still move forward around finished tasks, as at(12) shows, but not
    // back to at(9).
    const std::vector<Case> cases{
        {"adding a digest", job(3, "recording", false), job(3, "recording", true), ""},
        {"removing the digest", job(3, "recording", true), job(3, "recording", false), D::jobIdentityMessage},
        {"changing the digest", queued, with(queued, "transcriptSha256", JSValue(std::string(64, 'e'))),
         D::jobIdentityMessage},
        {"changing the origin", queued, with(queued, "origin", JSValue("manual")), D::jobIdentityMessage},
        {"moving updatedAt back", queued, with(queued, "updatedAt", JSValue(at(9))), D::jobIdentityMessage},
        {"queued to processing", queued,
         withTask(withTask(queued, "topics", "state", JSValue("processing")), "topics", "attemptId",
                  JSValue(uuid(7, 'a'))),
         D::taskIdentityMessage},
        {"queued to starting", queued, starting, ""},
        {"starting back to queued without startedAt", starting, queued, ""},
        {"starting back to queued with another startedAt", starting,
         withTask(queued, "topics", "startedAt", JSValue(at(3))), D::taskIdentityMessage},
        {"completed losing its kind", completed, withTask(completed, "topics", "kind", std::nullopt),
         D::taskIdentityMessage},
        {"completed rewritten in another member order", completed,
         with(completed, "tasks",
              JSValue(JSObject(*completed["tasks"]->object()).setting("topics", JSValue(reorderedTopic)))),
         D::taskIdentityMessage},
        {"completed unchanged, later job time", completed, with(completed, "updatedAt", JSValue(at(12))), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal([&] { D::assertUpdate(c.stored, c.proposed); }), c.message) << c.name;
}

// The limit counts UTF-16 units, not bytes or characters. For plain ASCII the two counts agree, so
// size can be used in the first check.
TEST(AnalysisJobDomain, ErrorCutsToFourHundredUnitsWithoutSplittingAPair) {
    EXPECT_EQ(D::error("x", std::string(401, 'm'))["message"]->string()->size(), 400u);
    // The emoji takes two units, so the text has 399 + 2 = 401 and the cut at 400 falls between
    // the halves. The half that is left becomes U+FFFD, which keeps the result at 400 units and
    // valid UTF-8.
    const JSValue split = D::error("x", std::string(399, 'm') + "\U0001F600");
    EXPECT_EQ(*split["message"]->string(), std::string(399, 'm') + "\uFFFD");
    EXPECT_EQ(JSText::length(*split["message"]->string()), 400);
    // Building an error keeps an empty message as a member; it is parsing that leaves it out.
    EXPECT_EQ(D::error("code", "").compact(), R"({"code":"code","message":""})");
}

// Makes job n a retry of the parent number, with every task skipped except that topics takes the
// given state. All retries share one meeting, because fixture jobs with different numbers have
// different meeting ids. The job and its four tasks are stamped five steps after creation, so
// created 20 gives at(25), and no task is later than its job.
JSValue retry(unsigned n, unsigned parent, const std::string& topicsState, int created) {
    JSValue out = with(with(job(n, "skipped"), "retryOf", JSValue(uuid(parent))), "meetingId", JSValue(uuid(1, 'b')));
    out = with(with(out, "createdAt", JSValue(at(created))), "updatedAt", JSValue(at(created + 5)));
    for (const char* kind : {"category", "topics", "chapters", "speakers"})
        out = withTask(out, kind, "updatedAt", JSValue(at(created + 5)));
    return withTask(out, "topics", "state", JSValue(topicsState));
}

// A retry that skipped a task should show what an ancestor reached for it. The result has one
// record per input job in the same order, which is why the tests read it by index.
TEST(AnalysisJobDomain, RetriesShowTheLastFinishedOutcomeOfTheirAncestors) {
    JSValue parent = withTask(job(1), "topics", "error", errorObject("partial", "Two chunks failed."));
    parent = withTask(parent, "topics", "state", JSValue("incomplete"));
    const JSValue child = retry(2, 1, "skipped", 20);
    // State, attempt id and error in the shown task come from the parent, but updatedAt is the
    // child's own at(25) and finishedAt is absent. The parent's record comes back unchanged.
    const auto shown = D::reconcileRetryHistory({parent, child});
    const JSValue& topic = *(*shown[1]["tasks"])["topics"];
    EXPECT_EQ(*topic["state"]->string(), "incomplete");
    EXPECT_EQ(*topic["attemptId"]->string(), uuid(900, 'a'));
    EXPECT_EQ(*(*topic["error"])["code"]->string(), "partial");
    EXPECT_EQ(*topic["analysisVersion"]->string(), "meeting-topics-v1");
    EXPECT_EQ(*topic["updatedAt"]->string(), at(25));
    EXPECT_FALSE(topic["finishedAt"]);
    EXPECT_EQ(shown[0], parent);

    // A parent whose topics still wait leaves the retry's task skipped.
    const JSValue waitingParent = job(1, "queued");
    EXPECT_EQ(D::reconcileRetryHistory({waitingParent, child})[1], child);

    // A missing parent, a cycle, or a parent on another transcript leave the job unchanged.
    EXPECT_EQ(D::reconcileRetryHistory({child})[0], child);
    // Jobs 3 and 4 name each other as parent, so following retryOf never reaches a job without
    // one. The walk has to end by itself and leave the retry as it was.
    const JSValue cycleA = with(retry(3, 4, "skipped", 20), "retryOf", JSValue(uuid(4)));
    const JSValue cycleB = with(retry(4, 3, "skipped", 20), "retryOf", JSValue(uuid(3)));
    EXPECT_EQ(D::reconcileRetryHistory({cycleA, cycleB})[0], cycleA);
    // Only the digest differs from the parent used above. An outcome belongs to the transcript it
    // was made from, so a retry on another transcript must not show it.
    const JSValue otherTranscript = with(parent, "transcriptSha256", JSValue(std::string(64, 'e')));
    EXPECT_EQ(D::reconcileRetryHistory({otherTranscript, child})[1], child);
}

TEST(AnalysisJobDomain, RetryChainsLookAtTheNearestSixtyFourAncestorsOnly) {
    // Job 1 finished its topics; jobs 2 to 71 are retries of the one before,
    // all skipping topics. Only the retries within 64 steps of job 1 see it.
    std::vector<JSValue> jobs{with(job(1), "meetingId", JSValue(uuid(1, 'b')))};
    // Times grow with the number, so job 2 is created at 20 and job 71 at 710, and each retry is
    // later than its parent.
    for (unsigned n = 2; n <= 71; ++n) jobs.push_back(retry(n, n - 1, "skipped", static_cast<int>(n) * 10));
    const auto shown = D::reconcileRetryHistory(jobs);
    // Job n sits at index n - 1 because the list starts with job 1.
    auto topicState = [&](unsigned n) { return *(*(*shown[n - 1]["tasks"])["topics"])["state"]->string(); };
    EXPECT_EQ(topicState(2), "completed");
    // Job 65 is exactly 64 steps from job 1 and still sees it; job 66 is 65 steps away and
    // doesn't. Job 66 stays skipped although its parent is shown as completed, so the walk must
    // read the stored states and not results already filled in for other jobs. Otherwise the
    // outcome would travel down the whole chain.
    EXPECT_EQ(topicState(65), "completed");
    EXPECT_EQ(topicState(66), "skipped");
    EXPECT_EQ(topicState(71), "skipped");
}

TEST(AnalysisJobDomain, EnrollmentAndTruthiness) {
    const JSValue a = job(1);
    // Two jobs with different ids match once they share the meeting; without that change the next
    // check fails to match.
    EXPECT_TRUE(D::sameAutomaticEnrollment(a, with(job(2), "meetingId", *a["meetingId"])));
    EXPECT_FALSE(D::sameAutomaticEnrollment(a, job(2)));
    EXPECT_FALSE(D::sameAutomaticEnrollment(a, with(a, "origin", JSValue("manual"))));
    // Equal origins aren't enough: two records without an origin don't match, so automatic has to
    // be stated.
    EXPECT_FALSE(D::sameAutomaticEnrollment(with(a, "origin", std::nullopt), with(a, "origin", std::nullopt)));
    const JSValue text("x"), empty(""), number(1);
    EXPECT_EQ(D::truthy(&text), "x");
    EXPECT_FALSE(D::truthy(&empty));
    // Narrower than truthiness in JavaScript, where the number 1 would pass. Only a non-empty text
    // yields a value, and a null pointer for an absent member is accepted as input.
    EXPECT_FALSE(D::truthy(&number));
    EXPECT_FALSE(D::truthy(nullptr));
}

// Replaces a snapshot member or adds a new one, so the same helper also builds the snapshot with a
// fourth key.
JSValue titleSnapshotWith(const std::string& key, JSValue value) {
    return with(test::titleSnapshot(), key, std::move(value));
}

// Title jobs have a single message for every refusal, so the row name is what tells which rule
// failed.
TEST(AnalysisJobDomain, TitleJobRecords) {
    const std::string message = D::titleInvalidMessage;
    const JSValue queued = test::titleJob(1, "queued");
    struct Case {
        const char* name;
        JSValue value;
        std::string message;
    };
    // Origin may be absent or manual, never automatic. Queued and applied jobs need their
    // snapshot, while recording, preserved, failed and skipped ones may go without input; null
    // doesn't count as absent. A title needs something other than blanks and holds at most 200
    // units without tabs or line feeds. A revision is a whole number from 0 to 2^53-2, so the
    // largest safe integer in JavaScript is itself refused.
    const std::vector<Case> cases{
        {"queued", queued, ""},
        {"origin automatic", with(queued, "origin", JSValue("automatic")), message},
        {"origin manual", with(queued, "origin", JSValue("manual")), ""},
        {"queued without snapshot", with(queued, "snapshot", std::nullopt), message},
        {"null digest", with(queued, "transcriptSha256", JSValue(nullptr)), message},
        {"null snapshot", with(queued, "snapshot", JSValue(nullptr)), message},
        {"title of blanks", with(queued, "snapshot", titleSnapshotWith("title", JSValue("   "))), message},
        {"title of 201 units", with(queued, "snapshot", titleSnapshotWith("title", JSValue(std::string(201, 't')))),
         message},
        {"title of 200 units", with(queued, "snapshot", titleSnapshotWith("title", JSValue(std::string(200, 't')))),
         ""},
        {"title with a tab", with(queued, "snapshot", titleSnapshotWith("title", JSValue("a\tb"))), message},
        {"title with a line feed", with(queued, "snapshot", titleSnapshotWith("title", JSValue("a\nb"))), message},
        {"revision 2^53-1", with(queued, "snapshot", titleSnapshotWith("revision", JSValue(9007199254740991.0))),
         message},
        {"revision 2^53-2", with(queued, "snapshot", titleSnapshotWith("revision", JSValue(9007199254740990.0))), ""},
        {"revision 0", with(queued, "snapshot", titleSnapshotWith("revision", JSValue(0))), ""},
        {"revision -1", with(queued, "snapshot", titleSnapshotWith("revision", JSValue(-1))), message},
        {"revision 2.5", with(queued, "snapshot", titleSnapshotWith("revision", JSValue(2.5))), message},
        {"snapshot with a fourth key", with(queued, "snapshot", titleSnapshotWith("source", JSValue("x"))), message},
        {"snapshot origin user", with(queued, "snapshot", titleSnapshotWith("origin", JSValue("user"))), message},
        {"recording without input", test::titleJob(2, "recording"), ""},
        {"preserved without input", test::titleJob(2, "preserved"), ""},
        {"failed without input", test::titleJob(2, "failed"), ""},
        {"skipped without input", test::titleJob(2, "skipped"), ""},
        {"applied without input", with(test::titleJob(2, "applied"), "snapshot", std::nullopt), message},
        {"a tenth key", with(queued, "note", JSValue("x")), message},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal([&] { D::parseTitleJob(c.value); }), c.message) << c.name;

    // Absent origin stays absent, upper-case ids and leading blanks are kept,
    // members come back in the record's order.
    JSObject shuffled{{"snapshot", titleSnapshotWith("title", JSValue("  Standup"))},
                      {"updatedAt", JSValue(at(5))},
                      {"state", JSValue("queued")},
                      {"id", JSValue("ABCDEF01-0000-4000-8000-000000000001")},
                      {"transcriptSha256", JSValue(test::kDigest)},
                      {"meetingId", JSValue(uuid(1, 'b'))},
                      {"createdAt", JSValue(at(0))},
                      {"schemaVersion", JSValue(1)}};
    // The input has no origin, and the eight expected keys show that none is filled in. The
    // upper-case id is accepted here, although an analysis job refuses one.
    const JSValue parsed = D::parseTitleJob(JSValue(shuffled));
    EXPECT_EQ(parsed.object()->keys(),
              (std::vector<std::string>{"schemaVersion", "id", "meetingId", "state", "createdAt", "updatedAt",
                                        "transcriptSha256", "snapshot"}));
    EXPECT_EQ(*parsed["id"]->string(), "ABCDEF01-0000-4000-8000-000000000001");
    EXPECT_EQ((*parsed["snapshot"]).compact(), R"({"origin":"placeholder","title":"  Standup","revision":3})");
}

TEST(AnalysisJobDomain, TitleJobUpdates) {
    const JSValue recording = test::titleJob(1, "recording");
    const JSValue queued = test::titleJob(1, "queued");
    // Made from the queued record, so digest and snapshot are equal and only the state step is
    // judged.
    const JSValue processing = with(queued, "state", JSValue("processing"));
    const JSValue applied = test::titleJob(1, "applied");
    struct Case {
        const char* name;
        JSValue stored;
        JSValue proposed;
        bool allowed;
    };
    // The input is fixed once a job is queued: title, revision and digest can't change afterwards,
    // and an origin can't be added later. Going from recording to queued is the step that may
    // bring the snapshot in. An applied job is closed completely, so even a later updatedAt is
    // refused, whereas an analysis job with finished tasks may still move its own time.
    const std::vector<Case> cases{
        {"queued to processing", queued, processing, true},
        {"processing back to queued", processing, queued, true},
        {"recording to queued with a snapshot added", recording, queued, true},
        {"recording to processing", recording, with(recording, "state", JSValue("processing")), false},
        {"recording to applied", recording, with(recording, "state", JSValue("applied")), false},
        {"applied with a later updatedAt", applied, with(applied, "updatedAt", JSValue(at(20))), false},
        {"replaced snapshot title", queued, with(queued, "snapshot", titleSnapshotWith("title", JSValue("Other"))),
         false},
        {"replaced snapshot revision", queued, with(queued, "snapshot", titleSnapshotWith("revision", JSValue(4))),
         false},
        {"removed digest", queued, with(queued, "transcriptSha256", std::nullopt), false},
        {"origin added", queued, with(queued, "origin", JSValue("manual")), false},
    };
    // A flag is enough for the expectation because every refused update gives the same message.
    for (const Case& c : cases)
        EXPECT_EQ(refusal([&] { D::assertTitleUpdate(c.stored, c.proposed); }), c.allowed ? "" : D::titleUpdateMessage)
            << c.name;
}

TEST(AnalysisJobDomain, PreferencesRecord) {
    EXPECT_EQ(D::defaultPreferences().compact(), R"({"schemaVersion":1,"automaticAnalysis":true})");
    // The members go in reversed and come out with the version first, while the stored false is
    // kept and not replaced by the default true.
    EXPECT_EQ(D::parsePreferences(JSValue::parse(R"({"automaticAnalysis":false,"schemaVersion":1})")).compact(),
              R"({"schemaVersion":1,"automaticAnalysis":false})");
    // Each text is valid JSON, so it is the record check that must refuse it: an extra key,
    // another version, a text in place of a boolean, a missing member and an array.
    for (const char* text :
         {R"({"schemaVersion":1,"automaticAnalysis":false,"x":1})", R"({"schemaVersion":2,"automaticAnalysis":false})",
          R"({"schemaVersion":1,"automaticAnalysis":"true"})", R"({"schemaVersion":1})", "[]"})
        EXPECT_EQ(refusal([&] { D::parsePreferences(JSValue::parse(text)); }), D::preferencesInvalidMessage) << text;
}

}  // namespace
}  // namespace orvane
