/*
 * Projects the blocks of an assembled transcript into a conversation of spans, turns and
 * paragraphs that refer to each other by id. projection() ties each block to its segment, makes a
 * ConversationPart of it, lets TranscriptConversation group the parts in time order, and then
 * writes out the result. A block's position in the input is the thread through all steps: it
 * indexes the evidence list, travels in the part's tag, and comes back in the turns and
 * paragraphs. The speaker map is filled while the parts are made and read during the assembly.
 * Large intermediates are dropped as soon as the next step can do without them, so the order of
 * the steps also limits the memory held at once.
 */
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "CoreDomain/TranscriptConversation/TranscriptConversation.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilderDetail.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferencesDetail.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentSchema.hpp"
#include "CoreJS/JSMember.hpp"
#include "CoreJS/JSSort.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::TranscriptDocumentBuilder {

using namespace transcript_builder_detail;

namespace {

// One speaker of the conversation: [diarization id, trackId, localId]. Not
// the reference checks' speaker key, which holds the whole diarization
// reference: two references that differ only in the digest stay one speaker
// here.
std::string conversationSpeakerKey(const JSValue& speaker) {
    // A speaker with diarization id "d1", trackId "t1" and localId "s1" gives ["d1","t1","s1"].
    // The quotes and commas of the printed values keep neighbouring members from running together.
    std::string key = "[";
    const char* separator = "";
    for (const JSValue* value :
         {JSValue::memberOf(speaker["diarization"], "id"), speaker["trackId"], speaker["localId"]}) {
        key += separator;
        separator = ",";
        TranscriptDocumentSchema::appendCompact(key, value);
    }
    key += ']';
    return key;
}

// The span's attribution is made from the block only when the span is: held
// here for every block, it would stay through the assembly for nothing.
struct BlockEvidence {
    // Points into the caller's blocks, which must stay in place until the spans have been made.
    const JSValue* block = nullptr;
    std::shared_ptr<ConversationPart> part;
    std::size_t segment = 0;  // the position its key names
    // Stays 0 until rankByTime() has seen all blocks.
    std::int64_t rank = 0;    // of the segment in time order
    // What the block's span shows, kept here so the part can go before the spans are made.
    std::string_view timingOrigin;
    bool corrected = false;
};

// A block's attribution as its span shows it: a speaker turn is assigned to
// its speaker; any other block gives its own, or none.
JSValue attributionOf(const JSValue& block) {
    if (JSValue::isText(block["kind"], "speaker-turn")) {
        // Member by member: a literal would copy the speaker twice.
        JSObject assigned;
        assigned.set("status", JSValue("assigned"));
        if (const JSValue* speaker = block["speaker"]) assigned.set("speaker", *speaker);
        return JSValue(std::move(assigned));
    }
    const JSValue* given = block["attribution"];
    return given ? *given : JSValue(nullptr);
}

// Finds each block's segment by its first passage's key. Keys view the key
// list, which outlives every map here. A key names the position of the last
// segment that has it.
class SegmentIndex {
public:
    // The key list is held by reference and needs one key for each segment, at the same position;
    // it must not change while the index lives.
    SegmentIndex(const std::vector<std::string_view>& keys, const JSValue::Array& segments)
        : keys_(keys), segmentCount_(segments.size()) {
        segmentOf_.reserve(segments.size());
        segmentOrder_.reserve(segments.size());
        for (std::size_t position = 0; position < segments.size(); ++position) {
            const std::string_view key = keys_[position];
            // The second value is true only for a key not seen before. Keys A, B, A thus give the
            // order A, B, while A names position 2 and distinctKeys_ becomes false.
            if (segmentOf_.insert_or_assign(key, position).second) segmentOrder_.push_back(key);
        }
        distinctKeys_ = segmentOrder_.size() == segments.size();
    }

