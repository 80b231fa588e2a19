/*
 * Holds JSRegExp to JavaScript's matching rules while patterns and texts are UTF-8 and match
 * positions are UTF-16 units. The constructor refuses bad syntax with InvalidPattern; after that
 * one object serves exec, test, all, split and replace. A search that runs out of bounds counts as
 * no match in exec and test, but makes the calls that walk through all matches throw SearchFailed,
 * so that a partial list is not taken for a full one. The last test shares one pattern between
 * threads.
 */
#include "CoreJS/JSRegExp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using Strings = std::vector<std::string>;
using Groups = std::vector<std::optional<std::string>>;

// Four bytes, two UTF-16 units and one scalar, so a test using it shows which of the three is
// being counted.
const std::string emojiGrin = "\xF0\x9F\x98\x80";  // U+1F600

TEST(JSRegExpReplace, CollapsesWhitespaceRuns) {
    const JSRegExp spaces("\\s+");
    EXPECT_EQ(spaces.replace("a  b\tc", " ", true), "a b c");
    // The last argument chooses between replacing all matches and just the first; with false the
    // tab stays.
    EXPECT_EQ(spaces.replace("a  b\tc", " ", false), "a b\tc");
    EXPECT_EQ(spaces.replace("abc", " ", true), "abc");
    // JavaScript white space, not U+0085 or U+200B.
    EXPECT_EQ(spaces.replace("a\xE3\x80\x80"
                             "b\xC2\x85"
                             "c\xE2\x80\x8B"
                             "d",
                             "_", true),
              "a_b\xC2\x85"
              "c\xE2\x80\x8B"
              "d");
}

TEST(JSRegExpReplace, InsertsTheReplacementLiterally) {
    const JSRegExp word("(\\w+)");
    // In JavaScript's own replace "$1", "$&" and "$$" have a meaning inside the replacement. Here
    // they go in as written, so any text can be passed without escaping.
    EXPECT_EQ(word.replace("hello world", "$1", false), "$1 world");
    EXPECT_EQ(word.replace("hello world", "$&-$$", true), "$&-$$ $&-$$");
    // \w+ needs at least one character, so empty text has no match and comes back unchanged.
    EXPECT_EQ(word.replace("", "x", true), "");
}

TEST(JSRegExpSplit, PiecesBetweenMatches) {
    const JSRegExp clauses("[.!?;:,]+");
    // The + makes a run of marks one separator. The blank after a mark is not part of the match
    // and stays at the front of the next piece.
    EXPECT_EQ(clauses.split("a, b; c"), (Strings{"a", " b", " c"}));
    // There is one more piece than there are matches, so empty text yields one empty piece, not an
    // empty list.
    EXPECT_EQ(clauses.split(""), (Strings{""}));
    // A match at either end leaves an empty piece on its outer side.
    EXPECT_EQ(clauses.split(",a,"), (Strings{"", "a", ""}));
    EXPECT_EQ(clauses.split("no breaks"), (Strings{"no breaks"}));
    // Capture groups are not spliced into the output.
    const JSRegExp grouped("(,)");
    // JavaScript's split would return "a", ",", "b" for this pattern.
    EXPECT_EQ(grouped.split("a,b"), (Strings{"a", "b"}));
}

TEST(JSRegExpMatch, IndexIsInUTF16Units) {
    const JSRegExp letter("[a-z]");
    const auto matches = letter.all(emojiGrin +
                                    "ab\xC3\xA9"
                                    "c");
    ASSERT_EQ(matches.size(), 3u);
    // The emoji fills units 0 and 1, so "a" is at 2 and "b" at 3. U+00E9 takes unit 4, although it
    // is two bytes, which puts "c" at 5.
    EXPECT_EQ(matches[0], (JSRegExp::Match{2, {"a"}}));
    EXPECT_EQ(matches[1], (JSRegExp::Match{3, {"b"}}));
    EXPECT_EQ(matches[2], (JSRegExp::Match{5, {"c"}}));
    EXPECT_EQ(letter.exec(emojiGrin + "x")->index, 2);
}

