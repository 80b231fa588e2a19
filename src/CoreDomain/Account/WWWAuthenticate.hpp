#pragma once

#include <cstddef>
#include <string_view>

namespace orvane {

// Counts the authentication challenges of a "www-authenticate" value with the
// grammar of HTTP authentication (scheme, then one token68 or a list of
// parameters). Read with ICU's regular expressions, compiled once.
class WWWAuthenticate {
public:
    // 0 when the value is malformed. Linear in the value's length.
    static std::size_t challenges(std::string_view value);

    WWWAuthenticate() = delete;
};

}  // namespace orvane
