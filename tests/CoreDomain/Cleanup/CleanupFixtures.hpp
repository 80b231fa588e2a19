/*
 * Builds a recordings library on disk for cleanup tests: one meeting with a manifest and two track
 * files, and a store opened over it. The library remembers the bytes it last wrote, and the inputs
 * it makes carry digests and sizes taken from those, so they match the files as long as tracks are
 * changed through the library. The free helpers handle whole files, turn an exception into its
 * message, and feed samples block by block.
 */
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Cleanup/AudioCleanupError.hpp"
#include "CoreDomain/Cleanup/AudioCleanupResult.hpp"
#include "CoreDomain/Cleanup/AudioCleanupSourceError.hpp"
#include "CoreDomain/Cleanup/AudioCleanupStore.hpp"
#include "CoreDomain/Cleanup/NativeAudioCleanup.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreJS/JSValue.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane::test {

inline const std::string kCleanupMeetingId = "2f0c5a8e-3d9b-4c71-9a55-0b3e7d1c6f42";

// Numbered lower-case UUIDs for versions and references.
inline std::string versionId(int n) {
    char text[40];
    // Padding to eight hex digits makes versionId(10) 0000000a-0000-4000-8000-000000000000, so ids
    // of non-negative numbers sort as the numbers do. The 36 characters and the terminator fit the
    // buffer.
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", n);
    return text;
}

// O_EXCL refuses an existing file, so the old one is removed first; removing a path that does not
// exist is no error. Empty bytes still leave an empty file.
inline void writeFileBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::remove(path);
    File file(path, O_WRONLY | O_CREAT | O_EXCL);
    if (!bytes.empty()) file.write(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), 0);
}

inline std::string readFileBytes(const std::filesystem::path& path) {
    File file(path, O_RDONLY);
    const auto bytes = file.read(0, file.size());
    return {bytes.begin(), bytes.end()};
}

// The message of a failure of the store, the spool or the job, as each kind says it.
template <typename Call>
std::string cleanupFailure(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    // An empty string stands for a call that did not throw.
    return "";
}

// A recordings folder with one saved meeting of two tracks (their bytes
// arbitrary: the store only hashes them) and a store over it.
class CleanupLibrary {
    // Declared before the store, whose initialiser calls root() and so needs the folder to exist
    // already.
    TempFolder folder_;

public:
    CleanupLibrary() : folder_("orvane-cleanup-store") {
        std::filesystem::create_directories(meeting());
        writeTracks("microphone-bytes", "system-audio-bytes");
    }

    // Only the temporary folder is resolved: canonical() fails on a missing path, and the library
    // folder is not there yet when the store is built.
    std::string root() const { return std::filesystem::canonical(folder_.path()).string() + "/library"; }
    std::filesystem::path meeting() const { return std::filesystem::path(root()) / kCleanupMeetingId; }
    std::filesystem::path versions() const { return meeting() / "audio-revisions"; }
    std::filesystem::path base() const { return folder_.path(); }

    // Files, remembered bytes and manifest change together, since inputs() hashes the remembered
    // bytes and the manifest states the sizes. Calling it again also undoes writeSingleTrack().
    void writeTracks(const std::string& microphone, const std::string& system,
                     const std::string& status = "completed") {
        writeFileBytes(meeting() / "microphone.webm", microphone);
        writeFileBytes(meeting() / "system-audio.wav", system);
        microphoneBytes_ = microphone;
        systemBytes_ = system;
        const JSValue manifest = JSValue::obj(
            {{"schemaVersion", JSValue(1)},
             {"id", JSValue(kCleanupMeetingId)},
             {"status", JSValue(status)},
             {"tracks",
              JSValue(JSValue::Array{JSValue::obj({{"source", JSValue("microphone")},
                                                   {"file", JSValue("microphone.webm")},
                                                   {"bytes", JSValue(static_cast<std::int64_t>(microphone.size()))},
                                                   {"startOffsetMs", JSValue(0)},
                                                   {"timing", JSValue("native-timeline")}}),
                                     JSValue::obj({{"source", JSValue("system-audio")},
                                                   {"file", JSValue("system-audio.wav")},
                                                   {"bytes", JSValue(static_cast<std::int64_t>(system.size()))},
                                                   {"startOffsetMs", JSValue(10.01)},
                                                   {"timing", JSValue("native-timeline")}})})}});
        writeFileBytes(meeting() / "manifest.json", manifest.compact());
    }

