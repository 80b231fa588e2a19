/*
 * Builds an export from a checked request: reads the meeting detail, compares it with what the
 * request names, assembles one JSON document and renders it. Transcript content takes its speakers
 * and chapters from the published enrichment or, without one, from the stored records; brief
 * content comes from the saved summary and is checked against the transcript it was made from.
 * Warnings gather in one array along the way and become part of the document. Text and fingerprint
 * both derive from that document, so whatever is added to it alters the fingerprint.
 */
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

// Part of the fingerprinted document, so a change of wording changes the fingerprint of each
// brief.
constexpr std::string_view kGeneratedNotes =
    "Generated notes can contain mistakes. Verify their transcript references before acting.";

}  // namespace

JSValue MeetingExport::briefContent(const JSObject& request, JSValue::Array& warnings) const {
    const JSValue saved =
        summary(request.stringMemberCopy("meetingId").value_or(""), request.stringMemberCopy("summaryId").value_or(""));
    // Compared before anything else: a brief updated since the user saw it is reported as changed,
    // even if it is now pending or blank.
    if (!JSValue::bothAbsentOrEqual(saved["updatedAt"], request.get("summaryUpdatedAt")))
        throw MeetingExportError::changed();
    const JSValue* status = saved["status"];
    // Text made only of white space counts as no brief yet, the same as a pending status or a
    // failed save.
    if ((status && status->string() && *status->string() == "pending") || truthy(saved["saveFailed"]) ||
        JSText::trimView(saved.stringMemberCopy("text").value_or("")).empty()) {
        throw MeetingExportError::briefPending();
    }

    // Asks for the transcript the brief was written from, which may be an older revision than the
    // one the request names.
    JSObject query{
        {"meetingId", JSValue::copyOf(request.get("meetingId"))},
        {"transcriptRevisionId", JSValue::copyOf(saved["transcriptRevisionId"])},
        {"transcriptSnapshotId",
         truthy(saved["transcriptSnapshotId"]) ? JSValue::copyOf(saved["transcriptSnapshotId"]) : std::nullopt}};
    const JSValue source = detail(JSValue(std::move(query)));
    const JSValue* transcript = source["transcript"];
    // The digest must match in every case, the snapshot id only when the saved brief has one.
    if (!transcript || !transcript->object() ||
        !JSValue::bothAbsentOrEqual(source["transcriptSha256"], saved["transcriptSha256"]) ||
        (saved["transcriptSnapshotId"] &&
         !JSValue::bothAbsentOrEqual(source["transcriptSnapshotId"], saved["transcriptSnapshotId"]))) {
        throw MeetingExportError::briefSourceChanged();
    }

    // Keyed by source and id together, so equal ids from two sources stay apart: source "a" with
    // id "7" becomes "a:7". If a key occurs twice, the later segment wins.
    std::unordered_map<std::string, const JSValue*> passages;
    for (const JSValue& segment : JSValue::arrayOrEmpty((*transcript)["segments"])) {
        passages[segment.stringMemberCopy("source").value_or("") + ":" + segment.stringMemberCopy("id").value_or("")] =
            &segment;
    }
    // Each reference must still find its passage with the same start, end and text, or the brief
    // would cite words the transcript no longer holds. A brief without sources passes.
    for (const JSValue& reference : JSValue::arrayOrEmpty(saved["sources"])) {
        const auto found = passages.find(reference.stringMemberCopy("source").value_or("") + ":" +
                                         reference.stringMemberCopy("segmentId").value_or(""));
        if (found == passages.end()) throw MeetingExportError::briefReferencesChanged();
        const JSValue& passage = *found->second;
        if (!JSValue::bothAbsentOrEqual(passage["startMs"], reference["startMs"]) ||
            !JSValue::bothAbsentOrEqual(passage["endMs"], reference["endMs"]) ||
            !JSValue::bothAbsentOrEqual(passage["text"], reference["text"])) {
            throw MeetingExportError::briefReferencesChanged();
        }
    }

    // The brief's own warnings follow the capture-source caution that build() put first, and the
    // general note on generated text comes last.
    for (const JSValue& warning : JSValue::arrayOrEmpty(saved["warnings"])) warnings.push_back(warning);
    warnings.emplace_back(kGeneratedNotes);
    // Here the brief is measured against the request's transcript, not its own source. A brief
    // written from revision A while the request names revision B is still exported, but marked
    // outdated.
    const bool outdated =
        !(JSValue::bothAbsentOrEqual(saved["transcriptSha256"], request.get("transcriptSha256")) &&
          JSValue::bothAbsentOrEqual(saved["transcriptRevisionId"], request.get("transcriptRevisionId")));
    return JSObject{
        {"kind", JSValue("brief")},
        {"id", JSValue::copyOf(saved["id"])},
        {"status", JSValue::copyOf(saved["status"])},
        {"outdated", JSValue(outdated)},
        {"updatedAt", JSValue::copyOf(saved["updatedAt"])},
        {"text", JSValue::copyOf(saved["text"])},
        {"provider", JSValue::copyOf(saved["providerId"])},
        {"model", JSValue::copyOf(saved["model"])},
        {"sourceRevisionId",
         truthy(saved["transcriptRevisionId"]) ? JSValue::copyOf(saved["transcriptRevisionId"]) : std::nullopt},
        {"sourceSha256", JSValue::copyOf(saved["transcriptSha256"])},
        {"sources", JSValue::copyOf(saved["sources"])}};
}

