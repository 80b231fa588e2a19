/*
 * Turns the failure's code into one of two fixed words.
 */
#include "CoreDomain/Secrets/CoreSealError.hpp"

namespace orvane {

const char* CoreSealError::what() const noexcept { return code_ == Code::unavailable ? "unavailable" : "unreadable"; }

}  // namespace orvane
