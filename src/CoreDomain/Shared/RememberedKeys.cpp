/*
 * Keeps a bounded queue of keys, oldest at the front, searched from that end. The methods that
 * change the queue also adjust bytes_, which must stay equal to the summed sizes of the kept keys.
 */
#include "CoreDomain/Shared/RememberedKeys.hpp"

#include <algorithm>

#include "CoreJS/UnicodeText.hpp"

namespace orvane {

bool RememberedKeys::fits(std::string_view key, std::size_t units) noexcept {
    // A unit takes one to three bytes, so only the texts between are counted.
    if (key.size() <= units) return true;
    // With 256 units, a key of 256 bytes passes at once, one of 769 is refused at once, and one of
    // 300 is counted.
    if (key.size() > 3 * units) return false;
    return static_cast<std::size_t>(utf16Length(key)) <= units;
}

// A capacity of 0 becomes 1, so add() has a front key to drop whenever the queue is full.
RememberedKeys::RememberedKeys(std::size_t capacity, std::size_t unitsPerKey)
    : capacity_(std::max<std::size_t>(capacity, 1)), units_(unitsPerKey) {}

bool RememberedKeys::add(std::string key) {
    if (!fits(key, units_)) return false;
    if (keys_.size() >= capacity_) {
        bytes_ -= keys_.front().size();
        keys_.pop_front();
    }
    bytes_ += key.size();
    keys_.push_back(std::move(key));
    return true;
}

bool RememberedKeys::addOnce(std::string key) {
    if (!fits(key, units_)) return false;
    // Checked before add(), so a repeated key does not push out the oldest one.
    if (contains(key)) return true;
    return add(std::move(key));
}

bool RememberedKeys::contains(std::string_view key) const noexcept {
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

bool RememberedKeys::takeOne(std::string_view key) {
    const auto found = std::find(keys_.begin(), keys_.end(), key);
    if (found == keys_.end()) return false;
    bytes_ -= found->size();
    keys_.erase(found);
    return true;
}

void RememberedKeys::eraseAll(std::string_view key) {
    // The sizes are taken off first, while the copies can still be read.
    for (const auto& kept : keys_) {
        if (kept == key) bytes_ -= kept.size();
    }
    std::erase(keys_, key);
}

void RememberedKeys::clear() noexcept {
    keys_.clear();
    bytes_ = 0;
}

}  // namespace orvane
