/*
 * Serves the speakers methods and owns the single speaker job that may run at a time. A request is
 * checked against its schema on a call thread, then reads or edits a per-root store or starts a
 * job. The job reports back through two callbacks, which free the active slot, tell the starter
 * and send notifications to the client. `lock_` guards the active job, the store cache, the
 * published callback, the closed flag and the count of running announcements. It is released
 * before waiting for a job or calling the library, but held while an observer's `proceed` runs.
 */
#include "CoreDomain/Speakers/SpeakersHandler.hpp"

#include <exception>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Speakers/Community1Runtime.hpp"
#include "CoreDomain/Speakers/FluidAudioRuntime.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersError.hpp"
#include "CoreJS/JSNumber.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/Generated/Speakers.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/RecordDecoding.hpp"

namespace orvane {

namespace speakers_handler_detail {

// Returns the argument itself, not a copy, so the result lives only as long as the request it came
// from.
const std::string& rootOf(const std::string& root) {
    if (root.empty() || root.front() != '/') throw MeetingSpeakersError(SpeakersHandler::absoluteRootMessage);
    return root;
}

const std::string& identifierOf(const std::string& value) {
    if (!JSText::isUUID(value)) throw MeetingSpeakersError(SpeakersHandler::invalidIdentifierMessage);
    return value;
}

// A field left out gives nothing, while a field that is present must hold a UUID, so a malformed
// id is refused rather than treated as absent.
std::optional<std::string> optionalIdentifierOf(const WirePresence<std::string>& value) {
    if (value.isAbsent()) return std::nullopt;
    return identifierOf(value.value());
}

// A failure of another area that carries a code reaches the caller as a
// speaker failure with the same sentence.
template <typename Call>
auto asSpeakersError(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const MeetingSpeakersError&) {
        // Speaker errors pass unchanged. Exceptions of types other than the two caught here also
        // travel on as they are.
        throw;
    } catch (const CoreRPCFailure& failure) {
        throw MeetingSpeakersError(failure.message());
    }
}

}  // namespace speakers_handler_detail

using namespace speakers_handler_detail;

// The engine is chosen once, here, and kept for the handler's life. Both branches dereference the
// file system and the process runner, so neither pointer may be null.
SpeakersHandler::SpeakersHandler(SpeakersEnvironment environment, std::shared_ptr<const CoreMediaFileSystem> fileSystem,
                                 std::shared_ptr<PlaybackHandler> playback,
                                 std::shared_ptr<MeetingLibraryHandler> library, CoreOutput& output, Waits waits)
    : environment_(std::move(environment)),
      fileSystem_(std::move(fileSystem)),
      playback_(std::move(playback)),
      library_(std::move(library)),
      output_(output),
      waits_(waits),
      calls_(std::make_shared<CallThreads>("orvane.speakers.request", callStackBytes)) {
    if (environment_.community1) {
        const Community1Helper& helper = *environment_.community1;
        Community1Configuration configuration;
        configuration.manifestPath = environment_.manifestPath;
        configuration.scratchDirectory = environment_.scratchDirectory;
        configuration.helper = helper.executable;
        configuration.runtimeLibrary = helper.runtimeLibrary;
        configuration.timeoutMs = 3'600'000;
        configuration.supported = environment_.supported;
        configuration.environment = helper.environment;
        runtime_ = std::make_shared<Community1Runtime>(std::move(configuration), *fileSystem_, *environment_.runner,
                                                       environment_.makeID);
        // The job's limit is two hours, twice the 3,600,000 ms given to the runtime above. The
        // limit and its message are set as a pair, so a change to one needs a look at the other.
        timeoutSeconds_ = 7200;
        timeoutMessage_ = MeetingSpeakersJob::longLimitMessage;
    } else {
        runtime_ = std::make_shared<FluidAudioRuntime>(
            FluidAudioConfiguration{environment_.manifestPath, environment_.scratchDirectory, 900'000,
                                    environment_.supported},
            *fileSystem_, *environment_.runner, environment_.makeID);
        // Half an hour for the whole job with this engine, paired with the message for the short
        // limit.
        timeoutSeconds_ = 1800;
        timeoutMessage_ = MeetingSpeakersJob::shortLimitMessage;
    }
}

