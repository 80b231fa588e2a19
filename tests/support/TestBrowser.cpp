/*
 * Follows one redirect by hand, so that a test sees the callback's own answer. The first request
 * goes through the HTTP transport, the second over a plain TCP connection to the loopback port
 * named in the redirect. A first reply that is not a usable 302 gives a page with status 0, and so
 * does an exception in the second step.
 */
#include "support/TestBrowser.hpp"

#include "support/HTTPCollector.hpp"
#include "support/RawTCPClient.hpp"

namespace orvane::test {

TestBrowser::TestBrowser(const std::filesystem::path& trustedCertificate)
    : transport_(CurlHTTPTransport::TestOptions{trustedCertificate.string(), {}}) {}

TestBrowser::Page TestBrowser::open(const std::string& authorizationURL) {
    HTTPCollector collector;
    auto exchange = transport_.send(HTTPRequest{authorizationURL, "GET", {{"Accept", "text/html"}}, std::nullopt},
                                    collector.handler());
    if (!collector.waitTerminal()) return {};
    const HTTPResponseHead* head = collector.head();
    if (head == nullptr || head->status != 302 || !head->headers.count("location")) return {};
    const std::string location = head->headers.at("location");
    const std::string prefix = "http://127.0.0.1:";
    if (!location.starts_with(prefix)) return {};
    const std::size_t slash = location.find('/', prefix.size());
    if (slash == std::string::npos) return {};
    const std::string port = location.substr(prefix.size(), slash - prefix.size());
    try {
        RawTCPClient client(std::stoi(port));
        client.send("GET " + location.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                    "\r\nUser-Agent: orvane-test-browser\r\nAccept: text/html\r\n\r\n");
        const std::string raw = client.readAll();
        Page page;
        // In "HTTP/1.1 200 OK" the status digits start at index 9.
        if (raw.size() > 12) page.status = std::stoi(raw.substr(9, 3));
        const std::size_t bodyAt = raw.find("\r\n\r\n");
        if (bodyAt != std::string::npos) page.body = raw.substr(bodyAt + 4);
        return page;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace orvane::test
