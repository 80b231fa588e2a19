/*
 * Takes a saved recording from its first transcript to a published one, and returns the warnings
 * gathered on the way. One task per meeting waits for transcript writes, takes a work lease and
 * then polls in decide, while a background task runs the cleanup, asks for analysis and leaves its
 * results in the shared PreparationRun. A deadline, set once a usable transcript is seen, limits
 * how long publication waits for those improvements. Whichever side finishes second publishes the
 * improved transcript after an early publication. Aborting a run wakes its pauses and makes its
 * steps stop at their next check.
 */
#include "CoreDomain/Recording/RecordingPreparation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Work/SavedAudioHandoff.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace preparation_detail {

using Clock = std::chrono::steady_clock;

constexpr const char* stoppedMessage = "Meeting preparation stopped.";

[[noreturn]] void fail(const char* message) { throw RecordingError(message, -32000); }

// Clamps to the range from zero to 365 days so that the conversion to clock ticks cannot overflow.
// A negative value or NaN fails the comparison and becomes zero, and infinity becomes the upper
// limit.
Clock::duration seconds(double value) {
    double bounded = value > 0 ? std::min(value, 86'400.0 * 365) : 0.0;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
}

// Treats a missing value, a value that is not a string and "" alike, so callers test for one case
// only.
std::optional<std::string> nonEmpty(const JSValue* value) {
    const std::string* found = JSValue::stringOf(value);
    if (!found || found->empty()) return std::nullopt;
    return *found;
}

std::string iso(double epochMs) { return JSText::iso(static_cast<std::int64_t>(std::floor(epochMs))); }

// The record's members, or none when it is not an object.
JSObject fieldsOf(const JSValue& record) { return record.object() ? *record.object() : JSObject(); }

// Leaves the status out when there is none instead of writing null.
JSValue transcriptSummary(const JSValue* status, std::size_t count) {
    JSObject summary;
    if (status) summary.set("status", *status);
    summary.set("segmentCount", JSValue(count));
    return JSValue(std::move(summary));
}

// The result points into the given detail, so the detail has to outlive it. A null result means
// that there is no segment array, which differs from an empty one.
const JSValue::Array* segmentsOf(const JSValue& detail) {
    const JSValue* transcript = detail["transcript"];
    const JSValue* segments = transcript ? (*transcript)["segments"] : nullptr;
    return JSValue::arrayOf(segments);
}

bool usable(const JSValue& detail) { return detail.object() && SavedAudioHandoff::usable(*detail.object()); }

// Lists the states after which a task no longer changes. An unknown or empty state is not among
// them and so counts as still running.
bool terminal(std::string_view state) {
    for (std::string_view done :
         {"completed", "incomplete", "unavailable", "failed", "cancelled", "interrupted", "skipped"})
        if (state == done) return true;
    return false;
}

}  // namespace preparation_detail

// One recording in preparation.
struct PreparationRun {
    // The parameter shares its name with the member and has been moved from by the time the body
    // runs, so the body reads this->record.
    PreparationRun(JSValue record, RecordingPreparation::Library library, RecordingPreparation::Bookkeeping bookkeeping)
        : record(std::move(record)), library(std::move(library)), bookkeeping(std::move(bookkeeping)) {
        finalized = this->record;
        if (const std::string* found = this->record.stringMember("id")) id = *found;
    }

    const JSValue record;
    const RecordingPreparation::Library library;
    const RecordingPreparation::Bookkeeping bookkeeping;
    // Under no lock, unannotated: set before the run is shared, and only read after.
    std::string id;

