#pragma once

#include <exception>

namespace orvane {

// The one failure of the file-system ports. It carries the case, and the
// system's error number where one was mapped, for the log only; each caller
// words its own user-facing failure.
class CoreFileError : public std::exception {
public:
    enum class Code { notFound, exists, unavailable, denied, noSpace, quotaExceeded, readOnly };
    // Callers write CoreFileError::notFound, as with the plain case names.
    // (Not `using enum`: g++ 12 crashes on it inside templates.)
    static constexpr Code notFound = Code::notFound;
    static constexpr Code exists = Code::exists;
    static constexpr Code unavailable = Code::unavailable;
    static constexpr Code denied = Code::denied;
    static constexpr Code noSpace = Code::noSpace;
    static constexpr Code quotaExceeded = Code::quotaExceeded;
    static constexpr Code readOnly = Code::readOnly;

    explicit CoreFileError(Code code) noexcept : code_(code) {}

    // Maps a system error number; anything without a case of its own is `unavailable`.
    static CoreFileError fromErrno(int errorNumber) noexcept;

    Code code() const noexcept { return code_; }
    // The system error number it was made from, 0 when none.
    int errorNumber() const noexcept { return errorNumber_; }
    // Its symbolic name ("EIO"), empty when there is none.
    const char* errorNumberName() const noexcept;
    const char* what() const noexcept override;
    // A failure that may pass without a change to the files: a full disk or
    // quota, too many open files, too little memory, a disk's passing fault.
    bool mayPass() const noexcept;

    friend bool operator==(const CoreFileError& a, const CoreFileError& b) noexcept { return a.code_ == b.code_; }

private:
    Code code_;
    int errorNumber_ = 0;
};

const char* coreFileErrorName(CoreFileError::Code code) noexcept;

}  // namespace orvane
