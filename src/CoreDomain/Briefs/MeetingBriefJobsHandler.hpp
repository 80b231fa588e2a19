#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CoreDomain/Briefs/BriefMainRequests.hpp"
#include "CoreDomain/Briefs/BriefProviderPort.hpp"
#include "CoreDomain/Briefs/CustomAIKeySealing.hpp"
#include "CoreDomain/Briefs/CustomAISettingsStore.hpp"
#include "CoreDomain/Briefs/MeetingBriefJobs.hpp"
#include "CoreDomain/Briefs/MeetingGenerationService.hpp"
#include "CoreDomain/Briefs/MeetingNotesStore.hpp"
#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Threads/LibraryQueues.hpp"
#include "CoreDomain/Generation/GenerationProvidersHandler.hpp"
#include "CoreDomain/Jobs/AnalysisJobProcesses.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/TranscriptComposition/TranscriptCompositionHandler.hpp"
#include "CoreDomain/Playback/PlaybackHandler.hpp"
#include "CoreDomain/Secrets/CoreSealer.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersServiceHandler.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreDomain/Work/QueueDispatcher.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

struct BriefJobsOpenRequest;

// The "briefJobs." and "notes." methods: one persistent brief queue per
// library root with its generation service and dispatcher, the brief
// preferences, the Custom AI settings and provider status. Every call runs on
// a new "orvane.brief-jobs.request" thread; a failure reaches the caller as its
// own short message or the generic one.
class MeetingBriefJobsHandler final : public CoreDomainHandler {
public:
    static constexpr std::size_t requestStackBytes = 8'388'608;
    static constexpr std::int64_t maximumMessageLength = 1000;
    static constexpr const char* genericMessage = "The generation operation failed.";
    static constexpr const char* otherSettingsMessage =
        "Close the meeting brief queue before opening it with other settings.";
    static constexpr const char* tooManyQueuesMessage =
        "Too many meeting brief queues are open. Close one, then try again.";
    static constexpr const char* blankCustomMessage = "Set up Custom AI to connect it.";
    static constexpr const char* unsupportedTargetMessage = "Choose a supported generation target.";
    // How long shutdown() waits for calls in flight once the queues closed:
    // well inside the server's wait for unanswered calls.
    static constexpr std::chrono::milliseconds shutdownWait{5'000};
    // How long one brief may take in all, however many parts it is made in.
    static constexpr double briefSeconds = 1200;

    // The model ids a Custom AI server lists for an endpoint and optional key.
    using ListModels =
        std::function<std::vector<std::string>(const JSValue& endpoint, const std::optional<std::string>& apiKey)>;

    struct Queue {
        std::shared_ptr<MeetingBriefJobs> jobs;
        std::shared_ptr<QueueDispatcher> dispatcher;
        std::shared_ptr<MeetingGenerationService> service;
        std::string settingsDirectory;
        JSObject audio;
        bool cloudProvidersEnabled = false;
        std::set<std::string> delegatedTargets;
        bool delegatedSettings = false;
        std::shared_ptr<CustomAISettingsStore> customAI;
    };

    struct Parts {
        std::shared_ptr<const CoreMediaFileSystem> fileSystem;
        AnalysisJobProcesses processes;
        std::shared_ptr<MeetingLibraryHandler> library;
        std::shared_ptr<TranscriptRevisionsHandler> revisions;
        std::shared_ptr<PlaybackHandler> playback;
        std::shared_ptr<MeetingSpeakersServiceHandler> speakersService;
        std::shared_ptr<TranscriptCompositionHandler> composition;
        std::shared_ptr<BriefProviderPort> providers;      // the process's provider router
        std::shared_ptr<const CustomAIKeySealing> sealer;  // none: no key can be saved
        ListModels listModels;                             // none: status and tests fail
        std::shared_ptr<AudioWork> work;
        std::function<std::string()> makeID;  // none: lower-case random UUIDs
        std::chrono::milliseconds shutdownWait = MeetingBriefJobsHandler::shutdownWait;
    };

    // The provider router and model list of the process's generation handler.
    static void connect(Parts& parts, const GenerationProvidersHandler& generation);
    static std::shared_ptr<const CustomAIKeySealing> sealing(const std::optional<CoreSealer>& sealer);

    // Throws what the wire schema validator's construction throws.
    MeetingBriefJobsHandler(Parts parts, CoreOutput& output);
    ~MeetingBriefJobsHandler() override;

    std::string domain() const override { return "brief_jobs"; }
    std::vector<CoreMethod> methods() override;
    // Cancels every library's work first, then waits for each, and for calls
    // in flight at most Parts::shutdownWait.
    void shutdown() override;

    // The open queue of a root, or null.
    std::shared_ptr<Queue> queueOf(const std::string& root);
    std::shared_ptr<Queue> makeQueue(const std::string& root, const std::string& settingsDirectory,
                                     const JSObject& audio, bool cloud, const std::set<std::string>& delegated,
                                     bool delegatedSettings);
    BriefMainRequests& requests() noexcept { return *requests_; }

    // The message a caller sees of a failure.
    static std::string shown(std::exception_ptr failure);
    // The Custom AI status of the settings in the store.
    static JSValue customStatus(CustomAISettingsStore& store, const ListModels& listModels);
    // Runs the body; a failure quoting the request's API key has it replaced.
    static JSValue redacting(const JSValue* request, const std::function<JSValue()>& body);

private:
    // The accepted params and their wire form.
    using Body = std::function<JSValue(const JSObject& params, const JSONValue& wire)>;
    // Reads the params as they came: they carry a request, preferences or an
    // artifact that goes on to the jobs as it is.
    using QueueBody = std::function<JSValue(Queue& queue, const JSObject& params)>;
    // Reads the accepted params' record; members handed on as wire values are
    // read from `params`, which keeps their order.
    template <class Request>
    using RecordBody = std::function<JSValue(Queue& queue, const Request& request, const JSObject& params)>;
    template <class Request>
    using NotesBody = std::function<JSValue(MeetingNotesStore& notes, const Request& request)>;

    CoreMethod rootMethod(std::string name, std::string definition, Body body);
    CoreMethod method(std::string name, std::string definition, QueueBody body);
    template <class Request>
    CoreMethod method(std::string name, std::string definition, RecordBody<Request> body);
    template <class Request>
    CoreMethod notes(std::string name, std::string definition, NotesBody<Request> body);
    std::shared_ptr<Queue> open(const BriefJobsOpenRequest& request, const JSObject& params);
    std::shared_ptr<Queue> queue(const std::string& root);
    JSValue status(Queue& queue, const std::string& targetId);
    // The id itself; the invalid-id refusal when it is no UUID.
    static const std::string& checkedId(const std::string& id);
    static void closeQueue(const std::shared_ptr<Queue>& queue);

    Parts p_;
    CoreOutput& output_;
    const WireSchemaValidator schemas_;
    std::shared_ptr<BriefMainRequests> requests_;
    std::shared_ptr<CallThreads> calls_;
    LibraryQueues<Queue> queues_;
};

}  // namespace orvane
