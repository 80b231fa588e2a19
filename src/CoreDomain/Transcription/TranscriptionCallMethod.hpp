#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreDomain/Transcription/TranscriptionError.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreProtocol/RecordDecoding.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// An ordered method of the transcription area: the body runs on a new call
// thread once the params are an object that the definition accepts, and
// refused params fail with `invalid`. The body takes the params also as the
// wire value the check made.
inline CoreMethod transcriptionCallMethod(const std::shared_ptr<CallThreads>& calls, const WireSchemaValidator& schemas,
                                          std::string name, std::string definition, const char* invalid,
                                          std::function<JSValue(const JSONValue& wire, const JSValue& params)> body) {
    return CoreMethod::ordered(name, [calls, &schemas, definition = std::move(definition), invalid,
                                      body = std::move(body)](JSValue params, std::shared_ptr<CoreReply> reply) {
        try {
            calls->start([&schemas, definition, invalid, body, params = std::move(params), reply] {
                reply->answer([&] {
                    if (!params.object()) throw TranscriptionError(invalid);
                    const JSONValue wire = JSONValue::from(params);
                    if (!schemas.accepts(wire, definition)) throw TranscriptionError(invalid);
                    return CoreMethodResult(body(wire, params));
                });
            });
        } catch (...) {
            reply->fail(std::current_exception());
        }
    });
}

}  // namespace orvane
