#include "orvane-core/ProfilePreparation.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "CoreJS/JSValue.hpp"

namespace orvane {

namespace {

struct PreparationFailed {};

bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// A folder (not a link to one) owned by this user.
bool isOwnFolder(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

std::string canonical(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) throw PreparationFailed();
    return resolved.get();
}

std::string prepare(const std::string& appData) {
    if (appData.empty() || appData.front() != '/' || !isOwnFolder(appData)) throw PreparationFailed();
    const std::string root = canonical(appData);
    // An older desktop profile, or a migration left half done, needs the
    // migration; a fresh folder here would hide the user's data.
    if (exists(root + "/@plenarwick/desktop") || exists(root + "/.orvane-profile-migration.json"))
        throw PreparationFailed();
    const std::string profile = root + "/Orvane";
    if (::mkdir(profile.c_str(), 0700) != 0 && errno != EEXIST) throw PreparationFailed();
    if (!isOwnFolder(profile)) throw PreparationFailed();
    return profile;
}

}  // namespace

std::optional<std::string> ProfilePreparation::appData(const std::vector<std::string>& arguments) {
    if (arguments.size() == 3 && arguments[0] == "--prepare-profile" && arguments[1] == "--app-data")
        return arguments[2];
    return std::nullopt;
}

ProfilePreparation::Outcome ProfilePreparation::run(const std::string& appData) {
    try {
        std::string profile = prepare(appData);
        JSValue line(JSObject{{"profile", JSValue(std::move(profile))}, {"returningProfile", JSValue(false)}});
        return {line.compact(), 0};
    } catch (...) {
        // The message needs no escaping.
        return {std::string(R"({"message":")") + failureMessage + "\"}", 1};
    }
}

}  // namespace orvane
