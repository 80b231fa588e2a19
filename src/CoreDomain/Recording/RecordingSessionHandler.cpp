/*
 * Turns the "recording.session." wire requests into calls on one recording coordinator and
 * completes each reply with the value or the error. Params that carry data are checked against a
 * schema and decoded on the reader thread; calls that may wait then go to a named thread, while
 * short ones answer where they are. The coordinator and the respond method share one table of open
 * questions, so an answer from the shell reaches the session work that asked for it. Shutdown
 * closes that table between the two steps of closing the coordinator, and the destructor ends the
 * threads before the coordinator is released.
 */
#include "CoreDomain/Recording/RecordingSessionHandler.hpp"

#include <utility>

#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/Ports/CorePath.hpp"
#include "CoreDomain/Calls/WeakLocalCalls.hpp"
#include "CoreProtocol/Generated/RecordingSession.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/RecordDecoding.hpp"

namespace orvane {

namespace recording_session_handler_detail {

// Keeps the bare pointer, so the output must outlive every question sent through it. A null output
// is accepted here and fails only when a question is sent, which lets a handler without an output
// still serve the methods that ask nothing.
CoreMainRequests::Send sender(CoreOutput* output) {
    return [output](std::string_view method, const JSValue& params) {
        if (!output) throw RecordingError(std::string(CoreMainRequests::unanswered), -32000);
        output->send(CoreNotification{std::string(method), JSONValue::from(params)});
    };
}

// The reply of methods that have nothing to report: an empty object, not null.
JSValue emptyObject() { return JSValue(JSObject()); }

// The library's own folder, refused as its audio store's is.
const char* refusedRoot(const std::string& root) {
    // Null means the folder is accepted; otherwise the returned text is the message for the error
    // reply.
    return CorePath::folderRefusal(root, MeetingAudioStore::rootNotAbsolute);
}

using Work = std::function<void(const JSONValue& wire, const JSValue& params, const std::shared_ptr<CoreReply>&)>;

}  // namespace recording_session_handler_detail

// The named threads of the requests that wait.
struct RecordingSessionHandler::Threads {
    // One group per waiting method, so a long stop or recover does not share a group with an open.
    // The stack size is 1,048,576 bytes, 1 MiB.
    CallThreads open{"orvane.recording.session.open", stackBytes};
    CallThreads close{"orvane.recording.session.close", stackBytes};
    CallThreads start{"orvane.recording.session.start", stackBytes};
    CallThreads stop{"orvane.recording.session.stop", stackBytes};
    CallThreads recover{"orvane.recording.session.recover", stackBytes};
    CallThreads lock{"orvane.recording.session.lock", stackBytes};

