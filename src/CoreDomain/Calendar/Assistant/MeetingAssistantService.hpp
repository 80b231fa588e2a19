#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CoreDomain/Calendar/Assistant/AssistantOutcome.hpp"
#include "CoreDomain/Calendar/Assistant/AssistantRecording.hpp"
#include "CoreDomain/Calendar/Assistant/AssistantSettings.hpp"
#include "CoreDomain/Calendar/Assistant/AutomaticRecordingAdmission.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingAssistancePolicy.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingAssistantSnapshot.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingAutomationAttempts.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingObservationsSource.hpp"
#include "CoreDomain/Calendar/Assistant/ValidatedMeetingDetection.hpp"
#include "CoreDomain/Calendar/CalendarOccurrence.hpp"
#include "CoreDomain/Calendar/CalendarOccurrenceIdentity.hpp"
#include "CoreDomain/Calendar/LocalCalendarReading.hpp"
#include "CoreDomain/Threads/SerialWorkerThread.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/RecursiveMutex.hpp"

namespace orvane {

// The meeting assistant: watches meeting surfaces, the calendar and the
// recording session, carries out the assistance policy, keeps the attempt
// history and publishes snapshots. Operations with a completion run on the
// serial worker "orvane.assistant" and complete there exactly once; one
// recursive lock guards the state, listeners are called under it, and
// blocking port calls are made without it.
class MeetingAssistantService : public std::enable_shared_from_this<MeetingAssistantService> {
public:
    using Preferences = MeetingAssistantPreferences;
    using Effect = MeetingAssistancePolicy::Effect;
    using Listener = std::function<void(const MeetingAssistantSnapshot&, const std::optional<Effect>&)>;
    using Cancel = std::function<void()>;
    using Schedule = std::function<Cancel(std::function<void()> tick, std::int64_t periodMs)>;
    template <typename T>
    using Done = std::function<void(AssistantOutcome<T>)>;

    static constexpr std::int64_t timerPeriodMs = 5'000;
    static constexpr std::int64_t freshObservationMs = 15'000;
    static constexpr std::int64_t startValidityMs = 5'000;
    static constexpr std::int64_t occurrenceLeadMs = 900'000;
    static constexpr std::int64_t calendarLookBackMs = 86'400'000;
    static constexpr std::int64_t calendarCacheFreshMs = 5'000;
    static constexpr std::int64_t calendarCacheUsableMs = 10'000;
    static constexpr std::int64_t manualReadWindowMs = 2'678'400'000;
    static constexpr std::size_t threadStackBytes = 1024 * 1024;
    static constexpr std::size_t manualTitleUnits = 200;

    static constexpr const char* settingsUnreadable =
        "Calendar settings could not be read. Assistance is paused. Check the application settings folder, then try "
        "again.";
    static constexpr const char* historyUnreadable =
        "Automatic recording history could not be read. Automatic recording is unavailable. Start manually.";
    static constexpr const char* historyUnsaved =
        "Automatic recording history could not be saved. Automatic recording is unavailable. Start manually.";
    static constexpr const char* stopFailed = "Recording could not stop. Use Stop and save to try again.";
    static constexpr const char* automaticStartFailed =
        "Automatic recording could not start. Review recording sources and start manually.";
    static constexpr const char* manualCalendarChangedMessage =
        "The selected event changed or is unavailable. Refresh Calendar and review it again, or start a recording "
        "from Record meeting.";
    static constexpr const char* manualHistoryErrorMessage =
        "Calendar recording history could not be saved. Automatic recording is unavailable. Start from Record "
        "meeting to record without Calendar association.";
    static constexpr const char* manualBookkeepingErrorMessage =
        "Recording is preserved, but Calendar recording history could not be updated. Automatic recording is "
        "unavailable.";

    // The three manual-recording errors, as CalendarError with code -32000.
    static std::exception_ptr manualCalendarChanged();
    static std::exception_ptr manualHistoryError();
    static std::exception_ptr manualBookkeepingError();

