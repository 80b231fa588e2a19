/*
 * Builds a meeting library on disk for the playback tests: a folder per meeting id with a JSON
 * manifest and WAV or WebM tracks beside it. The writers return the size of the file they made,
 * and a test passes that number to track() and the result to manifest(), so that manifest and disk
 * agree. Tests get a mismatch by changing either side afterwards.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreJS/JSValue.hpp"
#include "support/RecordedWebM.hpp"
#include "support/TempFiles.hpp"

namespace orvane::test {

// Used both as the folder name and as the id inside the manifest, so the two agree.
inline const std::string kMeetingId = "2f0c5a8e-3d9b-4c71-9a55-0b3e7d1c6f42";

// A valid 20 ms Opus packet that decodes to silence.
inline std::vector<std::uint8_t> silentOpusPacket(int n) {
    // The remainder keeps the length within one byte. Packets differ in size by it: n = 3 gives 3
    // extra bytes and 8 in all, while n = 200 starts again at 0.
    const auto padding = static_cast<std::uint8_t>(n % 200);
    std::vector<std::uint8_t> p = {0xFB, 0x41, padding, 0xFF, 0xFE};
    // The bytes depend on n, so packets differ in content too: n = 3 adds 21, 22, 23.
    for (int i = 0; i < padding; ++i) p.push_back(static_cast<std::uint8_t>(n * 7 + i));
    return p;
}

inline void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    // O_EXCL refuses a path that exists, so an older file has to go first. This also means that no
    // tail of a longer file can remain.
    std::filesystem::remove(path);
    File file(path, O_WRONLY | O_CREAT | O_EXCL);
    // Empty input still leaves a file, of length zero, which is how a test gets an empty manifest.
    if (!bytes.empty()) file.write(bytes, 0);
}

// A PCM16 WAV file of `dataBytes` of data written with the recorder's header; returns its size.
inline std::int64_t writeWav(const std::filesystem::path& path, std::int64_t dataBytes, int channels = 1,
                             int rate = 16000) {
    const auto header = PcmWaveFormat(channels, rate).header(dataBytes);
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    // The cast keeps the low byte, so the pattern runs 7, 38, 69 and wraps at i = 9, where 286
    // becomes 30. It repeats every 256 bytes.
    for (std::int64_t i = 0; i < dataBytes; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 31 + 7));
    writeBytes(path, bytes);
    return static_cast<std::int64_t>(bytes.size());
}

inline std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path) {
    File file(path, O_RDONLY);
    return file.read(0, file.size());
}

// A library root holding one meeting folder with a manifest and its tracks.
class MeetingLibraryFixture {
public:
    MeetingLibraryFixture() : library_("orvane-playback-test") { std::filesystem::create_directories(meeting()); }

    std::string root() const { return (library_ / "library").string(); }
    std::filesystem::path meeting() const { return library_ / "library" / kMeetingId; }
    // The temporary folder itself, one level above the library root, so files put here aren't
    // taken for meetings.
    std::filesystem::path scratch() const { return library_.path(); }

    // A manifest member table; `tracks` holds the track objects.
    static JSValue manifest(JSValue::Array tracks, const std::string& status = "completed",
                            JSValue endedAt = JSValue("2026-01-02T10:05:00.000Z")) {
        return JSValue::obj({{"schemaVersion", JSValue(1)},
                             {"id", JSValue(kMeetingId)},
                             {"startedAt", JSValue("2026-01-02T10:00:00.000Z")},
                             {"endedAt", endedAt},
                             {"status", JSValue(status)},
                             {"tracks", JSValue(std::move(tracks))}});
    }

    static JSValue track(const std::string& source, const std::string& file, const std::string& mimeType,
                         std::int64_t bytes, std::optional<double> offsetMs = 0.0,
                         const std::string& timing = "estimated-start") {
        JSObject object{{"source", JSValue(source)},
                        {"file", JSValue(file)},
                        {"mimeType", JSValue(mimeType)},
                        {"bytes", JSValue(bytes)}};
        // Without an offset both members are left out, not written as null, and the timing
        // argument is ignored.
        if (offsetMs) {
            object.set("startOffsetMs", JSValue(*offsetMs));
            object.set("timing", JSValue(timing));
        }
        return JSValue(std::move(object));
    }

    void writeManifest(const JSValue& value) const { writeText(meeting() / "manifest.json", value.compact()); }
    void writeText(const std::filesystem::path& path, const std::string& text) const {
        writeBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
    }

    // "system-audio.wav" with `dataBytes` of data, listed alone in a completed manifest.
    std::int64_t writeSystemWavMeeting(std::int64_t dataBytes) const {
        const auto size = writeWav(meeting() / "system-audio.wav", dataBytes);
        // The size on disk goes into the manifest, so the two agree until a test changes one.
        writeManifest(manifest({track("system-audio", "system-audio.wav", "audio/wav", size, 0.0, "native-timeline")}));
        return size;
    }

    // "microphone.webm" of `packets` 20 ms packets written by the recorder's muxer.
    std::int64_t writeMicrophoneWebM(int packets, const std::string& name = "microphone.webm") const {
        std::filesystem::remove(meeting() / name);
        return writeRecordedWebM(meeting() / name, packets, [](int n) { return std::optional(silentOpusPacket(n)); });
    }

private:
    TempFolder library_;
};

// The message of the MeetingAudioError a call throws, or "" when it succeeds.
template <typename Call>
std::string meetingAudioFailure(Call&& call) {
    // Only MeetingAudioError is turned into text. Any other exception passes through and fails the
    // test instead of looking like an expected message.
    try {
        call();
    } catch (const MeetingAudioError& error) {
        return error.message();
    }
    return "";
}

}  // namespace orvane::test
