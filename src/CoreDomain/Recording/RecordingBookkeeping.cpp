/*
 * Sends the start and the end of each recording to the brief and analysis queues through
 * background tasks. enroll starts the first calls and keeps their handles in pending_; complete
 * builds a task that waits for the matching handle and then sends either the finish or the
 * interrupt call. The completion is stored in the enrollment, so a kind that has one is completed
 * once and later callers share the result. warning and noteInterrupted both go through complete,
 * one to get the text, the other to wait up to a deadline.
 */
#include "CoreDomain/Recording/RecordingBookkeeping.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace bookkeeping_detail {

using Kind = RecordingBookkeeping::Kind;

const char* kindWarning(Kind kind) {
    switch (kind) {
        case Kind::brief:
            return RecordingBookkeeping::briefWarning;
        case Kind::analysis:
            return RecordingBookkeeping::analysisWarning;
        case Kind::title:
            return RecordingBookkeeping::titleWarning;
    }
    return RecordingBookkeeping::analysisWarning;
}

const char* finishMethod(Kind kind) {
    switch (kind) {
        case Kind::brief:
            return "briefJobs.finishRecording";
        case Kind::analysis:
            return "analysisJobs.finishRecording";
        case Kind::title:
            return "analysisJobs.finishTitleRecording";
    }
    return "";
}

const char* interruptMethod(Kind kind) {
    switch (kind) {
        case Kind::brief:
            return "briefJobs.interruptRecording";
        case Kind::analysis:
            return "analysisJobs.interruptRecording";
        case Kind::title:
            return "analysisJobs.interruptTitleRecording";
    }
    return "";
}

JSValue meetingParams(const std::string& root, const std::string& meetingId) {
    return JSValue::obj({{"root", JSValue(root)}, {"meetingId", JSValue(meetingId)}});
}

// The finish call: the queue's warning, nothing, or a failure for the caller
// to turn into the kind's warning.
std::optional<std::string> finish(CoreLocalCalling& calls, const std::string& root, Kind kind, const JSValue& artifact,
                                  double timeout) {
    JSValue answer;
    try {
        answer = calls.call(
            finishMethod(kind),
            JSValue::obj({{"root", JSValue(root)},
                          {"artifact", RecordingBookkeeping::artifactFields(artifact, kind != Kind::brief)}}),
            timeout);
    } catch (...) {
        // A failed brief call is answered here with its own text. Analysis and title rethrow, and
        // complete then uses the kind's general warning.
        if (kind == Kind::brief) return RecordingBookkeeping::briefFinishWarning;
        throw;
    }
    // A missing or null warning means the queue took the recording.
    const JSValue* warning = answer["warning"];
    if (!warning || warning->isNull()) return std::nullopt;
    // A text of length 1000 still passes; one of 1001, or a value that is not text, counts as an
    // invalid answer.
    if (const std::string* text = warning->string(); text && JSText::length(*text) <= 1000) return *text;
    if (kind == Kind::brief) return RecordingBookkeeping::briefFinishWarning;
    throw RecordingError("Invalid analysis answer.", -32000);
}

}  // namespace bookkeeping_detail

RecordingBookkeeping::RecordingBookkeeping(std::shared_ptr<CoreLocalCalling> calls, std::shared_ptr<AudioWork> work,
                                           std::string root, double timeout)
    : calls_(std::move(calls)), work_(std::move(work)), root_(std::move(root)), timeout_(timeout) {
    for (Kind kind : {Kind::brief, Kind::analysis, Kind::title}) pending_[kind];
}

