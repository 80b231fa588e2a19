/*
 * Answers the renderer's recording and transcription requests by checking their params, calling
 * the recording or speech method behind them through the gateway, and turning failures into fixed
 * sentences or fallback answers. entries() builds the handlers, which share the gateway and its
 * recordingWindow. heard() works in the other direction, turning notifications from those methods
 * into renderer events. Session and preference failures are thrown as UIGatewayError, while
 * speech, capture source and title failures become ordinary answers, so the renderer has to read
 * their status.
 */
#include "CoreDomain/UI/UIRecordingMethods.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Recording/CaptureSources.hpp"
#include "CoreDomain/Recording/RecordingCoordinator.hpp"
#include "CoreDomain/Recording/RecordingSuggestions.hpp"
#include "CoreDomain/Transcripts/TranscriptLocale.hpp"
#include "CoreDomain/UI/RecordingWindow.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

// Time limit for one gateway call, not for a whole request: getPreferences may call twice and
// getCaptureSources makes two calls in turn, so either can take up to 60 seconds.
constexpr double shortSeconds = 30;
constexpr double availabilitySeconds = 60;
// The longest application id the title check takes, in UTF-16 units.
constexpr std::int64_t applicationIdUnits = 255;

// Takes the pointer a member lookup gives, so an absent member and one of another type both count
// as no object.
bool isObject(const JSValue* value) { return value != nullptr && value->object() != nullptr; }

bool accepts(const UIGatewayHandler& gateway, const JSValue& params, const char* definition) {
    return gateway.schemas.accepts(JSONValue::from(params), definition);
}

// State, start and stop: the session's own -32000 message, else whatever
// the session state says went wrong, else the generic stop message.
JSValue session(UIGatewayHandler& gateway, const char* method, JSValue params, double timeout) {
    // The failure is kept here so that the catch block can end before the failure is sorted and a
    // second call is made.
    std::exception_ptr failed;
    try {
        // The params are given away here, so the code below cannot repeat this call with them.
        return gateway.call(method, std::move(params), timeout);
    } catch (...) {
        failed = std::current_exception();
    }
    try {
        std::rethrow_exception(failed);
    } catch (const CoreRPCFailure& failure) {
        // A message with this code is meant for the user and ends the request here. An RPC failure
        // with another code or an empty message leaves this handler without a throw and goes on to
        // the state query.
        if (failure.rpcCode() == UIGatewayError::userCode && !failure.message().empty())
            throw UIGatewayError(UIGatewayHandler::cut(failure.message(), UIGatewayHandler::longCut));
    } catch (...) {
        CoreBoundaryLog::caught("ui_recording_call_failed", "answering a window's recording request");
    }
    std::optional<std::string> stateError;
    try {
        // This call only looks for a better error text. Even when it succeeds the function throws,
        // so getHostedState, whose first call was the same method, does not get the second state
        // as its answer.
        const JSValue answer = gateway.call("recording.session.state", JSValue(JSObject()), shortSeconds);
        const JSValue* state = answer["state"];
        if (isObject(state)) {
            const JSValue* phase = (*state)["phase"];
            const JSValue* error = (*state)["error"];
            // Both conditions are needed: phase "error" with the text "X" throws "X", while any
            // other phase, or an empty text, leaves stateError unset and gives recorderStopped.
            if ((JSValue::stringOf(phase) != nullptr) && *phase->string() == "error" &&
                (JSValue::stringOf(error) != nullptr) && !error->string()->empty())
                stateError = *error->string();
        }
    } catch (...) {
    }
    // The state's own text is the session's sentence for the user, in full.
    throw UIGatewayError(stateError ? *stateError : std::string(UIRecordingMethods::recorderStopped));
}

// The preferences handler's object; its own -32000 message; once more after
// a time-out or another failure when `retry` is set.
JSValue preferences(UIGatewayHandler& gateway, const char* method, const JSValue& params, bool retry) {
    JSValue answer;
    try {
        // The params are passed without being moved, because the retry below needs them again.
        answer = gateway.call(method, params, shortSeconds);
    } catch (...) {
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const CoreRPCFailure& failure) {
            // A user message is final: it is thrown from here and so skips the retry.
            if (failure.rpcCode() == UIGatewayError::userCode && !failure.message().empty())
                throw UIGatewayError(UIGatewayHandler::cut(failure.message(), UIGatewayHandler::longCut));
        } catch (...) {
            CoreBoundaryLog::caught("ui_recording_preferences_failed",
                                    "answering a window's recording preferences request");
        }
        // Passing false ends the recursion after one repeat, so at most two calls are made.
        if (retry) return preferences(gateway, method, params, false);
        throw UIGatewayError(UIRecordingMethods::preferencesUnavailable);
    }
    // An answer that is not an object is refused at once, without the retry that a failed call may
    // get.
    if (answer.object() == nullptr) throw UIGatewayError(UIRecordingMethods::preferencesUnavailable);
    return answer;
}

