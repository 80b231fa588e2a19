#pragma once

#include <string>

namespace orvane {

// The inspected private Codex home of the core.
struct CodexProfile {
    // The settings folder + "/codex-connection".
    std::string path;
    // The CLI has stored a sign-in ("auth.json").
    bool hasAuthFile = false;

    friend bool operator==(const CodexProfile&, const CodexProfile&) = default;
};

}  // namespace orvane
