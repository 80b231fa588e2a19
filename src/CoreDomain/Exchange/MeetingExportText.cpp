/*
 * Renders an export document as Markdown or plain text and builds the file name for it. format()
 * writes the title, details and notes, then hands the shared list of lines to conversationLines or
 * transcriptLines, or writes a brief with its references itself. The two formats differ in a pair
 * of callbacks, one for literal text and one for headings. Text offsets count UTF-16 units, so
 * segment text is widened before it is cut. Speaker parts, chapters and reading turns are checked
 * against the transcript while writing, and a mismatch throws Invalid, which ends the export
 * without a partial result.
 */
#include "CoreDomain/Exchange/MeetingExportValues.hpp"
#include "CoreDomain/Exchange/MeetingExportText.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unicode/uchar.h>

#include "CoreJS/JSNumber.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane::MeetingExportText {

namespace {

using namespace MeetingExportValues;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::string_view kDash = "\u2013";
constexpr std::string_view kDot = " \u00B7 ";

// Absent or not a number reads as NaN, so timestamp() refuses it.
double timeOf(const JSValue* value) {
    const std::optional<double> number = JSValue::numberOf(value);
    return number ? *number : kNaN;
}

// Reads a text offset. A fraction or a number too large to be an exact integer is refused, so the
// later casts to integer types lose nothing.
std::optional<double> safeInteger(const JSValue* value) {
    const std::optional<double> number = JSValue::numberOf(value);
    if (!number || !JSNumber::isSafeInteger(*number)) return std::nullopt;
    return *number;
}

// True guarantees a number is present, so callers dereference number() right after it.
bool isFinite(const JSValue* value) {
    const std::optional<double> number = JSValue::numberOf(value);
    return number && std::isfinite(*number);
}

// False only for an offset that splits a surrogate pair.
bool boundary(const std::u16string& units, double offset) {
    // Offsets at or beyond either end, and fractions, pass here; range and integer checks belong
    // to the callers. Past this line both units[at - 1] and units[at] exist.
    if (offset != std::floor(offset) || offset <= 0 || offset >= static_cast<double>(units.size())) return true;
    const auto at = static_cast<std::size_t>(offset);
    const char16_t before = units[at - 1];
    const char16_t here = units[at];
    return !(before >= 0xD800 && before <= 0xDBFF && here >= 0xDC00 && here <= 0xDFFF);
}

// Stable, ascending by a number member; elements without one go last.
void sortBy(std::vector<const JSValue*>& items, std::string_view key) {
    if (items.size() < 2) return;
    std::vector<std::pair<std::optional<double>, const JSValue*>> keyed;
    keyed.reserve(items.size());
    for (const JSValue* item : items) {
        keyed.emplace_back(item->numberMember(key), item);
    }
    // An element without a number is never less than another, and a number is always less than a
    // missing one. Two missing ones compare equal and keep their order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (!a.first) return false;
        if (!b.first) return true;
        return *a.first < *b.first;
    });
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = keyed[i].second;
}

// The result points into the given array, which must stay alive and unchanged while it is used.
std::vector<const JSValue*> sortedBy(const JSValue::Array& items, std::string_view key) {
    std::vector<const JSValue*> sorted;
    sorted.reserve(items.size());
    for (const JSValue& item : items) sorted.push_back(&item);
    sortBy(sorted, key);
    return sorted;
}

// A chapter with the members that place it, read once.
struct ChapterPlace {
    const JSValue* chapter;
    const JSValue* source;
    const JSValue* segmentId;
    std::optional<double> textStart;

    // Says whether the chapter starts in the segment with this source and id. The id alone is not
    // enough, since the segments are told apart by both.
    bool of(const JSValue* otherSource, const JSValue* otherSegmentId) const {
        return JSValue::bothAbsentOrEqual(source, otherSource) && JSValue::bothAbsentOrEqual(segmentId, otherSegmentId);
    }
};

std::vector<ChapterPlace> placesOf(const JSValue::Array& chapters) {
    std::vector<ChapterPlace> places;
    places.reserve(chapters.size());
    for (const JSValue& chapter : chapters) {
        places.push_back({&chapter, chapter["source"], chapter["segmentId"], chapter.numberMember("textStart")});
    }
    return places;
}

// Marked as not returning, so code after a failed check may rely on what was checked.
[[noreturn]] void fail(const char* message) { throw Invalid(message); }

