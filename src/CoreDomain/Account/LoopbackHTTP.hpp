#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

// One request head received by the loopback listener.
struct LoopbackRequest {
    std::string method;
    // Path and query as received.
    std::string target;
    // In arrival order; names lower case, values trimmed of spaces and tabs.
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of the first header with exactly this name.
    std::optional<std::string> first(std::string_view name) const;
    bool has(std::string_view name) const;

    friend bool operator==(const LoopbackRequest&, const LoopbackRequest&) = default;
};

struct LoopbackResponse {
    int status = 200;
    // Sent in this order.
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent as UTF-8.
    std::string body;
    // The listener accepts no further connection after this response.
    bool stopAccepting = false;

    friend bool operator==(const LoopbackResponse&, const LoopbackResponse&) = default;
};

// A running loopback listener.
class LoopbackServer {
public:
    virtual ~LoopbackServer() = default;
    virtual int port() const = 0;
    // Stops listening and ends the connections still open; any thread.
    virtual void close() = 0;
};

// The listener port of the account area: 127.0.0.1 only, a port the system chooses.
class LoopbackHTTP {
public:
    // May be called on any thread, also concurrently.
    using Handler = std::function<LoopbackResponse(const LoopbackRequest&)>;

    virtual ~LoopbackHTTP() = default;
    // Throws when no server can be set up.
    virtual std::shared_ptr<LoopbackServer> listen(Handler handler) const = 0;
};

}  // namespace orvane
