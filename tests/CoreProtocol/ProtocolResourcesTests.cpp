/*
 * Checks that protocol resources are found in a bundle folder beside the running executable, and
 * that the schema loaded from there accepts and refuses the right values. The first tests use the
 * bundle next to the test binary itself. For broken bundles, a parameterized test copies the
 * executable to a temporary folder, writes or omits a schema there, and starts the copy with an
 * environment variable naming the scenario. The copy runs just the ProtocolResourcesChild test,
 * and its exit status carries the result back.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "CoreProtocol/CoreWireLimits.hpp"
#include "CoreProtocol/ProtocolResources.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Carries the scenario name to the child test, which skips itself when the variable is unset, as
// in an ordinary run of the suite.
constexpr const char* childVariable = "ORVANE_PROTOCOL_RESOURCES_CHILD";

TEST(ProtocolResources, BundleBesideTheRunningBinary) {
    fs::path schema = protocolResource("core.schema", "json");
    EXPECT_EQ(schema.filename(), "core.schema.json");
    EXPECT_EQ(schema.parent_path().filename(), "OrvaneCore_CoreProtocol.bundle");
    EXPECT_EQ(schema.parent_path().parent_path(), fs::canonical("/proc/self/exe").parent_path());
    try {
        protocolResource("no-such-resource", "json");
        ADD_FAILURE() << "a missing resource was found";
    } catch (const WireValidationError& error) {
        EXPECT_EQ(error.value, WireValidationError::missingSchema);
    }
}

TEST(ProtocolResources, DefaultAppearanceDecodesAndPassesTheSchema) {
    Appearance appearance = defaultAppearance();
    EXPECT_EQ(appearance,
              Appearance(AppearanceSchemaVersion::value0, AppearanceMode::system, AppearanceAccent::mulberry,
                         AppearanceBackground::composition, AppearanceFont::system, true, {}, {}));
    WireSchemaValidator validator;
    EXPECT_TRUE(validator.accepts(appearance.encoded(), "Appearance"));
    EXPECT_TRUE(validator.accepts(JSONValue::parse(protocolResourceText("default-appearance", "json")), "Appearance"));
}

TEST(ProtocolResources, ValidatorSharesOneLoadedSchema) {
    WireSchemaValidator first;
    WireSchemaValidator second;
    EXPECT_TRUE(first.accepts(JSONValue("7"), "CoreRequestId"));
    EXPECT_TRUE(second.accepts(JSONValue(7), "CoreRequestId"));
    EXPECT_FALSE(second.accepts(JSONValue(7.5), "CoreRequestId"));
    EXPECT_FALSE(second.accepts(JSONValue(7), "NoSuchDefinition"));
}

TEST(ProtocolResources, TransferChunkTextIsBoundedByTheSchema) {
    WireSchemaValidator validator;
    // Base64 writes 4 characters for each started group of 3 bytes, so 2,796,204 characters are
    // 699,051 groups, or up to 2,097,153 bytes. A single byte over a limit can still fit the last
    // group; four more bytes add at least one group and lengthen the text.
    auto request = [](std::size_t bytes) {
        std::vector<std::uint8_t> chunk(bytes, 0x5A);
        return JSONValue(JSONValue::Object{{"bytes", JSONValue(wireBase64Encoded(chunk))}});
    };
    EXPECT_TRUE(validator.accepts(request(CoreWireLimits::bytesMaximumByteLength), "CoreTransferAppendRequest"));
    // The text bound: 2,796,204 characters; the decoded size is the handler's check.
    EXPECT_FALSE(validator.accepts(request(CoreWireLimits::bytesMaximumByteLength + 4), "CoreTransferAppendRequest"));
    EXPECT_TRUE(validator.accepts(JSONValue::parse(R"({"transferId":"t","offset":0})"), "CoreTransferReadRequest"));
    EXPECT_FALSE(validator.accepts(JSONValue::parse(R"({"transferId":"t","offset":-1})"), "CoreTransferReadRequest"));
    EXPECT_FALSE(validator.accepts(JSONValue::parse(R"({"transferId":"t","offset":0.5})"), "CoreTransferReadRequest"));
}

// The schema is loaded once per process, so each broken bundle is tried in
// a child: a copy of this binary in a folder of its own.
class ProtocolResourcesBroken : public ::testing::TestWithParam<const char*> {};

// Returns the child's exit status, 127 when exec fails, or -1 when a signal ended it. The filter
// leaves out ProtocolResourcesBroken, so a child does not start children of its own.
int runChild(const fs::path& binary, const char* scenario) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv(childVariable, scenario, 1);
        std::string filter = "--gtest_filter=ProtocolResourcesChild.*";
        execl(binary.c_str(), binary.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    EXPECT_TRUE(testing::reapedWithin(pid, &status, std::string("the child of ") + scenario + " to end",
                                      testing::childRunWait));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_P(ProtocolResourcesBroken, EveryConstructionThrowsTheKeptError) {
    std::string scenario = GetParam();
    char pattern[] = "/tmp/orvane-protocol-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fs::path folder = pattern;
    fs::path binary = folder / "host-under-test";
    // The binary is copied, not linked: /proc/self/exe resolves to the real file, so a symbolic
    // link would lead back to the intact bundle.
    fs::copy_file(fs::canonical("/proc/self/exe"), binary);
    // "missing" gets no bundle at all, "invalid" a JSON text cut off after its first key, and
    // "nodefs" a well-formed object whose key lacks the dollar sign.
    if (scenario != "missing") {
        fs::create_directory(folder / "OrvaneCore_CoreProtocol.bundle");
        std::ofstream(folder / "OrvaneCore_CoreProtocol.bundle" / "core.schema.json")
            << (scenario == "invalid" ? "{\"$defs\":" : "{\"defs\":{}}");
    }
    // A non-fatal check, so the temporary folder is still removed when the child fails.
    EXPECT_EQ(runChild(binary, scenario.c_str()), 0) << scenario;
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Bundles, ProtocolResourcesBroken, ::testing::Values("missing", "invalid", "nodefs"));

TEST(ProtocolResourcesChild, ConstructionKeepsFailing) {
    const char* scenario = std::getenv(childVariable);
    if (scenario == nullptr) GTEST_SKIP() << "runs only as the child of ProtocolResourcesBroken";
    // Repeated construction shows that the failure persists: a first failed load must not let a
    // later validator be built. Unparsable text surfaces as JSONDecodeError, while an absent file
    // and absent definitions both report missingSchema.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (std::string(scenario) == "invalid") {
            EXPECT_THROW(WireSchemaValidator(), JSONDecodeError);
            continue;
        }
        try {
            WireSchemaValidator validator;
            ADD_FAILURE() << "the validator was built";
        } catch (const WireValidationError& error) {
            EXPECT_EQ(error.value, WireValidationError::missingSchema);
        }
    }
    if (std::string(scenario) == "missing") {
        EXPECT_THROW(defaultAppearance(), WireValidationError);
    }
}

}  // namespace
}  // namespace orvane
