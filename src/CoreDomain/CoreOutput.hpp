#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "CoreDomain/CoreNotification.hpp"
#include "CoreProtocol/CoreWireLimits.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

// An encoded frame is longer than the wire allows; nothing of it was written.
struct CoreFrameTooLarge : std::exception {
    const char* what() const noexcept override { return "The frame exceeds the frame limit."; }
};

// The single writer of newline-delimited frames on one stream (standard
// output for the shared instance). Each frame is written whole under one
// lock, so frames of different threads never interleave.
class CoreOutput {
public:
    static constexpr std::size_t frameLimit = CoreWireLimits::maximumFrameBytes;

    using Observer = std::function<void(const CoreNotification&)>;

private:
    struct Observers {
        std::mutex lock;
        std::map<std::uint64_t, Observer> entries;
        std::uint64_t nextObserver = 0;
    };

public:
    // Removes one observer when called; later calls, or calls after the
    // writer is gone, do nothing. Does not keep the writer alive.
    class Cancel {
    public:
        std::uint64_t id() const noexcept { return id_; }
        void operator()() const;

    private:
        friend class CoreOutput;
        Cancel(std::weak_ptr<Observers> observers, std::uint64_t id) : observers_(std::move(observers)), id_(id) {}
        std::weak_ptr<Observers> observers_;
        std::uint64_t id_;
    };

    // Writes to `descriptor`, which it does not own.
    explicit CoreOutput(int descriptor);
    CoreOutput(const CoreOutput&) = delete;
    CoreOutput& operator=(const CoreOutput&) = delete;

    // The shared writer over standard output.
    static CoreOutput& standard();

    // Calls every observer, then writes {"jsonrpc":"2.0","method":…,"params":…}.
    // Throws the encoder's error, CoreFrameTooLarge or std::system_error.
    void send(const CoreNotification& notification);

    // Registers an observer of outgoing notifications under a new id (the
    // first is 1). Observers run on the sending thread and must not block.
    Cancel observe(Observer observer);

    // JSON text of the value, "/" left raw.
    static std::string encode(const JSONValue& value);

    // Writes `encoded` and a newline as one frame. Throws CoreFrameTooLarge
    // (nothing written) past the limit, std::system_error when the write fails.
    void write(std::string_view encoded);

private:
    int descriptor_;
    std::mutex lock_;
    std::shared_ptr<Observers> observers_;
};

}  // namespace orvane
