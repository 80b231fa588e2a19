/*
 * Turns the "briefJobs." and "notes." requests into calls on the objects that serve one library
 * root. Each request runs on a call thread of its own, after its params pass a named schema and a
 * check of the root folder, and failures go back as text fit to show. Opening a root builds one
 * connected set of stores, generation service, job service and dispatcher; the queue methods then
 * find that set by root and fail if it is not there. Calls that may change what can run kick the
 * dispatcher afterwards. Delegated settings and providers send their own requests out through
 * requests_, and briefJobs.respond brings the answers back. Shutdown cancels all sets before it
 * waits for one.
 */
#include "CoreDomain/Briefs/MeetingBriefJobsHandler.hpp"
#include "CoreDomain/Errors/CoreBusy.hpp"

#include <utility>

#include "CoreDomain/Briefs/AppleBriefProviderAdapter.hpp"
#include "CoreDomain/Briefs/BriefJobDomain.hpp"
#include "CoreDomain/Briefs/BriefJobStore.hpp"
#include "CoreDomain/Briefs/BriefJobsError.hpp"
#include "CoreDomain/Briefs/BriefPreferencesStore.hpp"
#include "CoreDomain/Briefs/CoreBriefProviders.hpp"
#include "CoreDomain/Briefs/CoreCustomAIKeySealer.hpp"
#include "CoreDomain/Briefs/CustomAIProviderAdapter.hpp"
#include "CoreDomain/Briefs/DelegatedBriefProviders.hpp"
#include "CoreDomain/Briefs/MainCustomAISettings.hpp"
#include "CoreDomain/Briefs/MeetingNotesError.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/Ports/CorePath.hpp"
#include "CoreDomain/Work/WorkBox.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/Generated/BriefJobs.hpp"
#include "CoreProtocol/Generated/NotesExchange.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

namespace {

// The target ids status() tells apart; it throws for an id outside these four.
constexpr std::string_view kApple = "apple-foundation-models";
constexpr std::string_view kCodex = "codex-cli";
constexpr std::string_view kClaude = "claude-cli";
constexpr std::string_view kCustom = "local-openai-compatible";

// Set, not braced: a braced list would copy the value (a whole job list).
JSValue one(const char* key, JSValue value) {
    JSObject object;
    object.set(key, std::move(value));
    return JSValue(std::move(object));
}

JSValue arrayOf(JSValue::Array values) { return JSValue(std::move(values)); }

// Empty when the model is missing, is not a string or holds only white space.
// briefJobs.saveCustomAI takes an empty result as not set up, so a saved model of two spaces
// counts the same as none.
std::string trimmedModel(const JSValue& settings) {
    const JSValue* model = settings["model"];
    return model && model->string() ? JSText::trim(*model->string()) : std::string();
}

}  // namespace

// Fills in the two parts that depend on the generation providers. All that is kept is copied out
// of generation, so neither the adapters' list nor the listing closure refers to the handler
// itself after this returns.
void MeetingBriefJobsHandler::connect(Parts& parts, const GenerationProvidersHandler& generation) {
    parts.providers = std::make_shared<CoreBriefProviders>(CoreBriefProviders::Providers{
        std::make_shared<AppleBriefProviderAdapter>(generation.apple), generation.codex, generation.claude,
        std::make_shared<CustomAIProviderAdapter>(generation.customAI)});
    std::shared_ptr<const CustomAIProvider> custom = generation.customAI;
    parts.listModels = [custom](const JSValue& endpoint, const std::optional<std::string>& apiKey) {
        // The provider takes the key by pointer, so it needs a local that lives until the call
        // ends. No key becomes a null pointer, which stays distinct from a key that is an empty
        // string.
        const std::optional<JSValue> key = apiKey ? std::optional<JSValue>(JSValue(*apiKey)) : std::nullopt;
        return custom->listModels(&endpoint, key ? &*key : nullptr);
    };
}

std::shared_ptr<const CustomAIKeySealing> MeetingBriefJobsHandler::sealing(const std::optional<CoreSealer>& sealer) {
    if (!sealer) return nullptr;
    return std::make_shared<CoreCustomAIKeySealer>(*sealer);
}

MeetingBriefJobsHandler::MeetingBriefJobsHandler(Parts parts, CoreOutput& output)
    : p_(std::move(parts)),
      output_(output),
      calls_(std::make_shared<CallThreads>("orvane.brief-jobs.request", requestStackBytes)) {
    // Filled in before requests_ and the queues copy it, so none of them is left with an empty
    // function.
    if (!p_.makeID) p_.makeID = makeUUID;
    // The closure holds the output's address and not this. The output must therefore outlive
    // requests_, which the delegated settings and providers of the queues share.
    CoreOutput* out = &output_;
    requests_ = std::make_shared<BriefMainRequests>(
        [out](const std::string& name, const JSValue& params) { out->send(name, params); }, p_.makeID);
}

// Unbounded: the calls use this handler, which only a test frees; the process
// never does, and shutdown() bounds its close.
MeetingBriefJobsHandler::~MeetingBriefJobsHandler() { calls_->joinAll(); }

// --- requests ---

