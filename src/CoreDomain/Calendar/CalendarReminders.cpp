/*
 * Polls the calendar for meetings about to start, groups those with the same start into notices
 * and shows them one at a time from the front of a queue. A poll runs through checkOnce, show,
 * resolve and presentHead; ticks and refreshes confirm the front notice again or bring up the
 * next. lock_ guards the queue, the holds and the flags, and must be recursive because methods
 * that hold it call others that take it. show, resolve, presentHead and act note revision_ before
 * working outside the lock; withdraw raises it, so work begun earlier is dropped.
 */
#include "CoreDomain/Calendar/CalendarReminders.hpp"

#include <algorithm>

#include "CoreDomain/Calendar/CalendarMeetingLinks.hpp"
#include "CoreDomain/Calendar/CalendarReminderRules.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreDomain/Shared/RememberedKeys.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace calendar_reminders_detail {

// An empty calendar selection counts as off, whatever the two switches say.
bool remindersOn(const MeetingAssistantPreferences& preferences) {
    return preferences.calendarEnabled && preferences.calendarRemindersEnabled &&
           !preferences.selectedCalendarIds.empty();
}

bool selects(const MeetingAssistantPreferences& preferences, const std::string& calendarId) {
    const auto& ids = preferences.selectedCalendarIds;
    return std::find(ids.begin(), ids.end(), calendarId) != ids.end();
}

// The same identifiers and the same number of entries.
bool sameSelection(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Order does not matter: {a, b} equals {b, a}, while {a, a, b} differs from {a, b} by its
    // size.
    return a.size() == b.size() &&
           std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

// The current start is left out on purpose of the comparison: an occurrence moved to another time
// is still the same event, and resolve checks the times separately.
bool sameEvent(const CalendarOccurrence& a, const CalendarOccurrence& b) {
    return a.calendarId == b.calendarId && a.seriesId == b.seriesId && a.occurrenceStartMs == b.occurrenceStartMs;
}

// Looks at the rules only. The calendarRemindersEnabled switch is not part of this answer, so
// callers have to test it themselves.
bool reminderReady(const CalendarOccurrence& occurrence, const MeetingAssistantPreferences& preferences) {
    return CalendarReminderRules::resolution(occurrence, preferences).readiness == CalendarRuleReadiness::ready;
}

CalendarOccurrenceIdentity identityOf(const CalendarOccurrence& occurrence) {
    return {occurrence.calendarId, occurrence.seriesId, occurrence.occurrenceStartMs, occurrence.startMs,
            occurrence.endMs};
}

}  // namespace calendar_reminders_detail

namespace reminders = calendar_reminders_detail;

// lastRefreshMs_ is set by calling now_, so now_ has to be declared before it in the class.
// Starting from the current time keeps the first timed refresh a full interval away.
CalendarReminders::CalendarReminders(std::function<MeetingAssistantPreferences()> preferences,
                                     std::shared_ptr<CalendarSession> session,
                                     std::shared_ptr<LocalCalendarReading> calendar,
                                     std::shared_ptr<CalendarEventActions> actions,
                                     std::shared_ptr<CalendarReminderPresenter> presenter,
                                     std::shared_ptr<CalendarReminderWorker> worker, std::function<std::int64_t()> now,
                                     std::function<std::string()> makeID, std::function<void(const JSValue&)> log)
    : preferences_(std::move(preferences)),
      session_(std::move(session)),
      calendar_(std::move(calendar)),
      actions_(std::move(actions)),
      presenter_(std::move(presenter)),
      worker_(std::move(worker)),
      now_(std::move(now)),
      makeID_(std::move(makeID)),
      log_(std::move(log)),
      lastRefreshMs_(now_()) {}

