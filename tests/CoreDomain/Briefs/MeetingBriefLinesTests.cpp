/*
 * Checks how transcript passages become numbered text lines, how a prompt is put together around
 * them, and which instruction lines the system prompt gets. Small builders make the JSON for
 * passages, speakers and spans. Planning::lines turns it into entries that hold the line, the
 * speaker aliases it uses and, for marked lines, a plain form. The same result then goes through
 * rows, prefix and prompt, which print a head, the speakers in use and the chosen lines. Line
 * texts are compared in full, so a change of spacing or mark wording in the planning code has to
 * be made here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"

namespace orvane {
namespace {

namespace Planning = MeetingBriefPlanning;

Planning::Input inputOf(JSValue::Array segments, JSObject head = JSObject{{"title", JSValue("Sync")}}) {
    Planning::Input input;
    input.head = std::move(head);
    input.segments = std::move(segments);
    return input;
}

// The end is fixed at one second after the start. The extra pairs go in last, so a test can add
// speaker fields without repeating the base passage.
JSValue passage(std::string reference, double startMs, std::string source, std::string text,
                std::vector<JSObject::Pair> extra = {}) {
    JSObject object{{"reference", JSValue(std::move(reference))},
                    {"source", JSValue(std::move(source))},
                    {"startMs", JSValue(startMs)},
                    {"endMs", JSValue(startMs + 1000)},
                    {"text", JSValue(std::move(text))}};
    for (auto& [key, value] : extra) object.set(key, value);
    return JSValue(std::move(object));
}

JSValue speaker(std::string id, std::string label = "Ada", std::string origin = "anonymous") {
    return JSValue::obj(
        {{"id", JSValue(std::move(id))}, {"label", JSValue(std::move(label))}, {"origin", JSValue(std::move(origin))}});
}

JSValue span(std::string text, std::string status, std::optional<JSValue> who = std::nullopt) {
    return JSObject{
        {"text", JSValue(std::move(text))}, {"speakerStatus", JSValue(std::move(status))}, {"speaker", std::move(who)}};
}

std::vector<std::string> linesOf(const Planning::Lines& lines) {
    std::vector<std::string> out;
    for (const auto& entry : lines.entries) out.push_back(entry.line);
    return out;
}

// Milliseconds are cut to whole seconds, not rounded: 4,500 gives 0:04 and 3,599,999 gives 59:59.
// Negative time is held at 0:00. Without the hour form the minutes run on past 59, so 7,200,000 is
// 120:00; with it a zero hour is still printed, as in 0:00:59.
TEST(MeetingBriefLines, ClockTexts) {
    struct Case {
        double ms;
        bool hours;
        const char* text;
    };
    const Case cases[] = {{0, false, "0:00"},          {4'500, false, "0:04"},       {125'400, false, "2:05"},
                          {-1, false, "0:00"},         {3'723'000, true, "1:02:03"}, {59'999, true, "0:00:59"},
                          {3'599'999, false, "59:59"}, {7'200'000, false, "120:00"}, {36'000'000, true, "10:00:00"}};
    for (const Case& c : cases) EXPECT_EQ(Planning::clock(c.ms, c.hours), c.text) << c.ms;
}

TEST(MeetingBriefLines, TheExampleLines) {
    const JSValue p1 = speaker("P1");
    const Planning::Lines first = Planning::lines(inputOf(
        {passage("S1", 5'800, "microphone", "Hello  there"),
         passage(
             "S3", 42'000, "microphone", "I can take that. okay",
             {{"speakerSpans", JSValue::Array{span("I can take that. ", "known", p1), span("okay", "unknown")}}})}));
    EXPECT_EQ(linesOf(first), (std::vector<std::string>{"S1 0:05 (mic) Hello there",
                                                        "S3 0:42 (mic) {P1} I can take that. {unknown speaker} okay"}));
    EXPECT_EQ(first.entries[1].speakers, std::vector<std::string>{"P1"});
    // The plain form is the same line with its marks taken out; an unmarked line such as S1 has
    // none.
    EXPECT_EQ(first.entries[1].plain, "S3 0:42 (mic) I can take that. okay");
    EXPECT_EQ(first.entries[0].plain, std::nullopt);

    // One passage at 3,723,000 ms (1 h 2 min 3 s) switches the whole transcript to the hour form,
    // so S1 at five seconds reads 0:00:05. The speaker comes from the passage itself here, not
    // from spans, and system-audio gets no source tag.
    const Planning::Lines second =
        Planning::lines(inputOf({passage("S1", 5'000, "system-audio", "Hi"),
                                 passage("S12", 3'723'000, "system-audio", "We ship\n on Friday.",
                                         {{"speakerStatus", JSValue("known")}, {"speaker", speaker("P2")}})}));
    EXPECT_EQ(linesOf(second), (std::vector<std::string>{"S1 0:00:05 Hi", "S12 1:02:03 {P2} We ship on Friday."}));
}

// The no-break space, the line separator and the ideographic space count as white space, while the
// control character 0x7F is kept.
TEST(MeetingBriefLines, PassageTextIsCollapsedAndTrimmed) {
    // Plain single-spaced ASCII is taken as it is; anything else is collapsed.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a b ~", "a b ~"},  {" a", "a"},
        {"a ", "a"},         {"a  b", "a b"},
        {"a\tb", "a b"},     {"a\n b", "a b"},
        {"a\u00a0b", "a b"}, {"caf\u00e9  x", "caf\u00e9 x"},
        {"a\x7f", "a\x7f"},  {"\u3000a\u2028", "a"},
    };
    // Each text runs unmarked and with an overlap mark, because the cleaned text must be the same
    // either way and the marked line's plain form must equal the unmarked line.
    for (const auto& [text, expected] : cases) {
        const Planning::Lines plain = Planning::lines(inputOf({passage("S1", 0, "system-audio", text)}));
        EXPECT_EQ(plain.entries[0].line, "S1 0:00 " + expected) << text;
        const Planning::Lines marked =
            Planning::lines(inputOf({passage("S1", 0, "system-audio", text, {{"speakerStatus", JSValue("overlap")}})}));
        EXPECT_EQ(marked.entries[0].line, "S1 0:00 {overlap} " + expected) << text;
        EXPECT_EQ(marked.entries[0].plain, "S1 0:00 " + expected) << text;
    }
}

TEST(MeetingBriefLines, MarksAndGroups) {
    const JSValue p1 = speaker("P1");
    const JSValue renamed = speaker("P1", "Ada Lovelace");
    struct Case {
        const char* name;
        JSValue::Array segments;
        std::string lastLine;
        std::vector<std::string> speakers;
    };
    // Blank spans are dropped before grouping, so the blank overlap between a and b doesn't end
    // P1's run and both share one mark. The corrected flag shows on known and unknown marks but
    // not on an overlap. A known status without a speaker falls back to unknown, and an id that is
    // not text becomes P?, which still counts as an alias.
    const std::vector<Case> cases{
        {"one speaker over two spans and a blank one",
         {passage("S1", 0, "microphone", "a b c",
                  {{"speakerSpans", JSValue::Array{span(" ", "unknown"), span("a", "known", p1), span(" \n", "overlap"),
                                                   span("b", "known", p1), span("c", "overlap")}}})},
         "S1 0:00 (mic) {P1} a b {overlap} c",
         {"P1"}},
        {"a corrected known passage",
         {passage("S1", 0, "microphone", "x",
                  {{"speakerStatus", JSValue("known")}, {"speaker", p1}, {"corrected", JSValue(true)}})},
         "S1 0:00 (mic) {P1 corrected} x",
         {"P1"}},
        {"a corrected overlap",
         {passage("S1", 0, "microphone", "x", {{"speakerStatus", JSValue("overlap")}, {"corrected", JSValue(true)}})},
         "S1 0:00 (mic) {overlap} x",
         {}},
        {"a corrected unknown passage",
         {passage("S1", 0, "microphone", "x", {{"speakerStatus", JSValue("unknown")}, {"corrected", JSValue(true)}})},
         "S1 0:00 (mic) {unknown speaker corrected} x",
         {}},
        {"known without a speaker",
         {passage("S1", 0, "microphone", "x", {{"speakerStatus", JSValue("known")}})},
         "S1 0:00 (mic) {unknown speaker} x",
         {}},
        {"an id that is not text",
         {passage("S1", 0, "microphone", "x",
                  {{"speakerStatus", JSValue("known")}, {"speaker", JSValue::obj({{"id", 4}})}})},
         "S1 0:00 (mic) {P?} x",
         {"P?"}},
        {"the same alias relabelled later",
         {passage("S1", 0, "microphone", "x", {{"speakerStatus", JSValue("known")}, {"speaker", p1}}),
          passage("S2", 1, "Microphone", "y",
                  {{"speakerStatus", JSValue("known")}, {"speaker", renamed}, {"corrected", JSValue(true)}})},
         R"(S2 0:00 {P1 "Ada Lovelace" [automatic label] corrected} y)",
         {}},
    };
    for (const Case& c : cases) {
        const Planning::Lines made = Planning::lines(inputOf(c.segments));
        EXPECT_EQ(made.entries.back().line, c.lastLine) << c.name;
        // The relabelled line lists no alias: its mark already carries the new label, so it needs
        // no entry under Speakers.
        EXPECT_EQ(made.entries.back().speakers, c.speakers) << c.name;
    }
}

TEST(MeetingBriefLines, ListingsHeadAndPrompt) {
    struct Case {
        JSValue speaker;
        const char* listing;
    };
    // Labels are quoted like JSON strings, so a quote inside one is escaped. A provisional name
    // prints its evidence counts instead of a label; 2.7 is cut to 2 and a missing count reads 0.
    // Without a usable id, label or origin the listing falls back to P? and the automatic label.
    const Case cases[] = {
        {speaker("P2"), R"(P2 "Ada" [automatic label])"},
        {JSValue::obj({{"id", "P3"},
                       {"origin", "provisional"},
                       {"provisional", JSValue::obj({{"supportCount", 3}, {"conflictCount", 0}})}}),
         "P3 [provisional name, 3 supporting, 0 conflicting]"},
        {JSValue::obj(
             {{"id", "P4"}, {"origin", "provisional"}, {"provisional", JSValue::obj({{"supportCount", 2.7}})}}),
         "P4 [provisional name, 2 supporting, 0 conflicting]"},
        {speaker("P5", "Zo\"e", "user"), R"(P5 "Zo\"e" [user label])"},
        {speaker("P6", "Bo", "introduction"), R"(P6 "Bo" [introduced])"},
        {JSValue::obj({{"label", 5}}), "P? [automatic label]"},
    };
    for (const Case& c : cases) EXPECT_EQ(Planning::speakerName(c.speaker), c.listing);

    // An empty head still yields two lines: the title prints as an empty JSON string and a missing
    // status reads as complete. The Language line needs a locale.
    EXPECT_EQ(Planning::linesHead(JSObject{}), "Meeting title: \"\"\nTranscript: complete\n");
    EXPECT_EQ(
        Planning::linesHead(JSObject{
            {"title", JSValue("Q\"3")}, {"locale", JSValue("en-US")}, {"transcriptStatus", JSValue("incomplete")}}),
        "Meeting title: \"Q\\\"3\"\nLanguage: en-US\nTranscript: incomplete\n");

    const Planning::Lines made = Planning::lines(
        inputOf({passage("S1", 0, "microphone", "x", {{"speakerStatus", JSValue("known")}, {"speaker", speaker("P1")}}),
                 passage("S2", 1000, "system-audio", "y",
                         {{"speakerStatus", JSValue("known")}, {"speaker", speaker("P2", "Bo")}}),
                 passage("S3", 2000, "system-audio", "z")}));
    EXPECT_EQ(made.prefix({}), "Meeting title: \"Sync\"\nTranscript: complete\nPassages:\n");
    EXPECT_EQ(made.prefix({"P2"}),
              "Meeting title: \"Sync\"\nTranscript: complete\nSpeakers:\nP2 \"Bo\" [automatic label]\nPassages:\n");
    // std::span only borrows the vector, so the rows need a variable that outlives the calls
    // below.
    const std::vector<Planning::Lines::Row> rows = made.rows();
    // Dropping S1 also drops P1 from Speakers, because the prompt lists just the aliases its own
    // rows use. Lines are joined by newlines, with none after the last.
    EXPECT_EQ(made.prompt(std::span(rows).subspan(1)),
              "Meeting title: \"Sync\"\nTranscript: complete\nSpeakers:\nP2 \"Bo\" [automatic label]\nPassages:\n"
              "S2 0:01 {P2} y\nS3 0:02 z");
    EXPECT_EQ(made.prompt({}), made.prefix({}));

    MeetingBriefOptions options{3, true, JSValue::obj({{"schemaVersion", 1}}), std::nullopt};
    Planning::Input input = inputOf({});
    input.templateVersion = 3;
    const Planning::Input lined = Planning::linedInput(input, made, options);
    EXPECT_EQ(lined.prompt, made.prompt(rows));
    EXPECT_EQ(lined.system, Planning::linesSystem(3, options));
}

// Empty parts are kept, so the result has one element more than the text has newlines: "a\nb"
// gives two lines, and "a\n" gives "a" and an empty one.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
        lines.push_back(text.substr(start, at - start));
    lines.push_back(text.substr(start));
    return lines;
}

TEST(MeetingBriefPrompts, SystemPromptsByOptions) {
    const std::vector<std::string> extraction = split(Planning::extractionSystem());
    ASSERT_EQ(extraction.size(), 8u);
    EXPECT_EQ(split(Planning::synthesisSystem()).size(), 9u);
    // The shape line is the JSON the model must answer with.
    EXPECT_EQ(JSValue::parse(extraction[1]).compact(), extraction[1]);
    // The en dash is spelled as its three UTF-8 bytes. The literal is broken after \x93 because a
    // hex escape takes all hex digits that follow and would swallow the 8.
    EXPECT_NE(extraction[3].find("1\xE2\x80\x93"
                                 "8 distinct"),
              std::string::npos);

    // Template 3, a speaker context and a conversation each add one line to the eight of the
    // extraction prompt, which makes 11.
    const MeetingBriefOptions everything{3, false, JSValue::obj({{"schemaVersion", 1}}),
                                         MeetingBriefOptions::Conversation{std::nullopt, {}}};
    const std::vector<std::string> full = split(Planning::system(3, everything));
    ASSERT_EQ(full.size(), 11u);
    // The title key goes in right after {"schemaVersion":1, which is 19 characters long, hence
    // substr(19) for the rest of the shape.
    EXPECT_EQ(full[1], R"({"schemaVersion":1,"suggestedTitle":null,)" + extraction[1].substr(19));
    EXPECT_EQ(full[0], extraction[0]);
    EXPECT_TRUE(full[8].starts_with(R"(Use "suggestedTitle" for a concise plain single-line title)"));
    EXPECT_TRUE(full[9].starts_with("Speaker fields are source-bound attribution estimates"));
    EXPECT_TRUE(full[10].starts_with("conversationSpans describe reading continuity"));

    const std::vector<std::string> lined = split(Planning::linesSystem(3, everything));
    ASSERT_EQ(lined.size(), 11u);
    EXPECT_TRUE(lined[9].starts_with("The transcript lists one passage per line"));
    EXPECT_TRUE(lined[10].starts_with("Speakers lists each speaker ID once with its label."));

    // Template 2 and a falsy speaker context add nothing.
    const MeetingBriefOptions falsy{2, false, JSValue(""), std::nullopt};
    EXPECT_EQ(Planning::system(2, falsy), Planning::extractionSystem());
    EXPECT_EQ(split(Planning::linesSystem(2, falsy)).size(), 9u);
    EXPECT_EQ(Planning::withSuggestedTitle("no shape here"), "no shape here\n" + full[8]);
    // Only the first occurrence of the shape's opening is extended; the second stays as it was,
    // and the title rule follows on a new line.
    const std::string twice = Planning::withSuggestedTitle(R"({"schemaVersion":1,{"schemaVersion":1,)");
    EXPECT_TRUE(twice.starts_with(R"({"schemaVersion":1,"suggestedTitle":null,{"schemaVersion":1,)"
                                  "\n"));
}

}  // namespace
}  // namespace orvane
