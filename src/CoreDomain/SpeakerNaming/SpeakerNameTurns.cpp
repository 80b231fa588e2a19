/*
 * Turns stored speaker results and transcript pieces into the turns used for speaker naming. One
 * entry point flattens completed results into acoustic intervals; the other assembles the
 * conversation with such intervals, maps its parts back to pieces by source and segment id, then
 * cuts, deduplicates, sorts and folds them. Turns are shared and constant, so growing one means
 * building a new turn and replacing the old reference. The sort has to come before the folding,
 * which looks only at the previous turn on the same source.
 */
#include "CoreDomain/SpeakerNaming/SpeakerNameTurns.hpp"

#include <algorithm>
#include <unordered_set>

#include "CoreDomain/TranscriptConversation/TranscriptConversation.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerIdentity.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::SpeakerNameSuggestions {
namespace turns_detail {

// The turn's (source, segment id) pairs, each text after its length: two
// turns with the same key hold the same passages, and no two lists share one.
std::string pieceListKey(const Turn& turn) {
    // A source "mic" with segment id "s1" gives "3:mic2:s1". Without the lengths, "ab" with "c"
    // and "a" with "bc" would both give "abc".
    std::string key;
    for (const Piece& piece : turn.pieces()) {
        for (const std::string* text : {&piece.passage.source, &piece.passage.segmentId}) {
            key.append(std::to_string(text->size())).push_back(':');
            key.append(*text);
        }
    }
    return key;
}

// The rest is appended without sorting, so the caller must pass the earlier turn first.
TurnRef joined(const Turn& first, const std::vector<Piece>& rest) {
    std::vector<Piece> pieces = first.pieces();
    pieces.insert(pieces.end(), rest.begin(), rest.end());
    return std::make_shared<const Turn>(std::move(pieces));
}

// buildTurns starts a new turn at such a piece, so words spoken before it are not merged into the
// address.
bool unattributedAddress(const Piece& piece) { return piece.known.empty() && !cues(piece.passage.text).empty(); }

// A short unattributed lead-in F that the attributed turn T takes in.
bool absorbs(const Turn& t, const Turn* f) {
    if (!t.speakerId() || !f || f->speakerId()) return false;
    // A piece with any known entry blocks the fold, even though the turn as a whole has no speaker
    // id.
    for (const Piece& piece : f->pieces()) {
        if (!piece.known.empty()) return false;
    }
    // The limits apply to the lead-in and to the joined turn. A lead-in from 1,000 to 9,000 ms
    // just meets the 8 s limit, and the turn taking it in may then end at 61,000 ms at the latest.
    return f->endMs() <= t.startMs() && f->endMs() - f->startMs() <= 8'000 && cues(f->text()).empty() &&
           withinEvidenceBounds(*f, t.pieces().front()) && t.endMs() - f->startMs() <= 60'000 &&
           f->pieces().size() + t.pieces().size() <= 12 && f->textLength() + t.textLength() + 1 <= 4'000;
}

}  // namespace turns_detail

using namespace turns_detail;

std::vector<ConversationInterval> acousticIntervals(const std::vector<JSValue>& results) {
    std::vector<ConversationInterval> out;
    // Tens of thousands of intervals: the list is sized once, not regrown.
    std::size_t count = 0;
    for (const JSValue& result : results) {
        const JSValue* intervals = result.object() ? result["intervals"] : nullptr;
        if (intervals && intervals->array()) count += intervals->array()->size();
    }
    out.reserve(count);
    for (const JSValue& result : results) {
        // Past this test the first track and its source are read unchecked, so a completed result
        // must carry them.
        const JSValue* status = result.object() ? result["status"] : nullptr;
        if (!status || !status->string() || *status->string() != "completed") continue;
        const std::vector<SpeakerIdentity> identities = SpeakerIdentity::identities(result);
        const JSValue* tracks = (*result["input"])["tracks"];
        const std::string source = *(*tracks->array()->front()["source"]).string();
        const JSValue* intervals = result["intervals"];
        if (!intervals || !intervals->array()) continue;
        for (const JSValue& interval : *intervals->array()) {
            ConversationInterval made{std::nullopt, source, *interval["startMs"]->number(),
                                      *interval["endMs"]->number(), std::nullopt};
            const JSValue* speaker = interval["speakerId"];
            if (speaker && speaker->string()) {
                // An interval whose speaker matches no identity is still added, just without a
                // speaker id.
                const auto match = std::find_if(
                    identities.begin(), identities.end(),
                    [&](const SpeakerIdentity& identity) { return identity.providerSpeakerId == *speaker->string(); });
                if (match != identities.end()) made.speakerId = match->id;
            }
            out.push_back(std::move(made));
        }
    }
    return out;
}