// Names one reminder for the memory of those already given. The current start is part of it, so a
// meeting that moves gets a new key and can be reminded of again. The zero bytes keep neighbouring
// fields apart: without them "a" with "bc" and "ab" with "c" would give the same text.
std::string CalendarReminders::key(const CalendarOccurrence& occurrence) {
    std::string text = occurrence.calendarId;
    text += '\0';
    text += occurrence.seriesId;
    text += '\0';
    text += std::to_string(occurrence.occurrenceStartMs);
    text += '\0';
    text += std::to_string(occurrence.startMs);
    return text;
}

// An unreadable document counts as the default one: everything off.
MeetingAssistantPreferences CalendarReminders::readPreferences() const {
    try {
        return preferences_();
    } catch (...) {
        return MeetingAssistantPreferences{};
    }
}

void CalendarReminders::post(void (CalendarReminders::*job)()) {
    // The job holds a bare this, so the object must outlive the jobs still queued on the worker.
    worker_->async([this, job] { (this->*job)(); });
}

// --- Operations ---

void CalendarReminders::start() {
    {
        MutexLock guard(lock_);
        // A second start posts nothing, and a disposed object cannot be started again.
        if (started_ || disposed_) return;
        started_ = true;
    }
    post(&CalendarReminders::pollJob);
}

void CalendarReminders::poll() {
    {
        MutexLock guard(lock_);
        if (!started_ || disposed_) return;
    }
    post(&CalendarReminders::pollJob);
}

void CalendarReminders::tick() {
    // The checks run on the calling thread; confirming and presenting are left to the worker.
    if (tickStep()) post(&CalendarReminders::refreshJob);
}

void CalendarReminders::refresh() {
    if (ready()) post(&CalendarReminders::refreshJob);
}

void CalendarReminders::setContext(bool sessionLocked, bool recordingIdle) {
    session_->set(sessionLocked, recordingIdle);
    // ready is more than a test here: if the session is now locked or a recording runs, it
    // withdraws the notice at once instead of waiting for a job.
    if (ready()) post(&CalendarReminders::refreshJob);
}

// The notices stay queued, hidden and unconfirmed, until a later refresh resolves and presents the
// front one again.
void CalendarReminders::invalidate() { withdraw(); }

bool CalendarReminders::hold(const std::string& leaseId) {
    if (!RememberedKeys::fits(leaseId)) return false;
    {
        MutexLock guard(lock_);
        // Taking the same lease twice succeeds without counting twice, so one release ends it.
        // After disposal the answer is also true, but nothing is recorded.
        if (disposed_ || holds_.contains(leaseId)) return true;
        if (holds_.size() >= maximumHolds) return false;
        holds_.insert(leaseId);
    }
    actions_->leaseTaken();
    // Hides the notice and makes work in progress stale; from here on ready stays false until the
    // last hold is released.
    withdraw();
    return true;
}

void CalendarReminders::release(const std::string& leaseId) {
    {
        MutexLock guard(lock_);
        // An unknown or already released lease stops here, which keeps leaseReleased paired with
        // an earlier leaseTaken.
        if (holds_.erase(leaseId) == 0) return;
    }
    actions_->leaseReleased();
    bool again = false;
    {
        MutexLock guard(lock_);
        // Looked at afresh because the lock was free during the call above, when another hold may
        // have come in. With two leases held, releasing the first posts no refresh and releasing
        // the second does.
        again = !disposed_ && holds_.empty();
    }
    if (again) post(&CalendarReminders::refreshJob);
}

void CalendarReminders::dispose() {
    {
        MutexLock guard(lock_);
        if (!disposed_) {
            // Withdrawing before the queue is cleared raises the revision and resets the flags on
            // cohorts that a running job may still point to.
            withdraw();
            cohorts_.clear();
            disposed_ = true;
        }
    }
    actions_->dispose();
}

std::vector<CalendarReminderNoticeView> CalendarReminders::notices() const {
    MutexLock guard(lock_);
    std::vector<CalendarReminderNoticeView> list;
    for (const auto& cohort : cohorts_) list.push_back(cohort->notice);
    return list;
}

void CalendarReminders::pollJob() {
    {
        MutexLock guard(lock_);
        // The object may have been disposed while this job waited on the worker.
        if (disposed_) return;
    }
    checkOnce();
}

