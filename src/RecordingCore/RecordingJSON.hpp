#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// A JSON document that does not have the shape of the record asked for.
struct OrvaneRecordingDecodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A record that has no JSON form (a number that is not finite, a text that is
// not UTF-8); nothing is produced.
struct OrvaneRecordingEncodingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The JSON settings of the recording model: compact output with the keys of
// every object sorted; reading ignores keys a record does not define.
// Records provide jsonText() and, where they can be read, static fromJSON().
struct OrvaneRecordingJSON {
    struct Encoder {
        template <typename Record>
        std::string encode(const Record& record) const {
            return record.jsonText();
        }
    };
    struct Decoder {
        // Throws JSONParseError for bytes that are not JSON and
        // OrvaneRecordingDecodingError for a document of the wrong shape.
        template <typename Record>
        Record decode(std::string_view bytes) const {
            return Record::fromJSON(JSValue::parse(bytes));
        }
    };

    static Encoder encoder() { return {}; }
    static Decoder decoder() { return {}; }

    template <typename Record>
    static std::string string(const Record& record) {
        return encoder().encode(record);
    }
};

// Building blocks of the records' JSON forms.
namespace recordingjson {

// A JSON string literal with "/" escaped.
std::string text(std::string_view value);
std::string integer(std::int64_t value);
// Shortest round-trip text; whole values without a fraction.
std::string number(double value);
std::string boolean(bool value);

// Collects encoded members and writes them with their keys sorted.
class ObjectWriter {
public:
    void add(std::string_view key, std::string encoded);
    template <typename Value, typename Encode>
    void addOptional(std::string_view key, const std::optional<Value>& value, Encode&& encode) {
        if (value) add(key, encode(*value));
    }
    std::string finish();

private:
    std::vector<std::pair<std::string_view, std::string>> members_;
};

// Reads members of one JSON object; every failure is an
// OrvaneRecordingDecodingError naming the record and key.
class ObjectReader {
public:
    ObjectReader(const JSValue& value, std::string_view record);

    // Required: present and not null.
    const JSValue& value(std::string_view key) const;
    std::string text(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    double number(std::string_view key) const;
    bool boolean(std::string_view key) const;

    // Optional: absent and null both read as absent.
    const JSValue* lenient(std::string_view key) const;
    // Optional, strict: absent reads as absent, null fails.
    const JSValue* strict(std::string_view key) const;
    // Key required, null reads as absent.
    const JSValue* nullable(std::string_view key) const;

    std::string textOf(const JSValue& value, std::string_view key) const;
    std::int64_t integerOf(const JSValue& value, std::string_view key) const;
    double numberOf(const JSValue& value, std::string_view key) const;
    const JSValue::Array& arrayOf(const JSValue& value, std::string_view key) const;
    [[noreturn]] void fail(std::string_view key, std::string_view problem) const;

private:
    const JSObject* object_;
    std::string_view record_;
};

}  // namespace recordingjson
}  // namespace orvane
