// Transcript versions: the original, one revision, or the current transcript.

#include <algorithm>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Library/MeetingLibraryStoreDetail.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

using namespace library_store_detail;

namespace library_versions_detail {

constexpr std::string_view kUnverified =
    "The current transcript couldn\u2019t be verified. Showing the original transcript.";

std::string_view candidateText(const JSValue& summary, std::string_view key) {
    const std::string* text = summary.stringMember(key);
    return text ? std::string_view(*text) : std::string_view();
}

}  // namespace library_versions_detail

JSValue::Array MeetingLibraryStore::currentTranscriptCandidates(const JSValue::Array& summaries) {
    using library_versions_detail::candidateText;
    JSValue::Array kept;
    for (const JSValue& summary : summaries) {
        const JSObject* object = summary.object();
        if (!object || object->empty() || !JSValue::isText(summary["status"], "completed")) continue;
        const auto number = summary.numberMember("segmentCount");
        if (!number || !(*number > 0)) continue;
        kept.push_back(summary);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const JSValue& a, const JSValue& b) {
        const bool aManual = JSValue::isText(a["kind"], "manual-correction");
        const bool bManual = JSValue::isText(b["kind"], "manual-correction");
        if (aManual != bManual) return aManual;
        const int byTime = JSText::localeCompare(candidateText(a, "createdAt"), candidateText(b, "createdAt"));
        if (byTime != 0) return byTime > 0;
        return JSText::localeCompare(candidateText(a, "id"), candidateText(b, "id")) > 0;
    });
    return kept;
}

bool MeetingLibraryStore::usable(const JSObject& detail) {
    const JSValue* transcript = detail.get("transcript");
    const auto number = detail.numberMember("segmentCount");
    return !JSValue::stringOr(detail.get("transcriptSha256"), "").empty() && transcript && transcript->object() &&
           number && *number > 0 && allSegmentsFinal(transcript);
}

JSValue MeetingLibraryStore::validatedRevision(const JSObject& original, const std::string& meetingId,
                                               const std::string& revisionId, TranscriptRevisionStore::Listing* listed,
                                               std::optional<std::string>* transcriptSha256) const {
    TranscriptRevisionStore::Lineage lineage = revisions_->lineage(meetingId, revisionId, true, listed);
    if (lineage.endless) fail(kUnverifiable);
    if (lineage.failure) std::rethrow_exception(lineage.failure);
    // Each revision against the one it was made from, the oldest first.
    const auto& ancestors = lineage.ancestors;
    for (std::size_t at = ancestors.size(); at-- > 0;) {
        const JSValue& revision = ancestors[at].members;
        if (JSValue::stringOr(revision["kind"], "").empty()) continue;
        const JSValue* base = revision["base"];
        const JSValue* baseId = base && base->object() ? (*base)["transcriptRevisionId"] : nullptr;
        std::optional<JSValue> baseDigest;
        if (!JSValue::stringOr(baseId, "").empty()) {
            // The walk went on to that base: it is the next one.
            if (const auto& sha = ancestors[at + 1].transcriptSha256) baseDigest = JSValue(*sha);
        } else if (const JSValue* sha = original.get("transcriptSha256")) {
            baseDigest = *sha;
        }
        const JSValue* recorded = base ? (*base)["transcriptSha256"] : nullptr;
        if (!recorded && !baseDigest) continue;
        if (!recorded || !baseDigest || !(*recorded == *baseDigest)) fail(kSourceChanged);
    }
    if (transcriptSha256) *transcriptSha256 = std::move(lineage.revisionSha256);
    return std::move(lineage.revision);
}

JSValue::Array MeetingLibraryStore::revisionLineage(const std::string& meetingId, const std::string& revisionId) const {
    TranscriptRevisionStore::Lineage lineage = revisions_->lineage(meetingId, revisionId, false);
    if (lineage.endless) fail(kUnverifiable);
    if (lineage.failure) std::rethrow_exception(lineage.failure);
    JSValue::Array revisions;
    revisions.reserve(lineage.ancestors.size());
    for (TranscriptRevisionStore::Ancestor& ancestor : lineage.ancestors)
        revisions.push_back(std::move(ancestor.members));
    return revisions;
}