void CalendarReminders::refreshJob() {
    bool ok = false;
    {
        MutexLock guard(lock_);
        ok = ready();
        if (ok) {
            lastRefreshMs_ = now_();
            // Makes presentHead resolve the front notice again. A pending notice is spared,
            // because current demands validated and the user's action would otherwise be dropped
            // halfway.
            if (!cohorts_.empty() && !cohorts_.front()->notice.pending) cohorts_.front()->validated = false;
        }
    }
    if (ok) presentHead();
}

// --- Shared steps ---

void CalendarReminders::withdraw() {
    MutexLock guard(lock_);
    // Code that noted the old number before leaving the lock sees the difference when it returns
    // and gives up its result.
    ++revision_;
    for (auto& cohort : cohorts_) {
        cohort->visible = false;
        cohort->validated = false;
        cohort->notice.pending = false;
    }
    hideSafely();
}

// Whether notices may be shown now. It also acts: a locked session or a running recording
// withdraws what is on screen and raises the revision. A hold only makes the answer false, since
// hold has withdrawn already.
bool CalendarReminders::ready() {
    MutexLock guard(lock_);
    if (disposed_) return false;
    if (session_->sessionLocked() || !session_->recordingIdle()) {
        withdraw();
        return false;
    }
    return holds_.empty();
}

bool CalendarReminders::live(const Cohort& cohort) {
    const std::int64_t t = now_();
    MutexLock guard(lock_);
    // A notice lives on past the start, up to but not including startMs + startGraceMs. A negative
    // clock reading counts as unusable.
    if (t < 0 || t >= cohort.notice.startMs + startGraceMs) return false;
    // A test notice belongs to no calendar, so it is shown even while reminders are turned off.
    if (cohort.notice.test) return true;
    return reminders::remindersOn(readPreferences());
}

bool CalendarReminders::eligible(const CalendarOccurrence& occurrence) {
    return eligible(occurrence, readPreferences());
}

// Judges an occurrence for a notice being built, confirmed or acted on. It still passes within the
// grace period after its start, provided it has not ended, whereas checkOnce picks up only
// meetings that have not begun.
bool CalendarReminders::eligible(const CalendarOccurrence& o, const MeetingAssistantPreferences& preferences) {
    const std::int64_t t = now_();
    return reminders::remindersOn(preferences) && reminders::selects(preferences, o.calendarId) &&
           o.status != "canceled" && o.responseStatus != "declined" && t < o.endMs && o.startMs - t <= leadMs &&
           t < o.startMs + startGraceMs && reminders::reminderReady(o, preferences) &&
           CalendarMeetingLinks::supported(o);
}

// The test to repeat after each call made outside the lock while handling an action: nothing was
// withdrawn, the same cohort is still in front and confirmed, and it has not run out.
bool CalendarReminders::current(const CohortPointer& cohort, std::uint64_t revision) {
    MutexLock guard(lock_);
    return !disposed_ && holds_.empty() && revision_ == revision && isHead(cohort) && cohort->validated &&
           !session_->sessionLocked() && session_->recordingIdle() && live(*cohort);
}

bool CalendarReminders::serviceReady(const MeetingAssistantPreferences& preferences) {
    if (!reminders::remindersOn(preferences)) {
        report("off");
        return false;
    }
    if (session_->sessionLocked()) {
        report("locked");
        return false;
    }
    if (!session_->recordingIdle()) {
        report("recording-busy");
        return false;
    }
    return true;
}

bool CalendarReminders::hasCalendarAccess() {
    const CalendarAccess access = calendar_->access();
    {
        MutexLock guard(lock_);
        // The access query runs without the lock, so disposal may have happened meanwhile; then
        // nothing is reported.
        if (disposed_) return false;
    }
    if (access == CalendarAccess::fullAccess) return true;
    report(access == CalendarAccess::unavailable ? "calendar-unavailable" : "permission-required");
    return false;
}

