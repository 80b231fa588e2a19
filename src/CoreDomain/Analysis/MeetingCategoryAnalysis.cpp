/*
 * Splits a saved transcript into categorization requests of limited size, checks the answers to
 * them and merges those into one outcome. plan() builds chunks that hold a request together with
 * its source references. aggregate() matches each answer to its chunk by id, runs parseResult()
 * against that chunk's request and replaces the cited references by the plan's entries. Nothing is
 * kept between calls, so aggregate() must get the same plan whose chunks were answered. Failed
 * checks raise AnalysisInvalid, while the predicates answer false.
 */
#include "CoreDomain/Analysis/MeetingCategoryAnalysis.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "CoreDomain/Analysis/TranscriptRequestPacking.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreJS/JSNumber.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::MeetingCategoryAnalysis {

namespace category_analysis_detail {

using namespace TranscriptRequestPacking;

constexpr std::string_view localeMessage = "Meeting categories currently require an en-US transcript.";
// The two limits repeat the numbers tested in plan(), so text and test have to change together.
constexpr std::string_view budgetMessage = "Choose a category request budget between 256 and 4000 UTF-8 bytes.";
constexpr std::string_view emptyMessage = "Save finalized transcript text before evaluating meeting categories.";
constexpr std::string_view fragmentMessage =
    "A transcript fragment cannot fit the category request budget. Increase the budget and try again.";
constexpr std::string_view chunkIdentityMessage = "Category results must identify each planned chunk at most once.";
constexpr std::string_view countsMessage = "Invalid category refusal counts.";

[[noreturn]] void fail(std::string_view message) { throw AnalysisInvalid(std::string(message)); }

// The flag tells the catcher whether schema version, provider, location and duration had already
// passed when the result was refused.
[[noreturn]] void invalidResult(const char* code, bool identityValidated) {
    throw AnalysisInvalid(std::string(resultMessage), std::string(code), identityValidated);
}

// plan() uses this one builder both to measure the empty envelope and to make the real requests,
// so a changed envelope is counted in the budget automatically.
JSValue request(JSValue::Array pieces) {
    return JSValue(JSObject{
        {"schemaVersion", JSValue(1)}, {"locale", JSValue("en-US")}, {"segments", JSValue(std::move(pieces))}});
}

bool isCategory(std::string_view text) {
    return std::find(std::begin(categories), std::end(categories), text) != std::end(categories);
}

// A present message: a string with text after trimming, at most 1000 UTF-16 units.
bool isResultMessage(const JSValue& message) {
    // The limit counts the untrimmed text, so spaces at either end use it up too.
    return message.string() != nullptr && !JSText::trimView(*message.string()).empty() &&
           JSText::length(*message.string()) <= 1000;
}

// Keeps absent and null apart: a missing member gives nullopt, a JSON null gives a value that
// holds null.
std::optional<JSValue> copied(const JSValue* value) {
    return value != nullptr ? std::optional<JSValue>(*value) : std::nullopt;
}

}  // namespace category_analysis_detail

using namespace category_analysis_detail;

