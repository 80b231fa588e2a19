/*
 * Builds the failure for an unserved method, naming it in the message.
 */
#include "CoreDomain/Calls/CoreCallError.hpp"

namespace orvane {

CoreCallError CoreCallError::noMethod(std::string_view method) {
    return CoreCallError("The core has no method " + std::string(method) + ".", -32000);
}

}  // namespace orvane
