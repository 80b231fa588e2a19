#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/Server/CoreFailure.hpp"
#include "CoreDomain/UI/ProgressEstimator.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The recording window's language preparations: at most one in flight per
// locale, shared by every request for it, each with its progress history.
class RecordingWindowPreparations {
public:
    // `now`: epoch milliseconds, times the progress reports.
    explicit RecordingWindowPreparations(std::function<double()> now) : now_(std::move(now)) {}

    // The first request for a locale runs `run`; requests arriving while it
    // runs wait for it and answer what it answered (or throw a copy of what it
    // threw, as a UIGatewayError or the core's failure of its message and code).
    JSValue prepare(const std::string& locale, const std::function<JSValue()>& run);

    // {"locale", "percent", "remainingSeconds"} when a report for a locale in
    // preparation changes what the renderer was last shown; else nothing.
    std::optional<JSValue> progress(const std::string& locale, double completed, double total);

    // Preparations in flight, and the requests waiting on the one of a locale.
    std::size_t running();
    int joined(const std::string& locale);

private:
    struct Prepare {
        Gate done;
        JSValue answer;
        std::optional<CoreFailure> failure;
        ProgressEstimator estimator;
        std::optional<std::string> shown;
        int joiners = 0;
    };

    const std::function<double()> now_;
    Mutex lock_;
    std::map<std::string, std::shared_ptr<Prepare>, std::less<>> prepares_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
