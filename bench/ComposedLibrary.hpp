#pragma once

#include <string>

#include "CoreDomain/Exchange/ExchangeFixtures.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"

namespace orvane::bench {

// The composition of a recordings folder over the real stores, inspecting
// saved audio as the core does, with the files it reads through.
struct ComposedLibrary {
    PosixCoreFileSystem files;
    exchange_fixtures::RecordingsComposition stores;

    ComposedLibrary(const std::string& root, const TranscriptComposition::Clock& now) : stores(root, files, now) {}
    ComposedLibrary(const ComposedLibrary&) = delete;
    ComposedLibrary& operator=(const ComposedLibrary&) = delete;
};

}  // namespace orvane::bench
