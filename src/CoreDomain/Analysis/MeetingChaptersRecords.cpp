/*
 * Validates the stored chapters record of a meeting, guards its updates and applies heading edits.
 * parseRecord checks the whole record, using parseAttempt for each attempt, and then the overrides
 * against the attempts it has just accepted. parseAttempt sends an attempt's passages through one
 * ChapterPassages, whose collected keys, chunks and ranges allow the checks that span them.
 * checkUpdate compares two records so that what a running attempt has accepted stays, and override
 * returns a new record with one edit put in. editable decides for parsing and editing alike which
 * attempts may carry overrides.
 */
#include "CoreDomain/Analysis/MeetingChaptersRecords.hpp"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cmath>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CoreDomain/Analysis/AnalysisRecordChecks.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisError.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisRecords.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace chapter_records_detail {

using namespace AnalysisRecordChecks;

// 604,800,000 ms are seven days; the bound itself is still accepted.
constexpr double chapterMaximumMs = 604'800'000;

// Fractions pass, since nothing here asks for a whole number.
bool finiteTime(const JSValue* value) {
    const std::optional<double> number = JSValue::numberOf(value);
    return number && std::isfinite(*number) && *number >= 0 && *number <= chapterMaximumMs;
}

// The passages of one attempt: their keys, the chunks that contributed to
// chapters or unsectioned text, and the text ranges of each segment.
// Two texts of the record as one key, without building a joined string.
using ChapterTextPair = std::pair<std::string_view, std::string_view>;
// Order counts in the mix: under a plain XOR, two ids and the same two swapped would collide.
struct ChapterTextPairHash {
    std::size_t operator()(const ChapterTextPair& pair) const noexcept {
        const std::size_t first = std::hash<std::string_view>{}(pair.first);
        return first ^
               (std::hash<std::string_view>{}(pair.second) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
    }
};

// Chunk ids by their number: the checked form ("c" and at most three digits
// without a leading zero) gives each id one number below 1,000.
using ChunkSet = std::bitset<1000>;

// A passage's chunk and reference as one number: the checked forms ("c" and
// at most three digits, "s" and at most nine, no leading zeros) are one-to-one
// with their numbers.
std::uint64_t passageKey(const std::string& chunkId, const std::string& reference) {
    // The reference stays below 1,000,000,000 and so cannot run into the chunk's share: c2 with
    // s15 gives 2,000,000,015.
    return static_cast<std::uint64_t>(chunkIndex(chunkId)) * 1'000'000'000ULL + chunkIndex(reference);
}

// Gathers what the passages of one attempt show together. parseAttempt fills it by position, so
// the order of the fields matters. It holds references and views into the attempt, which must
// outlive it.
struct ChapterPassages {
    const JSValue& attemptSha256;
    const JSValue* attemptRevision;
    const ChunkSet* accepted;  // none without coverage
    // Read where accepted is null; a passage's chunk number must then lie below it.
    double completedChunks;
    std::unordered_set<std::uint64_t> keys;
    // Filled from chapter and unsectioned passages; those of gaps are not entered.
    ChunkSet contributing;
    // Each segment's number, and every text range as (segment, start, end).
    std::unordered_map<ChapterTextPair, std::size_t, ChapterTextPairHash> segments;
    std::vector<std::tuple<std::size_t, double, double>> ranges;

    // acceptedChunk is true for chapter evidence and unsectioned text, false for the evidence of a
    // gap.
    PassageMembers check(const JSValue& value, bool acceptedChunk) {
        const PassageMembers members = passage(value, attemptSha256, attemptRevision);
        const std::string& chunkId = *members.chunkId->string();
        const std::size_t chunk = chunkIndex(chunkId);
        if (accepted != nullptr) {
            // Works in both directions: a chapter passage from a chunk not accepted fails, and so
            // does a gap passage from an accepted one.
            require(accepted->test(chunk) == acceptedChunk);
        } else {
            require(static_cast<double>(chunk) < completedChunks);
        }
        // The insertion fails on a second sighting, so a passage cannot stand in two chapters, or
        // in a chapter and a gap.
        require(keys.insert(passageKey(chunkId, *members.reference->string())).second);
        if (acceptedChunk) contributing.set(chunk);
        // A known segment keeps its number and a new one gets the count so far. With numbers, the
        // ranges can be sorted by segment without comparing texts.
        const auto segment =
            segments.emplace(ChapterTextPair(*members.source->string(), *members.segmentId->string()), segments.size());
        ranges.emplace_back(segment.first->second, *members.textStart->number(), *members.textEnd->number());
        return members;
    }

