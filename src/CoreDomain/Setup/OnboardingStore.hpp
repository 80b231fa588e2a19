#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Setup/OnboardingSnapshot.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The state of first-run setup in "onboarding.json" of the profile folder.
// Built afresh by every "onboarding.initialize", which decides whether setup
// continues, starts for a fresh profile or is not required. No operation
// fails towards the caller: a failed save shows in the snapshot's error.
class OnboardingStore {
public:
    static constexpr std::int64_t maximumBytes = 4096;
    static constexpr const char* saveFailed = "Setup progress could not be saved. You can continue or skip setup.";

    // Entries the desktop shell's browser engine makes in the profile by
    // itself; a profile holding nothing else counts as fresh.
    static constexpr std::array<std::string_view, 25> infrastructure = {"Cache",
                                                                        "Code Cache",
                                                                        "GPUCache",
                                                                        "DawnGraphiteCache",
                                                                        "DawnWebGPUCache",
                                                                        "DawnCache",
                                                                        "blob_storage",
                                                                        "Session Storage",
                                                                        "Local Storage",
                                                                        "Network",
                                                                        "Preferences",
                                                                        "Local State",
                                                                        "Cookies",
                                                                        "Cookies-journal",
                                                                        "Trust Tokens",
                                                                        "Trust Tokens-journal",
                                                                        "SingletonLock",
                                                                        "SingletonSocket",
                                                                        "SingletonCookie",
                                                                        "Crashpad",
                                                                        "Crash Reports",
                                                                        "component_crx_cache",
                                                                        "extensions_crx_cache",
                                                                        "first_party_sets.db",
                                                                        "first_party_sets.db-journal"};

    // Continues a saved setup, starts one on a fresh profile (writing the
    // file) unless the profile is a returning one, else not required.
    static std::shared_ptr<OnboardingStore> initialize(std::string directory,
                                                       std::shared_ptr<const CoreDirectoryFileSystem> fileSystem,
                                                       bool returningProfile);

    OnboardingSnapshot get();
    // Moves an active setup to the page; a finished one keeps its state.
    OnboardingSnapshot selectPage(OnboardingPage page);
    OnboardingSnapshot skip();
    OnboardingSnapshot complete();
    OnboardingSnapshot restart();

    OnboardingStore(std::string directory, std::shared_ptr<const CoreDirectoryFileSystem> fileSystem);

private:
    // Sets the state, saves it and records a failed save; under the lock.
    OnboardingSnapshot change(OnboardingStatus status, OnboardingPage page) ORVANE_REQUIRES(lock_);
    void persist() const ORVANE_REQUIRES(lock_);
    std::string path() const;

    const std::string directory_;
    const std::shared_ptr<const CoreDirectoryFileSystem> fs_;
    Mutex lock_;
    OnboardingSnapshot snapshot_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
