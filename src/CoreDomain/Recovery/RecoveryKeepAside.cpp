#include "CoreDomain/Recovery/RecoveryKeepAside.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreFileReread.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Recovery/RecoveredTranscript.hpp"
#include "CoreDomain/Recovery/RecoveryFailure.hpp"
#include "CoreDomain/Recovery/RecoveryFolder.hpp"

namespace orvane {

namespace {

// The same entry by its identity and kind; a second name moves its change time.
bool recoverySameEntry(const CoreFileMetadata& seen, const CoreFileMetadata& judged) {
    return seen.device == judged.device && seen.inode == judged.inode &&
           (seen.mode & 0xF000u) == (judged.mode & 0xF000u);
}

[[noreturn]] void recoveryTranscriptChanged() {
    throw RecoveryFailure{"the transcript changed while it was read", true};
}

constexpr std::int64_t recoveryPiece = 1'048'576;

using RecoveryJudged = RecoveryKeepAside::Judged;

// Whether `now`, a look at `name`, is what was judged there: looks that
// agree in full, or a regular file of the same kind and size whose bytes,
// read again, are the bytes judged.
bool recoveryStillJudged(const RecoveryFolder& folder, const std::string& name, const RecoveryJudged& judged,
                         const CoreFileMetadata& now) {
    const CoreFileMetadata& look = judged.look;
    if (now.sameFile(look) && now.sameKindAndSize(look)) return true;
    if (!judged.bytes || !now.isRegular() || !look.isRegular() || !now.sameKindAndSize(look)) return false;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(judged.bytes->data()),
                                              judged.bytes->size());
    const auto open = [&] { return folder.openRead(name); };
    try {
        return judged.whole() ? CoreFileReread::sameBytes(folder.fileSystem(), open, look, bytes)
                              : CoreFileReread::sameStart(folder.fileSystem(), open, look, bytes);
    } catch (const CoreFileError& error) {
        // Gone, or swapped for a link, since the look.
        if (error.code() == CoreFileError::notFound || error.errorNumber() == ELOOP) return false;
        throw;
    }
}

// Whether an opened file may be the regular file judged, its bytes to be
// compared with the bytes judged as they are read: where none were read,
// only looks that agree in full tell.
bool recoveryMayBeJudged(const RecoveryJudged& judged, const CoreFileMetadata& opened) {
    if (!opened.isRegular() || !opened.sameKindAndSize(judged.look)) return false;
    return judged.bytes || opened.sameFile(judged.look);
}

// Whether `piece`, read from the file judged at `offset`, is what was
// judged there, as far as the bytes judged reach.
bool recoveryAgreesWithJudged(const RecoveryJudged& judged, std::int64_t offset, std::span<const std::uint8_t> piece) {
    if (!judged.bytes) return true;
    const std::string& bytes = *judged.bytes;
    if (offset >= static_cast<std::int64_t>(bytes.size())) return true;
    const std::size_t from = static_cast<std::size_t>(offset);
    const std::size_t count = std::min(piece.size(), bytes.size() - from);
    return std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(count),
                      reinterpret_cast<const std::uint8_t*>(bytes.data()) + from);
}

// The regular file judged at `name`, opened: it must still be that file.
std::int32_t recoveryOpenJudged(const RecoveryFolder& folder, const std::string& name, const RecoveryJudged& judged) {
    const CoreFileSystem& files = folder.fileSystem();
    const std::int32_t source = folder.openRead(name);
    try {
        if (!recoveryMayBeJudged(judged, files.metadata(source))) recoveryTranscriptChanged();
    } catch (...) {
        closeQuietly(files, source);
        throw;
    }
    return source;
}

// Where no bytes were judged: whether the opened file still holds the bytes
// judged by its looks. Its change time also moves where it loses its name,
// as a try beside this one that places its transcript takes it.
bool recoveryHoldsJudgedBytes(const CoreFileMetadata& now, const CoreFileMetadata& judged) {
    return now.device == judged.device && now.inode == judged.inode && now.size == judged.size &&
           now.modifiedMs == judged.modifiedMs;
}

