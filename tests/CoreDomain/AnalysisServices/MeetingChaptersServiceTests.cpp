/*
 * Drives `MeetingChaptersService` through planning, starting, cancelling, editing and reading
 * back, with companion replies scripted per test. The fixture writes a meeting that plans into
 * three chunks and builds a service around it. A typical test then scripts replies, starts an
 * attempt, waits for it and compares the record on disk with plain strings. Events and publishes
 * arrive through callbacks, so their lists are read and cleared under one lock. Tests that swap
 * the provider or the clock must rebuild the service before starting.
 */
#include <gtest/gtest.h>

#include "AnalysisServiceFixtures.hpp"
#include "CoreDomain/Analysis/MeetingChapterPlanner.hpp"
#include "CoreDomain/AnalysisServices/MeetingChaptersService.hpp"
#include "CoreDomain/Analysis/NativeMeetingChaptersProvider.hpp"

namespace orvane {
namespace chapters_service_tests {

using namespace analysis_fixtures;
using Records = MeetingChaptersRecords;

// A refusal costs the run one chunk: the chunk becomes a gap and the run goes on to the next,
// unlike a rate limit, which ends the run.
const std::string kRefused = R"({"status":"failed","code":"generation_refusal"})";
// Expected both when a rate limit stops a run and when a readiness reply is rejected; the event
// code is what tells such failures apart.
const std::string kSafeFailure =
    "Apple could not finish chapter analysis. Your recording, transcript, and previous completed chapters are "
    "unchanged. Try again.";

class ChaptersServiceTest : public AnalysisServiceTest {
protected:
    std::shared_ptr<MeetingChaptersService> service;
    const std::string attemptId = uuid(50);
    // Meeting ids in the order they were published. Guarded by `eventsLock`, because the publish
    // callback can run while the test thread is reading.
    std::vector<std::string> publishes;