std::string MeetingBriefJobsHandler::shown(std::exception_ptr failure) {
    // Rethrows the failure to learn its type and lets its text through only under strict terms: a
    // CoreRPCFailure with code -32000, not empty, at most maximumMessageLength long and free of
    // control, format and break characters. A CoreRPCFailure that misses one of these falls out of
    // the try block to the generic text, without a log entry.
    try {
        std::rethrow_exception(failure);
    } catch (const CoreRPCFailure& error) {
        const std::string& message = error.message();
        if (error.rpcCode() == -32000 && !message.empty() && JSText::length(message) <= maximumMessageLength &&
            !JSText::hasControlFormatOrBreak(message))
            return message;
    } catch (...) {
        // Other exceptions are logged here, since the generic answer tells the caller nothing
        // about them.
        CoreBoundaryLog::caught("brief_jobs_call_failed", "answering a brief jobs request");
    }
    return genericMessage;
}

// The frame around each method of this handler. The ordered part only starts a call thread, so a
// body that blocks for long, such as briefJobs.wait, does so on its own thread. The returned
// method refers to this handler and must not be called once the handler is gone.
CoreMethod MeetingBriefJobsHandler::rootMethod(std::string name, std::string definition, Body body) {
    return CoreMethod::ordered(std::move(name), [this, definition = std::move(definition), body = std::move(body)](
                                                    JSValue params, std::shared_ptr<CoreReply> reply) {
        try {
            // The definition and body are copied because the method can be called again, while
            // params is moved because it belongs to this call. The reply is shared, as the outer
            // catch clauses still need it when no thread could be started.
            calls_->start([this, definition, body, params = std::move(params), reply] {
                try {
                    const JSObject* object = params.object();
                    if (!object) throw BriefJobsError(genericMessage);
                    // Two forms of the same params go on from here: the wire value for the schema
                    // check and the generated decoders, and the original object for values that
                    // must be passed on exactly as they came.
                    const JSONValue wire = JSONValue::from(params);
                    if (!schemas_.accepts(wire, definition)) throw BriefJobsError(genericMessage);
                    // Bodies dereference the root string without a test of their own, so this
                    // check has to stay ahead of them.
                    const JSValue* root = object->get("root");
                    if (!root || !root->string()) throw BriefJobsError(genericMessage);
                    // A null result means the folder is accepted; otherwise it is the text to
                    // answer with.
                    if (const char* refusal =
                            CorePath::folderRefusal(*root->string(), MeetingAudioStore::rootNotAbsolute))
                        throw BriefJobsError(refusal);
                    reply->succeed(CoreMethodResult(body(*object, wire)));
                } catch (...) {
                    // Whatever the checks or the body throw ends here, so a call that has started
                    // gets its answer from its own thread.
                    reply->fail(BriefJobsError(shown(std::current_exception())));
                }
            });
        } catch (const CoreBusy& busy) {
            // A CoreBusy from starting the thread keeps its own error, so the caller can tell a
            // full handler from a request that failed. One thrown inside a body does not come this
            // way but goes through shown().
            reply->fail(busy);
        } catch (...) {
            reply->fail(BriefJobsError(genericMessage));
        }
    });
}

// Adds the lookup of the root's queue to rootMethod, so the body runs only for a library that is
// open.
CoreMethod MeetingBriefJobsHandler::method(std::string name, std::string definition, QueueBody body) {
    return rootMethod(std::move(name), std::move(definition),
                      [this, body = std::move(body)](const JSObject& params, const JSONValue&) {
                          // The local pointer keeps the queue's objects alive until the body
                          // returns, even if briefJobs.close removes the queue from the list
                          // meanwhile.
                          const auto found = queue(*params.get("root")->string());
                          return body(*found, params);
                      });
}

// As above, but with the params decoded into their generated record. The raw object is passed
// along too, because some bodies need a member undecoded, such as the override and choice of a
// recording.
template <class Request>
CoreMethod MeetingBriefJobsHandler::method(std::string name, std::string definition, RecordBody<Request> body) {
    return rootMethod(std::move(name), std::move(definition),
                      [this, body = std::move(body)](const JSObject& params, const JSONValue& wire) {
                          const Request request = Request::decode(wire);
                          const auto found = queue(request.root);
                          return body(*found, request, params);
                      });
}

// Builds a notes store for this one call from the root's revision and library stores. No queue is
// looked up, so saved notes can be read for a library whose brief queue was not opened.
template <class Request>
CoreMethod MeetingBriefJobsHandler::notes(std::string name, std::string definition, NotesBody<Request> body) {
    return rootMethod(std::move(name), std::move(definition),
                      [this, body = std::move(body)](const JSObject&, const JSONValue& wire) {
                          const Request request = Request::decode(wire);
                          const std::string& root = request.root;
                          auto revisions = p_.revisions->store(root);
                          auto library = p_.library->store(root);
                          MeetingNotesStore store(root, *p_.fileSystem, std::move(revisions), std::move(library));
                          return body(store, request);
                      });
}

