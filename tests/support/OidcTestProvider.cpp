/*
 * Runs a small OpenID Connect provider on loopback for tests, over plain HTTP or TLS with an
 * authority made on the spot. The constructor binds, prepares the certificates and default
 * answers, then starts an accept thread, which gives each connection a thread of its own in serve.
 * There a single request is parsed, answered by path, logged, passed through the override set for
 * that path, and then stalled, held or sent. Maps of codes, tokens, overrides and counters are
 * shared between those threads and the test under lock_, and changed_ is notified when a count or
 * the stop flag moves. Helpers for form coding, PKCE hashing and certificates come first.
 */
#include "support/OidcTestProvider.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace orvane::test {

namespace oidc_provider_detail {

// Touches only A to Z, whatever the locale. Header names pass through here before they are stored,
// so lookups must use lower case.
std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Returns 0 to 15, or -1 for a character that is no hex digit; formDecode relies on the negative
// value to leave malformed escapes alone.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes form encoding: "a%2Bb+c" becomes "a+b c". A percent sign without two hex digits after it
// is kept as it stands rather than refused.
std::string formDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            // For "%2F" this is 2 * 16 + 15 = 47, the slash. The index then skips both digits, and
            // the loop's own step passes the percent sign.
            out.push_back(static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Keeps order and duplicates, and decodes only after splitting, so an encoded "&" or "=" stays
// inside its value. "a=1&&b" gives ("a", "1") and ("b", ""): empty pieces are dropped, and a name
// without "=" gets an empty value.
std::vector<std::pair<std::string, std::string>> formPairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            out.emplace_back(formDecode(piece.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : formDecode(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return out;
}

std::string formEncode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // The unsigned value is needed twice: isalnum is undefined for negative arguments other
        // than EOF, and the shift below must give an index from 0 to 15. The byte 0xC3 becomes
        // "%C3".
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || b == '-' || b == '.' || b == '_' || b == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        }
    }
    return out;
}

// Encodes as standard base64, then swaps the two characters that are special in URLs and strips
// the padding. 32 bytes give 44 characters, one of them "=", so 43 remain.
std::string base64url(const unsigned char* bytes, std::size_t length) {
    // Four characters for each started group of three bytes, plus one for the terminating NUL that
    // EVP_EncodeBlock writes; the resize below drops that NUL again.
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(length));
    out.resize(static_cast<std::size_t>(written));
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// The PKCE S256 transform: tokenAnswer applies it to the verifier and compares the result with the
// challenge stored at authorization.
std::string s256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(digest, sizeof digest);
}

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test provider: ") + what); }

// The context names issuer and subject because some values are computed from them: "hash" needs
// the public key already set on the certificate, and "keyid:always" needs the issuer's subject key
// identifier already added. X509_add_ext stores a copy, so the extension is freed here.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) fail("extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Returns an unsigned certificate owned by the caller. Signing is left to the caller because the
// signature covers the extensions, which are added afterwards. Without an issuer the certificate
// names itself as issuer.
X509* makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    X509* certificate = X509_new();
    // The encoded version counts from zero, so 2 means X.509 v3, the version that allows
    // extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Valid from an hour ago until a day from now, so a slightly slow clock on the checking side
    // does not reject it.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
    return certificate;
    (void)issuerKey;
}

// One interface over both transports: a null ssl means plain TCP. It owns neither handle; serve's
// finish releases them.
struct Connection {
    int socket;
    SSL* ssl;

    // A result of zero or less means the peer closed or the read failed; callers treat both as the
    // end of the connection.
    long read(char* buffer, int size) {
        if (ssl) return SSL_read(ssl, buffer, size);
        return ::recv(socket, buffer, static_cast<std::size_t>(size), 0);
    }
    // Loops because one send may take only part of the bytes. False means the peer is gone or the
    // write failed, possibly after some bytes went out; empty input succeeds without a call.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const long n = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                               : ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
};

// An override may set any status, so unlisted codes get a generic phrase instead of failing.
const char* reasonOf(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        default:
            return "Status";
    }
}

}  // namespace oidc_provider_detail

using namespace oidc_provider_detail;

