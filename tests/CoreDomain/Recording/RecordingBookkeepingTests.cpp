#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/Recording/LocalCallStandIn.hpp"
#include "CoreDomain/Recording/RecordingBookkeeping.hpp"

namespace orvane {
namespace bookkeeping_tests {

using Kind = RecordingBookkeeping::Kind;
using testing::LocalCallStandIn;

const std::vector<std::pair<std::string, std::vector<std::string>>> jobDomains{
    {"brief_jobs",
     {"briefJobs.enrollRecording", "briefJobs.recordSkippedCalendarBrief", "briefJobs.finishRecording",
      "briefJobs.interruptRecording"}},
    {"analysis_jobs",
     {"analysisJobs.enrollRecording", "analysisJobs.enrollTitleRecording", "analysisJobs.finishRecording",
      "analysisJobs.finishTitleRecording", "analysisJobs.interruptRecording", "analysisJobs.interruptTitleRecording"}},
};

// Carries a title, a transcript path and a file list on purpose: the finish calls must drop them,
// and the tests compare the whole parameters.
const JSValue artifact =
    JSValue::parse(R"({"id":"m1","title":"Sync","titleOrigin":"user","transcriptRevisionId":"rev-1",)"
                   R"("transcript":{"path":"/x","status":"completed","segmentCount":4},"files":[]})");

struct BookkeepingFixture : ::testing::Test {
    // Has to come before bookkeeping, which takes its calls while being constructed.
    LocalCallStandIn queues{jobDomains};
    RecordingBookkeeping bookkeeping{queues.calls(), std::make_shared<AudioWork>(), "/lib", 30};

