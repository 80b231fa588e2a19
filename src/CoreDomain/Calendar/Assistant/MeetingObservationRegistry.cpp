#include "CoreDomain/Calendar/Assistant/MeetingObservationRegistry.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "CoreDomain/Calendar/Assistant/ConcurrentReads.hpp"
#include "CoreDomain/Errors/CalendarError.hpp"

namespace orvane {

MeetingObservationRegistry::MeetingObservationRegistry(std::vector<std::shared_ptr<MeetingObservationPort>> ports,
                                                       Clock now)
    : now_(std::move(now)) {
    for (auto& port : ports) {
        auto& slot = ports_[surfaceIndex(port->surface())];
        if (slot)
            throw CalendarError(
                "Duplicate meeting observation adapter for " + std::string(rawValue(port->surface())) + ".", -32000);
        slot = std::move(port);
    }
}

std::int64_t MeetingObservationRegistry::wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::vector<MeetingObservation> MeetingObservationRegistry::observeAll(std::int64_t nowMs) {
    // Only ported surfaces get a read (and a thread); the others read as nothing.
    std::vector<std::function<std::optional<MeetingObservation>()>> reads;
    std::array<std::size_t, 4> readOf{};
    for (auto surface : meetingSurfaceAllCases) {
        auto& port = ports_[surfaceIndex(surface)];
        if (!port) continue;
        readOf[surfaceIndex(surface)] = reads.size();
        reads.push_back([port]() -> std::optional<MeetingObservation> {
            // The round trip holds every port to the strict reader's rules.
            JSValue json = port->observe().json();
            return MeetingObservation::parsing(&json);
        });
    }
    auto results = ConcurrentReads::run(reads);
    std::int64_t clock = now_();
    __int128 latest = std::max(clock, nowMs);
    std::vector<MeetingObservation> observations;
    observations.reserve(meetingSurfaceAllCases.size());
    for (auto surface : meetingSurfaceAllCases) {
        const std::optional<MeetingObservation>* result =
            ports_[surfaceIndex(surface)] ? &results[readOf[surfaceIndex(surface)]] : nullptr;
        bool kept = result && result->has_value();
        if (kept) {
            const auto& reading = **result;
            kept = reading.surface == surface && reading.applicationId == applicationId(surface) &&
                   reading.observedAtMs <= latest + aheadMs && __int128(nowMs) - reading.observedAtMs <= freshnessMs;
        }
        observations.push_back(kept ? **result : MeetingObservation::unavailable(surface, std::nullopt, nowMs));
    }
    return observations;
}

}  // namespace orvane
