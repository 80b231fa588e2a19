#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// One HTTP request. Header names and values are sent exactly as given.
struct HTTPRequest {
    std::string url;
    std::string method;
    std::map<std::string, std::string> headers;
    std::optional<std::vector<std::uint8_t>> body;

    friend bool operator==(const HTTPRequest&, const HTTPRequest&) = default;
};

// The head of the final response.
struct HTTPResponseHead {
    int status = 0;
    // The absolute URL the response came from, when known.
    std::optional<std::string> url;
    // Names lower case; a repeated header's values joined with ", " in arrival order.
    std::map<std::string, std::string> headers;

    friend bool operator==(const HTTPResponseHead&, const HTTPResponseHead&) = default;
};

// What an exchange delivers: at most one head, then body chunks, then end;
// or failed at any point instead.
struct HTTPEvent {
    enum class Kind : std::uint8_t { head, body, end, failed };

    Kind kind = Kind::failed;
    HTTPResponseHead head;            // of `head`
    std::vector<std::uint8_t> bytes;  // of `body`

    static HTTPEvent headEvent(HTTPResponseHead head) { return HTTPEvent{Kind::head, std::move(head), {}}; }
    static HTTPEvent bodyEvent(std::vector<std::uint8_t> bytes) { return HTTPEvent{Kind::body, {}, std::move(bytes)}; }
    static HTTPEvent endEvent() { return HTTPEvent{Kind::end, {}, {}}; }
    static HTTPEvent failedEvent() { return HTTPEvent{Kind::failed, {}, {}}; }

    friend bool operator==(const HTTPEvent&, const HTTPEvent&) = default;
};

// One exchange in flight.
class HTTPExchange {
public:
    virtual ~HTTPExchange() = default;
    // Abandons the exchange: no event reaches the handler afterwards, also
    // when called from inside it. Harmless after end or failed, or twice.
    virtual void cancel() = 0;
};

// The HTTP client port. Events are delivered on the transport's own threads,
// one at a time per exchange.
class HTTPTransport {
public:
    using EventHandler = std::function<void(const HTTPEvent&)>;

    virtual ~HTTPTransport() = default;
    // Never throws; every failure arrives as the event `failed`.
    virtual std::shared_ptr<HTTPExchange> send(HTTPRequest request, EventHandler handler) = 0;
};

}  // namespace orvane