// Copies a fixed choice of fields, and those only where present, so the rest of the artifact does
// not travel with the call.
JSValue RecordingBookkeeping::artifactFields(const JSValue& artifact, bool withTitleOrigin) {
    JSObject fields;
    if (const JSValue* id = artifact["id"]) fields.set("id", *id);
    if (withTitleOrigin) {
        if (const JSValue* origin = artifact["titleOrigin"]) fields.set("titleOrigin", *origin);
    }
    if (const JSValue* revision = artifact["transcriptRevisionId"];
        revision && revision->string() && !revision->string()->empty())
        fields.set("transcriptRevisionId", *revision);
    // The transcript is reduced to its status and segment count; the segments themselves stay out.
    if (const JSValue* transcript = artifact["transcript"]) {
        JSObject summary;
        if (const JSValue* status = (*transcript)["status"]) summary.set("status", *status);
        if (const JSValue* count = (*transcript)["segmentCount"]) summary.set("segmentCount", *count);
        fields.set("transcript", JSValue(std::move(summary)));
    }
    return JSValue(std::move(fields));
}

std::shared_ptr<RecordingBookkeeping::Enrollment> RecordingBookkeeping::start(
    const std::string& method, const std::string& meetingId, std::optional<std::pair<std::string, JSValue>> extra) {
    JSValue params = bookkeeping_detail::meetingParams(root_, meetingId);
    if (extra) params.object()->set(extra->first, std::move(extra->second));
    // The task gets copies and not `this`, so it does not depend on the bookkeeping object living
    // as long as the call.
    auto calls = calls_;
    double timeout = timeout_;
    return std::make_shared<Enrollment>(
        RecordingTask<Enrolled>("orvane.recording.enroll", [calls, method, params, timeout] {
            try {
                calls->call(method, params, timeout);
                return Enrolled::enrolled;
            } catch (...) {
                return Enrolled::failed;
            }
        }));
}

RecordingBookkeeping::Enrollments RecordingBookkeeping::enroll(const std::string& meetingId,
                                                               const std::optional<JSValue>& briefChoice,
                                                               const std::optional<std::string>& skippedCalendarTarget,
                                                               bool analyze) {
    // An enrollment that is finished from the start. complete sees `none` and makes no call for
    // that kind.
    auto none = [] { return std::make_shared<Enrollment>(RecordingTask<Enrolled>::finished(Enrolled::none)); };
    Enrollments enrollments;
    // A brief choice wins: when a skipped target is given as well, the target is not recorded.
    if (briefChoice) {
        enrollments.brief =
            start("briefJobs.enrollRecording", meetingId, std::pair{std::string("choice"), *briefChoice});
    } else if (skippedCalendarTarget) {
        // Success here counts as enrolled, so the brief queue also gets a finish or interrupt call
        // when this recording ends.
        enrollments.brief = start("briefJobs.recordSkippedCalendarBrief", meetingId,
                                  std::pair{std::string("targetId"), JSValue(*skippedCalendarTarget)});
    } else {
        enrollments.brief = none();
    }
    enrollments.analysis = analyze ? start("analysisJobs.enrollRecording", meetingId, std::nullopt) : none();
    enrollments.title = start("analysisJobs.enrollTitleRecording", meetingId, std::nullopt);
    // The calls are already on their way; the lock covers only the map. Enrolling the same meeting
    // again replaces its earlier handles.
    MutexLock guard(lock_);
    pending_[Kind::brief][meetingId] = enrollments.brief;
    pending_[Kind::analysis][meetingId] = enrollments.analysis;
    pending_[Kind::title][meetingId] = enrollments.title;
    return enrollments;
}

