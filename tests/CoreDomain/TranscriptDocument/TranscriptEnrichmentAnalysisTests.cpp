/*
 * Runs the enrichment reader over hand-built chapter and topic attempts and checks which attempt
 * it shows, how user overrides change the effective list, and which message a bad record gives.
 * Small builders stamp attempts with the transcript digest, because the reader passes over
 * attempts that belong to another revision. Table cases put one record into a fresh Records, pass
 * its sources to the reader, and compare the failure text, where an empty text means success.
 * Successful chapter and topic results then go through Reader::verify, so what the reader produces
 * must also be accepted there. The last test reads the kinds together and checks that a failing
 * kind is named without losing the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "CoreDomain/Analysis/AnalysisFixtures.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerProvisionalNames.hpp"
#include "TranscriptEnrichmentFixtures.hpp"

namespace orvane {
namespace {

namespace af = analysis_fixtures;
namespace bf = builder_fixtures;
using namespace enrichment_fixtures;
namespace Reader = TranscriptEnrichmentReader;

// --- Sources and the revision test ---

TEST(TranscriptEnrichmentRevisionTest, AttemptsBelongToOneRevision) {
    // The four details differ only in identity: a digest without a revision id, the same with an
    // explicit null id, a digest with id "r1", and one built with no digest at all.
    const JSObject original = detailOf(bf::plainTranscript());
    JSObject nullRevision = original;
    nullRevision.set("transcriptRevisionId", JSValue(nullptr));
    const JSObject revised = detailOf(bf::plainTranscript(), bf::transcriptSha, "r1");
    JSObject bare = detailOf(bf::plainTranscript(), std::nullopt);
    const std::string sha = bf::transcriptSha;
    struct Case {
        const char* name;
        const JSObject* detail;
        JSValue value;
        bool matches;
    };
    // Revision id and digest must both agree. An absent id and a null id are not symmetric: a
    // detail holding null accepts a value that lacks the member, but not a value that itself holds
    // null. A value that is not an object has neither member, so it matches only the detail that
    // has no identity either.
    const std::vector<Case> cases = {
        {"same revision", &revised, bf::json(R"({"transcriptRevisionId":"r1","transcriptSha256":")" + sha + R"("})"),
         true},
        {"another revision", &revised, bf::json(R"({"transcriptRevisionId":"r2","transcriptSha256":")" + sha + R"("})"),
         false},
        {"another digest", &revised, bf::json(R"({"transcriptRevisionId":"r1","transcriptSha256":"x"})"), false},
        {"a revision id against the original", &original,
         bf::json(R"({"transcriptRevisionId":"r1","transcriptSha256":")" + sha + R"("})"), false},
        {"no revision id against the original", &original, bf::json(R"({"transcriptSha256":")" + sha + R"("})"), true},
        {"detail null, value without the member", &nullRevision, bf::json(R"({"transcriptSha256":")" + sha + R"("})"),
         true},
        {"detail null, value holding null", &nullRevision,
         bf::json(R"({"transcriptRevisionId":null,"transcriptSha256":")" + sha + R"("})"), false},
        {"not an object, detail with a digest", &original, JSValue(7), false},
        {"not an object, detail without identity", &bare, JSValue(7), true},
        {"list, detail without identity", &bare, bf::json("[]"), true},
    };
    for (const Case& c : cases) EXPECT_EQ(Reader::matches(*c.detail, c.value), c.matches) << c.name;

    // One truthiness rule serves the reader.
    struct Truth {
        JSValue value;
        bool truthy;
    };
    // The rule is that of JavaScript: empty lists and objects count as true, and so does the
    // non-empty string "0", while 0, NaN, "", null and false do not.
    const std::vector<Truth> truths = {
        {JSValue(0), false},     {JSValue(std::numeric_limits<double>::quiet_NaN()), false},
        {JSValue(""), false},    {JSValue(nullptr), false},
        {JSValue(false), false}, {bf::json("[]"), true},
        {bf::json("{}"), true},  {JSValue("0"), true},
        {JSValue(-1), true},
    };
    for (const Truth& t : truths) EXPECT_EQ(SpeakerProvisionalNames::isTruthy(&t.value), t.truthy) << t.value.compact();
    // A null pointer stands for an absent member, as member lookup gives one when the name is not
    // there, and it counts as false.
    EXPECT_FALSE(SpeakerProvisionalNames::isTruthy(nullptr));
}

// --- Chapters and topics ---

JSValue forDetail(JSValue attempt) {
    // Without this digest the attempt would fail Reader::matches and be passed over, so a case
    // would end with a null suggestion instead of testing its own rule.
    return af::with(std::move(attempt), "transcriptSha256", JSValue(bf::transcriptSha));
}

// A completed chapter attempt over the plain transcript: "Opening" (s1) and "Next" (s2).
JSValue chapterAttempt(const std::string& id, std::optional<std::string> revisionId = std::nullopt) {
    // Evidence is taken from the planned passages, not written by hand, so it agrees with what the
    // reader checks against the transcript. The plain transcript must plan at least two passages,
    // as p[0] and p[1] are read unchecked.
    const std::vector<JSValue> p = af::plannedPassages(bf::plainTranscript(), bf::transcriptSha);
    JSValue attempt = forDetail(af::chapterAttempt(
        id, "completed", 1, 1, {af::chapter("c1", "Opening", {p[0]}), af::chapter("c2", "Next", {p[1]})}));
    // Left out by default, so the attempt belongs to a detail without a revision id; passing "r9"
    // makes it foreign to that detail.
    if (revisionId) attempt = af::with(attempt, "transcriptRevisionId", JSValue(*revisionId));
    return attempt;
}

// Order matters in both lists: the later of two completed attempts is shown, and the later of two
// overrides of one chapter wins.
JSValue chapterRecord(JSValue::Array attempts, JSValue::Array overrides = {}) {
    return af::overridesRecord(bf::meetingId, std::move(attempts), std::move(overrides));
}

// A completed topic attempt: "Budget" (evidence "Hello" of s1) and "Hiring" ("Second" of s2).
JSValue topicAttempt(const std::string& id, JSValue::Array tags = {}) {
    // An empty list means the default pair, so this helper cannot build an attempt without tags.
    if (tags.empty()) {
        tags = {af::topicTag("t1", "Budget", {bf::hello("c0")}), af::topicTag("t2", "Hiring", {bf::second("c0")})};
    }
    return forDetail(af::topicAttempt(id, "completed", 1, 1, std::move(tags)));
}

// Values are returned as compact JSON, so expected strings carry their quotes, as in
// "\"Opening\"", and flags read as true or false. An entry without the member gives "-". The list
// itself must exist and be an array, since both are dereferenced directly.
std::vector<std::string> labelsOf(const JSValue& enrichment, std::string_view list, std::string_view member) {
    std::vector<std::string> out;
    for (const JSValue& entry : *enrichment[list]->array()) {
        const JSValue* value = entry[member];
        out.push_back(value ? value->compact() : "-");
    }
    return out;
}

TEST(TranscriptEnrichmentAnalysisTest, ChaptersChooseCheckAndOverride) {
    const JSObject detail = detailOf(bf::plainTranscript());
    // A long transcript planned into two chunks, for an incomplete attempt of one.
    const JSValue longTranscript = bf::transcript({bf::segment("s1", 0, 1000, std::string(3000, 'a') + "."),
                                                   bf::segment("s2", 1000, 2000, std::string(3000, 'b') + ".")});
    // Each segment holds 3001 characters, 3000 letters and a full stop, which splits the plan in
    // two. The assertion stops the test here if the planner's limits change, before lp[1] is used
    // and the attempts below lose their meaning.
    std::size_t chunks = 0;
    const std::vector<JSValue> lp = af::plannedPassages(longTranscript, bf::transcriptSha, &chunks);
    ASSERT_EQ(chunks, 2u);
    // One chapter covers chunk 0 and a refused gap accounts for chunk 1, so together they cover
    // the whole plan although the attempt is incomplete.
    JSValue partial = forDetail(af::chapterAttempt("p1", "incomplete", 2, 1, {af::chapter("c1", "First", {lp[0]})}, {},
                                                   af::coverageOf({0}, {af::chapterGap(1, "refused", {lp[1]})})));
    // The same attempt citing its first passage with one letter changed.
    JSValue changed = lp[0];
    // The text keeps its length of 3001 characters, so only a comparison of the text itself can
    // tell the passage from the planned one.
    changed.object()->set("text", JSValue("c" + std::string(2999, 'a') + "."));
    JSValue uncovering =
        forDetail(af::chapterAttempt("p2", "incomplete", 2, 1, {af::chapter("c1", "First", {changed})}, {},
                                     af::coverageOf({0}, {af::chapterGap(1, "refused", {lp[1]})})));
    const JSObject longDetail = detailOf(longTranscript);

    // Defaults let a failing case stop after its message. Empty headings still assert that there
    // are no effective chapters, whereas an empty edited list means the flags are not checked.
    struct Case {
        const char* name;
        const JSObject* detail;
        JSValue record;
        std::string failure;
        std::string suggestion = {};             // its "id", "null" for none
        std::vector<std::string> headings = {};  // effective chapters
        std::vector<std::string> edited = {};
    };
    // Completed attempts beat incomplete ones whatever their order: p9 comes last, yet a2 is
    // shown. The foreign plan case carries the right digest and progress of 2 of 2, so it passes
    // the revision test and fails on its evidence. An override of a0 reaches a1 when both are of
    // this revision and cite the same passages, giving "Kept" then "Next"; if a0 belongs to "r9"
    // it changes nothing.
    const std::vector<Case> cases = {
        {"no attempt of the revision", &detail, chapterRecord({chapterAttempt("x", "r9")}), "", "null", {}},
        {"the later of two completed, not an incomplete after them",
         &detail,
         chapterRecord({chapterAttempt("a1"), chapterAttempt("a2"), af::with(partial, "id", JSValue("p9"))}),
         "",
         "\"a2\"",
         {"\"Opening\"", "\"Next\""}},
        {"only an incomplete usable attempt, covering the plan",
         &longDetail,
         chapterRecord({partial}),
         "",
         "\"p1\"",
         {"\"First\""}},
        {"only an incomplete attempt that does not cover the plan", &longDetail, chapterRecord({uncovering}),
         "Chapter evidence does not match its transcript."},
        {"a completed attempt of another transcript's plan", &longDetail,
         chapterRecord({af::with(chapterAttempt("a1"), "progress", af::progress(2, 2))}),
         "Chapter evidence does not match its transcript."},
        {"an override of another revision's attempt does nothing",
         &detail,
         chapterRecord({chapterAttempt("a1"), chapterAttempt("a0", "r9")},
                       {af::chapterOverride("a0", "c1", "Renamed")}),
         "",
         "\"a1\"",
         {"\"Opening\"", "\"Next\""},
         {"false", "false"}},
        {"two overrides of one chapter: the later wins",
         &detail,
         chapterRecord({chapterAttempt("a1")},
                       {af::chapterOverride("a1", "c2", "First try"), af::chapterOverride("a1", "c2", "Second try")}),
         "",
         "\"a1\"",
         {"\"Opening\"", "\"Second try\""},
         {"false", "true"}},
        {"an override of an older attempt of the revision, same passages",
         &detail,
         chapterRecord({chapterAttempt("a0"), chapterAttempt("a1")}, {af::chapterOverride("a0", "c1", "Kept")}),
         "",
         "\"a1\"",
         {"\"Kept\"", "\"Next\""},
         {"true", "false"}},
        {"a record that is not an object", &detail, JSValue(3), "Invalid chapter record."},
    };
    for (const Case& c : cases) {
        // A new Records for each case starts the call counts at zero.
        Records records;
        records.chapters = c.record;
        JSValue result;
        EXPECT_EQ(enrichmentFailure([&] { result = Reader::chapters(*c.detail, records.sources()); }), c.failure)
            << c.name;
        // The source must be read exactly once, also when the record is then rejected.
        EXPECT_EQ(records.calls["chapters"], 1) << c.name;
        // After a failure the result was never assigned, so the checks below would look into an
        // empty value.
        if (!c.failure.empty()) continue;
        EXPECT_EQ(result["suggestion"]->isNull() ? "null" : (*result["suggestion"])["id"]->compact(), c.suggestion)
            << c.name;
        EXPECT_EQ(labelsOf(result, "effectiveChapters", "heading"), c.headings) << c.name;
        if (!c.edited.empty()) {
            EXPECT_EQ(labelsOf(result, "effectiveChapters", "edited"), c.edited) << c.name;
        }
        // Key order is part of the expected output: the effective list comes last.
        EXPECT_EQ(result.object()->keys().back(), "effectiveChapters") << c.name;
        EXPECT_FALSE(*result["stale"]->boolean()) << c.name;
        EXPECT_NO_THROW(Reader::verify(*c.detail, "chapters", result)) << c.name;
    }
}

TEST(TranscriptEnrichmentAnalysisTest, TopicsChooseCheckAndOverride) {
    const JSObject detail = detailOf(bf::plainTranscript());
    // "Hellp" is as long as "Hello", so the offsets still fit and only the text differs.
    JSValue oneOff = bf::hello("c0");
    oneOff.object()->set("text", JSValue("Hellp"));
    // An incomplete usable attempt with a refused section over s2.
    auto refused = [](double textEnd) {
        JSValue attempt =
            forDetail(af::topicAttempt("p1", "incomplete", 4, 2, {af::topicTag("t1", "Budget", {bf::hello("c1")})}));
        JSObject reference = af::sourceRange("s30", "s2", 0, textEnd);
        reference.set("startMs", JSValue(1000));
        reference.set("endMs", JSValue(2000));
        return af::with(attempt, "refusedSections",
                        JSValue(JSValue::Array{JSObject{{"chunkNumber", JSValue(3)},
                                                        {"code", JSValue("generation_refusal")},
                                                        {"references", JSValue(JSValue::Array{JSValue(reference)})}}}));
    };
    struct Case {
        const char* name;
        JSValue record;
        std::string failure;
        std::string suggestion = {};
        std::vector<std::string> labels = {};
        std::vector<std::string> edited = {};
    };
    // Renaming t1 to "Costs" drops "Budget" from its place and appends the new tag at the end,
    // marked as edited. The full-width, padded label of t3 equals "Costs" once normalised, so it
    // is hidden, leaving "Hiring" and "Costs". In the last attempt case a1 is good and would be
    // the one shown, but the wrong passage in a0 still fails the kind: older usable attempts are
    // checked too.
    const std::vector<Case> cases = {
        {"no attempt of the revision",
         af::overridesRecord(bf::meetingId, {af::with(topicAttempt("x"), "transcriptSha256", JSValue("e"))}), "",
         "null"},
        {"the later of two completed",
         af::overridesRecord(bf::meetingId, {topicAttempt("a1"), topicAttempt("a2")}),
         "",
         "\"a2\"",
         {"\"Budget\"", "\"Hiring\""}},
        {"a completed one is shown over a later incomplete one",
         af::overridesRecord(bf::meetingId, {topicAttempt("a1"), refused(11)}),
         "",
         "\"a1\"",
         {"\"Budget\"", "\"Hiring\""}},
        {"label null removes the tag",
         af::overridesRecord(bf::meetingId, {topicAttempt("a1")}, {af::topicOverride("a1", "t1", JSValue(nullptr))}),
         "",
         "\"a1\"",
         {"\"Hiring\""},
         {"false"}},
        {"a new label appends an edited tag and hides labels equal after normalisation",
         af::overridesRecord(bf::meetingId,
                             {topicAttempt("a1", {af::topicTag("t1", "Budget", {bf::hello("c0")}),
                                                  af::topicTag("t2", "Hiring", {bf::second("c0")}),
                                                  af::topicTag("t3", "  ＣＯＳＴＳ ", {bf::second("c0")})})},
                             {af::topicOverride("a1", "t1", JSValue("Costs"))}),
         "",
         "\"a1\"",
         {"\"Hiring\"", "\"Costs\""},
         {"false", "true"}},
        {"an evidence passage one character off",
         af::overridesRecord(bf::meetingId, {topicAttempt("a1", {af::topicTag("t1", "Budget", {oneOff})})}),
         "Topic evidence does not match its transcript."},
        {"a refused reference ending with its segment",
         af::overridesRecord(bf::meetingId, {refused(11)}),
         "",
         "\"p1\"",
         {"\"Budget\""}},
        {"a refused reference past its segment's end", af::overridesRecord(bf::meetingId, {refused(12)}),
         "Topic coverage does not match its transcript."},
        {"a bad older usable attempt fails the kind",
         af::overridesRecord(bf::meetingId,
                             {topicAttempt("a0", {af::topicTag("t1", "Budget", {oneOff})}), topicAttempt("a1")}),
         "Topic evidence does not match its transcript."},
        {"a record that is not an object", JSValue("topics"), "Invalid topic record."},
    };
    for (const Case& c : cases) {
        Records records;
        records.topics = c.record;
        JSValue result;
        EXPECT_EQ(enrichmentFailure([&] { result = Reader::topics(detail, records.sources()); }), c.failure) << c.name;
        if (!c.failure.empty()) continue;
        EXPECT_EQ(result["suggestion"]->isNull() ? "null" : (*result["suggestion"])["id"]->compact(), c.suggestion)
            << c.name;
        EXPECT_EQ(labelsOf(result, "effectiveTags", "label"), c.labels) << c.name;
        // Flags are compared only where an override is in play.
        if (!c.edited.empty()) {
            EXPECT_EQ(labelsOf(result, "effectiveTags", "edited"), c.edited) << c.name;
        }
        EXPECT_NO_THROW(Reader::verify(detail, "topics", result)) << c.name;
    }
}

TEST(TranscriptEnrichmentAnalysisTest, ReadNamesEveryKindThatFails) {
    const JSObject detail = detailOf(bf::plainTranscript());
    Records records;  // the speaker source fails
    JSValue bad = bf::hello("c0");
    bad.object()->set("text", JSValue("Hellp"));
    // Attempt a2 is good, but the wrong passage in a1 is enough to fail topics as a whole.
    records.topics = af::overridesRecord(
        bf::meetingId, {topicAttempt("a1", {af::topicTag("t1", "Budget", {bad})}), topicAttempt("a2")});
    records.chapters = chapterRecord({chapterAttempt("a1")});
    const JSValue read = Reader::read(detail, records.sources(), false);
    // Failed kinds have no key of their own and appear only in the issues list, speakers before
    // topics. Chapters are still read, so one failure does not stop the rest.
    EXPECT_EQ(read.object()->keys(), (std::vector<std::string>{"chapters", "issues"}));
    EXPECT_EQ(read["issues"]->compact(), R"(["speakers","topics"])");

    // A chapter that reads but names a passage the document does not have
    // does not project.
    Records fitting;
    fitting.chapters = chapterRecord({chapterAttempt("a1")});
    JSValue projected = Reader::chapters(detail, fitting.sources());
    // Passing here first shows that the later throw comes from the changed segment id alone.
    EXPECT_NO_THROW(Reader::verify(detail, "chapters", projected));
    projected = bf::with(projected, {"suggestion", "chapters", 0, "evidence", 0, "segmentId"}, JSValue("s7"));
    // The type of the exception is left open; what counts is that the projection is refused.
    EXPECT_ANY_THROW(Reader::verify(detail, "chapters", projected));
}

}  // namespace
}  // namespace orvane
