#pragma once

#include <functional>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// One conversation with the Codex app-server, driven by a run: the run calls
// every requirement on its own queue and hands the object a write function
// at construction.
class CodexAppServerProtocol {
public:
    // Sends one message as a line; throws CodexTransportError when refused.
    using Write = std::function<void(const JSValue&)>;

    virtual ~CodexAppServerProtocol() = default;

    // Sends the first requests.
    virtual void start() = 0;
    // Takes one incoming message; throws to end the run.
    virtual void receive(const JSValue& message) = 0;
    // The conversation reached its successful end.
    virtual bool complete() const = 0;
    // Asks a running remote turn to stop; may write, never throws.
    virtual void interrupt() noexcept {}
};

}  // namespace orvane
