#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/Setup/UpdateSettingsFile.hpp"

namespace orvane {

// Whether automatic updates are enabled, in "update-preferences.json";
// enabled until a file says otherwise.
class UpdatePreferencesStore {
public:
    // Throws UpdatePreferencesError for a relative folder.
    UpdatePreferencesStore(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem);

    bool get();
    bool save(bool enabled);

    // {"schemaVersion": 1, "enabled": value}: the file and the method result.
    static JSValue json(bool enabled);
    // Exactly those two members with a boolean; nothing otherwise.
    static std::optional<bool> parse(const JSValue& value);

    UpdateSettingsFile<bool>& file() noexcept { return file_; }

private:
    UpdateSettingsFile<bool> file_;
};

}  // namespace orvane
