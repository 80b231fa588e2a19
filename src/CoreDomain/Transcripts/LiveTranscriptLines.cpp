#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "CoreDomain/Transcripts/TranscriptSegments.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

struct LinesKey {
    double startMs = 0;
    std::string_view source;
    std::string_view id;
};

LinesKey linesKey(const JSValue& segment) {
    LinesKey key;
    key.startMs = JSValue::finiteNumberOf(segment["startMs"]).value_or(0);
    if (const std::string* source = segment.stringMember("source")) key.source = *source;
    if (const std::string* id = segment.stringMember("id")) key.id = *id;
    return key;
}

std::string linesIdentity(const LinesKey& key) {
    std::string identity(key.source);
    identity.push_back('\n');
    identity.append(key.id);
    return identity;
}

}  // namespace

bool LiveTranscriptLines::before(double aStartMs, std::string_view aSource, std::string_view aId, double bStartMs,
                                 std::string_view bSource, std::string_view bId) {
    if (aStartMs != bStartMs) return aStartMs < bStartMs;
    if (const int bySource = JSText::localeCompare(aSource, bSource)) return bySource < 0;
    return JSText::localeCompare(aId, bId) < 0;
}

std::string LiveTranscriptLines::line(const JSValue& segment) {
    std::string text = segment.compact();
    text.push_back('\n');
    return text;
}

JSValue::Array LiveTranscriptLines::merged(const JSValue::Array& segments, std::string_view record) {
    JSValue::Array list = segments;
    std::unordered_map<std::string, std::size_t> places;
    places.reserve(list.size());
    for (std::size_t index = 0; index < list.size(); ++index)
        places.emplace(linesIdentity(linesKey(list[index])), index);
    bool changed = false;
    record = record.substr(0, std::min(record.size(), maximumBytes));
    for (std::size_t end = record.find('\n'); end != std::string_view::npos; end = record.find('\n')) {
        const std::string_view text = record.substr(0, end);
        record.remove_prefix(end + 1);
        JSValue segment;
        try {
            segment = TranscriptSegments::validate(JSValue::parse(text));
        } catch (const std::exception&) {
            continue;
        }
        if (!JSValue::isTrue(segment["isFinal"])) continue;
        const auto [place, added] = places.emplace(linesIdentity(linesKey(segment)), list.size());
        if (added) {
            list.push_back(std::move(segment));
        } else if (!JSValue::isTrue(list[place->second]["isFinal"])) {
            list[place->second] = std::move(segment);
        } else {
            continue;
        }
        changed = true;
    }
    if (changed) {
        std::stable_sort(list.begin(), list.end(), [](const JSValue& a, const JSValue& b) {
            const LinesKey first = linesKey(a);
            const LinesKey second = linesKey(b);
            return before(first.startMs, first.source, first.id, second.startMs, second.source, second.id);
        });
    }
    return list;
}

}  // namespace orvane