// Packs the finalized segments in order, filling one open request until the next piece no longer
// fits. A segment too long for the space left is cut and continues in the next chunk.
JSValue plan(const JSValue& transcript, const std::optional<JSValue>& maximumRequestBytes) {
    const JSValue parsed = SavedTranscript::parse(transcript);
    if (!JSValue::isText(parsed["locale"], "en-US")) fail(localeMessage);
    std::int64_t budget = defaultRequestBytes;
    // A missing or null budget means the default; a value that is given must be a whole number
    // from 256 to 4000, both included.
    if (maximumRequestBytes && !maximumRequestBytes->isNull()) {
        if (!isSafeInteger(&*maximumRequestBytes)) fail(budgetMessage);
        const double value = *maximumRequestBytes->number();
        if (value < 256 || value > 4000) fail(budgetMessage);
        budget = static_cast<std::int64_t>(value);
    }
    const Classified classified = classify(parsed);
    if (classified.finalized.empty()) fail(emptyMessage);

    // The bytes each request needs before it holds any piece; with a budget of 256, the pieces
    // share 256 minus this size.
    const auto frame = static_cast<std::int64_t>(request({}).compact().size());
    JSValue::Array chunks;
    OpenPieces open;
    // The id is taken from the number of chunks made so far, so numbering starts at zero and
    // follows plan order. Calling this with nothing open does nothing, so no empty chunk arises.
    const auto close = [&] {
        if (open.empty()) return;
        chunks.emplace_back(JSObject{{"id", JSValue(chunkId(chunks.size()))},
                                     {"request", request(std::move(open.pieces))},
                                     {"references", JSValue(std::move(open.references))}});
        // The lists were moved out above, so a fresh object is needed before the next piece is
        // measured or added.
        open = OpenPieces();
    };
    std::int64_t number = 0;
    for (const JSObject* segment : classified.finalized) {
        const SegmentText text(*segment->get("text")->string());
        const std::int64_t length = text.length();
        std::int64_t start = 0;
        for (;;) {
            // The number runs on across segments and chunks, so a reference number is not used
            // twice in one plan. A retry after closing a request reuses the same number, since no
            // piece was added.
            const std::string reference = pieceReference(number);
            // Measures the whole request as it would be with the piece from start to end added to
            // what is already open.
            const auto fits = [&](std::int64_t end) {
                return frame + open.bytesWith(reference, text, start, end) <= budget;
            };
            std::int64_t cut = length;
            // The whole rest of the segment is tried first; a cut is searched for only when that
            // is too large.
            if (!fits(length)) {
                const std::optional<std::int64_t> found = text.cut(start, fits);
                if (!found) {
                    // Not one code point fits beside the open pieces: start a new request.
                    if (open.empty()) fail(fragmentMessage);
                    close();
                    // Start is unchanged and nothing is open now, so the same text is tried once
                    // more with the full budget. If that fails too, the check above throws, which
                    // keeps the loop from running forever.
                    continue;
                }
                cut = *found;
            }
            open.add(*segment, reference, text, start, cut);
            ++number;
            if (cut == length) break;
            // Reached only after a cut. A text of length 300 cut at 180 gives the piece 0 to 180,
            // closes the request, and continues with 180 to 300 in a new one.
            close();
            start = cut;
        }
    }
    close();

    return JSValue(JSObject{
        {"schemaVersion", JSValue(1)},
        {"meetingId", copied(parsed["sessionId"])},
        {"locale", JSValue("en-US")},
        {"inputStatus", JSValue(classified.incomplete ? "incomplete" : "completed")},
        {"maximumRequestBytes", JSValue(budget)},
        {"finalizedSegmentCount", JSValue(classified.finalized.size())},
        {"provisionalSegmentCount", JSValue(classified.provisionalCount)},
        {"emptySegmentCount", JSValue(classified.emptyCount)},
        {"chunks", JSValue(std::move(chunks))},
    });
}

