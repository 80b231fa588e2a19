#pragma once

#include <string_view>

namespace orvane {

class JSValue;

// The text rules of values the Codex app-server reports.
namespace CodexText {

// A string of 1 to 128 bytes of A-Z, a-z, 0-9, "-" and "_".
bool isIdentifier(const JSValue* value) noexcept;
// A string of 1 to 128 bytes of A-Z, a-z, 0-9, "-", ".", ":" and "_".
bool isModelName(const JSValue* value) noexcept;

// The shared member tests of the app-server's answers.
// A present empty array.
bool isEmptyArray(const JSValue* value) noexcept;
// A present boolean false.
bool isFalse(const JSValue* value) noexcept;

}  // namespace CodexText
}  // namespace orvane
