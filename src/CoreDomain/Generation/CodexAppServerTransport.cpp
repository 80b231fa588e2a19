/*
 * Decides whether a child process request may be launched at all, before any process exists.
 * CodexConnection::run calls valid with the complete command line and turns a false answer into an
 * invalidRequest error. The check has no side effects and stops at the first limit that is
 * exceeded.
 */
#include "CoreDomain/Generation/CodexAppServerTransport.hpp"

#include <cmath>
#include <string_view>

#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

namespace {

constexpr std::int64_t maximumPathUnits = 4096;
constexpr std::size_t maximumArguments = 256;
constexpr std::int64_t maximumArgumentUnits = 65'536;
constexpr std::size_t maximumCommandBytes = 131'072;

bool hasNul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

// Paths must be absolute. An embedded NUL is refused because C-style system calls end a string
// there and would see a shorter path.
bool validPath(std::string_view path) {
    return !path.empty() && path.front() == '/' && !hasNul(path) && JSText::length(path) <= maximumPathUnits;
}

bool validName(std::string_view name) noexcept {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool CodexAppServerTransport::valid(const ChildProcessRequest& request, double timeoutSeconds,
                                    std::int64_t maximumStdoutBytes, std::int64_t maximumStderrBytes) {
    if (!validPath(request.executable) || !validPath(request.directory)) return false;
    // The switches that withRuntime appends count here too: each MCP server uses two of the 256
    // places.
    if (request.arguments.size() > maximumArguments) return false;
    std::size_t argumentBytes = 0;
    for (const std::string& argument : request.arguments) {
        if (hasNul(argument) || JSText::length(argument) > maximumArgumentUnits) return false;
        argumentBytes += argument.size();
    }
    if (argumentBytes > maximumCommandBytes) return false;
    JSObject environment;
    for (const auto& [name, value] : request.environment) {
        if (!validName(name) || hasNul(value)) return false;
        try {
            environment.set(name, JSValue(value));
        } catch (const JSValue::InvalidText&) {
            return false;
        }
    }
    // The size is taken from the compact JSON text, so names, quotes and separators count towards
    // the 131072 bytes along with the values.
    if (JSValue(std::move(environment)).compact().size() > maximumCommandBytes) return false;
    // Written so that a time-out that is not a number fails too.
    const double milliseconds = timeoutSeconds * 1000;
    // Only whole milliseconds from 1 to 600000 pass: 30 s gives 30000 and is accepted, 0.0015 s
    // gives 1.5 and is refused.
    if (!(milliseconds >= 1 && milliseconds <= 600'000) || std::floor(milliseconds) != milliseconds) return false;
    return maximumStdoutBytes >= 1 && maximumStdoutBytes <= maximumStdoutLimit && maximumStderrBytes >= 1 &&
           maximumStderrBytes <= maximumStderrLimit;
}

}  // namespace orvane
