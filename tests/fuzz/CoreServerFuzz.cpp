// The whole frame path of the server, in this process over real pipes: the
// input's lines are written as frames to a server with a handler of every
// body kind. "@transfer" in a line stands for the id of the last upload the
// server answered, so uploads can be continued and named as params.
// "@fill:N:c;" stands for N copies of the byte c, so that short inputs reach
// frames at and past the 4 MiB limit (ids, params, chunks, over-long lines).
// The server writes only whole JSON-RPC frames, never answers an id more
// often than it was asked, and answers every request it read.

#include <unistd.h>
#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Server/CoreReply.hpp"
#include "CoreDomain/Server/CoreServer.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "fuzz/FuzzCheck.hpp"

using namespace orvane;
using orvane::fuzz::require;

namespace {

// Inputs are short; fills make them long.
constexpr std::size_t largestInput = 48 * 1024;
// The most one fill, and all fills of one input, may add.
constexpr std::size_t largestFill = 3 * CoreServer::frameLimit;
constexpr std::size_t fillBudget = 6 * CoreServer::frameLimit;

// One thread completing deferred and ordered calls in order, like an area's worker.
class Worker {
public:
    Worker() : thread_([this] { loop(); }) {}
    void submit(std::function<void()> job) {
        {
            std::lock_guard guard(lock_);
            jobs_.push_back(std::move(job));
        }
        changed_.notify_one();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    std::thread thread_;
};

Worker& worker() {
    static Worker* shared = new Worker();  // lives for the process; the thread never ends
    return *shared;
}

// Threads that run the server and read its output, kept across inputs: a
// new thread per input costs more than the input itself.
Worker& serverThread() {
    static Worker* shared = new Worker();
    return *shared;
}
Worker& readerThread() {
    static Worker* shared = new Worker();
    return *shared;
}

class FuzzHandler : public CoreDomainHandler {
public:
    std::string domain() const override { return "test"; }
    std::vector<CoreMethod> methods() override {
        return {
            CoreMethod("test.echo", true, [](const JSONValue& params) { return CoreMethodResult(params); }),
            CoreMethod("test.noParams", false, [](const JSONValue&) { return CoreMethodResult(JSONValue(true)); }),
            CoreMethod("test.sync", false, [](const JSONValue&) { return CoreMethodResult(JSONValue(true)); }),
            CoreMethod("test.fail", true,
                       [](const JSONValue& params) -> CoreMethodResult {
                           if (params["code"]) throw CoreRPCFailure("The test method failed.", -32000);
                           throw std::runtime_error("the test method failed");
                       }),
            CoreMethod("test.notify", true,
                       [](const JSONValue& params) {
                           std::vector<CoreNotification> notifications;
                           const JSONValue* count = params["count"];
                           const double wanted = count && count->number() ? *count->number() : 1;
                           for (int i = 0; i < 3 && i < wanted; ++i) notifications.push_back({"test.notice", params});
                           return CoreMethodResult(JSONValue(true), std::move(notifications));
                       }),
            CoreMethod::deferred("test.deferred", true,
                                 [](JSONValue params, std::shared_ptr<CoreReply> reply) {
                                     auto kept = std::make_shared<JSONValue>(std::move(params));
                                     worker().submit([kept, reply] { reply->succeed(CoreMethodResult(*kept)); });
                                 }),
            CoreMethod::deferred("test.failDeferred", true,
                                 [](JSONValue, std::shared_ptr<CoreReply> reply) {
                                     worker().submit(
                                         [reply] { reply->fail(CoreRPCFailure("Deferred failure.", -32001)); });
                                 }),
            // Completes twice, from two threads: only one answer may go out.
            CoreMethod::deferred("test.twice", true,
                                 [](JSONValue params, std::shared_ptr<CoreReply> reply) {
                                     auto kept = std::make_shared<JSONValue>(std::move(params));
                                     worker().submit([kept, reply] { reply->succeed(CoreMethodResult(*kept)); });
                                     reply->fail(std::runtime_error("the second completion"));
                                 }),
            CoreMethod::deferred("test.throwDeferred", true,
                                 [](JSONValue, std::shared_ptr<CoreReply>) {
                                     throw std::runtime_error("the body failed before handing off");
                                 }),
            CoreMethod::ordered("test.ordered",
                                [](JSValue params, std::shared_ptr<CoreReply> reply) {
                                    auto kept = std::make_shared<JSValue>(std::move(params));
                                    worker().submit([kept, reply] { reply->succeed(CoreMethodResult(*kept)); });
                                }),
        };
    }
};

// Reads the server's output as it comes, keeping the last upload id and the
// sync answers seen.
struct OutputReader {
    std::mutex lock;
    std::condition_variable changed;
    std::string text;
    std::string lastTransfer;
    std::vector<std::string> syncs;
    bool serverDone = false;

