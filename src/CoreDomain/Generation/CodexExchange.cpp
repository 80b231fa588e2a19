/*
 * Runs one conversation with a child process: it launches the child, feeds its stdout line by line
 * as JSON to a protocol object, sends that object's messages to the child's stdin, and shuts the
 * child down. The calling thread starts the run on a serial queue and then blocks on a semaphore,
 * while output, timers and cancellation arrive as queued steps. Ending has two stages: stopping
 * closes the input and escalates through timed signals, and finishing records the one outcome and
 * wakes the caller. A run counts as successful only when the protocol is complete and the child
 * then exits by itself with status 0.
 */
#include "CoreDomain/Generation/CodexExchange.hpp"

#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CoreDomain/Ports/ChildSignal.hpp"
#include "CoreDomain/Generation/ChildLoop.hpp"
#include "CoreDomain/Generation/ChildOutputGate.hpp"
#include "CoreDomain/Generation/UTF8Stream.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::codexexchange_detail {

namespace {

using Code = CodexTransportError::Code;
constexpr std::size_t maximumRequestBytes = 1'048'576;
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

}  // namespace

// The state of one run. Every field but `done_` is touched only on the loop's
// queue; the launcher's threads consult the gate and queue work, the
// cancellation action only queues work.
class ExchangeRun : public std::enable_shared_from_this<ExchangeRun> {
public:
    ExchangeRun(const CodexAppServerTransport& transport, GenerationCancellation& cancellation,
                std::int64_t maximumStdoutBytes, std::int64_t maximumStderrBytes)
        : transport_(transport),
          cancellation_(cancellation),
          maximumStdoutBytes_(maximumStdoutBytes),
          maximumStderrBytes_(maximumStderrBytes),
          loop_("orvane.codex.exchange", transport.clock) {}

    ChildLoop& loop() noexcept { return loop_; }

    // On the queue. A code when the run ended before any child exists.
    std::optional<Code> start(
        const ChildProcessRequest& request, double timeoutSeconds,
        const std::function<std::shared_ptr<CodexAppServerProtocol>(CodexAppServerProtocol::Write)>& createProtocol) {
        // The run owns the protocol object and the child, so their callbacks hold it weakly; a
        // strong pointer would form a cycle and keep the run alive.
        std::weak_ptr<ExchangeRun> weak = weak_from_this();
        try {
            target_ = createProtocol([weak](const JSValue& message) {
                const auto self = weak.lock();
                if (!self) throw CodexTransportError(Code::protocol, false);
                // Writes made while the protocol handles a step are already on the queue and go
                // straight through. Other threads run the write on the queue and wait, and a
                // refusal is carried back so that it is thrown to the writer, not inside the
                // queued step.
                if (self->loop_.isCurrent()) {
                    self->write(message);
                    return;
                }
                std::exception_ptr refusal;
                self->loop_.sync([&] {
                    try {
                        self->write(message);
                    } catch (...) {
                        refusal = std::current_exception();
                    }
                });
                if (refusal) std::rethrow_exception(refusal);
            });
        } catch (...) {
            return Code::protocol;
        }
        if (!target_) return Code::protocol;
        // Nothing has been launched yet, so returning a code is enough: the caller throws it
        // without waiting for the semaphore.
        if (cancellation_.isCancelled()) return Code::cancelled;

        auto gate = std::make_shared<ChildOutputGate>(maximumStdoutBytes_, maximumStderrBytes_, false);
        try {
            child_ = transport_.launcher->launch(request, [gate, weak](ChildProcessEvent event) {
                // The gate is asked on the launcher's thread, before the event is queued, so
                // output it turns away takes no place in the queue.
                if (!gate->admits(event)) return;
                const auto self = weak.lock();
                if (!self) return;
                self->loop_.async([weak, event = std::move(event)] {
                    if (const auto run = weak.lock()) run->guarded([&] { run->handle(event); });
                });
            });
        } catch (...) {
            // From here on a failure settles the run through finish instead of returning a code,
            // so that the caller finds an outcome when it stops waiting.
            if (!failure_) failure_ = Code::startup;
            finish(std::nullopt, std::nullopt, true);
            return std::nullopt;
        }
        deadline_ = loop_.after(timeoutSeconds, [weak] {
            if (const auto self = weak.lock()) self->guarded([&] { self->stop(Code::timeout); });
        });
        // Cancellation may have come during the launch. A child now exists, so it has to be
        // stopped; started_ is still false, so the protocol is not asked to interrupt.
        if (cancellation_.isCancelled()) {
            stop(Code::cancelled);
            return std::nullopt;
        }
        // Must be set before the protocol starts, because write refuses every message until then.
        started_ = true;
        try {
            target_->start();
        } catch (...) {
            stop(Code::protocol);
            return std::nullopt;
        }
        if (target_->complete()) stop(std::nullopt);
        return std::nullopt;
    }

