/*
 * Checks how a speaker state becomes the speakers annotation of the document: labels, assignments,
 * spans, evidence intervals, corrections and provenance. Each test alters a State or the policy
 * and projects it over the meeting made from speakerTranscript(), mostly through projected().
 * Three outcomes are kept apart: records that contradict each other make the projection throw, a
 * state of another transcript or meeting leaves the annotation null with a limitation in the
 * snapshot, and a correction that fits no passage is dropped without notice.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/SpeakerIdentity.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerProvisionalNames.hpp"
#include "MeasuredSpeakerFixtures.hpp"
#include "TranscriptDocumentBuilderFixtures.hpp"

namespace orvane {
namespace {

using namespace builder_fixtures;
using namespace measured_speakers;

// A well-formed attempt id that differs from attemptId, for records that are valid in themselves
// but belong to another run.
const std::string otherAttempt = sf::speakerUUID(12);
// Labels and corrections name a speaker by these ids, while the projected document names one by
// diarization, track and localId. A correction to voiceB is therefore read back as localId "B".
const std::string voiceA = sf::voice("A");
const std::string voiceB = sf::voice("B");

// The transcript stays fixed and the state varies, so assignment indexes mean the same passage in
// every test here: 0 is s1, and 2 is the passage with measured spans under the default policy.
JSValue projected(const State& state, const TranscriptDocumentBuilder::Policy& policy = {}) {
    return projectMeeting(detail(speakerTranscript()), JSObject{{"speakers", state.value()}}, policy);
}

// The times are set explicitly because the builder compares them with the passage: for s1 a
// correction to 0-1000 applies and one to 0-999 does not. An empty speakerId means the user said
// the speaker is unknown.
JSValue correctionOf(std::string segmentId, double startMs, double endMs, std::optional<std::string> speakerId) {
    JSValue made = sf::correction(attemptId, std::move(segmentId), std::move(speakerId));
    made.object()->set("startMs", JSValue(startMs));
    made.object()->set("endMs", JSValue(endMs));
    return made;
}

TEST(TranscriptDocumentBuilderSpeakersTest, AnnotationValue) {
    const JSValue made = projected(State{});
    const JSValue& value = at(made, {"speakers", "value"});
    const JSValue& textRef = at(made, {"text", "ref"});
    // The expected reference is built from the result's id and the hash of the whole result. The
    // same reference must appear in the diarization list, among the provenance inputs and inside
    // each speaker, so a change in how results are hashed shows in all three.
    const JSValue diarization = json(R"({"kind":"diarization","id":"r-mic","sha256":")" +
                                     TranscriptDocumentBuilder::hash(micResult()) + R"("})");
    EXPECT_EQ(at(value, {"diarization"}).compact(), "[" + diarization.compact() + "]");
    // Order counts here: the text revision comes first and the diarization results follow it.
    EXPECT_EQ(at(value, {"provenance", "inputs"}).compact(),
              "[" + textRef.compact() + "," + diarization.compact() + "]");
    EXPECT_EQ(at(value, {"provenance", "producer"}).compact(),
              R"({"id":"orvane-speaker-attribution","version":"measured-spans-v3"})");
    EXPECT_EQ(at(value, {"provenance", "attemptId"}), JSValue(attemptId));
    const std::string speakerA = R"({"diarization":)" + diarization.compact() + R"(,"trackId":"mic","localId":"A"})";
    EXPECT_EQ(at(value, {"labels", 0}).compact(),
              R"({"speaker":)" + speakerA + R"(,"anonymousLabel":"Speaker 1","introduction":null,"userName":null})");
    const JSValue& first = at(value, {"assignments", 0});
    // The assignment id is one string that holds a JSON array of source and segment id, not an
    // array value.
    EXPECT_EQ(at(first, {"id"}), JSValue(R"(["microphone","s1"])"));
    EXPECT_EQ(at(first, {"granularity"}), JSValue("segment"));
    EXPECT_EQ(at(first, {"detected"}).compact(), R"({"status":"assigned","speaker":)" + speakerA + "}");
    EXPECT_EQ(at(first, {"text", "passages", 0, "textRange"}).compact(), R"({"start":0,"end":11})");
    // A passage given to one speaker as a whole leaves "spans" out instead of storing an empty
    // list, whereas "correction" is present and null. Readers of the document have to handle both
    // forms.
    EXPECT_FALSE(has(first, "spans"));
    EXPECT_TRUE(at(first, {"correction"}).isNull());
    // The measured passage keeps its spans, in the order attribution made them.
    const JSValue& measured = at(value, {"assignments", 2});
    // The passage as a whole is unknown because its parts differ; the speakers are found on the
    // spans. Here the second span, 2400-3000 ms, belongs to B although the assignment itself names
    // nobody.
    EXPECT_EQ(at(measured, {"detected", "status"}), JSValue("unknown"));
    ASSERT_EQ(at(measured, {"spans"}).array()->size(), 2u);
    EXPECT_EQ(at(measured, {"spans", 0, "textRange"}).compact(), R"({"start":0,"end":3})");
    EXPECT_EQ(at(measured, {"spans", 1, "meetingRange"}).compact(), R"({"startMs":2400,"endMs":3000})");
    EXPECT_EQ(at(measured, {"spans", 1, "detected", "speaker", "localId"}), JSValue("B"));

    // The digest covers the value as built, where "spans" came before
    // "detectionEvidence"; the stored value has it last.
    EXPECT_NE(TranscriptDocumentBuilder::hash(value), *at(made, {"speakers", "ref", "sha256"}).string());
    EXPECT_EQ(at(made, {"snapshot", "value", "speakers", "availability"}), JSValue("available"));
    // Speakers alone do not lift the snapshot out of "limited", as this meeting still has no
    // chapters and no topics.
    EXPECT_EQ(at(made, {"snapshot", "value", "usability"}), JSValue("limited"));
}

TEST(TranscriptDocumentBuilderSpeakersTest, DetectionEvidenceOverlapsThePassageOnItsOwnSource) {
    State state;
    state.results = {micResult(), sysResult()};
    const JSValue made = projected(state);
    const JSValue& assignments = at(made, {"speakers", "value", "assignments"});
    // Gives the evidence of one assignment as "result id/interval id" strings. Evidence of kind
    // "none" has no "intervals" member, so it must be recognised before the list is read.
    auto intervals = [&](int index) {
        std::vector<std::string> ids;
        const JSValue& evidence = at(assignments, {index, "detectionEvidence"});
        if (at(evidence, {"kind"}) == JSValue("none")) return ids;
        for (const JSValue& item : *at(evidence, {"intervals"}).array()) {
            ids.push_back(*at(item, {"diarization", "id"}).string() + "/" + *at(item, {"intervalId"}).string());
        }
        return ids;
    };
    // s1 (0-1000) touches i1 at 1000 and overlaps the system-audio interval in time only.
    EXPECT_EQ(intervals(0), (std::vector<std::string>{"r-mic/i0"}));
    EXPECT_EQ(intervals(1), (std::vector<std::string>{"r-mic/i1"}));
    // Evidence may hold several intervals: the measured passage overlaps both i2 and i3, which
    // fits its two spans.
    EXPECT_EQ(intervals(2), (std::vector<std::string>{"r-mic/i2", "r-mic/i3"}));
    EXPECT_EQ(at(made, {"speakers", "value", "diarization", 0, "id"}), JSValue("r-mic"));
    EXPECT_EQ(at(made, {"speakers", "value", "diarization", 1, "id"}), JSValue("r-sys"));
    EXPECT_EQ(at(made, {"speakers", "value", "diarization", 1, "sha256"}),
              JSValue(TranscriptDocumentBuilder::hash(sysResult())));
    // Three inputs are the text revision and the two diarization results. A result counts as an
    // input even where none of its intervals reaches a passage's evidence.
    EXPECT_EQ(at(made, {"speakers", "value", "provenance", "inputs"}).array()->size(), 3u);

    // Without any evidence the kind is "none".
    State quiet;
    // The one interval, 5000-6000, starts long after s1 ends at 1000, so a completed result exists
    // and still gives that passage no evidence.
    quiet.results = {sf::placedResult("r-mic", {"A"}, {{"A", 5000, 6000}})};
    quiet.speakers = {};
    EXPECT_EQ(at(projected(quiet), {"speakers", "value", "assignments", 0, "detectionEvidence"}).compact(),
              R"({"kind":"none"})");
}

TEST(TranscriptDocumentBuilderSpeakersTest, SpeakerRecordsAndNames) {
    // Marks record A as renamed by the user. The builder accepts this only if a label of the same
    // attempt and speaker carries the same name, so "Ana" passes with the fixture's label and
    // "Anna" does not.
    auto editedRecord = [](std::string label) {
        return with(with(speakerRecord("A"), {"edited"}, JSValue(true)), {"label"}, JSValue(std::move(label)));
    };
    // An introduction names just the segment in which it was heard; the builder turns this into a
    // full evidence passage.
    const JSValue introduction = JSObject{{"segmentId", JSValue("s1")}};
    struct Case {
        const char* name;
        State state;
        std::string failure;
        // Empty when no labels are expected at all, "introduction" for the row whose expectation
        // needs the text reference and is checked apart, and otherwise the exact printed entry.
        std::string firstLabel = {};  // the first label entry without its speaker
    };
    const std::string noName = R"({"anonymousLabel":"Speaker 1","introduction":null,"userName":null})";
    // Both the name and editedAt come from the saved label, not from the speaker record, which
    // carries no edit time in these rows.
    const std::string ana =
        R"({"anonymousLabel":"Speaker 1","introduction":null,"userName":{"value":"Ana","editedAt":"2026-03-01T11:00:00.000Z"}})";
    // The first rows check that each speaker record points to a completed result and that each
    // voice that spoke has a usable record; stale records and those of another attempt do not
    // count. The later rows check the order of name sources: a user label comes before an
    // introduction, and an introduction before a provisional name. The text "broken" as
    // provisional name proves this order, since it throws when it is read, as the "malformed
    // provisional name" row shows.
    std::vector<Case> cases = {
        {"plain", State{}, "", noName},
        {"no completed result", State{{}, {}}, "", ""},
        {"no completed result but a speaker", State{{}, {speakerRecord("A")}},
         "Speaker identity has no matching acoustic result."},
        {"failed result",
         State{{sf::placedResult("r-mic", {"A"}, {{"A", 0, 1000}}, "microphone", 60'000, "failed")},
               {speakerRecord("A")}},
         "Speaker identity has no matching acoustic result."},
        {"speaker of an unknown provider id", State{{micResult()}, {with(speakerRecord("A"), {"id"}, JSValue("x"))}},
         "Speaker identity has no matching acoustic result."},
        {"speaker without id", State{{micResult()}, {with(speakerRecord("A"), {"id"}, std::nullopt)}},
         "Speaker identity has no matching acoustic result."},
        {"two results with one id", State{{micResult(), with(sysResult(), {"id"}, JSValue("r-mic"))}, {}},
         "SpeakerAnnotationsInvalid"},
        {"stale speaker that spoke",
         State{{micResult()}, {with(speakerRecord("A"), {"stale"}, JSValue(true)), speakerRecord("B")}},
         "Speaker assignment has no matching identity."},
        {"speaker of another attempt that spoke",
         State{{micResult()}, {with(speakerRecord("A"), {"attemptId"}, JSValue(otherAttempt)), speakerRecord("B")}},
         "Speaker assignment has no matching identity."},
        {"edited with its label",
         State{{micResult()}, {editedRecord("Ana"), speakerRecord("B")}, {sf::label(attemptId, voiceA)}}, "", ana},
        {"edited with another label",
         State{{micResult()}, {editedRecord("Anna"), speakerRecord("B")}, {sf::label(attemptId, voiceA)}},
         "The speaker name has no matching source history."},
        {"edited without a label", State{{micResult()}, {editedRecord("Ana"), speakerRecord("B")}},
         "The speaker name has no matching source history."},
        {"edited with a label of another attempt",
         State{{micResult()}, {editedRecord("Ana"), speakerRecord("B")}, {sf::label(otherAttempt, voiceA)}},
         "The speaker name has no matching source history."},
        {"a label hides introduction and provisional name",
         State{{micResult()},
               {with(with(speakerRecord("A"), {"introduction"}, introduction), {"provisional"}, JSValue("broken")),
                speakerRecord("B")},
               {sf::label(attemptId, voiceA)}},
         "", ana},
        {"an introduction wins over a provisional name",
         State{{micResult()},
               {with(with(with(speakerRecord("A"), {"introduction"}, introduction), {"provisional"}, JSValue("broken")),
                     {"label"}, JSValue("Dana")),
                speakerRecord("B")}},
         "", "introduction"},
        {"provisional name of another attempt",
         State{{micResult()},
               {with(speakerRecord("A"), {"provisional"}, provisionalName(otherAttempt)), speakerRecord("B")}},
         "Provisional speaker name does not match its frozen source evidence."},
        {"provisional name of another transcript",
         State{{micResult()},
               {with(speakerRecord("A"), {"provisional"}, provisionalName(attemptId, sf::fingerprint('e'))),
                speakerRecord("B")}},
         "Provisional speaker name does not match its frozen source evidence."},
        {"malformed provisional name",
         State{{micResult()}, {with(speakerRecord("A"), {"provisional"}, JSValue("broken")), speakerRecord("B")}},
         "(not a provisional name)"},
        {"malformed annotations only matter to a provisional check",
         State{{micResult()}, {speakerRecord("A"), speakerRecord("B")}, {}, {}, JSValue(JSValue::Array{JSValue(5)})},
         "", noName},
        {"malformed annotations with a provisional check",
         State{{micResult()},
               {with(speakerRecord("A"), {"provisional"}, provisionalName(attemptId)), speakerRecord("B")},
               {},
               {},
               JSValue(JSValue::Array{JSValue(5)})},
         "SpeakerAnnotationsInvalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JSValue made;
        std::string message;
        // SpeakerProvisionalNames::Invalid is not among the types that failure() catches, so it
        // comes out of that call and is given a marker text here. Without this handler the row
        // with the malformed name would end the whole test.
        try {
            message = failure([&] { made = projected(c.state); });
        } catch (const SpeakerProvisionalNames::Invalid&) {
            message = "(not a provisional name)";
        }
        EXPECT_EQ(message, c.failure);
        // After a refusal there is no document to read. The second condition covers a row that
        // should have failed and did not: the mismatch is already reported above, and its
        // firstLabel is not a real expectation.
        if (!message.empty() || !c.failure.empty()) continue;
        const JSValue& value = at(made, {"speakers", "value"});
        // Without a completed result the annotation still exists, but with empty lists and the
        // text revision as its single input.
        if (c.firstLabel.empty()) {
            EXPECT_EQ(at(value, {"labels"}).compact(), "[]");
            EXPECT_EQ(at(value, {"diarization"}).compact(), "[]");
            EXPECT_EQ(at(value, {"provenance", "inputs"}).compact(), "[" + at(made, {"text", "ref"}).compact() + "]");
            continue;
        }
        JSValue label = at(value, {"labels", 0});
        // The provisional name is an input to the projection and must not leak into the stored
        // label under its own member.
        EXPECT_FALSE(has(label, "provisional"));
        if (c.firstLabel == "introduction") {
            // The suggested name is the record's label, "Dana". The bare segment id s1 has become
            // a passage covering the whole segment text, 0 to 11, tied to the text revision by its
            // reference.
            EXPECT_EQ(
                at(label, {"introduction"}).compact(),
                R"({"suggestedName":"Dana","evidence":[{"revision":)" + at(made, {"text", "ref"}).compact() +
                    R"(,"passages":[{"trackId":"microphone","segmentId":"s1","textRange":{"start":0,"end":11}}]}],)"
                    R"("inferenceVersion":"speaker-introductions-v1"})");
            continue;
        }
        // The speaker holds the digest of the diarization result, so it is removed from this copy
        // and the rest is compared as a literal.
        label.object()->set("speaker", std::nullopt);
        EXPECT_EQ(label.compact(), c.firstLabel);
    }
}

TEST(TranscriptDocumentBuilderSpeakersTest, Corrections) {
    // A correction without a speaker is stored as an explicit unknown with its own reason, which
    // keeps it apart from a passage where detection found nobody.
    const std::string reverted = R"({"status":"unknown","reasonCode":"user-correction"})";
    struct Case {
        const char* name;
        JSValue correction;
        // Besides a printed value this holds three markers: "B" for a correction to that speaker,
        // "null" for one that is ignored, and "invalid" for one that makes the whole projection
        // fail.
        std::string value;  // of the first assignment's correction, "null" for none
    };
    // A correction applies when attempt, digest, revision, segment and times all fit the passage.
    // Each of the "null" rows breaks one of these, except the last, which is a consistent
    // correction of s2 and so must not show up on s1.
    const std::vector<Case> cases = {
        {"no speaker", correctionOf("s1", 0, 1000, std::nullopt), reverted},
        {"another speaker", correctionOf("s1", 0, 1000, voiceB), "B"},
        // The assignment would name nobody, which the document format refuses.
        {"an unknown speaker", correctionOf("s1", 0, 1000, "nobody"), "invalid"},
        {"another attempt", with(correctionOf("s1", 0, 1000, std::nullopt), {"attemptId"}, JSValue(otherAttempt)),
         "null"},
        {"another digest",
         with(correctionOf("s1", 0, 1000, std::nullopt), {"transcriptSha256"}, JSValue(sf::fingerprint('e'))), "null"},
        {"another revision", with(correctionOf("s1", 0, 1000, std::nullopt), {"transcriptRevisionId"}, JSValue("r1")),
         "null"},
        {"other times", correctionOf("s1", 0, 999, std::nullopt), "null"},
        {"another passage", correctionOf("s2", 1000, 2000, std::nullopt), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State state;
        state.corrections = {c.correction};
        JSValue made;
        const std::string message = failure([&] { made = projected(state); });
        // An unknown speaker is not ignored like a correction for another passage: it matches s1,
        // is taken over, and the finished document is then refused.
        if (c.value == "invalid") {
            EXPECT_EQ(message, "Invalid transcript document.");
            continue;
        }
        // Stops here on an unexpected refusal, since made would hold no document and the reads
        // below would throw.
        ASSERT_EQ(message, "");
        const JSValue& correction = at(made, {"speakers", "value", "assignments", 0, "correction"});
        if (c.value == "null") {
            EXPECT_TRUE(correction.isNull());
        } else if (c.value == "B") {
            // The speaker id of the correction has been resolved to the same kind of reference
            // that detection uses, and the edit time travels with it.
            EXPECT_EQ(at(correction, {"value", "speaker", "localId"}), JSValue("B"));
            EXPECT_EQ(at(correction, {"editedAt"}), JSValue("2026-03-01T11:00:00.000Z"));
        } else {
            EXPECT_EQ(at(correction, {"value"}).compact(), c.value);
        }
    }
}

TEST(TranscriptDocumentBuilderSpeakersTest, PolicyAndOverlaps) {
    TranscriptDocumentBuilder::Policy policy;
    // The default policy reports "measured-spans-v3" in provenance; this version also changes how
    // passages are attributed.
    policy.speakerVersion = "whole-passage-v1";
    policy.speakerProducer = json(R"({"id":"orvane-speaker-attribution","version":"measured-runs-v2"})");
    const JSValue made = projected(State{}, policy);
    // An explicit producer is copied as given and has no influence on the method: it says
    // "measured-runs-v2" here while the passages are attributed whole. Without one, the version
    // falls back to speakerVersion, as checked below.
    EXPECT_EQ(at(made, {"speakers", "value", "provenance", "producer"}), *policy.speakerProducer);
    // The whole-passage policy measures no spans.
    EXPECT_FALSE(has(at(made, {"speakers", "value", "assignments", 2}), "spans"));
    policy.speakerProducer.reset();
    EXPECT_EQ(at(projected(State{}, policy), {"speakers", "value", "provenance", "producer", "version"}),
              JSValue("whole-passage-v1"));

    // A and B at once over all of s1: the passage is an overlap, named by nobody.
    State overlapping;
    overlapping.results = {sf::placedResult("r-mic", {"A", "B"}, {{"A", 0, 1000}, {"B", 0, 1000}})};
    const JSValue both = projected(overlapping);
    // Both voices have the same interval 0-1000, so neither is preferred. The "speakers" list
    // stays empty even though A and B are known; they remain visible through the diarization
    // result.
    EXPECT_EQ(at(both, {"speakers", "value", "assignments", 0, "detected"}).compact(),
              R"({"status":"overlap","speakers":[]})");
}

TEST(TranscriptDocumentBuilderSpeakersTest, StateMustMatchTheTranscript) {
    State state;
    // Each row alters one member of a state that is otherwise accepted, as the tests above show,
    // so a null annotation can be put down to that member.
    for (const auto& [name, change] : std::vector<std::pair<const char*, std::pair<std::vector<sf::Step>, JSValue>>>{
             {"stale", {{"stale"}, JSValue(true)}},
             {"other meeting", {{"meetingId"}, JSValue(sf::speakerUUID(3))}},
             {"other digest", {{"suggestion", "transcriptSha256"}, JSValue(sf::fingerprint('e'))}}}) {
        SCOPED_TRACE(name);
        const JSValue made = projectMeeting(detail(speakerTranscript()),
                                            JSObject{{"speakers", with(state.value(), change.first, change.second)}});
        // A mismatch is not an error: the rest of the document is still made, and the reason
        // stands in the snapshot. Speakers come first among the limitations, hence index 0.
        EXPECT_TRUE(at(made, {"speakers"}).isNull());
        EXPECT_EQ(at(made, {"snapshot", "value", "limitations", 0, "code"}), JSValue("no-compatible-result"));
    }
}

}  // namespace
}  // namespace orvane