    // With every key its own, the key at a position names that position: the
    // blocks follow the segments, so a block's segment is first looked for
    // just after the previous block's.
    std::optional<std::size_t> segmentNamed(const JSValue& passage) {
        // The buffer is a member so that its memory is used again from one lookup to the next.
        passageKey_.clear();
        TranscriptDocumentSchema::appendAddressKey(passageKey_, passage);
        if (distinctKeys_) {
            // Two positions are tried: the previous block's segment, for a segment cut into
            // several blocks, and the one after it. With the cursor at 4 these are 4 and 5. With
            // repeated keys a guess could stop at an earlier position than the one the key names,
            // so the map alone decides then.
            for (std::size_t guess = cursor_; guess < segmentCount_ && guess < cursor_ + 2; ++guess) {
                if (keys_[guess] == passageKey_) {
                    cursor_ = guess;
                    return guess;
                }
            }
        }
        const auto found = segmentOf_.find(passageKey_);
        if (found == segmentOf_.end()) return std::nullopt;
        // The cursor follows a jump too, so the blocks after it are again found by guessing.
        cursor_ = found->second;
        return found->second;
    }

    // Only segments' keys are looked up in these: a passage of no segment is left out.
    void addKeyOf(std::unordered_set<std::string_view>& into, const JSValue& passage) const {
        if (const auto found = segmentOf_.find(TranscriptDocumentSchema::addressKey(passage));
            found != segmentOf_.end())
            into.insert(found->first);
    }

