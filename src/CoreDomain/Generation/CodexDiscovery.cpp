/*
 * Finds a Codex executable by trying the search path first, then, on macOS, the fixed locations
 * and the known app bundles. Each candidate must resolve to a regular, executable file, and one
 * taken from a bundle must also resolve to a place inside it. A bundle can hold the plain layout
 * or a packaged one, which counts only when its manifest fits the host. File system errors during
 * these checks make a candidate unusable and do not reach the caller.
 */
#include "CoreDomain/Generation/CodexDiscovery.hpp"

#include <algorithm>
#include <set>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Generation/CodexEnvironment.hpp"
#include "CoreDomain/Generation/CodexPaths.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

namespace {

constexpr std::string_view codexPlainSuffix = "Contents/Resources/codex";
constexpr std::string_view codexPackagedSuffix = "Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex";
constexpr std::int64_t codexManifestBytes = 4096;

bool codexEndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// False for a missing field or one that is not a string, so callers need no check of their own.
bool codexHasText(const JSValue* value, std::string_view text) {
    return value != nullptr && value->string() != nullptr && *value->string() == text;
}

}  // namespace

const std::vector<std::string>& CodexDiscovery::appBundles() {
    static const std::vector<std::string> names{"ChatGPT.app", "Codex.app"};
    return names;
}

bool CodexDiscovery::qualifies(const std::string& candidate) const {
    return usable(candidate, std::nullopt).has_value();
}

// Returns the canonical path, but the callers here use it only as a yes or no and keep the path
// they asked about.
std::optional<std::string> CodexDiscovery::usable(const std::string& path,
                                                  const std::optional<std::string>& app) const {
    try {
        const std::string canonical = fileSystem.canonicalPath(path);
        if (app) {
            // Both sides are made canonical so links compare correctly. The closing slash keeps
            // "/Applications/Codex.app-old/codex" from passing as part of
            // "/Applications/Codex.app".
            const std::string folder = fileSystem.canonicalPath(*app) + "/";
            if (canonical.compare(0, folder.size(), folder) != 0) return std::nullopt;
        }
        if (!fileSystem.metadata(canonical).isRegular() || !fileSystem.isExecutable(canonical)) return std::nullopt;
        return canonical;
    } catch (...) {
        return std::nullopt;
    }
}

// The order sets the priority: a usable "codex" on PATH wins over a bundled one.
std::optional<std::string> CodexDiscovery::find() const {
    const std::string* path = host.variable("PATH");
    std::vector<std::string> candidates;
    for (const std::string& directory : CodexEnvironment::searchDirectories(path)) {
        candidates.push_back(CodexPaths::join({directory, "codex"}));
    }
    if (host.isMacOS) candidates.insert(candidates.end(), host.fixedExecutables.begin(), host.fixedExecutables.end());
    for (const std::string& candidate : candidates) {
        if (qualifies(candidate)) return candidate;
    }
    if (!host.isMacOS) return std::nullopt;
    for (const std::string& entry : host.applicationDirectories) {
        for (const std::string& name : appBundles()) {
            for (const std::string& candidate : appCandidates(CodexPaths::join({entry, name}))) {
                if (qualifies(candidate)) return candidate;
            }
        }
    }
    return std::nullopt;
}

// Lists the usable layouts with the plain one first, an order that find and relocated both take as
// preference.
std::vector<std::string> CodexDiscovery::appCandidates(const std::string& app) const {
    std::vector<std::string> out;
    std::string plain = CodexPaths::join({app, codexPlainSuffix});
    if (usable(plain, app)) out.push_back(std::move(plain));
    if (auto found = packaged(app)) out.push_back(std::move(*found));
    return out;
}

std::optional<std::string> CodexDiscovery::packaged(const std::string& app) const {
    const std::string manifest = CodexPaths::join({app, "Contents/Resources/codex-cli", "codex-package.json"});
    std::vector<std::uint8_t> bytes;
    try {
        const CoreFileMetadata metadata = fileSystem.metadata(manifest);
        if (!metadata.isRegular() || metadata.size > codexManifestBytes) return std::nullopt;
        const std::int32_t descriptor = fileSystem.openRead(manifest);
        try {
            // Asks for one byte more than allowed, so a file that grew after the size check is
            // noticed: 4096 bytes pass, 4097 are refused below.
            bytes = fileSystem.read(descriptor, codexManifestBytes + 1);
        } catch (...) {
            // The descriptor is closed here only when reading failed. The normal close stands
            // outside this inner try, so a throwing close is not followed by a second one.
            closeQuietly(fileSystem, descriptor);
            return std::nullopt;
        }
        fileSystem.close(descriptor);
    } catch (...) {
        return std::nullopt;
    }
    if (static_cast<std::int64_t>(bytes.size()) > codexManifestBytes) return std::nullopt;
    // A manifest that starts with a UTF-8 byte order mark is refused before parsing.
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return std::nullopt;
    JSValue value;
    try {
        value = JSValue::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (...) {
        return std::nullopt;
    }
    const JSValue* version = value["layoutVersion"];
    if (value.object() == nullptr || version == nullptr || version->number() != 1.0) return std::nullopt;
    // The manifest must name the host's own architecture, so a package for the other one is not
    // chosen.
    const char* target = host.isArm64 ? "aarch64-apple-darwin" : "x86_64-apple-darwin";
    if (!codexHasText(value["variant"], "codex") || !codexHasText(value["entrypoint"], "bin/codex") ||
        !codexHasText(value["target"], target)) {
        return std::nullopt;
    }
    std::string candidate = CodexPaths::join({app, codexPackagedSuffix});
    // A matching manifest is not enough; the executable it stands for must exist inside the same
    // bundle.
    if (!usable(candidate, app)) return std::nullopt;
    return candidate;
}

// Given an executable path in a known bundle, finds the usable one in that bundle's other layout.
// The given path itself need not exist any more.
std::optional<std::string> CodexDiscovery::relocated(const std::string& path) const {
    if (!host.isMacOS) return std::nullopt;
    std::string app;
    for (const std::string_view suffix : {codexPlainSuffix, codexPackagedSuffix}) {
        // The leading slash makes the match start at a whole path component.
        // "/Applications/Codex.app/Contents/Resources/codex" leaves "/Applications/Codex.app" as
        // the app.
        const std::string tail = "/" + std::string(suffix);
        if (codexEndsWith(path, tail)) {
            app = path.substr(0, path.size() - tail.size());
            break;
        }
    }
    if (app.empty() || app[0] != '/') return std::nullopt;
    const std::string name = app.substr(app.rfind('/') + 1);
    const auto& bundles = appBundles();
    if (std::find(bundles.begin(), bundles.end(), name) == bundles.end()) return std::nullopt;
    for (const std::string& candidate : appCandidates(app)) {
        // The given path is never returned, so a bundle that offers nothing else yields no result.
        if (candidate != path) return candidate;
    }
    return std::nullopt;
}

}  // namespace orvane
