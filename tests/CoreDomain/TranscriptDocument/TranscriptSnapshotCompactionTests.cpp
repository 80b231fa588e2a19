/*
 * Checks how the snapshot store shrinks speaker, chapter and topic states to what a stored
 * transcript still needs. Small builders make states that mix entries worth keeping with entries
 * that must go, and the tests compare what survives, in which order, and under which keys. A state
 * with a suggestion must still hold that attempt in a finished form, and for speakers also the
 * attempts it was derived from, or compaction fails. The last test runs the three together through
 * the single entry point that also filters the list of issues.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/TranscriptDocument/TranscriptSnapshotStore.hpp"
#include "TranscriptEnrichmentFixtures.hpp"

namespace orvane {
namespace {

namespace bf = builder_fixtures;
using Store = TranscriptSnapshotStore;
using enrichment_fixtures::snapshotFailure;

// Each attempt carries a message and a failure, so the tests can see compaction strip them. The
// recovery key is set only when one is given, which keeps first attempts free of it.
JSValue compactionAttempt(const std::string& id, const std::string& status = "completed",
                          JSValue recovery = JSValue(nullptr)) {
    JSObject attempt{{"id", JSValue(id)},
                     {"status", JSValue(status)},
                     {"transcriptSha256", JSValue(bf::transcriptSha)},
                     {"message", JSValue("failed once")},
                     {"failure", bf::json(R"({"code":"x"})")}};
    if (!recovery.isNull()) attempt.set("recovery", recovery);
    return JSValue(std::move(attempt));
}

// A speaker state whose suggestion c retried a and reused the sources of b.
JSValue speakerState(JSValue::Array attempts, std::optional<JSValue> suggestion) {
    // Of the three labels only Ana can survive: s9 is not among the speakers, and z is not among
    // the attempts. Of the two corrections, the one ending at 1000 matches the annotation and the
    // one ending at 900 does not.
    return JSObject{
        {"meetingId", JSValue(bf::meetingId)},
        {"labelVersion", JSValue(3)},
        {"attempts", JSValue(std::move(attempts))},
        {"labels", bf::json(R"([{"attemptId":"a","speakerId":"s1","label":"Ana"},)"
                            R"({"attemptId":"c","speakerId":"s9","label":"Gone"},)"
                            R"({"attemptId":"z","speakerId":"s1","label":"Other"}])")},
        {"speakers", bf::json(R"([{"id":"s1"}])")},
        {"annotations", bf::json(R"([{"source":"microphone","segmentId":"s1","startMs":0,"endMs":1000}])")},
        {"corrections",
         JSValue(JSValue::Array{bf::json(R"({"attemptId":"c","transcriptSha256":")" + bf::transcriptSha +
                                         R"(","source":"microphone","segmentId":"s1","startMs":0,"endMs":1000})"),
                                bf::json(R"({"attemptId":"c","transcriptSha256":")" + bf::transcriptSha +
                                         R"(","source":"microphone","segmentId":"s1","startMs":0,"endMs":900})")})},
        {"nameSuggestions", bf::json("[]")},
        {"suggestion", suggestion ? *suggestion : JSValue(nullptr)},
        {"activeAttemptId", JSValue("c")}};
}

// Ids come back in compact JSON form, so the string a reads as "a" with its quotes, and the
// expected lists must carry them too. An entry without an id stands for itself.
std::vector<std::string> ids(const JSValue& list) {
    std::vector<std::string> out;
    for (const JSValue& entry : *list.array()) out.push_back(entry["id"] ? entry["id"]->compact() : entry.compact());
    return out;
}

TEST(TranscriptSnapshotCompactionTest, SpeakersKeepTheirSourceHistory) {
    // Two kinds of link lead out of c: a through the retry and b through the reused source. Both
    // have to be followed to collect the history.
    const JSValue retry = bf::json(R"({"retryOf":"a","reusedSources":[{"attemptId":"b"}]})");
    const JSValue c = compactionAttempt("c", "completed", retry);
    // Also holds x, which nothing refers to, so it must be dropped. The status incomplete of a is
    // accepted as finished, unlike processing in a later row.
    const JSValue::Array three = {compactionAttempt("a", "incomplete"), compactionAttempt("b"), compactionAttempt("x"),
                                  c};
    // The expected attempts and labels count only where failure is empty. Leaving them out means
    // that both lists must be empty.
    struct Case {
        const char* name;
        JSValue state;
        std::string failure;
        std::vector<std::string> attempts = {};
        std::vector<std::string> labels = {};
    };
    // In the cycle row c retries a and a retries c. Following the links has to stop at attempts
    // already seen, and the result lists each of the three once.
    const std::vector<Case> cases = {
        {"no suggestion", speakerState(three, std::nullopt), "", {}, {}},
        {"a retry that reused another's sources", speakerState(three, c), "", {"\"a\"", "\"b\"", "\"c\""}, {"\"Ana\""}},
        {"the retried attempt missing", speakerState({compactionAttempt("b"), c}, c),
         "Speaker snapshot is missing terminal source history."},
        {"the retried attempt processing",
         speakerState({compactionAttempt("a", "processing"), compactionAttempt("b"), c}, c),
         "Speaker snapshot is missing terminal source history."},
        {"a cycle of retries ends",
         speakerState({compactionAttempt("a", "completed", bf::json(R"({"retryOf":"c"})")), compactionAttempt("b"), c},
                      c),
         "",
         {"\"a\"", "\"b\"", "\"c\""},
         {"\"Ana\""}},
        {"not an object", JSValue(1), "Invalid speaker state."},
    };
    for (const Case& k : cases) {
        JSValue out;
        EXPECT_EQ(snapshotFailure([&] { out = Store::compactSpeakers(k.state); }), k.failure) << k.name;
        // After a failure out is still a default value with no attempts to look into.
        if (!k.failure.empty()) continue;
        // Compares order as well as membership: the kept attempts stand in the order of the stored
        // list, not in the order the links reach them.
        EXPECT_EQ(ids(*out["attempts"]), k.attempts) << k.name;
        std::vector<std::string> labels;
        for (const JSValue& label : *out["labels"]->array()) labels.push_back(label["label"]->compact());
        EXPECT_EQ(labels, k.labels) << k.name;
        // Two ways of clearing are told apart: the suggested names lose their key, while the
        // active attempt keeps its key with a null value.
        EXPECT_EQ(out["nameSuggestions"], nullptr) << k.name;
        EXPECT_TRUE(out["activeAttemptId"]->isNull()) << k.name;
        // Taken over from labelVersion, which the builder sets to 3, under the shorter key
        // version.
        EXPECT_EQ(*out["version"]->number(), 3) << k.name;
        for (const JSValue& attempt : *out["attempts"]->array()) {
            EXPECT_EQ(attempt["message"], nullptr) << k.name;
            EXPECT_EQ(attempt["failure"], nullptr) << k.name;
        }
        // Without a suggestion nothing anchors the history, so attempts, labels and corrections
        // are all emptied even though the state came with some of each.
        if (k.attempts.empty()) {
            EXPECT_TRUE(out["suggestion"]->isNull()) << k.name;
            EXPECT_EQ(out["corrections"]->compact(), "[]") << k.name;
        } else {
            EXPECT_EQ(*(*out["suggestion"])["id"]->string(), "c") << k.name;
            // The suggestion is a second copy of attempt c, so stripping the attempts list alone
            // would leave the message behind here.
            EXPECT_EQ(out["suggestion"]->object()->has("message"), false) << k.name;
            // Only the correction that still fits its passage stays.
            EXPECT_EQ(out["corrections"]->array()->size(), 1u) << k.name;
        }
    }
}

// The single passage of evidence is what ties chapters of different attempts together, so two
// chapters with different ids can still cover the same text.
JSValue chapter(const std::string& id, JSValue passage) {
    return JSObject{{"id", JSValue(id)},
                    {"heading", JSValue("H " + id)},
                    {"evidence", JSValue(JSValue::Array{std::move(passage)})}};
}

// The argument list is the key the entries go under, chapters or tags, so one builder serves both
// kinds. A different sha makes an attempt on another transcript.
JSValue analysisAttempt(const std::string& id, std::string_view list, JSValue::Array entries,
                        const std::string& status = "completed", std::string sha = bf::transcriptSha) {
    JSObject attempt{{"id", JSValue(id)},
                     {"status", JSValue(status)},
                     {"transcriptSha256", JSValue(std::move(sha))},
                     {"message", JSValue("note")}};
    attempt.set(list, JSValue(std::move(entries)));
    return JSValue(std::move(attempt));
}

// C++ reserves the word override only after a member function's declarator, so it is a legal name
// for a function. The value may be JSON null, which the topic case uses.
JSValue override(const std::string& attemptId, std::string_view idKey, const std::string& id, std::string_view valueKey,
                 JSValue value) {
    JSObject made{{"attemptId", JSValue(attemptId)}};
    made.set(idKey, JSValue(id));
    made.set(valueKey, std::move(value));
    return JSValue(std::move(made));
}

TEST(TranscriptSnapshotCompactionTest, ChaptersAndTopicsKeepTheOverridesThatStillApply) {
    // Chapters: a1 shown; a0 an older attempt over the same passage as c1.
    const JSValue a1 = analysisAttempt("a1", "chapters", {chapter("c1", bf::hello()), chapter("c2", bf::second())});
    // Its chapter has another id than c1 but the same passage, so an override on it can be matched
    // to c1 only through the evidence.
    const JSValue a0 = analysisAttempt("a0", "chapters", {chapter("old", bf::hello())});
    // Repeats both the id and the passage of c1. The digest ffff alone marks it as belonging to
    // another transcript.
    const JSValue elsewhere = analysisAttempt("e", "chapters", {chapter("c1", bf::hello())}, "completed", "ffff");
    auto chapters = [&](JSValue::Array attempts, JSValue::Array overrides, JSValue suggestion) {
        return JSValue(JSObject{{"overrideVersion", JSValue(2)},
                                {"attempts", JSValue(std::move(attempts))},
                                {"overrides", JSValue(std::move(overrides))},
                                {"suggestion", std::move(suggestion)}});
    };
    // Four overrides go in and two come out. Second stays on c2. First on c1 gives way to Renamed,
    // which stands later in the list and covers the same passage through a0. The override of e
    // falls with its foreign digest.
    const JSValue merged =
        Store::compactChapters(chapters({a0, a1, elsewhere},
                                        {override("a1", "chapterId", "c2", "heading", JSValue("Second")),
                                         override("a1", "chapterId", "c1", "heading", JSValue("First")),
                                         override("e", "chapterId", "c1", "heading", JSValue("Other source")),
                                         override("a0", "chapterId", "old", "heading", JSValue("Renamed"))},
                                        a1));
    EXPECT_EQ((*merged["overrides"]).compact(),
              JSValue(JSValue::Array{override("a1", "chapterId", "c2", "heading", JSValue("Second")),
                                     override("a0", "chapterId", "old", "heading", JSValue("Renamed"))})
                  .compact());
    // The older a0 stays beside the suggestion because a kept override still points at it.
    // Dropping it would leave that override without its chapter.
    EXPECT_EQ(ids(*merged["attempts"]), (std::vector<std::string>{"\"a0\"", "\"a1\""}));
    EXPECT_EQ((*merged["attempts"]->array())[0]["message"], nullptr);
    EXPECT_EQ(*merged["version"]->number(), 2);

    // Tags: a1 shown with "Budget"; a0 older with "  ＢＵＤＧＥＴ " and "Travel".
    const JSValue tagged = analysisAttempt("a1", "tags", {bf::json(R"({"id":"t1","label":"Budget"})")});
    // The label of o1 equals Budget only once full-width letters, case and outer spaces are evened
    // out. The labels of o2 and o3 are identical, so the effective tags alone can tell those two
    // apart.
    const JSValue older =
        analysisAttempt("a0", "tags",
                        {bf::json(R"({"id":"o1","label":"  ＢＵＤＧＥＴ "})"),
                         bf::json(R"({"id":"o2","label":"Travel"})"), bf::json(R"({"id":"o3","label":"Travel"})")});
    // Neither Travel tag matches the label of the suggestion. The tag of o2 is edited and not
    // stale, which keeps its override, and the stale flag on o3 is the one difference that loses
    // it.
    const JSValue topics =
        JSObject{{"attempts", JSValue(JSValue::Array{older, tagged})},
                 {"overrides", JSValue(JSValue::Array{override("a0", "tagId", "o1", "label", JSValue("Spend")),
                                                      override("a0", "tagId", "o2", "label", JSValue("Trips")),
                                                      override("a0", "tagId", "o3", "label", JSValue("Tours")),
                                                      override("a1", "tagId", "t1", "label", JSValue(nullptr))})},
                 {"effectiveTags", bf::json(R"([{"id":"o2","attemptId":"a0","edited":true,"stale":false},)"
                                            R"({"id":"o3","attemptId":"a0","edited":true,"stale":true}])")},
                 {"suggestion", tagged}};
    const JSValue kept = Store::compactTopics(topics);
    std::vector<std::string> tagIds;
    for (const JSValue& entry : *kept["overrides"]->array()) tagIds.push_back(*entry["tagId"]->string());
    // o1 by its label, o2 by its edited tag, t1 as the suggestion's own; o3's tag is stale.
    EXPECT_EQ(tagIds, (std::vector<std::string>{"o1", "o2", "t1"}));
    // This state has no overrideVersion, and the result then has no version key, in contrast to
    // the chapters above.
    EXPECT_EQ(kept["version"], nullptr);

    struct Failure {
        const char* name;
        std::function<JSValue()> call;
        std::string message;
    };
    // The lambdas capture the local builders and attempts by reference, so they must run inside
    // this test. A suggestion still processing and one absent from the attempts share a message,
    // since neither offers finished evidence.
    const std::vector<Failure> failures = {
        {"chapter suggestion processing",
         [&] {
             return Store::compactChapters(chapters({analysisAttempt("p", "chapters", {}, "processing")}, {},
                                                    analysisAttempt("p", "chapters", {}, "processing")));
         },
         "Transcript snapshot is missing terminal selected evidence."},
        {"chapter suggestion absent from the attempts", [&] { return Store::compactChapters(chapters({a0}, {}, a1)); },
         "Transcript snapshot is missing terminal selected evidence."},
        {"topic suggestion absent from the attempts",
         [&] {
             return Store::compactTopics(JSObject{{"attempts", JSValue(JSValue::Array{})}, {"suggestion", tagged}});
         },
         "Transcript snapshot is missing terminal selected evidence."},
        {"chapter state not an object", [] { return Store::compactChapters(JSValue("x")); }, "Invalid chapter state."},
        {"topic state not an object", [] { return Store::compactTopics(bf::json("[]")); }, "Invalid topic state."},
    };
    for (const Failure& f : failures) EXPECT_EQ(snapshotFailure(f.call), f.message) << f.name;
}

TEST(TranscriptSnapshotCompactionTest, EnrichmentKeepsItsStatesAndKnownIssues) {
    EXPECT_EQ(Store::compact(bf::json("{}")).compact(), "{}");
    // Null and 0 count as no state and are left out without an error. From the issues the number 7
    // and the repeated topics disappear, and the rest follow the fixed order of kinds, not the
    // order given.
    EXPECT_EQ(Store::compact(bf::json(R"({"speakers":null,"chapters":0,"issues":["topics","speakers","topics",7]})"))
                  .compact(),
              R"({"issues":["speakers","topics"]})");
    const JSValue whole = Store::compact(
        JSObject{{"topics", bf::json(R"({"attempts":[]})")}, {"speakers", speakerState({}, std::nullopt)}});
    // Topics go in first but speakers come out first, so the stored form does not depend on how
    // the input was put together.
    EXPECT_EQ(whole.object()->keys(), (std::vector<std::string>{"speakers", "topics"}));
    // A non-empty string is neither an absent state nor an object, so it fails here instead of
    // being dropped like the null above.
    EXPECT_EQ(snapshotFailure([] { Store::compact(bf::json(R"({"speakers":"x"})")); }), "Invalid speaker state.");
}

}  // namespace
}  // namespace orvane
