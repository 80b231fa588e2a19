#pragma once

#include <string>
#include <vector>

namespace orvane {

// One admitted build of the relay executable.
struct MeetChromeRelayBuild {
    // Digest of the whole file: 64 lower-case hexadecimal digits.
    std::string sha256;
    // Its code-signing code-directory hash: 40 lower-case hexadecimal digits.
    std::string codeDirectoryHash;

    // The shipped configuration admits no build.
    static const std::vector<MeetChromeRelayBuild>& production();

    friend bool operator==(const MeetChromeRelayBuild&, const MeetChromeRelayBuild&) = default;
};

}  // namespace orvane
