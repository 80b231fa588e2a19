#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Server/CoreRequestID.hpp"
#include "CoreDomain/Server/CoreTransfers.hpp"
#include "CoreProtocol/CoreWireLimits.hpp"
#include "CoreProtocol/Generated/Core.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// Construction refused: two methods share a name, or one takes a built-in's.
struct CoreServerError : std::runtime_error {
    enum class Kind { duplicateMethod };
    Kind kind;
    std::string name;

    static CoreServerError duplicateMethod(std::string name) {
        return CoreServerError(Kind::duplicateMethod, std::move(name));
    }

private:
    CoreServerError(Kind kind, std::string name)
        : std::runtime_error("Duplicate method " + name + "."), kind(kind), name(std::move(name)) {}
};

// The JSON-RPC 2.0 endpoint: reads newline-delimited requests, routes them
// to the domain handlers or its built-in methods, and writes the answers and
// notifications through one CoreOutput.
class CoreServer {
public:
    static constexpr std::size_t frameLimit = CoreWireLimits::maximumFrameBytes;

    struct Route {
        std::string domain;
        CoreMethod method;
    };

    enum class BuiltIn { hello, shutdown, healthGet, healthPing, healthSubscribe, healthUnsubscribe };
    // The built-in named `name`, if any.
    static std::optional<BuiltIn> builtIn(std::string_view name);

    // `build` and `identity` go into "hello". The built-in transfer handler
    // is put in front of `handlers`. Throws CoreServerError, or the schema
    // validator's error when the schema resource cannot be loaded.
    CoreServer(std::string build, CoreHelloIdentity identity, CoreOutput& output,
               std::vector<std::shared_ptr<CoreDomainHandler>> handlers, std::chrono::milliseconds deferredLimit);
    ~CoreServer();
    CoreServer(const CoreServer&) = delete;
    CoreServer& operator=(const CoreServer&) = delete;

    // Serves `input` until it ends or "shutdown" arrives, then shuts every
    // handler down and waits for open calls. Answers of frames read together
    // are written together; nothing is held while waiting for input. Throws
    // when the output stream fails (CoreOutputFailure) or reading fails;
    // nothing a single frame does ends the run otherwise. `stop`, when not
    // -1, is a descriptor that turns readable to end the run as the end of
    // input does (a signal's self-pipe); a frame cut short by it is dropped
    // unanswered.
    void run(int input, int stop = -1);

    // The process-wide log writer.
    static void log(std::string_view event, std::string_view level, JSONValue::Object details = {}) noexcept {
        CoreLog::log(event, level, std::move(details));
    }

    // The transfer handler first, then the handlers given at construction.
    const std::vector<std::shared_ptr<CoreDomainHandler>>& handlers() const noexcept { return handlers_; }

    struct Shared;

private:
    using RequestID = std::optional<CoreRequestID>;

    void serveFrame(std::string_view frame);
    void handleFrame(std::string_view frame);
    void answerHealth(const RequestID& id);
    void dispatch(const Route& route, const RequestID& id, JSONValue params, std::optional<JSValue> orderedParams,
                  std::string_view frame);
    CoreMethodResult performBuiltIn(BuiltIn builtIn);
    CoreHello hello() const;
    CoreHealth health() const;
    void finishRun();

    // Initialised in this order: the start time is taken before the routes are built.
    const std::string build_;
    const CoreHelloIdentity identity_;
    const WireSchemaValidator schemas_;
    const std::chrono::milliseconds deferredLimit_;
    const std::chrono::system_clock::time_point startedAt_;
    const std::chrono::steady_clock::time_point started_;
    // Fixed for the life of the process, so taken once.
    const std::string startedAtText_;
    const std::int64_t pid_;
    // The health result up to its status, when the start time is a valid date-time.
    const std::optional<std::string> healthHead_;
    const std::shared_ptr<Shared> shared_;
    const std::vector<std::shared_ptr<CoreDomainHandler>> handlers_;
    const std::unordered_map<std::string, Route> routes_;
    // Under the reader thread, unannotated: reused frame text of run() and the frames it serves, its only users.
    std::string scratch_;
    // Under the reader thread, unannotated: only run() and the frames it serves read and set it.
    bool stopping_ = false;
    // Under the reader thread, unannotated: as stopping_.
    bool healthSubscribed_ = false;
};

}  // namespace orvane
