#pragma once

#include <exception>
#include <memory>

#include "CoreDomain/Account/LoopbackHTTP.hpp"

namespace orvane {

// Set-up of a loopback listener failed; no detail, nothing left open.
struct PosixLoopbackError : std::exception {
    const char* what() const noexcept override { return "the loopback listener could not be set up"; }
};

// The loopback listener on POSIX sockets: one accept thread, one thread per
// connection, hard limits on connections, head size and time. At most
// maximumConnections are served at once; a connection past them waits in the
// system's backlog, unanswered but never closed, until a slot frees, and at
// most as many again wait (a second at most) for their client to close after
// their answer.
class PosixLoopbackHTTP final : public LoopbackHTTP {
public:
    PosixLoopbackHTTP(int maximumConnections, double headTimeout, int maximumHeadBytes) noexcept
        : maximumConnections(maximumConnections), headTimeout(headTimeout), maximumHeadBytes(maximumHeadBytes) {}

    // The limits the account environment uses: 8 connections served at once, 5 s, 8,192 bytes.
    static PosixLoopbackHTTP accountDefault() noexcept { return PosixLoopbackHTTP(8, 5.0, 8192); }

    // Throws PosixLoopbackError. When it returns the socket listens and the
    // accept thread runs.
    std::shared_ptr<LoopbackServer> listen(Handler handler) const override;

    int maximumConnections;
    double headTimeout;
    int maximumHeadBytes;
};

}  // namespace orvane
