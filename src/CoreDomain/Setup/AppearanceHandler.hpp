#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Setup/AppearanceStore.hpp"

namespace orvane {

// Domain "appearance": "appearance.get", "appearance.save" and
// "appearance.recover", all immediate. A successful save or reset is followed
// by "appearance.changed" carrying the same snapshot as the reply.
class AppearanceHandler : public CoreDomainHandler {
public:
    explicit AppearanceHandler(std::shared_ptr<AppearanceStore> store);
    // Builds the store; throws what its construction throws.
    AppearanceHandler(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem);

    std::string domain() const override { return "appearance"; }
    std::vector<CoreMethod> methods() override;

    AppearanceStore& store() noexcept { return *store_; }

private:
    std::shared_ptr<AppearanceStore> store_;
};

}  // namespace orvane
