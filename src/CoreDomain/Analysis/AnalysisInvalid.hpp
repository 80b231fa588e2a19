#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace orvane {

// The failure of request planning and of every companion-result check: a
// sentence for the user, a machine code for result checks, and whether the
// result's identity members had already been accepted.
class AnalysisInvalid : public std::exception {
public:
    explicit AnalysisInvalid(std::string message, std::optional<std::string> code = std::nullopt,
                             bool identityValidated = false)
        : message_(std::move(message)), code_(std::move(code)), identityValidated_(identityValidated) {}

    const std::string& message() const noexcept { return message_; }
    const std::optional<std::string>& code() const noexcept { return code_; }
    bool identityValidated() const noexcept { return identityValidated_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const AnalysisInvalid& a, const AnalysisInvalid& b) noexcept {
        return a.message_ == b.message_ && a.code_ == b.code_ && a.identityValidated_ == b.identityValidated_;
    }

private:
    std::string message_;
    std::optional<std::string> code_;
    bool identityValidated_;
};

}  // namespace orvane
