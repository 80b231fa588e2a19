/*
 * Pins down which characters make a text count as content: spaces and punctuation alone do not,
 * while one character of another kind is enough.
 */
#include "CoreJS/JSUnicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

TEST(JSUnicodeHasContent, SpacesAndPunctuationAreNotContent) {
    // The empty text and the underscore belong on this side too.
    for (const std::string text : {"", " \t", "_", "\xE2\x80\x94" /* em dash */, "\xC2\xAB\xC2\xBB" /* «» */,
                                   "\xC2\xBF?", "\xC2\xA0\xE3\x80\x80" /* U+00A0 U+3000 */, "\"(-)...!\n"}) {
        EXPECT_FALSE(JSUnicode::hasContent(text)) << text;
    }
}

TEST(JSUnicodeHasContent, LettersNumbersSymbolsMarksAndFormatsAreContent) {
    // In "  ...x" the single letter outweighs the spaces and dots; U+200B counts although it is
    // invisible.
    for (const std::string text : {"a", "7", "+", "\xE2\x82\xAC" /* € */, "\xCC\x81" /* lone U+0301 */,
                                   "\xE2\x80\x8B" /* U+200B */, "  ...x", "\xF0\x9F\x98\x80"}) {
        EXPECT_TRUE(JSUnicode::hasContent(text)) << text;
    }
}

}  // namespace
}  // namespace orvane
