#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferences.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferencesDetail.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentSchema.hpp"
#include "CoreJS/JSIntl.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSUnicode.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace transcript_references_detail {

bool hasStatus(const JSValue& attribution, std::string_view status) {
    const JSValue* value = attribution["status"];
    return value && value->string() && *value->string() == status;
}

// [textRange, meetingRange] as compact JSON; the schema fixed both members'
// order, so equal keys are equal ranges.
std::string runKey(const JSValue& textRange, const JSValue& meetingRange) {
    std::string key = "[";
    textRange.writeCompact(key);
    key += ",";
    meetingRange.writeCompact(key);
    key += "]";
    return key;
}

// Offsets strictly inside a word, and grapheme boundaries, of one text.
struct TextBoundaries {
    std::vector<char> insideWord;
    std::vector<char> graphemeBoundary;

    explicit TextBoundaries(const std::string& text) {
        const std::u16string units = JSText::units(text);
        const std::size_t length = units.size();
        insideWord.assign(length + 1, 0);
        graphemeBoundary.assign(length + 1, 0);
        for (const JSIntl::Segment& segment : JSIntl::segments(units, JSIntl::wordBreak)) {
            if (!segment.isWordLike) continue;
            for (std::int64_t offset = segment.start + 1; offset < segment.end; ++offset) {
                insideWord[static_cast<std::size_t>(offset)] = 1;
            }
        }
        for (std::int64_t start : JSIntl::graphemeStarts(units)) graphemeBoundary[static_cast<std::size_t>(start)] = 1;
        graphemeBoundary[0] = 1;
        graphemeBoundary[length] = 1;
    }

    bool completes(double offset) const {
        if (offset < 0 || offset >= static_cast<double>(graphemeBoundary.size())) return false;
        const auto at = static_cast<std::size_t>(offset);
        return !insideWord[at] && graphemeBoundary[at];
    }
};

void checkMeasuredSpans(const JSValue& assignment, const SegmentMap& segments,
                        const TranscriptDocumentReferences::AttributionCheck& checkAttribution) {
    const JSValue::Array& passages = *(*assignment["text"])["passages"]->array();
    const SegmentEntry* source = nullptr;
    if (passages.size() == 1 && *assignment["granularity"]->string() == "segment") {
        const auto found = segments.find(TranscriptDocumentSchema::addressKey(passages[0]));
        const JSValue& range = *passages[0]["textRange"];
        // -0 compares equal to 0.
        if (found != segments.end() && *range.numberMember("start") == 0 &&
            *range.numberMember("end") == static_cast<double>(found->second.length)) {
            source = &found->second;
        }
    }
    if (!source) fail("Measured speaker spans require one complete source segment.");
    const JSValue& segment = *source->segment;

    std::unordered_set<std::string> runKeys;
    if (const JSValue* runs = segment["textRuns"]) {
        runKeys.reserve(runs->array()->size());
        for (const JSValue& run : *runs->array()) {
            runKeys.insert(runKey(*run["textRange"], *(*run["timing"])["meetingRange"]));
        }
    }
    // Computed before any span is looked at: a segmentation failure ends the check.
    const TextBoundaries boundaries(*segment["text"]->string());

    double previousEnd = 0;
    for (const JSValue& span : *assignment["spans"]->array()) {
        const JSValue& detected = *span["detected"];
        checkAttribution(detected);
        const JSValue& range = *span["textRange"];
        const double start = *range.numberMember("start");
        const double end = *range.numberMember("end");
        if (start < previousEnd || runKeys.count(runKey(range, *span["meetingRange"])) == 0) {
            fail("Speaker span does not match measured source text and timing.");
        }
        if (hasStatus(detected, "assigned") && (!boundaries.completes(start) || !boundaries.completes(end))) {
            fail("Speaker span needs complete words and characters.");
        }
        previousEnd = end;
    }
}

// The word starts and ends of a segment, found once per segment.
struct WordEdges {
    std::unordered_set<double> starts;
    std::unordered_set<double> ends;
};

