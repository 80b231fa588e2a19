/*
 * Gives the migration's sources their common checks on metadata, paths and numbers, and two short
 * ways to throw its error.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/ProfileMigration/DesktopProfileMigrationError.hpp"

// Small helpers shared by the migration's source files.
namespace orvane::migration_detail {

// This is 2^53 - 1; above 2^53 a double can no longer hold each whole number.
inline constexpr double maximumSafeInteger = 9'007'199'254'740'991.0;

inline std::span<const std::uint8_t> byteSpan(std::string_view bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

inline std::string bytesText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline bool isNotFound(const CoreFileError& error) { return error.code() == CoreFileError::notFound; }

inline bool ownedFolder(const CoreFileMetadata& metadata, std::uint32_t user) {
    return metadata.isDirectory() && metadata.owner == user;
}

// An inode number is unique only within its device, so both must match.
inline bool sameIdentity(const CoreFileMetadata& a, const CoreFileMetadata& b) {
    return a.device == b.device && a.inode == b.inode;
}

// Under `folder`: equal to it or below it.
inline bool liesUnder(std::string_view path, std::string_view folder) {
    // The test for "/" after the prefix keeps "/a/bc" out of "/a/b". Pass the folder without a
    // trailing slash: "/a/" does not match "/a/b".
    return path == folder ||
           (path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/');
}

inline bool isSafeInteger(double value) {
    // NaN fails the first test. The range is checked before the cast, because casting a double
    // that doesn't fit is undefined; 1.5 becomes 1 and then compares unequal.
    return value == value && value >= -maximumSafeInteger && value <= maximumSafeInteger &&
           static_cast<double>(static_cast<std::int64_t>(value)) == value;
}

[[noreturn]] inline void fail() { throw DesktopProfileMigrationError::failure(); }
[[noreturn]] inline void busy() { throw DesktopProfileMigrationError::busy(); }

}  // namespace orvane::migration_detail
