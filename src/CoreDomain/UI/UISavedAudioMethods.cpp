/*
 * Answers the window's requests about saved meeting audio: playback, the cleanup switch and
 * cleanup runs, and transcript reconciliation, with the job entries placed among them. A request
 * passes through savedAudio, which reads the open library, takes a work lease and reads the
 * library again; the handler then asks the core through gateway.call and checks the answer before
 * returning it. Notifications come in through heard, which relays cleanup changes and closes
 * finished jobs. recordJob and endJob share gateway.windowJobs and touch it under gateway.lock,
 * because a job's end can arrive before its start is recorded.
 */
#include "CoreDomain/UI/UISavedAudioMethods.hpp"

#include <algorithm>
#include <mutex>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Recovery/RecordingRecovery.hpp"
#include "CoreDomain/Threads/CoreForeground.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/UI/UIWorkLease.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {
namespace {

// Each value bounds one gateway.call. The cleanup run gets 2400, twenty times the 120 of a
// settings call, because its caller stays inside the call for the whole job.
constexpr double settingsTimeout = 120;
constexpr double processTimeout = 2400;
constexpr double stopTimeout = 180;
constexpr double playbackTimeout = 180;
constexpr double reconcileTimeout = 420;

// Any failure of `body` becomes the one fixed message of its family.
JSValue withOneMessage(const char* message, const std::function<JSValue()>& body) {
    try {
        return body();
    } catch (...) {
        // This also replaces a UIGatewayError thrown inside `body`, so a check whose own wording
        // must reach the window has to run before this wrapper.
        throw UIGatewayError(message);
    }
}

// Accepts version 1 with a boolean `enabled` and builds a new object from those two fields, so any
// further field in the core's answer stops here. A missing or non-numeric version counts as a
// mismatch.
JSValue settings(const JSValue& answer) {
    const JSValue* version = answer["schemaVersion"];
    const JSValue* enabled = answer["enabled"];
    if (version == nullptr || version->number() != 1.0 || enabled == nullptr || !enabled->boolean())
        throw UIGatewayError(UISavedAudioMethods::cleanupFailed);
    return JSValue(JSObject{{"schemaVersion", JSValue(1)}, {"enabled", JSValue(*enabled->boolean())}});
}

// The key list must equal exactly {"meetingId"}: an empty object, or one with a second key beside
// a valid id, is refused before the id is looked at.
std::string cleanupMeeting(const std::optional<JSValue>& request) {
    const JSObject* object = JSValue::objectOf(request);
    if (object == nullptr || object->keys() != std::vector<std::string>{"meetingId"})
        throw UIGatewayError(UISavedAudioMethods::cleanupFailed);
    const JSValue* id = object->get("meetingId");
    if (JSValue::stringOf(id) == nullptr || !JSText::isUUID(*id->string()))
        throw UIGatewayError(UISavedAudioMethods::cleanupFailed);
    return *id->string();
}

// The answer must name the meeting that was asked about, compared as exact text, so a snapshot of
// another meeting cannot be shown in its place. Once checked, the snapshot is passed on whole.
JSValue snapshot(const JSValue& answer, const std::string& meetingId) {
    const JSValue* shot = answer["snapshot"];
    const JSValue* id = shot != nullptr ? (*shot)["meetingId"] : nullptr;
    if (shot == nullptr || shot->object() == nullptr || JSValue::stringOf(id) == nullptr ||
        *id->string() != meetingId || JSValue::stringOf((*shot)["status"]) == nullptr)
        throw UIGatewayError(UISavedAudioMethods::cleanupFailed);
    return *shot;
}

// A library opened without its audio stores: said plainly, since the
// family's one message would hide it.
void requireStores(UIGatewayHandler& gateway) {
    // Root and audio are read under one lock so that they belong to the same moment. With no
    // library open at all this check passes, and savedAudio refuses the request later.
    MutexLock guard(gateway.lock);
    if (gateway.root && !gateway.audio) throw UIGatewayError(UISavedAudioMethods::storesClosed);
}

// Why playback of `meetingId` waits, where its read says the library cannot
// save the recovered recording yet; nothing otherwise.
std::optional<std::string> playbackWaits(UIGatewayHandler& gateway, const std::string& root,
                                         const std::string& meetingId) noexcept {
    // Runs while a playback error is being handled, so nothing may escape from here: the caller
    // still has to rethrow that first error. A failed read simply gives no reason.
    try {
        const JSValue answer = gateway.call(
            "library.get", JSValue::obj({{"root", JSValue(root)}, {"meetingId", JSValue(meetingId)}}), playbackTimeout);
        const JSValue* detail = answer["detail"];
        const std::string told(JSValue::stringOr(detail ? (*detail)["transcriptMessage"] : nullptr, ""));
        for (const RecordingRecovery::Waiting waiting : RecordingRecovery::waitings) {
            // A prefix is enough, so the library may add text after the note. The first kind of
            // waiting that matches decides the message.
            if (told.starts_with(RecordingRecovery::waitingNote(waiting)))
                return std::string(UISavedAudioMethods::waitingPlayback(waiting));
        }
    } catch (...) {
        // Refused as any other playback.
    }
    return std::nullopt;
}

}  // namespace