    // Guards what the deciding and the enriching thread exchange. note, isAborted and joined take
    // it themselves, so they are called outside a Change.
    Mutex lock;
    std::condition_variable changed;
    // Goes from false to true once and is never reset.
    bool aborted ORVANE_GUARDED_BY(lock) = false;
    std::vector<std::string> warnings ORVANE_GUARDED_BY(lock);
    // Means that enrichment is over, whether it succeeded or not.
    bool readyForAnalysis ORVANE_GUARDED_BY(lock) = false;
    bool published ORVANE_GUARDED_BY(lock) = false;
    // An improved record that was ready before the first publication, left here for the publishing
    // thread to take.
    std::optional<JSValue> improvement ORVANE_GUARDED_BY(lock);
    bool sourceChanged ORVANE_GUARDED_BY(lock) = false;
    // In epoch milliseconds, and empty until a usable transcript has been seen. Without it there
    // is nothing worth publishing yet.
    std::optional<double> deadline ORVANE_GUARDED_BY(lock);
    JSValue finalized ORVANE_GUARDED_BY(lock);

    // Keeps the first appearance of each text, so a warning reported by both cleanup and
    // enrichment reaches the user once.
    void note(const std::optional<std::string>& warning) {
        if (!warning || warning->empty()) return;
        MutexLock guard(lock);
        if (std::find(warnings.begin(), warnings.end(), *warning) == warnings.end()) warnings.push_back(*warning);
    }
    bool isAborted() {
        MutexLock guard(lock);
        return aborted;
    }
    // The flag is set under the lock that pause waits with, so a thread about to sleep either sees
    // it or gets the wake-up.
    void abort() {
        {
            MutexLock guard(lock);
            aborted = true;
        }
        changed.notify_all();
    }
    // Holds the run's lock for a change and wakes its waiters once it lets go.
    class ORVANE_SCOPED_CAPABILITY Change {
    public:
        explicit Change(PreparationRun& run) ORVANE_ACQUIRE(run.lock) : run_(run) { run_.lock.lock(); }
        ~Change() ORVANE_RELEASE() {
            run_.lock.unlock();
            run_.changed.notify_all();
        }
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;

    private:
        PreparationRun& run_;
    };
    // Waits the given seconds (at least a millisecond) or until aborted.
    void pause(double secondsToWait) {
        MutexLock guard(lock);
        // The floor of one millisecond keeps a zero or negative wait from turning the polling loop
        // into a busy one.
        const auto deadline = guard.deadlineAfter(preparation_detail::seconds(std::max(secondsToWait, 0.001)));
        // Other changes to the run also wake this wait, but the loop goes back to sleep for them;
        // only an abort or the deadline ends it.
        while (!aborted)
            if (guard.waitUntil(changed, deadline) == std::cv_status::timeout) break;
    }
    // Joins with single spaces, so "A." and "B." give "A. B.", and gives nullopt when nothing was
    // noted.
    RecordingPreparation::Warning joined() {
        MutexLock guard(lock);
        if (warnings.empty()) return std::nullopt;
        std::string all;
        for (const auto& warning : warnings) all += (all.empty() ? "" : " ") + warning;
        return all;
    }
};

struct RecordingPreparation::Shared : std::enable_shared_from_this<RecordingPreparation::Shared> {
    using Run = PreparationRun;
    using Background = RecordingTask<RecordingTaskDone>;

    // Under no lock, unannotated: set while it is made, before another thread can reach it, and only read after.
    std::shared_ptr<CoreLocalCalling> calls;
    // Under no lock, unannotated: as calls.
    std::shared_ptr<AudioWork> work;
    // Under no lock, unannotated: as calls.
    CoreOutput* output;
    // Under no lock, unannotated: as calls.
    Options options;

    // Guards the two maps and the closed flag. It is never held together with a run's lock here,
    // which rules out a deadlock between the two.
    Mutex lock;
    // Keyed by meeting id. The run in the value lets a finishing task recognise its own entry.
    std::map<std::string, std::pair<std::shared_ptr<Run>, Task>> active ORVANE_GUARDED_BY(lock);
    // Keyed by the run's address. The shared pointer in the value keeps that address from being
    // reused while the entry exists.
    std::map<const Run*, std::pair<std::shared_ptr<Run>, Background>> background ORVANE_GUARDED_BY(lock);
    // Nothing sets it yet; a closing coordinator only cancels.
    bool closed ORVANE_GUARDED_BY(lock) = false;

