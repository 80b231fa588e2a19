#include "CoreDomain/UI/UIWorkLease.hpp"

namespace orvane {

UIWorkLease::UIWorkLease(AudioWork::Lease lease) : lease_(std::move(lease)) {}

UIWorkLease::~UIWorkLease() { lease_.release(); }

}  // namespace orvane
