/*
 * Checks collation and text segmentation by JSIntl, both with the system's ICU library and with a
 * replaced symbol lookup that hides entry points or makes them fail. The lookup and the name of
 * the missing entry are global state, which the fixture resets after each test.
 */
#include "CoreJS/JSIntl.hpp"

#include <gtest/gtest.h>

#include <unicode/ubrk.h>
#include <unicode/ucol.h>

#include <cstring>
#include <vector>

namespace orvane {
namespace {

using Segments = std::vector<JSIntl::Segment>;
using Offsets = std::vector<std::int64_t>;

// A function pointer does not convert to void* by itself; the cast gives it the form in which a
// symbol lookup returns it.
template <typename Function>
void* address(Function* function) {
    return reinterpret_cast<void*>(function);
}

// The system's entry points, optionally with one of them missing or replaced.
const char* missingEntry = nullptr;

void* systemEntry(const char* name) {
    if (missingEntry != nullptr && std::strcmp(name, missingEntry) == 0) return nullptr;
    // ICU's headers may rename its functions by macro to add a version suffix. The quoted name is
    // untouched by that, while the address follows the renamed function that is linked.
    if (std::strcmp(name, "ubrk_open") == 0) return address(&ubrk_open);
    if (std::strcmp(name, "ubrk_first") == 0) return address(&ubrk_first);
    if (std::strcmp(name, "ubrk_next") == 0) return address(&ubrk_next);
    if (std::strcmp(name, "ubrk_getRuleStatus") == 0) return address(&ubrk_getRuleStatus);
    if (std::strcmp(name, "ubrk_close") == 0) return address(&ubrk_close);
    if (std::strcmp(name, "ucol_open") == 0) return address(&ucol_open);
    if (std::strcmp(name, "ucol_setAttribute") == 0) return address(&ucol_setAttribute);
    if (std::strcmp(name, "ucol_strcoll") == 0) return address(&ucol_strcoll);
    return nullptr;
}

void* noLibrary(const char*) { return nullptr; }

// Fails as ICU does, with an error status and a null result, although the entry point itself was
// found.
UCollator* failingCollatorOpen(const char*, UErrorCode* status) {
    *status = U_MISSING_RESOURCE_ERROR;
    return nullptr;
}

void* collatorFails(const char* name) {
    if (std::strcmp(name, "ucol_open") == 0) return address(&failingCollatorOpen);
    return systemEntry(name);
}

UBreakIterator* failingBreakOpen(UBreakIteratorType, const char*, const UChar*, int32_t, UErrorCode* status) {
    *status = U_MISSING_RESOURCE_ERROR;
    return nullptr;
}

void* iteratorFails(const char* name) {
    if (std::strcmp(name, "ubrk_open") == 0) return address(&failingBreakOpen);
    return systemEntry(name);
}

class JSIntlTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Null brings back the normal lookup, so a failing one cannot leak into the next test.
        JSIntl::setSymbolLookupForTesting(nullptr);
        missingEntry = nullptr;
    }
};