// The speech handler's availability, or a fixed "unsupported" one; never throws.
JSValue speech(UIGatewayHandler& gateway, const char* method, const std::string& locale, double timeout) {
    try {
        JSValue answer = gateway.call(method, JSValue::obj({{"locale", locale}}), timeout);
        // An answer without a text status or without a locale is treated like a failed call and
        // replaced by the fixed one below.
        if ((JSValue::stringOf(answer["status"]) != nullptr) && answer["locale"] != nullptr) return answer;
    } catch (...) {
    }
    return JSValue::obj({{"providerId", "apple-speech"},
                         {"status", "unsupported"},
                         {"locale", locale},
                         {"local", true},
                         {"message", UIRecordingMethods::speechUnfinished}});
}

// Has the same members as a good answer, with an empty source list and a reason, so the renderer
// can read it the same way.
JSValue sourcesFallback() {
    return JSValue::obj({{"backend", "native-app-audio"},
                         {"sources", JSValue(JSValue::Array())},
                         {"unavailableReason", UIRecordingMethods::sourcesUnavailable},
                         {"suggestions", JSValue::obj({{"status", "none"}})}});
}

JSValue captureSources(UIGatewayHandler& gateway, const JSValue& params) {
    // This stands outside the try blocks, so bad params reach the renderer as an error, whereas a
    // failed call below gives the fallback.
    UIGatewayHandler::emptyParams(params, UIRecordingMethods::sourcesUnavailable);
    JSValue sources;
    try {
        sources = gateway.call("recording.sources", JSValue(JSObject()), shortSeconds);
    } catch (...) {
        return sourcesFallback();
    }
    // `list`, like `backend` below, points into `sources`. Both must be read before `sources` is
    // changed at the end.
    const JSValue* list = sources["sources"];
    if (sources.object() == nullptr || list == nullptr || list->array() == nullptr) return sourcesFallback();

    std::optional<std::string> lastRecorded;
    try {
        const JSValue saved = gateway.call("recording.preferences.get", JSValue(JSObject()), shortSeconds);
        // The id is copied out because `saved` is gone when this block ends.
        if (const JSValue* last = saved["lastApplication"];
            last != nullptr && (JSValue::stringOf((*last)["id"]) != nullptr))
            lastRecorded = *(*last)["id"]->string();
    } catch (...) {
        // Without the preferences only the last recorded application is unknown.
    }

    // Starts as None and stays so for any backend other than "native-app-audio".
    RecordingSuggestions::Suggestion suggestion{RecordingSuggestions::None{}};
    const JSValue* backend = sources["backend"];
    if ((JSValue::stringOf(backend) != nullptr) && *backend->string() == "native-app-audio") {
        std::vector<RecordingSuggestions::Source> candidates;
        for (const JSValue& source : *list->array()) {
            // A source without a text id and name is left out of the candidates only; it stays in
            // the list that is returned.
            if ((JSValue::stringOf(source["id"]) != nullptr) && (JSValue::stringOf(source["name"]) != nullptr))
                candidates.push_back({*source["id"]->string(), *source["name"]->string()});
        }
        suggestion = RecordingSuggestions::suggest(candidates, lastRecorded);
    }
    sources.object()->set("suggestions", suggestion.json());
    return sources;
}

JSValue meetingTitle(UIGatewayHandler& gateway, const JSValue& params) {
    const JSObject* object = params.objectMember("request");
    // The request must hold applicationId and nothing else: with a second member the count is 2,
    // `id` becomes null and the request is refused.
    const JSValue* id = object != nullptr && object->count() == 1 ? object->get("applicationId") : nullptr;
    // The null test has to come before `id` is dereferenced. The length limit is inclusive, so 255
    // units pass and 256 are refused.
    if (!accepts(gateway, params, "UiRequest") || JSValue::stringOf(id) == nullptr ||
        !CaptureSources::isSourceId(*id->string()) || JSText::length(*id->string()) > applicationIdUnits)
        throw UIGatewayError(UIRecordingMethods::invalidApplication);
    const std::string applicationId = *id->string();
    // Builds every answer past the params check. The title member is added only when a title is
    // given, which happens only for "detected".
    const auto answerWith = [&](const char* status, std::optional<std::string> title = std::nullopt) {
        JSObject result{{"applicationId", JSValue(applicationId)}, {"status", JSValue(status)}};
        if (title) result.set("title", JSValue(std::move(*title)));
        return JSValue(std::move(result));
    };

    const auto application = RecordingSuggestions::windowApplication(applicationId);
    // Settled before the call, so no window metadata is asked for an application of this kind.
    if (application == RecordingSuggestions::WindowApplication::other) return answerWith("unsupported");
    JSValue answer;
    try {
        answer =
            gateway.call("recording.meetingMetadata", JSValue::obj({{"applicationId", applicationId}}), shortSeconds);
    } catch (...) {
        return answerWith("not-found");
    }
    // Ids compare byte for byte: an answer about another application is none.
    const JSValue* answered = answer["applicationId"];
    if (JSValue::stringOf(answered) == nullptr || *answered->string() != applicationId) return answerWith("not-found");
    const JSValue* status = answer["status"];
    // A status that is missing or not text becomes empty, matches none of the cases below and ends
    // as "not-found".
    const std::string statusText = (JSValue::stringOf(status) != nullptr) ? *status->string() : std::string();
    if (statusText == "available") {
        const JSValue* windowTitle = answer["windowTitle"];
        if ((JSValue::stringOf(windowTitle) != nullptr)) {
            // An available window title is not enough: if no meeting title can be drawn from it
            // for this application, the answer is "not-found".
            if (auto title = RecordingSuggestions::meetingTitle(*windowTitle->string(), application))
                return answerWith("detected", std::move(*title));
        }
        return answerWith("not-found");
    }
    if (statusText == "ambiguous") return answerWith("ambiguous");
    if (statusText == "denied") return answerWith("denied");
    return answerWith("not-found");
}

}  // namespace

