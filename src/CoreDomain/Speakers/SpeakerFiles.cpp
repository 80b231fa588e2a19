/*
 * Deletes folder trees depth first and starts the writeback of long files in large stretches, all
 * through the caller's file system; the progress of a writeback lives in the caller's writtenBack.
 */
#include "CoreDomain/Speakers/SpeakerFiles.hpp"

#include <vector>

#include "CoreDomain/Ports/CoreFileSystem.hpp"

namespace orvane::SpeakerFiles {

bool removeTree(const std::string& path, const CoreMediaFileSystem& fileSystem) noexcept {
    try {
        const std::vector<std::string> names = fileSystem.entries(path);
        for (const std::string& name : names) {
            const std::string child = path + "/" + name;
            if (fileSystem.metadata(child).isDirectory()) {
                if (!removeTree(child, fileSystem)) return false;
            } else {
                // Spool and helper files run to hundreds of megabytes.
                fileSystem.removeFreeingLater(child);
            }
        }
        // The folder goes last, once its entries are gone; an early false leaves the rest in
        // place.
        fileSystem.removeDirectory(path);
        return true;
    } catch (...) {
        return false;
    }
}

void writeBack(const CoreMediaFileSystem& fileSystem, std::int32_t descriptor, std::int64_t& writtenBack,
               std::int64_t end) noexcept {
    constexpr std::int64_t writebackBytes = 8'388'608;
    // A gap of 8,388,607 bytes still waits for more.
    if (end - writtenBack < writebackBytes) return;
    fileSystem.startWriteback(descriptor, writtenBack, end - writtenBack);
    writtenBack = end;
}

}  // namespace orvane::SpeakerFiles