    struct Options {
        std::shared_ptr<AssistantSettings> settings;
        std::shared_ptr<MeetingObservationsSource> observations;
        // None: no calendar.
        std::shared_ptr<LocalCalendarReading> calendar;
        std::shared_ptr<AssistantRecording> recording;
        // None: automatic recording cannot be tracked.
        std::shared_ptr<MeetingAutomationAttempts> attempts;
        // The start request for an automatic recording of the application, or none.
        std::function<std::optional<JSValue>(const std::string& applicationId)> prepareAutomaticRecording;
        std::function<bool()> isSessionLocked;
        // Epoch milliseconds, floored.
        std::function<std::int64_t()> now = wallClockMs;
        Schedule schedule = timer;
        std::function<ValidatedMeetingDetection()> detection = [] { return ValidatedMeetingDetection::production(); };
        std::function<void(const std::string& sessionId, const CalendarOccurrence& occurrence)> linkRecording;
        // Runs blocking work off the queue; throws when it cannot.
        std::function<void(std::function<void()>)> spawn = spawnThread;

        Options(std::shared_ptr<AssistantSettings> settings, std::shared_ptr<MeetingObservationsSource> observations,
                std::shared_ptr<LocalCalendarReading> calendar, std::shared_ptr<AssistantRecording> recording,
                std::shared_ptr<MeetingAutomationAttempts> attempts,
                std::function<std::optional<JSValue>(const std::string&)> prepareAutomaticRecording,
                std::function<bool()> isSessionLocked);
    };

    // The default schedule: a thread "orvane.assistant.timer" (1 MiB) that
    // calls tick every period, measured from the end of the previous tick on
    // the steady clock, until cancelled.
    static Cancel timer(std::function<void()> tick, std::int64_t periodMs);
    static std::int64_t wallClockMs();
    // A new unnamed 1 MiB thread per task.
    static void spawnThread(std::function<void()> work);

    class Admission;
    struct ManualPreparation;
    struct ManualRecording;
    class ManualAssociation;

    static std::shared_ptr<MeetingAssistantService> make(Options options);
    ~MeetingAssistantService();
    MeetingAssistantService(const MeetingAssistantService&) = delete;
    MeetingAssistantService& operator=(const MeetingAssistantService&) = delete;

    void start(AssistantDone done);
    void refresh(AssistantDone done);
    void dispose();
    Cancel subscribe(Listener listener);
    MeetingAssistantSnapshot getSnapshot() const;
    Preferences getPreferences() const;

    void setPreferences(JSValue raw, Done<Preferences> done);
    void updatePreferences(AssistantSettings::Change change, Done<Preferences> done);
    void adoptSavedPreferences(Done<Preferences> done);
    void pause(bool hour, Done<Preferences> done);
    void resume(Done<Preferences> done);
    // Holds automatic starts and stops until the returned release runs (once).
    Cancel beginPreferenceMutation();
    void invalidateStartBaseline();

    void dismiss(const std::string& callId, AssistantDone done);
    void keepRecording(const std::string& callId, AssistantDone done);
    void manualStop(const std::string& callId, AssistantDone done);
    static bool validPreparedRequest(const JSValue& prepared, const std::string& applicationId);

    void prepareCalendarRecording(std::optional<CalendarOccurrenceIdentity> occurrence,
                                  Done<std::shared_ptr<ManualAssociation>> done);
    void associateManualRecording(const std::string& callId, std::optional<std::string> sessionId, Done<bool> done);

    // Readings for callers that need the counters behind the snapshot.
    int pendingMutations() const;
    MeetingAssistancePolicy::State policyState() const;
    bool started() const;
    bool disposed() const;

private:
    explicit MeetingAssistantService(Options options);

    struct CalendarCache {
        std::vector<std::string> key;
        std::int64_t readAtMs = 0;
        std::string status;
        std::vector<CalendarOccurrence> occurrences;
    };
    struct CalendarRead {
        std::vector<std::string> key;
        std::int64_t generation = 0;
        std::int64_t token = 0;
    };
    struct Refused {};

    // Queues work whose value completes `done`; false when nothing could be
    // queued (done has then failed).
    template <typename T>
    bool enqueue(std::function<T()> work, Done<T> done);
    void mutation(std::function<Preferences()> store, Done<Preferences> done);
    void runStart();

