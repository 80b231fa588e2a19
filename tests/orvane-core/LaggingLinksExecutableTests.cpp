// The real executable on a disk whose link counts lag: bindfs, whose kernel
// keeps a linked name's count after its other name goes, and a local folder
// under the write faults library's lag with the same refused renames. A
// transcript correction is placed there by a link, and read back at once as
// the desktop reads it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "orvane-core/EndToEndCore.hpp"
#include "support/BindfsMount.hpp"
#include "support/BuildPaths.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace lagging_links_tests {
namespace {

namespace fs = std::filesystem;
using test::EndToEnd;
using test::fileText;
using test::text;

enum class LaggingDisk { preloaded, bindfs };

class LaggingLinksExecutable : public ::testing::TestWithParam<LaggingDisk> {};

INSTANTIATE_TEST_SUITE_P(Disks, LaggingLinksExecutable, ::testing::Values(LaggingDisk::preloaded, LaggingDisk::bindfs),
                         [](const ::testing::TestParamInfo<LaggingDisk>& info) {
                             return std::string(info.param == LaggingDisk::bindfs ? "Bindfs" : "Preloaded");
                         });

// The first line of a reading's transcript of `source`: its segment id and text.
std::pair<std::string, std::string> lineOf(const JSValue& reading, const std::string& source) {
    const JSValue* transcript = reading["transcript"];
    if (transcript == nullptr || (*transcript)["turns"] == nullptr || !(*transcript)["turns"]->array()) return {};
    for (const JSValue& turn : *(*transcript)["turns"]->array())
        for (const JSValue& line : *turn["lines"]->array())
            if (text(line, "source") == source) return {text(line, "segmentId"), text(line, "text")};
    return {};
}

TEST_P(LaggingLinksExecutable, ATranscriptCorrectionReadsBackAtOnce) {
    std::optional<test::BindfsMount> mount;
    std::optional<test::TempFolder> local;
    const test::TempFolder logs("orvane-lagging-logs");
    fs::path disk;
    std::map<std::string, std::string> variables;
    if (GetParam() == LaggingDisk::bindfs) {
        mount.emplace();
        if (!mount->why().empty()) {
            if (test::BindfsMount::required()) FAIL() << mount->why();
            GTEST_SKIP() << mount->why();
        }
        disk = mount->path();
    } else {
        local.emplace("orvane-lagging-disk");
        disk = local->path();
        variables = {{"LD_PRELOAD", test::builtPath(ORVANE_WRITE_FAULTS_LIBRARY)},
                     {"ORVANE_WRITES_NOREPLACE", std::to_string(EINVAL)},
                     {"ORVANE_WRITES_LINK_LAG", disk.string()},
                     {"ORVANE_WRITES_LOG", (logs / "writes").string()}};
    }
    const fs::path root = disk / "library";
    const std::string id = "7d3f1c2a-5b8e-4f60-9a1d-2c4e6b8f0a13";
    fs::create_directories(root);
    fs::copy(fs::path(test::sourcePath("tests/orvane-core/readme-meeting")) / id, root / id);

    EndToEnd run(test::kStreamedTone, [&](EndToEnd& core) { core.environment = variables; });
    ASSERT_TRUE(run.hello);
    run.result("library.session.open", R"({"root":")" + root.string() + "\"}");
    const std::string readRequest = R"({"request":{"meetingId":")" + id + "\"}}";
    const JSValue reading = run.result("ui.meetings.read", readRequest);
    const auto [segment, said] = lineOf(reading, "microphone");
    ASSERT_EQ(said, "Budget first.") << reading.compact();
    const std::string sha = text(*reading["transcript"], "transcriptSha256");

    const JSValue corrected =
        run.call("ui.meetings.correctTranscript", R"({"request":{"meetingId":")" + id + R"(","transcriptSha256":")" +
                                                      sha + R"(","corrections":[{"source":"microphone","segmentId":")" +
                                                      segment + R"(","text":"Budget second."}]}})");
    ASSERT_NE(corrected["result"], nullptr) << corrected.compact();
    // Read back at once, and again by a fresh listing.
    EXPECT_EQ(lineOf(run.result("ui.meetings.read", readRequest), "microphone").second, "Budget second.");
    const JSValue listed = run.result("ui.meetings.list");
    ASSERT_TRUE(listed.array() && listed.array()->size() == 1u) << listed.compact();
    EXPECT_EQ(text((*listed.array())[0], "id"), id);
    run.result("library.session.close");
    run.finish();

    // Each document the correction placed has one name, and no temporary stayed.
    std::size_t revisions = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root / id)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << entry.path();
        if (entry.is_regular_file()) {
            EXPECT_EQ(fs::hard_link_count(entry.path()), 1u) << entry.path();
        }
        if (entry.path().parent_path().filename() == "transcript-revisions") ++revisions;
    }
    EXPECT_EQ(revisions, 1u);
    if (GetParam() == LaggingDisk::preloaded) {
        // The lag reached the core's looks: the case is not one of a disk that never lags.
        std::istringstream lines(fileText(logs / "writes"));
        std::size_t lagged = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("0 lagging-links " + root.string() + "/")) ++lagged;
        EXPECT_GT(lagged, 0u) << fileText(logs / "writes");
    }
}

}  // namespace
}  // namespace lagging_links_tests
}  // namespace orvane
