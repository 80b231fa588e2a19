#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The speaker-names panel of one transcript version: each speaker with its
// label, where the label came from and the names the conversation suggests,
// and the passages whose speaker the user corrected. Pure functions.
namespace MeetingSpeakerNames {

using Labels = std::unordered_map<std::string, std::string>;

// The panel, or nothing when the state does not belong to the transcript
// version with this meeting id, revision id and hash.
std::optional<JSValue> view(const JSValue& state, std::string_view meetingId,
                            std::optional<std::string_view> transcriptRevisionId, std::string_view transcriptSha256);

// "saved", "introduction", "provisional" or "detected".
std::string origin(const JSValue& speaker);
std::optional<JSValue> possibleName(const JSValue& suggestion, const Labels& labels);
std::optional<JSValue> exchange(const JSValue& evidence);
std::optional<JSValue> passage(const JSValue* value);
std::optional<std::string> caution(const JSValue& conflict, const Labels& labels);
bool truthy(const JSValue* value);

// The note of each uncertainty code of an exchange.
const std::map<std::string, std::string, std::less<>>& uncertainty();

}  // namespace MeetingSpeakerNames
}  // namespace orvane
