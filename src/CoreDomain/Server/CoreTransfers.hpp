#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CoreProtocol/CoreWireLimits.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The in-memory store of chunked transfers: uploads the peer names in place
// of params, and over-size ordered results the peer downloads. Every
// operation runs entirely under one lock, eviction included.
class CoreTransfers {
public:
    static constexpr std::int64_t chunkLimit = CoreWireLimits::bytesMaximumByteLength;
    static constexpr std::int64_t transferLimit = CoreWireLimits::transferMaximumByteLength;
    static constexpr std::int64_t heldLimit = CoreWireLimits::transferMaximumHeldBytes;
    // Most transfers alive at once. Empty uploads hold no bytes, so without
    // a count their bookkeeping would grow with every append that starts one.
    static constexpr std::size_t liveLimit = 1024;

    struct Appended {
        std::string transferId;
        std::int64_t bytes;
    };
    struct Chunk {
        std::string bytes;
        bool done;
    };

    // The upload's bytes, removing it; nothing for an unknown id or a result.
    std::optional<std::string> take(std::string_view id);
    // Keeps `bytes` as a new result transfer and returns its id.
    std::string stash(std::string bytes);
    // The same for a result held as pieces whose concatenation is its bytes:
    // a large printed result is kept as printed, never joined.
    std::string stash(std::vector<std::string> pieces) ORVANE_EXCLUDES(lock_);
    // Extends the upload `id`, or starts one without an id. Nothing when the
    // id is unknown or not an upload, or the upload would pass the transfer
    // limit (it is then removed).
    std::optional<Appended> append(const std::optional<std::string>& id, std::string_view chunk);
    // Up to chunkLimit bytes of a result from `offset`; the transfer is gone
    // once a read reaches its end.
    std::optional<Chunk> read(std::string_view id, std::int64_t offset);
    std::int64_t heldBytes();

private:
    struct Entry {
        // An upload's bytes; a result's are its pieces in order.
        std::string data;
        std::vector<std::string> pieces;
        std::int64_t bytes;
        bool upload;
        std::list<std::string>::iterator position;
    };

    std::string add(std::string data, std::vector<std::string> pieces, bool upload) ORVANE_REQUIRES(lock_);
    void remove(const std::string& id) ORVANE_REQUIRES(lock_);
    void evict(const std::string& keep) ORVANE_REQUIRES(lock_);

    Mutex lock_;
    std::unordered_map<std::string, Entry> entries_ ORVANE_GUARDED_BY(lock_);
    std::list<std::string> order_ ORVANE_GUARDED_BY(lock_);
    std::int64_t held_ ORVANE_GUARDED_BY(lock_) = 0;
};

}  // namespace orvane
