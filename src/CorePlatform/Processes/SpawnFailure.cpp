/*
 * Builds the error text once, at construction, so what() only returns it.
 */
#include "CorePlatform/Processes/SpawnFailure.hpp"

#include <cstring>

namespace orvane {

SpawnFailure::SpawnFailure(std::int32_t code)
    : code(code), text_(std::string("The program could not be started: ") + std::strerror(code) + ".") {}

}  // namespace orvane