void checkWordAlignment(const JSValue& assignment, const SegmentMap& segments,
                        std::unordered_map<const JSValue*, WordEdges>& edgesBySegment) {
    for (const JSValue& passage : *(*assignment["text"])["passages"]->array()) {
        const auto found = segments.find(TranscriptDocumentSchema::addressKey(passage));
        const JSValue* words = found == segments.end() ? nullptr : (*found->second.segment)["words"];
        if (!words || !words->array()) fail("Word attribution requires supplied word boundaries.");
        auto [edges, fresh] = edgesBySegment.try_emplace(found->second.segment);
        if (fresh) {
            for (const JSValue& word : *words->array()) {
                const JSValue& range = *word["textRange"];
                edges->second.starts.insert(*range.numberMember("start"));
                edges->second.ends.insert(*range.numberMember("end"));
            }
        }
        const JSValue& range = *passage["textRange"];
        if (edges->second.starts.count(*range.numberMember("start")) == 0 ||
            edges->second.ends.count(*range.numberMember("end")) == 0) {
            fail("Word attribution requires supplied word boundaries.");
        }
    }
}

void checkAssignments(const JSValue& speakerAnnotation, const SegmentMap& segments, const JSValue::Array& scoped,
                      const TranscriptDocumentReferences::SelectionCheck& checkSelection,
                      const TranscriptDocumentReferences::AttributionCheck& checkAttribution) {
    std::unordered_set<std::string_view> ids;
    ids.reserve(speakerAnnotation["assignments"]->array()->size());
    std::unordered_map<const JSValue*, WordEdges> edgesBySegment;
    for (const JSValue& assignment : *speakerAnnotation["assignments"]->array()) {
        checkSelection(*assignment["text"]);
        if (!ids.insert(*assignment["id"]->string()).second) fail("Duplicate speaker assignment.");
        checkAttribution(*assignment["detected"]);
        const JSValue& correction = *assignment["correction"];
        if (!correction.isNull()) checkAttribution(*correction["value"]);
        if (assignment["spans"]) checkMeasuredSpans(assignment, segments, checkAttribution);

        const JSValue& evidence = *assignment["detectionEvidence"];
        const std::string& kind = *evidence["kind"]->string();
        if (kind != "none") {
            for (const JSValue& item : *evidence[kind == "acoustic-intervals" ? "intervals" : "labels"]->array()) {
                if (!inScope(scoped, item["diarization"])) fail("Speaker evidence belongs to another acoustic result.");
            }
        }
        if (*assignment["granularity"]->string() == "word-aligned") {
            checkWordAlignment(assignment, segments, edgesBySegment);
        }
    }
}

void checkLabels(const JSValue& speakerAnnotation, const JSValue& textRef, const JSValue& revision,
                 const TranscriptDocumentReferences::SelectionCheck& checkSelection) {
    std::optional<AnchorIndex> anchors;
    const JSValue* attemptId = (*speakerAnnotation["provenance"])["attemptId"];
    for (const JSValue& label : *speakerAnnotation["labels"]->array()) {
        const JSValue* introduction = label["introduction"];
        if (JSValue::presentOf(introduction)) {
            for (const JSValue& selection : *(*introduction)["evidence"]->array()) checkSelection(selection);
        }
        const JSValue* provisional = label["provisional"];
        if (!provisional) continue;
        const JSValue* revisionId = (*provisional)["transcriptRevisionId"];
        if (JSValue::presentOf(label["userName"]) || JSValue::presentOf(introduction) ||
            !JSValue::bothAbsentOrEqual((*provisional)["transcriptSha256"], textRef["sha256"]) ||
            (revisionId && !JSValue::bothAbsentOrEqual(revisionId, textRef["id"])) ||
            !JSValue::bothAbsentOrEqual((*provisional)["attemptId"], attemptId)) {
            fail("Provisional name belongs to another source or overrides a saved name.");
        }
        if (!anchors) anchors.emplace(revision);
        const auto checkExchanges = [&anchors](const JSValue& exchanges) {
            for (const JSValue& exchange : *exchanges.array()) {
                checkAnchorIn(*exchange["address"], *anchors);
                checkAnchorIn(*exchange["response"], *anchors);
            }
        };
        checkExchanges(*(*provisional)["evidence"]);
        for (const JSValue& conflict : *(*provisional)["conflicts"]->array()) checkExchanges(*conflict["evidence"]);
    }
}

// The identity text of (source, segment id), NFC so that canonically equal
// texts (equal JSON values) meet.
std::string anchorIdentityKey(const std::string& source, const std::string& segmentId) {
    std::string sourceBuffer;
    std::string idBuffer;
    JSValue::Array pair;
    pair.emplace_back(std::string(nfcForm(source, sourceBuffer)));
    pair.emplace_back(std::string(nfcForm(segmentId, idBuffer)));
    return JSValue(std::move(pair)).compact();
}