// The throwing form of queueOf(), for callers that cannot go on without a queue. A root that was
// not opened and one already closed give the same message.
std::shared_ptr<MeetingBriefJobsHandler::Queue> MeetingBriefJobsHandler::queue(const std::string& root) {
    if (auto found = queueOf(root)) return found;
    throw BriefJobsError(MeetingBriefJobs::closedMessage);
}

// Null when no queue is held for this root. The text of the root is the key.
std::shared_ptr<MeetingBriefJobsHandler::Queue> MeetingBriefJobsHandler::queueOf(const std::string& root) {
    return queues_.find(root);
}

// Returns its argument so that it can be used inside a call expression. The result is a reference
// to that same string and lives no longer than it does.
const std::string& MeetingBriefJobsHandler::checkedId(const std::string& id) {
    if (!JSText::isUUID(id)) throw MeetingNotesError(MeetingBriefJobs::invalidIdMessage);
    return id;
}

// Builds the table of methods. Where a body kicks the dispatcher, it does so after the change has
// been made, so the dispatcher looks at the new state; a change that throws skips the kick.
std::vector<CoreMethod> MeetingBriefJobsHandler::methods() {
    const JSValue empty{JSObject{}};
    std::vector<CoreMethod> out;
    const auto preferencesOf = [](Queue& q) { return q.jobs->dependencies().preferences->current(); };
    out.push_back(rootMethod("briefJobs.open", "BriefJobsOpenRequest",
                             [this, empty](const JSObject& params, const JSONValue& wire) {
                                 open(BriefJobsOpenRequest::decode(wire), params);
                                 return empty;
                             }));
    // A step apart from opening: open only puts the objects together, and this call initializes
    // the job queue and gets the dispatcher going.
    out.push_back(method("briefJobs.initialize", "BriefJobsRootRequest", [empty](Queue& q, const JSObject&) {
        // The lookup alone is not enough, since the queue may have been closed by another call
        // after it was found.
        if (q.jobs->closed()) throw BriefJobsError(MeetingBriefJobs::closedMessage);
        q.jobs->queue().initialize();
        q.dispatcher->kick();
        return empty;
    }));
    out.push_back(
        rootMethod("briefJobs.close", "BriefJobsRootRequest", [this, empty](const JSObject& params, const JSONValue&) {
            // The queue leaves the list first, so new calls are refused while closeQueue() waits
            // for the running job. A root with no queue answers as a success, which makes a
            // repeated close harmless.
            if (const auto removed = queues_.remove(*params.get("root")->string())) closeQueue(removed);
            return empty;
        }));
    // Stops both the jobs' active work and what the generation service is running. Unlike
    // briefJobs.cancelActive it does not kick the dispatcher.
    out.push_back(method("briefJobs.stopWork", "BriefJobsRootRequest", [empty](Queue& q, const JSObject&) {
        try {
            q.jobs->cancelActive();
        } catch (...) {
        }
        // Has to run even when cancelling the jobs failed, which is why that failure is swallowed
        // above.
        q.service->stopActive();
        return empty;
    }));
    // The root is checked but no queue is looked up, because the answer is matched by its request
    // id. An answer therefore still arrives for a queue that has left the list and is waiting to
    // finish closing.
    out.push_back(rootMethod("briefJobs.respond", "BriefJobsRespondRequest",
                             [this, empty](const JSObject& params, const JSONValue& wire) {
                                 const BriefJobsRespondRequest request = BriefJobsRespondRequest::decode(wire);
                                 // The result goes on as it came, members in their order.
                                 requests_->answer(request.requestId, params.get("result"), request.error.optional());
                                 return empty;
                             }));
    out.push_back(method("briefJobs.getPreferences", "BriefJobsRootRequest",
                         [preferencesOf](Queue& q, const JSObject&) { return one("preferences", preferencesOf(q)); }));
    out.push_back(
        method("briefJobs.savePreferences", "BriefJobsPreferencesRequest", [](Queue& q, const JSObject& params) {
            const JSValue* raw = params.get("preferences");
            // A missing member is passed on as null, so it is savePreferences() that judges it.
            JSValue saved = q.jobs->savePreferences(raw ? *raw : JSValue(nullptr));
            q.dispatcher->kick();
            return one("preferences", std::move(saved));
        }));
    out.push_back(method("briefJobs.releaseCustomAI", "BriefJobsRootRequest", [empty](Queue& q, const JSObject&) {
        q.jobs->releaseCustomAI();
        return empty;
    }));
    out.push_back(method("briefJobs.capabilities", "BriefJobsRootRequest", [](Queue& q, const JSObject&) {
        return one("cloudProvidersEnabled", JSValue(q.cloudProvidersEnabled));
    }));
    out.push_back(method("briefJobs.getCustomAI", "BriefJobsRootRequest", [](Queue& q, const JSObject&) {
        // In this code read() and publicSettings() are called with the store's lock held by the
        // caller, while save(), remove() and connectionForTest() are called without it. Keep to
        // that division when adding a call.
        MutexLock guard(q.customAI->lock);
        return one("settings", q.customAI->publicSettings(q.customAI->read()));
    }));
    out.push_back(method("briefJobs.saveCustomAI", "BriefJobsRequest", [](Queue& q, const JSObject& params) {
        // Starts as true so that settings that cannot be read count as set up already; only a
        // successful read that finds no model reports a first set-up. It must be read before
        // save() replaces the old settings.
        bool wasSetUp = true;
        try {
            MutexLock guard(q.customAI->lock);
            wasSetUp = !trimmedModel(q.customAI->publicSettings(q.customAI->read())).empty();
        } catch (...) {
        }
        const JSValue* request = params.get("request");
        // An error from saving may quote the key that was just sent, so it passes through
        // redacting() first.
        JSValue settings = redacting(request, [&] { return q.customAI->save(request); });
        // The settings are stored by now. A failure to bring the jobs in line must not make the
        // answer say that the save failed.
        try {
            q.jobs->customAIConnected(wasSetUp);
        } catch (...) {
        }
        return one("settings", std::move(settings));
    }));
    out.push_back(
        method("briefJobs.removeCustomAI", "BriefJobsRootRequest", [preferencesOf](Queue& q, const JSObject&) {
            // Released before the settings are removed: if this throws, the settings are still
            // there and the request can be repeated.
            q.jobs->releaseCustomAI();
            JSValue settings = q.customAI->remove();
            // Read after both steps, so the answer carries the preferences as they stand once
            // Custom AI is gone.
            JSValue preferences = preferencesOf(q);
            q.dispatcher->kick();
            return JSValue::obj({{"settings", std::move(settings)}, {"preferences", std::move(preferences)}});
        }));
    out.push_back(method("briefJobs.testCustomAI", "BriefJobsRequest", [this](Queue& q, const JSObject& params) {
        const JSValue* request = params.get("request");
        // Covers both the reading of the request and the call to the server, since the error of
        // either may contain the key.
        return redacting(request, [&] {
            const CustomAISettingsStore::TestConnection connection = q.customAI->connectionForTest(request);
            if (!p_.listModels) throw GenerationProviderError(genericMessage);
            JSValue::Array models;
            // The loop takes non-const references so that it can move the ids out of the temporary
            // list, which lives until the loop ends.
            for (std::string& id : p_.listModels(JSValue(connection.endpoint), connection.apiKey))
                models.emplace_back(std::move(id));
            return one("models", arrayOf(std::move(models)));
        });
    }));
    out.push_back(
        method<BriefJobsTargetRequest>("briefJobs.status", "BriefJobsTargetRequest",
                                       [this](Queue& q, const BriefJobsTargetRequest& request, const JSObject&) {
                                           return one("status", status(q, request.targetId));
                                       }));
    out.push_back(method("briefJobs.listMeetings", "BriefJobsRootRequest", [](Queue& q, const JSObject&) {
        return one("meetings", arrayOf(q.jobs->dependencies().notes->listMeetings()));
    }));
    out.push_back(method("briefJobs.listSummaries", "BriefJobsRequest", [](Queue& q, const JSObject& params) {
        return one("summaries", arrayOf(q.jobs->listSummaries(params.get("request"))));
    }));
    out.push_back(method("briefJobs.saveSummary", "BriefJobsRequest", [](Queue& q, const JSObject& params) {
        const JSValue* request = params.get("request");
        JSValue saved = q.jobs->dependencies().notes->edit(request ? *request : JSValue(nullptr));
        // Told only after the edit has succeeded. If edit() throws, a result the jobs still keep
        // unsaved under this id stays where it is. The id points into saved, so it has to be used
        // before saved is moved below.
        if (const JSValue* id = saved["id"]; id && id->string()) q.jobs->summarySaved(*id->string());
        // Works from the inside out: the persisted title is put in first, then the speaker status
        // is added to that result.
        return one("summary", q.service->withSpeakerStatus(q.service->applyPersistedTitle(std::move(saved))));
    }));
    out.push_back(method("briefJobs.retryTitle", "BriefJobsRequest", [](Queue& q, const JSObject& params) {
        return one("summary", q.service->retryTitle(params.get("request")));
    }));
    out.push_back(method("briefJobs.list", "BriefJobsRequest", [](Queue& q, const JSObject& params) {
        const JSValue* request = params.get("request");
        // list() takes a value and not a pointer, so a missing request is given to it as an empty
        // object.
        return one("jobs", arrayOf(q.jobs->list(request ? *request : JSValue(JSObject{}))));
    }));
    out.push_back(method("briefJobs.enqueue", "BriefJobsRequest", [](Queue& q, const JSObject& params) {
        JSValue job = q.jobs->enqueue(params.get("request"));
        q.dispatcher->kick();
        return one("job", std::move(job));
    }));
    out.push_back(method<BriefJobsJobRequest>("briefJobs.wait", "BriefJobsJobRequest",
                                              [](Queue& q, const BriefJobsJobRequest& request, const JSObject&) {
                                                  // Blocks its call thread until the job has ended.
                                                  // The queue pointer held by the caller keeps the
                                                  // objects in place for that whole time.
                                                  return one("summary", q.jobs->wait(request.jobId));
                                              }));
    out.push_back(method("briefJobs.cancel", "BriefJobsRequest", [empty](Queue& q, const JSObject& params) {
        q.jobs->cancel(params.get("request"));
        q.dispatcher->kick();
        return empty;
    }));
    out.push_back(method("briefJobs.cancelActive", "BriefJobsRootRequest", [empty](Queue& q, const JSObject&) {
        q.jobs->cancelActive();
        q.dispatcher->kick();
        return empty;
    }));
    out.push_back(method("briefJobs.retry", "BriefJobsRequest", [](Queue& q, const JSObject& params) {
        JSValue job = q.jobs->retry(params.get("request"));
        q.dispatcher->kick();
        return one("job", std::move(job));
    }));
    out.push_back(method<BriefJobsRecordingChoiceRequest>(
        "briefJobs.recordingChoice", "BriefJobsRecordingChoiceRequest",
        [](Queue& q, const BriefJobsRecordingChoiceRequest& request, const JSObject& params) {
            // The override goes on undecoded and by pointer, so recordingChoice() sees for itself
            // whether one was sent.
            std::optional<JSValue> choice =
                q.jobs->recordingChoice(params.get("override"), request.calendarTarget.optional());
            // The member is present even without a choice, as null, so the caller can read it in
            // both cases.
            return one("choice", choice ? std::move(*choice) : JSValue(nullptr));
        }));
    out.push_back(method<BriefJobsEnrollRequest>(
        "briefJobs.enrollRecording", "BriefJobsEnrollRequest",
        [empty](Queue& q, const BriefJobsEnrollRequest& request, const JSObject& params) {
            q.jobs->enrollRecording(checkedId(request.meetingId), params.get("choice"));
            return empty;
        }));
    out.push_back(method<BriefJobsSkippedRequest>(
        "briefJobs.recordSkippedCalendarBrief", "BriefJobsSkippedRequest",
        [empty](Queue& q, const BriefJobsSkippedRequest& request, const JSObject&) {
            // The generated enum is turned back into its wire text, because the jobs know targets
            // by their string ids.
            q.jobs->recordSkippedCalendarBrief(checkedId(request.meetingId), std::string(rawValue(request.targetId)));
            return empty;
        }));
    out.push_back(method("briefJobs.finishRecording", "BriefJobsArtifactRequest", [](Queue& q, const JSObject& params) {
        const JSValue* artifact = params.get("artifact");
        // A brief that could not be queued is not an error of this call: it succeeds with a
        // warning text, and with an empty object when there is nothing to warn about.
        const std::optional<std::string> warning = q.jobs->finishRecording(artifact ? *artifact : JSValue(nullptr));
        q.dispatcher->kick();
        return warning ? one("warning", JSValue(*warning)) : JSValue(JSObject{});
    }));
    out.push_back(
        method<BriefJobsMeetingRequest>("briefJobs.interruptRecording", "BriefJobsMeetingRequest",
                                        [empty](Queue& q, const BriefJobsMeetingRequest& request, const JSObject&) {
                                            q.jobs->interruptRecording(checkedId(request.meetingId));
                                            return empty;
                                        }));
    out.push_back(method("briefJobs.calendarProcessing", "BriefJobsRootRequest",
                         [](Queue& q, const JSObject&) { return one("processing", q.jobs->calendarProcessing()); }));
    out.push_back(
        method<BriefJobsTargetRequest>("briefJobs.assertCalendarBriefTarget", "BriefJobsTargetRequest",
                                       [empty](Queue& q, const BriefJobsTargetRequest& request, const JSObject&) {
                                           q.jobs->assertCalendarBriefTarget(request.targetId);
                                           return empty;
                                       }));
    out.push_back(notes<NotesDescriptionRequest>(
        "notes.readListDescription", "NotesDescriptionRequest",
        [](MeetingNotesStore& store, const NotesDescriptionRequest& request) {
            const std::optional<std::string> description =
                store.readListDescription(checkedId(request.meetingId), request.transcriptSha256);
            return one("description", description ? JSValue(*description) : JSValue(nullptr));
        }));
    out.push_back(notes<NotesSummaryRequest>("notes.readSavedSummary", "NotesSummaryRequest",
                                             [](MeetingNotesStore& store, const NotesSummaryRequest& request) {
                                                 const std::string& meeting = checkedId(request.meetingId);
                                                 return one("summary", store.readSavedSummary(
                                                                           meeting, checkedId(request.summaryId)));
                                             }));
    out.push_back(notes<NotesReadMeetingRequest>(
        "notes.readMeeting", "NotesReadMeetingRequest",
        [](MeetingNotesStore& store, const NotesReadMeetingRequest& request) {
            std::optional<std::string> revision;
            // The revision may be left out, but one that is sent has to be a UUID like the meeting
            // id.
            if (request.transcriptRevisionId.isPresent()) revision = checkedId(request.transcriptRevisionId.value());
            MeetingNotesStore::SavedMeeting saved = store.readMeeting(checkedId(request.meetingId), revision);
            return JSValue::obj({{"entry", std::move(saved.entry)},
                                 {"transcript", std::move(saved.transcript)},
                                 {"transcriptSha256", JSValue(saved.transcriptSha256)}});
        }));
    out.push_back(notes<NotesMeetingRequest>(
        "notes.listSummaries", "NotesMeetingRequest", [](MeetingNotesStore& store, const NotesMeetingRequest& request) {
            return one("summaries", arrayOf(store.listSummaries(checkedId(request.meetingId), {}, false)));
        }));
    return out;
}

