/*
 * Tests whether a text has the form of a citation id, and whether a cited passage still stands in
 * a meeting's transcript. The passage check narrows step by step, from the transcript's snapshot,
 * revision and digest to a single segment and then its text and times. The first mismatch ends it
 * with no passage and no reason given. The shorter overload unpacks a citation, runs the same
 * check and turns a missing result into null.
 */
#include "CoreDomain/MeetingViews/MeetingReadingRules.hpp"

#include <cmath>

#include "CoreDomain/MeetingViews/MeetingReadingValues.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"

namespace orvane::MeetingReadingRules {

bool isCitation(std::string_view text) noexcept {
    // The size test comes first because front needs a character. "S1" and "S007" pass, while "S",
    // "s1" and "S1234567" don't.
    if (text.size() < 2 || text.size() > 7 || text.front() != 'S') return false;
    for (char c : text.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool truthy(const JSValue* value) { return JSText::isTruthy(value); }

std::optional<JSValue> briefPassage(const JSValue& detail, const JSValue* transcriptSha256,
                                    const JSValue* transcriptRevisionId, const JSValue* transcriptSnapshotId,
                                    const JSValue& source) {
    if (!detail.object()) return std::nullopt;
    // A citation that names no snapshot skips this test and rests on the revision and digest
    // below.
    if (transcriptSnapshotId) {
        const JSValue* snapshot = detail["transcriptSnapshotId"];
        if (truthy(detail["transcriptSnapshotUnavailable"]) || !snapshot || !(*snapshot == *transcriptSnapshotId)) {
            return std::nullopt;
        }
    }
    const JSValue* transcript = detail["transcript"];
    if (!truthy(transcript)) return std::nullopt;
    if (!JSValue::bothAbsentOrEqual(detail["transcriptRevisionId"], transcriptRevisionId)) return std::nullopt;
    // Unlike the revision id, the digest may not be absent on both sides.
    const JSValue* digest = detail["transcriptSha256"];
    if (!truthy(digest) || !transcriptSha256 || !(*digest == *transcriptSha256)) return std::nullopt;

    const JSValue* segments = (*transcript)["segments"];
    const JSValue* candidate = nullptr;
    if (segments && segments->array()) {
        for (const JSValue& segment : *segments->array()) {
            if (!JSValue::bothAbsentOrEqual(segment["id"], source["segmentId"]) ||
                !JSValue::bothAbsentOrEqual(segment["source"], source["source"]))
                continue;
            // A second match makes the passage ambiguous, so the scan goes on past the first
            // instead of stopping there.
            if (candidate) return std::nullopt;
            candidate = &segment;
        }
    }
    if (!candidate || !truthy((*candidate)["isFinal"])) return std::nullopt;
    const std::string* text = candidate->stringMember("text");
    if (!text || JSText::trimView(*text).empty()) return std::nullopt;
    if (const JSValue* cited = source["text"]) {
        // Code unit for code unit: a passage that only looks the same is not it.
        if (!cited->string() || *cited->string() != *text) return std::nullopt;
    }
    const std::optional<double> startMs = source.numberMember("startMs");
    const std::optional<double> endMs = source.numberMember("endMs");
    if (!startMs || !endMs || !std::isfinite(*startMs) || !std::isfinite(*endMs) || *startMs < 0 || *endMs < *startMs) {
        return std::nullopt;
    }
    // The source's times are known to be numbers by now, so the segment must hold equal ones.
    if (!JSValue::bothAbsentOrEqual((*candidate)["startMs"], source["startMs"]) ||
        !JSValue::bothAbsentOrEqual((*candidate)["endMs"], source["endMs"])) {
        return std::nullopt;
    }
    // The segment may have matched because neither side has an id, and then there is nothing to
    // put in "segmentIds".
    const JSValue* id = (*candidate)["id"];
    if (!source.object() || !id) return std::nullopt;
    return JSValue(source.object()->setting("segmentIds", JSValue(JSValue::Array{*id})));
}

JSValue briefPassage(const JSValue& detail, const JSValue& citation) {
    const JSValue* source = citation["source"];
    std::optional<JSValue> passage =
        briefPassage(detail, citation["transcriptSha256"], citation["transcriptRevisionId"],
                     citation["transcriptSnapshotId"], source ? *source : JSValue());
    return passage ? std::move(*passage) : JSValue();
}

}  // namespace orvane::MeetingReadingRules
