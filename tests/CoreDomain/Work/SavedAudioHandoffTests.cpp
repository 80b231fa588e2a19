/*
 * Checks how a saved recording's transcript is passed on: the action publishes it, sends a
 * library.transcriptPublished frame if the publishing reports one, and gives a usable transcript
 * to analysis. Two fakes record their calls as strings joined by "|", and the writer sits on a
 * real pipe, so tests see the frames really sent. The fixture shares the fakes with the action, so
 * a test can change their fields after SetUp and the next call follows them. Reading the frames
 * ends the writer and therefore comes after the last call. The closing tests cover the rules for a
 * usable transcript and the count of writes per meeting.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreDomain/Work/SavedAudioHandoff.hpp"
#include "CoreDomain/Work/TranscriptWrites.hpp"
#include "support/LineReader.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Takes only texts whose top level is a JSON object, because the result of object() is
// dereferenced unchecked.
JSObject detailOf(const std::string& text) { return *JSValue::parse(text).object(); }

// Meets every condition of usable(). Its revision "rev-7" differs from the "rev-pref" a caller
// asks for, so a test can tell which of the two reached analysis.
const char* completeDetail = R"({
  "recordingStatus": "completed",
  "transcriptSha256": "ab12",
  "transcriptRevisionId": "rev-7",
  "transcript": {"segments": [{"isFinal": true, "text": " Hello "}]}
})";

class FakeComposition : public TranscriptPublishing {
public:
    Publication publishCurrentTranscript(const std::string& root, const std::string& meetingId,
                                         const std::optional<std::string>& preferredRevisionId) override {
        // Recorded before the failure is thrown, so a failing call is listed too. An absent
        // revision reads "(none)", which keeps it apart from an empty one.
        calls.push_back(root + "|" + meetingId + "|" + preferredRevisionId.value_or("(none)"));
        if (failure) throw std::runtime_error(*failure);
        // Parsed afresh at each call, so a test may change the detail between calls.
        return {detailOf(detail), published};
    }
    std::string detail = completeDetail;
    bool published = true;
    std::optional<std::string> failure;
    std::vector<std::string> calls;
};

class FakeAnalysisJobs : public TranscriptAnalysisJobs {
public:
    void prepareTranscript(const std::string& root, const std::string& meetingId,
                           const std::optional<std::string>& transcriptRevisionId) override {
        // Recorded before the refusal, so a refused hand-over still counts as a call.
        calls.push_back(root + "|" + meetingId + "|" + transcriptRevisionId.value_or("(none)"));
        if (refuse) throw std::runtime_error("queue file unwritable");
    }
    bool refuse = false;
    std::vector<std::string> calls;
};

// The hand-off over a writer on a real pipe, whose frames the test reads.
class HandoffTest : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        // If this fails, writeEnd is still -1 and TearDown closes nothing.
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        frames = std::make_unique<testing::LineReader>(ends[0]);
        writeEnd = ends[1];
        output = std::make_unique<CoreOutput>(writeEnd);
        action = SavedAudioHandoff::make(composition, analysis, *output);
    }
    void TearDown() override {
        // The writer goes before the descriptor it writes to.
        output.reset();
        if (writeEnd >= 0) ::close(writeEnd);
        frames.reset();
    }
    // Every frame written so far.
    std::vector<std::string> written() {
        // The write end has to be closed before the loop, so that the reader meets the end of
        // input after the last frame instead of waiting out its 5 seconds. The action has no
        // writer afterwards.
        output.reset();
        ::close(writeEnd);
        // Keeps TearDown from closing the same number twice; by then it could belong to another
        // descriptor.
        writeEnd = -1;
        std::vector<std::string> lines;
        while (auto line = frames->next(5s)) lines.push_back(*line);
        return lines;
    }

    std::shared_ptr<FakeComposition> composition = std::make_shared<FakeComposition>();
    std::shared_ptr<FakeAnalysisJobs> analysis = std::make_shared<FakeAnalysisJobs>();
    std::unique_ptr<testing::LineReader> frames;
    int writeEnd = -1;
    std::unique_ptr<CoreOutput> output;
    SavedAudioHandoff::Action action;
};

TEST_F(HandoffTest, PublishedUsableTranscriptIsAnnouncedAndHandedToAnalysis) {
    // No value means no warning for the user. The preferred revision goes to publishing, while
    // analysis gets the revision named in the published detail.
    EXPECT_EQ(action("/m/recordings", "meeting-1", "rev-pref"), std::nullopt);
    EXPECT_EQ(composition->calls, std::vector<std::string>{"/m/recordings|meeting-1|rev-pref"});
    EXPECT_EQ(analysis->calls, std::vector<std::string>{"/m/recordings|meeting-1|rev-7"});
    auto frames = written();
    ASSERT_EQ(frames.size(), 1u);
    // Both sides are parsed, so the spacing of the frame does not count.
    EXPECT_EQ(JSONValue::parse(frames[0]),
              JSONValue::parse(R"({"jsonrpc":"2.0","method":"library.transcriptPublished",)"
                               R"("params":{"root":"/m/recordings","meetingId":"meeting-1"}})"));
}

TEST_F(HandoffTest, NothingPublishedSendsNothingButStillHandsOver) {
    // The detail stays usable; only the frame depends on this flag, not the hand-over.
    composition->published = false;
    EXPECT_EQ(action("/r", "m", ""), std::nullopt);
    EXPECT_EQ(analysis->calls.size(), 1u);
    EXPECT_TRUE(written().empty());
}

TEST_F(HandoffTest, RevisionIdGoesOnlyWhenItIsANonEmptyString) {
    // These are raw JSON values put into the text below: an empty string, a number and null.
    for (const char* revision : {R"("")", "5", "null"}) {
        composition->detail = std::string(R"({"recordingStatus":"completed","transcriptSha256":"ab",)") +
                              R"("transcriptRevisionId":)" + revision +
                              R"(,"transcript":{"segments":[{"isFinal":true,"text":"x"}]}})";
        // The whole list is compared in each round, so the previous call must go first.
        analysis->calls.clear();
        action("/r", "m", "p");
        EXPECT_EQ(analysis->calls, std::vector<std::string>{"/r|m|(none)"}) << revision;
    }
}

TEST_F(HandoffTest, UnusableDetailIsPublishedButNotAnalysed) {
    // The digest and the visible final text would pass; the status alone makes this unusable.
    // Skipping analysis is not a failure, so no warning comes back.
    composition->detail = R"({"recordingStatus":"recording","transcriptSha256":"ab",)"
                          R"("transcript":{"segments":[{"isFinal":true,"text":"Hi"}]}})";
    EXPECT_EQ(action("/r", "m", "p"), std::nullopt);
    EXPECT_TRUE(analysis->calls.empty());
    EXPECT_EQ(written().size(), 1u);
}

TEST_F(HandoffTest, RefusedAnalysisGivesTheWarningAndKeepsThePublication) {
    // The fake throws, and the action turns that into the returned warning. The frame for the
    // publication is sent all the same.
    analysis->refuse = true;
    EXPECT_EQ(
        action("/r", "m", "p"),
        std::string("Transcript saved. Speaker and chapter processing could not start; retry transcript analysis."));
    EXPECT_EQ(written().size(), 1u);
}

TEST_F(HandoffTest, CompositionFailureReachesTheCallerAndSendsNothing) {
    // Unlike a refusal by analysis, this exception is not turned into a warning, and neither the
    // frame nor the hand-over follows.
    composition->failure = "library unreadable";
    EXPECT_THROW(action("/r", "m", "p"), std::runtime_error);
    EXPECT_TRUE(analysis->calls.empty());
    EXPECT_TRUE(written().empty());
}

TEST_F(HandoffTest, FailedSendIsIgnored) {
    // A closed descriptor: the write fails.
    output = std::make_unique<CoreOutput>(-1);
    // The assignment above destroyed the writer the first action was made over, so a new action is
    // needed before the call.
    action = SavedAudioHandoff::make(composition, analysis, *output);
    EXPECT_EQ(action("/r", "m", "p"), std::nullopt);
    EXPECT_EQ(analysis->calls.size(), 1u);
}

TEST(SavedAudioHandoffUsable, Rules) {
    // The status and digest are raw JSON and bring their own quotes: "1" gives a number, while the
    // default digest gives the string ab.
    auto with = [](const std::string& segments, const std::string& status = R"("completed")",
                   const std::string& sha = R"("ab")") {
        return R"({"recordingStatus":)" + status + R"(,"transcriptSha256":)" + sha + R"(,"transcript":{"segments":)" +
               segments + "}}";
    };
    // Each entry holds a name, the detail and the expected answer. A true answer needs the
    // completed status, a non-empty digest string and a non-empty array of objects whose isFinal
    // is true, with visible text in at least one. The escapes stand in raw strings, so the JSON
    // parser decodes them: newline, tab and no-break space all count as blank.
    const std::vector<std::pair<std::string, std::pair<std::string, bool>>> cases{
        {"one final visible segment", {with(R"([{"isFinal":true,"text":"Hi"}])"), true}},
        {"blank texts only", {with(R"([{"isFinal":true,"text":"  "},{"isFinal":true,"text":"\n\t\u00a0"}])"), false}},
        {"blank and then a visible one",
         {with(R"([{"isFinal":true,"text":" \n"},{"isFinal":true,"text":" x "}])"), true}},
        {"missing and non-string texts", {with(R"([{"isFinal":true},{"isFinal":true,"text":5}])"), false}},
        {"one segment not final", {with(R"([{"isFinal":true,"text":"Hi"},{"isFinal":false,"text":"there"}])"), false}},
        {"isFinal missing", {with(R"([{"isFinal":true,"text":"Hi"},{"text":"there"}])"), false}},
        {"isFinal not a boolean", {with(R"([{"isFinal":1,"text":"Hi"}])"), false}},
        {"segment not an object", {with(R"([{"isFinal":true,"text":"Hi"},"x"])"), false}},
        {"empty segment list", {with("[]"), false}},
        {"segments not an array", {with(R"({"0":{"isFinal":true,"text":"Hi"}})"), false}},
        {"status not completed", {with(R"([{"isFinal":true,"text":"Hi"}])", R"("recording")"), false}},
        {"status missing",
         {R"({"transcriptSha256":"ab","transcript":{"segments":[{"isFinal":true,"text":"Hi"}]}})", false}},
        {"empty digest", {with(R"([{"isFinal":true,"text":"Hi"}])", R"("completed")", R"("")"), false}},
        {"digest not a string", {with(R"([{"isFinal":true,"text":"Hi"}])", R"("completed")", "1"), false}},
        {"transcript missing", {R"({"recordingStatus":"completed","transcriptSha256":"ab"})", false}},
    };
    for (const auto& [name, entry] : cases) {
        EXPECT_EQ(SavedAudioHandoff::usable(detailOf(entry.first)), entry.second) << name;
    }
}

// Two begins need two ends: the count for "a" goes 2, 1, 0 and stays pending at 1, while "b" is
// counted apart. An end without a begin changes nothing.
TEST(TranscriptWritesTest, CountsWritesPerMeeting) {
    TranscriptWrites writes;
    writes.begin("a");
    writes.begin("a");
    writes.begin("b");
    writes.end("a");
    EXPECT_TRUE(writes.pending("a"));
    EXPECT_TRUE(writes.pending("b"));
    writes.end("a");
    EXPECT_FALSE(writes.pending("a"));
    writes.end("c");
    EXPECT_FALSE(writes.pending("c"));
    // An extra end leaves no entry behind that a later begin would cancel.
    writes.end("a");
    writes.begin("a");
    EXPECT_TRUE(writes.pending("a"));
}

}  // namespace
}  // namespace orvane