// Each part is written only when present, so a choice with neither gives {}. `bytes` becomes a
// double, which holds whole numbers exactly up to 2^53.
JSValue UISavedAudioMethods::choiceJSON(const MeetingAudioCleanupChoice& choice) {
    JSObject json;
    if (choice.warning) json.set("warning", JSValue(MeetingAudioCleanupChoice::rawValue(*choice.warning)));
    if (choice.completed)
        json.set("completed", JSValue(JSObject{{"id", JSValue(choice.completed->id)},
                                               {"bytes", JSValue(static_cast<double>(choice.completed->bytes))},
                                               {"selected", JSValue(choice.completed->selected)}}));
    return JSValue(std::move(json));
}

JSValue UISavedAudioMethods::savedAudio(UIGatewayHandler& gateway, const std::string& closed,
                                        const std::optional<std::string>& busy, const Body& body) {
    // The first read gives an early refusal without touching the work lease, and supplies the root
    // and audio that `body` receives.
    const auto opened = gateway.openAudio();
    if (!opened) throw UIGatewayError(closed);
    const UIWorkLease lease = UIWorkLease::take<UIGatewayError>(*gateway.work, AudioWork::Kind::generation, busy);
    // The library may have closed or changed between the first read and the lease. Without this
    // second look, `body` could work on a root that is no longer the open one. The lease is a
    // local, so it lasts until `body` returns or throws.
    const auto again = gateway.openAudio();
    if (!again || again->first != opened->first) throw UIGatewayError(closed);
    return body(opened->first, opened->second);
}

bool UISavedAudioMethods::recordJob(UIGatewayHandler& gateway, JobKind kind, const std::string& jobId,
                                    const std::string& root) {
    MutexLock guard(gateway.lock);
    auto& jobs = gateway.windowJobs;
    // The end notification can overtake the call that records the start. If "a" has ended first,
    // it is already in `ended`, and inserting it now would leave it in the running set with no
    // further end to remove it.
    if (std::find(jobs.ended.begin(), jobs.ended.end(), jobId) == jobs.ended.end())
        (kind == JobKind::reprocessing ? jobs.reprocessing : jobs.speakers).insert(jobId);
    // The result speaks of the library alone. It can be true for a job that was not inserted
    // because it had already ended, and false for one that was.
    return gateway.root && *gateway.root == root;
}

void UISavedAudioMethods::endJob(UIGatewayHandler& gateway, const std::string& jobId) {
    MutexLock guard(gateway.lock);
    auto& jobs = gateway.windowJobs;
    // The id is erased from both sets because the caller does not say which kind of job ended;
    // erasing an absent id does nothing.
    jobs.reprocessing.erase(jobId);
    jobs.speakers.erase(jobId);
    // Dropping the oldest id first keeps the list at mostEnded: with 32 ids stored, one leaves the
    // front and the new one makes 32 again. An id that ends twice takes two places.
    if (jobs.ended.size() >= mostEnded) jobs.ended.erase(jobs.ended.begin());
    jobs.ended.push_back(jobId);
}

// The result tells whether the method belongs to this family, not whether anything was relayed. A
// known method with malformed params is dropped and still returns true.
bool UISavedAudioMethods::heard(UIGatewayHandler& gateway, const std::string& method, const JSObject& params) {
    if (method == "cleanup.changed") {
        const std::optional<std::string> open = gateway.openRoot();
        const JSValue* root = params.get("root");
        const JSValue* shot = params.get("snapshot");
        const JSValue* meetingId = shot != nullptr ? (*shot)["meetingId"] : nullptr;
        // A change is relayed only for the library that is open now, so a late notice from a
        // previous one does not reach the window. The root is left out of what is sent.
        if (open && (JSValue::stringOf(root) != nullptr) && *root->string() == *open && shot != nullptr &&
            shot->object() != nullptr && (JSValue::stringOf(meetingId) != nullptr) &&
            JSText::isUUID(*meetingId->string()) && (JSValue::stringOf((*shot)["status"]) != nullptr))
            gateway.send("ui.audioCleanup.changed", JSValue(JSObject{{"snapshot", *shot}}));
        return true;
    }
    if (method == "transcription.reprocess.ended") {
        const JSValue* shot = params.get("snapshot");
        // Here the job id sits inside the snapshot, whereas "speakers.ended" carries it directly
        // in its params.
        const JSValue* jobId = shot != nullptr ? (*shot)["jobId"] : nullptr;
        if ((JSValue::stringOf(jobId) != nullptr)) endJob(gateway, *jobId->string());
        return true;
    }
    if (method == "speakers.ended") {
        const JSValue* jobId = params.get("jobId");
        if ((JSValue::stringOf(jobId) != nullptr)) endJob(gateway, *jobId->string());
        return true;
    }
    return false;
}

