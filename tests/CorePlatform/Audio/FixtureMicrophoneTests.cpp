/*
 * Runs FixtureMicrophone on WAV files and marker files in a temporary folder, with a clock that
 * the tests move by hand. The usual path is to write microphone.wav, open, record into a Delivered
 * sink, advance the clock and wait for what the microphone hands over. The file microphone-hold
 * stops the audio while it exists, and microphone-end makes the device count as unplugged. Short
 * real sleeps give the microphone time to do something it must not do.
 */
#include "CorePlatform/Audio/FixtureMicrophone.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Errors/RecordingError.hpp"
#include "support/TempFiles.hpp"
#include "support/WaitUntil.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Writes the low byte first, as WAV files need: 16000 is 0x3E80, so in 4 bytes it becomes 80 3E 00
// 00.
void putLittle(std::string& out, std::uint32_t value, int bytes) {
    for (int index = 0; index < bytes; ++index) out += static_cast<char>((value >> (8 * index)) & 0xFF);
}

// A WAV file of a 440 Hz tone; `floats` writes 32-bit float samples.
void writeWave(const std::filesystem::path& path, int rate, int channels, int frames, bool floats = false) {
    const int bytesPerSample = floats ? 4 : 2;
    std::string data;
    for (int frame = 0; frame < frames; ++frame) {
        const double value = 0.25 * std::sin(2 * M_PI * 440.0 * frame / rate);
        for (int channel = 0; channel < channels; ++channel) {
            if (floats) {
                // Only the first channel carries the tone; any other holds a constant, 0.9 here
                // and 30000 in the 16-bit form.
                float sample = channel == 0 ? static_cast<float>(value) : 0.9f;
                std::uint32_t raw;
                // Copies the bits of the float, since a cast would convert its value to a whole
                // number.
                std::memcpy(&raw, &sample, 4);
                putLittle(data, raw, 4);
            } else {
                putLittle(data,
                          static_cast<std::uint16_t>(static_cast<std::int16_t>(channel == 0 ? value * 32767 : 30000)),
                          2);
            }
        }
    }
    std::string file = "RIFF";
    putLittle(file, static_cast<std::uint32_t>(36 + 8 + data.size()), 4);
    file += "WAVEfmt ";
    putLittle(file, 16, 4);
    // The format tag of the WAV header: 3 for floating-point samples, 1 for integer PCM.
    putLittle(file, floats ? 3 : 1, 2);
    putLittle(file, static_cast<std::uint32_t>(channels), 2);
    putLittle(file, static_cast<std::uint32_t>(rate), 4);
    putLittle(file, static_cast<std::uint32_t>(rate * channels * bytesPerSample), 4);
    putLittle(file, static_cast<std::uint32_t>(channels * bytesPerSample), 2);
    putLittle(file, static_cast<std::uint32_t>(bytesPerSample * 8), 2);
    // A LIST chunk of 12 bytes stands between the format and the data, so the data chunk starts at
    // byte 48 and not 36. A reader has to step from chunk to chunk to find it.
    file += "LIST";
    putLittle(file, 4, 4);
    file += "INFO";
    file += "data";
    putLittle(file, static_cast<std::uint32_t>(data.size()), 4);
    std::ofstream(path, std::ios::binary) << file << data;
}

// What the microphone handed to the recording.
struct Delivered {
    // Guards audio and events, which the microphone fills while the test thread polls them. The
    // mutex is not recursive, so a thread that holds it must not call pcmFrames() or eventList().
    std::mutex lock;
    std::vector<MicrophoneAudio> audio;
    std::vector<std::string> events;

    MicrophoneSink sink() {
        // The three callbacks take audio, changes of health and the final failure. The last two
        // share one list, so that a test can check their order as well.
        return MicrophoneSink{[this](const MicrophoneAudio& block) {
                                  std::lock_guard guard(lock);
                                  audio.push_back(block);
                              },
                              [this](MicrophoneHealth health) {
                                  std::lock_guard guard(lock);
                                  events.emplace_back(microphoneHealthText(health));
                              },
                              [this](const std::string& message) {
                                  std::lock_guard guard(lock);
                                  events.push_back("failed: " + message);
                              }};
    }
    std::int64_t pcmFrames() {
        std::lock_guard guard(lock);
        std::int64_t frames = 0;
        // The block holds bytes, and a frame of its single channel is two of them.
        for (const auto& block : audio) frames += static_cast<std::int64_t>(block.pcm.size() / 2);
        return frames;
    }
    // Calls done without holding the lock, because the conditions take it themselves through
    // pcmFrames() and eventList(). The deadline is in real time, independent of the clock given to
    // the microphone, and running out gives false.
    bool waitFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + testing::generousWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::vector<std::string> eventList() {
        std::lock_guard guard(lock);
        return events;
    }
};

class FixtureMicrophoneTest : public ::testing::Test {
protected:
    std::string dir() const { return folder.path().string(); }
    // Creates an empty file; for a marker only its presence matters.
    void touch(const char* name) const { std::ofstream(folder / name) << ""; }
    // A file that is not there is no error, so a marker can be cleared without knowing whether it
    // was set.
    void remove(const char* name) const { std::filesystem::remove(folder / name); }

