#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace orvane {

class CoreFileSystem;

// Where exports are being written, so that what a killed export left in the
// user's folder goes once the core starts again, not at the next export into
// that folder, which may never come. Before an export makes its temporary, a
// note of the folder is put in place in `folder` under the temporary's name
// without its leading "."; it goes once the export is in place or has
// failed. At the start, each note whose writer no longer runs has the one
// temporary it names removed from its folder, a regular file and nothing
// else, and goes once that temporary is gone.
class MeetingExportDestinations {
public:
    // The folder of the notes in the profile.
    static constexpr std::string_view profileFolder = "export-destinations";
    // Longer than any path the kernel opens.
    static constexpr std::int64_t maximumNoteBytes = 4'097;

    explicit MeetingExportDestinations(std::string folder) : folder_(std::move(folder)) {}

    const std::string& folder() const noexcept { return folder_; }
    // Notes that the temporary `temporaryName` is being made in `destination`.
    // Throws the port's error: the caller then makes no temporary.
    void note(const CoreFileSystem& fileSystem, const std::string& destination, std::string_view temporaryName) const;
    // Removes the note of `temporaryName`. Never fails.
    void forget(const CoreFileSystem& fileSystem, std::string_view temporaryName) const noexcept;
    // Removes the temporary of every note whose writer no longer runs, and
    // those notes whose temporary is gone. Never fails.
    void settle(const CoreFileSystem& fileSystem) const noexcept;

private:
    std::string folder_;
};

}  // namespace orvane
