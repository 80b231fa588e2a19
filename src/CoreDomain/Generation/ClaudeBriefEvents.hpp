#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// Reads the stream-json events of one Claude brief run as they arrive and
// folds them, once the run ended, into a completed step with a validated
// extraction or an incomplete step; never a partial extraction. `push` runs
// on the run's delivery thread, `finish` afterwards on the operation's
// thread; the two never overlap.
class ClaudeBriefEvents {
public:
    static constexpr std::int64_t maximumBytes = 1'048'576;
    static constexpr std::int64_t maximumLineBytes = 262'144;
    static constexpr std::int64_t maximumEvents = 4'096;
    static constexpr const char* invalidMessage =
        "Claude returned an invalid response. No completed brief was accepted.";
    static constexpr const char* incompleteWarning =
        "Claude did not return a completed brief with valid transcript references. Your transcript is unchanged. "
        "Retry the brief.";

    // Throws GenerationProviderError; every later call then fails.
    void push(std::string_view chunk);
    // The step result; throws GenerationProviderError.
    JSValue finish(std::optional<std::int32_t> status, const JSValue& prepared, const std::string& version);

private:
    void consume(std::string_view line);
    [[noreturn]] void reject();

    std::string buffer_;
    // Where the search for the next line feed resumes in buffer_.
    std::size_t scanned_ = 0;
    std::int64_t bytes_ = 0;
    std::int64_t events_ = 0;
    bool rejected_ = false;
    bool ended_ = false;
    std::optional<std::string> session_;
    std::optional<std::string> model_;
    std::optional<std::string> primaryModel_;
    std::optional<JSObject> terminal_;
};

}  // namespace orvane
