/*
 * Turns playback requests into calls on shared MeetingAudioStore objects, one per session id. A
 * request is checked against its schema on a worker of the queue, decoded, and then either opens
 * its session through store or looks it up through existing. Calls run in parallel, so the session
 * map, the cancelled operations and the closed ids share one lock, which is released before a
 * store is called. Disposing a session takes it out of the map and remembers its id as closed, so
 * that a late request is refused instead of opening it again.
 */
#include "CoreDomain/Playback/PlaybackHandler.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Playback/MeetingAudioRemuxCache.hpp"
#include "CoreDomain/AudioFormats/MeetingAudioRemuxError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/Generated/PlaybackCleanup.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/RecordDecoding.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane {

namespace {

MeetingAudioError playbackInvalidRequest() { return MeetingAudioError("Invalid meeting audio request or metadata."); }

// Cache failures reach the wire as playback errors.
void playbackCacheFailure(const std::function<void()>& work) {
    try {
        work();
    } catch (const MeetingAudioError&) {
        throw;
    } catch (...) {
        throw MeetingAudioError("The playback cache could not be cleared.");
    }
}

}  // namespace

PlaybackHandler::PlaybackHandler(std::shared_ptr<const CoreMediaFileSystem> fileSystem)
    : fileSystem_(std::move(fileSystem)),
      queue_(std::make_shared<ConcurrentWorkQueue>("orvane.playback", maximumWorkers, maximumWaitingCalls)) {}

// Gives nothing for an absent or non-object value, else a choice or a throw. A warning that is not
// a string and a completed that is not an object are passed over, but in the right type they must
// be valid in full.
std::optional<MeetingAudioCleanupChoice> PlaybackHandler::cleanup(const JSValue* value) {
    if (!value || !value->object()) return std::nullopt;
    MeetingAudioCleanupChoice choice;
    if (const JSValue* warning = (*value)["warning"]; warning && warning->string()) {
        choice.warning = MeetingAudioCleanupChoice::warningFromRawValue(*warning->string());
        if (!choice.warning) throw playbackInvalidRequest();
    }
    if (const JSValue* completed = (*value)["completed"]; completed && completed->object()) {
        const JSValue* id = (*completed)["id"];
        const JSValue* selected = (*completed)["selected"];
        const auto count = completed->numberMember("bytes");
        // The size must be a whole number from 0 to 2^53 - 1, the range in which doubles hold
        // integers exactly: 0 passes, 1024.5 and -1 do not. Testing this first keeps the cast to
        // int64 within range.
        if (!id || !id->string() || !JSText::isUUID(*id->string()) || !count || !std::isfinite(*count) ||
            std::trunc(*count) != *count || *count < 0 || *count > 9007199254740991.0 || !selected ||
            !selected->boolean()) {
            throw playbackInvalidRequest();
        }
        choice.completed = MeetingAudioCleanupChoice::Completed(*id->string(), static_cast<std::int64_t>(*count),
                                                                *selected->boolean());
    }
    return choice;
}

// Finds the session or makes it. Parameters are checked before the lock is taken; after that the
// lock is held through the insertion, so two first calls with one id cannot build two stores, and
// a dispose cannot fall between the closed test and the insertion.
std::shared_ptr<MeetingAudioStore> PlaybackHandler::store(const JSValue& params) {
    const auto id = params.stringMemberCopy("store");
    const auto root = params.stringMemberCopy("root");
    if (!id || !root || !RememberedKeys::fits(*id)) throw playbackInvalidRequest();
    if (const char* refusal = MeetingAudioStore::strayFolder(params)) throw MeetingAudioError(refusal);
    const auto cacheDirectory = params.stringMemberCopy("cacheDirectory");
    // A session keeps both folders; no folder has a longer path.
    if (root->size() >= PATH_MAX || (cacheDirectory && cacheDirectory->size() >= PATH_MAX)) {
        throw playbackInvalidRequest();
    }
    MutexLock guard(lock_);
    // Tested before a session is made, or a call still waiting when its session was disposed would
    // bring the id back to life.
    if (closed_.contains(*id)) {
        throw MeetingAudioError("Meeting playback is closed.");
    }
    if (const auto found = stores_.find(*id); found != stores_.end()) {
        // An id stays bound to the root and cache folder it was opened with. Leaving the cache
        // folder out on a later call is a mismatch too when the session has one.
        if (found->second.root != *root || found->second.cacheDirectory != cacheDirectory) {
            // The renderer hears only that the audio could not be opened; a
            // shell that reuses a store's id for another library learns why here.
            const bool otherRoot = found->second.root != *root;
            CoreBoundaryLog::once(
                "playback_store_refused", *id + '\n' + *root + '\n' + cacheDirectory.value_or(""),
                {{"store", JSONValue(*id)},
                 {"reason", JSONValue(otherRoot ? "the store id is open for another library; open each library "
                                                  "with new store ids"
                                                : "the store id is open with another cache folder")}});
            throw playbackInvalidRequest();
        }
        return found->second.store;
    }
    // Reached only for a new id: with 64 sessions open, those go on being served and a 65th is
    // refused.
    if (stores_.size() >= maximumSessions) {
        throw MeetingAudioError("Too many playback sessions are open. Quit and reopen Orvane.");
    }
    // Stays null without a cache folder. The cache is built before the session is recorded, so a
    // failure leaves no half-made session behind.
    std::shared_ptr<WebmPlaybackCache> cache;
    if (cacheDirectory) {
        try {
            cache = std::make_shared<MeetingAudioRemuxCache>(*cacheDirectory, *fileSystem_, MeetingAudioRemuxLimits{});
        } catch (const MeetingAudioRemuxError&) {
            throw playbackInvalidRequest();
        }
    }
    auto made = std::make_shared<MeetingAudioStore>(*root, *fileSystem_, std::move(cache));
    stores_.emplace(*id, Session{*root, cacheDirectory, made});
    order_.push_back(*id);
    return made;
}

