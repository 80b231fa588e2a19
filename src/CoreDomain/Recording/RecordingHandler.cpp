/*
 * Serves the "recording." methods by joining three kinds of work behind one method table. Start,
 * stop and interrupt check their parameters against a named wire schema, decode them and pass the
 * reply object on to the shared controller. Source, metadata and capability lookups run on
 * separate lookup threads, so a slow one does not hold up the thread that called it. The
 * microphone list is built directly inside its call. The controller outlives single calls, and
 * both shutdown and destruction wait on it.
 */
#include "CoreDomain/Recording/RecordingHandler.hpp"

#include <utility>

#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/Recording/RecordingText.hpp"
#include "CoreProtocol/Generated/RecordingSources.hpp"

namespace orvane {

// The environment is copied into environment_ before the parameter is moved into the controller.
// That order comes from the member declarations in the header, so controller_ must stay declared
// after environment_, or the copy would be taken from a moved-from value.
RecordingHandler::RecordingHandler(RecordingEnvironment environment, CoreOutput& output,
                                   TranscriptWrites& transcriptWrites)
    : environment_(environment),
      controller_(std::make_shared<RecordingController>(std::move(environment), output, transcriptWrites)),
      lookups_(std::make_shared<CallThreads>("orvane.recording.lookup", lookupStackBytes)) {}

// The writes and the output it was given go after it, so a late save of a
// live transcript has run by then.
RecordingHandler::~RecordingHandler() { controller_->awaitCheckpoints(); }

// Turns raw parameters into a typed request, with the schema check ahead of the decoding. The
// definition is a plain string, so nothing at compile time ties it to Request, and each caller has
// to name the matching one.
template <class Request>
Request RecordingHandler::decoded(const JSONValue& params, const char* definition) const {
    if (!schemas_.accepts(params, definition)) throw RecordingError::invalid("Invalid recording request.");
    return Request::decode(params);
}

// Builds a method whose body runs on a lookup thread and answers from there. The method keeps a
// bare this for lookups_, so it may be called only while the handler lives.
CoreMethod RecordingHandler::lookup(std::string name, bool acceptsParams, std::function<JSValue(const JSValue&)> body) {
    return CoreMethod::ordered(std::move(name), [this, acceptsParams, body = std::move(body)](
                                                    JSValue params, std::shared_ptr<CoreReply> reply) {
        // A method without parameters still wants an empty object: {} passes, while null, an array
        // or {"a": 1} is refused.
        if (!acceptsParams && !(params.object() && params.object()->empty())) {
            reply->fail(RecordingError::invalid("Invalid recording request."));
            return;
        }
        // Only the started thread answers the reply, so when starting it throws, the failure has
        // to be reported here or the caller would get no answer.
        try {
            lookups_->start([body, params = std::move(params), reply] {
                reply->answer([&] { return CoreMethodResult(body(params)); });
            });
        } catch (...) {
            reply->fail(std::current_exception());
        }
    });
}

std::vector<CoreMethod> RecordingHandler::methods() {
    // The lookups capture this shared pointer by value, so a body still running on its thread
    // holds the sources itself.
    const auto sources = environment_.captureSources;
    return {
        CoreMethod::deferred("recording.start", true,
                             [this](JSONValue params, std::shared_ptr<CoreReply> reply) {
                                 // The try covers both the decoding and the controller's call, so
                                 // an exception from either one becomes the reply's failure.
                                 try {
                                     auto request = decoded<RecordingStartRequest>(params, "RecordingStartRequest");
                                     controller_->start(std::move(request), reply);
                                 } catch (...) {
                                     reply->fail(std::current_exception());
                                 }
                             }),
        CoreMethod::deferred("recording.stop", true,
                             [this](JSONValue params, std::shared_ptr<CoreReply> reply) {
                                 try {
                                     auto request = decoded<RecordingSessionRequest>(params, "RecordingSessionRequest");
                                     controller_->stop(std::move(request.sessionId), reply);
                                 } catch (...) {
                                     reply->fail(std::current_exception());
                                 }
                             }),
        CoreMethod::deferred("recording.interrupt", true,
                             [this](JSONValue params, std::shared_ptr<CoreReply> reply) {
                                 try {
                                     auto request =
                                         decoded<RecordingInterruptRequest>(params, "RecordingInterruptRequest");
                                     // Without a sessionId in the request the controller gets
                                     // nullopt rather than an empty string.
                                     std::optional<std::string> sessionId;
                                     if (request.sessionId.isPresent()) sessionId = request.sessionId.value();
                                     controller_->interrupt(std::move(sessionId), reply);
                                 } catch (...) {
                                     reply->fail(std::current_exception());
                                 }
                             }),
        lookup("recording.sources", false, [sources](const JSValue&) { return sources->sources(); }),
        lookup("recording.meetingMetadata", true,
               [sources](const JSValue& params) { return sources->meetingMetadata(params); }),
        lookup("recording.observationCapabilities", false,
               [sources](const JSValue&) { return sources->observationCapabilities(); }),
        CoreMethod("recording.microphones", false,
                   [this](const JSONValue&) {
                       std::vector<RecordingMicrophone> listed;
                       // Names are cut to the first 200 characters for display, while ids pass
                       // whole because clients send them back to pick a device.
                       for (const MicrophoneDevice& device : environment_.microphones()) {
                           listed.emplace_back(device.id,
                                               RecordingText::firstCharacters(device.name, microphoneNameCharacters),
                                               device.isDefault);
                       }
                       return CoreMethodResult(RecordingMicrophones(std::move(listed)).encoded());
                   }),
    };
}

void RecordingHandler::shutdown() { controller_->shutdown(shutdownSeconds); }

}  // namespace orvane
