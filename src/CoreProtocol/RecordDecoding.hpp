#pragma once

#include <utility>

#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

// A method body over accepted params decoded as their record: the wrapper
// takes the wire value the schema check made, decodes it once, and hands the
// body the record and whatever else its caller passes on (the params as they
// came, for what reads them whole, or a reply).
template <class Request, class Body>
auto decoding(Body body) {
    return [body = std::move(body)](const JSONValue& wire, auto&&... rest) {
        return body(Request::decode(wire), std::forward<decltype(rest)>(rest)...);
    };
}

}  // namespace orvane