RecordingBookkeeping::Completion RecordingBookkeeping::complete(Kind kind, const std::string& meetingId,
                                                                const std::optional<JSValue>& artifact,
                                                                const std::shared_ptr<Enrollment>& enrollment) {
    // Held from the check of `terminal` until it is set, so two callers cannot both build a
    // completion for one enrollment.
    MutexLock guard(lock_);
    // The first completion decides. If the kind was already noted as interrupted, a later call
    // with a saved artifact gets that task and its own artifact is not sent.
    if (enrollment && enrollment->terminal) return *enrollment->terminal;
    auto calls = calls_;
    auto work = work_;
    auto root = root_;
    double timeout = timeout_;
    Completion task(
        "orvane.recording.bookkeeping",
        [calls, work, root, timeout, kind, meetingId, artifact, enrollment]() -> std::optional<std::string> {
            using namespace bookkeeping_detail;
            // Without an artifact the fallback stays empty, so an interruption yields no warning
            // even when its calls fail.
            std::optional<std::string> fallback;
            if (artifact) fallback = kindWarning(kind);
            std::optional<AudioWork::Lease> lease;
            try {
                if (work) lease = work->acquire(AudioWork::Kind::generation);
            } catch (...) {
                // The queues are told about the recording even without a lease.
            }
            // Declared after the lease it refers to, so it is destroyed first, while the lease
            // still exists.
            CoreReleaseGuard release("recording_bookkeeping_release_failed", "giving back a bookkeeping work lease",
                                     [&] {
                                         if (lease) lease->release();
                                     });

            bool failed = false;
            // Waiting here keeps the order for the queue: the enrollment call has ended before the
            // finish or interrupt call begins. Without a handle the recording is treated as
            // enrolled.
            if (enrollment) {
                std::optional<Enrolled> outcome;
                try {
                    outcome = enrollment->enrolled.value();
                } catch (...) {
                }
                if (outcome == Enrolled::none) return std::nullopt;
                // An outcome left empty because value() threw counts as failed too.
                failed = outcome != Enrolled::enrolled;
            }
            if (artifact && !failed) {
                try {
                    return finish(*calls, root, kind, *artifact, timeout);
                } catch (...) {
                    return fallback;
                }
            }
            // Reached for an interruption, and for a saved recording whose enrollment failed. In
            // the second case the caller gets the warning whether or not this call succeeds.
            try {
                calls->call(interruptMethod(kind), meetingParams(root, meetingId), timeout);
            } catch (...) {
                return fallback;
            }
            return failed ? fallback : std::nullopt;
        });
    if (enrollment) {
        enrollment->terminal = task;
        auto& stored = pending_[kind];
        // Erased only if the map still holds this very enrollment, so a newer one for the same
        // meeting stays.
        if (auto found = stored.find(meetingId); found != stored.end() && found->second == enrollment)
            stored.erase(found);
    }
    return task;
}

std::optional<std::string> RecordingBookkeeping::warning(Kind kind, const std::string& meetingId,
                                                         const JSValue& artifact,
                                                         const std::shared_ptr<Enrollment>& enrollment) {
    auto task = complete(kind, meetingId, artifact, enrollment);
    try {
        return task.value();
    } catch (...) {
        return std::nullopt;
    }
}

RecordingBookkeeping::Enrollments RecordingBookkeeping::enrollments(const std::string& meetingId) {
    MutexLock guard(lock_);
    auto lookup = [&](Kind kind) ORVANE_REQUIRES(lock_) -> std::shared_ptr<Enrollment> {
        auto& stored = pending_[kind];
        auto found = stored.find(meetingId);
        return found == stored.end() ? nullptr : found->second;
    };
    return {lookup(Kind::brief), lookup(Kind::analysis), lookup(Kind::title)};
}

void RecordingBookkeeping::noteInterrupted(const std::string& meetingId, const std::optional<Enrollments>& enrollments,
                                           double grace) {
    const Enrollments chosen = enrollments ? *enrollments : this->enrollments(meetingId);
    // Zero, negative and NaN all give no wait. The cap of 86,400 seconds, one day, keeps an
    // endless grace within what the clock's duration can hold.
    double seconds = grace > 0 ? std::min(grace, 86'400.0) : 0.0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(seconds));
    // All three tasks are started before the first wait and share one deadline: with a grace of 5
    // seconds, three slow queues cost 5 seconds and not 15.
    std::vector<Completion> tasks;
    tasks.push_back(complete(Kind::brief, meetingId, std::nullopt, chosen.brief));
    tasks.push_back(complete(Kind::analysis, meetingId, std::nullopt, chosen.analysis));
    tasks.push_back(complete(Kind::title, meetingId, std::nullopt, chosen.title));
    for (auto& task : tasks) task.wait(deadline);
}

}  // namespace orvane
