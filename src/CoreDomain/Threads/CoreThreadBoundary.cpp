/*
 * Keeps exceptions from leaving a thread body by turning them into an error log entry that carries
 * a label and the exception's type.
 */
#include "CoreDomain/Threads/CoreThreadBoundary.hpp"

#include <cxxabi.h>

#include <string>

#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Log/CoreLog.hpp"

namespace orvane {

std::string CoreThreadBoundary::currentErrorType() { return CoreBoundaryLog::currentErrorType(); }

void CoreThreadBoundary::run(std::string_view event, std::string_view label, const std::function<void()>& body) {
    try {
        body();
    } catch (abi::__forced_unwind&) {
        // glibc unwinds a cancelled or exiting thread with this exception and aborts the process
        // if a handler swallows it, so it must precede the catch-all.
        throw;
    } catch (...) {
        report(event, label);
    }
}

void CoreThreadBoundary::report(std::string_view event, std::string_view label) noexcept {
    try {
        JSONValue::Object details;
        details.emplace("thread", JSONValue(std::string(label)));
        details.emplace("error", JSONValue(CoreBoundaryLog::currentErrorType()));
        CoreLog::log(event, "error", std::move(details));
    } catch (...) {
        // Logging is best effort.
    }
}

}  // namespace orvane
