#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Analysis/AnalysisPlatform.hpp"

namespace orvane {

// The host facts Codex discovery and runs need, gathered once at start-up.
struct CodexHost {
    // Decides the macOS-only lookups: the fixed paths and the application bundles.
    bool isMacOS = false;
    bool isArm64 = false;
    // The desktop platform this build supports; Codex operations are refused
    // elsewhere.
    bool supportedDesktop = false;
    std::map<std::string, std::string> environment;
    std::vector<std::string> fixedExecutables;
    std::vector<std::string> applicationDirectories;

    // HOME when present and not empty, else homeDirectory, decides the
    // user's applications folder.
    static CodexHost standard(const AnalysisPlatform& platform, std::map<std::string, std::string> environment,
                              std::string_view homeDirectory);

    // The first non-empty TMPDIR, TMP, TEMP, else "/tmp"; one final "/" of a
    // longer text dropped.
    std::string temporaryDirectory() const;

    // The value of a variable, or nullptr.
    const std::string* variable(std::string_view name) const;
};

// Whether this build runs on a desktop platform the AI tools support.
inline constexpr bool buildSupportsDesktopTools =
#if defined(__linux__) || defined(__APPLE__)
    true;
#else
    false;
#endif

}  // namespace orvane
