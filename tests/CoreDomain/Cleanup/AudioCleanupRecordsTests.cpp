/*
 * Pins the printed JSON form of a cleanup result and checks that the parser accepts it, restores
 * an equal value and refuses records that break a rule. Most cases start from one valid record,
 * print it, edit the text with `replaced` and let `verdictOf` sort the parser's answer into
 * accepted or one of two error types. Since the edits search for exact compact text, they depend
 * on the printed key order and on the values in the fixtures. The last test holds `with` to the
 * same rules, so that code cannot build an outcome that parsing would reject.
 */
#include "CoreDomain/Cleanup/AudioCleanupResult.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Cleanup/AudioCleanupDataError.hpp"
#include "CoreDomain/Cleanup/NativeAudioCleanup.hpp"
#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {
namespace {

// 64 characters, the length of a SHA-256 in hexadecimal, and both letters are hex digits. Inputs
// carry the first digest and the output the second, so a record that mixed them up would not
// match.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// The default of 48000 frames is one second at the record's sample rate. The values go in by
// position and four neighbours are integers, so swapping fields in the type would still compile
// here.
AudioCleanupInput input(const std::string& source, std::int64_t frames = 48000) {
    return {source, kDigestA, 1000, 0, frames, 1, "recording-timeline"};
}

// The valid record the other tests start from. Its parts depend on each other: a completed outcome
// needs both inputs, and the output's 48000 frames must equal those of the microphone input.
AudioCleanupResult completedResult() {
    AudioCleanupResult result;
    result.id = "6a1f0e2c-9b7d-4e35-8c21-5d4b3a2f1e0d";
    result.meetingId = "2f0c5a8e-3d9b-4c71-9a55-0b3e7d1c6f42";
    result.createdAt = "2026-01-02T10:05:00.000Z";
    result.inputs = {input("microphone"), input("system-audio")};
    result.outcome = AudioCleanupResult::Completed{NativeAudioCleanup::provider.engine, kDigestB, 48000};
    return result;
}

// Changes the first occurrence alone, so `from` has to be long enough to hit the intended place.
// If it is not found the test is marked as failed; otherwise a case whose search text had gone
// stale would quietly test the unedited record.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The parser reports by two exception types. In the cases below, unexpected keys and an empty
// inputs array give `keyError`, while a value that breaks a rule gives `dataError`.
enum class Verdict { accepted, dataError, keyError };

Verdict verdictOf(const std::string& text) {
    // Parsed outside the `try`, so an edit that breaks the JSON itself is not mistaken for a
    // refusal by the record's parser. Other exception types also escape and fail the test.
    const JSValue value = JSValue::parse(text);
    try {
        (void)AudioCleanupResult::parse(&value);
        return Verdict::accepted;
    } catch (const AudioCleanupDataError&) {
        return Verdict::dataError;
    } catch (const SpeakerDataError&) {
        return Verdict::keyError;
    }
}

TEST(AudioCleanupRecords, CompletedRecordPrintsInItsKeyOrderAndRoundTrips) {
    const AudioCleanupResult result = completedResult();
    const std::string text = result.json().compact();
    // 183 is the exact length of the expected prefix, up to the opening brace of the first input.
    // Changing a fixture value to one of another length means changing this number too.
    EXPECT_EQ(
        text.substr(0, 183),
        R"({"schemaVersion":1,"id":"6a1f0e2c-9b7d-4e35-8c21-5d4b3a2f1e0d","meetingId":"2f0c5a8e-3d9b-4c71-9a55-0b3e7d1c6f42","createdAt":"2026-01-02T10:05:00.000Z","sampleRate":48000,"inputs":[{)");
    EXPECT_NE(text.find(R"("status":"completed","engine":{"id":"webrtc-aec3-native-bbc840f6")"), std::string::npos);
    // 96044 bytes is 48000 mono frames of two bytes plus a 44-byte WAV header. The closing braces
    // in the text also pin `output` as the last key of the record.
    EXPECT_NE(text.find(R"("output":{"source":"microphone","file":"microphone.wav","sha256":")" + kDigestB +
                        R"(","bytes":96044,"frames":48000,"channels":1}})"),
              std::string::npos);
    const JSValue value = JSValue::parse(text);
    EXPECT_EQ(AudioCleanupResult::parse(&value), result);

    // `with` leaves `result` untouched and returns the changed record, so the same start serves
    // the next step.
    AudioCleanupResult fallback = result.with(AudioCleanupResult::Fallback{"timeout"});
    EXPECT_NE(fallback.json().compact().find(R"("status":"fallback","reason":"timeout"})"), std::string::npos);
    AudioCleanupResult single = result;
    // The second input has to go before the outcome is set, since `with` refuses not-needed for a
    // record with two inputs.
    single.inputs = {input("microphone")};
    single = single.with(AudioCleanupResult::NotNeeded{});
    EXPECT_NE(single.json().compact().find(R"("status":"not-needed","reason":"single-source"})"), std::string::npos);
}

