/*
 * Reports whether this Mac can sort a meeting into a category with Apple's on-device model, and
 * runs one such request through a companion executable. Both paths delegate to a single
 * NativeAnalysisHelper built from the environment: readiness hands it two reply checks and the
 * sentences to show, while analyze sends the request text and lets MeetingCategoryAnalysis
 * interpret the output. A result that cannot pass unchanged leaves with a sentence chosen by its
 * code from the table in messages().
 */
#include "CoreDomain/Analysis/NativeMeetingCategoriesProvider.hpp"

#include "CoreDomain/Analysis/AnalysisAborted.hpp"
#include "CoreDomain/Analysis/AnalysisRequestUnsupported.hpp"
#include "CoreDomain/Analysis/AnalysisRun.hpp"
#include "CoreDomain/Analysis/MeetingCategoryAnalysis.hpp"

namespace orvane {

namespace categories_provider_detail {

bool categoriesIdentity(const JSObject& reply) {
    using H = NativeAnalysisHelper;
    // The tests are joined by &&, so the first mismatch rejects the reply and the remaining
    // members are not looked at. The duration test gets nullopt here, where the chapter and topic
    // providers pass 86'400'000.
    return H::hasValue(reply, "schemaVersion", JSValue(1)) &&
           H::hasValue(reply, "providerId", JSValue("apple-foundation-models")) &&
           H::hasValue(reply, "processingLocation", JSValue("on-device")) && H::hasDuration(reply, std::nullopt) &&
           H::hasStatus(reply);
}

bool categoriesAvailability(const JSObject& reply) {
    using H = NativeAnalysisHelper;
    // The prompt version and both limits are fixed values, so a helper that reports a different
    // one needs a matching change here. The model version is compared with a default-constructed
    // JSValue, not with a version string.
    return H::hasValue(reply, "promptVersion", JSValue("meeting-categories-v1")) &&
           H::hasValue(reply, "maximumRequestBytes", JSValue(4000)) &&
           H::hasValue(reply, "maximumResponseTokens", JSValue(256)) && H::hasValue(reply, "modelVersion", JSValue());
}

}  // namespace categories_provider_detail

NativeMeetingCategoriesProvider::NativeMeetingCategoriesProvider(const AnalysisEnvironment& environment)
    : helper_{environment.categoriesExecutable, environment.platformFor("categories"),
              AnalysisHelperRunner(environment.runner, environment.processEnvironment), messages(),
              environment.fileSystem} {}

const std::map<std::string, std::string, std::less<>>& NativeMeetingCategoriesProvider::messages() {
    // The table is built once, on the first call, and lives until the program ends, so the
    // constructor can use the reference at any time. std::less<> allows a lookup by string_view
    // without building a std::string.
    static const std::map<std::string, std::string, std::less<>> table = {
        {"unsupported_os",
         "Apple meeting categories require macOS 26 or newer. You can still set a category yourself."},
        {"device_not_eligible",
         "Apple meeting categories require a supported Apple Silicon Mac. You can still set a category yourself."},
        {"apple_intelligence_not_enabled",
         "Enable Apple Intelligence in System Settings to use Apple meeting categories. Recording and briefs remain "
         "available."},
        {"model_not_ready",
         "The Apple on-device model is not ready. Check Apple Intelligence in System Settings, then try again."},
        {"unsupported_language",
         "The installed Apple model does not support English meeting categories. You can still set a category "
         "yourself."},
        {"helper_missing",
         "The category helper is missing from this build. Rebuild the development app or reinstall Orvane."},
        {"unknown_unavailability",
         "Apple meeting categories are temporarily unavailable. Try Check availability again later."},
    };
    return table;
}

JSValue NativeMeetingCategoriesProvider::readiness(AnalysisRun* run) const {
    return helper_.readiness(run, categories_provider_detail::categoriesIdentity,
                             categories_provider_detail::categoriesAvailability, "unknown_unavailability",
                             "Apple meeting categories are available on this Mac. Processing stays on this device and "
                             "starts only when you choose Categorize meeting.");
}

JSValue NativeMeetingCategoriesProvider::analyze(const JSValue& request, AnalysisRun& run) const {
    if (run.isAborted()) throw AnalysisAborted();
    // This runs before the request is examined, so a Mac that fails the prerequisite gets an
    // unavailable result even for a malformed request. The duration is 0 because nothing was
    // analyzed.
    if (std::optional<JSValue> refused = helper_.prerequisite()) {
        return NativeAnalysisHelper::refusedResult({{"schemaVersion", JSValue(1)},
                                                    {"providerId", JSValue("apple-foundation-models")},
                                                    {"processingLocation", JSValue("on-device")},
                                                    {"status", JSValue("unavailable")},
                                                    {"durationMs", JSValue(0)}},
                                                   *refused);
    }
    const std::string text = request.compact();
    const JSValue* schemaVersion = request["schemaVersion"];
    const JSValue* locale = request["locale"];
    // The null tests must stand before the dereferences they guard. The size is counted in bytes
    // of the compact text, not characters: a text of exactly defaultRequestBytes is accepted and
    // one byte more throws.
    if (schemaVersion == nullptr || schemaVersion->number() != std::optional<double>(1) || locale == nullptr ||
        locale->string() == nullptr || *locale->string() != "en-US" ||
        text.size() > static_cast<std::size_t>(MeetingCategoryAnalysis::defaultRequestBytes))
        throw AnalysisRequestUnsupported();
    JSValue result = MeetingCategoryAnalysis::parseResult(helper_.analyze({"--classify"}, text, run), request);
    if (NativeAnalysisHelper::passesUnchanged(result)) return result;
    // The code is copied out in its own statement because function arguments have no fixed
    // evaluation order; read inside the call below, it could come from a result already moved
    // away.
    const std::string code = NativeAnalysisHelper::codeOf(result);
    return helper_.withMessage(
        std::move(result), code,
        "Apple could not categorize this transcript. Your transcript and previous category are unchanged. Try again.");
}

}  // namespace orvane
