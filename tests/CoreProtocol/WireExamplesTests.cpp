// Every example of every definition file goes through both the schema
// definition and the generated decoder, so the two cannot drift apart.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <string>

#include "CoreProtocol/Generated/ShapeRoundTrips.hpp"
#include "CoreProtocol/Generated/WireRoundTrips.hpp"
#include "CoreProtocol/ProtocolResources.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace {

using RoundTrips = std::map<std::string, JSONValue (*)(const JSONValue&), std::less<>>;
using Admissions = std::map<std::string, bool (*)(const JSONValue&) noexcept, std::less<>>;

// Resolves the path with test::builtPath and opens the file in binary mode, so the parser gets its
// bytes unchanged. A file that cannot be opened throws with its full path, which ends the calling
// test before any example is checked.
JSONValue readJSON(const char* buildPath) {
    const auto path = test::builtPath(buildPath);
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return JSONValue::parse(text.str());
}

// Unions decode only the alternative their admission check lets through, so
// the check must answer exactly as the decoder does.
void checkAdmission(const Admissions& admissions, std::string_view definition, const JSONValue& example, bool decodes) {
    auto admits = admissions.find(definition);
    // Not every definition needs an admission check. One without an entry is skipped and does not
    // count as a failure.
    if (admits == admissions.end()) return;
    EXPECT_EQ(admits->second(example), decodes) << "admission disagrees with the decoder on " << example.serialized();
}

// Each definition sorts its examples into three sets. Both sides take "accepted", both sides
// refuse "refused", and "schemaRefused" holds values that decode but break a limit only the schema
// states.
void checkExamples(const JSONValue& examples, const WireSchemaValidator& validator, const RoundTrips& roundTrips,
                   const Admissions& admissions) {
    ASSERT_NE(examples.object(), nullptr);
    // Equal sizes, together with the lookup of each name below, show that the examples and the
    // decoders cover the same definitions. A decoder without examples shows up here, as the loop
    // only walks the example file.
    EXPECT_EQ(examples.object()->size(), roundTrips.size());
    for (const auto& [definition, sets] : *examples.object()) {
        SCOPED_TRACE(definition);
        auto roundTrip = roundTrips.find(definition);
        ASSERT_NE(roundTrip, roundTrips.end());
        const auto& accepted = *sets["accepted"]->array();
        const auto& refused = *sets["refused"]->array();
        const auto& schemaRefused = *sets["schemaRefused"]->array();
        // These two sets must have entries, or a definition could pass without testing anything.
        // schemaRefused may be empty.
        EXPECT_FALSE(accepted.empty()) << "every definition carries accepted examples";
        EXPECT_FALSE(refused.empty()) << "every definition carries refused examples";
        for (const JSONValue& example : accepted) {
            std::string text = example.serialized();
            EXPECT_TRUE(validator.accepts(example, definition)) << "schema refused " << text;
            checkAdmission(admissions, definition, example, true);
            try {
                // The first pass compares the re-encoded value with the example itself, so a field
                // lost or altered by the decoder is caught. The second pass decodes the encoder's
                // own output and expects it to come back unchanged.
                JSONValue encoded = roundTrip->second(example);
                EXPECT_EQ(encoded, example) << text << " came back as " << encoded.serialized();
                EXPECT_EQ(roundTrip->second(encoded), encoded);
            } catch (const WireDecodingError& error) {
                // Caught here so that one refused example is reported with its text and the loop
                // goes on to the next.
                ADD_FAILURE() << "decoder refused " << text << ": " << error.what();
            }
        }
        for (const JSONValue& example : refused) {
            std::string text = example.serialized();
            EXPECT_FALSE(validator.accepts(example, definition)) << "schema accepted " << text;
            EXPECT_THROW(roundTrip->second(example), WireDecodingError) << "decoder accepted " << text;
            checkAdmission(admissions, definition, example, false);
        }
        // Limits beyond shape belong to the schema alone.
        for (const JSONValue& example : schemaRefused) {
            std::string text = example.serialized();
            EXPECT_FALSE(validator.accepts(example, definition)) << "schema accepted " << text;
            EXPECT_NO_THROW(roundTrip->second(example)) << "decoder refused " << text;
            // The admission check sides with the decoder, not the schema, so it must let these
            // values through.
            checkAdmission(admissions, definition, example, true);
        }
    }
}

TEST(WireExamples, CoreSchemaAndDecodersAgree) {
    // The default constructor takes no document, while the shape test below hands its schema in.
    WireSchemaValidator validator;
    checkExamples(readJSON(ORVANE_WIRE_EXAMPLES), validator, wireRoundTrips(), wireRoundTripsAdmissions());
}

TEST(WireExamples, EveryShapeOfTheFormatAgrees) {
    WireSchemaValidator validator(readJSON(ORVANE_SHAPE_SCHEMA));
    checkExamples(readJSON(ORVANE_SHAPE_EXAMPLES), validator, shapeRoundTrips(), shapeRoundTripsAdmissions());
}

TEST(WireExamples, SchemaResourceHasOneDefinitionPerRecord) {
    JSONValue schema = JSONValue::parse(protocolResourceText("core.schema", "json"));
    const JSONValue* defs = schema["$defs"];
    ASSERT_NE(defs, nullptr);
    ASSERT_NE(defs->object(), nullptr);
    std::vector<std::string> names;
    for (const auto& [name, definition] : *defs->object()) names.push_back(name);
    std::vector<std::string> decoders;
    for (const auto& [name, decode] : wireRoundTrips()) decoders.push_back(name);
    // The two lists are compared element by element, so a name missing on either side fails, and
    // so does a different order.
    EXPECT_EQ(names, decoders);
    // The comparison above would still hold if a definition vanished from the schema and the
    // decoders together, so these names are required outright.
    for (const char* required : {"CoreRequestId", "CoreTransferAppendRequest", "CoreTransferReadRequest", "Appearance",
                                 "CoreHello", "CoreHealth", "CoreShutdown"}) {
        EXPECT_NE((*defs)[required], nullptr) << required;
    }
}

}  // namespace
}  // namespace orvane
