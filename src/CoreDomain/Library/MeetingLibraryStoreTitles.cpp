// Titles, generated titles and the one rewrite of a meeting's manifest.

#include "CoreDomain/Shared/CoreSHA256.hpp"

#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Library/MeetingLibraryStoreDetail.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

using namespace library_store_detail;

// Lays the updates over the manifest in the snapshot and replaces the file, so keys not named in
// updates are kept. The snapshot must still match the disk. Once a write has changed the manifest,
// it cannot serve for another; callers that write twice must read again in between, as pin does.
void MeetingLibraryStore::writeMetadata(const ManifestSnapshot& saved, const Updates& updates) const {
    CoreDurableFile::Options options;
    options.temporaryName = CoreTemporaryFile::name(".manifest-title-", makeID_());
    JSObject manifest = saved.manifest;
    for (const auto& [key, value] : updates) manifest.set(key, value);
    std::string bytes = JSValue(std::move(manifest)).pretty();
    bytes.push_back('\n');
    // Measured on the final text, newline included, against the limit that also applies when a
    // manifest is read, so a file too large to read back is not written.
    if (static_cast<std::int64_t>(bytes.size()) > maximumManifestBytes)
        fail("The meeting metadata exceeds its storage limit.");

    // Compares the manifest on disk with the snapshot through a fresh read, and throws before the
    // new file takes its place. Bytes are compared as well as size, since an edit such as
    // "completed" to another nine-letter word would leave the size alone.
    options.beforePlacing = [&](const std::string&) {
        const ManifestSnapshot again = readManifest(saved.id);
        if (again.directory != saved.directory || !again.file.metadata.sameKindAndSize(saved.file.metadata) ||
            again.file.raw != saved.file.raw) {
            fail(kChanged);
        }
    };
    CoreDurableFile::write(fileSystem_, saved.directory, "manifest.json", bytes, options);
}

// Returns false only when a valid transcript has another digest. One that is missing, malformed,
// from another meeting or without spoken text throws instead, so the caller can tell a changed
// transcript from an unusable one.
bool MeetingLibraryStore::transcriptStillMatches(const ManifestSnapshot& saved,
                                                 const std::optional<std::string>& transcriptRevisionId,
                                                 std::string_view transcriptSha256) const {
    try {
        std::string bytes;
        JSValue transcript;
        if (transcriptRevisionId) {
            const JSValue revision = revisions_->get(saved.id, *transcriptRevisionId);
            const JSValue* value = revision["transcript"];
            if (!value || !value->object() ||
                !(JSValue::isText(revision["status"], "completed") ||
                  JSValue::isText(revision["status"], "incomplete"))) {
                throw MeetingLibraryError::generic();
            }
            // A revision is hashed in its compact form, while transcript.json below is hashed as
            // the raw bytes of the file. The caller's digest must come from the same form;
            // titleSource makes it from the raw file.
            bytes = value->compact();
            transcript = *value;
        } else {
            FileSnapshot file = readJSON(join({saved.directory, "transcript.json"}), maximumTranscriptBytes);
            bytes = std::move(file.raw);
            transcript = std::move(file.value);
        }
        const JSValue parsed = SavedTranscript::parse(std::move(transcript));
        if (!JSValue::isText(parsed["sessionId"], saved.id) || SavedTranscript::spokenSegmentCount(&parsed) == 0) {
            throw MeetingLibraryError::generic();
        }
        return CoreSHA256::hex(bytes) == transcriptSha256;
    } catch (...) {
        // Also catches the generic errors thrown above, so each failure in this block is logged
        // once and reaches the caller as the same error.
        CoreBoundaryLog::caught("library_title_transcript_failed", "checking the transcript a title was made from");
        throw MeetingLibraryError::generic();
    }
}

