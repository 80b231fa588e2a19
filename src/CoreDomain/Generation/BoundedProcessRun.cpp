#include "CoreDomain/Generation/BoundedProcessRun.hpp"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "CoreDomain/Ports/ChildSignal.hpp"
#include "CoreDomain/Generation/ChildLoop.hpp"
#include "CoreDomain/Generation/ChildOutputGate.hpp"
#include "CoreDomain/Generation/UTF8Stream.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

std::string_view BoundedProcessError::rawValue(Reason reason) noexcept {
    switch (reason) {
        case Reason::cancelled:
            return "cancelled";
        case Reason::timeout:
            return "timeout";
        case Reason::unavailable:
            return "unavailable";
        case Reason::invalidOutput:
            return "invalid-output";
    }
    return "unavailable";
}

namespace boundedrun_detail {

using Reason = BoundedProcessError::Reason;

// The state of one run. Everything but `done` is touched only on the loop's
// queue; the launcher's threads consult the gate and queue work, the
// cancellation action only queues work.
class BoundedExchange : public std::enable_shared_from_this<BoundedExchange> {
public:
    BoundedExchange(const BoundedProcessRun& run, std::string_view input, std::int64_t maximumBytes,
                    BoundedProcessRun::OnStdout onStdout)
        : run_(run),
          input_(input),
          maximumBytes_(maximumBytes),
          onStdout_(std::move(onStdout)),
          loop_("orvane.cli.run", run.clock) {}

    ChildLoop& loop() noexcept { return loop_; }

    void start(const ChildProcessRequest& request, const ChildProcessLaunching& launcher, double timeoutSeconds) {
        auto gate = std::make_shared<ChildOutputGate>(maximumBytes_, maximumBytes_, true);
        std::weak_ptr<BoundedExchange> weak = weak_from_this();
        try {
            child_ = launcher.launch(request, [gate, weak](ChildProcessEvent event) {
                if (!gate->admits(event)) return;
                const auto exchange = weak.lock();
                if (!exchange) return;
                exchange->loop_.async([weak, event = std::move(event)] {
                    if (const auto self = weak.lock()) self->guarded([&] { self->handle(event); });
                });
            });
        } catch (...) {
            failure_ = BoundedProcessError(Reason::unavailable, run_.messages.startFailed);
            settle(std::nullopt, true);
            return;
        }
        timers_.push_back(loop_.after(timeoutSeconds, [weak] {
            if (const auto self = weak.lock()) {
                self->guarded([&] { self->stop(Reason::timeout, self->run_.messages.timeout); });
            }
        }));
        std::vector<std::uint8_t> bytes(input_.begin(), input_.end());
        input_.clear();
        if (!child_->write(std::move(bytes))) stop(Reason::unavailable, run_.messages.inputFailed);
        child_->closeInput();
    }

    // Queues a stop from another thread.
    void requestStop(Reason reason, std::string message) {
        loop_.async([weak = weak_from_this(), reason, message = std::move(message)] {
            if (const auto self = weak.lock()) self->guarded([&] { self->stop(reason, message); });
        });
    }

    void waitUntilDone() {
        MutexLock guard(doneLock_);
        while (!done_) guard.wait(doneChanged_);
    }

    // Read on the loop's queue.
    std::variant<BoundedProcessResult, BoundedProcessError> outcome() const { return *outcome_; }

private:
    // A step that fails unexpectedly ends the run instead of leaving the
    // caller waiting.
    template <typename Body>
    void guarded(Body&& body) noexcept {
        try {
            body();
        } catch (...) {
            try {
                stop(Reason::invalidOutput, run_.messages.invalidOutput);
            } catch (...) {
                settle(std::nullopt, false);
            }
        }
    }

    void handle(const ChildProcessEvent& event) {
        switch (event.kind) {
            case ChildProcessEvent::Kind::stdout:
            case ChildProcessEvent::Kind::stderr:
                receive(event);
                return;
            case ChildProcessEvent::Kind::inputFailed:
                stop(Reason::unavailable, run_.messages.inputFailed);
                return;
            case ChildProcessEvent::Kind::closed:
                closed(event.status);
                return;
        }
    }

    void receive(const ChildProcessEvent& event) {
        if (failure_ || settled_) return;
        bytes_ += static_cast<std::int64_t>(event.bytes.size());
        if (bytes_ > maximumBytes_) {
            stop(Reason::invalidOutput, run_.messages.outputLimit);
            return;
        }
        if (event.kind == ChildProcessEvent::Kind::stderr) {
            stderr_ += stderrDecoder_.write(event.bytes);
            return;
        }
        const std::string text = stdoutDecoder_.write(event.bytes);
        stdout_ += text;
        deliver(text);
    }

    void deliver(const std::string& text) {
        if (!onStdout_) return;
        try {
            onStdout_(text);
        } catch (...) {
            stop(Reason::invalidOutput, run_.messages.invalidOutput);
        }
    }

    void closed(std::optional<std::int32_t> status) {
        const std::string tail = stdoutDecoder_.end();
        if (!tail.empty() && !failure_ && !settled_) {
            stdout_ += tail;
            deliver(tail);
        }
        stderr_ += stderrDecoder_.end();
        if (failure_ && child_) child_->signal(ChildSignal::kill);
        settle(status, true);
    }

