/*
 * Opens and closes the gateway's library session and turns library and analysis notifications into
 * messages for the renderer. An open takes the old session's state out under the gateway's lock,
 * closes that library, recovers the new one, and only then publishes the new root. A close does
 * not wait for a running open: it raises a counter, and an open that finds the counter changed
 * does not publish. Calls to other services are made outside the state lock, and failures while
 * closing are dropped.
 */
#include "CoreDomain/UI/UILibrarySession.hpp"

#include <array>
#include <cmath>
#include <mutex>

#include "CoreDomain/Ports/CorePath.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/Generated/LibrarySession.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

namespace {

// The analysis services that keep state per library, closed in this order.
constexpr std::array<const char*, 3> analysisDomains{"categories", "topics", "chapters"};

// A call whose answer and failure do not matter: closing never fails.
void closingCall(UIGatewayHandler& gateway, std::string_view method, JSValue params, double timeout) {
    try {
        gateway.call(method, std::move(params), timeout);
    } catch (...) {
    }
}

}  // namespace

std::vector<CoreMethod> UILibrarySession::entries(UIGatewayHandler& gateway) {
    UIGatewayHandler* const owner = &gateway;
    std::vector<CoreMethod> table;
    table.push_back(
        gateway.method("library.session.open", [owner](const JSValue& params) { return open(*owner, params); }));
    table.push_back(
        gateway.method("library.session.close", [owner](const JSValue& params) { return close(*owner, params); }));
    return table;
}

// All checks on the request come before the first lock, so a refused request leaves the current
// session as it was. The answer is the number of unpersisted items reported by the library, for a
// newly opened root and for one already open.
JSValue UILibrarySession::open(UIGatewayHandler& gateway, const JSValue& params) {
    const JSONValue wire = JSONValue::from(params);
    if (!gateway.schemas.accepts(wire, "LibrarySessionOpenRequest"))
        throw UIGatewayError(notAbsolute, UIGatewayError::invalidParamsCode);
    LibrarySessionOpenRequest request = LibrarySessionOpenRequest::decode(wire);
    if (const char* refusal = CorePath::folderRefusal(request.root, notAbsolute))
        throw UIGatewayError(refusal, UIGatewayError::invalidParamsCode);
    const std::string root = std::move(request.root);
    // A store dropped here would only show later, as playback and cleanup
    // failing with the store not open.
    if (const JSValue* given = params["audio"]) {
        if (const std::optional<std::string_view> member = SessionAudio::strayStore(*given))
            throw UIGatewayError(storeNotUUID(*member), UIGatewayError::invalidParamsCode);
        if (std::optional<std::string> refusal = SessionAudio::strayCache(*given, cacheNotAbsolute))
            throw UIGatewayError(std::move(*refusal), UIGatewayError::invalidParamsCode);
    }
    // The audio's own reader takes the value as it came.
    std::optional<SessionAudio> audio = SessionAudio::parse(params["audio"]);
    std::optional<std::string> message = request.message.optional();

    // Held until the return, so two opens never overlap. It is taken before gateway.lock; keep
    // that order wherever both are needed. Closing does not take it and can therefore cut in.
    MutexLock opening(gateway.opening);
    std::optional<std::string> previous;
    std::optional<SessionAudio> previousAudio;
    std::set<std::string> reprocessing;
    std::set<std::string> speakers;
    bool same = false;
    std::int64_t closes = 0;
    {
        MutexLock guard(gateway.lock);
        // Read in the same locked step that takes the old state, so that any close from here on
        // shows up as a changed count.
        closes = gateway.closes;
        // Roots are file paths: equal only byte for byte.
        if (gateway.root && *gateway.root == root) {
            // Opening the root that is already open closes nothing and leaves its running jobs
            // alone. Only the audio and the storage message are replaced further down.
            same = true;
        } else if (gateway.root) {
            // The state is moved out in one step, so no root is open while the old library closes.
            // A close arriving now finds nothing to take, and the old library is not closed twice.
            previous = std::exchange(gateway.root, std::nullopt);
            previousAudio = std::exchange(gateway.audio, std::nullopt);
            reprocessing = std::exchange(gateway.windowJobs.reprocessing, {});
            speakers = std::exchange(gateway.windowJobs.speakers, {});
        }
    }
    std::int64_t count = 0;
    if (same) {
        // The per-meeting recovery is skipped for a library that is already open; only the count
        // is asked for again.
        count = countUnpersisted(gateway, root);
    } else {
        // The old library is fully closed before the new one is turned on, since closeLibrary
        // waits for its tasks to end.
        if (previous) closeLibrary(gateway, *previous, previousAudio, reprocessing, speakers);
        gateway.libraryTurned(root, true);
        count = recoverPreparations(gateway, root);
    }
    bool closed = false;
    {
        MutexLock guard(gateway.lock);
        // A close that ran meanwhile wins: the session stays closed.
        if (gateway.closes == closes) {
            // Reached only if no close came in between: with closes at 4 on entry, a close makes
            // it 5 and the new root is not stored.
            gateway.root = root;
            gateway.audio = std::move(audio);
            gateway.storageMessage = std::move(message);
        } else {
            closed = true;
        }
    }
    // That close found no library open to close.
    if (closed && !same) gateway.libraryTurned(root, false);
    return JSValue::obj({{"unpersisted", JSValue(count)}});
}

