#include "CoreDomain/Generation/MeetingBriefBudget.hpp"

#include <cmath>

#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace briefbudget_detail {

constexpr const char* invalidData = "Invalid meeting generation data.";
constexpr const char* invalidLimits = "Choose a model and valid context/output token limits.";
constexpr const char* inputTooLarge = "The meeting brief input is too large.";
constexpr const char* textDoesNotFit = "This request is larger than the context limit. No text was sent.";
constexpr const char* bytesDoNotFit =
    "This input exceeds the configured context budget using a conservative UTF-8 byte estimate. No text was "
    "truncated or sent. Use a shorter input or a provider configuration with sufficient context.";

// Words are weighed by four; a partial group costs a whole token.
inline std::int64_t wordTokens(std::int64_t weight) noexcept { return (weight + 3) / 4; }

}  // namespace briefbudget_detail

std::string_view MeetingBriefBudget::rawValue(InputEstimate estimate) noexcept {
    return estimate == InputEstimate::text ? "text-v1" : "bytes";
}

std::optional<std::int64_t> MeetingBriefBudget::safeInteger(const JSValue* value) {
    if (value == nullptr) return std::nullopt;
    const auto number = value->number();
    if (!number || !std::isfinite(*number)) return std::nullopt;
    if (std::fabs(*number) > 9007199254740991.0 || std::trunc(*number) != *number) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

MeetingBriefBudget::InputEstimate MeetingBriefBudget::inputEstimate(const JSValue* value) {
    if (value == nullptr) return InputEstimate::bytes;
    if (const auto* text = value->string(); text != nullptr && *text == "text-v1") return InputEstimate::text;
    throw GenerationProviderError(briefbudget_detail::invalidLimits);
}

MeetingBriefBudget MeetingBriefBudget::validate(const JSValue* value) {
    if (value == nullptr || value->object() == nullptr) throw GenerationProviderError(briefbudget_detail::invalidData);
    const auto context = safeInteger((*value)["contextWindowTokens"]);
    const auto output = safeInteger((*value)["maxOutputTokens"]);
    if (!context || *context < 1024 || *context > 262144 || !output || *output < 128 || *output > 16384 ||
        *output + reserveTokens >= *context) {
        throw GenerationProviderError(briefbudget_detail::invalidLimits);
    }
    return MeetingBriefBudget{*context, *output, inputEstimate((*value)["tokenEstimate"])};
}

MeetingBriefBudget MeetingBriefBudget::counting(InputEstimate other) const noexcept {
    MeetingBriefBudget copy = *this;
    copy.estimate = other;
    return copy;
}

std::int64_t MeetingBriefBudget::count(std::string_view text) const {
    return estimate == InputEstimate::text ? estimatedTokens(text) : static_cast<std::int64_t>(text.size());
}

std::int64_t MeetingBriefBudget::estimatedTokens(std::string_view text) noexcept {
    using briefbudget_detail::wordTokens;
    std::int64_t total = 0;
    std::int64_t weight = 0;
    std::int64_t spaces = 0;
    bool lineBreak = false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t at = 0;
    while (at < size) {
        const unsigned char byte = bytes[at];
        char32_t scalar;
        if (byte < 0x80) {
            // The common case first: letters and single blanks between words.
            if ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z') {
                if (spaces > 1 || lineBreak) ++total;
                spaces = 0;
                lineBreak = false;
                ++weight;
                ++at;
                continue;
            }
            if (byte == ' ') {
                total += wordTokens(weight);
                weight = 0;
                ++spaces;
                ++at;
                continue;
            }
            if (byte == '\t' || byte == '\n' || byte == '\r') {
                total += wordTokens(weight);
                weight = 0;
                lineBreak = true;
                ++at;
                continue;
            }
            scalar = byte;
            ++at;
        } else {
            const auto decoded = decodeScalar(text, at);
            scalar = decoded.scalar;
            at += decoded.length;
        }
        if (spaces > 1 || lineBreak) ++total;
        spaces = 0;
        lineBreak = false;
        if (scalar >= 0x80 && scalar <= 0x7FF) {
            weight += 2;
            continue;
        }
        total += wordTokens(weight);
        weight = 0;
        total += scalar < 0x80 ? 1 : scalar < 0x10000 ? 2 : 4;
    }
    total += wordTokens(weight);
    if (spaces > 1 || lineBreak) ++total;
    return (11 * total + 9) / 10;
}

std::int64_t MeetingBriefBudget::inputBytes(std::string_view system, std::string_view prompt) {
    // A text of at most the limit in bytes cannot be longer in UTF-16 units.
    const auto tooLong = [](std::string_view text) {
        return static_cast<std::int64_t>(text.size()) > maximumInputUnits && JSText::length(text) > maximumInputUnits;
    };
    if (tooLong(system) || tooLong(prompt)) throw GenerationProviderError(briefbudget_detail::inputTooLarge);
    return static_cast<std::int64_t>(system.size() + prompt.size());
}

void MeetingBriefBudget::assertFits(std::string_view system, std::string_view prompt) const {
    std::int64_t size = inputBytes(system, prompt);
    if (estimate == InputEstimate::text) size = estimatedTokens(system) + estimatedTokens(prompt);
    if (contextWindowTokens >= size + maxOutputTokens + reserveTokens) return;
    throw GenerationProviderError(estimate == InputEstimate::text ? briefbudget_detail::textDoesNotFit
                                                                   : briefbudget_detail::bytesDoNotFit);
}

}  // namespace orvane
