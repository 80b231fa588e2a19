#include "CoreDomain/Generation/UTF8Stream.hpp"

#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace utf8stream_detail {

// The range the second byte of a sequence must fall in, by lead byte.
struct SecondByte {
    unsigned char low;
    unsigned char high;
};
inline SecondByte secondByteRange(unsigned char lead) noexcept {
    switch (lead) {
        case 0xE0:
            return {0xA0, 0xBF};
        case 0xED:
            return {0x80, 0x9F};
        case 0xF0:
            return {0x90, 0xBF};
        case 0xF4:
            return {0x80, 0x8F};
        default:
            return {0x80, 0xBF};
    }
}

// Sequence length by lead byte; 0 for a byte that cannot lead.
inline std::size_t sequenceLength(unsigned char lead) noexcept {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// How many bytes from `at` belong to a well-formed prefix of the sequence
// led there (at least 1 for a valid lead), and the full length it needs.
inline std::size_t wellFormedPrefix(std::string_view bytes, std::size_t at, std::size_t needed) noexcept {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t taken = 1;
    while (taken < needed && at + taken < bytes.size()) {
        const auto next = static_cast<unsigned char>(bytes[at + taken]);
        const SecondByte range = taken == 1 ? secondByteRange(lead) : SecondByte{0x80, 0xBF};
        if (next < range.low || next > range.high) break;
        ++taken;
    }
    return taken;
}

}  // namespace utf8stream_detail

namespace UTF8Stream {

std::optional<std::size_t> pendingTail(std::string_view bytes) noexcept {
    using namespace utf8stream_detail;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t needed = sequenceLength(static_cast<unsigned char>(bytes[at]));
        if (needed == 0) return std::nullopt;
        const std::size_t taken = wellFormedPrefix(bytes, at, needed);
        if (taken == needed) {
            at += taken;
            continue;
        }
        // Only an unfinished sequence at the very end is valid.
        if (at + taken == bytes.size()) return taken;
        return std::nullopt;
    }
    return 0;
}

void appendDecoded(std::string& out, std::string_view bytes) {
    using namespace utf8stream_detail;
    // Well-formed text, the usual case, is copied whole.
    if (isValidUTF8(bytes)) {
        out.append(bytes);
        return;
    }
    std::size_t at = 0;
    std::size_t runStart = 0;
    while (at < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        if (lead < 0x80) {
            ++at;
            continue;
        }
        const std::size_t needed = sequenceLength(lead);
        const std::size_t taken = needed == 0 ? 1 : wellFormedPrefix(bytes, at, needed);
        if (needed != 0 && taken == needed) {
            at += taken;
            continue;
        }
        out.append(bytes.substr(runStart, at - runStart));
        appendUTF8(out, 0xFFFD);
        at += taken;
        runStart = at;
    }
    out.append(bytes.substr(runStart));
}

std::string Decoder::write(std::string_view chunk) {
    std::string joined;
    std::string_view data = chunk;
    if (!held_.empty()) {
        joined = held_;
        joined.append(chunk);
        data = joined;
    }
    // The incomplete tail: a lead byte among the last three whose sequence
    // is longer than what follows it, and a valid beginning.
    std::size_t tail = 0;
    for (std::size_t back = 1; back <= 3 && back <= data.size(); ++back) {
        const auto byte = static_cast<unsigned char>(data[data.size() - back]);
        if (byte >= 0x80 && byte <= 0xBF) continue;
        const std::size_t needed = utf8stream_detail::sequenceLength(byte);
        if (needed > back) {
            if (const auto pending = pendingTail(data.substr(data.size() - back)); pending && *pending == back) {
                tail = back;
            }
        }
        break;
    }
    std::string out;
    out.reserve(data.size());
    appendDecoded(out, data.substr(0, data.size() - tail));
    held_.assign(data.substr(data.size() - tail));
    return out;
}

std::string Decoder::end() {
    std::string out;
    appendDecoded(out, held_);
    held_.clear();
    return out;
}

}  // namespace UTF8Stream
}  // namespace orvane
