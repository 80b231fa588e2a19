#include "CoreDomain/Calendar/Assistant/Observers/NativeMeetingText.hpp"

namespace orvane {

bool NativeMeetingText::isAlphanumeric(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool NativeMeetingText::isLowerAlphanumeric(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool NativeMeetingText::isInstance(char c) noexcept {
    return isAlphanumeric(c) || c == '.' || c == '_' || c == ':' || c == '-';
}

bool NativeMeetingText::isCall(char c) noexcept { return isAlphanumeric(c) || c == '_' || c == '-'; }

bool NativeMeetingText::isShaped(std::string_view text, std::size_t longest, bool (*first)(char) noexcept,
                                 bool (*rest)(char) noexcept) noexcept {
    if (text.empty() || text.size() > longest || !first(text.front())) return false;
    for (char c : text.substr(1))
        if (!rest(c)) return false;
    return true;
}

bool NativeMeetingText::isVersion(std::string_view text) noexcept {
    return isShaped(text, 128, isAlphanumeric,
                    [](char c) noexcept { return isAlphanumeric(c) || c == '.' || c == '_' || c == '+' || c == '-'; });
}

bool NativeMeetingText::isCallInstance(const std::optional<std::string_view>& text) noexcept {
    return text && isShaped(*text, 128, isCall, isCall);
}

}  // namespace orvane
