#pragma once

#include "CoreDomain/Ports/CorePath.hpp"

#include <string>
#include <string_view>

// Paths shared by the settings stores of the profile folder.
namespace orvane::SettingsFiles {

// `name` inside `directory`.
inline std::string joined(const std::string& directory, std::string_view name) {
    return CorePath::joined(directory, name);
}

}  // namespace orvane::SettingsFiles
