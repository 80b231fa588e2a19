#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CoreDomain/Generation/AppleBriefProvider.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"
#include "support/BoundedWaits.hpp"
#include "support/WaitUntil.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Most refusals in InputLimits expect this text, and it is compared in full, so a change of
// wording in the provider has to be repeated here.
constexpr const char* kLimits = "The Apple brief input exceeds its supported limits.";

JSValue json(const std::string& text) { return JSValue::parse(text); }

// The brief companion double copied into a fixture folder; it reads its
// scenario from "<path>.json" and logs every call.
class BriefCompanion {
public:
    // The folder member is already built when this body runs, although it is declared last. The
    // copy has to exist before its permissions change, and it needs the execute bit because a file
    // without one is reported as helper_missing. The empty script at the end sets the log path, so
    // calls are recorded even in tests that never choose a reply.
    BriefCompanion() {
        fs::copy_file(test::builtPath(ORVANE_ANALYSIS_DOUBLE), path());
        fs::permissions(path(), fs::perms::owner_all);
        script("");
    }
    std::string path() const { return (folder_.path() / "orvane-meeting-briefs").string(); }
    std::string logPath() const { return (folder_.path() / "calls.log").string(); }
    // Rewrites the whole scenario, so an earlier action never lingers. reply("{}") produces
    // {"log":"<folder>/calls.log","default":{}}, while empty members leave out the comma and give
    // the log entry alone. The path is inserted unescaped and so must hold no quote or backslash.
    // The stream is a temporary that closes at the end of the statement, which means the file is
    // complete before a process can read it.
    void script(const std::string& members) const {
        std::ofstream(path() + ".json") << R"({"log":")" + logPath() + "\"" + (members.empty() ? "" : ",") + members +
                                               "}";
    }
    // Every call's reply: the default action.
    void reply(const std::string& action) const { script(R"("default":)" + action); }
    // Reads the log afresh on each use. A log that does not exist yet yields an empty list, which
    // is how a test sees that nothing was started. Each line holds the argument, a space and the
    // input, so a doctor call with empty input ends in a space.
    std::vector<std::string> calls() const {
        std::ifstream file(logPath());
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }
    // The environment passed on is just this PATH, so the companion's scenario has to come from
    // the file beside it and not from variables set by a test.
    AppleBriefProvider provider(AnalysisPlatform platform = AnalysisPlatform::standIn) const {
        return AppleBriefProvider{path(),
                                  platform,
                                  std::make_shared<PosixProcessRunner>(),
                                  {{"PATH", "/usr/bin:/bin"}},
                                  std::make_shared<PosixCoreFileSystem>()};
    }
    const fs::path& folder() const { return folder_.path(); }

private:
    test::TempFolder folder_{"orvane-briefs"};
};

// Numbers the ids upwards from first: references(3) gives S1, S2 and S3, and a count of 0 gives an
// empty array, not a missing one.
JSValue references(int count, int first = 1) {
    JSValue::Array list;
    for (int i = 0; i < count; ++i) list.push_back(JSValue::obj({{"id", JSValue("S" + std::to_string(first + i))}}));
    return JSValue(std::move(list));
}

// Takes the ids as written, for lists that the numbered helper cannot produce, such as S1 followed
// by P2.
JSValue arrayOfIds(const std::vector<std::string>& ids) {
    JSValue::Array list;
    for (const auto& id : ids) list.push_back(JSValue::obj({{"id", JSValue(id)}}));
    return JSValue(std::move(list));
}

// A prepared step that the provider accepts as it stands, so a test changes just the part it is
// about. The three default references match the three passages in the prompt. The earlier warning
// lets tests check that the step's own warnings are carried over and come before the provider's.
JSValue step(std::optional<JSValue> phase = JSValue("extract"), JSValue refs = references(3)) {
    return JSValue::obj({{"phase", std::move(phase)},
                         {"system", JSValue("Extract facts.")},
                         {"prompt", JSValue("S1: we agreed\nS2: ship it\nS3: who owns it")},
                         {"warnings", JSValue(JSValue::Array{JSValue("Earlier warning.")})},
                         {"sourceReferences", std::move(refs)}});
}

