/*
 * Makes brief job records and their parts for tests: job builds a complete record from a number,
 * using uuid and at for its ids and times, and with then sets or removes single keys to give a
 * variant. failureOf turns the outcome of a call into a text that a table of cases can compare.
 */
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <functional>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreJS/JSValue.hpp"

// Small brief job records printed the way the job file holds them.
namespace orvane::test::briefs {

// The parentheses matter: they ask for 64 copies of the letter, while braces would make a string
// of two characters.
inline const std::string kLibrary(64, 'a');
inline const std::string kConfig(64, 'c');
inline const std::string kTranscript(64, 'd');

// The text is 36 characters plus the terminator. The mask keeps n to 7 digits in the first group,
// and the prefix gives one n several ids: uuid(1, 'e') starts with e0000001.
inline std::string uuid(unsigned n, char prefix = '0') {
    char text[37];
    std::snprintf(text, sizeof text, "%c%07x-0000-4000-8000-%012x", prefix, n & 0xFFFFFFFu, n);
    return text;
}

// Only the time of day is computed, so ms must lie from 0 to 86,399,999. For example at(3661001)
// ends in T01:01:01.001Z.
inline std::string at(long long ms) {
    char text[40];
    std::snprintf(text, sizeof text, "2026-01-01T%02lld:%02lld:%02lld.%03lldZ", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, ms % 1000);
    return text;
}

// A valid manual job n of the library in `state`.
inline JSValue job(unsigned n, const std::string& state = "queued", const std::string& library = kLibrary) {
    JSValue out = JSValue::obj({{"schemaVersion", JSValue(1)},
                                {"id", JSValue(uuid(n))},
                                {"libraryId", JSValue(library)},
                                {"meetingId", JSValue(uuid(n, 'e'))},
                                {"origin", JSValue("manual")},
                                {"targetId", JSValue("local-openai-compatible")},
                                {"configurationSha256", JSValue(kConfig)},
                                {"transcriptSha256", JSValue(kTranscript)},
                                {"templateVersion", JSValue(3)},
                                {"attemptId", JSValue(uuid(n, 'a'))},
                                {"allowIncomplete", JSValue(false)},
                                {"state", JSValue(state)},
                                {"createdAt", JSValue(at(1000))},
                                {"updatedAt", JSValue(at(1000))},
                                {"preDispatchRetries", JSValue(0)}});
    return out;
}

// The record with keys set (a value) or removed (nothing), in order.
inline JSValue with(JSValue value, std::vector<std::pair<std::string, std::optional<JSValue>>> changes) {
    // JSValue(nullptr) stores a null, while std::nullopt takes the key out. The value must be an
    // object.
    for (auto& [key, change] : changes) value.object()->set(key, std::move(change));
    return value;
}

// The message of the failure, "" without one.
inline std::string failureOf(const std::function<void()>& operation) {
    // Other exception types pass through and fail the test.
    try {
        operation();
        return "";
    } catch (const CoreRPCFailure& error) {
        return error.message();
    }
}

inline JSValue errorObject(const std::string& code, const std::string& message) {
    return JSValue::obj({{"code", JSValue(code)}, {"message", JSValue(message)}});
}

}  // namespace orvane::test::briefs
