/*
 * Turns values into compact JSON text and reads typed members back out of a parsed JSON object. On
 * the way out, the scalar helpers return finished JSON text and ObjectWriter holds those pieces by
 * key until finish() sorts and joins them. On the way in, ObjectReader first finds a member under
 * one of its presence rules, then an Of method checks the type. Problems the reader finds end in
 * fail(), which builds the message and throws.
 */
#include "RecordingCore/RecordingJSON.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "CoreJS/JSNumber.hpp"
#include "CoreJS/JSONQuoting.hpp"
#include "RecordingCore/RecordingText.hpp"

namespace orvane::recordingjson {

std::string text(std::string_view value) {
    if (!recordingtext::isValidUTF8(value)) throw OrvaneRecordingEncodingError("text is not UTF-8");
    std::string out;
    // Room for the text and its two quotes; escapes can still make the result longer.
    out.reserve(value.size() + 2);
    // Stored manifests and transcripts have "/" escaped.
    JSONQuoting::append(out, value, {.slash = true});
    return out;
}

std::string integer(std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars has room and its
    // error code needs no check. It writes no terminator; result.ptr marks the end.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string number(double value) {
    // JSON has no spelling for NaN or infinity.
    if (!std::isfinite(value)) throw OrvaneRecordingEncodingError("number is not finite");
    return JSNumber::string(value);
}

std::string boolean(bool value) { return value ? "true" : "false"; }

// The key is kept as a view, so its characters must live until finish(); string literals do. The
// value must already be JSON, because it is written out as it stands.
void ObjectWriter::add(std::string_view key, std::string encoded) { members_.emplace_back(key, std::move(encoded)); }

std::string ObjectWriter::finish() {
    // Sorting here makes the output independent of the order of add() calls. Equal keys are not
    // merged, so add each key once.
    std::sort(members_.begin(), members_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{";
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i) out.push_back(',');
        out += text(members_[i].first);
        out.push_back(':');
        out += members_[i].second;
    }
    out.push_back('}');
    return out;
}

// The reader keeps a pointer and a view, not copies, so the document and the record name must
// outlive it.
ObjectReader::ObjectReader(const JSValue& value, std::string_view record) : object_(value.object()), record_(record) {
    if (!object_) fail("", "expected an object");
}

void ObjectReader::fail(std::string_view key, std::string_view problem) const {
    std::string message(record_);
    // A missing locale gives "OrvaneTranscriptionState.locale: missing"; with an empty key the dot
    // is left out as well.
    if (!key.empty()) message.append(".").append(key);
    message.append(": ").append(problem);
    throw OrvaneRecordingDecodingError(message);
}

const JSValue& ObjectReader::value(std::string_view key) const {
    const JSValue* found = object_->get(key);
    if (!found) fail(key, "missing");
    if (found->isNull()) fail(key, "null");
    return *found;
}

const JSValue* ObjectReader::lenient(std::string_view key) const {
    const JSValue* found = object_->get(key);
    return found && !found->isNull() ? found : nullptr;
}

const JSValue* ObjectReader::strict(std::string_view key) const {
    const JSValue* found = object_->get(key);
    if (found && found->isNull()) fail(key, "null");
    return found;
}

const JSValue* ObjectReader::nullable(std::string_view key) const {
    const JSValue* found = object_->get(key);
    if (!found) fail(key, "missing");
    return found->isNull() ? nullptr : found;
}

std::string ObjectReader::textOf(const JSValue& value, std::string_view key) const {
    const std::string* found = value.string();
    if (!found) fail(key, "expected a string");
    return *found;
}

std::int64_t ObjectReader::integerOf(const JSValue& value, std::string_view key) const {
    const auto found = value.number();
    if (!found) fail(key, "expected a number");
    // Numbers arrive as doubles, so 3.0 reads as 3, while 3.5 fails because trunc gives 3.
    const double n = *found;
    // [-2^63, 2^63): the doubles that convert to a signed 64-bit integer.
    if (!std::isfinite(n) || std::trunc(n) != n || n < -9223372036854775808.0 || n >= 9223372036854775808.0) {
        fail(key, "expected an integer");
    }
    // The cast is defined only after the range check above; converting an out-of-range double is
    // undefined behaviour.
    return static_cast<std::int64_t>(n);
}

double ObjectReader::numberOf(const JSValue& value, std::string_view key) const {
    const auto found = value.number();
    if (!found) fail(key, "expected a number");
    return *found;
}

const JSValue::Array& ObjectReader::arrayOf(const JSValue& value, std::string_view key) const {
    const JSValue::Array* found = value.array();
    if (!found) fail(key, "expected an array");
    return *found;
}

std::string ObjectReader::text(std::string_view key) const { return textOf(value(key), key); }
std::int64_t ObjectReader::integer(std::string_view key) const { return integerOf(value(key), key); }
double ObjectReader::number(std::string_view key) const { return numberOf(value(key), key); }

bool ObjectReader::boolean(std::string_view key) const {
    const auto found = value(key).boolean();
    if (!found) fail(key, "expected a boolean");
    return *found;
}

}  // namespace orvane::recordingjson
