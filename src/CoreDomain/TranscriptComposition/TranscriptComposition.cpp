/*
 * Turns a library read of a meeting into the detail a caller is given: the transcript with its
 * enrichment and document. get() goes through read(), which checks the parameters, picks the
 * original, a revision or the current transcript, and passes it to withDocument() to load a
 * snapshot or project the document from sources_. A current transcript whose snapshot lags behind
 * the speaker record is first published again through publish(). capture() saves what was read as
 * a snapshot unless it already has one, and savedMeeting() supplies the transcript that sources_
 * hands out as its detail.
 */
#include "CoreDomain/TranscriptComposition/TranscriptComposition.hpp"

#include <exception>
#include <utility>

#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Library/MeetingLibraryError.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerProvisionalNames.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptEnrichmentError.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptEnrichmentReader.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

[[noreturn]] void refuse(const char* message) { throw MeetingLibraryError(message); }

// The call's failure through the library's storage mapping.
template <typename Call>
auto mapped(Call&& call) -> decltype(call()) {
    // Only the wrapped call is translated. The refusals in this file are thrown outside such
    // calls, so their messages reach the caller as written.
    try {
        return call();
    } catch (...) {
        throw MeetingLibraryError::storage(std::current_exception());
    }
}

// A segment object with members, final, whose text is not blank.
bool hasFinalText(const JSObject& detail) {
    const JSValue* transcript = detail.get("transcript");
    const JSValue* segments = transcript ? (*transcript)["segments"] : nullptr;
    const JSValue::Array* list = JSValue::arrayOf(segments);
    if (!list) return false;
    for (const JSValue& segment : *list) {
        const JSObject* object = segment.object();
        if (!object || object->empty()) continue;
        const JSValue* isFinal = object->get("isFinal");
        // A missing or non-boolean "isFinal" counts as not final, so a segment must say true
        // outright.
        if (!isFinal || !isFinal->boolean() || !*isFinal->boolean()) continue;
        const std::string* text = object->stringMember("text");
        if (text && !JSText::trimView(*text).empty()) return true;
    }
    return false;
}

}  // namespace

// The snapshot store is built from the member root_, because the parameter has been moved from by
// then; root_ must therefore be declared before snapshots_.
TranscriptComposition::TranscriptComposition(std::string root, const CoreDirectoryFileSystem& fileSystem,
                                             std::shared_ptr<MeetingLibraryStore> library,
                                             std::shared_ptr<TranscriptRevisionStore> revisions,
                                             std::shared_ptr<MeetingSpeakersStore> speakers,
                                             std::shared_ptr<MeetingAnalysisStore<MeetingChaptersRecords>> chapters,
                                             std::shared_ptr<MeetingAnalysisStore<MeetingTopicsRecords>> topics,
                                             InspectAudio inspectAudio, Clock now, BriefPassage briefPassage,
                                             Republished republished)
    : root_(std::move(root)),
      library_(std::move(library)),
      revisions_(std::move(revisions)),
      snapshots_(root_, fileSystem),
      searched_(std::make_unique<MeetingSearchCache>(fileSystem)),
      now_(std::move(now)),
      briefPassage_(std::move(briefPassage)),
      republished_(std::move(republished)) {
    // Each of these closures holds its own shared pointer, so the stores live as long as sources_
    // does, whatever the caller does with its pointers.
    sources_.speakers = [speakers](const std::string& meetingId) { return speakers->get(meetingId); };
    sources_.speakersChecked = true;
    sources_.chapters = [chapters](const std::string& meetingId) { return chapters->get(meetingId); };
    sources_.topics = [topics](const std::string& meetingId) { return topics->get(meetingId); };
    sources_.revision = [revisions = revisions_](const std::string& meetingId, const std::string& revisionId) {
        return revisions->get(meetingId, revisionId);
    };
    // The composition owns its sources, so the closure only borrows it.
    sources_.detail = [this](const std::string& meetingId, const std::optional<std::string>& revisionId) {
        return savedMeeting(meetingId, revisionId);
    };
    sources_.inspectAudio = std::move(inspectAudio);
}

