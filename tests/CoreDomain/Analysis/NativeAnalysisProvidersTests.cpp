/*
 * Runs the category, topic and chapter providers against scripted companion executables and
 * compares their readiness replies, results and failures with exact values. A test chooses a
 * platform through the environment, scripts what the companion does next, and calls readiness or
 * analyze. The companions' call log then shows which arguments and input arrived, or that no
 * process was started. Failures come at different depths, and the tests keep them apart: platform
 * and executable rules, request rules, the process outcome, JSON parsing, and the feature's own
 * result check.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "AnalysisCompanions.hpp"
#include "AnalysisRequestFixtures.hpp"
#include "CoreDomain/Analysis/AnalysisAborted.hpp"
#include "CoreDomain/Analysis/AnalysisProviderError.hpp"
#include "CoreDomain/Analysis/AnalysisRequestUnsupported.hpp"
#include "CoreDomain/Analysis/AnalysisRun.hpp"
#include "CoreDomain/Analysis/NativeMeetingCategoriesProvider.hpp"
#include "CoreDomain/Analysis/NativeMeetingChaptersProvider.hpp"
#include "CoreDomain/Analysis/NativeMeetingTopicsProvider.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace analysis_provider_tests {

using namespace analysis_request_fixtures;
using analysis_fixtures::Companions;
namespace fs = std::filesystem;

// The three members are the Darwin flag, the Darwin version and the Apple silicon flag. The last
// one is true, so a refusal on this platform comes from the missing Darwin and not from an
// ineligible device.
const AnalysisPlatform kLinux{false, std::nullopt, true};

// A request that the category and topic providers both accept. The reference s0 comes back in the
// references of the topic result below.
const JSValue kRequest = json(R"({"schemaVersion":1,"locale":"en-US","segments":[{"reference":"s0","text":"hello"}]})");
// The chapter request has schema 2 and a context member. The context is null, and a reply that
// claims to continue something is refused with invalid_continuation.
const JSValue kChaptersV2 =
    json(R"({"schemaVersion":2,"locale":"en-US","segments":[{"reference":"s0","text":"hello"}],"context":null})");

// Asks without a run, so nothing can abort the probe. Both dereferences need a reply that has a
// code and a code that is text.
std::string readinessCode(const MeetingAnalysisProvider& provider) {
    return *provider.readiness(nullptr)["code"]->string();
}

// Compares the whole compact reply, so the order of the members and the absence of others count as
// well as the values. Unlike an available topics reply, this one has no modelVersion.
TEST(AnalysisProviders, OnLinuxWithoutAFixtureEveryFeatureIsUnsupported) {
    const Companions companions;
    const AnalysisEnvironment environment = companions.environment(kLinux);
    // A plain array builds each pair in place. A vector filled from an initializer list would have
    // to copy the pairs, which unique_ptr forbids.
    const std::pair<std::unique_ptr<MeetingAnalysisProvider>, const char*> providers[] = {
        {std::make_unique<NativeMeetingCategoriesProvider>(environment),
         "Apple meeting categories require macOS 26 or newer. You can still set a category yourself."},
        {std::make_unique<NativeMeetingTopicsProvider>(environment),
         "Apple meeting topics require macOS 26 or newer. Recording and briefs remain available."},
        {std::make_unique<NativeMeetingChaptersProvider>(environment),
         "Apple meeting chapters require macOS 26 or newer. Recording and briefs remain available."},
    };
    for (const auto& [provider, message] : providers)
        EXPECT_EQ(provider->readiness(nullptr).compact(),
                  std::string(R"({"status":"unavailable","code":"unsupported_os","message":")") + message +
                      R"(","providerId":"apple-foundation-models","processingLocation":"on-device"})");
    EXPECT_TRUE(companions.calls().empty()) << "no companion runs on an unsupported platform";
}

TEST(AnalysisProviders, PlatformAndExecutableRules) {
    Companions companions;
    fs::create_directory(companions.folder() / "folder");
    // The target is the working topics companion, so a refusal can only come from the path being a
    // link.
    fs::create_symlink(companions.path("topics"), companions.folder() / "link");
    std::ofstream(companions.folder() / "plain") << "#!/bin/sh\n";
    // Replaces all permission bits, so no execute bit is left whatever the umask was. The file is
    // otherwise an ordinary one, which leaves the missing bit as the reason for helper_missing.
    fs::permissions(companions.folder() / "plain", fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        const char* label;
        AnalysisPlatform platform;
        std::string executable;
        const char* code;
    };
    // Darwin 25 is the kernel of macOS 26, the release that the messages ask for, so the boundary
    // lies between 24 and 25. An unknown version counts as too old. A new enough Mac without Apple
    // silicon gets a code of its own, device_not_eligible. The unusable paths, the empty one
    // included, share helper_missing.
    const Case cases[] = {
        {"Darwin 24", {true, 24, true}, companions.path("topics"), "unsupported_os"},
        {"Darwin 25", {true, 25, true}, companions.path("topics"), "available"},
        {"no Darwin version on arm64", {true, std::nullopt, true}, companions.path("topics"), "unsupported_os"},
        {"not Apple silicon", {true, 26, false}, companions.path("topics"), "device_not_eligible"},
        {"a link to the companion", AnalysisPlatform::standIn, (companions.folder() / "link").string(),
         "helper_missing"},
        {"a folder", AnalysisPlatform::standIn, (companions.folder() / "folder").string(), "helper_missing"},
        {"not executable", AnalysisPlatform::standIn, (companions.folder() / "plain").string(), "helper_missing"},
        {"missing", AnalysisPlatform::standIn, (companions.folder() / "none").string(), "helper_missing"},
        {"empty path", AnalysisPlatform::standIn, "", "helper_missing"},
    };
    for (const Case& c : cases) {
        // A fresh environment for each case, in which only the topics path is then replaced.
        AnalysisEnvironment environment = companions.environment(c.platform);
        environment.topicsExecutable = c.executable;
        EXPECT_EQ(readinessCode(NativeMeetingTopicsProvider(environment)), c.code) << c.label;
    }
    // A stand-in feature passes the platform on any machine, not the executable rule.
    AnalysisEnvironment standIn = companions.environment(kLinux);
    standIn.standIns = {"topics"};
    EXPECT_EQ(readinessCode(NativeMeetingTopicsProvider(standIn)), "available");
    standIn.topicsExecutable = (companions.folder() / "link").string();
    EXPECT_EQ(readinessCode(NativeMeetingTopicsProvider(standIn)), "helper_missing");
    EXPECT_EQ(readinessCode(NativeMeetingCategoriesProvider(standIn)), "unsupported_os");
}

// Starts from the reply the double gives by itself and changes one part of it per case. The
// features judge a malformed reply differently: chapters mostly answer helper_incompatible where
// categories and topics answer unknown_unavailability, and the cases pin that difference down.
TEST(AnalysisProviders, DoctorReplies) {
    const Companions companions;
    const AnalysisEnvironment environment = companions.environment();
    const NativeMeetingCategoriesProvider categories(environment);
    const NativeMeetingTopicsProvider topics(environment);
    const NativeMeetingChaptersProvider chapters(environment);
    // A name other than categories and topics ends up at chapters, so a misspelt feature in a case
    // would probe the chapter companion.
    const auto codeOfFeature = [&](const std::string& feature) {
        return feature == "categories" ? readinessCode(categories)
               : feature == "topics"   ? readinessCode(topics)
                                       : readinessCode(chapters);
    };
    // The action is the inside of the script's default object. An empty one leaves the double's
    // own reply as it is.
    struct Case {
        const char* label;
        const char* feature;
        std::string action;
        const char* code;
    };
    // A day is 24 * 60 * 60 * 1000 = 86400000 ms. Topics accept exactly that and refuse 86400001,
    // and chapters refuse 86400001 too. Categories have no such limit, as 25 hours (90000000 ms)
    // pass, but they refuse a negative duration. A companion may report helper_incompatible
    // itself, which chapters pass on and categories turn into unknown_unavailability. Exit status
    // 1 spoils even a valid reply, and there chapters answer unknown_unavailability like the
    // others. Output may be 65536 bytes long, and one byte more is refused.
    const Case cases[] = {
        {"categories as built", "categories", "", "available"},
        {"topics as built", "topics", "", "available"},
        {"chapters as built", "chapters", "", "available"},
        {"categories schema as text", "categories", R"("members":{"schemaVersion":"1"})", "unknown_unavailability"},
        {"topics schema as text", "topics", R"("members":{"schemaVersion":"3"})", "unknown_unavailability"},
        {"chapters schema as text", "chapters", R"("members":{"schemaVersion":"1"})", "helper_incompatible"},
        {"topics a day", "topics", R"("members":{"durationMs":86400000})", "available"},
        {"topics a day and 1 ms", "topics", R"("members":{"durationMs":86400001})", "unknown_unavailability"},
        {"chapters a day and 1 ms", "chapters", R"("members":{"durationMs":86400001})", "helper_incompatible"},
        {"categories 25 hours", "categories", R"("members":{"durationMs":90000000})", "available"},
        {"categories negative", "categories", R"("members":{"durationMs":-1})", "unknown_unavailability"},
        {"chapters negative", "chapters", R"("members":{"durationMs":-0.5})", "helper_incompatible"},
        {"chapters schemas 2, 1", "chapters", R"("members":{"supportedRequestSchemas":[2,1]})", "helper_incompatible"},
        {"chapters other status", "chapters", R"("members":{"status":"maybe"})", "helper_incompatible"},
        {"chapters without task", "chapters", R"("remove":["task"])", "helper_incompatible"},
        {"topics without status", "topics", R"("remove":["status"])", "unknown_unavailability"},
        {"model version absent", "topics", R"("remove":["modelVersion"])", "unknown_unavailability"},
        {"model version a text", "categories", R"("members":{"modelVersion":"1.0"})", "unknown_unavailability"},
        {"categories 512 tokens", "categories", R"("members":{"maximumResponseTokens":512})", "unknown_unavailability"},
        {"unavailable model", "topics", R"("members":{"status":"unavailable","code":"model_not_ready"})",
         "model_not_ready"},
        {"categories incompatible", "categories", R"("members":{"status":"unavailable","code":"helper_incompatible"})",
         "unknown_unavailability"},
        {"chapters incompatible", "chapters", R"("members":{"status":"unavailable","code":"helper_incompatible"})",
         "helper_incompatible"},
        {"unavailable without code", "chapters", R"("members":{"status":"unavailable"})", "unknown_unavailability"},
        {"unavailable with an unknown code", "categories", R"("members":{"status":"unavailable","code":"quota"})",
         "unknown_unavailability"},
        {"a valid reply, status 1", "categories", R"("exit":1)", "unknown_unavailability"},
        {"chapters valid reply, status 1", "chapters", R"("exit":1)", "unknown_unavailability"},
        {"not JSON", "topics", R"("text":"ready")", "unknown_unavailability"},
        {"not an object", "topics", R"("result":[1])", "unknown_unavailability"},
        {"65,536 bytes", "categories", R"("bytes":65536)", "available"},
        {"65,537 bytes", "categories", R"("bytes":65537)", "unknown_unavailability"},
    };
    for (const Case& c : cases) {
        // The script is replaced before each probe, so a case does not inherit the action of the
        // one before it. An empty action becomes an empty script, not an empty default object.
        companions.script(c.feature, c.action.empty() ? "" : R"("default":{)" + c.action + "}");
        EXPECT_EQ(codeOfFeature(c.feature), c.code) << c.label;
    }
    // Puts the double's own reply back, because the last topics case left a script whose result is
    // an array.
    companions.script("topics", "");
    EXPECT_EQ(
        topics.readiness(nullptr).compact(),
        R"({"status":"available","code":"available","modelVersion":null,"message":"Apple topic analysis is available on this Mac. Processing stays on this device and starts only when you choose Analyze topics.","providerId":"apple-foundation-models","processingLocation":"on-device"})");
    // Categories do not pass helper_incompatible on, so the message has to be the feature's text
    // for unknown_unavailability and must not speak of a mismatched helper.
    companions.script("categories", R"("default":{"members":{"status":"unavailable","code":"helper_incompatible"}})");
    EXPECT_EQ(*categories.readiness(nullptr)["message"]->string(),
              "Apple meeting categories are temporarily unavailable. Try Check availability again later.");
    // A log entry is the argument, a space and the input. The text ends right after the space,
    // which shows that the input was empty.
    EXPECT_EQ(companions.calls().back(), "--doctor ") << "the probe gets one argument and no input";
}

// Covers one good run of each feature first, then the exceptions for bad processes, unreadable
// replies and refused results. The log shows that categories start their companion with --classify
// and topics with --analyze, each followed by the compact request.
TEST(AnalysisProviders, CompanionRunsAndTheirFailures) {
    const Companions companions;
    const AnalysisEnvironment environment = companions.environment();
    const NativeMeetingCategoriesProvider categories(environment);
    const NativeMeetingTopicsProvider topics(environment);
    const NativeMeetingChaptersProvider chapters(environment);
    // One run serves the analyze calls of this test. It is never aborted here, so AnalysisAborted
    // cannot hide another failure.
    AnalysisRun run("m", "a");

    companions.script("categories", "");
    // The double's own category result is unclear without evidence, which is a consistent pair.
    // The planning case near the end breaks it.
    EXPECT_EQ(
        categories.analyze(kRequest, run).compact(),
        R"({"schemaVersion":1,"providerId":"apple-foundation-models","processingLocation":"on-device","durationMs":1,"status":"completed","category":"unclear","evidenceReferences":[]})");
    EXPECT_EQ(companions.calls().back(), "--classify " + kRequest.compact());
    companions.script("topics", "");
    EXPECT_EQ((*topics.analyze(kRequest, run)["tags"]).compact(), R"([{"label":"discussion","references":["s0"]}])");
    EXPECT_EQ(companions.calls().back(), "--analyze " + kRequest.compact());
    companions.script("chapters", "");
    // Kept in a variable because two members of the same result are checked.
    const JSValue chaptered = chapters.analyze(kChaptersV2, run);
    EXPECT_EQ(chaptered["continuesPrevious"]->compact(), "false");
    EXPECT_EQ((*chaptered["chapters"]).compact(), R"([{"heading":"Discussion","startReference":"s0"}])");

    // Replaced bytes reach the checks as U+FFFD.
    companions.script(
        "topics", R"("default":{"invalidUTF8":true,"members":{"tags":[{"label":"x<INVALID>","references":["s0"]}]}})");
    // EF BF BD is the UTF-8 form of U+FFFD. It stands in an ordinary literal between two raw ones,
    // since escapes have no effect in a raw string. The label passes the topic check with the
    // replacement character in it.
    EXPECT_EQ((*topics.analyze(kRequest, run)["tags"]).compact(),
              std::string(R"([{"label":"x)") + "\xEF\xBF\xBD" + R"(","references":["s0"]}])");

    // The expected error holds two texts: the stage that failed and the code. Both are compared,
    // so the right code from the wrong stage still fails the case.
    struct Case {
        const char* label;
        const char* feature;
        std::string action;
        AnalysisProviderError expected;
    };
    // The stage tells how far the reply got. Exit status 1 and 65537 bytes stop at provider,
    // although the first comes with a valid result. Text that is not JSON stops at parse_response.
    // A JSON result with no tags gets as far as validate_response. Invalid bytes were harmless
    // inside the label above, but here they stand outside a string, where U+FFFD is no JSON.
    const Case cases[] = {
        {"a valid result, status 1", "categories", R"("exit":1)", {"provider", "helper_process_failed"}},
        {"65,537 bytes", "chapters", R"("bytes":65537)", {"provider", "helper_process_failed"}},
        {"not JSON", "categories", R"("text":"unclear")", {"parse_response", "invalid_response_json"}},
        {"invalid UTF-8 outside a string",
         "chapters",
         R"("text":"<INVALID>","invalidUTF8":true)",
         {"parse_response", "invalid_response_json"}},
        {"a topic result that fails its check",
         "topics",
         R"("members":{"tags":[]})",
         {"validate_response", "invalid_topic_result"}},
    };
    for (const Case& c : cases) {
        companions.script(c.feature, R"("default":{)" + c.action + "}");
        // The casts are needed because the conditional operator finds no common type for three
        // sibling classes, even though they share a base.
        const MeetingAnalysisProvider& provider =
            std::string(c.feature) == "categories" ? static_cast<const MeetingAnalysisProvider&>(categories)
            : std::string(c.feature) == "topics"   ? static_cast<const MeetingAnalysisProvider&>(topics)
                                                   : static_cast<const MeetingAnalysisProvider&>(chapters);
        const JSValue& request = std::string(c.feature) == "chapters" ? kChaptersV2 : kRequest;
        // Only AnalysisProviderError is caught. An exception of another type leaves the test
        // function, so the test fails and the remaining cases do not run.
        try {
            provider.analyze(request, run);
            ADD_FAILURE() << c.label << ": no failure";
        } catch (const AnalysisProviderError& error) {
            EXPECT_EQ(error, c.expected) << c.label;
        }
    }
    // The result checks of categories and chapters pass their own refusals through.
    companions.script("categories", R"("default":{"members":{"category":"planning"}})");
    // Only the category is replaced, so planning now stands beside the empty evidence list of the
    // double's own result. That list suits unclear but not planning.
    EXPECT_EQ(codeOf([&] { categories.analyze(kRequest, run); }), "invalid_evidence_consistency");
    companions.script("chapters", R"("default":{"members":{"continuesPrevious":true}})");
    // The reply claims to continue an earlier part although the request's context is null.
    EXPECT_EQ(codeOf([&] { chapters.analyze(kChaptersV2, run); }), "invalid_continuation");
}

// A failed or unavailable result is returned and not thrown. The provider chooses the message
// itself from the status and the code, so a text sent by the companion, such as "model text" in
// the first case, does not reach the caller.
TEST(AnalysisProviders, FailedAndUnavailableResultsGetTheFeaturesMessages) {
    const Companions companions;
    const AnalysisEnvironment environment = companions.environment();
    AnalysisRun run("m", "a");
    const NativeMeetingCategoriesProvider categories(environment);
    const NativeMeetingTopicsProvider topics(environment);
    const NativeMeetingChaptersProvider chapters(environment);
    // Keeps the provider as a pointer to the base class, so one loop can run the three features,
    // and the feature name beside it to choose the script and the request.
    struct Case {
        const char* label;
        const MeetingAnalysisProvider* provider;
        const char* feature;
        const char* action;
        const char* code;
        const char* message;
    };
    // Unknown codes are treated differently: topics turn quota_exceeded and quota into
    // provider_failed, while chapters keep quota_exceeded. A known code such as generation_refusal
    // passes through topics unchanged, yet its message equals that of the unknown code. For
    // unavailable topics the message does depend on the code, as helper_missing has a text of its
    // own.
    const Case cases[] = {
        {"categories failed", &categories, "categories",
         R"("status":"failed","code":"generation_failed","message":"model text")", "generation_failed",
         "Apple could not categorize this transcript. Your transcript and previous category are unchanged. Try again."},
        {"categories unavailable", &categories, "categories", R"("status":"unavailable","code":"model_not_ready")",
         "model_not_ready",
         "The Apple on-device model is not ready. Check Apple Intelligence in System Settings, then try again."},
        {"topics failed, unknown code", &topics, "topics", R"("status":"failed","code":"quota_exceeded")",
         "provider_failed",
         "Apple could not analyze this transcript. Your transcript and previous topics are unchanged. Try again."},
        {"topics failed, accepted code", &topics, "topics", R"("status":"failed","code":"generation_refusal")",
         "generation_refusal",
         "Apple could not analyze this transcript. Your transcript and previous topics are unchanged. Try again."},
        {"topics unavailable, unknown code", &topics, "topics", R"("status":"unavailable","code":"quota")",
         "provider_failed", "Apple topic analysis is temporarily unavailable. Check availability again later."},
        {"topics unavailable, helper missing", &topics, "topics", R"("status":"unavailable","code":"helper_missing")",
         "helper_missing",
         "The topic helper is missing from this build. Rebuild the development app or reinstall Orvane."},
        {"chapters failed, unknown code", &chapters, "chapters", R"("status":"failed","code":"quota_exceeded")",
         "quota_exceeded",
         "Apple could not analyze this transcript. Your transcript and previous chapters are unchanged. Try again."},
        {"chapters unavailable", &chapters, "chapters", R"("status":"unavailable","code":"helper_incompatible")",
         "helper_incompatible",
         "The chapter helper does not match this build. Restart the development app or reinstall Orvane."},
    };
    for (const Case& c : cases) {
        // Status and code stand directly in the default object here, not under members as in the
        // readiness cases.
        companions.script(c.feature, std::string(R"("default":{)") + c.action + "}");
        const JSValue result = c.provider->analyze(std::string(c.feature) == "chapters" ? kChaptersV2 : kRequest, run);
        EXPECT_EQ(*result["code"]->string(), c.code) << c.label;
        EXPECT_EQ(*result["message"]->string(), c.message) << c.label;
    }
}

// Checks which refusals come before a companion is started. The companions are scripted to
// succeed, so a request that slipped through would show up as one more logged call.
TEST(AnalysisProviders, RequestRulesBeforeAnyProcess) {
    const Companions companions;
    companions.script("categories", "");
    companions.script("topics", "");
    companions.script("chapters", "");
    AnalysisRun run("m", "a");
    const NativeMeetingCategoriesProvider categories(companions.environment());
    // A request of exactly 4000 compact bytes is sent; one more byte is not.
    const auto sized = [](std::size_t bytes) {
        const std::size_t overhead =
            json(R"({"schemaVersion":1,"locale":"en-US","segments":[{"reference":"s0","text":""}]})").compact().size();
        return json(R"({"schemaVersion":1,"locale":"en-US","segments":[{"reference":"s0","text":")" +
                    std::string(bytes - overhead, 'a') + R"("}]})");
    };
    EXPECT_EQ(*categories.analyze(sized(4000), run)["status"]->string(), "completed");
    // Taken after the one request that is sent. The count has to stay the same through the
    // refusals and through the answers on Linux further down.
    const std::size_t before = companions.calls().size();
    // These refusals are thrown as AnalysisRequestUnsupported, not returned as a result with a
    // status.
    EXPECT_THROW(categories.analyze(sized(4001), run), AnalysisRequestUnsupported);
    EXPECT_THROW(categories.analyze(json(R"({"schemaVersion":2,"locale":"en-US","segments":[]})"), run),
                 AnalysisRequestUnsupported);
    EXPECT_THROW(categories.analyze(json(R"({"schemaVersion":1,"locale":"en-GB","segments":[]})"), run),
                 AnalysisRequestUnsupported);
    EXPECT_EQ(companions.calls().size(), before);

    // On an unsupported platform categories answer without looking at the request...
    const AnalysisEnvironment linux = companions.environment(kLinux);
    // The array is no valid request, yet a complete unavailable result comes back. Its duration is
    // 0, as no companion ran.
    EXPECT_EQ(
        NativeMeetingCategoriesProvider(linux).analyze(json("[]"), run).compact(),
        R"({"schemaVersion":1,"providerId":"apple-foundation-models","processingLocation":"on-device","status":"unavailable","durationMs":0,"code":"unsupported_os","message":"Apple meeting categories require macOS 26 or newer. You can still set a category yourself."})");
    // ...while topics and chapters check it first.
    EXPECT_EQ(messageOf([&] { NativeMeetingTopicsProvider(linux).analyze(json("[]"), run); }),
              "Invalid meeting topic data. No topic changes were accepted.");
    EXPECT_EQ(codeOf([&] { NativeMeetingChaptersProvider(linux).analyze(json("{}"), run); }), "invalid_shape");
    // With a valid request topics and chapters also reach the platform rule and return an
    // unavailable result. Each has the shape of its own feature: topics carry schema 3 and
    // source-passages, chapters schema 2, a task and source-boundaries.
    EXPECT_EQ(
        NativeMeetingTopicsProvider(linux).analyze(kRequest, run).compact(),
        R"({"schemaVersion":3,"providerId":"apple-foundation-models","processingLocation":"on-device","useCase":"general","grounding":"source-passages","durationMs":0,"status":"unavailable","code":"unsupported_os","message":"Apple meeting topics require macOS 26 or newer. Recording and briefs remain available."})");
    EXPECT_EQ(
        NativeMeetingChaptersProvider(linux).analyze(kChaptersV2, run).compact(),
        R"({"schemaVersion":2,"task":"meeting-chapters","providerId":"apple-foundation-models","processingLocation":"on-device","useCase":"general","grounding":"source-boundaries","durationMs":0,"status":"unavailable","code":"unsupported_os","message":"Apple meeting chapters require macOS 26 or newer. Recording and briefs remain available."})");
    EXPECT_EQ(companions.calls().size(), before);
}

// The first half uses a run that was aborted before the call, the second aborts a run from another
// thread while the companion is working.
TEST(AnalysisProviders, AbortStopsOrPreventsTheCompanion) {
    const Companions companions;
    const AnalysisEnvironment environment = companions.environment();
    const NativeMeetingCategoriesProvider categories(environment);
    const NativeMeetingChaptersProvider chapters(environment);
    companions.script("categories", "");
    AnalysisRun aborted("m", "a");
    aborted.abort(false, true);
    EXPECT_THROW(categories.analyze(kRequest, aborted), AnalysisAborted);
    EXPECT_THROW(chapters.analyze(kChaptersV2, aborted), AnalysisAborted);
    EXPECT_TRUE(companions.calls().empty()) << "no process starts for an aborted run";
    // Readiness does not throw for an aborted run as analyze does. It answers
    // unknown_unavailability, and the log stays empty.
    EXPECT_EQ(*categories.readiness(&aborted)["code"]->string(), "unknown_unavailability");
    EXPECT_TRUE(companions.calls().empty());

    // A companion that would sleep for a minute, one of them deaf to SIGTERM.
    for (const char* action : {R"("sleepMs":60000)", R"("sleepMs":60000,"ignoreTerm":true)"}) {
        companions.script("chapters", std::string(R"("default":{)") + action + "}");
        // Each round needs a new run, because a run that is already aborted would keep the second
        // companion from starting.
        AnalysisRun run("m", "a");
        // analyze blocks this thread, so the abort has to come from another one. The 300 ms give
        // the companion time to start, so that a running process is stopped and not one that never
        // began.
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            run.abort(false, true);
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(chapters.analyze(kChaptersV2, run), AnalysisAborted) << action;
        // EXPECT_THROW catches what analyze throws and lets the test go on, so the join is reached
        // either way. It has to come before run leaves its scope, since the thread uses run by
        // reference and destroying a joinable thread ends the program.
        canceller.join();
        // Far below the companion's minute: a guard against waiting for it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << action;
    }
}

}  // namespace analysis_provider_tests
}  // namespace orvane