// --- provider status and the Custom AI settings ---

JSValue MeetingBriefJobsHandler::status(Queue& q, const std::string& targetId) {
    // Asked directly, whatever the cloud switch says.
    if (targetId == kApple) return q.jobs->dependencies().providers->status(targetId, nullptr);
    if (targetId == kCodex || targetId == kClaude) {
        // With cloud providers off the answer is fixed and the provider is not asked at all.
        if (!q.cloudProvidersEnabled) return MeetingGenerationService::cloudUnavailableStatus();
        return q.jobs->dependencies().providers->status(targetId, nullptr);
    }
    if (targetId == kCustom) return customStatus(*q.customAI, p_.listModels);
    // An unknown target is an error, not an unavailable provider.
    throw GenerationProviderError(unsupportedTargetMessage);
}

JSValue MeetingBriefJobsHandler::customStatus(CustomAISettingsStore& store, const ListModels& listModels) {
    JSValue settings;
    {
        // The lock covers the read alone. It is released before the server is asked, so a slow
        // server does not hold up others who need the settings.
        MutexLock guard(store.lock);
        settings = store.publicSettings(store.read());
    }
    const JSValue* modelValue = settings["model"];
    const std::string model = modelValue && modelValue->string() ? *modelValue->string() : std::string();
    const auto answer = [](bool available, std::string message) {
        return JSValue::obj({{"available", JSValue(available)}, {"message", JSValue(std::move(message))}});
    };
    // Without a model there is nothing to look for, so the server is not contacted. White space
    // alone counts as no model.
    if (JSText::trimView(model).empty()) return answer(false, blankCustomMessage);
    // Thrown outside the try block, so it reaches the caller as an error, whereas a failing server
    // gives an ordinary answer below.
    if (!listModels) throw GenerationProviderError(genericMessage);
    try {
        const JSValue* endpoint = settings["endpoint"];
        // Only the saved endpoint is named. The key to use, if there is one, comes back in
        // connection.apiKey.
        const JSValue request = JSValue::obj({{"endpoint", endpoint ? *endpoint : JSValue(nullptr)}});
        const CustomAISettingsStore::TestConnection connection = store.connectionForTest(&request);
        const std::vector<std::string> models = listModels(JSValue(connection.endpoint), connection.apiKey);
        // Compares the saved text exactly: a model saved as "notes-7b" is not found in a list that
        // has "notes-7B" or "notes-7b-q4", and the answer is then unavailable.
        for (const std::string& listed : models)
            if (listed == model) return answer(true, "Custom AI answered with " + model + ".");
        return answer(false, "The server doesn’t list " + model + ". Load it on the server, then check again.");
    } catch (const CoreRPCFailure& failure) {
        // A failed check is itself the status, so it is returned as unavailable with the reason
        // and not thrown.
        return answer(false, failure.message());
    } catch (...) {
        return answer(false, genericMessage);
    }
}

