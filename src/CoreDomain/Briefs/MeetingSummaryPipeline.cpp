#include <array>
#include <bit>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "CoreDomain/Briefs/MeetingBriefPipeline.hpp"
#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Briefs/MeetingSummaryChecks.hpp"
#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreDomain/Generation/MeetingBriefBudget.hpp"
#include "CoreJS/JSTruthy.hpp"

namespace orvane {

using namespace summary_checks;
using MeetingSummaryRecords::equalData;

namespace {

[[noreturn]] void refusePipeline() { refuse(invalidPipeline); }
void require(bool condition) {
    if (!condition) refusePipeline();
}

const JSObject& objectOrRefuse(const JSValue* value) {
    const JSObject* object = value ? value->object() : nullptr;
    if (!object) refuse(invalidRequest);
    return *object;
}

bool isInputIdText(const JSValue* value) {
    const std::string* id = text(value);
    return id && MeetingBriefPlanning::isInputId(*id);
}

// The 0-based index of "S<n>" among `count` sources, or nothing.
std::optional<std::size_t> sourceIndex(std::string_view id, std::size_t count) {
    if (id.size() < 2 || id.size() > 12 || id[0] != 'S' || id[1] == '0') return std::nullopt;
    std::size_t n = 0;
    for (char c : id.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (n < 1 || n > count) return std::nullopt;
    return n - 1;
}

// The record's checked sources, which step references must match.
struct SourceTable {
    const JSValue::Array* list = nullptr;
    // Per source: whether its first five members are the snapshot's, in
    // order, so that a reference is compared member by member by position.
    std::vector<bool> snapshotOrder;

    std::size_t size() const noexcept { return list->size(); }

    // The source index the reference names when it prints as that source's
    // snapshot: the snapshot's members in their order, each equal as data,
    // compared without printing either.
    std::optional<std::size_t> matching(const JSValue& reference) const {
        const JSObject* object = reference.object();
        const JSValue* idValue = object ? object->get("id") : nullptr;
        const std::string* id = text(idValue);
        if (!id) return std::nullopt;
        const std::optional<std::size_t> index = sourceIndex(*id, list->size());
        if (!index) return std::nullopt;
        const JSValue& source = (*list)[*index];
        const std::vector<std::string>& keys = object->keys();
        const std::span<const JSValue> values = object->values();
        if (snapshotOrder[*index]) {
            if (keys.size() != 5) return std::nullopt;
            const std::span<const JSValue> sourceValues = source.object()->values();
            for (std::size_t at = 0; at < 5; ++at) {
                if (keys[at] != snapshotKeys[at] || !equalData(&values[at], &sourceValues[at])) return std::nullopt;
            }
            return index;
        }
        std::size_t at = 0;
        for (std::string_view key : snapshotKeys) {
            const JSValue* value = source[key];
            if (!value) continue;
            if (at == keys.size() || keys[at] != key || !equalData(&values[at], value)) return std::nullopt;
            ++at;
        }
        if (at != keys.size()) return std::nullopt;
        return index;
    }

    static constexpr std::array<std::string_view, 5> snapshotKeys{"id", "segmentId", "source", "startMs", "endMs"};
};

// Whether "S<n>" is the text, without building it.
bool isSourceNumber(const std::string* id, std::size_t n) {
    if (!id || id->size() < 2 || (*id)[0] != 'S') return false;
    std::string_view digits(*id);
    digits.remove_prefix(1);
    if (digits.size() > 19 || digits[0] == '0') return false;
    std::size_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value == n;
}

std::size_t pairHash(std::string_view a, std::string_view b) noexcept {
    const std::size_t h = std::hash<std::string_view>()(a);
    return h ^ (std::hash<std::string_view>()(b) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// With `checked`, the ids and pairs are known to pass.
SourceTable sourceTable(const JSValue* sources, bool checked) {
    static const JSValue::Array none;
    const JSValue::Array& list = sources && sources->array() ? *sources->array() : none;
    require(!list.empty());
    SourceTable table{&list, std::vector<bool>(list.size(), false)};
    // Text pairs are compared as they stand (their JSON prints are equal
    // exactly when they are), in an open-addressed table of source
    // positions; any other value goes through the printed key.
    std::size_t slots = 16;
    while (slots < 2 * list.size()) slots *= 2;
    std::vector<std::uint32_t> textKeys(slots, 0);
    std::unordered_set<std::string> otherKeys;
    // The last key list found in snapshot order: sources of one shape share it.
    const std::vector<std::string>* ordered = nullptr;
    for (std::size_t n = 0; n < list.size(); ++n) {
        const JSValue& source = list[n];
        const JSObject* object = source.object();
        static const std::vector<std::string> noKeys;
        const std::vector<std::string>& keys = object ? object->keys() : noKeys;
        table.snapshotOrder[n] = &keys == ordered || (keys.size() >= 5 && std::equal(SourceTable::snapshotKeys.begin(),
                                                                                      SourceTable::snapshotKeys.end(),
                                                                                      keys.begin()));
        if (table.snapshotOrder[n]) ordered = &keys;
        if (checked) continue;
        require(isSourceNumber(text(table.snapshotOrder[n] ? &object->values()[0] : source["id"]), n + 1));
        const JSValue* kindValue = table.snapshotOrder[n] ? &object->values()[2] : source["source"];
        const JSValue* segmentValue = table.snapshotOrder[n] ? &object->values()[1] : source["segmentId"];
        const std::string* kind = text(kindValue);
        const std::string* segment = text(segmentValue);
        if (!kind || !segment) {
            require(otherKeys.insert(MeetingBriefPlanning::segmentKey(kindValue, segmentValue)).second);
            continue;
        }
        std::size_t slot = pairHash(*kind, *segment) & (slots - 1);
        for (; textKeys[slot] != 0; slot = (slot + 1) & (slots - 1)) {
            const JSValue& other = list[textKeys[slot] - 1];
            const bool otherOrdered = table.snapshotOrder[textKeys[slot] - 1];
            const std::string* otherKind = text(otherOrdered ? &other.object()->values()[2] : other["source"]);
            const std::string* otherSegment = text(otherOrdered ? &other.object()->values()[1] : other["segmentId"]);
            require(!(*otherKind == *kind && *otherSegment == *segment));
        }
        textKeys[slot] = static_cast<std::uint32_t>(n + 1);
    }
    return table;
}

bool isISODateBefore(const JSValue* started, const JSValue* finished) {
    const std::optional<std::int64_t> start = JSText::epochMs(*started->string());
    const std::optional<std::int64_t> finish = JSText::epochMs(*finished->string());
    return start && finish && *finish >= *start;
}

struct StepState {
    JSObject normalized;
    std::uint64_t coverage = 0;
    bool completed = false;
    bool extraction = false;
    bool isExtract = false;
};

}  // namespace

std::optional<MeetingSummaryRecords::Pipeline> MeetingSummaryRecords::validatePipeline(const JSValue& record,
                                                                                     JSObject& metadata, bool owned,
                                                                                     bool sourcesChecked,
                                                                                     const std::vector<bool>* checkedSteps) {
    const JSValue* pipelineValue = record["pipeline"];
    const JSValue* stepsValue = record["steps"];
    // 1.
    if (!pipelineValue) {
        require(!stepsValue);
        return std::nullopt;
    }
    // 2.
    const JSObject& pipeline = objectOrRefuse(pipelineValue);
    const MeetingBriefBudget recordBudget = MeetingBriefBudget::validate(&record);
    // 3.
    require(stepsValue && stepsValue->array() && stepsValue->array()->size() < 128);
    const JSValue* templateVersion = record["templateVersion"];
    require(isNumber(templateVersion, 2) || isNumber(templateVersion, 3));
    const bool titledTemplate = isNumber(templateVersion, 3);
    // 4.
    const std::string providerId = record.stringMember("providerId") ? *record["providerId"]->string() : std::string();
    const bool local = providerId == "local-openai-compatible";
    const bool apple = providerId == "apple-foundation-models";
    const JSValue* schemaValue = pipeline.get("schemaVersion");
    const bool schema2 = isNumber(schemaValue, 2);
    require(isNumber(schemaValue, 1) || (schema2 && (local || apple)));
    require(schema2 || !pipeline.has("reusedSteps"));
    const JSValue* phaseValue = pipeline.get("phase");
    require(isStatus(phaseValue, {"extracting", "synthesizing", "completed"}));
    const std::string& phase = *phaseValue->string();
    const std::optional<std::int64_t> totalChunks = MeetingBriefBudget::safeInteger(pipeline.get("totalChunks"));
    require(totalChunks && *totalChunks >= 1 && *totalChunks <= 64);
    const std::optional<std::int64_t> completedChunks = MeetingBriefBudget::safeInteger(pipeline.get("completedChunks"));
    const std::optional<std::int64_t> completedSynthesisSteps =
        MeetingBriefBudget::safeInteger(pipeline.get("completedSynthesisSteps"));
    require(completedChunks && completedSynthesisSteps);
    const bool recordCompleted = isText(record["status"], "completed");
    require((phase == "completed") == recordCompleted);
    const std::string* recordStatus = record.stringMember("status");
    const bool automatic = isText(record["outputBudgetMode"], "automatic");
    const JSValue* retryOf = record["retryOf"];

    // 5.
    const SourceTable sources = sourceTable(record["sources"], sourcesChecked);
    const std::size_t sourceCount = sources.size();

    // 6.
    const JSValue::Array& steps = *stepsValue->array();
    std::size_t offset = 0;
    std::int64_t extractionCount = 0;
    std::int64_t completedExtraction = 0;
    std::int64_t completedSynthesis = 0;
    std::int64_t completedReused = 0;
    bool synthesisSeen = false;
    std::unordered_set<std::string> usedInputs;
    std::unordered_map<std::string, StepState> byId;
    std::vector<std::string> order;
    // The step (its position plus one) that last cited each source: one
    // table for the walk instead of a set per step.
    std::vector<std::uint32_t> referencedBy(sourceCount, 0);
    const std::uint64_t allChunks = *totalChunks == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << *totalChunks) - 1;

    for (std::size_t i = 0; i < steps.size(); ++i) {
        const JSValue& step = steps[i];
        // 6.1
        objectOrRefuse(&step);
        const JSObject& input = objectOrRefuse(step["input"]);
        // 6.2
        const JSValue* kindValue = step["kind"];
        const JSValue* statusValue = step["status"];
        const bool isExtract = isText(kindValue, "extract");
        const bool failedUnit = schema2 && isExtract && isText(statusValue, "incomplete") && step["failure"] != nullptr;
        // 6.3
        const JSValue* idValue = step["id"];
        require(isInputIdText(idValue) && !byId.contains(*idValue->string()));
        const std::string& id = *idValue->string();
        require(isExtract || isText(kindValue, "synthesize"));
        require(isStatus(statusValue, {"pending", "completed", "incomplete", "failed", "cancelled"}));
        const std::string& status = *statusValue->string();
        const bool completed = status == "completed";
        const bool pending = status == "pending";
        const JSValue* startedAt = step["startedAt"];
        const JSValue* finishedAt = step["finishedAt"];
        require(JSText::isISODate(startedAt));
        if (pending) {
            require(!finishedAt);
        } else {
            require(JSText::isISODate(finishedAt) && isISODateBefore(startedAt, finishedAt));
        }
        const JSValue* warnings = step["warnings"];
        require(warnings && warnings->array() && warnings->array()->size() <= 128);
        for (const JSValue& warning : *warnings->array()) require(isBoundedText(&warning, 4000));
        const JSValue* inputIdsValue = step["inputIds"];
        require(inputIdsValue && inputIdsValue->array() && inputIdsValue->array()->size() <= 64);
        const JSValue::Array& inputIds = *inputIdsValue->array();
        {
            std::unordered_set<std::string_view> seen;
            for (const JSValue& inputId : inputIds) require(isInputIdText(&inputId) && seen.insert(*inputId.string()).second);
        }
        const std::string* system = input.stringMember("system");
        const std::string* prompt = input.stringMember("prompt");
        require(system && prompt);
        const JSValue* referencesValue = step["sourceReferences"];
        require(referencesValue && referencesValue->array() && referencesValue->array()->size() <= sourceCount);
        const JSValue::Array& references = *referencesValue->array();
        const JSValue* error = step["error"];
        require(!error || isBoundedText(error, 4000));
        // 6.4
        require(completed || i + 1 == steps.size() || failedUnit);
        // 6.5
        std::optional<JSValue> failure;
        if (const JSValue* failureValue = step["failure"]) {
            const JSObject& object = objectOrRefuse(failureValue);
            const JSValue* code = object.get("code");
            const bool refused = isText(code, "refused_input") && apple;
            require(failedUnit && object.count() == 2 && (isText(code, "invalid_output") || refused) &&
                    isText(object.get("scope"), "unit") &&
                    isText(step["finishReason"], refused ? "content-filter" : "stop"));
            failure = JSObject{{"code", *code}, {"scope", JSValue("unit")}};
        }
        // 6.6
        std::optional<JSValue> reusedFrom;
        if (const JSValue* reusedValue = step["reusedFrom"]) {
            const JSObject& object = objectOrRefuse(reusedValue);
            const JSValue* summaryId = object.get("summaryId");
            const JSValue* stepId = object.get("stepId");
            require(local && schema2 && object.count() == 2 && isUUIDText(summaryId) && retryOf &&
                    equalData(summaryId, retryOf) && isInputIdText(stepId) && status != "incomplete" &&
                    !step["usage"]);
            reusedFrom = JSObject{{"summaryId", *summaryId}, {"stepId", *stepId}};
            if (completed) ++completedReused;
        }
        // 6.7
        const JSValue* budgetValue = step["budget"];
        require(!automatic || budgetValue);
        MeetingBriefBudget budget = recordBudget;
        std::optional<JSValue> normalizedBudget;
        if (budgetValue) {
            const MeetingBriefBudget stepBudget = MeetingBriefBudget::validate(budgetValue);
            require(stepBudget.contextWindowTokens == recordBudget.contextWindowTokens &&
                    stepBudget.maxOutputTokens <= recordBudget.maxOutputTokens);
            budget = stepBudget.counting(recordBudget.estimate);
            normalizedBudget = stepBudget.json();
        }
        budget.assertFits(*system, *prompt);
        // A step this check returned for a record with these sources matches
        // them again and has its generation metadata already normalized:
        // both depend only on the step and the sources.
        const bool checked = sourcesChecked && checkedSteps && i < checkedSteps->size() && (*checkedSteps)[i];
        // 6.8
        std::vector<std::size_t> referenceIndexes;
        std::vector<std::string> referenceIds;
        referenceIndexes.reserve(references.size());
        if (!checked) referenceIds.reserve(references.size());
        {
            const std::uint32_t stamp = static_cast<std::uint32_t>(i) + 1;
            for (const JSValue& reference : references) {
                objectOrRefuse(&reference);
                const std::string* id = reference.stringMember("id");
                const std::optional<std::size_t> index =
                    !checked ? sources.matching(reference) : id ? sourceIndex(*id, sourceCount) : std::nullopt;
                require(index && referencedBy[*index] != stamp);
                referencedBy[*index] = stamp;
                referenceIndexes.push_back(*index);
                if (!checked) referenceIds.push_back(*id);
            }
        }
        // 6.9
        JSObject stepMetadata;
        if (checked) {
            for (std::string_view key : {"suggestedTitle", "extraction", "finishReason", "rawFinishReason", "usage"})
                carry(stepMetadata, *step.object(), key, owned);
        } else {
            stepMetadata = generationMetadata(step, referenceIds);
        }
        if (!titledTemplate || !completed) stepMetadata.set("suggestedTitle", std::nullopt);
        // 6.10
        if (completed) {
            require(stepMetadata.has("extraction") && isText(stepMetadata.get("finishReason"), "stop") && !error);
        } else {
            require(!stepMetadata.has("extraction"));
        }
        if (pending) require(stepMetadata.empty() && !error);
        if (!completed && !failedUnit) require(recordStatus && status == *recordStatus);

        std::uint64_t coverage = 0;
        if (isExtract) {
            // 6.11
            require(!synthesisSeen && inputIds.empty() && !references.empty() &&
                    offset + references.size() <= sourceCount);
            for (std::size_t k = 0; k < referenceIndexes.size(); ++k) require(referenceIndexes[k] == offset + k);
            ++extractionCount;
            require(extractionCount <= *totalChunks);
            if (schema2) require(id == "chunk-" + std::to_string(extractionCount));
            if (completed) ++completedExtraction;
            coverage = std::uint64_t{1} << (extractionCount - 1);
            offset += references.size();
        } else {
            // 6.12
            if (completedExtraction != *totalChunks) {
                require(schema2 && local && extractionCount == *totalChunks && completedExtraction >= 2 &&
                        10 * completedExtraction >= 9 * *totalChunks);
            }
            require(offset == sourceCount && !inputIds.empty());
            std::set<std::size_t> cited;
            for (const JSValue& inputId : inputIds) {
                const auto found = byId.find(*inputId.string());
                require(found != byId.end() && found->second.completed && found->second.extraction &&
                        usedInputs.insert(*inputId.string()).second);
                require((coverage & found->second.coverage) == 0);
                coverage |= found->second.coverage;
                for (const std::string& citedId : citedIds(*found->second.normalized.get("extraction"))) {
                    const std::optional<std::size_t> index = sourceIndex(citedId, sourceCount);
                    require(index.has_value());
                    cited.insert(*index);
                }
            }
            require(cited.size() == referenceIndexes.size() &&
                    std::equal(cited.begin(), cited.end(), referenceIndexes.begin()));
            if (completed) ++completedSynthesis;
            synthesisSeen = true;
        }
        // 6.13
        if ((coverage & allChunks) != allChunks) stepMetadata.set("suggestedTitle", std::nullopt);
        // 6.14
        std::optional<JSValue> unused;
        if (const JSValue* unusedValue = step["unusedAnswer"]) {
            unused = MeetingBriefPipeline::unusedAnswer(unusedValue);
            require(!completed && unused && equalData(&*unused, unusedValue));
        }
        // 6.15
        // Nothing of the step is read after this.
        JSObject normalized{{"id", *idValue},
                            {"kind", *kindValue},
                            {"inputIds", taken(*inputIdsValue, owned)},
                            {"status", *statusValue},
                            {"startedAt", *startedAt}};
        if (finishedAt) normalized.set("finishedAt", *finishedAt);
        normalized.set("warnings", taken(*warnings, owned));
        normalized.set("input", JSValue(JSObject{{"system", taken(*input.get("system"), owned)},
                                                 {"prompt", taken(*input.get("prompt"), owned)}}));
        if (normalizedBudget) normalized.set("budget", std::move(*normalizedBudget));
        normalized.set("sourceReferences", taken(*referencesValue, owned));
        for (auto [key, value] : stepMetadata.entries()) normalized.set(key, taken(value, true));
        if (error) normalized.set("error", taken(*error, owned));
        if (failure) normalized.set("failure", std::move(*failure));
        if (unused) normalized.set("unusedAnswer", std::move(*unused));
        if (reusedFrom) normalized.set("reusedFrom", std::move(*reusedFrom));

        StepState state;
        state.coverage = coverage;
        state.completed = completed;
        state.extraction = normalized.has("extraction");
        state.isExtract = isExtract;
        state.normalized = std::move(normalized);
        byId.emplace(id, std::move(state));
        order.push_back(id);
    }

    // 7.
    require(*completedChunks == completedExtraction && *completedSynthesisSteps == completedSynthesis);
    if (schema2) {
        const std::optional<std::int64_t> reused = MeetingBriefBudget::safeInteger(pipeline.get("reusedSteps"));
        require(reused && *reused == completedReused);
    }
    if (phase == "extracting") {
        require(!synthesisSeen && completedExtraction < *totalChunks);
    } else {
        require((completedExtraction == *totalChunks || synthesisSeen) && offset == sourceCount);
    }
    // 8.
    if (recordCompleted) {
        require(!order.empty());
        const StepState& last = byId.at(order.back());
        require(last.completed && std::popcount(last.coverage) == completedExtraction);
        for (std::size_t i = 0; i + 1 < order.size(); ++i) {
            const StepState& state = byId.at(order[i]);
            require(usedInputs.contains(order[i]) || (state.isExtract && !state.completed));
        }
        require(equalData(last.normalized.get("extraction"), metadata.get("extraction")));
        if (!equalData(last.normalized.get("suggestedTitle"), metadata.get("suggestedTitle")))
            metadata.set("suggestedTitle", std::nullopt);
    }
    // 9.
    JSObject normalizedPipeline{{"schemaVersion", *schemaValue},
                                {"phase", *phaseValue},
                                {"totalChunks", *pipeline.get("totalChunks")},
                                {"completedChunks", *pipeline.get("completedChunks")},
                                {"completedSynthesisSteps", *pipeline.get("completedSynthesisSteps")}};
    if (schema2) normalizedPipeline.set("reusedSteps", *pipeline.get("reusedSteps"));
    JSValue::Array normalizedSteps;
    normalizedSteps.reserve(order.size());
    for (const std::string& id : order) normalizedSteps.emplace_back(std::move(byId.at(id).normalized));
    return Pipeline{JSValue(std::move(normalizedPipeline)), JSValue(std::move(normalizedSteps))};
}

// --- Checkpoints ---

namespace {

bool equalKeys(const JSValue& a, const JSValue& b, std::initializer_list<std::string_view> keys, bool modelSwitch) {
    for (std::string_view key : keys) {
        if (modelSwitch && (key == "model" || key == "cliVersion" || key == "modelSelection")) continue;
        if (!equalData(a[key], b[key])) return false;
    }
    return true;
}

// The saved steps of a checkpoint, where a step of next known equal to the
// saved one at its position stands for it (the saved one may be spent).
struct SavedSteps {
    const JSValue::Array* before;
    const JSValue::Array* after;
    const std::vector<bool>* unchanged;

    bool isUnchanged(std::size_t i) const {
        return unchanged && after && i < unchanged->size() && i < after->size() && (*unchanged)[i];
    }
    const JSValue& at(std::size_t i) const { return isUnchanged(i) ? (*after)[i] : (*before)[i]; }
    bool anyCompleted() const {
        if (!before) return false;
        for (std::size_t i = 0; i < before->size(); ++i) {
            if (isText(at(i)["status"], "completed")) return true;
        }
        return false;
    }
};

}  // namespace

void MeetingSummaryRecords::validateCheckpointTransition(const JSValue& saved, const JSValue& next, bool sourcesEqual,
                                                         const std::vector<bool>* unchangedSteps) {
    // 1.
    if (!equalData(saved["titleSnapshot"], next["titleSnapshot"]))
        refuse("A saved brief's title snapshot cannot be changed.");
    const SavedSteps savedView{saved.arrayMember("steps"), next.arrayMember("steps"), unchangedSteps};
    // 2.
    const bool modelSwitch = (isText(saved["providerId"], "claude-cli") || isText(saved["providerId"], "codex-cli")) &&
                             isText(saved["status"], "pending") && !saved["editedAt"] &&
                             isText(saved["modelSelection"], "cli-default") && !JSText::isTruthy(saved["extraction"]) &&
                             !savedView.anyCompleted() && isText(next["modelSelection"], "provider-selected");
    // 3.
    if (!equalKeys(saved, next,
                   {"providerId", "targetId", "endpoint", "model", "modelVersion", "contextWindowTokens",
                    "maxOutputTokens", "outputBudgetMode", "thinkingMode", "locality", "billing", "cliVersion",
                    "modelSelection"},
                   modelSwitch)) {
        refuse("A saved brief's processing provenance cannot be changed.");
    }
    // 4.
    if (!equalData(saved["speakerContext"], next["speakerContext"]))
        refuse("A saved brief's speaker context cannot be changed.");
    // 5.
    const JSValue* savedPipeline = saved["pipeline"];
    const JSValue* nextPipeline = next["pipeline"];
    if (!savedPipeline && !nextPipeline) return;
    require(savedPipeline && nextPipeline);
    require(isText(saved["status"], "pending"));
    require(equalData((*savedPipeline)["schemaVersion"], (*nextPipeline)["schemaVersion"]) &&
            equalData((*savedPipeline)["totalChunks"], (*nextPipeline)["totalChunks"]));
    require((sourcesEqual || equalData(saved["sources"], next["sources"])) && equalData(saved["input"], next["input"]));
    require(equalKeys(saved, next,
                      {"id", "meetingId", "meetingTitle", "createdAt", "providerId", "endpoint", "model",
                       "contextWindowTokens", "maxOutputTokens", "outputBudgetMode", "thinkingMode", "locality",
                       "billing", "cliVersion", "modelSelection", "transcriptSha256", "transcriptRevisionId",
                       "transcriptSnapshotId", "transcriptStatus", "templateId", "templateVersion", "retryOf"},
                      modelSwitch));
    const JSValue* savedSteps = saved["steps"];
    const JSValue* nextSteps = next["steps"];
    require(savedSteps && savedSteps->array() && nextSteps && nextSteps->array());
    const JSValue::Array& before = *savedSteps->array();
    const JSValue::Array& after = *nextSteps->array();
    require(after.size() == before.size() || after.size() == before.size() + 1);
    if (after.size() > before.size()) require(isText(after.back()["status"], "pending"));
    const bool schema2 = isNumber((*savedPipeline)["schemaVersion"], 2);
    // A closed step must be unchanged whole, which covers its input; an open
    // one keeps its input, compared key by key (the same as comparing the
    // stepInput prints, whose keys have a fixed order and whose values print
    // self-delimited).
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (savedView.isUnchanged(i)) continue;
        const bool closed = schema2 ? !isText(before[i]["status"], "pending") : isText(before[i]["status"], "completed");
        if (closed) {
            require(equalData(&before[i], &after[i]));
            continue;
        }
        for (std::string_view key : {"id", "kind", "inputIds", "input", "budget", "sourceReferences", "startedAt", "reusedFrom"})
            require(equalData(before[i][key], after[i][key]));
    }
}

bool MeetingSummaryRecords::compatiblePipeline(const JSValue& earlier, const JSValue& next, const JSValue* input) {
    const JSValue* earlierPipeline = earlier["pipeline"];
    const JSValue* nextPipeline = next["pipeline"];
    if (!earlier.object() || !earlierPipeline || !nextPipeline || !isNumber((*nextPipeline)["schemaVersion"], 2))
        return false;
    if (!isText(earlier["providerId"], "local-openai-compatible") ||
        !isText(next["providerId"], "local-openai-compatible") || !isRetryable(earlier)) {
        return false;
    }
    return equalKeys(earlier, next,
                     {"meetingId", "meetingTitle", "providerId", "endpoint", "model", "thinkingMode",
                      "contextWindowTokens", "maxOutputTokens", "outputBudgetMode", "transcriptSha256",
                      "transcriptRevisionId", "transcriptSnapshotId", "transcriptStatus", "templateId",
                      "templateVersion", "tokenEstimate"},
                     false) &&
           equalData((*earlierPipeline)["totalChunks"], (*nextPipeline)["totalChunks"]) &&
           equalData(earlier["sources"], next["sources"]) &&
           equalData(earlier["speakerContext"], next["speakerContext"]) && equalData(earlier["input"], input);
}

bool MeetingSummaryRecords::matchingPreparedStep(const JSValue& a, const JSValue& b) {
    return equalKeys(a, b, {"id", "kind", "inputIds", "input", "budget", "sourceReferences"}, false);
}

namespace {

JSValue projection(const JSValue& value, std::initializer_list<std::string_view> keys) {
    JSObject result;
    if (const JSObject* object = value.object()) {
        for (std::string_view key : keys) copy(result, *object, key);
    }
    return JSValue(std::move(result));
}

}  // namespace

JSValue MeetingSummaryRecords::stepInput(const JSValue& step) {
    return projection(step, {"id", "kind", "inputIds", "input", "budget", "sourceReferences", "startedAt", "reusedFrom"});
}

JSValue MeetingSummaryRecords::reusedStepOutput(const JSValue& step) {
    return projection(step, {"extraction", "suggestedTitle", "finishReason", "rawFinishReason", "warnings"});
}

JSValue MeetingSummaryRecords::sourceSnapshot(const JSValue& source) {
    return projection(source, {"id", "segmentId", "source", "startMs", "endMs"});
}

}  // namespace orvane
