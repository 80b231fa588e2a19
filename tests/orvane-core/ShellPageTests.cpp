#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "CoreDomain/Briefs/MeetingBriefJobsHandler.hpp"
#include "CoreDomain/Generation/AppleBriefProvider.hpp"
#include "CoreDomain/Generation/ClaudeConnection.hpp"
#include "CoreDomain/Generation/CodexConnection.hpp"
#include "CoreDomain/Generation/CustomAIProvider.hpp"
#include "CoreDomain/Generation/GenerationProvidersHandler.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace {

// The page's text with each run of white space made one space, so that a
// sentence is found however its lines are wrapped.
std::string shellPage() {
    std::ifstream file(test::sourcePath("docs/shell.md"));
    std::stringstream text;
    text << file.rdbuf();
    return std::regex_replace(text.str(), std::regex("\\s+"), " ");
}

double seconds(const std::string& written) { return std::stod(std::regex_replace(written, std::regex(","), "")); }

// A renderer waits on a brief as long as the page says: its limits are the
// ones the core gives each provider and a brief in all.
TEST(ShellPageTest, ABriefsWaitLimitsAreTheCores) {
    const std::string page = shellPage();
    std::smatch said;
    ASSERT_TRUE(
        std::regex_search(page, said,
                          std::regex("gives the request up at ([0-9,]+) s \\(a Codex or Claude run at ([0-9,]+) "
                                     "s, the on-device model at ([0-9,]+) s; a brief made in several parts "
                                     "at ([0-9,]+) s in all\\)")))
        << "docs/shell.md no longer gives a brief's limits in the sentence this test reads";
    EXPECT_EQ(seconds(said[1]), GenerationProvidersHandler::generationSeconds) << "Custom AI";
    EXPECT_EQ(seconds(said[1]), CustomAIProvider::Limits{}.generationSeconds) << "Custom AI";
    EXPECT_EQ(seconds(said[2]), CodexConnection::Timeouts{}.turn) << "Codex";
    EXPECT_EQ(seconds(said[2]), ClaudeConnection::Timeouts{}.brief) << "Claude";
    EXPECT_EQ(seconds(said[3]), AppleBriefProvider::generateSeconds) << "on-device";
    EXPECT_EQ(seconds(said[4]), MeetingBriefJobsHandler::briefSeconds) << "a brief in all";
}

}  // namespace
}  // namespace orvane
