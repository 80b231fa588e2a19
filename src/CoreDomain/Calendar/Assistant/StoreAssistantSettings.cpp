/*
 * Passes the assistant's preference reads and writes to the shared store, and hands what the store
 * returned to `saved`, when one is set, before answering the caller. A store call that throws
 * skips the callback, so it hears of completed writes only.
 */
#include "CoreDomain/Calendar/Assistant/StoreAssistantSettings.hpp"

#include <utility>

namespace orvane {

StoreAssistantSettings::StoreAssistantSettings(std::shared_ptr<MeetingAssistantSettingsStore> store, Saved saved)
    : store_(std::move(store)), saved_(std::move(saved)) {}

MeetingAssistantPreferences StoreAssistantSettings::get() { return store_->get().preferences; }

MeetingAssistantPreferences StoreAssistantSettings::save(const JSValue& document) {
    // No expected revision is given, unlike in update().
    auto stored = store_->save(document, std::nullopt);
    if (saved_) saved_(stored.preferences);
    return stored.preferences;
}

MeetingAssistantPreferences StoreAssistantSettings::update(const Change& change) {
    auto current = store_->get();
    auto changed = change(std::move(current.preferences));
    auto stored = store_->save(changed.json(), current.revision);
    if (saved_) saved_(stored.preferences);
    return stored.preferences;
}

}  // namespace orvane