    MeetingAssistantSnapshot createSnapshot(const AssistantRecordingState& state) const ORVANE_REQUIRES(lock_);
    void publish(const AssistantRecordingState& state) ORVANE_REQUIRES(lock_);
    void publishCurrent() ORVANE_REQUIRES(lock_);
    void notify(const Effect& effect) ORVANE_REQUIRES(lock_);
    void applySavedPreferences(const Preferences& stored) ORVANE_REQUIRES(lock_);
    void updateSchedule() ORVANE_REQUIRES(lock_);
    void resetBaseline() ORVANE_REQUIRES(lock_);
    bool paused(std::int64_t nowMs) const ORVANE_REQUIRES(lock_);
    void queueRefresh();

    // The refresh loop and the automatic road.
    void runRefresh() ORVANE_EXCLUDES(lock_);
    std::vector<Effect> evaluatePolicy(std::int64_t revision, bool prepared) ORVANE_REQUIRES(lock_);
    void applyEffect(const Effect& effect, const std::optional<JSValue>& prepared);
    void stopAndSave(const std::string& callId) ORVANE_EXCLUDES(lock_);
    bool detectorUnavailable(std::int64_t nowMs) const ORVANE_REQUIRES(lock_);
    bool currentlyJoined(const std::string& callId, std::int64_t nowMs) const ORVANE_REQUIRES(lock_);
    bool ownsRecording() const ORVANE_REQUIRES(lock_);
    std::vector<CalendarOccurrence> cachedOccurrences(std::int64_t nowMs) ORVANE_REQUIRES(lock_);
    void startCalendarRead(const std::vector<std::string>& ids, std::int64_t nowMs) ORVANE_REQUIRES(lock_);
    void landCalendarRead(std::int64_t generation, std::int64_t token, const std::vector<std::string>& ids,
                          std::int64_t nowMs, const std::string& status, std::vector<CalendarOccurrence> occurrences)
        ORVANE_EXCLUDES(lock_);
    std::optional<JSValue> prepareAutomaticRequest(const AssistantRecordingState& state) ORVANE_EXCLUDES(lock_);
    bool startAllowed(std::int64_t revision, MeetingSurface surface) const ORVANE_REQUIRES(lock_);
    bool assistanceOn(const Preferences& preferences) const;
    void startAutomatically(const MeetingAssistancePolicy::AutomaticStart& start,
                            const std::optional<JSValue>& prepared);
    // --- the steps of an automatic start; a refusal throws Refused ---
    // The joined call and the one calendar occurrence it was matched to.
    struct AutomaticMeeting {
        CalendarOccurrence occurrence;
        std::optional<std::string> key;  // the call's normalized meeting key
    };
    // The start boundary's revision the start is checked against.
    std::int64_t admittedStartRevision(const MeetingAssistancePolicy::AutomaticStart& start,
                                       const std::optional<JSValue>& prepared) ORVANE_EXCLUDES(lock_);
    // The selected calendars' occurrences around `t0`.
    std::vector<CalendarOccurrence> automaticStartOccurrences(std::int64_t t0) ORVANE_EXCLUDES(lock_);
    AutomaticMeeting confirmAutomaticMeeting(const MeetingAssistancePolicy::AutomaticStart& start,
                                             const MeetingOccurrenceIdentity& identity, std::int64_t revision,
                                             std::int64_t t0, const std::vector<CalendarOccurrence>& occurrences)
        ORVANE_EXCLUDES(lock_);
    // Claims the occurrence in the attempt history; answers the claim's time.
    std::int64_t claimAutomaticAttempt(const MeetingOccurrenceIdentity& identity) ORVANE_EXCLUDES(lock_);
    // A second preparation of the request, in the first one's capture mode.
    JSValue prepareAutomaticStartAgain(const MeetingAssistancePolicy::AutomaticStart& start, const JSValue& prepared);
    // The same call is still the one joined, within the occurrence and the start's validity.
    void recheckAutomaticMeeting(const MeetingAssistancePolicy::AutomaticStart& start, std::int64_t revision,
                                 std::int64_t t0, const AutomaticMeeting& meeting) ORVANE_EXCLUDES(lock_);
    void announceAutomaticStart(const MeetingAssistancePolicy::AutomaticStart& start,
                                const MeetingOccurrenceIdentity& identity) ORVANE_EXCLUDES(lock_);
    // Starts the recording and saves the attempt's outcome, failed or recording.
    void recordAutomatically(const MeetingAssistancePolicy::AutomaticStart& start,
                             const MeetingOccurrenceIdentity& identity, const JSValue& prepared, std::int64_t revision,
                             const CalendarOccurrence& match) ORVANE_EXCLUDES(lock_);
    std::vector<CalendarOccurrence> matchingOccurrences(const std::vector<CalendarOccurrence>& occurrences,
                                                        const std::optional<std::string>& key,
                                                        const std::vector<std::string>& selected,
                                                        std::int64_t nowMs) const;
    void automaticStartFailedLocked(const std::string& callId) ORVANE_REQUIRES(lock_);
    bool automaticAdmissionCurrent(const MeetingAssistancePolicy::AutomaticStart& start, std::int64_t revision) const
        ORVANE_REQUIRES(lock_);
    bool recheckAfterHostReady(const MeetingAssistancePolicy::AutomaticStart& start, const JSValue& prepared,
                               std::int64_t revision);
    void saveAttemptOutcome(const MeetingOccurrenceIdentity& identity, MeetingAutomationAttempt::State state)
        ORVANE_EXCLUDES(lock_);
    void replaceHistoryEntry(const MeetingOccurrenceIdentity& identity, MeetingAutomationAttempt::State state,
                             std::int64_t nowMs) ORVANE_REQUIRES(lock_);
    void recordingChanged(const AssistantRecordingState& state);

