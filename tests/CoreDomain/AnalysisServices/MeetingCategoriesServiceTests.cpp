/*
 * Runs the meeting categories service against a scripted companion double and checks what it
 * leaves behind: the attempt saved on disk, the recorded events and the number of calls the double
 * received. A test scripts the double's answers, starts an attempt, holds or waits for the run,
 * and then reads the record back from disk. The run works on its own thread, so events are cleared
 * under a lock, and cases sharing one attempt id remove the old record before they start. The
 * later view tests start no run: they place finished records on disk and check which suggestion
 * and category the service derives from them, and how edits change the override.
 */
#include <gtest/gtest.h>

#include <future>

#include "AnalysisServiceFixtures.hpp"
#include "CoreDomain/AnalysisServices/MeetingCategoriesService.hpp"
#include "CoreDomain/Analysis/MeetingCategoryAnalysis.hpp"

namespace orvane {
namespace categories_service_tests {

using namespace analysis_fixtures;
using Records = MeetingCategoriesRecords;

// A scripted answer for one chunk, spliced into the call lists below. A refusal does not stop the
// run: the chunks after it are still sent, and the attempt ends as incomplete.
const std::string kRefused = R"({"status":"failed","code":"generation_refusal"})";
// Expected when a provider failure stops the run after at least one chunk was accepted. With none
// accepted, the same failure ends in kSafeFailure instead.
const std::string kPartialStop =
    "Category analysis stopped before all sections were processed. A partial category suggestion is available from "
    "the accepted sections. Manual category choices are kept.";
// Expected when nothing was accepted before a failure, and also when the readiness reply itself
// cannot be used.
const std::string kSafeFailure =
    "Apple could not finish category analysis. Your recording, transcript, and saved category are unchanged. Try "
    "again.";

class CategoriesServiceTest : public AnalysisServiceTest {
protected:
    // Replaced on every call of use(), so a test must not keep relying on an earlier service after
    // switching provider or clock.
    std::shared_ptr<MeetingCategoriesService> service;
    const std::string attemptId = uuid(50);

