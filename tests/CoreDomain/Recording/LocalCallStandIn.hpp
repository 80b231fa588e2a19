#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "support/TestHandlers.hpp"

namespace orvane::testing {

// The methods of the library, cleanup and job areas that recording calls
// in-process, served by stand-in handlers in a real call table. Each method
// answers through a replaceable function; every call is logged in order. The
// log and answers live as long as the call table, which threads of the code
// under test may hold past the test.
class LocalCallStandIn {
public:
    using Answer = std::function<JSONValue(const JSONValue& params)>;

    explicit LocalCallStandIn(const std::vector<std::pair<std::string, std::vector<std::string>>>& domains) {
        std::vector<std::shared_ptr<CoreDomainHandler>> handlers;
        for (const auto& [domain, names] : domains) {
            std::vector<CoreMethod> methods;
            for (const auto& name : names) {
                methods.emplace_back(name, true, [state = state_, name](const JSONValue& params) {
                    Answer answer;
                    {
                        std::lock_guard guard(state->lock);
                        state->log.emplace_back(name, params);
                        answer = state->answers[name];
                    }
                    state->changed.notify_all();
                    if (!answer) throw CoreRPCFailure("The stand-in has no answer for " + name + ".", -32000);
                    return CoreMethodResult(answer(params));
                });
            }
            handlers.push_back(std::make_shared<TestHandler>(domain, std::move(methods)));
        }
        calls_ = std::make_shared<CoreLocalCalls>(std::move(handlers), nullptr);
    }

    std::shared_ptr<CoreLocalCalls> calls() const { return calls_; }

    void answer(const std::string& method, Answer answer) {
        std::lock_guard guard(state_->lock);
        state_->answers[method] = std::move(answer);
    }
    void answer(const std::string& method, const std::string& json) {
        auto value = JSONValue::parse(json);
        answer(method, [value](const JSONValue&) { return value; });
    }
    void fail(const std::string& method, const std::string& message = "Queue stopped.", int code = -32000) {
        answer(method, [message, code](const JSONValue&) -> JSONValue { throw CoreRPCFailure(message, code); });
    }

    // Params of every call of the method, in order.
    std::vector<JSONValue> calls(const std::string& method) {
        std::lock_guard guard(state_->lock);
        std::vector<JSONValue> found;
        for (auto& [name, params] : state_->log)
            if (name == method) found.push_back(params);
        return found;
    }
    std::vector<std::string> names() {
        std::lock_guard guard(state_->lock);
        std::vector<std::string> found;
        for (auto& entry : state_->log) found.push_back(entry.first);
        return found;
    }
    // Waits until the method was called `count` times in all.
    bool waitFor(const std::string& method, std::size_t count = 1) {
        std::unique_lock guard(state_->lock);
        return state_->changed.wait_for(guard, std::chrono::seconds(20), [&] {
            std::size_t seen = 0;
            for (auto& entry : state_->log) seen += entry.first == method;
            return seen >= count;
        });
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::pair<std::string, JSONValue>> log;
        std::map<std::string, Answer> answers;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<CoreLocalCalls> calls_;
};

}  // namespace orvane::testing
