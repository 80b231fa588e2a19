/*
 * Sorts a flat list of attributed parts into speaker turns and reading blocks, working on slots
 * (input positions) and on lanes, which hold the parts of one track in input order. Unknown runs
 * first borrow a speaker, then short listener reactions are set apart, then the lanes are cut into
 * turns; each stage reads tables filled by the one before, so their order is fixed. Afterwards
 * turns are named from their parts' own ids, put back into input order across lanes, checked for
 * asides and cut into blocks. Speakers are passed around as pointers into the parts, so the input
 * must outlive the work.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CoreDomain/TranscriptConversation/TemporalIndex.hpp"
#include "CoreDomain/TranscriptConversation/TranscriptConversation.hpp"
#include "CoreJS/JSSort.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane::TranscriptConversation {

namespace conversation_assembly_detail {

// Times in milliseconds; comparisons are inclusive unless they say otherwise.
constexpr double shortAdjacencyMs = 500;     // bridge neighbours and steps, overlap proximity, reaction steps
constexpr double oneSidedBridgeMs = 1500;    // unknown run with one usable side
constexpr double reactionSpanMs = 1500;      // one listener reaction
constexpr double glueAllowanceMs = 1500;     // a reading group may pass the block span by this
constexpr double twoSidedBridgeMs = 3000;    // unknown run between two parts of one speaker
constexpr double longestGluedPartMs = 3000;  // the shorter of two parts glued into a reading group
constexpr double longAdjacencyMs = 5000;     // runs, acoustic bridges, windows, reaction context, turns
constexpr double largestCoverageHoleMs = 5000;
constexpr double blockSpanMs = 30000;
constexpr std::size_t reactionParts = 12;
constexpr std::int64_t mostWords = 3;  // in a listener reaction or a short bridge

// The largest value of the type, which no index into `groups_` reaches, so 0 stays free for the
// first group.
constexpr std::size_t noGroup = static_cast<std::size_t>(-1);

using Slot = std::size_t;  // the input position of a part's first occurrence

bool nonEmpty(const std::optional<std::string>& id) { return id && !id->empty(); }

bool isStatus(const ConversationPart& part, SpeakerStatus status) { return part.speakerStatus == status; }

// A run of one lane attributed to one speaker.
struct HostWindow {
    // In lane order and not empty: the first slot tells the window's lane, the last one is what
    // the next part must be adjacent to.
    std::vector<Slot> parts;
    double startMs = 0;
    double endMs = 0;
    const std::string* speakerId = nullptr;  // a part's own, as every resolved speaker
};

// A turn's extent as taken from the start of its first part and the end of its last one. The
// pointer is borrowed from `turns_`, which holds the turn while the spans are in use.
struct TurnSpan {
    ConversationTurn* turn = nullptr;
    double startMs = 0;
    double endMs = 0;
};

// The compact text of [version, source, trackId, segmentId, start, startMs],
// written element by element: a turn starts at nearly every passage.
std::string turnId(const ConversationPart& part) {
    // Only the turn's first part goes into the id, so parts that join the turn later leave it
    // unchanged. An absent trackId is written as a bare null, which stays distinct from a track
    // named "null", since that one is written in quotes.
    std::string id = "[";
    JSValue(version).writeCompact(id);
    id += ',';
    JSValue(part.source).writeCompact(id);
    id += ',';
    (part.trackId ? JSValue(*part.trackId) : JSValue(nullptr)).writeCompact(id);
    id += ',';
    JSValue(part.segmentId).writeCompact(id);
    id += ',';
    JSValue(static_cast<double>(part.start)).writeCompact(id);
    id += ',';
    JSValue(part.startMs).writeCompact(id);
    id += ']';
    return id;
}

// The state of one `assemble` call. It keeps a reference to the parts and pointers to the
// intervals, so both arguments must outlive it, and `run` empties the tables and moves the turns
// out, so it serves for a single run.
class Assembly {
public:
    Assembly(const std::vector<ConversationPartRef>& input, const std::vector<ConversationInterval>& intervals)
        : input_(input),
          slotOfPosition_(input.size()),
          readable_(input.size(), false),
          exact_(input.size(), false),
          laneOf_(input.size(), 0),
          selfOverlap_(input.size(), false),
          resolved_(input.size()),
          groupOf_(input.size(), noGroup) {
        // Has to come before `makeLanes`, which reads `slotOfPosition_`.
        orderParts();
        makeLanes();
        for (const ConversationInterval& interval : intervals) {
            if (wellFormed(interval)) {
                intervals_.push_back(&interval);
            } else {
                // One malformed interval casts doubt on its whole source: `bridgeRun` then refuses
                // acoustic evidence there, and `gapVerdict` treats each gap it is asked about in
                // that source as conflicting. The well-formed intervals of the source are still
                // kept.
                untrusted_.insert(interval.source);
            }
        }
    }

    Result run() {
        if (input_.empty()) return {};
        makeAllTurns();
        // Only the turns and the parts' own facts are read from here on: the
        // working state goes before the blocks are made, so that a long
        // meeting does not hold both.
        releaseWorkingState();

        // Must wait until the lanes are cut: `makeTurns` compares each part with the turn's
        // speaker, which may come from repair, and settling can clear that speaker. It must also
        // precede `findAsides` and `cutBlocks`, which read the settled id.
        for (const ConversationTurnRef& turn : turns_) settleSpeaker(*turn);
        // Turns were made lane by lane. Sorting by first slot interleaves the lanes again: with
        // slots 0 and 2 in one lane and 1 in another, turns starting at 0, 2, 1 come out as 0, 1,
        // 2.
        turns_ = sortedBySlot(turns_, [this](const ConversationTurnRef& turn) { return firstSlot(*turn); });
        // Before the blocks are cut, because each block copies `role` and `asideOf` from its turn.
        findAsides();

        std::vector<ConversationBlockRef> blocks;
        for (const ConversationTurnRef& turn : turns_) cutBlocks(turn, blocks);
        // Blocks of one turn leave `cutBlocks` side by side. The sort lets a block of another lane
        // fall between them, and `linkReadingTurns` judges continuation by this final order.
        blocks =
            sortedBySlot(blocks, [this](const ConversationBlockRef& block) { return slotOf(*block->parts.front()); });
        linkReadingTurns(blocks);
        return Result{std::move(turns_), std::move(blocks)};
    }

private:
    // Speakers resolved, reactions found and the lanes cut into turns.
    void makeAllTurns() {
        const TemporalIndex<const ConversationInterval*> intervalIndex(
            intervals_, [](const ConversationInterval* i) { return i->startMs; },
            [](const ConversationInterval* i) { return i->endMs; });
        // The indexes are locals of this function, lent to the other methods through member
        // pointers. Methods that use them may therefore be called only between here and the resets
        // at the end.
        intervalIndex_ = &intervalIndex;

        std::vector<Slot> timed;
        for (std::size_t position = 0; position < input_.size(); ++position) {
            const Slot slot = slotOfPosition_[position];
            // The test `slot == position` lets a part that occurs several times in the input enter
            // the index once, at its first position.
            if (slot == position && readable_[slot] && exact_[slot]) timed.push_back(slot);
        }
        const TemporalIndex<Slot> partIndex(
            timed, [this](Slot s) { return part(s).startMs; }, [this](Slot s) { return part(s).endMs; });
        partIndex_ = &partIndex;

        // First of the stages, since `adjacent` consults `selfOverlap_` and nearly all later
        // decisions go through `adjacent`.
        findSelfOverlaps();
        for (std::size_t position = 0; position < input_.size(); ++position) {
            const Slot slot = slotOfPosition_[position];
            // A part starts with its own known id, or null. `repairUnknownRuns` may then fill in
            // nulls, and the host windows are built from the outcome.
            if (slot == position && readable_[slot] && exact_[slot]) resolved_[slot] = knownId(&part(slot));
        }
        for (const std::vector<Slot>& lane : lanes_) repairUnknownRuns(lane);
        makeHostWindows();
        const TemporalIndex<std::size_t> windowIndex(
            usableWindows_, [this](std::size_t w) { return windows_[w].startMs; },
            [this](std::size_t w) { return windows_[w].endMs; });
        windowIndex_ = &windowIndex;
        // All lanes are searched for reactions before the first one is cut into turns, because
        // `gapVerdict` asks whether parts of other lanes belong to a reaction group.
        for (const std::vector<Slot>& lane : lanes_) findReactions(lane);
        for (const std::vector<Slot>& lane : lanes_) makeTurns(lane);
        intervalIndex_ = nullptr;
        partIndex_ = nullptr;
        windowIndex_ = nullptr;
    }

    template <typename T>
    static void release(T& container) {
        // Swapping with a fresh container gives the memory back when the temporary dies; `clear`
        // on a vector would keep its capacity.
        T().swap(container);
    }

    // `slotByPart_`, `readable_` and `exact_` stay, because settling speakers and both sorts still
    // look parts up. The turns hold their own copies of speaker ids, so dropping `resolved_` does
    // not affect them.
    void releaseWorkingState() {
        release(slotOfPosition_);
        release(laneOf_);
        release(selfOverlap_);
        release(resolved_);
        release(groupOf_);
        release(lanes_);
        release(lanesOfSource_);
        release(intervals_);
        release(untrusted_);
        release(windows_);
        release(usableWindows_);
        release(groups_);
    }

    // jsSorted by the difference of the elements' slots, each slot looked up
    // once instead of once per comparison: the same comparisons, so the same order.
    template <typename T, typename SlotOfElement>
    static std::vector<T> sortedBySlot(std::vector<T>& list, SlotOfElement slotOfElement) {
        // Longer lists are emptied element by element as they are moved into the result, so a
        // caller must overwrite its list with what is returned, as `run` does.
        if (list.size() < 2) return list;
        std::vector<std::pair<Slot, std::size_t>> keyed;
        keyed.reserve(list.size());
        for (std::size_t position = 0; position < list.size(); ++position) {
            keyed.emplace_back(slotOfElement(list[position]), position);
        }
        keyed = jsSorted(keyed, [](const std::pair<Slot, std::size_t>& a, const std::pair<Slot, std::size_t>& b) {
            // Converted before subtracting because slots are unsigned: for slots 2 and 5 this
            // gives -3, while 2 - 5 in `std::size_t` would wrap to a huge positive number and
            // reverse the order.
            return static_cast<double>(a.first) - static_cast<double>(b.first);
        });
        std::vector<T> sorted;
        sorted.reserve(list.size());
        for (const auto& entry : keyed) sorted.push_back(std::move(list[entry.second]));
        return sorted;
    }

    const ConversationPart& part(Slot slot) const { return *input_[slot]; }
    // Throws `std::out_of_range` for a part that is not in the input. Turns and blocks hold the
    // input's own pointers, so their parts are found.
    Slot slotOf(const ConversationPart& p) const { return slotByPart_.at(&p); }
    Slot firstSlot(const ConversationTurn& turn) const { return slotOf(*turn.parts.front()); }

    // Identity is the part's address, not its content. If one pointer stands at positions 1 and 4,
    // both map to slot 1 and its facts are stored there once; two objects with equal fields get
    // two slots. Each entry must point to a part, as it is dereferenced here.
    void orderParts() {
        slotByPart_.reserve(input_.size());
        for (std::size_t position = 0; position < input_.size(); ++position) {
            const ConversationPart* p = input_[position].get();
            const auto [found, inserted] = slotByPart_.emplace(p, position);
            slotOfPosition_[position] = found->second;
            if (inserted) {
                readable_[position] = readable(*p);
                exact_[position] = exactTiming(*p);
            }
        }
    }

    // Lanes are numbered by first appearance and take their slots in input order, so a part given
    // twice is listed twice in its lane. The count of lanes per source is kept for `inSource`,
    // which needs it to place intervals that name no track.
    void makeLanes() {
        std::unordered_map<std::string, std::size_t> laneByKey;
        for (std::size_t position = 0; position < input_.size(); ++position) {
            const Slot slot = slotOfPosition_[position];
            const auto [found, inserted] = laneByKey.emplace(lane(part(slot)), lanes_.size());
            if (inserted) {
                lanes_.emplace_back();
                ++lanesOfSource_[part(slot).source];
            }
            laneOf_[slot] = found->second;
            lanes_[found->second].push_back(slot);
        }
    }

    // A start of 0 is accepted and a zero-length interval is not. An interval may lack a speaker,
    // but a speaker that is present must not be blank. NaN and infinite times fail the finiteness
    // tests.
    static bool wellFormed(const ConversationInterval& interval) {
        return std::isfinite(interval.startMs) && std::isfinite(interval.endMs) && interval.startMs >= 0 &&
               interval.startMs < interval.endMs &&
               (!interval.speakerId || !JSText::trimView(*interval.speakerId).empty());
    }

    // An interval without a speaker disagrees with everyone, so unattributed sound counts against
    // a speaker instead of being ignored. Ids are compared exactly, without trimming.
    static bool disagrees(const ConversationInterval& interval, const std::string& speaker) {
        return !interval.speakerId || *interval.speakerId != speaker;
    }

    // Whether `b` may directly follow `a` in one lane. The order of the arguments matters: the gap
    // runs from the end of `a` to the start of `b`, a negative gap fails, and a gap equal to
    // `maxGap` passes.
    bool adjacent(Slot a, Slot b, double maxGap) const {
        if (!readable_[a] || !readable_[b] || !exact_[a] || !exact_[b] || laneOf_[a] != laneOf_[b]) return false;
        const ConversationPart& pa = part(a);
        const ConversationPart& pb = part(b);
        if (isStatus(pa, SpeakerStatus::overlap) || isStatus(pb, SpeakerStatus::overlap)) return false;
        if (selfOverlap_[a] || selfOverlap_[b]) return false;
        const double gap = pb.startMs - pa.endMs;
        if (!(gap >= 0 && gap <= maxGap)) return false;
        // Two parts of one passage must also meet in its text. With the same `units`, ranges 0..12
        // and 12..20 are adjacent, while 0..12 and 14..20 are not, however close their times.
        return pa.segmentId != pb.segmentId || (pa.units == pb.units && pa.end == pb.start);
    }

    // Visits the well-formed intervals of the part's track overlapping
    // fromMs..toMs; a visit returning false ends the walk.
    template <typename Visit>
    void inSource(const ConversationPart& p, double fromMs, double toMs, Visit&& visit) const {
        // Returning true from this callback without calling `visit` skips the interval and goes on
        // with the walk.
        intervalIndex_->forEach(fromMs, toMs, [&](const ConversationInterval* interval) {
            if (interval->source != p.source) return true;
            if (interval->trackId) {
                if (!p.trackId || *p.trackId != *interval->trackId) return true;
            } else {
                // An interval that names no track is used only when its source has a single lane.
                // With two lanes there is no telling which of them it describes.
                const auto lanes = lanesOfSource_.find(p.source);
                if (lanes == lanesOfSource_.end() || lanes->second != 1) return true;
            }
            return visit(*interval);
        });
    }

    // Without matching intervals the answer is false: missing evidence is not a contradiction. The
    // walk ends at the first interval that disagrees.
    bool anyDisagrees(const ConversationPart& p, double fromMs, double toMs, const std::string& speaker) const {
        bool found = false;
        inSource(p, fromMs, toMs, [&](const ConversationInterval& interval) {
            found = disagrees(interval, speaker);
            return !found;
        });
        return found;
    }

    // The speaker given here is the resolved one, possibly borrowed from a neighbour. It serves
    // for comparison while the lane is cut, and `settleSpeaker` replaces it later.
    ConversationTurnRef makeTurn(Slot slot, const char* reason) const {
        const ConversationPartRef& p = input_[slot];
        auto turn = std::make_shared<ConversationTurn>();
        turn->id = turnId(*p);
        turn->source = p->source;
        if (const std::string* speaker = resolved_[slot]) turn->speakerId = *speaker;
        turn->parts.push_back(p);
        if (isStatus(*p, SpeakerStatus::unknown)) turn->uncertainParts.push_back(p);
        turn->boundaryReason = reason;
        return turn;
    }

    // Both ends are included, and `from` must not exceed `to`. `findReactions` builds its text
    // with the same single spaces, but step by step.
    std::string joinedText(const std::vector<Slot>& lane, std::size_t from, std::size_t to) const {
        std::string joined;
        for (std::size_t k = from; k <= to; ++k) {
            if (k > from) joined.push_back(' ');
            joined += part(lane[k]).text();
        }
        return joined;
    }

    // Parts of a lane that overlap another exact-timed part of the same lane.
    void findSelfOverlaps() {
        // Each lane is swept in order of start against `reference`, the part that reaches furthest
        // so far. With A 0-10000, B 1000-2000 and C 5000-6000, A stays the reference after B, so C
        // is still found to overlap it and all three are marked. Comparing neighbours alone would
        // miss C.
        for (const std::vector<Slot>& lane : lanes_) {
            const std::vector<Slot> byStart =
                jsSorted(lane, [this](Slot a, Slot b) { return part(a).startMs - part(b).startMs; });
            std::optional<Slot> reference;
            for (const Slot slot : byStart) {
                const ConversationPart& p = part(slot);
                // A part of zero length neither marks another part nor gets marked, and it cannot
                // become the reference.
                if (!readable_[slot] || !exact_[slot] || p.startMs == p.endMs) continue;
                // Strictly less: a part that starts exactly where the reference ends only touches
                // it.
                if (reference && p.startMs < part(*reference).endMs) {
                    selfOverlap_[slot] = true;
                    selfOverlap_[*reference] = true;
                }
                if (!reference || p.endMs > part(*reference).endMs) reference = slot;
            }
        }
    }

    // Both ends are included. Only `resolved_` changes; the parts keep their unknown status, so
    // they still end up among the `uncertainParts` of their turn.
    void giveRun(const std::vector<Slot>& lane, std::size_t i, std::size_t e, const std::string* speaker) {
        for (std::size_t k = i; k <= e; ++k) resolved_[lane[k]] = speaker;
    }

    // A speaker for a short run of unknown parts, from its neighbours or the
    // acoustic intervals.
    void repairUnknownRuns(const std::vector<Slot>& lane) {
        // An edited part, or one that carries an id despite its unknown status, is left alone by
        // the repair: it neither extends a run nor passes the check below.
        const auto plainUnknown = [this](Slot slot) {
            const ConversationPart& p = part(slot);
            return isStatus(p, SpeakerStatus::unknown) && !p.speakerEdited && !nonEmpty(p.speakerId);
        };
        std::size_t i = 0;
        while (i < lane.size()) {
            if (!isStatus(part(lane[i]), SpeakerStatus::unknown)) {
                ++i;
                continue;
            }
            // The run grows while neighbours are plain unknowns at most 5000 ms apart. If the
            // first part is not plain, the run is that part alone, gets rejected below, and the
            // scan moves past it.
            std::size_t e = i;
            while (plainUnknown(lane[e]) && e + 1 < lane.size() && plainUnknown(lane[e + 1]) &&
                   adjacent(lane[e], lane[e + 1], longAdjacencyMs)) {
                ++e;
            }
            // Checked again for each part because a run of one has not been through `adjacent`,
            // and its only part may be unreadable, inexactly timed or overlapping.
            bool usable = true;
            for (std::size_t k = i; k <= e && usable; ++k) {
                const Slot slot = lane[k];
                usable = readable_[slot] && exact_[slot] && !part(slot).speakerEdited &&
                         !nonEmpty(part(slot).speakerId) && !selfOverlap_[slot];
            }
            if (usable) bridgeRun(lane, i, e);
            i = e + 1;
        }
    }

    // Tries two ways in turn. The first trusts close neighbours alone, for short runs of few
    // words. The second allows neighbours up to 5000 ms away and any number of words, but asks the
    // acoustic intervals to support the speaker. If both fail, the run stays unresolved.
    void bridgeRun(const std::vector<Slot>& lane, std::size_t i, std::size_t e) {
        const Slot first = lane[i];
        const Slot last = lane[e];
        const std::optional<Slot> before = i > 0 ? std::optional<Slot>(lane[i - 1]) : std::nullopt;
        const std::optional<Slot> after = e + 1 < lane.size() ? std::optional<Slot>(lane[e + 1]) : std::nullopt;
        const ConversationPart& firstPart = part(first);
        const ConversationPart& lastPart = part(last);

        const std::optional<Slot> nearBefore =
            before && adjacent(*before, first, shortAdjacencyMs) ? before : std::nullopt;
        const std::optional<Slot> nearAfter = after && adjacent(last, *after, shortAdjacencyMs) ? after : std::nullopt;
        // Reads the neighbour's own id, not `resolved_`, so a run that was itself repaired cannot
        // hand its speaker on to the next run.
        const auto knownAt = [this](std::optional<Slot> slot) { return slot ? knownId(&part(*slot)) : nullptr; };
        // Speakers are compared by their text, wherever it is held.
        const auto same = [](const std::string* a, const std::string* b) { return a && b ? *a == *b : a == b; };
        const std::string* kb = knownAt(nearBefore);
        const std::string* ka = knownAt(nearAfter);
        // Neighbours with overlapping speech are tested directly, since `adjacent` rejects them
        // and they would otherwise look like no neighbour at all. A conflict closes only the first
        // way; the acoustic one is still tried.
        const bool conflict = (kb && ka && *kb != *ka) ||
                              (before && isStatus(part(*before), SpeakerStatus::overlap) &&
                               firstPart.startMs - part(*before).endMs <= shortAdjacencyMs) ||
                              (after && isStatus(part(*after), SpeakerStatus::overlap) &&
                               part(*after).startMs - lastPart.endMs <= shortAdjacencyMs);
        // A finished sentence breaks the link: the part before must not end one if it is to lend
        // its speaker forward, and the run's last part must not if it is to take the speaker that
        // follows.
        const std::string* candB = kb && !sentenceEnd(part(*nearBefore)) ? kb : nullptr;
        const std::string* candA = ka && !sentenceEnd(lastPart) ? ka : nullptr;

        if (!conflict) {
            bool bridgeable = true;
            // Stricter than `exact_`, which also admits a part that spans its whole passage
            // without measured times.
            for (std::size_t k = i; k <= e && bridgeable; ++k) bridgeable = part(lane[k]).timingOrigin == "measured";
            for (std::size_t k = i; k < e && bridgeable; ++k) {
                bridgeable = !sentenceEnd(part(lane[k])) && adjacent(lane[k], lane[k + 1], shortAdjacencyMs);
            }
            const double span = lastPart.endMs - firstPart.startMs;
            const std::string* chosen = nullptr;
            // When both candidates exist they name the same speaker, as two different ones are a
            // conflict. A run of 2400 ms is thus bridged if both sides offer a speaker, but not if
            // one does, because 2400 exceeds the one-sided limit of 1500.
            if (candB && candA && span <= twoSidedBridgeMs) {
                chosen = candB;
            } else if (span <= oneSidedBridgeMs) {
                chosen = candB ? candB : candA;
            }
            // The word count last: it is the costly test.
            if (bridgeable && chosen && words(joinedText(lane, i, e)) <= mostWords) {
                giveRun(lane, i, e, chosen);
                return;
            }
        }

        const std::optional<Slot> farBefore =
            before && adjacent(*before, first, longAdjacencyMs) ? before : std::nullopt;
        const std::optional<Slot> farAfter = after && adjacent(last, *after, longAdjacencyMs) ? after : std::nullopt;
        const std::string* fb = knownAt(farBefore);
        const std::string* fa = knownAt(farAfter);
        const std::string* choice = nullptr;
        // Agreement on both sides outweighs a sentence end, so none is tested here. With one side
        // known, the sentence rule applies again, and two different speakers leave no choice.
        if (fb && fa) {
            if (*fb == *fa) choice = fb;
        } else if (fb) {
            if (!sentenceEnd(part(*farBefore))) choice = fb;
        } else if (fa) {
            if (!sentenceEnd(lastPart)) choice = fa;
        }
        if (!choice || untrusted_.contains(firstPart.source)) return;
        // The search reaches out to the neighbours that share the chosen speaker, so a
        // contradiction in the gaps counts too. If the part before ends at 10000, the run spans
        // 12000-14000 and the part after starts at 15000, intervals in 10000..15000 are examined.
        const double from = same(fb, choice) ? part(*farBefore).endMs : firstPart.startMs;
        const double to = same(fa, choice) ? part(*farAfter).startMs : lastPart.endMs;
        bool contradicted = false;
        std::vector<const ConversationInterval*> cover;
        inSource(firstPart, from, to, [&](const ConversationInterval& interval) {
            if (disagrees(interval, *choice)) {
                contradicted = true;
                return false;
            }
            // Only intervals that reach into the run itself support it; one that lies wholly in a
            // gap can contradict but not confirm.
            if (interval.endMs > firstPart.startMs && interval.startMs < lastPart.endMs) cover.push_back(&interval);
            return true;
        });
        if (contradicted || cover.empty()) return;
        // Walks the run and gives up at a hole above 5000 ms. For a run 20000-32000 covered by
        // 21000-24000 and 28000-31000 the holes are 1000, 4000 and 1000, so it gets the speaker;
        // were the second interval to start at 29500, the hole of 5500 would stop it. The walk
        // relies on `cover` being in order of start.
        double cursor = firstPart.startMs;
        for (const ConversationInterval* interval : cover) {
            if (interval->startMs - cursor > largestCoverageHoleMs) return;
            // The maximum keeps a short interval nested in a longer one from moving the cursor
            // back.
            cursor = std::max(cursor, std::min(interval->endMs, lastPart.endMs));
        }
        if (lastPart.endMs - cursor <= largestCoverageHoleMs) giveRun(lane, i, e, choice);
    }

    void makeHostWindows() {
        for (const std::vector<Slot>& lane : lanes_) {
            // An index, not a pointer, because `windows_` may reallocate when a window is added.
            std::optional<std::size_t> open;
            for (const Slot slot : lane) {
                const std::string* speaker = resolved_[slot];
                if (!speaker) {
                    // An unresolved part closes the window, so the same speaker opens a new one
                    // after it.
                    open.reset();
                    continue;
                }
                const ConversationPart& p = part(slot);
                if (open) {
                    HostWindow& window = windows_[*open];
                    if (*window.speakerId == *speaker && adjacent(window.parts.back(), slot, longAdjacencyMs) &&
                        !anyDisagrees(p, part(window.parts.back()).endMs, p.startMs, *speaker)) {
                        window.parts.push_back(slot);
                        window.endMs = p.endMs;
                        continue;
                    }
                }
                open = windows_.size();
                windows_.push_back(HostWindow{{slot}, p.startMs, p.endMs, speaker});
            }
        }
        // A window whose parts all got their speaker by repair cannot host a reaction; at least
        // one part must name the speaker itself.
        for (std::size_t w = 0; w < windows_.size(); ++w) {
            const auto& slots = windows_[w].parts;
            if (std::any_of(slots.begin(), slots.end(), [this](Slot s) { return knownId(&part(s)) != nullptr; })) {
                usableWindows_.push_back(w);
            }
        }
    }

    // A reaction candidate lies inside a run of another speaker: between two
    // close parts of one other speaker in its lane, or inside exactly one
    // host window of another lane.
    bool hosted(const std::vector<Slot>& lane, std::size_t i, std::size_t w) const {
        const Slot first = lane[i];
        const Slot lastSlot = lane[w];
        const ConversationPart& firstPart = part(first);
        const ConversationPart& lastPart = part(lastSlot);
        if (i >= 1 && w + 1 < lane.size()) {
            const Slot before = lane[i - 1];
            const Slot after = lane[w + 1];
            const std::string* kf = knownId(&firstPart);
            const std::string* kb = knownId(&part(before));
            const std::string* ka = knownId(&part(after));
            // In its own lane a reaction needs a known speaker of its own, different from the one
            // on both sides. The whole distance between the two outer parts is limited as well,
            // not just each gap.
            if (kf && kb && ka && *kb == *ka && *kf != *kb && adjacent(before, first, longAdjacencyMs) &&
                adjacent(lastSlot, after, longAdjacencyMs) &&
                part(after).startMs - part(before).endMs <= longAdjacencyMs) {
                return true;
            }
        }
        const double span = lastPart.endMs - firstPart.startMs;
        std::size_t hosts = 0;
        windowIndex_->forEach(firstPart.startMs, lastPart.endMs, [&](std::size_t index) {
            const HostWindow& window = windows_[index];
            if (laneOf_[window.parts.front()] != laneOf_[first]) {
                // A window of another lane must contain the whole reaction, be longer than it, and
                // belong to someone else. A reaction without a resolved speaker also qualifies
                // here.
                if ((!resolved_[first] || *window.speakerId != *resolved_[first]) &&
                    window.startMs <= firstPart.startMs && window.endMs >= lastPart.endMs &&
                    span < window.endMs - window.startMs) {
                    ++hosts;
                }
            }
            // Stops at the second host: with two candidates it is unclear whom the listener reacts
            // to, so neither counts.
            return hosts < 2;
        });
        return hosts == 1;
    }

    // From each part the list grows one part at a time, and the shortest list that is both a
    // reaction text and hosted is taken. In this way "uh" and "huh" in two parts can match as "uh
    // huh". The scan resumes after a group, or one part further on if nothing was found.
    void findReactions(const std::vector<Slot>& lane) {
        std::size_t i = 0;
        while (i < lane.size()) {
            // A part listed twice in the lane may already have been grouped at its earlier place.
            if (groupOf_[lane[i]] != noGroup) {
                ++i;
                continue;
            }
            const ConversationPart& first = part(lane[i]);
            const std::size_t limit = std::min(i + reactionParts, lane.size());
            std::string joined;
            std::optional<std::size_t> taken;
            for (std::size_t w = i; w < limit; ++w) {
                const ConversationPart& p = part(lane[w]);
                if (p.speakerId != first.speakerId || p.speakerStatus != first.speakerStatus ||
                    p.endMs - first.startMs > reactionSpanMs ||
                    (w > i && !adjacent(lane[w - 1], lane[w], shortAdjacencyMs))) {
                    break;
                }
                // No list holding a part that fails alone is a reaction; its
                // words need not be counted.
                if (!detail::reactionCandidate(p)) break;
                if (w > i) joined.push_back(' ');
                joined += p.text();
                if (words(joined) > mostWords) break;
                if (detail::reactionText(joined) && hosted(lane, i, w)) {
                    taken = w;
                    break;
                }
            }
            if (!taken) {
                ++i;
                continue;
            }
            // The group's index is its place in `groups_`, so it is read before the group is
            // added. `taken` is the last member, hence the extra 1 for the half-open range.
            const std::size_t group = groups_.size();
            groups_.emplace_back(lane.begin() + static_cast<std::ptrdiff_t>(i),
                                 lane.begin() + static_cast<std::ptrdiff_t>(*taken) + 1);
            for (std::size_t k = i; k <= *taken; ++k) groupOf_[lane[k]] = group;
            i = *taken + 1;
        }
    }

    // Why a part that follows `prev` closely with the same speaker may still
    // start a turn: another lane spoke in the gap, or the intervals there
    // contradict the speaker.
    const char* gapVerdict(Slot prev, Slot slot, const std::string& speaker) const {
        const ConversationPart& prevPart = part(prev);
        const ConversationPart& p = part(slot);
        const std::vector<Slot> gap = (*partIndex_)(prevPart.endMs, p.startMs);
        // In a source with a malformed interval the gap conflicts from the outset, so this
        // speaker's parts are not joined there.
        bool conflicting = untrusted_.contains(p.source);
        if (!conflicting) {
            inSource(p, prevPart.endMs, p.startMs, [&](const ConversationInterval& interval) {
                conflicting = !explained(interval, speaker, gap);
                return !conflicting;
            });
        }
        // Only a part that lies wholly in the gap interrupts. For a gap 4000-7000, one at
        // 4500-6500 in another lane does, but one at 3500-6500 does not. Reactions are passed
        // over, whether grouped earlier or recognised here by their text. Conflicting evidence
        // takes precedence over an interruption in the reason given.
        for (const Slot g : gap) {
            const ConversationPart& gp = part(g);
            if (laneOf_[g] != laneOf_[slot] && gp.startMs >= prevPart.endMs && gp.endMs <= p.startMs &&
                groupOf_[g] == noGroup && !reaction({input_[g]})) {
                return conflicting ? "conflicting-gap-evidence" : "interruption";
            }
        }
        return conflicting ? "conflicting-gap-evidence" : "continuous";
    }

    bool explained(const ConversationInterval& interval, const std::string& speaker,
                   const std::vector<Slot>& gap) const {
        // Besides the speaker's own intervals, those of a listener reaction in the gap are
        // accepted. The interval must lie within the group: for a group at 5000-5600, 5100-5500 is
        // explained and 4900-5500 is not. A reaction part with no known id matches an interval
        // that has no speaker.
        if (interval.speakerId == speaker) return true;
        for (const Slot g : gap) {
            if (groupOf_[g] == noGroup) continue;
            const std::string* gk = knownId(&part(g));
            const bool matches = gk ? interval.speakerId && *interval.speakerId == *gk : !interval.speakerId;
            const std::vector<Slot>& group = groups_[groupOf_[g]];
            if (matches && interval.startMs >= part(group.front()).startMs &&
                interval.endMs <= part(group.back()).endMs) {
                return true;
            }
        }
        return false;
    }

    // Reactions get turns of their own and leave `current` untouched, so a speaker's turn can go
    // on behind a reaction in the same lane if the gap around it allows.
    void makeTurns(const std::vector<Slot>& lane) {
        ConversationTurnRef current;
        for (const Slot slot : lane) {
            if (groupOf_[slot] != noGroup) {
                const std::vector<Slot>& group = groups_[groupOf_[slot]];
                // The group's turn is made at its first member; the others are skipped when their
                // place in the lane comes up.
                if (group.front() != slot) continue;
                ConversationTurnRef turn = makeTurn(slot, "listener-reaction");
                // `makeTurn` has already put the first part in; the lists are emptied so that the
                // loop can add each member once.
                turn->parts.clear();
                turn->uncertainParts.clear();
                for (const Slot member : group) {
                    turn->parts.push_back(input_[member]);
                    if (isStatus(part(member), SpeakerStatus::unknown)) turn->uncertainParts.push_back(input_[member]);
                }
                turns_.push_back(std::move(turn));
                continue;
            }
            const std::string* speaker = resolved_[slot];
            const char* reason = nullptr;
            if (!current) {
                // For the first part of the lane that is not in a reaction group.
                reason = "start";
            } else if (!speaker || !current->speakerId || *speaker != *current->speakerId) {
                // A missing speaker matches nothing, not even another missing one, so unresolved
                // parts in a row each start their own turn.
                reason = "attribution";
            } else {
                // The last part of the current turn, which need not be the previous one in the
                // lane, as a reaction may stand between them.
                const Slot prev = slotOf(*current->parts.back());
                reason = adjacent(prev, slot, longAdjacencyMs) ? gapVerdict(prev, slot, *speaker) : "timing-or-source";
            }
            // Compares the text; `==` on the two char pointers would compare addresses.
            if (std::string_view(reason) == "continuous") {
                current->parts.push_back(input_[slot]);
                if (isStatus(part(slot), SpeakerStatus::unknown)) current->uncertainParts.push_back(input_[slot]);
                continue;
            }
            current = makeTurn(slot, reason);
            // `turns_` shares this object with `current`, so parts appended later show up in the
            // list too.
            turns_.push_back(current);
        }
    }

    // The turn's speaker is that of its first readable, exact, known part;
    // a speaker given only by repair does not name a turn.
    void settleSpeaker(ConversationTurn& turn) const {
        // The id used for cutting is dropped first. A turn made up of repaired unknown parts
        // therefore ends without a speaker, and then it can neither host an aside nor give its
        // blocks a reading turn.
        turn.speakerId.reset();
        for (const ConversationPartRef& p : turn.parts) {
            const Slot slot = slotOf(*p);
            if (readable_[slot] && exact_[slot]) {
                if (const std::string* speaker = knownId(p.get())) {
                    turn.speakerId = *speaker;
                    return;
                }
            }
        }
    }

    void findAsides() {
        std::vector<TurnSpan> spans;
        spans.reserve(turns_.size());
        std::vector<std::size_t> positions;
        for (const ConversationTurnRef& turn : turns_) {
            positions.push_back(spans.size());
            spans.push_back(TurnSpan{turn.get(), turn->parts.front()->startMs, turn->parts.back()->endMs});
        }
        const TemporalIndex<std::size_t> spanIndex(
            positions, [&spans](std::size_t k) { return spans[k].startMs; },
            [&spans](std::size_t k) { return spans[k].endMs; });
        // Works on finished turns of all lanes and does not look at `boundaryReason`, so a short
        // turn that `findReactions` did not group may still become an aside if its parts read as a
        // reaction.
        for (const ConversationTurnRef& turn : turns_) {
            const ConversationPart& first = *turn->parts.front();
            const ConversationPart& last = *turn->parts.back();
            // The span test is cheap; the reaction test may count words.
            if (last.endMs - first.startMs > reactionSpanMs || !reaction(turn->parts)) continue;
            const double length = last.endMs - first.startMs;
            const ConversationTurn* host = nullptr;
            std::size_t hosts = 0;
            spanIndex.forEach(first.startMs, last.endMs, [&](std::size_t k) {
                const TurnSpan& span = spans[k];
                const ConversationTurn& other = *span.turn;
                if (&other == turn.get() || !nonEmpty(other.speakerId) || other.speakerId == turn->speakerId)
                    return true;
                // The host must cover the candidate from start to end and be strictly longer, so
                // two turns with the same extent cannot host each other.
                if (span.startMs > first.startMs || span.endMs < last.endMs || !(span.endMs - span.startMs > length)) {
                    return true;
                }
                const auto startsBefore = [&](const ConversationPartRef& p) { return p->startMs <= first.startMs; };
                const auto endsAfter = [&](const ConversationPartRef& p) { return p->endMs >= last.endMs; };
                // The span alone would not do for the end if times are out of order; parts
                // themselves must reach to both sides of the candidate.
                if (std::any_of(other.parts.begin(), other.parts.end(), startsBefore) &&
                    std::any_of(other.parts.begin(), other.parts.end(), endsAfter)) {
                    host = &other;
                    ++hosts;
                }
                return hosts < 2;
            });
            // With two or more possible hosts the turn stays a normal one, because the aside could
            // not be tied to one speaker.
            if (hosts == 1) {
                turn->role = "aside";
                turn->asideOf = host->id;
            }
        }
    }

    // Works in two steps: uncertain parts are first glued to their neighbours, then whole groups
    // are packed into blocks. A block boundary thus falls between groups and does not part a glued
    // pair.
    void cutBlocks(const ConversationTurnRef& turn, std::vector<ConversationBlockRef>& blocks) const {
        const auto duration = [](const ConversationPart& p) { return p.endMs - p.startMs; };
        std::vector<std::vector<ConversationPartRef>> groups;
        for (const ConversationPartRef& p : turn->parts) {
            if (!groups.empty() && !groups.back().empty()) {
                const ConversationPart& q = *groups.back().back();
                const ConversationPart& g0 = *groups.back().front();
                // Gluing needs an unknown part on at least one side and a shorter part of at most
                // 3000 ms. The length limit yields a little: if the group reaches 29800 ms up to
                // `q`, the limit is max(30000, 31300), so a part ending at 31000 still joins and
                // one ending at 31500 does not.
                if ((isStatus(q, SpeakerStatus::unknown) || isStatus(*p, SpeakerStatus::unknown)) &&
                    std::min(duration(q), duration(*p)) <= longestGluedPartMs && !p->startsChapter && !sentenceEnd(q) &&
                    p->endMs - g0.startMs <= std::max(blockSpanMs, q.endMs - g0.startMs + glueAllowanceMs)) {
                    groups.back().push_back(p);
                    continue;
                }
            }
            groups.push_back({p});
        }
        std::vector<std::vector<ConversationPartRef>> cut;
        for (std::vector<ConversationPartRef>& group : groups) {
            // Measured from the block's start to the group's end: groups 0-12000, 12000-25000 and
            // 25000-34000 give one block to 25000 and a second for the last. A chapter start opens
            // a new block whatever the length, and a single group longer than the limit stays
            // whole.
            if (!cut.empty() && !group.front()->startsChapter &&
                group.back()->endMs - cut.back().front()->startMs <= blockSpanMs) {
                cut.back().insert(cut.back().end(), group.begin(), group.end());
            } else {
                cut.push_back(std::move(group));
            }
        }
        for (std::size_t k = 0; k < cut.size(); ++k) {
            auto block = std::make_shared<ConversationBlock>();
            block->parts = std::move(cut[k]);
            block->source = turn->source;
            block->startMs = block->parts.front()->startMs;
            block->endMs = block->parts.back()->endMs;
            for (const ConversationPartRef& p : block->parts) {
                // The first part with a known id names the block. If there is none, the last
                // assignment leaves the id empty. Speakers borrowed by repair are not shown here.
                if ((block->speakerId = known(p.get()))) break;
            }
            block->speakerStatus =
                block->speakerId ? std::optional(SpeakerStatus::known) : block->parts.front()->speakerStatus;
            // Without a settled speaker the block gets neither a reading turn nor a list of
            // uncertain parts, as there is no named speaker for them to be uncertain about.
            if (turn->speakerId) {
                for (const ConversationPartRef& p : block->parts) {
                    if (isStatus(*p, SpeakerStatus::unknown)) block->uncertainParts.push_back(p);
                }
                block->readingTurn =
                    ConversationBlock::ReadingTurn{turn->id, *turn->speakerId, k > 0, !turn->uncertainParts.empty()};
            }
            block->role = turn->role;
            block->asideOf = turn->asideOf;
            block->turn = turn;
            blocks.push_back(std::move(block));
        }
    }

    // A block continues its reading turn only when the last non-aside block
    // before it is of the same turn; asides in between do not count.
    static void linkReadingTurns(const std::vector<ConversationBlockRef>& blocks) {
        // For blocks of turn T1, an aside and T1 again, the third continues the first. With a main
        // block of another turn in between it does not, and a main block without a reading turn
        // breaks the link as well.
        const ConversationBlock* lastMain = nullptr;
        for (const ConversationBlockRef& block : blocks) {
            const bool aside = block->role == "aside";
            if (block->readingTurn) {
                block->readingTurn->continuesPrevious =
                    !aside && lastMain && lastMain->readingTurn && lastMain->readingTurn->id == block->readingTurn->id;
            }
            if (!aside) lastMain = block.get();
        }
    }

    const std::vector<ConversationPartRef>& input_;
    // Keyed by address; it outlasts `releaseWorkingState` because the sorts and `settleSpeaker` go
    // through it.
    std::unordered_map<const ConversationPart*, Slot> slotByPart_;  // lookups only, never walked
    std::vector<Slot> slotOfPosition_;
    std::vector<bool> readable_;
    std::vector<bool> exact_;
    // Filled at first occurrences, as are the other tables by slot; go through `slotOfPosition_`
    // before reading them by input position.
    std::vector<std::size_t> laneOf_;
    std::vector<bool> selfOverlap_;
    // Null where no speaker is known or could be borrowed.
    std::vector<const std::string*> resolved_;  // ids the parts hold
    std::vector<std::size_t> groupOf_;          // reaction group of a part, or noGroup
    std::vector<std::vector<Slot>> lanes_;
    std::unordered_map<std::string, std::size_t> lanesOfSource_;  // lookups only
    std::vector<const ConversationInterval*> intervals_;          // the well-formed ones
    std::unordered_set<std::string> untrusted_;                   // sources with a malformed interval
    // Set only while `makeAllTurns` runs, null otherwise.
    const TemporalIndex<const ConversationInterval*>* intervalIndex_ = nullptr;
    const TemporalIndex<Slot>* partIndex_ = nullptr;
    const TemporalIndex<std::size_t>* windowIndex_ = nullptr;
    std::vector<HostWindow> windows_;
    // Indexes into `windows_`, taken once that list is complete.
    std::vector<std::size_t> usableWindows_;
    // Each group is non-empty and in lane order, so its front and back give its first and last
    // part.
    std::vector<std::vector<Slot>> groups_;
    std::vector<ConversationTurnRef> turns_;
};

}  // namespace conversation_assembly_detail

Result assemble(const std::vector<ConversationPartRef>& parts, const std::vector<ConversationInterval>& intervals) {
    // The temporary borrows both arguments until the end of this statement. The result shares the
    // part objects with the input list and keeps no pointer to the intervals, so both vectors may
    // go afterwards.
    return conversation_assembly_detail::Assembly(parts, intervals).run();
}

}  // namespace orvane::TranscriptConversation
