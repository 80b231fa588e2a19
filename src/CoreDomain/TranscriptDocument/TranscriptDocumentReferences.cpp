#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferences.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferencesDetail.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentSchema.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace transcript_references_detail {

void fail(const char* message) { throw TranscriptDocumentInvalid(message); }

bool inScope(const JSValue::Array& scoped, const JSValue* reference) {
    for (const JSValue& candidate : scoped) {
        if (TranscriptDocumentSchema::sameRef(&candidate, reference)) return true;
    }
    return false;
}

namespace {

// The member an address key takes its segment id from.
const JSValue* addressedId(const JSValue& value) {
    const JSValue* segmentId = value["segmentId"];
    return segmentId ? segmentId : value["id"];
}

}  // namespace

// The entry's value when the member is present and not null.
const JSValue* presentEntry(const JSValue& document, const char* key) {
    const JSValue* entry = document[key];
    return entry && !entry->isNull() ? entry : nullptr;
}

}  // namespace transcript_references_detail

void transcript_references_detail::appendSpeakerKey(std::string& out, const JSValue& speaker) {
    out += "[";
    const char* separator = "";
    for (const char* member : {"diarization", "trackId", "localId"}) {
        out += separator;
        separator = ",";
        TranscriptDocumentSchema::appendCompact(out, speaker[member]);
    }
    out += "]";
}

std::string TranscriptDocumentReferences::speakerKey(const JSValue& speaker) {
    std::string key;
    transcript_references_detail::appendSpeakerKey(key, speaker);
    return key;
}

namespace transcript_references_detail {
namespace {

// Every artifact of the document that must belong to the snapshot's meeting.
std::vector<const JSValue*> artifactsOf(const JSValue& document, const JSValue& textEntry) {
    std::vector<const JSValue*> artifacts{&textEntry};
    for (const JSValue& entry : *document["audio"]->array()) artifacts.push_back(&entry);
    if (const JSValue* diarizations = document["diarization"]) {
        for (const JSValue& entry : *diarizations->array()) artifacts.push_back(&entry);
    }
    for (const char* kind : {"speakers", "chapters", "topics"}) {
        if (const JSValue* entry = presentEntry(document, kind)) artifacts.push_back(entry);
    }
    return artifacts;
}

// The text's segments by address key, and the UTF-16 length of the segment a
// passage names. The keys view a buffer this keeps, so it stays in place.
class SegmentLookup {
public:
    explicit SegmentLookup(const JSValue::Array& segments) : segments_(segments), addressed_(segments.size()) {
        const std::vector<std::string_view> segmentKeys = TranscriptDocumentSchema::addressKeys(segments, keyText_);
        map_.reserve(segments.size());
        for (std::size_t position = 0; position < segments.size(); ++position) {
            const JSValue& segment = segments[position];
            map_[segmentKeys[position]] = SegmentEntry{&segment, JSText::length(*segment["text"]->string())};
        }
        for (const auto& [key, entry] : map_) {
            const JSValue& segment = *entry.segment;
            Addressed& at = addressed_[static_cast<std::size_t>(entry.segment - segments.data())];
            at.trackId = segment.stringMember("trackId");
            at.segmentId = JSValue::stringOf(addressedId(segment));
            at.length = entry.length;
        }
    }
    SegmentLookup(const SegmentLookup&) = delete;
    SegmentLookup& operator=(const SegmentLookup&) = delete;

    const SegmentMap& map() const { return map_; }

    // Passages mostly follow the segments in order, so each is first tried
    // against the segment the last one named and the next, by their texts.
    std::int64_t lengthOf(const JSValue& passage) {
        const std::string* trackId = passage.stringMember("trackId");
        const std::string* segmentId = JSValue::stringOf(addressedId(passage));
        const auto names = [&](std::size_t at) {
            const Addressed& segment = addressed_[at];
            return trackId && segmentId && segment.trackId && segment.segmentId && *segment.trackId == *trackId &&
                   *segment.segmentId == *segmentId;
        };
        if (cursor_ < addressed_.size() && names(cursor_)) return addressed_[cursor_].length;
        if (cursor_ + 1 < addressed_.size() && names(cursor_ + 1)) return addressed_[++cursor_].length;
        passageKey_.clear();
        TranscriptDocumentSchema::appendAddressKey(passageKey_, passage);
        const auto found = map_.find(passageKey_);
        if (found == map_.end()) fail("Transcript passage does not exist.");
        cursor_ = static_cast<std::size_t>(found->second.segment - segments_.data());
        return found->second.length;
    }

private:
    // Only segments whose key is two texts and that the map keeps for their
    // key take part: the key of two texts is those texts.
    struct Addressed {
        const std::string* trackId = nullptr;
        const std::string* segmentId = nullptr;
        std::int64_t length = 0;
    };

