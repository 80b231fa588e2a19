#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CoreJS/JSValue.hpp"

namespace orvane {

class GenerationCancellation;

// The brief run's rules for provider answers, usage and warnings, the
// transcript sections a brief lacks, and the reason texts of an unfinished
// brief. The static rules are pure and never touch files.
class MeetingBriefPipeline {
public:
    // The map-reduce run of one brief attempt and its options, with the
    // error of a step the provider left incomplete (MeetingBriefPipelineRun.hpp).
    struct Options;
    class Run;
    struct IncompleteStep;

    // Runs `work` on its own thread and waits for it, giving up with
    // MeetingBriefAborted as soon as `token` is cancelled; the thread then
    // runs on until `work` returns and its late outcome is dropped.
    static JSValue abortable(const std::shared_ptr<GenerationCancellation>& token, std::function<JSValue()> work);

    // The answer's generation metadata once the answer is acceptable for the
    // prepared request. Throws GenerationProviderError (or the metadata's
    // own errors).
    static JSObject checkedResult(const JSValue* answer, const JSValue& prepared, std::string_view providerId);
    // {"model","version","modelSelection"} of a Claude or Codex answer.
    static JSObject installedProviderMetadata(const JSValue* answer, std::string_view name);
    // The summed usage of the steps that were not reused.
    static JSValue aggregateUsage(const JSValue::Array& steps);
    // First occurrence of each value, in order; a string never equals a
    // non-string.
    static JSValue::Array unique(const JSValue::Array& values);
    static std::optional<JSValue> unusedAnswer(const JSValue* value);
    // {"section","startMs","endMs"} of each extraction step that did not complete.
    static JSValue::Array missingSections(const JSValue::Array& steps);
    static std::string partialWarning(const JSValue::Array& steps, std::int64_t total);
    static std::string incompleteReason(std::string_view providerId, std::optional<std::string_view> finishReason,
                                        std::optional<std::string_view> failure, std::string_view place,
                                        const JSValue* config);
    static std::string sectionsReason(std::string_view providerId, std::optional<std::string_view> failure,
                                      std::int64_t failed, std::int64_t total, const JSValue* config);
    // The user-facing text of a failure, with the key hidden and at most
    // 1,000 UTF-16 units.
    static std::string safeError(const std::exception_ptr& error, std::optional<std::string_view> key);
    // The reason of an incomplete summary saved in an older format, reworded.
    static std::optional<std::string> savedReason(const JSValue& summary);
    // "Codex", "Claude", "Apple", or "Custom AI" for any other id.
    static std::string_view displayName(std::string_view providerId);

private:
    static std::string_view nextStep(std::string_view providerId, std::optional<std::string_view> finishReason,
                                     std::optional<std::string_view> failure, const JSValue* config);
};

}  // namespace orvane
