/*
 * Serves the analysisJobs requests: each call is checked and run on a thread from calls_, and its
 * result or a mapped error goes out through the reply. An open request builds a queue for a
 * library root in makeQueue(), joining a store, preferences, a jobs runtime and a dispatcher. The
 * other queue requests find it by root, act on its jobs and, where work may have become runnable,
 * kick the dispatcher, whose lanes call back into MeetingAnalysisJobs::start. Settled jobs come
 * back through publish(), which refreshes the transcript and tells the output. shutdown() closes
 * the queues against one shared deadline, and the destructor waits for whatever outlived it.
 */
#include "CoreDomain/Jobs/MeetingAnalysisJobsHandler.hpp"
#include "CoreDomain/Errors/CoreBusy.hpp"
#include "CoreDomain/Jobs/AnalysisPreferencesStore.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/Ports/CorePath.hpp"

#include <algorithm>
#include <utility>

#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Server/CoreServer.hpp"
#include "CoreDomain/Jobs/AnalysisJobDomain.hpp"
#include "CoreDomain/Jobs/CoreAnalysisJobAppleServices.hpp"
#include "CoreDomain/Jobs/CoreAnalysisJobSpeakers.hpp"
#include "CoreDomain/Jobs/NativeMeetingTitlesProvider.hpp"
#include "CoreDomain/Work/WorkBox.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {}  // namespace

// Turns a caught failure into one that may be shown to the caller. Only a MeetingAnalysisJobsError
// with a short, plain message passes unchanged; everything else becomes genericMessage, so paths
// or internal details in other errors do not leave the process.
std::exception_ptr MeetingAnalysisJobsHandler::mapped(std::exception_ptr failure) {
    try {
        // This clause has to stand before the CoreRPCFailure one: MeetingAnalysisJobsError derives
        // from it, and the base clause would otherwise catch it and lose its message.
        std::rethrow_exception(failure);
    } catch (const MeetingAnalysisJobsError& error) {
        const std::string& message = error.message();
        // A message exactly maximumMessageLength long still passes. One that is longer, or holds a
        // control character or line break, leaves the try block without returning and reaches the
        // generic error at the end.
        if (JSText::length(message) <= static_cast<std::int64_t>(MeetingAnalysisJobsHandler::maximumMessageLength) &&
            !JSText::hasControlFormatOrBreak(message))
            return failure;
    } catch (const CoreRPCFailure&) {
        // A store's own error: its boundary has logged it.
    } catch (...) {
        // Failures that are not CoreRPCFailure have not been logged by a store's boundary, so this
        // is where they leave a trace before the generic text replaces them.
        CoreBoundaryLog::caught("analysis_jobs_call_failed", "answering an analysis jobs request");
    }
    return std::make_exception_ptr(MeetingAnalysisJobsError(MeetingAnalysisJobsHandler::genericMessage));
}

// Builds the handler under a shared_ptr before anything else, because the recording hook,
// rootMethod() and makeQueue() all take weak pointers to it, and none could be had inside the
// constructor.
std::shared_ptr<MeetingAnalysisJobsHandler> MeetingAnalysisJobsHandler::make(Parts parts, CoreOutput& output) {
    auto handler = std::make_shared<MeetingAnalysisJobsHandler>(std::move(parts), output);
    if (handler->p_.work) {
        // The hook holds the handler weakly, so the registration does not keep it alive, and a
        // recording that starts after its end finds nothing to prepare.
        std::weak_ptr<MeetingAnalysisJobsHandler> weak = handler;
        handler->stopPreparing_ = handler->p_.work->onPrepareForRecording([weak] {
            if (const auto self = weak.lock()) self->prepareForRecording();
        });
    }
    return handler;
}

