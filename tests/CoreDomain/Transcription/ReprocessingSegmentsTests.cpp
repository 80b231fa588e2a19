/*
 * Holds ReprocessingSegments to the results of a plain reference that sorts its whole list after
 * each segment. expectSame feeds the same arrivals to both, one at a time, and compares the add
 * result, the text total and the full order after each step, then the final segments alone. One
 * test runs short tables of edge cases, the other several hundred random arrivals. The reference
 * defines what is right here, so a change to the placing rules has to be made on both sides.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "CoreDomain/Recording/LiveTranscript.hpp"
#include "CoreDomain/Transcription/ReprocessingSegments.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {
namespace {

using Added = ReprocessingSegments::Added;

// Resorted::add dereferences source, id, text and isFinal without a check, so a segment made here
// has to carry them all.
JSValue segment(const std::string& id, const std::string& source, double startMs, bool isFinal,
                const std::string& text = "words") {
    return JSValue::obj({{"id", JSValue(id)},
                         {"source", JSValue(source)},
                         {"startMs", JSValue(startMs)},
                         {"endMs", JSValue(startMs + 500)},
                         {"text", JSValue(text)},
                         {"isFinal", JSValue(isFinal)}});
}

// The list kept by copying it, replacing or appending, and sorting it whole
// after every segment.
struct Resorted {
    std::vector<JSValue> segments;
    // Sum of JSText::length over the kept texts, compared with the bound on text.
    std::int64_t units = 0;

    // Works on a copy and commits list and total together at the end, so a refused segment leaves
    // both as they were. A repeat of a final segment is answered before the bounds are looked at,
    // and gives keptFinal even when the list is full.
    Added add(const JSValue& segment, std::size_t maximumSegments, std::int64_t maximumUnits) {
        std::vector<JSValue> copy = segments;
        std::int64_t total = units + JSText::length(*segment["text"]->string());
        bool placed = false;
        for (JSValue& kept : copy) {
            // Source and id together name a segment: "1" from the microphone and "1" from the
            // computer audio are two entries.
            if (*kept["source"]->string() != *segment["source"]->string() ||
                *kept["id"]->string() != *segment["id"]->string()) {
                continue;
            }
            if (*kept["isFinal"]->boolean()) return Added::keptFinal;
            // The total already counts the new text, so the old one comes off. With "abcd" twice
            // (8 units), replacing one by "a" gives 8 + 1 - 4 = 5.
            total -= JSText::length(*kept["text"]->string());
            kept = segment;
            placed = true;
            break;
        }
        if (!placed) copy.push_back(segment);
        // Stable, so entries that compare equal stay in list order: a replacement holds the place
        // of the one it replaces, a new segment comes after its equals.
        std::stable_sort(copy.begin(), copy.end(), LiveTranscript::ordered);
        // Both bounds are inclusive. Under a bound of 8 units, a total of 5 + 7 - 4 = 8 still
        // fits, while two more units make 10 and are refused.
        if (copy.size() > maximumSegments || total > maximumUnits) return Added::overLimit;
        segments = std::move(copy);
        units = total;
        return Added::placed;
    }
};

// Bytes, not canonical equivalence: ids in two forms stay apart.
std::string shown(const std::vector<JSValue>& segments) {
    std::string out;
    for (const JSValue& each : segments) out += each.compact() + "\n";
    return out;
}

// An ASSERT leaves only this function, so after a mismatch the caller goes on with its next case.
// Comparing after every arrival names the first step at which the two part.
void expectSame(ReprocessingSegments& kept, Resorted& reference, const std::vector<JSValue>& arrivals,
                std::size_t maximumSegments, std::int64_t maximumUnits, const std::string& label) {
    for (std::size_t at = 0; at < arrivals.size(); ++at) {
        const Added expected = reference.add(arrivals[at], maximumSegments, maximumUnits);
        ASSERT_EQ(kept.add(arrivals[at], maximumSegments, maximumUnits), expected) << label << " at " << at;
        ASSERT_EQ(kept.textUnits(), reference.units) << label << " at " << at;
        ASSERT_EQ(shown(kept.ordered()), shown(reference.segments)) << label << " at " << at;
    }
    std::vector<JSValue> finals;
    for (const JSValue& each : reference.segments) {
        if (*each["isFinal"]->boolean()) finals.push_back(each);
    }
    // ordered(true) has to give the final segments alone, in the order they have in the full list.
    EXPECT_EQ(shown(kept.ordered(true)), shown(finals)) << label;
}

TEST(ReprocessingSegments, KeepTheOrderOfSortingAfterEverySegment) {
    const std::string mic = "microphone", sys = "system-audio";
    // Precomposed and decomposed: the same text in two forms, two ids.
    const std::string composed = "\u00e9", decomposed = "e\u0301";
    struct Case {
        const char* name;
        std::vector<JSValue> arrivals;
        // The defaults lie far above what the short lists reach; the two bound cases override them
        // with trailing values.
        std::size_t maximumSegments = 50'000;
        std::int64_t maximumUnits = 4'194'304;
    };
    const std::vector<Case> cases{
        {"in time order, sources interleaved",
         {segment("1", mic, 0, true), segment("1", sys, 100, true), segment("2", mic, 200, true),
          segment("2", sys, 300, true)}},
        {"one source after the other",
         {segment("1", mic, 0, true), segment("2", mic, 1000, true), segment("1", sys, 500, true),
          segment("2", sys, 1500, true), segment("3", sys, 0, true)}},
        {"equal starts ordered by source, then id",
         {segment("b", sys, 0, true), segment("a", sys, 0, true), segment("B", mic, 0, true),
          segment("a", mic, 0, true), segment("10", mic, 0, true), segment("9", mic, 0, true)}},
        {"a partial moves later, earlier and stays",
         {segment("1", mic, 0, false), segment("2", mic, 100, true), segment("3", mic, 200, true),
          segment("1", mic, 150, false), segment("1", mic, 50, false), segment("1", mic, 50, true, "final")}},
        {"a final segment is kept",
         {segment("1", mic, 0, true), segment("1", mic, 900, false), segment("1", mic, 5, true)}},
        {"ids that differ only in their form",
         {segment(composed, mic, 0, false), segment(decomposed, mic, 0, false), segment("x", mic, 0, false),
          segment(composed, mic, 0, false, "again"), segment(decomposed, mic, 10, false),
          segment(decomposed, mic, 0, false), segment(composed, mic, 0, true)}},
        {"replacements onto the start of ids in the other form",
         {segment(composed, mic, 100, false), segment(decomposed, mic, 100, false), segment("k", mic, 0, false),
          segment("k", mic, 100, false), segment(decomposed, mic, 0, false), segment(decomposed, mic, 100, false)}},
        {"past the segment bound",
         {segment("1", mic, 0, false), segment("2", mic, 1, false), segment("3", mic, 2, false),
          segment("2", mic, 5, true)},
         2},
        {"past the text bound",
         {segment("1", mic, 0, false, "abcd"), segment("2", mic, 1, false, "abcd"), segment("1", mic, 0, false, "a"),
          segment("2", mic, 1, false, "abcdefg"), segment("3", mic, 2, false, "ab")},
         50'000,
         8},
    };
    for (const Case& c : cases) {
        ReprocessingSegments kept;
        Resorted reference;
        expectSame(kept, reference, c.arrivals, c.maximumSegments, c.maximumUnits, c.name);
    }
}

// Many segments on few start times, replaced back and forth before they
// turn final, as a long meeting's partial results come.
TEST(ReprocessingSegments, KeepTheOrderOverManySegmentsAndReplacements) {
    // A fixed seed, so a failing run can be repeated with the same build.
    std::mt19937 random(7);
    std::vector<JSValue> arrivals;
    for (int n = 0; n < 600; ++n) {
        // 200 ids on two sources make at most 400 distinct segments, so 600 arrivals are sure to
        // hit segments that are already there.
        const std::string id = std::to_string(random() % 200);
        const std::string source = random() % 2 ? "microphone" : "system-audio";
        // Twelve start times for hundreds of segments force many ties, which source and id must
        // then settle. About one arrival in four is final and blocks later changes to its segment.
        arrivals.push_back(
            segment(id, source, 100.0 * (random() % 12), random() % 4 == 0, std::string(1 + random() % 5, 'w')));
    }
    ReprocessingSegments kept;
    Resorted reference;
    expectSame(kept, reference, arrivals, 50'000, 4'194'304, "many");
    // Keeps the test meaningful: the comparison would also pass on a list that stayed short.
    EXPECT_GT(kept.size(), 150u);
}

}  // namespace
}  // namespace orvane
