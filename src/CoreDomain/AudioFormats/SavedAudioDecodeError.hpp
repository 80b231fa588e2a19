/*
 * Pairs a failure category with a sentence for the user, so that callers can branch on the code
 * and show the message.
 */
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace orvane {

// The saved-audio decoder's own failure. It carries no RPC code: every caller
// turns it into its own error.
struct SavedAudioDecodeError : std::exception {
    enum class Code { sourceInitFailed, sourceReadFailed, decodeFailed, timingInvalid };

    SavedAudioDecodeError(Code code, std::string message) : code(code), message(std::move(message)) {}

    // Gives each code a stable text form. The switch has no default, and the return after it
    // covers a value outside the enumerators.
    static std::string_view rawValue(Code code) {
        switch (code) {
            case Code::sourceInitFailed:
                return "source-init-failed";
            case Code::sourceReadFailed:
                return "source-read-failed";
            case Code::decodeFailed:
                return "decode-failed";
            case Code::timingInvalid:
                return "timing-invalid";
        }
        return "";
    }

    // The pointer belongs to message, so it is valid only while this object lives and message is
    // unchanged.
    const char* what() const noexcept override { return message.c_str(); }

    friend bool operator==(const SavedAudioDecodeError& a, const SavedAudioDecodeError& b) {
        return a.code == b.code && a.message == b.message;
    }

    Code code;
    std::string message;
};

}  // namespace orvane