    const JSValue::Array& segments_;
    std::string keyText_;
    SegmentMap map_;
    std::vector<Addressed> addressed_;
    // The local checks reuse one key buffer: they run once per passage.
    std::string passageKey_;
    std::size_t cursor_ = 0;
};

// Each annotation slot of the snapshot against the document's annotation.
void checkAnnotationSlots(const JSValue& document, const JSValue& snapshotRecord, const JSValue& textRef) {
    const JSValue::Array& readIssues = *document["readIssues"]->array();
    for (const char* kind : {"speakers", "chapters", "topics"}) {
        const JSValue* slot = snapshotRecord[kind];
        const JSValue* slotArtifact = slot && slot->object() ? (*slot)["artifact"] : nullptr;
        if (slotArtifact && slotArtifact->isNull()) slotArtifact = nullptr;
        if (const JSValue* entry = presentEntry(document, kind)) {
            if (!slotArtifact || !TranscriptDocumentSchema::sameRef(slotArtifact, (*entry)["ref"]) ||
                !TranscriptDocumentSchema::sameRef((*(*entry)["value"])["textRevision"], &textRef)) {
                fail("Snapshot annotation identity does not match.");
            }
        } else if (slotArtifact) {
            bool explained = false;
            for (const JSValue& issue : readIssues) {
                const JSValue* capability = issue["capability"];
                if (capability && capability->string() && *capability->string() == kind &&
                    TranscriptDocumentSchema::sameRef(issue["artifact"], slotArtifact)) {
                    explained = true;
                    break;
                }
            }
            if (!explained) fail("Missing annotation needs an explicit read issue.");
        }
    }
}

// Nothing in the document is made from the snapshot that contains it.
void checkNoSnapshotInputs(const std::vector<const JSValue*>& artifacts) {
    for (const JSValue* entry : artifacts) {
        const JSValue& provenance = *(*(*entry)["value"])["provenance"];
        for (const JSValue& input : *provenance["inputs"]->array()) {
            const JSValue* kind = input["kind"];
            if (kind && kind->string() && *kind->string() == "snapshot") {
                fail("Transcript annotations cannot depend on their containing snapshot.");
            }
        }
    }
}

// The speaker identities the labels of the speaker annotation name, and the
// diarization they are scoped to.
class ScopedSpeakers {
public:
    explicit ScopedSpeakers(const JSValue* speakerAnnotation)
        : scoped_(speakerAnnotation ? *(*speakerAnnotation)["diarization"]->array() : noScope) {
        if (!speakerAnnotation) return;
        for (const JSValue& label : *(*speakerAnnotation)["labels"]->array()) {
            if (!identities_.insert(TranscriptDocumentReferences::speakerKey(*label["speaker"])).second)
                fail("Duplicate speaker identity.");
        }
    }

    const JSValue::Array& scoped() const { return scoped_; }

    // Speakers are mostly copies of a few shared references: one accepted is
    // remembered (a copy keeps its members from being freed) and its copies
    // pass at once, as the identities and the scope do not change.
    void check(const JSValue& speaker) {
        const JSObject* object = speaker.object();
        if (object && object->sharesValues()) {
            for (const JSObject& known : accepted_) {
                if (known.sharesValuesWith(*object)) return;
            }
        }
        identityKey_.clear();
        appendSpeakerKey(identityKey_, speaker);
        if (identities_.count(identityKey_) == 0 || !inScope(scoped_, speaker["diarization"])) {
            fail("Speaker attribution has no matching scoped identity.");
        }
        constexpr std::size_t remembered = 16;
        if (object && object->sharesValues() && accepted_.size() < remembered) accepted_.push_back(*object);
    }

private:
    static inline const JSValue::Array noScope;
    std::unordered_set<std::string> identities_;
    const JSValue::Array& scoped_;
    // One key buffer: this runs once per speaker of the document.
    std::string identityKey_;
    std::vector<JSObject> accepted_;
};

}  // namespace
}  // namespace transcript_references_detail

