#include "CorePlatform/Audio/FixtureMicrophone.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>

#include <sys/stat.h>

#include "CoreDomain/Errors/RecordingError.hpp"
#include "CorePlatform/Audio/AudioSerialQueue.hpp"
#include "CorePlatform/Audio/MicrophonePacketizer.hpp"

namespace orvane {

namespace {

constexpr auto fixtureTick = std::chrono::milliseconds(50);
const char* const fixtureNotConnected =
    "The selected microphone is not connected. Reconnect it or choose another microphone, then start again.";
const char* const fixtureNoAudio = "The fixture microphone has no audio.";

bool fixtureExists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

std::uint32_t fixtureLittle32(const unsigned char* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint16_t fixtureLittle16(const unsigned char* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// The first channel of a PCM16 or 32-bit float WAV file (format tags 1, 3 and
// the extensible form of either), read chunk by chunk; nothing when the file
// is not one or holds no frames.
std::optional<PCMBuffer> fixtureReadWave(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    unsigned char riff[12];
    if (!file.read(reinterpret_cast<char*>(riff), 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    std::optional<std::uint16_t> tag;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    std::uint32_t rate = 0;
    for (;;) {
        unsigned char head[8];
        if (!file.read(reinterpret_cast<char*>(head), 8)) return std::nullopt;
        const std::uint32_t size = fixtureLittle32(head + 4);
        if (std::memcmp(head, "fmt ", 4) == 0) {
            if (size < 16 || size > 1024) return std::nullopt;
            std::vector<unsigned char> format(size);
            if (!file.read(reinterpret_cast<char*>(format.data()), size)) return std::nullopt;
            tag = fixtureLittle16(format.data());
            channels = fixtureLittle16(format.data() + 2);
            rate = fixtureLittle32(format.data() + 4);
            bits = fixtureLittle16(format.data() + 14);
            if (*tag == 0xFFFE && size >= 26) tag = fixtureLittle16(format.data() + 24);
            if (size % 2 == 1) file.ignore(1);
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (!tag || channels == 0 || rate == 0) return std::nullopt;
            const bool pcm16 = *tag == 1 && bits == 16;
            const bool float32 = *tag == 3 && bits == 32;
            if (!pcm16 && !float32) return std::nullopt;
            const std::size_t frameBytes = static_cast<std::size_t>(channels) * (bits / 8);
            const std::uint64_t frames = size / frameBytes;
            // One buffer of 32-bit frame count, as the platform reader has.
            if (frames == 0 || frames >= (std::uint64_t{1} << 32)) return std::nullopt;
            PCMBuffer buffer;
            buffer.sampleRate = rate;
            buffer.samples.reserve(frames);
            std::vector<unsigned char> block(frameBytes * 4096);
            std::uint64_t left = frames;
            while (left > 0) {
                const std::uint64_t count = std::min<std::uint64_t>(left, 4096);
                if (!file.read(reinterpret_cast<char*>(block.data()),
                               static_cast<std::streamsize>(count * frameBytes))) {
                    return std::nullopt;
                }
                for (std::uint64_t frame = 0; frame < count; ++frame) {
                    const unsigned char* sample = block.data() + frame * frameBytes;
                    if (pcm16) {
                        buffer.samples.push_back(
                            static_cast<float>(static_cast<std::int16_t>(fixtureLittle16(sample))) / 32768.0f);
                    } else {
                        float value;
                        const std::uint32_t raw = fixtureLittle32(sample);
                        std::memcpy(&value, &raw, sizeof value);
                        buffer.samples.push_back(value);
                    }
                }
                left -= count;
            }
            return buffer;
        } else {
            file.ignore(static_cast<std::streamsize>(size) + (size % 2));
            if (!file) return std::nullopt;
        }
    }
}

}  // namespace

// Everything of the microphone lives on its serial queue.
struct FixtureMicrophone::State {
    std::string directory;
    double holdLimit = 10;
    Now now;
    std::unique_ptr<AudioSerialQueue> queue;

    // Queue-only fields.
    std::optional<std::string> requestedID;
    std::optional<PCMBuffer> source;
    std::size_t position = 0;
    std::optional<MicrophoneSink> sink;
    std::unique_ptr<MicrophonePacketizer> packetizer;
    double startUptime = 0;
    std::int64_t accountedFrames = 0;
    std::int64_t heldFrames = 0;
    std::optional<double> heldSinceUptime;
    bool finished = false;

    void cancelTimer() { queue->stopTicks(); }

    std::string path(const char* name) const { return directory + "/" + name; }

    void report(MicrophoneHealth health) {
        if (!sink || !sink->health) return;
        try {
            sink->health(health);
        } catch (...) {
        }
    }

    void fail(const std::string& message) {
        finished = true;
        cancelTimer();
        if (!sink) return;
        report(MicrophoneHealth::unavailable);
        if (sink->failed) {
            try {
                sink->failed(message);
            } catch (...) {
            }
        }
    }

    void tick() {
        if (!source || !sink || finished) return;
        if (fixtureExists(path("microphone-end"))) {
            fail(
                "The selected microphone is no longer available as the active input. Reconnect it or choose another "
                "microphone before recording again. Orvane did not select a replacement.");
            return;
        }
        const double t = now();
        const double rate = source->sampleRate;
        const auto expected = static_cast<std::int64_t>(rate * (t - startUptime));
        const std::int64_t due = expected - accountedFrames;
        if (fixtureExists(path("microphone-hold"))) {
            if (!heldSinceUptime) {
                heldSinceUptime = t;
                report(MicrophoneHealth::recovering);
            }
            if (t - *heldSinceUptime > holdLimit) {
                fail(requestedID
                         ? "The selected microphone stopped sending audio for 10 seconds. The recording has stopped."
                         : "The system-default microphone could not reconnect within 10 seconds. The recording has "
                           "stopped.");
                return;
            }
            if (due >= 1) {
                accountedFrames = expected;
                heldFrames += due;
            }
            return;
        }
        if (due < 1) return;
        if (heldSinceUptime) {
            heldSinceUptime.reset();
            report(MicrophoneHealth::healthy);
        }
        const double limit = (holdLimit + 1) * 48'000;
        const double gap = std::min(std::round(static_cast<double>(heldFrames) * 48'000 / rate), limit);
        heldFrames = 0;
        if (rate < 1) return;
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(due, static_cast<std::int64_t>(rate)));
        PCMBuffer buffer;
        buffer.sampleRate = rate;
        buffer.samples.resize(count);
        const auto& samples = source->samples;
        for (std::size_t index = 0; index < count; ++index) {
            buffer.samples[index] = samples[position];
            position = position + 1 == samples.size() ? 0 : position + 1;
        }
        accountedFrames += static_cast<std::int64_t>(count);
        packetizer->encode(buffer, static_cast<std::int64_t>(gap));
    }
};

FixtureMicrophone::FixtureMicrophone(std::string directory, double holdLimitSeconds, Now now)
    : state_(std::make_shared<State>()) {
    state_->directory = std::move(directory);
    state_->holdLimit = holdLimitSeconds;
    state_->now = now ? std::move(now) : [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    state_->queue = std::make_unique<AudioSerialQueue>("orvane.recording.fixture-microphone");
}

FixtureMicrophone::~FixtureMicrophone() {
    // The queue's thread ends after the jobs queued; ticks hold the state weakly.
    state_->queue.reset();
}

std::vector<MicrophoneDevice> FixtureMicrophone::devices(const std::string& directory) {
    if (fixtureExists(directory + "/microphone-end")) return {};
    return {MicrophoneDevice{device, deviceName, true}};
}

OpenedMicrophone FixtureMicrophone::open(const std::optional<std::string>& deviceID) {
    auto state = state_;
    return state->queue->sync<OpenedMicrophone>([state, deviceID] {
        if (deviceID && *deviceID != device) throw RecordingError(fixtureNotConnected, -32000);
        if (fixtureExists(state->path("microphone-end"))) throw RecordingError(fixtureNotConnected, -32000);
        std::optional<PCMBuffer> source;
        try {
            source = fixtureReadWave(state->path("microphone.wav"));
        } catch (const std::exception&) {
            source.reset();
        }
        if (!source) throw RecordingError(fixtureNoAudio, -32000);
        state->requestedID = deviceID;
        const double rate = source->sampleRate;
        state->source = std::move(source);
        return OpenedMicrophone{deviceName, static_cast<int>(rate), 1};
    });
}

void FixtureMicrophone::record(MicrophoneSink sink) {
    auto state = state_;
    state->queue->sync<void>([state, sink = std::move(sink)]() mutable {
        if (state->finished || !state->source) return;
        state->sink = sink;
        state->packetizer = std::make_unique<MicrophonePacketizer>(std::move(sink));
        state->startUptime = state->now();
        std::weak_ptr<State> weak = state;
        state->queue->startTicks(fixtureTick, [weak] {
            auto alive = weak.lock();
            if (!alive) return;
            try {
                alive->tick();
            } catch (const std::exception&) {
                alive->fail("The microphone audio encoder failed.");
            }
        });
    });
}

void FixtureMicrophone::close() {
    auto state = state_;
    state->queue->sync<void>([state] {
        state->finished = true;
        state->cancelTimer();
        if (state->packetizer) {
            state->packetizer->finish();
            state->packetizer.reset();
        }
    });
}

}  // namespace orvane
