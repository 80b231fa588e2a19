#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Ports/CoreOwnedTemporary.hpp"

namespace orvane {

// The folder being settled. Once it is claimed, every look, open, create,
// link, rename and removal made through it goes through the claimed
// folder's descriptor where the port opens below a folder: the folder
// checked is the one written, and one swapped for a link meanwhile is not
// written through. A port that cannot goes by paths. The sweep of killed
// writers' temporaries goes by the folder's path, as every store's does,
// and so do the looks a failed try leaves for the library, which compares
// them later by path.
class RecoveryFolder {
public:
    RecoveryFolder(const CoreFileSystem& fileSystem, std::string path);
    RecoveryFolder(const RecoveryFolder&) = delete;
    RecoveryFolder& operator=(const RecoveryFolder&) = delete;
    ~RecoveryFolder();

    // From here on through a descriptor of the folder, which must be the
    // folder `seen` described and the one `claimed` (-1 without a claim)
    // holds. Nothing where the port cannot open below a folder.
    void hold(std::int32_t claimed, const CoreFileMetadata& seen);

    const CoreFileSystem& fileSystem() const { return fileSystem_; }
    const std::string& path() const { return path_; }
    // The folder's descriptor once held, else -1.
    std::int32_t descriptor() const { return descriptor_; }
    std::string path(std::string_view name) const;

    // What is at `name`, never followed.
    std::optional<CoreFileMetadata> look(const std::string& name) const;
    std::int32_t openRead(const std::string& name) const;
    std::int32_t openReadWrite(const std::string& name) const;
    // Never replaces what is at `newName`; `unavailable` where the port
    // cannot refuse to.
    void renameExclusive(const std::string& oldName, const std::string& newName) const;
    void remove(const std::string& name) const;
    // A new file at `name` for reading and writing; `exists` when anything,
    // a link included, is there.
    std::int32_t createExclusive(const std::string& name) const;
    // A second name for the entry at `oldName`, a link itself and never what
    // it names; `exists` when anything is at `newName`.
    void link(const std::string& oldName, const std::string& newName) const;
    // A new empty folder at `name`; `exists` when anything is there.
    void createFolder(const std::string& name) const;
    // The empty folder at `name`; a folder holding anything stays.
    void removeFolder(const std::string& name) const;
    // A plain rename that replaces what `newName` holds: only for a folder,
    // which replaces nothing but an empty folder.
    void renameFolder(const std::string& oldName, const std::string& newName) const;
    // The temporary `name` this try just created as `created`, removed with
    // the owner unless placed, and only while the name still holds it.
    CoreOwnedTemporary owned(const std::string& name, const CoreFileMetadata& created) const;
    // Makes the folder's entries durable after `name` changed in it; a
    // failing sync is logged as every store's is.
    void synced(const std::string& name) const;
    // The bytes of the regular file at `name`, at most `maximumBytes`, with
    // how the opened file looked; nothing where no regular file is there. A
    // FIFO or a folder is never opened, a link never followed.
    std::optional<std::pair<std::string, CoreFileMetadata>> readRegular(const std::string& name,
                                                                        std::int64_t maximumBytes) const;

    // A document written aside by the durable writer, through the folder's
    // descriptor where it is held, to be put in place later under its name;
    // removed with its owner unless placed.
    CoreDurableFile::Prepared aside(std::string_view name, const std::string& text) const;

private:
    bool held() const { return descriptor_ >= 0; }

    const CoreFileSystem& fileSystem_;
    const CoreDirectoryFileSystem* below_;
    std::string path_;
    std::int32_t descriptor_ = -1;
    bool owned_ = false;
};

}  // namespace orvane
