#include "CoreDomain/CoreFileSystem.hpp"

namespace orvane {

CoreFileSystem::~CoreFileSystem() = default;
CoreDirectoryFileSystem::~CoreDirectoryFileSystem() = default;
CoreMediaFileSystem::~CoreMediaFileSystem() = default;
CoreAppendFileSystem::~CoreAppendFileSystem() = default;
CoreProcessFileSystem::~CoreProcessFileSystem() = default;

} // namespace orvane
