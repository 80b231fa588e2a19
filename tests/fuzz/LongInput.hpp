#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::fuzz {

// The largest frame the core reads.
inline constexpr std::size_t kFrameBytes = 4u << 20;

// libFuzzer keeps inputs short, so faults of size (long texts, large
// outputs, many members, regrowth) stay out of reach. About one input in
// 256, chosen by a hash of its bytes so that a finding replays, is also run
// grown to nearly a whole frame: repeated as the elements of one array, or as
// the members of one object whose keys are precomposed, decomposed (so
// canonically repeated) and ASCII in turn, then one long text, and the rest
// of the frame white space. Repeats and text are capped so that a grown run
// takes about a second under the sanitizers, not minutes.
inline std::optional<std::string> grownInput(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > 4096) return std::nullopt;
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : bytes) hash = (hash ^ c) * 16777619u;
    if ((hash >> 24) != 0x5A) return std::nullopt;
    const bool asObject = (hash >> 16) & 1;
    static constexpr std::string_view prefixes[] = {"\xC3\xA9", "e\xCC\x81", "x"};
    constexpr std::size_t maximumRepeats = 1024;
    std::string out;
    out.reserve(kFrameBytes);
    out += asObject ? '{' : '[';
    for (std::size_t i = 0; i < maximumRepeats; ++i) {
        std::string member;
        if (asObject) {
            member += '"';
            member += prefixes[i % 3];
            member += std::to_string(i / 3);
            member += "\":";
        }
        member += bytes;
        if (out.size() + member.size() + 2 > kFrameBytes) break;
        if (i > 0) out += ',';
        out += member;
    }
    // A long text with a multi-byte character and an escape now and then.
    constexpr std::size_t longText = 256u << 10;
    const std::string_view head = asObject ? ",\"~\":\"" : ",\"";
    if (out.size() + head.size() + longText + 2 < kFrameBytes) {
        out += head;
        static constexpr std::string_view piece = "long text \xC3\xA9 \\n ";
        const std::size_t end = out.size() + longText;
        while (out.size() + piece.size() < end) out += piece;
        out += '"';
    }
    out.append(kFrameBytes - 1 - out.size(), ' ');
    out += asObject ? '}' : ']';
    return out;
}

}  // namespace orvane::fuzz