void CalendarReminders::report(const std::string& state, std::optional<std::size_t> upcoming,
                               std::optional<std::size_t> eligibleCount) {
    std::vector<JSObject::Pair> pairs{{"state", JSValue(state)}};
    if (upcoming) pairs.emplace_back("upcomingCount", JSValue(*upcoming));
    if (eligibleCount) pairs.emplace_back("eligibleCount", JSValue(*eligibleCount));
    const JSValue details{JSObject(pairs)};
    {
        MutexLock guard(lock_);
        std::string text = details.compact();
        // Polls repeat, so a state equal to the last one is not logged again; a changed count
        // makes a different text and is logged. The text is stored before writing, so a failed
        // write is not tried again until the details change.
        if (disposed_ || text == lastDiagnostic_) return;
        lastDiagnostic_ = std::move(text);
    }
    try {
        log_(details);
    } catch (...) {
        // A diagnostic that cannot be written is not worth stopping reminders for.
    }
}

void CalendarReminders::remember(const std::string& key) {
    MutexLock guard(lock_);
    // The set answers lookups and the deque keeps the order of arrival; both must hold the same
    // keys. A key seen again keeps its old place, and beyond the limit the oldest is forgotten.
    if (!remindedSet_.insert(key).second) return;
    reminded_.push_back(key);
    if (reminded_.size() > maximumRemembered) {
        remindedSet_.erase(reminded_.front());
        reminded_.pop_front();
    }
}

bool CalendarReminders::remembers(const std::string& key) const {
    MutexLock guard(lock_);
    return remindedSet_.contains(key);
}

bool CalendarReminders::isHead(const CohortPointer& cohort) const {
    return !cohorts_.empty() && cohorts_.front() == cohort;
}

void CalendarReminders::removeHead() {
    if (!cohorts_.empty()) cohorts_.pop_front();
}

bool CalendarReminders::presentSafely(const CalendarReminderNoticeView& notice) {
    try {
        return presenter_->present(notice);
    } catch (...) {
        return false;
    }
}

void CalendarReminders::updateSafely(const CalendarReminderNoticeView& notice) {
    try {
        presenter_->update(notice);
    } catch (...) {
        // The next refresh updates or presents the notice again.
    }
}

void CalendarReminders::hideSafely() {
    try {
        presenter_->hide();
    } catch (...) {
        // Nothing left to take away on a channel that failed.
    }
}

// --- The poll ---

