#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CoreDomain/TranscriptConversation/ConversationInterval.hpp"
#include "CoreDomain/TranscriptDocument/DocumentSchema.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentInvalid.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Projects one saved transcript version of a meeting, with its speaker,
// chapter and topic records, into a checked transcript document. Pure
// functions of their arguments, callable from any thread; the same inputs
// always give a document with the same compact JSON text, because stored
// snapshots are re-projected and compared byte for byte.
namespace TranscriptDocumentBuilder {

// How speakers are projected and whether the conversation block is made.
struct Policy {
    std::optional<std::string> speakerVersion;  // absent: the newest attribution policy
    std::optional<JSValue> speakerProducer;     // absent: this core's attribution producer
    bool conversation = true;
};

// One transcript version as the projection sees it.
struct Source {
    std::string meetingId;
    std::string createdAt;  // written into every header of the document
    JSValue transcript;     // the saved transcript as the detail holds it
    // The same borrowed, read instead of `transcript` when set; it must
    // outlive the build.
    const JSValue* savedTranscript = nullptr;

    const JSValue& saved() const noexcept { return savedTranscript ? *savedTranscript : transcript; }
    JSValue revisionRef;  // {"kind": "text", "id", "sha256"}
    std::optional<std::string> revisionId;
    std::optional<std::string> operation;
    std::optional<JSValue::Array> parents;
};

// The opening members of every artifact: schemaVersion, meetingId, createdAt.
using Header = std::vector<JSObject::Pair>;
// Enrichment passages to a text selection; throws TranscriptDocumentInvalid.
using Evidence = std::function<JSValue(const JSValue::Array& passages)>;
// The whole saved passage named by (source, segmentId) as a text selection.
using Selection = std::function<JSValue(const JSValue* source, const JSValue* segmentId)>;

// The helpers bound to one build: its text reference, revision value and the
// index of its text segments by legacy key.
class Context {
public:
    // `segments` must outlive the context.
    Context(JSValue textRef, std::optional<JSValue> revisionValue, const JSValue::Array& segments);
    // The index views text the context holds.
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const JSValue& textRef() const noexcept { return textRef_; }
    const std::optional<JSValue>& revisionValue() const noexcept { return revisionValue_; }

    // Compact JSON of [source, segmentId], null for what is absent.
    static std::string legacyKey(const JSValue* source, const JSValue* segmentId);
    // Each passage checked against its segment and turned into a passage
    // reference, in input order.
    JSValue evidence(const JSValue::Array& passages) const;
    // One saved passage, the whole text unless bounds are given.
    JSValue selection(const JSValue* source, const JSValue* segmentId, const JSValue* textStart = nullptr,
                      const JSValue* textEnd = nullptr) const;
    // The whole passage whose legacy key (as legacyKey writes it) is `key`.
    JSValue selectionOfKey(std::string_view key, const JSValue& segmentId) const;
    // {"ref": {"kind", "id": kind ":" hash, "sha256": hash}, "value"}, hashed as built.
    static JSValue envelope(std::string_view kind, JSValue value);

    Evidence evidenceFunction() const;
    Selection selectionFunction() const;

private:
    const JSValue* segment(const JSValue* source, const JSValue* segmentId) const;
    const JSValue* segmentOfKey(std::string_view key) const;

