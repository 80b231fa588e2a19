// The refresh loop, the calendar cache, the automatic start and stop, the
// admission and the user's answers to suggestions and countdowns.

#include <algorithm>
#include <utility>

#include "CoreDomain/Calendar/Assistant/MeetingAssistantService.hpp"
#include "CoreDomain/Calendar/CalendarProcessingRules.hpp"
#include "CoreDomain/Calendar/CalendarRecordingRules.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace Policy = MeetingAssistancePolicy;
using AttemptState = MeetingAutomationAttempt::State;

namespace {

// Drives automatic assistance: each refresh observes the meeting apps, lets the policy judge them
// against cached calendar events, and applies the resulting effects. An automatic start passes
// through a chain of checks that throw Refused, claims its occurrence in the attempt history, and
// then records under an Admission that the recorder can consult. recordingChanged feeds the
// recorder's transitions back, closing outcomes and queueing another refresh. State is shared
// under lock_, and startBoundaryRevision_ ties the steps together: a start admitted under one
// revision is refused once it changes.
MeetingOccurrenceIdentity identityOf(const Policy::AutomaticStart& start) {
    return {start.calendarId, start.seriesId, start.occurrenceStartMs};
}

MeetingOccurrenceIdentity identityOf(const CalendarOccurrence& occurrence) {
    return {occurrence.calendarId, occurrence.seriesId, occurrence.occurrenceStartMs};
}

// Two requests that both lack a mode count as equal; if just one lacks it, they differ.
bool sameCaptureMode(const JSValue& a, const JSValue& b) {
    auto* first = a["captureMode"];
    auto* second = b["captureMode"];
    if (!first || !second) return !first && !second;
    return *first == *second;
}

}  // namespace

// Observing and preparing happen with lock_ released, so the revision is noted first and handed to
// evaluatePolicy, which discards the observations if it has changed since. With assistance off
// nothing is observed, and the empty list replaces the previous observations.
void MeetingAssistantService::runRefresh() {
    std::int64_t revision = 0;
    bool enabled = false;
    {
        MutexLock guard(lock_);
        if (disposed_) return;
        revision = startBoundaryRevision_;
        enabled = preferences_.assistanceEnabled;
    }
    auto nowMs = options_.now();
    std::vector<MeetingObservation> observations;
    if (enabled) observations = options_.observations->observeAll(nowMs);
    {
        MutexLock guard(lock_);
        observations_ = std::move(observations);
        if (disposed_) return;
    }
    auto state = options_.recording->state();
    auto prepared = prepareAutomaticRequest(state);
    std::vector<Effect> effects;
    {
        MutexLock guard(lock_);
        effects = evaluatePolicy(revision, prepared.has_value());
    }
    for (const auto& effect : effects) applyEffect(effect, prepared);
    MutexLock guard(lock_);
    publishCurrent();
}

// Runs with lock_ held by runRefresh. It brings the baseline up to date, builds the context for
// the policy, stores the new policy state and returns the effects, which are applied later without
// the lock.
std::vector<MeetingAssistancePolicy::Effect> MeetingAssistantService::evaluatePolicy(std::int64_t revision,
                                                                                     bool prepared) {
    if (disposed_) return {};
    auto nowMs = options_.now();
    bool locked = options_.isSessionLocked();
    // Only the change from locked to unlocked resets the baseline. What was seen before the
    // session was locked must not serve as the starting point for calls found after it.
    if (wasLocked_ && !locked) resetBaseline();
    wasLocked_ = locked;
    if (preferences_.assistanceEnabled) {
        // An outage is only remembered here; the reset waits until the detector is usable again.
        // Resetting during the outage would set a baseline with no reliable observation behind it.
        if (detectorUnavailable(nowMs)) {
            unavailableBaseline_ = true;
        } else if (unavailableBaseline_) {
            resetBaseline();
            unavailableBaseline_ = false;
        }
    }
    auto occurrences = cachedOccurrences(nowMs);
    auto observations = observations_;
    if (revision != startBoundaryRevision_) {
        observations.clear();
        resetBaseline();
    }
    auto state = options_.recording->state();
    Policy::Context context;
    context.nowMs = nowMs;
    context.observations = std::move(observations);
    context.detection = options_.detection();
    context.preferences = preferences_;
    // While the recorder is changing phase or preferences are being changed, the policy is told
    // that assistance is off. Only the copy in the context is altered, so the user's preference
    // stays as it was.
    if (state.phase == "preparing" || state.phase == "stopping" || pendingMutation_ >= 1)
        context.preferences.assistanceEnabled = false;
    context.occurrences = std::move(occurrences);
    context.recording =
        state.phase == "recording" ? Policy::Recording::recording(activeCallId_) : Policy::Recording::idle();
    context.recordingSourcesReady = prepared;
    // Attempts go in whatever their state, so an occurrence whose start failed or was interrupted
    // is listed just like a saved one.
    for (const auto& attempt : attempts_) context.suppressedOccurrences.insert(attempt.identity);
    context.sessionLocked = locked;
    auto evaluation = Policy::evaluate(policy_, context);
    policy_ = std::move(evaluation.state);
    if (startBaselineAfterMs_) {
        auto after = *startBaselineAfterMs_;
        // Idle sightings up to and including the baseline mark are dropped. With a mark of 5000,
        // one from 5000 goes and one from 5001 stays. prepareAutomaticRequest needs such a
        // sighting, so a call cannot qualify on idleness seen before the mark.
        std::erase_if(policy_.observedValidatedIdle,
                      [after](const Policy::Idle& idle) { return idle.observedAtMs <= after; });
    }
    // Only startSuggestion_ lapses here. lastSuggestion_ stays, because a recording started in
    // answer to the suggestion ends the idle phase, and associateManualRecording must still be
    // able to recognise the call.
    if (startSuggestion_ && (!currentlyJoined(startSuggestion_->callId, nowMs) || state.phase != "idle"))
        startSuggestion_.reset();
    publish(state);
    return std::move(evaluation.effects);
}

