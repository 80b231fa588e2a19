#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Ports/HTTPTransport.hpp"

namespace orvane {

// The HTTP transport over libcurl: one multi handle driven by one thread
// ("orvane.http"), which delivers every event. Each exchange reaches only the
// server it names: no proxy (whatever the environment says), no redirect, no
// cookie, no .netrc, TLS peer and host verification on with the system trust
// store. Bodies pass through as sent (no content decoding).
class CurlHTTPTransport final : public HTTPTransport {
public:
    // Used by tests only; the platform factories never set them.
    struct TestOptions {
        // A certificate file trusted in place of the system store (CURLOPT_CAINFO).
        std::string trustedCertificateFile;
        // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries (CURLOPT_CONNECT_TO).
        std::vector<std::string> connectTo;
        // The connect limit and the whole-exchange limit; no shorter idle
        // limit exists, since a local model server may stay silent for minutes.
        long connectSeconds = 60;
        long exchangeSeconds = 900;
        // The longest the transport thread sleeps when libcurl has nothing
        // due sooner; a new exchange or a cancel wakes it at once.
        long pollMilliseconds = 1000;
        // The head start of IPv6 over IPv4 (CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS),
        // libcurl's own default; libcurl wakes the thread once when it ends,
        // even after a connect that needed none.
        long happyEyeballsMilliseconds = 200;
    };

    CurlHTTPTransport();
    explicit CurlHTTPTransport(TestOptions options);
    // Stops the transport thread; exchanges still running fail.
    ~CurlHTTPTransport() override;
    CurlHTTPTransport(const CurlHTTPTransport&) = delete;
    CurlHTTPTransport& operator=(const CurlHTTPTransport&) = delete;

    std::shared_ptr<HTTPExchange> send(HTTPRequest request, EventHandler handler) override;

    class Engine;

private:
    const std::shared_ptr<Engine> engine_;
};

}  // namespace orvane
