/*
 * Reports whether on-device chapter analysis can run and carries out one analysis through a
 * companion executable. A request is validated into a normalized form first, and that form, not
 * the caller's, is what the helper receives and what the output is parsed against. Cancellation is
 * tested between the steps and leaves as an exception, while an unmet prerequisite comes back as
 * an ordinary result with status "unavailable". Results that do not pass unchanged get a sentence
 * from messages() or a general fallback.
 */
#include "CoreDomain/Analysis/NativeMeetingChaptersProvider.hpp"

#include "CoreDomain/Analysis/AnalysisAborted.hpp"
#include "CoreDomain/Analysis/AnalysisRun.hpp"
#include "CoreDomain/Analysis/MeetingChapterAnalysis.hpp"

namespace orvane {

namespace chapters_provider_detail {

bool chaptersIdentity(const JSObject& reply) {
    using H = NativeAnalysisHelper;
    // The reply must carry schema version 1 here even though requests may use schema 1 or 2, so
    // this number is not the request's version. The task, use case and grounding strings tie the
    // reply to chapter work; the provider id alone would also match the category and topic
    // helpers.
    return H::hasValue(reply, "schemaVersion", JSValue(1)) && H::hasValue(reply, "task", JSValue("meeting-chapters")) &&
           H::hasValue(reply, "providerId", JSValue("apple-foundation-models")) &&
           H::hasValue(reply, "processingLocation", JSValue("on-device")) &&
           H::hasValue(reply, "useCase", JSValue("general")) &&
           H::hasValue(reply, "grounding", JSValue("source-boundaries")) && H::hasDuration(reply, 86'400'000) &&
           H::hasStatus(reply);
}

bool chaptersAvailability(const JSObject& reply) {
    using H = NativeAnalysisHelper;
    // The supported request schemas are compared as one whole array holding 1 and 2, so adding a
    // request schema means changing this list together with the helper.
    return H::hasValue(reply, "promptVersion", JSValue("meeting-chapters-continuity-v2")) &&
           H::hasValue(reply, "supportedRequestSchemas", JSValue(JSValue::Array{JSValue(1), JSValue(2)})) &&
           H::hasValue(reply, "maximumRequestBytes", JSValue(4000)) &&
           H::hasValue(reply, "maximumResponseTokens", JSValue(640)) && H::hasValue(reply, "modelVersion", JSValue());
}

}  // namespace chapters_provider_detail

NativeMeetingChaptersProvider::NativeMeetingChaptersProvider(const AnalysisEnvironment& environment)
    : helper_{environment.chaptersExecutable, environment.platformFor("chapters"),
              AnalysisHelperRunner(environment.runner, environment.processEnvironment), messages(),
              environment.fileSystem} {}

const std::map<std::string, std::string, std::less<>>& NativeMeetingChaptersProvider::messages() {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"unsupported_os", "Apple meeting chapters require macOS 26 or newer. Recording and briefs remain available."},
        {"device_not_eligible",
         "Apple meeting chapters require a supported Apple Silicon Mac. Recording and briefs remain available."},
        {"apple_intelligence_not_enabled",
         "Enable Apple Intelligence in System Settings to analyze chapters. Recording and briefs remain available."},
        {"model_not_ready",
         "The Apple on-device model is not ready. Check Apple Intelligence in System Settings, then try again."},
        {"unsupported_language",
         "The installed Apple model does not support English meeting chapters. Recording and briefs remain "
         "available."},
        {"helper_missing",
         "The chapter helper is missing from this build. Rebuild the development app or reinstall Orvane."},
        {"helper_incompatible",
         "The chapter helper does not match this build. Restart the development app or reinstall Orvane."},
        {"unknown_unavailability",
         "Apple chapter analysis is temporarily unavailable. Check availability again later."},
    };
    return table;
}

JSValue NativeMeetingChaptersProvider::readiness(AnalysisRun* run) const {
    // Chapters pass "helper_incompatible" where the category and topic providers pass
    // "unknown_unavailability". The code has its own sentence in messages(), which tells the user
    // to restart or reinstall instead of trying again later.
    return helper_.readiness(run, chapters_provider_detail::chaptersIdentity,
                             chapters_provider_detail::chaptersAvailability, "helper_incompatible",
                             "Apple chapter analysis is available on this Mac. Processing stays on this device and "
                             "starts only when you choose Analyze chapters.");
}

JSValue NativeMeetingChaptersProvider::analyze(const JSValue& request, AnalysisRun& run) const {
    if (run.isAborted()) throw AnalysisAborted();
    // Validation comes before the prerequisite, so a request that validateRequest rejects by
    // throwing does so even on a Mac that could not run the helper. The category provider has the
    // opposite order.
    const JSValue normalized = MeetingChapterAnalysis::validateRequest(request);
    const std::optional<JSValue> refused = helper_.prerequisite();
    // The refusal is held back until this second test, so a run cancelled during the prerequisite
    // check ends as aborted and not as unavailable.
    if (run.isAborted()) throw AnalysisAborted();
    if (refused) {
        // The schema version is echoed from the normalized request, so a version 2 request is
        // refused with a version 2 result. The dereference relies on validateRequest leaving that
        // member in place.
        return NativeAnalysisHelper::refusedResult({{"schemaVersion", *normalized["schemaVersion"]},
                                                    {"task", JSValue("meeting-chapters")},
                                                    {"providerId", JSValue("apple-foundation-models")},
                                                    {"processingLocation", JSValue("on-device")},
                                                    {"useCase", JSValue("general")},
                                                    {"grounding", JSValue("source-boundaries")},
                                                    {"durationMs", JSValue(0)},
                                                    {"status", JSValue("unavailable")}},
                                                   *refused);
    }
    const JSValue output = helper_.analyze({"--analyze"}, normalized.compact(), run);
    // Output that arrives after a cancellation is dropped before parsing, so an aborted run cannot
    // end with a parse error or a finished result.
    if (run.isAborted()) throw AnalysisAborted();
    JSValue result = MeetingChapterAnalysis::parseResult(output, normalized);
    if (NativeAnalysisHelper::passesUnchanged(result)) return result;
    // The code has to be read before std::move hands the result over. It selects the sentence in
    // withMessage, and the text below is the fallback passed along with it.
    const std::string code = NativeAnalysisHelper::codeOf(result);
    return helper_.withMessage(
        std::move(result), code,
        "Apple could not analyze this transcript. Your transcript and previous chapters are unchanged. Try again.");
}

}  // namespace orvane
