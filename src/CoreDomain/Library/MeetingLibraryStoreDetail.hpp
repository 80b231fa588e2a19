/*
 * Gives the store's source files their shared error texts, one helper that throws such a text as a
 * MeetingLibraryError, and two small readers for raw bytes and transcript segments.
 */
#pragma once

// Small helpers shared by the store's source files; not for other areas.

#include <span>
#include <string>
#include <string_view>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Library/MeetingLibraryError.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane::library_store_detail {

inline constexpr std::string_view kInvalidMeeting = "Invalid meeting identifier.";
inline constexpr std::string_view kOutsideLibrary = "Choose a meeting inside the Orvane library.";
inline constexpr std::string_view kChanged = "The meeting changed while renaming. Reload it and try again.";
inline constexpr std::string_view kDeletionChanged = "The meeting changed while deleting. Reload it and try again.";
inline constexpr std::string_view kUnverifiable = "This transcript\u2019s saved source could not be verified.";
inline constexpr std::string_view kSourceChanged = "This transcript\u2019s saved source has changed.";

// The text is copied into the exception, so a view of a temporary may be passed. Being noreturn,
// it lets callers use a checked value right after the guard.
[[noreturn]] inline void fail(std::string_view message) { throw MeetingLibraryError(std::string(message)); }

// Borrows the characters without copying: the text must outlive the span.
inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Every segment an object whose "isFinal" is true; none at all counts as all.
inline bool allSegmentsFinal(const JSValue* transcript) {
    const JSValue* segments = transcript ? (*transcript)["segments"] : nullptr;
    const JSValue::Array* list = JSValue::arrayOf(segments);
    // No transcript, no "segments" and an empty list all end in true, so callers that need spoken
    // text must count segments themselves.
    if (!list) return true;
    for (const JSValue& segment : *list) {
        if (!segment.object() || !JSValue::isTrue(segment["isFinal"])) return false;
    }
    return true;
}

}  // namespace orvane::library_store_detail
