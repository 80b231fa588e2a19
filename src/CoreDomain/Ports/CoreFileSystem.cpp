/*
 * Holds the defaults a file-system port falls back on for calls it does not provide. Most refuse
 * with `unavailable` and no system error number. The others go through a more basic call of the
 * same port, or answer with a value that promises nothing.
 */
#include "CoreDomain/Ports/CoreFileSystem.hpp"

namespace orvane {

CoreFileSystem::~CoreFileSystem() = default;

// Only `notFound` becomes an empty answer. A `denied` or `unavailable` look is rethrown, so a file
// that could not be looked at is not taken for an absent one.
std::optional<CoreFileMetadata> CoreFileSystem::metadataIfPresent(const std::string& path) const {
    try {
        return metadata(path);
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::notFound) return std::nullopt;
        throw;
    }
}
// The expected size is ignored here and only the maximum bounds the read. For a file seen with 10
// bytes, CoreFileReread asks for up to 11, so an extra byte shows that it grew.
std::vector<std::uint8_t> CoreFileSystem::readExpecting(std::int32_t descriptor, std::int64_t maximumBytes,
                                                        std::int64_t) const {
    return read(descriptor, maximumBytes);
}

std::int32_t CoreFileSystem::openReadWrite(const std::string&) const {
    throw CoreFileError(CoreFileError::unavailable);
}

// Throws instead of returning false, so a port without locks is not mistaken for a lock that was
// not obtained.
bool CoreFileSystem::tryLock(std::int32_t) const { throw CoreFileError(CoreFileError::unavailable); }

bool CoreFileSystem::locksBindEveryWriter(std::int32_t) const noexcept { return false; }

CoreDirectoryFileSystem::~CoreDirectoryFileSystem() = default;

// Does not fall back to a plain rename, which could replace an existing entry.
void CoreDirectoryFileSystem::renameExclusive(const std::string&, const std::string&) const {
    throw CoreFileError(CoreFileError::unavailable);
}

void CoreDirectoryFileSystem::renameExclusiveBelow(std::int32_t, const std::string&, const std::string&) const {
    throw CoreFileError(CoreFileError::unavailable);
}

// The whole folder is listed first, so the maximum limits the answer, not the work. With a maximum
// of 3, three names are returned, while four give nothing rather than the first three.
std::optional<std::vector<std::string>> CoreDirectoryFileSystem::entriesUpTo(const std::string& path,
                                                                             std::size_t maximum) const {
    std::vector<std::string> names = entries(path);
    if (names.size() > maximum) return std::nullopt;
    return names;
}

// Answers -1 instead of throwing, the value with which CoreDurableFile's options go by paths.
std::int32_t CoreDirectoryFileSystem::openFolder(const std::string&) const { return -1; }

std::int32_t CoreDirectoryFileSystem::openReadBelow(std::int32_t, const std::string&) const {
    throw CoreFileError(CoreFileError::unavailable);
}

std::int32_t CoreDirectoryFileSystem::openParentFolder(std::int32_t) const {
    throw CoreFileError(CoreFileError::unavailable);
}

std::int32_t CoreDirectoryFileSystem::createExclusiveBelow(std::int32_t, const std::string&) const {
    throw CoreFileError(CoreFileError::unavailable);
}

CoreFileMetadata CoreDirectoryFileSystem::metadataBelow(std::int32_t, const std::string&) const {
    throw CoreFileError(CoreFileError::unavailable);
}

// Throws even here, since an empty answer would claim that the name is free.
std::optional<CoreFileMetadata> CoreDirectoryFileSystem::metadataBelowIfPresent(std::int32_t,
                                                                                const std::string&) const {
    throw CoreFileError(CoreFileError::unavailable);
}

void CoreDirectoryFileSystem::removeBelow(std::int32_t, const std::string&) const {
    throw CoreFileError(CoreFileError::unavailable);
}

void CoreDirectoryFileSystem::linkBelow(std::int32_t, const std::string&, const std::string&) const {
    throw CoreFileError(CoreFileError::unavailable);
}

void CoreDirectoryFileSystem::createDirectoryBelow(std::int32_t, const std::string&) const {
    throw CoreFileError(CoreFileError::unavailable);
}

void CoreDirectoryFileSystem::removeDirectoryBelow(std::int32_t, const std::string&) const {
    throw CoreFileError(CoreFileError::unavailable);
}

std::int32_t CoreDirectoryFileSystem::openReadWriteBelow(std::int32_t, const std::string&) const {
    throw CoreFileError(CoreFileError::unavailable);
}

void CoreDirectoryFileSystem::renameBelow(std::int32_t, const std::string&, const std::string&) const {
    throw CoreFileError(CoreFileError::unavailable);
}
CoreMediaFileSystem::~CoreMediaFileSystem() = default;

void CoreMediaFileSystem::startWriteback(std::int32_t, std::int64_t, std::int64_t) const noexcept {}
// Removes at once by default, and what `remove` throws reaches the caller.
void CoreMediaFileSystem::removeFreeingLater(const std::string& path) const { remove(path); }
CoreAppendFileSystem::~CoreAppendFileSystem() = default;
CoreProcessFileSystem::~CoreProcessFileSystem() = default;

}  // namespace orvane