    // The base fixture comes first because the meeting is written into the library it prepares.
    // Three long segments give three chunks, the total that the expected messages and progress
    // counts below are written for.
    void SetUp() override {
        AnalysisServiceTest::SetUp();
        writeChunkedMeeting(meetingId, 3);
        use(std::make_shared<NativeMeetingCategoriesProvider>(environment));
    }
    // The service receives the deadline clock when it is built, so a test that replaces deadlines
    // has to do that before calling this.
    void use(std::shared_ptr<const MeetingAnalysisProvider> provider) {
        service = std::make_shared<MeetingCategoriesService>(context<Records>(std::move(provider)), deadlines);
    }
    // The double's actions by call: readiness is call 0, chunk k is call k.
    void script(const std::string& calls) { companions.script("categories", R"("calls":[{},)" + calls + "]"); }
    JSValue request() const { return JSValue(JSObject{{"meetingId", JSValue(meetingId)}}); }
    // Returns while the run is still going; follow it with finished() or untilChunk() before
    // checking anything on disk.
    void start() { service->start(request(), attemptId, {}); }
    // Reads the last attempt from the saved record and not from the service, so it shows what was
    // really written, also in the middle of a run.
    JSValue attempt() { return (*onDisk<Records>(meetingId)["attempts"]->array()).back(); }
    // Waits for the run to end before reading, so the result is the attempt's final state.
    JSValue finished() {
        service->wait(meetingId, attemptId);
        return attempt();
    }
    // Once chunk k has been handed to the double.
    void untilChunk(std::size_t k) {
        // Readiness takes the first call, so chunk k has arrived once more than k calls are
        // logged: for chunk 3 this waits for the fourth call. A failed assertion returns from this
        // helper only, not from the test that called it.
        ASSERT_TRUE(eventually([&] { return calls() > k; }));
    }
    // Gives one "stage/code" string per event, in the order recorded, such as
    // "provider/generation_refusal". No events give an empty list.
    std::vector<std::string> eventCodes() {
        std::vector<std::string> codes;
        for (const JSValue& event : eventsSeen())
            codes.push_back(*event["stage"]->string() + "/" + *event["code"]->string());
        return codes;
    }
    // A missing member, a null and any other value that is not a string all become "(none)", so a
    // completed attempt without a message can be compared like the others.
    static std::string text(const JSValue* value) { return value && value->string() ? *value->string() : "(none)"; }
};

// The three-chunk counts used throughout the other tests rest on this plan. A transcript without
// segments cannot be planned and is reported as a planning failure, not as an empty plan.
TEST_F(CategoriesServiceTest, TheDoublePlansOneChunkPerLongSegment) {
    const JSValue plan =
        service->plan(*library->read(meetingId, "original", std::nullopt).detail.get("transcript"), {});
    EXPECT_EQ(plan["chunks"]->array()->size(), 3u);
    EXPECT_EQ(serviceOutcome([&] { service->plan(json(R"({"segments":[]})"), {}); }), service->copy().planFailed());
}

// Refused and unusable answers cost one section and the run goes on to chunk 3. Other provider
// failures stop it at once, which shows in the smaller number of chunk calls.
TEST_F(CategoriesServiceTest, ChunkOutcomesAndTheirEndings) {
    struct Case {
        std::string label;
        std::string calls;
        std::string status;
        std::string message;
        std::size_t refused;
        std::size_t gaps;
        std::vector<std::string> events;
        // Counts chunk calls only; the readiness call is added where this is compared.
        std::size_t chunkCalls;
    };
    const std::string gapEnd =
        "Category analysis did not accept results for 1 of 3 transcript sections. 2 of 3 sections were analyzed. "
        "Partial suggestions are available with their source coverage. Your recording, transcript, and manual choices "
        "are unchanged.";
    // The provider's invalid_topic_result is recorded as provider_failed, while model_not_ready
    // keeps its own code. Refusals are counted under refusedSections and unusable answers under
    // sectionGaps, never both for one chunk here.
    const std::vector<Case> cases{
        {"all accepted", "{},{},{}", "completed", "(none)", 0, 0, {}, 3},
        {"second refused",
         "{}," + kRefused + ",{}",
         "incomplete",
         MeetingCategoryAnalysis::refusalMessage(1, 3, 2, "finished"),
         1,
         0,
         {"provider/generation_refusal"},
         3},
        {"last refused",
         "{},{}," + kRefused,
         "incomplete",
         MeetingCategoryAnalysis::refusalMessage(1, 3, 2, "finished"),
         1,
         0,
         {"provider/generation_refusal"},
         3},
        {"unusable category becomes a gap",
         R"({},{"members":{"category":"bogus"}},{})",
         "incomplete",
         gapEnd,
         0,
         1,
         {"validate_response/invalid_category_result"},
         3},
        {"output that is not JSON becomes a gap",
         R"({},{"text":"not json"},{})",
         "incomplete",
         gapEnd,
         0,
         1,
         {"parse_response/invalid_response_json"},
         3},
        {"invalid topic result stops",
         R"({},{"status":"failed","code":"invalid_topic_result"},{})",
         "incomplete",
         kPartialStop,
         0,
         0,
         {"provider/provider_failed"},
         2},
        {"first chunk unavailable",
         R"({"status":"unavailable","code":"model_not_ready"})",
         "unavailable",
         kSafeFailure,
         0,
         0,
         {"provider/model_not_ready"},
         1},
        {"unavailable after one accepted",
         R"({},{"status":"unavailable","code":"model_not_ready"})",
         "incomplete",
         kPartialStop,
         0,
         0,
         {"provider/model_not_ready"},
         2},
    };
    for (const Case& c : cases) {
        // Each case starts the same attempt id again, so the record of the previous case has to go
        // first.
        fs::remove(side<Records>(meetingId));
        // The double's calls are counted from its log, so an old log would upset the count checked
        // at the end of the case.
        fs::remove(companions.logPath());
        {
            std::lock_guard guard(eventsLock);
            events.clear();
        }
        script(c.calls);
        start();
        const JSValue ended = finished();
        EXPECT_EQ(text(ended["status"]), c.status) << c.label;
        EXPECT_EQ(text(ended["message"]), c.message) << c.label;
        // An attempt without refusals may lack this member altogether, which counts as zero; the
        // same holds for sectionGaps below.
        const JSValue* refused = ended["refusedSections"];
        EXPECT_EQ(refused ? refused->array()->size() : 0u, c.refused) << c.label;
        const JSValue* gaps = ended["sectionGaps"];
        EXPECT_EQ(gaps ? (*gaps)["sections"]->array()->size() : 0u, c.gaps) << c.label;
        EXPECT_EQ(eventCodes(), c.events) << c.label;
        // One call more than the chunks, for readiness: three accepted chunks make four calls.
        EXPECT_EQ(calls(), c.chunkCalls + 1) << c.label;
    }
}

// The third chunk is held, so the record can be read while the run stands still after two answers,
// one accepted and one not.
TEST_F(CategoriesServiceTest, ProgressIsSavedAfterEveryChunk) {
    struct Case {
        std::string label;
        std::string calls;
        std::string messageAfterTwo;
    };
    const std::vector<Case> cases{
        {"refused second", "{}," + kRefused + R"(,{"held":true})",
         MeetingCategoryAnalysis::refusalMessage(1, 3, 1, "continuing")},
        {"gap second", R"({},{"members":{"category":"bogus"}},{"held":true})",
         "Category analysis did not accept results for 1 of 3 transcript sections. Continuing with the remaining "
         "sections."},
    };
    for (const Case& c : cases) {
        fs::remove(side<Records>(meetingId));
        fs::remove(companions.logPath());
        script(c.calls);
        start();
        untilChunk(3);
        const JSValue saved = attempt();
        EXPECT_EQ(text(saved["message"]), c.messageAfterTwo) << c.label;
        // Only accepted chunks count as completed: two of three have been answered here, yet the
        // count is 1.
        EXPECT_EQ((*saved["progress"]).compact(), R"({"totalChunks":3,"completedChunks":1})") << c.label;
        EXPECT_EQ(text(saved["category"]), "unclear") << c.label;
        // The third chunk is still held, so the run is cancelled before the next case removes the
        // record and log.
        service->cancel(JSValue(JSObject{{"meetingId", JSValue(meetingId)}, {"attemptId", JSValue(attemptId)}}));
    }
}

TEST_F(CategoriesServiceTest, TimeOutsAndCancels) {
    struct Case {
        std::string label;
        std::string calls;
        // The chunk, counted from 1, at which the run stands still until the test cancels it or
        // lets its deadline pass.
        std::size_t heldChunk;
        bool cancel;
        std::string status;
        std::string message;
        std::string event;
    };
    // For a time-out, accepted chunks decide between incomplete and failed. A cancel ends as
    // cancelled even though chunk 1 was accepted, and records no event. In the events chunkNumber
    // is the chunk in progress, so 3 goes with completedChunks 2.
    const std::vector<Case> cases{
        {"time-out after two accepted", R"({},{},{"held":true})", 3, false, "incomplete",
         "Category analysis reached its 10-minute limit before finishing. A partial category suggestion is available "
         "from the accepted sections. Manual category choices are kept.",
         R"({"event":"category_analysis_failed","attemptId":")" + attemptId +
             R"(","analysisVersion":"meeting-categories-v1","stage":"provider","code":"analysis_timeout",)"
             R"("chunkNumber":3,"totalChunks":3,"completedChunks":2})"},
        {"time-out before any accepted", R"({"held":true})", 1, false, "failed",
         "Category analysis reached its 10-minute limit before finishing. Your saved category is unchanged.",
         R"({"event":"category_analysis_failed","attemptId":")" + attemptId +
             R"(","analysisVersion":"meeting-categories-v1","stage":"provider","code":"analysis_timeout",)"
             R"("chunkNumber":1,"totalChunks":3,"completedChunks":0})"},
        {"cancel", R"({},{"held":true})", 2, true, "cancelled",
         "Category analysis was cancelled. Your saved category is unchanged.", ""},
    };
    for (const Case& c : cases) {
        // Every case gets a new clock, since a time-out has moved the old one past its deadline.
        // It must be in place before use() builds the service.
        auto fresh = std::make_shared<testing::ManualClock>();
        deadlines = fresh;
        use(std::make_shared<NativeMeetingCategoriesProvider>(environment));
        fs::remove(side<Records>(meetingId));
        fs::remove(companions.logPath());
        {
            std::lock_guard guard(eventsLock);
            events.clear();
        }
        script(c.calls);
        start();
        untilChunk(c.heldChunk);
        if (c.cancel) {
            service->cancel(JSValue(JSObject{{"meetingId", JSValue(meetingId)}, {"attemptId", JSValue(attemptId)}}));
        } else {
            // Waits until the run is waiting on its ten-minute limit, 600,000 ms, before time is
            // moved on, so the time-out meets a run that is already waiting.
            fresh->waitForWaiter(std::chrono::milliseconds(600'000));
            passDeadline();
        }
        const JSValue ended = finished();
        EXPECT_EQ(text(ended["status"]), c.status) << c.label;
        EXPECT_EQ(text(ended["message"]), c.message) << c.label;
        const auto seen = eventsSeen();
        // Compares the whole compact text, so an added, missing or reordered event member fails
        // the case too.
        EXPECT_EQ(seen.empty() ? "" : seen.back().compact(), c.event) << c.label;
    }
}

TEST_F(CategoriesServiceTest, ReadinessDecidesBeforeAnyChunk) {
    const JSValue base = json(R"({"status":"unavailable","providerId":"apple-foundation-models",)"
                              R"("processingLocation":"on-device","code":"weird_code","message":""})");
    struct Case {
        std::string label;
        JSValue reply;
        std::string status;
        std::string message;
        std::string event;
    };
    // An empty message is replaced by a standard one and the attempt stays unavailable. A reply
    // with no message or another provider's id is not accepted as a readiness answer, so the
    // attempt fails with unexpected_error.
    const std::vector<Case> cases{
        {"unavailable with an empty message", base, "unavailable",
         "The Apple on-device model is unavailable. Check Apple Intelligence in Settings and try again.",
         "readiness/provider_failed"},
        {"unavailable with its own message", with(base, "message", JSValue("Model is downloading.")), "unavailable",
         "Model is downloading.", "readiness/provider_failed"},
        {"no message", with(base, "message", std::nullopt), "failed", kSafeFailure, "readiness/unexpected_error"},
        {"other provider", with(base, "providerId", JSValue("other")), "failed", kSafeFailure,
         "readiness/unexpected_error"},
    };
    const auto real = std::make_shared<NativeMeetingCategoriesProvider>(environment);
    for (const Case& c : cases) {
        fs::remove(side<Records>(meetingId));
        {
            std::lock_guard guard(eventsLock);
            events.clear();
        }
        use(std::make_shared<ScriptedReadiness>(real, c.reply));
        start();
        const JSValue ended = finished();
        EXPECT_EQ(text(ended["status"]), c.status) << c.label;
        EXPECT_EQ(text(ended["message"]), c.message) << c.label;
        EXPECT_EQ(eventCodes(), std::vector<std::string>{c.event}) << c.label;
        // No chunk had begun, so the event carries a null chunk number and not 0.
        EXPECT_TRUE(eventsSeen().front()["chunkNumber"]->isNull()) << c.label;
    }
    // A model version is saved before the first chunk.
    fs::remove(side<Records>(meetingId));
    use(std::make_shared<ScriptedReadiness>(
        real, with(with(with(base, "status", JSValue("available")), "message", JSValue("Ready.")), "modelVersion",
                   JSValue("model-7"))));
    start();
    const JSValue ended = finished();
    EXPECT_EQ(text(ended["modelVersion"]), "model-7");
    EXPECT_EQ(text(ended["status"]), "completed");
}

TEST_F(CategoriesServiceTest, AnAttemptEndedByAnotherWriterIsLeftAsItIs) {
    script(R"({"held":true})");
    start();
    // Waiting for the first chunk makes sure the attempt is on disk before it is read and
    // rewritten below.
    untilChunk(1);
    JSValue record = onDisk<Records>(meetingId);
    JSValue ended = withAt(attempt(), {"status"}, JSValue("failed"));
    ended = with(ended, "finishedAt", JSValue("2026-03-01T13:00:00.000Z"));
    place<Records>(meetingId, with(record, "attempts", JSValue(JSValue::Array{ended})));
    // The chunk's answer comes only once another writer has ended the attempt.
    companions.release();
    const JSValue after = finished();
    // The late answer must change nothing in the ended attempt; the refused save shows up only as
    // a save_progress event.
    EXPECT_EQ(after.compact(), ended.compact());
    EXPECT_EQ(eventCodes(), std::vector<std::string>{"save_progress/unexpected_error"});
}

class CategoryViewTest : public CategoriesServiceTest {
protected:
    std::string currentSha() {
        return text(library->read(meetingId, "original", std::nullopt).detail.get("transcriptSha256"));
    }
    // Without a sha the attempt matches the transcript now on disk and is current; passing another
    // one makes it stale.
    JSValue completedAttempt(int id, std::string_view category, std::optional<std::string> sha = {}) {
        return with(categoryAttempt(uuid(id), "completed", 1, {{0, category}}, category), "transcriptSha256",
                    JSValue(sha ? *sha : currentSha()));
    }
    JSValue partialAttempt(int id) {
        return with(categoryAttempt(uuid(id), "incomplete", 2, {{0, "planning"}}, "planning"), "transcriptSha256",
                    JSValue(currentSha()));
    }
    // Override version 1 goes with a choice and 0 with none. A removed choice is an object whose
    // category is null, not a null value, so it still gets version 1.
    JSValue view(JSValue::Array attempts, JSValue choice = JSValue(nullptr)) {
        place<Records>(meetingId, categoryRecord(meetingId, std::move(attempts), 1, choice.isNull() ? 0 : 1, choice));
        return service->get(meetingId);
    }
    // Puts the three derived values on one line. The category is in compact JSON, so a name keeps
    // its quotes and differs from null.
    static std::string summary(const JSValue& state) {
        const JSValue* suggestion = state["suggestion"];
        return (suggestion->isNull() ? std::string("none") : text((*suggestion)["id"])) +
               " stale=" + (*state["stale"]->boolean() ? "true" : "false") +
               " effective=" + state["effectiveCategory"]->compact();
    }
};

TEST_F(CategoryViewTest, SuggestionStalenessAndTheCategoryInEffect) {
    const JSValue chosen = json(R"({"category":"interview","updatedAt":"2026-03-01T12:00:00.000Z"})");
    const JSValue removed = json(R"({"category":null,"updatedAt":"2026-03-01T12:00:00.000Z"})");
    // Its sha still matches the current transcript; the different revision id alone makes it
    // stale.
    const JSValue olderRevision = with(completedAttempt(20, "planning"), "transcriptRevisionId", JSValue(uuid(70)));
    EXPECT_EQ(summary(view({})), "none stale=false effective=null");
    EXPECT_EQ(summary(view({}, chosen)), "none stale=false effective=\"interview\"");
    EXPECT_EQ(summary(view({completedAttempt(20, "planning")})), uuid(20) + " stale=false effective=\"planning\"");
    // A removed choice is still a choice: the suggestion stays on offer, but no category is in
    // effect.
    EXPECT_EQ(summary(view({completedAttempt(20, "planning")}, removed)), uuid(20) + " stale=false effective=null");
    EXPECT_EQ(summary(view({olderRevision})), uuid(20) + " stale=true effective=\"planning\"");
    EXPECT_EQ(summary(view({completedAttempt(20, "planning", std::string(64, 'b'))})),
              uuid(20) + " stale=true effective=\"planning\"");
    // The matching completed attempt wins over a later one for another transcript.
    EXPECT_EQ(summary(view({completedAttempt(20, "planning"), with(olderRevision, "id", JSValue(uuid(21)))})),
              uuid(20) + " stale=false effective=\"planning\"");
    EXPECT_EQ(summary(view({partialAttempt(22)})), uuid(22) + " stale=false effective=\"planning\"");
    const JSValue state = view({completedAttempt(20, "planning")});
    EXPECT_EQ(state.object()->keys(),
              (std::vector<std::string>{"schemaVersion", "meetingId", "version", "overrideVersion", "override",
                                        "attempts", "suggestion", "stale", "effectiveCategory", "activeAttemptId"}));
    // A failed transcript read offers the latest completed attempt as stale.
    onSource = [] { throw std::runtime_error("unreadable"); };
    EXPECT_EQ(summary(view({completedAttempt(20, "planning")})), uuid(20) + " stale=true effective=\"planning\"");
    // Unlike a completed attempt, a partial one is not offered as stale when the transcript cannot
    // be read.
    EXPECT_EQ(summary(view({partialAttempt(22)})), "none stale=false effective=null");
    onSource = nullptr;
    // A partial suggestion needs a final transcript.
    writeMeeting(meetingId, {"We planned the budget.", "And then"}, false);
    // The attempt is built after the rewrite and carries the new sha, so it is the unfinished
    // transcript that hides the suggestion, not a mismatch.
    EXPECT_EQ(summary(view({partialAttempt(22)})), "none stale=false effective=null");
}

TEST_F(CategoryViewTest, Edits) {
    place<Records>(meetingId, categoryRecord(meetingId, {}, 1, 0));
    const auto edit = [&](const std::string& members) {
        return serviceOutcome([&] { service->edit(json("{" + members + "}")); });
    };
    const std::string meeting = R"("meetingId":")" + meetingId + "\"";
    struct Case {
        std::string label;
        std::string members;
        std::string message;
    };
    // The cases share one record and depend on their order. The first edit raises the override
    // version from 0 to 1, so the second, still expecting 0, is stale; clearing at 1 raises it to
    // 2, and the refused edits leave it there.
    const std::vector<Case> cases{
        {"mixed", meeting + R"(,"expectedOverrideVersion":0,"category":"mixed")", ""},
        {"stale override version", meeting + R"(,"expectedOverrideVersion":0,"category":"planning")",
         "Meeting categories or their folder changed while saving. Reload the meeting and try again."},
        {"null clears", meeting + R"(,"expectedOverrideVersion":1,"category":null)", ""},
        {"no category", meeting + R"(,"expectedOverrideVersion":2)", MeetingCategoriesService::invalidEditMessage},
        {"unknown category", meeting + R"(,"expectedOverrideVersion":2,"category":"party")",
         MeetingCategoriesService::invalidEditMessage},
        {"fractional version", meeting + R"(,"expectedOverrideVersion":1.5,"category":"mixed")",
         MeetingCategoriesService::invalidEditMessage},
        {"extra member", meeting + R"(,"expectedOverrideVersion":2,"category":"mixed","force":true)",
         service->copy().invalidRequest},
        {"meeting id before the category", R"("meetingId":"x","category":"party")", service->copy().invalidIdentifier},
    };
    for (const Case& c : cases) EXPECT_EQ(edit(c.members), c.message) << c.label;
    const JSValue saved = onDisk<Records>(meetingId);
    EXPECT_EQ(saved["overrideVersion"]->number(), 2.0);
    // Clearing keeps an override with a null category and the time of the edit, the form the view
    // treats as a removed choice.
    EXPECT_EQ((*saved["override"]).compact(), R"({"category":null,"updatedAt":"2026-03-01T13:00:00.000Z"})");
    service->shutdown();
    // Version 2 is current and the category is valid, so only the shutdown can be the reason for
    // this refusal.
    EXPECT_EQ(edit(meeting + R"(,"expectedOverrideVersion":2,"category":"mixed")"), service->copy().closing);
}

}  // namespace categories_service_tests
}  // namespace orvane
