#include "MeetingTopicsView.hpp"

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "CoreDomain/Analysis/MeetingTopicsRecords.hpp"
#include "CoreJS/JSNumber.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"
#include "ViewMembers.hpp"

namespace orvane::MeetingTopicsView {
namespace {

using namespace view_members;

// The segments of a transcript by their source and id, for passages that name
// both as strings; keys in NFC, as JSValue equality compares texts under
// canonical equivalence.
class SegmentIndex {
public:
    explicit SegmentIndex(const JSValue::Array& segments) : segments_(segments) {
        std::string sourceBuffer;
        std::string idBuffer;
        for (const auto& segment : segments) {
            const auto* source = segment.stringMember("source");
            const auto* id = segment.stringMember("id");
            if (!source || !id) continue;
            auto key = std::make_pair(std::string(nfcForm(*source, sourceBuffer)), std::string(nfcForm(*id, idBuffer)));
            bySourceAndId_[std::move(key)].push_back(&segment);
        }
    }

    // The one segment that agrees with the passage on source and id.
    const JSValue* only(const JSValue& passage) const {
        const auto* source = passage.stringMember("source");
        const auto* id = passage.stringMember("segmentId");
        if (source && id) {
            std::string sourceBuffer;
            std::string idBuffer;
            auto found = bySourceAndId_.find(
                std::make_pair(std::string(nfcForm(*source, sourceBuffer)), std::string(nfcForm(*id, idBuffer))));
            if (found == bySourceAndId_.end() || found->second.size() != 1) return nullptr;
            return found->second.front();
        }
        return onlyByScan(segments_, passage);
    }

