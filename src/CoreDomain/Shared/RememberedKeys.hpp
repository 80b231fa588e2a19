#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace orvane {

// Keys that callers make up (operation, lease, session and request ids) and
// the core remembers until a later call names them again. Callers may send
// any number of them, of any length the frame allows, so both are bounded:
// at most `capacity` keys, the oldest let go first, and none longer than
// `unitsPerKey` UTF-16 units (maximumUnits, or more for a key joined from
// several ids). The keys together then never hold more than capacity × 3 ×
// unitsPerKey bytes. Not locked: the owner calls it under its own lock.
class RememberedKeys {
public:
    // Far above the ids a shell or renderer makes (UUIDs, short counters).
    static constexpr std::size_t maximumUnits = 256;
    // The most UTF-8 bytes a key of maximumUnits units can take.
    static constexpr std::size_t maximumBytes = 3 * maximumUnits;

    // Whether a caller's key is short enough to be remembered or to name
    // something remembered. The owner refuses a key that is not.
    static bool fits(std::string_view key, std::size_t units = maximumUnits) noexcept;

    explicit RememberedKeys(std::size_t capacity, std::size_t unitsPerKey = maximumUnits);

    // Appends the key, letting the oldest go when `capacity` are kept; a key
    // that does not fit is not kept (false). A key may be kept more than once.
    bool add(std::string key);
    // As add(), but a key already kept is left where it is.
    bool addOnce(std::string key);
    bool contains(std::string_view key) const noexcept;
    // Removes the oldest copy of the key; false when it was not kept.
    bool takeOne(std::string_view key);
    // Removes every copy of the key.
    void eraseAll(std::string_view key);
    void clear() noexcept;

    std::size_t size() const noexcept { return keys_.size(); }
    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t unitsPerKey() const noexcept { return units_; }
    // Bytes of the keys' texts.
    std::size_t bytes() const noexcept { return bytes_; }

private:
    std::size_t capacity_;
    std::size_t units_;
    std::deque<std::string> keys_;
    std::size_t bytes_ = 0;
};

}  // namespace orvane
