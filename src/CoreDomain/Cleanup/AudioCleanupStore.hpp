#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Cleanup/AudioCleanupResult.hpp"
#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"

namespace orvane {

class JSValue;

// The audio versions of the meetings of one recordings folder, each in
// "<meeting>/audio-revisions/<id>/" with "result.json", the cleaned
// "microphone.wav" of a completed run and later "transcript-reference.json".
// A version is built in a hidden ".<id>-<random>.pending" folder and published
// by renaming it, so readers never see half a version. Every read re-proves
// what a version claims: its folders, its record, the original tracks it was
// made from and the digest of its cleaned audio. Holds no state: any thread
// may call, several at once.
class AudioCleanupStore {
public:
    // An internal failure; the handler answers it with its own message.
    struct Failure : std::exception {
        explicit Failure(std::string message) : message(std::move(message)) {}
        const char* what() const noexcept override { return message.c_str(); }
        std::string message;
    };
    // The next block of cleaned samples, or nothing at the end of the stream.
    using Samples = std::function<std::optional<std::vector<float>>()>;
    using Cancelled = std::function<bool()>;

    static constexpr std::size_t maximumVersions = 128;
    static constexpr std::int64_t maximumJSONBytes = 65'536;

    // Throws AudioCleanupError "An absolute meeting library is required." for
    // a root that does not begin with "/". The file system must outlive the store.
    AudioCleanupStore(std::string root, const CoreMediaFileSystem& fileSystem, std::function<std::string()> makeID);

    const std::string& root() const noexcept { return root_; }

    // A result without cleaned audio (fallback or not-needed).
    AudioCleanupResult publish(const AudioCleanupResult& result, const Cancelled& cancelled);
    // With `generated` and a completed outcome, "microphone.wav" is written
    // from `samples` (exactly `frames` samples) and the returned result carries
    // its digest in place of the placeholder.
    AudioCleanupResult publishOwned(const AudioCleanupResult& result, const Samples& samples, bool generated,
                                    const Cancelled& cancelled);

    // The newest published version, fully verified; nothing when there is none.
    std::optional<AudioCleanupResult> latest(const std::string& meetingId);
    AudioCleanupResult get(const std::string& meetingId, const std::string& revisionId);
    // The transcript revision made from a version; nothing without a reference.
    std::optional<std::string> transcriptReference(const std::string& meetingId, const std::string& audioRevisionId);
    // Once per completed version.
    void saveTranscriptReference(const std::string& meetingId, const std::string& audioRevisionId,
                                 const std::string& transcriptRevisionId);

    // The 44-byte header of a 48 kHz mono PCM16 WAV of `frames` samples.
    static std::array<std::uint8_t, 44> waveHeader(std::int64_t frames);
    // A checked sample in [-1, 1] as 16-bit PCM: x * 32768 rounded half up, clamped.
    static std::int16_t pcm16(float sample);

private:
    struct Directory {
        std::string path;
        CoreFileMetadata metadata;
    };
    struct HashedFile {
        std::string path;
        CoreFileMetadata metadata;
        std::string sha256;
    };

    std::string meetingPath(const std::string& meetingId) const { return root_ + "/" + meetingId; }
    Directory directory(const std::string& path) const;
    void unchanged(const Directory& kept) const;
    bool allUnchanged(const std::vector<Directory>& kept) const noexcept;
    JSValue jsonFile(const std::string& path) const;
    HashedFile hashFile(const std::string& path, std::int64_t size, const Cancelled& cancelled) const;
    std::vector<HashedFile> readOriginalSources(const Directory& meeting, const AudioCleanupResult& result,
                                                const Cancelled& cancelled) const;
    // readOriginalSources with every failure turned into cancellation or AudioCleanupSourceError.
    std::vector<HashedFile> verifiedSources(const Directory& meeting, const AudioCleanupResult& result,
                                            const Cancelled& cancelled) const;
    void assertSourcesUnchanged(const std::vector<HashedFile>& sources, const Cancelled& cancelled) const;
    AudioCleanupResult parsedRecord(const std::string& versionPath) const;
    // Writes "microphone.wav" into the folder under construction; returns its digest.
    std::string writeWave(const std::string& path, std::int64_t frames, const Samples& samples,
                          const Cancelled& cancelled) const;
    void writeJSON(const std::string& path, const JSValue& value) const;

    std::string root_;
    const CoreMediaFileSystem& fileSystem_;
    std::function<std::string()> makeID_;
};

}  // namespace orvane