// Copies the rest of `source`, the file judged at `name`, into `copy`;
// fails the try where that file changed meanwhile: each byte read must be
// the byte judged. With `lookAtName` the file must also still be the one at
// its name, unchanged; without, only its bytes count, so that nothing
// another try does once the copy is whole fails it.
void recoveryCopyBytes(const RecoveryFolder& folder, const std::string& name, const RecoveryJudged& judged,
                       std::int32_t source, std::int32_t copy, bool lookAtName) {
    const CoreFileSystem& files = folder.fileSystem();
    std::int64_t copied = 0;
    for (;;) {
        const std::vector<std::uint8_t> bytes = files.read(source, recoveryPiece);
        if (bytes.empty()) break;
        if (!recoveryAgreesWithJudged(judged, copied, bytes)) recoveryTranscriptChanged();
        copied += static_cast<std::int64_t>(bytes.size());
        if (copied > judged.look.size) recoveryTranscriptChanged();
        files.write(copy, bytes);
    }
    if (copied != judged.look.size) recoveryTranscriptChanged();
    const CoreFileMetadata opened = files.metadata(source);
    if (!opened.sameKindAndSize(judged.look) || (!judged.bytes && !recoveryHoldsJudgedBytes(opened, judged.look)))
        recoveryTranscriptChanged();
    if (!lookAtName) return;
    const auto now = folder.look(name);
    if (!now || !recoveryStillJudged(folder, name, judged, *now)) recoveryTranscriptChanged();
}

// Whether two opened files hold the same bytes, read piece by piece from
// where each stands. Where `one` is the file judged, a piece of it that is
// not what was judged fails the try.
bool recoverySameBytes(const CoreFileSystem& files, std::int32_t one, std::int32_t other,
                       const RecoveryJudged* judged = nullptr) {
    std::int64_t offset = 0;
    for (;;) {
        const std::vector<std::uint8_t> some = files.read(one, recoveryPiece);
        if (judged && !recoveryAgreesWithJudged(*judged, offset, some)) recoveryTranscriptChanged();
        offset += static_cast<std::int64_t>(some.size());
        if (some != files.read(other, recoveryPiece)) return false;
        if (some.empty()) return true;
    }
}

// The regular file seen at `kept`, opened, while it is still of the kind
// and size seen, for its bytes to be compared whole; nothing where it went
// or changed since its look. Its other looks prove nothing on a disk that
// moves times or numbers files anew.
std::optional<std::int32_t> recoveryOpenSeen(const RecoveryFolder& folder, const std::string& kept,
                                             const CoreFileMetadata& seen) {
    const CoreFileSystem& files = folder.fileSystem();
    std::int32_t opened = -1;
    try {
        opened = folder.openRead(kept);
    } catch (const CoreFileError& error) {
        // Gone or swapped for a link since its look.
        if (error.mayPass()) throw;
        return std::nullopt;
    }
    try {
        const CoreFileMetadata look = files.metadata(opened);
        if (look.isRegular() && look.sameKindAndSize(seen)) return opened;
    } catch (...) {
        closeQuietly(files, opened);
        throw;
    }
    closeQuietly(files, opened);
    return std::nullopt;
}

// A regular file of one name or two (the temporary of a killed copy, until
// the sweep takes it) that may hold a copy of `size` bytes.
bool recoveryMayBeCopy(const CoreFileMetadata& seen, std::int64_t size) {
    return seen.isRegular() && seen.links >= 1 && seen.links <= 2 && seen.size == size;
}

// Whether the file seen at `kept` already holds the bytes of the file
// judged at `name`, a copy an earlier try made. Equal bytes lose nothing
// either way, whoever made them.
bool recoveryHoldsItsBytes(const RecoveryFolder& folder, const std::string& name, const RecoveryJudged& judged,
                           const std::string& kept, const CoreFileMetadata& seen) {
    if (!recoveryMayBeCopy(seen, judged.look.size)) return false;
    const CoreFileSystem& files = folder.fileSystem();
    const auto copy = recoveryOpenSeen(folder, kept, seen);
    if (!copy) return false;
    std::int32_t source = -1;
    bool same = false;
    try {
        source = recoveryOpenJudged(folder, name, judged);
        same = recoverySameBytes(files, source, *copy, &judged) && files.metadata(*copy).sameKindAndSize(seen);
        if (!recoveryMayBeJudged(judged, files.metadata(source))) recoveryTranscriptChanged();
        // A copy whose maker failed at its sync is left whole: it is kept
        // once it is on the disk.
        if (same) files.sync(*copy);
    } catch (...) {
        if (source >= 0) closeQuietly(files, source);
        closeQuietly(files, *copy);
        throw;
    }
    closeQuietly(files, source);
    closeQuietly(files, *copy);
    return same;
}

