#pragma once

#include <exception>

namespace orvane {

// A title attempt whose run was aborted; all values are equal.
struct MeetingTitleCancelled : std::exception {
    const char* what() const noexcept override { return "meeting title cancelled"; }
    friend bool operator==(const MeetingTitleCancelled&, const MeetingTitleCancelled&) { return true; }
};

}  // namespace orvane