TEST(JSRegExpMatch, UnmatchedGroupIsAbsent) {
    const JSRegExp names("([A-Z][a-z]+)(?: and ([A-Z][a-z]+))?");
    const auto one = names.exec("hi Ann.");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->index, 3);
    // Entry 0 is the whole match and the capture groups follow. The optional part did not run, so
    // its group keeps its slot as nullopt and the list has the same length for both texts.
    EXPECT_EQ(one->groups, (Groups{"Ann", "Ann", std::nullopt}));
    const auto two = names.exec("Ann and Bob");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->groups, (Groups{"Ann and Bob", "Ann", "Bob"}));
    // A group that took part but matched nothing is the empty text.
    const JSRegExp empty("a(b*)c");
    EXPECT_EQ(empty.exec("ac")->groups, (Groups{"ac", ""}));
    EXPECT_FALSE(names.exec("nothing here"));
    EXPECT_TRUE(names.test("Ann"));
    EXPECT_FALSE(names.test("ann"));
}

TEST(JSRegExpClasses, WordAndDigitAreASCII) {
    // U+00E9 is no word character, so a boundary lies before "x".
    const JSRegExp boundary("\\bx");
    EXPECT_EQ(boundary.exec("\xC3\xA9x")->index, 1);
    EXPECT_FALSE(boundary.exec("ax"));
    const JSRegExp inner("\\Bx");
    // \B must be the exact opposite of \b: there is a boundary between U+00E9 and "x", and none
    // between "a" and "x".
    EXPECT_FALSE(inner.exec("\xC3\xA9x"));
    EXPECT_EQ(inner.exec("ax")->index, 1);

    const JSRegExp digit("\\d");
    EXPECT_FALSE(digit.exec("\xD9\xA3"));  // U+0663 Arabic-Indic three
    EXPECT_EQ(digit
                  .exec("\xD9\xA3"
                        "3")
                  ->index,
              1);
    EXPECT_TRUE(JSRegExp("\\D").test("\xD9\xA3"));

    const JSRegExp word("\\w+");
    // U+00E9 ends a word here, so the first run is the lone "t" between the two accented letters,
    // not the longer "_1" at the end.
    EXPECT_EQ(word.exec("\xC3\xA9t\xC3\xA9_1")->groups[0], "t");
    EXPECT_EQ(JSRegExp("\\W").exec("ab\xC3\xA9")->index, 2);
    EXPECT_EQ(JSRegExp("[\\w]+")
                  .exec("\xC3\xA9"
                        "ab_9\xC3\xA9")
                  ->groups[0],
              "ab_9");
    // The double negative must mean the same as \w, so the complement inside a class has to use
    // the ASCII set too.
    EXPECT_EQ(JSRegExp("[^\\W]+")
                  .exec("\xC3\xA9"
                        "ab_9\xC3\xA9")
                  ->groups[0],
              "ab_9");
    // A "-" that closes the class is a literal, even right behind a class escape.
    EXPECT_EQ(JSRegExp("[\\d-]+").exec("x12-3x")->groups[0], "12-3");
    // White space except the line feed: not non-space and not \n. The run stops before the line
    // break.
    EXPECT_EQ(JSRegExp("[^\\S\\n]+").exec("a \t\nb")->groups[0], " \t");
}

TEST(JSRegExpClasses, DotAndAnchorsAsInJavaScript) {
    const JSRegExp dot("a.b");
    EXPECT_TRUE(dot.test("a" + emojiGrin + "b"));  // one scalar, not one unit
    EXPECT_TRUE(
        dot.test("a\xC2\x85"
                 "b"));  // U+0085 is no line terminator here
    EXPECT_TRUE(
        dot.test("a\x0B"
                 "b"));
    EXPECT_FALSE(dot.test("a\nb"));
    EXPECT_FALSE(
        dot.test("a\xE2\x80\xA8"
                 "b"));  // U+2028
    // "$" is the end of the whole text, not before a final line break.
    EXPECT_FALSE(JSRegExp("a$").test("a\n"));
    EXPECT_TRUE(JSRegExp("a$").test("ba"));
    // Without a multiline flag "^" holds at the start of the text alone, not after a line break.
    EXPECT_FALSE(JSRegExp("^b").test("a\nb"));
    EXPECT_TRUE(JSRegExp("^\\d{4}-\\d{2}$").test("2024-01"));
}

