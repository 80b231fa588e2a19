/*
 * Builds the JSON text of one small transcript document out of nested string helpers, so a test
 * can swap a part and parse the result. The smallest helpers write refs, passages, words and runs;
 * segments, artifacts and blocks splice those in, and documentText joins everything. Nothing is
 * escaped or checked on the way, so callers pass fragments that are already valid JSON. Once the
 * text is parsed, at walks to a value in the tree and changed returns the tree with one member
 * altered.
 */
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CoreJS/JSValue.hpp"

// A small valid transcript document and helpers that change one member of it.
namespace orvane::transcript_document_fixtures {

// Repeats one character 64 times, the length of a SHA-256 in hex, so two refs that differ only in
// this character stand for different content.
inline std::string sha(char digit) { return std::string(64, digit); }

// Refs of the fixture: text t1 (a…), audio a1 (b…), diarization d1 (c…), speakers sp1 (d…).
inline std::string refText(std::string_view kind, std::string_view id, char digit) {
    // Kind and id go in unescaped, so a quote or backslash in them would break the JSON.
    return R"({"kind":")" + std::string(kind) + R"(","id":")" + std::string(id) + R"(","sha256":")" + sha(digit) +
           R"("})";
}
// Test constants such as spanB1 are built from these two refs during static initialization, which
// works because this header is included above them.
inline const std::string textRef = refText("text", "t1", 'a');
inline const std::string diarizationRef = refText("diarization", "d1", 'c');

// Both arguments are raw JSON: an attempt id brings its own quotes, while the default is the bare
// word null.
inline std::string provenanceText(const std::string& attemptId = "null", const std::string& inputs = "[]") {
    return R"({"method":"projected","producer":{"id":"orvane","version":null},"provider":null,"inputs":)" + inputs +
           R"(,"configurationSha256":null,"promptSha256":null,"attemptId":)" + attemptId + "}";
}
// Yields members without enclosing braces or a trailing comma, so the caller opens the object and
// continues with a comma.
inline std::string headerText(const std::string& meetingId = "m1") {
    return R"("schemaVersion":1,"meetingId":")" + meetingId + R"(","createdAt":"2024-01-01T10:00Z","provenance":)" +
           provenanceText();
}

// The range is half open and counts UTF-16 units: the whole of "hello world" is 0 to 11.
inline std::string passageText(std::string_view segmentId, int start, int end, std::string_view trackId = "mic") {
    return R"({"trackId":")" + std::string(trackId) + R"(","segmentId":")" + std::string(segmentId) +
           R"(","textRange":{"start":)" + std::to_string(start) + R"(,"end":)" + std::to_string(end) + "}}";
}
// Passages come joined by commas but without brackets.
inline std::string selectionText(const std::string& passages, const std::string& revision = textRef) {
    return R"({"revision":)" + revision + R"(,"passages":[)" + passages + "]}";
}
// Diarization, track and local id name a speaker together, so the same local id under another
// diarization is a different speaker.
inline std::string speakerText(std::string_view localId, const std::string& diarization = diarizationRef) {
    return R"({"diarization":)" + diarization + R"(,"trackId":"mic","localId":")" + std::string(localId) + R"("})";
}

// Runs carry measured times, and speaker spans and name anchors are compared with them.
inline std::string runText(std::string_view id, int start, int end, int startMs, int endMs) {
    return R"({"id":")" + std::string(id) + R"(","textRange":{"start":)" + std::to_string(start) + R"(,"end":)" +
           std::to_string(end) + R"(},"timing":{"meetingRange":{"startMs":)" + std::to_string(startMs) +
           R"(,"endMs":)" + std::to_string(endMs) + R"(},"origin":"recognizer"},"confidence":null})";
}
// Timing stays null, so a word gives boundaries in the text but no time.
inline std::string wordText(std::string_view id, int start, int end) {
    return R"({"id":")" + std::string(id) + R"(","textRange":{"start":)" + std::to_string(start) + R"(,"end":)" +
           std::to_string(end) + R"(},"timing":null,"confidence":null})";
}

