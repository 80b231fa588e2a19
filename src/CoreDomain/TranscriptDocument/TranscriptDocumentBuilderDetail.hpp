#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"
#include "CoreJS/JSValue.hpp"

// Small readers shared by the steps of the document build.
namespace orvane::transcript_builder_detail {

[[noreturn]] void invalid(const char* message = "Invalid transcript document.");

// A whole offset from a number that is finite and within 64 bits, truncated
// toward zero; refused with `message` otherwise.
std::int64_t wholeNumber(const JSValue* value, const char* message = "Invalid transcript document.");
// The object with the header members first.
JSObject headed(const TranscriptDocumentBuilder::Header& header);
// Compact JSON of a value or of null when absent.
std::string compactOrNull(const JSValue* value);
// A text selection of one passage: {revision, passages: [{trackId, segmentId, textRange}]}.
JSValue onePassage(const JSValue& revision, JSValue trackId, std::optional<JSValue> segmentId, JSValue start,
                   JSValue end);

}  // namespace orvane::transcript_builder_detail
