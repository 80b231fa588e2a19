#include "CoreDomain/Recovery/RecoveryKeepAside.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreOwnedTemporary.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Recovery/RecoveredTranscript.hpp"
#include "CoreDomain/Recovery/RecoveryFailure.hpp"
#include "CoreDomain/Recovery/RecoveryFolder.hpp"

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
    return error.code() == CoreFileError::unavailable &&
           (number == 0 || number == EOPNOTSUPP || number == ENOSYS || number == EMLINK);
}

// The same entry by its identity and kind; a second name moves its change time.
bool recoverySameEntry(const CoreFileMetadata& seen, const CoreFileMetadata& judged) {
    return seen.device == judged.device && seen.inode == judged.inode &&
           (seen.mode & 0xF000u) == (judged.mode & 0xF000u);
}

[[noreturn]] void recoveryTranscriptChanged() {
    throw RecoveryFailure{"the transcript changed while it was read", true};
}

constexpr std::int64_t recoveryPiece = 1'048'576;

// The regular file judged at `name`, opened: it must still be that file.
std::int32_t recoveryOpenJudged(const RecoveryFolder& folder, const std::string& name, const CoreFileMetadata& judged) {
    const CoreFileSystem& files = folder.fileSystem();
    const std::int32_t source = folder.openRead(name);
    try {
        const CoreFileMetadata opened = files.metadata(source);
        if (!opened.sameFile(judged) || !opened.isRegular()) recoveryTranscriptChanged();
    } catch (...) {
        closeQuietly(files, source);
        throw;
    }
    return source;
}

// Copies the rest of `source`, the file judged at `name`, into `copy`;
// fails the try where that file changed meanwhile.
void recoveryCopyBytes(const RecoveryFolder& folder, const std::string& name, const CoreFileMetadata& judged,
                       std::int32_t source, std::int32_t copy) {
    const CoreFileSystem& files = folder.fileSystem();
    std::int64_t copied = 0;
    for (;;) {
        const std::vector<std::uint8_t> bytes = files.read(source, recoveryPiece);
        if (bytes.empty()) break;
        copied += static_cast<std::int64_t>(bytes.size());
        if (copied > judged.size) recoveryTranscriptChanged();
        files.write(copy, bytes);
    }
    const auto now = folder.look(name);
    if (copied != judged.size || !files.metadata(source).sameFile(judged) || !now || !now->sameFile(judged))
        recoveryTranscriptChanged();
}

// Whether the file seen at `kept` already holds the bytes of the file
// judged at `name`, a copy an earlier try made: a regular file of the same
// size, compared piece by piece, of one name or two (the temporary of a
// killed copy, until the sweep takes it). Equal bytes lose nothing either
// way, whoever made them.
bool recoveryHoldsItsBytes(const RecoveryFolder& folder, const std::string& name, const CoreFileMetadata& judged,
                           const std::string& kept, const CoreFileMetadata& seen) {
    if (!seen.isRegular() || seen.links < 1 || seen.links > 2 || seen.size != judged.size) return false;
    const CoreFileSystem& files = folder.fileSystem();
    std::int32_t copy = -1;
    try {
        copy = folder.openRead(kept);
    } catch (const CoreFileError& error) {
        // Gone or swapped for a link since its look: not a copy.
        if (error.mayPass()) throw;
        return false;
    }
    std::int32_t source = -1;
    bool same = true;
    try {
        if (!files.metadata(copy).sameFile(seen)) {
            closeQuietly(files, copy);
            return false;
        }
        source = recoveryOpenJudged(folder, name, judged);
        for (;;) {
            const std::vector<std::uint8_t> one = files.read(source, recoveryPiece);
            const std::vector<std::uint8_t> other = files.read(copy, recoveryPiece);
            if (one != other) {
                same = false;
                break;
            }
            if (one.empty()) break;
        }
        same = same && files.metadata(copy).sameFile(seen);
        if (!files.metadata(source).sameFile(judged)) recoveryTranscriptChanged();
    } catch (...) {
        if (source >= 0) closeQuietly(files, source);
        closeQuietly(files, copy);
        throw;
    }
    closeQuietly(files, source);
    closeQuietly(files, copy);
    return same;
}

// What an earlier try on this disk already kept of the entry judged at
// `name`, so that a retry never keeps it twice: the entry itself under a
// name of its own (linked, its old name not yet removed), or a file's bytes
// whole under one. Bounded by the names aside.
enum class RecoveryEarlier { nothing, linked, copied };
RecoveryEarlier recoveryKeptEarlier(const RecoveryFolder& folder, const std::string& name,
                                    const CoreFileMetadata& judged) {
    for (int number = 1; number <= RecoveredTranscript::keptAsideNames; ++number) {
        const std::string kept = RecoveredTranscript::keptAsideName(number);
        const auto seen = folder.look(kept);
        if (!seen) continue;
        if (recoverySameEntry(*seen, judged)) return RecoveryEarlier::linked;
        if (judged.isRegular() && recoveryHoldsItsBytes(folder, name, judged, kept, *seen))
            return RecoveryEarlier::copied;
    }
    return RecoveryEarlier::nothing;
}

