// The example exchange of the README, run against the real executable: a
// reader who pastes its requests must get the answers it shows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "orvane-core/SessionCore.hpp"
#include "support/BuildPaths.hpp"
#include "support/CoreShell.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace readme_exchange_tests {

// One request line as the README gives it and the frames shown after it.
struct Step {
    std::string request;
    std::vector<std::string> frames;
};

const std::string exampleRoot = "/tmp/orvane-library";

// The fenced block that follows the exchange marker.
std::vector<Step> readmeSteps() {
    std::ifstream file(test::sourcePath("README.md"));
    std::vector<Step> steps;
    bool marked = false;
    bool inside = false;
    for (std::string line; std::getline(file, line);) {
        if (!marked) {
            marked = line.rfind("<!-- exchange", 0) == 0;
            continue;
        }
        if (line.rfind("```", 0) == 0) {
            if (inside) break;
            inside = true;
            continue;
        }
        if (!inside) continue;
        if (line.rfind("< ", 0) == 0) {
            if (!steps.empty()) steps.back().frames.push_back(line.substr(2));
        } else if (!line.empty()) {
            steps.push_back({line, {}});
        }
    }
    return steps;
}

// The frame with what differs from run to run made equal, and the example's
// library folder replaced by the test's.
std::string normalized(std::string frame, const std::string& root) {
    static const std::regex pid(R"("pid":[0-9]+)");
    static const std::regex started(R"("startedAt":"[^"]*")");
    static const std::regex uptime(R"("uptimeMs":[0-9]+)");
    frame = std::regex_replace(frame, pid, R"("pid":0)");
    frame = std::regex_replace(frame, started, R"("startedAt":"")");
    frame = std::regex_replace(frame, uptime, R"("uptimeMs":0)");
    for (std::size_t at = frame.find(exampleRoot); at != std::string::npos; at = frame.find(exampleRoot, at)) {
        frame.replace(at, exampleRoot.size(), root);
        at += root.size();
    }
    return frame;
}

// The "id" member's text of a frame, or none for a notification.
std::optional<std::string> idOf(const std::string& frame) {
    const JSValue value = JSValue::parse(frame);
    const JSValue* id = value["id"];
    if (id == nullptr) return std::nullopt;
    return id->compact();
}

TEST(ReadmeExchange, ThePastedRequestsGetTheAnswersShown) {
    const std::vector<Step> steps = readmeSteps();
    ASSERT_GE(steps.size(), 5u) << "no exchange block found in the README";

    test::TempFolder profile("orvane-readme-profile");
    test::TempFolder scratch("orvane-readme-library");
    const std::string root = (scratch.path() / "orvane-library").string();
    auto core = testing::CoreShell::process(test::SessionCore::executable(),
                                            {"--identity", "development", "--profile", profile.path().string()});
    const std::optional<std::string> hello = core->frameText();
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(*hello, R"({"jsonrpc":"2.0","method":"hello","params":{"build":"0.0.0","identity":"development","protocolVersion":1}})");

    std::multiset<std::string> notifications;
    std::vector<std::string> expectedNotifications;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.request);
        std::optional<std::string> reply;
        for (const std::string& frame : step.frames) {
            if (idOf(frame)) {
                reply = normalized(frame, root);
            } else {
                expectedNotifications.push_back(normalized(frame, root));
            }
        }
        ASSERT_TRUE(reply.has_value()) << "the README shows no reply for this request";
        core->write(normalized(step.request, root) + "\n");
        const std::optional<std::string> wanted = idOf(*reply);
        while (true) {
            const std::optional<std::string> frame = core->frameText(std::chrono::seconds(30));
            ASSERT_TRUE(frame.has_value()) << "no reply";
            const std::optional<std::string> id = idOf(*frame);
            if (!id) {
                notifications.insert(normalized(*frame, root));
                continue;
            }
            if (*id != *wanted) continue;
            EXPECT_EQ(normalized(*frame, root), *reply);
            break;
        }
    }
    // Frames still on their way when the core stopped.
    while (const std::optional<std::string> frame = core->frameText(std::chrono::seconds(10))) {
        if (!idOf(*frame)) notifications.insert(normalized(*frame, root));
    }
    for (const std::string& notification : expectedNotifications) {
        const auto found = notifications.find(notification);
        EXPECT_TRUE(found != notifications.end()) << "not sent: " << notification;
        if (found != notifications.end()) notifications.erase(found);
    }
    EXPECT_EQ(core->wait(std::chrono::seconds(30)), 0);
}

}  // namespace readme_exchange_tests
}  // namespace orvane
