#include <map>
#include <optional>
#include <vector>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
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
    std::optional<MeetingImport::DirectorySnapshot> publishedFolder;
    bool published = false;

    bool spared(const std::string& path) const {
        if (!published || !publishedFolder) return false;
        const std::string& folder = publishedFolder->path;
        return folder == "/" || path == folder ||
               (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                path[folder.size()] == '/');
    }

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

    // Never fails: a port failure only skips its item.
    void cleanUp() const noexcept {
        for (auto file = owned.rbegin(); file != owned.rend(); ++file) {
            if (spared(file->path)) continue;
            try {
                if (!unchanged(file->directory)) continue;
                const CoreFileMetadata now = fileSystem.metadata(file->path);
                if (now.device == file->stats.device && now.inode == file->stats.inode) fileSystem.remove(file->path);
            } catch (...) {
            }
        }
        for (auto folder = created.rbegin(); folder != created.rend(); ++folder) {
            if (spared(folder->path)) continue;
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
    ImportTrail trail{*fileSystem, {}, {}, std::nullopt, false};
    try {
        if (sourceDirectory.empty() || sourceDirectory.front() != '/' ||
            !JSText::isUUID(ExchangePaths::basename(sourceDirectory)))
            throw MeetingImportError::folderFormat();
        const DirectorySnapshot source = readDirectory(sourceDirectory);
        if (insideSource(source.canonical, prospectiveCanonical(rootDirectory))) throw MeetingImportError::inside();
        makeRoot();
        const DirectorySnapshot root = readDirectory(rootDirectory);
        if (insideSource(source.canonical, root.canonical)) throw MeetingImportError::inside();
        requireAbsent(join(root.path, ExchangePaths::basename(source.path)));

        const Plan plan = inspectSource(source);

        const DirectorySnapshot staging = createDirectory(root, ".meeting-import-" + makeID(), trail.created);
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
        try {
            trail.publishedFolder = createDirectory(root, plan.id, trail.created);
        } catch (const CoreFileError& error) {
            if (error.code() == CoreFileError::exists) throw MeetingImportError::exists();
            throw;
        }
        const std::map<std::string, DirectorySnapshot> published = makeFolders(*trail.publishedFolder);

        // The manifest last: a folder without it is no meeting to the library.
        std::vector<const FileSnapshot*> order;
        for (const FileSnapshot& file : plan.files)
            if (file.name != "manifest.json") order.push_back(&file);
        for (const FileSnapshot& file : plan.files)
            if (file.name == "manifest.json") order.push_back(&file);
        for (const FileSnapshot* file : order) {
            const std::string key = keyOf(*file);
            const DirectorySnapshot& from = staged.at(key);
            const DirectorySnapshot& to = published.at(key);
            checkDirectory(root);
            checkDirectory(from);
            checkDirectory(to);
            const std::string fromPath = join(from.path, file->name);
            const std::string toPath = join(to.path, file->name);
            const CoreFileMetadata stats = fileSystem->metadata(fromPath);
            fileSystem->link(fromPath, toPath);
            trail.owned.push_back(OwnedFile{toPath, stats, to});
            fileSystem->remove(fromPath);
        }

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
