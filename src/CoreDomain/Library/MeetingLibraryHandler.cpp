/*
 * Runs each library call as a job on one worker thread and keeps the registry of stores by root. A
 * job checks the params against a schema, decodes them into a record and passes both to the
 * method's body, inside the reply that carries the result or the failure. Bodies that work on a
 * library get their store from store(), which the recovery timer uses as well. Store and timer
 * work in a loop: a store asks through its watch for a later look at a folder, and the timer then
 * calls back into the store of that root to settle it.
 */
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"

#include "CoreDomain/Library/LibraryStorageSettingsStore.hpp"
#include "CoreDomain/Work/SavedAudioHandoff.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/Generated/Library.hpp"
#include "CoreProtocol/Generated/LibraryStorage.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {
namespace library_handler_detail {

// Keeps an absent member apart from one present as null: {} gives no value, {"title": null} gives
// a value that is null. The result is a copy, so it does not depend on `params` staying alive.
std::optional<JSValue> anyOrNone(const JSValue& params, std::string_view key) {
    const JSValue* member = params[key];
    return member ? std::optional<JSValue>(*member) : std::nullopt;
}

}  // namespace library_handler_detail

// Only presence and type are checked. An empty text passes, so a caller that needs more must test
// for it, as store() does with a root.
std::string libraryString(const JSValue& params, std::string_view key) {
    const std::string* text = params.stringMember(key);
    if (!text) throw MeetingLibraryError::invalidRequest();
    return *text;
}

// Default settling means the system clock, real file times and no output: folders are still
// settled, but nothing is announced.
MeetingLibraryHandler::MeetingLibraryHandler(std::shared_ptr<const CoreDirectoryFileSystem> fileSystem,
                                             std::shared_ptr<TranscriptRevisionsHandler> revisions,
                                             MeetingLibraryStore::Clock now, std::string home,
                                             MeetingLibraryStore::MakeID makeID)
    : MeetingLibraryHandler(std::move(fileSystem), std::move(revisions), std::move(now), std::move(home),
                            std::move(makeID), Settling()) {}

// Members are initialized in the order the header declares them, and this list depends on it:
// fileClock_ is set before recoveries_ copies it, and fileSystem_ before sweeps_ dereferences it.
// Both must read the members, because the parameters have been moved from by then.
MeetingLibraryHandler::MeetingLibraryHandler(std::shared_ptr<const CoreDirectoryFileSystem> fileSystem,
                                             std::shared_ptr<TranscriptRevisionsHandler> revisions,
                                             MeetingLibraryStore::Clock now, std::string home,
                                             MeetingLibraryStore::MakeID makeID, Settling settling)
    : fileSystem_(std::move(fileSystem)),
      revisions_(std::move(revisions)),
      queue_(std::make_shared<SerialWorkerThread>("orvane.library")),
      now_(std::move(now)),
      home_(std::move(home)),
      makeID_(std::move(makeID)),
      output_(settling.output),
      fileClock_(settling.fileClock ? std::move(settling.fileClock)
                                    : MeetingLibraryStore::FileClock(CoreFileMetadata::realTimeMs)),
      recoveries_(std::make_shared<LibraryRecoveryTimer>(
          [this](const std::string& root, const std::string& meetingId) {
              try {
                  // settleRecording() does not throw, but store() can, for a relative root or when
                  // memory runs out. Such a failure counts as nothing settled and does not escape
                  // into the timer.
                  return store(root)->settleRecording(meetingId);
              } catch (...) {
                  return false;
              }
          },
          [this](const std::string& root, const std::string& meetingId) {
              if (output_) SavedAudioHandoff::published(*output_, root, meetingId);
          },
          settling.clock, fileClock_)),
      sweeps_(std::make_unique<BackgroundTemporarySweep>(*fileSystem_, "orvane.library.sweep", sweepDelay,
                                                         settling.clock)) {}

// The timer's callbacks hold a bare `this` and use the registry, its lock and the output, so they
// must have ended before any member is destroyed. Releasing recoveries_ alone would not ensure
// that: a store that is just arming the timer holds a share of it for that moment.
MeetingLibraryHandler::~MeetingLibraryHandler() { recoveries_->stopAndWait(); }