JSValue MeetingBriefJobsHandler::redacting(const JSValue* request, const std::function<JSValue()>& body) {
    try {
        // Runs the body and changes nothing unless it fails with a message that contains the
        // request's own key.
        return body();
    } catch (const CoreRPCFailure& failure) {
        const JSValue* key = request ? (*request)["apiKey"] : nullptr;
        const std::string& message = failure.message();
        // The bare throw keeps the original exception and its type. Codes other than -32000 can
        // pass unchanged because shown() replaces their text anyway. An empty key has to be ruled
        // out: it would be found at every position and the loop below would not advance.
        if (failure.rpcCode() != -32000 || !key || !key->string() || key->string()->empty() ||
            message.find(*key->string()) == std::string::npos)
            throw;
        const std::string& secret = *key->string();
        std::string redacted;
        std::size_t from = 0;
        // Copies the text between matches and puts the marker in place of each. With the key "k1"
        // and the message "bad k1, k1", matches at 4 and 8 give "bad [redacted], [redacted]".
        for (std::size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, from)) {
            redacted.append(message, from, at - from).append("[redacted]");
            from = at + secret.size();
        }
        // Adds what follows the last match. When the message ends with the key, from equals its
        // size, which append() accepts and adds nothing for.
        redacted.append(message, from, std::string::npos);
        throw BriefJobsError(std::move(redacted));
    }
}

