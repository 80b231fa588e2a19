#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvane {

// Append-only writer of EBML elements, the element syntax of Matroska and WebM.
// A master element is built by filling a second buffer with its children and
// appending it with `master`.
struct EBMLBuffer {
    std::vector<std::uint8_t> data;

    // An element ID, big-endian in the fewest bytes; IDs carry their own length marker.
    void id(std::uint32_t value);
    // A data size as the shortest variable-length integer whose all-ones value stays free.
    void size(std::uint64_t value);
    void uint(std::uint32_t elementID, std::uint64_t value);
    void string(std::uint32_t elementID, std::string_view text);
    void float32(std::uint32_t elementID, float value);
    void bytes(std::uint32_t elementID, std::span<const std::uint8_t> payload);
    void master(std::uint32_t elementID, const EBMLBuffer& children);
    void append(std::span<const std::uint8_t> raw);
};

}  // namespace orvane
