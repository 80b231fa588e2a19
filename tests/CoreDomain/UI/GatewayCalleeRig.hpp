#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Server/CoreReply.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreJS/MutexLock.hpp"
#include "support/TestHandlers.hpp"

namespace orvane::testing {

// A gateway whose in-process callees answer what the test scripts, and which
// records every call with its params in their key order. For failures and
// answer shapes that the real services do not give on demand.
class GatewayCalleeRig {
public:
    using Answer = std::function<JSValue(const JSValue& params)>;

    explicit GatewayCalleeRig(const std::vector<std::string>& callees, std::string root = "/library/one",
                              CoreOutput* output = nullptr) {
        std::vector<CoreMethod> methods;
        for (const auto& name : callees) {
            methods.push_back(CoreMethod::ordered(name, [this, name](JSValue params, std::shared_ptr<CoreReply> reply) {
                reply->answer([&] { return CoreMethodResult(answer(name, params)); });
            }));
        }
        gateway = UIGatewayHandler::make(work, output, std::nullopt, false, [this] {
            std::lock_guard guard(lock_);
            return "attempt-" + std::to_string(++ids_);
        });
        // The gateway holds its table weakly, as the core's own table owns it.
        callees_ = std::make_shared<CoreLocalCalls>(
            std::vector<std::shared_ptr<CoreDomainHandler>>{std::make_shared<TestHandler>("callees", methods)},
            nullptr);
        gateway->connect(callees_);
        renderer_ = std::make_shared<CoreLocalCalls>(std::vector<std::shared_ptr<CoreDomainHandler>>{gateway}, nullptr);
        setRoot(std::move(root));
    }

    void on(const std::string& method, Answer answer) {
        std::lock_guard guard(lock_);
        answers_[method] = std::move(answer);
    }

    void setRoot(std::optional<std::string> root) {
        MutexLock guard(gateway->lock);
        gateway->root = std::move(root);
    }

    // Registers the session's three audio stores; only the background one
    // has a cache folder.
    void openAudio() {
        SessionAudio audio{{"00000000-0000-4000-8000-00000000000a", std::nullopt},
                           {"00000000-0000-4000-8000-00000000000b", std::string("/cache/b")},
                           {"00000000-0000-4000-8000-00000000000c", std::nullopt}};
        MutexLock guard(gateway->lock);
        gateway->audio = std::move(audio);
    }

    // The renderer's call: the answer, or what it failed with.
    JSValue call(const std::string& method, JSValue params = JSValue(nullptr)) {
        return renderer_->call(method, std::move(params), 30);
    }
    // The failure's message; "" when the call answered.
    std::string failure(const std::string& method, JSValue params = JSValue(nullptr)) {
        try {
            call(method, std::move(params));
        } catch (const CoreRPCFailure& failure) {
            return failure.message();
        }
        return "";
    }

    // "method params" of each callee call, in order.
    std::vector<std::string> calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }
    std::vector<std::string> methods() {
        std::vector<std::string> names;
        for (const auto& line : calls()) names.push_back(line.substr(0, line.find(' ')));
        return names;
    }

    const std::shared_ptr<AudioWork> work = std::make_shared<AudioWork>();
    std::shared_ptr<UIGatewayHandler> gateway;

private:
    JSValue answer(const std::string& name, const JSValue& params) {
        Answer answer;
        {
            std::lock_guard guard(lock_);
            calls_.push_back(name + " " + params.compact());
            auto found = answers_.find(name);
            if (found != answers_.end()) answer = found->second;
        }
        if (!answer) throw CoreRPCFailure("No answer scripted.", -32603);
        return answer(params);
    }

    std::mutex lock_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> calls_;
    int ids_ = 0;
    std::shared_ptr<CoreLocalCalls> callees_;
    std::shared_ptr<CoreLocalCalls> renderer_;
};

}  // namespace orvane::testing
