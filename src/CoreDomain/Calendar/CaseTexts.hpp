#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace orvane {

// The enumeration case whose text, in a table in declaration order, is
// exactly `text` (case-sensitive); none for any other text.
template <typename Case, std::size_t count>
constexpr std::optional<Case> caseNamed(const std::array<std::string_view, count>& texts,
                                        std::string_view text) noexcept {
    for (std::size_t index = 0; index < count; ++index)
        if (texts[index] == text) return static_cast<Case>(index);
    return std::nullopt;
}

}  // namespace orvane
