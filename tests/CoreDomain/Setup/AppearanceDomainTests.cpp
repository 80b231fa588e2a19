/*
 * Feeds JSON text through the appearance parser and through the readers of save and recovery
 * requests, then compares the outcome with an exact message and RPC code. The small builders at
 * the top assemble documents, stickers and strokes as text, so a case can break one rule while the
 * rest stays valid. The outcome helpers turn a thrown error into one string and success into an
 * empty one, which lets a table of cases hold both. Several cases carry two faults at once, and
 * the error they expect fixes which check runs first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Setup/AppearanceDomain.hpp"
#include "CoreDomain/Setup/AppearanceStoreError.hpp"
#include "CoreJS/JSNumber.hpp"

namespace orvane {
namespace appearance_domain_tests {

using Error = AppearanceStoreError;

// 64 lower-case characters, the shape that saveRequest and recoveryRevision accept. The same
// length in upper case and the three-character "abc" are refused further down.
const std::string revision(64, 'a');

// A version-2 document with the given sticker and stroke members.
std::string document(const std::string& stickers = "[]", const std::string& strokes = "[]") {
    return R"({"schemaVersion":2,"mode":"dark","accent":"ochre","background":"orbit","font":"mono","flairVisible":false,"stickers":)" +
           stickers + R"(,"strokes":)" + strokes + "}";
}

// Numbers go through JSNumber::string to keep their small digits. Formatting with six decimals
// would turn 0.5000001 into 0.500000, and the case just over the edge would then pass.
std::string sticker(const std::string& id, double x, double y, double size) {
    return R"({"id":")" + id + R"(","assetId":"star","x":)" + JSNumber::string(x) + R"(,"y":)" + JSNumber::string(y) +
           R"(,"size":)" + JSNumber::string(size) + "}";
}

// Strokes holding `total` points, at most 20,000 in one stroke.
std::string strokes(std::size_t total) {
    std::string out = "[";
    // The test on index gives a total of 0 one stroke with no points instead of no stroke. For
    // 20,001 the loop makes k0 with 20,000 points and k1 with the last one.
    for (std::size_t made = 0, index = 0; made < total || index == 0; ++index) {
        const std::size_t count = std::min<std::size_t>(total - made, 20'000);
        if (index) out += ",";
        out += R"({"id":"k)" + std::to_string(index) + R"(","color":"ink","width":1,"points":[)";
        for (std::size_t i = 0; i < count; ++i) out += i ? R"(,{"x":0.5,"y":0.5})" : R"({"x":0.5,"y":0.5})";
        out += "]}";
        made += count;
    }
    return out + "]";
}

// The message of a failing parse, or "" when it passes.
std::string parseOutcome(const std::string& text) {
    // An exception of another type is not caught here, so it leaves the helper and fails the test.
    try {
        AppearanceDomain::parse(JSONValue::parse(text));
        return "";
    } catch (const Error& error) {
        return error.message() + " " + std::to_string(error.rpcCode());
    }
}

std::string requestOutcome(const std::string& params) {
    try {
        AppearanceDomain::saveRequest(JSONValue::parse(params));
        return "";
    } catch (const Error& error) {
        return error.message() + " " + std::to_string(error.rpcCode());
    }
}

// Built in the same form as the outcome helpers, message then space then code, so it can be
// compared directly.
std::string unsupported = std::string(Error::unsupportedValue) + " -32602";

TEST(AppearanceDomainTest, AVersionOneDocumentIsUpgradedKeepingItsValues) {
    Appearance parsed = AppearanceDomain::parse(JSONValue::parse(
        R"({"schemaVersion":1,"mode":"dark","accent":"forest","flairVisible":true,"stickers":[],"strokes":[]})"));
    // The version 1 text names no background and no font, so composition and system are what the
    // upgrade fills in. Mode, accent and flair come through as given.
    EXPECT_EQ(parsed, Appearance(AppearanceSchemaVersion::value0, AppearanceMode::dark, AppearanceAccent::forest,
                                 AppearanceBackground::composition, AppearanceFont::system, true, {}, {}));
}

TEST(AppearanceDomainTest, DocumentChecksInTheirOrder) {
    struct Case {
        const char* name;
        std::string text;
        std::string outcome;
    };
    // A sticker must satisfy x + size <= 1 and y + size / 4 <= 1, with the edge itself allowed.
    // For size 1 and y 0.75 the second sum is exactly 1 and passes, while y 0.76 gives 1.01 and
    // fails. The sticker at x 0.9 with size 0.5 reaches 1.4 and also repeats an id, so its answer
    // shows that bounds are checked before duplicates.
    const std::vector<Case> cases = {
        {"version 1 with a version-2 accent",
         R"({"schemaVersion":1,"mode":"dark","accent":"cobalt","flairVisible":true,"stickers":[],"strokes":[]})",
         unsupported},
        {"version as text is not upgraded",
         R"({"schemaVersion":"1","mode":"dark","accent":"forest","flairVisible":true,"stickers":[],"strokes":[]})",
         unsupported},
        {"x plus size exactly 1", document("[" + sticker("a", 0.5, 0, 0.5) + "]"), ""},
        {"x plus size just over 1", document("[" + sticker("a", 0.5, 0, 0.5000001) + "]"), unsupported},
        {"a quarter of size plus y exactly 1", document("[" + sticker("a", 0, 0.75, 1) + "]"), ""},
        {"a quarter of size plus y over 1", document("[" + sticker("a", 0, 0.76, 1) + "]"), unsupported},
        {"a sticker and a stroke share an id",
         document("[" + sticker("same", 0, 0, 0.5) + "]", R"([{"id":"same","color":"ink","width":1,"points":[]}])"),
         std::string(Error::duplicateDecoration) + " -32000"},
        {"two stickers share an id", document("[" + sticker("s", 0, 0, 0.5) + "," + sticker("s", 0, 0, 0.5) + "]"),
         std::string(Error::duplicateDecoration) + " -32000"},
        {"out of bounds and a duplicate reports the bounds",
         document("[" + sticker("s", 0, 0, 0.5) + "," + sticker("s", 0.9, 0, 0.5) + "]"), unsupported},
        {"20,000 points", document("[]", strokes(20'000)), ""},
        {"20,001 points over two strokes", document("[]", strokes(20'001)),
         std::string(Error::tooManyPoints) + " -32000"},
        {"an unknown member", document().insert(1, R"("x":1,)"), unsupported},
    };
    for (const Case& test : cases) EXPECT_EQ(parseOutcome(test.text), test.outcome) << test.name;
}

TEST(AppearanceDomainTest, SaveRequestChecksComeBeforeTheDocument) {
    const std::string good = document();
    struct Case {
        const char* name;
        std::string params;
        std::string outcome;
    };
    // The third case has both an extra member and a bad revision, and its answer shows that the
    // set of members is checked first. In the last two cases a save reports duplicates and excess
    // points with the general message and -32602, although the parser alone gives each its own
    // message and -32000.
    const std::vector<Case> cases = {
        {"valid", R"({"appearance":)" + good + R"(,"expectedRevision":")" + revision + R"("})", ""},
        {"an array", "[]", std::string(Error::invalidRequest) + " -32602"},
        {"a third member before a bad revision", R"({"appearance":)" + good + R"(,"expectedRevision":"X","other":1})",
         std::string(Error::unsupportedFields) + " -32602"},
        {"no revision", R"({"appearance":)" + good + "}", std::string(Error::unsupportedFields) + " -32602"},
        {"upper-case revision",
         R"({"appearance":)" + good + R"(,"expectedRevision":")" + std::string(64, 'A') + R"("})",
         std::string(Error::reloadBeforeSaving) + " -32602"},
        {"short revision", R"({"appearance":)" + good + R"(,"expectedRevision":"abc"})",
         std::string(Error::reloadBeforeSaving) + " -32602"},
        {"duplicate ids inside a save",
         R"({"appearance":)" +
             document("[" + sticker("same", 0, 0, 0.5) + "]",
                      R"([{"id":"same","color":"ink","width":1,"points":[]}])") +
             R"(,"expectedRevision":")" + revision + R"("})",
         unsupported},
        {"too many points inside a save",
         R"({"appearance":)" + document("[]", strokes(20'001)) + R"(,"expectedRevision":")" + revision + R"("})",
         unsupported},
    };
    for (const Case& test : cases) EXPECT_EQ(requestOutcome(test.params), test.outcome) << test.name;
}

TEST(AppearanceDomainTest, RecoveryRequestAllowsOnlyTheRevision) {
    EXPECT_EQ(AppearanceDomain::recoveryRevision(JSONValue::parse(R"({"expectedRevision":")" + revision + R"("})")),
              revision);
    // A missing revision, an extra member and a value that is no object must all be refused. Only
    // the error type is checked here, not its message.
    for (const char* params : {R"({})", R"({"expectedRevision":"x","appearance":{}})", "null"}) {
        EXPECT_THROW(AppearanceDomain::recoveryRevision(JSONValue::parse(params)), Error) << params;
    }
}

}  // namespace appearance_domain_tests
}  // namespace orvane
