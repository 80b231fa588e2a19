/*
 * Checks how passages of a transcript and the speaker results of up to two audio sources become
 * one annotation per passage. Most tests build passages and results with the shared fixtures, run
 * annotate and compare its answer as a short string made by outcome. The policy argument decides
 * how far the timed runs inside a passage may help when the passage as a whole has no clear
 * speaker. Later tests call the helpers in attribution::detail directly, for the sweep of
 * intervals, the coverage of runs and the numbering of speakers, and the last one compares
 * concurrent calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotationsInvalid.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace {

using namespace speaker_fixtures;
namespace attribution = MeetingSpeakerAttribution;

// The first argument has to be the result id that micResult uses, since a speaker id is tied to
// its result as well as to the provider's own name for the speaker.
const std::string S0 = speakerKey("r-mic", "mic", "S0");
const std::string S1 = speakerKey("r-mic", "mic", "S1");

// A final passage of the microphone over [0, 10,000] ms.
SpeakerSegment tenSeconds(std::optional<std::vector<RunAt>> runs = std::nullopt, std::string text = "Hello there",
                          bool isFinal = true) {
    return passage("p1", "microphone", 0, 10'000, std::move(text), std::move(runs), isFinal);
}

JSValue micResult(const std::vector<SpokenAt>& spoken) { return placedResult("r-mic", {"S0", "S1"}, spoken); }

// Turns speakers and annotations into one JSON value, so that two whole attributions can be
// compared as text.
JSValue printed(const attribution::Attribution& result) {
    JSValue::Array speakers;
    for (const SpeakerIdentity& speaker : result.speakers) speakers.push_back(speaker.json());
    JSValue::Array annotations;
    for (const SpeakerAnnotation& annotation : result.annotations) annotations.push_back(annotation.json());
    return JSObject{{"speakers", JSValue(std::move(speakers))}, {"annotations", JSValue(std::move(annotations))}};
}

// The one annotation of one passage as compact JSON without its fixed members.
std::string outcome(const std::vector<SpeakerSegment>& passages, const std::vector<JSValue>& results,
                    std::optional<std::string_view> policy = std::nullopt) {
    // Just the first annotation is read, so callers pass one passage; with none, front() would
    // have no element to return.
    const SpeakerAnnotation annotation = attribution::annotate(passages, results, policy).annotations.front();
    std::string text = std::string(rawValue(annotation.status));
    // A known passage gives "known <id>", and one with spans gives for example "unknown
    // [known=<id>;unknown;]". The brackets depend on the list being present, so an absent list
    // reads differently from an empty one, which would give " []".
    if (annotation.speakerId) text += " " + *annotation.speakerId;
    if (annotation.spans) {
        text += " [";
        for (const SpeakerSpan& span : *annotation.spans) {
            text += std::string(rawValue(span.status)) + (span.speakerId ? "=" + *span.speakerId : "") + ";";
        }
        text += "]";
    }
    return text;
}

// One passage of the microphone spoken as given, and the outcome expected.
struct Scenario {
    const char* name;
    SpeakerSegment passage;
    std::vector<SpokenAt> spoken;
    std::string expected;
};

TEST(MeetingSpeakerAttributionResults, RefusesResultsThatDoNotBelongTogether) {
    const SpeakerSegment one = tenSeconds();
    const JSValue mic = micResult({{"S0", 0, 8'000}});
    const JSValue sys = placedResult("r-sys", {"S0"}, {{"S0", 0, 8'000}}, "system-audio");
    struct Case {
        const char* name;
        std::vector<SpeakerSegment> passages;
        std::vector<JSValue> results;
        std::optional<std::string_view> policy;
    };
    // Two passages with one key are tried without results, so that refusal can only come from the
    // passages. The rows built with edited start from a result that is accepted elsewhere and
    // change a single path in it.
    const std::vector<Case> cases = {
        {"three results", {one}, {mic, sys, placedResult("r3", {"S0"}, {}, "microphone")}, std::nullopt},
        {"two results for one source", {one}, {mic, placedResult("r2", {"S0"}, {})}, std::nullopt},
        {"the same result id twice", {one}, {mic, placedResult("r-mic", {"S0"}, {}, "system-audio")}, std::nullopt},
        {"a failed result", {one}, {placedResult("r-mic", {"S0"}, {}, "microphone", 60'000, "failed")}, std::nullopt},
        {"an incomplete result",
         {one},
         {placedResult("r-mic", {"S0"}, {}, "microphone", 60'000, "incomplete")},
         std::nullopt},
        {"two passages with one key", {one, tenSeconds()}, {}, std::nullopt},
        {"another recording",
         {one},
         {mic, edited(sys, {"input", "recordingId"}, JSValue("other-recording"))},
         std::nullopt},
        {"another duration", {one}, {mic, placedResult("r-sys", {"S0"}, {}, "system-audio", 50'000)}, std::nullopt},
        {"a result the validator refuses", {one}, {edited(mic, {"schemaVersion"}, JSValue(2))}, std::nullopt},
        {"a result of two tracks", {one}, {edited(mic, {"input", "tracks", 1}, systemTrack())}, std::nullopt},
        {"an unknown policy", {one}, {mic}, "measured-spans-v4"},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(attribution::annotate(c.passages, c.results, c.policy), SpeakerAnnotationsInvalid) << c.name;
    }
}

TEST(MeetingSpeakerAttributionResults, NoResultsLeaveEveryPassageUnknown) {
    // The first passage has runs, to show that runs alone yield no spans: without results the list
    // stays unset rather than holding an unknown span per run.
    const std::vector<SpeakerSegment> passages = {
        tenSeconds(std::vector<RunAt>{{0, 5, 0, 4'000}, {6, 11, 4'000, 9'000}}),
        passage("p2", "system-audio", 0, 5'000, "Yes.")};
    const attribution::Attribution result = attribution::annotate(passages, {});
    EXPECT_TRUE(result.speakers.empty());
    ASSERT_EQ(result.annotations.size(), 2u);
    for (const SpeakerAnnotation& annotation : result.annotations) {
        EXPECT_EQ(annotation.status, SpeakerStatus::unknown);
        EXPECT_FALSE(annotation.speakerId);
        EXPECT_FALSE(annotation.spans);
    }
    // A passage key is the source, a colon and the passage id.
    EXPECT_EQ(result.annotations[1].key(), "system-audio:p2");
}

TEST(MeetingSpeakerAttributionResults, OneSourceEachAndTheirSpeakersNumberedMicrophoneFirst) {
    // The names are declared as "b", "a" and only "a" speaks. Both still get a label, and "a" gets
    // the lower number.
    const JSValue sys = placedResult("r-sys", {"b", "a"}, {{"a", 0, 9'000}}, "system-audio");
    const JSValue mic = placedResult("r-mic", {"z"}, {{"z", 0, 9'000}});
    const std::vector<SpeakerSegment> passages = {passage("p1", "system-audio", 0, 10'000, "Hi all"),
                                                  passage("p2", "microphone", 0, 10'000, "Hello")};
    const attribution::Attribution result = attribution::annotate(passages, {sys, mic});
    std::vector<std::string> labels;
    for (const SpeakerIdentity& speaker : result.speakers)
        labels.push_back(speaker.providerSpeakerId + " " + speaker.label);
    // Numbers and list order follow different rules. The microphone's "z" is Speaker 1 although
    // its result came second, while the list itself keeps the order of the results, with the names
    // of one result sorted.
    EXPECT_EQ(labels, (std::vector<std::string>{"a Speaker 2", "b Speaker 3", "z Speaker 1"}));
    // Both passages cover the same time, so only the source can tell them apart: each takes its
    // speaker from the result of its own source.
    EXPECT_EQ(result.annotations[0].speakerId, speakerKey("r-sys", "sys", "a"));
    EXPECT_EQ(result.annotations[1].speakerId, speakerKey("r-mic", "mic", "z"));
    // The same annotations and labels whichever way round the results come.
    const attribution::Attribution swapped = attribution::annotate(passages, {mic, sys});
    // Swapping the results changes nothing but the order of the speaker list, so "z", last before,
    // now comes first with the same label.
    EXPECT_EQ(swapped.annotations, result.annotations);
    EXPECT_EQ(swapped.speakers.front(), result.speakers.back());
}

TEST(MeetingSpeakerAttributionShare, EightTenthsOfThePassageIsEnoughUnderEveryPolicy) {
    // Without runs only the share of the whole passage counts; a covered run
    // list lets the newer policies attribute a passage below it.
    const std::vector<RunAt> runsInSpeech = {{0, 5, 0, 3'000}, {6, 11, 3'000, 7'999}};
    // The second run begins after the speech has ended, so nothing covers it and only the first
    // run can be given to S0.
    const std::vector<RunAt> runsOutside = {{0, 5, 0, 3'000}, {6, 11, 8'500, 10'000}};
    struct Case {
        const char* name;
        double coveredMs;
        std::optional<std::vector<RunAt>> runs;
        std::string wholePassage, measuredRuns, measuredSpans;
    };
    const std::string known = "known " + S0;
    // Eight tenths of 10,000 ms is 8,000 ms, and reaching it exactly is enough. At 7,999 ms the
    // first policy gives up, the second names the speaker if all runs are covered, and the third
    // can also name single runs while the passage stays unknown.
    const std::vector<Case> cases = {
        {"exactly 8,000 ms", 8'000, std::nullopt, known, known, known},
        {"7,999 ms without runs", 7'999, std::nullopt, "unknown", "unknown", "unknown"},
        {"7,999 ms with runs in the speech", 7'999, runsInSpeech, "unknown", known, known},
        {"7,999 ms with a run outside it", 7'999, runsOutside, "unknown", "unknown",
         "unknown [known=" + S0 + ";unknown;]"},
    };
    for (const Case& c : cases) {
        const std::vector<SpeakerSegment> passages = {tenSeconds(c.runs)};
        const std::vector<JSValue> results = {micResult({{"S0", 0, c.coveredMs}})};
        EXPECT_EQ(outcome(passages, results, "whole-passage-v1"), c.wholePassage) << c.name;
        EXPECT_EQ(outcome(passages, results, "measured-runs-v2"), c.measuredRuns) << c.name;
        EXPECT_EQ(outcome(passages, results, "measured-spans-v3"), c.measuredSpans) << c.name;
        // Leaving the policy out has to give the same outcome as measured-spans-v3 in every row.
        EXPECT_EQ(outcome(passages, results), c.measuredSpans) << c.name << ": the default policy";
    }
}

TEST(MeetingSpeakerAttributionShare, PassagesThatAreNeverKnown) {
    const std::vector<RunAt> runs = {{0, 5, 0, 5'000}, {6, 11, 5'000, 10'000}};
    // A passage that is not final stays unknown and gets no spans even though S0 covers both of
    // its runs. One millisecond of unnamed speech is enough to prevent a known passage, although
    // S0 is alone for 9,999 of 10,000 ms. An overlap that includes S0 does no such harm: S0 is
    // alone for 9,000 ms, above the 8,000 needed, and is one of the voices in the rest.
    const std::vector<Scenario> cases = {
        {"not final", tenSeconds(runs, "Hello there", false), {{"S0", 0, 10'000}}, "unknown"},
        {"spaces and punctuation", tenSeconds(std::nullopt, " ...  -- !"), {{"S0", 0, 10'000}}, "unknown"},
        {"1 ms of unnamed speech", tenSeconds(), {{"S0", 0, 10'000}, {std::nullopt, 9'999, 10'000}}, "unknown"},
        {"a named overlap", tenSeconds(), {{"S0", 0, 10'000}, {"S1", 9'000, 10'000}}, "known " + S0},
        {"two speakers", tenSeconds(), {{"S0", 0, 5'000}, {"S1", 5'000, 10'000}}, "unknown"},
        {"a zero-length passage", passage("p1", "microphone", 5'000, 5'000, "Hi"), {{"S0", 0, 10'000}}, "unknown"},
    };
    for (const Scenario& c : cases) {
        EXPECT_EQ(outcome({c.passage}, {micResult(c.spoken)}), c.expected) << c.name;
    }
}

TEST(MeetingSpeakerAttributionShare, AnOverlapListWithoutTheSpeakerMakesOverlap) {
    // S0 alone for 9 s, then S1 and S2 at once: the overlap does not name S0.
    const JSValue mic =
        placedResult("r-mic", {"S0", "S1", "S2"}, {{"S0", 0, 9'000}, {"S1", 9'000, 10'000}, {"S2", 9'000, 10'000}});
    // S0 alone reaches 9,000 of 10,000 ms, which would be enough by share. The last second belongs
    // to two other speakers, and that alone turns the passage into an overlap.
    EXPECT_EQ(outcome({tenSeconds()}, {mic}), "overlap");
    // The last second is again an overlap, but now S0 is one of its two speakers, so the passage
    // stays known.
    const JSValue named = placedResult("r-mic", {"S0", "S1", "S2"}, {{"S0", 0, 10'000}, {"S1", 9'000, 10'000}});
    EXPECT_EQ(outcome({tenSeconds()}, {named}), "known " + S0);
}

TEST(MeetingSpeakerAttributionSpans, MeasuredSpansOfPassagesNotKnownAsAWhole) {
    // "one two three": runs over [0, 3,000], [3,000, 6,000] and [6,000, 9,000].
    const std::vector<RunAt> threeRuns = {{0, 3, 0, 3'000}, {4, 7, 3'000, 6'000}, {8, 13, 6'000, 9'000}};
    // "abcdef ghi jk": the first two runs cut the first word.
    const std::vector<RunAt> cutWord = {
        {0, 3, 0, 1'000}, {3, 6, 1'000, 2'000}, {7, 10, 2'000, 3'000}, {11, 13, 3'000, 4'000}};
    // In the first row S0 is alone for 3,000 of 9,000 ms, below the 7,200 needed, so each run is
    // judged by itself. When no run comes out known, as in the second row, the list is dropped and
    // only the passage status remains. S0 fully covers the two halves of "abcdef", yet both stay
    // unknown because a run that cuts a word cannot be known. In the fourth row the middle run has
    // 2,399 of its 3,000 ms covered, one short of 2,400.
    const std::vector<Scenario> cases = {
        {"only the middle run has one speaker",
         passage("p1", "microphone", 0, 9'000, "one two three", threeRuns),
         {{std::nullopt, 0, 3'000}, {"S0", 3'000, 6'000}, {"S0", 6'000, 9'000}, {"S1", 6'000, 9'000}},
         "overlap [unknown;known=" + S0 + ";overlap;]"},
        {"no run can be known",
         passage("p1", "microphone", 0, 9'000, "one two three", threeRuns),
         {{std::nullopt, 0, 6'000}, {"S0", 6'000, 9'000}, {"S1", 6'000, 9'000}},
         "overlap"},
        {"runs inside a word",
         passage("p1", "microphone", 0, 4'000, "abcdef ghi jk", cutWord),
         {{"S0", 0, 2'000}, {std::nullopt, 2'000, 3'000}, {"S1", 3'000, 4'000}},
         "unknown [unknown;unknown;unknown;known=" + S1 + ";]"},
        {"a run covered below eight tenths",
         passage("p1", "microphone", 0, 9'000, "one two three", threeRuns),
         {{std::nullopt, 0, 3'000}, {"S0", 3'000, 5'399}, {"S1", 6'000, 9'000}},
         "unknown [unknown;unknown;known=" + S1 + ";]"},
        {"not final",
         passage("p1", "microphone", 0, 9'000, "one two three", threeRuns, false),
         {{std::nullopt, 0, 3'000}, {"S0", 3'000, 9'000}},
         "unknown"},
    };
    for (const Scenario& c : cases) {
        EXPECT_EQ(outcome({c.passage}, {micResult(c.spoken)}), c.expected) << c.name;
        // The same passages under measured-runs-v2 must carry no span list, as that policy judges
        // a passage only as a whole.
        EXPECT_EQ(outcome({c.passage}, {micResult(c.spoken)}, "measured-runs-v2").find('['), std::string::npos)
            << c.name;
    }
}

TEST(MeetingSpeakerAttributionSpans, RunsOfBlankTextAreLeftOut) {
    // Runs over "one", " " and "two"; the blank run makes no span.
    const SpeakerSegment blanks =
        passage("p1", "microphone", 0, 9'000, "one two",
                std::vector<RunAt>{{0, 3, 0, 3'000}, {3, 4, 3'000, 4'000}, {4, 7, 4'000, 9'000}});
    // S1 has 5,000 of 9,000 ms, too little for the whole passage, so spans are needed. The silence
    // from 3,000 to 4,000 ms falls on the blank run.
    const auto result = attribution::annotate({blanks}, {micResult({{"S0", 0, 3'000}, {"S1", 4'000, 9'000}})});
    const auto& spans = *result.annotations.front().spans;
    // An ASSERT rather than an EXPECT, because the next lines index both elements and must not run
    // on a shorter list.
    ASSERT_EQ(spans.size(), 2u);
    // A span repeats the text offsets and times of its run unchanged, so the gap left by the blank
    // run stays open between the two spans.
    EXPECT_EQ(spans[0], (SpeakerSpan{0, 3, 0, 3'000, SpeakerStatus::known, S0}));
    EXPECT_EQ(spans[1], (SpeakerSpan{4, 7, 4'000, 9'000, SpeakerStatus::known, S1}));
}

TEST(MeetingSpeakerAttributionSpans, SortsEachSourceOnceAndKeepsThePassageOrder) {
    // Passages given out of time order, over speakers taking turns.
    std::vector<SpeakerSegment> passages;
    std::vector<SpokenAt> spoken;
    for (int i = 0; i < 6; ++i) {
        // 5 and 6 share no factor, so the six steps reach each slot exactly once.
        const int slot = (i * 5) % 6;  // 0, 5, 4, 3, 2, 1
        passages.push_back(
            passage("p" + std::to_string(slot), "microphone", slot * 1'000.0, slot * 1'000.0 + 1'000, "Hi"));
        // The turns are listed in time order and each fills one slot: S0 has the even slots and S1
        // the odd ones.
        spoken.push_back({i % 2 ? "S1" : "S0", i * 1'000.0, i * 1'000.0 + 1'000});
    }
    const auto result = attribution::annotate(passages, {micResult(spoken)});
    for (std::size_t i = 0; i < passages.size(); ++i) {
        const int slot = std::stoi(passages[i].id.substr(1));
        // This is the check that pins the order. Index and slot are both even or both odd here
        // (index 1 holds slot 5), so the speaker would look right even if the annotations came
        // back sorted by time.
        EXPECT_EQ(result.annotations[i].segmentId, passages[i].id);
        EXPECT_EQ(result.annotations[i].speakerId, slot % 2 ? S1 : S0) << passages[i].id;
    }
}

TEST(MeetingSpeakerAttributionRegions, SweepsIntervalsIntoRegions) {
    const std::unordered_map<std::string, std::string> ids = {{"A", "idA"}, {"B", "idB"}, {"C", "idC"}};
    // Runs the sweep and writes each region as "start-end status", followed by the speaker id or
    // the overlapping ids. The casts drop fractions of a millisecond, so the cases use whole ones.
    const auto regions = [&](const std::vector<SpokenAt>& spoken) {
        JSValue::Array intervals;
        for (std::size_t i = 0; i < spoken.size(); ++i) {
            intervals.push_back(
                interval("i" + std::to_string(i), spoken[i].startMs, spoken[i].endMs, spoken[i].speaker));
        }
        std::string text;
        for (const attribution::Region& region : attribution::detail::speechRegions(intervals, ids)) {
            text += std::to_string(static_cast<int>(region.startMs)) + "-" +
                    std::to_string(static_cast<int>(region.endMs)) + " " + std::string(rawValue(region.status));
            if (region.speakerId) text += " " + *region.speakerId;
            for (const std::string& id : region.overlapSpeakerIds) text += " " + id;
            text += "; ";
        }
        return text;
    };
    struct Case {
        const char* name;
        std::vector<SpokenAt> spoken;
        std::string expected;
    };
    // Neighbouring regions with the same outcome are joined, as when unnamed speech over 0-1,000
    // and 500-1,500 gives a single region. A speaker inside another splits the outer one, which
    // resumes afterwards. Unnamed speech turns one named speaker into unknown, but with two named
    // speakers the region is an overlap listing just the named ids. Silence makes no region, so
    // two stretches of one speaker stay apart across it.
    const std::vector<Case> cases = {
        {"touching intervals of one speaker", {{"A", 0, 5'000}, {"A", 5'000, 9'000}}, "0-9000 known idA; "},
        {"the same the other way round", {{"A", 5'000, 9'000}, {"A", 0, 5'000}}, "0-9000 known idA; "},
        {"a speaker inside another",
         {{"A", 0, 10'000}, {"B", 4'000, 6'000}},
         "0-4000 known idA; 4000-6000 overlap idA idB; 6000-10000 known idA; "},
        {"overlap ids by code units, not by activation",
         {{"C", 0, 10}, {"B", 0, 10}, {"A", 5, 10}},
         "0-5 overlap idB idC; 5-10 overlap idA idB idC; "},
        {"unnamed speech with one speaker", {{std::nullopt, 0, 1'000}, {"A", 0, 1'000}}, "0-1000 unknown; "},
        {"unnamed speech alone", {{std::nullopt, 0, 1'000}, {std::nullopt, 500, 1'500}}, "0-1500 unknown; "},
        {"unnamed speech with two speakers",
         {{std::nullopt, 0, 1'000}, {"A", 0, 1'000}, {"B", 0, 1'000}},
         "0-1000 overlap idA idB; "},
        {"silence between speech", {{"A", 0, 1'000}, {"A", 2'000, 3'000}}, "0-1000 known idA; 2000-3000 known idA; "},
        {"no intervals", {}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(regions(c.spoken), c.expected) << c.name;
}

TEST(MeetingSpeakerAttributionRegions, MeasuredRunsNeedContentCoveredOnBothTests) {
    using attribution::detail::measuredRunsCovered;
    // "aa bb": runs [0, 2] over 0-1,000 ms and [3, 5] over 1,000-2,000 ms.
    const std::vector<RunAt> runs = {{0, 2, 0, 1'000}, {3, 5, 1'000, 2'000}};
    const SpeakerSegment twoRuns = passage("p1", "microphone", 0, 2'000, "aa bb", runs);
    struct Case {
        const char* name;
        // A reference, so the passages must be declared before the case list and outlive it.
        const SpeakerSegment& passage;
        attribution::detail::Intervals known;
        bool covered;
    };
    // The runs end at unit 5, so " cc" is text that no run measures. In blankOutside the
    // unmeasured rest is only a space and dots, which hold no word.
    const SpeakerSegment wordOutside = passage("p1", "microphone", 0, 2'000, "aa bb cc", runs);
    const SpeakerSegment blankOutside = passage("p1", "microphone", 0, 2'000, "aa bb ..", runs);
    SpeakerSegment noRuns = twoRuns;
    // emplace() makes the list present but empty, which is a different state from a passage that
    // has no list.
    noRuns.textRuns.emplace();
    // Each run is tested on its own. Known speech over [200, 1,000] covers 800 of 1,000 ms and
    // just passes; starting at 201 leaves 799, and the passage fails even though its other run is
    // fully covered.
    const std::vector<Case> cases = {
        {"both runs fully", twoRuns, {{0, 2'000}}, true},
        {"each run at eight tenths", twoRuns, {{200, 1'000}, {1'200, 2'000}}, true},
        {"one run below eight tenths", twoRuns, {{201, 1'000}, {1'000, 2'000}}, false},
        {"a word outside every run", wordOutside, {{0, 2'000}}, false},
        {"punctuation outside the runs", blankOutside, {{0, 2'000}}, true},
        {"an empty run list", noRuns, {{0, 2'000}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(measuredRunsCovered(c.passage, c.known), c.covered) << c.name;
}

TEST(MeetingSpeakerAttributionNumbers, RefusesTwoIdentitiesWithOneId) {
    const SpeakerIdentity a{"[\"r\",\"t\",\"a\"]", "r", "t", "microphone", "a", "Speaker 1"};
    EXPECT_THROW(attribution::detail::numberIdentities({a, a}), SpeakerAnnotationsInvalid);
    SpeakerIdentity b = a;
    // The id has to change along with the name, or the pair would be refused as in the check
    // above.
    b.id = "[\"r\",\"t\",\"B\"]";
    b.providerSpeakerId = "B";
    // The result keeps the order given, b and then a, and only the labels follow the sorted order.
    // By code units "B" would come before "a", so these labels tell the two orderings apart.
    const auto numbered = attribution::detail::numberIdentities({b, a});
    EXPECT_EQ(numbered[0].label, "Speaker 2");  // "a" before "B" by collation
    EXPECT_EQ(numbered[1].label, "Speaker 1");
}

TEST(MeetingSpeakerAttributionThreads, EightThreadsFromAColdStartAgree) {
    std::vector<SpeakerSegment> passages;
    std::vector<SpokenAt> spoken;
    for (int i = 0; i < 40; ++i) {
        const double start = i * 3'000.0;
        passages.push_back(
            passage("p" + std::to_string(i), "microphone", start, start + 3'000, "one two",
                    std::vector<RunAt>{{0, 3, start, start + 1'500}, {4, 7, start + 1'500, start + 3'000}}));
        spoken.push_back({"S0", start, start + 1'500});
        // For every third passage, starting with the first, the second half goes to S1. Each
        // speaker then has 1,500 of 3,000 ms, so those passages need spans, while the others
        // belong to S0 as a whole.
        spoken.push_back({i % 3 ? "S0" : "S1", start + 1'500, start + 3'000});
    }
    // The duration of 200,000 ms leaves room for all speech, which ends at 40 * 3,000 = 120,000
    // ms.
    const std::vector<JSValue> results = {placedResult("r-mic", {"S0", "S1"}, spoken, "microphone", 200'000)};
    std::vector<std::string> outputs(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < outputs.size(); ++t) {
        // t is captured by value because the loop goes on changing it. The outputs are shared by
        // reference, but each thread writes only its own element of a vector that already has its
        // final size.
        threads.emplace_back([&, t] {
            // An exception leaving a thread's function would end the whole process, so its message
            // becomes that thread's output and fails the comparison instead.
            try {
                outputs[t] = printed(attribution::annotate(passages, results)).compact();
            } catch (const std::exception& error) {
                outputs[t] = error.what();
            }
        });
    }
    // All threads are joined before any output is read.
    for (std::thread& thread : threads) thread.join();
    // Eight equal error messages would also agree with each other; finding spans in the first
    // output rules that out.
    EXPECT_NE(outputs[0].find("\"spans\""), std::string::npos);
    for (const std::string& output : outputs) EXPECT_EQ(output, outputs[0]);
}

}  // namespace
}  // namespace orvane
