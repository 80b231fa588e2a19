#include "CoreDomain/Playback/MeetingAudioRemuxCache.hpp"

#include <algorithm>
#include <charconv>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/AudioFormats/MeetingAudioRemuxError.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Playback/WebMRemux.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

const char* const remuxCacheSourceChanged = "The original recording changed during playback preparation.";
const char* const remuxCacheCopyChanged = "The generated playback file changed.";
const char* const remuxCacheDirectoryChanged = "The playback cache directory changed.";

bool remuxCacheMatches(const CoreFileMetadata& a, const CoreFileMetadata& b) noexcept {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifiedMs == b.modifiedMs &&
           a.changedMs == b.changedMs;
}

// Whether the source, looked at again, is still the one seen: looks that
// agree in full, or, where the caller told it by a sample of its bytes, one
// of the same kind and size, as the one rule takes a file whose looks move.
bool remuxCacheSameSource(const CoreFileMetadata& now, const CoreFileMetadata& seen,
                          std::span<const std::uint8_t> sample) noexcept {
    return remuxCacheMatches(now, seen) || (!sample.empty() && now.isRegular() && now.sameKindAndSize(seen));
}

// A copy's first and last bytes: its header, which says how to play it, and
// the end written last, read through `descriptor`.
constexpr std::int64_t remuxCacheHeadBytes = 4'096;
constexpr std::int64_t remuxCacheTailBytes = 65'536;
std::vector<std::uint8_t> remuxCacheEnds(const CoreMediaFileSystem& fileSystem, std::int32_t descriptor,
                                         std::int64_t size) {
    const std::int64_t head = std::min(size, remuxCacheHeadBytes);
    std::vector<std::uint8_t> ends = head > 0 ? fileSystem.read(descriptor, head, 0) : std::vector<std::uint8_t>();
    const std::int64_t tail = std::min(size - head, remuxCacheTailBytes);
    if (tail > 0) {
        const std::vector<std::uint8_t> end = fileSystem.read(descriptor, tail, size - tail);
        ends.insert(ends.end(), end.begin(), end.end());
    }
    return ends;
}

// The shortest text that reads back as the same double; a whole number keeps ".0".
std::string remuxCacheNumber(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

void remuxCacheCloseQuietly(const CoreFileSystem& fileSystem, std::int32_t descriptor) noexcept {
    try {
        fileSystem.close(descriptor);
    } catch (...) {
    }
}

}  // namespace

MeetingAudioRemuxCache::MeetingAudioRemuxCache(std::string root, const CoreMediaFileSystem& fileSystem,
                                               MeetingAudioRemuxLimits limits, std::shared_ptr<const WorkClock> clock)
    : root_(std::move(root)), fileSystem_(fileSystem), limits_(limits), clock_(std::move(clock)) {
    if (root_.empty() || root_[0] != '/') throw MeetingAudioRemuxError(notAbsolute);
    if (limits_.maximumInputBytes < 1 || limits_.maximumCacheBytes < 1 || limits_.maximumPackets < 1 ||
        limits_.maximumDurationMs < 1 || !clock_) {
        throw MeetingAudioRemuxError("Invalid playback cache limits.");
    }
}

std::string MeetingAudioRemuxCache::key(const CoreFileMetadata& source, PlaybackContainer container) {
    const std::string text = "[" + std::to_string(source.device) + "," + std::to_string(source.inode) + "," +
                             std::to_string(source.size) + "," + remuxCacheNumber(source.modifiedMs) + "," +
                             remuxCacheNumber(source.changedMs) + "]";
    return CoreSHA256::hex(text) + (container == PlaybackContainer::caf ? ".caf" : ".webm");
}

void MeetingAudioRemuxCache::assertAvailableLocked() const {
    if (cleanupBlocked_) throw MeetingAudioRemuxError("Could not clear incomplete playback cache files.");
    if (disposed_) throw MeetingAudioRemuxError("Seekable playback preparation is closed.");
    if (clearing_) throw MeetingAudioRemuxError("Seekable playback preparation is being cleared.");
}

