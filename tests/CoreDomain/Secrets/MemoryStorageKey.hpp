#pragma once

#include "CoreDomain/Secrets/CoreStorageKeySource.hpp"

#include <exception>
#include <mutex>
#include <vector>

namespace orvane {

// A key source that keeps its key in memory and records what it was asked,
// or fails every call with a given error.
class MemoryStorageKey : public CoreStorageKeySource {
public:
    std::optional<CoreStorageKey> key(bool create) override {
        std::lock_guard guard(lock_);
        asked_.push_back(create);
        if (failure_) std::rethrow_exception(failure_);
        if (!key_ && create && creates_) key_ = makeRandomStorageKey();
        return key_;
    }
    template <typename Error>
    void failWith(Error error) {
        std::lock_guard guard(lock_);
        failure_ = std::make_exception_ptr(error);
    }
    // A source that has no key and will not make one.
    void neverCreate() {
        std::lock_guard guard(lock_);
        creates_ = false;
    }
    std::vector<bool> asked() {
        std::lock_guard guard(lock_);
        return asked_;
    }

private:
    std::mutex lock_;
    std::optional<CoreStorageKey> key_;
    std::exception_ptr failure_;
    bool creates_ = true;
    std::vector<bool> asked_;
};

}  // namespace orvane
