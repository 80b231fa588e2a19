// The transcript document checks over a generated 50,000-segment document:
// every segment with two recognizer runs, a speaker-turn block, a measured
// speaker assignment of two spans and a conversation span, turn and
// paragraph; 500 chapters of 100 segments and 100 topics. Each iteration
// times, one after the other, `JSValue::parse` of the document's text (the
// baseline), the schema parse of the parsed value, and the schema parse
// followed by the reference checks.
// - "parseRatio": schema parse over JSON parse.
// - "checkRatio": schema parse plus check over JSON parse.
// - "jsonMs": the JSON parse alone. Times are the thread's processor time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "BenchTimers.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentFixtures.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferences.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentSchema.hpp"

namespace {

using namespace orvane;
using namespace orvane::transcript_document_fixtures;

constexpr int kSegments = 50'000;
constexpr int kChapterLength = 100;
constexpr int kTopics = 100;
const std::string kBenchText = "alpha bravo charlie delta";  // 25 units, runs 0-11 and 12-25

std::string segmentId(int index) { return "s" + std::to_string(index); }

// Calls `piece` with 0 to count - 1 and puts the results in a JSON array, with commas only between
// them. Each piece must already be valid JSON text; a count of 0 gives "[]".
template <class Piece>
std::string joined(int count, Piece piece) {
    std::string out = "[";
    for (int index = 0; index < count; ++index) {
        if (index) out += ',';
        out += piece(index);
    }
    return out + "]";
}

std::string generatedDocumentText() {
    // Segments start every second and last 900 ms, leaving 100 ms between neighbours. The last
    // start, 49,999,000 ms, still fits an int.
    const auto startOf = [](int index) { return index * 1'000; };
    const std::string segments = joined(kSegments, [&](int i) {
        const int start = startOf(i);
        return segmentText(segmentId(i), kBenchText, start, start + 900, "null",
                           R"(,"textRuns":[)" + runText("r1", 0, 11, start + 100, start + 400) + "," +
                               runText("r2", 12, 25, start + 500, start + 900) + "]");
    });
    // `joined` adds brackets, and cutting off the first and last character leaves the bare element
    // list to insert into the document text.
    std::string base = documentText(segments.substr(1, segments.size() - 2));
    JSValue document = JSValue::parse(base);
    base.clear();

    // Speakers rotate through L0 to L3, the four labels set below, so segment 6 belongs to L2.
    // More speakers here would need more labels there.
    const auto speakerOf = [](int index) { return speakerText("L" + std::to_string(index % 4)); };
    // The range 0 to 25 is the full length of kBenchText and must change with it.
    const auto wholeSegment = [](int index) { return selectionText(passageText(segmentId(index), 0, 25)); };
    const auto rangeOf = [&](int index) {
        return R"({"startMs":)" + std::to_string(startOf(index)) + R"(,"endMs":)" +
               std::to_string(startOf(index) + 900) + "}";
    };
    // The callers pass the text and time ranges of the segment's two runs, so each span lines up
    // with one run. Both spans name the segment's own speaker.
    const auto spanOf = [&](int index, int from, int to, int startMs, int endMs) {
        return R"({"textRange":{"start":)" + std::to_string(from) + R"(,"end":)" + std::to_string(to) +
               R"(},"meetingRange":{"startMs":)" + std::to_string(startMs) + R"(,"endMs":)" + std::to_string(endMs) +
               R"(},"detected":{"status":"assigned","speaker":)" + speakerOf(index) + "}}";
    };
    // Each edit hands the current document over and stores the result back, so the edits build on
    // one another. Moving it means the growing tree need not be copied for every step.
    const auto set = [&document](const std::vector<PathStep>& path, const std::string& json) {
        document = changed(std::move(document), path, JSValue::parse(json));
    };

    set({"speakers", "value", "labels"}, joined(4, [](int i) { return labelText("L" + std::to_string(i)); }));
    set({"speakers", "value", "assignments"}, joined(kSegments, [&](int i) {
            const int start = startOf(i);
            return R"({"id":"as)" + std::to_string(i) + R"(","text":)" + wholeSegment(i) +
                   R"(,"granularity":"segment","detected":{"status":"assigned","speaker":)" + speakerOf(i) +
                   R"(},"detectionEvidence":{"kind":"none"},"correction":null,"spans":[)" +
                   spanOf(i, 0, 11, start + 100, start + 400) + "," + spanOf(i, 12, 25, start + 500, start + 900) +
                   "]}";
        }));
    set({"reading", "blocks"}, joined(kSegments, [&](int i) {
            return R"({"id":"b)" + std::to_string(i) + R"(","text":)" + wholeSegment(i) + R"(,"meetingRange":)" +
                   rangeOf(i) + R"(,"kind":"speaker-turn","speaker":)" + speakerOf(i) + "}";
        }));
    const std::string spans = joined(kSegments, [&](int i) {
        // The conversation spans use the same "b" ids as the reading blocks, with equal text,
        // times and speaker. The turns and paragraphs below refer to these ids.
        return R"({"id":"b)" + std::to_string(i) + R"(","text":)" + wholeSegment(i) + R"(,"meetingRange":)" +
               rangeOf(i) + R"(,"attribution":{"status":"assigned","speaker":)" + speakerOf(i) +
               R"(},"timingOrigin":"passage","corrected":false})";
    });
    const std::string turns = joined(kSegments, [](int i) {
        return R"({"id":"tu)" + std::to_string(i) + R"(","spanIds":["b)" + std::to_string(i) +
               R"("],"role":"contribution","boundaryReason":"speaker"})";
    });
    const std::string paragraphs = joined(kSegments, [](int i) {
        // Every level is one to one: paragraph p5 belongs to turn tu5, and both list only span b5.
        // The ids are built separately in each lambda, so a changed prefix must be changed in all
        // of them.
        return R"({"id":"p)" + std::to_string(i) + R"(","turnId":"tu)" + std::to_string(i) + R"(","spanIds":["b)" +
               std::to_string(i) + R"("]})";
    });
    set({"conversation"}, R"({"schemaVersion":1,"groupingVersion":"conversation-v1","spans":)" + spans +
                              R"(,"turns":)" + turns + R"(,"paragraphs":)" + paragraphs + "}");

    // Each reference is built once and used twice, in the snapshot and in the section it points
    // to, so the two copies are identical.
    const std::string chaptersRef = refText("chapters", "ch1", '7');
    const std::string topicsRef = refText("topics", "tp1", '6');
    const std::string chapters = joined(kSegments / kChapterLength, [&](int k) {
        std::string passages;
        // Chapter k takes the segments from k * 100 to k * 100 + 99, so chapter 3 has s300 to
        // s399. Together the chapters use every segment once, which is why nothing is left for
        // "unsectioned".
        for (int i = k * kChapterLength; i < (k + 1) * kChapterLength; ++i) {
            if (!passages.empty()) passages += ',';
            passages += passageText(segmentId(i), 0, 25);
        }
        return R"({"id":"c)" + std::to_string(k) + R"(","detectedHeading":"Part","headingOverride":null,"text":)" +
               selectionText(passages) + R"(,"meetingRange":)" + rangeOf(k * kChapterLength) + "}";
    });
    set({"snapshot", "value", "chapters"}, R"({"availability":"available","artifact":)" + chaptersRef + "}");
    set({"chapters"}, R"({"ref":)" + chaptersRef + R"(,"value":{)" + headerText() + R"(,"textRevision":)" + textRef +
                          R"(,"chapters":)" + chapters +
                          R"(,"unsectioned":[],"coverage":{"knowledge":"unknown","reason":"legacy"}}})");
    const std::string topics = joined(kTopics, [&](int t) {
        // Topics quote one whole segment each, 500 apart: topic 0 uses s0 and topic 99 uses
        // s49500.
        return R"({"id":"t)" + std::to_string(t) + R"(","detectedLabel":"Topic","override":null,"evidence":[)" +
               wholeSegment(t * (kSegments / kTopics)) + "]}";
    });
    set({"snapshot", "value", "topics"}, R"({"availability":"available","artifact":)" + topicsRef + "}");
    set({"topics"}, R"({"ref":)" + topicsRef + R"(,"value":{)" + headerText() + R"(,"textRevision":)" + textRef +
                        R"(,"topics":)" + topics + R"(,"coverage":{"knowledge":"unknown","reason":"legacy"}}})");
    return document.compact();
}

