#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Server/CoreReply.hpp"

namespace orvane::testing {

// A named thread of a test handler: runs jobs one at a time in order, the
// way area handlers complete deferred calls from their own workers.
class TestWorker {
public:
    TestWorker();
    // Runs the jobs still queued, then joins.
    ~TestWorker();
    TestWorker(const TestWorker&) = delete;
    TestWorker& operator=(const TestWorker&) = delete;

    void submit(std::function<void()> job);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// The order in which handlers were shut down, shared between handlers.
class ShutdownLog {
public:
    void record(const std::string& domain);
    std::vector<std::string> entries();

private:
    std::mutex lock_;
    std::vector<std::string> entries_;
};

// A handler with a given domain and table that records its shutdown.
class TestHandler : public CoreDomainHandler {
public:
    TestHandler(std::string domain, std::vector<CoreMethod> methods, std::shared_ptr<ShutdownLog> shutdowns = {});

    std::string domain() const override { return domain_; }
    std::vector<CoreMethod> methods() override { return methods_; }
    void shutdown() override;
    int shutdownCount() const noexcept { return shutdownCount_; }

    // Runs inside shutdown(), on the reader thread.
    std::function<void()> onShutdown;

private:
    std::string domain_;
    std::vector<CoreMethod> methods_;
    std::shared_ptr<ShutdownLog> shutdowns_;
    int shutdownCount_ = 0;
};

// Replies a handler keeps without answering, for tests of open calls.
class HeldReplies {
public:
    void keep(std::shared_ptr<CoreReply> reply);
    std::size_t count();
    // Completes every kept reply with `result`.
    void succeedAll(const JSONValue& result);

private:
    std::mutex lock_;
    std::vector<std::shared_ptr<CoreReply>> replies_;
};

// The handler of domain "test" with one method of every body kind:
//   "test.echo"          immediate: the params back
//   "test.noParams"      immediate, takes no params: {"received": params}
//   "test.deferred"      deferred: the params back from the worker
//   "test.ordered"       ordered: the ordered params back from the worker
//   "test.orderedNull"   ordered, takes null params too: the params back
//   "test.fail"          immediate: {"code","message"} throws CoreRPCFailure,
//                        anything else a plain error
//   "test.failDeferred"  deferred: the same failures from the worker
//   "test.throwDeferred" deferred: the body itself throws
//   "test.large"         immediate: {"bytes": n} gives a string result of n
//                        characters
//   "test.orderedLarge"  ordered: {"bytes": n} gives a result printed in
//                        exactly n bytes (a string of n - 2 characters)
//   "test.notify"        immediate: {"notifications": [{"method", "bytes"}]}
//                        answers true and sends each with params
//                        {"text": string of "bytes" characters}
//   "test.hold"          deferred: the reply is kept in `held`, unanswered
//   "test.nan"           immediate: a result JSON cannot carry
struct TestHandlers {
    std::shared_ptr<TestWorker> worker = std::make_shared<TestWorker>();
    std::shared_ptr<HeldReplies> held = std::make_shared<HeldReplies>();
    std::shared_ptr<ShutdownLog> shutdowns = std::make_shared<ShutdownLog>();

    // Method names start with `domain` and a dot.
    std::shared_ptr<TestHandler> standard(const std::string& domain = "test");
};

}  // namespace orvane::testing