// Accepts a result only with exactly the members its status calls for, and returns a newly built
// object instead of the input. The order of checks decides which code is reported when several
// things are wrong.
JSValue parseResult(const JSValue& result, const JSValue& request) {
    const JSObject* object = result.object();
    if (object == nullptr) invalidResult("invalid_shape", false);
    const JSValue* status = object->get("status");
    const bool completed = JSValue::isText(status, "completed");
    std::vector<std::string_view> allowed = {"schemaVersion", "providerId", "processingLocation", "durationMs",
                                             "status"};
    // Any status other than "completed" is held to the shape of a failure here; whether it is a
    // known status is tested further down.
    if (completed) {
        allowed.insert(allowed.end(), {"category", "evidenceReferences"});
    } else {
        allowed.push_back("code");
        if (object->has("message")) allowed.push_back("message");
    }

    const JSValue* schemaVersion = object->get("schemaVersion");
    const JSValue* duration = object->get("durationMs");
    const std::optional<double> durationMs = object->numberMember("durationMs");
    // The duration may be zero and at most 86,400,000 ms, which is 24 hours.
    if (schemaVersion == nullptr || schemaVersion->number() != std::optional<double>(1) ||
        !JSValue::isText(object->get("providerId"), "apple-foundation-models") ||
        !JSValue::isText(object->get("processingLocation"), "on-device") || !durationMs ||
        !std::isfinite(*durationMs) || *durationMs < 0 || *durationMs > 86'400'000)
        invalidResult("invalid_identity", false);

    // Equal counts plus the key test below mean that no member is missing or extra. The later code
    // relies on this when it reads status, category, evidenceReferences and code without null
    // tests.
    if (object->count() != allowed.size()) invalidResult("invalid_shape", true);
    for (const std::string& key : object->keys())
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) invalidResult("invalid_shape", true);

    JSObject checked{{"schemaVersion", JSValue(1)},
                     {"providerId", JSValue("apple-foundation-models")},
                     {"processingLocation", JSValue("on-device")},
                     {"durationMs", *duration},
                     {"status", *status}};
    if (completed) {
        std::unordered_set<std::string> references;
        const JSValue* segments = request["segments"];
        // A request without segments leaves the set empty, so only an "unclear" result without
        // evidence can pass.
        if (segments != nullptr && segments->array() != nullptr)
            for (const JSValue& segment : *segments->array())
                if (const JSValue* reference = segment["reference"]; reference != nullptr && reference->string())
                    references.insert(*reference->string());
        const JSValue* category = object->get("category");
        if (category->string() == nullptr || !isCategory(*category->string())) invalidResult("invalid_category", true);
        const JSValue* evidence = object->get("evidenceReferences");
        // More citations than the request has references must contain an unknown or repeated one,
        // so the list is refused before it is walked. With two segments, three citations give
        // "invalid_shape", while the same one twice gives "duplicate_reference".
        if (evidence->array() == nullptr || evidence->array()->size() > references.size())
            invalidResult("invalid_shape", true);
        for (const JSValue& element : *evidence->array())
            if (element.string() == nullptr) invalidResult("invalid_shape", true);
        // Separate passes fix the priority: a list with an unknown reference followed by a number
        // is reported as a wrong shape, not as an unknown reference.
        for (const JSValue& element : *evidence->array())
            if (!references.contains(*element.string())) invalidResult("unknown_reference", true);
        std::unordered_set<std::string_view> seen;
        for (const JSValue& element : *evidence->array())
            if (!seen.insert(*element.string()).second) invalidResult("duplicate_reference", true);
        // "unclear" must come without evidence and every other category with at least one
        // reference; the category record demands the same of its evidence items.
        if ((*category->string() == "unclear") != evidence->array()->empty())
            invalidResult("invalid_evidence_consistency", true);
        checked.set("category", *category);
        checked.set("evidenceReferences", *evidence);
        return JSValue(std::move(checked));
    }
    if (!JSValue::isText(status, "unavailable") && !JSValue::isText(status, "failed"))
        invalidResult("invalid_shape", true);
    const JSValue* code = object->get("code");
    if (code->string() == nullptr || !isProviderCode(*code->string())) invalidResult("invalid_shape", true);
    const JSValue* message = object->get("message");
    if (message != nullptr && !isResultMessage(*message)) invalidResult("invalid_shape", true);
    checked.set("code", *code);
    if (message != nullptr) checked.set("message", *message);
    return JSValue(std::move(checked));
}

