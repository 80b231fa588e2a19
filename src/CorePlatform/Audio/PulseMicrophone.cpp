/*
 * Captures audio from a PulseAudio source and passes it on as single-channel blocks. Each block
 * arrives on the connection's thread, is judged there by the recovery object and, if accepted,
 * goes to the encode queue, where the packetizer takes it. Opening, closing, server events and a
 * 100 ms tick run on a second serial queue. Callbacks and posted jobs reach the shared core
 * through weak references, so a late one finds nothing instead of keeping it alive. Blocks are
 * encoded only between record and close.
 */
#include "CorePlatform/Audio/PulseMicrophone.hpp"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include <pulse/pulseaudio.h>

#include "CoreDomain/Recording/MicrophoneRecovery.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CorePlatform/Audio/AudioSerialQueue.hpp"
#include "CorePlatform/Audio/MicrophonePacketizer.hpp"
#include "CorePlatform/Audio/PulseConnection.hpp"

namespace orvane {

namespace {

const char* const pulseNotOpened = "The microphone could not be opened. Choose another microphone, then start again.";
const char* const pulseNotStarted =
    "The microphone could not be started. Check that Orvane may use the microphone, then start again.";
constexpr auto pulseConnectLimit = std::chrono::milliseconds(2000);
constexpr auto pulseListLimit = std::chrono::milliseconds(1000);

// Stamps the captured blocks and is also the clock handed to the recovery, so both measure on one
// time line that changes to the wall clock do not move. 12 s and 500,000,000 ns give 12.5.
double pulseMonotonicSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

// One record stream. Its callbacks run on the connection's thread and end
// when the stream is disconnected under the loop lock.
struct PulseEngine {
    // Under the connection's loop lock, unannotated: libpulse's lock, which the analysis cannot name;
    // set while the stream opens, before its callbacks run.
    std::shared_ptr<PulseConnection> connection;
    // Under the connection's loop lock, unannotated: as connection.
    PulseInputs::Receive receive;
    // Under the connection's loop lock, unannotated: as connection.
    pa_stream* stream = nullptr;
    // Under the connection's loop lock, unannotated: as connection.
    std::string source;
    // Under the connection's loop lock, unannotated: as connection.
    std::uint32_t sourceIndex = 0;
    // Under the connection's loop lock, unannotated: as connection.
    int sampleRate = 0;
    // Under the connection's loop lock, unannotated: as connection.
    int channels = 0;
    // Under the connection's loop lock, unannotated: as connection.
    std::int64_t generation = 0;

    // Guards only the state, apart from the loop lock, so startEngine can wait on it while the
    // connection's thread keeps running and delivers the change it waits for.
    Mutex lock;
    std::condition_variable changed;
    pa_stream_state_t state ORVANE_GUARDED_BY(lock) = PA_STREAM_UNCONNECTED;

