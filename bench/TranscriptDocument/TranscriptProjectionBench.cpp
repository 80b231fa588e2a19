// The projection of a generated meeting into its transcript document: 20,000
// final microphone segments of 25 units with two recognizer runs each, one
// diarization result of three speakers in which every fourth segment is split
// between two speakers (measured spans), the speaker records of the attempt,
// 20 chapters of 1,000 segments and 30 topics of two passages. Each iteration
// times, one after the other, the schema parse plus reference checks of the
// projected document alone (the baseline) and `project` of the meeting, which
// ends with the same parse and checks.
// - "checkMs": schema parse and checks; "projectMs": the whole projection.
// - "ratio": projection over the parse and checks. Times are the thread's
//   processor time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "BenchTimers.hpp"
#include "CoreDomain/TranscriptDocument/SpeakerIdentity.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferences.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentSchema.hpp"
#include "support/SpeakerFixtures.hpp"

namespace {

using namespace orvane;
namespace sf = speaker_fixtures;

constexpr int kSegments = 20'000;
constexpr int kChapters = 20;
constexpr int kTopics = 30;
constexpr double kSlotMs = 3'000;
const std::string kText = "alpha bravo charlie delta";  // runs 0-11 and 12-25
const std::string kAttempt = sf::speakerUUID(11);

JSValue evidencePassage(int segment, int start, int end, const std::string& text, const std::string& chunk) {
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

Meeting generatedMeeting() {
    JSValue::Array segments;
    std::vector<sf::SpokenAt> spoken;
    for (int i = 0; i < kSegments; ++i) {
        const double start = i * kSlotMs;
        segments.push_back(sf::passageValue("s" + std::to_string(i), "microphone", start, start + kSlotMs, kText,
                                            std::vector<sf::RunAt>{{0, 11, start, start + 1'500},
                                                                   {12, 25, start + 1'500, start + kSlotMs}}));
        const std::string speaker = "S" + std::to_string(i % 3);
        if (i % 4 == 0) {
            spoken.push_back({speaker, start, start + 1'500});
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
    const double durationMs = kSegments * kSlotMs;
    const JSValue result = sf::placedResult("r-mic", {"S0", "S1", "S2"}, spoken, "microphone", durationMs);

    JSValue::Array speakers;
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
    const JSValue suggestion = sf::attempt(kAttempt, "completed", {result}, {sf::track("mic", "microphone", 0, durationMs)});
    JSValue speakerState = sf::record({suggestion});
    speakerState.object()->set("suggestion", suggestion);
    speakerState.object()->set("speakers", JSValue(std::move(speakers)));

    JSValue::Array chapters;
    for (int c = 0; c < kChapters; ++c) {
        const int first = c * (kSegments / kChapters);
        chapters.push_back(JSObject{{"id", JSValue("ch" + std::to_string(c))},
                                    {"heading", JSValue("Chapter " + std::to_string(c))},
                                    {"startMs", JSValue(first * kSlotMs)},
                                    {"endMs", JSValue((first + kSegments / kChapters) * kSlotMs)},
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
        const int at = t * (kSegments / kTopics);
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

const Meeting& meeting() {
    static const Meeting generated = generatedMeeting();
    return generated;
}

JSValue projected() {
    return TranscriptDocumentBuilder::project(meeting().detail, meeting().enrichment, {}, "2026-03-02T09:00:00.000Z");
}

void BM_ProjectAgainstCheck(benchmark::State& state) {
    const JSValue document = projected();
    // A generator that stopped attributing or measuring would make the figures meaningless.
    if (document["speakers"]->isNull() || document["chapters"]->isNull() || document["topics"]->isNull() ||
        *(*document["reading"])["groupingVersion"]->string() != "measured-spans-v3") {
        std::cerr << "the generated meeting lost an annotation\n";
        std::abort();
    }
    double checkSeconds = 0;
    double projectSeconds = 0;
    for (auto _ : state) {
        double begin = bench::threadSeconds();
        const JSValue parsed = TranscriptDocumentSchema::document()->parse(document);
        TranscriptDocumentReferences::check(parsed);
        checkSeconds += bench::threadSeconds() - begin;
        benchmark::DoNotOptimize(parsed);

        begin = bench::threadSeconds();
        const JSValue made = projected();
        projectSeconds += bench::threadSeconds() - begin;
        benchmark::DoNotOptimize(made);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["checkMs"] = checkSeconds * 1'000 / iterations;
    state.counters["projectMs"] = projectSeconds * 1'000 / iterations;
    state.counters["ratio"] = projectSeconds / checkSeconds;
    state.counters["blocks"] = static_cast<double>((*document["reading"])["blocks"]->array()->size());
}

}  // namespace

BENCHMARK(BM_ProjectAgainstCheck)->Unit(benchmark::kMillisecond)->Iterations(5);