// Gives the meeting the user's title and returns its list entry. The origin "user" and the higher
// revision make applyGeneratedTitle leave this title alone, even when a suggestion was already
// under way.
JSValue MeetingLibraryStore::rename(std::string_view meetingId, const std::optional<JSValue>& title) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        if (!JSText::isUUID(meetingId)) fail(kInvalidMeeting);
        const std::string* text = JSValue::stringOf(title);
        // Tested before trimming, so a line break at either end is refused and not silently
        // removed. A missing title or one that is not text fails here too.
        if (!text || hasControlFormatOrSeparator(*text))
            fail("Meeting titles must not contain control characters or line breaks.");
        const std::string trimmed = JSText::trim(*text);
        if (trimmed.empty() || JSText::length(trimmed) > 200)
            fail("Meeting titles must contain between 1 and 200 characters.");
        const ManifestSnapshot saved = readManifest(meetingId);
        if (JSValue::isText(saved.entry.get("recordingStatus"), "recording"))
            fail("Stop the recording before renaming this meeting.");
        // Read before the write, so a failure here leaves the title unchanged.
        const JSObject current = readDetail(saved);
        const auto stored = titleRevision(saved.manifest.get("titleRevision"));
        // A stored revision 3 becomes 4; without a usable one, counting starts at 1.
        const double revision = stored ? *stored + 1 : 1;
        writeMetadata(saved, {{"title", JSValue(trimmed)},
                              {"titleOrigin", JSValue("user")},
                              {"titleRevision", JSValue(revision)},
                              {"titleGeneration", std::nullopt}});
        // The detail dates from before the write, so the three changed fields are set by hand.
        JSObject entry = listEntry(current);
        entry.set("title", JSValue(trimmed));
        entry.set("titleOrigin", JSValue("user"));
        entry.set("titleRevision", JSValue(revision));
        return JSValue(std::move(entry));
    });
}

// Collects what is needed to suggest a title: the transcript, its digest and, for a placeholder
// title, a snapshot that applyGeneratedTitle later compares. Nothing is written.
JSObject MeetingLibraryStore::titleSource(std::string_view meetingId) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        if (!JSText::isUUID(meetingId)) fail(kInvalidMeeting);
        const ManifestSnapshot saved = readManifest(meetingId);
        const JSValue* status = saved.manifest.get("status");
        if (!JSValue::isText(status, "completed") && !JSValue::isText(status, "interrupted")) {
            fail("Choose a finished recording with a saved transcript.");
        }
        FileSnapshot file = readJSON(join({saved.directory, "transcript.json"}), maximumTranscriptBytes);
        JSValue transcript;
        try {
            transcript = SavedTranscript::parse(std::move(file.value));
        } catch (...) {
            CoreBoundaryLog::caught("library_title_transcript_failed", "reading the transcript to title a meeting");
            throw MeetingLibraryError::generic();
        }
        if (!JSValue::isText(transcript["sessionId"], saved.id))
            fail("The saved transcript does not belong to this recording.");
        const std::size_t spoken = SavedTranscript::spokenSegmentCount(&transcript);
        if (spoken == 0) fail("No finalized transcript text is available for this recording.");
        // One reason is enough: a transcript saved as "completed" is handed out as "incomplete" if
        // the recording was interrupted or a single segment is not final.
        const bool incomplete = JSValue::isText(transcript["status"], "incomplete") ||
                                JSValue::isText(status, "interrupted") || !allSegmentsFinal(&transcript);
        // Changes only the copy handed out. The digest below is of the file's bytes, so hashing
        // the returned transcript would not reproduce it.
        transcript.object()->set("status", JSValue(incomplete ? "incomplete" : "completed"));
        JSObject source{{"segmentCount", JSValue(spoken)},
                        {"transcript", std::move(transcript)},
                        {"transcriptSha256", JSValue(CoreSHA256::hex(file.raw))}};
        const auto revision = titleRevision(saved.manifest.get("titleRevision"));
        // Without this snapshot applyGeneratedTitle preserves the title, so a title that is not a
        // placeholder cannot be replaced by a suggestion.
        if (JSValue::isText(saved.entry.get("titleOrigin"), "placeholder") && revision) {
            JSObject snapshot{{"origin", JSValue("placeholder")}};
            if (const JSValue* title = saved.manifest.get("title")) snapshot.set("title", *title);
            snapshot.set("revision", JSValue(*revision));
            source.set("titleSnapshot", JSValue(std::move(snapshot)));
        }
        return source;
    });
}

