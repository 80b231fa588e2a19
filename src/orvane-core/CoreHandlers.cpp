/*
 * Builds every handler of the core in dependency order and wires them together. Handlers built
 * earlier are passed to later constructors; where two need each other, the second link is made
 * afterwards through a setter or a connect call, often with a weak pointer so that they do not
 * keep each other alive. The finished set goes out through list, after which connect hands the
 * local calls to the three handlers that use them. The statement order in the constructor is
 * therefore part of its logic: moving one up can pass on a pointer that is still null.
 */
#include "orvane-core/CoreHandlers.hpp"

#include <stdexcept>
#include <utility>

#include "CoreDomain/Library/LibraryStorageSettingsStore.hpp"
#include "CoreDomain/Recording/RecordingPreferencesHandler.hpp"
#include "CoreDomain/Setup/AppearanceHandler.hpp"
#include "CoreDomain/Setup/SetupHandler.hpp"
#include "CoreDomain/MeetingViews/MeetingReadingRules.hpp"
#include "CorePlatform/Account/AccountPlatform.hpp"
#include "CorePlatform/Analysis/AnalysisPlatformEnvironment.hpp"
#include "CorePlatform/Generation/GenerationPlatform.hpp"
#include "CorePlatform/Calendar/CalendarPlatform.hpp"
#include "CoreDomain/Calendar/CalendarEnvironment.hpp"
#include "CorePlatform/Recording/RecordingPlatform.hpp"
#include "CorePlatform/Secrets/SecretsPlatform.hpp"
#include "orvane-core/CoreClock.hpp"
#include "orvane-core/CoreCompositionPorts.hpp"