// Offers each name aside that nothing has to `take`, from the first in
// turn with its number, until one takes it; `take` answers false where the
// name was taken meanwhile. The number of the name taken, or 0 where every
// name is.
using RecoveryTake = std::function<bool(const std::string& kept, int number)>;
int recoveryAtFirstFree(const RecoveryFolder& folder, const RecoveryTake& take) {
    for (int number = 1; number <= RecoveredTranscript::keptAsideNames; ++number) {
        const std::string kept = RecoveredTranscript::keptAsideName(number);
        if (folder.look(kept)) continue;
        if (take(kept, number)) return number;
    }
    return 0;
}

// What is already kept of the entry judged at `name` under a name aside
// below the `before`th, so that nothing is kept twice: the entry itself
// under a name of its own (linked, its old name not yet removed), or a
// file's bytes whole under one, which an earlier try, or another at once
// where no claim keeps it out, made.
enum class RecoveryEarlier { nothing, linked, copied };
RecoveryEarlier recoveryKeptEarlier(const RecoveryFolder& folder, const std::string& name, const RecoveryJudged& judged,
                                    int before = RecoveredTranscript::keptAsideNames + 1) {
    for (int number = 1; number < before; ++number) {
        const std::string kept = RecoveredTranscript::keptAsideName(number);
        const auto seen = folder.look(kept);
        if (!seen) continue;
        if (recoverySameEntry(*seen, judged.look)) return RecoveryEarlier::linked;
        if (judged.look.isRegular() && recoveryHoldsItsBytes(folder, name, judged, kept, *seen))
            return RecoveryEarlier::copied;
    }
    return RecoveryEarlier::nothing;
}

// Removes `name` while it still holds the entry judged there, which a name
// aside holds already; one already gone is kept all the same.
void recoveryDropOldName(const RecoveryFolder& folder, const std::string& name, const CoreFileMetadata& judged,
                         bool& changed) {
    const auto now = folder.look(name);
    if (!now) return;
    if (!recoverySameEntry(*now, judged)) recoveryTranscriptChanged();
    try {
        folder.remove(name);
        changed = true;
    } catch (const CoreFileError& error) {
        // Removed meanwhile by a try beside this one.
        if (error.code() != CoreFileError::notFound) throw;
    }
    folder.synced(name);
}

// Whether what was judged at `name` is kept aside already; an entry linked
// there loses its old name.
bool recoveryKeptAlready(const RecoveryFolder& folder, const std::string& name, const RecoveryJudged& judged,
                         bool& changed) {
    switch (recoveryKeptEarlier(folder, name, judged)) {
        case RecoveryEarlier::linked:
            recoveryDropOldName(folder, name, judged.look, changed);
            return true;
        case RecoveryEarlier::copied:
            return true;
        case RecoveryEarlier::nothing:
            break;
    }
    return false;
}

// Where a try beside this one kept the same bytes under a lower name than
// the `number`th, where this try just made `made` (a copy), this one's
// goes: the lowest stays, as every such try sees it. The file at the
// transcript's name may be that try's settled transcript by now, so the
// copies are compared with each other.
void recoveryDropTwinCopy(const RecoveryFolder& folder, int number, const CoreFileMetadata& made) {
    const CoreFileSystem& files = folder.fileSystem();
    const std::string kept = RecoveredTranscript::keptAsideName(number);
    const auto ours = folder.look(kept);
    if (!ours || !recoverySameEntry(*ours, made)) return;
    for (int lower = 1; lower < number; ++lower) {
        const std::string other = RecoveredTranscript::keptAsideName(lower);
        const auto seen = folder.look(other);
        if (!seen || !recoveryMayBeCopy(*seen, ours->size)) continue;
        const auto theirs = recoveryOpenSeen(folder, other, *seen);
        if (!theirs) continue;
        std::optional<std::int32_t> mine;
        bool same = false;
        try {
            mine = recoveryOpenSeen(folder, kept, *ours);
            same = mine && recoverySameBytes(files, *theirs, *mine);
        } catch (...) {
            closeQuietly(files, *theirs);
            if (mine) closeQuietly(files, *mine);
            throw;
        }
        closeQuietly(files, *theirs);
        if (mine) closeQuietly(files, *mine);
        if (!same) continue;
        const auto now = folder.look(kept);
        if (!now || !recoverySameEntry(*now, made)) return;
        folder.remove(kept);
        folder.synced(kept);
        return;
    }
}

