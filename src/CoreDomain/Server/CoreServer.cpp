/*
 * Serves JSON-RPC over newline-terminated frames. `run` reads bytes into an `InputBuffer`, cuts
 * them into lines and passes each through `serveFrame` to `handleFrame`, which checks the
 * envelope, settles the params and calls a registered route or a built-in. Outcomes end in
 * `Shared::answer`, which writes a result, a transfer announcement or an error; health queries
 * take a shorter way. Calls that finish later hold `Shared` themselves and are counted there, so
 * `finishRun` can shut the handlers down and then wait a limited time for open answers.
 */
#include "CoreDomain/Server/CoreServer.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <poll.h>

#include <optional>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Server/CoreTransferHandler.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

// These are the codes JSON-RPC 2.0 predefines; clients compare the numbers, so they cannot be
// changed freely.
constexpr int parseErrorCode = -32700;
constexpr int invalidRequestCode = -32600;
constexpr int methodNotFoundCode = -32601;
constexpr int invalidParamsCode = -32602;
constexpr int internalErrorCode = -32603;
// The one text a client sees for an internal failure; what is known about the cause goes to the
// log instead.
constexpr std::string_view internalFailure = "The core operation could not be completed.";
// The least free room `reserveRead` leaves before a read, 1 MiB, so one read can bring many small
// frames.
constexpr std::size_t readChunk = 1 << 20;

// Joins several lambdas into one callable, so `std::visit` picks the lambda whose parameter
// matches the held alternative.
template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Lets `Overloaded{...}` deduce its bases, as lambda types cannot be spelled out.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// A null pointer writes `null`, the form JSON-RPC uses when a request's id could not be
// determined.
void appendID(std::string& frame, const CoreRequestID* id) {
    if (id)
        frame += id->text();
    else
        frame += "null";
}

template <typename Integer>
void appendInteger(std::string& frame, Integer value) {
    // A 64-bit integer needs at most 20 characters with its sign, so the conversion cannot run out
    // of room and its error is not checked.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    frame.append(digits, written.ptr);
}

// The returned text is left open: the caller appends the result and then the closing brace.
std::string successHead(const CoreRequestID& id) {
    std::string frame = R"({"jsonrpc":"2.0","id":)";
    frame += id.text();
    frame += R"(,"result":)";
    return frame;
}

// The start time as an internet date-time in UTC with milliseconds.
std::string dateTimeText(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // `floor` rounds towards the past even before 1970, which keeps the time of day from going
    // negative: -1 ms becomes 23:59:59.999 on 1969-12-31.
    const auto millis = floor<milliseconds>(when);
    const auto day = floor<days>(millis);
    const year_month_day date(day);
    const hh_mm_ss<milliseconds> time(millis - day);
    std::string text;
    // Pads with zeros up to `width` and puts the sign before them: 7 at width 3 gives 007, -5 at
    // width 4 gives -0005. A longer value is written whole.
    auto digits = [&](long long value, int width) {
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value < 0 ? -value : value).ptr;
        if (value < 0) text.push_back('-');
        for (int pad = width - static_cast<int>(end - buffer); pad > 0; --pad) text.push_back('0');
        text.append(buffer, end);
    };
    digits(static_cast<int>(date.year()), 4);
    text.push_back('-');
    digits(static_cast<unsigned>(date.month()), 2);
    text.push_back('-');
    digits(static_cast<unsigned>(date.day()), 2);
    text.push_back('T');
    digits(time.hours().count(), 2);
    text.push_back(':');
    digits(time.minutes().count(), 2);
    text.push_back(':');
    digits(time.seconds().count(), 2);
    text.push_back('.');
    digits(time.subseconds().count(), 3);
    text.push_back('Z');
    return text;
}

// The health result up to its status, when the start time is a valid date-time.
std::optional<std::string> healthHeadOf(const std::string& startedAtText, std::int64_t pid) {
    // An empty result makes `answerHealth` report a failure. Otherwise the head stops just after
    // the opening quote of the status, so the caller supplies the word and the closing quote.
    if (!ISODateTime::isValid(startedAtText)) return std::nullopt;
    std::string head = R"({"pid":)";
    appendInteger(head, pid);
    head += R"(,"startedAt":")";
    head += startedAtText;
    head += R"(","status":")";
    return head;
}