    // Wall-clock milliseconds, unlike the steady Clock used for waiting, because stored deadlines
    // are dates.
    double now() const { return options.now ? options.now() : static_cast<double>(JSText::nowMs()); }
    void testPoint(std::string_view label) const {
        if (options.testPoint) options.testPoint(label);
    }

    JSValue call(std::string_view method, JSValue params, double timeout) const {
        return calls->call(method, std::move(params), timeout);
    }

    // A bookkeeping callback; one that throws gives no warning.
    static Warning ask(const std::function<Warning(const JSValue&)>& callback, const JSValue& record) {
        try {
            return callback ? callback(record) : std::nullopt;
        } catch (...) {
            return std::nullopt;
        }
    }

    // The revision is sent only when one is given. An answer without a detail object throws, so
    // callers can read the result as an object.
    JSValue libraryGet(const Run& run, const JSValue& meetingId, const std::optional<std::string>& revision) const {
        JSObject params{{"root", JSValue(run.library.root)}, {"meetingId", meetingId}};
        if (revision) params.set("transcriptRevisionId", JSValue(*revision));
        JSValue answer = call("library.get", JSValue(std::move(params)), options.timeout);
        const JSValue* detail = answer["detail"];
        if (!detail || !detail->object()) preparation_detail::fail("Invalid library answer.");
        return *detail;
    }

    // Starts the publication deadline once the transcript is usable, and leaves the run without
    // one otherwise. The deadline is taken from the library's answer and not from the local sum,
    // so the run follows whatever the library has stored. Both prepare and enrich call this.
    void observeUsable(Run& run, const JSValue& detail) const {
        using namespace preparation_detail;
        if (run.isAborted()) fail(stoppedMessage);
        if (!usable(detail)) return;
        // One clock reading serves both timestamps, so they do not drift apart between two calls.
        double t = now();
        JSValue answer = call("library.beginPreparation",
                              JSValue::obj({{"root", JSValue(run.library.root)},
                                            {"meetingId", JSValue(run.id)},
                                            {"firstUsableTranscriptAt", JSValue(iso(t))},
                                            {"deadlineAt", JSValue(iso(t + publicationDelayMs))}}),
                              options.timeout);
        const JSValue* stored = answer["detail"];
        if (!stored || !stored->object()) fail("Invalid library answer.");
        const JSValue* preparation = (*stored)["preparation"];
        const std::string* deadlineAt = preparation ? preparation->stringMember("deadlineAt") : nullptr;
        auto deadline = deadlineAt ? JSText::epochMs(*deadlineAt) : std::nullopt;
        if (!deadline) fail("Invalid preparation answer.");
        const Run::Change change(run);
        run.deadline = static_cast<double>(*deadline);
    }

    // Asks the library to publish and announces it only when the answer says it did. A false
    // "published" is a valid answer that still returns the detail; a missing or non-boolean one
    // throws.
    JSValue publish(const Run& run, const JSValue& record, const std::optional<std::string>& revision) const {
        using namespace preparation_detail;
        const JSValue* id = record["id"];
        JSObject params{{"root", JSValue(run.library.root)}, {"meetingId", id ? *id : JSValue()}};
        if (revision && !revision->empty()) params.set("preferredRevisionId", JSValue(*revision));
        params.set("publishedAt", JSValue(iso(now())));
        JSValue answer = call("library.publishCurrentTranscript", JSValue(std::move(params)), options.timeout);
        const JSValue* detail = answer["detail"];
        const JSValue* published = answer["published"];
        if (!detail || !detail->object() || !published || !published->boolean()) fail("Invalid library answer.");
        if (*published->boolean() && output) {
            const std::string* meetingId = JSValue::stringOf(id);
            SavedAudioHandoff::published(*output, run.library.root, meetingId ? *meetingId : std::string());
        }
        return *detail;
    }