// A segment of track "mic"; `tail` is spliced in after "words" (for "textRuns").
inline std::string segmentText(std::string_view id, std::string_view text, int startMs, int endMs,
                               const std::string& words = "null", const std::string& tail = "",
                               std::string_view finality = "final") {
    return R"({"id":")" + std::string(id) + R"(","trackId":"mic","text":")" + std::string(text) +
           R"(","meetingRange":{"startMs":)" + std::to_string(startMs) + R"(,"endMs":)" + std::to_string(endMs) +
           R"(},"timingQuality":"speech-aligned","finality":")" + std::string(finality) +
           R"(","language":null,"confidence":null,"words":)" + words + tail +
           R"(,"providerUnit":null,"legacyIdentity":null})";
}

// The asset is the same a1 with 'b' that documentText gives its audio entry, so change both
// together.
inline std::string trackText(std::string_view id = "mic", std::string_view source = "microphone") {
    return R"({"id":")" + std::string(id) + R"(","source":")" + std::string(source) + R"(","asset":)" +
           refText("audio", "a1", 'b') + R"(,"channels":[0],"timeline":{"quality":"unknown"}})";
}

inline std::string revisionText(const std::string& segments, const std::string& tracks = trackText()) {
    return "{" + headerText() +
           R"(,"operation":"live-finalization","parents":[],"language":"en","recognitionOutcome":"completed","tracks":[)" +
           tracks + R"(],"segments":[)" + segments +
           R"(],"changes":[],"coverage":{"knowledge":"unknown","reason":"not-measured"}})";
}

// A meeting id other than m1 gives an asset that is well formed but belongs to a different
// meeting.
inline std::string audioAssetText(const std::string& meetingId = "m1") {
    return "{" + headerText(meetingId) + R"(,"origin":"original","mediaSha256":")" + sha('e') +
           R"(","byteLength":10,"mediaType":"audio/wav","durationMs":2000,"sampleRateHz":48000,"channelCount":1,"derivedFrom":[]})";
}

inline std::string diarizationText() {
    return "{" + headerText() + R"(,"origin":"audio-analysis","textRevision":null,"tracks":[)" + trackText() +
           R"(],"speakers":[{"trackId":"mic","localId":"L1","providerSpeakerId":"1"}],"intervals":[],"providerLabels":[],"coverage":{"knowledge":"unknown","reason":"legacy"}})";
}

// Extra starts with a comma and lands after userName, which is where a provisional name is added.
inline std::string labelText(std::string_view localId, const std::string& extra = "") {
    return R"({"speaker":)" + speakerText(localId) +
           R"(,"anonymousLabel":"Speaker 1","introduction":null,"userName":null)" + extra + "}";
}

inline std::string speakersText(const std::string& labels, const std::string& assignments = "",
                                const std::string& attemptId = "null") {
    // The header is spelled out here because headerText offers no way to pass an attempt id.
    return R"({"schemaVersion":1,"meetingId":"m1","createdAt":"2024-01-01T10:00Z","provenance":)" +
           provenanceText(attemptId) + R"(,"textRevision":)" + textRef + R"(,"diarization":[)" + diarizationRef +
           R"(],"labels":[)" + labels + R"(],"assignments":[)" + assignments +
           R"(],"coverage":{"knowledge":"unknown","reason":"legacy"}})";
}

inline std::string selectionSlot(std::string_view kind, const std::string& artifact) {
    // The word null selects the empty slot; other text is taken as a ref and marked available.
    if (artifact == "null") return R"({"availability":"not-requested","artifact":null})";
    (void)kind;
    return R"({"availability":"available","artifact":)" + artifact + "}";
}