MeetingAnalysisJobsHandler::MeetingAnalysisJobsHandler(Parts parts, CoreOutput& output)
    : p_(std::move(parts)),
      output_(output),
      calls_(std::make_shared<CallThreads>("orvane.analysis-jobs.request", requestStackBytes)) {
    // Defaults are filled in here, before any queue exists, because makeQueue() copies both
    // functions into the stores, the jobs and the dispatcher of each queue.
    if (!p_.nowISO) p_.nowISO = [] { return JSText::iso(JSText::nowMs()); };
    if (!p_.environment.makeID) p_.environment.makeID = makeUUID;
}

// Tears down in dependency order: first the recording hook, so no new preparation starts, then the
// request threads, which use this object through a raw pointer, then the queues that shutdown()
// could not settle in time.
MeetingAnalysisJobsHandler::~MeetingAnalysisJobsHandler() {
    stopPreparing_();
    // Unbounded: the calls use this handler, which only a test frees; the
    // process never does, and shutdown() bounds its close.
    calls_->joinAll();
    std::vector<std::shared_ptr<Queue>> unsettled;
    {
        // The list is swapped out under the lock and waited on after it is released, so
        // unsettledLock_ is not held through a wait with no time limit.
        MutexLock guard(unsettledLock_);
        unsettled.swap(unsettled_);
    }
    // Unbounded as well: the lanes send through output_.
    for (const auto& queue : unsettled) queue->jobs->awaitClosed();
}

// --- requests ---

template <class Request>
CoreMethod MeetingAnalysisJobsHandler::rootMethod(std::string name, std::string definition, Body<Request> body) {
    // Wraps a body into an ordered method that answers from a calls_ thread. The checks run from
    // cheap to specific: the parameters are an object, they match the named schema, they decode,
    // and the root is an acceptable folder. The body runs only after all four, so it can rely on
    // request.root.
    std::weak_ptr<MeetingAnalysisJobsHandler> weak = weak_from_this();
    return CoreMethod::ordered(std::move(name), [this, definition = std::move(definition), body = std::move(body)](
                                                    JSValue params, std::shared_ptr<CoreReply> reply) {
        // The outer try covers only the start of the thread; failures of the call itself are
        // caught inside the thread. Both paths answer the reply, so a call that could not start
        // still gets an error.
        try {
            calls_->start([this, definition, body, params = std::move(params), reply] {
                try {
                    // The object belongs to the params moved into this closure, so the pointer
                    // stays valid while the body reads members the decoded request does not carry.
                    const JSObject* object = params.object();
                    if (!object) throw MeetingAnalysisJobsError(genericMessage);
                    const JSONValue wire = JSONValue::from(params);
                    if (!schemas_.accepts(wire, definition)) throw MeetingAnalysisJobsError(genericMessage);
                    const Request request = Request::decode(wire);
                    if (const char* refusal = CorePath::folderRefusal(request.root, MeetingAudioStore::rootNotAbsolute))
                        throw MeetingAnalysisJobsError(refusal);
                    reply->succeed(CoreMethodResult(body(request, *object)));
                } catch (...) {
                    reply->fail(mapped(std::current_exception()));
                }
            });
        } catch (const CoreBusy& busy) {
            // Passed on without mapped(), which would turn it into the generic message and hide
            // from the caller that the refusal is about load.
            reply->fail(busy);
        } catch (...) {
            reply->fail(mapped(std::current_exception()));
        }
    });
}

template <class Request>
CoreMethod MeetingAnalysisJobsHandler::method(std::string name, std::string definition, QueueBody<Request> body) {
    // Adds the queue lookup to rootMethod(). The lookup happens when the call runs, not when the
    // method is registered, and the shared pointer held in found keeps the queue alive to the end
    // of the body even if a close request removes it meanwhile.
    return rootMethod<Request>(std::move(name), std::move(definition),
                               [this, body = std::move(body)](const Request& request, const JSObject& params) {
                                   const auto found = queue(request.root);
                                   return body(*found, request, params);
                               });
}

