/*
 * Builds one deterministic meeting as a pair of JSON values, the recording's detail and its
 * enrichment, for benchmarks to project. A single loop lays out the segments and the diarized
 * intervals on the same time grid, and the speaker records are then derived from the diarization
 * result itself. Chapters and topics quote fixed character ranges of the shared segment text. The
 * parts refer to each other by segment id, attempt id and transcript hash, so a change to the
 * text, the slot length or the id scheme has to be made in all of them together.
 */
#pragma once

// A generated meeting for the transcript document benchmarks: 20,000 (or the
// given number of) final microphone segments of 25 units with two recognizer
// runs each, one diarization result of three speakers in which every fourth
// segment is split between two speakers (measured spans), the speaker records
// of the attempt, 20 chapters and 30 topics of two passages spread evenly
// over the segments.

#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/SpeakerIdentity.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane::projection_meeting {

namespace sf = speaker_fixtures;

inline constexpr int kSegments = 20'000;
inline constexpr int kChapters = 20;
inline constexpr int kTopics = 30;
// Segments lie back to back without gaps: segment i covers i * 3,000 to (i + 1) * 3,000 ms, so
// 20,000 of them last 60,000,000 ms, or 16 h 40 min.
inline constexpr double kSlotMs = 3'000;
inline const std::string kText = "alpha bravo charlie delta";  // runs 0-11 and 12-25
inline const std::string kAttempt = sf::speakerUUID(11);

// Times come from the segment number and always span the whole slot, even when the quote is only
// part of the text. The caller must pass the text that kText holds at [start, end), since nothing
// here compares them. Segment 2 with 6, 11 and "bravo" gives id "s2" and 6,000 to 9,000 ms.
inline JSValue evidencePassage(int segment, int start, int end, const std::string& text, const std::string& chunk) {
    return JSObject{{"transcriptSha256", JSValue(sf::fixtureTranscript)},
                    {"source", JSValue("microphone")},
                    {"segmentId", JSValue("s" + std::to_string(segment))},
                    {"startMs", JSValue(segment * kSlotMs)},
                    {"endMs", JSValue(segment * kSlotMs + kSlotMs)},
                    {"textStart", JSValue(start)},
                    {"textEnd", JSValue(end)},
                    {"text", JSValue(text)},
                    {"chunkId", JSValue(chunk)}};
}

struct Meeting {
    JSValue detail;
    JSValue enrichment;
};

