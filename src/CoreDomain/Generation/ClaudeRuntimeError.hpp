#pragma once

#include "CoreDomain/Generation/ToolRuntimeError.hpp"

namespace orvane {

// A setup failure of the Claude connection: the tool is missing, unsupported
// or unsafe, or its private folders are unusable.
class ClaudeRuntimeError : public ToolRuntimeError {
public:
    ClaudeRuntimeError(Reason reason, std::string message) : ToolRuntimeError(reason, std::move(message)) {}

    friend bool operator==(const ClaudeRuntimeError& a, const ClaudeRuntimeError& b) {
        return a.reason() == b.reason() && a.message() == b.message();
    }
};

}  // namespace orvane
