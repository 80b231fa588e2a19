#include "CoreDomain/TranscriptDocument/TranscriptSnapshotStore.hpp"

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CoreDomain/TranscriptDocument/SpeakerProvisionalNames.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"

namespace orvane {

namespace {

bool truthy(const JSValue* value) { return SpeakerProvisionalNames::isTruthy(value); }

const JSValue* member(const JSValue* value, std::string_view key) { return value ? (*value)[key] : nullptr; }

const JSValue* present(const JSValue* value) { return value && !value->isNull() ? value : nullptr; }

// Both absent, or both present and equal.
bool sameMember(const JSValue* a, const JSValue* b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

const JSValue::Array& listOf(const JSValue* value) {
    static const JSValue::Array none;
    const JSValue::Array* list = value ? value->array() : nullptr;
    return list ? *list : none;
}

std::string textOf(const JSValue* value) {
    const std::string* text = value ? value->string() : nullptr;
    return text ? *text : std::string();
}

[[noreturn]] void fail(const char* message) { throw TranscriptSnapshotError(message); }

// The kept attempts with their failure text dropped.
JSValue::Array keptAttempts(const JSValue::Array& attempts, const std::unordered_set<std::string>& needed) {
    JSValue::Array kept;
    for (const JSValue& attempt : attempts) {
        if (!needed.count(textOf(attempt["id"]))) continue;
        if (!attempt.object()) {
            kept.push_back(attempt);
            continue;
        }
        JSObject copy = *attempt.object();
        copy.set("message", std::nullopt);
        copy.set("failure", std::nullopt);
        kept.emplace_back(std::move(copy));
    }
    return kept;
}

// The first attempt whose "id" matches, or none.
const JSValue* attemptWithId(const JSValue::Array& attempts, const JSValue* id) {
    for (const JSValue& attempt : attempts) {
        if (sameMember(attempt["id"], id)) return &attempt;
    }
    return nullptr;
}

const JSValue* entryWithId(const JSValue& attempt, std::string_view list, const JSValue* id) {
    for (const JSValue& entry : listOf(attempt[list])) {
        if (sameMember(entry["id"], id)) return &entry;
    }
    return nullptr;
}

// Steps shared by chapters and topics once the overrides are chosen.
JSValue finish(JSObject result, const JSObject& state, const JSValue* suggestion, JSValue::Array overrides) {
    std::unordered_set<std::string> needed;
    if (const std::string* id = member(suggestion, "id") ? member(suggestion, "id")->string() : nullptr) needed.insert(*id);
    for (const JSValue& override : overrides) {
        const JSValue* attemptId = override["attemptId"];
        if (override.object() && attemptId && attemptId->string()) needed.insert(*attemptId->string());
    }
    JSValue::Array kept = keptAttempts(listOf(state.get("attempts")), needed);
    const JSValue* version = state.get("overrideVersion");
    result.set("version", version ? std::optional<JSValue>(*version) : std::nullopt);
    JSValue selected = TranscriptSnapshotStore::selectedAttempt(kept, suggestion);
    result.set("attempts", JSValue(std::move(kept)));
    result.set("overrides", JSValue(std::move(overrides)));
    result.set("suggestion", std::move(selected));
    result.set("activeAttemptId", JSValue(nullptr));
    return result;
}

}  // namespace

JSValue TranscriptSnapshotStore::selectedAttempt(const JSValue::Array& attempts, const JSValue* suggestion) {
    if (!suggestion) return JSValue(nullptr);
    const JSValue* chosen = attemptWithId(attempts, (*suggestion)["id"]);
    const JSValue* status = chosen ? (*chosen)["status"] : nullptr;
    if (!chosen || (status && status->string() && *status->string() == "processing"))
        fail("Transcript snapshot is missing terminal selected evidence.");
    return *chosen;
}

bool TranscriptSnapshotStore::sameSource(const JSValue* a, const JSValue* b) {
    if (!truthy(a) || !truthy(b)) return false;
    return sameMember((*a)["transcriptSha256"], (*b)["transcriptSha256"]) &&
           sameMember((*a)["transcriptRevisionId"], (*b)["transcriptRevisionId"]);
}

JSValue TranscriptSnapshotStore::compactSpeakers(const JSValue& state) {
    if (!state.object()) fail("Invalid speaker state.");
    JSObject result = *state.object();
    result.set("nameSuggestions", std::nullopt);
    const JSValue* suggestion = present(state["suggestion"]);
    const JSValue::Array& attempts = listOf(state["attempts"]);
    std::unordered_map<std::string, const JSValue*> index;
    for (const JSValue& attempt : attempts) {
        const JSValue* id = attempt["id"];
        if (attempt.object() && id && id->string()) index[*id->string()] = &attempt;
    }
    // The attempts the selection depends on, through retries and reused
    // sources; an id is marked before its sources so a cycle ends.
    std::unordered_set<std::string> needed;
    std::function<void(const std::string&)> visit = [&](const std::string& id) {
        if (needed.count(id)) return;
        const auto found = index.find(id);
        const JSValue* status = found != index.end() ? (*found->second)["status"] : nullptr;
        if (found == index.end() || (status && status->string() && *status->string() == "processing"))
            fail("Speaker snapshot is missing terminal source history.");
        needed.insert(id);
        const JSValue* recovery = (*found->second)["recovery"];
        const JSValue* retryOf = member(recovery, "retryOf");
        if (retryOf && retryOf->string() && truthy(retryOf)) visit(*retryOf->string());
        for (const JSValue& reused : listOf(member(recovery, "reusedSources"))) visit(textOf(reused["attemptId"]));
    };
    if (suggestion) visit(textOf((*suggestion)["id"]));

    JSValue::Array kept = keptAttempts(attempts, needed);
    std::unordered_set<std::string> speakerIds;
    for (const JSValue& speaker : listOf(state["speakers"])) {
        const JSValue* id = speaker["id"];
        if (speaker.object() && id && id->string()) speakerIds.insert(*id->string());
    }
    JSValue::Array labels;
    for (const JSValue& label : listOf(state["labels"])) {
        if (needed.count(textOf(label["attemptId"])) && speakerIds.count(textOf(label["speakerId"]))) labels.push_back(label);
    }
    const JSValue* projection = present(state["projection"]) ? state["projection"] : suggestion;
    const JSValue::Array& annotations = listOf(state["annotations"]);
    JSValue::Array corrections;
    for (const JSValue& correction : listOf(state["corrections"])) {
        if (!sameMember(correction["attemptId"], member(suggestion, "id")) ||
            !sameMember(correction["transcriptRevisionId"], member(projection, "transcriptRevisionId")) ||
            !sameMember(correction["transcriptSha256"], member(projection, "transcriptSha256")))
            continue;
        for (const JSValue& annotation : annotations) {
            if (sameMember(annotation["source"], correction["source"]) &&
                sameMember(annotation["segmentId"], correction["segmentId"]) &&
                sameMember(annotation["startMs"], correction["startMs"]) &&
                sameMember(annotation["endMs"], correction["endMs"])) {
                corrections.push_back(correction);
                break;
            }
        }
    }
    const JSValue* version = state["labelVersion"];
    result.set("version", version ? std::optional<JSValue>(*version) : std::nullopt);
    JSValue selected = selectedAttempt(kept, suggestion);
    result.set("attempts", JSValue(std::move(kept)));
    result.set("labels", JSValue(std::move(labels)));
    if (state["corrections"]) result.set("corrections", JSValue(std::move(corrections)));
    result.set("suggestion", std::move(selected));
    result.set("activeAttemptId", JSValue(nullptr));
    return result;
}

JSValue TranscriptSnapshotStore::compactChapters(const JSValue& state) {
    if (!state.object()) fail("Invalid chapter state.");
    const JSValue* suggestion = present(state["suggestion"]);
    const JSValue::Array& attempts = listOf(state["attempts"]);
    std::unordered_set<std::string> suggested;
    for (const JSValue& chapter : listOf(member(suggestion, "chapters"))) {
        suggested.insert(TranscriptDocumentBuilder::chapterPassageKey(chapter));
    }
    // One entry per passage key, at its first override, holding its last.
    std::vector<std::string> order;
    std::unordered_map<std::string, JSValue> byKey;
    for (const JSValue& override : listOf(state["overrides"])) {
        const JSValue* attempt = attemptWithId(attempts, override["attemptId"]);
        const JSValue* chapter = attempt ? entryWithId(*attempt, "chapters", override["chapterId"]) : nullptr;
        if (!chapter || !sameSource(attempt, suggestion)) continue;
        const std::string key = TranscriptDocumentBuilder::chapterPassageKey(*chapter);
        if (!suggested.count(key)) continue;
        if (!byKey.count(key)) order.push_back(key);
        byKey.insert_or_assign(key, override);
    }
    JSValue::Array overrides;
    for (const std::string& key : order) overrides.push_back(byKey.at(key));
    return finish(*state.object(), *state.object(), suggestion, std::move(overrides));
}

JSValue TranscriptSnapshotStore::compactTopics(const JSValue& state) {
    if (!state.object()) fail("Invalid topic state.");
    const JSValue* suggestion = present(state["suggestion"]);
    const JSValue::Array& attempts = listOf(state["attempts"]);
    std::unordered_set<std::string> suggested;
    for (const JSValue& tag : listOf(member(suggestion, "tags"))) suggested.insert(TranscriptDocumentBuilder::labelKey(tag["label"]));
    const JSValue::Array& effective = listOf(state["effectiveTags"]);
    JSValue::Array overrides;
    for (const JSValue& override : listOf(state["overrides"])) {
        const JSValue* attempt = attemptWithId(attempts, override["attemptId"]);
        const JSValue* tag = attempt ? entryWithId(*attempt, "tags", override["tagId"]) : nullptr;
        if (!tag || !sameSource(attempt, suggestion)) continue;
        bool keep = sameMember(override["attemptId"], member(suggestion, "id"));
        for (std::size_t i = 0; !keep && i < effective.size(); ++i) {
            const JSValue& shown = effective[i];
            keep = sameMember(shown["attemptId"], override["attemptId"]) && sameMember(shown["id"], override["tagId"]) &&
                   truthy(shown["edited"]) && !truthy(shown["stale"]);
        }
        for (const JSValue* label : {(*tag)["label"], override["label"], override["removedLabel"]}) {
            if (!keep && present(label)) keep = suggested.count(TranscriptDocumentBuilder::labelKey(label)) > 0;
        }
        if (keep) overrides.push_back(override);
    }
    return finish(*state.object(), *state.object(), suggestion, std::move(overrides));
}

JSValue TranscriptSnapshotStore::compact(const JSValue& enrichment) {
    JSObject result;
    if (truthy(enrichment["speakers"])) result.set("speakers", compactSpeakers(*enrichment["speakers"]));
    if (truthy(enrichment["chapters"])) result.set("chapters", compactChapters(*enrichment["chapters"]));
    if (truthy(enrichment["topics"])) result.set("topics", compactTopics(*enrichment["topics"]));
    JSValue::Array issues;
    for (const char* kind : {"speakers", "chapters", "topics"}) {
        for (const JSValue& issue : listOf(enrichment["issues"])) {
            if (issue.string() && *issue.string() == kind) {
                issues.emplace_back(kind);
                break;
            }
        }
    }
    if (!issues.empty()) result.set("issues", JSValue(std::move(issues)));
    return result;
}

}  // namespace orvane
