/*
 * Checks which saved summary records are accepted, with which failure message the others are
 * refused, and how accepted ones come back normalized. Two tests walk tables whose rows reduce to
 * one string, obtained by running the validator inside the outcome helper, which yields "ok" or
 * the failure message. The provenance table starts from a valid fixture record and changes it,
 * while the metadata table builds small JSON values from nothing. Separate tests fix the key order
 * of normalized provenance and the collection of cited ids. Messages and compact JSON are compared
 * exactly, so rewording a message or reordering output keys fails here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreDomain/Briefs/SummaryRecordFixtures.hpp"

namespace orvane {
namespace summary_provenance_tests {

using namespace orvane::testing;
using namespace orvane::testing::summaries;
namespace Records = MeetingSummaryRecords;

// One row: provider picks the starting fixture record, change edits that record in place, and
// expected is compared with what outcome returns. A row that needs no edit still supplies an empty
// lambda, because the loop calls change unconditionally and an empty std::function would throw.
struct ProvenanceCase {
    const char* name;
    std::string provider;
    std::function<void(JSObject&)> change;
    std::string expected;  // "ok" or the failure message
};

TEST(MeetingSummaryProvenance, Checks) {
    const std::string apple = "The saved Apple on-device brief provenance is invalid.";
    const std::string custom = "The saved Custom AI brief provenance is invalid.";
    const std::string claude = "The saved Claude summary provenance is invalid.";
    // Also expected when providerId is unknown or absent: those two rows edit a "codex-cli" record
    // and still get this message, so it doubles as the fallback for an unrecognized provider.
    const std::string codex = "The saved Codex summary provenance is invalid.";
    // Sets both keys together because they are judged as a pair: "gpt-6-astra" with
    // "orvane-reviewed" passes for "codex-cli" but fails for "claude-cli", and "opus-5" passes as
    // "provider-selected" but not as "cli-default". The inner lambda captures by value since it is
    // stored in the table and outlives the arguments.
    const auto selected = [](std::string model, std::string selection) {
        return [model, selection](JSObject& r) {
            put(r, "model", JSValue(model));
            put(r, "modelSelection", JSValue(selection));
        };
    };
    // U+1F600 takes two UTF-16 units and four UTF-8 bytes, so 100 of them make 200 units but 400
    // bytes. The row using it expects "ok", which shows that the 200 limit on the model is not
    // counted in bytes.
    std::string pairs200;
    for (int i = 0; i < 100; ++i) pairs200 += "\U0001F600";
    const std::vector<ProvenanceCase> cases{
        {"apple", "apple-foundation-models", [](JSObject&) {}, "ok"},
        {"apple without model version", "apple-foundation-models",
         [](JSObject& r) { r.set("modelVersion", std::nullopt); }, apple},
        {"apple with a model version", "apple-foundation-models",
         [](JSObject& r) { put(r, "modelVersion", JSValue("1")); }, apple},
        {"apple template 1", "apple-foundation-models", [](JSObject& r) { put(r, "templateVersion", JSValue(1)); },
         apple},
        {"apple with a thinking mode", "apple-foundation-models",
         [](JSObject& r) { put(r, "thinkingMode", JSValue("server-default")); }, apple},
        {"local", "local-openai-compatible", [](JSObject&) {}, "ok"},
        {"local template 1", "local-openai-compatible", [](JSObject& r) { put(r, "templateVersion", JSValue(1)); },
         "ok"},
        {"local in the cloud", "local-openai-compatible", [](JSObject& r) { put(r, "locality", JSValue("cloud")); },
         custom},
        {"local with a model selection", "local-openai-compatible",
         [](JSObject& r) { put(r, "modelSelection", JSValue("cli-default")); }, custom},
        {"local server elsewhere", "local-openai-compatible",
         [](JSObject& r) { put(r, "endpoint", JSValue("http://192.168.1.5:8000/v1")); },
         "Use a server address on this computer, such as http://127.0.0.1:8000/v1."},
        {"local unknown thinking mode", "local-openai-compatible",
         [](JSObject& r) { put(r, "thinkingMode", JSValue("deep")); }, "Choose a supported thinking mode."},
        {"claude default", "claude-cli", [](JSObject&) {}, "ok"},
        {"claude selected model", "claude-cli", selected("opus-5", "provider-selected"), "ok"},
        {"claude model with a space", "claude-cli", selected("opus 5", "provider-selected"), claude},
        {"claude model with a no-break space", "claude-cli", selected("opus\u00a05", "provider-selected"), claude},
        {"claude model of 200 units", "claude-cli", selected(std::string(200, 'm'), "provider-selected"), "ok"},
        {"claude model of 200 units in pairs", "claude-cli", selected(pairs200, "provider-selected"), "ok"},
        {"claude model of 201 units", "claude-cli", selected(std::string(201, 'm'), "provider-selected"), claude},
        {"claude empty model", "claude-cli", selected("", "provider-selected"), claude},
        {"claude reviewed model", "claude-cli", selected("gpt-6-astra", "orvane-reviewed"), claude},
        {"claude default model with a name", "claude-cli", selected("opus-5", "cli-default"), claude},
        {"claude codex address", "claude-cli", [](JSObject& r) { put(r, "endpoint", JSValue(Records::codexEndpoint)); },
         claude},
        {"codex reviewed model", "codex-cli", selected("gpt-6-astra", "orvane-reviewed"), "ok"},
        {"codex other reviewed model", "codex-cli", selected("gpt-6-astra", "plenarwick-reviewed"), "ok"},
        {"codex reviewed other model", "codex-cli", selected("gpt-5", "orvane-reviewed"), codex},
        {"codex version of spaces", "codex-cli", [](JSObject& r) { put(r, "cliVersion", JSValue("   ")); }, codex},
        {"codex version of 101 units", "codex-cli",
         [](JSObject& r) { put(r, "cliVersion", JSValue(std::string(101, '1'))); }, codex},
        {"codex version with a line feed", "codex-cli", [](JSObject& r) { put(r, "cliVersion", JSValue("1\n2")); },
         codex},
        {"codex version number", "codex-cli", [](JSObject& r) { put(r, "cliVersion", JSValue(1)); }, codex},
        {"codex billed to Claude", "codex-cli", [](JSObject& r) { put(r, "billing", JSValue("claude-subscription")); },
         codex},
        {"codex template 1", "codex-cli", [](JSObject& r) { put(r, "templateVersion", JSValue(1)); }, codex},
        {"unknown provider", "codex-cli", [](JSObject& r) { put(r, "providerId", JSValue("gemini-cli")); }, codex},
        {"no provider", "codex-cli", [](JSObject& r) { r.set("providerId", std::nullopt); }, codex},
    };
    for (const ProvenanceCase& c : cases) {
        // A fresh record per row keeps one row's edits from leaking into the next.
        JSObject value = record(c.provider);
        c.change(value);
        // EXPECT_EQ lets the loop go on after a mismatch, and the streamed name tells which row
        // failed. The normalized object is discarded here; its content is checked in the next
        // test.
        EXPECT_EQ(outcome([&] { Records::validateProvenance(JSValue(value)); }), c.expected) << c.name;
    }
}

// Key order depends on the provider, and the output is rebuilt from known keys rather than copied:
// modelVersion is set on the local and codex records below yet appears in neither list. None of
// the lists contains templateVersion either, although the table above shows that it is validated.
TEST(MeetingSummaryProvenance, NormalizedKeyOrder) {
    const auto keys = [](const JSObject& provenance) {
        std::string list;
        // Every key is followed by a space, the last one included, so the expected strings must
        // end with a space.
        for (const std::string& key : provenance.keys()) list += key + " ";
        return list;
    };
    JSObject local = record("local-openai-compatible");
    local.set("endpoint", JSValue("http://localhost:80/v1/"));
    local.set("model", JSValue(" qwen3 "));
    local.set("thinkingMode", JSValue("qwen-non-thinking"));
    local.set("cliVersion", std::nullopt);
    local.set("modelVersion", JSValue("ignored"));
    const JSObject localProvenance = Records::validateProvenance(JSValue(local));
    EXPECT_EQ(keys(localProvenance), "providerId locality billing endpoint model thinkingMode ");
    // compact() returns JSON text, so the expected strings carry the quotation marks of a JSON
    // string.
    EXPECT_EQ(localProvenance.get("endpoint")->compact(), "\"http://127.0.0.1/v1\"");
    EXPECT_EQ(localProvenance.get("model")->compact(), "\"qwen3\"");
    EXPECT_EQ(localProvenance.get("thinkingMode")->compact(), "\"qwen-non-thinking\"");

    EXPECT_EQ(keys(Records::validateProvenance(JSValue(record("apple-foundation-models")))),
              "providerId endpoint model modelVersion locality billing ");

    JSObject codex = record("codex-cli");
    // Unlike the local model name, which loses its outer spaces, the version is kept exactly as
    // given, with its leading, doubled and trailing spaces. A version made up of spaces alone is
    // refused in the table above.
    codex.set("cliVersion", JSValue(" codex  0.9 "));
    codex.set("modelVersion", JSValue("ignored"));
    const JSObject codexProvenance = Records::validateProvenance(JSValue(codex));
    EXPECT_EQ(keys(codexProvenance), "providerId locality billing endpoint model modelSelection cliVersion ");
    EXPECT_EQ(codexProvenance.get("cliVersion")->compact(), "\" codex  0.9 \"");
    EXPECT_EQ(keys(Records::validateProvenance(JSValue(record("claude-cli")))),
              "providerId locality billing endpoint model modelSelection ");
}

struct MetadataCase {
    const char* name;
    JSValue value;
    // A third form, "ok-length", means that the value must be accepted without its output being
    // compared.
    std::string expected;  // the normalized metadata or the failure message
};

TEST(MeetingSummaryMetadata, Checks) {
    // Wraps one field in an object of its own, so a row's result depends on that field alone.
    const auto with = [](const char* key, JSValue value) { return JSValue(JSObject{{key, std::move(value)}}); };
    const std::string usageMessage = "The saved summary usage is invalid.";
    // Fields differ in strictness. A title that is blank or not text is silently dropped, giving
    // "{}", while a bad finish reason or token count fails the whole call. Counts may reach
    // 1000000000 inclusive, but fractions, negatives and null are refused. The raw finish reason
    // may be empty and up to 128 long, without tabs or characters beyond ASCII. Unknown usage keys
    // are dropped, and output keys follow a fixed order whatever the input order.
    const std::vector<MetadataCase> cases{
        {"nothing", JSValue(JSObject{}), "{}"},
        {"not an object", JSValue(JSValue::Array{}), "Invalid meeting notes request."},
        {"finish stop", with("finishReason", JSValue("stop")), R"({"finishReason":"stop"})"},
        {"finish STOP", with("finishReason", JSValue("STOP")), "The saved summary finish reason is invalid."},
        {"finish null", with("finishReason", JSValue(nullptr)), "The saved summary finish reason is invalid."},
        {"raw finish empty", with("rawFinishReason", JSValue("")), R"({"rawFinishReason":""})"},
        {"raw finish with a tab", with("rawFinishReason", JSValue("end\tturn")),
         "The saved summary raw finish reason is invalid."},
        {"raw finish with e acute", with("rawFinishReason", JSValue("arr\u00eat")),
         "The saved summary raw finish reason is invalid."},
        {"raw finish of 128", with("rawFinishReason", JSValue(std::string(128, 'r'))), "ok-length"},
        {"raw finish of 129", with("rawFinishReason", JSValue(std::string(129, 'r'))),
         "The saved summary raw finish reason is invalid."},
        {"usage at the limit", with("usage", JSValue::obj({{"inputTokens", JSValue(1000000000)}})),
         R"({"usage":{"inputTokens":1000000000}})"},
        {"usage over the limit", with("usage", JSValue::obj({{"inputTokens", JSValue(1000000001)}})), usageMessage},
        {"usage fraction", with("usage", JSValue::obj({{"outputTokens", JSValue(12.5)}})), usageMessage},
        {"usage negative", with("usage", JSValue::obj({{"reasoningTokens", JSValue(-1)}})), usageMessage},
        {"usage null count", with("usage", JSValue::obj({{"inputTokens", JSValue(nullptr)}})), usageMessage},
        {"usage not an object", with("usage", JSValue(5)), "Invalid meeting notes request."},
        {"usage extra key dropped",
         with("usage",
              JSValue::obj(
                  {{"cachedTokens", JSValue(3)}, {"reasoningTokens", JSValue(2)}, {"inputTokens", JSValue(1)}})),
         R"({"usage":{"inputTokens":1,"reasoningTokens":2}})"},
        {"usage empty", with("usage", JSValue(JSObject{})), R"({"usage":{}})"},
        {"title of white space", with("suggestedTitle", JSValue(" \t ")), "{}"},
        {"title not text", with("suggestedTitle", JSValue(3)), "{}"},
        {"title kept normalized", with("suggestedTitle", JSValue(" Q3  plan ")), R"({"suggestedTitle":"Q3 plan"})"},
        {"order of the keys",
         JSValue::obj({{"usage", JSValue(JSObject{})},
                       {"finishReason", JSValue("length")},
                       {"suggestedTitle", JSValue("T")},
                       {"extraction", extractionCiting({2})},
                       {"rawFinishReason", JSValue("max_tokens")}}),
         R"({"suggestedTitle":"T","extraction":{"schemaVersion":1,"summary":[{"text":"Fact of S2","references":["S2"]}],"decisions":[],"actionItems":[],"openQuestions":[]},"finishReason":"length","rawFinishReason":"max_tokens","usage":{}})"},
        {"extraction citing outside the references", with("extraction", extractionCiting({3})),
         MeetingBriefOutput::invalidExtractionMessage},
    };
    for (const MetadataCase& c : cases) {
        std::string result;
        const std::string failure = outcome([&] {
            // The second argument lists the reference ids an extraction may cite. Citing S2
            // therefore passes, while the row built with extractionCiting({3}) fails. If the call
            // throws, result stays empty and the message in failure is what counts.
            result = JSValue(Records::generationMetadata(c.value, {"S1", "S2"})).compact();
        });
        // Spares the table from spelling out the 128-character output; acceptance alone proves the
        // upper limit.
        if (c.expected == "ok-length") {
            EXPECT_EQ(failure, "ok") << c.name;
        } else {
            // Accepted rows compare the JSON and refused rows compare the message. For "finish
            // stop" failure is "ok", so result is checked; for "finish STOP" the message itself
            // is.
            EXPECT_EQ(failure == "ok" ? result : failure, c.expected) << c.name;
        }
    }
}

TEST(MeetingSummaryMetadata, CitedIds) {
    // Malformed parts are skipped, not refused: a section that is a number, an item that is plain
    // text, references given as a string (so S9 is not collected), and array entries that are not
    // strings. From the mixed array only S7 survives.
    const JSValue value = JSValue::obj(
        {{"summary",
          arrayOf({fact("a", {"S2", "S1"}), JSValue("skip"), JSValue::obj({{"references", JSValue("S9")}})})},
         {"decisions", JSValue(3)},
         {"actionItems",
          arrayOf({JSValue::obj({{"references", arrayOf({JSValue("S7"), JSValue(8), JSValue(nullptr)})}})})},
         {"openQuestions", arrayOf({fact("b", {"S2"})})}});
    const auto ids = Records::citedIds(value);
    // S2 is cited twice and met first, yet the result is S1, S2, S7, so ids come back sorted and
    // without duplicates.
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()), (std::vector<std::string>{"S1", "S2", "S7"}));
    // A value that is not an object gives an empty result instead of an error, even when its text
    // looks like an id.
    EXPECT_TRUE(Records::citedIds(JSValue("S1")).empty());
}

}  // namespace summary_provenance_tests
}  // namespace orvane
