#pragma once

#include <functional>
#include <memory>

#include "CoreDomain/Calendar/Assistant/AssistantSettings.hpp"
#include "CoreDomain/Calendar/MeetingAssistantSettingsStore.hpp"

namespace orvane {

// The assistant's preferences over the settings store; every save made here
// is reported to `saved`.
class StoreAssistantSettings final : public AssistantSettings {
public:
    using Saved = std::function<void(const MeetingAssistantPreferences&)>;

    StoreAssistantSettings(std::shared_ptr<MeetingAssistantSettingsStore> store, Saved saved);

    MeetingAssistantPreferences get() override;
    MeetingAssistantPreferences save(const JSValue& document) override;
    // Saves against the revision it read, so a document changed in between
    // is refused rather than overwritten.
    MeetingAssistantPreferences update(const Change& change) override;

    MeetingAssistantSettingsStore& store() const noexcept { return *store_; }

private:
    std::shared_ptr<MeetingAssistantSettingsStore> store_;
    Saved saved_;
};

}  // namespace orvane