std::string UILibrarySession::storeNotUUID(std::string_view member) {
    return "The meeting audio store audio." + std::string(member) + ".store must be a UUID.";
}

std::string UILibrarySession::cacheNotAbsolute(std::string_view member) {
    return "The playback cache audio." + std::string(member) + ".cacheDirectory must be absolute.";
}

// Closing with no library open succeeds and answers an empty object, so it can be repeated.
JSValue UILibrarySession::close(UIGatewayHandler& gateway, const JSValue& params) {
    if (!UIGatewayHandler::isEmpty(params))
        throw UIGatewayError(UIGatewayHandler::invalidParams, UIGatewayError::invalidParamsCode);
    std::optional<std::string> root;
    std::optional<SessionAudio> audio;
    std::set<std::string> reprocessing;
    std::set<std::string> speakers;
    {
        MutexLock guard(gateway.lock);
        // Counted even when no root is open, because an open may be under way with its root not
        // yet published; the count is how that open learns of this close.
        ++gateway.closes;
        root = std::exchange(gateway.root, std::nullopt);
        audio = std::exchange(gateway.audio, std::nullopt);
        reprocessing = std::exchange(gateway.windowJobs.reprocessing, {});
        speakers = std::exchange(gateway.windowJobs.speakers, {});
    }
    // Runs after the guard is released. The closing calls can take long, and other users of the
    // gateway's state must not wait for them.
    if (root) closeLibrary(gateway, *root, audio, reprocessing, speakers);
    return JSValue(JSObject());
}

// Lists the meetings, asks for the recovery of each, then asks for the remaining count. A listing
// that fails or has no entries array stops the opening, while a single entry without a string id
// is merely passed over.
std::int64_t UILibrarySession::recoverPreparations(UIGatewayHandler& gateway, const std::string& root) {
    const JSValue listing = gateway.call("library.list", JSValue::obj({{"root", JSValue(root)}}), listTimeout,
                                         UIGatewayHandler::shortCut, UIGatewayHandler::libraryFailure);
    const JSValue* entries = listing["entries"];
    if (entries == nullptr || entries->array() == nullptr) throw UIGatewayError(UIGatewayHandler::libraryFailure);
    std::vector<JSValue> recoveries;
    for (const JSValue& entry : *entries->array()) {
        const JSValue* id = entry.object() != nullptr ? entry["id"] : nullptr;
        if (id != nullptr && id->string() != nullptr)
            recoveries.push_back(JSValue::obj({{"meetingId", *id}, {"root", JSValue(root)}}));
    }
    // Handed on a window at a time, so the library runs them back to back.
    // Each outcome is dropped: one meeting that cannot be recovered does not
    // hold up the others.
    gateway.calls->callEach("library.recoverInterruptedPreparation", std::move(recoveries), recoverTimeout,
                            recoverWindow);
    return countUnpersisted(gateway, root);
}

// Calls the same method as the per-meeting recovery but without a "meetingId", and reads the count
// from its answer.
std::int64_t UILibrarySession::countUnpersisted(UIGatewayHandler& gateway, const std::string& root) {
    const JSValue answer =
        gateway.call("library.recoverInterruptedPreparation", JSValue::obj({{"root", JSValue(root)}}), recoverTimeout,
                     UIGatewayHandler::shortCut, UIGatewayHandler::libraryFailure);
    const std::optional<double> number = answer.numberMember("unpersisted");
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!number || !std::isfinite(*number) || std::trunc(*number) != *number || *number < 0 || *number >= 0x1p63)
        throw UIGatewayError(UIGatewayHandler::libraryFailure);
    // The cast is defined only because of the check above: converting a NaN or an out-of-range
    // double to an integer is undefined behaviour. 3.0 gives 3, while 2.5 and -1 are refused.
    return static_cast<std::int64_t>(*number);
}

void UILibrarySession::closeLibrary(UIGatewayHandler& gateway, const std::string& root,
                                    const std::optional<SessionAudio>& audio, const std::set<std::string>& reprocessing,
                                    const std::set<std::string>& speakers) {
    // Nothing of the library is written once it is closed: it may be a drive
    // about to go, or a folder handed to another machine.
    gateway.libraryTurned(root, false);
    // The analysis services and the audio work close side by side, so neither waits for the other.
    // Capturing by reference is sound because concurrently() returns only after both tasks have
    // ended.
    concurrently({
        [&] {
            for (const char* domain : analysisDomains)
                closingCall(gateway, std::string(domain) + ".close", JSValue::obj({{"root", JSValue(root)}}),
                            analysisCloseTimeout);
        },
        [&] { closeSavedAudio(gateway, root, audio, reprocessing, speakers); },
    });
}

