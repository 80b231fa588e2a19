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
#include <system_error>
#include <thread>

#include "CoreDomain/Server/CoreNotification.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/CoreWireLimits.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

// An encoded frame is longer than the wire allows; nothing of it was written.
struct CoreFrameTooLarge : std::exception {
    const char* what() const noexcept override { return "The frame exceeds the frame limit."; }
};

// The stream itself failed (the reader closed it); unlike a refused frame,
// nothing more can be written.
struct CoreOutputFailure : std::system_error {
    using std::system_error::system_error;
};

// The single writer of newline-delimited frames on one stream (standard
// output for the shared instance). Each frame is written whole under one
// lock, so frames of different threads never interleave.
class CoreOutput {
public:
    static constexpr std::size_t frameLimit = CoreWireLimits::maximumFrameBytes;
    // The most a gathering thread holds back before writing it out.
    static constexpr std::size_t gatherLimit = 64 * 1024;

    using Observer = std::function<void(const CoreNotification&)>;

private:
    struct Observers {
        Mutex lock;
        std::map<std::uint64_t, Observer> entries ORVANE_GUARDED_BY(lock);
        std::uint64_t nextObserver ORVANE_GUARDED_BY(lock) = 0;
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
    // An observer that throws is logged and skipped. Throws the encoder's
    // error, CoreFrameTooLarge or CoreOutputFailure.
    void send(const CoreNotification& notification);
    // The same frame for params held as an ordered value: observers get its
    // wire value; with none, the frame is printed straight from `params`.
    void send(const std::string& method, const JSValue& params);

    // Registers an observer of outgoing notifications under a new id (the
    // first is 1). Observers run on the sending thread and must not block.
    Cancel observe(Observer observer);

    // JSON text of the value, "/" left raw.
    static std::string encode(const JSONValue& value);

    // Writes `encoded` and a newline as one frame. Throws CoreFrameTooLarge
    // (nothing written) past the limit, CoreOutputFailure when the write
    // fails. A descriptor that would block is waited on, not given up.
    void write(std::string_view encoded);

    // From now on, frames written by the calling thread are held back and go
    // out together at flush(), or as soon as gatherLimit bytes are held. A
    // frame of any other thread writes what is held first, so the order in
    // which writers took the lock is still the order on the stream.
    void gather();
    // Writes what is held and stops gathering. Throws CoreOutputFailure.
    void flush();

private:
    void writeHeld(const std::string_view* frame) ORVANE_REQUIRES(lock_);

    const int descriptor_;
    Mutex lock_;
    std::string held_ ORVANE_GUARDED_BY(lock_);
    std::thread::id gatherer_ ORVANE_GUARDED_BY(lock_);
    const std::shared_ptr<Observers> observers_;
};

}  // namespace orvane
