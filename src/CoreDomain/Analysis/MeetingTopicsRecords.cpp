/*
 * Decides whether saved topic data and changes to it are acceptable, and builds the record that
 * results from a user's edit. parseRecord walks the attempts through parseAttempt, which works out
 * how many chunks are accounted for and bounds skipped sections and evidence by that count.
 * checkUpdate compares a proposed record with the current one, so that a running attempt keeps the
 * sections, tags and evidence it already had. override and parseRecord both rely on
 * suggestionCoverage to decide which attempts may carry edits. Parsing and update rules go through
 * require, while suggestionCoverage and orderedTopicSections answer false for a broken rule.
 */
#include "CoreDomain/Analysis/MeetingTopicsRecords.hpp"

#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CoreDomain/Analysis/AnalysisRecordChecks.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisError.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisRecords.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace topic_records_detail {

using namespace AnalysisRecordChecks;

// A missing sectionGaps member and one without a sections array both read as an empty list.
// Callers that must tell absent from empty look at sectionGaps themselves.
const JSValue::Array& topicGapSections(const JSValue& attempt) {
    const JSValue* gaps = attempt["sectionGaps"];
    return JSValue::arrayOrEmpty(gaps ? (*gaps)["sections"] : nullptr);
}

// Refused sections, then gap sections, against the chunks accounted for.
void parseTopicSections(const JSValue::Array& sections, bool refused, double accounted,
                        std::unordered_set<double>& numbers) {
    // Starting at 0 with a strict comparison makes 1 the lowest chunk number accepted and forces
    // ascending order. With 3 completed chunks, 1 refused and 1 gap, accounted is 5, so a section
    // numbered 6 is refused.
    double previous = 0;
    for (const JSValue& entry : sections) {
        const JSObject& members = object(&entry, {"chunkNumber", "code", "references"});
        const JSValue* number = members.get("chunkNumber");
        require(integer(number, accounted) && *number->number() > previous);
        previous = *number->number();
        if (refused) {
            require(oneOf(members.get("code"), {"generation_refusal"}));
        } else {
            require(oneOf(members.get("code"), sectionGapCodes));
        }
        // The caller passes the same set for both lists, so a chunk cannot be listed as refused
        // and as a gap at once. Order within one list is already covered by the comparison with
        // previous.
        require(numbers.insert(previous).second);
        require(!sourceRanges(members.get("references"), 128).empty());
    }
}

// Checks one piece of evidence against the attempt it belongs to. sectionNumbers must already hold
// both section lists, and keys must be fresh for each tag, so two tags may cite the same passage
// but one tag may not cite it twice.
void parseTopicEvidence(const JSValue& value, const JSObject& attempt, double accounted,
                        const std::unordered_set<double>& sectionNumbers, std::unordered_set<std::string>& keys) {
    const JSObject& members = passage(value, attempt);
    const std::string& chunkId = *members.get("chunkId")->string();
    const auto index = static_cast<double>(chunkIndex(chunkId));
    // Evidence indexes count from 0 and section numbers from 1, hence the added 1. With accounted
    // at 5, index 4 is the last one allowed, and it is still refused when chunk 5 is listed as
    // skipped, because a skipped chunk yields no topics.
    require(index < accounted && !sectionNumbers.contains(index + 1));
    const std::string& passageText = *members.get("text")->string();
    require(!JSText::trimView(passageText).empty());
    require(keys.insert(chunkId + ":" + *members.get("reference")->string()).second);
}

// Sections in order with codes allowed for their list and references.
bool orderedTopicSections(const JSValue::Array& sections, bool refused, double accounted) {
    // Applies the order and code rules of parseTopicSections but answers false instead of
    // throwing. It does not compare the two lists with each other, so its caller has to look for a
    // chunk number present in both.
    double previous = 0;
    for (const JSValue& section : sections) {
        const bool allowedCode =
            refused ? oneOf(section["code"], {"generation_refusal"}) : oneOf(section["code"], sectionGapCodes);
        const JSValue* number = section["chunkNumber"];
        if (!allowedCode || !integer(number, accounted) || *number->number() <= previous) return false;
        previous = *number->number();
        const JSValue* references = section["references"];
        if (references == nullptr || references->array() == nullptr || references->array()->empty()) return false;
    }
    return true;
}

}  // namespace topic_records_detail

