#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

// Writes the model's records so that a reader never meets a half-written file,
// and sets a damaged manifest aside under a new name instead of losing it.
namespace OrvaneAtomicManifest {

namespace detail {
void requireJSONExtension(const std::filesystem::path& target);
void writeBytes(std::string_view bytes, const std::filesystem::path& target);
}  // namespace detail

// Writes the record's JSON through a temporary file in the same folder that is
// flushed to disk before it is renamed over the target, and the folder after,
// so a power cut leaves the old or the new document, never an empty one.
// Throws OrvaneRecordingError::recordingDataInvalid when the extension is not
// exactly "json" (nothing is encoded or written), the record's encoding error,
// or std::system_error from the file system; the temporary file is removed
// then. Once the rename succeeded the write has taken effect: a failing flush
// of the folder is logged ("recording_manifest_flush_failed"), not thrown.
template <typename Record>
void write(const Record& record, const std::filesystem::path& target) {
    detail::requireJSONExtension(target);
    const std::string bytes = record.jsonText();
    detail::writeBytes(bytes, target);
}

// Moves "recording.json" to "recording-corrupt-<uuid>.json" in the same
// folder, never over an existing file, and returns the new location.
// Throws OrvaneRecordingError::recordingDataInvalid for any other file name,
// std::system_error when the move fails.
std::filesystem::path retainCorruptRecording(const std::filesystem::path& location);

}  // namespace OrvaneAtomicManifest
}  // namespace orvane