// State is published before the notification goes out, so a listener that reacts to the notice
// finds matching state. An automatic start is not announced here; announceAutomaticStart does that
// once the checks have passed.
void MeetingAssistantService::applyEffect(const Effect& effect, const std::optional<JSValue>& prepared) {
    if (auto* suggestion = std::get_if<Policy::StartSuggestion>(&effect.value)) {
        MutexLock guard(lock_);
        startSuggestion_ = *suggestion;
        lastSuggestion_ = *suggestion;
        publishCurrent();
        notify(effect);
    } else if (auto* start = std::get_if<Policy::AutomaticStart>(&effect.value)) {
        startAutomatically(*start, prepared);
    } else if (auto* stop = std::get_if<Policy::StopAndSave>(&effect.value)) {
        {
            MutexLock guard(lock_);
            publishCurrent();
            notify(effect);
        }
        stopAndSave(stop->callId);
    } else {
        MutexLock guard(lock_);
        publishCurrent();
        notify(effect);
    }
}

// Checks the conditions again because the user may have chosen to keep the recording, or another
// recording may have taken over, since the policy asked for the stop.
void MeetingAssistantService::stopAndSave(const std::string& callId) {
    std::optional<MeetingOccurrenceIdentity> occurrence;
    {
        MutexLock guard(lock_);
        const auto& kept = policy_.keptRecordingCallIds;
        if (disposed_ || pendingMutation_ > 0 || std::find(kept.begin(), kept.end(), callId) != kept.end() ||
            activeCallId_ != callId || !ownsRecording())
            return;
        // The flag tells recordingChanged to leave the outcome alone, since this method writes it.
        // The occurrence is copied before stop() because recordingChanged clears activeOccurrence_
        // when the recording ends.
        stoppingAutomatically_ = true;
        occurrence = activeOccurrence_;
    }
    try {
        options_.recording->stop();
        if (occurrence) saveAttemptOutcome(*occurrence, AttemptState::saved);
    } catch (...) {
        if (occurrence) saveAttemptOutcome(*occurrence, AttemptState::interrupted);
        MutexLock guard(lock_);
        error_ = stopFailed;
        publishCurrent();
    }
    MutexLock guard(lock_);
    stoppingAutomatically_ = false;
}

// Gathers the surfaces named for joined or idle detection, each once, and reports true as soon as
// one has no usable observation. Only the first observation of a surface is looked at; a stale one
// counts as unavailable. With no surfaces configured the answer is false.
bool MeetingAssistantService::detectorUnavailable(std::int64_t nowMs) const {
    auto detection = options_.detection();
    std::vector<MeetingSurface> surfaces;
    for (const auto* list : {&detection.joined, &detection.idle})
        for (auto surface : *list)
            if (std::find(surfaces.begin(), surfaces.end(), surface) == surfaces.end()) surfaces.push_back(surface);
    for (auto surface : surfaces) {
        auto first = std::find_if(observations_.begin(), observations_.end(),
                                  [surface](const MeetingObservation& o) { return o.surface == surface; });
        if (first == observations_.end()) return true;
        if (first->state == MeetingObservation::State::unknown ||
            first->state == MeetingObservation::State::unavailable)
            return true;
        if (!Policy::fresh(first->observedAtMs, nowMs)) return true;
    }
    return false;
}

// Two fresh joined calls give false even if one of them is callId, because it is then unclear
// which call a recording belongs to.
bool MeetingAssistantService::currentlyJoined(const std::string& callId, std::int64_t nowMs) const {
    auto fresh = Policy::freshJoined(observations_, nowMs, options_.detection().joined);
    return fresh.size() == 1 && fresh.front().callId() == callId;
}

// Compares the recorder's session with the one adopted or started here. Until recordAutomatically
// or associateManualRecording has set activeSessionId_, the answer is false.
bool MeetingAssistantService::ownsRecording() const {
    auto state = options_.recording->state();
    return state.phase == "recording" && state.sessionId && activeSessionId_ && *state.sessionId == *activeSessionId_;
}

