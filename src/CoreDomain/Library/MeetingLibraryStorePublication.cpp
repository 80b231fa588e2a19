// Preparation of a finished recording's transcript and publication of the
// current transcript through tickets.

#include <algorithm>

#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Library/MeetingLibraryStoreDetail.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStoreError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

using namespace library_store_detail;

namespace library_publication_detail {

// JavaScript's `stored + 1`, a missing or null value counting as 0.
JSValue nextVersion(const JSValue* pointer) {
    if (!pointer || !pointer->object()) return JSValue(1);
    const JSValue* version = (*pointer)["version"];
    if (!version || version->isNull()) return JSValue(1);
    // A stored 4 gives 5.
    if (const auto number = version->number()) return JSValue(*number + 1);
    // Booleans count as JavaScript counts them: true gives 2, false gives 1.
    if (const auto flag = version->boolean()) return JSValue(*flag ? 2 : 1);
    // Text is joined, not added: "4" becomes "41", and the version stays text from then on.
    if (const std::string* text = version->string()) return JSValue(*text + "1");
    throw MeetingLibraryError::generic();
}

}  // namespace library_publication_detail

// Reads the manifest from disk again instead of taking a snapshot, so callers that have just
// written it get the state after their write.
MeetingRead MeetingLibraryStore::currentRead(std::string_view meetingId) const {
    const ManifestSnapshot saved = readManifest(meetingId);
    return readCurrent(saved, readDetail(saved));
}

// Writes down which transcript is current when the manifest has no pointer yet; an existing
// pointer is left as it is. Callers must go on with the returned snapshot: after the write the old
// one no longer has the bytes on disk, and writeMetadata would refuse it.
MeetingLibraryStore::ManifestSnapshot MeetingLibraryStore::pin(const ManifestSnapshot& saved,
                                                               const JSObject& currentDetail) const {
    if (saved.manifest.has("currentTranscript")) return saved;
    JSObject pointer{{"schemaVersion", JSValue(1)}};
    // The pointer made here carries no "version", so nextVersion gives 1 to the first publication
    // that follows.
    if (usable(currentDetail)) {
        const JSValue* revisionId = currentDetail.get("transcriptRevisionId");
        if (!JSValue::stringOr(revisionId, "").empty()) pointer.set("transcriptRevisionId", *revisionId);
        if (const JSValue* digest = currentDetail.get("transcriptSha256")) pointer.set("transcriptSha256", *digest);
        pointer.set("publishedAt", JSValue(JSText::iso(now_())));
    } else {
        // The lack of a usable transcript is recorded too. The pointer then exists, so later calls
        // return at the first line and do not choose again.
        pointer.set("unavailable", JSValue(true));
    }
    writeMetadata(saved, {{"currentTranscript", JSValue(std::move(pointer))}});
    return readManifest(saved.id);
}

// Starts the preparation once. If the manifest already holds a readable one, its first times stay,
// and a repeated call with another deadline only returns the current read.
MeetingRead MeetingLibraryStore::beginPreparation(std::string_view meetingId, std::string_view firstUsableTranscriptAt,
                                                  std::string_view deadlineAt) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        if (!JSText::isUUID(meetingId)) fail(kInvalidMeeting);
        const auto first = JSText::epochMs(firstUsableTranscriptAt);
        const auto deadline = JSText::epochMs(deadlineAt);
        // A deadline equal to the first time is accepted; only an earlier one is refused.
        if (!first || !deadline || *deadline < *first) fail("The transcript preparation deadline is invalid.");
        const ManifestSnapshot saved = readManifest(meetingId);
        if (!JSValue::isText(saved.entry.get("recordingStatus"), "completed"))
            fail("Finish recording before preparing its transcript.");
        if (!readPreparation(saved.manifest.get("preparation"))) {
            const MeetingRead current = readCurrent(saved, readDetail(saved));
            // Pinning comes first and may rewrite the manifest, which is why the preparation is
            // written against pinned and not against saved.
            const ManifestSnapshot pinned = pin(saved, current.detail);
            writeMetadata(
                pinned, {{"preparation", JSValue(JSObject{{"firstUsableTranscriptAt", JSValue(firstUsableTranscriptAt)},
                                                          {"deadlineAt", JSValue(deadlineAt)}})}});
        }
        return currentRead(meetingId);
    });
}

