/*
 * Finds and reads data files kept in a bundle folder beside the running executable. A lookup
 * resolves the executable, then the bundle, then the file in it, and reports a failure at any of
 * these steps as the same missing-schema error. Reading builds on the lookup, and the default
 * appearance is parsed and decoded from text read this way.
 */
#include "CoreProtocol/ProtocolResources.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "CoreProtocol/WireTypes.hpp"

namespace orvane {

namespace {

constexpr std::string_view bundleName = "OrvaneCore_CoreProtocol.bundle";

std::filesystem::path executablePath() {
    // The error-code overload keeps a filesystem exception from escaping, so callers see one kind
    // of lookup error.
    std::error_code error;
    std::filesystem::path path = std::filesystem::canonical("/proc/self/exe", error);
    if (error) throw WireValidationError(WireValidationError::missingSchema);
    return path;
}

}  // namespace

std::filesystem::path protocolResource(std::string_view name, std::string_view extension) {
    std::filesystem::path executable = executablePath();
    // The core and any other host (a test runner) both keep the bundle in
    // their own folder: there are no separate resource folders here.
    std::filesystem::path bundle = executable.parent_path() / bundleName;
    // Passed to both checks so that a path that cannot be examined counts as absent instead of
    // throwing; its value is not read.
    std::error_code error;
    if (!std::filesystem::is_directory(bundle, error)) throw WireValidationError(WireValidationError::missingSchema);
    std::filesystem::path resource = bundle / (std::string(name) + "." + std::string(extension));
    if (!std::filesystem::is_regular_file(resource, error)) {
        throw WireValidationError(WireValidationError::missingSchema);
    }
    return resource;
}

std::string protocolResourceText(std::string_view name, std::string_view extension) {
    std::filesystem::path path = protocolResource(name, extension);
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    std::ostringstream text;
    // An empty file inserts nothing, which marks the string stream as failed but not the file, so
    // the result is an empty string.
    text << file.rdbuf();
    if (file.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    return std::move(text).str();
}

Appearance defaultAppearance() {
    return Appearance::decode(JSONValue::parse(protocolResourceText("default-appearance", "json")));
}

}  // namespace orvane
