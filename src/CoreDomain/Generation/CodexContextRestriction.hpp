#pragma once

#include <exception>
#include <string>

namespace orvane {

// A lock-down rule of the Codex session is broken; the code names the rule.
class CodexContextRestriction : public std::exception {
public:
    explicit CodexContextRestriction(std::string code) : code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }
    const char* what() const noexcept override { return code_.c_str(); }

    friend bool operator==(const CodexContextRestriction& a, const CodexContextRestriction& b) {
        return a.code_ == b.code_;
    }

private:
    std::string code_;
};

}  // namespace orvane
