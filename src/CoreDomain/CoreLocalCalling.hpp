#pragma once

#include <string_view>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// Runs a method of another handler by name, as if it came over the wire,
// without leaving the process. Blocks the calling thread, so it is never
// called from the reader thread.
class CoreLocalCalling {
public:
    virtual ~CoreLocalCalling() = default;

    // `timeout` is in seconds; infinity or NaN waits without limit. Returns
    // the method's result; throws what the method failed with.
    virtual JSValue call(std::string_view method, JSValue params, double timeout) = 0;
};

}  // namespace orvane
