/*
 * Stands in for a relay process within the test. The relay installs its callbacks through start()
 * and writes to the child; the test plays the child with send(), endOutput() and exit(), and reads
 * back the bytes and counters. start() must come first, because calling an empty std::function
 * throws.
 */
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "CoreDomain/Calendar/Assistant/Observers/MeetChromeRelayChild.hpp"

namespace orvane::observer_fixtures {

// An in-process relay child: the test speaks for it through the callbacks the
// relay installed, and reads what the relay did to it.
class ScriptedRelayChild final : public MeetChromeRelayChild {
public:
    std::int32_t processId() const override { return 4321; }
    void start(std::function<void(std::string_view)> output, std::function<void()> ended,
               std::function<void()> exited) override {
        // All three callbacks are stored under one lock, so a test on another thread cannot see a
        // half-installed set.
        std::lock_guard guard(lock_);
        output_ = std::move(output);
        ended_ = std::move(ended);
        exited_ = std::move(exited);
    }
    void write(std::string_view bytes) override {
        // Throws before anything is stored, so written() holds only the bytes of writes that
        // succeeded.
        if (failWrites) throw std::runtime_error("broken pipe");
        std::lock_guard guard(lock_);
        written_.append(bytes);
    }
    void closeInput() noexcept override { ++inputCloses; }
    void terminate() override { ++terminations; }

    void send(std::string_view bytes) { callback(output_)(bytes); }
    void endOutput() { callback(ended_)(); }
    void exit() { callback(exited_)(); }
    std::string written() {
        std::lock_guard guard(lock_);
        return written_;
    }

    std::atomic<bool> failWrites{false};
    std::atomic<int> inputCloses{0};
    std::atomic<int> terminations{0};

private:
    // Copies the callback under the lock and lets the caller run it after the lock is released.
    // Run under the lock, a callback that led to write() would try to take the same non-recursive
    // mutex again and deadlock.
    template <typename F>
    F callback(const F& f) {
        std::lock_guard guard(lock_);
        return f;
    }

    std::mutex lock_;
    std::function<void(std::string_view)> output_;
    std::function<void()> ended_, exited_;
    std::string written_;
};

}  // namespace orvane::observer_fixtures
