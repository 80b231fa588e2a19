/*
 * Checks chapter requests and model results for a transcript that is split into chunks, and joins
 * the accepted results into one list of chapters. prepareRequest replays the results before a
 * chunk to learn which heading is still open, then puts that heading into the chunk's context.
 * assemble makes the same walk over the whole plan and sorts the passages into chapters,
 * unsectioned passages and gaps. Both rebuild a chunk's request before parseResult checks the
 * result against it, so chunks must be handled in plan order. Rejected input ends in an
 * AnalysisInvalid exception with a short code, and no state outlives a call.
 */
#include "CoreDomain/Analysis/MeetingChapterAnalysis.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "CoreDomain/Analysis/AnalysisRecordChecks.hpp"
#include "CoreDomain/Analysis/MeetingCategoryAnalysis.hpp"
#include "CoreDomain/Analysis/MeetingChapterPlanner.hpp"
#include "CoreDomain/Analysis/MeetingTopicAnalysis.hpp"
#include "CoreJS/JSNumber.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::MeetingChapterAnalysis {

namespace chapter_analysis_detail {

// Being noreturn lets callers dereference right after a failed check, as the heading checks below
// do.
[[noreturn]] void fail(const char* code) {
    throw AnalysisInvalid(std::string(invalidMessage), std::string(code), false);
}

// A check without its own code reports "invalid_shape".
void require(bool condition, const char* code = "invalid_shape") {
    if (!condition) fail(code);
}

// Equal counts plus the presence of each listed key mean that the object has exactly these keys,
// so an extra member fails as well as an absent one. Callers rely on this when they dereference
// get() without a null test. The returned reference points into the value passed in.
const JSObject& record(const JSValue& value, std::initializer_list<std::string_view> keys) {
    const JSObject* object = value.object();
    require(object != nullptr && object->count() == keys.size());
    for (std::string_view key : keys) require(object->has(key));
    return *object;
}

// Counts the serialized text, so quotes and escapes are part of the size: the string ab takes 4
// bytes.
std::size_t jsonBytes(const JSValue& value) { return value.compact().size(); }

// Keeps an absent member apart from one that is present and null.
std::optional<JSValue> present(const JSValue* value) {
    return value != nullptr ? std::optional<JSValue>(*value) : std::nullopt;
}

// The compact text of a value, "undefined" when absent.
std::string keyOf(const JSValue* value) { return value != nullptr ? value->compact() : std::string("undefined"); }

// Uses the root locale so that heading comparisons do not change with the user's language
// settings.
std::string lowercased(const std::string& text) {
    std::string lower;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lower);
    return lower;
}

const JSValue::Array& chunksOf(const JSValue& plan) { return JSValue::arrayOrEmpty(plan["chunks"]); }

// A chunk without a request gives null, which validateRequest then rejects as not an object.
JSValue storedRequest(const JSValue& chunk) {
    const JSValue* request = chunk["request"];
    return request != nullptr ? *request : JSValue();
}

// Returns a reference rather than a copy, so the plan has to outlive its use.
const JSValue::Array& storedSegments(const JSValue& chunk) {
    const JSValue* request = chunk["request"];
    return JSValue::arrayOrEmpty(request != nullptr ? (*request)["segments"] : nullptr);
}

// Chunk id text to the result accepted for it (null when it has none).
using Accepted = std::unordered_map<std::string, JSValue>;

// A repeated chunk id overwrites the earlier entry and leaves the map smaller than the list.
// Callers compare the two sizes to reject duplicates. An outcome without a result is stored as
// null, which still counts as an entry: it later fails in parseResult instead of being treated as
// a gap.
Accepted acceptedOutcomes(const std::vector<JSValue>& outcomes) {
    Accepted accepted;
    for (const JSValue& outcome : outcomes) {
        const JSValue* result = outcome["result"];
        accepted[keyOf(outcome.object() != nullptr ? outcome["chunkId"] : nullptr)] =
            result != nullptr ? *result : JSValue();
    }
    return accepted;
}

// A null pointer means that no outcome names the chunk. Otherwise the pointer leads into the map
// and is valid as long as the map is.
const JSValue* acceptedFor(const Accepted& accepted, const JSValue& chunk) {
    const auto found = accepted.find(keyOf(chunk["id"]));
    return found != accepted.end() ? &found->second : nullptr;
}

