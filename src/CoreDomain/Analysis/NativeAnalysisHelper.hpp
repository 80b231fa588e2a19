#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Analysis/AnalysisHelperRunner.hpp"
#include "CoreDomain/Analysis/AnalysisPlatform.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class AnalysisRun;

// One companion as a provider sees it: where it is, the platform its feature
// sees, how it is run, and the feature's unavailability messages.
struct NativeAnalysisHelper {
    std::string executable;
    AnalysisPlatform platform;
    AnalysisHelperRunner runner;
    // Code to user message; always holds "unknown_unavailability".
    std::map<std::string, std::string, std::less<>> messages;
    // Where the companion's entry is looked at.
    std::shared_ptr<const CoreProcessFileSystem> fileSystem;

    static constexpr double doctorSeconds = 15;
    static constexpr double analyzeSeconds = 60;

    // The "unavailable" reply when the platform or the executable rules the
    // feature out.
    std::optional<JSValue> prerequisite() const;
    // The "--doctor" reply when it is a JSON object.
    std::optional<JSObject> doctor(AnalysisRun* run) const;
    // The parsed output of one analysis run; throws AnalysisAborted or
    // AnalysisProviderError.
    JSValue analyze(const std::vector<std::string>& arguments, std::string_view input, AnalysisRun& run) const;

    JSValue unavailable(std::string_view code) const;
    JSValue available(std::string_view message) const;
    // A code of the message table as given; anything else "unknown_unavailability".
    std::string reportedCode(const JSValue* code) const;
    // The feature's message for a code, or its "unknown_unavailability" one.
    const std::string& messageFor(std::string_view code) const;

    // The readiness reply: platform, executable, then the doctor's reply, whose
    // members the feature's two checks look at (the second only when the
    // companion says "available"); a mismatch answers `mismatchCode`.
    using DoctorCheck = bool (*)(const JSObject&);
    JSValue readiness(AnalysisRun* run, DoctorCheck identity, DoctorCheck availability, std::string_view mismatchCode,
                      std::string_view availableText) const;
    // The member is present with exactly this JSON value (a string never equals a number).
    static bool hasValue(const JSObject& reply, std::string_view key, const JSValue& expected);
    // "durationMs" is a finite number from 0, up to the maximum when there is one.
    static bool hasDuration(const JSObject& reply, std::optional<double> maximum);
    // "status" is "available" or "unavailable".
    static bool hasStatus(const JSObject& reply);

    // A result given back as it is: completed, or not an object.
    static bool passesUnchanged(const JSValue& result);
    // The result's "code" when it is a string, else the empty text.
    static std::string codeOf(const JSValue& result);
    // A failed or unavailable result with its "message" replaced (in place, or
    // appended): the feature's message of `code` when unavailable, else `failedText`.
    JSValue withMessage(JSValue result, std::string_view code, std::string_view failedText) const;
    // The companion-shaped answer of an unavailable prerequisite: the leading
    // members, then the refusal's "code" and "message".
    static JSValue refusedResult(JSObject leading, const JSValue& refusal);

    // A regular file (a link does not count) the process may execute.
    static bool isHelper(const CoreProcessFileSystem* fileSystem, const std::string& path);
};

}  // namespace orvane