    // From any thread: queues the cancellation stop.
    void requestCancel() {
        loop_.async([weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->guarded([&] { self->stop(Code::cancelled); });
        });
    }

    void waitUntilDone() { done_.acquire(); }

    // Read on the queue once settled.
    const std::variant<std::shared_ptr<CodexAppServerProtocol>, CodexTransportError>& outcome() const {
        return *outcome_;
    }

private:
    // A step that fails unexpectedly ends the run instead of leaving the
    // caller waiting.
    template <typename Body>
    void guarded(Body&& body) noexcept {
        // If stopping fails as well, the run settles with cleanup unconfirmed, so the waiting
        // caller is released in any case.
        try {
            body();
        } catch (...) {
            try {
                stop(Code::protocol);
            } catch (...) {
                finish(std::nullopt, std::nullopt, false);
            }
        }
    }

    void write(const JSValue& message) {
        // Once the run is stopping or has failed, only messages sent from within the protocol's
        // interrupt call still go out.
        const bool allowed = child_ && started_ && !settled_ && (interrupting_ || (!stopping_ && !failure_));
        if (!allowed) throw CodexTransportError(Code::protocol, false);
        if (message.object() == nullptr) throw CodexTransportError(Code::input, false);
        std::string line = message.compact();
        line.push_back('\n');
        // The cap covers one line and also the sum of the run's lines, newlines included. After
        // 1,048,000 bytes a line of 576 bytes still fits and one of 577 is refused. A refused line
        // is not counted.
        if (line.size() > maximumRequestBytes || requestBytes_ + line.size() > maximumRequestBytes) {
            throw CodexTransportError(Code::input, false);
        }
        requestBytes_ += line.size();
        // A refused write shows up as the input-failed event.
        child_->write(std::vector<std::uint8_t>(line.begin(), line.end()));
    }

    void handle(const ChildProcessEvent& event) {
        switch (event.kind) {
            case ChildProcessEvent::Kind::stdout:
                receive(event.bytes);
                return;
            case ChildProcessEvent::Kind::stderr:
                // Counted only: diagnostics may hold secrets.
                if (settled_) return;
                stderrBytes_ += static_cast<std::int64_t>(event.bytes.size());
                if (stderrBytes_ > maximumStderrBytes_) stop(Code::stderrLimit);
                return;
            case ChildProcessEvent::Kind::inputFailed:
                stop(Code::input);
                return;
            case ChildProcessEvent::Kind::closed:
                // At the end of output, a last line without its newline or a character cut in half
                // means truncated output. Leftover whitespace is accepted, and a failure already
                // recorded is kept.
                if (!failure_ && !settled_ &&
                    (!pending_.empty() || !JSText::trimView(std::string_view(buffer_)).empty())) {
                    failure_ = Code::invalidOutput;
                }
                finish(event.status, event.signal, true);
                return;
        }
    }