// --- queues ---

std::shared_ptr<MeetingBriefJobsHandler::Queue> MeetingBriefJobsHandler::open(const BriefJobsOpenRequest& request,
                                                                              const JSObject& params) {
    const std::string& root = request.root;
    const std::string& settings = request.settingsDirectory;
    // The audio description is kept as it came, members in their order.
    const JSValue* audioValue = params.get("audio");
    // An audio member that is missing or not an object counts as an empty description.
    const JSObject audio = audioValue && audioValue->object() ? *audioValue->object() : JSObject();
    // Refused before any queue or store is made: a folder kept for later
    // would only fail once a brief reads the meeting's audio.
    if (const char* refusal = CorePath::folderRefusal(settings, BriefPreferencesStore::directoryMessage))
        throw BriefJobsError(refusal);
    if (const char* refusal = MeetingAudioStore::strayFolder(JSValue(audio))) throw BriefJobsError(refusal);
    const bool cloud = request.cloudProvidersEnabled;
    std::set<std::string> delegated;
    // Collected in a set, so neither the order nor a repeated target in the request makes two
    // opens differ.
    if (request.delegatedTargets.isPresent())
        for (const BriefJobsOpenRequestDelegatedTargetsItem target : request.delegatedTargets.value())
            delegated.insert(std::string(rawValue(target)));
    // Leaving the member out means the same as sending false.
    const bool delegatedSettings = request.delegatedSettings.optional() == std::optional<bool>(true);

    // The audio description counts with its member order.
    const auto same = [&](const Queue& existing) {
        // Tells whether an open queue was built from the same request. Because the audio is
        // compared as text, {"a":1,"b":2} and {"b":2,"a":1} count as different settings.
        return existing.settingsDirectory == settings &&
               JSValue(existing.audio).compact() == JSValue(audio).compact() &&
               existing.cloudProvidersEnabled == cloud && existing.delegatedTargets == delegated &&
               existing.delegatedSettings == delegatedSettings;
    };
    // The factory closure refers to the locals of this call, so it can be run only before open()
    // returns.
    return queues_.open(
        root, same, [&] { return makeQueue(root, settings, audio, cloud, delegated, delegatedSettings); }, closeQueue,
        [](LibraryQueues<Queue>::Refusal refusal) {
            using Refusal = LibraryQueues<Queue>::Refusal;
            // The list reports just a reason, and the text is chosen here. A reason that is
            // neither of the first two is answered as closed.
            return BriefJobsError(refusal == Refusal::otherSettings ? otherSettingsMessage
                                  : refusal == Refusal::full        ? tooManyQueuesMessage
                                                                    : MeetingBriefJobs::closedMessage);
        });
}

