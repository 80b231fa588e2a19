#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CoreDomain/Briefs/BriefProviderPort.hpp"
#include "CoreDomain/Briefs/MeetingBriefAborted.hpp"
#include "CoreDomain/Generation/BriefFixtures.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"

// The brief provider port as the generation service sees it: scripted status
// objects per target and scripted answers per request, in order. Like the
// real providers it stops with the brief-cancelled failure once its token is
// cancelled, and an answer script may block until that happens.
namespace orvane::test::briefs {

class ScriptedBriefProviders final : public BriefProviderPort {
public:
    struct Call {
        std::string targetId;
        JSValue prepared;
        JSValue config;  // null when none was given
        std::optional<std::string> apiKey;
    };
    using Answer = std::function<JSValue(const Call&, const std::shared_ptr<GenerationCancellation>&)>;

    // A completed brief citing the request's first source.
    static JSValue completed(const JSValue& prepared, std::string title = "Launch review") {
        const JSValue* references = prepared["sourceReferences"];
        std::string id = "S1";
        if (references && references->array() && !references->array()->empty())
            id = *(*references->array())[0]["id"]->string();
        return JSValue::obj(
            {{"status", JSValue("completed")},
             {"warnings", JSValue(JSValue::Array{})},
             {"extraction", testing::extraction(testing::arrayOf({testing::fact("We ship Friday.", {id})}))},
             {"suggestedTitle", JSValue(std::move(title))},
             {"finishReason", JSValue("stop")}});
    }
    static Answer answer(std::function<JSValue(const JSValue& prepared)> make) {
        return [make](const Call& call, const std::shared_ptr<GenerationCancellation>&) { return make(call.prepared); };
    }
    static Answer failing(std::string message) {
        return [message](const Call&, const std::shared_ptr<GenerationCancellation>&) -> JSValue {
            throw GenerationProviderError(message);
        };
    }
    // Blocks until the token is cancelled; `started` runs once it waits.
    static Answer blocking(std::function<void()> started = {}) {
        return [started](const Call&, const std::shared_ptr<GenerationCancellation>& token) -> JSValue {
            if (started) started();
            token->wait(WorkClock::TimePoint::max());
            throw MeetingBriefAborted();
        };
    }

    void setStatus(const std::string& targetId, JSValue status) {
        std::lock_guard guard(lock_);
        statuses_[targetId] = std::move(status);
    }
    void script(Answer answer) {
        std::lock_guard guard(lock_);
        answers_.push_back(std::move(answer));
    }
    std::vector<Call> calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }
    int statusCalls() {
        std::lock_guard guard(lock_);
        return statusCalls_;
    }

    JSValue status(const std::string& targetId, const std::shared_ptr<GenerationCancellation>& cancellation) override {
        if (cancellation && cancellation->isCancelled()) throw MeetingBriefAborted();
        std::lock_guard guard(lock_);
        ++statusCalls_;
        const auto found = statuses_.find(targetId);
        if (found == statuses_.end()) return JSValue::obj({{"available", JSValue(true)}, {"auth", JSValue("unknown")}});
        return found->second;
    }

    JSValue generate(const std::string& targetId, const JSValue& prepared, const JSValue* config,
                     const std::optional<std::string>& apiKey,
                     const std::shared_ptr<GenerationCancellation>& cancellation) override {
        if (cancellation && cancellation->isCancelled()) throw MeetingBriefAborted();
        Call call{targetId, prepared, config ? *config : JSValue(), apiKey};
        Answer next;
        {
            std::lock_guard guard(lock_);
            calls_.push_back(call);
            if (!answers_.empty()) {
                next = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        // A script may answer after its token was cancelled, as a provider
        // that finished just before the cancel arrived does.
        return next ? next(call, cancellation) : completed(prepared);
    }

    void stopWork(const std::string&) noexcept override {}

private:
    std::mutex lock_;
    std::map<std::string, JSValue> statuses_;
    std::deque<Answer> answers_;
    std::vector<Call> calls_;
    int statusCalls_ = 0;
};

}  // namespace orvane::test::briefs
