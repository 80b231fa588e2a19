/*
 * Gives the import its checked file steps: taking a folder's identity, making folders, and copying
 * planned files while watching for replacements. importDirectory resolves and makes the root
 * first, then creates the staging folders, copies each planned file with copy, and ends with
 * assertSourceUnchanged. The steps share no mutable state of their own; what they make is appended
 * to the caller's created and owned lists, which the caller walks backwards to clean up after a
 * failure.
 */
#include "CoreDomain/Exchange/MeetingImport.hpp"

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>
#include <utility>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Exchange/ExchangePaths.hpp"
#include "CoreDomain/Exchange/MeetingImportError.hpp"

namespace orvane {

namespace {

// Inode numbers repeat across devices, so only the pair identifies a file.
bool sameIdentity(const CoreFileMetadata& a, const CoreFileMetadata& b) {
    return a.device == b.device && a.inode == b.inode;
}

// Identity plus what a write to the file would move.
bool sameContent(const CoreFileMetadata& a, const CoreFileMetadata& b) {
    return sameIdentity(a, b) && a.size == b.size && a.modifiedMs == b.modifiedMs && a.changedMs == b.changedMs;
}

// Runs on error paths, where a throwing close would replace the failure already on its way to the
// caller.
void closeQuietly(const CoreMediaFileSystem& fileSystem, std::int32_t descriptor) noexcept {
    try {
        fileSystem.close(descriptor);
    } catch (...) {
    }
}

}  // namespace

std::string MeetingImport::join(const std::string& folder, const std::string& name) {
    return ExchangePaths::resolve(folder + "/" + name);
}

// The identity is read on both sides of the path resolution, so the canonical path and the
// returned stats belong to the same folder. A folder swapped in between is refused as changed.
MeetingImport::DirectorySnapshot MeetingImport::readDirectory(const std::string& path) const {
    const CoreFileMetadata first = fileSystem->metadata(path);
    if (!first.isDirectory()) throw MeetingImportError::folderFormat();
    std::string canonical = fileSystem->canonicalPath(path);
    CoreFileMetadata again = fileSystem->metadata(path);
    if (!again.isDirectory() || !sameIdentity(first, again)) throw MeetingImportError::changed();
    return DirectorySnapshot{path, std::move(canonical), again};
}

void MeetingImport::checkDirectory(const DirectorySnapshot& earlier) const {
    const DirectorySnapshot now = readDirectory(earlier.path);
    if (now.canonical != earlier.canonical || !sameIdentity(now.stats, earlier.stats))
        throw MeetingImportError::changed();
}

// Climbs to the nearest existing ancestor, then puts the missing names back. With /a a link to /x
// and nothing below it, /a/b/c collects c, then b, and gives /x/b/c. The import needs this before
// the root exists, to see whether it would lie inside the source.
std::string MeetingImport::prospectiveCanonical(const std::string& path) const {
    std::string current = ExchangePaths::resolve(path);
    std::vector<std::string> missing;
    for (;;) {
        try {
            std::string result = fileSystem->canonicalPath(current);
            for (auto name = missing.rbegin(); name != missing.rend(); ++name) result = join(result, *name);
            return result;
        } catch (const CoreFileError& error) {
            // Only a missing path may be climbed past; the stop at "/" keeps the loop finite,
            // since its parent is no higher.
            if (error.code() != CoreFileError::notFound || current == "/") throw;
        }
        missing.push_back(ExchangePaths::basename(current));
        current = ExchangePaths::dirname(current);
    }
}

void MeetingImport::makeRoot() const {
    try {
        fileSystem->makeDirectory(rootDirectory);
    } catch (const CoreFileError&) {
        throw;
    } catch (const MeetingImportError&) {
        throw;
    } catch (const std::system_error& error) {
        // Permission errors keep their own code because importDirectory turns only denied into the
        // message about folder access; the rest ends as the general one.
        const int code = error.code().value();
        throw CoreFileError((code == EACCES || code == EPERM) ? CoreFileError::denied : CoreFileError::unavailable);
    } catch (...) {
        throw CoreFileError(CoreFileError::unavailable);
    }
}

void MeetingImport::requireAbsent(const std::string& path) const {
    try {
        fileSystem->metadata(path);
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::notFound) return;
        throw;
    }
    // Reached only when the metadata read succeeded, so something of any kind already has the
    // name.
    throw MeetingImportError::exists();
}

