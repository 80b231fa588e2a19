/*
 * Keeps transfers in memory under random ids, in two kinds: uploads, which grow by append and
 * leave by take, and stashed data, which is read in chunks and goes with its last one. `entries_`
 * holds the data, `order_` the ids from oldest to newest, and `held_` the sum of all data sizes;
 * the three change together under `lock_`. add, remove and evict take no lock themselves and rely
 * on their caller holding it.
 */
#include "CoreDomain/CoreTransfers.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <system_error>
#include <sys/random.h>

namespace orvane {

std::string makeTransferID() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so it is called
    // until all 16 are there.
    while (filled < bytes.size()) {
        ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
    // Sets the version and variant bits of a version-4 UUID: 0xFF becomes 0x4F in byte 6 and 0xBF
    // in byte 8.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before these bytes give the usual groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

std::optional<std::string> CoreTransfers::take(std::string_view id) {
    std::lock_guard guard(lock_);
    auto found = entries_.find(std::string(id));
    if (found == entries_.end() || !found->second.upload) return std::nullopt;
    std::string data = std::move(found->second.data);
    held_ -= static_cast<std::int64_t>(data.size());
    // The position is stored in the entry, so it has to be used before the entry is erased.
    order_.erase(found->second.position);
    entries_.erase(found);
    return data;
}

std::string CoreTransfers::stash(std::string bytes) {
    std::lock_guard guard(lock_);
    std::string id = add(std::move(bytes), false);
    // Evicts after adding, so the new bytes count toward the limit while their own transfer is
    // spared.
    evict(id);
    return id;
}

std::optional<CoreTransfers::Appended> CoreTransfers::append(const std::optional<std::string>& id,
                                                             std::string_view chunk) {
    std::lock_guard guard(lock_);
    std::string key;
    if (id) {
        auto found = entries_.find(*id);
        if (found == entries_.end() || !found->second.upload) return std::nullopt;
        key = *id;
    } else {
        key = add(std::string(), true);
    }
    Entry& entry = entries_.at(key);
    // Going over the limit drops the whole transfer, not just this chunk, and its id is then
    // unknown to later calls.
    if (static_cast<std::int64_t>(entry.data.size() + chunk.size()) > transferLimit) {
        remove(key);
        return std::nullopt;
    }
    entry.data.append(chunk);
    held_ += static_cast<std::int64_t>(chunk.size());
    // Growing does not move a transfer in `order_`: its age counts from its first append.
    evict(key);
    return Appended{key, static_cast<std::int64_t>(entries_.at(key).data.size())};
}

std::optional<CoreTransfers::Chunk> CoreTransfers::read(std::string_view id, std::int64_t offset) {
    std::lock_guard guard(lock_);
    auto found = entries_.find(std::string(id));
    if (found == entries_.end() || found->second.upload) return std::nullopt;
    const auto size = static_cast<std::int64_t>(found->second.data.size());
    if (offset < 0 || offset > size) return std::nullopt;
    // With a size of 2.5 chunks, reads at 0, 1 and 2 chunks return 1, 1 and 0.5, the last with
    // `done` set. An empty transfer is done on its first read.
    const std::int64_t end = std::min(offset + chunkLimit, size);
    Chunk chunk{found->second.data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(end - offset)),
                end == size};
    // The chunk is already a copy, so the entry can go. The last chunk can therefore be read only
    // once.
    if (chunk.done) remove(std::string(id));
    return chunk;
}

std::int64_t CoreTransfers::heldBytes() {
    std::lock_guard guard(lock_);
    return held_;
}

std::string CoreTransfers::add(std::string data, bool upload) {
    std::string id = makeTransferID();
    while (entries_.count(id) != 0) id = makeTransferID();
    held_ += static_cast<std::int64_t>(data.size());
    // The position is kept in the entry, so removal needs no search through `order_`.
    auto position = order_.insert(order_.end(), id);
    entries_.emplace(id, Entry{std::move(data), upload, position});
    return id;
}

void CoreTransfers::remove(const std::string& id) {
    auto found = entries_.find(id);
    if (found == entries_.end()) return;
    held_ -= static_cast<std::int64_t>(found->second.data.size());
    order_.erase(found->second.position);
    entries_.erase(found);
}

// Oldest first, never the transfer just grown or stashed.
void CoreTransfers::evict(const std::string& keep) {
    auto next = order_.begin();
    // If the kept transfer alone exceeds the limit, the loop stops at the end of the list and
    // `held_` stays above it.
    while (held_ > heldLimit && next != order_.end()) {
        if (*next == keep) {
            ++next;
            continue;
        }
        // The id is copied and `next` moved on first, because remove erases the list element both
        // refer to.
        std::string victim = *next;
        ++next;
        remove(victim);
    }
}

}  // namespace orvane