// Messages of the consistency checks. speakerPartsOf uses the first, transcriptLines the second,
// conversationLines the third and fourth, partRange also the fourth, and checkCoverage the last.
constexpr const char* kSpeakerParts = "Speaker labels no longer match the transcript.";
constexpr const char* kChapter = "The chapter no longer matches the transcript.";
constexpr const char* kNoSourceText = "The reading turn has no source text.";
constexpr const char* kReferences = "Reading turn references no longer match the transcript.";
constexpr const char* kCoverage = "Reading turns do not preserve the transcript.";

// Segments by the compact JSON text of [source, id], in first-seen order; a
// later segment with the same key replaces the earlier one.
struct Segments {
    std::vector<std::string> keys;
    std::map<std::string, const JSValue*, std::less<>> byKey;

    // JSON text keeps types and borders apart: id 1 and id "1" give different keys, and no
    // separator inside a source or id can make two pairs look the same. A missing member counts as
    // null.
    static std::string key(const JSValue* source, const JSValue* id) {
        JSValue::Array pair;
        pair.push_back(source ? *source : JSValue(nullptr));
        pair.push_back(id ? *id : JSValue(nullptr));
        return JSValue(std::move(pair)).compact();
    }

    explicit Segments(const JSValue::Array& segments) {
        for (const JSValue& segment : segments) {
            // A segment that is no object shares the key of one with neither source nor id.
            const std::string k = segment.object() ? key(segment["source"], segment["id"]) : key(nullptr, nullptr);
            auto [it, inserted] = byKey.try_emplace(k, &segment);
            if (inserted) {
                keys.push_back(k);
            } else {
                // The key keeps its first position in keys while the value moves on to the later
                // segment.
                it->second = &segment;
            }
        }
    }

    const JSValue* find(const std::string& k) const {
        auto it = byKey.find(k);
        return it == byKey.end() ? nullptr : it->second;
    }
};

// Gives, for example, "[00:01.500–00:04.000] Ana · Microphone (source)". The name part alone goes
// through literal, so the brackets around the times are not escaped. Times that are missing,
// negative or not finite make timestamp() throw.
std::string partHeader(double startMs, double endMs, const std::string& who, const Literal& literal) {
    return "[" + timestamp(startMs) + std::string(kDash) + timestamp(endMs) + "] " + literal(who);
}

// A named speaker stands before the source label, as in "Ana (provisional) · Microphone (source)".
// Without a name the source label stands alone, and the provisional flag is ignored.
std::string speakerWho(const JSValue* speaker, const JSValue* provisional, const std::string& label) {
    const std::string* name = JSValue::stringOf(speaker);
    if (!name || name->empty()) return label;
    std::string who = *name;
    if (JSValue::isTrue(provisional)) who += " (provisional)";
    return who + std::string(kDot) + label;
}

// One speaker's stretch of a segment: start and end are text offsets with the end excluded,
// startMs and endMs are times. The pointers lead into the segment.
struct Part {
    double start;
    double end;
    const JSValue* startMs;
    const JSValue* endMs;
    const JSValue* speaker;
    const JSValue* provisional;
};

// Returns the segment's speaker parts after checking that they tile the text. For 10 units, parts
// 0 to 4 and 4 to 10 pass, while 0 to 4 and 5 to 10 fail because the second does not start at 4.
std::vector<Part> speakerPartsOf(const JSValue& segment, const std::u16string& units) {
    const double n = static_cast<double>(units.size());
    const JSValue* given = segment["speakerParts"];
    if (!given || given->isNull()) {
        // Without given parts the segment is one part with its own speaker and times. These times
        // are not checked here but by timestamp() when the header is written.
        return {Part{0, n, segment["startMs"], segment["endMs"], segment["speaker"], segment["speakerProvisional"]}};
    }
    const JSValue::Array* parts = given->array();
    if (!parts || parts->empty()) fail(kSpeakerParts);
    const std::optional<double> segmentStart = segment.numberMember("startMs");
    const std::optional<double> segmentEnd = segment.numberMember("endMs");
    std::vector<Part> result;
    double expected = 0;
    for (const JSValue& part : *parts) {
        const JSValue* range = part["textRange"];
        const std::optional<double> start = safeInteger(JSValue::memberOf(range, "start"));
        const std::optional<double> end = safeInteger(JSValue::memberOf(range, "end"));
        // As expected starts at 0 and moves to the end of the part before, this one test rules out
        // gaps, overlaps, wrong order and negative offsets. Empty parts and ends past the text
        // fail too.
        if (!start || !end || *start != expected || *end <= *start || *end > n) fail(kSpeakerParts);
        if (!boundary(units, *start) || !boundary(units, *end)) fail(kSpeakerParts);
        const JSValue* startMs = part["startMs"];
        const JSValue* endMs = part["endMs"];
        if (!isFinite(startMs) || !isFinite(endMs)) fail(kSpeakerParts);
        // The part's times must lie within the segment's, so a segment lacking either time fails
        // as soon as it has parts.
        if (!segmentStart || *segmentStart > *startMs->number()) fail(kSpeakerParts);
        if (!segmentEnd || *segmentEnd < *endMs->number()) fail(kSpeakerParts);
        if (!(*startMs->number() < *endMs->number())) fail(kSpeakerParts);
        result.push_back(Part{*start, *end, startMs, endMs, part["speaker"], part["provisional"]});
        expected = *end;
    }
    // The last part must reach the end of the text, or the rest of the segment would be missing
    // from the export.
    if (expected != n) fail(kSpeakerParts);
    return result;
}

