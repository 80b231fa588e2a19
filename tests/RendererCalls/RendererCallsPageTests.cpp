/*
 * Holds the committed page to the text RendererCallsPage::make builds, byte for byte. Problems
 * found in the rows are reported first and end the test, since the page is empty whenever there
 * are any.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "RendererCalls/RendererCallsPage.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace {

// The first line where two texts differ, for the failure's message.
std::string firstDifference(const std::string& committed, const std::string& made) {
    std::istringstream have(committed);
    std::istringstream want(made);
    std::string a;
    std::string b;
    for (int line = 1;; ++line) {
        const bool moreA = static_cast<bool>(std::getline(have, a));
        const bool moreB = static_cast<bool>(std::getline(want, b));
        if (!moreA && !moreB) return "none";
        if (!moreA || !moreB || a != b)
            return "line " + std::to_string(line) + ":\n  page:      " + (moreA ? a : "(end)") +
                   "\n  generated: " + (moreB ? b : "(end)");
    }
}

TEST(CheckRendererCallsPage, IsTheGatewaysTableWithItsRecords) {
    const RendererCallsPage::Made made = RendererCallsPage::make();
    for (const std::string& problem : made.problems)
        ADD_FAILURE() << "src/CoreDomain/UI/UIMethodRecords.cpp: " << problem;
    if (!made.problems.empty()) return;
    const std::string path = test::sourcePath(std::string(RendererCallsPage::path));
    // Binary mode compares line endings as stored. A file that cannot be opened reads as empty and
    // fails the comparison.
    std::ifstream in(path, std::ios::binary);
    const std::string committed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Comparing inside EXPECT_TRUE keeps both whole pages out of the failure message.
    EXPECT_TRUE(committed == made.page) << path << " differs from the gateway's method table and its records; rewrite "
                                        << "it with\n    " << RendererCallsPage::rewrite
                                        << "\nand commit it. First difference at "
                                        << firstDifference(committed, made.page);
}

}  // namespace
}  // namespace orvane
