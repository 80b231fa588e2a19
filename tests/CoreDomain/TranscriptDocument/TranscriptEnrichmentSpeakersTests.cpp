/*
 * Feeds speaker records held in memory to the enrichment reader and checks the speakers section
 * that comes back: the chosen attempt, its annotations, the speaker labels and the key order. A
 * table of cases runs twice, first on the raw records and then on records that passed the schema,
 * where the checked and unchecked paths must agree. Successful results of the table and the
 * provisional-name read also go through the reader's own verify, so reading and verifying are held
 * to the same shape. The last test moves up to the whole read, which skips unusable details and
 * reports a kind that fails instead of failing altogether.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "TranscriptEnrichmentFixtures.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace {

namespace bf = builder_fixtures;
namespace sf = speaker_fixtures;
using namespace enrichment_fixtures;
namespace Reader = TranscriptEnrichmentReader;

// Returns a pointer into the enrichment, so it is good only while that value lives. An absent
// speaker gives nullptr, which lets a test assert on it before dereferencing.
const JSValue* speakerEntry(const JSValue& enrichment, const std::string& provider) {
    for (const JSValue& entry : *enrichment["speakers"]->array()) {
        if (*entry["id"]->string() == sf::voice(provider)) return &entry;
    }
    return nullptr;
}

const JSValue& annotation(const JSValue& enrichment, std::size_t index) {
    return (*enrichment["annotations"]->array()).at(index);
}

TEST(TranscriptEnrichmentSpeakersTest, AttemptCorrectionsLabelsAndIntroductions) {
    const JSObject detail = talkDetail();
    // Attempt and passage match, but the end moves to 800, so this correction reaches the
    // comparison of times and fails there instead of being ignored.
    JSValue otherTimes = sf::correction(shown, "seg-1");
    otherTimes.object()->set("endMs", JSValue(800));
    // Names the shown attempt and a real passage. Only the revision r9 sets it apart, so a reader
    // that matched on attempt and passage alone would wrongly give seg-1 to B.
    JSValue otherRevision = sf::correction(shown, "seg-1", sf::voice("B"));
    otherRevision.object()->set("transcriptRevisionId", JSValue("r9"));
    JSValue ofOtherRevision = completed(other);
    ofOtherRevision.object()->set("transcriptRevisionId", JSValue("r9"));
    JSValue withSuggestions = sf::record({completed()});
    withSuggestions.object()->set("nameSuggestions", bf::json(R"([{"stored":true}])"));
    // Only the microphone of a two-track recording is done.
    const JSValue incomplete = sf::attempt(shown, "incomplete", {talk().results[0]}, {sf::track(), sf::systemTrack()});

    using Check = std::function<void(const JSValue&)>;
    // An empty failure means the read must succeed, and check runs only then. The inspections
    // default of 0 is an assertion too: each row that leaves it out requires that the audio was
    // not inspected.
    struct Case {
        const char* name;
        JSValue record;
        std::string failure;
        Check check = {};
        int inspections = 0;
    };
    const std::vector<Case> cases = {
        {"no attempts", sf::record(), "",
         [](const JSValue& e) {
             // A key holding JSON null differs from an absent key here. Dereferencing and asking
             // isNull needs the key to be present, while comparing the lookup itself with nullptr,
             // as for projection below, needs it to be absent.
             EXPECT_TRUE(e["suggestion"]->isNull());
             EXPECT_EQ(e["annotations"]->compact(), "[]");
             EXPECT_EQ(e["speakers"]->compact(), "[]");
             EXPECT_EQ(e["projection"], nullptr);
             EXPECT_FALSE(*e["stale"]->boolean());
             EXPECT_TRUE(e["activeAttemptId"]->isNull());
         }},
        {"an attempt of another revision is never chosen", sf::record({ofOtherRevision}), "",
         [](const JSValue& e) { EXPECT_TRUE(e["suggestion"]->isNull()); }},
        {"the attempt of the revision, with an introduction", sf::record({completed()}), "",
         [](const JSValue& e) {
             EXPECT_EQ(*(*e["suggestion"])["id"]->string(), shown);
             EXPECT_EQ(e["annotations"]->array()->size(), 2u);
             const JSValue* priya = speakerEntry(e, "A");
             ASSERT_NE(priya, nullptr);
             EXPECT_EQ(*(*priya)["label"]->string(), "Priya");
             EXPECT_EQ((*priya)["introduction"]->compact(), R"({"segmentId":"seg-1","startMs":0})");
             EXPECT_EQ(*(*priya)["attemptId"]->string(), shown);
             EXPECT_FALSE(*(*priya)["edited"]->boolean());
             // Pins the key order as well as the content, because comparisons of compact text
             // elsewhere in these tests depend on it.
             EXPECT_EQ(e.object()->keys().back(), "speakers");
         }},
        {"a labelled speaker shows no introduction", sf::record({completed()}, {sf::label(shown, sf::voice("A"), "Ana")}), "",
         [](const JSValue& e) {
             const JSValue* priya = speakerEntry(e, "A");
             ASSERT_NE(priya, nullptr);
             EXPECT_EQ(*(*priya)["label"]->string(), "Ana");
             EXPECT_TRUE(*(*priya)["edited"]->boolean());
             // The user's label Ana takes the place of the introduced name Priya, so the
             // introduction key is left out entirely and not set to null.
             EXPECT_EQ((*priya)["introduction"], nullptr);
         }},
        {"corrections of another attempt or revision are ignored",
         sf::record({completed()}, {}, JSValue::Array{sf::correction(other, "seg-1", sf::voice("B")), otherRevision}), "",
         [](const JSValue& e) {
             // Neither correction applies, one for its attempt and one for its revision. The
             // passage therefore has no edited key at all and stays with the detected speaker A.
             EXPECT_EQ(annotation(e, 0)["edited"], nullptr);
             EXPECT_EQ(*annotation(e, 0)["speakerId"]->string(), sf::voice("A"));
         }},
        {"a later correction of a passage replaces the earlier",
         sf::record({completed()}, {}, JSValue::Array{sf::correction(shown, "seg-1", sf::voice("C")), sf::correction(shown, "seg-1", sf::voice("B"))}), "",
         [](const JSValue& e) {
             // Both corrections target seg-1, first to C and then to B. Position in the array
             // decides, so B must win.
             EXPECT_EQ(*annotation(e, 0)["speakerId"]->string(), sf::voice("B"));
             EXPECT_EQ(*annotation(e, 0)["status"]->string(), "known");
             EXPECT_TRUE(*annotation(e, 0)["edited"]->boolean());
             // A correction covers the whole passage, so spans within it no longer describe the
             // result and the key goes away.
             EXPECT_EQ(annotation(e, 0)["spans"], nullptr);
         }},
        {"a correction to nobody makes the passage unknown",
         sf::record({completed()}, {}, JSValue::Array{sf::correction(shown, "seg-1", std::nullopt)}), "",
         [](const JSValue& e) {
             // A correction without a speaker still counts as an edit: the speaker becomes null,
             // the status unknown, and edited stays true.
             EXPECT_TRUE(annotation(e, 0)["speakerId"]->isNull());
             EXPECT_EQ(*annotation(e, 0)["status"]->string(), "unknown");
             EXPECT_TRUE(*annotation(e, 0)["edited"]->boolean());
         }},
        {"a correction with other times", sf::record({completed()}, {}, JSValue::Array{otherTimes}),
         "Speaker correction anchors changed."},
        {"a correction of a passage that is not there",
         sf::record({completed()}, {}, JSValue::Array{sf::correction(shown, "seg-9")}),
         "Speaker correction passage is unavailable."},
        {"a correction without a chosen attempt", sf::record({}, {}, JSValue::Array{sf::correction(shown, "seg-1")}), "",
         [](const JSValue& e) { EXPECT_EQ(e["annotations"]->compact(), "[]"); }},
        {"an incomplete attempt whose audio changed", sf::record({incomplete}), "Speaker audio changed.", {}, 1},
        {"without provisional names the stored suggestions stay", withSuggestions, "",
         [](const JSValue& e) {
             EXPECT_EQ(e["nameSuggestions"]->compact(), R"([{"stored":true}])");
             for (const JSValue& entry : *e["speakers"]->array()) EXPECT_EQ(entry["provisional"], nullptr);
         }},
        {"a record that is not an object", JSValue(5), "Invalid speaker record."},
    };
    for (const Case& c : cases) {
        // Fresh records for each case, so the call counts start from zero and one row cannot
        // disturb the next.
        Records records;
        records.speakers = c.record;
        JSValue result;
        // The helper yields the message of the failure, or an empty string on success. One
        // comparison thus covers both outcomes, and result keeps its default value when the read
        // throws.
        EXPECT_EQ(enrichmentFailure([&] { result = Reader::speakers(detail, records.sources(), false); }), c.failure)
            << c.name;
        // Just the incomplete attempt expects a call here. A completed attempt must be readable
        // without going back to the audio.
        EXPECT_EQ(records.calls["inspectAudio"], c.inspections) << c.name;
        if (c.failure.empty() && c.check) {
            SCOPED_TRACE(c.name);
            c.check(result);
            EXPECT_NO_THROW(Reader::verify(detail, "speakers", result));
        }
    }
    // A record as the speaker store reads it, checked whole, reads the same
    // when the reader trusts that check and reads attempts, results and
    // labels as they stand.
    std::size_t trusted = 0;
    // The same table again, now comparing two ways of reading one record instead of comparing with
    // fixed expectations.
    for (const Case& c : cases) {
        JSValue checked;
        try {
            checked = SpeakerSchemas::record(&c.record);
        } catch (const SpeakerDataError&) {
            // A record the schema refuses could not reach the reader marked as checked, so it has
            // no place in this comparison.
            continue;
        }
        ++trusted;
        Records plain;
        plain.speakers = checked;
        Records stored;
        stored.speakers = checked;
        // The sources report their calls back to the Records they came from, so stored has to stay
        // alive while they are used.
        TranscriptEnrichmentSources storedSources = stored.sources();
        storedSources.speakersChecked = true;
        JSValue expected;
        JSValue actual;
        const std::string failure =
            enrichmentFailure([&] { expected = Reader::speakers(detail, plain.sources(), false); });
        // The shortcut must not hide an error: where the full reading fails, the trusting one has
        // to fail with the same message.
        EXPECT_EQ(enrichmentFailure([&] { actual = Reader::speakers(detail, storedSources, false); }), failure)
            << c.name;
        // After a matching failure both values are still defaults, so this comparison holds for
        // failing rows too.
        EXPECT_EQ(actual.compact(), expected.compact()) << c.name;
    }
    // Without a lower bound the loop would pass even if the schema refused each record and nothing
    // was compared.
    EXPECT_GE(trusted, 5u);
}

TEST(TranscriptEnrichmentSpeakersTest, ProvisionalNamesReplaceTheLabelWhenAsked) {
    const JSObject detail = talkDetail();
    Records records;
    records.speakers = sf::record({completed()});
    // The two reads share record and detail and differ only in the last argument, so any
    // difference between them comes from asking for provisional names.
    const JSValue plain = Reader::speakers(detail, records.sources(), false);
    const JSValue named = Reader::speakers(detail, records.sources(), true);
    // Whatever the suggestions make of this short talk, every provisional
    // name is the label it replaced, and none appears without being asked.
    for (const JSValue& entry : *named["speakers"]->array()) {
        if (const JSValue* provisional = entry["provisional"]) {
            EXPECT_EQ(entry["label"]->compact(), (*provisional)["name"]->compact());
        }
    }
    for (const JSValue& entry : *plain["speakers"]->array()) EXPECT_EQ(entry["provisional"], nullptr);
    EXPECT_NO_THROW(Reader::verify(detail, "speakers", named));
}

TEST(TranscriptEnrichmentSpeakersTest, ReadSkipsADetailWithoutTranscriptAndNamesFailingKinds) {
    // An empty optional leaves the key out of the detail, while JSValue(nullptr) stores an
    // explicit null. Both have to be treated as no transcript.
    struct Case {
        const char* name;
        std::optional<JSValue> transcript;
        std::optional<JSValue> sha;
    };
    const std::vector<Case> cases = {
        {"no transcript", std::nullopt, JSValue(bf::transcriptSha)},
        {"null transcript", JSValue(nullptr), JSValue(bf::transcriptSha)},
        {"empty transcript", JSValue(""), JSValue(bf::transcriptSha)},
        {"no digest", bf::plainTranscript(), std::nullopt},
        {"empty digest", bf::plainTranscript(), JSValue("")},
    };
    for (const Case& c : cases) {
        JSObject detail{{"id", JSValue(bf::meetingId)}};
        if (c.transcript) detail.set("transcript", *c.transcript);
        if (c.sha) detail.set("transcriptSha256", *c.sha);
        Records records;
        // A readable record is on offer, so an empty result can come only from the detail and not
        // from a lack of data.
        records.speakers = sf::record({completed()});
        EXPECT_EQ(Reader::read(detail, records.sources(), true).compact(), "{}") << c.name;
        // The detail is judged before any source is asked, hence no calls at all.
        EXPECT_EQ(records.total(), 0) << c.name;
    }

    // An unreadable speaker record leaves the other kinds.
    Records unreadable;
    const JSValue read = Reader::read(talkDetail(), unreadable.sources(), false);
    // The failed kind contributes no key of its own. It appears by name in issues, which comes
    // after the kinds that were read.
    EXPECT_EQ(read.object()->keys(), (std::vector<std::string>{"chapters", "topics", "issues"}));
    EXPECT_EQ(read["issues"]->compact(), R"(["speakers"])");

    Records readable;
    readable.speakers = sf::record({completed()});
    const JSValue whole = Reader::read(talkDetail(), readable.sources(), true);
    // When each kind reads well there is no issues key, and speakers comes first.
    EXPECT_EQ(whole.object()->keys(), (std::vector<std::string>{"speakers", "chapters", "topics"}));
}

}  // namespace
}  // namespace orvane
