/*
 * Writes the five surface lists as JSON and looks a surface up in one of them. Lists keep their
 * order and duplicates, and an empty one is written as an empty array, so all five keys are
 * present.
 */
#include "CoreDomain/Calendar/Assistant/ValidatedMeetingDetection.hpp"

#include <algorithm>

namespace orvane {

namespace validated_detection_detail {

JSValue surfaceTexts(const std::vector<MeetingSurface>& surfaces) {
    JSValue::Array texts;
    texts.reserve(surfaces.size());
    for (auto surface : surfaces) texts.emplace_back(rawValue(surface));
    return JSValue(std::move(texts));
}

}  // namespace validated_detection_detail

// An empty list answers false, so nothing counts as listed in production().
bool ValidatedMeetingDetection::lists(const std::vector<MeetingSurface>& surfaces, MeetingSurface surface) noexcept {
    return std::find(surfaces.begin(), surfaces.end(), surface) != surfaces.end();
}

JSValue ValidatedMeetingDetection::json() const {
    using validated_detection_detail::surfaceTexts;
    return JSValue::obj({{"joinedSurfaces", surfaceTexts(joined)},
                         {"endedSurfaces", surfaceTexts(ended)},
                         {"idleSurfaces", surfaceTexts(idle)},
                         {"identitySurfaces", surfaceTexts(identity)},
                         {"installedSurfaces", surfaceTexts(installed)}});
}

}  // namespace orvane
