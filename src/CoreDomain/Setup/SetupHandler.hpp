#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Setup/OnboardingStore.hpp"
#include "CoreDomain/Setup/RecordingIntroductionStore.hpp"
#include "CoreDomain/Setup/RendererHealthLog.hpp"
#include "CoreDomain/Setup/UpdateChannelStore.hpp"
#include "CoreDomain/Setup/UpdatePreferencesStore.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// Domain "setup": onboarding, the update preference and channel, the
// renderer health log and the recording introduction, each kept by a store
// of its own in the profile folder. Thirteen immediate methods; the schema
// check of params always comes first.
class SetupHandler : public CoreDomainHandler {
public:
    // Reads and writes no file. Throws the schema resource's error and
    // UpdatePreferencesError for a relative folder.
    SetupHandler(std::string directory, std::shared_ptr<const CoreAppendFileSystem> fileSystem,
                 std::function<std::int64_t()> now);

    std::string domain() const override { return "setup"; }
    std::vector<CoreMethod> methods() override;
    // Waits until the health log's writer has written every accepted event, or
    // the log's closeWait has passed; a writer still at the disk then goes on.
    void shutdown() override;

    // A wire value as an ordered one, object members in ascending key order.
    static JSValue ordered(const JSONValue& value);

    RendererHealthLog& health() noexcept { return *health_; }

private:
    // The accepted params as their record; params the schema refuses throw `refusal`.
    template <class Request, class Refusal>
    Request decoded(const JSONValue& params, const char* definition, const Refusal& refusal) const;
    std::shared_ptr<OnboardingStore> onboarding() ORVANE_EXCLUDES(lock_);
    std::shared_ptr<OnboardingStore> readyOnboarding();

    const std::string directory_;
    const std::shared_ptr<const CoreAppendFileSystem> fs_;
    const WireSchemaValidator schemas_;
    // Under its own lock, unannotated: the pointer never changes, and the UpdatePreferencesStore it points to locks
    // itself.
    const std::shared_ptr<UpdatePreferencesStore> updates_;
    // Under its own lock, unannotated: the pointer never changes, and the UpdateChannelStore it points to locks itself.
    const std::shared_ptr<UpdateChannelStore> channel_;
    // Under its own lock, unannotated: the pointer never changes, and the RendererHealthLog it points to locks itself.
    const std::shared_ptr<RendererHealthLog> health_;
    const std::shared_ptr<RecordingIntroductionStore> introduction_;
    Mutex lock_;
    std::shared_ptr<OnboardingStore> onboarding_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