// Marks the preparation as failed unless it was already published. With no preparation, or a
// published one, nothing is written and the caller just gets the current read. A later failure
// replaces the reason of an earlier one.
MeetingRead MeetingLibraryStore::failPreparation(std::string_view meetingId, std::string_view reason) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        if (!JSText::isUUID(meetingId)) fail(kInvalidMeeting);
        if (reason != "source-unavailable" && reason != "unavailable") throw MeetingLibraryError::invalidRequest();
        const ManifestSnapshot saved = readManifest(meetingId);
        if (auto preparation = readPreparation(saved.manifest.get("preparation"));
            preparation && !preparation->has("publishedAt")) {
            preparation->set("failure", JSValue(reason));
            writeMetadata(saved, {{"preparation", JSValue(std::move(*preparation))}});
        }
        return currentRead(meetingId);
    });
}

// Marks a preparation that was neither published nor failed as "unavailable", and returns how many
// meetings still have a mark because that write did not succeed. Without a valid id it only
// counts. Errors end here, as the method is noexcept.
std::int64_t MeetingLibraryStore::recoverInterruptedPreparation(const std::optional<std::string>& meetingId) noexcept {
    MutexLock hold(lock_);
    if (meetingId && JSText::isUUID(*meetingId)) {
        try {
            // Its list entry is never read here.
            const ManifestSnapshot saved = readManifestUnder(*meetingId, validateRoot(), true, -1, false);
            auto preparation = readPreparation(saved.manifest.get("preparation"));
            if (preparation && !preparation->has("failure") && !preparation->has("publishedAt")) {
                // Held across the write: no read sees the mark of a write that succeeds.
                MutexLock marks(marksLock_);
                // The mark goes in before the write and comes out only after it. If the write
                // throws, the id stays in interrupted_, so memory keeps the failure that the
                // manifest could not take. marksLock_ is taken while lock_ is held, as in
                // commitPublication; the opposite order elsewhere could deadlock.
                interrupted_.insert(*meetingId);
                preparation->set("failure", JSValue("unavailable"));
                try {
                    writeMetadata(saved, {{"preparation", JSValue(std::move(*preparation))}});
                    interrupted_.erase(*meetingId);
                } catch (...) {
                }
            }
        } catch (...) {
        }
    }
    // The lock taken above ended with its block, so it is taken again here for the count.
    MutexLock marks(marksLock_);
    return static_cast<std::int64_t>(interrupted_.size());
}

// Returns the read made before pinning. The manifest is written only when it had no pointer, so
// repeated calls do not rewrite it.
MeetingRead MeetingLibraryStore::ensureCurrentTranscript(std::string_view meetingId) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        if (!JSText::isUUID(meetingId)) fail(kInvalidMeeting);
        const ManifestSnapshot saved = readManifest(meetingId);
        MeetingRead current = readCurrent(saved, readDetail(saved));
        pin(saved, current.detail);
        return current;
    });
}

// Keeps the snapshot and the chosen detail under a new ticket for commitPublication. An unusable
// transcript is returned without a ticket. The snapshot is what the commit writes against, so a
// manifest changed in the meantime makes that commit fail.
MeetingLibraryStore::Prepared MeetingLibraryStore::prepare(const ManifestSnapshot& saved, const MeetingRead& read) {
    if (!usable(read.detail)) return Prepared{read, std::nullopt};
    std::string ticket = makeID_();
    // New tickets go to the end, so the first is the oldest. Once dropped, it is unknown to
    // commitPublication, and its holder must prepare again.
    if (publications_.size() >= maximumTickets) publications_.erase(publications_.begin());
    publications_.emplace_back(ticket, Publication{saved, read.detail});
    return Prepared{MeetingRead{read.detail, std::nullopt}, std::move(ticket)};
}

