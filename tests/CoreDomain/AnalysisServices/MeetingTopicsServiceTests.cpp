/*
 * Drives the topics service against a scripted helper double and checks what it leaves behind: the
 * record on disk, the failure events and the publish calls. SetUp writes a three-chunk meeting and
 * use() builds the service around a provider; a test then scripts replies, starts an attempt,
 * waits for it and reads it back from disk. The service's callbacks fill the event and publish
 * lists while a test may read them, so eventsLock guards both. Replies have to be scripted before
 * start, and a new clock assigned before use(). The view tests add chosen tags on top of this to
 * check hiding, edits and staleness.
 */
#include <gtest/gtest.h>

#include "AnalysisServiceFixtures.hpp"
#include "CoreDomain/Analysis/MeetingTopicAnalysis.hpp"
#include "CoreDomain/AnalysisServices/MeetingTopicsService.hpp"
#include "CoreDomain/Analysis/NativeMeetingTopicsProvider.hpp"
#include "CoreDomain/Analysis/TopicDiagnostics.hpp"

namespace orvane {
namespace topics_service_tests {

using namespace analysis_fixtures;
using Records = MeetingTopicsRecords;

// One chunk's reply, for splicing into a call list. A refusal is a gap: the run goes on to the
// next chunk and ends incomplete.
const std::string kRefused = R"({"status":"failed","code":"generation_refusal"})";

class TopicsServiceTest : public AnalysisServiceTest {
protected:
    std::shared_ptr<MeetingTopicsService> service;
    // The test chooses the id and hands it to start, so wait and cancel can name the attempt
    // without looking it up.
    const std::string attemptId = uuid(50);
    // One line for each publish call: the meeting, the first eight characters of the digest, and
    // the revision or "-".
    std::vector<std::string> publishes;

