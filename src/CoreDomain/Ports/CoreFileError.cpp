#include "CoreDomain/Ports/CoreFileError.hpp"

#include <cerrno>

namespace orvane {

CoreFileError CoreFileError::fromErrno(int errorNumber) noexcept {
    switch (errorNumber) {
        case ENOENT:
            return CoreFileError(notFound);
        case EEXIST:
            return CoreFileError(exists);
        case EPERM:
        case EACCES:
            return CoreFileError(denied);
        case ENOSPC:
            return CoreFileError(noSpace);
        case EDQUOT:
            return CoreFileError(quotaExceeded);
        case EROFS:
            return CoreFileError(readOnly);
        default:
            return CoreFileError(unavailable);
    }
}

const char* CoreFileError::what() const noexcept { return coreFileErrorName(code_); }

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
