// Manual recordings tied to a chosen calendar event, and association of a
// manual recording with the call it answered.

#include <algorithm>
#include <utility>

#include "CoreDomain/Calendar/Assistant/MeetingAssistantService.hpp"
#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/CalendarProcessingRules.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace Policy = MeetingAssistancePolicy;
using AttemptState = MeetingAutomationAttempt::State;

namespace {

// Carries a manual recording of a chosen calendar event from preparation to its final outcome in
// the attempt history, and ties an unassigned recording to the call it belongs to. A
// ManualPreparation holds the state of one such start: it is checked against the calendar,
// reserved in beforeDispatch, then closed by either manualStarted or manualFailed.
// ManualAssociation is the caller's handle and forwards each step to the service. Shared fields
// are touched under lock_, while the calendar, settings and attempt store are called with it
// released, so conditions are tested again afterwards.
bool isMessage(std::exception_ptr error, std::string_view message) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const CalendarError& calendar) {
        return calendar.message() == message;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Takes a snapshot of the start conditions at once, then checks the calendar in queued work. The
// caller gets a ManualAssociation only when that check passes; a null occurrence fails straight
// away with the calendar-changed error and leaves the baseline untouched.
void MeetingAssistantService::prepareCalendarRecording(std::optional<CalendarOccurrenceIdentity> occurrence,
                                                       Done<std::shared_ptr<ManualAssociation>> done) {
    if (!occurrence) {
        done(AssistantOutcome<std::shared_ptr<ManualAssociation>>::failure(manualCalendarChanged()));
        return;
    }
    invalidateStartBaseline();
    auto preparation = std::make_shared<ManualPreparation>();
    {
        // The revision is read after invalidateStartBaseline, so whatever that call does to it is
        // already part of the snapshot. Storing the new preparation displaces an earlier one,
        // which from then on fails the pointer comparison in assertManualPreparing.
        MutexLock guard(lock_);
        preparation->occurrence = *occurrence;
        preparation->identity = {occurrence->calendarId, occurrence->seriesId, occurrence->occurrenceStartMs};
        preparation->revision = startBoundaryRevision_;
        preparation->generation = calendarGeneration_;
        manualPreparation_ = preparation;
    }
    enqueue<std::shared_ptr<ManualAssociation>>(
        [this, preparation] {
            // Runs when the validation below throws, so that a refused preparation does not stay
            // current. The comparison matters because a newer request may have replaced
            // manualPreparation_ in the meantime, and that one must be kept.
            CoreReleaseGuard forget("assistant_manual_release_failed", "forgetting a refused manual preparation", [&] {
                MutexLock guard(lock_);
                if (manualPreparation_ == preparation) manualPreparation_.reset();
            });
            validateManualCalendar(preparation);
            forget.dismiss();
            return std::make_shared<ManualAssociation>(weak_from_this(), preparation);
        },
        std::move(done));
}

// Expects the caller to hold lock_. The recorder must already be in "preparing", since a manual
// start is validated in the middle of its own preparation. The history error is kept apart from
// the calendar error because validateManualCalendar passes it on unchanged.
void MeetingAssistantService::assertManualPreparing(const ManualPreparation& preparation) const {
    if (!started_ || disposed_ || manualPreparation_.get() != &preparation || preparation.finished ||
        preparation.revision != startBoundaryRevision_ || preparation.generation != calendarGeneration_ ||
        pendingMutation_ != 0 || options_.isSessionLocked())
        std::rethrow_exception(manualCalendarChanged());
    if (options_.recording->state().phase != "preparing") std::rethrow_exception(manualCalendarChanged());
    if (!attemptsReady_ || !options_.attempts) std::rethrow_exception(manualHistoryError());
}

// Reads the event again from the calendar itself and accepts it only if it still equals the one
// the user chose. The preparation is asserted before the settings read, before the calendar read
// and after it, because a newer preparation, a lock of the session or a change of preferences can
// arrive while lock_ is free.
CalendarOccurrence MeetingAssistantService::readManualCalendar(const std::shared_ptr<ManualPreparation>& preparation) {
    {
        MutexLock guard(lock_);
        assertManualPreparing(*preparation);
    }
    auto t0 = options_.now();
    auto stored = options_.settings->get();
    const auto& wanted = preparation->occurrence;
    const auto& selected = stored.selectedCalendarIds;
    if (!stored.calendarEnabled || std::find(selected.begin(), selected.end(), wanted.calendarId) == selected.end() ||
        !options_.calendar || options_.calendar->access() != CalendarAccess::fullAccess)
        std::rethrow_exception(manualCalendarChanged());
    {
        MutexLock guard(lock_);
        assertManualPreparing(*preparation);
    }
    // The range ends at the event's end or at the read window, whichever comes first. With a start
    // of 1000, an end of 5000 and a window of 60000, the read covers 1000 to 5000.
    auto occurrences = options_.calendar->occurrences({wanted.calendarId}, wanted.startMs,
                                                      std::min(wanted.startMs + manualReadWindowMs, wanted.endMs));
    {
        MutexLock guard(lock_);
        assertManualPreparing(*preparation);
    }
    // A negative difference means the clock was set back during the read, so the age of the answer
    // cannot be judged and it is refused like one that took too long.
    auto elapsed = options_.now() - t0;
    if (elapsed < 0 || elapsed > startValidityMs) std::rethrow_exception(manualCalendarChanged());
    std::optional<CalendarOccurrence> found;
    int count = 0;
    for (const auto& occurrence : occurrences) {
        if (occurrence.calendarId != wanted.calendarId || occurrence.seriesId != wanted.seriesId ||
            occurrence.occurrenceStartMs != wanted.occurrenceStartMs)
            continue;
        ++count;
        found = occurrence;
    }
    // Zero matches mean the event is gone and two make the choice ambiguous; testing the count
    // first also protects the dereference of found. An event that was moved counts as changed. An
    // event without a status or response passes here, whereas associateManualRecording demands
    // both.
    if (count != 1 || found->startMs != wanted.startMs || found->endMs != wanted.endMs || found->status == "canceled" ||
        found->responseStatus == "declined")
        std::rethrow_exception(manualCalendarChanged());
    return *found;
}

// Folds every failure, including exceptions from the settings or the calendar, into the one
// calendar-changed error. Only the history error keeps its own message, recognised by its text.
CalendarOccurrence MeetingAssistantService::validateManualCalendar(
    const std::shared_ptr<ManualPreparation>& preparation) {
    try {
        return readManualCalendar(preparation);
    } catch (...) {
        auto error = std::current_exception();
        if (isMessage(error, manualHistoryErrorMessage)) throw;
        std::rethrow_exception(manualCalendarChanged());
    }
}

// Clearing attemptsReady_ does more than show the error: while it stays false,
// assertManualPreparing, startAllowed and prepareAutomaticRequest refuse new starts.
void MeetingAssistantService::failManualHistory() {
    MutexLock guard(lock_);
    attemptsReady_ = false;
    error_ = manualHistoryErrorMessage;
    publishCurrent();
}

// Reserves the occurrence just before the recording is dispatched and answers with the title and
// processing settings to use. The first check allows one reservation per preparation, so a second
// call on the same handle is refused.
JSValue MeetingAssistantService::beforeDispatch(const std::shared_ptr<ManualPreparation>& preparation) {
    {
        MutexLock guard(lock_);
        if (preparation->reserved || preparation->finished) std::rethrow_exception(manualCalendarChanged());
    }
    validateManualCalendar(preparation);
    if (!options_.attempts) {
        failManualHistory();
        std::rethrow_exception(manualHistoryError());
    }
    try {
        auto token = options_.attempts->reserveManual(preparation->identity, options_.now());
        {
            // The token is stored before the list is read. If list() then throws, manualFailed
            // still finds the reservation and can release it.
            MutexLock guard(lock_);
            preparation->token = std::move(token);
            preparation->reserved = true;
        }
        auto list = options_.attempts->list();
        MutexLock guard(lock_);
        attempts_ = std::move(list);
    } catch (...) {
        failManualHistory();
        std::rethrow_exception(manualHistoryError());
    }
    // Validated a second time because the store calls took time in which the event may have
    // changed. The event kept here is the one manualStarted links to the session.
    auto event = validateManualCalendar(preparation);
    MutexLock guard(lock_);
    preparation->event = event;
    publishCurrent();
    JSObject answer;
    auto title = JSText::trim(event.title);
    // A title of blanks only leaves the key out of the answer instead of setting an empty one. The
    // cut is measured in JSText units, not bytes.
    if (!title.empty()) {
        auto units = JSText::units(title);
        answer.set("title", JSValue(JSText::slice(units, 0, static_cast<std::int64_t>(manualTitleUnits))));
    }
    answer.set("processing", CalendarProcessingRules::processing(event, preferences_));
    return JSValue(std::move(answer));
}

// Closes the preparation and works out whether the recording is still alive, since it may have
// ended before this call arrived. A live one is kept in manualRecording_ for recordingChanged to
// finish; an ended one gets its final outcome here.
void MeetingAssistantService::manualStarted(const std::shared_ptr<ManualPreparation>& preparation,
                                            const std::string& sessionId, AssistantDone done) {
    ManualRecording record;
    std::optional<CalendarOccurrence> event;
    {
        MutexLock guard(lock_);
        if (!preparation->reserved || preparation->finished) {
            done(AssistantOutcome<std::monostate>::failure(manualBookkeepingError()));
            return;
        }
        preparation->finished = true;
        if (manualPreparation_ == preparation) manualPreparation_.reset();
        auto state = options_.recording->state();
        record = ManualRecording{preparation->identity, sessionId, preparation->token.has_value(), std::nullopt};
        // While preparing, the recorder may not have a session id yet, so an absent id is
        // accepted. For session "s1", a state of idle gives manualStop, while "recording" with
        // session "s2" gives interrupted.
        bool running = state.phase == "preparing" ? (!state.sessionId || *state.sessionId == sessionId)
                                                  : (state.sessionId == sessionId &&
                                                     (state.phase == "recording" || state.phase == "stopping"));
        if (running)
            manualRecording_ = std::make_shared<ManualRecording>(record);
        else
            record.outcome = state.phase == "idle" ? AttemptState::manualStop : AttemptState::interrupted;
        event = preparation->event;
        // Linking is an extra: when it throws, the recording goes on and its outcome is still
        // saved.
        if (event && options_.linkRecording) {
            try {
                options_.linkRecording(sessionId, *event);
            } catch (...) {
            }
        }
    }
    enqueue<std::monostate>(
        [this, record] {
            saveManualOutcome(record, record.outcome.value_or(AttemptState::recording));
            return std::monostate{};
        },
        std::move(done));
}

// Undoes a start that did not succeed. A preparation already finished, or one without a
// reservation, leaves token empty and nothing is written. After dispatch the attempt stays in the
// history as interrupted; before dispatch the reservation is taken back, so the occurrence is not
// left marked.
void MeetingAssistantService::manualFailed(const std::shared_ptr<ManualPreparation>& preparation, bool dispatched) {
    std::optional<std::string> token;
    {
        MutexLock guard(lock_);
        if (!preparation->finished) {
            preparation->finished = true;
            if (manualPreparation_ == preparation) manualPreparation_.reset();
            if (preparation->reserved) token = preparation->token;
        }
    }
    if (!token) return;
    if (dispatched) {
        saveManualOutcome(ManualRecording{preparation->identity, "", true, std::nullopt}, AttemptState::interrupted);
        return;
    }
    try {
        if (!options_.attempts) throw Refused{};
        options_.attempts->releaseManualReservation(preparation->identity, *token);
        auto list = options_.attempts->list();
        MutexLock guard(lock_);
        attempts_ = std::move(list);
        publishCurrent();
    } catch (...) {
        failManualHistory();
        std::rethrow_exception(manualHistoryError());
    }
}

// Updates the list in memory first and the store second, with the same time for both. If the store
// fails, the entry in memory stays and attemptsReady_ is cleared. A record without writeOutcome
// has no reservation behind it, so only the current state is published.
void MeetingAssistantService::saveManualOutcome(const ManualRecording& record, AttemptState state) {
    if (record.writeOutcome) {
        auto nowMs = options_.now();
        {
            MutexLock guard(lock_);
            replaceHistoryEntry(record.identity, state, nowMs);
        }
        try {
            if (!options_.attempts) throw Refused{};
            options_.attempts->update(record.identity, state, nowMs);
        } catch (...) {
            MutexLock guard(lock_);
            attemptsReady_ = false;
            error_ = manualBookkeepingErrorMessage;
            publishCurrent();
            std::rethrow_exception(manualBookkeepingError());
        }
    }
    MutexLock guard(lock_);
    publishCurrent();
}

// Adopts a running recording for the call last suggested, so that the service treats it as that
// call's recording. The answer is false when the recording, session, capture source or call does
// not fit; a missing calendar match alone does not prevent adoption.
void MeetingAssistantService::associateManualRecording(const std::string& callId, std::optional<std::string> sessionId,
                                                       Done<bool> done) {
    enqueue<bool>(
        [this, callId, sessionId] {
            auto state = options_.recording->state();
            std::optional<CalendarOccurrence> occurrence;
            {
                MutexLock guard(lock_);
                auto nowMs = options_.now();
                bool fits =
                    state.captureMode == "all-system" || (state.captureTargetId && lastSuggestion_ &&
                                                          *state.captureTargetId == lastSuggestion_->applicationId);
                if (manualRecording_ || !lastSuggestion_ || lastSuggestion_->callId != callId ||
                    state.phase != "recording" || !state.sessionId || (sessionId && *sessionId != *state.sessionId) ||
                    !fits || !currentlyJoined(callId, nowMs))
                    return false;
                activeCallId_ = callId;
                activeSessionId_ = state.sessionId;
                // Taking front() relies on currentlyJoined above, which required exactly one fresh
                // joined call for the same time and observations.
                auto fresh = Policy::freshJoined(observations_, nowMs, options_.detection().joined);
                auto key = MeetingKey::normalize(fresh.front().meetingKey);
                std::vector<CalendarOccurrence> cached;
                if (calendarCache_) cached = calendarCache_->occurrences;
                auto matches = matchingOccurrences(cached, key, preferences_.selectedCalendarIds, nowMs);
                // Two overlapping events with the same meeting key give two matches, and then none
                // is chosen: the call is still adopted, but without an occurrence or a history
                // entry.
                if (matches.size() == 1 && matches.front().status && *matches.front().status != "canceled" &&
                    matches.front().responseStatus && *matches.front().responseStatus != "declined") {
                    occurrence = matches.front();
                    activeOccurrence_ = MeetingOccurrenceIdentity{occurrence->calendarId, occurrence->seriesId,
                                                                  occurrence->occurrenceStartMs};
                }
            }
            if (occurrence) {
                saveAttemptOutcome({occurrence->calendarId, occurrence->seriesId, occurrence->occurrenceStartMs},
                                   AttemptState::recording);
                MutexLock guard(lock_);
                // The lock was free while the outcome was saved, so the recording may have ended
                // or been replaced; linking then would attach the event to a session no longer
                // owned.
                if (!ownsRecording()) return false;
                if (options_.linkRecording) {
                    try {
                        options_.linkRecording(*state.sessionId, *occurrence);
                    } catch (...) {
                    }
                }
            }
            {
                MutexLock guard(lock_);
                startSuggestion_.reset();
                lastSuggestion_.reset();
                policy_.pendingStartCallId.reset();
            }
            runRefresh();
            return true;
        },
        std::move(done));
}

MeetingAssistantService::ManualAssociation::ManualAssociation(std::weak_ptr<MeetingAssistantService> service,
                                                              std::shared_ptr<ManualPreparation> preparation)
    : service_(std::move(service)), preparation_(std::move(preparation)) {}

void MeetingAssistantService::ManualAssociation::beforeDispatch(Done<JSValue> done) {
    auto service = service_.lock();
    if (!service) {
        done(AssistantOutcome<JSValue>::failure(manualCalendarChanged()));
        return;
    }
    service->enqueue<JSValue>([service, preparation = preparation_] { return service->beforeDispatch(preparation); },
                              std::move(done));
}

// Unlike the other two steps this one is not queued as a whole: manualRecording_ is set before the
// call returns, so a later change of the recorder's state finds it. Only the history write is
// queued.
void MeetingAssistantService::ManualAssociation::started(const std::string& sessionId, AssistantDone done) {
    auto service = service_.lock();
    if (!service) {
        done(AssistantOutcome<std::monostate>::failure(manualBookkeepingError()));
        return;
    }
    service->manualStarted(preparation_, sessionId, std::move(done));
}

void MeetingAssistantService::ManualAssociation::failed(bool dispatched, AssistantDone done) {
    auto service = service_.lock();
    if (!service) {
        // With the service gone there is no state left here to roll back, so the failure report
        // counts as handled.
        done(AssistantOutcome<std::monostate>::success({}));
        return;
    }
    service->enqueue<std::monostate>(
        [service, preparation = preparation_, dispatched] {
            service->manualFailed(preparation, dispatched);
            return std::monostate{};
        },
        std::move(done));
}

}  // namespace orvane