// Creates `target`, never over a name taken (`exists` is thrown), and fills
// it with the bytes of the regular file judged at `name`, synced and closed;
// a copy that fails goes again, and only the file this try created. How
// the copy looked.
CoreFileMetadata recoveryCopyInto(const RecoveryFolder& folder, const std::string& name, const CoreFileMetadata& judged,
                                  const std::string& target) {
    const CoreFileSystem& files = folder.fileSystem();
    const std::int32_t source = recoveryOpenJudged(folder, name, judged);
    std::int32_t copy = -1;
    std::optional<CoreFileMetadata> created;
    try {
        copy = folder.createExclusive(target);
        created = files.metadata(copy);
        recoveryCopyBytes(folder, name, judged, source, copy);
        files.sync(copy);
        files.close(std::exchange(copy, -1));
    } catch (...) {
        if (copy >= 0) closeQuietly(files, copy);
        closeQuietly(files, source);
        try {
            const auto left = created ? folder.look(target) : std::nullopt;
            if (left && recoverySameEntry(*left, *created)) folder.remove(target);
        } catch (...) {
        }
        throw;
    }
    closeQuietly(files, source);
    return *created;
}

// Copies the bytes of the regular file judged at `name` straight into a
// file created at the first free name of its own, synced before the folder:
// for a disk without hard links. A copy that fails goes; a kill in the
// middle of it may leave a part of the bytes under that name, which a retry
// does not take for the copy and keeps beside it.
RecoveryKeepAside::Outcome recoveryCopyAside(const RecoveryFolder& folder, const std::string& name,
                                             const CoreFileMetadata& judged) {
    for (int number = 1; number <= RecoveredTranscript::keptAsideNames; ++number) {
        const std::string kept = RecoveredTranscript::keptAsideName(number);
        if (folder.look(kept)) continue;
        try {
            recoveryCopyInto(folder, name, judged, kept);
        } catch (const CoreFileError& error) {
            if (error.code() == CoreFileError::exists) continue;
            throw;
        }
        folder.synced(kept);
        return RecoveryKeepAside::Outcome::kept;
    }
    return RecoveryKeepAside::Outcome::everyNameTaken;
}

// The prefix of the temporaries a copy aside is made in.
std::string recoveryCopyPrefix() { return "." + std::string(RecoveredTranscript::unreadableTranscriptName) + "."; }

bool recoveryCopysTemporary(std::string_view name) {
    return name.starts_with(recoveryCopyPrefix()) && CoreTemporaryFile::writerOf(name).has_value();
}

