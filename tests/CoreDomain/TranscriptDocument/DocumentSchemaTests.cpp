/*
 * Runs schemas over parsed JSON and compares the compact text of what comes back, so member order
 * and number form count as much as acceptance. Counters inside string checks and custom rules show
 * how much of a value a parse really visited, which is how the tests on early stops, shared copies
 * and remembered values get their evidence. Remembering takes two steps: parseRemembering fills an
 * Accepted, and a later parse that is handed it may skip what it knows. Merging is tested on its
 * own and also through the intersection rows of the main table. A refusal surfaces as
 * TranscriptDocumentInvalid throughout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/TranscriptDocument/DocumentSchema.hpp"

namespace orvane {
namespace {

using Ptr = DocumentSchema::Ptr;
using Field = DocumentSchema::Field;

// The bounds count UTF-16 units, not bytes, and 0 as the minimum lets the empty string through.
Ptr anyText() { return DocumentSchema::string(0, 100); }
// The false lifts the integer requirement, and with no minimum or maximum given 1.5 passes as well
// as 1.
Ptr anyNumber() { return DocumentSchema::number(false); }

TEST(DocumentSchemaParse, AcceptsRefusesAndNormalises) {
    // One row pairs a schema with JSON text; the name is printed on failure, since the schema
    // itself cannot be shown.
    struct Case {
        const char* name;
        Ptr schema;
        std::string input;
        std::optional<std::string> expected;  // compact normal form; nullopt: refused
    };
    // A field is a key, a schema and an optional flag, so false makes the member required. The
    // declared order, a before b, is also the order of the normal form: {"b":2,"a":1} comes out as
    // {"a":1,"b":2}.
    const Ptr ab = DocumentSchema::object({{"a", anyNumber(), false}, {"b", anyNumber(), false}});
    // Its literal "t" makes this variant answer to the key "a" alone, and being strict it takes
    // "x" but no further member.
    const Ptr variantA =
        DocumentSchema::object({{"t", DocumentSchema::literal(JSValue("a")), false}, {"x", anyNumber(), false}});
    // Takes any text as its key but refuses every other member, which lets a result tell it apart
    // from variantA.
    const Ptr variantAny = DocumentSchema::object({{"t", anyText(), false}});
    // Order decides here: the key "a" fits both object variants and the earlier one gets it.
    // {"x":1,"t":"a"} is accepted with its x, which variantAny would have refused, while {"t":"b"}
    // falls through to variantAny. The plain text variant has no "t" to offer and is passed over.
    const Ptr union_ = DocumentSchema::discriminated("t", {anyText(), variantA, variantAny});
    // An emoji is four bytes but two UTF-16 units, so two of them need a maximum of 4 and fail at
    // 3. Integers stop at 2^53-1, the last value before doubles begin to skip whole numbers; 3.0
    // is an integer and prints as 3, and -0 meets a minimum of 0 and prints as 0. An optional
    // member may be absent, but a null in it still needs a nullable schema. In an intersection of
    // a strict and a loose object, the loose side may ignore members, yet one it names must be
    // present, pass and come out equal on both sides.
    const std::vector<Case> cases = {
        {"strict object, unnamed member", DocumentSchema::object({{"a", anyNumber(), false}}), R"({"a":1,"z":2})",
         std::nullopt},
        {"loose object drops it", DocumentSchema::object({{"a", anyNumber(), false}}, false), R"({"z":2,"a":1})",
         R"({"a":1})"},
        {"members in field order", ab, R"({"b":2,"a":1})", R"({"a":1,"b":2})"},
        {"required member absent", ab, R"({"a":1})", std::nullopt},
        {"required nullable null kept", DocumentSchema::object({{"a", DocumentSchema::nullable(anyNumber()), false}}),
         R"({"a":null})", R"({"a":null})"},
        {"optional member null", DocumentSchema::object({{"a", anyNumber(), true}}), R"({"a":null})", std::nullopt},
        {"optional nullable null", DocumentSchema::object({{"a", DocumentSchema::nullable(anyNumber()), true}}),
         R"({"a":null})", R"({"a":null})"},
        {"optional absent stays absent", DocumentSchema::object({{"a", anyNumber(), true}, {"b", anyNumber(), false}}),
         R"({"b":1})", R"({"b":1})"},
        {"not an object", ab, "[1,2]", std::nullopt},
        {"two emoji, max 3", DocumentSchema::string(0, 3), "\"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\"", std::nullopt},
        {"two emoji, max 4", DocumentSchema::string(0, 4), "\"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\"",
         "\"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\""},
        {"empty with min 0", DocumentSchema::string(0, 4), R"("")", R"("")"},
        {"empty with min 1", DocumentSchema::string(1, 4), R"("")", std::nullopt},
        {"two bytes, one unit, min 2", DocumentSchema::string(2, 10), "\"\xC3\xA9\"", std::nullopt},
        {"six bytes, two units, max 2", DocumentSchema::string(0, 2), "\"\xC3\xA9\xC3\xA9\xC3\xA9\"", std::nullopt},
        {"string check refuses", DocumentSchema::string(0, 9, [](std::string_view t) { return t == "ok"; }), R"("no")",
         std::nullopt},
        {"number for a string", anyText(), "1", std::nullopt},
        {"integer 3", DocumentSchema::number(true), "3", "3"},
        {"integer 3.0", DocumentSchema::number(true), "3.0", "3"},
        {"integer 3.5", DocumentSchema::number(true), "3.5", std::nullopt},
        {"integer 2^53", DocumentSchema::number(true), "9007199254740992", std::nullopt},
        {"integer -(2^53-1)", DocumentSchema::number(true), "-9007199254740991", "-9007199254740991"},
        {"positive 0", DocumentSchema::number(false, std::nullopt, true), "0", std::nullopt},
        {"minimum 0, 0", DocumentSchema::number(false, 0.0), "0", "0"},
        {"minimum 0, -0", DocumentSchema::number(true, 0.0), "-0", "0"},
        {"minimum 0, -0.5", DocumentSchema::number(false, 0.0), "-0.5", std::nullopt},
        {"maximum 2, 2.5", DocumentSchema::number(false, std::nullopt, false, 2.0), "2.5", std::nullopt},
        {"number as string", anyNumber(), R"("1")", std::nullopt},
        {"literal 1 takes 1.0", DocumentSchema::literal(JSValue(1)), "1.0", "1"},
        {"literal 1 refuses \"1\"", DocumentSchema::literal(JSValue(1)), R"("1")", std::nullopt},
        {"enumeration refuses the number", DocumentSchema::enumeration({"1", "2"}), "1", std::nullopt},
        {"enumeration member", DocumentSchema::enumeration({"1", "2"}), R"("2")", R"("2")"},
        {"array min 1, empty", DocumentSchema::array(anyNumber(), 1), "[]", std::nullopt},
        {"array element refused", DocumentSchema::array(anyNumber()), R"([1,"x"])", std::nullopt},
        {"array elements normalised", DocumentSchema::array(ab), R"([{"b":2,"a":1}])", R"([{"a":1,"b":2}])"},
        {"discriminator missing", union_, R"({"x":1})", std::nullopt},
        {"not an object for a union", union_, R"("a")", std::nullopt},
        {"first variant chosen and refused", union_, R"({"t":"a","x":"no"})", std::nullopt},
        {"first variant chosen", union_, R"({"x":1,"t":"a"})", R"({"t":"a","x":1})"},
        {"later variant for another key", union_, R"({"t":"b"})", R"({"t":"b"})"},
        {"no variant takes the key", DocumentSchema::discriminated("t", {variantA}), R"({"t":"b","x":1})",
         std::nullopt},
        {"boolean", DocumentSchema::boolean(), "false", "false"},
        {"boolean refuses 0", DocumentSchema::boolean(), "0", std::nullopt},
        {"null", DocumentSchema::null(), "null", "null"},
        {"null refuses false", DocumentSchema::null(), "false", std::nullopt},
        {"refine sees the normal form",
         DocumentSchema::refine(ab, [](const JSValue& v) { return v.object()->keys().front() == "a"; }),
         R"({"b":2,"a":1})", R"({"a":1,"b":2})"},
        {"refine refuses", DocumentSchema::refine(anyNumber(), [](const JSValue& v) { return *v.number() > 5; }), "3",
         std::nullopt},
        {"custom replaces the value", DocumentSchema::custom([](const JSValue&) { return JSValue("done"); }), "[1]",
         R"("done")"},
        {"custom throwing a foreign error",
         DocumentSchema::custom([](const JSValue&) -> JSValue { throw std::out_of_range("elsewhere"); }), "1",
         std::nullopt},
        {"custom throwing a non-exception", DocumentSchema::custom([](const JSValue&) -> JSValue { throw 7; }), "1",
         std::nullopt},
        {"intersection merges both sides",
         DocumentSchema::intersection(DocumentSchema::object({{"a", anyNumber(), false}}, false),
                                      DocumentSchema::object({{"b", anyNumber(), false}}, false)),
         R"({"b":2,"a":1})", R"({"a":1,"b":2})"},
        {"intersection, loose side keeps its members",
         DocumentSchema::intersection(
             DocumentSchema::object({{"t", anyText(), false}, {"s", anyText(), false}}),
             DocumentSchema::discriminated(
                 "t", {DocumentSchema::object(
                          {{"t", DocumentSchema::literal(JSValue("a")), false}, {"s", anyText(), false}}, false)})),
         R"({"t":"a","s":"x"})", R"({"t":"a","s":"x"})"},
        {"intersection, loose side refuses a member",
         DocumentSchema::intersection(
             DocumentSchema::object({{"t", anyText(), false}, {"s", anyText(), false}}),
             DocumentSchema::discriminated(
                 "t", {DocumentSchema::object(
                          {{"t", DocumentSchema::literal(JSValue("a")), false}, {"s", anyNumber(), false}}, false)})),
         R"({"t":"a","s":"x"})", std::nullopt},
        {"intersection, loose side misses a member",
         DocumentSchema::intersection(DocumentSchema::object({{"t", anyText(), false}}),
                                      DocumentSchema::object({{"q", anyText(), false}}, false)),
         R"({"t":"a"})", std::nullopt},
        {"intersection, loose side changes a member",
         DocumentSchema::intersection(
             DocumentSchema::object({{"o", anyNumber(), false}}),
             DocumentSchema::object({{"o", DocumentSchema::custom([](const JSValue&) { return JSValue(2); })}}, false)),
         R"({"o":1})", std::nullopt},
        {"intersection, loose side rebuilds a member alike",
         DocumentSchema::intersection(
             DocumentSchema::object({{"o", anyNumber(), false}}),
             DocumentSchema::object({{"o", DocumentSchema::custom([](const JSValue&) { return JSValue(1.0); })}},
                                    false)),
         R"({"o":1})", R"({"o":1})"},
        {"intersection, second side refuses", DocumentSchema::intersection(anyNumber(), DocumentSchema::number(true)),
         "1.5", std::nullopt},
        {"intersection of conflicting results",
         DocumentSchema::intersection(DocumentSchema::custom([](const JSValue&) { return JSValue(1); }),
                                      DocumentSchema::custom([](const JSValue&) { return JSValue(2); })),
         "0", std::nullopt},
    };
    // Rows are independent, and each builds its input afresh from text.
    for (const Case& c : cases) {
        const JSValue input = JSValue::parse(c.input);
        if (c.expected) {
            // Declared outside the assertion because the macro wraps its statement in a block of
            // its own, where a variable would be gone before the comparison.
            JSValue parsed;
            // An unexpected refusal ends the whole test here, as there would be no result to
            // compare; later rows then do not run.
            ASSERT_NO_THROW(parsed = c.schema->parse(input)) << c.name;
            // Comparing text rather than values makes a wrong member order fail, which an
            // order-blind comparison could miss.
            EXPECT_EQ(parsed.compact(), *c.expected) << c.name;
        } else {
            // Written as a try block so that the message can be read. An exception of another type
            // would escape and fail the test, so the rows whose custom rule throws
            // std::out_of_range or the int 7 also prove that such errors are turned into the
            // schema's own.
            try {
                c.schema->parse(input);
                // Reached only if parse returned, that is, if the value was wrongly accepted.
                ADD_FAILURE() << c.name << ": accepted";
            } catch (const TranscriptDocumentInvalid& error) {
                // The text is the same for every refusal, whatever the rule or member, so callers
                // cannot learn the cause from it.
                EXPECT_EQ(error.message, "Invalid transcript document.") << c.name;
            }
        }
    }
}

// The count must be compared with the maximum before the first element is parsed; otherwise an
// oversized array would cost a walk over its elements before being refused.
TEST(DocumentSchemaParse, RefusesAnArrayByItsCountBeforeLookingAtElements) {
    std::atomic<int> visited{0};
    // Hands each value back unchanged, so the counter is its sole effect. The counter is captured
    // by reference and has to outlive the schema.
    const Ptr counting = DocumentSchema::custom([&visited](const JSValue& value) {
        ++visited;
        return value;
    });
    EXPECT_THROW(DocumentSchema::array(counting, 0, 2)->parse(JSValue::parse("[1,2,3]")), TranscriptDocumentInvalid);
    // Three elements against a maximum of 2: a count taken while walking would have left 2 here
    // instead of 0.
    EXPECT_EQ(visited.load(), 0);
    EXPECT_NO_THROW(DocumentSchema::array(counting, 0, 2)->parse(JSValue::parse("[1,2]")));
    // The refused array added nothing, so 2 means that each element of [1,2] was visited once.
    EXPECT_EQ(visited.load(), 2);
}

// Fields are checked in declared order, not input order. The input puts "b" first, but "a" is
// declared first and refuses 0 as a boolean, so the rule for "b" never runs.
TEST(DocumentSchemaParse, StopsAtTheFirstFailingFieldAndLeavesTheInputAlone) {
    std::atomic<int> visited{0};
    const Ptr counting = DocumentSchema::custom([&visited](const JSValue& value) {
        ++visited;
        return value;
    });
    const Ptr schema = DocumentSchema::object({{"a", DocumentSchema::boolean(), false}, {"b", counting, false}});
    const JSValue input = JSValue::parse(R"({"b":1,"a":0})");
    EXPECT_THROW(schema->parse(input), TranscriptDocumentInvalid);
    EXPECT_EQ(visited.load(), 0);
    // Still "b" before "a": the normal order is produced in a new value and not by rearranging the
    // caller's.
    EXPECT_EQ(input.compact(), R"({"b":1,"a":0})");
}

// Copies of one object share its members; a parse checks them once per rule
// and still gives every copy its own normal form.
TEST(DocumentSchemaParse, CopiesSharingTheirMembersAreCheckedOncePerRuleAndParse) {
    int checks = 0;
    bool refuse = false;
    // Both locals are captured by reference, so setting refuse later changes the verdict of a rule
    // that has already been built into other schemas.
    const Ptr counted = DocumentSchema::string(0, 100, [&](std::string_view) {
        ++checks;
        return !refuse;
    });
    const Ptr counting = DocumentSchema::object({{"a", counted, false}});
    const JSValue shared = JSValue::parse(R"({"a":"x"})");
    // Copying the parsed value, rather than parsing the text three times, is what makes the
    // elements share their members.
    const JSValue copies(JSValue::Array{shared, shared, shared});

    // Three elements come out although the text rule ran once: the verdict is reused, but no copy
    // is dropped.
    EXPECT_EQ(DocumentSchema::array(counting)->parse(copies).compact(), R"([{"a":"x"},{"a":"x"},{"a":"x"}])");
    EXPECT_EQ(checks, 1);
    // What one parse accepted is checked again by the next.
    refuse = true;
    // The first copy is walked again and now refused, which ends the parse, so the count rises by
    // one to 2. Had the earlier verdict outlived its parse, this would pass unnoticed.
    EXPECT_THROW(DocumentSchema::array(counting)->parse(copies), TranscriptDocumentInvalid);
    EXPECT_EQ(checks, 2);

    // Another rule over the same members decides for itself, however many
    // rules took them before it.
    std::vector<Field> fields;
    JSObject members;
    // Each round makes a new rule object, so the same shared members are accepted under 500
    // different rules within one parse.
    for (int i = 0; i < 500; ++i) {
        const std::string key = "p" + std::to_string(i);
        fields.push_back({key, DocumentSchema::object({{"a", anyText(), false}}), false});
        members.set(key, shared);
    }
    // The shared "x" is not "y", so this rule must refuse members that all the rules before it
    // took. A memory keyed by the members alone, without the rule, would let them through.
    fields.push_back({"q", DocumentSchema::object({{"a", DocumentSchema::enumeration({"y"}), false}}), false});
    members.set("q", shared);
    // Only "q" can cause the refusal, since "p0" to "p499" accept any text.
    EXPECT_THROW(DocumentSchema::object(fields)->parse(JSValue(members)), TranscriptDocumentInvalid);

    // Copies that need rebuilding are each rebuilt.
    const JSValue unordered = JSValue::parse(R"({"b":2,"a":1})");
    // Declares "a" before "b", against the order in the value, so the value cannot be returned as
    // it stands.
    const Ptr ab = DocumentSchema::object({{"a", anyNumber(), false}, {"b", anyNumber(), false}});
    // If the first copy were simply noted as accepted, the second would come out in its old order,
    // "b" first.
    EXPECT_EQ(DocumentSchema::array(ab)->parse(JSValue(JSValue::Array{unordered, unordered})).compact(),
              R"([{"a":1,"b":2},{"a":1,"b":2}])");
}

// A value a rule took as it stood is not walked again by a later parse that
// knows it, inside another value; a changed copy, another rule, or a value the
// rule had to rebuild are all checked again.
TEST(DocumentSchemaParse, AcceptedValuesAreTakenAsTheyStandOnlyWhileUnchanged) {
    int checks = 0;
    // Serves both the "a" of the inner object and the "c" of the outer one, so a full walk of a
    // wrapped value adds 2 and a walk that skips the inner object adds 1.
    const Ptr counted = DocumentSchema::string(0, 100, [&](std::string_view text) {
        ++checks;
        return text != "bad";
    });
    const Ptr inner = DocumentSchema::object({{"a", counted, false}, {"b", anyNumber(), false}});
    const Ptr outer = DocumentSchema::object({{"inner", inner, false}, {"c", counted, false}});
    // Sets the members in the order that the outer rule declares them, so wrapping causes no
    // rebuild by itself.
    const auto wrapped = [](JSValue value) {
        JSObject object;
        object.set("inner", std::move(value));
        object.set("c", JSValue("z"));
        return JSValue(std::move(object));
    };

    DocumentSchema::Accepted accepted;
    // The text already has "a" before "b", so the value is its own normal form and can be
    // remembered.
    JSValue taken = inner->parseRemembering(JSValue::parse(R"({"a":"x","b":1})"), accepted);
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(accepted.has(*inner, taken));
    // Knowledge belongs to a pair of rule and value; being accepted by the inner rule says nothing
    // about the outer one.
    EXPECT_FALSE(accepted.has(*outer, taken));

    // Known: only the outer member is checked.
    EXPECT_EQ(outer->parse(wrapped(taken), accepted).compact(), R"({"inner":{"a":"x","b":1},"c":"z"})");
    // One more than before, for "c"; a second walk of the inner "a" would have made it 3.
    EXPECT_EQ(checks, 2);

    // A changed copy no longer holds the accepted members.
    JSValue changed = taken;
    // Changes the copy alone: the original is parsed again further down and still holds "x".
    changed.object()->set("a", JSValue("bad"));
    EXPECT_FALSE(accepted.has(*inner, changed));
    // The same Accepted is passed in, yet "bad" is found, so the edit really led to a new walk.
    EXPECT_THROW(outer->parse(wrapped(changed), accepted), TranscriptDocumentInvalid);

    // Without what the caller knows, the same value is walked again.
    checks = 0;
    EXPECT_EQ(outer->parse(wrapped(taken)).compact(), R"({"inner":{"a":"x","b":1},"c":"z"})");
    EXPECT_EQ(checks, 2);

    // A value the rule rebuilt is not remembered: the rule never saw its normal form.
    DocumentSchema::Accepted none;
    // "b" comes first, so the rule has to build a new value. A separate Accepted keeps the entries
    // made above out of the picture.
    const JSValue rebuilt = inner->parseRemembering(JSValue::parse(R"({"b":1,"a":"x"})"), none);
    EXPECT_EQ(rebuilt.compact(), R"({"a":"x","b":1})");
    EXPECT_FALSE(none.has(*inner, rebuilt));
    // A refusal reaches the caller from this entry point just as it does from parse.
    EXPECT_THROW(inner->parseRemembering(JSValue::parse(R"({"a":"bad","b":1})"), none), TranscriptDocumentInvalid);
    EXPECT_FALSE(none.has(*inner, JSValue::parse(R"({"a":"bad","b":1})")));
}

// Arrays merge element by element and need equal lengths. Objects are united, with shared members
// merged recursively: the members of the left side come first, then the new ones of the right, as
// in a, b, e. Scalars must be equal in type and value, so 1 goes with 1.0 but not with "1".
TEST(DocumentSchemaMerge, MergesArraysObjectsAndEqualScalars) {
    struct Case {
        const char* a;
        const char* b;
        // Empty when the two sides conflict and the merge has to throw.
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"[1,2]", "[1]", std::nullopt},
        {"[1,2]", "[1,2]", "[1,2]"},
        {"[1,{\"a\":1}]", "[1,{\"a\":2}]", std::nullopt},
        {R"({"a":1,"b":{"c":2}})", R"({"b":{"c":2,"d":3},"e":4})", R"({"a":1,"b":{"c":2,"d":3},"e":4})"},
        {R"({"a":1})", R"({"a":"1"})", std::nullopt},
        {"1", "2", std::nullopt},
        {"1", "1.0", "1"},
        {"1", R"("1")", std::nullopt},
        {R"("x")", R"("x")", R"("x")"},
        {"[]", "{}", std::nullopt},
        {"null", "null", "null"},
    };
    for (const Case& c : cases) {
        const JSValue a = JSValue::parse(c.a);
        const JSValue b = JSValue::parse(c.b);
        if (c.expected) {
            // Rows have no names, so both inputs are printed on failure.
            EXPECT_EQ(DocumentSchema::merge(a, b).compact(), *c.expected) << c.a << " & " << c.b;
        } else {
            EXPECT_THROW(DocumentSchema::merge(a, b), TranscriptDocumentInvalid) << c.a << " & " << c.b;
        }
    }
}

}  // namespace
}  // namespace orvane
