/*
 * Checks which speaker attempt is offered to the user and which labels apply to it. Small builders
 * make attempts over a microphone and a system-audio track, some of them retries whose recovery
 * record names the attempt and result they reused. Coverage decides whether an attempt can take
 * part, suggestion picks one from the list, and labels follows the reuse links backward to find
 * names given earlier. The order of attempts in a list is meaningful, later entries being newer.
 * Input the validator refuses leads to an empty answer, not an exception.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/SpeakerSelection.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace {

using namespace speaker_fixtures;

// Three distinct attempt ids shared by all the tests; the rows refer to attempts by these names
// alone.
const std::string C1 = speakerUUID(11);
const std::string C2 = speakerUUID(12);
const std::string C3 = speakerUUID(13);
// The tracks an attempt was asked to cover, against which its finished results are counted.
const JSValue::Array twoTracks = {track(), systemTrack()};

// Builds the same value on every call, so two attempts using the default hold equal microphone
// results and the reuse record is what tells a retry from an unrelated attempt.
JSValue micResult() { return result("r-mic", track()); }
JSValue sysResult(std::string status = "completed") { return result("r-sys", systemTrack(), std::move(status)); }

// An incomplete attempt over both sources with only the microphone done.
JSValue incompleteMic(const std::string& id, JSValue mic = micResult(), JSValue recoveryValue = recovery()) {
    // One result against two requested tracks gives the partly done state, 1 of 2, that an
    // incomplete attempt needs to count at all.
    return attempt(id, "incomplete", {std::move(mic)}, twoTracks, std::move(recoveryValue));
}

// A retry of `from` that reused its microphone result.
JSValue retryReusingMic(const std::string& id, const std::string& from, JSValue mic = micResult()) {
    // The recovery record names both the attempt retried and the result taken from it, and the
    // copied result sits in the new attempt as well. The selection needs both to agree.
    return incompleteMic(id, std::move(mic), recovery(from, {reused("microphone", from, "r-mic")}));
}

// Reduces the suggestion to its id, with no value when nothing can be shown, so rows can compare
// plain ids.
std::optional<std::string> shownId(const JSValue::Array& attempts) {
    const auto shown = SpeakerSelection::suggestion(attempts);
    if (!shown) return std::nullopt;
    return *(*shown)["id"]->string();
}

TEST(SpeakerSelectionCoverage, CoversCompletedAndPartlyDoneAttempts) {
    using Coverage = SpeakerSelection::Coverage;
    struct Case {
        const char* name;
        JSValue attempt;
        std::optional<Coverage> expected;
    };
    // An incomplete attempt counts when some but not all of its tracks are done: 1 of 2 qualifies,
    // while 0 of 2, 2 of 2 and 1 of 1 do not. Failed, cancelled and processing attempts are left
    // out even with a finished microphone result. The expected values hold the completed flag, the
    // sources done and the number of tracks requested.
    const std::vector<Case> cases = {
        {"incomplete, 1 of 2", incompleteMic(C1), Coverage{false, {"microphone"}, 2}},
        {"incomplete, 0 of 2", attempt(C1, "incomplete", {}, twoTracks), std::nullopt},
        {"incomplete, 2 of 2", attempt(C1, "incomplete", {micResult(), sysResult()}, twoTracks), std::nullopt},
        {"incomplete, 1 of 1", attempt(C1, "incomplete", {micResult()}), std::nullopt},
        {"completed, 2 of 2", attempt(C1, "completed", {micResult(), sysResult()}, twoTracks),
         Coverage{true, {"microphone", "system-audio"}, 2}},
        {"completed, 1 of 1", attempt(C1), Coverage{true, {"microphone"}, 1}},
        {"failed", attempt(C1, "failed", {micResult()}, twoTracks), std::nullopt},
        {"cancelled", attempt(C1, "cancelled", {micResult()}, twoTracks), std::nullopt},
        {"processing", attempt(C1, "processing", {micResult()}, twoTracks), std::nullopt},
        {"refused by the validator", edited(attempt(C1), {"id"}, JSValue("not-a-uuid")), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(SpeakerSelection::coverage(c.attempt), c.expected) << c.name;
}

// The last covered attempt fixes which transcript is in question; among attempts on that
// transcript a completed one beats an incomplete one in either order.
TEST(SpeakerSelectionSuggestion, ShowsTheBestCandidateOfTheNewestSource) {
    const std::string r1 = speakerUUID(101);
    const std::string r2 = speakerUUID(102);
    const JSValue completedBoth = attempt(C1, "completed", {micResult(), sysResult()}, twoTracks);
    // Keeps the id r-mic but changes a metric, to show that a reused result has to match the
    // earlier one in content, not merely in id.
    JSValue changedMic = micResult();
    changedMic = edited(changedMic, {"metrics", "processingMs"}, JSValue(99));
    struct Case {
        const char* name;
        JSValue::Array attempts;
        std::optional<std::string> shown;
    };
    // In the older-revision row C2 wins although it is incomplete, because it comes last and C1
    // belongs to another revision. Between incomplete attempts with equal coverage, the later one
    // replaces the earlier only if its reuse chain leads back to it with an unchanged result. So
    // C3, a retry of C2, which retried C1, is shown, but a retry of an unrelated attempt or a mere
    // repeat leaves C1 in place.
    const std::vector<Case> cases = {
        {"no attempts", {}, std::nullopt},
        {"nothing covered", {attempt(C1, "failed", {}, twoTracks)}, std::nullopt},
        {"a newer revision",
         {edited(attempt(C1), {"transcriptRevisionId"}, JSValue(r1)),
          edited(attempt(C2), {"transcriptRevisionId"}, JSValue(r2))},
         C2},
        {"an older revision shown last",
         {edited(attempt(C1), {"transcriptRevisionId"}, JSValue(r2)),
          edited(incompleteMic(C2), {"transcriptRevisionId"}, JSValue(r1))},
         C2},
        {"two completed", {attempt(C1), attempt(C2)}, C2},
        {"a failed attempt after", {attempt(C1), attempt(C2, "failed")}, C1},
        {"completed, then incomplete", {completedBoth, incompleteMic(C2)}, C1},
        {"incomplete, then completed",
         {incompleteMic(C1), attempt(C2, "completed", {micResult(), sysResult()}, twoTracks)},
         C2},
        {"a retry carrying the microphone", {incompleteMic(C1), retryReusingMic(C2, C1)}, C2},
        {"a retry whose copy differs", {incompleteMic(C1), retryReusingMic(C2, C1, changedMic)}, C1},
        {"a retry of another attempt", {incompleteMic(C1), retryReusingMic(C2, C3)}, C1},
        {"the same result without reuse", {incompleteMic(C1), incompleteMic(C2)}, C1},
        {"a retry of a retry", {incompleteMic(C1), retryReusingMic(C2, C1), retryReusingMic(C3, C2)}, C3},
        // C2 and C3 name each other; neither reaches C1, and the walk ends.
        {"a reuse cycle", {incompleteMic(C1), retryReusingMic(C2, C3), retryReusingMic(C3, C2)}, C1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shownId(c.attempts), c.shown) << c.name;
        // Guards the rows themselves: an attempt the validator refused would drop out silently,
        // and the expected id could then appear for the wrong reason.
        for (const JSValue& attempt : c.attempts) {
            if (c.attempts.size() > 1 && !(*attempt["status"] == JSValue("failed"))) {
                EXPECT_TRUE(SpeakerSelection::coverage(attempt))
                    << c.name << ": every attempt but a failed one takes part";
            }
        }
    }
}

// Asks for the labels of one attempt in a fixed record where C2 retried C1 and reused its
// microphone result. The optional arguments exist to damage the record around the labels.
JSValue::Array retryRecordLabels(JSValue::Array labels, std::string_view attemptId,
                                 std::optional<JSValue::Array> corrections = std::nullopt, double labelVersion = 0) {
    const JSValue whole = record({incompleteMic(C1), retryReusingMic(C2, C1)}, std::move(labels),
                                 std::move(corrections), 1, labelVersion);
    return SpeakerSelection::labels(whole, attemptId);
}

// Flattens labels to "attempt speaker label" in their returned order, so the comparison also tests
// sorting.
std::vector<std::string> summary(const JSValue::Array& labels) {
    std::vector<std::string> out;
    for (const JSValue& label : labels) {
        out.push_back(*label["attemptId"]->string() + " " + *label["speakerId"]->string() + " " +
                      *label["label"]->string());
    }
    return out;
}

// Both attempts hold result r-mic, so a speaker has the same key in both, and a label given on C1
// can apply to C2.
TEST(SpeakerSelectionLabels, FollowsReusedResultsBackToTheirLabels) {
    const std::string s0 = speakerKey("r-mic", "mic", "S0");
    const std::string s1 = speakerKey("r-mic", "mic", "S1");
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        JSValue::Array labels;
        std::string attemptId;
        std::optional<JSValue::Array> corrections;
        double labelVersion;
        Names expected;
    };
    // Ana, given on C1, is returned for C2 with C2's own id, unless C2 has a label for that
    // speaker, as with Bea. Labels stored as S1, S0 come back as S0, S1. The search runs backward
    // along the retry, so a label on C2 does not reach C1. Label version 5 makes the validator
    // refuse the record and yields no labels, whereas junk in the corrections alone leaves them
    // available.
    const std::vector<Case> cases = {
        {"a label of the attempt retried", {label(C1, s0, "Ana")}, C2, std::nullopt, 0, {C2 + " " + s0 + " Ana"}},
        {"the attempt's own label wins",
         {label(C1, s0, "Ana"), label(C2, s0, "Bea")},
         C2,
         std::nullopt,
         0,
         {C2 + " " + s0 + " Bea"}},
        {"result and speaker order",
         {label(C1, s1, "Cy"), label(C1, s0, "Ana")},
         C2,
         std::nullopt,
         0,
         {C2 + " " + s0 + " Ana", C2 + " " + s1 + " Cy"}},
        {"not forward to a retry", {label(C2, s0, "Bea")}, C1, std::nullopt, 0, {}},
        {"an unknown attempt", {label(C1, s0, "Ana")}, C3, std::nullopt, 0, {}},
        {"a record the validator refuses", {label(C1, s0, "Ana")}, C2, std::nullopt, 5, {}},
        {"malformed corrections alone",
         {label(C1, s0, "Ana")},
         C2,
         JSValue::Array{JSValue("junk")},
         0,
         {C2 + " " + s0 + " Ana"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(summary(retryRecordLabels(c.labels, c.attemptId, c.corrections, c.labelVersion)), c.expected)
            << c.name;
    }
    // The copy keeps the label's key order.
    const JSValue::Array copied = retryRecordLabels({label(C1, s0, "Ana")}, C2);
    // Stops the test before the element below is read if the list is not of length one.
    ASSERT_EQ(copied.size(), 1u);
    // The returned label differs from the stored one in its attempt id alone.
    EXPECT_EQ(copied[0], edited(label(C1, s0, "Ana"), {"attemptId"}, JSValue(C2)));
}

}  // namespace
}  // namespace orvane
