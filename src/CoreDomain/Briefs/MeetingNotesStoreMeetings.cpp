/*
 * Turns finished recordings on disk into material for notes: one meeting with its transcript, a
 * list of meetings with usable text, and a short description taken from the newest saved summary.
 * The single read and the list share readMeetingUnchecked, which checks the manifest before it
 * parses the transcript and counts its segments. The list passes a root folder it holds open and
 * gets back just the entry of a meeting. Failures are handled differently: a single read reports
 * them, the list leaves that meeting out, and the description scan treats them as having no
 * description.
 */
#include <algorithm>
#include <array>

#include "CoreDomain/Briefs/BriefJobDomain.hpp"
#include "CoreDomain/Briefs/MeetingNotesStore.hpp"
#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"

namespace orvane {

namespace {

// Both counts are cut-offs, not page sizes: going over either one gives no description at all,
// since a partial scan could miss the newest summary.
constexpr std::size_t descriptionNames = 64;
constexpr std::size_t descriptionFiles = 24;
// Two files at the full single limit fit the total exactly (2 x 2,097,152 = 4,194,304); one byte
// more ends the scan.
constexpr std::int64_t descriptionFileBytes = 2'097'152;
constexpr std::int64_t descriptionTotalBytes = 4'194'304;

// A finished recording's manifest: the checks a brief's input must pass.
bool finishedManifest(const JSValue& manifest, std::string_view meetingId) {
    const JSValue* title = manifest["title"];
    const JSValue* status = manifest["status"];
    const JSValue* startedAt = manifest["startedAt"];
    // An interrupted recording passes as well; readMeetingUnchecked later marks its transcript
    // incomplete. An empty title is accepted here, a missing one is not.
    return manifest["schemaVersion"] && manifest["schemaVersion"]->number() == 1.0 &&
           JSValue::isText(manifest["id"], meetingId) &&
           (JSValue::isText(status, "completed") || JSValue::isText(status, "interrupted")) && title &&
           title->string() && JSText::length(*title->string()) <= 1000 && JSText::isISODate(startedAt);
}

bool allSegmentsFinal(const JSValue& transcript) {
    const JSValue* segments = transcript["segments"];
    // A missing list and an empty one both count as final, so the caller needs its own test that
    // there is text.
    if (!segments || !segments->array()) return true;
    return std::all_of(segments->array()->begin(), segments->array()->end(), [](const JSValue& segment) {
        const JSValue* isFinal = segment["isFinal"];
        // A segment without the flag, or one that is not an object, counts as not final, and one
        // such segment makes the whole transcript incomplete.
        return segment.object() && isFinal && isFinal->boolean() == true;
    });
}

}  // namespace

MeetingNotesStore::SavedMeeting MeetingNotesStore::readMeeting(
    std::string_view meetingId, const std::optional<std::string>& transcriptRevisionId) const {
    try {
        // The null listing selects reading by path and the full result, with transcript and
        // digest.
        return readMeetingUnchecked(meetingId, transcriptRevisionId, nullptr);
    } catch (const CoreRPCFailure&) {
        // A failure of this type keeps its own message; anything else is logged and replaced by
        // the generic one.
        throw;
    } catch (...) {
        CoreBoundaryLog::caught("notes_storage_failed", "reading a meeting for its notes");
        throw MeetingNotesError(genericFailure);
    }
}

MeetingNotesStore::SavedMeeting MeetingNotesStore::readMeetingUnchecked(
    std::string_view meetingId, const std::optional<std::string>& transcriptRevisionId,
    const ListingRoot* listing) const {
    // Below a held-open root no link is followed at the folder or the file,
    // which the folder's look and canonical path otherwise check.
    const bool below = listing && listing->folder >= 0;
    // Left empty when the root is held open: the reader below then builds names relative to that
    // folder and does not use this path.
    const std::string meetingPath =
        below ? std::string() : meetingDirectory(meetingId, listing ? &listing->canonical : nullptr);
    const auto readMeetingFile = [&](const char* name) {
        if (!below) return readJSON(join({meetingPath, name}), maximumFileBytes);
        std::string relative(meetingId);
        relative += '/';
        relative += name;
        ReadResult result;
        // The raw text is kept beside the parsed value because the transcript digest is taken over
        // it. Both routes have the same size limit.
        result.raw = readOpenedText(fileSystem_.openReadBelow(listing->folder, relative), nullptr, maximumFileBytes);
        result.value = parseText(result.raw);
        return result;
    };
    // The manifest comes first, so an unfinished recording is refused before its transcript is
    // opened.
    const JSValue manifest = readMeetingFile("manifest.json").value;
    if (!manifest.object()) throw MeetingNotesError("Invalid meeting notes request.");
    if (!finishedManifest(manifest, meetingId))
        throw MeetingNotesError("Choose a finished recording with a saved transcript.");

    JSValue transcript;
    std::string bytes;
    if (transcriptRevisionId) {
        if (!revisions_) throw MeetingNotesError(genericFailure);
        JSValue revision = revisions_->get(meetingId, *transcriptRevisionId);
        const JSValue* chosen = revision["transcript"];
        const JSValue* status = revision["status"];
        if (!chosen || chosen->isNull() ||
            !(JSValue::isText(status, "completed") || JSValue::isText(status, "incomplete"))) {
            throw MeetingNotesError(
                "Choose a completed or incomplete transcript revision with finalized text before generating a brief.");
        }
        transcript = *chosen;
        // A revision is digested over its compact print, the saved file over its text as read.
        // Equal content can therefore have two digests if the file is spaced differently. Either
        // way the bytes are taken before parsing consumes the transcript.
        bytes = transcript.compact();
    } else {
        ReadResult read = readMeetingFile("transcript.json");
        transcript = std::move(read.value);
        bytes = std::move(read.raw);
    }

    JSValue validated;
    try {
        validated = SavedTranscript::parse(std::move(transcript));
    } catch (const TranscriptDataError& error) {
        throw GenerationProviderError(error.message());
    }
    // Catches a transcript that lies in this meeting's folder but was made for another session.
    if (!JSValue::isText(validated["sessionId"], meetingId))
        throw MeetingNotesError("The saved transcript does not belong to this recording.");
    const std::size_t segmentCount = SavedTranscript::spokenSegmentCount(&validated);
    if (segmentCount < 1) throw MeetingNotesError("No finalized transcript text is available for this recording.");

    // One sign is enough: a transcript that says completed still becomes incomplete if the
    // manifest says interrupted or one segment is not final.
    const bool incomplete = JSValue::isText(validated["status"], "incomplete") ||
                            JSValue::isText(manifest["status"], "interrupted") || !allSegmentsFinal(validated);
    const char* transcriptStatus = incomplete ? "incomplete" : "completed";

    SavedMeeting meeting;
    // The title and start date can be dereferenced because finishedManifest has already refused a
    // manifest without them.
    meeting.entry = JSValue::obj({{"id", JSValue(meetingId)},
                                  {"title", *manifest["title"]},
                                  {"startedAt", *manifest["startedAt"]},
                                  {"transcriptStatus", JSValue(transcriptStatus)},
                                  {"segmentCount", JSValue(segmentCount)}});
    // A listing shows only the entry.
    if (listing) return meeting;
    // The snapshot ties the placeholder title to its revision number. With another origin, or a
    // revision that titleRevision does not accept, it stays unset.
    if (JSValue::isText(manifest["titleOrigin"], "placeholder")) {
        if (const std::optional<double> revision = MeetingLibraryStore::titleRevision(manifest["titleRevision"])) {
            meeting.titleSnapshot = JSValue::obj(
                {{"origin", JSValue("placeholder")}, {"title", *manifest["title"]}, {"revision", JSValue(*revision)}});
        }
    }
    // The derived status replaces the stored one so that the transcript and the entry agree. The
    // digest still describes the text before this change.
    validated.object()->set("status", JSValue(transcriptStatus));
    meeting.transcript = std::move(validated);
    meeting.transcriptSha256 = CoreSHA256::hex(std::string_view(bytes));
    return meeting;
}

JSValue::Array MeetingNotesStore::listMeetings() const {
    std::vector<std::string> names;
    try {
        names = fileSystem_.entries(rootDirectory_);
    } catch (const CoreFileError& error) {
        // A library folder that does not exist yet is an empty list, not an error.
        if (error == CoreFileError(CoreFileError::notFound)) return {};
        throw MeetingNotesError("Could not open the local recording library.");
    } catch (...) {
        throw MeetingNotesError("Could not open the local recording library.");
    }
    JSValue::Array entries;
    std::optional<ListingRoot> root;
    // Closes the held folder on every way out, exceptions included. It is declared after root, so
    // it is destroyed first and its reference is still alive.
    struct Closing {
        const CoreDirectoryFileSystem& files;
        std::optional<ListingRoot>& root;
        ~Closing() {
            if (root && root->folder >= 0) closeQuietly(files, root->folder);
        }
    } closing{fileSystem_, root};
    for (const std::string& name : names) {
        if (!JSText::isUUID(name)) continue;
        try {
            // The meeting folder's own check refuses what is not a directory.
            if (!root) {
                // Opened at the first name that is a UUID, so a library without such names opens
                // nothing. If the canonical path cannot be had, root stays empty and the next name
                // tries again.
                ListingRoot opened{fileSystem_.canonicalPath(rootDirectory_), -1};
                // Held open, the root lets each meeting's files be opened by
                // their names below it. The canonical path, because the root
                // itself may be reached through a link; a port or folder that
                // cannot be opened so goes by paths.
                try {
                    opened.folder = fileSystem_.openFolder(opened.canonical);
                } catch (...) {
                    // A negative folder is what readMeetingUnchecked and Closing test for: files
                    // go by path and nothing is closed. Since root is still set, opening is not
                    // tried again for the next meeting.
                    opened.folder = -1;
                }
                root = std::move(opened);
            }
            entries.push_back(readMeetingUnchecked(name, std::nullopt, &*root).entry);
        } catch (...) {
            // An unreadable meeting is left out of the list.
        }
    }
    const auto startedAt = [](const JSValue& entry) -> std::string_view {
        const JSValue* value = entry["startedAt"];
        return value && value->string() ? std::string_view(*value->string()) : std::string_view();
    };
    // Later start first, compared as text. Entries with the same start keep the order in which the
    // folder listed them.
    std::stable_sort(entries.begin(), entries.end(), [&](const JSValue& a, const JSValue& b) {
        return JSText::localeCompare(startedAt(a), startedAt(b)) > 0;
    });
    return entries;
}

std::optional<std::string> MeetingNotesStore::readListDescription(std::string_view meetingId,
                                                                  std::string_view originalTranscriptSha256) const {
    // Malformed identifiers are the caller's mistake and are reported, unlike trouble with the
    // saved summaries further down.
    if (!JSText::isUUID(meetingId)) throw MeetingNotesError("Invalid recording or summary identifier.");
    if (!JSText::isSHA256(originalTranscriptSha256))
        throw MeetingNotesError("Invalid transcript identity for meeting description.");
    std::string notes;
    try {
        notes = notesDirectory(meetingId, false);
    } catch (const CoreFileError& error) {
        // No notes folder means no summary was saved, an ordinary case.
        if (error == CoreFileError(CoreFileError::notFound)) return std::nullopt;
        throw MeetingNotesError(genericFailure);
    } catch (const CoreRPCFailure&) {
        throw;
    } catch (...) {
        CoreBoundaryLog::caught("notes_storage_failed", "reading a meeting for its notes");
        throw MeetingNotesError(genericFailure);
    }
    try {
        return readNewestDescription(notes, meetingId, originalTranscriptSha256);
    } catch (...) {
        // One summary that cannot be read or parsed costs the list its description, not the whole
        // request.
        return std::nullopt;
    }
}

std::optional<std::string> MeetingNotesStore::readNewestDescription(const std::string& notes,
                                                                    std::string_view meetingId,
                                                                    std::string_view digest) const {
    const std::vector<std::string> names = fileSystem_.entries(notes);
    // Counts all names in the folder, including those that are not summaries.
    if (names.size() > descriptionNames) return std::nullopt;
    std::vector<std::string> candidates;
    for (const std::string& name : names) {
        // The length test asks for at least one character before the five of ".json".
        if (name.size() <= 5 || !name.ends_with(".json")) continue;
        const std::string id = name.substr(0, name.size() - 5);
        if (!JSText::isUUID(id)) continue;
        // A summary name that is not a regular file ends the search instead of being skipped.
        if (!fileSystem_.metadata(join({notes, name})).isRegular()) return std::nullopt;
        candidates.push_back(id);
    }
    if (candidates.size() > descriptionFiles) return std::nullopt;

    std::optional<JSValue> chosen;
    std::int64_t chosenMs = 0;
    std::int64_t total = 0;
    for (const std::string& id : candidates) {
        const std::string path = join({notes, id + ".json"});
        // Looked up again just before reading, and the size is added to the total first, so a file
        // over either limit is not read.
        const CoreFileMetadata metadata = fileSystem_.metadata(path);
        if (!metadata.isRegular() || metadata.size > descriptionFileBytes) return std::nullopt;
        total += metadata.size;
        if (total > descriptionTotalBytes) return std::nullopt;
        JSValue record = MeetingSummaryRecords::parseSummary(readJSON(path, descriptionFileBytes).value, meetingId, id);
        const JSValue* createdAt = record["createdAt"];
        const JSValue* recordId = record["id"];
        // The summary must come from the original transcript: one made from a revision is passed
        // over even if it is newer, and so is one with another digest.
        if (!JSValue::isText(record["status"], "completed") || record["transcriptRevisionId"] ||
            !JSValue::isText(record["transcriptSha256"], digest) || !createdAt || !createdAt->string() || !recordId ||
            !recordId->string()) {
            continue;
        }
        const std::optional<std::int64_t> ms = JSText::epochMs(*createdAt->string());
        if (!ms) continue;
        // On equal times the smaller id wins, so the result does not depend on the order in which
        // the folder lists its files.
        const bool newer =
            !chosen || *ms > chosenMs ||
            (*ms == chosenMs && JSText::lessByCodeUnits(*recordId->string(), *(*chosen)["id"]->string()));
        if (newer) {
            chosen = std::move(record);
            chosenMs = *ms;
        }
    }
    if (!chosen) return std::nullopt;
    // These tests come after the choice on purpose of the result: if the newest summary was edited
    // or has a template version below 2, there is no description, and an older summary does not
    // step in.
    const JSValue* templateVersion = (*chosen)["templateVersion"];
    if (!templateVersion || !templateVersion->number() || *templateVersion->number() < 2 || (*chosen)["editedAt"])
        return std::nullopt;
    const JSValue* extraction = (*chosen)["extraction"];
    const JSValue* summary = extraction ? (*extraction)["summary"] : nullptr;
    // The description comes from the first summary item alone; later items are not tried when its
    // text is missing.
    if (!summary || !summary->array() || summary->array()->empty()) return std::nullopt;
    const JSValue* text = summary->array()->front()["text"];
    if (!text || !text->string()) return std::nullopt;
    return MeetingSummaryRecords::compactListDescription(*text->string());
}

}  // namespace orvane
