/*
 * Serves the "assistant.*" calls by checking their parameters, passing them to the installed
 * MeetingAssistantService and turning its outcomes into replies. The methods table is built from a
 * few wrappers that validate, decode and catch, so a body can simply throw. One service at a time
 * is installed; lock_ guards it together with the leases and the manual associations that depend
 * on it. State flows back through sendState, and requests to the shell are answered through
 * "assistant.respond". start installs a fresh service, and without one many calls still give a
 * harmless default answer.
 */
#include "CoreDomain/Calendar/Assistant/AssistantRuntime.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/CalendarOccurrenceIdentity.hpp"
#include "CoreDomain/Calendar/EventKitCalendarError.hpp"
#include "CoreDomain/Threads/CoreThreadBoundary.hpp"
#include "CoreDomain/Shared/RememberedKeys.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

namespace {

using Service = MeetingAssistantService;
using Prefs = MeetingAssistantPreferences;

JSValue emptyObject() { return JSValue(JSObject()); }

JSValue preferencesAnswer(const Prefs& preferences) { return JSValue::obj({{"preferences", preferences.json()}}); }

}  // namespace

// Returns the runtime owned by a shared_ptr from the start. install and manualPrepare call
// weak_from_this, which gives an empty pointer for an object that no shared_ptr owns, and their
// callbacks would then find no runtime.
std::shared_ptr<AssistantRuntime> AssistantRuntime::make(
    std::shared_ptr<MeetingAssistantSettingsStore> store, const std::string& settingsDirectory,
    std::shared_ptr<const CoreFileSystem> fileSystem, std::shared_ptr<LocalCalendarReading> calendar,
    CoreOutput* output, WireSchemaValidator schemas, AssistantDependencies dependencies,
    std::function<std::int64_t()> now, std::function<std::string()> makeID, StoreAssistantSettings::Saved saved) {
    return std::shared_ptr<AssistantRuntime>(new AssistantRuntime(
        std::move(store), settingsDirectory, std::move(fileSystem), std::move(calendar), output, std::move(schemas),
        std::move(dependencies), std::move(now), std::move(makeID), std::move(saved)));
}

// Members are initialized in the order of their declaration in the class, not in the order written
// here. Several arguments are copied or read for one member and moved into another: store goes to
// store_ before settings_ takes it, makeID is copied for requests_ and recording_ before makeID_
// takes it, and the timeouts are read before dependencies_ takes the rest. Reordering the
// declarations could hand an emptied value to one of them.
AssistantRuntime::AssistantRuntime(std::shared_ptr<MeetingAssistantSettingsStore> store,
                                   const std::string& settingsDirectory,
                                   std::shared_ptr<const CoreFileSystem> fileSystem,
                                   std::shared_ptr<LocalCalendarReading> calendar, CoreOutput* output,
                                   WireSchemaValidator schemas, AssistantDependencies dependencies,
                                   std::function<std::int64_t()> now, std::function<std::string()> makeID,
                                   StoreAssistantSettings::Saved saved)
    : store_(store),
      settings_(std::make_shared<StoreAssistantSettings>(std::move(store), saved)),
      calendar_(std::move(calendar)),
      attempts_(std::make_shared<MeetingAutomationStore>(settingsDirectory, std::move(fileSystem))),
      requests_(std::make_shared<CoreMainRequests>(
          "assistant",
          [output](std::string_view method, const JSValue& params) {
              // With no output a request cannot reach the shell, so sending throws at once instead
              // of leaving the caller to wait for an answer.
              if (!output) throw CalendarError(std::string(CoreMainRequests::unanswered), -32000);
              output->send(CoreNotification{std::string(method), JSONValue::from(params)});
          },
          makeID)),
      recording_(std::make_shared<SessionAssistantRecording>(requests_, makeID, dependencies.startTimeout,
                                                             dependencies.prepareTimeout)),
      output_(output),
      schemas_(std::move(schemas)),
      dependencies_(std::move(dependencies)),
      now_(std::move(now)),
      makeID_(std::move(makeID)),
      saved_(std::move(saved)) {}

