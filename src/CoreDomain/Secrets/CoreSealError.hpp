#pragma once

#include <exception>

namespace orvane {

// The one failure of the sealer. `unavailable`: no key can be had, or sealing
// failed. `unreadable`: the blob is not ours, is damaged, or was sealed for
// another purpose or under another key. It carries no detail on purpose, so a
// failure can never leak a secret into a message.
class CoreSealError : public std::exception {
public:
    enum class Code { unavailable, unreadable };
    static constexpr Code unavailable = Code::unavailable;
    static constexpr Code unreadable = Code::unreadable;

    explicit CoreSealError(Code code) noexcept : code_(code) {}

    Code code() const noexcept { return code_; }
    const char* what() const noexcept override;

    friend bool operator==(const CoreSealError& a, const CoreSealError& b) noexcept { return a.code_ == b.code_; }

private:
    Code code_;
};

}  // namespace orvane