bool TranscriptComposition::truthy(const JSValue* value) { return SpeakerProvisionalNames::isTruthy(value); }

// Capital letters are refused because read() compares the published hash with the transcript's as
// plain text, where "AB" and "ab" differ.
bool TranscriptComposition::isLowerSHA256(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// All parameters are checked before the library is touched, apart from the revision id, which is
// checked just before the read that uses it. With none of the optional ones given, the original
// transcript is read.
JSObject TranscriptComposition::read(const JSObject& params) const {
    const std::string* meetingText = params.stringMember("meetingId");
    const std::string meetingId = meetingText ? *meetingText : std::string();
    const JSValue* revisionId = params.get("transcriptRevisionId");
    const JSValue* preferCurrent = params.get("preferCurrent");
    const JSValue* snapshotId = params.get("transcriptSnapshotId");
    const JSValue* publishedSha = params.get("publishedTranscriptSha256");
    const bool current = preferCurrent && preferCurrent->boolean() && *preferCurrent->boolean();

    // A published hash rules out a snapshot id and the current transcript, but may come with a
    // revision id: it then says which text that revision must still have.
    if (publishedSha) {
        const std::string* sha = publishedSha->string();
        if (!sha || !isLowerSHA256(*sha) || snapshotId || current)
            refuse("Choose a valid published transcript source.");
    } else if (snapshotId) {
        const std::string* id = snapshotId->string();
        if (!id || !isLowerSHA256(*id)) refuse("Choose a valid transcript snapshot.");
    }
    // A value such as the text "true" left the flag above false, so without this check it would
    // quietly read the original transcript.
    if (preferCurrent && !preferCurrent->boolean()) refuse("Choose a valid transcript source.");

    JSObject detail;
    if (current) {
        // The current transcript is whatever the library points at now, so naming an exact
        // revision or snapshot beside it would contradict it.
        if (revisionId || snapshotId) refuse("Choose either the current transcript or an exact version.");
        MeetingRead made = mapped([&] { return library_->read(meetingId, "current", std::nullopt); });
        // Only a current transcript with a published snapshot takes this way. One without is given
        // its document by the last line of this method, like an original.
        detail = made.transcriptSnapshotId ? withCurrentDocument(std::move(made.detail), *made.transcriptSnapshotId)
                                           : std::move(made.detail);
    } else if (revisionId) {
        const std::string* id = revisionId->string();
        if (!id || !JSText::isUUID(*id)) refuse("Choose a valid meeting or transcript revision.");
        detail = mapped([&] { return library_->read(meetingId, "revision", *id); }).detail;
    } else {
        detail = mapped([&] { return library_->read(meetingId, "original", std::nullopt); }).detail;
    }
    // The library's read has cleared the meeting's own and its revision
    // folders; the snapshot folder is cleared here, read or not.
    snapshots_.sweep(meetingId);

    // Both a revision and the original can be shown with an exact snapshot, since the id is
    // applied to whichever of them was read above.
    if (const std::string* id = JSValue::stringOf(snapshotId)) return withDocument(std::move(detail), *id);
    if (publishedSha) {
        // The hash ties the request to the text that was searched. If the revision or the original
        // now has another hash, or none, the read is refused instead of opening different text.
        const std::string* sha = detail.stringMember("transcriptSha256");
        if (!sha || *sha != *publishedSha->string())
            refuse("The searched transcript has changed. Search again to open its current text.");
        return withDocument(withPublishedComposition(std::move(detail)), std::nullopt);
    }
    return withDocument(std::move(detail), std::nullopt);
}

JSObject TranscriptComposition::get(const JSObject& params) const {
    JSObject detail = read(params);
    if (const JSValue* citation = params.get("briefSource")) {
        // The passage is looked up in the finished detail, after read() has added the document.
        // Without a callback the member is still set, to null, so a caller that asked always finds
        // it.
        detail.set("briefPassage", briefPassage_ ? briefPassage_(detail, *citation) : JSValue(nullptr));
    }
    return detail;
}

JSObject TranscriptComposition::withDocument(JSObject detail, const std::optional<std::string>& snapshotId) const {
    // Without a transcript and its hash there is nothing to build a document from, so the detail
    // goes back as it came, without the unavailable mark.
    if (!truthy(detail.get("transcript")) || !truthy(detail.get("transcriptSha256"))) return detail;
    // The mark outlives this call: a later withDocument() without a snapshot id passes a marked
    // detail through, and capture() refuses to save one.
    auto unavailable = [](JSObject marked) {
        marked.set("transcriptSnapshotUnavailable", JSValue(true));
        marked.set("transcriptEnrichment", JSValue(JSObject{}));
        return marked;
    };
    if (snapshotId) {
        try {
            return snapshots_.load(std::move(detail), *snapshotId);
        } catch (...) {
            return unavailable(std::move(detail));
        }
    }
    // Makes a second pass harmless. read() sends the result of withCurrentDocument() through here
    // again, and a document or mark already set must not be replaced by a new projection.
    if (truthy(detail.get("transcriptDocument")) || truthy(detail.get("transcriptSnapshotUnavailable"))) return detail;
    try {
        // The document comes with the enrichment: the proof of a kind is
        // often the very projection shown.
        TranscriptEnrichmentReader::Read read = TranscriptEnrichmentReader::readWithDocument(detail, sources_, false);
        // Enrichment without a document is not shown alone: the detail is marked instead, and its
        // enrichment emptied.
        if (!read.document) return unavailable(std::move(detail));
        detail.set("transcriptEnrichment", std::move(read.enrichment));
        detail.set("transcriptDocument", std::move(*read.document));
        return detail;
    } catch (...) {
        return unavailable(std::move(detail));
    }
}

// Swaps a detail for the current composition when both are the same transcript, so that the caller
// gets the published snapshot's view of it. The detail is returned untouched when the current
// transcript is another one.
JSObject TranscriptComposition::withPublishedComposition(JSObject detail) const {
    const std::string* meetingText = detail.stringMember("id");
    const std::string meetingId = meetingText ? *meetingText : std::string();
    // This inner call asks for the current transcript and passes no published hash, so read() does
    // not come back into this method.
    JSObject current = get(JSObject{{"meetingId", meetingText ? JSValue(*meetingText) : JSValue(nullptr)},
                                    {"preferCurrent", JSValue(true)}});
    if (!truthy(current.get("currentTranscriptUnavailable"))) {
        // Revision and hash must both agree. Two absent revision ids count as equal, which is how
        // an original transcript matches a current one that is also the original.
        const bool same = JSValue::bothAbsentOrEqual(current.presentMember("transcriptRevisionId"),
                                                     detail.presentMember("transcriptRevisionId")) &&
                          JSValue::bothAbsentOrEqual(current.presentMember("transcriptSha256"),
                                                     detail.presentMember("transcriptSha256"));
        return same ? current : detail;
    }
    // The current transcript could not be read, so only the library's pointer can tell whether it
    // matters here. If the pointer names revision B and the detail is revision A, the detail is
    // not the current one and is returned. If both name A, or the pointer is no object, the method
    // refuses, since the publication for this very transcript is unknown.
    const JSValue pointer = mapped([&] { return library_->currentSource(meetingId); });
    if (const JSObject* object = pointer.object()) {
        if (!JSValue::bothAbsentOrEqual(object->presentMember("transcriptRevisionId"),
                                        detail.presentMember("transcriptRevisionId")))
            return detail;
    }
    refuse("The current transcript source could not be verified.");
}

// Tells whether the speaker labels or corrections shown in a composed detail differ from what a
// publication made now would show. It reads the speaker record, which may throw;
// withCurrentDocument() calls it inside a try for that reason.
bool TranscriptComposition::speakersBehind(const JSObject& composed) const {
    const JSValue* enrichment = composed.get("transcriptEnrichment");
    const JSValue* frozen = JSValue::memberOf(enrichment, "speakers");
    const std::string* meetingId = composed.stringMember("id");
    const std::optional<double> published = frozen ? frozen->numberMember("version") : std::nullopt;
    if (!frozen || !frozen->object() || !meetingId || !published) return false;
    const JSValue record = sources_.speakers(*meetingId);
    const std::optional<double> labelVersion = record.numberMember("labelVersion");
    // The counter is the cheap test. Published at version 4 with the record still at 4, nothing
    // can be behind; with the record at 6, the contents are compared below.
    if (!labelVersion || *labelVersion <= *published) return false;
    // Labels of other attempts or speakers, and corrections of other
    // passages, raise the counter too but show nowhere in this transcript:
    // its own are taken from the record as its publication took them.
    JSObject now = *frozen->object();
    // Everything but labels and corrections stays as published, so that compactSpeakers() picks
    // from the new record by the same published members, and a difference can come only from these
    // two lists.
    now.set("labels", JSValue(JSValue::arrayOrEmpty(record["labels"])));
    now.set("corrections", JSValue(JSValue::arrayOrEmpty(record["corrections"])));
    const JSValue taken = TranscriptSnapshotStore::compactSpeakers(JSValue(std::move(now)));
    return !(JSValue(JSValue::arrayOrEmpty(taken["labels"])) == JSValue(JSValue::arrayOrEmpty((*frozen)["labels"]))) ||
           !(JSValue(JSValue::arrayOrEmpty(taken["corrections"])) ==
             JSValue(JSValue::arrayOrEmpty((*frozen)["corrections"])));
}

// Loads the published snapshot and, while its speakers are behind, tries to publish a newer one.
// Failures in the repair are swallowed: the reader then gets the last composition that was loaded.
JSObject TranscriptComposition::withCurrentDocument(JSObject detail, const std::string& snapshotId) const {
    JSObject composed = withDocument(std::move(detail), snapshotId);
    const std::string meetingId = composed.stringMemberCopy("id").value_or("");
    // The id of the snapshot that composed was loaded from; the two must change together, as the
    // comparison further down decides by it whether anyone else has published.
    std::string shown = snapshotId;
    // The search's reading ahead runs the same repair on a thread of its own,
    // and the library refuses the commit that comes second: the loser reads
    // the winner's publication rather than giving back the one behind.
    for (int tries = 0; tries < 3; ++tries) {
        try {
            if (!speakersBehind(composed)) return composed;
            // Revision and hash come from the composition itself, so the refresh is prepared for
            // the transcript that was found behind and not for one that became current since.
            const std::string sha = composed.stringMemberCopy("transcriptSha256").value_or("");
            const std::optional<std::string> revisionId = truthy(composed.get("transcriptRevisionId"))
                                                              ? composed.stringMemberCopy("transcriptRevisionId")
                                                              : std::nullopt;
            // The library refuses a commit over a manifest that changed since the
            // refresh was prepared, so a publication racing this one loses nothing.
            if (publish(library_->prepareRefresh(meetingId, revisionId, sha), std::nullopt).published) {
                // Called once the commit is through and before the new publication is read, so the
                // listener hears of it even if that read fails.
                if (republished_) republished_(meetingId);
                MeetingRead made = library_->read(meetingId, "current", std::nullopt);
                if (!made.transcriptSnapshotId) return made.detail;
                return withDocument(std::move(made.detail), made.transcriptSnapshotId);
            }
        } catch (...) {
        }
        // Reached when nothing was published or a step above threw, even after the commit. In that
        // last case this read finds the new snapshot id and loads it.
        try {
            MeetingRead again = library_->read(meetingId, "current", std::nullopt);
            // Nothing else was published: the reader gets the publication as
            // it stands, and the next read tries again.
            if (!again.transcriptSnapshotId || *again.transcriptSnapshotId == shown) return composed;
            // If "s1" was shown and another thread published "s2", then "s2" is loaded and the
            // next try tests it for being behind in turn. After the third try the last one loaded
            // is returned, behind or not.
            shown = *again.transcriptSnapshotId;
            composed = withDocument(std::move(again.detail), shown);
        } catch (...) {
            return composed;
        }
    }
    return composed;
}

TranscriptComposition::Published TranscriptComposition::publish(const MeetingLibraryStore::Prepared& prepared,
                                                                const std::optional<std::string>& publishedAt) const {
    const MeetingRead& read = prepared.read;
    // No ticket means there is nothing to commit. The prepared read is handed back with published
    // false, and with its document only when it names a snapshot.
    if (!prepared.ticket) {
        return {read.transcriptSnapshotId ? withDocument(read.detail, read.transcriptSnapshotId) : read.detail, false};
    }
    const std::string& ticket = *prepared.ticket;
    try {
        // The order matters: the enrichment is read first, the snapshot is saved from it, and the
        // commit comes last because it needs the saved snapshot's id. From here on the ticket is
        // either committed or, on a failure, discarded before the error is passed on.
        const JSValue enrichment = TranscriptEnrichmentReader::read(read.detail, sources_, true);
        JSObject view = snapshots_.save(read.detail, enrichment);
        const std::string* id = view.stringMember("transcriptSnapshotId");
        const std::string at = publishedAt ? *publishedAt : JSText::iso(now_());
        const JSValue committed = library_->commitPublication(ticket, id ? *id : std::string(), at);
        // What the commit says of the preparation is newer than the saved view, so it is added to
        // the view that is returned.
        if (const JSValue* preparation = committed["preparation"]; preparation && preparation->object()) {
            view.set("preparation", *preparation);
        }
        return {std::move(view), true};
    } catch (...) {
        library_->discardPublication(ticket);
        throw MeetingLibraryError::storage(std::current_exception());
    }
}

JSObject TranscriptComposition::capture(const JSObject& params) const {
    // "preferCurrent" is left out on purpose of the source: the first read is of exactly the named
    // revision, or of the original, and the current composition can replace it only through
    // withPublishedComposition() below.
    JSObject source;
    for (const char* key : {"meetingId", "transcriptRevisionId", "transcriptSnapshotId"}) {
        if (const JSValue* value = params.get(key)) source.set(key, *value);
    }
    JSObject detail = get(source);
    const JSValue* preferCurrent = params.get("preferCurrent");
    // An exact source is kept when a snapshot is named or "preferCurrent" is given as false.
    // Leaving "preferCurrent" out is not the same as false: the published composition then takes
    // over if it is the same transcript.
    const bool keepExact = truthy(params.get("transcriptSnapshotId")) ||
                           (preferCurrent && preferCurrent->boolean() && !*preferCurrent->boolean());
    if (!keepExact) detail = withPublishedComposition(std::move(detail));
    // A snapshot is meant to be cited later, so a detail without a document, a hash or any final
    // spoken text is not saved.
    if (truthy(detail.get("transcriptSnapshotUnavailable")) || !truthy(detail.get("transcriptSha256")) ||
        !hasFinalText(detail))
        refuse("The transcript source could not be verified.");
    // Already frozen, so saving it again is skipped.
    if (truthy(detail.get("transcriptSnapshotId"))) return detail;
    const JSValue* enrichment = detail.get("transcriptEnrichment");
    const JSValue frozen = enrichment ? *enrichment : JSValue(JSObject{});
    return mapped([&] { return snapshots_.save(detail, frozen); });
}

JSObject TranscriptComposition::savedMeeting(const std::string& meetingId,
                                             const std::optional<std::string>& revisionId) const {
    // The original is read even for a revision, because the recording's status, title and start
    // come from this detail; a revision replaces only the transcript and its hash.
    const JSObject detail = library_->read(meetingId, "original", std::nullopt).detail;
    const std::string* status = detail.stringMember("recordingStatus");
    if (!status || (*status != "completed" && *status != "interrupted"))
        throw TranscriptEnrichmentError("Choose a finished recording with a saved transcript.");

    JSValue transcript;
    std::string sha;
    if (revisionId) {
        const JSValue revision = revisions_->get(meetingId, *revisionId);
        const std::string* revisionStatus = revision.stringMember("status");
        if (!truthy(revision["transcript"]) || !revisionStatus ||
            (*revisionStatus != "completed" && *revisionStatus != "incomplete"))
            throw TranscriptEnrichmentError(
                "Choose a completed or incomplete transcript revision with finalized text before generating a brief.");
        transcript = *revision["transcript"];
        // A revision's hash is computed here from its compact text, whereas the original's comes
        // from the library. Both are taken before the parse and the new status below, so the hash
        // names the text as stored and not the transcript in the returned record.
        sha = CoreSHA256::hexOfCompact(transcript);
    } else {
        const JSValue* saved = detail.get("transcript");
        const std::string* savedSha = detail.stringMember("transcriptSha256");
        if (!saved || !saved->object() || !savedSha)
            throw TranscriptEnrichmentError("No saved transcript is available for this recording.");
        transcript = *saved;
        sha = *savedSha;
    }
    JSValue parsed = SavedTranscript::parse(std::move(transcript));
    // Guards against a transcript filed under the wrong meeting: its own session id must be the
    // meeting's id.
    const std::string* session = parsed.stringMember("sessionId");
    if (!session || *session != meetingId)
        throw TranscriptEnrichmentError("The saved transcript does not belong to this recording.");
    const std::size_t spoken = SavedTranscript::spokenSegmentCount(&parsed);
    if (spoken < 1 || !parsed.object())
        throw TranscriptEnrichmentError("No finalized transcript text is available for this recording.");

    // Any one of three things makes the transcript incomplete: its own status, an interrupted
    // recording, or a segment that is not final. A "completed" transcript with 12 segments of
    // which one is not final is therefore given out as "incomplete".
    bool incomplete = parsed.stringMember("status") && *parsed.stringMember("status") == "incomplete";
    incomplete = incomplete || *status == "interrupted";
    if (!incomplete) {
        // Stands in when there is no segment list. Both choices in the loop's range are const
        // arrays, so the range refers to one of them without copying.
        static const JSValue::Array none;
        const JSValue* segments = parsed["segments"];
        for (const JSValue& segment : segments && segments->array() ? *segments->array() : none) {
            const JSObject* object = segment.object();
            const JSValue* isFinal = object ? object->get("isFinal") : nullptr;
            if (!object || object->empty() || !isFinal || !isFinal->boolean() || !*isFinal->boolean()) {
                incomplete = true;
                break;
            }
        }
    }
    const char* shown = incomplete ? "incomplete" : "completed";
    // The transcript's own status is overwritten with the same word the record gets, so the two
    // cannot disagree.
    parsed.object()->set("status", JSValue(shown));

    JSObject record{{"id", JSValue(meetingId)}};
    for (const char* key : {"title", "startedAt"}) {
        if (const JSValue* value = detail.get(key)) record.set(key, *value);
    }
    record.set("transcriptStatus", JSValue(shown));
    record.set("segmentCount", JSValue(static_cast<double>(spoken)));
    record.set("transcript", std::move(parsed));
    record.set("transcriptSha256", JSValue(sha));
    // Set only for a revision; a record without this member stands for the original transcript.
    if (revisionId) record.set("transcriptRevisionId", JSValue(*revisionId));
    return record;
}

}  // namespace orvane