// Works on its own copy, so the caller's value keeps its members. The value must be an object,
// since the pointer is dereferenced without a check.
JSValue with(JSValue value, std::string_view key, std::optional<JSValue> member) {
    value.object()->set(key, std::move(member));
    return value;
}

// Flattens the three ways a generate call can end into one string, so a table can list results and
// errors side by side. Each call gets a new token that nobody cancels. Any other exception escapes
// and fails the test.
std::string outcome(const AppleBriefProvider& provider, const JSValue& prepared, const JSValue* config = nullptr) {
    try {
        return provider.generate(prepared, config, std::make_shared<GenerationCancellation>()).compact();
    } catch (const GenerationProviderError& error) {
        return error.message();
    } catch (const AppleBriefProvider::Cancelled&) {
        return "cancelled";
    }
}

// A status without a reason counts as available, so tables can use one column for good and bad
// replies.
std::string reason(const AppleBriefProvider& provider) {
    const JSValue status = provider.status(nullptr);
    const JSValue* why = status["reason"];
    return why != nullptr ? *why->string() : "available";
}

TEST(AppleBriefProvider, PlatformRulesStartNoProcess) {
    BriefCompanion companion;
    // A newly created file has no execute bit, so this one exists but cannot be run, which
    // separates the "not executable" case from the "missing" one.
    std::ofstream(companion.folder() / "plain") << "#!/bin/sh\n";
    struct Case {
        const char* name;
        AnalysisPlatform platform;
        std::string executable;
        std::string reason;
    };
    // The platform cases point at the working companion, so their reason can only come from the
    // platform. The two helper_missing cases do the reverse: an accepted platform with an unusable
    // path.
    const std::vector<Case> cases = {
        {"Darwin 24", {true, 24, true}, companion.path(), "unsupported_os"},
        {"no Darwin version", {true, std::nullopt, true}, companion.path(), "unsupported_os"},
        {"not arm64", {true, 25, false}, companion.path(), "device_not_eligible"},
        {"missing", AnalysisPlatform::standIn, (companion.folder() / "none").string(), "helper_missing"},
        {"not executable", AnalysisPlatform::standIn, (companion.folder() / "plain").string(), "helper_missing"},
        // This machine's own facts.
        {"Linux", {false, std::nullopt, true}, companion.path(), "unsupported_os"},
    };
    for (const auto& c : cases) {
        AppleBriefProvider provider = companion.provider(c.platform);
        provider.executable = c.executable;
        EXPECT_EQ(reason(provider), c.reason) << c.name;
        // Generate has to refuse with the same message that the status gives for this reason, so
        // the two entry points cannot drift apart.
        EXPECT_EQ(outcome(provider, step()), *AppleBriefProvider::unavailable(c.reason)["message"]->string()) << c.name;
    }
    // Checked after the loop, so it covers both the status and the generate call of each case.
    EXPECT_TRUE(companion.calls().empty());
    EXPECT_EQ(AppleBriefProvider::unavailable("unsupported_os").compact(),
              R"({"available":false,"reason":"unsupported_os","message":"Apple briefs require macOS 26 or newer."})");
}

