#pragma once

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orvane {

// Where an attempt failed and the code recorded for it.
struct AnalysisFailure {
    std::string stage;
    std::string code;

    // The rule of the category and chapter attempts: a result check's own
    // refusal (its message and one of its codes) is recorded with its code,
    // under "validate_response" when it arose at "provider"; a failed run or
    // unreadable output as the provider reported it; anything else as
    // "unexpected_error" at the given stage.
    static AnalysisFailure ofResultCheck(const std::exception& error, const std::string& stage,
                                         std::string_view checkMessage, std::initializer_list<std::string_view> codes);

    friend bool operator==(const AnalysisFailure&, const AnalysisFailure&) = default;
};

}  // namespace orvane
