/*
 * Checks the record of how a summary was generated step by step, and builds normalized copies of
 * its pipeline and steps. Facts about the whole record are read first, then the sources are
 * indexed, then the steps are walked in order while a shared walk state gathers coverage,
 * citations and counts, which are finally held against the stated totals. The order matters: an
 * extraction takes the next uncovered sources, and a synthesis may use only steps already walked.
 * A broken rule throws. The later functions compare two records, to decide whether a checkpoint
 * may replace a saved one or a retry may reuse an earlier one.
 */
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

namespace {

[[noreturn]] void refusePipeline() { refuse(invalidPipeline); }
// The condition is evaluated before the call, and several callers rely on that: they insert into a
// set inside it and so record and test in one step.
void require(bool condition) {
    if (!condition) refusePipeline();
}

// A value that is not an object is refused with the request message, not the pipeline one. The
// returned reference points into the value and lasts no longer than it.
const JSObject& objectOrRefuse(const JSValue* value) {
    const JSObject* object = JSValue::objectOf(value);
    if (!object) refuse(invalidRequest);
    return *object;
}

bool isInputIdText(const JSValue* value) {
    const std::string* id = JSValue::stringOf(value);
    return id && MeetingBriefPlanning::isInputId(*id);
}

// The 0-based index of "S<n>" among `count` sources, or nothing.
std::optional<std::size_t> sourceIndex(std::string_view id, std::size_t count) {
    // At most 11 digits are read, so n cannot overflow 64 bits, and a leading zero is refused so
    // that a source has one spelling. "S12" among 20 sources gives 11; among 10 it gives nothing.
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
    // Borrowed from the record, so the table is usable only while that array stays in place.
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
        const std::string* id = JSValue::stringOf(idValue);
        if (!id) return std::nullopt;
        const std::optional<std::size_t> index = sourceIndex(*id, list->size());
        if (!index) return std::nullopt;
        const JSValue& source = (*list)[*index];
        const std::vector<std::string>& keys = object->keys();
        const std::span<const JSValue> values = object->values();
        if (snapshotOrder[*index]) {
            // The source may have further members after its first five, but the reference may not:
            // it has to be the snapshot and nothing else.
            if (keys.size() != 5) return std::nullopt;
            const std::span<const JSValue> sourceValues = source.object()->values();
            for (std::size_t at = 0; at < 5; ++at) {
                if (keys[at] != snapshotKeys[at] || !JSValue::printsAlike(values[at], sourceValues[at]))
                    return std::nullopt;
            }
            return index;
        }
        // The slower way, for sources with another key order or with members missing. A source
        // without endMs is matched by a reference with the other four keys, in snapshot order.
        std::size_t at = 0;
        for (std::string_view key : snapshotKeys) {
            const JSValue* value = source[key];
            if (!value) continue;
            // The length test has to come first, since values[at] would otherwise read past the
            // end.
            if (at == keys.size() || keys[at] != key || !JSValue::bothAbsentOrPrintAlike(&values[at], value))
                return std::nullopt;
            ++at;
        }
        // Keys left over in the reference mean that it holds something the snapshot does not.
        if (at != keys.size()) return std::nullopt;
        return index;
    }

    // The order is part of the rule: matching compares by position, and sourceTable reads the id,
    // segment and kind at positions 0, 1 and 2. sourceSnapshot writes the same keys in the same
    // order, so the two lists must change together.
    static constexpr std::array<std::string_view, 5> snapshotKeys{"id", "segmentId", "source", "startMs", "endMs"};
};

// Whether "S<n>" is the text, without building it.
bool isSourceNumber(const std::string* id, std::size_t n) {
    if (!id || id->size() < 2 || (*id)[0] != 'S') return false;
    std::string_view digits(*id);
    digits.remove_prefix(1);
    // Nineteen digits is the longest number that fits 64 bits whatever its digits are, so the sum
    // below cannot wrap round to n.
    if (digits.size() > 19 || digits[0] == '0') return false;
    std::size_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value == n;
}

