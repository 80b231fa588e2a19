/*
 * Checks that a conversation regroups the reading blocks without losing, repeating or altering
 * one, and that chapters run forward through the final, readable text. checkConversation first
 * proves that span and turn ids are unique, then matches spans to blocks, then walks the turns to
 * record an owner for each span, and last compares the paragraphs with those owners. Each stage
 * leans on what the earlier ones proved, so their order matters, and it also decides which
 * sentence is reported when several rules are broken. checkChapters stands apart and shares only
 * the selection check it is handed.
 */
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferences.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferencesDetail.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentSchema.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace transcript_references_detail {

// Whether the span's attribution prints as what the block attributes: a
// speaker turn is an assignment to its speaker.
bool attributesLikeBlock(const JSValue* attribution, const JSValue& block) {
    if (!JSValue::isText(block["kind"], "speaker-turn"))
        return JSValue::bothAbsentOrPrintAlike(attribution, block["attribution"]);
    // Prints as {"status":"assigned"} with the block's speaker, if any, after it.
    const JSObject* object = JSValue::objectOf(attribution);
    const JSValue* speaker = block["speaker"];
    // An extra member would print as well, so the count must be exact. It also guarantees that
    // keys[0] exists, and keys[1] when the block has a speaker.
    if (!object || object->count() != (speaker ? 2u : 1u)) return false;
    const std::vector<std::string>& keys = object->keys();
    const JSValue& status = object->values()[0];
    // Member order counts because it shows in the print: an attribution with speaker first and
    // status second does not match.
    if (keys[0] != "status" || !status.string() || *status.string() != "assigned") return false;
    return !speaker || (keys[1] == "speaker" && JSValue::printsAlike(object->values()[1], *speaker));
}

using TurnMap = std::unordered_map<std::string_view, const JSValue*>;

// Every span keeps the text, timing and attribution of its block.
void checkSpansMatchBlocks(const JSValue::Array& spans, const JSValue::Array& blocks, std::size_t spanCount,
                           const TranscriptDocumentReferences::SelectionCheck& checkSelection,
                           const TranscriptDocumentReferences::AttributionCheck& checkAttribution) {
    // The spans are made in block order: when each block has the id of the
    // span at its place, the (unique) span ids make the block ids unique,
    // and each span's block is the one at its place.
    bool inBlockOrder = blocks.size() == spans.size();
    // The loop ends at the first id that differs, and one difference sends the whole check to the
    // map below.
    for (std::size_t position = 0; inBlockOrder && position < blocks.size(); ++position) {
        inBlockOrder = *blocks[position]["id"]->string() == *spans[position]["id"]->string();
    }
    std::unordered_map<std::string_view, const JSValue*> blockMap;
    if (!inBlockOrder) {
        blockMap.reserve(blocks.size());
        for (const JSValue& block : blocks) blockMap[*block["id"]->string()] = &block;
        // Equal counts prove the two id sets equal only together with the lookup of each span
        // below. Spans a, b against blocks a, c pass here with 2 and 2, and b then finds no block;
        // blocks a, b, c against spans a, b fail here with 3 against 2.
        if (blockMap.size() != spanCount) fail("Conversation must preserve every evidence span.");
    }

    for (std::size_t position = 0; position < spans.size(); ++position) {
        const JSValue& span = spans[position];
        // Both local checks run before the block comparison, so a span with a missing passage or
        // an unknown speaker is reported as that and not as changed evidence.
        checkSelection(*span["text"]);
        checkAttribution(*span["attribution"]);
        const JSValue* matched = nullptr;
        if (inBlockOrder) {
            matched = &blocks[position];
        } else if (const auto found = blockMap.find(*span["id"]->string()); found != blockMap.end()) {
            matched = found->second;
        }
        if (!matched) fail("Conversation cannot change its evidence text, timing or attribution.");
        const JSValue& block = *matched;
        if (!JSValue::bothAbsentOrPrintAlike(span["text"], block["text"]) ||
            !JSValue::bothAbsentOrPrintAlike(span["meetingRange"], block["meetingRange"]) ||
            !attributesLikeBlock(span["attribution"], block)) {
            fail("Conversation cannot change its evidence text, timing or attribution.");
        }
    }
}

// A span id's position: ids mostly follow one another, so the place after
// the last one found is tried first (span ids are unique).
class SpanPositions {
public:
    SpanPositions(const JSValue::Array& spans, const std::unordered_map<std::string_view, std::size_t>& spanMap)
        : spans_(spans), spanMap_(spanMap) {}

    // The shortcut and the map give the same answer because ids are unique. With spans a, b, c, d,
    // asking for a and b moves the cursor to 2; asking for d then goes through the map, returns 3
    // and leaves the cursor at 4, past the end, so the next id uses the map again. An unknown id
    // leaves the cursor where it was.
    std::optional<std::size_t> of(const std::string& id) {
        if (cursor_ < spans_.size() && *spans_[cursor_]["id"]->string() == id) return cursor_++;
        const auto found = spanMap_.find(id);
        if (found == spanMap_.end()) return std::nullopt;
        cursor_ = found->second + 1;
        return found->second;
    }

private:
    // Both are held by reference, so the span array and the map must outlive this object.
    const JSValue::Array& spans_;
    const std::unordered_map<std::string_view, std::size_t>& spanMap_;
    std::size_t cursor_ = 0;
};

// An aside names another turn, a main contribution; no other turn names one.
void checkAside(const JSValue& turn, const std::string& turnId, const TurnMap& turnMap) {
    const std::string* target = turn.stringMember("asideOf");
    if (JSValue::isText(turn["role"], "aside")) {
        const auto targetTurn = target ? turnMap.find(*target) : turnMap.end();
        // A turn that names itself is caught here, before its role is looked at, so it gets this
        // sentence and not the next one.
        if (!target || targetTurn == turnMap.end() || *target == turnId)
            fail("Invalid conversation aside relationship.");
        // Since the target must be a contribution, an aside to an aside is refused and asides
        // never form chains.
        if (!JSValue::isText((*targetTurn->second)["role"], "contribution"))
            fail("An aside must refer to a main contribution.");
    } else if (target) {
        fail("Invalid conversation aside relationship.");
    }
}

// The turn's spans belong to it alone; a context speaker needs a supported
// span of that speaker and no supported span of another.
void checkTurnSpans(const JSValue& turn, const std::string& turnId, const JSValue* contextSpeaker,
                    const JSValue::Array& spans, SpanPositions& positions, std::vector<const std::string*>& owner,
                    std::size_t& assigned) {
    // Made only for a span whose speaker is not a copy of the context's.
    std::optional<std::string> contextKey;
    bool anchored = false;
    for (const JSValue& spanId : *turn["spanIds"]->array()) {
        const std::optional<std::size_t> span = positions.of(*spanId.string());
        // An owner already set means the span was claimed before, by an earlier turn or by this
        // one, so an id listed twice in one turn fails too.
        if (!span || owner[*span]) fail("Conversation spans must belong to exactly one turn.");
        owner[*span] = &turnId;
        // Each span can be claimed once at most, which lets the caller compare this plain count
        // with the number of spans.
        ++assigned;
        if (!contextSpeaker) continue;
        const JSValue& spanValue = spans[*span];
        const JSValue& attribution = *spanValue["attribution"];
        const bool supported = JSValue::isText(attribution["status"], "assigned");
        const JSValue* corrected = spanValue["corrected"];
        // An unsupported span may sit under a context speaker, but not when it is marked as
        // corrected: the context would then hide a deliberate statement of doubt.
        if (!supported && corrected && corrected->boolean() == true) {
            fail("Conversation context cannot override an explicit uncertain correction.");
        }
        if (supported) {
            const JSValue& speaker = *attribution["speaker"];
            // Speakers that share their values have equal keys, so building the key text is
            // skipped. Others are compared by diarization, trackId and localId alone, and a
            // difference in another member does not matter.
            const bool copied = speaker.object() && contextSpeaker->object() &&
                                speaker.object()->sharesValuesWith(*contextSpeaker->object());
            if (!copied) {
                if (!contextKey) contextKey = TranscriptDocumentReferences::speakerKey(*contextSpeaker);
                if (TranscriptDocumentReferences::speakerKey(speaker) != *contextKey) {
                    fail("Conversation context cannot combine different supported speakers.");
                }
            }
            anchored = true;
        }
    }
    // Unsupported spans do not anchor: a turn with a context speaker and only ambiguous spans
    // fails, as does one without spans.
    if (contextSpeaker && !anchored) fail("Conversation context requires a supported speaker anchor.");
}

// Each paragraph shows spans of its own turn, and every span is shown once.
void checkParagraphs(const JSValue& conversation, const TurnMap& turnMap, SpanPositions& positions,
                     const std::vector<const std::string*>& owner, std::size_t spanCount) {
    std::vector<bool> displayed(owner.size(), false);
    std::unordered_set<std::string_view> seenParagraphs;
    seenParagraphs.reserve(conversation["paragraphs"]->array()->size());
    std::size_t shown = 0;
    for (const JSValue& paragraph : *conversation["paragraphs"]->array()) {
        const std::string& turnId = *paragraph["turnId"]->string();
        if (turnMap.count(turnId) == 0 || !seenParagraphs.insert(*paragraph["id"]->string()).second) {
            fail("Invalid conversation paragraph identity.");
        }
        for (const JSValue& spanId : *paragraph["spanIds"]->array()) {
            const std::optional<std::size_t> span = positions.of(*spanId.string());
            const std::string* holder = span ? owner[*span] : nullptr;
            // The owner is compared by text, since the paragraph holds its own copy of the turn
            // id. The null test comes first and also covers an unknown id, so the position is read
            // only when there is one.
            if (!holder || *holder != turnId || displayed[*span]) {
                fail("Conversation paragraph does not match its turn.");
            }
            displayed[*span] = true;
            ++shown;
        }
    }
    // No span is counted twice, so a smaller count means that at least one was left out.
    if (shown < spanCount) fail("Conversation contains undisplayed spans.");
}

}  // namespace transcript_references_detail

