/*
 * Pins how UTF-8 that arrives in arbitrary pieces becomes text. The first table judges single
 * buffers with pendingTail, the second feeds a fresh Decoder through write and then end, and the
 * last test compares chunked decoding with the whole input. A decoder carries unfinished bytes
 * from one write to the next, so chunk order matters and end comes after the last write.
 */
#include <gtest/gtest.h>

#include "CoreDomain/Generation/UTF8Stream.hpp"

namespace orvane {
namespace {

TEST(UTF8Stream, PendingTailTable) {
    struct Case {
        std::string bytes;
        std::optional<std::size_t> tail;
    };
    // The number counts trailing bytes of a character that can still be completed: E2 82 waits for
    // a third byte, so 2. No value means that further input can't repair the buffer, as with ED
    // A0.
    const Case cases[] = {
        {"", 0},
        {"abc", 0},
        {"\xE2\x82", 2},
        {"\xE2\x82\xAC", 0},
        {"a\xE2", 1},
        {"\xF0\x9F\x98", 3},
        {"\xED\xA0", std::nullopt},  // a surrogate
        {"\xED\x9F", 2},
        {"\xF4\x90", std::nullopt},  // above U+10FFFF
        {"\xF4\x8F", 2},
        {"\xE0\x80", std::nullopt},  // overlong
        {"\xE0\xA0", 2},
        {"\xF0\x8F", std::nullopt},  // overlong
        {"\xC0", std::nullopt},
        {"\xC1\x81", std::nullopt},
        {"\xF5", std::nullopt},
        {"\xFF", std::nullopt},
        {"\x80", std::nullopt},
        {"\xE2\x82"
         "a",
         std::nullopt},  // unfinished in the middle
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UTF8Stream::pendingTail(c.bytes), c.tail) << ::testing::PrintToString(c.bytes);
    }
}

TEST(UTF8Stream, DecoderHoldsSplitCharactersAndReplacesInvalidBytes) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> texts;  // what each write returns
        std::string end;
    };
    // A possible prefix that gets broken becomes one mark, so E2 82 before A gives one, while ED
    // A0 can start no character and gives one mark per byte.
    const Case cases[] = {
        {"euro split after two bytes",
         {"a\xE2\x82",
          "\xAC"
          "b"},
         {"a",
          "\xE2\x82\xAC"
          "b"},
         ""},
        {"euro split after one byte", {"\xE2", "\x82", "\xAC"}, {"", "", "\xE2\x82\xAC"}, ""},
        {"emoji over four writes", {"\xF0", "\x9F", "\x98", "\x80"}, {"", "", "", "\xF0\x9F\x98\x80"}, ""},
        {"ends inside a character", {"ok\xE2\x82"}, {"ok"}, "\xEF\xBF\xBD"},
        {"invalid bytes at once",
         {"a\xFF"
          "b\xC0"},
         {"a\xEF\xBF\xBD"
          "b\xEF\xBF\xBD"},
         ""},
        {"surrogate lead not held", {"x\xED\xA0"}, {"x\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
        {"broken sequence, one mark",
         {"\xE2\x82"
          "A"},
         {"\xEF\xBF\xBD"
          "A"},
         ""},
        {"held then broken",
         {"\xE2\x82", "A"},
         {"",
          "\xEF\xBF\xBD"
          "A"},
         ""},
        {"continuation bytes alone", {"\x80\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UTF8Stream::Decoder decoder;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(decoder.write(c.chunks[i]), c.texts[i]) << i;
        // The longest unfinished prefix is three bytes, such as F0 9F 98.
        EXPECT_LE(decoder.held().size(), 3u);
        EXPECT_EQ(decoder.end(), c.end);
        // The first end already gave out whatever was held, so a second one adds nothing.
        EXPECT_EQ(decoder.end(), "");
    }
}

TEST(UTF8Stream, LargeOutputDecodesInChunksLikeAWhole) {
    std::string whole;
    for (int i = 0; i < 100'000; ++i)
        whole += i % 7 == 0 ? "\U0001F600" : i % 5 == 0 ? "\u00e9" : i % 3 == 0 ? "\u20ac" : "x";
    UTF8Stream::Decoder decoder;
    std::string text;
    // The characters take one to four bytes, so a 4093-byte step can cut through one; substr
    // shortens the last piece.
    for (std::size_t at = 0; at < whole.size(); at += 4093)
        text += decoder.write(std::string_view(whole).substr(at, 4093));
    text += decoder.end();
    EXPECT_EQ(text, whole);
}

}  // namespace
}  // namespace orvane