// The mix depends on the order of the two texts, so a pair and its reverse normally land apart. A
// collision costs extra probing and nothing more, because the caller compares the texts
// themselves.
std::size_t pairHash(std::string_view a, std::string_view b) noexcept {
    const std::size_t h = std::hash<std::string_view>()(a);
    return h ^ (std::hash<std::string_view>()(b) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// With `checked`, the ids and pairs are known to pass.
SourceTable sourceTable(const JSValue* sources, bool checked) {
    static const JSValue::Array none;
    // Missing sources, or a value that is not an array, become an empty list, which the next line
    // refuses.
    const JSValue::Array& list = sources && sources->array() ? *sources->array() : none;
    require(!list.empty());
    SourceTable table{&list, std::vector<bool>(list.size(), false)};
    // Text pairs are compared as they stand (their JSON prints are equal
    // exactly when they are), in an open-addressed table of source
    // positions; any other value goes through the printed key.
    std::size_t slots = 16;
    while (slots < 2 * list.size()) slots *= 2;
    // The slot count is a power of two and at least twice the number of sources, so a mask can
    // replace the remainder and a free slot always ends a probe; 20 sources get 64 slots. Zero
    // means free, which is why positions are stored plus one.
    std::vector<std::uint32_t> textKeys(slots, 0);
    std::unordered_set<std::string> otherKeys;
    // The last key list found in snapshot order: sources of one shape share it.
    const std::vector<std::string>* ordered = nullptr;
    for (std::size_t n = 0; n < list.size(); ++n) {
        const JSValue& source = list[n];
        const JSObject* object = source.object();
        static const std::vector<std::string> noKeys;
        const std::vector<std::string>& keys = object ? object->keys() : noKeys;
        // Comparing the address of the key list spares comparing five names for sources that share
        // it. A source with fewer than five keys is not in snapshot order and is read by name.
        table.snapshotOrder[n] =
            &keys == ordered || (keys.size() >= 5 && std::equal(SourceTable::snapshotKeys.begin(),
                                                                SourceTable::snapshotKeys.end(), keys.begin()));
        if (table.snapshotOrder[n]) ordered = &keys;
        // The order flags are still needed here, because matching reads them for steps that are
        // not yet checked.
        if (checked) continue;
        // Ids have to run S1, S2, S3 in array order, which is what lets an id and a position stand
        // for each other everywhere else.
        require(isSourceNumber(JSValue::stringOf(table.snapshotOrder[n] ? &object->values()[0] : source["id"]), n + 1));
        const JSValue* kindValue = table.snapshotOrder[n] ? &object->values()[2] : source["source"];
        const JSValue* segmentValue = table.snapshotOrder[n] ? &object->values()[1] : source["segmentId"];
        const std::string* kind = JSValue::stringOf(kindValue);
        const std::string* segment = JSValue::stringOf(segmentValue);
        if (!kind || !segment) {
            // A failed insertion means that two sources share a kind and segment.
            require(otherKeys.insert(MeetingBriefPlanning::segmentKey(kindValue, segmentValue)).second);
            continue;
        }
        std::size_t slot = pairHash(*kind, *segment) & (slots - 1);
        // Walks from the hashed slot to the first free one, wrapping at the end. Occupied slots on
        // the way are compared as text, and an equal pair of kind and segment is refused.
        for (; textKeys[slot] != 0; slot = (slot + 1) & (slots - 1)) {
            const JSValue& other = list[textKeys[slot] - 1];
            const bool otherOrdered = table.snapshotOrder[textKeys[slot] - 1];
            const std::string* otherKind =
                JSValue::stringOf(otherOrdered ? &other.object()->values()[2] : other["source"]);
            const std::string* otherSegment =
                JSValue::stringOf(otherOrdered ? &other.object()->values()[1] : other["segmentId"]);
            require(!(*otherKind == *kind && *otherSegment == *segment));
        }
        textKeys[slot] = static_cast<std::uint32_t>(n + 1);
    }
    return table;
}

// Equal times pass, so a step may finish in the same millisecond in which it started. Both values
// must already be known to be date texts, since they are dereferenced here.
bool isISODateBefore(const JSValue* started, const JSValue* finished) {
    const std::optional<std::int64_t> start = JSText::epochMs(*started->string());
    const std::optional<std::int64_t> finish = JSText::epochMs(*finished->string());
    return start && finish && *finish >= *start;
}

// What later steps and the final totals need to know of a step that has passed its checks.
struct StepState {
    JSObject normalized;
    // One bit for a chunk, the first chunk in bit 0: a step that covers chunks 1 and 3 holds
    // binary 101, which is 5.
    std::uint64_t coverage = 0;
    bool completed = false;
    // Says that the step holds a result, while isExtract says what kind of step it is. A completed
    // synthesis has the first without the second.
    bool extraction = false;
    bool isExtract = false;
};

// What the record says of its pipeline as a whole, checked.
struct PipelineFacts {
    PipelineFacts(const JSObject& pipeline, const MeetingBriefBudget& recordBudget)
        : pipeline(pipeline), recordBudget(recordBudget) {}

    // A reference into the record, as are the pointers below, so the record must outlive these
    // facts.
    const JSObject& pipeline;
    MeetingBriefBudget recordBudget;
    bool titledTemplate = false;
    bool local = false;
    bool apple = false;
    const JSValue* schemaValue = nullptr;
    bool schema2 = false;
    const JSValue* phaseValue = nullptr;
    std::int64_t totalChunks = 0;
    std::int64_t completedChunks = 0;
    std::int64_t completedSynthesisSteps = 0;
    bool recordCompleted = false;
    const std::string* recordStatus = nullptr;
    bool automatic = false;
    const JSValue* retryOf = nullptr;

    // Usable only after pipelineFacts has checked the phase, as it dereferences without a test.
    const std::string& phase() const { return *phaseValue->string(); }
};

PipelineFacts pipelineFacts(const JSValue& record, const JSValue* pipelineValue, const JSValue* stepsValue) {
    // 2.
    PipelineFacts facts{objectOrRefuse(pipelineValue), MeetingBriefBudget::validate(&record)};
    const JSObject& pipeline = facts.pipeline;
    // 3.
    require(stepsValue && stepsValue->array() && stepsValue->array()->size() < 128);
    // Both versions are accepted, but only version 3 keeps suggested titles; stepMetadataOf clears
    // them for version 2.
    const JSValue* templateVersion = record["templateVersion"];
    require(JSValue::numberOf(templateVersion) == 2 || JSValue::numberOf(templateVersion) == 3);
    facts.titledTemplate = JSValue::numberOf(templateVersion) == 3;
    // 4.
    const std::string providerId = record.stringMember("providerId") ? *record["providerId"]->string() : std::string();
    // A missing provider id becomes empty text and sets neither flag, which leaves schema 1 as the
    // one schema the record may have.
    facts.local = providerId == "local-openai-compatible";
    facts.apple = providerId == "apple-foundation-models";
    facts.schemaValue = pipeline.get("schemaVersion");
    facts.schema2 = JSValue::numberOf(facts.schemaValue) == 2;
    require(JSValue::numberOf(facts.schemaValue) == 1 || (facts.schema2 && (facts.local || facts.apple)));
    // The count of reused steps belongs to schema 2 alone, where checkTotals insists on it.
    require(facts.schema2 || !pipeline.has("reusedSteps"));
    facts.phaseValue = pipeline.get("phase");
    require(isStatus(facts.phaseValue, {"extracting", "synthesizing", "completed"}));
    const std::optional<std::int64_t> totalChunks = MeetingBriefBudget::safeInteger(pipeline.get("totalChunks"));
    // The upper bound is also the number of bits in a coverage mask; a larger one would break the
    // shifts that build it.
    require(totalChunks && *totalChunks >= 1 && *totalChunks <= 64);
    // These two are not range-checked here, because checkTotals requires them to equal what the
    // walk counted.
    const std::optional<std::int64_t> completedChunks =
        MeetingBriefBudget::safeInteger(pipeline.get("completedChunks"));
    const std::optional<std::int64_t> completedSynthesisSteps =
        MeetingBriefBudget::safeInteger(pipeline.get("completedSynthesisSteps"));
    require(completedChunks && completedSynthesisSteps);
    facts.totalChunks = *totalChunks;
    facts.completedChunks = *completedChunks;
    facts.completedSynthesisSteps = *completedSynthesisSteps;
    facts.recordCompleted = JSValue::isText(record["status"], "completed");
    // The phase and the record's status must both say completed or neither may.
    require((facts.phase() == "completed") == facts.recordCompleted);
    facts.recordStatus = record.stringMember("status");
    facts.automatic = JSValue::isText(record["outputBudgetMode"], "automatic");
    facts.retryOf = record["retryOf"];
    return facts;
}

// The walk over the steps: what the steps so far have covered and cited.
struct StepWalk {
    // The position of the first source no extraction has taken yet. It also counts the sources
    // taken so far.
    std::size_t offset = 0;
    std::int64_t extractionCount = 0;
    std::int64_t completedExtraction = 0;
    std::int64_t completedSynthesis = 0;
    std::int64_t completedReused = 0;
    bool synthesisSeen = false;
    // Steps already fed into a synthesis. A step may be used once, so that no result is merged
    // twice.
    std::unordered_set<std::string> usedInputs;
    std::unordered_map<std::string, StepState> byId;
    // The map has no order of its own, so the walk order is kept here for the output and for
    // finding the last step.
    std::vector<std::string> order;
    // The step (its position plus one) that last cited each source: one
    // table for the walk instead of a set per step.
    std::vector<std::uint32_t> referencedBy;
    std::uint64_t allChunks = 0;
};

// A step's own members, checked.
struct StepMembers {
    // These are pointers into the step, so they must be read before checkStep moves parts of an
    // owned step out.
    const JSObject* input = nullptr;
    const JSValue* kindValue = nullptr;
    const JSValue* statusValue = nullptr;
    bool isExtract = false;
    bool failedUnit = false;
    const JSValue* idValue = nullptr;
    bool completed = false;
    bool pending = false;
    const JSValue* startedAt = nullptr;
    const JSValue* finishedAt = nullptr;
    const JSValue* warnings = nullptr;
    const JSValue* inputIdsValue = nullptr;
    const std::string* system = nullptr;
    const std::string* prompt = nullptr;
    const JSValue* referencesValue = nullptr;
    const JSValue* error = nullptr;

    // This accessor and the ones below dereference without a test and hold only once stepMembers
    // has returned.
    const std::string& id() const { return *idValue->string(); }
    const std::string& status() const { return *statusValue->string(); }
    const JSValue::Array& inputIds() const { return *inputIdsValue->array(); }
    const JSValue::Array& references() const { return *referencesValue->array(); }
};

StepMembers stepMembers(const JSValue& step, const PipelineFacts& facts, const StepWalk& walk,
                        std::size_t sourceCount) {
    StepMembers m;
    // 6.1
    objectOrRefuse(&step);
    m.input = &objectOrRefuse(step["input"]);
    // 6.2
    m.kindValue = step["kind"];
    m.statusValue = step["status"];
    m.isExtract = JSValue::isText(m.kindValue, "extract");
    // A unit that failed on its own: an extraction that ended incomplete and says why. It may
    // stand among later steps, where another unfinished step would have to be the last.
    m.failedUnit =
        facts.schema2 && m.isExtract && JSValue::isText(m.statusValue, "incomplete") && step["failure"] != nullptr;
    // 6.3
    m.idValue = step["id"];
    // The id is tested before it is looked up, since the lookup dereferences it. A repeated id
    // would make a synthesis input ambiguous.
    require(isInputIdText(m.idValue) && !walk.byId.contains(*m.idValue->string()));
    require(m.isExtract || JSValue::isText(m.kindValue, "synthesize"));
    require(isStatus(m.statusValue, {"pending", "completed", "incomplete", "failed", "cancelled"}));
    m.completed = m.status() == "completed";
    m.pending = m.status() == "pending";
    m.startedAt = step["startedAt"];
    m.finishedAt = step["finishedAt"];
    require(JSText::isISODate(m.startedAt));
    // An open step must not have a finish time; a closed one must, and not before its start.
    if (m.pending) {
        require(!m.finishedAt);
    } else {
        require(JSText::isISODate(m.finishedAt) && isISODateBefore(m.startedAt, m.finishedAt));
    }
    m.warnings = step["warnings"];
    require(m.warnings && m.warnings->array() && m.warnings->array()->size() <= 128);
    for (const JSValue& warning : *m.warnings->array()) require(JSText::isTextUpTo(&warning, 4000));
    m.inputIdsValue = step["inputIds"];
    require(m.inputIdsValue && m.inputIdsValue->array() && m.inputIdsValue->array()->size() <= 64);
    {
        // The set holds views into the step's own texts, which stay in place until the step has
        // been checked.
        std::unordered_set<std::string_view> seen;
        for (const JSValue& inputId : m.inputIds())
            require(isInputIdText(&inputId) && seen.insert(*inputId.string()).second);
    }
    m.system = m.input->stringMember("system");
    m.prompt = m.input->stringMember("prompt");
    require(m.system && m.prompt);
    m.referencesValue = step["sourceReferences"];
    // A step cannot cite more sources than exist, because citedSources refuses a repeated one.
    require(m.referencesValue && m.referencesValue->array() && m.referencesValue->array()->size() <= sourceCount);
    m.error = step["error"];
    require(!m.error || JSText::isTextUpTo(m.error, 4000));
    return m;
}

// 6.5
std::optional<JSValue> unitFailure(const JSValue& step, const StepMembers& m, const PipelineFacts& facts) {
    const JSValue* failureValue = step["failure"];
    if (!failureValue) return std::nullopt;
    const JSObject& object = objectOrRefuse(failureValue);
    const JSValue* code = object.get("code");
    const bool refused = JSValue::isText(code, "refused_input") && facts.apple;
    // The code, provider and finish reason must agree: invalid_output goes with stop, while
    // refused_input goes with content-filter and is accepted for one provider only. The count of
    // two refuses extra members.
    require(m.failedUnit && object.count() == 2 && (JSValue::isText(code, "invalid_output") || refused) &&
            JSValue::isText(object.get("scope"), "unit") &&
            JSValue::isText(step["finishReason"], refused ? "content-filter" : "stop"));
    return JSValue(JSObject{{"code", *code}, {"scope", JSValue("unit")}});
}

// 6.6
std::optional<JSValue> reuseOf(const JSValue& step, const StepMembers& m, const PipelineFacts& facts, StepWalk& walk) {
    const JSValue* reusedValue = step["reusedFrom"];
    if (!reusedValue) return std::nullopt;
    const JSObject& object = objectOrRefuse(reusedValue);
    const JSValue* summaryId = object.get("summaryId");
    const JSValue* stepId = object.get("stepId");
    // A reused step must point at the very summary this record retries. It carries no usage of its
    // own and cannot be incomplete.
    require(facts.local && facts.schema2 && object.count() == 2 && JSText::isUUID(JSValue::stringOr(summaryId, "")) &&
            facts.retryOf && JSValue::bothAbsentOrPrintAlike(summaryId, facts.retryOf) && isInputIdText(stepId) &&
            m.status() != "incomplete" && !step["usage"]);
    // A step that names an earlier one but has not completed is left out of the count that
    // reusedSteps must equal.
    if (m.completed) ++walk.completedReused;
    return JSValue(JSObject{{"summaryId", *summaryId}, {"stepId", *stepId}});
}

// 6.7: the step's own budget, normalized, which its request must fit.
std::optional<JSValue> stepBudget(const JSValue& step, const StepMembers& m, const PipelineFacts& facts) {
    const JSValue* budgetValue = step["budget"];
    // Without a budget of its own the step falls back to the record's, unless the record's mode is
    // automatic.
    require(!facts.automatic || budgetValue);
    MeetingBriefBudget budget = facts.recordBudget;
    std::optional<JSValue> normalizedBudget;
    if (budgetValue) {
        const MeetingBriefBudget own = MeetingBriefBudget::validate(budgetValue);
        // A step may lower the output limit but not raise it, and must keep the context window.
        // With a record limit of 4000 output tokens, 2000 passes and 5000 is refused.
        require(own.contextWindowTokens == facts.recordBudget.contextWindowTokens &&
                own.maxOutputTokens <= facts.recordBudget.maxOutputTokens);
        // The fit is tested with the record's token estimate applied, whereas the saved form is
        // printed from the step's budget as it was read.
        budget = own.counting(facts.recordBudget.estimate);
        normalizedBudget = own.json();
    }
    // Runs for the record's budget as well, so a step without its own is still held to a limit.
    budget.assertFits(*m.system, *m.prompt);
    return normalizedBudget;
}

// 6.8: the sources the step cites, each once; their ids only when unchecked.
void citedSources(const StepMembers& m, const SourceTable& sources, StepWalk& walk, std::size_t i, bool checked,
                  std::vector<std::size_t>& referenceIndexes, std::vector<std::string>& referenceIds) {
    const JSValue::Array& references = m.references();
    referenceIndexes.reserve(references.size());
    if (!checked) referenceIds.reserve(references.size());
    // The stamp is the position plus one, since 0 in the table means not cited yet. Step 0 stamps
    // 1, step 1 stamps 2, and the table needs no clearing in between.
    const std::uint32_t stamp = static_cast<std::uint32_t>(i) + 1;
    for (const JSValue& reference : references) {
        objectOrRefuse(&reference);
        const std::string* id = reference.stringMember("id");
        // A step that was checked before needs only its id turned into a position. Otherwise the
        // reference must equal the source's snapshot member by member.
        const std::optional<std::size_t> index = !checked ? sources.matching(reference)
                                                 : id     ? sourceIndex(*id, sources.size())
                                                          : std::nullopt;
        // The index is tested before it is used as a subscript. Finding this step's own stamp
        // means a source cited twice; a stamp from an earlier step does no harm and is
        // overwritten.
        require(index && walk.referencedBy[*index] != stamp);
        walk.referencedBy[*index] = stamp;
        referenceIndexes.push_back(*index);
        // The id cannot be null here, because matching gives an index only for a reference with a
        // text id.
        if (!checked) referenceIds.push_back(*id);
    }
}

// 6.9 and 6.10
JSObject stepMetadataOf(const JSValue& step, const StepMembers& m, const PipelineFacts& facts, bool checked, bool owned,
                        const std::vector<std::string>& referenceIds) {
    JSObject stepMetadata;
    // The five members of a checked step are already normalized and are carried over as they
    // stand, moved when the record is owned.
    if (checked) {
        for (std::string_view key : {"suggestedTitle", "extraction", "finishReason", "rawFinishReason", "usage"})
            carry(stepMetadata, *step.object(), key, owned);
    } else {
        stepMetadata = MeetingSummaryRecords::generationMetadata(step, referenceIds);
    }
    // Comes before the test for pending steps, which wants no metadata left at all.
    if (!facts.titledTemplate || !m.completed) stepMetadata.set("suggestedTitle", std::nullopt);
    // A result and a completed status go together: a completed step needs an extraction, a stop
    // reason and no error, and another step must not hold an extraction.
    if (m.completed) {
        require(stepMetadata.has("extraction") && JSValue::isText(stepMetadata.get("finishReason"), "stop") &&
                !m.error);
    } else {
        require(!stepMetadata.has("extraction"));
    }
    if (m.pending) require(stepMetadata.empty() && !m.error);
    // The step that ended the run passes its status to the record, so a cancelled step in a failed
    // record is refused. A failed unit is exempt, because the run goes on after it.
    if (!m.completed && !m.failedUnit) require(facts.recordStatus && m.status() == *facts.recordStatus);
    return stepMetadata;
}

// 6.11: an extraction covers the next sources in order and its own chunk.
std::uint64_t extractionCoverage(const StepMembers& m, const PipelineFacts& facts, std::size_t sourceCount,
                                 const std::vector<std::size_t>& referenceIndexes, StepWalk& walk) {
    const JSValue::Array& references = m.references();
    // Extractions come before the first synthesis, take no earlier steps as input and cite at
    // least one source.
    require(!walk.synthesisSeen && m.inputIds().empty() && !references.empty() &&
            walk.offset + references.size() <= sourceCount);
    // The cited sources must be the next ones without a gap: with 4 taken and 3 cited, the
    // positions have to be 4, 5 and 6, and the offset then becomes 7.
    for (std::size_t k = 0; k < referenceIndexes.size(); ++k) require(referenceIndexes[k] == walk.offset + k);
    ++walk.extractionCount;
    require(walk.extractionCount <= facts.totalChunks);
    if (facts.schema2) require(m.id() == "chunk-" + std::to_string(walk.extractionCount));
    if (m.completed) ++walk.completedExtraction;
    // Moves on even if the step did not complete, so the sources of a failed unit count as taken
    // and the next extraction starts after them.
    walk.offset += references.size();
    // The count was held to at most 64 above, so the shift is at most 63. The third extraction
    // gives bit 2, the value 4.
    return std::uint64_t{1} << (walk.extractionCount - 1);
}

// 6.12: a synthesis covers its inputs' chunks, each input once, and cites
// what they cited.
std::uint64_t synthesisCoverage(const StepMembers& m, const PipelineFacts& facts, std::size_t sourceCount,
                                const std::vector<std::size_t>& referenceIndexes, StepWalk& walk) {
    if (walk.completedExtraction != facts.totalChunks) {
        // A synthesis may go ahead with some chunks missing if each was tried, at least two
        // completed and nine tenths of them succeeded. Of 20 chunks, 18 are enough (180 against
        // 180) and 17 are not (170); of 3 chunks, 2 are too few (20 against 27).
        require(facts.schema2 && facts.local && walk.extractionCount == facts.totalChunks &&
                walk.completedExtraction >= 2 && 10 * walk.completedExtraction >= 9 * facts.totalChunks);
    }
    require(walk.offset == sourceCount && !m.inputIds().empty());
    std::uint64_t coverage = 0;
    // Being sorted, the set also fixes the order: the step's references must list exactly these
    // sources, lowest position first.
    std::set<std::size_t> cited;
    for (const JSValue& inputId : m.inputIds()) {
        const auto found = walk.byId.find(*inputId.string());
        // The input must be an earlier step, because later ones are not in the map yet. It must
        // also be completed, hold a result and not have been used before.
        require(found != walk.byId.end() && found->second.completed && found->second.extraction &&
                walk.usedInputs.insert(*inputId.string()).second);
        // Two inputs must not share a chunk: covering chunks 1 and 2 beside chunks 2 and 3 is
        // refused, since chunk 2 would count twice.
        require((coverage & found->second.coverage) == 0);
        coverage |= found->second.coverage;
        // Counts what the inputs' results cite, not the sources those steps were given, so a
        // source no result mentions must not appear in the synthesis.
        for (const std::string& citedId :
             MeetingSummaryRecords::citedIds(*found->second.normalized.get("extraction"))) {
            const std::optional<std::size_t> index = sourceIndex(citedId, sourceCount);
            require(index.has_value());
            cited.insert(*index);
        }
    }
    // The sizes are compared first because std::equal takes its length from the first range alone
    // and could read past the second.
    require(cited.size() == referenceIndexes.size() &&
            std::equal(cited.begin(), cited.end(), referenceIndexes.begin()));
    if (m.completed) ++walk.completedSynthesis;
    walk.synthesisSeen = true;
    return coverage;
}

// Checks one step against the walk so far, then adds it. The position serves as the citation
// stamp, and last allows a step that is still open or ended badly. With owned set, large members
// are moved out of the step, which is spent afterwards.
void checkStep(const JSValue& step, std::size_t i, bool last, const PipelineFacts& facts, const SourceTable& sources,
               StepWalk& walk, bool owned, bool checked) {
    const std::size_t sourceCount = sources.size();
    // Has to run first: the functions below dereference members without testing them again.
    const StepMembers m = stepMembers(step, facts, walk, sourceCount);
    // 6.4
    require(m.completed || last || m.failedUnit);
    std::optional<JSValue> failure = unitFailure(step, m, facts);
    std::optional<JSValue> reusedFrom = reuseOf(step, m, facts, walk);
    std::optional<JSValue> normalizedBudget = stepBudget(step, m, facts);
    std::vector<std::size_t> referenceIndexes;
    std::vector<std::string> referenceIds;
    citedSources(m, sources, walk, i, checked, referenceIndexes, referenceIds);
    JSObject stepMetadata = stepMetadataOf(step, m, facts, checked, owned, referenceIds);
    // Both functions also advance the walk, so exactly one runs for a step. The mask decides
    // whether a suggested title survives: a synthesis over 18 of 20 chunks lacks two bits and
    // loses its title.
    const std::uint64_t coverage = m.isExtract ? extractionCoverage(m, facts, sourceCount, referenceIndexes, walk)
                                               : synthesisCoverage(m, facts, sourceCount, referenceIndexes, walk);
    // 6.13
    if ((coverage & walk.allChunks) != walk.allChunks) stepMetadata.set("suggestedTitle", std::nullopt);
    // 6.14
    std::optional<JSValue> unused;
    // Only a step that did not complete may keep an unused answer, and it must already be in
    // normalized form, so that normalizing it again changes nothing.
    if (const JSValue* unusedValue = step["unusedAnswer"]) {
        unused = MeetingBriefPipeline::unusedAnswer(unusedValue);
        require(!m.completed && unused && JSValue::bothAbsentOrPrintAlike(&*unused, unusedValue));
    }
    // 6.15
    // Nothing of the step is read after this.
    const std::string& id = m.id();
    // The id is copied, not moved, because the reference to it is still needed for the map and the
    // order below. Bulky members such as the prompt are moved when the step is owned.
    JSObject normalized{{"id", *m.idValue},
                        {"kind", *m.kindValue},
                        {"inputIds", taken(*m.inputIdsValue, owned)},
                        {"status", *m.statusValue},
                        {"startedAt", *m.startedAt}};
    if (m.finishedAt) normalized.set("finishedAt", *m.finishedAt);
    normalized.set("warnings", taken(*m.warnings, owned));
    normalized.set("input", JSValue(JSObject{{"system", taken(*m.input->get("system"), owned)},
                                             {"prompt", taken(*m.input->get("prompt"), owned)}}));
    if (normalizedBudget) normalized.set("budget", std::move(*normalizedBudget));
    normalized.set("sourceReferences", taken(*m.referencesValue, owned));
    // The metadata is local to this function, so its values can be moved whether or not the record
    // is owned.
    for (auto [key, value] : stepMetadata.entries()) normalized.set(key, taken(value, true));
    if (m.error) normalized.set("error", taken(*m.error, owned));
    if (failure) normalized.set("failure", std::move(*failure));
    if (unused) normalized.set("unusedAnswer", std::move(*unused));
    if (reusedFrom) normalized.set("reusedFrom", std::move(*reusedFrom));

    StepState state;
    state.coverage = coverage;
    state.completed = m.completed;
    // Must be read before the next lines move the normalized step away.
    state.extraction = normalized.has("extraction");
    state.isExtract = m.isExtract;
    state.normalized = std::move(normalized);
    walk.byId.emplace(id, std::move(state));
    walk.order.push_back(id);
}

// 7. and 8.: the counts the pipeline states, and a completed record's last
// step and metadata.
void checkTotals(const PipelineFacts& facts, const StepWalk& walk, std::size_t sourceCount, JSObject& metadata) {
    // The totals a record states are compared with what the walk counted, so neither can drift
    // from the steps.
    require(facts.completedChunks == walk.completedExtraction &&
            facts.completedSynthesisSteps == walk.completedSynthesis);
    if (facts.schema2) {
        // A missing or malformed count is refused, even when no step was reused.
        const std::optional<std::int64_t> reused = MeetingBriefBudget::safeInteger(facts.pipeline.get("reusedSteps"));
        require(reused && *reused == walk.completedReused);
    }
    if (facts.phase() == "extracting") {
        // This phase ends once the last chunk completes or a synthesis starts, so neither may have
        // happened yet.
        require(!walk.synthesisSeen && walk.completedExtraction < facts.totalChunks);
    } else {
        // Past extraction, either each chunk completed or a synthesis was let through with some
        // missing. The sources must be used up in both cases.
        require((walk.completedExtraction == facts.totalChunks || walk.synthesisSeen) && walk.offset == sourceCount);
    }
    if (facts.recordCompleted) {
        require(!walk.order.empty());
        const StepState& last = walk.byId.at(walk.order.back());
        // The last step has to cover the chunks that completed, not those planned: with 18 of 20
        // completed its mask needs 18 bits. A record with one chunk can end on its extraction,
        // whose single bit is enough.
        require(last.completed && std::popcount(last.coverage) == walk.completedExtraction);
        for (std::size_t i = 0; i + 1 < walk.order.size(); ++i) {
            const StepState& state = walk.byId.at(walk.order[i]);
            // No result may be left hanging: a step before the last must have fed a synthesis,
            // unless it is an extraction that did not complete.
            require(walk.usedInputs.contains(walk.order[i]) || (state.isExtract && !state.completed));
        }
        // The result shown for the record must be the one its last step produced.
        require(JSValue::bothAbsentOrPrintAlike(last.normalized.get("extraction"), metadata.get("extraction")));
        // A title that differs from the last step's is dropped, not refused, so a title alone
        // cannot make a record invalid.
        if (!JSValue::bothAbsentOrPrintAlike(last.normalized.get("suggestedTitle"), metadata.get("suggestedTitle")))
            metadata.set("suggestedTitle", std::nullopt);
    }
}

}  // namespace

// Returns nothing for a record without a pipeline and throws when a rule is broken. The metadata
// is changed as well as read, since its title may be cleared. With owned set, the record's steps
// are emptied into the result and must not be read afterwards.
std::optional<MeetingSummaryRecords::Pipeline> MeetingSummaryRecords::validatePipeline(
    const JSValue& record, JSObject& metadata, bool owned, bool sourcesChecked, const std::vector<bool>* checkedSteps) {
    const JSValue* pipelineValue = record["pipeline"];
    const JSValue* stepsValue = record["steps"];
    // 1.
    if (!pipelineValue) {
        // Steps without a pipeline to describe them are refused.
        require(!stepsValue);
        return std::nullopt;
    }
    const PipelineFacts facts = pipelineFacts(record, pipelineValue, stepsValue);
    // 5.
    const SourceTable sources = sourceTable(record["sources"], sourcesChecked);
    const std::size_t sourceCount = sources.size();

    // 6.
    const JSValue::Array& steps = *stepsValue->array();
    StepWalk walk;
    // Zero for each source, meaning that no step has cited it yet.
    walk.referencedBy.assign(sourceCount, 0);
    // Sets one bit for a chunk: 5 chunks give 31. The case of 64 is separate because shifting a
    // 64-bit value by 64 is undefined.
    walk.allChunks = facts.totalChunks == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << facts.totalChunks) - 1;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // A step this check returned for a record with these sources matches
        // them again and has its generation metadata already normalized:
        // both depend only on the step and the sources.
        const bool checked = sourcesChecked && checkedSteps && i < checkedSteps->size() && (*checkedSteps)[i];
        checkStep(steps[i], i, i + 1 == steps.size(), facts, sources, walk, owned, checked);
    }
    checkTotals(facts, walk, sourceCount, metadata);

    // 9.
    const JSObject& pipeline = facts.pipeline;
    // The counts can be copied from the record as they stand, because checkTotals has just matched
    // them with the walk.
    JSObject normalizedPipeline{{"schemaVersion", *facts.schemaValue},
                                {"phase", *facts.phaseValue},
                                {"totalChunks", *pipeline.get("totalChunks")},
                                {"completedChunks", *pipeline.get("completedChunks")},
                                {"completedSynthesisSteps", *pipeline.get("completedSynthesisSteps")}};
    if (facts.schema2) normalizedPipeline.set("reusedSteps", *pipeline.get("reusedSteps"));
    JSValue::Array normalizedSteps;
    normalizedSteps.reserve(walk.order.size());
    // Moves the steps out of the map in walk order, which leaves the walk spent.
    for (const std::string& id : walk.order) normalizedSteps.emplace_back(std::move(walk.byId.at(id).normalized));
    return Pipeline{JSValue(std::move(normalizedPipeline)), JSValue(std::move(normalizedSteps))};
}

