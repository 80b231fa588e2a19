/*
 * Appends EBML elements to a byte vector as ID, payload size, then payload, with numbers
 * big-endian. Since the size precedes the payload, a master's children are finished in their own
 * buffer before being copied in.
 */
#include "CoreDomain/AudioFormats/EBMLBuffer.hpp"

#include <bit>
#include <cstring>

namespace orvane {

void EBMLBuffer::id(std::uint32_t value) {
    int length = 4;
    if (value < 0x100) {
        length = 1;
    } else if (value < 0x10000) {
        length = 2;
    } else if (value < 0x1000000) {
        length = 3;
    }
    for (int i = length - 1; i >= 0; --i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void EBMLBuffer::size(std::uint64_t value) {
    int length = 8;
    // 126 fits one byte, but 127 is that length's all-ones value, so it takes two and is written
    // as 40 7F.
    for (int l = 1; l < 8; ++l) {
        // The all-ones value of each length means "unknown size", so it stays free.
        if (value < (std::uint64_t{1} << (7 * l)) - 1) {
            length = l;
            break;
        }
    }
    const std::size_t at = data.size();
    for (int i = length - 1; i >= 0; --i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    // The marker bit's position in the first byte tells a reader the length.
    data[at] |= static_cast<std::uint8_t>(0x80 >> (length - 1));
}

void EBMLBuffer::uint(std::uint32_t elementID, std::uint64_t value) {
    // Zero still takes one byte and 256 takes two; testing the length first avoids an undefined
    // shift by 64.
    int length = 1;
    while (length < 8 && (value >> (8 * length)) != 0) ++length;
    id(elementID);
    size(static_cast<std::uint64_t>(length));
    for (int i = length - 1; i >= 0; --i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void EBMLBuffer::string(std::uint32_t elementID, std::string_view text) {
    bytes(elementID, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void EBMLBuffer::float32(std::uint32_t elementID, float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    id(elementID);
    size(4);
    for (int i = 3; i >= 0; --i) data.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void EBMLBuffer::bytes(std::uint32_t elementID, std::span<const std::uint8_t> payload) {
    id(elementID);
    size(payload.size());
    append(payload);
}

// The children must be a different buffer, because writing the header can reallocate the data the
// span points to.
void EBMLBuffer::master(std::uint32_t elementID, const EBMLBuffer& children) { bytes(elementID, children.data); }

void EBMLBuffer::append(std::span<const std::uint8_t> raw) { data.insert(data.end(), raw.begin(), raw.end()); }

}  // namespace orvane