void TranscriptDocumentReferences::checkConversation(const JSValue& conversation, const JSValue::Array& blocks,
                                                     const SelectionCheck& checkSelection,
                                                     const SpeakerCheck& checkSpeaker,
                                                     const AttributionCheck& checkAttribution) {
    using namespace transcript_references_detail;
    const JSValue::Array& spans = *conversation["spans"]->array();
    const JSValue::Array& turns = *conversation["turns"]->array();
    // Spans by id to their position: once ids are known unique, what each
    // span is owned by and whether it is shown are kept by position.
    std::unordered_map<std::string_view, std::size_t> spanMap;
    // The keys of both maps are views of id texts inside the conversation, which must stay
    // unchanged while they are in use.
    TurnMap turnMap;
    spanMap.reserve(spans.size());
    turnMap.reserve(turns.size());
    for (std::size_t position = 0; position < spans.size(); ++position) {
        spanMap[*spans[position]["id"]->string()] = position;
    }
    for (const JSValue& turn : turns) turnMap[*turn["id"]->string()] = &turn;
    // A repeated id overwrites its entry and leaves the map smaller: ids a, b, a give 2 entries
    // for 3 spans. This must come before the block comparison and the position finder, which both
    // assume unique span ids.
    if (spanMap.size() < spans.size() || turnMap.size() < turns.size()) fail("Duplicate conversation identity.");

    checkSpansMatchBlocks(spans, blocks, spanMap.size(), checkSelection, checkAttribution);

    // One finder serves turns and paragraphs. Its cursor is not reset in between, which costs at
    // most a map lookup for the first paragraph span.
    SpanPositions positions(spans, spanMap);
    // The turn owning each span (none yet).
    std::vector<const std::string*> owner(spans.size(), nullptr);
    std::size_t assigned = 0;
    for (const JSValue& turn : turns) {
        const std::string& turnId = *turn["id"]->string();
        const JSValue* contextSpeaker = turn["contextSpeaker"];
        if (contextSpeaker) checkSpeaker(*contextSpeaker);
        // The turn map is already complete here, so an aside may name a turn that comes later.
        checkAside(turn, turnId, turnMap);
        checkTurnSpans(turn, turnId, contextSpeaker, spans, positions, owner, assigned);
    }
    if (assigned < spanMap.size()) fail("Conversation contains unassigned spans.");

    checkParagraphs(conversation, turnMap, positions, owner, spanMap.size());
}

