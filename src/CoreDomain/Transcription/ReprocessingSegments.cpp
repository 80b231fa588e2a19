/*
 * Keeps the entries in a vector by arrival and sorts them through a multiset of slot numbers whose
 * comparator looks the entries up in that vector. Therefore an entry must be in the vector before
 * its slot is inserted, and its slot must be out of the set before the entry changes.
 */
#include "CoreDomain/Transcription/ReprocessingSegments.hpp"

#include "CoreDomain/Recording/LiveTranscript.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

bool finalSegment(const JSValue& segment) {
    const JSValue* value = segment["isFinal"];
    return value != nullptr && value->boolean() == std::optional<bool>(true);
}

}  // namespace

// The comparator holds the address of this object's own vector; a copied set would go on comparing
// the other object's entries. Growth of the vector is harmless, since the vector object itself
// stays put.
ReprocessingSegments::ReprocessingSegments() : order_(Before{&entries_}) {}

bool ReprocessingSegments::Before::operator()(std::size_t a, std::size_t b) const {
    const Entry& first = (*entries)[a];
    const Entry& second = (*entries)[b];
    return LiveTranscript::before(first.startMs, first.source, first.id, second.startMs, second.source, second.id);
}

std::string ReprocessingSegments::keyOf(const std::string& source, const std::string& id) {
    // Source "a" with id "bc" gives "1:abc", source "ab" with id "c" gives "2:abc"; without the
    // length both would be "abc".
    return std::to_string(source.size()) + ":" + source + id;
}

ReprocessingSegments::Added ReprocessingSegments::add(JSValue segment, std::size_t maximumSegments,
                                                      std::int64_t maximumTextUnits) {
    Entry made;
    const JSValue* start = segment["startMs"];
    made.startMs = start ? start->number().value_or(0) : 0;
    made.source = segment.stringMemberCopy("source").value_or("");
    made.id = segment.stringMemberCopy("id").value_or("");
    made.textUnits = JSText::length(segment.stringMemberCopy("text").value_or(""));
    std::string key = keyOf(made.source, made.id);
    const auto found = slots_.find(key);
    if (found == slots_.end()) {
        if (order_.size() + 1 > maximumSegments || textUnits_ + made.textUnits > maximumTextUnits)
            return Added::overLimit;
        made.segment = std::move(segment);
        const std::size_t slot = entries_.size();
        entries_.push_back(std::move(made));
        places_.push_back(order_.insert(slot));
        slots_.emplace(std::move(key), slot);
        textUnits_ += entries_.back().textUnits;
        return Added::placed;
    }
    const std::size_t slot = found->second;
    Entry& kept = entries_[slot];
    if (finalSegment(kept.segment)) return Added::keptFinal;
    // The old text leaves the total as the new one enters: 100 units in all, 30 replaced by 50,
    // give 120. The number of segments stays the same, so the test below adds no one to it.
    const std::int64_t units = textUnits_ - kept.textUnits + made.textUnits;
    if (order_.size() > maximumSegments || units > maximumTextUnits) return Added::overLimit;
    made.segment = std::move(segment);
    // Taken out of its old place, put back at its new one.
    order_.erase(places_[slot]);
    kept = std::move(made);
    places_[slot] = order_.insert(slot);
    textUnits_ = units;
    return Added::placed;
}

JSValue::Array ReprocessingSegments::ordered(bool finalOnly) const {
    JSValue::Array out;
    out.reserve(order_.size());
    for (const std::size_t slot : order_) {
        if (!finalOnly || finalSegment(entries_[slot].segment)) out.push_back(entries_[slot].segment);
    }
    return out;
}

}  // namespace orvane