// Dereferences schemaVersion without a test, so it must be given a request that validateRequest
// has returned.
bool isContextual(const JSValue& request) { return request["schemaVersion"]->number() == std::optional<double>(2); }

// The plan's budget as a whole number of bytes, when it has one.
std::optional<std::int64_t> budgetOf(const JSValue& plan) {
    const JSValue* budget = plan["maximumRequestBytes"];
    // NaN and infinities are turned away first, because neither can be converted to an integer.
    if (budget == nullptr || !budget->number() || !std::isfinite(*budget->number())) return std::nullopt;
    // The clamp keeps the conversion within the range of int64, and the conversion drops a
    // fraction: 4000.7 becomes 4000, and 1e300 becomes 9,000,000,000,000,000.
    return static_cast<std::int64_t>(std::clamp(*budget->number(), -9.0e15, 9.0e15));
}

// Rebuilds the request that was put to the model for a chunk. The saved plan holds the context
// text but leaves previousHeading null, as that heading depends on results from earlier chunks.
// The saved text is checked against a fresh computation before the heading goes in.
JSValue contextualRequest(const JSValue& plan, std::size_t index, const std::optional<std::string>& previousHeading) {
    const JSValue::Array& chunks = chunksOf(plan);
    JSValue checked = validateRequest(storedRequest(chunks[index]));
    const JSValue* version = plan["analysisVersion"];
    const bool contextual = JSValue::isText(version, MeetingChapterPlanner::version2);
    // An absent or null version is handled like version1; any other unknown version is refused.
    require(version == nullptr || version->isNull() || contextual ||
            JSValue::isText(version, MeetingChapterPlanner::version1));
    if (!contextual) {
        // The plan version and the request's schema version must agree: contextual plans hold
        // schema 2 requests, the others schema 1.
        require(!isContextual(checked));
        return checked;
    }
    require(isContextual(checked));
    // Nothing comes before the first chunk, so a context there is an error.
    if (index == 0) {
        require(checked["context"]->isNull());
        return checked;
    }
    // The context text is derived from the last segment of the chunk before. A changed plan, where
    // the two no longer match, is caught below.
    const JSValue::Array& previous = storedSegments(chunks[index - 1]);
    const JSValue* previousText = previous.empty() ? nullptr : previous.back()["text"];
    std::string contextText;
    try {
        // Without a budget 0 is passed here, and the budget check further down rejects the request
        // in any case.
        contextText = MeetingChapterPlanner::contextSuffix(
            previousText != nullptr && previousText->string() != nullptr ? *previousText->string() : std::string(),
            budgetOf(plan).value_or(0));
    } catch (const MeetingChapterPlanner::PlanError&) {
        // Turns the planner's own exception into the one that callers of this module expect.
        fail("invalid_shape");
    }
    const JSValue* context = checked["context"];
    // A heading already saved in the plan is rejected, since it would not come from the results
    // given.
    require(context->object() != nullptr && JSValue::isText((*context)["text"], contextText) &&
            (*context)["previousHeading"] != nullptr && (*context)["previousHeading"]->isNull());
    checked.object()->set(
        "context", JSValue(JSObject{{"text", JSValue(contextText)},
                                    {"previousHeading", previousHeading ? JSValue(*previousHeading) : JSValue()}}));
    const std::optional<std::int64_t> budget = budgetOf(plan);
    // The heading adds bytes that the saved request did not have, so the budget is checked again
    // after it is set. The comparison is signed because the budget may be negative.
    require(budget && static_cast<std::int64_t>(jsonBytes(checked)) <= *budget);
    // The second pass checks and normalises the inserted heading.
    return validateRequest(checked);
}

// In a partial run the chunk before may have no result. The whole context is then dropped, text
// included, so the chunk starts fresh after the gap. The saved context is still checked first by
// contextualRequest.
JSValue requestOf(const JSValue& plan, std::size_t index, const std::optional<std::string>& previousHeading,
                  bool partial, const Accepted& accepted) {
    JSValue request = contextualRequest(plan, index, previousHeading);
    if (partial && index > 0 && acceptedFor(accepted, chunksOf(plan)[index - 1]) == nullptr && isContextual(request)) {
        request.object()->set("context", JSValue());
        return validateRequest(request);
    }
    return request;
}

