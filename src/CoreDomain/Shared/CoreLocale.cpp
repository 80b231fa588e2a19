/*
 * Cuts a locale name down to its identifier and keeps it in one process-wide value, which the
 * setter and the getter both reach under the same lock.
 */
#include "CoreDomain/Shared/CoreLocale.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

#include <mutex>

namespace orvane {

namespace {

Mutex overrideLock;
std::optional<std::string> overrideLocale ORVANE_GUARDED_BY(overrideLock);

bool isIdentifierByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::optional<std::string> CoreLocale::locale(std::string_view windowsName) {
    // Without a "_" find gives npos and the whole name is taken; "_x" leaves nothing and is
    // refused.
    std::string_view tag = windowsName.substr(0, windowsName.find('_'));
    if (tag.empty()) return std::nullopt;
    for (char c : tag)
        if (!isIdentifierByte(c)) return std::nullopt;
    return std::string(tag);
}

void CoreLocale::useWindowsName(std::string_view name) {
    auto value = locale(name);
    MutexLock guard(overrideLock);
    overrideLocale = std::move(value);
}

std::optional<std::string> CoreLocale::current() {
    MutexLock guard(overrideLock);
    // The copy is made before the guard unlocks.
    return overrideLocale;
}

}  // namespace orvane
