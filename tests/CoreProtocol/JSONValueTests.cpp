/*
 * Exercises the JSON value type from three directions: equality and member lookup, the reader that
 * turns text into values, and the writer that turns values back into text. The parse helper feeds
 * the equality and reader tests, so an expectation on a value also runs the reader. The
 * byte-by-byte writer tests build their expected text with quotedByte instead of the writer, and
 * several tests then read written text back, so the two halves check each other. The tests share
 * no mutable state and may run in any order.
 */
#include "CoreProtocol/JSONValue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/PlacedBytes.hpp"

namespace orvane {
namespace {

JSONValue parse(std::string_view text) { return JSONValue::parse(text); }

TEST(JSONValueEquality, KindsAndNumbers) {
    // Values of different kinds are unequal however alike they look, so there is no coercion
    // between true, "1" and 1.
    EXPECT_NE(parse("true"), parse("1"));
    EXPECT_NE(parse("false"), parse("0"));
    EXPECT_NE(parse("null"), parse("0"));
    EXPECT_NE(parse("\"1\""), parse("1"));
    // Numbers compare by their double value, so the spelling is forgotten: 100 and 1e2 both become
    // 100.0, and -0 equals 0 as IEEE comparison has it.
    EXPECT_EQ(parse("1"), parse("1.0"));
    EXPECT_EQ(parse("0"), parse("-0"));
    EXPECT_EQ(parse("100"), parse("1e2"));
    EXPECT_EQ(parse("null"), JSONValue());
}

TEST(JSONValueEquality, ObjectsIgnoreMemberOrderArraysDoNot) {
    EXPECT_EQ(parse(R"({"b":1,"a":[true,null]})"), parse(R"({"a":[true,null],"b":1})"));
    // Every member of the left object has a match on the right, so a comparison that walks only
    // one side would wrongly call them equal; the member counts must agree too.
    EXPECT_NE(parse(R"({"a":1})"), parse(R"({"a":1,"b":1})"));
    EXPECT_NE(parse(R"({"a":1})"), parse(R"({"b":1})"));
    EXPECT_NE(parse("[1,2]"), parse("[2,1]"));
    // The shorter array is a prefix of the longer one, which a comparison that stops at the first
    // end would miss.
    EXPECT_NE(parse("[1]"), parse("[1,1]"));
}

TEST(JSONValueEquality, TextUnderCanonicalEquivalence) {
    // The two texts differ in bytes and in length: é is the single code point C3 A9 here (5 bytes
    // in all), while the next line writes e followed by the combining accent CC 81 (6 bytes).
    // Equality therefore has to work on canonical equivalence, not on bytes.
    JSONValue precomposed(std::string("caf\xC3\xA9"));
    JSONValue decomposed(std::string("cafe\xCC\x81"));
    EXPECT_EQ(precomposed, decomposed);
    EXPECT_NE(precomposed, JSONValue("cafe"));
    EXPECT_NE(JSONValue("abc"), JSONValue("ABC"));
    // Compatibility forms are not canonical: the "fi" ligature differs from "fi".
    EXPECT_NE(JSONValue(std::string("\xEF\xAC\x81")), JSONValue("fi"));

    JSONValue::Object a{{"caf\xC3\xA9", JSONValue(1)}};
    JSONValue::Object b{{"cafe\xCC\x81", JSONValue(1)}};
    EXPECT_EQ(JSONValue(a), JSONValue(b));
    JSONValue object(a);
    // Lookup follows the same rule as equality: the member is stored under the composed spelling
    // and asked for under the decomposed one.
    const JSONValue* member = object["cafe\xCC\x81"];
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(*member, JSONValue(1));
}

TEST(JSONValueLookup, NullMemberMissingMemberAndNonObjects) {
    JSONValue value = parse(R"({"a":null,"b":2})");
    // A member whose value is null yields a pointer to a null value, while a missing member yields
    // no pointer at all. Callers rely on this to tell the two apart.
    ASSERT_NE(value["a"], nullptr);
    EXPECT_TRUE(value["a"]->isNull());
    EXPECT_EQ(value["missing"], nullptr);
    // Array elements are not reachable through digit strings, so "0" finds nothing.
    EXPECT_EQ(parse("[1,2]")["0"], nullptr);
    EXPECT_EQ(parse("\"a\"")["a"], nullptr);
}

// Each member reader finds its own kind only: an absent member, a null one or
// one of any other kind reads as nothing, and a value that is not an object
// has no members.
TEST(JSONValueLookup, MemberReadersFindOnlyTheirOwnKind) {
    // Both true and false are present so that a false value is shown to be found, not mistaken for
    // a missing one.
    const JSONValue value =
        parse(R"({"text":"t","number":-0.5,"yes":true,"no":false,"object":{"k":1},"array":[1,2],"null":null})");
    struct Case {
        const char* key;
        const char* kind;  // the one reader that finds it, or "" for none
    };
    const Case cases[] = {{"text", "string"},   {"number", "number"}, {"yes", "boolean"}, {"no", "boolean"},
                          {"object", "object"}, {"array", "array"},   {"null", ""},       {"missing", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string kind = c.kind;
        // This is nullptr for "missing". The conditionals below dereference it only when the
        // expected kind matches, which the "" rows never do.
        const JSONValue* member = value[c.key];
        // The string, object and array readers return pointers, and these are compared by address:
        // the reader must hand out the same stored value that ordinary lookup reaches, not a copy.
        // Numbers and booleans come back as optionals and are compared by value.
        EXPECT_EQ(value.stringMember(c.key), kind == "string" ? member->string() : nullptr);
        EXPECT_EQ(value.numberMember(c.key), kind == "number" ? member->number() : std::nullopt);
        EXPECT_EQ(value.booleanMember(c.key), kind == "boolean" ? member->boolean() : std::nullopt);
        EXPECT_EQ(value.objectMember(c.key), kind == "object" ? member->object() : nullptr);
        EXPECT_EQ(value.arrayMember(c.key), kind == "array" ? member->array() : nullptr);
    }
    EXPECT_EQ(*value.stringMember("text"), "t");
    EXPECT_EQ(value.numberMember("number"), -0.5);
    // An empty optional does not equal false, so this also proves that the member was found.
    EXPECT_EQ(value.booleanMember("no"), false);
    EXPECT_EQ(value.arrayMember("array")->size(), 2u);
    EXPECT_EQ(value.objectMember("object")->count("k"), 1u);
    // The first two inputs contain the very text used as the key, as an element and as the whole
    // value, to show that content is never taken for a member name.
    for (const char* text : {R"(["text"])", R"("text")", "1", "null"}) {
        SCOPED_TRACE(text);
        const JSONValue other = parse(text);
        EXPECT_EQ(other.stringMember("text"), nullptr);
        EXPECT_EQ(other.numberMember("0"), std::nullopt);
        EXPECT_EQ(other.booleanMember("text"), std::nullopt);
        EXPECT_EQ(other.objectMember("text"), nullptr);
        EXPECT_EQ(other.arrayMember("text"), nullptr);
    }
}

TEST(JSONValueReader, NumbersPassThroughDoubles) {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; it rounds to the even neighbour
    // 2^53.
    EXPECT_EQ(*parse("9007199254740993").number(), 9007199254740992.0);
    EXPECT_EQ(*parse("9007199254740992").number(), 9007199254740992.0);
    EXPECT_EQ(*parse("-2.5e-3").number(), -0.0025);
    // A number too small for a double quietly becomes zero, whereas one too large is refused, as
    // the malformed list below shows with 1e400.
    EXPECT_EQ(*parse("1e-400").number(), 0.0);
    EXPECT_EQ(*parse("1.7976931348623157e308").number(), 1.7976931348623157e308);
}

TEST(JSONValueReader, NestedValuesKeepTheirKinds) {
    // The spaces around the outer brackets are deliberate: whitespace before and after the value
    // is accepted.
    JSONValue value = parse(R"( [1, "x", null, {"k": [true]}] )");
    const auto* array = value.array();
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(array->size(), 4u);
    EXPECT_EQ((*array)[0].kind(), JSONValue::Kind::Number);
    EXPECT_EQ((*array)[1].kind(), JSONValue::Kind::String);
    EXPECT_EQ((*array)[2].kind(), JSONValue::Kind::Null);
    const JSONValue* k = (*array)[3]["k"];
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(k->array()->size(), 1u);
    EXPECT_EQ((*k->array())[0].boolean(), std::optional<bool>(true));
}

TEST(JSONValueReader, StringEscapes) {
    EXPECT_EQ(*parse(R"("a\"\\\/\b\f\n\r\t")").string(), "a\"\\/\b\f\n\r\t");
    EXPECT_EQ(*parse(R"("\u00e9\u0000")").string(), std::string("\xC3\xA9\0", 3));
    // A surrogate pair joins into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
    // written as four UTF-8 bytes instead of two three-byte halves.
    EXPECT_EQ(*parse(R"("\ud83d\ude00")").string(), "\xF0\x9F\x98\x80");
    // U+2028 may stand unescaped in a JSON string, although it is a line separator.
    EXPECT_EQ(*parse("\"\xE2\x80\xA8\"").string(), "\xE2\x80\xA8");
}

// Strings are read in plain runs 16 bytes at a time: every byte at every
// place reads back from its written form, a raw control byte or a broken
// sequence anywhere is refused, and so is a long string left open.
TEST(JSONValueReader, EveryPlacedByteReadsBackAndRawOnesAreRefused) {
    test::forEachPlacedByte([](const std::string& text, std::size_t length, std::size_t at, int byte) {
        const std::string written = JSONValue(text).serialized();
        const JSONValue read = parse(written);
        if (!read.string() || *read.string() != text) {
            ADD_FAILURE() << "length " << length << " at " << at << " byte " << byte << ": " << written;
            return false;
        }
        // The same byte that reads back from its escaped form must be refused when it stands raw
        // between quotes. Only bytes below 0x20 are tried, because a raw quote or backslash would
        // change the structure of the text instead.
        if (byte < 0x20) {
            EXPECT_THROW(parse("\"" + text + "\""), JSONDecodeError) << length << " " << at << " " << byte;
        }
        return true;
    });
    // Forty characters span two full 16-byte runs and an 8-byte tail, so each broken sequence
    // meets both paths. The sequences are a lead byte without its continuation, a byte UTF-8 never
    // uses, an overlong slash and an encoded surrogate.
    for (std::size_t at = 0; at < 40; ++at) {
        for (const char* broken : {"\xC3", "\xFF", "\xC0\xAF", "\xED\xA0\x80"}) {
            std::string text(40, 'a');
            text.replace(at, 1, broken);
            EXPECT_THROW(parse("\"" + text + "\""), JSONDecodeError) << at << " " << broken;
        }
        EXPECT_THROW(parse("\"" + std::string(at + 20, 'a')), JSONDecodeError) << at;
    }
}

TEST(JSONValueReader, RepeatedKeyTakesTheLastValue) {
    EXPECT_EQ(parse(R"({"a":1,"a":2})"), parse(R"({"a":2})"));
    // Keys that are only canonically equal are one member too: the first
    // spelling stays, the last value wins, in whichever form comes first.
    struct Case {
        // The text repeats a key, key is the spelling expected to survive, and value is the one
        // expected to win.
        std::string text;
        std::string key;
        double value;
    };
    const std::string precomposed = "caf\xC3\xA9";  // U+00E9
    const std::string decomposed = "cafe\xCC\x81";  // e U+0301
    // The third row mixes an exact repeat with an equivalent one: decomposed 1, then x, then
    // decomposed 3, then composed 2. It must end as two members, x and the decomposed key holding
    // 2.
    const Case cases[] = {
        {R"({")" + precomposed + R"(":1,")" + decomposed + R"(":2})", precomposed, 2},
        {R"({")" + decomposed + R"(":1,")" + precomposed + R"(":2})", decomposed, 2},
        {R"({")" + decomposed + R"(":1,"x":0,")" + decomposed + R"(":3,")" + precomposed + R"(":2})", decomposed, 2},
        // U+212A KELVIN SIGN is canonically "K": a non-ASCII key equal to an ASCII one.
        {"{\"K\":1,\"\xE2\x84\xAA\":2}", "K", 2},
        {"{\"\xE2\x84\xAA\":1,\"K\":2}", "\xE2\x84\xAA", 2},
    };
    for (const Case& c : cases) {
        const JSONValue value = parse(c.text);
        const auto& members = *value.object();
        // Only the row that contains "x" has a second, unrelated member; in the others the
        // repeated spellings must collapse into one.
        EXPECT_EQ(members.size(), c.text.find("\"x\"") == std::string::npos ? 1u : 2u) << c.text;
        auto it = members.find(c.key);
        ASSERT_NE(it, members.end()) << c.text;
        EXPECT_EQ(it->second, JSONValue(c.value)) << c.text;
    }
}

TEST(JSONValueEquality, ObjectsWithKeysSpelledApart) {
    const std::string precomposed = "\xC3\xA9";
    const std::string decomposed = "e\xCC\x81";
    // In byte order the keys of a run z… then é (7A before C3), while those of b run e… then z…
    // (65 before 7A). Pairing members by position in that order would compare the wrong ones, so
    // equality has to match them by equivalent key.
    const JSONValue a(JSONValue::Object{{precomposed, JSONValue(1)}, {"z" + decomposed, JSONValue(2)}});
    const JSONValue b(JSONValue::Object{{decomposed, JSONValue(1)}, {"z" + precomposed, JSONValue(2)}});
    const JSONValue c(JSONValue::Object{{decomposed, JSONValue(1)}, {"z" + precomposed, JSONValue(3)}});
    const JSONValue d(JSONValue::Object{{decomposed, JSONValue(1)}, {"y", JSONValue(2)}});
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    EXPECT_EQ(*a[decomposed], JSONValue(1));
    EXPECT_EQ(*b["z" + precomposed], JSONValue(2));
    // A bare "e" must not match the decomposed key that merely starts with it.
    EXPECT_EQ(a["e"], nullptr);
}

TEST(JSONValueReader, RefusesMalformedInput) {
    // Apart from plain grammar slips, the list holds numbers beyond the range of a double, lone or
    // wrongly paired surrogate escapes, a raw tab, ill-formed UTF-8 (F4 90 80 80 would be
    // U+110000, past the last code point), a comment, and text left over after a complete value.
    const char* bad[] = {
        "",
        " ",
        "[1e400]",
        "-1e400",
        "{\"a\":1e999}",
        "01",
        "1.",
        ".5",
        "+1",
        "1e",
        "-",
        "0x10",
        "NaN",
        "Infinity",
        "tru",
        "nul",
        "[1,]",
        "[,1]",
        "{\"a\":1,}",
        "{a:1}",
        "{\"a\" 1}",
        "[1 2]",
        "1 2",
        "[",
        "{",
        "\"abc",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\ud83d\"",
        "\"\\ud83d\\u0041\"",
        "\"\\ude00\"",
        "\"a\tb\"",
        "\"\xC3\"",
        "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xFF\"",
        "// x\n1",
        "[1]x",
    };
    for (const char* text : bad) {
        EXPECT_THROW(parse(text), JSONDecodeError) << text;
    }
}

TEST(JSONValueReader, DepthLimitIsWellAboveTheOrderedParsers) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW(parse(nested(65)));
    EXPECT_NO_THROW(parse(nested(200)));
    // Very deep input has to end in the ordinary decoding error, so the reader must stop at a
    // depth limit instead of recursing until the stack runs out. The limit must let 200 levels
    // through.
    EXPECT_THROW(parse(nested(100000)), JSONDecodeError);
}

TEST(JSONValueWriter, CompactTextAndSlashModes) {
    JSONValue value = parse(R"({"path":"a/b","n":[3.0,-0.5,1e21,0.1,-0],"t":true,"z":null})");
    std::string raw = value.serialized();
    // Fragments are searched for, not the whole text, so the test does not depend on the order in
    // which members are written.
    EXPECT_NE(raw.find(R"("path":"a/b")"), std::string::npos) << raw;
    // Numbers take their shortest form: 3.0 becomes 3, 1e21 becomes 1e+21, and -0 loses its sign.
    EXPECT_NE(raw.find(R"([3,-0.5,1e+21,0.1,0])"), std::string::npos) << raw;
    std::string escaped = value.serialized(JSONValue::Slash::Escaped);
    EXPECT_NE(escaped.find(R"("path":"a\/b")"), std::string::npos) << escaped;
    EXPECT_EQ(parse(raw), value);
    EXPECT_EQ(parse(escaped), value);
}

TEST(JSONValueWriter, EscapesControlCharactersOnly) {
    // The length counts bytes: eight single ones up to 7F, three for U+2028 and two for é. DEL and
    // both multi-byte characters must come out unescaped.
    JSONValue value(std::string("q\"b\\\n\x01\x1b\x7f\xE2\x80\xA8\xC3\xA9", 13));
    EXPECT_EQ(value.serialized(), "\"q\\\"b\\\\\\n\\u0001\\u001b\x7f\xE2\x80\xA8\xC3\xA9\"");
    EXPECT_EQ(parse(value.serialized()), value);
}

// The escapes JSON defines, one byte at a time: the writer's plain runs must
// end exactly where this does.
std::string quotedByte(unsigned char byte, JSONValue::Slash slash) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (byte) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case '/':
            return slash == JSONValue::Slash::Escaped ? "\\/" : "/";
        default:
            break;
    }
    if (byte < 0x20) return std::string("\\u00") + hex[byte >> 4] + hex[byte & 0xF];
    // Bytes from 0x80 up pass through one at a time, which leaves multi-byte characters intact.
    return std::string(1, static_cast<char>(byte));
}