MeetingRead MeetingLibraryStore::readCurrent(const ManifestSnapshot& saved, const JSObject& savedDetail) const {
    bool interrupted = false;
    {
        MutexLock marks(marksLock_);
        interrupted = interrupted_.contains(saved.id);
    }
    return currentOf(saved, savedDetail, interrupted, nullptr, nullptr);
}

MeetingRead MeetingLibraryStore::currentOf(const ManifestSnapshot& saved, JSObject savedDetail, bool interrupted,
                                           const TranscriptRevisionStore::Listing* known,
                                           TranscriptRevisionStore::Listing* listing, bool* keptSaved) const {
    using library_versions_detail::kUnverified;
    // Every way out keeps the saved detail's transcript but a merged candidate.
    if (keptSaved) *keptSaved = true;
    // Each step adds members to the saved detail, whose own members stay
    // as read: it moves along instead of being copied.
    JSObject first = std::move(savedDetail);
    if (auto preparation = readPreparation(saved.manifest.get("preparation"))) {
        if (interrupted) {
            preparation->set("failure", JSValue("unavailable"));
            preparation->set("recoveryNotSaved", JSValue(true));
        }
        first.set("preparation", JSValue(std::move(*preparation)));
    }
    JSValue::Array summaries;
    // Its looks go on to the lineages read below.
    TranscriptRevisionStore::Listing listed;
    try {
        // The revision the pointer names is read whole by its lineage: as the
        // listing reads it, if it does.
        const JSValue* pointed = saved.manifest.get("currentTranscript");
        const std::string* pointedId = pointed ? pointed->stringMember("transcriptRevisionId") : nullptr;
        listed = known ? *known : revisions_->list(saved.id, pointedId ? std::string_view(*pointedId) : "");
        if (listing) listing->unreadable = listed.unreadable;
        summaries = std::move(listed.revisions);
    } catch (...) {
        first.set("currentTranscriptUnavailable", JSValue(true));
        first.set("transcriptMessage",
                  JSValue("Transcript history couldn\u2019t be loaded. Your original recording is available."));
        return MeetingRead{std::move(first), std::nullopt};
    }
    JSObject second = std::move(first);
    second.set("transcriptRevisions", JSValue(summaries));
    const auto fallback = [&] {
        JSObject out = second;
        out.set("currentTranscriptUnavailable", JSValue(true));
        out.set("transcriptMessage", JSValue(kUnverified));
        return MeetingRead{std::move(out), std::nullopt};
    };
    // Taken last: every caller returns what it gives.
    const auto merged = [&](const JSObject& candidate) {
        if (keptSaved) *keptSaved = false;
        JSObject out = std::move(second);
        for (const auto [key, value] : candidate.entries()) out.set(key, value);
        out.set("transcriptRevisions", JSValue(summaries));
        return out;
    };

    if (const JSValue* pointer = saved.manifest.get("currentTranscript")) {
        if (!pointer->object()) return fallback();
        const bool versionOne = JSValue::numberOf((*pointer)["schemaVersion"]) == 1;
        if (versionOne && JSValue::isTrue((*pointer)["unavailable"]))
            return MeetingRead{std::move(second), std::nullopt};
        const std::string* digest = pointer->stringMember("transcriptSha256");
        if (!versionOne || !digest || !JSText::isSHA256(*digest)) return fallback();
        std::optional<std::string> snapshotId;
        if (const std::string* id = pointer->stringMember("transcriptSnapshotId")) snapshotId = *id;
        if (const JSValue* revisionId = (*pointer)["transcriptRevisionId"]) {
            const std::string* id = revisionId->string();
            if (!id || !JSText::isUUID(*id)) return fallback();
            JSObject candidate;
            try {
                std::optional<std::string> sha;
                JSValue revision = validatedRevision(second, saved.id, *id, &listed, &sha);
                candidate = detail(std::move(revision), saved, std::nullopt, sha);
            } catch (...) {
                return fallback();
            }
            const std::string* candidateDigest = candidate.stringMember("transcriptSha256");
            if (!usable(candidate) || !candidateDigest || *candidateDigest != *digest) return fallback();
            return MeetingRead{merged(candidate), std::move(snapshotId)};
        }
        // The saved transcript itself: merged over the detail that holds all
        // its members already, it would leave that detail as it is.
        const std::string* savedDigest = second.stringMember("transcriptSha256");
        if (!usable(second) || !savedDigest || *savedDigest != *digest) return fallback();
        return MeetingRead{std::move(second), std::move(snapshotId)};
    }

    for (const JSValue& summary : currentTranscriptCandidates(summaries)) {
        const std::string* id = summary.stringMember("id");
        JSObject candidate;
        try {
            std::optional<std::string> sha;
            JSValue revision = validatedRevision(second, saved.id, id ? *id : std::string(), &listed, &sha);
            candidate = detail(std::move(revision), saved, std::nullopt, sha);
        } catch (...) {
            continue;
        }
        if (usable(candidate)) return MeetingRead{merged(candidate), std::nullopt};
    }
    return MeetingRead{std::move(second), std::nullopt};
}