    test::TempFolder folder;
    // Atomic because the microphone reads it through now while the test changes it. It starts at 0
    // in each test.
    std::atomic<double> clock{0};
    FixtureMicrophone::Now now = [this] { return clock.load(); };
};

TEST_F(FixtureMicrophoneTest, OpeningChecksDeviceMarkerAndFile) {
    const std::string notConnected =
        "The selected microphone is not connected. Reconnect it or choose another microphone, then start again.";
    const std::string noAudio = "The fixture microphone has no audio.";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::optional<std::string> id;
        std::string result;
    };
    // The cases share one folder and run in order, so each prepares the file it needs. A result is
    // either "rate/channels" or the message of the error. The float file has two channels and is
    // still opened as one.
    const std::vector<Case> cases = {
        {"default device", [&] { writeWave(folder / "microphone.wav", 16000, 1, 1600); }, std::nullopt, "16000/1"},
        {"fixture device", [&] { writeWave(folder / "microphone.wav", 44100, 2, 100, true); },
         "orvane-fixture-microphone", "44100/1"},
        {"another device", [&] { writeWave(folder / "microphone.wav", 16000, 1, 1600); }, "usb-mic", notConnected},
        {"end marker", [&] { touch("microphone-end"); }, std::nullopt, notConnected},
        {"no file", [&] { remove("microphone.wav"); }, std::nullopt, noAudio},
        {"no frames", [&] { writeWave(folder / "microphone.wav", 16000, 1, 0); }, std::nullopt, noAudio},
        {"8-bit samples", [&] { std::ofstream(folder / "microphone.wav") << "RIFF\x24\0\0\0WAVEfmt "; }, std::nullopt,
         noAudio},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Clears the marker before the case prepares its files, as the one set by the "end marker"
        // case would make the cases after it fail as not connected.
        remove("microphone-end");
        testCase.prepare();
        FixtureMicrophone microphone(dir(), 10);
        try {
            const OpenedMicrophone opened = microphone.open(testCase.id);
            EXPECT_EQ(opened.name, "Orvane fixture microphone");
            // An opening that succeeds where an error is due fails here too, since such a text
            // never equals an error message.
            EXPECT_EQ(std::to_string(opened.sampleRate) + "/" + std::to_string(opened.channels), testCase.result);
        } catch (const RecordingError& error) {
            EXPECT_EQ(error.message(), testCase.result);
            EXPECT_EQ(error.rpcCode(), -32000);
        }
    }
    // The list of devices follows the same marker: empty while it exists, and the one fixture
    // device again once it is gone.
    touch("microphone-end");
    EXPECT_TRUE(FixtureMicrophone::devices(dir()).empty());
    remove("microphone-end");
    const std::vector<MicrophoneDevice> fixtureDevice = {
        {"orvane-fixture-microphone", "Orvane fixture microphone", true}};
    EXPECT_EQ(FixtureMicrophone::devices(dir()), fixtureDevice);
}

