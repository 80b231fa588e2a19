#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/TranscriptDocument/DocumentSchema.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The transcript document format. Every definition is built once, on first
// use (safe when threads ask at the same moment), and shared read-only;
// ref, coverage and annotationSelection build a fresh schema on each call.
namespace TranscriptDocumentSchema {

// Scalars.
const DocumentSchema::Ptr& id();
const DocumentSchema::Ptr& hash();
const DocumentSchema::Ptr& timestamp();
const DocumentSchema::Ptr& code();
const DocumentSchema::Ptr& source();
// "audio", "text", "diarization", "speakers", "chapters", "topics", "snapshot".
const std::vector<std::string>& kinds();

// Shared definitions.
const DocumentSchema::Ptr& artifactRef();
DocumentSchema::Ptr ref(std::string_view kind);
const DocumentSchema::Ptr& timeRange();
const DocumentSchema::Ptr& textRange();
const DocumentSchema::Ptr& provenance();
// schemaVersion, meetingId, createdAt, provenance: the opening of every artifact.
const std::vector<DocumentSchema::Field>& header();
const DocumentSchema::Ptr& confidence();
const DocumentSchema::Ptr& passage();
const DocumentSchema::Ptr& textSelection();
DocumentSchema::Ptr coverage(DocumentSchema::Ptr target);

// Text and audio.
const DocumentSchema::Ptr& audioSpan();
const DocumentSchema::Ptr& audioAsset();
const DocumentSchema::Ptr& audioTrack();
const DocumentSchema::Ptr& wordAlignment();
const DocumentSchema::Ptr& textRunAlignment();
const DocumentSchema::Ptr& textSegment();
const DocumentSchema::Ptr& textRevision();

// Annotations.
const DocumentSchema::Ptr& speakerRef();
const DocumentSchema::Ptr& diarization();
const DocumentSchema::Ptr& attribution();
const DocumentSchema::Ptr& correction();
const DocumentSchema::Ptr& speakerAnnotations();
const DocumentSchema::Ptr& chapterAnnotations();
const DocumentSchema::Ptr& topicAnnotations();
DocumentSchema::Ptr annotationSelection(std::string_view kind);

// Snapshot, reading body, conversation and the whole document.
const DocumentSchema::Ptr& snapshot();
const DocumentSchema::Ptr& readingBlock();
const DocumentSchema::Ptr& conversation();
const DocumentSchema::Ptr& document();

// Both present, with kind, id and sha256 each absent on both sides or equal.
bool sameRef(const JSValue* a, const JSValue* b);
// The compact JSON text of [trackId, segmentId or id], null for what is
// absent: a segment and a passage into it share the key.
std::string addressKey(const JSValue& value);
// The compact JSON text of a value (null when absent) appended to `out`. Ids
// are plain texts as a rule: those are quoted as they stand, without the printer.
void appendCompact(std::string& out, const JSValue* value);
// The same key appended to `out`, for lookups that reuse one buffer.
void appendAddressKey(std::string& out, const JSValue& value);
// Keys of the items in order, each written by append(buffer, item) one
// after another into `buffer` (one allocation for a whole revision); the
// views point into it.
template <class Append>
std::vector<std::string_view> keysInOneText(const JSValue::Array& items, std::string& buffer, Append append) {
    buffer.clear();
    buffer.reserve(items.size() * 48);
    std::vector<std::size_t> ends;
    ends.reserve(items.size());
    for (const JSValue& item : items) {
        append(buffer, item);
        ends.push_back(buffer.size());
    }
    // Viewed only once written: the buffer may have moved while it grew.
    std::vector<std::string_view> keys;
    keys.reserve(items.size());
    std::size_t start = 0;
    for (const std::size_t end : ends) {
        keys.emplace_back(buffer.data() + start, end - start);
        start = end;
    }
    return keys;
}
// The address keys of the items, so written.
std::vector<std::string_view> addressKeys(const JSValue::Array& items, std::string& buffer);

}  // namespace TranscriptDocumentSchema
}  // namespace orvane
