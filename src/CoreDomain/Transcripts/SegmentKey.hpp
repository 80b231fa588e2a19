#pragma once

#include <cstddef>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// One segment within a transcript: its source and id, compared under
// canonical equivalence.
struct SegmentKey {
    std::string source;
    std::string id;

    SegmentKey() = default;
    SegmentKey(std::string source, std::string id) : source(std::move(source)), id(std::move(id)) {}
    // Never fails: a missing or non-string member gives empty text.
    explicit SegmentKey(const JSValue& segment);

    friend bool operator==(const SegmentKey& a, const SegmentKey& b);

    struct Hash {
        std::size_t operator()(const SegmentKey& key) const;
    };
};

}  // namespace orvane