    // An empty object means success without a warning. A test replaces single answers afterwards.
    void SetUp() override {
        for (const auto& [domain, names] : jobDomains)
            for (const auto& name : names) queues.answer(name, "{}");
    }
    // A missing call yields a text that no expected JSON equals, so the comparison fails readably
    // instead of reading past the end.
    std::string paramsOf(const std::string& method, std::size_t index = 0) {
        auto all = queues.calls(method);
        return index < all.size() ? all[index].serialized() : "(not called)";
    }
};

TEST_F(BookkeepingFixture, EnrollsWhatTheRecordingAsksFor) {
    // A JSON null choice differs from no choice: null is sent on and enrolls a brief, while
    // std::nullopt without a target, as for m3 below, enrolls none. The last argument switches
    // analysis; the title is enrolled either way.
    auto enrollments = bookkeeping.enroll("m1", JSValue(), std::nullopt, false);
    EXPECT_EQ(enrollments.brief->enrolled.value(), RecordingBookkeeping::Enrolled::enrolled);
    EXPECT_EQ(enrollments.analysis->enrolled.value(), RecordingBookkeeping::Enrolled::none);
    EXPECT_EQ(enrollments.title->enrolled.value(), RecordingBookkeeping::Enrolled::enrolled);
    EXPECT_EQ(paramsOf("briefJobs.enrollRecording"), R"({"choice":null,"meetingId":"m1","root":"/lib"})");
    EXPECT_EQ(paramsOf("analysisJobs.enrollTitleRecording"), R"({"meetingId":"m1","root":"/lib"})");
    EXPECT_TRUE(queues.calls("analysisJobs.enrollRecording").empty()) << "analysis off still enrols the title only";

    // Analysis switched off: its completion makes no call and gives no warning.
    EXPECT_EQ(bookkeeping.warning(Kind::analysis, "m1", artifact, enrollments.analysis), std::nullopt);
    EXPECT_TRUE(queues.calls("analysisJobs.finishRecording").empty());
    EXPECT_TRUE(queues.calls("analysisJobs.interruptRecording").empty());

    auto skipped = bookkeeping.enroll("m2", std::nullopt, std::string("calendar-brief"), true);
    // The result is not needed, but the enrollment has to be settled before its logged call is
    // read.
    skipped.brief->enrolled.value();
    EXPECT_EQ(paramsOf("briefJobs.recordSkippedCalendarBrief"),
              R"({"meetingId":"m2","root":"/lib","targetId":"calendar-brief"})");
    auto nothing = bookkeeping.enroll("m3", std::nullopt, std::nullopt, true);
    EXPECT_EQ(nothing.brief->enrolled.value(), RecordingBookkeeping::Enrolled::none);
    EXPECT_EQ(bookkeeping.warning(Kind::brief, "m3", artifact, nothing.brief), std::nullopt);
    // Holds for the whole test: m3 had nothing to finish, and the briefs of m1 and m2 were never
    // completed.
    EXPECT_TRUE(queues.calls("briefJobs.finishRecording").empty());
}

TEST_F(BookkeepingFixture, FinishCallsCarryTheArtifactFieldsOfTheirQueue) {
    auto enrollments = bookkeeping.enroll("m1", JSValue("auto"), std::nullopt, true);
    // Both completions come back without a warning because SetUp's empty answers still stand.
    EXPECT_EQ(bookkeeping.warning(Kind::brief, "m1", artifact, enrollments.brief), std::nullopt);
    EXPECT_EQ(bookkeeping.warning(Kind::analysis, "m1", artifact, enrollments.analysis), std::nullopt);
    EXPECT_EQ(
        paramsOf("briefJobs.finishRecording"),
        R"({"artifact":{"id":"m1","transcript":{"segmentCount":4,"status":"completed"},"transcriptRevisionId":"rev-1"},"root":"/lib"})");
    EXPECT_EQ(
        paramsOf("analysisJobs.finishRecording"),
        R"({"artifact":{"id":"m1","titleOrigin":"user","transcript":{"segmentCount":4,"status":"completed"},"transcriptRevisionId":"rev-1"},"root":"/lib"})");

    // Field order of the artifact as sent.
    EXPECT_EQ(
        RecordingBookkeeping::artifactFields(artifact, true).compact(),
        R"({"id":"m1","titleOrigin":"user","transcriptRevisionId":"rev-1","transcript":{"status":"completed","segmentCount":4}})");
    // An empty revision id is left out like a missing one, and so is an absent transcript.
    EXPECT_EQ(RecordingBookkeeping::artifactFields(JSValue::parse(R"({"id":"m","transcriptRevisionId":""})"), false)
                  .compact(),
              R"({"id":"m"})");
}

TEST_F(BookkeepingFixture, AnswersBecomeWarnings) {
    struct Case {
        const char* name;
        std::string answer;  // empty: the call fails
        std::optional<std::string> brief, analysis;
    };
    // The longest warning passed on unchanged. One unit more and the fixed text of the kind
    // replaces it whole; it is not cut to fit.
    const std::string exact(1000, 'w');
    std::vector<Case> cases{
        {"no warning", "{}", std::nullopt, std::nullopt},
        {"null warning", R"({"warning":null})", std::nullopt, std::nullopt},
        {"1,000 units", R"({"warning":")" + exact + R"("})", exact, exact},
        {"1,001 units", R"({"warning":")" + exact + R"(w"})", RecordingBookkeeping::briefFinishWarning,
         RecordingBookkeeping::analysisWarning},
        {"a number", R"({"warning":7})", RecordingBookkeeping::briefFinishWarning,
         RecordingBookkeeping::analysisWarning},
        {"a failed call", "", RecordingBookkeeping::briefFinishWarning, RecordingBookkeeping::analysisWarning},
    };
    int meeting = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Prepared before the enrollment, so each completion below meets this case's answer and
        // not that of the case before.
        for (const char* method :
             {"briefJobs.finishRecording", "analysisJobs.finishRecording", "analysisJobs.finishTitleRecording"}) {
            if (c.answer.empty())
                queues.fail(method);
            else
                queues.answer(method, c.answer);
        }
        // A new meeting with its own enrollments, because a completed kind repeats its first
        // result instead of calling again.
        std::string id = "m" + std::to_string(++meeting);
        auto enrollments = bookkeeping.enroll(id, JSValue(), std::nullopt, true);
        EXPECT_EQ(bookkeeping.warning(Kind::brief, id, artifact, enrollments.brief), c.brief);
        EXPECT_EQ(bookkeeping.warning(Kind::analysis, id, artifact, enrollments.analysis), c.analysis);
        auto title = bookkeeping.warning(Kind::title, id, artifact, enrollments.title);
        // The title queue gets the same answer as analysis, so the results differ only in the
        // fallback: where analysis gives its fixed text, the title gives its own. No warning and
        // the 1,000-unit warning are the same for both.
        EXPECT_EQ(title, c.analysis == RecordingBookkeeping::analysisWarning
                             ? std::optional<std::string>(RecordingBookkeeping::titleWarning)
                             : c.analysis);
    }
}

TEST_F(BookkeepingFixture, AFailedEnrollmentInterruptsThenWarns) {
    // The warning must be the same whether or not the interrupt call succeeds.
    for (bool interruptFails : {false, true}) {
        SCOPED_TRACE(interruptFails);
        queues.fail("analysisJobs.enrollRecording");
        if (interruptFails) queues.fail("analysisJobs.interruptRecording");
        std::string id = interruptFails ? "m2" : "m1";
        auto enrollments = bookkeeping.enroll(id, std::nullopt, std::nullopt, true);
        EXPECT_EQ(bookkeeping.warning(Kind::analysis, id, artifact, enrollments.analysis),
                  RecordingBookkeeping::analysisWarning);
        // Calls pile up over both rounds, so the last one belongs to this round's meeting.
        EXPECT_EQ(queues.calls("analysisJobs.interruptRecording").back().serialized(),
                  R"({"meetingId":")" + id + R"(","root":"/lib"})");
        // An enrollment that failed has nothing to finish, so only the interrupt may be sent.
        EXPECT_TRUE(queues.calls("analysisJobs.finishRecording").empty());
    }
}

TEST_F(BookkeepingFixture, EachKindCompletesOnce) {
    auto enrollments = bookkeeping.enroll("m1", JSValue(), std::nullopt, true);
    queues.answer("briefJobs.finishRecording", R"({"warning":"Brief later."})");
    EXPECT_EQ(bookkeeping.warning(Kind::brief, "m1", artifact, enrollments.brief), "Brief later.");
    // The brief is already complete and must be left alone; the analysis is still open, so it is
    // interrupted, once.
    bookkeeping.noteInterrupted("m1", enrollments, 5);
    EXPECT_EQ(bookkeeping.warning(Kind::brief, "m1", artifact, enrollments.brief), "Brief later.");
    EXPECT_EQ(queues.calls("briefJobs.finishRecording").size(), 1u);
    EXPECT_TRUE(queues.calls("briefJobs.interruptRecording").empty()) << "the second completion reuses the first";
    EXPECT_EQ(queues.calls("analysisJobs.interruptRecording").size(), 1u);
}

TEST_F(BookkeepingFixture, NoteInterruptedWaitsOnlyItsGrace) {
    // Each held answer keeps its own share of the gate, so the gate lives as long as a call may
    // still be waiting on it.
    auto release = std::make_shared<Gate>();
    for (const char* method :
         {"briefJobs.interruptRecording", "analysisJobs.interruptRecording", "analysisJobs.interruptTitleRecording"}) {
        queues.answer(method, [release](const JSONValue&) {
            release->wait();
            return JSONValue(JSONValue::Object{});
        });
    }
    auto started = std::chrono::steady_clock::now();
    // No enrollments are given and none are pending for this id, yet an interrupt still goes out
    // for each of the three kinds.
    bookkeeping.noteInterrupted("nothing-pending", std::nullopt, 0.2);
    auto took = std::chrono::steady_clock::now() - started;
    // The held calls never answer on their own: a guard against waiting for them, not a measure of the grace.
    EXPECT_LT(took, std::chrono::seconds(20));
    // Waits for the call instead of checking at once, since noteInterrupted may return while its
    // calls are still on their way.
    EXPECT_TRUE(queues.waitFor("briefJobs.interruptRecording"));
    EXPECT_TRUE(queues.waitFor("analysisJobs.interruptRecording"));
    EXPECT_TRUE(queues.waitFor("analysisJobs.interruptTitleRecording"));
    // Has to come before the m9 part, whose interrupt calls get the same held answers and would
    // otherwise use up their grace.
    release->open();

    // Pending enrollments of the meeting are the ones completed.
    auto enrollments = bookkeeping.enroll("m9", JSValue(), std::nullopt, true);
    // Passing no enrollments makes it look up those pending for the meeting, so the objects
    // returned by enroll are the ones completed.
    bookkeeping.noteInterrupted("m9", std::nullopt, 10);
    // Stops the test when no completion was begun, because the next line reads through the
    // pointer.
    ASSERT_TRUE(enrollments.title->terminal);
    EXPECT_TRUE(enrollments.title->terminal->isFinished());
}

}  // namespace bookkeeping_tests
}  // namespace orvane