// Copies the bytes of the regular file judged at `name` into a temporary
// of the folder, synced, then gives it the first free name of its own by a
// link, which fails on a taken name, and removes the temporary: no name
// aside ever shows a part of the bytes, and a temporary a kill leaves goes
// with the sweep. Nothing where the disk has no hard links.
std::optional<RecoveryKeepAside::Outcome> recoveryCopyThroughTemporary(const RecoveryFolder& folder,
                                                                       const std::string& name,
                                                                       const CoreFileMetadata& judged) {
    const std::string temporary = CoreTemporaryFile::name(recoveryCopyPrefix());
    const CoreFileMetadata created = recoveryCopyInto(folder, name, judged, temporary);
    CoreOwnedTemporary owned = folder.owned(temporary, created);
    for (int number = 1; number <= RecoveredTranscript::keptAsideNames; ++number) {
        const std::string kept = RecoveredTranscript::keptAsideName(number);
        if (folder.look(kept)) continue;
        try {
            folder.link(temporary, kept);
        } catch (const CoreFileError& error) {
            if (error.code() == CoreFileError::exists) continue;
            if (recoveryCannotLink(error)) return std::nullopt;
            throw;
        }
        try {
            folder.remove(temporary);
        } catch (...) {
            // The copy keeps only its temporary name, which the owner removes.
            try {
                const auto linked = folder.look(kept);
                if (linked && recoverySameEntry(*linked, created)) folder.remove(kept);
            } catch (...) {
            }
            throw;
        }
        owned.placed();
        folder.synced(kept);
        return RecoveryKeepAside::Outcome::kept;
    }
    return RecoveryKeepAside::Outcome::everyNameTaken;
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

// Moves the folder judged at `name` to the first name of its own that is
// free or an empty folder, by a plain rename: a folder replaces nothing but
// an empty folder. A free name is first taken by an empty folder made for
// it, which a rename that fails removes again; one a try killed before its
// rename left is taken by the next.
RecoveryKeepAside::Outcome recoveryMoveFolderAside(const RecoveryFolder& folder, const std::string& name,
                                                   const CoreFileMetadata& judged) {
    for (int number = 1; number <= RecoveredTranscript::keptAsideNames; ++number) {
        const std::string kept = RecoveredTranscript::keptAsideName(number);
        const auto seen = folder.look(kept);
        std::optional<CoreFileMetadata> made;
        if (seen && !seen->isDirectory()) continue;
        if (!seen) {
            try {
                folder.createFolder(kept);
            } catch (const CoreFileError& error) {
                if (error.code() == CoreFileError::exists) continue;
                if (error.code() == CoreFileError::unavailable && error.errorNumber() == 0)
                    return RecoveryKeepAside::Outcome::cannot;
                throw;
            }
            made = folder.look(kept);
        }
        const auto dropMade = [&] {
            try {
                const auto left = made ? folder.look(kept) : std::nullopt;
                if (left && recoverySameEntry(*left, *made)) folder.removeFolder(kept);
            } catch (...) {
                // Left empty, it is taken by the next try.
            }
        };
        const auto now = folder.look(name);
        if (!now || !now->sameFile(judged) || !now->isDirectory()) {
            dropMade();
            recoveryTranscriptChanged();
        }
        try {
            folder.renameFolder(name, kept);
        } catch (const CoreFileError& error) {
            dropMade();
            const int refusal = error.errorNumber();
            // Taken meanwhile by something that is no empty folder.
            if (error.code() == CoreFileError::exists || refusal == ENOTEMPTY || refusal == ENOTDIR) continue;
            throw;
        }
        folder.synced(kept);
        return RecoveryKeepAside::Outcome::kept;
    }
    return RecoveryKeepAside::Outcome::everyNameTaken;
}

// Keeps what was judged at `name` on a disk that cannot rename without
// replacing, never replacing what a name holds: what an earlier try kept
// is kept already; a file's bytes are copied, another entry is linked to a
// name of its own and its old name removed, a folder is moved onto an empty
// folder made for it.
RecoveryKeepAside::Outcome recoveryKeepAsideWithoutRenaming(const RecoveryFolder& folder, const std::string& name,
                                                            const CoreFileMetadata& judged) {
    // A killed copy's temporary goes before the names aside are judged: one
    // already linked would give the copy under its name a second name.
    if (judged.isRegular()) CoreTemporaryFile::sweepOwnOnce(folder.fileSystem(), folder.path(), recoveryCopysTemporary);
    switch (recoveryKeptEarlier(folder, name, judged)) {
        case RecoveryEarlier::linked: {
            const auto now = folder.look(name);
            if (!now || !now->sameFile(judged) || !recoverySameEntry(*now, judged)) recoveryTranscriptChanged();
            folder.remove(name);
            folder.synced(name);
            return RecoveryKeepAside::Outcome::kept;
        }
        case RecoveryEarlier::copied:
            return RecoveryKeepAside::Outcome::kept;
        case RecoveryEarlier::nothing:
            break;
    }
    if (judged.isDirectory()) return recoveryMoveFolderAside(folder, name, judged);
    if (judged.isRegular()) {
        if (const auto kept = recoveryCopyThroughTemporary(folder, name, judged)) return *kept;
        return recoveryCopyAside(folder, name, judged);
    }
    try {
        for (int number = 1; number <= RecoveredTranscript::keptAsideNames; ++number) {
            const std::string kept = RecoveredTranscript::keptAsideName(number);
            if (folder.look(kept)) continue;
            if (recoveryLinkAside(folder, name, judged, kept)) return RecoveryKeepAside::Outcome::kept;
        }
    } catch (const CoreFileError& error) {
        if (recoveryCannotLink(error)) return RecoveryKeepAside::Outcome::cannot;
        throw;
    }
    return RecoveryKeepAside::Outcome::everyNameTaken;
}

}  // namespace

RecoveryKeepAside::Outcome RecoveryKeepAside::keep(const RecoveryFolder& folder, const CoreFileMetadata& judged) {
    const std::string name(RecoveredTranscript::name);
    // The move acts on whatever the name holds now: it must be what was judged.
    const auto now = folder.look(name);
    if (!now || !now->sameFile(judged) || (now->mode & 0xF000u) != (judged.mode & 0xF000u)) recoveryTranscriptChanged();
    for (int number = 1; number <= RecoveredTranscript::keptAsideNames; ++number) {
        const std::string kept = RecoveredTranscript::keptAsideName(number);
        if (folder.look(kept)) continue;
        try {
            folder.renameExclusive(name, kept);
            return RecoveryKeepAside::Outcome::kept;
        } catch (const CoreFileError& error) {
            if (error.code() == CoreFileError::exists) continue;
            if (!recoveryCannotRenameExclusively(error)) throw;
            return recoveryKeepAsideWithoutRenaming(folder, name, judged);
        }
    }
    return RecoveryKeepAside::Outcome::everyNameTaken;
}

}  // namespace orvane
