/*
 * Packs the finalized segments of a saved transcript into chunk requests within a byte budget, and
 * checks a saved attempt against such a plan. plan walks the segments in order and fills one open
 * request; its helper close turns that into a chunk, derives the next request's context from the
 * last text added and measures the remaining frame again. sourceCoverageMatches indexes a plan's
 * passages by chunk id and reference, then ticks off those the attempt cites. That index borrows
 * its text from the plan, so it is used within the one call.
 */
#include "CoreDomain/Analysis/MeetingChapterPlanner.hpp"

#include <cmath>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CoreDomain/Analysis/TranscriptRequestPacking.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"

namespace orvane::MeetingChapterPlanner {

namespace chapter_planner_detail {

using namespace TranscriptRequestPacking;

constexpr std::string_view versionMessage = "Unsupported meeting chapter analysis version.";
constexpr std::string_view localeMessage = "Meeting chapters currently require an en-US transcript.";
constexpr std::string_view budgetMessage = "Choose a chapter request budget between 256 and 4000 UTF-8 bytes.";
constexpr std::string_view contextBudgetMessage = "Context-aware chapter requests require at least 768 UTF-8 bytes.";
constexpr std::string_view emptyMessage = "Save finalized transcript text before analyzing meeting chapters.";
constexpr std::string_view fragmentMessage =
    "A transcript fragment cannot fit the chapter request budget. Increase the budget and try again.";
constexpr std::string_view tooManyMessage =
    "This transcript needs more than 256 chapter-analysis requests. No text was submitted. Analyze a shorter "
    "recording.";
constexpr std::string_view invalidDataMessage = "Invalid meeting chapter data. No chapter changes were accepted.";

[[noreturn]] void fail(std::string_view message) { throw PlanError(std::string(message)); }

// One builder serves both the measuring and the final chunk, so the bytes counted and the bytes
// sent share one layout. Version 1 gets no context member at all; version 2 gets one even while it
// is null.
JSValue chapterRequest(bool contextual, JSValue::Array pieces, const JSValue& context) {
    JSObject request{{"schemaVersion", JSValue(contextual ? 2 : 1)},
                     {"locale", JSValue("en-US")},
                     {"segments", JSValue(std::move(pieces))}};
    if (contextual) request.set("context", context);
    return JSValue(std::move(request));
}

// The context as measured: room kept for a previous heading of 96 quotes,
// whose JSON text takes 194 bytes.
JSValue measuringContext(const JSValue& context) {
    // A null context, as in the first request, has no text and is measured as it stands. For later
    // requests the heading's room must be reserved here, because plan itself writes
    // previousHeading as null.
    const JSValue* text = context["text"];
    if (text == nullptr) return context;
    return JSValue(JSObject{{"text", *text}, {"previousHeading", JSValue(std::string(96, '"'))}});
}

// Bytes a scalar takes inside a JSON string.
std::int64_t escapedScalarBytes(std::string_view scalar) {
    // The two enclosing quotes are taken off so that scalars can be summed one by one: a quote
    // character counts 2, its backslash and itself.
    return TranscriptRequestPacking::jsonStringBytes(scalar) - 2;
}

// The compact text of a value, or a text no JSON value prints as when absent.
std::string keyText(const JSValue* value) { return value != nullptr ? value->compact() : std::string("\x01"); }

// Two texts as one key, without a joined string.
using TextPair = std::pair<std::string_view, std::string_view>;
struct TextPairHash {
    // The second hash is mixed with a constant and shifted bits of the first; under a plain XOR a
    // pair of two equal texts would hash to 0.
    std::size_t operator()(const TextPair& pair) const noexcept {
        const std::size_t first = std::hash<std::string_view>{}(pair.first);
        return first ^
               (std::hash<std::string_view>{}(pair.second) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
    }
};

// A reference as its compact text would key it: a string by its characters,
// anything else (or nothing) by its printed form.
struct ReferenceKey {
    // Keeps the string "1" apart from the number 1, which would otherwise have the same characters
    // as key.
    bool isString = false;
    std::string_view text;
    std::string printed;

