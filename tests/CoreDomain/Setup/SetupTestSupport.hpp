#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "support/ImmediateCall.hpp"

namespace orvane::setup_tests {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Sorted names of a folder's entries; none for a missing folder.
inline std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    if (!fs::exists(folder)) return found;
    for (auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

// The text with spaces after it up to `size` bytes.
inline std::string padded(std::string text, std::size_t size) {
    text.append(size - text.size(), ' ');
    return text;
}

inline ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_ino;
}

// Calls a handler's immediate method and prints its result as the reply
// would (ordered results keep their key order); a CoreRPCFailure comes back
// as "error <code> <message>".
inline std::string invoke(CoreDomainHandler& handler, const std::string& method, const std::string& params = "{}") {
    try {
        return test::callImmediate(handler, method, params);
    } catch (const CoreRPCFailure& failure) {
        return "error " + std::to_string(failure.rpcCode()) + " " + failure.message();
    }
}

}  // namespace orvane::setup_tests