// The server's own handler goes first, which also makes it the first one `finishRun` shuts down.
std::vector<std::shared_ptr<CoreDomainHandler>> handlersAfter(std::shared_ptr<CoreDomainHandler> first,
                                                              std::vector<std::shared_ptr<CoreDomainHandler>> rest) {
    std::vector<std::shared_ptr<CoreDomainHandler>> handlers;
    handlers.reserve(rest.size() + 1);
    handlers.push_back(std::move(first));
    for (auto& handler : rest) handlers.push_back(std::move(handler));
    return handlers;
}

// All handlers and the built-ins share one set of method names. A clash throws out of the
// constructor, so no server exists with an ambiguous table.
std::unordered_map<std::string, CoreServer::Route> routesOf(
    const std::vector<std::shared_ptr<CoreDomainHandler>>& handlers) {
    std::unordered_map<std::string, CoreServer::Route> routes;
    for (const auto& handler : handlers) {
        const std::string domain = handler->domain();
        for (auto& method : handler->methods()) {
            if (CoreServer::builtIn(method.name) || routes.count(method.name) != 0)
                throw CoreServerError::duplicateMethod(method.name);
            // The key is copied beforehand because `method` is moved from in the same call, and
            // the order in which arguments are evaluated is not fixed.
            std::string name = method.name;
            routes.emplace(std::move(name), CoreServer::Route{domain, std::move(method)});
        }
    }
    return routes;
}

}  // namespace

// State that replies completed on other threads still need after the server
// is gone: the writer, the transfer store and the open-call count.
struct CoreServer::Shared {
    // Not owned: the output has to outlive this object, which late replies may keep alive beyond
    // the server.
    CoreOutput& output;
    // Shared with the transfer handler; `answer` stashes oversized results here and `handleFrame`
    // takes large params from it.
    const std::shared_ptr<CoreTransfers> transfers;
    Mutex lock;
    std::condition_variable idle;
    // Deferred and ordered calls whose reply has not completed yet; calls answered on the spot are
    // not counted.
    std::size_t open ORVANE_GUARDED_BY(lock) = 0;

    Shared(CoreOutput& output, std::shared_ptr<CoreTransfers> transfers)
        : output(output), transfers(std::move(transfers)) {}

    // Every `enter` needs exactly one `leave`. It runs before the reply exists, so a reply that
    // completes at once cannot bring the count below zero.
    void enter() {
        MutexLock guard(lock);
        ++open;
    }
    void leave() {
        MutexLock guard(lock);
        if (--open == 0) idle.notify_all();
    }
    // The deadline is fixed once, so spurious wake-ups do not lengthen the wait. After a timeout
    // `open` is read again, because the last call may have left at that very moment.
    bool waitIdle(std::chrono::milliseconds limit) {
        MutexLock guard(lock);
        const auto deadline = guard.deadlineAfter(limit);
        while (open != 0)
            if (guard.waitUntil(idle, deadline) == std::cv_status::timeout) return open == 0;
        return true;
    }

    static std::string errorFrame(const CoreRequestID* id, int code, std::string_view message) {
        std::string frame = R"({"jsonrpc":"2.0","id":)";
        appendID(frame, id);
        frame += R"(,"error":{"code":)";
        appendInteger(frame, code);
        frame += R"(,"message":)";
        // The message goes through the serializer so that quotes and control characters in it are
        // escaped.
        JSONValue(message).serialize(frame);
        frame += "}}";
        return frame;
    }

    // Throws only when the stream fails: an error whose message makes the
    // frame too large is answered with the generic failure instead.
    void writeError(const CoreRequestID* id, int code, std::string_view message, std::string_view domain = "core") {
        try {
            output.write(errorFrame(id, code, message));
        } catch (const CoreFrameTooLarge&) {
            CoreLog::log(std::string(domain) + "_result_too_large", "info");
            output.write(errorFrame(id, internalErrorCode, internalFailure));
        }
    }