// For requests, where a root without an open queue is an error the user sees. queueOf() is the
// form for callers that accept a null.
std::shared_ptr<MeetingAnalysisJobsHandler::Queue> MeetingAnalysisJobsHandler::queue(const std::string& root) {
    if (auto found = queues_.find(root)) return found;
    throw MeetingAnalysisJobsError(MeetingAnalysisJobs::stoppedMessage);
}

std::shared_ptr<MeetingAnalysisJobsHandler::Queue> MeetingAnalysisJobsHandler::queueOf(const std::string& root) {
    return queues_.find(root);
}

// Checks the id and puts it in lower case, so two spellings of one meeting name the same record:
// an id ending in 00AF and one ending in 00af both come out ending in 00af. Anything that is not a
// UUID throws.
std::string MeetingAnalysisJobsHandler::meetingId(const std::string& id) {
    if (!JSText::isUUID(id)) throw MeetingAnalysisJobsError(MeetingAnalysisJobs::identityInvalidMessage);
    return JSText::toLowerCase(id);
}

// Builds the method table. The bodies capture this as a raw pointer, which holds because the
// destructor joins the request threads. Bodies that need the inner request in full read it from
// the raw params, since the decoded type serves mainly to check the shape.
std::vector<CoreMethod> MeetingAnalysisJobsHandler::methods() {
    const JSValue empty{JSObject{}};
    const auto job = [](const char* key, JSValue value) { return JSValue::obj({{key, std::move(value)}}); };
    // Answers {"warning": text} when there is something to report and an empty object otherwise,
    // so a caller tests for the key rather than for a null.
    const auto warning = [](const std::optional<std::string>& text) {
        return text ? JSValue::obj({{"warning", JSValue(*text)}}) : JSValue(JSObject{});
    };
    std::vector<CoreMethod> out;
    // Registered through rootMethod() because the queue does not exist yet; method() would refuse
    // the call as stopped.
    out.push_back(rootMethod<AnalysisJobsOpenRequest>(
        "analysisJobs.open", "AnalysisJobsOpenRequest",
        [this, empty](const AnalysisJobsOpenRequest& request, const JSObject& params) {
            open(request, params);
            return empty;
        }));
    out.push_back(method<AnalysisJobsRootRequest>("analysisJobs.initialize", "AnalysisJobsRootRequest",
                                                  [empty](Queue& q, const AnalysisJobsRootRequest&, const JSObject&) {
                                                      // Waits for the jobs to be ready before waking the
                                                      // dispatcher, so the answer also tells the caller
                                                      // that readiness has been reached.
                                                      q.jobs->waitUntilReady();
                                                      q.dispatcher->kick();
                                                      return empty;
                                                  }));
    out.push_back(
        rootMethod<AnalysisJobsRootRequest>("analysisJobs.close", "AnalysisJobsRootRequest",
                                            [this, empty](const AnalysisJobsRootRequest& request, const JSObject&) {
                                                // Taken out of the table first and closed after, so
                                                // later requests no longer find a queue that is
                                                // going down. Closing a root with no open queue is
                                                // not an error and gets the same empty answer.
                                                if (const auto removed = queues_.remove(request.root))
                                                    closeQueue(removed);
                                                return empty;
                                            }));
    out.push_back(method<AnalysisJobsRootRequest>("analysisJobs.getPreferences", "AnalysisJobsRootRequest",
                                                  [job](Queue& q, const AnalysisJobsRootRequest&, const JSObject&) {
                                                      // Whatever goes wrong while reading becomes one
                                                      // sentence fit for the user. Left alone, a store's
                                                      // own error would be reduced by mapped() to the
                                                      // generic message.
                                                      try {
                                                          return job("preferences", q.preferences->get());
                                                      } catch (...) {
                                                          throw MeetingAnalysisJobsError(preferencesUnreadableMessage);
                                                      }
                                                  }));
    out.push_back(method<AnalysisJobsPreferencesRequest>(
        "analysisJobs.savePreferences", "AnalysisJobsPreferencesRequest",
        [job](Queue& q, const AnalysisJobsPreferencesRequest&, const JSObject& params) {
            return job("preferences",
                       q.jobs->savePreferences(JSValue::copyOf(params.get("preferences")).value_or(JSValue())));
        }));
    out.push_back(method<AnalysisJobsRequest>(
        "analysisJobs.list", "AnalysisJobsRequest",
        [job](Queue& q, const AnalysisJobsRequest&, const JSObject& params) {
            JSValue::Array jobs;
            // A missing request lists with an empty object, that is, with no criteria given; the
            // changing methods below pass a default JSValue instead and leave its judgement to the
            // jobs.
            for (JSValue& listed : q.jobs->list(JSValue::copyOf(params.get("request")).value_or(JSValue(JSObject{}))))
                jobs.push_back(std::move(listed));
            return job("jobs", JSValue(std::move(jobs)));
        }));
    out.push_back(method<AnalysisJobsMeetingRequest>(
        "analysisJobs.hasPendingWork", "AnalysisJobsMeetingRequest",
        [job](Queue& q, const AnalysisJobsMeetingRequest& request, const JSObject&) {
            return job("pending", JSValue(q.jobs->hasPendingMeetingWork(request.meetingId)));
        }));
    out.push_back(method<AnalysisJobsRequest>("analysisJobs.enqueue", "AnalysisJobsRequest",
                                              [job](Queue& q, const AnalysisJobsRequest&, const JSObject& params) {
                                                  JSValue made = q.jobs->enqueue(
                                                      JSValue::copyOf(params.get("request")).value_or(JSValue()));
                                                  // Woken only after enqueue has returned. If it
                                                  // throws, the kick is skipped and the caller gets
                                                  // the error.
                                                  q.dispatcher->kick();
                                                  return job("job", std::move(made));
                                              }));
    out.push_back(method<AnalysisJobsRequest>("analysisJobs.prepareTranscript", "AnalysisJobsRequest",
                                              [job](Queue& q, const AnalysisJobsRequest&, const JSObject& params) {
                                                  std::optional<JSValue> made = q.jobs->prepareTranscript(
                                                      JSValue::copyOf(params.get("request")).value_or(JSValue()));
                                                  q.dispatcher->kick();
                                                  // The jobs may have nothing to prepare. The key job
                                                  // is still present then, holding a default JSValue,
                                                  // so the answer keeps its shape.
                                                  return job("job", made ? std::move(*made) : JSValue());
                                              }));
    // A method that hands the inner request to one change of the jobs, wakes
    // the dispatcher and answers the job.
    const auto changing = [&](const char* name, JSValue (MeetingAnalysisJobs::*change)(const JSValue&)) {
        // The member pointer and the job helper are captured by value because the stored body
        // outlives this function, while the enclosing lambda may use references as it is called
        // only here.
        out.push_back(method<AnalysisJobsRequest>(
            name, "AnalysisJobsRequest", [job, change](Queue& q, const AnalysisJobsRequest&, const JSObject& params) {
                JSValue made = ((*q.jobs).*change)(JSValue::copyOf(params.get("request")).value_or(JSValue()));
                q.dispatcher->kick();
                return job("job", std::move(made));
            }));
    };
    changing("analysisJobs.retry", &MeetingAnalysisJobs::retry);
    changing("analysisJobs.run", &MeetingAnalysisJobs::run);
    changing("analysisJobs.cancel", &MeetingAnalysisJobs::cancel);
    out.push_back(method<AnalysisJobsRecordingChoiceRequest>(
        "analysisJobs.recordingChoice", "AnalysisJobsRecordingChoiceRequest",
        [job](Queue& q, const AnalysisJobsRecordingChoiceRequest&, const JSObject& params) {
            // An absent override and a given one stay distinct: {} passes nullopt, while
            // {"override": false} passes an optional that holds false. A null that was sent also
            // counts as given.
            const JSValue* override = params.get("override");
            return job("analyze",
                       JSValue(q.jobs->recordingChoice(override ? std::optional<JSValue>(*override) : std::nullopt)));
        }));
    out.push_back(method<AnalysisJobsMeetingRequest>(
        "analysisJobs.enrollRecording", "AnalysisJobsMeetingRequest",
        [empty](Queue& q, const AnalysisJobsMeetingRequest& request, const JSObject&) {
            q.jobs->enrollRecording(meetingId(request.meetingId));
            return empty;
        }));
    out.push_back(method<AnalysisJobsArtifactRequest>(
        "analysisJobs.finishRecording", "AnalysisJobsArtifactRequest",
        [warning](Queue& q, const AnalysisJobsArtifactRequest&, const JSObject& params) {
            const auto text = q.jobs->finishRecording(JSValue::copyOf(params.get("artifact")).value_or(JSValue()));
            q.dispatcher->kick();
            return warning(text);
        }));
    out.push_back(method<AnalysisJobsMeetingRequest>(
        "analysisJobs.interruptRecording", "AnalysisJobsMeetingRequest",
        [empty](Queue& q, const AnalysisJobsMeetingRequest& request, const JSObject&) {
            q.jobs->interruptRecording(meetingId(request.meetingId));
            return empty;
        }));
    out.push_back(method<AnalysisJobsMeetingRequest>(
        "analysisJobs.enrollTitleRecording", "AnalysisJobsMeetingRequest",
        [empty](Queue& q, const AnalysisJobsMeetingRequest& request, const JSObject&) {
            // The id is checked before titles are looked at, so a malformed id is refused even in
            // a queue opened without them; a valid one then gets an empty answer and nothing is
            // stored.
            const std::string id = meetingId(request.meetingId);
            if (q.titleJobs) {
                // The wait comes before the folder lock is taken, so other users of the store's
                // folder are not held up while the jobs get ready.
                q.jobs->waitUntilReady();
                MutexLock guard(q.store->folder().lock);
                q.store->createTitleEnrollment(id);
            }
            return empty;
        }));
    out.push_back(method<AnalysisJobsArtifactRequest>(
        "analysisJobs.finishTitleRecording", "AnalysisJobsArtifactRequest",
        [warning](Queue& q, const AnalysisJobsArtifactRequest&, const JSObject& params) {
            std::optional<std::string> text;
            // Without title jobs the text stays empty and the answer is {}, yet the dispatcher is
            // kicked either way.
            if (q.titleJobs) {
                q.jobs->waitUntilReady();
                text = q.titleJobs->finishRecording(JSValue::copyOf(params.get("artifact")).value_or(JSValue()));
            }
            q.dispatcher->kick();
            return warning(text);
        }));
    out.push_back(method<AnalysisJobsMeetingRequest>(
        "analysisJobs.interruptTitleRecording", "AnalysisJobsMeetingRequest",
        [empty](Queue& q, const AnalysisJobsMeetingRequest& request, const JSObject&) {
            const std::string id = meetingId(request.meetingId);
            if (q.titleJobs) {
                q.jobs->waitUntilReady();
                q.titleJobs->interruptRecording(id);
            }
            return empty;
        }));
    out.push_back(
        method<AnalysisJobsMeetingRequest>("analysisJobs.suggestTitle", "AnalysisJobsMeetingRequest",
                                           [job](Queue& q, const AnalysisJobsMeetingRequest& request, const JSObject&) {
                                               JSValue result = q.jobs->suggestTitle(meetingId(request.meetingId));
                                               q.dispatcher->kick();
                                               return job("result", std::move(result));
                                           }));
    return out;
}

