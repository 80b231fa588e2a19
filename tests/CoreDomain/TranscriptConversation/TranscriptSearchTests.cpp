/*
 * Drives the transcript search through tables of cases and checks what it finds, counts and
 * refuses. Queries are first cleaned up, then folded and matched, with offsets reported in UTF-16
 * units of the unfolded text; passages are searched either in blocks joined by time or, when a
 * conversation is passed, turn by turn. Two shortcuts, a total counted without building matches
 * and a byte test that rules texts out, are held to the answers of the full search. Each test
 * builds its own segments, so the tests can run in any order, and most loops stream the case name
 * so that a failure points to its row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "CoreDomain/TranscriptConversation/TranscriptConversation.hpp"
#include "CoreDomain/TranscriptConversation/TranscriptSearch.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace {

using namespace speaker_fixtures;
namespace search = TranscriptSearch;
using Ranges = std::vector<search::Range>;
using Segments = std::vector<SpeakerSegment>;
using Turns = std::vector<ConversationTurnRef>;

// Refusals are compared by their whole message, so a change of wording in the search code has to
// be made here as well.
const std::string badQuery = "Use a search phrase of 200 characters or fewer without control characters.";
const std::string badPage = "Choose a valid search result page.";

// Turns a refusal into a value that can be compared. A call that returns normally gives nullopt,
// which equals no message, so a missing refusal fails the expectation. Exceptions of other types
// pass through and fail the test.
std::optional<std::string> refusal(auto&& call) {
    try {
        call();
    } catch (const TranscriptSearchError& error) {
        return error.message();
    }
    return std::nullopt;
}

// The count is of copies, not of bytes or units: 100 copies of U+1F600 are 400 bytes of UTF-8 but
// 200 UTF-16 units.
std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int k = 0; k < times; ++k) out += text;
    return out;
}

TEST(TranscriptSearchQuery, NormalizesAndChecks) {
    struct Case {
        const char* name;
        // None means the value is absent and is passed as a null pointer. That differs from
        // JSValue(nullptr), which is a value that is present and null; both are refused.
        std::optional<JSValue> value;
        std::optional<std::string> normalized;  // none: refused
    };
    // The limit counts UTF-16 units before trimming: 100 emoji make exactly 200 units and pass,
    // one more letter makes 201, and 200 letters with a trailing space are refused too. Tab and
    // line break count as white space, while U+0000, U+007F and U+0085 are refused. The text with
    // U+0000 needs its explicit length of 3, or the string would stop at the zero.
    const std::vector<Case> cases = {
        {"spaces around and between", JSValue("  two   words  "), "two words"},
        {"a tab and a line break", JSValue("two\t\nwords"), "two words"},
        {"only white space", JSValue(" \t "), ""},
        {"200 units", JSValue(std::string(200, 'a')), std::string(200, 'a')},
        {"201 units", JSValue(std::string(201, 'a')), std::nullopt},
        {"100 characters beyond the BMP", JSValue(repeated("\U0001F600", 100)), repeated("\U0001F600", 100)},
        {"and one more unit", JSValue(repeated("\U0001F600", 100) + "a"), std::nullopt},
        {"201 units counted before trimming", JSValue(std::string(200, 'a') + " "), std::nullopt},
        {"U+0000", JSValue(std::string("a\0b", 3)), std::nullopt},
        {"U+0085", JSValue("a\u0085b"), std::nullopt},
        {"U+007F", JSValue("a\x7F"), std::nullopt},
        {"a format character", JSValue("a\u200Bb"), "a\u200Bb"},
        {"null", JSValue(nullptr), std::nullopt},
        {"a number", JSValue(3), std::nullopt},
        {"absent", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // Points into the case itself, so it stays valid for this turn of the loop.
        const JSValue* value = c.value ? &*c.value : nullptr;
        if (c.normalized) {
            EXPECT_EQ(search::normalize(value), *c.normalized) << c.name;
        } else {
            EXPECT_EQ(refusal([&] { search::normalize(value); }), badQuery) << c.name;
        }
    }
    // Unlike normalize, collapse does not trim: a run at either end shrinks to one space and
    // stays. U+3000 and U+2028 belong to such runs.
    EXPECT_EQ(search::collapse(" a \u3000\u2028 b "), " a b ");
    EXPECT_EQ(search::collapse(""), "");
}

TEST(TranscriptSearchQuery, RangesFoldCaseSigmaAndWhiteSpace) {
    struct Case {
        const char* name;
        const char* text;
        const char* query;
        // Half-open ranges, start included and end not, in UTF-16 units of the text as given, not
        // of its folded form.
        Ranges expected;
    };
    // In "say Two\nWORDS now" the match starts after four units and covers nine, giving 4 to 13.
    // In "aaaa" the search goes on from the end of a match, so 1 to 3 is not reported. The emoji
    // takes two units and the space one, which puts "Ab" at 3. Three U+0130 fold to six units; the
    // match over folded units 1 to 3 covers characters 0 and 1, and the next candidate, at folded
    // unit 3, would start inside character 1 again and is dropped.
    const std::vector<Case> cases = {
        {"a line break, any case", "say Two\nWORDS now", "two words", {{4, 13}}},
        {"several spaces covered", "two   words", "TWO WORDS", {{0, 11}}},
        {"every occurrence, apart", "aaaa", "aa", {{0, 2}, {2, 4}}},
        {"capital, small and final sigma",
         "\u039F\u0394\u039F\u03A3 \u03BF\u03B4\u03BF\u03C3 \u03BF\u03B4\u03BF\u03C2",
         "\u03BF\u03B4\u03BF\u03C2",
         {{0, 4}, {5, 9}, {10, 14}}},
        {"offsets count units beyond the BMP", "\U0001F600 Ab", "ab", {{3, 5}}},
        {"no accent folding", "caf\u00E9", "cafe", {}},
        // U+0130 folds to i and a combining dot, both from one character.
        {"both units of U+0130 map to it", "x\u0130y", "i\u0307", {{1, 2}}},
        {"no range starts inside the character where the last one ended", "\u0130\u0130\u0130", "\u0307i", {{0, 2}}},
        {"an empty query", "text", "", {}},
        {"a query longer than the text", "ab", "abc", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(search::ranges(c.text, c.query), c.expected) << c.name;

    // The last argument is where the search begins. An empty needle is found there as long as the
    // position is not past the end: 3 is accepted for three units, 4 is not. Starting at 2 in
    // "abcabc" skips the match at 1 and finds the one at 4.
    EXPECT_EQ(search::indexOf(u"abc", u"", 3), 3);
    EXPECT_EQ(search::indexOf(u"abc", u"", 4), std::nullopt);
    EXPECT_EQ(search::indexOf(u"abcabc", u"bc", 2), 4);
    EXPECT_EQ(search::indexOf(u"abc", u"bc", 2), std::nullopt);

    // The folded text carries two arrays that lead each folded unit back to the original. The two
    // spaces become one unit covering 1 to 3, and U+0130 becomes two units that both cover 3 to 4,
    // so a match on either one marks the whole character.
    const search::Searchable folded = search::searchable(u"A  \u0130");
    EXPECT_EQ(folded.folded, u"a i\u0307");
    EXPECT_EQ(folded.starts, (std::vector<std::int64_t>{0, 1, 3, 3}));
    EXPECT_EQ(folded.ends, (std::vector<std::int64_t>{1, 3, 4, 4}));
}

// Matches as "<segmentIds joined by +> <startMs>-<endMs>".
std::vector<std::string> found(const search::Page& page) {
    std::vector<std::string> out;
    for (const JSValue& match : page.matches) {
        std::string ids;
        // The plus sign goes between ids, not before the first: s1 and s2 give "s1+s2". The
        // members are dereferenced unchecked, so a match must have all of those read here.
        for (const JSValue& id : *match["segmentIds"]->array()) ids += (ids.empty() ? "" : "+") + *id.string();
        out.push_back(ids + " " + std::to_string(static_cast<int>(*match["startMs"]->number())) + "-" +
                      std::to_string(static_cast<int>(*match["endMs"]->number())));
    }
    return out;
}

// One turn of the given parts.
ConversationTurnRef turnOf(std::vector<ConversationPartRef> parts) {
    auto turn = std::make_shared<ConversationTurn>();
    turn->parts = std::move(parts);
    return turn;
}

// One turn per segment, each of its whole text.
Turns turnsPerSegment(const Segments& segments) {
    Turns turns;
    for (const auto& part : TranscriptConversation::parts(segments)) turns.push_back(turnOf({part}));
    return turns;
}

TEST(TranscriptSearch, FindsPassagesOfBlocksAndTurns) {
    // Shortens the tables to microphone passages; final unless said otherwise, since finality
    // decides whether a passage can be matched.
    const auto mic = [](const char* id, double startMs, double endMs, const char* text, bool isFinal = true) {
        return passage(id, "microphone", startMs, endMs, text, std::nullopt, isFinal);
    };
    // The query's words are split between the end of s1 and the start of s2, so it can be found
    // only if the two are joined. The next two lists change just the times: a gap of 1,000 ms
    // instead of 800, and an end one millisecond past 30 s.
    const Segments joined = {mic("s1", 0, 5'000, "alpha beta"), mic("s2", 5'800, 9'000, "gamma delta")};
    const Segments apart = {mic("s1", 0, 5'000, "alpha beta"), mic("s2", 6'000, 9'000, "gamma delta")};
    const Segments tooLong = {mic("s1", 0, 5'000, "alpha beta"), mic("s2", 5'800, 30'001, "gamma delta")};
    Segments overlapped = joined;
    // Lies inside s2's time, 5,800 to 9,000, but comes from the other source, which is enough to
    // keep s1 and s2 from joining.
    overlapped.push_back(passage("o", "system-audio", 6'000, 6'500, "zeta"));
    const Segments twice = {mic("s1", 0, 5'000, "beta gamma and beta gamma")};
    // Both passages hold the query, so the result shows which one was looked at: without turns s1
    // is still found, but one turn holding both finds nothing.
    const Segments notFinal = {mic("s1", 0, 5'000, "alpha beta gamma"), mic("s2", 5'800, 9'000, "beta gamma", false)};
    const Segments bothWords = {mic("s1", 0, 1'000, "beta gamma one"), mic("s2", 1'500, 2'000, "beta gamma two")};
    // Turns given latest first.
    const Segments laterFirst = {mic("s1", 0, 1'000, "beta gamma one"), mic("s2", 8'000, 9'000, "beta gamma two")};
    Turns reversed = turnsPerSegment(laterFirst);
    std::swap(reversed[0], reversed[1]);
    const Turns bothInOne = {turnOf(TranscriptConversation::parts(bothWords))};
    const Turns notFinalTurn = {turnOf(TranscriptConversation::parts(notFinal))};
    // An empty conversation is not the same as none at all: the null pointer asks for a search of
    // blocks, an empty list has no turns to search.
    const Turns none;

    struct Case {
        const char* name;
        Segments segments;
        // None makes the loop pass a null pointer; a list, even an empty one, is passed by
        // address.
        std::optional<Turns> conversation;
        std::vector<std::string> matches;
    };
    const std::vector<Case> cases = {
        {"final passages 800 ms apart join", joined, std::nullopt, {"s1+s2 0-9000"}},
        {"1,000 ms apart they do not", apart, std::nullopt, {}},
        {"nor past 30 s from the block's start", tooLong, std::nullopt, {}},
        {"nor beside an overlapping passage of the other source", overlapped, std::nullopt, {}},
        {"a block holding the query twice gives one match", twice, std::nullopt, {"s1 0-5000"}},
        {"as one turn of one segment too", twice, turnsPerSegment(twice), {"s1 0-5000"}},
        {"a turn of two segments, once in each, gives two", bothWords, bothInOne, {"s1 0-1000", "s2 1500-2000"}},
        {"a non-final passage is never matched", notFinal, std::nullopt, {"s1 0-5000"}},
        {"and hides its whole turn", notFinal, notFinalTurn, {}},
        {"matches by start time whatever the turn order", laterFirst, reversed, {"s1 0-1000", "s2 8000-9000"}},
        {"an empty conversation finds nothing", joined, none, {}},
    };
    for (const Case& c : cases) {
        // The query comes with odd spacing and mixed case, so every row also relies on normalizing
        // and folding before it can match "beta gamma".
        const search::Page page =
            search::search(c.segments, "  Beta \n GAMMA ", 0, 50, c.conversation ? &*c.conversation : nullptr);
        EXPECT_EQ(found(page), c.matches) << c.name;
        EXPECT_EQ(page.total, static_cast<std::int64_t>(c.matches.size())) << c.name;
    }
}

// Passages of ASCII text are tested cheaply before they are folded; the
// answers are those of the full folding.
TEST(TranscriptSearch, AsciiPassagesMatchAsFolded) {
    struct Case {
        const char* name;
        const char* text;
        const char* query;
        // There is one passage per case, so this is 1 or 0 however often the query occurs in it.
        std::int64_t total;
    };
    // Folding can cross the ASCII border in one direction and not the other: U+212A becomes a
    // plain k and so matches ASCII text, while U+0130 becomes i with a combining dot and does not
    // match a plain i. In the boundary case, fifteen characters come before "BUDGET", so its B is
    // the last of the first sixteen bytes and the rest falls in the next group. The near misses
    // also show that a match may sit inside a longer word, here "budgeT0".
    const std::vector<Case> cases = {
        {"case", "The BUDGET", "budget", 1},
        {"a shorter word", "the budge", "budget", 0},
        {"white-space runs inside the match", "the  Budget\t\nplan", "budget plan", 1},
        {"a query whose words are apart in the text", "budget and plan", "budget plan", 0},
        {"a Kelvin sign folds to k", "Kelvin", "\u212Aelvin", 1},
        {"U+0130 folds beyond ASCII", "istanbul", "\u0130stanbul", 0},
        {"and matches its own folding", "\u0130stanbul", "i\u0307stanbul", 1},
        {"a sharp s stays itself", "ss", "\u00DF", 0},
        {"text beyond ASCII elsewhere", "caf\u00E9 budget", "BUDGET", 1},
        // Longer texts are looked through sixteen bytes at a time.
        {"past the first sixteen bytes", "a long line of words before the Budget", "budget", 1},
        {"across a sixteen-byte boundary", "0123456789abcdeBUDGET and more words", "budget", 1},
        {"near misses before it", "budgeX Budge budge0 budgeT0 budge", "budget", 1},
        {"only its first letters at the end", "................................bud", "budget", 0},
        {"beyond ASCII after sixteen bytes", "0123456789abcdefcaf\u00E9 budge", "BUDGET", 0},
        {"a digit first", "room 0123456789abcdef 42b", "42B", 1},
        {"nothing alike", "0123456789abcdef0123456789abcdef", "budget", 0},
    };
    for (const Case& c : cases) {
        const Segments segments = {passage("s1", "microphone", 0, 1'000, c.text)};
        EXPECT_EQ(search::search(segments, c.query, 0, 50, nullptr).total, c.total) << c.name;
    }
}

// The total counted over views is search's, whatever the texts: blocks
// joined or apart by gaps, overlaps and sources, passages that are not final,
// white space of every kind, letters beyond ASCII and queries that fold.
TEST(TranscriptSearch, DialogueTotalIsTheSearchTotal) {
    const std::vector<std::string> words = {"budget",
                                            "Budget",
                                            "BUDGET",
                                            "plan",
                                            "PLAN",
                                            "caf\u00E9",
                                            "CAF\u00C9",
                                            "\u0130stanbul",
                                            "istanbul",
                                            "\u03A3\u0391\u03A3",
                                            "kelvin",
                                            "budge",
                                            "t",
                                            "the",
                                            "a\u00A0budget",
                                            "plan\tbudget",
                                            "  ",
                                            "\u2028",
                                            ""};
    const std::vector<std::string> queries = {
        "budget",         "BUDGET plan", "plan budget",   "caf\u00E9", "\u212Aelvin", "\u03C3\u03B1\u03C2",
        "i\u0307stanbul", "t",           "budget budget", " \t "};
    // The fixed seed gives repeated runs of the same build the same texts, so the round and query
    // in a failure message are enough to find the case again.
    std::mt19937 random(7);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    for (int round = 0; round < 300; ++round) {
        Segments segments;
        std::vector<search::PlainSegment> plain;
        double at = 0;
        const std::size_t count = 1 + pick(8);
        for (std::size_t k = 0; k < count; ++k) {
            // A text has up to three words followed by one or two spaces, and sometimes a last
            // word with none, so it can be empty, blank, or start or end in white space.
            std::string text = pick(5) == 0 ? " " : "";
            for (std::size_t w = pick(4); w > 0; --w) text += words[pick(words.size())] + (pick(3) ? " " : "  ");
            if (pick(4) == 0) text += words[pick(words.size())];
            // Gaps that join, gaps too long to join, and overlaps.
            const double gaps[] = {0, 100, 900, 901, 2'000};
            // The added 1 keeps start times strictly rising. Even if the next passage counts from
            // this one's start and the gap is 0, it starts 1 ms later; equal starts would make
            // dialogueTotal give no answer.
            at += gaps[pick(5)] + 1;
            // About one passage in six is by itself longer than the 30 s a block may span; the
            // others last 500 to 1,400 ms.
            const double length = pick(6) == 0 ? 31'000 : 500 + 100 * static_cast<double>(pick(10));
            const double end = at + length;
            const bool isFinal = pick(8) != 0;
            segments.push_back(passage("s" + std::to_string(k), pick(3) ? "microphone" : "system-audio", at, end, text,
                                       std::nullopt, isFinal));
            // Mostly one after another; some overlap the next.
            const std::size_t next = pick(8);
            // 0 starts the next passage from this one's start, 1 from 200 ms before its end, and
            // the rest from its end; the gap is then added on top.
            at = next == 0 ? segments.back().startMs : next == 1 ? end - 200 : end;
        }
        // Runs only after segments has stopped growing, because push_back may move the strings and
        // would leave views of them dangling.
        for (const SpeakerSegment& segment : segments) {
            plain.push_back(
                {segment.id, segment.source, segment.startMs, segment.endMs, segment.text, segment.isFinal});
        }
        for (const std::string& query : queries) {
            // A limit of 0 asks for the count alone. The blank query is included as well and must
            // give a total of 0, not nullopt.
            const std::int64_t expected = search::search(segments, query, 0, 0, nullptr).total;
            EXPECT_EQ(search::dialogueTotal(plain, query), std::optional(expected))
                << "round " << round << ", " << query;
        }
    }
    // Equal start times need collation: left to search.
    const std::vector<search::PlainSegment> tied = {{"s1", "microphone", 0, 100, "budget", true},
                                                    {"s2", "system-audio", 0, 100, "budget", true}};
    // nullopt means that no total was worked out, which a caller must not read as zero matches.
    EXPECT_EQ(search::dialogueTotal(tied, "budget"), std::nullopt);
}

// JSON bytes ruled out only when ASCII, without escapes and without the
// query's longest piece in any case; whatever they rule out, the search of
// their text finds nothing.
TEST(TranscriptSearch, BytesThatCannotHoldTheQuery) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* query;
        // True says only that the bytes could not be ruled out, not that the query is there.
        bool holds;
    };
    const std::vector<Case> cases = {
        {"the word in another case", R"({"text":"The BUDGET is late"})", "budget", true},
        {"a shorter word", R"({"text":"the budge t"})", "budget", false},
        {"the longest piece missing", R"({"text":"the plan"})", "budget plan", false},
        {"both pieces", R"({"text":"budget  plan"})", "budget plan", true},
        {"an escape", R"({"text":"bud\u0067et"})", "budget", true},
        {"a byte beyond ASCII", "{\"text\":\"caf\xC3\xA9 plan\"}", "budget", true},
        {"a query beyond ASCII", R"({"text":"cafe"})", "caf\u00e9", false},
        {"and a text beyond ASCII", "{\"text\":\"CAF\xC3\x89\"}", "caf\u00e9", true},
        {"a Kelvin sign folds into ASCII", R"({"text":"Kelvin"})", "\u212Aelvin", true},
        {"white space only", R"({"text":"budget"})", " \t ", false},
        {"in a member name only", R"({"budget":"none"})", "budget", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(search::mayHold(c.bytes, c.query), c.holds) << c.name;
        const JSValue parsed = JSValue::parse(c.bytes);
        const JSValue* text = parsed["text"];
        // Checked in one direction only. A true answer may be a false alarm, as for the text with
        // a byte beyond ASCII that has no "budget" in it, but false must mean that the search
        // finds nothing.
        if (!c.holds && text) {
            const Segments segments = {passage("s1", "microphone", 0, 1'000, *text->string())};
            EXPECT_EQ(search::search(segments, c.query, 0, 50, nullptr).total, 0) << c.name;
        }
    }
}

TEST(TranscriptSearch, MatchObjectsAndSnippets) {
    const std::string before(100, 'x');
    const Segments segments = {
        passage("near", "microphone", 0, 1'000, "the Budget is ready, budget"),
        passage("far", "system-audio", 2'000, 3'000, before + " the budget\tplan and more"),
    };
    const search::Page page = search::search(segments, "budget", 0, 50, nullptr);
    ASSERT_EQ(page.matches.size(), 2u);
    // Compared as text, so the order of the members matters too. Two occurrences in one block give
    // one match with two highlights, at 4 to 10 and 21 to 27.
    EXPECT_EQ(page.matches[0].compact(),
              R"({"source":"microphone","segmentId":"near","segmentIds":["near"],"startMs":0,"endMs":1000,)"
              R"("snippet":"the Budget is ready, budget","highlights":[{"start":4,"end":10},{"start":21,"end":27}]})");
    // 75 units before the match, one ellipsis, every highlight shifted by 1.
    const JSValue& far = page.matches[1];
    // "budget" starts at unit 105, so the window opens at 30 and keeps 70 of the 100 x's. With the
    // five units of " the " that makes 75, and the ellipsis moves the highlight to 76. The tab has
    // become a single space in the snippet.
    const std::string snippet = *far["snippet"]->string();
    EXPECT_EQ(snippet, "\u2026" + std::string(70, 'x') + " the budget plan and more");
    EXPECT_EQ(far["highlights"]->compact(), R"([{"start":76,"end":82}])");

    // The window's ends keep surrogate pairs whole.
    const std::u16string emoji = u"\U0001F600";
    // The x stands at unit 80, after 40 pairs. Counting back 75 units gives 5, the second half of
    // a pair, so the window opens at 4 instead: 76 units and the ellipsis put the highlight at 77.
    std::u16string text;
    for (int k = 0; k < 40; ++k) text += emoji;
    text += u"x";
    for (int k = 0; k < 60; ++k) text += emoji;
    const auto [cut, marks] = search::excerpt(text, {80, 81}, "X");
    EXPECT_EQ(cut.find("\uFFFD"), std::string::npos);
    EXPECT_TRUE(cut.starts_with("\u2026\U0001F600"));
    EXPECT_TRUE(cut.ends_with("\U0001F600\u2026"));
    EXPECT_EQ(JSValue(marks).compact(), R"([{"start":77,"end":78}])");
    // excerpt checks its query by the same rule as the search, so it cannot be used to get past
    // the length limit.
    EXPECT_EQ(refusal([&] { search::excerpt(text, {80, 81}, std::string(201, 'a')); }), badQuery);
}

TEST(TranscriptSearch, PagesAndRefusals) {
    Segments many;
    for (int k = 0; k < 60; ++k) {
        // Each passage ends 1,500 ms before the next begins, too far apart to join, so the 60
        // passages give 60 separate matches.
        many.push_back(passage("s" + std::to_string(k), "microphone", 2'000.0 * k, 2'000.0 * k + 500, "the word"));
    }
    const search::Page all = search::search(many, "word", 0, 50, nullptr);
    EXPECT_EQ(all.total, 60);
    EXPECT_EQ(all.matches.size(), 50u);
    // The offset counts matches, not pages: skipping 50 leaves s50 to s59. The total would still
    // be 60, as it does not depend on the page.
    const search::Page rest = search::search(many, "word", 50, 50, nullptr);
    ASSERT_EQ(rest.matches.size(), 10u);
    EXPECT_EQ(*rest.matches[0]["segmentId"]->string(), "s50");
    const search::Page countOnly = search::search(many, "word", 0, 0, nullptr);
    EXPECT_EQ(countOnly.total, 60);
    EXPECT_TRUE(countOnly.matches.empty());

    Segments duplicated = many;
    duplicated.push_back(many[3]);
    const Segments one = {passage("a", "microphone", 0, 1'000, "one two three")};
    Segments stale = one;
    // Changed only in this copy; the conversation is built from the unchanged list. The query
    // "one" is still in both texts, so the refusal comes from comparing the units and not from a
    // failed search.
    stale[0].units = JSText::units("one two thre");
    const Turns conversation = turnsPerSegment(one);
    Segments nowNotFinal = one;
    nowNotFinal[0].isFinal = false;
    // A copy is changed, because the original part still belongs to the conversation used by other
    // rows. The text has 13 units, so an end of 99 lies well outside it.
    auto outside = std::make_shared<ConversationPart>(*conversation[0]->parts[0]);
    outside->end = 99;
    const Turns outsideTurns = {turnOf({outside})};
    // Id, times and text are the same as in the list searched; only the source differs. A part
    // therefore finds its segment by source as well as id.
    const Turns otherSource = turnsPerSegment({passage("a", "system-audio", 0, 1'000, "one two three")});

    struct Case {
        const char* name;
        // A reference to one of the lists above, as the conversation is a pointer to one; they
        // live until the test ends, so the cases may use them throughout.
        const Segments& segments;
        std::string query;
        std::int64_t offset;
        std::int64_t limit;
        const Turns* conversation;
        std::string message;
    };
    // Limits from 0 to 50 and offsets from 0 are accepted. The row with both a long query and
    // offset -1 fixes the order of the checks: the query's message wins.
    const std::vector<Case> cases = {
        {"limit 51", many, "word", 0, 51, nullptr, badPage},
        {"limit -1", many, "word", 0, -1, nullptr, badPage},
        {"offset -1", many, "word", -1, 10, nullptr, badPage},
        {"a control character", many, "wo\x01rd", 0, 10, nullptr, badQuery},
        {"the query is checked before the page", many, std::string(201, 'a'), -1, 10, nullptr, badQuery},
        {"duplicate source identities", duplicated, "word", 0, 10, nullptr,
         "Transcript source identities must be unique."},
        {"other units than its segment", stale, "one", 0, 10, &conversation,
         "The conversation does not match its transcript source."},
        {"other finality than its segment", nowNotFinal, "one", 0, 10, &conversation,
         "The conversation does not match its transcript source."},
        {"a range outside its segment", one, "one", 0, 10, &outsideTurns,
         "The conversation does not match its transcript source."},
        {"a segment that is not there", one, "one", 0, 10, &otherSource,
         "The conversation does not match its transcript source."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal([&] { search::search(c.segments, c.query, c.offset, c.limit, c.conversation); }), c.message)
            << c.name;
    }
    // White space alone finds nothing before the sources are looked at.
    const search::Page blank = search::search(duplicated, " \t ", 0, 10, nullptr);
    // The same duplicated list is refused in the table above as soon as the query has a word in
    // it.
    EXPECT_EQ(blank.total, 0);
    EXPECT_TRUE(blank.matches.empty());
}

}  // namespace
}  // namespace orvane
