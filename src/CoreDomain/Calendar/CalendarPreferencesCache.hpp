#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreDomain/Calendar/MeetingAssistantSettingsStore.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// The preferences as the reminders see them, without a file read per tick.
// Replaced by reads and saves of the document; never merely cleared.
class CalendarPreferencesCache final {
public:
    explicit CalendarPreferencesCache(std::shared_ptr<MeetingAssistantSettingsStore> store)
        : store_(std::move(store)) {}

    // The cached document, else the stored one (kept); the default document
    // when the file cannot be read, which is read again next time.
    MeetingAssistantPreferences current() {
        {
            MutexLock guard(lock_);
            if (cached_) return *cached_;
        }
        try {
            auto preferences = store_->get().preferences;
            MutexLock guard(lock_);
            cached_ = preferences;
            return preferences;
        } catch (...) {
            return MeetingAssistantPreferences{};
        }
    }

    void replace(const MeetingAssistantPreferences& preferences) {
        MutexLock guard(lock_);
        cached_ = preferences;
    }

private:
    const std::shared_ptr<MeetingAssistantSettingsStore> store_;
    Mutex lock_;
    std::optional<MeetingAssistantPreferences> cached_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
