/*
 * Turns transcript revision calls into jobs on one serial worker; each job checks its params
 * against a wire schema, finds the store of the named root and runs one store operation.
 * accepting() does the schema check and the reply, and the two method() overloads add the root
 * lookup, one passing on the raw params and the other a decoded request record. The map of stores
 * is shared under lock_, but the store operations run after that lock is released. shutdown()
 * queues one last job behind the calls already waiting, and the destructor waits for the worker
 * before the members its jobs use go away.
 */
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"

#include <future>

#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Shared/RememberedKeys.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/Generated/TranscriptRevisions.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {
namespace revisions_handler_detail {

// A required text member; the store's generic error otherwise.
std::string requiredText(const JSValue& params, std::string_view key) {
    const std::string* text = params.stringMember(key);
    if (!text) throw TranscriptRevisionStoreError::generic();
    return *text;
}

// The member, or null when absent.
JSValue orNull(const JSValue& params, std::string_view key) {
    const JSValue* member = params[key];
    return member ? *member : JSValue(nullptr);
}

// Keeps an absent member apart from one given as null: absent gives nullopt, an explicit null
// gives a value holding null. orNull() folds the two together.
std::optional<JSValue> ifPresent(const JSValue& params, std::string_view key) {
    const JSValue* member = params[key];
    return member ? std::optional<JSValue>(*member) : std::nullopt;
}

}  // namespace revisions_handler_detail

// Takes default-built schemas and, through the default argument, the five-second shutdown wait.
TranscriptRevisionsHandler::TranscriptRevisionsHandler(std::shared_ptr<const CoreDirectoryFileSystem> fileSystem,
                                                       TranscriptRevisionStore::Clock now,
                                                       TranscriptRevisionStore::MakeID makeID)
    : TranscriptRevisionsHandler(std::move(fileSystem), std::move(now), std::move(makeID), WireSchemaValidator()) {}

TranscriptRevisionsHandler::TranscriptRevisionsHandler(std::shared_ptr<const CoreDirectoryFileSystem> fileSystem,
                                                       TranscriptRevisionStore::Clock now,
                                                       TranscriptRevisionStore::MakeID makeID,
                                                       WireSchemaValidator schemas, std::chrono::milliseconds wait)
    : fileSystem_(std::move(fileSystem)),
      now_(std::move(now)),
      makeID_(std::move(makeID)),
      schemas_(std::move(schemas)),
      shutdownWait_(wait),
      queue_(std::make_shared<SerialWorkerThread>("orvane.transcript.revisions")) {}

TranscriptRevisionsHandler::~TranscriptRevisionsHandler() {
    // Unbounded: the queued calls use this handler, which only a test frees; the process never does.
    // A worker never started has nothing queued: starting one only to wait would be waste.
    if (!queue_->started()) return;
    try {
        // The worker is serial, so an empty job returns only when the jobs ahead of it have ended.
        queue_->sync([] {});
    } catch (...) {
        // On the worker itself, or no thread for it: nothing more can be waited for.
    }
}

// Matches the root by its exact text, so "/a" and "/a/" get two stores. The new store is built
// before the map is touched, so a root that makes the constructor throw leaves the map as it was.
std::shared_ptr<TranscriptRevisionStore> TranscriptRevisionsHandler::store(std::string_view root) {
    MutexLock hold(lock_);
    if (const auto found = stores_.find(root); found != stores_.end()) return found->second;
    auto made = std::make_shared<TranscriptRevisionStore>(std::string(root), *fileSystem_, now_, makeID_);
    // Only this map holds such a store, and only under this lock can anyone
    // get it: letting it go leaves no second store of its root behind.
    if (stores_.size() >= maximumIdleRoots) {
        // A call in progress holds a second pointer to its store, so its use count is above 1 and
        // the store stays. The limit is soft: with 16 stores in the map a 17th root starts this
        // sweep, and if all 16 are busy or hold something the map still grows to 17. The new store
        // is not in the map yet, so the sweep cannot take it.
        std::erase_if(stores_,
                      [](const auto& entry) { return entry.second.use_count() == 1 && entry.second->holdsNothing(); });
    }
    stores_.emplace(std::string(root), made);
    return made;
}

