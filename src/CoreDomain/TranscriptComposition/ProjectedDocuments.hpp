#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The enrichment and document a live read of a meeting made, kept by the
// digest of everything that read depended on: the detail it was made from
// with its transcript given by the transcript's digest, and what the
// enrichment sources said of each kind. A read that finds its digest here
// hands out copies instead of proving every kind and projecting the document
// again; a change to any file a source read changes what it says, and so
// the digest. The entries used last are kept, up to a budget in bytes of
// their compact text.
class ProjectedDocuments {
public:
    struct Entry {
        JSValue enrichment;
        std::optional<JSValue> document;
        std::size_t bytes = 0;
    };

    static constexpr std::size_t maximumBytesByDefault = 48u << 20;

    explicit ProjectedDocuments(std::size_t maximumBytes = maximumBytesByDefault) : maximumBytes_(maximumBytes) {}
    ProjectedDocuments(const ProjectedDocuments&) = delete;
    ProjectedDocuments& operator=(const ProjectedDocuments&) = delete;

    // About the bytes of the value's compact text, counted without printing
    // it: its strings and member names as they stand, a few bytes for each
    // other value and for the punctuation.
    static std::size_t approximateBytes(const JSValue& value);

    // The entry kept under the digest, made the one used last.
    std::shared_ptr<const Entry> find(const std::string& digest);
    // Kept unless it alone is over the budget; the entries used longest ago
    // make room.
    void keep(const std::string& digest, std::shared_ptr<const Entry> entry);
    void clear();
    std::size_t size();
    std::size_t bytes();

private:
    struct Kept {
        std::shared_ptr<const Entry> entry;
        std::list<std::string>::iterator use;
    };

    const std::size_t maximumBytes_;
    Mutex lock_;
    std::unordered_map<std::string, Kept> kept_ ORVANE_GUARDED_BY(lock_);
    // The digests of kept_, the one used last first.
    std::list<std::string> order_ ORVANE_GUARDED_BY(lock_);
    std::size_t bytes_ ORVANE_GUARDED_BY(lock_) = 0;
};

}  // namespace orvane
