#pragma once

#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/CoreDomainHandler.hpp"

namespace orvane {

// Holds the place of an area that is not built yet: the right domain, no
// methods, nothing to shut down.
class CoreStandInHandler final : public CoreDomainHandler {
public:
    explicit CoreStandInHandler(std::string domain) : domain_(std::move(domain)) {}

    std::string domain() const override { return domain_; }
    std::vector<CoreMethod> methods() override { return {}; }
    void shutdown() override {}

private:
    std::string domain_;
};

}  // namespace orvane