void TranscriptDocumentReferences::check(const JSValue& document) {
    using namespace transcript_references_detail;
    const JSValue& snapshotRecord = *(*document["snapshot"])["value"];
    const JSValue& textEntry = *document["text"];
    const JSValue& textRef = *textEntry["ref"];
    const JSValue& revision = *textEntry["value"];

    // 1. The snapshot names this text.
    if (!TranscriptDocumentSchema::sameRef(snapshotRecord["textRevision"], &textRef)) {
        fail("Snapshot text identity does not match.");
    }

    // 2. Every artifact belongs to the snapshot's meeting.
    const std::vector<const JSValue*> artifacts = artifactsOf(document, textEntry);
    const JSValue* meetingId = snapshotRecord["meetingId"];
    for (const JSValue* entry : artifacts) {
        if (!JSValue::bothAbsentOrEqual((*(*entry)["value"])["meetingId"], meetingId)) {
            fail("Transcript artifacts belong to different meetings.");
        }
    }

    // 3. The segment map.
    const JSValue::Array& segments = *revision["segments"]->array();
    SegmentLookup lookup(segments);

    // 4. Each annotation slot of the snapshot against the document's annotation.
    checkAnnotationSlots(document, snapshotRecord, textRef);

    const SelectionCheck checkSelection = [&](const JSValue& selection) {
        if (!TranscriptDocumentSchema::sameRef(selection["revision"], &textRef)) {
            fail("Annotation targets a different transcript revision.");
        }
        for (const JSValue& passage : *selection["passages"]->array()) {
            const std::int64_t length = lookup.lengthOf(passage);
            const double end = *(*passage["textRange"])["end"]->number();
            if (end > static_cast<double>(length)) fail("Transcript passage does not exist.");
        }
    };

    // 5. Limitations select passages of this text.
    for (const JSValue& limitation : *snapshotRecord["limitations"]->array()) {
        for (const JSValue& selection : *limitation["affectedText"]->array()) checkSelection(selection);
    }

    // 6. Nothing in the document is made from the snapshot that contains it.
    checkNoSnapshotInputs(artifacts);

    // 7. Speaker identities: the labels of the speaker annotation.
    const JSValue* speakerEntry = presentEntry(document, "speakers");
    const JSValue* speakerAnnotation = speakerEntry ? (*speakerEntry)["value"] : nullptr;
    ScopedSpeakers speakers(speakerAnnotation);
    const SpeakerCheck checkSpeaker = [&speakers](const JSValue& speaker) { speakers.check(speaker); };
    const AttributionCheck checkAttribution = [&checkSpeaker](const JSValue& attribution) {
        const std::string* text = attribution.stringMember("status");
        if (!text) return;
        if (*text == "assigned") {
            checkSpeaker(*attribution["speaker"]);
        } else if (*text == "ambiguous" || *text == "overlap") {
            for (const JSValue& speaker : *attribution[*text == "ambiguous" ? "candidates" : "speakers"]->array()) {
                checkSpeaker(speaker);
            }
        }
    };

    // 8. Reading blocks.
    const JSValue::Array& blocks = *(*document["reading"])["blocks"]->array();
    for (const JSValue& block : blocks) {
        checkSelection(*block["text"]);
        if (*block["kind"]->string() == "speaker-turn") {
            checkSpeaker(*block["speaker"]);
        } else {
            checkAttribution(*block["attribution"]);
        }
    }

    // 9. The conversation regroups the blocks.
    if (const JSValue* conversation = document["conversation"]) {
        checkConversation(*conversation, blocks, checkSelection, checkSpeaker, checkAttribution);
    }

    // 10 and 11. Speaker assignments, then labels.
    if (speakerAnnotation) {
        checkAssignments(*speakerAnnotation, lookup.map(), speakers.scoped(), checkSelection, checkAttribution);
        checkLabels(*speakerAnnotation, textRef, revision, checkSelection);
    }

    // 12. Chapters.
    checkChapters(document, segments, checkSelection);

    // 13. Topic evidence.
    if (const JSValue* topicEntry = presentEntry(document, "topics")) {
        for (const JSValue& topic : *(*(*topicEntry)["value"])["topics"]->array()) {
            for (const JSValue& selection : *topic["evidence"]->array()) checkSelection(selection);
        }
    }
}

}  // namespace orvane
