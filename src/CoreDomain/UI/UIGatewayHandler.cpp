/*
 * Builds the table of methods the window calls and carries each call to the local services or to
 * the shell. A body wrapped by method() runs on a bounded set of threads; from there call()
 * reaches the services and ask() the shell, while passed() and shellFailed() decide which failure
 * texts the user sees. Notifications come in through heard() and leave again through the output
 * gate under "ui." names. The open root, its audio and the callbacks are shared between threads
 * and read under the lock. make() has to finish the gateway before methods() is called, because
 * some entries copy its assistant.
 */
#include "CoreDomain/UI/UIGatewayHandler.hpp"

#include <chrono>
#include <cmath>
#include <system_error>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Recording/RecordingStartInput.hpp"
#include "CoreDomain/Recording/RecordingText.hpp"
#include "CoreDomain/Threads/CoreForeground.hpp"
#include "CoreDomain/Transcripts/TranscriptLocale.hpp"
#include "CoreDomain/Calls/WeakLocalCalls.hpp"
#include "CoreDomain/UI/AssistantWindow.hpp"
#include "CoreDomain/UI/RecordingWindow.hpp"
#include "CoreDomain/UI/UIAccountMethods.hpp"
#include "CoreDomain/UI/UIAnalysisServiceMethods.hpp"
#include "CoreDomain/UI/UIAssistantMethods.hpp"
#include "CoreDomain/UI/UIExportMethods.hpp"
#include "CoreDomain/UI/UIGenerationMethods.hpp"
#include "CoreDomain/UI/UIJournalsMethods.hpp"
#include "CoreDomain/UI/UILibrarySession.hpp"
#include "CoreDomain/UI/UIMeetingAnalysisMethods.hpp"
#include "CoreDomain/UI/UIMeetingsMethods.hpp"
#include "CoreDomain/UI/UIRecordingMethods.hpp"
#include "CoreDomain/UI/UISavedAudioMethods.hpp"
#include "CoreDomain/UI/UISetupMethods.hpp"
#include "CoreDomain/UI/UIStorageMethods.hpp"
#include "CoreDomain/UI/UITopicsPanelMethods.hpp"
#include "CoreDomain/UI/UIWorkLease.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreDomain/Errors/CoreBusy.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane {

