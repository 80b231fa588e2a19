#pragma once

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "CoreDomain/AudioFormats/WebMOpusMuxer.hpp"
#include "support/TempFiles.hpp"

namespace orvane::test {

// Writes a new "microphone.webm"-style file as the recording controller does:
// the header, each finished cluster, then the flushed last one. Packet n is
// stamped n * 20 ms; `packetAt(n)` gives nothing for a packet left out.
// Returns the bytes written.
inline std::int64_t writeRecordedWebM(const std::filesystem::path& path, int count,
                                      const std::function<std::optional<std::vector<std::uint8_t>>(int)>& packetAt) {
    File file(path, O_WRONLY | O_CREAT | O_EXCL);
    std::int64_t at = 0;
    auto append = [&](const std::vector<std::uint8_t>& bytes) {
        file.write(bytes, at);
        at += static_cast<std::int64_t>(bytes.size());
    };
    append(WebMOpusMuxer::header(1, 5, "Orvane"));
    WebMOpusMuxer muxer(2000);
    for (int n = 0; n < count; ++n) {
        const auto packet = packetAt(n);
        if (!packet) continue;
        if (auto done = muxer.append(*packet, std::int64_t{n} * 20)) append(*done);
    }
    if (auto last = muxer.flush()) append(*last);
    return at;
}

}  // namespace orvane::test
