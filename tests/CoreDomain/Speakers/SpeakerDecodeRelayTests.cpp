/*
 * Runs the same saved track through SavedAudioDecoder and through SpeakerDecodeRelay and expects
 * the two outcomes to match in chunks, result and failure text. openTrack builds a track whose nth
 * read can fail, and decodeWith supplies a check and a writer that can each throw on a chosen
 * call, recording what arrived before that. Both decoders share one signature, so the same harness
 * drives them. It also records whether the writer ran on the calling thread.
 */
#include "CoreDomain/Speakers/SpeakerDecodeRelay.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CorePlatform/Audio/LibOpusDecoding.hpp"
#include "CoreDomain/Playback/MeetingAudioFixtures.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// The caller's own failure, which must come back untouched.
struct Stop {
    int at;
};

SavedAudioFile openTrack(const fs::path& path, const std::string& source, bool isWAV, int failingRead) {
    auto file = std::make_shared<test::File>(path, O_RDONLY);
    // Held by shared pointer because std::function copies its closure, and the copies must go on
    // with one count. Counting starts at 1, so a failingRead of 0 never fires.
    auto reads = std::make_shared<int>(0);
    SavedAudioFile opened;
    opened.source = source;
    opened.isWAV = isWAV;
    opened.offsetMs = 40;
    opened.bytes = file->size();
    opened.read = [file, reads, failingRead](std::int64_t offset, std::int64_t count) {
        // decodeWith catches Stop and SavedAudioDecodeError but not this type, so the test also
        // needs the decoder to turn a failed read into its own error.
        if (++*reads == failingRead) throw std::runtime_error("read failed");
        return file->read(offset, count);
    };
    return opened;
}

struct Outcome {
    std::vector<SavedAudioChunk> chunks;
    std::optional<DecodedSavedAudio> result;
    std::string failure;
    bool writtenHere = true;
};

using Decode = std::function<DecodedSavedAudio(const SavedAudioFile&, const OpusDecoding*, const std::function<void()>&,
                                               const std::function<void(const SavedAudioChunk&)>&)>;

Outcome decodeWith(const Decode& decode, const SavedAudioFile& file, int failingCheck, int failingWrite) {
    static const LibOpusDecoding opus;
    Outcome outcome;
    int checks = 0;
    const auto caller = std::this_thread::get_id();
    try {
        outcome.result = decode(
            file, &opus,
            [&] {
                if (++checks == failingCheck) throw Stop{checks};
            },
            [&](const SavedAudioChunk& chunk) {
                // Once a single chunk arrives on another thread this stays false, whatever later
                // chunks do. It is updated before the throw below, so the failing write is covered
                // too.
                outcome.writtenHere = outcome.writtenHere && std::this_thread::get_id() == caller;
                // The failing chunk is not stored: with failingWrite 150, the outcome holds 149
                // chunks and the failure "stop 150".
                if (static_cast<int>(outcome.chunks.size()) + 1 == failingWrite) throw Stop{failingWrite};
                outcome.chunks.push_back(chunk);
            });
    } catch (const Stop& stop) {
        outcome.failure = "stop " + std::to_string(stop.at);
    } catch (const SavedAudioDecodeError& error) {
        outcome.failure = error.message;
    }
    return outcome;
}

// The relay gives the caller's writer exactly what the decoder gives it on
// its own, on the caller's thread, and ends the same way, across many batches.
TEST(SpeakerDecodeRelayTest, WritesWhatTheDecoderGivesAndEndsTheSameWay) {
    test::TempFolder folder("orvane-decode-relay");
    const fs::path wav = folder / "system-audio.wav";
    const fs::path webm = folder / "microphone.webm";
    // Thirty seconds of 48 kHz stereo: 300 chunks of 19,200 bytes.
    test::writeWav(wav, 48'000 * 30 * 4, 2, 48'000);
    test::writeRecordedWebM(webm, 1'500, [](int n) { return std::optional(test::silentOpusPacket(n)); });
    struct Row {
        const char* name;
        fs::path path;
        bool isWAV;
        int failingCheck = 0;
        int failingWrite = 0;
        int failingRead = 0;
    };
    // The WAV writer fails at chunk 150 of 300 and the WebM one at its 1,000th chunk, with 1,500
    // packets recorded, so both stop well inside the track. Counters left at 0 never fire.
    const Row rows[] = {
        {"wav", wav, true},
        {"webm", webm, false},
        {"wav, the writer fails", wav, true, 0, 150},
        {"webm, the writer fails", webm, false, 0, 1'000},
        {"wav, the check fails", wav, true, 3},
        {"webm, the check fails", webm, false, 700},
        {"wav, a read fails", wav, true, 0, 0, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string source = row.isWAV ? "system-audio" : "microphone";
        // Each run opens its own track, since the read count lives in the opened file. With a
        // shared one the second run would start past the third read and not fail.
        const Outcome alone =
            decodeWith(SavedAudioDecoder::decode, openTrack(row.path, source, row.isWAV, row.failingRead),
                       row.failingCheck, row.failingWrite);
        const Outcome relayed =
            decodeWith(SpeakerDecodeRelay::decode, openTrack(row.path, source, row.isWAV, row.failingRead),
                       row.failingCheck, row.failingWrite);
        EXPECT_EQ(relayed.failure, alone.failure);
        EXPECT_EQ(relayed.result, alone.result);
        EXPECT_EQ(relayed.chunks.size(), alone.chunks.size());
        // In the failing rows this compares the chunks delivered before the failure, so the relay
        // may neither drop chunks already decoded nor deliver extra ones.
        EXPECT_TRUE(relayed.chunks == alone.chunks);
        EXPECT_TRUE(relayed.writtenHere);
        const bool fails = row.failingCheck + row.failingWrite + row.failingRead > 0;
        EXPECT_EQ(alone.failure.empty(), !fails);
        // Makes sure that the comparison was not between two empty or nearly empty lists, even in
        // the rows that fail.
        EXPECT_GT(alone.chunks.size(), 2u);
    }
}

}  // namespace
}  // namespace orvane
