#include "CoreDomain/Threads/CoreThreadBoundary.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "CoreDomain/Log/CoreLog.hpp"

namespace orvane {

namespace {

std::string boundaryErrorType() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                         &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(type->name());
}

}  // namespace

std::string CoreThreadBoundary::currentErrorType() { return boundaryErrorType(); }

void CoreThreadBoundary::run(std::string_view event, std::string_view label, const std::function<void()>& body) {
    try {
        body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        report(event, label);
    }
}

void CoreThreadBoundary::report(std::string_view event, std::string_view label) noexcept {
    try {
        JSONValue::Object details;
        details.emplace("thread", JSONValue(std::string(label)));
        details.emplace("error", JSONValue(boundaryErrorType()));
        CoreLog::log(event, "error", std::move(details));
    } catch (...) {
        // Logging is best effort.
    }
}

}  // namespace orvane
