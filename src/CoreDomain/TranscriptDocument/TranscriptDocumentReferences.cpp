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

bool optionalEqual(const JSValue* a, const JSValue* b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

bool printsAlike(const JSValue& a, const JSValue& b) {
    if (&a == &b) return true;
    // A number that is not finite prints as null; equal finite numbers print
    // alike (0 and -0 both as 0) and different ones differently.
    const std::optional<double> left = a.number();
    const std::optional<double> right = b.number();
    if (left || right || a.isNull() || b.isNull()) {
        const bool leftNull = a.isNull() || (left && !std::isfinite(*left));
        const bool rightNull = b.isNull() || (right && !std::isfinite(*right));
        if (leftNull || rightNull) return leftNull && rightNull;
        return left && right && *left == *right;
    }
    if (a.kind() != b.kind()) return false;
    if (const std::string* text = a.string()) return *text == *b.string();
    if (const std::optional<bool> flag = a.boolean()) return *flag == *b.boolean();
    if (const JSValue::Array* elements = a.array()) {
        const JSValue::Array& others = *b.array();
        if (elements->size() != others.size()) return false;
        for (std::size_t i = 0; i < elements->size(); ++i) {
            if (!printsAlike((*elements)[i], others[i])) return false;
        }
        return true;
    }
    const JSObject& first = *a.object();
    const JSObject& second = *b.object();
    if (first.sharesValuesWith(second)) return true;
    if (first.count() != second.count()) return false;
    // Keys print as their bytes.
    const std::vector<std::string>& firstKeys = first.keys();
    const std::vector<std::string>& secondKeys = second.keys();
    for (std::size_t i = 0; i < firstKeys.size(); ++i) {
        if (firstKeys[i] != secondKeys[i] || !printsAlike(first.values()[i], second.values()[i])) return false;
    }
    return true;
}

bool inScope(const JSValue::Array& scoped, const JSValue* reference) {
    for (const JSValue& candidate : scoped) {
        if (TranscriptDocumentSchema::sameRef(&candidate, reference)) return true;
    }
    return false;
}

namespace {

const std::string* text(const JSValue* value) { return value ? value->string() : nullptr; }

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
    std::vector<const JSValue*> artifacts{&textEntry};
    for (const JSValue& entry : *document["audio"]->array()) artifacts.push_back(&entry);
    if (const JSValue* diarizations = document["diarization"]) {
        for (const JSValue& entry : *diarizations->array()) artifacts.push_back(&entry);
    }
    for (const char* kind : {"speakers", "chapters", "topics"}) {
        if (const JSValue* entry = presentEntry(document, kind)) artifacts.push_back(entry);
    }
    const JSValue* meetingId = snapshotRecord["meetingId"];
    for (const JSValue* entry : artifacts) {
        if (!optionalEqual((*(*entry)["value"])["meetingId"], meetingId)) {
            fail("Transcript artifacts belong to different meetings.");
        }
    }

    // 3. The segment map and the read issues.
    const JSValue::Array& segments = *revision["segments"]->array();
    std::string segmentKeyText;
    const std::vector<std::string_view> segmentKeys = TranscriptDocumentSchema::addressKeys(segments, segmentKeyText);
    SegmentMap segmentMap;
    segmentMap.reserve(segments.size());
    for (std::size_t position = 0; position < segments.size(); ++position) {
        const JSValue& segment = segments[position];
        segmentMap[segmentKeys[position]] = SegmentEntry{&segment, JSText::length(*segment["text"]->string())};
    }
    // Passages mostly follow the segments in order, so each is first tried
    // against the segment the last one named and the next, by their texts.
    // Only segments whose key is two texts and that the map keeps for their
    // key take part: the key of two texts is those texts.
    struct Addressed {
        const std::string* trackId = nullptr;
        const std::string* segmentId = nullptr;
        std::int64_t length = 0;
    };
    std::vector<Addressed> addressed(segments.size());
    for (const auto& [key, entry] : segmentMap) {
        const JSValue& segment = *entry.segment;
        Addressed& at = addressed[static_cast<std::size_t>(entry.segment - segments.data())];
        at.trackId = segment.stringMember("trackId");
        at.segmentId = text(addressedId(segment));
        at.length = entry.length;
    }
    const JSValue::Array& readIssues = *document["readIssues"]->array();

    // 4. Each annotation slot of the snapshot against the document's annotation.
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

    // The local checks reuse one key buffer each: they run once per passage
    // and per speaker of the document.
    std::string passageKey;
    std::size_t cursor = 0;
    const SelectionCheck checkSelection = [&](const JSValue& selection) {
        if (!TranscriptDocumentSchema::sameRef(selection["revision"], &textRef)) {
            fail("Annotation targets a different transcript revision.");
        }
        for (const JSValue& passage : *selection["passages"]->array()) {
            const std::string* trackId = passage.stringMember("trackId");
            const std::string* segmentId = text(addressedId(passage));
            const auto names = [&](std::size_t at) {
                const Addressed& segment = addressed[at];
                return trackId && segmentId && segment.trackId && segment.segmentId && *segment.trackId == *trackId &&
                       *segment.segmentId == *segmentId;
            };
            std::int64_t length;
            if (cursor < addressed.size() && names(cursor)) {
                length = addressed[cursor].length;
            } else if (cursor + 1 < addressed.size() && names(cursor + 1)) {
                length = addressed[++cursor].length;
            } else {
                passageKey.clear();
                TranscriptDocumentSchema::appendAddressKey(passageKey, passage);
                const auto found = segmentMap.find(passageKey);
                if (found == segmentMap.end()) fail("Transcript passage does not exist.");
                cursor = static_cast<std::size_t>(found->second.segment - segments.data());
                length = found->second.length;
            }
            const double end = *(*passage["textRange"])["end"]->number();
            if (end > static_cast<double>(length)) fail("Transcript passage does not exist.");
        }
    };

    // 5. Limitations select passages of this text.
    for (const JSValue& limitation : *snapshotRecord["limitations"]->array()) {
        for (const JSValue& selection : *limitation["affectedText"]->array()) checkSelection(selection);
    }

    // 6. Nothing in the document is made from the snapshot that contains it.
    for (const JSValue* entry : artifacts) {
        const JSValue& provenance = *(*(*entry)["value"])["provenance"];
        for (const JSValue& input : *provenance["inputs"]->array()) {
            const JSValue* kind = input["kind"];
            if (kind && kind->string() && *kind->string() == "snapshot") {
                fail("Transcript annotations cannot depend on their containing snapshot.");
            }
        }
    }

    // 7. Speaker identities: the labels of the speaker annotation.
    const JSValue* speakerEntry = presentEntry(document, "speakers");
    const JSValue* speakerAnnotation = speakerEntry ? (*speakerEntry)["value"] : nullptr;
    std::unordered_set<std::string> identities;
    static const JSValue::Array noScope;
    const JSValue::Array& scoped = speakerAnnotation ? *(*speakerAnnotation)["diarization"]->array() : noScope;
    if (speakerAnnotation) {
        for (const JSValue& label : *(*speakerAnnotation)["labels"]->array()) {
            if (!identities.insert(speakerKey(*label["speaker"])).second) fail("Duplicate speaker identity.");
        }
    }

    std::string identityKey;
    // Speakers are mostly copies of a few shared references: one accepted is
    // remembered (a copy keeps its members from being freed) and its copies
    // pass at once, as the identities and the scope do not change.
    std::vector<JSObject> accepted;
    const SpeakerCheck checkSpeaker = [&identities, &scoped, &identityKey, &accepted](const JSValue& speaker) {
        const JSObject* object = speaker.object();
        if (object && object->sharesValues()) {
            for (const JSObject& known : accepted) {
                if (known.sharesValuesWith(*object)) return;
            }
        }
        identityKey.clear();
        appendSpeakerKey(identityKey, speaker);
        if (identities.count(identityKey) == 0 || !inScope(scoped, speaker["diarization"])) {
            fail("Speaker attribution has no matching scoped identity.");
        }
        constexpr std::size_t remembered = 16;
        if (object && object->sharesValues() && accepted.size() < remembered) accepted.push_back(*object);
    };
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
        checkAssignments(*speakerAnnotation, segmentMap, scoped, checkSelection, checkAttribution);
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
