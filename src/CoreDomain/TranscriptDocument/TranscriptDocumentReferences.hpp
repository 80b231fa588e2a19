#pragma once

#include <functional>
#include <string>

#include "CoreDomain/TranscriptDocument/TranscriptDocumentInvalid.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The cross-references of a transcript document that its schema cannot state:
// passages into existing segments, annotations of this very text revision,
// one meeting, speakers among the speaker annotation's identities, a
// conversation that regroups the reading blocks without loss, chapters in
// reading order, measured speaker spans on recognizer runs, and provisional
// names whose evidence still exists. Every operation assumes a value the
// document schema accepted (its parse result); each throws
// TranscriptDocumentInvalid with the sentence of the first broken rule.
namespace TranscriptDocumentReferences {

// The three local checks of one document, shared by the steps that follow.
using SelectionCheck = std::function<void(const JSValue& selection)>;
using SpeakerCheck = std::function<void(const JSValue& speaker)>;
using AttributionCheck = std::function<void(const JSValue& attribution)>;

// Every check of the document in its fixed order. Passes JSIntl::Unavailable on
// unchanged (only measured speaker spans segment text).
void check(const JSValue& document);

// The compact JSON text of [diarization, trackId, localId], null for what is
// absent (all three when the value is not an object).
std::string speakerKey(const JSValue& speaker);

// The conversation against the reading blocks it regroups.
void checkConversation(const JSValue& conversation, const JSValue::Array& blocks, const SelectionCheck& checkSelection,
                       const SpeakerCheck& checkSpeaker, const AttributionCheck& checkAttribution);

// The chapters of the document's chapter annotation (none when it is absent).
void checkChapters(const JSValue& document, const JSValue::Array& segments, const SelectionCheck& checkSelection);

// One piece of provisional-name evidence against the text revision.
void checkAnchor(const JSValue& anchor, const JSValue& revision);

}  // namespace TranscriptDocumentReferences
}  // namespace orvane
