/*
 * Feeds small schema documents to WireSchemaValidator and checks which JSON values each definition
 * accepts or refuses. Most cases come from one table, where single() wraps a schema text as
 * definition "D" and accepts() is asked about each value by that name. The remaining tests cover
 * unknown definition names, the depth limit on chains of references, and documents without a
 * usable "$defs" object. A schema the validator cannot apply generally shows up as a refusal of
 * every value, while a document without definitions already fails in the constructor.
 */
#include <gtest/gtest.h>

#include <string>

#include "CoreProtocol/WireSchemaValidator.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "CoreProtocol/WireRecordTesting.hpp"

namespace orvane {
namespace {

using wiretest::json;

// A validator whose definition "D" is the given schema text.
WireSchemaValidator single(std::string_view schema, std::string_view extraDefinitions = "") {
    // The parts are joined as plain text, so extraDefinitions must be complete "name":schema
    // members without a leading comma. The comma is added only when there are some, as JSON allows
    // none before the closing brace.
    std::string text = R"({"$defs":{"D":)";
    text.append(schema);
    if (!extraDefinitions.empty()) text.append(",").append(extraDefinitions);
    text.append("}}");
    return WireSchemaValidator(json(text));
}

// The schema and the values are JSON texts, so a string value carries its own quotes. An empty
// accepted list marks a schema that is expected to refuse all the values listed with it.
struct Case {
    const char* schema;
    std::vector<const char*> accepted;
    std::vector<const char*> refused;
};

// Several rows differ from common JSON Schema behaviour. A lone "title" or "const" refuses
// everything, though "description" alone does not. An array needs "items", and an object needs
// "properties" or "additionalProperties". Base64 needs both "format" and "contentEncoding". A
// "minimum" that is not a number and an unknown "format" are ignored.
TEST(WireSchemaValidator, KeywordTable) {
    // Patterns must match the whole string, so "b" refuses "ab". Lengths count UTF-16 units: one
    // emoji satisfies a length of exactly 2, and so do two accented letters. For base64 the limit
    // applies to the encoded text, so eight characters fail a maximum of 4 although they decode to
    // four bytes. With oneOf, 1 is refused because it is both an integer and a number. A "$ref"
    // overrides the keywords beside it. The "const" row treats composed and decomposed accents as
    // equal.
    const Case cases[] = {
        {"{}", {"null", "1", "\"x\"", "[]", "{}", "true"}, {}},
        {R"({"description":"x"})", {"null", "{\"a\":1}"}, {}},
        {R"({"title":"x"})", {}, {"null", "1", "\"x\"", "{}"}},
        {R"({"const":1})", {}, {"1"}},
        {R"({"type":["string","null"],"maxLength":3})", {"null", "\"abc\""}, {"\"abcd\"", "1"}},
        {R"({"type":"integer","minimum":1})", {"1", "2.0", "1e3"}, {"0", "1.5", "\"2\"", "true"}},
        {R"({"type":"number","exclusiveMinimum":0,"exclusiveMaximum":1})", {"0.5"}, {"0", "1", "null"}},
        {R"({"type":"number","minimum":"5"})", {"1"}, {}},
        {R"({"type":"boolean"})", {"true", "false"}, {"0", "1", "\"true\""}},
        {R"({"type":"null"})", {"null"}, {"0", "{}"}},
        {R"({"type":"array"})", {}, {"[]", "[1]"}},
        {R"({"type":"array","items":{"type":"integer"},"minItems":1,"maxItems":2})",
         {"[1]", "[1,2]"},
         {"[]", "[1,2,3]", "[1.5]", "{}"}},
        {R"({"type":"object","properties":{},"additionalProperties":false})", {"{}"}, {"{\"a\":1}", "[]"}},
        {R"({"type":"object"})", {}, {"{}", "{\"a\":1}"}},
        {R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})",
         {"{\"a\":\"x\"}", "{\"a\":\"x\",\"b\":1}"},
         {"{}", "{\"a\":1}"}},
        {R"({"type":"object","properties":{},"required":[1]})", {}, {"{}", "{\"1\":1}"}},
        {R"({"type":"object","additionalProperties":{"type":"integer"},"propertyNames":{"type":"string","maxLength":2}})",
         {"{}", "{\"ab\":1}"},
         {"{\"abc\":1}", "{\"a\":\"1\"}"}},
        {R"({"type":"object","properties":{"a":{}},"additionalProperties":true})", {"{\"z\":[]}"}, {}},
        {R"({"type":"string","minLength":2,"maxLength":2})",
         {"\"ab\"", "\"\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xC3\xA9\""},
         {"\"a\"", "\"abc\"", "\"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\""}},
        {R"({"type":"string","format":"date-time"})", {"\"2024-02-29T23:59:59.5Z\""}, {"\"2023-02-29T00:00:00Z\""}},
        {R"({"type":"string","format":"email"})", {"\"not an email\""}, {}},
        {R"({"type":"string","format":"base64","contentEncoding":"base64"})",
         {"\"\"", "\"QQ==\"", "\"QUJD\""},
         {"\"QQ=\"", "\"Q===\"", "\"QQ==\\n\"", "1"}},
        {R"({"type":"string","format":"base64"})", {}, {"\"QQ==\""}},
        {R"({"type":"string","contentEncoding":"base64"})", {}, {"\"QQ==\""}},
        {R"({"type":"string","format":"base64","contentEncoding":"base64","maxLength":4})",
         {"\"QUJD\""},
         {"\"QUJDRA==\""}},
        {R"({"type":"string","format":"base64","contentEncoding":"base64","pattern":"^(?:[0-9a-zA-Z+/]{4})*(?:(?:[0-9a-zA-Z+/]{2}==)|(?:[0-9a-zA-Z+/]{3}=))?$"})",
         {"\"QQ==\""},
         {"\"QQ=\""}},
        {R"({"type":"string","format":"base64","contentEncoding":"base64","pattern":"^Q[A-Za-z0-9+/=]*$"})",
         {"\"QQ==\""},
         {"\"AA==\""}},
        {R"({"type":"string","pattern":"a|ab"})", {"\"a\""}, {"\"ab\"", "\"b\""}},
        {R"({"type":"string","pattern":"b"})", {"\"b\""}, {"\"ab\"", "\"bb\""}},
        {R"({"type":"string","pattern":"^[a-f0-9]{4}$"})", {"\"00ff\""}, {"\"00FF\"", "\"00ff0\""}},
        {R"({"type":"string","pattern":"("})", {}, {"\"(\""}},
        {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", {"\"x\"", "3"}, {"3.5", "null"}},
        {R"({"anyOf":[]})", {}, {"null"}},
        {R"({"oneOf":[{"type":"integer"},{"type":"number"}]})", {"1.5"}, {"1", "\"x\""}},
        {R"({"enum":["a",1],"type":["string","integer"]})", {"\"a\"", "1"}, {"\"b\"", "2"}},
        {R"({"type":"string","const":"caf\u00e9"})", {"\"cafe\u0301\""}, {"\"cafe\""}},
        {R"({"type":"whatever"})", {}, {"null", "1"}},
        {R"({"type":7})", {}, {"null"}},
        {R"({"$ref":"#/$defs/Missing"})", {}, {"null"}},
        {R"({"$ref":"#/definitions/D"})", {}, {"null"}},
        {R"({"$ref":"#/$defs/E","type":"null"})", {"1"}, {"null"}},
        {R"([])", {}, {"null"}},
    };
    for (const Case& c : cases) {
        // "E" is added to every document so that the row with a reference has a target. The other
        // rows never mention it.
        WireSchemaValidator validator = single(c.schema, R"("E":{"type":"integer"})");
        for (const char* value : c.accepted) {
            // The message names both schema and value, since all rows share this line.
            EXPECT_TRUE(validator.accepts(json(value), "D")) << c.schema << " should accept " << value;
        }
        for (const char* value : c.refused) {
            EXPECT_FALSE(validator.accepts(json(value), "D")) << c.schema << " should refuse " << value;
        }
    }
}

TEST(WireSchemaValidator, UnknownDefinitionIsRefused) {
    WireSchemaValidator validator = single("{}");
    EXPECT_TRUE(validator.accepts(json("1"), "D"));
    EXPECT_FALSE(validator.accepts(json("1"), "Nope"));
    // An empty name is looked up like any other and finds nothing.
    EXPECT_FALSE(validator.accepts(json("1"), ""));
}

TEST(WireSchemaValidator, RefChainsEndAtSixtyFourLevels) {
    // D0 refers to D1 ... each level one deeper; the last accepts anything.
    auto chain = [](int levels) {
        std::string defs = R"({"$defs":{)";
        // Each pass writes one definition that points to the next, with a trailing comma. The
        // closing definition after the loop accepts anything and ends the list without one.
        for (int i = 0; i < levels; ++i) {
            defs.append("\"D").append(std::to_string(i)).append(R"(":{"$ref":"#/$defs/D)");
            defs.append(std::to_string(i + 1)).append("\"},");
        }
        defs.append("\"D").append(std::to_string(levels)).append("\":{}}}");
        return WireSchemaValidator(JSONValue::parse(defs));
    };
    // With 63 references the value reaches the open definition at the 64th level and passes. One
    // more reference goes past the limit, and the answer is a refusal, not an exception.
    EXPECT_TRUE(chain(63).accepts(json("1"), "D0"));
    EXPECT_FALSE(chain(64).accepts(json("1"), "D0"));
    // A definition that refers to itself ends at the limit too.
    EXPECT_FALSE(single(R"({"$ref":"#/$defs/D"})").accepts(json("1"), "D"));
}

TEST(WireSchemaValidator, DocumentWithoutDefinitionsIsMissingSchema) {
    // The four documents have no "$defs", a "$defs" that is an array, a root that is not an
    // object, and the key spelled without its dollar sign.
    for (const char* document : {"{}", R"({"$defs":[]})", "[]", R"({"defs":{}})"}) {
        try {
            WireSchemaValidator validator(json(document));
            // Reached only when the constructor did not throw, so the document that was wrongly
            // taken is reported.
            ADD_FAILURE() << document;
        } catch (const WireValidationError& error) {
            EXPECT_EQ(error.value, WireValidationError::missingSchema);
        }
    }
}

}  // namespace
}  // namespace orvane
