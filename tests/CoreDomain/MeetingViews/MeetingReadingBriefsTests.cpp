/*
 * Checks the rules that turn saved brief records, brief jobs and a meeting detail into what a
 * reader sees: which citations resolve to a transcript segment, which records are readable, and
 * which state the brief panel takes. Fixtures are built as JSON text, parsed, and then varied a
 * little from a known base, so a case shows the effect of a small change. Many results are
 * compared as compact JSON, which makes member order part of what is tested. The panel test builds
 * on the earlier helpers and takes its expected saved part from savedBrief, whose own output is
 * pinned in the test before it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/MeetingViews/MeetingReadingRules.hpp"
#include "CoreProtocol/Generated/MeetingReading.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {
namespace meeting_reading_briefs_tests {

namespace rules = MeetingReadingRules;

// Sixty-four characters is the length of a SHA-256 digest in hex. No text was hashed to get these
// two; the cases only need one value that equals the detail's transcriptSha256 and one that does
// not.
const std::string kHash(64, 'b');
const std::string kOtherHash(64, 'c');

JSValue json(std::string_view text) { return JSValue::parse(text); }

// Works on a copy, so a shared fixture such as kSource stays as it was. The value must hold an
// object, since the pointer is dereferenced unchecked. Passing std::nullopt as the member gives
// the object without that key, which is how the cases for a missing hash, text or updatedAt are
// made.
JSObject with(JSValue value, std::string_view key, std::optional<JSValue> member) {
    JSObject object = *value.object();
    object.set(key, std::move(member));
    return object;
}

// A detail whose transcript holds S1 (microphone, 0-0) and S2 (system audio, 1000-2000).
JSValue detail(std::optional<std::string> revision = std::nullopt) {
    // Of the six segments only the first two can be cited. seg-3 is not final, seg-4 holds nothing
    // but spaces and seg-5 stands twice, and the cases below expect each of these to be refused.
    // seg-1 starts and ends at 0, so a rule that mistook a zero time for a missing one would fail
    // here.
    JSObject made{
        {"id", "m-1"}, {"transcriptSha256", JSValue(kHash)}, {"transcript", json(R"({"status":"completed","segments":[
                      {"id":"seg-1","source":"microphone","isFinal":true,"text":"Hello.","startMs":0,"endMs":0},
                      {"id":"seg-2","source":"system-audio","isFinal":true,"text":"Hi there.","startMs":1000,"endMs":2000},
                      {"id":"seg-3","source":"microphone","isFinal":false,"text":"Maybe.","startMs":3000,"endMs":3500},
                      {"id":"seg-4","source":"microphone","isFinal":true,"text":"   ","startMs":4000,"endMs":4500},
                      {"id":"seg-5","source":"microphone","isFinal":true,"text":"Twice.","startMs":5000,"endMs":5500},
                      {"id":"seg-5","source":"microphone","isFinal":true,"text":"Twice.","startMs":5000,"endMs":5500}]})")}};
    // The key is added only on request, because a revision found on one side alone is a case of
    // its own: detail() lacks the key, while detail("rev-1") carries it.
    if (revision) made.set("transcriptRevisionId", JSValue(*revision));
    return JSValue(made);
}

// Agrees with seg-2 in source, segment id and both times, so a case can spoil one member and leave
// the rest matching. It has no text member, which the rules accept.
const JSValue kSource = json(R"({"id":"S2","source":"system-audio","segmentId":"seg-2","startMs":1000,"endMs":2000})");

// The hash, revision and snapshot are passed by pointer, and a null pointer stands for an argument
// the caller did not give. That differs from a value that fails to match, so both situations have
// their own cases.
std::string passage(const JSValue& detail, const JSValue& source, const JSValue* hash,
                    const JSValue* revision = nullptr, const JSValue* snapshot = nullptr) {
    // The optional is flattened to a string so that hits and misses fit one table. A hit prints as
    // JSON, which can never read as a bare none, so the two cannot be confused.
    const std::optional<JSValue> found = rules::briefPassage(detail, hash, revision, snapshot, source);
    return found ? found->compact() : "none";
}

TEST(MeetingReadingBriefsTest, ACitationIsResolvedOnlyAgainstTheExactTranscript) {
    const JSValue hash(kHash);
    const JSValue otherHash(kOtherHash);
    const JSValue revision("rev-1");
    const JSValue snapshot("snap-1");
    // A hit is the source itself with segmentIds added at the end, not a copy of the segment: the
    // transcript's text does not appear unless the source brought it along.
    const std::string matched =
        R"({"id":"S2","source":"system-audio","segmentId":"seg-2","startMs":1000,"endMs":2000,"segmentIds":["seg-2"]})";
    // The result is stored as a string, so the rules run while the table is being built and the
    // loop below only compares. An exception from one row would therefore end the test before any
    // row is compared.
    struct Case {
        const char* name;
        std::string got;
        std::string expected;
    };
    // Only this detail names a snapshot. A call that names snap-1 matches here, but gets nothing
    // from the plain detail() or once transcriptSnapshotUnavailable is true.
    const JSValue withSnapshot(with(detail(), "transcriptSnapshotId", snapshot));
    // The first rows show what a hit looks like, and the refusals that follow change one thing
    // each. Text is compared exactly, so "Hi there. " with a trailing space finds nothing. A
    // segmentIds member already in the source keeps its place and gets the new value instead of
    // moving to the end. A revision has to be on both sides or on neither. The last two rows call
    // the two-argument form, which takes hash and source in one object and answers with a JSON
    // null, not an empty optional, when there is no match.
    const std::vector<Case> cases{
        {"a source without text matches on id, source and times", passage(detail(), kSource, &hash), matched},
        {"the same text matches", passage(detail(), JSValue(with(kSource, "text", JSValue("Hi there."))), &hash),
         R"({"id":"S2","source":"system-audio","segmentId":"seg-2","startMs":1000,"endMs":2000,"text":"Hi there.","segmentIds":["seg-2"]})"},
        {"a trailing space in the text",
         passage(detail(), JSValue(with(kSource, "text", JSValue("Hi there. "))), &hash), "none"},
        {"an existing segmentIds is replaced in its place",
         passage(
             detail(),
             json(
                 R"({"segmentIds":[],"id":"S2","source":"system-audio","segmentId":"seg-2","startMs":1000,"endMs":2000})"),
             &hash),
         R"({"segmentIds":["seg-2"],"id":"S2","source":"system-audio","segmentId":"seg-2","startMs":1000,"endMs":2000})"},
        {"a segment present twice",
         passage(detail(), json(R"({"source":"microphone","segmentId":"seg-5","startMs":5000,"endMs":5500})"), &hash),
         "none"},
        {"a non-final segment",
         passage(detail(), json(R"({"source":"microphone","segmentId":"seg-3","startMs":3000,"endMs":3500})"), &hash),
         "none"},
        {"a blank segment text",
         passage(detail(), json(R"({"source":"microphone","segmentId":"seg-4","startMs":4000,"endMs":4500})"), &hash),
         "none"},
        {"zero times are accepted",
         passage(detail(), json(R"({"source":"microphone","segmentId":"seg-1","startMs":0,"endMs":0})"), &hash),
         R"({"source":"microphone","segmentId":"seg-1","startMs":0,"endMs":0,"segmentIds":["seg-1"]})"},
        {"an end below the start", passage(detail(), JSValue(with(kSource, "endMs", JSValue(999))), &hash), "none"},
        {"a negative start", passage(detail(), JSValue(with(kSource, "startMs", JSValue(-1))), &hash), "none"},
        {"a textual time", passage(detail(), JSValue(with(kSource, "startMs", JSValue("1000"))), &hash), "none"},
        {"another source", passage(detail(), JSValue(with(kSource, "source", JSValue("microphone"))), &hash), "none"},
        {"another hash", passage(detail(), kSource, &otherHash), "none"},
        {"no hash given", passage(detail(), kSource, nullptr), "none"},
        {"a revision on the call only", passage(detail(), kSource, &hash, &revision), "none"},
        {"a revision on the detail only", passage(detail("rev-1"), kSource, &hash), "none"},
        {"the same revision on both sides", passage(detail("rev-1"), kSource, &hash, &revision), matched},
        {"a detail without a hash", passage(JSValue(with(detail(), "transcriptSha256", std::nullopt)), kSource, &hash),
         "none"},
        {"the named snapshot", passage(withSnapshot, kSource, &hash, nullptr, &snapshot), matched},
        {"a snapshot marked unavailable",
         passage(JSValue(with(withSnapshot, "transcriptSnapshotUnavailable", JSValue(true))), kSource, &hash, nullptr,
                 &snapshot),
         "none"},
        {"another snapshot", passage(detail(), kSource, &hash, nullptr, &snapshot), "none"},
        {"the second form",
         rules::briefPassage(detail(), JSValue(JSObject{{"transcriptSha256", hash}, {"source", kSource}})).compact(),
         matched},
        {"the second form without a source",
         rules::briefPassage(detail(), JSValue(JSObject{{"transcriptSha256", hash}})).compact(), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

// A saved record of provider Codex with the given status and members.
JSValue record(std::string_view id, std::string_view status, std::string_view extra = "") {
    // The extra text goes in after the standard members and must start with a comma. It may repeat
    // a key: with ,"text":" \n" the object has text twice, and the blank text case needs the later
    // value to be the one that counts. Nothing is escaped, so id and status must be plain words.
    return json(R"({"id":")" + std::string(id) + R"(","providerId":"codex-cli","status":")" + std::string(status) +
                R"(","createdAt":"2026-03-01T10:00:00.000Z","updatedAt":"2026-03-01T10:05:00.000Z","model":"gpt",)"
                R"("text":"The brief [S2].","transcriptSha256":")" +
                kHash + "\"" + std::string(extra) + "}");
}

TEST(MeetingReadingBriefsTest, ReadableVersionsAndThePreferredRecord) {
    struct Case {
        const char* name;
        JSValue record;
        bool readable;
    };
    // A record needs status completed, a text that is not blank and no failed save. A pipeline
    // member, once present, must have reached phase completed, so even a null one makes the record
    // unreadable, while a record without that member passes. Template 2 additionally needs an
    // extraction, which template 1 does without.
    const std::vector<Case> cases{
        {"a completed record with text", record("a", "completed"), true},
        {"a blank text", record("a", "completed", R"(,"text":" \n")"), false},
        {"a null pipeline", record("a", "completed", R"(,"pipeline":null)"), false},
        {"a pipeline still extracting", record("a", "completed", R"(,"pipeline":{"phase":"extracting"})"), false},
        {"a completed pipeline of template 1",
         record("a", "completed", R"(,"pipeline":{"phase":"completed"},"templateVersion":1)"), true},
        {"template 2 without an extraction", record("a", "completed", R"(,"templateVersion":2)"), false},
        {"template 2 with an extraction", record("a", "completed", R"(,"templateVersion":2,"extraction":{"facts":[]})"),
         true},
        {"a failed save", record("a", "completed", R"(,"saveFailed":true)"), false},
        {"a failed record", record("a", "failed"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(rules::readable(c.record), c.readable) << c.name;

    // Each record tries one rule of the list. The first has an empty createdAt and is dated by its
    // updatedAt, 10:05. The interrupted one, the one of provider other and the one with both dates
    // empty are left out. The last is kept although it failed, with readable false and an empty
    // model because it names none.
    const JSValue::Array listed = rules::versions(
        {record("a", "completed", R"(,"createdAt":"")"), record("b", "interrupted"),
         json(R"({"id":"c","providerId":"other","status":"completed","createdAt":"x"})"),
         json(R"({"id":"d","providerId":"claude-cli","status":"failed","createdAt":"","updatedAt":""})"),
         json(R"({"id":"e","providerId":"claude-cli","status":"failed","createdAt":"t"})")});
    EXPECT_EQ(
        JSValue(listed).compact(),
        R"([{"id":"a","providerId":"codex-cli","model":"gpt","createdAt":"2026-03-01T10:05:00.000Z","status":"completed","readable":true},)"
        R"({"id":"e","providerId":"claude-cli","model":"","createdAt":"t","status":"failed","readable":false}])");

    // The first record already carries the mark but failed, so it must lose it. The second and
    // third are both readable with equal dates, and the second, which comes first, is chosen. The
    // number 7 shows that an entry that is not an object passes through unchanged and keeps its
    // place.
    const JSValue::Array marked =
        rules::markingPreferred({record("a", "failed", R"(,"preferred":true)"), record("b", "completed"),
                                 record("c", "completed", R"(,"preferred":false)"), JSValue(7)});
    ASSERT_EQ(marked.size(), 4u);
    // A null pointer means the key is absent. Records that are not preferred have it removed
    // instead of set to false, and that includes the third one, which arrived with preferred set
    // to false.
    EXPECT_EQ(marked[0]["preferred"], nullptr);
    EXPECT_EQ(*marked[1]["preferred"], JSValue(true));
    EXPECT_EQ(marked[1].object()->keys().back(), "preferred");
    EXPECT_EQ(marked[2]["preferred"], nullptr);
    EXPECT_EQ(marked[3], JSValue(7));
    EXPECT_EQ(rules::preferredBrief({record("a", "failed")}), nullptr);
}

TEST(MeetingReadingBriefsTest, TheSavedViewResolvesCitationsAndReportsWhatIsOutdated) {
    // S2 matches seg-2 and keeps its start time. S1 names a real segment with the wrong times, 5
    // to 9 instead of 0 to 0, so it stays as a citation but loses startMs. The other three are
    // dropped: S1234567 matches seg-1 in everything else, so its long id is the reason, S3 has an
    // unknown source and S4 an empty segment id.
    const JSValue sources = json(R"([
        {"id":"S2","source":"system-audio","segmentId":"seg-2","startMs":1000,"endMs":2000},
        {"id":"S1","source":"microphone","segmentId":"seg-1","startMs":5,"endMs":9},
        {"id":"S1234567","source":"microphone","segmentId":"seg-1","startMs":0,"endMs":0},
        {"id":"S3","source":"keyboard","segmentId":"seg-1","startMs":0,"endMs":0},
        {"id":"S4","source":"microphone","segmentId":"","startMs":0,"endMs":0}])");
    const std::optional<JSValue> view =
        rules::savedBrief(JSValue(with(record("a", "completed"), "sources", sources)), detail());
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(
        view->compact(),
        R"({"id":"a","text":"The brief [S2].","citations":[{"id":"S2","source":"system-audio","segmentId":"seg-2","startMs":1000},)"
        R"({"id":"S1","source":"microphone","segmentId":"seg-1"}],"providerId":"codex-cli","model":"gpt",)"
        R"("updatedAt":"2026-03-01T10:05:00.000Z","edited":false,"outdated":false,"speakersOutdated":false})");

    // Both dereferences are unchecked, so this may only be given a record that yields a view. The
    // records without a view are tested with EXPECT_FALSE further down.
    auto outdated = [](const JSValue& saved, const JSValue& shown) {
        return *(*rules::savedBrief(saved, shown))["outdated"];
    };
    // A record without a hash cannot be tied to the transcript shown and so counts as outdated. An
    // empty revision id counts as none, on either side, whereas rev-1 on the detail alone makes
    // the brief outdated.
    EXPECT_EQ(outdated(JSValue(with(record("a", "completed"), "transcriptSha256", std::nullopt)), detail()),
              JSValue(true));
    EXPECT_EQ(outdated(record("a", "completed", R"(,"transcriptRevisionId":"")"), detail()), JSValue(false));
    EXPECT_EQ(outdated(record("a", "completed"), JSValue(with(detail(), "transcriptRevisionId", JSValue("")))),
              JSValue(false));
    EXPECT_EQ(outdated(record("a", "completed"), detail("rev-1")), JSValue(true));
    // With no updatedAt the view falls back to createdAt, hence 10:00 and not 10:05.
    EXPECT_EQ(*(*rules::savedBrief(JSValue(with(record("a", "completed"), "updatedAt", std::nullopt)),
                                   detail()))["updatedAt"],
              JSValue("2026-03-01T10:00:00.000Z"));
    // A provider outside the known ones, or a record with no text, gives no view at all, not a
    // view with gaps in it.
    EXPECT_FALSE(rules::savedBrief(record("a", "completed", R"(,"providerId":"other")"), detail()));
    EXPECT_FALSE(rules::savedBrief(JSValue(with(record("a", "completed"), "text", std::nullopt)), detail()));

    // The pairs field counts the members that partialSections returns, not the sections. It is 2
    // when both totalSections and missingSections are given and 0 when the record is not treated
    // as partial.
    struct Sections {
        const char* name;
        std::string extra;
        std::size_t pairs;
    };
    // The second section starts and ends at 5, which is allowed; only an end below its start is
    // refused. The x in the third shows that unknown members do not reach the view.
    const std::string three =
        R"(,"missingSections":[{"startMs":0,"endMs":5},{"startMs":5,"endMs":5},{"startMs":9,"endMs":12,"x":1}])";
    // Three missing sections out of 4 chunks make a partial brief. Three out of 3 would leave
    // nothing covered, and so give no pairs, as do a chunk count of 4.5, a missing pipeline and an
    // empty list. One bad section, such as 6 to 5, discards the whole list and not just itself.
    const std::vector<Sections> cases{
        {"fewer sections than chunks", three + R"(,"pipeline":{"totalChunks":4})", 2},
        {"as many sections as chunks", three + R"(,"pipeline":{"totalChunks":3})", 0},
        {"a fractional chunk count", three + R"(,"pipeline":{"totalChunks":4.5})", 0},
        {"no pipeline", three, 0},
        {"an end below its start",
         R"(,"missingSections":[{"startMs":0,"endMs":5},{"startMs":6,"endMs":5}],"pipeline":{"totalChunks":4})", 0},
        {"no sections", R"(,"missingSections":[],"pipeline":{"totalChunks":4})", 0},
    };
    for (const Sections& c : cases)
        EXPECT_EQ(rules::partialSections(record("a", "completed", c.extra)).size(), c.pairs) << c.name;
    const std::optional<JSValue> partial =
        rules::savedBrief(record("a", "completed", three + R"(,"pipeline":{"totalChunks":4})"), detail());
    EXPECT_EQ(partial->object()->keys().back(), "missingSections");
    EXPECT_EQ((*partial)["missingSections"]->compact(),
              R"([{"startMs":0,"endMs":5},{"startMs":5,"endMs":5},{"startMs":9,"endMs":12}])");
    EXPECT_EQ(*(*partial)["totalSections"], JSValue(4));
}

// A brief job of meeting m-1.
JSValue job(std::string_view id, std::string_view state, std::string_view createdAt, std::string_view extra = "") {
    // The job's targetId is what the panel reports as providerId. As in record, extra must start
    // with a comma and nothing is escaped.
    return json(R"({"id":")" + std::string(id) + R"(","meetingId":"m-1","state":")" + std::string(state) +
                R"(","targetId":"codex-cli","createdAt":")" + std::string(createdAt) + "\"" + std::string(extra) + "}");
}

// Runs the rule for meeting m-1. Turning withDetail off passes a null detail, which is different
// from a detail that does not match; chosen is the id of the record the user picked.
std::string panel(const JSValue::Array& saved, const JSValue::Array& jobs, bool withDetail = true,
                  std::optional<std::string> chosen = std::nullopt, const JSValue& shown = detail()) {
    const JSValue meeting("m-1");
    return rules::brief(saved, jobs, &meeting, withDetail ? &shown : nullptr, chosen).compact();
}

TEST(MeetingReadingBriefsTest, ThePanelFollowsJobsAndSavedRecords) {
    // Made from the same record as older below and the same default detail, so it is exactly what
    // the panel should embed under saved.
    const std::string savedView =
        rules::savedBrief(record("old", "completed", R"(,"createdAt":"2026-01-01T00:00:00.000Z")"), detail())
            ->compact();
    const JSValue older = record("old", "completed", R"(,"createdAt":"2026-01-01T00:00:00.000Z")");
    // Newer than the older brief, so it decides the panel unless the user chose otherwise. Its
    // error is a plain string, padded to show that the reason is trimmed, while a job's error is
    // an object with code and message.
    const JSValue failedRecord =
        record("new", "failed", R"(,"createdAt":"2026-02-01T00:00:00.000Z","error":"  The provider stopped.  ")");
    // A job finds its record through attemptId: the jobs below that carry "p" take their progress
    // from this pipeline. If one count is negative, the whole progress member is left out, not
    // just that count.
    const JSValue pending = record(
        "p", "pending",
        R"(,"pipeline":{"phase":"synthesizing","totalChunks":4,"completedChunks":4,"completedSynthesisSteps":1})");
    // Later than the date of every record here, so a job with this date is newer than any of them.
    const std::string late = "2026-05-01T00:00:00.000Z";
    struct Case {
        const char* name;
        std::string got;
        std::string expected;
    };
    // An active job wins over a readable brief, which is then shown beside it under saved.
    // Otherwise the newest event decides: a failed job of 2026-05 outranks a brief of 2026-01, but
    // one of 2025 is ignored. Cancelling is milder, and gives a failed panel only when there is no
    // readable brief to fall back on. When the failed job's own record is saved, the record
    // supplies the reason and retryOf. That retry target disappears if the detail has another
    // hash, and the embedded brief must then be computed against that same detail.
    const std::vector<Case> cases{
        {"nothing at all", panel({}, {}), R"({"state":"none"})"},
        {"a queued job over a readable brief", panel({older}, {job("j1", "queued", late)}),
         R"({"state":"waiting","jobId":"j1","providerId":"codex-cli","saved":)" + savedView + "}"},
        {"a dispatched job with a pipeline", panel({pending}, {job("j1", "dispatched", late, R"(,"attemptId":"p")")}),
         R"({"state":"generating","jobId":"j1","providerId":"codex-cli","progress":{"phase":"synthesizing","totalChunks":4,"completedChunks":4,"completedSynthesisSteps":1}})"},
        {"a negative count gives no progress",
         panel(
             {record(
                 "p", "pending",
                 R"(,"pipeline":{"phase":"synthesizing","totalChunks":4,"completedChunks":-1,"completedSynthesisSteps":1})")},
             {job("j1", "dispatched", late, R"(,"attemptId":"p")")}),
         R"({"state":"generating","jobId":"j1","providerId":"codex-cli"})"},
        {"the newer of two active jobs decides, other meetings are ignored",
         panel({}, {job("j1", "queued", "2026-04-01T00:00:00.000Z"), job("j2", "dispatched", late),
                    json(R"({"id":"j3","meetingId":"m-2","state":"queued","createdAt":"2027-01-01T00:00:00.000Z"})")}),
         R"({"state":"generating","jobId":"j2","providerId":"codex-cli"})"},
        {"a failed job that needs the settings",
         panel({},
               {job("j1", "failed", late, R"(,"error":{"code":"provider-not-ready","message":"Start the server."})")}),
         R"({"state":"failed","providerId":"codex-cli","reason":"Start the server.","checkSettings":true})"},
        {"a failed job with another code",
         panel({}, {job("j1", "failed", late, R"(,"error":{"code":"timeout","message":"Late."})")}),
         R"({"state":"failed","providerId":"codex-cli","reason":"Late."})"},
        {"a failed job without a message", panel({}, {job("j1", "failed", late)}),
         R"({"state":"failed","providerId":"codex-cli","reason":"The brief could not be made."})"},
        {"an interrupted job", panel({}, {job("j1", "interrupted", late)}),
         R"({"state":"failed","providerId":"codex-cli","reason":"The brief was interrupted before it finished."})"},
        {"a cancelled job and no brief", panel({}, {job("j1", "cancelled", late)}),
         R"({"state":"failed","providerId":"codex-cli","reason":"The brief was cancelled."})"},
        {"a failed job newer than the brief", panel({older}, {job("j1", "failed", late)}),
         R"({"state":"failed","providerId":"codex-cli","reason":"The brief could not be made.","saved":)" + savedView +
             "}"},
        {"a cancelled job newer than the brief", panel({older}, {job("j1", "cancelled", late)}),
         R"({"state":"saved","saved":)" + savedView + "}"},
        {"a failed job whose record is saved speaks through the record",
         panel({failedRecord, older}, {job("j1", "failed", late, R"(,"attemptId":"new")")}),
         R"({"state":"failed","providerId":"codex-cli","reason":"The provider stopped.","checkSettings":true,"retryOf":"new","saved":)" +
             savedView + "}"},
        {"a retryable failure on another transcript has no retry target",
         panel({failedRecord, older}, {}, true, std::nullopt,
               JSValue(with(detail(), "transcriptSha256", JSValue(kOtherHash)))),
         R"({"state":"failed","providerId":"codex-cli","reason":"The provider stopped.","checkSettings":true,"saved":)" +
             rules::savedBrief(older, JSValue(with(detail(), "transcriptSha256", JSValue(kOtherHash))))->compact() +
             "}"},
        {"the user's choice of the older brief", panel({failedRecord, older}, {}, true, "old"),
         R"({"state":"saved","saved":)" + savedView + "}"},
        {"a cancelled newest record over a readable one", panel({record("c", "cancelled"), older}, {}),
         R"({"state":"saved","saved":)" + savedView + "}"},
        {"a newest record whose save failed", panel({record("s", "completed", R"(,"saveFailed":true)")}, {}),
         R"({"state":"failed","providerId":"codex-cli","reason":"The brief could not be saved or checked, so it is not shown."})"},
        {"without a detail a readable brief shows as saved", panel({older}, {}, false), R"({"state":"saved"})"},
        {"an older failed job than the newest record",
         panel({older}, {job("j1", "failed", "2025-01-01T00:00:00.000Z")}),
         R"({"state":"saved","saved":)" + savedView + "}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.name;
        // Every panel is what the renderer's record reads.
        EXPECT_NO_THROW(MeetingReadingBrief::decode(JSONValue::parse(c.got))) << c.name;
    }
    // This panel is not produced by brief, so the loop above does not cover it and it is decoded
    // separately.
    EXPECT_NO_THROW(MeetingReadingBrief::decode(JSONValue::from(rules::unreadableBrief())));

    const std::string reason(1500, 'r');
    // The 1,500 letter message comes back as 1,000 units. JSText::length is used because the limit
    // is on the text's length in JavaScript terms, which for these ASCII letters equals the byte
    // count.
    const JSValue cut = json(panel({}, {job("j1", "failed", late, R"(,"error":{"message":")" + reason + "\"}")}));
    EXPECT_EQ(JSText::length(*cut["reason"]->string()), 1000);
    EXPECT_EQ(
        rules::unreadableBrief().compact(),
        R"({"state":"unavailable","reason":"The meeting's briefs could not be read. Reload the meeting and try again."})");
}

TEST(MeetingReadingBriefsTest, JobsOfEqualDatesKeepTheirOrderAndMissingDatesSortLast) {
    // Placed first in the list below, so it would win if a missing date were treated as equal to
    // the others or newer.
    const JSValue undated = json(R"({"id":"j0","meetingId":"m-1","state":"queued"})");
    // j1 and j2 share a date, so the one listed first must decide. An unstable sort could return
    // j2 here.
    EXPECT_EQ(panel({}, {undated, job("j1", "queued", "2026-01-01"), job("j2", "preparing", "2026-01-01")}),
              R"({"state":"waiting","jobId":"j1","providerId":"codex-cli"})");
    // Sorting last does not mean being left out: an undated job on its own still decides the
    // panel. It has no targetId, so providerId is absent from the result.
    EXPECT_EQ(panel({}, {undated}), R"({"state":"waiting","jobId":"j0"})");
}

}  // namespace meeting_reading_briefs_tests
}  // namespace orvane