// Looks up without creating. The returned pointer shares ownership, so a call in progress keeps
// its store alive even if the session is disposed meanwhile.
std::shared_ptr<MeetingAudioStore> PlaybackHandler::existing(const std::string& id) {
    MutexLock guard(lock_);
    const auto found = stores_.find(id);
    return found == stores_.end() ? nullptr : found->second.store;
}

// Session "s1" and operation "op7" give "s1/op7". Including the session keeps equal operation ids
// in two sessions from cancelling each other. Two ids at the bound plus the slash give the key
// length cancelled_ is set up for.
std::optional<std::string> PlaybackHandler::operationKey(const std::string& store, const std::string& operation) {
    if (!RememberedKeys::fits(store) || !RememberedKeys::fits(operation)) return std::nullopt;
    return store + "/" + operation;
}

// Wraps a body as a method that only queues work; checking and running happen on a worker.
// definition and body are copied into each task because the method can be called again.
CoreMethod PlaybackHandler::method(std::string name, std::string definition, Body body) {
    return CoreMethod::ordered(std::move(name), [this, definition = std::move(definition), body = std::move(body)](
                                                    JSValue params, std::shared_ptr<CoreReply> reply) {
        try {
            queue_->async([this, definition, body, params = std::move(params), reply] {
                reply->answer([&] {
                    if (!params.object()) throw playbackInvalidRequest();
                    const JSONValue wire = JSONValue::from(params);
                    if (!schemas_.accepts(wire, definition)) throw playbackInvalidRequest();
                    return CoreMethodResult(body(wire, params));
                });
            });
        } catch (...) {
            // Reached when the task could not be queued. The task was given a copy of reply, so
            // this one is still usable.
            reply->fail(std::current_exception());
        }
    });
}

