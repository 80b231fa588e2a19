#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// Duplicate speech: microphone segments that repeat what the system track
// carried (the far side heard again through the loudspeakers). Pairing by text
// and timing, the link and evidence formats, and applying links.
namespace TranscriptEcho {

inline constexpr std::size_t maximumCandidates = 50'000;

// One possible echo: the system-audio segment kept and the microphone segment
// that reconciliation would remove, with the audio window measurement decodes.
struct Candidate {
    JSValue kept;
    JSValue suppressed;
    std::string normalizedText;
    double windowStartMs = 0;
    double windowEndMs = 0;
};

// A pair named by segment ids, canonically compared.
struct PairKey {
    std::string kept;
    std::string suppressed;

    friend bool operator==(const PairKey& a, const PairKey& b);
    struct Hash {
        std::size_t operator()(const PairKey& key) const;
    };
};

// One measured pair as the corroboration rule sees it.
struct MeasuredPair {
    std::string_view normalizedText;
    double microphoneStartMs = 0;
    double lagMs = 0;
};

// Consecutive, fully covered 8 kHz samples on the scale -1 to 1, the first
// at `startMs` (meeting milliseconds, on the 0.125 ms grid).
struct PcmWindow {
    double startMs = 0;
    std::vector<float> samples;
};

// Only completed transcripts whose segments are all final; throws TranscriptDataError.
JSValue completedTranscript(const JSValue& transcript);

// NFKC, default lower case, then every run of punctuation, symbols and white
// space as one space, trimmed.
std::string normalize(std::string_view text);
bool eligible(const JSValue& segment);
bool anchorsCouldMatch(const JSValue& a, const JSValue& b);
double start(const JSValue& segment);
double end(const JSValue& segment);
double windowStart(const JSValue& kept, const JSValue& suppressed);
double windowEnd(const JSValue& kept, const JSValue& suppressed);

// Candidates in microphone-segment order; throws TranscriptDataError.
std::vector<Candidate> candidates(const JSValue& transcript);
// The same for a transcript that completedTranscript() has just returned.
std::vector<Candidate> candidatesOfCompleted(const JSValue& completed);
bool isValid(const Candidate& candidate);

// A closed object with exactly these members; throws
// "The duplicate-speech evidence is invalid.".
const JSObject& exact(const JSValue* value, std::initializer_list<std::string_view> names);
JSValue parseEvidence(const JSValue* value);
void assertAnchors(const Candidate& candidate, const JSValue& evidence);
JSValue::Array parseLinks(const JSValue* value);

// Short pairs (fewer than four words) count only with a long pair within
// 15,000 ms of microphone start and 40 ms of lag; for each pair, whether it
// stands. O(n log n).
std::vector<bool> corroborated(const std::vector<MeasuredPair>& pairs);

// The transcript without the microphone segments the links suppress.
JSValue apply(const JSValue& transcript, const JSValue& links);
// The two tracks, "microphone" first, with their identity members only.
JSValue canonicalAudio(const JSValue* audio);
// Throws unless the stored revision is exactly what its links make of this
// base transcript over these two tracks.
void validateLineage(const JSValue& revision, const JSValue& transcript,
                     const std::optional<std::string>& transcriptRevisionId, std::string_view transcriptSha256,
                     const JSValue& audio);

// Waveform evidence that the microphone segment of the candidate repeats the
// system track at one delay of 0 to 600 ms, or nothing when the audio does not
// prove it. Throws TranscriptDataError only for an invalid candidate or
// window.
std::optional<JSValue> measure(const Candidate& candidate, const PcmWindow& system, const PcmWindow& microphone);
// Link objects of the measured pairs, in input order, without the short pairs
// that no long pair nearby corroborates.
JSValue::Array links(const std::vector<std::pair<Candidate, JSValue>>& measured);

}  // namespace TranscriptEcho
}  // namespace orvane