// Unbounded: the calls use this handler, which only a test frees; the process never does.
SpeakersHandler::~SpeakersHandler() { calls_->joinAll(); }

// Wraps a body as a protocol method: the ordered part only starts a call thread, and the checks
// and the body run there, so a slow call does not hold up the next one. The closures keep a bare
// `this`, so the handler must outlive the methods made from it.
CoreMethod SpeakersHandler::method(std::string name, std::string definition, Body body) {
    return CoreMethod::ordered(std::move(name), [this, definition = std::move(definition), body = std::move(body)](
                                                    JSValue params, std::shared_ptr<CoreReply> reply) {
        try {
            // `definition` and `body` are copied because the method can be called again. `reply`
            // is copied, not moved, because the catch below still needs it when the thread cannot
            // be started.
            calls_->start([this, definition, body, params = std::move(params), reply] {
                reply->answer([&] {
                    if (definition.empty()) {
                        // Without a definition the method takes no parameters: null and {} pass,
                        // while [] or {"a":1} is refused. The body then gets two empty objects,
                        // whatever form the caller sent.
                        const bool none = params.isNull() || (params.object() != nullptr && params.object()->empty());
                        if (!none) throw MeetingSpeakersError(invalidRequestMessage);
                        return CoreMethodResult(body(JSONValue(JSONValue::Object()), JSValue(JSObject{})));
                    }
                    if (params.object() == nullptr) throw MeetingSpeakersError(invalidRequestMessage);
                    const JSONValue wire = JSONValue::from(params);
                    // The body gets both forms: the wire value for decoding into a typed request,
                    // and the raw parameters for what the decoded request does not carry, such as
                    // member order.
                    if (!schemas_.accepts(wire, definition)) throw MeetingSpeakersError(invalidRequestMessage);
                    return CoreMethodResult(body(wire, params));
                });
            });
        } catch (...) {
            // Reached when the call could not be handed to a thread, so the caller still gets an
            // answer.
            reply->fail(std::current_exception());
        }
    });
}

