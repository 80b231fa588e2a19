/*
 * Checks how a speaker attempt made on an earlier transcript version is found for the version
 * being shown, and how an attempt's input is compared with the inspected audio. The fixture writes
 * a meeting into a temporary folder, drives a real revision store through a correction and an echo
 * reconciliation, and mirrors the resulting versions in records that count calls. Every projection
 * case goes through one loop, which rebuilds that state, lets the case alter it, clears the counts
 * and then compares the failure, the chosen attempt and the calls. The audio comparison needs no
 * store and works on JSON values alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptFixtures.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "TranscriptEnrichmentFixtures.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/SpeakerFixtures.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
namespace tf = transcript_fixtures;
namespace sf = speaker_fixtures;
using namespace enrichment_fixtures;
namespace Reader = TranscriptEnrichmentReader;
using TranscriptDocumentBuilder::hash;

// The folder name, the manifest, the details and the playback record all use this id, so they
// speak of one meeting.
const std::string echoMeeting(tf::kMeetingId);

// Binary mode keeps the bytes on disk equal to the bytes given, which the digest taken from the
// same string in SetUp relies on. Truncating lets SetUp write over the files of an earlier run.
void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The digest comes from the caller because it is obtained differently for the original and for a
// revision. Without a revision id the key is left out altogether, which marks the original.
JSObject detailFor(const JSValue& transcript, std::string sha, std::optional<std::string> revisionId) {
    JSObject detail{{"id", JSValue(echoMeeting)}, {"transcript", transcript}};
    if (revisionId) detail.set("transcriptRevisionId", JSValue(*revisionId));
    detail.set("transcriptSha256", JSValue(std::move(sha)));
    return detail;
}

// A completed speaker attempt of one transcript version.
JSValue speakerAttempt(std::string id, const std::string& sha, std::optional<std::string> revisionId = std::nullopt) {
    // Replaces the digest of the fixture's attempt, so the attempt belongs to the version with
    // that digest and, when one is given, that revision id.
    JSValue attempt = sf::edited(sf::attempt(std::move(id)), {"transcriptSha256"}, JSValue(sha));
    if (revisionId) attempt.object()->set("transcriptRevisionId", JSValue(*revisionId));
    return attempt;
}

// A chain of in-memory echo reconciliations r1..rN over the same transcript.
void chain(Records& records, const JSValue& transcript, int length) {
    // All versions share one transcript and therefore one digest, so only the revision id tells
    // them apart.
    const std::string sha = hash(transcript);
    records.details[""] = detailFor(transcript, sha, std::nullopt);
    for (int k = 1; k <= length; ++k) {
        const std::string id = "r" + std::to_string(k);
        JSObject base{{"transcriptSha256", JSValue(sha)}};
        // The base of r1 holds a digest alone and so rests on the original, while r3, for
        // instance, names r2. Walking back from rN thus takes N steps to the original.
        if (k > 1)
            base = JSObject{{"transcriptRevisionId", JSValue("r" + std::to_string(k - 1))},
                            {"transcriptSha256", JSValue(sha)}};
        // Schema version 3 with no corrections is the echo form here; the moved-segment case turns
        // r1 into a text correction by setting 2 and 1.
        records.revisions[id] = JSObject{{"schemaVersion", JSValue(3)},       {"id", JSValue(id)},
                                         {"meetingId", JSValue(echoMeeting)}, {"status", JSValue("completed")},
                                         {"correctionCount", JSValue(0)},     {"base", JSValue(std::move(base))},
                                         {"transcript", transcript}};
        records.details[id] = detailFor(transcript, sha, id);
    }
}

class EchoProjectionTest : public ::testing::Test {
protected:
    // The folder and the file system must be declared before the store, since members are built in
    // declaration order and the store's initializer uses both.
    test::TempFolder root{"orvane-enrichment"};
    test::DelegatingFileSystem files;
    int nextId = 100;
    // The clock is fixed, and ids come from a counter that runs on when SetUp is repeated, so
    // later revisions in the same folder get new ids. Nine zeros and a three-digit counter fill
    // the twelve digits of the last group: the first id ends in 000000000100.
    TranscriptRevisionStore store{
        root.path().string(), files, [] { return std::int64_t{1'772'370'000'000}; },
        [this] { return "00000000-0000-4000-8000-" + std::string(9, '0') + std::to_string(nextId++); }};
    // The same value goes into the reconciliation and the inspection record, so both describe the
    // same audio.
    JSValue audio = JSValue(
        JSValue::Array{tf::track("microphone", std::string(64, 'a')), tf::track("system-audio", std::string(64, 'b'))});
    JSValue saved;
    std::string savedDigest;
    std::string correctedId;
    std::string echoId;
    Records records;

    // The saved transcript, a text correction of it and an echo
    // reconciliation of that correction, all written by the revision store.
    void SetUp() override {
        // This runs before the test body and again for each case, so it has to cope with a folder
        // that is already there; create_directory accepts that without an error.
        const fs::path meeting = root.path() / echoMeeting;
        fs::create_directory(meeting);
        writeFile(meeting / "manifest.json", R"({"schemaVersion":1,"id":")" + echoMeeting +
                                                 R"(","status":"completed","endedAt":"2026-03-01T11:00:00.000Z"})");
        const std::string bytes = SavedTranscript::parse(tf::echoBase()).pretty();
        writeFile(meeting / "transcript.json", bytes);
        // Parsed back from the written bytes, so the value is what a reader of the file would get.
        saved = SavedTranscript::parse(JSValue::parse(bytes));
        savedDigest = TranscriptRevisionStore::sha256(bytes);
        // No revision id means the correction is made on the original, named by the digest of its
        // file.
        const JSValue corrected =
            store.correct(echoMeeting, std::nullopt, savedDigest,
                          tf::json(R"([{"source":"microphone","segmentId":"m3","text":"others"}])"));
        correctedId = *corrected["id"]->string();
        const JSValue links = tf::json("[" + tf::link("s1", "m1", tf::waveform(0, 120, 1000, 120)) + "]");
        // Built on the correction, which gives the two-step path from echo to correction to
        // original.
        const JSValue echo =
            store.reconcile(echoMeeting, correctedId, hash(*corrected["transcript"]), audio, links, [] {});
        echoId = *echo["id"]->string();

        // The original's digest is that of its file's bytes, never a print of it.
        records.details[""] = detailFor(saved, savedDigest, std::nullopt);
        records.details[correctedId] = detailFor(*corrected["transcript"], hash(*corrected["transcript"]), correctedId);
        records.details[echoId] = detailFor(*echo["transcript"], hash(*echo["transcript"]), echoId);
        records.inspection = JSObject{{"playback", JSObject{{"meetingId", JSValue(echoMeeting)}}}, {"audio", audio}};
    }

    // Replaces only the revision source: ids held in memory are answered by the records, any other
    // id by the store. Both branches count the call exactly once.
    TranscriptEnrichmentSources sources() {
        TranscriptEnrichmentSources made = records.sources();
        // Taken before the member is replaced; the new function would otherwise call itself.
        auto counted = made.revision;
        made.revision = [this, counted](const std::string& meetingId, const std::string& id) {
            if (records.revisions.count(id)) return counted(meetingId, id);
            ++records.calls["revision"];
            return store.get(meetingId, id);
        };
        return made;
    }
};

TEST_F(EchoProjectionTest, CarriesAttemptsOverProvenStepsOnly) {
    const std::string a1 = sf::speakerUUID(31);
    // The digest stays valid when SetUp runs again, because the transcript file gets the same
    // bytes each time.
    const JSValue original = speakerAttempt(a1, savedDigest);
    // This copy keeps the echo id of the first SetUp run. SetUp deletes nothing from the folder,
    // so that revision can still be looked up after later runs have produced new ids.
    JSObject offByOne = records.details[echoId];
    offByOne.set("transcript",
                 sf::edited(*offByOne.get("transcript"), {"segments", 0, "text"}, JSValue("one two three fur")));

    const JSValue plain = SavedTranscript::parse(tf::echoBase());
    // A text correction of m3 that also moved its start.
    JSValue moved = sf::edited(sf::edited(plain, {"segments", 4, "startMs"}, JSValue(8100)), {"segments", 4, "text"},
                               JSValue("others"));

    // A case may stop after the chosen id and take the defaults. Only the sources named in its
    // calls map have their counts compared.
    struct Case {
        const char* name;
        std::function<JSObject(Records&)> prepare;  // the detail shown, after setting up the sources
        JSValue::Array attempts;
        std::string chosen;  // its id, "" for none
        std::string failure = {};
        bool audioMatches = true;
        std::map<std::string, int> calls = {};
    };
    // A correction alone yields no attempt, although the attempt belongs to its base; with an echo
    // on top, the same attempt is found. In that case another attempt comes first with the right
    // digest but the revision id "other", so a digest match alone is not enough. The functions
    // read the ids by reference, because each SetUp run changes them.
    const std::vector<Case> cases = {
        {"the original transcript shown reads nothing",
         [&](Records& r) { return r.details[""]; },
         {original},
         "",
         "",
         true,
         {}},
        {"text corrections only", [&](Records& r) { return r.details[correctedId]; }, {original}, ""},
        {"echo over a correction over a version with a completed attempt",
         [&](Records& r) { return r.details[echoId]; },
         {speakerAttempt(sf::speakerUUID(30), savedDigest, "other"), original},
         a1,
         "",
         true,
         {{"revision", 2}, {"detail", 3}, {"inspectAudio", 1}}},
        {"the audio no longer matches the attempt",
         [&](Records& r) { return r.details[echoId]; },
         {original},
         "",
         "",
         false},
        {"a stored transcript one character off the detail's",
         [&](Records&) { return offByOne; },
         {original},
         "",
         "",
         true,
         {{"revision", 1}}},
        {"a revision whose base names itself",
         [&](Records& r) {
             chain(r, plain, 1);
             // The base names the revision itself with a matching digest, so following it would
             // never end. The attempt is tied to another revision and cannot stop the walk; the
             // expected single revision read shows that it stops by itself.
             r.revisions["r1"].object()->set(
                 "base", JSObject{{"transcriptRevisionId", JSValue("r1")}, {"transcriptSha256", JSValue(hash(plain))}});
             r.details["r1"] = detailFor(plain, hash(plain), "r1");
             return r.details["r1"];
         },
         {speakerAttempt(sf::speakerUUID(39), hash(plain), "elsewhere")},
         "",
         "",
         true,
         {{"revision", 1}, {"detail", 1}}},
        {"sixteen steps reach the attempt",
         [&](Records& r) {
             // The audio is said not to match, so nothing is chosen; the one audio inspection is
             // what shows that the attempt on the original was reached after sixteen steps.
             chain(r, plain, 16);
             return r.details["r16"];
         },
         {speakerAttempt(a1, hash(plain))},
         "",
         "",
         false,
         {{"revision", 16}, {"detail", 16}, {"inspectAudio", 1}}},
        {"seventeen steps do not",
         [&](Records& r) {
             // The original is now one step too far. The audio would match here, so the empty
             // result comes from the walk ending after sixteen revisions.
             chain(r, plain, 17);
             return r.details["r17"];
         },
         {speakerAttempt(a1, hash(plain))},
         "",
         "",
         true,
         {{"revision", 16}, {"detail", 16}}},
        {"a text correction that moved a segment's times",
         [&](Records& r) {
             chain(r, plain, 2);
             r.revisions["r1"].object()->set("transcript", moved);
             r.revisions["r1"].object()->set("schemaVersion", JSValue(2));
             r.revisions["r1"].object()->set("correctionCount", JSValue(1));
             r.details["r1"] = detailFor(moved, hash(moved), "r1");
             r.revisions["r2"].object()->set("transcript", moved);
             // The chain gave r2 the digest of the unmoved transcript. It has to follow the change
             // to r1, so that the case fails on the moved start and not on a digest mismatch.
             r.revisions["r2"].object()->set(
                 "base", JSObject{{"transcriptRevisionId", JSValue("r1")}, {"transcriptSha256", JSValue(hash(moved))}});
             r.details["r2"] = detailFor(moved, hash(moved), "r2");
             return r.details["r2"];
         },
         {speakerAttempt(a1, hash(plain))},
         "",
         "Speaker reuse requires unchanged transcript audio anchors."},
    };
    for (const Case& c : cases) {
        // In-memory revisions take precedence over the store in sources(), so those of the
        // previous case must go.
        records.revisions.clear();
        SetUp();  // fresh details for each case
        const JSObject shown = c.prepare(records);
        // Counts would otherwise add up from case to case.
        records.calls.clear();
        const TranscriptEnrichmentSources made = sources();
        std::optional<JSValue> chosen;
        const std::string failure = enrichmentFailure([&] {
            // The audio is handed over as a function, so it is inspected, and counted, only if the
            // search asks for it.
            chosen = Reader::echoProjection(
                shown, c.attempts, made, [&] { return made.inspectAudio(echoMeeting); },
                [&](const JSValue&) { return c.audioMatches; });
        });
        EXPECT_EQ(failure, c.failure) << c.name;
        EXPECT_EQ(chosen ? *(*chosen)["id"]->string() : "", c.chosen) << c.name;
        // Looking up a source that was not called inserts a zero, so a missing count compares as
        // 0.
        for (const auto& [source, count] : c.calls) EXPECT_EQ(records.calls[source], count) << c.name << " " << source;
        // An empty map normally leaves the counts unchecked; the case with "original" in its name
        // must instead make no call at all.
        if (c.calls.empty() && std::string(c.name).find("original") != std::string::npos) {
            EXPECT_EQ(records.total(), 0) << c.name;
        }
    }
}

TEST(SameAudioInputTest, InputsMatchTheInspectedAudio) {
    const std::string meetingId = sf::fixtureMeetingId;
    const JSValue inspection = tf::json(R"({"playback":{"meetingId":")" + meetingId +
                                        R"(","tracks":[{"source":"microphone","offsetMs":0,"durationMs":1000.01}]},)"
                                        R"("audio":[{"source":"microphone","sha256":")" +
                                        std::string(64, 'a') + R"(","bytes":10,"offsetMs":0}]})");
    const JSValue input = sf::input(
        {sf::edited(sf::track("microphone", "microphone", 0, 1000.0625), {"sha256"}, JSValue(std::string(64, 'a')))},
        1000.0625);
    // Index 1 is one past the only saved track, so this edit adds a second one.
    const JSValue twoTracks = sf::edited(
        inspection, {"audio", 1},
        tf::json(R"({"source":"system-audio","sha256":")" + std::string(64, 'b') + R"(","bytes":10,"offsetMs":0})"));
    // An edit to nullopt removes the key, here on the inspection side and below on the input side;
    // the ids do not match when either is absent.
    const JSValue noMeeting = sf::edited(inspection, {"playback", "meetingId"}, std::nullopt);
    const JSValue noRecording = sf::edited(input, {"recordingId"}, std::nullopt);
    struct Case {
        const char* name;
        JSValue inspection;
        std::optional<JSValue> input;
        bool same;
    };
    const std::vector<Case> cases = {
        {"1000.01 ms compares as 1000.0625", inspection, input, true},
        {"an input of 1000.01 ms does not", inspection,
         sf::edited(input, {"tracks", 0, "durationMs"}, JSValue(1000.01)), false},
        {"two saved tracks against one", twoTracks, input, false},
        {"no recording id against a meeting id", inspection, noRecording, false},
        {"a recording id without a meeting id", noMeeting, input, false},
        {"another digest", inspection, sf::edited(input, {"tracks", 0, "sha256"}, JSValue(std::string(64, 'c'))),
         false},
        {"a saved track of no bytes", sf::edited(inspection, {"audio", 0, "bytes"}, JSValue(0)), input, false},
        {"another offset", sf::edited(inspection, {"audio", 0, "offsetMs"}, JSValue(5)), input, false},
        {"an input that is not an input", inspection, tf::json(R"({"tracks":[1]})"), false},
        {"no input", inspection, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // A case without an input passes a null pointer, which must give false.
        EXPECT_EQ(Reader::sameAudioInput(c.inspection, c.input ? &*c.input : nullptr), c.same) << c.name;
    }
}

}  // namespace
}  // namespace orvane