// --- method builders ---

JSObject AssistantRuntime::checkedParams(const WireSchemaValidator& schemas, const JSValue& params,
                                         const char* definition, JSONValue* wire) {
    // Without a definition a method takes no parameters: null and {} both pass and {"a": 1} is
    // refused. With a definition, null is refused as well, since it falls through to the throw,
    // and an object must satisfy the schema. Arrays and plain values are refused in both cases.
    if (params.isNull()) {
        if (!definition) return JSObject();
    } else if (const JSObject* object = params.object()) {
        if (!definition) {
            if (object->count() == 0) return *object;
        } else {
            JSONValue converted = JSONValue::from(params);
            if (schemas.accepts(converted, definition)) {
                // The converted form is handed out so that typed methods can decode it without
                // converting again. It is filled only on this path; a method without a definition
                // sees its wire value as it was constructed.
                if (wire) *wire = std::move(converted);
                return *object;
            }
        }
    }
    throw CalendarError(invalidParams, -32602);
}

JSObject AssistantRuntime::checked(const JSValue& params, const char* definition, JSONValue* wire) const {
    return checkedParams(schemas_, params, definition, wire);
}

// Every method in the table passes through here. The handler holds a plain this, so the runtime
// has to outlive the methods it gives out. Both the check and the body are caught and answered
// through fail, which is why bodies and decoders may throw instead of replying.
CoreMethod AssistantRuntime::checkedMethod(const char* name, const char* definition, Checked body) {
    return CoreMethod::ordered(
        name, [this, definition, body = std::move(body)](JSValue params, std::shared_ptr<CoreReply> reply) {
            JSObject object;
            JSONValue wire;
            try {
                object = checked(params, definition, &wire);
            } catch (...) {
                fail(reply, std::current_exception());
                return;
            }
            try {
                // The body receives its own copy of the reply pointer, so the reply is still
                // available to the catch below if the body throws.
                body(std::move(object), wire, reply);
            } catch (...) {
                fail(reply, std::current_exception());
            }
        });
}

CoreMethod AssistantRuntime::direct(const char* name, const char* definition, Body body) {
    return checkedMethod(name, definition,
                         [body = std::move(body)](JSObject params, const JSONValue&, std::shared_ptr<CoreReply> reply) {
                             body(std::move(params), std::move(reply));
                         });
}

// For bodies that want the decoded request. Decoding reads the wire value, which is filled only
// when a definition is given, so a definition is required here. An error thrown by decode ends in
// checkedMethod and becomes a failed reply.
template <class Request>
CoreMethod AssistantRuntime::direct(const char* name, const char* definition, Decoded<Request> body) {
    return checkedMethod(
        name, definition,
        [body = std::move(body)](JSObject params, const JSONValue& wire, std::shared_ptr<CoreReply> reply) {
            body(Request::decode(wire), params, std::move(reply));
        });
}

// For work that is finished when the body returns. If the body throws, the success line is not
// reached and checkedMethod answers with the error, so the caller does not get {} for a failed
// call.
CoreMethod AssistantRuntime::now(const char* name, const char* definition, std::function<void(const JSObject&)> body) {
    return direct(name, definition, [body = std::move(body)](JSObject params, std::shared_ptr<CoreReply> reply) {
        body(params);
        reply->succeed(CoreMethodResult(emptyObject()));
    });
}

// For methods that need the installed service. The service is fetched once and kept by the local
// pointer, so it stays alive through the body even if it is uninstalled meanwhile. Without a
// service the call still succeeds.
CoreMethod AssistantRuntime::queued(const char* name, const char* definition, Queued body) {
    std::string method = name;
    return checkedMethod(
        name, definition,
        [this, method, body = std::move(body)](JSObject, const JSONValue& wire, std::shared_ptr<CoreReply> reply) {
            auto installed = service();
            if (installed) {
                body(installed, wire, reply);
                return;
            }
            // The answer without a service keeps the shape the caller expects: {"associated":
            // false} for associate, the saved preferences for adopt and {} for the others. A new
            // queued method with a different result shape needs its own branch here.
            if (method == "assistant.associate") {
                reply->succeed(CoreMethodResult(JSValue::obj({{"associated", false}})));
            } else if (method == "assistant.adopt") {
                Prefs preferences;
                try {
                    preferences = settings_->get();
                } catch (...) {
                    // Unreadable: the default document.
                }
                reply->succeed(CoreMethodResult(preferencesAnswer(preferences)));
            } else {
                reply->succeed(CoreMethodResult(emptyObject()));
            }
        });
}

