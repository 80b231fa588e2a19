#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Setup/UpdateSettingsFile.hpp"

namespace orvane {

// The update channel the application follows, in "update-channel.json";
// none until the first save.
class UpdateChannelStore {
public:
    static constexpr std::array<std::string_view, 2> channels = {"daily", "stable"};
    // Names of earlier versions, read as their current names.
    static const std::map<std::string, std::string, std::less<>>& earlierNames();

    // Throws UpdatePreferencesError for a relative folder.
    UpdateChannelStore(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem);

    std::optional<std::string> get();
    // A channel outside `channels` fails before any file access.
    std::string save(const std::string& channel);

    // {"schemaVersion": 1, "channel": channel}: the file.
    static JSValue file(const std::string& channel);
    // {"channel": channel or null}: the method result.
    static JSValue json(const std::optional<std::string>& channel);
    static std::optional<std::string> parse(const JSValue& value);

private:
    UpdateSettingsFile<std::string> file_;
};

}  // namespace orvane
