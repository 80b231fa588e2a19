/*
 * Keeps a bounded list of text keys in order of arrival: add appends, and once capacity_ keys are
 * held the oldest is forgotten to make room. Both ways in refuse a key that does not pass fits.
 * Duplicates are allowed by add and avoided by addOnce, which is why takeOne and eraseAll both
 * exist.
 */
#include "CoreDomain/RememberedKeys.hpp"

#include <algorithm>

#include "CoreJS/UnicodeText.hpp"

namespace orvane {

bool RememberedKeys::fits(std::string_view key) noexcept {
    // A unit takes at least one byte, so a longer text is never counted.
    if (key.size() <= maximumUnits) return true;
    if (key.size() > maximumBytes) return false;
    return static_cast<std::size_t>(utf16Length(key)) <= maximumUnits;
}

// At least one key is held, since with a capacity of 0 add would call front on an empty list.
RememberedKeys::RememberedKeys(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool RememberedKeys::add(std::string key) {
    if (!fits(key)) return false;
    if (keys_.size() >= capacity_) {
        bytes_ -= keys_.front().size();
        keys_.pop_front();
    }
    bytes_ += key.size();
    keys_.push_back(std::move(key));
    return true;
}

// True means the key is held now, newly added or not; a repeat keeps its old place and is
// forgotten no later.
bool RememberedKeys::addOnce(std::string key) {
    if (!fits(key)) return false;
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
    const auto kept = std::remove(keys_.begin(), keys_.end(), key);
    for (auto at = kept; at != keys_.end(); ++at) bytes_ -= at->size();
    keys_.erase(kept, keys_.end());
}

void RememberedKeys::clear() noexcept {
    keys_.clear();
    bytes_ = 0;
}

}  // namespace orvane
