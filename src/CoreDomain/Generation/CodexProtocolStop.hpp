#pragma once

#include <exception>
#include <string>

namespace orvane {

// Ends a Codex app-server conversation with a kebab-case failure code.
class CodexProtocolStop : public std::exception {
public:
    explicit CodexProtocolStop(std::string code) : code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }
    const char* what() const noexcept override { return code_.c_str(); }

    friend bool operator==(const CodexProtocolStop& a, const CodexProtocolStop& b) { return a.code_ == b.code_; }

private:
    std::string code_;
};

}  // namespace orvane
