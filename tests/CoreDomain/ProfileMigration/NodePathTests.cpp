/*
 * Checks the path functions on tables of inputs and expected texts. They work on the text alone,
 * so none of the paths has to exist. The last test covers what a split at each "/" byte would get
 * wrong: combining characters and different spellings of one letter.
 */
#include <gtest/gtest.h>

#include "CoreDomain/ProfileMigration/NodePath.hpp"

namespace orvane {
namespace {

struct OnePath {
    const char* input;
    const char* expected;
};

TEST(NodePathTest, NormalizeFollowsNodeRules) {
    // A trailing slash survives, ".." above the root is dropped, and ".." at the start of a
    // relative path is kept because nothing precedes it to cancel.
    const OnePath cases[] = {
        {"", "."},         {"/", "/"},      {"//a//b/", "/a/b/"}, {"a/..", "."},    {"a/../", "./"},
        {"../a/..", ".."}, {"/../a", "/a"}, {"./", "./"},         {"a/./b", "a/b"}, {"../../x", "../../x"},
    };
    for (const auto& c : cases) EXPECT_EQ(NodePath::normalize(c.input), c.expected) << "'" << c.input << "'";
}

TEST(NodePathTest, JoinDropsEmptyPartsAndNormalizes) {
    EXPECT_EQ(NodePath::join({"/r", "@plenarwick", "desktop"}), "/r/@plenarwick/desktop");
    EXPECT_EQ(NodePath::join({"/r", ""}), "/r");
    EXPECT_EQ(NodePath::join({}), ".");
    EXPECT_EQ(NodePath::join({"", ""}), ".");
    EXPECT_EQ(NodePath::join({"/a", "../b"}), "/b");
}

TEST(NodePathTest, DirnameRemovesTrailingSeparatorsOfThePathAndItsParent) {
    const OnePath cases[] = {{"", "."},  {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"},
                             {"a", "."}, {"//", "/"},    {"a//b", "a"}};
    for (const auto& c : cases) EXPECT_EQ(NodePath::dirname(c.input), c.expected) << "'" << c.input << "'";
}

TEST(NodePathTest, RelativeIgnoresAbsolutenessAndCountsSegments) {
    struct Case {
        const char* from;
        const char* to;
        const char* expected;
    };
    // From /p/old/x to /p/new only "p" is shared: two steps up leave old and x, then "new"
    // follows. "a" and "/a" have the same single segment, hence the empty result.
    const Case cases[] = {
        {"/p/old", "/p/old/x/y", "x/y"},
        {"/p/old/x", "/p/new", "../../new"},
        {"/a", "/a", ""},
        {"/", "/a", "a"},
        {"a", "/a", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(NodePath::relative(c.from, c.to), c.expected) << c.from << " -> " << c.to;
}

TEST(NodePathTest, SeparatorsAreWholeCharactersAndSegmentsCompareCanonically) {
    // U+0301 after "/" joins it into one character: no separator there.
    EXPECT_EQ(NodePath::segments("/a/\xCC\x81"
                                 "b"),
              std::vector<std::string>{"a/\xCC\x81"
                                       "b"});
    EXPECT_EQ(NodePath::dirname("/a/\xCC\x81"
                                "b"),
              "/");
    // "x/" plus the accent is one segment, which ".." cancels. Splitting at the byte would leave
    // "x".
    EXPECT_EQ(NodePath::normalize("x/\xCC\x81/.."), ".");
    // Precomposed and decomposed "é" are one segment.
    EXPECT_EQ(NodePath::relative("/p/caf\xC3\xA9/x", "/p/cafe\xCC\x81/y"), "../y");
    EXPECT_EQ(NodePath::relative("/p/caf\xC3\xA9", "/p/cafe\xCC\x81"), "");
    // Letter case counts.
    EXPECT_EQ(NodePath::relative("/p/A", "/p/a"), "../a");
}

}  // namespace
}  // namespace orvane
