#pragma once

#include <string>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// A failure of the recordings-folder setting, always with code -32000.
class LibraryStorageError : public CoreRPCFailure {
public:
    explicit LibraryStorageError(std::string message) : CoreRPCFailure(std::move(message), -32000) {}

    friend bool operator==(const LibraryStorageError& a, const LibraryStorageError& b) {
        return a.message() == b.message();
    }
};

}  // namespace orvane