std::vector<CoreMethod> SpeakersHandler::methods() {
    const auto recordResult = [](JSValue record) { return JSValue::obj({{"record", std::move(record)}}); };
    std::vector<CoreMethod> methods;
    methods.push_back(method("speakers.readiness", "",
                             [this](const JSONValue&, const JSValue&) { return runtime_->availability().json(); }));
    // Returns the record as the store gives it. Unlike `speakers.get`, it does not retire orphaned
    // attempts and does not name the active one.
    methods.push_back(
        method("speakers.read", "SpeakersGetRequest",
               decoding<SpeakersGetRequest>([this, recordResult](const SpeakersGetRequest& request, const JSValue&) {
                   const auto speakers = store(rootOf(request.root));
                   return recordResult(speakers->get(identifierOf(request.meetingId)));
               })));
    methods.push_back(method("speakers.get", "SpeakersGetRequest",
                             decoding<SpeakersGetRequest>([this](const SpeakersGetRequest& request, const JSValue&) {
                                 const std::string& root = rootOf(request.root);
                                 auto [value, activeId] = record(root, identifierOf(request.meetingId));
                                 return JSValue::obj(
                                     {{"record", std::move(value)},
                                      {"activeAttemptId", activeId ? JSValue(*activeId) : JSValue(nullptr)}});
                             })));
    methods.push_back(
        method("speakers.begin", "SpeakersBeginRequest",
               decoding<SpeakersBeginRequest>([this](const SpeakersBeginRequest& begun, const JSValue& params) {
                   // The ids are checked before a store is opened or a job is built, so a
                   // malformed request leaves nothing behind.
                   const std::string jobId = identifierOf(begun.jobId);
                   SpeakerJobRequest request;
                   request.meetingId = identifierOf(begun.meetingId);
                   request.transcriptRevisionId = optionalIdentifierOf(begun.transcriptRevisionId);
                   request.retryOf = optionalIdentifierOf(begun.retryOf);
                   // The cleanup choice is read as the playback area reads it.
                   try {
                       request.cleanup = PlaybackHandler::cleanup(params["cleanup"]);
                   } catch (...) {
                       throw MeetingSpeakersError(invalidRequestMessage);
                   }
                   // The root is checked before the playback store so a relative root
                   // reads as this area's refusal.
                   const std::string& root = rootOf(begun.root);
                   auto audio = asSpeakersError([&] { return playback_->store(params); });
                   // Copied first because `request` is moved into `begin` on the next line, and
                   // the answer still needs the id.
                   const std::string meetingId = request.meetingId;
                   // Returns once the job has been started, not when it ends. The outcome reaches
                   // the client through the hand-off and end notifications.
                   begin(root, std::move(audio), jobId, std::move(request), std::nullopt);
                   return JSValue::obj({{"jobId", JSValue(jobId)}, {"meetingId", JSValue(meetingId)}});
               })));
    methods.push_back(
        method("speakers.cancel", "SpeakersCancelRequest",
               decoding<SpeakersCancelRequest>([this](const SpeakersCancelRequest& request, const JSValue&) {
                   // The id is only compared, not checked as a UUID: an unknown, malformed or
                   // already finished id matches no job and gets the same empty answer.
                   const std::string& jobId = request.jobId;
                   std::shared_ptr<MeetingSpeakersJob> job;
                   {
                       MutexLock guard(lock_);
                       // The shared pointer keeps the job alive after the lock is released.
                       // Cancelling and waiting must happen without the lock, because the job's
                       // end needs it to clear the active slot.
                       if (active_ && active_->id() == jobId) job = active_;
                   }
                   if (job) {
                       job->cancel();
                       // The wait is bounded and its outcome is not reported, so an empty answer
                       // does not prove that the job has ended.
                       awaitEnd(*job, waits_.call);
                   }
                   return JSValue(JSObject{});
               })));
    methods.push_back(method("speakers.stopPreparation", "", [this](const JSONValue&, const JSValue&) {
        if (const auto job = active()) {
            // A job past its hand-off ignores the stop and keeps running.
            if (job->stopPreparation()) awaitEnd(*job, waits_.call);
        }
        return JSValue(JSObject{});
    }));
    methods.push_back(method("speakers.updateLabel", "SpeakersUpdateLabelRequest",
                             decoding<SpeakersUpdateLabelRequest>(
                                 [this, recordResult](const SpeakersUpdateLabelRequest& request, const JSValue&) {
                                     const std::string& meetingId = identifierOf(request.meetingId);
                                     const std::string& attemptId = identifierOf(request.attemptId);
                                     const double version = request.expectedLabelVersion;
                                     // The wire number is a double, so values that are no version
                                     // count are refused here: -1 by the first test, 1.5 by the
                                     // second.
                                     if (version < 0 || !JSNumber::isSafeInteger(version)) {
                                         throw MeetingSpeakersError(MeetingSpeakersStore::invalidLabelMessage);
                                     }
                                     const auto speakers = store(rootOf(request.root));
                                     return recordResult(speakers->updateLabel(
                                         meetingId, JSValue(version), JSValue(attemptId), JSValue(request.speakerId),
                                         JSValue(request.label), JSText::iso(environment_.nowMs())));
                                 })));
    methods.push_back(method(
        "speakers.updateCorrection", "SpeakersUpdateCorrectionRequest",
        decoding<SpeakersUpdateCorrectionRequest>(
            [this, recordResult](const SpeakersUpdateCorrectionRequest& request, const JSValue& params) {
                const std::string& meetingId = identifierOf(request.meetingId);
                const auto speakers = store(rootOf(request.root));
                // The correction keeps its members' order, which the record's wire value drops.
                return recordResult(speakers->updateCorrection(meetingId, JSValue(request.expectedVersion),
                                                               JSValue(request.expectedLabelVersion),
                                                               params.memberOrNull("correction"), request.reset));
            })));
    return methods;
}

