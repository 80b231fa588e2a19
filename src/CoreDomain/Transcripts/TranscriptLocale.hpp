#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

class JSValue;

// Transcription language tags: a self-contained subset of BCP 47 with a small
// table of legacy language codes, so two spellings of one language compare equal.
namespace TranscriptLocale {

// The one canonical spelling of a tag, or nothing when the text is not one.
std::optional<std::string> canonical(std::string_view text);

// The canonical tag of a string member of at most 64 UTF-16 units; throws
// TranscriptDataError "Choose a valid transcription language." otherwise.
std::string validate(const JSValue* value);

}  // namespace TranscriptLocale
}  // namespace orvane
