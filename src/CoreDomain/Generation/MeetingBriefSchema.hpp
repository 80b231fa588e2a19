#pragma once

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The JSON Schema of a brief answer, handed to the AI tools as the required
// output shape. It describes shape only: the answer still passes the checks
// of MeetingBriefOutput.
struct MeetingBriefSchema {
    static JSValue schema(bool includeTitle);
};

}  // namespace orvane
