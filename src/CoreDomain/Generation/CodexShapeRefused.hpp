#pragma once

#include <exception>

namespace orvane {

// A message or answer of the Codex app-server lacks the shape its protocol
// object expects. Used only inside the app-server protocol objects.
class CodexShapeRefused : public std::exception {
public:
    const char* what() const noexcept override { return "unexpected Codex message shape"; }
};

}  // namespace orvane
