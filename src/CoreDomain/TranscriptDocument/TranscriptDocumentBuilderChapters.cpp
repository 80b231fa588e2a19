/*
 * Builds the JSON value that shows a chapter suggestion as annotations on a transcript text: its
 * chapters, the passages outside them, and how much of the planned work left evidence.
 * chapterAnnotations() first asks coverage() for the last of these, then gathers the heading
 * overrides and joins them to the suggestion's chapters. The join goes by chapterPassageKey(), a
 * printed form of a chapter's evidence, so an edit made on one attempt finds a chapter of another
 * that rests on the same passages. State that contradicts itself ends in invalid(), while missing
 * coverage facts only give an unknown coverage.
 */
#include <unordered_map>
#include <unordered_set>

#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilderDetail.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferencesDetail.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::TranscriptDocumentBuilder {

using namespace transcript_builder_detail;

namespace {

// One run of touching evidence passages of a chapter.
struct PassageGroup {
    // Absent members are stored as null, so here absent and null compare equal, unlike in
    // passageIdentity(). While a run grows, textStart stays that of its first passage and only
    // textEnd and text change.
    JSValue sha, revision, source, segmentId, textStart, textEnd, startMs, endMs;
    std::string text;
};

JSValue orNull(const JSValue* value) { return value ? *value : JSValue(nullptr); }

// The members that make two passages of one chunk the same passage, printed
// so that an absent member differs from null.
std::string passageIdentity(const JSValue& passage) {
    std::string key;
    for (const char* name : {"source", "segmentId", "textStart", "textEnd"}) {
        const JSValue* value = passage[name];
        // Printed JSON escapes control characters, so neither this mark nor the zero separator can
        // be confused with a member's own text.
        key += value ? value->compact() : std::string("\x01");
        // Appended as a char: as a string literal the zero would end the text at once and add
        // nothing.
        key += '\x00';
    }
    return key;
}

// The result points into items, so the array must outlive it. An absent id finds the first item
// that has no id either; with duplicate ids the earliest item wins.
const JSValue* firstWithId(const JSValue::Array& items, const JSValue* id) {
    for (const JSValue& item : items) {
        if (JSValue::bothAbsentOrEqual(item["id"], id)) return &item;
    }
    return nullptr;
}

// The coverage of a suggestion whose chunks all left evidence; unknown
// otherwise.
JSValue coverage(const JSValue* suggestion, const JSValue& textRef, const JSValue::Array& segments,
                 const Evidence& evidence) {
    const JSValue* stated = JSValue::memberOf(suggestion, "coverage");
    if (!truthy(stated)) return unknownCoverage();
    const JSValue::Array& gaps = JSValue::arrayOrEmpty(JSValue::memberOf(stated, "gaps"));

    std::unordered_map<std::string, JSValue::Array> chunks;
    std::unordered_map<std::string, std::unordered_set<std::string>> seen;
    // Collects passages by chunk and drops repeats within a chunk, such as one passage cited by
    // both a chapter and a gap. The same passage under two chunk ids is kept for both. Passages
    // without a text chunk id gather under the empty key, which no unit reads.
    auto add = [&](const JSValue& passage) {
        const JSValue* chunkId = passage["chunkId"];
        const std::string chunk = chunkId && chunkId->string() ? *chunkId->string() : std::string();
        if (seen[chunk].insert(passageIdentity(passage)).second) chunks[chunk].push_back(passage);
    };
    for (const JSValue& chapter : JSValue::arrayOrEmpty(JSValue::memberOf(suggestion, "chapters"))) {
        for (const JSValue& passage : JSValue::arrayOrEmpty(chapter["evidence"])) add(passage);
    }
    for (const JSValue& passage : JSValue::arrayOrEmpty(JSValue::memberOf(suggestion, "unsectioned"))) add(passage);
    // Evidence of gaps counts as well, so a chunk that yielded no chapter can still be accounted
    // for by its gap.
    for (const JSValue& gap : gaps) {
        for (const JSValue& passage : JSValue::arrayOrEmpty(gap["evidence"])) add(passage);
    }

    const JSValue* total = JSValue::memberOf(JSValue::memberOf(suggestion, "progress"), "totalChunks");
    // A total that is absent or not a number counts as 0, which leaves the list of units empty.
    const std::int64_t count = total && total->number() ? wholeNumber(total) : 0;
    // More planned chunks than chunks with passages leaves one without.
    if (count > static_cast<std::int64_t>(chunks.size())) return unknownCoverage();
    // The number of chunks alone is not enough: with a total of 2 and passages under "c0" and "c5"
    // the check above passes, and "c1" is found missing here.
    for (std::int64_t index = 0; index < count; ++index) {
        if (!chunks.contains("c" + std::to_string(index))) return unknownCoverage();
    }

    std::unordered_set<std::string> accepted;
    for (const JSValue& id : JSValue::arrayOrEmpty(JSValue::memberOf(stated, "acceptedChunkIds"))) {
        if (id.string()) accepted.insert(*id.string());
    }
    // emplace keeps the first gap of each chunk; a later gap for the same chunk gives no reason,
    // though its evidence was gathered above. The pointers lead into the suggestion, which
    // outlives the map.
    std::unordered_map<std::string, const JSValue*> firstGap;
    for (const JSValue& gap : gaps) {
        const JSValue* chunkId = gap["chunkId"];
        if (chunkId && chunkId->string()) firstGap.emplace(*chunkId->string(), &gap);
    }

    JSValue::Array scope;
    for (const JSValue& segment : segments) {
        if (!segment.object() || !JSValue::isText(segment["finality"], "final")) continue;
        const JSValue* text = segment["text"];
        if (!text || !text->string()) invalid();
        // Blank segments are left out of the scope. Trimming serves only this test: the range
        // below spans the whole text, so " hi " is listed as 0 to 4.
        if (JSText::trimView(*text->string()).empty()) continue;
        scope.push_back(JSObject{
            {"revision", textRef},
            {"passages", JSValue(JSValue::Array{JSObject{
                             {"trackId", orNull(segment["trackId"])},
                             {"segmentId", orNull(segment["id"])},
                             {"textRange",
                              JSObject{{"start", JSValue(0)}, {"end", JSValue(JSText::length(*text->string()))}}}}})}});
    }

    JSValue::Array units;
    for (std::int64_t index = 0; index < count; ++index) {
        const std::string id = "c" + std::to_string(index);
        const auto gapAt = firstGap.find(id);
        const JSValue* gap = gapAt == firstGap.end() ? nullptr : gapAt->second;
        const JSValue* reason = gap ? (*gap)["reason"] : nullptr;
        // Acceptance is looked at first, so an accepted chunk is "usable" even when a gap names
        // it, and that gap's reason still goes into reasonCode. A chunk neither accepted nor
        // marked "not-processed" is "failed", with or without a gap.
        const char* outcome = accepted.contains(id)                             ? "usable"
                              : gap && JSValue::isText(reason, "not-processed") ? "not-processed"
                                                                                : "failed";
        units.push_back(JSObject{{"id", JSValue(id)},
                                 {"target", evidence(chunks[id])},
                                 {"outcome", JSValue(outcome)},
                                 {"reasonCode", orNull(reason)}});
    }
    const JSValue* planVersion = JSValue::memberOf(suggestion, "analysisVersion");
    return JSObject{{"knowledge", JSValue("known")},
                    {"planVersion", planVersion ? std::optional<JSValue>(*planVersion) : std::nullopt},
                    {"scope", JSValue(std::move(scope))},
                    {"units", JSValue(std::move(units))}};
}

}  // namespace