TEST_F(JSIntlTest, CompareCollatesForEnglish) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Letters count before case, so "a" comes before "B"; case decides only between otherwise
    // equal texts, lowercase first. Without numeric collation "item 2" follows "item 10", because
    // the digit 2 is greater than 1.
    const Case cases[] = {
        {"a", "B", -1},
        {"a", "A", -1},
        {"A", "a", 1},
        {"abc", "abc", 0},
        {"", "", 0},
        {"", "a", -1},
        {"\xC3\xA9", "z", -1},         // U+00E9 sorts with e
        {"e\xCC\x81", "\xC3\xA9", 0},  // canonically equivalent
        // Canonically equivalent with the marks in another order: equal only
        // with normalization on, as in Intl.Collator.
        {"\xE1\xBB\xA5\xCC\x9B", "u\xCC\x9B\xCC\xA3", 0},
        {"\xC6\xB0\xCC\xA3", "u\xCC\xA3\xCC\x9B", 0},
        {"item 2", "item 10", 1},  // no numeric collation
        {"Zoe", "adam", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(JSIntl::compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST_F(JSIntlTest, WordSegmentsWithWordLikeStatus) {
    // A segment holds its start, its end (exclusive) and whether it is word-like. "Hi" covers 0 to
    // 2, then the comma and the space each form a segment that is not.
    EXPECT_EQ(JSIntl::segments(u"Hi, you", JSIntl::wordBreak),
              (Segments{{0, 2, true}, {2, 3, false}, {3, 4, false}, {4, 7, true}}));
    // Offsets count UTF-16 units: the emoji takes two, from 3 to 5. A number is word-like, an
    // emoji is not.
    EXPECT_EQ(JSIntl::segments(u"42 \U0001F600", JSIntl::wordBreak),
              (Segments{{0, 2, true}, {2, 3, false}, {3, 5, false}}));
    EXPECT_EQ(JSIntl::segments(u"ab", JSIntl::characterBreak), (Segments{{0, 1, false}, {1, 2, false}}));
    EXPECT_TRUE(JSIntl::segments(u"", JSIntl::wordBreak).empty());
}

TEST_F(JSIntlTest, GraphemeStarts) {
    // The accent joins the "e" before it, so the next grapheme starts at 2.
    EXPECT_EQ(JSIntl::graphemeStarts(u"e\u0301x"), (Offsets{0, 2}));
    // Two regional indicators, four units in all, form a single grapheme.
    EXPECT_EQ(JSIntl::graphemeStarts(u"\U0001F1EB\U0001F1F7"), (Offsets{0}));  // a flag
    EXPECT_EQ(JSIntl::graphemeStarts(u"a\U0001F600b"), (Offsets{0, 1, 3}));
    EXPECT_EQ(JSIntl::graphemeStarts(u"\r\n"), (Offsets{0}));
    EXPECT_TRUE(JSIntl::graphemeStarts(u"").empty());
}

TEST_F(JSIntlTest, EveryCallFailsWithoutTheLibraryExceptOnEmptyTexts) {
    // One missing entry disables everything, even calls that have no use for it: without
    // ucol_strcoll segmentation fails too. Empty texts still give an empty list, but comparing two
    // empty strings throws.
    for (const char* entry : {"ubrk_open", "ubrk_first", "ubrk_next", "ubrk_getRuleStatus", "ubrk_close", "ucol_open",
                              "ucol_setAttribute", "ucol_strcoll"}) {
        // Set before the lookup is installed, so it applies whenever the names are asked for.
        missingEntry = entry;
        JSIntl::setSymbolLookupForTesting(systemEntry);
        EXPECT_THROW(JSIntl::compare("a", "b"), JSIntl::Unavailable) << entry;
        EXPECT_THROW(JSIntl::compare("", ""), JSIntl::Unavailable) << entry;
        EXPECT_THROW(JSIntl::segments(u"Hi", JSIntl::wordBreak), JSIntl::Unavailable) << entry;
        EXPECT_THROW(JSIntl::graphemeStarts(u"Hi"), JSIntl::Unavailable) << entry;
        EXPECT_TRUE(JSIntl::segments(u"", JSIntl::wordBreak).empty()) << entry;
        EXPECT_TRUE(JSIntl::graphemeStarts(u"").empty()) << entry;
    }
    // With collatorFails every entry is found but no collator opens, and that stops segmentation
    // as well.
    for (auto lookup : {noLibrary, collatorFails}) {
        JSIntl::setSymbolLookupForTesting(lookup);
        EXPECT_THROW(JSIntl::compare("a", "b"), JSIntl::Unavailable);
        EXPECT_THROW(JSIntl::graphemeStarts(u"Hi"), JSIntl::Unavailable);
        EXPECT_TRUE(JSIntl::graphemeStarts(u"").empty());
    }
}

TEST_F(JSIntlTest, IteratorThatCannotOpenFailsSegmentationOnly) {
    JSIntl::setSymbolLookupForTesting(iteratorFails);
    // The reverse does not hold: comparing still works when no break iterator can be opened.
    EXPECT_EQ(JSIntl::compare("a", "B"), -1);
    EXPECT_THROW(JSIntl::segments(u"Hi", JSIntl::wordBreak), JSIntl::Unavailable);
    EXPECT_THROW(JSIntl::graphemeStarts(u"Hi"), JSIntl::Unavailable);
}

TEST_F(JSIntlTest, LookupOfTheSystemEntriesWorksLikeTheSystemLibrary) {
    // With nothing missing the replaced lookup gives normal results, so the failures above come
    // from the entry left out and not from the table itself.
    JSIntl::setSymbolLookupForTesting(systemEntry);
    EXPECT_EQ(JSIntl::compare("a", "A"), -1);
    EXPECT_EQ(JSIntl::graphemeStarts(u"e\u0301x"), (Offsets{0, 2}));
    JSIntl::setSymbolLookupForTesting(nullptr);
    EXPECT_EQ(JSIntl::compare("b", "a"), 1);
}

}  // namespace
}  // namespace orvane
