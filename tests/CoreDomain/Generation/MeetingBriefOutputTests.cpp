/*
 * Checks the path of a model's answer from the JSON schema it is asked to follow, through parsing
 * and strict validation, to the Markdown brief. Validation is the gate: it refuses an answer that
 * breaks a structural, length or citation rule, and rebuilds an accepted one with trimmed texts
 * and a fixed key order. The suggested title is treated more gently, since a bad title is dropped
 * and the rest of the answer is kept. Rendering does not depend on validation and copes with
 * malformed input. Exact strings are compared in many places, so key order and spacing are part of
 * what is fixed here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "BriefFixtures.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"

namespace orvane {
namespace {

using namespace orvane::testing;
namespace Output = MeetingBriefOutput;

TEST(MeetingBriefOutput, ReferenceIds) {
    // An id is a capital S and a number from 1 to 50000 without leading zeros. S99999 has an
    // allowed length but is out of range, so counting digits alone would not be enough.
    for (const char* id : {"S1", "S9", "S10", "S50000"}) EXPECT_TRUE(Output::isReferenceId(id)) << id;
    for (const char* id : {"S0", "S01", "S50001", "s1", "S", "S123456", "", "S1a", "S 1", "S99999"}) {
        EXPECT_FALSE(Output::isReferenceId(id)) << id;
    }
}

// Every failure of the strict check carries the one message.
bool refused(const JSValue& value, const std::vector<std::string>& references) {
    // Returns true when validation throws, and checks the wording at the same time, so a row that
    // is refused with a different message fails as well. The rebuilt extraction is thrown away
    // here.
    try {
        Output::validateExtraction(value, references);
        return false;
    } catch (const GenerationProviderError& error) {
        EXPECT_EQ(error.message(), Output::invalidExtractionMessage);
        return true;
    }
}

// These wrappers put one fact into an otherwise empty extraction, so that a refusal can be traced
// to that fact.
JSValue withSummary(JSValue fact) { return extraction(arrayOf({std::move(fact)})); }
JSValue withAction(JSValue fact) { return extraction(arrayOf({}), arrayOf({}), arrayOf({std::move(fact)})); }
JSValue withKey(std::string_view key, std::optional<JSValue> member) {
    // Replaces, adds or, with std::nullopt, removes one top-level member. The pointer from
    // object() refers to a temporary, which lives until the end of this full expression, so the
    // call must not be split over two statements.
    return JSValue(extraction().object()->setting(key, std::move(member)));
}

TEST(MeetingBriefOutput, ValidateExtractionTable) {
    // The ids S1 to S5; the row that cites S6 relies on the list ending there.
    const auto refs = referenceList(5);
    const std::string units800(800, 'x');
    const std::string units801(801, 'x');
    struct Case {
        const char* name;
        JSValue value;
        std::vector<std::string> references;
        bool accepted;
    };
    // An additional entry has to repeat an id, because S50001 would not be valid. The list
    // therefore breaks both the count rule and the rule against duplicates.
    std::vector<std::string> fiftyThousandAndOne = referenceList(50'000);
    fiftyThousandAndOne.push_back("S1");
    // Limits come in pairs, one row on the limit and one just past it: 800 units of text, 160 of
    // owner, 8 ids in a fact and 16 facts in a section. The whole extraction has a limit as well:
    // 16 + 16 + 16 = 48 facts pass, while four sections of 13 make 52 and are refused although
    // each is below 16. An id may be cited by two facts but not twice within one.
    const Case cases[] = {
        {"empty extraction", Output::emptyExtraction(), refs, true},
        {"repeated reference", Output::emptyExtraction(), {"S1", "S2", "S1"}, false},
        {"50,001 references", Output::emptyExtraction(), fiftyThousandAndOne, false},
        {"malformed reference", Output::emptyExtraction(), {"S1", "S01"}, false},
        {"all 50,000 references", Output::emptyExtraction(), referenceList(50'000), true},
        {"empty list, empty sections", Output::emptyExtraction(), {}, true},
        {"empty list, one fact", withSummary(fact("A", {"S1"})), {}, false},
        {"extra key", withKey("notes", JSValue("x")), refs, false},
        {"missing key", withKey("openQuestions", std::nullopt), refs, false},
        {"schema version 2", withKey("schemaVersion", JSValue(2)), refs, false},
        {"schema version text", withKey("schemaVersion", JSValue("1")), refs, false},
        {"schema version 1.0",
         JSValue::parse(R"({"schemaVersion":1.0,"summary":[],"decisions":[],"actionItems":[],"openQuestions":[]})"),
         refs, true},
        {"section not an array", withKey("decisions", JSValue(nullptr)), refs, false},
        {"text of blanks", withSummary(fact("   ", {"S1"})), refs, false},
        {"text with line feed", withSummary(fact("a\nb", {"S1"})), refs, false},
        {"text with U+2028", withSummary(fact("a\u2028b", {"S1"})), refs, false},
        {"text with format char", withSummary(fact("a\u200Bb", {"S1"})), refs, false},
        {"text not a string",
         withSummary(JSValue::obj({{"text", JSValue(1)}, {"references", arrayOf({JSValue("S1")})}})), refs, false},
        {"800 units", withSummary(fact(units800, {"S1"})), refs, true},
        {"801 units", withSummary(fact(units801, {"S1"})), refs, false},
        {"owner of 160 units", withAction(actionFact("A", {"S1"}, JSValue(std::string(160, 'o')), JSValue(nullptr))),
         refs, true},
        {"owner of 161 units", withAction(actionFact("A", {"S1"}, JSValue(std::string(161, 'o')), JSValue(nullptr))),
         refs, false},
        {"owner blank", withAction(actionFact("A", {"S1"}, JSValue(" "), JSValue(nullptr))), refs, false},
        {"deadline a number", withAction(actionFact("A", {"S1"}, JSValue(nullptr), JSValue(5))), refs, false},
        {"action without owner",
         withAction(JSValue::obj(
             {{"text", JSValue("A")}, {"references", arrayOf({JSValue("S1")})}, {"deadline", JSValue(nullptr)}})),
         refs, false},
        {"summary fact with owner", withSummary(actionFact("A", {"S1"}, JSValue(nullptr), JSValue(nullptr))), refs,
         false},
        {"same id twice in a fact", withSummary(fact("A", {"S1", "S1"})), refs, false},
        {"nine ids", withSummary(fact("A", {"S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9"})), referenceList(9),
         false},
        {"eight ids", withSummary(fact("A", {"S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8"})), referenceList(9), true},
        {"no ids", withSummary(fact("A", {})), refs, false},
        {"id outside the step", withSummary(fact("A", {"S6"})), refs, false},
        {"id not a string", withSummary(JSValue::obj({{"text", JSValue("A")}, {"references", arrayOf({JSValue(1)})}})),
         refs, false},
        {"two facts citing one id", extraction(arrayOf({fact("A", {"S2"}), fact("B", {"S2"})})), refs, true},
        {"16 summary facts", extraction(facts(16)), refs, true},
        {"17 summary facts", extraction(facts(17)), refs, false},
        {"48 facts", extraction(facts(16), facts(16), facts(16, true), facts(0)), refs, true},
        {"13 in each section", extraction(facts(13), facts(13), facts(13, true), facts(13)), refs, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT keeps the loop going, so one run reports all the rows that are wrong, each under
        // its traced name.
        EXPECT_EQ(!refused(c.value, c.references), c.accepted);
    }
}

TEST(MeetingBriefOutput, CanonicalRebuildTrimsTextsAndOrdersKeys) {
    const JSValue answer = JSValue::parse(
        R"({"openQuestions":[],"actionItems":[{"deadline":null,"owner":"  Ana ","references":["S2","S1"],"text":" Ship it "}],)"
        R"("decisions":[],"summary":[{"references":["S1"],"text":"\u00a0Kickoff\u3000"}],"schemaVersion":1})");
    // Keys in any order pass; the rebuild puts them in canonical order.
    const JSValue result = Output::validateExtraction(answer, referenceList(2));
    // The no-break space and the ideographic space around Kickoff are trimmed like ordinary
    // blanks. The citations stay as S2, S1: validation does not sort them. Comparing the compact
    // text also checks the key order, with owner and deadline after the references.
    EXPECT_EQ(
        result.compact(),
        R"({"schemaVersion":1,"summary":[{"text":"Kickoff","references":["S1"]}],"decisions":[],)"
        R"("actionItems":[{"text":"Ship it","references":["S2","S1"],"owner":"Ana","deadline":null}],"openQuestions":[]})");
}

TEST(MeetingBriefOutput, ByteTotalCountsUntrimmedTextsAcrossTheExtraction) {
    // 41 texts of 1,600 bytes (800 two-byte letters) are 65,600 bytes; 40 of them fit.
    std::string wide;
    for (int i = 0; i < 800; ++i) wide += "\u00e9";
    // Sections are filled with 16, 16 and 8 or 9 texts, so neither the limit of 16 for a section
    // nor the one for all facts is reached and the byte total alone decides.
    const auto sectionOf = [&](int count) {
        JSValue::Array list;
        for (int i = 0; i < count; ++i) list.push_back(fact(wide, {"S1"}));
        return JSValue(std::move(list));
    };
    EXPECT_FALSE(refused(extraction(sectionOf(16), sectionOf(16), arrayOf({}), sectionOf(8)), {"S1"}));
    EXPECT_TRUE(refused(extraction(sectionOf(16), sectionOf(16), arrayOf({}), sectionOf(9)), {"S1"}));
    // Padding counts before trimming: 769 no-break spaces and a letter are
    // 1,539 bytes, one letter once trimmed; 64,000 + 1,539 is over the total.
    std::string padded;
    // The padded text has 770 units, below the limit of 800, so the refusal has to come from the
    // byte total.
    for (int i = 0; i < 769; ++i) padded += "\u00a0";
    padded += "x";
    JSValue last = sectionOf(8);
    last.array()->push_back(fact(padded, {"S1"}));
    EXPECT_TRUE(refused(extraction(sectionOf(16), sectionOf(16), arrayOf({}), last), {"S1"}));
    JSValue trimmedLast = sectionOf(8);
    // The counterpart to the padded case: the same letter without padding brings the total to
    // 64,001 bytes and passes.
    trimmedLast.array()->push_back(fact("x", {"S1"}));
    EXPECT_FALSE(refused(extraction(sectionOf(16), sectionOf(16), arrayOf({}), trimmedLast), {"S1"}));
}

TEST(MeetingBriefOutput, ValidateOutputTitleRules) {
    const auto refs = referenceList(2);
    // Adds a title to a valid one-fact answer; std::nullopt would leave the key out.
    const auto answer = [](std::optional<JSValue> title) {
        return JSValue(extraction(arrayOf({fact("A", {"S1"})})).object()->setting("suggestedTitle", std::move(title)));
    };
    const auto nullTitle = Output::validateOutput(answer(JSValue(nullptr)), refs, true);
    // The title is taken out before the strict check, which would otherwise refuse it as an extra
    // key. The extraction must equal the one from the same answer without a title.
    EXPECT_EQ(nullTitle.extraction, Output::validateExtraction(extraction(arrayOf({fact("A", {"S1"})})), refs));
    EXPECT_EQ(nullTitle.suggestedTitle, std::nullopt);
    // 121 units is one over the limit. The title becomes empty and the answer is still accepted.
    EXPECT_EQ(Output::validateOutput(answer(JSValue(std::string(121, 't'))), refs, true).suggestedTitle, std::nullopt);
    EXPECT_EQ(Output::validateOutput(answer(JSValue("  Weekly  sync\u00A0call ")), refs, true).suggestedTitle,
              "Weekly sync call");
    // When no title was asked for, one that is sent anyway is tolerated but not passed on.
    EXPECT_EQ(Output::validateOutput(answer(JSValue("Weekly")), refs, false).suggestedTitle, std::nullopt);
    // A title that was asked for and is absent does not fail the answer either.
    EXPECT_EQ(Output::validateOutput(extraction(), refs, true).suggestedTitle, std::nullopt);
    // With the title present the answer must still hold every other key, and no more.
    JSValue missing = answer(JSValue("T"));
    // Removing decisions while the title is present keeps the number of keys at five, so a check
    // that only counted keys would let this answer through.
    missing.object()->set("decisions", std::nullopt);
    EXPECT_THROW(Output::validateOutput(missing, refs, true), GenerationProviderError);
    JSValue extra = answer(JSValue("T"));
    extra.object()->set("notes", JSValue(""));
    EXPECT_THROW(Output::validateOutput(extra, refs, true), GenerationProviderError);
    // The title never rescues a bad extraction.
    JSValue bad = answer(JSValue("T"));
    bad.object()->set("schemaVersion", JSValue(2));
    EXPECT_THROW(Output::validateOutput(bad, refs, true), GenerationProviderError);
}

TEST(MeetingBriefOutput, TitleAndWhitespaceRules) {
    struct Case {
        JSValue value;
        std::optional<std::string> title;
    };
    // Inner blank runs collapse to one space and the ends are trimmed. 120 units is the longest
    // title kept. Control characters and the paragraph separator drop the whole title instead of
    // being replaced by a space.
    const Case cases[] = {
        {JSValue(" a  b "), "a b"},          {JSValue(std::string(120, 'x')), std::string(120, 'x')},
        {JSValue("   "), std::nullopt},      {JSValue("a\u0007b"), std::nullopt},
        {JSValue("a\u2029b"), std::nullopt}, {JSValue(5), std::nullopt},
        {JSValue(nullptr), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Output::normalizeSuggestedTitle(&c.value), c.title) << c.value.compact();
    EXPECT_EQ(Output::normalizeSuggestedTitle(nullptr), std::nullopt);

    // collapseWhitespace turns each run into one space but does not trim, so " x " keeps both
    // ends; trimming is a separate step for titles. In the third case the run of carriage return,
    // line feed and U+2028 becomes a single space, and the byte-order mark at the end counts as a
    // blank too.
    EXPECT_EQ(Output::collapseWhitespace("a\tb"), "a b");
    EXPECT_EQ(Output::collapseWhitespace(" x "), " x ");
    EXPECT_EQ(Output::collapseWhitespace("\u3000\u00a0a\r\n\u2028b\ufeff"), " a b ");
    EXPECT_EQ(Output::collapseWhitespace("caf\u00e9"), "caf\u00e9");
}

TEST(MeetingBriefOutput, SchemaOrderAndShape) {
    // The gap between S1 and S3 matters: the schema has to list the given ids themselves, not a
    // range up to the highest.
    const JSValue withTitle = Output::schema({"S1", "S3"}, true);
    // operator[] gives a pointer into withTitle, so that value must outlive the checks below. The
    // assertion stops the test before a null pointer is dereferenced.
    const JSValue* properties = withTitle["properties"];
    ASSERT_NE(properties, nullptr);
    // The title comes straight after the version and before the sections, and the required list
    // follows the same order. Even the title is required; its type allows null for an answer
    // without one.
    EXPECT_EQ(properties->object()->keys(), (std::vector<std::string>{"schemaVersion", "suggestedTitle", "summary",
                                                                      "decisions", "actionItems", "openQuestions"}));
    EXPECT_EQ((*properties)["suggestedTitle"]->compact(), R"({"type":["string","null"]})");
    EXPECT_EQ(withTitle["required"]->compact(),
              R"(["schemaVersion","suggestedTitle","summary","decisions","actionItems","openQuestions"])");
    EXPECT_EQ(withTitle["additionalProperties"]->compact(), "false");
    EXPECT_EQ((*properties)["schemaVersion"]->compact(), R"({"type":"integer","enum":[1]})");
    // The citation and section limits match those in the validation table: 1 to 8 ids in a fact
    // and 16 facts in a section. The text length is not expressed in the schema, so validation has
    // to enforce it.
    EXPECT_EQ(
        (*properties)["summary"]->compact(),
        R"({"type":"array","items":{"type":"object","properties":{"text":{"type":"string"},)"
        R"("references":{"type":"array","items":{"type":"string","enum":["S1","S3"]},"minItems":1,"maxItems":8}},)"
        R"("required":["text","references"],"additionalProperties":false},"maxItems":16})");
    EXPECT_EQ((*(*(*properties)["actionItems"])["items"])["required"]->compact(),
              R"(["text","references","owner","deadline"])");
    EXPECT_EQ((*(*(*(*properties)["actionItems"])["items"])["properties"])["owner"]->compact(),
              R"({"type":["string","null"]})");

    // Without a title the key disappears from both properties and required. Leaving it in one of
    // them would contradict additionalProperties being false.
    const JSValue plain = Output::schema({"S1"}, false);
    EXPECT_EQ(plain["properties"]->object()->keys(),
              (std::vector<std::string>{"schemaVersion", "summary", "decisions", "actionItems", "openQuestions"}));
    EXPECT_EQ(plain["required"]->compact(), R"(["schemaVersion","summary","decisions","actionItems","openQuestions"])");
    EXPECT_EQ(withTitle.object()->keys(),
              (std::vector<std::string>{"type", "properties", "required", "additionalProperties"}));
}

TEST(MeetingBriefOutput, SchemaTextIsTheCompactSchema) {
    // schemaText must equal the compact form of schema byte for byte. The lists include ids that
    // need JSON escaping, such as quotes, backslashes and a line feed, an empty string, and one id
    // that looks like a piece of the schema itself, which would mislead code that finds the enum
    // by searching the text. Ids are not checked for validity at this stage.
    const std::vector<std::vector<std::string>> lists = {
        {},
        {"S1"},
        {"S2", "S1", "S50000"},
        testing::referenceList(3000),
        {"a\"b", "enum", "\"enum\":[]"},
        {"S1", "a\\b", "\u00e9", "x\ny", "S-2_b", "\u2028", "\x7f", "", "S2"}};
    for (const auto& references : lists) {
        for (const bool title : {false, true}) {
            EXPECT_EQ(Output::schemaText(references, title), Output::schema(references, title).compact());
        }
    }
}

TEST(MeetingBriefOutput, ParseAnswerTable) {
    const std::string object = R"({"schemaVersion":1})";
    struct Case {
        const char* name;
        std::string text;
        bool found;
    };
    // Wrappers are taken off from the outside in: a byte-order mark, blanks, a closed think block,
    // then a code fence whose content starts on a new line. Braces inside the think block do not
    // confuse the search. Prose before the object is not skipped, so that answer yields nothing.
    // The object has one key and would fail validation, which shows that parsing does not check
    // the brief's structure.
    const Case cases[] = {
        {"plain", object, true},
        {"json blanks around", " \n" + object + "\n ", true},
        {"think block", "<think>weighing it {not json}</think>\n" + object, true},
        {"unclosed think block", "<think>weighing it\n" + object, false},
        {"fenced with language", "```json\n" + object + "\n```", true},
        {"fenced without language", "```\n" + object + "\n```", true},
        {"think then fence", "<think>x</think>\n```json\n" + object + "\n```", true},
        {"fence on one line", "```" + object + "```", false},
        {"leading byte-order mark", "\xEF\xBB\xBF" + object, true},
        {"mark and blanks", "\xEF\xBB\xBF  " + object + "  ", true},
        {"prose", "Here it is: " + object, false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto value = Output::parseAnswer(c.text);
        EXPECT_EQ(value.has_value(), c.found);
        // EXPECT does not stop the test, so the value is tested again before it is read; otherwise
        // a row that wrongly finds nothing would dereference an empty optional.
        if (value && c.found) {
            EXPECT_EQ(value->compact(), object);
        }
    }
}

TEST(MeetingBriefOutput, RenderTable) {
    // An empty section still gets its heading and a placeholder line, so all four headings appear
    // in the same order in each brief. There is no line break after the last section.
    EXPECT_EQ(Output::render(Output::emptyExtraction()),
              "## Summary\n\nNone identified.\n\n## Decisions\n\nNone identified.\n\n## Action items\n\nNone "
              "identified.\n\n## Open questions\n\nNone identified.");
    const JSValue action =
        JSValue::parse(R"({"text":"Ship *it*","references":["S1","S3"],"owner":null,"deadline":"Friday"})");
    // Covers several citations, Markdown characters inside a text and an action item in one brief.
    const JSValue brief = extraction(arrayOf({fact("Kick_off [v2]", {"S2"}), fact("Second", {"S1", "S4"})}),
                                     arrayOf({}), arrayOf({action}));
    // Each citation gets its own brackets, and these are not escaped, while brackets from the text
    // are. A null owner is written as Unknown, and the owner and deadline come before the
    // citations.
    EXPECT_EQ(Output::render(brief),
              "## Summary\n\n- Kick\\_off \\[v2\\] [S2]\n- Second [S1] [S4]\n\n## Decisions\n\nNone identified.\n\n"
              "## Action items\n\n- Ship \\*it\\* \u2014 Owner: Unknown; Deadline: Friday. [S1] [S3]\n\n"
              "## Open questions\n\nNone identified.");
    // Unvalidated input renders what it finds.
    EXPECT_EQ(Output::render(JSValue::parse(R"({"summary":[{"references":[1,"S2"]}],"decisions":"x"})")),
              "## Summary\n\n-  [S2]\n\n## Decisions\n\nNone identified.\n\n## Action items\n\nNone identified.\n\n"
              "## Open questions\n\nNone identified.");
}

TEST(MeetingBriefOutput, MarkdownTextEscapesTheTenCharacters) {
    // Each of the ten characters gets one backslash in front, the backslash included, so ten
    // characters become twenty.
    EXPECT_EQ(Output::markdownText("\\`*_[]<>&~"), "\\\\\\`\\*\\_\\[\\]\\<\\>\\&\\~");
    // Signs that matter only at the start of a line, such as # and -, are left alone, as are line
    // feeds and non-ASCII letters. In a brief the text follows "- " on its line, and validation
    // refuses texts with line feeds.
    EXPECT_EQ(Output::markdownText("# a-1 b\n\u00e9"), "# a-1 b\n\u00e9");
    EXPECT_EQ(Output::markdownText(""), "");
}

}  // namespace
}  // namespace orvane
