#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Playback/MeetingAudioCleanupChoice.hpp"
#include "CoreDomain/Playback/MeetingAudioError.hpp"
#include "CoreDomain/Playback/WebmPlaybackCache.hpp"
#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"
#include "CoreDomain/AudioFormats/WebMOpusDemuxer.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/Generated/PlaybackCleanup.hpp"

namespace orvane {

// One audio track as a meeting's "manifest.json" lists it.
struct SavedAudioTrack {
    std::string source;    // "microphone" or "system-audio"
    std::string file;      // relative to the meeting folder
    std::string mimeType;  // "audio/wav", "audio/webm" or "audio/webm;codecs=opus"
    std::int64_t bytes = 0;
    std::optional<double> offsetMs;
    std::string timing;  // "native-timeline", "estimated-start" or "unknown"

    friend bool operator==(const SavedAudioTrack&, const SavedAudioTrack&) = default;
};

// The audio members of a checked manifest and the identities of the folders read.
struct SavedAudioManifest {
    std::string directory;  // canonical root joined with the meeting id
    CoreFileMetadata directoryMetadata;
    std::string root;               // canonical library root
    CoreFileMetadata rootMetadata;  // of the root as given
    std::vector<SavedAudioTrack> tracks;
    std::optional<std::int64_t> durationMs;
    bool interrupted = false;
};

// The answer of `serve`, mapped by the shell onto its HTTP answer.
struct MeetingAudioResponse {
    int status = 0;
    std::optional<std::string> mimeType;
    std::optional<std::int64_t> contentLength;
    std::optional<std::string> contentRange;
    bool acceptRanges = false;
    std::optional<std::string> allow;
    std::optional<std::string> stream;

    MeetingAudioResponse() = default;
    explicit MeetingAudioResponse(int status) : status(status) {}
    static MeetingAudioResponse notFound() { return MeetingAudioResponse(404); }

    JSValue json() const;
    friend bool operator==(const MeetingAudioResponse&, const MeetingAudioResponse&) = default;
    // GoogleTest's printer: the status and headers as their JSON form.
    friend void PrintTo(const MeetingAudioResponse& response, std::ostream* out);
};

// The saved audio of one meeting library root: manifest and track checks,
// capability-URL grants with byte-range serving, inspection before
// processing, and tracks opened for decoding. It never writes to the meeting
// folder. Every operation may run on any thread at the same time.
//
// Lock order: a stream's lock before `state`, never the other way.
class MeetingAudioStore {
public:
    static constexpr const char* rootNotAbsolute = "The meeting library directory must be absolute.";
    // The sentence that refuses a store's params ("store", "root",
    // "cacheDirectory"?) for a "root" or "cacheDirectory" text that is not an
    // absolute folder or holds a NUL; null when neither is. A service that
    // keeps the params for later checks them as it opens.
    static const char* strayFolder(const JSValue& params);

    static constexpr const char* scheme = "orvane-audio";
    static constexpr std::size_t maximumGrants = 64;
    static constexpr std::size_t maximumStreams = 64;
    static constexpr std::int64_t maximumReadBytes = 262'144;
    static constexpr std::int64_t maximumManifestBytes = 1'048'576;
    static constexpr std::int64_t maximumTrackBytes = 68'719'476'736;
    static constexpr std::int64_t hashChunkBytes = 1'048'576;

    // Fails with "The meeting library directory must be absolute." unless the root begins with "/".
    // The file system must outlive the store.
    MeetingAudioStore(std::string rootDirectory, const CoreMediaFileSystem& fileSystem,
                      std::shared_ptr<WebmPlaybackCache> cache = nullptr);
    ~MeetingAudioStore();
    MeetingAudioStore(const MeetingAudioStore&) = delete;
    MeetingAudioStore& operator=(const MeetingAudioStore&) = delete;

    const std::string& rootDirectory() const noexcept { return rootDirectory_; }

    void assertAvailable() const;
    SavedAudioManifest readManifest(const std::string& meetingId) const;

    // The full check of a finished recording before processing: a grant as
    // "playback.get" makes one, then the SHA-256 of every track.
    JSValue inspect(const std::string& meetingId, const JSValue* audioVersionId,
                    const std::optional<MeetingAudioCleanupChoice>& cleanup,
                    const std::function<bool()>& cancelled = {});

    // One track opened for the saved-audio decoder; the caller calls the
    // closure exactly once to close it.
    std::pair<SavedAudioFile, std::function<void()>> openForDecoding(
        const std::string& meetingId, const std::string& source, const std::optional<std::string>& audioRevisionId,
        const std::optional<MeetingAudioCleanupChoice>& cleanup);

