/*
 * Builds a handler whose methods answer in different ways: at once, later from a worker thread,
 * with a failure, or not until the test releases them. Deferred bodies pack their params and reply
 * into a job, and the single worker thread completes those jobs in the order they were submitted.
 * Held replies bypass the worker and wait in a shared list. The worker, that list and the shutdown
 * log are shared by all handlers built from one set, so their calls and shutdowns can be compared
 * across domains.
 */
#include "support/TestHandlers.hpp"

#include <limits>
#include <stdexcept>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane::testing {

// The thread starts inside the initializer list and uses the lock, the condition, the queue and
// the flag at once. They must therefore stay declared before thread_, because members are
// initialized in declaration order.
TestWorker::TestWorker()
    : thread_([this] {
          for (;;) {
              std::function<void()> job;
              {
                  std::unique_lock guard(lock_);
                  changed_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
                  // Waking with an empty queue can only mean stopping. Testing the queue and not
                  // the flag lets the remaining work finish: with 3 jobs queued when stopping_ is
                  // set, all 3 run before the thread ends.
                  if (jobs_.empty()) return;
                  job = std::move(jobs_.front());
                  jobs_.pop_front();
              }
              // Runs with the lock released, so a job may submit another one and submitters don't
              // wait for it. An exception must not escape a job, as it would leave the thread
              // function and terminate the process.
              job();
          }
      }) {}

