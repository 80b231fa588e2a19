/*
 * Decides which speaker a transcript passage belongs to by laying its times over the speaker
 * intervals of up to two diarization results, one per audio source. Both entry points check the
 * policy and the passage keys, then meet in annotateResults; annotate also runs the schema over
 * the results first. There each result's intervals become sorted, disjoint regions, and the
 * passages of that source are walked in start order with a cursor that moves forward. A passage
 * gets a speaker as a whole or, under measuredSpansPolicy, run by run. Labels are given last, over
 * the identities of the results together.
 */
#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotationsInvalid.hpp"
#include "CoreJS/JSIntl.hpp"
#include "CoreJS/JSSort.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSUnicode.hpp"

namespace orvane::MeetingSpeakerAttribution {
namespace attribution_detail {

// The one threshold of attribution, always met by equality.
constexpr double kShare = 0.8;

// What the regions say about one stretch of time (a passage or a run).
struct Scan {
    // These pointers, like those in `speakers`, lead into the scanned regions, so the region
    // vector must stay alive and unchanged while the Scan is in use.
    std::vector<const std::vector<std::string>*> overlapLists;
    bool unknownSpeech = false;
    std::vector<const std::string*> speakers;  // distinct, in order of first appearance
    detail::Intervals known;                   // clipped known regions
    // Adds up known regions whoever they name, so callers ask soleSpeaker() first and read this as
    // one speaker's time after that.
    double coveredMs = 0;