template <class Request>
CoreMethod AssistantRuntime::queued(const char* name, const char* definition, QueuedRequest<Request> body) {
    return queued(name, definition,
                  [body = std::move(body)](const std::shared_ptr<Service>& installed, const JSONValue& wire,
                                           std::shared_ptr<CoreReply> reply) {
                      body(installed, Request::decode(wire), std::move(reply));
                  });
}

// Rethrows the error only to sort it by type. CalendarError and EventKitCalendarError reach the
// caller unchanged; anything else is replaced by the generic failure, so its text does not leave
// the process through the reply.
void AssistantRuntime::fail(const std::shared_ptr<CoreReply>& reply, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CalendarError&) {
        reply->fail(std::current_exception());
    } catch (const EventKitCalendarError&) {
        reply->fail(std::current_exception());
    } catch (...) {
        // Not one of ours: logged by type, answered with the generic message.
        CoreThreadBoundary::report("assistant_call_failed", WorkThread::currentLabel());
        reply->fail(CalendarError(genericFailure, -32000));
    }
}

template <typename T>
void AssistantRuntime::finish(const std::shared_ptr<CoreReply>& reply, AssistantOutcome<T> outcome,
                              const std::function<JSValue(const T&)>& transform) {
    // The value is dereferenced only after the error is ruled out, so an outcome without an error
    // must carry a value. An exception while the result is being built still becomes a failed
    // reply.
    if (outcome.error) {
        fail(reply, outcome.error);
        return;
    }
    try {
        reply->succeed(CoreMethodResult(transform(*outcome.value)));
    } catch (...) {
        fail(reply, std::current_exception());
    }
}

// For work that may wait, such as a call to the shell with a timeout, so that the calling thread
// is free meanwhile. The thread is detached and nobody joins it; the body must therefore capture
// shared pointers or values and not this. The inner catch answers errors of the body, the outer
// one a thread that could not be started.
void AssistantRuntime::onOwnThread(const std::shared_ptr<CoreReply>& reply, std::function<void()> body) {
    try {
        // Owns the reply and the body, which shares what it touches: it may outlive the runtime.
        WorkThread::start("", threadStackBytes, [reply, body = std::move(body)] {
            try {
                body();
            } catch (...) {
                fail(reply, std::current_exception());
            }
        }).detach();
    } catch (...) {
        fail(reply, std::current_exception());
    }
}

namespace {

// Completion of a queued step that answers {}.
AssistantDone answerEmpty(std::shared_ptr<CoreReply> reply,
                          std::function<void(std::shared_ptr<CoreReply>, std::exception_ptr)> fail) {
    // fail is handed in as a function because this helper is not a member of the runtime. The
    // completion owns the reply, so it can be called after the method has returned.
    return [reply = std::move(reply), fail = std::move(fail)](AssistantOutcome<std::monostate> outcome) {
        if (outcome.error)
            fail(reply, outcome.error);
        else
            reply->succeed(CoreMethodResult(emptyObject()));
    };
}

}  // namespace

// --- the method table ---