// Each status call asks the companion again through the same provider. The expected reasons change
// from case to case, so an answer remembered from an earlier call would fail here.
TEST(AppleBriefProvider, DoctorReplies) {
    BriefCompanion companion;
    const AppleBriefProvider provider = companion.provider();
    struct Case {
        const char* name;
        std::string action;
        std::string reason;
    };
    // A reply that parses but breaks the expected shape gives helper_incompatible, and that
    // includes the valid JSON array [1]. Text that is not JSON, a failing exit and an unlisted
    // code all give unknown_unavailability. The duration limit is inclusive: 120000 passes, while
    // 120001 and -1 do not.
    const std::vector<Case> cases = {
        {"valid", "{}", "available"},
        {"prompt bytes 1501", R"({"members":{"maximumPromptBytes":1501}})", "helper_incompatible"},
        {"duration 120001", R"({"members":{"durationMs":120001}})", "helper_incompatible"},
        {"duration 120000", R"({"members":{"durationMs":120000}})", "available"},
        {"negative duration", R"({"members":{"durationMs":-1}})", "helper_incompatible"},
        {"extra key", R"({"members":{"extra":1}})", "helper_incompatible"},
        {"missing key", R"({"remove":["promptVersion"]})", "helper_incompatible"},
        {"model version text", R"({"members":{"modelVersion":"1.0"}})", "helper_incompatible"},
        {"other task", R"({"members":{"task":"meeting-topics"}})", "helper_incompatible"},
        {"unavailable, unknown code",
         R"({"result":{"schemaVersion":1,"task":"meeting-briefs","providerId":"apple-foundation-models","processingLocation":"on-device","model":"system-language-model","status":"unavailable","durationMs":0,"code":"quota"}})",
         "unknown_unavailability"},
        {"unavailable, known code",
         R"({"result":{"schemaVersion":1,"task":"meeting-briefs","providerId":"apple-foundation-models","processingLocation":"on-device","model":"system-language-model","status":"unavailable","durationMs":0,"code":"model_not_ready"}})",
         "model_not_ready"},
        {"not JSON", R"({"text":"ready"})", "unknown_unavailability"},
        {"not an object", R"({"text":"[1]"})", "helper_incompatible"},
        {"exit 1", R"({"exit":1})", "unknown_unavailability"},
    };
    for (const auto& c : cases) {
        companion.reply(c.action);
        EXPECT_EQ(reason(provider), c.reason) << c.name;
    }
    // The last case left a failing exit scripted, so the good reply has to be restored before the
    // full status is compared.
    companion.reply("{}");
    EXPECT_EQ(
        provider.status(nullptr).compact(),
        R"({"available":true,"message":"Apple briefs are available on this Mac and run on device.","contextWindowTokens":4096,"modelVersion":null})");
    // The doctor gets "--doctor" and an empty input.
    EXPECT_EQ(companion.calls().back(), "--doctor ");
}