std::shared_ptr<MeetingLibraryStore> MeetingLibraryHandler::store(std::string_view root) {
    // The empty test comes first, as root[0] may not be read on an empty view. The root is not
    // normalized: "/rec" and "/rec/" are two keys and get two stores.
    if (root.empty() || root[0] != '/') throw MeetingLibraryError("The meeting library directory must be absolute.");
    // Held from the lookup until the new store is kept. Otherwise two threads asking for the same
    // new root could each make a store, and the two would not share a lock.
    MutexLock hold(lock_);
    if (auto found = stores_.find(root)) return found;
    // A store may outlive the handler; the timer, stopped with it, then arms nothing.
    MeetingLibraryStore::Watch watch = [timer = std::weak_ptr(recoveries_), root = std::string(root)](
                                           const std::string& meetingId, double quietAtMs) {
        if (const auto alive = timer.lock()) alive->arm(root, meetingId, quietAtMs);
    };
    // The clocks and makeID_ are copied, because the next new root needs them again; only the
    // watch, made for this root, is moved.
    return stores_.keep(
        root, std::make_shared<MeetingLibraryStore>(std::string(root), *fileSystem_, revisions_->store(root), now_,
                                                    makeID_, fileClock_, std::move(watch)));
}

// Builds a method whose callback does no more than queue a job, so the calling thread neither
// validates nor touches the disk. `definition` names the schema that the params must pass, and
// `Request` must be the record of that same schema.
template <class Request>
CoreMethod MeetingLibraryHandler::method(std::string name, std::string definition, Body<Request> body) {
    // Shared by every call's job rather than copied into each.
    struct Entry {
        std::string definition;
        Body<Request> body;
    };
    auto entry = std::make_shared<const Entry>(Entry{std::move(definition), std::move(body)});
    return CoreMethod::ordered(std::move(name),
                               [this, entry = std::move(entry)](JSValue params, std::shared_ptr<CoreReply> reply) {
                                   try {
                                       // The params move into the job, but the reply is copied: if
                                       // queuing throws, the catch below still needs it to answer
                                       // the call.
                                       queue_->async([this, entry, params = std::move(params), reply] {
                                           reply->answer([&] {
                                               if (!params.object()) throw MeetingLibraryError::invalidRequest();
                                               const JSONValue wire = JSONValue::from(params);
                                               // Must come before the decoding, so that
                                               // Request::decode meets only values the schema has
                                               // accepted.
                                               if (!schemas_.accepts(wire, entry->definition))
                                                   throw MeetingLibraryError::invalidRequest();
                                               return CoreMethodResult(entry->body(Request::decode(wire), params));
                                           });
                                       });
                                   } catch (...) {
                                       reply->fail(std::current_exception());
                                   }
                               });
}

// Adds what the methods on a library share: finding the store by the request's root and turning
// the body's failures into storage texts. The lookup stands outside the try, so only the body's
// own failures are translated.
template <class Request>
CoreMethod MeetingLibraryHandler::storeMethod(std::string name, std::string definition, StoreBody<Request> body) {
    return method<Request>(std::move(name), std::move(definition),
                           [this, body = std::move(body)](const Request& request, const JSValue& params) {
                               // This share keeps the store alive for the whole call, even if the
                               // cache drops the root meanwhile.
                               const std::shared_ptr<MeetingLibraryStore> target = store(request.root);
                               try {
                                   return body(*target, request, params);
                               } catch (...) {
                                   throw MeetingLibraryError::storage(std::current_exception());
                               }
                           });
}

