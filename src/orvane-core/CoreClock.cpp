/*
 * Turns the system wall clock into epoch milliseconds and passes identifier requests on to the
 * shared UUID maker.
 */
#include "orvane-core/CoreClock.hpp"

#include <chrono>

#include "CoreDomain/Shared/CoreIdentifier.hpp"

namespace orvane {

std::int64_t CoreClock::now() {
    using namespace std::chrono;
    return floor<milliseconds>(system_clock::now()).time_since_epoch().count();
}

std::string CoreClock::makeID() { return makeUUID(); }

}  // namespace orvane