TEST(AppleBriefProvider, InputLimits) {
    BriefCompanion companion;
    const AppleBriefProvider provider = companion.provider();
    // Builds S1, S2, S1. The array is copied out while the temporary that owns it is still alive,
    // so the later push_back works on independent data.
    JSValue::Array twins = *references(2).array();
    twins.push_back(JSValue::obj({{"id", JSValue("S1")}}));
    // Takes JSON values instead of integers so that a case can pass a fraction such as 512.5.
    const auto budget = [](JSValue window, JSValue output) {
        return JSValue::obj({{"contextWindowTokens", std::move(window)}, {"maxOutputTokens", std::move(output)}});
    };
    // The message comes last and has a default, so only cases that expect a different error need
    // to spell it out.
    struct Case {
        const char* name;
        JSValue prepared;
        bool accepted;
        std::string message = kLimits;
    };
    // Pairs on either side of a limit fix it exactly: 128 references pass and 129 fail, 1500
    // prompt bytes pass and 1501 fail, and output tokens run from 256 to 768 inclusive. An empty
    // reference list is accepted for the synthesize phase, but not for extract or when the phase
    // is absent. Duplicate or foreign ids have their own message, so they are told apart from size
    // errors.
    const std::vector<Case> cases = {
        {"no references, extract", step(JSValue("extract"), references(0)), false},
        {"no references, no phase", step(std::nullopt, references(0)), false},
        {"no references, synthesize", step(JSValue("synthesize"), references(0)), true},
        {"128 references", step(JSValue("extract"), references(128)), true},
        {"129 references", step(JSValue("extract"), references(129)), false},
        {"other phase", step(JSValue("summarize")), false},
        {"prompt of 1500 bytes", with(step(), "prompt", JSValue(std::string(1500, 'p'))), true},
        {"prompt of 1501 bytes", with(step(), "prompt", JSValue(std::string(1501, 'p'))), false},
        {"blank prompt", with(step(), "prompt", JSValue(" \n\t ")), false},
        {"blank system", with(step(), "system", JSValue("  ")), false},
        {"warning not a text", with(step(), "warnings", JSValue(JSValue::Array{JSValue(1)})), false},
        {"window 8192", with(step(), "budget", budget(JSValue(8192), JSValue(512))), false},
        {"output 255", with(step(), "budget", budget(JSValue(4096), JSValue(255))), false},
        {"output 769", with(step(), "budget", budget(JSValue(4096), JSValue(769))), false},
        {"output 512.5", with(step(), "budget", budget(JSValue(4096), JSValue(512.5))), false},
        {"output missing", with(step(), "budget", JSValue::obj({{"contextWindowTokens", JSValue(4096)}})), false},
        {"budget a text", with(step(), "budget", JSValue("4096")), false},
        {"output 256", with(step(), "budget", budget(JSValue(4096), JSValue(256))), true},
        {"output 768", with(step(), "budget", budget(JSValue(4096), JSValue(768))), true},
        {"two equal ids", step(JSValue("extract"), JSValue(twins)), false,
         "The Apple brief source references are invalid."},
        {"an id not a passage id", step(JSValue("extract"), arrayOfIds({"S1", "P2"})), false,
         "The Apple brief source references are invalid."},
        {"not an object", JSValue(JSValue::Array{}), false},
    };
    for (const auto& c : cases) {
        const std::string result = outcome(provider, c.prepared);
        if (c.accepted) {
            // No reply is scripted in this test, so an accepted step is answered by the double's
            // default. Finding the completed status shows that the input got past the limits and
            // through a full exchange.
            EXPECT_NE(result.find(R"("status":"completed")"), std::string::npos) << c.name << ": " << result;
        } else {
            // Compares the whole string, so a result that merely contains the message does not
            // count as a refusal.
            EXPECT_EQ(result, c.message) << c.name;
        }
    }
}

TEST(AppleBriefProvider, TheRequestAndItsBudget) {
    BriefCompanion companion;
    const AppleBriefProvider provider = companion.provider();
    // 300 differs from the fallback of 512 seen in the second call, so the logged number shows
    // which budget was used.
    const JSValue config = JSValue::obj({{"contextWindowTokens", JSValue(4096)}, {"maxOutputTokens", JSValue(300)}});
    // The step's budget is an explicit JSON null, which must fall back to the config just as an
    // absent one would. The returned text is ignored because the log is what gets checked.
    outcome(provider, with(step(), "budget", JSValue(nullptr)), &config);
    outcome(provider, step(std::nullopt));
    const auto calls = companion.calls();
    // Stops the test before the indexing below could run past the end. It also pins one process
    // per generate call, with no doctor call ahead of it.
    ASSERT_EQ(calls.size(), 2U);
    // Pins the request byte for byte, including key order. The step's system text travels as
    // "instructions", the references shrink from objects to bare ids, and the warnings are not
    // sent. Newlines in the prompt stay escaped, which keeps the request on one log line.
    EXPECT_EQ(
        calls[0],
        R"(--generate {"schemaVersion":2,"locale":"en-US","phase":"extract","instructions":"Extract facts.",)"
        R"("prompt":"S1: we agreed\nS2: ship it\nS3: who owns it","references":["S1","S2","S3"],"maximumResponseTokens":300})");
    // The second step had neither a phase nor a budget, and no config was passed, so the defaults
    // of extract and 512 have to appear in the request.
    EXPECT_NE(calls[1].find(R"("phase":"extract")"), std::string::npos);
    EXPECT_NE(calls[1].find(R"("maximumResponseTokens":512})"), std::string::npos);
    // A completed answer citing the first reference is rendered and kept.
    const JSValue extraction = json(
        R"({"schemaVersion":1,"summary":[{"text":"Discussion","references":["S1"]}],"decisions":[],"actionItems":[],"openQuestions":[]})");
    // The expected text is rendered from the same extraction that the result must carry, so the
    // readable and the structured form are held to agree.
    EXPECT_EQ(outcome(provider, step()),
              JSValue::obj({{"text", JSValue(MeetingBriefOutput::render(extraction))},
                            {"status", JSValue("completed")},
                            {"finishReason", JSValue("stop")},
                            {"extraction", extraction},
                            {"warnings", JSValue(JSValue::Array{JSValue("Earlier warning.")})}})
                  .compact());
}

