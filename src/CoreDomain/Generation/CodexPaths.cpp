/*
 * Builds and cuts path text: join leaves normalising to the library settings store, resolve
 * rebuilds a path from the segments it keeps, and parent cuts at the last slash without
 * normalising first.
 */
#include "CoreDomain/Generation/CodexPaths.hpp"

#include <vector>

#include "CoreDomain/Library/LibraryStorageSettingsStore.hpp"

namespace orvane {

std::string CodexPaths::join(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (const std::string_view part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined.push_back('/');
        joined.append(part);
    }
    return LibraryStorageSettingsStore::normalize(joined);
}

std::string CodexPaths::resolve(std::string_view path) {
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view piece = path.substr(start, end - start);
        // "/a/b/../c" keeps a and b, removes b at ".." and ends as "/a/c". A ".." with nothing
        // left to remove is ignored, so "/../x" gives "/x".
        if (piece == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!piece.empty() && piece != ".") {
            kept.push_back(piece);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::string out;
    for (const std::string_view piece : kept) {
        out.push_back('/');
        out.append(piece);
    }
    return out.empty() ? "/" : out;
}

std::string CodexPaths::parent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    // A trailing slash counts as the last one, so "/a/b/" yields "/a/b" and not "/a".
    return std::string(path.substr(0, slash));
}

}  // namespace orvane
