/*
 * Keeps uploads and results in one map, with a list of ids in creation order and a running total
 * of held bytes. Uploads grow through append and leave through take; results enter whole through
 * stash and leave when a read reaches their end. Map, list and total must change together under
 * the lock, which is why the private helpers expect it to be held already. Growth is followed by
 * an eviction that brings the store back under its limits.
 */
#include "CoreDomain/Server/CoreTransfers.hpp"

#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreJS/MutexLock.hpp"

#include <algorithm>
#include <cstddef>

namespace orvane {

std::optional<std::string> CoreTransfers::take(std::string_view id) {
    MutexLock guard(lock_);
    auto found = entries_.find(std::string(id));
    if (found == entries_.end() || !found->second.upload) return std::nullopt;
    std::string data = std::move(found->second.data);
    held_ -= found->second.bytes;
    order_.erase(found->second.position);
    entries_.erase(found);
    return data;
}

std::string CoreTransfers::stash(std::string bytes) {
    std::vector<std::string> pieces;
    pieces.push_back(std::move(bytes));
    return stash(std::move(pieces));
}

std::string CoreTransfers::stash(std::vector<std::string> pieces) {
    MutexLock guard(lock_);
    std::string id = add(std::string(), std::move(pieces), false);
    evict(id);
    return id;
}

std::optional<CoreTransfers::Appended> CoreTransfers::append(const std::optional<std::string>& id,
                                                             std::string_view chunk) {
    MutexLock guard(lock_);
    std::string key;
    if (id) {
        auto found = entries_.find(*id);
        if (found == entries_.end() || !found->second.upload) return std::nullopt;
        key = *id;
    } else {
        key = add(std::string(), {}, true);
    }
    Entry& entry = entries_.at(key);
    // Checked before the bytes are added. A chunk that would pass the limit costs the peer the
    // whole upload, including one started by this very call.
    if (static_cast<std::int64_t>(entry.data.size() + chunk.size()) > transferLimit) {
        remove(key);
        return std::nullopt;
    }
    entry.data.append(chunk);
    entry.bytes += static_cast<std::int64_t>(chunk.size());
    held_ += static_cast<std::int64_t>(chunk.size());
    // Eviction skips `key`, so the lookup on the next line still finds the entry.
    evict(key);
    return Appended{key, entries_.at(key).bytes};
}

std::optional<CoreTransfers::Chunk> CoreTransfers::read(std::string_view id, std::int64_t offset) {
    MutexLock guard(lock_);
    auto found = entries_.find(std::string(id));
    if (found == entries_.end() || found->second.upload) return std::nullopt;
    const std::int64_t size = found->second.bytes;
    // An offset equal to the size is allowed and gives an empty, final chunk; this is also how an
    // empty result is read.
    if (offset < 0 || offset > size) return std::nullopt;
    const std::int64_t end = std::min(offset + chunkLimit, size);
    Chunk chunk{std::string(), end == size};
    chunk.bytes.reserve(static_cast<std::size_t>(end - offset));
    // The pieces that overlap [offset, end), each cut to that range.
    std::int64_t start = 0;
    // With pieces of 4 and 6 bytes, offset 3 and end 10, the first gives 1 byte from its index 3
    // and the second gives all 6 from index 0.
    for (const std::string& piece : found->second.pieces) {
        const std::int64_t stop = start + static_cast<std::int64_t>(piece.size());
        if (stop > offset && start < end) {
            const std::int64_t from = std::max(offset, start);
            const std::int64_t to = std::min(end, stop);
            chunk.bytes.append(piece, static_cast<std::size_t>(from - start), static_cast<std::size_t>(to - from));
        }
        if (stop >= end) break;
        start = stop;
    }
    // The chunk owns its bytes, so the entry can go; `found` is invalid from here on.
    if (chunk.done) remove(std::string(id));
    return chunk;
}

std::int64_t CoreTransfers::heldBytes() {
    MutexLock guard(lock_);
    return held_;
}

std::string CoreTransfers::add(std::string data, std::vector<std::string> pieces, bool upload) {
    std::string id = makeUUID();
    while (entries_.count(id) != 0) id = makeUUID();
    std::int64_t bytes = static_cast<std::int64_t>(data.size());
    for (const std::string& piece : pieces) bytes += static_cast<std::int64_t>(piece.size());
    held_ += bytes;
    // The entry stores its list position, so it can later be unlinked without a search. Appending
    // to an upload does not move it, so age means time of creation.
    auto position = order_.insert(order_.end(), id);
    entries_.emplace(id, Entry{std::move(data), std::move(pieces), bytes, upload, position});
    return id;
}

void CoreTransfers::remove(const std::string& id) {
    auto found = entries_.find(id);
    if (found == entries_.end()) return;
    held_ -= found->second.bytes;
    order_.erase(found->second.position);
    entries_.erase(found);
}

// Oldest first, never the transfer just grown or stashed.
void CoreTransfers::evict(const std::string& keep) {
    auto next = order_.begin();
    // If `keep` alone exceeds the byte limit, the walk reaches the end of the list and leaves it
    // in place.
    while ((held_ > heldLimit || entries_.size() > liveLimit) && next != order_.end()) {
        if (*next == keep) {
            ++next;
            continue;
        }
        std::string victim = *next;
        // Step on first: remove erases the list node that `next` would otherwise still point to.
        ++next;
        remove(victim);
    }
}

}  // namespace orvane