    // The record with its warning joined to `message`.
    static JSValue warned(const std::optional<std::string>& message, const JSValue& record) {
        // Appends to a warning already on the record instead of replacing it: "A." with message
        // "B." becomes "A. B.".
        JSObject fields = preparation_detail::fieldsOf(record);
        std::string joined;
        if (const std::string* existing = record.stringMember("automationWarning")) joined = *existing;
        if (message && !message->empty()) joined += (joined.empty() ? "" : " ") + *message;
        fields.set("automationWarning", joined.empty() ? std::nullopt : std::optional<JSValue>(JSValue(joined)));
        return JSValue(std::move(fields));
    }

    // Runs the automatic cleanup and returns the record as it should look afterwards. When cleanup
    // is off, does not apply or has nothing to report, the record comes back unchanged.
    JSValue finishCleanup(const Run& run, const JSValue& record) const {
        using namespace preparation_detail;
        try {
            JSValue settings = call("cleanup.settings.get", JSValue(JSObject()), options.timeout);
            const JSValue* enabled = settings["enabled"];
            // A missing or non-boolean setting counts as off.
            if (!enabled || enabled->boolean() != true) return record;
            const JSValue* files = record["files"];
            // Only recordings with exactly two files go through cleanup.
            if (!files || !files->array() || files->array()->size() != 2) return record;

            // The library's audio fields form the base, and the meeting id and automatic flag are
            // set over them.
            JSObject params = fieldsOf(run.library.audio);
            params.set("meetingId", JSValue(run.id));
            params.set("automatic", JSValue(true));
            JSValue answer = call("cleanup.process", JSValue(std::move(params)), cleanupSeconds);
            JSValue snapshot = answer["snapshot"] ? *answer["snapshot"] : JSValue();

            const std::string* reason = snapshot.stringMember("reason");
            // The transcript no longer matches its audio, so it is marked incomplete. The old
            // segment count stays, or 0 if there was none.
            if (reason && *reason == "source-changed") {
                JSObject fields = fieldsOf(record);
                const JSValue* transcript = record["transcript"];
                const JSValue* count = transcript ? (*transcript)["segmentCount"] : nullptr;
                fields.set("transcript", JSValue::obj({{"status", JSValue("incomplete")},
                                                       {"segmentCount", count ? *count : JSValue(0)}}));
                fields.set("automationWarning", JSValue(RecordingPreparation::sourceChanged));
                return JSValue(std::move(fields));
            }
            // The segments are counted in the revision read back from the library, not taken from
            // the cleanup's answer. Without a segment array the code falls through to the status
            // check.
            if (auto revision = nonEmpty(snapshot["transcriptRevisionId"])) {
                JSValue detail = libraryGet(run, JSValue(run.id), revision);
                if (const JSValue::Array* segments = segmentsOf(detail)) {
                    JSObject fields = fieldsOf(record);
                    fields.set("transcriptRevisionId", JSValue(*revision));
                    fields.set("transcript", transcriptSummary((*detail["transcript"])["status"], segments->size()));
                    return JSValue(std::move(fields));
                }
            }
            const std::string* status = snapshot.stringMember("status");
            if (status && *status == "fallback") {
                const std::string* message = snapshot.stringMember("message");
                return warned(message ? std::optional<std::string>(*message) : std::nullopt, record);
            }
            return record;
        } catch (...) {
            // Any exception above ends as a fallback: the output is told that cleanup is over, and
            // the record carries a warning instead of failing the preparation.
            if (output) {
                try {
                    output->send(CoreNotification{
                        "cleanup.changed",
                        JSONValue(JSONValue::Object{
                            {"root", JSONValue(run.library.root)},
                            {"snapshot", JSONValue(JSONValue::Object{
                                             {"meetingId", JSONValue(run.id)},
                                             {"status", JSONValue("fallback")},
                                             {"message", JSONValue(RecordingPreparation::cleanupUnfinished)}})}})});
                } catch (...) {
                    // The renderer misses one progress change; the warning still reaches the user.
                }
            }
            return warned(std::string(RecordingPreparation::cleanupUnfinished), record);
        }
    }