// Compares exactly, and names are stored in lower case, so ask for "content-type", not
// "Content-Type". The first of several equal headers wins.
std::optional<std::string> OidcTestProvider::Request::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) return v;
    }
    return std::nullopt;
}

// Looks in the decoded pairs, which come from a form body or from the query of a GET. The first
// duplicate wins; an absent field gives nullopt, unlike one that is present but empty.
std::optional<std::string> OidcTestProvider::Request::field(const std::string& name) const {
    for (const auto& [n, v] : form) {
        if (n == name) return v;
    }
    return std::nullopt;
}

OidcTestProvider::OidcTestProvider(Options options) : options_(std::move(options)) {
    // OpenSSL writes to its sockets with write(2); a client that hangs up
    // mid-answer must not end the test process (the core ignores SIGPIPE too).
    ::signal(SIGPIPE, SIG_IGN);
    // The port in the zeroed address stays 0, so the kernel picks a free one and several providers
    // can run at the same time. Only loopback can reach it.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        fail("listen");
    }
    // Reads back the port the kernel chose. It must be known before the certificate file is named
    // and before issuer() is used below.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The accept thread polls this pipe beside the listener, so one byte written by the destructor
    // ends a poll that has no timeout.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe");
    stopRead_ = ends[0];
    stopWrite_ = ends[1];

    if (options_.tls) {
        EVP_PKEY* caKey = EVP_EC_gen("P-256");
        EVP_PKEY* serverKey = EVP_EC_gen("P-256");
        if (caKey == nullptr || serverKey == nullptr) fail("keys");
        // The authority is its own issuer and carries its key identifier before the server
        // certificate is made, since that certificate's authority key identifier is taken from it.
        X509* ca = makeCertificate(caKey, "Orvane Test Authority", nullptr, nullptr, 1);
        addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(ca, ca, NID_subject_key_identifier, "hash");
        if (X509_sign(ca, caKey, EVP_sha256()) == 0) fail("sign authority");

        X509* server = makeCertificate(serverKey, "127.0.0.1", ca, caKey, 2);
        std::string names = "IP:127.0.0.1";
        for (const auto& dns : options_.dnsNames) names += ",DNS:" + dns;
        addExtension(server, ca, NID_subject_alt_name, names.c_str());
        addExtension(server, ca, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(server, ca, NID_ext_key_usage, "serverAuth");
        addExtension(server, ca, NID_authority_key_identifier, "keyid:always");
        if (X509_sign(server, caKey, EVP_sha256()) == 0) fail("sign server");

        // Only the authority's certificate is written, for a client to use as its trust root. The
        // port in the name keeps providers that run together in one folder from overwriting each
        // other's file.
        certificateFile_ = options_.folder / ("oidc-authority-" + std::to_string(port_) + ".pem");
        FILE* file = std::fopen(certificateFile_.c_str(), "w");
        if (file == nullptr) fail("certificate file");
        PEM_write_X509(file, ca);
        std::fclose(file);

        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (context == nullptr || SSL_CTX_use_certificate(context, server) != 1 ||
            SSL_CTX_use_PrivateKey(context, serverKey) != 1) {
            fail("context");
        }
        // The context holds its own references to the server certificate and key, so the local
        // ones can be released below. The context itself lives until the destructor.
        sslContext_ = context;
        X509_free(server);
        X509_free(ca);
        EVP_PKEY_free(serverKey);
        EVP_PKEY_free(caKey);
    }

    // Every advertised endpoint is built from the issuer, so scheme and port match the listener. A
    // test can change single entries through setDiscovery.
    const std::string base = issuer();
    discovery_ = JSObject{
        {"issuer", JSValue(base)},
        {"authorization_endpoint", JSValue(base + "/authorize")},
        {"token_endpoint", JSValue(base + "/token")},
        {"userinfo_endpoint", JSValue(base + "/userinfo")},
        {"revocation_endpoint", JSValue(base + "/revoke")},
        {"response_types_supported", JSValue(JSValue::Array{JSValue("code")})},
        {"grant_types_supported", JSValue(JSValue::Array{JSValue("authorization_code"), JSValue("refresh_token")})},
        {"code_challenge_methods_supported", JSValue(JSValue::Array{JSValue("S256")})},
        {"scopes_supported",
         JSValue(JSValue::Array{JSValue("openid"), JSValue("email"), JSValue("profile"), JSValue("offline_access")})},
        {"authorization_response_iss_parameter_supported", JSValue(true)},
    };
    user_ = JSValue(
        JSObject{{"sub", JSValue("user-1")}, {"name", JSValue("Ada Lovelace")}, {"email", JSValue("ada@example.com")}});
    // Started last: the new thread and those it spawns read options_, port_ and sslContext_
    // without the lock, which works because these are complete by now and do not change while the
    // threads run.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Stops in a fixed order: raise the flag and wake everyone, join the accept thread so that no
// connection can be added, join the connection threads, and only then release what they used.
OidcTestProvider::~OidcTestProvider() {
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        // Shutting down wakes threads blocked in a read or write. The descriptors are not closed
        // here; each serve closes its own.
        for (const int socket : connections_) ::shutdown(socket, SHUT_RDWR);
    }
    changed_.notify_all();
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopWrite_, &byte, 1);
    acceptThread_.join();
    {
        std::lock_guard guard(lock_);
        // The handles are moved out so the joins run without lock_. Connection threads take that
        // lock while finishing, and joining them with it held would deadlock.
        threads.swap(connectionThreads_);
    }
    for (auto& thread : threads) thread.join();
    ::close(listener_);
    ::close(stopRead_);
    ::close(stopWrite_);
    if (sslContext_) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
}