// The same for an entry linked aside under the `number`th name: another
// name aside below it that holds the entry judged takes it alone.
void recoveryDropTwinLink(const RecoveryFolder& folder, const CoreFileMetadata& judged, int number) {
    for (int lower = 1; lower < number; ++lower) {
        const auto seen = folder.look(RecoveredTranscript::keptAsideName(lower));
        if (!seen || !recoverySameEntry(*seen, judged)) continue;
        const std::string kept = RecoveredTranscript::keptAsideName(number);
        const auto now = folder.look(kept);
        if (!now || !recoverySameEntry(*now, judged)) return;
        folder.remove(kept);
        folder.synced(kept);
        return;
    }
}

// The temporaries of a copy aside: the durable writer's, named after the
// first name aside.
bool recoveryCopysTemporary(std::string_view name) {
    const std::string prefix = "." + std::string(RecoveredTranscript::unreadableTranscriptName) + ".";
    return name.starts_with(prefix) && CoreTemporaryFile::writerOf(name).has_value();
}

// The bytes of the regular file judged at `name`, for the durable writer to
// fill its file with; the try fails where that file changes meanwhile.
CoreDurableFile::Fill recoveryCopyOf(const RecoveryFolder& folder, const std::string& name,
                                     const RecoveryJudged& judged, bool lookAtName) {
    return [&folder, &name, &judged, lookAtName](std::int32_t copy) {
        const CoreFileSystem& files = folder.fileSystem();
        const std::int32_t source = recoveryOpenJudged(folder, name, judged);
        try {
            recoveryCopyBytes(folder, name, judged, source, copy, lookAtName);
        } catch (...) {
            closeQuietly(files, source);
            throw;
        }
        closeQuietly(files, source);
    };
}

// The file the durable writer just made, as its identity tells it.
CoreFileMetadata recoveryMade(const std::pair<std::uint64_t, std::uint64_t>& created, const CoreFileMetadata& judged) {
    CoreFileMetadata made = judged;
    made.device = created.first;
    made.inode = created.second;
    return made;
}

// Copies the bytes of the regular file judged at `name` aside by the
// durable writer: into a synced temporary that goes to the first free name
// without replacing it (linked, on this disk), so that no name aside ever
// shows a part of them; where the disk gives it no second name, straight
// into a file created at the first free name, which a kill may leave with a
// part of them and a retry then keeps beside it. A copy that fails goes,
// but one created in place that is whole: a try beside this one may count
// it kept from then on, so it is never taken back.
RecoveryKeepAside::Outcome recoveryCopyAside(const RecoveryFolder& folder, const std::string& name,
                                             const RecoveryJudged& judged, bool& changed) {
    using Placement = CoreDurableFile::Placement;
    const CoreFileSystem& files = folder.fileSystem();
    CoreDurableFile::Options options;
    options.placement = Placement::onlyIfAbsent;
    options.openedFolder = folder.descriptor();
    std::pair<std::uint64_t, std::uint64_t> made;
    int number = 0;
    {
        CoreDurableFile::Prepared prepared =
            CoreDurableFile::prepare(files, folder.path(), RecoveredTranscript::unreadableTranscriptName,
                                     recoveryCopyOf(folder, name, judged, true), options);
        made = prepared.created();
        bool linkRefused = false;
        number = recoveryAtFirstFree(folder, [&](const std::string& kept, int) {
            try {
                return prepared.placeIfAbsent(kept);
            } catch (const CoreDurableFile::Failure& failure) {
                if (failure.step() != CoreDurableFile::Step::place || !prepared.linkRefused() ||
                    !CoreDurableFile::cannotLink(failure))
                    throw;
                linkRefused = true;
                return true;
            }
        });
        if (linkRefused) number = -1;
        if (number > 0) changed = true;
        // By paths the writer keeps no identity of its temporary: the copy
        // is the file at its name just after it went there.
        if (number > 0 && made == std::pair<std::uint64_t, std::uint64_t>{}) {
            if (const auto placed = folder.look(RecoveredTranscript::keptAsideName(number)))
                made = {placed->device, placed->inode};
        }
    }
    const bool inPlace = number < 0;
    if (inPlace) {
        options.placement = Placement::createdInPlace;
        // The name is looked at once the copy stays, so that no failure of
        // the look takes back a whole copy.
        const CoreDurableFile::Fill copy = recoveryCopyOf(folder, name, judged, false);
        const CoreDurableFile::Fill filling = [&](std::int32_t descriptor) {
            copy(descriptor);
            changed = true;
        };
        number = recoveryAtFirstFree(folder, [&](const std::string& kept, int) {
            try {
                CoreDurableFile::Prepared direct =
                    CoreDurableFile::prepare(files, folder.path(), kept, filling, options);
                made = direct.created();
                direct.place();
                return true;
            } catch (const CoreDurableFile::Failure& failure) {
                if (failure.step() == CoreDurableFile::Step::create && failure.code() == CoreFileError::exists)
                    return false;
                throw;
            }
        });
    }
    if (number == 0) return RecoveryKeepAside::Outcome::everyNameTaken;
    recoveryDropTwinCopy(folder, number, recoveryMade(made, judged.look));
    if (inPlace) {
        const auto now = folder.look(name);
        if (!now || !recoveryStillJudged(folder, name, judged, *now)) recoveryTranscriptChanged();
    }
    return RecoveryKeepAside::Outcome::kept;
}

