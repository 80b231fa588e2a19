#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// The open job queues of a handler, one per library root as the client names
// it, and whether the handler has shut down. Roots come from clients, so the
// table holds at most `capacity` queues: a further root is refused until one
// is closed (closing a queue behind its client's back would drop its work).
// Building and closing queues run outside the lock.
template <typename Queue>
class LibraryQueues {
public:
    static constexpr std::size_t defaultCapacity = 32;

    enum class Refusal { otherSettings, closed, full };

    explicit LibraryQueues(std::size_t capacity = defaultCapacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    std::size_t capacity() const noexcept { return capacity_; }

    // The open queue of a root, or null.
    std::shared_ptr<Queue> find(const std::string& root) {
        MutexLock guard(lock_);
        const auto found = queues_.find(root);
        return found == queues_.end() ? nullptr : found->second;
    }

    // The root's open queue when `same` accepts its settings; else a queue
    // from `make`, stored unless the handler closed, the table filled or a
    // concurrent open stored one first (then the made one goes to `close`).
    // `refuse` gives the error thrown for each refusal.
    template <typename Same, typename Make, typename Close, typename Refuse>
    std::shared_ptr<Queue> open(const std::string& root, const Same& same, const Make& make, const Close& close,
                                const Refuse& refuse) {
        const auto settled = [&](const std::shared_ptr<Queue>& existing) {
            if (!same(*existing)) throw refuse(Refusal::otherSettings);
            return existing;
        };
        {
            MutexLock guard(lock_);
            const auto found = queues_.find(root);
            if (found != queues_.end()) {
                auto existing = found->second;
                guard.unlock();
                return settled(existing);
            }
            if (!closed_ && queues_.size() >= capacity_) throw refuse(Refusal::full);
        }
        std::shared_ptr<Queue> made = make();
        std::shared_ptr<Queue> winner;
        Refusal refusal = Refusal::closed;
        {
            MutexLock guard(lock_);
            if (!closed_) {
                const auto found = queues_.find(root);
                if (found != queues_.end()) {
                    winner = found->second;
                } else if (queues_.size() < capacity_) {
                    queues_.emplace(root, made);
                    return made;
                } else {
                    refusal = Refusal::full;
                }
            }
        }
        close(made);
        if (!winner) throw refuse(refusal);
        return settled(winner);
    }

    // Takes the root's queue out of the table; null when none was open.
    std::shared_ptr<Queue> remove(const std::string& root) {
        MutexLock guard(lock_);
        const auto found = queues_.find(root);
        if (found == queues_.end()) return nullptr;
        auto removed = std::move(found->second);
        queues_.erase(found);
        return removed;
    }

    // Every open queue, in root order.
    std::vector<std::shared_ptr<Queue>> all() {
        MutexLock guard(lock_);
        return values(queues_);
    }

    // Marks the table closed for good and takes every queue out of it.
    std::vector<std::shared_ptr<Queue>> closeAll() {
        std::map<std::string, std::shared_ptr<Queue>> taken;
        {
            MutexLock guard(lock_);
            closed_ = true;
            taken.swap(queues_);
        }
        return values(taken);
    }

private:
    static std::vector<std::shared_ptr<Queue>> values(const std::map<std::string, std::shared_ptr<Queue>>& queues) {
        std::vector<std::shared_ptr<Queue>> out;
        out.reserve(queues.size());
        for (const auto& [root, queue] : queues) out.push_back(queue);
        return out;
    }

    const std::size_t capacity_;
    Mutex lock_;
    std::map<std::string, std::shared_ptr<Queue>> queues_ ORVANE_GUARDED_BY(lock_);
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;
};

}  // namespace orvane