// Needs no lock, since the scheme and port are fixed once construction is done; authorizeAnswer
// calls it from connection threads.
std::string OidcTestProvider::issuer() const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Takes effect with the next discovery request, because the document is serialized anew for each
// answer.
void OidcTestProvider::setDiscovery(const std::string& key, std::optional<JSValue> value) {
    std::lock_guard guard(lock_);
    discovery_.set(key, std::move(value));
}

void OidcTestProvider::setUser(JSValue user) {
    std::lock_guard guard(lock_);
    user_ = std::move(user);
}

// Replaces any earlier override for the path. serve copies the override when it logs a request, so
// a request already past that point keeps the one it copied.
void OidcTestProvider::setOverride(const std::string& path, Override change) {
    std::lock_guard guard(lock_);
    overrides_[path] = std::move(change);
}

void OidcTestProvider::clearOverrides() {
    std::lock_guard guard(lock_);
    overrides_.clear();
}

// Counts releases instead of setting a flag. A request logged at count 0 goes on once the count is
// 1, while one logged after that notes 1 and waits for 2. One call frees every request then held
// on the path.
void OidcTestProvider::release(const std::string& path) {
    {
        std::lock_guard guard(lock_);
        ++released_[path];
    }
    changed_.notify_all();
}

// The caller must hold lock_, which guards the counter. The counter alone makes each token unique
// within this provider, as in "at7." followed by the random part; 18 bytes encode to 24 characters
// without padding.
std::string OidcTestProvider::newToken(const char* prefix) {
    unsigned char random[18];
    RAND_bytes(random, sizeof random);
    return std::string(prefix) + std::to_string(++counter_) + "." + base64url(random, sizeof random);
}

// Gives a test a working pair without the authorization flow: userinfo accepts the first and the
// refresh grant the second, just as if the token endpoint had issued them.
std::pair<std::string, std::string> OidcTestProvider::mintTokens() {
    std::lock_guard guard(lock_);
    std::string access = newToken("at");
    std::string refresh = newToken("rt");
    accessTokens_.insert(access);
    refreshTokens_.insert(refresh);
    return {access, refresh};
}

// Works for either kind of token, and does nothing for an unknown one. The other half of a pair
// stays valid.
void OidcTestProvider::revokeToken(const std::string& token) {
    std::lock_guard guard(lock_);
    accessTokens_.erase(token);
    refreshTokens_.erase(token);
}

// Returns a copy, so the caller can walk it while connection threads go on appending.
std::vector<OidcTestProvider::Request> OidcTestProvider::requests() const {
    std::lock_guard guard(lock_);
    return log_;
}