void CalendarReminders::checkOnce() {
    const MeetingAssistantPreferences first = readPreferences();
    if (!serviceReady(first)) return;
    const std::vector<std::string> ids = first.selectedCalendarIds;
    const std::int64_t t = now_();
    // The clock reading is bounded before it enters the sum below, and access is asked only once
    // the cheaper checks have passed.
    if (t < 0 || t > latestUsableClockMs || !hasCalendarAccess()) return;

    std::vector<CalendarOccurrence> found;
    try {
        // The companion answers meetings starting before the end it is given,
        // and a meeting exactly the lead time away is due: one more millisecond.
        found = calendar_->occurrences(ids, t, t + leadMs + 1);
    } catch (...) {
        report("calendar-unavailable");
        return;
    }
    {
        MutexLock guard(lock_);
        if (disposed_) return;
    }
    // Reading the calendar can take a while, so the settings and the clock are read again. If the
    // selection changed, the answer belongs to the wrong calendars and is dropped.
    const MeetingAssistantPreferences second = readPreferences();
    if (!serviceReady(second) || !reminders::sameSelection(second.selectedCalendarIds, ids)) return;
    const std::int64_t t2 = now_();

    std::vector<const CalendarOccurrence*> candidates;
    for (const auto& o : found) {
        // The answer is filtered here against the selection, the rules and the new clock reading.
        // A meeting that has begun meanwhile, or whose end is not after its start, is left out.
        if (std::find(ids.begin(), ids.end(), o.calendarId) == ids.end() || o.status == "canceled" ||
            o.responseStatus == "declined" || !second.calendarRemindersEnabled ||
            !reminders::reminderReady(o, second) || !CalendarMeetingLinks::supported(o) || t2 >= o.startMs ||
            o.startMs - t2 > leadMs || o.startMs >= o.endMs)
            continue;
        MutexLock guard(lock_);
        if (remindedSet_.contains(key(o))) continue;
        // Candidates and groups point into found, which must stay unchanged until the loop over
        // the groups is done.
        candidates.push_back(&o);
    }
    // Grouping below compares neighbours only, so equal starts have to be adjacent. The stable
    // sort keeps the calendar's order among them.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CalendarOccurrence* a, const CalendarOccurrence* b) { return a->startMs < b->startMs; });
    report("waiting", found.size(), candidates.size());

    std::vector<std::vector<const CalendarOccurrence*>> groups;
    for (const auto* candidate : candidates) {
        // A new group begins when the start changes or the last group is full. With a limit of N,
        // N + 1 meetings at one start make two notices.
        if (groups.empty() || groups.back().front()->startMs != candidate->startMs ||
            groups.back().size() == maximumOccurrencesPerNotice)
            groups.emplace_back();
        groups.back().push_back(candidate);
    }

    for (const auto& group : groups) {
        const std::int64_t s = group.front()->startMs;
        {
            MutexLock guard(lock_);
            if (disposed_) return;
        }
        // Showing an earlier group may have taken time, so the conditions are read again for each
        // group. Changed settings end the whole poll; a start that is no longer within the lead
        // time skips just this group.
        const MeetingAssistantPreferences third = readPreferences();
        if (!serviceReady(third) || !reminders::sameSelection(third.selectedCalendarIds, ids)) return;
        const std::int64_t t3 = now_();
        if (t3 >= s || s - t3 > leadMs) continue;
        if (!hasCalendarAccess()) return;
        // The access query may have been slow as well, hence one more reading right before
        // delivery.
        const MeetingAssistantPreferences fourth = readPreferences();
        const std::int64_t t4 = now_();
        if (!serviceReady(fourth) || !reminders::sameSelection(fourth.selectedCalendarIds, ids)) return;
        if (t4 >= s || s - t4 > leadMs) continue;

        std::vector<CalendarOccurrence> kept;
        for (const auto* o : group)
            if (fourth.calendarRemindersEnabled && reminders::reminderReady(*o, fourth)) kept.push_back(*o);
        if (kept.empty()) continue;
        // A true result covers a notice that only waits in the queue, and the whole kept list is
        // then remembered. After a false one nothing is, so a later poll can try again before the
        // start.
        if (show(kept)) {
            for (const auto& o : kept) remember(key(o));
            report("sent");
        } else {
            report("delivery-failed");
        }
    }
}

// --- Delivery, confirmation and presentation ---

