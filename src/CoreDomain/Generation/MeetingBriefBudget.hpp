#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane {

class JSValue;

// The token budget of one brief request: the model's context window, the
// output reserved for the answer, and how the input is measured. Providers
// check a request with assertFits before any text leaves the process, so an
// over-long request fails instead of being cut.
struct MeetingBriefBudget {
    enum class InputEstimate : std::uint8_t {
        bytes,  // "bytes": one UTF-8 byte counts as one token
        text,   // "text-v1": estimatedTokens
    };
    static std::string_view rawValue(InputEstimate estimate) noexcept;

    static constexpr std::int64_t reserveTokens = 1024;
    static constexpr std::int64_t maximumInputUnits = 4'194'304;

    std::int64_t contextWindowTokens = 0;
    std::int64_t maxOutputTokens = 0;
    InputEstimate estimate = InputEstimate::bytes;

    // A stored or sent budget object (absent is nullptr). Throws
    // GenerationProviderError.
    static MeetingBriefBudget validate(const JSValue* value);
    // A finite JSON number without fraction within +-(2^53 - 1).
    static std::optional<std::int64_t> safeInteger(const JSValue* value);
    // Absent is bytes, "text-v1" is text; anything else throws.
    static InputEstimate inputEstimate(const JSValue* value);

    MeetingBriefBudget counting(InputEstimate other) const noexcept;
    std::int64_t count(std::string_view text) const;
    // The "text-v1" estimate: word runs by weight, punctuation and wide
    // characters by count, whitespace runs of more than one blank or holding
    // a line break as one token, plus ten per cent.
    static std::int64_t estimatedTokens(std::string_view text) noexcept;
    // UTF-8 bytes of both texts; throws when either is over the unit limit.
    static std::int64_t inputBytes(std::string_view system, std::string_view prompt);
    void assertFits(std::string_view system, std::string_view prompt) const;
    // {"contextWindowTokens", "maxOutputTokens"}; the estimate is not written.
    JSValue json() const;

    friend bool operator==(const MeetingBriefBudget&, const MeetingBriefBudget&) = default;
};

}  // namespace orvane