// --- Checkpoints ---

namespace {

// A key missing on both sides counts as equal, a key missing on one side does not. With
// modelSwitch the three keys that name the model are passed over.
bool equalKeys(const JSValue& a, const JSValue& b, std::initializer_list<std::string_view> keys, bool modelSwitch) {
    for (std::string_view key : keys) {
        if (modelSwitch && (key == "model" || key == "cliVersion" || key == "modelSelection")) continue;
        if (!JSValue::bothAbsentOrPrintAlike(a[key], b[key])) return false;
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
        // A flag beyond the end of the next steps is ignored, so a list of flags that is too long
        // cannot cause a read out of range.
        return unchanged && after && i < unchanged->size() && i < after->size() && (*unchanged)[i];
    }
    // Reading through here matters because a saved step marked unchanged may already have been
    // moved from. The index must lie within the saved steps.
    const JSValue& at(std::size_t i) const { return isUnchanged(i) ? (*after)[i] : (*before)[i]; }
    bool anyCompleted() const {
        if (!before) return false;
        for (std::size_t i = 0; i < before->size(); ++i) {
            if (JSValue::isText(at(i)["status"], "completed")) return true;
        }
        return false;
    }
};

}  // namespace

// Decides whether next may replace saved, and throws if not. The last two arguments are findings
// of the caller that spare comparisons: what they declare equal is not compared again here.
void MeetingSummaryRecords::validateCheckpointTransition(const JSValue& saved, const JSValue& next, bool sourcesEqual,
                                                         const std::vector<bool>* unchangedSteps) {
    // 1.
    if (!JSValue::bothAbsentOrPrintAlike(saved["titleSnapshot"], next["titleSnapshot"]))
        refuse("A saved brief's title snapshot cannot be changed.");
    // Needed for the model switch below: a command-line provider's record may trade its default
    // model for the one the provider selected, but only while it is pending, unedited and has
    // neither a result nor a completed step.
    const SavedSteps savedView{saved.arrayMember("steps"), next.arrayMember("steps"), unchangedSteps};
    // 2.
    const bool modelSwitch =
        (JSValue::isText(saved["providerId"], "claude-cli") || JSValue::isText(saved["providerId"], "codex-cli")) &&
        JSValue::isText(saved["status"], "pending") && !saved["editedAt"] &&
        JSValue::isText(saved["modelSelection"], "cli-default") && !JSText::isTruthy(saved["extraction"]) &&
        !savedView.anyCompleted() && JSValue::isText(next["modelSelection"], "provider-selected");
    // 3.
    if (!equalKeys(
            saved, next,
            {"providerId", "targetId", "endpoint", "model", "modelVersion", "contextWindowTokens", "maxOutputTokens",
             "outputBudgetMode", "thinkingMode", "locality", "billing", "cliVersion", "modelSelection"},
            modelSwitch)) {
        refuse("A saved brief's processing provenance cannot be changed.");
    }
    // 4.
    if (!JSValue::bothAbsentOrPrintAlike(saved["speakerContext"], next["speakerContext"]))
        refuse("A saved brief's speaker context cannot be changed.");
    // 5.
    const JSValue* savedPipeline = saved["pipeline"];
    const JSValue* nextPipeline = next["pipeline"];
    // Without a pipeline on either side the checks above are enough. A pipeline that appears or
    // disappears is refused on the next line.
    if (!savedPipeline && !nextPipeline) return;
    require(savedPipeline && nextPipeline);
    // A saved record that is no longer pending has ended, and its pipeline takes no further
    // checkpoint.
    require(JSValue::isText(saved["status"], "pending"));
    require(JSValue::bothAbsentOrPrintAlike((*savedPipeline)["schemaVersion"], (*nextPipeline)["schemaVersion"]) &&
            JSValue::bothAbsentOrPrintAlike((*savedPipeline)["totalChunks"], (*nextPipeline)["totalChunks"]));
    require((sourcesEqual || JSValue::bothAbsentOrPrintAlike(saved["sources"], next["sources"])) &&
            JSValue::bothAbsentOrPrintAlike(saved["input"], next["input"]));
    // The same allowance for a model switch is passed again, or a change accepted above would be
    // refused here.
    require(equalKeys(saved, next,
                      {"id",
                       "meetingId",
                       "meetingTitle",
                       "createdAt",
                       "providerId",
                       "endpoint",
                       "model",
                       "contextWindowTokens",
                       "maxOutputTokens",
                       "outputBudgetMode",
                       "thinkingMode",
                       "locality",
                       "billing",
                       "cliVersion",
                       "modelSelection",
                       "transcriptSha256",
                       "transcriptRevisionId",
                       "transcriptSnapshotId",
                       "transcriptStatus",
                       "templateId",
                       "templateVersion",
                       "retryOf"},
                      modelSwitch));
    const JSValue* savedSteps = saved["steps"];
    const JSValue* nextSteps = next["steps"];
    require(savedSteps && savedSteps->array() && nextSteps && nextSteps->array());
    const JSValue::Array& before = *savedSteps->array();
    const JSValue::Array& after = *nextSteps->array();
    // A checkpoint adds at most one step and removes none. From 3 saved steps, next may have 3 or
    // 4.
    require(after.size() == before.size() || after.size() == before.size() + 1);
    // A new step is first saved open, so its input is on record before its outcome.
    if (after.size() > before.size()) require(JSValue::isText(after.back()["status"], "pending"));
    const bool schema2 = JSValue::numberOf((*savedPipeline)["schemaVersion"]) == 2;
    // A closed step must be unchanged whole, which covers its input; an open
    // one keeps its input, compared key by key (the same as comparing the
    // stepInput prints, whose keys have a fixed order and whose values print
    // self-delimited).
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (savedView.isUnchanged(i)) continue;
        // Schema 2 closes a step as soon as it is no longer pending. Schema 1 closes it only on
        // completion, so there a failed step may still change its outcome, though not its input.
        const bool closed = schema2 ? !JSValue::isText(before[i]["status"], "pending")
                                    : JSValue::isText(before[i]["status"], "completed");
        if (closed) {
            require(JSValue::printsAlike(before[i], after[i]));
            continue;
        }
        // Status, finish time and results are missing from this list because they are what a
        // checkpoint is allowed to change.
        for (std::string_view key :
             {"id", "kind", "inputIds", "input", "budget", "sourceReferences", "startedAt", "reusedFrom"})
            require(JSValue::bothAbsentOrPrintAlike(before[i][key], after[i][key]));
    }
}