    // Runs on the background thread. It stores the cleaned record first, then checks the cleanup
    // state, asks for analysis and finally settles with the publishing thread who publishes the
    // improvement. Every way out sets readyForAnalysis.
    void enrich(const std::shared_ptr<Run>& run) const {
        using namespace preparation_detail;
        JSValue improved = finishCleanup(*run, run->record);
        {
            const Run::Change change(*run);
            run->finalized = improved;
        }
        if (const std::string* warning = improved.stringMember("automationWarning")) run->note(*warning);
        try {
            if (run->isAborted()) fail(stoppedMessage);
            JSValue state;
            try {
                JSValue answer =
                    call("cleanup.state",
                         JSValue::obj({{"root", JSValue(run->library.root)}, {"meetingId", JSValue(run->id)}}),
                         options.timeout);
                if (const JSValue* snapshot = answer["snapshot"]) state = *snapshot;
            } catch (...) {
                // Without a state the cleanup's own result stands.
            }
            const std::string* reason = state.stringMember("reason");
            // The source may have changed although the cleanup itself returned normally. The count
            // is set to 0, and sourceChanged makes decide give up the preparation.
            if (reason && *reason == "source-changed") {
                JSObject fields = fieldsOf(run->record);
                fields.set("transcript",
                           JSValue::obj({{"status", JSValue("incomplete")}, {"segmentCount", JSValue(0)}}));
                JSValue incomplete(std::move(fields));
                {
                    const Run::Change change(*run);
                    run->sourceChanged = true;
                    run->finalized = incomplete;
                }
                run->note(ask(run->bookkeeping.analysis, incomplete));
                const Run::Change change(*run);
                run->readyForAnalysis = true;
                return;
            }
            const JSValue* improvedId = improved["id"];
            JSValue detail =
                libraryGet(*run, improvedId ? *improvedId : JSValue(), nonEmpty(improved["transcriptRevisionId"]));
            // The cleaned transcript can be usable where the first one was not, in which case the
            // deadline starts here.
            observeUsable(*run, detail);
            if (run->isAborted()) fail(stoppedMessage);
            run->note(ask(run->bookkeeping.analysis, improved));
            if (run->isAborted()) fail(stoppedMessage);
            bool isUsable = usable(detail);
            bool wasPublished = false;
            {
                // Reading published and leaving the improvement happen under one lock, matching
                // the exchange in publishAndComplete. If publication came first, this thread
                // publishes; if not, the other thread finds the improvement. Split into two steps,
                // both could assume that the other one does it.
                const Run::Change change(*run);
                run->readyForAnalysis = true;
                wasPublished = run->published;
                if (!wasPublished && isUsable) run->improvement = improved;
            }
            testPoint("preparation.decided");
            if (wasPublished && isUsable) publish(*run, improved, nonEmpty(improved["transcriptRevisionId"]));
        } catch (...) {
            {
                // Needed on failure too: without a deadline, decide would otherwise keep pausing
                // for this flag until the run is aborted.
                const Run::Change change(*run);
                run->readyForAnalysis = true;
            }
            run->note(std::string(RecordingPreparation::improvementsUnfinished));
        }
    }

    // (A): the library's preparation fails with `reason`.
    Warning failPreparation(Run& run, const char* reason, const JSValue& finalized) const {
        // The library is told first, and the brief is asked for only after a valid answer.
        JSValue answer = call(
            "library.failPreparation",
            JSValue::obj(
                {{"root", JSValue(run.library.root)}, {"meetingId", JSValue(run.id)}, {"reason", JSValue(reason)}}),
            options.timeout);
        const JSValue* detail = answer["detail"];
        if (!detail || !detail->object()) preparation_detail::fail("Invalid library answer.");
        run.note(ask(run.bookkeeping.brief, finalized));
        return run.joined();
    }

