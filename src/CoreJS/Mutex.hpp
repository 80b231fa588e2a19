#pragma once

#include <mutex>

#include "CoreJS/BasicMutex.hpp"

namespace orvane {

using Mutex = BasicMutex<std::mutex>;

}  // namespace orvane
