/*
 * Writes a made-up meeting to disk as three files that agree with each other. One loop over the
 * passage numbers yields both the transcript and the spoken stretches per source, from which the
 * speaker results are built. The transcript's text is fixed before the speaker record, because the
 * record carries its digest. Times, speakers, labels and corrections all follow from the passage
 * number, with no clock or random input.
 */
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreJS/JSValue.hpp"
#include "support/SpeakerFixtures.hpp"

// Long finished meetings for the reading tests and benchmarks, the same
// bytes for the same arguments: a transcript whose passages change source
// every three and speaker every six, and a completed speaker attempt that
// names three speakers on each source, with labels and corrections filed
// against it.
namespace orvane::test {

// The distance from one passage's start to the next. A passage lasts 2,200 ms of it, which leaves
// a gap of 300 ms.
inline constexpr double longMeetingPassageMs = 2'500;

// The meeting's folder under `root`: manifest.json, transcript.json and the
// speaker record. Returns the transcript's bytes.
inline std::string writeLongMeeting(const std::filesystem::path& root, const std::string& meetingId, int segments) {
    namespace sf = speaker_fixtures;
    const std::filesystem::path meeting = root / meetingId;
    std::filesystem::create_directories(meeting);
    // The extra second puts the end of the audio after the last passage: 4 passages give 11,000
    // ms, and the last one runs from 7,500 to 9,700.
    const double durationMs = segments * longMeetingPassageMs + 1'000;
    // The start and end here are fixed and do not follow the passage count. Their span of eight
    // and a half hours has room for 12,239 passages; with more, the duration used below outgrows
    // it.
    std::ofstream(meeting / "manifest.json", std::ios::binary)
        << JSValue(JSObject{{"schemaVersion", JSValue(1)},
                            {"id", JSValue(meetingId)},
                            {"title", JSValue("Quarterly planning")},
                            {"titleOrigin", JSValue("placeholder")},
                            {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                            {"endedAt", JSValue("2026-03-01T18:30:00.000Z")},
                            {"status", JSValue("completed")},
                            {"captureMode", JSValue("all-system")}})
               .pretty()
        << "\n";

    const std::vector<std::string> sentences = {
        "Let us go over the quarterly numbers once more before the review.",
        "I think the migration plan is mostly done, apart from the last service.",
        "Could you share the budget figures with the whole team tomorrow?",
        "We agreed to move the launch to the second week of the month.",
        "The café on the corner said they can host the offsite in June.",
    };
    JSValue::Array passages;
    std::vector<sf::SpokenAt> microphone;
    std::vector<sf::SpokenAt> system;
    for (int i = 0; i < segments; ++i) {
        // Passages 0 to 2 are from the microphone, 3 to 5 from the system audio, 6 to 8 from the
        // microphone again.
        const bool fromMicrophone = (i / 3) % 2 == 0;
        const double startMs = i * longMeetingPassageMs;
        const double endMs = startMs + 2'200;
        // Passages 0 to 5 are S0, 6 to 11 S1, 12 to 17 S2, and 18 starts over with S0. Each
        // speaker's six passages cover both sources, so it takes at least 16 passages for all
        // three to be heard on both.
        const std::string speaker = "S" + std::to_string((i / 6) % 3);
        (fromMicrophone ? microphone : system).push_back({speaker, startMs, endMs});
        passages.push_back(JSObject{
            {"id", JSValue("seg-" + std::to_string(i))},
            {"source", JSValue(fromMicrophone ? "microphone" : "system-audio")},
            {"startMs", JSValue(startMs)},
            {"endMs", JSValue(endMs)},
            {"text", JSValue(std::to_string(i) + ": " + sentences[static_cast<std::size_t>(i) % sentences.size()])},
            {"isFinal", JSValue(true)}});
    }
    const JSValue transcript(JSObject{{"schemaVersion", JSValue(1)},
                                      {"sessionId", JSValue(meetingId)},
                                      {"providerId", JSValue("apple-speech")},
                                      {"locale", JSValue("en-US")},
                                      {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                                      {"status", JSValue("completed")},
                                      {"segments", JSValue(std::move(passages))}});
    // Kept as one string because the file, the digest and the return value must be the same bytes,
    // final newline included.
    const std::string transcriptText = transcript.pretty() + "\n";
    std::ofstream(meeting / "transcript.json", std::ios::binary) << transcriptText;

    // The attempt analysed exactly this transcript: the digest of its file.
    const std::string sha = CoreSHA256::hex(transcriptText);
    const std::string attemptId = sf::speakerUUID(90);
    const std::vector<std::string> speakers = {"S0", "S1", "S2"};
    const JSValue::Array tracks = {sf::track("mic", "microphone", 0, durationMs),
                                   sf::track("sys", "system-audio", 0, durationMs)};
    JSValue::Array results = {sf::placedResult("r-mic", speakers, microphone, "microphone", durationMs),
                              sf::placedResult("r-sys", speakers, system, "system-audio", durationMs)};
    // Results and tracks are paired by position, microphone first, so both lists must keep the
    // same order. Each result gets its own track as input, while the attempt below gets both. This
    // has to come before the results are moved into the attempt.
    for (std::size_t i = 0; i < results.size(); ++i) {
        results[i].object()->set("input", sf::input({tracks[i]}, durationMs, meetingId));
    }
    JSValue attempt = sf::attempt(attemptId, "completed", std::move(results), tracks);
    attempt.object()->set("transcriptSha256", JSValue(sha));
    attempt.object()->set("input", sf::input(tracks, durationMs, meetingId));
    // Speaker keys include the result and the track, so S0 on the microphone and S0 on the system
    // audio are named apart. Only one speaker of each source gets a label; the others stay
    // unnamed.
    JSValue::Array labels = {sf::label(attemptId, sf::speakerKey("r-mic", "mic", "S0"), "Ana"),
                             sf::label(attemptId, sf::speakerKey("r-sys", "sys", "S1"), "Bo")};
    JSValue::Array corrections;
    // One passage in 97 is corrected, starting with the first: 200 passages give corrections for
    // 0, 97 and 194, all from the microphone. The first on the system audio is passage 291, so a
    // test that needs one must ask for at least 292.
    for (int i = 0; i < segments; i += 97) {
        // The same rule as in the passage loop; the two must change together, or a correction
        // would name a source its passage does not have.
        const bool fromMicrophone = (i / 3) % 2 == 0;
        JSValue correction =
            sf::correction(attemptId, "seg-" + std::to_string(i),
                           fromMicrophone ? sf::speakerKey("r-mic", "mic", "S2") : sf::speakerKey("r-sys", "sys", "S0"),
                           fromMicrophone ? "microphone" : "system-audio");
        correction.object()->set("transcriptSha256", JSValue(sha));
        // Repeats the passage's own times: for passage 97, from 242,500 to 244,700 ms.
        correction.object()->set("startMs", JSValue(i * longMeetingPassageMs));
        correction.object()->set("endMs", JSValue(i * longMeetingPassageMs + 2'200));
        corrections.push_back(std::move(correction));
    }
    std::ofstream(meeting / MeetingSpeakersStore::filename, std::ios::binary)
        << sf::record({std::move(attempt)}, std::move(labels), std::move(corrections), 1, 0, meetingId).pretty()
        << "\n";
    return transcriptText;
}

}  // namespace orvane::test
