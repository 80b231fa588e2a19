#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// A request's id as its answer carries it: the exact JSON text the peer
// wrote, so an integer past 2^53 comes back unchanged instead of rounded.
class CoreRequestID {
public:
    // Longest number text taken as an id; integers of 64 bits need at most
    // 20 characters, the rest is room for forms like 1.0 or 1e3.
    static constexpr std::size_t numberTextLimit = 40;

    // The id of a request frame that parsed to an object holding `value` as
    // its "id" member: a string the "CoreRequestId" definition accepts
    // (which bounds its length), or an integer in the range of 64 bits. A
    // number written as plain digits is checked exactly, not as a double.
    static std::optional<CoreRequestID> accept(std::string_view frame, const JSONValue& value,
                                               const WireSchemaValidator& schemas);

    // The text of the last top-level "id" member of `frame`, a JSON object
    // the strict reader accepted; empty when there is none. One linear pass.
    static std::string_view memberText(std::string_view frame);

    const std::string& text() const noexcept { return text_; }

private:
    explicit CoreRequestID(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace orvane