std::size_t OidcTestProvider::requestCount(const std::string& path) const {
    std::lock_guard guard(lock_);
    std::size_t count = 0;
    // The comparison adds 0 or 1. Paths are stored without their query, so "/authorize" matches
    // whatever the parameters were.
    for (const auto& request : log_) count += request.path == path;
    return count;
}

int OidcTestProvider::pkceVerified() const {
    std::lock_guard guard(lock_);
    return pkceVerified_;
}

// Counts from the start of the provider, not from this call: to wait for one more request, pass
// the present count plus one. Returns at once if the count is already reached, and false if the
// limit passes first.
bool OidcTestProvider::waitForRequests(const std::string& path, std::size_t count,
                                       std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
        std::size_t seen = 0;
        for (const auto& request : log_) seen += request.path == path;
        return seen >= count;
    });
}

// Counts only closes noticed while a response was stalling; a client that hangs up on a held or
// normal answer is not seen here.
bool OidcTestProvider::waitForPeerClose(const std::string& path, std::size_t count,
                                        std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
        const auto found = peerClosed_.find(path);
        return found != peerClosed_.end() && found->second >= count;
    });
}

// A request counts once its socket has been closed, even if the client left before taking the
// whole answer. Stalled requests, and held ones ended by the destructor, never count.
bool OidcTestProvider::waitForAnswered(const std::string& path, std::size_t count,
                                       std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
        const auto found = answered_.find(path);
        return found != answered_.end() && found->second >= count;
    });
}