    std::string_view keyAt(std::size_t position) const { return keys_[position]; }
    const std::vector<std::string_view>& segmentOrder() const { return segmentOrder_; }
    bool distinctKeys() const { return distinctKeys_; }
    // Throws for an unknown key, so it is meant for keys taken from segmentOrder().
    std::size_t positionOf(std::string_view key) const { return segmentOf_.at(key); }

private:
    const std::vector<std::string_view>& keys_;
    std::size_t segmentCount_;
    std::unordered_map<std::string_view, std::size_t> segmentOf_;
    std::vector<std::string_view> segmentOrder_;
    bool distinctKeys_ = false;
    std::size_t cursor_ = 0;
    std::string passageKey_;
};

// What every block's part is made from, besides the block itself.
struct PartSources {
    const JSValue::Array& segments;
    const JSValue::Array& tracks;
    const std::unordered_map<std::string, std::string>& timingOrigins;
    // Keys of the segments that hold the first passage of a chapter.
    std::unordered_set<std::string_view> chapterStarts;
    // Keys of the segments named by an assignment with a correction.
    std::unordered_set<std::string_view> editedKeys;
};

// Reads the chapters and speaker assignments already present in the assembled document. Members
// that are missing there leave the sets empty, so no block starts a chapter or counts as
// corrected.
PartSources partSources(const JSValue& assembled, const JSValue::Array& segments, const JSValue::Array& tracks,
                        const std::unordered_map<std::string, std::string>& timingOrigins, const SegmentIndex& index) {
    PartSources sources{segments, tracks, timingOrigins, {}, {}};
    for (const JSValue& chapter :
         JSValue::arrayOrEmpty(JSValue::memberOf(JSValue::memberOf(assembled["chapters"], "value"), "chapters"))) {
        const JSValue::Array& passages = JSValue::arrayOrEmpty(JSValue::memberOf(chapter["text"], "passages"));
        if (!passages.empty()) index.addKeyOf(sources.chapterStarts, passages.front());
    }
    for (const JSValue& assignment :
         JSValue::arrayOrEmpty(JSValue::memberOf(JSValue::memberOf(assembled["speakers"], "value"), "assignments"))) {
        if (!assignment.object() || !truthy(assignment["correction"])) continue;
        // A correction marks every passage of its assignment, whereas a chapter is marked only at
        // its first passage.
        for (const JSValue& passage : JSValue::arrayOrEmpty(JSValue::memberOf(assignment["text"], "passages")))
            index.addKeyOf(sources.editedKeys, passage);
    }
    return sources;
}

// The segment's own source, or that of the passage's track.
const JSValue* sourceOf(const JSValue& segment, const JSValue& first, const JSValue::Array& tracks) {
    const JSValue* legacy = segment["legacyIdentity"];
    // The source is returned even if it is not a text; the caller refuses that. The tracks are
    // asked only when this member is absent.
    if (legacy && !legacy->isNull() && (*legacy)["source"]) return (*legacy)["source"];
    for (const JSValue& track : tracks) {
        // The first track with the id decides, even when it has no source.
        if (JSValue::bothAbsentOrEqual(track["id"], first["trackId"])) return track["source"];
    }
    return nullptr;
}

// The status and speaker attributionOf() gives the span, read in place; a
// known speaker is remembered for the turns' context.
void attributeSpeaker(ConversationPart& part, const JSValue& block,
                      std::unordered_map<std::string, JSValue>& speakers) {
    const bool speakerTurn = JSValue::isText(block["kind"], "speaker-turn");
    const JSValue* given = speakerTurn ? nullptr : block["attribution"];
    const JSValue* status = JSValue::memberOf(given, "status");
    if (speakerTurn || JSValue::isText(status, "assigned")) {
        // Past the test above, a block that is no speaker turn has the status "assigned", so given
        // is not null here.
        const JSValue* speaker = speakerTurn ? block["speaker"] : (*given)["speaker"];
        if (speaker) {
            std::string speakerKey = conversationSpeakerKey(*speaker);
            // For one key the last block's reference stays, so of references that share a key but
            // differ elsewhere, the turns show the latest.
            speakers.insert_or_assign(speakerKey, *speaker);
            part.speakerId = std::move(speakerKey);
        } else {
            // No reference: the all-null key, with no speaker to show for it.
            std::string speakerKey = conversationSpeakerKey(JSValue(nullptr));
            // An earlier reference whose three members all print as null would have the same key;
            // without this its speaker would be shown for a block that names none.
            speakers.erase(speakerKey);
            part.speakerId = std::move(speakerKey);
        }
        part.speakerStatus = SpeakerStatus::known;
    } else {
        // speakerId is left unset here, so only a known speaker gives the part an id.
        part.speakerStatus = JSValue::isText(status, "overlap") ? SpeakerStatus::overlap : SpeakerStatus::unknown;
    }
}

// Makes the part for one block from its first passage; further passages are not read. A block
// without passages, or whose segment, source, text, segment id or times are missing, makes the
// whole projection fail instead of being skipped.
BlockEvidence blockEvidence(const JSValue& block, std::size_t index, SegmentIndex& segmentIndex,
                            const PartSources& sources, std::unordered_map<std::string, JSValue>& speakers) {
    const JSValue::Array& passages = JSValue::arrayOrEmpty(JSValue::memberOf(block["text"], "passages"));
    if (passages.empty()) invalid();
    const JSValue& first = passages.front();
    const std::optional<std::size_t> named = segmentIndex.segmentNamed(first);
    if (!named) invalid();
    const std::string_view key = segmentIndex.keyAt(*named);
    const JSValue& segment = sources.segments[*named];

    const JSValue* source = sourceOf(segment, first, sources.tracks);
    if (!source || !source->string()) invalid();

    const JSValue* text = segment["text"];
    if (!text || !text->string()) invalid();
    auto part = std::make_shared<ConversationPart>();
    // The part holds the units of the whole segment, not just the block's piece: start and end are
    // positions in them.
    part->units = JSText::units(*text->string());
    const JSValue* range = first["textRange"];
    part->start = wholeNumber(JSValue::memberOf(range, "start"));
    part->end = wholeNumber(JSValue::memberOf(range, "end"));
    // For a text of 12 units, 0 to 12 is the whole segment and 0 to 7 is not. This matters for the
    // timing, because a segment's alignment says nothing about where a piece of it begins or ends.
    const bool whole = part->start == 0 && part->end == static_cast<std::int64_t>(part->units.size());

    const JSValue* id = block["id"];
    // A literal or a value of the map, which outlives the spans.
    std::string_view origin = "passage";
    if (whole && JSValue::isText(segment["timingQuality"], "speech-aligned")) {
        origin = "measured";
    } else if (id && id->string()) {
        if (const auto entry = sources.timingOrigins.find(*id->string()); entry != sources.timingOrigins.end())
            origin = entry->second;
    }

    attributeSpeaker(*part, block, speakers);

    const JSValue* segmentId = segment["id"];
    const JSValue* trackId = first["trackId"];
    const JSValue* meetingRange = block["meetingRange"];
    const JSValue* startMs = JSValue::memberOf(meetingRange, "startMs");
    const JSValue* endMs = JSValue::memberOf(meetingRange, "endMs");
    // All of these are checked before any is read below. The track id is optional and is filled
    // only when it is a text.
    if (!segmentId || !segmentId->string() || !startMs || !startMs->number() || !endMs || !endMs->number()) invalid();
    part->source = *source->string();
    part->segmentId = *segmentId->string();
    part->isFinal = true;
    if (trackId && trackId->string()) part->trackId = *trackId->string();
    part->startMs = *startMs->number();
    part->endMs = *endMs->number();
    part->timingOrigin = std::string(origin);
    part->speakerEdited = sources.editedKeys.contains(key);
    // A segment cut at 20 into two blocks has one key for both. Asking for start 0 lets only the
    // first of them open the chapter.
    part->startsChapter = sources.chapterStarts.contains(key) && part->start == 0;
    // blocksOf() turns the tag back into the block's position, the only way from an assembled part
    // to its block.
    part->tag = static_cast<std::int64_t>(index);
    // Read before the part is moved: the moved-from pointer is null, so it could not be read
    // inside the braces below.
    const bool corrected = part->speakerEdited;
    return BlockEvidence{&block, std::move(part), *named, 0, origin, corrected};
}

// Segments in time order; equal or incomparable times keep their order.
// Ranks are kept by the position a key names: one per key.
void rankByTime(std::vector<BlockEvidence>& evidence, const SegmentIndex& index, const JSValue::Array& segments) {
    struct Timed {
        std::size_t segment;
        double startMs;
        double endMs;
    };
    std::vector<Timed> timed;
    timed.reserve(index.segmentOrder().size());
    for (const std::string_view& key : index.segmentOrder()) {
        // With distinct keys the order list runs parallel to the segments, so the count so far is
        // the position and the lookup can be spared.
        const std::size_t position = index.distinctKeys() ? timed.size() : index.positionOf(key);
        const JSValue& segment = segments[position];
        timed.push_back(Timed{
            position, JSValue::numberOf(JSValue::memberOf(segment["meetingRange"], "startMs")).value_or(std::nan("")),
            JSValue::numberOf(JSValue::memberOf(segment["meetingRange"], "endMs")).value_or(std::nan(""))});
    }
    // Sorts by start and, when the starts are equal, by end: 0 to 300 comes before 0 to 500.
    timed = jsSorted(timed, [](const Timed& a, const Timed& b) {
        const double byStart = a.startMs - b.startMs;
        return byStart == 0 ? a.endMs - b.endMs : byStart;
    });
    // Positions that no key names keep 0. No block refers to one, since segmentNamed() returns
    // only the position a key names.
    std::vector<std::int64_t> rankAt(segments.size(), 0);
    for (std::size_t i = 0; i < timed.size(); ++i) rankAt[timed[i].segment] = static_cast<std::int64_t>(i);
    for (BlockEvidence& item : evidence) item.rank = rankAt[item.segment];
}

// The lookups that find each block's segment and its time rank go before the
// assembly, the step that holds the most at once: they are gone on return.
std::vector<BlockEvidence> blocksEvidence(const JSValue& assembled, const JSValue::Array& blocks,
                                          const JSValue::Array& segments, const JSValue::Array& tracks,
                                          const std::unordered_map<std::string, std::string>& timingOrigins,
                                          const std::vector<std::string_view>& segmentKeys,
                                          std::unordered_map<std::string, JSValue>& speakers) {
    std::vector<BlockEvidence> evidence;
    // One entry for each block in the order of the blocks, an order that must not change: later
    // steps use a block's position as the index into this list.
    evidence.reserve(blocks.size());
    SegmentIndex index(segmentKeys, segments);
    const PartSources sources = partSources(assembled, segments, tracks, timingOrigins, index);
    for (std::size_t position = 0; position < blocks.size(); ++position) {
        evidence.push_back(blockEvidence(blocks[position], position, index, sources, speakers));
    }
    // The ranks come last because they need all segments sorted, and each item must already know
    // its segment.
    rankByTime(evidence, index, segments);
    return evidence;
}

// The turns and paragraphs keep only what they show, with their blocks by
// position.
struct Turn {
    // Shared with the turn's paragraphs, which name it.
    JSValue id;
    // Positions in the evidence list, in the order the assembly gave the parts.
    std::vector<std::size_t> blocks;
    // Empty when the turn has no speaker id or when no reference was kept for it.
    std::optional<JSValue> contextSpeaker;
    std::string role;
    std::optional<std::string> asideOf;
    std::string boundaryReason;
};
struct Paragraph {
    std::vector<std::size_t> blocks;
    // Position in the list of shown turns; empty when the paragraph's first part belongs to no
    // turn.
    std::optional<std::size_t> turn;
};

// Orders by the segment's rank, then by the start within the segment: rank 1 start 0, rank 0 start
// 20, rank 0 start 0 come out in reverse. Pointers are sorted, so the evidence list itself keeps
// the order of the blocks.
std::vector<ConversationPartRef> partsInTimeOrder(const std::vector<BlockEvidence>& evidence) {
    std::vector<const BlockEvidence*> ordered;
    ordered.reserve(evidence.size());
    for (const BlockEvidence& item : evidence) ordered.push_back(&item);
    ordered = jsSorted(ordered, [](const BlockEvidence* a, const BlockEvidence* b) -> std::int64_t {
        if (a->rank != b->rank) return a->rank < b->rank ? -1 : 1;
        return a->part->start < b->part->start ? -1 : a->part->start > b->part->start ? 1 : 0;
    });
    std::vector<ConversationPartRef> parts;
    parts.reserve(ordered.size());
    for (const BlockEvidence* item : ordered) parts.push_back(item->part);
    return parts;
}

std::vector<std::size_t> blocksOf(const std::vector<ConversationPartRef>& partsOf) {
    std::vector<std::size_t> blocks;
    blocks.reserve(partsOf.size());
    for (const ConversationPartRef& part : partsOf) blocks.push_back(static_cast<std::size_t>(part->tag));
    return blocks;
}

// The parts and their assembly go before any of the conversation's own
// members are made; the parts are let go on return.
void assembleShown(std::vector<BlockEvidence>& evidence, const std::vector<ConversationInterval>& intervals,
                   const std::unordered_map<std::string, JSValue>& speakers, std::vector<Turn>& turnsShown,
                   std::vector<Paragraph>& paragraphsShown) {
    std::vector<ConversationPartRef> parts = partsInTimeOrder(evidence);
    // The parts must have their ranks and the speaker map must be full by now.
    const TranscriptConversation::Result assembledConversation = TranscriptConversation::assemble(parts, intervals);
    std::vector<ConversationPartRef>().swap(parts);

    std::unordered_map<const ConversationPart*, std::size_t> turnOf;
    turnOf.reserve(evidence.size());
    turnsShown.reserve(assembledConversation.turns.size());
    for (const ConversationTurnRef& turn : assembledConversation.turns) {
        // The size of the list is the position this turn takes when it is pushed below.
        for (const ConversationPartRef& part : turn->parts) turnOf[part.get()] = turnsShown.size();
        std::optional<JSValue> contextSpeaker;
        if (turn->speakerId) {
            if (const auto found = speakers.find(*turn->speakerId); found != speakers.end())
                contextSpeaker = found->second;
        }
        // Moves the texts out of the assembled turns, which nothing reads for them again. The
        // speaker was looked up before, and the parts are only read, because the paragraphs below
        // still need their addresses.
        turnsShown.push_back(Turn{JSValue::sharedText(std::move(turn->id)), blocksOf(turn->parts),
                                  std::move(contextSpeaker), std::move(turn->role), std::move(turn->asideOf),
                                  std::move(turn->boundaryReason)});
    }
    paragraphsShown.reserve(assembledConversation.blocks.size());
    for (const ConversationBlockRef& paragraph : assembledConversation.blocks) {
        // An empty paragraph would have no first part to find its turn by, and paragraphsOf()
        // takes its id from the first block without asking.
        if (paragraph->parts.empty()) invalid();
        const auto turn = turnOf.find(paragraph->parts.front().get());
        paragraphsShown.push_back(
            Paragraph{blocksOf(paragraph->parts),
                      turn == turnOf.end() ? std::nullopt : std::optional<std::size_t>(turn->second)});
    }
    // Each part is freed once the assembly's own references go at the end of this function. From
    // here on item.part is null, and the spans use the origin and the correction kept beside it.
    for (BlockEvidence& item : evidence) item.part.reset();
}

JSValue blockId(const std::vector<BlockEvidence>& evidence, std::size_t block) {
    // at() throws if a position from a tag lies outside the list. A block without an id is shown
    // as null.
    const JSValue* id = (*evidence.at(block).block)["id"];
    return id ? *id : JSValue(nullptr);
}

JSValue spanIds(const std::vector<BlockEvidence>& evidence, const std::vector<std::size_t>& blocks) {
    JSValue::Array ids;
    ids.reserve(blocks.size());
    for (const std::size_t block : blocks) ids.push_back(blockId(evidence, block));
    return JSValue(std::move(ids));
}

// Empties the role, speaker and other texts of each turn, so it can run only once on a list. The
// id is copied and stays, because paragraphsOf() reads it afterwards.
JSValue::Array turnsOf(std::vector<Turn>& turnsShown, const std::vector<BlockEvidence>& evidence) {
    JSValue::Array turns;
    turns.reserve(turnsShown.size());
    for (Turn& turn : turnsShown) {
        // An empty text counts as no aside at all, just like an unset one.
        const bool aside = turn.asideOf && !turn.asideOf->empty();
        turns.push_back(JSMember::object(
            {{"id", turn.id},
             {"spanIds", spanIds(evidence, turn.blocks)},
             {"contextSpeaker", std::move(turn.contextSpeaker)},
             {"role", JSValue(std::move(turn.role))},
             {"asideOf", aside ? std::optional<JSValue>(JSValue(std::move(*turn.asideOf))) : std::nullopt},
             {"boundaryReason", JSValue(std::move(turn.boundaryReason))}}));
    }
    return turns;
}

JSValue::Array paragraphsOf(const std::vector<Paragraph>& paragraphsShown, const std::vector<Turn>& turnsShown,
                            const std::vector<BlockEvidence>& evidence) {
    JSValue::Array paragraphs;
    paragraphs.reserve(paragraphsShown.size());
    for (const Paragraph& paragraph : paragraphsShown) {
        paragraphs.push_back(JSMember::object(
            {{"id", blockId(evidence, paragraph.blocks.front())},
             {"turnId", paragraph.turn ? std::optional<JSValue>(turnsShown[*paragraph.turn].id) : std::nullopt},
             {"spanIds", spanIds(evidence, paragraph.blocks)}}));
    }
    return paragraphs;
}

// The spans copy every block's members.
JSValue::Array spansOf(const std::vector<BlockEvidence>& evidence) {
    JSValue::Array spans;
    spans.reserve(evidence.size());
    // The spans follow the order of the blocks and not the time order; the sequence of the talk is
    // given by the spanIds of the turns and paragraphs.
    for (const BlockEvidence& item : evidence) {
        const JSValue& block = *item.block;
        auto copied = [&](const char* name) {
            const JSValue* value = block[name];
            return value ? std::optional<JSValue>(*value) : std::nullopt;
        };
        spans.push_back(JSMember::object({{"id", copied("id")},
                                          {"text", copied("text")},
                                          {"meetingRange", copied("meetingRange")},
                                          {"attribution", attributionOf(block)},
                                          {"timingOrigin", JSValue(std::string(item.timingOrigin))},
                                          {"corrected", JSValue(item.corrected)}}));
    }
    return spans;
}

}  // namespace

