#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "CoreDomain/Calendar/Assistant/Observers/MeetChromeRelayChild.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The Meet relay executable as a real child process: three pipes, an output
// thread, an error drain and an exit waiter. Only descriptors 0 to 2 reach
// the child; its exit is seen without reaping it, and a signal never reaches
// a process id that was reaped.
class ProcessRelayChild final : public MeetChromeRelayChild {
    struct Token {};
    struct Shared;

public:
    static constexpr std::size_t threadStackBytes = 1 << 20;

    // Starts `path` with the one argument "--app-relay" and an environment of
    // PATH and LANG only. Throws SpawnFailure.
    static std::shared_ptr<MeetChromeRelayChild> launch(const std::string& path);

    ProcessRelayChild(Token, std::shared_ptr<Shared> shared, int input);
    // Closes the input, so a child whose relay went away sees its end.
    ~ProcessRelayChild() override;

    std::int32_t processId() const override;
    void start(std::function<void(std::string_view)> output, std::function<void()> ended,
               std::function<void()> exited) override;
    void write(std::string_view bytes) override;
    void closeInput() noexcept override;
    void terminate() override;

private:
    // Under its own lock, unannotated: the pointer never changes, and the Shared it points to locks itself.
    const std::shared_ptr<Shared> shared_;
    Mutex inputLock_;
    int input_ ORVANE_GUARDED_BY(inputLock_);
    // Under no lock, unannotated: start() and the destructor, both on the owner's thread, touch it.
    bool started_ = false;
};

}  // namespace orvane