    // Ranges of one segment are disjoint (ends excluded).
    bool disjoint() {
        // Once sorted by segment and start, an overlap shows between neighbours, so one pass is
        // enough. [0, 10) and [10, 20) are disjoint; [0, 10) and [9, 20) are not.
        std::sort(ranges.begin(), ranges.end());
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            const auto& [segment, start, end] = ranges[i];
            if (segment == std::get<0>(ranges[i - 1]) && start < std::get<2>(ranges[i - 1])) return false;
        }
        return true;
    }
};

// "c" and one to three digits without a leading zero, below the total.
bool validChapterChunk(const JSValue* value, double total) {
    // numbered comes first because it vouches for the string read after it. With a total of 3, c0
    // to c2 pass.
    return numbered(value, 'c', 2) && static_cast<double>(chunkIndex(*value->string())) < total;
}

}  // namespace chapter_records_detail

using namespace chapter_records_detail;

// The texts are given by position, so moving one changes which failure shows it. They are built on
// the first call and last as long as the program, which is why a reference can be returned.
const MeetingAnalysisMessages& MeetingChaptersRecords::messages() {
    static const MeetingAnalysisMessages texts{
        "The meeting chapter directory must be absolute.",
        "Could not read or save meeting chapters. Check storage permissions and free space, then try again.",
        "The meeting chapter data is invalid. Existing results were kept.",
        "Meeting chapters or their folder changed while saving. Reload the meeting and try again.",
        "The saved meeting manifest is invalid. Meeting chapters were not changed.",
        "Meeting chapters require local folders, not linked folders.",
        "Meeting chapter files must be bounded regular files, not links.",
        "Meeting chapters exceed the storage limit. Existing results were kept.",
    };
    return texts;
}

// Carries the six members parseRecord demands, with an override version no higher than the
// version.
JSValue MeetingChaptersRecords::empty(std::string_view meetingId) {
    return JSValue(JSObject{{"schemaVersion", JSValue(1)},
                            {"meetingId", JSValue(meetingId)},
                            {"version", JSValue(0)},
                            {"overrideVersion", JSValue(0)},
                            {"overrides", JSValue(JSValue::Array{})},
                            {"attempts", JSValue(JSValue::Array{})}});
}

// Tests a heading without mending it: it must already equal its trimmed and its normalised form,
// so a text that chapterHeading would change is refused.
bool MeetingChaptersRecords::heading(const JSValue* value) {
    const std::string* string = JSValue::stringOf(value);
    if (string == nullptr || !text(value, 160) || JSText::trimView(*string) != *string) return false;
    const std::optional<std::string> normalised = chapterHeading(*string);
    return normalised && *normalised == *string;
}

