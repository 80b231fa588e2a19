#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Conversion between native paths and the paths the core stores and sends.
// On Linux both forms are the same text.
class CorePath {
public:
    CorePath() = delete;

    static std::string fromNative(std::string path) { return path; }
    static std::string toNative(std::string path) { return fromNative(std::move(path)); }
    // `name` in `folder`: one "/" between them, none added after a folder
    // that ends in one.
    static std::string joined(const std::string& folder, std::string_view name) {
        std::string path = folder;
        if (path.empty() || path.back() != '/') path.push_back('/');
        path.append(name);
        return path;
    }

    static constexpr const char* nulFolder = "A folder path holds a NUL character.";
    // Why a folder a caller names cannot be opened: `notAbsolute` unless it
    // begins with "/", nulFolder when it holds a NUL (each system call would
    // end the path there, at another folder); nullptr when it can be.
    static const char* folderRefusal(std::string_view folder, const char* notAbsolute) {
        if (!folder.starts_with('/')) return notAbsolute;
        if (folder.find('\0') != std::string_view::npos) return nulFolder;
        return nullptr;
    }
};

}  // namespace orvane