TestWorker::~TestWorker() {
    {
        // Setting the flag under the lock keeps the worker from missing it between testing its
        // condition and going to sleep.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void TestWorker::submit(std::function<void()> job) {
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
}

void ShutdownLog::record(const std::string& domain) {
    std::lock_guard guard(lock_);
    entries_.push_back(domain);
}

std::vector<std::string> ShutdownLog::entries() {
    std::lock_guard guard(lock_);
    return entries_;
}

TestHandler::TestHandler(std::string domain, std::vector<CoreMethod> methods, std::shared_ptr<ShutdownLog> shutdowns)
    : domain_(std::move(domain)), methods_(std::move(methods)), shutdowns_(std::move(shutdowns)) {}

// The count and the log entry come first, so onShutdown already sees this call in both. The log is
// optional, and repeated calls are each counted and recorded.
void TestHandler::shutdown() {
    ++shutdownCount_;
    if (shutdowns_) shutdowns_->record(domain_);
    if (onShutdown) onShutdown();
}

void HeldReplies::keep(std::shared_ptr<CoreReply> reply) {
    std::lock_guard guard(lock_);
    replies_.push_back(std::move(reply));
}

std::size_t HeldReplies::count() {
    std::lock_guard guard(lock_);
    return replies_.size();
}

void HeldReplies::succeedAll(const JSONValue& result) {
    std::vector<std::shared_ptr<CoreReply>> replies;
    {
        std::lock_guard guard(lock_);
        // Taking the whole list under the lock and answering after its release lets the code run
        // by an answer call keep() or count() without deadlock. A reply kept meanwhile stays for
        // the next call, and no reply is answered twice.
        replies.swap(replies_);
    }
    for (auto& reply : replies) reply->succeed(CoreMethodResult(result));
}

namespace {

// Both fields must be present and of the right type to choose the coded failure: {"code": 7,
// "message": "x"} gives code 7 with text "x", while {"code": 7} alone gives the plain error.
[[noreturn]] void throwFailure(const JSONValue& params) {
    const JSONValue* code = params["code"];
    const JSONValue* message = params["message"];
    if (code && code->number() && message && message->string())
        throw CoreRPCFailure(*message->string(), static_cast<int>(*code->number()));
    throw std::runtime_error("the test method failed");
}

// A missing or non-numeric "bytes" counts as 0, which makes an empty string.
std::size_t byteCount(const JSONValue& params) {
    const JSONValue* bytes = params["bytes"];
    return bytes && bytes->number() ? static_cast<std::size_t>(*bytes->number()) : 0;
}

}  // namespace

std::shared_ptr<TestHandler> TestHandlers::standard(const std::string& domain) {
    // The method bodies capture these local pointers instead of `this`, so the returned handler
    // shares ownership and stays usable after the TestHandlers object is gone.
    auto worker = this->worker;
    auto held = this->held;
    const std::string prefix = domain + ".";
    std::vector<CoreMethod> methods{
        CoreMethod(prefix + "echo", true, [](const JSONValue& params) { return CoreMethodResult(params); }),
        CoreMethod(prefix + "noParams", false,
                   [](const JSONValue& params) {
                       JSONValue::Object result;
                       result.emplace("received", params);
                       return CoreMethodResult(JSONValue(std::move(result)));
                   }),
        CoreMethod::deferred(prefix + "deferred", true,
                             [worker](JSONValue params, std::shared_ptr<CoreReply> reply) {
                                 // The params move into a shared constant value, so copying the
                                 // job copies a pointer and not the whole document.
                                 auto kept = std::make_shared<const JSONValue>(std::move(params));
                                 worker->submit([kept, reply] { reply->succeed(CoreMethodResult(*kept)); });
                             }),
        CoreMethod::ordered(prefix + "ordered",
                            [worker](JSValue params, std::shared_ptr<CoreReply> reply) {
                                auto kept = std::make_shared<const JSValue>(std::move(params));
                                worker->submit([kept, reply] { reply->succeed(CoreMethodResult(*kept)); });
                            }),
        CoreMethod::orderedTakingNull(prefix + "orderedNull",
                                      [](JSValue params, std::shared_ptr<CoreReply> reply) {
                                          reply->succeed(CoreMethodResult(std::move(params)));
                                      }),
        CoreMethod(prefix + "fail", true, [](const JSONValue& params) -> CoreMethodResult { throwFailure(params); }),
        CoreMethod::deferred(prefix + "failDeferred", true,
                             [worker](JSONValue params, std::shared_ptr<CoreReply> reply) {
                                 auto kept = std::make_shared<const JSONValue>(std::move(params));
                                 worker->submit([kept, reply] {
                                     // The failure is thrown within the callable given to the
                                     // reply, not directly in the job, so that the reply is what
                                     // turns it into an answer.
                                     reply->answer([&]() -> CoreMethodResult { throwFailure(*kept); });
                                 });
                             }),
        CoreMethod::deferred(prefix + "throwDeferred", true,
                             [](JSONValue, std::shared_ptr<CoreReply>) {
                                 // Thrown on the calling thread before any job is queued, so the
                                 // reply is never used by this body.
                                 throw std::runtime_error("the body failed before handing off");
                             }),
        CoreMethod(
            prefix + "large", true,
            [](const JSONValue& params) { return CoreMethodResult(JSONValue(std::string(byteCount(params), 'x'))); }),
        CoreMethod::ordered(prefix + "orderedLarge",
                            [worker](JSValue params, std::shared_ptr<CoreReply> reply) {
                                const JSValue* bytes = params["bytes"];
                                // The two quotes around the string count as well: 10 bytes asked
                                // for make 8 characters, and the default of 2 makes an empty
                                // string.
                                std::size_t count =
                                    bytes && bytes->number() ? static_cast<std::size_t>(*bytes->number()) : 2;
                                worker->submit([count, reply] {
                                    reply->succeed(CoreMethodResult(JSValue(std::string(count - 2, 'x'))));
                                });
                            }),
        CoreMethod(prefix + "notify", true,
                   [](const JSONValue& params) {
                       std::vector<CoreNotification> notifications;
                       if (const JSONValue* list = params["notifications"]; list && list->array()) {
                           for (const auto& entry : *list->array()) {
                               const JSONValue* method = entry["method"];
                               JSONValue::Object body;
                               body.emplace("text", std::string(byteCount(entry), 'x'));
                               // The fallback name is the same for every domain. An entry without
                               // "bytes" still sends a notification, with empty text.
                               notifications.push_back({method && method->string() ? *method->string() : "test.notice",
                                                        JSONValue(std::move(body))});
                           }
                       }
                       return CoreMethodResult(JSONValue(true), std::move(notifications));
                   }),
        CoreMethod::deferred(prefix + "hold", true,
                             [held](JSONValue, std::shared_ptr<CoreReply> reply) { held->keep(std::move(reply)); }),
        CoreMethod(
            prefix + "nan", true,
            [](const JSONValue&) { return CoreMethodResult(JSONValue(std::numeric_limits<double>::quiet_NaN())); }),
    };
    return std::make_shared<TestHandler>(domain, std::move(methods), shutdowns);
}

}  // namespace orvane::testing
