/*
 * Turns swallowed exceptions and lasting conditions into warning lines written through
 * CoreLog::log. An exception passes a shared rate limiter and is named by its type, while a
 * lasting condition is checked against a process-wide set of keys already told. Both stores are
 * function-local statics, built on first use and shared by all threads. Both loggers swallow their
 * own exceptions, so a failed log line never changes the caller's outcome.
 */
#include "CoreDomain/Log/CoreBoundaryLog.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <unordered_set>

#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Log/CoreNamedError.hpp"
#include "CoreDomain/Log/CoreLogRateLimit.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

// Events are fixed texts of the code, so a few hundred cover every one.
CoreLogRateLimit& boundaryLimit() {
    static CoreLogRateLimit limit(256, std::chrono::seconds(1));
    return limit;
}

struct ToldKeys {
    Mutex lock;
    std::unordered_set<std::string> keys ORVANE_GUARDED_BY(lock);
};

ToldKeys& toldKeys() {
    static ToldKeys told;
    return told;
}

}  // namespace

std::string CoreBoundaryLog::currentErrorType() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown";
    // A failure carried from another thread is named by the type it was caught as.
    try {
        // With no exception being handled a bare throw calls std::terminate, so the null test
        // above must stay ahead of it.
        throw;
    } catch (const CoreNamedError& carried) {
        return carried.type;
    } catch (...) {
    }
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                         &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(type->name());
}

void CoreBoundaryLog::caught(std::string_view event, std::string_view activity) noexcept {
    try {
        // Admission comes first, so a held-back failure costs no demangling and no details.
        const auto held = boundaryLimit().admit(event, CoreLogRateLimit::Clock::now());
        if (!held) return;
        JSONValue::Object details;
        details.emplace("error", JSONValue(currentErrorType()));
        details.emplace("activity", JSONValue(activity));
        if (*held > 0) details.emplace("suppressed", JSONValue(*held));
        CoreLog::log(event, "warning", std::move(details));
    } catch (...) {
        // Logging is best effort.
    }
}

void CoreBoundaryLog::once(std::string_view event, std::string_view key, JSONValue::Object details) noexcept {
    try {
        std::string told(event);
        // The NUL keeps the pair unambiguous: "ab" with "c" and "a" with "bc" would otherwise
        // share one entry.
        told.push_back('\0');
        told.append(key);
        ToldKeys& known = toldKeys();
        {
            // The lock ends before the write, so a slow log descriptor does not block other
            // lookups.
            MutexLock hold(known.lock);
            if (known.keys.size() >= 4096) known.keys.clear();
            if (!known.keys.insert(std::move(told)).second) return;
        }
        CoreLog::log(event, "warning", std::move(details));
    } catch (...) {
        // Logging is best effort.
    }
}

}  // namespace orvane