PreparedPlaybackAudio MeetingAudioRemuxCache::prepare(std::int32_t source, const CoreFileMetadata& sourceMetadata,
                                                      PlaybackContainer container,
                                                      std::span<const std::uint8_t> sample) {
    {
        MutexLock guard(state_);
        assertAvailableLocked();
        ++active_;
    }
    CoreReleaseGuard activeEnd("playback_remux_release_failed", "ending a playback preparation", [&] {
        {
            MutexLock guard(state_);
            --active_;
        }
        changed_.notify_all();
    });

    if (!sourceMetadata.isRegular() || sourceMetadata.size < 4 || sourceMetadata.size > limits_.maximumInputBytes) {
        throw MeetingAudioRemuxError("This audio exceeds the supported seekable playback size.");
    }
    if (!remuxCacheSameSource(fileSystem_.metadata(source), sourceMetadata, sample)) {
        throw MeetingAudioRemuxError(remuxCacheSourceChanged);
    }
    const std::string entryKey = key(sourceMetadata, container);
    {
        MutexLock guard(state_);
        assertAvailableLocked();
        if (!pendingKeys_.contains(entryKey) && pendingKeys_.size() >= maximumPendingKeys) {
            throw MeetingAudioRemuxError(
                "Playback preparation is busy. Try again after another meeting finishes loading.");
        }
        ++pendingKeys_[entryKey];
    }
    CoreReleaseGuard keyEnd("playback_remux_release_failed", "ending a playback preparation", [&] {
        MutexLock guard(state_);
        if (--pendingKeys_[entryKey] <= 0) pendingKeys_.erase(entryKey);
    });

    MutexLock gate(gate_);
    return prepareReserved(source, sourceMetadata, entryKey, container, sample);
}

PreparedPlaybackAudio MeetingAudioRemuxCache::prepareReserved(std::int32_t source,
                                                              const CoreFileMetadata& sourceMetadata,
                                                              const std::string& entryKey, PlaybackContainer container,
                                                              std::span<const std::uint8_t> sample) {
    std::optional<Entry> entry;
    {
        MutexLock guard(state_);
        assertAvailableLocked();
        for (const auto& candidate : entries_) {
            if (candidate.key == entryKey) {
                entry = candidate;
                break;
            }
        }
        // A source whose looks moved since its copy was made: the same
        // source where it is of the same kind and size with the same sample.
        for (const auto& candidate : entries_) {
            if (entry) break;
            if (candidate.container == container && !sample.empty() && candidate.source.isRegular() &&
                candidate.source.sameKindAndSize(sourceMetadata) && std::ranges::equal(candidate.sample, sample))
                entry = candidate;
        }
    }
    if (entry) {
        assertDirectory();
        // Its bytes are told once it is opened below.
        const CoreFileMetadata seen = fileSystem_.metadata(entry->path);
        if (!remuxCacheMatches(seen, entry->metadata) && !seen.sameKindAndSize(entry->metadata)) {
            throw MeetingAudioRemuxError(remuxCacheCopyChanged);
        }
        MutexLock guard(state_);
        std::erase_if(entries_, [&](const Entry& e) { return e.key == entry->key; });
        entries_.push_back(*entry);
    } else {
        entry = remux(source, sourceMetadata, entryKey, container, sample);
    }
    {
        MutexLock guard(state_);
        assertAvailableLocked();
    }
    if (!remuxCacheSameSource(fileSystem_.metadata(source), sourceMetadata, sample)) {
        throw MeetingAudioRemuxError(remuxCacheSourceChanged);
    }
    assertDirectory();
    const std::int32_t descriptor = fileSystem_.openRead(entry->path);
    CoreFileMetadata opened;
    bool same = false;
    try {
        opened = fileSystem_.metadata(descriptor);
        same = opened.isRegular() && (remuxCacheMatches(opened, entry->metadata) ||
                                      (opened.sameKindAndSize(entry->metadata) &&
                                       remuxCacheEnds(fileSystem_, descriptor, opened.size) == entry->ends));
    } catch (...) {
        remuxCacheCloseQuietly(fileSystem_, descriptor);
        throw;
    }
    if (!same) {
        remuxCacheCloseQuietly(fileSystem_, descriptor);
        throw MeetingAudioRemuxError(remuxCacheCopyChanged);
    }
    return PreparedPlaybackAudio{descriptor, opened, entry->durationMs};
}

