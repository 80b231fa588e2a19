#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class CoreMediaFileSystem;

// One import of a meeting folder into the recordings folder. The source is
// never changed; every step goes through the port and re-checks, by identity
// snapshots, that the folders and files it works on are still the ones it
// looked at before. Failures are MeetingImportError, CoreFileError or what
// the readers throw.
struct MeetingImport {
    std::shared_ptr<const CoreMediaFileSystem> fileSystem;
    std::string rootDirectory;
    std::function<JSValue(const std::string& meetingID)> savedMeeting;
    std::function<std::string()> makeID;
    std::function<std::int64_t()> now;
    std::function<bool()> stopped;

    struct DirectorySnapshot {
        std::string path;       // as asked for
        std::string canonical;  // every link resolved
        CoreFileMetadata stats;
    };
    struct FileSnapshot {
        std::string name;
        DirectorySnapshot directory;
        CoreFileMetadata stats;
        std::int64_t maximumBytes = 0;
    };
    struct OwnedFile {
        std::string path;
        CoreFileMetadata stats;
        DirectorySnapshot directory;
    };
    struct Snapshot {
        std::string id;
        std::optional<std::string> transcriptRevisionId;
        std::string transcriptSha256;
    };
    struct Plan {
        std::string id;
        std::vector<DirectorySnapshot> directories;
        std::vector<FileSnapshot> files;
        // Paths inside the meeting folder, a parent before its children:
        // "notes", "audio-revisions", "audio-revisions/<version>".
        std::vector<std::string> artifactDirectories;
        std::vector<std::string> annotationFiles;
        std::int64_t trackCount = 0;
        std::int64_t summaryCount = 0;
        std::int64_t revisionCount = 0;
        std::vector<Snapshot> snapshots;
        std::vector<std::string> audioRevisions;  // the version ids in "audio-revisions"
        bool hasTranscript = false;
        // The transcript holds a final line with text.
        bool hasLines = false;
        std::string importedManifest;
    };

    static constexpr std::int64_t copyChunkBytes = 262'144;

    // --- checked file steps ---
    // A folder's identity snapshot; anything but a folder is refused.
    DirectorySnapshot readDirectory(const std::string& path) const;
    // Same canonical path, device and inode as before; sizes and times may differ.
    void checkDirectory(const DirectorySnapshot& earlier) const;
    // The canonical path a folder would have once its missing parts exist.
    std::string prospectiveCanonical(const std::string& path) const;
    void makeRoot() const;
    void requireAbsent(const std::string& path) const;
    DirectorySnapshot createDirectory(const DirectorySnapshot& parent, const std::string& name,
                                      std::vector<DirectorySnapshot>& created) const;
    // A read descriptor of a planned source file whose identity still holds.
    std::int32_t openSource(const FileSnapshot& file) const;
    // Writes one staged copy into `directory`; with a replacement the source
    // content is not read, its identity still is.
    void copy(const FileSnapshot& file, const DirectorySnapshot& directory, std::vector<OwnedFile>& owned,
              const std::optional<std::string>& replacement) const;
    void assertSourceUnchanged(const Plan& plan) const;

    // --- source inspection ---
    static const std::map<std::string, std::int64_t, std::less<>>& annotationMetadataLimits();
    FileSnapshot readFileSnapshot(const DirectorySnapshot& directory, const std::string& name,
                                  std::int64_t maximumBytes) const;
    JSValue readJson(const FileSnapshot& file, const std::optional<std::string>& expectedSha256) const;
    Plan inspectSource(const DirectorySnapshot& source) const;

    // --- validation and the whole import ---
    // Reads the staged copy under `root` back with the library's own readers
    // and answers the meeting's entry in its nine result keys.
    JSValue validateStagedMeeting(const std::string& root, const Plan& plan) const;
    // Copies, validates and publishes one meeting folder; failures are
    // MeetingImportError only, and leave nothing the import made behind. The
    // meeting is staged whole beside the library and appears in one rename,
    // so a kill leaves it whole or absent (MeetingImportLeftovers removes
    // what such a kill left).
    JSValue importDirectory(const std::string& sourceDirectory) const;

    // The folder path joined with one name, normalised.
    static std::string join(const std::string& folder, const std::string& name);
};

}  // namespace orvane
