/*
 * Checks how a saved transcript becomes the input of a brief request: which passages are kept,
 * their order and references, the warnings, and the optional speaker and conversation data merged
 * into them. Most tests go through prepared() with a fixed title and read the returned Input, or
 * through failureOf() where the wording of a refusal matters. The builders give a valid starting
 * point, and a case then changes one detail of it. Speaker data has to agree with the transcript's
 * own times and text offsets; one disagreement refuses the whole input.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Transcripts/TranscriptFixtures.hpp"

namespace orvane {
namespace brief_input_tests {

using namespace transcript_fixtures;
// Other files of the area bring a brief helper of this name into the enclosing namespace.
using transcript_fixtures::with;
namespace Planning = MeetingBriefPlanning;

// One message covers every speaker context refusal tested here, so a case shows that a passage was
// refused but not which rule refused it.
const char* const mismatch = "Speaker context does not match the selected transcript.";

MeetingBriefOptions plainOptions(int templateVersion = 2) {
    return {templateVersion, false, std::nullopt, std::nullopt};
}

// Wraps the passages in a version 1 context, with JSON segments and no conversation grouping, so a
// refusal comes from the passages themselves.
MeetingBriefOptions withContext(JSValue::Array passages) {
    return {2, false, JSValue::obj({{"schemaVersion", 1}, {"passages", JSValue(std::move(passages))}}), std::nullopt};
}

// Catches GenerationProviderError alone; another exception type escapes and fails the test, which
// is what gives FailuresOfOtherRulesPassAsTheProvidersFailure its meaning. The word prepared
// stands for a call that returned.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const GenerationProviderError& error) {
        return error.message();
    }
    return "prepared";
}

Planning::Input prepared(const JSValue& transcriptValue, const MeetingBriefOptions& options = plainOptions()) {
    const JSValue title("Weekly sync");
    return Planning::prepareInput(transcriptValue, &title, options);
}

std::string failureOf(const JSValue& transcriptValue, const MeetingBriefOptions& options) {
    return failure([&] { prepared(transcriptValue, options); });
}

// Gives strings without JSON quotes, so warnings can be compared directly with the constants
// below.
std::vector<std::string> texts(const JSValue::Array& values) {
    std::vector<std::string> out;
    for (const JSValue& value : values) out.push_back(value.string() ? *value.string() : value.compact());
    return out;
}

// Gives printed JSON, so a string keeps its quotes and stays distinct from a number with the same
// digits. A value without the key shows as absent, which avoids following a null pointer.
std::vector<std::string> member(const JSValue::Array& values, std::string_view key) {
    std::vector<std::string> out;
    for (const JSValue& value : values) out.push_back(value[key] ? value[key]->compact() : "absent");
    return out;
}

// The two fixed warnings come first, then the incomplete one, then the one about drafts; the cases
// below pin that order.
const std::string fixedMicrophone = "Microphone and system audio identify capture sources, not individual speakers.";
const std::string fixedMistakes =
    "Generated notes can contain mistakes. Check their transcript references before acting.";
const std::string incompleteWarning = "The source transcript is incomplete; some conversation may be missing.";
const std::string draftsWarning = "Provisional transcript drafts were omitted.";

TEST(MeetingBriefInputPassages, KeptPassagesAndWarnings) {
    // The last argument, false, marks a draft. When nothing is left after drafts and blank
    // passages are taken away, the input is refused instead of being sent empty.
    EXPECT_EQ(failureOf(transcript({segment("1", "microphone", 0, 100, "draft", false)}), plainOptions()),
              "The saved transcript has no finalized speech to summarize.");
    EXPECT_EQ(failureOf(transcript({segment("1", "microphone", 0, 100, " \n  ")}), plainOptions()),
              "The saved transcript has no finalized speech to summarize.");

    struct Case {
        const char* name;
        JSValue transcript;
        std::vector<std::string> warnings;
        std::vector<std::string> kept;
    };
    // A dropped draft is reported in the warnings, a dropped blank passage is not. An incomplete
    // transcript is still accepted and gets a warning of its own.
    const std::vector<Case> cases{
        {"a draft and a final passage",
         transcript({segment("1", "microphone", 0, 100, "draft", false), segment("2", "microphone", 200, 300, "Hi")}),
         {fixedMicrophone, fixedMistakes, draftsWarning},
         {R"("2")"}},
        {"a blank final passage",
         transcript({segment("1", "microphone", 0, 100, " \n "), segment("2", "microphone", 200, 300, "Hi")}),
         {fixedMicrophone, fixedMistakes},
         {R"("2")"}},
        {"incomplete with a draft",
         transcript({segment("1", "microphone", 0, 100, "draft", false), segment("2", "microphone", 200, 300, "Hi")},
                    "incomplete"),
         {fixedMicrophone, fixedMistakes, incompleteWarning, draftsWarning},
         {R"("2")"}},
        {"incomplete",
         transcript({segment("2", "microphone", 200, 300, "Hi")}, "incomplete"),
         {fixedMicrophone, fixedMistakes, incompleteWarning},
         {R"("2")"}},
    };
    for (const Case& c : cases) {
        const Planning::Input input = prepared(c.transcript);
        EXPECT_EQ(texts(input.warnings), c.warnings) << c.name;
        std::vector<std::string> kept;
        for (const JSValue& reference : input.sourceReferences) kept.push_back(reference["segmentId"]->compact());
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

TEST(MeetingBriefInputPassages, OrderAndSourceIds) {
    // Equal starts: microphone first, then by id in UTF-16 order (the emoji's
    // lead surrogate sorts before U+FF61, unlike in code point order).
    const JSValue value = transcript(
        {segment("b", "system-audio", 1000, 2000, "four"), segment("\xEF\xBD\xA1", "microphone", 1000, 1500, "three"),
         segment("\xF0\x9F\x98\x80", "microphone", 1000, 1500, "two"), segment("z", "microphone", 1000, 1500, "one"),
         segment("a", "system-audio", 10, 20, "zero")});
    const std::string before = value.compact();
    const Planning::Input input = prepared(value);
    // The texts the input takes leave the caller's transcript whole.
    EXPECT_EQ(value.compact(), before);
    // Start time decides first, so zero at 10 ms leads although it comes last in the transcript
    // and from system audio. Among the microphone passages at 1000, z is 007A, the emoji begins
    // with D83D and the third id is FF61, which gives one, two, three.
    EXPECT_EQ(member(input.segments, "text"),
              (std::vector<std::string>{R"("zero")", R"("one")", R"("two")", R"("three")", R"("four")"}));
    // References are numbered after sorting, so they follow the order of the prompt and not that
    // of the saved transcript.
    EXPECT_EQ(member(input.segments, "reference"),
              (std::vector<std::string>{R"("S1")", R"("S2")", R"("S3")", R"("S4")", R"("S5")"}));
    EXPECT_EQ(input.sourceReferences[2].compact(), JSValue::obj({{"id", "S3"},
                                                                 {"segmentId", "\xF0\x9F\x98\x80"},
                                                                 {"source", "microphone"},
                                                                 {"startMs", 1000},
                                                                 {"endMs", 1500}})
                                                       .compact());
    EXPECT_EQ(input.segments[0].compact(),
              R"({"reference":"S1","source":"system-audio","startMs":10,"endMs":20,"text":"zero"})");
}

TEST(MeetingBriefInputPassages, TitleHeadAndJson) {
    const JSValue value = transcript({segment("1", "microphone", 0, 100, "Hi")});
    struct Case {
        const char* name;
        std::optional<JSValue> title;
        bool accepted;
    };
    // The limit is 200 UTF-16 units. 199 letters and an emoji make 199 + 2 = 201 units and are
    // refused, although they are 200 code points. A tab is refused as well, while the zero-width
    // space U+200B is let through.
    const std::vector<Case> cases{
        {"200 units", JSValue(std::string(199, 'a') + "\xF0\x9F\x98\x80"), false},
        {"200 units of letters", JSValue(std::string(200, 'a')), true},
        {"201 units", JSValue(std::string(201, 'a')), false},
        {"a tab", JSValue("Plan\tB"), false},
        {"blank", JSValue("   "), false},
        {"absent", std::nullopt, false},
        {"a number", JSValue(3), false},
        {"a format character", JSValue("Plan\xE2\x80\x8B"), true},
    };
    for (const Case& c : cases) {
        const std::string outcome =
            failure([&] { Planning::prepareInput(value, c.title ? &*c.title : nullptr, plainOptions()); });
        EXPECT_EQ(outcome, c.accepted ? "prepared" : "Choose a valid meeting title.") << c.name;
    }

    const JSValue title("  Plan  ");
    const Planning::Input input = Planning::prepareInput(value, &title, plainOptions());
    // Spaces around the title are trimmed, and the order of the prompt's keys is pinned along with
    // their values.
    EXPECT_EQ(input.prompt, R"({"title":"Plan","locale":"en-US","transcriptStatus":"completed","segments":[)"
                            R"({"reference":"S1","source":"microphone","startMs":0,"endMs":100,"text":"Hi"}]})");
    EXPECT_EQ(input.system, Planning::system(2, plainOptions()));

    const JSObject two = input.json();
    std::vector<std::string> keys;
    for (auto [key, member] : two.entries()) keys.emplace_back(key);
    // Template 2 ends at templateVersion. Template 3 adds outputKind after it with the value
    // final, which the planner changes to intermediate for extraction chunks.
    EXPECT_EQ(keys, (std::vector<std::string>{"system", "prompt", "warnings", "sourceReferences", "templateId",
                                              "templateVersion"}));
    EXPECT_EQ(two.get("templateId")->compact(), R"("meeting-brief")");
    const JSObject three = Planning::prepareInput(value, &title, plainOptions(3)).json();
    EXPECT_EQ(three.get("templateVersion")->compact(), "3");
    EXPECT_TRUE(JSValue(three).compact().ends_with(R"(,"templateVersion":3,"outputKind":"final"})"));
}

TEST(MeetingBriefInputPassages, FailuresOfOtherRulesPassAsTheProvidersFailure) {
    // The schema version is refused as an invalid transcript, and the caller still sees a
    // GenerationProviderError, since failure() catches nothing else.
    const JSValue broken = with(transcript({segment("1", "microphone", 0, 100, "Hi")}), "schemaVersion", JSValue(2));
    EXPECT_EQ(failureOf(broken, plainOptions()), "Choose a valid saved, completed or incomplete transcript.");

    const JSValue value = transcript({segment("1", "microphone", 0, 100, "Hi")});
    SpeakerAnnotation misfit;
    misfit.source = "microphone";
    misfit.segmentId = "1";
    misfit.startMs = 0;
    // The segment ends at 100, so an annotation that ends at 99 doesn't fit it. The map key,
    // source and segment id joined by a colon, does match, which leaves the end time as the one
    // difference.
    misfit.endMs = 99;
    MeetingBriefOptions options = plainOptions();
    options.conversation = MeetingBriefOptions::Conversation{
        std::unordered_map<std::string, SpeakerAnnotation>{{"microphone:1", misfit}}, {}};
    EXPECT_EQ(failureOf(value, options), "The speaker annotations do not match this transcript and audio analysis.");
}

// Source and corrected are fixed, so a test varies id, times, speaker and status. A speaker of
// nullopt means that the passage names nobody.
JSValue contextPassage(std::string segmentId, double startMs, double endMs, std::optional<JSValue> speaker,
                       std::string status = "known") {
    return JSObject{{"source", JSValue("microphone")},      {"segmentId", JSValue(std::move(segmentId))},
                    {"startMs", JSValue(startMs)},          {"endMs", JSValue(endMs)},
                    {"status", JSValue(std::move(status))}, {"corrected", JSValue(false)},
                    {"speaker", std::move(speaker)}};
}

JSValue speakerWithId(JSValue id, std::string label = "Ada") {
    return JSValue::obj({{"id", std::move(id)}, {"label", JSValue(std::move(label))}, {"origin", "anonymous"}});
}

TEST(MeetingBriefInputSpeakers, AliasesByExactId) {
    const JSValue value =
        transcript({segment("1", "microphone", 0, 100, "one"), segment("2", "microphone", 200, 300, "two"),
                    segment("3", "microphone", 400, 500, "three"), segment("4", "microphone", 600, 700, "four"),
                    segment("5", "microphone", 800, 900, "five")});
    const JSValue noId = JSValue::obj({{"label", "Nobody"}, {"origin", "anonymous"}});
    const Planning::Input input = prepared(
        value,
        withContext({contextPassage("gone", 0, 1, speakerWithId("z")),  // matches no passage
                     contextPassage("1", 0, 100, speakerWithId("a")), contextPassage("2", 200, 300, speakerWithId("b")),
                     contextPassage("3", 400, 500, speakerWithId("a")),
                     contextPassage("4", 600, 700, speakerWithId(JSValue(7))),
                     contextPassage("5", 800, 900, speakerWithId("7"))}));
    std::vector<std::string> ids;
    for (const JSValue& segment : input.segments) ids.push_back((*segment["speaker"])["id"]->compact());
    // Aliases are given in the order of the context, not of the transcript: z takes P1 although
    // its passage matches nothing, then a is P2 and b is P3. The number 7 and the text 7 are two
    // different speakers, P4 and P5.
    EXPECT_EQ(ids, (std::vector<std::string>{R"("P2")", R"("P3")", R"("P2")", R"("P4")", R"("P5")"}));
    EXPECT_EQ(input.segments[0].compact(),
              R"({"reference":"S1","source":"microphone","startMs":0,"endMs":100,"text":"one",)"
              R"("speakerStatus":"known","corrected":false,"speaker":{"id":"P2","label":"Ada","origin":"anonymous"}})");
    // The caller's own speaker ids must not reach the prompt. The label here is Ada, so a quoted a
    // could come only from an id.
    EXPECT_EQ(input.prompt.find(R"("a")"), std::string::npos);

    // Speakers without an id share one alias; the last passage of a key wins.
    const Planning::Input shared =
        prepared(value, withContext({contextPassage("1", 0, 100, noId), contextPassage("2", 200, 300, noId),
                                     contextPassage("3", 400, 500, speakerWithId("x")),
                                     contextPassage("3", 400, 500, speakerWithId("y"))}));
    std::vector<std::string> sharedIds;
    for (const JSValue& segment : shared.segments)
        sharedIds.push_back(segment["speaker"] ? (*segment["speaker"])["id"]->compact() : "none");
    // The second passage for segment 3 replaces the first before aliases are given out, so y
    // becomes P2 and x uses up no number. Segments 4 and 5 have no context passage and get no
    // speaker.
    EXPECT_EQ(sharedIds, (std::vector<std::string>{R"("P1")", R"("P1")", R"("P2")", "none", "none"}));
}

TEST(MeetingBriefInputSpeakers, PassageTimesMustMatch) {
    const JSValue value = transcript({segment("1", "microphone", 0, 100, "one")});
    JSValue missingStart = contextPassage("1", 0, 100, speakerWithId("a"));
    missingStart.object()->set("startMs", std::nullopt);
    // Passage keys compare printed values: the number 1 is not the id "1".
    JSValue numberId = contextPassage("1", 0, 101, speakerWithId("a"));
    numberId.object()->set("segmentId", JSValue(1));
    struct Case {
        const char* name;
        JSValue passage;
        std::string expected;
    };
    // Times are compared exactly, but only for a passage whose source and id match a segment. The
    // one with a numeric id ends at 101 and would be refused if it matched; it is ignored instead,
    // like the one for segment 2.
    const std::vector<Case> cases{
        {"end 1 ms later", contextPassage("1", 0, 101, speakerWithId("a")), mismatch},
        {"end 1 ms earlier", contextPassage("1", 0, 99, speakerWithId("a")), mismatch},
        {"no start", missingStart, mismatch},
        {"same times", contextPassage("1", 0, 100, speakerWithId("a")), "prepared"},
        {"another passage", contextPassage("2", 5, 6, speakerWithId("a")), "prepared"},
        {"a number as segment id", numberId, "prepared"},
    };
    for (const Case& c : cases) EXPECT_EQ(failureOf(value, withContext({c.passage})), c.expected) << c.name;
}

TEST(MeetingBriefInputSpeakers, SpeakerSpansCoverTheText) {
    // "Hello 😀 world": 14 UTF-16 units, the emoji at [6, 8).
    const std::string text = "Hello \xF0\x9F\x98\x80 world";
    const JSValue value = transcript({segment("1", "microphone", 1000, 3000, text)});
    // The default times, 1000 to 2000, lie inside the passage, which runs from 1000 to 3000, so a
    // case that changes text offsets alone fails because of its offsets.
    const auto span = [](double start, double end, std::string status, std::optional<JSValue> speaker = std::nullopt,
                         double startMs = 1000, double endMs = 2000) {
        return JSValue(JSObject{{"textRange", JSValue::obj({{"start", start}, {"end", end}})},
                                {"startMs", JSValue(startMs)},
                                {"endMs", JSValue(endMs)},
                                {"status", JSValue(std::move(status))},
                                {"speaker", std::move(speaker)}});
    };
    // Spans are accepted on an uncorrected passage of unknown status without a speaker. The
    // defaults give exactly that, and three of the cases break one of these conditions each.
    const auto withSpans = [](JSValue::Array spans, std::string status = "unknown", bool corrected = false,
                              std::optional<JSValue> speaker = std::nullopt) {
        JSValue passage = contextPassage("1", 1000, 3000, std::move(speaker), std::move(status));
        passage.object()->set("corrected", JSValue(corrected));
        passage.object()->set("spans", JSValue(std::move(spans)));
        return passage;
    };
    const JSValue ada = speakerWithId("a");
    struct Case {
        const char* name;
        JSValue passage;
        bool accepted;
    };
    // The spans must run from 0 to 14, each starting where the one before ended; even the skipped
    // space at 5 counts as a gap. A border at 7 would cut the emoji's surrogate pair, while 8 is
    // fine. A known span needs a speaker, and an unknown one must not have one. Times have to stay
    // inside the passage and last longer than zero, but two spans may share the same times, as in
    // the whole emoji case.
    const std::vector<Case> cases{
        {"two halves", withSpans({span(0, 5, "known", ada), span(5, 14, "unknown", std::nullopt, 2000, 3000)}), true},
        {"a gap", withSpans({span(0, 5, "known", ada), span(6, 14, "unknown")}), false},
        {"an overlap", withSpans({span(0, 5, "known", ada), span(4, 14, "unknown")}), false},
        {"short of the end", withSpans({span(0, 5, "known", ada), span(5, 13, "unknown")}), false},
        {"past the end", withSpans({span(0, 5, "known", ada), span(5, 15, "unknown")}), false},
        {"an empty span", withSpans({span(0, 0, "unknown"), span(0, 14, "unknown")}), false},
        {"a whole emoji", withSpans({span(0, 8, "known", ada), span(8, 14, "overlap")}), true},
        {"inside the emoji", withSpans({span(0, 7, "known", ada), span(7, 14, "unknown")}), false},
        {"a known span without a speaker", withSpans({span(0, 14, "known")}), false},
        {"an unknown span with a speaker", withSpans({span(0, 14, "unknown", ada)}), false},
        {"another status", withSpans({span(0, 14, "maybe")}), false},
        {"a fractional offset", withSpans({span(0, 4.5, "unknown"), span(4.5, 14, "unknown")}), false},
        {"before the passage", withSpans({span(0, 14, "unknown", std::nullopt, 999, 2000)}), false},
        {"after the passage", withSpans({span(0, 14, "unknown", std::nullopt, 1000, 3001)}), false},
        {"no duration", withSpans({span(0, 14, "unknown", std::nullopt, 1500, 1500)}), false},
        {"on a corrected passage", withSpans({span(0, 14, "unknown")}, "unknown", true), false},
        {"on a known passage", withSpans({span(0, 14, "unknown")}, "known"), false},
        {"on a passage with a speaker", withSpans({span(0, 14, "unknown")}, "unknown", false, ada), false},
        {"an empty list", withSpans({}), false},  // truthy, so checked, and it covers nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf(value, withContext({c.passage})), c.accepted ? "prepared" : mismatch) << c.name;
    }

    const Planning::Input input = prepared(value, withContext({cases[0].passage}));
    // The spans' times are checked but not sent. Their text is cut by UTF-16 offsets, so the
    // second span starts with the space at 5 and holds the emoji whole. A span without a speaker
    // gets no speaker key.
    EXPECT_EQ(input.segments[0]["speakerSpans"]->compact(),
              R"([{"textRange":{"start":0,"end":5},"text":"Hello","speakerStatus":"known",)"
              R"("speaker":{"id":"P1","label":"Ada","origin":"anonymous"}},)"
              R"({"textRange":{"start":5,"end":14},"text":" )"
              "\xF0\x9F\x98\x80"
              R"( world","speakerStatus":"unknown"}])");
}

TEST(MeetingBriefInputConversation, SpansFromTheRealAssembly) {
    const JSValue value = transcript({segment("1", "microphone", 0, 1000, "Shall we start?"),
                                      segment("2", "system-audio", 1500, 3000, "Yes, go ahead.")});
    MeetingBriefOptions options = plainOptions();
    options.conversation = MeetingBriefOptions::Conversation{std::nullopt, {}};
    const Planning::Input grouped = prepared(value, options);
    EXPECT_EQ(grouped.head.get("conversationGroupingVersion")->compact(), R"("conversation-v1")");
    // The span covers the whole passage: the question has 15 UTF-16 units, and the times are the
    // passage's own 0 to 1000, which timingOrigin records.
    EXPECT_EQ(grouped.segments[0]["conversationSpans"]->compact(),
              R"([{"textRange":{"start":0,"end":15},"startMs":0,"endMs":1000,"timingOrigin":"passage",)"
              R"("turnId":"T1","role":"contribution"}])");
    EXPECT_EQ((*(*grouped.segments[1]["conversationSpans"]->array())[0]["turnId"]).compact(), R"("T2")");
    // The system text has to describe conversationSpans when the prompt carries them, or the field
    // would arrive without an explanation.
    EXPECT_NE(grouped.system.find("conversationSpans describe"), std::string::npos);

    // Without the conversation option neither the version mark nor the spans appear, so a plain
    // request is not changed by the feature.
    const Planning::Input plain = prepared(value);
    EXPECT_EQ(plain.head.get("conversationGroupingVersion"), nullptr);
    EXPECT_EQ(plain.prompt.find("conversationSpans"), std::string::npos);
}

}  // namespace brief_input_tests
}  // namespace orvane
