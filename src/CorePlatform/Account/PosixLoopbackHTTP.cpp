/*
 * Starts a PosixLoopbackServer with this object's limits and moves the handler into the call.
 */
#include "CorePlatform/Account/PosixLoopbackHTTP.hpp"

#include "CorePlatform/Account/PosixLoopbackServer.hpp"

namespace orvane {

std::shared_ptr<LoopbackServer> PosixLoopbackHTTP::listen(Handler handler) const {
    return PosixLoopbackServer::start(*this, std::move(handler));
}

}  // namespace orvane
