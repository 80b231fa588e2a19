#include "CoreDomain/Shared/CoreLocale.hpp"

#include <mutex>

namespace orvane {

namespace {

std::mutex overrideLock;
std::optional<std::string> overrideLocale;

bool isIdentifierByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::optional<std::string> CoreLocale::locale(std::string_view windowsName) {
    std::string_view tag = windowsName.substr(0, windowsName.find('_'));
    if (tag.empty()) return std::nullopt;
    for (char c : tag)
        if (!isIdentifierByte(c)) return std::nullopt;
    return std::string(tag);
}

void CoreLocale::useWindowsName(std::string_view name) {
    auto value = locale(name);
    std::lock_guard guard(overrideLock);
    overrideLocale = std::move(value);
}

std::optional<std::string> CoreLocale::current() {
    std::lock_guard guard(overrideLock);
    return overrideLocale;
}

}  // namespace orvane