// Answers from the cache without waiting for the calendar. If the fresh limit were 60000 and the
// usable limit 300000, a cache aged 90000 would be returned and renewed in the background, while
// one aged 400000 would give an empty list and a new read. A negative age, after the clock was set
// back, also makes the cache unusable.
std::vector<CalendarOccurrence> MeetingAssistantService::cachedOccurrences(std::int64_t nowMs) {
    if (!preferences_.assistanceEnabled || !preferences_.calendarEnabled) {
        calendarStatus_ = "off";
        return {};
    }
    const auto& ids = preferences_.selectedCalendarIds;
    if (!options_.calendar || ids.empty()) {
        calendarStatus_ = "unavailable";
        return {};
    }
    if (calendarCache_ && calendarCache_->key == ids) {
        auto age = nowMs - calendarCache_->readAtMs;
        if (age >= 0 && age <= calendarCacheUsableMs) {
            calendarStatus_ = calendarCache_->status;
            // Copied before the renewal starts, because a read that cannot be spawned lands at
            // once as failed and replaces the cache.
            auto occurrences = calendarCache_->occurrences;
            if (age >= calendarCacheFreshMs) startCalendarRead(ids, nowMs);
            return occurrences;
        }
    }
    calendarStatus_ = "unavailable";
    startCalendarRead(ids, nowMs);
    return {};
}

// Keeps one read in flight for the same calendars and generation, so repeated refreshes do not
// pile up reads. The token identifies this read when it lands.
void MeetingAssistantService::startCalendarRead(const std::vector<std::string>& ids, std::int64_t nowMs) {
    if (calendarRead_ && calendarRead_->key == ids && calendarRead_->generation == calendarGeneration_) return;
    if (!options_.calendar) return;
    auto token = ++calendarReadToken_;
    auto generation = calendarGeneration_;
    calendarRead_ = CalendarRead{ids, generation, token};
    // The read holds the service weakly, so a slow calendar does not keep it alive; the calendar
    // itself is held strongly because the read uses it throughout.
    std::weak_ptr<MeetingAssistantService> weak = weak_from_this();
    auto calendar = options_.calendar;
    auto read = [weak, calendar, ids, nowMs, generation, token] {
        std::string status = "unavailable";
        std::vector<CalendarOccurrence> occurrences;
        try {
            auto access = calendar->access();
            if (access == CalendarAccess::notDetermined || access == CalendarAccess::denied) {
                status = "permission-required";
            } else if (access == CalendarAccess::fullAccess) {
                try {
                    // The start is held at zero or above: with a time of 1000 and a look-back of
                    // 5000 the read begins at 0, not at -4000.
                    occurrences = calendar->occurrences(ids, std::max<std::int64_t>(0, nowMs - calendarLookBackMs),
                                                        nowMs + occurrenceLeadMs);
                    status = "ready";
                } catch (...) {
                    occurrences.clear();
                }
            }
        } catch (...) {
            status = "unavailable";
            occurrences.clear();
        }
        if (auto self = weak.lock())
            self->landCalendarRead(generation, token, ids, nowMs, status, std::move(occurrences));
    };
    try {
        options_.spawn(read);
    } catch (...) {
        // No thread for the read: it counts as a failed one.
        landCalendarRead(generation, token, ids, nowMs, "unavailable", {});
    }
}

// Takes the result only if the generation is still the one the read began with. The cache is
// stored with its ids, so cachedOccurrences can tell a result for an earlier selection by its key.
void MeetingAssistantService::landCalendarRead(std::int64_t generation, std::int64_t token,
                                               const std::vector<std::string>& ids, std::int64_t nowMs,
                                               const std::string& status, std::vector<CalendarOccurrence> occurrences) {
    MutexLock guard(lock_);
    if (!disposed_ && generation == calendarGeneration_) {
        auto readAt = options_.now();
        // A read that took longer than the fresh limit, or during which the clock went back, loses
        // its events but keeps its status.
        if (readAt < nowMs || readAt - nowMs > calendarCacheFreshMs) occurrences.clear();
        calendarCache_ = CalendarCache{ids, readAt, status, std::move(occurrences)};
        calendarStatus_ = status;
        publishCurrent();
    }
    // An older read must not clear the marker of a newer one. If token 4 lands after token 5 was
    // started, calendarRead_ stays in place for 5.
    if (calendarRead_ && calendarRead_->token == token) calendarRead_.reset();
}

bool MeetingAssistantService::assistanceOn(const Preferences& preferences) const {
    return preferences.assistanceEnabled && preferences.automaticRecordingEnabled && preferences.calendarEnabled;
}

// Asks the host for a recording request ahead of the policy, which only learns whether one exists.
// The cheap conditions come first, so the host is not asked when a start is out of the question;
// an empty result means that sources are not ready.
std::optional<JSValue> MeetingAssistantService::prepareAutomaticRequest(const AssistantRecordingState& state) {
    std::int64_t revision = 0;
    MeetingObservation observation;
    {
        MutexLock guard(lock_);
        auto nowMs = options_.now();
        auto detection = options_.detection();
        auto fresh = Policy::freshJoined(observations_, nowMs, detection.joined);
        if (!policy_.initialized || !attemptsReady_ || pendingMutation_ != 0 || options_.isSessionLocked() ||
            preferences_.paused(nowMs) || state.phase != "idle" || !assistanceOn(preferences_) || fresh.size() != 1 ||
            !Policy::automaticSurfaceValidated(detection, fresh.front().surface) || !options_.prepareAutomaticRecording)
            return std::nullopt;
        observation = fresh.front();
        // The same surface must have been seen idle before the call was joined, which shows that
        // the call began under observation. For a call observed at 10000, an idle sighting at 9000
        // counts and one at 10000 does not; the sighting must also still be recent.
        bool sawIdle = std::any_of(
            policy_.observedValidatedIdle.begin(), policy_.observedValidatedIdle.end(), [&](const Policy::Idle& idle) {
                return idle.surface == observation.surface && idle.observedAtMs < observation.observedAtMs &&
                       nowMs - idle.observedAtMs <= freshObservationMs;
            });
        if (!sawIdle) return std::nullopt;
        revision = startBoundaryRevision_;
    }
    std::optional<JSValue> prepared;
    try {
        prepared = options_.prepareAutomaticRecording(observation.applicationId);
    } catch (...) {
        return std::nullopt;
    }
    if (!prepared) return std::nullopt;
    // The host was called without the lock, so the revision and the surface are checked again
    // before its answer is used.
    MutexLock guard(lock_);
    if (revision != startBoundaryRevision_ ||
        !Policy::automaticSurfaceValidated(options_.detection(), observation.surface) ||
        !validPreparedRequest(*prepared, observation.applicationId))
        return std::nullopt;
    return prepared;
}

