/*
 * Moves an acquired lease into the guard that gives it back.
 */
#include "CoreDomain/UI/UIWorkLease.hpp"

#include <utility>

namespace orvane {

UIWorkLease::UIWorkLease(AudioWork::Lease lease)
    : release_("ui_work_release_failed", "giving back a window call's work lease", GiveBack{std::move(lease)}) {}

}  // namespace orvane
