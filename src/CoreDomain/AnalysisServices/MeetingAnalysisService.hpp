/*
 * Drives an analysis attempt from request to final record. A start registers the run as the single
 * active one, arms its deadline, validates the transcript, plans it, saves a "processing" attempt
 * and hands the plan to a detached thread, where the feature's execute hook works. Progress and
 * endings go through patch and stop, which rewrite the attempt inside a store update and refuse
 * one that has left "processing". Finishing clears the active run before waking waiters, so a
 * following read can mark an abandoned attempt "interrupted". The lock guards just the active run
 * and the closed flag, and is not held during store calls or hooks.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Analysis/AnalysisAborted.hpp"
#include "CoreDomain/Analysis/AnalysisFailure.hpp"
#include "CoreDomain/Analysis/AnalysisJobAppleService.hpp"
#include "CoreDomain/Analysis/AnalysisRun.hpp"
#include "CoreDomain/Analysis/AnalysisServiceContext.hpp"
#include "CoreDomain/Analysis/AnalysisServiceCopy.hpp"
#include "CoreDomain/Analysis/AnalysisStartOptions.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisError.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisProvider.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisStore.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Work/DelayedTaskQueue.hpp"
#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// The parts of the attempt runner that do not depend on the record kind.
namespace analysis_service_detail {

// The reply unchanged, or "Apple returned an invalid model readiness result.".
const JSValue& validateReadiness(const JSValue& reply);
// The "unavailable" reply that stands for a readiness that could not be had.
JSValue readinessFailed(const AnalysisServiceCopy& copy);
// The id of the detail's first completed revision, when it is a text.
std::optional<std::string> latestRevisionId(const JSObject& detail);
// The "attempts" member, or an empty list when it is missing or no array.
const JSValue::Array& attemptsOf(const JSValue& record);
// The "id" text of an attempt, none otherwise.
const std::string* attemptIdOf(const JSValue& attempt);
bool isProcessing(const JSValue& attempt);
// The plan's "chunks", or an empty list when it is missing or no array.
const JSValue::Array& chunksOf(const JSValue& plan);
// A chunk's "references" list, or an empty list when it is missing or no array.
JSValue chunkReferences(const JSValue& chunk);
// Throws AnalysisAborted when the run has been aborted.
void throwIfAborted(const AnalysisRun& run);

// The stage and code of a failure of an attempt, as the feature's diagnostics
// name it; anything that is no exception is an unexpected error.
template <typename Diagnostics>
AnalysisFailure failureOf(const std::exception_ptr& error, const std::string& stage) {
    // Rethrowing is the way to get at the type behind the pointer, which must not be null.
    // Whatever does not derive from std::exception lands in the second handler and keeps the given
    // stage.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return Diagnostics::failure(failure, stage);
    } catch (...) {
        return AnalysisFailure{stage, "unexpected_error"};
    }
}

}  // namespace analysis_service_detail

// Runs the on-device analysis attempts of one feature for the meetings of one
// library root: one attempt at a time, each with a deadline, a thread of its
// own and its record written only through the store. Each feature is a
// subclass that supplies the hooks. Services must be owned by a shared
// pointer: a running attempt keeps its service alive.
template <MeetingAnalysisRecords Records>
class MeetingAnalysisService : public AnalysisJobAppleService,
                               public std::enable_shared_from_this<MeetingAnalysisService<Records>> {
public:
    using Context = AnalysisServiceContext<Records>;
    // Member name and value; an absent value leaves (patch) or removes (state) the member.
    using Fields = std::vector<std::pair<std::string, std::optional<JSValue>>>;
    using MessageOf = std::function<std::optional<std::string>(const JSValue& attempt)>;

    // 4 MiB (4 × 1,048,576 bytes), passed as the stack size of each attempt's thread.
    static constexpr std::size_t attemptStackBytes = 4'194'304;
    // Compared before the new attempt is appended: a record with 99 attempts accepts one more and
    // then holds 100, and the next start is refused.
    static constexpr std::size_t historyLimit = 100;
    // Inclusive: a plan of 256 chunks runs and one of 257 is refused. The error text in
    // checkedStart spells the number out, so both must change together.
    static constexpr std::size_t maximumChunks = 256;

    // The clock drives the deadline queue alone; the timestamps written into records come from
    // context_.nowMs(), so a test that controls time has to supply both.
    MeetingAnalysisService(Context context, AnalysisServiceCopy copy,
                           std::shared_ptr<const WorkClock> clock = WorkClock::system())
        : context_(std::move(context)),
          copy_(std::move(copy)),
          deadlines_("orvane.analysis.deadline", std::move(clock)) {}
    MeetingAnalysisService(const MeetingAnalysisService&) = delete;
    MeetingAnalysisService& operator=(const MeetingAnalysisService&) = delete;
    ~MeetingAnalysisService() override = default;

    const Context& context() const noexcept { return context_; }
    const AnalysisServiceCopy& copy() const noexcept { return copy_; }

    // True from the moment start registers the run, so planning and saving count as busy too. The
    // answer is a snapshot; start makes its own check under the lock.
    bool busy() const { return activeRun() != nullptr; }
    // Hands out a shared copy, so a caller can abort or wait on the run after the lock is
    // released, even if the service has dropped it by then.
    std::shared_ptr<AnalysisRun> activeRun() const ORVANE_EXCLUDES(lock_) {
        MutexLock guard(lock_);
        return active_;
    }
    const std::shared_ptr<MeetingAnalysisStore<Records>>& store() const noexcept { return context_.store; }
    std::string now() const { return JSText::iso(context_.nowMs()); }

    // The members every new attempt starts with, in their stored order; each
    // feature appends its own empty result members.
    JSObject processingAttempt(const AnalysisRun& run, const JSObject& detail, const JSValue& plan,
                               const std::optional<std::string>& transcriptRevisionId, JSValue analysisVersion,
                               JSValue inputStatus) const {
        // A plan without a chunks array would count as 0 total chunks, but start refuses such a
        // plan before it calls the attempt hook.
        const JSValue* chunks = plan["chunks"];
        const JSValue* sha = detail.get("transcriptSha256");
        return JSObject{
            {"id", JSValue(run.attemptId)},
            {"startedAt", JSValue(now())},
            {"finishedAt", JSValue(nullptr)},
            {"status", JSValue("processing")},
            {"transcriptRevisionId",
             transcriptRevisionId ? std::optional<JSValue>(JSValue(*transcriptRevisionId)) : std::nullopt},
            {"transcriptSha256", sha != nullptr ? std::optional<JSValue>(*sha) : std::nullopt},
            {"providerId", JSValue("apple-foundation-models")},
            {"processingLocation", JSValue("on-device")},
            {"analysisVersion", std::move(analysisVersion)},
            {"inputStatus", std::move(inputStatus)},
            {"progress",
             JSValue(JSObject{{"totalChunks", JSValue(chunks && chunks->array() ? chunks->array()->size() : 0)},
                              {"completedChunks", JSValue(0)}})},
        };
    }

    // Hooks.
    virtual JSValue plan(const JSValue& transcript, const AnalysisStartOptions& options) = 0;
    // Called after the plan has passed its checks and before anything of the attempt is stored.
    // The result is appended as it is, so it must be an object with the run's attemptId as "id"
    // and "processing" as status; otherwise patch and stop cannot find it.
    virtual JSValue attempt(const AnalysisRun& run, const JSObject& detail, const JSValue& plan,
                            const std::optional<std::string>& transcriptRevisionId,
                            const AnalysisStartOptions& options) = 0;
    // The last chance to refuse a start before the attempt is saved: throwing here means it is
    // never appended to the record.
    virtual void checkCapacity(const std::string& /*meetingId*/, const JSValue& /*plan*/, const JSValue& /*attempt*/,
                               const std::optional<std::string>& /*transcriptRevisionId*/) {}
    // Runs on the attempt's own thread, and the run finishes when it returns. Returning writes no
    // status, so an implementation has to end the attempt through stop; one left "processing"
    // becomes "interrupted" at the next recover.
    virtual void execute(const std::shared_ptr<AnalysisRun>& /*run*/, const JSValue& /*plan*/) {}
    // The record is the view's own: it may move into the answer.
    virtual JSValue state(JSValue record) = 0;
    // Called within patch's store update, after the abort and existence checks, so a feature can
    // change the fields before they are set on the attempt.
    virtual Fields adjust(Fields fields, const AnalysisRun& /*run*/) { return fields; }
    // Called after each patch with the record the store returned. The first save in start and the
    // rewrite in recover bypass it, so a hook that publishes from here does not hear of those.
    virtual void saved(const JSValue& /*record*/, const AnalysisRun& /*run*/) {}
    // For features that publish an attempt once it has left "processing".
    void publishWhenEnded(const JSValue& record, const AnalysisRun& run) const {
        const JSValue* attempt = attemptIn(record, run.attemptId);
        if (attempt != nullptr && !analysis_service_detail::isProcessing(*attempt)) publish(run.meetingId, *attempt);
    }
    // Publishes the record's attempt of that id, if it holds one.
    void publishAttempt(const std::string& meetingId, const JSValue& record, const std::string& attemptId) const {
        if (const JSValue* attempt = attemptIn(record, attemptId)) publish(meetingId, *attempt);
    }
    // The pointer reaches into the record and is good only while that record lives unchanged. With
    // duplicate ids the first match wins.
    static const JSValue* attemptIn(const JSValue& record, const std::string& attemptId) {
        for (const JSValue& attempt : analysis_service_detail::attemptsOf(record)) {
            const std::string* id = analysis_service_detail::attemptIdOf(attempt);
            if (id != nullptr && *id == attemptId) return &attempt;
        }
        return nullptr;
    }

    // Readiness of the feature's provider; never fails.
    JSValue readiness() const { return readiness(*context_.provider, copy_); }
    static JSValue readiness(const MeetingAnalysisProvider& provider, const AnalysisServiceCopy& copy) {
        // Covers the provider call and the validation alike, so a malformed reply and a thrown
        // error both become the same "unavailable" answer. Unlike checkedReadiness, no run is
        // passed, so there is nothing to abort.
        try {
            JSValue reply = provider.readiness(nullptr);
            analysis_service_detail::validateReadiness(reply);
            return reply;
        } catch (...) {
            return analysis_service_detail::readinessFailed(copy);
        }
    }
    static const JSValue& validateReadiness(const JSValue& reply) {
        return analysis_service_detail::validateReadiness(reply);
    }
    static std::optional<std::string> latestRevisionId(const JSObject& detail) {
        return analysis_service_detail::latestRevisionId(detail);
    }
    static bool truthy(const JSValue* value) { return JSText::isTruthy(value); }

    JSValue get(const JSValue& request) {
        assertOpen();
        const JSObject& object = requestObject(request, {"meetingId"});
        const std::string meetingId = identifier(object.get("meetingId"));
        // Reading may write: recover first marks abandoned attempts, so a caller does not see an
        // attempt as "processing" when no run is working on it.
        return state(recover(meetingId));
    }
    JSValue get(const std::string& meetingId) override {
        // Wraps the id in a request so that this path goes through the same open and identifier
        // checks.
        return get(JSValue(JSObject{{"meetingId", JSValue(meetingId)}}));
    }

    // Saves the new attempt as "processing" and runs it on its own thread;
    // the state after the save comes back at once.
    JSValue start(const JSValue& request, const std::string& attemptId, const AnalysisStartOptions& options) override {
        assertOpen();
        const JSObject& object = requestObject(request, {"meetingId", "transcriptRevisionId"});
        const std::string meetingId = identifier(object.get("meetingId"));
        std::optional<std::string> revision;
        if (object.has("transcriptRevisionId")) revision = identifier(object.get("transcriptRevisionId"));
        // Created before the lock is taken, so the critical section holds just the two checks and
        // the assignment.
        auto run = std::make_shared<AnalysisRun>(meetingId, attemptId);
        {
            MutexLock guard(lock_);
            // Checked again although assertOpen passed, since shutdown may have come in between.
            // Testing and registering under one lock means that shutdown either sees this run and
            // aborts it, or has already made this line throw.
            if (closed_) throw MeetingAnalysisError(copy_.closing);
            if (active_) throw MeetingAnalysisError(copy_.busy);
            // Registered before any loading or planning, so a second start fails at once with the
            // busy error, and cancel or shutdown can reach a run that is still being prepared.
            // From here on each way out must lead to finish, or the service would stay busy.
            active_ = run;
        }
        // Armed before the preparation, so time spent loading and planning counts against the
        // attempt's deadline.
        armDeadline(run);
        try {
            JSValue planned;
            // Must complete before the thread starts: the attempt has to be in the store for the
            // thread's patches to find it. The answer is also taken here, so it shows the attempt
            // as first saved, whatever the thread does next.
            JSValue result = checkedStart(*run, revision, options, planned);
            // Shares the service and the run: it may outlive the caller.
            WorkThread::start("orvane.analysis." + copy_.noun, attemptStackBytes,
                              [self = this->shared_from_this(), run, planned = std::move(planned)] {
                                  // The captured self keeps the service alive after its other
                                  // owners let go. When the thread holds the last reference, the
                                  // service is destroyed on this thread.
                                  self->runAttempt(run, planned);
                              })
                .detach();
            return result;
        } catch (...) {
            // Kept aside because the stop below may throw and handle exceptions of its own before
            // the first one is reported.
            const std::exception_ptr error = std::current_exception();
            try {
                // Does nothing when the failure came before the attempt was saved. Activity is not
                // required, since the run may be aborted already and the "cancelled" status must
                // still be written. A failure here is swallowed so that finish is reached.
                stop(*run, "cancelled", copy_.startCancelled, {}, false);
            } catch (...) {
            }
            finish(run);
            try {
                std::rethrow_exception(error);
            } catch (const MeetingAnalysisError&) {
                // These errors carry a message meant for the caller and pass unchanged. Other
                // exceptions are replaced by a general text, chosen by whether the run was
                // aborted, so their details do not reach the caller.
                throw;
            } catch (...) {
                throw MeetingAnalysisError(run->isAborted() ? copy_.cancelled() : copy_.safeFailure);
            }
        }
    }

    // The state once the attempt has ended.
    JSValue cancel(const JSValue& request) override {
        assertOpen();
        const JSObject& object = requestObject(request, {"meetingId", "attemptId"});
        const std::string meetingId = identifier(object.get("meetingId"));
        const std::string attemptId = identifier(object.get("attemptId"));
        const auto run = activeRun();
        // Both ids must match, so a late cancel for an earlier attempt cannot stop the one running
        // now.
        if (!run || run->meetingId != meetingId || run->attemptId != attemptId) {
            throw MeetingAnalysisError(copy_.notRunning);
        }
        // The flags are the reverse of the deadline's abort(true, false): this one records a
        // requested cancel, which assertNotCancelled does not let pass.
        run->abort(false, true);
        // Blocks until finish has run. Calling this from the execute hook would wait on its own
        // thread, because finish follows only after the hook returns.
        run->waitUntilFinished();
        return get(meetingId);
    }

    JSValue wait(const std::string& meetingId, const std::string& attemptId) override {
        const auto run = activeRun();
        // Unlike cancel, an attempt that is not active is no error: there is nothing to wait for
        // and the stored state comes back directly. After a shutdown the get below throws the
        // closing error, even when the wait itself ended normally.
        if (run && run->meetingId == meetingId && run->attemptId == attemptId) run->waitUntilFinished();
        return get(meetingId);
    }

    // Cancels the active run and waits for it; the service stays open.
    void close() {
        const auto run = activeRun();
        if (!run) return;
        run->abort(false, true);
        run->waitUntilFinished();
    }

    // Closes the service for good and cancels its run without waiting; the
    // caller waits for the run returned.
    std::shared_ptr<AnalysisRun> shutdown() ORVANE_EXCLUDES(lock_) {
        std::shared_ptr<AnalysisRun> run;
        {
            MutexLock guard(lock_);
            // Set under the lock start registers with, so no run can become active afterwards.
            // Nothing sets it back to false.
            closed_ = true;
            run = active_;
        }
        // Done after the lock is released; the local shared pointer keeps the run valid even if it
        // finishes meanwhile.
        if (run) run->abort(false, true);
        return run;
    }

    // Marks the meeting's "processing" attempts that no active run owns "interrupted".
    JSValue recover(const std::string& meetingId) {
        JSValue record = context_.store->get(meetingId);
        // An attempt is orphaned when it is "processing" and its id is not the active run's. If
        // run A is active and the record holds A and B as "processing", only B is marked; one
        // without a text id is marked too. The lambda takes lock_ through activeRun, so recover
        // must not be called with it held.
        const auto orphaned = [this](const JSValue& attempt) {
            if (!analysis_service_detail::isProcessing(attempt)) return false;
            const std::string* id = analysis_service_detail::attemptIdOf(attempt);
            const auto run = activeRun();
            return !(run && id != nullptr && *id == run->attemptId);
        };
        const auto& attempts = analysis_service_detail::attemptsOf(record);
        // The usual case: with nothing orphaned the record is returned without a store write.
        if (std::none_of(attempts.begin(), attempts.end(), orphaned)) return record;
        return context_.store->update(meetingId, [&](const JSValue& current) {
            JSValue::Array rebuilt;
            for (const JSValue& attempt : analysis_service_detail::attemptsOf(current)) {
                JSValue kept = attempt;
                // Tested again on the record the update hands over, which may differ from the one
                // read above. An attempt that has ended since then keeps its status.
                if (orphaned(attempt)) {
                    kept.object()->set("status", JSValue("interrupted"));
                    kept.object()->set("finishedAt", JSValue(now()));
                    kept.object()->set("message", JSValue(copy_.interrupted));
                }
                rebuilt.push_back(std::move(kept));
            }
            JSValue next = current;
            next.object()->set("attempts", JSValue(std::move(rebuilt)));
            return next;
        });
    }

    // Sets fields of the run's attempt, which must still be "processing".
    JSValue patch(const AnalysisRun& run, const Fields& fields, bool requireActive) {
        JSValue record = context_.store->update(run.meetingId, [&](const JSValue& current) {
            // Checked inside the update, so an abort that arrives between the caller's last check
            // and this write still prevents it. Callers that record the abort itself pass false.
            if (requireActive && run.isAborted()) throw AnalysisAborted();
            const auto& attempts = analysis_service_detail::attemptsOf(current);
            const auto mine = [&](const JSValue& attempt) {
                const std::string* id = analysis_service_detail::attemptIdOf(attempt);
                return attempt.object() != nullptr && id != nullptr && *id == run.attemptId;
            };
            // Comes before adjust, so the hook does not run for an attempt that has disappeared
            // from the record.
            if (std::none_of(attempts.begin(), attempts.end(), mine)) throw MeetingAnalysisError(copy_.attemptGone);
            const Fields adjusted = adjust(fields, run);
            JSValue::Array rebuilt;
            rebuilt.reserve(attempts.size());
            for (const JSValue& attempt : attempts) {
                JSValue kept = attempt;
                if (mine(attempt)) {
                    // An attempt that has ended is final: a late progress write throws here,
                    // before a changed record is returned to the store, and cannot overwrite the
                    // end state.
                    if (!analysis_service_detail::isProcessing(attempt))
                        throw MeetingAnalysisError(copy_.attemptChanged);
                    for (const auto& [name, value] : adjusted) {
                        // An absent value leaves the member as it was. A stop without a message
                        // therefore keeps an earlier "message" instead of clearing it.
                        if (value) kept.object()->set(name, *value);
                    }
                }
                rebuilt.push_back(std::move(kept));
            }
            JSValue next = current;
            next.object()->set("attempts", JSValue(std::move(rebuilt)));
            return next;
        });
        saved(record, run);
        return record;
    }

    // Ends the run's attempt with a status unless it already left "processing".
    void stop(const AnalysisRun& run, const std::string& status, const std::optional<std::string>& message,
              const Fields& extra, bool requireActive) {
        // Wraps the fixed text for the overload below. Capturing it by reference is enough because
        // the function is called before stop returns.
        stop(run, status, MessageOf([&](const JSValue&) { return message; }), extra, requireActive);
    }
    // The message is worked out from the attempt as stored before the change, so it can depend on
    // progress such as "completedChunks".
    void stop(const AnalysisRun& run, const std::string& status, const MessageOf& message, const Fields& extra,
              bool requireActive) {
        const JSValue record = context_.store->get(run.meetingId);
        const JSValue* found = nullptr;
        for (const JSValue& attempt : analysis_service_detail::attemptsOf(record)) {
            const std::string* id = analysis_service_detail::attemptIdOf(attempt);
            if (id != nullptr && *id == run.attemptId && analysis_service_detail::isProcessing(attempt)) {
                found = &attempt;
                break;
            }
        }
        // Makes stop repeatable: once an attempt has ended, or if it was never saved, another stop
        // changes nothing. If it ends between this read and the update, patch throws instead.
        if (found == nullptr) return;
        const std::optional<std::string> text = message(*found);
        Fields fields{{"status", JSValue(status)},
                      {"finishedAt", JSValue(now())},
                      {"message", text && !text->empty() ? std::optional<JSValue>(JSValue(*text)) : std::nullopt}};
        // Appended last, so an extra field with the same name as one above is applied after it and
        // wins.
        fields.insert(fields.end(), extra.begin(), extra.end());
        // "completed" demands an active run whatever the caller passed, so an attempt whose run
        // was aborted before the write cannot be stored as a success. Endings such as "cancelled"
        // can still be written after an abort.
        patch(run, fields, requireActive || status == "completed");
    }

    void diagnose(const AnalysisRun& run, const std::string& event, const std::string& analysisVersion,
                  const AnalysisFailure& failure, std::optional<std::int64_t> chunkNumber, std::int64_t totalChunks,
                  std::int64_t completedChunks) const {
        // The callback is optional; without one no event is built. The event carries the failure's
        // stage and code but no exception text.
        if (!context_.diagnose) return;
        context_.diagnose(JSValue(JSObject{{"event", JSValue(event)},
                                           {"attemptId", JSValue(run.attemptId)},
                                           {"analysisVersion", JSValue(analysisVersion)},
                                           {"stage", JSValue(failure.stage)},
                                           {"code", JSValue(failure.code)},
                                           {"chunkNumber", chunkNumber ? JSValue(*chunkNumber) : JSValue(nullptr)},
                                           {"totalChunks", JSValue(totalChunks)},
                                           {"completedChunks", JSValue(completedChunks)}}));
    }

    void publish(const std::string& meetingId, const JSValue& record) const {
        if (!context_.publish) return;
        const JSValue* sha = record["transcriptSha256"];
        const JSValue* revision = record["transcriptRevisionId"];
        // The record is already saved when this is called, so a failed publication is logged and
        // does not fail the attempt. A missing hash is passed as an empty text. For the noun
        // "topic" the log name would be "topics_publication_failed".
        try {
            context_.publish(meetingId, sha && sha->string() ? *sha->string() : std::string(),
                             truthy(revision) && revision->string() ? std::optional<std::string>(*revision->string())
                                                                    : std::nullopt);
        } catch (...) {
            CoreLog::log(copy_.noun + "s_publication_failed", "warning");
        }
    }

    // The record with the fields set, then "activeAttemptId".
    JSValue state(JSValue record, Fields fields) const {
        const auto run = activeRun();
        const JSValue* meeting = record["meetingId"];
        // The active run may belong to another meeting of the library; then this meeting's view
        // shows null.
        const bool mine = run && meeting && meeting->string() && *meeting->string() == run->meetingId;
        // The record and the fields are this call's own: they move into the view.
        JSObject view = record.object() != nullptr ? std::move(*record.object()) : JSObject();
        for (auto& [name, value] : fields) view.set(name, std::move(value));
        // Set after the fields, so none of them can replace it.
        view.set("activeAttemptId", mine ? JSValue(run->attemptId) : JSValue(nullptr));
        return JSValue(std::move(view));
    }

    void assertOpen() const ORVANE_EXCLUDES(lock_) {
        MutexLock guard(lock_);
        if (closed_) throw MeetingAnalysisError(copy_.closing);
    }

    // Rejects unknown keys but not missing ones; a missing id is caught by identifier, which gets
    // null for it. For example, start refuses a request that carries "attemptId". The result
    // refers into the request, which must outlive it.
    const JSObject& requestObject(const JSValue& request, std::initializer_list<std::string_view> allowed) const {
        const JSObject* object = request.object();
        if (object == nullptr) throw MeetingAnalysisError(copy_.invalidRequest);
        for (const std::string& key : object->keys()) {
            if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
                throw MeetingAnalysisError(copy_.invalidRequest);
            }
        }
        return *object;
    }

    // Accepts only a text that is a UUID, so no other string from a request gets as far as the
    // store or the source callback.
    std::string identifier(const JSValue* value) const {
        if (value == nullptr || value->string() == nullptr || !JSText::isUUID(*value->string())) {
            throw MeetingAnalysisError(copy_.invalidIdentifier);
        }
        return *value->string();
    }

    // Readiness within the run; an abort meanwhile wins over the reply.
    JSValue checkedReadiness(AnalysisRun& run) const {
        // Passes the run to the provider and, unlike readiness, lets errors through so that the
        // attempt can fail with them.
        JSValue reply = context_.provider->readiness(&run);
        validateReadiness(reply);
        if (run.isAborted()) throw AnalysisAborted();
        return reply;
    }

    JSObject source(const std::string& meetingId, const JSValue& request) const {
        // A revision that is falsy or no text is passed on as none.
        const JSValue* revision = request["transcriptRevisionId"];
        return context_.source(meetingId, truthy(revision) && revision->string()
                                              ? std::optional<std::string>(*revision->string())
                                              : std::nullopt);
    }

