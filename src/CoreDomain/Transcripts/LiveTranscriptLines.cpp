/*
 * Turns the append-only record of final lines back into segments and folds them into a segment
 * list. The text is cut at line feeds, each piece is parsed and validated, and the accepted ones
 * are matched to the list by source and id, then the list is sorted if anything changed. Nothing
 * is shared between calls. Line feeds carry the structure at both ends: writing adds one per
 * segment, reading splits on them.
 */
#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <utility>

#include "CoreDomain/Transcripts/TranscriptSegments.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

struct LinesKey {
    double startMs = 0;
    std::string_view source;
    std::string_view id;
};

// The key holds views into the segment's own strings, so it must not outlive the segment. A
// missing or non-finite start counts as 0, a missing source or id as empty.
LinesKey linesKey(const JSValue& segment) {
    LinesKey key;
    key.startMs = JSValue::finiteNumberOf(segment["startMs"]).value_or(0);
    if (const std::string* source = segment.stringMember("source")) key.source = *source;
    if (const std::string* id = segment.stringMember("id")) key.id = *id;
    return key;
}

std::string linesIdentity(const LinesKey& key) {
    std::string identity(key.source);
    // The separator keeps pairs apart that would otherwise join to the same text, such as "a" with
    // "bc" and "ab" with "c".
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

std::string LiveTranscriptLines::identity(const JSValue& segment) { return linesIdentity(linesKey(segment)); }

LiveTranscriptLines::Final LiveTranscriptLines::finalLines(std::string_view record) {
    Final read;
    // A record cut at the limit may end in half a line, which is then treated like any last piece
    // without a line feed.
    record = record.substr(0, std::min(record.size(), maximumBytes));
    while (!record.empty()) {
        const std::size_t end = record.find('\n');
        const bool fed = end != std::string_view::npos;
        const std::string_view text = record.substr(0, fed ? end : record.size());
        record.remove_prefix(fed ? end + 1 : record.size());
        if (text.empty()) continue;
        JSValue parsed;
        try {
            parsed = JSValue::parse(text);
        } catch (const std::bad_alloc&) {
            // Running out of memory says nothing about the line, so it must not be counted as a
            // bad one.
            throw;
        } catch (...) {
            // A last piece that does not parse was torn by a kill: no line at all.
            if (fed) read.whole = false;
            continue;
        }
        JSValue segment;
        try {
            segment = TranscriptSegments::validate(std::move(parsed));
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            read.whole = false;
            continue;
        }
        if (JSValue::isTrue(segment["isFinal"])) {
            read.lines.push_back(std::move(segment));
        } else {
            read.whole = false;
        }
    }
    return read;
}

JSValue::Array LiveTranscriptLines::merged(const JSValue::Array& segments, std::string_view record) {
    return merged(segments, finalLines(record).lines);
}

JSValue::Array LiveTranscriptLines::merged(const JSValue::Array& segments, const std::vector<JSValue>& lines) {
    JSValue::Array list = segments;
    std::unordered_map<std::string, std::size_t> places;
    places.reserve(list.size());
    for (std::size_t index = 0; index < list.size(); ++index) places.emplace(identity(list[index]), index);
    bool changed = false;
    for (const JSValue& segment : lines) {
        // The index offered is the one push_back fills next. Of two final lines with one identity
        // the first stays, since the second then meets a final segment.
        const auto [place, added] = places.emplace(identity(segment), list.size());
        if (added) {
            list.push_back(segment);
        } else if (!JSValue::isTrue(list[place->second]["isFinal"])) {
            list[place->second] = segment;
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
