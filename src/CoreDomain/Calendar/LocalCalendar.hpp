#pragma once

#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// One calendar of the user's local calendar store.
struct LocalCalendar {
    std::string id;
    std::string title;

    // Exactly "id" (an identifier) and "title" (a title, stored trimmed).
    static std::optional<LocalCalendar> parsing(const JSValue& value);

    friend bool operator==(const LocalCalendar&, const LocalCalendar&) = default;
};

}  // namespace orvane
