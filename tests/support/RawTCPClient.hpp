#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/WaitUntil.hpp"

// A plain TCP client for driving listeners byte by byte in tests.
namespace orvane::test {

class RawTCPClient {
public:
    // Connects to 127.0.0.1:port; throws when the connection is refused.
    explicit RawTCPClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect refused");
        }
    }
    ~RawTCPClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawTCPClient(const RawTCPClient&) = delete;
    RawTCPClient& operator=(const RawTCPClient&) = delete;

    // Whether a socket of this process listens on the TCP port. Once our
    // listener is gone, another process of a parallel test run may bind the
    // freed port; its listener must not count, so the kernel's socket table is
    // matched against this process's descriptors instead of connecting.
    static bool listening(int port) {
        std::set<std::string> inodes;
        std::ifstream table("/proc/self/net/tcp");
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const std::size_t colon = local.find(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
        }
        if (inodes.empty()) return false;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
            const auto target = std::filesystem::read_symlink(entry.path(), error);
            if (!error && inodes.count(target.string()) != 0) return true;
        }
        return false;
    }

    int fd() const { return fd_; }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;  // the peer may already have closed; tests read what came back
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Everything until the peer closes or the limit passes.
    std::string readAll(std::chrono::milliseconds limit = testing::generousWait) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        closed_ = false;
        char chunk[4096];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return out;
            pollfd watched{fd_, POLLIN, 0};
            if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed_ = true;
                return out;
            }
            out.append(chunk, static_cast<std::size_t>(n));
        }
    }

    bool closedByPeer() const { return closed_; }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool closed_ = false;
};

}  // namespace orvane::test