// Finds or makes the store for a root. The cache is looked up under the lock, the library is asked
// without it, and the result is then offered to the cache under the lock again.
std::shared_ptr<MeetingSpeakersStore> SpeakersHandler::store(std::string_view root) {
    if (root.empty() || root.front() != '/') throw MeetingSpeakersError(absoluteRootMessage);
    {
        MutexLock guard(lock_);
        if (auto found = stores_.find(root)) return found;
    }
    const std::string key(root);
    auto library = asSpeakersError([&] { return library_->store(key); });
    auto made = std::make_shared<MeetingSpeakersStore>(key, *fileSystem_, std::move(library), environment_.makeID);
    MutexLock guard(lock_);
    // Two first calls may race: the store kept first wins.
    return stores_.keep(key, std::move(made));
}

// Reads a meeting's record after retiring attempts left behind by jobs that no longer run, and
// adds the id of the active job if it belongs to this meeting.
std::pair<JSValue, std::optional<std::string>> SpeakersHandler::record(std::string_view root,
                                                                       const std::string& meetingId) {
    const auto speakers = store(root);
    const std::int64_t now = environment_.nowMs();
    // Asked as the record is judged, not before it is read: a job that starts
    // in between has written its attempt by then, and is no stray.
    const auto running = [this]() -> std::optional<std::string> {
        MutexLock guard(lock_);
        if (active_) return active_->id();
        return std::nullopt;
    };
    // `running` takes the lock itself, so this call must be made with the lock free.
    JSValue value = MeetingSpeakersJob::retireOrphans(*speakers, meetingId, now, running);
    MutexLock guard(lock_);
    std::optional<std::string> activeId;
    // The job may belong to another meeting. With a job active for meeting A, a request for
    // meeting B gets no active id, although `running` reported that job above.
    if (active_ && active_->request().meetingId == meetingId) activeId = active_->id();
    return {std::move(value), std::move(activeId)};
}

// Builds the job, claims the single active slot and starts it. Opening the stores comes first, so
// a failure there leaves the slot untouched. `observer` is empty for a job begun by the client and
// set when another part of the core wants to follow it.
void SpeakersHandler::begin(const std::string& root, std::shared_ptr<MeetingAudioStore> audio, const std::string& jobId,
                            SpeakerJobRequest request, std::optional<SpeakerJobObserver> observer) {
    SpeakerJobContext context;
    context.library = asSpeakersError([&] { return library_->store(root); });
    context.store = store(root);
    context.audio = std::move(audio);
    context.runtime = runtime_;
    context.fileSystem = fileSystem_;
    context.runner = environment_.runner;
    context.converter = environment_.converter;
    context.opus = environment_.opus;
    context.scratchDirectory = environment_.scratchDirectory;
    context.nowMs = environment_.nowMs;
    context.makeID = environment_.makeID;

    // The handler owns the job through `active_` and the job owns these callbacks, so a shared
    // pointer here would form a cycle. The handler must itself be held by a shared pointer, or the
    // weak one is empty from the start.
    std::weak_ptr<SpeakersHandler> weak = weak_from_this();
    auto job = std::make_shared<MeetingSpeakersJob>(
        jobId, std::move(request), std::move(context), timeoutSeconds_,
        // The starter hears first: a client told of the hand-off or the end
        // finds the leases the starter held for the job already released.
        [weak, observer](MeetingSpeakersJob& job) {
            if (observer && observer->handedOff) observer->handedOff();
            if (const auto handler = weak.lock()) handler->send("speakers.handedOff", job, nullptr);
        },
        [weak, observer, root](MeetingSpeakersJob& job, const std::optional<JSValue>& attempt) {
            const auto handler = weak.lock();
            if (handler)
                handler->ended(job, root, attempt, observer);
            else if (observer && observer->ended)
                observer->ended(attempt);
        },
        timeoutMessage_);
    {
        MutexLock guard(lock_);
        // The checks and the claim share one locked section, so of two simultaneous calls one
        // takes the slot and the other is refused as running.
        if (closed_) throw MeetingSpeakersError(closedMessage);
        if (active_) throw MeetingSpeakersError(runningMessage);
        // The starter's last chance to refuse: if it throws, the slot is still empty and the job
        // never begins. It runs under this handler's lock, so it must not call back into anything
        // that takes that lock, and a starter must not hold its own lock while it calls the
        // handler.
        if (observer && observer->proceed) observer->proceed();
        active_ = job;
    }
    // Started after the lock is released, because the job's end callback takes the same lock.
    job->begin();
}