TEST(JSRegExpFeatures, CategoriesQuantifiersAndCase) {
    const JSRegExp upper("\\p{Lu}\\p{Ll}+");
    EXPECT_EQ(upper.exec("say \xC3\x89mile")->groups[0], "\xC3\x89mile");  // U+00C9
    EXPECT_EQ(JSRegExp("[\\p{L}']+").exec("  l'\xC3\xA9t\xC3\xA9!")->groups[0], "l'\xC3\xA9t\xC3\xA9");

    const JSRegExp lazy("<(.+?)>");
    // The lazy form stops at the first ">" that lets the match succeed; the greedy one on the next
    // line runs to the last.
    EXPECT_EQ(lazy.exec("<a><b>")->groups[1], "a");
    EXPECT_EQ(JSRegExp("<(.+)>").exec("<a><b>")->groups[1], "a><b");

    // The lengths tried are 7, 8, 10 and 11, one step outside and right on both bounds.
    const JSRegExp bounded("^[0-9a-f]{8,10}$");
    EXPECT_FALSE(bounded.test("0123456"));
    EXPECT_TRUE(bounded.test("01234567"));
    EXPECT_TRUE(bounded.test("0123456789"));
    EXPECT_FALSE(bounded.test("0123456789a"));
    EXPECT_TRUE(JSRegExp("^x{3}$").test("xxx"));
    EXPECT_TRUE(JSRegExp("^.{1,700}$").test(std::string(700, 'a')));
    EXPECT_FALSE(JSRegExp("^.{1,700}$").test(std::string(701, 'a')));

    EXPECT_FALSE(JSRegExp("speaker").test("SPEAKER"));
    EXPECT_TRUE(JSRegExp("speaker", true).test("SPEAKER"));
    // With case ignored a property class takes either case, so a lower-case letter satisfies
    // \p{Lu}.
    EXPECT_TRUE(JSRegExp("^\\p{Lu}$", true).test("a"));
    // Case is folded one scalar at a time, as in JavaScript: U+00DF is not "ss".
    EXPECT_FALSE(JSRegExp("strasse", true)
                     .test("Stra\xC3\x9F"
                           "e"));
    // With a single backslash the C++ literal already holds the letter itself. The doubled
    // backslashes further down leave the escape for the pattern parser to read.
    EXPECT_FALSE(JSRegExp("\u00df", true).test("SS"));
    EXPECT_TRUE(JSRegExp("\u00e9", true).test("\xC3\x89"));

    // Non-ASCII punctuation and escapes of syntax characters are literals.
    EXPECT_EQ(JSRegExp("\\s[\xE2\x80\x94\xE2\x80\x93-]\\s").exec("a \xE2\x80\x94 b")->index, 1);
    EXPECT_TRUE(JSRegExp("\\(\\d\\)\\.\\$").test("(1).$"));
    EXPECT_TRUE(JSRegExp("\\u00e9|\\u{1F600}").test(emojiGrin));
    // The two escapes must be joined into one scalar. Taken as two class members they would be
    // lone halves, and the emoji in the text would match neither.
    EXPECT_TRUE(JSRegExp("[\\uD83D\\uDE00]").test(emojiGrin));
    EXPECT_TRUE(JSRegExp("a|b").test("b"));
    EXPECT_TRUE(JSRegExp("[#&~]{3}").test("#&~"));
    // An opening bracket inside a class is an ordinary character and starts no nested set.
    EXPECT_TRUE(JSRegExp("[[]").test("["));
    // An empty class matches nothing, and its negation on the next line matches any character,
    // line breaks included.
    EXPECT_FALSE(JSRegExp("[]").test("a"));
    EXPECT_TRUE(JSRegExp("[^]").test("\n"));
}

TEST(JSRegExpEmptyMatches, AdvanceOneScalar) {
    const JSRegExp none("x*");
    const auto matches = none.all("a" + emojiGrin);
    std::vector<std::int64_t> indexes;
    for (const auto& m : matches) indexes.push_back(m.index);
    // After an empty match the search moves on by a scalar: from 1 it goes to 3, past both units
    // of the emoji. Position 2 would split the pair. The end of the text gets an empty match as
    // well.
    EXPECT_EQ(indexes, (std::vector<std::int64_t>{0, 1, 3}));
    EXPECT_EQ(none.replace("a" + emojiGrin, "-", true), "-a-" + emojiGrin + "-");
    EXPECT_EQ(JSRegExp("a*").all("baa").size(), 3u);  // "", "aa", ""
}