JSValue projection(const JSValue& assembled, const JSValue::Array& blocks,
                   const std::unordered_map<std::string, std::string>& timingOrigins,
                   const std::vector<ConversationInterval>& intervals,
                   const std::vector<std::string_view>* segmentKeys) {
    const JSValue* revision = JSValue::memberOf(assembled["text"], "value");
    const JSValue* segmentsValue = JSValue::memberOf(revision, "segments");
    // The segments are required, while missing tracks count as an empty list and matter only to a
    // segment without a source of its own.
    if (!segmentsValue || !segmentsValue->array()) invalid();
    const JSValue::Array& tracks = JSValue::arrayOrEmpty(JSValue::memberOf(revision, "tracks"));
    const JSValue::Array& segments = *segmentsValue->array();

    // Handed over as the buffer behind the views in ownKeys, so it must live as long as they do
    // and is declared first.
    std::string ownKeyText;
    std::vector<std::string_view> ownKeys;
    // The caller's keys are used only if there is one for each segment, since the index reads them
    // by position. Otherwise the keys are made here.
    if (!segmentKeys || segmentKeys->size() != segments.size()) {
        ownKeys = TranscriptDocumentSchema::addressKeys(segments, ownKeyText);
        segmentKeys = &ownKeys;
    }
    std::unordered_map<std::string, JSValue> speakers;
    std::vector<BlockEvidence> evidence =
        blocksEvidence(assembled, blocks, segments, tracks, timingOrigins, *segmentKeys, speakers);

    std::vector<Turn> turnsShown;
    std::vector<Paragraph> paragraphsShown;
    assembleShown(evidence, intervals, speakers, turnsShown, paragraphsShown);
    // The turns hold copies of the speakers they show, so the map is no longer needed.
    speakers.clear();

    // The turns are written before the paragraphs, and the shown turns are kept until both are
    // done, since a paragraph takes its turnId from them.
    JSValue::Array turns = turnsOf(turnsShown, evidence);
    JSValue::Array paragraphs = paragraphsOf(paragraphsShown, turnsShown, evidence);
    // Swapping with an empty vector gives the memory back before the spans are made; clear() would
    // keep the capacity.
    std::vector<Turn>().swap(turnsShown);
    std::vector<Paragraph>().swap(paragraphsShown);

    JSValue::Array spans = spansOf(evidence);

    return JSMember::object({{"schemaVersion", JSValue(1)},
                             {"groupingVersion", JSValue("conversation-v1")},
                             {"spans", JSValue(std::move(spans))},
                             {"turns", JSValue(std::move(turns))},
                             {"paragraphs", JSValue(std::move(paragraphs))}});
}

}  // namespace orvane::TranscriptDocumentBuilder