    // Manual calendar recordings.
    void assertManualPreparing(const ManualPreparation& preparation) const ORVANE_REQUIRES(lock_);
    CalendarOccurrence readManualCalendar(const std::shared_ptr<ManualPreparation>& preparation);
    CalendarOccurrence validateManualCalendar(const std::shared_ptr<ManualPreparation>& preparation);
    JSValue beforeDispatch(const std::shared_ptr<ManualPreparation>& preparation);
    void manualStarted(const std::shared_ptr<ManualPreparation>& preparation, const std::string& sessionId,
                       AssistantDone done);
    void manualFailed(const std::shared_ptr<ManualPreparation>& preparation, bool dispatched);
    void failManualHistory() ORVANE_EXCLUDES(lock_);
    void saveManualOutcome(const ManualRecording& record, MeetingAutomationAttempt::State state) ORVANE_EXCLUDES(lock_);

    const Options options_;
    mutable RecursiveMutex lock_;
    // Under its own lock, unannotated: a SerialWorkerThread locks itself.
    SerialWorkerThread queue_;

    std::vector<std::pair<int, Listener>> listeners_ ORVANE_GUARDED_BY(lock_);
    int nextListener_ ORVANE_GUARDED_BY(lock_) = 0;
    Preferences preferences_ ORVANE_GUARDED_BY(lock_);
    MeetingAssistancePolicy::State policy_ ORVANE_GUARDED_BY(lock_);
    std::vector<MeetingObservation> observations_ ORVANE_GUARDED_BY(lock_);
    std::string calendarStatus_ ORVANE_GUARDED_BY(lock_) = "off";
    std::optional<CalendarCache> calendarCache_ ORVANE_GUARDED_BY(lock_);
    std::optional<CalendarRead> calendarRead_ ORVANE_GUARDED_BY(lock_);
    std::int64_t calendarReadToken_ ORVANE_GUARDED_BY(lock_) = 0;
    std::int64_t calendarGeneration_ ORVANE_GUARDED_BY(lock_) = 0;
    std::optional<std::string> activeCallId_ ORVANE_GUARDED_BY(lock_);
    std::optional<MeetingOccurrenceIdentity> activeOccurrence_ ORVANE_GUARDED_BY(lock_);
    std::optional<std::string> activeSessionId_ ORVANE_GUARDED_BY(lock_);
    std::shared_ptr<ManualPreparation> manualPreparation_ ORVANE_GUARDED_BY(lock_);
    std::shared_ptr<ManualRecording> manualRecording_ ORVANE_GUARDED_BY(lock_);
    std::vector<MeetingAutomationAttempt> attempts_ ORVANE_GUARDED_BY(lock_);
    bool attemptsReady_ ORVANE_GUARDED_BY(lock_) = false;
    bool stoppingAutomatically_ ORVANE_GUARDED_BY(lock_) = false;
    std::optional<MeetingAssistancePolicy::StartSuggestion> startSuggestion_ ORVANE_GUARDED_BY(lock_);
    std::optional<MeetingAssistancePolicy::StartSuggestion> lastSuggestion_ ORVANE_GUARDED_BY(lock_);
    std::optional<std::string> error_ ORVANE_GUARDED_BY(lock_);
    bool unavailableBaseline_ ORVANE_GUARDED_BY(lock_) = false;
    bool wasLocked_ ORVANE_GUARDED_BY(lock_) = false;
    std::int64_t startBoundaryRevision_ ORVANE_GUARDED_BY(lock_) = 0;
    std::optional<std::int64_t> startBaselineAfterMs_ ORVANE_GUARDED_BY(lock_);
    bool started_ ORVANE_GUARDED_BY(lock_) = false;
    bool disposed_ ORVANE_GUARDED_BY(lock_) = false;
    Cancel stopSchedule_ ORVANE_GUARDED_BY(lock_);
    AssistantRecording::Unsubscribe stopRecordingSubscription_ ORVANE_GUARDED_BY(lock_);
    std::string previousRecordingPhase_ ORVANE_GUARDED_BY(lock_);
    std::optional<std::string> previousSessionId_ ORVANE_GUARDED_BY(lock_);
    int pendingMutation_ ORVANE_GUARDED_BY(lock_) = 0;
    MeetingAssistantSnapshot snapshot_ ORVANE_GUARDED_BY(lock_);
};

// Handed to the recording side while an automatic start is under way.
class MeetingAssistantService::Admission final : public AutomaticRecordingAdmission {
public:
    Admission(std::weak_ptr<MeetingAssistantService> service, MeetingAssistancePolicy::AutomaticStart effect,
              JSValue prepared, std::int64_t revision, CalendarOccurrence occurrence);
    bool recheck() override;
    bool isCurrent() override;
    JSValue processing() override;
    bool wasDenied() const;

private:
    void deny();