    // Grants: `get` counts itself as pending around `getOwned`.
    JSValue get(const std::string& meetingId, const JSValue* audioVersionId,
                const std::optional<MeetingAudioCleanupChoice>& cleanup, PlaybackContainer container);
    JSValue getOwned(const std::string& meetingId, const JSValue* audioVersionId,
                     const std::optional<MeetingAudioCleanupChoice>& cleanup, PlaybackContainer container);

    // Never fails: every failure answers 404.
    MeetingAudioResponse serve(const std::string& url, const std::string& method,
                               const std::optional<std::string>& range);
    struct ReadChunk {
        std::vector<std::uint8_t> bytes;
        bool done = false;
    };
    ReadChunk read(const std::string& stream);
    void close(const std::string& stream) noexcept;

    void revoke() noexcept;
    void clearPlayback();
    void dispose();

    struct ByteRange {
        std::int64_t start = 0;
        std::int64_t end = 0;
        bool partial = false;
        friend bool operator==(const ByteRange&, const ByteRange&) = default;
    };
    static std::optional<ByteRange> parseByteRange(const std::optional<std::string>& range, std::int64_t size);

    // The pieces of a capability URL, or nothing when it is malformed.
    struct Capability {
        std::string meetingId;
        std::string source;
        std::string token;
    };
    static std::optional<Capability> capability(const std::string& url);

    // Grants and streams held now; for tests of the bounds.
    std::size_t grantCount() const;
    std::size_t streamCount() const;

private:
    struct OpenedAudio;
    struct GrantedTrack;
    struct Grant;
    struct ServedTrack;
    class AudioStream;

    void assertAvailableLocked() const ORVANE_REQUIRES(state_);
    std::int32_t openRegularFile(const std::string& path) const;
    OpenedAudio openTrack(const SavedAudioManifest& manifest, const SavedAudioTrack& track) const;
    void closeQuietly(std::int32_t descriptor) const noexcept;
    void endPending() noexcept;
    // Takes an ended stream out of the table; its file is closed already.
    void forgetStream(const std::string& id) noexcept ORVANE_EXCLUDES(state_);
    MeetingAudioResponse serveCounted(const std::string& url, const std::string& method,
                                      const std::optional<std::string>& range);
    std::optional<double> dryRunDuration(std::int32_t descriptor, const CoreFileMetadata& metadata,
                                         const std::function<void()>& check) const;
    // Reads an opened track for the WebM readers.
    WebMReadFunction trackReader(std::int32_t descriptor) const;
    // A WebM track that reads to its end without one block: the header a
    // recording killed before its first cluster leaves. A file the reader
    // refuses is not judged here.
    bool holdsNoAudio(const OpenedAudio& opened) const;
    static std::string token();
    // The steps of getOwned.
    ServedTrack serveTrack(const SavedAudioManifest& manifest, const SavedAudioTrack& track, const OpenedAudio& opened,
                           const MeetingAudioCleanupChoice::Completed* cleaned, PlaybackContainer container,
                           const std::string& label, JSValue::Array& warnings) const;
    static JSObject grantedEntry(const std::string& meetingId, const std::string& grantToken, const ServedTrack& served,
                                 const std::string* audioRevisionId);
    void holdGrant(std::uint64_t epoch, const std::string& grantToken, std::shared_ptr<Grant> grant)
        ORVANE_EXCLUDES(state_);
    static JSValue grantAnswer(const std::string& meetingId, const SavedAudioManifest& manifest, JSValue::Array entries,
                               JSValue::Array warnings, const std::optional<MeetingAudioCleanupChoice>& cleanup);

    const std::string rootDirectory_;
    const CoreMediaFileSystem& fileSystem_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every WebmPlaybackCache locks
    // itself.
    const std::shared_ptr<WebmPlaybackCache> cache_;

    mutable Mutex state_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::shared_ptr<Grant>>> grants_ ORVANE_GUARDED_BY(state_);
    std::vector<std::pair<std::string, std::shared_ptr<AudioStream>>> streams_ ORVANE_GUARDED_BY(state_);
    bool disposed_ ORVANE_GUARDED_BY(state_) = false;
    std::uint64_t epoch_ ORVANE_GUARDED_BY(state_) = 0;
    std::int64_t pending_ ORVANE_GUARDED_BY(state_) = 0;
    bool clearing_ ORVANE_GUARDED_BY(state_) = false;
};

}  // namespace orvane
