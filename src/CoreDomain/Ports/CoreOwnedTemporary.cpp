#include "CoreDomain/Ports/CoreOwnedTemporary.hpp"

#include <utility>

namespace orvane {

CoreOwnedTemporary::CoreOwnedTemporary(const CoreFileSystem& fileSystem, std::string path) noexcept
    : fileSystem_(&fileSystem), path_(std::move(path)) {}

CoreOwnedTemporary::~CoreOwnedTemporary() { remove(); }

CoreOwnedTemporary::CoreOwnedTemporary(CoreOwnedTemporary&& other) noexcept
    : fileSystem_(std::exchange(other.fileSystem_, nullptr)), path_(std::move(other.path_)) {}

CoreOwnedTemporary& CoreOwnedTemporary::operator=(CoreOwnedTemporary&& other) noexcept {
    if (this != &other) {
        remove();
        fileSystem_ = std::exchange(other.fileSystem_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

void CoreOwnedTemporary::placed() noexcept { fileSystem_ = nullptr; }

void CoreOwnedTemporary::remove() noexcept {
    const CoreFileSystem* const fileSystem = std::exchange(fileSystem_, nullptr);
    if (fileSystem == nullptr) return;
    try {
        fileSystem->remove(path_);
    } catch (...) {
    }
}

}  // namespace orvane