// Tells whether steps of an earlier record can serve a retry. Unlike the checkpoint test it
// answers false instead of throwing, so a mismatch is an ordinary outcome.
bool MeetingSummaryRecords::compatiblePipeline(const JSValue& earlier, const JSValue& next, const JSValue* input) {
    const JSValue* earlierPipeline = earlier["pipeline"];
    const JSValue* nextPipeline = next["pipeline"];
    if (!earlier.object() || !earlierPipeline || !nextPipeline ||
        JSValue::numberOf((*nextPipeline)["schemaVersion"]) != 2)
        return false;
    // Reuse is limited to one provider on both sides, the same one reuseOf demands of a step with
    // reusedFrom.
    if (!JSValue::isText(earlier["providerId"], "local-openai-compatible") ||
        !JSValue::isText(next["providerId"], "local-openai-compatible") || !isRetryable(earlier)) {
        return false;
    }
    // Whatever shapes a request has to agree, the token estimate included. The input of the next
    // record is passed in separately and compared with the one saved in the earlier record.
    return equalKeys(
               earlier, next,
               {"meetingId", "meetingTitle", "providerId", "endpoint", "model", "thinkingMode", "contextWindowTokens",
                "maxOutputTokens", "outputBudgetMode", "transcriptSha256", "transcriptRevisionId",
                "transcriptSnapshotId", "transcriptStatus", "templateId", "templateVersion", "tokenEstimate"},
               false) &&
           JSValue::bothAbsentOrPrintAlike((*earlierPipeline)["totalChunks"], (*nextPipeline)["totalChunks"]) &&
           JSValue::bothAbsentOrPrintAlike(earlier["sources"], next["sources"]) &&
           JSValue::bothAbsentOrPrintAlike(earlier["speakerContext"], next["speakerContext"]) &&
           JSValue::bothAbsentOrPrintAlike(earlier["input"], input);
}

