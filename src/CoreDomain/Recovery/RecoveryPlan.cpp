#include "CoreDomain/Recovery/RecoveryPlan.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Recovery/RecoveredTrack.hpp"
#include "CoreDomain/Recovery/RecoveredTranscript.hpp"
#include "CoreDomain/Recovery/RecoveryFailure.hpp"
#include "CoreDomain/Recovery/RecoveryFolder.hpp"
#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"

namespace orvane {

namespace {

// The refusal of a disk that cannot rename without replacing: a port
// without the call, or the system's EINVAL or ENOSYS. Anything else may
// pass, or says something of this file, and fails the try.
bool recoveryCannotRenameExclusively(const CoreFileError& error) {
    if (error.code() != CoreFileError::unavailable) return false;
    const int number = error.errorNumber();
    return number == 0 || number == EINVAL || number == ENOSYS;
}

// A disk or port that gives an entry no second name: nothing is kept by a link.
bool recoveryCannotLink(const CoreFileError& error) {
    const int number = error.errorNumber();
    if (error.code() == CoreFileError::denied) return number == EPERM;
    return error.code() == CoreFileError::unavailable && (number == 0 || number == EOPNOTSUPP || number == ENOSYS);
}

// The same entry by its identity and kind; a second name moves its change time.
bool recoverySameEntry(const CoreFileMetadata& seen, const CoreFileMetadata& judged) {
    return seen.device == judged.device && seen.inode == judged.inode &&
           (seen.mode & 0xF000u) == (judged.mode & 0xF000u);
}

[[noreturn]] void recoveryTranscriptChanged() {
    throw RecoveryFailure{"the transcript changed while it was read", true};
}

// Copies the bytes of the regular file judged at `name` into a file created
// at `kept`, synced before the folder: false where `kept` is taken. What is
// copied must still be the file judged, whole; a copy that fails goes.
bool recoveryCopyAside(const RecoveryFolder& folder, const std::string& name, const CoreFileMetadata& judged,
                       const std::string& kept) {
    constexpr std::int64_t piece = 1'048'576;
    const CoreFileSystem& files = folder.fileSystem();
    std::int32_t source = -1;
    std::int32_t copy = -1;
    std::optional<CoreFileMetadata> created;
    try {
        source = folder.openRead(name);
        if (!files.metadata(source).sameFile(judged) || (files.metadata(source).mode & 0xF000u) != 0x8000u)
            recoveryTranscriptChanged();
        try {
            copy = folder.createExclusive(kept);
        } catch (const CoreFileError& error) {
            if (error.code() != CoreFileError::exists) throw;
            closeQuietly(files, source);
            return false;
        }
        created = files.metadata(copy);
        std::int64_t copied = 0;
        for (;;) {
            const std::vector<std::uint8_t> bytes = files.read(source, piece);
            if (bytes.empty()) break;
            copied += static_cast<std::int64_t>(bytes.size());
            if (copied > judged.size) recoveryTranscriptChanged();
            files.write(copy, bytes);
        }
        const auto now = folder.look(name);
        if (copied != judged.size || !files.metadata(source).sameFile(judged) || !now || !now->sameFile(judged))
            recoveryTranscriptChanged();
        files.sync(copy);
        const std::int32_t closing = std::exchange(copy, -1);
        files.close(closing);
    } catch (...) {
        if (copy >= 0) closeQuietly(files, copy);
        if (source >= 0) closeQuietly(files, source);
        // Only the file this try created goes.
        try {
            const auto left = created ? folder.look(kept) : std::nullopt;
            if (left && recoverySameEntry(*left, *created)) folder.remove(kept);
        } catch (...) {
        }
        throw;
    }
    closeQuietly(files, source);
    folder.synced(kept);
    return true;
}

// Gives the entry judged at `name` the second name `kept`, then removes
// `name` while it still holds it: false where `kept` is taken.
bool recoveryLinkAside(const RecoveryFolder& folder, const std::string& name, const CoreFileMetadata& judged,
                       const std::string& kept) {
    try {
        folder.link(name, kept);
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::exists) return false;
        throw;
    }
    const auto linked = folder.look(kept);
    const auto now = folder.look(name);
    if (!linked || !now || !recoverySameEntry(*linked, judged) || !recoverySameEntry(*now, judged)) {
        // Swapped just before the link: the name made for another entry goes.
        try {
            if (linked && now && recoverySameEntry(*linked, *now)) folder.remove(kept);
        } catch (...) {
        }
        recoveryTranscriptChanged();
    }
    try {
        folder.remove(name);
    } catch (...) {
        // The entry keeps its one name, as before the try.
        try {
            folder.remove(kept);
        } catch (...) {
        }
        throw;
    }
    folder.synced(kept);
    return true;
}

enum class RecoveryKeptAside { kept, everyNameTaken, cannot };

// Moves what was judged at the transcript's name to the first free name of
// its own: a name taken meanwhile is never replaced, the next is tried.
// Where the disk cannot rename without replacing, a regular file's bytes are
// copied to that name and another entry gets it as a second name, the first
// then removed; a folder, or an entry on a disk without second names, cannot
// be kept aside there.
RecoveryKeptAside recoveryKeepAside(const RecoveryFolder& folder, const CoreFileMetadata& judged) {
    const std::string name(RecoveredTranscript::name);
    // The move acts on whatever the name holds now: it must be what was judged.
    const auto now = folder.look(name);
    if (!now || !now->sameFile(judged) || (now->mode & 0xF000u) != (judged.mode & 0xF000u)) recoveryTranscriptChanged();
    bool renames = true;
    for (int number = 1; number <= RecoveredTranscript::keptAsideNames; ++number) {
        const std::string kept = RecoveredTranscript::keptAsideName(number);
        if (folder.look(kept)) continue;
        if (renames) {
            try {
                folder.renameExclusive(name, kept);
                return RecoveryKeptAside::kept;
            } catch (const CoreFileError& error) {
                if (error.code() == CoreFileError::exists) continue;
                if (!recoveryCannotRenameExclusively(error)) throw;
                renames = false;
            }
        }
        if (judged.isDirectory()) return RecoveryKeptAside::cannot;
        try {
            if (judged.isRegular() ? recoveryCopyAside(folder, name, judged, kept)
                                   : recoveryLinkAside(folder, name, judged, kept))
                return RecoveryKeptAside::kept;
        } catch (const CoreFileError& error) {
            if (!judged.isRegular() && recoveryCannotLink(error)) return RecoveryKeptAside::cannot;
            throw;
        }
    }
    return RecoveryKeptAside::everyNameTaken;
}

// Removes the record only while it is the file that was read, no longer
// than it was: lines appended since the read are in no transcript.
void recoveryDropRecord(const RecoveryFolder& folder, const CoreFileMetadata& read) {
    try {
        const std::string name(LiveTranscriptLines::fileName);
        const auto now = folder.look(name);
        if (!now || !now->isRegular() || now->device != read.device || now->inode != read.inode ||
            now->size > read.size)
            return;
        folder.remove(name);
    } catch (...) {
        // Its lines are in the transcript placed: a later open drops it.
    }
}

}  // namespace