// Words and runs both cover 0 to 5 and 6 to 11, leaving the space at 5 uncovered. The run times,
// 100 to 400 and 500 to 900, lie strictly inside the segment's 0 to 1000, so measured times can be
// told from segment times.
inline const std::string helloSegment =
    segmentText("s1", "hello world", 0, 1000, "[" + wordText("w1", 0, 5) + "," + wordText("w2", 6, 11) + "]",
                R"(,"textRuns":[)" + runText("r1", 0, 5, 100, 400) + "," + runText("r2", 6, 11, 500, 900) + "]");
// Twelve units with neither words nor runs, for cases where word boundaries or measured times are
// absent.
inline const std::string secondSegment = segmentText("s2", "Second part.", 1000, 2000);

// Each block selects a whole segment and repeats its meeting range. Only b1 names a speaker, so it
// depends on the label L1 while b2 does not.
inline std::string blocksText() {
    return R"({"id":"b1","text":)" + selectionText(passageText("s1", 0, 11)) +
           R"(,"meetingRange":{"startMs":0,"endMs":1000},"kind":"speaker-turn","speaker":)" + speakerText("L1") +
           R"(},{"id":"b2","text":)" + selectionText(passageText("s2", 0, 12)) +
           R"(,"meetingRange":{"startMs":1000,"endMs":2000},"kind":"dialogue-block","attribution":{"status":"unknown","reasonCode":"no-speaker"}})";
}

// The whole document: text t1 with segments s1 and s2, audio a1, diarization
// d1, speakers sp1 with the label L1, no chapters or topics, two blocks.
inline std::string documentText(const std::string& segments = helloSegment + "," + secondSegment) {
    // A ref is written both where an artifact is named and beside its value, and the two must
    // agree. Replacement segments must still offer 11 units in s1 and 12 in s2, or the default
    // blocks select missing text.
    return R"({"schemaVersion":1,"snapshot":{"ref":)" + refText("snapshot", "n1", 'f') + R"(,"value":{)" +
           headerText() + R"(,"textRevision":)" + textRef + R"(,"speakers":)" +
           selectionSlot("speakers", refText("speakers", "sp1", 'd')) +
           R"(,"chapters":{"availability":"not-requested","artifact":null},"topics":{"availability":"not-requested","artifact":null},"usability":"ready","limitations":[]}},"text":{"ref":)" +
           textRef + R"(,"value":)" + revisionText(segments) + R"(},"audio":[{"ref":)" + refText("audio", "a1", 'b') +
           R"(,"value":)" + audioAssetText() + R"(}],"diarization":[{"ref":)" + diarizationRef + R"(,"value":)" +
           diarizationText() + R"(}],"speakers":{"ref":)" + refText("speakers", "sp1", 'd') + R"(,"value":)" +
           speakersText(labelText("L1")) +
           R"(},"chapters":null,"topics":null,"readIssues":[],"reading":{"groupingVersion":"blocks-v1","blocks":[)" +
           blocksText() + "]}}";
}

// A step of a path into a value: a member name or an array index.
using PathStep = std::variant<std::string_view, std::size_t>;

// Returns a reference into root, so writing to it edits the document, and it is valid only while
// root is. An empty path gives root itself. A name step expects an object, and an index step an
// element that exists.
inline JSValue& at(JSValue& root, const std::vector<PathStep>& path) {
    JSValue* current = &root;
    for (const PathStep& step : path) {
        if (const auto* key = std::get_if<std::string_view>(&step)) {
            current = current->object()->get(*key);
        } else {
            current = &(*current->array())[std::get<std::size_t>(step)];
        }
        if (!current) throw std::logic_error("fixture path does not exist");
    }
    return *current;
}

// The value with one member replaced (or removed when `replacement` is absent);
// the last step must be a member name.
inline JSValue changed(JSValue root, const std::vector<PathStep>& path, std::optional<JSValue> replacement) {
    // The path must hold at least one step. All but the last have to exist already, while the last
    // may name a new member.
    std::vector<PathStep> parent(path.begin(), path.end() - 1);
    at(root, parent).object()->set(std::get<std::string_view>(path.back()), std::move(replacement));
    return root;
}

}  // namespace orvane::transcript_document_fixtures
