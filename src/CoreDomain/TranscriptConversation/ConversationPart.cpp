/*
 * Decodes only the part's own range of the passage units.
 */
#include "CoreDomain/TranscriptConversation/ConversationPart.hpp"

#include "CoreJS/JSText.hpp"

namespace orvane {

std::string ConversationPart::text() const { return JSText::slice(units, start, end); }

}  // namespace orvane
