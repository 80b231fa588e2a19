/*
 * Takes a request's id from the raw frame text rather than from the parsed value, so the answer
 * can repeat it character for character. `accept` judges the id by its parsed kind, then has
 * `memberText` find the written form by walking the top-level members. The skip helpers take an
 * index and return the next one to look at, so the walk copies nothing. It checks only the
 * punctuation it steers by, which is why the frame must already have parsed as JSON.
 */
#include "CoreDomain/Server/CoreRequestID.hpp"

#include <charconv>
#include <cstdint>

namespace orvane {

namespace detail_request_id {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && isSpace(text[at])) ++at;
    return at;
}

// Past the string that opens at `at`.
std::size_t skipString(std::string_view text, std::size_t at) {
    ++at;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') return at + 1;
        // A backslash takes the next character along, so an escaped quote does not end the string:
        // in `"a\"b"` the step goes from 2 to 4 and the result is 6. A backslash at the very end
        // steps past the text, hence the fixed `text.size()` below.
        at += c == '\\' ? 2 : 1;
    }
    return text.size();
}

// Past the value that starts at `at`; the text is known to be valid JSON.
std::size_t skipValue(std::string_view text, std::size_t at) {
    if (at >= text.size()) return at;
    const char first = text[at];
    if (first == '"') return skipString(text, at);
    if (first == '{' || first == '[') {
        // One counter serves braces and brackets alike because valid JSON pairs them; strings are
        // skipped whole so that a brace inside one is not counted. `{"a":[1]}` goes 1, 2, 1, 0 and
        // returns 9.
        std::size_t depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                at = skipString(text, at);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return at + 1;
            }
            ++at;
        }
        return at;
    }
    while (at < text.size() && !isSpace(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
    return at;
}

// Whether a member name token (quotes included) names "id"; escapes such as
// "\u0069d" count too.
bool namesID(std::string_view token) {
    if (token == R"("id")") return true;
    // Without a backslash the token is its own spelling, so only escaped names cost a parse.
    if (token.find('\\') == std::string_view::npos) return false;
    try {
        const JSONValue name = JSONValue::parse(token);
        return name.string() && *name.string() == "id";
    } catch (const JSONDecodeError&) {
        return false;
    }
}

bool plainInteger(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace detail_request_id

std::string_view CoreRequestID::memberText(std::string_view frame) {
    using namespace detail_request_id;
    std::string_view found;
    std::size_t at = skipSpace(frame, 0);
    if (at >= frame.size() || frame[at] != '{') return found;
    ++at;
    while (at < frame.size()) {
        at = skipSpace(frame, at);
        if (at >= frame.size() || frame[at] != '"') break;
        const std::size_t keyEnd = skipString(frame, at);
        const std::string_view key = frame.substr(at, keyEnd - at);
        at = skipSpace(frame, keyEnd);
        if (at >= frame.size() || frame[at] != ':') break;
        const std::size_t valueStart = skipSpace(frame, at + 1);
        const std::size_t valueEnd = skipValue(frame, valueStart);
        // A repeated name takes its last value, as the reader does.
        if (namesID(key)) found = frame.substr(valueStart, valueEnd - valueStart);
        at = skipSpace(frame, valueEnd);
        if (at >= frame.size() || frame[at] != ',') break;
        ++at;
    }
    return found;
}

std::optional<CoreRequestID> CoreRequestID::accept(std::string_view frame, const JSONValue& value,
                                                   const WireSchemaValidator& schemas) {
    using namespace detail_request_id;
    if (value.string()) {
        if (!schemas.accepts(value, "CoreRequestId")) return std::nullopt;
        const std::string_view written = memberText(frame);
        // String ids keep their quotes in `written`, so even an empty string is two characters
        // long here.
        if (written.empty()) return std::nullopt;
        return CoreRequestID(std::string(written));
    }
    if (!value.number()) return std::nullopt;
    const std::string_view written = memberText(frame);
    if (written.empty() || written.size() > numberTextLimit) return std::nullopt;
    // Plain digits must fit a signed 64-bit integer: 9223372036854775807 passes,
    // 9223372036854775808 is out of range. Forms such as 1e3 are judged by the schema and still
    // stored as written.
    if (plainInteger(written)) {
        std::int64_t exact = 0;
        const auto [end, error] = std::from_chars(written.data(), written.data() + written.size(), exact);
        if (error != std::errc() || end != written.data() + written.size()) return std::nullopt;
    } else if (!schemas.accepts(value, "CoreRequestId")) {
        return std::nullopt;
    }
    return CoreRequestID(std::string(written));
}

}  // namespace orvane