std::vector<CoreMethod> AssistantRuntime::methods() {
    // Both helpers turn a reply into a completion callback for the service: empty answers {},
    // preferences answers the new preferences document. They capture no runtime, so a completion
    // that comes late does not touch it.
    auto empty = [](std::shared_ptr<CoreReply> reply) { return answerEmpty(std::move(reply), fail); };
    auto preferences = [](std::shared_ptr<CoreReply> reply) {
        return [reply = std::move(reply)](AssistantOutcome<Prefs> outcome) {
            finish<Prefs>(reply, std::move(outcome), preferencesAnswer);
        };
    };
    std::vector<CoreMethod> table;
    table.push_back(direct("assistant.start", nullptr,
                           [this](JSObject, std::shared_ptr<CoreReply> reply) { start(std::move(reply)); }));
    // Stopping without an installed service also answers {}, as uninstall then has nothing to
    // dispose of.
    table.push_back(now("assistant.stop", nullptr, [this](const JSObject&) { uninstall(); }));
    table.push_back(direct("assistant.current", nullptr, [this](JSObject, std::shared_ptr<CoreReply> reply) {
        reply->succeed(CoreMethodResult(current()));
    }));
    table.push_back(direct<AssistantContextRequest>(
        "assistant.context", "AssistantContextRequest",
        [this](const AssistantContextRequest& request, const JSObject&, std::shared_ptr<CoreReply> reply) {
            setContext(request);
            reply->succeed(CoreMethodResult(emptyObject()));
        }));
    // Runs on its own thread because the shell call below can last up to sourcesTimeoutSeconds.
    // Only the shared recording and the reply are captured, not the runtime.
    table.push_back(direct("assistant.recordingSetup", nullptr, [this](JSObject, std::shared_ptr<CoreReply> reply) {
        auto recording = recording_;
        onOwnThread(reply, [recording, reply] {
            auto sources = recording->sources();
            auto mode = sources.captureMode();
            auto microphone = sources.defaultMicrophone();
            bool ready = false;
            // Without a default microphone or without access the shell is not asked at all, and
            // the setup is reported as not ready.
            if (microphone && sources.access()) {
                std::optional<JSValue> answer;
                try {
                    answer = sources.calls->call("recording.sources", emptyObject(), sourcesTimeoutSeconds);
                } catch (...) {
                    // No answer.
                }
                // Access is read a second time, after the shell call and the transcription check,
                // because it may have changed while they ran. The second reading decides the
                // answer.
                if (AutomaticRecordingSources::recordable(answer ? &*answer : nullptr) && sources.transcriptionReady())
                    ready = sources.access();
            }
            reply->succeed(CoreMethodResult(AutomaticRecordingSources::setup(mode, microphone, ready)));
        });
    }));
    // Drops the baseline first and then asks for a refresh, so the refresh works from the
    // invalidated state. The reply does not wait for the refresh, and its outcome is ignored;
    // "assistant.refresh" is the call that reports it.
    table.push_back(now("assistant.invalidate", nullptr, [this](const JSObject&) {
        auto installed = service();
        if (!installed) return;
        installed->invalidateStartBaseline();
        // Queued without waiting; a service not started does nothing.
        installed->refresh([](AssistantOutcome<std::monostate>) {});
    }));
    table.push_back(queued("assistant.refresh", nullptr,
                           [empty](const std::shared_ptr<Service>& s, const JSONValue&,
                                   std::shared_ptr<CoreReply> reply) { s->refresh(empty(std::move(reply))); }));
    table.push_back(
        queued("assistant.adopt", nullptr,
               [preferences](const std::shared_ptr<Service>& s, const JSONValue&, std::shared_ptr<CoreReply> reply) {
                   s->adoptSavedPreferences(preferences(std::move(reply)));
               }));
    // The pause and resume calls use direct rather than queued, because they must change the saved
    // preferences even when no service is installed. pauseOrResume makes that choice.
    table.push_back(direct<AssistantPauseRequest>(
        "assistant.pause", "AssistantPauseRequest",
        [this](const AssistantPauseRequest& request, const JSObject&, std::shared_ptr<CoreReply> reply) {
            pauseOrResume(request.mode == AssistantPauseRequestMode::hour, std::move(reply));
        }));
    table.push_back(direct("assistant.resume", nullptr, [this](JSObject, std::shared_ptr<CoreReply> reply) {
        pauseOrResume(std::nullopt, std::move(reply));
    }));
    table.push_back(queued<AssistantCallRequest>(
        "assistant.dismiss", "AssistantCallRequest",
        [empty](const std::shared_ptr<Service>& s, const AssistantCallRequest& request,
                std::shared_ptr<CoreReply> reply) { s->dismiss(request.callId, empty(std::move(reply))); }));
    table.push_back(queued<AssistantCallRequest>(
        "assistant.keepRecording", "AssistantCallRequest",
        [empty](const std::shared_ptr<Service>& s, const AssistantCallRequest& request,
                std::shared_ptr<CoreReply> reply) { s->keepRecording(request.callId, empty(std::move(reply))); }));
    // The session id is optional in the request and is passed on as an empty optional when it is
    // absent. The result says whether an association was made, so false is an ordinary answer and
    // not an error.
    table.push_back(queued<AssistantAssociateRequest>(
        "assistant.associate", "AssistantAssociateRequest",
        [](const std::shared_ptr<Service>& s, const AssistantAssociateRequest& request,
           std::shared_ptr<CoreReply> reply) {
            s->associateManualRecording(request.callId, request.sessionId.optional(),
                                        [reply](AssistantOutcome<bool> outcome) {
                                            finish<bool>(reply, std::move(outcome), [](const bool& associated) {
                                                return JSValue::obj({{"associated", associated}});
                                            });
                                        });
        }));
    // Begins the manual sequence: prepare returns an associationId, beforeDispatch uses it, and
    // then either started or failed ends it.
    table.push_back(
        direct("assistant.manual.prepare", "AssistantManualPrepareRequest",
               [this](JSObject params, std::shared_ptr<CoreReply> reply) { manualPrepare(params, std::move(reply)); }));
    table.push_back(direct<AssistantManualRequest>(
        "assistant.manual.beforeDispatch", "AssistantManualRequest",
        [this](const AssistantManualRequest& request, const JSObject&, std::shared_ptr<CoreReply> reply) {
            // Looked up without removal, because the started or failed call that follows needs the
            // same id.
            auto found = association(request.associationId, false);
            if (!found) {
                fail(reply, Service::manualCalendarChanged());
                return;
            }
            found->beforeDispatch([reply](AssistantOutcome<JSValue> outcome) {
                finish<JSValue>(reply, std::move(outcome), [](const JSValue& v) { return v; });
            });
        }));
    table.push_back(direct<AssistantManualStartedRequest>(
        "assistant.manual.started", "AssistantManualStartedRequest",
        [this, empty](const AssistantManualStartedRequest& request, const JSObject&, std::shared_ptr<CoreReply> reply) {
            // Taken out of the list before the service is told, so an id can be finished once. A
            // second started with the same id is answered with the bookkeeping error.
            auto found = association(request.associationId, true);
            if (!found) {
                fail(reply, Service::manualBookkeepingError());
                return;
            }
            found->started(request.sessionId, empty(std::move(reply)));
        }));
    table.push_back(direct<AssistantManualFailedRequest>(
        "assistant.manual.failed", "AssistantManualFailedRequest",
        [this, empty](const AssistantManualFailedRequest& request, const JSObject&, std::shared_ptr<CoreReply> reply) {
            auto found = association(request.associationId, true);
            // Here an unknown id is not an error: with nothing kept there is nothing to report to,
            // so repeating the call just answers {}.
            if (!found) {
                reply->succeed(CoreMethodResult(emptyObject()));
                return;
            }
            found->failed(request.dispatched, empty(std::move(reply)));
        }));
    table.push_back(direct<AssistantAdmissionRequest>(
        "assistant.admission.recheck", "AssistantAdmissionRequest",
        [this](const AssistantAdmissionRequest& request, const JSObject&, std::shared_ptr<CoreReply> reply) {
            // The pointer and the id are copied because the thread may still be running after the
            // request, and even the runtime, is gone.
            auto recording = recording_;
            auto id = request.startId;
            onOwnThread(reply, [recording, id, reply] { reply->succeed(CoreMethodResult(recording->recheck(id))); });
        }));
    table.push_back(direct<AssistantRespondRequest>(
        "assistant.respond", "AssistantRespondRequest",
        [this](const AssistantRespondRequest& request, const JSObject& params, std::shared_ptr<CoreReply> reply) {
            // The answer goes on as it came.
            const JSValue* result = params.get("result");
            const JSValue* error = params.get("error");
            JSValue none(nullptr);
            // A missing result is delivered as null, and an error is passed on only if it is a
            // string. The reply below confirms receipt of the answer; it does not tell whether a
            // request was still waiting for it.
            requests_->deliver(request.requestId, result ? result : &none, error && error->string() ? error : nullptr);
            reply->succeed(CoreMethodResult(emptyObject()));
        }));
    return table;
}