// Replaces a placeholder title with a suggested one, provided that title and transcript are still
// those the suggestion was made from. Malformed input throws; a title that has moved on gives
// "preserved" and no write.
JSValue MeetingLibraryStore::applyGeneratedTitle(std::string_view meetingId, std::string_view title,
                                                 const JSValue& snapshot, std::string_view attemptId,
                                                 std::string_view transcriptSha256,
                                                 const std::optional<std::string>& transcriptRevisionId) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        if (!JSText::isUUID(meetingId)) fail(kInvalidMeeting);
        const std::string trimmed = JSText::trim(title);
        // The limit of 120 counts the title before trimming, unlike in rename.
        if (!JSText::isUUID(attemptId) || !JSText::isSHA256(transcriptSha256) || trimmed.empty() ||
            JSText::length(title) > 120 || hasControlFormatOrSeparator(title)) {
            fail("The suggested meeting title is invalid.");
        }
        const ManifestSnapshot saved = readManifest(meetingId);
        const JSValue preserved(JSObject{{"status", JSValue("preserved")}});
        const JSValue* generation = saved.manifest.get("titleGeneration");
        // A repeated attempt gets its earlier success again. This must come before the placeholder
        // check, which would answer "preserved" because the origin is now "generated".
        if (JSValue::isText(saved.entry.get("titleOrigin"), "generated") && generation && generation->object() &&
            JSValue::isText((*generation)["attemptId"], attemptId)) {
            return JSValue(JSObject{{"status", JSValue("applied")}, {"title", *saved.entry.get("title")}});
        }
        if (JSValue::isText(saved.entry.get("recordingStatus"), "recording")) return preserved;
        if (!JSValue::isText(saved.entry.get("titleOrigin"), "placeholder") ||
            !JSValue::isText(snapshot["origin"], "placeholder")) {
            return preserved;
        }
        const JSValue* entryTitle = saved.entry.get("title");
        const JSValue* snapshotTitle = snapshot["title"];
        // The first part is true when just one side has a title. Two missing titles count as
        // equal, and the second part dereferences only when both exist.
        if (!entryTitle != !snapshotTitle || (entryTitle && !(*entryTitle == *snapshotTitle))) return preserved;
        const auto storedRevision = titleRevision(saved.manifest.get("titleRevision"));
        const auto expected = snapshot.numberMember("revision");
        // Notices a title that was changed and then set back to the same text, which the
        // comparison above would let pass.
        if (!expected || !storedRevision || *storedRevision != *expected) return preserved;
        // Left to the end because it reads and hashes the whole transcript. It can also throw, so
        // an unreadable transcript is an error here, not "preserved".
        if (!transcriptStillMatches(saved, transcriptRevisionId, transcriptSha256)) return preserved;

        JSObject applied{{"attemptId", JSValue(attemptId)}, {"transcriptSha256", JSValue(transcriptSha256)}};
        if (const auto id = nonEmpty(transcriptRevisionId)) applied.set("transcriptRevisionId", *id);
        applied.set("appliedAt", JSValue(JSText::iso(now_())));
        // With an expected revision of 1 the manifest now holds 2, so another suggestion made from
        // the same snapshot no longer applies.
        writeMetadata(saved, {{"title", JSValue(trimmed)},
                              {"titleOrigin", JSValue("generated")},
                              {"titleRevision", JSValue(*expected + 1)},
                              {"titleGeneration", JSValue(std::move(applied))}});
        return JSValue(JSObject{{"status", JSValue("applied")}, {"title", JSValue(trimmed)}});
    });
}

}  // namespace orvane