    void receive(const std::vector<std::uint8_t>& data) {
        // A successful stop leaves failure_ empty, so output that arrives while the child winds
        // down is still parsed and can still turn the run into a failure.
        if (failure_ || settled_) return;
        if (!started_ || !target_) {
            stop(Code::protocol);
            return;
        }
        stdoutBytes_ += static_cast<std::int64_t>(data.size());
        if (stdoutBytes_ > maximumStdoutBytes_) {
            stop(Code::outputLimit);
            return;
        }
        if (!decode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) {
            stop(Code::protocol);
            return;
        }
        std::size_t from = 0;
        // The line is a view into buffer_, so consumed text is erased only on leaving the loop,
        // never between lines. For the chunk "{}\n{" the first line is delivered and "{" waits for
        // more bytes.
        for (std::size_t feed = buffer_.find('\n'); feed != std::string::npos; feed = buffer_.find('\n', from)) {
            const std::string_view line(buffer_.data() + from, feed - from);
            from = feed + 1;
            if (JSText::trimView(line).empty()) continue;
            // Decoding strips a byte order mark only at the very start of the stream; one that
            // begins a later line is a protocol failure.
            if (line.starts_with(byteOrderMark)) {
                buffer_.erase(0, from);
                stop(Code::protocol);
                return;
            }
            try {
                target_->receive(JSValue::parse(line));
            } catch (...) {
                buffer_.erase(0, from);
                stop(Code::protocol);
                return;
            }
            // The protocol's failure or a cap reached while it wrote.
            if (failure_ || settled_) {
                buffer_.erase(0, from);
                return;
            }
        }
        buffer_.erase(0, from);
        // Completion is tested after the whole chunk, so lines that follow the completing one in
        // the same chunk still reach the protocol.
        if (target_->complete()) stop(std::nullopt);
    }

    // False when the bytes are not well-formed UTF-8.
    bool decode(std::string_view chunk) {
        std::string bytes = std::move(pending_);
        pending_.clear();
        bytes.append(chunk);
        if (atStreamStart_) {
            // One or two bytes may be the beginning of a byte order mark split across chunks. If
            // EF BB arrives first, both are held back; a following BF completes the mark, which is
            // then removed. An empty chunk also leaves the start undecided.
            if (bytes.size() <= 2 && byteOrderMark.starts_with(bytes)) {
                pending_ = std::move(bytes);
                return true;
            }
            atStreamStart_ = false;
            if (bytes.starts_with(byteOrderMark)) bytes.erase(0, byteOrderMark.size());
        }
        // The tail is the number of final bytes that belong to an unfinished character. If a chunk
        // ends with two bytes of a three-byte character, those two go to pending_ and are put in
        // front of the next chunk.
        const auto tail = UTF8Stream::pendingTail(bytes);
        if (!tail) return false;
        pending_.assign(bytes, bytes.size() - *tail, *tail);
        buffer_.append(bytes, 0, bytes.size() - *tail);
        return true;
    }

    // Begins shutdown, with no code meaning success. Later calls do not restart the sequence but
    // can still record a failure, so an error during a successful shutdown counts.
    void stop(std::optional<Code> code) {
        if (settled_) return;
        // The first failure is kept, except that cancellation replaces any other.
        if (code == Code::cancelled || !failure_) failure_ = code;
        if (stopping_) return;
        stopping_ = true;
        if (deadline_) loop_.remove(*deadline_);
        if (code && started_) {
            // The flag opens write for the length of this call, since stopping_ would otherwise
            // block the protocol's interrupt message. stopping_ is already set, so a nested stop
            // returns early.
            interrupting_ = true;
            target_->interrupt();
            interrupting_ = false;
        }
        if (settled_) return;
        if (child_) child_->closeInput();
        const double grace = code ? transport_.failureGraceSeconds : transport_.successGraceSeconds;
        // Each step waits its own time: terminate, then kill, then give up with cleanup
        // unconfirmed. If the child closes at any point, finish removes the remaining timers.
        schedule(grace, [](ExchangeRun& self) {
            self.signal(ChildSignal::terminate);
            if (self.settled_) return;
            self.schedule(self.transport_.terminateGraceSeconds, [](ExchangeRun& again) {
                again.signal(ChildSignal::kill);
                if (again.settled_) return;
                again.schedule(again.transport_.reapSeconds,
                               [](ExchangeRun& last) { last.finish(std::nullopt, std::nullopt, false); });
            });
        });
    }

    void schedule(double seconds, void (*step)(ExchangeRun&)) {
        timers_.push_back(loop_.after(seconds, [weak = weak_from_this(), step] {
            if (const auto self = weak.lock()) self->guarded([&] { step(*self); });
        }));
    }

    void signal(std::int32_t number) {
        if (!child_) return;
        // Remembered because a child that had to be signalled does not count as a clean exit, even
        // if it reports status 0.
        terminationRequested_ = true;
        child_->signal(number);
    }