MeetingRead MeetingLibraryStore::read(std::string_view meetingId, std::string_view source,
                                      const std::optional<std::string>& transcriptRevisionId) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        if (!JSText::isUUID(meetingId)) fail(kInvalidMeeting);
        // As the listing shows it: a folder left finalizing too, and one a
        // recording left open settled first when it can be.
        // One with no start to show is read once settled, or refused as before.
        bool untimed = false;
        const std::string id(meetingId);
        ManifestSnapshot saved = readManifest(meetingId, true, &untimed);
        const bool settled = settledBeforeReading(saved);
        const JSValue* status = saved.manifest.get("status");
        // One the recovery cannot write yet is read as it will be settled.
        const RecordingRecovery::Shown* shown =
            !settled && (JSValue::isText(status, "recording") || JSValue::isText(status, "finalizing"))
                ? shownView(id, true)
                : nullptr;
        std::optional<ManifestSnapshot> settling;
        if (shown) {
            try {
                settling = shownSnapshot(saved, *shown);
            } catch (...) {
                shown = nullptr;
            }
        }
        JSObject savedDetail;
        if (settling) {
            saved = std::move(*settling);
            savedDetail = shownDetail(saved, saved.entry, *shown, true);
        } else {
            if (settled || untimed) saved = readManifest(meetingId, true);
            savedDetail = readDetail(saved);
        }
        if (!settling && endedWithoutTranscript(saved, savedDetail)) {
            // Its transcript may not be placed yet: settled now, or shown as it will be.
            const RecordingRecovery::Shown* view = shownView(id, false);
            if (!view && !stillFailed(id) && recover(id) == RecordingRecovery::Outcome::settled) {
                saved = readManifest(meetingId, true);
                savedDetail = readDetail(saved);
                view = endedWithoutTranscript(saved, savedDetail) ? shownView(id, false) : nullptr;
            } else if (!view) {
                view = shownView(id, false);
            }
            if (view) savedDetail = shownDetail(saved, saved.entry, *view, true);
        }
        noteRecovery(savedDetail, meetingId);
        if (source == "current") return readCurrent(saved, savedDetail);
        if (source == "revision") {
            if (!transcriptRevisionId) throw MeetingLibraryError::invalidRequest();
            const JSValue revision = revisions_->get(saved.id, *transcriptRevisionId);
            JSValue::Array summaries = revisions_->list(saved.id).revisions;
            return MeetingRead{detail(revision, saved, std::move(summaries)), std::nullopt};
        }
        if (source == "original") {
            try {
                savedDetail.set("transcriptRevisions", JSValue(revisions_->list(saved.id).revisions));
            } catch (...) {
                std::string message;
                if (const std::string* existing = savedDetail.stringMember("transcriptMessage");
                    existing && !existing->empty()) {
                    message = *existing + " ";
                }
                message +=
                    "Saved transcript revisions could not be read. The original transcript and recording are "
                    "unchanged.";
                savedDetail.set("transcriptRevisions", JSValue(JSValue::Array{}));
                savedDetail.set("transcriptMessage", JSValue(JSText::prefix(message, 4096)));
            }
            return MeetingRead{std::move(savedDetail), std::nullopt};
        }
        throw MeetingLibraryError::invalidRequest();
    });
}

MeetingLibraryStore::SearchRoot::~SearchRoot() {
    if (folder_ >= 0) closeQuietly(fileSystem_, folder_);
}

