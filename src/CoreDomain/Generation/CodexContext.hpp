#pragma once

#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The lock-down rules of a Codex session, proved from the effective
// configuration the app-server reports ("config/read").
namespace CodexContext {

// The service's own backend address, the one "chatgpt_base_url" may name.
const std::string& backendAddress();

// Throws CodexContextRestriction with the code of the first broken rule.
void assertNoInheritedContext(const JSValue& result);

}  // namespace CodexContext
}  // namespace orvane