// Accepts only the shapes an unattended start may use. "all-system" must come without a target,
// "selected-app" must name exactly the app of the call, and the microphone, locale and a title
// that is not blank are required too.
bool MeetingAssistantService::validPreparedRequest(const JSValue& prepared, const std::string& applicationId) {
    if (!prepared.object()) return false;
    auto* mode = prepared["captureMode"];
    if (!mode || !mode->string()) return false;
    auto* target = prepared["captureTarget"];
    if (*mode->string() == "all-system") {
        if (target && !target->isNull()) return false;
    } else if (*mode->string() == "selected-app") {
        auto* id = target ? (*target)["id"] : nullptr;
        if (!id || !id->string() || *id->string() != applicationId) return false;
    } else {
        return false;
    }
    auto* microphone = prepared["microphoneDeviceId"];
    if (!microphone || !microphone->string() || *microphone->string() != "default") return false;
    auto* transcription = prepared["transcription"];
    auto* locale = transcription ? (*transcription)["locale"] : nullptr;
    if (!locale || !locale->string() || *locale->string() != "en-US") return false;
    auto* title = prepared["title"];
    return title && title->string() && !JSText::trimView(*title->string()).empty();
}

// The gate before a start, tested with lock_ held. It demands an idle recorder and no active call,
// so it no longer holds after announceAutomaticStart; from there automaticAdmissionCurrent takes
// its place.
bool MeetingAssistantService::startAllowed(std::int64_t revision, MeetingSurface surface) const {
    return revision == startBoundaryRevision_ && Policy::automaticSurfaceValidated(options_.detection(), surface) &&
           !disposed_ && pendingMutation_ == 0 && attemptsReady_ && !options_.isSessionLocked() &&
           !preferences_.paused(options_.now()) && options_.recording->state().phase == "idle" && !activeCallId_ &&
           assistanceOn(preferences_);
}

// Compares normalized keys, so differently written forms of one meeting can match; a key that
// cannot be normalized matches nothing. Several matches are returned as they are, and callers
// insist on exactly one.
std::vector<CalendarOccurrence> MeetingAssistantService::matchingOccurrences(
    const std::vector<CalendarOccurrence>& occurrences, const std::optional<std::string>& key,
    const std::vector<std::string>& selected, std::int64_t nowMs) const {
    std::vector<CalendarOccurrence> matches;
    if (!key) return matches;
    for (const auto& occurrence : occurrences) {
        auto normalized = MeetingKey::normalize(occurrence.meetingKey);
        if (!normalized || *normalized != *key) continue;
        if (std::find(selected.begin(), selected.end(), occurrence.calendarId) == selected.end()) continue;
        // Both ends are included. With a start of 10000, a lead of 2000 and an end of 20000, times
        // from 8000 to 20000 match.
        if (occurrence.startMs - occurrenceLeadMs <= nowMs && nowMs <= occurrence.endMs) matches.push_back(occurrence);
    }
    return matches;
}

// Needs lock_ held. The general error is set only while the history is ready, so that it does not
// cover the more specific history error that claimAutomaticAttempt has just stored.
void MeetingAssistantService::automaticStartFailedLocked(const std::string& callId) {
    policy_.failedAutomaticCallIds = Policy::appendOnce(policy_.failedAutomaticCallIds, callId);
    policy_.pendingStartCallId.reset();
    if (attemptsReady_) error_ = automaticStartFailed;
    publishCurrent();
}

