#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "CoreDomain/TranscriptDocument/TranscriptEnrichmentError.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptEnrichmentSources.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The enrichment of one transcript revision: what the meeting's speaker,
// chapter and topic records say about exactly that revision, with the user's
// corrections and overrides applied, each kind proven by projecting it into
// the transcript document. Stateless; runs on the caller's thread and calls
// the sources there, one at a time.
namespace TranscriptEnrichmentReader {

// {"speakers"?, "chapters"?, "topics"?, "issues"?}; the empty object for a
// detail without a transcript or digest. Never throws: a kind that fails is
// left out and named in "issues".
JSValue read(const JSObject& detail, const TranscriptEnrichmentSources& sources, bool provisionalNames);

// The enrichment as `read` gives it, with the document that
// TranscriptDocumentBuilder::project makes of the detail and that enrichment
// under the default policy (none when that projection throws). Where the
// projection a kind was proven by is that document, it is not made again.
struct Read {
    JSValue enrichment;
    std::optional<JSValue> document;
};
Read readWithDocument(const JSObject& detail, const TranscriptEnrichmentSources& sources, bool provisionalNames);

// Throws unless the detail projects into a document with this one kind.
void verify(const JSObject& detail, std::string_view kind, const JSValue& value);

// The three kinds; each throws TranscriptEnrichmentError or what its source
// and neighbours throw.
JSValue speakers(const JSObject& detail, const TranscriptEnrichmentSources& sources, bool provisionalNames);
JSValue chapters(const JSObject& detail, const TranscriptEnrichmentSources& sources);
JSValue topics(const JSObject& detail, const TranscriptEnrichmentSources& sources);

// Whether an attempt, correction or evidence passage belongs to the detail's
// revision (its revision id and digest).
bool matches(const JSObject& detail, const JSValue& value);

// The completed speaker attempt of an older revision that still holds for the
// echo-reconciled revision shown, or none. `inspect` is called at most once,
// after an attempt was found; `matchesAudio` tests an attempt's input against
// that inspection. Throws only what the sources, `inspect`, the lineage check
// and validateTextOnlyCorrection throw.
std::optional<JSValue> echoProjection(const JSObject& detail, const JSValue::Array& attempts,
                                      const TranscriptEnrichmentSources& sources,
                                      const std::function<JSValue()>& inspect,
                                      const std::function<bool(const JSValue&)>& matchesAudio);

// Throws unless a manual-correction revision changed only segment texts of
// its base transcript.
void validateTextOnlyCorrection(const JSValue& revision, const JSValue& base);

// Whether a speaker attempt's input still describes the inspected audio.
// Never throws.
bool sameAudioInput(const JSValue& inspection, const JSValue* input);

}  // namespace TranscriptEnrichmentReader
}  // namespace orvane
