#pragma once

#include <memory>
#include <string_view>

#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

// Checks wire values against the named definitions of "core.schema", a fixed
// subset of JSON Schema with some rules stricter than the standard.
class WireSchemaValidator {
public:
    // Shares the document loaded once per process from the protocol bundle.
    // A failed load is kept and thrown again by every construction
    // (WireValidationError missingSchema, or the read or parse error).
    WireSchemaValidator();
    // A validator over the given schema document. Throws missingSchema when
    // it has no "$defs" object.
    explicit WireSchemaValidator(JSONValue document);

    // True when the definition exists and accepts the value; never throws.
    bool accepts(const JSONValue& value, std::string_view definition) const noexcept;

private:
    struct Schema;
    std::shared_ptr<const Schema> schema_;
};

}  // namespace orvane
