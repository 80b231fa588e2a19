#include "CoreDomain/Work/CallThreads.hpp"

namespace orvane {

CallThreads::CallThreads(std::string label, std::size_t stackBytes) : label_(std::move(label)), stackBytes_(stackBytes) {}

CallThreads::~CallThreads() { joinAll(); }

void CallThreads::start(std::function<void()> body) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::vector<WorkThread> done;
    {
        std::lock_guard guard(lock_);
        for (auto it = running_.begin(); it != running_.end();) {
            if (it->first->load()) {
                done.push_back(std::move(it->second));
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
        running_.emplace_back(finished, WorkThread::start(label_, stackBytes_, [finished, body = std::move(body)] {
                                  // Set also when the body throws.
                                  struct Finished {
                                      std::atomic<bool>& flag;
                                      ~Finished() { flag.store(true); }
                                  } mark{*finished};
                                  body();
                              }));
    }
    for (auto& thread : done) thread.join();
}

void CallThreads::joinAll() {
    std::vector<Running> running;
    {
        std::lock_guard guard(lock_);
        running.swap(running_);
    }
    for (auto& entry : running) entry.second.join();
}

std::size_t CallThreads::count() {
    std::lock_guard guard(lock_);
    return running_.size();
}

} // namespace orvane
