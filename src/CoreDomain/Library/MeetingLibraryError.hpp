#pragma once

#include <exception>
#include <string>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The one error the meeting library lets out, always with code -32000.
class MeetingLibraryError : public CoreRPCFailure {
public:
    explicit MeetingLibraryError(std::string message) : CoreRPCFailure(std::move(message), -32000) {}

    static MeetingLibraryError generic();
    static MeetingLibraryError invalidRequest();

    // Library errors are kept; file-system failures get the storage texts the
    // user can act on; anything else becomes the generic text.
    static MeetingLibraryError storage(const std::exception_ptr& error);

    friend bool operator==(const MeetingLibraryError& a, const MeetingLibraryError& b) {
        return a.message() == b.message();
    }
};

}  // namespace orvane