// Runs the stages of an automatic start in order. All time limits count from the one t0 taken
// before the calendar read, so the stages share a single allowance. Helpers turn expected failures
// into Refused, the only exception handled here.
void MeetingAssistantService::startAutomatically(const Policy::AutomaticStart& a,
                                                 const std::optional<JSValue>& prepared) {
    auto identity = identityOf(a);
    bool claimed = false;
    auto fail = [&] {
        // Only an attempt claimed by this start is marked interrupted. If the claim was refused,
        // the occurrence belongs to an earlier attempt whose outcome must not be overwritten.
        if (claimed) saveAttemptOutcome(identity, AttemptState::interrupted);
        MutexLock guard(lock_);
        automaticStartFailedLocked(a.callId);
    };
    try {
        const std::int64_t revision = admittedStartRevision(a, prepared);
        auto t0 = options_.now();
        const std::vector<CalendarOccurrence> occurrences = automaticStartOccurrences(t0);
        const AutomaticMeeting meeting = confirmAutomaticMeeting(a, identity, revision, t0, occurrences);
        const std::int64_t claimAtMs = claimAutomaticAttempt(identity);
        claimed = true;
        {
            MutexLock guard(lock_);
            attempts_.push_back({identity, AttemptState::claimed, claimAtMs});
            if (!startAllowed(revision, a.surface)) throw Refused{};
        }
        // Dereferencing prepared is valid because admittedStartRevision has already refused an
        // empty one.
        const JSValue request = prepareAutomaticStartAgain(a, *prepared);
        recheckAutomaticMeeting(a, revision, t0, meeting);
        announceAutomaticStart(a, identity);
        recordAutomatically(a, identity, request, revision, meeting.occurrence);
    } catch (const Refused&) {
        fail();
    }
}

std::int64_t MeetingAssistantService::admittedStartRevision(const Policy::AutomaticStart& a,
                                                            const std::optional<JSValue>& prepared) {
    MutexLock guard(lock_);
    const std::int64_t revision = startBoundaryRevision_;
    if (!prepared || !validPreparedRequest(*prepared, a.applicationId) || !startAllowed(revision, a.surface))
        throw Refused{};
    return revision;
}

// Reads the calendar directly instead of using the cache, since the event may have been moved or
// deleted after the cache was filled.
std::vector<CalendarOccurrence> MeetingAssistantService::automaticStartOccurrences(std::int64_t t0) {
    if (!options_.calendar || options_.calendar->access() != CalendarAccess::fullAccess) throw Refused{};
    std::vector<std::string> ids;
    {
        MutexLock guard(lock_);
        ids = preferences_.selectedCalendarIds;
    }
    try {
        return options_.calendar->occurrences(ids, std::max<std::int64_t>(0, t0 - calendarLookBackMs),
                                              t0 + occurrenceLeadMs);
    } catch (...) {
        throw Refused{};
    }
}

// Compares the policy's choice with what is true now: the same call and app, exactly one matching
// event, the same occurrence and the same recording rule. Any difference refuses the start, even
// if the new situation would itself qualify. The key and event found are returned for the later
// checks.
MeetingAssistantService::AutomaticMeeting MeetingAssistantService::confirmAutomaticMeeting(
    const Policy::AutomaticStart& a, const MeetingOccurrenceIdentity& identity, std::int64_t revision, std::int64_t t0,
    const std::vector<CalendarOccurrence>& occurrences) {
    // Steps 3 to 5: fresh observations, checked under one hold of the lock.
    AutomaticMeeting meeting;
    auto observations = options_.observations->observeAll(options_.now());
    MutexLock guard(lock_);
    observations_ = std::move(observations);
    auto t1 = options_.now();
    auto fresh = Policy::freshJoined(observations_, t1, options_.detection().joined);
    if (fresh.size() != 1) throw Refused{};
    const auto& o = fresh.front();
    if (o.callId() != a.callId || o.applicationId != a.applicationId || !startAllowed(revision, a.surface) ||
        t1 - t0 < 0 || t1 - t0 > startValidityMs)
        throw Refused{};
    meeting.key = MeetingKey::normalize(o.meetingKey);
    auto matches = matchingOccurrences(occurrences, meeting.key, preferences_.selectedCalendarIds, t1);
    if (matches.size() != 1) throw Refused{};
    meeting.occurrence = matches.front();
    if (identityOf(meeting.occurrence) != identity) throw Refused{};
    auto resolution = CalendarRecordingRules::resolve(meeting.occurrence, preferences_);
    if (!resolution.enabled || resolution.readiness != CalendarRuleReadiness::ready || !resolution.rule ||
        resolution.rule->id != a.ruleId)
        throw Refused{};
    return meeting;
}

// The claim is what keeps an occurrence from being started twice, so it must succeed before
// recording begins. A store failure also clears attemptsReady_, which holds back further starts.
std::int64_t MeetingAssistantService::claimAutomaticAttempt(const MeetingOccurrenceIdentity& identity) {
    if (!options_.attempts) throw Refused{};
    auto claimAtMs = options_.now();
    bool added = false;
    try {
        added = options_.attempts->claim(identity, claimAtMs);
    } catch (...) {
        MutexLock guard(lock_);
        attemptsReady_ = false;
        error_ = historyUnsaved;
        throw Refused{};
    }
    // The occurrence already has an attempt that the list in memory may lack, so the list is read
    // again. If that fails too, the start is refused all the same.
    if (!added) {
        try {
            auto list = options_.attempts->list();
            MutexLock guard(lock_);
            attempts_ = std::move(list);
        } catch (...) {
        }
        throw Refused{};
    }
    return claimAtMs;
}

// Fetches the request anew because the first was made before the calendar read and the claim. If
// the capture mode changed in between, for example from "selected-app" to "all-system", the start
// is refused.
JSValue MeetingAssistantService::prepareAutomaticStartAgain(const Policy::AutomaticStart& a, const JSValue& prepared) {
    std::optional<JSValue> prepared2;
    try {
        prepared2 =
            options_.prepareAutomaticRecording ? options_.prepareAutomaticRecording(a.applicationId) : std::nullopt;
    } catch (...) {
        throw Refused{};
    }
    if (!prepared2 || !validPreparedRequest(*prepared2, a.applicationId) || !sameCaptureMode(prepared, *prepared2))
        throw Refused{};
    return std::move(*prepared2);
}

