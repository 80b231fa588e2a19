/*
 * Checks the rules that decide whether data from the app-server is acceptable: names, skill paths
 * and lists, MCP server entries and the session configuration. Most tests are tables of rows, each
 * run through one function and labelled on failure, so a new case is usually a new row. refused()
 * and brokenRule() turn exceptions into values a row can hold, while skill(), skillsAnswer() and
 * lockedDown() build the input that a row then varies. Several rows come in pairs on both sides of
 * a limit, which pin that limit exactly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Generation/CodexContext.hpp"
#include "CoreDomain/Generation/CodexContextRestriction.hpp"
#include "CoreDomain/Generation/CodexDataRefused.hpp"
#include "CoreDomain/Generation/CodexMCP.hpp"
#include "CoreDomain/Generation/CodexSkills.hpp"
#include "CoreDomain/Generation/CodexText.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"

namespace orvane {
namespace {

JSValue parse(const std::string& text) { return JSValue::parse(text); }

// Only CodexDataRefused counts; another exception passes through and fails the test, so a row
// cannot succeed for the wrong type of error.
bool refused(const std::function<void()>& body) {
    try {
        body();
    } catch (const CodexDataRefused&) {
        return true;
    }
    return false;
}

std::string skill(const std::string& path, bool enabled = true, const std::string& scope = "user") {
    return R"({"name":"s","description":"d","path":")" + path + R"(","scope":")" + scope + R"(","enabled":)" +
           (enabled ? "true" : "false") + "}";
}

std::string skillsAnswer(const std::vector<std::string>& skills, const std::string& errors = "[]",
                         const std::string& cwd = "/work") {
    std::string list;
    for (const auto& item : skills) list += (list.empty() ? "" : ",") + item;
    return R"({"data":[{"cwd":")" + cwd + R"(","skills":[)" + list + R"(],"errors":)" + errors + "}]}";
}

TEST(CodexText, IdentifiersAndModelNames) {
    struct Row {
        JSValue value;
        bool identifier;
        bool model;
    };
    // In these rows identifiers take letters, digits, hyphen and underscore; model names also take
    // the dot and colon. Both stop at 128 bytes, and the two bytes of a non-ASCII letter are
    // refused.
    const std::vector<Row> rows{
        {"gpt-5_codex", true, true},
        {"gpt-5.1", false, true},
        {"o3:high", false, true},
        {"", false, false},
        {std::string(128, 'a'), true, true},
        {std::string(129, 'a'), false, false},
        {"a b", false, false},
        {"\xC3\xA9", false, false},
        {5, false, false},
        {nullptr, false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(CodexText::isIdentifier(&row.value), row.identifier) << row.value.compact();
        EXPECT_EQ(CodexText::isModelName(&row.value), row.model) << row.value.compact();
    }
    // A null pointer holds no value at all, unlike the row above that holds a JSON null.
    EXPECT_FALSE(CodexText::isIdentifier(nullptr));
}

TEST(CodexSkills, Paths) {
    struct Row {
        std::string path;
        bool skillFile;
    };
    // The file name with its slash adds 9 bytes and the first slash 1: 1 + 4088 + 9 = 4098 is
    // refused, 1 + 4086 + 9 = 4096 is accepted. A folder that merely starts with a dot is allowed,
    // unlike . and .. as whole parts.
    const std::vector<Row> rows{
        {"/a/b/SKILL.md", true},
        {"/a/./SKILL.md", false},
        {"/a/../SKILL.md", false},
        {"/a//SKILL.md", false},
        {"/a/b/skill.md", false},
        {"a/b/SKILL.md", false},
        {"/a/\xC3\xA9/SKILL.md", false},
        {"/a/b\t/SKILL.md", false},
        {"/" + std::string(4088, 'a') + "/SKILL.md", false},
        {"/" + std::string(4086, 'a') + "/SKILL.md", true},
        {"/a/.b/SKILL.md", true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(!refused([&] { CodexSkills::validatedPaths({row.path}); }), row.skillFile) << row.path;
    }
    const JSValue plain("/a/b");
    EXPECT_EQ(CodexSkills::normalizedPath(&plain), "/a/b");
    const JSValue number(1);
    EXPECT_TRUE(refused([&] { CodexSkills::normalizedPath(&number); }));
    EXPECT_TRUE(refused([&] { CodexSkills::normalizedPath(nullptr); }));
}

TEST(CodexSkills, BoundedTree) {
    const auto nested = [](int levels) {
        std::string text = "1";
        for (int i = 0; i < levels; ++i) text = "[" + text + "]";
        return text;
    };
    const auto elements = [](int count) {
        std::string text = "[";
        for (int i = 0; i < count; ++i) text += (i > 0 ? ",0" : "0");
        return text + "]";
    };
    std::string keys65 = "{";
    // Keys have a lower limit than array elements: 65 keys are refused although 256 elements pass.
    for (int i = 0; i < 65; ++i) keys65 += (i > 0 ? "," : "") + std::string("\"k") + std::to_string(i) + "\":0";
    keys65 += "}";
    // 128 arrays of 255 zeros: 1 + 128 * 256 = 32,769 nodes.
    std::string manyNodes = "[";
    // The outer 128 and inner 255 elements each stay within 256, so only the total of nodes can
    // refuse this tree.
    for (int i = 0; i < 128; ++i) manyNodes += (i > 0 ? "," : "") + elements(255);
    manyNodes += "]";
    struct Row {
        std::string name;
        std::string text;
        bool refused;
    };
    const std::vector<Row> rows{
        {"12 levels", nested(12), false},
        {"13 levels", nested(13), true},
        {"256 elements", elements(256), false},
        {"257 elements", "{\"a\":" + elements(257) + "}", true},
        {"65 keys", keys65, true},
        {"32,769 nodes", manyNodes, true},
    };
    for (const Row& row : rows) {
        const JSValue value = parse(row.text);
        EXPECT_EQ(refused([&] { CodexSkills::assertDataTree(value); }), row.refused) << row.name;
    }
    // The tree check comes before any field: a deep value anywhere refuses
    // an answer that is otherwise well formed.
    const JSValue deep = parse(R"({"data":[{"cwd":"/work","skills":[],"errors":[]}],"x":)" + nested(12) + "}");
    EXPECT_TRUE(refused([&] { CodexSkills::parsed(deep, std::nullopt); }));
}

TEST(CodexSkills, Answers) {
    const std::string a = "/s/a/SKILL.md";
    const std::string b = "/s/b/SKILL.md";
    struct Row {
        std::string name;
        std::string answer;
        // Without a value the answer must be refused; an empty list means an accepted answer
        // without skills.
        std::optional<std::vector<std::string>> discovered;
    };
    // discover() returns paths in sorted order and includes disabled skills: the first row lists b
    // before a and has a disabled. Duplicates count by path alone, even when the two entries
    // differ in enabled.
    const std::vector<Row> rows{
        {"two skills in path order", skillsAnswer({skill(b), skill(a, false)}), std::vector<std::string>{a, b}},
        {"no skills", skillsAnswer({}), std::vector<std::string>{}},
        {"scope repo", skillsAnswer({skill(a, true, "repo")}), std::vector<std::string>{a}},
        {"scope project", skillsAnswer({skill(a, true, "project")}), std::nullopt},
        {"two entries", R"({"data":[{"cwd":"/work","skills":[],"errors":[]},{"cwd":"/work","skills":[],"errors":[]}]})",
         std::nullopt},
        {"one error", skillsAnswer({}, R"([{"message":"bad"}])"), std::nullopt},
        {"duplicate paths", skillsAnswer({skill(a), skill(a, false)}), std::nullopt},
        {"another folder", skillsAnswer({}, "[]", "/other"), std::nullopt},
        {"enabled not a boolean",
         R"({"data":[{"cwd":"/work","skills":[{"name":"s","description":"d","path":"/s/a/SKILL.md","scope":"user","enabled":1}],"errors":[]}]})",
         std::nullopt},
        {"no name",
         R"({"data":[{"cwd":"/work","skills":[{"description":"d","path":"/s/a/SKILL.md","scope":"user","enabled":true}],"errors":[]}]})",
         std::nullopt},
        {"empty result", "{}", std::nullopt},
    };
    for (const Row& row : rows) {
        const JSValue answer = parse(row.answer);
        std::optional<std::vector<std::string>> found;
        try {
            found = CodexSkills::discover(answer, "/work");
        } catch (const CodexDataRefused&) {
        }
        EXPECT_EQ(found, row.discovered) << row.name;
    }
}

TEST(CodexSkills, AssertDisabled) {
    const std::string a = "/s/a/SKILL.md";
    const std::string b = "/s/b/SKILL.md";
    struct Row {
        std::string name;
        std::vector<std::string> skills;
        std::vector<std::string> expected;
        bool refused;
    };
    // The listed and expected paths must match in both directions: a missing skill is refused like
    // an extra one, even if all listed skills are disabled. A path expected twice is refused as
    // well.
    const std::vector<Row> rows{
        {"all disabled, any order", {skill(b, false), skill(a, false)}, {a, b}, false},
        {"none expected, none listed", {}, {}, false},
        {"one enabled", {skill(a, false), skill(b, true)}, {a, b}, true},
        {"one missing", {skill(a, false)}, {a, b}, true},
        {"one extra", {skill(a, false), skill(b, false)}, {a}, true},
        {"expected twice", {skill(a, false)}, {a, a}, true},
    };
    for (const Row& row : rows) {
        const JSValue answer = parse(skillsAnswer(row.skills));
        EXPECT_EQ(refused([&] { CodexSkills::assertDisabled(answer, row.expected, "/work"); }), row.refused)
            << row.name;
    }
}

TEST(CodexSkills, DisableArguments) {
    // No paths still gives an argument, which sets the list to empty instead of leaving it unset.
    EXPECT_EQ(CodexSkills::disableArguments({}), (std::vector<std::string>{"-c", "skills.config=[]"}));
    // The output is sorted by path, not in input order, and quotes inside a path are escaped so
    // that they cannot end the string early.
    EXPECT_EQ(
        CodexSkills::disableArguments({"/s/b/SKILL.md", "/s/a \"q\"/SKILL.md"}),
        (std::vector<std::string>{
            "-c",
            R"(skills.config=[{path="/s/a \"q\"/SKILL.md",enabled=false},{path="/s/b/SKILL.md",enabled=false}])"}));
    // Bad arguments are expected as a GenerationProviderError with a fixed message and code, so
    // refused() is not used.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"/s/a/SKILL.md", "/s/a/SKILL.md"}, {"relative/SKILL.md"}, std::vector<std::string>(257, "/s/SKILL.md")}) {
        try {
            CodexSkills::disableArguments(bad);
            ADD_FAILURE() << "accepted " << bad.front();
        } catch (const GenerationProviderError& error) {
            EXPECT_EQ(error.message(), "Skill restrictions require validated skill paths.");
            EXPECT_EQ(error.rpcCode(), -32000);
        }
    }
}

TEST(CodexMCP, Identifiers) {
    std::vector<std::string> many;
    // Makes s0 to s128; the row of 128 takes all but the last, so the two rows differ by one
    // identifier.
    for (int i = 0; i < 129; ++i) many.push_back("s" + std::to_string(i));
    struct Row {
        std::string name;
        std::vector<std::string> ids;
        bool refused;
    };
    // toString and __proto__ are names that JavaScript objects inherit; they are refused although
    // their characters are otherwise allowed.
    const std::vector<Row> rows{
        {"ordinary", {"docs", "a-b_C9"}, false},
        {"toString", {"toString"}, true},
        {"__proto__", {"__proto__"}, true},
        {"with a dot", {"a.b"}, true},
        {"100 bytes", {std::string(100, 'a')}, false},
        {"101 bytes", {std::string(101, 'a')}, true},
        {"empty", {""}, true},
        {"repeated", {"a", "a"}, true},
        {"128 identifiers", std::vector<std::string>(many.begin(), many.begin() + 128), false},
        {"129 identifiers", many, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(refused([&] { CodexMCP::validateIds(row.ids); }), row.refused) << row.name;
    }
    // The identifiers come back in the given order, unlike those from servers(), which are sorted.
    EXPECT_EQ(CodexMCP::validateIds({"b", "a"}), (std::vector<std::string>{"b", "a"}));
    // Pins the size of the list, so adding or removing a forbidden name must change this number
    // too.
    EXPECT_EQ(CodexMCP::forbiddenNames().size(), 13U);
}

TEST(CodexMCP, Servers) {
    const JSValue none = parse(R"({"config":{"mcp_servers":{}}})");
    EXPECT_TRUE(CodexMCP::servers(none).second.empty());
    const JSValue two = parse(R"({"config":{"mcp_servers":{"b":{"enabled":false},"a":{"enabled":false}}}})");
    EXPECT_EQ(CodexMCP::servers(two).second, (std::vector<std::string>{"a", "b"}));

    struct Row {
        std::string name;
        std::string answer;
        std::vector<std::string> expected;
        bool refused;
    };
    // A server passes only with enabled present and false; leaving it out is refused like true.
    // mcp_servers itself must be present: an empty object passes with nothing expected, while a
    // config without the key is refused.
    const std::vector<Row> rows{
        {"both disabled", two.compact(), {"b", "a"}, false},
        {"none", none.compact(), {}, false},
        {"one enabled", R"({"config":{"mcp_servers":{"a":{"enabled":true}}}})", {"a"}, true},
        {"enabled missing", R"({"config":{"mcp_servers":{"a":{}}}})", {"a"}, true},
        {"entry a string", R"({"config":{"mcp_servers":{"a":"off"}}})", {"a"}, true},
        {"an extra server", two.compact(), {"a"}, true},
        {"a missing server", R"({"config":{"mcp_servers":{"a":{"enabled":false}}}})", {"a", "b"}, true},
        {"forbidden key", R"({"config":{"mcp_servers":{"valueOf":{"enabled":false}}}})", {}, true},
        {"no mcp_servers", R"({"config":{"x":1}})", {}, true},
        {"empty config", R"({"config":{}})", {}, true},
    };
    for (const Row& row : rows) {
        const JSValue answer = parse(row.answer);
        EXPECT_EQ(refused([&] { CodexMCP::assertDisabled(answer, row.expected); }), row.refused) << row.name;
    }
}

// The configuration of a locked-down session with one key changed.
JSValue lockedDown(const std::string& key = "", const std::optional<std::string>& value = std::nullopt) {
    JSValue base = parse(R"({"config":{"developer_instructions":"","notify":[],"project_doc_max_bytes":0,
        "project_doc_fallback_filenames":[],"memories":{"use_memories":false,"generate_memories":false},
        "approval_policy":"never","approvals_reviewer":"user","sandbox_mode":"read-only","model":"gpt-5"},"origins":{}})");
    // An empty key returns the base as it is. A missing value takes the key out of the config,
    // while the text null stores a JSON null, and the rows below keep the two apart.
    if (!key.empty()) {
        JSObject config = *base["config"]->object();
        config.set(key, value ? std::optional<JSValue>(parse(*value)) : std::nullopt);
        base.object()->set("config", JSValue(std::move(config)));
    }
    return base;
}

std::string brokenRule(const JSValue& result) {
    try {
        CodexContext::assertNoInheritedContext(result);
    } catch (const CodexContextRestriction& restriction) {
        return restriction.code();
    }
    return "";
}

TEST(CodexContext, LockDownRules) {
    const std::string backend = JSValue(CodexContext::backendAddress()).compact();
    std::string otherScheme = CodexContext::backendAddress();
    // Replaces the first five characters: an address that begins with https then begins with http
    // and keeps the rest.
    otherScheme.replace(0, 5, "http");
    struct Row {
        std::string key;
        std::optional<std::string> value;
        std::string code;
    };
    // Keys such as notify are refused when absent, while overrides such as model_instructions_file
    // break a rule only with a value, so null passes. chatgpt_base_url may repeat the backend
    // address with at most one trailing slash. In model_providers an entry for another provider is
    // allowed, but openai must be null or missing.
    const std::vector<Row> rows{
        {"", std::nullopt, ""},
        {"developer_instructions", R"("Be brief")", "inherited-instructions"},
        {"developer_instructions", std::nullopt, "inherited-instructions"},
        {"notify", R"(["say"])", "notification-command"},
        {"notify", std::nullopt, "notification-command"},
        {"project_doc_max_bytes", "32768", "project-instructions"},
        {"project_doc_fallback_filenames", R"(["CLAUDE.md"])", "project-instructions"},
        {"memories", R"({"use_memories":false})", "memory"},
        {"memories", R"({"use_memories":false,"generate_memories":null})", "memory"},
        {"approval_policy", R"("on-request")", "approval-policy"},
        {"approvals_reviewer", R"("auto")", "approvals-reviewer"},
        {"sandbox_mode", R"("workspace-write")", "sandbox-mode"},
        {"model_instructions_file", R"("/x")", "custom-instruction-file"},
        {"model_instructions_file", "null", ""},
        {"experimental_compact_prompt_file", R"("/x")", "custom-compaction-file"},
        {"model_catalog_json", R"({})", "custom-model-catalog"},
        {"openai_base_url", R"("http://127.0.0.1")", "custom-openai-endpoint"},
        {"chatgpt_base_url", backend, ""},
        {"chatgpt_base_url", JSValue(CodexContext::backendAddress() + "/").compact(), ""},
        {"chatgpt_base_url", JSValue(CodexContext::backendAddress() + "//").compact(), "custom-chatgpt-endpoint"},
        {"chatgpt_base_url", JSValue(otherScheme).compact(), "custom-chatgpt-endpoint"},
        {"chatgpt_base_url", "true", "custom-chatgpt-endpoint"},
        {"chatgpt_base_url", "null", ""},
        {"model_providers", R"({"local":{"base_url":"http://127.0.0.1"}})", ""},
        {"model_providers", R"({"openai":{"base_url":"http://127.0.0.1"}})", "custom-openai-provider"},
        {"model_providers", R"({"openai":null})", ""},
        {"model_providers", R"("openai")", "custom-openai-provider"},
        {"model_providers", "null", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(brokenRule(lockedDown(row.key, row.value)), row.code)
            << row.key << " " << row.value.value_or("absent");
    }
    // The first broken rule is reported.
    JSValue two = lockedDown("sandbox_mode", R"("danger-full-access")");
    // sandbox_mode is broken first and notify second, yet the code expected is that of notify: the
    // order of the checks decides, not that of the changes.
    JSObject config = *two["config"]->object();
    config.set("notify", parse(R"(["x"])"));
    two.object()->set("config", JSValue(std::move(config)));
    EXPECT_EQ(brokenRule(two), "notification-command");

    // An empty config breaks several rules at once, and the missing developer_instructions is the
    // one reported.
    EXPECT_EQ(brokenRule(parse(R"({"config":{}})")), "inherited-instructions");
    // The shape comes before the rules: config must be an object, and a wrong type, an absent key
    // or an array at the top all give the same code.
    EXPECT_EQ(brokenRule(parse(R"({"config":[]})")), "configuration-shape");
    EXPECT_EQ(brokenRule(parse(R"({})")), "configuration-shape");
    EXPECT_EQ(brokenRule(parse(R"([])")), "configuration-shape");
}

}  // namespace
}  // namespace orvane
