#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Whole small files as the settings-store tests write and compare them.
namespace orvane::test {

inline std::string settingsFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void putSettingsFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace orvane::test
