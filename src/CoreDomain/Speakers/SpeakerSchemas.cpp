/*
 * Two predicates over a JSON value pointer that may be null, where a missing or non-string value
 * simply counts as invalid.
 */
#include "CoreDomain/Speakers/SpeakerSchemas.hpp"

#include <string_view>

#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane::SpeakerSchemas {

bool isText(const JSValue* value, long maximum) {
    // `maximum` counts the untrimmed text, so surrounding spaces use up the limit too.
    const std::string* text = value ? value->string() : nullptr;
    return text != nullptr && !JSText::trim(*text).empty() && utf16Length(*text) <= maximum &&
           !JSText::hasControlFormatOrBreak(*text);
}

bool isId(const JSValue* value) {
    const std::string* text = value ? value->string() : nullptr;
    if (text == nullptr || text->empty() || text->size() > 200) return false;
    const auto alphanumeric = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // The loop alone would let punctuation lead: "a-1" passes, "-a1" stops here.
    if (!alphanumeric(text->front())) return false;
    for (char c : *text) {
        if (!alphanumeric(c) && std::string_view("._:/@+-").find(c) == std::string_view::npos) return false;
    }
    return true;
}

} // namespace orvane::SpeakerSchemas
