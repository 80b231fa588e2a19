#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Threads/ConcurrentWorkQueue.hpp"
#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Playback/MeetingAudioCleanupChoice.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/Shared/RememberedKeys.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// The "playback." methods: playback sessions, each one MeetingAudioStore of a
// library root with an optional seekable-copy cache, shared in-process with
// the areas that process saved audio. All nine methods run in parallel on
// the concurrent queue "orvane.playback".
class PlaybackHandler final : public CoreDomainHandler {
public:
    static constexpr std::size_t maximumSessions = 64;
    static constexpr std::size_t maximumCancellations = 64;
    static constexpr std::size_t maximumClosed = 1024;
    static constexpr std::size_t maximumWorkers = 64;
    // Calls queued while every worker is busy; beyond that a call fails at once.
    static constexpr std::size_t maximumWaitingCalls = 256;

    explicit PlaybackHandler(std::shared_ptr<const CoreMediaFileSystem> fileSystem);

    std::string domain() const override { return "playback"; }
    std::vector<CoreMethod> methods() override;
    // Disposes every session's store; failures are ignored.
    void shutdown() override;

    // The store of the session that params name ("store", "root", optional
    // "cacheDirectory"), made on first use.
    std::shared_ptr<MeetingAudioStore> store(const JSValue& params) ORVANE_EXCLUDES(lock_);
    // The cleanup choice of a "cleanup" member; nothing when absent or not an object.
    static std::optional<MeetingAudioCleanupChoice> cleanup(const JSValue* value);

private:
    struct Session {
        std::string root;
        std::optional<std::string> cacheDirectory;
        std::shared_ptr<MeetingAudioStore> store;
    };
    // The accepted params, also as the wire value the check made.
    using Body = std::function<JSValue(const JSONValue& wire, const JSValue& params)>;

    CoreMethod method(std::string name, std::string definition, Body body);
    std::shared_ptr<MeetingAudioStore> existing(const std::string& id) ORVANE_EXCLUDES(lock_);
    // "store/operation", or nothing when either id is over the bound.
    static std::optional<std::string> operationKey(const std::string& store, const std::string& operation);

    const std::shared_ptr<const CoreMediaFileSystem> fileSystem_;
    const WireSchemaValidator schemas_;
    // Under its own lock, unannotated: the pointer never changes, and the ConcurrentWorkQueue it points to locks
    // itself.
    const std::shared_ptr<ConcurrentWorkQueue> queue_;
    Mutex lock_;
    std::map<std::string, Session> stores_ ORVANE_GUARDED_BY(lock_);
    std::vector<std::string> order_ ORVANE_GUARDED_BY(lock_);
    // Sessions and inspections refuse ids longer than RememberedKeys allows;
    // a cancel or dispose of one keeps nothing.
    // Operation keys join a session id and an operation id.
    RememberedKeys cancelled_ ORVANE_GUARDED_BY(lock_){maximumCancellations, 2 * RememberedKeys::maximumUnits + 1};
    RememberedKeys closed_ ORVANE_GUARDED_BY(lock_){maximumClosed};
};

}  // namespace orvane
