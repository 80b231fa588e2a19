#pragma once

#include <exception>
#include <string>
#include <utility>

namespace orvane {

// A companion run that failed, or whose output could not be used: where
// ("provider", "parse_response", "validate_response") and why.
class AnalysisProviderError : public std::exception {
public:
    AnalysisProviderError(std::string stage, std::string code) : stage_(std::move(stage)), code_(std::move(code)) {}

    const std::string& stage() const noexcept { return stage_; }
    const std::string& code() const noexcept { return code_; }
    const char* what() const noexcept override { return code_.c_str(); }

    friend bool operator==(const AnalysisProviderError& a, const AnalysisProviderError& b) noexcept {
        return a.stage_ == b.stage_ && a.code_ == b.code_;
    }

private:
    std::string stage_;
    std::string code_;
};

}  // namespace orvane
