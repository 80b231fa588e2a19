#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
//
// What the name holds is judged by the one "same file" rule: looks that
// agree in full, or else a regular file of the same kind and size whose
// bytes are the bytes judged, read again (CoreFileReread). A disk may move
// a file's times or number it anew while nothing changes it (rclone does
// both), so a copy or link of the same bytes is the file judged, and other
// bytes are refused.
struct RecoveryKeepAside {
    // What was judged at the transcript's name: the look, and for a regular
    // file the bytes read of it, all of them where they are as many as the
    // look's size, else its start; nothing where it was not read, and only
    // looks that agree in full tell it then.
    struct Judged {
        CoreFileMetadata look;
        std::optional<std::string> bytes;
        bool whole() const noexcept { return bytes && static_cast<std::int64_t>(bytes->size()) == look.size; }
    };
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
    static Outcome keep(const RecoveryFolder& folder, const Judged& judged, bool& changed);
};

}  // namespace orvane