// The handlers keep a reference to `gateway`, so it must outlive the returned table.
std::vector<CoreMethod> UISavedAudioMethods::entries(UIGatewayHandler& gateway) {
    std::vector<CoreMethod> table;
    const auto cleanup =
        [&gateway](
            std::string name,
            std::function<JSValue(const std::optional<JSValue>&, const std::string&, const SessionAudio&)> body) {
            return gateway.method(std::move(name), [&gateway, body = std::move(body)](const JSValue& params) {
                requireStores(gateway);
                return withOneMessage(cleanupFailed, [&] {
                    // The closed message passed here does not reach the window, since
                    // withOneMessage turns every failure below it into cleanupFailed. The request
                    // is also unpacked inside, so a malformed one gives that same message.
                    return savedAudio(gateway, playbackFailed, std::string(cleanupFailed),
                                      [&](const std::string& root, const SessionAudio& audio) {
                                          return body(UIGatewayHandler::innerRequest(params, cleanupFailed), root,
                                                      audio);
                                      });
                });
            });
        };

    table.push_back(gateway.method("ui.playback.get", [&gateway](const JSValue& params) {
        requireStores(gateway);
        // Where it fails for a recovered meeting the library cannot save yet, why, as its page says.
        std::optional<std::string> waiting;
        // The reason travels around withOneMessage in `waiting`: the inner catch fills it, the
        // wrapper flattens the error to playbackFailed, and the outer catch then swaps in the
        // reason if there is one.
        try {
            return withOneMessage(playbackFailed, [&] {
                return savedAudio(
                    gateway, playbackFailed, std::string(playbackFailed),
                    [&](const std::string& root, const SessionAudio& audio) {
                        const std::optional<JSValue> request = UIGatewayHandler::innerRequest(params, playbackFailed);
                        const JSObject* object = JSValue::objectOf(request);
                        if (object == nullptr) throw UIGatewayError(playbackFailed);
                        const JSValue* id = object->get("meetingId");
                        if (JSValue::stringOf(id) == nullptr || !JSText::isUUID(*id->string()))
                            throw UIGatewayError(playbackFailed);
                        const std::string meetingId = *id->string();
                        JSObject call = audio.window.params(root);
                        call.set("meetingId", JSValue(meetingId));
                        const JSValue* version = object->get("audioVersionId");
                        // The version is handed on as it came, without a type check here; the
                        // container below must be one of two known names. Both may be left out.
                        if (version != nullptr) call.set("audioVersionId", *version);
                        if (const JSValue* container = object->get("opusContainer")) {
                            if (JSValue::stringOf(container) == nullptr ||
                                (*container->string() != "webm" && *container->string() != "caf"))
                                throw UIGatewayError(playbackFailed);
                            call.set("opusContainer", *container);
                        }
                        UIGatewayHandler::CleanupChoice choose;
                        {
                            MutexLock guard(gateway.lock);
                            // The callback is copied under the lock and called after it is
                            // released, so a slow choice, or one that needs gateway.lock itself,
                            // does not run with the lock held.
                            choose = gateway.cleanupChoice;
                        }
                        if (choose)
                            if (auto choice = choose(root, meetingId, version))
                                call.set("cleanup", choiceJSON(*choice));
                        JSValue answer;
                        try {
                            answer = gateway.call("playback.get", JSValue(std::move(call)), playbackTimeout);
                        } catch (...) {
                            // Asked only when the core call itself fails. A malformed request or a
                            // badly shaped answer leaves `waiting` empty and ends as
                            // playbackFailed.
                            waiting = playbackWaits(gateway, root, meetingId);
                            throw;
                        }
                        const JSValue* answered = answer["meetingId"];
                        const JSValue* tracks = answer["tracks"];
                        // An answer for another meeting, or one without a track list, is treated
                        // as a failure and not given to the player.
                        if (JSValue::stringOf(answered) == nullptr || *answered->string() != meetingId ||
                            tracks == nullptr || tracks->array() == nullptr)
                            throw UIGatewayError(playbackFailed);
                        return answer;
                    });
            });
        } catch (const UIGatewayError&) {
            if (waiting) throw UIGatewayError(*waiting);
            throw;
        }
    }));
    table.push_back(cleanup("ui.audioCleanup.getSettings", [&gateway](const std::optional<JSValue>& request,
                                                                      const std::string&, const SessionAudio&) {
        // This read takes no request, so even a well-formed one is refused.
        if (request) throw UIGatewayError(cleanupFailed);
        return settings(gateway.call("cleanup.settings.get", JSValue(JSObject()), settingsTimeout));
    }));
    table.push_back(cleanup("ui.audioCleanup.setEnabled",
                            [&gateway](const std::optional<JSValue>& request, const std::string&, const SessionAudio&) {
                                // Tests that the request holds a boolean, not that it is true:
                                // `false` passes and is sent as {"enabled": false}.
                                if (!request || !request->boolean()) throw UIGatewayError(cleanupFailed);
                                return settings(gateway.call(
                                    "cleanup.settings.set", JSValue(JSObject{{"enabled", *request}}), settingsTimeout));
                            }));
    table.push_back(cleanup("ui.audioCleanup.get", [&gateway](const std::optional<JSValue>& request,
                                                              const std::string& root, const SessionAudio&) {
        const std::string meetingId = cleanupMeeting(request);
        return snapshot(
            gateway.call("cleanup.state", JSValue(JSObject{{"root", JSValue(root)}, {"meetingId", JSValue(meetingId)}}),
                         settingsTimeout),
            meetingId);
    }));
    table.push_back(cleanup("ui.audioCleanup.run", [&gateway](const std::optional<JSValue>& request,
                                                              const std::string& root, const SessionAudio& audio) {
        const std::string meetingId = cleanupMeeting(request);
        JSObject call = audio.background.params(root);
        call.set("meetingId", JSValue(meetingId));
        // The lambda exists to limit how long `waiting` lives. It ends as soon as the core call
        // returns or throws, before the snapshot is checked.
        JSValue processed = [&] {
            // A job of up to many minutes, which the window follows through its
            // progress: work nobody waits on does not stand aside for all of it.
            const CoreForeground::Aside waiting;
            return gateway.call("cleanup.process", JSValue(std::move(call)), processTimeout);
        }();
        return snapshot(processed, meetingId);
    }));
    table.push_back(cleanup("ui.audioCleanup.cancel", [&gateway](const std::optional<JSValue>& request,
                                                                 const std::string& root, const SessionAudio&) {
        const std::string meetingId = cleanupMeeting(request);
        // The core's answer is not used. The window gets null on success, and a failed call
        // becomes cleanupFailed.
        gateway.call("cleanup.stop", JSValue(JSObject{{"root", JSValue(root)}, {"meetingId", JSValue(meetingId)}}),
                     stopTimeout);
        return JSValue(nullptr);
    }));

    // Six entries come before these, which gives them the places from 7 on; moving this loop would
    // change the table order.
    for (auto& entry : jobEntries(gateway)) table.push_back(std::move(entry));

    table.push_back(gateway.method("ui.meetings.reconcileTranscript", [&gateway](const JSValue& params) {
        // This entry is not wrapped in withOneMessage, so reconcileClosed reaches the window as
        // written. With no busy text given, a refused lease speaks with its own message.
        return savedAudio(
            gateway, reconcileClosed, std::nullopt, [&](const std::string& root, const SessionAudio& audio) {
                const std::optional<JSValue> request = UIGatewayHandler::innerRequest(params, reconcileFailed);
                JSObject call = audio.background.params(root);
                // A missing request is sent as an explicit null, so the key is present in either
                // case and the core judges the content.
                call.set("request", request.value_or(JSValue(nullptr)));
                JSValue answer;
                try {
                    answer = gateway.call("transcription.reconcile", JSValue(std::move(call)), reconcileTimeout);
                } catch (...) {
                    throw UIGatewayHandler::passed(std::current_exception(), UIGatewayHandler::longCut,
                                                   reconcileFailed);
                }
                const JSValue* detail = answer["detail"];
                // Checked outside the try above, so an answer without a detail object gives
                // reconcileFailed directly.
                if (detail == nullptr || detail->object() == nullptr) throw UIGatewayError(reconcileFailed);
                return UIGatewayHandler::windowMeeting(*detail);
            });
    }));
    return table;
}

}  // namespace orvane