// --- services ---

std::shared_ptr<MeetingAssistantService> AssistantRuntime::service() {
    // Hands out a shared copy taken under the lock. Callers then use the service without holding
    // lock_, and it stays alive for them even if it is replaced at that moment.
    MutexLock guard(lock_);
    return service_;
}

// Without an output nothing is sent. The effect key is present only when there is an effect, and a
// frame that cannot be built or sent is dropped.
void AssistantRuntime::sendState(const MeetingAssistantSnapshot& snapshot,
                                 const std::optional<MeetingAssistantService::Effect>& effect) {
    if (!output_) return;
    try {
        // Built by moves: the snapshot can be megabytes.
        JSObject params;
        params.set("snapshot", snapshot.json());
        if (effect) params.set("effect", effect->json());
        output_->send("assistant.state", JSValue(std::move(params)));
    } catch (...) {
        // The service and the caller go on without this frame.
    }
}

// Builds a complete new service before touching the installed one, so an error while building
// leaves the old service in place. The callbacks capture the shared recording instead of the
// runtime, which keeps the service from owning its owner.
void AssistantRuntime::install() {
    auto recording = recording_;
    Service::Options options(
        settings_, dependencies_.observations, calendar_, recording_, attempts_,
        [recording](const std::string& applicationId) { return recording->sources().prepare(applicationId); },
        [recording] { return recording->locked(); });
    options.now = now_;
    options.schedule = dependencies_.schedule;
    options.detection = [detection = dependencies_.detection] { return detection; };
    options.linkRecording = [recording](const std::string& sessionId, const CalendarOccurrence& occurrence) {
        recording->link(sessionId, occurrence);
    };
    auto created = Service::make(std::move(options));
    // The first call, at once, is the installed service's first "assistant.state".
    std::weak_ptr<AssistantRuntime> weak = weak_from_this();
    created->subscribe([weak](const MeetingAssistantSnapshot& snapshot, const std::optional<Service::Effect>& effect) {
        if (auto self = weak.lock()) self->sendState(snapshot, effect);
    });

    // The swap happens in one locked step, so other threads see either the old service with its
    // associations or the new one with none. Held leases move over: each gets a preference
    // mutation from the new service, and the old release functions are dropped uncalled along with
    // the service they belonged to. The old service is disposed of after the lock is left.
    std::shared_ptr<Service> previous;
    {
        MutexLock guard(lock_);
        associations_.clear();
        for (auto& [id, releaseLease] : leases_) releaseLease = created->beginPreferenceMutation();
        previous = std::exchange(service_, created);
    }
    if (previous) previous->dispose();
}

