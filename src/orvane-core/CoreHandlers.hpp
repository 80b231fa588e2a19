#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Work/BackgroundTemporarySweep.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisRecordsHandler.hpp"
#include "CoreDomain/AnalysisServices/MeetingAnalysisServicesHandler.hpp"
#include "CoreDomain/Cleanup/AudioCleanupHandler.hpp"
#include "CoreDomain/Account/AccountHandler.hpp"
#include "CoreDomain/Briefs/MeetingBriefJobsHandler.hpp"
#include "CoreDomain/Calendar/CalendarHandler.hpp"
#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Exchange/MeetingExchangeHandler.hpp"
#include "CoreDomain/Generation/GenerationProvidersHandler.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobsHandler.hpp"
#include "CoreDomain/Journals/JournalsHandler.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/TranscriptComposition/TranscriptCompositionHandler.hpp"
#include "CoreDomain/Playback/PlaybackHandler.hpp"
#include "CoreDomain/Recording/RecordingHandler.hpp"
#include "CoreDomain/Recording/RecordingSessionHandler.hpp"
#include "CoreDomain/Secrets/CoreSealer.hpp"
#include "CoreDomain/Secrets/SecretsHandler.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersServiceHandler.hpp"
#include "CoreDomain/Speakers/SpeakersHandler.hpp"
#include "CoreDomain/Transcription/TranscriptReconciliationHandler.hpp"
#include "CoreDomain/Transcription/TranscriptionHandler.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreDomain/Work/WorkHandler.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "orvane-core/CoreConfiguration.hpp"

namespace orvane {

// Every domain handler of the process, built once in a fixed order, each
// given direct references to the handlers whose stores it reads. Areas that
// are not built yet stand in their place with an empty handler of their
// domain.
class CoreHandlers {
public:
    static constexpr std::size_t count = 26;

    // Throws what a constructor throws; handlers built before are not shut down.
    CoreHandlers(const CoreConfiguration& configuration, std::string executableDirectory,
                 std::shared_ptr<AudioWork> work, CoreOutput& output);
    CoreHandlers(const CoreHandlers&) = delete;
    CoreHandlers& operator=(const CoreHandlers&) = delete;

    // The server's list, in the order it routes and shuts down.
    std::vector<std::shared_ptr<CoreDomainHandler>> list() const;

    // Gives the handlers that call other handlers the in-process call table.
    void connect(const std::shared_ptr<CoreLocalCalls>& calls);

    const CoreConfiguration configuration;
    const std::string executableDirectory;
    const std::shared_ptr<PosixCoreFileSystem> fileSystem = std::make_shared<PosixCoreFileSystem>();
    const std::shared_ptr<AudioWork> work;
    // What dead writers left in the profile (a job queue's, the preferences'),
    // swept soon after the start instead of at each store's next use.
    const std::unique_ptr<BackgroundTemporarySweep> profileSweep;
    static constexpr std::chrono::milliseconds profileSweepDelay{2'000};
    // Down to a job queue of a library in the profile's "meeting-analysis".
    static constexpr int profileSweptLevels = 2;

    // In construction order.
    std::shared_ptr<TranscriptRevisionsHandler> revisions;
    std::shared_ptr<MeetingLibraryHandler> library;
    std::shared_ptr<PlaybackHandler> playback;
    std::shared_ptr<TranscriptionHandler> transcription;
    std::shared_ptr<SpeakersHandler> speakers;
    std::shared_ptr<AudioCleanupHandler> cleanup;
    std::shared_ptr<MeetingAnalysisRecordsHandler> analysis;
    std::shared_ptr<TranscriptCompositionHandler> composition;
    std::shared_ptr<MeetingAnalysisServicesHandler> analysisServices;
    std::shared_ptr<MeetingSpeakersServiceHandler> speakersService;
    std::shared_ptr<MeetingAnalysisJobsHandler> analysisJobs;
    std::shared_ptr<CoreDomainHandler> reconciliation;
    std::shared_ptr<GenerationProvidersHandler> generation;
    std::optional<CoreSealer> sealer;
    std::shared_ptr<MeetingBriefJobsHandler> briefJobs;
    std::shared_ptr<MeetingExchangeHandler> exchange;
    std::shared_ptr<CalendarHandler> calendar;
    std::shared_ptr<CoreDomainHandler> setup;
    std::shared_ptr<AccountHandler> account;
    std::shared_ptr<RecordingHandler> recording;
    std::shared_ptr<RecordingSessionHandler> recordingSession;
    std::shared_ptr<UIGatewayHandler> ui;
    std::shared_ptr<WorkHandler> workMethods;
    std::shared_ptr<SecretsHandler> secrets;
    std::shared_ptr<CoreDomainHandler> appearance;
    std::shared_ptr<CoreDomainHandler> recordingPreferences;
    std::shared_ptr<JournalsHandler> journals;
};

}  // namespace orvane