std::string MeetingAudioRemuxCache::ensureDirectory() {
    std::optional<std::string> path;
    {
        MutexLock guard(state_);
        if (directory_) path = directory_->path;
    }
    if (!path) {
        fileSystem_.makeDirectory(root_);
        if (!fileSystem_.metadata(root_).isDirectory())
            throw MeetingAudioRemuxError("Invalid playback cache directory.");
        const std::string canonical = fileSystem_.canonicalPath(root_);
        const std::string folder =
            TranscriptRevisionStore::join({canonical, "orvane-playback-" + makeUUID().substr(0, 8)});
        fileSystem_.createDirectory(folder);
        const CoreFileMetadata metadata = fileSystem_.metadata(folder);
        MutexLock guard(state_);
        directory_ = Directory{folder, metadata};
        path = folder;
    }
    assertDirectory();
    return *path;
}

void MeetingAudioRemuxCache::assertDirectory() const {
    std::optional<Directory> directory;
    {
        MutexLock guard(state_);
        directory = directory_;
    }
    if (!directory) throw MeetingAudioRemuxError(remuxCacheDirectoryChanged);
    const CoreFileMetadata now = fileSystem_.metadata(directory->path);
    if (!now.isDirectory() || now.device != directory->metadata.device || now.inode != directory->metadata.inode ||
        fileSystem_.canonicalPath(directory->path) != directory->path) {
        throw MeetingAudioRemuxError(remuxCacheDirectoryChanged);
    }
}

bool MeetingAudioRemuxCache::directoryStillOurs() const noexcept {
    try {
        assertDirectory();
        return true;
    } catch (...) {
        return false;
    }
}

void MeetingAudioRemuxCache::removeIgnoringMissing(const std::string& path) const {
    try {
        fileSystem_.remove(path);
    } catch (const CoreFileError& error) {
        if (error.code() != CoreFileError::notFound) throw;
    }
}

void MeetingAudioRemuxCache::makeSpace(std::int64_t reserve) {
    std::int64_t total = 0;
    std::vector<Entry> snapshot;
    {
        MutexLock guard(state_);
        for (const auto& entry : entries_) total += entry.metadata.size;
        snapshot = entries_;
    }
    const auto fits = [&] {
        MutexLock guard(state_);
        return total + reserve <= limits_.maximumCacheBytes && entries_.size() < maximumEntries;
    };
    for (const auto& entry : snapshot) {
        if (fits()) return;
        bool owned = false;
        {
            MutexLock guard(state_);
            owned = ownedPaths_.contains(entry.path);
        }
        if (owned) {
            if (!directoryStillOurs()) continue;
            try {
                removeIgnoringMissing(entry.path);
            } catch (...) {
                continue;
            }
            MutexLock guard(state_);
            ownedPaths_.erase(entry.path);
        }
        MutexLock guard(state_);
        std::erase_if(entries_, [&](const Entry& e) { return e.key == entry.key; });
        total -= entry.metadata.size;
    }
    if (!fits()) throw MeetingAudioRemuxError("The local playback cache is full.");
}

void MeetingAudioRemuxCache::removeOwned(const std::string& path) {
    {
        MutexLock guard(state_);
        if (!ownedPaths_.contains(path)) return;
    }
    assertDirectory();
    removeIgnoringMissing(path);
    MutexLock guard(state_);
    ownedPaths_.erase(path);
}

