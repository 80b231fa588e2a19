/*
 * Extracts the media type from the headers; without a ";" find() returns npos and substr() keeps
 * the whole value.
 */
#include "CoreDomain/Account/AccountHTTPResponse.hpp"

namespace orvane {

std::optional<std::string> AccountHTTPResponse::contentType() const {
    const auto found = headers.find("content-type");
    if (found == headers.end()) return std::nullopt;
    return found->second.substr(0, found->second.find(';'));
}

}  // namespace orvane