// The heading still open when the chunk ends.
std::optional<std::string> lastHeading(const JSValue& result, const std::optional<std::string>& previousHeading,
                                       const JSValue& request) {
    const JSValue::Array& chapters = JSValue::arrayOrEmpty(result["chapters"]);
    const JSValue* substantive = result["isSubstantive"];
    // A chunk without chapters closes the open heading, so the next chunk has nothing to continue.
    if (substantive == nullptr || substantive->boolean() != std::optional<bool>(true) || chapters.empty())
        return std::nullopt;
    const JSValue::Array& segments = JSValue::arrayOrEmpty(request["segments"]);
    const JSValue* firstReference = segments.empty() ? nullptr : segments.front()["reference"];
    std::optional<std::string> running;
    // The earlier heading carries over only when the first chapter starts at the chunk's first
    // segment. Passages before that chapter would be unsectioned and would break the run.
    if (JSValue::bothAbsentOrEqual(chapters.front()["startReference"], firstReference)) running = previousHeading;
    const JSValue* continues = result["continuesPrevious"];
    // Must follow the same rules as the merge in addChapters, or the next request would name a
    // heading that the assembled chapters do not end with. With "Budget" open, a first chapter
    // "Costs" with continuesPrevious true leaves "Budget" open; a second chapter "Hiring" then
    // replaces it.
    for (std::size_t index = 0; index < chapters.size(); ++index) {
        const JSValue* headingValue = chapters[index]["heading"];
        const std::string heading =
            headingValue != nullptr && headingValue->string() != nullptr ? *headingValue->string() : std::string();
        if (!running || running->empty())
            running = heading;
        else if (lowercased(*running) == lowercased(heading))
            continue;
        else if (index > 0)
            running = heading;
        else if (continues == nullptr || continues->boolean() != std::optional<bool>(true))
            running = heading;
    }
    return running;
}

// Gives the topic code a version 1 request, so that chunks of both schema versions can share its
// passage lookup. The chunk's other members are kept.
JSValue topicChunk(const JSValue& chunk, const JSValue& segments) {
    JSObject replaced = chunk.object() != nullptr ? *chunk.object() : JSObject();
    replaced.set("request", JSValue(JSObject{
                                {"schemaVersion", JSValue(1)}, {"locale", JSValue("en-US")}, {"segments", segments}}));
    return JSValue(std::move(replaced));
}

// Keeps one entry per segment, null where a reference is absent, so that an index here is also the
// index of the segment.
std::vector<JSValue> referencesOf(const JSValue::Array& segments) {
    std::vector<JSValue> references;
    references.reserve(segments.size());
    for (const JSValue& segment : segments) {
        const JSValue* reference = segment["reference"];
        references.push_back(reference != nullptr ? *reference : JSValue());
    }
    return references;
}

// This is 2^53 - 1, up to which a double holds each whole number exactly.
constexpr double largestSafeInteger = 9'007'199'254'740'991.0;

// The evidence is kept in passage order. endMs is the latest end among that evidence, which need
// not belong to the last passage.
struct Chapter {
    std::string heading;
    double startMs = 0;
    double endMs = 0;
    JSValue::Array evidence;
};

}  // namespace chapter_analysis_detail

using namespace chapter_analysis_detail;

