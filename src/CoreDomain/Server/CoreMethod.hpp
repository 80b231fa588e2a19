#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "CoreDomain/Server/CoreMethodResult.hpp"
#include "CoreDomain/Server/CoreReply.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

// One entry of a handler's method table. Bodies are entered on the reader
// thread; deferred and ordered bodies return at once and complete their reply
// later from any thread.
struct CoreMethod {
    // Runs inline; the next frame is not read until it returns. May throw.
    struct Immediate {
        std::function<CoreMethodResult(const JSONValue& params)> call;
    };
    // Hands the work to the handler's own thread, which completes the reply.
    struct Deferred {
        std::function<void(JSONValue params, std::shared_ptr<CoreReply> reply)> call;
    };
    // Like Deferred, with params in the key order the sender wrote.
    struct Ordered {
        std::function<void(JSValue params, std::shared_ptr<CoreReply> reply)> call;
    };
    using Body = std::variant<Immediate, Deferred, Ordered>;

    std::string name;
    // When false, params must be absent or an empty object.
    bool acceptsParams = false;
    // When true, null params reach the body as null instead of being refused:
    // the renderer's methods take null, as absent params or {}, for none.
    bool takesNull = false;
    Body body;

    CoreMethod(std::string name, bool acceptsParams, std::function<CoreMethodResult(const JSONValue&)> body)
        : name(std::move(name)), acceptsParams(acceptsParams), body(Immediate{std::move(body)}) {}

    static CoreMethod deferred(std::string name, bool acceptsParams,
                               std::function<void(JSONValue, std::shared_ptr<CoreReply>)> body) {
        return CoreMethod(std::move(name), acceptsParams, Body(Deferred{std::move(body)}));
    }
    static CoreMethod ordered(std::string name, std::function<void(JSValue, std::shared_ptr<CoreReply>)> body) {
        return CoreMethod(std::move(name), true, Body(Ordered{std::move(body)}));
    }
    static CoreMethod orderedTakingNull(std::string name,
                                        std::function<void(JSValue, std::shared_ptr<CoreReply>)> body) {
        CoreMethod method = ordered(std::move(name), std::move(body));
        method.takesNull = true;
        return method;
    }

private:
    CoreMethod(std::string name, bool acceptsParams, Body body)
        : name(std::move(name)), acceptsParams(acceptsParams), body(std::move(body)) {}
};

}  // namespace orvane
