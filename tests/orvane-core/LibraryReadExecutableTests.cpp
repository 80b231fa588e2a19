/*
 * Writes a long meeting to a temporary library, asks a real core process for it and compares the
 * SHA-256 of the detail's raw text with a known digest. A reply holds either the detail itself or
 * the announcement of a transfer, which the test then reads chunk by chunk until the announced
 * size is reached. Both ways end in the same `result` string, so the final checks don't depend on
 * how the text travelled.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "support/CoreShell.hpp"
#include "support/LongMeetings.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::CoreShell;

struct LongRead {
    int segments;
    int idNumber;
    const char* digest;  // of the detail, as the in-process reading tests know it
    // Whether the reply must announce a transfer instead of carrying the detail.
    bool transferred;
};

// "library.get" of a long meeting through the real executable: the detail on
// the wire is the very text the in-process composition answers, whether it
// fits a frame or is read back through a transfer.
class LibraryReadExecutableTest : public ::testing::TestWithParam<LongRead> {
protected:
    test::TempFolder folder{"orvane-library-read-exe"};
    test::TempFolder profile{"orvane-library-read-exe-profile"};
    std::unique_ptr<CoreShell> core;
    int ids = 0;

    static std::string meetingId(int n) {
        char buffer[40];
        // The number is padded to twelve digits, 11 giving a tail of 000000000011; the 36
        // characters and their terminator fit the buffer.
        std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
        return buffer;
    }

    // The raw text of the reply to `method`; notifications are skipped.
    std::string call(const std::string& method, const std::string& params) {
        const std::string id = std::to_string(++ids);
        core->send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}");
        while (auto frame = core->frameText(std::chrono::seconds(120))) {
            // The comma after the id keeps request 1 from matching a reply to request 12. The
            // search is textual, so it needs the id written without spaces and followed by another
            // member.
            if (frame->find("\"id\":" + id + ",") != std::string::npos) return *frame;
        }
        // Empty when no frame came in time; the callers' checks on the reply then fail.
        return std::string();
    }
};

TEST_P(LibraryReadExecutableTest, TheDetailOnTheWireIsTheComposedText) {
    const std::string id = meetingId(GetParam().idNumber);
    test::writeLongMeeting(folder.path(), id, GetParam().segments);
    core = CoreShell::process((fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string(),
                              {"--profile", profile.path().string(), "--identity", "development"});
    ASSERT_TRUE(core->frameText());  // hello
    const std::string root = fs::canonical(folder.path()).string();
    const std::string reply =
        call("library.get", R"({"meetingId":")" + id + R"(","root":)" + JSONValue(root).serialized() + "}");

    const std::string head = R"(,"result":)";
    const std::size_t at = reply.find(head);
    ASSERT_NE(at, std::string::npos) << reply.substr(0, 300);
    // Cut out of the raw reply rather than parsed and written again, since the digest covers the
    // exact bytes. The final 1 is the reply's closing brace, so `result` has to be its last
    // member.
    std::string result = reply.substr(at + head.size(), reply.size() - at - head.size() - 1);
    // Only a short result is parsed as a possible announcement; a longer one is taken as the
    // detail itself, and the empty object stands in so that the lookup finds no transfer.
    const JSONValue announced = JSONValue::parse(result.size() < 4096 ? result : "{}");
    EXPECT_EQ(announced["$transfer"] != nullptr, GetParam().transferred) << result.substr(0, 300);
    if (const JSONValue* transfer = announced["$transfer"]) {
        const auto total = static_cast<std::size_t>(*announced["bytes"]->number());
        result.clear();
        // Each read starts at the number of bytes received so far, so the core is free to choose
        // the chunk size.
        while (result.size() < total) {
            const JSONValue chunk =
                JSONValue::parse(call("core.transfer.read", R"({"transferId":)" + transfer->serialized() +
                                                                R"(,"offset":)" + std::to_string(result.size()) + "}"));
            const JSONValue* read = chunk["result"];
            ASSERT_NE(read, nullptr) << chunk.serialized().substr(0, 300);
            const auto bytes = wireBase64Decoded(*(*read)["bytes"]->string());
            ASSERT_TRUE(bytes);
            result.append(bytes->begin(), bytes->end());
            // An early end leaves the loop here and is reported by the size comparison below.
            if (*(*read)["done"]->boolean()) break;
        }
        EXPECT_EQ(result.size(), total);
    }
    const std::string open = R"({"detail":)";
    ASSERT_EQ(result.compare(0, open.size(), open), 0) << result.substr(0, 300);
    ASSERT_EQ(result.back(), '}');
    // Hashes the detail without its wrapper: for {"detail":{}} the 10 leading characters and the
    // last brace go, leaving {}.
    EXPECT_EQ(CoreSHA256::hex(result.substr(open.size(), result.size() - open.size() - 1)), GetParam().digest);
}

// One row for each way of delivery. The generator makes the segment count the test's name, so the
// counts must differ between rows.
INSTANTIATE_TEST_SUITE_P(
    , LibraryReadExecutableTest,
    ::testing::Values(LongRead{1'200, 11, "d5b74eb3446cd60e46fc32b92385321d1fce164565a3d0a5b51dacebe08d158f", false},
                      LongRead{3'000, 12, "24ec9455f83150ee76126d4de2d81e29f47f3fb126a092d6ad4089b6adf642f3", true}),
    [](const ::testing::TestParamInfo<LongRead>& info) { return std::to_string(info.param.segments); });

}  // namespace
}  // namespace orvane