    JSValue textRef_;
    std::optional<JSValue> revisionValue_;
    // Indexed on first use.
    mutable const JSValue::Array* segmentList_;
    // Keys view segmentKeyText_, where they are all written one after another.
    mutable std::string segmentKeyText_;
    mutable std::unordered_map<std::string_view, const JSValue*> segments_;
    mutable std::string lookupKey_;
};

// --- Shared rules ---

// JavaScript truthiness (absent, null, false, 0, NaN and "" are false).
bool truthy(const JSValue* value);
// SHA-256 of the compact JSON text, 64 lower-case hexadecimal digits.
std::string hash(const JSValue& value);
// {"knowledge": "unknown", "reason": "legacy"}, made once.
const JSValue& unknownCoverage();
// The provenance every value starts from, with the given inputs.
JSObject legacyProvenance(JSValue::Array inputs);
// NFKC, root-locale lower case, white space collapsed: how topic labels are
// compared.
std::string labelKey(const JSValue* label);

// --- Projection ---

// The saved transcript as the text revision, checked by its schema; returns
// (textRef, text revision). Passes TranscriptDataError on. The revision goes
// into `accepted` when given and the schema took it as made.
std::pair<JSValue, JSValue> normalize(const Source& source, DocumentSchema::Accepted* accepted = nullptr);

// The checked document of the detail's transcript with its enrichment
// ("speakers", "chapters", "topics").
JSValue project(const JSValue& detail, const JSValue& enrichment, const Policy& policy,
                const std::optional<std::string>& createdAt = std::nullopt);
// The same over the detail's object, which is not copied.
JSValue project(const JSObject& detail, const JSValue& enrichment, const Policy& policy,
                const std::optional<std::string>& createdAt = std::nullopt);
// Whether a projection of the detail reads this kind of enrichment at all:
// one it does not read projects exactly as if it were absent. Never throws.
bool reads(const JSObject& detail, std::string_view kind, const JSValue& value);
// Whether a projection of the detail without enrichment passes whenever one
// with a matching speakers record passed, under the same createdAt and
// policy. Never throws.
bool bareFollowsFromSpeakers(const JSObject& detail);
// A projection of the source from its text revision as normalize gave it;
// the document's parse takes what `known` holds (normalize's) as it stands.
JSValue build(const Source& source, std::pair<JSValue, JSValue> normalized, const JSValue* speakers,
              const JSValue* chapters, const JSValue* topics, const Policy& policy,
              const DocumentSchema::Accepted* known = nullptr);

// Several projections of one detail with one createdAt, as project() makes
// them: the source and its text revision are made once, and a failure to
// make them is thrown again by every projection. Borrows the detail.
class Projections {
public:
    Projections(const JSObject& detail, std::optional<std::string> createdAt);

    // project(detail, enrichment, policy, createdAt); with `last` the text
    // revision moves into this projection, and a later one makes it again.
    JSValue project(const JSValue& enrichment, const Policy& policy, bool last);

private:
    const JSObject& detail_;
    std::optional<std::string> createdAt_;
    bool prepared_ = false;
    std::exception_ptr failure_;
    std::optional<Source> source_;
    std::optional<std::pair<JSValue, JSValue>> normalized_;
    // The text revision as its schema took it: the projections put it into
    // their documents unchanged, whose parses then need not walk it again.
    DocumentSchema::Accepted accepted_;
};

// --- Annotations ---

JSValue speakerAnnotations(const JSValue& state, const Header& header, JSObject provenance, const JSValue& textRef,
                           const std::optional<JSValue>& revisionValue, const Source& source, const Policy& policy,
                           const Context& context);
JSValue chapterAnnotations(const JSValue& state, const Header& header, JSObject provenance, const JSValue& textRef,
                           const JSValue::Array& segments, const Evidence& evidence);
JSValue topicAnnotations(const JSValue& record, const Header& header, JSObject provenance, const JSValue& textRef,
                         const std::optional<JSValue>& revisionValue, const Evidence& evidence);

// The key heading edits are stored under: compact JSON of the chapter's
// evidence merged into runs of touching passages,
// [[sha, revisionId, source, segmentId, textStart, textEnd, startMs, endMs, text], ...].
// Never throws.
std::string chapterPassageKey(const JSValue& chapter);

// --- Body ---

// The assembled document with its reading blocks (and conversation when
// asked), parsed by the document schema (taking what `known` holds as it
// stands) and reference-checked.
JSValue document(JSValue assembled, bool conversation, const std::vector<ConversationInterval>& intervals,
                 const DocumentSchema::Accepted* known = nullptr);

// The conversation block over the reading blocks; `timingOrigins` by block id.
// `segmentKeys`, when given, holds the address key of each text segment in order.
JSValue projection(const JSValue& assembled, const JSValue::Array& blocks,
                   const std::unordered_map<std::string, std::string>& timingOrigins,
                   const std::vector<ConversationInterval>& intervals,
                   const std::vector<std::string_view>* segmentKeys = nullptr);

}  // namespace TranscriptDocumentBuilder
}  // namespace orvane
