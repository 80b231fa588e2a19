// The example exchange of the README, run against the real executable: a
// reader who pastes its requests must get the answers it shows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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
using Block = std::vector<Step>;

// Every fenced block that follows an exchange marker, in order.
std::vector<Block> readmeBlocks() {
    std::ifstream file(test::sourcePath("README.md"));
    std::vector<Block> blocks;
    bool marked = false;
    bool inside = false;
    for (std::string line; std::getline(file, line);) {
        if (!inside && line.rfind("<!-- exchange", 0) == 0) {
            marked = true;
            continue;
        }
        if (line.rfind("```", 0) == 0) {
            if (inside) {
                inside = false;
            } else if (marked) {
                inside = true;
                marked = false;
                blocks.emplace_back();
            }
            continue;
        }
        if (!inside) continue;
        Block& steps = blocks.back();
        if (line.rfind("< ", 0) == 0) {
            if (!steps.empty()) steps.back().frames.push_back(line.substr(2));
        } else if (!line.empty()) {
            steps.push_back({line, {}});
        }
    }
    return blocks;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// The frame with what differs from run to run and that no later request
// uses made equal.
std::string steadied(std::string frame) {
    static const std::regex pid(R"("pid":[0-9]+)");
    static const std::regex started(R"("startedAt":"[^"]*")");
    static const std::regex uptime(R"("uptimeMs":[0-9]+)");
    // The hosted recording's revisions start from the clock.
    static const std::regex revision(R"("revision":[0-9]{10,})");
    frame = std::regex_replace(frame, pid, R"("pid":0)");
    frame = std::regex_replace(frame, started, R"("startedAt":"")");
    frame = std::regex_replace(frame, uptime, R"("uptimeMs":0)");
    return std::regex_replace(frame, revision, R"("revision":0)");
}

// The "id" member's text of a frame, or none for a notification.
std::optional<std::string> idOf(const std::string& frame) {
    const JSValue value = JSValue::parse(frame);
    const JSValue* id = value["id"];
    if (id == nullptr) return std::nullopt;
    return id->compact();
}

// One run of a block. The folders the README names are the test's own here,
// and the values the core makes anew each run that a reader copies from an
// answer into a later request (a grant's token, a stream) are carried the
// same way: learnt from the answer that shows them, put into the requests
// after it.
class Exchange {
public:
    explicit Exchange(std::vector<std::pair<std::string, std::string>> folders) : folders_(std::move(folders)) {}

    std::string request(const std::string& line) const {
        std::string text = placed(line);
        for (const auto& [shown, made] : carried_) text = replaced(text, shown, made);
        return text;
    }

    // The README's frame as this run must write it.
    std::string expected(const std::string& frame) const { return steadied(placed(frame)); }

    // The core's frame in the README's terms, once its carried values are learnt.
    std::string answered(std::string frame, const std::string& shown) {
        static const std::vector<std::regex> made{std::regex(R"(token=([0-9a-f]+))"),
                                                  std::regex(R"re("stream":"([^"]+)")re")};
        const std::string wanted = placed(shown);
        for (const std::regex& pattern : made) {
            std::vector<std::string> shownValues;
            std::vector<std::string> madeValues;
            for (auto it = std::sregex_iterator(wanted.begin(), wanted.end(), pattern); it != std::sregex_iterator();
                 ++it)
                shownValues.push_back((*it)[1]);
            for (auto it = std::sregex_iterator(frame.begin(), frame.end(), pattern); it != std::sregex_iterator();
                 ++it)
                madeValues.push_back((*it)[1]);
            if (shownValues.size() != madeValues.size()) continue;
            for (std::size_t index = 0; index < shownValues.size(); ++index) {
                carried_[shownValues[index]] = madeValues[index];
                frame = replaced(frame, madeValues[index], shownValues[index]);
            }
        }
        return steadied(frame);
    }

private:
    std::string placed(std::string text) const {
        for (const auto& [shown, own] : folders_) text = replaced(text, shown, own);
        return text;
    }

    std::vector<std::pair<std::string, std::string>> folders_;
    std::map<std::string, std::string> carried_;
};

// Pastes a block's requests one at a time into a core of its own and checks
// every reply, and that every notification shown was sent.
void runBlock(const Block& steps) {
    test::TempFolder profile("orvane-readme-profile");
    test::TempFolder scratch("orvane-readme-library");
    Exchange exchange({{"/tmp/orvane-library", (scratch.path() / "orvane-library").string()},
                       {"/tmp/orvane-cache", (scratch.path() / "orvane-cache").string()},
                       {"/tmp/orvane-profile", profile.path().string()},
                       {"/tmp/orvane-import", test::sourcePath("tests/orvane-core/readme-meeting")}});
    auto core = testing::CoreShell::process(test::SessionCore::executable(),
                                            {"--identity", "development", "--profile", profile.path().string()});
    const std::optional<std::string> hello = core->frameText();
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(
        *hello,
        R"({"jsonrpc":"2.0","method":"hello","params":{"build":"0.0.0","identity":"development","protocolVersion":1}})");

    std::multiset<std::string> notifications;
    std::vector<std::string> expectedNotifications;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.request);
        std::optional<std::string> reply;
        for (const std::string& frame : step.frames) {
            if (idOf(frame)) {
                reply = frame;
            } else {
                expectedNotifications.push_back(exchange.expected(frame));
            }
        }
        ASSERT_TRUE(reply.has_value()) << "the README shows no reply for this request";
        core->write(exchange.request(step.request) + "\n");
        const std::optional<std::string> wanted = idOf(*reply);
        while (true) {
            const std::optional<std::string> frame = core->frameText(std::chrono::seconds(30));
            ASSERT_TRUE(frame.has_value()) << "no reply";
            const std::optional<std::string> id = idOf(*frame);
            if (!id) {
                notifications.insert(steadied(*frame));
                continue;
            }
            if (*id != *wanted) continue;
            EXPECT_EQ(exchange.answered(*frame, *reply), exchange.expected(*reply));
            break;
        }
    }
    // Frames still on their way when the core stopped.
    while (const std::optional<std::string> frame = core->frameText(std::chrono::seconds(10))) {
        if (!idOf(*frame)) notifications.insert(steadied(*frame));
    }
    for (const std::string& notification : expectedNotifications) {
        const auto found = notifications.find(notification);
        EXPECT_TRUE(found != notifications.end()) << "not sent: " << notification;
        if (found != notifications.end()) notifications.erase(found);
    }
    EXPECT_EQ(core->wait(std::chrono::seconds(30)), 0);
}

TEST(ReadmeExchange, ThePastedRequestsGetTheAnswersShown) {
    const std::vector<Block> blocks = readmeBlocks();
    ASSERT_EQ(blocks.size(), 2u) << "the README's exchange blocks are not found";
    ASSERT_GE(blocks[0].size(), 5u);
    runBlock(blocks[0]);
}

// The library opened completely, an imported meeting listed, read, played
// back by a byte range and renamed, and everything closed.
TEST(ReadmeExchange, TheLibraryBlockPlaysBackAnImportedMeeting) {
    const std::vector<Block> blocks = readmeBlocks();
    ASSERT_EQ(blocks.size(), 2u) << "the README's exchange blocks are not found";
    runBlock(blocks[1]);
}

}  // namespace readme_exchange_tests
}  // namespace orvane