    void SetUp() override {
        AnalysisServiceTest::SetUp();
        companions.script("topics", "");
        writeChunkedMeeting(meetingId, 3);
        use(std::make_shared<NativeMeetingTopicsProvider>(environment));
    }
    // Replaces the service. It receives whatever clock deadlines holds at this moment, so a test
    // that wants a fresh clock assigns it first and then calls this.
    void use(std::shared_ptr<const MeetingAnalysisProvider> provider) {
        auto made = context<Records>(std::move(provider));
        made.publish = [this](const std::string& meeting, const std::string& sha,
                              const std::optional<std::string>& revision) {
            std::lock_guard guard(eventsLock);
            publishes.push_back(meeting + " " + sha.substr(0, 8) + " " + revision.value_or("-"));
        };
        service = std::make_shared<MeetingTopicsService>(std::move(made), deadlines);
    }
    // The double's actions by call: readiness is call 0, chunk k is call k.
    void script(const std::string& calls) { companions.script("topics", R"("calls":[{},)" + calls + "]"); }
    JSValue request() const { return JSValue(JSObject{{"meetingId", JSValue(meetingId)}}); }
    void start() { service->start(request(), attemptId, {}); }
    void cancel() {
        service->cancel(JSValue(JSObject{{"meetingId", JSValue(meetingId)}, {"attemptId", JSValue(attemptId)}}));
    }
    // Reads the record from disk rather than from the service, so a test sees what was really
    // saved. The record must already hold an attempt, because back() on an empty array is
    // undefined.
    JSValue attempt() { return (*onDisk<Records>(meetingId)["attempts"]->array()).back(); }
    // Waiting first matters: before the run has ended, the attempt on disk may still show partial
    // progress and no final status.
    JSValue finished() {
        service->wait(meetingId, attemptId);
        return attempt();
    }
    // Readiness is counted too, so chunk k has been requested once k + 1 calls are counted; for
    // chunk 3 that is four calls. A failed ASSERT here leaves only this helper, and the calling
    // test goes on.
    void untilChunk(std::size_t k) {
        ASSERT_TRUE(eventually([&] { return calls() > k; }));
    }
    // Lets a table test reuse one meeting and one attempt id in each row. Without it the old call
    // log would satisfy untilChunk too early, and events and publishes of earlier rows would be
    // counted again.
    void reset() {
        fs::remove(side<Records>(meetingId));
        fs::remove(companions.logPath());
        std::lock_guard guard(eventsLock);
        events.clear();
        publishes.clear();
    }
    // Joins each event's stage and code, as in "provider/generation_refusal", so that a whole
    // run's events compare as one list in order.
    std::vector<std::string> eventCodes() {
        std::vector<std::string> codes;
        for (const JSValue& event : eventsSeen())
            codes.push_back(*event["stage"]->string() + "/" + *event["code"]->string());
        return codes;
    }
    // Returns a copy made under the lock, so the caller can inspect it while the service is still
    // able to publish.
    std::vector<std::string> published() {
        std::lock_guard guard(eventsLock);
        return publishes;
    }
    // A missing member, a null and a value that is not text all read as "(none)", which lets the
    // tables name an absent message.
    static std::string text(const JSValue* value) { return value && value->string() ? *value->string() : "(none)"; }
    // Differs from text() for null: only a missing member gives "(none)", while a null that is
    // present prints as null.
    static std::string compact(const JSValue* value) { return value ? value->compact() : "(none)"; }
};

TEST_F(TopicsServiceTest, CapacityArithmetic) {
    const JSValue attempt = json(R"({"transcriptSha256":")" + std::string(64, 'a') + "\"}");
    // A chunk without references counts its 4096 bytes and the placeholder refusal record.
    const JSValue bare = json(R"({"chunks":[{"id":"c0","request":{}}]})");
    // The expected total is 8255 bytes. No revision is passed here.
    EXPECT_EQ(MeetingTopicsService::plannedBytes(bare, attempt, std::nullopt), 4096 + 4096 + 63);
    // The three largest evidence objects count three times each.
    const JSValue transcript = *library->read(meetingId, "original", std::nullopt).detail.get("transcript");
    const JSValue planned = service->plan(transcript, {});
    JSValue first = (*planned["chunks"]->array())[0];
    // Cut down to a single reference, so that the expected sum depends on the size of one evidence
    // object only.
    first = with(first, "references", JSValue(JSValue::Array{(*first["references"]->array())[0]}));
    const std::vector<JSValue> passages =
        MeetingTopicAnalysis::resolvePassages(first, {*(*first["references"]->array())[0]["reference"]});
    ASSERT_EQ(passages.size(), 1u);
    // The byte count is taken from the compact text, so this object needs the same three added
    // members that the service counts. Leaving one out would make the expected size too small.
    JSObject evidence = *passages[0].object();
    evidence.set("chunkId", JSValue("c0"));
    evidence.set("transcriptSha256", *attempt["transcriptSha256"]);
    evidence.set("transcriptRevisionId", JSValue(uuid(70)));
    const JSValue one = with(planned, "chunks", JSValue(JSValue::Array{first}));
    // The one passage is also the largest, so it counts three times. The 63 bytes of the refusal
    // placeholder do not appear in this sum, unlike in the chunk without references.
    EXPECT_EQ(MeetingTopicsService::plannedBytes(one, attempt, uuid(70)),
              4096 + 4096 + 3 * static_cast<std::int64_t>(JSValue(evidence).compact().size()));
    // The limit is inclusive: 8 * 1024 * 1024 = 8388608 bytes pass, and one byte more is refused
    // with the capacity message.
    EXPECT_EQ(serviceOutcome([] { MeetingTopicsService::requireCapacity(8'388'608); }), "");
    EXPECT_EQ(serviceOutcome([] { MeetingTopicsService::requireCapacity(8'388'609); }),
              MeetingTopicsService::capacityMessage);
}

TEST_F(TopicsServiceTest, StartWritesTheNewAttempt) {
    script("{},{},{}");
    const JSValue state = service->start(request(), attemptId, {});
    const JSValue& made = state["attempts"]->array()->back();
    // Compares the names in order as well as in content. A new attempt has no message and no
    // failure member; finishedAt is there from the start.
    EXPECT_EQ(made.object()->keys(),
              (std::vector<std::string>{"id", "startedAt", "finishedAt", "status", "transcriptSha256", "providerId",
                                        "processingLocation", "analysisVersion", "inputStatus", "progress", "tags"}));
    EXPECT_EQ(compact(made["progress"]), R"({"totalChunks":3,"completedChunks":0})");
    // Lets the first run end before its transcript file is rewritten below.
    finished();
    // A transcript that is not en-US gets the topic wording.
    JSValue transcript = json(library_fixtures::readFile(folder.path() / meetingId / "transcript.json"));
    transcript.object()->set("locale", JSValue("de-DE"));
    library_fixtures::writeFile(folder.path() / meetingId / "transcript.json", transcript.compact());
    // The refusal comes out of start itself, before any chunk is sent, and a new id keeps it apart
    // from the attempt that has already finished.
    EXPECT_EQ(serviceOutcome([&] { service->start(request(), uuid(51), {}); }),
              "Topic analysis requires finalized English (en-US) transcript text within the supported transcript "
              "limits.");
}

// The topic service with its plan's first chunk repeated a chosen number of times.
class RepeatedChunkTopics final : public MeetingTopicsService {
public:
    using MeetingTopicsService::MeetingTopicsService;
    // Read when start calls plan, so a test sets it after construction and before start.
    std::size_t chunks = 1;

