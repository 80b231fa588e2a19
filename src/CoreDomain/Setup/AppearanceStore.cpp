/*
 * Keeps one appearance document in appearance.json and guards it against concurrent writers.
 * Reading sorts what is on disk into a State of kind, snapshot and metadata, with a revision that
 * later saves and resets must quote. Writers take the in-process lock, then an exclusive lock
 * file, read the state again, write, and read back what they wrote. The state is compared once
 * more before the new file is placed, so a change made in between stops the write.
 */
#include "CoreDomain/Setup/AppearanceStore.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <unistd.h>

#include <exception>
#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreStoreFolder.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Setup/AppearanceDomain.hpp"
#include "CoreDomain/Setup/AppearanceStoreError.hpp"
#include "CoreDomain/Setup/DirectoryLocks.hpp"
#include "CoreDomain/Setup/SettingsFiles.hpp"
#include "CoreJS/JSNumber.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/UnicodeText.hpp"
#include "CoreProtocol/ProtocolResources.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane {

namespace appearance_store_detail {

[[noreturn]] void fail(const char* message) { throw AppearanceStoreError(message, -32000); }

Appearance checkedDefaults(const std::string& directory) {
    if (directory.empty() || directory.front() != '/' || directory.find('\0') != std::string::npos)
        fail(AppearanceStoreError::directoryNotAbsolute);
    // Surfaces a validator failure at construction. Left until read(), it would be caught there
    // with the parse errors and a good file would be reported as damaged.
    AppearanceDomain::prepare();
    return defaultAppearance();
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool sameEntry(const CoreFileMetadata& a, const CoreFileMetadata& b) {
    return a.device == b.device && a.inode == b.inode;
}

// The same file as M in device, inode, size and modification time.
bool sameDamagedFile(const std::optional<CoreFileMetadata>& seen, const CoreFileMetadata& m) {
    // The change time is left out on purpose: giving the file a second name through link alters
    // it, while these fields stay the same.
    return seen && seen->isRegular() && sameEntry(*seen, m) && seen->size == m.size && seen->modifiedMs == m.modifiedMs;
}

}  // namespace appearance_store_detail

using appearance_store_detail::fail;

AppearanceStore::AppearanceStore(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem)
    : directory_(std::move(directory)),
      path_(SettingsFiles::joined(directory_, "appearance.json")),
      fs_(std::move(fileSystem)),
      defaults_(appearance_store_detail::checkedDefaults(directory_)),
      lock_(DirectoryLocks::shared().lock(directory_)) {}

std::string AppearanceStore::encoded(const Appearance& document) {
    // The wire value keeps its members sorted; the ordered copy prints them so.
    std::string bytes = wireOrdered(document.encoded()).pretty();
    bytes.push_back('\n');
    return bytes;
}

// Joins the fields with colons. As mode and change time are included, a change of permissions
// alone gives a new identity, and so a new revision.
std::string AppearanceStore::identity(const CoreFileMetadata& metadata) {
    return std::to_string(metadata.device) + ":" + std::to_string(metadata.inode) + ":" +
           std::to_string(metadata.mode) + ":" + std::to_string(metadata.size) + ":" +
           JSNumber::string(metadata.modifiedMs) + ":" + JSNumber::string(metadata.changedMs);
}

// Covers the file's identity as well as its content, so the same bytes in a new file have a
// different revision.
std::string AppearanceStore::revision(std::string_view identity, std::string_view bytes) {
    CoreSHA256 hasher;
    hasher.update(identity);
    hasher.update(bytes);
    return hasher.hexDigest();
}

// For states without a file to hash: a fixed word gives the same well-formed revision each time.
std::string AppearanceStore::revision(std::string_view word) { return CoreSHA256::hex(word); }

// Builds the states that have no usable document. The snapshot shows the defaults, is marked
// recoverable only when damaged, and has no issue when `issue` is null.
AppearanceStore::State AppearanceStore::state(Kind kind, std::string revision, std::optional<CoreFileMetadata> metadata,
                                              const char* issue) const {
    WirePresence<bool> recoverable;
    if (kind == Kind::damaged) recoverable = true;
    WirePresence<std::string> shownIssue;
    if (issue) shownIssue = std::string(issue);
    return State{
        kind, AppearanceSnapshot(defaults_, std::move(revision), false, std::move(recoverable), std::move(shownIssue)),
        std::move(metadata)};
}

// File-system failures become states here, not exceptions. Of these, only missing lets get() write
// the defaults and only damaged lets recover() replace the file, so the choice of kind decides
// what may be overwritten.
AppearanceStore::State AppearanceStore::read() const {
    CoreFileMetadata folder;
    try {
        const std::optional<CoreFileMetadata> seen = CoreStoreFolder::look(*fs_, directory_);
        if (!seen) return state(Kind::missing, revision("missing"), std::nullopt, nullptr);
        folder = *seen;
    } catch (...) {
        return state(Kind::unavailable, revision("unavailable"), std::nullopt, AppearanceStoreError::notAccessible);
    }
    // Shares its revision word with the unavailable states, so a comparison of states has to look
    // at the kind too.
    if (!folder.isDirectory())
        return state(Kind::unsafe, revision("unavailable"), std::nullopt, AppearanceStoreError::notRegular);
    // Another user's folder is refused as every store refuses it after its
    // look, so that not even the defaults of a first read are written there.
    if (folder.owner != fs_->userID())
        return state(Kind::unavailable, revision("unavailable"), std::nullopt, AppearanceStoreError::notAccessible);

    CoreFileMetadata first;
    try {
        first = fs_->metadata(path_);
    } catch (const CoreFileError& error) {
        // Only a definite "not found" counts as missing; any other error could hide an existing
        // document.
        if (error.code() == CoreFileError::notFound)
            return state(Kind::missing, revision("missing"), std::nullopt, nullptr);
        return state(Kind::unavailable, revision("unavailable"), std::nullopt, AppearanceStoreError::notAccessible);
    } catch (...) {
        return state(Kind::unavailable, revision("unavailable"), std::nullopt, AppearanceStoreError::notAccessible);
    }
    const std::string seen = identity(first);
    if (!first.isRegular()) return state(Kind::unsafe, revision(seen), first, AppearanceStoreError::notRegular);
    // Refused before reading, so this revision covers the identity alone. The state still carries
    // metadata, which recover() needs.
    if (first.size > maximumBytes) return state(Kind::damaged, revision(seen), first, AppearanceStoreError::damaged);

    std::vector<std::uint8_t> bytes;
    try {
        const std::int32_t descriptor = fs_->openRead(path_);
        bool whole = false;
        try {
            const CoreFileMetadata opened = fs_->metadata(descriptor);
            // The path was looked at before it was opened; equality shows that the descriptor is
            // for that same, unchanged file.
            if (opened.isRegular() && opened == first) {
                // Asks for one byte more than expected: if a 100-byte file has grown, 101 bytes
                // arrive and the size check below fails.
                bytes = fs_->read(descriptor, opened.size + 1);
                whole = fs_->metadata(descriptor) == opened && static_cast<std::int64_t>(bytes.size()) == opened.size &&
                        opened.size <= maximumBytes;
            }
        } catch (...) {
            // Closes quietly so that a failed close cannot replace the error being passed on.
            closeQuietly(*fs_, descriptor);
            throw;
        }
        if (!whole) {
            closeQuietly(*fs_, descriptor);
            // A file that changed while being read is unavailable, not damaged, so it does not
            // become open to a reset.
            return state(Kind::unavailable, revision(seen), first, AppearanceStoreError::notAccessible);
        }
        fs_->close(descriptor);
    } catch (...) {
        return state(Kind::unavailable, revision(seen), first, AppearanceStoreError::notAccessible);
    }

    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Taken before parsing, so a damaged file also has a revision of its content for recover() to
    // match.
    std::string content = revision(seen, text);
    try {
        if (!isValidUTF8(text)) throw AppearanceStoreError(AppearanceStoreError::damaged);
        // Upgrades a version 1 document in memory only; the file keeps its old form until a save.
        Appearance document = AppearanceDomain::parse(JSONValue::parse(text));
        return State{Kind::valid,
                     AppearanceSnapshot(std::move(document), std::move(content), true, WirePresence<bool>(),
                                        WirePresence<std::string>()),
                     first};
    } catch (...) {
        return state(Kind::damaged, std::move(content), first, AppearanceStoreError::damaged);
    }
}

// Runs `body` while holding a lock file created exclusively in the store's folder. Callers already
// hold the in-process lock; the file keeps out other processes that use the same name. Set-up
// failures are turned into store errors, but those of `body` pass unchanged.
void AppearanceStore::withWriteGuard(const std::function<void()>& body) const {
    const std::string lockPath = SettingsFiles::joined(directory_, ".appearance-write.lock");

    CoreFileMetadata folder;
    std::int32_t descriptor = -1;
    try {
        fs_->makeDirectory(directory_);
        folder = fs_->metadata(directory_);
        if (!folder.isDirectory()) fail(AppearanceStoreError::notRegular);
        if (folder.owner != fs_->userID()) fail(AppearanceStoreError::couldNotSave);
        try {
            descriptor = fs_->createExclusive(lockPath);
        } catch (const CoreFileError& error) {
            // There is no waiting or retrying: an existing lock file fails the call at once.
            if (error.code() == CoreFileError::exists) fail(AppearanceStoreError::lockHeld);
            throw;
        }
    } catch (const AppearanceStoreError&) {
        throw;
    } catch (...) {
        fail(AppearanceStoreError::couldNotSave);
    }

    // Empty until the new file's metadata is known. Without it the release closes the descriptor
    // but leaves the file, having no proof of whose it is.
    std::optional<CoreFileMetadata> ours;
    // The body's failure (or the set-up's) wins over a failed release.
    CoreReleaseGuard release("appearance_lock_release_failed", "letting go of the appearance write lock", [&] {
        std::exception_ptr closing;
        try {
            fs_->close(descriptor);
        } catch (...) {
            // Kept for later so that a failed close does not prevent the removal of the lock file.
            closing = std::current_exception();
        }

        if (ours) {
            try {
                const CoreFileMetadata onDisk = fs_->metadata(lockPath);
                const CoreFileMetadata now = fs_->metadata(directory_);
                // Removes the file only if the folder is still the one locked and the path still
                // names the file created here; otherwise another writer's lock could be deleted.
                if (now.isDirectory() && appearance_store_detail::sameEntry(now, folder) && onDisk.isRegular() &&
                    appearance_store_detail::sameEntry(onDisk, *ours)) {
                    try {
                        fs_->remove(lockPath);
                    } catch (...) {
                        // Takes the place of a close error, if there was one.
                        closing = std::make_exception_ptr(AppearanceStoreError(AppearanceStoreError::lockNotReleased));
                    }
                }
            } catch (...) {
                // Unknown whose lock file this is now: it stays.
            }
        }
        if (closing) std::rethrow_exception(closing);
    });
    try {
        // Comes first so that a failure in any later step can still remove the lock file.
        ours = fs_->metadata(descriptor);
        JSValue content =
            JSValue::obj({{"pid", JSValue(static_cast<double>(::getpid()))}, {"token", JSValue(makeUUID())}});
        std::string text = content.compact();
        text.push_back('\n');
        fs_->write(descriptor, appearance_store_detail::bytesOf(text));
        // The folder may have been swapped between its first look and the creation of the lock
        // file, which would leave the lock in a different folder.
        const CoreFileMetadata now = fs_->metadata(directory_);
        if (!now.isDirectory()) fail(AppearanceStoreError::notRegular);
        if (!appearance_store_detail::sameEntry(now, folder)) fail(AppearanceStoreError::changedSinceLoaded);
    } catch (const AppearanceStoreError&) {
        throw;
    } catch (...) {
        fail(AppearanceStoreError::couldNotSave);
    }
    body();
    release.release();
}

// `expected` is the state the caller read under the write guard; the document is placed only if
// the disk still matches it.
void AppearanceStore::write(const Appearance& document, const State& expected) const {
    const std::string bytes = encoded(document);
    // Uses the same limit as read(), so a document that would read back as damaged is refused
    // before the disk is touched.
    if (static_cast<std::int64_t>(bytes.size()) > maximumBytes) fail(AppearanceStoreError::tooLarge);

    fs_->makeDirectory(directory_);
    const CoreFileMetadata folder = fs_->metadata(directory_);
    if (!folder.isDirectory()) fail(AppearanceStoreError::notRegular);

    CoreDurableFile::Options options;
    options.temporaryName = CoreTemporaryFile::name(".appearance-", makeUUID());
    // A link never replaces a document that appeared meanwhile.
    if (expected.kind == Kind::missing) options.placement = CoreDurableFile::Placement::onlyIfAbsent;
    options.beforePlacing = [&](const std::string&) {
        const CoreFileMetadata now = fs_->metadata(directory_);
        if (!now.isDirectory()) fail(AppearanceStoreError::notRegular);
        if (!appearance_store_detail::sameEntry(now, folder)) fail(AppearanceStoreError::changedSinceLoaded);
        const State current = read();
        // Both are compared, since different kinds can share a revision.
        if (current.kind != expected.kind || current.snapshot.revision != expected.snapshot.revision)
            fail(AppearanceStoreError::changedSinceLoaded);
        // An unchanged state is not enough: these two kinds are never written over.
        if (expected.kind == Kind::unsafe || expected.kind == Kind::unavailable) fail(AppearanceStoreError::notRegular);
    };
    CoreDurableFile::write(*fs_, directory_, "appearance.json", bytes, options);
}

// Returns what is on disk and writes the defaults only when there is no file. If that write fails,
// the caller still gets a usable snapshot with an issue, not an exception.
AppearanceSnapshot AppearanceStore::get() {
    MutexLock guard(*lock_);
    State first = read();
    if (first.kind != Kind::missing) return std::move(first.snapshot);
    try {
        withWriteGuard([&] {
            // Another process may have created the file since the first read, so the decision is
            // made again under the guard.
            State again = read();
            if (again.kind == Kind::missing) write(defaults_, again);
        });
        // Reads again because the revision depends on the metadata of the file just placed.
        return read().snapshot;
    } catch (...) {
        // Whatever made the write fail, a file that exists by now takes precedence over the
        // defaults.
        State after = read();
        if (after.kind != Kind::missing) return std::move(after.snapshot);
        bool held = false;
        try {
            // Rethrows the exception of the outer handler to find its type; those caught within
            // read() have already been dealt with.
            throw;
        } catch (const AppearanceStoreError& failure) {
            held = failure.message() == AppearanceStoreError::lockHeld;
        } catch (...) {
        }
        return AppearanceSnapshot(
            defaults_, after.snapshot.revision, false, WirePresence<bool>(),
            std::string(held ? AppearanceStoreError::lockHeld : AppearanceStoreError::notAccessible));
    }
}

AppearanceSnapshot AppearanceStore::save(const JSONValue& params) {
    AppearanceDomain::SaveRequest request = AppearanceDomain::saveRequest(params);
    MutexLock guard(*lock_);
    std::optional<AppearanceSnapshot> result;
    withWriteGuard([&] {
        const State before = read();
        // Compared before the kind, so a caller with an old revision is told about the change
        // first.
        if (before.snapshot.revision != request.expectedRevision) fail(AppearanceStoreError::changedSinceLoaded);
        // A save replaces valid documents only; a missing one is left to get() and a damaged one
        // to recover().
        if (before.kind != Kind::valid) fail(AppearanceStoreError::notWritable);
        try {
            write(request.appearance, before);
        } catch (const AppearanceStoreError&) {
            throw;
        } catch (...) {
            fail(AppearanceStoreError::couldNotSave);
        }
        // Reads the file back: the document must be valid and equal to the one requested. The
        // snapshot returned carries the revision the next save has to quote.
        State after = read();
        if (after.kind != Kind::valid) fail(AppearanceStoreError::notVerified);
        if (!(after.snapshot.appearance == request.appearance)) fail(AppearanceStoreError::changedWhileSaving);
        result.emplace(std::move(after.snapshot));
    });
    // Set whenever this is reached, because the body either fills it or throws.
    return std::move(*result);
}

AppearanceSnapshot AppearanceStore::recover(const JSONValue& params) {
    const std::string expected = AppearanceDomain::recoveryRevision(params);
    MutexLock guard(*lock_);
    std::optional<AppearanceSnapshot> result;
    withWriteGuard([&] {
        const State before = read();
        if (before.snapshot.revision != expected) fail(AppearanceStoreError::changedSinceLoaded);
        // Without metadata the file could not be recognised again after the link.
        if (before.kind != Kind::damaged || !before.metadata) fail(AppearanceStoreError::onlyDamagedResets);
        const CoreFileMetadata damagedFile = *before.metadata;
        const std::string backup = SettingsFiles::joined(directory_, "appearance.backup-" + makeUUID() + ".json");
        // Every failure in this block, the specific ones from write() included, is reported as the
        // same failed reset.
        try {
            if (!fs_->metadata(directory_).isDirectory()) fail(AppearanceStoreError::resetFailed);
            if (read().snapshot.revision != expected) fail(AppearanceStoreError::resetFailed);
            // The backup is a second name of the damaged file, not a copy.
            fs_->link(path_, backup);
            if (!appearance_store_detail::sameDamagedFile(fs_->metadata(backup), damagedFile))
                fail(AppearanceStoreError::resetFailed);
            // The link changed the file's change time and with it the revision, so `expected` no
            // longer matches. The file is recognised by its stable fields instead, and this newer
            // state is what write() must compare against.
            const State current = read();
            if (current.kind != Kind::damaged ||
                !appearance_store_detail::sameDamagedFile(current.metadata, damagedFile))
                fail(AppearanceStoreError::resetFailed);
            write(defaults_, current);
        } catch (...) {
            fail(AppearanceStoreError::resetFailed);
        }
        // As in save, success is reported only once the defaults have been read back from disk.
        State after = read();
        if (after.kind != Kind::valid) fail(AppearanceStoreError::resetNotVerified);
        if (!(after.snapshot.appearance == defaults_)) fail(AppearanceStoreError::changedDuringReset);
        result.emplace(std::move(after.snapshot));
    });
    return std::move(*result);
}

// Takes the lock and lets it go at once, so it returns only after the operation that held it has
// finished.
void AppearanceStore::settled() { MutexLock guard(*lock_); }

}  // namespace orvane