// Observes once more, as the claim and the second preparation took time. The calendar is not read
// again; the time is checked against the event confirmed earlier, and the elapsed time still
// counts from t0.
void MeetingAssistantService::recheckAutomaticMeeting(const Policy::AutomaticStart& a, std::int64_t revision,
                                                      std::int64_t t0, const AutomaticMeeting& meeting) {
    auto observations = options_.observations->observeAll(options_.now());
    MutexLock guard(lock_);
    observations_ = std::move(observations);
    auto t2 = options_.now();
    auto fresh = Policy::freshJoined(observations_, t2, options_.detection().joined);
    if (!startAllowed(revision, a.surface) || fresh.size() != 1) throw Refused{};
    const auto& o = fresh.front();
    const CalendarOccurrence& match = meeting.occurrence;
    if (o.callId() != a.callId || o.applicationId != a.applicationId ||
        MeetingKey::normalize(o.meetingKey) != meeting.key || t2 - t0 < 0 || t2 - t0 > startValidityMs ||
        t2 < match.startMs - occurrenceLeadMs || t2 > match.endMs)
        throw Refused{};
}

// The call and occurrence must be set before the recorder starts, because
// automaticAdmissionCurrent compares both while the recorder is preparing.
void MeetingAssistantService::announceAutomaticStart(const Policy::AutomaticStart& a,
                                                     const MeetingOccurrenceIdentity& identity) {
    MutexLock guard(lock_);
    activeCallId_ = a.callId;
    activeOccurrence_ = identity;
    startSuggestion_.reset();
    lastSuggestion_.reset();
    publishCurrent();
    notify(Effect{a});
}

// Starts the recorder with the event's title in a copy of the request. The admission keeps the
// unchanged request, whose capture mode recheckAfterHostReady compares.
void MeetingAssistantService::recordAutomatically(const Policy::AutomaticStart& a,
                                                  const MeetingOccurrenceIdentity& identity, const JSValue& prepared,
                                                  std::int64_t revision, const CalendarOccurrence& match) {
    auto admission = std::make_shared<Admission>(weak_from_this(), a, prepared, revision, match);
    auto request = prepared;
    request.object()->set("title", JSValue(match.title));
    request.object()->set("titleOrigin", JSValue("detected"));
    std::string sessionId;
    try {
        sessionId = options_.recording->start(request, admission);
    } catch (...) {
        {
            // The active fields are cleared before the outcome is saved, otherwise startAllowed
            // would go on refusing because of a call that is not being recorded.
            MutexLock guard(lock_);
            activeCallId_.reset();
            activeOccurrence_.reset();
            activeSessionId_.reset();
        }
        // A start turned down by the admission is recorded as interrupted, while any other
        // exception from the recorder counts as failed.
        saveAttemptOutcome(identity, admission->wasDenied() ? AttemptState::interrupted : AttemptState::failed);
        MutexLock guard(lock_);
        automaticStartFailedLocked(a.callId);
        publishCurrent();
        return;
    }
    if (options_.linkRecording) {
        try {
            options_.linkRecording(sessionId, match);
        } catch (...) {
        }
    }
    {
        MutexLock guard(lock_);
        // From here on ownsRecording can recognise the session, which stopAndSave and manualStop
        // require before they stop it.
        activeSessionId_ = sessionId;
    }
    saveAttemptOutcome(identity, AttemptState::recording);
    MutexLock guard(lock_);
    policy_.pendingStartCallId.reset();
    publishCurrent();
}

// Counterpart of startAllowed for the time after the announcement: the recorder must be preparing
// and the active call and occurrence must be those of this start. Callers hold lock_.
bool MeetingAssistantService::automaticAdmissionCurrent(const Policy::AutomaticStart& a, std::int64_t revision) const {
    return revision == startBoundaryRevision_ && Policy::automaticSurfaceValidated(options_.detection(), a.surface) &&
           !disposed_ && pendingMutation_ == 0 && attemptsReady_ && !options_.isSessionLocked() &&
           !preferences_.paused(options_.now()) && assistanceOn(preferences_) && activeCallId_ == a.callId &&
           activeOccurrence_ == identityOf(a) && options_.recording->state().phase == "preparing";
}