MeetingLibraryStore::SearchRoot MeetingLibraryStore::openSearchRoot() const noexcept {
    try {
        // The root's looks a read by path takes for every meeting, taken once.
        validateRoot();
        return SearchRoot(fileSystem_, fileSystem_.openFolder(rootDirectory_));
    } catch (...) {
        return SearchRoot(fileSystem_, -1);
    }
}

MeetingLibraryStore::SearchRead MeetingLibraryStore::readForSearch(std::string_view meetingId, bool digest) {
    return readForSearch(SearchRoot(fileSystem_, -1), meetingId, digest);
}

MeetingLibraryStore::SearchRead MeetingLibraryStore::readForSearch(
    const SearchRoot& root, std::string_view meetingId, bool digest,
    const std::function<SavedTranscriptSummary::Kept(std::string_view)>& wanted) {
    // The manifest is only ever replaced whole, by a rename: read without
    // the lock it is the one before or the one after any change the lock
    // orders, as the transcript read after it is. The lock is held only for
    // the failure marks, so that meetings are read side by side.
    const std::int32_t rootFolder = root.folder_;
    ManifestSnapshot saved;
    try {
        if (!JSText::isUUID(meetingId)) fail(kInvalidMeeting);
        // Below the open root, as a listing reads: no link at the folder or
        // the file. A search leaves the sweep of a folder to the reads that
        // open one meeting.
        saved =
            rootFolder >= 0 ? readManifestUnder(meetingId, std::string(), false, rootFolder) : readManifest(meetingId);
    } catch (...) {
        throw MeetingLibraryError::storage(std::current_exception());
    }
    const bool interrupted = failureMarkUnsaved(saved.id);
    // Each file is read whole and checked against its looks on its own.
    try {
        std::optional<FileBytes> transcript;
        std::exception_ptr failure;
        try {
            transcript =
                readMeetingBytes(saved.directory, saved.id, "transcript.json", maximumTranscriptBytes, rootFolder);
        } catch (...) {
            failure = std::current_exception();
        }
        // A meeting whose manifest was just accepted and that has no revision
        // folder has an empty, fully readable history: the listing would
        // find exactly that.
        std::optional<TranscriptRevisionStore::Listing> known;
        try {
            const bool present =
                rootFolder >= 0
                    ? fileSystem_.metadataBelowIfPresent(rootFolder, saved.id + "/transcript-revisions").has_value()
                    : fileSystem_.metadataIfPresent(join({saved.directory, "transcript-revisions"})).has_value();
            if (!present) known.emplace();
        } catch (...) {
        }
        // The saved digest decides the current transcript only against a
        // pointer or a revision.
        const bool pointer = saved.manifest.has("currentTranscript");
        const bool hashed = digest || !known || pointer;
        // Without a pointer the saved transcript is never judged by its
        // value, only shown: the bytes are read in place when the reader
        // can decide them.
        std::optional<SavedTranscriptSummary> summary;
        SavedTranscriptSummary::Kept kept = SavedTranscriptSummary::Kept::segments;
        // A pointer to a revision makes the saved transcript only its
        // lineage's origin, judged by its digest: its value is read only
        // when the read keeps the saved transcript after all.
        const JSValue* pointed = saved.manifest.get("currentTranscript");
        const bool toRevision = pointed && pointed->object() && (*pointed)["transcriptRevisionId"];
        if (transcript && !pointer) {
            const std::string_view decoded = JSValue::decodedBytes(transcript->text());
            if (wanted) kept = wanted(decoded);
            // Views of escaped texts cannot be taken: the segments instead.
            if (kept == SavedTranscriptSummary::Kept::views && decoded.find('\\') != std::string_view::npos) {
                kept = SavedTranscriptSummary::Kept::segments;
            }
            summary = SavedTranscriptSummary::scan(transcript->text(), kept);
        } else if (transcript && toRevision) {
            kept = SavedTranscriptSummary::Kept::none;
            summary = SavedTranscriptSummary::scan(transcript->text(), kept);
        }
        const auto whole = [&] {
            return wholeDetail(saved, saved.entry, transcript ? &*transcript : nullptr, failure, nullptr, hashed);
        };
        JSObject savedDetail;
        if (summary && summary->sessionId == saved.id) {
            std::optional<std::string> hash;
            if (hashed) hash = CoreSHA256::hex(JSValue::decodedBytes(transcript->text()));
            savedDetail = summaryDetail(saved.entry, *summary, std::move(hash));
        } else {
            summary.reset();
            savedDetail = whole();
        }
        TranscriptRevisionStore::Listing listing;
        listing.unreadable = -1;
        SearchRead out;
        bool keptSaved = false;
        out.read =
            currentOf(saved, std::move(savedDetail), interrupted, known ? &*known : nullptr, &listing, &keptSaved);
        if (summary && kept == SavedTranscriptSummary::Kept::none && toRevision && keptSaved) {
            // The saved transcript stays after all: read as it is.
            summary.reset();
            listing.unreadable = -1;
            out.read = currentOf(saved, whole(), interrupted, known ? &*known : nullptr, &listing, &keptSaved);
        }
        const JSValue* savedTranscript = out.read.detail.get("transcript");
        const bool readable = summary || (keptSaved && savedTranscript && !savedTranscript->isNull());
        out.revisionsListed = listing.unreadable >= 0;
        out.unreadableRevisions = std::max<std::int64_t>(0, listing.unreadable);
        // Only a merged candidate leaves the saved transcript.
        out.revisionTranscript = !keptSaved;
        if (keptSaved && readable) {
            if (summary && kept == SavedTranscriptSummary::Kept::views) {
                out.savedViews = std::move(summary->views);
                // The views point into this buffer, which moves without moving its bytes.
                out.savedBytes = std::move(transcript->bytes);
            } else if (summary) {
                out.savedSegments = std::move(summary->segments);
            } else {
                out.savedTranscript = true;
            }
        }
        return out;
    } catch (...) {
        throw MeetingLibraryError::storage(std::current_exception());
    }
}