void AssistantRuntime::uninstall() {
    std::shared_ptr<Service> previous;
    {
        MutexLock guard(lock_);
        // The leases stay registered with release functions that do nothing. A later install can
        // then renew them for its service, and a release in between finds its id and has no
        // effect.
        for (auto& [id, releaseLease] : leases_) releaseLease = [] {};
        previous = std::exchange(service_, nullptr);
        associations_.clear();
    }
    if (previous) previous->dispose();
}

// Calling this while a service runs replaces that service. After install the pointer is read again
// under the lock and may be null if another thread uninstalled in between, hence the generic
// failure. The callback keeps the same service, so the snapshot in the reply comes from the one
// that was started.
void AssistantRuntime::start(std::shared_ptr<CoreReply> reply) {
    install();
    auto installed = service();
    if (!installed) {
        reply->fail(CalendarError(genericFailure, -32000));
        return;
    }
    auto detection = dependencies_.detection;
    installed->start([reply, installed, detection](AssistantOutcome<std::monostate> outcome) {
        if (outcome.error) {
            fail(reply, outcome.error);
            return;
        }
        reply->succeed(CoreMethodResult(
            JSValue::obj({{"snapshot", installed->getSnapshot().json()}, {"validatedDetection", detection.json()}})));
    });
}

JSValue AssistantRuntime::current() {
    // The runtime's lock is left before the service's is taken.
    auto installed = service();
    // With no service the snapshot is null and the detection is the production one, not the one in
    // dependencies_.
    if (!installed)
        return JSValue::obj(
            {{"snapshot", nullptr}, {"validatedDetection", ValidatedMeetingDetection::production().json()}});
    return JSValue::obj(
        {{"snapshot", installed->getSnapshot().json()}, {"validatedDetection", dependencies_.detection.json()}});
}

