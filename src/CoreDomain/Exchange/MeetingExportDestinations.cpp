#include "CoreDomain/Exchange/MeetingExportDestinations.hpp"

#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <optional>
#include <vector>

namespace orvane {

namespace {

// The note's name for a temporary of the rule: without the leading ".", so
// that no sweep of the notes' folder takes it before it is read.
std::optional<std::string> noteName(std::string_view temporaryName) {
    if (!CoreTemporaryFile::writerOf(temporaryName)) return std::nullopt;
    return std::string(temporaryName.substr(1));
}

// The destination a note holds: an absolute path and a line feed, nothing
// else; a note cut short by a kill holds none, and no temporary was made after it.
std::optional<std::string> destinationOf(const CoreFileSystem& fileSystem, const std::string& path) {
    const std::int32_t descriptor = fileSystem.openRead(path);
    std::vector<std::uint8_t> bytes;
    try {
        bytes = fileSystem.read(descriptor, MeetingExportDestinations::maximumNoteBytes);
    } catch (...) {
        closeQuietly(fileSystem, descriptor);
        throw;
    }
    closeQuietly(fileSystem, descriptor);
    std::string text(bytes.begin(), bytes.end());
    if (text.size() < 3 || text.size() >= MeetingExportDestinations::maximumNoteBytes || text.front() != '/' ||
        text.back() != '\n' || text.find('\0') != std::string::npos)
        return std::nullopt;
    text.pop_back();
    if (text.find('\n') != std::string::npos) return std::nullopt;
    return text;
}

}  // namespace

void MeetingExportDestinations::note(const CoreFileSystem& fileSystem, const std::string& destination,
                                     std::string_view temporaryName) const {
    const std::optional<std::string> name = noteName(temporaryName);
    if (!name) throw CoreFileError(CoreFileError::unavailable);
    try {
        fileSystem.makeDirectory(folder_);
    } catch (const CoreFileError&) {
        throw;
    } catch (...) {
        throw CoreFileError(CoreFileError::unavailable);
    }
    CoreDurableFile::Options options;
    options.placement = CoreDurableFile::Placement::onlyIfAbsent;
    CoreDurableFile::write(fileSystem, folder_, *name, destination + "\n", options);
}

void MeetingExportDestinations::forget(const CoreFileSystem& fileSystem,
                                       std::string_view temporaryName) const noexcept {
    try {
        if (const std::optional<std::string> name = noteName(temporaryName)) fileSystem.remove(folder_ + "/" + *name);
    } catch (...) {
        // Left behind, the next start sweeps its folder once more and removes it.
    }
}

void MeetingExportDestinations::settle(const CoreFileSystem& fileSystem) const noexcept {
    const auto* directories = dynamic_cast<const CoreDirectoryFileSystem*>(&fileSystem);
    if (directories == nullptr) return;
    try {
        const std::optional<CoreFileMetadata> seen = fileSystem.metadataIfPresent(folder_);
        if (!seen || !seen->isDirectory() || seen->owner != fileSystem.userID()) return;
        for (const std::string& name : directories->entries(folder_)) {
            try {
                const std::string temporary = "." + name;
                const auto writer = CoreTemporaryFile::writerOf(temporary);
                if (!writer || CoreTemporaryFile::running(*writer)) continue;
                const std::string path = folder_ + "/" + name;
                if (!fileSystem.metadata(path).isRegular()) continue;
                // The one temporary the note names goes, and nothing else of the user's folder. Kept
                // (a shared disk not yet quiet), the next start looks again.
                if (const std::optional<std::string> destination = destinationOf(fileSystem, path);
                    destination && !CoreTemporaryFile::removeLeft(fileSystem, *destination, temporary))
                    continue;
                fileSystem.remove(path);
            } catch (...) {
                // Unreadable or gone meanwhile: the next start looks again.
            }
        }
    } catch (...) {
    }
}

}  // namespace orvane