// Cancels the jobs taken from the session along with cleanup and reconciling, each as its own
// task. Two reprocessing jobs and one speaker job make 2 + 1 + 2 = 5 tasks. A session without
// audio has nothing cancelled here.
void UILibrarySession::closeSavedAudio(UIGatewayHandler& gateway, const std::string& root,
                                       const std::optional<SessionAudio>& audio,
                                       const std::set<std::string>& reprocessing,
                                       const std::set<std::string>& speakers) {
    if (!audio) return;
    std::vector<std::function<void()>> tasks;
    for (const std::string& id : reprocessing) {
        tasks.emplace_back([&gateway, id] {
            closingCall(gateway, "transcription.reprocess.cancel",
                        JSValue::obj({{"jobId", JSValue(id)}, {"reason", JSValue("closed")}}), reprocessCancelTimeout);
        });
    }
    for (const std::string& id : speakers) {
        // Built anew for each id, as a speaker job is addressed by the background store's params
        // plus its own job id, unlike reprocessing, where the id is enough.
        JSObject params = audio->background.params(root);
        params.set("request", JSValue::obj({{"jobId", JSValue(id)}}));
        tasks.emplace_back([&gateway, params = std::move(params)] {
            closingCall(gateway, "speakers.job.cancel", JSValue(params), speakersCancelTimeout);
        });
    }
    tasks.emplace_back([&] {
        closingCall(gateway, "cleanup.stop", JSValue::obj({{"root", JSValue(root)}}), cleanupStopTimeout);
    });
    tasks.emplace_back([&] {
        closingCall(gateway, "transcription.reconcile.cancel", JSValue::obj({{"root", JSValue(root)}}),
                    reconcileCancelTimeout);
    });
    concurrently(tasks);
}

// Runs each task on its own thread and returns when all have finished. Callers depend on that
// wait, because their tasks refer to local variables.
void UILibrarySession::concurrently(const std::vector<std::function<void()>>& tasks) {
    std::vector<WorkThread> threads;
    // With the room reserved, push_back cannot fail on a reallocation after a thread has started.
    // Such a failure would reach the handler below and run the same task a second time.
    threads.reserve(tasks.size());
    for (const auto& task : tasks) {
        try {
            threads.push_back(
                WorkThread::start(UIGatewayHandler::closeThreadName, UIGatewayHandler::threadStackBytes, task));
        } catch (...) {
            // No thread to be had: the task still runs, here.
            try {
                // Failures are dropped here too, so the remaining tasks still get started and the
                // threads already running are still joined.
                task();
            } catch (...) {
            }
        }
    }
    for (auto& thread : threads) thread.join();
}

const std::set<std::string, std::less<>>& UILibrarySession::titleStatuses() {
    static const std::set<std::string, std::less<>> statuses{"applied",     "preserved", "abstained",
                                                             "unavailable", "failed",    "skipped"};
    return statuses;
}

// Answers whether the notification was passed on. It must name the open root exactly and carry a
// UUID as meeting id; one from a library that has since been closed or replaced is ignored, so the
// renderer hears nothing about meetings it no longer shows.
bool UILibrarySession::heard(UIGatewayHandler& gateway, const std::string& method, const JSObject& params) {
    const std::optional<std::string> open = gateway.openRoot();
    const JSValue* root = params.get("root");
    const JSValue* id = params.get("meetingId");
    if (!open || root == nullptr || root->string() == nullptr || *root->string() != *open || id == nullptr ||
        id->string() == nullptr || !JSText::isUUID(*id->string()))
        return false;
    if (method == "library.transcriptPublished") {
        gateway.send("ui.meetings.transcriptChanged", JSValue::obj({{"meetingId", *id}}));
    } else if (method == "analysisJobs.titleApplied") {
        gateway.send("ui.meetings.titleChanged", JSValue::obj({{"meetingId", *id}}));
    } else if (method == "analysisJobs.titleFinished") {
        // The result is passed on only with a UUID for the attempt and a status from the fixed
        // set: "preserved" goes through, while an unlisted word such as "done" is ignored.
        const JSValue* attempt = params.get("attemptId");
        const JSValue* status = params.get("status");
        if (attempt == nullptr || attempt->string() == nullptr || !JSText::isUUID(*attempt->string()) ||
            status == nullptr || status->string() == nullptr || !titleStatuses().contains(*status->string()))
            return false;
        gateway.send("ui.meetings.titleSuggestionFinished",
                     JSValue::obj({{"meetingId", *id}, {"attemptId", *attempt}, {"status", *status}}));
    } else {
        return false;
    }
    return true;
}

}  // namespace orvane