// Repeats the whole decision once the recorder's host is ready, with stored settings instead of
// the copy in memory. The quick check comes first to spare the calendar read when the start has
// already lapsed. Inside the try block, any exception counts as a refusal.
bool MeetingAssistantService::recheckAfterHostReady(const Policy::AutomaticStart& a, const JSValue& prepared,
                                                    std::int64_t revision) {
    {
        MutexLock guard(lock_);
        if (!automaticAdmissionCurrent(a, revision)) return false;
    }
    try {
        auto t0 = options_.now();
        auto stored = options_.settings->get();
        if (stored.paused(t0) || !assistanceOn(stored)) return false;
        if (!options_.calendar || options_.calendar->access() != CalendarAccess::fullAccess) return false;
        auto occurrences = options_.calendar->occurrences(
            stored.selectedCalendarIds, std::max<std::int64_t>(0, t0 - calendarLookBackMs), t0 + occurrenceLeadMs);
        if (!options_.prepareAutomaticRecording) return false;
        auto prepared2 = options_.prepareAutomaticRecording(a.applicationId);
        if (!prepared2 || !validPreparedRequest(*prepared2, a.applicationId) || !sameCaptureMode(prepared, *prepared2))
            return false;
        auto observations = options_.observations->observeAll(options_.now());
        MutexLock guard(lock_);
        observations_ = std::move(observations);
        auto t1 = options_.now();
        if (!automaticAdmissionCurrent(a, revision) || t1 - t0 < 0 || t1 - t0 > startValidityMs) return false;
        auto fresh = Policy::freshJoined(observations_, t1, options_.detection().joined);
        if (fresh.size() != 1) return false;
        const auto& o = fresh.front();
        // Stricter than confirmAutomaticMeeting: a call without an instance id is refused here
        // even if its call id is equal.
        if (!o.callInstanceId || o.callId() != a.callId || o.applicationId != a.applicationId) return false;
        auto matches =
            matchingOccurrences(occurrences, MeetingKey::normalize(o.meetingKey), stored.selectedCalendarIds, t1);
        if (matches.size() != 1 || identityOf(matches.front()) != identityOf(a)) return false;
        auto resolution = CalendarRecordingRules::resolve(matches.front(), stored);
        return resolution.enabled && resolution.readiness == CalendarRuleReadiness::ready && resolution.rule &&
               resolution.rule->id == a.ruleId;
    } catch (...) {
        return false;
    }
}

// Removes earlier entries for the identity before adding the new one, so an occurrence appears
// once with its latest state. Needs lock_ held.
void MeetingAssistantService::replaceHistoryEntry(const MeetingOccurrenceIdentity& identity, AttemptState state,
                                                  std::int64_t nowMs) {
    std::erase_if(attempts_, [&](const MeetingAutomationAttempt& attempt) { return attempt.identity == identity; });
    attempts_.push_back({identity, state, nowMs});
}

// Takes lock_ itself and calls the store between two holds of it. Unlike saveManualOutcome it does
// not throw when the store fails; it clears attemptsReady_ and sets the error, so callers already
// handling a failure can go on.
void MeetingAssistantService::saveAttemptOutcome(const MeetingOccurrenceIdentity& identity, AttemptState state) {
    auto nowMs = options_.now();
    {
        MutexLock guard(lock_);
        replaceHistoryEntry(identity, state, nowMs);
    }
    if (options_.attempts) {
        try {
            options_.attempts->update(identity, state, nowMs);
        } catch (...) {
            MutexLock guard(lock_);
            attemptsReady_ = false;
            error_ = historyUnsaved;
        }
    }
    MutexLock guard(lock_);
    publishCurrent();
}

// Works out under the lock what the transition means and queues the history writes afterwards. A
// report with unchanged phase and session is ignored, so an outcome is not derived twice from the
// same state.
void MeetingAssistantService::recordingChanged(const AssistantRecordingState& state) {
    std::optional<std::pair<ManualRecording, AttemptState>> manualOutcome;
    std::optional<std::pair<MeetingOccurrenceIdentity, AttemptState>> automaticOutcome;
    bool refresh = false;
    {
        MutexLock guard(lock_);
        if (state.phase == previousRecordingPhase_ && state.sessionId == previousSessionId_) return;
        if (manualRecording_) {
            bool ended =
                state.phase == "idle" || state.phase == "error" || state.sessionId != manualRecording_->sessionId;
            if (ended) {
                auto outcome = state.phase == "idle" ? AttemptState::manualStop : AttemptState::interrupted;
                manualRecording_->outcome = outcome;
                manualOutcome.emplace(*manualRecording_, outcome);
                manualRecording_.reset();
            }
        }
        bool sameRecording = state.phase == "recording" && state.sessionId == previousSessionId_;
        // Leaving "recording" or switching to another session ends the active call's recording.
        // Going from "recording" to "stopping" in session "s1" already counts, giving manualStop,
        // while "error" gives interrupted. The call joins manuallyStoppedCallIds after an
        // automatic stop as well.
        if (previousRecordingPhase_ == "recording" && !sameRecording && activeCallId_) {
            policy_.manuallyStoppedCallIds = Policy::appendOnce(policy_.manuallyStoppedCallIds, *activeCallId_);
            policy_.pendingStop.reset();
            std::optional<AttemptState> outcome;
            // The outcome stays empty during an automatic stop, as stopAndSave writes saved or
            // interrupted itself.
            if (!stoppingAutomatically_)
                outcome = state.phase == "error" ? AttemptState::interrupted : AttemptState::manualStop;
            auto occurrence = activeOccurrence_;
            activeCallId_.reset();
            activeOccurrence_.reset();
            activeSessionId_.reset();
            if (occurrence && outcome) automaticOutcome.emplace(*occurrence, *outcome);
        }
        previousRecordingPhase_ = state.phase;
        previousSessionId_ = state.sessionId;
        refresh = started_ && !disposed_;
    }
    auto ignore = [](AssistantOutcome<std::monostate>) {};
    if (manualOutcome)
        enqueue<std::monostate>(
            [this, outcome = *manualOutcome] {
                saveManualOutcome(outcome.first, outcome.second);
                return std::monostate{};
            },
            ignore);
    if (automaticOutcome)
        enqueue<std::monostate>(
            [this, outcome = *automaticOutcome] {
                saveAttemptOutcome(outcome.first, outcome.second);
                return std::monostate{};
            },
            ignore);
    if (refresh) queueRefresh();
}