    // (P): publishes, hands the published transcript to the brief and
    // publishes an improvement the enrichment left behind.
    Warning publishAndComplete(Run& run, bool early, const JSValue& finalized) const {
        using namespace preparation_detail;
        // An early publication names no revision because enrichment has not finished. A later one
        // prefers the revision of the finalized record.
        std::optional<std::string> revision;
        if (!early) {
            if (const std::string* found = finalized.stringMember("transcriptRevisionId")) revision = *found;
        }
        JSValue detail = publish(run, run.record, revision);
        if (run.isAborted()) fail(stoppedMessage);
        std::optional<JSValue> taken;
        {
            // Sets the flag and takes the improvement in one step, so enrich sees either both or
            // neither. When not early, the improvement is dropped, since the finalized record it
            // equals has just been published.
            const Run::Change change(run);
            run.published = true;
            if (early) taken = std::move(run.improvement);
            run.improvement.reset();
        }
        const JSValue::Array* segments = segmentsOf(detail);
        if (!usable(detail) || !segments) fail("The published transcript is not usable.");

        // The brief gets the original record with the revision, status and segment count that were
        // really published.
        JSObject fields = fieldsOf(run.record);
        fields.set("transcriptRevisionId", nonEmpty(detail["transcriptRevisionId"])
                                               ? std::optional<JSValue>(*detail["transcriptRevisionId"])
                                               : std::nullopt);
        fields.set("transcript", transcriptSummary((*detail["transcript"])["status"], segments->size()));
        run.note(ask(run.bookkeeping.brief, JSValue(std::move(fields))));

        // Comes after the brief so that it does not delay it. A failure here is only a warning,
        // because a transcript is already published.
        if (taken && !run.isAborted()) {
            try {
                publish(run, *taken, nonEmpty((*taken)["transcriptRevisionId"]));
            } catch (...) {
                run.note(std::string(RecordingPreparation::improvementsUnfinished));
            }
        }
        return run.joined();
    }

    // Polls until one outcome is certain. A changed source fails the preparation, and a passed
    // deadline publishes whatever exists. Before that, the loop waits for enrichment and then for
    // the automatic analysis jobs. With no jobs left it publishes if a deadline was ever set and
    // otherwise reports the preparation as unavailable.
    Warning decide(Run& run) const {
        using namespace preparation_detail;
        while (!run.isAborted()) {
            bool changedSource, ready;
            std::optional<double> deadline;
            JSValue finalized;
            {
                // All four values are copied under one lock, so a set ready flag comes with the
                // finalized record that belongs to it.
                MutexLock guard(run.lock);
                changedSource = run.sourceChanged;
                ready = run.readyForAnalysis;
                deadline = run.deadline;
                finalized = run.finalized;
            }
            if (changedSource) return failPreparation(run, "source-unavailable", finalized);
            // Converts to seconds: a deadline 90,000 ms ahead leaves 90. Without a deadline the
            // value is 0 and means nothing, so each use tests the deadline first.
            double left = deadline ? (*deadline - now()) / 1000.0 : 0;
            if (!ready) {
                if (!deadline) {
                    run.pause(options.pollSeconds);
                } else if (left > 0) {
                    // Sleeps no longer than the time left: polling every 2 s with 0.5 s to go
                    // waits 0.5 s.
                    run.pause(std::min(options.pollSeconds, left));
                } else {
                    // Time is up while enrichment still runs, so the present transcript goes out
                    // and the improvement follows later.
                    return publishAndComplete(run, true, finalized);
                }
                continue;
            }
            if (deadline && left <= 0) return publishAndComplete(run, false, finalized);

            // (S): are the meeting's automatic analysis jobs still running?
            auto calls = this->calls;
            double timeout = options.timeout;
            JSValue params = JSValue::obj(
                {{"root", JSValue(run.library.root)}, {"request", JSValue::obj({{"meetingId", JSValue(run.id)}})}});
            // The call runs as its own task so that waiting for it can end at the deadline. It
            // captures copies and no locals by reference.
            RecordingTask<JSValue> status("orvane.recording.preparation-status", [calls, params, timeout] {
                return calls->call("analysisJobs.list", params, timeout);
            });
            auto outcome = deadline ? status.wait(Clock::now() + seconds(left)) : status.wait();
            // No outcome means the deadline passed during the call.
            if (!outcome) return publishAndComplete(run, false, finalized);
            bool running = false;
            // Index 0 holds the answer. A failed call leaves running false, so it does not hold up
            // the decision.
            if (outcome->index() == 0) {
                const JSValue* jobs = std::get<0>(*outcome)["jobs"];
                for (const JSValue& job : jobs && jobs->array() ? *jobs->array() : JSValue::Array()) {
                    const std::string* origin = job.stringMember("origin");
                    // Jobs of another origin do not delay publication.
                    if (!job.object() || !origin || *origin != "automatic") continue;
                    const JSValue* tasks = job["tasks"];
                    for (const char* name : {"category", "topics", "chapters", "speakers"}) {
                        const JSValue* task = tasks ? (*tasks)[name] : nullptr;
                        const std::string* state = task ? task->stringMember("state") : nullptr;
                        // A task that is missing or has no state gives "", which is not terminal,
                        // so the job counts as running.
                        if (!terminal(state ? *state : "")) running = true;
                    }
                }
            }
            if (running) {
                // The call may have used up the remaining time, which makes the difference
                // negative; pause raises it to one millisecond, and the next round publishes.
                run.pause(deadline ? std::min(options.pollSeconds, (*deadline - now()) / 1000.0) : options.pollSeconds);
                continue;
            }
            if (deadline) return publishAndComplete(run, false, finalized);
            return failPreparation(run, "unavailable", finalized);
        }
        // Reached only through an abort, which locked turns into an empty result.
        fail(stoppedMessage);
    }