using namespace topic_records_detail;

// The texts are matched to their fields by position, so the order here has to follow
// MeetingAnalysisMessages. The static is built on the first call, and later calls return the same
// object.
const MeetingAnalysisMessages& MeetingTopicsRecords::messages() {
    static const MeetingAnalysisMessages texts{
        "The meeting topic directory must be absolute.",
        "Could not read or save meeting topics. Check storage permissions and free space, then try again.",
        "The meeting topic data is invalid. Existing results were kept.",
        "Meeting topics or their folder changed while saving. Reload the meeting and try again.",
        "The saved meeting manifest is invalid. Meeting topics were not changed.",
        "Meeting topics require local folders, not linked folders.",
        "Meeting topic files must be bounded regular files, not links.",
        "Meeting topics exceed the storage limit. Existing results were kept.",
    };
    return texts;
}

// A starting record that meets parseRecord's own rules: overrideVersion 0 does not exceed version
// 0, and both lists are present though empty. Parsing it with the same meetingId therefore finds
// no attempt or override to object to.
JSValue MeetingTopicsRecords::empty(std::string_view meetingId) {
    return JSValue(JSObject{{"schemaVersion", JSValue(1)},
                            {"meetingId", JSValue(meetingId)},
                            {"version", JSValue(0)},
                            {"overrideVersion", JSValue(0)},
                            {"overrides", JSValue(JSValue::Array{})},
                            {"attempts", JSValue(JSValue::Array{})}});
}

bool MeetingTopicsRecords::label(const JSValue* value) {
    const std::string* string = JSValue::stringOf(value);
    // size() counts bytes, not characters, so a label of 40 two-byte characters takes 80 bytes and
    // is refused. Comparing the trimmed view with the whole string refuses outer whitespace rather
    // than removing it.
    return string != nullptr && text(value, 100) && JSText::trimView(*string) == *string && string->size() <= 64 &&
           topicPassageLabel(*string).has_value();
}

