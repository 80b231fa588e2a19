#include "CoreDomain/Work/TranscriptWrites.hpp"

namespace orvane {

void TranscriptWrites::begin(const std::string& meetingId) {
    std::lock_guard guard(condition_);
    ++pending_[meetingId];
}

void TranscriptWrites::end(const std::string& meetingId) {
    std::lock_guard guard(condition_);
    auto entry = pending_.find(meetingId);
    if (entry == pending_.end()) return;
    if (--entry->second <= 0) pending_.erase(entry);
}

bool TranscriptWrites::pending(const std::string& meetingId) {
    std::lock_guard guard(condition_);
    return pending_.contains(meetingId);
}

}  // namespace orvane
