#pragma once

#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <string>
#include <string_view>

namespace orvane {

// The folders of a meeting library where the core's writers leave
// temporaries, named once here: each store that writes in a meeting's
// subfolder takes the folder's name from this, and the library's sweep reads
// these folders and no other. A store writing in a folder of its own adds
// the folder here.
struct LibraryTemporaryFolders {
    // A meeting's notes (MeetingNotesStore).
    static constexpr std::string_view notes = "notes";
    // The published corrections of its transcript (TranscriptRevisionStore).
    static constexpr std::string_view transcriptRevisions = "transcript-revisions";
    // The composed transcripts kept for it (TranscriptSnapshotStoreFiles).
    static constexpr std::string_view transcriptSnapshots = "transcript-snapshots";
    // Its audio versions, a version being built as a temporary folder, and
    // in each version its transcript reference (AudioCleanupStore).
    static constexpr std::string_view audioRevisions = "audio-revisions";

    // Below the library's root: the root itself (an import's staging, the
    // check of a chosen recordings folder), each meeting's folder (its
    // manifest, transcript and the records written beside them, by the
    // recording, its recovery, the titles and the analysis) and the folders above.
    static CoreTemporaryFile::Folders all() {
        const std::string meeting = "*/";
        return {"",
                "*",
                meeting + std::string(notes),
                meeting + std::string(transcriptRevisions),
                meeting + std::string(transcriptSnapshots),
                meeting + std::string(audioRevisions),
                meeting + std::string(audioRevisions) + "/*"};
    }
};

}  // namespace orvane
