/*
 * Records the events of one HTTP exchange as they are delivered and lets a test block until the
 * ones it needs have come. The handler appends under a lock and wakes the waiting methods, which
 * check the list again each time. Collector and handler share one state object, so the readers can
 * run while events still arrive.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreDomain/Ports/HTTPTransport.hpp"

namespace orvane::test {

// Gathers the events of one exchange and waits for what a test expects.
class HTTPCollector {
public:
    HTTPTransport::EventHandler handler() {
        // The handler holds the shared state rather than the collector, so an event that comes
        // after the collector is gone still has a live list to land in.
        return [state = state_](const HTTPEvent& event) {
            {
                std::lock_guard guard(state->lock);
                state->events.push_back(event);
            }
            state->changed.notify_all();
        };
    }

    std::vector<HTTPEvent> events() const {
        std::lock_guard guard(state_->lock);
        return state_->events;
    }

    // Waits for end or failed.
    bool waitTerminal(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
        // Looks at the last event alone, and returns false if the limit passes first.
        std::unique_lock guard(state_->lock);
        return state_->changed.wait_for(guard, limit, [&] {
            return !state_->events.empty() && (state_->events.back().kind == HTTPEvent::Kind::end ||
                                               state_->events.back().kind == HTTPEvent::Kind::failed);
        });
    }

    // Searches the whole list, so an event that came before this call counts too.
    bool waitFor(HTTPEvent::Kind kind, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
        std::unique_lock guard(state_->lock);
        return state_->changed.wait_for(guard, limit, [&] {
            for (const auto& event : state_->events) {
                if (event.kind == kind) return true;
            }
            return false;
        });
    }

    std::vector<HTTPEvent::Kind> kinds() const {
        std::vector<HTTPEvent::Kind> out;
        for (const auto& event : events()) out.push_back(event.kind);
        return out;
    }

    std::string body() const {
        std::string out;
        for (const auto& event : events()) {
            if (event.kind == HTTPEvent::Kind::body) out.append(event.bytes.begin(), event.bytes.end());
        }
        return out;
    }

    // The pointer leads into the shared list: it holds only until another event is appended, which
    // may move the elements. Null when no head has come.
    const HTTPResponseHead* head() const {
        std::lock_guard guard(state_->lock);
        for (const auto& event : state_->events) {
            if (event.kind == HTTPEvent::Kind::head) return &event.head;
        }
        return nullptr;
    }

private:
    struct State {
        mutable std::mutex lock;
        std::condition_variable changed;
        std::vector<HTTPEvent> events;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvane::test
