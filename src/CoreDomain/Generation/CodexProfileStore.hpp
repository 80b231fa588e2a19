#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Generation/CodexProfile.hpp"

namespace orvane {

// Creates and inspects "codex-connection", the private Codex home of the
// core, with its fixed configuration and marker. Verifies, never repairs:
// every deviation in ownership, modes, links or contents is refused.
class CodexProfileStore {
public:
    static constexpr std::string_view folderName = "codex-connection";
    static constexpr std::string_view markerName = ".orvane-codex-profile";
    static constexpr std::string_view marker = "orvane-codex-profile-v1\n";
    static constexpr std::string_view olderMarkerName = ".plenarwick-codex-profile";
    static constexpr std::string_view olderMarker = "plenarwick-codex-profile-v1\n";
    static constexpr std::int64_t maximumAuthBytes = 1'048'576;
    // 148 bytes.
    static constexpr std::string_view configuration =
        "cli_auth_credentials_store = \"file\"\n"
        "check_for_update_on_startup = false\n"
        "\n"
        "[analytics]\n"
        "enabled = false\n"
        "\n"
        "[history]\n"
        "persistence = \"none\"\n"
        "\n"
        "[mcp_servers]\n";

    static constexpr const char* changedMessage =
        "The Orvane Codex connection folder or its permissions changed. No files were repaired. Review the "
        "connection folder before connecting again.";
    static constexpr const char* createFailedMessage =
        "Could not create the Orvane Codex connection folder. Check storage permissions and free space, then try "
        "Connect Codex again. Existing files were not changed.";
    static constexpr const char* notConnectedMessage =
        "Codex is not connected to Orvane. Choose Connect Codex in Settings to create a separate connection.";

    CodexProfileStore(const CoreProcessFileSystem& fileSystem, std::string settingsDirectory)
        : fileSystem_(fileSystem), settingsDirectory_(std::move(settingsDirectory)) {}

    // None when the settings folder or the profile folder is missing; throws
    // a private refusal or the port's error when a rule is broken.
    std::optional<CodexProfile> inspected() const;
    // The existing profile unchanged, or a new one. Throws
    // GenerationProviderError with one of the three messages above.
    CodexProfile create() const;

private:
    struct Refused : std::exception {
        const char* what() const noexcept override { return "codex profile refused"; }
    };

    void validSettingsPath() const;
    std::optional<CoreFileMetadata> optionalMetadata(const std::string& path) const;
    CoreFileMetadata ownedDirectory(const std::string& path, std::uint32_t uid, bool privateOnly) const;
    CoreFileMetadata createDirectory(const std::string& path, std::uint32_t uid) const;
    void createFixedFile(const std::string& path, std::string_view text) const;
    void validateFixedFile(const std::string& path, std::string_view text, std::uint32_t uid) const;
    // ownedDirectory must still give the identity of `before`.
    void sameDirectory(const std::string& path, std::uint32_t uid, bool privateOnly,
                       const CoreFileMetadata& before) const;

    const CoreProcessFileSystem& fileSystem_;
    std::string settingsDirectory_;
};

}  // namespace orvane
