#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Playback/MeetingAudioRemuxLimits.hpp"
#include "CoreDomain/Playback/WebmPlaybackCache.hpp"
#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// Seekable WebM or Opus CAF copies of saved Opus WebM tracks, made on demand
// in a private folder "orvane-playback-<8 hex>" inside the caller's cache
// root, found again by the identity of the source, and kept least recently
// used first within a count and byte budget. It removes only files it made.
// On a disk that moves a file's times or numbers it anew while nothing
// changes it (rclone), the looks of a source differ from one open to the
// next: a copy is then found again, and a source still taken for the one
// read, where it is of the same kind and size and the caller's sample of
// its bytes is the same; a copy still taken for the one made where it is of
// the same kind and size with the same first and last bytes.
//
// Lock order: `gate` before `state`.
class MeetingAudioRemuxCache final : public WebmPlaybackCache {
public:
    static constexpr const char* notAbsolute = "The playback cache must be absolute.";

    static constexpr std::size_t maximumEntries = 32;
    static constexpr std::size_t maximumPendingKeys = 8;
    static constexpr std::int64_t reserveSlackBytes = 33'554'432;
    static constexpr std::chrono::seconds buildDeadline{120};

    // The file system must outlive the cache. Fails with a MeetingAudioRemuxError
    // for a relative root or a limit below 1.
    MeetingAudioRemuxCache(std::string root, const CoreMediaFileSystem& fileSystem, MeetingAudioRemuxLimits limits = {},
                           std::shared_ptr<const WorkClock> clock = WorkClock::system());

    using WebmPlaybackCache::prepare;
    PreparedPlaybackAudio prepare(std::int32_t source, const CoreFileMetadata& sourceMetadata,
                                  PlaybackContainer container, std::span<const std::uint8_t> sample) override;
    void clear() override;
    void dispose() override;

    // The key of a copy: SHA-256 of "[dev,ino,size,mtimeMs,ctimeMs]" and the container's extension.
    static std::string key(const CoreFileMetadata& source, PlaybackContainer container);

    // For tests: the private folder once made, and the entries held.
    std::optional<std::string> directoryPath() const;
    std::size_t entryCount() const;
    std::size_t pendingKeyCount() const;

private:
    struct Entry {
        std::string key;
        std::string path;
        CoreFileMetadata metadata;
        double durationMs = 0;
        // The source it was made of, and the caller's sample of its bytes.
        CoreFileMetadata source;
        std::vector<std::uint8_t> sample;
        PlaybackContainer container = PlaybackContainer::webm;
        // The copy's first and last bytes, which tell it where its looks move.
        std::vector<std::uint8_t> ends;
    };
    struct Directory {
        std::string path;
        CoreFileMetadata metadata;
    };

    void assertAvailableLocked() const ORVANE_REQUIRES(state_);
    std::string ensureDirectory();
    void assertDirectory() const;
    bool directoryStillOurs() const noexcept;
    void makeSpace(std::int64_t reserve);
    void removeOwned(const std::string& path) ORVANE_EXCLUDES(state_);
    void removeIgnoringMissing(const std::string& path) const;
    Entry remux(std::int32_t source, const CoreFileMetadata& metadata, const std::string& key,
                PlaybackContainer container, std::span<const std::uint8_t> sample);
    PreparedPlaybackAudio prepareReserved(std::int32_t source, const CoreFileMetadata& sourceMetadata,
                                          const std::string& key, PlaybackContainer container,
                                          std::span<const std::uint8_t> sample);

    const std::string root_;
    const CoreMediaFileSystem& fileSystem_;
    const MeetingAudioRemuxLimits limits_;
    const std::shared_ptr<const WorkClock> clock_;

    mutable Mutex state_;
    std::condition_variable changed_;
    Mutex gate_;
    std::vector<Entry> entries_ ORVANE_GUARDED_BY(state_);
    std::set<std::string> ownedPaths_ ORVANE_GUARDED_BY(state_);
    std::optional<Directory> directory_ ORVANE_GUARDED_BY(state_);
    std::map<std::string, int> pendingKeys_ ORVANE_GUARDED_BY(state_);
    std::int64_t active_ ORVANE_GUARDED_BY(state_) = 0;
    bool disposed_ ORVANE_GUARDED_BY(state_) = false;
    bool clearing_ ORVANE_GUARDED_BY(state_) = false;
    bool cleanupBlocked_ ORVANE_GUARDED_BY(state_) = false;
};

}  // namespace orvane