std::string slice(const std::u16string& units, double from, double to) {
    return JSText::slice(units, static_cast<std::int64_t>(from), static_cast<std::int64_t>(to));
}

}  // namespace

// Turns a JSON value into text much as JavaScript does: a missing member reads "undefined" and a
// null reads "null". Arrays and objects differ, as they are written as compact JSON.
std::string text(const JSValue* value) {
    if (!value) return "undefined";
    switch (value->kind()) {
        case JSValue::Kind::String:
            return *value->string();
        case JSValue::Kind::Null:
            return "null";
        case JSValue::Kind::Bool:
            return *value->boolean() ? "true" : "false";
        case JSValue::Kind::Number:
            return JSNumber::string(*value->number());
        case JSValue::Kind::Array:
        case JSValue::Kind::Object:
            return value->compact();
    }
    return "undefined";
}

// A source other than "microphone", or none, is labelled as app audio.
std::string sourceLabel(const std::string* source) {
    return source && *source == "microphone" ? "Microphone (source)" : "App audio (source)";
}

// Example: "a_b & c" becomes "a\_b &amp; c".
std::string escapeMarkdown(std::string_view input) {
    // 1: a backslash goes first; 2: an entity replaces it. Every character
    // that changes is ASCII, so UTF-8 continuation bytes never match.
    static constexpr auto kKinds = [] {
        std::array<std::uint8_t, 256> kinds{};
        for (char c : std::string_view("!#()*+-.[\\]_{|}~`")) kinds[static_cast<unsigned char>(c)] = 1;
        for (char c : std::string_view("&<>")) kinds[static_cast<unsigned char>(c)] = 2;
        return kinds;
    }();
    std::string out;
    out.reserve(input.size() + input.size() / 8);
    // Start of the run not yet copied. Characters that need no change are skipped over and copied
    // together when the next special one, or the end, is reached.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const char c = input[i];
        const std::uint8_t kind = kKinds[static_cast<unsigned char>(c)];
        if (kind == 0) continue;
        out.append(input.substr(plain, i - plain));
        plain = i + 1;
        if (kind == 1) {
            out.push_back('\\');
            out.push_back(c);
        } else {
            out.append(c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;");
        }
    }
    out.append(input.substr(plain));
    return out;
}