// Returns a normalised copy, and later steps should use that copy. Version 1 goes to the topic
// check as it is. Version 2 has the same segments plus a context, so its shared part is checked in
// version 1 form and its context here.
JSValue validateRequest(const JSValue& request) {
    require(request.object() != nullptr);
    const JSValue* schemaVersion = request["schemaVersion"];
    if (schemaVersion != nullptr && schemaVersion->number() == std::optional<double>(1))
        return MeetingTopicAnalysis::validateRequest(request);
    const JSObject& object = record(request, {"schemaVersion", "locale", "segments", "context"});
    require(object.get("schemaVersion")->number() == std::optional<double>(2));
    const JSValue topicForm = MeetingTopicAnalysis::validateRequest(JSValue(JSObject{
        {"schemaVersion", JSValue(1)}, {"locale", *object.get("locale")}, {"segments", *object.get("segments")}}));
    JSValue context;
    if (const JSValue* given = object.get("context"); !given->isNull()) {
        const JSObject& members = record(*given, {"text", "previousHeading"});
        const JSValue* text = members.get("text");
        // The limit applies to the serialized text with its quotes and escapes, not to the number
        // of characters.
        require(text->string() != nullptr && !text->string()->empty() &&
                jsonBytes(*text) <= static_cast<std::size_t>(MeetingChapterPlanner::maximumContextBytes));
        const JSValue* heading = members.get("previousHeading");
        JSValue normalizedHeading;
        if (!heading->isNull()) {
            if (heading->string() == nullptr) fail("invalid_heading");
            // The request heading passes through the same normaliser as result headings, so the
            // two can be compared.
            std::optional<std::string> normalized = AnalysisRecordChecks::chapterHeading(*heading->string());
            if (!normalized) fail("invalid_heading");
            normalizedHeading = JSValue(std::move(*normalized));
        }
        context = JSValue(JSObject{{"text", *text}, {"previousHeading", std::move(normalizedHeading)}});
    }
    JSValue normalized(JSObject{{"schemaVersion", JSValue(2)},
                                {"locale", JSValue("en-US")},
                                {"segments", *topicForm["segments"]},
                                {"context", std::move(context)}});
    // Both forms are measured because normalising can change the size; a small normalised copy
    // does not excuse an oversized input.
    require(jsonBytes(normalized) <= MeetingTopicAnalysis::maximumRequestBytes &&
            jsonBytes(request) <= MeetingTopicAnalysis::maximumRequestBytes);
    return normalized;
}