// Optional fields missing from the request stay empty in the state. The lock flag and the state
// are handed over in one call.
void AssistantRuntime::setContext(const AssistantContextRequest& request) {
    const AssistantRecordingContext& recording = request.recording;
    AssistantRecordingState state;
    state.phase = std::string(rawValue(recording.phase));
    state.sessionId = recording.sessionId.optional();
    if (recording.captureMode.isPresent()) state.captureMode = std::string(rawValue(recording.captureMode.value()));
    state.captureTargetId = recording.captureTargetId.optional();
    recording_->set(request.sessionLocked, state);
}

// The argument has three meanings: true pauses for an hour, false pauses until resumed, and an
// empty optional resumes. An installed service makes the change itself; otherwise the pause value
// is worked out here and written to the settings. If now_() gives 5,000, true stores 5,000 plus
// pauseForOneHourMs.
void AssistantRuntime::pauseOrResume(std::optional<bool> hour, std::shared_ptr<CoreReply> reply) {
    auto done = [reply](AssistantOutcome<Prefs> outcome) {
        finish<Prefs>(reply, std::move(outcome), preferencesAnswer);
    };
    if (auto installed = service()) {
        if (hour)
            installed->pause(*hour, done);
        else
            installed->resume(done);
        return;
    }
    auto value = !hour   ? Prefs::Pause::none()
                 : *hour ? Prefs::Pause::until(now_() + MeetingAssistancePolicy::pauseForOneHourMs)
                         : Prefs::Pause::untilResumed();
    updatePause(value, std::move(reply));
}

void AssistantRuntime::updatePause(MeetingAssistantPreferences::Pause value, std::shared_ptr<CoreReply> reply) {
    auto settings = settings_;
    // Captures the settings, the value and the reply but not this, so the task needs nothing from
    // the runtime. The update function starts from the preferences it is given and changes only
    // the pause, which keeps the other settings.
    fallback_.async([settings, value, reply] {
        try {
            auto saved = settings->update([value](Prefs preferences) {
                preferences.pausedUntilMs = value;
                return preferences;
            });
            reply->succeed(CoreMethodResult(preferencesAnswer(saved)));
        } catch (...) {
            fail(reply, std::current_exception());
        }
    });
}

