#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace orvane {

// The relay child process as the relay sees it. The callbacks may run on any
// thread; `ended` and `exited` run at most once each.
class MeetChromeRelayChild {
public:
    virtual ~MeetChromeRelayChild() = default;
    virtual std::int32_t processId() const = 0;
    virtual void start(std::function<void(std::string_view)> output, std::function<void()> ended,
                       std::function<void()> exited) = 0;
    // All bytes to the child's input; throws on failure.
    virtual void write(std::string_view bytes) = 0;
    virtual void closeInput() noexcept = 0;
    // Asks a running child to end; nothing once it has ended.
    virtual void terminate() = 0;
};

}  // namespace orvane
