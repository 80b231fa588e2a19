#pragma once

#include <string>
#include <string_view>

#include "CoreDomain/Speakers/InstalledAssetDigest.hpp"
#include "CoreDomain/Speakers/InstalledAssetFingerprint.hpp"

namespace orvane {

class CoreDirectoryFileSystem;

// The path and character rules of installed speaker-runtime assets.
namespace InstalledAsset {

// A scalar of general category Zl, Zp, Cc or Cf somewhere in the text.
bool hasUnsafeCharacter(std::string_view text);

// Not empty, at most 8,192 UTF-16 units, begins with "/", no unsafe
// character, and "/" or a path whose components are neither empty, "." nor "..".
bool isCanonicalAbsolutePath(std::string_view path);

// The fingerprint of one regular file (its SHA-256) or of a folder tree (the
// SHA-256 of its sorted listing of relative paths and file fingerprints).
// Links, hard links, odd names, oversized trees and anything that changes
// while it is read are refused. Throws InstalledAssetError.
InstalledAssetDigest hash(const std::string& path, const CoreDirectoryFileSystem& fileSystem);

// Hashes the item of the fingerprint, which must be a folder when `directory`
// is true and a regular file otherwise, and compares. Throws InstalledAssetError.
InstalledAssetDigest verify(const InstalledAssetFingerprint& fingerprint, bool directory,
                            const CoreDirectoryFileSystem& fileSystem);

}  // namespace InstalledAsset
}  // namespace orvane