namespace {

// Wall-clock milliseconds since the epoch. The value can jump when the system clock is set, so
// differences between two readings are not exact durations.
std::int64_t systemNow() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace

// Fills in the default shell timeout, the system clock and the current time zone; the longer
// overload lets a caller supply its own.
std::shared_ptr<UIGatewayHandler> UIGatewayHandler::make(std::shared_ptr<AudioWork> work, CoreOutput* output,
                                                         std::optional<std::string> profile, bool calendarTiming,
                                                         MakeID makeID) {
    return make(std::move(work), output, std::move(profile), calendarTiming, std::move(makeID), defaultShellTimeout,
                systemNow, RecordingStartInput::currentTimeZone);
}

// Construction has two stages because the callbacks need a weak pointer to the gateway, which
// exists only once a shared pointer owns it. The assistant and the observer are therefore attached
// after the constructor has run.
std::shared_ptr<UIGatewayHandler> UIGatewayHandler::make(std::shared_ptr<AudioWork> work, CoreOutput* output,
                                                         std::optional<std::string> profile, bool calendarTiming,
                                                         MakeID makeID, double shellTimeout, Now now,
                                                         TimeZone timeZone) {
    auto gateway = std::make_shared<UIGatewayHandler>(std::move(work), output, std::move(profile), std::move(makeID),
                                                      shellTimeout, std::move(now), std::move(timeZone));
    // Left empty unless calendar timing was asked for, so no timing lines are logged by default.
    AssistantWindow::Timing timing;
    if (calendarTiming) {
        timing = [](std::string_view step, double ms) {
            CoreLog::log("calendar_timing", "info",
                         {{"step", JSONValue(std::string(step))}, {"ms", JSONValue(std::round(ms))}});
        };
    }
    // The gateway owns the assistant, so a strong pointer in the assistant's callbacks would keep
    // both alive for good. Once the gateway is gone, the callbacks do nothing or report no open
    // root.
    const std::weak_ptr<UIGatewayHandler> weak = gateway;
    gateway->assistant = AssistantWindow::make(
        gateway->calls, gateway->shell,
        [weak](const JSValue& snapshot) {
            if (auto alive = weak.lock())
                alive->send("ui.meetingAssistant.changed", JSValue::obj({{"snapshot", snapshot}}));
        },
        [weak]() -> std::optional<std::string> {
            if (auto alive = weak.lock()) return alive->openRoot();
            return std::nullopt;
        },
        gateway->makeID, gateway->clock, std::move(timing), gateway->shellTimeout);
    // Without an output there is nothing to observe, and stopObserving stays unset; the destructor
    // checks for that.
    if (output != nullptr) {
        gateway->stopObserving = output->observe([weak](const CoreNotification& notification) {
            if (auto alive = weak.lock()) alive->heard(notification);
        });
    }
    return gateway;
}

// The recording window's clock copies now, because the parameter itself is moved into the clock
// member. The shell reads this->makeID for the same reason: the parameter of that name is moved
// into the member. The shell holds the output gate through its own shared pointer, so it doesn't
// need the gateway to send.
UIGatewayHandler::UIGatewayHandler(std::shared_ptr<AudioWork> work, CoreOutput* output,
                                   std::optional<std::string> profile, MakeID makeID, double shellTimeout, Now now,
                                   TimeZone timeZone)
    : work(std::move(work)),
      schemas(),
      makeID(std::move(makeID)),
      output(output),
      outputGate(std::make_shared<OutputGate>(output)),
      recordingWindow(
          std::make_shared<RecordingWindow>(static_cast<double>(now()), [now] { return static_cast<double>(now()); })),
      shell(std::make_shared<CoreMainRequests>(
          "shell",
          [gate = outputGate](std::string_view method, const JSValue& params) {
              // Without an output the request is never delivered and waits
              // for its time-out.
              gate->send(std::string(method), params);
          },
          this->makeID)),
      shellTimeout(shellTimeout),
      profile(std::move(profile)),
      clock(std::move(now)),
      timeZone(std::move(timeZone)),
      threads_(std::make_shared<CallThreads>(requestThreadName, threadStackBytes, maximumCalls, 0)) {}

UIGatewayHandler::~UIGatewayHandler() {
    // Observation ends before the threads are joined, so the output stops feeding this gateway
    // before it is torn down.
    if (stopObserving) (*stopObserving)();
    // The server's table shares the thread set; the bodies it runs use this
    // gateway, so none may outlive it. Unbounded: only a test frees the
    // gateway; the process never does.
    threads_->joinAll();
}

// The families are appended in a fixed order, and each adds its entries in its own order. Entries
// may refer to this gateway by plain reference or pointer, so whoever runs them must keep it
// alive.
std::vector<CoreMethod> UIGatewayHandler::methods() {
    std::vector<CoreMethod> table;
    const auto append = [&table](std::vector<CoreMethod> entries) {
        for (auto& entry : entries) table.push_back(std::move(entry));
    };
    append(UILibrarySession::entries(*this));
    append(UIAnalysisServiceMethods::entries(*this));
    append(UITopicsPanelMethods::entries(*this));
    append(UIMeetingsMethods::entries(*this));
    append(UIGenerationMethods::entries(*this));
    append(UIMeetingAnalysisMethods::entries(*this));
    append(UISavedAudioMethods::entries(*this));
    append(UIAssistantMethods::entries(*this));
    append(UIRecordingMethods::entries(*this));
    append(UIAccountMethods::entries(*this));
    append(UISetupMethods::entries(*this));
    append(UIExportMethods::entries(*this));
    append(UIStorageMethods::entries(*this));
    append(UIJournalsMethods::entries(*this));
    return table;
}

// The gate closes last, after the assistant and the shell channel that send through it. The call
// threads are not joined here; the destructor does that.
void UIGatewayHandler::shutdown() {
    if (assistant) assistant->close();
    shell->close();
    outputGate->close();
}

void UIGatewayHandler::connect(std::shared_ptr<CoreLocalCalling> table) {
    // The table owns the gateway, so the gateway holds it weakly.
    calls->connect(std::make_shared<WeakLocalCalls>(table));
}

// Stored under the lock because call threads may read it while it is being replaced.
void UIGatewayHandler::setCleanupChoice(CleanupChoice choice) {
    MutexLock guard(lock);
    cleanupChoice = std::move(choice);
}

void UIGatewayHandler::setLibraryTurn(LibraryTurn turn) {
    MutexLock guard(lock);
    libraryTurn = std::move(turn);
}

// Tells the registered callback that a library opened or closed. A failure in the callback is
// dropped, so it can't undo or interrupt the turn itself.
void UIGatewayHandler::libraryTurned(const std::string& root, bool open) {
    LibraryTurn turn;
    {
        // The callback is copied under the lock and run without it, so it may call openRoot(),
        // which takes the same lock, without blocking itself.
        MutexLock guard(lock);
        turn = libraryTurn;
    }
    try {
        if (turn) turn(root, open);
    } catch (...) {
    }
}

// Root and audio are read under one lock, so the pair belongs together. With either missing the
// answer is nothing.
std::optional<std::pair<std::string, SessionAudio>> UIGatewayHandler::openAudio() {
    MutexLock guard(lock);
    if (!root || !audio) return std::nullopt;
    return std::make_pair(*root, *audio);
}

// Returns a copy that can be out of date at once. Code that acts on it later compares it again, as
// leased() does.
std::optional<std::string> UIGatewayHandler::openRoot() {
    MutexLock guard(lock);
    return root;
}

// The returned method only queues the body and returns, so a slow body doesn't hold up the thread
// that delivers calls. The thread set is captured as a shared pointer and can outlive the gateway
// object, which is why the destructor joins it.
CoreMethod UIGatewayHandler::method(std::string name, Body body) {
    // The session's own open and close count too: a reading ahead stands
    // aside for a later open, though not for the open that started it.
    return CoreMethod::orderedTakingNull(std::move(name), [threads = threads_, body = std::move(body)](
                                                              JSValue params, std::shared_ptr<CoreReply> reply) {
        try {
            // The reply is captured by copy, because the handlers below still need it when start()
            // throws. The body is copied as well, since the same method can be called again.
            threads->start([body, params = std::move(params), reply] {
                // The count drops before the reply is written: one who has
                // the answer no longer waits.
                reply->answer(
                    [&] {
                        // Lives exactly as long as the body runs: it is destroyed when this inner
                        // function returns, before answer() writes the result.
                        const CoreForeground::Call counted;
                        return CoreMethodResult(body(params));
                    },
                    &CoreFailure::caught<UIGatewayError>);
            });
        } catch (const CoreBusy&) {
            // Too many calls in flight, or no thread left: the call is answered
            // at once, never left open.
            reply->fail(UIGatewayError(coreBusy));
        } catch (...) {
            // Any other failure to start is also turned into a reply, so the caller isn't left
            // waiting.
            reply->fail(std::current_exception());
        }
    });
}

// --- failure wording ---

std::string UIGatewayHandler::cut(std::string_view text, std::size_t count) {
    // Counts characters as RecordingText does, not bytes, so the limit is not a buffer size.
    return RecordingText::firstCharacters(text, count);
}

// Chooses between the failure's own message and the generic text. The message passes only with the
// code -32000; with checked set it must also be non-empty and free of control characters, and with
// needsText set it must not be empty. A failure with code -32602, for example, always becomes the
// generic text.
UIGatewayError UIGatewayHandler::passed(const std::exception_ptr& error, std::size_t count, std::string_view generic,
                                        bool checked, bool needsText) {
    try {
        std::rethrow_exception(error);
    } catch (const CoreRPCFailure& failure) {
        const std::string& message = failure.message();
        // The Unicode line and paragraph separators are searched for on their own, in addition to
        // hasControl().
        const bool clean = !message.empty() && !JSText::hasControl(message) &&
                           message.find("\u2028") == std::string::npos && message.find("\u2029") == std::string::npos;
        if (failure.rpcCode() == UIGatewayError::userCode && (!checked || clean) && (!needsText || !message.empty()))
            return UIGatewayError(cut(message, count));
    } catch (...) {
        // Only failures of other types are logged. A CoreRPCFailure whose text is refused falls
        // through to the generic text without an entry.
        CoreBoundaryLog::caught("ui_call_failed", "answering a window request");
    }
    return UIGatewayError(std::string(generic));
}

// The shell's counterpart of passed(): a CalendarError may speak for itself, and everything else
// gets the generic text.
UIGatewayError UIGatewayHandler::shellFailed(const std::exception_ptr& error, std::size_t count,
                                             std::string_view generic) {
    try {
        std::rethrow_exception(error);
    } catch (const CalendarError& failure) {
        // The channel's own "unanswered" text is replaced too, so the user reads the caller's
        // wording when the shell gave no answer.
        if (!failure.message().empty() && failure.message() != CoreMainRequests::unanswered)
            return UIGatewayError(cut(failure.message(), count));
    } catch (...) {
        CoreBoundaryLog::caught("ui_shell_call_failed", "answering a window request through the shell");
    }
    return UIGatewayError(std::string(generic));
}

// Null and {} both count as no params. A value that is neither null nor an object, such as a
// number, is not empty.
bool UIGatewayHandler::isEmpty(const JSValue& params) {
    if (params.isNull()) return true;
    const JSObject* object = params.object();
    return object != nullptr && object->empty();
}

void UIGatewayHandler::emptyParams(const JSValue& params, std::string_view message) {
    if (!isEmpty(params)) throw UIGatewayError(std::string(message));
}

// --- calls ---

JSValue UIGatewayHandler::call(std::string_view method, JSValue params, double timeout) {
    return calls->call(method, std::move(params), timeout);
}

// Same call, but failures are already worded for the user, so bodies can let them pass. The
// overload without these arguments leaves the original exception to the caller.
JSValue UIGatewayHandler::call(std::string_view method, JSValue params, double timeout, std::size_t count,
                               std::string_view generic) {
    try {
        return calls->call(method, std::move(params), timeout);
    } catch (...) {
        throw passed(std::current_exception(), count, generic);
    }
}

JSValue UIGatewayHandler::ask(std::string_view method, JSValue params, double timeout) {
    // The shell's answer waits on its dialogs and on the person before them.
    const CoreForeground::Aside waiting;
    return shell->call(method, std::move(params), timeout);
}

// Steps aside from the foreground count as ask() does, so a call that is merely waiting is not
// counted as active work.
bool UIGatewayHandler::pause(double seconds) {
    const CoreForeground::Aside waiting;
    return shell->pause(seconds);
}

void UIGatewayHandler::send(std::string_view method, const JSValue& params) {
    try {
        outputGate->send(std::string(method), params);
    } catch (...) {
        // A re-emission that cannot be written is dropped; the renderer
        // reads the state again on its next call.
    }
}

// --- request helpers ---

JSObject UIGatewayHandler::requestObject(const JSValue& params) const {
    // The schema check alone doesn't settle that the inner value is an object, so that is tested
    // as well; both refusals read the same.
    if (schemas.accepts(JSONValue::from(params), "UiRequest")) {
        if (const JSValue* request = params["request"]; request != nullptr && request->object() != nullptr)
            return *request->object();
    }
    throw UIGatewayError(invalidLibraryRequest);
}

void UIGatewayHandler::noArguments(const JSValue& params) { emptyParams(params, invalidLibraryRequest); }

// Nothing means that no request was given, which the caller may allow. Otherwise "request" must be
// the only member: {"request": x, "a": 1} is refused.
std::optional<JSValue> UIGatewayHandler::innerRequest(const JSValue& params, std::string_view refusal) {
    if (isEmpty(params)) return std::nullopt;
    const JSObject* object = params.object();
    if (object == nullptr || object->count() != 1 || !object->has("request"))
        throw UIGatewayError(std::string(refusal));
    return *object->get("request");
}

// Only text in UUID form is accepted, so later code can use the id without checking its shape
// again.
std::string UIGatewayHandler::meetingId(const JSObject& request) {
    const JSValue* id = request.get("meetingId");
    if (id == nullptr || id->string() == nullptr || !JSText::isUUID(*id->string()))
        throw UIGatewayError(invalidMeetingId);
    return *id->string();
}

// Tests that four members are present as text and nothing more; an empty title still passes.
bool UIGatewayHandler::isMeeting(const JSValue& value) {
    if (value.object() == nullptr) return false;
    for (const char* key : {"id", "title", "startedAt", "recordingStatus"}) {
        const JSValue* member = value[key];
        if (member == nullptr || member->string() == nullptr) return false;
    }
    return true;
}

// A value that is no object, or has no transcriptDocument, is returned unchanged.
JSValue UIGatewayHandler::windowMeeting(const JSValue& value) {
    const JSObject* object = value.object();
    if (object == nullptr || !object->has("transcriptDocument")) return value;
    return JSValue(object->setting("transcriptDocument", std::nullopt));
}

// Exactly 64 lowercase hex digits. Uppercase is refused, so one digest has one accepted spelling
// and can be compared as plain text.
bool UIGatewayHandler::isSha256(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The root is compared after the lease is taken, because the library may have changed between the
// caller's reading and this point. If "A" was expected and "B" is open now, the body doesn't run.
JSValue UIGatewayHandler::leased(const std::string& expected, const std::function<JSValue()>& body) {
    const UIWorkLease lease = UIWorkLease::take<UIGatewayError>(*work, AudioWork::Kind::generation);
    if (openRoot() != expected) throw UIGatewayError(libraryGone);
    return body();
}

// Reads the meeting's saved locale. A closed library or a failed read throws, but an answer
// without a usable locale gives "en-US".
std::string UIGatewayHandler::transcriptLocale(const std::string& id) {
    const std::optional<std::string> open = openRoot();
    if (!open) throw UIGatewayError(libraryGone);
    const JSValue answer = leased(*open, [&] {
        return call(
            "library.get",
            JSValue(JSObject{{"meetingId", JSValue(id)}, {"preferCurrent", JSValue(true)}, {"root", JSValue(*open)}}),
            120, shortCut, libraryFailure);
    });
    // Each step tests the one before, so an answer without detail or transcript ends in the
    // default and not in a null access.
    const JSValue* detail = answer["detail"];
    const JSValue* transcript = detail != nullptr ? (*detail)["transcript"] : nullptr;
    const JSValue* locale = transcript != nullptr ? (*transcript)["locale"] : nullptr;
    // Text longer than 64 is not handed to the locale parser; text the parser can't make canonical
    // also falls to the default.
    if (locale != nullptr && locale->string() != nullptr && JSText::length(*locale->string()) <= 64) {
        if (auto canonical = TranscriptLocale::canonical(*locale->string())) return *canonical;
    }
    return "en-US";
}

// --- relay ---

void UIGatewayHandler::heard(const CoreNotification& notification) {
    // The gateway's own messages carry "ui." names and pass through the same output, so skipping
    // them keeps a relay from answering itself.
    const std::string& name = notification.method;
    // Checked on the wire value, so what is never relayed is not converted.
    if (name.starts_with("ui.") || notification.params.object() == nullptr) return;
    const JSValue params = wireOrdered(notification.params);
    const JSObject* object = params.object();
    if (object == nullptr) return;
    // The assistant is only told that something changed; the notification's params are not handed
    // to it.
    if (name == "assistant.state") {
        if (assistant) assistant->runtimeChanged();
        return;
    }
    if (name == "journals.changed") {
        send("ui.journals.changed", JSValue(JSObject()));
        return;
    }
    // Each family returns true once it has dealt with the notification, which ends the search. The
    // library session comes last, and its result isn't needed.
    if (UIAccountMethods::heard(*this, name, *object)) return;
    if (UIRecordingMethods::heard(*this, name, *object)) return;
    if (UISavedAudioMethods::heard(*this, name, *object)) return;
    UILibrarySession::heard(*this, name, *object);
}

}  // namespace orvane