// get, inspect and serve open the session when needed; read, close, revoke and clear act only on
// one already open. Bodies capture this, so the handler has to outlive the methods and their
// queued tasks.
std::vector<CoreMethod> PlaybackHandler::methods() {
    const JSValue empty{JSObject{}};
    // The session, the cleanup choice and the audio version are read from the
    // params as every area that opens a session reads them.
    return {
        method("playback.get", "PlaybackOpenRequest",
               decoding<PlaybackOpenRequest>([this](const PlaybackOpenRequest& request, const JSValue& params) {
                   const auto target = store(params);
                   const auto choice = cleanup(params["cleanup"]);
                   const PlaybackContainer container =
                       request.opusContainer.optional().value_or(PlaybackContainer::webm);
                   return target->get(request.meetingId, params["audioVersionId"], choice, container);
               })),
        method("playback.inspect", "PlaybackInspectRequest",
               decoding<PlaybackInspectRequest>([this](const PlaybackInspectRequest& request, const JSValue& params) {
                   const std::optional<std::string> operation = operationKey(request.store, request.operation);
                   if (!operation) throw playbackInvalidRequest();
                   const std::string& key = *operation;
                   // Set up before the session is opened, so the cancel mark is removed however
                   // the inspection ends; left behind, it would stop a later inspection with the
                   // same operation id. It refers to key, whose string is declared earlier and so
                   // outlives it.
                   CoreReleaseGuard release("playback_inspect_release_failed", "ending a saved audio inspection",
                                            [this, &key] {
                                                MutexLock guard(lock_);
                                                cancelled_.eraseAll(key);
                                            });
                   const auto target = store(params);
                   const auto choice = cleanup(params["cleanup"]);
                   return target->inspect(request.meetingId, params["audioVersionId"], choice, [this, &key] {
                       // The lock is taken afresh for each poll, not held through the inspection,
                       // so a cancel can get in while hashing runs.
                       MutexLock guard(lock_);
                       return cancelled_.contains(key);
                   });
               })),
        method("playback.cancel", "PlaybackCancelRequest",
               decoding<PlaybackCancelRequest>([this, empty](const PlaybackCancelRequest& request, const JSValue&) {
                   // No inspection runs under an id over the bound, and none is kept.
                   const std::optional<std::string> key = operationKey(request.store, request.operation);
                   if (!key) return empty;
                   MutexLock guard(lock_);
                   // Kept even if the inspection has not begun: calls run in parallel, so the
                   // cancel may come first, and inspect then finds it at its first test.
                   cancelled_.add(*key);
                   return empty;
               })),
        method("playback.serve", "PlaybackServeRequest",
               decoding<PlaybackServeRequest>([this](const PlaybackServeRequest& request, const JSValue& params) {
                   const auto target = store(params);
                   return target->serve(request.url, request.method, request.range.optional()).json();
               })),
        method("playback.read", "PlaybackStreamRequest",
               decoding<PlaybackStreamRequest>([this](const PlaybackStreamRequest& request, const JSValue&) {
                   const auto target = existing(request.store);
                   // A read has to return data, so a missing session is an error here, while
                   // close, revoke and clear simply have nothing to do.
                   if (!target) throw MeetingAudioError("Audio playback was cancelled.");
                   const auto chunk = target->read(request.stream);
                   return JSValue::obj(
                       {{"bytes", JSValue(wireBase64Encoded(chunk.bytes))}, {"done", JSValue(chunk.done)}});
               })),
        method("playback.close", "PlaybackStreamRequest",
               decoding<PlaybackStreamRequest>([this, empty](const PlaybackStreamRequest& request, const JSValue&) {
                   if (const auto target = existing(request.store)) target->close(request.stream);
                   return empty;
               })),
        method("playback.revoke", "PlaybackStoreRequest",
               decoding<PlaybackStoreRequest>([this, empty](const PlaybackStoreRequest& request, const JSValue&) {
                   if (const auto target = existing(request.store)) target->revoke();
                   return empty;
               })),
        method("playback.clear", "PlaybackStoreRequest",
               decoding<PlaybackStoreRequest>([this, empty](const PlaybackStoreRequest& request, const JSValue&) {
                   if (const auto target = existing(request.store)) {
                       playbackCacheFailure([&] { target->clearPlayback(); });
                   }
                   return empty;
               })),
        method("playback.dispose", "PlaybackStoreRequest",
               decoding<PlaybackStoreRequest>([this, empty](const PlaybackStoreRequest& request, const JSValue&) {
                   const std::string& id = request.store;
                   // No session has an id over the bound, and none is kept as closed.
                   if (!RememberedKeys::fits(id)) return empty;
                   std::shared_ptr<MeetingAudioStore> removed;
                   {
                       // Removal and closing happen under one lock, so no call sees the id as
                       // neither open nor closed. The id is marked even if no session was open
                       // under it, which also refuses a first use that arrives late.
                       MutexLock guard(lock_);
                       std::erase(order_, id);
                       closed_.addOnce(id);
                       if (const auto found = stores_.find(id); found != stores_.end()) {
                           removed = found->second.store;
                           stores_.erase(found);
                       }
                   }
                   // Runs after the lock is released, so a slow disposal does not hold up other
                   // sessions.
                   if (removed) playbackCacheFailure([&] { removed->dispose(); });
                   return empty;
               })),
    };
}

void PlaybackHandler::shutdown() {
    // Stores are taken out under the lock and disposed after it; one that throws does not keep the
    // rest from being disposed.
    std::vector<std::shared_ptr<MeetingAudioStore>> taken;
    {
        MutexLock guard(lock_);
        for (auto& [id, session] : stores_) taken.push_back(session.store);
        stores_.clear();
        order_.clear();
    }
    for (const auto& store : taken) {
        try {
            store->dispose();
        } catch (...) {
        }
    }
}

}  // namespace orvane
