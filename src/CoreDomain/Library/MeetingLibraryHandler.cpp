#include "CoreDomain/Library/MeetingLibraryHandler.hpp"

#include "CoreDomain/Library/LibraryStorageSettingsStore.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {
namespace library_handler_detail {

std::optional<JSValue> anyOrNone(const JSValue& params, std::string_view key) {
    const JSValue* member = params[key];
    return member ? std::optional<JSValue>(*member) : std::nullopt;
}

}  // namespace library_handler_detail

std::string libraryString(const JSValue& params, std::string_view key) {
    const std::string* text = params.stringMember(key);
    if (!text) throw MeetingLibraryError::invalidRequest();
    return *text;
}

MeetingLibraryHandler::MeetingLibraryHandler(std::shared_ptr<const CoreDirectoryFileSystem> fileSystem,
                                             std::shared_ptr<TranscriptRevisionsHandler> revisions,
                                             MeetingLibraryStore::Clock now, std::string home,
                                             MeetingLibraryStore::MakeID makeID)
    : fileSystem_(std::move(fileSystem)),
      revisions_(std::move(revisions)),
      queue_(std::make_shared<SerialWorkerThread>("orvane.library")),
      now_(std::move(now)),
      home_(std::move(home)),
      makeID_(std::move(makeID)) {}

std::shared_ptr<MeetingLibraryStore> MeetingLibraryHandler::store(std::string_view root) {
    if (root.empty() || root[0] != '/') throw MeetingLibraryError("The meeting library directory must be absolute.");
    MutexLock hold(lock_);
    if (auto found = stores_.find(root)) return found;
    return stores_.keep(root, std::make_shared<MeetingLibraryStore>(std::string(root), *fileSystem_,
                                                                    revisions_->store(root), now_, makeID_));
}

CoreMethod MeetingLibraryHandler::method(std::string name, std::string definition, Body body) {
    // Shared by every call's job rather than copied into each.
    struct Entry {
        std::string definition;
        Body body;
    };
    auto entry = std::make_shared<const Entry>(Entry{std::move(definition), std::move(body)});
    return CoreMethod::ordered(
        std::move(name), [this, entry = std::move(entry)](JSValue params, std::shared_ptr<CoreReply> reply) {
            try {
                queue_->async([this, entry, params = std::move(params), reply] {
                    reply->answer([&] {
                        if (!params.object() || !schemas_.accepts(JSONValue::from(params), entry->definition)) {
                            throw MeetingLibraryError::invalidRequest();
                        }
                        return CoreMethodResult(entry->body(params));
                    });
                });
            } catch (...) {
                reply->fail(std::current_exception());
            }
        });
}

CoreMethod MeetingLibraryHandler::storeMethod(std::string name, std::string definition, StoreBody body) {
    return method(std::move(name), std::move(definition), [this, body = std::move(body)](const JSValue& params) {
        const std::shared_ptr<MeetingLibraryStore> target = store(libraryString(params, "root"));
        try {
            return body(*target, params);
        } catch (...) {
            throw MeetingLibraryError::storage(std::current_exception());
        }
    });
}

std::vector<CoreMethod> MeetingLibraryHandler::methods() {
    using namespace library_handler_detail;
    const JSValue empty{JSObject{}};
    return {
        storeMethod("library.list", "LibraryListRequest",
                    [](MeetingLibraryStore& store, const JSValue&) {
                        auto listing = store.list([] { return false; });
                        return JSValue(JSObject{{"entries", JSValue(std::move(listing.entries))},
                                                {"skipped", JSValue(listing.skipped)}});
                    }),
        storeMethod("library.read", "LibraryReadRequest",
                    [](MeetingLibraryStore& store, const JSValue& params) {
                        const std::string meetingId = libraryString(params, "meetingId");
                        const std::string source = libraryString(params, "source");
                        return store.read(meetingId, source, params.stringMemberCopy("transcriptRevisionId")).json();
                    }),
        storeMethod("library.rename", "LibraryRenameRequest",
                    [](MeetingLibraryStore& store, const JSValue& params) {
                        const std::string meetingId = libraryString(params, "meetingId");
                        return store.rename(meetingId, anyOrNone(params, "title"));
                    }),
        storeMethod("library.applyGeneratedTitle", "LibraryGeneratedTitleRequest",
                    [](MeetingLibraryStore& store, const JSValue& params) {
                        const std::string meetingId = libraryString(params, "meetingId");
                        const std::string title = libraryString(params, "title");
                        const JSValue snapshot = anyOrNone(params, "snapshot").value_or(JSValue(nullptr));
                        const std::string attemptId = libraryString(params, "attemptId");
                        const std::string digest = libraryString(params, "transcriptSha256");
                        return store.applyGeneratedTitle(meetingId, title, snapshot, attemptId, digest,
                                                         params.stringMemberCopy("transcriptRevisionId"));
                    }),
        storeMethod("library.recoverInterruptedPreparation", "LibraryRecoverPreparationRequest",
                    [](MeetingLibraryStore& store, const JSValue& params) {
                        return JSValue(JSObject{{"unpersisted", JSValue(store.recoverInterruptedPreparation(
                                                                    params.stringMemberCopy("meetingId")))}});
                    }),
        storeMethod("library.prepareDeletion", "LibraryMeetingRequest",
                    [](MeetingLibraryStore& store, const JSValue& params) {
                        return store.prepareDeletion(libraryString(params, "meetingId"));
                    }),
        storeMethod("library.checkDeletion", "LibraryTicket",
                    [empty](MeetingLibraryStore& store, const JSValue& params) {
                        store.checkDeletion(libraryString(params, "ticket"));
                        return empty;
                    }),
        storeMethod("library.endDeletion", "LibraryTicket",
                    [empty](MeetingLibraryStore& store, const JSValue& params) {
                        store.endDeletion(libraryString(params, "ticket"));
                        return empty;
                    }),
        method("library.storage.load", "LibraryStorageLoadRequest",
               [this](const JSValue& params) {
                   const LibraryStorageSettingsStore settings(libraryString(params, "settingsDirectory"), *fileSystem_,
                                                              home_);
                   return settings.load(libraryString(params, "defaultDirectory"));
               }),
        method("library.storage.save", "LibraryStorageSaveRequest",
               [this, empty](const JSValue& params) {
                   const LibraryStorageSettingsStore settings(libraryString(params, "settingsDirectory"), *fileSystem_,
                                                              home_);
                   settings.save(anyOrNone(params, "directory"), anyOrNone(params, "bookmark"));
                   return empty;
               }),
        method("library.storage.check", "LibraryStorageCheckRequest",
               [this, empty](const JSValue& params) {
                   LibraryStorageSettingsStore::checkWritable(anyOrNone(params, "directory"), home_, *fileSystem_);
                   return empty;
               }),
    };
}

}  // namespace orvane
