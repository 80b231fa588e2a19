/*
 * Pins down which folder paths are accepted and how a name is appended to one. folderRefusal
 * answers null for a usable folder and a message otherwise, while joined puts a single slash
 * between folder and name.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "CoreDomain/Ports/CorePath.hpp"

namespace orvane {
namespace {

using namespace std::string_view_literals;

constexpr const char* notAbsolute = "Choose an absolute folder.";

// A NUL anywhere after the leading "/" would end every system call's path
// there, at another folder: first, in the middle and last alike.
TEST(CorePathTest, AFolderIsRefusedUnlessAbsoluteAndFreeOfNul) {
    const struct {
        // A view carries its own length: "/\0library" is nine characters here, but as a C string
        // it would end after the slash.
        std::string_view folder;
        const char* refusal;
    } cases[] = {
        {"/"sv, nullptr},
        {"/library"sv, nullptr},
        {"/library/"sv, nullptr},
        {"/\0library"sv, CorePath::nulFolder},
        {"/lib\0rary"sv, CorePath::nulFolder},
        {"/library\0"sv, CorePath::nulFolder},
        {"/library/\0"sv, CorePath::nulFolder},
        {"/\0"sv, CorePath::nulFolder},
        {"library"sv, notAbsolute},
        {""sv, notAbsolute},
        {"\0/library"sv, notAbsolute},
        {"library\0"sv, notAbsolute},
    };
    // Being absolute is judged first: "library\0" breaks both rules and gets notAbsolute.
    for (const auto& c : cases) {
        std::string shown;
        for (const char ch : c.folder) shown += ch == '\0' ? std::string("\\0") : std::string(1, ch);
        EXPECT_EQ(CorePath::folderRefusal(c.folder, notAbsolute), c.refusal) << shown;
    }
}

TEST(CorePathTest, ANameIsJoinedWithOneSlash) {
    EXPECT_EQ(CorePath::joined("/library", "manifest.json"), "/library/manifest.json");
    EXPECT_EQ(CorePath::joined("/library/", "manifest.json"), "/library/manifest.json");
    // The root already ends in a slash, so the result must not become "//library".
    EXPECT_EQ(CorePath::joined("/", "library"), "/library");
    EXPECT_EQ(CorePath::joined("", "library"), "/library");
}

}  // namespace
}  // namespace orvane
