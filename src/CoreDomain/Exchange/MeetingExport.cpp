/*
 * Decides whether an export request is well formed before any meeting is read. parseRequest
 * applies the key, id, digest, format and content rules in turn and hands back the same object,
 * and the small predicates above it test single members. The build relies on this and reads
 * members with plain fallbacks.
 */
#include "CoreDomain/Exchange/MeetingExport.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "CoreDomain/Exchange/MeetingExportError.hpp"
#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"

namespace orvane {

namespace {

// A key outside this list rejects the whole request, so a new request member has to be added here
// as well.
constexpr std::array<std::string_view, 8> kRequestKeys = {
    "meetingId", "transcriptRevisionId", "transcriptSnapshotId", "transcriptSha256", "format", "content",
    "summaryId", "summaryUpdatedAt"};

bool isUUIDMember(const JSObject& object, std::string_view key) {
    const std::string* value = object.stringMember(key);
    return value && JSText::isUUID(*value);
}

bool isDigestMember(const JSObject& object, std::string_view key) {
    const std::string* value = object.stringMember(key);
    return value && MeetingExport::isLowerSHA256(*value);
}

// The renderer's exact ISO form first, then the looser UTC form of the speaker records.
bool isUpdateTime(const std::string& value) {
    // The length cap comes before both parsers: 100 is still parsed, 101 is refused.
    if (JSText::length(value) > 100) return false;
    return JSText::epochMs(value).has_value() || SpeakerSchemas::epochMs(value).has_value();
}

}  // namespace

const JSObject& MeetingExport::parseRequest(const JSValue* request) {
    const JSObject* object = JSValue::objectOf(request);
    if (!object) throw MeetingExportError::invalidRequest();
    for (const std::string& key : object->keys()) {
        if (std::find(kRequestKeys.begin(), kRequestKeys.end(), key) == kRequestKeys.end()) {
            throw MeetingExportError::invalidRequest();
        }
    }
    if (!isUUIDMember(*object, "meetingId")) throw MeetingExportError::invalidRequest();
    if (!isDigestMember(*object, "transcriptSha256")) throw MeetingExportError::invalidRequest();
    const std::string* format = object->stringMember("format");
    if (!format || (*format != "text" && *format != "markdown")) throw MeetingExportError::invalidRequest();
    // An optional id may be left out, but one that is present must be a valid string; it is not
    // treated as absent.
    if (object->has("transcriptSnapshotId") && !isDigestMember(*object, "transcriptSnapshotId")) {
        throw MeetingExportError::invalidRequest();
    }
    if (object->has("transcriptRevisionId") && !isUUIDMember(*object, "transcriptRevisionId")) {
        throw MeetingExportError::invalidRequest();
    }
    const std::string* content = object->stringMember("content");
    // A brief needs both its summary id and update time, while a transcript request must carry
    // neither.
    if (content && *content == "brief") {
        const std::string* updatedAt = object->stringMember("summaryUpdatedAt");
        if (!isUUIDMember(*object, "summaryId") || !updatedAt || !isUpdateTime(*updatedAt)) {
            throw MeetingExportError::invalidRequest();
        }
    } else if (!content || *content != "transcript" || object->has("summaryId") || object->has("summaryUpdatedAt")) {
        throw MeetingExportError::invalidRequest();
    }
    // The reference points into the caller's value, which must outlive its use.
    return *object;
}

bool MeetingExport::truthy(const JSValue* value) { return JSText::isTruthy(value); }

bool MeetingExport::isLowerSHA256(std::string_view text) {
    // Upper-case digits are refused, not folded, so "AB..." fails where "ab..." passes.
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace orvane
