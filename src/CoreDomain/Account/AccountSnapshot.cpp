/*
 * Builds the renderer's JSON object, keeping the same three keys whether or not a user or error is
 * present.
 */
#include "CoreDomain/Account/AccountSnapshot.hpp"

namespace orvane {

JSValue AccountSnapshot::json() const {
    return JSValue(JSObject{
        {"status", JSValue(status.rawValue())},
        {"user", user ? user->json() : JSValue(nullptr)},
        {"error", error ? JSValue(error->rawValue()) : JSValue(nullptr)},
    });
}

}  // namespace orvane
