/*
 * Builds a saved meeting on disk, with real audio files, a manifest and a transcript, and opens
 * the revision, library and audio stores over it for reprocessing tests. A test writes the
 * meeting, scripts the speech double through speech() or serve(), passes context() to the code
 * under test, and then reads back revision files or the companion's log. The stores share one
 * hooked file system, and the two that create records share one fixed clock and one id counter, so
 * results are repeatable. The order of the rig's members matters, because the stores are built
 * from those above them.
 */
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Playback/MeetingAudioFixtures.hpp"
#include "CoreDomain/Playback/MeetingAudioRemuxCache.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreDomain/Recording/CompanionFixture.hpp"
#include "CoreDomain/Transcription/SpeechReadiness.hpp"
#include "CoreDomain/Transcription/TranscriptReprocessingContext.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"
#include "CorePlatform/Audio/OpusPacketEncoder.hpp"
#include "CorePlatform/Processes/PosixHelperLauncher.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/BuildPaths.hpp"

namespace orvane::test {

inline const std::string kSpeechDouble = test::builtPath(ORVANE_SPEECH_DOUBLE);

// One saved track of a rig meeting: microphone audio as Opus WebM, computer
// audio as a PCM16 WAV, both at 48 kHz.
struct RigTrack {
    // Declared before webm, whose default reads it: "microphone" gives WebM and any other source
    // gives WAV, unless webm is set explicitly.
    std::string source;
    double offsetMs = 0;
    // The length of the silence written when samples is empty, 48,000 frames being one second.
    // When samples are given, their number sets the length and this is ignored.
    std::int64_t frames = 48'000;
    bool webm = source == "microphone";
    std::vector<float> samples = {};  // the WAV's mono samples at 48 kHz when given
};

// A final segment of a saved transcript.
inline JSValue savedSegment(const std::string& id, const std::string& source, double startMs, double endMs,
                            const std::string& text) {
    return JSValue::obj({{"id", JSValue(id)},
                         {"source", JSValue(source)},
                         {"startMs", JSValue(startMs)},
                         {"endMs", JSValue(endMs)},
                         {"text", JSValue(text)},
                         {"isFinal", JSValue(true)}});
}

// A segment line of the speech double.
inline std::string rigSegment(const std::string& id, const std::string& source, double startMs, double endMs,
                              const std::string& text, bool isFinal = true) {
    // Returned as compact text, not as a JSValue, because serve() joins these lines into the
    // scenario by hand.
    return JSValue::obj({{"id", JSValue(id)},
                         {"source", JSValue(source)},
                         {"startMs", JSValue(startMs)},
                         {"endMs", JSValue(endMs)},
                         {"text", JSValue(text)},
                         {"isFinal", JSValue(isFinal)}})
        .compact();
}

// A recordings folder with one saved meeting whose tracks are written in the
// recorder's formats, the three stores over it behind a file-system hook, and
// the speech double's scenario.
class ReprocessingRig {
public:
    // The stores already exist when this body runs; they were given paths, and the folders behind
    // those paths are made only here.
    ReprocessingRig() : folder_("orvane-reprocessing") {
        std::filesystem::create_directories(meeting());
        std::filesystem::create_directories(folder_.path() / "cache");
    }

    // canonical() resolves links in the temporary path and throws when the path does not exist. It
    // is applied to the folder alone, since "library" is not there yet when the stores ask for
    // their root.
    std::string root() const { return std::filesystem::canonical(folder_.path()).string() + "/library"; }
    std::filesystem::path meeting() const { return folder_.path() / "library" / kMeetingId; }
    std::string cache() const { return std::filesystem::canonical(folder_.path()).string() + "/cache"; }

