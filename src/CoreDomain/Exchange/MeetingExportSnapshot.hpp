#pragma once

#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// One finished export: the text, the proposed file name and the fingerprint
// (64 lower-case hexadecimal digits) of the exported document.
struct MeetingExportSnapshot {
    std::string text;
    std::string fileName;
    std::string fingerprint;

    // {"text", "fileName", "fingerprint"} in that order.
    JSValue json() const;

    friend bool operator==(const MeetingExportSnapshot&, const MeetingExportSnapshot&) = default;
};

}  // namespace orvane