    // Checks the stored transcript, starts the title and enrichment tasks and then decides on the
    // calling thread.
    Warning prepare(const std::shared_ptr<Run>& run) {
        using namespace preparation_detail;
        JSValue detail = libraryGet(*run, JSValue(run->id), std::nullopt);
        observeUsable(*run, detail);
        if (run->isAborted()) fail(stoppedMessage);

        // Nobody waits for the title, so its warning is included only if it is noted before the
        // warnings are joined.
        RecordingTask<RecordingTaskDone>("orvane.recording.preparation-title", [run] {
            run->note(ask(run->bookkeeping.title, run->record));
            return RecordingTaskDone{};
        });
        {
            // Held while the task is started and filed. The task takes the same lock to erase its
            // entry, so it cannot do so before the entry exists, which would leave a finished run
            // in the map.
            MutexLock guard(lock);
            auto self = shared_from_this();
            background.insert_or_assign(
                run.get(), std::pair{run, Background("orvane.recording.preparation-enrichment", [self, run] {
                                         self->enrich(run);
                                         MutexLock done(self->lock);
                                         self->background.erase(run.get());
                                         return RecordingTaskDone{};
                                     })});
        }
        return decide(*run);
    }

    // Does the work of one task: waits for the transcript to settle, takes a lease, prepares, and
    // turns failures into a warning. An aborted run gives no warning on any of its failure paths.
    Warning locked(const std::shared_ptr<Run>& run) {
        testPoint("preparation.transcript-wait");
        auto& writes = work->transcriptWrites();
        auto waited = writes.waitSettled(
            run->id, preparation_detail::Clock::now() + preparation_detail::seconds(options.transcriptWriteSeconds),
            std::chrono::milliseconds(200), [&] { return run->isAborted(); });
        if (run->isAborted()) return std::nullopt;
        // Preparation goes ahead after a timeout, and the meeting is marked so that the unsettled
        // writes are known.
        if (waited == TranscriptWrites::Wait::timedOut) writes.markUnsettled(run->id);

        std::optional<AudioWork::Lease> lease;
        try {
            lease = work->acquire(AudioWork::Kind::generation);
        } catch (...) {
            if (run->isAborted()) return std::nullopt;
            return std::string(RecordingPreparation::needsAttention);
        }
        // Declared after the lease and therefore destroyed before it, so its callback still has a
        // lease to give back.
        CoreReleaseGuard release("recording_preparation_release_failed", "giving back a preparation work lease",
                                 [&] { lease->release(); });
        try {
            auto value = prepare(run);
            release.release();
            return value;
        } catch (...) {
            // The library is told even when the run was aborted, so the preparation is not left
            // open there.
            try {
                call("library.failPreparation",
                     JSValue::obj({{"root", JSValue(run->library.root)},
                                   {"meetingId", JSValue(run->id)},
                                   {"reason", JSValue("unavailable")}}),
                     options.timeout);
            } catch (...) {
                // The preparation has failed either way.
            }
            if (run->isAborted()) {
                release.release();
                return std::nullopt;
            }
            // The callback may be empty, and one that throws does not change the result.
            try {
                if (run->bookkeeping.interrupted) run->bookkeeping.interrupted();
            } catch (...) {
            }
            release.release();
            return std::string(RecordingPreparation::needsAttention);
        }
    }
};

