/*
 * Builds the refusals of an import, each a fixed sentence made by a static function and carried
 * with one shared error code. The checked steps throw them directly, and importDirectory passes
 * them through untouched after cleaning up. Failures of other types lose their own text there and
 * become denied or general, so a refusal the user should read in its own words has to be of this
 * type.
 */
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

// The one failure of a meeting import that the user reads; every import
// refusal carries one of these messages.
struct MeetingImportError : CoreRPCFailure {
    // The code is the same for every refusal, so callers can tell them apart only by message.
    explicit MeetingImportError(std::string message) : CoreRPCFailure(std::move(message), -32000) {}

    // Equality rests on the text alone: two calls of changed() are equal, but folderFormat()
    // differs from folderFormat("x") because the latter names an entry.
    friend bool operator==(const MeetingImportError& a, const MeetingImportError& b) {
        return a.message() == b.message();
    }

    // Thrown before importDirectory touches the disk, when the recordings folder is empty or does
    // not start with "/".
    static MeetingImportError notAbsolute() { return MeetingImportError("Choose an absolute recordings folder."); }
    static MeetingImportError folderFormat() {
        return MeetingImportError(
            "Choose one Orvane meeting folder named with its recording ID, containing manifest.json, its audio files, "
            "and optional transcript, notes, transcript revisions and snapshots. Other folder formats are not "
            "supported.");
    }
    // The same refusal, naming the entry (a path inside the meeting folder)
    // that made it, so the user knows what to remove. Names come from the
    // file system and may be any bytes: ill-formed UTF-8 is repaired.
    static MeetingImportError folderFormat(std::string_view entry) {
        std::string named;
        for (std::size_t at = 0; at < entry.size();) {
            const DecodedScalar scalar = decodeScalar(entry, at);
            appendUTF8(named, scalar.scalar);
            at += scalar.length;
        }
        // Extends the plain refusal, so both share one wording; the entry "notes/a.txt" adds:
        // Unsupported item: "notes/a.txt".
        return MeetingImportError(folderFormat().message() + " Unsupported item: \"" + named + "\".");
    }
    // Tested twice by importDirectory: on the path the root would have, before anything is
    // created, and on the real one after it is made.
    static MeetingImportError inside() {
        return MeetingImportError(
            "The recordings folder cannot be inside the meeting being imported. Choose a different recordings folder.");
    }
    // Comes from the early check for the meeting's name and again from the final rename, if the
    // name was taken in the meantime.
    static MeetingImportError exists() {
        return MeetingImportError(
            "This meeting already exists in the recordings folder. Open the saved meeting or choose a different "
            "meeting to import. No existing files were replaced.");
    }
    // Covers a replaced folder, a source file that differs from its snapshot or ends early, and a
    // published meeting whose id or transcript status differs from the validated entry.
    static MeetingImportError changed() {
        return MeetingImportError(
            "The meeting or recordings folder changed during import. Wait for other work to finish, then try again. "
            "The source files were not changed.");
    }
    // Asked for before each file, before each chunk of a copied file and once more before
    // publishing; after the rename a stop no longer interrupts the import.
    static MeetingImportError stopped() {
        return MeetingImportError(
            "The import stopped because Orvane quit. Import the meeting again. The source files were not changed.");
    }
    static MeetingImportError denied() {
        return MeetingImportError(
            "The meeting could not be imported because folder access was denied. Select the source and recordings "
            "folders again. The source files were not changed.");
    }
    // The fallback for file errors other than denied and for exceptions of unrelated types, whose
    // details are dropped.
    static MeetingImportError general() {
        return MeetingImportError(
            "The meeting could not be imported. Check the selected meeting folder, storage permissions, and free "
            "space, then try again. The source files were not changed.");
    }
    static MeetingImportError notFinished() {
        return MeetingImportError(
            "Choose a finished Orvane meeting folder containing its manifest and audio files. Stop and save an active "
            "recording before importing it.");
    }
    // The limits are written into the sentence, not taken from a constant, so the text must be
    // edited along with any change to them.
    static MeetingImportError unsupportedAudio() {
        return MeetingImportError(
            "The meeting has unsupported audio metadata. Import a Orvane recording with at most two audio tracks, each "
            "no larger than 8 GB.");
    }
    static MeetingImportError manifestTooLarge() {
        return MeetingImportError(
            "The imported meeting manifest exceeds the 1 MB metadata file limit. Choose a smaller meeting folder and "
            "try again.");
    }
    // One sentence serves three causes, so the user is not told which of them applied.
    static MeetingImportError irregularFile() {
        return MeetingImportError(
            "The selected meeting contains a link, unsupported file, or oversized file. Choose a regular Orvane "
            "meeting folder and try again.");
    }
    // Speaks of the meeting's metadata as a whole, where manifestTooLarge speaks of the manifest
    // alone; each states its own limit as plain text.
    static MeetingImportError metadataTooLarge() {
        return MeetingImportError(
            "The meeting exceeds the 64 MB metadata import limit. Choose a smaller meeting folder and try again.");
    }
    static MeetingImportError audioMismatch() {
        return MeetingImportError(
            "A saved audio file does not match the meeting metadata. Choose a complete, unchanged recording folder "
            "and try again.");
    }
    // Kept apart from audioMismatch because the remedy differs: here a listed file has to be
    // brought back, there the file is present but disagrees with the metadata.
    static MeetingImportError audioMissing() {
        return MeetingImportError(
            "An audio file listed in the meeting is missing. Select the complete meeting folder, including its "
            "original audio files, and try again.");
    }
    static MeetingImportError unfinishedProcessing() {
        return MeetingImportError(
            "The meeting contains unfinished processing. Finish or recover that work in the original library before "
            "importing the meeting.");
    }
    static MeetingImportError invalidNotes() {
        return MeetingImportError(
            "The meeting contains invalid notes or a missing transcript revision. Select a complete meeting folder "
            "and try again.");
    }
    static MeetingImportError damagedAudio() {
        return MeetingImportError(
            "The meeting contains empty or damaged audio. Select a complete recording folder with playable audio and "
            "try again.");
    }
};

}  // namespace orvane