// Handles a job's end in a fixed order: free the slot, pass a present attempt to the published
// callback, tell the starter, then notify the client. By the time the client hears, a new job can
// already be accepted.
void SpeakersHandler::ended(MeetingSpeakersJob& job, const std::string& root, const std::optional<JSValue>& attempt,
                            const std::optional<SpeakerJobObserver>& observer) {
    Published published;
    {
        MutexLock guard(lock_);
        // This may drop the handler's reference while `job` is still used below, so the caller
        // must keep the job alive until this returns.
        if (active_.get() == &job) active_.reset();
        // Copied so that it can be called without the lock, even if `setPublished` replaces it
        // meanwhile.
        published = published_;
        // Raised in the same locked section that clears the slot. Shutdown therefore sees either
        // an active job or a pending announcement, with no gap in which it would see neither.
        ++announcing_;
    }
    // Shutdown waits for the announcement too: the output may not outlive it.
    CoreReleaseGuard announced("speakers_announce_release_failed", "ending a speaker job's announcement", [&] {
        MutexLock guard(lock_);
        --announcing_;
        announced_.notify_all();
    });
    if (published && attempt) published(root, job.request().meetingId, *attempt);
    try {
        if (observer && observer->ended) observer->ended(attempt);
    } catch (...) {
        // The starter's failure is its own: the end is still announced.
        CoreLog::log("core_callback_failed", "error");
    }
    send("speakers.ended", job, &attempt);
}

// A null `attempt` pointer leaves the member out, as for a hand-off. A pointer to an empty
// optional sends the member with a default value, so an end without an attempt can be told from a
// hand-off by its parameters as well.
void SpeakersHandler::send(const char* method, const MeetingSpeakersJob& job, const std::optional<JSValue>* attempt) {
    // Sending is best effort: an exception stops here, so it cannot disturb the job's callback or
    // the bookkeeping around it.
    try {
        JSONValue::Object params{{"jobId", JSONValue(job.id())}, {"meetingId", JSONValue(job.request().meetingId)}};
        if (attempt != nullptr) params.insert_or_assign("attempt", *attempt ? JSONValue::from(**attempt) : JSONValue());
        output_.send(CoreNotification{method, JSONValue(std::move(params))});
    } catch (...) {
    }
}

// Applies to jobs that end from now on. An end that has already copied the earlier callback still
// calls that one.
void SpeakersHandler::setPublished(Published published) {
    MutexLock guard(lock_);
    published_ = std::move(published);
}

// The job may end as soon as the lock is released. The returned pointer keeps the object valid,
// not active.
std::shared_ptr<MeetingSpeakersJob> SpeakersHandler::active() {
    MutexLock guard(lock_);
    return active_;
}

void SpeakersHandler::awaitEnd(MeetingSpeakersJob& job, std::chrono::steady_clock::duration wait) {
    job.waitUntilDone(std::chrono::steady_clock::now() + wait);
}

void SpeakersHandler::shutdown() {
    // One deadline covers both waits below. With a limit of 10 seconds, a job that takes 7 to end
    // leaves 3 for the announcements.
    const auto deadline = std::chrono::steady_clock::now() + waits_.shutdown;
    std::shared_ptr<MeetingSpeakersJob> job;
    {
        MutexLock guard(lock_);
        // Set together with reading the active job, so a later `begin` is refused and an earlier
        // one is seen here and cancelled.
        closed_ = true;
        job = active_;
    }
    if (job) {
        job->cancel();
        job->waitUntilDone(deadline);
    }
    MutexLock guard(lock_);
    // The loop checks the count again after each wake-up, since one announcement may finish while
    // another is pending. Passing the deadline ends the wait with the count still above zero.
    while (announcing_ != 0)
        if (guard.waitUntil(announced_, deadline) == std::cv_status::timeout) break;
}

}  // namespace orvane