// Allows 30 seconds beyond the coordinator's default limit for a manual start, so a start that
// uses up that limit can still be answered; a default of 60 would give 90. The value is worked out
// once, from default options, and does not follow options set elsewhere.
double UIRecordingMethods::startSeconds() {
    static const double seconds = RecordingCoordinatorOptions{}.manualStartSeconds + 30;
    return seconds;
}

// Gives the validated locale. A params mismatch and a locale that validate() rejects end in the
// same invalidLanguage error, because the inner failure is swallowed.
std::string UIRecordingMethods::transcriptionLocale(const UIGatewayHandler& gateway, const JSValue& params) {
    if (accepts(gateway, params, "UiRequest")) {
        try {
            return TranscriptLocale::validate(params["request"]);
        } catch (...) {
        }
    }
    throw UIGatewayError(invalidLanguage);
}

std::vector<CoreMethod> UIRecordingMethods::entries(UIGatewayHandler& gateway) {
    // Each handler copies this pointer, so the gateway must outlive the returned table. The order
    // of the entries below matches the UIRecordingMethods rows in UIMethodRecords.
    UIGatewayHandler* g = &gateway;
    std::vector<CoreMethod> table;
    table.push_back(g->method("ui.recording.getHostedState", [g](const JSValue& params) {
        UIGatewayHandler::emptyParams(params, recorderUnavailable);
        const JSValue answer = session(*g, "recording.session.state", JSValue(JSObject()), sessionSeconds);
        const JSValue* state = answer["state"];
        return state != nullptr ? g->recordingWindow->state(*state) : JSValue();
    }));
    table.push_back(g->method("ui.recording.startHosted", [g](const JSValue& params) {
        if (!accepts(*g, params, "UiRequest")) throw UIGatewayError(recorderUnavailable);
        const JSValue* request = params["request"];
        // The renderer's request becomes a member of the new params, next to the askMicrophone
        // flag added here.
        JSValue answer =
            session(*g, "recording.session.start",
                    JSValue::obj({{"request", request != nullptr ? *request : JSValue()}, {"askMicrophone", true}}),
                    startSeconds());
        const JSValue* started = answer["session"];
        if (!isObject(started)) throw UIGatewayError(recorderUnavailable);
        return *started;
    }));
    table.push_back(g->method("ui.recording.stopHosted", [g](const JSValue& params) {
        UIGatewayHandler::emptyParams(params, recordingNotSaved);
        const JSValue answer = session(*g, "recording.session.stop", JSValue(JSObject()), sessionSeconds);
        const JSValue* artifact = answer["artifact"];
        // A stop that succeeds without an artifact object is still reported as not saved.
        if (!isObject(artifact)) throw UIGatewayError(recordingNotSaved);
        return *artifact;
    }));
    table.push_back(g->method("ui.recording.keepHosted", [g](const JSValue& params) {
        if (!accepts(*g, params, "RecordingSessionKeepRequest")) throw UIGatewayError(invalidKeep);
        try {
            const JSValue answer = g->call("recording.session.keep", params, shortSeconds);
            const JSValue* kept = answer["kept"];
            // True only for a boolean true; a missing member or a value of another type counts as
            // not kept.
            return JSValue(kept != nullptr && kept->boolean().value_or(false));
        } catch (...) {
            // The safeguard notice stays up; the renderer may ask again.
            return JSValue(false);
        }
    }));
    table.push_back(g->method("ui.recording.getPreferences", [g](const JSValue& params) {
        UIGatewayHandler::emptyParams(params, preferencesUnavailable);
        return preferences(*g, "recording.preferences.get", JSValue(JSObject()), true);
    }));
    table.push_back(g->method("ui.recording.setPreferredMicrophone", [g](const JSValue& params) {
        const JSValue* request = params["request"];
        // Null is a valid choice and is passed on as it is, but the member must be present. Its
        // pointer is tested first because it is dereferenced next and again in the call.
        if (!accepts(*g, params, "UiRequest") || request == nullptr ||
            !(request->isNull() || (JSValue::stringOf(request) != nullptr)))
            throw UIGatewayError(invalidMicrophone);
        // The last argument turns the retry off, so a failed save is not sent a second time.
        JSValue saved = preferences(*g, "recording.preferences.setPreferredMicrophone",
                                    JSValue::obj({{"preferredMicrophoneId", *request}}), false);
        // Reached only after a successful save, since preferences() throws otherwise. The event
        // goes out before this request is answered and carries the same preferences.
        g->send("ui.recording.preferencesEvent",
                JSValue::obj({{"event", JSValue::obj({{"status", "updated"}, {"preferences", saved}})}}));
        return saved;
    }));
    table.push_back(
        g->method("ui.recording.getCaptureSources", [g](const JSValue& params) { return captureSources(*g, params); }));
    table.push_back(g->method("ui.recording.listMicrophones", [g](const JSValue& params) {
        UIGatewayHandler::emptyParams(params, microphonesUnavailable);
        JSValue answer;
        try {
            answer = g->call("recording.microphones", JSValue(JSObject()), shortSeconds);
        } catch (...) {
            throw UIGatewayError(microphonesUnavailable);
        }
        const JSValue* microphones = answer["microphones"];
        if (microphones == nullptr || microphones->array() == nullptr) throw UIGatewayError(microphonesUnavailable);
        return *microphones;
    }));
    table.push_back(
        g->method("ui.recording.getMeetingTitle", [g](const JSValue& params) { return meetingTitle(*g, params); }));
    table.push_back(g->method("ui.transcription.getAvailability", [g](const JSValue& params) {
        // The locale is worked out before speech() is entered, so a bad language is thrown as an
        // error although speech() itself never throws.
        return speech(*g, "transcription.availability", transcriptionLocale(*g, params), availabilitySeconds);
    }));
    table.push_back(g->method("ui.transcription.prepare", [g](const JSValue& params) {
        const std::string locale = transcriptionLocale(*g, params);
        // The callback refers to the local `locale`, so prepare() must be done with it by the time
        // it returns.
        return g->recordingWindow->prepares.prepare(
            locale, [&] { return speech(*g, "transcription.prepare", locale, prepareSeconds); });
    }));
    return table;
}