// Checks identity first, then the status, then the exact keys for that status. A failed or
// unavailable result is returned in normalised form rather than thrown, so a caller that needs
// chapters must also test for "completed", as prepareRequest and assemble do.
JSValue parseResult(const JSValue& result, const JSValue& request) {
    const JSValue checkedRequest = validateRequest(request);
    const bool contextual = isContextual(checkedRequest);
    const JSObject* object = result.object();
    require(object != nullptr);
    const JSValue* duration = object->get("durationMs");
    const std::optional<double> durationMs = object->numberMember("durationMs");
    // The result must carry the schema version of the request it answers. The duration may be 0 up
    // to and including 86,400,000 ms, which is 24 hours.
    if (!JSValue::bothAbsentOrEqual(object->get("schemaVersion"), checkedRequest["schemaVersion"]) ||
        !JSValue::isText(object->get("task"), "meeting-chapters") ||
        !JSValue::isText(object->get("providerId"), "apple-foundation-models") ||
        !JSValue::isText(object->get("processingLocation"), "on-device") ||
        !JSValue::isText(object->get("useCase"), "general") ||
        !JSValue::isText(object->get("grounding"), "source-boundaries") || !durationMs || !std::isfinite(*durationMs) ||
        *durationMs < 0 || *durationMs > 86'400'000)
        fail("invalid_identity");
    JSObject normalized{{"schemaVersion", *checkedRequest["schemaVersion"]},
                        {"task", JSValue("meeting-chapters")},
                        {"providerId", JSValue("apple-foundation-models")},
                        {"processingLocation", JSValue("on-device")},
                        {"useCase", JSValue("general")},
                        {"grounding", JSValue("source-boundaries")},
                        {"durationMs", *duration}};
    const JSValue* status = object->get("status");
    if (JSValue::isText(status, "failed") || JSValue::isText(status, "unavailable")) {
        // The message is optional, so the exact key list depends on whether it is there. If
        // present, it needs some text besides white space and a length of at most 1000.
        const JSValue* message = object->get("message");
        if (message != nullptr)
            record(result, {"schemaVersion", "task", "providerId", "processingLocation", "useCase", "grounding",
                            "durationMs", "status", "code", "message"});
        else
            record(result, {"schemaVersion", "task", "providerId", "processingLocation", "useCase", "grounding",
                            "durationMs", "status", "code"});
        const JSValue* code = object->get("code");
        require(code->string() != nullptr && MeetingCategoryAnalysis::isProviderCode(*code->string()));
        require(message == nullptr || (message->string() != nullptr && !JSText::trimView(*message->string()).empty() &&
                                       JSText::length(*message->string()) <= 1000));
        normalized.set("status", *status);
        normalized.set("code", *code);
        if (message != nullptr) normalized.set("message", *message);
        return JSValue(std::move(normalized));
    }

    if (contextual)
        record(result, {"schemaVersion", "task", "providerId", "processingLocation", "useCase", "grounding",
                        "durationMs", "status", "isSubstantive", "chapters", "continuesPrevious"});
    else
        record(result, {"schemaVersion", "task", "providerId", "processingLocation", "useCase", "grounding",
                        "durationMs", "status", "isSubstantive", "chapters"});
    const JSValue* chapters = object->get("chapters");
    const JSValue* substantive = object->get("isSubstantive");
    // isSubstantive must agree with the list: true needs 1 to 4 chapters and false needs an empty
    // list. addChapters relies on this when it reads the first start.
    require(chapters->array() != nullptr && JSValue::isText(status, "completed") && substantive->boolean() &&
            chapters->array()->size() <= 4 && *substantive->boolean() == !chapters->array()->empty());
    const JSValue* continues = object->get("continuesPrevious");
    if (contextual) {
        if (!continues->boolean()) fail("invalid_continuation");
        // A result can continue only a heading it was given. After a null context, or with no open
        // heading, a true flag is rejected.
        if (*continues->boolean()) {
            const JSValue* heading = (*checkedRequest["context"])["previousHeading"];
            if (!*substantive->boolean() || heading == nullptr || heading->string() == nullptr ||
                heading->string()->empty())
                fail("invalid_continuation");
        }
    }
    const std::vector<JSValue> references = referencesOf(*checkedRequest["segments"]->array());
    JSValue::Array normalizedChapters;
    // Holds the position of the last accepted chapter; -1 marks that there is none yet.
    std::int64_t previous = -1;
    for (const JSValue& chapter : *chapters->array()) {
        const JSObject& members = record(chapter, {"heading", "startReference"});
        const JSValue* heading = members.get("heading");
        if (heading->string() == nullptr) fail("invalid_heading");
        std::optional<std::string> normalizedHeading = AnalysisRecordChecks::chapterHeading(*heading->string());
        if (!normalizedHeading) fail("invalid_heading");
        const JSValue* start = members.get("startReference");
        require(start->string() != nullptr);
        // References are compared with those of the checked request, so a chapter can start only
        // at a segment the model was shown.
        std::int64_t position = -1;
        for (std::size_t index = 0; index < references.size(); ++index) {
            if (references[index] == *start) {
                position = static_cast<std::int64_t>(index);
                break;
            }
        }
        if (position < 0) fail("unknown_reference");
        // A version 1 result must cover the chunk from its first segment. A contextual result may
        // start later, and the passages before it become unsectioned.
        if (!contextual && previous < 0 && position != 0) fail("first_reference_not_first");
        // Starts must strictly increase: positions 0, 3, 5 pass, while 0, 3, 3 fails at the third
        // chapter. Thus no chapter is empty.
        if (position <= previous) fail("out_of_order_reference");
        previous = position;
        normalizedChapters.emplace_back(
            JSObject{{"heading", JSValue(std::move(*normalizedHeading))}, {"startReference", *start}});
    }
    normalized.set("status", JSValue("completed"));
    normalized.set("isSubstantive", *substantive);
    if (contextual) normalized.set("continuesPrevious", *continues);
    normalized.set("chapters", JSValue(std::move(normalizedChapters)));
    return JSValue(std::move(normalized));
}