    // Takes a real plan and replaces its chunk list with copies of the first chunk. The chunk
    // limit can then be reached without writing a transcript long enough for it; the copies all
    // carry the same chunk id.
    JSValue plan(const JSValue& transcript, const AnalysisStartOptions& options) override {
        JSValue planned = MeetingTopicsService::plan(transcript, options);
        const JSValue first = (*planned["chunks"]->array())[0];
        planned.object()->set("chunks", JSValue(JSValue::Array(chunks, first)));
        return planned;
    }
};

TEST_F(TopicsServiceTest, MoreThan256ChunksNameTheTopicLimit) {
    auto repeated = std::make_shared<RepeatedChunkTopics>(
        context<Records>(std::make_shared<NativeMeetingTopicsProvider>(environment)), deadlines);
    // 257 is the smallest count above the limit of 256.
    repeated->chunks = 257;
    EXPECT_EQ(serviceOutcome([&] { repeated->start(request(), attemptId, {}); }),
              "This transcript exceeds the current topic analysis limit of 256 chunks. No text was analyzed or "
              "omitted.");
    // The count is checked before anything is saved, so a refused start leaves no record file.
    EXPECT_FALSE(fs::exists(side<Records>(meetingId)));
}

// Separates two kinds of bad reply. A refusal, output that is not JSON and a reported invalid
// result are gaps, and the run carries on past them. A reply that fails the service's own check,
// an unknown code and an unavailable model stop the run at that chunk.
TEST_F(TopicsServiceTest, ChunkOutcomesAndTheirEndings) {
    const std::string gapEnd =
        "Topic analysis did not accept results for 1 of 3 transcript sections. 2 of 3 sections were analyzed. Partial "
        "suggestions are available with their source coverage. Your recording, transcript, and manual choices are "
        "unchanged.";
    struct Case {
        std::string label;
        // Replies from chunk 1 onward. A row may list fewer than three when its run stops early,
        // as the unknown code does after one.
        std::string calls;
        std::string status;
        std::string message;
        // Describes the first chunk that failed, numbered from 1. With three refusals it still
        // says chunk 1, although three events are recorded.
        std::string failure;
        // completedChunks counts accepted chunks, not attempted ones: three refusals leave it at 0
        // of 3.
        std::string progress;
        std::vector<std::string> events;
    };
    // In the second row, chunk 1 is accepted, chunk 2 refused and chunk 3 accepted. That gives 2
    // completed chunks, a failure naming chunk 2 and one event, and the numbers 1, 3 and 2 passed
    // to refusalMessage are the refused, total and accepted chunks.
    const std::vector<Case> cases{
        {"all accepted", "{},{},{}", "completed", "(none)", "(none)", R"({"totalChunks":3,"completedChunks":3})", {}},
        {"second refused",
         "{}," + kRefused + ",{}",
         "incomplete",
         TopicDiagnostics::refusalMessage(1, 3, 2, "finished", true),
         R"({"stage":"provider","code":"generation_refusal","chunkNumber":2})",
         R"({"totalChunks":3,"completedChunks":2})",
         {"provider/generation_refusal"}},
        {"every chunk declined",
         kRefused + "," + kRefused + "," + kRefused,
         "incomplete",
         TopicDiagnostics::refusalMessage(3, 3, 0, "finished", false),
         R"({"stage":"provider","code":"generation_refusal","chunkNumber":1})",
         R"({"totalChunks":3,"completedChunks":0})",
         {"provider/generation_refusal", "provider/generation_refusal", "provider/generation_refusal"}},
        {"output that is not JSON is a gap",
         R"({},{"text":"not json"},{})",
         "incomplete",
         gapEnd,
         R"({"stage":"parse_response","code":"invalid_response_json","chunkNumber":2})",
         R"({"totalChunks":3,"completedChunks":2})",
         {"parse_response/invalid_response_json"}},
        {"a failed invalid-result reply is a gap",
         R"({},{"status":"failed","code":"invalid_topic_result"},{})",
         "incomplete",
         gapEnd,
         R"({"stage":"provider","code":"invalid_topic_result","chunkNumber":2})",
         R"({"totalChunks":3,"completedChunks":2})",
         {"provider/invalid_topic_result"}},
        {"a reply failing the result check ends the run",
         R"({},{"members":{"tags":"bogus"}},{})",
         "failed",
         TopicDiagnostics::message("invalid_topic_result", 2, 3, 1, false),
         R"({"stage":"validate_response","code":"invalid_topic_result","chunkNumber":2})",
         R"({"totalChunks":3,"completedChunks":1})",
         {"validate_response/invalid_topic_result"}},
        {"an unknown code stops as provider_failed",
         R"({"status":"failed","code":"weird_code"})",
         "failed",
         TopicDiagnostics::message("provider_failed", 1, 3, 0, false),
         R"({"stage":"provider","code":"provider_failed","chunkNumber":1})",
         R"({"totalChunks":3,"completedChunks":0})",
         {"provider/provider_failed"}},
        {"unavailable after one accepted",
         R"({},{"status":"unavailable","code":"model_not_ready"})",
         "incomplete",
         TopicDiagnostics::message("model_not_ready", 2, 3, 1, true),
         R"({"stage":"provider","code":"model_not_ready","chunkNumber":2})",
         R"({"totalChunks":3,"completedChunks":1})",
         {"provider/model_not_ready"}},
    };
    for (const Case& c : cases) {
        // Each row starts the same attempt id again, so the last row's record must be gone before
        // this start.
        reset();
        script(c.calls);
        start();
        const JSValue ended = finished();
        EXPECT_EQ(text(ended["status"]), c.status) << c.label;
        EXPECT_EQ(text(ended["message"]), c.message) << c.label;
        EXPECT_EQ(compact(ended["failure"]), c.failure) << c.label;
        EXPECT_EQ(compact(ended["progress"]), c.progress) << c.label;
        EXPECT_EQ(eventCodes(), c.events) << c.label;
        // Only the final status is announced.
        EXPECT_EQ(published().size(), 1u) << c.label;
    }
    // The rows build their expected text with the same TopicDiagnostics functions, so a change of
    // wording would pass there. This literal pins the opening words; rfind with position 0 yields
    // 0 only when the text starts with them.
    EXPECT_EQ(TopicDiagnostics::message("invalid_topic_result", 2, 3, 1, false)
                  .rfind("The topic helper returned an invalid result for transcript section 2 of 3.", 0),
              0u);
}

// Each of the three default replies proposes the label "discussion". The result is one tag whose
// evidence holds a passage from each chunk, not three tags.
TEST_F(TopicsServiceTest, TagsOfTheSameLabelAreMergedInChunkOrder) {
    script("{},{},{}");
    start();
    const JSValue ended = finished();
    const JSValue::Array& tags = *ended["tags"]->array();
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(text(tags[0]["label"]), "discussion");
    EXPECT_EQ(text(tags[0]["id"]), uuid(900));
    std::vector<std::string> chunks;
    for (const JSValue& passage : *tags[0]["evidence"]->array()) {
        chunks.push_back(text(passage["chunkId"]));
        EXPECT_EQ(*passage["transcriptSha256"], *ended["transcriptSha256"]);
        // The member is absent, not null: looking up a missing name gives a null pointer. This
        // run's transcript has no revision to name.
        EXPECT_EQ(passage["transcriptRevisionId"], nullptr);
    }
    EXPECT_EQ(chunks, (std::vector<std::string>{"c0", "c1", "c2"}));
}

TEST_F(TopicsServiceTest, ProgressWritesAreNotAnnounced) {
    // Holding the third reply keeps the run open with two chunks accepted, so progress can be
    // observed before any final status exists.
    script(R"({},{},{"held":true})");
    start();
    untilChunk(3);
    // The request for chunk 3 can be seen before or after the progress write, so the file is
    // polled instead of being read once.
    ASSERT_TRUE(
        eventually([&] { return compact(attempt()["progress"]) == R"({"totalChunks":3,"completedChunks":2})"; }));
    EXPECT_TRUE(published().empty());
    cancel();
    // Checked without waiting for the run, so cancel must have announced the new status by the
    // time it returns.
    EXPECT_EQ(published().size(), 1u);
}

TEST_F(TopicsServiceTest, ReadinessTimeOutsAndCancels) {
    const auto real = std::make_shared<NativeMeetingTopicsProvider>(environment);
    const JSValue notReady = json(R"({"status":"unavailable","code":"model_not_ready","message":"later",)"
                                  R"("providerId":"apple-foundation-models","processingLocation":"on-device"})");
    // The wrapper answers the readiness question with the scripted reply, so the run ends before a
    // chunk is sent.
    use(std::make_shared<ScriptedReadiness>(real, notReady));
    start();
    JSValue ended = finished();
    EXPECT_EQ(text(ended["status"]), "unavailable");
    // chunkNumber is present but null, because the failure belongs to no chunk.
    EXPECT_EQ(compact(ended["failure"]), R"({"stage":"readiness","code":"model_not_ready","chunkNumber":null})");
    const std::string message = text(ended["message"]);
    EXPECT_EQ(message.rfind("The Apple on-device model is not ready. Check Apple Intelligence in System Settings "
                            "before trying again.",
                            0),
              0u);
    const std::string tail =
        "No new topic suggestion was saved. Your recording, transcript, and saved topics are "
        "unchanged.";
    // The message is checked at both ends: the start explains the cause, and the end tells the
    // user that nothing saved was changed.
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);

