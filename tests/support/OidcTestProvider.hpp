#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane::test {

// An OpenID Connect provider on 127.0.0.1 (a port the system chooses) inside
// the test process, over TLS with a throwaway certificate authority made at
// start. It serves discovery, authorization (code with PKCE S256), token
// (authorization code, refresh), userinfo and revocation (RFC 7009), and
// accepts "http://127.0.0.1/callback" registered with any port (RFC 8252 7.3).
// Its HTTP core also serves plain HTTP. Every request is logged.
class OidcTestProvider {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    struct Options {
        // Where the authority's certificate is written.
        std::filesystem::path folder;
        bool tls = true;
        // Subject alternative DNS names besides IP 127.0.0.1.
        std::vector<std::string> dnsNames;
        std::string clientId = "orvane-test-client";
    };

    struct Request {
        std::string method;
        std::string target;  // path and query as sent
        std::string path;    // without the query
        Headers headers;     // names lower case, in arrival order
        std::string body;
        // The decoded form of a form-encoded body, or of the query of a GET.
        std::vector<std::pair<std::string, std::string>> form;

        std::optional<std::string> header(const std::string& name) const;
        std::optional<std::string> field(const std::string& name) const;
    };

    // How an answer is written; tests change it per endpoint.
    struct Response {
        int status = 200;
        Headers headers;
        std::string body;
        // Sent before the final answer.
        bool interimContinue = false;
        // Announced instead of the true length; empty announces none (the body
        // then ends when the connection closes).
        std::optional<std::string> contentLength;
        // Body sent in pieces of these sizes (the rest last), with short pauses.
        std::vector<std::size_t> chunks;
        // The connection is closed after this many body bytes.
        std::optional<std::size_t> closeAfter;
        // The head is held until release(path) (or the provider stops).
        bool hold = false;
        // Nothing is ever sent; the connection stays open until the client
        // closes it or the provider stops.
        bool stall = false;
    };
    // Changes the provider's own answer for one path.
    using Override = std::function<void(const Request&, Response&)>;

    explicit OidcTestProvider(Options options);
    ~OidcTestProvider();
    OidcTestProvider(const OidcTestProvider&) = delete;
    OidcTestProvider& operator=(const OidcTestProvider&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:" port (or "http://" without TLS).
    std::string issuer() const;
    std::string clientId() const { return options_.clientId; }
    // The PEM file of the throwaway authority.
    std::filesystem::path certificateFile() const { return certificateFile_; }

    // Discovery members: a value replaces, none removes.
    void setDiscovery(const std::string& key, std::optional<JSValue> value);
    // The userinfo answer for valid tokens.
    void setUser(JSValue user);
    void setOverride(const std::string& path, Override change);
    void clearOverrides();
    void release(const std::string& path);

    // Tokens the provider honours, as if from an earlier sign-in.
    std::pair<std::string, std::string> mintTokens();
    void revokeToken(const std::string& token);

    std::vector<Request> requests() const;
    std::size_t requestCount(const std::string& path) const;
    // Code exchanges whose verifier matched the stored S256 challenge.
    int pkceVerified() const;
    // Waits until at least `count` requests for `path` arrived.
    bool waitForRequests(const std::string& path, std::size_t count, std::chrono::milliseconds limit) const;
    // Waits until clients closed at least `count` stalled connections of `path`.
    bool waitForPeerClose(const std::string& path, std::size_t count, std::chrono::milliseconds limit) const;
    // Waits until the provider stopped writing at least `count` answers of `path`,
    // whole or cut short by the client's close.
    bool waitForAnswered(const std::string& path, std::size_t count, std::chrono::milliseconds limit) const;

private:
    struct Code {
        std::string challenge;
        std::string redirectUri;
        bool used = false;
    };

    void acceptLoop();
    void serve(int socket);
    Response answer(const Request& request);
    Response discoveryAnswer();
    Response authorizeAnswer(const Request& request);
    Response tokenAnswer(const Request& request);
    Response userinfoAnswer(const Request& request);
    Response revokeAnswer(const Request& request);
    std::string newToken(const char* prefix);

    Options options_;
    int port_ = 0;
    int listener_ = -1;
    int stopRead_ = -1;
    int stopWrite_ = -1;
    std::filesystem::path certificateFile_;
    void* sslContext_ = nullptr;
    std::thread acceptThread_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::thread> connectionThreads_;
    std::set<int> connections_;
    std::vector<Request> log_;
    std::map<std::string, Override> overrides_;
    std::map<std::string, int> released_;
    std::map<std::string, std::size_t> peerClosed_;
    std::map<std::string, std::size_t> answered_;
    JSObject discovery_;
    JSValue user_;
    std::map<std::string, Code> codes_;
    std::set<std::string> accessTokens_;
    std::set<std::string> refreshTokens_;
    int pkceVerified_ = 0;
    std::uint64_t counter_ = 0;
};

}  // namespace orvane::test