TEST(AudioCleanupRecords, ParserRefusesEveryBrokenRule) {
    const std::string completed = completedResult().json().compact();
    // A second base text, because a fallback has looser rules than a completed record: it may have
    // a single input, and there is no output whose frames the microphone must match. Cases about
    // other rules can then be reached without tripping those.
    AudioCleanupResult fallbackResult = completedResult();
    fallbackResult.outcome = AudioCleanupResult::Fallback{"cancelled"};
    const std::string fallback = fallbackResult.json().compact();
    // Printed by the same code as the whole record, so these fragments occur in it verbatim and
    // can be cut out or swapped.
    const std::string micInput = input("microphone").json().compact();
    const std::string systemInput = input("system-audio").json().compact();
    // 1382400000 frames is eight hours at 48 kHz (8 * 3600 * 48000). The limit applies to offset
    // plus frames and is inclusive: from offset 0 the input ends exactly on it and is accepted,
    // from offset 1 it ends one frame past it and is refused.
    const std::string bigMicrophone = replaced(micInput, R"("frames":48000)", R"("frames":1382400000)");

    struct Case {
        std::string name;
        std::string text;
        Verdict verdict;
    };
    // Each refused case is meant to break one rule, which sometimes takes several edits.
    // Not-needed with another reason, for instance, first drops the second input, so that the
    // reason is what remains wrong. Dropping an input takes its comma along to keep the JSON
    // valid. Note the pair on `admission`: a missing key is accepted, a null value is not.
    const std::vector<Case> cases = {
        {"valid completed", completed, Verdict::accepted},
        {"bytes frames*2+46", replaced(completed, R"("bytes":96044)", R"("bytes":96046)"), Verdict::dataError},
        {"completed with only a microphone", replaced(completed, "," + systemInput, ""), Verdict::dataError},
        {"fallback with only a microphone", replaced(fallback, "," + systemInput, ""), Verdict::accepted},
        {"not-needed with two inputs",
         replaced(replaced(fallback, R"("status":"fallback")", R"("status":"not-needed")"), R"("reason":"cancelled")",
                  R"("reason":"single-source")"),
         Verdict::dataError},
        {"not-needed with another reason",
         replaced(
             replaced(replaced(fallback, "," + systemInput, ""), R"("status":"fallback")", R"("status":"not-needed")"),
             R"("reason":"cancelled")", R"("reason":"timeout")"),
         Verdict::dataError},
        {"unknown fallback reason", replaced(fallback, R"("reason":"cancelled")", R"("reason":"other")"),
         Verdict::dataError},
        {"unknown status", replaced(fallback, R"("status":"fallback")", R"("status":"done")"), Verdict::dataError},
        {"sampleRate 16000", replaced(completed, R"("sampleRate":48000)", R"("sampleRate":16000)"), Verdict::dataError},
        {"schemaVersion 2", replaced(completed, R"("schemaVersion":1)", R"("schemaVersion":2)"), Verdict::dataError},
        {"id not a UUID", replaced(completed, "6a1f0e2c-9b7d-4e35", "6a1f0e2c-9b7d-0e35"), Verdict::dataError},
        {"createdAt not a timestamp", replaced(completed, "2026-01-02T10:05:00.000Z", "2026-01-02 10:05"),
         Verdict::dataError},
        {"fallback at 8 hours from offset 1",
         replaced(replaced(fallback, "," + systemInput, ""), micInput,
                  replaced(bigMicrophone, R"("offsetFrames":0)", R"("offsetFrames":1)")),
         Verdict::dataError},
        {"fallback at 8 hours from offset 0",
         replaced(replaced(fallback, "," + systemInput, ""), micInput, bigMicrophone), Verdict::accepted},
        {"timing native-timeline",
         replaced(completed, R"("timing":"recording-timeline")", R"("timing":"native-timeline")"), Verdict::dataError},
        {"timing unknown", replaced(completed, R"("timing":"recording-timeline")", R"("timing":"unknown")"),
         Verdict::dataError},
        {"two microphone inputs", replaced(fallback, systemInput, micInput), Verdict::dataError},
        {"stereo microphone when completed",
         replaced(completed, micInput, replaced(micInput, R"("channels":1)", R"("channels":2)")), Verdict::dataError},
        {"microphone frames differ from output",
         replaced(completed, micInput, replaced(micInput, R"("frames":48000)", R"("frames":47999)")),
         Verdict::dataError},
        {"latencyFrames 4801", replaced(completed, R"("latencyFrames":430)", R"("latencyFrames":4801)"),
         Verdict::dataError},
        {"engine id with upper case", replaced(completed, "webrtc-aec3", "WebRTC-aec3"), Verdict::dataError},
        {"engine id with a leading -", replaced(completed, "webrtc-aec3", "-webrtc-aec3"), Verdict::dataError},
        {"admission null", replaced(completed, R"("admission":"owner-approved-beta")", R"("admission":null)"),
         Verdict::dataError},
        {"admission other", replaced(completed, R"("admission":"owner-approved-beta")", R"("admission":"trusted")"),
         Verdict::dataError},
        {"no admission", replaced(completed, R"("admission":"owner-approved-beta",)", ""), Verdict::accepted},
        {"no inputs", replaced(completed, micInput + "," + systemInput, ""), Verdict::keyError},
        {"extra top-level key", replaced(completed, R"("schemaVersion":1,)", R"("schemaVersion":1,"x":1,)"),
         Verdict::keyError},
        {"extra output key", replaced(completed, R"("channels":1}})", R"("channels":1,"x":1}})"), Verdict::keyError},
        {"extra input key",
         replaced(completed, R"("timing":"recording-timeline"})", R"("timing":"recording-timeline","x":1})"),
         Verdict::keyError},
        {"extra engine key", replaced(completed, R"("latencyFrames":430)", R"("latencyFrames":430,"x":1)"),
         Verdict::keyError},
        {"fallback with engine key",
         replaced(fallback, R"("reason":"cancelled")", R"("reason":"cancelled","engine":{})"), Verdict::keyError},
    };
    for (const Case& c : cases) EXPECT_EQ(verdictOf(c.text), c.verdict) << c.name << ": " << c.text;
    // A null pointer, a record that is not there at all, gives the data error instead of being
    // dereferenced.
    EXPECT_THROW(AudioCleanupResult::parse(nullptr), AudioCleanupDataError);
}

