#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;

namespace orvane {

// One source of the audio server as the microphone sees it.
struct PulseSource {
    std::string name;
    std::string description;
    std::uint32_t index = 0;
    int sampleRate = 0;
    int channels = 0;
    bool monitor = false;
};

// A connection to the PulseAudio server (or the PipeWire server that speaks
// its protocol) on a thread of its own. It never starts a server. Every
// query is bounded by the time-out given at connection, so a stuck server
// cannot hold the caller.
class PulseConnection {
public:
    // Source events: the index of the source, and whether it was removed.
    using SourceEvent = std::function<void(std::uint32_t index, bool removed)>;
    // The server's settings changed (for example its default source).
    using ServerEvent = std::function<void()>;

    // Nothing when no server answers within the time-out.
    static std::shared_ptr<PulseConnection> connect(std::chrono::milliseconds timeout);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Monitors included (flagged); nothing when the server does not answer.
    std::optional<std::vector<PulseSource>> sources();
    std::optional<PulseSource> source(const std::string& name);
    std::optional<std::string> defaultSourceName();
    // Events arrive on the connection's thread; they must not call back into
    // the connection there.
    void subscribe(SourceEvent sources, ServerEvent server);
    void unsubscribe();

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    struct Events;

private:
    explicit PulseConnection(std::chrono::milliseconds timeout);

    // Under the loop's own lock, unannotated: connect() sets the pointer before it hands the connection out, and
    // the loop locks itself.
    pa_threaded_mainloop* loop_ = nullptr;
    // Under the loop's lock, unannotated: connect() sets the pointer before it hands the connection out, and every
    // call on the context holds pa_threaded_mainloop_lock, a lock the analysis cannot name.
    pa_context* context_ = nullptr;
    const std::chrono::milliseconds timeout_;
    const std::shared_ptr<Events> events_;
};

}  // namespace orvane