    // The first call decides the outcome and later ones return at once, so the semaphore is
    // released exactly once. Without confirmed cleanup, cleanupUnconfirmed replaces any earlier
    // failure, cancellation included.
    void finish(std::optional<std::int32_t> status, std::optional<std::int32_t> signal,
                bool cleanupConfirmed) noexcept {
        if (settled_) return;
        settled_ = true;
        if (deadline_) loop_.remove(*deadline_);
        for (const auto token : timers_) loop_.remove(token);
        timers_.clear();
        // Read again here so that a cancellation whose queued stop has not run yet still outranks
        // success.
        if (cancellation_.isCancelled()) failure_ = Code::cancelled;
        if (cleanupConfirmed) {
            if (!failure_) {
                bool completed = false;
                try {
                    completed = started_ && target_ && target_->complete();
                } catch (...) {
                }
                // A complete protocol with status 0 succeeds; with status 1, or after a signal, it
                // becomes shutdown. Status 0 with an incomplete protocol becomes unexpectedClose.
                if (completed && status == 0 && !signal && !terminationRequested_) {
                    outcome_.emplace(target_);
                    done_.release();
                    return;
                }
                failure_ = completed ? Code::shutdown : Code::unexpectedClose;
            }
            outcome_.emplace(CodexTransportError(*failure_, true));
        } else {
            failure_ = Code::cleanupUnconfirmed;
            outcome_.emplace(CodexTransportError(Code::cleanupUnconfirmed, false));
        }
        done_.release();
    }

    // A copy: a step still queued may outlive the caller's value.
    const CodexAppServerTransport transport_;
    GenerationCancellation& cancellation_;
    const std::int64_t maximumStdoutBytes_;
    const std::int64_t maximumStderrBytes_;
    ChildLoop loop_;
    std::counting_semaphore<> done_{0};
    std::shared_ptr<ChildProcess> child_;
    std::shared_ptr<CodexAppServerProtocol> target_;
    bool started_ = false;
    bool settled_ = false;
    bool stopping_ = false;
    bool interrupting_ = false;
    bool terminationRequested_ = false;
    std::optional<Code> failure_;
    std::int64_t stdoutBytes_ = 0;
    std::int64_t stderrBytes_ = 0;
    std::size_t requestBytes_ = 0;
    // Decoded text after the last newline consumed, kept until the rest of its line arrives.
    std::string buffer_;
    // Raw bytes not yet decoded: a possible start of a byte order mark or an unfinished character.
    std::string pending_;
    bool atStreamStart_ = true;
    std::optional<std::int64_t> deadline_;
    std::vector<std::int64_t> timers_;
    std::optional<std::variant<std::shared_ptr<CodexAppServerProtocol>, CodexTransportError>> outcome_;
};

std::shared_ptr<CodexAppServerProtocol> run(
    const CodexAppServerTransport& transport, GenerationCancellation& cancellation, std::int64_t maximumStdoutBytes,
    std::int64_t maximumStderrBytes, const ChildProcessRequest& request, double timeoutSeconds,
    const std::function<std::shared_ptr<CodexAppServerProtocol>(CodexAppServerProtocol::Write)>& createProtocol) {
    const auto exchange =
        std::make_shared<ExchangeRun>(transport, cancellation, maximumStdoutBytes, maximumStderrBytes);
    std::optional<Code> startFailure;
    exchange->loop().sync([&] { startFailure = exchange->start(request, timeoutSeconds, createProtocol); });
    if (startFailure) throw CodexTransportError(*startFailure, true);
    const auto remove = cancellation.onCancel([weak = std::weak_ptr<ExchangeRun>(exchange)] {
        if (const auto self = weak.lock()) self->requestCancel();
    });
    exchange->waitUntilDone();
    remove();
    std::optional<std::variant<std::shared_ptr<CodexAppServerProtocol>, CodexTransportError>> outcome;
    // The semaphore is released from inside a queued step; going through the queue lets that step
    // end before the outcome is copied.
    exchange->loop().sync([&] { outcome = exchange->outcome(); });
    if (const auto* error = std::get_if<CodexTransportError>(&*outcome)) throw *error;
    return std::get<std::shared_ptr<CodexAppServerProtocol>>(std::move(*outcome));
}

}  // namespace orvane::codexexchange_detail