std::vector<TurnRef> buildTurns(const std::vector<Piece>& pieces, const Input& input,
                                const std::unordered_map<std::string, SpeakerAnnotation>& annotationsByKey) {
    const std::vector<ConversationPartRef> parts = TranscriptConversation::parts(input.segments, &annotationsByKey);
    const TranscriptConversation::Result conversation =
        TranscriptConversation::assemble(parts, input.acousticIntervals);

    std::unordered_map<std::string, const Piece*> byKey;
    // The map points into `pieces`, and a later piece with the same key replaces an earlier one.
    // The key must be spelled exactly as for the parts below, or no piece is found.
    for (const Piece& piece : pieces) byKey[piece.passage.source + ":" + piece.passage.segmentId] = &piece;

    std::vector<TurnRef> kept;
    std::unordered_set<std::string> seenKeys;
    for (const ConversationTurnRef& conversationTurn : conversation.turns) {
        std::vector<std::string> keys;
        std::vector<const Piece*> members;
        for (const ConversationPartRef& part : conversationTurn->parts) {
            std::string key = part->source + ":" + part->segmentId;
            // Several parts may come from one passage; its piece must enter the turn once only.
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
            const auto found = byKey.find(key);
            keys.push_back(std::move(key));
            if (found != byKey.end()) members.push_back(found->second);
        }
        std::stable_sort(members.begin(), members.end(),
                         [](const Piece* a, const Piece* b) { return a->passage.startMs < b->passage.startMs; });

        std::vector<TurnRef> local;
        for (const Piece* piece : members) {
            const Turn* last = local.empty() ? nullptr : local.back().get();
            // An unattributed turn that holds a cue is closed to further pieces. Unattributed
            // pieces A, B and C, of which only B has a cue, give three turns: B starts its own,
            // and C may not join it.
            if (last && withinEvidenceBounds(*last, *piece) && !unattributedAddress(*piece) &&
                (last->speakerId() || cues(last->text()).empty())) {
                // The new turn is complete before the assignment releases the old one, so `last`
                // stays valid while it is read.
                local.back() = joined(*last, {*piece});
            } else {
                local.push_back(std::make_shared<const Turn>(std::vector<Piece>{*piece}));
            }
        }
        for (TurnRef& turn : local) {
            if (seenKeys.insert(pieceListKey(*turn)).second) kept.push_back(std::move(turn));
        }
    }

    std::stable_sort(kept.begin(), kept.end(), [](const TurnRef& a, const TurnRef& b) {
        if (a->startMs() != b->startMs()) return a->startMs() < b->startMs();
        return a->endMs() < b->endMs();
    });

    // Lead-ins: the last turn seen on each source may be taken in by the next.
    std::unordered_map<std::string, const Turn*> lastOnSource;
    // Raw pointers serve as identities here; `kept` owns the turns until the function returns, so
    // no address is reused.
    std::unordered_set<const Turn*> folded;
    std::vector<TurnRef> output;
    output.reserve(kept.size());
    for (const TurnRef& turn : kept) {
        const auto previous = lastOnSource.find(turn->source());
        const Turn* leadIn = previous == lastOnSource.end() ? nullptr : previous->second;
        if (absorbs(*turn, leadIn)) {
            folded.insert(leadIn);
            output.push_back(joined(*leadIn, turn->pieces()));
        } else {
            output.push_back(turn);
        }
        // The turn itself is remembered, not its joined form. Folds therefore do not chain: a turn
        // that absorbs has a speaker and can never be a lead-in.
        lastOnSource[turn->source()] = turn.get();
    }
    // A lead-in was already output on its own before the next turn took it in, so it is removed
    // now. The joined turn is a new object and stays.
    std::erase_if(output, [&](const TurnRef& turn) { return folded.contains(turn.get()); });
    return output;
}

}  // namespace orvane::SpeakerNameSuggestions