    // The manifest lists the microphone alone.
    void writeSingleTrack() const {
        JSValue manifest = JSValue::parse(readFileBytes(meeting() / "manifest.json"));
        // Drops the last entry, which is the system audio because writeTracks() puts the
        // microphone first. The file stays on disk and inputs() still returns both tracks.
        manifest.object()->get("tracks")->array()->pop_back();
        writeFileBytes(meeting() / "manifest.json", manifest.compact());
    }

    // The offset of 480 frames matches the manifest's 10.01 ms at 48 frames per millisecond:
    // 480.48, without the fraction.
    std::vector<AudioCleanupInput> inputs(std::int64_t frames = 48) const {
        return {{"microphone", digest(microphoneBytes_), static_cast<std::int64_t>(microphoneBytes_.size()), 0, frames,
                 1, "recording-timeline"},
                {"system-audio", digest(systemBytes_), static_cast<std::int64_t>(systemBytes_.size()), 480, frames, 2,
                 "recording-timeline"}};
    }

    AudioCleanupResult result(const std::string& id, AudioCleanupResult::Outcome outcome,
                              const std::string& createdAt = "2026-01-02T10:05:00.000Z") const {
        AudioCleanupResult result;
        result.id = id;
        result.meetingId = kCleanupMeetingId;
        result.createdAt = createdAt;
        // Must run before the outcome is moved from. completed(96) gives both inputs 96 frames, a
        // fallback gives them 48.
        result.inputs = inputs(outcomeFrames(outcome));
        result.outcome = std::move(outcome);
        return result;
    }
    static AudioCleanupResult::Outcome completed(std::int64_t frames) {
        return AudioCleanupResult::Completed{NativeAudioCleanup::provider.engine, std::string(64, '0'), frames};
    }
    static AudioCleanupResult::Outcome fallback(const std::string& reason = "processing-failed") {
        return AudioCleanupResult::Fallback{reason};
    }

    PosixCoreFileSystem fileSystem;
    std::atomic<int> ids{0};
    // Names count up as tmp1, tmp2 and so on. The callback holds this object's address, so the
    // library must stay where it was built; the atomic member rules out copying and moving it.
    AudioCleanupStore store{root(), fileSystem, [this] { return "tmp" + std::to_string(++ids); }};

private:
    static std::string digest(const std::string& bytes) {
        CoreSHA256 hash;
        hash.update(bytes);
        return hash.hexDigest();
    }
    static std::int64_t outcomeFrames(const AudioCleanupResult::Outcome& outcome) {
        // get_if gives null for a fallback, which carries no frame count; 48 is the default that
        // inputs() uses too.
        const auto* done = std::get_if<AudioCleanupResult::Completed>(&outcome);
        return done ? done->frames : 48;
    }

    std::string microphoneBytes_;
    std::string systemBytes_;
};

// A samples source that hands out `blocks` in turn, then nothing.
inline AudioCleanupStore::Samples samplesOf(std::vector<std::vector<float>> blocks) {
    // Blocks and position live on the heap, so copies of the returned callable advance together.
    // With two blocks, the first two calls return them and later calls return nullopt.
    auto state = std::make_shared<std::pair<std::vector<std::vector<float>>, std::size_t>>(std::move(blocks), 0);
    return [state]() -> std::optional<std::vector<float>> {
        if (state->second >= state->first.size()) return std::nullopt;
        return state->first[state->second++];
    };
}

}  // namespace orvane::test