TEST_F(FixtureMicrophoneTest, PlaysInRealTimeAndLoops) {
    // A quarter of a second, so one second of recording plays it four times.
    writeWave(folder / "microphone.wav", 16000, 1, 4000);
    FixtureMicrophone microphone(dir(), 10, now);
    microphone.open(std::nullopt);
    Delivered delivered;
    microphone.record(delivered.sink());
    // One second passes at once for the microphone, which makes all the audio of that second due.
    clock = 1.0;
    // 16,000 source frames become 48,000 frames less what the resampler still holds (about 1,000).
    ASSERT_TRUE(delivered.waitFor([&] { return delivered.pcmFrames() >= 46'000; })) << delivered.pcmFrames();
    // Leaves time for surplus blocks to arrive, so that the upper bound means something.
    std::this_thread::sleep_for(150ms);
    EXPECT_LE(delivered.pcmFrames(), 48'000);
    // Taken only now, as the calls of pcmFrames() above lock the same mutex.
    std::lock_guard guard(delivered.lock);
    std::int64_t next = delivered.audio.front().pcmStartFrame;
    for (const auto& block : delivered.audio) {
        // Each block must start where the one before it ended: one that starts at 0 with 960 bytes
        // is followed by one at frame 480. Looping the file may leave neither a gap nor an
        // overlap.
        EXPECT_EQ(block.pcmStartFrame, next);
        next += static_cast<std::int64_t>(block.pcm.size() / 2);
    }
    EXPECT_TRUE(delivered.events.empty());
}

TEST_F(FixtureMicrophoneTest, HoldLeavesAGapAndRecovers) {
    writeWave(folder / "microphone.wav", 16000, 1, 16000);
    FixtureMicrophone microphone(dir(), 10, now);
    microphone.open(std::nullopt);
    Delivered delivered;
    microphone.record(delivered.sink());
    clock = 0.5;
    // Half a second is 24,000 frames at 48,000 a second. Waiting for 20,000 allows for what the
    // resampler still holds, and makes sure that audio flowed before the hold.
    ASSERT_TRUE(delivered.waitFor([&] { return delivered.pcmFrames() >= 20'000; }));
    touch("microphone-hold");
    clock = 0.6;
    ASSERT_TRUE(delivered.waitFor([&] { return delivered.eventList() == std::vector<std::string>{"recovering"}; }));
    clock = 3.6;
    // Gives the microphone time to see the new clock while it is still held, so that the whole
    // stretch falls into the hold.
    std::this_thread::sleep_for(150ms);
    const auto before = delivered.pcmFrames();
    std::int64_t endBefore;
    {
        std::lock_guard guard(delivered.lock);
        // The frame after the last one delivered, from which the gap is measured.
        endBefore =
            delivered.audio.back().pcmStartFrame + static_cast<std::int64_t>(delivered.audio.back().pcm.size() / 2);
    }
    remove("microphone-hold");
    // The 0.05 s since the last reading make up to 2,400 new frames due, enough to deliver a block
    // after the hold.
    clock = 3.65;
    ASSERT_TRUE(delivered.waitFor([&] { return delivered.pcmFrames() > before; }));
    EXPECT_EQ(delivered.eventList(), (std::vector<std::string>{"recovering", "healthy"}));
    std::lock_guard guard(delivered.lock);
    MicrophoneAudio* after = nullptr;
    for (auto& block : delivered.audio) {
        // Takes the first block past the gap. The pointer stays valid because the lock keeps the
        // sink from adding blocks, which could move the vector's contents.
        if (block.pcmStartFrame >= endBefore && after == nullptr) after = &block;
    }
    ASSERT_NE(after, nullptr);
    // The held 3.1 s (the frames due at 0.6 s, then 0.6 to 3.6 s) come back as 148,800 frames of silence.
    EXPECT_NEAR(static_cast<double>(after->pcmStartFrame - endBefore), 148'800, 1'000);
}

TEST_F(FixtureMicrophoneTest, HoldPastTheLimitFails) {
    writeWave(folder / "microphone.wav", 16000, 1, 16000);
    struct Case {
        std::optional<std::string> id;
        std::string message;
    };
    // The cases differ only in how the device was chosen: the message names the system default
    // when no id was given, and the selected microphone otherwise.
    for (const auto& testCase : std::vector<Case>{
             {std::nullopt,
              "The system-default microphone could not reconnect within 10 seconds. The recording has stopped."},
             {"orvane-fixture-microphone",
              "The selected microphone stopped sending audio for 10 seconds. The recording has stopped."}}) {
        // Both cases use the fixture's one clock, which the first leaves at 12.
        clock = 0;
        touch("microphone-hold");
        FixtureMicrophone microphone(dir(), 10, now);
        microphone.open(testCase.id);
        Delivered delivered;
        microphone.record(delivered.sink());
        // The hold is noticed at 1, so the limit of 10 seconds is reached at 11.
        clock = 1;
        ASSERT_TRUE(delivered.waitFor([&] { return !delivered.eventList().empty(); }));
        // Exactly at the limit it holds on.
        clock = 11;
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(delivered.eventList(), std::vector<std::string>{"recovering"});
        // Now 10.25 seconds have passed since the hold was noticed, which is over the limit.
        clock = 11.25;
        ASSERT_TRUE(delivered.waitFor([&] { return delivered.eventList().size() == 3; }));
        EXPECT_EQ(delivered.eventList(),
                  (std::vector<std::string>{"recovering", "unavailable", "failed: " + testCase.message}));
        // Takes the hold away after the failure: although the file could be played again and the
        // clock moves on, no audio may come.
        remove("microphone-hold");
        clock = 12;
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(delivered.pcmFrames(), 0);
    }
}

TEST_F(FixtureMicrophoneTest, EndMarkerDuringAHoldAndClose) {
    writeWave(folder / "microphone.wav", 16000, 1, 16000);
    FixtureMicrophone microphone(dir(), 10, now);
    microphone.open(std::nullopt);
    Delivered delivered;
    microphone.record(delivered.sink());
    touch("microphone-hold");
    clock = 1;
    ASSERT_TRUE(delivered.waitFor([&] { return !delivered.eventList().empty(); }));
    // The clock stays at 1, so the failure that follows comes from the marker and not from the
    // limit on the hold.
    touch("microphone-end");
    ASSERT_TRUE(delivered.waitFor([&] { return delivered.eventList().size() == 3; }));
    EXPECT_EQ(
        delivered.eventList().back(),
        "failed: The selected microphone is no longer available as the active input. Reconnect it or choose another "
        "microphone before recording again. Orvane did not select a replacement.");
    // Both markers go, so that the silence of the next microphone can only come from its being
    // closed.
    remove("microphone-end");
    remove("microphone-hold");

    FixtureMicrophone closed(dir(), 10, now);
    closed.open(std::nullopt);
    closed.close();
    Delivered late;
    // Recording after close() must deliver neither audio nor an event, even with five seconds on
    // the clock.
    closed.record(late.sink());
    clock = 5;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(late.pcmFrames(), 0);
    EXPECT_TRUE(late.eventList().empty());
}

}  // namespace
}  // namespace orvane
