#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvane {

// The one-shot profile preparation run by the shell before it starts the
// server. Until the desktop profile migration exists this only prepares a
// fresh profile folder, and refuses when older data would have to be moved.
class ProfilePreparation {
public:
    ProfilePreparation() = delete;

    struct Outcome {
        // One JSON object, without its newline.
        std::string line;
        // 0 on success, 1 on failure.
        int status;
    };

    // The app-data folder when the arguments are exactly "--prepare-profile",
    // "--app-data" and a folder.
    static std::optional<std::string> appData(const std::vector<std::string>& arguments);

    // {"profile","returningProfile"} with status 0, or {"message"} with
    // status 1. Never throws.
    static Outcome run(const std::string& appData);

    static constexpr const char* failureMessage =
        "Orvane could not move its existing data safely. Your recordings were kept. Quit all older Orvane and "
        "Orvane Dev copies, then reopen Orvane. If this continues, keep both data folders and ask for help; do not "
        "replace or delete either folder.";
};

}  // namespace orvane
