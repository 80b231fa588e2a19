// The transcript document's schema and reference checks on arbitrary JSON.
// Both must end; what the schema accepts is already its own normal form (a
// second parse gives the same text), and the reference checks of an accepted
// document either pass or name a broken rule, never anything else.

#include <cstdint>
#include <string_view>

#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferences.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentSchema.hpp"
#include "fuzz/FuzzCheck.hpp"

using namespace orvane;
using orvane::fuzz::require;

namespace {

// The parsed value when the schema accepts it; a second parse must agree.
bool acceptedInNormalForm(const DocumentSchema& schema, const JSValue& value, JSValue& parsed) {
    try {
        parsed = schema.parse(value);
    } catch (const TranscriptDocumentInvalid& error) {
        require(error.message == "Invalid transcript document.", "the schema has one message", error.message);
        return false;
    }
    require(schema.parse(parsed).compact() == parsed.compact(), "a parsed value is its own normal form",
            parsed.compact());
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    JSValue value;
    try {
        value = JSValue::parse(bytes);
    } catch (...) {
        return 0;
    }
    JSValue parsed;
    for (const DocumentSchema::Ptr& part :
         {TranscriptDocumentSchema::textSegment(), TranscriptDocumentSchema::attribution(),
          TranscriptDocumentSchema::readingBlock()}) {
        acceptedInNormalForm(*part, value, parsed);
    }
    if (!acceptedInNormalForm(*TranscriptDocumentSchema::document(), value, parsed)) return 0;
    try {
        TranscriptDocumentReferences::check(parsed);
    } catch (const TranscriptDocumentInvalid&) {
    }
    return 0;
}
