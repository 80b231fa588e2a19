#pragma once

#include <functional>

#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Where the meeting assistant keeps its preferences. Every call may throw.
class AssistantSettings {
public:
    using Change = std::function<MeetingAssistantPreferences(MeetingAssistantPreferences)>;

    virtual ~AssistantSettings() = default;
    virtual MeetingAssistantPreferences get() = 0;
    // Validates and stores a whole document; gives what was stored.
    virtual MeetingAssistantPreferences save(const JSValue& document) = 0;
    // Applies the change to the stored document atomically.
    virtual MeetingAssistantPreferences update(const Change& change) = 0;
};

}  // namespace orvane
