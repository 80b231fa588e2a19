#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The checked segments a re-transcription has received, one per source and
// id, in LiveTranscript::ordered order: the list a stable sort after every
// change would give, at the cost of a few comparisons per change. That order
// tells any two segments of different sources or ids apart (localeCompare is
// 0 only for equal texts), so each has one place and no tie is left to the
// order of arrival. Were two ever equal, the later would go after the
// other: neither is lost.
class ReprocessingSegments {
public:
    enum class Added {
        placed,     // appended, or put in place of a segment that was not final
        keptFinal,  // a final segment with the same source and id stays; nothing changed
        overLimit,  // the list would pass a bound; nothing changed
    };

    ReprocessingSegments();
    ReprocessingSegments(const ReprocessingSegments&) = delete;
    ReprocessingSegments& operator=(const ReprocessingSegments&) = delete;

    // A segment TranscriptSegments::validate returned.
    Added add(JSValue segment, std::size_t maximumSegments, std::int64_t maximumTextUnits);

    std::size_t size() const noexcept { return order_.size(); }
    // The UTF-16 units of every segment's text.
    std::int64_t textUnits() const noexcept { return textUnits_; }
    // The segments in order, the final ones alone with `finalOnly`.
    JSValue::Array ordered(bool finalOnly = false) const;
    // Whether one segment passes the test; in no promised order.
    template <typename Test>
    bool any(Test test) const {
        for (const Entry& entry : entries_) {
            if (test(entry.segment)) return true;
        }
        return false;
    }

private:
    struct Entry {
        JSValue segment;
        double startMs = 0;
        std::string source;
        std::string id;
        std::int64_t textUnits = 0;
    };
    struct Before {
        const std::vector<Entry>* entries;
        bool operator()(std::size_t a, std::size_t b) const;
    };
    // Source and id, length-prefixed so that no two pairs share a key.
    static std::string keyOf(const std::string& source, const std::string& id);

    using Order = std::multiset<std::size_t, Before>;

    std::vector<Entry> entries_;  // by arrival; a replacement takes its predecessor's slot
    Order order_;
    std::vector<Order::iterator> places_;  // each slot's place in the order
    std::unordered_map<std::string, std::size_t> slots_;
    std::int64_t textUnits_ = 0;
};

}  // namespace orvane