bool CalendarReminders::show(const std::vector<CalendarOccurrence>& occurrences) {
    CohortPointer cohort;
    {
        MutexLock guard(lock_);
        if (!ready()) return false;
        const MeetingAssistantPreferences preferences = readPreferences();
        if (!reminders::remindersOn(preferences)) return false;
        if (occurrences.empty() || occurrences.size() > maximumOccurrencesPerNotice) return false;
        // A notice carries a single startMs, so a mixed list is refused.
        for (const auto& o : occurrences)
            if (o.startMs != occurrences.front().startMs) return false;
        // A real reminder takes the place of a test notice; withdrawing it also stops a
        // presentation of it that is under way.
        if (!cohorts_.empty() && cohorts_.front()->notice.test) {
            withdraw();
            cohorts_.clear();
        }
        std::vector<const CalendarOccurrence*> fresh;
        for (const auto& o : occurrences) {
            if (!eligible(o, preferences)) continue;
            const bool queued = std::any_of(cohorts_.begin(), cohorts_.end(), [&](const CohortPointer& c) {
                return std::any_of(c->events.begin(), c->events.end(),
                                   [&](const auto& event) { return reminders::sameEvent(event.second, o); });
            });
            if (!queued) fresh.push_back(&o);
        }
        // Nothing is left to add because the occurrences are queued already or no longer eligible.
        // That counts as success, so checkOnce remembers them and does not offer them again.
        if (fresh.empty()) return true;
        if (cohorts_.size() >= maximumQueuedNotices) return false;
        CalendarReminderNoticeView notice;
        notice.id = makeID_();
        notice.startMs = fresh.front()->startMs;
        notice.leadMs = leadMs;
        std::vector<std::pair<std::string, CalendarOccurrence>> events;
        // The shell gets these made-up ids and sends one back with an action; act uses it to find
        // the occurrence here.
        for (const auto* o : fresh) events.emplace_back(makeID_(), *o);
        cohort = std::make_shared<Cohort>(std::move(notice), std::move(events), false);
    }
    std::uint64_t revision = 0;
    {
        MutexLock guard(lock_);
        // Read after the possible withdrawal of a test notice above, which would otherwise make
        // this notice look stale.
        revision = revision_;
    }
    if (!resolve(cohort)) return false;
    {
        MutexLock guard(lock_);
        if (revision_ != revision || !ready()) return false;
        cohorts_.push_back(cohort);
        // Behind another notice it just waits; presentHead reaches it once those in front are
        // gone.
        if (!isHead(cohort)) return true;
    }
    if (presentHead()) return true;
    MutexLock guard(lock_);
    // The notice was not shown. It leaves the queue so that a later attempt does not find its
    // events already queued.
    if (isHead(cohort)) {
        removeHead();
        hideSafely();
    }
    return false;
}

// Confirms a cohort against the calendar, keeping only the events that are unchanged, and returns
// whether one is left. Must be called without the lock, as the lookup may be slow. Until the final
// assignments the cohort is untouched, so a failed lookup or a withdrawal leaves its events as
// they were.
bool CalendarReminders::resolve(const CohortPointer& cohort) {
    std::uint64_t revision = 0;
    std::vector<std::pair<std::string, CalendarOccurrence>> events;
    {
        MutexLock guard(lock_);
        if (cohort->notice.test) {
            cohort->validated = true;
            return true;
        }
        revision = revision_;
        events = cohort->events;
    }
    std::vector<CalendarOccurrenceIdentity> identities;
    for (const auto& event : events) identities.push_back(reminders::identityOf(event.second));
    std::vector<CalendarOccurrence> returned;
    try {
        returned = actions_->resolveReminder(identities);
    } catch (...) {
        return false;
    }

    MutexLock guard(lock_);
    if (disposed_ || revision_ != revision || session_->sessionLocked() || !session_->recordingIdle() || !live(*cohort))
        return false;
    const MeetingAssistantPreferences preferences = readPreferences();
    std::vector<std::pair<std::string, CalendarOccurrence>> stayed;
    for (const auto& [id, o] : events) {
        const CalendarOccurrence* match = nullptr;
        std::size_t matches = 0;
        for (const auto& m : returned) {
            if (reminders::sameEvent(m, o)) {
                match = &m;
                ++matches;
            }
        }
        // Exactly one returned event must match: none means it is gone, two leave open which is
        // meant. A changed start, end or link drops it as well. A moved meeting has a new key, so
        // a later poll can still remind of it.
        if (matches != 1 || !eligible(*match, preferences) || match->startMs != o.startMs || match->endMs != o.endMs ||
            MeetingKey::fingerprint(match->meetingKey) != MeetingKey::fingerprint(o.meetingKey))
            continue;
        // The id stays the same so that a button already on screen keeps working, while the
        // details come from the new answer.
        stayed.emplace_back(id, *match);
    }
    cohort->events = std::move(stayed);
    cohort->notice.occurrences.clear();
    for (const auto& [id, m] : cohort->events) cohort->notice.occurrences.push_back({id, m.title});
    cohort->validated = !cohort->events.empty();
    return cohort->validated;
}

