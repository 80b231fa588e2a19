/*
 * Bundles what audio cleanup needs from outside: a folder, a decoder, an optional engine and three
 * replaceable functions for time and ids. The short constructor keeps the default functions below;
 * the long one sets each field, so a caller can put in fixed clocks and ids.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/Cleanup/AudioCleanupProvider.hpp"
#include "CoreDomain/Cleanup/NativeAudioCleanup.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/AudioFormats/OpusDecoding.hpp"

namespace orvane {

// The ports and clocks of audio cleanup, built at start-up.
struct AudioCleanupEnvironment {
    std::string profile;  // holds the settings file and the scratch folder
    std::shared_ptr<const OpusDecoding> opus;
    // Empty means that there is no engine; live echo cleanup then gives no canceller.
    std::optional<AudioCleanupProvider> provider;
    std::function<std::int64_t()> nowMs = defaultNowMs;
    std::function<std::string()> makeID = makeUUID;
    std::function<double()> monotonicMs = defaultMonotonicMs;

    // The built-in engine and the default clocks.
    AudioCleanupEnvironment(std::string profile, std::shared_ptr<const OpusDecoding> opus)
        : profile(std::move(profile)), opus(std::move(opus)), provider(NativeAudioCleanup::provider) {}
    AudioCleanupEnvironment(std::string profile, std::shared_ptr<const OpusDecoding> opus,
                            std::optional<AudioCleanupProvider> provider, std::function<std::int64_t()> nowMs,
                            std::function<std::string()> makeID, std::function<double()> monotonicMs)
        : profile(std::move(profile)),
          opus(std::move(opus)),
          provider(std::move(provider)),
          nowMs(std::move(nowMs)),
          makeID(std::move(makeID)),
          monotonicMs(std::move(monotonicMs)) {}

    // Wall-clock milliseconds since the Unix epoch, comparable with saved timestamps; the value
    // can jump when the system clock is set.
    static std::int64_t defaultNowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    // CLOCK_MONOTONIC in milliseconds.
    static double defaultMonotonicMs() {
        // The starting point is arbitrary, so just the difference between two readings means
        // something, and it keeps fractions of a millisecond.
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
};

}  // namespace orvane
