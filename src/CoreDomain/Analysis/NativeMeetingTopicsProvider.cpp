/*
 * Reports whether on-device topic analysis can run and carries out one analysis through a
 * companion executable. The request is normalized, the prerequisite is checked, the helper is run
 * and its output is parsed against the normalized request, with cancellation tested before and
 * after the slow steps. Unlike the chapter provider, it turns a parse failure into a provider
 * error with a fixed stage and code, and it narrows the failure code kept in the result to a known
 * list. The sentence shown to the user still follows the code the helper gave.
 */
#include "CoreDomain/Analysis/NativeMeetingTopicsProvider.hpp"

#include <algorithm>

#include "CoreDomain/Analysis/AnalysisAborted.hpp"
#include "CoreDomain/Analysis/AnalysisProviderError.hpp"
#include "CoreDomain/Analysis/AnalysisRun.hpp"
#include "CoreDomain/Analysis/MeetingTopicAnalysis.hpp"
#include "CoreDomain/Analysis/MeetingTopicsRecords.hpp"

namespace orvane {

namespace topics_provider_detail {

bool topicsIdentity(const JSObject& reply) {
    using H = NativeAnalysisHelper;
    // Topic replies use schema version 3 and the grounding "source-passages", which sets them
    // apart from chapter replies with version 1 and "source-boundaries". The refusal built in
    // analyze repeats these constants, so a change to one belongs in both places.
    return H::hasValue(reply, "schemaVersion", JSValue(3)) &&
           H::hasValue(reply, "providerId", JSValue("apple-foundation-models")) &&
           H::hasValue(reply, "processingLocation", JSValue("on-device")) &&
           H::hasValue(reply, "useCase", JSValue("general")) &&
           H::hasValue(reply, "grounding", JSValue("source-passages")) && H::hasDuration(reply, 86'400'000) &&
           H::hasStatus(reply);
}

bool topicsAvailability(const JSObject& reply) {
    using H = NativeAnalysisHelper;
    // The request limit of 4000 bytes matches the other two providers, but the response limit
    // differs by feature: 512 tokens here, 256 for categories and 640 for chapters.
    return H::hasValue(reply, "promptVersion", JSValue("meeting-topics-passages-v3.1")) &&
           H::hasValue(reply, "maximumRequestBytes", JSValue(4000)) &&
           H::hasValue(reply, "maximumResponseTokens", JSValue(512)) && H::hasValue(reply, "modelVersion", JSValue());
}

}  // namespace topics_provider_detail

NativeMeetingTopicsProvider::NativeMeetingTopicsProvider(const AnalysisEnvironment& environment)
    : helper_{environment.topicsExecutable, environment.platformFor("topics"),
              AnalysisHelperRunner(environment.runner, environment.processEnvironment), messages(),
              environment.fileSystem} {}

const std::map<std::string, std::string, std::less<>>& NativeMeetingTopicsProvider::messages() {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"unsupported_os", "Apple meeting topics require macOS 26 or newer. Recording and briefs remain available."},
        {"device_not_eligible",
         "Apple meeting topics require a supported Apple Silicon Mac. Recording and briefs remain available."},
        {"apple_intelligence_not_enabled",
         "Enable Apple Intelligence in System Settings to analyze topics. Recording and briefs remain available."},
        {"model_not_ready",
         "The Apple on-device model is not ready. Check Apple Intelligence in System Settings, then try again."},
        {"unsupported_language",
         "The installed Apple model does not support English meeting topics. Recording and briefs remain available."},
        {"helper_missing",
         "The topic helper is missing from this build. Rebuild the development app or reinstall Orvane."},
        {"unknown_unavailability", "Apple topic analysis is temporarily unavailable. Check availability again later."},
    };
    return table;
}

JSValue NativeMeetingTopicsProvider::readiness(AnalysisRun* run) const {
    // Both checks are passed as plain functions, so they can depend on nothing but the reply they
    // are given.
    return helper_.readiness(run, topics_provider_detail::topicsIdentity, topics_provider_detail::topicsAvailability,
                             "unknown_unavailability",
                             "Apple topic analysis is available on this Mac. Processing stays on this device and "
                             "starts only when you choose Analyze topics.");
}

JSValue NativeMeetingTopicsProvider::analyze(const JSValue& request, AnalysisRun& run) const {
    if (run.isAborted()) throw AnalysisAborted();
    // From here on only the normalized value is used. Parsing against the caller's request instead
    // could compare the output with text the helper was never sent.
    const JSValue normalized = MeetingTopicAnalysis::validateRequest(request);
    const std::optional<JSValue> refused = helper_.prerequisite();
    // Cancellation outranks a refusal: a run aborted while the prerequisite was checked throws and
    // does not report the feature as unavailable.
    if (run.isAborted()) throw AnalysisAborted();
    if (refused) {
        return NativeAnalysisHelper::refusedResult({{"schemaVersion", JSValue(3)},
                                                    {"providerId", JSValue("apple-foundation-models")},
                                                    {"processingLocation", JSValue("on-device")},
                                                    {"useCase", JSValue("general")},
                                                    {"grounding", JSValue("source-passages")},
                                                    {"durationMs", JSValue(0)},
                                                    {"status", JSValue("unavailable")}},
                                                   *refused);
    }
    const JSValue output = helper_.analyze({"--analyze"}, normalized.compact(), run);
    if (run.isAborted()) throw AnalysisAborted();
    // Declared outside the try block because the steps after it need the value. The helper call
    // and the abort test stay outside too, so their exceptions keep their own type and are not
    // relabelled as invalid output.
    JSValue result;
    try {
        result = MeetingTopicAnalysis::parseResult(output, normalized);
    } catch (const std::exception&) {
        // The original exception is discarded. This stage and code form one of the three pairs
        // that TopicDiagnostics::failure passes through as they are.
        throw AnalysisProviderError("validate_response", "invalid_topic_result");
    }
    if (NativeAnalysisHelper::passesUnchanged(result)) return result;
    // The code as given chooses the message; only a code the saved failure
    // may carry is kept.
    const std::string given = NativeAnalysisHelper::codeOf(result);
    // A code missing from this list is stored as "provider_failed", while the sentence is still
    // looked up by the original. For example, an unlisted code that has an entry in messages()
    // keeps its specific sentence although the stored code is general.
    const auto& codes = MeetingTopicsRecords::failureCodes;
    const bool accepted = std::find(codes.begin(), codes.end(), given) != codes.end();
    // The overwrite must come after given was copied, since it replaces the member that codeOf
    // read. It also relies on the result being an object at this point.
    result.object()->set("code", JSValue(accepted ? given : std::string("provider_failed")));
    return helper_.withMessage(
        std::move(result), given,
        "Apple could not analyze this transcript. Your transcript and previous topics are unchanged. Try again.");
}

}  // namespace orvane
