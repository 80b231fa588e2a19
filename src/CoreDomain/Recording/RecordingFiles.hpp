#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Ports/CoreFolderClaim.hpp"
#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreProtocol/Generated/Recording.hpp"
#include "CoreProtocol/Generated/RecordingPreferences.hpp"

namespace orvane {

// The folder of one meeting while it is recorded: the microphone track, the
// computer-audio track and "manifest.json". Tracks keep ".partial" until the
// recording completes; the manifest is always replaced whole. While it is
// written the folder is claimed (CoreFolderClaim), so that another core on the
// library leaves it alone until it completes or closes as interrupted, and a
// crash gives the claim back for the next start to recover the recording.
// Completion comes in two steps, so that a stop can write what else it keeps
// (the live transcript) in between: until the manifest says "completed" a
// crash leaves a folder the next start settles. One call at a time.
class RecordingFiles {
public:
    struct Metadata {
        std::string id;
        std::int64_t startedAtMs = 0;
        std::string title;
        RecordingArtifactTitleOrigin titleOrigin = RecordingArtifactTitleOrigin::unknown;
        RecordingArtifactCaptureMode captureMode = RecordingArtifactCaptureMode::allSystem;
        std::optional<RememberedRecordingApplication> captureTarget;
        std::optional<RecordingMicrophoneDiagnostics> microphoneDiagnostics;
    };

    struct Track {
        RecordingFileSource source;
        std::string mimeType;
        std::optional<PcmWaveFormat> pcmFormat;
        std::string finalPath;
        std::string currentPath;
        std::optional<std::int32_t> descriptor;
        std::int64_t bytes = 0;
        std::optional<std::int64_t> startOffsetMs;
        std::optional<std::string> timing;
    };

    // Creates the folder, both partial tracks and the first manifest. Throws
    // the port's error; the folder and partial files stay. A claim that fails
    // for a reason that may pass (CoreFileError::mayPass) fails it too: on a
    // local disk a free claim tells another core the writer is gone.
    RecordingFiles(const CoreFileSystem& fileSystem, std::string libraryDirectory, Metadata metadata,
                   PcmWaveFormat systemAudio, const std::vector<std::uint8_t>& microphoneHeader);
    ~RecordingFiles();
    RecordingFiles(const RecordingFiles&) = delete;

    RecordingFiles& operator=(const RecordingFiles&) = delete;

    void appendMicrophone(const std::vector<std::uint8_t>& bytes);
    void appendSystemAudio(const std::vector<std::uint8_t>& pcm);
    // Extends the WAV data by zero frames without writing them.
    void appendSystemSilence(std::int64_t frames);
    std::int64_t systemAudioFrames() const;
    // Once; an offset outside 0...7 days is ignored.
    void setMicrophoneStart(std::int64_t offsetMs);
    // seal() then commit().
    RecordingArtifact complete(std::int64_t endedAtMs);
    // Finishes the tracks and moves them to their final names; the manifest
    // still says "recording" and the folder stays claimed. Closes the
    // recording as interrupted and throws on failure.
    RecordingArtifact seal(std::int64_t endedAtMs);
    // After seal(): the "completed" manifest, then the claim given back. A
    // write that fails is tried again a few times, a little later each time;
    // past those the claim is given back all the same, the folder left as
    // sealed for the recovery to settle, and it throws.
    void commit();
    void interrupt(std::int64_t endedAtMs);
    std::string manifest(const std::string& status, std::optional<std::int64_t> endedAtMs) const;

    const std::string& directory() const { return directory_; }
    // Sealed, completed or closed as interrupted: no more audio is written.
    bool closed() const { return closed_; }
    const std::vector<Track>& tracks() const { return tracks_; }

private:
    void append(Track& track, const std::vector<std::uint8_t>& bytes);
    void finishTracks();
    void closeAll() noexcept;
    void writeManifest(const std::string& status, std::optional<std::int64_t> endedAtMs);
    // Inside a catch: closes the recording as interrupted, whatever that
    // meets, and rethrows what was caught.
    [[noreturn]] void interruptRethrowing(std::int64_t endedAtMs);

    const CoreFileSystem& fileSystem_;
    std::string libraryDirectory_;
    std::string directory_;
    Metadata metadata_;
    std::vector<Track> tracks_;
    // Absent where the file system keeps no locks; the folder's recent writes
    // then stand for it.
    std::optional<CoreFolderClaim> claim_;
    bool closed_ = false;
    // The end a sealed recording waits to commit with.
    std::optional<std::int64_t> sealedAtMs_;
    // The last manifest was written, or tried: completed or interrupted.
    bool settled_ = false;
};

}  // namespace orvane
