#pragma once

#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// A meeting as read: its detail and the transcript snapshot it came from.
struct MeetingRead {
    JSObject detail;
    std::optional<std::string> transcriptSnapshotId;

    // {"detail", "transcriptSnapshotId"}, the second left out when there is none.
    JSValue json() const {
        JSObject out{{"detail", JSValue(detail)}};
        if (transcriptSnapshotId) out.set("transcriptSnapshotId", JSValue(*transcriptSnapshotId));
        return JSValue(std::move(out));
    }
};

}  // namespace orvane