    // Can be called again to replace the meeting. The status goes into the manifest only; the
    // transcript is always written as completed.
    void writeMeeting(const std::vector<RigTrack>& tracks, const std::string& status = "completed",
                      JSValue::Array segments = {}) const {
        JSValue::Array listed;
        for (const auto& track : tracks) {
            const std::string file = track.source + (track.webm ? ".webm" : ".wav");
            // Clears what an earlier call wrote under this name. Files of tracks no longer in the
            // list stay on disk but drop out of the manifest.
            std::filesystem::remove(meeting() / file);
            std::int64_t bytes = 0;
            if (track.webm) {
                // Microphone audio as the recorder writes it: Opus packets of 20 ms in WebM.
                std::vector<std::vector<std::uint8_t>> packets;
                if (track.samples.empty()) {
                    // A packet of 20 ms holds 960 frames at 48 kHz, so 48,000 frames give 50
                    // packets. The division drops a rest shorter than a packet.
                    for (std::int64_t n = 0; n < track.frames / 960; ++n)
                        packets.push_back(silentOpusPacket(static_cast<int>(n)));
                } else {
                    OpusPacketEncoder encoder(64'000);
                    packets = encoder.encode(PCMBuffer{48'000, track.samples});
                    // The drained packets come after those of encode, so the audio keeps its order
                    // and its end is not lost.
                    for (auto& packet : encoder.drain(true)) packets.push_back(std::move(packet));
                }
                bytes = writeRecordedWebM(meeting() / file, static_cast<int>(packets.size()),
                                          [&](int n) { return std::optional(packets[static_cast<std::size_t>(n)]); });
            } else if (!track.samples.empty()) {
                // The header wants the data size in bytes: two for each mono sample.
                const auto header =
                    PcmWaveFormat(1, 48'000).header(static_cast<std::int64_t>(track.samples.size()) * 2);
                std::vector<std::uint8_t> wav(header.begin(), header.end());
                for (const float sample : track.samples) {
                    // Clamping comes first because 1.5 would scale to 49,151 and wrap to a
                    // negative sample. For 0.5 the product 16,383.5 rounds to 16,384, or 0x4000.
                    const auto value =
                        static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32'767.0f));
                    // WAV stores the low byte first, so 0x4000 is written as 00 40.
                    wav.push_back(static_cast<std::uint8_t>(value & 0xFF));
                    wav.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
                }
                writeBytes(meeting() / file, wav);
                bytes = static_cast<std::int64_t>(wav.size());
            } else {
                // Also a size in bytes: 48,000 frames become 96,000.
                bytes = writeWav(meeting() / file, track.frames * 2, 1, 48'000);
            }
            // The recorded size is the one the writer returned, so manifest and file agree. Only
            // computer audio at offset 0 counts as native timeline; the same track at 120 ms is
            // listed as an estimated start.
            listed.push_back(MeetingLibraryFixture::track(
                track.source, file, track.webm ? "audio/webm" : "audio/wav", bytes, track.offsetMs,
                track.source == "system-audio" && track.offsetMs == 0 ? "native-timeline" : "estimated-start"));
        }
        const JSValue manifest = JSValue::obj({{"schemaVersion", JSValue(1)},
                                               {"id", JSValue(kMeetingId)},
                                               {"title", JSValue("Weekly sync")},
                                               {"startedAt", JSValue("2026-01-02T10:00:00.000Z")},
                                               {"endedAt", JSValue("2026-01-02T10:05:00.000Z")},
                                               {"status", JSValue(status)},
                                               {"captureMode", JSValue("all-system")},
                                               {"tracks", JSValue(std::move(listed))}});
        writeText(meeting() / "manifest.json", manifest.compact());
        const JSValue transcript = JSValue::obj({{"schemaVersion", JSValue(1)},
                                                 {"sessionId", JSValue(kMeetingId)},
                                                 {"providerId", JSValue("apple-speech")},
                                                 {"locale", JSValue("en-US")},
                                                 {"startedAt", JSValue("2026-01-02T10:00:00.000Z")},
                                                 {"status", JSValue("completed")},
                                                 {"segments", JSValue(std::move(segments))}});
        writeText(meeting() / "transcript.json", transcript.compact());
    }
    // Writes the text byte for byte, with no newline added, so a digest over the file covers
    // exactly this text.
    static void writeText(const std::filesystem::path& path, const std::string& text) {
        writeBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
    }

    // The speech double's "run" steps; the probe answers "ready".
    void speech(const std::string& runSteps) { companion.scenario(R"("run": {"steps": )" + runSteps + "}"); }
    // Ready, then serve these segment lines.
    void serve(const std::vector<std::string>& segments) {
        std::string list;
        // The comma goes before each line but the first, so segments a and b become "a,b" and an
        // empty list gives a valid empty array.
        for (const auto& segment : segments) list += (list.empty() ? "" : ",") + segment;
        speech(R"([{"ready": {}}, {"serve": {"segments": [)" + list + "]}}]");
    }

    TranscriptReprocessingContext context() {
        // The stores are shared with the rig, so a test sees what the code under test changed. The
        // context must not be used after the rig is gone, because the stores' id source refers
        // back to it.
        return TranscriptReprocessingContext{library,
                                             audio,
                                             revisions,
                                             readiness,
                                             launcher,
                                             kSpeechDouble,
                                             SpeechProvider::apple(),
                                             std::make_shared<LibOpusDecoding>()};
    }

    // Revision files of the meeting, parsed.
    std::vector<JSValue> revisionFiles() const {
        // Empty when the meeting has no revision folder yet. Files without the .json extension are
        // skipped, and the order is the directory's, so a test should not rely on it.
        std::vector<JSValue> found;
        const auto folder = meeting() / "transcript-revisions";
        if (!std::filesystem::exists(folder)) return found;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() != ".json") continue;
            const auto bytes = fileBytes(entry.path());
            found.push_back(JSValue::parse(std::string(bytes.begin(), bytes.end())));
        }
        return found;
    }

    // The SHA-256 of the saved transcript as the library reports it.
    std::string transcriptSha256() const {
        // Needs writeMeeting() first, as the result is dereferenced without a check.
        return *library->read(kMeetingId, "original", std::nullopt).detail.get("transcriptSha256")->string();
    }

    std::vector<std::string> audioLines(const std::string& source) const { return companion.logged("audio " + source); }

    CompanionFixture companion{"ORVANE_SPEECH_SCENARIO"};
    std::shared_ptr<DelegatingFileSystem> files = std::make_shared<DelegatingFileSystem>();
    // Atomic, so ids stay distinct when a store asks for them from several threads.
    std::atomic<int> ids{0};
    std::function<std::string()> makeID = [this] {
        char text[40];
        // The first id ends in 000000000001. The text is 36 characters and a terminator, which
        // fits the 40 bytes.
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", ++ids);
        return std::string(text);
    };
    // A clock that stands still at the instant the meeting started, 2026-01-02T10:00:00Z, so times
    // in the results can be compared exactly.
    std::function<std::int64_t()> nowMs = [] { return std::int64_t{1'767'348'000'000}; };
    std::shared_ptr<const HelperLauncher> launcher = std::make_shared<PosixHelperLauncher>();
    std::shared_ptr<SpeechReadiness> readiness =
        std::make_shared<SpeechReadiness>(launcher, kSpeechDouble, true, SpeechProvider::apple());

private:
    // Placed between the public members on purpose: the stores below call root() and cache() while
    // being built and need the folder to exist. In reverse order, they are destroyed before it is
    // removed.
    TempFolder folder_;

public:
    std::shared_ptr<TranscriptRevisionStore> revisions =
        std::make_shared<TranscriptRevisionStore>(root(), *files, nowMs, makeID);
    // Takes the revision store, so it has to come after it.
    std::shared_ptr<MeetingLibraryStore> library =
        std::make_shared<MeetingLibraryStore>(root(), *files, revisions, nowMs, makeID);
    // With a seekable-copy cache, as the handlers open it, so WebM tracks have durations.
    std::shared_ptr<MeetingAudioStore> audio =
        std::make_shared<MeetingAudioStore>(root(), *files, std::make_shared<MeetingAudioRemuxCache>(cache(), *files));
};

}  // namespace orvane::test
