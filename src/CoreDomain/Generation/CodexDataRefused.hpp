#pragma once

#include <exception>

namespace orvane {

// An app-server answer lacks the expected shape or breaks a value rule.
class CodexDataRefused : public std::exception {
public:
    const char* what() const noexcept override { return "refused Codex data"; }
};

}  // namespace orvane
