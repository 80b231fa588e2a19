#pragma once

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <optional>
#include <string>

namespace orvane {

// The look a store takes at its own folder before it reads or writes a
// document there. The first look at a folder in this process also clears
// what crashed writers left in it (CoreTemporaryFile's sweep), so that the
// first read after a crash already finds no leftover and no store has to
// remember the sweep; the durable writer sweeps the folder it writes to the
// same way.
class CoreStoreFolder {
public:
    // The folder's own metadata (a symbolic link is described, not
    // followed), or nothing when nothing has the name; anything else the port
    // throws passes through. Only a folder of this user is swept, with the
    // older names `legacy` gives: a store refuses any other after its look.
    static std::optional<CoreFileMetadata> look(const CoreFileSystem& fileSystem, const std::string& folder,
                                                CoreTemporaryFile::LegacyName legacy = nullptr);
};

}  // namespace orvane