private:
    // Steps after the run was registered, up to the last cancellation check.
    JSValue checkedStart(AnalysisRun& run, const std::optional<std::string>& revision,
                         const AnalysisStartOptions& options, JSValue& planned) {
        const std::string& meetingId = run.meetingId;
        // Abandoned attempts are settled first, so the record does not gain a new attempt beside
        // an old one still marked "processing". They still count towards the history limit.
        const JSValue recovered = recover(meetingId);
        const JSValue* attempts = recovered["attempts"];
        if (attempts && attempts->array() && attempts->array()->size() >= historyLimit) {
            throw MeetingAnalysisError(copy_.historyLimit);
        }
        const JSObject detail = context_.source(meetingId, revision);
        // Loading may take a while, so a cancel that came meanwhile is noticed before planning
        // begins.
        assertNotCancelled(run);
        const auto text = [&](std::string_view key) {
            const JSValue* value = detail.get(key);
            return value != nullptr && value->string() != nullptr ? std::optional<std::string>(*value->string())
                                                                  : std::nullopt;
        };
        // An absent optional never equals "completed", so a missing or mistyped status is refused
        // as well. A segmentCount of 0 is falsy and refused, and the truthy transcript is what
        // allows the dereference for plan below.
        if (text("recordingStatus") != "completed" || text("transcriptStatus") != "completed" ||
            !truthy(detail.get("transcript")) || !truthy(detail.get("segmentCount")) ||
            !truthy(detail.get("transcriptSha256"))) {
            throw MeetingAnalysisError(copy_.requiresCompleted());
        }
        const JSValue* loadedRevision = detail.get("transcriptRevisionId");
        // With no revision requested the member must be absent altogether; even a null there
        // counts as a mismatch. With one requested it must equal that exact text.
        const bool revisionMatches =
            revision ? loadedRevision != nullptr && *loadedRevision == JSValue(*revision) : loadedRevision == nullptr;
        if (text("id") != meetingId || !revisionMatches) {
            throw MeetingAnalysisError(
                "The loaded transcript did not match the selected version. Reload the meeting and try again.");
        }
        if (revision && !hasCompletedRevision(detail, *revision)) throw MeetingAnalysisError(copy_.chooseCompleted);
        // Written to the caller's variable, since start later moves the plan into the thread.
        planned = plan(*detail.get("transcript"), options);
        const JSValue* inputStatus = planned["inputStatus"];
        if (!(inputStatus && inputStatus->string() && *inputStatus->string() == "completed")) {
            throw MeetingAnalysisError(copy_.notFinalized());
        }
        const JSValue* chunks = planned["chunks"];
        if (!(chunks && chunks->array() && !chunks->array()->empty())) throw MeetingAnalysisError(copy_.empty());
        if (chunks->array()->size() > maximumChunks) {
            throw MeetingAnalysisError("This transcript exceeds the current " + copy_.noun +
                                       " analysis limit of 256 chunks. No text was analyzed or omitted.");
        }
        JSValue made = attempt(run, detail, planned, revision, options);
        // Everything that can refuse the request stands before the update, so a refused start
        // leaves no attempt in the record.
        checkCapacity(meetingId, planned, made, revision);
        JSValue saved = context_.store->update(meetingId, [&](const JSValue& current) {
            // Starts from the attempts of the record handed to the update, not from the one read
            // by recover, so changes made in between are kept. The new attempt goes last.
            JSValue::Array list = analysis_service_detail::attemptsOf(current);
            list.push_back(made);
            JSValue next = current;
            next.object()->set("attempts", JSValue(std::move(list)));
            return next;
        });
        JSValue result = state(std::move(saved));
        // The attempt is stored by now. If a cancel arrived, this throws and start's handler ends
        // the saved attempt as "cancelled" instead of launching the thread.
        assertNotCancelled(run);
        return result;
    }

    // The id and the "completed" status must be on the same entry; a matching id with another
    // status does not count.
    static bool hasCompletedRevision(const JSObject& detail, const std::string& revision) {
        const JSValue* list = detail.get("transcriptRevisions");
        if (list == nullptr || list->array() == nullptr) return false;
        return std::any_of(list->array()->begin(), list->array()->end(), [&](const JSValue& entry) {
            const JSValue* id = entry["id"];
            const JSValue* status = entry["status"];
            return id && id->string() && *id->string() == revision && status && status->string() &&
                   *status->string() == "completed";
        });
    }

    // An abort by the deadline alone lets the start go on; the run reports it.
    static void assertNotCancelled(const AnalysisRun& run) {
        // Timed out alone passes; timed out and cancelled throws; aborted for neither reason
        // throws too. After a pass the thread starts with an already aborted run, and its attempt
        // can record the timeout.
        if (run.isAborted() && (run.isCancelRequested() || !run.isTimedOut())) throw AnalysisAborted();
    }

    void armDeadline(const std::shared_ptr<AnalysisRun>& run) {
        const double seconds = context_.timeoutSeconds;
        // Whole milliseconds, cut towards zero: 1.5 seconds gives 1500 and 0.0004 gives 0. A value
        // that is not finite becomes 0 as well, which is a deadline due at once.
        double milliseconds = std::isfinite(seconds) ? std::trunc(seconds * 1000) : 0;
        // Turns negative values into 0 and keeps large ones within the range of int64, since
        // converting a double outside it is undefined behaviour.
        milliseconds = std::clamp(milliseconds, 0.0, 9'000'000'000'000'000.0);
        // The queue holds a weak pointer, so a pending deadline does not keep an ended run in
        // memory.
        std::weak_ptr<AnalysisRun> weak = run;
        deadlines_.after(std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds)), [weak] {
            if (auto held = weak.lock(); held && !held->isFinished()) held->abort(true, false);
        });
    }

    void runAttempt(const std::shared_ptr<AnalysisRun>& run, const JSValue& planned) {
        // No exception may leave the thread's function, as that would terminate the process. Both
        // handlers log and fall through, so finish is reached in each case.
        try {
            execute(run, planned);
        } catch (const std::exception& error) {
            CoreLog::log("analysis_attempt_failed", "error", {{"message", JSONValue(std::string(error.what()))}});
        } catch (...) {
            CoreLog::log("analysis_attempt_failed", "error");
        }
        finish(run);
    }

    // Every run is finished exactly once: it leaves `active`, the context
    // hears of it, then its waiters wake.
    void finish(const std::shared_ptr<AnalysisRun>& run) ORVANE_EXCLUDES(lock_) {
        {
            MutexLock guard(lock_);
            // Compared first, so only the run's own registration is cleared, never a different
            // one.
            if (active_ == run) active_.reset();
        }
        // Called without the lock, so the callback may use the service. Its exceptions are caught
        // because the waiters below must be woken regardless.
        if (context_.ended) {
            try {
                context_.ended(run);
            } catch (...) {
                CoreLog::log("analysis_ended_callback_failed", "error");
            }
        }
        // Has to come last: a caller woken earlier could read the state while the run was still
        // registered and get back its attempt as active.
        run->finish();
    }

    // This and the copy are const, so callers and the attempt's thread read them without the lock.
    const Context context_;
    const AnalysisServiceCopy copy_;
    // Mutable because const readers such as activeRun and assertOpen have to lock it.
    mutable Mutex lock_;
    std::shared_ptr<AnalysisRun> active_ ORVANE_GUARDED_BY(lock_);
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;
    // Under its own lock, unannotated: a DelayedTaskQueue locks itself.
    DelayedTaskQueue deadlines_;
};

}  // namespace orvane