    void SetUp() override {
        AnalysisServiceTest::SetUp();
        companions.script("chapters", "");
        // Three chunks is the size the "of 3 sections" messages and the c0 to c2 coverage strings
        // below rely on.
        writeChapterMeeting(3);
        use(std::make_shared<NativeMeetingChaptersProvider>(environment));
    }
    // Replaces the service. The clock in `deadlines` is handed over here, so a test that changes
    // it must call this afterwards or the service keeps the old one.
    void use(std::shared_ptr<const MeetingAnalysisProvider> provider) {
        auto made = context<Records>(std::move(provider));
        // Set before `made` is moved into the service; the callback captures the fixture, so the
        // fixture has to outlive any run that may still publish.
        made.publish = [this](const std::string& meeting, const std::string&, const std::optional<std::string>&) {
            std::lock_guard guard(eventsLock);
            publishes.push_back(meeting);
        };
        service = std::make_shared<MeetingChaptersService>(std::move(made), deadlines);
    }
    JSValue transcript() { return *library->read(meetingId, "original", std::nullopt).detail.get("transcript"); }
    // A meeting whose transcript plans into `chunks` chapter requests.
    void writeChapterMeeting(std::size_t chunks) {
        // The number of segments that gives a wanted chunk count is found by trial: for 3 chunks
        // it tries 3 to 8 segments and stops at the first match, leaving that meeting saved. If
        // none matches, `FAIL` returns from this helper alone and the calling test carries on.
        for (int segments = static_cast<int>(chunks); segments < static_cast<int>(3 * chunks); ++segments) {
            writeChunkedMeeting(meetingId, segments);
            const JSValue planned =
                MeetingChapterPlanner::plan(transcript(), std::nullopt, std::string("meeting-chapters-v2"));
            if (planned["chunks"]->array()->size() == chunks) return;
        }
        FAIL() << "no meeting plans into " << chunks << " chunks";
    }
    // Puts an empty reply in front for the readiness call, so the replies in `calls` line up with
    // the chunks: call 0 is readiness, call 1 is c0, call 2 is c1.
    void script(const std::string& calls) { companions.script("chapters", R"("calls":[{},)" + calls + "]"); }
    JSValue request() const { return JSValue(JSObject{{"meetingId", JSValue(meetingId)}}); }
    void start(const std::string& id) { service->start(request(), id, {}); }
    void cancel(const std::string& id) {
        service->cancel(JSValue(JSObject{{"meetingId", JSValue(meetingId)}, {"attemptId", JSValue(id)}}));
    }
    // Reads the saved record instead of asking the service, so assertions cover what was really
    // written. An unknown id gives a default value, not a failure.
    JSValue attemptOf(const std::string& id) {
        const JSValue record = onDisk<Records>(meetingId);
        for (const JSValue& entry : *record["attempts"]->array()) {
            if (text(entry["id"]) == id) return entry;
        }
        return JSValue();
    }
    // Waiting first matters: reading the attempt straight after `start` could catch it half done.
    JSValue finished(const std::string& id) {
        service->wait(meetingId, id);
        return attemptOf(id);
    }
    // Returns once more than k calls were made. With the readiness call counted, k = 3 means the
    // third chunk's call has begun, and k = 0 means readiness has.
    void untilChunk(std::size_t k) {
        ASSERT_TRUE(eventually([&] { return calls() > k; }));
    }
    // Lets table cases reuse the same attempt id by removing the saved record, and drops the
    // events and publishes of the case before. Call it when no run is active, or a late callback
    // would land in the cleared lists.
    void reset() {
        fs::remove(side<Records>(meetingId));
        fs::remove(companions.logPath());
        std::lock_guard guard(eventsLock);
        events.clear();
        publishes.clear();
    }
    std::vector<std::string> eventCodes() {
        std::vector<std::string> codes;
        for (const JSValue& event : eventsSeen())
            codes.push_back(*event["stage"]->string() + "/" + *event["code"]->string());
        return codes;
    }
    // "c0 c1 | c2:refused" from an attempt's coverage.
    static std::string coverage(const JSValue& attempt) {
        // No coverage at all gives "(none)", which differs from coverage with nothing accepted;
        // that starts with the bar, as in "| c0:refused".
        const JSValue* value = attempt["coverage"];
        if (value == nullptr) return "(none)";
        std::string out;
        for (const JSValue& id : *(*value)["acceptedChunkIds"]->array()) out += text(&id) + " ";
        out += "|";
        for (const JSValue& gap : *(*value)["gaps"]->array())
            out += " " + text(gap["chunkId"]) + ":" + text(gap["reason"]);
        return out;
    }
    // A missing value and one that isn't a string both read as "(none)", so a table can expect "no
    // message" without a null check.
    static std::string text(const JSValue* value) { return value && value->string() ? *value->string() : "(none)"; }
};

TEST_F(ChaptersServiceTest, PlanningAndCapacity) {
    EXPECT_EQ(*service->plan(transcript(), {})["analysisVersion"], JSValue("meeting-chapters-v2"));
    // A version 1 plan names no version of its own.
    EXPECT_EQ(service->plan(transcript(), {std::string("meeting-chapters-v1")})["analysisVersion"], nullptr);
    // `serviceOutcome` gives the error's message, or an empty string when the call succeeds, as
    // the capacity checks below show.
    EXPECT_EQ(serviceOutcome([&] { service->plan(transcript(), {std::string("meeting-chapters-v9")}); }),
              service->copy().planFailed());
    // The locale is changed in the value passed to `plan`; the saved meeting keeps its own.
    JSValue german = transcript();
    german.object()->set("locale", JSValue("de-DE"));
    EXPECT_EQ(serviceOutcome([&] { service->plan(german, {}); }), service->copy().planFailed());
    // 257 requests name the chapter limit, not the planner's own sentence.
    writeChunkedMeeting(meetingId, 345);
    EXPECT_EQ(serviceOutcome([&] { service->plan(transcript(), {}); }),
              "This transcript exceeds the current chapter analysis limit of 256 chunks. No text was analyzed or "
              "omitted.");

    const JSValue attempt = json(R"({"transcriptSha256":")" + std::string(64, 'a') + "\"}");
    // One chunk with an empty request still counts as 8192 bytes, which is 1/1024 of the capacity
    // tested next.
    EXPECT_EQ(
        MeetingChaptersService::plannedBytes(json(R"({"chunks":[{"id":"c0","request":{}}]})"), attempt, std::nullopt),
        4096 + 4096);
    // The limit is inclusive: 8,388,608 bytes (8 MiB) passes and one byte more is refused.
    EXPECT_EQ(serviceOutcome([] { MeetingChaptersService::requireCapacity(8'388'608); }), "");
    EXPECT_EQ(serviceOutcome([] { MeetingChaptersService::requireCapacity(8'388'609); }),
              MeetingChaptersService::capacityMessage);
}

TEST_F(ChaptersServiceTest, StartWritesAnAttemptWithoutCoverage) {
    // Holding the first chunk's reply keeps the run open, so the attempt can't complete while its
    // fields are checked.
    script(R"({"held":true})");
    const JSValue state = service->start(request(), attemptId, {});
    const JSValue& made = state["attempts"]->array()->back();
    // Compares names and order exactly, so adding, dropping or moving a field fails here.
    // `coverage` is absent because no chunk has been settled yet.
    EXPECT_EQ(made.object()->keys(),
              (std::vector<std::string>{"id", "startedAt", "finishedAt", "status", "transcriptSha256", "providerId",
                                        "processingLocation", "analysisVersion", "inputStatus", "progress", "chapters",
                                        "unsectioned"}));
    EXPECT_EQ(text(made["analysisVersion"]), "meeting-chapters-v2");
    // Ends the held run so it doesn't stay open when the test finishes.
    cancel(attemptId);
}

// Checks `adjust` on its own, without starting a run. Given a cancel request, a completed or
// failed status becomes cancelled and the message is set to the cancelled text, replacing an old
// one or being appended.
TEST_F(ChaptersServiceTest, APendingCancelRewritesAFinalStatus) {
    using Fields = MeetingChaptersService::Fields;
    const JSValue progress = json(R"({"totalChunks":1,"completedChunks":1})");
    // Keeps the field order and prints a field without a value as "-", so a status that is present
    // but empty can be told from one that is missing.
    const auto render = [](const Fields& fields) {
        std::string out;
        for (const auto& [name, value] : fields) out += name + "=" + (value ? value->compact() : "-") + " ";
        return out;
    };
    const std::string cancelled = std::string("message=\"") + MeetingChaptersService::cancelledMessage + "\" ";
    struct Case {
        std::string label;
        Fields fields;
        bool cancelRequested;
        std::string expected;
    };
    // The last four cases mark where the rewrite stops: an existing cancelled status keeps its own
    // message, an absent or empty status gains nothing, and without a cancel request the fields
    // pass through unchanged.
    const std::vector<Case> cases{
        {"completed",
         {{"progress", progress}, {"status", JSValue("completed")}, {"finishedAt", JSValue("t")}},
         true,
         "progress=" + progress.compact() + " status=\"cancelled\" finishedAt=\"t\" " + cancelled},
        {"failed with a message",
         {{"status", JSValue("failed")}, {"message", JSValue("x")}},
         true,
         "status=\"cancelled\" " + cancelled},
        {"already cancelled",
         {{"status", JSValue("cancelled")}, {"message", JSValue("x")}},
         true,
         "status=\"cancelled\" message=\"x\" "},
        {"no status", {{"progress", progress}}, true, "progress=" + progress.compact() + " "},
        {"status left alone", {{"status", std::nullopt}}, true, "status=- "},
        {"no cancel request", {{"status", JSValue("completed")}}, false, "status=\"completed\" "},
    };
    for (const Case& c : cases) {
        // A new run per case keeps one case's abort from leaking into the next.
        AnalysisRun run(meetingId, attemptId);
        if (c.cancelRequested) run.abort(false, true);
        EXPECT_EQ(render(service->adjust(c.fields, run)), c.expected) << c.label;
    }
}

TEST_F(ChaptersServiceTest, ChunkOutcomesAndTheirEndings) {
    const std::string twoOfThree = "Chapters are available for 2 of 3 sections. Missing sections remain unanalyzed.";
    struct Case {
        std::string label;
        std::string calls;
        std::string status;
        std::string message;
        std::string coverage;
        std::vector<std::string> events;
    };
    // Refusals and unreadable output stay local to a chunk, so later chunks still run and each
    // such chunk adds an event. A rate limit stops the run with a single event: after two accepted
    // chunks it ends incomplete with c2 not processed, while on the first chunk it ends failed
    // with no coverage. Refusing all three also ends failed, but with coverage listing the gaps.
    const std::vector<Case> cases{
        {"all accepted", "{},{},{}", "completed", "(none)", "c0 c1 c2 |", {}},
        {"second refused",
         "{}," + kRefused + ",{}",
         "incomplete",
         twoOfThree,
         "c0 c2 | c1:refused",
         {"provider/generation_refusal"}},
        {"every chunk declined",
         kRefused + "," + kRefused + "," + kRefused,
         "failed",
         "Chapters are available for 0 of 3 sections. Missing sections remain unanalyzed.",
         "| c0:refused c1:refused c2:refused",
         {"provider/generation_refusal", "provider/generation_refusal", "provider/generation_refusal"}},
        {"output that is not JSON",
         R"({},{"text":"not json"},{})",
         "incomplete",
         twoOfThree,
         "c0 c2 | c1:invalid-output",
         {"parse_response/invalid_response_json"}},
        {"rate limited first",
         R"({"status":"failed","code":"generation_rate_limited"})",
         "failed",
         kSafeFailure,
         "(none)",
         {"provider/generation_rate_limited"}},
        {"rate limited after two",
         R"({},{},{"status":"failed","code":"generation_rate_limited"})",
         "incomplete",
         kSafeFailure,
         "c0 c1 | c2:not-processed",
         {"provider/generation_rate_limited"}},
    };
    for (const Case& c : cases) {
        reset();
        script(c.calls);
        start(attemptId);
        const JSValue ended = finished(attemptId);
        EXPECT_EQ(text(ended["status"]), c.status) << c.label;
        EXPECT_EQ(text(ended["message"]), c.message) << c.label;
        EXPECT_EQ(coverage(ended), c.coverage) << c.label;
        EXPECT_EQ(eventCodes(), c.events) << c.label;
        std::lock_guard guard(eventsLock);
        // One publish per attempt, however many chunks it had and whether it completed, fell short
        // or failed.
        EXPECT_EQ(publishes.size(), 1u) << c.label;
    }
}

TEST_F(ChaptersServiceTest, ProgressIsSavedWithStableChapterIds) {
    script("{}," + kRefused + R"(,{"held":true})");
    start(attemptId);
    // Polls the disk while c2 is held, which proves progress is saved between chunks. The chunk
    // still in flight is already listed as not processed.
    ASSERT_TRUE(eventually([&] { return coverage(attemptOf(attemptId)) == "c0 | c1:refused c2:not-processed"; }));
    const std::string firstId = text((*attemptOf(attemptId)["chapters"]->array())[0]["id"]);
    {
        // Nothing is published while the run is open. The lock is released before `cancel`,
        // because the publish callback takes the same one.
        std::lock_guard guard(eventsLock);
        EXPECT_TRUE(publishes.empty());
    }
    cancel(attemptId);
    // Read without waiting first, so this also requires the cancelled status to be on disk by the
    // time `cancel` returns.
    const JSValue ended = attemptOf(attemptId);
    EXPECT_EQ(text(ended["status"]), "cancelled");
    EXPECT_EQ(text(ended["message"]), MeetingChaptersService::cancelledMessage);
    EXPECT_EQ(text((*ended["chapters"]->array())[0]["id"]), firstId);
    // A new attempt gives its chapters new ids.
    script("{},{},{}");
    start(uuid(51));
    const JSValue next = finished(uuid(51));
    for (const JSValue& chapter : *next["chapters"]->array()) EXPECT_NE(text(chapter["id"]), firstId);
    // Without this check an attempt with no chapters would pass the loop above without comparing
    // anything.
    EXPECT_FALSE(next["chapters"]->array()->empty());
}

TEST_F(ChaptersServiceTest, ReadinessTimeOutsAndCancels) {
    const auto real = std::make_shared<NativeMeetingChaptersProvider>(environment);
    const JSValue base = json(R"({"status":"unavailable","code":"model_not_ready","message":"Later.",)"
                              R"("providerId":"apple-foundation-models","processingLocation":"on-device"})");
    struct ReadinessCase {
        std::string label;
        JSValue reply;
        std::string status;
        std::string message;
        std::string event;
    };
    // An unrecognised code is reported as `provider_failed` in the event, yet the reply's status
    // and message still reach the attempt.
    const std::vector<ReadinessCase> readiness{
        {"not ready", base, "unavailable", "Later.", "readiness/model_not_ready"},
        {"unknown code", with(base, "code", JSValue("weird_code")), "unavailable", "Later.",
         "readiness/provider_failed"},
        // The readiness check refuses a reply without a message before the status is read.
        {"no message", with(base, "message", std::nullopt), "failed", kSafeFailure, "readiness/unexpected_error"},
    };
    for (const ReadinessCase& c : readiness) {
        reset();
        use(std::make_shared<ScriptedReadiness>(real, c.reply));
        start(attemptId);
        const JSValue ended = finished(attemptId);
        EXPECT_EQ(text(ended["status"]), c.status) << c.label;
        EXPECT_EQ(text(ended["message"]), c.message) << c.label;
        EXPECT_EQ(eventCodes(), std::vector<std::string>{c.event}) << c.label;
    }
    reset();
    // A ready reply whose model version is an explicit null; the attempt must store that null
    // instead of leaving the field out.
    use(std::make_shared<ScriptedReadiness>(
        real, with(with(with(base, "status", JSValue("available")), "code", JSValue("available")), "modelVersion",
                   JSValue())));
    script("{},{},{}");
    start(attemptId);
    const JSValue ready = finished(attemptId);
    ASSERT_NE(ready["modelVersion"], nullptr);
    EXPECT_TRUE(ready["modelVersion"]->isNull());

    struct Case {
        std::string label;
        std::size_t chunks;
        std::string calls;
        // Index of the call the run is stopped in, counting readiness as 0, so 3 is the call for
        // c2.
        std::size_t heldCall;
        bool cancel;
        std::string status;
        std::string message;
        std::string coverage;
        std::string event;
    };
    // Chunk numbers in events start at 1 while ids start at 0: stopping in chunk 3 of 5 leaves c0
    // and c1 accepted, `completedChunks` at 2, and c2 to c4 as gaps.
    const std::vector<Case> cases{
        {"time-out during chunk 3 of 5", 5, R"({},{},{"held":true})", 3, false, "incomplete",
         MeetingChaptersService::timedOutMessage, "c0 c1 | c2:not-processed c3:not-processed c4:not-processed",
         R"("stage":"provider","code":"analysis_timeout","chunkNumber":3,"totalChunks":5,"completedChunks":2})"},
        {"cancel before the first chunk", 3, "", 0, true, "cancelled", MeetingChaptersService::cancelledMessage,
         "(none)", R"("stage":"readiness","code":"cancelled","chunkNumber":null,"totalChunks":3,"completedChunks":0})"},
    };
    for (const Case& c : cases) {
        // Each case gets its own clock, since one already moved past a deadline would affect the
        // next. It has to be in place before `use` builds the service.
        auto fresh = std::make_shared<testing::ManualClock>();
        deadlines = fresh;
        use(real);
        reset();
        writeChapterMeeting(c.chunks);
        // Bypasses the `script` helper, whose leading empty reply would let readiness finish when
        // it is the call that must hang.
        if (c.cancel) {
            companions.script("chapters", R"("calls":[{"held":true}])");
        } else {
            script(c.calls);
        }
        start(attemptId);
        // Makes sure the held call has begun, so the cancel or time-out lands at the intended
        // point and not earlier.
        untilChunk(c.heldCall);
        if (c.cancel) {
            cancel(attemptId);
        } else {
            // Time moves on once something is waiting on the 600,000 ms (ten minute) deadline;
            // moving it sooner could slip past before the wait was registered.
            fresh->waitForWaiter(std::chrono::milliseconds(600'000));
            passDeadline();
        }
        const JSValue ended = finished(attemptId);
        EXPECT_EQ(text(ended["status"]), c.status) << c.label;
        EXPECT_EQ(text(ended["message"]), c.message) << c.label;
        EXPECT_EQ(coverage(ended), c.coverage) << c.label;
        const auto seen = eventsSeen();
        // Stops the test here if the count is wrong, because the next line indexes the first
        // event.
        ASSERT_EQ(seen.size(), 1u) << c.label;
        EXPECT_NE(seen[0].compact().find(c.event), std::string::npos) << c.label << ": " << seen[0].compact();
    }
}

TEST_F(ChaptersServiceTest, HeadingEditsFollowTheirPassages) {
    EXPECT_EQ(service->get(meetingId)["effectiveChapters"]->compact(), "[]");
    EXPECT_TRUE(service->get(meetingId)["suggestion"]->isNull());
    script("{},{},{}");
    start(attemptId);
    const JSValue first = finished(attemptId);
    const std::string chapterId = text((*first["chapters"]->array())[0]["id"]);
    // Returns the refusal message, or an empty string if the edit was accepted. `members` is
    // spliced into the request as raw JSON, without outer braces.
    const auto edit = [&](const std::string& members) {
        return serviceOutcome([&] {
            service->edit(
                json(R"({"meetingId":")" + meetingId + R"(","attemptId":")" + attemptId + "\"," + members + "}"));
        });
    };
    const std::string chapter = R"("chapterId":")" + chapterId + "\"";
    struct Case {
        std::string label;
        std::string members;
        std::string message;
    };
    // The accepted edit comes last and still expects version 0, after five refused ones. Its
    // heading "  Budget    review  " is stored as "Budget review", trimmed and with inner runs of
    // spaces reduced to one.
    const std::vector<Case> cases{
        {"nine words",
         chapter + R"(,"expectedOverrideVersion":0,"heading":"one two three four five six seven eight nine")",
         MeetingChaptersService::headingMessage},
        {"version as text", chapter + R"(,"expectedOverrideVersion":"3","heading":"Budget")",
         MeetingChaptersService::reloadMessage},
        {"fractional version", chapter + R"(,"expectedOverrideVersion":1.5,"heading":"Budget")",
         MeetingChaptersService::reloadMessage},
        {"chapter not a uuid", R"("chapterId":"x","expectedOverrideVersion":0,"heading":"Budget")",
         service->copy().invalidIdentifier},
        {"extra label", chapter + R"(,"expectedOverrideVersion":0,"heading":"Budget","label":"x")",
         service->copy().invalidRequest},
        {"spaces collapse", chapter + R"(,"expectedOverrideVersion":0,"heading":"  Budget    review  ")", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(edit(c.members), c.message) << c.label;
    JSValue state = service->get(meetingId);
    // Points into `state`, so it must not be used after `state` is assigned again below.
    const JSValue& edited = (*state["effectiveChapters"]->array())[0];
    EXPECT_EQ(text(edited["heading"]), "Budget review");
    EXPECT_EQ(*edited["edited"], JSValue(true));
    EXPECT_FALSE(*state["stale"]->boolean());
    // A later attempt whose first chapter has the same passages shows the edit.
    start(uuid(51));
    finished(uuid(51));
    state = service->get(meetingId);
    // The suggestion now comes from the newer attempt, although the heading was edited under the
    // first one.
    EXPECT_EQ(text((*state["suggestion"])["id"]), uuid(51));
    const JSValue::Array& later = *state["effectiveChapters"]->array();
    EXPECT_EQ(text(later[0]["heading"]), "Budget review");
    EXPECT_EQ(*later[0]["edited"], JSValue(true));
    EXPECT_EQ(text(later[0]["attemptId"]), uuid(51));
    // Changed transcript text makes the suggestion stale.
    writeMeeting(meetingId, {"Something else entirely."});
    // Overwriting the meeting under the same id is enough; no new attempt is needed for the
    // existing suggestion to count as stale.
    EXPECT_TRUE(*service->get(meetingId)["stale"]->boolean());
}

}  // namespace chapters_service_tests
}  // namespace orvane
