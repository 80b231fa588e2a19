#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Ports/CoreFileSystem.hpp"

namespace orvane {

// Proves that a moved speaker runtime is byte for byte what its manifest
// describes, and rewrites the manifest's paths from the older profile into
// the new one. Manifests are bytes (std::string).
class SpeakerRuntimeProfileMigration {
public:
    explicit SpeakerRuntimeProfileMigration(const CoreDirectoryFileSystem& fileSystem) : fileSystem(fileSystem) {}

    // Each recorded path under `source` is hashed at its place under
    // `installedProfile` and must match the manifest. Throws InstalledAssetError.
    void verifyRelocated(std::string_view manifest, const std::string& source,
                         const std::string& installedProfile) const;

    // The manifest with the paths under `source` moved under `destination`,
    // pretty printed with one line feed; nothing when no path was under it.
    static std::optional<std::string> rebased(std::string_view manifest, const std::string& source,
                                              const std::string& destination);
    // Whether "executable" or "model" names a path under `source`. Never throws.
    static bool hasLegacyPaths(std::string_view manifest, const std::string& source) noexcept;

    // The fingerprint of a folder tree or of one executable file.
    std::string digest(const std::string& path, bool directory) const;

    const CoreDirectoryFileSystem& fileSystem;
};

}  // namespace orvane
