#include "CoreDomain/Playback/PlaybackHandler.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Playback/MeetingAudioRemuxCache.hpp"
#include "CoreDomain/AudioFormats/MeetingAudioRemuxError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/JSONValue.hpp"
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

std::shared_ptr<MeetingAudioStore> PlaybackHandler::store(const JSValue& params) {
    const auto id = params.stringMemberCopy("store");
    const auto root = params.stringMemberCopy("root");
    if (!id || !root || !RememberedKeys::fits(*id)) throw playbackInvalidRequest();
    if (root->empty() || (*root)[0] != '/') throw MeetingAudioError("The meeting library directory must be absolute.");
    const auto cacheDirectory = params.stringMemberCopy("cacheDirectory");
    // A session keeps both folders; no folder has a longer path.
    if (root->size() >= PATH_MAX || (cacheDirectory && cacheDirectory->size() >= PATH_MAX)) {
        throw playbackInvalidRequest();
    }
    MutexLock guard(lock_);
    if (closed_.contains(*id)) {
        throw MeetingAudioError("Meeting playback is closed.");
    }
    if (const auto found = stores_.find(*id); found != stores_.end()) {
        if (found->second.root != *root || found->second.cacheDirectory != cacheDirectory)
            throw playbackInvalidRequest();
        return found->second.store;
    }
    if (stores_.size() >= maximumSessions) {
        throw MeetingAudioError("Too many playback sessions are open. Quit and reopen Orvane.");
    }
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

std::shared_ptr<MeetingAudioStore> PlaybackHandler::existing(const JSValue& params) {
    const auto id = params.stringMemberCopy("store");
    if (!id) return nullptr;
    MutexLock guard(lock_);
    const auto found = stores_.find(*id);
    return found == stores_.end() ? nullptr : found->second.store;
}

std::optional<std::string> PlaybackHandler::operationKey(const JSValue& params) {
    const std::string store = libraryString(params, "store");
    const std::string operation = libraryString(params, "operation");
    if (!RememberedKeys::fits(store) || !RememberedKeys::fits(operation)) return std::nullopt;
    return store + "/" + operation;
}

CoreMethod PlaybackHandler::method(std::string name, std::string definition, Body body) {
    return CoreMethod::ordered(std::move(name), [this, definition = std::move(definition), body = std::move(body)](
                                                    JSValue params, std::shared_ptr<CoreReply> reply) {
        try {
            queue_->async([this, definition, body, params = std::move(params), reply] {
                reply->answer([&] {
                    if (!params.object() || !schemas_.accepts(JSONValue::from(params), definition)) {
                        throw playbackInvalidRequest();
                    }
                    return CoreMethodResult(body(params));
                });
            });
        } catch (...) {
            reply->fail(std::current_exception());
        }
    });
}

std::vector<CoreMethod> PlaybackHandler::methods() {
    const JSValue empty{JSObject{}};
    const auto container = [](const JSValue& params) {
        const auto text = params.stringMemberCopy("opusContainer");
        return text == "caf" ? PlaybackContainer::caf : PlaybackContainer::webm;
    };
    return {
        method("playback.get", "PlaybackOpenRequest",
               [this, container](const JSValue& params) {
                   const auto target = store(params);
                   const std::string meetingId = libraryString(params, "meetingId");
                   const auto choice = cleanup(params["cleanup"]);
                   return target->get(meetingId, params["audioVersionId"], choice, container(params));
               }),
        method("playback.inspect", "PlaybackInspectRequest",
               [this](const JSValue& params) {
                   const std::optional<std::string> operation = operationKey(params);
                   if (!operation) throw playbackInvalidRequest();
                   const std::string& key = *operation;
                   CoreReleaseGuard release("playback_inspect_release_failed", "ending a saved audio inspection",
                                            [this, &key] {
                                                MutexLock guard(lock_);
                                                cancelled_.eraseAll(key);
                                            });
                   const auto target = store(params);
                   const std::string meetingId = libraryString(params, "meetingId");
                   const auto choice = cleanup(params["cleanup"]);
                   return target->inspect(meetingId, params["audioVersionId"], choice, [this, &key] {
                       MutexLock guard(lock_);
                       return cancelled_.contains(key);
                   });
               }),
        method("playback.cancel", "PlaybackCancelRequest",
               [this, empty](const JSValue& params) {
                   // No inspection runs under an id over the bound, and none is kept.
                   const std::optional<std::string> key = operationKey(params);
                   if (!key) return empty;
                   MutexLock guard(lock_);
                   cancelled_.add(*key);
                   return empty;
               }),
        method("playback.serve", "PlaybackServeRequest",
               [this](const JSValue& params) {
                   const auto target = store(params);
                   const std::string url = libraryString(params, "url");
                   const std::string httpMethod = libraryString(params, "method");
                   return target->serve(url, httpMethod, params.stringMemberCopy("range")).json();
               }),
        method("playback.read", "PlaybackStreamRequest",
               [this](const JSValue& params) {
                   const auto target = existing(params);
                   if (!target) throw MeetingAudioError("Audio playback was cancelled.");
                   const auto chunk = target->read(libraryString(params, "stream"));
                   return JSValue::obj(
                       {{"bytes", JSValue(wireBase64Encoded(chunk.bytes))}, {"done", JSValue(chunk.done)}});
               }),
        method("playback.close", "PlaybackStreamRequest",
               [this, empty](const JSValue& params) {
                   const std::string stream = libraryString(params, "stream");
                   if (const auto target = existing(params)) target->close(stream);
                   return empty;
               }),
        method("playback.revoke", "PlaybackStoreRequest",
               [this, empty](const JSValue& params) {
                   if (const auto target = existing(params)) target->revoke();
                   return empty;
               }),
        method("playback.clear", "PlaybackStoreRequest",
               [this, empty](const JSValue& params) {
                   if (const auto target = existing(params)) playbackCacheFailure([&] { target->clearPlayback(); });
                   return empty;
               }),
        method("playback.dispose", "PlaybackStoreRequest",
               [this, empty](const JSValue& params) {
                   const std::string id = libraryString(params, "store");
                   // No session has an id over the bound, and none is kept as closed.
                   if (!RememberedKeys::fits(id)) return empty;
                   std::shared_ptr<MeetingAudioStore> removed;
                   {
                       MutexLock guard(lock_);
                       std::erase(order_, id);
                       closed_.addOnce(id);
                       if (const auto found = stores_.find(id); found != stores_.end()) {
                           removed = found->second.store;
                           stores_.erase(found);
                       }
                   }
                   if (removed) playbackCacheFailure([&] { removed->dispose(); });
                   return empty;
               }),
    };
}

void PlaybackHandler::shutdown() {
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
