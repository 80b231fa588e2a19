#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "CoreDomain/Playback/MeetingAudioFixtures.hpp"

// Meetings a speaker job can analyse, written the way the recorder leaves
// them: one second of Opus WebM microphone from 0 and one of 48 kHz stereo
// WAV computer audio, with a transcript of two passages.
namespace orvane::speaker_meetings {

inline void writeTranscript(const std::filesystem::path& meeting, const std::string& meetingId, bool final = true,
                            const std::string& text = "Hello there") {
    library_fixtures::writeFile(
        meeting / "transcript.json",
        library_fixtures::transcriptOf(
            meetingId, {library_fixtures::segment("1", 0, text), library_fixtures::segment("2", 900, "again", final)})
            .compact());
}

// The computer audio starts at `systemOffset` ms and holds `systemFrames` frames.
inline void writeMeeting(const std::filesystem::path& meeting, const std::string& meetingId,
                         std::int64_t systemFrames = 48'000, double systemOffset = 0, bool final = true) {
    std::filesystem::create_directories(meeting);
    std::filesystem::remove(meeting / "microphone.webm");
    const auto mic = test::writeRecordedWebM(meeting / "microphone.webm", 50,
                                             [](int n) { return std::optional(test::silentOpusPacket(n)); });
    const auto sys = test::writeWav(meeting / "system-audio.wav", systemFrames * 4, 2, 48'000);
    JSObject manifest = library_fixtures::manifestOf(meetingId);
    manifest.set("tracks",
                 JSValue(JSValue::Array{test::MeetingLibraryFixture::track("microphone", "microphone.webm",
                                                                           "audio/webm", mic, 0.0, "estimated-start"),
                                        test::MeetingLibraryFixture::track(
                                            "system-audio", "system-audio.wav", "audio/wav", sys, systemOffset,
                                            systemOffset == 0 ? "native-timeline" : "estimated-start")}));
    library_fixtures::writeFile(meeting / "manifest.json", JSValue(manifest).pretty());
    writeTranscript(meeting, meetingId, final);
}

}  // namespace orvane::speaker_meetings