    struct Case {
        std::string label;
        // Segments written to the transcript, not chunks. Eight segments are planned as 6 chunks,
        // while three give 3.
        int segments;
        std::string calls;
        // Must match the position of the held reply in calls. A smaller number would let the
        // time-out or cancel arrive before the run is stuck on that chunk.
        std::size_t heldChunk;
        bool cancel;
        std::string status;
        std::string messageStart;
        // A time-out is recorded as a failure of the chunk being waited for; a cancel records
        // none.
        std::string failure;
    };
    const std::vector<Case> cases{
        {"time-out during chunk 4 of 6", 8, R"({},{},{},{"held":true})", 4, false, "incomplete",
         "Topic analysis reached its 10-minute limit before finishing. Saved partial progress covers 3 of 6 sections.",
         R"({"stage":"provider","code":"analysis_timeout","chunkNumber":4})"},
        {"time-out before any accepted", 3, R"({"held":true})", 1, false, "failed",
         "Topic analysis reached its 10-minute limit before finishing.",
         R"({"stage":"provider","code":"analysis_timeout","chunkNumber":1})"},
        {"cancel keeps saved tags", 3, R"({},{"held":true})", 2, true, "cancelled",
         "Topic analysis was cancelled. Your saved topics are unchanged.", "(none)"},
    };
    for (const Case& c : cases) {
        // Each row gets its own clock, since the clock of an earlier row has already been moved
        // past its deadline. It is stored in deadlines before use() so that the new service waits
        // on it.
        auto fresh = std::make_shared<testing::ManualClock>();
        deadlines = fresh;
        use(real);
        reset();
        writeChunkedMeeting(meetingId, c.segments);
        script(c.calls);
        start();
        untilChunk(c.heldChunk);
        if (c.cancel) {
            cancel();
        } else {
            // 600000 ms is the 10-minute limit. The run must already be waiting on the clock
            // before time is moved, or the time would pass with nobody waiting for it.
            fresh->waitForWaiter(std::chrono::milliseconds(600'000));
            passDeadline();
        }
        ended = finished();
        EXPECT_EQ(text(ended["status"]), c.status) << c.label;
        EXPECT_EQ(text(ended["message"]).rfind(c.messageStart, 0), 0u) << c.label << ": " << text(ended["message"]);
        EXPECT_EQ(compact(ended["failure"]), c.failure) << c.label;
        // A cancel is the user's choice, so it leaves no event, but the tag from the one accepted
        // chunk stays in the attempt.
        if (c.cancel) {
            EXPECT_TRUE(eventsSeen().empty()) << c.label;
            EXPECT_EQ(ended["tags"]->array()->size(), 1u) << c.label;
        }
    }
}

// Works on the state the service derives from the record: the effective tags after edits and
// hiding, the suggestion, and the stale flags.
class TopicViewTest : public TopicsServiceTest {
protected:
    // Runs one attempt with the double's tags for every chunk.
    JSValue analyzed(const std::string& id, const std::string& tags) {
        // A default reply serves every call, so the number of chunks does not matter. The tags
        // argument is inserted as raw JSON and must be a complete array.
        companions.script("topics", R"("default":{"members":{"tags":)" + tags + "}}");
        service->start(request(), id, {});
        service->wait(meetingId, id);
        const JSValue record = onDisk<Records>(meetingId);
        // Searched by id, because a meeting can hold several attempts and a test may run more than
        // one.
        for (const JSValue& entry : *record["attempts"]->array()) {
            if (text(entry["id"]) == id) return entry;
        }
        return JSValue();
    }
    // Looks for the label as stored, which is lower case with single spaces: "budget review" finds
    // the tag proposed as "Budget  Review".
    std::string tagId(const JSValue& attempt, std::string_view label) {
        for (const JSValue& tag : *attempt["tags"]->array()) {
            if (text(tag["label"]) == label) return text(tag["id"]);
        }
        return "(none)";
    }
    // Writes the effective tags in order, each followed by a space, with * for edited and ! for
    // stale. One edited tag gives "Hiring* ", and no tags give an empty string.
    static std::string labels(const JSValue& state) {
        std::string out;
        for (const JSValue& tag : *state["effectiveTags"]->array()) {
            out += text(tag["label"]) + (*tag["edited"]->boolean() ? "*" : "") + (*tag["stale"]->boolean() ? "!" : "") +
                   " ";
        }
        return out;
    }
    // version is the override version the caller believes is current: 0 before the first edit of a
    // tag, 1 after it. A null label removes the tag instead of renaming it.
    JSValue editTag(const std::string& attempt, const std::string& tag, double version, JSValue label) {
        return service->edit(JSValue(JSObject{{"meetingId", JSValue(meetingId)},
                                              {"attemptId", JSValue(attempt)},
                                              {"tagId", JSValue(tag)},
                                              {"expectedOverrideVersion", JSValue(version)},
                                              {"label", std::move(label)}}));
    }
    void writeMeetingOneChunk() { writeMeeting(meetingId, {"We planned the budget and reviewed hiring plans."}); }
};

TEST_F(TopicViewTest, EditsHideEveryTagOfTheSameLabelKey) {
    writeMeetingOneChunk();
    // The doubled space and the capitals are deliberate; they show that labels are brought to one
    // form before they are stored and compared.
    const std::string tags =
        R"([{"label":"Budget  Review","references":["s0"]},{"label":"hiring","references":["s0"]}])";
    const JSValue first = analyzed(attemptId, tags);
    ASSERT_EQ(text(first["status"]), "completed") << first.compact();
    EXPECT_EQ(labels(service->get(meetingId)), "budget review hiring ");
    // A rename to another tag's label hides that tag; the edited one comes last.
    EXPECT_EQ(labels(editTag(attemptId, tagId(first, "budget review"), 0, JSValue("Hiring"))), "Hiring* ");
    // A removal hides the renamed label too.
    EXPECT_EQ(labels(editTag(attemptId, tagId(first, "budget review"), 1, JSValue(nullptr))), "");
    // One publish for the finished attempt and one for each of the two edits.
    EXPECT_EQ(published().size(), 3u);
    // A later attempt proposing the same labels stays hidden, whatever its case or spacing.
    analyzed(uuid(51), R"([{"label":"BUDGET review","references":["s0"]},{"label":"Team","references":["s0"]}])");
    // "BUDGET review" has the same key as the removed tag and stays hidden, so only the new label
    // is left.
    EXPECT_EQ(labels(service->get(meetingId)), "team ");
}

TEST_F(TopicViewTest, SuggestionAndStaleness) {
    writeMeetingOneChunk();
    const JSValue completed = analyzed(attemptId, R"([{"label":"budget","references":["s0"]}])");
    // An incomplete later attempt for the same transcript leaves the completed one the suggestion.
    JSValue record = onDisk<Records>(meetingId);
    // A copy of the completed attempt under another id, so both share the transcript digest and
    // only the status can decide which one is suggested.
    JSValue partial = with(completed, "id", JSValue(uuid(51)));
    partial = with(partial, "status", JSValue("incomplete"));
    partial = with(partial, "refusedSections", JSValue(JSValue::Array{}));
    // state() is given a record built by hand, so these cases need no further runs and no writes
    // to disk.
    const JSValue state = service->state(with(record, "attempts", JSValue(JSValue::Array{completed, partial})));
    EXPECT_EQ(text((*state["suggestion"])["id"]), attemptId);
    EXPECT_EQ(state.object()->keys().back(), "activeAttemptId");
    EXPECT_FALSE(*state["stale"]->boolean());
    // Evidence that no longer matches its segment makes the attempt stale.
    JSValue tag = (*completed["tags"]->array())[0];
    JSValue passage = with((*tag["evidence"]->array())[0], "text", JSValue("something else"));
    tag = with(tag, "evidence", JSValue(JSValue::Array{passage}));
    const JSValue changed = with(completed, "tags", JSValue(JSValue::Array{tag}));
    EXPECT_TRUE(*service->state(with(record, "attempts", JSValue(JSValue::Array{changed})))["stale"]->boolean());
    // So is one for another transcript digest, and one when the transcript cannot be read.
    EXPECT_TRUE(*service
                     ->state(with(record, "attempts",
                                  JSValue(JSValue::Array{
                                      with(completed, "transcriptSha256", JSValue(std::string(64, 'b')))})))["stale"]
                     ->boolean());
    // Makes the read of the transcript throw. get() still returns the tag, marked stale, instead
    // of failing as a whole.
    onSource = [] { throw std::runtime_error("unreadable"); };
    EXPECT_EQ(labels(service->get(meetingId)), "budget! ");
    // Removed again so that the last check concerns the override alone.
    onSource = nullptr;
    // An override naming an attempt that is not there is invalid data.
    const JSValue orphan = with(with(record, "attempts", JSValue(JSValue::Array{})), "overrides",
                                JSValue(JSValue::Array{topicOverride(uuid(60), uuid(61), JSValue("x"))}));
    EXPECT_EQ(serviceOutcome([&] { service->state(orphan); }), MeetingTopicsService::invalidStateMessage);
}

TEST_F(TopicViewTest, SliceAndEditChecks) {
    struct SliceCase {
        JSValue start;
        // A text value here means that no end is passed; the loop turns it into a null pointer.
        JSValue end;
        std::string expected;
    };
    // The results follow JavaScript's slice. Start -2 counts from the end of six characters, so 4
    // to 6 gives "ef"; 1.9 is cut to 1 and -1 means 5, giving "bcde"; a start that is not a number
    // counts as 0; and -10 to 100 is clamped to the whole text.
    const std::vector<SliceCase> slices{
        {JSValue(-2), JSValue("x"), "ef"},      {JSValue(4), JSValue(2), ""},
        {JSValue("a"), JSValue("x"), "abcdef"}, {JSValue(1.9), JSValue(-1), "bcde"},
        {JSValue(-10), JSValue(100), "abcdef"},
    };
    for (const SliceCase& c : slices) {
        EXPECT_EQ(MeetingTopicsService::slice("abcdef", &c.start, c.end.string() ? nullptr : &c.end), c.expected)
            << c.start.compact() << " " << c.end.compact();
    }
    const JSValue nan(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(MeetingTopicsService::slice("abcdef", &nan, nullptr), "abcdef");

    // Valid identifiers shared by the rows, so that each row has one thing wrong. They name no
    // saved attempt, yet the expected messages concern only the form of the request.
    const std::string ids =
        R"("meetingId":")" + meetingId + R"(","attemptId":")" + uuid(60) + R"(","tagId":")" + uuid(61) + "\"";
    struct Case {
        std::string label;
        std::string members;
        std::string message;
    };
    // Three different messages are told apart: a bad version or label, a member that is not
    // expected, and an identifier that is not a UUID.
    const std::vector<Case> cases{
        {"fractional version", ids + R"(,"expectedOverrideVersion":1.5,"label":"x")",
         MeetingTopicsService::invalidEditMessage},
        {"negative version", ids + R"(,"expectedOverrideVersion":-1,"label":"x")",
         MeetingTopicsService::invalidEditMessage},
        {"no label", ids + R"(,"expectedOverrideVersion":0)", MeetingTopicsService::invalidEditMessage},
        {"label not text", ids + R"(,"expectedOverrideVersion":0,"label":3)", MeetingTopicsService::invalidEditMessage},
        {"extra member", ids + R"(,"expectedOverrideVersion":0,"label":"x","force":1)", service->copy().invalidRequest},
        {"tag not a uuid",
         R"("meetingId":")" + meetingId + R"(","attemptId":")" + uuid(60) +
             R"(","tagId":"t1","expectedOverrideVersion":0,"label":"x")",
         service->copy().invalidIdentifier},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serviceOutcome([&] { service->edit(json("{" + c.members + "}")); }), c.message) << c.label;
    }
    // A refused edit must announce nothing.
    EXPECT_TRUE(published().empty());
}

}  // namespace topics_service_tests
}  // namespace orvane