// The returned method only queues; the checks and the body run later on the worker. The job
// captures this as a plain pointer, which is why the destructor has to wait for the queue. The
// definition and body are copied into each job because the method can be called again.
CoreMethod TranscriptRevisionsHandler::accepting(std::string name, std::string definition, Accepted body) {
    return CoreMethod::ordered(std::move(name), [this, definition = std::move(definition), body = std::move(body)](
                                                    JSValue params, std::shared_ptr<CoreReply> reply) {
        try {
            queue_->async([this, definition, body, params = std::move(params), reply] {
                reply->answer([&] {
                    const JSObject* object = params.object();
                    // Params that are no object, an empty object and a schema mismatch all end in
                    // the same generic error, so a client cannot tell them apart.
                    if (!object || object->empty()) throw TranscriptRevisionStoreError::generic();
                    const JSONValue wire = JSONValue::from(params);
                    if (!schemas_.accepts(wire, definition)) throw TranscriptRevisionStoreError::generic();
                    return CoreMethodResult(body(params, wire));
                });
            });
        } catch (...) {
            // The job captured a copy of reply, so the pointer is still usable here when queueing
            // fails, even though params may already have been moved from.
            reply->fail(std::current_exception());
        }
    });
}

// For requests whose body reads the raw params. The root is read with requiredText() after the
// schema check, so a missing root text gives the generic error too.
CoreMethod TranscriptRevisionsHandler::method(std::string name, std::string definition, Body body) {
    return accepting(std::move(name), std::move(definition),
                     [this, body = std::move(body)](const JSValue& params, const JSONValue&) {
                         const std::string root = revisions_handler_detail::requiredText(params, "root");
                         // Held for the whole body: the extra reference keeps a sweep in store()
                         // from letting this store go in mid-call.
                         const std::shared_ptr<TranscriptRevisionStore> target = store(root);
                         return body(*target, params);
                     });
}

// Request cannot be deduced from a lambda, so methods() has to name it, and naming it is also what
// picks this overload over the raw one.
template <class Request>
CoreMethod TranscriptRevisionsHandler::method(std::string name, std::string definition, RecordBody<Request> body) {
    return accepting(std::move(name), std::move(definition),
                     [this, body = std::move(body)](const JSValue&, const JSONValue& wire) {
                         // Decoded only once the schema has accepted the wire form, so a refused
                         // request never reaches decode().
                         const Request request = Request::decode(wire);
                         const std::shared_ptr<TranscriptRevisionStore> target = store(request.root);
                         return body(*target, request);
                     });
}