// Chooses between the current transcript and the preferred revision, then issues a ticket for the
// winner. The preferred one can lose without an error, so the caller must look at the returned
// detail to know what will be published.
MeetingLibraryStore::Prepared MeetingLibraryStore::preparePublication(
    std::string_view meetingId, const std::optional<std::string>& preferredRevisionId) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        if (!JSText::isUUID(meetingId)) fail(kInvalidMeeting);
        if (preferredRevisionId && !JSText::isUUID(*preferredRevisionId)) {
            fail("Choose a valid meeting or transcript revision.");
        }
        const ManifestSnapshot saved = readManifest(meetingId);
        const JSObject original = readDetail(saved);
        const MeetingRead current = readCurrent(saved, original);
        if (JSValue::isTrue(current.detail.get("currentTranscriptUnavailable"))) {
            fail("The current transcript could not be verified. Your saved versions are unchanged.");
        }
        // With no preferred revision the candidate is the current transcript itself, and the
        // choice below gives the same detail either way.
        JSObject candidate = current.detail;
        if (preferredRevisionId) {
            candidate = detail(validatedRevision(original, saved.id, *preferredRevisionId), saved, std::nullopt);
        }
        const JSValue* currentId = current.detail.get("transcriptRevisionId");
        JSValue::Array currentLineage;
        if (!JSValue::stringOr(currentId, "").empty()) currentLineage = revisionLineage(saved.id, *currentId->string());
        // True when the current revision appears in the candidate's lineage, meaning the candidate
        // was derived from it. A current transcript without a revision id leaves this false, but
        // its lineage is then empty and nothing is protected.
        bool buildsOnCurrent = false;
        if (const JSValue* candidateId = candidate.get("transcriptRevisionId");
            !JSValue::stringOr(candidateId, "").empty()) {
            for (const JSValue& revision : revisionLineage(saved.id, *candidateId->string())) {
                const JSValue* id = revision["id"];
                if (id && currentId && *id == *currentId) buildsOnCurrent = true;
            }
        }
        // One manual correction anywhere in the lineage is enough, so a later revision made on top
        // of a correction is protected as well.
        const bool isProtected = std::any_of(currentLineage.begin(), currentLineage.end(), [](const JSValue& revision) {
            return JSValue::isText(revision["kind"], "manual-correction");
        });
        const bool currentCompleted = JSValue::isText(current.detail.get("transcriptStatus"), "completed");
        const bool candidateCompleted = JSValue::isText(candidate.get("transcriptStatus"), "completed");
        MeetingRead selected{candidate, std::nullopt};
        // The current transcript stays in two cases: it contains a manual correction the candidate
        // does not build on, or it is completed and the candidate is not. For example, if current
        // B is a correction, candidate C wins with lineage A, B, C but loses with A, C.
        if ((isProtected && !buildsOnCurrent) || (currentCompleted && !candidateCompleted)) selected = current;
        // Checked on the winner, so an unusable candidate that already lost does not stop the
        // current transcript from being published.
        if (!JSValue::isText(saved.entry.get("recordingStatus"), "completed") || !usable(selected.detail)) {
            fail("No saved transcript text is ready to publish.");
        }
        return prepare(saved, selected);
    });
}

// Issues a ticket only if the caller's transcript is still the current one, by revision and
// digest. Otherwise it returns the current read without a ticket and throws nothing for the
// mismatch.
MeetingLibraryStore::Prepared MeetingLibraryStore::prepareRefresh(
    std::string_view meetingId, const std::optional<std::string>& transcriptRevisionId,
    std::string_view transcriptSha256) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        if (!JSText::isUUID(meetingId)) fail(kInvalidMeeting);
        const ManifestSnapshot saved = readManifest(meetingId);
        const MeetingRead current = readCurrent(saved, readDetail(saved));
        if (JSValue::isTrue(current.detail.get("currentTranscriptUnavailable"))) return Prepared{current, std::nullopt};
        const std::string* currentId = current.detail.stringMember("transcriptRevisionId");
        // Two missing ids mean the same transcript, one without a revision; an id on one side only
        // is a difference.
        const bool sameRevision = (!currentId && !transcriptRevisionId) ||
                                  (currentId && transcriptRevisionId && *currentId == *transcriptRevisionId);
        const std::string* digest = current.detail.stringMember("transcriptSha256");
        if (sameRevision && digest && *digest == transcriptSha256) return prepare(saved, current);
        return Prepared{current, std::nullopt};
    });
}

