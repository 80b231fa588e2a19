/*
 * Recognises the preparation command line and turns one prepareProfile call into a JSON line and
 * an exit status. The folder returned by appData is what run expects, and run reports each failure
 * through its Outcome.
 */
#include "CoreDomain/ProfileMigration/ProfilePreparation.hpp"

#include "CoreDomain/ProfileMigration/DesktopProfileMigration.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

namespace preparation_detail {

// Going through JSValue escapes quotes and control characters in the message.
std::string messageLine(const std::string& message) {
    return JSValue(JSObject{{"message", JSValue(message)}}).compact();
}

}  // namespace preparation_detail

std::optional<std::string> ProfilePreparation::appData(const std::vector<std::string>& arguments) {
    // The size is tested first, so the indexing below stays in range.
    if (arguments.size() == 3 && arguments[0] == "--prepare-profile" && arguments[1] == "--app-data")
        return arguments[2];
    return std::nullopt;
}

ProfilePreparation::Outcome ProfilePreparation::run(const std::string& appData,
                                                    const DesktopProfileMigration& migration) noexcept {
    using preparation_detail::messageLine;
    try {
        // The inner handlers allocate while building their message and can throw themselves; the
        // outer one catches that, since an exception leaving a noexcept function ends the process.
        try {
            const DesktopProfile profile = migration.prepareProfile(appData);
            return {
                JSValue(JSObject{{"profile", JSValue(profile.path)}, {"returningProfile", JSValue(profile.returning)}})
                    .compact(),
                0};
        } catch (const DesktopProfileMigrationError& error) {
            return {messageLine(error.message), 1};
        } catch (...) {
            return {messageLine(DesktopProfileMigrationError::failure().message), 1};
        }
    } catch (...) {
        // Only printing the message itself can get here (memory).
        return {"{\"message\":\"\"}", 1};
    }
}

}  // namespace orvane
