#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

// Files of the build and source folders, named relative to their folder in the
// compile definitions and made absolute at run time, so that no compiled unit
// holds the folder a clone lives in and a clone elsewhere reuses cached objects.
namespace orvane::test {

// The build folder: every test and benchmark program lands one folder below it.
inline const std::filesystem::path& buildRoot() {
    static const std::filesystem::path root =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
    return root;
}

// A file of the build folder, given relative to it.
inline std::string builtPath(const std::string& relative) { return (buildRoot() / relative).string(); }

// The source folder, as the configure step wrote it into the build folder.
inline const std::filesystem::path& sourceRoot() {
    static const std::filesystem::path root = [] {
        const auto file = buildRoot() / "orvane-source-root";
        std::ifstream in(file);
        std::string path;
        if (!std::getline(in, path) || path.empty()) throw std::runtime_error("cannot read " + file.string());
        return std::filesystem::path(path);
    }();
    return root;
}

// A file of the source folder, given relative to it.
inline std::string sourcePath(const std::string& relative) { return (sourceRoot() / relative).string(); }

}  // namespace orvane::test