// --- queues ---

std::shared_ptr<MeetingAnalysisJobsHandler::Queue> MeetingAnalysisJobsHandler::open(
    const AnalysisJobsOpenRequest& request, const JSObject& params) {
    const std::string& root = request.root;
    const std::string& settings = request.settingsDirectory;
    // The audio store's members as the caller ordered them: the playback
    // store is opened from this object and an open queue is matched by it.
    const JSValue* audioValue = params.get("audio");
    const JSObject audio = audioValue && audioValue->object() ? *audioValue->object() : JSObject();
    // Refused before any queue or store is made, as the brief queue does.
    if (const char* refusal = CorePath::folderRefusal(settings, AnalysisPreferencesStore::directoryMessage))
        throw MeetingAnalysisJobsError(refusal);
    if (const char* refusal = MeetingAudioStore::strayFolder(JSValue(audio))) throw MeetingAnalysisJobsError(refusal);
    const bool titles = request.titles;

    // An open queue is reused only if settings folder, audio object and titles flag all agree.
    // Opening the same root again with titles switched from false to true is therefore refused
    // with otherSettingsMessage rather than changing the running queue.
    const auto same = [&](const Queue& existing) {
        return existing.settingsDirectory == settings && JSValue(existing.audio) == JSValue(audio) &&
               existing.titles == titles;
    };
    return queues_.open(
        root, same, [&] { return makeQueue(root, settings, audio, titles); }, closeQueue,
        [](LibraryQueues<Queue>::Refusal refusal) {
            using Refusal = LibraryQueues<Queue>::Refusal;
            return MeetingAnalysisJobsError(refusal == Refusal::otherSettings ? otherSettingsMessage
                                            : refusal == Refusal::full        ? tooManyQueuesMessage
                                                                              : MeetingAnalysisJobs::stoppedMessage);
        });
}

