#include "CoreDomain/Generation/MeetingBriefBudget.hpp"

#include <array>
#include <algorithm>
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
inline std::uint64_t wordTokens(std::uint64_t weight) noexcept { return (weight + 3) / 4; }

// The kind of each ASCII byte as one bit: 1 a letter, 2 a blank, 4 a tab or
// line break, 8 anything else.
constexpr std::array<std::uint8_t, 128> byteClasses = [] {
    std::array<std::uint8_t, 128> classes{};
    for (int byte = 0; byte < 128; ++byte) {
        std::uint8_t kind = 8;
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) kind = 1;
        if (byte == ' ') kind = 2;
        if (byte == '\t' || byte == '\n' || byte == '\r') kind = 4;
        classes[static_cast<std::size_t>(byte)] = kind;
    }
    return classes;
}();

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
    constexpr auto& classes = briefbudget_detail::byteClasses;
    std::uint64_t total = 0;
    std::uint64_t weight = 0;
    std::uint64_t spaces = 0;  // blanks of the current run, counted up to 2
    std::uint64_t lineBreak = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t at = 0;
    while (at < size) {
        const unsigned char byte = bytes[at];
        if (byte < 0x80) {
            // Without branches on the kind of byte: words end at unpredictable
            // places, and a mispredicted branch per word would cost more than
            // the arithmetic.
            const std::uint64_t kind = classes[byte];
            const std::uint64_t letter = kind & 1;
            const std::uint64_t space = (kind >> 1) & 1;
            const std::uint64_t lineEnd = (kind >> 2) & 1;
            const std::uint64_t other = kind >> 3;
            const std::uint64_t blankMask = 0 - (space | lineEnd);
            total += (((spaces >> 1) | lineBreak) & (letter | other)) + (wordTokens(weight) & (letter - 1)) + other;
            weight = (weight + 1) & (0 - letter);
            spaces = (spaces + space - (spaces >> 1 & space)) & blankMask;
            lineBreak = (lineBreak | lineEnd) & blankMask;
            ++at;
            continue;
        }
        // Any other scalar first pays for the whitespace run in front of it.
        const auto decoded = decodeScalar(text, at);
        at += decoded.length;
        total += (spaces >> 1) | lineBreak;
        spaces = 0;
        lineBreak = 0;
        if (decoded.scalar <= 0x7FF) {
            weight += 2;
        } else {
            total += wordTokens(weight) + (decoded.scalar < 0x10000 ? 2 : 4);
            weight = 0;
        }
    }
    total += wordTokens(weight) + ((spaces >> 1) | lineBreak);
    return static_cast<std::int64_t>((11 * total + 9) / 10);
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
