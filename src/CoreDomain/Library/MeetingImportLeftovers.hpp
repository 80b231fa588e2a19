#pragma once

#include <string>
#include <vector>

namespace orvane {

class CoreFileSystem;

// What a killed import left in a recordings folder, removed so that it never
// hides or blocks the meeting. An import stages the whole meeting in a folder
// named ".meeting-import-" + id by CoreTemporaryFile's rule and gives the
// meeting its name in one rename; a staging folder whose writer is gone is
// removed with everything in it. On a disk shared with other machines, where
// the writer's pid says nothing, only once all of it has been quiet
// (CoreTemporaryFile::Judge).
//
// Imports of earlier versions staged in ".meeting-import-" + a UUID and then
// linked the files into the meeting's folder one by one, the manifest last.
// Such a staging folder, last changed before this process started, is
// removed; so is the meeting folder of the same id beside it while it has no
// manifest and holds nothing an import does not write: that import never
// finished, and its source was never changed.
//
// Only regular files and folders of this user are removed; a folder that
// holds anything else (a link, another user's file) stays as it is.
class MeetingImportLeftovers {
public:
    static constexpr const char* stagingPrefix = ".meeting-import-";

    // `names` are the entries of `root`; only those that begin with the
    // staging prefix are looked at. True when something was removed. Never
    // fails.
    static bool settle(const CoreFileSystem& fileSystem, const std::string& root,
                       const std::vector<std::string>& names) noexcept;
};

}  // namespace orvane
