#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "CorePlatform/Account/PosixLoopbackHTTP.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// One running loopback listener. Shared by its owner, its accept thread and
// its connection threads; it lives until the last of them lets go.
class PosixLoopbackServer final : public LoopbackServer, public std::enable_shared_from_this<PosixLoopbackServer> {
public:
    // Throws PosixLoopbackError.
    static std::shared_ptr<PosixLoopbackServer> start(const PosixLoopbackHTTP& limits, LoopbackHTTP::Handler handler);

    ~PosixLoopbackServer() override;
    PosixLoopbackServer(const PosixLoopbackServer&) = delete;
    PosixLoopbackServer& operator=(const PosixLoopbackServer&) = delete;

    int port() const override { return port_; }
    // Stops listening, cuts every open connection, returns at once.
    void close() override ORVANE_EXCLUDES(lock_);

    // The head rules, from the bytes before the blank line (read as Latin-1).
    static std::optional<LoopbackRequest> parseHead(std::string_view head);
    static std::string encodeResponse(const LoopbackResponse& response);

private:
    struct Token {};

public:
    PosixLoopbackServer(Token, const PosixLoopbackHTTP& limits, LoopbackHTTP::Handler handler);

private:
    void acceptLoop() ORVANE_EXCLUDES(lock_);
    void serve(int socket);
    std::optional<LoopbackRequest> readHead(int socket);
    bool writeAll(int socket, std::string_view bytes);
    void drain(int socket);
    void stopAccepting() ORVANE_EXCLUDES(lock_);
    bool isClosed() ORVANE_EXCLUDES(lock_);
    void forget(int socket) ORVANE_EXCLUDES(lock_);
    // Has the accept thread look again at its state.
    void wake() ORVANE_REQUIRES(lock_);

    // Under no lock, unannotated: set before the accept thread starts, and only read after.
    int port_ = 0;
    const PosixLoopbackHTTP limits_;
    const LoopbackHTTP::Handler handler_;
    // Under lock_ for writes, unannotated: the accept thread closes these under lock_ for
    // stopAccepting(); it is their only writer, so its own reads take no lock.
    int listener_ = -1;
    // Under lock_ for writes, unannotated: as listener_.
    int wakeRead_ = -1;
    // Under lock_ for writes, unannotated: as listener_.
    int wakeWrite_ = -1;

    Mutex lock_;
    bool stopping_ ORVANE_GUARDED_BY(lock_) = false;
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;
    bool wakeOpen_ ORVANE_GUARDED_BY(lock_) = true;
    // Every connection open, each counted in serving_ until its answer is
    // written, then in closing_ while it waits for the client to close.
    std::set<int> connections_ ORVANE_GUARDED_BY(lock_);
    int serving_ ORVANE_GUARDED_BY(lock_) = 0;
    int closing_ ORVANE_GUARDED_BY(lock_) = 0;
};

}  // namespace orvane
