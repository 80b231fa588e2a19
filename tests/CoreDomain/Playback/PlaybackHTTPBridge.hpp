/*
 * Runs a small HTTP server on a background thread, so that a real HTTP client can play audio
 * through the store's serve and read calls. Connections are taken one at a time: the request head
 * is parsed, the serve callback decides the status and headers, and the read callback is called
 * repeatedly to fill the body. Both callbacks run on the bridge's thread, so whatever they use
 * must outlive the bridge and allow calls from there. The destructor ends the thread before it
 * closes the listening socket.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "CoreDomain/Playback/MeetingAudioStore.hpp"

namespace orvane::test {

// Stands in for the desktop shell's "orvane-audio" scheme handler: real HTTP
// on 127.0.0.1, one request per connection, answered through `serve` and
// `read` exactly as the shell maps them. The capability URL travels as the
// request target, so "/meeting/<id>/<source>?token=..." is served as
// "orvane-audio://meeting/<id>/<source>?token=...".
class PlaybackHTTPBridge {
public:
    using Serve = std::function<MeetingAudioResponse(const std::string& url, const std::string& method,
                                                     const std::optional<std::string>& range)>;
    using Read = std::function<MeetingAudioStore::ReadChunk(const std::string& stream)>;

    // Served by a store in this process.
    explicit PlaybackHTTPBridge(MeetingAudioStore& store)
        : PlaybackHTTPBridge(
              [&store](const std::string& url, const std::string& method, const std::optional<std::string>& range) {
                  // The store is captured by reference and not owned, so it must be destroyed
                  // after the bridge.
                  return store.serve(url, method, range);
              },
              [&store](const std::string& stream) { return store.read(stream); }) {}
    // Served by the given calls, such as "playback.serve" and "playback.read" of a core.
    PlaybackHTTPBridge(Serve serve, Read read) : serve_(std::move(serve)), read_(std::move(read)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero initialisation leaves the port at 0, which lets the system pick a free one. Bridges
        // in parallel test runs therefore do not compete for a fixed port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The calls depend on each other and stop at the first failure. getsockname comes last
        // because the chosen port is known only after bind.
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("bridge listen failed");
        }
        port_ = ntohs(address.sin_port);
        // Started last, since run() uses the listening socket at once.
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: set the flag, wait for the thread, then close. Closing first would take
    // the descriptor away while the thread may still be polling it. The join also waits for a
    // connection that is being answered.
    ~PlaybackHTTPBridge() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    PlaybackHTTPBridge(const PlaybackHTTPBridge&) = delete;
    PlaybackHTTPBridge& operator=(const PlaybackHTTPBridge&) = delete;

    int port() const { return port_; }

private:
    void run() {
        while (!stopping_) {
            pollfd watched{listener_, POLLIN, 0};
            // Waits at most 50 ms, so the stop flag is seen soon even when no client connects. A
            // timeout and an error both go round the loop again.
            if (::poll(&watched, 1, 50) <= 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            // An exception that left the thread function would end the whole process, so it stops
            // here and the connection is closed as usual.
            try {
                answer(connection);
            } catch (...) {
                // A failed read ends the body early, as the shell drops the connection.
            }
            ::close(connection);
        }
    }

    void answer(int connection) {
        std::string request;
        char chunk[1024];
        // The head may arrive in several pieces, so reading goes on until the blank line is found
        // or 16,384 bytes are held.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
            const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
            // The client closed or the receive failed before the head was complete; there is
            // nothing to answer.
            if (n <= 0) return;
            request.append(chunk, static_cast<std::size_t>(n));
        }
        const auto lineEnd = request.find("\r\n");
        const std::string line = request.substr(0, lineEnd);
        // For "GET /meeting/a/b?token=t HTTP/1.1" the first space is at 3, so the method is GET,
        // and the target is the text between the two spaces.
        const auto space1 = line.find(' ');
        const auto space2 = line.find(' ', space1 + 1);
        const std::string method = line.substr(0, space1);
        const std::string target = line.substr(space1 + 1, space2 - space1 - 1);
        std::optional<std::string> range;
        // Matches this exact spelling only. The 9 skipped characters are the line break, "Range:"
        // and one space; a request without the header passes no range.
        const auto header = request.find("\r\nRange: ");
        if (header != std::string::npos) {
            const auto start = header + 9;
            range = request.substr(start, request.find("\r\n", start) - start);
        }
        const MeetingAudioResponse response = serve_("orvane-audio:/" + target, method, range);
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " X\r\nConnection: close\r\n";
        // Optional fields are sent only when the answer has them, so a client sees which ones the
        // store left out.
        if (response.mimeType) head += "Content-Type: " + *response.mimeType + "\r\n";
        if (response.contentLength) head += "Content-Length: " + std::to_string(*response.contentLength) + "\r\n";
        if (response.contentRange) head += "Content-Range: " + *response.contentRange + "\r\n";
        if (response.acceptRanges) head += "Accept-Ranges: bytes\r\n";
        if (response.allow) head += "Allow: " + *response.allow + "\r\n";
        head += "\r\n";
        sendAll(connection, head.data(), head.size());
        // Answers without a stream end after the head.
        if (!response.stream) return;
        for (;;) {
            const auto chunkRead = read_(*response.stream);
            // Sent before done is checked, because the last chunk can carry bytes as well as the
            // end mark.
            sendAll(connection, chunkRead.bytes.data(), chunkRead.bytes.size());
            if (chunkRead.done) return;
        }
    }

    static void sendAll(int connection, const void* data, std::size_t size) {
        const char* at = static_cast<const char*>(data);
        while (size > 0) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that has gone into an error return instead of a SIGPIPE that would end the process.
            const ssize_t n = ::send(connection, at, size, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    const Serve serve_;
    const Read read_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the destroying thread sets it while the bridge's thread reads it.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace orvane::test