namespace chapter_analysis_detail {

// Every outcome names one of the first `count` chunks of the plan.
void requireNamed(const std::vector<JSValue>& outcomes, const JSValue::Array& chunks, std::size_t count) {
    // prepareRequest passes the requested chunk's index as count, so results for that chunk or
    // later ones are refused; assemble passes the full number of chunks.
    for (const JSValue& outcome : outcomes) {
        const JSValue* chunkId = outcome["chunkId"];
        bool named = false;
        for (std::size_t index = 0; index < count && !named; ++index)
            named = chunkId != nullptr && JSValue::bothAbsentOrEqual(chunkId, chunks[index]["id"]);
        require(named);
    }
}

// The chapters, unsectioned passages and gaps made so far, with the passage
// counts and what the next chunk continues from.
struct Assembly {
    std::vector<Chapter> chapters;
    JSValue::Array unsectioned;
    JSValue::Array gaps;
    // Holds the references of passages from earlier chunks too, so a passage shared by two chunks
    // is caught.
    std::unordered_set<std::string> seen;
    // Starts below zero so that a first passage at 0 ms passes the order check.
    double lastStart = -1;
    double totalPassages = 0;
    double chapteredPassages = 0;
    double missingPassages = 0;
    // True while the last chapter may still grow. A gap, unsectioned passages or a chunk without
    // chapters clears it.
    bool continuation = false;
};

// A chunk without an accepted result: its passages, in time order, make a gap.
void addGap(Assembly& assembly, const JSValue& chunk, const JSValue::Array& segments,
            const std::vector<JSValue>& references) {
    const JSValue* id = chunk["id"];
    std::vector<JSValue> passages =
        MeetingTopicAnalysis::resolvePassages(topicChunk(chunk, JSValue(segments)), references);
    JSValue::Array evidence;
    for (JSValue& passage : passages) {
        passage.object()->set("chunkId", present(id));
        const JSValue* start = passage["startMs"];
        const JSValue* end = passage["endMs"];
        // insert reports whether the reference was new, so a repeat fails here.
        require(assembly.seen.insert(keyOf(passage["reference"])).second);
        require(start != nullptr && start->number() && std::isfinite(*start->number()) && end != nullptr &&
                end->number() && std::isfinite(*end->number()));
        // Equal start times are allowed. The order runs across chunk borders, because lastStart is
        // carried from chunk to chunk.
        require(*start->number() >= assembly.lastStart && *end->number() >= *start->number());
        assembly.lastStart = *start->number();
        evidence.push_back(std::move(passage));
    }
    assembly.totalPassages += static_cast<double>(evidence.size());
    assembly.missingPassages += static_cast<double>(evidence.size());
    assembly.gaps.emplace_back(JSObject{{"chunkId", present(id)}, {"evidence", JSValue(std::move(evidence))}});
    // A chapter must not reach across passages that have no result.
    assembly.continuation = false;
}

// An accepted chunk's passages as evidence, each once and in time order.
JSValue::Array chunkPassages(Assembly& assembly, const JSValue& chunk, const JSValue& request,
                             const JSValue::Array& segments, const std::vector<JSValue>& references) {
    const JSValue* id = chunk["id"];
    // The chunk's saved references must match its segments one to one; without such a list the
    // chunk may have no segments.
    const JSValue* passageList = chunk["references"];
    if (passageList != nullptr && passageList->array() != nullptr)
        require(passageList->array()->size() == segments.size());
    else
        require(segments.empty());
    const std::vector<JSValue> resolved =
        MeetingTopicAnalysis::resolvePassages(topicChunk(chunk, *request["segments"]), references);
    JSValue::Array passages;
    passages.reserve(resolved.size());
    for (const JSValue& passage : resolved) {
        const JSValue* reference = passage["reference"];
        const JSValue* start = passage["startMs"];
        const JSValue* end = passage["endMs"];
        require(!assembly.seen.contains(keyOf(reference)));
        require(start != nullptr && start->number() && std::isfinite(*start->number()) && end != nullptr &&
                end->number() && std::isfinite(*end->number()));
        const double startMs = *start->number();
        require(startMs >= 0 && startMs >= assembly.lastStart && startMs <= *end->number());
        require(JSValue::isWholeIn(passage["textStart"], 0, largestSafeInteger));
        // The text range must not be empty, so textEnd has to be greater than textStart.
        require(JSValue::isWholeIn(passage["textEnd"], -largestSafeInteger, largestSafeInteger) &&
                *passage["textEnd"]->number() > *passage["textStart"]->number());
        assembly.lastStart = startMs;
        // Recorded only after the checks, and before the next passage, so a repeat within the same
        // chunk fails too.
        assembly.seen.insert(keyOf(reference));
        JSObject evidence{{"chunkId", present(id)}};
        for (auto [key, value] : passage.object()->entries()) evidence.set(key, value);
        passages.emplace_back(std::move(evidence));
    }
    assembly.totalPassages += static_cast<double>(passages.size());
    return passages;
}

// The chapters a substantive result starts over the chunk's passages; a
// chapter may go on with the last one of the chunk before.
void addChapters(Assembly& assembly, const JSValue& parsed, const JSValue& request,
                 const std::vector<JSValue>& references, const JSValue::Array& passages) {
    std::vector<Chapter>& chapters = assembly.chapters;
    const JSValue::Array& found = *parsed["chapters"]->array();
    std::vector<std::size_t> starts;
    // Turns start references into positions. parseResult has already found each of them in the
    // same request.
    for (const JSValue& chapter : found) {
        const JSValue& start = *chapter["startReference"];
        std::size_t position = 0;
        while (position < references.size() && !(references[position] == start)) ++position;
        starts.push_back(position);
    }
    // With starts 2 and 5 over 8 passages, passages 0 and 1 become unsectioned, the first chapter
    // takes 2 to 4 and the second 5 to 7. The leading passages also cut the link to the chapter
    // before.
    if (starts.front() > 0) {
        for (std::size_t at = 0; at < starts.front() && at < passages.size(); ++at)
            assembly.unsectioned.push_back(passages[at]);
        assembly.continuation = false;
    }
    const bool continuesPrevious =
        parsed["continuesPrevious"] != nullptr && parsed["continuesPrevious"]->boolean() == std::optional<bool>(true);
    for (std::size_t k = 0; k < found.size(); ++k) {
        const std::size_t from = starts[k];
        const std::size_t to = k + 1 < found.size() ? starts[k + 1] : passages.size();
        // Besides empty chapters, this catches a passage list that is shorter than the references.
        require(from < to && to <= passages.size());
        assembly.chapteredPassages += static_cast<double>(to - from);
        const std::string& heading = *found[k]["heading"]->string();
        double endMs = *passages[from]["endMs"]->number();
        // Passages are ordered by start, so an earlier one may end later than the last; the
        // maximum covers such overlaps.
        for (std::size_t at = from; at < to; ++at) endMs = std::max(endMs, *passages[at]["endMs"]->number());
        // Equal headings merge in both versions, even between neighbours within one chunk. The
        // model's own continue flag counts just for the first chapter of a contextual chunk.
        const bool continues = assembly.continuation && !chapters.empty() &&
                               (lowercased(heading) == lowercased(chapters.back().heading) ||
                                (isContextual(request) && k == 0 && continuesPrevious));
        // The merged chapter keeps its first heading and start time, and gains evidence and
        // perhaps a later end.
        if (continues) {
            Chapter& last = chapters.back();
            for (std::size_t at = from; at < to; ++at) last.evidence.push_back(passages[at]);
            last.endMs = std::max(last.endMs, endMs);
        } else {
            chapters.push_back(Chapter{heading, *passages[from]["startMs"]->number(), endMs,
                                       JSValue::Array(passages.begin() + static_cast<std::ptrdiff_t>(from),
                                                      passages.begin() + static_cast<std::ptrdiff_t>(to))});
        }
        assembly.continuation = true;
    }
}

// Moves the lists out of the assembly, so it can be called once, at the end. Gaps and the count of
// missing passages appear only in a partial value.
JSValue assemblyValue(Assembly& assembly, std::size_t totalChunks, std::size_t completedChunks, bool partial) {
    JSValue::Array chapterValues;
    chapterValues.reserve(assembly.chapters.size());
    for (Chapter& chapter : assembly.chapters)
        chapterValues.emplace_back(JSObject{{"heading", JSValue(chapter.heading)},
                                            {"startMs", JSValue(chapter.startMs)},
                                            {"endMs", JSValue(chapter.endMs)},
                                            {"evidence", JSValue(std::move(chapter.evidence))}});
    // Taken before the list is moved away below.
    const double unsectionedCount = static_cast<double>(assembly.unsectioned.size());
    JSObject coverage{{"totalChunks", JSValue(totalChunks)},
                      {"completedChunks", JSValue(completedChunks)},
                      {"totalPassages", JSValue(assembly.totalPassages)},
                      {"chapteredPassages", JSValue(assembly.chapteredPassages)},
                      {"unsectionedPassages", JSValue(unsectionedCount)}};
    if (partial) coverage.set("missingPassages", JSValue(assembly.missingPassages));
    JSObject value{{"chapters", JSValue(std::move(chapterValues))},
                   {"unsectioned", JSValue(std::move(assembly.unsectioned))}};
    if (partial) value.set("gaps", JSValue(std::move(assembly.gaps)));
    value.set("coverage", JSValue(std::move(coverage)));
    return JSValue(std::move(value));
}

}  // namespace chapter_analysis_detail

