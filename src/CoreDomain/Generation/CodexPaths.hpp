#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace orvane {

// Lexical path operations of the AI connections; nothing is looked up on disk.
struct CodexPaths {
    // The non-empty parts joined with "/" and normalised as the library's
    // folder setting is: always absolute, one trailing "/" kept.
    static std::string join(std::initializer_list<std::string_view> parts);
    // "." dropped, ".." removing the previous segment, empty segments and a
    // trailing "/" dropped; always absolute.
    static std::string resolve(std::string_view path);
    // The text before the last "/": "/" when that is the first character,
    // "." when there is none.
    static std::string parent(std::string_view path);
};

}  // namespace orvane
