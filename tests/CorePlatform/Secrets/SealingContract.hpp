#pragma once

#include "CoreDomain/Secrets/CoreSealer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace orvane {

// A store of storage keys under test. `fresh()` starts an empty store (a new
// profile folder, a new keyring item) and returns a key source over it;
// `reopen()` returns a second source over the same store, as a later process
// would see it.
struct KeyStore {
    std::string name;
    std::function<std::shared_ptr<CoreStorageKeySource>()> fresh;
    std::function<std::shared_ptr<CoreStorageKeySource>()> reopen;
};

// What every key source must give the sealer; instantiated once per source.
class SealingContract : public ::testing::TestWithParam<KeyStore> {};

CoreSealError::Code sealErrorOf(const std::function<void()>& operation);

}  // namespace orvane
