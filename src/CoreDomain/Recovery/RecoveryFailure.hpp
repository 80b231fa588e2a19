#pragma once

#include <string>

namespace orvane {

// A failure of the recovery, with what the log says of it. `passing` where
// the folder changed under the try: the next one reads it afresh, whether a
// file changes again or not. `inTheWay` where what is at the transcript's
// name cannot be kept aside, which only moving it away mends.
struct RecoveryFailure {
    std::string reason;
    bool passing = false;
    bool inTheWay = false;
};

}  // namespace orvane