bool MeetingLibraryStore::failureMarkUnsaved(std::string_view meetingId) {
    MutexLock marks(marksLock_);
    return interrupted_.contains(meetingId);
}

JSObject MeetingLibraryStore::summaryDetail(JSObject detail, const SavedTranscriptSummary& summary,
                                            std::optional<std::string> digest) {
    const bool recorded = JSValue::isText(detail.get("recordingStatus"), "completed");
    const bool completed = recorded && !summary.incomplete && summary.allFinal;
    const std::string status = completed ? "completed" : "incomplete";
    std::string notes;
    const auto note = [&](std::string_view text) {
        if (!notes.empty()) notes.push_back(' ');
        notes.append(text);
    };
    const bool hasMessage = summary.message && !summary.message->empty();
    if (hasMessage) note(*summary.message);
    if (summary.spokenSegments == 0) note("No finalized transcript text is available for a meeting brief.");
    if (!hasMessage && !completed) note("This transcript is incomplete; only finalized text can be used for a brief.");
    if (digest) detail.set("transcriptSha256", JSValue(std::move(*digest)));
    detail.set("transcriptStatus", JSValue(status));
    detail.set("segmentCount", JSValue(summary.spokenSegments));
    detail.set("transcript", JSValue(nullptr));
    if (!notes.empty()) detail.set("transcriptMessage", JSValue(JSText::prefix(notes, 4096)));
    return detail;
}

JSValue MeetingLibraryStore::currentSource(std::string_view meetingId) {
    return guarded([&]() ORVANE_REQUIRES(lock_) -> JSValue {
        if (!JSText::isUUID(meetingId)) fail(kInvalidMeeting);
        const ManifestSnapshot saved = readManifest(meetingId);
        const JSValue* pointer = saved.manifest.get("currentTranscript");
        if (!pointer || !pointer->object() || JSValue::numberOf((*pointer)["schemaVersion"]) != 1)
            return JSValue(nullptr);
        if (JSValue::isTrue((*pointer)["unavailable"])) return JSValue(nullptr);
        const std::string* digest = pointer->stringMember("transcriptSha256");
        if (!digest || !JSText::isSHA256(*digest)) return JSValue(nullptr);
        const JSValue* revisionId = (*pointer)["transcriptRevisionId"];
        if (!revisionId) return JSValue(JSObject{});
        if (revisionId->string() && JSText::isUUID(*revisionId->string())) {
            return JSValue(JSObject{{"transcriptRevisionId", *revisionId}});
        }
        return JSValue(nullptr);
    });
}

}  // namespace orvane