RecordingPreparation::RecordingPreparation(std::shared_ptr<CoreLocalCalling> calls, std::shared_ptr<AudioWork> work,
                                           CoreOutput* output, Options options)
    : shared_(std::make_shared<Shared>()) {
    shared_->calls = std::move(calls);
    shared_->work = std::move(work);
    shared_->output = output;
    shared_->options = std::move(options);
}

// Starts a preparation, or returns the running task when the meeting already has one. In that case
// the new record, library and bookkeeping are not used.
RecordingPreparation::Task RecordingPreparation::finishRecording(const JSValue& record, const Library& library,
                                                                 const Bookkeeping& bookkeeping) {
    auto run = std::make_shared<PreparationRun>(record, library, bookkeeping);
    MutexLock guard(shared_->lock);
    if (auto found = shared_->active.find(run->id); found != shared_->active.end()) return found->second.second;
    if (shared_->closed) {
        return Task("orvane.recording.preparation",
                    []() -> Warning { throw RecordingError(preparation_detail::stoppedMessage, -32000); });
    }
    // The task holds the shared state and not this, so it can finish after the coordinator is
    // destroyed.
    auto shared = shared_;
    Task task("orvane.recording.preparation", [shared, run]() -> Warning {
        Warning value;
        try {
            value = shared->locked(run);
        } catch (...) {
            value = std::string(needsAttention);
        }
        // The starting call holds this lock until the entry is in the map, so a quick task waits
        // here and then finds it. Comparing the run keeps it from erasing an entry that belongs to
        // another run.
        MutexLock done(shared->lock);
        if (auto found = shared->active.find(run->id); found != shared->active.end() && found->second.first == run)
            shared->active.erase(found);
        return value;
    });
    shared_->active.insert_or_assign(run->id, std::pair{run, task});
    return task;
}

// Aborts every known run and waits for the main tasks only; enrichment tasks are told to stop but
// not waited for.
void RecordingPreparation::cancelPending(double limitSeconds) {
    std::vector<std::shared_ptr<PreparationRun>> runs;
    std::vector<Task> tasks;
    {
        MutexLock guard(shared_->lock);
        for (auto& [id, entry] : shared_->active) {
            runs.push_back(entry.first);
            tasks.push_back(entry.second);
        }
        // Enrichment can outlast its main task after an early publication, so these runs are
        // collected too. A run found in both maps is aborted twice, which changes nothing.
        for (auto& [key, entry] : shared_->background) runs.push_back(entry.first);
    }
    for (auto& run : runs) run->abort();
    // One deadline is shared by all tasks: with a limit of 10 s, three tasks take at most about 10
    // s together, not 30.
    auto deadline = preparation_detail::Clock::now() + preparation_detail::seconds(limitSeconds);
    for (auto& task : tasks) task.wait(deadline);
}

}  // namespace orvane
