/*
 * Checks that a stored transcript document can be projected again from its own speaker section and
 * its compact enrichment. A frozen talk supplies a matching pair of enrichment and document, and
 * the store turns that pair back into an enrichment view that the document builder accepts. One
 * test demands an identical document, one edits single places of the document to see which speaker
 * data resolves and which is refused, and one checks the policy derived from the recorded
 * producer. Reprojection needs both the view and that policy.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/TranscriptDocument/TranscriptSnapshotStore.hpp"
#include "TranscriptEnrichmentFixtures.hpp"

namespace orvane {
namespace {

using namespace enrichment_fixtures;
using Store = TranscriptSnapshotStore;
using Steps = std::vector<sf::Step>;

// The compact enrichment of the talk and the document projected from it.
struct Frozen {
    // Initialised before the constructor body runs, which reads it for both the enrichment and the
    // document.
    JSObject detail = talkDetail();
    JSValue enrichment;
    JSValue document;

    // The order matters: the document is projected from the compacted enrichment, not from the
    // full one, so the stored pair agrees. Reading with provisional names switched on lets the
    // document hold those as well.
    explicit Frozen(JSValue::Array labels) {
        Records records;
        records.speakers = sf::record({completed()}, std::move(labels));
        enrichment = Store::compact(TranscriptEnrichmentReader::read(detail, records.sources(), true));
        document = bf::projectMeeting(JSValue(detail), enrichment);
    }
};

// Path to the first speaker assignment inside a document. The rows below extend it to reach a
// single field.
const Steps assignment0 = {"speakers", "value", "assignments", 0};
// Takes the base by value, so extending a shared path such as assignment0 leaves the original
// unchanged for the next row.
Steps at(Steps base, std::initializer_list<sf::Step> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

TEST(TranscriptSnapshotFrozenSpeakersTest, TheStoredDocumentReprojectsItself) {
    for (bool labelled : {false, true}) {
        const Frozen frozen(labelled ? JSValue::Array{sf::label(shown, sf::voice("A"), "Ana")} : JSValue::Array{});
        // Without a speakers section the store returns the enrichment as it is, and the comparison
        // below would then say nothing about freezing.
        ASSERT_TRUE(frozen.enrichment["speakers"]) << labelled;
        const JSValue view = Store::frozenSpeakerProjection(frozen.detail, frozen.document, frozen.enrichment);
        // The policy comes from the saved document and not from the builder's default, so the
        // speakers are projected under the version they were stored with.
        TranscriptDocumentBuilder::Policy policy = Store::savedSpeakerPolicy(frozen.document);
        const JSValue again = bf::projectMeeting(JSValue(frozen.detail), view, policy);
        // Compares the complete compact text, so a changed key order or a single lost field fails
        // as well.
        EXPECT_EQ(again.compact(), frozen.document.compact()) << labelled;
    }
}

TEST(TranscriptSnapshotFrozenSpeakersTest, SpeakerSectionsResolveOrFail) {
    // The rows below hold pointers to these two, so both must outlive the table.
    const Frozen plain({});
    const Frozen named({sf::label(shown, sf::voice("A"), "Ana")});
    const JSValue& labelsOfPlain = *(*(*plain.document["speakers"])["value"])["labels"];
    ASSERT_GE(labelsOfPlain.array()->size(), 2u);
    // Detection result of the second assignment, which belongs to speaker B. Used as the
    // correction of the first assignment, it should move that passage from A to B.
    const JSValue detectedOfB = *(*(*(*plain.document["speakers"])["value"])["assignments"]->array())[1]["detected"];
    // The track id stays microphone whatever source is given, so segments still find their track
    // and only its declared source changes.
    auto track = [](const char* source) {
        return JSValue(JSValue::Array{JSObject{{"id", JSValue("microphone")}, {"source", JSValue(source)}}});
    };
    // Takes the document by value, so each row changes a copy and plain stays intact. Calls can be
    // nested to change two places.
    auto editedDocument = [](JSValue document, const Steps& path, std::optional<JSValue> value) {
        return sf::edited(std::move(document), path, std::move(value));
    };
    // A copy of the first assignment's own passage, so the row with two passages fails for their
    // number and not for unknown content.
    const JSValue passage =
        *(*(*(*(*plain.document["speakers"])["value"])["assignments"]->array())[0]["text"])["passages"]
             ->array()
             ->at(0)
             .object();
    // The label of Priya (speaker A), whatever its place.
    std::size_t priya = 0;
    // The position is looked up because the edits below address a label by index, and the order of
    // labels is no part of what is tested.
    for (std::size_t i = 0; i < labelsOfPlain.array()->size(); ++i) {
        if ((*(*labelsOfPlain.array())[i]["speaker"])["localId"]->compact() == "\"A\"") priya = i;
    }
    const int p = static_cast<int>(priya);
    // Changes the source of each speaker in a copy of the enrichment while the document stays as
    // it was, so the two disagree about where the introduction was heard.
    JSValue otherSource = plain.enrichment;
    for (JSValue& speaker : *(*otherSource.object()->get("speakers")).object()->get("speakers")->array()) {
        speaker.object()->set("source", JSValue("system-audio"));
    }

    using Check = std::function<void(const JSValue& speakers)>;
    // The document stands apart from frozen because most rows alter it. An empty enrichment means
    // the one belonging to frozen, and a row without a check asserts the outcome alone.
    struct Case {
        const char* name;
        const Frozen* frozen;
        JSValue document;
        std::string failure;
        Check check = {};
        std::optional<JSValue> enrichment = std::nullopt;
    };
    // The first three rows fix the order in which a source is found. With its legacy identity,
    // segment 0 resolves although the track says system-audio. With that identity set to null the
    // track decides, so system-audio fails and microphone succeeds. The next three fail because an
    // assignment has to cover exactly one whole passage and must not be word-aligned.
    const std::vector<Case> cases = {
        {"a legacy source wins over its track's", &plain,
         editedDocument(plain.document, {"text", "value", "tracks"}, track("system-audio")), ""},
        {"without a legacy source the track's decides", &plain,
         editedDocument(editedDocument(plain.document, {"text", "value", "tracks"}, track("system-audio")),
                        {"text", "value", "segments", 0, "legacyIdentity"}, JSValue(nullptr)),
         "Transcript snapshot speaker source is inconsistent."},
        {"without a legacy source a track of the right source", &plain,
         editedDocument(editedDocument(plain.document, {"text", "value", "tracks"}, track("microphone")),
                        {"text", "value", "segments", 0, "legacyIdentity"}, JSValue(nullptr)),
         ""},
        {"a partial passage", &plain,
         editedDocument(plain.document, at(assignment0, {"text", "passages", 0, "textRange", "end"}), JSValue(3)),
         "Transcript snapshot speaker source is inconsistent."},
        {"two passages", &plain,
         editedDocument(plain.document, at(assignment0, {"text", "passages"}),
                        JSValue(JSValue::Array{passage, passage})),
         "Transcript snapshot speaker source is inconsistent."},
        {"word-aligned", &plain,
         editedDocument(plain.document, at(assignment0, {"granularity"}), JSValue("word-aligned")),
         "Transcript snapshot speaker source is inconsistent."},
        {"a corrected assignment", &plain,
         editedDocument(plain.document, at(assignment0, {"correction"}), JSObject{{"value", detectedOfB}}), "",
         [](const JSValue& s) {
             // The view must look like a correction made by the user: marked as edited, without
             // spans, and carrying the voice id of B instead of the speaker detected first.
             const JSValue& first = (*s["annotations"]->array())[0];
             EXPECT_TRUE(*first["edited"]->boolean());
             EXPECT_EQ(first["spans"], nullptr);
             EXPECT_EQ(*first["speakerId"]->string(), sf::voice("B"));
         }},
        {"an overlap", &plain,
         editedDocument(plain.document, at(assignment0, {"detected", "status"}), JSValue("overlap")), "",
         [](const JSValue& s) {
             EXPECT_EQ((*s["annotations"]->array())[0]["status"]->compact(), "\"overlap\"");
             // The edit changes only the status and leaves the detected speaker in place, yet an
             // overlap must not credit the passage to one voice.
             EXPECT_TRUE((*s["annotations"]->array())[0]["speakerId"]->isNull());
         }},
        {"another status", &plain,
         editedDocument(plain.document, at(assignment0, {"detected", "status"}), JSValue("unattributed")), "",
         [](const JSValue& s) { EXPECT_EQ((*s["annotations"]->array())[0]["status"]->compact(), "\"unknown\""); }},
        {"a user name", &named, named.document, "",
         [](const JSValue& s) {
             for (const JSValue& speaker : *s["speakers"]->array()) {
                 if (*speaker["id"]->string() != sf::voice("A")) continue;
                 // A name given by the user outranks the other sources of a name, so the entry
                 // carries neither an introduction nor a provisional name.
                 EXPECT_EQ(*speaker["label"]->string(), "Ana");
                 EXPECT_TRUE(*speaker["edited"]->boolean());
                 EXPECT_EQ(speaker["introduction"], nullptr);
                 EXPECT_EQ(speaker["provisional"], nullptr);
             }
         }},
        {"an introduction", &plain, plain.document, "",
         [](const JSValue& s) {
             for (const JSValue& speaker : *s["speakers"]->array()) {
                 if (*speaker["id"]->string() != sf::voice("A")) continue;
                 // No user label exists here, so the name comes from the introduction, and the
                 // entry keeps the passage and time where it was heard.
                 EXPECT_EQ(*speaker["label"]->string(), "Priya");
                 EXPECT_EQ(speaker["introduction"]->compact(), R"({"segmentId":"seg-1","startMs":0})");
             }
         }},
        {"a bare label", &plain,
         editedDocument(
             editedDocument(plain.document, {"speakers", "value", "labels", p, "introduction"}, JSValue(nullptr)),
             {"speakers", "value", "labels", p, "provisional"}, JSValue(nullptr)),
         "",
         [](const JSValue& s) {
             for (const JSValue& speaker : *s["speakers"]->array()) {
                 if (*speaker["id"]->string() != sf::voice("A")) continue;
                 // With introduction and provisional name both set to null, the numbered label is
                 // what remains. It does not count as an edit.
                 EXPECT_EQ(speaker["label"]->compact(), "\"Speaker 1\"");
                 EXPECT_FALSE(*speaker["edited"]->boolean());
                 EXPECT_EQ(speaker["introduction"], nullptr);
             }
         }},
        {"a label of an unknown speaker", &plain,
         editedDocument(plain.document, {"speakers", "value", "labels", p, "speaker", "localId"}, JSValue("Z")),
         "Transcript snapshot speaker label is inconsistent."},
        {"an introduction on another source",
         &plain,
         plain.document,
         "Transcript snapshot speaker introduction is inconsistent.",
         {},
         otherSource},
    };
    for (const Case& c : cases) {
        JSValue view;
        // Both branches are existing values, so the reference binds to one of them without a copy.
        const JSValue& enrichment = c.enrichment ? *c.enrichment : c.frozen->enrichment;
        EXPECT_EQ(
            snapshotFailure([&] { view = Store::frozenSpeakerProjection(c.frozen->detail, c.document, enrichment); }),
            c.failure)
            << c.name;
        // A failing row leaves view at its default, with no speakers to pass on.
        if (c.failure.empty() && c.check) {
            // The checks do not print the row's name themselves, so the trace adds it to whatever
            // they report.
            SCOPED_TRACE(c.name);
            c.check(*view["speakers"]);
        }
    }

    // Nothing to freeze leaves the enrichment as it is.
    const JSValue noSpeakers = sf::edited(plain.enrichment, {"speakers"}, std::nullopt);
    // With no speakers in the enrichment there is nothing to rebuild, so the result must be the
    // same text and not an error.
    EXPECT_EQ(Store::frozenSpeakerProjection(plain.detail, plain.document, noSpeakers).compact(), noSpeakers.compact());
    // Here the document has a null speaker section while the enrichment still holds speakers. The
    // enrichment passes through with them untouched.
    const JSValue noSection = sf::edited(plain.document, {"speakers"}, JSValue(nullptr));
    EXPECT_EQ(Store::frozenSpeakerProjection(plain.detail, noSection, plain.enrichment).compact(),
              plain.enrichment.compact());
    // No enrichment at all is different from one without speakers: the document has a speaker
    // section, and nothing is there to resolve it against.
    EXPECT_EQ(snapshotFailure([&] { Store::frozenSpeakerProjection(plain.detail, plain.document, std::nullopt); }),
              "Transcript snapshot enrichment is unavailable.");
}

TEST(TranscriptSnapshotFrozenSpeakersTest, SavedPolicyFollowsTheProducer) {
    // Builds the bare path down to the producer and nothing else, so the policy cannot depend on
    // any other part of the document.
    auto withProducer = [](std::string id, std::string version) {
        return JSValue(JSObject{
            {"speakers",
             JSObject{{"value",
                       JSObject{{"provenance", JSObject{{"producer", JSObject{{"id", JSValue(id)},
                                                                              {"version", JSValue(version)}}}}}}}}}});
    };
    struct Case {
        JSValue document;
        std::string policy;  // "" for the default, "!" for a failure
    };
    // The adapter's version 1 is translated to whole-passage-v1, while the attribution producer's
    // version already is the policy name. A known producer with another version fails just like an
    // unknown producer. No speaker section, or no object at all, gives the default policy.
    const std::vector<Case> cases = {
        {withProducer("orvane-transcript-adapter", "1"), "whole-passage-v1"},
        {withProducer("orvane-transcript-adapter", "2"), "!"},
        {withProducer("orvane-speaker-attribution", "measured-spans-v3"), "measured-spans-v3"},
        {withProducer("orvane-speaker-attribution", "1"), "!"},
        {withProducer("someone-else", "1"), "!"},
        {bf::json(R"({"speakers":null})"), ""},
        {JSValue(3), ""},
    };
    for (const Case& c : cases) {
        std::string got;
        // On a failure got stays empty, which would look like the default policy. The returned
        // message is what tells the two apart.
        const std::string failure = snapshotFailure([&] {
            const TranscriptDocumentBuilder::Policy policy = Store::savedSpeakerPolicy(c.document);
            got = policy.speakerVersion.value_or("");
            if (policy.speakerVersion) {
                // The policy must carry the producer exactly as stored, because a reprojected
                // document records it again and would otherwise differ from the saved one.
                EXPECT_EQ(*policy.speakerProducer, *(*(*(*c.document["speakers"])["value"])["provenance"])["producer"]);
            }
        });
        // Reduces both outcomes to one string, with an exclamation mark for a failure, and prints
        // the document since the rows have no names.
        EXPECT_EQ(failure.empty() ? got : "!", c.policy) << c.document.compact();
        if (!failure.empty()) {
            EXPECT_EQ(failure, "Transcript snapshot speaker policy is unavailable.");
        }
    }
}

}  // namespace
}  // namespace orvane
