/*
 * Looks at a store's folder and sweeps it only if it is a directory; the metadata returned was
 * read before the sweep, so its times may predate removals.
 */
#include "CoreDomain/Ports/CoreStoreFolder.hpp"

namespace orvane {

std::optional<CoreFileMetadata> CoreStoreFolder::look(const CoreFileSystem& fileSystem, const std::string& folder,
                                                      CoreTemporaryFile::LegacyName legacy) {
    std::optional<CoreFileMetadata> metadata = fileSystem.metadataIfPresent(folder);
    // The sweep itself leaves another user's folder alone.
    if (metadata && metadata->isDirectory()) CoreTemporaryFile::sweepOnce(fileSystem, folder, legacy);
    return metadata;
}

}  // namespace orvane
