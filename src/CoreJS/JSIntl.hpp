#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace orvane {

// Collation and segmentation through ICU with the locale "en", as the
// renderer's Intl.Collator("en") and Intl.Segmenter("en") give them.
namespace JSIntl {

// ICU, one of its entry points, the collator or a break iterator cannot be had.
struct Unavailable : std::runtime_error {
    Unavailable() : std::runtime_error("ICU is unavailable") {}
};

struct Segment {
    std::int64_t start = 0;  // UTF-16 offset of the first unit
    std::int64_t end = 0;    // UTF-16 offset just past the last unit
    bool isWordLike = false;

    bool operator==(const Segment&) const = default;
};

// ICU's break-iterator kinds.
inline constexpr std::int32_t characterBreak = 0;
inline constexpr std::int32_t wordBreak = 1;

// Intl.Collator("en").compare: -1, 0 or 1. Throws Unavailable.
int compare(std::string_view a, std::string_view b);

// The segments of the text for the kind; empty for an empty text. Throws
// Unavailable.
std::vector<Segment> segments(std::u16string_view text, std::int32_t kind);

// UTF-16 offsets where grapheme clusters start. Throws Unavailable.
std::vector<std::int64_t> graphemeStarts(std::u16string_view text);

// Where the ICU entry points are looked up, by their unversioned names
// ("ubrk_open", ..., "ucol_strcoll"); a null result means the entry is missing.
using SymbolLookup = void* (*)(const char* name);

// Replaces the process library by one loaded through lookup, so that tests can
// make ICU or one of its entry points unavailable; null restores the system's.
void setSymbolLookupForTesting(SymbolLookup lookup);

}  // namespace JSIntl
}  // namespace orvane
