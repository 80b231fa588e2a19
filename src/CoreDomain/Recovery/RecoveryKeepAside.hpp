#pragma once

#include "CoreDomain/Ports/CoreFileMetadata.hpp"

namespace orvane {

class RecoveryFolder;

// Moves what was judged at the transcript's name, and is not the meeting's
// transcript, to the first free name of its own (`keptAsideName`): a name
// taken, even one taken just before the move, is never replaced, the next
// is tried. Where the disk cannot rename without replacing
// (`CoreDurableFile::refusesExclusiveRename`), it is kept by ways that never
// replace either: what an earlier try kept (the same entry linked, the same
// bytes copied) is kept already; a file's bytes are copied into a synced
// temporary linked to the free name (straight into a file created there
// where the disk gives the temporary no second name, as
// `CoreDurableFile::cannotLink` tells), any other entry is linked there and its old
// name removed, and a folder is renamed onto an empty folder made for it.
struct RecoveryKeepAside {
    enum class Outcome {
        kept,
        everyNameTaken,
        // A port without those calls, or an entry other than a file on a
        // disk without hard links or whose second name reports another
        // number (mergerfs without use_ino): no look tells the link there.
        cannot,
    };
    // Throws where the entry changed since it was judged, or a write fails.
    // Sets `changed` once it changed the folder, also where it then throws.
    static Outcome keep(const RecoveryFolder& folder, const CoreFileMetadata& judged, bool& changed);
};

}  // namespace orvane
