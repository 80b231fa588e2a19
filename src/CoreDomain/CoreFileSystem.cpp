/*
 * Gives the file system classes their destructors, and a base renameExclusive that renames nothing
 * and throws CoreFileError::unavailable, so exclusive renaming works only where a class overrides
 * it.
 */
#include "CoreDomain/CoreFileSystem.hpp"

namespace orvane {

CoreFileSystem::~CoreFileSystem() = default;
CoreDirectoryFileSystem::~CoreDirectoryFileSystem() = default;

void CoreDirectoryFileSystem::renameExclusive(const std::string&, const std::string&) const {
    throw CoreFileError(CoreFileError::unavailable);
}
CoreMediaFileSystem::~CoreMediaFileSystem() = default;
CoreAppendFileSystem::~CoreAppendFileSystem() = default;
CoreProcessFileSystem::~CoreProcessFileSystem() = default;

} // namespace orvane