// The value with every object's keys in sorted order: the double's printer sorts them.
JSValue sortedKeys(const JSValue& value) {
    // Lists keep their order, because the order of facts matters, and only the keys inside them
    // are sorted. For example, {"b":1,"a":[{"d":2,"c":3}]} becomes {"a":[{"c":3,"d":2}],"b":1}.
    if (const auto* list = value.array()) {
        JSValue::Array out;
        for (const auto& item : *list) out.push_back(sortedKeys(item));
        return JSValue(std::move(out));
    }
    const JSObject* object = value.object();
    // Texts, numbers, booleans and null have no keys, so the recursion ends here.
    if (object == nullptr) return value;
    std::vector<std::string> keys = object->keys();
    std::sort(keys.begin(), keys.end());
    JSObject out;
    for (const auto& key : keys) out.set(key, sortedKeys(*object->get(key)));
    return JSValue(std::move(out));
}

// The completed reply's extraction with these sections.
std::string completedWith(const std::string& sections) {
    // The four sections are listed empty first and the given ones are appended, so a section such
    // as "summary" appears twice in the text. The expected results rely on the later copy
    // replacing the empty one. The three closing braces end the extraction, the members and the
    // action.
    return R"({"members":{"extraction":{"schemaVersion":1,"summary":[],"decisions":[],"actionItems":[],"openQuestions":[],)" +
           sections + "}}}";
}

// Both arguments go in as raw JSON: the text must need no escaping, and ids is a complete array,
// brackets included.
std::string factJSON(const std::string& text, const std::string& ids = R"(["S1"])") {
    return R"({"text":")" + text + R"(","references":)" + ids + "}";
}