TEST(AudioCleanupRecords, EngineWithoutAdmissionPrintsWithoutTheKeyAndIdsFollowTheRule) {
    // A copy, so clearing the admission below does not touch the provider's own engine.
    AudioCleanupEngine engine = NativeAudioCleanup::provider.engine;
    engine.admission.reset();
    const JSValue form = engine.json();
    // The key must be left out, not printed as null, because the parser refuses a null admission.
    EXPECT_EQ(form["admission"], nullptr);
    EXPECT_EQ(AudioCleanupEngine::parse(&form), engine);
    // The edges of the rule: 100 characters pass and 101 do not, an empty id fails, a digit may
    // lead but a dot may not, dots and hyphens are fine further in, and an underscore is refused.
    for (const auto& [id, valid] : std::vector<std::pair<std::string, bool>>{{"webrtc-aec3-native-bbc840f6", true},
                                                                             {"0.a-b", true},
                                                                             {std::string(100, 'a'), true},
                                                                             {std::string(101, 'a'), false},
                                                                             {"", false},
                                                                             {".a", false},
                                                                             {"a_b", false}}) {
        EXPECT_EQ(AudioCleanupEngine::isEngineId(id), valid) << id;
    }
}

TEST(AudioCleanupRecords, WithRefusesAnOutcomeTheParserRefuses) {
    AudioCleanupResult result = completedResult();
    EXPECT_THROW(result.with(AudioCleanupResult::NotNeeded{}), AudioCleanupDataError);  // two inputs
    EXPECT_THROW(result.with(AudioCleanupResult::Fallback{"whatever"}), AudioCleanupDataError);
    // Zero output frames cannot match the microphone input's 48000.
    EXPECT_THROW(result.with(AudioCleanupResult::Completed{NativeAudioCleanup::provider.engine, kDigestB, 0}),
                 AudioCleanupDataError);
}

}  // namespace
}  // namespace orvane
