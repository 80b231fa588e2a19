/*
 * Builds a meeting detail, its saved transcript and evidence passages as JSValue trees and
 * projects them with fixed ids, digest and times, so a test can write its expected output as
 * literals. Segments go into a transcript, the transcript into a detail, and the detail into
 * projectMeeting; hello and second quote the text of plainTranscript and must change with it. A
 * test alters one member through with, turns a refusal into text through failure, and reads the
 * result through at and has.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/SpeakerAttribution/SpeakerAnnotationsInvalid.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreJS/JSValue.hpp"
#include "support/SpeakerFixtures.hpp"

// A meeting, its saved transcript and enrichment records small enough to read
// in a test, projected through the real builder.
namespace orvane::builder_fixtures {

namespace sf = speaker_fixtures;

inline const std::string meetingId = sf::fixtureMeetingId;
inline const std::string transcriptSha = sf::fixtureTranscript;
// Later than the meeting's startedAt on 2026-03-01, so a test can tell a time taken from this
// argument from one read out of the meeting.
inline const std::string createdAt = "2026-03-02T09:00:00.000Z";
inline const std::string editedAt = "2026-03-02T10:00:00.000Z";

inline JSValue json(std::string_view text) { return JSValue::parse(text); }

// isFinal is a JSValue and not a bool so that a test can save a wrongly typed value, such as the
// text "true", and see it refused.
inline JSValue segment(std::string id, double startMs, double endMs, std::string text,
                       std::string source = "microphone", JSValue isFinal = JSValue(true)) {
    return JSObject{{"id", JSValue(std::move(id))},     {"source", JSValue(std::move(source))},
                    {"startMs", JSValue(startMs)},      {"endMs", JSValue(endMs)},
                    {"text", JSValue(std::move(text))}, {"isFinal", std::move(isFinal)}};
}

inline JSValue transcript(JSValue::Array segments, std::string status = "completed") {
    return JSObject{{"schemaVersion", JSValue(1)},
                    {"sessionId", JSValue(meetingId)},
                    {"providerId", JSValue("apple-speech")},
                    {"locale", JSValue("en-US")},
                    {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                    {"status", JSValue(std::move(status))},
                    {"segments", JSValue(std::move(segments))}};
}

// Two microphone segments: s1 "Hello world" (0-1000), s2 "Second line" (1000-2000).
inline JSValue plainTranscript() {
    return transcript({segment("s1", 0, 1000, "Hello world"), segment("s2", 1000, 2000, "Second line")});
}

// The digest is the same whatever transcript is passed in; records and evidence belong to the
// detail by repeating it. Without a revisionId the detail stands for the original transcript.
inline JSValue detail(JSValue saved = plainTranscript(), std::optional<std::string> revisionId = std::nullopt) {
    return JSObject{{"id", JSValue(meetingId)},
                    {"transcript", std::move(saved)},
                    {"transcriptSha256", JSValue(transcriptSha)},
                    {"transcriptRevisionId", revisionId ? std::optional<JSValue>(JSValue(*revisionId)) : std::nullopt},
                    {"startedAt", JSValue("2026-03-01T10:00:00.000Z")}};
}

inline JSValue projectMeeting(const JSValue& meeting, const JSValue& enrichment = JSObject{},
                              const TranscriptDocumentBuilder::Policy& policy = {},
                              std::optional<std::string> at = createdAt) {
    return TranscriptDocumentBuilder::project(meeting, enrichment, policy, at);
}

// The message the call fails with, "" when it returns.
template <typename Call>
std::string failure(Call&& call) {
    // Exceptions of other types pass through to the caller, which must catch them itself if it
    // expects them.
    try {
        call();
    } catch (const TranscriptDocumentInvalid& error) {
        return error.message;
    } catch (const TranscriptDataError& error) {
        return error.message();
    } catch (const SpeakerAnnotationsInvalid&) {
        return "SpeakerAnnotationsInvalid";
    }
    return "";
}

// An enrichment passage of a microphone segment.
inline JSValue passage(std::string segmentId, int textStart, int textEnd, std::string text, double startMs,
                       double endMs, std::optional<std::string> chunkId = std::nullopt) {
    return JSObject{{"transcriptRevisionId", std::nullopt},
                    {"transcriptSha256", JSValue(transcriptSha)},
                    {"source", JSValue("microphone")},
                    {"segmentId", JSValue(std::move(segmentId))},
                    {"startMs", JSValue(startMs)},
                    {"endMs", JSValue(endMs)},
                    {"textStart", JSValue(textStart)},
                    {"textEnd", JSValue(textEnd)},
                    {"text", JSValue(std::move(text))},
                    {"chunkId", chunkId ? std::optional<JSValue>(JSValue(*chunkId)) : std::nullopt}};
}
// "Hello" of s1 and "Second" of s2.
inline JSValue hello(std::optional<std::string> chunkId = std::nullopt) {
    // The text range excludes its end, so 0 to 5 is "Hello", while the times are those of the
    // whole segment s1.
    return passage("s1", 0, 5, "Hello", 0, 1000, chunkId);
}
inline JSValue second(std::optional<std::string> chunkId = std::nullopt) {
    return passage("s2", 0, 6, "Second", 1000, 2000, chunkId);
}

// The member at a path of member names and indexes ("" and no index past the end).
inline const JSValue& at(const JSValue& value, std::initializer_list<sf::Step> path) {
    // The result points into value, so a temporary passed here must be used up within the same
    // expression. An index step expects an array at that place.
    const JSValue* here = &value;
    for (const sf::Step& step : path) {
        here = step.key ? (*here)[*step.key] : &(*here->array()).at(step.index);
        if (!here) throw std::out_of_range("no such member");
    }
    return *here;
}
// A member that holds JSON null counts as present; at() with isNull() tests for that instead.
inline bool has(const JSValue& value, std::string_view key) { return value[key] != nullptr; }

// Works on its own copy, so calls can be nested to change several members; an empty replacement
// takes the member out.
inline JSValue with(JSValue value, const std::vector<sf::Step>& path, std::optional<JSValue> replacement) {
    return sf::edited(std::move(value), path, std::move(replacement));
}

}  // namespace orvane::builder_fixtures