// Separates two outcomes: an extraction that breaks the overall shape is refused whole and ends
// incomplete, while a single bad fact is left out and the rest still completes.
TEST(AppleBriefProvider, TheFactFilter) {
    BriefCompanion companion;
    const AppleBriefProvider provider = companion.provider();
    const std::string invalidWarning =
        "Apple returned an invalid extraction for this section. No facts from this section were accepted.";
    const std::string droppedWarning =
        "Apple broke Orvane's rules in some facts, for example by citing a passage it wasn't given. Those facts were "
        "left out.";
    // The owner is raw JSON including its quotes. The deadline is the word null with a leading
    // space, so each action case also checks that such text becomes a real null.
    const auto action = [](const std::string& owner) {
        return R"({"text":"Send notes","references":["S2"],"owner":)" + owner + R"(,"deadline":" null"})";
    };
    struct Case {
        const char* name;
        std::string sections;
        std::string status;
        std::vector<std::string> warnings;
        std::string kept;  // the compact "summary" or "actionItems" list expected, when completed
        const char* section = "summary";
    };
    // Plain ASCII letters, so the count is the same whether bytes or characters are measured. 240
    // is the longest text kept and 241 the first one dropped.
    const std::string u240(240, 'x');
    const std::string u241(241, 'x');
    // S9 is not among the step's S1 to S3, and the other bad fact cites five ids. Both are
    // dropped, yet the warning must appear once and not per fact. A padded NULL in capitals is
    // read as null, while NULLS is an ordinary owner name because the whole trimmed word has to
    // match.
    const std::vector<Case> cases = {
        {"three decisions",
         R"("decisions":[)" + factJSON("a") + "," + factJSON("b") + "," + factJSON("c") + "]",
         "incomplete",
         {"Earlier warning.", invalidWarning},
         ""},
        {"240 units kept",
         R"("summary":[)" + factJSON(u240) + "]",
         "completed",
         {"Earlier warning."},
         "[" + factJSON(u240) + "]"},
        {"241 units dropped",
         R"("summary":[)" + factJSON(u241) + "," + factJSON("b") + "]",
         "completed",
         {"Earlier warning.", droppedWarning},
         "[" + factJSON("b") + "]"},
        {"foreign id and five ids, one warning",
         R"("summary":[)" + factJSON("a", R"(["S9"])") + "," + factJSON("b", R"(["S1","S2","S3","S1","S2"])") +
             R"(],"decisions":[)" + factJSON("c") + "]",
         "completed",
         {"Earlier warning.", droppedWarning},
         "[]"},
        {"owner NULL becomes null",
         R"("actionItems":[)" + action(R"(" NULL ")") + "]",
         "completed",
         {"Earlier warning."},
         R"([{"text":"Send notes","references":["S2"],"owner":null,"deadline":null}])",
         "actionItems"},
        {"owner NULLS stays",
         R"("actionItems":[)" + action(R"("NULLS")") + "]",
         "completed",
         {"Earlier warning."},
         R"([{"text":"Send notes","references":["S2"],"owner":"NULLS","deadline":null}])",
         "actionItems"},
        {"wrong keys", R"("extra":[])", "incomplete", {"Earlier warning.", invalidWarning}, ""},
    };
    for (const auto& c : cases) {
        companion.reply(completedWith(c.sections));
        // Calls generate directly instead of through outcome, because the checks below need the
        // result's separate members and not one string.
        const JSValue result = provider.generate(step(), nullptr, std::make_shared<GenerationCancellation>());
        EXPECT_EQ(*result["status"]->string(), c.status) << c.name;
        std::vector<std::string> warnings;
        for (const auto& warning : *result["warnings"]->array()) warnings.push_back(*warning.string());
        EXPECT_EQ(warnings, c.warnings) << c.name;
        if (c.status == "completed") {
            // Both sides are sorted, so the comparison depends on which facts were kept and in
            // what order, and not on key order.
            EXPECT_EQ(sortedKeys(*(*result["extraction"])[c.section]).compact(), sortedKeys(json(c.kept)).compact())
                << c.name;
        } else {
            EXPECT_EQ(result["failure"]->compact(), R"({"code":"invalid_output","scope":"unit"})") << c.name;
        }
    }
}

