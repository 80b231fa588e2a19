#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>

#include "CoreDomain/Ports/ChildProcessLaunching.hpp"
#include "CoreDomain/Generation/CodexAppServerProtocol.hpp"
#include "CoreDomain/Generation/CodexAppServerTransport.hpp"
#include "CoreDomain/Generation/CodexTransportError.hpp"
#include "CoreDomain/Generation/GenerationCancellation.hpp"

namespace orvane {

namespace codexexchange_detail {

class ExchangeRun;

// The untyped run behind CodexExchange.
std::shared_ptr<CodexAppServerProtocol> run(
    const CodexAppServerTransport& transport, GenerationCancellation& cancellation, std::int64_t maximumStdoutBytes,
    std::int64_t maximumStderrBytes, const ChildProcessRequest& request, double timeoutSeconds,
    const std::function<std::shared_ptr<CodexAppServerProtocol>(CodexAppServerProtocol::Write)>& createProtocol);

}  // namespace codexexchange_detail

// One app-server run: starts the child, lets the protocol object talk to it
// line by line and stops the child again. The caller's thread blocks in
// `run`; everything else happens on the run's own serial queue
// "orvane.codex.exchange". A run is used once.
template <std::derived_from<CodexAppServerProtocol> Protocol>
class CodexExchange {
public:
    using Factory = std::function<std::shared_ptr<Protocol>(CodexAppServerProtocol::Write)>;

    CodexExchange(CodexAppServerTransport transport, std::shared_ptr<GenerationCancellation> cancellation,
                  std::int64_t maximumStdoutBytes, std::int64_t maximumStderrBytes)
        : transport_(std::move(transport)),
          cancellation_(std::move(cancellation)),
          maximumStdoutBytes_(maximumStdoutBytes),
          maximumStderrBytes_(maximumStderrBytes) {}

    // The protocol object after a successful conversation; throws
    // CodexTransportError otherwise.
    std::shared_ptr<Protocol> run(const ChildProcessRequest& request, double timeoutSeconds, Factory createProtocol) {
        auto object = codexexchange_detail::run(
            transport_, *cancellation_, maximumStdoutBytes_, maximumStderrBytes_, request, timeoutSeconds,
            [&](CodexAppServerProtocol::Write write) -> std::shared_ptr<CodexAppServerProtocol> {
                return createProtocol(std::move(write));
            });
        return std::static_pointer_cast<Protocol>(std::move(object));
    }

private:
    const CodexAppServerTransport transport_;
    const std::shared_ptr<GenerationCancellation> cancellation_;
    const std::int64_t maximumStdoutBytes_;
    const std::int64_t maximumStderrBytes_;
};

}  // namespace orvane
