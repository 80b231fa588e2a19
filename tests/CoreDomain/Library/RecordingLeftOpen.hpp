#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreDomain/AudioFormats/WebMOpusMuxer.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Recording/RecordingFiles.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"

// A meeting folder as a recording leaves it when it loses its stop, written by
// the real writer: a second of microphone and of computer audio, the manifest
// still saying "recording". While the writer is held its claim is too, unless
// it was interrupted.
namespace orvane::library_fixtures {

inline constexpr std::int64_t leftOpenStartMs = 1'772'359'200'000;  // 2026-03-01T10:00:00.000Z

inline std::unique_ptr<RecordingFiles> recordingLeftOpen(const CoreFileSystem& files, const std::filesystem::path& root,
                                                         const std::string& meetingId) {
    RecordingFiles::Metadata metadata;
    metadata.id = meetingId;
    metadata.startedAtMs = leftOpenStartMs;
    metadata.title = "Weekly sync";
    auto writer = std::make_unique<RecordingFiles>(files, root.string(), metadata, PcmWaveFormat(2, 48'000),
                                                   WebMOpusMuxer::header(1, 7, "test"));
    // 50 packets of 20 ms, each a CELT frame of 960 samples.
    WebMOpusMuxer muxer(1000);
    for (int at = 0; at < 50; ++at) muxer.append(std::vector<std::uint8_t>{0xF8, 1, 2, 3}, at * 20);
    writer->appendMicrophone(*muxer.flush());
    writer->appendSystemAudio(std::vector<std::uint8_t>(4 * 48'000, 1));
    return writer;
}

// The same recording ended by its stop with the manifest `status` ("completed"
// or "interrupted"), whose live transcript lost its last save: it still says
// "recording", with its two lines.
inline void transcriptLeftOpen(const CoreFileSystem& files, const std::filesystem::path& root,
                               const std::string& meetingId, const std::string& status = "completed") {
    const auto writer = recordingLeftOpen(files, root, meetingId);
    if (status == "completed") {
        writer->complete(leftOpenStartMs + 1'000);
    } else {
        writer->interrupt(leftOpenStartMs + 1'000);
    }
    std::ofstream(root / meetingId / "transcript.json")
        << R"({"schemaVersion":1,"sessionId":")" << meetingId
        << R"(","providerId":"apple-speech","locale":"en-US","startedAt":"2026-03-01T10:00:00.000Z",)"
        << R"("status":"recording","segments":[)"
        << R"({"id":"1","source":"microphone","startMs":0,"endMs":400,"text":"Budget first.","isFinal":true},)"
        << R"({"id":"2","source":"system-audio","startMs":500,"endMs":900,"text":"Then hiring.","isFinal":true}]})"
        << "\n";
}

// When a file of the folder last changed, as the recovery's quiet rule reads it.
inline double lastChangeMs(const std::filesystem::path& folder) {
    const PosixCoreFileSystem files;
    double latest = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const CoreFileMetadata seen = files.metadata(entry.path().string());
        latest = std::max({latest, seen.modifiedMs, seen.changedMs});
    }
    return latest;
}

}  // namespace orvane::library_fixtures
