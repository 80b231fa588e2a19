/*
 * Finds headers by a linear scan with an exact comparison, so callers must pass the name in lower
 * case, and a header with an empty value still counts as present.
 */
#include "CoreDomain/Account/LoopbackHTTP.hpp"

namespace orvane {

std::optional<std::string> LoopbackRequest::first(std::string_view name) const {
    for (const auto& [headerName, value] : headers) {
        if (headerName == name) return value;
    }
    return std::nullopt;
}

bool LoopbackRequest::has(std::string_view name) const { return first(name).has_value(); }

}  // namespace orvane