TEST(JSRegExpConstruction, RefusesInvalidPatterns) {
    // Some of these are legal in other regex dialects, such as the possessive a*+ and the inline
    // flag (?i). Lone braces and brackets are refused as they are under JavaScript's u flag.
    const char* invalid[] = {"(",  "a)",   "[a",    "*a", "a**",   "a{2,1}",  "\\",   "\\q",           "(?i)a",
                             "{",  "a{",   "}",     "]",  "[z-a]", "[\\d-z]", "\\p{", "\\p{Nonsense}", "a*+",
                             "^*", "\\b+", "(?=a)*"};
    for (const char* pattern : invalid) {
        // The braces matter: with parentheses the statement would declare a new variable called
        // pattern instead of constructing from the string.
        EXPECT_THROW(JSRegExp{pattern}, JSRegExp::InvalidPattern) << pattern;
    }
}

TEST(JSRegExpConstruction, PropertyEscapesAsJavaScriptTakesThem) {
    // Under the u flag JavaScript takes general categories, its list of binary
    // properties and Script/Script_Extensions values, all spelled exactly.
    const char* refused[] = {
        "\\p{Greek}",    "\\p{letter}",           "\\p{lu}",      "\\p{Alnum}",  "\\p{InBasicLatin}", "\\p{sc=greek}",
        "\\p{sc=Hrkt}",  "\\p{Block=BasicLatin}", "\\p{Latin}",   "\\p{XDigit}", "\\p{RGI_Emoji}",    "\\p{lower}",
        "\\P{Is_Latin}", "\\p{gc=Greek}",         "\\p{Script=}", "\\p{=Lu}",    "[\\p{Greek}]"};
    for (const char* pattern : refused) EXPECT_THROW(JSRegExp{pattern}, JSRegExp::InvalidPattern) << pattern;
    // A script needs its sc= or scx= prefix, while general categories and binary properties also
    // stand alone. Lower-case names such as punct, digit and space pass because they are listed
    // aliases with that spelling.
    const char* taken[] = {"\\p{L}",
                           "\\p{Letter}",
                           "\\p{LC}",
                           "\\p{punct}",
                           "\\p{digit}",
                           "\\p{Combining_Mark}",
                           "\\p{sc=Greek}",
                           "\\p{sc=Grek}",
                           "\\p{Script=Greek}",
                           "\\p{scx=Grek}",
                           "\\p{sc=Qaai}",
                           "\\p{gc=Lu}",
                           "\\p{General_Category=Lu}",
                           "\\p{ASCII}",
                           "\\p{Any}",
                           "\\p{Assigned}",
                           "\\p{space}",
                           "\\p{Alpha}",
                           "\\p{ID_Start}",
                           "\\p{Emoji}",
                           "\\p{Lower}",
                           "\\P{Cn}",
                           "[\\p{Lu}\\P{ASCII}]"};
    for (const char* pattern : taken) EXPECT_NO_THROW(JSRegExp{pattern}) << pattern;
    EXPECT_TRUE(JSRegExp("^\\p{sc=Greek}+$").test("\xCE\xB1\xCE\xB2"));  // U+03B1 U+03B2
    EXPECT_FALSE(JSRegExp("\\p{sc=Greek}").test("ab"));
    EXPECT_TRUE(JSRegExp("^\\p{ASCII}\\P{ASCII}$").test("a\xC3\xA9"));
}