// Joins consecutive passages that touch, so that the way a text was cut does not change the key:
// "Hello" at 0 to 5 and " world" at 5 to 11 give the same key as "Hello world" at 0 to 11, if all
// else agrees. A chapter without evidence gives the key of an empty list, which all such chapters
// share.
std::string chapterPassageKey(const JSValue& chapter) {
    std::vector<PassageGroup> groups;
    for (const JSValue& passage : JSValue::arrayOrEmpty(chapter["evidence"])) {
        const JSValue* revision = passage["transcriptRevisionId"];
        const JSValue* text = passage["text"];
        PassageGroup next{orNull(passage["transcriptSha256"]),
                          truthy(revision) ? *revision : JSValue(nullptr),
                          orNull(passage["source"]),
                          orNull(passage["segmentId"]),
                          orNull(passage["textStart"]),
                          orNull(passage["textEnd"]),
                          orNull(passage["startMs"]),
                          orNull(passage["endMs"]),
                          text && text->string() ? *text->string() : std::string()};
        if (!groups.empty()) {
            PassageGroup& last = groups.back();
            // Only the latest group is compared, so the order of the passages matters: two that
            // touch but have another between them stay apart. The times must be equal, not
            // adjacent, because pieces of one segment carry that segment's times here.
            if (last.sha == next.sha && last.revision == next.revision && last.source == next.source &&
                last.segmentId == next.segmentId && last.startMs == next.startMs && last.endMs == next.endMs &&
                last.textEnd == next.textStart) {
                last.textEnd = std::move(next.textEnd);
                last.text += next.text;
                continue;
            }
        }
        groups.push_back(std::move(next));
    }
    JSValue::Array key;
    key.reserve(groups.size());
    for (PassageGroup& group : groups) {
        key.push_back(JSValue::Array{std::move(group.sha), std::move(group.revision), std::move(group.source),
                                     std::move(group.segmentId), std::move(group.textStart), std::move(group.textEnd),
                                     std::move(group.startMs), std::move(group.endMs), JSValue(std::move(group.text))});
    }
    return JSValue(std::move(key)).compact();
}

