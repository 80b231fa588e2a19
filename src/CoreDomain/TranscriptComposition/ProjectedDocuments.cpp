/*
 * Keeps shared entries by digest in a map, beside a list ordered by last use, and estimates how
 * long a value's text is. Under lock_, find() moves a hit to the front of the list, while keep()
 * adds there and drops from the back until bytes_ fits the budget. Map, list and total must change
 * together, since each map entry holds an iterator into the list.
 */
#include "CoreDomain/TranscriptComposition/ProjectedDocuments.hpp"

#include "CoreJS/MutexLock.hpp"

namespace orvane {

std::size_t ProjectedDocuments::approximateBytes(const JSValue& value) {
    if (const std::string* text = value.string()) return text->size() + 2;
    // An array of "ab" and true counts 2 + 2 for itself, 4 for the text and 8 for the boolean: 16.
    if (const JSValue::Array* items = value.array()) {
        std::size_t bytes = 2 + items->size();
        for (const JSValue& item : *items) bytes += approximateBytes(item);
        return bytes;
    }
    if (const JSObject* members = value.object()) {
        std::size_t bytes = 2;
        for (const std::string& key : members->keys()) bytes += key.size() + 4;
        for (const JSValue& member : members->values()) bytes += approximateBytes(member);
        return bytes;
    }
    return 8;
}

std::shared_ptr<const ProjectedDocuments::Entry> ProjectedDocuments::find(const std::string& digest) {
    MutexLock hold(lock_);
    const auto found = kept_.find(digest);
    if (found == kept_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second.use);
    return found->second.entry;
}

void ProjectedDocuments::keep(const std::string& digest, std::shared_ptr<const Entry> entry) {
    MutexLock hold(lock_);
    // An entry over the budget would only push every other one out.
    if (entry->bytes > maximumBytes_ || kept_.contains(digest)) return;
    order_.push_front(digest);
    try {
        kept_.emplace(digest, Kept{entry, order_.begin()});
    } catch (...) {
        // Without this the list would name a digest the map lacks, and a later eviction would
        // dereference end().
        order_.pop_front();
        throw;
    }
    bytes_ += entry->bytes;
    // The new entry is at the front and fits alone, so the loop ends before reaching it.
    while (bytes_ > maximumBytes_) {
        const auto last = kept_.find(order_.back());
        bytes_ -= last->second.entry->bytes;
        kept_.erase(last);
        order_.pop_back();
    }
}

void ProjectedDocuments::clear() {
    MutexLock hold(lock_);
    kept_.clear();
    order_.clear();
    bytes_ = 0;
}

std::size_t ProjectedDocuments::size() {
    MutexLock hold(lock_);
    return kept_.size();
}

std::size_t ProjectedDocuments::bytes() {
    MutexLock hold(lock_);
    return bytes_;
}

}  // namespace orvane