TEST(JSRegExpBackReferences, GroupThatTookNoPartMatchesEmpty) {
    struct Case {
        const char* pattern;
        std::string text;
        bool ignoreCase;
        // Two levels of absence: no value here means that the pattern does not match at all, while
        // nullopt inside the list means that the group took no part.
        std::optional<Groups> groups;  // node's answer
    };
    // In the first case "b" fails the branch (a), so group 1 is unset when \1 is tried; \1 matches
    // empty and "b" follows. In (a\1) the reference stands inside its own group, which is still
    // open, and is empty for the same reason.
    const Case cases[] = {
        {"(a)|\\1b", "b", false, Groups{"b", std::nullopt}},
        {"(?:(a)|b)\\1", "b", false, Groups{"b", std::nullopt}},
        {"(a\\1)", "a", false, Groups{"a", "a"}},
        {"\\1(a)", "a", false, Groups{"a", "a"}},
        {"(a)\\1", "aa", false, Groups{"aa", "a"}},
        {"(a)\\1", "ab", false, std::nullopt},
        {"(a)\\1", "aA", true, Groups{"aA", "a"}},
        {"(?<x>a)\\k<x>", "aa", false, Groups{"aa", "a"}},
        {"(?<x>a)|\\k<x>b", "b", false, Groups{"b", std::nullopt}},
        {"(a)(b)?\\2c", "ac", false, Groups{"ac", "a", std::nullopt}},
        {"((a)|b)\\2", "b", false, Groups{"b", "b", std::nullopt}},
        {"(?<first>\\w+) (?<last>\\w+) \\k<first>", "ann lee ann", false, Groups{"ann lee ann", "ann", "lee"}},
    };
    for (const Case& c : cases) {
        const auto found = JSRegExp(c.pattern, c.ignoreCase).exec(c.text);
        // Stops the test on a mismatch, because the block below reads both optionals.
        ASSERT_EQ(found.has_value(), c.groups.has_value()) << c.pattern;
        if (found) {
            EXPECT_EQ(found->groups, *c.groups) << c.pattern;
        }
    }
    // A number beyond the last group, a name that no group has, and one name given to two groups.
    for (const char* pattern : {"\\2(a)", "\\k<y>(?<x>a)", "(?<x>a)(?<x>b)"}) {
        EXPECT_THROW(JSRegExp{pattern}, JSRegExp::InvalidPattern) << pattern;
    }
}

TEST(JSRegExpBounds, RunawaySearchesFailInsteadOfHangingOrTruncating) {
    // ICU 72 never returns from this one (node answers null at once).
    const JSRegExp lazyEmpty("x(?: *)*?y");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(lazyEmpty.exec("x  z"));
    EXPECT_FALSE(lazyEmpty.test("x  z"));
    EXPECT_EQ(lazyEmpty.replace("x  z", "-", false), "x  z");
    EXPECT_THROW(lazyEmpty.all("x  z"), JSRegExp::SearchFailed);
    // One generous limit covers the four calls together, so a search that does end but far too
    // late also fails the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    // The second search of the listing runs out of backtracking memory: the
    // listing fails rather than answering with the first match alone.
    std::string text = "c";
    for (int i = 0; i < 1'000'000; ++i) text += "ab";
    // The first search finds "c" at once. The next one starts behind it, consumes two million
    // letters and has to give them back one by one, looking for a "c" that never comes.
    const JSRegExp runs("(?:a|b)*c");
    EXPECT_EQ(runs.exec(text)->groups[0], "c");
    EXPECT_THROW(runs.all(text), JSRegExp::SearchFailed);
    EXPECT_THROW(runs.split(text), JSRegExp::SearchFailed);
    EXPECT_THROW(runs.replace(text, "-", true), JSRegExp::SearchFailed);
    // With the leading "c" cut off, the very first search is the runaway one, and exec reports no
    // match instead of throwing.
    EXPECT_FALSE(runs.exec(text.substr(1)));
}

TEST(JSRegExpConcurrency, SharedPatternAcrossThreads) {
    static const JSRegExp title("^(\\p{Lu}\\w*)(?: (\\p{Lu}\\w*))?");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const auto m = title.exec("Weekly Sync notes");
                // The threads just count wrong answers, and the one assertion runs on the main
                // thread after the joins. "notes" begins in lower case, so the optional second
                // word is "Sync".
                if (!m || m->groups != Groups{"Weekly Sync", "Weekly", "Sync"}) ++wrong;
            }
        });
    }
    // A std::thread destroyed while still joinable ends the program, so all four must be joined
    // before the vector goes.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orvane
