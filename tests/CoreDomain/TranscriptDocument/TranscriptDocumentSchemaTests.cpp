/*
 * Runs JSON values through the transcript document schemas and checks which ones are accepted and,
 * for some, what the parse hands back. Rows of schema, JSON text and expected verdict go to one
 * shared checking function, while the whole-document test edits a parsed fixture and keeps its own
 * table of ready values. Rejection rows mostly sit beside an accepted row that differs in little,
 * so a refusal can be traced to one rule. The later tests also compare keys and compact text,
 * because a parse rebuilds objects in schema order, whatever order the input used. The JSON is
 * assembled by joining strings, so the fragments have to supply each other's commas and closing
 * brackets.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/TranscriptDocument/TranscriptDocumentSchema.hpp"
#include "TranscriptDocumentFixtures.hpp"

namespace orvane {
namespace document_schema_tests {

using namespace transcript_document_fixtures;
namespace Schema = TranscriptDocumentSchema;

// One row of a table: the schema to run, the JSON text to give it and whether the parse should
// succeed. The name does not own its characters, so rows use string literals, which last for the
// whole program.
struct SchemaCase {
    const char* name;
    DocumentSchema::Ptr schema;
    std::string json;
    bool accepted;
};

// Checks rows with EXPECT macros rather than ASSERT, so one wrong verdict does not hide the rows
// after it. The streamed name is what identifies the failing row, since the source location is the
// same for each of them.
void expectCases(const std::vector<SchemaCase>& cases) {
    for (const SchemaCase& c : cases) {
        // Parsing the JSON outside the macros keeps the two stages apart: an exception thrown here
        // fails the test instead of passing for a schema rejection.
        const JSValue value = JSValue::parse(c.json);
        if (c.accepted) {
            EXPECT_NO_THROW(c.schema->parse(value)) << c.name;
        } else {
            // The exception type matters: a row that throws something unrelated to
            // TranscriptDocumentInvalid fails, even though the value was refused.
            EXPECT_THROW(c.schema->parse(value), TranscriptDocumentInvalid) << c.name;
        }
    }
}

// Wraps text as a JSON string without escaping it, so the argument must hold no quote, backslash
// or control character. The callers pass repeated letters or digits.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Covers the small schemas that larger ones are built from. Timestamps are checked against the
// calendar, not just by shape: 2000 is a leap year because 400 divides it, while 1900 is not, so
// February 29 passes in the first and fails in the second. Seconds may be left out, but then a
// fraction is refused, as in 10:00.5.
TEST(TranscriptDocumentSchemaShared, ScalarsRangesProvenanceAndCoverage) {
    // Spliced into the accepted provenance row as its provider member. Its model fields are null,
    // so that row also shows that a provider may leave them unknown.
    const std::string provider = R"({"id":"x","model":null,"modelVersion":null,"location":"cloud"})";
    // Known coverage may have an empty scope and no units. Unknown coverage takes a reason
    // instead, and the row that adds a scope to it is refused.
    const std::string knownCoverage = R"({"knowledge":"known","planVersion":"p1","scope":[],"units":[]})";
    // Limits are tested on both sides: an id of 1000 characters passes and 1001 fails, a code of
    // 100 passes and 101 fails, a hash passes at 64 and fails at 63 and 65. A code may end with a
    // hyphen but not start with one. Equal range ends are valid, and time ranges take fractions
    // where text ranges do not. A confidence of 1.5 passes with a null scale and fails on 0 to 1;
    // a scale from 1 to 1 fails even though the value 1 lies on it.
    expectCases({
        {"leap day", Schema::timestamp(), R"("2024-02-29T10:00Z")", true},
        {"leap century with fraction and offset", Schema::timestamp(), R"("2000-02-29T23:59:59.123456+02:00")", true},
        {"no leap day in 2023", Schema::timestamp(), R"("2023-02-29T10:00Z")", false},
        {"no leap day in 1900", Schema::timestamp(), R"("1900-02-29T10:00Z")", false},
        {"April 31st", Schema::timestamp(), R"("2024-04-31T10:00Z")", false},
        {"hour 24", Schema::timestamp(), R"("2024-01-01T24:00Z")", false},
        {"no zone", Schema::timestamp(), R"("2024-01-01T10:00")", false},
        {"lower-case t and z", Schema::timestamp(), R"("2024-01-01t10:00z")", false},
        {"fraction without seconds", Schema::timestamp(), R"("2024-01-01T10:00.5Z")", false},
        {"surrounding space", Schema::timestamp(), R"(" 2024-01-01T10:00Z")", false},
        {"hash upper case", Schema::hash(), quoted(std::string(63, 'a') + "A"), false},
        {"hash of 63", Schema::hash(), quoted(std::string(63, 'a')), false},
        {"hash of 65", Schema::hash(), quoted(std::string(65, 'a')), false},
        {"hash of 64", Schema::hash(), quoted(sha('0')), true},
        {"id of 1000", Schema::id(), quoted(std::string(1000, 'x')), true},
        {"id of 1001", Schema::id(), quoted(std::string(1001, 'x')), false},
        {"empty id", Schema::id(), R"("")", false},
        {"code speaker-timeout", Schema::code(), R"("speaker-timeout")", true},
        {"code 2x", Schema::code(), R"("2x")", true},
        {"code -x", Schema::code(), R"("-x")", false},
        {"code Speaker", Schema::code(), R"("Speaker")", false},
        {"code a_b", Schema::code(), R"("a_b")", false},
        {"code a-", Schema::code(), R"("a-")", true},
        {"code a b", Schema::code(), R"("a b")", false},
        {"code with a non-ASCII letter", Schema::code(), "\"caf\xC3\xA9\"", false},
        {"code of 101", Schema::code(), quoted(std::string(101, 'a')), false},
        {"code of 100", Schema::code(), quoted(std::string(100, 'a')), true},
        {"time range equal", Schema::timeRange(), R"({"startMs":5,"endMs":5})", true},
        {"time range backwards", Schema::timeRange(), R"({"startMs":6,"endMs":5})", false},
        {"time range fraction", Schema::timeRange(), R"({"startMs":12.5,"endMs":20})", true},
        {"time range negative", Schema::timeRange(), R"({"startMs":-1,"endMs":20})", false},
        {"text range fraction", Schema::textRange(), R"({"start":1.5,"end":2})", false},
        {"text range empty", Schema::textRange(), R"({"start":2,"end":2})", true},
        {"confidence unscaled", Schema::confidence(), R"({"value":1.5,"scale":null,"kind":"speaker"})", true},
        {"confidence beyond its scale", Schema::confidence(),
         R"({"value":1.5,"scale":{"minimum":0,"maximum":1},"kind":"speaker"})", false},
        {"confidence on an empty scale", Schema::confidence(),
         R"({"value":1,"scale":{"minimum":1,"maximum":1},"kind":"speaker"})", false},
        {"provenance", Schema::provenance(), provenanceText(), true},
        {"provenance with a provider", Schema::provenance(),
         R"({"method":"recognized","producer":{"id":"p","version":"1"},"provider":)" + provider + R"(,"inputs":[)" +
             textRef + R"(],"configurationSha256":null,"promptSha256":null,"attemptId":"x"})",
         true},
        {"provenance without provider", Schema::provenance(),
         R"({"method":"projected","producer":{"id":"p","version":null},"inputs":[],"configurationSha256":null,"promptSha256":null,"attemptId":null})",
         false},
        {"artifact ref of an unknown kind", Schema::artifactRef(), refText("video", "v", 'a'), false},
        {"ref of another kind", Schema::ref("text"), refText("audio", "a", 'a'), false},
        {"known coverage, empty", Schema::coverage(Schema::textSelection()), knownCoverage, true},
        {"unknown coverage with a scope", Schema::coverage(Schema::textSelection()),
         R"({"knowledge":"unknown","reason":"legacy","scope":[]})", false},
        {"other knowledge", Schema::coverage(Schema::textSelection()), R"({"knowledge":"partial","reason":"legacy"})",
         false},
        {"selection without passages", Schema::textSelection(), selectionText(""), false},
    });
}

TEST(TranscriptDocumentSchemaShared, ComparesReferencesAndAddressesSegments) {
    const JSValue ref = JSValue::parse(textRef);
    // Parsed separately from the same text, so the match below has to come from comparing contents
    // rather than from shared storage.
    const JSValue copy = JSValue::parse(textRef);
    const JSValue otherSha = JSValue::parse(refText("text", "t1", 'b'));
    EXPECT_TRUE(Schema::sameRef(&ref, &copy));
    EXPECT_FALSE(Schema::sameRef(&ref, &otherSha));
    EXPECT_FALSE(Schema::sameRef(nullptr, &ref));
    // Two absent references do not match each other, so a caller cannot take "neither side has
    // one" to mean "both name the same artifact".
    EXPECT_FALSE(Schema::sameRef(nullptr, nullptr));
    const JSValue kindOnly = JSValue::parse(R"({"kind":"text"})");
    // Matching kinds are not enough: a reference that lacks its other members does not match a
    // complete one.
    EXPECT_FALSE(Schema::sameRef(&kindOnly, &ref));
    // A copy shares its original's members until it changes.
    const JSValue shared = ref;
    EXPECT_TRUE(Schema::sameRef(&ref, &shared));
    // Inside this test the local name hides the function changed that the document test calls.
    JSValue changed = ref;
    // Writing to the copy must detach it from ref. If both still shared their members, ref would
    // change too and the two comparisons below would wrongly find them equal. Both argument orders
    // are tried.
    changed.object()->set("sha256", JSValue(std::string(64, 'c')));
    EXPECT_FALSE(Schema::sameRef(&ref, &changed));
    EXPECT_FALSE(Schema::sameRef(&changed, &ref));

    // The key is a JSON array of track and segment id, with null standing in for an id that is not
    // there.
    EXPECT_EQ(Schema::addressKey(JSValue::parse(R"({"trackId":"mic"})")), R"(["mic",null])");
    EXPECT_EQ(Schema::addressKey(JSValue::parse(R"({"id":"s1","trackId":"mic"})")), R"(["mic","s1"])");
    // A passage gives the same key as the segment it points into, so passages can be looked up
    // among segments by key. The id is read from either id or segmentId, depending on the kind of
    // value.
    EXPECT_EQ(Schema::addressKey(JSValue::parse(passageText("s1", 0, 1))), R"(["mic","s1"])");
    // The key is the compact text of [trackId, id], escapes included.
    for (const char* id : {"plain", "with \"quotes\"", "back\\slash", "line\nbreak", "\x01", "caf\xC3\xA9", ""}) {
        // The tab put before each track id makes sure the first element needs escaping too, even
        // when the id itself is plain or empty.
        const JSValue segment(JSObject{{"id", JSValue(id)}, {"trackId", JSValue(std::string("t\t") + id)}});
        // The expected text comes from JSValue's own compact writer, so the key must escape
        // quotes, backslashes, control characters and non-ASCII letters exactly as that writer
        // does.
        EXPECT_EQ(Schema::addressKey(segment),
                  JSValue(JSValue::Array{JSValue(std::string("t\t") + id), JSValue(id)}).compact());
    }
    // Values that are not strings go into the key as their JSON text, so building a key does not
    // depend on the value having passed a schema first.
    EXPECT_EQ(Schema::addressKey(JSValue::parse(R"({"trackId":7,"segmentId":[1]})")), R"([7,[1]])");
}

// Covers the text side: word and run positions, uniqueness of ids, the link from segments to
// tracks, the size limit and audio assets.
TEST(TranscriptDocumentSchemaText, SegmentsRevisionsTracksAndAssets) {
    // Seven characters over 0 to 1000 ms, so word ranges may reach 7: a word at 5 to 8 runs past
    // the text.
    const auto words = [](const std::string& list) { return segmentText("s", "abcdefg", 0, 1000, "[" + list + "]"); };
    // Eleven characters from 100 to 1000 ms. The late start leaves room for a run that begins too
    // early, such as 50, without using a negative time, which would be refused for another reason.
    const auto runs = [](const std::string& list) {
        return segmentText("s", "hello world", 100, 1000, "null", R"(,"textRuns":[)" + list + "]");
    };
    // Timed from 50 to 200 ms. The same word is refused in a segment starting at 100 and accepted
    // in one starting at 50, which shows that the segment's own range is the bound.
    const std::string timedWord =
        R"({"id":"w","textRange":{"start":0,"end":3},"timing":{"meetingRange":{"startMs":50,"endMs":200},"origin":"recognizer"},"confidence":null})";
    // One character of four UTF-8 bytes that counts as two UTF-16 units. After the letter a, the
    // text is 3 units long and a range of 0 to 2 ends between the two halves. A run may not end
    // there, but a word may.
    const std::string emoji = "\xF0\x9F\x98\x80";
    std::string many;
    // Builds exactly 50000 segments, the largest accepted number. Each id differs, because two
    // segments with the same track and id would be refused whatever the count. The row that adds
    // segment x makes 50001 and so tests the limit alone.
    for (int index = 0; index < 50000; ++index) {
        if (index) many += ',';
        many +=
            R"({"id":"s)" + std::to_string(index) +
            R"(","trackId":"mic","text":"","meetingRange":{"startMs":0,"endMs":0},"timingQuality":"unknown","finality":"final","language":null,"confidence":null,"words":null,"providerUnit":null,"legacyIdentity":null})";
    }
    // A verified timeline needs entries in its mapping, so the empty list is refused.
    const std::string mapped = R"({"id":"mic","source":"microphone","asset":)" + refText("audio", "a1", 'b') +
                               R"(,"channels":[0],"timeline":{"quality":"verified","mapping":[]}})";
    // An unknown timeline may not carry a mapping member at all; even an empty list is refused.
    const std::string unknownWithMapping = R"({"id":"mic","source":"microphone","asset":)" +
                                           refText("audio", "a1", 'b') +
                                           R"(,"channels":[0],"timeline":{"quality":"unknown","mapping":[]}})";
    std::string asset = audioAssetText();
    // Edits a copy, so each row starts from the same valid asset. The text to replace must occur
    // in the fixture: if find returned npos, replace would throw std::out_of_range.
    const auto assetWith = [&asset](const std::string& from, const std::string& to) {
        std::string copy = asset;
        copy.replace(copy.find(from), from.size(), to);
        return copy;
    };
    // Words may touch, as 0-3 and 3-7 do, but not overlap, as 0-4 and 3-7 do. Runs may overlap in
    // time as long as their ends do not go back: ending at 300 then 400 passes, 400 then 300
    // fails. Zero duration is refused for a run but allowed for a segment or a word. A segment
    // whose track is absent passes only with a legacy identity. A null sample rate means no value
    // and passes, while 0 fails.
    expectCases({
        {"empty text, null words, no runs", Schema::textSegment(), segmentText("s", "", 0, 0), true},
        {"empty runs", Schema::textSegment(), segmentText("s", "", 0, 0, "null", R"(,"textRuns":[])"), false},
        {"words 0-3, 3-7", Schema::textSegment(), words(wordText("a", 0, 3) + "," + wordText("b", 3, 7)), true},
        {"words overlap", Schema::textSegment(), words(wordText("a", 0, 4) + "," + wordText("b", 3, 7)), false},
        {"empty word", Schema::textSegment(), words(wordText("a", 2, 2)), false},
        {"word past the text", Schema::textSegment(), words(wordText("a", 5, 8)), false},
        {"repeated word id", Schema::textSegment(), words(wordText("a", 0, 3) + "," + wordText("a", 3, 7)), false},
        {"word timed before its segment", Schema::textSegment(),
         segmentText("s", "abcdefg", 100, 1000, "[" + timedWord + "]"), false},
        {"word timed inside its segment", Schema::textSegment(),
         segmentText("s", "abcdefg", 50, 1000, "[" + timedWord + "]"), true},
        {"null-timed word outside the segment time", Schema::textSegment(),
         segmentText("s", "abcdefg", 5000, 6000, "[" + wordText("a", 0, 3) + "]"), true},
        {"run ending inside a surrogate pair", Schema::textSegment(),
         segmentText("s", "a" + emoji, 0, 1000, "null", R"(,"textRuns":[)" + runText("r", 0, 2, 0, 10) + "]"), false},
        {"word ending inside a surrogate pair", Schema::textSegment(),
         segmentText("s", "a" + emoji, 0, 1000, "[" + wordText("w", 0, 2) + "]"), true},
        {"run end goes back in time", Schema::textSegment(),
         runs(runText("a", 0, 5, 150, 400) + "," + runText("b", 6, 11, 200, 300)), false},
        {"runs overlapping in time", Schema::textSegment(),
         runs(runText("a", 0, 5, 150, 300) + "," + runText("b", 6, 11, 200, 400)), true},
        {"run before its segment", Schema::textSegment(), runs(runText("a", 0, 5, 50, 300)), false},
        {"run after its segment", Schema::textSegment(), runs(runText("a", 0, 5, 150, 1200)), false},
        {"run of zero duration", Schema::textSegment(), runs(runText("a", 0, 5, 300, 300)), false},
        {"segment of zero duration", Schema::textSegment(), segmentText("s", "x", 300, 300), true},
        {"word of zero duration", Schema::wordAlignment(),
         R"({"id":"w","textRange":{"start":0,"end":3},"timing":{"meetingRange":{"startMs":5,"endMs":5},"origin":"recognizer"},"confidence":null})",
         true},
        {"two segments, one track and id", Schema::textRevision(),
         revisionText(segmentText("s", "a", 0, 1) + "," + segmentText("s", "b", 1, 2)), false},
        {"segment of a missing track", Schema::textRevision(),
         revisionText(segmentText("s", "a", 0, 1), trackText("sys")), false},
        {"missing track with a legacy identity", Schema::textRevision(),
         revisionText(
             R"({"id":"s","trackId":"mic","text":"a","meetingRange":{"startMs":0,"endMs":1},"timingQuality":"unknown","finality":"final","language":null,"confidence":null,"words":null,"providerUnit":null,"legacyIdentity":{"source":"microphone","segmentId":"old"}})",
             trackText("sys")),
         true},
        {"two tracks with one id", Schema::textRevision(),
         revisionText(segmentText("s", "a", 0, 1), trackText() + "," + trackText()), false},
        {"50000 segments", Schema::textRevision(), revisionText(many), true},
        {"50001 segments", Schema::textRevision(), revisionText(many + "," + segmentText("x", "", 0, 0)), false},
        {"unknown timeline with a mapping", Schema::audioTrack(), unknownWithMapping, false},
        {"mapped timeline, empty mapping", Schema::audioTrack(), mapped, false},
        {"audio asset", Schema::audioAsset(), asset, true},
        {"sample rate 0", Schema::audioAsset(), assetWith(R"("sampleRateHz":48000)", R"("sampleRateHz":0)"), false},
        {"channel count 0", Schema::audioAsset(), assetWith(R"("channelCount":1)", R"("channelCount":0)"), false},
        {"sample rate null", Schema::audioAsset(), assetWith(R"("sampleRateHz":48000)", R"("sampleRateHz":null)"),
         true},
    });
}

// Covers what is attached to the text: who speaks, how that was detected, user corrections, topic
// overrides and the availability of each kind of annotation.
TEST(TranscriptDocumentSchemaAnnotations, AttributionsLabelsEvidenceAndOverrides) {
    const std::string acoustic = R"({"kind":"acoustic-intervals","intervals":[]})";
    // Left without its closing brace, so that one row can close it as it is and another can add an
    // empty spans list first. Leaving spans out is valid; an empty list is not.
    const std::string assignment =
        R"({"id":"as1","text":)" + selectionText(passageText("s1", 0, 11)) +
        R"(,"granularity":"segment","detected":{"status":"unknown","reasonCode":"x"},"detectionEvidence":{"kind":"none"},"correction":null)";
    // The counts agree with the lists: two evidence entries for a supportCount of 2 and no
    // conflicts for a conflictCount of 0. The two entries are identical, so repeated evidence is
    // accepted.
    const std::string provisional =
        R"({"policyVersion":"corroborated-turns-v1","attemptId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","transcriptSha256":")" +
        sha('a') +
        R"(","name":"Dana","supportCount":2,"conflictCount":0,"uncertainty":[],"evidence":[{"address":{"source":"microphone","segmentId":"s1","startMs":0,"endMs":400},"response":{"source":"microphone","segmentId":"s2","startMs":1000,"endMs":2000}},{"address":{"source":"microphone","segmentId":"s1","startMs":0,"endMs":400},"response":{"source":"microphone","segmentId":"s2","startMs":1000,"endMs":2000}}],"conflicts":[]})";
    // Places the given override inside a complete topic, so its action and label are the parts
    // that vary between rows.
    const auto topic = [](const std::string& override) {
        return R"({"id":"tp","detectedLabel":"Budget","override":{"value":)" + override +
               R"(,"editedAt":"2024-01-01T10:00Z"},"evidence":[]})";
    };
    const std::string topics = "{" + headerText() + R"(,"textRevision":)" + textRef + R"(,"topics":[)";
    const std::string topicsEnd = R"(],"coverage":{"knowledge":"unknown","reason":"legacy"}})";
    // A correction is narrower than an attribution: the reason code other passes as an attribution
    // and fails as a correction. An overlap may list no speakers, but an ambiguous result needs
    // candidates. An unavailable selection must give a reason, and one that was not requested must
    // not. A provisional member may be absent but not null. A rename needs a label, while a remove
    // may not have one.
    expectCases({
        {"ambiguous without candidates", Schema::attribution(), R"({"status":"ambiguous","candidates":[]})", false},
        {"overlap without speakers", Schema::attribution(), R"({"status":"overlap","speakers":[]})", true},
        {"assigned without its speaker", Schema::attribution(), R"({"status":"assigned","speakers":[]})", false},
        {"user correction", Schema::correction(), R"({"status":"unknown","reasonCode":"user-correction"})", true},
        {"other correction reason", Schema::correction(), R"({"status":"unknown","reasonCode":"other"})", false},
        {"other reason as an attribution", Schema::attribution(), R"({"status":"unknown","reasonCode":"other"})", true},
        {"unavailable without reason", Schema::annotationSelection("chapters"),
         R"({"availability":"unavailable","artifact":null})", false},
        {"unavailable with reason", Schema::annotationSelection("chapters"),
         R"({"availability":"unavailable","artifact":null,"reasonCode":"chapter-timeout"})", true},
        {"not requested with a reason", Schema::annotationSelection("chapters"),
         R"({"availability":"not-requested","artifact":null,"reasonCode":"x"})", false},
        {"partial with a null artifact", Schema::annotationSelection("chapters"),
         R"({"availability":"partial","artifact":null})", false},
        {"available of another kind", Schema::annotationSelection("chapters"),
         R"({"availability":"available","artifact":)" + refText("topics", "x", 'a') + "}", false},
        {"label without provisional", Schema::speakerAnnotations(), speakersText(labelText("L1")), true},
        {"label with null provisional", Schema::speakerAnnotations(),
         speakersText(labelText("L1", R"(,"provisional":null)")), false},
        {"label with a provisional name", Schema::speakerAnnotations(),
         speakersText(labelText("L1", R"(,"provisional":)" + provisional)), true},
        {"evidence none with intervals", Schema::speakerAnnotations(),
         speakersText(
             "",
             R"({"id":"as1","text":)" + selectionText(passageText("s1", 0, 11)) +
                 R"(,"granularity":"segment","detected":{"status":"unknown","reasonCode":"x"},"detectionEvidence":{"kind":"none","intervals":[]},"correction":null})"),
         false},
        {"acoustic evidence without intervals", Schema::speakerAnnotations(),
         speakersText(
             "",
             R"({"id":"as1","text":)" + selectionText(passageText("s1", 0, 11)) +
                 R"(,"granularity":"segment","detected":{"status":"unknown","reasonCode":"x"},"detectionEvidence":)" +
                 acoustic + R"(,"correction":null})"),
         false},
        {"assignment without spans", Schema::speakerAnnotations(), speakersText("", assignment + "}"), true},
        {"assignment with empty spans", Schema::speakerAnnotations(), speakersText("", assignment + R"(,"spans":[]})"),
         false},
        {"topic rename", Schema::topicAnnotations(),
         topics + topic(R"({"action":"rename","label":"Costs"})") + topicsEnd, true},
        {"topic remove with a label", Schema::topicAnnotations(),
         topics + topic(R"({"action":"remove","label":"Costs"})") + topicsEnd, false},
        {"topic rename without a label", Schema::topicAnnotations(),
         topics + topic(R"({"action":"rename"})") + topicsEnd, false},
    });
}

// Checks the rebuilt form of a provisional name as well as its acceptance, down to the order of
// the nested members.
TEST(TranscriptDocumentSchemaAnnotations, KeepsTheProvisionalNameAsItsReaderRebuildsIt) {
    // Members are written in the reverse of schema order here and in the two builders below, so an
    // output that merely kept the input order would fail the checks.
    const std::string anchor = R"({"endMs":400,"startMs":0,"segmentId":"s1","source":"microphone"})";
    const std::string exchange = R"({"response":)" + anchor + R"(,"address":)" + anchor + "}";
    // Keeps supportCount at 2 whatever evidence is passed, so the number of exchanges decides
    // whether the label is consistent.
    const auto label = [&](const std::string& policy, const std::string& evidence) {
        return labelText(
            "L1", R"(,"provisional":{"conflicts":[],"evidence":[)" + evidence +
                      R"(],"uncertainty":[],"conflictCount":0,"supportCount":2,"name":"Dana","transcriptSha256":")" +
                      sha('a') + R"(","attemptId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","policyVersion":")" + policy +
                      R"("})");
    };
    JSValue parsed = Schema::speakerAnnotations()->parse(
        JSValue::parse(speakersText(label("corroborated-turns-v1", exchange + "," + exchange))));
    // This reference and the one to provisional point into parsed, which therefore has to stay
    // alive and unmodified until the checks are done.
    const JSValue& stored = at(parsed, {"labels", std::size_t{0}});
    EXPECT_EQ(stored.object()->keys().back(), "provisional");
    const JSValue& provisional = *stored["provisional"];
    // The exact reverse of the order in which label wrote these nine members.
    EXPECT_EQ(provisional.object()->keys(),
              (std::vector<std::string>{"policyVersion", "attemptId", "transcriptSha256", "name", "supportCount",
                                        "conflictCount", "uncertainty", "evidence", "conflicts"}));
    // Comparing compact text covers order at two more levels: address before response, and source,
    // segmentId, startMs, endMs inside each.
    EXPECT_EQ(
        (*provisional["evidence"]->array())[0].compact(),
        R"({"address":{"source":"microphone","segmentId":"s1","startMs":0,"endMs":400},"response":{"source":"microphone","segmentId":"s1","startMs":0,"endMs":400}})");

    // The first label has enough evidence but another policy version. The second has the right
    // version but one exchange against a supportCount of 2.
    for (const std::string& bad : {speakersText(label("v2", exchange + "," + exchange)),
                                   speakersText(label("corroborated-turns-v1", exchange))}) {
        // A try block instead of EXPECT_THROW, because the message has to be read as well.
        // ADD_FAILURE is reached only if the parse returns normally.
        try {
            Schema::speakerAnnotations()->parse(JSValue::parse(bad));
            ADD_FAILURE() << "accepted";
        } catch (const TranscriptDocumentInvalid& error) {
            // Both rejections carry the same general message, so callers cannot learn from it
            // which rule was broken.
            EXPECT_EQ(error.message, "Invalid transcript document.");
        }
    }
}

// Starts from one valid document and changes one place per row, so that a refusal comes from that
// change.
TEST(TranscriptDocumentSchemaDocument, DocumentSnapshotBlocksAndConversation) {
    const JSValue document = JSValue::parse(documentText());
    // Passing nullopt removes the member at the path. The fixture is const and each call yields a
    // new value, so rows do not affect one another.
    const auto without = [&](const std::vector<PathStep>& path) { return changed(document, path, std::nullopt); };
    // Sets the member at the path to the parsed JSON, and can also add one, as the row with text
    // and extra does.
    const auto with = [&](const std::vector<PathStep>& path, const std::string& json) {
        return changed(document, path, JSValue::parse(json));
    };
    const std::string span =
        R"({"id":"b1","text":)" + selectionText(passageText("s1", 0, 11)) +
        R"(,"meetingRange":{"startMs":0,"endMs":1000},"attribution":{"status":"overlap","speakers":[]},"timingOrigin":"passage","corrected":false})";
    // The single turn refers to spans by id, so the ids passed in should name the span given
    // beside them; the accepted row pairs b1 with b1.
    const auto conversation = [&](const std::string& version, const std::string& spanJson, const std::string& spanIds) {
        return R"({"schemaVersion":1,"groupingVersion":")" + version + R"(","spans":[)" + spanJson +
               R"(],"turns":[{"id":"tu1","spanIds":)" + spanIds +
               R"(,"role":"contribution","boundaryReason":"start"}],"paragraphs":[]})";
    };
    std::string corrected = span;
    // The 17 characters replaced are the whole of "corrected":false. The result holds the number
    // 0, which must not pass for a boolean.
    corrected.replace(corrected.find(R"("corrected":false)"), 17, R"("corrected":0)");
    // Carries a speaker and an attribution together, which a dialogue block allows. The end of
    // this test parses it again to see that neither is dropped.
    const std::string dialogueWithBoth =
        R"({"id":"b3","text":)" + selectionText(passageText("s2", 0, 12)) +
        R"(,"meetingRange":{"startMs":1000,"endMs":2000},"kind":"dialogue-block","speaker":)" + speakerText("L1") +
        R"(,"attribution":{"status":"unknown","reasonCode":"no-speaker"}})";
    // For a speaker turn the attribution does not make up for the absent speaker, so this block is
    // refused.
    const std::string turnWithoutSpeaker =
        R"({"id":"b4","text":)" + selectionText(passageText("s2", 0, 12)) +
        R"(,"meetingRange":{"startMs":1000,"endMs":2000},"kind":"speaker-turn","attribution":{"status":"unknown","reasonCode":"no-speaker"}})";
    const std::string otherKind =
        R"({"id":"b5","text":)" + selectionText(passageText("s2", 0, 12)) +
        R"(,"meetingRange":{"startMs":1000,"endMs":2000},"kind":"monologue","attribution":{"status":"unknown","reasonCode":"no-speaker"}})";

    // Holds a parsed value instead of JSON text, since the rows come from editing a document, and
    // needs no schema member because the loop runs the document schema on each row.
    struct Case {
        const char* name;
        JSValue value;
        bool accepted;
    };
    // Absent and null differ: speakers may be null but not left out. Unknown members are refused
    // rather than dropped, as the text entry with a third member shows. The conversation's
    // grouping version is fixed, while a reading without blocks takes any. The schema version must
    // be the number 1, not 2 and not the text "1".
    const std::vector<Case> cases = {
        {"the fixture", document, true},
        {"without conversation and diarization", without({"diarization"}), true},
        {"without speakers", without({"speakers"}), false},
        {"speakers null", with({"speakers"}, "null"), true},
        {"schema version 2", with({"schemaVersion"}, "2"), false},
        {"schema version as text", with({"schemaVersion"}, R"("1")"), false},
        {"an entry with a third member", with({"text", "extra"}, "1"), false},
        {"a text entry with an audio ref", with({"text", "ref"}, refText("audio", "t1", 'a')), false},
        {"a conversation", with({"conversation"}, conversation("conversation-v1", span, R"(["b1"])")), true},
        {"another grouping version", with({"conversation"}, conversation("conversation-v2", span, R"(["b1"])")), false},
        {"a turn without span ids", with({"conversation"}, conversation("conversation-v1", span, "[]")), false},
        {"corrected 0", with({"conversation"}, conversation("conversation-v1", corrected, R"(["b1"])")), false},
        {"a limitation of playback with no text",
         with({"snapshot", "value", "limitations"},
              R"([{"capability":"playback","code":"no-audio","affectedText":[]}])"),
         true},
        {"a read issue of text",
         with({"readIssues"}, R"([{"artifact":)" + textRef + R"(,"capability":"text","code":"missing"}])"), false},
        {"a read issue of chapters",
         with({"readIssues"}, R"([{"artifact":)" + textRef + R"(,"capability":"chapters","code":"changed"}])"), true},
        {"no blocks, any grouping", with({"reading"}, R"({"groupingVersion":"anything-at-all","blocks":[]})"), true},
        {"speaker turn without speaker", with({"reading", "blocks"}, "[" + turnWithoutSpeaker + "]"), false},
        {"dialogue block with speaker and attribution", with({"reading", "blocks"}, "[" + dialogueWithBoth + "]"),
         true},
        {"a block of another kind", with({"reading", "blocks"}, "[" + otherKind + "]"), false},
    };
    for (const Case& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(Schema::document()->parse(c.value)) << c.name;
        } else {
            EXPECT_THROW(Schema::document()->parse(c.value), TranscriptDocumentInvalid) << c.name;
        }
    }
    const JSValue both = Schema::readingBlock()->parse(JSValue::parse(dialogueWithBoth));
    // Equal compact text shows that the parse kept each member and its order. This works because
    // dialogueWithBoth is already written in schema order.
    EXPECT_EQ(both.compact(), JSValue::parse(dialogueWithBoth).compact());
}

TEST(TranscriptDocumentSchemaDocument, RebuildsEveryObjectInSchemaOrder) {
    JSValue document = JSValue::parse(documentText());
    // Reverse the members of the text revision; the parse puts them back.
    JSValue& revision = at(document, {"text", "value"});
    // Filled separately, because the loop is still reading the members it will replace.
    JSObject reversed;
    const JSObject& original = *revision.object();
    // The decrement happens inside the condition, so three members are visited as 2, 1, 0. An
    // unsigned index could not use a test for being at least 0, which would never fail.
    for (std::size_t index = original.count(); index-- > 0;)
        reversed.set(original.keys()[index], original.values()[index]);
    // Writes through the reference into document itself. The members that original refers to are
    // replaced here, so original must not be used after this line.
    revision = JSValue(std::move(reversed));
    // The expected side is the fixture text without a schema parse, so this also requires
    // documentText to list its members in schema order at each level.
    EXPECT_EQ(Schema::document()->parse(document).compact(), JSValue::parse(documentText()).compact());
}

}  // namespace document_schema_tests
}  // namespace orvane
