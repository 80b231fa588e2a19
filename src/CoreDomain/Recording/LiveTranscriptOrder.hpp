#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace orvane {

// Places in stable-sort order, kept as sorted runs of bounded length with
// the last place of every run beside the others: placing one searches two
// short arrays and moves part of one run, where a tree would walk a node
// per level through the whole heap.
template <typename Place, typename Less>
class LiveTranscriptOrder {
public:
    explicit LiveTranscriptOrder(Less less) : less_(less) {}

    std::size_t size() const noexcept { return size_; }

    // After every equal place.
    void insertAfterEquals(const Place& place) {
        const auto last = [&](const Place& back) { return less_(place, back); };
        insert(place, firstRun(last),
               [&](std::vector<Place>& run) { return std::upper_bound(run.begin(), run.end(), place, less_); });
    }

    // Before every equal place.
    void insertBeforeEquals(const Place& place) {
        const auto last = [&](const Place& back) { return !less_(back, place); };
        insert(place, firstRun(last),
               [&](std::vector<Place>& run) { return std::lower_bound(run.begin(), run.end(), place, less_); });
    }

    // Removes the place that `same` picks among those equal to `place`.
    template <typename Same>
    void erase(const Place& place, Same same) {
        for (std::size_t r = firstRun([&](const Place& back) { return !less_(back, place); }); r < runs_.size(); ++r) {
            std::vector<Place>& run = runs_[r];
            for (auto at = std::lower_bound(run.begin(), run.end(), place, less_); at != run.end(); ++at) {
                if (less_(place, *at)) return;
                if (!same(*at)) continue;
                run.erase(at);
                --size_;
                if (run.empty()) {
                    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(r));
                    backs_.erase(backs_.begin() + static_cast<std::ptrdiff_t>(r));
                } else {
                    backs_[r] = run.back();
                }
                return;
            }
        }
    }

    // Every place in order.
    template <typename Visit>
    void forEach(Visit visit) const {
        for (const std::vector<Place>& run : runs_) {
            for (const Place& place : run) visit(place);
        }
    }

    // Keeps, in order, the places for which `keep` is true.
    template <typename Keep>
    void keepOnly(Keep keep) {
        std::size_t kept = 0;
        for (std::size_t r = 0; r < runs_.size(); ++r) {
            std::vector<Place>& run = runs_[r];
            run.erase(std::remove_if(run.begin(), run.end(), [&](const Place& place) { return !keep(place); }),
                      run.end());
            if (run.empty()) continue;
            if (kept != r) runs_[kept] = std::move(run);
            ++kept;
        }
        runs_.resize(kept);
        backs_.clear();
        size_ = 0;
        for (const std::vector<Place>& run : runs_) {
            backs_.push_back(run.back());
            size_ += run.size();
        }
    }

private:
    static constexpr std::size_t longestRun = 512;

    // The first run whose last place answers true, or the last run when none
    // does (the place then goes at the end).
    template <typename Test>
    std::size_t firstRun(Test test) const {
        const auto found =
            std::partition_point(backs_.begin(), backs_.end(), [&](const Place& back) { return !test(back); });
        const auto r = static_cast<std::size_t>(found - backs_.begin());
        return r < runs_.size() ? r : (runs_.empty() ? 0 : runs_.size() - 1);
    }

    template <typename Position>
    void insert(const Place& place, std::size_t r, Position position) {
        if (runs_.empty()) {
            runs_.emplace_back();
            backs_.push_back(place);
        }
        std::vector<Place>& run = runs_[r];
        run.insert(position(run), place);
        backs_[r] = run.back();
        ++size_;
        if (run.size() > longestRun) {
            // Split in halves, the second half a run of its own after this one.
            std::vector<Place> second(run.begin() + static_cast<std::ptrdiff_t>(run.size() / 2), run.end());
            run.resize(run.size() / 2);
            backs_[r] = run.back();
            backs_.insert(backs_.begin() + static_cast<std::ptrdiff_t>(r + 1), second.back());
            runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(r + 1), std::move(second));
        }
    }

    Less less_;
    std::vector<std::vector<Place>> runs_;
    std::vector<Place> backs_;  // the last place of each run
    std::size_t size_ = 0;
};

}  // namespace orvane