// `count` must be a multiple of 60 so chapters and topics divide it.
inline Meeting generatedMeeting(int count = kSegments) {
    JSValue::Array segments;
    std::vector<sf::SpokenAt> spoken;
    for (int i = 0; i < count; ++i) {
        const double start = i * kSlotMs;
        // The run ranges exclude their end, so the space at offset 11 belongs to neither run. The
        // runs meet in the middle of the slot, which is also where a split segment changes
        // speaker.
        segments.push_back(sf::passageValue(
            "s" + std::to_string(i), "microphone", start, start + kSlotMs, kText,
            std::vector<sf::RunAt>{{0, 11, start, start + 1'500}, {12, 25, start + 1'500, start + kSlotMs}}));
        const std::string speaker = "S" + std::to_string(i % 3);
        if (i % 4 == 0) {
            spoken.push_back({speaker, start, start + 1'500});
            // The second speaker is also the next segment's speaker. Segment 4 has S1 from 12,000
            // to 13,500 ms and S2 from 13,500 to 15,000 ms, and segment 5 continues with S2 as a
            // separate interval.
            spoken.push_back({"S" + std::to_string((i + 1) % 3), start + 1'500, start + kSlotMs});
        } else {
            spoken.push_back({speaker, start, start + kSlotMs});
        }
    }
    const JSValue transcript = JSObject{{"schemaVersion", JSValue(1)},
                                        {"sessionId", JSValue(sf::fixtureMeetingId)},
                                        {"providerId", JSValue("apple-speech")},
                                        {"locale", JSValue("en-US")},
                                        {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                                        {"status", JSValue("completed")},
                                        {"segments", JSValue(std::move(segments))}};
    const double durationMs = count * kSlotMs;
    const JSValue result = sf::placedResult("r-mic", {"S0", "S1", "S2"}, spoken, "microphone", durationMs);

    JSValue::Array speakers;
    // Ids and labels are taken from the result instead of being written by hand, so the records
    // keep matching the speakers the diarization names.
    for (const SpeakerIdentity& identity : SpeakerIdentity::identities(result)) {
        speakers.push_back(JSObject{{"id", JSValue(identity.id)},
                                    {"attemptId", JSValue(kAttempt)},
                                    {"resultId", JSValue(identity.resultId)},
                                    {"trackId", JSValue(identity.trackId)},
                                    {"providerSpeakerId", JSValue(identity.providerSpeakerId)},
                                    {"source", JSValue(identity.source)},
                                    {"label", JSValue(identity.label)},
                                    {"edited", JSValue(false)},
                                    {"stale", JSValue(false)}});
    }
    // The attempt carries the same id as every speaker record above, and its track spans the
    // meeting from 0 to the end of the last segment.
    const JSValue suggestion =
        sf::attempt(kAttempt, "completed", {result}, {sf::track("mic", "microphone", 0, durationMs)});
    JSValue speakerState = sf::record({suggestion});
    speakerState.object()->set("suggestion", suggestion);
    speakerState.object()->set("speakers", JSValue(std::move(speakers)));

    JSValue::Array chapters;
    for (int c = 0; c < kChapters; ++c) {
        // A chapter starts at a whole segment: with 20,000 segments each has 1,000, so chapter 3
        // starts at segment 3,000, or 9,000,000 ms.
        const int first = c * (count / kChapters);
        // The two quotes split the first segment's text at offset 11, so the second keeps its
        // leading space and together they cover all 25 units.
        chapters.push_back(
            JSObject{{"id", JSValue("ch" + std::to_string(c))},
                     {"heading", JSValue("Chapter " + std::to_string(c))},
                     {"startMs", JSValue(first * kSlotMs)},
                     {"endMs", JSValue((first + count / kChapters) * kSlotMs)},
                     {"evidence", JSValue(JSValue::Array{evidencePassage(first, 0, 11, "alpha bravo", "c0"),
                                                         evidencePassage(first, 11, 25, " charlie delta", "c0")})}});
    }
    const JSValue chapterState = JSObject{{"meetingId", JSValue(sf::fixtureMeetingId)},
                                          {"suggestion", JSObject{{"id", JSValue("c1")},
                                                                  {"status", JSValue("completed")},
                                                                  {"transcriptSha256", JSValue(sf::fixtureTranscript)},
                                                                  {"chapters", JSValue(std::move(chapters))}}}};
    JSValue::Array tags;
    for (int t = 0; t < kTopics; ++t) {
        // Each topic quotes two neighbouring segments. With 60 segments the step is 2, so the last
        // topic uses segments 58 and 59 and stays in range.
        const int at = t * (count / kTopics);
        tags.push_back(JSObject{{"id", JSValue("t" + std::to_string(t))},
                                {"label", JSValue("Topic " + std::to_string(t))},
                                {"evidence", JSValue(JSValue::Array{evidencePassage(at, 0, 5, "alpha", "c0"),
                                                                    evidencePassage(at + 1, 6, 11, "bravo", "c0")})}});
    }
    const JSValue topics = JSObject{{"meetingId", JSValue(sf::fixtureMeetingId)},
                                    {"suggestion", JSObject{{"id", JSValue("a1")},
                                                            {"status", JSValue("completed")},
                                                            {"transcriptSha256", JSValue(sf::fixtureTranscript)},
                                                            {"tags", JSValue(std::move(tags))}}}};
    return {JSObject{{"id", JSValue(sf::fixtureMeetingId)},
                     {"transcript", transcript},
                     {"transcriptSha256", JSValue(sf::fixtureTranscript)},
                     {"startedAt", JSValue("2026-03-01T10:00:00.000Z")}},
            JSObject{{"speakers", std::move(speakerState)}, {"chapters", chapterState}, {"topics", topics}}};
}

// The first call builds the meeting and later calls return the same object, so call it once before
// timing starts or the generation is measured too.
inline const Meeting& meeting() {
    static const Meeting generated = generatedMeeting();
    return generated;
}

}  // namespace orvane::projection_meeting
