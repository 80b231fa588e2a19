/*
 * Checks that reading the enrichment and the document together gives the same result as proving
 * speakers, chapters and topics one at a time and then projecting the document. One helper
 * computes the expected side step by step, and another turns a list of lines into a detail and a
 * speaker record, with random faults if asked. The test runs three fixed cases and 160 generated
 * ones, compares both sides as compact JSON and tallies the outcomes. A single generator feeds
 * both the building of the cases and the faults, so adding or removing a draw changes everything
 * drawn after it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TranscriptEnrichmentFixtures.hpp"

namespace orvane {
namespace {

namespace bf = builder_fixtures;
namespace sf = speaker_fixtures;
using namespace enrichment_fixtures;
namespace Reader = TranscriptEnrichmentReader;

// What the reading must come to: each kind kept when its own projection
// passes, and the document projected from the detail and that enrichment.
Reader::Read eachKindByItsOwnProjection(const JSObject& detail, const TranscriptEnrichmentSources& sources) {
    // A throw while reading or verifying puts that kind's name into the issues and leaves the
    // other kinds unaffected. Names are gathered in the order speakers, chapters, topics.
    JSObject enrichment;
    JSValue::Array issues;
    for (const char* kind : {"speakers", "chapters", "topics"}) {
        try {
            const std::string_view name(kind);
            const JSValue value = name == "speakers"   ? Reader::speakers(detail, sources, false)
                                  : name == "chapters" ? Reader::chapters(detail, sources)
                                                       : Reader::topics(detail, sources);
            Reader::verify(detail, kind, value);
            // Reached only when both steps returned, so a failed kind leaves no value behind.
            enrichment.set(kind, value);
        } catch (...) {
            issues.emplace_back(kind);
        }
    }
    // Left out when every kind passes; an empty list would make the compared texts differ.
    if (!issues.empty()) enrichment.set("issues", JSValue(std::move(issues)));
    Reader::Read read;
    read.enrichment = JSValue(std::move(enrichment));
    // A projection that throws is a valid outcome: the document stays empty, and the combined
    // reading must then have none either.
    try {
        read.document = TranscriptDocumentBuilder::project(detail, read.enrichment, {}, std::nullopt);
    } catch (...) {
    }
    return read;
}

// A small deterministic generator: the same details on every run.
class Dice {
public:
    explicit Dice(std::uint32_t seed) : state_(seed) {}
    std::uint32_t next(std::uint32_t below) {
        // Unsigned arithmetic wraps at 32 bits by definition, so the sequence does not depend on
        // the platform.
        state_ = state_ * 1664525u + 1013904223u;
        // The lowest bits of such a generator repeat after short periods, so eight are dropped.
        // The bound must not be zero; next(3) gives 0, 1 or 2.
        return (state_ >> 8) % below;
    }
    // Uses up one draw whatever the answer: chance(20) is true for 0 to 19 out of 0 to 99.
    bool chance(std::uint32_t percent) { return next(100) < percent; }

private:
    std::uint32_t state_;
};

struct Line {
    std::string id;
    std::string source;
    double startMs;
    double endMs;
    std::optional<std::string> speaker;  // who the microphone result hears
};

// A segment id whose JSON text is nearly six times its length.
const std::string escapedId = std::string(160, '\x01');

struct Made {
    JSObject detail;
    Records records;
};

// The meeting of these lines with a speaker record whose attempt hears them;
// with dice, final flags, status, corrections, labels and one of the
// record's or the detail's faults are drawn too.
Made meeting(const std::vector<Line>& lines, const std::vector<std::string>& texts, Dice* dice,
             JSValue::Array fixedCorrections = {}) {
    JSValue::Array segments;
    // Collects what the attempt hears. A line counts only if it has a speaker, comes from the
    // microphone, has a positive length and starts no earlier than the last collected one ended:
    // after 0 to 900, a line from 600 is left out and one from 900 is taken.
    std::vector<sf::SpokenAt> spoken;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        // Without dice each segment is final; with dice about 15 in 100 are not.
        segments.push_back(
            bf::segment(line.id, line.startMs, line.endMs, texts[i], line.source, JSValue(!dice || !dice->chance(15))));
        // The result's intervals follow one another.
        if (line.speaker && line.source == "microphone" && line.startMs < line.endMs &&
            (spoken.empty() || spoken.back().endMs <= line.startMs))
            spoken.push_back({line.speaker, line.startMs, line.endMs});
    }
    const bool incomplete = dice && dice->chance(20);
    Made made{detailOf(bf::transcript(std::move(segments), incomplete ? "incomplete" : "completed")), {}};
    JSValue attempt =
        sf::attempt(shown, "completed", {sf::placedResult("r-mic", {"A", "B"}, spoken, "microphone", 60'000)});
    // This record stands for the fixed cases. For drawn ones it is replaced at the end, once
    // corrections, labels and faults are known.
    made.records.speakers = sf::record({attempt}, {}, std::move(fixedCorrections));
    if (!dice) return made;

    JSValue::Array corrections;
    // Draws zero to two corrections, each for a random line, so two may concern the same segment.
    for (std::uint32_t n = dice->next(3); n > 0; --n) {
        const Line& line = lines[dice->next(static_cast<std::uint32_t>(lines.size()))];
        // Some corrections name a segment that is not in the transcript, and some carry no voice.
        JSValue correction =
            sf::correction(shown, dice->chance(10) ? "seg-none" : line.id,
                           dice->chance(30) ? std::nullopt : std::optional(sf::voice("B")), line.source);
        correction.object()->set("startMs", JSValue(line.startMs));
        // An end one millisecond late gives a correction whose times no longer agree with its
        // segment.
        correction.object()->set("endMs", JSValue(dice->chance(10) ? line.endMs + 1 : line.endMs));
        corrections.push_back(std::move(correction));
    }
    JSValue::Array labels;
    if (dice->chance(40)) labels.push_back(sf::label(shown, sf::voice("A"), "Ana"));
    std::string recordMeeting = sf::fixtureMeetingId;
    // Values 0 to 3 introduce one fault each and 4 to 7 none, so about half the drawn meetings are
    // spared these faults.
    switch (dice->next(8)) {
        case 0:  // no attempt of this revision
            attempt.object()->set("transcriptRevisionId", JSValue("r9"));
            break;
        case 1:  // the record of another meeting
            recordMeeting = sf::speakerUUID(9);
            break;
        case 2:  // a start the documents refuse
            made.detail.set("startedAt", JSValue("yesterday"));
            break;
        case 3:  // shown from another text revision than the proofs
            made.detail.set("transcriptSource", bf::json(R"({"operation":"text-edit","parents":[]})"));
            break;
        default:
            break;
    }
    // Built after the switch so that it takes in the altered attempt and meeting id.
    made.records.speakers = sf::record({attempt}, labels, corrections, 1, 0, recordMeeting);
    if (dice->chance(5)) made.records.speakers.reset();  // the speaker source fails
    return made;
}

TEST(TranscriptEnrichmentProofTest, ReadingAgreesWithEveryKindProvenOnItsOwn) {
    const std::vector<std::string> texts = {
        "Hi, I'm Priya.", "", "   ", "Yes.", "Okay so the budget is fine.", "Hello there, how are you today?"};
    // Ids are drawn with repetition, and "seg-1" is listed twice, so meetings with duplicate ids
    // do occur. In JSON the 160 control characters of the last id take six characters each, 960 in
    // all.
    const std::vector<std::string> ids = {"seg-1", "seg-2", "seg-3", "é-4", "seg-1", escapedId};

    struct Case {
        std::string name;
        std::vector<Line> lines;
        std::vector<std::string> texts;
        JSValue::Array corrections = {};
    };
    // The first two cases must keep their places, because the loop singles them out by position
    // for extra checks. The third uses one segment id in two sources.
    std::vector<Case> cases = {
        // One speaker's turn goes on over a segment whose own turn id would be
        // too long: the speaker document holds, the one without speakers does not.
        {"a turn covers a segment that could not start one",
         {{"seg-1", "microphone", 0, 900, "A"}, {escapedId, "microphone", 1000, 2000, "A"}},
         {"Hi, I'm Priya.", "And the budget is fine, thank you."}},
        // The correction names a speaker the attempt never heard: only the
        // speaker proof fails.
        {"a correction to an unknown speaker",
         {{"seg-1", "microphone", 0, 900, "A"}, {"seg-2", "microphone", 1000, 2000, "A"}},
         {"Hi, I'm Priya.", "And the budget is fine, thank you."},
         {sf::correction(shown, "seg-1", sf::voice("Z"))}},
        {"two sources overlapping",
         {{"seg-1", "microphone", 0, 2000, "A"},
          {"seg-1", "system-audio", 500, 1500, std::nullopt},
          {"seg-2", "microphone", 1500, 3000, "B"}},
         {"Hi, I'm Priya.", "Yes.", "Hello Priya, nice to meet you."}},
    };
    Dice dice(20261230);
    for (int n = 0; n < 160; ++n) {
        Case made{"generated " + std::to_string(n), {}, {}, {}};
        double at = 0;
        const std::uint32_t count = 1 + dice.next(5);
        for (std::uint32_t i = 0; i < count; ++i) {
            // A step is added to the previous end: -600 makes lines overlap, 0 makes them touch,
            // and the others leave a gap. Starts are held at zero, so an end of 400 with a step of
            // -600 gives 0 and not -200. A length of 0 gives a line that the attempt never hears.
            const double steps[] = {-600, 0, 100, 4000};
            const double lengths[] = {0, 400, 900, 2500};
            const double startMs = std::max(0.0, at + steps[dice.next(4)]);
            const double endMs = startMs + lengths[dice.next(4)];
            at = endMs;
            const char* speakers[] = {"A", "B", nullptr};
            const char* speaker = speakers[dice.next(3)];
            made.lines.push_back({ids[dice.next(static_cast<std::uint32_t>(ids.size()))],
                                  dice.chance(70) ? "microphone" : "system-audio", startMs, endMs,
                                  speaker ? std::optional<std::string>(speaker) : std::nullopt});
            made.texts.push_back(texts[dice.next(static_cast<std::uint32_t>(texts.size()))]);
        }
        cases.push_back(std::move(made));
    }

    int speakersOnly = 0, bothKept = 0, chaptersOnly = 0, noneKept = 0, shownDocuments = 0;
    for (const Case& c : cases) {
        // Tests for the name's prefix; only generated cases get the dice, so the fixed ones stay
        // exactly as written.
        const bool drawn = c.name.rfind("generated", 0) == 0;
        Made made = meeting(c.lines, c.texts, drawn ? &dice : nullptr, c.corrections);
        const Reader::Read expected = eachKindByItsOwnProjection(made.detail, made.records.sources());
        const Reader::Read read = Reader::readWithDocument(made.detail, made.records.sources(), false);
        SCOPED_TRACE(c.name + ": " + made.detail.get("transcript")->compact().substr(0, 400));
        EXPECT_EQ(read.enrichment.compact(), expected.enrichment.compact());
        // Stops the test on a mismatch, since the comparison below reads both documents.
        ASSERT_EQ(read.document.has_value(), expected.document.has_value());
        if (read.document) {
            EXPECT_EQ(read.document->compact(), expected.document->compact());
        }

        // A kind that was not kept has no key, and looking it up gives a null pointer.
        const bool speakersKept = read.enrichment["speakers"] != nullptr;
        const bool chaptersKept = read.enrichment["chapters"] != nullptr;
        // Each condition adds 0 or 1. The first four tallies exclude one another, so every case
        // falls into exactly one of them.
        speakersOnly += speakersKept && !chaptersKept;
        bothKept += speakersKept && chaptersKept;
        chaptersOnly += !speakersKept && chaptersKept;
        noneKept += !speakersKept && !chaptersKept;
        shownDocuments += read.document.has_value();
        // Comparing addresses works because the loop variable refers to the element itself and is
        // not a copy.
        if (&c == &cases[0]) {
            EXPECT_TRUE(speakersKept);
            ASSERT_NE(read.enrichment["issues"], nullptr);
            EXPECT_EQ(read.enrichment["issues"]->compact(), R"(["chapters","topics"])");
        }
        if (&c == &cases[1]) {
            ASSERT_NE(read.enrichment["issues"], nullptr);
            EXPECT_EQ(read.enrichment["issues"]->compact(), R"(["speakers"])");
        }
    }
    // The draw reaches every outcome the proofs decide between.
    EXPECT_GT(speakersOnly, 0);
    // Three fixed cases cannot pass a bound of 10, so the generated ones have to reach these
    // outcomes. A change to the seed or to the draws may need these bounds checked again.
    EXPECT_GT(bothKept, 10);
    EXPECT_GT(chaptersOnly, 10);
    EXPECT_GT(noneKept, 0);
    EXPECT_GT(shownDocuments, 10);
}

}  // namespace
}  // namespace orvane
