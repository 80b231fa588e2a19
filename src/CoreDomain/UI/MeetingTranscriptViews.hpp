#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The transcript views of the meeting page the gateway made, kept by the
// digest of everything the view is made from: the meeting's detail with its
// transcript given by the transcript's digest and its document by the read
// issues the view takes from it. Reading an unchanged meeting again hands
// out the view made before instead of cutting its conversation into turns
// again. The views used last are kept, up to a budget in bytes of their
// compact text; the library's close drops them.
class MeetingTranscriptViews {
public:
    struct Entry {
        JSValue view;
        std::size_t bytes = 0;
    };

    static constexpr std::size_t maximumBytesByDefault = 16u << 20;

    explicit MeetingTranscriptViews(std::size_t maximumBytes = maximumBytesByDefault) : maximumBytes_(maximumBytes) {}
    MeetingTranscriptViews(const MeetingTranscriptViews&) = delete;
    MeetingTranscriptViews& operator=(const MeetingTranscriptViews&) = delete;

    // The digest a view of the detail is kept by; none when the detail names
    // its transcript by no digest.
    static std::optional<std::string> digest(const JSValue& detail);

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