bool isProviderCode(std::string_view code) {
    // The empty test must come before front() is read. "generation_refusal" passes, while a code
    // that starts with a digit or an underscore does not.
    if (code.empty() || code.size() > 80 || code.front() < 'a' || code.front() > 'z') return false;
    return std::all_of(code.begin() + 1, code.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool isRefusal(const JSValue& result) {
    // Both members must match: the same code with status "unavailable" is not a refusal.
    return result.object() != nullptr && JSValue::isText(result["status"], "failed") &&
           JSValue::isText(result["code"], "generation_refusal");
}

// Callers pass each clear category once and leave "unclear" out: none gives "unclear", only
// "planning" gives "planning", "planning" and "interview" give "mixed". The category record
// applies the same rule to completed attempts, so both must change together.
std::string reducedCategory(const std::vector<std::string>& distinct) {
    if (distinct.empty()) return "unclear";
    return distinct.size() == 1 ? distinct.front() : "mixed";
}

// Results may come in any order and may be fewer than the chunks, but a single invalid one aborts
// the whole merge. The evidence follows the order of the results, not that of the plan.
JSValue aggregate(const JSValue& plan, const std::vector<JSValue>& results) {
    const JSValue* chunkList = plan["chunks"];
    const JSValue::Array noChunks;
    const JSValue::Array& chunks =
        chunkList != nullptr && chunkList->array() != nullptr ? *chunkList->array() : noChunks;
    // The first chunk of each id.
    std::unordered_map<std::string, std::size_t> byId;
    for (std::size_t index = 0; index < chunks.size(); ++index)
        if (const JSValue* id = chunks[index]["id"]; id != nullptr && id->string() != nullptr)
            byId.emplace(*id->string(), index);

    std::vector<bool> named(chunks.size(), false);
    double completed = 0, failed = 0, unavailable = 0, unclear = 0;
    std::vector<std::string> distinct;
    JSValue::Array evidence;
    for (const JSValue& accepted : results) {
        const JSValue* chunkId = accepted["chunkId"];
        if (chunkId == nullptr || chunkId->string() == nullptr) fail(chunkIdentityMessage);
        const auto found = byId.find(*chunkId->string());
        // Refuses an id that is not in the plan and a second result for the same chunk; without
        // this, one chunk could be counted twice and the unprocessed count could fall below zero.
        if (found == byId.end() || named[found->second]) fail(chunkIdentityMessage);
        named[found->second] = true;
        const JSValue& chunk = chunks[found->second];
        const JSValue checked = parseResult(accepted.memberOrNull("result"), chunk.memberOrNull("request"));
        const std::string& status = *checked["status"]->string();
        if (status == "completed") {
            ++completed;
            const std::string& category = *checked["category"]->string();
            if (category == "unclear")
                ++unclear;
            else if (std::find(distinct.begin(), distinct.end(), category) == distinct.end())
                distinct.push_back(category);
            JSValue::Array entries;
            const JSValue* references = chunk["references"];
            // Each cited reference is replaced by the chunk's first entry with that reference, in
            // the order of citation; one without an entry is left out.
            for (const JSValue& reference : *checked["evidenceReferences"]->array()) {
                if (references == nullptr || references->array() == nullptr) break;
                for (const JSValue& entry : *references->array()) {
                    const JSValue* entryReference = entry["reference"];
                    if (entryReference != nullptr && *entryReference == reference) {
                        entries.push_back(entry);
                        break;
                    }
                }
            }
            evidence.emplace_back(JSObject{
                {"chunkId", *chunkId}, {"category", JSValue(category)}, {"references", JSValue(std::move(entries))}});
        } else if (status == "unavailable") {
            ++unavailable;
        } else {
            ++failed;
        }
    }
    const auto total = static_cast<double>(chunks.size());
    // Each accepted result names a different chunk, so the difference is the number of chunks
    // without a result.
    const double unprocessed = total - static_cast<double>(results.size());
    std::string status;
    // Of four chunks, three completed and one failed give "incomplete", four unavailable give
    // "unavailable", and two failed with two unavailable give "failed". Four completed chunks of
    // an incomplete transcript still give "incomplete".
    if (completed == total && JSValue::isText(plan["inputStatus"], "completed"))
        status = "completed";
    else if (completed > 0 || unprocessed > 0)
        status = "incomplete";
    else if (unavailable == total)
        status = "unavailable";
    else
        status = "failed";

    return JSValue(JSObject{
        {"schemaVersion", JSValue(1)},
        {"status", JSValue(status)},
        {"category", JSValue(reducedCategory(distinct))},
        {"inputStatus", copied(plan["inputStatus"])},
        {"coverage", JSValue(JSObject{{"totalChunks", JSValue(total)},
                                      {"completedChunks", JSValue(completed)},
                                      {"failedChunks", JSValue(failed)},
                                      {"unavailableChunks", JSValue(unavailable)},
                                      {"unprocessedChunks", JSValue(unprocessed)},
                                      {"unclearChunks", JSValue(unclear)}})},
        {"evidence", JSValue(std::move(evidence))},
    });
}

// Tells whether an incomplete attempt still supports a category. Its times must be in order, its
// input complete, and its category must follow from its evidence; a member that is missing or has
// the wrong type gives false.
bool isPartialSuggestion(const JSValue& attempt) {
    if (attempt.object() == nullptr || !JSValue::isText(attempt["status"], "incomplete")) return false;
    const JSValue* finishedAt = attempt["finishedAt"];
    const JSValue* startedAt = attempt["startedAt"];
    if (finishedAt == nullptr || startedAt == nullptr || finishedAt->string() == nullptr ||
        startedAt->string() == nullptr)
        return false;
    const std::optional<std::int64_t> finished = JSText::epochMs(*finishedAt->string());
    const std::optional<std::int64_t> started = JSText::epochMs(*startedAt->string());
    // Equal start and finish times are accepted.
    if (!finished || !started || *finished < *started) return false;
    if (!JSValue::isText(attempt["inputStatus"], "completed")) return false;
    const JSValue* category = attempt["category"];
    if (category == nullptr || category->string() == nullptr) return false;
    const JSValue* progress = attempt["progress"];
    const JSValue* total = progress != nullptr ? (*progress)["totalChunks"] : nullptr;
    const JSValue* done = progress != nullptr ? (*progress)["completedChunks"] : nullptr;
    // At least one chunk must be done and at least one open, in a plan of at most 256: 3 of 5
    // passes, 0 of 5 and 5 of 5 do not.
    if (!isSafeInteger(total) || !isSafeInteger(done) || *total->number() > 256 || *done->number() <= 0 ||
        *done->number() >= *total->number())
        return false;
    const JSValue* evidence = attempt["evidence"];
    if (evidence == nullptr || evidence->array() == nullptr ||
        static_cast<double>(evidence->array()->size()) != *done->number())
        return false;
    std::vector<std::string> distinct;
    for (const JSValue& entry : *evidence->array()) {
        const JSValue* entryCategory = entry["category"];
        if (entry.object() == nullptr || entryCategory == nullptr || entryCategory->string() == nullptr) return false;
        const std::string& text = *entryCategory->string();
        if (text != "unclear" && std::find(distinct.begin(), distinct.end(), text) == distinct.end())
            distinct.push_back(text);
    }
    // Evidence of "planning", "unclear" and "planning" supports "planning" only; a stored "mixed"
    // would give false.
    return reducedCategory(distinct) == *category->string();
}

// The counts are checked before the phase, so wrong counts are reported first. Declined and
// completed sections may leave others open: 2 declined and 5 completed of 10 pass, 3 and 8 of 10
// do not.
std::string refusalMessage(double declined, double total, double completed, std::string_view phase) {
    if (!JSNumber::isSafeInteger(declined) || !JSNumber::isSafeInteger(total) || !JSNumber::isSafeInteger(completed) ||
        declined < 1 || completed < 0 || declined + completed > total)
        fail(countsMessage);
    const std::string base = "Apple declined to categorize " + JSNumber::string(declined) + " of " +
                             JSNumber::string(total) + " transcript sections.";
    const std::string summary = JSNumber::string(completed) + " of " + JSNumber::string(total) +
                                " sections were categorized. "
                                "Accepted results remain available for review. Manual category choices are kept.";
    if (phase == "continuing") return base + " Continuing with the remaining sections.";
    if (phase == "finished") {
        return base + " " +
               (completed > 0 ? "A partial category suggestion is available from the accepted sections."
                              : "No category suggestion was created by this attempt.") +
               " Manual category choices are kept.";
    }
    if (phase == "cancelled") return "Categorization was cancelled. " + base + " " + summary;
    // The ten minutes are fixed text, so a different limit needs a new sentence here.
    if (phase == "timeout") return "Categorization reached its 10-minute limit. " + base + " " + summary;
    if (phase == "failed") return "Categorization stopped after another error. " + base + " " + summary;
    if (phase == "save_failed")
        return "Categorization stopped because a result could not be saved. " + base + " " + summary;
    // An unknown phase ends here; fail() does not return, so no path leaves the function without a
    // string.
    fail("Invalid category refusal phase.");
}

}  // namespace orvane::MeetingCategoryAnalysis
