/*
 * Reads and checks loosely typed JSON for the attempt runner without depending on the record kind.
 * The readers treat a missing or mistyped member as an empty list or no id, while the readiness
 * check and the abort check throw. Apart from the shared empty list, returned references and
 * pointers reach into the argument, which must outlive them.
 */
#include "CoreDomain/AnalysisServices/MeetingAnalysisService.hpp"

namespace orvane::analysis_service_detail {

const JSValue& validateReadiness(const JSValue& reply) {
    // The version alone is optional: missing or null passes, but another value must be a text
    // within the limit of 200.
    const JSValue* version = reply["modelVersion"];
    const bool valid =
        (JSValue::isText(reply["status"], "available") || JSValue::isText(reply["status"], "unavailable")) &&
        JSValue::isText(reply["providerId"], "apple-foundation-models") &&
        JSValue::isText(reply["processingLocation"], "on-device") && JSText::isTextUpTo(reply["code"], 100) &&
        JSText::isTextUpTo(reply["message"], 1000) &&
        (version == nullptr || version->isNull() || JSText::isTextUpTo(version, 200));
    if (!valid) throw MeetingAnalysisError("Apple returned an invalid model readiness result.");
    return reply;
}

JSValue readinessFailed(const AnalysisServiceCopy& copy) {
    return JSValue(JSObject{{"status", JSValue("unavailable")},
                            {"providerId", JSValue("apple-foundation-models")},
                            {"processingLocation", JSValue("on-device")},
                            {"code", JSValue("readiness_failed")},
                            {"message", JSValue(copy.readinessFailed)}});
}

std::optional<std::string> latestRevisionId(const JSObject& detail) {
    const JSValue* revisions = detail.get("transcriptRevisions");
    if (revisions == nullptr || revisions->array() == nullptr) return std::nullopt;
    for (const JSValue& revision : *revisions->array()) {
        if (!JSValue::isText(revision["status"], "completed")) continue;
        const JSValue* id = revision["id"];
        if (id != nullptr && id->string() != nullptr) return *id->string();
        // Ends the search: when the first completed revision has no text id, a later completed one
        // does not take its place.
        return std::nullopt;
    }
    return std::nullopt;
}

const JSValue::Array& attemptsOf(const JSValue& record) {
    // One static list serves every fallback, so it can be returned by reference without dangling.
    static const JSValue::Array none;
    const JSValue* attempts = record["attempts"];
    return attempts != nullptr && attempts->array() != nullptr ? *attempts->array() : none;
}

const JSValue::Array& chunksOf(const JSValue& plan) {
    static const JSValue::Array none;
    const JSValue* chunks = plan["chunks"];
    return chunks && chunks->array() ? *chunks->array() : none;
}

JSValue chunkReferences(const JSValue& chunk) {
    const JSValue* references = chunk["references"];
    return references && references->array() ? *references : JSValue(JSValue::Array{});
}

void throwIfAborted(const AnalysisRun& run) {
    if (run.isAborted()) throw AnalysisAborted();
}

const std::string* attemptIdOf(const JSValue& attempt) { return attempt.stringMember("id"); }

// A value that is no object never counts, so callers may dereference object() once this returns
// true.
bool isProcessing(const JSValue& attempt) {
    return attempt.object() != nullptr && JSValue::isText(attempt["status"], "processing");
}

}  // namespace orvane::analysis_service_detail