TEST(AppleBriefProvider, FailedAndUnavailableAnswers) {
    BriefCompanion companion;
    const AppleBriefProvider provider = companion.provider();
    // Shared by three cases below: an unknown failure code, a failing exit and a reply of 70000
    // bytes. The user sees the same advice for each.
    const std::string notFinished =
        "Apple could not finish this brief section. Check Apple Intelligence in System Settings, then try again or "
        "choose another provider.";
    struct Case {
        const char* name;
        std::string action;
        std::string expected;
    };
    // Two kinds of answer share this table. A busy model, an unavailable one or a broken exchange
    // surfaces as an error message, while a refusal, a guardrail stop or an invalid output returns
    // an incomplete result that keeps the step's earlier warning first. One extra "message" key
    // turns a known failure into an invalid response, so the reply's keys are matched strictly.
    const std::vector<Case> cases = {
        {"rate limited", R"({"status":"failed","code":"generation_rate_limited"})",
         "The Apple model is busy. Try again later."},
        {"unknown failure", R"({"status":"failed","code":"generation_mystery"})", notFinished},
        {"unavailable", R"({"status":"unavailable","code":"apple_intelligence_not_enabled"})",
         "Enable Apple Intelligence in System Settings to use Apple briefs."},
        {"unavailable, unknown", R"({"status":"unavailable","code":"x"})",
         "The Apple on-device model is unavailable. Try again later or choose another provider."},
        {"refusal", R"({"status":"failed","code":"generation_refusal"})",
         R"({"text":"","status":"incomplete","finishReason":"content-filter","failure":{"code":"refused_input","scope":"unit"},"warnings":["Earlier warning.","Apple declined this section. It was not retried or rephrased; no facts from it were accepted."]})"},
        {"guardrail", R"({"status":"failed","code":"generation_guardrail_violation"})",
         R"({"text":"","status":"incomplete","finishReason":"content-filter","warnings":["Earlier warning.","Apple stopped this request under its safety rules. No facts from this section were accepted."]})"},
        {"invalid output", R"({"status":"failed","code":"invalid_output"})",
         R"({"text":"","status":"incomplete","finishReason":"stop","failure":{"code":"invalid_output","scope":"unit"},"warnings":["Earlier warning.","Apple returned an invalid extraction for this section. No facts from this section were accepted."]})"},
        {"a message key too", R"({"status":"failed","code":"invalid_output","message":"x"})",
         "The Apple brief helper returned an invalid response."},
        {"not JSON", R"({"text":"done"})", "The Apple brief helper returned an invalid response."},
        {"exit 3", R"({"exit":3})", notFinished},
        {"too much output", R"({"bytes":70000})", notFinished},
    };
    for (const auto& c : cases) {
        companion.reply(c.action);
        EXPECT_EQ(outcome(provider, step()), c.expected) << c.name;
    }
}

TEST(AppleBriefProvider, ACancelStopsTheCompanion) {
    BriefCompanion companion;
    const AppleBriefProvider provider = companion.provider();
    // Both scenarios keep the companion busy for 120000 ms, so generate can only return early if
    // the cancel ends the wait.
    for (const char* action : {R"({"sleepMs":120000})", R"({"sleepAfterMs":120000})"}) {
        companion.reply(action);
        // A cancelled token stays cancelled, so each action needs a new one.
        auto token = std::make_shared<GenerationCancellation>();
        // Must be read before generate starts. The log carries over between the two actions, so
        // the second round begins at 1 and a test for "not empty" would pass at once.
        const std::size_t before = companion.calls().size();
        // Generate blocks the test's own thread, so the cancel has to come from another one that
        // is already waiting.
        std::thread canceller([&] {
            // Waiting for the logged call makes the cancel hit a running process and not a launch
            // that has yet to happen. If the wait times out, the expectation records a failure but
            // the thread goes on to cancel, so generate is still released.
            EXPECT_TRUE(
                testing::cameWithin([&] { return companion.calls().size() != before; }, "the companion's call"));
            std::this_thread::sleep_for(200ms);
            token->cancel();
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(provider.generate(step(), nullptr, token), AppleBriefProvider::Cancelled) << action;
        // Far below the companion's two minutes: a guard against waiting for it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << action;
        // The thread refers to locals of this loop body and must finish before they go away;
        // destroying a thread that is still joinable would end the program. The checks above are
        // EXPECT and not ASSERT, so a failure there cannot skip this line.
        canceller.join();
        // A cancelled token starts nothing.
        EXPECT_THROW(provider.status(token), AppleBriefProvider::Cancelled);
        EXPECT_THROW(provider.generate(step(), nullptr, token), AppleBriefProvider::Cancelled);
    }
}

}  // namespace
}  // namespace orvane