MeetingAudioRemuxCache::Entry MeetingAudioRemuxCache::remux(std::int32_t source, const CoreFileMetadata& metadata,
                                                            const std::string& entryKey, PlaybackContainer container,
                                                            std::span<const std::uint8_t> sample) {
    const std::string folder = ensureDirectory();
    const std::int64_t reserve = std::min(limits_.maximumCacheBytes, metadata.size + reserveSlackBytes);
    makeSpace(reserve);
    const std::string path =
        TranscriptRevisionStore::join({folder, makeUUID() + (container == PlaybackContainer::caf ? ".caf" : ".webm")});
    const std::int32_t descriptor = fileSystem_.createExclusive(path);
    WorkClock::TimePoint started;
    {
        MutexLock guard(state_);
        ownedPaths_.insert(path);
    }
    started = clock_->now();
    try {
        assertDirectory();
        if (!remuxCacheSameSource(fileSystem_.metadata(source), metadata, sample)) {
            throw MeetingAudioRemuxError(remuxCacheSourceChanged);
        }
        const std::function<void()> check = [&] {
            {
                MutexLock guard(state_);
                assertAvailableLocked();
            }
            if (clock_->now() - started > buildDeadline) {
                throw MeetingAudioRemuxError("Playback preparation took too long.");
            }
        };
        const WebMReadFunction read = [&](std::int64_t offset, std::int64_t count) {
            if (count < 1) return std::vector<std::uint8_t>();
            return fileSystem_.read(source, count, offset);
        };
        const ContainerOutput output = [&](std::span<const std::uint8_t> bytes, std::int64_t offset) {
            check();
            if (offset + static_cast<std::int64_t>(bytes.size()) > reserve) {
                throw MeetingAudioRemuxError("This audio exceeds the local playback cache limit.");
            }
            fileSystem_.write(descriptor, bytes, offset);
        };
        const double durationMs = container == PlaybackContainer::caf
                                      ? CAFRemux::write(metadata.size, read, output, limits_, check)
                                      : WebMRemux::write(metadata.size, read, &output, limits_, check);
        if (!remuxCacheSameSource(fileSystem_.metadata(source), metadata, sample)) {
            throw MeetingAudioRemuxError(remuxCacheSourceChanged);
        }
        fileSystem_.sync(descriptor);
        assertDirectory();
        const CoreFileMetadata made = fileSystem_.metadata(descriptor);
        Entry entry{entryKey,  path,
                    made,      durationMs,
                    metadata,  std::vector<std::uint8_t>(sample.begin(), sample.end()),
                    container, remuxCacheEnds(fileSystem_, descriptor, made.size)};
        {
            MutexLock guard(state_);
            entries_.push_back(entry);
        }
        remuxCacheCloseQuietly(fileSystem_, descriptor);
        return entry;
    } catch (...) {
        remuxCacheCloseQuietly(fileSystem_, descriptor);
        try {
            removeOwned(path);
        } catch (...) {
            MutexLock guard(state_);
            cleanupBlocked_ = true;
        }
        throw;
    }
}

void MeetingAudioRemuxCache::clear() {
    {
        MutexLock guard(state_);
        if (clearing_) {
            while (clearing_) guard.wait(changed_);
            return;
        }
        clearing_ = true;
        while (active_ != 0) guard.wait(changed_);
    }
    std::exception_ptr failure;
    {
        MutexLock gate(gate_);
        bool hasDirectory = false;
        std::optional<Directory> directory;
        {
            MutexLock guard(state_);
            directory = directory_;
            hasDirectory = directory_.has_value();
        }
        if (hasDirectory) {
            try {
                assertDirectory();
                std::vector<std::string> owned;
                {
                    MutexLock guard(state_);
                    owned.assign(ownedPaths_.begin(), ownedPaths_.end());
                }
                for (const auto& path : owned) {
                    bool stillOwned = false;
                    {
                        MutexLock guard(state_);
                        stillOwned = ownedPaths_.contains(path);
                    }
                    if (stillOwned) {
                        assertDirectory();
                        removeIgnoringMissing(path);
                        MutexLock guard(state_);
                        ownedPaths_.erase(path);
                    }
                    MutexLock guard(state_);
                    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
                }
                fileSystem_.removeDirectory(directory->path);
                MutexLock guard(state_);
                directory_.reset();
                entries_.clear();
                cleanupBlocked_ = false;
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    {
        MutexLock guard(state_);
        clearing_ = false;
    }
    changed_.notify_all();
    if (failure) std::rethrow_exception(failure);
}

void MeetingAudioRemuxCache::dispose() {
    {
        MutexLock guard(state_);
        disposed_ = true;
    }
    clear();
}

std::optional<std::string> MeetingAudioRemuxCache::directoryPath() const {
    MutexLock guard(state_);
    if (!directory_) return std::nullopt;
    return directory_->path;
}

std::size_t MeetingAudioRemuxCache::entryCount() const {
    MutexLock guard(state_);
    return entries_.size();
}

std::size_t MeetingAudioRemuxCache::pendingKeyCount() const {
    MutexLock guard(state_);
    return pendingKeys_.size();
}

}  // namespace orvane
