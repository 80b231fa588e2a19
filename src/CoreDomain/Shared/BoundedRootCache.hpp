#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

// Objects kept per library root, at most `capacity` of them, the least
// recently used one let go first. Clients name roots freely, so the cache
// must not grow with them. An object let go while something else still
// holds it is found again by its root until that holder lets go, so one root
// never has two live objects at once (their locks and files would race).
// A root no folder can have (PATH_MAX bytes or more) is never kept, so the
// kept roots hold at most capacity × PATH_MAX bytes; nothing can be opened
// under it, so its objects cannot race either.
// Not locked: the owner calls it under its own lock.
template <typename Value>
class BoundedRootCache {
public:
    static constexpr std::size_t defaultCapacity = 16;

    explicit BoundedRootCache(std::size_t capacity = defaultCapacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    // The root's live object, now the most recently used; null if none.
    std::shared_ptr<Value> find(std::string_view root) {
        const auto kept =
            std::find_if(kept_.begin(), kept_.end(), [&](const Entry& entry) { return entry.root == root; });
        if (kept != kept_.end()) {
            std::rotate(kept_.begin(), kept, kept + 1);
            return kept_.front().value;
        }
        const auto released = released_.find(root);
        if (released == released_.end()) return nullptr;
        auto alive = released->second.lock();
        std::string name(released->first);
        released_.erase(released);
        if (alive) admit(std::move(name), alive);
        return alive;
    }

    // Keeps `made` for the root unless the root already has a live object;
    // returns the one the root has from now on (`made` for a root too long
    // to keep).
    std::shared_ptr<Value> keep(std::string_view root, std::shared_ptr<Value> made) {
        if (root.size() >= PATH_MAX) return made;
        if (auto existing = find(root)) return existing;
        admit(std::string(root), made);
        return made;
    }

    // Every live object: the kept ones, most recently used first, then those
    // let go that something still holds.
    std::vector<std::shared_ptr<Value>> values() const {
        std::vector<std::shared_ptr<Value>> all;
        for (const auto& entry : kept_) all.push_back(entry.value);
        for (const auto& [root, weak] : released_) {
            if (auto alive = weak.lock()) all.push_back(std::move(alive));
        }
        return all;
    }

    std::size_t keptCount() const noexcept { return kept_.size(); }
    // Roots let go whose objects may still be alive; expired ones are
    // dropped at each admission, so this is bounded by the outside holders.
    std::size_t releasedCount() const noexcept { return released_.size(); }

private:
    struct Entry {
        std::string root;
        std::shared_ptr<Value> value;
    };

    void admit(std::string root, std::shared_ptr<Value> value) {
        std::erase_if(released_, [](const auto& item) { return item.second.expired(); });
        if (kept_.size() >= capacity_) {
            Entry oldest = std::move(kept_.back());
            kept_.pop_back();
            std::weak_ptr<Value> weak = oldest.value;
            oldest.value.reset();
            if (!weak.expired()) released_.insert_or_assign(std::move(oldest.root), std::move(weak));
        }
        kept_.insert(kept_.begin(), Entry{std::move(root), std::move(value)});
    }

    std::size_t capacity_;
    std::vector<Entry> kept_;
    std::map<std::string, std::weak_ptr<Value>, std::less<>> released_;
};

}  // namespace orvane