// Works out the open heading by replaying the chunks from 0, since it is not stored. For chunk 2
// it checks the results of chunks 0 and 1 in turn and then returns the request. A full run needs
// exactly one outcome for each earlier chunk; a partial run may have fewer.
JSValue prepareRequest(const JSValue& plan, std::int64_t chunk, const std::vector<JSValue>& outcomes, bool partial) {
    const JSValue::Array& chunks = chunksOf(plan);
    require(chunk >= 0 && chunk < static_cast<std::int64_t>(chunks.size()) &&
            (partial || static_cast<std::int64_t>(outcomes.size()) == chunk));
    const Accepted accepted = acceptedOutcomes(outcomes);
    require(accepted.size() == outcomes.size());
    requireNamed(outcomes, chunks, static_cast<std::size_t>(chunk));
    std::optional<std::string> open;
    // Needs no end condition: chunk is known to be a valid index, and the loop returns on reaching
    // it.
    for (std::size_t index = 0;; ++index) {
        JSValue request = requestOf(plan, index, open, partial, accepted);
        if (static_cast<std::int64_t>(index) == chunk) return request;
        const JSValue* result = acceptedFor(accepted, chunks[index]);
        if (result == nullptr) {
            require(partial);
            // A chunk without a result breaks the run, so no heading passes over it.
            open.reset();
            continue;
        }
        // A full run also demands outcomes in plan order. A partial run finds them by id, in
        // whatever order they come.
        if (!partial) require(JSValue::bothAbsentOrEqual(outcomes[index]["chunkId"], chunks[index]["id"]));
        const JSValue parsed = parseResult(*result, request);
        // A failed or unavailable result has no chapters to replay, so it cannot stand as an
        // outcome here.
        require(JSValue::isText(parsed["status"], "completed"));
        open = lastHeading(parsed, open, request);
    }
}