// The dispatcher closes before the jobs, the same order as in shutdown(), so that the part which
// starts lanes goes down ahead of the runtime they run on.
void MeetingAnalysisJobsHandler::closeQueue(const std::shared_ptr<Queue>& queue) {
    queue->dispatcher->close();
    queue->jobs->close();
}

// If standIns contains "titles", the title provider sees this fixed platform whatever the
// environment reports; otherwise it sees the environment's own.
AnalysisPlatform MeetingAnalysisJobsHandler::titlePlatform() const {
    return p_.environment.standIns.contains("titles") ? AnalysisPlatform{true, 25, true} : p_.environment.platform;
}

// Wires one queue. The order matters: the jobs need notify, notify needs the dispatcher, and the
// dispatcher needs the jobs. The box breaks that circle by being captured empty and filled in the
// last step.
std::shared_ptr<MeetingAnalysisJobsHandler::Queue> MeetingAnalysisJobsHandler::makeQueue(
    const std::string& root, const std::string& settingsDirectory, const JSObject& audio, bool titles) {
    auto queue = std::make_shared<Queue>();
    queue->settingsDirectory = settingsDirectory;
    queue->audio = audio;
    queue->titles = titles;
    const auto makeID = p_.environment.makeID;
    queue->store =
        std::make_shared<AnalysisJobStore>(settingsDirectory, root, *p_.fileSystem, p_.processes, makeID, p_.nowISO);
    queue->preferences = std::make_shared<AnalysisPreferencesStore>(settingsDirectory, *p_.fileSystem, makeID);
    const auto library = p_.library->store(root);

    auto box = std::make_shared<WorkBox<std::shared_ptr<QueueDispatcher>>>();
    CoreOutput* output = &output_;
    auto notify = [box, output](const std::string& name, const JSObject& params) {
        // The two dispatch notices are internal: with a string token they go to the dispatcher and
        // are not sent to the output. With no token, or one of another type, they are sent like
        // the rest.
        const JSValue* token = params.get("token");
        if ((name == "analysisJobs.dispatchEnded" || name == "analysisJobs.dispatchAudioReleased") && token &&
            token->string()) {
            const auto dispatcher = box->get();
            // Until the box is set there is no dispatcher to tell, and the notice is dropped.
            if (!dispatcher) return;
            if (name == "analysisJobs.dispatchEnded")
                dispatcher->ended(*token->string());
            else
                dispatcher->audioReleased(*token->string());
            return;
        }
        // A notification that cannot be converted or sent must not fail the job that raised it, so
        // the error ends here.
        try {
            output->send(CoreNotification{name, JSONValue::from(JSValue(params))});
        } catch (...) {
        }
    };

    if (titles) {
        std::shared_ptr<const MeetingTitleProvider> provider = p_.titleProvider;
        if (!provider) provider = std::make_shared<NativeMeetingTitlesProvider>(p_.environment, titlePlatform());
        queue->titleJobs = std::make_shared<MeetingTitleJobs>(
            queue->store, library, provider, p_.nowISO,
            [notify, root](const std::string& meetingId) {
                notify("analysisJobs.titleApplied",
                       JSObject{{"root", JSValue(root)}, {"meetingId", JSValue(meetingId)}});
            },
            [notify, root](const std::string& meetingId, const std::string& attemptId, const std::string& status) {
                notify("analysisJobs.titleFinished", JSObject{{"root", JSValue(root)},
                                                              {"meetingId", JSValue(meetingId)},
                                                              {"attemptId", JSValue(attemptId)},
                                                              {"status", JSValue(status)}});
            });
    }

    const auto analysisServices = p_.analysisServices;
    // The services are looked up when the jobs ask for them, not while the queue is being built. A
    // handler made without analysisServices yields null here.
    auto apple = std::make_shared<CoreAnalysisJobAppleServices>(
        [analysisServices, root] { return analysisServices ? analysisServices->services(root) : nullptr; });
    const auto playback = p_.playback;
    const JSValue audioParams(audio);
    // Opening the playback store is likewise put off until it is needed, so opening a queue does
    // not depend on it. The lambda owns copies and does not refer to the handler.
    CoreAnalysisJobSpeakers::AudioSource audioSource = [playback, audioParams] { return playback->store(audioParams); };
    const auto speakersService = p_.speakersService;
    auto state = [audioSource, speakersService, root](const std::string& meetingId,
                                                      const std::optional<std::string>& revision) {
        return speakersService->service(root, audioSource()).state(meetingId, revision);
    };
    auto speakers =
        std::make_shared<CoreAnalysisJobSpeakers>(root, p_.speakers, p_.cleanup, audioSource, makeID, std::move(state));

    // Held weakly because the handler owns the queues and the queues own the jobs; a strong
    // pointer in settled would close a cycle that keeps all of them alive. A job that settles
    // after the handler's end is not published.
    std::weak_ptr<MeetingAnalysisJobsHandler> weak = weak_from_this();
    MeetingAnalysisJobs::Dependencies d;
    d.root = root;
    d.store = queue->store;
    d.preferences = queue->preferences;
    d.library = library;
    d.apple = apple;
    d.speakers = speakers;
    d.titles = queue->titleJobs;
    d.nowISO = p_.nowISO;
    d.makeID = makeID;
    d.settled = [weak, root](const JSValue& job) {
        if (const auto self = weak.lock()) self->publish(root, job);
    };
    d.notify = notify;
    queue->jobs = std::make_shared<MeetingAnalysisJobs>(std::move(d));

    // The jobs already reach the dispatcher through notify and the box, so the dispatcher's
    // callbacks hold the jobs weakly; strong pointers both ways would never be freed.
    const std::weak_ptr<MeetingAnalysisJobs> runtime = queue->jobs;
    queue->dispatcher = std::make_shared<QueueDispatcher>(
        p_.work, std::vector<std::string>{"apple", "speakers"}, std::set<std::string>{"speakers"}, "analysis-jobs",
        makeID, 5'000, 30,
        [runtime](bool recording) {
            if (const auto jobs = runtime.lock()) jobs->setRecording(recording);
        },
        [runtime](const std::string& lane, const std::string& token, bool audioLease) {
            return MeetingAnalysisJobs::start(runtime, lane, token, audioLease);
        });
    box->set(queue->dispatcher);
    return queue;
}

