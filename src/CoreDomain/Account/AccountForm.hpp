#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

// The query and form encoding of the account area
// (application/x-www-form-urlencoded).
class AccountForm {
public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    // Splits at "&" (empty pieces skipped), then at the first "="; repeated
    // names are kept in order. Never fails.
    static Pairs parse(std::string_view text);
    // name "=" value joined with "&".
    static std::string serialize(const Pairs& pairs);

    // "%XX" escapes and "+" as space; a bad escape stays literal; invalid
    // UTF-8 becomes U+FFFD.
    static std::string decode(std::string_view text);
    // Letters, digits and "*-._" stay, space becomes "+", every other byte "%XX".
    static std::string encode(std::string_view text);

    AccountForm() = delete;
};

}  // namespace orvane