// Hands back the value as it came once all checks have passed. The maps and sets below hold views
// and pointers into it, so it must not be changed or moved before the end.
JSValue MeetingChaptersRecords::parseRecord(JSValue value, std::string_view meetingId, bool) {
    const JSObject& record =
        object(&value, {"schemaVersion", "meetingId", "version", "overrideVersion", "overrides", "attempts"});
    require(record.get("schemaVersion")->number() == 1.0);
    const std::string* id = record.stringMember("meetingId");
    require(id != nullptr && *id == meetingId);
    const JSValue* version = record.get("version");
    // The override version cannot run ahead of the record's version, which is checked first so
    // that its number can be read as the bound.
    require(integer(version, maximumCounter) && integer(record.get("overrideVersion"), *version->number()));

    const JSValue::Array& attempts = array(record.get("attempts"), 100);
    std::unordered_map<std::string_view, const JSValue*> attemptsById;
    std::unordered_set<std::string_view> chapterIds;
    bool processing = false;
    // Room for every chapter at once (each attempt holds at most 1,024).
    std::size_t chapterCount = 0;
    // Runs before the attempts are checked, so it puts up with a missing list and caps each count.
    // With at most 100 attempts the room reserved stays within 102,400 entries.
    for (const JSValue& attempt : attempts)
        chapterCount += std::min<std::size_t>(JSValue::arrayOrEmpty(attempt["chapters"]).size(), 1024);
    chapterIds.reserve(chapterCount);
    for (const JSValue& attempt : attempts) {
        // Must come first: the lines after it read the id, status and chapters without testing
        // them.
        parseAttempt(attempt);
        const std::string& attemptId = *attempt["id"]->string();
        const bool running = *attempt["status"]->string() == "processing";
        // At most one attempt of a record may be processing.
        require(!(running && processing));
        processing = processing || running;
        require(attemptsById.emplace(attemptId, &attempt).second);
        for (const JSValue& chapter : *attempt["chapters"]->array()) {
            const std::string& chapterId = *chapter["id"]->string();
            // Chapter ids are unique over the whole record, not just within their attempt.
            require(chapterIds.insert(chapterId).second);
        }
    }

    // The bound equals 100 attempts of 1,024 chapters with one override each.
    const JSValue::Array& overrides = array(record.get("overrides"), 102'400);
    // Which chapter belongs to which attempt, for the overrides only. Both
    // parts are UUIDs: the pair is the key, without a joined text.
    std::unordered_set<ChapterTextPair, ChapterTextPairHash> attemptChapters;
    if (!overrides.empty()) {
        attemptChapters.reserve(chapterCount);
        for (const JSValue& attempt : attempts) {
            for (const JSValue& chapter : *attempt["chapters"]->array()) {
                attemptChapters.emplace(*attempt["id"]->string(), *chapter["id"]->string());
            }
        }
    }
    std::unordered_set<ChapterTextPair, ChapterTextPairHash> pairs;
    std::unordered_map<std::string_view, bool> editableAttempts;
    for (const JSValue& entry : overrides) {
        const JSObject& members = object(&entry, {"attemptId", "chapterId", "heading", "updatedAt"});
        const std::string* attemptId = members.stringMember("attemptId");
        const std::string* chapterId = members.stringMember("chapterId");
        require(attemptId != nullptr && JSText::isUUID(*attemptId) && chapterId != nullptr &&
                JSText::isUUID(*chapterId));
        require(heading(members.get("heading")) && date(members.get("updatedAt")));
        const auto attempt = attemptsById.find(*attemptId);
        require(attempt != attemptsById.end());
        // Worked out at an attempt's first override and reused for its others, since editable may
        // have to walk the whole coverage.
        auto [known, fresh] = editableAttempts.emplace(*attemptId, false);
        if (fresh) known->second = editable(*attempt->second);
        const ChapterTextPair pair(*attemptId, *chapterId);
        // The chapter must belong to the very attempt named; an id found in another attempt is not
        // enough.
        require(known->second && attemptChapters.contains(pair));
        // A chapter has one override at most, so the order of the list cannot decide which heading
        // holds.
        require(pairs.insert(pair).second);
    }
    return value;
}

// Goes from the outside in: shape, progress, coverage, then the passages, each step reading what
// the ones before have checked. The result is the argument itself, so it lives no longer than
// that.
const JSValue& MeetingChaptersRecords::parseAttempt(const JSValue& value) {
    const JSObject& attempt =
        object(&value,
               {"id", "startedAt", "finishedAt", "status", "transcriptSha256", "providerId", "processingLocation",
                "analysisVersion", "inputStatus", "progress", "chapters", "unsectioned"},
               {"transcriptRevisionId", "modelVersion", "message", "coverage"});
    require(attemptBasics(attempt, {"meeting-chapters-v1", "meeting-chapters-v2"}, {"completed"}));
    const std::string& status = *attempt.get("status")->string();
    const JSObject& progress = object(attempt.get("progress"), {"totalChunks", "completedChunks"});
    const JSValue* total = progress.get("totalChunks");
    const JSValue* completed = progress.get("completedChunks");
    // The total runs from 1 to 256 and the completed count from 0 to the total; a completed
    // attempt needs both to be equal.
    require(integer(total, 256) && *total->number() != 0);
    const double totalChunks = *total->number();
    require(integer(completed, totalChunks));
    const double completedChunks = *completed->number();
    require(status != "completed" || completedChunks == totalChunks);
    const JSValue::Array& chapters = array(attempt.get("chapters"), 1024);
    const JSValue::Array& unsectioned = array(attempt.get("unsectioned"), 32'768);

    const JSValue* coverage = attempt.get("coverage");
    ChunkSet accepted;
    const JSValue::Array* gaps = &JSValue::arrayOrEmpty(nullptr);
    if (coverage != nullptr) {
        const JSObject& members = object(coverage, {"schemaVersion", "acceptedChunkIds", "gaps"});
        require(members.get("schemaVersion")->number() == 1.0);
        const JSValue::Array& ids = array(members.get("acceptedChunkIds"), 256);
        gaps = &array(members.get("gaps"), 256);
        // The count and the list tell the same fact twice, so they must agree.
        require(static_cast<double>(ids.size()) == completedChunks);
        for (const JSValue& chunkId : ids) {
            require(validChapterChunk(&chunkId, totalChunks));
            const std::size_t chunk = chunkIndex(*chunkId.string());
            // A repeated id would let the sum below come out right while some chunk is missing.
            require(!accepted.test(chunk));
            accepted.set(chunk);
        }
        // A chunk is either accepted or a gap: of 5 chunks, 3 accepted and 2 gaps add up, 3 and 1
        // do not. The exception is a processing attempt that has neither yet.
        const double accounted = static_cast<double>(ids.size() + gaps->size());
        if (accounted == totalChunks) {
            require(status != "completed" || gaps->empty());
        } else {
            require(status == "processing" && ids.empty() && gaps->empty());
        }
    } else if (status != "completed") {
        // Nothing tells here which chunks the results would come from, so an unfinished attempt
        // without coverage may hold none, and no passages are left to check.
        require(chapters.empty() && unsectioned.empty());
        return value;
    }

    ChapterPassages passages{*attempt.get("transcriptSha256"),
                             attempt.get("transcriptRevisionId"),
                             coverage != nullptr ? &accepted : nullptr,
                             completedChunks,
                             {},
                             {},
                             {},
                             {}};
    // Two passages a chapter is the usual evidence: room made once, not by rehashing.
    const std::size_t expected = 2 * chapters.size() + unsectioned.size();
    passages.keys.reserve(expected);
    passages.segments.reserve(expected);
    passages.ranges.reserve(expected);
    // At most four chapters for each completed chunk: 3 chunks allow 12, and 256 chunks reach the
    // 1,024 of the list's own bound.
    require(static_cast<double>(chapters.size()) <= 4 * completedChunks);
    // Lies below any accepted time, so the first chapter passes. Later ones may share a start but
    // not go back.
    double previousStart = -1;
    for (const JSValue& chapter : chapters) {
        const JSObject& members = object(&chapter, {"id", "heading", "startMs", "endMs", "evidence"});
        const std::string* chapterId = members.stringMember("id");
        require(chapterId != nullptr && JSText::isUUID(*chapterId) && heading(members.get("heading")));
        const JSValue* start = members.get("startMs");
        const JSValue* end = members.get("endMs");
        require(finiteTime(start) && finiteTime(end) && *end->number() >= *start->number());
        require(*start->number() >= previousStart);
        previousStart = *start->number();
        const JSValue::Array& evidence = array(members.get("evidence"), 32'768);
        require(!evidence.empty());
        double lastStart = -1;
        double largestEnd = -1;
        for (const JSValue& item : evidence) {
            const PassageMembers passage = passages.check(item, true);
            const double passageStart = *passage.startMs->number();
            require(passageStart >= lastStart);
            lastStart = passageStart;
            largestEnd = std::max(largestEnd, *passage.endMs->number());
        }
        // Passages are ordered by start but may overlap in time, so a chapter ends at the largest
        // end, not at the last one. Passages of 0 to 9000 and 4000 to 7000 give a chapter of 0 to
        // 9000.
        require(*start->number() == *evidence.front()["startMs"]->number() && *end->number() == largestEnd);
    }
    // A chunk may be accepted without giving any chapter; its unsectioned passages then make it
    // count as contributing.
    for (const JSValue& item : unsectioned) passages.check(item, true);
    std::unordered_set<std::string> gapChunks;
    for (const JSValue& gap : *gaps) {
        const JSObject& members = object(&gap, {"chunkId", "reason", "evidence"});
        const JSValue* chunkId = members.get("chunkId");
        // Together with the duplicate test after it and the sum above, this puts each chunk in
        // just one of the two lists.
        require(validChapterChunk(chunkId, totalChunks) && !accepted.test(chunkIndex(*chunkId->string())));
        require(gapChunks.insert(*chunkId->string()).second);
        require(oneOf(members.get("reason"), {"refused", "invalid-output", "not-processed"}));
        const JSValue::Array& evidence = array(members.get("evidence"), 32'768);
        require(!evidence.empty());
        for (const JSValue& item : evidence) {
            // check judges the passage by itself; the comparison ties it to the gap that lists it.
            require(*passages.check(item, false).chunkId == *chunkId);
        }
    }
    // Takes the contributing chunks out of the accepted ones, so what remains was accepted without
    // leaving a passage. With c0, c1 and c2 accepted and passages from c0 and c2, c1 remains and
    // the attempt fails. The chapters and unsectioned passages must have been checked by then.
    if (coverage != nullptr) require((accepted & ~passages.contributing).none());
    // Matters for a completed attempt without coverage, where the test above does not run.
    require(status != "completed" || !passages.keys.empty());
    // Needs the ranges of chapters, unsectioned text and gaps together, so it comes after all of
    // them.
    require(passages.disjoint());
    return value;
}

// running gets an old and a new state of one attempt and lets its results grow, but not shrink or
// change. checkHistoryKept is handed this rule and the one for a fresh attempt.
void MeetingChaptersRecords::checkUpdate(const JSValue& current, const JSValue& proposed) {
    const auto running = [](const JSValue& old, const JSValue& next) {
        const JSValue* oldCoverage = old["coverage"];
        if (oldCoverage == nullptr) {
            // Without coverage there are no accepted chunks to compare, so the old state must be
            // free of results; the new one is not looked at.
            require(JSValue::arrayOrEmpty(old["chapters"]).empty() &&
                    JSValue::arrayOrEmpty(old["unsectioned"]).empty());
            return;
        }
        const JSValue* newCoverage = next["coverage"];
        require(newCoverage != nullptr);
        std::unordered_set<std::string_view> newAccepted;
        for (const JSValue& chunkId : JSValue::arrayOrEmpty((*newCoverage)["acceptedChunkIds"])) {
            if (const std::string* text = chunkId.string()) newAccepted.insert(*text);
        }
        for (const JSValue& chunkId : JSValue::arrayOrEmpty((*oldCoverage)["acceptedChunkIds"])) {
            const std::string* text = chunkId.string();
            // Accepted chunks may be added but not taken back.
            require(text != nullptr && newAccepted.contains(*text));
        }
        std::unordered_map<std::string_view, const JSValue*> newChapters;
        for (const JSValue& chapter : JSValue::arrayOrEmpty(next["chapters"])) {
            if (const std::string* id = chapter.stringMember("id")) newChapters.emplace(*id, &chapter);
        }
        for (const JSValue& chapter : JSValue::arrayOrEmpty(old["chapters"])) {
            const std::string* id = chapter.stringMember("id");
            const auto found = id ? newChapters.find(*id) : newChapters.end();
            // Chapters are matched by id, not by place. The heading must stay the same, while
            // startMs and endMs are not compared, since added evidence can move the end.
            require(found != newChapters.end() && same(chapter["heading"], (*found->second)["heading"]));
            const JSValue::Array& oldEvidence = JSValue::arrayOrEmpty(chapter["evidence"]);
            const JSValue::Array& newEvidence = JSValue::arrayOrEmpty((*found->second)["evidence"]);
            // The old evidence must be the beginning of the new, so a chapter grows at its end: a,
            // b may become a, b, c but not a, c, b. The size test also keeps the index below
            // within the new list.
            require(newEvidence.size() >= oldEvidence.size());
            for (std::size_t j = 0; j < oldEvidence.size(); ++j) require(same(oldEvidence[j], newEvidence[j]));
        }
        // Sets of printed texts make the comparison independent of order and spare testing each
        // old item against each new one.
        const auto texts = [](const JSValue::Array& items) {
            std::unordered_set<std::string> set;
            set.reserve(items.size());
            for (const JSValue& item : items) set.insert(item.compact());
            return set;
        };
        const std::unordered_set<std::string> newUnsectioned = texts(JSValue::arrayOrEmpty(next["unsectioned"]));
        for (const JSValue& item : JSValue::arrayOrEmpty(old["unsectioned"]))
            require(newUnsectioned.contains(item.compact()));
        const std::unordered_set<std::string> newGaps = texts(JSValue::arrayOrEmpty((*newCoverage)["gaps"]));
        for (const JSValue& gap : JSValue::arrayOrEmpty((*oldCoverage)["gaps"])) {
            // A not-processed gap may vanish, as its chunk can still be accepted or get another
            // reason. Refused and invalid-output gaps must stay exactly as they were.
            if (!oneOf(gap["reason"], {"not-processed"})) require(newGaps.contains(gap.compact()));
        }
    };
    // The last function given here demands that a fresh attempt brings no chapters and no
    // unsectioned passages.
    checkHistoryKept(current, proposed, overridesChangedMessage, running, [](const JSValue& fresh) {
        require(JSValue::arrayOrEmpty(fresh["chapters"]).empty() &&
                JSValue::arrayOrEmpty(fresh["unsectioned"]).empty());
    });
}

// Leaves current as it is and returns a new record. The version is tested before the search, so an
// outdated edit is refused as such even when its chapter is gone too. The form of the heading and
// the date is tested in parseRecord.
JSValue MeetingChaptersRecords::override(const JSValue& current, const JSValue& expectedOverrideVersion,
                                         const JSValue& value) {
    const JSObject& edit = object(&value, {"attemptId", "chapterId", "heading", "updatedAt"});
    MeetingAnalysisRecordRules::checkOverrideVersion(messages(), current, expectedOverrideVersion);
    const JSValue* attemptId = edit.get("attemptId");
    const JSValue* chapterId = edit.get("chapterId");
    const JSValue* attempt = nullptr;
    for (const JSValue& candidate : JSValue::arrayOrEmpty(current["attempts"])) {
        if (same(candidate["id"], attemptId)) {
            attempt = &candidate;
            break;
        }
    }
    bool found = false;
    if (attempt != nullptr && editable(*attempt)) {
        for (const JSValue& chapter : JSValue::arrayOrEmpty((*attempt)["chapters"])) {
            found = found || same(chapter["id"], chapterId);
        }
    }
    // An unknown attempt, one that is not editable and an unknown chapter all end here with the
    // same message.
    if (!found) throw MeetingAnalysisError(unavailableMessage);
    JSValue::Array overrides;
    const JSValue::Array& stored = JSValue::arrayOrEmpty(current["overrides"]);
    overrides.reserve(stored.size() + 1);
    for (const JSValue& entry : stored) {
        // Leaves out an earlier override of the same chapter, so that adding the new one keeps to
        // one per chapter, as parseRecord demands. An edited chapter's override thereby moves to
        // the end of the list.
        if (!(same(entry["attemptId"], attemptId) && same(entry["chapterId"], chapterId))) {
            overrides.push_back(entry);
        }
    }
    overrides.push_back(value);
    return MeetingAnalysisRecordRules::withOverride(current, "overrides", JSValue(std::move(overrides)));
}

// parseRecord and override both ask here, so a stricter rule would also make stored records fail
// whose overrides it no longer covers.
bool MeetingChaptersRecords::editable(const JSValue& attempt) {
    return oneOf(attempt["status"], {"completed"}) || usablePartial(attempt);
}

// Answers false where parseAttempt would refuse. override calls it on a record it has not parsed
// itself, so members are tested here before they are read.
bool MeetingChaptersRecords::usablePartial(const JSValue& attempt) {
    if (attempt.object() == nullptr || !oneOf(attempt["status"], {"incomplete"})) return false;
    const JSValue* coverage = attempt["coverage"];
    if (coverage == nullptr || (*coverage)["schemaVersion"] == nullptr ||
        (*coverage)["schemaVersion"]->number() != 1.0) {
        return false;
    }
    const std::string* finished = attempt.stringMember("finishedAt");
    const std::string* started = attempt.stringMember("startedAt");
    const std::optional<std::int64_t> finishedMs = finished ? JSText::epochMs(*finished) : std::nullopt;
    const std::optional<std::int64_t> startedMs = started ? JSText::epochMs(*started) : std::nullopt;
    // Both times must be readable; finishing at the very moment of the start is allowed.
    if (!finishedMs || !startedMs || *finishedMs < *startedMs) return false;
    const JSValue* progress = attempt["progress"];
    const JSValue* completedValue = progress ? (*progress)["completedChunks"] : nullptr;
    const JSValue* totalValue = progress ? (*progress)["totalChunks"] : nullptr;
    const std::optional<double> completed = JSValue::numberOf(completedValue);
    const std::optional<double> total = JSValue::numberOf(totalValue);
    // Strictly between the two: with 0 completed there is nothing to edit, and with all completed
    // the attempt is not partial. 3 of 5 passes.
    if (!completed || !total || !(0 < *completed && *completed < *total)) return false;
    const auto chunkText = [](const JSValue& value) {
        const std::string* text = value.string();
        return text ? std::string_view(*text) : std::string_view();
    };
    const JSValue::Array& ids = JSValue::arrayOrEmpty((*coverage)["acceptedChunkIds"]);
    if (static_cast<double>(ids.size()) != *completed) return false;
    std::unordered_set<std::string_view> accepted;
    for (const JSValue& id : ids) {
        // The insertion finds duplicates, which would otherwise make the final sum come out right
        // with a chunk missing.
        if (!accepted.insert(chunkText(id)).second || !validChapterChunk(&id, *total)) return false;
    }
    const JSValue::Array& gaps = JSValue::arrayOrEmpty((*coverage)["gaps"]);
    std::unordered_set<std::string_view> gapIds;
    for (const JSValue& gap : gaps) {
        const JSValue* chunkId = gap["chunkId"];
        if (!gapIds.insert(chunkId ? chunkText(*chunkId) : std::string_view()).second) return false;
    }
    for (const JSValue& gap : gaps) {
        const JSValue* chunkId = gap["chunkId"];
        // The id's form is checked before its string is read; a chunk both accepted and listed as
        // a gap would be counted twice.
        if (gap.object() == nullptr || !validChapterChunk(chunkId, *total) || accepted.contains(*chunkId->string())) {
            return false;
        }
        const JSValue::Array& evidence = JSValue::arrayOrEmpty(gap["evidence"]);
        if (evidence.empty()) return false;
        for (const JSValue& item : evidence) {
            const JSValue* itemChunk = item["chunkId"];
            if (item.object() == nullptr || itemChunk == nullptr || itemChunk->string() == nullptr ||
                *itemChunk->string() != *chunkId->string()) {
                return false;
            }
        }
    }
    // Accepted ids and gap ids are distinct, separate and below the total by now, so the right sum
    // means that no chunk is missing: c0, c1, c3 accepted with gaps c2 and c4 make 5.
    return static_cast<double>(ids.size() + gaps.size()) == *total;
}

}  // namespace orvane
