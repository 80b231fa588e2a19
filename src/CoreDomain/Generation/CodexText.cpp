/*
 * Tests one JSON value at a time against fixed type and text rules. A null pointer or a value of
 * another type answers false instead of throwing.
 */
#include "CoreDomain/Generation/CodexText.hpp"

#include <string_view>

#include "CoreJS/JSValue.hpp"

namespace orvane::CodexText {

namespace {

bool isWordByte(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Accepts the word bytes plus those in extra; an empty extra adds none. The limit of 128 counts
// bytes, and non-ASCII text fails on its first non-ASCII byte.
bool matches(const JSValue* value, std::string_view extra) noexcept {
    if (value == nullptr || value->string() == nullptr) return false;
    const std::string& text = *value->string();
    if (text.empty() || text.size() > 128) return false;
    for (const char c : text) {
        if (!isWordByte(c) && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

bool isIdentifier(const JSValue* value) noexcept { return matches(value, ""); }

bool isModelName(const JSValue* value) noexcept { return matches(value, ".:"); }

bool isEmptyArray(const JSValue* value) noexcept {
    return value != nullptr && value->array() != nullptr && value->array()->empty();
}

bool isFalse(const JSValue* value) noexcept { return value != nullptr && value->boolean() == false; }

}  // namespace orvane::CodexText