// The result says whether the method name belongs to this family, not whether an event was sent: a
// malformed notification under a known name sends nothing and still returns true.
bool UIRecordingMethods::heard(UIGatewayHandler& gateway, const std::string& method, const JSObject& params) {
    if (method == "recording.session.update") {
        gateway.send("ui.recording.hostedUpdate",
                     JSValue::obj({{"update", gateway.recordingWindow->update(JSValue(params))}}));
        return true;
    }
    if (method == "recording.session.preferences") {
        const JSValue* sessionId = params.get("sessionId");
        const JSValue* status = params.get("status");
        if ((JSValue::stringOf(sessionId) != nullptr) && (JSValue::stringOf(status) != nullptr)) {
            // This shares its event name with the "updated" event of setPreferredMicrophone, but
            // carries a sessionId and no preferences.
            JSObject event{{"sessionId", *sessionId}, {"status", *status}};
            // Any status other than "saved" gets a message member, empty when the notification has
            // no text for it.
            if (*status->string() != "saved") {
                const JSValue* message = params.get("message");
                event.set("message", (JSValue::stringOf(message) != nullptr) ? *message : JSValue(""));
            }
            gateway.send("ui.recording.preferencesEvent", JSValue::obj({{"event", JSValue(std::move(event))}}));
        }
        return true;
    }
    if (method == "transcription.prepareProgress") {
        const JSValue* locale = params.get("locale");
        const JSValue* completed = params.get("completedUnits");
        const JSValue* total = params.get("totalUnits");
        if ((JSValue::stringOf(locale) != nullptr) && completed != nullptr && completed->number() && total != nullptr &&
            total->number()) {
            // The window's prepares decide whether this progress is passed on; an empty result
            // sends no event.
            if (auto progress = gateway.recordingWindow->prepares.progress(*locale->string(), *completed->number(),
                                                                           *total->number()))
                gateway.send("ui.transcription.prepareProgress", JSValue::obj({{"progress", std::move(*progress)}}));
        }
        return true;
    }
    return false;
}

}  // namespace orvane
