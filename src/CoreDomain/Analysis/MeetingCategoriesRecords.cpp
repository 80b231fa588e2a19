/*
 * Validates category records as they are read or proposed, and decides which changes to saved
 * attempts a write may make. parseRecord checks the whole record, passes each attempt through
 * parseAttempt, and raises schema 1 to schema 2 after everything else has passed. checkUpdate then
 * compares two records and reads their members without testing the shape again, so both must have
 * been parsed first. The store runs these steps under the library's metadata lock. An edit of the
 * user's choice takes another path: override builds the record and parseRecord checks it, without
 * checkUpdate.
 */
#include "CoreDomain/Analysis/MeetingCategoriesRecords.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CoreDomain/Analysis/AnalysisRecordChecks.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisError.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisRecords.hpp"

namespace orvane {

namespace category_records_detail {

using namespace AnalysisRecordChecks;

bool isCategory(const JSValue* value) { return oneOf(value, MeetingCategoriesRecords::categories); }
// A JSON null passes, but a missing member does not.
bool nullableCategory(const JSValue* value) { return value != nullptr && (value->isNull() || isCategory(value)); }

// Source ranges with unique references; empty exactly when it must be.
void parseRanges(const JSValue* value, std::size_t maximum, bool mustBeEmpty) {
    // The rule works both ways: "unclear" evidence with a range is refused, and so is an empty
    // list for another category or for a refused or gap section.
    require(mustBeEmpty == sourceRanges(value, maximum).empty());
}

// The chunk index of one evidence item.
std::size_t parseEvidence(const JSValue& item, double totalChunks) {
    const JSObject& members = object(&item, {"chunkId", "category", "references"});
    const JSValue* chunkId = members.get("chunkId");
    require(numbered(chunkId, 'c', 5));
    const std::size_t index = chunkIndex(*chunkId->string());
    // parseAttempt uses the index on a vector of totalChunks flags, so it must stay below that
    // count: with 3 chunks, 0 to 2 pass.
    require(static_cast<double>(index) < totalChunks);
    require(isCategory(members.get("category")));
    parseRanges(members.get("references"), 50'000, *members.get("category")->string() == "unclear");
    return index;
}

// A refused or gap section's one-based chunk number.
double parseSection(const JSValue& entry, double totalChunks, bool refused) {
    const JSObject& members = object(&entry, {"chunkNumber", "code", "references"});
    if (refused) {
        require(oneOf(members.get("code"), {"generation_refusal"}));
    } else {
        require(oneOf(members.get("code"), sectionGapCodes));
    }
    const JSValue* number = members.get("chunkNumber");
    // Zero is refused because cover() subtracts one to get its index: with 5 chunks, numbers 1 to
    // 5 become 0 to 4.
    require(integer(number, totalChunks) && *number->number() != 0);
    parseRanges(members.get("references"), 128, false);
    return *number->number();
}

// Marks the chunk of a section as covered; it must not be covered already.
void cover(std::vector<bool>& covered, double chunkNumber) {
    const auto index = static_cast<std::size_t>(chunkNumber) - 1;
    require(!covered[index]);
    covered[index] = true;
}

// The caller leaves "unclear" out of the list, so an empty one means that no chunk gave a clear
// category. The view may point into the vector and must not outlive it.
std::string_view aggregate(const std::vector<std::string>& distinct) {
    if (distinct.empty()) return "unclear";
    if (distinct.size() == 1) return distinct.front();
    return "mixed";
}

// Throws MeetingAnalysisError directly, because the store passes that on with its text, while an
// AnalysisRecordInvalid would be replaced by the general "invalid" sentence.
[[noreturn]] void refuseUpdate(const char* message) { throw MeetingAnalysisError(message); }

// A missing attempt and an attempt without gaps both give an empty array, so checkUpdate can
// compare sizes and entries without null tests.
const JSValue::Array& gapSections(const JSValue* attempt) {
    const JSValue* gaps = attempt ? (*attempt)["sectionGaps"] : nullptr;
    return JSValue::arrayOrEmpty(gaps ? (*gaps)["sections"] : nullptr);
}

// True when the first array starts with all entries of the second, in the same order. An empty
// prefix matches everything, so first additions pass.
bool sameEntries(const JSValue::Array& longer, const JSValue::Array& prefix) {
    if (longer.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (!same(longer[i], prefix[i])) return false;
    }
    return true;
}

}  // namespace category_records_detail

using namespace category_records_detail;

// The texts are bound to the fields by position, so their order must follow the struct. The table
// is built on the first call and lives until the program ends.
const MeetingAnalysisMessages& MeetingCategoriesRecords::messages() {
    static const MeetingAnalysisMessages texts{
        "The meeting category directory must be absolute.",
        "Could not read or save meeting categories. Check storage permissions and free space, then try again.",
        "The meeting category data is invalid. Existing results were kept.",
        "Meeting categories or their folder changed while saving. Reload the meeting and try again.",
        "The saved meeting manifest is invalid. Meeting categories were not changed.",
        "Meeting categories require local folders, not linked folders.",
        "Meeting category files must be bounded regular files, not links.",
        "Meeting categories exceed the storage limit. Existing results were kept.",
    };
    return texts;
}

// Must itself pass parseRecord, since an unchanged empty record can be proposed again. The store
// raises version on saving, so the first stored record has version 1.
JSValue MeetingCategoriesRecords::empty(std::string_view meetingId) {
    return JSValue(JSObject{{"schemaVersion", JSValue(2)},
                            {"meetingId", JSValue(meetingId)},
                            {"version", JSValue(0)},
                            {"overrideVersion", JSValue(0)},
                            {"override", JSValue(nullptr)},
                            {"attempts", JSValue(JSValue::Array{})}});
}

JSValue MeetingCategoriesRecords::parseRecord(JSValue value, std::string_view meetingId, bool legacy) {
    const JSObject& record =
        object(&value, {"schemaVersion", "meetingId", "version", "override", "attempts"}, {"overrideVersion"});
    const std::optional<double> schema = record.get("schemaVersion")->number();
    // The store passes legacy as true only for what it reads from the file; a proposed record in
    // schema 1 is refused.
    require(schema == 2.0 || (legacy && schema == 1.0));
    const std::string* id = record.stringMember("meetingId");
    require(id != nullptr && *id == meetingId);
    const JSValue* version = record.get("version");
    require(integer(version, maximumCounter));
    const JSValue* overrideVersion = record.get("overrideVersion");
    if (schema == 2.0) {
        // The override version can never be ahead of the record version: with version 7, an
        // override version of 7 passes and 8 does not.
        require(integer(overrideVersion, *version->number()));
    } else {
        require(overrideVersion == nullptr);
    }
    const JSValue* choice = record.get("override");
    if (!choice->isNull()) {
        const JSObject& members = object(choice, {"category", "updatedAt"});
        require(nullableCategory(members.get("category")) && date(members.get("updatedAt")));
    }
    const JSValue::Array& attempts = array(record.get("attempts"), 100);
    std::unordered_set<std::string> ids;
    bool processing = false;
    for (const JSValue& attempt : attempts) {
        parseAttempt(attempt);
        // Ids must be unique because checkUpdate pairs old and new attempts by id alone.
        require(ids.insert(*attempt["id"]->string()).second);
        const bool running = *attempt["status"]->string() == "processing";
        // At most one attempt in the record may be processing.
        require(!(running && processing));
        processing = processing || running;
    }
    if (schema == 2.0) return value;
    // Copied first, because version points into the object that the next lines change. A schema 1
    // record at version 7 comes back with override version 7, which meets the bound above.
    const JSValue saved = *version;
    JSObject& upgraded = *value.object();
    upgraded.set("schemaVersion", JSValue(2));
    upgraded.set("overrideVersion", saved);
    return value;
}

const JSValue& MeetingCategoriesRecords::parseAttempt(const JSValue& value) {
    const JSObject& attempt =
        object(&value,
               {"id", "startedAt", "finishedAt", "status", "transcriptSha256", "providerId", "processingLocation",
                "analysisVersion", "inputStatus", "progress", "category", "evidence"},
               {"transcriptRevisionId", "modelVersion", "message", "refusedSections", "sectionGaps"});
    require(attemptBasics(attempt, {"meeting-categories-v1"}, {"completed", "incomplete"}));
    const JSValue* category = attempt.get("category");
    require(nullableCategory(category));
    const JSObject& progress = object(attempt.get("progress"), {"totalChunks", "completedChunks"});
    const JSValue* total = progress.get("totalChunks");
    const JSValue* completed = progress.get("completedChunks");
    require(integer(total, 100'000));
    const double totalChunks = *total->number();
    require(integer(completed, totalChunks));
    const bool finished = *attempt.get("status")->string() == "completed";

    const JSValue::Array& evidence = array(attempt.get("evidence"), 100'000);
    // One evidence item stands for one completed chunk; checkUpdate relies on this count to tell
    // how many chunks are settled.
    require(static_cast<double>(evidence.size()) == *completed->number());
    std::vector<bool> covered(static_cast<std::size_t>(totalChunks), false);
    std::vector<std::string> distinct;
    for (const JSValue& item : evidence) {
        const std::size_t index = parseEvidence(item, totalChunks);
        require(!covered[index]);
        covered[index] = true;
        const std::string& itemCategory = *item["category"]->string();
        // Each clear category is kept once, so the size of the list alone tells a single category
        // from a mix.
        if (itemCategory != "unclear" && std::find(distinct.begin(), distinct.end(), itemCategory) == distinct.end()) {
            distinct.push_back(itemCategory);
        }
    }
    // A plan of 3 chunks allows 3 entries per list, and a plan of 1000 allows 256.
    const std::size_t sectionLimit = std::min<std::size_t>(static_cast<std::size_t>(totalChunks), 256);
    const JSValue* refused = attempt.get("refusedSections");
    if (refused != nullptr) {
        require(!finished);
        double previous = 0;
        for (const JSValue& entry : array(refused, sectionLimit)) {
            const double number = parseSection(entry, totalChunks, true);
            // Numbers must rise strictly, which gives the list one valid order and lets
            // checkUpdate compare saved entries by position.
            require(number > previous);
            previous = number;
            cover(covered, number);
        }
    }
    const JSValue* gaps = attempt.get("sectionGaps");
    if (gaps != nullptr) {
        require(!finished);
        const JSObject& members = object(gaps, {"schemaVersion", "sections"});
        const JSValue::Array& sections = array(members.get("sections"), sectionLimit);
        // An empty gap list is refused, so an attempt without gaps has to leave the member out.
        require(!sections.empty() && members.get("schemaVersion")->number() == 1.0);
        double previous = 0;
        for (const JSValue& entry : sections) {
            const double number = parseSection(entry, totalChunks, false);
            require(number > previous);
            previous = number;
            cover(covered, number);
        }
    }
    if (refused != nullptr || gaps != nullptr) {
        // Evidence, refusals and gaps together cover a prefix of the plan.
        const auto count = static_cast<std::size_t>(std::count(covered.begin(), covered.end(), true));
        // With five chunks, evidence for the first two and a refusal of number 3 give three marks
        // in the first three places, which passes. A refusal of number 4 instead also gives three
        // marks, but the third place is empty, so the record is refused.
        require(std::find(covered.begin(), covered.begin() + static_cast<std::ptrdiff_t>(count), false) ==
                covered.begin() + static_cast<std::ptrdiff_t>(count));
    }
    if (finished) {
        require(*attempt.get("inputStatus")->string() == "completed");
        require(!category->isNull() && *completed->number() == totalChunks);
        // A completed attempt must carry the category that its evidence gives; other attempts are
        // not compared with their evidence.
        require(*category->string() == aggregate(distinct));
    }
    return value;
}

// Walks the current attempts and looks up each one's successor by id; attempts found only in the
// proposal are not examined here.
void MeetingCategoriesRecords::checkUpdate(const JSValue& current, const JSValue& proposed) {
    std::unordered_map<std::string, const JSValue*> proposedById;
    for (const JSValue& attempt : JSValue::arrayOrEmpty(proposed["attempts"])) {
        if (const std::string* id = attempt.stringMember("id")) proposedById.emplace(*id, &attempt);
    }
    for (const JSValue& old : JSValue::arrayOrEmpty(current["attempts"])) {
        const std::string* id = old.stringMember("id");
        const auto found = id ? proposedById.find(*id) : proposedById.end();
        const JSValue* next = found == proposedById.end() ? nullptr : found->second;
        const bool running = oneOf(old["status"], {"processing"});
        // Only an attempt still processing may disappear, and the checks below refuse even that
        // once it has recorded gaps or refusals.
        if (next == nullptr && !running) refuseUpdate(historyRemovedMessage);

        const JSValue::Array& before = gapSections(&old);
        const JSValue::Array& after = gapSections(next);
        if (old["sectionGaps"] != nullptr && (next == nullptr || (*next)["sectionGaps"] == nullptr)) {
            refuseUpdate(coverageChangedMessage);
        }
        const JSValue::Array& oldRefused = JSValue::arrayOrEmpty(old["refusedSections"]);
        // The number of chunks already settled. With 3 completed, 1 refused and 1 gap it is 5, so
        // a newly added gap must have number 6 or higher.
        const double accounted = *(*old["progress"])["completedChunks"]->number() +
                                 static_cast<double>(oldRefused.size()) + static_cast<double>(before.size());
        // Saved gaps stay as they are; a processing attempt may append more, a finished one may
        // not.
        if (!sameEntries(after, before) || (!running && after.size() != before.size())) {
            refuseUpdate(coverageChangedMessage);
        }
        for (std::size_t i = before.size(); i < after.size(); ++i) {
            const std::optional<double> number = after[i].numberMember("chunkNumber");
            if (!number || *number <= accounted) refuseUpdate(coverageChangedMessage);
        }

        const JSValue* newRefused = next ? (*next)["refusedSections"] : nullptr;
        if (old["refusedSections"] != nullptr) {
            if (newRefused == nullptr || newRefused->array() == nullptr ||
                !sameEntries(*newRefused->array(), oldRefused) ||
                (!running && newRefused->array()->size() != oldRefused.size())) {
                refuseUpdate(refusalsChangedMessage);
            }
        } else if (newRefused != nullptr && !running) {
            // A finished attempt that had no refusals cannot gain the member later.
            refuseUpdate(refusalsChangedMessage);
        }
    }
    const JSValue* oldVersion = current["overrideVersion"];
    const JSValue* newVersion = proposed["overrideVersion"];
    // Two missing versions count as equal, one missing version does not.
    const bool sameVersion =
        oldVersion == nullptr ? newVersion == nullptr : newVersion != nullptr && *oldVersion == *newVersion;
    if (!sameVersion || !same(current["override"], proposed["override"])) refuseUpdate(overrideChangedMessage);
}

JSValue MeetingCategoriesRecords::override(const JSValue& current, const JSValue& expectedOverrideVersion,
                                           const JSValue& value) {
    // The version check comes first, so an edit based on an outdated choice is not applied.
    MeetingAnalysisRecordRules::checkOverrideVersion(messages(), current, expectedOverrideVersion);
    return MeetingAnalysisRecordRules::withOverride(current, "override", value);
}

}  // namespace orvane