MeetingExportSnapshot MeetingExport::build(const JSObject& request) const {
    const JSValue query = JSObject{{"meetingId", JSValue::copyOf(request.get("meetingId"))},
                                   {"transcriptRevisionId", JSValue::copyOf(request.get("transcriptRevisionId"))},
                                   {"transcriptSnapshotId", JSValue::copyOf(request.get("transcriptSnapshotId"))}};
    const JSValue found = detail(query);
    const JSValue* transcript = found["transcript"];
    const JSValue* recording = found["recordingStatus"];
    // A detail member that is not a string is treated as absent, so a null revision id agrees with
    // a request that names none. The snapshot id is compared only when the request has one. A
    // meeting still being recorded is refused, as its transcript can go on changing.
    if (!transcript || !transcript->object() ||
        !JSValue::bothAbsentOrEqual((found.stringMember("transcriptSha256") ? found["transcriptSha256"] : nullptr),
                                    request.get("transcriptSha256")) ||
        !JSValue::bothAbsentOrEqual(
            (found.stringMember("transcriptRevisionId") ? found["transcriptRevisionId"] : nullptr),
            request.get("transcriptRevisionId")) ||
        (request.has("transcriptSnapshotId") &&
         !JSValue::bothAbsentOrEqual(
             (found.stringMember("transcriptSnapshotId") ? found["transcriptSnapshotId"] : nullptr),
             request.get("transcriptSnapshotId"))) ||
        (recording && recording->string() && *recording->string() == "recording")) {
        throw MeetingExportError::changed();
    }

    JSValue::Array warnings{JSValue(captureSourceCaution)};
    JSValue content;
    if (request.stringMemberCopy("content").value_or("") == "brief") {
        content = briefContent(request, warnings);
    } else {
        JSObject transcriptContent{{"kind", JSValue("transcript")},
                                   {"segments", JSValue(JSValue::arrayOrEmpty((*transcript)["segments"]))},
                                   {"chapters", JSValue(JSValue::Array{})}};
        // Presence alone decides. An enrichment that is not an object makes
        // applyPublishedEnrichment throw and does not fall back to the stored records.
        if (const JSValue* enrichment = found["transcriptEnrichment"]) {
            applyPublishedEnrichment(found, *enrichment, transcriptContent, warnings, false);
        } else {
            legacySpeakers(request, *transcript, transcriptContent, warnings);
            legacyChapters(request, *transcript, transcriptContent, warnings);
        }
        content = JSValue(std::move(transcriptContent));
    }

    // Assembled after the content, because both content paths may still append warnings and the
    // array is moved in here. The requested format is left out on purpose of the digest: only the
    // rendering below depends on it.
    const JSValue document = JSObject{
        {"title", JSValue::copyOf(found["title"])},
        {"meetingId", JSValue::copyOf(found["id"])},
        {"startedAt", JSValue::copyOf(found["startedAt"])},
        {"transcriptRevisionId",
         truthy(found["transcriptRevisionId"]) ? JSValue::copyOf(found["transcriptRevisionId"]) : std::nullopt},
        {"transcriptSha256", JSValue::copyOf(found["transcriptSha256"])},
        {"transcriptStatus", JSValue::copyOf((*transcript)["status"])},
        {"warnings", JSValue(std::move(warnings))},
        {"content", std::move(content)}};

    const std::string format = request.stringMemberCopy("format").value_or("");
    std::string text = MeetingExportText::format(document, format);
    // Counts bytes, not characters: 33,554,432 passes and one more is refused. The check follows
    // rendering, since the size is not known earlier.
    if (static_cast<std::int64_t>(text.size()) > maximumTextBytes) throw MeetingExportError::tooLarge();
    std::string fileName = MeetingExportText::fileName(found.stringMemberCopy("title").value_or(""),
                                                       request.stringMemberCopy("content").value_or(""), format);
    // Warnings count towards the digest, so speaker labels that can no longer be verified change
    // it even when the transcript digest stays the same.
    return MeetingExportSnapshot{std::move(text), std::move(fileName), CoreSHA256::hexOfCompact(document)};
}

MeetingExportSnapshot MeetingExport::snapshot(const JSObject& request) const {
    try {
        return build(request);
    } catch (const MeetingExportError&) {
        // Passed on as it is, so the caller can still tell a changed meeting from a text that is
        // too large.
        throw;
    } catch (...) {
        throw MeetingExportError::failed();
    }
}

}  // namespace orvane
