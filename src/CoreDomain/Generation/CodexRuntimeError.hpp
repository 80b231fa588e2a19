#pragma once

#include "CoreDomain/Generation/ToolRuntimeError.hpp"

namespace orvane {

// A missing, unsupported or unusable Codex installation.
class CodexRuntimeError : public ToolRuntimeError {
public:
    CodexRuntimeError(Reason reason, std::string message) : ToolRuntimeError(reason, std::move(message)) {}

    friend bool operator==(const CodexRuntimeError& a, const CodexRuntimeError& b) {
        return a.reason() == b.reason() && a.message() == b.message();
    }
};

}  // namespace orvane