void OidcTestProvider::acceptLoop() {
    for (;;) {
        pollfd watched[2] = {{listener_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
        // Waits without a timeout; a failed poll, such as one interrupted by a signal, is tried
        // again.
        if (::poll(watched, 2, -1) < 0) continue;
        // Checked before accepting, so a stop wins over a connection that is ready at the same
        // moment.
        if (watched[1].revents != 0) return;
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        std::lock_guard guard(lock_);
        // The flag is tested under the same lock that covers the insertion. Either the destructor
        // finds this socket in the set and shuts it down, or this thread sees the flag; no
        // connection slips between.
        if (stopping_) {
            ::close(socket);
            return;
        }
        connections_.insert(socket);
        // The handle stays in the list after the thread has ended, until the destructor joins it.
        connectionThreads_.emplace_back([this, socket] { serve(socket); });
    }
}

// Handles one request on its own thread and then closes. Every early return must go through
// finish, or the socket would stay open and listed.
void OidcTestProvider::serve(int socket) {
    Connection connection{socket, nullptr};
    // Sends the TLS close notice while the socket is still open, then removes the descriptor from
    // the set before closing it. In the other order the destructor could shut down a reused
    // descriptor number. It takes lock_, so it must not be called with that lock held.
    const auto finish = [&] {
        if (connection.ssl) {
            SSL_shutdown(connection.ssl);
            SSL_free(connection.ssl);
        }
        {
            std::lock_guard guard(lock_);
            connections_.erase(socket);
        }
        ::close(socket);
    };
    if (sslContext_) {
        connection.ssl = SSL_new(static_cast<SSL_CTX*>(sslContext_));
        SSL_set_fd(connection.ssl, socket);
        // A failed handshake, for instance from a client that does not accept the authority, ends
        // the connection before anything is logged, so requestCount does not include it.
        if (SSL_accept(connection.ssl) != 1) {
            ERR_clear_error();
            finish();
            return;
        }
    }
    std::string buffer;
    char chunk[16384];
    std::size_t headEnd = std::string::npos;
    // Searches the whole buffer after each read, since the blank line that ends the head may be
    // split between two reads.
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        const long n = connection.read(chunk, sizeof chunk);
        // The size is checked before appending, so the buffer can pass 1 MiB by up to one chunk
        // before the connection is dropped.
        if (n <= 0 || buffer.size() > (1 << 20)) {
            finish();
            return;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    Request request;
    {
        const std::string head = buffer.substr(0, headEnd);
        std::size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const std::size_t firstSpace = requestLine.find(' ');
        const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
        request.method = requestLine.substr(0, firstSpace);
        // For "GET /authorize?x=1 HTTP/1.1" the spaces are at 3 and 18, so 18 - 3 - 1 = 14
        // characters are taken: "/authorize?x=1". The path below is the part before the question
        // mark.
        request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        request.path = request.target.substr(0, request.target.find('?'));
        // lineEnd is the break before the next header line. The head was cut before its blank
        // line, so the last header finds no further break and ends the loop; a head without
        // headers never enters it.
        while (lineEnd != std::string::npos && lineEnd < head.size()) {
            const std::size_t next = head.find("\r\n", lineEnd + 2);
            const std::string line =
                head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                while (!value.empty() && value.back() == ' ') value.pop_back();
                request.headers.emplace_back(lowerAscii(line.substr(0, colon)), value);
            }
            lineEnd = next;
        }
    }
    std::size_t bodyLength = 0;
    if (auto length = request.header("content-length")) bodyLength = std::stoul(*length);
    // The reads may have taken in part of the body with the head; what follows the four characters
    // of the blank line is kept, and the loop below fetches only the rest.
    request.body = buffer.substr(headEnd + 4);
    while (request.body.size() < bodyLength) {
        const long n = connection.read(chunk, sizeof chunk);
        if (n <= 0) {
            finish();
            return;
        }
        request.body.append(chunk, static_cast<std::size_t>(n));
    }
    const auto contentType = request.header("content-type");
    // A prefix test, so a charset parameter after the type is accepted. Only for a GET is the
    // query decoded into the form instead.
    if (contentType && contentType->starts_with("application/x-www-form-urlencoded")) {
        request.form = formPairs(request.body);
    } else if (request.method == "GET" && request.target.find('?') != std::string::npos) {
        request.form = formPairs(std::string_view(request.target).substr(request.target.find('?') + 1));
    }

    // The standard answer is made before the request is logged, so a test that sees the request in
    // the log can count on its effects, such as a spent code or a revoked token, having taken
    // place.
    Response response = answer(request);
    Override change;
    // Releases are counted from the moment the request is logged: a test that
    // sees the request and releases it at once must not leave it held forever.
    int releasedBefore = 0;
    {
        std::lock_guard guard(lock_);
        releasedBefore = released_[request.path];
        log_.push_back(request);
        if (auto found = overrides_.find(request.path); found != overrides_.end()) change = found->second;
    }
    changed_.notify_all();
    // Runs on a copy and without lock_, so the override may itself call methods that lock, such as
    // mintTokens or release. It edits the prepared response, but what answer changed in the token
    // maps remains.
    if (change) change(request, response);

    if (response.stall) {
        // Nothing is ever sent; the wait ends when the client closes its end or
        // the provider stops, and a close is noted for waitForPeerClose.
        for (;;) {
            {
                std::unique_lock guard(lock_);
                // The short wait paces the check of the socket below and still ends at once when
                // the provider stops.
                if (changed_.wait_for(guard, std::chrono::milliseconds(2), [&] { return stopping_; })) break;
            }
            // POLLRDHUP reports that the peer closed its sending side, without reading any data.
            // The zero timeout keeps this from blocking, so the stop flag is looked at again soon.
            pollfd descriptor{socket, POLLRDHUP, 0};
            if (::poll(&descriptor, 1, 0) > 0 && (descriptor.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                {
                    std::lock_guard guard(lock_);
                    ++peerClosed_[request.path];
                }
                changed_.notify_all();
                break;
            }
        }
        finish();
        return;
    }
    if (response.hold) {
        std::unique_lock guard(lock_);
        // Compares with the count noted when the request was logged, so a release that came
        // between logging and this wait still counts.
        changed_.wait(guard, [&] { return stopping_ || released_[request.path] > releasedBefore; });
        if (stopping_) {
            // finish locks lock_ itself, so it must be let go first.
            guard.unlock();
            finish();
            return;
        }
    }
    if (response.interimContinue) connection.write("HTTP/1.1 100 Continue\r\n\r\n");
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonOf(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    // An override may state a length that differs from the body, or an empty one to leave the
    // header out; otherwise the true body size is sent.
    const std::string length = response.contentLength.value_or(std::to_string(response.body.size()));
    if (!length.empty()) head += "Content-Length: " + length + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (connection.write(head)) {
        std::string_view body = response.body;
        // Cuts the body but not the stated length: with a body of 100 bytes and a cut at 40, the
        // header still says 100, so the client sees the answer break off.
        if (response.closeAfter) body = body.substr(0, *response.closeAfter);
        // Sends the body in the listed sizes with a pause after each, so that the client tends to
        // receive them in separate reads. Sizes 3 and 4 on a 10-byte body send 3, then 4, and the
        // final write sends the last 3.
        for (const std::size_t piece : response.chunks) {
            if (body.empty()) break;
            const std::size_t size = std::min(piece, body.size());
            if (!connection.write(body.substr(0, size))) break;
            body.remove_prefix(size);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        connection.write(body);
    }
    // Closes before counting, so once waitForAnswered returns, this connection is gone from the
    // set and its socket is closed.
    finish();
    {
        std::lock_guard guard(lock_);
        ++answered_[request.path];
    }
    changed_.notify_all();
}

// Path and method must both match, so a GET on /token gets the 404 at the end. It takes no lock
// itself; the handlers it calls lock what they need.
OidcTestProvider::Response OidcTestProvider::answer(const Request& request) {
    if (request.path == "/.well-known/openid-configuration" && request.method == "GET") return discoveryAnswer();
    if (request.path == "/authorize" && request.method == "GET") return authorizeAnswer(request);
    if (request.path == "/token" && request.method == "POST") return tokenAnswer(request);
    if (request.path == "/userinfo" && (request.method == "GET" || request.method == "POST")) {
        return userinfoAnswer(request);
    }
    if (request.path == "/revoke" && request.method == "POST") return revokeAnswer(request);
    // Returns the body unchanged for any method, which lets a test check transport behaviour apart
    // from the protocol.
    if (request.path == "/echo") {
        Response echo;
        echo.headers = {{"Content-Type", "application/octet-stream"}};
        echo.body = request.body;
        return echo;
    }
    Response missing;
    missing.status = 404;
    missing.headers = {{"Content-Type", "text/plain"}};
    missing.body = "not found";
    return missing;
}

namespace oidc_provider_detail {
// Reads no provider state, so handlers can call it with lock_ held.
OidcTestProvider::Response jsonAnswer(int status, const JSValue& body) {
    OidcTestProvider::Response response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    response.body = body.compact();
    return response;
}

OidcTestProvider::Response oauthError(int status, const char* error) {
    return jsonAnswer(status, JSValue(JSObject{{"error", JSValue(error)}}));
}
}  // namespace oidc_provider_detail

OidcTestProvider::Response OidcTestProvider::discoveryAnswer() {
    std::lock_guard guard(lock_);
    return jsonAnswer(200, JSValue(discovery_));
}

// Approves at once, with no login page: a valid request is redirected straight back with a code.
OidcTestProvider::Response OidcTestProvider::authorizeAnswer(const Request& request) {
    const auto field = [&](const char* name) { return request.field(name).value_or(""); };
    const std::string redirect = field("redirect_uri");
    // RFC 8252 7.3: the loopback redirect with any port.
    bool redirectOK = redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback");
    if (redirectOK) {
        const std::string port = redirect.substr(17, redirect.size() - 17 - 9);
        redirectOK = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
    }
    // With a wrong client or redirect the error is answered directly, because there is no accepted
    // address to send the browser back to.
    if (field("client_id") != options_.clientId || !redirectOK) return oauthError(400, "invalid_request");
    const std::string state = field("state");
    const auto redirectWith = [&](const std::string& query) {
        Response response;
        response.status = 302;
        response.headers = {{"Location", redirect + "?" + query}, {"Cache-Control", "no-store"}};
        return response;
    };
    const std::string issuerPart = "&iss=" + formEncode(issuer());
    // From here on the redirect is accepted, so errors travel back through it. 43 is the length of
    // a SHA-256 digest in unpadded base64url, the only form s256 can produce.
    if (field("response_type") != "code" || field("code_challenge_method") != "S256" ||
        field("code_challenge").size() != 43 || state.empty()) {
        return redirectWith("error=invalid_request&state=" + formEncode(state) + issuerPart);
    }
    std::string code;
    {
        std::lock_guard guard(lock_);
        code = newToken("code");
        // Ties the code to its challenge and redirect, still unused; the token request must match
        // both.
        codes_[code] = Code{field("code_challenge"), redirect, false};
    }
    return redirectWith("code=" + formEncode(code) + "&state=" + formEncode(state) + issuerPart);
}

OidcTestProvider::Response OidcTestProvider::tokenAnswer(const Request& request) {
    const auto contentType = request.header("content-type");
    if (!contentType || !contentType->starts_with("application/x-www-form-urlencoded")) {
        return oauthError(400, "invalid_request");
    }
    // A missing client_id compares unequal to the configured one, so it is refused in the same way
    // as a wrong one.
    if (request.field("client_id") != options_.clientId) return oauthError(401, "invalid_client");
    const std::string grant = request.field("grant_type").value_or("");
    // Held from the lookup to the issuing of tokens, so two requests racing with the same code or
    // refresh token cannot both succeed.
    std::lock_guard guard(lock_);
    if (grant == "authorization_code") {
        auto found = codes_.find(request.field("code").value_or(""));
        if (found == codes_.end() || found->second.used) return oauthError(400, "invalid_grant");
        // Marked before the remaining checks, so an attempt with a wrong redirect or verifier uses
        // up the code too, and a corrected retry gets invalid_grant.
        found->second.used = true;
        if (request.field("redirect_uri") != found->second.redirectUri) return oauthError(400, "invalid_grant");
        if (s256(request.field("code_verifier").value_or("")) != found->second.challenge) {
            return oauthError(400, "invalid_grant");
        }
        // Reached only when code, redirect and verifier all matched; refresh grants do not count.
        ++pkceVerified_;
    } else if (grant == "refresh_token") {
        auto found = refreshTokens_.find(request.field("refresh_token").value_or(""));
        if (found == refreshTokens_.end()) return oauthError(400, "invalid_grant");
        // Refresh tokens rotate: each works once and is replaced by the new one below. Access
        // tokens issued earlier stay valid.
        refreshTokens_.erase(found);
    } else {
        return oauthError(400, "unsupported_grant_type");
    }
    const std::string access = newToken("at");
    const std::string refresh = newToken("rt");
    accessTokens_.insert(access);
    refreshTokens_.insert(refresh);
    // The lifetime is only reported. No timer removes the access token, which works until it is
    // revoked; a test that needs an expired one can call revokeToken.
    return jsonAnswer(200, JSValue(JSObject{{"access_token", JSValue(access)},
                                            {"token_type", JSValue("Bearer")},
                                            {"expires_in", JSValue(3600)},
                                            {"refresh_token", JSValue(refresh)},
                                            {"scope", JSValue("email offline_access profile")}}));
}

OidcTestProvider::Response OidcTestProvider::userinfoAnswer(const Request& request) {
    const std::string authorization = request.header("authorization").value_or("");
    std::lock_guard guard(lock_);
    // The prefix test comes first because substr(7) throws on a string shorter than seven
    // characters. Seven is the length of "Bearer " with its space.
    if (!authorization.starts_with("Bearer ") || !accessTokens_.count(authorization.substr(7))) {
        Response refused;
        refused.status = 401;
        refused.headers = {{"WWW-Authenticate", "Bearer error=\"invalid_token\""}};
        return refused;
    }
    return jsonAnswer(200, user_);
}

OidcTestProvider::Response OidcTestProvider::revokeAnswer(const Request& request) {
    if (request.field("client_id") != options_.clientId) return oauthError(401, "invalid_client");
    const std::string token = request.field("token").value_or("");
    {
        std::lock_guard guard(lock_);
        // The kind of token is not asked for: erasing from both sets covers either, and an unknown
        // token changes nothing.
        accessTokens_.erase(token);
        refreshTokens_.erase(token);
    }
    // RFC 7009: an unknown token is answered as revoked.
    Response response;
    response.status = 200;
    return response;
}

}  // namespace orvane::test
