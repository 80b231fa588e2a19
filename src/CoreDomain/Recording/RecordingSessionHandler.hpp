#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Calls/CoreMainRequests.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Calls/LateLocalCalls.hpp"
#include "CoreDomain/Recording/RecordingCoordinator.hpp"
#include "CoreDomain/Recording/RecordingHandler.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// The "recording.session." methods over one recording coordinator: open and
// close a recordings folder, start and stop the recording, the session state,
// safeguard keeps and checks, the screen lock, recovery of an unfinished
// recording and the shell's answers to the session's questions. Work that
// waits runs on a new named thread per request; the rest on the reader thread.
class RecordingSessionHandler final : public CoreDomainHandler {
public:
    static constexpr std::size_t stackBytes = 1'048'576;
    // Wall and monotonic milliseconds.
    using SafeguardTime = std::function<std::pair<double, double>()>;
    using MakeID = CoreMainRequests::MakeID;

    // Over the recording handler's controller (the recorder) and capture
    // sources; with a safeguard time source, each session's safeguard clock
    // reads it. Throws when the schema validator cannot be built.
    RecordingSessionHandler(const RecordingHandler& recording, std::shared_ptr<AudioWork> work, CoreOutput* output,
                            std::optional<SafeguardTime> safeguardTime);
    RecordingSessionHandler(std::shared_ptr<RecordingSessionRecorder> recorder,
                            std::shared_ptr<const CaptureSources> sources, std::shared_ptr<AudioWork> work,
                            CoreOutput* output, std::shared_ptr<CoreLocalCalling> calls,
                            RecordingCoordinator::Options options, MakeID makeID = {});
    ~RecordingSessionHandler() override;

    std::string domain() const override { return "recording_session"; }
    std::vector<CoreMethod> methods() override;
    // Fails every waiting shell question at once, then closes the coordinator.
    void shutdown() override;

    // The in-process calls of the session, once every handler exists; the
    // table is held weakly, since it holds this handler.
    void connect(const std::shared_ptr<CoreLocalCalling>& calls);

    const std::shared_ptr<RecordingCoordinator>& coordinator() const { return coordinator_; }
    const std::shared_ptr<CoreMainRequests>& requests() const { return requests_; }

    // The default options, with a safeguard clock over `safeguardTime` when given.
    static RecordingCoordinator::Options defaultOptions(const std::optional<SafeguardTime>& safeguardTime);

private:
    struct Threads;

    // The params as the wire value once `definition` accepts them.
    JSONValue checked(const JSValue& params, const char* definition) const;

    const WireSchemaValidator schemas_;
    const std::shared_ptr<LateLocalCalls> calls_ = std::make_shared<LateLocalCalls>();
    std::shared_ptr<CoreMainRequests> requests_;
    std::shared_ptr<RecordingCoordinator> coordinator_;
    std::unique_ptr<Threads> threads_;
};

}  // namespace orvane
