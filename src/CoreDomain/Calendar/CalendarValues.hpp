#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The field rules every calendar value from outside is held to. Each check
// gives nothing (or false) and never says why; callers choose the message.
struct CalendarValues {
    // The object itself when `value` is an object that has every required key
    // and no key outside the two lists.
    static const JSObject* fields(const JSValue* value, std::initializer_list<std::string_view> required,
                                  std::initializer_list<std::string_view> optional);
    // A string of 1 to 512 UTF-16 units without a Cc or Cf scalar, as given.
    static std::optional<std::string> identifier(const JSValue* value);
    // The same rule on a text.
    static bool isIdentifier(std::string_view text);
    // A finite whole number from 0 to 2^53 - 1.
    static std::optional<std::int64_t> epochMs(const JSValue* value);
    // A string whose JavaScript-trimmed text has 1 to 200 UTF-16 units and no
    // Cc or Cf scalar; the trimmed text.
    static std::optional<std::string> title(const JSValue* value);

    // Exactly `count` bytes, each "a" to "z".
    static bool isLowercaseLetters(std::string_view text, std::size_t count);
    // Three "-"-separated groups of 3, 4 and 3 lower-case letters.
    static bool isMeetCode(std::string_view text);
    // Between `shortest` and `longest` bytes, each "0" to "9"; never empty.
    static bool isDigits(std::string_view text, std::size_t shortest, std::size_t longest);
    // "19:", one or more of A-Z a-z 0-9 "_" "-", then "@thread.v2".
    static bool isTeamsThread(std::string_view text);
};

}  // namespace orvane