void RecoveryPlan::carryOut(const RecoveryFolder& folder, std::vector<RecoveredTrack>& tracks,
                            const ManifestReader& reader) const {
    std::optional<CoreDurableFile::Prepared> settledTranscript;
    std::optional<CoreDurableFile::Prepared> settledManifest;
    bool carried = false;
    try {
        for (const Write write : order) {
            switch (write) {
                case Write::transcriptAside:
                    if (transcript) settledTranscript.emplace(folder.aside(RecoveredTranscript::name, *transcript));
                    break;
                case Write::manifestAside:
                    if (manifest) settledManifest.emplace(folder.aside("manifest.json", *manifest));
                    break;
                case Write::manifestReadBack:
                    try {
                        if (settledManifest && reader) reader(settledManifest->temporaryPath());
                    } catch (...) {
                        throw RecoveryFailure{"the library would not read the settled manifest"};
                    }
                    break;
                case Write::repairTracks:
                    for (auto& track : tracks) {
                        if (track.listed) track.repair(folder.fileSystem());
                    }
                    for (auto& track : tracks) track.close(folder.fileSystem());
                    break;
                case Write::keepAside: {
                    if (!keepAside) break;
                    const RecoveryKeptAside kept = recoveryKeepAside(folder, *keepAside);
                    if (kept == RecoveryKeptAside::kept) break;
                    if (!tracksCarry)
                        throw RecoveryFailure{kept == RecoveryKeptAside::everyNameTaken
                                                  ? "every name for the transcript kept aside is taken"
                                                  : "the transcript cannot be kept aside on this disk"};
                    carried = true;
                    settledTranscript.reset();
                    break;
                }
                case Write::placeTranscript:
                    if (settledTranscript) settledTranscript->place();
                    break;
                case Write::placeManifest:
                    if (settledManifest) settledManifest->place();
                    break;
                case Write::dropRecord:
                    if (dropRecord && !carried) recoveryDropRecord(folder, *dropRecord);
                    break;
            }
        }
    } catch (...) {
        for (auto& track : tracks) track.close(folder.fileSystem());
        throw;
    }
}

}  // namespace orvane
