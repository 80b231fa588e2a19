#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "CorePlatform/Audio/PCMBuffer.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// A small locked queue of buffers, oldest first.
class BufferHandoff {
public:
    void put(PCMBuffer buffer) {
        MutexLock<Mutex> guard(lock);
        buffers.push_back(std::move(buffer));
    }

    // The oldest buffer, removed, or nothing when empty.
    std::optional<PCMBuffer> take() {
        MutexLock<Mutex> guard(lock);
        if (buffers.empty()) return std::nullopt;
        PCMBuffer buffer = std::move(buffers.front());
        buffers.pop_front();
        return buffer;
    }

private:
    Mutex lock;
    std::deque<PCMBuffer> buffers ORVANE_GUARDED_BY(lock);
};

}  // namespace orvane