// Attempts are read before overrides because each override is checked against the attempts and
// tags collected on the way. The maps hold views and pointers into value, so value must stay
// unmodified until the last check is done.
JSValue MeetingTopicsRecords::parseRecord(JSValue value, std::string_view meetingId, bool) {
    const JSObject& record =
        object(&value, {"schemaVersion", "meetingId", "version", "overrideVersion", "overrides", "attempts"});
    require(record.get("schemaVersion")->number() == 1.0);
    const std::string* id = record.stringMember("meetingId");
    require(id != nullptr && *id == meetingId);
    const JSValue* version = record.get("version");
    // The version is checked first because its number is the upper bound for overrideVersion. A
    // record at version 7 may have overrideVersion 7 but not 8.
    require(integer(version, maximumCounter) && integer(record.get("overrideVersion"), *version->number()));

    const JSValue::Array& attempts = array(record.get("attempts"), 100);
    std::unordered_map<std::string_view, const JSValue*> attemptsById;
    std::unordered_set<std::string_view> tagIds;
    std::unordered_set<std::string> attemptTags;
    bool processing = false;
    for (const JSValue& attempt : attempts) {
        parseAttempt(attempt);
        const std::string& attemptId = *attempt["id"]->string();
        // A repeated attempt id makes emplace report no insertion, which refuses the record.
        // Overrides name attempts by id, so a duplicate would leave unclear which one is meant.
        require(attemptsById.emplace(attemptId, &attempt).second);
        const bool running = *attempt["status"]->string() == "processing";
        // At most one attempt in the record may be processing. The second one found fails here,
        // whatever its position in the list.
        require(!(running && processing));
        processing = processing || running;
        for (const JSValue& tag : *attempt["tags"]->array()) {
            const std::string& tagId = *tag["id"]->string();
            // Tag ids are unique across the whole record, not just within their attempt. The
            // joined key stored next ties each tag to its owner, so an override cannot pair one
            // attempt's id with another attempt's tag.
            require(tagIds.insert(tagId).second);
            attemptTags.insert(attemptId + ":" + tagId);
        }
    }

    // The limit equals 100 attempts times the 768 tags that parseAttempt allows in each, which
    // leaves room for one override per tag.
    const JSValue::Array& overrides = array(record.get("overrides"), 76'800);
    std::unordered_set<std::string> pairs;
    std::unordered_map<std::string_view, bool> offerable;
    for (const JSValue& entry : overrides) {
        const JSObject& members = object(&entry, {"attemptId", "tagId", "label", "updatedAt"}, {"removedLabel"});
        const std::string* attemptId = members.stringMember("attemptId");
        const std::string* tagId = members.stringMember("tagId");
        require(attemptId != nullptr && JSText::isUUID(*attemptId) && tagId != nullptr && JSText::isUUID(*tagId));
        const JSValue* newLabel = members.get("label");
        // A null label means the tag was removed, and any other value is a rename that has to pass
        // the label rule. removedLabel is accepted only beside a null label, since it records the
        // name the tag had before removal.
        require(newLabel->isNull() || label(newLabel));
        require(date(members.get("updatedAt")));
        if (const JSValue* removed = members.get("removedLabel")) require(newLabel->isNull() && label(removed));
        const auto attempt = attemptsById.find(*attemptId);
        require(attempt != attemptsById.end());
        // suggestionCoverage walks all evidence of an attempt, so its answer is kept per attempt
        // id. With 50 overrides on one attempt it runs once instead of 50 times.
        auto [known, fresh] = offerable.emplace(*attemptId, false);
        if (fresh) known->second = suggestionCoverage(*attempt->second);
        const std::string pair = *attemptId + ":" + *tagId;
        require(known->second && attemptTags.contains(pair));
        require(pairs.insert(pair).second);
    }
    return value;
}

// Checks one attempt on its own; uniqueness across attempts is left to parseRecord. The order
// matters: progress gives the accounted count, sections are bounded by it and fill sectionNumbers,
// and tag evidence is then checked against both.
const JSValue& MeetingTopicsRecords::parseAttempt(const JSValue& value) {
    const JSObject& attempt =
        object(&value,
               {"id", "startedAt", "finishedAt", "status", "transcriptSha256", "providerId", "processingLocation",
                "analysisVersion", "inputStatus", "progress", "tags"},
               {"transcriptRevisionId", "modelVersion", "message", "failure", "refusedSections", "sectionGaps"});
    require(attemptBasics(attempt, {"meeting-topics-v1"}, {"completed"}));
    const std::string& status = *attempt.get("status")->string();
    const JSObject& progress = object(attempt.get("progress"), {"totalChunks", "completedChunks"});
    const JSValue* total = progress.get("totalChunks");
    const JSValue* completed = progress.get("completedChunks");
    // Zero total chunks is refused, so an attempt covers 1 to 256 chunks. A completed attempt must
    // also have finished all of them.
    require(integer(total, 256) && *total->number() != 0);
    const double totalChunks = *total->number();
    require(integer(completed, totalChunks));
    const double completedChunks = *completed->number();
    require(status != "completed" || completedChunks == totalChunks);

    const JSValue* refusedValue = attempt.get("refusedSections");
    const JSValue::Array& refused = refusedValue ? array(refusedValue, 256) : JSValue::arrayOrEmpty(nullptr);
    const JSValue* gapsValue = attempt.get("sectionGaps");
    const JSValue::Array* gaps = &JSValue::arrayOrEmpty(nullptr);
    if (gapsValue != nullptr) {
        const JSObject& members = object(gapsValue, {"schemaVersion", "sections"});
        gaps = &array(members.get("sections"), 256);
        // When sectionGaps is present it must list at least one section, so having no gaps is
        // expressed by leaving the member out. refusedSections, by contrast, may be present and
        // empty.
        require(!gaps->empty() && members.get("schemaVersion")->number() == 1.0);
    }
    // Each chunk counts once, as completed, refused or a gap. With 10 chunks in total, 7
    // completed, 2 refused and 1 gap are accepted, while a second gap makes 11 and is refused.
    const double accounted = completedChunks + static_cast<double>(refused.size() + gaps->size());
    require(accounted <= totalChunks);
    require(status != "completed" || (refused.empty() && gapsValue == nullptr));
    std::unordered_set<double> sectionNumbers;
    parseTopicSections(refused, true, accounted, sectionNumbers);
    parseTopicSections(*gaps, false, accounted, sectionNumbers);

    if (const JSValue* failure = attempt.get("failure")) {
        const JSObject& members = object(failure, {"stage", "code", "chunkNumber"});
        // A failure may accompany neither a running nor a completed attempt. Its chunkNumber is
        // null when no chunk is named, and otherwise runs from 1 to the total, not just to the
        // accounted count.
        require(status != "processing" && status != "completed");
        require(oneOf(members.get("stage"), failureStages) && oneOf(members.get("code"), failureCodes));
        const JSValue* chunk = members.get("chunkNumber");
        require(chunk->isNull() || (integer(chunk, totalChunks) && *chunk->number() != 0));
    }

    const JSValue::Array& tags = array(attempt.get("tags"), 768);
    // A completed chunk allows up to three tags, so 2 completed chunks allow 6 and none allow no
    // tags at all. At the maximum of 256 chunks this gives the 768 used as the array limit.
    require(static_cast<double>(tags.size()) <= 3 * completedChunks);
    std::unordered_set<std::string> labels;
    for (const JSValue& tag : tags) {
        const JSObject& members = object(&tag, {"id", "label", "evidence"});
        const std::string* tagId = members.stringMember("id");
        require(tagId != nullptr && JSText::isUUID(*tagId));
        require(label(members.get("label")));
        // Labels are compared in the form topicPassageLabel returns, not as written. Two labels
        // that differ as saved but share that form count as duplicates within the attempt.
        require(labels.insert(*topicPassageLabel(*members.get("label")->string())).second);
        const JSValue::Array& evidence = array(members.get("evidence"), 768);
        require(!evidence.empty());
        std::unordered_set<std::string> keys;
        keys.reserve(evidence.size());
        for (const JSValue& item : evidence) parseTopicEvidence(item, attempt, accounted, sectionNumbers, keys);
    }
    return value;
}

void MeetingTopicsRecords::checkUpdate(const JSValue& current, const JSValue& proposed) {
    const auto running = [](const JSValue& old, const JSValue& next) {
        const double oldCompleted = JSValue::numberOr((*old["progress"])["completedChunks"], 0);
        const JSValue::Array& oldRefused = JSValue::arrayOrEmpty(old["refusedSections"]);
        const JSValue::Array& newRefused = JSValue::arrayOrEmpty(next["refusedSections"]);
        const JSValue::Array& oldGaps = topicGapSections(old);
        const JSValue::Array& newGaps = topicGapSections(next);
        // Counts the chunks the running attempt had dealt with before this update. If 3 were
        // completed and 1 refused, accounted is 4, and a newly added section must have a number of
        // at least 5.
        const double accounted = oldCompleted + static_cast<double>(oldRefused.size() + oldGaps.size());
        const auto grows = [accounted](const JSValue::Array& was, const JSValue::Array& now) {
            if (now.size() < was.size()) return false;
            for (std::size_t i = 0; i < now.size(); ++i) {
                // Entries at old positions must be unchanged, and later ones must lie beyond the
                // chunks already dealt with. A missing chunk number reads as 0 and therefore
                // fails.
                if (i < was.size() ? !same(now[i], was[i]) : JSValue::numberOr(now[i]["chunkNumber"], 0) <= accounted) {
                    return false;
                }
            }
            return true;
        };
        // grows treats a missing list like an empty one, so these two checks are what stop a
        // member that was once present from disappearing.
        require(old["refusedSections"] == nullptr || next["refusedSections"] != nullptr);
        require(old["sectionGaps"] == nullptr || next["sectionGaps"] != nullptr);
        require(grows(oldRefused, newRefused) && grows(oldGaps, newGaps));

        std::unordered_map<std::string_view, const JSValue*> newTags;
        for (const JSValue& tag : JSValue::arrayOrEmpty(next["tags"])) {
            if (const std::string* id = tag.stringMember("id")) newTags.emplace(*id, &tag);
        }
        // Old tags are looked up by id, so their position may change and new tags may be added,
        // but none may vanish or change its label. An old tag without an id cannot be matched and
        // is refused.
        for (const JSValue& tag : JSValue::arrayOrEmpty(old["tags"])) {
            const std::string* id = tag.stringMember("id");
            const auto found = id ? newTags.find(*id) : newTags.end();
            require(found != newTags.end());
            const JSValue& now = *found->second;
            require(same(tag["label"], now["label"]));
            const JSValue::Array& oldEvidence = JSValue::arrayOrEmpty(tag["evidence"]);
            const JSValue::Array& newEvidence = JSValue::arrayOrEmpty(now["evidence"]);
            require(newEvidence.size() >= oldEvidence.size());
            // Evidence is compared by position, so new items may only follow the old ones.
            // Inserting one at the front would shift the rest and fail.
            for (std::size_t i = 0; i < oldEvidence.size(); ++i) require(same(oldEvidence[i], newEvidence[i]));
        }
    };
    // An attempt handed to the last callback has to start clean: no refused sections, no
    // sectionGaps member, and a tags array that exists and is empty.
    checkHistoryKept(current, proposed, overridesChangedMessage, running, [](const JSValue& fresh) {
        require(JSValue::arrayOrEmpty(fresh["refusedSections"]).empty() && fresh["sectionGaps"] == nullptr);
        const JSValue* tags = fresh["tags"];
        require(tags != nullptr && tags->array() != nullptr && tags->array()->empty());
    });
}

JSValue MeetingTopicsRecords::override(const JSValue& current, const JSValue& expectedOverrideVersion,
                                       const JSValue& value) {
    const JSObject& edit = object(&value, {"attemptId", "tagId", "label", "updatedAt"});
    // The version is checked before the tag is looked up, so an edit based on outdated overrides
    // is reported as such rather than as an unavailable topic.
    MeetingAnalysisRecordRules::checkOverrideVersion(messages(), current, expectedOverrideVersion);
    const JSValue& attemptId = *edit.get("attemptId");
    const JSValue& tagId = *edit.get("tagId");
    const JSValue* attempt = nullptr;
    for (const JSValue& candidate : JSValue::arrayOrEmpty(current["attempts"])) {
        if (same(candidate["id"], &attemptId)) {
            attempt = &candidate;
            break;
        }
    }
    bool tagFound = false;
    if (attempt != nullptr && suggestionCoverage(*attempt)) {
        for (const JSValue& tag : JSValue::arrayOrEmpty((*attempt)["tags"]))
            tagFound = tagFound || same(tag["id"], &tagId);
    }
    // An unknown attempt, an attempt that may not be edited and an unknown tag all end in the same
    // message.
    if (!tagFound) throw MeetingAnalysisError(unavailableMessage);

    const auto samePair = [&](const JSValue& entry) {
        return same(entry["attemptId"], &attemptId) && same(entry["tagId"], &tagId);
    };
    const JSValue::Array& stored = JSValue::arrayOrEmpty(current["overrides"]);
    std::optional<JSValue> removedLabel;
    if (edit.get("label")->isNull()) {
        for (const JSValue& entry : stored) {
            if (!samePair(entry)) continue;
            const JSValue* earlier = entry["label"];
            // A tag renamed to "Budget" and then removed keeps "Budget" as removedLabel. Removing
            // it again finds a null label and falls back to the stored removedLabel, so the name
            // survives repeated removals. A later rename drops it, since this block runs only for
            // removals.
            const JSValue* kept = earlier != nullptr && !earlier->isNull() ? earlier : entry["removedLabel"];
            const std::string* keptText = JSValue::stringOf(kept);
            if (keptText != nullptr && !keptText->empty()) removedLabel = *kept;
            break;
        }
    }
    JSValue::Array overrides;
    overrides.reserve(stored.size() + 1);
    for (const JSValue& entry : stored) {
        // Leaving out the old entry before adding the new one keeps a single override per tag, as
        // parseRecord requires. The edited entry moves to the end and the others keep their order.
        if (!samePair(entry)) overrides.push_back(entry);
    }
    JSObject entry = edit;
    if (removedLabel) entry.set("removedLabel", std::move(*removedLabel));
    overrides.emplace_back(std::move(entry));
    return MeetingAnalysisRecordRules::withOverride(current, "overrides", JSValue(std::move(overrides)));
}

bool MeetingTopicsRecords::suggestionCoverage(const JSValue& attempt) {
    const JSValue::Array& refused = JSValue::arrayOrEmpty(attempt["refusedSections"]);
    const JSValue::Array& gaps = topicGapSections(attempt);
    const std::string* status = attempt.stringMember("status");
    if (status == nullptr) return false;
    // A completed attempt is judged by its lack of skipped chunks alone. The remaining checks
    // concern incomplete attempts, whose partial topics must first prove consistent.
    if (*status == "completed") return refused.empty() && attempt["sectionGaps"] == nullptr;
    if (*status != "incomplete" || !oneOf(attempt["inputStatus"], {"completed"})) return false;
    const std::string* finished = attempt.stringMember("finishedAt");
    if (finished == nullptr || !JSText::epochMs(*finished)) return false;
    const JSValue* progress = attempt["progress"];
    const JSValue* completed = progress ? (*progress)["completedChunks"] : nullptr;
    const JSValue* total = progress ? (*progress)["totalChunks"] : nullptr;
    if (!integer(completed, maximumCounter) || !integer(total, 256)) return false;
    const double c = *completed->number();
    const double t = *total->number();
    const double accounted = c + static_cast<double>(refused.size() + gaps.size());
    // A partial result needs some but not all chunks completed. With t at 10, c at 6 and two
    // skipped sections, accounted is 8 and passes, while c at 0 or 10 fails.
    if (!(0 < c && c < t) || accounted > t) return false;
    const JSValue::Array& tags = JSValue::arrayOrEmpty(attempt["tags"]);
    if (tags.empty()) return false;
    if (const JSValue* sectionGaps = attempt["sectionGaps"]) {
        if ((*sectionGaps)["schemaVersion"] == nullptr || (*sectionGaps)["schemaVersion"]->number() != 1.0 ||
            gaps.empty()) {
            return false;
        }
    }
    std::unordered_set<double> numbers;
    for (const JSValue::Array* list : {&refused, &gaps}) {
        for (const JSValue& section : *list) {
            const std::optional<double> number = section.numberMember("chunkNumber");
            // One set spans both lists, which catches a chunk listed as refused and as a gap. The
            // same set is used below to reject evidence from skipped chunks.
            if (!number || !numbers.insert(*number).second) return false;
        }
    }
    if (!orderedTopicSections(gaps, false, accounted) || !orderedTopicSections(refused, true, accounted)) return false;
    const JSValue* sha = attempt["transcriptSha256"];
    const JSValue* revision = attempt["transcriptRevisionId"];
    for (const JSValue& tag : tags) {
        const JSValue::Array& evidence = JSValue::arrayOrEmpty(tag["evidence"]);
        if (evidence.empty()) return false;
        for (const JSValue& item : evidence) {
            // Evidence must carry the attempt's own transcript hash and revision, so a topic is
            // not offered on the strength of text from a different transcript.
            if (item.object() == nullptr || item["transcriptSha256"] == nullptr ||
                !same(item["transcriptSha256"], sha) || !same(item["transcriptRevisionId"], revision)) {
                return false;
            }
            const JSValue* chunkId = item["chunkId"];
            // The form of chunkId is checked first because the next step dereferences its string
            // and derives an index from it.
            if (!numbered(chunkId, 'c', 2)) return false;
            const auto index = static_cast<double>(chunkIndex(*chunkId->string()));
            if (index >= accounted || numbers.contains(index + 1)) return false;
        }
    }
    return true;
}

}  // namespace orvane
