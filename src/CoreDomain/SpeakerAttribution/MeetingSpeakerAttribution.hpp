#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CoreDomain/SpeakerAttribution/SpeakerAnnotation.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerIdentity.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSegment.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSpan.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerStatus.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Joins diarization to the transcript: attributes passages to the speakers of
// one attempt's per-source results, checks annotations against passages and
// cuts passages into attributed parts. Pure functions of their arguments;
// every misfit throws SpeakerAnnotationsInvalid.
namespace MeetingSpeakerAttribution {

// One attributed piece of a passage, UTF-16 offsets [start, end).
struct PassagePart {
    std::int64_t start = 0;
    std::int64_t end = 0;
    double startMs = 0;
    double endMs = 0;
    SpeakerStatus status = SpeakerStatus::unknown;
    std::optional<std::string> speakerId;
    bool edited = false;
    bool measured = false;  // from a measured span, not the whole passage or a gap

    bool operator==(const PassagePart&) const = default;
};

// A stretch [startMs, endMs) of one source's time line with one speaker
// situation. Regions of a source are ordered, disjoint, and touching
// neighbours never describe the same situation.
struct Region {
    double startMs = 0;
    double endMs = 0;
    SpeakerStatus status = SpeakerStatus::unknown;
    std::optional<std::string> speakerId;        // when known
    std::vector<std::string> overlapSpeakerIds;  // when overlap, by UTF-16 code units

    bool operator==(const Region&) const = default;
};

struct Attribution {
    std::vector<SpeakerIdentity> speakers;       // every speaker, meeting-wide labels
    std::vector<SpeakerAnnotation> annotations;  // one per passage, in passage order
};

inline constexpr std::string_view wholePassagePolicy = "whole-passage-v1";
inline constexpr std::string_view measuredRunsPolicy = "measured-runs-v2";
inline constexpr std::string_view measuredSpansPolicy = "measured-spans-v3";

// The three attribution policies, oldest first; built once.
const std::vector<std::string>& policyVersions();

// Attributes every passage with the completed per-source results of one
// attempt (at most one per source) under a policy (the newest when absent).
// The results are checked in place: a caller done with them hands them over.
Attribution annotate(const std::vector<SpeakerSegment>& passages, std::vector<JSValue> results,
                     std::optional<std::string_view> policyVersion = std::nullopt);
// The same for results that SpeakerSchemas::result has already accepted (the
// completed results of a checked speaker record): read where they are,
// neither copied nor checked again.
Attribution annotateChecked(const std::vector<SpeakerSegment>& passages, const std::vector<const JSValue*>& results,
                            std::optional<std::string_view> policyVersion = std::nullopt);

// The offsets, ascending, at which a measured span may start or end: grapheme
// starts and the text's ends, but nothing inside a word-like segment. Throws
// JSIntl::Unavailable.
std::vector<std::int64_t> attributionBoundaries(std::u16string_view units);

// The annotations by passage key, after checking that there is exactly one
// per passage and that each fits its passage (times, speaker, spans).
std::unordered_map<std::string, SpeakerAnnotation> index(const std::vector<SpeakerSegment>& passages,
                                                         const std::vector<SpeakerAnnotation>& annotations);

// The passage cut into parts covering its whole text in order; checks the
// pair like `index`.
std::vector<PassagePart> passageParts(const SpeakerSegment& passage, const SpeakerAnnotation& annotation);

// Whether a speaker state still belongs to the transcript with this SHA-256
// and revision id, directly or through an echo-corrected projection.
bool stateMatches(const JSValue* state, std::string_view meetingId,
                  std::optional<std::string_view> transcriptRevisionId,
                  std::optional<std::string_view> transcriptSha256);

// The inner steps of `annotate`, open for tests.
namespace detail {

// Clipped [start, end) stretches of one speaker's known speech, sorted and
// disjoint.
using Intervals = std::vector<std::pair<double, double>>;

// The regions of one result's "intervals", with provider speaker ids mapped
// to identity ids.
std::vector<Region> speechRegions(const JSValue::Array& intervals,
                                  const std::unordered_map<std::string, std::string>& identityIds);
// Whether the passage's significant runs are covered by the known intervals.
bool measuredRunsCovered(const SpeakerSegment& passage, const Intervals& known);
// The spans of one passage over its source's regions; absent unless at least
// one span is known.
std::optional<std::vector<SpeakerSpan>> measuredSpeakerSpans(const SpeakerSegment& passage,
                                                             const std::vector<Region>& regions);
// The identities, in the given order, labelled by their place when sorted by
// source, provider speaker id and id.
std::vector<SpeakerIdentity> numberIdentities(const std::vector<SpeakerIdentity>& identities);

}  // namespace detail
}  // namespace MeetingSpeakerAttribution
}  // namespace orvane
