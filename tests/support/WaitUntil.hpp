#pragma once

#include <chrono>
#include <thread>

namespace orvane::testing {

// How long a test waits for something that is to happen: only a guard
// against a hang, so a slow or loaded machine never reaches it.
inline constexpr std::chrono::seconds generousWait{20};

// Polls until the condition holds; false only once the limit has passed.
template <typename Condition>
[[nodiscard]] bool waitUntil(Condition&& condition, std::chrono::milliseconds limit = generousWait,
                             std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(condition());
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace orvane::testing