TEST(JSONValueWriter, EveryByteAnywhereIsEscapedAsJSONSays) {
    for (const JSONValue::Slash slash : {JSONValue::Slash::Raw, JSONValue::Slash::Escaped}) {
        test::forEachPlacedByte([&](const std::string& text, std::size_t length, std::size_t at, int byte) {
            std::string expected = "\"";
            for (const char c : text) expected += quotedByte(static_cast<unsigned char>(c), slash);
            expected += "\"";
            const std::string written = JSONValue(text).serialized(slash);
            if (written == expected) return true;
            ADD_FAILURE() << "length " << length << " at " << at << " byte " << byte << ": " << written;
            return false;
        });
    }
}

TEST(JSONValueWriter, LongTextsWithEscapesBetweenPlainRuns) {
    // A transfer chunk's size, with escapes at the run boundaries.
    std::string text(2u << 20, 'A');
    // 4099 is 256 × 16 + 3, so each escape sits 3 places further within its 16-byte block and all
    // 16 places are visited. Even multiples get a newline, escaped in both modes; odd ones get a
    // slash, escaped in only one.
    for (std::size_t at = 0; at < text.size(); at += 4099) text[at] = (at / 4099) % 2 ? '/' : '\n';
    for (const JSONValue::Slash slash : {JSONValue::Slash::Raw, JSONValue::Slash::Escaped}) {
        std::string expected = "\"";
        for (const char c : text) expected += quotedByte(static_cast<unsigned char>(c), slash);
        expected += "\"";
        EXPECT_EQ(JSONValue(text).serialized(slash), expected);
        EXPECT_EQ(parse(expected), JSONValue(text));
    }
}