// Accepts a full set of outcomes, or with partial any subset, even an empty one, which yields
// nothing but gaps. One invalid result fails the whole call and no partly built value is returned.
JSValue assemble(const JSValue& plan, const std::vector<JSValue>& outcomes, bool partial) {
    const JSValue::Array& chunks = chunksOf(plan);
    require(!chunks.empty() && chunks.size() <= MeetingChapterPlanner::maximumChunks);
    require(partial || outcomes.size() == chunks.size());
    require(JSValue::isText(plan["inputStatus"], "completed"));
    const Accepted accepted = acceptedOutcomes(outcomes);
    require(accepted.size() == outcomes.size());
    std::unordered_set<std::string> ids;
    // Results are looked up by chunk id, so two chunks with one id would share a result.
    for (const JSValue& chunk : chunks) require(ids.insert(keyOf(chunk["id"])).second);
    requireNamed(outcomes, chunks, chunks.size());

    Assembly assembly;
    std::optional<std::string> open;
    for (std::size_t index = 0; index < chunks.size(); ++index) {
        const JSValue& chunk = chunks[index];
        const JSValue::Array& segments = storedSegments(chunk);
        const std::vector<JSValue> references = referencesOf(segments);
        const JSValue* result = acceptedFor(accepted, chunk);
        if (result == nullptr) {
            require(partial);
            addGap(assembly, chunk, segments, references);
            // Goes with the continuation flag that addGap clears: one stops the next request from
            // naming a heading, the other stops the merge.
            open.reset();
            continue;
        }

        const JSValue request = requestOf(plan, index, open, partial, accepted);
        // Checked against the rebuilt request with the open heading in it, since continuesPrevious
        // is judged by that heading.
        const JSValue parsed = parseResult(*result, request);
        require(JSValue::isText(parsed["status"], "completed"));
        const std::optional<std::string> next = lastHeading(parsed, open, request);
        // Runs for chunks without chapters as well, so that their passages are counted and checked
        // for order and repeats.
        JSValue::Array passages = chunkPassages(assembly, chunk, request, segments, references);
        if (parsed["isSubstantive"]->boolean() == std::optional<bool>(true)) {
            addChapters(assembly, parsed, request, references, passages);
        } else {
            for (JSValue& passage : passages) assembly.unsectioned.push_back(std::move(passage));
            assembly.continuation = false;
        }
        open = next;
    }
    // Each passage must end up in exactly one place. For 10 passages, 6 in chapters, 3 unsectioned
    // and 1 in a gap add up; a lost or doubled passage fails the call.
    require(static_cast<double>(assembly.unsectioned.size()) + assembly.chapteredPassages + assembly.missingPassages ==
            assembly.totalPassages);
    return assemblyValue(assembly, chunks.size(), outcomes.size(), partial);
}

}  // namespace orvane::MeetingChapterAnalysis