void AssistantRuntime::manualPrepare(const JSObject& params, std::shared_ptr<CoreReply> reply) {
    auto identity = CalendarOccurrenceIdentity::parsing(params.get("occurrence"));
    auto installed = service();
    // The missing service is reported before a bad occurrence, so a request with both problems
    // gets the safeguards message. The parsed identity is used only after both tests.
    if (!installed) {
        reply->fail(CalendarError(safeguardsUnavailable, -32000));
        return;
    }
    if (!identity) {
        fail(reply, Service::manualCalendarChanged());
        return;
    }
    // The callback may run after the runtime is gone, so it holds a weak pointer and answers with
    // the safeguards error in that case.
    std::weak_ptr<AssistantRuntime> weak = weak_from_this();
    installed->prepareCalendarRecording(
        identity, [weak, reply, installed](AssistantOutcome<std::shared_ptr<Service::ManualAssociation>> outcome) {
            if (outcome.error) {
                fail(reply, outcome.error);
                return;
            }
            auto self = weak.lock();
            if (!self) {
                reply->fail(CalendarError(safeguardsUnavailable, -32000));
                return;
            }
            try {
                auto id = self->makeID_();
                {
                    // Kept only while the service that prepared it is installed.
                    MutexLock guard(self->lock_);
                    // If the service was replaced while preparing, the association is not kept,
                    // though its id is still returned; a later beforeDispatch does not find it and
                    // answers that the calendar changed. When the list is full, the oldest entry
                    // makes room, so with maximumAssociations entries the next one pushes out the
                    // first.
                    if (self->service_ == installed) {
                        auto& kept = self->associations_;
                        if (kept.size() >= maximumAssociations) kept.pop_front();
                        kept.emplace_back(id, *outcome.value);
                    }
                }
                reply->succeed(CoreMethodResult(JSValue::obj({{"associationId", id}})));
            } catch (...) {
                fail(reply, std::current_exception());
            }
        });
}

std::shared_ptr<MeetingAssistantService::ManualAssociation> AssistantRuntime::association(const std::string& id,
                                                                                          bool remove) {
    std::shared_ptr<Service::ManualAssociation> found;
    {
        MutexLock guard(lock_);
        auto entry = std::find_if(associations_.begin(), associations_.end(),
                                  [&](const auto& kept) { return kept.first == id; });
        if (entry == associations_.end()) return nullptr;
        found = entry->second;
        if (remove) associations_.erase(entry);
    }
    // An association whose service() is empty counts as not found, and with remove its entry has
    // been erased all the same. The test runs after the lock is left.
    return found->service() ? found : nullptr;
}

// --- leases and lifetime ---

void AssistantRuntime::hold(const std::string& leaseId) {
    // The id is checked before it is stored, and one that does not fit is refused as invalid
    // parameters.
    if (!RememberedKeys::fits(leaseId)) throw CalendarError(invalidParams, -32602);
    MutexLock guard(lock_);
    // Holding an id twice takes one lease, so a single release ends it. The limit is tested after
    // this, so an id already held is accepted even when the table is full.
    if (leases_.contains(leaseId)) return;
    if (leases_.size() >= maximumLeases) throw CalendarError(tooManyLeases, -32000);
    // Without a service the lease is only noted, with a release that does nothing; install
    // replaces it later. The right side is evaluated before the entry is created, so an exception
    // from the service leaves no empty lease behind.
    leases_[leaseId] = service_ ? service_->beginPreferenceMutation() : std::function<void()>([] {});
}

void AssistantRuntime::release(const std::string& leaseId) {
    std::function<void()> releaseLease;
    {
        MutexLock guard(lock_);
        auto entry = leases_.find(leaseId);
        if (entry == leases_.end()) return;
        // The function is moved out and the entry erased under the lock, but it is called after
        // the lock is left, so the service's code does not run under lock_. An unknown id, or a
        // second release of the same one, is ignored.
        releaseLease = std::move(entry->second);
        leases_.erase(entry);
    }
    if (releaseLease) releaseLease();
}

// Collects the meetings whose attempts reached a recording: in progress, saved or stopped by hand.
// Attempts in other states are left out, and several attempts at one occurrence give one entry. An
// error from reading the list passes to the caller.
std::unordered_set<MeetingOccurrenceIdentity> AssistantRuntime::recordedOccurrences() {
    using State = MeetingAutomationAttempt::State;
    std::unordered_set<MeetingOccurrenceIdentity> recorded;
    for (const auto& attempt : attempts_->list()) {
        if (attempt.state == State::recording || attempt.state == State::saved || attempt.state == State::manualStop)
            recorded.insert(attempt.identity);
    }
    return recorded;
}

void AssistantRuntime::shutdown() {
    // The service goes first, so it is already disposed of when the channel for its shell requests
    // closes.
    uninstall();
    requests_->close();
}

}  // namespace orvane
