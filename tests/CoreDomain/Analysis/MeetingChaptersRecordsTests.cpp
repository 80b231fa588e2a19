/*
 * Checks which chapter records are accepted, which changes from one record to the next are
 * allowed, how heading overrides are applied and which attempts count as usable or editable. Small
 * builders make a consistent attempt from the shared fixtures, chaptersOf wraps attempts and
 * overrides into a record, and the case tables then bend a member or two of that valid value.
 * recordOutcome reduces a call to a string, where empty means accepted and other text tells the
 * kind of refusal. The builders return new values and the ids are constant, so the tests share no
 * changing state and need no order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CoreDomain/Analysis/AnalysisFixtures.hpp"
#include "CoreDomain/Analysis/MeetingChaptersRecords.hpp"

namespace orvane {
namespace {

using namespace analysis_fixtures;
using Chapters = MeetingChaptersRecords;

// The uuid arguments have to stay distinct across the tests. Cases below take 2, 5, 12, 32, 33, 50
// and up, 99 and 100 to 200 for other ids, so reusing one of those here could make a case collide
// with an id it must differ from.
const std::string chapterMeetingId = uuid(1);
const std::string chapterAttemptA = uuid(10);
const std::string chapterAttemptB = uuid(11);
const std::string chapterOne = uuid(30);
const std::string chapterTwo = uuid(31);

// The last two arguments are the record version and then the override version, and the second may
// not exceed the first: chaptersOf({}, {}, 1, 2) is refused. Records built here with overrides
// therefore pass both numbers, such as 1, 1 for a single override.
JSValue chaptersOf(JSValue::Array attempts, JSValue::Array overrides = {}, double version = 0,
                   double overrideVersion = 0) {
    return overridesRecord(chapterMeetingId, std::move(attempts), std::move(overrides), version, overrideVersion);
}

// Two chunks, one chapter each.
JSValue completedChapters(const std::string& id = chapterAttemptA) {
    // The numbers have to agree for the attempt to be valid: total 2, completed 2, c0 and c1
    // accepted, and a passage from each of them. The second chapter's passage starts at 20, which
    // keeps the chapters in start order; the case that swaps them relies on that.
    return chapterAttempt(id, "completed", 2, 2,
                          {chapter(chapterOne, "Opening", {textPassage(0, "s1")}),
                           chapter(chapterTwo, "Budget Review", {textPassage(1, "s2", "", 20)})},
                          {}, coverageOf({0, 1}));
}

// Five chunks: c0 and c2 accepted, c1, c3 and c4 gaps.
JSValue fiveChapterChunks() {
    // Two accepted chunks and three gaps add up to the total of 5. Chunk c2 is represented by s3
    // in the unsectioned list alone, so emptying that list leaves an accepted chunk without a
    // passage, which RecordRules expects to be refused.
    return chapterAttempt(chapterAttemptA, "incomplete", 5, 2, {chapter(chapterOne, "Opening", {textPassage(0, "s1")})},
                          {textPassage(2, "s3")},
                          coverageOf({0, 2}, {chapterGap(1, "refused"), chapterGap(3, "invalid-output"),
                                              chapterGap(4, "not-processed")}));
}

// One accepted chunk whose chapter holds the first passage and whose
// unsectioned list holds the second.
JSValue twoPassages(JSValue first, JSValue second) {
    // Both passages must name chunk c0, as the total is 1 and coverage accepts nothing else. They
    // sit in different lists of one attempt, so a refusal shows that references and text ranges
    // are compared across both lists. A range excludes its end: 0-10 and 10-20 of one segment
    // pass, while start 9 with length 11 gives 9-20, which shares unit 9 with 0-10 and is refused.
    // The same range in another segment or source is no overlap.
    return chapterAttempt(chapterAttemptA, "completed", 1, 1, {chapter(chapterOne, "Opening", {std::move(first)})},
                          {std::move(second)}, coverageOf({0}));
}

// The completed attempt with its first chapter headed so.
JSValue headed(std::string_view heading) {
    // The second chapter is taken over unchanged and the first keeps its id and passage, so the
    // heading is the one difference from a valid record and alone decides the outcome.
    const JSValue done = completedChapters();
    return chaptersOf({with(done, "chapters",
                            JSValue(JSValue::Array{chapter(chapterOne, heading, {textPassage(0, "s1")}),
                                                   (*done["chapters"]->array())[1]}))});
}

// Puts any number of chapters over the given number of completed chunks, to test the limit between
// the two: with one chunk, four chapters pass and five are refused. Coverage is left out, so the
// attempt's own progress numbers are what the chapters are held against.
JSValue chaptersCount(int count, double completed) {
    JSValue::Array list;
    // The passages share chunk c0 and one segment, so their positions must not clash. Starting at
    // i * 10 with the default length of 10 gives 0-10, 10-20, 20-30 and so on: the ranges touch
    // without overlapping and the chapters stay in start order, leaving the number of chapters as
    // the reason for a refusal.
    for (int i = 0; i < count; ++i)
        list.push_back(chapter(uuid(50 + i), "Part", {textPassage(0, "s" + std::to_string(i + 1), "seg", i * 10)}));
    JSValue::Array ids;
    for (int i = 0; i < completed; ++i) ids.push_back(JSValue("c" + std::to_string(i)));
    return chaptersOf(
        {chapterAttempt(chapterAttemptA, "completed", completed, completed, std::move(list), {}, std::nullopt)});
}

// Runs parseRecord over single records. A refused case should differ from a valid record in just
// the rule it names, because the outcome "invalid" does not tell which rule was broken; a second
// fault in the same case would hide a rule that stopped working.
TEST(MeetingChaptersRecordsTest, RecordRules) {
    JSValue::Array many;
    // The ids run from uuid(100) to uuid(200) and the status is "failed", so neither a repeated id
    // nor a second processing attempt can be the cause when the 101 attempts are refused.
    for (int i = 0; i < 101; ++i) many.push_back(chapterAttempt(uuid(100 + i), "failed", 1, 0));
    const JSValue done = completedChapters();
    const JSValue five = fiveChapterChunks();
    // An attempt still processing may have coverage that names no chunk yet, although its total is
    // 3. Taking the id of attempt B lets it stand beside the completed attempt A in one record.
    const JSValue running = chapterAttempt(chapterAttemptB, "processing", 3, 0, {}, {}, coverageOf({}));
    const JSValue failed = chapterAttempt(chapterAttemptB, "failed", 3, 0);
    // Replaces the accepted ids and leaves progress and gaps as they were. With c0, c2 and c1 the
    // attempt claims three accepted chunks while its completed count is still 2 and c1 is still a
    // gap. The result is an attempt, so a case has to wrap it with chaptersOf.
    const auto accepted = [&](std::initializer_list<const char*> ids) {
        JSValue::Array list;
        for (const char* id : ids) list.push_back(JSValue(id));
        return withAt(five, {"coverage", "acceptedChunkIds"}, JSValue(std::move(list)));
    };
    // The completed attempt without coverage and with one more passage.
    const auto chunkNamed = [&](std::string_view chunkId) {
        // Coverage is removed so that its list of accepted ids cannot be what refuses the passage;
        // the chunk id is then judged by its form and by the total of 2. The form is strict: c0
        // passes, but a leading zero as in c00 or a capital as in C0 is refused.
        return chaptersOf({with(with(done, "coverage", std::nullopt), "unsectioned",
                                JSValue(JSValue::Array{with(textPassage(0, "s9"), "chunkId", JSValue(chunkId))}))});
    };
    // Position matters for these two: the first starts at 0 and the second at 20, so listing them
    // the other way round breaks the start order. Equal starts are allowed, as the case with both
    // chapters at 0 shows.
    const JSValue firstChapter = (*done["chapters"]->array())[0];
    const JSValue secondChapter = (*done["chapters"]->array())[1];
    const auto chaptersList = [&](JSValue::Array list) {
        // Coverage still accepts c0 and c1 here, so a list that is to pass must hold passages from
        // both chunks. The case with evidence out of time order therefore puts a passage of each
        // chunk into its single chapter, at 50 and then 0, and fails on the order alone.
        return chaptersOf({with(done, "chapters", JSValue(std::move(list)))});
    };
    // A passage with its members in reverse order.
    const auto reversed = [](const JSValue& passage) {
        // Setting the keys from last to first reverses them in the new object, which works because
        // JSObject keeps the order in which members were set. The argument must hold an object,
        // since its pointer is dereferenced unchecked. The two cases using this show that member
        // order does not matter to the parser, while a wrong digest is still found in a reordered
        // passage.
        JSObject out;
        const JSObject& members = *passage.object();
        for (auto key = members.keys().rbegin(); key != members.keys().rend(); ++key) out.set(*key, *members.get(*key));
        return JSValue(std::move(out));
    };
    // The name is printed on failure and is the quickest way back to the failing row, so it should
    // stay unique within the table.
    struct Case {
        const char* name;
        JSValue record;
        bool valid;
    };
    // Coverage of a finished attempt has to account for the whole total. Five chunks with c0 and
    // c2 accepted need gaps for c1, c3 and c4: 2 + 3 = 5 passes, 2 + 2 = 4 is refused, and naming
    // c2 as a gap is refused although the sum is still 5, because c2 is already accepted. Without
    // coverage, a completed attempt is still bound by its total: with 2 chunks, a passage of c2
    // lies outside c0 and c1.
    const std::vector<Case> cases = {
        {"empty record", Chapters::empty(chapterMeetingId), true},
        {"another meeting", Chapters::empty(uuid(2)), false},
        {"extra member", with(Chapters::empty(chapterMeetingId), "tags", JSValue(JSValue::Array{})), false},
        {"schema 2", with(Chapters::empty(chapterMeetingId), "schemaVersion", JSValue(2)), false},
        {"override version above version", chaptersOf({}, {}, 1, 2), false},
        {"101 attempts", chaptersOf(many), false},
        {"two processing attempts", chaptersOf({with(running, "id", JSValue(uuid(12))), running}), false},
        {"completed", chaptersOf({done}), true},
        {"the older analysis version", chaptersOf({with(done, "analysisVersion", JSValue("meeting-chapters-v1"))}),
         true},
        {"no chunks", chaptersOf({chapterAttempt(chapterAttemptB, "failed", 0, 0)}), false},
        {"257 chunks", chaptersOf({chapterAttempt(chapterAttemptB, "failed", 257, 0)}), false},
        {"completed above total", chaptersOf({chapterAttempt(chapterAttemptB, "failed", 2, 3)}), false},
        {"completed with chunks left", chaptersOf({withAt(done, {"progress", "totalChunks"}, JSValue(3))}), false},
        {"processing with a finish date", chaptersOf({with(running, "finishedAt", JSValue(finishedAt))}), false},
        {"finish before the start", chaptersOf({with(failed, "finishedAt", JSValue("2026-03-01T11:59:59.999Z"))}),
         false},
        {"null message", chaptersOf({with(failed, "message", JSValue(nullptr))}), false},
        {"null model version", chaptersOf({with(failed, "modelVersion", JSValue(nullptr))}), true},
        {"a passage of chunk c0", chunkNamed("c0"), true},
        {"a passage of chunk c00", chunkNamed("c00"), false},
        {"a passage of chunk C0", chunkNamed("C0"), false},
        {"a passage of chunk c1000", chunkNamed("c1000"), false},
        {"three accepted ids for two chunks", chaptersOf({accepted({"c0", "c2", "c1"})}), false},
        {"a completed attempt with a gap",
         chaptersOf({withAt(withAt(done, {"progress", "totalChunks"}, JSValue(3)), {"coverage", "gaps"},
                            JSValue(JSValue::Array{chapterGap(2, "refused")}))}),
         false},
        {"five chunks: 2 accepted, 3 gaps", chaptersOf({five}), true},
        {"five chunks: 2 accepted, 2 gaps",
         chaptersOf({withAt(five, {"coverage", "gaps"},
                            JSValue(JSValue::Array{chapterGap(1, "refused"), chapterGap(3, "refused")}))}),
         false},
        {"a processing attempt with empty coverage", chaptersOf({running}), true},
        {"a processing attempt without coverage holding a chapter",
         chaptersOf({with(with(running, "coverage", std::nullopt), "chapters", JSValue(JSValue::Array{firstChapter}))}),
         false},
        {"completed without coverage", chaptersOf({with(done, "coverage", std::nullopt)}), true},
        {"completed without coverage using c2",
         chaptersOf({with(with(done, "coverage", std::nullopt), "unsectioned",
                          JSValue(JSValue::Array{textPassage(2, "s9")}))}),
         false},
        {"a gap of an accepted chunk",
         chaptersOf({withAt(
             five, {"coverage", "gaps"},
             JSValue(JSValue::Array{chapterGap(1, "refused"), chapterGap(2, "refused"), chapterGap(4, "refused")}))}),
         false},
        {"a gap holding another chunk's passage",
         chaptersOf({withAt(five, {"coverage", "gaps"},
                            JSValue(JSValue::Array{chapterGap(1, "refused", {textPassage(3, "s7")}),
                                                   chapterGap(3, "refused"), chapterGap(4, "refused")}))}),
         false},
        {"an unknown gap reason",
         chaptersOf({withAt(
             five, {"coverage", "gaps"},
             JSValue(JSValue::Array{chapterGap(1, "skipped"), chapterGap(3, "refused"), chapterGap(4, "refused")}))}),
         false},
        {"an accepted chunk without passages", chaptersOf({with(five, "unsectioned", JSValue(JSValue::Array{}))}),
         false},
        {"a completed attempt without passages",
         chaptersOf({with(with(done, "chapters", JSValue(JSValue::Array{})), "coverage", std::nullopt)}), false},
        {"a chapter starting after its first passage",
         chaptersList({with(firstChapter, "startMs", JSValue(1)), secondChapter}), false},
        {"a chapter ending before its last passage",
         chaptersList({with(firstChapter, "endMs", JSValue(999)), secondChapter}), false},
        {"a chapter without evidence",
         chaptersList({with(firstChapter, "evidence", JSValue(JSValue::Array{})), secondChapter}), false},
        {"two chapters with one start",
         chaptersList({firstChapter, chapter(chapterTwo, "Budget Review", {textPassage(1, "s2", "seg-b", 0)})}), true},
        {"a chapter starting before the previous one", chaptersList({secondChapter, firstChapter}), false},
        {"evidence out of time order",
         chaptersList({chapter(chapterOne, "Opening", {textPassage(0, "s1", "a", 50), textPassage(1, "s2", "b", 0)})}),
         false},
        {"four chapters over one chunk", chaptersCount(4, 1), true},
        {"five chapters over one chunk", chaptersCount(5, 1), false},
        {"one passage in a chapter and in unsectioned",
         chaptersOf({twoPassages(textPassage(0, "s1"), textPassage(0, "s1", "other"))}), false},
        {"ranges 0-10 and 10-20 of one segment",
         chaptersOf({twoPassages(textPassage(0, "s1", "seg", 0), textPassage(0, "s2", "seg", 10))}), true},
        {"ranges 0-10 and 9-20 of one segment",
         chaptersOf({twoPassages(textPassage(0, "s1", "seg", 0), textPassage(0, "s2", "seg", 9, 11))}), false},
        {"one range in two segments",
         chaptersOf({twoPassages(textPassage(0, "s1", "seg", 0), textPassage(0, "s2", "seg-2", 0))}), true},
        {"one range in two sources",
         chaptersOf({twoPassages(textPassage(0, "s1", "seg", 0),
                                 with(textPassage(0, "s2", "seg", 0), "source", JSValue("system-audio")))}),
         true},
        {"a text one unit short",
         chaptersOf({twoPassages(textPassage(0, "s1"), with(textPassage(0, "s2"), "text", JSValue("123456789")))}),
         false},
        {"a text of 4,001 bytes", chaptersOf({twoPassages(textPassage(0, "s1"), textPassage(0, "s2", "", 0, 4001))}),
         false},
        {"a blank text",
         chaptersOf(
             {twoPassages(textPassage(0, "s1"), with(textPassage(0, "s2"), "text", JSValue(std::string(10, ' '))))}),
         true},
        {"a passage with its members in another order",
         chaptersOf({twoPassages(textPassage(0, "s1"), reversed(textPassage(0, "s2")))}), true},
        {"a passage in another order with another digest",
         chaptersOf({twoPassages(textPassage(0, "s1"), reversed(with(textPassage(0, "s2"), "transcriptSha256",
                                                                     JSValue(std::string(64, 'b')))))}),
         false},
        {"a passage of another transcript digest",
         chaptersOf({twoPassages(textPassage(0, "s1"),
                                 with(textPassage(0, "s2"), "transcriptSha256", JSValue(std::string(64, 'b'))))}),
         false},
        {"a passage with an unknown member",
         chaptersOf({twoPassages(textPassage(0, "s1"), with(textPassage(0, "s2"), "note", JSValue("x")))}), false},
        {"a passage of reference s1000000000",
         chaptersOf({twoPassages(textPassage(0, "s1"), textPassage(0, "s1000000000", "seg-2"))}), false},
        {"a passage with a revision the attempt lacks",
         chaptersOf(
             {twoPassages(textPassage(0, "s1"), with(textPassage(0, "s2"), "transcriptRevisionId", JSValue(uuid(5))))}),
         false},
        {"a heading with a trailing space", headed("Opening "), false},
        {"a heading with two inner spaces", headed("Opening  Remarks"), false},
        {"a heading of nine words", headed("a b c d e f g h i"), false},
        {"a heading with a bracket", headed("Opening [draft]"), false},
        {"a heading in capitals", headed("OPENING REMARKS"), true},
        {"an override", chaptersOf({done}, {chapterOverride(chapterAttemptA, chapterOne, "Welcome")}, 1, 1), true},
        {"an override of a failed attempt's chapter",
         chaptersOf({with(done, "status", JSValue("failed"))},
                    {chapterOverride(chapterAttemptA, chapterOne, "Welcome")}, 1, 1),
         false},
        {"two overrides of one chapter",
         chaptersOf({done},
                    {chapterOverride(chapterAttemptA, chapterOne, "Welcome"),
                     chapterOverride(chapterAttemptA, chapterOne, "Hello")},
                    2, 2),
         false},
        {"an override with an unnormalised heading",
         chaptersOf({done}, {chapterOverride(chapterAttemptA, chapterOne, "Wel  come")}, 1, 1), false},
    };
    for (const Case& c : cases) {
        // The comparison is with the exact text "invalid", so a refusal carrying any other message
        // fails the case as well. EXPECT_EQ does not end the test, so the remaining rows still run
        // after a mismatch.
        EXPECT_EQ(recordOutcome([&] { Chapters::parseRecord(c.record, chapterMeetingId, false); }),
                  c.valid ? "" : "invalid")
            << c.name;
    }
}

// Runs checkUpdate on a current and a proposed record. Here the order of the two matters: the same
// pair can be allowed one way and refused the other, as adding a fresh attempt passes and removing
// an attempt does not.
TEST(MeetingChaptersRecordsTest, UpdateRules) {
    const JSValue done = completedChapters();
    // The shape in which a new attempt may be appended: processing, no chapters, no completed
    // chunks and empty coverage. Giving it a chapter or a completed count of 1 makes the append
    // invalid.
    const JSValue fresh = chapterAttempt(chapterAttemptB, "processing", 3, 0, {}, {}, coverageOf({}));
    // The running attempt: c0 accepted, c1 refused, c2 not processed yet.
    const JSValue running =
        chapterAttempt(chapterAttemptB, "processing", 3, 1, {chapter(uuid(32), "Opening", {textPassage(0, "s1")})}, {},
                       coverageOf({0}, {chapterGap(1, "refused"), chapterGap(2, "not-processed")}));
    // The baseline for changes to overrides, which checkUpdate refuses with a message of their own
    // instead of "invalid". The comparison is strict enough that the same override with its keys
    // in another order counts as a change.
    const JSValue overridden = chaptersOf({done}, {chapterOverride(chapterAttemptA, chapterOne, "Welcome")}, 1, 1);
    const auto withChapters = [&](JSValue::Array list) {
        // Keeps the finished attempt first and changes nothing but the running attempt's chapters.
        // Its coverage accepts c0 alone, so the chapters passed in use passages of chunk 0.
        return chaptersOf({done, with(running, "chapters", JSValue(std::move(list)))});
    };
    // Builds the next legal step of the running attempt, in which progress, coverage and chapters
    // move together. The completed count goes from 1 to 2, c2 turns from a not-processed gap into
    // an accepted chunk, and a chapter brings a passage of c2. Afterwards 2 accepted and 1 gap
    // make up the total of 3.
    const JSValue advanced = [&] {
        JSValue next = withAt(running, {"progress", "completedChunks"}, JSValue(2));
        next = with(next, "coverage", coverageOf({0, 2}, {chapterGap(1, "refused")}));
        // The new chapter goes behind the existing one, which stays untouched, because changing
        // the heading or first passage of a stored chapter is refused. Its start of 5 follows the
        // first chapter's 0 and so keeps the start order.
        return with(next, "chapters",
                    appended(*running["chapters"], chapter(uuid(33), "Budget", {textPassage(2, "s3", "", 5)})));
    }();
    const std::string invalid = "invalid";
    // The outcome is a string and not a flag, as there are two kinds of refusal to tell apart: a
    // general one and the one for changed overrides.
    struct Case {
        const char* name;
        JSValue current;
        JSValue proposed;
        std::string outcome;
    };
    // A running attempt mostly grows. Chapter passages s1 may become s1, s2 but not s2; the
    // completed count may go from 1 to 2 but not to 0; an accepted id stays. Gaps differ by
    // reason: dropping the refused c1 is invalid, while the not-processed c2 may go, since that
    // chunk is still open. Finished attempts are frozen, so that even a new message is refused for
    // completed, failed and incomplete ones. Moving from processing to incomplete is allowed with
    // a finish date, and 1 accepted plus 2 gaps then cover the total of 3.
    const std::vector<Case> cases = {
        {"unchanged", chaptersOf({done, running}), chaptersOf({done, running}), ""},
        {"only the override version", overridden, with(overridden, "overrideVersion", JSValue(2)),
         Chapters::overridesChangedMessage},
        {"only an override's heading", overridden,
         chaptersOf({done}, {chapterOverride(chapterAttemptA, chapterOne, "Hello")}, 1, 1),
         Chapters::overridesChangedMessage},
        {"an override's keys reordered", overridden,
         chaptersOf({done},
                    {json(R"({"chapterId":")" + chapterOne + R"(","attemptId":")" + chapterAttemptA +
                          R"(","heading":"Welcome","updatedAt":")" + std::string(finishedAt) + R"("})")},
                    1, 1),
         Chapters::overridesChangedMessage},
        {"an attempt removed", chaptersOf({done, running}), chaptersOf({running}), invalid},
        {"two attempts appended", chaptersOf({}), chaptersOf({done, fresh}), invalid},
        {"a completed attempt's message", chaptersOf({done}), chaptersOf({with(done, "message", JSValue("Done."))}),
         invalid},
        {"a failed attempt's message", chaptersOf({with(done, "status", JSValue("failed"))}),
         chaptersOf({with(with(done, "status", JSValue("failed")), "message", JSValue("Done."))}), invalid},
        {"an incomplete attempt's message", chaptersOf({fiveChapterChunks()}),
         chaptersOf({with(fiveChapterChunks(), "message", JSValue("Done."))}), invalid},
        {"a fresh attempt appended", chaptersOf({done}), chaptersOf({done, fresh}), ""},
        {"an attempt appended with a chapter", chaptersOf({done}),
         chaptersOf({done, with(fresh, "chapters", *running["chapters"])}), invalid},
        {"an attempt appended with a completed chunk", chaptersOf({done}),
         chaptersOf({done, withAt(fresh, {"progress", "completedChunks"}, JSValue(1))}), invalid},
        {"a chunk accepted with a new chapter", chaptersOf({done, running}), chaptersOf({done, advanced}), ""},
        {"completed chunks lowered", chaptersOf({done, running}),
         chaptersOf({done, withAt(running, {"progress", "completedChunks"}, JSValue(0))}), invalid},
        {"the analysis version changed", chaptersOf({done, running}),
         chaptersOf({done, with(running, "analysisVersion", JSValue("meeting-chapters-v1"))}), invalid},
        {"the total changed", chaptersOf({done, running}),
         chaptersOf({done, withAt(running, {"progress", "totalChunks"}, JSValue(4))}), invalid},
        {"an accepted id dropped", chaptersOf({done, running}),
         chaptersOf({done, withAt(running, {"coverage", "acceptedChunkIds"}, JSValue(JSValue::Array{}))}), invalid},
        {"a chapter's heading changed", chaptersOf({done, running}),
         withChapters({chapter(uuid(32), "Welcome", {textPassage(0, "s1")})}), invalid},
        {"a chapter's first passage replaced", chaptersOf({done, running}),
         withChapters({chapter(uuid(32), "Opening", {textPassage(0, "s2")})}), invalid},
        {"passages appended to a chapter", chaptersOf({done, running}),
         withChapters({chapter(uuid(32), "Opening", {textPassage(0, "s1"), textPassage(0, "s2")})}), ""},
        {"a refused gap dropped", chaptersOf({done, running}),
         chaptersOf(
             {done, withAt(running, {"coverage", "gaps"}, JSValue(JSValue::Array{chapterGap(2, "not-processed")}))}),
         invalid},
        {"a not-processed gap dropped", chaptersOf({done, running}),
         chaptersOf({done, withAt(running, {"coverage", "gaps"}, JSValue(JSValue::Array{chapterGap(1, "refused")}))}),
         ""},
        {"finished as incomplete", chaptersOf({done, running}),
         chaptersOf({done, with(with(running, "status", JSValue("incomplete")), "finishedAt", JSValue(finishedAt))}),
         ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(recordOutcome([&] { Chapters::checkUpdate(c.current, c.proposed); }), c.outcome) << c.name;
}

// An override is sent with the override version the caller last saw. The record starts at version
// 4 and override version 2, two different numbers, so a mix-up of the counters would show in the
// results.
TEST(MeetingChaptersRecordsTest, Overrides) {
    const JSValue record = chaptersOf({completedChapters()}, {}, 4, 2);
    // The record holds override version 2, so an expected version of 1 is out of date and is
    // answered with the "changed" message, although the attempt and chapter exist.
    EXPECT_EQ(recordOutcome([&] {
                  Chapters::override(record, JSValue(1), chapterOverride(chapterAttemptA, chapterOne, "Welcome"));
              }),
              Chapters::messages().changed);
    // The expected version is right this time and uuid(99) matches no chapter of the attempt, so
    // the missing chapter is what gets reported.
    EXPECT_EQ(recordOutcome([&] {
                  Chapters::override(record, JSValue(2), chapterOverride(chapterAttemptA, uuid(99), "Welcome"));
              }),
              Chapters::unavailableMessage);
    EXPECT_EQ(recordOutcome([&] {
                  Chapters::override(
                      record, JSValue(2),
                      with(chapterOverride(chapterAttemptA, chapterOne, "Welcome"), "removedLabel", JSValue("x")));
              }),
              "invalid");
    // The calls form a chain: each takes the record returned by the one before and must expect its
    // new override version, hence 2, 3 and 4. Passing the starting record again with 3 would not
    // match, as its own override version is still 2.
    const JSValue first =
        Chapters::override(record, JSValue(2), chapterOverride(chapterAttemptA, chapterOne, "Welcome"));
    const JSValue other = Chapters::override(first, JSValue(3), chapterOverride(chapterAttemptA, chapterTwo, "Costs"));
    const JSValue again = Chapters::override(other, JSValue(4), chapterOverride(chapterAttemptA, chapterOne, "Hello"));
    // Three successful overrides raise both counters by one each time: the version from 4 to 7 and
    // the override version from 2 to 5.
    EXPECT_EQ(again["version"]->number(), 7.0);
    EXPECT_EQ(again["overrideVersion"]->number(), 5.0);
    // Overriding chapterOne again replaces its entry and moves it to the end, so "Welcome" is gone
    // and "Costs" now comes first. Comparing compact text also fixes the order of entries and of
    // their keys.
    EXPECT_EQ((*again["overrides"]).compact(),
              JSValue(JSValue::Array{chapterOverride(chapterAttemptA, chapterTwo, "Costs"),
                                     chapterOverride(chapterAttemptA, chapterOne, "Hello")})
                  .compact());
    // The members of the record keep their order through the three edits.
    EXPECT_EQ(again.object()->keys(), record.object()->keys());
    // The edited record must itself pass the full rules, which refuse two overrides of one
    // chapter; a replaced entry left behind would be caught here.
    EXPECT_EQ(recordOutcome([&] { Chapters::parseRecord(again, chapterMeetingId, false); }), "");
}

// Both predicates take a bare attempt without its record and answer with a flag. In this table a
// usable attempt is also editable, while a completed one is editable but not a usable partial.
TEST(MeetingChaptersRecordsTest, UsablePartialsAndEditableAttempts) {
    // A partial whose numbers fit: c0 and c2 accepted, gaps for c1 and c3, and 2 + 2 = 4 chunks.
    // Several rows change one member of it, so an error here would turn their expected refusals
    // into empty checks.
    const JSValue partial = chapterAttempt(
        chapterAttemptA, "incomplete", 4, 2, {chapter(chapterOne, "Opening", {textPassage(0, "s1")})},
        {textPassage(2, "s3")}, coverageOf({0, 2}, {chapterGap(1, "refused"), chapterGap(3, "not-processed")}));
    struct Case {
        const char* name;
        JSValue attempt;
        bool usable;
        bool editable;
    };
    // A partial has to lie strictly between nothing and everything: of 4 chunks, 0 or 4 completed
    // are refused. One gap gives 2 + 1 = 3 and leaves a chunk unexplained. A gap must also hold
    // evidence, and from its own chunk: c3 with a passage of chunk 1 is refused. Coverage may be
    // absent on a completed attempt but not on an incomplete one, and a JSON null is answered with
    // false.
    const std::vector<Case> cases = {
        {"4 chunks: c0 and c2 accepted, gaps c1 and c3", partial, true, true},
        {"completed", completedChapters(), false, true},
        {"completed without coverage", with(completedChapters(), "coverage", std::nullopt), false, true},
        {"incomplete without coverage", with(partial, "coverage", std::nullopt), false, false},
        {"no completed chunks", withAt(partial, {"progress", "completedChunks"}, JSValue(0)), false, false},
        {"every chunk completed", withAt(partial, {"progress", "completedChunks"}, JSValue(4)), false, false},
        {"a gap without evidence",
         withAt(partial, {"coverage", "gaps"},
                JSValue(JSValue::Array{chapterGap(1, "refused"),
                                       with(chapterGap(3, "refused"), "evidence", JSValue(JSValue::Array{}))})),
         false, false},
        {"fewer gaps than missing chunks",
         withAt(partial, {"coverage", "gaps"}, JSValue(JSValue::Array{chapterGap(1, "refused")})), false, false},
        {"a gap passage of another chunk",
         withAt(partial, {"coverage", "gaps"},
                JSValue(JSValue::Array{chapterGap(1, "refused"), chapterGap(3, "refused", {textPassage(1, "s8")})})),
         false, false},
        {"a finish before the start", with(partial, "finishedAt", JSValue("2026-03-01T11:00:00.000Z")), false, false},
        {"failed", with(partial, "status", JSValue("failed")), false, false},
        {"not an attempt", json("null"), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Chapters::usablePartial(c.attempt), c.usable) << c.name;
        EXPECT_EQ(Chapters::editable(c.attempt), c.editable) << c.name;
    }
}

TEST(MeetingChaptersRecordsTest, HandEditsAreAnswered) {
    const JSValue record = chaptersOf({completedChapters()}, {}, 4, 2);
    // This record has gone through one accepted override, so it carries an entry in its overrides
    // and raised counters, 5 and 3. The second record adds what this one lacks: gaps and an
    // unsectioned passage.
    expectHandEditsAnswered<Chapters>(
        Chapters::override(record, JSValue(2), chapterOverride(chapterAttemptA, chapterOne, "Welcome")),
        chapterMeetingId);
    expectHandEditsAnswered<Chapters>(chaptersOf({fiveChapterChunks()}), chapterMeetingId);
}

}  // namespace
}  // namespace orvane
