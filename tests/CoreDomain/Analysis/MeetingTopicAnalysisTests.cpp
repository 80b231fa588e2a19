/*
 * Checks the limits of a topic request, the rules for a result that answers it, and the lookup of
 * passages by reference. JSON text is put together by small helpers, parsed and handed to the
 * topic functions, and refused() turns the outcome into a flag while checking that the refusal has
 * the one expected form. Results are judged against a shared request, because their references
 * must exist in it.
 */
#include <gtest/gtest.h>

#include "AnalysisRequestFixtures.hpp"
#include "CoreDomain/Analysis/MeetingTopicAnalysis.hpp"

namespace orvane {
namespace topic_analysis_tests {

using namespace analysis_request_fixtures;
namespace Topic = MeetingTopicAnalysis;

// A request with these segments as JSON text.
JSValue topicRequest(const std::string& segments, const std::string& extra = "") {
    // The extra text is spliced in directly behind the segments, so it must bring its own leading
    // comma, as in ,"context":null. Both arguments are raw JSON and are not escaped.
    return json(R"({"schemaVersion":1,"locale":"en-US","segments":)" + segments + extra + "}");
}

// References of two characters, so that 128 segments stay within 4000 bytes.
std::string segmentsOf(int count, std::size_t textLength = 1) {
    // The two letters count in base 26: index 0 is "aa", 27 is "bb" and 127 is "ex", so the
    // references are unique for the counts used here. A segment with one letter of text takes 29
    // bytes; 128 of them make a request of 3889 bytes and 129 one of 3919. Both are below 4000, so
    // the case with 129 segments fails on the count and not on the size. A text length of 0 gives
    // an empty text, which the size calculation needs.
    std::string text = "[";
    for (int index = 0; index < count; ++index)
        text += std::string(index ? "," : "") + R"({"reference":")" + static_cast<char>('a' + index / 26) +
                static_cast<char>('a' + index % 26) + R"(","text":")" + std::string(textLength, 't') + "\"}";
    return text + "]";
}

// Returns whether the call was refused and also expects the refusal to equal the general invalid
// one in its three parts. A refusal of another form still returns true but fails the test through
// the EXPECT.
bool refused(const std::function<void()>& call) {
    const std::optional<Refusal> refusal = refusalOf(call);
    if (refusal) {
        EXPECT_EQ(*refusal, (Refusal{std::string(Topic::invalidMessage), std::nullopt, false}));
    }
    return refusal.has_value();
}

TEST(TopicRequest, RulesAndLimits) {
    // One segment whose text makes the request exactly n bytes.
    const auto sized = [](std::size_t bytes) {
        // Measures the request with an empty text, 78 bytes, and fills the rest with letters of
        // one byte each: 4000 bytes need 3922 letters. The wanted size must not be below the
        // overhead, or the unsigned subtraction would wrap to a huge length.
        const std::size_t overhead = topicRequest(segmentsOf(1, 0)).compact().size();
        return topicRequest(segmentsOf(1, bytes - overhead));
    };
    // Stops the test at once if the sizing is off, since the cases at 4000 and 4001 bytes would
    // then prove nothing.
    ASSERT_EQ(sized(4000).compact().size(), 4000u);
    struct Case {
        const char* label;
        JSValue request;
        bool accepted;
    };
    // Limits are tested on both sides: 128 and 129 segments, 4000 and 4001 bytes, references of 64
    // and 65 bytes. An empty text is refused, but one made of spaces is accepted, so the rule
    // looks at length and not at content.
    const Case cases[] = {
        {"one segment", topicRequest(segmentsOf(1)), true},
        {"128 segments", topicRequest(segmentsOf(128)), true},
        {"exactly 4000 bytes", sized(4000), true},
        {"4001 bytes", sized(4001), false},
        {"129 segments", topicRequest(segmentsOf(129)), false},
        {"no segments", topicRequest("[]"), false},
        {"schema 2", json(R"({"schemaVersion":2,"locale":"en-US","segments":[{"reference":"s0","text":"t"}]})"), false},
        {"en-GB", json(R"({"schemaVersion":1,"locale":"en-GB","segments":[{"reference":"s0","text":"t"}]})"), false},
        {"extra key", topicRequest(segmentsOf(1), R"(,"context":null)"), false},
        {"repeated reference", topicRequest(R"([{"reference":"a","text":"t"},{"reference":"a","text":"u"}])"), false},
        {"reference of 64 bytes", topicRequest(R"([{"reference":")" + std::string(64, 'R') + R"(","text":"t"}])"),
         true},
        {"reference of 65 bytes", topicRequest(R"([{"reference":")" + std::string(65, 'R') + R"(","text":"t"}])"),
         false},
        {"reference with a dot", topicRequest(R"([{"reference":"s.1","text":"t"}])"), false},
        {"reference with a space", topicRequest(R"([{"reference":"s 1","text":"t"}])"), false},
        {"reference of letters, digits, _ and -", topicRequest(R"([{"reference":"Ab_9-z","text":"t"}])"), true},
        {"empty text", topicRequest(R"([{"reference":"s0","text":""}])"), false},
        {"text of spaces", topicRequest(R"([{"reference":"s0","text":"   "}])"), true},
        {"segment with an extra key", topicRequest(R"([{"reference":"s0","text":"t","x":1}])"), false},
        {"not an object", json("[]"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(!refused([&] { Topic::validateRequest(c.request); }), c.accepted) << c.label;
    // Validation returns a normalised request, not the input: members come back in a fixed order,
    // also inside a segment, and the version 1.0 is written as 1.
    EXPECT_EQ(Topic::validateRequest(
                  json(R"({"segments":[{"text":"t","reference":"s0"}],"locale":"en-US","schemaVersion":1.0})"))
                  .compact(),
              R"({"schemaVersion":1,"locale":"en-US","segments":[{"reference":"s0","text":"t"}]})");
}

// The results below may refer to s0, s1 and s2, and s9 stands for a reference the request does not
// have. Removing or renaming a segment here would turn valid results into refused ones.
const JSValue kTopicRequest =
    topicRequest(R"([{"reference":"s0","text":"a"},{"reference":"s1","text":"b"},{"reference":"s2","text":"c"}])");

// The tail holds the members that follow the fixed head and is given without braces or a leading
// comma. The identity text goes in before that comma, so if used it must start with a comma of its
// own.
std::string topicResult(const std::string& tail, const std::string& identity = "") {
    return R"({"schemaVersion":3,"providerId":"apple-foundation-models","processingLocation":"on-device","useCase":"general",)"
           R"("grounding":"source-passages","durationMs":5)" +
           identity + "," + tail + "}";
}

// Derives isSubstantive from the list so that the two agree, as the parser demands. The test is on
// the exact text "[]"; an empty list written with a space inside would be marked as substantive.
// Cases that need a contradiction write the members out themselves.
std::string tags(const std::string& list) {
    return R"("status":"completed","isSubstantive":)" + std::string(list == "[]" ? "false" : "true") + R"(,"tags":)" +
           list;
}

TEST(TopicResult, RulesAndLimits) {
    const std::string longMessage(1001, 'm');
    struct Case {
        const char* label;
        std::string result;
        bool accepted;
    };
    // Rows that vary the schema, provider or duration spell out the whole object, because
    // topicResult fixes those members. The duration limits are inclusive: 0 and 86400000 pass, -1
    // and 86400001 do not. Labels are compared without regard to case, so "Budget" and "budget"
    // count as a repeat. A failed result needs a code but no message, and a message that is
    // present may not be blank.
    const Case cases[] = {
        {"no tags", topicResult(tags("[]")), true},
        {"one tag", topicResult(tags(R"([{"label":"Budget","references":["s0"]}])")), true},
        {"schema 2",
         R"({"schemaVersion":2,"providerId":"apple-foundation-models","processingLocation":"on-device","useCase":"general","grounding":"source-passages","durationMs":5,)" +
             tags("[]") + "}",
         false},
        {"other provider",
         R"({"schemaVersion":3,"providerId":"other","processingLocation":"on-device","useCase":"general","grounding":"source-passages","durationMs":5,)" +
             tags("[]") + "}",
         false},
        {"duration 0",
         R"({"schemaVersion":3,"providerId":"apple-foundation-models","processingLocation":"on-device","useCase":"general","grounding":"source-passages","durationMs":0,)" +
             tags("[]") + "}",
         true},
        {"duration 86400000",
         R"({"schemaVersion":3,"providerId":"apple-foundation-models","processingLocation":"on-device","useCase":"general","grounding":"source-passages","durationMs":86400000,)" +
             tags("[]") + "}",
         true},
        {"duration 86400001",
         R"({"schemaVersion":3,"providerId":"apple-foundation-models","processingLocation":"on-device","useCase":"general","grounding":"source-passages","durationMs":86400001,)" +
             tags("[]") + "}",
         false},
        {"duration -1",
         R"({"schemaVersion":3,"providerId":"apple-foundation-models","processingLocation":"on-device","useCase":"general","grounding":"source-passages","durationMs":-1,)" +
             tags("[]") + "}",
         false},
        {"substantive without tags", topicResult(R"("status":"completed","isSubstantive":true,"tags":[])"), false},
        {"not substantive with a tag",
         topicResult(R"("status":"completed","isSubstantive":false,"tags":[{"label":"a","references":["s0"]}])"),
         false},
        {"four tags",
         topicResult(tags(
             R"([{"label":"a","references":["s0"]},{"label":"b","references":["s0"]},{"label":"c","references":["s0"]},{"label":"d","references":["s0"]}])")),
         false},
        {"Budget and budget",
         topicResult(tags(R"([{"label":"Budget","references":["s0"]},{"label":"budget","references":["s1"]}])")),
         false},
        {"repeated reference", topicResult(tags(R"([{"label":"a","references":["s0","s0"]}])")), false},
        {"unknown reference", topicResult(tags(R"([{"label":"a","references":["s9"]}])")), false},
        {"four references", topicResult(tags(R"([{"label":"a","references":["s0","s1","s2","s0"]}])")), false},
        {"no references", topicResult(tags(R"([{"label":"a","references":[]}])")), false},
        {"six words", topicResult(tags(R"([{"label":"one two three four five six","references":["s0"]}])")), false},
        {"a link", topicResult(tags(R"([{"label":"see https://x","references":["s0"]}])")), false},
        {"a brace", topicResult(tags(R"([{"label":"a{b","references":["s0"]}])")), false},
        {"65 bytes", topicResult(tags(R"([{"label":")" + std::string(65, 'a') + R"(","references":["s0"]}])")), false},
        {"unknown status", topicResult(R"("status":"done","isSubstantive":false,"tags":[])"), false},
        {"failed without message", topicResult(R"("status":"failed","code":"generation_refusal")"), true},
        {"message of spaces", topicResult(R"("status":"failed","code":"x","message":"   ")"), false},
        {"message of 1001 units", topicResult(R"("status":"failed","code":"x","message":")" + longMessage + "\""),
         false},
        {"code with a capital", topicResult(R"("status":"failed","code":"Refusal")"), false},
        {"code starting with a digit", topicResult(R"("status":"unavailable","code":"1x")"), false},
        {"code of 81 bytes", topicResult(R"("status":"failed","code":")" + std::string(81, 'a') + "\""), false},
        {"failed with tags", topicResult(R"("status":"failed","code":"x","tags":[])"), false},
    };
    // Results are kept as text and parsed inside the call, in contrast to the request cases, which
    // hold parsed values.
    for (const Case& c : cases)
        EXPECT_EQ(!refused([&] { Topic::parseResult(json(c.result), kTopicRequest); }), c.accepted) << c.label;
}

TEST(TopicResult, NormalisedFormsAndTheRequestFirst) {
    // A message that was not given stays absent in the parsed result and is not filled in with
    // null or an empty text.
    EXPECT_EQ(
        Topic::parseResult(json(topicResult(R"("status":"failed","code":"generation_refusal")")), kTopicRequest)
            .compact(),
        R"({"schemaVersion":3,"providerId":"apple-foundation-models","processingLocation":"on-device","useCase":"general","grounding":"source-passages","durationMs":5,"status":"failed","code":"generation_refusal"})");
    // The label is put in lower case and its double space becomes one, while the references keep
    // the order s2, s0 and are not sorted.
    EXPECT_EQ(
        (*Topic::parseResult(json(topicResult(tags(R"([{"label":"Quarterly  Budget","references":["s2","s0"]}])"))),
                             kTopicRequest)["tags"])
            .compact(),
        R"([{"label":"quarterly budget","references":["s2","s0"]}])");
    // The result is valid by itself, so the refusal comes from the request, which is checked here
    // too.
    EXPECT_TRUE(refused([] { Topic::parseResult(json(topicResult(tags("[]"))), json("{}")); }));
}

// The ranges count UTF-16 units, neither bytes nor characters: "héllo" is 6 bytes but 5 units and
// matches 3 to 8, and the emoji is one character but 2 units and matches 0 to 2. The entry for s1
// already has a text, the one for s0 has none, which covers both ways of filling it in.
JSValue chunk() {
    return json(
        R"({"id":"c0","request":{"schemaVersion":1,"locale":"en-US","segments":[{"reference":"s0","text":"héllo"},{"reference":"s1","text":"😀"}]},)"
        R"("references":[{"reference":"s0","source":"microphone","segmentId":"a","startMs":0,"endMs":1,"textStart":3,"textEnd":8},)"
        R"({"reference":"s1","text":"old","textStart":0,"textEnd":2}]})");
}

TEST(TopicPassages, ResolvesEachReferenceToItsPassageWithText) {
    // Asking for s1 before s0 shows that the passages come back in the order asked for, not in
    // that of the chunk.
    const std::vector<JSValue> passages = Topic::resolvePassages(chunk(), {JSValue("s1"), JSValue("s0")});
    // The size is asserted first because the next checks index into the vector.
    ASSERT_EQ(passages.size(), 2u);
    EXPECT_EQ(passages[0].compact(), R"({"reference":"s1","text":"😀","textStart":0,"textEnd":2})")
        << "an existing text is replaced in place";
    // Where an entry had no text, it is added behind the existing members.
    EXPECT_EQ(
        passages[1].compact(),
        R"({"reference":"s0","source":"microphone","segmentId":"a","startMs":0,"endMs":1,"textStart":3,"textEnd":8,"text":"héllo"})");
    EXPECT_TRUE(Topic::resolvePassages(chunk(), {}).empty());

    // An end of 9 makes the range 9 - 3 = 6 units long, while the text of s0 has 5, so the passage
    // no longer fits its segment.
    JSValue offByOne = chunk();
    (*offByOne.object()->get("references")->array())[0].object()->set("textEnd", JSValue(9));
    JSValue twice = chunk();
    // The added entry has a range of 0 to 5, which fits the text of s0, so the repeated reference
    // is the one thing wrong with this chunk.
    twice.object()->get("references")->array()->push_back(json(R"({"reference":"s0","textStart":0,"textEnd":5})"));
    // The calls are stored and run later in the loop; they capture the two altered chunks by
    // reference, so those must be declared before this table and outlive it.
    const std::pair<const char*, std::function<void()>> refusals[] = {
        {"range off by one", [&] { Topic::resolvePassages(offByOne, {JSValue("s0")}); }},
        {"passage listed twice", [&] { Topic::resolvePassages(twice, {JSValue("s0")}); }},
        {"no segment", [&] { Topic::resolvePassages(chunk(), {JSValue("s7")}); }},
        {"reference given twice",
         [&] {
             Topic::resolvePassages(chunk(), {JSValue("s0"), JSValue("s0")});
         }},
    };
    for (const auto& [label, call] : refusals) EXPECT_TRUE(refused(call)) << label;
}

}  // namespace topic_analysis_tests
}  // namespace orvane