// The callbacks capture `this`, so the handler must outlive the methods it returns.
std::vector<CoreMethod> MeetingLibraryHandler::methods() {
    using namespace library_handler_detail;
    // The answer {} of calls with nothing to report. It is captured by value, since the callbacks
    // run after this function has returned.
    const JSValue empty{JSObject{}};
    return {
        storeMethod<LibraryListRequest>("library.list", "LibraryListRequest",
                                        [](MeetingLibraryStore& store, const LibraryListRequest&, const JSValue&) {
                                            // The predicate never cancels, so a listing runs to
                                            // its end. A root that does not exist gives an empty
                                            // listing, not an error; `skipped` counts the meeting
                                            // folders that could not be listed.
                                            auto listing = store.list([] { return false; });
                                            return JSValue(JSObject{{"entries", JSValue(std::move(listing.entries))},
                                                                    {"skipped", JSValue(listing.skipped)}});
                                        }),
        storeMethod<LibraryReadRequest>(
            "library.read", "LibraryReadRequest",
            [](MeetingLibraryStore& store, const LibraryReadRequest& request, const JSValue&) {
                return store.read(request.meetingId, rawValue(request.source), request.transcriptRevisionId.optional())
                    .json();
            }),
        storeMethod<LibraryRenameRequest>(
            "library.rename", "LibraryRenameRequest",
            [](MeetingLibraryStore& store, const LibraryRenameRequest& request, const JSValue& params) {
                return store.rename(request.meetingId, anyOrNone(params, "title"));
            }),
        storeMethod<LibraryGeneratedTitleRequest>(
            "library.applyGeneratedTitle", "LibraryGeneratedTitleRequest",
            [](MeetingLibraryStore& store, const LibraryGeneratedTitleRequest& request, const JSValue& params) {
                // Unlike the title above, an absent snapshot is turned into null, so the store
                // sees one form for both.
                const JSValue snapshot = anyOrNone(params, "snapshot").value_or(JSValue(nullptr));
                return store.applyGeneratedTitle(request.meetingId, request.title, snapshot, request.attemptId,
                                                 request.transcriptSha256, request.transcriptRevisionId.optional());
            }),
        storeMethod<LibraryRecoverPreparationRequest>(
            "library.recoverInterruptedPreparation", "LibraryRecoverPreparationRequest",
            [](MeetingLibraryStore& store, const LibraryRecoverPreparationRequest& request, const JSValue&) {
                return JSValue(JSObject{
                    {"unpersisted", JSValue(store.recoverInterruptedPreparation(request.meetingId.optional()))}});
            }),
        storeMethod<LibraryMeetingRequest>("library.prepareDeletion", "LibraryMeetingRequest",
                                           [](MeetingLibraryStore& store, const LibraryMeetingRequest& request,
                                              const JSValue&) { return store.prepareDeletion(request.meetingId); }),
        storeMethod<LibraryTicket>("library.checkDeletion", "LibraryTicket",
                                   [empty](MeetingLibraryStore& store, const LibraryTicket& request, const JSValue&) {
                                       // The answer is the same {} whenever this returns, so a
                                       // refused ticket can reach the caller only as an exception.
                                       store.checkDeletion(request.ticket);
                                       return empty;
                                   }),
        storeMethod<LibraryTicket>("library.endDeletion", "LibraryTicket",
                                   [empty](MeetingLibraryStore& store, const LibraryTicket& request, const JSValue&) {
                                       store.endDeletion(request.ticket);
                                       return empty;
                                   }),
        method<LibraryStorageLoadRequest>("library.storage.load", "LibraryStorageLoadRequest",
                                          [this](const LibraryStorageLoadRequest& request, const JSValue&) {
                                              // Settings belong to no library root, so these
                                              // methods bypass the store registry and the storage
                                              // texts; the settings object lives for one call.
                                              const LibraryStorageSettingsStore settings(request.settingsDirectory,
                                                                                         *fileSystem_, home_);
                                              return settings.load(request.defaultDirectory);
                                          }),
        method<LibraryStorageSaveRequest>(
            "library.storage.save", "LibraryStorageSaveRequest",
            [this, empty](const LibraryStorageSaveRequest& request, const JSValue& params) {
                const LibraryStorageSettingsStore settings(request.settingsDirectory, *fileSystem_, home_);
                // Taken from the raw params, so that an absent directory or bookmark reaches
                // save() as no value and a null one as null.
                settings.save(anyOrNone(params, "directory"), anyOrNone(params, "bookmark"));
                return empty;
            }),
        method<LibraryStorageCheckRequest>("library.storage.check", "LibraryStorageCheckRequest",
                                           [this, empty](const LibraryStorageCheckRequest&, const JSValue& params) {
                                               LibraryStorageSettingsStore::checkWritable(
                                                   anyOrNone(params, "directory"), home_, *fileSystem_);
                                               return empty;
                                           }),
    };
}

}  // namespace orvane