    // Writes the answer of one call and then its notifications. Throws only
    // when the stream itself fails.
    void answer(const RequestID& id, const std::string& domain, CoreReply::Outcome outcome) {
        if (auto* error = std::get_if<CoreFailure>(&outcome)) {
            // A `CoreRPCFailure` carries a code and message meant for the client and passes
            // through; any other failure is replaced by the generic text.
            if (const CoreRPCFailure* failure = error->rpc()) {
                if (id) writeError(&*id, failure->rpcCode(), failure->message(), domain);
            } else {
                // Every such call is logged, with the failure's type only:
                // its text may carry what the client sent.
                CoreLog::log(domain + "_operation_failed", "info", {{"error", JSONValue(error->type())}});
                if (id) writeError(&*id, internalErrorCode, internalFailure);
            }
            return;
        }
        auto& result = std::get<CoreMethodResult>(outcome);
        // Without an id the call was itself a notification: no answer is written, but the
        // notifications it produced still go out below.
        if (id) {
            if (result.ordered) {
                // The tree is taken down as it prints, so a large result and
                // its text are not held whole together; a result that cannot
                // fit a frame stays in its printed pieces for the transfer.
                std::vector<std::string> pieces = JSValue::compactReleasing(std::move(*result.ordered));
                result.ordered.reset();
                std::size_t bytes = 0;
                for (const std::string& piece : pieces) bytes += piece.size();
                std::string frame = successHead(*id);
                const std::size_t head = frame.size();
                // The extra byte is the closing brace. If the sum is over the limit, no frame is
                // assembled and the pieces stay as they are.
                if (head + bytes + 1 <= CoreOutput::frameLimit) {
                    frame.reserve(head + bytes + 1);
                    for (const std::string& piece : pieces) frame += piece;
                    frame.push_back('}');
                    try {
                        output.write(frame);
                        // Empty pieces mark the result as delivered; anything left in them goes on
                        // to the transfer below.
                        pieces.clear();
                    } catch (const CoreFrameTooLarge&) {
                        // The output refused the frame, so the envelope is taken off again: the
                        // final brace and the first `head` characters go, and the bare result text
                        // becomes the single piece to transfer.
                        frame.pop_back();
                        frame.erase(0, head);
                        pieces.assign(1, std::move(frame));
                    }
                }
                if (!pieces.empty()) {
                    // `bytes` counts the result text alone, without the envelope, and the same
                    // number is announced to the client. Beyond the transfer limit the call is
                    // answered with the generic failure.
                    if (bytes <= static_cast<std::size_t>(CoreTransfers::transferLimit)) {
                        std::string transferID = transfers->stash(std::move(pieces));
                        JSONValue::Object announced;
                        // The client receives this small object in place of the result; the text
                        // itself waits in the store under the returned id.
                        announced.emplace("$transfer", JSONValue(std::move(transferID)));
                        announced.emplace("bytes", JSONValue(bytes));
                        frame = successHead(*id);
                        JSONValue(std::move(announced)).serialize(frame);
                        frame.push_back('}');
                        output.write(frame);
                    } else {
                        CoreLog::log(domain + "_result_too_large", "info");
                        writeError(&*id, internalErrorCode, internalFailure);
                    }
                }
            } else {
                std::string frame = successHead(*id);
                try {
                    // A throw can leave half a value in `frame`, so that text is dropped and the
                    // error frame is built from scratch.
                    result.result.serialize(frame);
                } catch (const JSONDecodeError&) {
                    // A value JSON cannot carry (NaN, infinity): the call failed.
                    CoreLog::log(domain + "_operation_failed", "info");
                    writeError(&*id, internalErrorCode, internalFailure);
                    return;
                }
                frame.push_back('}');
                try {
                    output.write(frame);
                } catch (const CoreFrameTooLarge&) {
                    CoreLog::log(domain + "_result_too_large", "info");
                    writeError(&*id, internalErrorCode, internalFailure);
                }
            }
        }
        // Each notification is tried by itself: one that is too large or cannot be encoded is
        // logged, and the next is still sent.
        for (const auto& notification : result.notifications) {
            try {
                output.send(notification);
            } catch (const CoreFrameTooLarge&) {
                CoreLog::log(domain + "_notification_too_large", "info");
            } catch (const JSONDecodeError&) {
                CoreLog::log(domain + "_operation_failed", "info");
            }
        }
    }
};

