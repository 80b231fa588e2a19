/*
 * Maps speaker statuses to their texts and back; both functions must use the same texts, or a
 * written status could not be read again.
 */
#include "CoreDomain/SpeakerAttribution/SpeakerStatus.hpp"

namespace orvane {

std::string_view rawValue(SpeakerStatus status) {
    switch (status) {
        case SpeakerStatus::known:
            return "known";
        case SpeakerStatus::unknown:
            return "unknown";
        case SpeakerStatus::overlap:
            return "overlap";
    }
    // Reached only by a value outside the three enumerators, such as one made by a cast.
    return "unknown";
}

std::optional<SpeakerStatus> speakerStatus(std::string_view rawValue) {
    if (rawValue == "known") return SpeakerStatus::known;
    if (rawValue == "unknown") return SpeakerStatus::unknown;
    if (rawValue == "overlap") return SpeakerStatus::overlap;
    return std::nullopt;
}

}  // namespace orvane
