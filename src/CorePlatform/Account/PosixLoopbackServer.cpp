#include "CorePlatform/Account/PosixLoopbackServer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace posix_loopback_detail {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kThreadStack = 524288;
// Connections the system holds, unanswered but not refused, while every
// serving slot is taken; past it a client's connect waits and retries.
constexpr int kBacklog = 64;

bool isTokenCharacter(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!isTokenCharacter(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Latin-1 bytes as UTF-8 text.
std::string latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return out;
}

Clock::time_point deadlineAfter(double seconds) {
    const double bounded = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1e6) : 0.0;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
}

// The remaining time in milliseconds, rounded up, from 0 to 1,000.
int sliceUntil(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, 1000));
}

void closeQuietly(int descriptor) noexcept {
    if (descriptor >= 0) ::close(descriptor);
}

}  // namespace posix_loopback_detail

PosixLoopbackServer::PosixLoopbackServer(Token, const PosixLoopbackHTTP& limits, LoopbackHTTP::Handler handler)
    : limits_(limits), handler_(std::move(handler)) {}

PosixLoopbackServer::~PosixLoopbackServer() {
    // Only reached once the accept thread has ended, which closes the listener
    // and the pipe; a server whose thread never started closes them here.
    posix_loopback_detail::closeQuietly(listener_);
    if (wakeOpen_) {
        posix_loopback_detail::closeQuietly(wakeRead_);
        posix_loopback_detail::closeQuietly(wakeWrite_);
    }
}

std::shared_ptr<PosixLoopbackServer> PosixLoopbackServer::start(const PosixLoopbackHTTP& limits,
                                                                LoopbackHTTP::Handler handler) {
    using namespace posix_loopback_detail;
    auto server = std::make_shared<PosixLoopbackServer>(Token{}, limits, std::move(handler));

    server->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server->listener_ < 0) throw PosixLoopbackError();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(server->listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server->listener_, kBacklog) != 0) {
        throw PosixLoopbackError();
    }
    socklen_t length = sizeof address;
    if (::getsockname(server->listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw PosixLoopbackError();
    }
    server->port_ = ntohs(address.sin_port);
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) throw PosixLoopbackError();
    server->wakeRead_ = pipeEnds[0];
    server->wakeWrite_ = pipeEnds[1];
    try {
        // Shares the server: it may outlive the caller.
        WorkThread::start("orvane.account.loopback", kThreadStack, [server] { server->acceptLoop(); }).detach();
    } catch (...) {
        throw PosixLoopbackError();
    }
    return server;
}