    // A second call does nothing, because the stream is null by then. That matters after a failed
    // start, where startEngine calls it and the destructor calls it again. The connection must be
    // set, as the loop lock is taken even without a stream.
    void stop() {
        pa_threaded_mainloop_lock(connection->loop());
        if (stream != nullptr) {
            // Both callbacks are removed before the disconnect, which itself changes the stream's
            // state. They carry a raw engine pointer, so none may remain once the engine can be
            // destroyed.
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        pa_threaded_mainloop_unlock(connection->loop());
    }

    ~PulseEngine() { stop(); }

    static void stateChanged(pa_stream* stream, void* data) {
        auto* engine = static_cast<PulseEngine*>(data);
        // The loop lock is already held here and the engine's lock comes second. Code that holds
        // the engine's lock must therefore not ask for the loop lock, or the two threads could
        // wait for each other.
        MutexLock guard(engine->lock);
        engine->state = pa_stream_get_state(stream);
        engine->changed.notify_all();
    }

    // Empties the stream's buffer in one call: every fragment that is peeked is also dropped, even
    // when nothing is delivered from it, since the next peek would otherwise return the same one.
    static void readable(pa_stream* stream, std::size_t, void* data) {
        auto* engine = static_cast<PulseEngine*>(data);
        const std::size_t frameBytes = static_cast<std::size_t>(engine->channels) * sizeof(float);
        for (;;) {
            const void* bytes = nullptr;
            std::size_t size = 0;
            // Size 0 means that nothing is buffered, and then there is nothing to drop. Null bytes
            // with a size above 0 are a hole in the recording: it counts as 0 frames and is
            // dropped without a delivery.
            if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
            // With two channels a frame is 8 bytes, so 7680 bytes are 960 frames.
            const std::size_t frames = bytes != nullptr ? size / frameBytes : 0;
            std::vector<float> mono;
            try {
                mono.resize(frames);
            } catch (const std::bad_alloc&) {
                // Without memory the fragment is lost but still dropped below, and no exception
                // passes through libpulse's C code.
                mono.clear();
            }
            // The first channel of interleaved float frames.
            const auto* samples = static_cast<const float*>(bytes);
            for (std::size_t frame = 0; frame < mono.size(); ++frame) {
                mono[frame] = samples[frame * static_cast<std::size_t>(engine->channels)];
            }
            // Comes after the copy, because bytes points into libpulse's own memory, and before
            // the delivery, so a receiver that throws cannot leave the fragment in the buffer.
            pa_stream_drop(stream);
            if (mono.empty()) continue;
            const double duration = static_cast<double>(mono.size()) / engine->sampleRate;
            try {
                // The start is estimated by counting back from now: 960 frames at 48000 Hz last
                // 0.02 s, so a block handled at 100.00 is said to start at 99.98.
                engine->receive(engine->generation, std::move(mono), pulseMonotonicSeconds() - duration,
                                engine->sampleRate);
            } catch (...) {
                // Nothing may escape into the audio server's thread.
            }
        }
    }
};

PulseInputs::PulseInputs(std::shared_ptr<PulseConnection> connection, Receive receive,
                         std::function<void()> stopWatchdog)
    : connection_(std::move(connection)), receive_(std::move(receive)), stopWatchdog_(std::move(stopWatchdog)) {}

std::vector<std::string> PulseInputs::devices() {
    std::vector<std::string> names;
    // An unavailable source list counts as an empty one, so the caller cannot tell it from a
    // server without inputs.
    for (const auto& source : connection_->sources().value_or(std::vector<PulseSource>{})) {
        if (!source.monitor) names.push_back(source.name);
    }
    return names;
}

bool PulseInputs::hasInput(const std::string& device) {
    const auto source = connection_->source(device);
    return source && !source->monitor && source->channels > 0;
}

// The name is not looked up, so a device that has gone still gets its identifier.
std::optional<std::string> PulseInputs::uid(const std::string& device) { return device; }

// Weaker than hasInput: the name only has to be known to the server, whatever its channels.
bool PulseInputs::isAlive(const std::string& device) { return connection_->source(device).has_value(); }

// The server's default source can be the monitor of an output; that counts as having no default
// input.
std::optional<std::string> PulseInputs::defaultInput() {
    const auto name = connection_->defaultSourceName();
    if (!name) return std::nullopt;
    const auto source = connection_->source(*name);
    if (!source || source->monitor) return std::nullopt;
    return *name;
}

// Checks the source, connects a stream under the loop lock, then waits under the engine's lock
// until it is ready. Blocks may reach the receiver before this returns, since the read callback is
// set before connecting. Each failure found here throws RecordingError.
std::pair<std::shared_ptr<PulseEngine>, PulseFormat> PulseInputs::startEngine(const std::optional<std::string>& device,
                                                                              std::function<std::int64_t()> tag) {
    if (!device) throw RecordingError(pulseNotOpened, -32000);
    const auto source = connection_->source(*device);
    // A source with zero channels would make the frame size in readable zero, and the division by
    // it invalid; a zero rate would spoil the block's duration.
    if (!source || source->monitor || source->sampleRate <= 0 || source->channels <= 0) {
        throw RecordingError(pulseNotOpened, -32000);
    }
    auto engine = std::make_shared<PulseEngine>();
    engine->connection = connection_;
    engine->receive = receive_;
    engine->source = source->name;
    engine->sourceIndex = source->index;
    engine->sampleRate = source->sampleRate;
    engine->channels = source->channels;
    // Asked for only once the source is accepted, so a refused device uses up no generation. It
    // has to be set before the callbacks are, as readable passes it on with each block.
    engine->generation = tag();

    // readable treats the bytes as floats and steps by this channel count, so format and channels
    // must change together with it.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(source->sampleRate),
                              static_cast<std::uint8_t>(source->channels)};
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // A fragment of 20 ms: 48000 Hz with two channels gives 960 * 2 * 4 = 7680 bytes. Dividing the
    // rate first keeps whole frames: 11025 Hz gives 220, not 220.5.
    attributes.fragsize = static_cast<std::uint32_t>(source->sampleRate / 50 * source->channels * sizeof(float));
    bool connected = false;
    pa_threaded_mainloop_lock(connection_->loop());
    engine->stream = pa_stream_new(connection_->context(), "Orvane microphone", &spec, nullptr);
    if (engine->stream != nullptr) {
        pa_stream_set_state_callback(engine->stream, PulseEngine::stateChanged, engine.get());
        pa_stream_set_read_callback(engine->stream, PulseEngine::readable, engine.get());
        // Success only means that the request was sent. Whether the server accepts it arrives
        // later through stateChanged.
        connected =
            pa_stream_connect_record(engine->stream, source->name.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) >= 0;
    }
    const bool made = engine->stream != nullptr;
    pa_threaded_mainloop_unlock(connection_->loop());
    // Thrown after the unlock, because no guard object would release the loop lock on the way out.
    if (!made) throw RecordingError(pulseNotOpened, -32000);
    bool ready = false;
    if (connected) {
        MutexLock guard(engine->lock);
        // One deadline covers the whole wait, so in-between states and spurious wakeups do not
        // extend it.
        const auto deadline = guard.deadlineAfter(connection_->timeout());
        while (engine->state != PA_STREAM_READY && engine->state != PA_STREAM_FAILED &&
               engine->state != PA_STREAM_TERMINATED)
            if (guard.waitUntil(engine->changed, deadline) == std::cv_status::timeout) break;
        // Read again after the loop, so a stream that became ready just as the time ran out still
        // counts.
        ready = engine->state == PA_STREAM_READY;
    }
    if (!ready) {
        // Reached for a refused request, a failed stream and a timeout alike. The engine's lock is
        // released by now, which stop needs because it takes the loop lock.
        engine->stop();
        throw RecordingError(pulseNotStarted, -32000);
    }
    return {engine, PulseFormat{source->sampleRate, source->channels}};
}

void PulseInputs::stopEngine(const std::shared_ptr<PulseEngine>& engine) {
    if (engine) engine->stop();
}

void PulseInputs::stopWatchdog() {
    if (stopWatchdog_) stopWatchdog_();
}

// The index is compared as well as the format: a device unplugged and plugged in again can return
// under the same name with a new index, and the old stream does not belong to it. The engine must
// not be null.
bool PulseInputs::isStale(const std::shared_ptr<PulseEngine>& engine) {
    const auto source = connection_->source(engine->source);
    return !source || source->index != engine->sourceIndex || source->sampleRate != engine->sampleRate ||
           source->channels != engine->channels;
}

std::uint32_t PulseInputs::sourceIndex(const std::shared_ptr<PulseEngine>& engine) { return engine->sourceIndex; }

// The microphone's serial queue runs open, close, the server's events and
// the watchdog; the encode queue owns the packetizer.
struct PulseMicrophone::Core {
    std::unique_ptr<AudioSerialQueue> queue = std::make_unique<AudioSerialQueue>("orvane.recording.microphone");
    std::unique_ptr<AudioSerialQueue> encode = std::make_unique<AudioSerialQueue>("orvane.recording.microphone.encode");
    std::shared_ptr<PulseConnection> connection;
    std::unique_ptr<PulseInputs> inputs;
    // Built over the object in inputs and declared after it, so it is destroyed first.
    std::unique_ptr<MicrophoneRecovery<PulseInputs>> recovery;
    bool followDefault = false;
    // The default last acted on; an event that reports the same name again is ignored.
    std::optional<std::string> lastDefault;
    // Encode queue only.
    std::unique_ptr<MicrophonePacketizer> packetizer;
};

PulseMicrophone::PulseMicrophone() : core_(std::make_shared<Core>()) {}

PulseMicrophone::~PulseMicrophone() {
    close();
    // After close no stream and no listener can reach the core; the queues end
    // with the jobs they hold.
    core_->queue.reset();
    core_->encode.reset();
}

OpenedMicrophone PulseMicrophone::open(const std::optional<std::string>& deviceID) {
    auto core = core_;
    std::weak_ptr<Core> weak = core;
    return core->queue->sync<OpenedMicrophone>([core, weak, deviceID] {
        // A connection from an earlier open is used again.
        if (!core->connection) core->connection = PulseConnection::connect(pulseConnectLimit);
        if (!core->connection) {
            throw RecordingError(deviceID ? MicrophoneRoute::notConnectedMessage : MicrophoneRoute::noMicrophoneMessage,
                                 -32000);
        }
        auto receive = [weak](std::int64_t generation, std::vector<float> mono, double start, double rate) {
            auto alive = weak.lock();
            if (!alive || !alive->recovery) return;
            const double duration = static_cast<double>(mono.size()) / rate;
            // Runs on the connection's thread. No gap value means the recovery does not want the
            // block, and it ends here.
            const auto gap = alive->recovery->received(generation, start, duration);
            if (!gap) return;
            auto buffer = std::make_shared<PCMBuffer>(PCMBuffer{rate, std::move(mono)});
            // Encoding is left to its own queue so that it does not hold up the audio server's
            // thread. The shared pointer lets the job be copied without copying the samples.
            alive->encode->async([weak, buffer, gap = *gap] {
                auto owner = weak.lock();
                if (owner && owner->packetizer) owner->packetizer->encode(*buffer, gap);
            });
        };
        auto stopWatchdog = [weak] {
            if (auto alive = weak.lock()) alive->queue->stopTicks();
        };
        // Both callbacks hold the core weakly; a strong reference would form a cycle through
        // inputs and keep the core alive for good.
        core->inputs = std::make_unique<PulseInputs>(core->connection, receive, stopWatchdog);
        core->recovery = std::make_unique<MicrophoneRecovery<PulseInputs>>(*core->inputs, pulseMonotonicSeconds);
        const auto [device, format] = core->recovery->open(deviceID);
        core->followDefault = !deviceID;
        core->lastDefault = core->connection->defaultSourceName();
        core->connection->subscribe(
            [weak](std::uint32_t index, bool removed) {
                auto alive = weak.lock();
                if (!alive) return;
                // The event is only posted here and judged on the queue, where the engine may have
                // been replaced by the time the job runs.
                alive->queue->async([weak, index, removed] {
                    auto owner = weak.lock();
                    if (!owner || !owner->recovery) return;
                    // The engine of that source, if it is still the one recording.
                    const auto engine = owner->recovery->currentEngine();
                    if (!engine || PulseInputs::sourceIndex(*engine) != index) return;
                    // A removal counts at once. Another change counts only if index, rate or
                    // channels differ, so a new volume does not disturb the recording.
                    if (removed || owner->inputs->isStale(*engine)) owner->recovery->inputStale();
                });
            },
            [weak] {
                auto alive = weak.lock();
                if (!alive) return;
                alive->queue->async([weak] {
                    auto owner = weak.lock();
                    if (!owner || !owner->recovery || !owner->followDefault) return;
                    auto now = owner->connection->defaultSourceName();
                    if (!now || now == owner->lastDefault) return;
                    owner->lastDefault = now;
                    owner->recovery->interrupted();
                });
            });
        core->queue->startTicks(std::chrono::milliseconds(100), [weak] {
            auto alive = weak.lock();
            if (alive && alive->recovery) alive->recovery->checkFlow();
        });
        const auto source = core->connection->source(device);
        // The source may have gone since the stream opened, or have no description; the fixed name
        // covers both.
        std::string name = source && !source->description.empty() ? source->description : "Microphone";
        return OpenedMicrophone{std::move(name), format.sampleRate, format.channels};
    });
}

void PulseMicrophone::record(MicrophoneSink sink) {
    auto core = core_;
    // The packetizer is in place before the recovery is told to record; in the other order the
    // first accepted blocks would find none and be lost.
    core->encode->sync<void>([core, sink] { core->packetizer = std::make_unique<MicrophonePacketizer>(sink); });
    core->queue->sync<void>([core, sink] {
        if (core->recovery) core->recovery->record(sink);
    });
}

// Silences ticks and server events first, then ends the stream, so neither can act on a recovery
// that is closing. The packetizer is finished last, on the encode queue, behind the blocks already
// waiting there. A repeated call finds no packetizer to finish.
void PulseMicrophone::close() {
    auto core = core_;
    if (!core->queue || !core->encode) return;
    core->queue->sync<void>([core] {
        core->queue->stopTicks();
        if (core->connection) core->connection->unsubscribe();
        if (core->recovery) {
            core->recovery->close();
            core->recovery->teardownEngine();
        }
    });
    core->encode->sync<void>([core] {
        if (!core->packetizer) return;
        core->packetizer->finish();
        core->packetizer.reset();
    });
}

std::vector<MicrophoneDevice> PulseMicrophones::list() {
    const auto connection = PulseConnection::connect(pulseListLimit);
    if (!connection) return {};
    const auto sources = connection->sources();
    if (!sources) return {};
    const auto defaultName = connection->defaultSourceName();
    std::vector<MicrophoneDevice> devices;
    for (const auto& source : *sources) {
        if (source.monitor) continue;
        // A source without a description is shown under its name, which is also its identifier.
        devices.push_back({source.name, source.description.empty() ? source.name : source.description,
                           defaultName && *defaultName == source.name});
    }
    return devices;
}

}  // namespace orvane
