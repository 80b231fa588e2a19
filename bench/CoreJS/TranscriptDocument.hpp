#pragma once

#include <cstddef>
#include <string>

namespace orvane::bench {

// A deterministic, transcript-like JSON document (segments with text, times,
// confidences and nested word arrays) of at least `targetBytes` bytes, as
// compact text.
std::string transcriptDocument(std::size_t targetBytes);

}  // namespace orvane::bench
