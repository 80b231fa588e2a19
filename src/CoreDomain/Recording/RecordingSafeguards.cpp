#include "CoreDomain/Recording/RecordingSafeguards.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace safeguards_detail {

void reportCallbackFailure(const char* which) noexcept {
    std::string what = "unknown error";
    try {
        throw;
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
    }
    CoreLog::log("recording_safeguards_callback_failed", "error",
                 JSONValue::Object{{"callback", JSONValue(which)}, {"error", JSONValue(what)}});
}

}  // namespace safeguards_detail

RecordingSafeguards::RecordingSafeguards(std::string sessionId, bool transcriptionAvailable,
                                         std::shared_ptr<RecordingSafeguardClock> clock, OnChange onChange,
                                         OnStop onStop)
    : sessionId_(std::move(sessionId)),
      clock_(std::move(clock)),
      onChange_(std::move(onChange)),
      onStop_(std::move(onStop)),
      policy_(clock_->recordingStartedAtMs(), transcriptionAvailable) {}

std::shared_ptr<RecordingSafeguards> RecordingSafeguards::start(std::string sessionId, bool transcriptionAvailable,
                                                                std::shared_ptr<RecordingSafeguardClock> clock,
                                                                double intervalSeconds, OnChange onChange,
                                                                OnStop onStop) {
    auto safeguards = std::make_shared<RecordingSafeguards>(std::move(sessionId), transcriptionAvailable,
                                                            std::move(clock), std::move(onChange), std::move(onStop));
    std::weak_ptr<RecordingSafeguards> weak = safeguards;
    // Holds the safeguards weakly: it may outlive them.
    WorkThread::start("orvane.recording.safeguards", 1'048'576, [weak, intervalSeconds] {
        loop(weak, intervalSeconds);
    }).detach();
    return safeguards;
}

RecordingSafeguards::~RecordingSafeguards() = default;

void RecordingSafeguards::loop(std::weak_ptr<RecordingSafeguards> weak, double intervalSeconds) {
    auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
        std::clamp(std::isfinite(intervalSeconds) ? intervalSeconds : 1.0, 0.001, 86'400.0)));
    while (true) {
        auto self = weak.lock();
        if (!self) return;
        {
            MutexLock guard(self->lock_);
            if (self->disposed_) return;
            guard.waitUntil(self->condition_, std::chrono::steady_clock::now() + interval);
            if (self->disposed_) return;
        }
        self->check();
    }
}

void RecordingSafeguards::check() {
    auto now = clock_->now();
    bool stop = false;
    bool changed = false;
    std::optional<RecordingSafeguardNotice> next;
    {
        MutexLock guard(lock_);
        if (disposed_) return;
        std::optional<RecordingSafeguardPolicy::Reason> reason;
        try {
            reason = policy_.shouldStop(now.nowMs);
        } catch (const RecordingSafeguardPolicy::InvalidTime&) {
        }
        if (reason) {
            disposed_ = true;
            condition_.notify_all();
            stop = true;
        } else {
            std::optional<RecordingSafeguardPolicy::Countdown> countdown;
            try {
                countdown = policy_.countdown(now.nowMs);
            } catch (const RecordingSafeguardPolicy::InvalidTime&) {
            }
            if (countdown) {
                double left = countdown->deadlineMs - now.nowMs;
                next = RecordingSafeguardNotice{countdown->reason, std::max(left, 0.0) + now.wallMs, countdown->id,
                                                sessionId_,
                                                static_cast<std::int64_t>(std::max(0.0, std::ceil(left / 1000.0)))};
            }
            changed =
                notice_.has_value() != next.has_value() ||
                (next && (notice_->noticeId != next->noticeId || notice_->remainingSeconds != next->remainingSeconds));
            if (changed) notice_ = next;
        }
    }
    try {
        if (stop) {
            if (onStop_) onStop_();
        } else if (changed && onChange_) {
            onChange_(next);
        }
    } catch (...) {
        safeguards_detail::reportCallbackFailure(stop ? "stop" : "change");
    }
}

void RecordingSafeguards::observe(std::string_view sessionId, const JSValue& event) {
    if (sessionId != sessionId_) return;
    auto now = clock_->now();
    {
        MutexLock guard(lock_);
        if (disposed_) return;
        const std::string* kind = event.stringMember("type");
        try {
            if (kind && *kind == "segment") {
                if (auto segment = transcript(event["segment"])) policy_.observeTranscript(*segment, now.nowMs);
            } else if (kind && *kind == "status") {
                const std::string* text = event.stringMember("status");
                if (text && *text == "error") transcriptionFailed_ = true;
                policy_.setListening(text && *text == "listening" && !transcriptionFailed_, now.nowMs);
            }
        } catch (const RecordingSafeguardPolicy::InvalidTime&) {
        }
    }
    check();
}

bool RecordingSafeguards::keepRecording(std::string_view noticeId) {
    auto now = clock_->now();
    bool accepted = false;
    {
        MutexLock guard(lock_);
        if (disposed_) return false;
        try {
            accepted = policy_.keepRecording(noticeId, now.nowMs);
        } catch (const RecordingSafeguardPolicy::InvalidTime&) {
        }
    }
    check();
    return accepted;
}

void RecordingSafeguards::dispose() {
    {
        MutexLock guard(lock_);
        disposed_ = true;
    }
    condition_.notify_all();
}

std::optional<RecordingSafeguardNotice> RecordingSafeguards::notice() {
    MutexLock guard(lock_);
    return notice_;
}

std::optional<RecordingSafeguardPolicy::Transcript> RecordingSafeguards::transcript(const JSValue* segment) {
    if (!segment || !segment->object()) return std::nullopt;
    const JSValue* id = (*segment)["id"];
    const JSValue* source = (*segment)["source"];
    const JSValue* start = (*segment)["startMs"];
    const JSValue* end = (*segment)["endMs"];
    const JSValue* text = (*segment)["text"];
    const JSValue* isFinal = (*segment)["isFinal"];
    if (!id || !id->string() || !source || !source->string() || !start || !start->number() || !end || !end->number() ||
        !text || !text->string() || !isFinal || !isFinal->boolean())
        return std::nullopt;
    return RecordingSafeguardPolicy::Transcript{*id->string(),  *source->string(), *start->number(),
                                                *end->number(), *text->string(),   *isFinal->boolean()};
}

}  // namespace orvane