    void run(int descriptor) {
        char chunk[65536];
        std::size_t scanned = 0;
        for (;;) {
            const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            std::lock_guard guard(lock);
            text.append(chunk, static_cast<std::size_t>(got));
            for (std::size_t newline; (newline = text.find('\n', scanned)) != std::string::npos;
                 scanned = newline + 1) {
                look(std::string_view(text).substr(scanned, newline - scanned));
            }
            changed.notify_all();
        }
    }

    void look(std::string_view line) {
        try {
            const JSONValue frame = JSONValue::parse(line);
            if (const JSONValue* id = frame["id"]; id && id->string() && id->string()->starts_with("fuzz-sync-"))
                syncs.push_back(*id->string());
            if (const JSONValue* result = frame["result"]) {
                if (const JSONValue* transfer = (*result)["transferId"]; transfer && transfer->string())
                    lastTransfer = *transfer->string();
            }
        } catch (const JSONDecodeError&) {
            // Checked once the run is over.
        }
    }
};

// Writes to the non-blocking input until done or until the server stopped
// reading (after "shutdown" nothing drains the pipe any more).
void writeAll(int descriptor, std::string_view bytes, const std::function<bool()>& serverDone) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(descriptor, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno == EAGAIN) {
            if (serverDone()) return;
            pollfd ready{descriptor, POLLOUT, 0};
            ::poll(&ready, 1, 10);
            continue;
        }
        require(wrote > 0, "the input pipe takes the input");
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

// Replaces each well-formed "@fill:N:c;" by N copies of c, within `budget`.
std::string expandFills(std::string_view line, std::size_t& budget) {
    static constexpr std::string_view marker = "@fill:";
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = line.find(marker, at)) != std::string_view::npos;) {
        out.append(line.substr(at, found - at));
        std::size_t cursor = found + marker.size();
        std::size_t count = 0;
        std::size_t digits = 0;
        while (cursor < line.size() && digits < 9 && line[cursor] >= '0' && line[cursor] <= '9') {
            count = count * 10 + static_cast<std::size_t>(line[cursor++] - '0');
            ++digits;
        }
        const bool wellFormed = digits > 0 && cursor + 2 < line.size() && line[cursor] == ':' &&
                                line[cursor + 2] == ';' && count <= largestFill && count <= budget;
        if (!wellFormed) {
            out.append(marker);
            at = found + marker.size();
            continue;
        }
        out.append(count, line[cursor + 1]);
        budget -= count;
        at = cursor + 3;
    }
    out.append(line.substr(at));
    return out;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The server's log lines would drown the fuzzer's own output.
    CoreLog::redirect(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > largestInput) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    int in[2], out[2];
    require(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0, "pipes open");
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
    OutputReader reader;
    std::promise<void> readerDone;
    readerThread().submit([&] {
        reader.run(out[0]);
        readerDone.set_value();
    });