// Gives the entry judged at `name` the second name `kept`, then removes
// `name` while it still holds it. A try beside this one may have moved it
// meanwhile: the entry then keeps the lowest of its names aside, never two.
enum class RecoveryLinked { taken, cannot, kept };
RecoveryLinked recoveryLinkAside(const RecoveryFolder& folder, const std::string& name, const CoreFileMetadata& judged,
                                 const std::string& kept, int number, bool& changed) {
    const bool changedBefore = changed;
    try {
        folder.link(name, kept);
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::exists) return RecoveryLinked::taken;
        // Gone since its look.
        if (error.code() == CoreFileError::notFound) recoveryTranscriptChanged();
        // Without a second name the entry stays where it is, so only a refusal
        // that cannot pass says so: a FUSE disk's EIO, which a file's copy
        // meets by the road without links, is tried again here.
        if (!error.mayPass() && CoreDurableFile::cannotLink(error)) return RecoveryLinked::cannot;
        throw;
    }
    changed = true;
    const auto linked = folder.look(kept);
    if (linked && !recoverySameEntry(*linked, judged)) {
        // The old name still holds the entry while the new one reports
        // another number: a disk that numbers each name apart (mergerfs
        // without use_ino), where no look tells this link from a swap. No
        // road on such a disk: the name made goes, the entry keeps its one.
        const auto now = folder.look(name);
        if (now && recoverySameEntry(*now, judged) && (linked->mode & 0xF000u) == (judged.mode & 0xF000u)) {
            folder.remove(kept);
            changed = changedBefore;
            return RecoveryLinked::cannot;
        }
    }
    if (!linked || !recoverySameEntry(*linked, judged)) {
        // Swapped just before the link: the name made for another entry goes.
        try {
            const auto now = folder.look(name);
            if (linked && now && recoverySameEntry(*linked, *now)) folder.remove(kept);
        } catch (...) {
        }
        recoveryTranscriptChanged();
    }
    const auto now = folder.look(name);
    if (now && !recoverySameEntry(*now, judged)) {
        // Its old name went meanwhile and holds another entry now (a try
        // beside this one settled the folder): the entry stays aside once.
        folder.synced(kept);
        recoveryDropTwinLink(folder, judged, number);
        recoveryTranscriptChanged();
    }
    try {
        recoveryDropOldName(folder, name, judged, changed);
    } catch (...) {
        try {
            const auto still = folder.look(name);
            if (still && recoverySameEntry(*still, judged)) {
                // The entry keeps its one name, as before the try.
                const auto left = folder.look(kept);
                if (left && recoverySameEntry(*left, judged)) folder.remove(kept);
            } else {
                // Its old name went by a try beside this one.
                recoveryDropTwinLink(folder, judged, number);
            }
        } catch (...) {
        }
        throw;
    }
    folder.synced(kept);
    recoveryDropTwinLink(folder, judged, number);
    return RecoveryLinked::kept;
}

