#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Recording/RecordingController.hpp"
#include "CoreDomain/Recording/RecordingEnvironment.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreDomain/Work/TranscriptWrites.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// The "recording." methods: start, stop and interrupt the process's one
// recording controller from complete low-level requests, and list capture
// sources, microphones, meeting metadata and the capture companion's
// observation capabilities.
class RecordingHandler final : public CoreDomainHandler {
public:
    static constexpr std::size_t lookupStackBytes = 1'048'576;
    static constexpr double shutdownSeconds = 15;
    static constexpr std::size_t microphoneNameCharacters = 200;

    // Throws when the schema validator cannot be built.
    RecordingHandler(RecordingEnvironment environment, CoreOutput& output, TranscriptWrites& transcriptWrites);
    ~RecordingHandler() override;

    std::string domain() const override { return "recording"; }
    std::vector<CoreMethod> methods() override;
    // Cancels the current or starting recording and waits at most 15 s for its teardown.
    void shutdown() override;

    // Each recording asks the cleanup handler, held weakly, for a live echo
    // cleanup; once it is gone there is none.
    template <class Cleanup>
    void connect(const std::shared_ptr<Cleanup>& cleanup) {
        std::weak_ptr<Cleanup> weak = cleanup;
        controller_->setMakeLiveCleanup([weak]() -> std::unique_ptr<LiveEchoCleanup> {
            auto held = weak.lock();
            return held ? held->liveEchoCleanup() : nullptr;
        });
    }

    const std::shared_ptr<RecordingController>& controller() const { return controller_; }
    const std::shared_ptr<const CaptureSources>& captureSources() const { return environment_.captureSources; }

private:
    template <class Request>
    Request decoded(const JSONValue& params, const char* definition) const;
    CoreMethod lookup(std::string name, bool acceptsParams, std::function<JSValue(const JSValue&)> body);

    const RecordingEnvironment environment_;
    const std::shared_ptr<RecordingController> controller_;
    const WireSchemaValidator schemas_;
    std::shared_ptr<CallThreads> lookups_;
};

}  // namespace orvane
