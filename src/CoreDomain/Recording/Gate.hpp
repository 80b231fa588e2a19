#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <semaphore>

#include "CoreJS/Mutex.hpp"

namespace orvane {

class JSONValue;

// A one-shot latch: once open it stays open; any number of threads wait on it.
class Gate {
public:
    using Clock = std::chrono::steady_clock;

    void open();
    void wait();
    // Whether the gate is open by the deadline; a deadline already past returns at once.
    bool waitUntil(Clock::time_point deadline);
    bool isOpen();

private:
    Mutex lock_;
    std::condition_variable changed_;
    bool open_ ORVANE_GUARDED_BY(lock_) = false;
};

// Waits on the semaphore at most the given seconds, in whole milliseconds
// rounded toward zero; whether it was signalled.
bool wait(std::counting_semaphore<>& semaphore, double seconds);

// Whole milliseconds of a time in seconds, rounded toward zero, never negative.
std::chrono::milliseconds wholeMilliseconds(double seconds);

// The number as an integer when it is whole and its magnitude is at most
// 2^53 - 1; otherwise (any other value, or no value) nothing.
std::optional<std::int64_t> safeInteger(const JSONValue* value);

}  // namespace orvane
