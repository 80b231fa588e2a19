/*
 * Turns a snapshot into its JSON answer, where a missing error becomes an explicit null instead of
 * an absent member.
 */
#include "CoreDomain/Setup/OnboardingSnapshot.hpp"

namespace orvane {

JSValue OnboardingSnapshot::json() const {
    return JSValue::obj({{"version", JSValue(1)},
                         {"status", JSValue(rawValue(status))},
                         {"page", JSValue(rawValue(page))},
                         {"error", error ? JSValue(*error) : JSValue(nullptr)}});
}

}  // namespace orvane