// Compares what a step asks for and leaves out its start time, status and results, so a newly
// prepared step can match one that has already run.
bool MeetingSummaryRecords::matchingPreparedStep(const JSValue& a, const JSValue& b) {
    return equalKeys(a, b, {"id", "kind", "inputIds", "input", "budget", "sourceReferences"}, false);
}

namespace {

// Copies the members that are present, in the order of the keys given, and skips missing ones. A
// value that is not an object gives an empty object.
JSValue projection(const JSValue& value, std::initializer_list<std::string_view> keys) {
    JSObject result;
    if (const JSObject* object = value.object()) {
        for (std::string_view key : keys) copy(result, *object, key);
    }
    return JSValue(std::move(result));
}

}  // namespace

// Uses the same keys that validateCheckpointTransition compares for an open step, so the two lists
// must stay in step.
JSValue MeetingSummaryRecords::stepInput(const JSValue& step) {
    return projection(step,
                      {"id", "kind", "inputIds", "input", "budget", "sourceReferences", "startedAt", "reusedFrom"});
}

// Usage is left out, in keeping with reuseOf, which refuses a reused step that carries any.
JSValue MeetingSummaryRecords::reusedStepOutput(const JSValue& step) {
    return projection(step, {"extraction", "suggestedTitle", "finishReason", "rawFinishReason", "warnings"});
}

// Must keep the keys and order of SourceTable::snapshotKeys, or references built from this would
// no longer match their sources.
JSValue MeetingSummaryRecords::sourceSnapshot(const JSValue& source) {
    return projection(source, {"id", "segmentId", "source", "startMs", "endMs"});
}

}  // namespace orvane
