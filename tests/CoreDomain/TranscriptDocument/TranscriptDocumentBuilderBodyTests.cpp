/*
 * Checks how a meeting projection gets its body: reading blocks cut from passages and speaker
 * assignments, then conversation spans, turns and paragraphs grouped from those blocks. Helpers
 * build one shared transcript and a matching speaker record, run them through projectMeeting, and
 * strip the two body sections so that TranscriptDocumentBuilder::document can make them again from
 * edited JSON. The conversation stage is also called alone, through
 * TranscriptDocumentBuilder::projection, with altered blocks. Ids and millisecond ranges must
 * agree between the transcript and the speaker record, because the expected attributions follow
 * from their overlap.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TranscriptDocumentBuilderFixtures.hpp"

namespace orvane {
namespace {

using namespace builder_fixtures;

// One attempt id shared by the attempt, the speakers' attemptId and the correction made in a later
// test, so that all three refer to the same diarization run.
const std::string bodyAttempt = sf::speakerUUID(11);

// s1 "Hello world" by A, s2 "Second line" by B, s3 "one two" whose words A
// and B say apart (measured spans); s4 provisional and s5 blank.
JSValue bodyTranscript() {
    JSValue first = sf::passageValue("s1", "microphone", 0, 1000, "Hello world");
    // Marks s1's own times as coming from the speech audio. This is why its conversation span
    // later reports a measured timing origin, while s2, built without this member, reports
    // "passage".
    first.object()->set("timingSource", JSValue("speech-audio-range"));
    return transcript(
        {first, sf::passageValue("s2", "microphone", 1000, 2000, "Second line"),
         sf::passageValue("s3", "microphone", 2000, 3000, "one two",
                          std::vector<sf::RunAt>{{0, 3, 2000, 2300}, {3, 4, 2300, 2400}, {4, 7, 2400, 3000}}),
         sf::passageValue("s4", "microphone", 3000, 4000, "maybe", std::nullopt, false),
         sf::passageValue("s5", "microphone", 4000, 5000, "  ")});
}

JSValue speakerState(JSValue::Array corrections = {}) {
    // The turns line up with the passages: A covers s1 (0-1000), B covers s2 (1000-2000), and s3
    // is divided at 2000-2300 for A and 2400-3000 for B. The 100 ms left between them is the time
    // of the space in "one two", which nobody speaks.
    const JSValue result = sf::placedResult("r-mic", {"A", "B"},
                                            {{"A", 0, 1000}, {"B", 1000, 2000}, {"A", 2000, 2300}, {"B", 2400, 3000}});
    JSValue::Array speakers;
    for (const char* provider : {"A", "B"}) {
        // The attempt, result and provider ids tie each speaker to the diarization result above;
        // changing "r-mic" or a provider name in one place means changing it in the other.
        speakers.push_back(JSObject{{"id", JSValue(sf::voice(provider))},
                                    {"attemptId", JSValue(bodyAttempt)},
                                    {"resultId", JSValue("r-mic")},
                                    {"trackId", JSValue("mic")},
                                    {"providerSpeakerId", JSValue(provider)},
                                    {"source", JSValue("microphone")},
                                    {"label", JSValue(std::string("Speaker ") + (*provider == 'A' ? "1" : "2"))},
                                    {"edited", JSValue(false)},
                                    {"stale", JSValue(false)}});
    }
    const JSValue suggestion = sf::attempt(bodyAttempt, "completed", {result}, {sf::track()});
    // The same attempt is stored twice, in the record's attempts and as its suggestion below. A
    // test that replaces the results has to replace both copies, as the chapter test does.
    JSValue state = sf::record({suggestion}, {}, std::move(corrections));
    state.object()->set("suggestion", suggestion);
    state.object()->set("speakers", JSValue(std::move(speakers)));
    return state;
}

// Both parameters default, so a test can vary the corrections alone and still get the shared
// transcript, which is built afresh on each call.
JSValue withSpeakers(JSValue::Array corrections = {}, JSValue saved = bodyTranscript()) {
    return projectMeeting(detail(std::move(saved)), JSObject{{"speakers", speakerState(std::move(corrections))}});
}

// The document as the body step receives it: without reading or conversation.
JSValue assembled(const JSValue& made) {
    // Works on a copy of the object, so one projection can serve many cases. Setting a member to
    // nullopt takes it out, which differs from setting it to a JSON null.
    JSObject copy = *made.object();
    copy.set("reading", std::nullopt);
    copy.set("conversation", std::nullopt);
    return copy;
}
// With conversation set to false the result carries reading blocks but no conversation member.
JSValue rebuilt(const JSValue& input, bool conversation = true) {
    return TranscriptDocumentBuilder::document(input, conversation, {});
}

// Each reading block as "id kind who", who being the speaker's local id, the
// attribution status (and reason) or "-".
std::vector<std::string> blocks(const JSValue& document) {
    std::vector<std::string> out;
    for (const JSValue& block : *at(document, {"reading", "blocks"}).array()) {
        std::string who = "-";
        // A block may carry a speaker, an attribution or neither. The attribution is read second,
        // so it would replace the local id if a block had both.
        if (const JSValue* speaker = block["speaker"]) who = *at(*speaker, {"localId"}).string();
        if (const JSValue* attribution = block["attribution"]) {
            who = *at(*attribution, {"status"}).string();
            // The reason is optional: an unknown attribution prints as "unknown/not-attributed",
            // an overlap without a reason as plain "overlap".
            if (const JSValue* reason = (*attribution)["reasonCode"]) who += "/" + *reason->string();
        }
        out.push_back(*at(block, {"id"}).string() + " " + *at(block, {"kind"}).string() + " " + who);
    }
    return out;
}

// Block ids are themselves compact JSON arrays. A whole segment gives source and segment id; a
// part adds its start and end offsets, so that two parts of one segment stay distinct.
const std::string s1 = R"(["microphone","s1"])";
const std::string s2 = R"(["microphone","s2"])";
const std::string s3 = R"(["microphone","s3"])";
// Offsets are half-open. In "one two" A's part is 0 to 4, "one " with the space that follows, and
// B's part is 4 to 7, "two"; together they cover the text without a gap.
const std::string s3a = R"(["microphone","s3",0,4])";
const std::string s3b = R"(["microphone","s3",4,7])";

// Rebuilds the body from edited assignments and checks who gets each block and whether s3 is cut.
// A speaker assigned to the passage as a whole keeps it in one block even when spans are present,
// whereas an overlap there lets the spans cut it. The provisional s4 and the blank s5 yield no
// block in any case.
TEST(TranscriptDocumentBuilderBodyTest, ReadingBlocks) {
    // Assignments follow the passages: index 0 is s1's, 1 is s2's and 2 is s3's, the one that has
    // spans.
    auto assignment = [](int index) { return std::vector<sf::Step>{"speakers", "value", "assignments", index}; };
    // Makes an edit of one value below an assignment, by default s3's. The edit runs long after
    // this call has returned, so the inner lambda has to capture tail, value and index by copy.
    auto edit = [&](std::vector<sf::Step> tail, std::optional<JSValue> value, int index = 2) {
        return [=](JSValue document) {
            std::vector<sf::Step> path = assignment(index);
            path.insert(path.end(), tail.begin(), tail.end());
            return with(std::move(document), path, value);
        };
    };
    using Edit = std::function<JSValue(JSValue)>;
    const JSValue plain = projectMeeting(detail(bodyTranscript()));
    const JSValue attributed = withSpeakers();
    const std::string notAttributed = "dialogue-block unknown/not-attributed";
    // An empty failure means the rebuild must succeed, and then blocks and grouping are compared.
    // For a failing case those two are not read, so their defaults can stay.
    struct Case {
        const char* name;
        JSValue base;
        std::vector<Edit> edits;
        std::string failure;
        std::vector<std::string> blocks = {};
        std::string grouping = "measured-spans-v3";
    };
    // The grouping version tells whether a segment was cut, not whether speakers were found: s3
    // assigned whole to A gives "source-segments-v1" although speakers are known, while parts that
    // are merely unknown or overlapping still give "measured-spans-v3". In the partial case s1's
    // assignment ends at 5 of 11 characters, so it no longer covers the segment and s1 becomes
    // unattributed, while s3 is still cut.
    const std::vector<Case> cases = {
        {"no speakers",
         plain,
         {},
         "",
         {s1 + " " + notAttributed, s2 + " " + notAttributed, s3 + " " + notAttributed},
         "source-segments-v1"},
        {"measured spans",
         attributed,
         {},
         "",
         {s1 + " speaker-turn A", s2 + " speaker-turn B", s3a + " speaker-turn A", s3b + " speaker-turn B"}},
        {"a partial passage does not attach",
         attributed,
         {edit({"text", "passages", 0, "textRange", "end"}, JSValue(5), 0)},
         "",
         {s1 + " " + notAttributed, s2 + " speaker-turn B", s3a + " speaker-turn A", s3b + " speaker-turn B"}},
        {"the later of two assignments governs",
         attributed,
         {[](JSValue document) {
             // Takes B's assignment of s2, gives it a new id and points it at s1's text. Put at
             // index 3, after the existing three, it makes s1 claimed first by A and then by B,
             // and B wins; s2 keeps its own assignment.
             JSValue copy = at(document, {"speakers", "value", "assignments", 1});
             copy.object()->set("id", JSValue("again"));
             copy.object()->set("text", at(document, {"speakers", "value", "assignments", 0, "text"}));
             return with(std::move(document), {"speakers", "value", "assignments", 3}, copy);
         }},
         "",
         {s1 + " speaker-turn B", s2 + " speaker-turn B", s3a + " speaker-turn A", s3b + " speaker-turn B"}},
        {"assigned as a whole despite spans",
         attributed,
         {edit({"detected"}, at(attributed, {"speakers", "value", "assignments", 0, "detected"}))},
         "",
         {s1 + " speaker-turn A", s2 + " speaker-turn B", s3 + " speaker-turn A"},
         "source-segments-v1"},
        {"an overlap with spans is cut",
         attributed,
         {edit({"detected"}, json(R"({"status":"overlap","speakers":[]})"))},
         "",
         {s1 + " speaker-turn A", s2 + " speaker-turn B", s3a + " speaker-turn A", s3b + " speaker-turn B"}},
        {"unknown parts only",
         attributed,
         {edit({"spans", 0, "detected"}, json(R"({"status":"unknown","reasonCode":"not-attributed"})")),
          edit({"spans", 1, "detected"}, json(R"({"status":"overlap","speakers":[]})"))},
         "",
         {s1 + " speaker-turn A", s2 + " speaker-turn B", s3a + " " + notAttributed, s3b + " dialogue-block overlap"}},
        {"no source track for measured spans",
         attributed,
         {[](JSValue document) {
             // Cutting s3 needs a source for the ids of its parts. A null legacy identity leaves
             // none, and the error names measured spans because s3 is the segment being cut.
             return with(std::move(document), {"text", "value", "segments", 2, "legacyIdentity"}, JSValue(nullptr));
         }},
         "Measured speaker spans require an identified source track."},
        {"a legacy source that is not text",
         attributed,
         {[](JSValue document) {
             // The legacy identity is present here but its source is a number, which counts as
             // having no source and gives the same message.
             return with(std::move(document), {"text", "value", "segments", 2, "legacyIdentity", "source"}, JSValue(1));
         }},
         "Measured speaker spans require an identified source track."},
        {"not an object", JSValue(JSValue::Array{}), {}, "Invalid transcript document."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case is an array, so there is no object to strip; it goes to the builder as it
        // is.
        JSValue input = c.base.object() ? assembled(c.base) : c.base;
        // Edits apply in order, each to the result of the one before, which is how the "unknown
        // parts only" case changes both spans of the same assignment.
        for (const Edit& change : c.edits) input = change(std::move(input));
        JSValue made;
        // The helper yields an empty string when nothing is thrown, so this one comparison covers
        // success and failure. After a failure made is still a default value, hence the skip
        // below.
        EXPECT_EQ(failure([&] { made = rebuilt(input); }), c.failure);
        if (!c.failure.empty()) continue;
        EXPECT_EQ(blocks(made), c.blocks);
        EXPECT_EQ(at(made, {"reading", "groupingVersion"}), JSValue(c.grouping));
    }
    // The body of a projection is the body rebuilt from its parts.
    EXPECT_EQ(rebuilt(assembled(attributed)).compact(), attributed.compact());
    EXPECT_EQ(blocks(attributed), blocks(rebuilt(assembled(attributed))));
    EXPECT_FALSE(has(rebuilt(assembled(attributed), false), "conversation"));
}

// A block whose assignment selects its whole segment may hold that very
// selection, but must still print as its own: the same revision, then track,
// segment and range, in this order, however the assignment spells them.
TEST(TranscriptDocumentBuilderBodyTest, ABlockSelectsItsWholeSegmentWhateverItsAssignmentSpells) {
    const JSValue attributed = withSpeakers();
    const std::vector<sf::Step> passage = {"speakers", "value", "assignments", 0, "text", "passages", 0};
    // An empty tail replaces the whole passage object; a tail such as "textRange" replaces just
    // that member.
    const auto edited = [&](std::vector<sf::Step> tail, JSValue value) {
        std::vector<sf::Step> path = passage;
        path.insert(path.end(), tail.begin(), tail.end());
        return with(assembled(attributed), path, std::move(value));
    };
    const JSValue textRef = at(attributed, {"text", "ref"});
    // Kept in its compact JSON form, quotes included, so that it can be pasted straight into the
    // JSON strings below.
    const std::string track = at(attributed, {"text", "value", "segments", 0, "trackId"}).compact();
    struct Case {
        const char* name;
        JSValue input;
    };
    const std::vector<Case> cases = {
        {"as projected", assembled(attributed)},
        {"the passage's members in another order",
         edited({}, json(R"({"segmentId":"s1","textRange":{"start":0,"end":11},"trackId":)" + track + "}"))},
        {"the range's members in another order", edited({"textRange"}, json(R"({"end":11,"start":0})"))},
        {"an equal revision of its own",
         with(assembled(attributed), {"speakers", "value", "assignments", 0, "text", "revision"},
              JSValue::parse(textRef.compact()))},
    };
    // The single expected spelling for every case. The range ends at 11 because "Hello world" has
    // 11 characters.
    const std::string whole = R"({"revision":)" + textRef.compact() + R"(,"passages":[{"trackId":)" + track +
                              R"(,"segmentId":"s1","textRange":{"start":0,"end":11}}]})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JSValue made = rebuilt(c.input);
        // The respelled assignment must still attach to s1: matching goes by the values in the
        // passage, not by the order of its members.
        EXPECT_EQ(blocks(made).front(), s1 + " speaker-turn A");
        // The block and the conversation span made from it are held to the same text, so the
        // spelling cannot drift between the two stages.
        EXPECT_EQ(at(made, {"reading", "blocks", 0, "text"}).compact(), whole);
        EXPECT_EQ(at(made, {"conversation", "spans", 0, "text"}).compact(), whole);
    }
}

// A correction outranks the measured spans. Without it s3 would be cut at character 4; with it s3
// stays one block and the grouping version falls back to whole segments.
TEST(TranscriptDocumentBuilderBodyTest, CorrectionsTakeTheWholePassage) {
    // The missing speaker makes this a correction to "unknown", which the block reports with the
    // reason "user-correction".
    JSValue correction = sf::correction(bodyAttempt, "s3", std::nullopt);
    // The times are those of s3 itself, 2000 to 3000, so the correction covers both A's and B's
    // part.
    correction.object()->set("startMs", JSValue(2000));
    correction.object()->set("endMs", JSValue(3000));
    const JSValue made = withSpeakers({correction});
    EXPECT_EQ(blocks(made), (std::vector<std::string>{s1 + " speaker-turn A", s2 + " speaker-turn B",
                                                      s3 + " dialogue-block unknown/user-correction"}));
    EXPECT_EQ(at(made, {"reading", "groupingVersion"}), JSValue("source-segments-v1"));
    // The corrected flag belongs to the span concerned: s1 and s2 stay false although the record
    // holds a correction.
    std::vector<bool> corrected;
    for (const JSValue& span : *at(made, {"conversation", "spans"}).array())
        corrected.push_back(*at(span, {"corrected"}).boolean());
    EXPECT_EQ(corrected, (std::vector<bool>{false, false, true}));
}

TEST(TranscriptDocumentBuilderBodyTest, ConversationSpans) {
    const JSValue made = withSpeakers();
    const JSValue& spans = at(made, {"conversation", "spans"});
    std::vector<std::string> seen;
    for (const JSValue& span : *spans.array()) {
        seen.push_back(*at(span, {"id"}).string() + " " + *at(span, {"timingOrigin"}).string() + " " +
                       *at(span, {"attribution", "status"}).string());
    }
    // s1 is speech-aligned as a whole, s3's parts are measured, s2 has only the passage's times.
    EXPECT_EQ(seen, (std::vector<std::string>{s1 + " measured assigned", s2 + " passage assigned",
                                              s3a + " measured assigned", s3b + " measured assigned"}));
    // Index 2 is A's part of s3. Its text runs to offset 4 and takes in the space, but its time
    // stops at 2300, where A's speech ends, not at 2400, where the space does.
    EXPECT_EQ(at(spans, {2, "meetingRange"}).compact(), R"({"startMs":2000,"endMs":2300})");
    EXPECT_EQ(at(spans, {2, "text"}), at(made, {"reading", "blocks", 2, "text"}));
    EXPECT_EQ(at(made, {"conversation", "groupingVersion"}), JSValue("conversation-v1"));

    // Every span lands in one turn and one paragraph.
    std::vector<std::string> inTurns, inParagraphs;
    for (const JSValue& turn : *at(made, {"conversation", "turns"}).array()) {
        for (const JSValue& id : *at(turn, {"spanIds"}).array()) inTurns.push_back(*id.string());
        // The context speaker leads back to the diarization result the assignment came from, whose
        // id is set in speakerState.
        EXPECT_EQ(at(turn, {"contextSpeaker", "diarization", "id"}), JSValue("r-mic"));
    }
    for (const JSValue& paragraph : *at(made, {"conversation", "paragraphs"}).array()) {
        for (const JSValue& id : *at(paragraph, {"spanIds"}).array()) inParagraphs.push_back(*id.string());
        EXPECT_TRUE(has(paragraph, "turnId"));
    }
    // Comparing whole lists catches a span that is lost, repeated or moved, which a count would
    // not. Paragraphs must run through the spans in the same order as turns.
    EXPECT_EQ(inTurns, (std::vector<std::string>{s1, s2, s3a, s3b}));
    EXPECT_EQ(inParagraphs, inTurns);
}

TEST(TranscriptDocumentBuilderBodyTest, SpansKeepBlockOrderWhileTurnsFollowTime) {
    // s2 is listed before s1 but spoken after it.
    const JSValue saved = transcript({sf::passageValue("s2", "microphone", 5000, 6000, "Later words here."),
                                      sf::passageValue("s1", "microphone", 0, 1000, "Early words here.")});
    // No speaker record is given, so the order rests on the passages' times alone.
    const JSValue made = projectMeeting(detail(saved));
    std::vector<std::string> spans, turns;
    for (const JSValue& span : *at(made, {"conversation", "spans"}).array())
        spans.push_back(*at(span, {"id"}).string());
    // The ids are flattened across turns, so the check is about their order and does not say
    // whether s1 and s2 share a turn.
    for (const JSValue& turn : *at(made, {"conversation", "turns"}).array()) {
        for (const JSValue& id : *at(turn, {"spanIds"}).array()) turns.push_back(*id.string());
    }
    EXPECT_EQ(spans, (std::vector<std::string>{s2, s1}));
    EXPECT_EQ(turns, (std::vector<std::string>{s1, s2}));

    // Nothing final: no blocks, no spans, nothing for the conversation model.
    const JSValue none = projectMeeting(
        detail(transcript({sf::passageValue("s1", "microphone", 0, 1000, "maybe", std::nullopt, false)})));
    // The sections are still present and hold empty arrays, so a reader need not treat an empty
    // meeting as a special shape.
    EXPECT_EQ(at(none, {"reading", "blocks"}).compact(), "[]");
    EXPECT_EQ(at(none, {"conversation"}).compact(),
              R"({"schemaVersion":1,"groupingVersion":"conversation-v1","spans":[],"turns":[],"paragraphs":[]})");
}

TEST(TranscriptDocumentBuilderBodyTest, ChapterStartsOpenParagraphs) {
    // A says both passages in one turn; a chapter that starts inside u2 makes
    // u2 begin a new paragraph.
    const JSValue saved = transcript({sf::passageValue("u1", "microphone", 0, 1000, "Hello there"),
                                      sf::passageValue("u2", "microphone", 1000, 2000, "and more")});
    JSValue state = speakerState();
    // A now speaks from 0 to 2000, across both passages. The result keeps the id "r-mic" and both
    // providers, so the speakers built earlier still refer to it.
    const JSValue result = sf::placedResult("r-mic", {"A", "B"}, {{"A", 0, 2000}});
    // Replaced in the suggestion and in the attempt alike, because the record holds the attempt in
    // both places and the two have to agree.
    state = with(std::move(state), {"suggestion", "results"}, JSValue(JSValue::Array{result}));
    state = with(std::move(state), {"attempts", 0, "results"}, JSValue(JSValue::Array{result}));
    // Turns each given passage into one chapter that takes its times from the passage and cites it
    // as evidence, so a chapter's start is chosen by choosing a passage.
    auto chaptersFrom = [](JSValue::Array starts) {
        JSValue::Array chapters;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            chapters.push_back(JSObject{{"id", JSValue("ch" + std::to_string(i))},
                                        {"heading", JSValue("Part " + std::to_string(i))},
                                        {"startMs", at(starts[i], {"startMs"})},
                                        {"endMs", at(starts[i], {"endMs"})},
                                        {"evidence", JSValue(JSValue::Array{starts[i]})}});
        }
        return JSValue(JSObject{{"meetingId", JSValue(meetingId)},
                                {"suggestion", JSObject{{"id", JSValue("c2")},
                                                        {"status", JSValue("completed")},
                                                        {"transcriptSha256", JSValue(transcriptSha)},
                                                        {"chapters", JSValue(std::move(chapters))}}}});
    };
    // Returns the number of spans in each paragraph, so {2} is one paragraph with both passages
    // and {1, 1} is a break between them. It also checks that chapters leave the single turn
    // whole.
    auto paragraphs = [&](std::optional<JSValue> chapters) {
        JSValue enrichment = JSObject{{"speakers", state}, {"chapters", std::move(chapters)}};
        const JSValue made = projectMeeting(detail(saved), enrichment);
        std::vector<std::size_t> sizes;
        for (const JSValue& paragraph : *at(made, {"conversation", "paragraphs"}).array()) {
            sizes.push_back(at(paragraph, {"spanIds"}).array()->size());
        }
        EXPECT_EQ(at(made, {"conversation", "turns"}).array()->size(), 1u);
        return sizes;
    };
    const JSValue opening = passage("u1", 0, 5, "Hello", 0, 1000);
    EXPECT_EQ(paragraphs(std::nullopt), (std::vector<std::size_t>{2}));
    // A chapter at the first span adds no break, since a paragraph begins there anyway.
    EXPECT_EQ(paragraphs(chaptersFrom({opening})), (std::vector<std::size_t>{2}));
    // "more" is at offsets 4 to 8 of "and more", in the middle of u2. The break moves back to the
    // start of u2 because paragraphs hold whole spans; u2 itself is not cut.
    EXPECT_EQ(paragraphs(chaptersFrom({opening, passage("u2", 4, 8, "more", 1000, 2000)})),
              (std::vector<std::size_t>{1, 1}));
}

TEST(TranscriptDocumentBuilderBodyTest, ConversationOverGivenBlocks) {
    const JSValue made = withSpeakers();
    const JSValue input = assembled(made);
    const JSValue& readingBlocks = at(made, {"reading", "blocks"});
    // Calls the grouping stage directly, so blocks and document can be made to disagree in ways
    // the reading stage would not produce.
    auto conversation = [&](JSValue::Array blocks, JSValue document) {
        return TranscriptDocumentBuilder::projection(document, blocks, {}, {});
    };
    // Starts from the projected blocks each time, so edits do not add up between cases. The array
    // is returned by value and thus outlives the temporary it is taken from.
    auto blocksWith = [&](std::vector<sf::Step> path, std::optional<JSValue> value) {
        return *with(readingBlocks, path, std::move(value)).array();
    };

    // s2 said by A too, through a reference whose digest differs: one speaker
    // for the conversation, shown by the last reference met.
    JSValue other = at(readingBlocks, {0, "speaker"});
    other = with(std::move(other), {"diarization", "sha256"}, JSValue(sf::fingerprint('f')));
    JSValue::Array two = blocksWith({1, "speaker"}, other);
    // Leaves s1 and s2 alone, so that the altered reference on s2 is the last one met in the turn.
    two.resize(2);
    const JSValue joined = conversation(two, input);
    EXPECT_EQ(at(joined, {"turns", 0, "spanIds"}).compact(),
              "[" + JSValue(s1).compact() + "," + JSValue(s2).compact() + "]");
    EXPECT_EQ(at(joined, {"turns", 0, "contextSpeaker"}).compact(), other.compact());
    // With s3's first part (A through the first reference) after them, that one is the last met.
    const JSValue all = conversation(blocksWith({1, "speaker"}, other), input);
    EXPECT_EQ(at(all, {"turns", 0, "contextSpeaker"}).compact(), at(readingBlocks, {0, "speaker"}).compact());

    struct Case {
        const char* name;
        JSValue::Array blocks;
        JSValue document;
    };
    // The first two cases damage a block and keep the document; the other two keep the blocks and
    // take away or spoil the source of segment 0. Each ends in the same general message, unlike
    // the one about measured spans that the reading stage gives.
    const std::vector<Case> cases = {
        {"a block naming no segment", blocksWith({0, "text", "passages", 0, "segmentId"}, JSValue("s9")), input},
        {"a block without passages", blocksWith({0, "text", "passages"}, JSValue(JSValue::Array{})), input},
        {"a segment without a source", *readingBlocks.array(),
         with(input, {"text", "value", "segments", 0, "legacyIdentity"}, JSValue(nullptr))},
        {"a source that is not text", *readingBlocks.array(),
         with(input, {"text", "value", "segments", 0, "legacyIdentity", "source"}, JSValue(3))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure([&] { conversation(c.blocks, c.document); }), "Invalid transcript document.");
    }
    // A track of the segment's id supplies the source a legacy identity lacks.
    JSValue tracked = with(input, {"text", "value", "segments", 0, "legacyIdentity"}, JSValue(nullptr));
    // Replaces the whole track list with a single track, leaving the segment's legacy identity
    // null, so the source can come from that track alone.
    tracked = with(std::move(tracked), {"text", "value", "tracks"},
                   JSValue(JSValue::Array{json(R"({"id":"microphone","source":"microphone"})")}));
    // Checks just that grouping goes through; the resulting spans are not compared.
    EXPECT_EQ(failure([&] { conversation(*readingBlocks.array(), tracked); }), "");
}

// Runs with speakers, chapters and topics together, so that an unstable order in any of these
// sections would show in the compared text.
TEST(TranscriptDocumentBuilderBodyTest, ProjectionIsDeterministic) {
    JSValue chapters = JSObject{
        {"meetingId", JSValue(meetingId)},
        {"suggestion",
         JSObject{{"id", JSValue("c2")},
                  {"status", JSValue("completed")},
                  {"transcriptSha256", JSValue(transcriptSha)},
                  {"chapters", JSValue(JSValue::Array{JSObject{{"id", JSValue("ch1")},
                                                               {"heading", JSValue("Opening")},
                                                               {"startMs", JSValue(0)},
                                                               {"endMs", JSValue(3000)},
                                                               {"evidence", JSValue(JSValue::Array{hello()})}}})}}}};
    JSValue topics = JSObject{
        {"meetingId", JSValue(meetingId)},
        {"suggestion",
         JSObject{{"id", JSValue("a1")},
                  {"status", JSValue("completed")},
                  {"transcriptSha256", JSValue(transcriptSha)},
                  {"tags", JSValue(JSValue::Array{JSObject{{"id", JSValue("t1")},
                                                           {"label", JSValue("Budget")},
                                                           {"evidence", JSValue(JSValue::Array{second()})}}})}}}};
    const JSValue enrichment = JSObject{{"speakers", speakerState()}, {"chapters", chapters}, {"topics", topics}};
    // The transcript is built anew for each run, so equal output cannot come from sharing one
    // input object; the enrichment is shared and must come through the first run unchanged.
    const JSValue first = projectMeeting(detail(bodyTranscript()), enrichment);
    const JSValue again = projectMeeting(detail(bodyTranscript()), enrichment);
    EXPECT_EQ(first.compact(), again.compact());
    EXPECT_EQ(at(first, {"snapshot", "value", "usability"}), JSValue("ready"));
    // Three enrichment records go in beside the transcript, and the provenance has to list four
    // inputs.
    EXPECT_EQ(at(first, {"snapshot", "value", "provenance", "inputs"}).array()->size(), 4u);
    // Shows that s3 is still cut by its measured spans when chapters and topics are present too.
    EXPECT_EQ(at(first, {"reading", "groupingVersion"}), JSValue("measured-spans-v3"));
}

}  // namespace
}  // namespace orvane
