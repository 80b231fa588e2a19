#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CoreDomain/TranscriptConversation/ConversationInterval.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotation.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSegment.hpp"
#include "CoreDomain/Exchange/MeetingExportSnapshot.hpp"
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

    // The snapshot of an accepted request: the meeting read through the
    // lookups and checked against the request, the document assembled,
    // rendered, bounded to 32 MiB of UTF-8 and fingerprinted (SHA-256 of its
    // compact JSON, so text and Markdown share it). Throws MeetingExportError
    // or whatever a lookup or the renderer throws.
    MeetingExportSnapshot build(const JSObject& request) const;
    // `build` with every failure that is not a MeetingExportError turned into
    // the generic export failure.
    MeetingExportSnapshot snapshot(const JSObject& request) const;
    // The saved brief the request names, checked against what the user saw
    // and against its source transcript; appends its warnings.
    JSValue briefContent(const JSObject& request, JSValue::Array& warnings) const;

    static constexpr std::int64_t maximumTextBytes = 33'554'432;
    static constexpr std::string_view captureSourceCaution =
        "Microphone and app audio identify capture sources, not people. Speaker labels and chapter headings may "
        "contain mistakes.";

    // The request object unchanged when it follows every request rule; throws
    // MeetingExportError::invalidRequest otherwise. One message for every
    // kind of malformed request.
    static const JSObject& parseRequest(const JSValue* request);

    // JavaScript truthiness of an optional value.
    static bool truthy(const JSValue* value);
    // Exactly 64 bytes, each "0"-"9" or "a"-"f".
    static bool isLowerSHA256(std::string_view text);

    // The detail's published speakers and chapters applied to `content`
    // ({"kind", "segments", "chapters"}) only when each section proves it
    // belongs to the detail's exact transcript; a section that does not keeps
    // its capture-source form and appends its warning. Proven speakers set
    // "segments" (the detail's transcript segments in their speaker form) and
    // "conversation", whatever `content` held. Throws only when the
    // enrichment is not an object. With `speakerIds` the conversation rows
    // and parts also name the speaker id (the meeting reading views).
    // Without `speakerSegments` the section is proven the same way but only
    // "conversation" is set: for a view that shows no segments.
    static void applyPublishedEnrichment(const JSValue& detail, const JSValue& enrichment, JSObject& content,
                                         JSValue::Array& warnings, bool speakerIds, bool speakerSegments = true);

    using LabelOf = std::function<std::string(const std::string& speakerId)>;
    using ProvisionalOf = std::function<bool(const std::string& speakerId)>;
    // The segment with its speaker form: "speakerParts" for measured spans
    // that were not edited, else "speaker" (and "speakerProvisional") for
    // the whole passage. Label and passage failures propagate.
    static JSValue speakerParts(const JSValue& segment, const SpeakerAnnotation& annotation, const LabelOf& label,
                                const ProvisionalOf& provisional);
    // The same; without `provisional` only its checks run and nothing is made.
    static JSValue speakerForm(const JSValue& segment, const SpeakerAnnotation& annotation, const LabelOf& label,
                               const ProvisionalOf* provisional);

    // A speaker's label (when it has one) and whether it is provisional;
    // throws for an unknown speaker id.
    using ConversationLabelOf =
        std::function<std::pair<std::optional<std::string>, bool>(const std::string& speakerId)>;
    // {"groupingVersion": "conversation-v1", "rows": [...]} of the passages'
    // conversation turns.
    static JSValue conversation(const std::vector<SpeakerSegment>& passages,
                                const std::unordered_map<std::string, SpeakerAnnotation>* annotations,
                                const std::vector<ConversationInterval>& intervals, const ConversationLabelOf& label,
                                bool speakerIds);

    // The latest completed attempt of a speaker or chapters record made for
    // exactly the request's transcript (digest and revision id), or none.
    static const JSValue* matchingAttempt(const JSValue& record, const JSObject& request);
    // Without published enrichment: labels, conversation and chapter headings
    // re-derived from the matching attempts of the stored records. Never
    // throw; a failed check keeps the capture-source form with a warning.
    void legacySpeakers(const JSObject& request, const JSValue& transcript, JSObject& content,
                        JSValue::Array& warnings) const;
    void legacyChapters(const JSObject& request, const JSValue& transcript, JSObject& content,
                        JSValue::Array& warnings) const;
    // Compact JSON of the chapter's evidence folded into ranges of nine values
    // (digest, revision, source, segment, text start and end, times, text):
    // names a chapter by the text it covers, whatever attempt made it.
    static std::string chapterSourceKey(const JSValue& chapter);

    static constexpr std::string_view speakerWarning =
        "Saved speaker labels could not be verified; capture-source labels are used.";
    static constexpr std::string_view chapterWarning = "Saved chapter headings could not be verified and are omitted.";
};

}  // namespace orvane
