#pragma once

// What the wire-record tests share: read a JSON text, decode it into a record
// and write it back in the record's own key order, or catch the decoding
// error it fails with.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane::wiretest {

inline JSONValue json(std::string_view text) { return JSONValue::parse(text); }

template <typename T>
std::string writtenInOrder(std::string_view text) {
    return T::decode(json(text)).ordered().compact();
}

template <typename T>
std::optional<WireDecodingError> decodeError(std::string_view text) {
    try {
        T::decode(json(text));
    } catch (const WireDecodingError& error) {
        return error;
    }
    return std::nullopt;
}

// The wire texts of every case of a value set, in the order given.
template <typename E, std::size_t N>
std::vector<std::string> rawTexts(const E (&cases)[N]) {
    std::vector<std::string> out;
    for (E value : cases) out.emplace_back(rawValue(value));
    return out;
}

}  // namespace orvane::wiretest