// Moves the folder judged at `name` to the first free name of its own by a
// plain rename onto an empty folder made for it there, and only while the
// name still holds that one: a folder replaces nothing but an empty folder,
// and never one it did not make. One that fails removes what it made.
RecoveryKeepAside::Outcome recoveryMoveFolderAside(const RecoveryFolder& folder, const std::string& name,
                                                   const RecoveryJudged& judged, bool& changed) {
    bool cannot = false;
    const int number = recoveryAtFirstFree(folder, [&](const std::string& kept, int) {
        try {
            folder.createFolder(kept);
        } catch (const CoreFileError& error) {
            if (error.code() == CoreFileError::exists) return false;
            if (error.code() != CoreFileError::unavailable || error.errorNumber() != 0) throw;
            cannot = true;
            return true;
        }
        const auto made = folder.look(kept);
        const auto dropMade = [&] {
            try {
                const auto left = made ? folder.look(kept) : std::nullopt;
                if (left && recoverySameEntry(*left, *made)) {
                    folder.removeFolder(kept);
                    return;
                }
            } catch (...) {
            }
            // Left empty, it costs one name aside.
            changed = true;
        };
        const auto now = folder.look(name);
        if (!now || !now->isDirectory() || !recoveryStillJudged(folder, name, judged, *now)) {
            dropMade();
            recoveryTranscriptChanged();
        }
        const auto still = folder.look(kept);
        if (!made || !still || !recoverySameEntry(*still, *made)) return false;
        try {
            folder.renameFolder(name, kept);
        } catch (const CoreFileError& error) {
            dropMade();
            const int refusal = error.errorNumber();
            // Taken meanwhile by something that is no empty folder.
            if (error.code() == CoreFileError::exists || refusal == ENOTEMPTY || refusal == ENOTDIR) return false;
            throw;
        }
        changed = true;
        folder.synced(kept);
        return true;
    });
    if (cannot) return RecoveryKeepAside::Outcome::cannot;
    return number == 0 ? RecoveryKeepAside::Outcome::everyNameTaken : RecoveryKeepAside::Outcome::kept;
}

// Keeps what was judged at `name` on a disk that cannot rename without
// replacing, never replacing what a name holds: what is kept already is
// kept; a file's bytes are copied, a folder is moved onto an empty folder
// made for it, any other entry is linked to a name of its own and its old
// name removed.
RecoveryKeepAside::Outcome recoveryKeepAsideWithoutRenaming(const RecoveryFolder& folder, const std::string& name,
                                                            const RecoveryJudged& judged, bool& changed) {
    const CoreFileMetadata& look = judged.look;
    // A killed copy's temporary goes before the names aside are judged: one
    // already linked would give the copy under its name a second name.
    if (look.isRegular()) CoreTemporaryFile::sweepOwnOnce(folder.fileSystem(), folder.path(), recoveryCopysTemporary);
    if (recoveryKeptAlready(folder, name, judged, changed)) return RecoveryKeepAside::Outcome::kept;
    if (look.isDirectory()) return recoveryMoveFolderAside(folder, name, judged, changed);
    if (look.isRegular()) return recoveryCopyAside(folder, name, judged, changed);
    bool cannot = false;
    const int number = recoveryAtFirstFree(folder, [&](const std::string& kept, int at) {
        switch (recoveryLinkAside(folder, name, look, kept, at, changed)) {
            case RecoveryLinked::taken:
                return false;
            case RecoveryLinked::cannot:
                cannot = true;
                return true;
            case RecoveryLinked::kept:
                return true;
        }
        return true;
    });
    if (cannot) return RecoveryKeepAside::Outcome::cannot;
    return number == 0 ? RecoveryKeepAside::Outcome::everyNameTaken : RecoveryKeepAside::Outcome::kept;
}

}  // namespace

RecoveryKeepAside::Outcome RecoveryKeepAside::keep(const RecoveryFolder& folder, const Judged& judged, bool& changed) {
    const std::string name(RecoveredTranscript::name);
    // The move acts on whatever the name holds now: it must be what was judged.
    const auto now = folder.look(name);
    if (!now || !recoveryStillJudged(folder, name, judged, *now)) recoveryTranscriptChanged();
    bool renames = true;
    const int number = recoveryAtFirstFree(folder, [&](const std::string& kept, int) {
        try {
            folder.renameExclusive(name, kept);
            changed = true;
            return true;
        } catch (const CoreFileError& error) {
            if (error.code() == CoreFileError::exists) return false;
            // Anything but the disk's refusal fails the try.
            if (!CoreDurableFile::refusesExclusiveRename(error)) throw;
            renames = false;
            return true;
        }
    });
    if (!renames) return recoveryKeepAsideWithoutRenaming(folder, name, judged, changed);
    if (number > 0) return Outcome::kept;
    // Every name taken, one of them perhaps by what an earlier try kept.
    return recoveryKeptAlready(folder, name, judged, changed) ? Outcome::kept : Outcome::everyNameTaken;
}

}  // namespace orvane
