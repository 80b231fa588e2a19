#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CoreDomain/Calendar/Assistant/MeetingObservation.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// One report about one loaded Meet page in one tab.
struct ChromeMeetNativeEnvelope {
    std::string profileId;
    std::int64_t sequence = 0;
    MeetingObservation observation;
    std::string documentId;
    std::int64_t tabId = 0;

    static constexpr std::int64_t freshnessMs = 15000;

    // Exactly the six keys, each of its form; nothing otherwise.
    static std::optional<ChromeMeetNativeEnvelope> parsing(const JSValue* value);
    // A Chrome Meet reading at most 15 s old, not from the future, naming its
    // call exactly when joined or ended.
    static bool valid(const MeetingObservation& observation, std::int64_t nowMs);

    friend bool operator==(const ChromeMeetNativeEnvelope&, const ChromeMeetNativeEnvelope&) = default;
};

}  // namespace orvane
