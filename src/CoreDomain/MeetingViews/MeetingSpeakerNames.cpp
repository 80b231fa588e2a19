/*
 * Builds the speaker-names panel by working inwards from the state. view first refuses a state
 * that does not fit the transcript version, then indexes labels and suggestions, and makes one
 * entry per usable speaker. A suggested name passes through possibleName, which needs at least one
 * exchange, which in turn needs two valid passages; caution words the conflicts. Below view, a
 * part that fails its checks is left out and its neighbours stay. Most of the objects are copied
 * from fixed templates and then filled, so a key must be in the template before it can be set.
 */
#include "MeetingSpeakerNames.hpp"

#include <cmath>
#include <vector>

#include "CoreJS/JSNumber.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"
#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSelection.hpp"
#include "ViewMembers.hpp"

namespace orvane::MeetingSpeakerNames {
namespace {

using namespace view_members;

// A copy of an object with these keys: copies share one key list, where an
// object built pair by pair makes its own. The panel makes thousands.
JSObject shaped(std::initializer_list<const char*> keys) {
    std::vector<JSObject::Pair> pairs;
    // Each key gets a default value in place, not an absent one, so that the member exists and
    // fill can assign over it.
    for (const char* key : keys) pairs.emplace_back(key, std::optional<JSValue>(std::in_place));
    return JSObject(pairs);
}

// Fills a member of an object copied from a template.
void fill(JSObject& object, std::string_view key, JSValue value) { *object.get(key) = std::move(value); }

// The index is a Template value and is not range-checked. The templates must stand in the order of
// that enum: nameEntry is 4 and picks the fifth, with name, exchanges and cautions. They are built
// once, on the first call, and callers copy the one they get before filling it.
const JSObject& shapeOf(int which) {
    static const JSObject templates[] = {
        shaped({"startMs", "speakerId", "text"}),  shaped({"startMs", "text"}),
        shaped({"address", "response", "note"}),   shaped({"address", "response"}),
        shaped({"name", "exchanges", "cautions"}), shaped({"id", "name", "source", "origin", "possibleNames"}),
    };
    return templates[which];
}
// The values count up from 0 and are used as indexes in shapeOf, so a new shape goes at the same
// place in both lists.
enum Template { passageWithSpeaker, passageOnly, exchangeWithNote, exchangeOnly, nameEntry, speakerEntryShape };

// These limits count accepted items. One that fails its checks does not use up a place.
constexpr std::size_t kMostNames = 8;
constexpr std::size_t kMostExchanges = 3;
constexpr std::size_t kMostCautions = 8;

// The name suggestions by their "speakerId", each list in suggestion order.
using SuggestionsBySpeaker = std::unordered_map<std::string, std::vector<const JSValue*>>;

// The map holds pointers into the state's own array, so the state must outlive it and stay
// unchanged; in view both last for the whole call. Indexing once saves a walk through all
// suggestions for each speaker.
SuggestionsBySpeaker suggestionsBySpeaker(const JSValue& state) {
    SuggestionsBySpeaker bySpeaker;
    for (const auto& suggestion : JSValue::arrayOrEmpty(state["nameSuggestions"]))
        if (const auto* speakerId = suggestion.stringMember("speakerId"); speakerId && hasMembers(suggestion))
            bySpeaker[*speakerId].push_back(&suggestion);
    return bySpeaker;
}

// Keeps the suggestions made for this speaker in the same attempt and for the same transcript
// version, in their saved order.
JSValue::Array possibleNames(const SuggestionsBySpeaker& bySpeaker, const std::string& speakerId,
                             const std::string& attemptId, std::optional<std::string_view> transcriptRevisionId,
                             std::string_view transcriptSha256, const Labels& labels) {
    JSValue::Array names;
    auto found = bySpeaker.find(speakerId);
    if (found == bySpeaker.end()) return names;
    for (const JSValue* entry : found->second) {
        const JSValue& suggestion = *entry;
        // With 12 suggestions of which the first 4 belong to another attempt, the remaining 8 can
        // all still be shown, because only names already accepted are counted.
        if (names.size() >= kMostNames) break;
        if (!JSValue::isText(suggestion["attemptId"], attemptId) ||
            !JSValue::isText(suggestion["transcriptSha256"], transcriptSha256))
            continue;
        const auto* revision = suggestion.stringMember("transcriptRevisionId");
        // The revisions must be equal or both absent. A suggestion with a revision fails when the
        // transcript has none, and one without a revision fails when the transcript has one.
        if (revision ? !(transcriptRevisionId && *transcriptRevisionId == *revision) : transcriptRevisionId.has_value())
            continue;
        if (auto name = possibleName(suggestion, labels)) names.push_back(std::move(*name));
    }
    return names;
}

// Gives nothing for a speaker that is stale, comes from another attempt, or lacks a usable id,
// label or source; view then leaves it out and goes on with the next.
std::optional<JSValue> speakerEntry(const JSValue& speaker, const SuggestionsBySpeaker& suggestions,
                                    const std::string& attemptId, std::optional<std::string_view> transcriptRevisionId,
                                    std::string_view transcriptSha256, const Labels& labels) {
    if (!hasMembers(speaker)) return std::nullopt;
    const auto* id = boundedId(speaker["id"]);
    const auto* label = nonBlank(speaker["label"]);
    const auto* source = speaker.stringMember("source");
    if (!id || !label || !source || (*source != "microphone" && *source != "system-audio")) return std::nullopt;
    if (truthy(speaker["stale"]) || !JSValue::isText(speaker["attemptId"], attemptId)) return std::nullopt;
    auto from = origin(speaker);
    JSValue::Array names;
    // Suggestions are offered only while the label is not settled. A speaker whose origin is
    // "saved" or "introduction" keeps the possibleNames member, with an empty list.
    if (from == "provisional" || from == "detected")
        names = possibleNames(suggestions, *id, attemptId, transcriptRevisionId, transcriptSha256, labels);
    JSObject entry = shapeOf(speakerEntryShape);
    fill(entry, "id", JSValue(*id));
    fill(entry, "name", JSValue(JSText::prefix(*label, 1000)));
    fill(entry, "source", JSValue(*source));
    fill(entry, "origin", JSValue(from));
    fill(entry, "possibleNames", JSValue(std::move(names)));
    return JSValue(std::move(entry));
}

}  // namespace

bool truthy(const JSValue* value) { return JSText::isTruthy(value); }

const std::map<std::string, std::string, std::less<>>& uncertainty() {
    static const std::map<std::string, std::string, std::less<>> notes{
        {"unassigned-speech", "Some speech has no speaker label."},
        {"overlapping-speech", "Some voices overlap."},
        {"intervening-speech", "Another speaker joins this exchange."},
        {"acoustic-boundary", "Some speaker boundaries are uncertain."},
        {"multiple-possible-speakers", "More than one speaker could be responding."},
    };
    return notes;
}

// The order of the tests is the precedence: a speaker that is both edited and introduced counts as
// "saved".
std::string origin(const JSValue& speaker) {
    if (truthy(speaker["edited"])) return "saved";
    if (truthy(speaker["introduction"])) return "introduction";
    const auto* provisional = speaker["provisional"];
    // A provisional name counts only while it is still the label shown. If the label has since
    // become something else, the speaker is "detected".
    if (provisional && provisional->object() && JSValue::bothAbsentOrEqual((*provisional)["name"], speaker["label"]))
        return "provisional";
    return "detected";
}

std::optional<JSValue> passage(const JSValue* value) {
    if (!value || !hasMembers(*value)) return std::nullopt;
    auto start = value->numberMember("startMs");
    // The finite test is needed beside the sign test, because NaN is not less than 0 and would get
    // through that alone.
    if (!start || !std::isfinite(*start) || *start < 0) return std::nullopt;
    const auto* text = nonBlank((*value)["text"]);
    if (!text) return std::nullopt;
    // The speaker is optional. An id that fails the check costs only this member; the passage
    // stays, in the shape without it.
    const auto* speakerId = boundedId((*value)["speakerId"]);
    JSObject entry = shapeOf(speakerId ? passageWithSpeaker : passageOnly);
    fill(entry, "startMs", JSValue(*start));
    // fill dereferences the member it looks up without a check, so this may run only for the shape
    // that has speakerId.
    if (speakerId) fill(entry, "speakerId", JSValue(*speakerId));
    fill(entry, "text", JSValue(JSText::prefix(*text, 4000)));
    return JSValue(std::move(entry));
}

// An address without a response, or the reverse, is no evidence, so both must be valid. The note
// is made from the uncertainty codes and left out when none is known.
std::optional<JSValue> exchange(const JSValue& evidence) {
    auto address = passage(evidence["address"]);
    auto response = passage(evidence["response"]);
    if (!address || !response) return std::nullopt;
    const auto* context = evidence["context"];
    std::string notes;
    for (const auto& code : JSValue::arrayOrEmpty(context ? (*context)["uncertainty"] : nullptr)) {
        const auto* text = code.string();
        if (!text) continue;
        auto found = uncertainty().find(*text);
        // Unknown codes are skipped. The codes "overlapping-speech", "x" and "acoustic-boundary"
        // give "Some voices overlap. Some speaker boundaries are uncertain."
        if (found == uncertainty().end()) continue;
        if (!notes.empty()) notes += ' ';
        notes += found->second;
    }
    JSObject entry = shapeOf(notes.empty() ? exchangeOnly : exchangeWithNote);
    fill(entry, "address", std::move(*address));
    fill(entry, "response", std::move(*response));
    if (!notes.empty()) fill(entry, "note", JSValue(JSText::prefix(notes, 1000)));
    return JSValue(std::move(entry));
}

// Words one conflict as a sentence chosen by its kind, with the same advice added to each. An
// unknown kind gives nothing, and possibleName drops that conflict.
std::optional<std::string> caution(const JSValue& conflict, const Labels& labels) {
    if (!hasMembers(conflict)) return std::nullopt;
    const auto* kind = conflict.stringMember("kind");
    const auto* name = nonBlank(conflict["name"]);
    if (!kind || !name) return std::nullopt;
    // Stands in when the conflict names no speaker or one whose id has no label.
    std::string other = "another speaker";
    if (const auto* speakerId = conflict.stringMember("speakerId"))
        if (auto found = labels.find(*speakerId); found != labels.end()) other = found->second;
    const auto* exchanges = conflict["exchanges"];
    // Counts the raw entries, without checking them as passages. One entry gives "Another exchange
    // suggests"; none, two or more give "Other exchanges suggest".
    std::size_t n = exchanges && exchanges->array() ? exchanges->array()->size() : 0;
    std::string text;
    if (*kind == "different-name")
        text = std::string(n == 1 ? "Another exchange suggests" : "Other exchanges suggest") + " " + *name +
               " for this speaker.";
    else if (*kind == "self-address")
        text = "A passage assigned to this speaker addresses " + *name + ". Its speaker label may be wrong.";
    else if (*kind == "saved-name")
        text = *name + " is already saved for " + other + ".";
    else if (*kind == "different-speaker")
        text = *name + " is also linked to " + other + ".";
    else
        return std::nullopt;
    return JSText::prefix(text + " Check the voices before choosing a name.", 1000);
}

std::optional<JSValue> possibleName(const JSValue& suggestion, const Labels& labels) {
    if (!hasMembers(suggestion)) return std::nullopt;
    const auto* nameValue = suggestion["name"];
    const auto* name = JSValue::stringOf(nameValue);
    // The name is refused, not repaired: one with spaces around it is dropped here, where trimming
    // would show a name that differs from the saved one.
    if (!name || JSText::trimView(*name) != *name || !SpeakerSchemas::isText(nameValue, 80)) return std::nullopt;
    JSValue::Array exchanges;
    for (const auto& element : JSValue::arrayOrEmpty(suggestion["exchanges"])) {
        if (exchanges.size() >= kMostExchanges) break;
        if (auto made = exchange(element)) exchanges.push_back(std::move(*made));
    }
    // A name with no usable exchange has nothing to support it and is dropped. Cautions are
    // optional, so an empty list of them is kept.
    if (exchanges.empty()) return std::nullopt;
    JSValue::Array cautions;
    for (const auto& element : JSValue::arrayOrEmpty(suggestion["conflicts"])) {
        if (cautions.size() >= kMostCautions) break;
        if (auto text = caution(element, labels)) cautions.emplace_back(std::move(*text));
    }
    JSObject entry = shapeOf(nameEntry);
    fill(entry, "name", JSValue(*name));
    fill(entry, "exchanges", JSValue(std::move(exchanges)));
    fill(entry, "cautions", JSValue(std::move(cautions)));
    return JSValue(std::move(entry));
}

std::optional<JSValue> view(const JSValue& state, std::string_view meetingId,
                            std::optional<std::string_view> transcriptRevisionId, std::string_view transcriptSha256) {
    // From here to the stateMatches call, any failed check refuses the whole panel. Nothing is
    // built until all have passed.
    if (!hasMembers(state) || !JSValue::isText(state["meetingId"], meetingId)) return std::nullopt;
    const auto* stale = state["stale"];
    if (stale && stale->boolean() == true) return std::nullopt;
    const auto* suggestion = state["suggestion"];
    if (!suggestion || !suggestion->object() || !SpeakerSelection::coverage(*suggestion)) return std::nullopt;
    const auto* attemptId = suggestion->stringMember("id");
    if (!attemptId || attemptId->empty()) return std::nullopt;
    auto version = state.numberMember("labelVersion");
    // A label version must be a whole number from 0 up that a double holds exactly; anything else
    // refuses the state instead of being replaced by 0.
    if (!version || !JSNumber::isSafeInteger(*version) || *version < 0) return std::nullopt;
    if (!MeetingSpeakerAttribution::stateMatches(&state, meetingId, transcriptRevisionId, transcriptSha256))
        return std::nullopt;

    const auto& speakers = JSValue::arrayOrEmpty(state["speakers"]);
    // Filled from all speakers before any entry is made, including those speakerEntry will leave
    // out. A caution can therefore name a stale speaker, or one later in the list. If an id occurs
    // twice, the later label wins.
    Labels labels;
    for (const auto& speaker : speakers) {
        const auto* id = speaker.stringMember("id");
        const auto* label = speaker.stringMember("label");
        if (speaker.object() && id && label) labels[*id] = *label;
    }
    const SuggestionsBySpeaker suggestions = suggestionsBySpeaker(state);
    JSValue::Array entries;
    for (const auto& speaker : speakers)
        if (auto entry = speakerEntry(speaker, suggestions, *attemptId, transcriptRevisionId, transcriptSha256, labels))
            entries.push_back(std::move(*entry));
    JSValue::Array corrected;
    for (const auto& annotation : JSValue::arrayOrEmpty(state["annotations"])) {
        if (!hasMembers(annotation)) continue;
        const auto* edited = annotation["edited"];
        const auto* source = annotation.stringMember("source");
        const auto* segmentId = annotation.stringMember("segmentId");
        // Only annotations marked as edited and tied to a segment are listed, so the result holds
        // the user's corrections and not the other annotations.
        if (!edited || edited->boolean() != true || !source || !segmentId || segmentId->empty()) continue;
        corrected.emplace_back(JSObject{{"source", JSValue(*source)}, {"segmentId", JSValue(*segmentId)}});
    }
    // Stays absent when the transcript has no revision id, so the panel carries the same version
    // it was asked for.
    std::optional<JSValue> revision;
    if (transcriptRevisionId) revision = JSValue(*transcriptRevisionId);
    return JSValue(JSObject{{"transcriptRevisionId", std::move(revision)},
                            {"transcriptSha256", JSValue(transcriptSha256)},
                            {"attemptId", JSValue(*attemptId)},
                            {"labelVersion", JSValue(*version)},
                            {"speakers", JSValue(std::move(entries))},
                            {"corrected", JSValue(std::move(corrected))}});
}

}  // namespace orvane::MeetingSpeakerNames