// Used twice: `routesOf` keeps handlers from claiming these names, and `handleFrame` looks here
// once no route matches. Both rely on the same exact spelling.
std::optional<CoreServer::BuiltIn> CoreServer::builtIn(std::string_view name) {
    if (name == "hello") return BuiltIn::hello;
    if (name == "shutdown") return BuiltIn::shutdown;
    if (name == "health.get") return BuiltIn::healthGet;
    if (name == "health.ping") return BuiltIn::healthPing;
    if (name == "health.subscribe") return BuiltIn::healthSubscribe;
    if (name == "health.unsubscribe") return BuiltIn::healthUnsubscribe;
    return std::nullopt;
}

// The initialisers build on each other: the health head needs the start text and pid, the routes
// need the handlers. C++ initialises members in declaration order, so the class must declare them
// in this order. The system clock gives the date shown to clients, while the steady clock measures
// uptime so that clock changes do not disturb it.
CoreServer::CoreServer(std::string build, CoreHelloIdentity identity, CoreOutput& output,
                       std::vector<std::shared_ptr<CoreDomainHandler>> handlers,
                       std::chrono::milliseconds deferredLimit)
    : build_(std::move(build)),
      identity_(identity),
      deferredLimit_(deferredLimit),
      startedAt_(std::chrono::system_clock::now()),
      started_(std::chrono::steady_clock::now()),
      startedAtText_(dateTimeText(startedAt_)),
      pid_(static_cast<std::int64_t>(::getpid())),
      healthHead_(healthHeadOf(startedAtText_, pid_)),
      shared_(std::make_shared<Shared>(output, std::make_shared<CoreTransfers>())),
      handlers_(
          handlersAfter(std::make_shared<CoreTransferHandler>(shared_->transfers, schemas_), std::move(handlers))),
      routes_(routesOf(handlers_)) {}

CoreServer::~CoreServer() = default;

namespace {

// Input bytes not yet handled; frames are consumed from the front without
// moving the rest until the next read needs the room.
class InputBuffer {
public:
    // The pointer holds only until the next `reserveRead`, which may move or replace the storage;
    // views into it must be finished with by then.
    char* data() noexcept { return storage_.get(); }
    std::size_t begin() const noexcept { return begin_; }
    std::size_t end() const noexcept { return end_; }
    std::size_t pending() const noexcept { return end_ - begin_; }
    // `to` is an index into the storage, not a number of bytes.
    void consume(std::size_t to) noexcept { begin_ = to; }
    void clear() noexcept { begin_ = end_ = 0; }

