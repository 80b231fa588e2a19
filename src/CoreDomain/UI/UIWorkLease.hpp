#pragma once

#include <optional>
#include <string>

#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Work/AudioWork.hpp"

namespace orvane {

// A lease of the audio work held for the rest of one UI call's scope and
// released on every path out of it.
class UIWorkLease {
public:
    // The lease of that kind; a refusal is thrown as Error with `refusal`,
    // or with the work's own message when none is given.
    template <typename Error>
    static UIWorkLease take(AudioWork& work, AudioWork::Kind kind,
                            const std::optional<std::string>& refusal = std::nullopt) {
        try {
            return UIWorkLease(work.acquire(kind));
        } catch (const AudioWork::Busy& busy) {
            throw Error(refusal.value_or(busy.message()));
        }
    }

    UIWorkLease(const UIWorkLease&) = delete;
    UIWorkLease& operator=(const UIWorkLease&) = delete;

private:
    explicit UIWorkLease(AudioWork::Lease lease);

    struct GiveBack {
        AudioWork::Lease lease;
        void operator()() const { lease.release(); }
    };
    CoreReleaseGuard<GiveBack> release_;
};

}  // namespace orvane
