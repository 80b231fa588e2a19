#include <gtest/gtest.h>

#include <functional>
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

// A kept entry gives back what the search made of the meeting: each look's
// path and what it saw, the title, the row and the start the listing must
// show.
TEST(MeetingSearchCache, KeepsAnEntryPackedAsItWasMade) {
    const std::string id = "00000000-0000-4000-8000-000000000001";
    CoreFileMetadata seen;
    seen.device = 7;
    seen.inode = 1ull << 40;
    seen.mode = 0100600;
    seen.size = 98'812;
    seen.modifiedMs = 1'767'254'400'123.25;
    seen.changedMs = 1'767'254'400'456.5;
    seen.links = 1;
    MeetingSearchCache::Entry made;
    made.looks = {{id + "/manifest.json", seen},
                  {id + "/transcript.json", std::nullopt},
                  {"elsewhere/" + id + "/x.json", seen},
                  {id + "/transcript-revisions/r.json", seen}};
    made.title = "Weekly \"sync\" \u00e9";
    made.base =
        *JSValue::parse(R"({"entry":{"id":"a","durationMs":1.5e-7,"tags":[],"n":null},"transcriptSha256":"ab"})")
             .object();
    made.transcript = 3;
    made.transcriptMember = true;
    made.unavailable = true;
    const auto packed = MeetingSearchCache::Packed::pack(id, made);
    ASSERT_TRUE(packed);
    ASSERT_EQ(packed->lookCount(), made.looks.size());
    for (std::size_t at = 0; at < made.looks.size(); ++at) {
        const MeetingSearchCache::Look look = packed->look(id, at);
        EXPECT_EQ(look.relative, made.looks[at].relative);
        EXPECT_EQ(look.metadata.has_value(), made.looks[at].metadata.has_value()) << at;
        EXPECT_TRUE(packed->sameAs(at, made.looks[at].metadata)) << at;
    }
    // Every part of a look it compares tells another file.
    for (const auto& change : std::vector<std::function<void(CoreFileMetadata&)>>{
             [](CoreFileMetadata& m) { ++m.device; }, [](CoreFileMetadata& m) { ++m.inode; },
             [](CoreFileMetadata& m) { m.mode = 0100644; }, [](CoreFileMetadata& m) { ++m.size; },
             [](CoreFileMetadata& m) { m.modifiedMs += 0.25; }, [](CoreFileMetadata& m) { m.changedMs += 0.25; },
             [](CoreFileMetadata& m) { m.links = 2; }}) {
        CoreFileMetadata other = seen;
        change(other);
        EXPECT_FALSE(packed->sameAs(0, other));
    }
    EXPECT_FALSE(packed->sameAs(0, std::nullopt));
    EXPECT_FALSE(packed->sameAs(1, seen));
    EXPECT_EQ(packed->title(), made.title);
    EXPECT_EQ(JSValue(packed->base()).compact(), JSValue(made.base).compact());
    EXPECT_EQ(packed->transcript(), std::optional<std::size_t>(3));
    EXPECT_TRUE(packed->transcriptMember() && packed->unavailable());
    EXPECT_FALSE(packed->incomplete() || packed->failureMarkUnsaved());

    struct Start {
        std::optional<JSValue> read;
        std::optional<JSValue> listed;
        bool same;
    };
    const std::vector<Start> starts{
        {std::nullopt, std::nullopt, true},
        {std::nullopt, JSValue("2026-01-01T08:00:00.000Z"), false},
        {JSValue("2026-01-01T08:00:00.000Z"), JSValue("2026-01-01T08:00:00.000Z"), true},
        {JSValue("2026-01-01T08:00:00.000Z"), JSValue("2026-01-01T08:00:00.001Z"), false},
        {JSValue("2026-01-01T08:00:00.000Z"), std::nullopt, false},
        {JSValue(""), JSValue(""), true},
        {JSValue(12), JSValue(12), true},
        {JSValue(12), JSValue("12"), false},
        {JSValue("12"), JSValue(12), false},
        {JSValue(nullptr), JSValue(nullptr), true},
        {JSValue(nullptr), std::nullopt, false},
    };
    for (const Start& start : starts) {
        MeetingSearchCache::Entry dated = made;
        dated.startedAt = start.read;
        const auto kept = MeetingSearchCache::Packed::pack(id, dated);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->startedAs(start.listed ? &*start.listed : nullptr), start.same)
            << (start.read ? start.read->compact() : "absent") << " "
            << (start.listed ? start.listed->compact() : "absent");
        EXPECT_EQ(kept->title(), made.title);
    }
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
