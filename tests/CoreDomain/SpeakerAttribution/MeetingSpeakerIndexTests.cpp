/*
 * Checks what happens to speaker annotations once they exist. index pairs each passage with its
 * annotation by key and refuses sets that do not fit, and passageParts cuts one passage into
 * consecutive pieces of text, each with a status and perhaps a speaker. stateMatches decides
 * whether a stored suggestion belongs to the transcript revision being shown. Most cases start
 * from a fitting passage and annotation built by the small helpers here and then change one
 * detail.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotationsInvalid.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace {

using namespace speaker_fixtures;
namespace attribution = MeetingSpeakerAttribution;
using Part = attribution::PassagePart;

const std::string A = speakerKey("r-mic", "mic", "S0");
constexpr auto known = SpeakerStatus::known;
constexpr auto unknown = SpeakerStatus::unknown;
constexpr auto overlap = SpeakerStatus::overlap;

// "one two three": a run per word over [0, 1,000], [1,000, 2,000] and
// [2,000, lastEndMs].
SpeakerSegment threeWords(double lastEndMs = 3'000) {
    return passage("p1", "microphone", 0, lastEndMs, "one two three",
                   std::vector<RunAt>{{0, 3, 0, 1'000}, {4, 7, 1'000, 2'000}, {8, 13, 2'000, lastEndMs}});
}

// Copies offsets and times straight from a run, so the span matches that run by construction and a
// test can then spoil a single field. The passage must have a run list, and at() throws for an
// index outside it.
SpeakerSpan spanOf(const SpeakerSegment& passage, std::size_t run, SpeakerStatus status,
                   std::optional<std::string> speakerId = std::nullopt) {
    const SpeakerSegment::Run& r = passage.textRuns->at(run);
    return SpeakerSpan{r.start, r.end, r.startMs, r.endMs, status, std::move(speakerId)};
}

// Copies source, id and times from the passage, so with its defaults the annotation fits: unknown,
// without speaker or spans, and not edited.
SpeakerAnnotation annotationOf(const SpeakerSegment& passage, SpeakerStatus status = unknown,
                               std::optional<std::string> speakerId = std::nullopt,
                               std::optional<std::vector<SpeakerSpan>> spans = std::nullopt, bool edited = false) {
    return SpeakerAnnotation{passage.source, passage.id,           passage.startMs,  passage.endMs,
                             status,         std::move(speakerId), std::move(spans), edited};
}

TEST(MeetingSpeakerIndex, RefusesAnnotationsThatDoNotFit) {
    const SpeakerSegment words = threeWords();
    const SpeakerSegment other = passage("p2", "system-audio", 0, 500, "Yes");
    const SpeakerSegment runless = passage("p3", "microphone", 0, 3'000, "one two three");
    // "abcdef ghi": the first two runs cut the first word in half.
    const SpeakerSegment cutWord =
        passage("p4", "microphone", 0, 3'000, "abcdef ghi",
                std::vector<RunAt>{{0, 3, 0, 1'000}, {3, 6, 1'000, 2'000}, {7, 10, 2'000, 3'000}});
    // The times of an annotation must equal those of its passage exactly; there is no tolerance
    // even for a thousandth of a millisecond.
    SpeakerAnnotation shifted = annotationOf(words);
    shifted.startMs += 0.001;
    // The run ends at 1,000 ms. The offsets still agree with it, so the time alone makes this span
    // match no run.
    SpeakerSpan offTime = spanOf(words, 0, unknown);
    offTime.endMs = 999;
    // Swapping the ends turns [0, 3) into a span that starts at 3 and ends at 0.
    SpeakerSpan backward = spanOf(words, 0, unknown);
    std::swap(backward.start, backward.end);
    struct Case {
        const char* name;
        std::vector<SpeakerSegment> passages;
        std::vector<SpeakerAnnotation> annotations;
    };
    // The second row passes as many annotations as passages, so comparing the counts would not be
    // enough: the annotation for p3 has to be noticed as belonging to neither passage. The speaker
    // rules hold for annotations and spans alike: known needs a speaker that is not blank, and the
    // other statuses must not name one.
    const std::vector<Case> cases = {
        {"two annotations for one key", {words}, {annotationOf(words), annotationOf(words, overlap)}},
        {"a passage without an annotation", {words, other}, {annotationOf(words), annotationOf(runless)}},
        {"one annotation too few", {words, other}, {annotationOf(words)}},
        {"a start 0.001 ms off", {words}, {shifted}},
        {"a known annotation with a blank speaker", {words}, {annotationOf(words, known, " \t")}},
        {"a known annotation without a speaker", {words}, {annotationOf(words, known)}},
        {"an unknown annotation naming a speaker", {words}, {annotationOf(words, unknown, A)}},
        {"an empty span list", {words}, {annotationOf(words, unknown, std::nullopt, std::vector<SpeakerSpan>{})}},
        {"overlapping spans",
         {words},
         {annotationOf(words, unknown, std::nullopt,
                       std::vector<SpeakerSpan>{spanOf(words, 0, unknown), spanOf(words, 0, unknown)})}},
        {"spans going backwards",
         {words},
         {annotationOf(words, unknown, std::nullopt,
                       std::vector<SpeakerSpan>{spanOf(words, 1, unknown), spanOf(words, 0, unknown)})}},
        {"a backward span", {words}, {annotationOf(words, unknown, std::nullopt, std::vector<SpeakerSpan>{backward})}},
        {"a span matching no run",
         {words},
         {annotationOf(words, unknown, std::nullopt, std::vector<SpeakerSpan>{offTime})}},
        {"a span on a passage without runs",
         {runless},
         {annotationOf(runless, unknown, std::nullopt, std::vector<SpeakerSpan>{spanOf(words, 0, unknown)})}},
        {"a known span inside a word",
         {cutWord},
         {annotationOf(cutWord, unknown, std::nullopt, std::vector<SpeakerSpan>{spanOf(cutWord, 1, known, A)})}},
        {"a known span without a speaker",
         {words},
         {annotationOf(words, unknown, std::nullopt, std::vector<SpeakerSpan>{spanOf(words, 1, known)})}},
        {"an overlap span naming a speaker",
         {words},
         {annotationOf(words, unknown, std::nullopt, std::vector<SpeakerSpan>{spanOf(words, 1, overlap, A)})}},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(attribution::index(c.passages, c.annotations), SpeakerAnnotationsInvalid) << c.name;
        // passageParts takes a single passage with its annotation, so only rows of that shape can
        // be tried on it. It has to refuse them by itself, without index having been called
        // before.
        if (c.passages.size() == 1 && c.annotations.size() == 1) {
            EXPECT_THROW(attribution::passageParts(c.passages[0], c.annotations[0]), SpeakerAnnotationsInvalid)
                << c.name;
        }
    }

    // The same span inside the word is fine as unknown.
    const std::vector<SpeakerAnnotation> unknownInside = {
        annotationOf(cutWord, unknown, std::nullopt, std::vector<SpeakerSpan>{spanOf(cutWord, 1, unknown)})};
    EXPECT_NO_THROW(attribution::index({cutWord}, unknownInside));
    // Both are well formed, but the annotation belongs to p2 of the system audio and not to this
    // passage.
    EXPECT_THROW(attribution::passageParts(words, annotationOf(other)), SpeakerAnnotationsInvalid);
}

TEST(MeetingSpeakerIndex, IndexesByPassageKeyWhateverTheOrder) {
    const SpeakerSegment words = threeWords();
    // Has the same id as the other passage but another source. The key holds both, so the two do
    // not collide.
    const SpeakerSegment other = passage("p1", "system-audio", 0, 500, "Yes");
    const SpeakerAnnotation measured = annotationOf(
        words, overlap, std::nullopt,
        std::vector<SpeakerSpan>{spanOf(words, 0, unknown), spanOf(words, 1, known, A), spanOf(words, 2, overlap)});
    // The annotations are given in the opposite order to the passages, so a pairing by position
    // would put them on the wrong passages.
    const auto byKey = attribution::index({words, other}, {annotationOf(other, known, A), measured});
    ASSERT_EQ(byKey.size(), 2u);
    EXPECT_EQ(byKey.at("microphone:p1"), measured);
    EXPECT_EQ(byKey.at("system-audio:p1").speakerId, A);
    // No passages and no annotations fit together, so this gives an empty index and no error.
    EXPECT_TRUE(attribution::index({}, {}).empty());
}

TEST(MeetingSpeakerIndex, SpanCountsUpToTheLimit) {
    // 32,768 one-letter runs; one span more than that is refused before anything else.
    constexpr int kRuns = 32'768;
    std::vector<RunAt> runs;
    runs.reserve(kRuns);
    // Run i covers the single letter at unit i and the millisecond from i to i + 1, so
    // neighbouring runs touch without overlapping.
    for (int i = 0; i < kRuns; ++i) runs.push_back({i, i + 1, double(i), double(i + 1)});
    const SpeakerSegment letters = passage("p1", "microphone", 0, kRuns, std::string(kRuns, 'a'), runs);
    std::vector<SpeakerSpan> spans;
    spans.reserve(kRuns + 1);
    // One span per run, all unknown, which makes exactly 32,768 spans: the limit itself is still
    // accepted.
    for (int i = 0; i < kRuns; ++i) spans.push_back(spanOf(letters, static_cast<std::size_t>(i), unknown));
    EXPECT_NO_THROW(attribution::index({letters}, {annotationOf(letters, unknown, std::nullopt, spans)}));
    spans.push_back(spans.back());
    EXPECT_THROW(attribution::index({letters}, {annotationOf(letters, unknown, std::nullopt, spans)}),
                 SpeakerAnnotationsInvalid);
}

// Checks that the parts tile the text: the first starts at 0, each starts where the one before
// ended, and the last ends at the length of the text in units. Together this means that no unit is
// lost or shown twice.
void expectCoversTheText(const std::vector<Part>& parts, const SpeakerSegment& passage, const char* name) {
    // Must stop the helper here, since front() and back() need at least one part. A failed ASSERT
    // leaves only this function, so the caller goes on with its next case.
    ASSERT_FALSE(parts.empty()) << name;
    EXPECT_EQ(parts.front().start, 0) << name;
    EXPECT_EQ(parts.back().end, static_cast<std::int64_t>(passage.units.size())) << name;
    for (std::size_t i = 1; i < parts.size(); ++i) EXPECT_EQ(parts[i].start, parts[i - 1].end) << name;
}

TEST(MeetingSpeakerPassageParts, CutsPassagesAtSpansAndGaps) {
    const SpeakerSegment words = threeWords();
    // Joining the last two runs would span 1,000 to 31,001 ms, which is 30,001 ms and so one more
    // than the 30 s a merged part may have.
    const SpeakerSegment stretched = threeWords(31'001);
    // The first run starts at unit 2, so the two leading spaces belong to no run.
    const SpeakerSegment leading =
        passage("p1", "microphone", 0, 2'000, "  one two", std::vector<RunAt>{{2, 5, 0, 1'000}, {6, 9, 1'000, 2'000}});
    // The last run ends at unit 7 and the dot at unit 8 is outside it.
    const SpeakerSegment trailingDot =
        passage("p1", "microphone", 0, 2'000, "one two.", std::vector<RunAt>{{0, 3, 0, 1'000}, {4, 7, 1'000, 2'000}});
    // Builds a span list from pairs of run index and status. Only known spans receive speaker A,
    // as a speaker on any other status would be refused.
    const auto spans = [](const SpeakerSegment& p, std::vector<std::pair<std::size_t, SpeakerStatus>> list) {
        std::vector<SpeakerSpan> out;
        for (const auto& [run, status] : list)
            out.push_back(spanOf(p, run, status, status == known ? std::optional(A) : std::nullopt));
        return std::optional(out);
    };
    struct Case {
        const char* name;
        // Refers to one of the passages above, which therefore have to outlive the case list.
        const SpeakerSegment& passage;
        SpeakerAnnotation annotation;
        std::vector<Part> expected;
    };
    // The last two flags of a part tell whether the annotation was edited and whether the part
    // comes from spans. An edited annotation gives one part even if it has spans. Blank text
    // between spans goes to the part before it, so run [0, 3) becomes part [0, 4); leading spaces
    // go to the first part and a trailing dot to the last. A word that no span covers gets a part
    // of its own, always unknown and with the times of the whole passage, as [3, 8) with 0 to
    // 3,000 ms shows.
    const std::vector<Case> cases = {
        {"edited with spans",
         words,
         annotationOf(words, unknown, std::nullopt, spans(words, {{1, known}}), true),
         {{0, 13, 0, 3'000, unknown, std::nullopt, true, false}}},
        {"known as a whole", words, annotationOf(words, known, A), {{0, 13, 0, 3'000, known, A, false, false}}},
        {"without spans",
         words,
         annotationOf(words, overlap),
         {{0, 13, 0, 3'000, overlap, std::nullopt, false, false}}},
        {"touching runs merge within 30 s",
         words,
         annotationOf(words, unknown, std::nullopt, spans(words, {{0, unknown}, {1, known}, {2, known}})),
         {{0, 4, 0, 1'000, unknown, std::nullopt, false, true}, {4, 13, 1'000, 3'000, known, A, false, true}}},
        {"and not past it",
         stretched,
         annotationOf(stretched, unknown, std::nullopt, spans(stretched, {{0, unknown}, {1, known}, {2, known}})),
         {{0, 4, 0, 1'000, unknown, std::nullopt, false, true},
          {4, 8, 1'000, 2'000, known, A, false, true},
          {8, 13, 2'000, 31'001, known, A, false, true}}},
        {"a word between spans",
         words,
         annotationOf(words, unknown, std::nullopt, spans(words, {{0, known}, {2, known}})),
         {{0, 3, 0, 1'000, known, A, false, true},
          {3, 8, 0, 3'000, unknown, std::nullopt, false, false},
          {8, 13, 2'000, 3'000, known, A, false, true}}},
        {"a word after the last span",
         words,
         annotationOf(words, unknown, std::nullopt, spans(words, {{0, known}, {1, unknown}})),
         {{0, 4, 0, 1'000, known, A, false, true},
          {4, 7, 1'000, 2'000, unknown, std::nullopt, false, true},
          {7, 13, 0, 3'000, unknown, std::nullopt, false, false}}},
        {"leading spaces",
         leading,
         annotationOf(leading, unknown, std::nullopt, spans(leading, {{0, known}, {1, unknown}})),
         {{0, 6, 0, 1'000, known, A, false, true}, {6, 9, 1'000, 2'000, unknown, std::nullopt, false, true}}},
        {"trailing punctuation",
         trailingDot,
         annotationOf(trailingDot, unknown, std::nullopt, spans(trailingDot, {{0, known}, {1, unknown}})),
         {{0, 4, 0, 1'000, known, A, false, true}, {4, 8, 1'000, 2'000, unknown, std::nullopt, false, true}}},
    };
    for (const Case& c : cases) {
        const std::vector<Part> parts = attribution::passageParts(c.passage, c.annotation);
        EXPECT_EQ(parts, c.expected) << c.name;
        // Checked apart from the expected list, so a wrong expectation that leaves a hole in the
        // text is noticed as well.
        expectCoversTheText(parts, c.passage, c.name);
    }
}

TEST(MeetingSpeakerStateMatch, MatchesTheRevisionDirectlyOrThroughTheEchoProjection) {
    const std::string meeting = fixtureMeetingId;
    // The suggestion was made for rev1 with sha1, and all states below are built on it.
    const JSValue suggestion = JSObject{{"status", JSValue("completed")},
                                        {"transcriptRevisionId", JSValue("rev1")},
                                        {"transcriptSha256", JSValue("sha1")}};
    const JSValue direct = JSObject{{"meetingId", JSValue(meeting)}, {"suggestion", suggestion}};
    // The state now shows rev2 while its suggestion still names rev1. reusedFrom is the link
    // between them: it has to repeat the revision and hash of the suggestion, while the outer pair
    // has to equal the revision and hash asked for.
    const JSValue projected =
        JSObject{{"meetingId", JSValue(meeting)},
                 {"suggestion", suggestion},
                 {"projection", JSObject{{"transcriptRevisionId", JSValue("rev2")},
                                         {"transcriptSha256", JSValue("sha2")},
                                         {"reusedFrom", JSObject{{"transcriptRevisionId", JSValue("rev1")},
                                                                 {"transcriptSha256", JSValue("sha1")}}}}}};
    // Passing std::nullopt to edited takes the member out, which is not the same as setting it to
    // null.
    const JSValue withoutRevision = edited(direct, {"suggestion", "transcriptRevisionId"}, std::nullopt);
    using Text = std::optional<std::string_view>;
    struct Case {
        const char* name;
        // An empty optional stands for having no state at all and becomes a null pointer in the
        // call below.
        std::optional<JSValue> state;
        Text revision;
        Text sha;
        bool matches;
    };
    // Only a stale flag that is the boolean true rejects a state; the string "yes" does not. A
    // hash must be given, not empty and equal. A revision missing on both sides matches directly,
    // but the projection needs a revision id to be given. Inside reusedFrom a null revision equals
    // one that the suggestion lacks, whereas the number 1 does not equal "rev1". The projection
    // also needs a completed suggestion, so an incomplete one fails although every id and hash
    // agrees.
    const std::vector<Case> cases = {
        {"the shown revision", direct, "rev1", "sha1", true},
        {"stale", edited(direct, {"stale"}, JSValue(true)), "rev1", "sha1", false},
        {"stale false", edited(direct, {"stale"}, JSValue(false)), "rev1", "sha1", true},
        {"stale as a string", edited(direct, {"stale"}, JSValue("yes")), "rev1", "sha1", true},
        {"without a SHA-256", direct, "rev1", std::nullopt, false},
        {"an empty SHA-256", direct, "rev1", "", false},
        {"another SHA-256", direct, "rev1", "sha9", false},
        {"another meeting", edited(direct, {"meetingId"}, JSValue("other")), "rev1", "sha1", false},
        {"no revision on either side", withoutRevision, std::nullopt, "sha1", true},
        {"a revision only given", withoutRevision, "rev1", "sha1", false},
        {"a revision only shown", direct, std::nullopt, "sha1", false},
        {"a suggestion that is not an object", edited(direct, {"suggestion"}, JSValue("x")), "rev1", "sha1", false},
        {"no state", std::nullopt, "rev1", "sha1", false},
        {"a state that is not an object", JSValue(JSValue::Array{}), "rev1", "sha1", false},
        {"the projected revision", projected, "rev2", "sha2", true},
        {"the projection of an incomplete attempt", edited(projected, {"suggestion", "status"}, JSValue("incomplete")),
         "rev2", "sha2", false},
        {"the projection without a revision id", projected, std::nullopt, "sha2", false},
        {"the projection of another revision", projected, "rev3", "sha2", false},
        {"the projection of another SHA-256", projected, "rev2", "sha3", false},
        {"reused from another revision",
         edited(projected, {"projection", "reusedFrom", "transcriptRevisionId"}, JSValue("rev0")), "rev2", "sha2",
         false},
        {"reused from a revision of a number",
         edited(projected, {"projection", "reusedFrom", "transcriptRevisionId"}, JSValue(1)), "rev2", "sha2", false},
        {"reused without a SHA-256", edited(projected, {"projection", "reusedFrom", "transcriptSha256"}, std::nullopt),
         "rev2", "sha2", false},
        {"reused from a revision of no id",
         edited(edited(projected, {"projection", "reusedFrom", "transcriptRevisionId"}, JSValue(nullptr)),
                {"suggestion", "transcriptRevisionId"}, std::nullopt),
         "rev2", "sha2", true},
        {"the projection without reusedFrom", edited(projected, {"projection", "reusedFrom"}, std::nullopt), "rev2",
         "sha2", false},
    };
    for (const Case& c : cases) {
        // The pointer refers into the case itself, which lives through the call, so the state is
        // not copied for it.
        EXPECT_EQ(attribution::stateMatches(c.state ? &*c.state : nullptr, meeting, c.revision, c.sha), c.matches)
            << c.name;
    }
}

}  // namespace
}  // namespace orvane
