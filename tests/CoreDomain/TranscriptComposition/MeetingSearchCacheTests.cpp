#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "CoreDomain/TranscriptComposition/MeetingSearchCache.hpp"
#include "CoreJS/JSValue.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"

namespace orvane {
namespace {

MeetingSearchCache::Entry entryTitled(std::string title, std::size_t looks = 1) {
    MeetingSearchCache::Entry made;
    made.title = std::move(title);
    made.looks.resize(looks);
    return made;
}

std::string kept(MeetingSearchCache& cache, const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) {
        const auto entry = cache.find(id);
        out += (out.empty() ? "" : " ") + (entry ? std::string(entry->title()) : "-");
    }
    return out;
}

TEST(MeetingSearchCache, KeepsTheMeetingsUsedLast) {
    PosixCoreFileSystem files;
    MeetingSearchCache cache(files, 3);
    for (const char* id : {"a", "b", "c"}) cache.keep(id, entryTitled(std::string(id) + "1"));
    EXPECT_EQ(cache.size(), 3u);
    // Found, "a" is the one used last; "b" then goes first.
    EXPECT_TRUE(cache.find("a"));
    cache.keep("d", entryTitled("d1"));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(cache.find("b"));
    // Kept again, "c" is used last and takes the new entry; "a" goes next.
    cache.keep("c", entryTitled("c2"));
    cache.keep("e", entryTitled("e1"));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(kept(cache, {"a", "b", "c", "d", "e"}), "- - c2 d1 e1");
    cache.forget("d");
    cache.forget("unknown");
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(kept(cache, {"c", "d", "e"}), "c2 - e1");
    EXPECT_EQ(MeetingSearchCache::maximumMeetingsByDefault, 10'000u);
}

TEST(MeetingSearchCache, KeepsNoMoreLooksInAllThanItsBound) {
    PosixCoreFileSystem files;
    MeetingSearchCache cache(files, 100, 10);
    cache.keep("a", entryTitled("a", 4));
    cache.keep("b", entryTitled("b", 4));
    EXPECT_EQ(cache.looksKept(), 8u);
    // Past the bound, the meeting used longest ago goes.
    cache.keep("c", entryTitled("c", 3));
    EXPECT_EQ(kept(cache, {"a", "b", "c"}), "- b c");
    EXPECT_EQ(cache.looksKept(), 7u);
    // An entry kept again counts with its new looks only, and is the one used last.
    cache.keep("b", entryTitled("b2", 6));
    EXPECT_EQ(cache.looksKept(), 9u);
    cache.keep("b", entryTitled("b3", 8));
    EXPECT_EQ(kept(cache, {"b", "c"}), "b3 -");
    EXPECT_EQ(cache.looksKept(), 8u);
    // One larger than the bound is not kept, and pushes no other out.
    cache.keep("d", entryTitled("d", 11));
    EXPECT_EQ(kept(cache, {"b", "d"}), "b3 -");
    EXPECT_EQ(cache.looksKept(), 8u);
    // Kept again that large, a meeting loses its entry.
    cache.keep("b", entryTitled("b4", 11));
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.looksKept(), 0u);
    EXPECT_EQ(MeetingSearchCache::maximumLooksByDefault, 100'000u);
}

TEST(MeetingSearchCache, FindsTheTextOfOneTopLevelMember) {
    struct Case {
        const char* json;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases{
        {R"({"id":"x","transcript":{"a":[1,{"b":"}"}]},"z":null})", R"({"a":[1,{"b":"}"}]})"},
        {"{\n  \"transcript\" : [ \"\\\"]\" ] ,\n  \"n\": -1.5e3\n}\n", R"([ "\"]" ])"},
        {R"({"transcript":null})", "null"},
        {R"({"a":"x\\","transcript":"\\\"","b":"\\"})", R"("\\\"")"},
        {R"({"transcript":12})", "12"},
        {R"({"inner":{"transcript":1}})", std::nullopt},
        {R"({"transcript":1,"transcript":2})", std::nullopt},
        {R"({"trans\u0063ript":1})", std::nullopt},
        {R"({"transcript":{"open":1})", std::nullopt},
        {R"({"transcript":"open})", std::nullopt},
        {R"({"transcript":1} {})", std::nullopt},
        {R"({"transcript":1 "x":2})", std::nullopt},
        {R"([{"transcript":1}])", std::nullopt},
        {"{}", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<std::string_view> found = MeetingSearchCache::memberText(c.json, "transcript");
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.text) << c.json;
    }
    // Only an object this reader follows to its end lacks a member.
    for (const char* lacking : {"{}", " { } ", R"({"inner":{"transcript":1}})", R"({"transcripts":1})"}) {
        const MeetingSearchCache::Member found = MeetingSearchCache::member(lacking, "transcript");
        EXPECT_TRUE(found.followed && !found.text) << lacking;
    }
    for (const char* unfollowed : {"", "[]", "{", "{} {}", R"({"trans\u0063ript":1})", R"({"a":1,})"}) {
        EXPECT_FALSE(MeetingSearchCache::member(unfollowed, "transcript").followed) << unfollowed;
    }
}

