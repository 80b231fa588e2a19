/*
 * Feeds topic and chapter records into the transcript document builder and checks the annotations
 * that come out. Small factories build the records: a current suggestion, older attempts, the
 * user's edits and the list of what was shown. The builder joins these, so an edit made on an
 * older attempt can reach the current suggestion, by label for topics and by the passages cited as
 * evidence for chapters. Expected values are mostly compact JSON, which pins member order too.
 * Where history contradicts itself or evidence no longer fits the transcript, the projection fails
 * with a message that the tests compare.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TranscriptDocumentBuilderFixtures.hpp"

namespace orvane {
namespace {

using namespace builder_fixtures;
using TranscriptDocumentBuilder::chapterPassageKey;

// --- Topics ---

JSValue tag(std::string id, std::string label, JSValue::Array evidence = {}) {
    return JSObject{{"id", JSValue(std::move(id))},
                    {"label", JSValue(std::move(label))},
                    {"evidence", JSValue(std::move(evidence))}};
}
// An attempt counts for the current transcript only if its digest and revision match; the defaults
// match, and single rows change one of the two. A missing revision is passed as an empty optional,
// not as a JSON null.
JSValue attempt(std::string id, JSValue::Array tags, std::optional<std::string> revisionId = std::nullopt,
                std::string sha = transcriptSha) {
    return JSObject{{"id", JSValue(std::move(id))},
                    {"transcriptSha256", JSValue(std::move(sha))},
                    {"transcriptRevisionId", revisionId ? std::optional<JSValue>(JSValue(*revisionId)) : std::nullopt},
                    {"tags", JSValue(std::move(tags))}};
}
// The label decides what the edit does: a string renames the topic and a JSON null removes it.
// removedLabel records the wording that was taken away, which can differ from the label the tag
// was detected with.
JSValue topicEdit(std::string attemptId, std::string tagId, JSValue label,
                  std::optional<std::string> updatedAt = editedAt,
                  std::optional<std::string> removedLabel = std::nullopt) {
    return JSObject{{"attemptId", JSValue(std::move(attemptId))},
                    {"tagId", JSValue(std::move(tagId))},
                    {"label", std::move(label)},
                    {"removedLabel", removedLabel ? std::optional<JSValue>(JSValue(*removedLabel)) : std::nullopt},
                    {"updatedAt", updatedAt ? std::optional<JSValue>(JSValue(*updatedAt)) : std::nullopt}};
}
// Edited and not stale by default, the state in which the builder looks for a matching edit in the
// history.
JSValue shownTag(std::string attemptId, std::string id, std::string label, JSValue::Array evidence = {}) {
    return JSObject{{"id", JSValue(std::move(id))},
                    {"attemptId", JSValue(std::move(attemptId))},
                    {"label", JSValue(std::move(label))},
                    {"evidence", JSValue(std::move(evidence))},
                    {"edited", JSValue(true)},
                    {"stale", JSValue(false)}};
}

// The suggestion a1 with the tags t1 "Budget" (evidence "Hello") and t2 "Hiring".
JSValue topics(JSValue::Array attempts = {}, JSValue::Array overrides = {}, JSValue::Array effective = {},
               std::optional<JSValue::Array> tags = std::nullopt) {
    // An empty optional means the two usual tags, while an empty array really means no tags; the
    // row "nothing to show" depends on the difference.
    JSValue suggestion =
        attempt("a1", tags.value_or(JSValue::Array{tag("t1", "Budget", {hello()}), tag("t2", "Hiring")}));
    // Set here and not in the factory, so the older attempts carry no status.
    suggestion.object()->set("status", JSValue("completed"));
    return JSObject{{"meetingId", JSValue(meetingId)},
                    {"suggestion", std::move(suggestion)},
                    {"attempts", JSValue(std::move(attempts))},
                    {"overrides", JSValue(std::move(overrides))},
                    {"effectiveTags", JSValue(std::move(effective))}};
}

TEST(TranscriptDocumentBuilderTopicsTest, EditsAndRelabelledTopics) {
    // Expected wherever a suggested topic is hidden, either by its own edit or by one made on
    // another attempt.
    const std::string removedAt = R"({"value":{"action":"remove"},"editedAt":")" + editedAt + R"("})";
    // An empty failure means that the projection must succeed. An empty firstOverride skips that
    // check.
    struct Case {
        const char* name;
        JSValue record;
        std::string failure;
        std::string firstOverride = {};     // of t1
        std::vector<std::string> ids = {};  // every entry
    };
    // An entry's id is the text of a JSON array of attempt id and tag id, so the same tag id in
    // two attempts cannot collide.
    const std::string suggested = R"(["a1","t1"])";
    const std::string other = R"(["a1","t2"])";
    // An edit on another attempt hides a suggested topic whose label equals the edit's old, new or
    // removed wording. The comparison ignores case, character width and outer spaces, so "  ＢＵＤＧＥＴ
    // " meets "Budget". It needs a time on the edit and an attempt of the same revision and
    // digest. An edited topic of another attempt becomes an entry of its own, but only if that
    // attempt has the tag and the edit's label is exactly the one shown: "trips" against "Trips"
    // fails.
    const std::vector<Case> cases = {
        {"no edits", topics(), "", "null", {suggested, other}},
        {"removed", topics({}, {topicEdit("a1", "t1", JSValue(nullptr))}), "", removedAt, {suggested, other}},
        {"renamed",
         topics({}, {topicEdit("a1", "t1", JSValue("Costs"))}),
         "",
         R"({"value":{"action":"rename","label":"Costs"},"editedAt":")" + editedAt + R"("})",
         {suggested, other}},
        {"old label relabelled elsewhere, up to case, form and spacing",
         topics({attempt("a0", {tag("t9", "  ＢＵＤＧＥＴ ")})}, {topicEdit("a0", "t9", JSValue("Costs"))}),
         "",
         removedAt,
         {suggested, other}},
        {"label set elsewhere",
         topics({attempt("a0", {tag("t9", "Travel")})}, {topicEdit("a0", "t9", JSValue("budget"))}),
         "",
         removedAt,
         {suggested, other}},
        {"label removed elsewhere",
         topics({attempt("a0", {tag("t9", "Travel")})}, {topicEdit("a0", "t9", JSValue(nullptr), editedAt, "BUDGET")}),
         "",
         removedAt,
         {suggested, other}},
        {"relabel without a time",
         topics({attempt("a0", {tag("t9", "Budget")})}, {topicEdit("a0", "t9", JSValue("Costs"), std::nullopt)}),
         "",
         "null",
         {suggested, other}},
        {"edit of another revision's attempt",
         topics({attempt("a0", {tag("t9", "Budget")}, "r9")}, {topicEdit("a0", "t9", JSValue("Costs"))}),
         "",
         "null",
         {suggested, other}},
        {"edit of another digest's attempt",
         topics({attempt("a0", {tag("t9", "Budget")}, std::nullopt, sf::fingerprint('e'))},
                {topicEdit("a0", "t9", JSValue("Costs"))}),
         "",
         "null",
         {suggested, other}},
        {"edit of an unknown attempt",
         topics({}, {topicEdit("a7", "t1", JSValue(nullptr))}),
         "",
         "null",
         {suggested, other}},
        {"edited topic of another attempt",
         topics({attempt("a0", {tag("t9", "Travel", {second()})})}, {topicEdit("a0", "t9", JSValue("Trips"))},
                {shownTag("a0", "t9", "Trips", {second()})}),
         "",
         "null",
         {suggested, other, R"(["a0","t9"])"}},
        {"edited topic whose label differs in case",
         topics({attempt("a0", {tag("t9", "Travel")})}, {topicEdit("a0", "t9", JSValue("Trips"))},
                {shownTag("a0", "t9", "trips")}),
         "The topic edit has no matching source history."},
        {"edited topic whose attempt lacks the tag",
         topics({attempt("a0", {tag("t8", "Travel")})}, {topicEdit("a0", "t9", JSValue("Trips"))},
                {shownTag("a0", "t9", "Trips")}),
         "The topic edit has no matching source history."},
        {"edited topic without its edit",
         topics({attempt("a0", {tag("t9", "Travel")})}, {}, {shownTag("a0", "t9", "Trips")}),
         "The topic edit has no matching source history."},
        {"edited topic removed",
         topics({attempt("a0", {tag("t9", "Travel")})}, {topicEdit("a0", "t9", JSValue(nullptr))},
                {shownTag("a0", "t9", "Trips")}),
         "The topic edit has no matching source history."},
        {"edited topic of another revision",
         topics({attempt("a0", {tag("t9", "Travel")}, "r9")}, {topicEdit("a0", "t9", JSValue("Trips"))},
                {shownTag("a0", "t9", "Wrong")}),
         "",
         "null",
         {suggested, other}},
        {"stale or unedited topics are skipped",
         topics({attempt("a0", {tag("t9", "Travel")})}, {},
                {with(shownTag("a0", "t9", "Trips"), {"stale"}, JSValue(true)),
                 with(shownTag("a0", "t9", "Trips"), {"edited"}, JSValue(false)), shownTag("a1", "t1", "Budget")}),
         "",
         "null",
         {suggested, other}},
        {"nothing to show", topics({}, {}, {}, JSValue::Array{}), "", "", {}},
        {"ids print their members",
         topics({}, {}, {}, JSValue::Array{tag("t3", "Budget")}),
         "",
         "null",
         {R"(["a1","t3"])"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JSValue made;
        // The projection is assigned inside the callback so that its result stays usable after the
        // message has been compared.
        EXPECT_EQ(failure([&] { made = projectMeeting(detail(), JSObject{{"topics", c.record}}); }), c.failure);
        // A failed projection left nothing in made to look into.
        if (!c.failure.empty()) continue;
        const JSValue& value = at(made, {"topics", "value"});
        std::vector<std::string> ids;
        // Collects the ids in output order, so the comparison also proves that suggested topics
        // come before those of other attempts.
        for (const JSValue& entry : *at(value, {"topics"}).array()) ids.push_back(*at(entry, {"id"}).string());
        EXPECT_EQ(ids, c.ids);
        // The row without topics has no entry 0, and indexing it would fail for the wrong reason.
        if (!c.firstOverride.empty()) {
            EXPECT_EQ(at(value, {"topics", 0, "override"}).compact(), c.firstOverride);
        }
        // Stays with the current suggestion even when an entry comes from "a0".
        EXPECT_EQ(at(value, {"provenance", "attemptId"}), JSValue("a1"));
    }
}

// Follows one topic of an older attempt through the projection. It lands at index 2, behind the
// two tags of the suggestion.
TEST(TranscriptDocumentBuilderTopicsTest, EntriesCarryTheirEvidenceAndEdits) {
    const JSValue made =
        projectMeeting(detail(), JSObject{{"topics", topics({attempt("a0", {tag("t9", "Travel", {second()})})},
                                                            {topicEdit("a0", "t9", JSValue("Trips"))},
                                                            {shownTag("a0", "t9", "Trips", {second()})})}});
    const JSValue& entries = at(made, {"topics", "value", "topics"});
    // Evidence must refer to the very text revision that this projection produced, so the
    // reference is read from the result and not spelled out.
    const std::string textRef = at(made, {"text", "ref"}).compact();
    // The id shows escaped quotes because it is a string that itself holds JSON. "Hello" is
    // located as the units 0 to 5 of s1.
    EXPECT_EQ(at(entries, {0}).compact(),
              R"({"id":"[\"a1\",\"t1\"]","detectedLabel":"Budget","override":null,"evidence":[{"revision":)" + textRef +
                  R"(,"passages":[{"trackId":"microphone","segmentId":"s1","textRange":{"start":0,"end":5}}]}]})");
    // The label the attempt detected, not the "Trips" shown to the user; the new wording lives in
    // the override alone.
    EXPECT_EQ(at(entries, {2, "detectedLabel"}), JSValue("Travel"));
    EXPECT_EQ(at(entries, {2, "override"}).compact(),
              R"({"value":{"action":"rename","label":"Trips"},"editedAt":")" + editedAt + R"("})");
    // The evidence of the older attempt is carried over with the entry and points at the second
    // segment.
    EXPECT_EQ(at(entries, {2, "evidence", 0, "passages", 0, "segmentId"}), JSValue("s2"));
    // Topics make no claim about how much of the transcript was analysed.
    EXPECT_EQ(at(made, {"topics", "value", "coverage"}), TranscriptDocumentBuilder::unknownCoverage());
}

// --- Chapters ---

TEST(TranscriptDocumentBuilderChaptersTest, PassageKeysMergeTouchingPassages) {
    // Wraps the evidence in a bare chapter. The id given here does not show up in any key, which
    // is what lets chapters of different attempts match.
    auto keyOf = [](JSValue::Array evidence) {
        return chapterPassageKey(JSObject{{"id", JSValue("ch1")}, {"evidence", JSValue(std::move(evidence))}});
    };
    // The two pieces touch: one ends at 5 where the other starts, and both carry the times of the
    // whole segment.
    const JSValue first = passage("s1", 0, 5, "Hello", 0, 1000);
    const JSValue rest = passage("s1", 5, 11, " world", 0, 1000);
    // A group lists digest, revision, source, segment, text start and end, start and end time, and
    // then the text. The merged one spans 0 to 11 with the two texts joined.
    const std::string merged = R"([[")" + transcriptSha + R"(",null,"microphone","s1",0,11,0,1000,"Hello world"]])";
    // Groups is the number of passages left after merging; the key is already computed while the
    // table is built.
    struct Case {
        const char* name;
        std::string key;
        std::size_t groups;
    };
    // Passages merge only if they are neighbours in the list, meet exactly in the text and agree
    // in revision and times. A start of 6 after an end of 5, or an end time of 1001 instead of
    // 1000, is enough to keep them apart, and a foreign segment in between yields three groups.
    const std::vector<Case> cases = {
        {"touching", keyOf({first, rest}), 1},
        {"a gap", keyOf({first, with(rest, {"textStart"}, JSValue(6))}), 2},
        {"another revision", keyOf({first, with(rest, {"transcriptRevisionId"}, JSValue("r1"))}), 2},
        {"other times", keyOf({first, with(rest, {"endMs"}, JSValue(1001))}), 2},
        {"another segment between", keyOf({first, second(), rest}), 3},
        {"one passage", keyOf({first}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The key is itself JSON, so parsing it gives the number of groups.
        EXPECT_EQ(JSValue::parse(c.key).array()->size(), c.groups);
    }
    EXPECT_EQ(keyOf({first, rest}), merged);
    // The same two passages with one unit missing between them: each keeps its own range and text.
    EXPECT_EQ(keyOf({first, with(rest, {"textStart"}, JSValue(6))}),
              R"([[")" + transcriptSha + R"(",null,"microphone","s1",0,5,0,1000,"Hello"],[")" + transcriptSha +
                  R"(",null,"microphone","s1",6,11,0,1000," world"]])");

    // Falsy revision ids key as null; a truthy one is kept whatever its type.
    for (const JSValue& revision : {JSValue(""), JSValue(nullptr), JSValue(0), JSValue(false)}) {
        // Only the first passage is changed, and it still merges with the second, so a falsy
        // revision id cannot split a group.
        EXPECT_EQ(keyOf({with(first, {"transcriptRevisionId"}, revision), rest}), merged) << revision.compact();
    }
    // Leaving the member out has the same effect as a falsy value.
    EXPECT_EQ(keyOf({with(first, {"transcriptRevisionId"}, std::nullopt), rest}), merged);
    // The 7 stands without quotes: the value enters the key as it is and is not turned into a
    // string.
    EXPECT_NE(keyOf({with(first, {"transcriptRevisionId"}, JSValue(7))}).find(R"(",7,"microphone")"),
              std::string::npos);

    // A chapter with no usable evidence gets the empty key instead of an error; the next checks
    // extend this to a missing member, a member that is not an array and a chapter that is not an
    // object.
    EXPECT_EQ(keyOf({}), "[]");
    EXPECT_EQ(chapterPassageKey(JSObject{{"id", JSValue("ch1")}}), "[]");
    EXPECT_EQ(chapterPassageKey(JSObject{{"evidence", JSValue("x")}}), "[]");
    EXPECT_EQ(chapterPassageKey(JSValue(5)), "[]");
    // An entry that is not an object still counts as a group, with null for each field and an
    // empty text, so it does not look like missing evidence.
    EXPECT_EQ(keyOf({JSValue(3)}), R"([[null,null,null,null,null,null,null,null,""]])");
    // Offsets are copied without rounding.
    EXPECT_NE(keyOf({with(first, {"textStart"}, JSValue(0.5))}).find(R"("s1",0.5,5,)"), std::string::npos);
}

// The times are given separately from the evidence and end up as the chapter's meeting range.
JSValue chapter(std::string id, std::string heading, JSValue::Array evidence, double startMs, double endMs) {
    return JSObject{{"id", JSValue(std::move(id))},
                    {"heading", JSValue(std::move(heading))},
                    {"startMs", JSValue(startMs)},
                    {"endMs", JSValue(endMs)},
                    {"evidence", JSValue(std::move(evidence))}};
}
// Carries a time in every case, unlike a topic edit, where it can be left out.
JSValue headingEdit(std::string attemptId, std::string chapterId, std::string heading) {
    return JSObject{{"attemptId", JSValue(std::move(attemptId))},
                    {"chapterId", JSValue(std::move(chapterId))},
                    {"heading", JSValue(std::move(heading))},
                    {"updatedAt", JSValue(editedAt)}};
}
// With these defaults the builder demands a heading edit that explains what was shown.
JSValue shownChapter(std::string attemptId, std::string id, std::string heading, bool edited = true) {
    return JSObject{{"id", JSValue(std::move(id))},
                    {"attemptId", JSValue(std::move(attemptId))},
                    {"stale", JSValue(false)},
                    {"edited", JSValue(edited)},
                    {"heading", JSValue(std::move(heading))}};
}

// Suggestion c2 with chapter ch1 "Opening" over "Hello" (chunk c0) and ch2
// "Plans" over "Second" (chunk c1).
JSValue chaptersRecord(JSValue::Array attempts = {}, JSValue::Array overrides = {}, JSValue::Array shown = {},
                       std::optional<JSValue> coverage = std::nullopt, std::optional<JSValue> progress = std::nullopt) {
    // The chunk ids on the evidence tie the chapters to the plan: with coverage present, c0 is
    // known through the first chapter and c1 through the second. An absent coverage or progress is
    // passed on as an empty optional, which the coverage table needs to tell from null.
    return JSObject{
        {"meetingId", JSValue(meetingId)},
        {"suggestion",
         JSObject{{"id", JSValue("c2")},
                  {"status", JSValue("completed")},
                  {"transcriptSha256", JSValue(transcriptSha)},
                  {"analysisVersion", JSValue("chapters-v1")},
                  {"chapters", JSValue(JSValue::Array{chapter("ch1", "Opening", {hello("c0")}, 0, 1000),
                                                      chapter("ch2", "Plans", {second("c1")}, 1000, 2000)})},
                  {"unsectioned", JSValue(JSValue::Array{})},
                  {"coverage", std::move(coverage)},
                  {"progress", std::move(progress)}}},
        {"attempts", JSValue(std::move(attempts))},
        {"overrides", JSValue(std::move(overrides))},
        {"effectiveChapters", JSValue(std::move(shown))}};
}

// s1 and s2 as before, a provisional s3 and a blank s4.
JSValue chapterTranscript() {
    // The last two segments must stay out of the coverage scope: one is not final and the other
    // holds nothing but white space.
    return transcript({segment("s1", 0, 1000, "Hello world"), segment("s2", 1000, 2000, "Second line"),
                       segment("s3", 2000, 3000, "maybe", "microphone", JSValue(false)),
                       segment("s4", 3000, 4000, " \n ")});
}

// Planned chunks are numbered from c0 up to the planned total, and each needs at least one
// passage, from a chapter or a gap, to be placed in the transcript. If one of them has none, the
// whole coverage is unknown.
TEST(TranscriptDocumentBuilderChaptersTest, CoverageOfTheAnalysedChunks) {
    // The reason may be absent, which is a different case from a reason with another text.
    auto gap = [](std::string chunkId, std::optional<std::string> reason, JSValue::Array evidence = {}) {
        return JSValue(JSObject{{"chunkId", JSValue(std::move(chunkId))},
                                {"reason", reason ? std::optional<JSValue>(JSValue(*reason)) : std::nullopt},
                                {"evidence", JSValue(std::move(evidence))}});
    };
    auto covered = [](JSValue::Array gaps, JSValue::Array accepted) {
        return JSValue(
            JSObject{{"gaps", JSValue(std::move(gaps))}, {"acceptedChunkIds", JSValue(std::move(accepted))}});
    };
    // Takes a double so that a fractional plan such as 1.9 can be tried.
    auto chunks = [](double total) { return JSValue(JSObject{{"totalChunks", JSValue(total)}}); };
    struct Case {
        const char* name;
        std::optional<JSValue> coverage;
        std::optional<JSValue> progress;
        std::string units;  // "unknown" or the compact [[id, outcome, reasonCode, passages]...]
    };
    // Acceptance comes first: an accepted chunk is usable even if a gap names it, though the gap's
    // reason is kept. Otherwise the reason "not-processed" becomes the outcome, and any other
    // reason, or none, means failed. A plan of 1.9 is cut to 1 and yields c0 alone; zero, negative
    // or missing plans yield no units. A passage present both in a chapter and in a gap counts
    // once, so c1 ends up with 2 passages, the whole of second() and "line".
    const std::vector<Case> cases = {
        {"absent", std::nullopt, chunks(2), "unknown"},
        {"null", JSValue(nullptr), chunks(2), "unknown"},
        {"false", JSValue(false), chunks(2), "unknown"},
        {"no chunks planned", covered({}, {}), chunks(0), "[]"},
        {"negative plan", covered({}, {}), chunks(-1), "[]"},
        {"no progress", covered({}, {}), std::nullopt, "[]"},
        {"both accepted", covered({}, {JSValue("c0"), JSValue("c1")}), chunks(2),
         R"([["c0","usable",null,1],["c1","usable",null,1]])"},
        {"fractional plan truncated", covered({}, {JSValue("c0"), JSValue("c1")}), chunks(1.9),
         R"([["c0","usable",null,1]])"},
        {"a chunk without passages", covered({}, {JSValue("c0")}), chunks(3), "unknown"},
        {"accepted and a gap", covered({gap("c1", "model-timeout")}, {JSValue("c0"), JSValue("c1")}), chunks(2),
         R"([["c0","usable",null,1],["c1","usable","model-timeout",1]])"},
        {"gap not processed", covered({gap("c1", "not-processed")}, {JSValue("c0")}), chunks(2),
         R"([["c0","usable",null,1],["c1","not-processed","not-processed",1]])"},
        {"gap with another reason", covered({gap("c1", "model-timeout")}, {JSValue("c0")}), chunks(2),
         R"([["c0","usable",null,1],["c1","failed","model-timeout",1]])"},
        {"gap without reason", covered({gap("c1", std::nullopt)}, {JSValue("c0")}), chunks(2),
         R"([["c0","usable",null,1],["c1","failed",null,1]])"},
        {"no gap, not accepted", covered({}, {JSValue("c0")}), chunks(2),
         R"([["c0","usable",null,1],["c1","failed",null,1]])"},
        {"passage repeated in a gap",
         covered({gap("c1", "not-processed", {second("c1"), passage("s2", 7, 11, "line", 1000, 2000, "c1")})},
                 {JSValue("c0")}),
         chunks(2), R"([["c0","usable",null,1],["c1","not-processed","not-processed",2]])"},
        {"gap passages alone make a chunk known",
         covered({gap("c2", "not-processed", {passage("s2", 7, 11, "line", 1000, 2000, "c2")})},
                 {JSValue("c0"), JSValue("c1")}),
         chunks(3), R"([["c0","usable",null,1],["c1","usable",null,1],["c2","not-processed","not-processed",1]])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JSValue made = projectMeeting(detail(chapterTranscript()),
                                            JSObject{{"chapters", chaptersRecord({}, {}, {}, c.coverage, c.progress)}});
        const JSValue& coverage = at(made, {"chapters", "value", "coverage"});
        // Unknown coverage is compared whole, and there are no units to go through.
        if (c.units == "unknown") {
            EXPECT_EQ(coverage, TranscriptDocumentBuilder::unknownCoverage());
            continue;
        }
        // Ends the test on failure because the reads below need the members that known coverage
        // has.
        ASSERT_EQ(at(coverage, {"knowledge"}), JSValue("known"));
        // Taken from the analysis version of the suggestion.
        EXPECT_EQ(at(coverage, {"planVersion"}), JSValue("chapters-v1"));
        JSValue::Array units;
        for (const JSValue& unit : *at(coverage, {"units"}).array()) {
            // Reduces a unit to its id, outcome, reason and number of passages, so that a row fits
            // on one line of the table.
            units.push_back(JSValue::Array{at(unit, {"id"}), at(unit, {"outcome"}), at(unit, {"reasonCode"}),
                                           JSValue(at(unit, {"target", "passages"}).array()->size())});
        }
        EXPECT_EQ(JSValue(std::move(units)).compact(), c.units);
        // Only final segments with text are in scope.
        std::vector<std::string> scope;
        // Each scope entry is expected to hold the full text of one segment, as the ranges 0 to 11
        // show.
        for (const JSValue& selection : *at(coverage, {"scope"}).array()) {
            scope.push_back(at(selection, {"passages", 0}).compact());
        }
        EXPECT_EQ(scope, (std::vector<std::string>{
                             R"({"trackId":"microphone","segmentId":"s1","textRange":{"start":0,"end":11}})",
                             R"({"trackId":"microphone","segmentId":"s2","textRange":{"start":0,"end":11}})"}));
    }
}

// An edit names an attempt and a chapter. That chapter is looked up, its passage key computed, and
// the new heading given to the suggested chapter with the same key.
TEST(TranscriptDocumentBuilderChaptersTest, HeadingEditsFollowThePassageKey) {
    const std::string renamed = R"({"value":"Welcome","editedAt":")" + editedAt + R"("})";
    // Both chapters are checked in each row, with null as the default for the second, so an edit
    // that reaches the wrong chapter is noticed.
    struct Case {
        const char* name;
        JSValue record;
        std::string failure;
        std::string firstOverride = {};
        std::string secondOverride = "null";
    };
    // Cites the same words as ch1 but from chunk c4 instead of c0, and under another id and
    // heading. The edit still carries over because none of these is part of the key.
    const JSValue older = JSObject{
        {"id", JSValue("c1")}, {"chapters", JSValue(JSValue::Array{chapter("old", "Start", {hello("c4")}, 0, 1000)})}};
    // When two edits reach the same chapter, the one later in the list wins; both have the same
    // time here, so position decides. An edit on an unknown chapter or attempt is ignored. A
    // chapter of the suggestion shown as edited is held to the history: without an edit, or with
    // "Hello" shown where the edit says "Welcome", the projection fails.
    const std::vector<Case> cases = {
        {"no edits", chaptersRecord(), "", "null"},
        {"edit of the suggestion", chaptersRecord({}, {headingEdit("c2", "ch1", "Welcome")}), "", renamed},
        {"edit on an older attempt's chapter with the same evidence",
         chaptersRecord({older}, {headingEdit("c1", "old", "Welcome")}), "", renamed},
        {"edit found nowhere",
         chaptersRecord({older}, {headingEdit("c1", "gone", "Welcome"), headingEdit("c9", "ch1", "Welcome")}), "",
         "null"},
        {"later edit wins",
         chaptersRecord({older}, {headingEdit("c2", "ch1", "First"), headingEdit("c1", "old", "Welcome")}), "",
         renamed},
        {"shown as edited with its heading",
         chaptersRecord({}, {headingEdit("c2", "ch1", "Welcome")}, {shownChapter("c2", "ch1", "Welcome")}), "",
         renamed},
        {"shown as edited with another heading",
         chaptersRecord({}, {headingEdit("c2", "ch1", "Welcome")}, {shownChapter("c2", "ch1", "Hello")}),
         "The chapter edit has no matching source history."},
        {"shown as edited without an edit", chaptersRecord({}, {}, {shownChapter("c2", "ch2", "Plans")}),
         "The chapter edit has no matching source history."},
        {"stale or other attempts' shown chapters are not checked",
         chaptersRecord(
             {}, {}, {with(shownChapter("c2", "ch1", "X"), {"stale"}, JSValue(true)), shownChapter("c1", "ch1", "X")}),
         "", "null"},
        {"an edit applies without a shown chapter", chaptersRecord({}, {headingEdit("c2", "ch2", "Welcome")}), "",
         "null", renamed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JSValue made;
        // An empty expected message stands for success, as in the topics table.
        EXPECT_EQ(failure([&] { made = projectMeeting(detail(), JSObject{{"chapters", c.record}}); }), c.failure);
        if (!c.failure.empty()) continue;
        const JSValue& chapters = at(made, {"chapters", "value", "chapters"});
        // Output keeps the order of the suggestion, so index 0 is ch1 and index 1 is ch2.
        EXPECT_EQ(at(chapters, {0, "headingOverride"}).compact(), c.firstOverride);
        EXPECT_EQ(at(chapters, {1, "headingOverride"}).compact(), c.secondOverride);
    }
}

// Without evidence both chapters have the key "[]", so an edit made on either applies to both.
TEST(TranscriptDocumentBuilderChaptersTest, ChaptersWithoutEvidenceShareEdits) {
    JSValue record = chaptersRecord({}, {headingEdit("c2", "ch1", "Welcome")});
    // One chapter gets an empty array and the other, on the next line, no member at all; both
    // forms have to lead to the same key.
    record = with(std::move(record), {"suggestion", "chapters", 0, "evidence"}, JSValue(JSValue::Array{}));
    record = with(std::move(record), {"suggestion", "chapters", 1, "evidence"}, std::nullopt);
    // Calls the chapter step directly, with a stub in place of the function that turns evidence
    // into a selection, so no transcript is needed.
    const JSValue value = TranscriptDocumentBuilder::chapterAnnotations(
        record, {}, TranscriptDocumentBuilder::legacyProvenance({}), JSValue(nullptr), {},
        [](const JSValue::Array&) { return JSValue(JSObject{}); });
    EXPECT_EQ(at(value, {"chapters", 0, "headingOverride", "value"}), JSValue("Welcome"));
    // The edit names ch1 alone, and it reaches ch2 through the shared key.
    EXPECT_EQ(at(value, {"chapters", 1, "headingOverride", "value"}), JSValue("Welcome"));
}

// Looks at a complete chapter value, then at the two edges: a suggestion without an id and
// evidence that does not fit.
TEST(TranscriptDocumentBuilderChaptersTest, AnnotationValue) {
    JSValue record = chaptersRecord({}, {headingEdit("c2", "ch1", "Welcome")});
    // "line" occupies the units 7 to 11 of "Second line", so the passage agrees with its segment.
    record = with(std::move(record), {"suggestion", "unsectioned"},
                  JSValue(JSValue::Array{passage("s2", 7, 11, "line", 1000, 2000)}));
    const JSValue made = projectMeeting(detail(), JSObject{{"chapters", record}});
    const JSValue& value = at(made, {"chapters", "value"});
    const std::string textRef = at(made, {"text", "ref"}).compact();
    // The detected heading is kept next to the override and not replaced by it, and the range
    // comes from the chapter's own times.
    EXPECT_EQ(at(value, {"chapters", 0}).compact(),
              R"({"id":"ch1","detectedHeading":"Opening","headingOverride":{"value":"Welcome","editedAt":")" +
                  editedAt + R"("},"text":{"revision":)" + textRef +
                  R"(,"passages":[{"trackId":"microphone","segmentId":"s1","textRange":{"start":0,"end":5}}]},)"
                  R"("meetingRange":{"startMs":0,"endMs":1000}})");
    EXPECT_EQ(at(value, {"unsectioned"}).array()->size(), 1u);
    // The unsectioned passage is located in the text in the same way as chapter evidence.
    EXPECT_EQ(at(value, {"unsectioned", 0, "passages", 0, "textRange"}).compact(), R"({"start":7,"end":11})");
    EXPECT_EQ(at(value, {"provenance", "attemptId"}), JSValue("c2"));

    // Without a suggestion id the provenance has no attempt id at all.
    const JSValue bare = TranscriptDocumentBuilder::chapterAnnotations(
        with(chaptersRecord(), {"suggestion", "id"}, std::nullopt), {}, TranscriptDocumentBuilder::legacyProvenance({}),
        JSValue(nullptr), {}, [](const JSValue::Array&) { return JSValue(JSObject{}); });
    // Tests for the member itself, because reading a null would not show whether it was left out.
    EXPECT_FALSE(has(at(bare, {"provenance"}), "attemptId"));
    // The missing id costs the provenance one member and the chapters nothing.
    EXPECT_EQ(at(bare, {"chapters"}).array()->size(), 2u);

    // Evidence that no longer fits the transcript ends the projection.
    EXPECT_EQ(failure([&] {
                  // "lane" is as long as "line" and the offsets stay the same, so the comparison
                  // of the text alone can catch it.
                  projectMeeting(
                      detail(),
                      JSObject{{"chapters", with(record, {"suggestion", "unsectioned", 0, "text"}, JSValue("lane"))}});
              }),
              "Enrichment evidence does not match its source passage.");
}

}  // namespace
}  // namespace orvane
