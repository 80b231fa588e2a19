#include "CoreDomain/Recording/RecordingSafeguardPolicy.hpp"

#include <algorithm>
#include <cmath>

#include "CoreDomain/Recording/LiveTranscript.hpp"
#include "CoreJS/JSNumber.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace safeguard_policy_detail {

void check(double time) {
    if (!std::isfinite(time) || time < 0) throw RecordingSafeguardPolicy::InvalidTime();
}

bool blank(std::string_view text) {
    // White space and line breaks alike.
    return JSText::trimView(text).empty();
}

}  // namespace safeguard_policy_detail

std::string_view RecordingSafeguardPolicy::rawValue(Reason reason) noexcept {
    return reason == Reason::durationLimit ? "duration-limit" : "transcript-inactivity";
}

RecordingSafeguardPolicy::RecordingSafeguardPolicy(double startedAtMs, bool transcriptionAvailable)
    : startedAtMs_(startedAtMs),
      nowMs_(startedAtMs),
      durationDeadlineMs_(startedAtMs + durationLimitMs),
      activityAtMs_(startedAtMs),
      transcriptionAvailable_(transcriptionAvailable) {
    safeguard_policy_detail::check(startedAtMs);
}

void RecordingSafeguardPolicy::advance(double nowMs) {
    safeguard_policy_detail::check(nowMs);
    nowMs_ = std::max(nowMs_, nowMs);
    if (stopped_) return;
    if (nowMs_ >= durationDeadlineMs_) {
        stopped_ = Reason::durationLimit;
    } else if (transcriptionAvailable_ && nowMs_ >= activityAtMs_ + inactivityMs + countdownMs) {
        stopped_ = Reason::transcriptInactivity;
    }
}

std::optional<RecordingSafeguardPolicy::Reason> RecordingSafeguardPolicy::shouldStop(double nowMs) {
    advance(nowMs);
    return stopped_;
}

bool RecordingSafeguardPolicy::observeTranscript(const Transcript& segment, double nowMs) {
    advance(nowMs);
    if (stopped_ || !transcriptionAvailable_) return false;
    if (safeguard_policy_detail::blank(segment.id)) return false;
    auto source = sourceEndMs_.find(segment.source);
    if (source == sourceEndMs_.end()) return false;
    if (!std::isfinite(segment.startMs) || segment.startMs < 0) return false;
    if (!std::isfinite(segment.endMs) || segment.endMs <= segment.startMs) return false;
    if (!LiveTranscript::hasLetterOrDigit(segment.text)) return false;
    double ended = startedAtMs_ + segment.endMs;
    if (nowMs_ < ended || nowMs_ > ended + freshnessMs) return false;
    if (segment.endMs <= source->second) return false;
    source->second = segment.endMs;
    if (ended <= activityAtMs_) return false;
    activityAtMs_ = ended;
    return true;
}

bool RecordingSafeguardPolicy::keepRecording(std::string_view noticeId, double nowMs) {
    advance(nowMs);
    if (stopped_) return false;
    auto current = countdownAt(nowMs_);
    if (!current || current->id != noticeId) return false;
    if (current->reason == Reason::durationLimit) durationDeadlineMs_ += keepExtensionMs;
    activityAtMs_ = nowMs_;
    return true;
}

void RecordingSafeguardPolicy::setListening(bool listening, double nowMs) {
    advance(nowMs);
    if (stopped_ || listening == transcriptionAvailable_) return;
    transcriptionAvailable_ = listening;
    if (listening) activityAtMs_ = nowMs_;
}

std::optional<RecordingSafeguardPolicy::Countdown> RecordingSafeguardPolicy::countdown(double nowMs) {
    advance(nowMs);
    return countdownAt(nowMs_);
}

std::optional<RecordingSafeguardPolicy::Countdown> RecordingSafeguardPolicy::countdownAt(double x) const {
    if (stopped_) return std::nullopt;
    double a = durationDeadlineMs_;
    std::optional<Countdown> found;
    double b = activityAtMs_ + inactivityMs + countdownMs;
    if (transcriptionAvailable_ && x >= b - countdownMs) {
        if (x >= a - countdownMs && a <= b) {
            found = Countdown{Reason::durationLimit, a, {}};
        } else {
            found = Countdown{Reason::transcriptInactivity, b, {}};
        }
    } else if (x >= a - countdownMs) {
        found = Countdown{Reason::durationLimit, a, {}};
    }
    if (found)
        found->id = text(startedAtMs_) + ":" + std::string(rawValue(found->reason)) + ":" + text(found->deadlineMs);
    return found;
}

std::string RecordingSafeguardPolicy::text(double value) {
    if (std::isfinite(value) && std::floor(value) == value && std::fabs(value) < 9'007'199'254'740'992.0)
        return std::to_string(static_cast<long long>(value));
    return JSNumber::string(value);
}

JSValue RecordingSafeguardNotice::json() const {
    return JSValue::obj({{"reason", JSValue(RecordingSafeguardPolicy::rawValue(reason))},
                         {"deadlineMs", JSValue(deadlineMs)},
                         {"noticeId", JSValue(noticeId)},
                         {"sessionId", JSValue(sessionId)},
                         {"remainingSeconds", JSValue(remainingSeconds)}});
}

}  // namespace orvane
