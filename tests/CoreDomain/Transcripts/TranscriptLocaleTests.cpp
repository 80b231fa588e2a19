/*
 * Checks how language tags are brought to one canonical spelling and which tags are refused.
 * Tables go through TranscriptLocale::canonical, which returns no value for a bad tag.
 * TranscriptLocale::validate is then tried on JSON members, where it adds a length limit and
 * throws a single message for whatever it refuses.
 */
#include <gtest/gtest.h>

#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreDomain/Transcripts/TranscriptLocale.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {
namespace {

// Case, retired language codes and the order of extensions are all settled. Extensions are sorted
// by their single character, digits before letters, with private use after "x" last.
TEST(TranscriptLocale, CanonicalSpellings) {
    // A replacement script gives way to one in the tag: "sh" becomes "sr-Latn", but "sh-Cyrl"
    // becomes "sr-Cyrl". A value of "true" is dropped after a two-character key, so "en-u-ka-true"
    // ends at "ka", while "kaa" has three characters, is no key, and keeps it. A null expectation
    // marks a refused tag.
    const std::pair<const char*, const char*> cases[] = {
        {"EN", "en"},
        {"En", "en"},
        {"en", "en"},
        {"EN-latn-us", "en-Latn-US"},
        {"iw", "he"},
        {"iw-IL", "he-IL"},
        {"in", "id"},
        {"ji", "yi"},
        {"jw", "jv"},
        {"mo", "ro"},
        {"tl-PH", "fil-PH"},
        {"cmn", "zh"},
        {"cmn-Hans-CN", "zh-Hans-CN"},
        {"sh", "sr-Latn"},
        {"sh-RS", "sr-Latn-RS"},
        {"sh-Cyrl", "sr-Cyrl"},
        {"abcde", "abcde"},
        {"es-419", "es-419"},
        {"de-1996", "de-1996"},
        {"sl-rozaj-biske", "sl-rozaj-biske"},
        {"en-US-x-TWAIN", "en-US-x-twain"},
        {"en-u-ca-gregory", "en-u-ca-gregory"},
        {"en-z-zzz-b-bbb-a-aaa", "en-a-aaa-b-bbb-z-zzz"},
        {"en-u-nu-latn-1-foo", "en-1-foo-u-nu-latn"},
        {"en-u-ka-true", "en-u-ka"},
        {"en-u-true-ka", "en-u-true-ka"},
        {"en-u-kaa-true", "en-u-kaa-true"},
        {"en-u-ka-true-kb-true", "en-u-ka-kb"},
        {"en-t-x-a", nullptr},
        {"en-x-a-b-c", "en-x-a-b-c"},
        {"en-b-bb-x-abcdefgh", "en-b-bb-x-abcdefgh"},
    };
    for (const auto& [input, expected] : cases) {
        const auto result = TranscriptLocale::canonical(input);
        // The result is checked for a value before it is read, since reading an empty optional is
        // undefined.
        if (expected) {
            ASSERT_TRUE(result) << input;
            EXPECT_EQ(*result, expected) << input;
        } else {
            EXPECT_FALSE(result) << input;
        }
    }
}

TEST(TranscriptLocale, RefusedTags) {
    const char* refused[] = {
        "en_US",
        "en US",
        "",
        "-en",
        "en-",
        "en--US",
        "e",
        "engl",
        "english12",
        "en-12",
        "en-US-abcd",  // four letters after the region: no variant, no singleton
        "de-1996-1996",
        "en-a-bb-a-cc",
        "en-a",
        "en-a-b-bb",
        "en-x",
        "en-x-abcdefghi",
        "en-a-abcdefghi",
        "é",
        "en-US-\xC3\xA9",
        "12",
        "en-Latn-Latn",
    };
    // Some of these are well formed piece by piece and fail as a whole: a variant or an extension
    // letter given twice, or an extension with nothing after it.
    for (const char* tag : refused) EXPECT_FALSE(TranscriptLocale::canonical(tag)) << tag;
}

// Four characters make a variant when the first is a digit, directly after the language as well as
// after a script. Four letters in that place would be read as a script.
TEST(TranscriptLocale, DigitLedFourCharacterPieceIsAVariant) {
    EXPECT_EQ(TranscriptLocale::canonical("de-1901"), "de-1901");
    EXPECT_EQ(TranscriptLocale::canonical("de-Latn-1901"), "de-Latn-1901");
}

TEST(TranscriptLocale, ValidateChecksTheMember) {
    const JSValue tag("EN-us");
    EXPECT_EQ(TranscriptLocale::validate(&tag), "en-US");

    // 65 units of a tag that would otherwise pass; 64 pass.
    std::string long64 = "en-x";
    while (long64.size() < 64) long64 += "-a";
    // "en-x" has 4 characters and thirty times "-a" adds 60, which makes exactly 64.
    ASSERT_EQ(long64.size(), 64u);
    const JSValue ok(long64);
    EXPECT_NO_THROW(TranscriptLocale::validate(&ok));
    // The first 62 characters end between two pieces, so adding "-ab" gives a well-formed tag of
    // 65 characters.
    const JSValue tooLong(long64.substr(0, 62) + "-ab");
    ASSERT_EQ(tooLong.string()->size(), 65u);
    // canonical accepts this tag, which proves that validate refuses it below for its length
    // alone.
    ASSERT_TRUE(TranscriptLocale::canonical(*tooLong.string()));

    const JSValue null(nullptr);
    const JSValue number(1.0);
    const JSValue bad("en_US");
    // A missing member, a JSON null, a number, a badly spelled tag and one that is too long all
    // end in the same message.
    for (const JSValue* value : {&tooLong, &null, &number, &bad, static_cast<const JSValue*>(nullptr)}) {
        try {
            TranscriptLocale::validate(value);
            ADD_FAILURE() << "accepted";
        } catch (const TranscriptDataError& error) {
            EXPECT_EQ(error.message(), "Choose a valid transcription language.");
        }
    }
}

}  // namespace
}  // namespace orvane
