#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// One compiled regular expression whose classes behave as in JavaScript
// (u flag): ASCII-only \w \d \b, JavaScript white space for \s, "." stopping
// at line terminators, "^" and "$" at the edges of the whole text. Offsets are
// UTF-16 units. Immutable once built; safe to share between threads.
class JSRegExp {
public:
    struct Match {
        // match.index in UTF-16 units.
        std::int64_t index = 0;
        // Element 0 is the whole match; a group that took no part is absent.
        std::vector<std::optional<std::string>> groups;

        bool operator==(const Match&) const = default;
    };

    // A pattern the engine cannot compile, or syntax JavaScript would refuse.
    struct InvalidPattern : std::invalid_argument {
        using std::invalid_argument::invalid_argument;
    };

    // A search the engine gave up: its time or backtracking memory ran out.
    // exec, test and a replace of the first match count it as no match; a
    // listing (all, split, global replace) fails with it.
    struct SearchFailed : std::runtime_error {
        SearchFailed() : std::runtime_error("the regular-expression search ran out of time or memory") {}
    };

    // Throws InvalidPattern. ignoreCase is JavaScript's i flag.
    explicit JSRegExp(std::string_view pattern, bool ignoreCase = false);

    // RegExp.prototype.exec without the g flag.
    std::optional<Match> exec(std::string_view text) const;
    // RegExp.prototype.test without the g flag.
    bool test(std::string_view text) const;
    // String.prototype.matchAll with the g flag. Throws SearchFailed.
    std::vector<Match> all(std::string_view text) const;
    // The first (or every) match replaced by the replacement text, inserted
    // literally: "$" sequences have no special meaning. Throws SearchFailed
    // when global.
    std::string replace(std::string_view text, std::string_view replacement, bool global) const;
    // The pieces between successive matches; capture groups are not included.
    // Throws SearchFailed.
    std::vector<std::string> split(std::string_view text) const;

private:
    struct Compiled;
    std::shared_ptr<const Compiled> regex_;
};

}  // namespace orvane