    explicit ReferenceKey(const JSValue* value) {
        if (value != nullptr && value->string() != nullptr) {
            isString = true;
            text = *value->string();
        } else {
            printed = keyText(value);
        }
    }
    // Made on each call rather than stored, because the characters of printed may change their
    // place when the key is moved.
    std::string_view view() const { return isString ? text : std::string_view(printed); }
    bool operator==(const ReferenceKey& other) const { return isString == other.isString && view() == other.view(); }
};
struct ReferenceKeyHash {
    std::size_t operator()(const ReferenceKey& key) const noexcept {
        return std::hash<std::string_view>{}(key.view()) ^ static_cast<std::size_t>(key.isString);
    }
};

// One planned passage: its reference entry, the carrying segment's text and its chunk's id.
struct PlannedPassage {
    const JSObject* entry;
    const JSValue* text;
    const JSValue* chunkId;
};

}  // namespace chapter_planner_detail

using namespace chapter_planner_detail;

// Walks back from the end one scalar at a time and stops before the one that would pass the limit,
// so no UTF-8 sequence is cut in two. A budget of 768 gives a limit of 128 bytes; from 2880
// upwards it stays at 480.
std::string contextSuffix(std::string_view text, std::int64_t budget) {
    const std::int64_t limit = std::min<std::int64_t>(budget / 6, maximumContextBytes);
    // Starts at 2 for the enclosing quotes, which escapedScalarBytes leaves out.
    std::int64_t bytes = 2;
    std::size_t start = text.size();
    while (start > 0) {
        // Bytes of the form 10xxxxxx continue a scalar, so the step back goes on until its lead
        // byte.
        std::size_t scalar = start - 1;
        while (scalar > 0 && (static_cast<unsigned char>(text[scalar]) & 0xC0) == 0x80) --scalar;
        bytes += escapedScalarBytes(text.substr(scalar, start - scalar));
        if (bytes > limit) break;
        start = scalar;
    }
    // Nothing was kept: the text is empty, or its last scalar alone passes the limit.
    if (start == text.size()) fail(invalidDataMessage);
    return std::string(text.substr(start));
}

// Packs greedily in transcript order. The rest of a segment goes into the open request if it fits,
// else into a new one, and is cut as the last resort. A failure leaves by exception, so there is
// no partial plan.
JSValue plan(JSValue transcript, std::optional<std::int64_t> maximumRequestBytes,
             const std::optional<std::string>& analysisVersion) {
    const std::string version = analysisVersion.value_or(std::string(version1));
    if (version != version1 && version != version2) fail(versionMessage);
    const bool contextual = version == version2;
    // Parsed before the locale and the budget are looked at, so a transcript failure is reported
    // ahead of a bad budget.
    const JSValue parsed = SavedTranscript::parse(std::move(transcript));
    const JSValue* locale = parsed["locale"];
    if (locale == nullptr || locale->string() == nullptr || *locale->string() != "en-US") fail(localeMessage);
    const std::int64_t budget = maximumRequestBytes.value_or(4000);
    if (budget < 256 || budget > 4000) fail(budgetMessage);
    // A budget of 500 passes for version 1 but fails here for version 2, which carries a context
    // beside the text.
    if (contextual && budget < 768) fail(contextBudgetMessage);
    const Classified classified = classify(parsed);
    if (classified.finalized.empty()) fail(emptyMessage);

    // The open request's pieces, its own context (null first) and the bytes
    // of its measuring form without pieces.
    OpenPieces open;
    JSValue context;
    std::int64_t frame = 0;
    const auto measure = [&] {
        // The size of the request with an empty segment list, to which fits adds the pieces. It
        // depends on the context, so it must be taken again whenever that changes.
        frame = static_cast<std::int64_t>(chapterRequest(contextual, {}, measuringContext(context)).compact().size());
    };
    measure();
    JSValue::Array chunks;
    const auto close = [&] {
        if (open.empty()) return;
        // Tested before adding: 256 chunks pass, and a 257th fails the whole plan.
        if (chunks.size() == maximumChunks) fail(tooManyMessage);
        JSValue next;
        // Read before the pieces are moved out below. The chunk being closed still gets the
        // context made from its predecessor; this one is for the request after it.
        if (contextual)
            next = JSValue(JSObject{{"text", JSValue(contextSuffix(*open.pieces.back()["text"]->string(), budget))},
                                    {"previousHeading", JSValue()}});
        chunks.emplace_back(JSObject{{"id", JSValue(chunkId(chunks.size()))},
                                     {"request", chapterRequest(contextual, std::move(open.pieces), context)},
                                     {"references", JSValue(std::move(open.references))}});
        // The lists were moved from, so packing goes on with a new object.
        open = OpenPieces();
        context = std::move(next);
        measure();
    };

    // Counts pieces over the whole transcript, not per segment or chunk: a segment cut in three
    // takes three numbers.
    std::int64_t number = 0;
    for (const JSObject* segment : classified.finalized) {
        const SegmentText text(*segment->get("text")->string());
        const std::int64_t length = text.length();
        std::int64_t start = 0;
        for (;;) {
            // A 129th piece needs a new request even when there are bytes to spare.
            if (static_cast<std::int64_t>(open.pieces.size()) >= maximumPieces) close();
            const std::string reference = pieceReference(number);
            // Captures by reference, so after a close it answers for the emptied request and the
            // new frame.
            const auto fits = [&](std::int64_t end) {
                return static_cast<std::int64_t>(open.pieces.size()) < maximumPieces &&
                       frame + open.bytesWith(reference, text, start, end) <= budget;
            };
            std::int64_t cut = length;
            if (!fits(length)) {
                // A segment is split only when its rest cannot fill an empty request.
                close();
                // Asked again because close changed both sides: the earlier pieces are gone, but a
                // new context may have made the frame larger.
                if (!fits(length)) {
                    // The same test guides the cut, so the part chosen obeys the same limits as a
                    // whole segment. Without a cut the plan fails rather than skip text.
                    const std::optional<std::int64_t> found = text.cut(start, fits);
                    if (!found) fail(fragmentMessage);
                    cut = *found;
                }
            }
            open.add(*segment, reference, text, start, cut);
            ++number;
            if (cut == length) break;
            // Closed at once after a cut, so the rest of the segment starts the next request and
            // its context comes from the part just added.
            close();
            start = cut;
        }
    }
    // The last segment leaves the loop with its request still open; without this call its text
    // would be lost.
    close();

    const JSValue* sessionId = parsed["sessionId"];
    // This schemaVersion is the plan's own and stays 1 for both versions, while the requests
    // inside carry 1 or 2. analysisVersion gets a value for version 2 only.
    return JSValue(JSObject{
        {"schemaVersion", JSValue(1)},
        {"analysisVersion", contextual ? std::optional<JSValue>(JSValue(version2)) : std::nullopt},
        {"meetingId", sessionId != nullptr ? std::optional<JSValue>(*sessionId) : std::nullopt},
        {"locale", JSValue("en-US")},
        {"inputStatus", JSValue(classified.incomplete ? "incomplete" : "completed")},
        {"maximumRequestBytes", JSValue(budget)},
        {"finalizedSegmentCount", JSValue(classified.finalized.size())},
        {"provisionalSegmentCount", JSValue(classified.provisionalCount)},
        {"emptySegmentCount", JSValue(classified.emptyCount)},
        {"chunks", JSValue(std::move(chunks))},
    });
}

// A plan whose input was not completed does not match, whatever the attempt cites. Otherwise the
// plan's passages are numbered in order and the attempt's citations are looked up one by one.
bool sourceCoverageMatches(const JSValue& attempt, const JSValue& plan) {
    const JSValue* inputStatus = plan["inputStatus"];
    if (plan.object() == nullptr || inputStatus == nullptr || inputStatus->string() == nullptr ||
        *inputStatus->string() != "completed")
        return false;
    const JSValue* chunkList = plan["chunks"];
    const JSValue::Array noValues;
    const JSValue::Array& chunks =
        chunkList != nullptr && chunkList->array() != nullptr ? *chunkList->array() : noValues;
    const JSValue* progress = attempt["progress"];
    const JSValue* totalChunks = progress != nullptr ? (*progress)["totalChunks"] : nullptr;
    // A missing progress or total counts as a mismatch; a plan of 3 chunks needs a totalChunks of
    // 3.
    if (totalChunks == nullptr || totalChunks->number() != std::optional<double>(static_cast<double>(chunks.size())))
        return false;

    const JSValue* sha = attempt["transcriptSha256"];
    const JSValue* revision = attempt["transcriptRevisionId"];
    // A revision that is not truthy in the JavaScript sense counts as none and is not demanded of
    // the passages.
    const bool withRevision = JSText::isTruthy(revision);
    // Each planned passage is its reference entry with the carrying segment's
    // text, the chunk id, the digest and maybe the revision put over it; it is
    // compared member by member in place rather than built.
    std::vector<PlannedPassage> planned;
    std::unordered_map<TextPair, std::size_t, TextPairHash> byKey;
    std::unordered_map<ReferenceKey, std::pair<std::size_t, const JSValue*>, ReferenceKeyHash> carriers;
    for (const JSValue& chunk : chunks) {
        const JSValue* references = chunk["references"];
        if (references == nullptr || references->array() == nullptr) continue;
        const JSValue* request = chunk["request"];
        const JSValue* segmentList = request != nullptr ? (*request)["segments"] : nullptr;
        const JSValue::Array& segments =
            segmentList != nullptr && segmentList->array() != nullptr ? *segmentList->array() : noValues;
        // The segments of each reference; more than one disqualifies it.
        carriers.clear();
        // Counted within one chunk, as the map was cleared above; the same reference in two chunks
        // is therefore no duplicate.
        for (const JSValue& segment : segments) {
            auto& carrier = carriers[ReferenceKey(segment["reference"])];
            ++carrier.first;
            carrier.second = &segment;
        }
        const JSValue* id = chunk["id"];
        for (const JSValue& entry : *references->array()) {
            const auto found = carriers.find(ReferenceKey(entry["reference"]));
            if (found == carriers.end() || found->second.first != 1 || entry.object() == nullptr) return false;
            // A repeated key ends up pointing to the later passage. The earlier one can then no
            // longer be found, so the final count falls short and the answer is false.
            byKey.insert_or_assign(TextPair(JSValue::stringOr(id, ""), entry.stringMemberOr("reference", "")),
                                   planned.size());
            planned.push_back(PlannedPassage{entry.object(), (*found->second.second)["text"], id});
        }
    }

    std::vector<bool> used(planned.size(), false);
    std::size_t usedCount = 0;
    const auto matches = [](const JSValue& saved, std::string_view key, const JSValue& value) {
        const JSValue* member = saved[key];
        return member != nullptr && JSValue::printsAlike(*member, value);
    };
    // Returns the passage's number in plan order, or -1 when it is unknown, already cited or
    // different in a member. The mark is set after all comparisons, so a failed look-up uses
    // nothing up. Saved members that the plan does not have are not looked at.
    const auto find = [&](const JSValue& saved) -> std::int64_t {
        const auto found =
            byKey.find(TextPair(saved.stringMemberOr("chunkId", ""), saved.stringMemberOr("reference", "")));
        if (found == byKey.end() || used[found->second]) return -1;
        const PlannedPassage& passage = planned[found->second];
        for (auto [key, value] : passage.entry->entries()) {
            // These members are laid over the entry, so its own values for them do not count; the
            // lines after the loop compare them. Without a revision, an entry's own
            // transcriptRevisionId is compared like the rest.
            if (key == "text" || key == "chunkId" || key == "transcriptSha256" ||
                (withRevision && key == "transcriptRevisionId"))
                continue;
            if (!matches(saved, key, value)) return -1;
        }
        if (passage.text != nullptr && !matches(saved, "text", *passage.text)) return -1;
        if (passage.chunkId != nullptr && !matches(saved, "chunkId", *passage.chunkId)) return -1;
        // Digest and revision are taken from the attempt, not from the plan: this ties each
        // passage to the attempt that holds it.
        if (sha != nullptr && !matches(saved, "transcriptSha256", *sha)) return -1;
        if (withRevision && !matches(saved, "transcriptRevisionId", *revision)) return -1;
        used[found->second] = true;
        ++usedCount;
        return static_cast<std::int64_t>(found->second);
    };
    const auto listed = [&noValues](const JSValue* value) -> const JSValue::Array& {
        return value != nullptr && value->array() != nullptr ? *value->array() : noValues;
    };

    std::int64_t last = -1;
    for (const JSValue& chapter : listed(attempt["chapters"])) {
        const JSValue::Array& evidence = listed(chapter["evidence"]);
        if (evidence.empty()) return false;
        for (std::size_t index = 0; index < evidence.size(); ++index) {
            const std::int64_t number = find(evidence[index]);
            if (number < 0) return false;
            // Within a chapter the numbers must follow without a hole, while a new chapter may
            // skip ahead but not go back. Chapters of 0, 1 and 3, 4 pass; 0, 2 in one chapter
            // fails.
            if (index == 0 ? number <= last : number != last + 1) return false;
            last = number;
        }
    }
    std::int64_t lastUnsectioned = -1;
    for (const JSValue& passage : listed(attempt["unsectionedPassages"])) {
        const std::int64_t number = find(passage);
        if (number <= lastUnsectioned) return false;
        lastUnsectioned = number;
    }
    const JSValue* coverage = attempt["coverage"];
    for (const JSValue& gap : listed(coverage != nullptr ? (*coverage)["gaps"] : nullptr)) {
        for (const JSValue& passage : listed(gap["evidence"])) {
            // Gap passages need no order among themselves, but each must name the chunk of its
            // gap.
            if (!JSValue::bothAbsentOrPrintAlike(passage["chunkId"], gap["chunkId"]) || find(passage) < 0) return false;
        }
    }
    // find counts a passage once at most, so equal totals mean that none was left uncited.
    return usedCount == planned.size();
}

}  // namespace orvane::MeetingChapterPlanner
