/*
 * Builds an action that publishes a meeting's transcript, announces it if this call published it,
 * and then queues analysis if the returned detail passes the completeness check. A publishing
 * failure leaves the action as an exception, while a failure to queue analysis comes back as a
 * warning text, because the transcript is already saved by then.
 */
#include "CoreDomain/Work/SavedAudioHandoff.hpp"

#include "CoreJS/JSText.hpp"

namespace orvane::SavedAudioHandoff {

namespace {}  // namespace

Action make(std::shared_ptr<TranscriptPublishing> composition, std::shared_ptr<TranscriptAnalysisJobs> analysisJobs,
            CoreOutput& output) {
    // `output` is held by reference, so it must outlive every copy of the action; the other two
    // are kept alive by the action itself.
    return [composition = std::move(composition), analysisJobs = std::move(analysisJobs), &output](
               const std::string& root, const std::string& meetingId,
               const std::string& preferredRevisionId) -> std::optional<std::string> {
        auto publication = composition->publishCurrentTranscript(root, meetingId, preferredRevisionId);
        // Announced before the check below, so a new transcript unfit for analysis is still
        // reported.
        if (publication.published) published(output, root, meetingId);
        if (!usable(publication.detail)) return std::nullopt;
        std::optional<std::string> revision;
        // Only a non-empty id is passed on; otherwise the jobs receive no revision.
        if (const JSValue* id = publication.detail.get("transcriptRevisionId"); !JSValue::stringOr(id, "").empty()) {
            revision = *id->string();
        }
        try {
            analysisJobs->prepareTranscript(root, meetingId, revision);
        } catch (...) {
            return std::string(analysisWarning);
        }
        return std::nullopt;
    };
}

bool usable(const JSObject& detail) {
    const JSValue* status = detail.get("recordingStatus");
    if (!status || !status->string() || *status->string() != "completed") return false;
    if (JSValue::stringOr(detail.get("transcriptSha256"), "").empty()) return false;
    const JSValue* transcript = detail.get("transcript");
    const JSValue* segments = transcript ? (*transcript)["segments"] : nullptr;
    if (!segments || !segments->array()) return false;
    // One segment that is not final rejects the whole transcript, but blank text does not: final
    // segments " " and "hello" pass, while " " alone or an empty list fails.
    bool visible = false;
    for (const JSValue& segment : *segments->array()) {
        if (!segment.object()) return false;
        const JSValue* isFinal = segment["isFinal"];
        if (!isFinal || isFinal->boolean() != std::optional<bool>(true)) return false;
        const JSValue* text = segment["text"];
        if (text && text->string() && !JSText::trimView(*text->string()).empty()) visible = true;
    }
    return visible;
}

void published(CoreOutput& output, const std::string& root, const std::string& meetingId) {
    JSONValue::Object params;
    params.emplace("root", root);
    params.emplace("meetingId", meetingId);
    try {
        output.send(CoreNotification{"library.transcriptPublished", JSONValue(std::move(params))});
    } catch (...) {
        // The publication stands; the shell reloads the meeting later.
    }
}

}  // namespace orvane::SavedAudioHandoff