    // Makes room for one read at the end; returns how far indices moved.
    std::size_t reserveRead() {
        std::size_t shift = 0;
        // Pending bytes slide to the front only when the tail is too short for a read. With
        // `begin_` 900 and `end_` 1000 they become 0 and 100 and the shift is 900, so an index the
        // caller kept at 1000 must drop to 100.
        if (capacity_ - end_ < readChunk && begin_ > 0) {
            shift = begin_;
            std::memmove(storage_.get(), storage_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (capacity_ - end_ < readChunk) {
            // Doubling keeps the copying of a long line proportional to its length; the second
            // term covers the first call, where 0 doubled is still 0 and the buffer starts at 1
            // MiB.
            std::size_t grown = std::max(capacity_ * 2, end_ + readChunk);
            auto larger = std::make_unique_for_overwrite<char[]>(grown);
            // On the first call there is no storage yet, and `memcpy` must not be given a null
            // pointer.
            if (end_ > 0) std::memcpy(larger.get(), storage_.get(), end_);
            storage_ = std::move(larger);
            capacity_ = grown;
        }
        return shift;
    }
    // Reads once into the reserved room, waiting for input on a descriptor
    // the parent left non-blocking; 0 at end of input. Nothing when `stop`
    // turned readable first.
    std::optional<std::size_t> readFrom(int input, int stop) {
        // A negative `stop` means there is no stop descriptor, and the wait happens in the read
        // itself.
        if (stop >= 0) {
            pollfd ready[2] = {{input, POLLIN, 0}, {stop, POLLIN, 0}};
            while (::poll(ready, 2, -1) < 0) {
                if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
            }
            // The stop is looked at before the input, so it wins when both are ready. Any event
            // counts, a hang-up included.
            if (ready[1].revents != 0) return std::nullopt;
        }
        for (;;) {
            // `reserveRead` must have run before this: with no free room, `read` would be asked
            // for 0 bytes and its 0 would look like the end of input.
            ssize_t got = ::read(input, storage_.get() + end_, capacity_ - end_);
            if (got >= 0) {
                end_ += static_cast<std::size_t>(got);
                return static_cast<std::size_t>(got);
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{input, POLLIN, 0};
                if (::poll(&ready, 1, -1) < 0 && errno != EINTR)
                    throw std::system_error(errno, std::generic_category(), "poll");
                // The wait only shows that a read is worth trying, so the loop reads again instead
                // of reporting 0, which would mean end of input.
                continue;
            }
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
        }
    }

private:
    // The bytes from `begin_` up to `end_` are unhandled, and `begin_ <= end_ <= capacity_` holds
    // throughout.
    std::unique_ptr<char[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace

void CoreServer::run(int input, int stop) {
    CoreOutput& output = shared_->output;
    // The greeting goes out unasked, before any input is read.
    output.send(CoreNotification{"hello", hello().encoded()});
    log("core_started", "info");

    InputBuffer buffer;
    // Where the newline search resumes. Everything pending before it has been searched, so a line
    // arriving over many reads is not scanned from its start each time.
    std::size_t scan = 0;
    // True while inside a line whose beginning was already thrown away for being too long.
    bool skipping = false;
    bool ended = false;
    while (!stopping_) {
        // No answer waits behind a read.
        output.flush();
        // Follows the bytes if they were moved to the front. `scan` is never below the buffer's
        // begin, so the subtraction cannot wrap.
        scan -= buffer.reserveRead();
        const std::optional<std::size_t> got = buffer.readFrom(input, stop);
        if (!got) {
            log("core_stop_signalled", "info");
            stopping_ = true;
            break;
        }
        if (*got == 0) {
            ended = true;
            break;
        }
        // Answers of the frames this read brought go out together.
        output.gather();
        while (scan < buffer.end()) {
            auto* found = static_cast<char*>(std::memchr(buffer.data() + scan, '\n', buffer.end() - scan));
            if (!found) break;
            const auto newline = static_cast<std::size_t>(found - buffer.data());
            // The view leaves out the newline and points into the buffer. `consume` below moves
            // only an index, so the view stays readable until the next read.
            std::string_view frame(buffer.data() + buffer.begin(), newline - buffer.begin());
            buffer.consume(newline + 1);
            scan = newline + 1;
            // An overlong line either arrived complete or lost its start earlier; both get one
            // error with a null id, because the text is not parsed.
            if (skipping || frame.size() > frameLimit)
                shared_->writeError(nullptr, parseErrorCode, "Parse error.");
            else
                serveFrame(frame);
            skipping = false;
            // After a shutdown request, further frames from the same read are left unhandled.
            if (stopping_) break;
        }
        if (stopping_) break;
        // No newline is left in the buffer, so the next search starts with the bytes still to
        // come.
        scan = buffer.end();
        if (buffer.pending() > frameLimit) {
            // Keep no more than one frame's worth; the rest of this line is
            // dropped and answered once when its newline comes.
            buffer.clear();
            scan = 0;
            skipping = true;
        }
    }
    output.flush();
    // Only the end of input reports a cut-off line; after a stop signal or a shutdown request,
    // leftover bytes are passed over without an answer.
    if (ended && (buffer.pending() > 0 || skipping)) shared_->writeError(nullptr, parseErrorCode, "Incomplete frame.");
    finishRun();
}

// One frame, whatever it holds, never ends the run: only a failing output
// stream does.
void CoreServer::serveFrame(std::string_view frame) {
    try {
        handleFrame(frame);
    } catch (const CoreOutputFailure&) {
        // This must come before the catch-all, which would otherwise swallow a broken output and
        // keep the loop running.
        throw;
    } catch (...) {
        log("core_frame_failed", "info");
    }
}

void CoreServer::finishRun() {
    // Handlers are told first, so calls they complete in response still fall within the wait.
    for (const auto& handler : handlers_) handler->shutdown();
    // Running out of time is only logged. A reply that completes later still has what it needs
    // through its own pointer to `Shared`.
    if (!shared_->waitIdle(deferredLimit_)) log("deferred_calls_unanswered", "info");
    log("core_stopped", "info");
}

void CoreServer::handleFrame(std::string_view frame) {
    JSONValue request;
    try {
        request = JSONValue::parse(frame);
    } catch (const JSONDecodeError&) {
        shared_->writeError(nullptr, parseErrorCode, "Parse error.");
        return;
    }
    const JSONValue::Object* members = request.object();
    // Anything but an object is refused, including a top-level array, the form JSON-RPC uses for
    // batches.
    if (!members) {
        shared_->writeError(nullptr, invalidRequestCode, "Invalid request.");
        return;
    }

    RequestID id;
    const JSONValue* idValue = request["id"];
    // `accept` reads the raw frame and depends on the parse above having succeeded. An id that is
    // present but refused leaves `id` empty, which differs from a missing id; `idValue` keeps the
    // two apart.
    if (idValue) id = CoreRequestID::accept(frame, *idValue, schemas_);
    const CoreRequestID* idOrNull = id ? &*id : nullptr;

    const JSONValue* version = request["jsonrpc"];
    const JSONValue* method = request["method"];
    bool valid = version && version->string() && *version->string() == "2.0" && method && method->string() &&
                 !method->string()->empty();
    for (const auto& [key, value] : *members) {
        if (key != "jsonrpc" && key != "id" && key != "method" && key != "params") valid = false;
    }
    // A broken envelope is answered even without an id, since it cannot be trusted to be a
    // notification. A usable id is repeated; otherwise the answer carries `null`.
    if (!valid || (idValue && !id)) {
        shared_->writeError(idOrNull, invalidRequestCode, "Invalid request.");
        return;
    }
    const std::string& name = *method->string();

    // A notification with bad params is dropped without an answer.
    auto invalidParams = [&] {
        if (id) shared_->writeError(idOrNull, invalidParamsCode, "Invalid params.");
    };

    // Looked up before the params are checked, because the route decides whether `null` or any
    // params at all are allowed.
    auto route = routes_.find(name);
    const bool found = route != routes_.end();

    // Missing params count as `{}`.
    JSONValue params = JSONValue::Object{};
    if (auto given = request.mutableObject()->find("params"); given != request.mutableObject()->end()) {
        const JSONValue::Kind kind = given->second.kind();
        const bool taken = kind == JSONValue::Kind::Object || kind == JSONValue::Kind::Array ||
                           (kind == JSONValue::Kind::Null && found && route->second.method.takesNull);
        if (!taken) {
            invalidParams();
            return;
        }
        // Moved rather than copied, as params can be large. `name` still refers to another member
        // of `request`, which must therefore stay alive.
        params = std::move(given->second);
    }
    // Built-in and unknown names count as taking no params: `{}` passes, while `[]` and `{"a":1}`
    // are refused before the name is judged.
    if (!(found && route->second.method.acceptsParams)) {
        const auto* object = params.object();
        if (!object || !object->empty()) {
            invalidParams();
            return;
        }
    }

    std::optional<JSValue> orderedParams;
    // Params made up of `$transfer` alone, with a string value, stand for a payload held in the
    // store. With a second member or another kind of value they are ordinary params.
    if (const auto* object = params.object(); object && object->size() == 1) {
        const JSONValue* transfer = params["$transfer"];
        if (transfer && transfer->string()) {
            std::optional<std::string> payload = shared_->transfers->take(*transfer->string());
            if (!payload) {
                invalidParams();
                return;
            }
            try {
                JSValue parsed = JSValue::parse(*payload);
                // The payload must be an object or array, so `null` is refused here even for a
                // method that takes it directly.
                if (parsed.kind() != JSValue::Kind::Object && parsed.kind() != JSValue::Kind::Array) {
                    invalidParams();
                    return;
                }
                orderedParams = std::move(parsed);
            } catch (const JSONParseError&) {
                invalidParams();
                return;
            }
            // An ordered method takes the parsed value as it is.
            const bool ordered = found && std::holds_alternative<CoreMethod::Ordered>(route->second.method.body);
            params = ordered ? JSONValue() : JSONValue::from(*orderedParams);
        }
    }

    // Routes can be tried first because `routesOf` lets no handler take a built-in name.
    if (found) {
        dispatch(route->second, id, std::move(params), std::move(orderedParams), frame);
        return;
    }
    if (auto which = builtIn(name)) {
        if (*which == BuiltIn::healthGet || *which == BuiltIn::healthPing) {
            answerHealth(id);
            return;
        }
        // A throwing built-in becomes a failure outcome, so it is logged and answered just like a
        // failing handler.
        CoreReply::Outcome outcome = [&]() -> CoreReply::Outcome {
            try {
                return performBuiltIn(*which);
            } catch (...) {
                return CoreFailure::caught();
            }
        }();
        shared_->answer(id, "core", std::move(outcome));
        return;
    }
    if (id) shared_->writeError(idOrNull, methodNotFoundCode, "Method not found.");
}

// Immediate methods run and are answered before this returns; deferred and ordered ones receive a
// reply they may complete later. `frame` is read only for ordered params that did not come from a
// transfer.
void CoreServer::dispatch(const Route& route, const RequestID& id, JSONValue params,
                          std::optional<JSValue> orderedParams, std::string_view frame) {
    auto makeReply = [&] {
        shared_->enter();
        // The callback holds its own copies of the id and domain and a share of `Shared`, so it
        // needs neither the server nor the input buffer when it runs.
        return std::make_shared<CoreReply>([shared = shared_, id, domain = route.domain](CoreReply::Outcome outcome) {
            try {
                shared->answer(id, domain, std::move(outcome));
            } catch (...) {
                // The stream is gone; the reader thread will find out.
            }
            // Reached even when the answer could not be written; otherwise `waitIdle` would sit
            // out its whole limit for a call that is already over.
            shared->leave();
        });
    };

    std::visit(Overloaded{
                   [&](const CoreMethod::Immediate& body) {
                       CoreReply::Outcome outcome = [&]() -> CoreReply::Outcome {
                           try {
                               return body.call(params);
                           } catch (...) {
                               return CoreFailure::caught();
                           }
                       }();
                       shared_->answer(id, route.domain, std::move(outcome));
                   },
                   [&](const CoreMethod::Deferred& body) {
                       auto reply = makeReply();
                       try {
                           body.call(std::move(params), reply);
                       } catch (...) {
                           // A body that throws fails its reply, so the call is answered by the
                           // same path as any other failure.
                           reply->fail(std::current_exception());
                       }
                   },
                   [&](const CoreMethod::Ordered& body) {
                       if (!orderedParams) {
                           try {
                               // The frame is parsed a second time because this method takes a
                               // `JSValue`, while the first parse built a `JSONValue`. Missing
                               // params again become an empty object.
                               JSValue parsed = JSValue::parse(frame);
                               const JSValue* given = parsed["params"];
                               orderedParams = given ? *given : JSValue(JSObject());
                           } catch (const JSONParseError&) {
                               if (id) shared_->writeError(&*id, invalidParamsCode, "Invalid params.");
                               return;
                           }
                       }
                       // Made only after the params are ready, so the early return above leaves no
                       // open call behind.
                       auto reply = makeReply();
                       try {
                           body.call(std::move(*orderedParams), reply);
                       } catch (...) {
                           reply->fail(std::current_exception());
                       }
                   },
               },
               route.method.body);
}

CoreMethodResult CoreServer::performBuiltIn(BuiltIn which) {
    switch (which) {
        case BuiltIn::hello:
            return CoreMethodResult(hello().encoded());
        case BuiltIn::shutdown: {
            // Set before `health()` is called, so the notification already says stopping. `run`
            // sees the flag once this frame is done, which lets the answer go out first.
            stopping_ = true;
            std::vector<CoreNotification> notifications;
            if (healthSubscribed_) notifications.push_back({"health.changed", health().encoded()});
            return CoreMethodResult(CoreShutdown(CoreShutdownStatus::stopping).encoded(), std::move(notifications));
        }
        case BuiltIn::healthGet:
        case BuiltIn::healthPing:
            return CoreMethodResult(health().encoded());
        case BuiltIn::healthSubscribe: {
            // The subscriber gets the current health twice, as the result and as a first
            // notification. Subscribing again simply repeats this.
            healthSubscribed_ = true;
            JSONValue result = health().encoded();
            return CoreMethodResult(std::move(result), {{"health.changed", health().encoded()}});
        }
        case BuiltIn::healthUnsubscribe:
            healthSubscribed_ = false;
            return CoreMethodResult(health().encoded());
    }
    return CoreMethodResult(JSONValue());
}

CoreHello CoreServer::hello() const { return CoreHello(CoreHelloProtocolVersion::value0, build_, identity_); }

// Throws when the start time cannot be written as a date-time; the health
// method then fails like any other.
CoreHealth CoreServer::health() const {
    using namespace std::chrono;
    // The uptime is computed at each call, so two records built one after the other may differ by
    // a millisecond or more.
    return CoreHealth(stopping_ ? CoreHealthStatus::stopping : CoreHealthStatus::ready, ISODateTime(startedAtText_),
                      duration_cast<milliseconds>(steady_clock::now() - started_).count(), pid_,
                      WirePresence<std::optional<std::string>>::absent());
}

// The answer of "health.get" and "health.ping" written as frame text: the
// same bytes as the encoded health record, without building one per call.
void CoreServer::answerHealth(const RequestID& id) {
    // Without a valid start time the call fails through `answer`, which logs it even when there is
    // no id to reply to.
    if (!healthHead_) {
        shared_->answer(id, "core", CoreFailure::of(WireError(WireError::invalidDate)));
        return;
    }
    if (!id) return;
    using namespace std::chrono;
    // The buffer is reused between calls, so frequent pings need not allocate each time. That
    // works because only the reading thread comes here.
    std::string& frame = scratch_;
    frame.assign(R"({"jsonrpc":"2.0","id":)");
    frame += id->text();
    frame += R"(,"result":)";
    // The members, their order and the status words repeat by hand what `CoreHealth` encodes, so a
    // change there has to be made here and in `healthHeadOf` too.
    frame += *healthHead_;
    frame += stopping_ ? "stopping" : "ready";
    frame += R"(","uptimeMs":)";
    appendInteger(frame, duration_cast<milliseconds>(steady_clock::now() - started_).count());
    // Closes the result and then the frame, giving for example
    // `{"jsonrpc":"2.0","id":7,"result":{"pid":12,...,"status":"ready","uptimeMs":1500}}`.
    frame += "}}";
    try {
        shared_->output.write(frame);
    } catch (const CoreFrameTooLarge&) {
        log("core_result_too_large", "info");
        shared_->writeError(&*id, internalErrorCode, internalFailure);
    }
}

}  // namespace orvane
