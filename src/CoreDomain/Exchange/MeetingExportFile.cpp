#include "CoreDomain/Exchange/MeetingExportFile.hpp"
#include "CoreDomain/Exchange/MeetingExportDestinations.hpp"

#include <set>

#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Exchange/ExchangePaths.hpp"
#include "CoreDomain/Exchange/MeetingExportError.hpp"
#include "CoreJS/JSText.hpp"

#include <algorithm>
#include <string_view>

namespace orvane::MeetingExportFile {

namespace {

// Deeper than any path the system can name.
constexpr int mostFolderLevels = 4096;

constexpr std::string_view temporaryPrefix = ".export-";

// An export's temporary as this writer names it: the prefix, a counter, then
// the writer. The user's own files of the naming rule are not ours.
bool isTemporary(std::string_view name) {
    if (!name.starts_with(temporaryPrefix) || !CoreTemporaryFile::writerOf(name)) return false;
    const std::size_t mark = name.rfind(".orvane-");
    if (mark == std::string_view::npos || mark <= temporaryPrefix.size()) return false;
    const std::string_view counter = name.substr(temporaryPrefix.size(), mark - temporaryPrefix.size());
    return std::all_of(counter.begin(), counter.end(), [](char c) { return c >= '0' && c <= '9'; });
}

using Identity = std::pair<std::uint64_t, std::uint64_t>;

Identity identityOf(const CoreFileMetadata& metadata) { return {metadata.device, metadata.inode}; }

bool within(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

MeetingExportError protectedFolder() {
    return MeetingExportError(
        "Save the export outside Orvane's recordings and application-data folders. Original meeting files cannot be "
        "replaced.");
}

// Closes the descriptor it holds on every way out.
struct Held {
    Held(const CoreFileSystem& fileSystem, std::int32_t descriptor) : fileSystem(fileSystem), descriptor(descriptor) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { replace(-1); }
    void replace(std::int32_t next) {
        if (descriptor >= 0) closeQuietly(fileSystem, descriptor);
        descriptor = next;
    }
    const CoreFileSystem& fileSystem;
    std::int32_t descriptor;
};

// Whether the folder held open, or any folder above it as the system walks
// up, is one of `guarded`: what the kernel opens, whatever the path text says.
bool insideGuarded(const CoreDirectoryFileSystem& fileSystem, std::int32_t folder, const std::set<Identity>& guarded) {
    Held above(fileSystem, -1);
    std::int32_t current = folder;
    Identity seen = identityOf(fileSystem.metadata(current));
    for (int level = 0; level < mostFolderLevels; ++level) {
        if (guarded.contains(seen)) return true;
        const std::int32_t parent = fileSystem.openParentFolder(current);
        above.replace(parent);
        current = parent;
        const Identity next = identityOf(fileSystem.metadata(current));
        if (next == seen) return false;  // ".." of the root is the root
        seen = next;
    }
    throw CoreFileError(CoreFileError::unavailable);
}

}  // namespace

std::string write(const CoreMediaFileSystem& fileSystem, const std::string& filePath, const std::string& extension,
                  const std::vector<std::string>& protectedDirectories, const std::function<std::string()>& contents,
                  const MeetingExportDestinations* destinations) {
    const MeetingExportError invalid("Choose a new ." + extension + " file for this export.");
    if (filePath.empty() || filePath.front() != '/' ||
        JSText::toLowerCase(ExchangePaths::extname(filePath)) != "." + extension) {
        throw invalid;
    }
    // A "/" that a combining mark joins is no separator to the path rules,
    // but the kernel splits there: such a name would land in another folder.
    const std::string name = ExchangePaths::basename(filePath);
    if (name.find('/') != std::string::npos) throw invalid;

    // The file is created in the folder held open here, so protection is
    // decided on that folder and not on any text naming it.
    const std::string folder = fileSystem.canonicalPath(ExchangePaths::dirname(filePath));
    const std::int32_t opened = fileSystem.openFolder(folder);
    if (opened < 0) throw CoreFileError(CoreFileError::unavailable);
    const Held folderHeld(fileSystem, opened);
    const std::string target = ExchangePaths::resolve(folder + "/" + name);
    const std::string textual = ExchangePaths::resolve(filePath);

    std::set<Identity> guarded;
    for (const std::string& directory : protectedDirectories) {
        std::vector<std::string> candidates{ExchangePaths::resolve(directory)};
        try {
            const std::string canonical = fileSystem.canonicalPath(directory);
            candidates.push_back(canonical);
            guarded.insert(identityOf(fileSystem.metadata(canonical)));
        } catch (const CoreFileError& error) {
            // A protected folder that does not exist yet still protects its text.
            if (error.code() != CoreFileError::notFound) throw;
        }
        for (const std::string& candidate : candidates) {
            if (candidate == "/" || within(target, candidate) || within(textual, candidate)) throw protectedFolder();
        }
    }
    if (insideGuarded(fileSystem, opened, guarded)) throw protectedFolder();

    contents();

    const MeetingExportError exists(
        "A file already exists at that location. Choose a different filename; existing files are never replaced.");
    // The export is written beside its name and given it in one step that
    // never replaces anything, so a kill leaves the name as it was or the
    // whole export; what a killed export left beside it goes once its writer
    // is gone, and nothing else of the user's folder.
    CoreTemporaryFile::sweepOwnOnce(fileSystem, folder, isTemporary);
    if (fileSystem.metadataBelowIfPresent(opened, name)) throw exists;
    const std::string text = contents();
    const std::string temporary = CoreTemporaryFile::name(temporaryPrefix);
    // Noted first, so that a kill from here on leaves a note the next start
    // sweeps by. A profile that cannot take the note does not stop the export:
    // its leftover then waits for the next export into this folder.
    struct Noted {
        const CoreFileSystem& fileSystem;
        const MeetingExportDestinations* destinations;
        const std::string& temporary;
        ~Noted() {
            if (destinations != nullptr) destinations->forget(fileSystem, temporary);
        }
    } noted{fileSystem, destinations, temporary};
    if (destinations != nullptr) {
        try {
            destinations->note(fileSystem, folder, temporary);
        } catch (...) {
            noted.destinations = nullptr;
        }
    }
    CoreDurableFile::Options options;
    options.placement = CoreDurableFile::Placement::onlyIfAbsent;
    options.temporaryName = temporary;
    options.openedFolder = opened;
    options.sweepFolder = false;
    options.afterCreating = [&](std::int32_t) {
        if (fileSystem.canonicalPath(ExchangePaths::dirname(filePath)) != folder ||
            fileSystem.canonicalPath(ExchangePaths::dirname(target)) != folder) {
            throw MeetingExportError("The destination folder changed. Choose the export location again.");
        }
    };
    try {
        CoreDurableFile::write(fileSystem, folder, name, text, options);
    } catch (const CoreDurableFile::Failure& failure) {
        if (failure.step() == CoreDurableFile::Step::place && failure.code() == CoreFileError::exists) throw exists;
        throw;
    }
    return name;
}

}  // namespace orvane::MeetingExportFile