void MeetingBriefJobsHandler::closeQueue(const std::shared_ptr<Queue>& queue) {
    // The dispatcher goes first so that it hands out no further task while the jobs wait for the
    // running one to settle.
    queue->dispatcher->close();
    queue->jobs->close();
}

std::shared_ptr<MeetingBriefJobsHandler::Queue> MeetingBriefJobsHandler::makeQueue(
    const std::string& root, const std::string& settingsDirectory, const JSObject& audio, bool cloud,
    const std::set<std::string>& delegated, bool delegatedSettings) {
    // Builds from the bottom up: stores, then ports, generation service, jobs and dispatcher. The
    // service and the jobs get the same notes, preferences, settings port and providers, so both
    // work from one state.
    const auto makeID = p_.makeID;
    auto revisions = p_.revisions->store(root);
    auto library = p_.library->store(root);
    auto notes = std::make_shared<MeetingNotesStore>(root, *p_.fileSystem, revisions, library);
    auto preferences = std::make_shared<BriefPreferencesStore>(settingsDirectory, *p_.fileSystem, makeID);
    // The empty test has to come first, as front() on an empty string is undefined.
    if (settingsDirectory.empty() || settingsDirectory.front() != '/')
        throw GenerationProviderError(CustomAISettingsStore::directoryMessage);
    auto customAI = std::make_shared<CustomAISettingsStore>(settingsDirectory, *p_.fileSystem, p_.sealer, makeID);
    // The store is made in either case because the Custom AI methods work on it directly. The port
    // is what the service and the jobs read through, and only that is exchanged when the settings
    // are delegated.
    std::shared_ptr<CustomAISettingsPort> settingsPort = customAI;
    if (delegatedSettings) settingsPort = std::make_shared<MainCustomAISettings>(root, requests_);
    std::shared_ptr<BriefProviderPort> providers = p_.providers;
    // The wrapper also gets the ordinary providers. With no delegated target it is left out and
    // the ordinary ones are used as they are.
    if (!delegated.empty())
        providers = std::make_shared<DelegatedBriefProviders>(root, delegated, requests_, p_.providers);

    // Copied out of p_ so that the closures below own what they use. They run long after this
    // returns, and capturing this or the audio reference would tie them to objects that may be
    // gone.
    const auto playback = p_.playback;
    const auto speakersService = p_.speakersService;
    const auto composition = p_.composition;
    const JSValue audioParams(audio);
    MeetingGenerationService::Sources sources;
    sources.store = notes;
    sources.settings = settingsPort;
    sources.preferences = [preferences] { return preferences->current(); };
    sources.providers = providers;
    sources.cloudProvidersEnabled = cloud;
    sources.speakers = [playback, speakersService, audioParams, root](const std::string& meetingId,
                                                                      const std::optional<std::string>& revision) {
        return speakersService->service(root, playback->store(audioParams)).state(meetingId, revision);
    };
    sources.snapshots = [composition, root](const JSValue& request) {
        const JSObject* object = request.object();
        // A request that is not an object is captured with empty params.
        const JSObject params = object ? *object : JSObject();
        return composition->perform(root, [&](TranscriptComposition& held) { return JSValue(held.capture(params)); });
    };
    sources.makeID = makeID;
    sources.pipelineDeadline = briefSeconds;
    auto service = std::make_shared<MeetingGenerationService>(std::move(sources));

    auto store = std::make_shared<BriefJobStore>(settingsDirectory, root, *p_.fileSystem, p_.processes, makeID);

    // Solves an order problem: the jobs need a way to tell the dispatcher that a task has ended,
    // but the dispatcher is made after them. The jobs get the box now, and the dispatcher is put
    // in once it exists.
    auto box = std::make_shared<WorkBox<std::shared_ptr<QueueDispatcher>>>();
    MeetingBriefJobs::Dependencies d;
    d.root = root;
    d.settingsDirectory = settingsDirectory;
    d.store = store;
    d.preferences = preferences;
    d.settings = settingsPort;
    d.service = service;
    d.notes = notes;
    d.detail = [composition, root](const std::string& meetingId, const std::optional<std::string>& revision) {
        JSObject params{{"meetingId", JSValue(meetingId)}};
        // Without a revision the member is left out, not set to null.
        if (revision) params.set("transcriptRevisionId", JSValue(*revision));
        return composition->perform(root, [&](TranscriptComposition& held) { return JSValue(held.get(params)); });
    };
    d.providers = providers;
    d.cloudProvidersEnabled = cloud;
    // Set only when the jobs read the settings from this store and models can be listed. With
    // delegated settings the status of the local store would say nothing about the settings the
    // jobs use.
    if (!delegatedSettings && p_.listModels)
        d.customStatus = [customAI, listModels = p_.listModels] { return customStatus(*customAI, listModels); };
    d.makeID = makeID;
    d.retryDelayMs = 1000;
    d.ended = [box](const std::string& taskId) {
        if (const auto dispatcher = box->get()) dispatcher->ended(taskId);
    };
    d.pollInterval = 0.1;
    // Points at the transcript writes inside the work object but shares ownership of the whole
    // object, so that it cannot be freed while the jobs hold this pointer. Without a work object
    // the pointer stays null.
    if (p_.work) d.transcriptWrites = std::shared_ptr<TranscriptWrites>(p_.work, &p_.work->transcriptWrites());
    d.transcriptWriteSeconds = 2;
    auto jobs = MeetingBriefJobs::make(std::move(d));

    // The jobs own the box, the box owns the dispatcher, and the dispatcher's callbacks lead back
    // to the jobs. A strong pointer here would close that ring and none of them would be freed.
    const std::weak_ptr<MeetingBriefJobs> weak = jobs;
    auto dispatcher = std::make_shared<QueueDispatcher>(
        p_.work, std::vector<std::string>{"briefs"}, std::set<std::string>{}, "brief-jobs", makeID, 5'000, 30,
        [weak](bool recording) {
            const auto held = weak.lock();
            if (!held) return;
            // Both the start and the end of a recording are passed on, but only the start defers
            // the jobs that have not been dispatched yet.
            held->queue().setRecording(recording);
            if (recording) held->queue().deferUndispatched();
        },
        [weak](const std::string&, const std::string& taskId, bool) {
            const auto held = weak.lock();
            // Once the jobs are gone there is nothing to start and no later time to ask again.
            if (!held) return QueueDispatcher::Outcome::idle();
            const BriefJobQueue::Dispatch dispatched = held->dispatch(taskId);
            // When nothing was started, the queue's own delay goes back to the dispatcher with the
            // idle outcome.
            return dispatched.started ? QueueDispatcher::Outcome::startedTask()
                                      : QueueDispatcher::Outcome::idle(dispatched.wakeAfterMs);
        });
    // Until this line the ended callback finds the box empty and does nothing.
    box->set(dispatcher);

    auto queue = std::make_shared<Queue>();
    queue->jobs = std::move(jobs);
    queue->dispatcher = std::move(dispatcher);
    queue->service = std::move(service);
    // The directory, the audio, the two switches and the delegated targets are kept as they were
    // requested, because open() compares a later request for the same root with them.
    queue->settingsDirectory = settingsDirectory;
    queue->audio = audio;
    queue->cloudProvidersEnabled = cloud;
    queue->delegatedTargets = delegated;
    queue->delegatedSettings = delegatedSettings;
    queue->customAI = std::move(customAI);
    return queue;
}

void MeetingBriefJobsHandler::shutdown() {
    // The queues are handed over in one step, and the returned pointers keep them alive through
    // both loops.
    const auto taken = queues_.closeAll();
    // Everything is cancelled before anything is waited for, so the libraries
    // stop side by side and no job waits for a shell that no longer answers.
    for (const auto& queue : taken) {
        queue->dispatcher->close();
        queue->jobs->beginClose();
    }
    // Belongs between the two loops. If it came after the second, close() could be waiting for a
    // job that is itself waiting for an answer to a delegated request.
    requests_->close();
    for (const auto& queue : taken) queue->jobs->close();
    // A call still running after this answers when it ends, from a closed
    // queue; the destructor joins it.
    calls_->awaitEnded(p_.shutdownWait);
}

}  // namespace orvane
