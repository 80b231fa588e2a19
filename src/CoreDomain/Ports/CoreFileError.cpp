/*
 * Sorts system error numbers into the few cases of the port and gives both their printable names.
 * Several numbers share a case, so an error keeps its number beside the case, and mayPass needs
 * both: EIO becomes `unavailable` like many others, and only the number marks it as passing. An
 * error built straight from a case has number 0 and is judged by its case alone.
 */
#include "CoreDomain/Ports/CoreFileError.hpp"

#include <cerrno>
#include <cstring>

namespace orvane {

namespace {

CoreFileError::Code codeOf(int errorNumber) noexcept {
    switch (errorNumber) {
        case ENOENT:
            return CoreFileError::notFound;
        case EEXIST:
            return CoreFileError::exists;
        case EPERM:
        case EACCES:
            return CoreFileError::denied;
        case ENOSPC:
            return CoreFileError::noSpace;
        case EDQUOT:
            return CoreFileError::quotaExceeded;
        case EROFS:
            return CoreFileError::readOnly;
        default:
            return CoreFileError::unavailable;
    }
}

}  // namespace

CoreFileError CoreFileError::fromErrno(int errorNumber) noexcept {
    CoreFileError error(codeOf(errorNumber));
    // The constructor takes only a case, so the number is filled in afterwards; EPERM and EACCES,
    // both `denied`, stay distinguishable in the log.
    error.errorNumber_ = errorNumber;
    return error;
}

const char* CoreFileError::errorNumberName() const noexcept {
    // The lookup gives null for a number it does not know, and that too ends as the empty string,
    // so callers never get null.
    const char* name = errorNumber_ != 0 ? ::strerrorname_np(errorNumber_) : nullptr;
    return name != nullptr ? name : "";
}

const char* CoreFileError::what() const noexcept { return coreFileErrorName(code_); }

bool CoreFileError::mayPass() const noexcept {
    // Decided by case, so a `noSpace` raised without a system number counts as well.
    if (code_ == noSpace || code_ == quotaExceeded) return true;
    switch (errorNumber_) {
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case EIO:
            return true;
        default:
            return false;
    }
}

const char* coreFileErrorName(CoreFileError::Code code) noexcept {
    switch (code) {
        case CoreFileError::notFound:
            return "notFound";
        case CoreFileError::exists:
            return "exists";
        case CoreFileError::unavailable:
            return "unavailable";
        case CoreFileError::denied:
            return "denied";
        case CoreFileError::noSpace:
            return "noSpace";
        case CoreFileError::quotaExceeded:
            return "quotaExceeded";
        case CoreFileError::readOnly:
            return "readOnly";
    }
    return "unavailable";
}

}  // namespace orvane
