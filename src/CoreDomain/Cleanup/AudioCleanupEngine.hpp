#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

// The identity of an echo-cancellation engine, as every audio version records it.
struct AudioCleanupEngine {
  std::string id;
  std::string buildSha256;
  std::string configurationSha256;
  std::string qualificationSha256;
  std::optional<std::string> admission;  // "quality-verified" or "owner-approved-beta"
  std::int64_t latencyFrames = 0;        // engine delay in 48 kHz samples

  friend bool operator==(const AudioCleanupEngine&, const AudioCleanupEngine&) = default;
};

}  // namespace orvane