// --- publication, hand-off, recording hook, shutdown ---

void MeetingAnalysisJobsHandler::publish(const std::string& root, const JSValue& job) {
    const JSValue* digest = job["transcriptSha256"];
    const JSValue* meeting = job["meetingId"];
    if (!digest || !digest->string() || digest->string()->empty() || !meeting || !meeting->string()) return;
    const JSValue* revisionValue = job["transcriptRevisionId"];
    const std::optional<std::string> revision =
        revisionValue && revisionValue->string() && !revisionValue->string()->empty()
            ? std::optional<std::string>(*revisionValue->string())
            : std::nullopt;
    if (!p_.refresh) return;
    bool republished = false;
    // The job has settled by now, so a failed refresh is logged as a warning and goes no further.
    try {
        republished = p_.refresh(root, *meeting->string(), *digest->string(), revision);
    } catch (...) {
        CoreServer::log("analysis_jobs_publication_failed", "warning");
        return;
    }
    // The output hears of a transcript only if refresh reports that it republished one.
    if (!republished) return;
    try {
        output_.send(CoreNotification{
            "library.transcriptPublished",
            JSONValue(JSONValue::Object{{"root", JSONValue(root)}, {"meetingId", JSONValue(*meeting->string())}})});
    } catch (...) {
    }
}

