#pragma once

#include <functional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// One export of a saved transcript or brief, bound to one recordings folder
// through four lookups; every call reads the stores again through them and
// any of them may throw.
struct MeetingExport {
    // {"meetingId", "transcriptRevisionId"?, "transcriptSnapshotId"?} to the meeting detail.
    std::function<JSValue(const JSValue& query)> detail;
    // Meeting id and summary id to the saved summary.
    std::function<JSValue(const std::string& meetingId, const std::string& summaryId)> summary;
    // Meeting id to the meeting's speaker record.
    std::function<JSValue(const std::string& meetingId)> speakers;
    // Meeting id to the meeting's chapters record.
    std::function<JSValue(const std::string& meetingId)> chapters;

    // The request object unchanged when it follows every request rule; throws
    // MeetingExportError::invalidRequest otherwise. One message for every
    // kind of malformed request.
    static const JSObject& parseRequest(const JSValue* request);

    // JavaScript truthiness of an optional value.
    static bool truthy(const JSValue* value);
    // Exactly 64 bytes, each "0"-"9" or "a"-"f".
    static bool isLowerSHA256(std::string_view text);
};

}  // namespace orvane
