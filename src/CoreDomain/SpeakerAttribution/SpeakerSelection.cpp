/*
 * Picks the attempt to show from a record's attempts and gathers the labels that apply to one
 * attempt's speakers. Both jobs follow the same chain: an attempt's "recovery" names the attempt a
 * result was reused from, and reusedFrom takes one such step. The public functions either run
 * SpeakerSchemas first and turn its SpeakerDataError into an empty answer, or take values already
 * checked and go straight to the shared helpers.
 */
#include "CoreDomain/SpeakerAttribution/SpeakerSelection.hpp"

#include <unordered_map>

#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"

namespace orvane::SpeakerSelection {
namespace speaker_selection_detail {

// A member taken as a string, or as absent when it is missing or not a string.

bool sameTextOrAbsent(const std::string* a, const std::string* b) { return a && b ? *a == *b : !a && !b; }

// The source of a result's first input track, as a string or absent.
const std::string* resultSource(const JSValue& result) {
    const JSValue* input = result["input"];
    const JSValue* tracks = input ? (*input)["tracks"] : nullptr;
    if (!tracks || !tracks->array() || tracks->array()->empty()) return nullptr;
    return tracks->array()->front().stringMember("source");
}

bool isCompleted(const JSValue& value) { return JSValue::isText(value["status"], "completed"); }

std::vector<const JSValue*> completedResults(const JSValue& attempt) {
    // The pointers lead into `attempt`, which must stay alive and unchanged while the list is
    // used.
    std::vector<const JSValue*> out;
    const JSValue* results = attempt["results"];
    if (!results || !results->array()) return out;
    for (const JSValue& result : *results->array()) {
        if (isCompleted(result)) out.push_back(&result);
    }
    return out;
}

// The attempt reached from `current` through its reuse entry for the result,
// or nothing.
const JSValue* reusedFrom(const JSValue& current, const JSValue& result, const JSValue::Array& attempts) {
    const JSValue* recovery = current["recovery"];
    const JSValue* reused = recovery ? (*recovery)["reusedSources"] : nullptr;
    if (!reused || !reused->array() || reused->array()->empty()) return nullptr;
    const JSValue* resultId = result["id"];
    const std::string* source = resultSource(result);
    for (const JSValue& entry : *reused->array()) {
        // An entry must agree with the result in both its id and its source; two absent sources
        // count as agreeing.
        if (!JSValue::bothAbsentOrEqual(entry["resultId"], resultId) ||
            !sameTextOrAbsent(entry.stringMember("source"), source))
            continue;
        for (const JSValue& attempt : attempts) {
            if (JSValue::bothAbsentOrEqual(attempt["id"], entry["attemptId"])) return &attempt;
        }
        // The first matching entry decides. When its attempt is not in the list the chain ends
        // here, and later entries are not tried.
        return nullptr;
    }
    return nullptr;
}

// Both transcript members must agree before the inputs are parsed. An input that the schema
// refuses makes the sources differ instead of passing the error on.
bool sameSource(const JSValue& a, const JSValue& b) {
    if (!JSValue::bothAbsentOrEqual(a["transcriptSha256"], b["transcriptSha256"]) ||
        !JSValue::bothAbsentOrEqual(a["transcriptRevisionId"], b["transcriptRevisionId"])) {
        return false;
    }
    try {
        return SpeakerSchemas::sameInput(SpeakerSchemas::input(a["input"]), SpeakerSchemas::input(b["input"]));
    } catch (const SpeakerDataError&) {
        return false;
    }
}

// The candidate holds an identical copy of the choice's completed result and
// reaches the choice through reuse of it.
bool carries(const JSValue& candidate, const JSValue& choice, const JSValue& result, const std::string& printed,
             const JSValue::Array& attempts) {
    bool holdsCopy = false;
    if (const JSValue* results = candidate["results"]; results && results->array()) {
        for (const JSValue& own : *results->array()) {
            if (JSValue::bothAbsentOrEqual(own["id"], result["id"]) && own.compact() == printed) {
                holdsCopy = true;
                break;
            }
        }
    }
    if (!holdsCopy) return false;
    const JSValue* current = &candidate;
    // The walk begins at the candidate itself. A chain without repeats visits each attempt at most
    // once, so the step limit loses nothing and ends the walk when reuse entries form a circle.
    for (std::size_t step = 0; step < attempts.size() && current; ++step) {
        if (JSValue::bothAbsentOrEqual((*current)["id"], choice["id"])) return true;
        current = reusedFrom(*current, result, attempts);
    }
    return false;
}

// A choice without completed results is carried by any candidate, because there is nothing to
// compare.
bool carriesEveryResult(const JSValue& candidate, const JSValue& choice, const JSValue::Array& attempts) {
    for (const JSValue* result : completedResults(choice)) {
        if (!carries(candidate, choice, *result, result->compact(), attempts)) return false;
    }
    return true;
}

// What a checked attempt covers; checking orders its members but changes none
// of the values read here.
std::optional<Coverage> coverageOfChecked(const JSValue& checked) {
    const JSValue* status = checked["status"];
    const bool completed = JSValue::isText(status, "completed");
    if (!completed && !JSValue::isText(status, "incomplete")) return std::nullopt;
    Coverage covered{completed, {}, 0};
    for (const JSValue* result : completedResults(checked)) {
        // A completed result whose first track has no source is left out, so it does not count
        // toward the coverage of an incomplete attempt.
        if (const std::string* source = resultSource(*result)) covered.sources.push_back(*source);
    }
    const JSValue* input = checked["input"];
    const JSValue* tracks = input ? (*input)["tracks"] : nullptr;
    covered.trackCount = tracks && tracks->array() ? static_cast<std::int64_t>(tracks->array()->size()) : 0;
    const auto sources = static_cast<std::int64_t>(covered.sources.size());
    // With three tracks an incomplete attempt needs one or two sources: none gives nothing to
    // show, and three would contradict its status.
    if (!completed && !(sources >= 1 && sources < covered.trackCount)) return std::nullopt;
    return covered;
}

template <typename Covers>
std::optional<JSValue> suggestionWith(const JSValue::Array& attempts, Covers covers) {
    // The list holds pointers into `attempts` in the same order, so back() is the newest covered
    // attempt; only the final choice is copied.
    std::vector<const JSValue*> covered;
    for (const JSValue& attempt : attempts) {
        if (covers(attempt)) covered.push_back(&attempt);
    }
    if (covered.empty()) return std::nullopt;
    const JSValue& newest = *covered.back();
    const JSValue* choice = nullptr;
    for (const JSValue* candidate : covered) {
        // The newest attempt is not compared with itself, since sameSource answers false when its
        // input is refused. This leaves at least one candidate, so `choice` is set by the time it
        // is dereferenced.
        if (candidate != &newest && !sameSource(*candidate, newest)) continue;
        // The last completed candidate wins, and an incomplete one cannot replace it. For example,
        // an incomplete A with one completed result stays chosen when an incomplete B does not
        // carry that result, but a completed C that follows takes over.
        if (!choice || isCompleted(*candidate)) {
            choice = candidate;
        } else if (!isCompleted(*choice) &&
                   (completedResults(*choice).empty() || carriesEveryResult(*candidate, *choice, attempts))) {
            choice = candidate;
        }
    }
    return *choice;
}

}  // namespace speaker_selection_detail

std::optional<Coverage> coverage(const JSValue& attempt) {
    JSValue checked;
    try {
        checked = SpeakerSchemas::attempt(&attempt);
    } catch (const SpeakerDataError&) {
        // An attempt that the schema refuses has no coverage, so suggestion passes over it instead
        // of failing for the whole list.
        return std::nullopt;
    }
    return speaker_selection_detail::coverageOfChecked(checked);
}

std::optional<JSValue> suggestion(const JSValue::Array& attempts) {
    return speaker_selection_detail::suggestionWith(
        attempts, [](const JSValue& attempt) { return coverage(attempt).has_value(); });
}

std::optional<JSValue> suggestionOfChecked(const JSValue::Array& attempts) {
    return speaker_selection_detail::suggestionWith(attempts, [](const JSValue& attempt) {
        return speaker_selection_detail::coverageOfChecked(attempt).has_value();
    });
}

JSValue::Array labels(const JSValue& record, std::string_view attemptId) {
    using namespace speaker_selection_detail;
    JSObject kept;
    // Only these members reach the schema, so nothing else in the record can make the check fail.
    // A missing member stays missing rather than becoming null.
    for (const char* key : {"schemaVersion", "meetingId", "version", "labelVersion", "labels", "attempts"}) {
        if (const JSValue* member = record[key]) kept.set(key, *member);
    }
    JSValue copy;
    try {
        copy = SpeakerSchemas::recordFrom(JSValue(std::move(kept)));
    } catch (const SpeakerDataError&) {
        return {};
    }
    return labelsOfChecked(copy, attemptId);
}

// The lists, ids and first tracks below are dereferenced without a test, which is why the record
// must have passed the schema. An unknown attempt id gives an empty list.
JSValue::Array labelsOfChecked(const JSValue& checkedRecord, std::string_view attemptId) {
    using namespace speaker_selection_detail;
    const JSValue::Array& attempts = *checkedRecord["attempts"]->array();
    const JSValue::Array& labelList = *checkedRecord["labels"]->array();
    const JSValue* attempt = nullptr;
    for (const JSValue& candidate : attempts) {
        if (JSValue::isText(candidate["id"], attemptId)) {
            attempt = &candidate;
            break;
        }
    }
    if (!attempt) return {};

    // The first label of each (attempt id, speaker key).
    std::unordered_map<std::string, const JSValue*> labelOf;
    labelOf.reserve(labelList.size());
    for (const JSValue& label : labelList) {
        const std::string* owner = label.stringMember("attemptId");
        const std::string* speaker = label.stringMember("speakerId");
        // emplace leaves an entry that is already there, so a later label for the same pair is
        // ignored. The stored pointers stay valid because the record is not changed here.
        if (owner && speaker) labelOf.emplace(*owner + '\n' + *speaker, &label);
    }

    JSValue::Array found;
    for (const JSValue* result : completedResults(*attempt)) {
        const JSValue* input = (*result)["input"];
        const std::string& resultId = *(*result)["id"]->string();
        const std::string& trackId = *(*(*input)["tracks"]->array()).front()["id"]->string();
        const JSValue* speakers = (*result)["speakers"];
        if (!speakers || !speakers->array()) continue;
        for (const JSValue& speaker : *speakers->array()) {
            // The key is built from the result, track and speaker ids and not from the attempt, so
            // it stays the same while the walk below changes only the owner.
            const std::string key = SpeakerSchemas::meetingSpeakerId(resultId, trackId, *speaker["id"]->string());
            const JSValue* current = attempt;
            // The nearest label in the reuse chain wins: when C reuses a result from B and B from
            // A, a label under B hides one under A. A speaker without a label anywhere in the
            // chain adds nothing.
            for (std::size_t step = 0; step < attempts.size() && current; ++step) {
                const std::string* owner = current->stringMember("id");
                const auto label = owner ? labelOf.find(*owner + '\n' + key) : labelOf.end();
                if (label != labelOf.end()) {
                    JSValue copied = *label->second;
                    // Only the copy gets the requested attempt id; the record's own label keeps
                    // the attempt it was given under.
                    copied.object()->set("attemptId", JSValue(attemptId));
                    found.push_back(std::move(copied));
                    break;
                }
                current = reusedFrom(*current, *result, attempts);
            }
        }
    }
    return found;
}

}  // namespace orvane::SpeakerSelection