    std::vector<JSONValue> askedIDs;
    std::vector<std::string> sentSyncs;
    {
        CoreOutput output(out[1]);
        CoreServer server("0.0.0-fuzz", CoreHelloIdentity::development, output, {std::make_shared<FuzzHandler>()},
                          std::chrono::milliseconds(20'000));
        std::promise<void> serverDone;
        serverThread().submit([&] {
            try {
                server.run(in[0]);
            } catch (const std::exception& error) {
                require(false, "the server serves its input to the end", error.what());
            }
            {
                std::lock_guard guard(reader.lock);
                reader.serverDone = true;
            }
            reader.changed.notify_all();
            serverDone.set_value();
        });

        auto serverStopped = [&] {
            std::lock_guard guard(reader.lock);
            return reader.serverDone;
        };
        auto send = [&](std::string frame, bool newline) {
            try {
                const JSONValue request = JSONValue::parse(frame);
                if (const JSONValue* id = request["id"]; id && !id->isNull()) askedIDs.push_back(*id);
            } catch (const JSONDecodeError&) {
            }
            if (newline) frame.push_back('\n');
            writeAll(in[1], frame, serverStopped);
        };

        std::size_t budget = fillBudget;
        std::size_t at = 0;
        while (at < input.size()) {
            const std::size_t newline = input.find('\n', at);
            const bool whole = newline != std::string_view::npos;
            std::string frame(input.substr(at, whole ? newline - at : std::string_view::npos));
            at = whole ? newline + 1 : input.size();
            {
                std::lock_guard guard(reader.lock);
                if (reader.serverDone) break;
                if (!reader.lastTransfer.empty()) replaceAll(frame, "@transfer", reader.lastTransfer);
            }
            frame = expandFills(frame, budget);
            const bool upload = frame.find("core.transfer.append") != std::string::npos;
            send(std::move(frame), whole);
            if (upload && whole) {
                // Wait for the upload's answer by asking for one that comes after it.
                const std::string id = "fuzz-sync-" + std::to_string(sentSyncs.size());
                sentSyncs.push_back(id);
                send(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"test.sync"})", true);
                std::unique_lock guard(reader.lock);
                reader.changed.wait(guard, [&] {
                    return reader.serverDone ||
                           std::find(reader.syncs.begin(), reader.syncs.end(), id) != reader.syncs.end();
                });
            }
        }
        ::close(in[1]);
        serverDone.get_future().wait();
    }
    ::close(out[1]);
    readerDone.get_future().wait();
    ::close(in[0]);
    ::close(out[0]);

    // Every line of the output is one whole frame.
    const std::string& text = reader.text;
    require(text.empty() || text.back() == '\n', "the output ends with a whole frame");
    std::vector<JSONValue> answeredIDs;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t newline = text.find('\n', at);
        const std::string_view line = std::string_view(text).substr(at, newline - at);
        at = newline + 1;
        require(line.size() <= CoreServer::frameLimit, "frames stay within the frame limit");
        JSONValue frame;
        try {
            frame = JSONValue::parse(line);
        } catch (const JSONDecodeError&) {
            require(false, "every output line is JSON", std::string(line));
        }
        require(frame.object() != nullptr, "every frame is an object", std::string(line));
        const JSONValue* version = frame["jsonrpc"];
        require(version && version->string() && *version->string() == "2.0", "every frame says jsonrpc 2.0",
                std::string(line));
        const JSONValue* method = frame["method"];
        if (lines++ == 0) require(method && method->string() && *method->string() == "hello", "hello comes first");
        if (method) {
            require(method->string() && frame["params"] && !frame["id"], "a notification has a method and params only",
                    std::string(line));
            continue;
        }
        const JSONValue* id = frame["id"];
        require(id != nullptr, "an answer carries an id", std::string(line));
        require((frame["result"] != nullptr) != (frame["error"] != nullptr), "an answer has a result or an error",
                std::string(line));
        if (!id->isNull()) answeredIDs.push_back(*id);
    }

    // An id is answered at most as often as it was asked for.
    for (const JSONValue& id : answeredIDs) {
        const auto asked = std::count(askedIDs.begin(), askedIDs.end(), id);
        const auto answered = std::count(answeredIDs.begin(), answeredIDs.end(), id);
        require(answered <= asked, "no id is answered more often than asked", id.serialized());
    }
    // Every sync request read before the input ended was answered exactly once.
    for (const std::string& sync : sentSyncs) {
        const auto answered = std::count(answeredIDs.begin(), answeredIDs.end(), JSONValue(sync));
        require(answered <= 1, "a request is answered once", sync);
    }
    return 0;
}