    // Runs `body` on a new thread of `threads` and completes the reply with
    // its value or its error.
    static void run(CallThreads& threads, const std::shared_ptr<CoreReply>& reply, std::function<JSValue()> body) {
        // Two failures are kept apart: an error thrown by the body is answered on the new thread,
        // while a thread that cannot start is reported from here. The reply is captured by copy,
        // so it is still valid in the catch; without that catch the caller's own handling would
        // have to complete it.
        try {
            threads.start([reply, body = std::move(body)] { reply->answer([&] { return CoreMethodResult(body()); }); });
        } catch (...) {
            reply->fail(std::current_exception());
        }
    }
};

// Without a time source makeClock keeps the value Options gives it.
RecordingCoordinator::Options RecordingSessionHandler::defaultOptions(
    const std::optional<SafeguardTime>& safeguardTime) {
    RecordingCoordinator::Options options;
    if (safeguardTime) {
        // The function is copied out of the optional, so a clock made later does not depend on the
        // caller's argument still being alive.
        options.makeClock = [time = *safeguardTime] {
            // The source returns wall and monotonic time as one pair, but the clock takes two
            // functions. Each calls the source anew and keeps its half: for a pair of (5000, 70)
            // the first yields 5000 and the second 70.
            return std::make_shared<RecordingSafeguardClock>([time] { return time().first; },
                                                             [time] { return time().second; });
        };
    }
    return options;
}

// No local calls exist yet at this point, so null is passed and connect() supplies them later.
RecordingSessionHandler::RecordingSessionHandler(const RecordingHandler& recording, std::shared_ptr<AudioWork> work,
                                                 CoreOutput* output, std::optional<SafeguardTime> safeguardTime)
    : RecordingSessionHandler(recording.controller(), recording.captureSources(), std::move(work), output, nullptr,
                              defaultOptions(safeguardTime)) {}

// The question table must exist before the coordinator, which receives it here and uses it for the
// whole session. The coordinator is made in the body because calls given up front are connected
// first.
RecordingSessionHandler::RecordingSessionHandler(std::shared_ptr<RecordingSessionRecorder> recorder,
                                                 std::shared_ptr<const CaptureSources> sources,
                                                 std::shared_ptr<AudioWork> work, CoreOutput* output,
                                                 std::shared_ptr<CoreLocalCalling> calls,
                                                 RecordingCoordinator::Options options, MakeID makeID)
    : requests_(std::make_shared<CoreMainRequests>(
          "recording.session", recording_session_handler_detail::sender(output), std::move(makeID))),
      threads_(std::make_unique<Threads>()) {
    // Calls given here are held strongly, unlike those of connect(). The coordinator gets the
    // calls_ holder itself, so a table connected later reaches it without rebuilding anything.
    if (calls) calls_->connect(std::move(calls));
    coordinator_ = RecordingCoordinator::make(std::move(recorder), calls_, std::move(work), std::move(sources), output,
                                              requests_, std::move(options));
}

RecordingSessionHandler::~RecordingSessionHandler() {
    // The threads finish before the coordinator they use goes.
    threads_.reset();
}

// The caller has to keep the table alive for as long as the session should reach it.
void RecordingSessionHandler::connect(const std::shared_ptr<CoreLocalCalling>& calls) {
    calls_->connect(std::make_shared<WeakLocalCalls>(calls));
}

// Validates the converted value and returns that same value, so what is decoded afterwards is what
// the schema accepted. Any mismatch gives one general message that does not name the member.
JSONValue RecordingSessionHandler::checked(const JSValue& params, const char* definition) const {
    JSONValue wire = JSONValue::from(params);
    if (!schemas_.accepts(wire, definition)) throw RecordingError::invalid("Invalid recording request.");
    return wire;
}

std::vector<CoreMethod> RecordingSessionHandler::methods() {
    using namespace recording_session_handler_detail;
    // The methods own shares of the coordinator and the question table, but hold the handler and
    // its threads by plain pointer. The returned table must therefore not be called once the
    // handler is destroyed.
    auto coordinator = coordinator_;
    auto requests = requests_;
    Threads* threads = threads_.get();
    // Checks the params on the reader thread, then runs `work` there; a
    // refusal or failure completes the reply.
    auto ordered = [this](std::string name, const char* definition, Work work) {
        return CoreMethod::ordered(std::move(name), [this, definition, work = std::move(work)](
                                                        JSValue params, std::shared_ptr<CoreReply> reply) {
            try {
                const JSONValue wire = checked(params, definition);
                // Work gets both forms: the wire value to decode into a typed request, and the
                // original params for members that must be passed on unchanged.
                work(wire, params, reply);
            } catch (...) {
                reply->fail(std::current_exception());
            }
        });
    };

    std::vector<CoreMethod> table;
    table.push_back(ordered("recording.session.open", "RecordingSessionOpenRequest",
                            decoding<RecordingSessionOpenRequest>(
                                [coordinator, threads](const RecordingSessionOpenRequest& request,
                                                       const JSValue& params, const std::shared_ptr<CoreReply>& reply) {
                                    RecordingCoordinator::Library library;
                                    library.root = request.root;
                                    // The audio store's params go on in their own order.
                                    library.audio = params.memberOrNull("audio");
                                    // Both folders are refused before a thread is started, the
                                    // root first, so a request with two bad folders reports the
                                    // root. The throw ends up in the catch of `ordered`.
                                    if (const char* refusal = refusedRoot(library.root))
                                        throw RecordingError(refusal, -32000);
                                    if (const char* refusal = MeetingAudioStore::strayFolder(library.audio))
                                        throw RecordingError(refusal, -32000);
                                    // When absent, the library keeps its own default for the
                                    // limit.
                                    if (request.discardShortRecordingsMs.isPresent()) {
                                        library.discardShortRecordingsMs =
                                            static_cast<double>(request.discardShortRecordingsMs.value());
                                    }
                                    // Read on the reader thread, not in the new one, so the ticket
                                    // belongs to the moment the request arrived. If the epoch goes
                                    // from 4 to 5 before the thread runs, open() is still given 4.
                                    const std::int64_t ticket = coordinator->epoch();
                                    // Captures copies only: `request` and `params` are references
                                    // that the thread may outlive.
                                    Threads::run(threads->open, reply, [coordinator, library, ticket] {
                                        coordinator->open(library, ticket);
                                        return emptyObject();
                                    });
                                })));
    table.push_back(CoreMethod::deferred("recording.session.close", false,
                                         [coordinator, threads](JSONValue, std::shared_ptr<CoreReply> reply) {
                                             // Takes no params, so there is nothing to validate;
                                             // the reply is completed only after close() has
                                             // returned or thrown.
                                             Threads::run(threads->close, reply, [coordinator] {
                                                 coordinator->close();
                                                 return emptyObject();
                                             });
                                         }));
    table.emplace_back("recording.session.state", false, [coordinator](const JSONValue&) {
        // Answers directly from a snapshot, without a thread.
        return CoreMethodResult(JSValue::obj({{"state", coordinator->stateSnapshot()}}));
    });
    table.push_back(ordered(
        "recording.session.start", "RecordingSessionStartRequest",
        decoding<RecordingSessionStartRequest>([coordinator, threads](const RecordingSessionStartRequest& started,
                                                                      const JSValue& params,
                                                                      const std::shared_ptr<CoreReply>& reply) {
            // The start request goes on in its own order.
            JSValue value = params.memberOrNull("request");
            const std::optional<std::string> automatic = started.automaticStartId.optional();
            // A missing askMicrophone counts as false, while a missing automaticStartId stays
            // absent and is passed on as such.
            const bool askMicrophone = started.askMicrophone.optional().value_or(false);
            Threads::run(threads->start, reply, [coordinator, value, automatic, askMicrophone] {
                // The session is reported only once start() returns, so a refused start reaches
                // the caller as the error of this same request.
                return JSValue::obj({{"session", coordinator->start(value, automatic, askMicrophone)}});
            });
        })));
    table.push_back(CoreMethod::deferred("recording.session.stop", false,
                                         [coordinator, threads](JSONValue, std::shared_ptr<CoreReply> reply) {
                                             Threads::run(threads->stop, reply, [coordinator] {
                                                 // The reply waits for the finished artifact, which
                                                 // is why stop has its own thread.
                                                 return JSValue::obj({{"artifact", coordinator->stop()}});
                                             });
                                         }));
    table.push_back(ordered(
        "recording.session.keep", "RecordingSessionKeepRequest",
        decoding<RecordingSessionKeepRequest>([coordinator](const RecordingSessionKeepRequest& request, const JSValue&,
                                                            const std::shared_ptr<CoreReply>& reply) {
            // False is an ordinary answer, sent as {"kept": false}, not an error.
            const bool kept = coordinator->keepRecording(request.sessionId, request.noticeId);
            reply->succeed(CoreMethodResult(JSValue::obj({{"kept", JSValue(kept)}})));
        })));
    table.emplace_back("recording.session.checkSafeguards", false, [coordinator](const JSONValue&) {
        // Runs before the reply is made, so the caller can take the reply as the end of the check.
        coordinator->checkSafeguards();
        return CoreMethodResult(emptyObject());
    });
    table.push_back(ordered("recording.session.setLocked", "RecordingSessionSetLockedRequest",
                            decoding<RecordingSessionSetLockedRequest>(
                                [coordinator, threads](const RecordingSessionSetLockedRequest& request, const JSValue&,
                                                       const std::shared_ptr<CoreReply>& reply) {
                                    // Marked on the reader thread so that changes apply in the
                                    // order they arrive. With locked true and then false, the last
                                    // mark is false even if the two flush threads finish the other
                                    // way round. The flush follows an unlock as well as a lock.
                                    coordinator->markLocked(request.locked);
                                    // The flush may wait a minute: never on the reader thread.
                                    Threads::run(threads->lock, reply, [coordinator] {
                                        coordinator->flushAssistantContext(std::nullopt);
                                        return emptyObject();
                                    });
                                })));
    table.push_back(ordered("recording.session.recover", "RecordingSessionRecoverRequest",
                            decoding<RecordingSessionRecoverRequest>(
                                [coordinator, threads](const RecordingSessionRecoverRequest& request, const JSValue&,
                                                       const std::shared_ptr<CoreReply>& reply) {
                                    // Copied because the thread may still run after the decoded
                                    // request is gone.
                                    const std::string sessionId = request.sessionId;
                                    Threads::run(threads->recover, reply, [coordinator, sessionId] {
                                        coordinator->recover(sessionId);
                                        return emptyObject();
                                    });
                                })));
    table.push_back(ordered("recording.session.respond", "RecordingSessionRespondRequest",
                            decoding<RecordingSessionRespondRequest>(
                                [requests](const RecordingSessionRespondRequest& request, const JSValue& params,
                                           const std::shared_ptr<CoreReply>& reply) {
                                    // The answer goes on as it came.
                                    requests->deliver(request.requestId, params["result"], params["error"]);
                                    // Handled on the reader thread because the threads of other
                                    // requests may be waiting for this very answer. The reply
                                    // confirms the delivery alone: an answer that carries an error
                                    // is also acknowledged with an empty object.
                                    reply->succeed(CoreMethodResult(emptyObject()));
                                })));
    return table;
}

// The order matters. The coordinator is told first that it is closing, then the open questions are
// failed, which wakes the threads waiting on them, and only then does the full close run, so it
// need not wait for the shell to answer.
void RecordingSessionHandler::shutdown() {
    coordinator_->beginClose();
    requests_->close();
    coordinator_->close();
}

}  // namespace orvane
