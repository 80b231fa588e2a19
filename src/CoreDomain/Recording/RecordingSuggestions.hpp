#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// Two pure decisions of the recording dialog: which running application to
// preselect, and which meeting title an application's front window shows.
namespace RecordingSuggestions {

enum class ApplicationKind { meetingClient, browser, other };
// Which window title patterns apply.
enum class WindowApplication { zoom, teams, browser, other };

enum class Reason { lastRecorded, meetingClient, browser };
std::string_view rawValue(Reason reason) noexcept;

struct Source {
    std::string id;
    std::string name;
    friend bool operator==(const Source&, const Source&) = default;
};

struct Suggested {
    std::string applicationId;
    Reason reason;
};
struct Ambiguous {
    std::vector<std::string> applicationIds;
};
struct None {};

struct Suggestion {
    std::variant<Suggested, Ambiguous, None> value;
    // {"status": "suggested", "suggestion": {"applicationId", "reason"}},
    // {"status": "ambiguous", "applicationIds"} or {"status": "none"}.
    JSValue json() const;
};

// By exact bundle identifier.
ApplicationKind kind(std::string_view applicationId);
WindowApplication windowApplication(std::string_view applicationId);

// The last recorded application while it runs, else the one meeting client,
// else the one browser; several of a kind are ambiguous.
Suggestion suggest(const std::vector<Source>& sources, const std::optional<std::string>& lastRecordedId);

// The meeting title in a window title, or nothing.
std::optional<std::string> meetingTitle(std::string_view windowTitle, WindowApplication application);

}  // namespace RecordingSuggestions
}  // namespace orvane
