/*
 * Builds JSON-like values for speaker attribution tests bottom up: tracks go into inputs, inputs
 * into results, results into attempts and attempts into records. Default arguments agree with one
 * another, sharing ids, digests and a configuration, so a test names only what it varies. The
 * later builders place passages and diarized intervals in time and run them through the production
 * parsing and attribution code. To get a broken value, a test builds a good one and changes a
 * single member by its path. Derived members are computed once, when a value is built, and do not
 * follow later edits.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSegment.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

// Builders of valid speaker inputs, results, attempts and records, and one
// path editor to break them a member at a time.
namespace orvane::speaker_fixtures {

// A version-4 UUID numbered n.
inline std::string speakerUUID(int n) {
    // Number 12 gives "00000000-0000-4000-8000-000000000012". The 36 characters and the terminator
    // fit the buffer. n must not be negative, since a minus sign would take the place of a digit.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
    return buffer;
}
// Stands in for a SHA-256 in hex, which has 64 digits. The fixtures use a different letter for
// each kind of content, so a digest copied into the wrong member shows up in a comparison.
inline std::string fingerprint(char digit) { return std::string(64, digit); }

// The default recordingId of input() and the default meetingId of record(), so a record and the
// inputs inside it name the same meeting.
inline const std::string fixtureMeetingId = speakerUUID(1);
// The default in both provider() and recovery(), which makes an attempt's recovery block agree
// with the results it holds. A test that changes one side usually has to pass the same value to
// the other.
inline const std::string fixtureConfiguration = fingerprint('c');
// Written by both attempt() and correction(), so a correction refers to the transcript its attempt
// was made from.
inline const std::string fixtureTranscript = fingerprint('d');

// The digest depends on the source alone: two microphone tracks with different ids still carry the
// same sha256, and every source other than "microphone" gets the 'b' digest.
inline JSValue track(std::string id = "mic", std::string source = "microphone", double offsetMs = 0,
                     double durationMs = 60'000) {
    // The digest is taken before `source` is moved into the object.
    JSValue digest(fingerprint(source == "microphone" ? 'a' : 'b'));
    return JSObject{{"id", JSValue(std::move(id))},
                    {"source", JSValue(std::move(source))},
                    {"sha256", std::move(digest)},
                    {"offsetMs", JSValue(offsetMs)},
                    {"durationMs", JSValue(durationMs)}};
}
inline JSValue systemTrack() { return track("sys", "system-audio"); }

// The recording's length is not worked out from the tracks. A track longer than 60,000 ms needs a
// matching durationMs here as well, as placedResult() passes it.
inline JSValue input(JSValue::Array tracks = {track()}, double durationMs = 60'000,
                     std::string recordingId = fixtureMeetingId) {
    return JSObject{{"schemaVersion", JSValue(1)},
                    {"recordingId", JSValue(std::move(recordingId))},
                    {"durationMs", JSValue(durationMs)},
                    {"tracks", JSValue(std::move(tracks))}};
}

inline JSValue provider(std::string configuration = fixtureConfiguration, std::string id = "fluidaudio") {
    return JSObject{{"id", JSValue(std::move(id))},
                    {"version", JSValue("1.2.0")},
                    {"models", JSValue(JSValue::Array{JSObject{{"id", JSValue("segmentation")},
                                                               {"revision", JSValue("r3")},
                                                               {"sha256", JSValue(fingerprint('e'))}}})},
                    {"configurationSha256", JSValue(std::move(configuration))},
                    {"requestedCompute", JSValue("cpu")},
                    {"actualCompute", JSValue(JSValue::Array{JSValue("cpu")})}};
}

// Without a speaker the member is still present and holds null, which stands for speech that
// nobody was named for. The default "S0" is the first speaker of result().
inline JSValue interval(std::string id, double startMs, double endMs, std::optional<std::string> speakerId = "S0",
                        std::string trackId = "mic", JSValue confidence = JSValue(0.9)) {
    return JSObject{{"id", JSValue(std::move(id))},
                    {"trackId", JSValue(std::move(trackId))},
                    {"startMs", JSValue(startMs)},
                    {"endMs", JSValue(endMs)},
                    {"speakerId", speakerId ? JSValue(*speakerId) : JSValue(nullptr)},
                    {"confidence", std::move(confidence)}};
}

// A result of one track with the speakers S0 and S1 and one interval each.
inline JSValue result(std::string id = "r-mic", JSValue ofTrack = track(), std::string status = "completed",
                      std::string configuration = fixtureConfiguration) {
    // Copied out before ofTrack is moved into the input, because both intervals need it to point
    // at that same track. The track must therefore have a string "id". The status changes only its
    // own member: a result with another status still lists both speakers and both intervals.
    const std::string trackId = *ofTrack["id"]->string();
    return JSObject{
        {"schemaVersion", JSValue(1)},
        {"id", JSValue(std::move(id))},
        {"input", input({std::move(ofTrack)})},
        {"provider", provider(std::move(configuration))},
        {"status", JSValue(std::move(status))},
        {"speakers", JSValue(JSValue::Array{JSObject{{"id", JSValue("S0")}, {"label", JSValue("Speaker 1")}},
                                            JSObject{{"id", JSValue("S1")}, {"label", JSValue("Speaker 2")}}})},
        {"intervals",
         JSValue(JSValue::Array{interval("i0", 0, 1000, "S0", trackId), interval("i1", 1000, 2500, "S1", trackId)})},
        {"warnings", JSValue(JSValue::Array{})},
        {"metrics", JSObject{{"processingMs", JSValue(1250.5)}, {"peakMemoryBytes", JSValue(1 << 20)}}}};
}

inline JSValue reused(std::string source, std::string attemptId, std::string resultId) {
    return JSObject{{"source", JSValue(std::move(source))},
                    {"attemptId", JSValue(std::move(attemptId))},
                    {"resultId", JSValue(std::move(resultId))}};
}
inline JSValue sourceFailure(std::string source) {
    return JSObject{{"source", JSValue(std::move(source))}, {"code", JSValue("source-incomplete-result")}};
}

// A missing retryOf is passed on as an empty optional and not as a null value. The configuration
// is a whole JSValue, so a test can also give null or a value of another type.
inline JSValue recovery(std::optional<std::string> retryOf = std::nullopt, JSValue::Array reusedSources = {},
                        JSValue::Array sourceFailures = {}, JSValue configuration = JSValue(fixtureConfiguration)) {
    return JSObject{{"schemaVersion", JSValue(1)},
                    {"configurationSha256", std::move(configuration)},
                    {"retryOf", retryOf ? std::optional<JSValue>(JSValue(*retryOf)) : std::nullopt},
                    {"reusedSources", JSValue(std::move(reusedSources))},
                    {"sourceFailures", JSValue(std::move(sourceFailures))}};
}

// A current-form attempt whose progress follows its results. A processing
// attempt has no finishedAt.
inline JSValue attempt(std::string id, std::string status = "completed", JSValue::Array results = {result()},
                       JSValue::Array tracks = {track()}, JSValue recoveryValue = recovery()) {
    // Completed sources are counted from the results and the total from the tracks. One completed
    // result with a microphone and a system track gives 1 of 2. The default results hold a
    // completed one, so a processing attempt that should show no progress needs an empty array
    // passed. Each result must have a string status.
    double completed = 0;
    for (const JSValue& r : results) completed += *r["status"]->string() == "completed" ? 1 : 0;
    // This flag and the total below are taken before status and tracks are moved into the object;
    // read afterwards, they could see emptied values.
    const bool processing = status == "processing";
    const double total = static_cast<double>(tracks.size());
    return JSObject{{"id", JSValue(std::move(id))},
                    {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                    {"finishedAt", processing ? JSValue(nullptr) : JSValue("2026-03-01T10:05:00.000Z")},
                    {"status", JSValue(std::move(status))},
                    {"transcriptSha256", JSValue(fixtureTranscript)},
                    {"providerId", JSValue("fluidaudio")},
                    {"processingLocation", JSValue("on-device")},
                    {"analysisVersion", JSValue("meeting-speakers-v2")},
                    {"recovery", std::move(recoveryValue)},
                    {"input", input(std::move(tracks))},
                    {"progress", JSObject{{"totalSources", JSValue(total)},
                                          {"completedSources", JSValue(completed)},
                                          {"phase", JSValue(processing ? "processing" : "finalizing")},
                                          {"activeSource", JSValue(nullptr)}}},
                    {"results", JSValue(std::move(results))}};
}

// The defaults name S0 of the default result(), so label() and correction() refer to a speaker
// that a default attempt really has. A result with another id or track needs its key built from
// those same values.
inline std::string speakerKey(const std::string& resultId = "r-mic", const std::string& trackId = "mic",
                              const std::string& speakerId = "S0") {
    return SpeakerSchemas::meetingSpeakerId(resultId, trackId, speakerId);
}

inline JSValue label(std::string attemptId, std::string speakerId = speakerKey(), std::string name = "Ana") {
    return JSObject{{"attemptId", JSValue(std::move(attemptId))},
                    {"speakerId", JSValue(std::move(speakerId))},
                    {"label", JSValue(std::move(name))},
                    {"updatedAt", JSValue("2026-03-01T11:00:00.000Z")}};
}

// The stretch from 0 to 900 ms lies within interval i0 of result(), which S0 speaks from 0 to 1000
// ms. An absent speakerId is written as null, so the correction then names no speaker.
inline JSValue correction(std::string attemptId, std::string segmentId = "seg-1",
                          std::optional<std::string> speakerId = speakerKey(), std::string source = "microphone") {
    return JSObject{{"attemptId", JSValue(std::move(attemptId))},
                    {"transcriptSha256", JSValue(fixtureTranscript)},
                    {"source", JSValue(std::move(source))},
                    {"segmentId", JSValue(std::move(segmentId))},
                    {"startMs", JSValue(0)},
                    {"endMs", JSValue(900)},
                    {"speakerId", speakerId ? JSValue(*speakerId) : JSValue(nullptr)},
                    {"updatedAt", JSValue("2026-03-01T11:00:00.000Z")}};
}

// Leaving corrections out differs from passing an empty array: the first hands over no value for
// the member, the second writes an empty list.
inline JSValue record(JSValue::Array attempts = {}, JSValue::Array labels = {},
                      std::optional<JSValue::Array> corrections = std::nullopt, double version = 1,
                      double labelVersion = 0, std::string meetingId = fixtureMeetingId) {
    return JSObject{
        {"schemaVersion", JSValue(1)},
        {"meetingId", JSValue(std::move(meetingId))},
        {"version", JSValue(version)},
        {"labelVersion", JSValue(labelVersion)},
        {"labels", JSValue(std::move(labels))},
        {"corrections", corrections ? std::optional<JSValue>(JSValue(std::move(*corrections))) : std::nullopt},
        {"attempts", JSValue(std::move(attempts))}};
}

// --- Passages and results placed in time, for speaker attribution ---

// One timed text run: UTF-16 offsets [start, end) spoken over [startMs, endMs).
struct RunAt {
    std::int64_t start;
    std::int64_t end;
    double startMs;
    double endMs;
};

inline JSValue textRun(const std::string& id, const RunAt& run) {
    return JSObject{{"id", JSValue(id)},
                    {"textRange", JSObject{{"start", JSValue(run.start)}, {"end", JSValue(run.end)}}},
                    {"timing", JSObject{{"meetingRange",
                                         JSObject{{"startMs", JSValue(run.startMs)}, {"endMs", JSValue(run.endMs)}}},
                                        {"origin", JSValue("recognizer")}}},
                    {"confidence", JSValue(nullptr)}};
}

// A saved transcript segment; runs are written as "textRuns" when given.
inline JSValue passageValue(std::string id, std::string source, double startMs, double endMs, std::string text,
                            std::optional<std::vector<RunAt>> runs = std::nullopt, bool isFinal = true) {
    // Three cases stay distinct: no runs leaves this empty, an empty vector becomes an empty
    // array, and two runs of passage "p1" become "p1-run0" and "p1-run1".
    std::optional<JSValue> textRuns;
    if (runs) {
        JSValue::Array items;
        for (std::size_t i = 0; i < runs->size(); ++i)
            items.push_back(textRun(id + "-run" + std::to_string(i), (*runs)[i]));
        textRuns = JSValue(std::move(items));
    }
    // The id is moved only here, after the runs above have built their own ids from it.
    return JSObject{{"id", JSValue(std::move(id))},     {"source", JSValue(std::move(source))},
                    {"startMs", JSValue(startMs)},      {"endMs", JSValue(endMs)},
                    {"text", JSValue(std::move(text))}, {"isFinal", JSValue(isFinal)},
                    {"textRuns", std::move(textRuns)}};
}

// The same passage through the saved-segment validation.
inline SpeakerSegment passage(std::string id, std::string source, double startMs, double endMs, std::string text,
                              std::optional<std::vector<RunAt>> runs = std::nullopt, bool isFinal = true) {
    return SpeakerSegment::parse(
        passageValue(std::move(id), std::move(source), startMs, endMs, std::move(text), std::move(runs), isFinal));
}

// One diarized stretch: a speaker (none for speech nobody was named for) over
// [startMs, endMs).
struct SpokenAt {
    std::optional<std::string> speaker;
    double startMs;
    double endMs;
};

// A completed result of one track whose speakers are `speakers` (in that
// order) and whose intervals are placed at the given times. The track lasts
// `durationMs` from 0, and so does the recording.
inline JSValue placedResult(std::string id, std::vector<std::string> speakers, const std::vector<SpokenAt>& spoken,
                            std::string source = "microphone", double durationMs = 60'000,
                            std::string status = "completed") {
    // These are the ids that track() and systemTrack() use by default. Any source other than
    // "microphone" is given "sys".
    const std::string trackId = source == "microphone" ? "mic" : "sys";
    JSValue value = result(std::move(id), track(trackId, source, 0, durationMs), std::move(status));
    // result() builds its input with the default recording length of 60,000 ms. Without this
    // replacement, a track of 3,600,000 ms would outlast its own recording.
    value.object()->set("input", input({track(trackId, source, 0, durationMs)}, durationMs));
    JSValue::Array speakerList;
    // Labels count positions and ignore the ids: speakers "B" and "A" become "Speaker 1" and
    // "Speaker 2".
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        speakerList.push_back(
            JSObject{{"id", JSValue(speakers[i])}, {"label", JSValue("Speaker " + std::to_string(i + 1))}});
    }
    value.object()->set("speakers", JSValue(std::move(speakerList)));
    JSValue::Array intervals;
    // Intervals keep the order given and are numbered by it, without sorting by time. Nothing in
    // this loop compares their speakers with the list above.
    for (std::size_t i = 0; i < spoken.size(); ++i) {
        intervals.push_back(
            interval("i" + std::to_string(i), spoken[i].startMs, spoken[i].endMs, spoken[i].speaker, trackId));
    }
    value.object()->set("intervals", JSValue(std::move(intervals)));
    // Callers get what SpeakerSchemas::result returns for the finished value, so every member has
    // to be replaced before this call.
    return SpeakerSchemas::result(&value);
}

// --- Conversations: passages spoken by named speakers, attributed by `annotate` ---

// One microphone passage: one timed run over its whole text (or the runs
// given), heard as `speaker` over its whole time (a provider speaker id;
// none: nobody, or only the stretches given apart).
struct Line {
    std::string id;
    std::optional<std::string> speaker;
    double startMs;
    double endMs;
    std::string text;
    bool isFinal = true;
    // None means one run over the whole text. An empty vector is kept as it is and gives a passage
    // with an empty list of runs.
    std::optional<std::vector<RunAt>> runs = std::nullopt;
};

struct Conversation {
    // In the order of the lines, one passage for each, including lines without a speaker.
    std::vector<SpeakerSegment> passages;
    std::vector<JSValue> results;  // the one microphone result
    std::vector<SpeakerAnnotation> annotations;
};

// The meeting-wide id of a provider speaker of `conversation`'s result.
inline std::string voice(const std::string& provider) { return speakerKey("r-mic", "mic", provider); }

// The lines as passages, a result whose intervals are the lines' speakers
// (plus `extra` stretches, for overlaps and speech without a passage) and the
// annotations that attribution makes of them. Speakers A to D.
inline Conversation conversation(const std::vector<Line>& lines, const std::vector<SpokenAt>& extra = {},
                                 double durationMs = 3'600'000) {
    Conversation made;
    std::vector<SpokenAt> spoken;
    for (const Line& line : lines) {
        // Run offsets count UTF-16 units, whereas std::string::size() counts bytes: "é" is two
        // bytes in UTF-8 but one unit.
        const std::int64_t length = JSText::length(line.text);
        // A line "Hello" from 0 to 1000 ms without runs of its own gets the single run {0, 5, 0,
        // 1000}.
        made.passages.push_back(passage(line.id, "microphone", line.startMs, line.endMs, line.text,
                                        line.runs.value_or(std::vector<RunAt>{{0, length, line.startMs, line.endMs}}),
                                        line.isFinal));
        // A line without a speaker adds no interval, so its passage is attributed only from
        // whatever other stretches cover that time.
        if (line.speaker) spoken.push_back({line.speaker, line.startMs, line.endMs});
    }
    // Appended last so that the lines' intervals keep the first numbers: after two spoken lines,
    // i0 and i1, the first extra stretch is i2.
    spoken.insert(spoken.end(), extra.begin(), extra.end());
    // The result id and the microphone track's "mic" must stay equal to those in voice(), or the
    // ids it returns would no longer match this result. Lines and extra stretches may name only A
    // to D, the speakers declared here.
    made.results = {placedResult("r-mic", {"A", "B", "C", "D"}, spoken, "microphone", durationMs)};
    made.annotations = MeetingSpeakerAttribution::annotate(made.passages, made.results).annotations;
    return made;
}

// The value with the member at `path` replaced, appended or (without a
// replacement) removed; a path step is a member name or an array index.
struct Step {
    // Both constructors are implicit, so a path can be written as {"attempts", 0, "status"}. A
    // literal 0 picks the int overload, an exact match, over conversion to a null pointer.
    Step(const char* name) : key(name) {}
    // The position must not be negative, because the cast would turn it into a huge index.
    Step(int position) : index(static_cast<std::size_t>(position)) {}
    // When set, the step is a member name and `index` is ignored; otherwise the step is an array
    // position.
    std::optional<std::string> key;
    std::size_t index = 0;
};
inline JSValue edited(JSValue value, const std::vector<Step>& path, std::optional<JSValue> replacement) {
    // Walks to the container of the last step, which is changed below. The path needs at least one
    // step, and every earlier step must lead to an existing object or array of the kind its step
    // expects. Related members are not recomputed: changing an attempt's status leaves its
    // progress as it was.
    JSValue* at = &value;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        at = path[i].key ? at->object()->get(*path[i].key) : &(*at->array())[path[i].index];
    }
    if (path.back().key) {
        at->object()->set(*path.back().key, std::move(replacement));
    } else {
        JSValue::Array& items = *at->array();
        const std::size_t index = path.back().index;
        // For an array of two, position 1 is replaced, or erased when there is no replacement, and
        // position 2 appends. Erasing needs an existing element and moves the later ones down by
        // one; positions past the end are outside the contract.
        if (!replacement) {
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
        } else if (index == items.size()) {
            items.push_back(std::move(*replacement));
        } else {
            items[index] = std::move(*replacement);
        }
    }
    return value;
}

}  // namespace orvane::speaker_fixtures
