#pragma once

#include <exception>
#include <string>

namespace orvane {

// Every failure of the migration reaches the shell as one of three messages.
class DesktopProfileMigrationError : public std::exception {
public:
    explicit DesktopProfileMigrationError(std::string message) : message(std::move(message)) {}

    static DesktopProfileMigrationError failure();
    static DesktopProfileMigrationError busy();
    static DesktopProfileMigrationError processCheck();

    const char* what() const noexcept override { return message.c_str(); }
    friend bool operator==(const DesktopProfileMigrationError& a, const DesktopProfileMigrationError& b) {
        return a.message == b.message;
    }

    std::string message;
};

}  // namespace orvane
