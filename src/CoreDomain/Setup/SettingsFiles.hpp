#pragma once

#include <string>
#include <string_view>

// Paths shared by the settings stores of the profile folder.
namespace orvane::SettingsFiles {

// `name` inside `directory`.
inline std::string joined(const std::string& directory, std::string_view name) {
    std::string path = directory;
    if (!path.ends_with('/')) path.push_back('/');
    path.append(name);
    return path;
}

}  // namespace orvane::SettingsFiles