// A JSON text made at random from the bytes the walk over a value stops at
// (quotes, backslashes and brackets, in strings and out of them) and bytes
// it passes over, with runs of spaces that move them to every place of a
// sixteen-byte block.
std::string randomValue(std::mt19937& random, int depth) {
    const auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const auto spaces = [&] { return std::string(static_cast<std::size_t>(below(3) == 0 ? below(20) : 0), ' '); };
    const auto text = [&] {
        static const std::vector<std::string> pieces{"a",        "\\\"", "\\\\",    "{",   "}",
                                                     "[",        "]",    ",",       ":",   " ",
                                                     "\xC3\xA9", "\\n",  "\\u005c", "\\/", "xxxxxxxxxxxxxxx"};
        std::string out = "\"";
        for (int n = below(12); n > 0; --n)
            out += pieces[static_cast<std::size_t>(below(static_cast<int>(pieces.size())))];
        return out + "\"";
    };
    const int kind = depth >= 4 ? below(3) : below(5);
    if (kind == 0) return text();
    if (kind == 1) return std::to_string(below(100'000)) + (below(2) ? ".5e-3" : "");
    if (kind == 2) return below(2) ? "null" : "true";
    const bool object = kind == 3;
    std::string out = object ? "{" : "[";
    for (int n = below(6), first = 1; n > 0; --n, first = 0) {
        if (!first) out += spaces() + ",";
        out += spaces();
        if (object) out += text() + spaces() + ":" + spaces();
        out += randomValue(random, depth + 1) + spaces();
    }
    return out + (object ? "}" : "]");
}

// Wherever its bytes fall, a member's value is found whole, and a value cut
// short is never taken for one.
TEST(MeetingSearchCache, FindsAMemberWhereverItsBytesFall) {
    std::mt19937 random(145);
    for (int round = 0; round < 3'000; ++round) {
        const std::string value = randomValue(random, 1 + static_cast<int>(random() % 3));
        const std::string before = "{" + std::string(random() % 17, ' ') + R"("id":")" +
                                   std::string(random() % 17, 'x') + R"(","transcript":)";
        const std::string json = before + value + R"(,"after":)" + randomValue(random, 2) + "}";
        ASSERT_NO_THROW(JSValue::parse(json)) << json;
        const std::optional<std::string_view> found = MeetingSearchCache::memberText(json, "transcript");
        ASSERT_TRUE(found) << json;
        EXPECT_EQ(*found, value) << json;
        // Cut anywhere inside the value, the object has no end.
        const std::size_t cut = before.size() + 1 + random() % value.size();
        if (cut < before.size() + value.size() && (value[0] == '{' || value[0] == '[' || value[0] == '"')) {
            EXPECT_FALSE(MeetingSearchCache::memberText(json.substr(0, cut), "transcript")) << json.substr(0, cut);
        }
    }
}

// The last top-level member found walking back from the end: the text the
// parser keeps, or nothing when the walk cannot tell (the tail cut before
// the member, a name it leaves to the parser).
TEST(MeetingSearchCache, FindsTheLastTopLevelMemberFromTheEnd) {
    struct Case {
        const char* tail;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases{
        {R"({"transcript":{"a":"}"},"enrichment":{"speakers":{"suggestion":null}}})",
         R"({"speakers":{"suggestion":null}})"},
        {"{\n  \"enrichment\" : [ \"\\\"]\" , {\"x\":1} ] ,\n  \"n\": -1.5e3\n}\n", R"([ "\"]" , {"x":1} ])"},
        // A repeated member: the parser keeps the last value.
        {R"({"enrichment":1,"enrichment":{"b":2}})", R"({"b":2})"},
        // Text that looks like the member inside a later string is walked over.
        {R"({"enrichment":true,"note":"\",\"enrichment\":false"})", "true"},
        {R"({"enrichment":"\\","z":"a\\\"b"})", R"("\\")"},
        {R"({"enrichment":null})", "null"},
        // A tail cut inside an earlier member still shows the last whole.
        {R"(","enrichment":1})", "1"},
        // The walk meets a string or a number it cannot see whole.
        {R"(nrichment":1})", std::nullopt},
        {R"(\"x","z":1})", std::nullopt},
        {R"(:12})", std::nullopt},
        // Names the parser reads as other texts are left to it.
        {R"({"enrichment":1,"enrichm\u0065nt":2})", std::nullopt},
        {"{\"enrichment\":1,\"\xC3\xA9\":2}", std::nullopt},
        {R"({"inner":{"enrichment":1}})", std::nullopt},
        {R"({"enrichment":1}])", std::nullopt},
        {"{}", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const MeetingSearchCache::Member found = MeetingSearchCache::lastMember(c.tail, "enrichment");
        EXPECT_EQ(found.followed, c.text.has_value()) << c.tail;
        EXPECT_EQ(found.text ? std::optional<std::string>(*found.text) : std::nullopt, c.text) << c.tail;
    }
}

}  // namespace
}  // namespace orvane