    const std::weak_ptr<MeetingAssistantService> service_;
    const MeetingAssistancePolicy::AutomaticStart effect_;
    const JSValue prepared_;
    const std::int64_t revision_;
    const CalendarOccurrence occurrence_;
    mutable Mutex lock_;
    bool wasDenied_ ORVANE_GUARDED_BY(lock_) = false;
};

struct MeetingAssistantService::ManualPreparation {
    CalendarOccurrenceIdentity occurrence;
    MeetingOccurrenceIdentity identity;
    std::int64_t revision = 0;
    std::int64_t generation = 0;
    std::optional<std::string> token;
    bool reserved = false;
    bool finished = false;
    std::optional<CalendarOccurrence> event;
};

struct MeetingAssistantService::ManualRecording {
    MeetingOccurrenceIdentity identity;
    std::string sessionId;
    bool writeOutcome = false;
    std::optional<MeetingAutomationAttempt::State> outcome;
};

// One prepared manual calendar recording, as its caller holds it.
class MeetingAssistantService::ManualAssociation {
public:
    ManualAssociation(std::weak_ptr<MeetingAssistantService> service, std::shared_ptr<ManualPreparation> preparation);
    // {"title"?, "processing"} to add to the start request.
    void beforeDispatch(Done<JSValue> done);
    void started(const std::string& sessionId, AssistantDone done);
    void failed(bool dispatched, AssistantDone done);
    // The service it was prepared by, when it still exists.
    std::shared_ptr<MeetingAssistantService> service() const { return service_.lock(); }

private:
    std::weak_ptr<MeetingAssistantService> service_;
    std::shared_ptr<ManualPreparation> preparation_;
};

}  // namespace orvane
