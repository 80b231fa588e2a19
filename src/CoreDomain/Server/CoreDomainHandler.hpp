#pragma once

#include <string>
#include <vector>

#include "CoreDomain/Server/CoreMethod.hpp"

namespace orvane {

// A domain handler: names its area, publishes its method table and can be
// shut down. The server reads the table once at construction.
class CoreDomainHandler {
public:
    virtual ~CoreDomainHandler() = default;

    // Prefix of the log events about this handler's calls.
    virtual std::string domain() const = 0;
    // In declaration order; must be the same table every time.
    virtual std::vector<CoreMethod> methods() = 0;
    // Called once on the reader thread at end of input or after "shutdown",
    // in the order of the server's handler list.
    virtual void shutdown() {}
};

}  // namespace orvane