// Makes a corrected revision and a ticket for it. The pointer in the manifest moves to the
// correction only when that ticket is committed.
MeetingLibraryStore::Prepared MeetingLibraryStore::correctTranscript(
    std::string_view meetingId, const std::optional<std::string>& transcriptRevisionId,
    std::string_view transcriptSha256, const JSValue& corrections) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        if (!JSText::isUUID(meetingId)) fail(kInvalidMeeting);
        const ManifestSnapshot saved = readManifest(meetingId);
        const MeetingRead current = readCurrent(saved, readDetail(saved));
        // Done before the correction, so the pointer stays written even if the correction is then
        // refused. The ticket must hold pinned: with saved, the commit would find other bytes on
        // disk whenever pinning wrote.
        const ManifestSnapshot pinned = pin(saved, current.detail);
        JSValue revision;
        try {
            revision = revisions_->correct(pinned.id, transcriptRevisionId, transcriptSha256, corrections);
        } catch (const TranscriptRevisionStoreError& error) {
            // Passes the revision store's message on under the library's own error type; other
            // exceptions go through unchanged.
            throw MeetingLibraryError(error.message());
        }
        return prepare(pinned, MeetingRead{detail(std::move(revision), pinned, std::nullopt), std::nullopt});
    });
}

JSValue MeetingLibraryStore::commitPublication(std::string_view ticket, std::string_view transcriptSnapshotId,
                                               std::string_view publishedAt) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        const auto parsed = JSText::epochMs(publishedAt);
        // The time must be spelled just as JSText::iso writes it. A text that parses but is
        // written differently is refused, because it is stored unchanged.
        if (JSText::length(publishedAt) > 32 || !parsed || JSText::iso(*parsed) != publishedAt) {
            throw MeetingLibraryError::generic();
        }
        const auto found = std::find_if(publications_.begin(), publications_.end(),
                                        [&](const auto& pending) { return pending.first == ticket; });
        if (found == publications_.end()) throw MeetingLibraryError::generic();
        // Moved out before the erase, which invalidates found. The ticket is used up before the
        // write, so after a failed commit the caller needs a new one.
        const Publication publication = std::move(found->second);
        publications_.erase(found);

        const JSObject& manifest = publication.saved.manifest;
        std::optional<JSObject> preparation;
        if (const auto stored = readPreparation(manifest.get("preparation"))) {
            // Rebuilt from its two times only, which drops an earlier "failure". The dereferences
            // rely on readPreparation accepting nothing that lacks either time.
            preparation = JSObject{{"firstUsableTranscriptAt", *stored->get("firstUsableTranscriptAt")},
                                   {"deadlineAt", *stored->get("deadlineAt")}};
            const JSValue* already = stored->get("publishedAt");
            // The first publication time stays: publishing again moves the pointer's "publishedAt"
            // but not this one.
            preparation->set("publishedAt", already ? *already : JSValue(publishedAt));
        }
        // A new pointer rather than an edited one, so an "unavailable" left by pin does not
        // survive.
        JSObject pointer{{"schemaVersion", JSValue(1)},
                         {"version", library_publication_detail::nextVersion(manifest.get("currentTranscript"))}};
        const JSValue* revisionId = publication.selected.get("transcriptRevisionId");
        if (!JSValue::stringOr(revisionId, "").empty()) pointer.set("transcriptRevisionId", *revisionId);
        if (const JSValue* digest = publication.selected.get("transcriptSha256"))
            pointer.set("transcriptSha256", *digest);
        pointer.set("transcriptSnapshotId", JSValue(transcriptSnapshotId));
        pointer.set("publishedAt", JSValue(publishedAt));
        Updates updates{{"currentTranscript", JSValue(std::move(pointer))}};
        // Copied, not moved, because the result below still needs it.
        if (preparation) updates.emplace_back("preparation", JSValue(*preparation));
        // Throws if the manifest is no longer the one the ticket was made from; the mark below
        // then stays.
        writeMetadata(publication.saved, updates);
        {
            MutexLock marks(marksLock_);
            // The failure this mark stood for is now overtaken by a publication on disk.
            interrupted_.erase(publication.saved.id);
        }
        // Stays an empty object when the meeting has no preparation.
        JSObject result;
        if (preparation) result.set("preparation", JSValue(std::move(*preparation)));
        return JSValue(std::move(result));
    });
}

// An unknown or already used ticket is ignored, so this may be called after a commit.
void MeetingLibraryStore::discardPublication(std::string_view ticket) noexcept {
    MutexLock hold(lock_);
    std::erase_if(publications_, [&](const auto& pending) { return pending.first == ticket; });
}

}  // namespace orvane