void TranscriptDocumentReferences::checkChapters(const JSValue& document, const JSValue::Array& segments,
                                                 const SelectionCheck& checkSelection) {
    using namespace transcript_references_detail;
    const JSValue* entry = document["chapters"];
    if (!entry || entry->isNull()) return;
    const JSValue* annotation = (*entry)["value"];
    if (!annotation) return;

    // Final segments with text beyond white space, in reading order.
    std::unordered_map<std::string, std::int64_t> readableIndex;
    // Positions count readable segments only. With a final "Hi", a segment that is not final and a
    // final "Bye", the positions are 0 and 1 and the lengths 2 and 3, so a chapter may pass from
    // the first to the last as neighbours.
    std::vector<std::int64_t> readableLengths;
    for (const JSValue& segment : segments) {
        if (!segment.object() || !JSValue::isText(segment["finality"], "final")) continue;
        const JSValue* text = segment["text"];
        if (!text || !text->string() || JSText::trimView(*text->string()).empty()) continue;
        readableIndex[TranscriptDocumentSchema::addressKey(segment)] =
            static_cast<std::int64_t>(readableLengths.size());
        // The length is that of the untrimmed text, so trailing white space counts towards the end
        // a passage must reach before the next segment may follow.
        readableLengths.push_back(JSText::length(*text->string()));
    }

    // Position -1 lies before every segment, so the first chapter may begin anywhere.
    std::int64_t carriedPosition = -1;
    double carriedEnd = 0;
    for (const JSValue& chapter : *(*annotation)["chapters"]->array()) {
        const JSValue& text = *chapter["text"];
        checkSelection(text);
        bool first = true;
        std::int64_t previousPosition = 0;
        double previousEnd = 0;
        for (const JSValue& passage : *text["passages"]->array()) {
            const auto found = readableIndex.find(TranscriptDocumentSchema::addressKey(passage));
            if (found == readableIndex.end()) fail("Chapter text must select finalized readable passages.");
            const std::int64_t position = found->second;
            const JSValue& range = *passage["textRange"];
            const double start = *range["start"]->number();
            const double end = *range["end"]->number();
            if (first) {
                // Gaps between chapters are allowed, overlaps are not. After a chapter that ends
                // at offset 5 of position 2, the next may start there at 5 or later, or in a later
                // segment, but not at 4.
                if (position < carriedPosition || (position == carriedPosition && start < carriedEnd)) {
                    fail("Chapter text ranges must be chronological and nonoverlapping.");
                }
            } else {
                const bool sameSegment = position == previousPosition && start == previousEnd;
                // Inside a chapter nothing may be skipped. If segment 0 has length 10, a passage
                // over 4 to 10 may be followed by segment 1 from 0; one that stops at 9 may not.
                const bool nextSegment = position == previousPosition + 1 && start == 0 &&
                                         previousEnd == static_cast<double>(readableLengths[previousPosition]);
                if (!sameSegment && !nextSegment) fail("Chapter passages must be contiguous and ordered.");
            }
            first = false;
            previousPosition = position;
            previousEnd = end;
        }
        // A chapter without passages leaves the carried end as it was, so the next is still
        // measured against the last one that had text.
        if (!first) {
            carriedPosition = previousPosition;
            carriedEnd = previousEnd;
        }
    }

    // Unsectioned selections get the local check only; their order and any overlap with chapters
    // are not examined.
    for (const JSValue& selection : *(*annotation)["unsectioned"]->array()) checkSelection(selection);
}

}  // namespace orvane
