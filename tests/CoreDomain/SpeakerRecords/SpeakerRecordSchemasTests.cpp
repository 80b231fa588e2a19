/*
 * These tests pin down which speaker-analysis JSON values the SpeakerSchemas validators accept and
 * what normalised form they return. Most of them build a valid value from the fixtures, change one
 * thing in it and hand the variants to expectVerdicts as a table, where throwing SpeakerDataError
 * counts as a rejection. The tables climb from input and result through attempt to the whole
 * record, so a rule that compares two attempts, or a label with its attempt, is exercised at
 * record level. The other tests look at returned values: key order, optional members, size limits
 * and the helpers that compare inputs and build speaker ids.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreJS/JSValue.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace {

using namespace speaker_fixtures;
using Validator = std::function<JSValue(const JSValue*)>;

// One row of a verdict table. The value is complete in itself, so rows don't depend on each other
// and can be added, removed or reordered freely.
struct SchemaCase {
    // Printed when the verdict is wrong; it is the only thing that tells which row of a table
    // failed.
    const char* name;
    JSValue value;
    // The expected verdict: true when the validator must return, false when it must throw
    // SpeakerDataError.
    bool valid;
};

// Runs every row through one validator and compares acceptance only; the normalised value is
// dropped, so output needs a test of its own. A rejected row does not show which rule fired, so a
// new row should break just the rule it is named after.
void expectVerdicts(const Validator& validate, const std::vector<SchemaCase>& cases) {
    for (const SchemaCase& c : cases) {
        bool accepted = true;
        try {
            // Only SpeakerDataError is caught. An exception of another type leaves the loop and
            // fails the whole test, so a validator can't pass a "false" row by failing in some
            // unrelated way.
            validate(&c.value);
        } catch (const SpeakerDataError&) {
            accepted = false;
        }
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run
        // reports every wrong row.
        EXPECT_EQ(accepted, c.valid) << c.name;
    }
}

// Builds tracks t0, t1 and so on, with distinct ids because the input schema rejects a repeated
// one. They all share the microphone source, which is fine for an input by itself; it is the
// attempt schema that refuses two tracks of one source.
JSValue::Array manyTracks(int count) {
    JSValue::Array tracks;
    for (int i = 0; i < count; ++i) tracks.push_back(track("t" + std::to_string(i), "microphone", 0, 1000));
    return tracks;
}

// Builds speakers S0, S1 and so on. Counting from S0 matters when the list replaces the one in a
// valid result: its intervals still name their old speakers, and an interval naming an unlisted
// speaker is rejected.
JSValue::Array speakers(int count) {
    JSValue::Array list;
    for (int i = 0; i < count; ++i) {
        list.push_back(
            JSObject{{"id", JSValue("S" + std::to_string(i))}, {"label", JSValue("Speaker " + std::to_string(i))}});
    }
    return list;
}

// Swaps only the intervals and keeps the speakers and track of the standard result. Intervals
// passed here must therefore name S0, S1 or no speaker, and stay on the "mic" track within its
// 60,000 ms, unless breaking that is the point of the case.
JSValue resultWithIntervals(JSValue::Array intervals) {
    return edited(result(), {"intervals"}, JSValue(std::move(intervals)));
}

// --- Inputs and source results ---

TEST(SpeakerInputSchema, EdgeCases) {
    const JSValue valid = input({track(), systemTrack()});
    // A track's last two arguments are its offset and duration, and their sum may reach the
    // input's duration but not pass it: 30,000 + 30,000 = 60,000 is accepted, 30,000 + 30,001 is
    // not. The row one millisecond over seven days keeps a track of only 1,000 ms, so the input's
    // own duration is the sole thing out of range.
    expectVerdicts(
        SpeakerSchemas::input,
        {
            {"two sources", valid, true},
            {"sixteen tracks", input(manyTracks(16)), true},
            {"seventeen tracks", input(manyTracks(17)), false},
            {"no tracks", input({}), false},
            {"two tracks of one id", input({track("a"), track("a", "system-audio")}), false},
            {"track past the input's end", input({track("mic", "microphone", 30'000, 30'001)}), false},
            {"track up to the input's end", input({track("mic", "microphone", 30'000, 30'000)}), true},
            {"seven days", input({track("mic", "microphone", 0, 604'800'000)}, 604'800'000), true},
            {"seven days and 1 ms", input({track("mic", "microphone", 0, 1000)}, 604'800'001), false},
            {"fractional duration", input({track("mic", "microphone", 0.5, 1000.25)}, 60'000.75), true},
            {"zero duration", input({track()}, 0), false},
            {"capitalised source", edited(valid, {"tracks", 0, "source"}, JSValue("Microphone")), false},
            {"upper-case fingerprint", edited(valid, {"tracks", 0, "sha256"}, JSValue(std::string(64, 'A'))), false},
            {"schema version 2", edited(valid, {"schemaVersion"}, JSValue(2)), false},
            {"recording id with a space", edited(valid, {"recordingId"}, JSValue("rec 1")), false},
            {"unknown key", edited(valid, {"extra"}, JSValue(1)), false},
            {"missing tracks", edited(valid, {"tracks"}, std::nullopt), false},
            {"unknown track key", edited(valid, {"tracks", 0, "gain"}, JSValue(1)), false},
        });
}

// Covers the rules inside a single result: intervals against each other, against the listed
// speakers and against the track, then the provider, metrics, speaker and warning members.
TEST(SpeakerResultSchema, EdgeCases) {
    const JSValue valid = result();
    // The second interval starts at 999, one millisecond before the first ends at 1,000, so the
    // two always overlap and only the second speaker varies. S0 with S0 is rejected, while S1 or
    // no speaker is accepted: overlap is forbidden per speaker, not per track.
    const auto overlapping = [](std::optional<std::string> second) {
        return resultWithIntervals({interval("a", 0, 1000, "S0"), interval("b", 999, 2000, second)});
    };
    // Intervals may be listed in any order, so overlap can't be judged between neighbours as
    // given. With 2,000-6,000, 0-1,000 and 5,000-7,000 no adjacent pair collides, yet the first
    // and third share 5,000-6,000. Containment counts too, as in 100-200 inside 0-10,000, while an
    // end equal to the next start does not. In the offset rows the track begins at 500, so the
    // standard first interval, starting at 0, is too early until its start is moved to 500. Of the
    // metrics, processingMs may be fractional but peakMemoryBytes may not.
    expectVerdicts(
        SpeakerSchemas::result,
        {
            {"valid", valid, true},
            {"empty interval", resultWithIntervals({interval("a", 1000, 1000)}), false},
            {"touching intervals", resultWithIntervals({interval("a", 0, 1000), interval("b", 1000, 2000)}), true},
            {"overlapping intervals", overlapping("S0"), false},
            {"overlap of two speakers", overlapping("S1"), true},
            {"overlap with an unattributed interval", overlapping(std::nullopt), true},
            {"out of time order", resultWithIntervals({interval("a", 5000, 6000), interval("b", 0, 1000)}), true},
            {"overlap seen only once sorted",
             resultWithIntervals({interval("a", 2000, 6000), interval("b", 0, 1000), interval("c", 5000, 7000)}),
             false},
            {"overlap inside a longer interval",
             resultWithIntervals({interval("a", 0, 10'000), interval("b", 100, 200)}), false},
            {"after a nested interval",
             resultWithIntervals(
                 {interval("a", 0, 10'000), interval("b", 10'000, 10'500), interval("c", 10'200, 11'000, "S1")}),
             true},
            {"unknown speaker", resultWithIntervals({interval("a", 0, 1000, "S9")}), false},
            {"unknown track", resultWithIntervals({interval("a", 0, 1000, "S0", "sys")}), false},
            {"two intervals of one id", resultWithIntervals({interval("a", 0, 1000), interval("a", 2000, 3000)}),
             false},
            {"end past the track", resultWithIntervals({interval("a", 0, 60'001)}), false},
            {"start before the track", result("r-mic", track("mic", "microphone", 500, 59'000)), false},
            {"start at the track's offset",
             edited(result("r-mic", track("mic", "microphone", 500, 59'000)), {"intervals", 0, "startMs"},
                    JSValue(500)),
             true},
            {"confidence 1", edited(valid, {"intervals", 0, "confidence"}, JSValue(1)), true},
            {"confidence null", edited(valid, {"intervals", 0, "confidence"}, JSValue(nullptr)), true},
            {"confidence 1.0001", edited(valid, {"intervals", 0, "confidence"}, JSValue(1.0001)), false},
            {"confidence -0.1", edited(valid, {"intervals", 0, "confidence"}, JSValue(-0.1)), false},
            {"actualCompute null", edited(valid, {"provider", "actualCompute"}, JSValue(nullptr)), true},
            {"actualCompute empty", edited(valid, {"provider", "actualCompute"}, JSValue(JSValue::Array{})), false},
            {"actualCompute repeated",
             edited(valid, {"provider", "actualCompute"}, JSValue(JSValue::Array{JSValue("gpu"), JSValue("gpu")})),
             false},
            {"two models of one id",
             edited(valid, {"provider", "models", 1}, (*(*valid["provider"])["models"]->array())[0]), false},
            {"processingMs 12.5", edited(valid, {"metrics", "processingMs"}, JSValue(12.5)), true},
            {"peakMemoryBytes 12.5", edited(valid, {"metrics", "peakMemoryBytes"}, JSValue(12.5)), false},
            {"metrics null",
             edited(edited(valid, {"metrics", "processingMs"}, JSValue(nullptr)), {"metrics", "peakMemoryBytes"},
                    JSValue(nullptr)),
             true},
            {"no metrics", edited(valid, {"metrics"}, std::nullopt), false},
            {"two speakers of one id", edited(valid, {"speakers", 1, "id"}, JSValue("S0")), false},
            {"128 speakers", edited(valid, {"speakers"}, JSValue(speakers(128))), true},
            {"129 speakers", edited(valid, {"speakers"}, JSValue(speakers(129))), false},
            {"blank warning", edited(valid, {"warnings", 0}, JSValue("  ")), false},
            {"status unknown", edited(valid, {"status"}, JSValue("done")), false},
        });
}

// Checks both sides of the limit with one array: 200,001 intervals must throw, and the same array
// less its last element must pass.
TEST(SpeakerResultSchema, HoldsAtMost200000Intervals) {
    // Quarter-millisecond intervals let the whole array fit on the track. Interval 200,000, the
    // last one, spans 50,000 to 50,000.25, below the 60,000 ms end; with 1 ms steps the later ones
    // would run past it and be rejected for their position instead of their number.
    const JSValue one = interval("i", 0, 0.25);
    JSValue::Array intervals(200'001, one);
    // Gives each copy its own id and time slot, since repeated ids or overlapping times would be
    // rejected whatever the count. Multiples of 0.25 are exact in a double, so each end equals the
    // next start exactly and rounding can't create an overlap.
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        JSObject& members = *intervals[i].object();
        *members.get("id") = JSValue("i" + std::to_string(i));
        *members.get("startMs") = JSValue(static_cast<double>(i) * 0.25);
        *members.get("endMs") = JSValue(static_cast<double>(i) * 0.25 + 0.25);
    }
    // Passes a copy, because the array is shortened and used again below.
    JSValue over = resultWithIntervals(intervals);
    EXPECT_THROW(SpeakerSchemas::result(&over), SpeakerDataError);
    // Dropping the last element leaves ids i0 to i199999, exactly 200,000 intervals.
    intervals.pop_back();
    JSValue atLimit = resultWithIntervals(std::move(intervals));
    // Checks the size of the returned array as well, so silently cutting the list down would not
    // pass.
    EXPECT_EQ((*SpeakerSchemas::result(&atLimit)["intervals"]).array()->size(), 200'000u);
}

// Reorders the members of the result and of its first interval, then compares compact text. Since
// that text depends on member order, equality shows that the validator writes members in its own
// order and not in the order received.
TEST(SpeakerResultSchema, NormalisesKeyOrderAtEveryLevel) {
    const JSValue canonical = result();
    JSObject reversed;
    const JSObject& members = *canonical.object();
    // Walks the keys from last to first and inserts them in that sequence, which reverses the
    // top-level order while leaving the values alone.
    for (auto key = members.keys().rbegin(); key != members.keys().rend(); ++key)
        reversed.set(*key, *members.get(*key));
    // Holds the same values as the first interval of the standard result, entered in reverse. If
    // the fixture's interval changes, these must change with it, or the comparison below fails
    // over a value and not over order.
    JSObject firstInterval;
    firstInterval.set("confidence", JSValue(0.9));
    firstInterval.set("speakerId", JSValue("S0"));
    firstInterval.set("endMs", JSValue(1000));
    firstInterval.set("startMs", JSValue(0));
    firstInterval.set("trackId", JSValue("mic"));
    firstInterval.set("id", JSValue("i0"));
    JSValue shuffled = edited(JSValue(reversed), {"intervals", 0}, JSValue(firstInterval));
    EXPECT_EQ(SpeakerSchemas::result(&shuffled).compact(), canonical.compact());
}

// Covers the helpers that work on validated data: comparing two inputs, finding the first source,
// and forming the ids by which labels and corrections name a speaker.
TEST(SpeakerInputOperations, SameInputFirstSourceAndSpeakerIds) {
    const JSValue both = input({track(), systemTrack()});
    // Track order does not count: the same two tracks listed the other way round are still the
    // same input.
    EXPECT_TRUE(SpeakerSchemas::sameInput(both, input({systemTrack(), track()})));
    // From here each comparison changes one aspect and must fail: a track's fingerprint, the
    // number of tracks, the duration (60,001 against 60,000), and the source of the second track.
    EXPECT_FALSE(SpeakerSchemas::sameInput(both, edited(both, {"tracks", 1, "sha256"}, JSValue(fingerprint('f')))));
    EXPECT_FALSE(SpeakerSchemas::sameInput(both, input({track()})));
    EXPECT_FALSE(SpeakerSchemas::sameInput(both, input({track(), systemTrack()}, 60'001)));
    EXPECT_FALSE(SpeakerSchemas::sameInput(both, input({track(), track("sys", "microphone")})));
    // A missing recordingId equals another missing one, but, as the next check shows, does not
    // match one that is present.
    EXPECT_TRUE(SpeakerSchemas::sameInput(edited(both, {"recordingId"}, std::nullopt),
                                          edited(both, {"recordingId"}, std::nullopt)));
    EXPECT_FALSE(SpeakerSchemas::sameInput(both, edited(both, {"recordingId"}, std::nullopt)));

    // The system track is listed first here, so the answer follows the stored track order and does
    // not favour the microphone.
    EXPECT_EQ(SpeakerSchemas::firstSource(attempt(speakerUUID(2), "completed", {}, {systemTrack(), track()})),
              "system-audio");
    // The same helper takes a result as well as an attempt, since both carry an input with tracks.
    EXPECT_EQ(SpeakerSchemas::firstSource(result()), "microphone");
    // An input that isn't an object gives no source instead of an exception.
    EXPECT_EQ(SpeakerSchemas::firstSource(JSValue(JSObject{{"input", JSValue(1)}})), std::nullopt);

    // Each id combines the result id, the track id and the speaker's own id, so an S0 in one
    // result stays distinct from an S0 in another.
    EXPECT_EQ(SpeakerSchemas::speakerIds(result()),
              (std::vector<std::string>{R"(["r-mic","mic","S0"])", R"(["r-mic","mic","S1"])"}));
    // An id has room for a single track, so a result whose input lists two yields no ids at all.
    EXPECT_TRUE(SpeakerSchemas::speakerIds(edited(result(), {"input"}, input({track(), systemTrack()}))).empty());

    // The id is compact JSON text of a three-string array. Its length counts the brackets, quotes
    // and commas: 2 + 4 + 5 + 4 + 2 = 17.
    const std::string id = SpeakerSchemas::meetingSpeakerId("r1", "mic", "S0");
    EXPECT_EQ(id, R"(["r1","mic","S0"])");
    EXPECT_EQ(id.size(), 17u);
    // A quote or backslash inside a part is escaped, so it can't be mistaken for the end of that
    // part and different triples keep different ids.
    EXPECT_EQ(SpeakerSchemas::meetingSpeakerId("r\"1", "m\\c", "S0"), R"(["r\"1","m\\c","S0"])");
    // Every part is the compact JSON text of the string, escapes and all.
    for (const std::string& part : {std::string(""), std::string(" ~"), std::string("a\tb"), std::string("\x7F"),
                                    std::string("\x1F"), std::string("é€😀"), std::string("\xE2\x80\xA8")}) {
        // Compares with the text JSValue itself writes for the same array, so both must agree on
        // control characters, DEL, multi-byte characters and U+2028, the last string in the list.
        // The part stands both first and last, which tests it next to either bracket.
        EXPECT_EQ(SpeakerSchemas::meetingSpeakerId(part, "m", part),
                  JSValue(JSValue::Array{JSValue(part), JSValue("m"), JSValue(part)}).compact())
            << part;
    }
}

// --- Attempts and recovery ---

TEST(SpeakerAttemptSchema, EdgeCases) {
    // The values below are the starting points of the table: a plain attempt, one with two
    // sources, the legacy form, a retry with a reused source, an incomplete attempt, and one whose
    // result has a different configuration.
    const std::string id = speakerUUID(10);
    const JSValue valid = attempt(id);
    const JSValue both = attempt(id, "completed", {result(), result("r-sys", systemTrack())}, {track(), systemTrack()});
    // Both edits are needed. The v1 analysis version must not carry a recovery member and the
    // current form must have one, so either edit alone gives a value that the table expects to be
    // rejected.
    const JSValue legacy =
        edited(edited(valid, {"analysisVersion"}, JSValue("meeting-speakers-v1")), {"recovery"}, std::nullopt);
    // A reuse is valid when its attemptId equals retryOf, here both speakerUUID(9), and its
    // resultId names a completed result held by this attempt, here "r-mic".
    const JSValue retried = attempt(id, "completed", {result()}, {track()},
                                    recovery(speakerUUID(9), {reused("microphone", speakerUUID(9), "r-mic")}));
    // The system-audio result is incomplete, which in the current form demands a matching entry in
    // sourceFailures; the completed microphone result must not have one.
    const JSValue incomplete =
        attempt(id, "incomplete", {result(), result("r-sys", systemTrack(), "incomplete")}, {track(), systemTrack()},
                recovery(std::nullopt, {}, {sourceFailure("system-audio")}));
    const JSValue otherConfiguration =
        attempt(id, "completed", {result("r-mic", track(), "completed", fingerprint('9'))});
    // Edits at index 1 of reusedSources and sourceFailures go one past the single entry the base
    // value has, to test a second one. An attempt's progress must agree with its contents:
    // totalSources with the tracks, completedSources with the results, activeSource with a track
    // that exists. Result configurations are compared only in the current form and only when
    // recovery names one; null accepts any. An incomplete attempt with no completed result is
    // valid here, although the record table refuses a label for it.
    expectVerdicts(
        SpeakerSchemas::attempt,
        {
            {"valid", valid, true},
            {"two sources", both, true},
            {"processing with finishedAt", edited(valid, {"status"}, JSValue("processing")), false},
            {"processing", attempt(id, "processing"), true},
            {"failed without finishedAt", edited(valid, {"finishedAt"}, JSValue(nullptr)), false},
            {"finished as it started", edited(valid, {"finishedAt"}, JSValue("2026-03-01T10:00:00.000Z")), true},
            {"finished 1 ms before it started", edited(valid, {"finishedAt"}, JSValue("2026-03-01T09:59:59.999Z")),
             false},
            {"finished without seconds", edited(valid, {"finishedAt"}, JSValue("2026-03-01T10:05Z")), true},
            {"malformed start", edited(valid, {"startedAt"}, JSValue("2026-03-01 10:00:00Z")), false},
            {"current form without recovery", edited(valid, {"recovery"}, std::nullopt), false},
            {"legacy form", legacy, true},
            {"legacy form with recovery", edited(valid, {"analysisVersion"}, JSValue("meeting-speakers-v1")), false},
            {"unknown analysis version", edited(valid, {"analysisVersion"}, JSValue("meeting-speakers-v3")), false},
            {"processed in the cloud", edited(valid, {"processingLocation"}, JSValue("cloud")), false},
            {"two tracks of one source", attempt(id, "failed", {}, {track(), track("mic2")}), false},
            {"two sources, one counted",
             edited(attempt(id, "failed", {}, {track(), systemTrack()}), {"progress", "totalSources"}, JSValue(1)),
             false},
            {"active source of no track", edited(valid, {"progress", "activeSource"}, JSValue("system-audio")), false},
            {"active source", edited(valid, {"progress", "activeSource"}, JSValue("microphone")), true},
            {"completed count without a result",
             edited(attempt(id, "failed", {}), {"progress", "completedSources"}, JSValue(1)), false},
            {"completed with one of two sources", attempt(id, "completed", {result()}, {track(), systemTrack()}),
             false},
            {"incomplete with nothing completed", attempt(id, "incomplete", {}), true},
            {"three results", edited(both, {"results", 2}, result("r-3", track())), false},
            {"two results of one track", attempt(id, "completed", {result(), result("r-2")}, {track(), systemTrack()}),
             false},
            {"two results of one id",
             attempt(id, "completed", {result(), result("r-mic", systemTrack())}, {track(), systemTrack()}), false},
            {"result of two tracks", edited(valid, {"results", 0, "input", "tracks", 1}, systemTrack()), false},
            {"result of another provider", edited(valid, {"results", 0, "provider", "id"}, JSValue("community-1")),
             false},
            {"result of another duration", edited(valid, {"results", 0, "input", "durationMs"}, JSValue(59'000)),
             false},
            {"result of another track fingerprint",
             edited(valid, {"results", 0, "input", "tracks", 0, "sha256"}, JSValue(fingerprint('0'))), false},
            {"reuse", retried, true},
            {"reuse without retryOf", edited(retried, {"recovery", "retryOf"}, std::nullopt), false},
            {"reuse of another attempt",
             edited(retried, {"recovery", "reusedSources", 0, "attemptId"}, JSValue(speakerUUID(8))), false},
            {"reuse of a failed result",
             attempt(id, "failed", {result("r-mic", track(), "failed")}, {track()},
                     recovery(speakerUUID(9), {reused("microphone", speakerUUID(9), "r-mic")})),
             false},
            {"reuse of a result it lacks",
             edited(retried, {"recovery", "reusedSources", 0, "resultId"}, JSValue("r-x")), false},
            {"one source reused twice",
             edited(retried, {"recovery", "reusedSources", 1}, reused("microphone", speakerUUID(9), "r-mic")), false},
            {"incomplete source with its failure", incomplete, true},
            {"incomplete source without its failure",
             edited(incomplete, {"recovery", "sourceFailures", 0}, std::nullopt), false},
            {"failure of a reused source",
             edited(retried, {"recovery", "sourceFailures", 0}, sourceFailure("microphone")), false},
            {"failure with another code",
             edited(incomplete, {"recovery", "sourceFailures", 0, "code"}, JSValue("source-failed")), false},
            {"failure of a source with no incomplete result",
             edited(incomplete, {"recovery", "sourceFailures", 1}, sourceFailure("microphone")), false},
            {"legacy incomplete source without failure",
             edited(edited(incomplete, {"analysisVersion"}, JSValue("meeting-speakers-v1")), {"recovery"},
                    std::nullopt),
             true},
            {"result of another configuration", otherConfiguration, false},
            {"no configuration accepts any result",
             edited(otherConfiguration, {"recovery", "configurationSha256"}, JSValue(nullptr)), true},
            {"legacy never compares configurations",
             edited(edited(otherConfiguration, {"analysisVersion"}, JSValue("meeting-speakers-v1")), {"recovery"},
                    std::nullopt),
             true},
            {"malformed configuration", edited(valid, {"recovery", "configurationSha256"}, JSValue("abc")), false},
            {"blank message", edited(valid, {"message"}, JSValue("   ")), false},
            {"message", edited(valid, {"message"}, JSValue("Speaker analysis finished.")), true},
            {"message with a line feed", edited(valid, {"message"}, JSValue("Done.\nAgain.")), false},
            {"revision id", edited(valid, {"transcriptRevisionId"}, JSValue(speakerUUID(3))), true},
            {"revision id of version 0",
             edited(valid, {"transcriptRevisionId"}, JSValue("00000000-0000-0000-8000-000000000003")), false},
            {"unknown key", edited(valid, {"extra"}, JSValue(nullptr)), false},
        });
}

// Checks where optional members land in the normalised attempt. Both are set on a finished
// attempt, message before transcriptRevisionId, yet the revision must come back right after status
// and the message last.
TEST(SpeakerAttemptSchema, KeepsOptionalMembersInTheirPlace) {
    JSValue given = edited(edited(attempt(speakerUUID(10)), {"message"}, JSValue("Done.")), {"transcriptRevisionId"},
                           JSValue(speakerUUID(3)));
    const JSValue normalised = SpeakerSchemas::attempt(&given);
    const std::vector<std::string> expected = {"id",
                                               "startedAt",
                                               "finishedAt",
                                               "status",
                                               "transcriptRevisionId",
                                               "transcriptSha256",
                                               "providerId",
                                               "processingLocation",
                                               "analysisVersion",
                                               "recovery",
                                               "input",
                                               "progress",
                                               "results",
                                               "message"};
    // Compares the complete key list, so an added, dropped or moved member fails the test.
    EXPECT_EQ(normalised.object()->keys(), expected);
    const JSValue legacy = edited(edited(attempt(speakerUUID(10)), {"analysisVersion"}, JSValue("meeting-speakers-v1")),
                                  {"recovery"}, std::nullopt);
    // A legacy attempt must come back without recovery; filling in a null or empty one would turn
    // it into a form that the attempt schema rejects.
    EXPECT_FALSE(SpeakerSchemas::attempt(&legacy).object()->has("recovery"));
}

// --- The record ---

// An incomplete attempt (microphone done, system audio not) and its retry,
// which reuses the microphone result and completes the system audio.
struct RetryChain {
    // The ids must stay declared above the attempts: members are initialised in declaration order,
    // and the initialisers below read both.
    std::string first = speakerUUID(20);
    std::string second = speakerUUID(21);
    JSValue incomplete = attempt(first, "incomplete", {result(), result("r-sys", systemTrack(), "incomplete")},
                                 {track(), systemTrack()}, recovery(std::nullopt, {}, {sourceFailure("system-audio")}));
    // The reused microphone result keeps its id "r-mic", while the system audio, analysed again,
    // gets the new id "r-sys-2". The recovery names the first attempt twice, as the one retried
    // and as the owner of the reused result.
    JSValue retry = attempt(second, "completed", {result(), result("r-sys-2", systemTrack())}, {track(), systemTrack()},
                            recovery(first, {reused("microphone", first, "r-mic")}));
};

// Covers rules that need several parts of a record at once: labels and corrections against their
// attempts, retries against earlier attempts, and the limits on counts and version counters.
TEST(SpeakerRecordSchema, EdgeCases) {
    const std::string a = speakerUUID(10);
    const std::string b = speakerUUID(11);
    // The last two arguments are version and labelVersion. The second may equal the first, as in
    // the row with both at 0, but not exceed it.
    const JSValue valid = record({attempt(a)}, {label(a)}, JSValue::Array{correction(a)}, 2, 1);
    const RetryChain chain;
    // The order is significant: a retry must come after the attempt it names, and that attempt
    // must not have completed. In the edits below, attempts 0 is the incomplete one and attempts 1
    // its retry.
    const JSValue retried = record({chain.incomplete, chain.retry});

    // Filled with 101 attempts at first; once the larger copy is taken, the last is removed, and
    // only then does it hold the hundred its name promises.
    JSValue::Array hundred;
    // Distinct ids and the failed status keep the other rules out of play, since duplicate ids or
    // a second processing attempt would be rejected at any count.
    for (int i = 0; i < 101; ++i) hundred.push_back(attempt(speakerUUID(100 + i), "failed", {}));
    JSValue::Array hundredAndOne = hundred;
    hundred.pop_back();
    // Differs from the plain correction only in its revision, to show that the revision is part of
    // what makes a correction unique.
    const JSValue withRevision = edited(correction(a), {"transcriptRevisionId"}, JSValue(speakerUUID(5)));

    // Several rows edit two places so that each attempt stays valid alone and only the comparison
    // between attempts can fail. For reuse across audio, the first attempt's system track and its
    // result's copy of that track get the same new fingerprint. For reuse under another
    // configuration, the retry's configuration becomes null, which exempts its own results from
    // the check. A reused result must equal the original in full, so a confidence of 0.91 or
    // another warning is enough to reject it. The largest version is 2^53 - 1, the last integer
    // before doubles begin to skip some.
    expectVerdicts(
        SpeakerSchemas::record,
        {
            {"empty", record(), true},
            {"empty corrections", record({}, {}, JSValue::Array{}), true},
            {"corrections null", edited(record(), {"corrections"}, JSValue(nullptr)), false},
            {"labels, corrections and an attempt", valid, true},
            {"label without its attempt", record({}, {label(a)}), false},
            {"correction without its attempt", record({}, {}, JSValue::Array{correction(a)}), false},
            {"100 attempts", record(hundred), true},
            {"101 attempts", record(hundredAndOne), false},
            {"25,601 labels", record({attempt(a)}, JSValue::Array(25'601, label(a))), false},
            {"50,001 corrections", record({attempt(a)}, {}, JSValue::Array(50'001, correction(a))), false},
            {"labelVersion above version", record({}, {}, std::nullopt, 2, 3), false},
            {"both counters 0", record({}, {}, std::nullopt, 0, 0), true},
            {"fractional version", record({}, {}, std::nullopt, 1.5, 0), false},
            {"unsafe version", record({}, {}, std::nullopt, 9'007'199'254'740'992.0, 0), false},
            {"largest version", record({}, {}, std::nullopt, 9'007'199'254'740'991.0, 0), true},
            {"two attempts of one id", record({attempt(a, "failed", {}), attempt(a, "failed", {})}), false},
            {"two processing attempts", record({attempt(a, "processing"), attempt(b, "processing")}), false},
            {"one processing attempt", record({attempt(a), attempt(b, "processing")}), true},
            {"input of another recording",
             record({edited(attempt(a, "failed", {}), {"input", "recordingId"}, JSValue("other"))}), false},
            {"meeting id of version 0", record({}, {}, std::nullopt, 1, 0, "00000000-0000-0000-8000-000000000001"),
             false},
            {"retry of a failed attempt",
             record({attempt(a, "failed", {}), attempt(b, "failed", {}, {track()}, recovery(a))}), true},
            {"retry of a later attempt",
             record({attempt(b, "failed", {}, {track()}, recovery(a)), attempt(a, "failed", {})}), false},
            {"retry of a completed attempt", record({attempt(a), attempt(b, "failed", {}, {track()}, recovery(a))}),
             false},
            {"retry of itself", record({attempt(a, "failed", {}, {track()}, recovery(a))}), false},
            {"reused source", retried, true},
            {"reused result with one other confidence",
             edited(retried, {"attempts", 1, "results", 0, "intervals", 0, "confidence"}, JSValue(0.91)), false},
            {"reused result with another warning",
             edited(retried, {"attempts", 1, "results", 0, "warnings"},
                    JSValue(JSValue::Array{JSValue("Quiet audio.")})),
             false},
            {"reuse across transcripts",
             edited(retried, {"attempts", 0, "transcriptSha256"}, JSValue(fingerprint('7'))), false},
            {"reuse across revisions",
             edited(retried, {"attempts", 1, "transcriptRevisionId"}, JSValue(speakerUUID(6))), false},
            {"reuse across audio",
             edited(edited(retried, {"attempts", 0, "input", "tracks", 1, "sha256"}, JSValue(fingerprint('8'))),
                    {"attempts", 0, "results", 1, "input", "tracks", 0, "sha256"}, JSValue(fingerprint('8'))),
             false},
            {"reuse under another configuration",
             edited(edited(retried, {"attempts", 1, "recovery", "configurationSha256"}, JSValue(nullptr)),
                    {"attempts", 1, "results", 1, "provider", "configurationSha256"}, JSValue(fingerprint('4'))),
             false},
            {"label of a speaker of the incomplete attempt", record({chain.incomplete}, {label(chain.first)}), true},
            {"label of an incomplete attempt with nothing completed",
             record({attempt(a, "incomplete", {})}, {label(a)}), false},
            {"label of a processing attempt", record({attempt(a, "processing")}, {label(a)}), false},
            {"two labels of one speaker",
             record({attempt(a)}, {label(a), label(a, speakerKey(), "Bo")}, std::nullopt, 2, 1), false},
            {"one speaker key under two attempts",
             record({chain.incomplete, chain.retry}, {label(chain.first), label(chain.second)}), true},
            {"label of a speaker of a failed result",
             record({attempt(a, "incomplete", {result(), result("r-sys", systemTrack(), "failed")},
                             {track(), systemTrack()})},
                    {label(a, speakerKey("r-sys", "sys"))}),
             false},
            {"label of the runtime's plain speaker id", record({attempt(a)}, {label(a, "S0")}), false},
            {"label of an unknown speaker", record({attempt(a)}, {label(a, speakerKey("r-mic", "mic", "S7"))}), false},
            {"correction without a speaker",
             record({attempt(a)}, {}, JSValue::Array{correction(a, "seg-1", std::nullopt)}), true},
            {"correction of a source without a completed result",
             record({attempt(a)}, {}, JSValue::Array{correction(a, "seg-1", std::nullopt, "system-audio")}), false},
            {"correction naming a speaker of another source",
             record({attempt(a, "completed", {result(), result("r-sys", systemTrack())}, {track(), systemTrack()})}, {},
                    JSValue::Array{correction(a, "seg-1", speakerKey(), "system-audio")}),
             false},
            {"correction of a failed attempt",
             record({attempt(a, "failed", {})}, {}, JSValue::Array{correction(a, "seg-1", std::nullopt)}), false},
            {"correction of an incomplete attempt",
             record({chain.incomplete}, {}, JSValue::Array{correction(chain.first)}), true},
            {"corrections apart only by revision",
             record({attempt(a)}, {}, JSValue::Array{correction(a), withRevision}), true},
            {"two corrections of one segment", record({attempt(a)}, {}, JSValue::Array{correction(a), correction(a)}),
             false},
        });
}

// An absent corrections member and an empty list are two different forms, and normalising must not
// turn one into the other.
TEST(SpeakerRecordSchema, KeepsCorrectionsOnlyWhenPresent) {
    const std::string a = speakerUUID(10);
    const JSValue without = record({attempt(a)});
    EXPECT_FALSE(SpeakerSchemas::record(&without).object()->has("corrections"));
    const JSValue empty = record({attempt(a)}, {}, JSValue::Array{});
    const JSValue normalised = SpeakerSchemas::record(&empty);
    EXPECT_EQ(normalised.object()->keys(),
              (std::vector<std::string>{"schemaVersion", "meetingId", "version", "labelVersion", "labels",
                                        "corrections", "attempts"}));
    // The fixture already has the normalised order, so validating it must reproduce the same text.
    EXPECT_EQ(normalised.compact(), empty.compact());
}

// Validates labels and corrections by themselves. No attempt is at hand, so only their own members
// are judged; whether the attempt and speaker exist is left to the record schema.
TEST(SpeakerRecordSchema, SingleLabelsAndCorrections) {
    const std::string a = speakerUUID(10);
    expectVerdicts(SpeakerSchemas::label,
                   {
                       {"valid", label(a), true},
                       {"upper-case attempt id", label("00000000-0000-4000-8000-00000000000A"), true},
                       {"81-unit name", label(a, speakerKey(), std::string(81, 'x')), false},
                       {"80-unit name", label(a, speakerKey(), std::string(80, 'x')), true},
                       {"name with a zero-width joiner", label(a, speakerKey(), "A\u200Db"), false},
                       {"speaker id of 701 units", label(a, std::string(701, 's')), false},
                       {"offset time", edited(label(a), {"updatedAt"}, JSValue("2026-03-01T11:00:00+00:00")), false},
                       {"unknown key", edited(label(a), {"extra"}, JSValue(1)), false},
                   });
    // Absent and null are not interchangeable here: the revision may be left out but not be null,
    // whereas speakerId has to be there even in a correction that names no speaker. The span must
    // be longer than zero and can't start below it, but a huge end is accepted because no audio
    // duration is known at this level.
    expectVerdicts(
        SpeakerSchemas::correction,
        {
            {"valid", correction(a), true},
            {"with revision", edited(correction(a), {"transcriptRevisionId"}, JSValue(speakerUUID(4))), true},
            {"revision null", edited(correction(a), {"transcriptRevisionId"}, JSValue(nullptr)), false},
            {"empty span", edited(correction(a), {"endMs"}, JSValue(0)), false},
            {"negative start", edited(correction(a), {"startMs"}, JSValue(-1)), false},
            {"long span", edited(correction(a), {"endMs"}, JSValue(1e12)), true},
            {"segment of 201 units", correction(a, std::string(201, 'g')), false},
            {"source in capitals", correction(a, "seg-1", speakerKey(), "MICROPHONE"), false},
            {"missing speaker", edited(correction(a), {"speakerId"}, std::nullopt), false},
        });
    // Members come back in the file's order, the revision after the attempt.
    JSValue late = edited(correction(a), {"transcriptRevisionId"}, JSValue(speakerUUID(4)));
    EXPECT_EQ(SpeakerSchemas::correction(&late).object()->keys()[1], "transcriptRevisionId");
}

}  // namespace
}  // namespace orvane
