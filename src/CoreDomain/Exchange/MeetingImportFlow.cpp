#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Library/MeetingImportLeftovers.hpp"
#include "CoreDomain/Exchange/ExchangePaths.hpp"
#include "CoreDomain/Exchange/MeetingImport.hpp"
#include "CoreDomain/Exchange/MeetingImportError.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

// What one import made, removed again unless the meeting was published.
struct ImportTrail {
    const CoreMediaFileSystem& fileSystem;
    std::vector<MeetingImport::OwnedFile> owned;
    std::vector<MeetingImport::DirectorySnapshot> created;
    // The staged meeting folder once it was renamed to the meeting's name.
    std::optional<MeetingImport::DirectorySnapshot> staged;
    std::optional<std::string> publishedPath;
    bool published = false;

    // Still the folder the import looked at: same canonical path and identity.
    bool unchanged(const MeetingImport::DirectorySnapshot& folder) const {
        const CoreFileMetadata first = fileSystem.metadata(folder.path);
        if (!first.isDirectory()) return false;
        const std::string canonical = fileSystem.canonicalPath(folder.path);
        const CoreFileMetadata again = fileSystem.metadata(folder.path);
        return again.isDirectory() && again.device == first.device && again.inode == first.inode &&
               canonical == folder.canonical && again.device == folder.stats.device &&
               again.inode == folder.stats.inode;
    }

    // A meeting that was renamed into place but failed its final read goes
    // back into the staging folder, to be removed with it.
    void unpublish() const noexcept {
        if (published || !staged || !publishedPath) return;
        try {
            const CoreFileMetadata now = fileSystem.metadata(*publishedPath);
            if (!now.isDirectory() || now.device != staged->stats.device || now.inode != staged->stats.inode) return;
            try {
                fileSystem.renameExclusive(*publishedPath, staged->path);
            } catch (const CoreFileError& error) {
                if (!CoreDurableFile::refusesExclusiveRename(error)) throw;
                fileSystem.rename(*publishedPath, staged->path);
            }
        } catch (...) {
        }
    }

    // Never fails: a port failure only skips its item. After a publication
    // the staged paths are gone but for the emptied staging folder.
    void cleanUp() const noexcept {
        unpublish();
        for (auto file = owned.rbegin(); file != owned.rend(); ++file) {
            try {
                if (!unchanged(file->directory)) continue;
                const CoreFileMetadata now = fileSystem.metadata(file->path);
                if (now.device == file->stats.device && now.inode == file->stats.inode) fileSystem.remove(file->path);
            } catch (...) {
            }
        }
        for (auto folder = created.rbegin(); folder != created.rend(); ++folder) {
            try {
                if (unchanged(*folder)) fileSystem.removeDirectory(folder->path);
            } catch (...) {
            }
        }
    }
};

bool insideSource(const std::string& sourceCanonical, const std::string& root) {
    return sourceCanonical == "/" || root == sourceCanonical ||
           (root.size() > sourceCanonical.size() && root.compare(0, sourceCanonical.size(), sourceCanonical) == 0 &&
            root[sourceCanonical.size()] == '/');
}

}  // namespace

