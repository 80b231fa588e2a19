/*
 * Runs a table of inputs through four path functions and compares the answers with exact strings.
 * The rows pin the edge cases: empty input, the bare root, repeated and trailing slashes, dot
 * segments and non-ASCII names. Input and answer are plain text, so the paths need not exist on
 * disk.
 */
#include <gtest/gtest.h>

#include <string>

#include "CoreDomain/Exchange/ExchangePaths.hpp"

namespace orvane {
namespace {

// A relative input is resolved from "/", so "a/b" gives "/a/b". In "/a/./b/../c/" the "." is
// dropped, ".." removes "b" and the trailing slash goes, which leaves "/a/c".
TEST(ExchangePathsTest, PathTable) {
    // For extname, a dot that starts the name begins no extension: "/a/.md" gives "", but the
    // second dot of "/a/..md" gives ".md".
    const struct {
        std::string (*operation)(std::string_view);
        const char* name;
        const char* input;
        const char* result;
    } cases[] = {
        {ExchangePaths::dirname, "dirname", "", "."},
        {ExchangePaths::dirname, "dirname", "a", "."},
        {ExchangePaths::dirname, "dirname", "/", "/"},
        {ExchangePaths::dirname, "dirname", "/a", "/"},
        {ExchangePaths::dirname, "dirname", "/a/b", "/a"},
        {ExchangePaths::dirname, "dirname", "/a/b/", "/a"},
        {ExchangePaths::dirname, "dirname", "a/b", "a"},
        {ExchangePaths::dirname, "dirname", "a//b", "a"},
        {ExchangePaths::dirname, "dirname", "//a//b", "//a"},
        {ExchangePaths::basename, "basename", "", ""},
        {ExchangePaths::basename, "basename", "/", ""},
        {ExchangePaths::basename, "basename", "//", ""},
        {ExchangePaths::basename, "basename", "/a/b", "b"},
        {ExchangePaths::basename, "basename", "/a/b/", "b"},
        {ExchangePaths::basename, "basename", "a", "a"},
        {ExchangePaths::resolve, "resolve", "", "/"},
        {ExchangePaths::resolve, "resolve", "a/b", "/a/b"},
        {ExchangePaths::resolve, "resolve", "/a/./b/../c/", "/a/c"},
        {ExchangePaths::resolve, "resolve", "/../x", "/x"},
        {ExchangePaths::resolve, "resolve", "/a/...", "/a/..."},
        {ExchangePaths::extname, "extname", "/a/b.md", ".md"},
        {ExchangePaths::extname, "extname", "/a/b.tar.gz", ".gz"},
        {ExchangePaths::extname, "extname", "/a/b.", "."},
        {ExchangePaths::extname, "extname", "/a/.md", ""},
        {ExchangePaths::extname, "extname", "/a/..", ""},
        {ExchangePaths::extname, "extname", "/a/..md", ".md"},
        {ExchangePaths::extname, "extname", "/a/b.md/", ".md"},
        {ExchangePaths::extname, "extname", "/a/b", ""},
        {ExchangePaths::extname, "extname", "/r\u00E9sum\u00E9.m\u00E9", ".m\u00E9"},
        // A "/" with a combining mark is part of a name, not a separator.
        {ExchangePaths::dirname, "dirname", "/a/b/\u0301c", "/a"},
        {ExchangePaths::basename, "basename", "/a/b/\u0301c", "b/\u0301c"},
        {ExchangePaths::resolve, "resolve", "/a/../b/\u0301c", "/b/\u0301c"},
    };
    // A mismatch does not stop the loop, so the streamed call is needed to tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(c.operation(c.input), c.result) << c.name << "(" << c.input << ")";
}

}  // namespace
}  // namespace orvane
