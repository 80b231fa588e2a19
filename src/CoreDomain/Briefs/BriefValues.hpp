#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/UnicodeText.hpp"

// Lenient readers of planning inputs, shared by the brief planning sources.
namespace orvane::BriefValues {

inline const char* const contextMismatch = "Speaker context does not match the selected transcript.";

// Whether JavaScript trim leaves nothing: stops at the first other scalar.
inline bool isBlank(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = decodeScalar(text, at);
        if (!JSText::isWhitespace(decoded.scalar)) return false;
        at += decoded.length;
    }
    return true;
}

// Named members of objects that mostly share one key list (the passages of
// one transcript): the members' positions are found once per key list and
// reused. Valid while the objects read are not changed.
template <std::size_t N>
class MemberReader {
public:
    explicit MemberReader(std::array<std::string_view, N> keys) : keys_(keys) {}

    // The members in the order of the keys given; nullptr where absent.
    std::array<const JSValue*, N> read(const JSObject& object) {
        const std::vector<std::string>* keys = &object.keys();
        const std::span<const JSValue> values = object.values();
        if (keys != shape_ || keys->size() != size_) {
            for (std::size_t i = 0; i < N; ++i) {
                const JSValue* member = object.get(keys_[i]);
                positions_[i] = member ? member - values.data() : -1;
            }
            shape_ = keys;
            size_ = keys->size();
        }
        std::array<const JSValue*, N> members;
        for (std::size_t i = 0; i < N; ++i) members[i] = positions_[i] < 0 ? nullptr : &values[positions_[i]];
        return members;
    }

private:
    std::array<std::string_view, N> keys_;
    std::array<std::ptrdiff_t, N> positions_{};
    const std::vector<std::string>* shape_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace orvane::BriefValues