// The in-process counterpart of the request of the same name. A root with no open queue is skipped
// silently instead of refused, the prepared job is not returned, and an error from the jobs
// reaches the caller because nothing is caught here.
void MeetingAnalysisJobsHandler::prepareTranscript(const std::string& root, const std::string& meetingId,
                                                   const std::optional<std::string>& transcriptRevisionId) {
    const auto found = queueOf(root);
    if (!found) return;
    JSObject request{{"meetingId", JSValue(meetingId)}};
    // The key is left out when there is no revision, so the jobs see a missing member and not an
    // empty one.
    if (transcriptRevisionId) request.set("transcriptRevisionId", JSValue(*transcriptRevisionId));
    found->jobs->prepareTranscript(JSValue(std::move(request)));
    found->dispatcher->kick();
}

// Clears the way for a recording, queue by queue: background preparation is told to stop, the
// speaker claim is interrupted, and only then does it wait for the preparation to end. The caller
// is blocked meanwhile.
void MeetingAnalysisJobsHandler::prepareForRecording() {
    for (const auto& queue : queues_.all()) {
        const auto done = queue->jobs->abortBackgroundPreparation();
        // A failed interruption is dropped so that the wait below still happens and the remaining
        // queues still get their turn.
        try {
            queue->jobs->interruptSpeakerClaim();
        } catch (...) {
        }
        if (done) done->wait();
    }
}

void MeetingAnalysisJobsHandler::shutdown() {
    stopPreparing_();
    // One deadline is fixed up front and shared by all queues and calls. With a shutdownWait of 3
    // seconds, a first queue that takes 2 leaves 1 second for everything after it.
    const auto deadline = std::chrono::steady_clock::now() + p_.shutdownWait;
    for (const auto& queue : queues_.closeAll()) {
        queue->dispatcher->close();
        // A lane still running saves its outcome and then gives the lease back.
        if (!queue->jobs->close(deadline)) {
            MutexLock guard(unsettledLock_);
            // closeAll() has handed the queue over, so this list now keeps it alive while its lane
            // finishes. The destructor waits for it there.
            unsettled_.push_back(queue);
        }
    }
    // A call still running after this answers when it ends, from a closed
    // queue; the destructor joins it. The calls get what is left of the same
    // deadline, to its end.
    calls_->awaitEnded(deadline);
}

}  // namespace orvane
