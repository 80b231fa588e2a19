#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Analysis/AnalysisEnvironment.hpp"
#include "CoreDomain/AnalysisServices/MeetingAnalysisServicesHandler.hpp"
#include "CoreDomain/Cleanup/AudioCleanupHandler.hpp"
#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Threads/LibraryQueues.hpp"
#include "CoreDomain/Jobs/AnalysisJobProcesses.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobs.hpp"
#include "CoreDomain/Jobs/MeetingTitleJobs.hpp"
#include "CoreDomain/Jobs/MeetingTitleProvider.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Playback/PlaybackHandler.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersServiceHandler.hpp"
#include "CoreDomain/Speakers/SpeakersHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreDomain/Work/QueueDispatcher.hpp"
#include "CoreDomain/Work/SavedAudioHandoffPorts.hpp"
#include "CoreProtocol/Generated/AnalysisJobs.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// The "analysisJobs" methods: one persistent analysis job queue per library
// root, with its runtime, its lane dispatcher and, when asked, its title
// jobs. Every call runs on a new "orvane.analysis-jobs.request" thread; a
// failure reaches the caller as its own short message or a generic one.
// Must be owned by a shared pointer: the recording hook and the queues'
// callbacks hold it weakly.
class MeetingAnalysisJobsHandler final : public CoreDomainHandler,
                                         public TranscriptAnalysisJobs,
                                         public std::enable_shared_from_this<MeetingAnalysisJobsHandler> {
public:
    static constexpr std::size_t requestStackBytes = 4'194'304;
    static constexpr std::size_t maximumMessageLength = 512;
    static constexpr const char* genericMessage =
        "The meeting analysis operation failed. Reopen the meeting and try again.";
    static constexpr const char* otherSettingsMessage =
        "Close the meeting analysis queue before opening it with other settings.";
    static constexpr const char* tooManyQueuesMessage =
        "Too many meeting analysis queues are open. Close one, then try again.";
    static constexpr const char* preferencesUnreadableMessage =
        "Meeting analysis settings could not be loaded. Check storage permissions, then try again.";
    // How long shutdown() waits for the queues' lanes and the calls in flight
    // together: well inside the server's wait for unanswered calls, which a
    // call still running then counts in.
    static constexpr std::chrono::milliseconds shutdownWait{5'000};

    // The composition's republication of a meeting's current transcript:
    // true when it published anew. Empty: nothing is republished.
    using Refresh =
        std::function<bool(const std::string& root, const std::string& meetingId, const std::string& transcriptSha256,
                           const std::optional<std::string>& transcriptRevisionId)>;

    struct Queue {
        std::shared_ptr<MeetingAnalysisJobs> jobs;
        std::shared_ptr<QueueDispatcher> dispatcher;
        std::string settingsDirectory;
        JSObject audio;
        bool titles = false;
        // What the handler reaches besides the runtime.
        std::shared_ptr<AnalysisJobStore> store;
        std::shared_ptr<AnalysisPreferencesStore> preferences;
        std::shared_ptr<MeetingTitleJobs> titleJobs;
    };

    struct Parts {
        std::shared_ptr<const CoreMediaFileSystem> fileSystem;
        AnalysisEnvironment environment;
        AnalysisJobProcesses processes;
        std::shared_ptr<MeetingLibraryHandler> library;
        std::shared_ptr<PlaybackHandler> playback;
        std::shared_ptr<AudioCleanupHandler> cleanup;
        std::shared_ptr<SpeakersHandler> speakers;
        std::shared_ptr<MeetingSpeakersServiceHandler> speakersService;
        std::shared_ptr<MeetingAnalysisServicesHandler> analysisServices;
        Refresh refresh;
        std::shared_ptr<AudioWork> work;
        std::shared_ptr<const MeetingTitleProvider> titleProvider;  // none: the on-device one
        std::function<std::string()> nowISO;                        // none: the system clock
        std::chrono::milliseconds shutdownWait = MeetingAnalysisJobsHandler::shutdownWait;
    };

    // Throws what the wire schema validator's construction throws. Registers
    // the recording hook: use `make`.
    static std::shared_ptr<MeetingAnalysisJobsHandler> make(Parts parts, CoreOutput& output);
    MeetingAnalysisJobsHandler(Parts parts, CoreOutput& output);
    ~MeetingAnalysisJobsHandler() override;

    std::string domain() const override { return "analysis_jobs"; }
    std::vector<CoreMethod> methods() override;
    void shutdown() override;

    // From the saved-audio hand-off: prepares the transcript's job and kicks,
    // or does nothing when no queue is open for the root.
    void prepareTranscript(const std::string& root, const std::string& meetingId,
                           const std::optional<std::string>& transcriptRevisionId) override;

    // The open queue of a root, for tests and the wiring.
    std::shared_ptr<Queue> queueOf(const std::string& root);
    // Calls on a call thread now, for tests that hold them.
    std::size_t callsRunning() { return calls_->taken(); }
    std::shared_ptr<Queue> makeQueue(const std::string& root, const std::string& settingsDirectory,
                                     const JSObject& audio, bool titles);
    // The title helper's platform facts a queue with titles gets.
    AnalysisPlatform titlePlatform() const;
    // What a caller sees of a failure: a short, printable own message as it
    // is, anything else the generic message.
    static std::exception_ptr mapped(std::exception_ptr failure);

private:
    // A body reads the decoded record; a json member it passes on as the
    // caller wrote it (member order kept) comes from params.
    template <class Request>
    using Body = std::function<JSValue(const Request& request, const JSObject& params)>;
    template <class Request>
    using QueueBody = std::function<JSValue(Queue& queue, const Request& request, const JSObject& params)>;

    template <class Request>
    CoreMethod rootMethod(std::string name, std::string definition, Body<Request> body);
    template <class Request>
    CoreMethod method(std::string name, std::string definition, QueueBody<Request> body);
    std::shared_ptr<Queue> open(const AnalysisJobsOpenRequest& request, const JSObject& params);
    std::shared_ptr<Queue> queue(const std::string& root);
    static std::string meetingId(const std::string& id);
    void publish(const std::string& root, const JSValue& job);
    void prepareForRecording();
    static void closeQueue(const std::shared_ptr<Queue>& queue);

    // Under no lock, unannotated: set by the constructor and only read after.
    Parts p_;
    CoreOutput& output_;
    const WireSchemaValidator schemas_;
    const std::shared_ptr<CallThreads> calls_;
    // Under its own lock, unannotated: a LibraryQueues locks itself.
    LibraryQueues<Queue> queues_;
    // Under no lock, unannotated: set while it is made, before another thread can reach it, and only read after.
    AudioWork::StopAction stopPreparing_;
    // Queues whose lanes outlasted shutdown(); their lanes reach output_.
    Mutex unsettledLock_;
    std::vector<std::shared_ptr<Queue>> unsettled_ ORVANE_GUARDED_BY(unsettledLock_);
};

}  // namespace orvane
