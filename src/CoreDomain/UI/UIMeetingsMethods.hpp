#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 4: the meetings methods: list, get, read and readBrief, the edits
// (rename, segment, correctTranscript, suggestTitle), describe and search.
class UIMeetingsMethods {
public:
    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);

    static constexpr std::array<std::string_view, 5> getFields{
        "transcriptRevisionId", "preferCurrent", "transcriptSnapshotId", "publishedTranscriptSha256", "briefSource"};
    static constexpr std::array<std::string_view, 5> searchFields{"query", "month", "journalId", "offset", "limit"};
    static constexpr std::array<std::string_view, 4> correctionFields{"meetingId", "transcriptRevisionId",
                                                                      "transcriptSha256", "corrections"};
    static constexpr std::array<std::string_view, 5> segmentFields{"meetingId", "transcriptRevisionId",
                                                                   "transcriptSha256", "source", "segmentId"};

    static constexpr const char* titleRefused = "Meeting titles must not contain control characters or line breaks.";
    static constexpr const char* invalidCorrection = "Invalid transcript correction request.";
    static constexpr const char* invalidVersion = "Choose a valid transcript version.";
    static constexpr const char* reloadMeeting = "Reload the meeting before correcting its transcript.";
    static constexpr const char* titleFailure =
        "The local meeting library operation failed. Reload the library and try again.";
    static constexpr const char* invalidDescribe = "Choose up to 20 distinct saved meetings.";
    static constexpr const char* invalidSearch = "Invalid meeting search request.";
    static constexpr const char* journalRemoved = "That journal was removed. Open Journals again.";
    static constexpr std::size_t maximumDescribed = 20;

    // The array under `key` of `method`'s answer for {root, request}, every
    // element an object; a failure of the call passes unchanged.
    static JSValue::Array briefItems(UIGatewayHandler& gateway, std::string_view method, std::string_view key,
                                     const std::string& root, const JSObject& request);
};

}  // namespace orvane