namespace orvane {

namespace {

// The hand-off reaches the analysis jobs through this: the jobs hold the
// cleanup handler, whose saved-audio steps hold the hand-off, so a strong
// hold here would keep all three alive for ever.
class HeldAnalysisJobs final : public TranscriptAnalysisJobs {
public:
    explicit HeldAnalysisJobs(std::weak_ptr<MeetingAnalysisJobsHandler> jobs) : jobs_(std::move(jobs)) {}
    void prepareTranscript(const std::string& root, const std::string& meetingId,
                           const std::optional<std::string>& transcriptRevisionId) override {
        // Locking for the whole call keeps the jobs alive until prepareTranscript returns, even if
        // their last other owner lets go meanwhile.
        const std::shared_ptr<MeetingAnalysisJobsHandler> jobs = jobs_.lock();
        if (!jobs) throw std::runtime_error("The analysis jobs have shut down.");
        jobs->prepareTranscript(root, meetingId, transcriptRevisionId);
    }

private:
    std::weak_ptr<MeetingAnalysisJobsHandler> jobs_;
};

// What the analysis jobs are built from: the handlers built before them.
MeetingAnalysisJobsHandler::Parts analysisJobsParts(const CoreHandlers& handlers) {
    // The fields are copied from the handlers as they stand at the call, so it has to come after
    // the library, playback, cleanup, speakers, both service handlers and the composition are
    // assigned. Called sooner, it would store null pointers without any error here.
    MeetingAnalysisJobsHandler::Parts parts;
    parts.fileSystem = handlers.fileSystem;
    parts.environment = AnalysisPlatformEnvironment::environment(handlers.fileSystem, handlers.executableDirectory,
                                                                 handlers.configuration.recordingFixture);
    parts.processes = AnalysisPlatformEnvironment::processes();
    parts.library = handlers.library;
    parts.playback = handlers.playback;
    parts.cleanup = handlers.cleanup;
    parts.speakers = handlers.speakers;
    parts.speakersService = handlers.speakersService;
    parts.analysisServices = handlers.analysisServices;
    // Held weakly, so a settled job never keeps the composition alive; once
    // it is gone the job republishes nothing.
    parts.refresh = [weak = std::weak_ptr<TranscriptCompositionHandler>(handlers.composition)](
                        const std::string& root, const std::string& meetingId, const std::string& transcriptSha256,
                        const std::optional<std::string>& transcriptRevisionId) {
        // The result is false both when the composition is gone and when the refresh itself
        // returns false, so the job cannot tell the two apart.
        const std::shared_ptr<TranscriptCompositionHandler> held = weak.lock();
        return held && held->refreshCurrentTranscript(root, meetingId, transcriptSha256, transcriptRevisionId);
    };
    parts.work = handlers.work;
    return parts;
}

// What the brief jobs are built from: the handlers built before them and the
// sealer of their Custom AI keys.
MeetingBriefJobsHandler::Parts briefJobsParts(const CoreHandlers& handlers) {
    MeetingBriefJobsHandler::Parts parts;
    parts.fileSystem = handlers.fileSystem;
    parts.processes = AnalysisPlatformEnvironment::processes();
    parts.library = handlers.library;
    parts.revisions = handlers.revisions;
    parts.playback = handlers.playback;
    parts.speakersService = handlers.speakersService;
    parts.composition = handlers.composition;
    // The generation handler is dereferenced here, so it must exist before the brief jobs are
    // built; connect takes the parts by name and works on them in place.
    MeetingBriefJobsHandler::connect(parts, *handlers.generation);
    // The sealer is emplaced in the constructor body, not in the initialiser list, so this line
    // depends on that step having run first.
    parts.sealer = MeetingBriefJobsHandler::sealing(handlers.sealer);
    parts.work = handlers.work;
    return parts;
}

}  // namespace

// Parameters and members share names here. The executableDirectory and work parameters are moved
// from in the initialiser list, so the body has to reach those two through this->; the plain names
// would mean the emptied parameters. The sweep dereferences fileSystem in the same list, which
// requires that member to be initialised before profileSweep.
CoreHandlers::CoreHandlers(const CoreConfiguration& configuration, std::string executableDirectory,
                           std::shared_ptr<AudioWork> work, CoreOutput& output)
    : configuration(configuration),
      executableDirectory(std::move(executableDirectory)),
      work(std::move(work)),
      profileSweep(std::make_unique<BackgroundTemporarySweep>(*fileSystem, "orvane.profile.sweep", profileSweepDelay)) {
    // Without a profile there is no folder to sweep, so the sweep object exists but is never
    // opened.
    if (!configuration.profile.empty())
        profileSweep->open(configuration.profile, CoreTemporaryFile::levels(profileSweptLevels));
    revisions = std::make_shared<TranscriptRevisionsHandler>(fileSystem, CoreClock::now, CoreClock::makeID);
    MeetingLibraryHandler::Settling settling;
    settling.output = &output;
    library = std::make_shared<MeetingLibraryHandler>(fileSystem, revisions, CoreClock::now,
                                                      LibraryStorageSettingsStore::homeDirectory(), CoreClock::makeID,
                                                      std::move(settling));
    playback = std::make_shared<PlaybackHandler>(fileSystem);
    // Kept in a local because its opus part is needed again further down, when the reconciliation
    // handler is built.
    const TranscriptionEnvironment transcriptionEnvironment = RecordingPlatform::transcriptionEnvironment(
        RecordingPlatform::helpers(*fileSystem, this->executableDirectory, configuration.recordingFixture));
    // Built without a hand-off or a cleanup choice, since neither exists yet; both are set below
    // once cleanup, composition and the analysis jobs are there.
    transcription = std::make_shared<TranscriptionHandler>(transcriptionEnvironment, playback, library, revisions,
                                                           this->work, output);
    speakers = std::make_shared<SpeakersHandler>(
        RecordingPlatform::speakersEnvironment(*fileSystem, configuration.profile, this->executableDirectory),
        fileSystem, playback, library, output);
    cleanup =
        std::make_shared<AudioCleanupHandler>(RecordingPlatform::cleanupEnvironment(*fileSystem, configuration.profile),
                                              fileSystem, playback, this->work, output);
    analysis = std::make_shared<MeetingAnalysisRecordsHandler>(fileSystem, library);
    // Two callbacks complete the composition: one finds the passage a brief's citation refers to,
    // the other announces a publication. The second captures output by reference, so output has to
    // outlive this handler.
    composition = std::make_shared<TranscriptCompositionHandler>(
        fileSystem, library, revisions, speakers, analysis, CoreClock::now,
        [](const JSObject& detail, const JSValue& citation) {
            return MeetingReadingRules::briefPassage(JSValue(detail), citation);
        },
        [&output](const std::string& root, const std::string& meetingId) {
            SavedAudioHandoff::published(output, root, meetingId);
        });
    analysisServices = std::make_shared<MeetingAnalysisServicesHandler>(
        AnalysisPlatformEnvironment::environment(fileSystem, this->executableDirectory, configuration.recordingFixture),
        library, analysis, CoreCompositionPorts::analysis(composition), output, this->work);
    // The init-capture copies the cleanup pointer into the lambda. Using the member directly would
    // capture this instead and tie the callback to the CoreHandlers object. The null argument asks
    // for the choice without naming an audio version.
    speakersService = MeetingSpeakersServiceHandler::make(
        speakers, library, revisions, playback,
        [cleanup = cleanup](const std::string& root, const std::string& meetingId) {
            return cleanup->choice(root, meetingId, nullptr);
        },
        CoreCompositionPorts::speakers(composition), this->work, output, CoreClock::now);
    // Reads the members through *this while the constructor is still running, which works because
    // all the handlers it copies have been assigned above.
    analysisJobs = MeetingAnalysisJobsHandler::make(analysisJobsParts(*this), output);
    // One hand-off serves both the transcription handler and the saved-audio steps of cleanup, so
    // either way in leads to the same analysis jobs. It can be made only now, because it needs the
    // composition and those jobs.
    const SavedAudioHandoff::Action handoff =
        SavedAudioHandoff::make(composition, std::make_shared<HeldAnalysisJobs>(analysisJobs), output);
    transcription->setHandoff(handoff);
    // Unlike the lambda given to the speakers service, this one passes the audio version on, so
    // transcription can ask about one version. It holds cleanup strongly, which is why the link
    // back from cleanup has to be weak.
    transcription->setCleanupChoice(
        [cleanup = cleanup](const std::string& root, const std::string& meetingId, const JSValue* audioVersionId) {
            return cleanup->choice(root, meetingId, audioVersionId);
        });
    // Closes the loop between cleanup and transcription. The steps hold transcription weakly, so
    // the two do not own each other.
    cleanup->connect(CoreCompositionPorts::savedAudio(transcription, composition, handoff));
    // Gets both handlers through the steps struct, so composition and cleanup must already be
    // built.
    reconciliation = std::make_shared<TranscriptReconciliationHandler>(
        transcriptionEnvironment.opus, library, playback, revisions,
        CoreCompositionPorts::reconciliation(composition, cleanup), this->work, output);
    generation = std::make_shared<GenerationProvidersHandler>(
        GenerationPlatform::environment(fileSystem, configuration.profile, this->executableDirectory,
                                        configuration.recordingFixture, LibraryStorageSettingsStore::homeDirectory()),
        output);
    // Must run before the brief jobs, the account environment and the secrets handler, all of
    // which use the sealer; the last two dereference it.
    sealer.emplace(SecretsPlatform::sealer(configuration.profile, configuration.identity, configuration.keychain));
    briefJobs = std::make_shared<MeetingBriefJobsHandler>(briefJobsParts(*this), output);
    std::optional<MeetingExportDestinations> exportDestinations;
    if (!configuration.profile.empty()) {
        // The slash is added here, so a profile of "/home/u/p" gives "/home/u/p/" followed by the
        // folder name.
        exportDestinations.emplace(configuration.profile + "/" + std::string(MeetingExportDestinations::profileFolder));
        // The closure owns copies of the file system pointer and the destinations. It needs its
        // own because the optional is moved into the exchange handler just below and the work may
        // run after this constructor has returned.
        profileSweep->later(
            [fileSystem = fileSystem, destinations = *exportDestinations] { destinations.settle(*fileSystem); });
    }
    // With an empty profile the optional stays unset, and the exchange handler is built without
    // export destinations.
    exchange =
        std::make_shared<MeetingExchangeHandler>(fileSystem, library, revisions, speakers, analysis, composition,
                                                 CoreClock::now, CoreClock::makeID, std::move(exportDestinations));
    calendar = std::make_shared<CalendarHandler>(
        CalendarPlatform::environment(*fileSystem, configuration.profile, this->executableDirectory,
                                      configuration.recordingFixture),
        fileSystem, output);
    setup = std::make_shared<SetupHandler>(configuration.profile, fileSystem, CoreClock::now);
    account =
        std::make_shared<AccountHandler>(AccountPlatform::environment(configuration.profile, configuration.identity,
                                                                      configuration.recordingFixture, *sealer),
                                         output);
    // The transcript writes come from the shared audio work, so recording uses the same ones as
    // every other holder of that object.
    recording = std::make_shared<RecordingHandler>(
        RecordingPlatform::environment(
            fileSystem,
            RecordingPlatform::helpers(*fileSystem, this->executableDirectory, configuration.recordingFixture),
            configuration.recordingFixture, SpeechProvider::apple()),
        output, this->work->transcriptWrites());
    recording->connect(cleanup);
    // Takes the recording handler by dereference, so recording must be built first.
    recordingSession = std::make_shared<RecordingSessionHandler>(
        *recording, this->work, &output, RecordingPlatform::safeguardTime(configuration.recordingFixture));
    // An empty profile is passed on as nullopt, so the gateway sees a missing profile and not an
    // empty path. The flag after it is true for the development identity alone.
    ui = UIGatewayHandler::make(this->work, &output,
                                configuration.profile.empty() ? std::nullopt : std::optional(configuration.profile),
                                configuration.identity == CoreHelloIdentity::development, CoreClock::makeID);
    // Held weakly, so the gateway never keeps the cleanup handler alive.
    ui->setCleanupChoice([weak = std::weak_ptr<AudioCleanupHandler>(cleanup)](
                             const std::string& root, const std::string& meetingId,
                             const JSValue* request) -> std::optional<MeetingAudioCleanupChoice> {
        if (const auto handler = weak.lock()) return handler->choice(root, meetingId, request);
        return std::nullopt;
    });
    ui->setLibraryTurn([weak = std::weak_ptr<MeetingLibraryHandler>(library),
                        weakComposition = std::weak_ptr<TranscriptCompositionHandler>(composition)](
                           const std::string& root, bool open) {
        // The two handlers are locked separately, so one having gone does not keep the other from
        // hearing of the turn. The library is told first and the composition second, for opening
        // and closing alike.
        if (const auto handler = weak.lock()) open ? handler->libraryOpened(root) : handler->libraryClosed(root);
        if (const auto handler = weakComposition.lock())
            open ? handler->libraryOpened(root) : handler->libraryClosed(root);
    });
    workMethods = std::make_shared<WorkHandler>(this->work, output);
    secrets = std::make_shared<SecretsHandler>(*sealer);
    appearance = std::make_shared<AppearanceHandler>(configuration.profile, fileSystem);
    recordingPreferences = std::make_shared<RecordingPreferencesHandler>(configuration.profile, fileSystem);
    journals = std::make_shared<JournalsHandler>(configuration.profile, fileSystem, CoreClock::now);
}

// Each call builds a new vector of shared pointers to the same handlers; CoreProcess calls it once
// for the local calls and once for the server. A handler added as a member must be added here as
// well, or neither of them receives it. It is meant for use after the constructor, when all these
// pointers have been assigned.
std::vector<std::shared_ptr<CoreDomainHandler>> CoreHandlers::list() const {
    return {ui,
            recordingSession,
            setup,
            workMethods,
            secrets,
            account,
            appearance,
            recordingPreferences,
            journals,
            calendar,
            recording,
            briefJobs,
            analysisJobs,
            generation,
            reconciliation,
            transcription,
            speakers,
            cleanup,
            analysisServices,
            speakersService,
            exchange,
            composition,
            analysis,
            revisions,
            library,
            playback};
}

// A separate step after construction, because the local calls are themselves built from list() and
// so cannot exist while the constructor runs. Only the gateway, the recording session and the
// calendar receive them.
void CoreHandlers::connect(const std::shared_ptr<CoreLocalCalls>& calls) {
    ui->connect(calls);
    recordingSession->connect(calls);
    calendar->connect(calls);
}

}  // namespace orvane
