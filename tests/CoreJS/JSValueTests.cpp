#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "CoreJS/JSMember.hpp"
#include "CoreJS/JSObject.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/UnicodeText.hpp"
#include "support/PlacedBytes.hpp"

using namespace orvane;

namespace {

std::string nested(int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

const char* const kPrecomposed = "\xC3\xA9";  // U+00E9
const char* const kDecomposed = "e\xCC\x81";  // U+0065 U+0301

TEST(JSValueParseTest, RefusesMalformedInput) {
    const std::string cases[] = {
        "",
        " ",
        "01",
        "1.",
        ".5",
        "+1",
        "-",
        "-a",
        "1e",
        "1e+",
        "1E-",
        "--1",
        "[1,]",
        "[1 2]",
        "[",
        "[1",
        "{\"a\":1,}",
        "{\"a\":1",
        "{\"a\" 1}",
        "{\"a\":}",
        "{a:1}",
        "{'a':1}",
        "{\"a\":1,",
        "tru",
        "nul",
        "fals",
        "truex",
        "nulll",
        "\"abc",
        "\"a\tb\"",
        "\"a\nb\"",
        "\"\x01\"",
        "\"0123456789abcdef\\n0123456789abcdef\\t0123456789abcdef\x1F\"",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\u12G4\"",
        "\"\\",
        "\"\\uD83D\"",
        "\"\\uD83Dx\"",
        "\"\\uD83D\\n\"",
        "\"\\uD83D\\u0041\"",
        "\"\\uDE00\"",
        "\"\\uDE00\\uD83D\"",
        "1 2",
        "{} x",
        "[] ]",
        "NaN",
        "Infinity",
        "\xEF\xBB\xBF\xEF\xBB\xBF{}",
        "{}\xEF\xBB\xBF",
        "[\xEF\xBB\xBF]",
    };
    for (const auto& text : cases) {
        EXPECT_THROW(JSValue::parse(text), JSONParseError) << "input: " << text;
    }
}

TEST(JSValueParseTest, RefusesMalformedUTF8) {
    const std::string cases[] = {
        "\"\xC0\x80\"",          // overlong NUL
        "\"\xC1\xBF\"",          // overlong
        "\"\xF5\x80\x80\x80\"",  // beyond U+10FFFF
        "\"\xFF\"",
        "\"\x80\"",              // lone continuation byte
        "\"\xE2\x82\"",          // cut sequence
        "\"\xE2\x82",            // cut by the end of the input
        "\"\xE0\x80\x80\"",      // overlong three-byte form
        "\"\xED\xA0\x80\"",      // encoded surrogate
        "\"\xF0\x80\x80\x80\"",  // overlong four-byte form
        "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
        "\"\xC3\x28\"",          // bad continuation
        "\xC3\xA9",              // valid UTF-8 outside a string
        "[\"ok\", \"\xF0\x9F\x98\"]",
    };
    for (const auto& text : cases) {
        EXPECT_THROW(JSValue::parse(text), JSONParseError) << "input bytes: " << text.size();
    }
}

TEST(JSValueParseTest, AcceptsAndPrintsBackAsJSONStringify) {
    struct Case {
        std::string input;
        std::string compact;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF{}", "{}"},
        {" \t\r\n[ 1 , 2 ]\n", "[1,2]"},
        {"-0", "0"},
        {"1E2", "100"},
        {"1e+2", "100"},
        {"-1.50e-3", "-0.0015"},
        {"0.1", "0.1"},
        {"123456789012345678901234567890", "1.2345678901234568e+29"},
        {"9007199254740993", "9007199254740992"},
        {"1e400", "null"},
        {"-1e400", "null"},
        {"true", "true"},
        {"false", "false"},
        {"null", "null"},
        {"\"\\u0000\"", "\"\\u0000\""},
        {"\"\\u001B\"", "\"\\u001b\""},
        {"\"\xE2\x80\xA8\"", "\"\xE2\x80\xA8\""},
        {"\"\\u2028\"", "\"\xE2\x80\xA8\""},
        {"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
        {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
        {"\"\x7F\xEF\xBB\xBF\"", "\"\x7F\xEF\xBB\xBF\""},
        {"\"caf\xC3\xA9 \\u00e9\"", "\"caf\xC3\xA9 \xC3\xA9\""},
        {"\"a long text with no escapes at all, long enough for the wide scan\"",
         "\"a long text with no escapes at all, long enough for the wide scan\""},
        {"{\"a\":[1,{\"b\":null}],\"c\":\"d\"}", "{\"a\":[1,{\"b\":null}],\"c\":\"d\"}"},
        {"[[],{},[[]]]", "[[],{},[[]]]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSValue::parse(c.input).compact(), c.compact) << "input: " << c.input;
    }
}

// JSON texts with node's JSON.parse and JSON.stringify of each
// (make-parse-cases.mjs): escapes, surrogate pairs, numbers at the edges of
// a double, repeated keys, nesting at the limit. Both prints must be node's;
// what node refuses is refused, and so are the texts the core refuses on
// purpose (a lone surrogate escape, nesting past the limit).
struct NodeParseCase {
    const char* input;
    const char* compact;
    const char* pretty;
    bool accepted;
    bool refusedHere;
};
constexpr NodeParseCase kNodeParseCases[] = {
#include "CoreJS/data/parse-cases.inc"
};

TEST(JSValueParseTest, ReadsAndPrintsAsNodeDoes) {
    for (const NodeParseCase& c : kNodeParseCases) {
        SCOPED_TRACE(std::string("input: ") + c.input);
        if (!c.accepted || c.refusedHere) {
            EXPECT_THROW(JSValue::parse(c.input), JSONParseError);
            continue;
        }
        const JSValue value = JSValue::parse(c.input);
        EXPECT_EQ(value.compact(), c.compact);
        EXPECT_EQ(value.pretty(), c.pretty);
    }
}

// Numbers of millions of digits, in the integer, the fraction or the
// exponent, and as node reads each (make-parse-cases.mjs): the text is head,
// fill repeated count times, middle, fill2 repeated count2 times, tail.
struct NodeLongNumberCase {
    const char* head;
    char fill;
    std::size_t count;
    const char* middle;
    char fill2;
    std::size_t count2;
    const char* tail;
    const char* compact;
    bool negativeZero;
};
constexpr NodeLongNumberCase kNodeLongNumberCases[] = {
#include "CoreJS/data/long-number-cases.inc"
};

TEST(JSValueParseTest, LongDigitsAndLongExponentsGiveNodesValue) {
    for (const NodeLongNumberCase& c : kNodeLongNumberCases) {
        std::string text = c.head;
        text.append(c.count, c.fill);
        text += c.middle;
        text.append(c.count2, c.fill2);
        text += c.tail;
        SCOPED_TRACE(std::string(c.head) + " " + c.fill + " x" + std::to_string(c.count) + " " + c.middle + " " +
                     c.fill2 + " x" + std::to_string(c.count2) + " " + c.tail);
        const JSValue value = JSValue::parse(text);
        EXPECT_EQ(value.compact(), c.compact);
        ASSERT_TRUE(value.number());
        EXPECT_EQ(*value.number() == 0 && std::signbit(*value.number()), c.negativeZero);
    }
}

TEST(JSValueParseTest, NumbersAreReadExactly) {
    const JSValue minusZero = JSValue::parse("-0");
    ASSERT_TRUE(minusZero.number());
    EXPECT_TRUE(std::signbit(*minusZero.number()));
    EXPECT_EQ(*JSValue::parse("-0.0").number(), 0.0);
    EXPECT_TRUE(std::signbit(*JSValue::parse("-0.0").number()));
    EXPECT_EQ(*JSValue::parse("1E2").number(), 100.0);
    EXPECT_EQ(*JSValue::parse("0.30000000000000004").number(), 0.1 + 0.2);
    EXPECT_EQ(*JSValue::parse("1.7976931348623157e308").number(), std::numeric_limits<double>::max());
    EXPECT_EQ(*JSValue::parse("5e-324").number(), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(*JSValue::parse("3e-324").number(), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(*JSValue::parse("123456789012345").number(), 123456789012345.0);
    EXPECT_EQ(*JSValue::parse("-123456789012345678").number(), -123456789012345678.0);
    EXPECT_EQ(*JSValue::parse("1e400").number(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*JSValue::parse("-123.4e99999999999").number(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(*JSValue::parse("0.00000000001e320").number(), std::numeric_limits<double>::infinity());
    const double tiny = *JSValue::parse("-1e-400").number();
    EXPECT_EQ(tiny, 0.0);
    EXPECT_TRUE(std::signbit(tiny));
    EXPECT_EQ(*JSValue::parse("0.000e99999").number(), 0.0);
}

TEST(JSValueParseTest, NestingStopsBelowSixtyFourLevels) {
    EXPECT_NO_THROW(JSValue::parse(nested(64, "")));
    EXPECT_THROW(JSValue::parse(nested(65, "")), JSONParseError);
    EXPECT_THROW(JSValue::parse(nested(64, "1")), JSONParseError);
    EXPECT_NO_THROW(JSValue::parse(nested(63, "1")));
    // Members count the same way: the value inside n objects has depth n.
    auto members = [](int depth, const std::string& inner) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "{\"a\":";
        return text + inner + std::string(static_cast<std::size_t>(depth), '}');
    };
    EXPECT_NO_THROW(JSValue::parse(members(63, "{}")));
    EXPECT_NO_THROW(JSValue::parse(members(63, "1")));
    EXPECT_THROW(JSValue::parse(members(64, "{}")), JSONParseError);
    EXPECT_THROW(JSValue::parse(members(64, "1")), JSONParseError);
    EXPECT_THROW(JSValue::parse(members(64, "\"s\"")), JSONParseError);
    EXPECT_THROW(JSValue::parse(nested(100000, "")), JSONParseError);
}

TEST(JSValueParseTest, DecodedBytesDropsOneLeadingBOM) {
    EXPECT_EQ(JSValue::decodedBytes("\xEF\xBB\xBF{}"), "{}");
    EXPECT_EQ(JSValue::decodedBytes("\xEF\xBB\xBF\xEF\xBB\xBF"), "\xEF\xBB\xBF");
    EXPECT_EQ(JSValue::decodedBytes("{}"), "{}");
    EXPECT_EQ(JSValue::decodedBytes("\xEF\xBB"), "\xEF\xBB");
}

TEST(JSValueObjectTest, ParsedObjectsKeepInsertionOrder) {
    EXPECT_EQ(JSValue::parse("{\"b\":1,\"2\":2,\"a\":3}").compact(), "{\"b\":1,\"2\":2,\"a\":3}");
    const JSValue repeated = JSValue::parse("{\"a\":1,\"b\":2,\"a\":3}");
    EXPECT_EQ(repeated.object()->keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(repeated.compact(), "{\"a\":3,\"b\":2}");
    EXPECT_EQ(repeated["a"]->number(), 3.0);
}

TEST(JSValueObjectTest, KeysAreMatchesOnlyTheSameKeysInTheSameOrder) {
    const JSValue value = JSValue::parse(R"({"start":0,"end":4})");
    const JSObject& object = *value.object();
    EXPECT_TRUE(object.keysAre({"start", "end"}));
    EXPECT_FALSE(object.keysAre({"end", "start"}));
    EXPECT_FALSE(object.keysAre({"start"}));
    EXPECT_FALSE(object.keysAre({"start", "end", "text"}));
    EXPECT_FALSE(object.keysAre({"start", "ends"}));
    EXPECT_TRUE(JSObject().keysAre({}));
}

TEST(JSValueObjectTest, ACopySharesItsMembersOnlyUntilEitherChanges) {
    const JSObject original = *JSValue::parse(R"({"start":0,"end":4,"text":"a few words"})").object();
    const JSObject copy = original;
    EXPECT_TRUE(copy.sharesValuesWith(original));

    JSObject added = original;
    added.set("kind", JSValue("span"));
    JSObject replaced = original;
    replaced.set("end", JSValue(5));
    JSObject removed = original;
    removed.set("text", std::nullopt);
    JSObject written = original;
    *written.get("start") = JSValue(1);
    const JSObject rebuilt = *JSValue::parse(R"({"start":0,"end":4,"text":"a few words"})").object();
    const JSObject* const others[] = {&added, &replaced, &removed, &written, &rebuilt};
    for (const JSObject* other : others) {
        EXPECT_FALSE(other->sharesValuesWith(original)) << JSValue(*other).compact();
        EXPECT_FALSE(original.sharesValuesWith(*other)) << JSValue(*other).compact();
    }
    // The original still holds what it held.
    EXPECT_EQ(JSValue(original).compact(), R"({"start":0,"end":4,"text":"a few words"})");
    EXPECT_TRUE(JSObject().sharesValuesWith(JSObject()));
}

TEST(JSValueObjectTest, CanonicallyEquivalentKeysAreOneMember) {
    const std::string text = std::string("{\"") + kPrecomposed + "\":1,\"x\":0,\"" + kDecomposed + "\":2}";
    const JSValue value = JSValue::parse(text);
    const JSObject& object = *value.object();
    ASSERT_EQ(object.count(), 2u);
    EXPECT_EQ(object.keys()[0], kPrecomposed);
    EXPECT_EQ(object.get(kDecomposed)->number(), 2.0);
    EXPECT_EQ(object.get(kPrecomposed)->number(), 2.0);

    JSObject decomposedFirst;
    decomposedFirst.set(kDecomposed, JSValue(1));
    decomposedFirst.set(kPrecomposed, JSValue(2));
    EXPECT_EQ(decomposedFirst.keys(), std::vector<std::string>{kDecomposed});
    EXPECT_TRUE(decomposedFirst.has(kPrecomposed));
    EXPECT_EQ(JSValue(decomposedFirst).compact(), std::string("{\"") + kDecomposed + "\":2}");
    decomposedFirst.set(kPrecomposed, std::nullopt);
    EXPECT_EQ(decomposedFirst.count(), 0u);
}

TEST(JSValueObjectTest, InitAppliesTheSetterInOrder) {
    EXPECT_EQ(JSObject({{"a", 1}, {"b", std::nullopt}, {"a", std::nullopt}}).count(), 0u);
    const JSObject object{{"a", 1}, {"b", 2}, {"a", 3}};
    EXPECT_EQ(object.keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(object.get("a")->number(), 3.0);
    const std::vector<JSObject::Pair> pairs{{"z", "last"}, {"y", true}, {"z", std::nullopt}, {"z", nullptr}};
    EXPECT_EQ(JSValue(JSObject(pairs)).compact(), "{\"y\":true,\"z\":null}");
    EXPECT_EQ(JSValue::obj({{"k", JSValue::Array{1, "two"}}}).compact(), "{\"k\":[1,\"two\"]}");
}

TEST(JSValueObjectTest, SetterReplacesAppendsAndRemoves) {
    JSObject object{{"a", 1}, {"b", 2}, {"c", 3}};
    object.set("b", JSValue("two"));
    object.set("d", 4);
    object.set("a", std::nullopt);
    object.set("missing", std::nullopt);
    EXPECT_EQ(object.keys(), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_EQ(JSValue(object).compact(), "{\"b\":\"two\",\"c\":3,\"d\":4}");
    EXPECT_FALSE(object.has("a"));
    EXPECT_EQ(object.get("a"), nullptr);

    JSValue* c = object.get("c");
    ASSERT_NE(c, nullptr);
    *c = JSValue(30);
    EXPECT_EQ(object.get("c")->number(), 30.0);

    const JSObject copy = object.setting("e", 5).setting("b", std::nullopt);
    EXPECT_EQ(object.count(), 3u);
    EXPECT_EQ(copy.keys(), (std::vector<std::string>{"c", "d", "e"}));

    std::vector<std::string> seen;
    for (auto [key, value] : copy.entries()) seen.push_back(key + "=" + value.compact());
    EXPECT_EQ(seen, (std::vector<std::string>{"c=30", "d=4", "e=5"}));
}

// Keys of different lengths, one removed at each place, in an object of its
// own and in a copy of a shared one: every other key is still found, and the
// removed one is not.
TEST(JSValueObjectTest, RemovingAMemberAnywhereKeepsTheOthersFound) {
    const std::vector<std::string> keys = {"a", "bb", "ccc", "dddd", "eeeee", "ffffff", "a-key-longer-than-sixteen"};
    for (std::size_t removed = 0; removed < keys.size(); ++removed) {
        JSObject original;
        for (std::size_t i = 0; i < keys.size(); ++i) original.set(keys[i], static_cast<int>(i));
        const JSObject shared = original;
        JSObject own = original;
        own.set(keys[removed], std::nullopt);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const JSValue* found = own.get(keys[i]);
            if (i == removed) {
                EXPECT_EQ(found, nullptr) << keys[i];
            } else {
                ASSERT_NE(found, nullptr) << "removed " << keys[removed] << ", looking for " << keys[i];
                EXPECT_EQ(found->number(), static_cast<double>(i));
            }
            ASSERT_NE(shared.get(keys[i]), nullptr) << keys[i];
        }
        // A key appended after the removal takes the freed length's place.
        own.set("gg", 9);
        EXPECT_EQ(own.get("gg")->number(), 9.0);
        EXPECT_EQ(own.get("bb") != nullptr, removed != 1);
    }
}

// Large objects switch to a hash index; the behaviour must not change.
TEST(JSValueObjectTest, LargeObjectsBehaveLikeSmallOnes) {
    JSObject object;
    for (int i = 0; i < 200; ++i) object.set(std::to_string(199 - i), i);
    EXPECT_EQ(object.count(), 200u);
    EXPECT_EQ(object.keys().front(), "199");
    for (int i = 0; i < 200; i += 2) object.set(std::to_string(i), std::nullopt);
    EXPECT_EQ(object.count(), 100u);
    for (int i = 0; i < 200; ++i) {
        const JSValue* value = object.get(std::to_string(i));
        if (i % 2 == 0) {
            EXPECT_EQ(value, nullptr) << i;
        } else {
            ASSERT_NE(value, nullptr) << i;
            EXPECT_EQ(value->number(), 199.0 - i);
        }
    }
    object.set("3", "three");
    EXPECT_EQ(object.keys()[98], "3");
    object.set(kDecomposed, 1);
    object.set(kPrecomposed, 2);
    EXPECT_EQ(object.keys().back(), kDecomposed);
    EXPECT_EQ(object.get(kPrecomposed)->number(), 2.0);

    JSObject copy = object;
    copy.set("199", std::nullopt);
    EXPECT_TRUE(object.has("199"));
    EXPECT_FALSE(copy.has("199"));
    EXPECT_EQ(copy.get("1")->number(), 198.0);

    std::string text = "{";
    for (int i = 0; i < 50; ++i) text += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
    text += "\"end\":true}";
    const JSValue parsed = JSValue::parse(text);
    EXPECT_EQ(parsed.object()->count(), 26u);
    EXPECT_EQ(parsed["k0"]->number(), 25.0);
    EXPECT_EQ(parsed.object()->keys()[1], "k1");
}

// Objects read with the same keys share their key list; changing one of them
// must leave the others (and copies) as they were.
TEST(JSValueObjectTest, ObjectsWithTheSameKeysStayIndependent) {
    JSValue list = JSValue::parse("[{\"a\":1,\"b\":2},{\"a\":3,\"b\":4},{\"a\":5,\"a\":6},{\"a\":7,\"b\":8}]");
    JSValue::Array& items = *list.array();
    items[1].object()->set("c", 9);
    items[3].object()->set("a", std::nullopt);
    items[0].object()->set("b", JSValue("x"));
    EXPECT_EQ(list.compact(), "[{\"a\":1,\"b\":\"x\"},{\"a\":3,\"b\":4,\"c\":9},{\"a\":6},{\"b\":8}]");

    const JSValue before = JSValue::parse("[{\"k\":1},{\"k\":2}]");
    JSValue after = before;
    (*after.array())[0].object()->set("z", true);
    EXPECT_EQ(before.compact(), "[{\"k\":1},{\"k\":2}]");
    EXPECT_EQ(after.compact(), "[{\"k\":1,\"z\":true},{\"k\":2}]");
    EXPECT_EQ((*before.array())[0], JSValue::obj({{"k", 1}}));
    EXPECT_NE((*before.array())[0], (*before.array())[1]);

    // Equivalent keys written differently are not mistaken for the same list.
    const JSValue forms = JSValue::parse(std::string("[{\"") + kPrecomposed + "\":1},{\"" + kDecomposed + "\":2}]");
    EXPECT_EQ((*forms.array())[1].object()->keys()[0], kDecomposed);
    EXPECT_EQ((*forms.array())[0], JSValue::obj({{kDecomposed, 1}}));
}

// Objects built member by member in the same key order share their key
// lists too; each one must still change on its own, and objects whose keys
// part ways after a common start keep their own keys.
TEST(JSValueObjectTest, ObjectsBuiltInTheSameOrderStayIndependent) {
    std::vector<JSObject> built(4);
    for (std::size_t i = 0; i < built.size(); ++i) {
        built[i].set("id", JSValue(static_cast<double>(i)));
        built[i].set("text", JSValue("t"));
        built[i].set("range", JSValue::obj({{"start", 0}, {"end", 1}}));
    }
    built[0].set("text", JSValue("changed"));
    built[1].set("kind", JSValue("turn"));
    built[2].set("id", std::nullopt);
    EXPECT_EQ(JSValue(built[0]).compact(), R"({"id":0,"text":"changed","range":{"start":0,"end":1}})");
    EXPECT_EQ(JSValue(built[1]).compact(), R"({"id":1,"text":"t","range":{"start":0,"end":1},"kind":"turn"})");
    EXPECT_EQ(JSValue(built[2]).compact(), R"({"text":"t","range":{"start":0,"end":1}})");
    EXPECT_EQ(JSValue(built[3]).compact(), R"({"id":3,"text":"t","range":{"start":0,"end":1}})");

    // The same last key after different first keys, and different last keys
    // after the same first ones; long keys alike in their length and in
    // their first and last eight bytes.
    const std::vector<std::vector<std::string>> orders = {{"x", "b"},
                                                          {"y", "b"},
                                                          {"b", "x"},
                                                          {"x", "b", "c"},
                                                          {"x", "b", "d"},
                                                          {"x"},
                                                          {"x", "abcdefgh-1-stuvwxyz"},
                                                          {"x", "abcdefgh-2-stuvwxyz"},
                                                          {"abcdefgh-2-stuvwxyz", "abcdefgh-1-stuvwxyz"},
                                                          {"abcdefgh-1-stuvwxyz", "abcdefgh-2-stuvwxyz"}};
    for (int round = 0; round < 2; ++round) {
        for (const std::vector<std::string>& keys : orders) {
            JSObject object;
            for (const std::string& key : keys) object.set(key, JSValue(key));
            EXPECT_EQ(object.keys(), keys);
            for (const std::string& key : keys) EXPECT_EQ(*object.get(key)->string(), key);
            EXPECT_EQ(object.get("b") != nullptr, std::find(keys.begin(), keys.end(), "b") != keys.end());
        }
    }

    // Many lists with the same last key meet in the same places of the
    // table that remembers the shared lists.
    for (int i = 0; i < 3000; ++i) {
        JSObject object;
        object.set("p" + std::to_string(i), JSValue(i));
        object.set("b", JSValue(i));
        ASSERT_EQ(object.keys(), (std::vector<std::string>{"p" + std::to_string(i), "b"})) << i;
    }

    // Past the small sizes, and with a key written in another form, lookups
    // still find every member.
    std::vector<JSObject> large(2);
    for (JSObject& object : large) {
        for (int i = 0; i < 20; ++i) object.set("k" + std::to_string(i), i);
        object.set(kDecomposed, 1);
    }
    large[1].set("k5", std::nullopt);
    for (int i = 0; i < 20; ++i) {
        ASSERT_NE(large[0].get("k" + std::to_string(i)), nullptr) << i;
        EXPECT_EQ(large[0].get("k" + std::to_string(i))->number(), static_cast<double>(i));
    }
    EXPECT_EQ(large[0].get(kPrecomposed)->number(), 1.0);
    EXPECT_EQ(large[1].get("k5"), nullptr);
    EXPECT_EQ(large[1].count(), 20u);
    EXPECT_EQ(large[1].get(kPrecomposed)->number(), 1.0);

    // Built on another thread, the same keys read and change alike here.
    JSObject elsewhere;
    std::thread([&elsewhere] {
        elsewhere.set("id", JSValue(9));
        elsewhere.set("text", JSValue("t"));
    }).join();
    JSObject here;
    here.set("id", JSValue(9));
    here.set("text", JSValue("t"));
    EXPECT_EQ(elsewhere, here);
    elsewhere.set("more", true);
    EXPECT_EQ(here.keys(), (std::vector<std::string>{"id", "text"}));
}

// Objects built along one key order reserve as many values as the largest
// one built before, but no more than the shared sizes, whatever came first.
TEST(JSValueObjectTest, ObjectsAlongOneKeyOrderReserveWhatTheyNeed) {
    // On a thread of its own: each thread remembers key orders in a small
    // table, and what earlier tests left in this one could push them out.
    std::thread([] {
        const auto build = [](const std::string& prefix, int members) {
            JSObject object;
            for (int i = 0; i < members; ++i) object.set(prefix + std::to_string(i), JSValue(i));
            return object;
        };
        const auto holds = [](const JSObject& object, const std::string& prefix, int members) {
            if (static_cast<int>(object.count()) != members) return false;
            for (int i = 0; i < members; ++i) {
                const JSValue* value = object.get(prefix + std::to_string(i));
                if (!value || value->number() != static_cast<double>(i)) return false;
            }
            return true;
        };
        build("exact", 3);
        const JSObject three = build("exact", 3);
        EXPECT_EQ(three.capacity(), 3u);
        EXPECT_TRUE(holds(three, "exact", 3));

        // Smaller, larger and then past the shared sizes along the same order.
        const JSObject one = build("exact", 1);
        const JSObject five = build("exact", 5);
        const JSObject forty = build("exact", 40);
        const JSObject after = build("exact", 2);
        EXPECT_TRUE(holds(one, "exact", 1));
        EXPECT_TRUE(holds(five, "exact", 5));
        EXPECT_TRUE(holds(forty, "exact", 40));
        EXPECT_TRUE(holds(after, "exact", 2));
        EXPECT_LE(after.capacity(), 12u);
        EXPECT_GE(after.capacity(), 5u);
        EXPECT_TRUE(holds(three, "exact", 3));
    }).join();
}

// Lookups compare keys by their length and end bytes first: keys alike in
// those, absent keys alike with present ones, removals at every position and
// objects past the size that builds an index must all find exactly their own
// members.
TEST(JSValueObjectTest, LookupsFindExactlyTheMembers) {
    std::thread([] {
        std::vector<std::string> keys;
        for (char c = 'a'; c <= 't'; ++c) keys.push_back(std::string("k") + c + "xz");
        for (int i = 0; i < 6; ++i) keys.push_back("other" + std::to_string(i));
        keys.push_back("");
        const auto check = [](const JSObject& object, const std::vector<std::string>& present) {
            for (std::size_t i = 0; i < present.size(); ++i) {
                const JSValue* value = object.get(present[i]);
                if (!value || value->string() == nullptr || *value->string() != present[i]) return false;
            }
            for (char c = 'a'; c <= 'z'; ++c) {
                const std::string key = std::string("k") + c + "xz";
                const bool expected = std::find(present.begin(), present.end(), key) != present.end();
                if ((object.get(key) != nullptr) != expected) return false;
            }
            return object.get("missing") == nullptr && object.get("kaxzz") == nullptr;
        };
        for (std::size_t size = 0; size <= keys.size(); ++size) {
            SCOPED_TRACE(size);
            const std::vector<std::string> present(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(size));
            JSObject object;
            for (const std::string& key : present) object.set(key, JSValue(key));
            EXPECT_TRUE(check(object, present));
            const JSObject copy = object;
            EXPECT_TRUE(check(copy, present));
            for (std::size_t removed = 0; removed < size; ++removed) {
                JSObject fewer = object;
                fewer.set(present[removed], std::nullopt);
                std::vector<std::string> left = present;
                left.erase(left.begin() + static_cast<std::ptrdiff_t>(removed));
                EXPECT_TRUE(check(fewer, left)) << "without " << present[removed];
                fewer.set(present[removed], JSValue(present[removed]));
                left.push_back(present[removed]);
                EXPECT_TRUE(check(fewer, left)) << "with " << present[removed] << " again";
            }
        }
    }).join();
}

// Each member reader finds its own kind only: an absent member, a null one
// or one of any other kind reads as nothing, on an object value and on the
// object itself; a value that is not an object has no members.
TEST(JSValueObjectTest, MemberReadersFindOnlyTheirOwnKind) {
    const JSValue value = JSValue::parse(
        R"({"text":"t","number":-0.5,"yes":true,"no":false,"object":{"k":1},"array":[1,2],"null":null})");
    const JSObject& object = *value.object();
    struct Case {
        const char* key;
        const char* kind;  // the one reader that finds it, or "" for none
    };
    const Case cases[] = {{"text", "string"},   {"number", "number"}, {"yes", "boolean"}, {"no", "boolean"},
                          {"object", "object"}, {"array", "array"},   {"null", ""},       {"missing", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string kind = c.kind;
        const JSValue* member = value[c.key];
        EXPECT_EQ(value.stringMember(c.key), kind == "string" ? member->string() : nullptr);
        EXPECT_EQ(object.stringMember(c.key), value.stringMember(c.key));
        EXPECT_EQ(value.numberMember(c.key), kind == "number" ? member->number() : std::nullopt);
        EXPECT_EQ(object.numberMember(c.key), value.numberMember(c.key));
        EXPECT_EQ(value.booleanMember(c.key), kind == "boolean" ? member->boolean() : std::nullopt);
        EXPECT_EQ(object.booleanMember(c.key), value.booleanMember(c.key));
        EXPECT_EQ(value.objectMember(c.key), kind == "object" ? member->object() : nullptr);
        EXPECT_EQ(object.objectMember(c.key), value.objectMember(c.key));
        EXPECT_EQ(value.arrayMember(c.key), kind == "array" ? member->array() : nullptr);
        EXPECT_EQ(object.arrayMember(c.key), value.arrayMember(c.key));
        EXPECT_EQ(JSValue::objectOf(member), value.objectMember(c.key));
        EXPECT_EQ(JSValue::arrayOf(member), value.arrayMember(c.key));
        EXPECT_EQ(JSValue::booleanOf(member), value.booleanMember(c.key));
        const std::optional<JSValue> held = JSValue::copyOf(member);
        EXPECT_EQ(JSValue::objectOf(held) != nullptr, kind == "object");
        EXPECT_EQ(JSValue::stringOf(held) != nullptr, kind == "string");
        if (held && held->object()) {
            EXPECT_EQ(JSValue::objectOf(held), held->object());
        }
    }
    EXPECT_EQ(JSValue::objectOf(std::optional<JSValue>()), nullptr);
    EXPECT_EQ(JSValue::stringOf(std::optional<JSValue>()), nullptr);
    const std::optional<JSValue> text("t");
    EXPECT_EQ(JSValue::stringOf(text), text->string());
    const JSValue* absent = nullptr;
    EXPECT_EQ(JSValue::objectOf(absent), nullptr);
    EXPECT_EQ(JSValue::arrayOf(absent), nullptr);
    EXPECT_EQ(JSValue::booleanOf(absent), std::nullopt);
    // Through a value held for writing, the readers hand out its own members
    // to change, and nothing for another kind or an absent value.
    JSValue copy = value;
    JSObject* members = JSValue::objectOf(copy.object()->get("object"));
    ASSERT_NE(members, nullptr);
    members->set("k", JSValue(2));
    JSValue::Array* items = JSValue::arrayOf(copy.object()->get("array"));
    ASSERT_NE(items, nullptr);
    items->emplace_back(3);
    EXPECT_EQ(copy.compact(), R"({"text":"t","number":-0.5,"yes":true,"no":false,"object":{"k":2},"array":[1,2,3],)"
                              R"("null":null})");
    EXPECT_EQ(value.objectMember("object")->numberMember("k"), 1.0);
    EXPECT_EQ(value.arrayMember("array")->size(), 2u);
    EXPECT_EQ(JSValue::objectOf(copy.object()->get("array")), nullptr);
    EXPECT_EQ(JSValue::arrayOf(copy.object()->get("object")), nullptr);
    JSValue* writableAbsent = nullptr;
    EXPECT_EQ(JSValue::objectOf(writableAbsent), nullptr);
    EXPECT_EQ(JSValue::arrayOf(writableAbsent), nullptr);
    EXPECT_EQ(*value.stringMember("text"), "t");
    EXPECT_EQ(value.numberMember("number"), -0.5);
    EXPECT_EQ(value.booleanMember("no"), false);
    EXPECT_EQ(value.arrayMember("array")->size(), 2u);
    EXPECT_TRUE(value.objectMember("object")->has("k"));
    for (const char* text : {R"(["text"])", R"("text")", "1", "null"}) {
        SCOPED_TRACE(text);
        const JSValue other = JSValue::parse(text);
        EXPECT_EQ(other.stringMember("text"), nullptr);
        EXPECT_EQ(other.numberMember("0"), std::nullopt);
        EXPECT_EQ(other.booleanMember("text"), std::nullopt);
        EXPECT_EQ(other.objectMember("text"), nullptr);
        EXPECT_EQ(other.arrayMember("text"), nullptr);
    }
}

// The text readers agree with stringMember on every kind; a copy outlives its
// value, and a fallback shows only where stringMember finds nothing.
TEST(JSValueObjectTest, TextReadersFollowStringMember) {
    const JSValue value = JSValue::parse(
        R"({"text":"t","empty":"","number":1,"yes":true,"object":{"text":"u"},"array":["t"],"null":null})");
    const JSObject& object = *value.object();
    for (const char* key : {"text", "empty", "number", "yes", "object", "array", "null", "missing"}) {
        SCOPED_TRACE(key);
        const std::string* text = value.stringMember(key);
        const std::string_view expected = text ? std::string_view(*text) : std::string_view("-");
        EXPECT_EQ(value.stringMemberOr(key, "-"), expected);
        EXPECT_EQ(object.stringMemberOr(key, "-"), expected);
        EXPECT_EQ(JSValue::stringOf(value[key]), text);
        EXPECT_EQ(JSValue::stringOr(value[key], "-"), expected);
        const std::optional<std::string> copy = text ? std::optional<std::string>(*text) : std::nullopt;
        EXPECT_EQ(value.stringMemberCopy(key), copy);
        EXPECT_EQ(object.stringMemberCopy(key), copy);
        EXPECT_EQ(JSValue::stringCopy(value[key]), copy);
        const std::optional<std::string_view> view = text ? std::optional<std::string_view>(*text) : std::nullopt;
        EXPECT_EQ(JSValue::stringViewOf(value[key]), view);
        EXPECT_EQ(JSValue::isText(value[key], "t"), std::string_view(key) == "text");
        EXPECT_EQ(JSValue::isText(value[key], ""), std::string_view(key) == "empty");
        const JSValue* member = value[key];
        EXPECT_EQ(&value.memberOrNull(key), member ? member : &JSValue::null());
        EXPECT_EQ(&object.memberOrNull(key), &value.memberOrNull(key));
        EXPECT_EQ(&JSValue::orNull(member), &value.memberOrNull(key));
    }
    EXPECT_TRUE(value.memberOrNull("missing").isNull());
    EXPECT_EQ(&JSValue::orNull(nullptr), &JSValue::null());
    for (const char* key : {"text", "number", "yes", "object", "array", "null", "missing"}) {
        SCOPED_TRACE(key);
        const JSValue* member = value[key];
        EXPECT_EQ(JSValue::isTrue(member), std::string_view(key) == "yes");
        const JSValue::Array& array = JSValue::arrayOrEmpty(member);
        EXPECT_EQ(&array == value.arrayMember(key), std::string_view(key) == "array");
        EXPECT_EQ(array.size(), std::string_view(key) == "array" ? 1u : 0u);
        const std::optional<JSValue> copy = JSValue::copyOf(member);
        EXPECT_EQ(copy.has_value(), member != nullptr);
        if (copy) {
            EXPECT_EQ(copy->compact(), member->compact());
        }
        // Null counts as absent; every other kind is present as it stands.
        const JSValue* present = std::string_view(key) == "null" ? nullptr : member;
        EXPECT_EQ(JSValue::presentOf(member), present);
        EXPECT_EQ(value.presentMember(key), present);
        EXPECT_EQ(value.object()->presentMember(key), present);
    }
    EXPECT_EQ(JSValue::presentOf(nullptr), nullptr);
    EXPECT_EQ(JSValue::stringViewOf(nullptr), std::nullopt);
    EXPECT_EQ(JSValue::parse("[]").presentMember("x"), nullptr);
    const JSValue no(false);
    EXPECT_FALSE(JSValue::isTrue(&no));
    EXPECT_EQ(JSValue::stringOf(nullptr), nullptr);
    EXPECT_EQ(JSValue::stringOr(nullptr, "-"), "-");
    EXPECT_EQ(JSValue::stringCopy(nullptr), std::nullopt);
    EXPECT_FALSE(JSValue::isText(nullptr, ""));
    // Exact bytes: a canonically equivalent spelling is another text.
    const JSValue accented(kPrecomposed);
    EXPECT_TRUE(JSValue::isText(&accented, kPrecomposed));
    EXPECT_FALSE(JSValue::isText(&accented, kDecomposed));
    // A lookup through a value that may be absent.
    EXPECT_EQ(JSValue::memberOf(&value, "text"), value["text"]);
    EXPECT_EQ(JSValue::stringOf(JSValue::memberOf(value["object"], "text")), value["object"]->stringMember("text"));
    EXPECT_EQ(JSValue::memberOf(value["array"], "0"), nullptr);
    EXPECT_EQ(JSValue::memberOf(nullptr, "text"), nullptr);
    // The copy holds its own text once the value is gone.
    std::optional<std::string> kept;
    {
        const JSValue gone = JSValue::parse(R"({"text":"held on"})");
        kept = gone.stringMemberCopy("text");
    }
    EXPECT_EQ(kept, "held on");
}

// Only a finite number passes the finite readers; any other kind, null or an
// absent member gives nothing. The fallback reader keeps every number, the
// infinities and NaN included, and falls back only where there is none.
TEST(JSValueObjectTest, NumberReadersOfAnAbsentValueAndFiniteOnes) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    constexpr double fallback = 7.5;
    JSObject object;
    object.set("one", JSValue(1));
    object.set("zero", JSValue(-0.0));
    object.set("infinite", JSValue(infinity));
    object.set("nan", JSValue(std::nan("")));
    object.set("text", JSValue("1"));
    object.set("null", JSValue(nullptr));
    const JSValue value(object);
    struct Case {
        const char* key;
        std::optional<double> finite;
        double orFallback;
    };
    const Case cases[] = {{"one", 1.0, 1.0},
                          {"zero", -0.0, -0.0},
                          {"infinite", std::nullopt, infinity},
                          {"nan", std::nullopt, std::nan("")},
                          {"text", std::nullopt, fallback},
                          {"null", std::nullopt, fallback},
                          {"missing", std::nullopt, fallback}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(value.finiteNumberMember(c.key), c.finite);
        EXPECT_EQ(object.finiteNumberMember(c.key), c.finite);
        EXPECT_EQ(JSValue::finiteNumberOf(value[c.key]), c.finite);
        const std::optional<double> number = JSValue::numberOf(value[c.key]);
        EXPECT_EQ(number.has_value(), value.numberMember(c.key).has_value());
        const double read = JSValue::numberOr(value[c.key], fallback);
        if (std::isnan(c.orFallback)) {
            EXPECT_TRUE(std::isnan(read)) << read;
        } else {
            EXPECT_EQ(read, c.orFallback);
            EXPECT_EQ(std::signbit(read), std::signbit(c.orFallback));
        }
    }
    EXPECT_EQ(JSValue::numberOf(nullptr), std::nullopt);
    EXPECT_EQ(JSValue::finiteNumberOf(nullptr), std::nullopt);
    EXPECT_EQ(JSValue::numberOr(nullptr, fallback), fallback);
}

// A whole number passes between its bounds, both included; a fraction, a
// number that is not finite, any other kind or an absent value never does.
TEST(JSValueObjectTest, WholeNumbersPassOnlyWithinTheirBounds) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    constexpr double safe = 9'007'199'254'740'991.0;
    struct Case {
        const char* json;
        double low;
        double high;
        bool whole;
    };
    const Case cases[] = {
        {"3", 0, 10, true},
        {"0", 0, 10, true},
        {"-0", 0, 10, true},
        {"10", 0, 10, true},
        {"11", 0, 10, false},
        {"-1", 0, 10, false},
        {"-1", -safe, safe, true},
        {"3.5", 0, 10, false},
        {"1e-300", 0, 10, false},
        {"9007199254740991", 0, safe, true},
        {"9007199254740992", 0, safe, false},
        {"1e300", 0, infinity, true},
        {"\"3\"", 0, 10, false},
        {"true", 0, 10, false},
        {"null", 0, 10, false},
        {"[3]", 0, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const JSValue value = JSValue::parse(c.json);
        EXPECT_EQ(JSValue::isWholeIn(&value, c.low, c.high), c.whole);
    }
    for (const double number : {infinity, -infinity, std::nan("")}) {
        SCOPED_TRACE(number);
        const JSValue value(number);
        EXPECT_FALSE(JSValue::isWholeIn(&value, -infinity, infinity));
    }
    EXPECT_FALSE(JSValue::isWholeIn(nullptr, -infinity, infinity));
}

// Two values are alike when both are absent or both present and equal: null
// is present, and equality is the values' own (0 == -0, NaN unlike itself,
// canonically equivalent texts alike).
TEST(JSValueObjectTest, BothAbsentOrEqualTreatsAbsenceAsItsOwnValue) {
    const JSValue null;
    const JSValue zero(0), negativeZero(-0.0), one(1), nan(std::nan(""));
    const JSValue precomposed(kPrecomposed), decomposed(kDecomposed), text("0");
    const JSValue object = JSValue::parse(R"({"a":1})"), sameObject = JSValue::parse(R"({"a":1})");
    struct Case {
        const JSValue* a;
        const JSValue* b;
        bool alike;
    };
    const Case cases[] = {{nullptr, nullptr, true},     {nullptr, &null, false},           {&null, nullptr, false},
                          {&null, &null, true},         {&zero, &negativeZero, true},      {&zero, &one, false},
                          {&nan, &nan, false},          {&precomposed, &decomposed, true}, {&zero, &text, false},
                          {&object, &sameObject, true}, {&object, nullptr, false}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(JSValue::bothAbsentOrEqual(cases[i].a, cases[i].b), cases[i].alike);
        EXPECT_EQ(JSValue::bothAbsentOrEqual(cases[i].b, cases[i].a), cases[i].alike);
    }
}

// The print comparison against == on the pairs where they could part: the
// prints agree on NaN, the infinities and null, and tell canonically equal
// texts and keys apart by their bytes; both keep member order and 0 == -0.
TEST(JSValueObjectTest, BothAbsentOrPrintAlikeComparesThePrints) {
    const double infinity = std::numeric_limits<double>::infinity();
    const JSValue null;
    const JSValue zero(0), negativeZero(-0.0), one(1), oneFloat(1.0), nan(std::nan("")), positive(infinity),
        negative(-infinity);
    const JSValue precomposed(kPrecomposed), decomposed(kDecomposed), text("0"), nullText("null");
    const JSValue ab = JSValue::parse(R"({"a":1,"b":2})"), ba = JSValue::parse(R"({"b":2,"a":1})");
    const JSValue precomposedKey = JSValue::parse(std::string("{\"") + kPrecomposed + "\":1}");
    const JSValue decomposedKey = JSValue::parse(std::string("{\"") + kDecomposed + "\":1}");
    const JSValue nanInside(JSValue::Array{JSValue(std::nan(""))}), nullInside = JSValue::parse("[null]");
    struct Case {
        const JSValue* a;
        const JSValue* b;
        bool equal;
        bool printAlike;
    };
    const Case cases[] = {{nullptr, nullptr, true, true},
                          {nullptr, &null, false, false},
                          {&null, &null, true, true},
                          {&zero, &negativeZero, true, true},
                          {&one, &oneFloat, true, true},
                          {&zero, &one, false, false},
                          {&nan, &nan, false, true},
                          {&nan, &null, false, true},
                          {&positive, &negative, false, true},
                          {&positive, &null, false, true},
                          {&nanInside, &nullInside, false, true},
                          {&null, &nullText, false, false},
                          {&zero, &text, false, false},
                          {&precomposed, &decomposed, true, false},
                          {&precomposedKey, &decomposedKey, true, false},
                          {&ab, &ba, false, false},
                          {&ab, nullptr, false, false}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(JSValue::bothAbsentOrEqual(cases[i].a, cases[i].b), cases[i].equal);
        EXPECT_EQ(JSValue::bothAbsentOrPrintAlike(cases[i].a, cases[i].b), cases[i].printAlike);
        EXPECT_EQ(JSValue::bothAbsentOrPrintAlike(cases[i].b, cases[i].a), cases[i].printAlike);
    }
}

// The walk must agree with comparing the compact prints on every pair,
// including values whose prints agree although the values differ, copies
// that share their members, and values too deep to compare by recursion.
TEST(JSValueObjectTest, PrintsAlikeExactlyWhenTheCompactTextsMatch) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Nested by moves: a braced list would copy, and a copy of so deep a
    // value recurses.
    const auto nested = [](JSValue inner) {
        for (int n = 0; n < 100'000; ++n) {
            JSValue::Array wrapper;
            wrapper.push_back(std::move(inner));
            inner = JSValue(std::move(wrapper));
        }
        return inner;
    };
    std::vector<JSValue> values{JSValue(nullptr),
                                JSValue(0),
                                JSValue(-0.0),
                                JSValue(1),
                                JSValue(1.0000000000000002),
                                JSValue(1e21),
                                JSValue(1e-7),
                                JSValue(0.1),
                                JSValue(nan),
                                JSValue(infinity),
                                JSValue(-infinity),
                                JSValue(true),
                                JSValue(false),
                                JSValue(""),
                                JSValue("0"),
                                JSValue("1"),
                                JSValue("null"),
                                JSValue("true"),
                                JSValue(kDecomposed),
                                JSValue(kPrecomposed),
                                JSValue("a\"b"),
                                JSValue("a\\b"),
                                JSValue("\u2028"),
                                JSValue(JSValue::Array{}),
                                JSValue(JSObject{}),
                                JSValue(JSValue::Array{JSValue(nullptr)}),
                                JSValue(JSValue::Array{JSValue(nan)}),
                                JSValue(JSValue::Array{JSValue(1), JSValue(2)}),
                                JSValue(JSValue::Array{JSValue(2), JSValue(1)}),
                                JSValue(JSValue::Array{JSValue(JSValue::Array{}), JSValue(1)}),
                                JSValue(JSValue::Array{JSValue(JSValue::Array{JSValue(1)})}),
                                JSValue::parse(R"([1,"a"])"),
                                JSValue::parse(R"([1,"a",null])"),
                                JSValue::parse(R"(["a",1])"),
                                JSValue(JSValue::Array{JSValue(1), JSValue(infinity)}),
                                JSValue::parse(R"([1,null])"),
                                JSValue::parse(R"({"a":1,"b":2})"),
                                JSValue::parse(R"({"b":2,"a":1})"),
                                JSValue::parse(R"({"a":1,"b":2.0})"),
                                JSValue::parse(R"({"a":{"b":[null]}})"),
                                JSValue(JSObject{{"a", JSObject{{"b", JSValue::Array{JSValue(nan)}}}}}),
                                JSValue::obj({{"a", JSValue(1)}}),
                                JSValue::obj({{"a", JSValue(1.0)}}),
                                JSValue::obj({{"a", JSValue("1")}}),
                                JSValue::obj({{"b", JSValue(1)}}),
                                JSValue::obj({{"a", JSValue(1)}, {"b", JSValue(nullptr)}}),
                                JSValue::obj({{"a", JSValue(1)}, {"b", JSValue(infinity)}}),
                                JSValue::obj({{"b", JSValue(nullptr)}, {"a", JSValue(1)}}),
                                JSValue::obj({{kDecomposed, JSValue(1)}}),
                                JSValue::obj({{kPrecomposed, JSValue(1)}}),
                                JSValue::obj({{"a", JSValue::obj({{"x", JSValue(JSValue::Array{JSValue(-0.0)})}})}}),
                                JSValue::obj({{"a", JSValue::obj({{"x", JSValue(JSValue::Array{JSValue(0)})}})}})};
    // Copies share the members of what they copy, which is compared too.
    const std::vector<JSValue> copies = values;
    values.reserve(values.size() + 2);
    values.push_back(nested(JSValue(JSValue::Array{})));
    values.push_back(nested(JSValue(JSValue::Array{JSValue(1)})));
    std::vector<std::string> texts;
    for (const JSValue& value : values) texts.push_back(value.compact());
    for (std::size_t i = 0; i < values.size(); ++i) {
        for (std::size_t j = 0; j < values.size(); ++j) {
            EXPECT_EQ(JSValue::printsAlike(values[i], values[j]), texts[i] == texts[j]) << i << " " << j;
            if (j < copies.size()) {
                EXPECT_EQ(JSValue::printsAlike(values[i], copies[j]), texts[i] == texts[j]) << i << " copy " << j;
            }
        }
    }
}

// Two keys of one length that differ in a single byte, at every position of
// every length a lookup compares in words: each finds only its own member,
// whether the object was built or parsed.
TEST(JSValueObjectTest, KeysDifferingInOneByteAnywhereStayApart) {
    for (std::size_t size = 1; size <= 24; ++size) {
        for (std::size_t at = 0; at < size; ++at) {
            SCOPED_TRACE(testing::Message() << "length " << size << ", byte " << at);
            std::string mine(size, 'a');
            for (std::size_t i = 0; i < size; ++i) mine[i] = static_cast<char>('a' + i % 26);
            std::string other = mine;
            other[at] = '_';
            JSObject built;
            built.set("x", JSValue(0));
            built.set(mine, JSValue(1));
            const JSValue parsed = JSValue::parse(JSValue(built).compact());
            for (const JSObject* object : {static_cast<const JSObject*>(&built), parsed.object()}) {
                ASSERT_NE(object->get(mine), nullptr);
                EXPECT_EQ(object->get(mine)->number(), 1.0);
                EXPECT_EQ(object->get(other), nullptr);
            }
            JSObject both = built;
            both.set(other, JSValue(2));
            EXPECT_EQ(both.count(), 3u);
            EXPECT_EQ(both.get(mine)->number(), 1.0);
            EXPECT_EQ(both.get(other)->number(), 2.0);
        }
    }
}

// An object that says its size first takes exactly that, even along a key
// order whose earlier objects grew larger; a literal counts its present members.
TEST(JSValueObjectTest, ObjectsOfAKnownSizeTakeExactlyThat) {
    std::thread([] {
        JSObject large;
        for (int i = 0; i < 7; ++i) large.set("known" + std::to_string(i), JSValue(i));
        JSObject small;
        small.reserve(2);
        small.set("known0", JSValue(0));
        small.set("known1", JSValue(1));
        EXPECT_EQ(small.capacity(), 2u);
        EXPECT_EQ(JSValue(small).compact(), R"({"known0":0,"known1":1})");
        const JSObject literal =
            JSMember::object({{"known0", JSValue(0)}, {"known1", std::nullopt}, {"known2", JSValue(2)}});
        EXPECT_EQ(literal.capacity(), 2u);
        EXPECT_EQ(JSValue(literal).compact(), R"({"known0":0,"known2":2})");

        // Reserving a shared object gives it members of its own: the copy stays.
        JSObject copy = large;
        copy.reserve(9);
        copy.set("known7", JSValue(7));
        EXPECT_EQ(large.count(), 7u);
        EXPECT_EQ(copy.count(), 8u);
        EXPECT_FALSE(large.sharesValues());
    }).join();
}

// The room of a member list is known to each object holding it: the one left
// holding it after a copy goes, or after a move, grows it in place correctly.
TEST(JSValueObjectTest, TheObjectLeftHoldingAListGrowsItCorrectly) {
    struct Case {
        const char* name;
        JSObject (*left)(JSObject&& built);
    };
    const Case cases[] = {
        {"copy outlives the original",
         [](JSObject&& built) {
             JSObject copy = built;
             built = JSObject();
             return copy;
         }},
        {"original outlives the copy",
         [](JSObject&& built) {
             { const JSObject copy = built; }
             return std::move(built);
         }},
        {"moved",
         [](JSObject&& built) {
             JSObject moved(std::move(built));
             return moved;
         }},
        {"move-assigned",
         [](JSObject&& built) {
             JSObject target{{"x", 1}};
             target = std::move(built);
             return target;
         }},
        {"written through, then copied",
         [](JSObject&& built) {
             built.valueAt(0) = JSValue(0);
             JSObject copy = built;
             return copy;
         }},
    };
    for (const Case& c : cases) {
        JSObject built;
        built.reserve(3);
        built.set("a", JSValue(0));
        built.set("b", JSValue(std::string(30, 'b')));
        JSObject left = c.left(std::move(built));
        EXPECT_FALSE(left.sharesValues()) << c.name;
        EXPECT_GE(left.capacity(), left.count()) << c.name;
        for (int i = 0; i < 20; ++i) left.set("m" + std::to_string(i), JSValue(i));
        EXPECT_EQ(left.count(), 22u) << c.name;
        EXPECT_EQ(*left.get("b"), JSValue(std::string(30, 'b'))) << c.name;
        EXPECT_EQ(*left.get("m19"), JSValue(19)) << c.name;
    }
    // A moved-from object is empty and usable.
    JSObject from{{"a", 1}};
    const JSObject to(std::move(from));
    from.set("again", JSValue(1));
    EXPECT_EQ(JSValue(from).compact(), R"({"again":1})");
    EXPECT_EQ(JSValue(to).compact(), R"({"a":1})");
    // A list written through stays apart from copies even after a move.
    JSObject written{{"a", 1}};
    written.valueAt(0) = JSValue(2);
    JSObject moved = std::move(written);
    const JSObject copy = moved;
    EXPECT_FALSE(moved.sharesValues());
    EXPECT_FALSE(copy.sharesValues());
}

// Objects built member by member in one key order share one key list, even
// when the many orders of a document are built in turn: the orders must not
// push each other's shapes out of the thread's table, or each object would
// carry key lists of its own.
TEST(JSValueObjectTest, KeyOrdersBuiltInTurnKeepSharingTheirKeys) {
    std::thread([] {
        const std::vector<std::vector<std::string>> orders{
            {"id", "source", "startMs", "endMs", "text", "isFinal", "confidence", "words"},
            {"trackId", "segmentId", "textRange"},
            {"start", "end"},
            {"revisionId", "passages"},
            {"kind", "id", "selection", "speakerId", "attribution"},
            {"id", "role", "speaker", "provisional", "speakerId", "parts"},
            {"source", "segmentId", "textRange", "startMs", "endMs", "status", "speaker", "speakerId"},
            {"segmentKey", "status", "speakerId", "spans", "edited"},
            {"id", "label", "source", "stale", "provisional", "introduction", "edited"},
            {"legacyIdentity", "trackId", "segmentId"},
            {"startMs", "endMs", "speakerId", "confidence"},
            {"id", "name", "provisional", "named"},
            {"source", "segmentId", "textStart", "startMs", "endMs", "text", "unclear", "speaker"},
            {"id", "source", "role", "chapterId", "continued", "lines"},
        };
        std::vector<const std::vector<std::string>*> first(orders.size());
        for (int round = 0; round < 200; ++round) {
            for (std::size_t o = 0; o < orders.size(); ++o) {
                JSObject object;
                for (const std::string& key : orders[o]) object.set(key, JSValue(round));
                if (round == 0) {
                    first[o] = &object.keys();
                    // The first object's key list lives on in the table.
                    continue;
                }
                ASSERT_EQ(&object.keys(), first[o]) << "order " << o << " in round " << round;
            }
        }
    }).join();
}

// A copy shares its members with the original until one of them changes.
// Every way of changing an object, applied to either side, must leave the
// other exactly as it was, nested members included.
TEST(JSValueSharingTest, CopiesShareUntilEitherChanges) {
    const std::string original =
        R"({"id":1,"text":"long enough not to fit inline","range":{"start":0,"end":5},"list":[{"k":1}]})";
    struct Change {
        const char* name;
        void (*apply)(JSObject&);
        const char* changed;
    };
    const Change changes[] = {
        {"replace", [](JSObject& o) { o.set("id", 2); },
         R"({"id":2,"text":"long enough not to fit inline","range":{"start":0,"end":5},"list":[{"k":1}]})"},
        {"append", [](JSObject& o) { o.set("extra", true); },
         R"({"id":1,"text":"long enough not to fit inline","range":{"start":0,"end":5},"list":[{"k":1}],"extra":true})"},
        {"remove", [](JSObject& o) { o.set("text", std::nullopt); },
         R"({"id":1,"range":{"start":0,"end":5},"list":[{"k":1}]})"},
        {"write through get", [](JSObject& o) { *o.get("text") = JSValue("x"); },
         R"({"id":1,"text":"x","range":{"start":0,"end":5},"list":[{"k":1}]})"},
        {"write by position", [](JSObject& o) { o.valueAt(0) = JSValue(7); },
         R"({"id":7,"text":"long enough not to fit inline","range":{"start":0,"end":5},"list":[{"k":1}]})"},
        {"nested member", [](JSObject& o) { o.get("range")->object()->set("end", 9); },
         R"({"id":1,"text":"long enough not to fit inline","range":{"start":0,"end":9},"list":[{"k":1}]})"},
        {"object inside an array", [](JSObject& o) { (*o.get("list")->array())[0].object()->set("k", 2); },
         R"({"id":1,"text":"long enough not to fit inline","range":{"start":0,"end":5},"list":[{"k":2}]})"},
        {"moved out", [](JSObject& o) { JSValue taken = std::move(*o.get("range")); },
         R"({"id":1,"text":"long enough not to fit inline","range":{},"list":[{"k":1}]})"},
        {"assigned",
         [](JSObject& o) {
             o = JSObject{{"only", 1}};
         },
         R"({"only":1})"},
    };
    for (const Change& change : changes) {
        for (const bool onCopy : {true, false}) {
            JSValue a = JSValue::parse(original);
            JSValue b = a;
            EXPECT_TRUE(a.object()->sharesValues()) << change.name;
            change.apply(*(onCopy ? b : a).object());
            EXPECT_EQ((onCopy ? a : b).compact(), original)
                << change.name << (onCopy ? " on the copy" : " on the original");
            EXPECT_EQ((onCopy ? b : a).compact(), change.changed) << change.name;
        }
    }
    // A copy of a copy, and a derived object, leave the first alone too.
    const JSObject first = *JSValue::parse(original).object();
    JSObject second = first;
    JSObject third = second;
    const JSObject derived = third.setting("id", 3);
    third.set("text", "t");
    EXPECT_EQ(JSValue(first).compact(), original);
    EXPECT_EQ(JSValue(second).compact(), original);
    EXPECT_EQ(*derived.get("id"), JSValue(3));
    EXPECT_EQ(*third.get("text"), JSValue("t"));
    EXPECT_EQ(*third.get("id"), JSValue(1));
}

// A member handed out for writing may still be written after a copy is
// made: such an object is copied member by member from then on.
TEST(JSValueSharingTest, AMemberHandedOutForWritingKeepsLaterCopiesApart) {
    JSObject object{{"a", 1}, {"b", JSValue::obj({{"c", 2}})}};
    JSValue* a = object.get("a");
    JSValue& b = object.valueAt(1);
    const JSObject copy = object;
    EXPECT_FALSE(copy.sharesValues());
    *a = JSValue(10);
    b.object()->set("c", 20);
    EXPECT_EQ(JSValue(copy).compact(), R"({"a":1,"b":{"c":2}})");
    EXPECT_EQ(JSValue(object).compact(), R"({"a":10,"b":{"c":20}})");

    // Made its own throughout: no object of the tree shares, now or when copied.
    JSValue tree = JSValue::parse(R"({"x":{"y":[{"z":1}]}})");
    const JSValue kept = tree;
    tree.detachAll();
    const JSValue later = tree;
    for (const JSValue* value : std::initializer_list<const JSValue*>{&tree, &later}) {
        EXPECT_FALSE(value->object()->sharesValues());
        EXPECT_FALSE((*value)["x"]->object()->sharesValues());
        EXPECT_FALSE((*(*(*value)["x"])["y"]->array())[0].object()->sharesValues());
    }
    EXPECT_EQ(kept, tree);
}

// Copies of one tree are read, changed, printed and released on several
// threads at once while the original stays as it was.
TEST(JSValueSharingTest, CopiesOnManyThreadsStayApart) {
    JSValue::Array items;
    for (int i = 0; i < 2'000; ++i) {
        items.push_back(
            JSValue::obj({{"id", i}, {"ref", JSValue::obj({{"kind", "text"}, {"sha", std::string(64, 'a')}})}}));
    }
    // One shared text in every item: its count changes on every thread.
    const JSValue note = JSValue::sharedText(std::string(40, 'n'));
    for (JSValue& item : items) item.object()->set("note", note);
    const JSValue shared = JSValue::obj({{"items", std::move(items)}});
    const std::string text = shared.compact();
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                JSValue copy = shared;
                JSValue::Array& list = *copy.object()->get("items")->array();
                for (std::size_t i = static_cast<std::size_t>(t); i < list.size(); i += 8) {
                    list[i].object()->get("ref")->object()->set("kind", t);
                }
                JSValue another = shared;
                if (another.compact() != text) ++wrong[static_cast<std::size_t>(t)];
                if (round % 2) JSValue::compactReleasing(std::move(another));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
    EXPECT_EQ(shared.compact(), text);
}

// Printing while releasing takes down only what the printed value owns
// alone: members it shares with a value kept elsewhere stay whole.
TEST(JSValueSharingTest, ReleasingPrintLeavesSharedMembersToTheirOtherOwners) {
    const JSValue reference = JSValue::parse(R"({"kind":"text","id":"original","list":[{"a":[1,2]},{}]})");
    const JSValue id = JSValue::sharedText("an id that every block names");
    JSValue::Array blocks;
    for (int i = 0; i < 3; ++i) blocks.push_back(JSValue::obj({{"n", i}, {"revision", reference}, {"id", id}}));
    JSValue document = JSValue::obj({{"blocks", std::move(blocks)}, {"ref", reference}});
    JSValue sharedWhole = document;
    const std::string expected = document.compact();
    for (JSValue* printed : {&document, &sharedWhole}) {
        std::string joined;
        for (const std::string& piece : JSValue::compactReleasing(std::move(*printed))) joined += piece;
        EXPECT_EQ(joined, expected);
        EXPECT_EQ(reference.compact(), R"({"kind":"text","id":"original","list":[{"a":[1,2]},{}]})");
        EXPECT_EQ(*id.string(), "an id that every block names");
    }
}

// A shared text is one text for all its copies, and otherwise a text like
// any other: printed, compared, moved and checked the same.
TEST(JSValueSharingTest, SharedTextCopiesHoldOneText) {
    const std::string long_text = "a text too long to sit inside the value \u00e9 \"quoted\"";
    const JSValue shared = JSValue::sharedText(long_text);
    const JSValue plain(long_text);
    const JSValue copy = shared;
    JSValue member = JSValue::obj({{"k", shared}});
    EXPECT_EQ(shared.kind(), JSValue::Kind::String);
    EXPECT_EQ(copy.string(), shared.string());
    EXPECT_EQ((*member.object()->get("k")).string(), shared.string());
    EXPECT_EQ(*shared.string(), long_text);
    EXPECT_EQ(shared, plain);
    EXPECT_EQ(shared.compact(), plain.compact());
    EXPECT_EQ(member.compact(), JSValue::obj({{"k", plain}}).compact());

    // A move takes the text and leaves an empty one; the others keep theirs.
    JSValue source = shared;
    JSValue taken = std::move(source);
    EXPECT_EQ(taken.string(), shared.string());
    ASSERT_NE(source.string(), nullptr);
    EXPECT_EQ(*source.string(), "");
    source = JSValue(1);
    taken = JSValue(nullptr);
    member = JSValue(nullptr);
    EXPECT_EQ(*copy.string(), long_text);

    // A text that fits inside the value is kept there: copying it costs nothing.
    const JSValue small = JSValue::sharedText("short");
    const JSValue smallCopy = small;
    EXPECT_NE(smallCopy.string(), small.string());
    EXPECT_EQ(*smallCopy.string(), "short");

    EXPECT_THROW(JSValue::sharedText(std::string("bad \xC3 text that is long enough")), JSValue::InvalidText);
    EXPECT_THROW(JSValue::sharedText(std::string("\xFF")), JSValue::InvalidText);
}

TEST(JSValuePrintTest, LargeOutputIsWrittenWhole) {
    // Crosses the printer's internal blocks with long strings and many small tokens.
    const std::string longText(700'000, 'x');
    JSValue::Array items;
    for (int i = 0; i < 50'000; ++i) items.emplace_back(i % 7 == 0 ? JSValue("s\n") : JSValue(i));
    const JSValue value = JSValue::obj({{"long", longText}, {"items", items}, {"tail", longText + "\"end"}});
    std::string expected = "{\"long\":\"" + longText + "\",\"items\":[";
    for (int i = 0; i < 50'000; ++i) {
        if (i) expected += ',';
        expected += i % 7 == 0 ? "\"s\\n\"" : std::to_string(i);
    }
    expected += "],\"tail\":\"" + longText + "\\\"end\"}";
    const std::string compact = value.compact();
    EXPECT_EQ(compact.size(), expected.size());
    EXPECT_TRUE(compact == expected);
    EXPECT_EQ(JSValue::parse(compact), value);
    const std::string pretty = value.pretty();
    EXPECT_EQ(JSValue::parse(pretty), value);
    EXPECT_EQ(pretty.substr(pretty.size() - 8), "\\\"end\"\n}");

    std::string appended = "prefix:";
    JSValue::parse("[1]").writeCompact(appended);
    JSValue::parse("[1]").writePretty(appended);
    EXPECT_EQ(appended, "prefix:[1][\n  1\n]");
}

TEST(JSValuePrintTest, PrintsInPiecesAreTheCompactText) {
    // Values whose text ends inside, exactly at and across the printer's
    // blocks, in every kind a container can release; streamed in bounded
    // pieces, and printed while released.
    const auto joined = [](const std::vector<std::string>& pieces) {
        std::string text;
        for (const std::string& piece : pieces) text += piece;
        return text;
    };
    std::vector<JSValue> cases;
    for (const char* text :
         {"null", "true", "-0", "1e400", "1.5e-7", "\"\"", "[]", "{}", "[[],{},[[]]]",
          "\"\\u0000\\u001B\\\"\\\\/\\b\\f\\n\\r\\t\"", "\"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80 \x7F\"",
          "{\"a\":[1,{\"b\":null}],\"c\":\"d\",\"\\n\":{}}"}) {
        cases.push_back(JSValue::parse(text));
    }
    for (const std::size_t size :
         {std::size_t{8190}, std::size_t{8192}, std::size_t{8200}, std::size_t{600'000}, std::size_t{3'000'000}}) {
        cases.emplace_back(std::string(size - 2, 'x'));
    }
    JSValue::Array segments;
    for (int i = 0; i < 40'000; ++i) {
        segments.push_back(JSValue::obj({{"id", i},
                                         {"text", "segment " + std::to_string(i) + (i % 5 ? "" : " \"quoted\"\n")},
                                         {"words", JSValue::Array{0.25 * i, JSValue(), i % 2 == 0}},
                                         {"empty", JSObject()}}));
    }
    cases.emplace_back(JSValue::obj({{"segments", std::move(segments)}, {"tail", std::string(700'000, 'y')}}));
    JSValue deep{JSValue::Array{}};
    for (int i = 0; i < 100'000; ++i) {
        JSValue::Array level;
        level.push_back(std::move(deep));
        level.emplace_back(i);
        deep = JSValue(std::move(level));
    }
    cases.push_back(std::move(deep));
    for (JSValue& value : cases) {
        const std::string expected = value.compact();
        std::string streamed;
        std::size_t largest = 0;
        value.streamCompact([&](std::string_view piece) {
            largest = std::max(largest, piece.size());
            streamed += piece;
        });
        EXPECT_TRUE(streamed == expected) << expected.substr(0, 80) << " (" << expected.size() << " bytes)";
        EXPECT_LE(largest, std::size_t{65'536});
        // A tree of its own, read back from the text, taken down as it
        // streams; the deepest case is past what a parse reads.
        if (&value != &cases.back()) {
            JSValue again = JSValue::parse(expected);
            const std::string print = again.compact();
            std::string released;
            JSValue::streamCompactReleasing(
                std::move(again),
                [](void* target, std::string_view piece) { *static_cast<std::string*>(target) += piece; }, &released);
            EXPECT_TRUE(released == print) << print.substr(0, 80) << " (" << print.size() << " bytes)";
        }
        const std::vector<std::string> pieces = JSValue::compactReleasing(std::move(value));
        EXPECT_TRUE(joined(pieces) == expected) << expected.substr(0, 80) << " (" << expected.size() << " bytes)";
    }
}

TEST(JSValuePrintTest, PrettyMatchesStringifyWithTwoSpaces) {
    EXPECT_EQ(JSValue::parse("{\"a\":1,\"b\":[]}").pretty(), "{\n  \"a\": 1,\n  \"b\": []\n}");
    EXPECT_EQ(JSValue(JSValue::Array{}).pretty(), "[]");
    EXPECT_EQ(JSValue(JSObject()).pretty(), "{}");
    EXPECT_EQ(JSValue("x").pretty(), "\"x\"");
    EXPECT_EQ(
        JSValue::parse("[1,[2,{\"k\":{}}],{\"a\":[null]}]").pretty(),
        "[\n  1,\n  [\n    2,\n    {\n      \"k\": {}\n    }\n  ],\n  {\n    \"a\": [\n      null\n    ]\n  }\n]");
}

TEST(JSValuePrintTest, PrettyAtADepthIsTheMemberPrintInsideItsContainer) {
    // A member printed on its own at its depth reads in the container's print
    // exactly where the container's own print puts it.
    for (const char* member : {"1", "[]", "{}", "[1,[2,{\"k\":{}}]]", "{\"a\":[null,{\"b\":\"x\"}]}"}) {
        const JSValue value = JSValue::parse(member);
        for (const std::size_t depth : {std::size_t{1}, std::size_t{2}}) {
            JSValue container = value;
            for (std::size_t level = 0; level < depth; ++level) container = JSValue(JSValue::Array{container});
            std::string printed;
            for (std::size_t level = 0; level < depth; ++level) printed += "[\n" + std::string(2 * (level + 1), ' ');
            value.writePretty(printed, depth);
            for (std::size_t level = depth; level-- > 0;) printed += "\n" + std::string(2 * level, ' ') + "]";
            EXPECT_EQ(printed, container.pretty()) << member << " at " << depth;
        }
    }
}

TEST(JSValuePrintTest, ConstructedValuesPrint) {
    const JSValue value = JSValue::obj({
        {"n", std::nan("")},
        {"i", std::numeric_limits<double>::infinity()},
        {"z", -0.0},
        {"s", std::string("tab\there \x1F \xE2\x80\xA9 / \"q\"")},
        {"u", std::string_view("\x7F")},
        {"a", JSValue::Array{JSValue(), false, 1e21, 1.5e-7}},
    });
    EXPECT_EQ(value.compact(),
              "{\"n\":null,\"i\":null,\"z\":0,\"s\":\"tab\\there \\u001f \xE2\x80\xA9 / \\\"q\\\"\","
              "\"u\":\"\x7F\",\"a\":[null,false,1e+21,1.5e-7]}");
    EXPECT_EQ(JSValue::parse(value.compact()).compact(), value.compact());
    const std::string nul("a\0b", 3);
    EXPECT_EQ(JSValue(nul).compact(), "\"a\\u0000b\"");
}

// The ASCII test that lets text skip the UTF-8 check reads words: a high
// byte at any position of any length up to several words is seen, and a
// byte that is not UTF-8 there is still refused.
TEST(JSValuePrintTest, AHighByteAnywhereIsSeen) {
    for (std::size_t length = 0; length <= 40; ++length) {
        const std::string ascii(length, 'k');
        EXPECT_TRUE(isASCII(ascii)) << length;
        EXPECT_NO_THROW(JSValue{ascii});
        for (std::size_t at = 0; at < length; ++at) {
            for (const char high : {'\x80', '\xFF'}) {
                std::string text = ascii;
                text[at] = high;
                EXPECT_FALSE(isASCII(text)) << length << " at " << at;
                EXPECT_FALSE(isASCII(std::string_view(text).substr(0, at + 1))) << length << " at " << at;
                EXPECT_THROW(JSValue{text}, JSValue::InvalidText) << length << " at " << at;
            }
        }
    }
}

// The printer finds what it must escape a word at a time: every ASCII byte
// at every position of every length up to several words, in a value and in
// a key, next to multibyte characters, prints as JSON.stringify does.
// JSON.stringify of a text, from a table of each ASCII byte's form; other
// bytes print as they are.
std::string stringify(const std::string& text) {
    static const std::array<std::string, 0x80> form = [] {
        std::array<std::string, 0x80> table;
        for (std::size_t byte = 0; byte < table.size(); ++byte) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04zx", byte);
            table[byte] = byte < 0x20 ? std::string(code) : std::string(1, static_cast<char>(byte));
        }
        const std::pair<char, const char*> named[] = {{'\b', "\\b"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\f', "\\f"},
                                                      {'\r', "\\r"}, {'"', "\\\""}, {'\\', "\\\\"}};
        for (const auto& [byte, text] : named) table[static_cast<unsigned char>(byte)] = text;
        return table;
    }();
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out += byte < form.size() ? form[byte] : std::string(1, c);
    }
    return out + "\"";
}

TEST(JSValuePrintTest, EveryByteAnywhereIsEscapedAsStringifyDoes) {
    test::forEachPlacedByte([](const std::string& text, std::size_t length, std::size_t at, int byte) {
        const std::string expected = stringify(text);
        const std::string printed = JSValue(text).compact();
        if (printed != expected) {
            ADD_FAILURE() << "length " << length << " at " << at << " byte " << byte << ": " << printed;
            return false;
        }
        if (JSValue(JSObject{{text, JSValue(1)}}).compact() != "{" + expected + ":1}") {
            ADD_FAILURE() << "key of length " << length << " at " << at << " byte " << byte;
            return false;
        }
        return true;
    });
}

// Keys known to need no escapes are written as they stand: however an
// object came by its keys (a literal along a shared key order, the parser's
// shared key lists, a list of its own past the index size, a shared list
// copied before a change, a removal moving keys up), a key with a byte to
// escape is still escaped, in both print forms.
TEST(JSValuePrintTest, KeysPrintEscapedHoweverTheObjectGotThem) {
    const std::string quoted = "q\"d";
    const std::string backslash = "b\\s";
    const std::string line = "l\nf";
    const std::string control(
        "c\x01"
        "d");
    const std::string huge(100'000, 'k');
    const auto expect = [](const JSObject& object, const std::string& label) {
        std::string compact = "{";
        std::string pretty = "{";
        std::size_t i = 0;
        for (const auto& [key, value] : object.entries()) {
            if (i++ > 0) {
                compact += ',';
                pretty += ',';
            }
            compact += stringify(key) + ":" + value.compact();
            pretty += "\n  " + stringify(key) + ": " + value.compact();
        }
        compact += '}';
        pretty += i > 0 ? "\n}" : "}";
        const JSValue value(object);
        EXPECT_EQ(value.compact(), compact) << label;
        EXPECT_EQ(value.pretty(), pretty) << label;
        std::string pieces;
        for (const std::string& piece : JSValue::compactReleasing(value)) pieces += piece;
        EXPECT_EQ(pieces, compact) << label;
    };

    struct Case {
        std::string label;
        std::function<JSObject()> make;
    };
    const std::vector<Case> cases = {
        {"literal, plain key after an escaped one",
         [&] {
             return JSObject{{"a", JSValue(1)}, {quoted, JSValue(2)}, {"b", JSValue(3)}};
         }},
        {"the same key order again",
         [&] {
             return JSObject{{"a", JSValue(1)}, {quoted, JSValue(2)}, {"b", JSValue(3)}};
         }},
        {"plain keys, then escaped ones along the same order",
         [&] {
             JSObject object{{"a", JSValue(1)}, {"b", JSValue(2)}};
             object.set(backslash, JSValue(3));
             object.set(line, JSValue(4));
             return object;
         }},
        {"parsed, twice over one key list",
         [&] {
             JSValue::parse(R"({"a":1,"q\"d":2,"b":3})");
             return *JSValue::parse(R"({"a":1,"q\"d":2,"b":3})").object();
         }},
        {"parsed past the index size",
         [&] {
             return *JSValue::parse(R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,)"
                                    R"("k11":11,"k12":12,"k13":13,"t\tb":14,"k15":15})")
                         .object();
         }},
        {"a list of its own past the index size",
         [&] {
             JSObject object;
             for (int i = 0; i < 14; ++i) object.set("k" + std::to_string(i), JSValue(i));
             object.set(control, JSValue(true));
             object.set("after", JSValue(false));
             return object;
         }},
        {"a shared list copied before a change",
         [&] {
             const JSObject shared{{"a", JSValue(1)}, {"b", JSValue(2)}};
             JSObject copy = shared;
             copy.set(quoted, JSValue(3));
             copy.set("c", JSValue(4));
             return copy;
         }},
        {"an escaped key moved up by a removal",
         [&] {
             JSObject object{{"a", JSValue(1)}, {backslash, JSValue(2)}, {"c", JSValue(3)}};
             object.set("a", std::nullopt);
             return object;
         }},
        {"an escaped key removed, the plain ones moved up",
         [&] {
             JSObject object{{line, JSValue(1)}, {"a", JSValue(2)}, {"b", JSValue(3)}};
             object.set(line, std::nullopt);
             object.set(quoted, JSValue(4));
             return object;
         }},
        {"a removal from a list of its own",
         [&] {
             JSObject object;
             for (int i = 0; i < 14; ++i) object.set("k" + std::to_string(i), JSValue(i));
             object.set(quoted, JSValue(1));
             object.set("k0", std::nullopt);
             object.set("k1", std::nullopt);
             return object;
         }},
        {"keys longer than a print block",
         [&] {
             return JSObject{{huge, JSValue(1)}, {huge + "\"", JSValue(2)}, {"z", JSValue(3)}};
         }},
    };
    for (const Case& c : cases) expect(c.make(), c.label);
}

TEST(JSValuePrintTest, TextThatIsNotUTF8NeverBecomesAValue) {
    // Bytes from outside (a file name, say) that are not UTF-8 would print as
    // text that no JSON reader accepts, so they are refused on the way in.
    const std::string bad[] = {"\xFF", "a\x80", "\xC3", "\xED\xA0\x80", "\xC0\xAF", "ok \xF4\x90\x80\x80"};
    for (const std::string& text : bad) {
        EXPECT_THROW(JSValue{text}, JSValue::InvalidText) << text;
        EXPECT_THROW(JSValue{std::string_view(text)}, JSValue::InvalidText) << text;
        EXPECT_THROW(JSValue{text.c_str()}, JSValue::InvalidText) << text;
        JSObject object;
        EXPECT_THROW(object.set(text, JSValue(1)), JSValue::InvalidText) << text;
        EXPECT_THROW(JSValue::obj({{text, JSValue(1)}}), JSValue::InvalidText) << text;
        EXPECT_TRUE(object.empty());
    }
    for (const std::string good : {"", "plain", "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\x7F"}) {
        const JSValue value = JSValue::obj({{good, good}});
        EXPECT_EQ(JSValue::parse(value.compact()), value) << good;
    }
}

TEST(JSValuePrintTest, DeepValuesPrintAndFreeWithoutDeepRecursion) {
    // A value built in code has no depth limit; a million levels would
    // overflow the stack of a recursive printer or destructor.
    constexpr int depth = 1'000'000;
    {
        JSValue value = JSValue(JSValue::Array{});
        for (int i = 1; i < depth; ++i) {
            JSValue::Array outer;
            outer.push_back(std::move(value));
            value = JSValue(std::move(outer));
        }
        EXPECT_EQ(value.compact(), std::string(depth, '[') + std::string(depth, ']'));
    }
    {
        JSValue value = JSValue(1);
        for (int i = 0; i < depth; ++i) {
            JSObject outer;
            outer.set("k", std::move(value));
            value = JSValue(std::move(outer));
        }
        std::string expected;
        for (int i = 0; i < depth; ++i) expected += "{\"k\":";
        expected += "1" + std::string(depth, '}');
        EXPECT_TRUE(value.compact() == expected);
        // A copy shares the chain; either may go first.
        JSValue copy = value;
        value = JSValue();
        EXPECT_TRUE(copy.compact() == expected);
    }
    // Pretty text grows with the square of the depth; a few thousand levels
    // check the indentation of the explicit stack.
    JSValue value = JSValue::Array{JSValue(true), JSValue(JSObject())};
    for (int i = 1; i < 3000; ++i) {
        JSObject outer;
        outer.set("a", std::move(value));
        outer.set("b", i);
        value = JSValue(std::move(outer));
    }
    const std::string pretty = value.pretty();
    EXPECT_EQ(pretty.substr(0, 16), "{\n  \"a\": {\n    \"");
    EXPECT_EQ(pretty.substr(pretty.size() - 14), "\n  \"b\": 2999\n}");
    const std::size_t innermost = pretty.find("true");
    ASSERT_NE(innermost, std::string::npos);
    EXPECT_EQ(pretty.substr(innermost - 2 * 3000 - 1, 2 * 3000 + 1), "\n" + std::string(2 * 3000, ' '));
}

TEST(JSValueEqualityTest, FollowsTheValueRules) {
    EXPECT_NE(JSValue::parse("{\"a\":1,\"b\":2}"), JSValue::parse("{\"b\":2,\"a\":1}"));
    EXPECT_EQ(JSValue::parse("{\"a\":1,\"b\":2}"), JSValue::parse("{ \"a\" : 1.0 , \"b\" : 2e0 }"));
    EXPECT_NE(JSValue(std::nan("")), JSValue(std::nan("")));
    EXPECT_EQ(JSValue(0.0), JSValue(-0.0));
    EXPECT_NE(JSValue(0), JSValue(false));
    EXPECT_NE(JSValue(nullptr), JSValue(false));
    EXPECT_EQ(JSValue(nullptr), JSValue());
    EXPECT_EQ(JSValue(kPrecomposed), JSValue(kDecomposed));
    EXPECT_NE(JSValue("e"), JSValue(kPrecomposed));
    EXPECT_NE(JSValue("a"), JSValue("b"));
    EXPECT_EQ(JSValue::obj({{kPrecomposed, 1}}), JSValue::obj({{kDecomposed, 1}}));
    EXPECT_NE(JSValue::obj({{"a", 1}}), JSValue::obj({{"a", 2}}));
    EXPECT_NE(JSValue::obj({{"a", 1}}), JSValue::obj({{"a", 1}, {"b", 1}}));
    EXPECT_NE(JSValue::parse("[1,2]"), JSValue::parse("[1,2,3]"));
    EXPECT_NE(JSValue::parse("[1,2]"), JSValue::parse("[1,3]"));
    EXPECT_EQ(JSONParseError(), JSONParseError());
}

TEST(JSValueAccessTest, KindAccessorsAndSubscript) {
    const JSValue value = JSValue::parse("{\"s\":\"t\",\"n\":2,\"b\":true,\"a\":[1],\"o\":{},\"z\":null}");
    EXPECT_EQ(value.kind(), JSValue::Kind::Object);
    EXPECT_EQ(*value["s"]->string(), "t");
    EXPECT_EQ(value["n"]->number(), 2.0);
    EXPECT_EQ(value["b"]->boolean(), true);
    EXPECT_EQ(value["a"]->array()->size(), 1u);
    EXPECT_EQ(value["o"]->kind(), JSValue::Kind::Object);
    ASSERT_NE(value["z"], nullptr);
    EXPECT_TRUE(value["z"]->isNull());
    EXPECT_EQ(value["missing"], nullptr);
    EXPECT_EQ((*value["a"])["x"], nullptr);
    EXPECT_EQ(value["s"]->number(), std::nullopt);
    EXPECT_EQ(value["n"]->string(), nullptr);
    EXPECT_EQ(value["s"]->boolean(), std::nullopt);
    EXPECT_EQ(value["s"]->object(), nullptr);
    EXPECT_EQ(value["s"]->array(), nullptr);

    JSValue copy = value;
    copy.object()->set("n", 3);
    EXPECT_EQ(value["n"]->number(), 2.0);
    EXPECT_EQ(copy["n"]->number(), 3.0);
}

// Every kind copied, moved and assigned over every kind, texts of every
// length the inline and the allocated forms take, and a value given one of
// its own members.
TEST(JSValueAccessTest, CopiesMovesAndAssignmentsKeepEveryKind) {
    std::vector<std::string> texts = {
        "null", "true", "false", "0", "-1.5", "[]", "[1,\"x\",[null]]", "{}", R"({"k":"v","n":{"m":[2]}})"};
    for (std::size_t length = 0; length <= 40; ++length) texts.push_back('"' + std::string(length, 'a') + '"');
    std::vector<JSValue> values;
    for (const std::string& text : texts) values.push_back(JSValue::parse(text));
    // Shared texts, short ones (kept inline) and long ones.
    for (const std::size_t length : {0, 15, 16, 40}) {
        texts.push_back('"' + std::string(length, 's') + '"');
        values.push_back(JSValue::sharedText(std::string(length, 's')));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string& expected = texts[i];
        JSValue copied(values[i]);
        EXPECT_EQ(copied.compact(), expected);
        EXPECT_EQ(copied.kind(), values[i].kind()) << expected;
        JSValue source(values[i]);
        JSValue moved(std::move(source));
        EXPECT_EQ(moved.compact(), expected);
        for (std::size_t j = 0; j < values.size(); ++j) {
            JSValue target(values[j]);
            target = values[i];
            EXPECT_EQ(target.compact(), expected) << "over " << texts[j];
            JSValue other(values[j]);
            JSValue taken(values[i]);
            other = std::move(taken);
            EXPECT_EQ(other.compact(), expected) << "moved over " << texts[j];
            EXPECT_EQ(values[j].compact(), texts[j]);
        }
    }

    JSValue tree = JSValue::parse(R"([{"k":["a long text that is allocated",2]},"x"])");
    tree = (*tree.array())[0];
    EXPECT_EQ(tree.compact(), R"({"k":["a long text that is allocated",2]})");
    tree = std::move(*tree.object()->get("k"));
    EXPECT_EQ(tree.compact(), R"(["a long text that is allocated",2])");
    tree = std::move((*tree.array())[0]);
    EXPECT_EQ(tree.compact(), R"("a long text that is allocated")");
}

}  // namespace
