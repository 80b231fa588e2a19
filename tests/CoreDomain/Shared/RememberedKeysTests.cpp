/*
 * Exercises a bounded store of string keys, whose limits are a count of keys and a length per key
 * measured in UTF-16 units. Adding past the capacity lets the oldest key go, and the byte total
 * must follow each addition and removal. Copies of one key take separate places.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Shared/RememberedKeys.hpp"

namespace orvane {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t n = 0; n < times; ++n) text += piece;
    return text;
}

TEST(RememberedKeys, AKeyFitsUpTo256UTF16Units) {
    struct Case {
        const char* name;
        std::string key;
        bool fits;
    };
    const std::vector<Case> cases{
        {"empty", "", true},
        {"256 ASCII", std::string(256, 'a'), true},
        {"257 ASCII", std::string(257, 'a'), false},
        // Two bytes a unit: 512 bytes are still 256 units.
        {"256 two-byte letters", repeated("\xC3\xA9", 256), true},
        {"257 two-byte letters", repeated("\xC3\xA9", 257), false},
        {"256 three-byte letters", repeated("\xE2\x82\xAC", 256), true},
        // A character beyond the BMP is two units in four bytes.
        {"128 emoji", repeated("\xF0\x9F\x98\x80", 128), true},
        {"128 emoji and one letter", repeated("\xF0\x9F\x98\x80", 128) + "a", false},
        {"1 MiB", std::string(1 << 20, 'k'), false},
    };
    for (const auto& item : cases) EXPECT_EQ(RememberedKeys::fits(item.key), item.fits) << item.name;
}

TEST(RememberedKeys, KeepsTheNewestKeysUpToItsCapacityAndCountsTheirBytes) {
    RememberedKeys keys(3);
    EXPECT_TRUE(keys.add("a"));
    EXPECT_TRUE(keys.add("bb"));
    EXPECT_TRUE(keys.add("bb"));  // copies are kept
    EXPECT_EQ(keys.bytes(), 5u);
    // The fourth addition to three places. What stays is "bb", "bb" and "ccc", so the total is 2 +
    // 2 + 3 = 7 bytes.
    EXPECT_TRUE(keys.add("ccc"));  // lets "a" go
    EXPECT_FALSE(keys.contains("a"));
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys.bytes(), 7u);

    // takeOne removes a single copy, so the other "bb" is still found; eraseAll removes what is
    // left, and then takeOne has nothing to take and returns false.
    EXPECT_TRUE(keys.takeOne("bb"));
    EXPECT_TRUE(keys.contains("bb"));
    keys.eraseAll("bb");
    EXPECT_FALSE(keys.contains("bb"));
    EXPECT_FALSE(keys.takeOne("bb"));
    EXPECT_EQ(keys.bytes(), 3u);

    // addOnce returns true for a key that is already kept, yet the size stays 1: true means the
    // key is held, not that it was inserted.
    EXPECT_TRUE(keys.addOnce("ccc"));
    EXPECT_EQ(keys.size(), 1u);
    keys.clear();
    EXPECT_EQ(keys.bytes(), 0u);
}

TEST(RememberedKeys, LongKeysAreNeverKeptSoTheBytesStayBounded) {
    RememberedKeys keys(64);
    for (int n = 0; n < 200; ++n) {
        std::string key(1 << 20, 'x');
        key += std::to_string(n);
        EXPECT_FALSE(keys.add(key));
        EXPECT_FALSE(keys.addOnce(key));
        // The suffix runs from 1000 to 1199, four digits each, so every key is exactly
        // maximumUnits long and no two are equal.
        EXPECT_TRUE(keys.add(std::string(RememberedKeys::maximumUnits - 4, 'y') + std::to_string(1000 + n)));
    }
    // Of the 200 accepted keys 64 remain, and the refused ones took no place.
    EXPECT_EQ(keys.size(), 64u);
    EXPECT_LE(keys.bytes(), keys.capacity() * RememberedKeys::maximumBytes);

    // A key joined from two ids and a separator has a wider limit of its own.
    RememberedKeys joined(2, 2 * RememberedKeys::maximumUnits + 1);
    EXPECT_TRUE(joined.add(std::string(2 * RememberedKeys::maximumUnits + 1, 'j')));
    EXPECT_FALSE(joined.add(std::string(2 * RememberedKeys::maximumUnits + 2, 'j')));
}

}  // namespace
}  // namespace orvane
