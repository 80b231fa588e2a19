/*
 * Checks a saved brief summary against the expected meeting and summary ids, rebuilds it in a
 * fixed key order, and derives shorter views from a record. Both parseSummary overloads lead to
 * parsed, whose numbered checks run in order: the first group proves the shapes that later steps
 * dereference without testing. What the checks derive is gathered in CheckedParts, and
 * normalizedRecord builds the result from it after the last check. In owned mode members are moved
 * rather than copied, so a member must not be read once it has been taken. publicSummary and
 * compactListDescription do not run these checks themselves.
 */
#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"

#include <array>
#include <utility>
#include <vector>

#include "CoreDomain/Briefs/MeetingBriefPipeline.hpp"
#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Briefs/MeetingSummaryChecks.hpp"
#include "CoreDomain/Generation/MeetingBriefBudget.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

using namespace summary_checks;

namespace {

constexpr std::int64_t maximumTextUnits = 524'288;
// The limit is inclusive: a record with exactly 50,000 sources passes and one with 50,001 is
// refused.
constexpr std::size_t maximumSources = 50'000;

bool isSummaryStatus(const JSValue* value) {
    const std::string* t = JSValue::stringOf(value);
    return t && std::find(MeetingSummaryRecords::statuses.begin(), MeetingSummaryRecords::statuses.end(), *t) !=
                    MeetingSummaryRecords::statuses.end();
}

// Accepts "S" followed by one or more ASCII digits. "S1" and "S042" pass; "S" fails on its length,
// "s1" on its first letter and "S1a" on its last. A null pointer is rejected before anything is
// dereferenced.
bool isSourceIdText(const std::string* id) {
    return id && id->size() >= 2 && (*id)[0] == 'S' &&
           std::all_of(id->begin() + 1, id->end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `ordered` is the last key list found in order: sources of one shape share it.
JSValue normalizedSource(const JSValue& source, bool owned, const std::vector<std::string>*& ordered) {
    // Most saved sources already hold exactly these keys in this order; a
    // copy of such a source shares its key list.
    static constexpr std::array<std::string_view, 6> keys{"id", "segmentId", "source", "startMs", "endMs", "text"};
    const std::vector<std::string>& present = source.object()->keys();
    // The address test comes first, so a run of sources sharing one key list costs a pointer
    // comparison each instead of six string comparisons. The four-iterator std::equal also
    // compares lengths, so a source with a seventh key or only five falls through to the rebuild
    // below.
    if (&present == ordered || std::equal(present.begin(), present.end(), keys.begin(), keys.end())) {
        ordered = &present;
        return taken(source, owned);
    }
    // Rebuilding puts the keys in order and drops unknown ones. The six dereferences rely on
    // validSource having accepted this source, either in checkRecordMembers or earlier when the
    // caller passed sourcesChecked.
    return JSObject{{"id", *source["id"]},           {"segmentId", *source["segmentId"]}, {"source", *source["source"]},
                    {"startMs", *source["startMs"]}, {"endMs", *source["endMs"]},         {"text", *source["text"]}};
}

JSValue parsed(const JSValue& record, std::string_view meetingId, std::string_view summaryId, bool owned,
               bool sourcesChecked, const std::vector<bool>* checkedSteps);

}  // namespace

// --- Record helpers ---

bool MeetingSummaryRecords::isPartial(const JSValue& record) {
    const JSValue* pipeline = record["pipeline"];
    if (!JSValue::isText(record["status"], "completed") || !pipeline ||
        JSValue::numberOf((*pipeline)["schemaVersion"]) != 2)
        return false;
    // Both counts must be present as numbers, otherwise the record does not count as partial. With
    // completedChunks 3 and totalChunks 5 it is partial; with 5 and 5 it is not.
    const std::optional<double> completed = pipeline->numberMember("completedChunks");
    const std::optional<double> total = pipeline->numberMember("totalChunks");
    return completed && total && *completed < *total;
}

bool MeetingSummaryRecords::isRetryable(const JSValue& record) {
    return isStatus(record["status"], {"failed", "incomplete", "cancelled"}) || isPartial(record);
}

// --- The saved record ---

bool MeetingSummaryRecords::validSource(const JSValue& source) {
    // Tests one source on its own, without looking for duplicate ids or for order among sources. A
    // source may have zero length, since endMs may equal startMs: 1000 to 1000 passes, 1000 to 999
    // does not.
    if (!source.object()) return false;
    const std::optional<double> start = source.numberMember("startMs");
    const std::optional<double> end = source.numberMember("endMs");
    return isSourceIdText(source.stringMember("id")) && JSText::isTextUpTo(source["segmentId"], 200) &&
           isStatus(source["source"], {"microphone", "system-audio"}) && start && *start >= 0 && end &&
           *end >= *start && JSText::isTextUpTo(source["text"], 32'768);
}

// An absent snapshot is allowed and gives nothing, while a present one has to be fully valid. Its
// title must print the same as the title passed in, which ties the snapshot to the record's
// current meetingTitle. The revision must be a whole number from 0 up to, but not including,
// maximumSafeInteger, so 0 passes and 1.5 or -1 is refused.
std::optional<JSValue> MeetingSummaryRecords::parseTitleSnapshot(const JSValue* snapshot, const JSValue* title) {
    if (!snapshot) return std::nullopt;
    if (!snapshot->object()) refuse(invalidRequest);
    const JSValue* snapshotTitle = (*snapshot)["title"];
    const JSValue* revision = (*snapshot)["revision"];
    const std::optional<double> number = snapshot->numberMember("revision");
    if (!JSValue::isText((*snapshot)["origin"], "placeholder") || !JSValue::stringOf(snapshotTitle) ||
        !JSValue::bothAbsentOrPrintAlike(snapshotTitle, title) || !JSText::isTextUpTo(snapshotTitle, 1000) || !number ||
        std::trunc(*number) != *number || *number < 0 || *number >= maximumSafeInteger) {
        refuse("The saved brief title snapshot is invalid.");
    }
    return JSValue(JSObject{{"origin", JSValue("placeholder")}, {"title", *snapshotTitle}, {"revision", *revision}});
}

JSValue MeetingSummaryRecords::parseSpeakerContext(const JSValue& value) {
    const JSObject* object = value.object();
    if (!object) refuse(invalidRequest);
    const std::string* sha = value.stringMember("sha256");
    // Unknown keys are a reason to refuse here, whereas parsed drops unknown keys of the record
    // itself. A new key in this object therefore has to be added to this list and to the rebuilt
    // object below.
    const bool onlyKnown = std::all_of(object->keys().begin(), object->keys().end(), [](const std::string& key) {
        return key == "schemaVersion" || key == "attemptId" || key == "labelVersion" || key == "sha256";
    });
    if (!onlyKnown || JSValue::numberOf(value["schemaVersion"]) != 1 ||
        !JSText::isUUID(value.stringMemberOr("attemptId", "")) ||
        !JSValue::isWholeIn(value["labelVersion"], 0, maximumSafeInteger) || !sha || !JSText::isSHA256(*sha)) {
        refuse("The saved brief speaker context is invalid.");
    }
    return JSObject{{"schemaVersion", *value["schemaVersion"]},
                    {"attemptId", *value["attemptId"]},
                    {"labelVersion", *value["labelVersion"]},
                    {"sha256", *value["sha256"]}};
}

JSValue MeetingSummaryRecords::parseSummary(const JSValue& record, std::string_view meetingId,
                                            std::string_view summaryId) {
    return parsed(record, meetingId, summaryId, false, false, nullptr);
}

// The record is spent by this call. A refusal does not undo that: validatePipeline may already
// have moved members out of the steps when a later check throws, so the caller must not go on
// using the record after an error. checkedSteps is passed on only together with sourcesChecked,
// because marks on steps mean nothing when the sources they cite are unproven.
JSValue MeetingSummaryRecords::parseSummary(JSValue&& record, std::string_view meetingId, std::string_view summaryId,
                                            bool sourcesChecked, const std::vector<bool>* checkedSteps) {
    // Its members move out through read access: none may be shared.
    record.detachAll();
    return parsed(record, meetingId, summaryId, true, sourcesChecked, sourcesChecked ? checkedSteps : nullptr);
}

namespace {

// The record's shapes, identity, status, texts, budget numbers, sources,
// template and input, before anything is read from them.
void checkRecordMembers(const JSValue& record, std::string_view meetingId, std::string_view summaryId,
                        bool sourcesChecked) {
    using namespace MeetingSummaryRecords;
    // 1. Shapes.
    const JSObject* object = record.object();
    const JSValue* input = record["input"];
    // The record and its input have to be objects before any member is judged. This failure is
    // reported as invalidRequest, the member checks below as invalidSummary.
    if (!object || !input || !input->object()) refuse(invalidRequest);

    // 2. Identity, status and text.
    const JSValue* status = record["status"];
    if (JSValue::numberOf(record["schemaVersion"]) != 1 || !JSValue::isText(record["id"], summaryId) ||
        !JSValue::isText(record["meetingId"], meetingId) || !isSummaryStatus(status) ||
        !JSText::isTextUpTo(record["text"], maximumTextUnits)) {
        refuse(invalidSummary);
    }
    // 3. Required texts.
    for (std::string_view key : {"meetingTitle", "createdAt", "updatedAt", "endpoint", "model", "transcriptSha256"}) {
        if (!record.stringMember(key)) refuse(invalidSummary);
    }
    // 4. Budget numbers.
    if (!MeetingBriefBudget::safeInteger(record["contextWindowTokens"]) ||
        !MeetingBriefBudget::safeInteger(record["maxOutputTokens"])) {
        refuse(invalidSummary);
    }
    // 5. Sources.
    const JSValue* sources = record["sources"];
    // The list's presence, type and size are tested even when sourcesChecked is set; only the walk
    // over the single sources is skipped then.
    if (!sources || !sources->array() || sources->array()->size() > maximumSources) refuse(invalidSummary);
    if (!sourcesChecked) {
        for (const JSValue& source : *sources->array()) {
            if (!validSource(source)) refuse(invalidSummary);
        }
    }
    // 6. Template, transcript status, warnings, input and optional texts.
    const JSValue* templateVersion = record["templateVersion"];
    const JSValue* warnings = record["warnings"];
    const JSValue* error = record["error"];
    const JSValue* editedAt = record["editedAt"];
    const JSValue* originalText = record["originalText"];
    // The members error, editedAt and originalText may be absent, but once present they must be
    // strings, so an explicit null is refused. Each warning must be a string too, and an empty
    // warnings list passes.
    if (!JSValue::isText(record["templateId"], "meeting-brief") ||
        !(JSValue::numberOf(templateVersion) == 1 || JSValue::numberOf(templateVersion) == 2 ||
          JSValue::numberOf(templateVersion) == 3) ||
        !isStatus(record["transcriptStatus"], {"completed", "incomplete"}) || !warnings || !warnings->array() ||
        !std::all_of(warnings->array()->begin(), warnings->array()->end(),
                     [](const JSValue& warning) { return warning.string() != nullptr; }) ||
        !input->stringMember("system") || !input->stringMember("prompt") || (error && !error->string()) ||
        (editedAt && !editedAt->string()) || (originalText && !JSText::isTextUpTo(originalText, maximumTextUnits))) {
        refuse(invalidSummary);
    }
}

// What the checks made of the record, besides its own members.
struct CheckedParts {
    std::optional<JSValue> titleSnapshot;
    JSObject provenance;
    const JSValue* targetId = nullptr;
    MeetingBriefBudget budget;
    bool countsTokens = false;
    std::optional<JSValue> speakerContext;
    std::optional<MeetingSummaryRecords::Pipeline> pipeline;
    JSObject metadata;
};

// 20. The normalized record; with `owned`, the record's members move in.
JSValue normalizedRecord(const JSValue& record, CheckedParts& parts, bool owned) {
    const JSObject* object = record.object();
    const JSValue* sources = record["sources"];
    const JSValue* input = record["input"];
    JSObject result;
    result.set("schemaVersion", *record["schemaVersion"]);
    for (std::string_view key : {"id", "meetingId", "meetingTitle"}) carry(result, *object, key, owned);
    if (parts.titleSnapshot) result.set("titleSnapshot", *parts.titleSnapshot);
    for (std::string_view key : {"createdAt", "updatedAt", "status"}) carry(result, *object, key, owned);
    for (auto [key, value] : parts.provenance.entries()) result.set(key, value);
    // The provider id is written instead of the record's own targetId; step 9 has found that the
    // two print alike. Reading it here is why provenance must still be intact after the loop
    // above.
    if (parts.targetId) result.set("targetId", *parts.provenance.get("providerId"));
    result.set("contextWindowTokens", JSValue(parts.budget.contextWindowTokens));
    result.set("maxOutputTokens", JSValue(parts.budget.maxOutputTokens));
    if (parts.countsTokens) result.set("tokenEstimate", JSValue("text-v1"));
    carry(result, *object, "outputBudgetMode", owned);
    carry(result, *object, "transcriptSha256", owned);
    if (parts.speakerContext) result.set("speakerContext", std::move(*parts.speakerContext));
    for (std::string_view key :
         {"transcriptSnapshotId", "transcriptRevisionId", "transcriptStatus", "templateId", "templateVersion"}) {
        carry(result, *object, key, owned);
    }
    // The pipeline and steps come from the validated parts and not from the record, whose steps
    // are spent in owned mode. A record without a pipeline gets neither key, even if it held
    // steps.
    if (parts.pipeline) {
        result.set("pipeline", std::move(parts.pipeline->pipeline));
        result.set("steps", std::move(parts.pipeline->steps));
    }
    carry(result, *object, "retryOf", owned);
    carry(result, *object, "text", owned);
    carry(result, *object, "warnings", owned);
    JSValue::Array normalizedSources;
    normalizedSources.reserve(sources->array()->size());
    // Starts as null, so the first source is compared key by key. Each source found in order then
    // sets it for the sources that follow.
    const std::vector<std::string>* ordered = nullptr;
    for (const JSValue& source : *sources->array())
        normalizedSources.push_back(normalizedSource(source, owned, ordered));
    result.set("sources", JSValue(std::move(normalizedSources)));
    result.set("input", JSValue(JSObject{{"system", taken(*(*input)["system"], owned)},
                                         {"prompt", taken(*(*input)["prompt"], owned)}}));
    for (std::string_view key : {"error", "editedAt", "originalText"}) carry(result, *object, key, owned);
    // The metadata is this check's own.
    for (auto [key, value] : parts.metadata.entries()) result.set(key, taken(value, true));
    return JSValue(std::move(result));
}

// The check of parseSummary; with `owned`, the record's members are moved
// into the result once every check has read them.
JSValue parsed(const JSValue& record, std::string_view meetingId, std::string_view summaryId, bool owned,
               bool sourcesChecked, const std::vector<bool>* checkedSteps) {
    using namespace MeetingSummaryRecords;
    // Must stay first: the steps below dereference the status string, the sources array and each
    // source id without testing them again.
    checkRecordMembers(record, meetingId, summaryId, sourcesChecked);
    const JSValue* status = record["status"];
    const JSValue* sources = record["sources"];
    const JSValue* templateVersion = record["templateVersion"];
    // 7. Provenance.
    JSObject provenance = validateProvenance(record);
    // This reference points into provenance, so it may be used only until provenance is moved into
    // the parts at the end.
    const std::string& providerId = *provenance.get("providerId")->string();
    // 8. Title snapshot.
    std::optional<JSValue> titleSnapshot = parseTitleSnapshot(record["titleSnapshot"], record["meetingTitle"]);
    // 9. Target.
    const JSValue* targetId = record["targetId"];
    // A record without a targetId passes. One that has it must name the same provider as its
    // provenance.
    if (targetId && !JSValue::bothAbsentOrPrintAlike(targetId, provenance.get("providerId")))
        refuse("The saved summary target is invalid.");
    // 10. Budget.
    const MeetingBriefBudget budget = MeetingBriefBudget::validate(&record);
    // 11. Token counting only for the custom AI.
    const bool countsTokens = budget.estimate == MeetingBriefBudget::InputEstimate::text;
    if (countsTokens && providerId != "local-openai-compatible") refuse("The saved summary token estimate is invalid.");
    // 12. Output budget policy.
    const JSValue* outputBudgetMode = record["outputBudgetMode"];
    if (outputBudgetMode &&
        (providerId != "local-openai-compatible" || !isStatus(outputBudgetMode, {"automatic", "manual"}))) {
        refuse("The saved summary output budget policy is invalid.");
    }
    // 13. Identifiers.
    const JSValue* revisionId = record["transcriptRevisionId"];
    const JSValue* retryOf = record["retryOf"];
    // A value that is not a string is read as "" and refused as no UUID. That is what lets the
    // self-reference test below dereference retryOf's string directly.
    if (revisionId && !JSText::isUUID(JSValue::stringOr(revisionId, "")))
        refuse("Invalid recording or summary identifier.");
    if (retryOf && !JSText::isUUID(JSValue::stringOr(retryOf, ""))) refuse("Invalid recording or summary identifier.");
    if (retryOf && *retryOf->string() == summaryId) refuse("A summary cannot retry itself.");
    // 14. Transcript snapshot.
    const JSValue* snapshotId = record["transcriptSnapshotId"];
    if (snapshotId && !(snapshotId->string() && JSText::isSHA256(*snapshotId->string())))
        refuse("The saved transcript snapshot reference is invalid.");
    // 15. Speaker context.
    std::optional<JSValue> speakerContext;
    if (const JSValue* context = record["speakerContext"]) speakerContext = parseSpeakerContext(*context);
    // 16. Generation metadata, citing any source of the record.
    std::vector<std::string> references;
    // Metadata of the whole record may cite any of its sources, so all the ids are collected, in
    // source order. A record with no sources gives an empty list, against which a cited id cannot
    // match.
    references.reserve(sources->array()->size());
    for (const JSValue& source : *sources->array()) references.push_back(*source["id"]->string());
    JSObject metadata = generationMetadata(record, references);
    // 17. Only a completed template-3 brief suggests a title.
    const bool completed = *status->string() == "completed";
    // Clears the suggestion before the pipeline check receives the metadata. With templateVersion
    // 3, a "failed" record loses its suggested title and a "completed" one keeps it at this point;
    // with version 2 even a completed record loses it.
    if (!(JSValue::numberOf(templateVersion) == 3 && completed)) metadata.set("suggestedTitle", std::nullopt);
    // 18. Pipeline.
    std::optional<Pipeline> pipeline = validatePipeline(record, metadata, owned, sourcesChecked, checkedSteps);
    // 19. Structured briefs.
    if (JSValue::numberOf(templateVersion) != 1) {
        // Versions 2 and 3 tie the extraction to the status in both directions: completed needs
        // one and a "stop" finish, any other status must have none. Version 1 is exempt from both
        // rules.
        if (completed) {
            if (!metadata.has("extraction") || !JSValue::isText(metadata.get("finishReason"), "stop"))
                refuse("A completed structured summary requires validated extraction and a normal stop.");
        } else if (metadata.has("extraction")) {
            refuse("An unfinished structured summary cannot retain a completed extraction.");
        }
    }

    // Last use of the separate locals: most are moved from here, and only parts may be read
    // afterwards.
    CheckedParts parts{std::move(titleSnapshot),  std::move(provenance), targetId,           budget, countsTokens,
                       std::move(speakerContext), std::move(pipeline),   std::move(metadata)};
    return normalizedRecord(record, parts, owned);
}

}  // namespace

JSValue MeetingSummaryRecords::publicSummary(const JSValue& record) {
    const JSObject* object = record.object();
    if (!object) refuse(invalidRequest);
    JSObject result;
    for (auto [key, value] : object->entries()) {
        // Filters by key name and keeps the order of the rest. The record is not validated here,
        // so unknown keys pass through as they are.
        if (key != "input" && key != "originalText" && key != "steps") result.set(key, value);
    }
    static const JSValue::Array noSteps;
    const JSValue* steps = record["steps"];
    const JSValue::Array& stepList = steps && steps->array() ? *steps->array() : noSteps;
    const JSValue* pipeline = record["pipeline"];
    // The two additions exclude each other: "partial" is for incomplete or failed records, while
    // missingSections needs isPartial, which requires "completed". A record without steps is
    // projected from an empty list.
    if (pipeline && isStatus(record["status"], {"incomplete", "failed"})) {
        static const JSValue emptySteps{JSValue::Array{}};
        if (std::optional<JSValue> partial =
                MeetingBriefPlanning::projectPartial((*pipeline)["totalChunks"], steps ? steps : &emptySteps))
            result.set("partial", std::move(*partial));
    }
    if (isPartial(record)) result.set("missingSections", JSValue(MeetingBriefPipeline::missingSections(stepList)));
    return JSValue(std::move(result));
}

std::string MeetingSummaryRecords::compactListDescription(std::string_view text) {
    std::string collapsed = MeetingBriefOutput::collapseWhitespace(JSText::trim(text));
    std::size_t scalars = 0;
    std::size_t cut = collapsed.size();
    for (std::size_t at = 0; at < collapsed.size();) {
        // Remembers the byte offset where the 180th scalar starts, which is the end of the first
        // 179. The offset is needed because scalars differ in byte length, and cutting at a byte
        // count could split one.
        if (scalars == 179) cut = at;
        ++scalars;
        at += decodeScalar(collapsed, at).length;
    }
    // Exactly 180 scalars are returned whole. With 181, the first 179 are kept and the ellipsis
    // makes 180, or fewer when white space before the cut is dropped.
    if (scalars <= 180) return collapsed;
    collapsed.resize(cut);
    // Drop trailing white space scalar by scalar, from the end.
    while (!collapsed.empty()) {
        // Steps back over UTF-8 continuation bytes, which have the form 10xxxxxx, to the lead byte
        // of the last scalar. White space of several bytes is thus recognised and removed whole.
        std::size_t start = collapsed.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(collapsed[start]) & 0xC0) == 0x80) --start;
        if (!JSText::isWhitespace(decodeScalar(collapsed, start).scalar)) break;
        collapsed.resize(start);
    }
    collapsed += "\u2026";
    return collapsed;
}

}  // namespace orvane