    // The one speaker the stretch can be given to, before any coverage test.
    const std::string* soleSpeaker() const {
        if (unknownSpeech || speakers.size() != 1) return nullptr;
        const std::string& speaker = *speakers.front();
        // An overlap does not rule the speaker out if they are one of its voices. With A known
        // beside an overlap of A and B the answer is still A; beside an overlap of B and C it is
        // null. Overlapped time adds nothing to coveredMs.
        for (const auto* list : overlapLists) {
            if (std::find(list->begin(), list->end(), speaker) == list->end()) return nullptr;
        }
        return &speaker;
    }
    SpeakerStatus unattributed() const {
        // Overlap wins when the stretch holds both overlapped and unknown speech.
        return overlapLists.empty() ? SpeakerStatus::unknown : SpeakerStatus::overlap;
    }
};

// Visits the regions over [startMs, endMs) from the cursor, first moving it
// past every region that ends by startMs. The cursor only moves forward.
Scan scanRegions(const std::vector<Region>& regions, std::size_t& cursor, double startMs, double endMs) {
    while (cursor < regions.size() && regions[cursor].endMs <= startMs) ++cursor;
    Scan scan;
    // A separate index reads ahead, so a region that reaches into the next stretch is seen again
    // there. With regions 0–5 and 5–10, the stretch 4–6 reads both and leaves the cursor on the
    // first. Callers must therefore pass stretches in order of startMs.
    for (std::size_t at = cursor; at < regions.size() && regions[at].startMs < endMs; ++at) {
        const Region& region = regions[at];
        const double from = std::max(region.startMs, startMs);
        const double to = std::min(region.endMs, endMs);
        // Drops stretches of no length; written as a negation so that a NaN difference is dropped
        // too.
        if (!(to - from > 0)) continue;
        switch (region.status) {
            case SpeakerStatus::overlap:
                scan.overlapLists.push_back(&region.overlapSpeakerIds);
                break;
            case SpeakerStatus::unknown:
                scan.unknownSpeech = true;
                break;
            case SpeakerStatus::known:
                if (region.speakerId && !region.speakerId->empty() &&
                    std::none_of(scan.speakers.begin(), scan.speakers.end(),
                                 [&](const std::string* s) { return *s == *region.speakerId; })) {
                    scan.speakers.push_back(&*region.speakerId);
                }
                // The clipped pieces keep the order of the regions and do not overlap, which
                // CoveredTime depends on.
                scan.known.emplace_back(from, to);
                scan.coveredMs += to - from;
                break;
        }
    }
    return scan;
}

bool hasContentBetween(const std::u16string& units, std::int64_t start, std::int64_t end) {
    return JSUnicode::hasContent(JSText::slice(units, start, end));
}

// Known time before a moment, from prefix sums over sorted disjoint intervals.
class CoveredTime {
public:
    // before_[k] is the summed length of the first k intervals. The intervals are held by
    // reference and must outlive this object.
    explicit CoveredTime(const detail::Intervals& intervals) : intervals_(intervals), before_(intervals.size() + 1, 0) {
        for (std::size_t i = 0; i < intervals.size(); ++i) {
            before_[i + 1] = before_[i] + (intervals[i].second - intervals[i].first);
        }
    }
    // For intervals 0–10 and 20–30, upTo(25) finds the second as the first one ending after 25,
    // takes before_[1] = 10 and adds 5, giving 15. A moment in the gap, such as 15, adds nothing
    // and gives 10.
    double upTo(double t) const {
        const auto first = std::upper_bound(intervals_.begin(), intervals_.end(), t,
                                            [](double time, const auto& interval) { return time < interval.second; });
        const auto k = static_cast<std::size_t>(first - intervals_.begin());
        double covered = before_[k];
        if (k < intervals_.size() && intervals_[k].first < t) covered += t - intervals_[k].first;
        return covered;
    }
    double between(double start, double end) const { return upTo(end) - upTo(start); }

private:
    const detail::Intervals& intervals_;
    std::vector<double> before_;
};

}  // namespace attribution_detail

const std::vector<std::string>& policyVersions() {
    // Built once, on the first call, so the returned reference stays good for later callers.
    static const std::vector<std::string> policies = {std::string(wholePassagePolicy), std::string(measuredRunsPolicy),
                                                      std::string(measuredSpansPolicy)};
    return policies;
}

// Finds the UTF-16 offsets where text may be cut without splitting a grapheme or a word. "Hi you"
// gives 0, 2, 3 and 6.
std::vector<std::int64_t> attributionBoundaries(std::u16string_view units) {
    const std::size_t length = units.size();
    // One flag per offset, with an extra one for the end of the text; for empty text both ends are
    // the same flag and the result is just 0.
    std::vector<char> boundary(length + 1, 0);
    boundary[0] = boundary[length] = 1;
    for (const std::int64_t start : JSIntl::graphemeStarts(units)) {
        if (start >= 0 && static_cast<std::size_t>(start) <= length) boundary[static_cast<std::size_t>(start)] = 1;
    }
    // Has to come after the grapheme pass, because it clears marks that pass has set inside words.
    // The ends of a word keep the marks they have.
    for (const JSIntl::Segment& segment : JSIntl::segments(units, JSIntl::wordBreak)) {
        if (!segment.isWordLike) continue;
        for (std::int64_t inside = segment.start + 1; inside < segment.end; ++inside) {
            boundary[static_cast<std::size_t>(inside)] = 0;
        }
    }
    std::vector<std::int64_t> offsets;
    // Collected in ascending order, as the binary search in measuredSpeakerSpans needs.
    for (std::size_t at = 0; at <= length; ++at) {
        if (boundary[at]) offsets.push_back(static_cast<std::int64_t>(at));
    }
    return offsets;
}

namespace detail {

// Sweeps over the starts and ends of the intervals in time order and writes a region for each
// stretch between two moments in which somebody speaks. A at 0–10 and B at 6–12 give A known for
// 0–6, an overlap for 6–10 and B known for 10–12. Silence gives no region.
std::vector<Region> speechRegions(const JSValue::Array& intervals,
                                  const std::unordered_map<std::string, std::string>& identityIds) {
    // Speakers by number: 0 is the interval without a speaker.
    struct Event {
        double time;
        std::size_t speaker;
        int delta;
    };
    // Maps a speaker's text to its index in identityOf. The keys are views into `intervals`, and
    // identityOf grows with each new number so that the two stay in step.
    std::unordered_map<std::string_view, std::size_t> numbers;
    std::vector<const std::string*> identityOf = {nullptr};
    std::vector<Event> events;
    events.reserve(intervals.size() * 2);
    for (const JSValue& interval : intervals) {
        std::size_t speaker = 0;
        if (const JSValue* id = interval["speakerId"]; id && id->string()) {
            const auto [at, added] = numbers.emplace(*id->string(), identityOf.size());
            if (added) {
                const auto identity = identityIds.find(*id->string());
                // A speaker without an identity still gets a number and counts as a voice, but has
                // no id to report.
                identityOf.push_back(identity == identityIds.end() ? nullptr : &identity->second);
            }
            speaker = at->second;
        }
        // Both times are read without a null test, so the intervals must already have passed the
        // schema.
        events.push_back(Event{*interval["startMs"]->number(), speaker, +1});
        events.push_back(Event{*interval["endMs"]->number(), speaker, -1});
    }
    // Stable, so that an interval of no length keeps its start ahead of its end and its count does
    // not dip below zero.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });

    std::vector<Region> regions;
    if (events.empty()) return regions;
    // Counts open intervals per speaker: with A at 0–10 and again at 4–6, A stays active at 6
    // because one interval is still open.
    std::vector<long> counts(identityOf.size(), 0);
    std::vector<std::size_t> active;  // in order of activation
    double previous = events.front().time;
    for (std::size_t at = 0; at < events.size();) {
        const double t = events[at].time;
        if (t > previous && !active.empty()) {
            Region region{previous, t, SpeakerStatus::unknown, std::nullopt, {}};
            const bool unnamed = counts[0] != 0;
            std::vector<std::size_t> named;
            for (const std::size_t speaker : active) {
                if (speaker != 0) named.push_back(speaker);
            }
            // Two named voices make an overlap whether or not an unnamed one speaks too. One named
            // voice beside an unnamed one stays unknown, as does an unnamed voice alone.
            if (named.size() >= 2) {
                region.status = SpeakerStatus::overlap;
                for (const std::size_t speaker : named) {
                    if (identityOf[speaker]) region.overlapSpeakerIds.push_back(*identityOf[speaker]);
                }
                // Sorted so that the same group gives the same list in whatever order its voices
                // joined; the merge test below compares these lists.
                std::stable_sort(region.overlapSpeakerIds.begin(), region.overlapSpeakerIds.end(),
                                 JSText::lessByCodeUnits);
            } else if (!unnamed) {
                // Somebody is active and it is not the unnamed speaker, so exactly one name is
                // left and front() exists.
                region.status = SpeakerStatus::known;
                if (identityOf[named.front()]) region.speakerId = *identityOf[named.front()];
            }
            Region* last = regions.empty() ? nullptr : &regions.back();
            // Joins neighbours that touch and say the same: A at 0–5 and again at 5–9 becomes one
            // region 0–9. After a silence endMs differs from `previous`, so the regions stay
            // apart.
            if (last && last->endMs == previous && last->status == region.status &&
                last->speakerId == region.speakerId && last->overlapSpeakerIds == region.overlapSpeakerIds) {
                last->endMs = t;
            } else {
                regions.push_back(std::move(region));
            }
        }
        // Applies everything that happens at this moment before the next stretch is judged, so a
        // speaker who stops just as another starts makes no overlap.
        for (; at < events.size() && events[at].time == t; ++at) {
            const Event& event = events[at];
            const bool hadCount = counts[event.speaker] != 0;
            counts[event.speaker] += event.delta;
            if (counts[event.speaker] == 0) {
                active.erase(std::find(active.begin(), active.end(), event.speaker));
            } else if (!hadCount) {
                active.push_back(event.speaker);
            }
        }
        previous = t;
    }
    return regions;
}

// Second chance for a passage whose pauses pull its coverage down: it measures just the runs that
// carry content. For a passage of 0–10 s with runs and known speech at 0–2 and 8–10, the whole
// gives 0.4, yet both runs are fully covered and it passes.
bool measuredRunsCovered(const SpeakerSegment& passage, const Intervals& known) {
    using namespace attribution_detail;
    if (!passage.textRuns || passage.textRuns->empty()) return false;
    const auto length = static_cast<std::int64_t>(passage.units.size());
    Intervals significant;
    std::int64_t previousEnd = 0;
    for (const SpeakerSegment::Run& run : *passage.textRuns) {
        // Text with content that lies before, between or after the runs has no measured time, so
        // the passage cannot be vouched for.
        if (previousEnd < run.start && hasContentBetween(passage.units, previousEnd, run.start)) return false;
        // A run of spaces or punctuation is left out of the timing, but previousEnd still moves
        // past it.
        if (run.start < run.end && hasContentBetween(passage.units, run.start, run.end)) {
            significant.emplace_back(run.startMs, run.endMs);
        }
        previousEnd = run.end;
    }
    if (previousEnd < length && hasContentBetween(passage.units, previousEnd, length)) return false;
    if (significant.empty()) return false;

    const CoveredTime covered(known);
    for (const auto& [startMs, endMs] : significant) {
        // Each run must reach the share by itself, so a long covered run cannot hide a short
        // uncovered one. Runs of no length are passed over to avoid dividing by zero.
        if (startMs != endMs && !(covered.between(startMs, endMs) / (endMs - startMs) >= kShare)) return false;
    }
    Intervals stretches;
    // Merges runs that touch or overlap so that shared time counts once; this needs the runs in
    // order of startMs.
    for (const auto& [startMs, endMs] : significant) {
        if (!stretches.empty() && !(startMs > stretches.back().second)) {
            stretches.back().second = std::max(stretches.back().second, endMs);
        } else {
            stretches.emplace_back(startMs, endMs);
        }
    }
    double coveredMs = 0;
    double totalMs = 0;
    for (const auto& [startMs, endMs] : stretches) {
        coveredMs += covered.between(startMs, endMs);
        totalMs += endMs - startMs;
    }
    // The joined time is tested as well. Runs 0–10 and 8–18 with known speech at 2–16 each reach
    // 0.8, but together they give 14/18, about 0.78, and fail. If the runs have no length at all,
    // the total is 0 and the answer is false.
    return totalMs != 0 && coveredMs / totalMs >= kShare;
}

// Judges the runs of a passage one by one. Returns nothing when no run can be given a speaker, so
// callers do not get a list of spans that are all unattributed.
std::optional<std::vector<SpeakerSpan>> measuredSpeakerSpans(const SpeakerSegment& passage,
                                                             const std::vector<Region>& regions) {
    using namespace attribution_detail;
    if (!passage.textRuns || passage.textRuns->empty() || JSText::trimView(passage.text).empty()) return std::nullopt;
    const std::vector<std::int64_t> boundaries = attributionBoundaries(passage.units);
    const auto isBoundary = [&](std::int64_t offset) {
        return std::binary_search(boundaries.begin(), boundaries.end(), offset);
    };
    // Jumps to the first region ending after the passage starts. It is a cursor of its own,
    // because the runs move it ahead and the caller's cursor must stay put for the next passage.
    std::size_t cursor = static_cast<std::size_t>(
        std::upper_bound(regions.begin(), regions.end(), passage.startMs,
                         [](double time, const Region& region) { return time < region.endMs; }) -
        regions.begin());

    std::vector<SpeakerSpan> spans;
    bool anyKnown = false;
    for (const SpeakerSegment::Run& run : *passage.textRuns) {
        // Runs without content get no span, so the spans may leave gaps in the text.
        if (!(run.start < run.end) || !hasContentBetween(passage.units, run.start, run.end)) continue;
        const Scan scan = scanRegions(regions, cursor, run.startMs, run.endMs);
        // Starts out as unknown or overlap; the test below may raise it to known.
        SpeakerSpan span{run.start, run.end, run.startMs, run.endMs, scan.unattributed(), std::nullopt};
        const std::string* speaker = scan.soleSpeaker();
        // A run that begins or ends inside a word is not given a speaker, even with full coverage.
        // A run of no length has no sole speaker, so the division is not reached.
        if (speaker && scan.coveredMs / (run.endMs - run.startMs) >= kShare && isBoundary(run.start) &&
            isBoundary(run.end)) {
            span.status = SpeakerStatus::known;
            span.speakerId = *speaker;
            anyKnown = true;
        }
        spans.push_back(std::move(span));
    }
    if (!anyKnown) return std::nullopt;
    return spans;
}

// Labels the identities by their place in sorted order but returns them in the order given. If a
// system-audio speaker comes before a microphone one, the second is "Speaker 1" and the first
// "Speaker 2".
std::vector<SpeakerIdentity> numberIdentities(const std::vector<SpeakerIdentity>& identities) {
    std::vector<std::size_t> order(identities.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indexes and leaves the identities where they are, since `positions` holds views of
    // their ids.
    order = jsSorted(order, [&](std::size_t a, std::size_t b) {
        const SpeakerIdentity& x = identities[a];
        const SpeakerIdentity& y = identities[b];
        if (const int bySource = JSIntl::compare(x.source, y.source)) return bySource;
        if (const int byProvider = JSIntl::compare(x.providerSpeakerId, y.providerSpeakerId)) return byProvider;
        return JSIntl::compare(x.id, y.id);
    });
    std::unordered_map<std::string_view, std::size_t> positions;
    positions.reserve(order.size());
    for (std::size_t place = 0; place < order.size(); ++place) {
        // A repeated id is refused, because the lookup by id below could not tell the two apart.
        if (!positions.emplace(identities[order[place]].id, place + 1).second) throw SpeakerAnnotationsInvalid();
    }
    std::vector<SpeakerIdentity> numbered = identities;
    for (SpeakerIdentity& identity : numbered) identity.label = "Speaker " + std::to_string(positions.at(identity.id));
    return numbered;
}

}  // namespace detail

namespace {

// The policy, the result count and the passage keys, checked before any result is read.
std::string_view checkedPolicy(const std::vector<SpeakerSegment>& passages, std::size_t results,
                               std::optional<std::string_view> policyVersion) {
    // Without a stated policy, measuredSpansPolicy applies, the one that also tries spans.
    const std::string_view policy = policyVersion.value_or(measuredSpansPolicy);
    const auto& policies = policyVersions();
    if (std::find(policies.begin(), policies.end(), policy) == policies.end()) throw SpeakerAnnotationsInvalid();
    if (results > 2) throw SpeakerAnnotationsInvalid();

    // No two passages may share a key: the keys are written into one text
    // and looked up in an open-addressed table of views into it (sorting
    // thousands of keys with a long common prefix cost more).
    std::string joined;
    // Adds up the exact size, one colon per key included. The views are cut after the last append,
    // when the text no longer moves.
    std::size_t length = 0;
    for (const SpeakerSegment& passage : passages) length += passage.source.size() + passage.id.size() + 1;
    joined.reserve(length);
    for (const SpeakerSegment& passage : passages) joined.append(passage.source).append(":").append(passage.id);
    // Every key holds a colon, so an empty view marks a free slot.
    std::vector<std::string_view> slots(std::bit_ceil(std::max<std::size_t>(2 * passages.size(), 8)));
    // The table size is a power of two, so the mask does the work of a modulo. Five passages ask
    // for 10 slots and get 16, with mask 15; at least half stay free, so the probing below ends.
    const std::size_t mask = slots.size() - 1;
    std::size_t at = 0;
    for (const SpeakerSegment& passage : passages) {
        const std::size_t size = passage.source.size() + passage.id.size() + 1;
        const std::string_view key(joined.data() + at, size);
        at += size;
        // Tries the next slot until it meets a free one or an equal key. Nothing is removed from
        // the table, so an equal key is met before a free slot.
        for (std::size_t slot = std::hash<std::string_view>{}(key)&mask;; slot = (slot + 1) & mask) {
            if (slots[slot].empty()) {
                slots[slot] = key;
                break;
            }
            if (slots[slot] == key) throw SpeakerAnnotationsInvalid();
        }
    }
    return policy;
}

// annotate() over results that have passed SpeakerSchemas::result.
Attribution annotateResults(const std::vector<SpeakerSegment>& passages, const std::vector<const JSValue*>& checked,
                            std::string_view policy) {
    using namespace attribution_detail;
    // A source's place here is also its index in regionsOf and passagesOf.
    constexpr std::array<std::string_view, 2> sourceOrder = {"microphone", "system-audio"};
    std::array<std::vector<Region>, 2> regionsOf;
    std::vector<SpeakerIdentity> identities;
    for (std::size_t r = 0; r < checked.size(); ++r) {
        const JSValue& result = *checked[r];
        const JSValue& input = *result["input"];
        const JSValue::Array& tracks = *input["tracks"]->array();
        if (tracks.size() != 1) throw SpeakerAnnotationsInvalid();
        const JSValue* status = result["status"];
        if (!status->string() || *status->string() != "completed") throw SpeakerAnnotationsInvalid();
        const JSValue* source = tracks.front()["source"];
        // The first result sets the recording and the duration that the others must share; it is
        // also compared with itself, which passes.
        const JSValue& reference = *(*checked.front())["input"];
        // Compares with the earlier results, so a repeated id or a second result for the same
        // source is refused and no entry of regionsOf is written twice.
        for (std::size_t before = 0; before < r; ++before) {
            if (*(*checked[before])["id"] == *result["id"]) throw SpeakerAnnotationsInvalid();
            if (*(*(*(*checked[before])["input"])["tracks"]->array()).front()["source"] == *source) {
                throw SpeakerAnnotationsInvalid();
            }
        }
        if (!JSValue::bothAbsentOrEqual(input["recordingId"], reference["recordingId"]) ||
            !JSValue::bothAbsentOrEqual(input["durationMs"], reference["durationMs"])) {
            throw SpeakerAnnotationsInvalid();
        }
        const std::vector<SpeakerIdentity> found = SpeakerIdentity::identities(result);
        std::unordered_map<std::string, std::string> identityIds;
        // Leads from the speaker name used in the intervals to the identity's id; for a repeated
        // name the first identity stays.
        for (const SpeakerIdentity& identity : found) identityIds.emplace(identity.providerSpeakerId, identity.id);
        // Done before the source is looked up, so speakers of a source that gets no regions are
        // still numbered.
        identities.insert(identities.end(), found.begin(), found.end());
        const auto slot = std::find(sourceOrder.begin(), sourceOrder.end(), *source->string());
        // A source outside the fixed two has no passages to attribute.
        if (slot == sourceOrder.end()) continue;
        regionsOf[static_cast<std::size_t>(slot - sourceOrder.begin())] =
            detail::speechRegions(*result["intervals"]->array(), identityIds);
    }

    // Filled by passage index, so the annotations come out in the order of `passages` although the
    // work goes by source and time.
    std::vector<std::optional<SpeakerAnnotation>> annotations(passages.size());
    std::array<std::vector<std::size_t>, 2> passagesOf;
    for (std::size_t i = 0; i < passages.size(); ++i) {
        const auto slot = std::find(sourceOrder.begin(), sourceOrder.end(), passages[i].source);
        // Refusing other sources here means each passage lands in one of the two lists and gets
        // its annotation, which the final loop relies on when it dereferences.
        if (slot == sourceOrder.end()) throw SpeakerAnnotationsInvalid();
        passagesOf[static_cast<std::size_t>(slot - sourceOrder.begin())].push_back(i);
    }
    for (std::size_t s = 0; s < sourceOrder.size(); ++s) {
        // Empty when no result covers this source; its passages then come out as unknown.
        const std::vector<Region>& regions = regionsOf[s];
        std::vector<std::size_t>& order = passagesOf[s];
        // scanRegions needs rising start times, because its cursor does not go back.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return passages[a].startMs < passages[b].startMs; });
        std::size_t cursor = 0;
        for (const std::size_t i : order) {
            const SpeakerSegment& passage = passages[i];
            const Scan scan = scanRegions(regions, cursor, passage.startMs, passage.endMs);
            SpeakerAnnotation annotation{passage.source,      passage.id,   passage.startMs, passage.endMs,
                                         scan.unattributed(), std::nullopt, std::nullopt,    false};
            // The tests below run in order: a speaker and a positive length come before the
            // division. Of a 10 s passage, 8 s of known speech is enough; with 7 s the runs
            // decide, unless the policy is wholePassagePolicy.
            const std::string* speaker = scan.soleSpeaker();
            // Text of only spaces and punctuation is nobody's speech.
            const bool attributed =
                passage.isFinal && !JSText::trimView(passage.text).empty() && JSUnicode::hasContent(passage.text) &&
                passage.startMs < passage.endMs && speaker &&
                (scan.coveredMs / (passage.endMs - passage.startMs) >= kShare ||
                 (policy != wholePassagePolicy && detail::measuredRunsCovered(passage, scan.known)));
            if (attributed) {
                annotation.status = SpeakerStatus::known;
                annotation.speakerId = *speaker;
            } else if (policy == measuredSpansPolicy && passage.isFinal) {
                // Tried when the passage as a whole has no speaker. Its own status stays unknown
                // or overlap, and the spans carry the names.
                annotation.spans = detail::measuredSpeakerSpans(passage, regions);
            }
            annotations[i] = std::move(annotation);
        }
    }

    // Numbered once over both sources, so two speakers do not share a label.
    Attribution attribution{detail::numberIdentities(identities), {}};
    attribution.annotations.reserve(passages.size());
    for (auto& annotation : annotations) attribution.annotations.push_back(std::move(*annotation));
    return attribution;
}

}  // namespace

Attribution annotate(const std::vector<SpeakerSegment>& passages, std::vector<JSValue> results,
                     std::optional<std::string_view> policyVersion) {
    // Comes first, so a bad policy, too many results or a repeated passage key is refused before
    // the results go through the schema.
    const std::string_view policy = checkedPolicy(passages, results.size(), policyVersion);
    std::vector<JSValue> checked;
    checked.reserve(results.size());
    for (JSValue& result : results) {
        try {
            checked.push_back(SpeakerSchemas::resultFrom(std::move(result)));
        } catch (const SpeakerDataError&) {
            // Turns the schema's error into the one that the other refusals here use.
            throw SpeakerAnnotationsInvalid();
        }
    }
    // Pointers are taken once `checked` is complete, and it outlives the call that reads them.
    std::vector<const JSValue*> read;
    read.reserve(checked.size());
    for (const JSValue& result : checked) read.push_back(&result);
    return annotateResults(passages, read, policy);
}

// For callers whose results have already passed the schema: they are read in place, without
// copying, and their fields are dereferenced on that promise.
Attribution annotateChecked(const std::vector<SpeakerSegment>& passages, const std::vector<const JSValue*>& results,
                            std::optional<std::string_view> policyVersion) {
    return annotateResults(passages, results, checkedPolicy(passages, results.size(), policyVersion));
}

}  // namespace orvane::MeetingSpeakerAttribution