// Shows the first queued notice that is still live and can be confirmed, dropping those in front
// that are not. A pass that does not return has removed its head or found another in its place, so
// the loop goes on to the next one. Call it without holding the lock: it releases only its own
// level around the presenter call.
bool CalendarReminders::presentHead() {
    while (true) {
        if (!ready()) {
            hideSafely();
            return false;
        }
        CohortPointer head;
        std::uint64_t revision = 0;
        bool validated = false;
        {
            MutexLock guard(lock_);
            if (cohorts_.empty()) {
                hideSafely();
                return false;
            }
            head = cohorts_.front();
            revision = revision_;
            validated = head->validated;
        }
        if (live(*head) && (validated || resolve(head))) {
            MutexLock guard(lock_);
            if (revision_ != revision || !ready() || !isHead(head)) return false;
            // A notice already on screen is updated in place instead of being presented a second
            // time.
            if (head->visible) {
                updateSafely(head->notice);
                return true;
            }
            // The presenter is called outside the lock, when another thread may change the notice,
            // so it gets a copy.
            const CalendarReminderNoticeView copy = head->notice;
            guard.unlock();
            const bool ok = presentSafely(copy);
            guard.lock();
            // If something was withdrawn during the call, the notice may have appeared too late
            // and is taken down again.
            if (!disposed_ && revision_ == revision && isHead(head) && !session_->sessionLocked() &&
                session_->recordingIdle() && live(*head)) {
                // When the shell declines, the cohort stays queued and unseen, and a later refresh
                // tries again; show and test remove theirs themselves.
                head->visible = ok;
                return ok;
            }
            hideSafely();
            return false;
        }
        MutexLock guard(lock_);
        // Whoever raised the revision has dealt with the queue, so the head is not removed on
        // outdated grounds.
        if (revision_ != revision || disposed_) return false;
        if (isHead(head)) removeHead();
        hideSafely();
    }
}

bool CalendarReminders::tickStep() {
    MutexLock guard(lock_);
    if (!ready() || cohorts_.empty()) return false;
    // The front notice has run out or reminders were turned off. It is removed here, and the
    // refresh that follows brings up the next.
    if (!live(*cohorts_.front())) {
        withdraw();
        removeHead();
        return true;
    }
    const std::int64_t t = now_();
    if (t - lastRefreshMs_ >= refreshIntervalMs && !cohorts_.front()->notice.pending) {
        // Set already here, not just in the job, so that further ticks do not post more refreshes
        // before the worker gets to the first.
        lastRefreshMs_ = t;
        return true;
    }
    return false;
}

// --- The user's actions ---

void CalendarReminders::dismiss(const std::string& noticeId) {
    {
        MutexLock guard(lock_);
        // Only the notice in front can be dismissed; a late click on an earlier one does nothing.
        if (disposed_ || cohorts_.empty() || cohorts_.front()->notice.id != noticeId) return;
        // Raises the revision before the head goes, so an action still running on this notice
        // finds itself outdated.
        withdraw();
        removeHead();
    }
    post(&CalendarReminders::refreshJob);
}

std::string CalendarReminders::test() {
    CohortPointer cohort;
    {
        MutexLock guard(lock_);
        if (session_->sessionLocked()) return "locked";
        if (!session_->recordingIdle()) return "busy";
        if (disposed_) return "failed";
        // A test never pushes aside a real notice: a queued one or a hold makes it "busy".
        if (!cohorts_.empty() || !holds_.empty()) return "busy";
        const std::int64_t t = now_();
        if (t < 0) return "failed";
        CalendarReminderNoticeView notice;
        notice.id = makeID_();
        notice.test = true;
        notice.startMs = t + testLeadMs;
        notice.leadMs = testLeadMs;
        notice.occurrences.push_back({makeID_(), "Test meeting"});
        cohort = std::make_shared<Cohort>(std::move(notice), std::vector<std::pair<std::string, CalendarOccurrence>>{},
                                          true);
        cohorts_.push_back(cohort);
    }
    // Runs on the calling thread, not the worker, because the caller needs the outcome as its
    // answer.
    if (presentHead()) return "shown";
    MutexLock guard(lock_);
    if (isHead(cohort)) {
        removeHead();
        hideSafely();
    }
    return "failed";
}

