#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvane {

class DesktopProfileMigration;

// The one-shot run the shell starts before the server: prepare the profile
// folder, moving an older profile into it, and print one JSON line.
class ProfilePreparation {
public:
    ProfilePreparation() = delete;

    struct Outcome {
        // One compact JSON object, without its line feed.
        std::string line;
        // 0 on success, 1 on failure; never anything else.
        int status;
    };

    // The app-data folder when the arguments are exactly "--prepare-profile",
    // "--app-data" and a folder; anything else is not preparation mode.
    static std::optional<std::string> appData(const std::vector<std::string>& arguments);

    // {"profile","returningProfile"} with 0, or {"message"} with 1. Never throws.
    static Outcome run(const std::string& appData, const DesktopProfileMigration& migration) noexcept;
};

}  // namespace orvane
