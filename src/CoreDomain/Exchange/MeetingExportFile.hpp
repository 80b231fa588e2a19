#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvane {

class CoreMediaFileSystem;
class MeetingExportDestinations;

// Stores one export as a new file at the path the user chose. An existing
// file is never opened for writing, protected folders (recordings, app data)
// are refused in their textual and canonical forms and by the device and
// inode of the folder the file is created in and of every folder above it.
// The text is written and synced in a temporary beside the chosen name, which
// it then takes in one rename that never replaces anything: after a failure
// or a kill the name is as it was or holds the whole export. A failed write
// removes only the temporary this call created, recognised by device and
// inode. The file is made relative to the folder held open, so what was
// checked is where it lands.
namespace MeetingExportFile {

// Returns the name of the file written. `contents` is called twice: once as a
// pre-check before anything is created, and again for the text written.
// Refusals are MeetingExportError; other file failures are CoreFileError.
// With `destinations`, the folder is noted there while the temporary may exist.
std::string write(const CoreMediaFileSystem& fileSystem, const std::string& filePath, const std::string& extension,
                  const std::vector<std::string>& protectedDirectories, const std::function<std::string()>& contents,
                  const MeetingExportDestinations* destinations = nullptr);

}  // namespace MeetingExportFile
}  // namespace orvane