void CalendarReminders::act(const std::string& noticeId, const std::string& occurrenceId, bool join) {
    CohortPointer cohort;
    std::uint64_t revision = 0;
    {
        MutexLock guard(lock_);
        if (!ready() || cohorts_.empty()) return;
        const CohortPointer& head = cohorts_.front();
        auto& notice = head->notice;
        // Ignores a click on a notice that is no longer in front, has run out or awaits
        // confirmation; pending stops a second click while the first is handled.
        if (notice.id != noticeId || notice.pending || !head->validated || !live(*head)) return;
        const bool listed = std::any_of(notice.occurrences.begin(), notice.occurrences.end(),
                                        [&](const auto& item) { return item.id == occurrenceId; });
        if (!listed) return;
        if (notice.test) {
            notice.message = join ? testJoinMessage : testRecordMessage;
            updateSafely(notice);
            return;
        }
        // While pending is set, ticks and refreshes leave the confirmation of this notice alone.
        notice.pending = true;
        notice.error.reset();
        notice.message.reset();
        updateSafely(notice);
        cohort = head;
        // Taken in the same locked section as pending; the shared pointer keeps the cohort alive
        // even if it leaves the queue.
        revision = revision_;
    }

    // The meeting is confirmed once more before anything is opened or recorded. If that fails with
    // nothing withdrawn meanwhile, the notice goes away.
    if (!resolve(cohort) || !current(cohort, revision)) {
        MutexLock guard(lock_);
        if (isHead(cohort) && revision_ == revision) dismiss(noticeId);
        return;
    }
    CalendarOccurrence occurrence;
    {
        MutexLock guard(lock_);
        const auto event = std::find_if(cohort->events.begin(), cohort->events.end(),
                                        [&](const auto& e) { return e.first == occurrenceId; });
        // Other meetings in the notice were confirmed but the chosen one was not. The notice stays
        // up with an error so that the others can still be used.
        if (event == cohort->events.end()) {
            cohort->notice.pending = false;
            cohort->notice.error = unavailableMessage;
            updateSafely(cohort->notice);
            return;
        }
        occurrence = event->second;
    }
    const CalendarOccurrenceIdentity identity = reminders::identityOf(occurrence);

    // Keeps the notice up with an error and clears pending, so the user can try again. A notice
    // that is no longer current is left alone.
    const auto fail = [&] {
        MutexLock guard(lock_);
        if (!current(cohort, revision)) return;
        cohort->notice.pending = false;
        cohort->notice.error = join ? joinFailedMessage : recordFailedMessage;
        updateSafely(cohort->notice);
    };
    const auto end = [&] {
        MutexLock guard(lock_);
        if (current(cohort, revision)) dismiss(noticeId);
    };

    if (join) {
        const auto fingerprint = MeetingKey::fingerprint(occurrence.meetingKey);
        if (!fingerprint) return fail();
        CalendarOccurrence target;
        try {
            target = actions_->joinTarget(identity, *fingerprint);
        } catch (...) {
            return fail();
        }
        // The lookup ran outside the lock, so both the notice and the meeting's time are checked
        // again before a link is opened.
        if (!current(cohort, revision)) return fail();
        if (!eligible(occurrence) || !target.joinUrl) return fail();
        try {
            presenter_->open(*target.joinUrl);
        } catch (...) {
            return fail();
        }
        return end();
    }
    // Unlike joining, an occurrence that is no longer eligible takes the notice down without an
    // error.
    if (!current(cohort, revision) || !eligible(occurrence)) return end();
    try {
        presenter_->record(identity);
    } catch (...) {
        return fail();
    }
    end();
}

}  // namespace orvane
