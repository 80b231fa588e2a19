#pragma once

#include <map>
#include <string>
#include <string_view>

#include "CoreDomain/Analysis/AnalysisEnvironment.hpp"
#include "CoreDomain/Analysis/NativeAnalysisHelper.hpp"
#include "CoreDomain/Jobs/MeetingTitleProvider.hpp"

namespace orvane {

// Meeting titles from the on-device model through the "orvane-meeting-titles"
// companion: the request is checked before any process starts, the companion
// runs once per step with "--suggest", and its reply is checked key by key.
class NativeMeetingTitlesProvider final : public MeetingTitleProvider {
public:
    static constexpr std::size_t maximumRequestBytes = 4'000;
    static constexpr std::size_t maximumSegments = 128;
    static constexpr std::size_t maximumReferenceBytes = 64;
    static constexpr std::int64_t maximumTitleLength = 120;
    static constexpr std::size_t maximumEvidence = 4;
    static constexpr double maximumDurationMs = 86'400'000;
    static constexpr const char* requestInvalidMessage = "The meeting title request is invalid.";
    static constexpr const char* requestTooLargeMessage = "The meeting title request exceeds its supported limit.";
    static constexpr const char* runFailedMessage = "Apple could not suggest a meeting title.";
    static constexpr const char* resultInvalidMessage = "The meeting title helper returned an invalid result.";
    static constexpr const char* abstainedMessage = "The conversation did not provide enough information for a title.";

    explicit NativeMeetingTitlesProvider(NativeAnalysisHelper helper) : helper_(std::move(helper)) {}
    // Over the environment's titles companion, with the given platform facts.
    NativeMeetingTitlesProvider(const AnalysisEnvironment& environment, AnalysisPlatform platform);

    static const std::map<std::string, std::string, std::less<>>& messages();
    static const std::map<std::string, std::string, std::less<>>& failureMessages();

    JSValue suggest(const JSValue& request, AnalysisRun& run) const override;
    // The request as compact text; throws AnalysisJobError.
    static std::string validate(const JSValue& request);
    static JSValue parseResult(const JSValue& reply, const JSValue& request);
    static bool isReference(std::string_view text);

    const NativeAnalysisHelper& helper() const noexcept { return helper_; }

private:
    NativeAnalysisHelper helper_;
};

}  // namespace orvane
