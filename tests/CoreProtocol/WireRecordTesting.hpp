#pragma once

// What the wire-record tests share: read a JSON text, decode it into a record
// and write it back in the record's own key order, or catch the decoding
// error it fails with.

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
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

// One text a record must refuse, with the error it must refuse it with.
struct Refusal {
    const char* what;
    std::optional<WireDecodingError> (*decode)(std::string_view);
    std::string input;
    WireDecodingError::Kind kind;
    std::string message;  // empty: only the kind is fixed
    std::string path;
};

inline void expectRefusals(std::span<const Refusal> cases) {
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        auto error = c.decode(c.input);
        ASSERT_TRUE(error.has_value()) << c.input;
        EXPECT_EQ(error->kind(), c.kind) << error->what();
        if (!c.message.empty()) {
            EXPECT_EQ(error->message(), c.message);
        }
        EXPECT_EQ(error->path(), c.path) << error->what();
    }
}

// The wire texts of every case of a value set, in the order given.
template <typename E, std::size_t N>
std::vector<std::string> rawTexts(const E (&cases)[N]) {
    std::vector<std::string> out;
    for (E value : cases) out.emplace_back(rawValue(value));
    return out;
}

}  // namespace orvane::wiretest
