/*
 * Writes one meeting's folder: two audio tracks that grow as partial files, and a manifest that
 * tells how far the recording got. The constructor opens everything and writes the "recording"
 * manifest, the append methods add at each track's byte count, and then either seal() and commit()
 * or interrupt() ends it. finishTracks() is shared by both endings and does nothing once the
 * descriptors are gone. closed_ stops further audio, while settled_ marks that the last manifest
 * has had its turn, so a sealed recording is closed but not yet settled.
 */
#include "CoreDomain/Recording/RecordingFiles.hpp"
#include "CoreDomain/Ports/CorePath.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include "CoreDomain/Ports/CoreFileClosing.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <thread>

#include "CoreDomain/Shared/OrderedJSON.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/Recovery/RecordingRecovery.hpp"

namespace orvane {

namespace {

// Seven days: 7 x 24 x 3600 x 1000 ms.
constexpr std::int64_t recordingFilesLongestOffsetMs = 604'800'000;
// How often the stop writes its last manifest before it gives up, and the
// first pause between two tries; each pause is longer than the last.
constexpr int recordingFilesCommitAttempts = 4;
// Multiplied by the number of the failed try, so four tries wait 100, 200 and 300 ms, 600 ms in
// all.
constexpr std::chrono::milliseconds recordingFilesCommitPause{100};

// Turns "/library/a/microphone.webm" into "microphone.webm", so that the manifest holds names
// relative to its folder. A path without a slash comes back whole.
std::string recordingFilesLastComponent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

RecordingError recordingFilesClosed() { return RecordingError("The recording is closed.", -32000); }

}  // namespace

// The order matters: the folder has to exist before it is claimed, and the claim comes before the
// first track file. The manifest is written last, so it already lists both tracks.
RecordingFiles::RecordingFiles(const CoreFileSystem& fileSystem, std::string libraryDirectory, Metadata metadata,
                               PcmWaveFormat systemAudio, const std::vector<std::uint8_t>& microphoneHeader)
    : fileSystem_(fileSystem), libraryDirectory_(std::move(libraryDirectory)), metadata_(std::move(metadata)) {
    directory_ = CorePath::joined(libraryDirectory_, metadata_.id);
    try {
        RecordingRecovery::recordingHere(metadata_.id);
        fileSystem_.makeDirectory(directory_);
        try {
            claim_ = CoreFolderClaim::take(fileSystem_, directory_);
        } catch (const CoreFileError& error) {
            // A file system without locks still records.
            if (error.mayPass()) throw;
        }
        Track microphone{RecordingFileSource::microphone,
                         "audio/webm;codecs=opus",
                         std::nullopt,
                         CorePath::joined(directory_, "microphone.webm"),
                         "",
                         std::nullopt,
                         0,
                         std::nullopt,
                         std::nullopt};
        microphone.currentPath = microphone.finalPath + ".partial";
        microphone.descriptor = fileSystem_.createExclusive(microphone.currentPath);
        // The microphone must stay at index 0 and the computer audio at index 1, as the other
        // methods reach them by position. The track is stored before its header is written, so
        // that closeAll() finds the descriptor if that write fails.
        tracks_.push_back(std::move(microphone));
        if (!microphoneHeader.empty()) append(tracks_[0], microphoneHeader);

        // A header for zero bytes of data holds the place; finishTracks() overwrites it once the
        // length is known.
        const auto header = systemAudio.header(0);
        Track computer{RecordingFileSource::systemAudio,
                       "audio/wav",
                       systemAudio,
                       CorePath::joined(directory_, "system-audio.wav"),
                       "",
                       std::nullopt,
                       0,
                       std::nullopt,
                       std::nullopt};
        computer.currentPath = computer.finalPath + ".partial";
        computer.descriptor = fileSystem_.createExclusive(computer.currentPath);
        tracks_.push_back(std::move(computer));
        append(tracks_[1], std::vector<std::uint8_t>(header.begin(), header.end()));
        // The computer audio starts at offset 0 from the outset, while the microphone has no
        // offset until setMicrophoneStart() accepts one.
        tracks_[1].startOffsetMs = 0;
        tracks_[1].timing = "native-timeline";
        writeManifest("recording", std::nullopt);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the descriptors
        // are closed here.
        closeAll();
        closed_ = true;
        throw;
    }
}

// Closes the descriptors but writes no manifest: a recording dropped without an ending still says
// "recording" on disk.
RecordingFiles::~RecordingFiles() { closeAll(); }

// A close that fails is ignored so that the other track is still closed. Each descriptor is reset,
// which makes repeated calls harmless.
void RecordingFiles::closeAll() noexcept {
    for (auto& track : tracks_) {
        if (!track.descriptor) continue;
        try {
            fileSystem_.close(*track.descriptor);
        } catch (...) {
        }
        track.descriptor.reset();
    }
}

// The byte count is also the write offset, and it moves just after the write succeeded. With 1000
// bytes so far, 200 new ones go to offset 1000 and the count becomes 1200; if the write throws it
// stays 1000, and the next append starts there again.
void RecordingFiles::append(Track& track, const std::vector<std::uint8_t>& bytes) {
    if (closed_ || !track.descriptor) throw recordingFilesClosed();
    fileSystem_.write(*track.descriptor, bytes, track.bytes);
    track.bytes += static_cast<std::int64_t>(bytes.size());
}

// An empty chunk returns before the closed check, so it does not throw even after the recording
// has ended.
void RecordingFiles::appendMicrophone(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return;
    append(tracks_.at(0), bytes);
}

// Checks the chunk by itself and then the whole data length without the header, before anything is
// written. With 6400 data bytes on file and a chunk of 3200, it validates 3200 and then 9600.
void RecordingFiles::appendSystemAudio(const std::vector<std::uint8_t>& pcm) {
    Track& track = tracks_.at(1);
    if (!track.pcmFormat) return;
    const auto size = static_cast<std::int64_t>(pcm.size());
    track.pcmFormat->validate(size);
    track.pcmFormat->validate(track.bytes + size - PcmWaveFormat::headerBytes);
    append(track, pcm);
}

// Grows the file by its length alone; the added range reads as zeros, which is silence in signed
// PCM. A closed recording throws even for zero frames, because that check comes first.
void RecordingFiles::appendSystemSilence(std::int64_t frames) {
    Track& track = tracks_.at(1);
    if (closed_ || !track.pcmFormat || !track.descriptor) throw recordingFilesClosed();
    if (frames < 1) return;
    const std::int64_t frameBytes = track.pcmFormat->frameBytes();
    // Divides instead of multiplying, so the test itself can't overflow; the subtraction further
    // down does the same for the sum. With 4 bytes a frame, 48000 frames pass and become 192000
    // bytes.
    if (frames > std::numeric_limits<std::int64_t>::max() / frameBytes) {
        throw RecordingError("The recording reached its duration limit.", -32000);
    }
    const std::int64_t silence = frames * frameBytes;
    if (silence > std::numeric_limits<std::int64_t>::max() - track.bytes) {
        throw RecordingError("The recording reached its duration limit.", -32000);
    }
    track.pcmFormat->validate(track.bytes + silence - PcmWaveFormat::headerBytes);
    fileSystem_.truncate(*track.descriptor, track.bytes + silence);
    track.bytes += silence;
}

// Derived from the byte count, so silence added by appendSystemSilence() is counted as well.
std::int64_t RecordingFiles::systemAudioFrames() const {
    const Track& track = tracks_.at(1);
    if (!track.pcmFormat) return 0;
    return (track.bytes - PcmWaveFormat::headerBytes) / track.pcmFormat->frameBytes();
}

// The first accepted offset stays. After -5, 120 and 130, the value is 120: the first is out of
// range and does not use up the one chance, the last comes too late.
void RecordingFiles::setMicrophoneStart(std::int64_t offsetMs) {
    Track& track = tracks_.at(0);
    if (offsetMs < 0 || offsetMs > recordingFilesLongestOffsetMs || track.startOffsetMs) return;
    track.startOffsetMs = offsetMs;
    track.timing = "estimated-start";
}

// Puts the final length into the WAV header and syncs each track, then closes them all. The header
// is written before the sync so that it reaches the disk together with the audio. On a failure
// every descriptor is closed before the error goes on.
void RecordingFiles::finishTracks() {
    try {
        for (auto& track : tracks_) {
            // Makes a second call do nothing, as when seal() fails and interrupt() runs this
            // again.
            if (!track.descriptor) continue;
            if (track.pcmFormat) {
                const auto header = track.pcmFormat->header(track.bytes - PcmWaveFormat::headerBytes);
                fileSystem_.write(*track.descriptor, header, 0);
            }
            fileSystem_.sync(*track.descriptor);
        }
    } catch (...) {
        closeAll();
        throw;
    }
    closeAll();
}

// Renders the present state of the metadata and tracks without touching the disk. Optional parts
// are left out when absent, except "endedAt", which is null until an end is given.
std::string RecordingFiles::manifest(const std::string& status, std::optional<std::int64_t> endedAtMs) const {
    OrderedJSON::Object root;
    root.emplace_back("captureMode", std::string(rawValue(metadata_.captureMode)));
    if (metadata_.captureTarget) {
        root.emplace_back("captureTarget", OrderedJSON::Object{{"id", metadata_.captureTarget->id},
                                                               {"name", metadata_.captureTarget->name}});
    }
    if (metadata_.microphoneDiagnostics) {
        const auto& diagnostics = *metadata_.microphoneDiagnostics;
        OrderedJSON::Object members;
        if (diagnostics.label.isPresent()) members.emplace_back("label", diagnostics.label.value());
        members.emplace_back("echoCancellation", diagnostics.echoCancellation);
        members.emplace_back("noiseSuppression", diagnostics.noiseSuppression);
        members.emplace_back("autoGainControl", diagnostics.autoGainControl);
        if (diagnostics.sampleRate.isPresent()) members.emplace_back("sampleRate", diagnostics.sampleRate.value());
        if (diagnostics.channels.isPresent()) members.emplace_back("channels", diagnostics.channels.value());
        members.emplace_back("supportsAllEchoCancellation", "unknown");
        root.emplace_back("microphoneDiagnostics", std::move(members));
    }
    root.emplace_back("endedAt", endedAtMs ? OrderedJSON(RecordingTime::iso(*endedAtMs)) : OrderedJSON(nullptr));
    root.emplace_back("id", metadata_.id);
    root.emplace_back("schemaVersion", 1);
    root.emplace_back("startedAt", RecordingTime::iso(metadata_.startedAtMs));
    root.emplace_back("status", status);
    root.emplace_back("title", metadata_.title);
    root.emplace_back("titleOrigin", std::string(rawValue(metadata_.titleOrigin)));
    OrderedJSON::Array tracks;
    for (const auto& track : tracks_) {
        OrderedJSON::Object members;
        members.emplace_back("bytes", track.bytes);
        // Taken from the current path, so the name matches the file on disk, with ".partial" for
        // as long as the track has not been renamed.
        members.emplace_back("file", recordingFilesLastComponent(track.currentPath));
        members.emplace_back("mimeType", track.mimeType);
        if (track.pcmFormat) {
            members.emplace_back("pcmFormat", OrderedJSON::Object{{"channels", track.pcmFormat->channels()},
                                                                  {"sampleRate", track.pcmFormat->sampleRate()}});
        }
        members.emplace_back("source", std::string(rawValue(track.source)));
        // Offset and timing appear together or not at all.
        if (track.startOffsetMs) {
            members.emplace_back("startOffsetMs", *track.startOffsetMs);
            members.emplace_back("timing", track.timing.value_or("estimated-start"));
        }
        tracks.emplace_back(std::move(members));
    }
    root.emplace_back("tracks", std::move(tracks));
    return OrderedJSON(std::move(root)).text() + "\n";
}

void RecordingFiles::writeManifest(const std::string& status, std::optional<std::int64_t> endedAtMs) {
    CoreDurableFile::Options options;
    options.temporaryName = CoreTemporaryFile::name(".manifest.json.");
    CoreDurableFile::write(fileSystem_, directory_, "manifest.json", manifest(status, endedAtMs), options);
}

RecordingArtifact RecordingFiles::complete(std::int64_t endedAtMs) {
    RecordingArtifact artifact = seal(endedAtMs);
    commit();
    return artifact;
}

void RecordingFiles::interruptRethrowing(std::int64_t endedAtMs) {
    const auto failure = std::current_exception();
    try {
        interrupt(endedAtMs);
    } catch (...) {
    }
    std::rethrow_exception(failure);
}

// Works once: a closed recording throws. On success settled_ stays false, so until commit() is
// called interrupt() can still mark the folder as interrupted.
RecordingArtifact RecordingFiles::seal(std::int64_t endedAtMs) {
    if (closed_) throw RecordingError("The recording session is not active.", -32000);
    try {
        finishTracks();
        for (auto& track : tracks_) {
            if (track.currentPath == track.finalPath) continue;
            fileSystem_.rename(track.currentPath, track.finalPath);
            // Updated straight after each rename, so that the manifest of a failed seal names what
            // is there. If the second rename throws, it lists "microphone.webm" next to
            // "system-audio.wav.partial".
            track.currentPath = track.finalPath;
        }
    } catch (...) {
        // Does not return, so the code below runs just when both tracks are finished and renamed.
        interruptRethrowing(endedAtMs);
    }
    closed_ = true;
    sealedAtMs_ = endedAtMs;
    std::vector<RecordingFile> files;
    for (const auto& track : tracks_) {
        files.emplace_back(
            track.bytes, track.pcmFormat ? RecordingFileMimeType::audioWav : RecordingFileMimeType::audioWebmCodecsOpus,
            track.currentPath, track.source);
    }
    WirePresence<RememberedRecordingApplication> target;
    if (metadata_.captureTarget) target = *metadata_.captureTarget;
    WirePresence<RecordingMicrophoneDiagnostics> diagnostics;
    if (metadata_.microphoneDiagnostics) diagnostics = *metadata_.microphoneDiagnostics;
    std::int64_t durationMs = 0;
    // An end before the start, or a difference too large for 64 bits, counts as zero: 1000 to
    // 61000 gives 60000 ms, 1000 to 900 gives 0.
    if (__builtin_sub_overflow(endedAtMs, metadata_.startedAtMs, &durationMs) || durationMs < 0) durationMs = 0;
    return RecordingArtifact(metadata_.captureMode, target, diagnostics, directory_, durationMs,
                             ISODateTime(RecordingTime::iso(endedAtMs)), std::move(files), metadata_.id,
                             ISODateTime(RecordingTime::iso(metadata_.startedAtMs)), metadata_.title,
                             metadata_.titleOrigin, WirePresence<RecordingTranscriptArtifact>());
}

// Needs a sealed recording and can be called once, even if it fails. As settled_ is set before the
// first try, an interrupt() after a failed commit does nothing.
void RecordingFiles::commit() {
    if (!sealedAtMs_ || settled_) throw RecordingError("The recording session is not active.", -32000);
    // A failed write leaves the manifest as it was: a moment of full disk
    // or a passing error does not cost the meeting its completed state.
    // Past the last try the folder stays as sealed, never "interrupted": the
    // recovery completes it, or interrupts it where the transcript is not
    // complete, once the disk takes the write again.
    settled_ = true;
    try {
        for (int attempt = 1;; ++attempt) {
            try {
                writeManifest("completed", *sealedAtMs_);
                break;
            } catch (const CoreFileError&) {
                // Just file errors are tried again; any other exception leaves the loop at once.
                // The fourth file error is thrown on without another pause.
                if (attempt == recordingFilesCommitAttempts) throw;
            }
            std::this_thread::sleep_for(recordingFilesCommitPause * attempt);
        }
    } catch (...) {
        if (claim_) claim_->release();
        throw;
    }
    if (claim_) claim_->release();
}

// Does nothing once the recording is settled. Otherwise it goes through all steps even if one
// fails, and throws the first failure at the end, after the claim has been given back.
void RecordingFiles::interrupt(std::int64_t endedAtMs) {
    if (settled_) return;
    closed_ = true;
    settled_ = true;
    std::exception_ptr failure;
    try {
        finishTracks();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        writeManifest("interrupted", endedAtMs);
    } catch (...) {
        // An earlier track failure is kept, as it is nearer to the cause than a manifest error
        // that follows it.
        if (!failure) failure = std::current_exception();
    }
    closeAll();
    // However the manifest fared: a folder left saying "recording" is settled
    // by the next look at the library once it can be written again.
    if (claim_) claim_->release();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace orvane
