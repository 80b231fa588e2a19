#pragma once

#include <mutex>

#include "CoreJS/BasicMutex.hpp"

namespace orvane {

// The analysis does not follow a thread taking a recursive mutex again through
// a call; such callees say ORVANE_REQUIRES or nothing rather than
// ORVANE_EXCLUDES.
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

}  // namespace orvane