    // The first stop wins.
    void stop(Reason reason, const std::string& message) {
        if (failure_ || settled_) return;
        failure_ = BoundedProcessError(reason, message);
        if (!child_) return;
        child_->signal(ChildSignal::terminate);
        timers_.push_back(loop_.after(run_.killDelaySeconds, [weak = weak_from_this()] {
            const auto self = weak.lock();
            if (!self) return;
            self->guarded([&] {
                self->child_->signal(ChildSignal::kill);
                self->timers_.push_back(self->loop_.after(self->run_.reapSeconds, [weak] {
                    if (const auto again = weak.lock()) again->settle(std::nullopt, false);
                }));
            });
        }));
    }

    void settle(std::optional<std::int32_t> status, bool cleanupConfirmed) noexcept {
        if (settled_) return;
        settled_ = true;
        for (const auto token : timers_) loop_.remove(token);
        timers_.clear();
        if (failure_) {
            outcome_.emplace(failure_->withCleanup(cleanupConfirmed));
        } else {
            outcome_.emplace(BoundedProcessResult{status, std::move(stdout_), std::move(stderr_)});
        }
        MutexLock guard(doneLock_);
        done_ = true;
        doneChanged_.notify_all();
    }

    // A copy: a step still queued may outlive the caller's value.
    const BoundedProcessRun run_;
    // Under the exchange's loop, unannotated: only start(), on loop_, reads and clears it.
    std::string input_;
    const std::int64_t maximumBytes_;
    const BoundedProcessRun::OnStdout onStdout_;
    // Under its own lock, unannotated: a ChildLoop locks itself.
    ChildLoop loop_;
    Mutex doneLock_;
    std::condition_variable doneChanged_;
    bool done_ ORVANE_GUARDED_BY(doneLock_) = false;
    // Under the exchange's loop, unannotated: every step that touches them runs on loop_, one at a time.
    std::shared_ptr<ChildProcess> child_;
    // Under the exchange's loop, unannotated: as child_.
    std::string stdout_;
    // Under the exchange's loop, unannotated: as child_.
    std::string stderr_;
    // Under the exchange's loop, unannotated: as child_.
    UTF8Stream::Decoder stdoutDecoder_;
    // Under the exchange's loop, unannotated: as child_.
    UTF8Stream::Decoder stderrDecoder_;
    // Under the exchange's loop, unannotated: as child_.
    std::int64_t bytes_ = 0;
    // Under the exchange's loop, unannotated: as child_.
    bool settled_ = false;
    // Under the exchange's loop, unannotated: as child_.
    std::optional<BoundedProcessError> failure_;
    // Under the exchange's loop, unannotated: as child_.
    std::vector<std::int64_t> timers_;
    // Under the exchange's loop, unannotated: as child_.
    std::optional<std::variant<BoundedProcessResult, BoundedProcessError>> outcome_;
};

}  // namespace boundedrun_detail

const BoundedProcessRun::Messages& BoundedProcessRun::codexMessages() {
    static const Messages messages{
        "Codex request was cancelled.",
        "Codex request timed out. No completed brief was accepted.",
        "The Codex request exceeds its safety limits.",
        "Codex could not be started.",
        "Codex could not receive the request.",
        "Codex output exceeded the supported size limit.",
        "Codex returned an unsupported or unsafe response. No brief was accepted.",
    };
    return messages;
}

const BoundedProcessRun::Messages& BoundedProcessRun::claudeMessages() {
    static const Messages messages{
        "Claude request was cancelled.",
        "Claude request timed out. No completed brief was accepted. Try again.",
        "The Claude request exceeds its supported limits.",
        "Claude could not be started. Check the CLI installation, then try again.",
        "Claude could not receive the request. Try again.",
        "Claude output exceeded the supported size limit.",
        "Claude returned an invalid response. No completed brief was accepted.",
    };
    return messages;
}

const BoundedProcessRun& BoundedProcessRun::codex() {
    static const BoundedProcessRun preset{codexMessages(), 1'048'576};
    return preset;
}

const BoundedProcessRun& BoundedProcessRun::claude() {
    static const BoundedProcessRun preset{claudeMessages(), 2'097'152};
    return preset;
}

BoundedProcessResult BoundedProcessRun::run(const ChildProcessRequest& request, const ChildProcessLaunching& launcher,
                                            std::string_view input, GenerationCancellation& cancellation,
                                            double timeoutSeconds, std::int64_t maximumBytes, OnStdout onStdout) const {
    using boundedrun_detail::BoundedExchange;
    using Reason = BoundedProcessError::Reason;
    if (cancellation.isCancelled()) throw BoundedProcessError(Reason::cancelled, messages.cancelled);
    // Written so that a time-out that is not a number fails too.
    if (!(timeoutSeconds >= 0.001 && timeoutSeconds <= 600) || maximumBytes < 1 || maximumBytes > maximumOutputLimit ||
        input.size() > static_cast<std::size_t>(maximumInputBytes)) {
        throw BoundedProcessError(Reason::unavailable, messages.limits);
    }

    const auto exchange = std::make_shared<BoundedExchange>(*this, input, maximumBytes, std::move(onStdout));
    exchange->loop().sync([&] { exchange->start(request, launcher, timeoutSeconds); });
    const auto remove =
        cancellation.onCancel([weak = std::weak_ptr<BoundedExchange>(exchange), message = messages.cancelled] {
            if (const auto self = weak.lock()) self->requestStop(Reason::cancelled, message);
        });
    exchange->waitUntilDone();
    remove();

    std::optional<std::variant<BoundedProcessResult, BoundedProcessError>> outcome;
    exchange->loop().sync([&] { outcome = exchange->outcome(); });
    if (auto* error = std::get_if<BoundedProcessError>(&*outcome)) throw *error;
    return std::move(std::get<BoundedProcessResult>(*outcome));
}

}  // namespace orvane
