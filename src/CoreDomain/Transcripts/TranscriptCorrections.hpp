#pragma once

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The user's text corrections of a completed transcript: one new text per
// segment, named by source and id.
namespace TranscriptCorrections {

// The normalized records {source, segmentId, text} in input order; throws
// TranscriptDataError.
JSValue::Array parse(const JSValue& value);

// The corrected, normalized transcript; corrected segments lose their words
// and text runs. Throws TranscriptDataError.
JSValue apply(const JSValue& transcript, const JSValue& corrections);

}  // namespace TranscriptCorrections
}  // namespace orvane
