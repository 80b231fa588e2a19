#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

// Private records shared by the store's source files.
namespace orvane {

namespace meeting_audio_detail {

// A file or folder is not the one that was checked.
struct AudioFileChanged : std::exception {
    const char* what() const noexcept override { return "saved audio file changed"; }
};
// A track with a header and not one block of audio: no player decodes it.
struct NoAudioInTrack : std::exception {
    const char* what() const noexcept override { return "no audio in the track"; }
};
// A track that needs a seekable copy could not get one.
struct NoPlayableCopy : std::exception {
    const char* what() const noexcept override { return "no playable copy"; }
};

bool sameFile(const CoreFileMetadata& a, const CoreFileMetadata& b) noexcept;
// A track opened anew is the one granted where their looks agree in full,
// or, on a disk that moves times or numbers files anew while nothing changes
// them, where it has the same kind and size, the header that says how long
// it is and how to play it, and the same last bytes (`trackSampleBytes`),
// where a recording or a rewrite of its end would differ. A track is too big
// to read twice for each request of a stream; a rewrite in place of the
// same size that keeps both ends streams as the new file from its own
// descriptor, never mixed with the old.
inline constexpr std::int64_t trackSampleBytes = 65'536;
bool sameTrack(const CoreFileMetadata& now, const std::vector<std::uint8_t>& nowHeader, const CoreFileMetadata& granted,
               const std::vector<std::uint8_t>& grantedHeader) noexcept;
std::string join(const std::string& directory, const std::string& name);
// The cleaned microphone WAV of a completed cleanup version, on the original track's timeline.
SavedAudioTrack cleanedTrack(const SavedAudioTrack& original, const MeetingAudioCleanupChoice::Completed& completed);

inline const char* const changedWhileChecking = "Saved audio changed while checking it. Try opening the meeting again.";
inline const char* const notAMeeting = "Choose a saved meeting in the Orvane library.";
inline const char* const cleanedIncomplete = "Cleaned audio is incomplete.";

}  // namespace meeting_audio_detail

// A track's file as opened and checked: its look, and the header bytes the
// check parsed followed by the file's last bytes (sameTrack).
struct MeetingAudioStore::OpenedAudio {
    std::int32_t descriptor = -1;
    CoreFileMetadata metadata;
    std::optional<double> durationMs;  // WAV only
    std::vector<std::uint8_t> header;
};

struct MeetingAudioStore::GrantedTrack {
    SavedAudioTrack saved;
    CoreFileMetadata metadata;
    std::vector<std::uint8_t> header;
    std::optional<PlaybackContainer> copy;
    std::optional<SavedAudioTrack> original;
    std::optional<CoreFileMetadata> originalMetadata;
    std::vector<std::uint8_t> originalHeader;
};

// What plays for one track, and how long it is when that is known.
struct MeetingAudioStore::ServedTrack {
    SavedAudioTrack track;
    CoreFileMetadata metadata;
    std::optional<double> durationMs;
    std::optional<PlaybackContainer> copy;
    std::vector<std::uint8_t> header;
};

struct MeetingAudioStore::Grant {
    std::string meetingId;
    std::map<std::string, GrantedTrack> tracks;
};

class MeetingAudioStore::AudioStream {
public:
    AudioStream(std::int32_t descriptor, std::int64_t position, std::int64_t end)
        : descriptor(descriptor), position(position), end(end) {}

    void close(const CoreFileSystem& fileSystem) noexcept {
        MutexLock guard(lock);
        closeLocked(fileSystem);
    }
    void closeLocked(const CoreFileSystem& fileSystem) noexcept ORVANE_REQUIRES(lock) {
        if (!descriptor) return;
        try {
            fileSystem.close(*descriptor);
        } catch (...) {
        }
        descriptor.reset();
    }

    Mutex lock;
    std::optional<std::int32_t> descriptor ORVANE_GUARDED_BY(lock);
    std::int64_t position ORVANE_GUARDED_BY(lock);
    std::int64_t end ORVANE_GUARDED_BY(lock);
};

}  // namespace orvane