TEST(JSONValueWriter, RoundTripsNumbers) {
    // The list includes fractions with no exact binary form, the smallest subnormal and the
    // largest finite double, so the writer must give enough digits to restore the same double.
    for (double d : {0.1, 1.0 / 3, 123456789.125, 5e-324, 1.7976931348623157e308, 9007199254740992.0, -1e-7}) {
        JSONValue value(d);
        EXPECT_EQ(*parse(value.serialized()).number(), d) << value.serialized();
    }
    EXPECT_EQ(JSONValue(9007199254740992.0).serialized(), "9007199254740992");
}

TEST(JSONValueWriter, RefusesNonFiniteNumbers) {
    // The NaN sits inside an array, so the check has to reach nested values and not just the
    // outermost one. It is built directly because JSON text has no spelling for it.
    EXPECT_THROW(JSONValue(JSONValue::Array(1, JSONValue(std::nan("")))).serialized(), JSONDecodeError);
    EXPECT_THROW(JSONValue(std::numeric_limits<double>::infinity()).serialized(), JSONDecodeError);
}

}  // namespace
TEST(JSONValueFromJSValueTest, ConvertsToTheWireValue) {
    const JSValue value = JSValue::parse("{\"b\":[1,\"x\",null,false],\"a\":{\"c\":-0.5}}");
    // The conversion must carry nested arrays and objects across with their kinds, null and false
    // included.
    const JSONValue wire = JSONValue::from(value);
    ASSERT_EQ(wire.kind(), JSONValue::Kind::Object);
    EXPECT_EQ(wire.object()->size(), 2u);
    const JSONValue* b = wire["b"];
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->array()->size(), 4u);
    EXPECT_EQ((*b->array())[0].number(), 1.0);
    EXPECT_EQ(*(*b->array())[1].string(), "x");
    EXPECT_TRUE((*b->array())[2].isNull());
    EXPECT_EQ((*b->array())[3].boolean(), false);
    EXPECT_EQ((*wire["a"])["c"]->number(), -0.5);
    EXPECT_EQ(JSONValue::from(JSValue("t")), JSONValue("t"));
}

}  // namespace orvane