MeetingImport::DirectorySnapshot MeetingImport::createDirectory(const DirectorySnapshot& parent,
                                                                const std::string& name,
                                                                std::vector<DirectorySnapshot>& created) const {
    // The parent is checked before and after, so a parent replaced while the folder was being made
    // is noticed.
    checkDirectory(parent);
    const std::string path = join(parent.path, name);
    fileSystem->createDirectory(path);
    created.push_back(readDirectory(path));
    checkDirectory(parent);
    return created.back();
}

// The caller owns the returned descriptor and must close it; on a throw it is already closed.
std::int32_t MeetingImport::openSource(const FileSnapshot& file) const {
    checkDirectory(file.directory);
    const std::int32_t descriptor = fileSystem->openRead(join(file.directory.path, file.name));
    try {
        const CoreFileMetadata stats = fileSystem->metadata(descriptor);
        // Checked on the open descriptor, not the path, so the answer is about the very file that
        // will be read. A link count other than 1 means the file has another name elsewhere.
        if (!stats.isRegular() || stats.links != 1 || stats.size > file.maximumBytes || !sameContent(stats, file.stats))
            throw MeetingImportError::changed();
    } catch (...) {
        closeQuietly(*fileSystem, descriptor);
        throw;
    }
    return descriptor;
}

void MeetingImport::copy(const FileSnapshot& file, const DirectorySnapshot& directory, std::vector<OwnedFile>& owned,
                         const std::optional<std::string>& replacement) const {
    const std::int32_t source = openSource(file);
    std::int32_t target = -1;
    try {
        checkDirectory(directory);
        const std::string targetPath = join(directory.path, file.name);
        target = fileSystem->createExclusive(targetPath);
        // Recorded before the first byte is written, so cleanup also finds a half-written copy.
        owned.push_back(OwnedFile{targetPath, fileSystem->metadata(target), directory});

        if (replacement) {
            fileSystem->write(
                target, std::span(reinterpret_cast<const std::uint8_t*>(replacement->data()), replacement->size()), 0);
        } else {
            std::int64_t position = 0;
            while (position < file.stats.size) {
                if (stopped()) throw MeetingImportError::stopped();
                // A file of 600,000 bytes takes reads of 262,144, 262,144 and 75,712 bytes; a
                // shorter read only means another round, as the position moves by what arrived.
                const std::vector<std::uint8_t> chunk =
                    fileSystem->read(source, std::min(file.stats.size - position, copyChunkBytes), position);
                // No bytes before the planned size means the file shrank; without this the loop
                // would not end.
                if (chunk.empty()) throw MeetingImportError::changed();
                fileSystem->write(target, chunk, position);
                position += static_cast<std::int64_t>(chunk.size());
            }
        }
        if (!sameContent(fileSystem->metadata(source), file.stats)) throw MeetingImportError::changed();
        fileSystem->sync(target);
        // Cleared before closing, so a failure in the check below cannot close the same descriptor
        // twice.
        const std::int32_t closing = std::exchange(target, -1);
        closeQuietly(*fileSystem, closing);
        checkDirectory(directory);
    } catch (...) {
        if (target >= 0) closeQuietly(*fileSystem, target);
        closeQuietly(*fileSystem, source);
        throw;
    }
    closeQuietly(*fileSystem, source);
}

void MeetingImport::assertSourceUnchanged(const Plan& plan) const {
    for (const DirectorySnapshot& directory : plan.directories) {
        const CoreFileMetadata first = fileSystem->metadata(directory.path);
        if (!first.isDirectory()) throw MeetingImportError::folderFormat();
        const std::string canonical = fileSystem->canonicalPath(directory.path);
        const CoreFileMetadata second = fileSystem->metadata(directory.path);
        if (!second.isDirectory() || !sameIdentity(first, second)) throw MeetingImportError::changed();
        const CoreFileMetadata third = fileSystem->metadata(directory.path);
        // Stricter than checkDirectory: size and times count too, so an entry added to or removed
        // from a source folder since the inspection is noticed.
        if (canonical != directory.canonical || !sameContent(third, directory.stats))
            throw MeetingImportError::changed();
    }
    for (const FileSnapshot& file : plan.files) {
        if (!sameContent(fileSystem->metadata(join(file.directory.path, file.name)), file.stats))
            throw MeetingImportError::changed();
    }
}

}  // namespace orvane
