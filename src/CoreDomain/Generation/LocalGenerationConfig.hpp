#pragma once

#include <string>

#include "CoreDomain/Generation/MeetingBriefBudget.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The rules of the custom AI settings: which server on this computer, which
// model, which budget and how to ask. Brief jobs, the brief pipeline and the
// UI gateway vet settings with these same checks, so every caller accepts and
// refuses the same settings with the same messages.
namespace LocalGenerationConfig {

struct Config {
    std::string endpoint;       // normalised, ending in "/v1"
    std::string model;          // trimmed
    MeetingBriefBudget budget;  // the numbers the object holds
    bool qwenNonThinking = false;
    bool reliable = false;
    bool askAgain = true;

    friend bool operator==(const Config&, const Config&) = default;
};

// Throws GenerationProviderError.
Config validate(const JSValue* value);
// "http://" + 127.0.0.1, [::1] or localhost + an optional port + "/v1" or
// "/v1/"; localhost is written as 127.0.0.1 and port 80 is dropped.
std::string endpoint(const JSValue* value);
// The budget to use: in automatic mode the output limit is half the context
// window, kept within 4096 and 16384. Its estimate is always the byte one.
MeetingBriefBudget resolveLocalBudget(const JSObject& object, bool automatic);

}  // namespace LocalGenerationConfig
}  // namespace orvane
