/*
 * Checks the rules that tie the parts of a transcript document together: identities, passages,
 * speakers, conversation, chapters, assignments and provisional names. A table case edits the
 * fixture document so that it breaks or keeps a rule, and states the message expected, where an
 * empty message means a pass. expectOutcomes sends the case through the schema and then the
 * reference check, first as parsed and then with equal objects shared, so the result must not
 * depend on shared storage. A separate test takes text segmentation away to see which documents
 * need it.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferences.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferencesDetail.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentSchema.hpp"
#include "CoreJS/JSIntl.hpp"
#include "TranscriptDocumentFixtures.hpp"

namespace orvane {
namespace document_references_tests {

using namespace transcript_document_fixtures;

// One change to a document. The path must end in a member name, because changed sets a member on
// the parent object.
struct Edit {
    std::vector<PathStep> path;
    std::string json;  // "" removes the member
};

// Edits are applied in order, each to the result of the one before, so a later path may go through
// something an earlier edit put in.
JSValue edited(std::vector<Edit> edits, const std::string& base = documentText()) {
    JSValue document = JSValue::parse(base);
    for (const Edit& edit : edits) {
        // An empty string and the text null differ: the first takes the member out, the second
        // leaves it present with a JSON null.
        document = changed(std::move(document), edit.path,
                           edit.json.empty() ? std::nullopt : std::optional<JSValue>(JSValue::parse(edit.json)));
    }
    return document;
}

// The message of the first broken rule, or "" when the document passes. The
// document must pass the schema first, as at every call site.
std::string outcome(const JSValue& document) {
    // The reference check receives the schema's output and not the raw document.
    JSValue parsed;
    try {
        parsed = TranscriptDocumentSchema::document()->parse(document);
    } catch (const TranscriptDocumentInvalid&) {
        // A text that no case expects, so a document the schema refuses shows up as a failure and
        // is not mistaken for a broken reference rule.
        return "(refused by the schema)";
    }
    // Only TranscriptDocumentInvalid becomes a message; another exception leaves the function,
    // which the segmentation test relies on check to do as well.
    try {
        TranscriptDocumentReferences::check(parsed);
        return "";
    } catch (const TranscriptDocumentInvalid& error) {
        return error.message;
    }
}

struct ReferenceCase {
    // Printed on failure, since a loop over a table gives a case no source line of its own.
    const char* name;
    JSValue document;
    std::string message;
};

// The same value with every object a copy of the first one that prints
// alike, so equal members share what they hold, as in a built document.
JSValue sharingAlike(const JSValue& value, std::unordered_map<std::string, JSValue>& first) {
    // Works from the leaves up: members are rebuilt before their object is printed, so when two
    // objects are found alike their insides are already shared. Arrays are rebuilt but not looked
    // up in the map.
    if (const JSValue::Array* elements = value.array()) {
        JSValue::Array out;
        for (const JSValue& element : *elements) out.push_back(sharingAlike(element, first));
        return JSValue(std::move(out));
    }
    // A value that is neither array nor object is a scalar and goes back unchanged.
    const JSObject* object = value.object();
    if (!object) return value;
    JSObject out;
    for (auto [key, member] : object->entries()) out.set(key, sharingAlike(member, first));
    JSValue built(std::move(out));
    // try_emplace keeps an existing entry, so what comes back is the first object with this
    // printed form. A second textRef object, for example, is returned as a copy of the first one.
    return first.try_emplace(built.compact(), built).first->second;
}

// Each case as parsed, where nothing is shared, and with equal members shared.
void expectOutcomes(const std::vector<ReferenceCase>& cases) {
    for (const ReferenceCase& c : cases) {
        EXPECT_EQ(outcome(c.document), c.message) << c.name;
        // A new map for each case keeps objects of one document from being shared into another.
        std::unordered_map<std::string, JSValue> first;
        EXPECT_EQ(outcome(sharingAlike(c.document, first)), c.message) << c.name << ", members shared";
    }
}

// Same kind and id as textRef with a different hash, so the cases using it show that refs are
// compared by hash as well as by id.
const std::string otherTextRef = refText("text", "t1", '9');
// The fixture has no chapters, so this ref appears only in documents that a case has edited.
const std::string chaptersRef = refText("chapters", "ch1", '7');
const std::string notRequested = R"({"availability":"not-requested","artifact":null})";

// The last argument is a list of raw members without braces, and it has to supply the kind. The
// meeting range stays 0 to 1000 whatever passage is given, so it says nothing about when the
// passage was spoken.
std::string blockText(std::string_view id, const std::string& passage, const std::string& who) {
    return R"({"id":")" + std::string(id) + R"(","text":)" + selectionText(passage) +
           R"(,"meetingRange":{"startMs":0,"endMs":1000},)" + who + "}";
}
// Names no speaker, which keeps the speaker rules out of cases about passages.
std::string unknownBlock(std::string_view id, const std::string& passage) {
    return blockText(id, passage,
                     R"("kind":"dialogue-block","attribution":{"status":"unknown","reasonCode":"no-speaker"})");
}

// Covers the snapshot's slots, meeting identity, read issues, label identity and the passages and
// speakers of the reading blocks.
TEST(TranscriptDocumentReferencesCheck, FixtureAndDocumentRules) {
    // A complete entry with empty lists, so adding it breaks only the match with the snapshot's
    // empty slot.
    const std::string chaptersEntry =
        R"({"ref":)" + chaptersRef + R"(,"value":{)" + headerText() + R"(,"textRevision":)" + textRef +
        R"(,"chapters":[],"unsectioned":[],"coverage":{"knowledge":"unknown","reason":"legacy"}}})";
    // Names chapters while the document still holds none, so a case using it passes only with a
    // fitting read issue.
    const std::string chaptersSlot = R"({"availability":"available","artifact":)" + chaptersRef + "}";
    // An issue explains a missing annotation only when ref and capability both match, so the cases
    // below vary the two separately.
    const auto issue = [](const std::string& ref, const char* capability) {
        return R"([{"artifact":)" + ref + R"(,"capability":")" + capability + R"(","code":"unreadable"}])";
    };
    // The fixture's own snapshot as an input of its text, which would make the two depend on each
    // other.
    const std::string snapshotInput = R"([)" + refText("snapshot", "n1", 'f') + "]";
    // The audio case breaks two rules, another meeting and a passage 0 to 13 in a text of 12, so
    // its message fixes which is reported first. The missing speakers case empties the blocks
    // because b1 would otherwise lack its speaker too. L9 is used in two blocks after a valid L1,
    // so neither an earlier success nor a repeated speaker may hide the failure. The emoji is four
    // UTF-8 bytes but two UTF-16 units, so 0 to 2 is its full range.
    expectOutcomes({
        {"the fixture", edited({}), ""},
        {"snapshot of another text", edited({{{"snapshot", "value", "textRevision"}, otherTextRef}}),
         "Snapshot text identity does not match."},
        {"audio of another meeting before a bad passage",
         edited({{{"audio", std::size_t{0}, "value"}, audioAssetText("m2")},
                 {{"reading", "blocks"}, "[" + unknownBlock("b9", passageText("s2", 0, 13)) + "]"}}),
         "Transcript artifacts belong to different meetings."},
        {"speakers present without their slot", edited({{{"snapshot", "value", "speakers"}, notRequested}}),
         "Snapshot annotation identity does not match."},
        {"speakers of another text", edited({{{"speakers", "value", "textRevision"}, otherTextRef}}),
         "Snapshot annotation identity does not match."},
        {"speakers slot naming other speakers",
         edited({{{"snapshot", "value", "speakers", "artifact"}, refText("speakers", "sp2", 'd')}}),
         "Snapshot annotation identity does not match."},
        {"speakers missing without a read issue", edited({{{"speakers"}, "null"}, {{"reading", "blocks"}, "[]"}}),
         "Missing annotation needs an explicit read issue."},
        {"chapters slot empty and chapters null", edited({}), ""},
        {"chapters named, missing, explained",
         edited({{{"snapshot", "value", "chapters"}, chaptersSlot}, {{"readIssues"}, issue(chaptersRef, "chapters")}}),
         ""},
        {"chapters explained by a topics issue",
         edited({{{"snapshot", "value", "chapters"}, chaptersSlot}, {{"readIssues"}, issue(chaptersRef, "topics")}}),
         "Missing annotation needs an explicit read issue."},
        {"chapters explained by an issue of another sha256",
         edited({{{"snapshot", "value", "chapters"}, chaptersSlot},
                 {{"readIssues"}, issue(refText("chapters", "ch1", '8'), "chapters")}}),
         "Missing annotation needs an explicit read issue."},
        {"chapters present with an empty slot", edited({{{"chapters"}, chaptersEntry}}),
         "Snapshot annotation identity does not match."},
        {"a limitation on another revision",
         edited({{{"snapshot", "value", "limitations"},
                  R"([{"capability":"speakers","code":"late","affectedText":[)" +
                      selectionText(passageText("s1", 0, 1), otherTextRef) + "]}]"}}),
         "Annotation targets a different transcript revision."},
        {"text made from the snapshot", edited({{{"text", "value", "provenance", "inputs"}, snapshotInput}}),
         "Transcript annotations cannot depend on their containing snapshot."},
        {"two labels of one speaker",
         edited({{{"speakers", "value", "labels"}, "[" + labelText("L1") + "," + labelText("L1") + "]"}}),
         "Duplicate speaker identity."},
        {"one local id under two diarizations",
         edited({{{"speakers", "value", "labels"},
                  "[" + labelText("L1") + R"(,{"speaker":)" + speakerText("L1", refText("diarization", "d2", 'c')) +
                      R"(,"anonymousLabel":"Speaker 2","introduction":null,"userName":null}])"}}),
         ""},
        {"speakers null, a speaker turn",
         edited({{{"speakers"}, "null"}, {{"snapshot", "value", "speakers"}, notRequested}}),
         "Speaker attribution has no matching scoped identity."},
        {"speakers null, an unknown dialogue block",
         edited({{{"speakers"}, "null"},
                 {{"snapshot", "value", "speakers"}, notRequested},
                 {{"reading", "blocks"}, "[" + unknownBlock("b2", passageText("s2", 0, 12)) + "]"}}),
         ""},
        {"a speaker with no identity after one with an identity",
         edited(
             {{{"reading", "blocks"},
               "[" +
                   blockText("b1", passageText("s1", 0, 11),
                             R"("kind":"speaker-turn","speaker":)" + speakerText("L1")) +
                   "," +
                   blockText("b3", passageText("s2", 0, 5), R"("kind":"speaker-turn","speaker":)" + speakerText("L9")) +
                   "," +
                   blockText("b4", passageText("s2", 5, 12),
                             R"("kind":"speaker-turn","speaker":)" + speakerText("L9")) +
                   "]"}}),
         "Speaker attribution has no matching scoped identity."},
        {"a speaker outside the annotation's diarizations",
         edited({{{"speakers", "value", "diarization"}, "[" + refText("diarization", "d2", 'c') + "]"}}),
         "Speaker attribution has no matching scoped identity."},
        {"a passage to the end of its text",
         edited({{{"reading", "blocks"}, "[" + unknownBlock("b", passageText("s2", 0, 12)) + "]"}}), ""},
        {"a passage one unit longer",
         edited({{{"reading", "blocks"}, "[" + unknownBlock("b", passageText("s2", 0, 13)) + "]"}}),
         "Transcript passage does not exist."},
        {"a passage on another track",
         edited({{{"reading", "blocks"}, "[" + unknownBlock("b", passageText("s2", 0, 1, "sys")) + "]"}}),
         "Transcript passage does not exist."},
        {"a block on another sha256",
         edited(
             {{{"reading", "blocks"},
               R"([{"id":"b","text":)" + selectionText(passageText("s2", 0, 1), otherTextRef) +
                   R"(,"meetingRange":{"startMs":0,"endMs":1},"kind":"dialogue-block","attribution":{"status":"unknown","reasonCode":"x"}}])"}}),
         "Annotation targets a different transcript revision."},
        {"an emoji counts two units",
         edited({{{"reading", "blocks"}, "[" + unknownBlock("b", passageText("e", 0, 2)) + "]"}},
                documentText(helloSegment + "," + secondSegment + "," + segmentText("e", "\xF0\x9F\x98\x80", 0, 1))),
         ""},
    });
}

// Spans copied from the fixture's blocks: b1 (speaker L1) and b2 (unknown).
std::string spanText(std::string_view id, const std::string& passage, const std::string& attribution,
                     bool corrected = false) {
    // The id decides the time: b1 gets 0 to 1000 and any other id 1000 to 2000, the ranges of the
    // fixture's blocks. That way a span with the id x2 still has the timing of b2 and differs from
    // it in the id alone.
    return R"({"id":")" + std::string(id) + R"(","text":)" + selectionText(passage) + R"(,"meetingRange":{"startMs":)" +
           (id == "b1" ? std::string("0,\"endMs\":1000") : std::string("1000,\"endMs\":2000")) + R"(},"attribution":)" +
           attribution + R"(,"timingOrigin":"passage","corrected":)" + (corrected ? "true" : "false") + "}";
}
// Has to name the same speaker as block b1, since a span must keep the attribution of its block.
// The assignment cases use it as the detected speaker too.
const std::string assignedL1 = R"({"status":"assigned","speaker":)" + speakerText("L1") + "}";
// Repeats the status and reason of b2 in blocksText, so the two have to be kept in step.
const std::string unknownNoSpeaker = R"({"status":"unknown","reasonCode":"no-speaker"})";
const std::string spanB1 = spanText("b1", passageText("s1", 0, 11), assignedL1);
const std::string spanB2 = spanText("b2", passageText("s2", 0, 12), unknownNoSpeaker);

// Writes a contribution. Extra begins with a comma and can add a contextSpeaker, or an asideOf,
// which this role may not have.
std::string turnText(std::string_view id, std::string_view spanIds, std::string_view extra = "") {
    return R"({"id":")" + std::string(id) + R"(","spanIds":)" + std::string(spanIds) + std::string(extra) +
           R"(,"role":"contribution","boundaryReason":"start"})";
}
// The last argument is the id of another turn. It is not checked here, so a case can name the
// aside itself or a turn that does not exist.
std::string asideText(std::string_view id, std::string_view spanIds, std::string_view of) {
    return R"({"id":")" + std::string(id) + R"(","spanIds":)" + std::string(spanIds) +
           R"(,"role":"aside","asideOf":")" + std::string(of) + R"(","boundaryReason":"aside"})";
}
// The span ids are a whole JSON array, brackets included, as they are for turns.
std::string paragraphText(std::string_view id, std::string_view turnId, std::string_view spanIds) {
    return R"({"id":")" + std::string(id) + R"(","turnId":")" + std::string(turnId) + R"(","spanIds":)" +
           std::string(spanIds) + "}";
}
// Puts b1 in tu1 and p1, and b2 in tu2 and p2. With these as defaults, a case can replace just the
// part it is about.
const std::string turnsBoth = "[" + turnText("tu1", R"(["b1"])") + "," + turnText("tu2", R"(["b2"])") + "]";
const std::string paragraphsBoth =
    "[" + paragraphText("p1", "tu1", R"(["b1"])") + "," + paragraphText("p2", "tu2", R"(["b2"])") + "]";

JSValue withConversation(const std::string& spans, const std::string& turns = turnsBoth,
                         const std::string& paragraphs = paragraphsBoth, std::vector<Edit> more = {}) {
    // The conversation goes in as the last edit, after the changes passed in more. The fixture has
    // no such member, so this step creates it.
    more.push_back({{"conversation"},
                    R"({"schemaVersion":1,"groupingVersion":"conversation-v1","spans":[)" + spans + R"(],"turns":)" +
                        turns + R"(,"paragraphs":)" + paragraphs + "}"});
    return edited(std::move(more));
}

// Some documents break a later rule besides the one named. Leaving b2 out of the turns also leaves
// the default paragraph p2 without its turn tu2, yet the expected message is about the unassigned
// span, so turns are settled before paragraphs.
TEST(TranscriptDocumentReferencesCheck, ConversationRegroupsTheBlocks) {
    const std::string both = spanB1 + "," + spanB2;
    // Begins with a comma, because turnText splices it in directly after the span ids.
    const std::string context = R"(,"contextSpeaker":)" + speakerText("L1");
    // A second speaker L2 whose turn is block b2.
    JSValue twoSpeakers = withConversation(
        spanB1 + "," +
            spanText("b2", passageText("s2", 0, 12), R"({"status":"assigned","speaker":)" + speakerText("L2") + "}"),
        "[" + turnText("tu1", R"(["b1","b2"])", context) + "]",
        "[" + paragraphText("p1", "tu1", R"(["b1","b2"])") + "]",
        {{{"speakers", "value", "labels"}, "[" + labelText("L1") + "," + labelText("L2") + "]"}});
    // An array element is replaced through at, because an Edit has to end in a member name. The
    // block must change along with the span: if b2 stayed unknown here, a span assigned to L2
    // would break the attribution rule as well.
    at(twoSpeakers, {"reading", "blocks", std::size_t{1}}) = JSValue::parse(
        R"({"id":"b2","text":)" + selectionText(passageText("s2", 0, 12)) +
        R"(,"meetingRange":{"startMs":1000,"endMs":2000},"kind":"speaker-turn","speaker":)" + speakerText("L2") + "}");

    // An aside must point at another turn that exists and is a contribution, so two asides naming
    // each other fail on the role and not on existence. A context speaker needs a span of that
    // speaker in the same turn: L1 over b1 and b2 passes because b1 is L1, while over b2 alone it
    // has no anchor. An unknown span marked as corrected refuses the context with a message of its
    // own. Paragraphs must show each span once, under the turn that holds it.
    expectOutcomes({
        {"a faithful conversation", withConversation(both), ""},
        {"two spans with one id", withConversation(spanB1 + "," + spanB1, "[]", "[]"),
         "Duplicate conversation identity."},
        {"two turns with one id",
         withConversation(both, "[" + turnText("tu1", R"(["b1"])") + "," + turnText("tu1", R"(["b2"])") + "]"),
         "Duplicate conversation identity."},
        {"a block left out",
         withConversation(spanB1, "[" + turnText("tu1", R"(["b1"])") + "]",
                          "[" + paragraphText("p1", "tu1", R"(["b1"])") + "]"),
         "Conversation must preserve every evidence span."},
        {"a span of another id",
         withConversation(spanB1 + "," + spanText("x2", passageText("s2", 0, 12), unknownNoSpeaker)),
         "Conversation cannot change its evidence text, timing or attribution."},
        {"a speaker turn made unknown",
         withConversation(spanText("b1", passageText("s1", 0, 11), unknownNoSpeaker) + "," + spanB2),
         "Conversation cannot change its evidence text, timing or attribution."},
        {"a span with other text", withConversation(spanText("b1", passageText("s1", 0, 5), assignedL1) + "," + spanB2),
         "Conversation cannot change its evidence text, timing or attribution."},
        {"an aside of itself",
         withConversation(both, "[" + turnText("tu1", R"(["b1"])") + "," + asideText("tu2", R"(["b2"])", "tu2") + "]"),
         "Invalid conversation aside relationship."},
        {"an aside of nothing",
         withConversation(both, "[" + turnText("tu1", R"(["b1"])") + "," + asideText("tu2", R"(["b2"])", "tu9") + "]"),
         "Invalid conversation aside relationship."},
        {"a contribution with asideOf",
         withConversation(both, "[" + turnText("tu1", R"(["b1"])") + "," +
                                    turnText("tu2", R"(["b2"])", R"(,"asideOf":"tu1")") + "]"),
         "Invalid conversation aside relationship."},
        {"an aside of an aside",
         withConversation(
             both, "[" + asideText("tu1", R"(["b1"])", "tu2") + "," + asideText("tu2", R"(["b2"])", "tu1") + "]"),
         "An aside must refer to a main contribution."},
        {"an aside of a contribution",
         withConversation(both, "[" + turnText("tu1", R"(["b1"])") + "," + asideText("tu2", R"(["b2"])", "tu1") + "]"),
         ""},
        {"a span in two turns",
         withConversation(both, "[" + turnText("tu1", R"(["b1"])") + "," + turnText("tu2", R"(["b2","b1"])") + "]"),
         "Conversation spans must belong to exactly one turn."},
        {"a span id that names no span", withConversation(both, "[" + turnText("tu1", R"(["b1","b9"])") + "]"),
         "Conversation spans must belong to exactly one turn."},
        {"a context over a corrected unknown span",
         withConversation(spanB1 + "," + spanText("b2", passageText("s2", 0, 12), unknownNoSpeaker, true),
                          "[" + turnText("tu1", R"(["b1"])") + "," + turnText("tu2", R"(["b2"])", context) + "]"),
         "Conversation context cannot override an explicit uncertain correction."},
        {"a context over two speakers", twoSpeakers,
         "Conversation context cannot combine different supported speakers."},
        {"a context without an anchor",
         withConversation(both, "[" + turnText("tu1", R"(["b1"])") + "," + turnText("tu2", R"(["b2"])", context) + "]"),
         "Conversation context requires a supported speaker anchor."},
        {"a context anchored on its speaker",
         withConversation(both, "[" + turnText("tu1", R"(["b1","b2"])", context) + "]",
                          "[" + paragraphText("p1", "tu1", R"(["b1","b2"])") + "]"),
         ""},
        {"a span in no turn", withConversation(both, "[" + turnText("tu1", R"(["b1"])") + "]"),
         "Conversation contains unassigned spans."},
        {"two paragraphs with one id",
         withConversation(
             both, turnsBoth,
             "[" + paragraphText("p1", "tu1", R"(["b1"])") + "," + paragraphText("p1", "tu2", R"(["b2"])") + "]"),
         "Invalid conversation paragraph identity."},
        {"a paragraph of no turn",
         withConversation(both, turnsBoth, "[" + paragraphText("p1", "tu9", R"(["b1"])") + "]"),
         "Invalid conversation paragraph identity."},
        {"a paragraph showing another turn's span",
         withConversation(both, turnsBoth, "[" + paragraphText("p1", "tu1", R"(["b2"])") + "]"),
         "Conversation paragraph does not match its turn."},
        {"a span shown twice",
         withConversation(
             both, turnsBoth,
             "[" + paragraphText("p1", "tu1", R"(["b1"])") + "," + paragraphText("p2", "tu1", R"(["b1"])") + "]"),
         "Conversation paragraph does not match its turn."},
        {"a span shown by no paragraph",
         withConversation(both, turnsBoth, "[" + paragraphText("p1", "tu1", R"(["b1"])") + "]"),
         "Conversation contains undisplayed spans."},
    });
}

// Segments s1 "hello world", s3 provisional, s2 "Second part.", s4 only spaces.
const std::string chapterSegments = helloSegment + "," +
                                    segmentText("s3", "draft", 1000, 1000, "null", "", "provisional") + "," +
                                    secondSegment + "," + segmentText("s4", "   ", 2000, 2000);

// Each string holds the passages of one chapter, and ids follow the position: c0, c1 and so on.
// The meeting range is a fixed 0 to 1, so the cases differ in their text selection and not in
// time.
JSValue withChapters(const std::vector<std::string>& chapters, const std::string& unsectioned = "") {
    std::string list;
    for (std::size_t index = 0; index < chapters.size(); ++index) {
        if (index) list += ",";
        list += R"({"id":"c)" + std::to_string(index) + R"(","detectedHeading":"Part","headingOverride":null,"text":)" +
                selectionText(chapters[index]) + R"(,"meetingRange":{"startMs":0,"endMs":1}})";
    }
    // Slot and entry are edited together, since an entry that no slot names would fail on its
    // identity instead. A partial slot names its artifact just as an available one does.
    return edited({{{"snapshot", "value", "chapters"}, R"({"availability":"partial","artifact":)" + chaptersRef + "}"},
                   {{"chapters"},
                    R"({"ref":)" + chaptersRef + R"(,"value":{)" + headerText() + R"(,"textRevision":)" + textRef +
                        R"(,"chapters":[)" + list + R"(],"unsectioned":[)" + unsectioned +
                        R"(],"coverage":{"knowledge":"unknown","reason":"legacy"}}})"}},
                  documentText(chapterSegments));
}

// Only text that is final and not blank may be selected, which rules out s3 and s4. For the same
// reason a chapter may go straight from s1 to s2 although s3 lies between them.
TEST(TranscriptDocumentReferencesCheck, ChaptersFollowTheReadableText) {
    // Both selections run to the end of their segments, 11 and 12 units, and reaching the end is
    // what lets a chapter go on to the next segment.
    const std::string s1 = passageText("s1", 0, 11);
    const std::string s2 = passageText("s2", 0, 12);
    // Inside a chapter, a passage starts where the last one ended, or at 0 of the next readable
    // segment once the last was read to its end. A jump from 5 to 6 drops the space and fails.
    // Between chapters, a start at 6 after an end at 6 passes, while a start at 5 overlaps by one
    // unit. The final case has an empty chapter list, so its missing segment s9 can be found only
    // through the unsectioned text.
    expectOutcomes({
        {"one chapter over both readable segments", withChapters({s1 + "," + s2}), ""},
        {"a provisional segment", withChapters({passageText("s3", 0, 5)}),
         "Chapter text must select finalized readable passages."},
        {"a blank segment", withChapters({passageText("s4", 0, 3)}),
         "Chapter text must select finalized readable passages."},
        {"a chapter where the previous ended", withChapters({passageText("s1", 0, 6), passageText("s1", 6, 11)}), ""},
        {"a chapter overlapping the previous", withChapters({passageText("s1", 0, 6), passageText("s1", 5, 11)}),
         "Chapter text ranges must be chronological and nonoverlapping."},
        {"a chapter going back a segment", withChapters({s2, s1}),
         "Chapter text ranges must be chronological and nonoverlapping."},
        {"a gap inside a chapter", withChapters({passageText("s1", 0, 5) + "," + passageText("s1", 6, 11)}),
         "Chapter passages must be contiguous and ordered."},
        {"the next segment before the end", withChapters({passageText("s1", 0, 5) + "," + s2}),
         "Chapter passages must be contiguous and ordered."},
        {"the next segment not from 0", withChapters({s1 + "," + passageText("s2", 1, 12)}),
         "Chapter passages must be contiguous and ordered."},
        {"unsectioned text checked without chapters", withChapters({}, selectionText(passageText("s9", 0, 1))),
         "Transcript passage does not exist."},
    });
}

// A measured span inside an assignment. It holds offsets and times but no segment id, because the
// assignment's single passage supplies the segment.
std::string spanJson(int start, int end, int startMs, int endMs, const std::string& detected = assignedL1) {
    return R"({"textRange":{"start":)" + std::to_string(start) + R"(,"end":)" + std::to_string(end) +
           R"(},"meetingRange":{"startMs":)" + std::to_string(startMs) + R"(,"endMs":)" + std::to_string(endMs) +
           R"(},"detected":)" + detected + "}";
}

// Spans are elements joined by commas. When there are none the member is left out, so the
// assignment makes no claim about measured times.
std::string assignmentText(std::string_view id, const std::string& passages, const std::string& spans = "",
                           std::string_view granularity = "segment",
                           const std::string& evidence = R"({"kind":"none"})") {
    // The detected speaker is L1 throughout, so the case about an unknown speaker has to write its
    // own JSON.
    return R"({"id":")" + std::string(id) + R"(","text":)" + selectionText(passages) + R"(,"granularity":")" +
           std::string(granularity) + R"(","detected":)" + assignedL1 + R"(,"detectionEvidence":)" + evidence +
           R"(,"correction":null)" + (spans.empty() ? std::string() : R"(,"spans":[)" + spans + "]") + "}";
}

// "hello world" with the given runs as segment s1.
std::string helloWith(const std::string& text, const std::string& runs) {
    // Words are null, which leaves the runs as the only measure. The text needs at least 11 units,
    // because block b1 still selects 0 to 11; the emoji text has 13 and the accented one 12.
    return segmentText("s1", text, 0, 1000, "null", R"(,"textRuns":[)" + runs + "]") + "," + secondSegment;
}

// The fixture's label L1 stays in place, which is what makes the default detected speaker a known
// one.
JSValue withAssignments(const std::string& assignments,
                        const std::string& segments = helloSegment + "," + secondSegment) {
    return edited({{{"speakers", "value", "assignments"}, "[" + assignments + "]"}}, documentText(segments));
}

// Exactly the whole of s1. A shorter selection such as 1 to 11 may not carry measured spans.
const std::string wholeHello = passageText("s1", 0, 11);

// Spans must agree with the source runs in text and time, and assigned ones must also keep words
// and characters whole.
TEST(TranscriptDocumentReferencesCheck, SpeakerAssignments) {
    // Cuts "hello" after "he" with the runs touching at 200, so a span can match its run exactly
    // and still split a word.
    const std::string runsAt2 = runText("r1", 0, 2, 100, 200) + "," + runText("r2", 2, 11, 200, 900);
    // Puts the space into the first run, so a span ending at 6 has a complete word behind it.
    const std::string runsAt6 = runText("r1", 0, 6, 100, 400) + "," + runText("r2", 6, 11, 500, 900);
    // "ok ", a thumb with a skin tone (four units), " there".
    const std::string thumbs = "ok \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD there";
    // Agrees with both runs of helloSegment in offsets and in times.
    const std::string spansOfBoth = spanJson(0, 5, 100, 400) + "," + spanJson(6, 11, 500, 900);
    // Points at d2, while the speakers annotation lists only d1.
    const std::string acoustic = R"({"kind":"acoustic-intervals","intervals":[{"diarization":)" +
                                 refText("diarization", "d2", 'c') + R"(,"intervalId":"i1"}]})";
    // The fixture's list of intervals is empty, so the passing case rests on the diarization ref
    // alone.
    const std::string scopedAcoustic =
        R"({"kind":"acoustic-intervals","intervals":[{"diarization":)" + diarizationRef + R"(,"intervalId":"i1"}]})";
    // Claims no speaker, and for such a span an end inside a word is accepted.
    const std::string unknownSpan = R"({"status":"unknown","reasonCode":"quiet"})";
    // Span edges have to be edges of runs: 401 misses the measured end of 400 by one, and a start
    // at 4 comes before the previous end at 5. In the emoji text the thumb is units 3 to 5 and its
    // skin tone 5 to 7, so an end at 5 lies between code points yet inside one visible character.
    // The accent after "cafe" sits at 4 in the same way. Word alignment needs edges of words: 0 to
    // 11 goes from w1 to w2, 3 is inside w1, and s2 has no words.
    expectOutcomes({
        {"measured spans on both runs", withAssignments(assignmentText("a1", wholeHello, spansOfBoth)), ""},
        {"a gap before the only span", withAssignments(assignmentText("a1", wholeHello, spanJson(6, 11, 500, 900))),
         ""},
        {"two assignments with one id",
         withAssignments(assignmentText("a1", wholeHello) + "," + assignmentText("a1", passageText("s2", 0, 12))),
         "Duplicate speaker assignment."},
        {"an assignment to an unknown speaker",
         edited({{{"speakers", "value", "assignments"},
                  R"([{"id":"a1","text":)" + selectionText(wholeHello) +
                      R"(,"granularity":"segment","detected":{"status":"assigned","speaker":)" + speakerText("L9") +
                      R"(},"detectionEvidence":{"kind":"none"},"correction":null}])"}}),
         "Speaker attribution has no matching scoped identity."},
        {"spans of a passage from 1",
         withAssignments(assignmentText("a1", passageText("s1", 1, 11), spanJson(6, 11, 500, 900))),
         "Measured speaker spans require one complete source segment."},
        {"spans of two passages",
         withAssignments(assignmentText("a1", wholeHello + "," + passageText("s2", 0, 12), spanJson(6, 11, 500, 900))),
         "Measured speaker spans require one complete source segment."},
        {"spans of a word-aligned assignment",
         withAssignments(assignmentText("a1", wholeHello, spanJson(6, 11, 500, 900), "word-aligned")),
         "Measured speaker spans require one complete source segment."},
        {"a span one millisecond longer than its run",
         withAssignments(assignmentText("a1", wholeHello, spanJson(0, 5, 100, 401))),
         "Speaker span does not match measured source text and timing."},
        {"a span starting before the previous end",
         withAssignments(assignmentText("a1", wholeHello, spanJson(0, 5, 100, 400) + "," + spanJson(4, 11, 500, 900))),
         "Speaker span does not match measured source text and timing."},
        {"an assigned span ending at 2",
         withAssignments(assignmentText("a1", wholeHello, spanJson(0, 2, 100, 200)), helloWith("hello world", runsAt2)),
         "Speaker span needs complete words and characters."},
        {"an unknown span ending at 2",
         withAssignments(assignmentText("a1", wholeHello, spanJson(0, 2, 100, 200, unknownSpan)),
                         helloWith("hello world", runsAt2)),
         ""},
        {"an assigned span ending at 6",
         withAssignments(assignmentText("a1", wholeHello, spanJson(0, 6, 100, 400)), helloWith("hello world", runsAt6)),
         ""},
        {"a span ending inside an emoji",
         withAssignments(assignmentText("a1", passageText("s1", 0, 13), spanJson(0, 5, 100, 200)),
                         helloWith(thumbs, runText("r1", 0, 5, 100, 200) + "," + runText("r2", 5, 13, 200, 300))),
         "Speaker span needs complete words and characters."},
        {"a span ending before a combining accent",
         withAssignments(
             assignmentText("a1", passageText("s1", 0, 12), spanJson(0, 4, 100, 200)),
             helloWith("cafe\\u0301 ok yes", runText("r1", 0, 4, 100, 200) + "," + runText("r2", 4, 12, 200, 300))),
         "Speaker span needs complete words and characters."},
        {"evidence of another diarization", withAssignments(assignmentText("a1", wholeHello, "", "segment", acoustic)),
         "Speaker evidence belongs to another acoustic result."},
        {"evidence of the scoped diarization",
         withAssignments(assignmentText("a1", wholeHello, "", "segment", scopedAcoustic)), ""},
        {"word-aligned on word edges", withAssignments(assignmentText("a1", wholeHello, "", "word-aligned")), ""},
        {"word-aligned without words",
         withAssignments(assignmentText("a1", passageText("s2", 0, 12), "", "word-aligned")),
         "Word attribution requires supplied word boundaries."},
        {"word-aligned ending inside a word",
         withAssignments(assignmentText("a1", passageText("s1", 0, 3), "", "word-aligned")),
         "Word attribution requires supplied word boundaries."},
    });
}

// A missing segmentation service is not an invalid document, so JSIntl::Unavailable must come out
// of check as it is and not as TranscriptDocumentInvalid.
TEST(TranscriptDocumentReferencesCheck, SegmentationUnavailablePassesThrough) {
    // Parsing is done up front, so only the check itself runs while the symbols are gone.
    const auto parsedDocument = [](const JSValue& document) {
        return TranscriptDocumentSchema::document()->parse(document);
    };
    // Has an assigned span, whose end must be tested against word and character boundaries.
    const JSValue measured =
        parsedDocument(withAssignments(assignmentText("a1", wholeHello, spanJson(0, 5, 100, 400))));
    // Has an assignment but no spans, so there is no boundary to test.
    const JSValue unmeasured = parsedDocument(withAssignments(assignmentText("a1", wholeHello)));
    // Answers null for each symbol asked for, as if the system offered none of them.
    JSIntl::setSymbolLookupForTesting([](const char*) -> void* { return nullptr; });
    EXPECT_THROW(TranscriptDocumentReferences::check(measured), JSIntl::Unavailable);
    // Passes even now, which shows that segmentation is required only once a span needs it.
    EXPECT_NO_THROW(TranscriptDocumentReferences::check(unmeasured));
    // Passing null puts the normal lookup back. EXPECT macros carry on after a failure, so this
    // line is still reached and later tests in the process do not inherit the override.
    JSIntl::setSymbolLookupForTesting(nullptr);
    // The earlier failure must not stick once the symbols can be found again.
    EXPECT_NO_THROW(TranscriptDocumentReferences::check(measured));
}

// Kept without quotes; where it serves as a raw JSON value, the caller adds them.
const std::string attempt = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
// "Hi Dana, " with runs "Hi", "Dana" and ", ".
const std::string greetingSegment =
    segmentText("s5", "Hi Dana, ", 100, 500, "null",
                R"(,"textRuns":[)" + runText("g1", 0, 2, 100, 200) + "," + runText("g2", 3, 7, 250, 400) + "," +
                    runText("g3", 7, 9, 400, 450) + "]");

// Without a range the member is left out and the anchor stands for the whole segment. Its times
// are then compared with the segment and not with the runs.
std::string anchorText(std::string_view segmentId, int startMs, int endMs, const std::string& range = "") {
    return R"({"source":"microphone","segmentId":")" + std::string(segmentId) + R"(","startMs":)" +
           std::to_string(startMs) + R"(,"endMs":)" + std::to_string(endMs) +
           (range.empty() ? "" : R"(,"textRange":)" + range) + "}";
}
// The range takes in all nine units, but the time ends at 400, where the name's run g2 ends. The
// last run g3 is only punctuation and does not extend the time to 450.
const std::string goodAddress = anchorText("s5", 100, 400, R"({"start":0,"end":9})");
// An anchor on the whole segment, so it uses the segment's own 100 to 500 and not the run times,
// which stop at 450.
const std::string goodResponse = anchorText("s5", 100, 500);

// Extra ends with a comma here, because it stands in front of transcriptSha256. The digest 'a' is
// the one in textRef, so by default the name belongs to this transcript.
std::string provisionalText(const std::string& address = goodAddress, const std::string& response = goodResponse,
                            const std::string& extra = "", char digest = 'a') {
    // The same exchange is listed twice as evidence, in step with the support count of 2.
    const std::string exchange = R"({"address":)" + address + R"(,"response":)" + response + "}";
    return R"({"policyVersion":"corroborated-turns-v1","attemptId":")" + attempt + R"(",)" + extra +
           R"("transcriptSha256":")" + sha(digest) +
           R"(","name":"Dana","supportCount":2,"conflictCount":0,"uncertainty":[],"evidence":[)" + exchange + "," +
           exchange + R"(],"conflicts":[]})";
}

// The attempt id is raw JSON with its quotes, and it must equal the one inside the provisional
// name. Extra segments start with a comma and follow s5, which sits at index 2.
JSValue withProvisional(const std::string& provisional, const std::string& labelExtra = "",
                        const std::string& attemptId = "\"" + attempt + "\"", const std::string& extraSegments = "") {
    return edited({{{"speakers", "value", "provenance", "attemptId"}, attemptId},
                   {{"speakers", "value", "labels"},
                    "[" + labelText("L1", labelExtra + R"(,"provisional":)" + provisional) + "]"}},
                  documentText(helloSegment + "," + secondSegment + "," + greetingSegment + extraSegments));
}

// A provisional name stands only while the label has no introduction or user name, and while its
// transcript, attempt and evidence all agree with the document.
TEST(TranscriptDocumentReferencesCheck, LabelsAndProvisionalNames) {
    // The legacyIdentity of this segment is microphone and s5, the same pair the anchors use, so
    // the evidence no longer picks out a single segment.
    const std::string sameIdentity =
        R"(,{"id":"s5","trackId":"sys","text":"x","meetingRange":{"startMs":0,"endMs":1},"timingQuality":"unknown","finality":"final","language":null,"confidence":null,"words":null,"providerUnit":null,"legacyIdentity":{"source":"microphone","segmentId":"s5"}})";
    JSValue withIntroduction = edited({{{"speakers", "value", "labels"}, "[" + labelText("L1") + "]"}});
    // The passage exists in s1, so the revision of the evidence is the only thing wrong.
    at(withIntroduction, {"speakers", "value", "labels", std::size_t{0}, "introduction"}) =
        JSValue::parse(R"({"suggestedName":"Dana","evidence":[)" +
                       selectionText(passageText("s1", 0, 5), otherTextRef) + R"(],"inferenceVersion":"v1"})");
    // The introduction's evidence is valid this time, which leaves the presence of both kinds of
    // name as the broken rule.
    JSValue introducedAndProvisional = withProvisional(provisionalText());
    at(introducedAndProvisional, {"speakers", "value", "labels", std::size_t{0}, "introduction"}) =
        JSValue::parse(R"({"suggestedName":"Dana","evidence":[)" + selectionText(passageText("s1", 0, 5)) +
                       R"(],"inferenceVersion":"v1"})");
    // A name entered by the user rules out a provisional one even when the two agree, as "Dana"
    // does here.
    JSValue namedAndProvisional = withProvisional(provisionalText());
    at(namedAndProvisional, {"speakers", "value", "labels", std::size_t{0}, "userName"}) =
        JSValue::parse(R"({"value":"Dana","editedAt":"2024-01-01T10:00Z"})");
    // To make s5 provisional, a case edits the printed form of a finished document, since
    // withProvisional does not change finality. Anchors with a range must fit whole runs: 3 to 7
    // is g2 at 250 to 400 and passes, 4 to 7 cuts into it, and 10 lies past the nine units. The
    // anchor on s2 carries the segment's correct times, but without runs there is nothing to
    // measure a part of the text against.
    expectOutcomes({
        {"introduction evidence on another revision", withIntroduction,
         "Annotation targets a different transcript revision."},
        {"a valid provisional name", withProvisional(provisionalText()), ""},
        {"a provisional name beside a user name", namedAndProvisional,
         "Provisional name belongs to another source or overrides a saved name."},
        {"a provisional name beside an introduction", introducedAndProvisional,
         "Provisional name belongs to another source or overrides a saved name."},
        {"a provisional name of another transcript",
         withProvisional(provisionalText(goodAddress, goodResponse, "", 'b')),
         "Provisional name belongs to another source or overrides a saved name."},
        {"a provisional name of another revision",
         withProvisional(provisionalText(goodAddress, goodResponse, R"("transcriptRevisionId":")" + attempt + R"(",)")),
         "Provisional name belongs to another source or overrides a saved name."},
        {"a provisional name of another attempt", withProvisional(provisionalText(), "", "null"),
         "Provisional name belongs to another source or overrides a saved name."},
        {"evidence in no segment", withProvisional(provisionalText(anchorText("s9", 100, 500))),
         "Provisional name evidence does not exist."},
        {"evidence in a provisional segment",
         edited({{{"text", "value", "segments", std::size_t{2}, "finality"}, R"("provisional")"}},
                withProvisional(provisionalText()).compact()),
         "Provisional name evidence does not exist."},
        {"evidence matching two segments", withProvisional(provisionalText(), "", "\"" + attempt + "\"", sameIdentity),
         "Provisional name evidence does not exist."},
        {"a whole-segment anchor one millisecond off",
         withProvisional(provisionalText(goodAddress, anchorText("s5", 100, 501))),
         "Provisional name evidence timing changed."},
        {"an anchor with the punctuation run's end",
         withProvisional(provisionalText(anchorText("s5", 100, 450, R"({"start":0,"end":9})"))),
         "Provisional name evidence does not match measured source text."},
        {"an anchor past the text",
         withProvisional(provisionalText(anchorText("s5", 100, 400, R"({"start":0,"end":10})"))),
         "Provisional name evidence does not match measured source text."},
        {"an anchor cutting a run",
         withProvisional(provisionalText(anchorText("s5", 250, 400, R"({"start":4,"end":7})"))),
         "Provisional name evidence does not match measured source text."},
        {"an anchor on the name alone",
         withProvisional(provisionalText(anchorText("s5", 250, 400, R"({"start":3,"end":7})"))), ""},
        {"an anchor over a segment without runs",
         withProvisional(provisionalText(anchorText("s2", 1000, 2000, R"({"start":0,"end":6})"))),
         "Provisional name evidence does not match measured source text."},
    });
}

}  // namespace document_references_tests
}  // namespace orvane