void PosixLoopbackServer::acceptLoop() {
    using namespace posix_loopback_detail;
    for (;;) {
        bool room = false;
        {
            MutexLock guard(lock_);
            if (stopping_) break;
            room = serving_ < limits_.maximumConnections;
        }
        // With every slot taken the listener is not watched: what connects
        // meanwhile waits in the backlog until a connection's answer frees one.
        pollfd watched[2] = {{room ? listener_ : -1, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        const int ready = ::poll(watched, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (watched[1].revents != 0) {
            if ((watched[1].revents & POLLIN) == 0) break;
            char bytes[64];
            while (::read(wakeRead_, bytes, sizeof bytes) > 0) {
            }
            continue;
        }
        if (!room) continue;
        if ((watched[0].revents & ~POLLIN) != 0) break;
        if ((watched[0].revents & POLLIN) == 0) continue;

        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (socket < 0) {
            const int error = errno;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        {
            MutexLock guard(lock_);
            if (stopping_ || closed_) {
                ::close(socket);
                continue;
            }
            connections_.insert(socket);
            ++serving_;
        }
        try {
            // Shares the server: it may outlive the caller.
            WorkThread::start("orvane.account.loopback.connection", kThreadStack, [self = shared_from_this(), socket] {
                self->serve(socket);
            }).detach();
        } catch (...) {
            {
                MutexLock guard(lock_);
                --serving_;
            }
            forget(socket);
        }
    }
    MutexLock guard(lock_);
    ::close(listener_);
    listener_ = -1;
    wakeOpen_ = false;
    ::close(wakeRead_);
    ::close(wakeWrite_);
    wakeRead_ = wakeWrite_ = -1;
}

void PosixLoopbackServer::wake() {
    if (!wakeOpen_) return;
    // A full pipe already wakes the accept thread.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &byte, 1);
}

void PosixLoopbackServer::forget(int socket) {
    {
        MutexLock guard(lock_);
        connections_.erase(socket);
    }
    ::close(socket);
}

bool PosixLoopbackServer::isClosed() {
    MutexLock guard(lock_);
    return closed_;
}

void PosixLoopbackServer::stopAccepting() {
    MutexLock guard(lock_);
    if (stopping_) return;
    stopping_ = true;
    // The socket stops listening here, not when the accept thread gets to it:
    // a connection attempt after this is refused by the system at once.
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    wake();
}

void PosixLoopbackServer::serve(int socket) {
    bool answered = false;
    try {
        std::optional<LoopbackRequest> request = readHead(socket);
        if (request) {
            LoopbackResponse response = handler_(*request);
            if (response.stopAccepting) stopAccepting();
            answered = writeAll(socket, encodeResponse(response));
        }
    } catch (...) {
        // A failing handler costs this connection only; it is closed unanswered.
    }
    // The slot goes back once the answer is written: waiting for the client to
    // close is bounded apart, and with as many connections waiting so already
    // this one closes at once.
    bool waits = false;
    {
        MutexLock guard(lock_);
        --serving_;
        waits = answered && closing_ < limits_.maximumConnections;
        if (waits) ++closing_;
        wake();
    }
    if (answered) {
        ::shutdown(socket, SHUT_WR);
        if (waits) {
            try {
                drain(socket);
            } catch (...) {
            }
            MutexLock guard(lock_);
            --closing_;
        }
    }
    forget(socket);
}

std::optional<LoopbackRequest> PosixLoopbackServer::readHead(int socket) {
    using namespace posix_loopback_detail;
    const auto deadline = deadlineAfter(limits_.headTimeout);
    const std::size_t maximum = static_cast<std::size_t>(std::max(0, limits_.maximumHeadBytes));
    std::string buffer;
    std::size_t searchFrom = 0;
    char chunk[4096];
    for (;;) {
        if (buffer.size() >= 4) {
            const std::size_t end = buffer.find("\r\n\r\n", searchFrom);
            if (end != std::string::npos) {
                if (end + 4 > maximum) return std::nullopt;
                return parseHead(std::string_view(buffer).substr(0, end));
            }
            searchFrom = buffer.size() - 3;
        }
        if (buffer.size() >= maximum) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        if (isClosed()) return std::nullopt;
        pollfd watched{socket, POLLIN, 0};
        const int ready = ::poll(&watched, 1, sliceUntil(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (ready == 0) continue;
        const ssize_t received = ::recv(socket, chunk, sizeof chunk, 0);
        if (received > 0) {
            buffer.append(chunk, static_cast<std::size_t>(received));
        } else if (received == 0) {
            return std::nullopt;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return std::nullopt;
        }
    }
}

std::optional<LoopbackRequest> PosixLoopbackServer::parseHead(std::string_view head) {
    using namespace posix_loopback_detail;
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const std::size_t end = head.find("\r\n", start);
        if (end == std::string_view::npos) {
            lines.push_back(head.substr(start));
            break;
        }
        lines.push_back(head.substr(start, end - start));
        start = end + 2;
    }
    const std::string_view requestLine = lines.front();
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t space = requestLine.find(' ', start);
        if (space == std::string_view::npos) {
            parts.push_back(requestLine.substr(start));
            break;
        }
        parts.push_back(requestLine.substr(start, space - start));
        start = space + 1;
    }
    if (parts.size() != 3) return std::nullopt;
    if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") return std::nullopt;
    if (!isToken(parts[0])) return std::nullopt;
    if (parts[1].empty()) return std::nullopt;
    for (const char c : parts[1]) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 33 || byte > 126) return std::nullopt;
    }
    LoopbackRequest request;
    request.method = std::string(parts[0]);
    request.target = std::string(parts[1]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = line.substr(0, colon);
        if (!isToken(name)) return std::nullopt;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 32 && byte != '\t') || byte == 127) return std::nullopt;
        }
        std::string lowered(name);
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        request.headers.emplace_back(std::move(lowered), latin1(value));
    }
    return request;
}

std::string PosixLoopbackServer::encodeResponse(const LoopbackResponse& response) {
    const char* reason = response.status == 200 ? "OK" : response.status == 400 ? "Bad Request" : "Status";
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
    out += response.body;
    return out;
}

bool PosixLoopbackServer::writeAll(int socket, std::string_view bytes) {
    using namespace posix_loopback_detail;
    const auto deadline = deadlineAfter(limits_.headTimeout);
    while (!bytes.empty()) {
        if (Clock::now() >= deadline || isClosed()) return false;
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd watched{socket, POLLOUT, 0};
            if (::poll(&watched, 1, sliceUntil(deadline)) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

void PosixLoopbackServer::drain(int socket) {
    using namespace posix_loopback_detail;
    const auto deadline = deadlineAfter(1.0);
    char chunk[1024];
    while (Clock::now() < deadline && !isClosed()) {
        pollfd watched{socket, POLLIN, 0};
        const int ready = ::poll(&watched, 1, std::min(1000, sliceUntil(deadline)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready == 0) continue;
        const ssize_t received = ::recv(socket, chunk, sizeof chunk, 0);
        if (received == 0) return;
        if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
}

void PosixLoopbackServer::close() {
    {
        MutexLock guard(lock_);
        closed_ = true;
        for (const int socket : connections_) ::shutdown(socket, SHUT_RDWR);
    }
    stopAccepting();
}

}  // namespace orvane
