// The two readers of what the shell forwards on a playback request: the Range
// header of "playback.serve" and the capability URL a grant handed out. Each
// must end in time linear in its input and agree both ways with a plain model
// of the rules: a range it accepts lies inside the file and says what the
// header says, a URL it accepts is exactly one a grant could have printed.
//
// Input: one byte choosing how the file size is made, the bytes of the size
// where that choice needs them, then the text given to both readers. About
// one input in 256 is also run grown to a whole 4 MiB frame.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "fuzz/FuzzCheck.hpp"
#include "fuzz/LongInput.hpp"

using namespace orvane;
using orvane::fuzz::require;

namespace {

constexpr std::int64_t kLargestPosition = 9007199254740991;  // 2^53 - 1

bool playbackFuzzDigits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The value of a digit run, or nothing above 2^53 - 1 (leading zeros allowed).
std::optional<std::int64_t> playbackFuzzValue(std::string_view digits) {
    std::int64_t value = 0;
    for (char c : digits) {
        if (value > (kLargestPosition - (c - '0')) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<MeetingAudioStore::ByteRange> playbackFuzzRangeModel(const std::optional<std::string>& range,
                                                                   std::int64_t size) {
    if (size < 1 || size > kLargestPosition) return std::nullopt;
    if (!range) return MeetingAudioStore::ByteRange{0, size - 1, false};
    // Anything but ASCII is refused below, so bytes count as UTF-16 units here.
    if (range->size() > 100 || !range->starts_with("bytes=")) return std::nullopt;
    const std::string_view rest = std::string_view(*range).substr(6);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first = rest.substr(0, dash), second = rest.substr(dash + 1);
    if (!playbackFuzzDigits(first) || !playbackFuzzDigits(second)) return std::nullopt;
    const auto start = playbackFuzzValue(first), last = playbackFuzzValue(second);
    if (!start || !last) return std::nullopt;
    if (!first.empty()) {
        if (*start >= size) return std::nullopt;
        if (second.empty()) return MeetingAudioStore::ByteRange{*start, size - 1, true};
        if (*last < *start) return std::nullopt;
        return MeetingAudioStore::ByteRange{*start, std::min(*last, size - 1), true};
    }
    if (second.empty() || *last < 1) return std::nullopt;
    return MeetingAudioStore::ByteRange{std::max<std::int64_t>(0, size - *last), size - 1, true};
}

bool playbackFuzzURLModel(std::string_view url) {
    constexpr std::string_view prefix = "orvane-audio://meeting/";
    if (!url.starts_with(prefix)) return false;
    url.remove_prefix(prefix.size());
    std::size_t id = 0;
    while (id < url.size() && (url[id] == '-' || (url[id] >= '0' && url[id] <= '9') ||
                               (url[id] >= 'a' && url[id] <= 'f') || (url[id] >= 'A' && url[id] <= 'F'))) {
        ++id;
    }
    if (id == 0) return false;
    url.remove_prefix(id);
    if (url.starts_with("/microphone?token=")) {
        url.remove_prefix(18);
    } else if (url.starts_with("/system-audio?token=")) {
        url.remove_prefix(20);
    } else {
        return false;
    }
    if (url.size() != 64) return false;
    for (char c : url) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void playbackFuzzCheck(const std::string& text, std::int64_t size) {
    const std::optional<std::string> range(text);
    const auto parsed = MeetingAudioStore::parseByteRange(range, size);
    const auto expected = playbackFuzzRangeModel(range, size);
    require(parsed.has_value() == expected.has_value(), "a range is accepted exactly when the rules accept it",
            text.substr(0, 200));
    if (parsed) {
        require(*parsed == *expected, "an accepted range means what the header says", text.substr(0, 200));
        require(parsed->partial && 0 <= parsed->start && parsed->start <= parsed->end && parsed->end < size,
                "an accepted range lies inside the file");
    }
    const auto whole = MeetingAudioStore::parseByteRange(std::nullopt, size);
    require(whole == playbackFuzzRangeModel(std::nullopt, size), "no range covers the whole file, not as partial");

    const auto capability = MeetingAudioStore::capability(text);
    require(capability.has_value() == playbackFuzzURLModel(text), "a URL is accepted exactly when the rules accept it",
            text.substr(0, 200));
    if (capability) {
        require(std::string("orvane-audio://meeting/") + capability->meetingId + "/" + capability->source +
                        "?token=" + capability->token ==
                    text,
                "an accepted URL is made of exactly its pieces", text.substr(0, 200));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t used = 1;
    std::int64_t fileSize = 1000;
    const auto take = [&](std::size_t count) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < count && used < size; ++i, ++used) value |= std::uint64_t{data[used]} << (8 * i);
        return value;
    };
    switch (data[0] & 3) {
        case 0:
            break;  // the 1,000-byte file of the serving table
        case 1:
            fileSize = static_cast<std::int64_t>(take(2));
            break;
        case 2:
            fileSize = kLargestPosition + 1 - static_cast<std::int64_t>(take(1));
            break;
        default:
            fileSize = static_cast<std::int64_t>(take(8));
            break;
    }
    const std::string text(reinterpret_cast<const char*>(data) + used, size - used);
    playbackFuzzCheck(text, fileSize);

    // A whole frame of the text over and over, as a header and after the URL prefix.
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    if (size <= 4096 && (hash >> 24) == 0x5A) {
        std::string repeated;
        repeated.reserve(fuzz::kFrameBytes);
        while (!text.empty() && repeated.size() + text.size() <= fuzz::kFrameBytes) repeated += text;
        playbackFuzzCheck("bytes=" + repeated, fileSize);
        playbackFuzzCheck("orvane-audio://meeting/" + repeated, fileSize);
    }
    return 0;
}
