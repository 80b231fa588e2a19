/*
 * Checks two things about saved topic analysis: which quoted passages stand in the transcript of a
 * given meeting detail, and what a topics panel shows for a state, a detail and a shown transcript
 * version. record() and detail() build a pair that matches in full, and the table cases change it
 * through edited() until a rule gives way. Evidence tests compare sets of passage keys, while
 * panel tests read members of the JSON that view() returns. Sentences, text offsets, digest and
 * revision must agree across the builders, or the base pair stops matching and the expected values
 * no longer hold.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "CoreDomain/MeetingViews/MeetingTopicsView.hpp"
#include "CoreJS/JSValue.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace topics_view_tests {
namespace {

using speaker_fixtures::edited;
using speaker_fixtures::Step;

// 64 characters is the length of a SHA-256 digest in hex. The detail, the attempts and the
// passages all carry this same string, so a case breaks the match by changing it in a single
// place.
const std::string kSha(64, 'a');
const std::string kOtherSha(64, 'b');
const std::string kRevision = "rev-2";

// "We ship the release on Friday." and "Budget review next week."
JSValue segment(const char* id, const char* source, double startMs, const char* text) {
    // The segment lasts 1,000 ms, and evidence() adds the same length to its start, so a passage
    // given its segment's start also gets its segment's end.
    return JSObject{{"id", JSValue(id)},           {"source", JSValue(source)},        {"isFinal", JSValue(true)},
                    {"startMs", JSValue(startMs)}, {"endMs", JSValue(startMs + 1000)}, {"text", JSValue(text)}};
}

// The base detail meets every condition of the panel: completed recording, completed transcript,
// en-US locale and final segments only. view() therefore reports no issue for it, and a case that
// wants an issue changes just one of these members.
JSValue detail() {
    return JSObject{
        {"id", JSValue("m1")},
        {"recordingStatus", JSValue("completed")},
        {"transcriptStatus", JSValue("completed")},
        {"transcriptSha256", JSValue(kSha)},
        {"transcriptRevisionId", JSValue(kRevision)},
        {"transcript",
         JSObject{{"status", JSValue("completed")},
                  {"locale", JSValue("en-US")},
                  {"segments", JSValue::Array{segment("s1", "microphone", 0, "We ship the release on Friday."),
                                              segment("s2", "system-audio", 2000, "Budget review next week.")}}}}};
}

// The span from start to end is half-open, and text must be exactly what the segment holds there.
// The digest and revision are the ones detail() carries, so a passage built here differs from the
// transcript only through its arguments.
JSValue evidence(const char* chunk, const char* source, const char* segmentId, double startMs, double start, double end,
                 const char* text) {
    return JSObject{{"chunkId", JSValue(chunk)},
                    {"reference", JSValue("P1")},
                    {"transcriptRevisionId", JSValue(kRevision)},
                    {"transcriptSha256", JSValue(kSha)},
                    {"source", JSValue(source)},
                    {"segmentId", JSValue(segmentId)},
                    {"startMs", JSValue(startMs)},
                    {"endMs", JSValue(startMs + 1000)},
                    {"textStart", JSValue(start)},
                    {"textEnd", JSValue(end)},
                    {"text", JSValue(text)}};
}

// In "We ship the release on Friday." the s of "ship" is at 3 and the space after it at 7, so the
// span is 3 to 7. "Friday" starts at 23 and ends before the full stop at 29. The sentence is 30
// units long.
JSValue::Array releaseEvidence() {
    return {evidence("c1", "microphone", "s1", 0, 3, 7, "ship"),
            evidence("c1", "microphone", "s1", 0, 23, 29, "Friday")};
}
JSValue::Array budgetEvidence() { return {evidence("c2", "system-audio", "s2", 2000, 0, 13, "Budget review")}; }

// A tag is the analysis's own result inside an attempt. The matching entry of effectiveTags comes
// from topic(), which adds the attempt's id and the edited and stale flags. For the two to match,
// id, label and evidence must be passed alike to both.
JSValue tag(const char* id, const char* label, JSValue::Array passages) {
    return JSObject{{"id", JSValue(id)}, {"label", JSValue(label)}, {"evidence", JSValue(std::move(passages))}};
}

// Progress is 2 of 2 even when status says failed or processing, so a case that checks the section
// counts has to replace progress itself.
JSValue attempt(const char* id, JSValue::Array tags, const char* status = "completed") {
    return JSObject{{"id", JSValue(id)},
                    {"status", JSValue(status)},
                    {"progress", JSObject{{"completedChunks", JSValue(2)}, {"totalChunks", JSValue(2)}}},
                    {"transcriptSha256", JSValue(kSha)},
                    {"transcriptRevisionId", JSValue(kRevision)},
                    {"tags", JSValue(std::move(tags))}};
}

JSValue topic(const char* id, const char* attemptId, const char* label, JSValue::Array passages) {
    return JSObject{{"id", JSValue(id)},       {"attemptId", JSValue(attemptId)},
                    {"label", JSValue(label)}, {"edited", JSValue(false)},
                    {"stale", JSValue(false)}, {"evidence", JSValue(std::move(passages))}};
}

// One completed attempt "a1" with the topics "t1" (two passages in s1) and
// "t2" (one passage in s2), all standing in the detail's transcript.
JSValue record() {
    // The same attempt serves as an entry of attempts and as the suggestion. These are two places
    // in the JSON: a case that edits one path leaves the other as it was, which the partial
    // suggestion case uses on purpose.
    JSValue a1 = attempt("a1", {tag("t1", "Release", releaseEvidence()), tag("t2", "Budget", budgetEvidence())});
    return JSObject{{"meetingId", JSValue("m1")},
                    {"attempts", JSValue::Array{a1}},
                    {"suggestion", a1},
                    {"stale", JSValue(false)},
                    {"effectiveTags", JSValue::Array{topic("t1", "a1", "Release", releaseEvidence()),
                                                     topic("t2", "a1", "Budget", budgetEvidence())}}};
}

// The record with one member of passage j of topic i changed both in the
// attempt's tag and in the user's copy, so the two lists still match.
JSValue withPassage(JSValue value, int i, int j, const char* member, std::optional<JSValue> replacement) {
    // The first edit has to copy the replacement because the second one moves it away. The
    // suggestion's own copy of the tags isn't changed.
    value = edited(std::move(value), {"attempts", 0, "tags", i, "evidence", j, member}, replacement);
    return edited(std::move(value), {"effectiveTags", i, "evidence", j, member}, std::move(replacement));
}

using Keys = std::set<std::tuple<std::string, std::string, std::int64_t>>;

// A set makes the comparison independent of the order in which keys are returned. It also merges
// duplicates, so a key returned twice would go unnoticed.
Keys keysOf(const MeetingTopicsView::PassageKeys& keys) {
    Keys out;
    for (const auto& key : keys) out.emplace(key.attemptId, key.tagId, key.index);
    return out;
}

// The last part of a key is the position in the topic's evidence list: t1 has passages 0 and 1, t2
// only passage 0.
const Keys kAll{{"a1", "t1", 0}, {"a1", "t1", 1}, {"a1", "t2", 0}};
const Keys kBudgetOnly{{"a1", "t2", 0}};
const Keys kSecondReleaseAndBudget{{"a1", "t1", 1}, {"a1", "t2", 0}};

// A record names the revision in its suggestion, in its attempt and in each passage, so all of
// them must be cleared for "no revision anywhere" to hold. Topic 0 has two passages and topic 1
// has one, hence the loop and the single call after it. A detail names it once.
JSValue withoutRevisions(JSValue value, bool isRecord) {
    if (!isRecord) return edited(std::move(value), {"transcriptRevisionId"}, std::nullopt);
    value = edited(std::move(value), {"suggestion", "transcriptRevisionId"}, std::nullopt);
    value = edited(std::move(value), {"attempts", 0, "transcriptRevisionId"}, std::nullopt);
    for (int j = 0; j < 2; ++j) value = withPassage(std::move(value), 0, j, "transcriptRevisionId", std::nullopt);
    return withPassage(std::move(value), 1, 0, "transcriptRevisionId", std::nullopt);
}

// A failed check takes away as much as it casts doubt on. Trouble with the record, the transcript
// or the suggested attempt leaves no keys, a mismatch between a topic and its tag costs that
// topic, and a bad span or quote costs that one passage.
TEST(MeetingTopicsEvidence, VerifiesOnlyPassagesOfThisExactTranscriptVersion) {
    const JSValue base = record();
    const JSValue older = attempt("a0", {tag("t9", "Hiring", budgetEvidence())});
    // The older attempt goes in front and a1 stays last. It has the same digest and revision as
    // the transcript, so its topic t9 counts although the suggestion is a1.
    JSValue withOlder = edited(base, {"attempts"}, JSValue::Array{older, (*base["attempts"]->array())[0]});
    withOlder = edited(std::move(withOlder), {"effectiveTags", 2}, topic("t9", "a0", "Hiring", budgetEvidence()));
    // Only the status differs from withOlder. A failed attempt lends no support to its topic, so
    // the expected set falls back to kAll.
    JSValue withFailedOlder = edited(withOlder, {"attempts", 0, "status"}, JSValue("failed"));

    // The expected set lists every key that must come back, so a case fails on an extra passage as
    // well as on a missing one.
    struct Case {
        const char* name;
        JSValue record;
        JSValue detail;
        Keys expected;
    };
    // Some neighbouring cases differ only in where the change is made. A chunk id changed in
    // effectiveTags alone parts the user's copy from the tag, so both passages of t1 go, even the
    // untouched one. withPassage() changes both lists, so the topic still matches and only passage
    // 0 goes. A label may differ once edited is true. The non-final segment isn't quoted by any
    // passage and still empties the result. A start of 7 with an end of 7 is an empty span, and an
    // end of 31 passes the 30 units of the sentence.
    const std::vector<Case> cases = {
        {"all standing", base, detail(), kAll},
        {"stale record", edited(base, {"stale"}, JSValue(true)), detail(), {}},
        {"a non-final segment",
         base,
         edited(detail(), {"transcript", "segments", 2},
                edited(segment("s3", "microphone", 5000, "um"), {"isFinal"}, JSValue(false))),
         {}},
        {"transcript still running", base, edited(detail(), {"transcriptStatus"}, JSValue("processing")), {}},
        {"another meeting", edited(base, {"meetingId"}, JSValue("m2")), detail(), {}},
        {"two attempts with the suggestion's id",
         edited(base, {"attempts", 1}, base["attempts"]->array()->at(0)),
         detail(),
         {}},
        {"two tags with one id", edited(base, {"attempts", 0, "tags", 2}, tag("t1", "Release", releaseEvidence())),
         detail(), kBudgetOnly},
        {"edited label",
         edited(edited(base, {"effectiveTags", 0, "label"}, JSValue("Shipping")), {"effectiveTags", 0, "edited"},
                JSValue(true)),
         detail(), kAll},
        {"unedited label differs", edited(base, {"effectiveTags", 0, "label"}, JSValue("Shipping")), detail(),
         kBudgetOnly},
        {"one changed chunk id", edited(base, {"effectiveTags", 0, "evidence", 1, "chunkId"}, JSValue("c9")), detail(),
         kBudgetOnly},
        {"empty span", withPassage(base, 0, 0, "textStart", JSValue(7)), detail(), kSecondReleaseAndBudget},
        {"fractional start", withPassage(base, 0, 0, "textStart", JSValue(1.5)), detail(), kSecondReleaseAndBudget},
        {"end past the text", withPassage(base, 0, 0, "textEnd", JSValue(31)), detail(), kSecondReleaseAndBudget},
        {"trailing space the segment lacks", withPassage(base, 0, 0, "text", JSValue("ship ")), detail(),
         kSecondReleaseAndBudget},
        {"two segments with one source and id", base,
         edited(detail(), {"transcript", "segments", 2},
                segment("s1", "microphone", 0, "We ship the release on Friday.")),
         kBudgetOnly},
        {"passage without a revision, detail with one", withPassage(base, 0, 0, "transcriptRevisionId", std::nullopt),
         detail(), kSecondReleaseAndBudget},
        {"no revision anywhere", withoutRevisions(base, true), withoutRevisions(detail(), false), kAll},
        {"topic of an older covered attempt", withOlder, detail(),
         Keys{{"a0", "t9", 0}, {"a1", "t1", 0}, {"a1", "t1", 1}, {"a1", "t2", 0}}},
        {"topic of an older failed attempt", withFailedOlder, detail(), kAll},
    };
    // The name is printed on failure because the table gives no other hint as to which case it
    // was.
    for (const auto& c : cases)
        EXPECT_EQ(keysOf(MeetingTopicsView::verified(c.record, c.detail)), c.expected) << c.name;
}

TEST(MeetingTopicsEvidence, ComparesTheQuoteOverUTF16Units) {
    // "é" and the emoji are one and two UTF-16 units; the quote is at 3..5.
    JSValue text = edited(detail(), {"transcript", "segments", 0, "text"}, JSValue("Ré 😀 ok"));
    // R is unit 0, é unit 1, the space unit 2, and the emoji takes units 3 and 4. Counted in UTF-8
    // bytes the emoji would start at 4, and counted in code points it would end at 4, so only
    // UTF-16 offsets fit 3 to 5.
    JSValue quote = evidence("c1", "microphone", "s1", 0, 3, 5, "😀");
    EXPECT_TRUE(MeetingTopicsView::passage(text, quote));
    // Half of the pair decodes to U+FFFD and never equals the stored emoji.
    EXPECT_FALSE(MeetingTopicsView::passage(text, edited(quote, {"textEnd"}, JSValue(4))));
}

// 200 units over the 1,000 at which the panel cuts a label.
const std::string kLong1200(1200, 'x');

// The defaults show the very version that detail() and record() carry. Passing another digest or
// revision changes what the renderer shows without touching the saved data.
JSValue panel(const JSValue& state, const JSValue& shown = detail(), const std::string& sha = kSha,
              std::optional<std::string> revision = kRevision) {
    // The string_view points into the by-value parameter revision, which lives until this function
    // returns and so outlasts the call.
    return MeetingTopicsView::view(state, shown, sha,
                                   revision ? std::optional<std::string_view>(*revision) : std::nullopt);
}

// Gives one flag per passage the panel kept, in panel order. Dropped passages have no entry, so an
// index here can be smaller than the index in the saved evidence. The topic must exist, since the
// lookups are dereferenced unchecked.
std::vector<bool> heres(const JSValue& view, int topicIndex) {
    std::vector<bool> out;
    for (const auto& p : *(*view["topics"]->array())[topicIndex]["passages"]->array())
        out.push_back(*p["here"]->boolean());
    return out;
}

// Each case carries its own check, because the cases look at different members of the panel. A
// member that is absent reads as a null pointer, which is how the checks tell "not there" from an
// empty value.
TEST(MeetingTopicsPanel, BuildsThePanelFromTheStateAndTheDetail) {
    const JSValue base = record();
    // An element the panel drops, a quote that does not stand, then 59 that do.
    JSValue::Array sixty;
    sixty.push_back(JSObject{{"source", JSValue("telephone")}});
    // "shop" has the right source and span but not the segment's text, so the panel shows this
    // passage without marking it as here.
    sixty.push_back(evidence("c1", "microphone", "s1", 0, 3, 7, "shop"));
    for (int i = 0; i < 59; ++i) sixty.push_back(evidence("c1", "microphone", "s1", 0, 3, 7, "ship"));
    // Both lists get the same 61 elements. If only the user's copy had them, topic and tag would
    // differ and no passage would be marked at all.
    JSValue manyPassages =
        edited(edited(base, {"effectiveTags", 0, "evidence"}, sixty), {"attempts", 0, "tags", 0, "evidence"}, sixty);
    // The order is a1 completed, a2 failed, a3 cancelled, with a2 named as active. This parts the
    // attempt that is named from the one that comes last.
    JSValue failedActive = edited(base, {"attempts", 1}, attempt("a2", {}, "failed"));
    failedActive = edited(std::move(failedActive), {"activeAttemptId"}, JSValue("a2"));
    failedActive = edited(std::move(failedActive), {"attempts", 2}, attempt("a3", {}, "cancelled"));
    JSValue failedLast =
        edited(base, {"attempts", 1}, edited(attempt("a2", {}, "failed"), {"message"}, JSValue("Model busy.")));
    // The failed attempt comes before the completed one, the reverse of failedLast, so the pair
    // shows that the order of attempts decides the status line.
    JSValue completedLast =
        edited(base, {"attempts"}, JSValue::Array{attempt("a0", {}, "failed"), (*base["attempts"]->array())[0]});
    // This message must not turn up in the status, unlike the message of a failed attempt.
    JSValue incomplete = edited(attempt("a2", {}, "incomplete"), {"message"}, JSValue("Not appended."));
    incomplete = edited(std::move(incomplete), {"progress"},
                        JSObject{{"completedChunks", JSValue(3)}, {"totalChunks", JSValue(5)}});
    JSValue running = edited(attempt("a2", {}, "processing"), {"progress"},
                             JSObject{{"completedChunks", JSValue(1)}, {"totalChunks", JSValue(4)}});
    JSValue activeRunning = edited(edited(base, {"attempts", 1}, running), {"activeAttemptId"}, JSValue("a2"));

    struct Case {
        const char* name;
        JSValue state;
        JSValue shown;
        std::function<void(const JSValue&)> check;
    };
    const std::vector<Case> cases = {
        {"nothing saved", JSObject{{"suggestion", JSValue(nullptr)}},
         edited(detail(), {"recordingStatus"}, JSValue("recording")),
         [](const JSValue& v) {
             // The whole JSON text is compared, which also fixes the order of the members, the
             // version 0 used when none is saved, and the absence of status and activeAttemptId.
             EXPECT_EQ(v.compact(), R"({"overrideVersion":0,"topics":[],"empty":"No topic analysis saved.","notes":[],)"
                                    R"("issue":"Topic analysis needs a completed recording."})");
         }},
        {"nothing suggested",
         edited(edited(base, {"effectiveTags"}, JSValue::Array{}), {"suggestion", "tags"}, JSValue::Array{}), detail(),
         [](const JSValue& v) {
             // An empty effectiveTags has two readings. With no tags in the suggestion, nothing
             // was found; with tags still there, as in the next case, the user removed them all.
             EXPECT_EQ(
                 *v["empty"]->string(),
                 "No topics were suggested. This does not confirm that the meeting had no substantive discussion.");
         }},
        {"all removed", edited(base, {"effectiveTags"}, JSValue::Array{}), detail(),
         [](const JSValue& v) { EXPECT_EQ(*v["empty"]->string(), "All suggested topics have been removed."); }},
        {"topic rules",
         edited(edited(edited(base, {"effectiveTags", 0, "label"}, JSValue("   ")), {"effectiveTags", 1, "label"},
                       JSValue(kLong1200)),
                {"effectiveTags", 2}, topic(std::string(1001, 'i').c_str(), "a1", "Dropped", {})),
         detail(),
         [](const JSValue& v) {
             // Of three topics one is left: the blank label drops the first, and the id of 1,001
             // units drops the third. The next case keeps an id of exactly 1,000.
             ASSERT_EQ(v["topics"]->array()->size(), 1u);
             // A label that is too long is cut from 1,200 to 1,000 units, whereas an id that is
             // too long drops its topic.
             EXPECT_EQ(*(*v["topics"]->array())[0]["label"]->string(), std::string(1000, 'x'));
             EXPECT_EQ(v["empty"], nullptr);
         }},
        {"id of exactly 1,000 units",
         edited(base, {"effectiveTags", 2}, topic(std::string(1000, 'i').c_str(), "a1", "Kept", {})), detail(),
         [](const JSValue& v) { EXPECT_EQ(v["topics"]->array()->size(), 3u); }},
        {"fifty passages, positions over every element", manyPassages, detail(),
         [](const JSValue& v) {
             auto here = heres(v, 0);
             ASSERT_EQ(here.size(), 50u);
             // The second shown passage is element 2: it stands, the first shown does not.
             EXPECT_FALSE(here[0]);
             // Element 0 is dropped, so the 50 shown are elements 1 to 50. Element 1 doesn't stand
             // and the other 49 do. Had the flags been looked up by shown position instead of
             // saved position, they would be off by one.
             EXPECT_EQ(std::count(here.begin(), here.end(), true), 49);
         }},
        {"passage rules",
         edited(edited(edited(base, {"effectiveTags", 0, "evidence", 0, "source"}, JSValue("phone")),
                       {"effectiveTags", 0, "evidence", 1, "startMs"}, JSValue(-1)),
                {"effectiveTags", 1, "evidence", 0, "startMs"}, JSValue(0)),
         detail(),
         [](const JSValue& v) {
             // An unknown source and a negative start each drop their passage from the panel.
             EXPECT_EQ(heres(v, 0).size(), 0u);
             // A start of 0 is allowed. The passage is still shown although it no longer agrees
             // with its segment at 2,000 ms.
             EXPECT_EQ(heres(v, 1).size(), 1u);
         }},
        {"active attempt named but failed", failedActive, detail(),
         [](const JSValue& v) {
             // An attempt counts as active only while it runs. a2 has failed, so its id isn't
             // passed on.
             EXPECT_EQ(v["activeAttemptId"], nullptr);
             // The line comes from a3, the last attempt, and not from a2, which the state names.
             EXPECT_EQ(*v["status"]->string(), "Topic analysis cancelled. No new topic set was saved.");
         }},
        {"active attempt running", activeRunning, detail(),
         [](const JSValue& v) {
             EXPECT_EQ(*v["activeAttemptId"]->string(), "a2");
             EXPECT_EQ(*v["status"]->string(), "Analyzing topics\u2026 1 of 4 transcript sections processed.");
         }},
        {"completed then failed", failedLast, detail(),
         [](const JSValue& v) {
             EXPECT_EQ(*v["status"]->string(), "Topic analysis failed. No new topic set was saved. Model busy.");
         }},
        {"failed then completed", completedLast, detail(), [](const JSValue& v) { EXPECT_EQ(v["status"], nullptr); }},
        {"incomplete message kept out", edited(base, {"attempts", 1}, incomplete), detail(),
         [](const JSValue& v) {
             // The counts are those of the attempt, 3 of 5, and "Not appended." is left out.
             EXPECT_EQ(*v["status"]->string(), "Topic analysis is incomplete. 3 of 5 transcript sections analyzed.");
         }},
        {"override version 3.5", edited(base, {"overrideVersion"}, JSValue(3.5)), detail(),
         [](const JSValue& v) { EXPECT_EQ(*v["overrideVersion"]->number(), 0); }},
        {"override version -1", edited(base, {"overrideVersion"}, JSValue(-1)), detail(),
         [](const JSValue& v) { EXPECT_EQ(*v["overrideVersion"]->number(), 0); }},
        {"override version text", edited(base, {"overrideVersion"}, JSValue("4")), detail(),
         [](const JSValue& v) { EXPECT_EQ(*v["overrideVersion"]->number(), 0); }},
        {"override version 4", edited(base, {"overrideVersion"}, JSValue(4)), detail(),
         [](const JSValue& v) { EXPECT_EQ(*v["overrideVersion"]->number(), 4); }},
        {"other locale", base, edited(detail(), {"transcript", "locale"}, JSValue("de-DE")),
         [](const JSValue& v) {
             EXPECT_EQ(*v["issue"]->string(), "Topic analysis currently supports English (US) transcripts.");
         }},
        {"recording not completed", base, edited(detail(), {"recordingStatus"}, JSValue("failed")),
         [](const JSValue& v) { EXPECT_EQ(*v["issue"]->string(), "Topic analysis needs a completed recording."); }},
        {"partial suggestion",
         edited(edited(edited(base, {"suggestion", "status"}, JSValue("incomplete")), {"suggestion", "progress"},
                       JSObject{{"completedChunks", JSValue(3)}, {"totalChunks", JSValue(5)}}),
                {"suggestion", "transcriptSha256"}, JSValue(kOtherSha)),
         detail(),
         [](const JSValue& v) {
             // Both notes are due and their order is fixed. Only the suggestion was changed here,
             // so they are drawn from it and not from the untouched copy in attempts.
             EXPECT_EQ(v["notes"]->compact(),
                       R"(["Partial topics: 3 of 5 sections analyzed. These topics cover the analyzed sections only.",)"
                       R"("These suggestions are from a different or changed transcript."])");
         }},
        {"all here for the shown version", base, detail(),
         [](const JSValue& v) {
             EXPECT_EQ(heres(v, 0), (std::vector<bool>{true, true}));
             EXPECT_EQ(v["notes"]->compact(), "[]");
             EXPECT_EQ(v["issue"], nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(panel(c.state, c.shown));
    }
}

// A passage is marked as here only if the version on screen is also that of the detail. Each call
// changes one part of the shown version and keeps record and detail matching.
TEST(MeetingTopicsPanel, MarksNothingHereForAnotherShownVersion) {
    const JSValue base = record();
    // Same digest, another revision shown: the detail is not what the renderer asked about.
    EXPECT_EQ(heres(panel(base, detail(), kSha, std::string("rev-1")), 0), (std::vector<bool>{false, false}));
    // A shown version without a revision doesn't match a detail that has one; the missing value
    // isn't treated as a wildcard.
    EXPECT_EQ(heres(panel(base, detail(), kSha, std::nullopt), 0), (std::vector<bool>{false, false}));
    EXPECT_EQ(heres(panel(base, detail(), kOtherSha), 1), (std::vector<bool>{false}));
    // The note follows the suggestion against the detail, not the shown version.
    EXPECT_EQ(panel(base, detail(), kSha, std::string("rev-1"))["notes"]->compact(), "[]");
}

TEST(MeetingTopicsPanel, CountsPrintAsTheirDigits) {
    struct Case {
        double value;
        const char* text;
    };
    // Large values are written out digit by digit, where JavaScript's own number formatting
    // changes to an exponent at 1e21. 1180591620717411303424 is 2 to the power of 70, so a double
    // holds it exactly and every digit has to appear. Negative zero prints without its sign.
    const std::vector<Case> cases = {{3, "3"},
                                     {0, "0"},
                                     {-0.0, "0"},
                                     {2.5, "2.5"},
                                     {1e21, "1000000000000000000000"},
                                     {1e22, "10000000000000000000000"},
                                     {1180591620717411303424.0, "1180591620717411303424"},
                                     {0.1, "0.1"},
                                     {-7, "-7"}};
    for (const auto& c : cases) EXPECT_EQ(MeetingTopicsView::count(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace topics_view_tests
}  // namespace orvane
