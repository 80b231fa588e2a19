#pragma once

#include "CoreJS/JSValue.hpp"

namespace orvane {

// What the recording side asks back while an automatic start is under way.
class AutomaticRecordingAdmission {
public:
    virtual ~AutomaticRecordingAdmission() = default;
    virtual bool recheck() = 0;
    virtual bool isCurrent() = 0;
    virtual JSValue processing() = 0;
};

}  // namespace orvane