AnchorIndex::AnchorIndex(const JSValue& revision) {
    std::unordered_map<std::string, const std::string*> trackSources;
    for (const JSValue& track : *revision["tracks"]->array()) {
        // The first track with an id decides its source.
        trackSources.try_emplace(*track["id"]->string(), track.stringMember("source"));
    }
    for (const JSValue& segment : *revision["segments"]->array()) {
        const std::string* source = nullptr;
        const std::string* segmentId = nullptr;
        const JSValue* legacy = segment["legacyIdentity"];
        if (legacy && !legacy->isNull()) {
            source = (*legacy)["source"]->string();
            segmentId = (*legacy)["segmentId"]->string();
        } else {
            segmentId = segment["id"]->string();
            const auto track = trackSources.find(*segment["trackId"]->string());
            if (track != trackSources.end()) source = track->second;
        }
        // A segment without a source matches no anchor.
        if (!source || !segmentId) continue;
        Matches& matches = segments_[anchorIdentityKey(*source, *segmentId)];
        if (!matches.first) matches.first = &segment;
        ++matches.count;
    }
}

const JSValue* AnchorIndex::match(const JSValue* source, const JSValue* segmentId) const {
    if (!source || !segmentId || !source->string() || !segmentId->string()) return nullptr;
    const auto found = segments_.find(anchorIdentityKey(*source->string(), *segmentId->string()));
    if (found == segments_.end() || found->second.count != 1) return nullptr;
    return found->second.first;
}

void checkAnchorIn(const JSValue& anchor, const AnchorIndex& index) {
    const JSValue* segment = index.match(anchor["source"], anchor["segmentId"]);
    const JSValue* finality = segment ? (*segment)["finality"] : nullptr;
    if (!finality || !finality->string() || *finality->string() != "final") {
        fail("Provisional name evidence does not exist.");
    }
    const JSValue& meeting = *(*segment)["meetingRange"];
    const JSValue* textRange = anchor["textRange"];
    if (!textRange) {
        if (!JSValue::bothAbsentOrEqual(anchor["startMs"], meeting["startMs"]) ||
            !JSValue::bothAbsentOrEqual(anchor["endMs"], meeting["endMs"])) {
            fail("Provisional name evidence timing changed.");
        }
        return;
    }

    const double from = *textRange->numberMember("start");
    const double to = *textRange->numberMember("end");
    const std::string& text = *(*segment)["text"]->string();
    const JSValue* runs = (*segment)["textRuns"];
    const char* mismatch = "Provisional name evidence does not match measured source text.";
    if (to > static_cast<double>(JSText::length(text)) || !runs) fail(mismatch);

    const std::u16string units = JSText::units(text);
    bool covered = false;
    double smallestStart = 0;
    double largestEnd = 0;
    for (const JSValue& run : *runs->array()) {
        const JSValue& range = *run["textRange"];
        const double start = *range.numberMember("start");
        const double end = *range.numberMember("end");
        if (!(start < to && from < end)) continue;
        const double whole = std::trunc(start);
        const double wholeEnd = std::trunc(end);
        if (!(whole < wholeEnd)) continue;
        if (!JSUnicode::hasContent(
                JSText::slice(units, static_cast<std::int64_t>(whole), static_cast<std::int64_t>(wholeEnd)))) {
            continue;
        }
        if (start < from || end > to) fail(mismatch);
        const JSValue& timing = *(*run["timing"])["meetingRange"];
        const double startMs = *timing.numberMember("startMs");
        const double endMs = *timing.numberMember("endMs");
        smallestStart = covered ? std::min(smallestStart, startMs) : startMs;
        largestEnd = covered ? std::max(largestEnd, endMs) : endMs;
        covered = true;
    }
    if (!covered || *anchor.numberMember("startMs") != smallestStart || *anchor.numberMember("endMs") != largestEnd)
        fail(mismatch);
}

}  // namespace transcript_references_detail

void TranscriptDocumentReferences::checkAnchor(const JSValue& anchor, const JSValue& revision) {
    transcript_references_detail::checkAnchorIn(anchor, transcript_references_detail::AnchorIndex(revision));
}

}  // namespace orvane