std::vector<CoreMethod> TranscriptRevisionsHandler::methods() {
    using namespace revisions_handler_detail;
    return {
        method<TranscriptRevisionListRequest>(
            "transcript.revisions.list", "TranscriptRevisionListRequest",
            [](TranscriptRevisionStore& store, const TranscriptRevisionListRequest& request) {
                auto listing = store.list(request.meetingId);
                return JSValue(JSObject{{"revisions", JSValue(std::move(listing.revisions))},
                                        {"unreadable", JSValue(listing.unreadable)}});
            }),
        method<TranscriptRevisionGetRequest>(
            "transcript.revisions.get", "TranscriptRevisionGetRequest",
            [](TranscriptRevisionStore& store, const TranscriptRevisionGetRequest& request) {
                return store.get(request.meetingId, request.revisionId);
            }),
        method("transcript.revisions.correct", "TranscriptRevisionCorrectRequest",
               [](TranscriptRevisionStore& store, const JSValue& params) {
                   return store.correct(requiredText(params, "meetingId"),
                                        params.stringMemberCopy("transcriptRevisionId"),
                                        requiredText(params, "transcriptSha256"), orNull(params, "corrections"));
               }),
        method("transcript.revisions.prepareReconcile", "TranscriptRevisionReconcileRequest",
               [](TranscriptRevisionStore& store, const JSValue& params) {
                   // The ticket ties the steps together: publishReconcile and discardReconcile
                   // send back only a root and this ticket. Stores are kept by root text, so the
                   // later step must name the root exactly as here to reach the same store.
                   const std::string ticket = store.prepareReconciliation(
                       requiredText(params, "meetingId"), params.stringMemberCopy("transcriptRevisionId"),
                       requiredText(params, "transcriptSha256"), orNull(params, "audio"), orNull(params, "links"));
                   return JSValue(JSObject{{"ticket", JSValue(ticket)}});
               }),
        method<TranscriptRevisionTicket>("transcript.revisions.publishReconcile", "TranscriptRevisionTicket",
                                         [](TranscriptRevisionStore& store, const TranscriptRevisionTicket& request) {
                                             return store.publishReconciliation(request.ticket);
                                         }),
        method<TranscriptRevisionTicket>("transcript.revisions.discardReconcile", "TranscriptRevisionTicket",
                                         [](TranscriptRevisionStore& store, const TranscriptRevisionTicket& request) {
                                             store.discardReconciliation(request.ticket);
                                             return JSValue(JSObject{});
                                         }),
        method("transcript.revisions.create", "TranscriptRevisionCreateRequest",
               [](TranscriptRevisionStore& store, const JSValue& params) {
                   // The store keeps the owner of each revision being written.
                   const std::string owner = requiredText(params, "owner");
                   if (!RememberedKeys::fits(owner)) throw TranscriptRevisionStoreError::generic();
                   return store.create(requiredText(params, "meetingId"), owner, orNull(params, "providerId"),
                                       orNull(params, "locale"), orNull(params, "audio"));
               }),
        method("transcript.revisions.finish", "TranscriptRevisionFinishRequest",
               [](TranscriptRevisionStore& store, const JSValue& params) {
                   // An absent transcript, message or processing reaches the store as nullopt
                   // here, whereas checkpoint below passes null for an absent transcript or
                   // processing.
                   return store.finish(requiredText(params, "meetingId"), requiredText(params, "revisionId"),
                                       requiredText(params, "owner"), requiredText(params, "status"),
                                       ifPresent(params, "transcript"), ifPresent(params, "message"),
                                       ifPresent(params, "processing"));
               }),
        method("transcript.revisions.checkpoint", "TranscriptRevisionCheckpointRequest",
               [](TranscriptRevisionStore& store, const JSValue& params) {
                   return store.checkpoint(requiredText(params, "meetingId"), requiredText(params, "revisionId"),
                                           requiredText(params, "owner"), orNull(params, "transcript"),
                                           orNull(params, "processing"));
               }),
    };
}

void TranscriptRevisionsHandler::shutdown() {
    // The worker has no stop: a last job drops the prepared reconciliations
    // once every call queued before it has run. It may run after this
    // returns, so it shares the gate. Without a worker nothing is queued.
    if (!queue_->started()) {
        discardReconciliations();
        return;
    }
    auto gate = std::make_shared<std::promise<void>>();
    // With the default wait of five seconds, a queued call that needs eight makes this return at
    // five with a warning logged, and the discard runs at eight.
    std::future<void> done = gate->get_future();
    try {
        queue_->async([this, gate] {
            // The discard comes before the signal, so a ready future means the reconciliations
            // have been dealt with, not just that the queue was reached.
            discardReconciliations();
            gate->set_value();
        });
    } catch (...) {
        // Queueing failed, so no job will do the discard and nothing would ever set the gate;
        // waiting on it would only use up the time limit.
        discardReconciliations();
        return;
    }
    // A call still running after this answers when it ends, and the discard follows it.
    if (done.wait_for(shutdownWait_) != std::future_status::ready)
        CoreLog::log("transcript_revisions_close_unsettled", "warning");
}

void TranscriptRevisionsHandler::discardReconciliations() noexcept {
    try {
        // The pointers are copied out under the lock and the stores worked on after it is
        // released, so store() is not blocked meanwhile. The copies also keep each store alive
        // should a sweep drop it from the map.
        std::vector<std::shared_ptr<TranscriptRevisionStore>> all;
        {
            MutexLock hold(lock_);
            for (const auto& [root, store] : stores_) all.push_back(store);
        }
        for (const auto& store : all) store->discardAllReconciliations();
    } catch (...) {
        CoreBoundaryLog::caught("transcript_revisions_discard_failed", "dropping prepared reconciliations");
    }
}

}  // namespace orvane