// Formats milliseconds as minutes, seconds and thousandths, with hours in front if there are some.
// 62500 gives "01:02.500". 3723045 gives "1:02:03.045": 1 hour leaves 123045, which is 2 minutes,
// 3 seconds and 45 thousandths. Fractions of a millisecond are cut off.
std::string timestamp(double ms) {
    if (!std::isfinite(ms) || ms < 0) throw Invalid("Invalid export timestamp.");
    const double x = std::floor(ms);
    const double hours = std::floor(x / 3'600'000);
    const double minutes = std::floor(std::fmod(x, 3'600'000) / 60'000);
    const double seconds = std::floor(std::fmod(x, 60'000) / 1'000);
    const double millis = std::fmod(x, 1'000);
    auto padded = [](double value, std::size_t width) {
        std::string digits = JSNumber::string(value);
        if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
        return digits;
    };
    std::string out;
    if (hours != 0) out = JSNumber::string(hours) + ":";
    return out + padded(minutes, 2) + ":" + padded(seconds, 2) + "." + padded(millis, 3);
}

// Builds "title - content.ext" from a meeting title. "Q3: plan / review" with content "transcript"
// and format "markdown" gives "Q3 plan review - transcript.md". Formats other than "markdown" get
// ".txt".
std::string fileName(std::string_view title, std::string_view content, std::string_view format) {
    // Must live as long as composed, which may be a view into it.
    std::string buffer;
    const std::string_view composed = nfcForm(title, buffer);
    // Special characters and Cc/Cf become spaces; then white-space runs collapse to one space.
    std::u32string scalars;
    bool inSpace = false;
    for (std::size_t at = 0; at < composed.size();) {
        const DecodedScalar decoded = decodeScalar(composed, at);
        at += decoded.length;
        char32_t c = decoded.scalar;
        const std::int8_t category = u_charType(static_cast<UChar32>(c));
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || c == U'<' || c == U'>' || c == U':' ||
            c == U'/' || c == U'\\' || c == U'|' || c == U'?' || c == U'*' || c == U'"') {
            c = U' ';
        }
        if (JSText::isWhitespace(c)) {
            // One space is written at the start of a run, and inSpace swallows the rest. As
            // special characters were turned into spaces just before, ": " also shrinks to one
            // space.
            if (!inSpace) scalars.push_back(U' ');
            inSpace = true;
        } else {
            scalars.push_back(c);
            inSpace = false;
        }
    }
    // Spaces and dots are dropped from both ends, so the title part does not start with a dot. A
    // title made up of them leaves an empty range.
    std::size_t first = 0;
    while (first < scalars.size() && (scalars[first] == U' ' || scalars[first] == U'.')) ++first;
    std::size_t last = scalars.size();
    while (last > first && (scalars[last - 1] == U' ' || scalars[last - 1] == U'.')) --last;
    // The limit of 48 counts whole code points, so the cut cannot split a character's UTF-8 bytes.
    last = std::min(last, first + 48);
    std::string kept;
    for (std::size_t i = first; i < last; ++i) appendUTF8(kept, scalars[i]);
    // Cutting at 48 may leave a space at the end, hence this second trim.
    std::string base = JSText::trim(kept);
    if (base.empty()) base = "Meeting";
    return base + " - " + std::string(content) + (format == "markdown" ? ".md" : ".txt");
}

// Writes the transcript segment by segment in order of start time, with a header over each stretch
// of a speaker's text and chapter headings where they fall. The checks for a segment run before
// its lines are added.
void transcriptLines(const JSValue& content, const Literal& literal, const Heading& heading,
                     std::vector<std::string>& lines) {
    const std::vector<ChapterPlace> chapters = placesOf(JSValue::arrayOrEmpty(content["chapters"]));
    for (const JSValue* segment : sortedBy(JSValue::arrayOrEmpty(content["segments"]), "startMs")) {
        const std::u16string units = JSText::units(text((*segment)["text"]));
        const double n = static_cast<double>(units.size());
        const JSValue* source = (*segment)["source"];
        const JSValue* segmentId = (*segment)["id"];
        std::vector<const JSValue*> segmentChapters;
        for (const ChapterPlace& chapter : chapters) {
            if (chapter.of(source, segmentId)) segmentChapters.push_back(chapter.chapter);
        }
        // Sorting puts chapters without a start last, where the check below refuses them. It also
        // lets the cursor move forward only.
        sortBy(segmentChapters, "textStart");
        const std::string label = sourceLabel(segment->stringMember("source"));
        const std::vector<Part> parts = speakerPartsOf(*segment, units);
        double previous = 0;
        for (const JSValue* chapter : segmentChapters) {
            const std::optional<double> start = safeInteger((*chapter)["textStart"]);
            // As the chapters are sorted, the comparison with previous catches a negative start. A
            // start equal to n is allowed and is written after the parts.
            if (!start || *start < previous || *start > n) fail(kChapter);
            previous = *start;
        }
        // Anything but a true isFinal marks the segment as provisional, a missing member included.
        const bool provisional = !JSValue::isTrue((*segment)["isFinal"]);
        for (const Part& part : parts) {
            std::string header = partHeader(timeOf(part.startMs), timeOf(part.endMs),
                                            speakerWho(part.speaker, part.provisional, label), literal);
            if (provisional) header += std::string(kDot) + "Provisional";
            double cursor = part.start;
            // Writes the text between cursor and the given offset under the part's header, or
            // nothing at all if there is none. So a chapter at the very start of a part does not
            // leave a bare header before its heading. The caller moves the cursor.
            auto writeUpTo = [&](double to) {
                std::string piece = slice(units, cursor, to);
                if (piece.empty()) return;
                lines.push_back(header);
                lines.push_back(literal(piece));
                lines.emplace_back();
            };
            for (const JSValue* chapter : segmentChapters) {
                // The check above has proved that textStart is a number, so it can be read
                // directly.
                const double t = *(*chapter)["textStart"]->number();
                // The end is excluded, so a chapter on the border of two parts is written once,
                // with the later part. For a part from 0 to 20 and a chapter at 8, the output is
                // header, text 0 to 8, heading, header again, text 8 to 20.
                if (t < part.start || t >= part.end) continue;
                writeUpTo(t);
                lines.push_back(heading(text((*chapter)["heading"]), 3));
                lines.emplace_back();
                cursor = t;
            }
            writeUpTo(part.end);
        }
        // A chapter at the very end lies in none of the parts, since their ends are excluded. This
        // also covers an empty segment, where 0 equals n.
        for (const JSValue* chapter : segmentChapters) {
            if (*(*chapter)["textStart"]->number() != n) continue;
            lines.push_back(heading(text((*chapter)["heading"]), 3));
            lines.emplace_back();
        }
    }
}

namespace {

// The row's parts, without those of an empty segment that show nothing.
std::vector<const JSValue*> shownParts(const JSValue::Array& given, const Segments& segments) {
    std::vector<const JSValue*> parts;
    // A part whose segment is unknown is kept here, so that conversationLines can refuse it.
    // Dropping it would hide the broken reference.
    for (const JSValue& part : given) {
        const JSValue* segment = segments.find(Segments::key(part["source"], part["segmentId"]));
        const JSValue* range = part["textRange"];
        const bool emptySegment = segment && JSValue::isText((*segment)["text"], "");
        const std::optional<double> start = range ? range->numberMember("start") : std::nullopt;
        const std::optional<double> end = range ? range->numberMember("end") : std::nullopt;
        if (emptySegment && start == 0.0 && end == 0.0) continue;
        parts.push_back(&part);
    }
    return parts;
}

// The latest end of the parts; NaN when one has none.
double rowEndMs(const std::vector<const JSValue*>& parts) {
    double rowEnd = -std::numeric_limits<double>::infinity();
    for (const JSValue* part : parts) {
        const std::optional<double> value = part->numberMember("endMs");
        // The missing value must be caught here: std::max would pass over a NaN and keep the
        // earlier end. The NaN returned makes timestamp() throw.
        if (!value || std::isnan(*value)) return kNaN;
        rowEnd = std::max(rowEnd, *value);
    }
    return rowEnd;
}

// The text range a part takes of its segment, checked against the segment's
// text and times and the row's source.
std::pair<double, double> partRange(const JSValue& part, const JSValue& segment, const JSValue& first,
                                    const std::u16string& units) {
    const double n = static_cast<double>(units.size());
    // The row header names one source, that of the first shown part, so a part from another source
    // is refused.
    if (!JSValue::bothAbsentOrEqual(part["source"], first["source"])) fail(kReferences);
    const JSValue* range = part["textRange"];
    const std::optional<double> start = safeInteger(JSValue::memberOf(range, "start"));
    const std::optional<double> end = safeInteger(JSValue::memberOf(range, "end"));
    // Where a part starts is free here, because a row may take text from the middle of a segment.
    // Gaps and overlaps are found at the end by checkCoverage.
    if (!start || !end || *start < 0 || *end <= *start || *end > n) fail(kReferences);
    if (!boundary(units, *start) || !boundary(units, *end)) fail(kReferences);
    if (!isFinite(part["startMs"]) || !isFinite(part["endMs"])) fail(kReferences);
    const double partStart = *part["startMs"]->number();
    const double partEnd = *part["endMs"]->number();
    const std::optional<double> segmentStart = segment.numberMember("startMs");
    const std::optional<double> segmentEnd = segment.numberMember("endMs");
    if (!segmentStart || *segmentStart > partStart) fail(kReferences);
    if (!segmentEnd || *segmentEnd < partEnd) fail(kReferences);
    // Equal start and end times are allowed, unlike in speakerPartsOf.
    if (partEnd < partStart) fail(kReferences);
    return {*start, *end};
}

// One row's paragraphs: the pieces of its parts joined, with a part of
// another speaker, an unclear one or an overlap marked, cut where a chapter
// starts.
class RowText {
public:
    // Keeps references to the callbacks and the lines, which must outlive this object. A null
    // rowSpeaker means the row has no named speaker, and then every named part is marked.
    RowText(const Literal& literal, const Heading& heading, std::vector<std::string>& lines,
            const std::string* rowSpeaker)
        : literal_(literal), heading_(heading), lines_(lines), rowSpeaker_(rowSpeaker) {}

    // Ends the paragraph and adds a blank line. Call it once more after the last part, or the text
    // still in the buffer is lost.
    void flush() {
        if (buffer_.empty()) return;
        lines_.push_back(std::move(buffer_));
        lines_.emplace_back();
        // A moved-from string has an unspecified value, so it is cleared before it is used again.
        buffer_.clear();
        previousPart_ = nullptr;
    }

    // Flushing first puts the text before the chapter above its heading.
    void chapterHeading(const ChapterPlace& chapter) {
        flush();
        lines_.push_back(heading_(text((*chapter.chapter)["heading"]), 3));
        lines_.emplace_back();
    }

    // The part's text from `cursor` up to `to`, which `cursor` then reaches.
    void append(const JSValue& part, const std::u16string& units, double& cursor, double to) {
        // Nothing to write, as for a chapter at the very start of a part or two chapters at the
        // same offset.
        if (to <= cursor) return;
        if (!buffer_.empty()) {
            // Text that goes on in the same segment exactly where the previous part ended is
            // joined without a space, as the cut may lie inside a word. Parts 0 to 5 and 5 to 9
            // join directly; a part from another segment gets a space before it.
            const bool continues = previousPart_ &&
                                   JSValue::bothAbsentOrEqual((*previousPart_)["source"], part["source"]) &&
                                   JSValue::bothAbsentOrEqual((*previousPart_)["segmentId"], part["segmentId"]) &&
                                   safeInteger(JSValue::memberOf((*previousPart_)["textRange"], "end")) == cursor;
            if (!continues) buffer_.push_back(' ');
        }
        // The text is escaped before the marks are put around it, so their brackets are not
        // escaped.
        std::string piece = literal_(slice(units, cursor, to));
        const std::string* partSpeaker = part.stringMember("speaker");
        // An unclear or overlapping status comes before the name, so such a part does not show its
        // speaker even if one is given.
        if (JSValue::isText(part["status"], "unknown")) {
            piece = "[Speaker unclear: " + piece + "]";
        } else if (JSValue::isText(part["status"], "overlap")) {
            piece = "[Overlapping speakers: " + piece + "]";
        } else if (partSpeaker && !partSpeaker->empty() && (!rowSpeaker_ || *rowSpeaker_ != *partSpeaker)) {
            piece = "[" + literal_(*partSpeaker) + (JSValue::isTrue(part["provisional"]) ? " (provisional)" : "") +
                    ": " + piece + "]";
        }
        buffer_ += piece;
        cursor = to;
        previousPart_ = &part;
    }

private:
    const Literal& literal_;
    const Heading& heading_;
    std::vector<std::string>& lines_;
    const std::string* rowSpeaker_;
    std::string buffer_;
    const JSValue* previousPart_ = nullptr;
};

using UsedRanges = std::map<std::string, std::vector<std::pair<double, double>>, std::less<>>;

// Every segment with text is covered by the rows' parts from start to end,
// without a gap or an overlap.
void checkCoverage(const Segments& segments, UsedRanges& used) {
    for (const std::string& key : segments.keys) {
        // Indexing creates an empty list for a segment that no row used, so left-out text fails
        // the length test below.
        std::vector<std::pair<double, double>>& ranges = used[key];
        // Rows may take the parts of a segment in another order, so the ranges are sorted before
        // they are compared. For 12 units, 0 to 5 and 5 to 12 pass; 0 to 5 used twice fails, as
        // the second starts at 0 and not at 5.
        std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        double expected = 0;
        for (const auto& [start, end] : ranges) {
            if (start != expected) fail(kCoverage);
            expected = end;
        }
        const std::string segmentText = text((*segments.find(key))["text"]);
        // A segment of white space may stay unused. The length must be counted in the same units
        // as the part ranges.
        if (!JSText::trimView(segmentText).empty() && expected != static_cast<double>(JSText::length(segmentText))) {
            fail(kCoverage);
        }
    }
}

}  // namespace

// Writes the reading turns of a conversation, one header and its paragraphs per row, in the order
// given. Each part is checked before its text is written, and the coverage of the whole transcript
// once the rows are done.
void conversationLines(const JSValue& content, const JSValue& conversation, const Literal& literal,
                       const Heading& heading, std::vector<std::string>& lines) {
    const Segments segments(JSValue::arrayOrEmpty(content["segments"]));
    const std::vector<ChapterPlace> chapters = placesOf(JSValue::arrayOrEmpty(content["chapters"]));
    UsedRanges used;
    for (const JSValue& row : JSValue::arrayOrEmpty(conversation["rows"])) {
        const JSValue::Array& given = JSValue::arrayOrEmpty(row["parts"]);
        // A row with no parts at all is an error, while one whose parts all belong to empty
        // segments is skipped without a header.
        if (given.empty()) fail(kNoSourceText);
        const std::vector<const JSValue*> parts = shownParts(given, segments);
        if (parts.empty()) continue;
        const JSValue& first = *parts.front();
        const double rowEnd = rowEndMs(parts);
        const std::string label = sourceLabel(first.stringMember("source"));
        const std::string* rowSpeaker = row.stringMember("speaker");
        // The header runs from the start of the first shown part to the latest end among the
        // parts, which need not be that of the last.
        std::string header = partHeader(timeOf(first["startMs"]), rowEnd,
                                        speakerWho(row["speaker"], row["provisional"], label), literal);
        if (JSValue::isText(row["role"], "aside")) header += std::string(kDot) + "Aside";
        lines.push_back(std::move(header));

        RowText rowText(literal, heading, lines, rowSpeaker);
        for (const JSValue* partValue : parts) {
            const JSValue& part = *partValue;
            const std::string key = Segments::key(part["source"], part["segmentId"]);
            const JSValue* segment = segments.find(key);
            if (!segment) fail(kReferences);
            const std::string* segmentText = segment->stringMember("text");
            const std::u16string units = JSText::units(segmentText ? *segmentText : std::string());
            const double n = static_cast<double>(units.size());
            const auto [start, end] = partRange(part, *segment, first, units);
            // Recorded under the segment's key for checkCoverage, which sees the ranges from all
            // rows together.
            used[key].emplace_back(start, end);

            double cursor = start;
            const JSValue* partSource = part["source"];
            const JSValue* partSegment = part["segmentId"];
            for (const ChapterPlace& chapter : chapters) {
                const std::optional<double>& t = chapter.textStart;
                // A chapter at the end of this part is left to the part that starts there, so it
                // is not written twice.
                if (!t || *t < start || *t >= end || !chapter.of(partSource, partSegment)) continue;
                rowText.append(part, units, cursor, *t);
                rowText.chapterHeading(chapter);
            }
            rowText.append(part, units, cursor, end);
            // No later part starts at the end of the segment, so chapters placed exactly there are
            // written now.
            if (end == n) {
                for (const ChapterPlace& chapter : chapters) {
                    if (chapter.textStart != n || !chapter.of(partSource, partSegment)) continue;
                    rowText.chapterHeading(chapter);
                }
            }
        }
        rowText.flush();
    }
    // This can run only after the last row, because a segment's text may be spread over several
    // rows.
    checkCoverage(segments, used);
}

// Renders the whole document and returns it with a newline after every line. Formats other than
// "text" and "markdown" throw before anything is built.
std::string format(const JSValue& document, std::string_view format) {
    if (format != "text" && format != "markdown") throw Invalid("Choose Markdown or plain text.");
    const bool markdown = format == "markdown";
    const Literal literal = [markdown](std::string_view s) { return markdown ? escapeMarkdown(s) : std::string(s); };
    // Example: "Notes" at level 2 becomes "## Notes" in Markdown and stays "Notes" in plain text.
    const Heading heading = [markdown](std::string_view s, int level) {
        return markdown ? std::string(static_cast<std::size_t>(level), '#') + " " + escapeMarkdown(s) : std::string(s);
    };
    const JSValue& content = document.memberOrNull("content");

    std::vector<std::string> lines;
    lines.push_back(heading(text(document["title"]), 1));
    lines.emplace_back();
    lines.push_back("Meeting: " + text(document["meetingId"]));
    lines.push_back("Started: " + text(document["startedAt"]));
    const JSValue* revision = document["transcriptRevisionId"];
    lines.push_back("Selected transcript: " + (revision ? text(revision) : std::string("Original")));
    lines.push_back("Transcript SHA-256: " + text(document["transcriptSha256"]));
    lines.push_back("Transcript status: " + text(document["transcriptStatus"]));
    lines.emplace_back();

    std::vector<std::string> notes;
    for (const JSValue& warning : JSValue::arrayOrEmpty(document["warnings"])) notes.push_back(text(&warning));
    const bool brief = JSValue::isText(content["kind"], "brief");
    // This note and the two below are inserted at the front, so the last one added comes first:
    // outdated brief, unfinished brief, incomplete transcript, then the document's own warnings.
    if (!JSValue::isText(document["transcriptStatus"], "completed"))
        notes.insert(notes.begin(), "The selected transcript is incomplete.");
    if (brief && !JSValue::isText(content["status"], "completed")) {
        notes.insert(notes.begin(), "This brief did not complete (" + text(content["status"]) +
                                        "). Any saved text may be incomplete. Editing it does not change the original "
                                        "run's status.");
    }
    if (brief && JSValue::isTrue(content["outdated"])) {
        notes.insert(notes.begin(),
                     "This brief is outdated for the selected transcript. Its references belong to the "
                     "brief's original source, not the selected transcript.");
    }
    if (!notes.empty()) {
        lines.push_back(heading("Notes", 2));
        // Repeated notes are written once, at their first place. The pointers lead into notes,
        // which must not grow during this loop.
        std::vector<const std::string*> written;
        for (const std::string& note : notes) {
            if (std::any_of(written.begin(), written.end(), [&](const std::string* w) { return *w == note; })) continue;
            written.push_back(&note);
            lines.push_back("- " + literal(note));
        }
        lines.emplace_back();
    }

    // A kind other than "transcript" takes the brief layout below.
    const bool transcript = JSValue::isText(content["kind"], "transcript");
    lines.push_back(heading(transcript ? "Transcript" : "Meeting brief", 2));
    lines.emplace_back();
    if (transcript) {
        // The presence of a conversation decides between reading turns and plain segments.
        if (const JSValue* conversation = content["conversation"]) {
            conversationLines(content, *conversation, literal, heading, lines);
        } else {
            transcriptLines(content, literal, heading, lines);
        }
    } else {
        lines.push_back("Brief ID: " + text(content["id"]));
        lines.push_back("Status: " + text(content["status"]) +
                        (JSValue::isTrue(content["outdated"]) ? std::string(kDot) + "Outdated" : std::string()));
        lines.push_back("Updated: " + text(content["updatedAt"]));
        lines.push_back("Provider: " + literal(text(content["provider"])));
        lines.push_back("Model: " + literal(text(content["model"])));
        const JSValue* sourceRevision = content["sourceRevisionId"];
        lines.push_back("Brief source: " + (sourceRevision ? text(sourceRevision) : std::string("Original")));
        lines.push_back("Brief source SHA-256: " + text(content["sourceSha256"]));
        lines.emplace_back();
        // The brief's text is written as it stands, so Markdown in it stays in effect, while
        // quoted source text below goes through literal.
        lines.push_back(text(content["text"]));
        lines.emplace_back();
        lines.push_back(heading("Transcript references", 2));
        lines.emplace_back();
        for (const JSValue& source : JSValue::arrayOrEmpty(content["sources"])) {
            // A reference without valid times makes timestamp() throw, which ends the export.
            lines.push_back("[" + literal(text(source["id"])) + "] " + timestamp(timeOf(source["startMs"])) +
                            std::string(kDash) + timestamp(timeOf(source["endMs"])) + std::string(kDot) +
                            sourceLabel(source.stringMember("source")) + std::string(kDot) + "Segment " +
                            literal(text(source["segmentId"])));
            lines.push_back(literal(text(source["text"])));
            lines.emplace_back();
        }
    }
    std::string out;
    std::size_t size = 0;
    // Adds up the length of the lines, with one newline for each, so that the output is allocated
    // once.
    for (const std::string& line : lines) size += line.size() + 1;
    out.reserve(size);
    for (const std::string& line : lines) {
        out += line;
        out.push_back('\n');
    }
    return out;
}

}  // namespace orvane::MeetingExportText