JSValue MeetingImport::importDirectory(const std::string& sourceDirectory) const {
    if (rootDirectory.empty() || rootDirectory.front() != '/') throw MeetingImportError::notAbsolute();
    ImportTrail trail{*fileSystem, {}, {}, std::nullopt, std::nullopt, false};
    try {
        if (sourceDirectory.empty() || sourceDirectory.front() != '/' ||
            !JSText::isUUID(ExchangePaths::basename(sourceDirectory)))
            throw MeetingImportError::folderFormat();
        const DirectorySnapshot source = readDirectory(sourceDirectory);
        if (insideSource(source.canonical, prospectiveCanonical(rootDirectory))) throw MeetingImportError::inside();
        makeRoot();
        const DirectorySnapshot root = readDirectory(rootDirectory);
        if (insideSource(source.canonical, root.canonical)) throw MeetingImportError::inside();
        // A killed import's leftovers would refuse this one.
        MeetingImportLeftovers::settle(*fileSystem, root.path, fileSystem->entries(root.path));
        requireAbsent(join(root.path, ExchangePaths::basename(source.path)));

        const Plan plan = inspectSource(source);

        // Named as a temporary of this process, so that what a kill leaves is
        // known to be no one's once the process is gone.
        const DirectorySnapshot staging = createDirectory(
            root, CoreTemporaryFile::name(MeetingImportLeftovers::stagingPrefix, makeID()), trail.created);
        // Folder keys are paths inside the meeting folder; a parent comes
        // before its children, so each parent exists when its child is made.
        const auto makeFolders = [&](const DirectorySnapshot& meeting) {
            std::map<std::string, DirectorySnapshot> folders{{"", meeting}};
            for (const std::string& key : plan.artifactDirectories) {
                const std::size_t slash = key.rfind('/');
                const std::string parent = slash == std::string::npos ? std::string() : key.substr(0, slash);
                folders.emplace(key, createDirectory(folders.at(parent), ExchangePaths::basename(key), trail.created));
            }
            return folders;
        };
        std::map<std::string, std::string> keys{{source.path, ""}};
        for (std::size_t i = 0; i < plan.artifactDirectories.size(); ++i)
            keys.emplace(plan.directories.at(i + 1).path, plan.artifactDirectories[i]);
        const auto keyOf = [&](const FileSnapshot& file) { return keys.at(file.directory.path); };
        const std::map<std::string, DirectorySnapshot> staged =
            makeFolders(createDirectory(staging, plan.id, trail.created));
        for (const FileSnapshot& file : plan.files) {
            const std::string key = keyOf(file);
            if (stopped()) throw MeetingImportError::stopped();
            checkDirectory(root);
            const bool manifest = key.empty() && file.name == "manifest.json";
            copy(file, staged.at(key), trail.owned,
                 manifest ? std::optional<std::string>(plan.importedManifest) : std::nullopt);
        }
        assertSourceUnchanged(plan);

        const JSValue entry = validateStagedMeeting(staging.canonical, plan);

        if (stopped()) throw MeetingImportError::stopped();
        checkDirectory(root);
        // The complete staged meeting takes its name in one rename that never
        // replaces anything: a kill leaves it whole or not there at all.
        const DirectorySnapshot& stagedMeeting = staged.at("");
        checkDirectory(staging);
        checkDirectory(stagedMeeting);
        const std::string target = join(root.path, plan.id);
        try {
            CoreDurableFile::renameFolderIfAbsent(*fileSystem, stagedMeeting.path, target);
        } catch (const CoreFileError& error) {
            if (error.code() == CoreFileError::exists) throw MeetingImportError::exists();
            throw;
        }
        trail.staged = stagedMeeting;
        trail.publishedPath = target;
        const DirectorySnapshot publishedFolder = readDirectory(target);
        if (publishedFolder.canonical != join(root.canonical, plan.id) ||
            publishedFolder.stats.device != stagedMeeting.stats.device ||
            publishedFolder.stats.inode != stagedMeeting.stats.inode)
            throw MeetingImportError::changed();
        CoreDurableFile::syncPlacedFolder(*fileSystem, root.path, target);

        const JSValue saved = savedMeeting(plan.id);
        const auto same = [&](const char* key) {
            const JSValue* a = saved[key];
            const JSValue* b = entry[key];
            return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
        };
        if (!same("id") || !same("transcriptStatus")) throw MeetingImportError::changed();

        trail.published = true;
        trail.cleanUp();
        return entry;
    } catch (const MeetingImportError&) {
        trail.cleanUp();
        throw;
    } catch (const CoreFileError& error) {
        trail.cleanUp();
        if (error.code() == CoreFileError::denied) throw MeetingImportError::denied();
        throw MeetingImportError::general();
    } catch (...) {
        trail.cleanUp();
        throw MeetingImportError::general();
    }
}

}  // namespace orvane