// The text is generated and checked on the first call only; later calls return the same string.
// The benchmark fetches it before its loop, so none of this work enters the timings.
const std::string& documentJSON() {
    static const std::string text = [] {
        std::string generated = generatedDocumentText();
        // The generated document must pass, or the timings mean nothing.
        try {
            TranscriptDocumentReferences::check(TranscriptDocumentSchema::document()->parse(JSValue::parse(generated)));
        } catch (const TranscriptDocumentInvalid& error) {
            std::cerr << "generated document refused: " << error.message << "\n";
            // Aborting ends the process before a figure can be reported for a refused document.
            std::abort();
        }
        return generated;
    }();
    return text;
}

void BM_DocumentParseAndCheck(benchmark::State& state) {
    const std::string& text = documentJSON();
    double json = 0;
    double parse = 0;
    double check = 0;
    for (auto _ : state) {
        // The parsed values live until the end of the iteration, after the last clock reading, so
        // freeing these large trees is in none of the three sums.
        double began = bench::threadSeconds();
        JSValue value = JSValue::parse(text);
        json += bench::threadSeconds() - began;

        began = bench::threadSeconds();
        JSValue parsed = TranscriptDocumentSchema::document()->parse(value);
        parse += bench::threadSeconds() - began;
        benchmark::DoNotOptimize(parsed);

        began = bench::threadSeconds();
        // The schema parse runs again from the same input, so this sum contains both steps. The
        // difference between the ratios is therefore roughly the cost of the reference checks: 2.0
        // and 2.5 would mean half a JSON parse.
        JSValue checked = TranscriptDocumentSchema::document()->parse(value);
        TranscriptDocumentReferences::check(checked);
        check += bench::threadSeconds() - began;
    }
    // Both sums cover the same iterations, so the ratios need no division by their number, unlike
    // the milliseconds below.
    state.counters["parseRatio"] = parse / json;
    state.counters["checkRatio"] = check / json;
    state.counters["jsonMs"] = json * 1'000 / static_cast<double>(state.iterations());
    state.counters["megabytes"] = static_cast<double>(text.size()) / 1e6;
}

}  // namespace

BENCHMARK(BM_DocumentParseAndCheck)->Unit(benchmark::kMillisecond)->Iterations(3);
