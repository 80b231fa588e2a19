/*
 * Builds the topic section of a transcript document from a stored tag record. topicAnnotations
 * works in three passes: it collects the label keys touched by edits on this same text, lists the
 * current suggestion's tags with their overrides, and then adds edited tags still shown from other
 * attempts. The second pass depends on the first, since a tag without an edit of its own can still
 * be removed by an edit made in another attempt.
 */
#include <unordered_map>

#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilderDetail.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferencesDetail.hpp"

namespace orvane::TranscriptDocumentBuilder {

using namespace transcript_builder_detail;

namespace {

// The first element whose member `key` matches `wanted` (absent matches absent).
const JSValue* firstWith(const JSValue::Array& items, std::string_view key, const JSValue* wanted) {
    for (const JSValue& item : items) {
        if (JSValue::bothAbsentOrEqual(item[key], wanted)) return &item;
    }
    return nullptr;
}

// The first edit of one attempt's tag.
const JSValue* editOf(const JSValue::Array& overrides, const JSValue* attemptId, const JSValue* tagId) {
    // The first matching edit in stored order wins, whereas the label map in topicAnnotations
    // keeps the time of the last one.
    for (const JSValue& edit : overrides) {
        if (JSValue::bothAbsentOrEqual(edit["attemptId"], attemptId) &&
            JSValue::bothAbsentOrEqual(edit["tagId"], tagId))
            return &edit;
    }
    return nullptr;
}

JSValue edited(JSValue value, const JSValue* editedAt) {
    return JSObject{{"value", std::move(value)},
                    {"editedAt", editedAt ? std::optional<JSValue>(*editedAt) : std::nullopt}};
}

JSValue topicId(const JSValue* attemptId, const JSValue* tagId) {
    // Both ids are written as JSON, so attempt "a1" and tag "t2" give ["a1","t2"], and an absent
    // tag id gives ["a1",null]. The quoting keeps a comma inside an id from blurring the two
    // parts.
    return JSValue("[" + compactOrNull(attemptId) + "," + compactOrNull(tagId) + "]");
}

}  // namespace

JSValue topicAnnotations(const JSValue& record, const Header& header, JSObject provenance, const JSValue& textRef,
                         const std::optional<JSValue>& revisionValue, const Evidence& evidence) {
    const JSValue* suggestion = record["suggestion"];
    const JSValue* suggestionId = JSValue::memberOf(suggestion, "id");
    const JSValue::Array& attempts = JSValue::arrayOrEmpty(record["attempts"]);
    const JSValue::Array& overrides = JSValue::arrayOrEmpty(record["overrides"]);
    const JSValue* revision = revisionValue ? &*revisionValue : nullptr;
    // An attempt counts only if it was made from the same text hash and revision; without a
    // revision here, the attempt must have none either.
    auto belongs = [&](const JSValue& attempt) {
        return JSValue::bothAbsentOrEqual(attempt["transcriptSha256"], textRef["sha256"]) &&
               JSValue::bothAbsentOrEqual(attempt["transcriptRevisionId"], revision);
    };
    // The callback is called once per passage, so each selection covers a single passage. A
    // missing list gives an empty array.
    auto evidenceOf = [&](const JSValue* passages) {
        JSValue::Array selections;
        for (const JSValue& passage : JSValue::arrayOrEmpty(passages))
            selections.push_back(evidence(JSValue::Array{passage}));
        return JSValue(std::move(selections));
    };

    // Label keys an applicable edit replaced, removed or set, with the time
    // of the last such edit (null when it has none).
    std::unordered_map<std::string, JSValue> editedLabels;
    for (const JSValue& edit : overrides) {
        const JSValue* attempt = firstWith(attempts, "id", edit["attemptId"]);
        // The current suggestion need not be listed among the attempts, so it is tried when the
        // search there finds nothing.
        if (!attempt && suggestion &&
            JSValue::bothAbsentOrEqual(JSValue::memberOf(suggestion, "id"), edit["attemptId"]))
            attempt = suggestion;
        if (!attempt || !belongs(*attempt)) continue;
        const JSValue* updatedAt = edit["updatedAt"];
        // An edit without a time stores null, even over an earlier time, and the tag loop below
        // then does not remove the label.
        const JSValue at = updatedAt ? *updatedAt : JSValue(nullptr);
        if (const JSValue* tag = firstWith(JSValue::arrayOrEmpty((*attempt)["tags"]), "id", edit["tagId"])) {
            // Renaming "Budget" to "Costs" enters the keys of both labels, so a later suggestion
            // that detects either one is caught.
            editedLabels[labelKey((*tag)["label"])] = at;
        }
        if (truthy(edit["removedLabel"])) editedLabels[labelKey(edit["removedLabel"])] = at;
        if (truthy(edit["label"])) editedLabels[labelKey(edit["label"])] = at;
    }

    JSValue::Array topics;
    for (const JSValue& tag : JSValue::arrayOrEmpty(JSValue::memberOf(suggestion, "tags"))) {
        JSValue override(nullptr);
        // An edit of this very tag takes precedence over the label map. A null label means
        // removal; any other edit is a rename.
        if (const JSValue* edit = editOf(overrides, suggestionId, tag["id"])) {
            const JSValue* label = edit->object() ? (*edit)["label"] : nullptr;
            JSValue action = label && label->isNull()
                                 ? JSValue(JSObject{{"action", JSValue("remove")}})
                                 : JSValue(JSObject{{"action", JSValue("rename")},
                                                    {"label", label ? std::optional<JSValue>(*label) : std::nullopt}});
            override = edited(std::move(action), (*edit)["updatedAt"]);
        } else if (const auto found = editedLabels.find(labelKey(tag["label"]));
                   found != editedLabels.end() && truthy(&found->second)) {
            // The label was edited elsewhere and has a time, so this new detection is marked as
            // removed with that time.
            override = edited(JSObject{{"action", JSValue("remove")}}, &found->second);
        }
        const JSValue* detected = tag["label"];
        topics.push_back(JSObject{{"id", topicId(suggestionId, tag["id"])},
                                  {"detectedLabel", detected ? std::optional<JSValue>(*detected) : std::nullopt},
                                  {"override", std::move(override)},
                                  {"evidence", evidenceOf(tag["evidence"])}});
    }

    for (const JSValue& shown : JSValue::arrayOrEmpty(record["effectiveTags"])) {
        // Only edited, current tags of other attempts pass; those of the current suggestion were
        // handled above.
        if (!shown.object() || truthy(shown["stale"]) || JSValue::bothAbsentOrEqual(shown["attemptId"], suggestionId) ||
            !truthy(shown["edited"])) {
            continue;
        }
        const JSValue* attempt = firstWith(attempts, "id", shown["attemptId"]);
        if (!attempt || !belongs(*attempt)) continue;
        const JSValue* tag = firstWith(JSValue::arrayOrEmpty((*attempt)["tags"]), "id", shown["id"]);
        const JSValue* edit = editOf(overrides, shown["attemptId"], shown["id"]);
        // A shown edit must be backed by the original tag and by an edit whose label prints the
        // same, or the build stops.
        if (!tag || !edit || !truthy((*edit)["label"]) ||
            !JSValue::bothAbsentOrPrintAlike((*edit)["label"], shown["label"])) {
            invalid("The topic edit has no matching source history.");
        }
        const JSValue* detected = (*tag)["label"];
        // The detected label comes from the attempt's original tag, the evidence from the shown
        // one.
        topics.push_back(JSObject{
            {"id", topicId(shown["attemptId"], shown["id"])},
            {"detectedLabel", detected ? std::optional<JSValue>(*detected) : std::nullopt},
            {"override",
             edited(JSObject{{"action", JSValue("rename")}, {"label", *(*edit)["label"]}}, (*edit)["updatedAt"])},
            {"evidence", evidenceOf(shown["evidence"])}});
    }

    // This names the current suggestion even when topics from other attempts are listed; those
    // carry their own attempt in their id.
    provenance.set("attemptId", suggestionId ? std::optional<JSValue>(*suggestionId) : std::nullopt);
    JSObject value = headed(header);
    value.set("provenance", JSValue(std::move(provenance)));
    value.set("textRevision", textRef);
    value.set("topics", JSValue(std::move(topics)));
    value.set("coverage", unknownCoverage());
    return value;
}

}  // namespace orvane::TranscriptDocumentBuilder