// Acts only on the suggestion currently shown. An answer for an earlier call changes nothing and
// still reports success.
void MeetingAssistantService::dismiss(const std::string& callId, AssistantDone done) {
    enqueue<std::monostate>(
        [this, callId] {
            bool dismissed = false;
            {
                MutexLock guard(lock_);
                if (startSuggestion_ && startSuggestion_->callId == callId) {
                    policy_.dismissedCallIds = Policy::appendOnce(policy_.dismissedCallIds, callId);
                    startSuggestion_.reset();
                    lastSuggestion_.reset();
                    dismissed = true;
                }
            }
            if (dismissed) runRefresh();
            return std::monostate{};
        },
        std::move(done));
}

// Cancels the countdown at once instead of in queued work, so a stop that is due finds the call in
// keptRecordingCallIds and gives up. Without a matching countdown nothing changes and success is
// reported.
void MeetingAssistantService::keepRecording(const std::string& callId, AssistantDone done) {
    {
        MutexLock guard(lock_);
        if (!disposed_ && activeCallId_ == callId && policy_.pendingStop && policy_.pendingStop->callId == callId) {
            policy_.keptRecordingCallIds = Policy::appendOnce(policy_.keptRecordingCallIds, callId);
            policy_.pendingStop.reset();
            publishCurrent();
            notify(Effect{Policy::CancelStopCountdown{callId}});
            enqueue<std::monostate>(
                [this] {
                    runRefresh();
                    return std::monostate{};
                },
                std::move(done));
            return;
        }
    }
    done(AssistantOutcome<std::monostate>::success({}));
}

// Records the user's decision before stopping, so the policy state already names the call as
// stopped by hand when the recorder reports the change. A call that is not active or not owned is
// left alone.
void MeetingAssistantService::manualStop(const std::string& callId, AssistantDone done) {
    enqueue<std::monostate>(
        [this, callId] {
            std::optional<MeetingOccurrenceIdentity> occurrence;
            {
                MutexLock guard(lock_);
                if (activeCallId_ != callId || !ownsRecording()) return std::monostate{};
                bool countdown = policy_.pendingStop && policy_.pendingStop->callId == callId;
                policy_.manuallyStoppedCallIds = Policy::appendOnce(policy_.manuallyStoppedCallIds, callId);
                policy_.pendingStop.reset();
                if (countdown) {
                    publishCurrent();
                    notify(Effect{Policy::CancelStopCountdown{callId}});
                }
                occurrence = activeOccurrence_;
            }
            if (occurrence) saveAttemptOutcome(*occurrence, AttemptState::manualStop);
            bool owned = false;
            {
                // Ownership is tested again because the lock was free while the outcome was saved;
                // without this, a recording that began in the meantime could be stopped.
                MutexLock guard(lock_);
                owned = ownsRecording();
            }
            if (owned) options_.recording->stop();
            {
                MutexLock guard(lock_);
                activeCallId_.reset();
            }
            runRefresh();
            return std::monostate{};
        },
        std::move(done));
}

MeetingAssistantService::Admission::Admission(std::weak_ptr<MeetingAssistantService> service,
                                              Policy::AutomaticStart effect, JSValue prepared, std::int64_t revision,
                                              CalendarOccurrence occurrence)
    : service_(std::move(service)),
      effect_(std::move(effect)),
      prepared_(std::move(prepared)),
      revision_(revision),
      occurrence_(std::move(occurrence)) {}

// Uses the admission's own lock, not the service's. The flag is not set back, so one refusal is
// enough for recordAutomatically to choose interrupted over failed.
void MeetingAssistantService::Admission::deny() {
    MutexLock guard(lock_);
    wasDenied_ = true;
}

bool MeetingAssistantService::Admission::wasDenied() const {
    MutexLock guard(lock_);
    return wasDenied_;
}

// The full check, with calendar, settings and observations read again. A service that no longer
// exists counts as a refusal.
bool MeetingAssistantService::Admission::recheck() {
    auto service = service_.lock();
    bool allowed = service && service->recheckAfterHostReady(effect_, prepared_, revision_);
    if (!allowed) deny();
    return allowed;
}

// The quick check, which looks only at present state under the service's lock. That lock is
// released before deny() takes the admission's own.
bool MeetingAssistantService::Admission::isCurrent() {
    auto service = service_.lock();
    bool current = false;
    if (service) {
        MutexLock guard(service->lock_);
        current = service->automaticAdmissionCurrent(effect_, revision_);
    }
    if (!current) deny();
    return current;
}

// Uses the preferences in force at the time of the call, or default ones if the service is gone,
// together with the event confirmed at the start.
JSValue MeetingAssistantService::Admission::processing() {
    Preferences preferences;
    if (auto service = service_.lock()) preferences = service->getPreferences();
    return CalendarProcessingRules::processing(occurrence_, preferences);
}

}  // namespace orvane
