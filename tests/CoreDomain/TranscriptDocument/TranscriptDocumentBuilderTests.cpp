/*
 * Checks the projection of a meeting detail outside speaker attribution: the text revision, the
 * envelopes around annotations, the snapshot with its limitations, and the Projections class that
 * shares one revision among several calls. Most tests are tables in which a row alters one member
 * of a valid input. A saved transcript that cannot be used makes the projection throw, as does
 * evidence that misquotes its passage, while an enrichment record that does not fit the transcript
 * is left out and recorded as a limitation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "TranscriptDocumentBuilderFixtures.hpp"

namespace orvane {
namespace {

using namespace builder_fixtures;
using TranscriptDocumentBuilder::hash;

// A completed topics record whose suggestion has one tag with the given evidence.
JSValue topicsWith(JSValue::Array evidence, std::string status = "completed") {
    // The record matches the default detail by meeting id and digest and names no revision, as the
    // original transcript requires. The evidence list may be empty; the tag is still projected, so
    // tests about compatibility can pass {}.
    return JSObject{
        {"meetingId", JSValue(meetingId)},
        {"suggestion",
         JSObject{{"id", JSValue("a1")},
                  {"status", JSValue(std::move(status))},
                  {"transcriptSha256", JSValue(transcriptSha)},
                  {"tags", JSValue(JSValue::Array{JSObject{{"id", JSValue("t1")},
                                                           {"label", JSValue("Budget")},
                                                           {"evidence", JSValue(std::move(evidence))}}})}}}};
}

// Timing quality follows from "timingSource" and finality from "isFinal", independently of each
// other: a segment without timing can still be final.
TEST(TranscriptDocumentBuilderTest, TextRevisionSegmentsFollowTheSavedSegments) {
    struct Case {
        const char* name;
        std::optional<JSValue> timingSource;
        JSValue isFinal;
        // An empty quality marks the row in which the saved transcript must be refused.
        const char* quality;
        const char* finality;
    };
    const std::vector<Case> cases = {
        {"speech audio range", JSValue("speech-audio-range"), JSValue(true), "speech-aligned", "final"},
        {"result range", JSValue("result-range"), JSValue(true), "approximate", "final"},
        {"no timing", std::nullopt, JSValue(true), "unknown", "final"},
        // The saved-transcript gate already refuses a text "isFinal".
        {"final as text", std::nullopt, JSValue("true"), "", ""},
        {"not final", std::nullopt, JSValue(false), "unknown", "provisional"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JSValue saved = segment("s1", 0, 1000, "Hello world", "system-audio", c.isFinal);
        // An empty optional leaves the member out, which is how a segment without known timing is
        // saved; the projection then says "unknown" instead of guessing from the times.
        saved.object()->set("timingSource", c.timingSource);
        JSValue made;
        const std::string message = failure([&] { made = projectMeeting(detail(transcript({saved}))); });
        if (*c.quality == '\0') {
            EXPECT_EQ(message, "Invalid transcript segment.");
            continue;
        }
        // Ends the test on an unexpected refusal, because the reads below need a document.
        ASSERT_EQ(message, "");
        const JSValue& text = at(made, {"text", "value", "segments", 0});
        EXPECT_EQ(at(text, {"timingQuality"}), JSValue(c.quality));
        EXPECT_EQ(at(text, {"finality"}), JSValue(c.finality));
    }
}

TEST(TranscriptDocumentBuilderTest, TextRevisionCarriesTheSavedMembersAndLegacyProvenance) {
    JSValue withWords = segment("s2", 1000, 2000, "Second line");
    // The word range 0 to 6 covers "Second" in "Second line". Only this segment has words, so the
    // two segments show the member both carried over and set to null.
    withWords.object()->set("words",
                            json(R"([{"id":"w1","textRange":{"start":0,"end":6},"timing":null,"confidence":null}])"));
    const JSValue made =
        projectMeeting(detail(transcript({segment("s1", 0, 1000, "Hello world", "system-audio"), withWords})));
    const JSValue& revision = at(made, {"text", "value"});
    const JSValue& first = at(revision, {"segments", 0});
    // The whole segment is compared as printed, so the order of its members is part of the
    // expectation. "language" comes from the transcript's locale, and "trackId" and the legacy
    // identity both come from the saved source.
    EXPECT_EQ(first.compact(),
              R"({"id":"s1","trackId":"system-audio","text":"Hello world","meetingRange":{"startMs":0,"endMs":1000},)"
              R"("timingQuality":"unknown","finality":"final","language":"en-US","confidence":null,"words":null,)"
              R"("providerUnit":null,"legacyIdentity":{"source":"system-audio","segmentId":"s1"}})");
    // Two kinds of absence occur side by side: "words" is present and null, while "textRuns" is
    // left out entirely.
    EXPECT_FALSE(has(first, "textRuns"));
    EXPECT_EQ(at(revision, {"segments", 1, "words", 0, "id"}), JSValue("w1"));
    // The saved transcript holds just a provider id, so model and version are null and the
    // location is "unknown".
    EXPECT_EQ(at(revision, {"provenance", "provider"}).compact(),
              R"({"id":"apple-speech","model":null,"modelVersion":null,"location":"unknown"})");
    EXPECT_EQ(at(revision, {"provenance", "producer"}).compact(),
              R"({"id":"orvane-transcript-adapter","version":"1"})");
    EXPECT_EQ(at(revision, {"coverage"}).compact(), R"({"knowledge":"unknown","reason":"legacy"})");
    // The text reference takes over the digest from the detail and builds its id from the meeting
    // id. It is not content-addressed like the snapshot and topics references, which hash their
    // own value.
    EXPECT_EQ(at(made, {"text", "ref"}).compact(),
              R"({"kind":"text","id":"original:)" + meetingId + R"(","sha256":")" + transcriptSha + R"("})");
}

// The record itself fits the transcript in these rows, so it is not simply dropped: one bad
// passage inside it fails the whole projection.
TEST(TranscriptDocumentBuilderTest, EnrichmentEvidenceMustMatchItsSourcePassage) {
    auto changed = [](std::vector<sf::Step> path, std::optional<JSValue> value) {
        return with(hello(), path, std::move(value));
    };
    struct Case {
        const char* name;
        JSValue passage;
        const char* message;
    };
    // Three messages tell three problems apart: the passage belongs to another revision, its
    // source and segment are not in the transcript, or the slice or times differ. For example
    // textEnd 4 selects "Hell" and textStart 1 selects "ello", neither of which equals the quoted
    // "Hello". An offset such as 1e300, which fits no 64-bit integer, and an offset given as text
    // must end in the same mismatch message.
    const std::vector<Case> cases = {
        {"exact slice", hello(), ""},
        {"one unit short", changed({"textEnd"}, JSValue(4)), "Enrichment evidence does not match its source passage."},
        {"one unit late", changed({"textStart"}, JSValue(1)), "Enrichment evidence does not match its source passage."},
        {"other times", changed({"endMs"}, JSValue(999)), "Enrichment evidence does not match its source passage."},
        {"times absent", changed({"startMs"}, std::nullopt), "Enrichment evidence does not match its source passage."},
        {"offset beyond 64 bits", changed({"textEnd"}, JSValue(1e300)),
         "Enrichment evidence does not match its source passage."},
        {"offset not a number", changed({"textStart"}, JSValue("0")),
         "Enrichment evidence does not match its source passage."},
        {"revision id on the original transcript", changed({"transcriptRevisionId"}, JSValue("r1")),
         "Enrichment evidence belongs to another transcript revision."},
        {"other digest", changed({"transcriptSha256"}, JSValue(sf::fingerprint('e'))),
         "Enrichment evidence belongs to another transcript revision."},
        {"no such segment", changed({"segmentId"}, JSValue("s9")),
         "Enrichment passage is absent from the selected transcript."},
        {"other source", changed({"source"}, JSValue("system-audio")),
         "Enrichment passage is absent from the selected transcript."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The accepted row expects "", which is what failure() returns when the call throws none
        // of the errors it knows.
        EXPECT_EQ(failure([&] { projectMeeting(detail(), JSObject{{"topics", topicsWith({c.passage})}}); }), c.message);
    }
}

TEST(TranscriptDocumentBuilderTest, EnvelopesHashTheirValues) {
    const JSValue made = projectMeeting(detail(), JSObject{{"topics", topicsWith({hello()})}});
    for (const char* kind : {"snapshot", "topics"}) {
        SCOPED_TRACE(kind);
        const JSValue& envelope = at(made, {kind});
        // The digest is recomputed from the value as read back, so this also proves that the value
        // was not changed after it was hashed. It appears twice in the reference: as sha256 and,
        // after the kind, within the id.
        const std::string digest = hash(at(envelope, {"value"}));
        EXPECT_EQ(at(envelope, {"ref"}).compact(), R"({"kind":")" + std::string(kind) + R"(","id":")" + kind + ":" +
                                                       digest + R"(","sha256":")" + digest + R"("})");
    }
    // A fixed digest ties down the hash function itself. The loop above computes its expectations
    // with the same function, so it would still pass if the function changed and stored ids no
    // longer matched.
    EXPECT_EQ(hash(JSValue(JSValue::Array{})), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
}

TEST(TranscriptDocumentBuilderTest, SharedRules) {
    using TranscriptDocumentBuilder::truthy;
    // The rule is that of JavaScript: zero, NaN, empty text, null and false are false, while a
    // single space and an empty array are true. The "stale" rows in the compatibility test depend
    // on it.
    const JSValue zero(0), nan(std::nan("")), empty(""), null(nullptr), no(false), space(" "), list(JSValue::Array{});
    // A null pointer stands for an absent member and counts as false too. The cast is needed
    // because the list must have one element type, which a bare nullptr would break.
    for (const JSValue* value : {static_cast<const JSValue*>(nullptr), &zero, &nan, &empty, &null, &no}) {
        EXPECT_FALSE(truthy(value)) << (value ? value->compact() : "absent");
    }
    for (const JSValue* value : {&space, &list}) EXPECT_TRUE(truthy(value)) << value->compact();
    // The same members in another order: equal as data, but different when printed, and printing
    // is what this comparison goes by.
    const JSValue a = json(R"({"x":1,"y":2})"), b = json(R"({"y":2,"x":1})");
    // Two absent members count as alike, one absent and one present do not.
    EXPECT_TRUE(JSValue::bothAbsentOrPrintAlike(nullptr, nullptr));
    EXPECT_FALSE(JSValue::bothAbsentOrPrintAlike(&a, nullptr));
    EXPECT_FALSE(JSValue::bothAbsentOrPrintAlike(&a, &b));  // member order counts
    EXPECT_TRUE(JSValue::bothAbsentOrPrintAlike(&a, &a));
}

TEST(TranscriptDocumentBuilderTest, ProjectionReadsTheMeetingDetail) {
    // A detail with revision id "r1" and the given transcriptSource; an empty origin would leave
    // that member out.
    auto revised = [](std::optional<JSValue> origin) {
        JSValue value = detail(plainTranscript(), "r1");
        value.object()->set("transcriptSource", std::move(origin));
        return value;
    };
    // Dated later than createdAt and with one parent, so that the time, operation and parents in
    // the result each show whether they came from the source or from the argument.
    const JSValue edit = json(R"({"createdAt":"2026-03-03T08:00:00.000Z","operation":"text-edit",)"
                              R"("parents":[{"kind":"text","id":"original:x","sha256":")" +
                              sf::fingerprint('a') + R"("}]})");
    struct Case {
        const char* name;
        JSValue meeting;
        // Empty means that the revision's time, operation and parents are to be read from the
        // meeting.
        std::optional<std::string> createdAtArgument;
        std::string failure;
        std::string textId = {};
        std::string revisionCreatedAt = {};
        std::string operation = {};
        std::string parents = {};
    };
    const std::string original = "original:" + meetingId;
    // A given time wins: the revision counts as finalized at that moment, with operation
    // "live-finalization" and no parents, even if a source is saved. Without one, the source's
    // createdAt is used. If that is no text, such as the number 5, startedAt of the meeting takes
    // its place, while operation and parents still come from the source. With both times gone the
    // document is refused, although the saved transcript still has a startedAt of its own.
    const std::vector<Case> cases = {
        {"empty digest", with(detail(), {"transcriptSha256"}, JSValue("")), createdAt, "No saved transcript."},
        {"null transcript", with(detail(), {"transcript"}, JSValue(nullptr)), createdAt, "No saved transcript."},
        {"no transcript", with(detail(), {"transcript"}, std::nullopt), createdAt, "No saved transcript."},
        {"id not text", with(detail(), {"id"}, JSValue(7)), createdAt, "No saved transcript."},
        {"original", detail(), createdAt, "", original, createdAt, "live-finalization", "[]"},
        {"revision, finalized now", revised(edit), createdAt, "", "r1", createdAt, "live-finalization", "[]"},
        {"revision from its source", revised(edit), std::nullopt, "", "r1", "2026-03-03T08:00:00.000Z", "text-edit",
         at(edit, {"parents"}).compact()},
        {"source without time", revised(with(edit, {"createdAt"}, JSValue(5))), std::nullopt, "", "r1",
         "2026-03-01T10:00:00.000Z", "text-edit", at(edit, {"parents"}).compact()},
        {"no time at all", with(revised(with(edit, {"createdAt"}, std::nullopt)), {"startedAt"}, std::nullopt),
         std::nullopt, "Invalid transcript document."},
        // An empty id is kept as the text reference's id, which the schema refuses.
        {"revision id empty", with(detail(), {"transcriptRevisionId"}, JSValue("")), createdAt,
         "Invalid transcript document."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JSValue made;
        const std::string message =
            failure([&] { made = projectMeeting(c.meeting, JSObject{}, {}, c.createdAtArgument); });
        EXPECT_EQ(message, c.failure);
        // Skips the content checks for refused rows, and also for a row that wrongly succeeded and
        // has no expected ids or times.
        if (!message.empty() || !c.failure.empty()) continue;
        EXPECT_EQ(at(made, {"text", "ref", "id"}), JSValue(c.textId));
        const JSValue& revision = at(made, {"text", "value"});
        EXPECT_EQ(at(revision, {"createdAt"}), JSValue(c.revisionCreatedAt));
        // The snapshot shares the revision's time; it does not take one of its own.
        EXPECT_EQ(at(made, {"snapshot", "value", "createdAt"}), JSValue(c.revisionCreatedAt));
        EXPECT_EQ(at(revision, {"operation"}), JSValue(c.operation));
        EXPECT_EQ(at(revision, {"parents"}).compact(), c.parents);
        // The parents are listed a second time as provenance inputs, so the two must stay in step.
        EXPECT_EQ(at(revision, {"provenance", "inputs"}).compact(), c.parents);
    }
}

TEST(TranscriptDocumentBuilderTest, EmptyEnrichmentLeavesEveryAnnotationUnavailable) {
    // Enrichment that is null or plain text is treated like an empty object, not as an error.
    for (const JSValue& enrichment : {JSValue(JSObject{}), JSValue(nullptr), JSValue("x")}) {
        SCOPED_TRACE(enrichment.compact());
        const JSValue made = projectMeeting(detail(), enrichment);
        for (const char* kind : {"speakers", "chapters", "topics"}) {
            EXPECT_TRUE(at(made, {kind}).isNull());
            EXPECT_EQ(at(made, {"snapshot", "value", kind}).compact(),
                      R"({"availability":"unavailable","artifact":null,"reasonCode":"no-compatible-result"})");
        }
        const JSValue& snapshot = at(made, {"snapshot", "value"});
        EXPECT_EQ(at(snapshot, {"usability"}), JSValue("limited"));
        // The limitations come in a fixed order, speakers, chapters, topics, and the other tests
        // rely on it when they read them by index or compare whole lists.
        EXPECT_EQ(at(snapshot, {"limitations"}).compact(),
                  R"([{"capability":"speakers","code":"no-compatible-result","affectedText":[]},)"
                  R"({"capability":"chapters","code":"no-compatible-result","affectedText":[]},)"
                  R"({"capability":"topics","code":"no-compatible-result","affectedText":[]}])");
        // The text revision remains as the single input, since no annotation was projected.
        EXPECT_EQ(at(snapshot, {"provenance", "inputs"}).compact(), "[" + at(made, {"text", "ref"}).compact() + "]");
        EXPECT_EQ(at(made, {"reading", "groupingVersion"}), JSValue("source-segments-v1"));
        EXPECT_EQ(at(made, {"readIssues"}).compact(), "[]");
        EXPECT_EQ(at(made, {"audio"}).compact(), "[]");
    }
}

TEST(TranscriptDocumentBuilderTest, RecordCompatibilityDecidesWhatIsProjected) {
    // The chapter list is empty in every row, which shows that availability follows from the
    // status and not from the amount of content.
    auto chapters = [](std::string status) {
        return JSValue(JSObject{{"meetingId", JSValue(meetingId)},
                                {"suggestion", JSObject{{"id", JSValue("c-a1")},
                                                        {"status", JSValue(std::move(status))},
                                                        {"transcriptSha256", JSValue(transcriptSha)},
                                                        {"chapters", JSValue(JSValue::Array{})}}}});
    };
    struct Case {
        const char* name;
        JSValue enrichment;
        std::string chapters;  // availability, "" for unavailable
        std::string topics;
        std::vector<std::string> limitations;  // codes after the speakers one
    };
    // An incomplete record is still projected, as "partial", and adds a limitation, whereas a
    // failed one is dropped. "stale" is read by the truthy rule, so the text "yes" drops the
    // record and "" does not. The last three rows break one part of the record's identity each:
    // the meeting, the revision id (the original transcript has none) or the digest.
    const std::vector<Case> cases = {
        {"completed",
         JSObject{{"chapters", chapters("completed")}, {"topics", topicsWith({})}},
         "available",
         "available",
         {}},
        {"incomplete chapters",
         JSObject{{"chapters", chapters("incomplete")}},
         "partial",
         "",
         {"chapters:partial-coverage", "topics:no-compatible-result"}},
        {"failed chapters",
         JSObject{{"chapters", chapters("failed")}},
         "",
         "",
         {"chapters:no-compatible-result", "topics:no-compatible-result"}},
        {"stale text",
         JSObject{{"topics", with(topicsWith({}), {"stale"}, JSValue("yes"))}},
         "",
         "",
         {"chapters:no-compatible-result", "topics:no-compatible-result"}},
        {"stale empty text",
         JSObject{{"topics", with(topicsWith({}), {"stale"}, JSValue(""))}},
         "",
         "available",
         {"chapters:no-compatible-result"}},
        {"other meeting",
         JSObject{{"topics", with(topicsWith({}), {"meetingId"}, JSValue(sf::speakerUUID(2)))}},
         "",
         "",
         {"chapters:no-compatible-result", "topics:no-compatible-result"}},
        {"revision on the original",
         JSObject{{"topics", with(topicsWith({}), {"suggestion", "transcriptRevisionId"}, JSValue("r1"))}},
         "",
         "",
         {"chapters:no-compatible-result", "topics:no-compatible-result"}},
        {"other digest",
         JSObject{{"topics", with(topicsWith({}), {"suggestion", "transcriptSha256"}, JSValue(sf::fingerprint('e')))}},
         "",
         "",
         {"chapters:no-compatible-result", "topics:no-compatible-result"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JSValue made = projectMeeting(detail(), c.enrichment);
        const JSValue& snapshot = at(made, {"snapshot", "value"});
        EXPECT_EQ(at(snapshot, {"chapters", "availability"}), JSValue(c.chapters.empty() ? "unavailable" : c.chapters));
        EXPECT_EQ(at(snapshot, {"topics", "availability"}), JSValue(c.topics.empty() ? "unavailable" : c.topics));
        // An unavailable kind has no envelope at all, so the snapshot's availability and the
        // top-level member have to agree.
        EXPECT_EQ(at(made, {"chapters"}).isNull(), c.chapters.empty());
        EXPECT_EQ(at(made, {"topics"}).isNull(), c.topics.empty());
        std::vector<std::string> codes;
        for (const JSValue& limitation : *at(snapshot, {"limitations"}).array()) {
            codes.push_back(*at(limitation, {"capability"}).string() + ":" + *at(limitation, {"code"}).string());
        }
        // No row supplies speakers, so that limitation comes first every time and the table leaves
        // it out.
        std::vector<std::string> expected{"speakers:no-compatible-result"};
        expected.insert(expected.end(), c.limitations.begin(), c.limitations.end());
        EXPECT_EQ(codes, expected);
        if (!c.topics.empty()) {
            // The snapshot points to the annotation by the same reference that the envelope
            // carries.
            EXPECT_EQ(at(snapshot, {"topics", "artifact"}), at(made, {"topics", "ref"}));
        }
        // The snapshot lists the text and every projected annotation as inputs.
        std::size_t projected = (c.chapters.empty() ? 0 : 1) + (c.topics.empty() ? 0 : 1);
        EXPECT_EQ(at(snapshot, {"provenance", "inputs"}).array()->size(), 1 + projected);
        // Holds even for the "completed" row, because speakers are still missing there.
        EXPECT_EQ(at(snapshot, {"usability"}), JSValue("limited"));
    }
}

TEST(TranscriptDocumentBuilderTest, IncompleteRecognitionIsTheLastLimitation) {
    // Topics are supplied, so the annotation limitations are those of speakers and chapters; the
    // one about the text follows as the third, at index 2.
    const JSValue made = projectMeeting(detail(transcript({segment("s1", 0, 1000, "Hello world")}, "incomplete")),
                                        JSObject{{"topics", topicsWith({})}});
    const JSValue& limitations = at(made, {"snapshot", "value", "limitations"});
    // Checked with ASSERT because the next line reads index 2, which would throw on a shorter
    // list.
    ASSERT_EQ(limitations.array()->size(), 3u);
    EXPECT_EQ(at(limitations, {2}).compact(),
              R"({"capability":"text","code":"incomplete-recognition","affectedText":[]})");
}

TEST(TranscriptDocumentBuilderTest, SavedTranscriptFailuresPassThrough) {
    // Errors from reading the saved transcript keep their own message and are not replaced by the
    // general "Invalid transcript document.".
    EXPECT_EQ(failure([] { projectMeeting(detail(JSValue("not a transcript"))); }), "Invalid meeting generation data.");
    // The two segments are identical in every member, and yet they are refused and not merged into
    // one.
    EXPECT_EQ(failure([] {
                  projectMeeting(detail(transcript({segment("s1", 0, 1000, "a"), segment("s1", 0, 1000, "a")})));
              }),
              "The saved transcript has duplicate segments.");
}

// A read proves several kinds over one text revision made once; each proof
// must answer as a projection of its own, the last one (which takes the
// revision over), one asked for after it and a failure to make the revision
// included.
TEST(TranscriptDocumentBuilderTest, ProjectionsOfOneDetailAnswerAsEachProjectionAlone) {
    const JSValue evidence = passage("s1", 0, 5, "Hello", 0, 1000);
    // The order matters. The third entry cites segment s9, which does not exist, so its projection
    // fails after the revision has been made; the fourth must then still answer like the first,
    // unaffected by that failure.
    const std::vector<JSValue> enrichments = {
        JSObject{},
        JSObject{{"topics", topicsWith({evidence})}},
        JSObject{{"topics", topicsWith({passage("s9", 0, 5, "Hello", 0, 1000)})}},
        JSObject{},
    };
    struct Case {
        const char* name;
        JSValue meeting;
    };
    // The last three meetings allow no revision to be made, so each of the four calls has to
    // report the same error again, not just the first.
    const std::vector<Case> cases = {
        {"plain", detail()},
        {"a revision", detail(plainTranscript(), "rev-2")},
        {"incomplete recognition", detail(transcript({segment("s1", 0, 1000, "Hello world")}, "interrupted"))},
        {"not a transcript", detail(JSValue("not a transcript"))},
        {"duplicate segments", detail(transcript({segment("s1", 0, 1000, "a"), segment("s1", 0, 1000, "a")}))},
        {"no saved transcript", with(detail(), {"transcript"}, JSValue(nullptr))},
    };
    // Reduces a call to one text that can be compared: the printed document, or the message behind
    // "fails: ", so that a refusal cannot be confused with a result.
    const auto outcome = [](auto&& call) {
        std::string text;
        const std::string message = failure([&] { text = call().compact(); });
        return message.empty() ? text : "fails: " + message;
    };
    for (const Case& c : cases) {
        // Runs each meeting with a given time and with the time taken from the meeting. Within
        // this loop "at" is that time and hides the fixture's at().
        for (const std::optional<std::string>& at :
             {std::optional<std::string>(createdAt), std::optional<std::string>()}) {
            // Made once per meeting and time and kept through all enrichments, as the sharing is
            // what is being tested. It stands outside outcome(), so the constructor must not throw
            // for a bad meeting; the error has to appear in project().
            TranscriptDocumentBuilder::Projections projections(*c.meeting.object(), at);
            for (std::size_t k = 0; k < enrichments.size(); ++k) {
                const JSValue& enrichment = enrichments[k];
                // The third policy member alternates, true for the first and third enrichment, so
                // calls on the same shared revision also differ in policy and must not influence
                // each other.
                const TranscriptDocumentBuilder::Policy policy{std::nullopt, std::nullopt, k % 2 == 0};
                const std::string alone = outcome([&] { return projectMeeting(c.meeting, enrichment, policy, at); });
                const std::string shared =
                    outcome([&] { return projections.project(enrichment, policy, k + 2 >= enrichments.size()); });
                EXPECT_EQ(shared, alone) << c.name << " #" << k << (at ? " at createdAt" : " at the source's");
            }
        }
    }
}

}  // namespace
}  // namespace orvane
