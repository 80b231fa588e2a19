/*
 * Checks three steps of meeting categorisation: cutting a transcript into requests of limited
 * size, checking one provider result, and merging chunk results into one category. Plan tests
 * compare exact output for small inputs and pass larger ones to expectSoundPlan, which checks
 * rules that hold for any plan. Result tests run parseResult against the fixed kRequest, while
 * aggregate tests use a handwritten three-chunk plan, so neither depends on the planner. The
 * remaining tests cover partial suggestions and refusal wording. The tests share only constants,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include <random>

#include "AnalysisRequestFixtures.hpp"
#include "CoreDomain/Analysis/MeetingCategoryAnalysis.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {
namespace category_analysis_tests {

using namespace analysis_request_fixtures;
// Other files of the area bring helpers of this name into the enclosing namespace.
using analysis_request_fixtures::json;
namespace Category = MeetingCategoryAnalysis;

// The three refusal texts are compared whole, so a change of wording in the planner has to be
// repeated here.
constexpr const char* kBudget = "Choose a category request budget between 256 and 4000 UTF-8 bytes.";
constexpr const char* kLocale = "Meeting categories currently require an en-US transcript.";
constexpr const char* kEmpty = "Save finalized transcript text before evaluating meeting categories.";

// Returns a reference into the plan rather than a copy, so the plan must outlive it. Callers keep
// the plan in a named variable and do not pass a temporary.
const JSValue::Array& chunksOf(const JSValue& plan) { return *plan["chunks"]->array(); }

// What every plan must hold whatever its input: each request within the
// budget, references s0, s1, ... across chunks, pieces that rebuild their
// segment from contiguous ranges, and a piece that leaves its segment
// unfinished ending its chunk.
void expectSoundPlan(const JSValue& plan, const JSValue& transcript) {
    // The limit is read back from the plan, so one helper serves default and explicit budgets
    // alike.
    const double budget = *plan["maximumRequestBytes"]->number();
    // Both maps are keyed by segment id, so ids must be unique within a transcript passed here. A
    // repeated id would join two texts and break the range checks.
    std::map<std::string, std::string> rebuilt;
    std::map<std::string, double> ends;
    // Counts pieces over the whole plan and is not reset per chunk: if c0 ends with s1, c1 must
    // start with s2.
    std::int64_t number = 0;
    const JSValue::Array& chunks = chunksOf(plan);
    for (std::size_t index = 0; index < chunks.size(); ++index) {
        const JSValue& chunk = chunks[index];
        EXPECT_EQ(*chunk["id"]->string(), "c" + std::to_string(index));
        // The budget covers the serialized request alone, in UTF-8 bytes with JSON escapes
        // included. The chunk's id and its references array do not count towards it.
        EXPECT_LE(static_cast<double>((*chunk["request"]).compact().size()), budget);
        const JSValue::Array& pieces = *(*chunk["request"])["segments"]->array();
        const JSValue::Array& references = *chunk["references"]->array();
        // The loop below indexes both arrays with one counter, so unequal sizes must stop here. A
        // failed ASSERT leaves only this helper; the calling test carries on after it.
        ASSERT_EQ(pieces.size(), references.size());
        ASSERT_FALSE(pieces.empty());
        for (std::size_t at = 0; at < pieces.size(); ++at) {
            const std::string reference = "s" + std::to_string(number++);
            EXPECT_EQ(*pieces[at]["reference"]->string(), reference);
            EXPECT_EQ(*references[at]["reference"]->string(), reference);
            const std::string& id = *references[at]["segmentId"]->string();
            // A first lookup in the map yields 0, so this also demands that a segment's first
            // piece starts at 0. Later pieces must start where the previous one ended, which rules
            // out gaps and overlaps.
            EXPECT_EQ(*references[at]["textStart"]->number(), ends[id]) << "ranges are contiguous";
            ends[id] = *references[at]["textEnd"]->number();
            rebuilt[id] += *pieces[at]["text"]->string();
        }
    }
    for (const JSValue& segment : *transcript["segments"]->array()) {
        const std::string& id = *segment["id"]->string();
        // Provisional and blank segments produce no pieces, so a segment without any is skipped.
        // The comparison covers segments with at least one piece.
        if (!rebuilt.contains(id)) continue;
        EXPECT_EQ(rebuilt[id], *segment["text"]->string());
        // Offsets are in the units of JSText::length, not in bytes, so the two differ for text
        // beyond ASCII.
        EXPECT_EQ(ends[id], static_cast<double>(JSText::length(*segment["text"]->string())));
    }
    // A piece that does not finish its segment is the last of its chunk.
    for (const JSValue& chunk : chunks) {
        // This needs a second pass, because only after the first one does ends hold each segment's
        // final offset. The last piece of a chunk is left out of the loop, as it alone may stop
        // short of that offset.
        const JSValue::Array& references = *chunk["references"]->array();
        for (std::size_t at = 0; at + 1 < references.size(); ++at) {
            const std::string& id = *references[at]["segmentId"]->string();
            EXPECT_EQ(*references[at]["textEnd"]->number(), ends[id]);
        }
    }
}

// Bytes of a one-piece request whose text is n letters.
std::size_t onePieceBytes(std::size_t letters, const std::string& reference = "s0") {
    // The text is parsed and written again so that its size comes from the same serializer the
    // plan is measured with. With no letters and reference s0 the result is 78 bytes. Each letter
    // adds exactly one, since 'a' needs no escape, and a longer reference such as s10 adds one
    // more.
    return json(R"({"schemaVersion":1,"locale":"en-US","segments":[{"reference":")" + reference + R"(","text":")" +
                std::string(letters, 'a') + R"("}]})")
        .compact()
        .size();
}

// A budget must be a whole number from 256 to 4000, and absent or null selects the default. The
// en-GB row also has an invalid budget of 1, and the locale message it expects fixes which check
// comes first.
TEST(CategoryPlan, RefusalsInTheirOrder) {
    struct Case {
        const char* label;
        JSValue transcript;
        // The optional keeps a budget that was not passed apart from one passed as JSON null. Both
        // are accepted.
        std::optional<JSValue> budget;
        const char* message;
    };
    const JSValue good = spoken({"Hello there"});
    // An empty message marks a row that must be accepted. The 1000.5 row lies inside the range and
    // is refused only for its fraction. The blank row includes U+3000, so white space beyond ASCII
    // also counts as empty.
    const Case cases[] = {
        {"budget absent", good, std::nullopt, ""},
        {"budget null", good, JSValue(), ""},
        {"budget 256", good, JSValue(256), ""},
        {"budget 4000", good, JSValue(4000), ""},
        {"budget 255", good, JSValue(255), kBudget},
        {"budget 4001", good, JSValue(4001), kBudget},
        {"budget fraction", good, JSValue(1000.5), kBudget},
        {"budget string", good, JSValue("1000"), kBudget},
        {"budget true", good, JSValue(true), kBudget},
        {"budget array", good, JSValue(JSValue::Array{}), kBudget},
        {"en-GB before the budget", transcript({segment("1", "microphone", 0, "Hi")}, "completed", "en-GB"), JSValue(1),
         kLocale},
        {"all provisional", transcript({segment("1", "microphone", 0, "Hi", false)}), std::nullopt, kEmpty},
        {"only blank final text", transcript({segment("1", "microphone", 0, " \t\u3000")}), std::nullopt, kEmpty},
        {"no segments", transcript({}), std::nullopt, kEmpty},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf([&] { Category::plan(c.transcript, c.budget); }), c.message) << c.label;
        // The plan is run a second time to look at the refusal's other fields. Refusals from
        // planning carry a message but no code, and never claim a validated identity, unlike those
        // from parseResult.
        const std::optional<Refusal> refusal = refusalOf([&] { Category::plan(c.transcript, c.budget); });
        if (refusal) {
            EXPECT_FALSE(refusal->code) << c.label;
            EXPECT_FALSE(refusal->identityValidated) << c.label;
        }
    }
    // Shows that null really yields the default of 4000, where the table above only shows that it
    // is not refused.
    EXPECT_EQ(*Category::plan(good, JSValue())["maximumRequestBytes"]->number(), 4000);
}

TEST(CategoryPlan, CountsClassesAndInputStatus) {
    // One segment for each count: final text, final but blank, and provisional. Only the first may
    // reach a chunk, yet all three must show up in the counts.
    const JSValue value = transcript({segment("1", "microphone", 0, "Spoken"), segment("2", "microphone", 100, "  "),
                                      segment("3", "microphone", 200, "Still talking", false)});
    const JSValue plan = Category::plan(value);
    JSObject head = *plan.object();
    // Drops the chunks from a copy, so the remaining members can be compared as one string. That
    // comparison fixes the member order as well as the values.
    head.set("chunks", std::nullopt);
    EXPECT_EQ(
        JSValue(head).compact(),
        std::string(R"({"schemaVersion":1,"meetingId":")") + std::string(kMeetingId) +
            R"(","locale":"en-US","inputStatus":"incomplete","maximumRequestBytes":4000,"finalizedSegmentCount":1,"provisionalSegmentCount":1,"emptySegmentCount":1})");
    ASSERT_EQ(chunksOf(plan).size(), 1u);
    // The blank and provisional segments use up no reference number. textEnd is 6, the length of
    // "Spoken", so the range is half-open.
    EXPECT_EQ(
        chunksOf(plan)[0].compact(),
        R"({"id":"c0","request":{"schemaVersion":1,"locale":"en-US","segments":[{"reference":"s0","text":"Spoken"}]},)"
        R"("references":[{"reference":"s0","source":"microphone","segmentId":"1","startMs":0,"endMs":500,"textStart":0,"textEnd":6}]})");
    // Here the only segment is final, so the incomplete status can come only from the transcript's
    // own status.
    EXPECT_EQ(*Category::plan(transcript({segment("1", "microphone", 0, "x")}, "incomplete"))["inputStatus"]->string(),
              "incomplete");
    EXPECT_EQ(*Category::plan(spoken({"x"}))["inputStatus"]->string(), "completed");
}

TEST(CategoryPlan, OrdersByStartThenSourceThenIdUnderCollation) {
    // Byte order would put "B" before "a"; the "en" collation does not.
    const JSValue value =
        transcript({segment("z", "system-audio", 10, "third"), segment("B", "microphone", 10, "second"),
                    segment("a", "microphone", 10, "first"), segment("y", "microphone", 0, "zeroth")});
    // Only y starts at 0, so it leads. Of the three starting at 10, the two microphone segments go
    // before the system-audio z, and between those two the collation puts a before B.
    const JSValue plan = Category::plan(value);
    std::vector<std::string> order;
    for (const JSValue& reference : *chunksOf(plan)[0]["references"]->array())
        order.push_back(*reference["segmentId"]->string());
    EXPECT_EQ(order, (std::vector<std::string>{"y", "a", "B", "z"}));
}

TEST(CategoryPlan, RequestOfExactlyTheBudgetStaysWholeAndOneByteMoreSplits) {
    const std::size_t overhead = onePieceBytes(0);
    // With 78 bytes of overhead this is 3922 letters. The assertion that follows confirms the sum,
    // so a failure further down points at the planner and not at the arithmetic.
    const std::size_t letters = 4000 - overhead;
    ASSERT_EQ(onePieceBytes(letters), 4000u);
    const JSValue whole = spoken({std::string(letters, 'a')});
    const JSValue plan = Category::plan(whole);
    ASSERT_EQ(chunksOf(plan).size(), 1u);
    EXPECT_EQ(chunksOf(plan)[0]["request"]->compact().size(), 4000u);

    // With 3923 letters the first request is one byte too large. The first chunk takes the range 0
    // to 3922 as s0, and the second opens with the last letter as s1. That piece finishes its
    // segment, so the chunk stays open and "next" joins it as s2.
    const JSValue longer = spoken({std::string(letters + 1, 'a'), "next"});
    const JSValue split = Category::plan(longer);
    ASSERT_EQ(chunksOf(split).size(), 2u);
    const JSValue::Array& first = *chunksOf(split)[0]["references"]->array();
    const JSValue::Array& second = *chunksOf(split)[1]["references"]->array();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(*first[0]["textEnd"]->number(), static_cast<double>(letters));
    EXPECT_EQ(*second[0]["reference"]->string(), "s1");
    EXPECT_EQ(*second[0]["textStart"]->number(), static_cast<double>(letters));
    EXPECT_EQ(*second[1]["reference"]->string(), "s2") << "a whole segment joins the open chunk";
    expectSoundPlan(split, longer);
}

TEST(CategoryPlan, ClosesTheOpenChunkWhenNotOneCodePointOfTheNextSegmentFits) {
    // Leave exactly the room of the next piece with an empty text, minus one byte.
    const std::size_t secondEmpty = onePieceBytes(0, "s1") - onePieceBytes(0, "s0") + onePieceBytes(0) -
                                    json(R"({"schemaVersion":1,"locale":"en-US","segments":[]})").compact().size();
    // The extra 1 is the comma between two pieces. This gives 3893 letters and a first request of
    // 3971 bytes. Comma and empty second piece would fill it to exactly 4000, so even the single
    // letter "b" would make 4001.
    const std::size_t letters = 4000 - onePieceBytes(0) - 1 - secondEmpty;
    const JSValue value = spoken({std::string(letters, 'a'), "bc"});
    const JSValue plan = Category::plan(value);
    ASSERT_EQ(chunksOf(plan).size(), 2u);
    // The first chunk must close without a piece of empty text, and s1 must go to the first piece
    // of the second chunk. A planner that added an empty piece would shift the numbering.
    EXPECT_EQ(chunksOf(plan)[0]["references"]->array()->size(), 1u);
    EXPECT_EQ(chunksOf(plan)[1]["references"]->compact().substr(0, 16), R"([{"reference":"s)");
    EXPECT_EQ(*(*chunksOf(plan)[1]["references"]->array())[0]["reference"]->string(), "s1");
    EXPECT_EQ(*(*(*chunksOf(plan)[1]["request"])["segments"]->array())[0]["text"]->string(), "bc");
}

TEST(CategoryPlan, CutsAtWhiteSpaceAboveTheMiddleElseAtTheLastFittingCodePoint) {
    // The smallest budget leaves 256 - 78 = 178 letters for the text, so both strings of 218
    // characters below must be cut.
    const std::size_t room = 256 - onePieceBytes(0);
    // A space three quarters into the fitting range ends the piece with it.
    std::string spaced(room + 40, 'a');
    // The space is at index 133, above the middle of the 178 that fit. The piece ends after it, at
    // 134, so the space stays in the first piece and the pieces still join to the original text.
    spaced[room * 3 / 4] = ' ';
    const JSValue withSpace = spoken({spaced});
    const JSValue plan = Category::plan(withSpace, JSValue(256));
    EXPECT_EQ(*(*chunksOf(plan)[0]["references"]->array())[0]["textEnd"]->number(), room * 3 / 4 + 1);
    expectSoundPlan(plan, withSpace);
    // A space below the middle is ignored: the cut is the largest that fits.
    std::string early(room + 40, 'a');
    // Index 44 is below the middle. Cutting there would waste most of the request, so the piece
    // runs on to the full 178.
    early[room / 4] = ' ';
    const JSValue withEarlySpace = spoken({early});
    const JSValue cut = Category::plan(withEarlySpace, JSValue(256));
    EXPECT_EQ(*(*chunksOf(cut)[0]["references"]->array())[0]["textEnd"]->number(), room);
    expectSoundPlan(cut, withEarlySpace);
}

TEST(CategoryPlan, NeverSplitsASurrogatePairAndMeasuresEscapes) {
    std::string text;
    // Each emoji is four bytes in UTF-8 but two UTF-16 units, so a cut by units could land inside
    // one. Quote, newline and control character grow when escaped, so a size taken from the raw
    // text would break the budget.
    for (int i = 0; i < 300; ++i) text += i % 7 == 0 ? "\"\n\x01" : "\xF0\x9F\x98\x80";  // quotes, controls, emoji
    const JSValue value = spoken({text, "tail"});
    const JSValue plan = Category::plan(value, JSValue(256));
    // The raw text alone is 1157 bytes, from 43 control triples and 257 emoji. With 178 bytes of
    // room per request that cannot fit in three chunks, so several cuts are sure to be tested.
    EXPECT_GT(chunksOf(plan).size(), 3u);
    for (const JSValue& chunk : chunksOf(plan))
        for (const JSValue& piece : *(*chunk["request"])["segments"]->array())
            EXPECT_EQ(piece["text"]->string()->find("\xEF\xBF\xBD"), std::string::npos) << "no replaced half pair";
    expectSoundPlan(plan, value);
}

TEST(CategoryPlan, RandomTranscriptsKeepEveryPlanRule) {
    // The fixed seed makes a failing round repeatable. The standard fixes this generator's output,
    // and plain remainders are used because the results of the library's distributions vary
    // between implementations.
    std::mt19937 random(7);
    const char* alphabet[] = {"a", "b", " ", "\t", "\"", "\\", "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x8E\x89", "\x02"};
    for (int round = 0; round < 40; ++round) {
        JSValue::Array segments;
        const int count = 1 + static_cast<int>(random() % 8);
        for (int index = 0; index < count; ++index) {
            // The leading letter keeps a segment from being blank, so a transcript is never
            // refused as empty even if the random part is white space or has length 0.
            std::string text = "x";
            const int length = static_cast<int>(random() % 1500);
            for (int at = 0; at < length; ++at) text += alphabet[random() % std::size(alphabet)];
            // The index serves as id, which gives expectSoundPlan the unique ids it needs. Start
            // times come from only five values, so ties occur often and the order by source and id
            // is used too.
            segments.push_back(segment(std::to_string(index), index % 2 ? "microphone" : "system-audio",
                                       static_cast<double>(random() % 5), text));
        }
        const JSValue value = transcript(std::move(segments));
        // The remainder is at most 3744, so budgets run from 256 to 4000 with both limits
        // included.
        const std::optional<JSValue> budget(std::in_place, static_cast<double>(256 + random() % 3745));
        expectSoundPlan(Category::plan(value, budget), value);
    }
}

// A result over the request with references s0 and s1.
const JSValue kRequest = json(
    R"({"schemaVersion":1,"locale":"en-US","segments":[{"reference":"s0","text":"a"},{"reference":"s1","text":"b"}]})");

// The category is put in quotes here, but references must be a complete JSON array and extra must
// be empty or begin with a comma. Both are inserted as they are, which lets a test build wrong
// types and surplus members.
std::string completedResult(const std::string& category, const std::string& references, const std::string& extra = "") {
    return R"({"schemaVersion":1,"providerId":"apple-foundation-models","processingLocation":"on-device","durationMs":12,)"
           R"("status":"completed","category":")" +
           category + R"(","evidenceReferences":)" + references + extra + "}";
}

// Here extra supplies the code and any other members, again starting with a comma. The status is
// free text, so unknown ones can be built too.
std::string failedResult(const std::string& status, const std::string& extra) {
    return R"({"schemaVersion":1,"providerId":"apple-foundation-models","processingLocation":"on-device","durationMs":1,)"
           R"("status":")" +
           status + "\"" + extra + "}";
}

// Where a row breaks several rules, the code it expects fixes which check runs first. A wrong
// provider together with a surplus message reports invalid_identity, so identity is checked before
// shape. The list s0, s1, s0 has a repeat, yet reports invalid_shape because it is longer than the
// two references of kRequest.
TEST(CategoryResult, ChecksInOrder) {
    struct Case {
        const char* label;
        std::string result;
        const char* code;  // "" accepted
        // True once the schema version, provider and duration checks have passed, even though a
        // later check refuses the result. A value that is not an object never gets that far.
        bool identityValidated;
    };
    const std::string longMessage(1001, 'm');
    // Evidence depends on the category: unclear must cite nothing, while planning must cite
    // something. Durations may have fractions, and 86400000 is still accepted while 86400001 is
    // not.
    const Case cases[] = {
        {"unclear without evidence", completedResult("unclear", "[]"), "", false},
        {"planning with s1", completedResult("planning", R"(["s1"])"), "", false},
        {"unclear with one reference", completedResult("unclear", R"(["s0"])"), "invalid_evidence_consistency", true},
        {"planning without evidence", completedResult("planning", "[]"), "invalid_evidence_consistency", true},
        {"completed with a message", completedResult("unclear", "[]", R"(,"message":"x")"), "invalid_shape", true},
        {"other provider and a message",
         R"({"schemaVersion":1,"providerId":"other","processingLocation":"on-device","durationMs":1,"status":"completed","category":"unclear","evidenceReferences":[],"message":"x"})",
         "invalid_identity", false},
        {"not an object", "[]", "invalid_shape", false},
        {"schema 2",
         R"({"schemaVersion":2,"providerId":"apple-foundation-models","processingLocation":"on-device","durationMs":1,"status":"failed","code":"x"})",
         "invalid_identity", false},
        {"duration 86400000",
         R"({"schemaVersion":1,"providerId":"apple-foundation-models","processingLocation":"on-device","durationMs":86400000,"status":"failed","code":"x"})",
         "", false},
        {"duration 0.5",
         R"({"schemaVersion":1,"providerId":"apple-foundation-models","processingLocation":"on-device","durationMs":0.5,"status":"failed","code":"x"})",
         "", false},
        {"duration -1",
         R"({"schemaVersion":1,"providerId":"apple-foundation-models","processingLocation":"on-device","durationMs":-1,"status":"failed","code":"x"})",
         "invalid_identity", false},
        {"duration 86400001",
         R"({"schemaVersion":1,"providerId":"apple-foundation-models","processingLocation":"on-device","durationMs":86400001,"status":"failed","code":"x"})",
         "invalid_identity", false},
        {"unknown category", completedResult("standup", "[]"), "invalid_category", true},
        {"reference not a string", completedResult("planning", "[0]"), "invalid_shape", true},
        {"more references than the request", completedResult("planning", R"(["s0","s1","s0"])"), "invalid_shape", true},
        {"unknown reference", completedResult("planning", R"(["s9"])"), "unknown_reference", true},
        {"repeated reference", completedResult("planning", R"(["s0","s0"])"), "duplicate_reference", true},
        {"failed without message", failedResult("failed", R"(,"code":"generation_refusal")"), "", false},
        {"unavailable with message", failedResult("unavailable", R"(,"code":"model_not_ready","message":" x ")"), "",
         false},
        {"message of blanks", failedResult("failed", R"(,"code":"x","message":"  ")"), "invalid_shape", true},
        {"message of 1001 units", failedResult("failed", R"(,"code":"x","message":")" + longMessage + "\""),
         "invalid_shape", true},
        {"code with a capital", failedResult("failed", R"(,"code":"Generation")"), "invalid_shape", true},
        {"failed carrying a category", failedResult("failed", R"(,"code":"x","category":"planning")"), "invalid_shape",
         true},
        {"unknown status", failedResult("done", R"(,"code":"x")"), "invalid_shape", true},
        {"missing status",
         R"({"schemaVersion":1,"providerId":"apple-foundation-models","processingLocation":"on-device","durationMs":1,"code":"x"})",
         "invalid_shape", true},
    };
    for (const Case& c : cases) {
        const std::optional<Refusal> refusal = refusalOf([&] { Category::parseResult(json(c.result), kRequest); });
        // Accepted rows have no refusal to compare, so they must leave the loop body here.
        if (*c.code == 0) {
            EXPECT_FALSE(refusal) << c.label;
            continue;
        }
        // The refusals share one message, so only code and flag tell them apart. An accepted
        // result gives an empty optional, which is unequal to any refusal and fails the row.
        EXPECT_EQ(refusal, (Refusal{std::string(Category::resultMessage), c.code, c.identityValidated})) << c.label;
    }
}

TEST(CategoryResult, CheckedFormIsNormalisedInOrder) {
    // The members arrive in reverse of the expected order, so a parser that merely handed its
    // input back would fail.
    const JSValue reordered = json(
        R"({"evidenceReferences":["s1"],"category":"planning","status":"completed","durationMs":3,"processingLocation":"on-device","providerId":"apple-foundation-models","schemaVersion":1})");
    EXPECT_EQ(
        Category::parseResult(reordered, kRequest).compact(),
        R"({"schemaVersion":1,"providerId":"apple-foundation-models","processingLocation":"on-device","durationMs":3,"status":"completed","category":"planning","evidenceReferences":["s1"]})");
    const JSValue failed =
        Category::parseResult(json(failedResult("failed", R"(,"code":"generation_refusal")")), kRequest);
    // A missing message stays absent from the checked form and is not filled in with null or empty
    // text.
    EXPECT_EQ(failed["message"], nullptr);
    // The failed result with code generation_refusal counts as a refusal. A completed unclear
    // result does not, though it names no category either.
    EXPECT_TRUE(Category::isRefusal(failed));
    EXPECT_FALSE(Category::isRefusal(Category::parseResult(json(completedResult("unclear", "[]")), kRequest)));
}

TEST(CategoryResult, ProviderCodes) {
    // A code starts with a lowercase letter and continues with lowercase letters, digits or
    // underscores, up to 80 characters in all. So "x9_" passes, while "9lives" and "_x" fail on
    // their first character.
    const std::pair<std::string, bool> cases[] = {
        {"generation_refusal", true},  {"a", true},       {"x9_", true},           {"", false},
        {"Generation", false},         {"9lives", false}, {"rate-limited", false}, {std::string(80, 'a'), true},
        {std::string(81, 'a'), false}, {"_x", false},
    };
    for (const auto& [code, accepted] : cases) EXPECT_EQ(Category::isProviderCode(code), accepted) << code;
}

// Builds a small plan by hand, in which chunk n holds the single reference sn. That fixed pairing
// is what categoryOf relies on to cite valid evidence.
JSValue threeChunkPlan(const char* inputStatus = "completed") {
    std::string chunks;
    for (int index = 0; index < 3; ++index) {
        const std::string n = std::to_string(index);
        chunks += std::string(index ? "," : "") + R"({"id":"c)" + n +
                  R"(","request":{"schemaVersion":1,"locale":"en-US","segments":[{"reference":"s)" + n +
                  R"(","text":"t"}]},"references":[{"reference":"s)" + n + R"(","source":"microphone","segmentId":")" +
                  n + R"(","startMs":0,"endMs":1,"textStart":0,"textEnd":1}]})";
    }
    return json(R"({"schemaVersion":1,"inputStatus":")" + std::string(inputStatus) + R"(","chunks":[)" + chunks + "]}");
}

// Wraps a result with its chunk id and checks nothing. Despite the name, tests also use it for
// failed results and for ones that aggregate must refuse.
JSValue accepted(int chunk, const std::string& result) {
    return JSValue(JSObject{{"chunkId", JSValue("c" + std::to_string(chunk))}, {"result", json(result)}});
}

std::string categoryOf(int chunk, const std::string& category) {
    // Keeps to the evidence rule, since aggregate checks each result again: categoryOf(1,
    // "planning") cites s1, and unclear cites nothing.
    return completedResult(category, category == "unclear" ? "[]" : R"(["s)" + std::to_string(chunk) + "\"]");
}

// Unclear chunks do not affect the category while another chunk names one, but two different names
// give mixed. A missing chunk or incomplete input keeps the status incomplete. When nothing
// completed, the status is unavailable only if all chunks were; one failure among them makes it
// failed.
TEST(CategoryAggregate, StatusCategoryAndCoverage) {
    struct Case {
        const char* label;
        JSValue plan;
        std::vector<JSValue> results;
        const char* status;
        const char* category;
        const char* coverage;
    };
    const std::string failed = failedResult("failed", R"(,"code":"generation_failed")");
    const std::string unavailable = failedResult("unavailable", R"(,"code":"model_not_ready")");
    // Unclear chunks are also part of completedChunks, so the first row has 3 completed and 1
    // unclear out of 3. The other four counts add up to totalChunks.
    const Case cases[] = {
        {"planning, unclear, planning",
         threeChunkPlan(),
         {accepted(0, categoryOf(0, "planning")), accepted(1, categoryOf(1, "unclear")),
          accepted(2, categoryOf(2, "planning"))},
         "completed",
         "planning",
         R"({"totalChunks":3,"completedChunks":3,"failedChunks":0,"unavailableChunks":0,"unprocessedChunks":0,"unclearChunks":1})"},
        {"planning and interview",
         threeChunkPlan(),
         {accepted(0, categoryOf(0, "planning")), accepted(2, categoryOf(2, "interview"))},
         "incomplete",
         "mixed",
         R"({"totalChunks":3,"completedChunks":2,"failedChunks":0,"unavailableChunks":0,"unprocessedChunks":1,"unclearChunks":0})"},
        {"one mixed chunk counts once",
         threeChunkPlan(),
         {accepted(0, categoryOf(0, "mixed"))},
         "incomplete",
         "mixed",
         nullptr},
        {"no results",
         threeChunkPlan(),
         {},
         "incomplete",
         "unclear",
         R"({"totalChunks":3,"completedChunks":0,"failedChunks":0,"unavailableChunks":0,"unprocessedChunks":3,"unclearChunks":0})"},
        {"all failed",
         threeChunkPlan(),
         {accepted(0, failed), accepted(1, failed), accepted(2, failed)},
         "failed",
         "unclear",
         nullptr},
        {"all unavailable",
         threeChunkPlan(),
         {accepted(0, unavailable), accepted(1, unavailable), accepted(2, unavailable)},
         "unavailable",
         "unclear",
         nullptr},
        {"failed and unavailable",
         threeChunkPlan(),
         {accepted(0, unavailable), accepted(1, failed), accepted(2, unavailable)},
         "failed",
         "unclear",
         nullptr},
        {"complete over incomplete input",
         threeChunkPlan("incomplete"),
         {accepted(0, categoryOf(0, "planning")), accepted(1, categoryOf(1, "planning")),
          accepted(2, categoryOf(2, "planning"))},
         "incomplete",
         "planning",
         nullptr},
    };
    for (const Case& c : cases) {
        const JSValue aggregate = Category::aggregate(c.plan, c.results);
        EXPECT_EQ(*aggregate["status"]->string(), c.status) << c.label;
        EXPECT_EQ(*aggregate["category"]->string(), c.category) << c.label;
        // Rows without a coverage text hold a null pointer, which must not reach the string
        // comparison.
        if (c.coverage) {
            EXPECT_EQ(aggregate["coverage"]->compact(), c.coverage) << c.label;
        }
    }
}

TEST(CategoryAggregate, EvidenceCarriesTheChunksReferenceEntries) {
    // The results are passed with c1 before c0, and the evidence keeps that order instead of the
    // plan's. Each cited reference is replaced by the full entry from the plan, so the evidence
    // can be traced to a segment without the plan.
    const JSValue aggregate = Category::aggregate(
        threeChunkPlan(), {accepted(1, categoryOf(1, "interview")), accepted(0, categoryOf(0, "unclear"))});
    EXPECT_EQ(
        aggregate["evidence"]->compact(),
        R"([{"chunkId":"c1","category":"interview","references":[{"reference":"s1","source":"microphone","segmentId":"1","startMs":0,"endMs":1,"textStart":0,"textEnd":1}]},)"
        R"({"chunkId":"c0","category":"unclear","references":[]}])");
    // The first 70 characters end inside the name of the fourth member, which is enough to fix the
    // order of the first three.
    EXPECT_EQ(aggregate.compact().substr(0, 70),
              R"({"schemaVersion":1,"status":"incomplete","category":"interview","input)");
}

TEST(CategoryAggregate, RefusesUnknownRepeatedAndInvalidResults) {
    const std::string once = "Category results must identify each planned chunk at most once.";
    EXPECT_EQ(messageOf([] { Category::aggregate(threeChunkPlan(), {accepted(7, categoryOf(0, "unclear"))}); }), once);
    EXPECT_EQ(messageOf([] {
                  Category::aggregate(threeChunkPlan(),
                                      {accepted(0, categoryOf(0, "unclear")), accepted(0, categoryOf(0, "unclear"))});
              }),
              once);
    // The id is a number, and the result is missing as well. The message shows that the id is
    // checked first.
    EXPECT_EQ(messageOf([] { Category::aggregate(threeChunkPlan(), {json(R"({"chunkId":0})")}); }), once);
    // A result that cites another chunk's reference fails that chunk's check unchanged.
    EXPECT_EQ(codeOf([] { Category::aggregate(threeChunkPlan(), {accepted(0, categoryOf(1, "planning"))}); }),
              "unknown_reference");
    EXPECT_EQ(codeOf([] { Category::aggregate(threeChunkPlan(), {json(R"({"chunkId":"c0"})")}); }), "invalid_shape");
}

JSValue attempt(const std::string& members) {
    // The base case that must be accepted: two of three chunks completed, one evidence entry for
    // each, and a finish after the start. Text in members is added inside the object, so it must
    // be empty or begin with a comma.
    return json(
        R"({"status":"incomplete","startedAt":"2026-03-01T10:00:00.000Z","finishedAt":"2026-03-01T10:01:00.000Z",)"
        R"("inputStatus":"completed","category":"planning","progress":{"totalChunks":3,"completedChunks":2},)"
        R"("evidence":[{"category":"planning"},{"category":"unclear"}])" +
        members + "}");
}

TEST(CategoryPartialSuggestion, OnlyAUsableUnfinishedAttempt) {
    EXPECT_TRUE(Category::isPartialSuggestion(attempt("")));
    // Apart from the first, each value changes one member of the usable attempt, so each shows a
    // single rule. The finish lies one millisecond before the start. With 2 of 2 chunks completed
    // nothing is unfinished. One evidence entry does not match two completed chunks, and an
    // interview entry contradicts the category planning, whereas unclear does not.
    const JSValue refused[] = {
        json(R"({"status":"completed"})"),
        JSValue(attempt("").object()->setting("status", JSValue("failed"))),
        JSValue(attempt("").object()->setting("finishedAt", JSValue("2026-03-01T09:59:59.999Z"))),
        JSValue(attempt("").object()->setting("startedAt", JSValue("yesterday"))),
        JSValue(attempt("").object()->setting("inputStatus", JSValue("incomplete"))),
        JSValue(attempt("").object()->setting("category", JSValue("mixed"))),
        JSValue(attempt("").object()->setting("progress", json(R"({"totalChunks":2,"completedChunks":2})"))),
        JSValue(attempt("").object()->setting("progress", json(R"({"totalChunks":300,"completedChunks":2})"))),
        JSValue(attempt("").object()->setting("progress", json(R"({"totalChunks":3,"completedChunks":1.5})"))),
        JSValue(attempt("").object()->setting("evidence", json(R"([{"category":"planning"}])"))),
        JSValue(
            attempt("").object()->setting("evidence", json(R"([{"category":"planning"},{"category":"interview"}])"))),
    };
    for (const JSValue& value : refused) EXPECT_FALSE(Category::isPartialSuggestion(value)) << value.compact();
}

TEST(CategoryRefusalMessage, PhasesAndCounts) {
    const std::string base = "Apple declined to categorize 2 of 5 transcript sections.";
    // This ending is shared by the four phases that stop early. The continuing and finished phases
    // have endings of their own.
    const std::string summary =
        "3 of 5 sections were categorized. Accepted results remain available for review. Manual category choices are "
        "kept.";
    const std::pair<const char*, std::string> phases[] = {
        {"continuing", base + " Continuing with the remaining sections."},
        {"finished", base + " A partial category suggestion is available from the accepted sections. Manual category "
                            "choices are kept."},
        {"cancelled", "Categorization was cancelled. " + base + " " + summary},
        {"timeout", "Categorization reached its 10-minute limit. " + base + " " + summary},
        {"failed", "Categorization stopped after another error. " + base + " " + summary},
        {"save_failed", "Categorization stopped because a result could not be saved. " + base + " " + summary},
    };
    for (const auto& [phase, message] : phases) EXPECT_EQ(Category::refusalMessage(2, 5, 3, phase), message) << phase;
    // With no accepted section, the finished phase must not promise a partial suggestion, so its
    // text changes although the phase is the same.
    EXPECT_EQ(Category::refusalMessage(2, 5, 0, "finished"),
              "Apple declined to categorize 2 of 5 transcript sections. No category suggestion was created by this "
              "attempt. Manual category choices are kept.");
    // The arguments are refused, total and accepted sections. The rows break one rule each: no
    // refusals, a fraction, 3 + 3 exceeding 5, and a negative count. The last row is whole and in
    // proportion, and is refused for its size.
    const double invalid[][3] = {{0, 5, 1}, {1.5, 5, 1}, {3, 5, 3}, {1, 5, -1}, {1e300, 1e301, 0}};
    for (const auto& counts : invalid)
        EXPECT_EQ(messageOf([&] { Category::refusalMessage(counts[0], counts[1], counts[2], "finished"); }),
                  "Invalid category refusal counts.");
}

}  // namespace category_analysis_tests
}  // namespace orvane