// The provenance is taken by value because the suggestion's id is added to it before it goes into
// the result.
JSValue chapterAnnotations(const JSValue& state, const Header& header, JSObject provenance, const JSValue& textRef,
                           const JSValue::Array& segments, const Evidence& evidence) {
    const JSValue* suggestion = state["suggestion"];
    if (!suggestion) invalid();
    const JSValue* suggestionId = (*suggestion)["id"];
    const JSValue::Array& chapters = JSValue::arrayOrEmpty((*suggestion)["chapters"]);

    JSValue covered = coverage(suggestion, textRef, segments, evidence);

    std::unordered_map<std::string, JSValue> edits;
    const JSValue::Array& attempts = JSValue::arrayOrEmpty(state["attempts"]);
    for (const JSValue& edit : JSValue::arrayOrEmpty(state["overrides"])) {
        const JSValue* chapter = nullptr;
        // The chapter is looked for in the attempt the edit names. The suggestion's own chapters
        // serve as a second source when that finds nothing and the edit names the suggestion
        // itself.
        if (const JSValue* attempt = firstWithId(attempts, edit["attemptId"])) {
            chapter = firstWithId(JSValue::arrayOrEmpty((*attempt)["chapters"]), edit["chapterId"]);
        }
        if (!chapter && JSValue::bothAbsentOrEqual(edit["attemptId"], suggestionId)) {
            chapter = firstWithId(chapters, edit["chapterId"]);
        }
        // An edit whose chapter is gone is passed over here. If its heading is still shown as
        // edited, the check on the shown chapter below catches the mismatch.
        if (!chapter) continue;
        const JSValue* heading = edit["heading"];
        const JSValue* updatedAt = edit["updatedAt"];
        // Overrides are taken in their stored order and the later one replaces the earlier, also
        // when the two came from different attempts with the same evidence.
        edits.insert_or_assign(
            chapterPassageKey(*chapter),
            JSValue(JSObject{{"value", heading ? std::optional<JSValue>(*heading) : std::nullopt},
                             {"editedAt", updatedAt ? std::optional<JSValue>(*updatedAt) : std::nullopt}}));
    }

    const JSValue::Array& shownChapters = JSValue::arrayOrEmpty(state["effectiveChapters"]);
    JSValue::Array annotated;
    annotated.reserve(chapters.size());
    for (const JSValue& chapter : chapters) {
        const auto edit = edits.find(chapterPassageKey(chapter));
        const JSValue* shown = nullptr;
        // The first effective chapter with this id, of this suggestion and not stale, is the one
        // compared; without one there is nothing to check.
        for (const JSValue& candidate : shownChapters) {
            if (JSValue::bothAbsentOrEqual(candidate["id"], chapter["id"]) &&
                JSValue::bothAbsentOrEqual(candidate["attemptId"], suggestionId) && !truthy(candidate["stale"])) {
                shown = &candidate;
                break;
            }
        }
        // A heading shown as edited must be explained by an override with the same value: "Costs"
        // on show with "Budget" in the override is refused, as is no override at all. A chapter
        // not shown as edited is not checked, yet still gets the override its key finds.
        if (shown && truthy((*shown)["edited"]) &&
            (edit == edits.end() || !JSValue::bothAbsentOrPrintAlike(edit->second["value"], (*shown)["heading"]))) {
            invalid("The chapter edit has no matching source history.");
        }
        auto copied = [&](const char* name) {
            const JSValue* value = chapter[name];
            return value ? std::optional<JSValue>(*value) : std::nullopt;
        };
        annotated.push_back(
            JSObject{{"id", copied("id")},
                     {"detectedHeading", copied("heading")},
                     {"headingOverride", edit == edits.end() ? JSValue(nullptr) : edit->second},
                     {"text", evidence(JSValue::arrayOrEmpty(chapter["evidence"]))},
                     {"meetingRange", JSObject{{"startMs", copied("startMs")}, {"endMs", copied("endMs")}}}});
    }

    provenance.set("attemptId", suggestionId ? std::optional<JSValue>(*suggestionId) : std::nullopt);
    JSValue::Array unsectioned;
    // Each passage is wrapped on its own, so every unsectioned passage stays a separate entry,
    // while a chapter's passages go into one.
    for (const JSValue& passage : JSValue::arrayOrEmpty((*suggestion)["unsectioned"]))
        unsectioned.push_back(evidence({passage}));

    JSObject value = headed(header);
    value.set("provenance", JSValue(std::move(provenance)));
    value.set("textRevision", textRef);
    value.set("chapters", JSValue(std::move(annotated)));
    value.set("unsectioned", JSValue(std::move(unsectioned)));
    value.set("coverage", std::move(covered));
    return value;
}

}  // namespace orvane::TranscriptDocumentBuilder
