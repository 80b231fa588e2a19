#include <optional>
#include <string>
#include <unordered_map>

#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Exchange/MeetingExport.hpp"
#include "CoreDomain/Exchange/MeetingExportError.hpp"
#include "CoreDomain/Exchange/MeetingExportText.hpp"
#include "CoreDomain/Exchange/MeetingExportValues.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

using namespace MeetingExportValues;

// A detail member that should be a string and is not (null included) counts as absent.
const JSValue* textMember(const JSValue& value, std::string_view key) {
    const JSValue* member = value[key];
    return member && member->string() ? member : nullptr;
}

constexpr std::string_view kGeneratedNotes =
    "Generated notes can contain mistakes. Verify their transcript references before acting.";

}  // namespace

JSValue MeetingExport::briefContent(const JSObject& request, JSValue::Array& warnings) const {
    const JSValue saved = summary(stringOr(request.get("meetingId")), stringOr(request.get("summaryId")));
    if (!same(saved["updatedAt"], request.get("summaryUpdatedAt"))) throw MeetingExportError::changed();
    const JSValue* status = saved["status"];
    if ((status && status->string() && *status->string() == "pending") || truthy(saved["saveFailed"]) ||
        JSText::trimView(stringOr(saved["text"])).empty()) {
        throw MeetingExportError::briefPending();
    }

    JSObject query{{"meetingId", copied(request.get("meetingId"))},
                   {"transcriptRevisionId", copied(saved["transcriptRevisionId"])},
                   {"transcriptSnapshotId",
                    truthy(saved["transcriptSnapshotId"]) ? copied(saved["transcriptSnapshotId"]) : std::nullopt}};
    const JSValue source = detail(JSValue(std::move(query)));
    const JSValue* transcript = source["transcript"];
    if (!transcript || !transcript->object() || !same(source["transcriptSha256"], saved["transcriptSha256"]) ||
        (saved["transcriptSnapshotId"] && !same(source["transcriptSnapshotId"], saved["transcriptSnapshotId"]))) {
        throw MeetingExportError::briefSourceChanged();
    }

    std::unordered_map<std::string, const JSValue*> passages;
    for (const JSValue& segment : arrayOf((*transcript)["segments"])) {
        passages[stringOr(segment["source"]) + ":" + stringOr(segment["id"])] = &segment;
    }
    for (const JSValue& reference : arrayOf(saved["sources"])) {
        const auto found = passages.find(stringOr(reference["source"]) + ":" + stringOr(reference["segmentId"]));
        if (found == passages.end()) throw MeetingExportError::briefReferencesChanged();
        const JSValue& passage = *found->second;
        if (!same(passage["startMs"], reference["startMs"]) || !same(passage["endMs"], reference["endMs"]) ||
            !same(passage["text"], reference["text"])) {
            throw MeetingExportError::briefReferencesChanged();
        }
    }

    for (const JSValue& warning : arrayOf(saved["warnings"])) warnings.push_back(warning);
    warnings.emplace_back(kGeneratedNotes);
    const bool outdated = !(same(saved["transcriptSha256"], request.get("transcriptSha256")) &&
                            same(saved["transcriptRevisionId"], request.get("transcriptRevisionId")));
    return JSObject{{"kind", JSValue("brief")},
                    {"id", copied(saved["id"])},
                    {"status", copied(saved["status"])},
                    {"outdated", JSValue(outdated)},
                    {"updatedAt", copied(saved["updatedAt"])},
                    {"text", copied(saved["text"])},
                    {"provider", copied(saved["providerId"])},
                    {"model", copied(saved["model"])},
                    {"sourceRevisionId",
                     truthy(saved["transcriptRevisionId"]) ? copied(saved["transcriptRevisionId"]) : std::nullopt},
                    {"sourceSha256", copied(saved["transcriptSha256"])},
                    {"sources", copied(saved["sources"])}};
}

MeetingExportSnapshot MeetingExport::build(const JSObject& request) const {
    const JSValue query = JSObject{{"meetingId", copied(request.get("meetingId"))},
                                   {"transcriptRevisionId", copied(request.get("transcriptRevisionId"))},
                                   {"transcriptSnapshotId", copied(request.get("transcriptSnapshotId"))}};
    const JSValue found = detail(query);
    const JSValue* transcript = found["transcript"];
    const JSValue* recording = found["recordingStatus"];
    if (!transcript || !transcript->object() ||
        !same(textMember(found, "transcriptSha256"), request.get("transcriptSha256")) ||
        !same(textMember(found, "transcriptRevisionId"), request.get("transcriptRevisionId")) ||
        (request.has("transcriptSnapshotId") &&
         !same(textMember(found, "transcriptSnapshotId"), request.get("transcriptSnapshotId"))) ||
        (recording && recording->string() && *recording->string() == "recording")) {
        throw MeetingExportError::changed();
    }

    JSValue::Array warnings{JSValue(captureSourceCaution)};
    JSValue content;
    if (stringOr(request.get("content")) == "brief") {
        content = briefContent(request, warnings);
    } else {
        JSObject transcriptContent{{"kind", JSValue("transcript")},
                                   {"segments", JSValue(arrayOf((*transcript)["segments"]))},
                                   {"chapters", JSValue(JSValue::Array{})}};
        if (const JSValue* enrichment = found["transcriptEnrichment"]) {
            applyPublishedEnrichment(found, *enrichment, transcriptContent, warnings, false);
        } else {
            legacySpeakers(request, *transcript, transcriptContent, warnings);
            legacyChapters(request, *transcript, transcriptContent, warnings);
        }
        content = JSValue(std::move(transcriptContent));
    }

    const JSValue document = JSObject{
        {"title", copied(found["title"])},
        {"meetingId", copied(found["id"])},
        {"startedAt", copied(found["startedAt"])},
        {"transcriptRevisionId",
         truthy(found["transcriptRevisionId"]) ? copied(found["transcriptRevisionId"]) : std::nullopt},
        {"transcriptSha256", copied(found["transcriptSha256"])},
        {"transcriptStatus", copied((*transcript)["status"])},
        {"warnings", JSValue(std::move(warnings))},
        {"content", std::move(content)}};

    const std::string format = stringOr(request.get("format"));
    std::string text = MeetingExportText::format(document, format);
    if (static_cast<std::int64_t>(text.size()) > maximumTextBytes) throw MeetingExportError::tooLarge();
    std::string fileName = MeetingExportText::fileName(stringOr(found["title"]), stringOr(request.get("content")), format);
    return MeetingExportSnapshot{std::move(text), std::move(fileName), CoreSHA256::hexOfCompact(document)};
}

MeetingExportSnapshot MeetingExport::snapshot(const JSObject& request) const {
    try {
        return build(request);
    } catch (const MeetingExportError&) {
        throw;
    } catch (...) {
        throw MeetingExportError::failed();
    }
}

}  // namespace orvane