    static const JSValue* onlyByScan(const JSValue::Array& segments, const JSValue& passage) {
        const JSValue* match = nullptr;
        for (const auto& segment : segments) {
            if (!JSValue::bothAbsentOrEqual(segment["source"], passage["source"]) ||
                !JSValue::bothAbsentOrEqual(segment["id"], passage["segmentId"]))
                continue;
            if (match) return nullptr;
            match = &segment;
        }
        return match;
    }

private:
    const JSValue::Array& segments_;
    std::map<std::pair<std::string, std::string>, std::vector<const JSValue*>> bySourceAndId_;
};

std::optional<std::int64_t> offset(const JSValue* value) {
    if (!value) return std::nullopt;
    auto number = value->number();
    if (!number || !JSNumber::isSafeInteger(*number)) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

// Steps 2 to 10 of the passage check, with the segment found by `find`.
template <typename Find>
bool passageWith(const JSValue& detail, const JSValue& p, Find&& find) {
    const auto* transcript = detail["transcript"];
    if (!transcript || !transcript->object()) return false;
    if (!JSValue::bothAbsentOrEqual(detail["transcriptRevisionId"], p["transcriptRevisionId"])) return false;
    if (truthy(detail["transcriptSha256"]) &&
        !JSValue::bothAbsentOrEqual(detail["transcriptSha256"], p["transcriptSha256"]))
        return false;
    const JSValue* segment = find();
    if (!segment || !truthy((*segment)["isFinal"])) return false;
    if (!JSValue::bothAbsentOrEqual((*segment)["startMs"], p["startMs"]) ||
        !JSValue::bothAbsentOrEqual((*segment)["endMs"], p["endMs"]))
        return false;
    auto start = offset(p["textStart"]);
    auto end = offset(p["textEnd"]);
    if (!start || !end || *start < 0 || *start >= *end) return false;
    const auto* text = segment->stringMember("text");
    if (!text) return false;
    const auto* quote = p.stringMember("text");
    if (!quote || JSText::trimView(*quote).empty()) return false;
    auto units = JSText::units(*text);
    if (static_cast<std::int64_t>(units.size()) < *end) return false;
    return JSText::slice(units, *start, *end) == *quote;
}

// The one object among `elements` whose "id" is a string equal to `id`.
const JSValue* onlyWithId(const JSValue::Array& elements, const std::string& id) {
    const JSValue* match = nullptr;
    for (const auto& element : elements) {
        if (!element.object()) continue;
        const auto* elementId = element.stringMember("id");
        if (!elementId || !canonicallyEqual(*elementId, id)) continue;
        if (match) return nullptr;
        match = &element;
    }
    return match;
}

}  // namespace

std::size_t PassageKeyHash::operator()(const PassageKey& key) const noexcept {
    std::size_t seed = std::hash<std::string>{}(key.attemptId);
    seed ^= std::hash<std::string>{}(key.tagId) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= std::hash<std::int64_t>{}(key.index) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

bool transcriptComplete(const JSValue& detail) {
    const auto* transcript = detail["transcript"];
    if (!detail.object() || !transcript || !transcript->object()) return false;
    if (!truthy(detail["transcriptSha256"])) return false;
    const auto* transcriptStatus = detail.stringMember("transcriptStatus");
    if (!transcriptStatus || *transcriptStatus != "completed") return false;
    const auto* status = transcript->stringMember("status");
    if (!status || *status != "completed") return false;
    for (const auto& segment : JSValue::arrayOrEmpty((*transcript)["segments"]))
        if (!segment.object() || !truthy(segment["isFinal"])) return false;
    return true;
}

bool matches(const JSValue& a, const JSValue& b) {
    return JSValue::bothAbsentOrEqual(a["transcriptSha256"], b["transcriptSha256"]) &&
           JSValue::bothAbsentOrEqual(a["transcriptRevisionId"], b["transcriptRevisionId"]);
}

bool passagesMatch(const JSValue::Array& a, const JSValue::Array& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (auto field : passageFields)
            if (!JSValue::bothAbsentOrEqual(a[i][field], b[i][field])) return false;
    return true;
}

bool passage(const JSValue& detail, const JSValue& p) {
    return passageWith(detail, p, [&] {
        const auto* transcript = detail["transcript"];
        return SegmentIndex::onlyByScan(JSValue::arrayOrEmpty((*transcript)["segments"]), p);
    });
}

PassageKeys verified(const JSValue& record, const JSValue& detail) {
    PassageKeys keys;
    if (!transcriptComplete(detail)) return keys;
    if (!record.object() || !JSValue::bothAbsentOrEqual(record["meetingId"], detail["id"])) return keys;
    const auto* suggestion = record["suggestion"];
    if (!suggestion || !suggestion->object() || !MeetingTopicsRecords::suggestionCoverage(*suggestion)) return keys;
    const auto& attempts = JSValue::arrayOrEmpty(record["attempts"]);
    const JSValue* current = nullptr;
    for (const auto& attempt : attempts) {
        if (!JSValue::bothAbsentOrEqual(attempt["id"], (*suggestion)["id"])) continue;
        if (current) return keys;
        current = &attempt;
    }
    if (!current || !MeetingTopicsRecords::suggestionCoverage(*current)) return keys;
    for (auto member : {"status", "transcriptSha256", "transcriptRevisionId"})
        if (!JSValue::bothAbsentOrEqual((*current)[member], (*suggestion)[member])) return keys;
    if (truthy(record["stale"]) || !matches(detail, *suggestion)) return keys;

    const SegmentIndex segments(JSValue::arrayOrEmpty((*detail["transcript"])["segments"]));
    for (const auto& topic : JSValue::arrayOrEmpty(record["effectiveTags"])) {
        if (!topic.object() || truthy(topic["stale"])) continue;
        const auto* attemptId = topic.stringMember("attemptId");
        const auto* tagId = topic.stringMember("id");
        if (!attemptId || !tagId) continue;
        const auto* source = onlyWithId(attempts, *attemptId);
        if (!source || !MeetingTopicsRecords::suggestionCoverage(*source) || !matches(detail, *source)) continue;
        const auto* tag = onlyWithId(JSValue::arrayOrEmpty((*source)["tags"]), *tagId);
        if (!tag) continue;
        if (!truthy(topic["edited"]) && !JSValue::bothAbsentOrEqual((*tag)["label"], topic["label"])) continue;
        const auto& evidence = JSValue::arrayOrEmpty(topic["evidence"]);
        if (!passagesMatch(JSValue::arrayOrEmpty((*tag)["evidence"]), evidence)) continue;
        for (std::size_t j = 0; j < evidence.size(); ++j)
            if (passageWith(detail, evidence[j], [&] { return segments.only(evidence[j]); }))
                keys.insert(PassageKey{*attemptId, *tagId, static_cast<std::int64_t>(j)});
    }
    return keys;
}

}  // namespace orvane::MeetingTopicsView
