#include "CoreDomain/Exchange/MeetingExportFile.hpp"

#include <optional>
#include <span>

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Exchange/ExchangePaths.hpp"
#include "CoreDomain/Exchange/MeetingExportError.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::MeetingExportFile {

namespace {

bool within(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

MeetingExportError protectedFolder() {
    return MeetingExportError(
        "Save the export outside Orvane's recordings and application-data folders. Original meeting files cannot be "
        "replaced.");
}

}  // namespace

std::string write(const CoreMediaFileSystem& fileSystem, const std::string& filePath, const std::string& extension,
                  const std::vector<std::string>& protectedDirectories, const std::function<std::string()>& contents) {
    if (filePath.empty() || filePath.front() != '/' ||
        JSText::toLowerCase(ExchangePaths::extname(filePath)) != "." + extension) {
        throw MeetingExportError("Choose a new ." + extension + " file for this export.");
    }
    const std::string folder = fileSystem.canonicalPath(ExchangePaths::dirname(filePath));
    const std::string target = ExchangePaths::resolve(folder + "/" + ExchangePaths::basename(filePath));
    const std::string textual = ExchangePaths::resolve(filePath);

    for (const std::string& directory : protectedDirectories) {
        std::vector<std::string> candidates{ExchangePaths::resolve(directory)};
        try {
            candidates.push_back(fileSystem.canonicalPath(directory));
        } catch (const CoreFileError& error) {
            // A protected folder that does not exist yet still protects its text.
            if (error.code() != CoreFileError::notFound) throw;
        }
        for (const std::string& candidate : candidates) {
            if (candidate == "/" || within(target, candidate) || within(textual, candidate)) throw protectedFolder();
        }
    }

    contents();

    std::int32_t descriptor = -1;
    try {
        descriptor = fileSystem.createExclusive(target);
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::exists) {
            throw MeetingExportError(
                "A file already exists at that location. Choose a different filename; existing files are never "
                "replaced.");
        }
        throw;
    }

    std::optional<CoreFileMetadata> created;
    bool closed = false;
    try {
        created = fileSystem.metadata(descriptor);
        if (fileSystem.canonicalPath(ExchangePaths::dirname(filePath)) != folder ||
            fileSystem.canonicalPath(ExchangePaths::dirname(target)) != folder) {
            throw MeetingExportError("The destination folder changed. Choose the export location again.");
        }
        const std::string text = contents();
        fileSystem.write(descriptor, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        fileSystem.sync(descriptor);
        closed = true;  // a failed close is not retried
        fileSystem.close(descriptor);
    } catch (...) {
        if (!closed) {
            try {
                fileSystem.close(descriptor);
            } catch (...) {
            }
        }
        if (created) {
            try {
                const CoreFileMetadata now = fileSystem.metadata(target);
                if (now.device == created->device && now.inode == created->inode) fileSystem.remove(target);
            } catch (...) {
            }
        }
        throw;
    }
    return ExchangePaths::basename(target);
}

}  // namespace orvane::MeetingExportFile
