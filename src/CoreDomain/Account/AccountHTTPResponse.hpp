#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// One bounded answer of the identity provider.
struct AccountHTTPResponse {
    int status = 0;
    // Names lower case, as the transport delivers them.
    std::map<std::string, std::string> headers;
    // At most 131,072 bytes.
    std::vector<std::uint8_t> body;

    // The "content-type" value before its first ";", neither trimmed nor
    // lower-cased; none without the header.
    std::optional<std::string> contentType() const;
};

}  // namespace orvane
