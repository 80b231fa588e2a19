/*
 * Checks how passages and their speaker annotations become conversation parts, what the predicates
 * on one part answer, and how TemporalIndex finds items by time. The first tests build passages,
 * derive fitting annotations from them, call conversation::parts and compare plain value summaries
 * of the result. The predicate test starts from parts made by hand, so it can include states such
 * as negative or NaN times. The index test is independent of the rest and uses a small timed
 * struct of its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "CoreDomain/TranscriptConversation/TemporalIndex.hpp"
#include "CoreDomain/TranscriptConversation/TranscriptConversation.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotationsInvalid.hpp"
#include "CoreDomain/TranscriptConversation/ConversationFixtures.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace {

using namespace speaker_fixtures;
namespace conversation = TranscriptConversation;
using conversation_fixtures::PartSpec;

// NaN compares false with everything, so a check that merely looks for a start below zero or an
// end before the start would let it through. The cases below make sure that it is refused.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
const std::string A = speakerKey("r-mic", "mic", "S0");

using Annotations = std::unordered_map<std::string, SpeakerAnnotation>;

// Copies source, id and times from the passage so that the annotation fits it. A test that wants a
// misfit changes one field afterwards.
SpeakerAnnotation annotationOf(const SpeakerSegment& passage, SpeakerStatus status,
                               std::optional<std::string> speakerId = std::nullopt,
                               std::optional<std::vector<SpeakerSpan>> spans = std::nullopt, bool edited = false) {
    return SpeakerAnnotation{passage.source, passage.id,           passage.startMs,  passage.endMs,
                             status,         std::move(speakerId), std::move(spans), edited};
}

// Takes text bounds and times from one run, so a span always lies exactly on that run. The passage
// must have text runs, and at() throws if the index is past the last one.
SpeakerSpan spanOf(const SpeakerSegment& passage, std::size_t run, SpeakerStatus status,
                   std::optional<std::string> speakerId = std::nullopt) {
    const SpeakerSegment::Run& r = passage.textRuns->at(run);
    return SpeakerSpan{r.start, r.end, r.startMs, r.endMs, status, std::move(speakerId)};
}

// Works on its own copy and returns it, so a passage given by name stays as it was.
SpeakerSegment timedBy(SpeakerSegment passage, std::string timingSource) {
    passage.timingSource = std::move(timingSource);
    return passage;
}

// segmentId, tag, [start, end), status and speaker of each part.
struct Made {
    std::string segmentId;
    // The position of the passage in the given list, not in the sorted output. Parts cut from one
    // passage share it.
    std::int64_t tag;
    std::int64_t start;
    std::int64_t end;
    std::optional<SpeakerStatus> status;
    std::optional<std::string> speakerId;
    // "measured" or "passage" in the cases below. Together with the range it decides whether a
    // part's times are exact.
    std::optional<std::string> timingOrigin;
    bool edited;
    bool startsChapter;

    // Compares all members, so a field added here is covered by the existing expectations without
    // further code.
    bool operator==(const Made&) const = default;
};

// Copies the fields out of the shared pointers, since comparing the pointers themselves would
// compare addresses.
std::vector<Made> summary(const std::vector<ConversationPartRef>& parts) {
    std::vector<Made> out;
    for (const auto& p : parts) {
        out.push_back({p->segmentId, p->tag, p->start, p->end, p->speakerStatus, p->speakerId, p->timingOrigin,
                       p->speakerEdited, p->startsChapter});
    }
    return out;
}

// Covers sorting, tags, cutting by spans, the origin of the times and chapter marks in one table,
// with the passages shared between the cases.
TEST(ConversationParts, OrderTagsTimingAndChapters) {
    constexpr auto unknown = SpeakerStatus::unknown;
    constexpr auto known = SpeakerStatus::known;
    // "one two three" with one run per word; an unknown annotation whose
    // middle run is A's cuts it in three.
    const SpeakerSegment words =
        passage("w", "microphone", 0, 3'000, "one two three",
                std::vector<RunAt>{{0, 3, 0, 1'000}, {4, 7, 1'000, 2'000}, {8, 13, 2'000, 3'000}});
    // Its spans follow the three runs and the closing true is the edit mark. With that mark set,
    // the spans are not used and the passage stays whole.
    const SpeakerAnnotation cutInThree = annotationOf(
        words, unknown, std::nullopt,
        std::vector<SpeakerSpan>{spanOf(words, 0, unknown), spanOf(words, 1, known, A), spanOf(words, 2, unknown)},
        true);
    // Equal to cutInThree but for the edit mark, so the mark alone accounts for three parts in one
    // case and one part in the other.
    SpeakerAnnotation cutInThreeUnedited = cutInThree;
    cutInThreeUnedited.edited = false;
    const SpeakerSegment late = passage("late", "microphone", 5'000, 6'000, "later");
    // Starts together with shorter but ends 2,000 ms later. The case lists it first and expects it
    // second, so the end has to decide when starts are equal.
    const SpeakerSegment longer = passage("longer", "system-audio", 0, 4'000, "long");
    const SpeakerSegment shorter = passage("shorter", "system-audio", 0, 2'000, "short");
    // The twins agree in both start and end, which leaves the given order as the tiebreak.
    const SpeakerSegment twinA = passage("twinA", "microphone", 7'000, 8'000, "first twin");
    const SpeakerSegment twinB = passage("twinB", "system-audio", 7'000, 8'000, "second twin");
    // This timing source makes the part "measured" even without an annotation, unlike the other
    // whole passages here.
    const SpeakerSegment speech =
        timedBy(passage("speech", "microphone", 10'000, 11'000, "timed"), "speech-audio-range");
    // Keys are "source:id", the same form as in the annotation map. An id alone would not match.
    const std::unordered_set<std::string> chapters = {"microphone:w", "microphone:late", "microphone:speech"};

    struct Case {
        const char* name;
        std::vector<SpeakerSegment> passages;
        std::optional<Annotations> annotations;
        // Null stands for a call that gives no chapter information, so no part is marked.
        const std::unordered_set<std::string>* chapterStarts;
        std::vector<Made> expected;
    };
    // In the cut case the spans cover units 0-3, 4-7 and 8-13, but the parts come out as 0-4, 4-8
    // and 8-13. The space after a word goes to the part before it, so the parts cover the text
    // without holes. The tags show input positions: late, twinA, words sorts to w, late, twinA
    // with tags 2, 0, 1.
    const std::vector<Case> cases = {
        {"equal times keep the given order, an earlier end with an equal start first",
         {twinA, twinB, longer, shorter},
         std::nullopt,
         nullptr,
         {{"shorter", 3, 0, 5, unknown, std::nullopt, "passage", false, false},
          {"longer", 2, 0, 4, unknown, std::nullopt, "passage", false, false},
          {"twinA", 0, 0, 10, unknown, std::nullopt, "passage", false, false},
          {"twinB", 1, 0, 11, unknown, std::nullopt, "passage", false, false}}},
        {"a passage given third but starting first is tagged 2 and comes first",
         {late, twinA, words},
         std::nullopt,
         nullptr,
         {{"w", 2, 0, 13, unknown, std::nullopt, "passage", false, false},
          {"late", 0, 0, 5, unknown, std::nullopt, "passage", false, false},
          {"twinA", 1, 0, 10, unknown, std::nullopt, "passage", false, false}}},
        {"three parts of one passage share the edit mark; only the first starts the chapter",
         {words, late},
         Annotations{{"microphone:w", cutInThreeUnedited}},
         &chapters,
         {{"w", 0, 0, 4, unknown, std::nullopt, "measured", false, true},
          {"w", 0, 4, 8, known, A, "measured", false, false},
          {"w", 0, 8, 13, unknown, std::nullopt, "measured", false, false},
          {"late", 1, 0, 5, unknown, std::nullopt, "passage", false, true}}},
        {"an edited annotation keeps the passage whole and marks it edited",
         {words},
         Annotations{{"microphone:w", cutInThree}},
         nullptr,
         {{"w", 0, 0, 13, unknown, std::nullopt, "passage", true, false}}},
        {"a passage without annotation is one unknown, unedited part",
         {words, late},
         Annotations{{"microphone:w", annotationOf(words, known, A, std::nullopt, true)}},
         nullptr,
         {{"w", 0, 0, 13, known, A, "passage", true, false},
          {"late", 1, 0, 5, unknown, std::nullopt, "passage", false, false}}},
        {"speech-audio times are measured with or without an annotation",
         {speech, late},
         Annotations{{"microphone:late", annotationOf(late, known, A)}},
         &chapters,
         {{"late", 1, 0, 5, known, A, "passage", false, true},
          {"speech", 0, 0, 5, unknown, std::nullopt, "measured", false, true}}},
        {"an annotated whole speech-audio passage is measured",
         {speech},
         Annotations{{"microphone:speech", annotationOf(speech, known, A)}},
         nullptr,
         {{"speech", 0, 0, 5, known, A, "measured", false, false}}},
        {"an empty annotation map is no annotation",
         {late},
         Annotations{},
         nullptr,
         {{"late", 0, 0, 5, unknown, std::nullopt, "passage", false, false}}},
    };
    for (const Case& c : cases) {
        // Passes null when the case has no map and a pointer to the map otherwise, so a missing
        // map and an empty one are really two different calls. The pointer stays valid because the
        // case outlives the call.
        const auto made = conversation::parts(c.passages, c.annotations ? &*c.annotations : nullptr, c.chapterStarts);
        EXPECT_EQ(summary(made), c.expected) << c.name;
        for (const auto& p : made) {
            for (const auto& given : c.passages) {
                // Matching by id alone is enough because no case has two passages with the same
                // id.
                if (given.id == p->segmentId) {
                    // A part carries the units of the whole passage even when it covers a slice,
                    // so start and end are offsets into the full text.
                    EXPECT_EQ(p->units, given.units) << c.name;
                    EXPECT_EQ(p->isFinal, given.isFinal) << c.name;
                    EXPECT_FALSE(p->trackId) << c.name;
                }
            }
        }
    }
}

TEST(ConversationParts, AnAnnotationThatDoesNotFitEndsWithNoParts) {
    const SpeakerSegment words = passage("w", "microphone", 0, 3'000, "one two three");
    SpeakerAnnotation shifted = annotationOf(words, SpeakerStatus::known, A);
    // The passage starts at 0. One millisecond is enough for a misfit, while the key, source and
    // id still match.
    shifted.startMs = 1;
    const Annotations annotations = {{"microphone:w", shifted}};
    // One annotation that does not fit makes the whole call throw. It is not dropped in favour of
    // an unknown part.
    EXPECT_THROW(conversation::parts({words}, &annotations), SpeakerAnnotationsInvalid);
}

// Checks readable and exactTiming side by side on the same parts, then lane and known.
TEST(ConversationParts, Predicates) {
    using conversation_fixtures::part;
    struct Case {
        const char* name;
        PartSpec spec;
        bool readable;
        bool exact;
    };
    // The default text "some words here" has 15 units, so the range 5 to 15 ends exactly at the
    // end and 0 to 16 is one too far. The two answers are independent: a NaN start makes a part
    // unreadable but leaves its timing exact, because that looks at origin and range, not at the
    // times. Passage times belong to the whole text, so half of it is not exact.
    const std::vector<Case> cases = {
        {"a whole measured part", {.segmentId = "s", .startMs = 0, .endMs = 10}, true, true},
        {"a whole passage-timed part", {.segmentId = "s", .endMs = 10, .timingOrigin = "passage"}, true, true},
        {"half a passage-timed part",
         {.segmentId = "s", .endMs = 10, .timingOrigin = "passage", .range = {{0, 4}}},
         true,
         false},
        {"half a measured part", {.segmentId = "s", .endMs = 10, .range = {{5, 15}}}, true, true},
        {"not final", {.segmentId = "s", .endMs = 10, .isFinal = false}, false, true},
        {"starting at -1 ms", {.segmentId = "s", .startMs = -1, .endMs = 10}, false, true},
        {"ending before its start", {.segmentId = "s", .startMs = 10, .endMs = 9}, false, true},
        {"an instant", {.segmentId = "s", .startMs = 10, .endMs = 10}, true, true},
        {"an empty range", {.segmentId = "s", .endMs = 10, .timingOrigin = "passage", .range = {{3, 3}}}, false, false},
        {"a negative start", {.segmentId = "s", .endMs = 10, .range = {{-1, 3}}}, false, true},
        {"past the units", {.segmentId = "s", .endMs = 10, .range = {{0, 16}}}, false, true},
        {"a NaN start", {.segmentId = "s", .startMs = nan, .endMs = 10}, false, true},
        {"an infinite end", {.segmentId = "s", .endMs = inf}, false, true},
        {"only spaces, tabs and line separators", {.segmentId = "s", .endMs = 10, .text = " \t\u2028 "}, false, true},
    };
    for (const Case& c : cases) {
        const auto p = part(c.spec);
        EXPECT_EQ(conversation::readable(*p), c.readable) << c.name;
        EXPECT_EQ(conversation::exactTiming(*p), c.exact) << c.name;
    }

    const auto plain = part({.segmentId = "s"});
    const auto tracked = part({.segmentId = "s", .trackId = "mic"});
    const auto tracked2 = part({.segmentId = "s", .trackId = "mic-2"});
    const auto system = part({.segmentId = "s", .source = "system-audio"});
    // A missing track is a bare null in the JSON, so it cannot be confused with any track name,
    // which would be quoted.
    EXPECT_EQ(conversation::lane(*plain), R"(["microphone",null])");
    EXPECT_EQ(conversation::lane(*tracked), R"(["microphone","mic"])");
    // Two tracks of one source are separate lanes, as are two sources without a track.
    EXPECT_NE(conversation::lane(*tracked), conversation::lane(*tracked2));
    EXPECT_NE(conversation::lane(*plain), conversation::lane(*system));

    struct KnownCase {
        const char* name;
        std::optional<std::string> speakerId;
        std::optional<SpeakerStatus> status;
        std::optional<std::string> expected;
    };
    // A name of nothing but spaces counts as no speaker, yet " A " comes back with its spaces. The
    // text is tested for being blank but not trimmed.
    const std::vector<KnownCase> knownCases = {
        {"blank", "   ", SpeakerStatus::known, std::nullopt},
        {"spaces kept", " A ", SpeakerStatus::known, " A "},
        {"unknown status", "A", SpeakerStatus::unknown, std::nullopt},
        {"overlap status", "A", SpeakerStatus::overlap, std::nullopt},
        {"no status", "A", std::nullopt, std::nullopt},
        {"no speaker", std::nullopt, SpeakerStatus::known, std::nullopt},
    };
    for (const KnownCase& c : knownCases) {
        // Copies plain and sets the fields directly, because part() fills in a status when none is
        // given and so could not produce the "no status" case.
        auto p = std::make_shared<ConversationPart>(*plain);
        p->speakerId = c.speakerId;
        p->speakerStatus = c.status;
        EXPECT_EQ(conversation::known(p.get()), c.expected) << c.name;
    }
    // A null part is allowed and simply has no speaker.
    EXPECT_EQ(conversation::known(nullptr), std::nullopt);
}

struct Timed {
    int id;
    double startMs;
    double endMs;
};

std::vector<int> ids(const std::vector<const Timed*>& items) {
    std::vector<int> out;
    for (const Timed* item : items) out.push_back(item->id);
    return out;
}

// The index holds pointers into items, so the vector must outlive the index and must not grow
// meanwhile.
TemporalIndex<const Timed*> indexOf(const std::vector<Timed>& items) {
    std::vector<const Timed*> refs;
    for (const Timed& item : items) refs.push_back(&item);
    return TemporalIndex<const Timed*>(
        refs, [](const Timed* t) { return t->startMs; }, [](const Timed* t) { return t->endMs; });
}

TEST(TemporalIndex, ReturnsWhatOverlapsAndNothingThatOnlyTouches) {
    // One item of 100 seconds followed by 200 short ones. At 50,000 ms the short items have all
    // ended, the last at 20,050, so a search that looked just at items starting near the range
    // would miss item 0.
    std::vector<Timed> longFirst = {{0, 0, 100'000}};
    for (int k = 1; k <= 200; ++k) longFirst.push_back({k, 100.0 * k, 100.0 * k + 50});
    // Items 4, 5 and 7 share a start but end at 1,600, 1,700 and 1,550. Expecting 4, 5, 7 shows
    // that the given order counts and not the end.
    const std::vector<Timed> mixed = {{1, 1'000, 2'000}, {2, nan, 5'000}, {3, 500, inf},    {4, 1'500, 1'600},
                                      {5, 1'500, 1'700}, {6, 0, 400},     {7, 1'500, 1'550}};
    struct Case {
        const char* name;
        // A reference, so it has to be bound to a named vector. A temporary would be gone before
        // the loop reads it, which is why even the empty list has a name.
        const std::vector<Timed>& items;
        double from;
        double to;
        std::vector<int> expected;
    };
    const std::vector<Timed> none;
    const std::vector<Timed> single = {{1, 1'000, 2'000}};
    // For 10,020 to 10,160, item 100 runs from 10,000 to 10,050 and item 101 from 10,100 to
    // 10,150, so both overlap. Item 99 ended at 9,950 and item 102 starts at 10,200. For 450 to
    // 1,000 in mixed, item 6 ended at 400 and item 1 just touches at 1,000, while item 3 is left
    // out for its infinite end.
    const std::vector<Case> cases = {
        {"no items", none, 0, 10, {}},
        {"overlapping the end", single, 1'999, 3'000, {1}},
        {"overlapping the start", single, 0, 1'001, {1}},
        {"touching the end", single, 2'000, 3'000, {}},
        {"touching the start", single, 0, 1'000, {}},
        {"an instant inside", single, 1'500, 1'500, {}},
        {"a reversed range inside", single, 1'600, 1'400, {}},
        {"equal starts in given order, NaN and infinite items never", mixed, 0, 5'000, {6, 1, 4, 5, 7}},
        {"a short item before the range is skipped", mixed, 450, 1'000, {}},
        {"a long item found among short ones", longFirst, 50'000, 50'001, {0}},
        {"short items in the range found beside it", longFirst, 10'020, 10'160, {0, 100, 101}},
    };
    // The ids are compared as a sequence, so the order of the results is checked along with their
    // membership.
    for (const Case& c : cases) EXPECT_EQ(ids(indexOf(c.items)(c.from, c.to)), c.expected) << c.name;
}

}  // namespace
}  // namespace orvane
