/*
 * Checks word alignments and text runs, and rebuilds those whose members are out of order.
 * checkWord and checkTextRun share one routine, which validates the whole value through the check
 * functions and returns nothing when it can be kept as it is. Otherwise the routine builds a new
 * value through timeRange, textRange and confidence, each of which repeats its check before it
 * copies. A failed check throws the error passed down from the entry point, so the message tells
 * whether a word or a run was refused. textRunsMatch then compares a list of runs with the
 * segment's text and times, and answers false instead of throwing.
 */
#include "CoreDomain/Transcripts/TranscriptAlignment.hpp"

#include <string>
#include <unordered_set>

#include "CoreDomain/Transcripts/TranscriptValues.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {
namespace transcript_alignment_detail {

// 2^53 - 1: up to here a double holds each whole number exactly, so offsets compare without
// rounding.
constexpr double kMaximumSafeInteger = 9007199254740991.0;

bool isTextOffset(const JSValue* value) {
    auto number = JSValue::finiteNumberOf(value);
    return number && transcript_detail::isWhole(*number) && *number >= 0 && *number <= kMaximumSafeInteger;
}

// Unlike strict, this also compares the order. A range written as {"end", "start"} passes strict
// but gives false here, which leads to a rebuild.
bool keysAre(const JSObject& object, std::initializer_list<std::string_view> names) {
    const auto& keys = object.keys();
    if (keys.size() != names.size()) return false;
    std::size_t i = 0;
    for (auto name : names) {
        if (keys[i++] != name) return false;
    }
    return true;
}

// Checks a word or run; nothing when it is already in normalized form (the
// caller keeps the given value: no rebuilding at the limits), else the rebuilt value.
std::optional<JSValue> alignment(const JSValue& value, bool run, const TranscriptDataError& error) {
    // Once strict returns, the four members exist, so the get results below are dereferenced
    // without a null check.
    const JSObject& object = TranscriptAlignment::strict(&value, {"id", "textRange", "timing", "confidence"}, error);
    const JSValue* timing = object.get("timing");
    bool normalized = keysAre(object, {"id", "textRange", "timing", "confidence"});
    // A word may have no timing, but a run must have one, because textRunsMatch needs its meeting
    // range.
    if (timing->isNull()) {
        if (run) throw error;
    } else {
        const JSObject& t = TranscriptAlignment::strict(timing, {"meetingRange", "origin"}, error);
        const JSValue* origin = t.get("origin");
        // A run accepts only "recognizer"; a word accepts "forced-alignment" as well.
        if (!JSValue::isText(origin, "recognizer") && (run || !JSValue::isText(origin, "forced-alignment")))
            throw error;
        // Passing run as the positive flag lets a word have zero duration, such as 500 to 500 ms,
        // while a run must end after it starts.
        TranscriptAlignment::checkTimeRange(t.get("meetingRange"), run, error);
        normalized = normalized && keysAre(t, {"meetingRange", "origin"}) &&
                     keysAre(*t.get("meetingRange")->object(), {"startMs", "endMs"});
    }
    const std::string* idText = object.get("id")->string();
    // The id must be non-empty text; a length of exactly 1000 still passes.
    if (!idText || idText->empty() || JSText::length(*idText) > 1000) throw error;
    const JSValue* range = object.get("textRange");
    TranscriptAlignment::checkTextRange(range, error);
    const JSValue* confidence = object.get("confidence");
    TranscriptAlignment::checkConfidence(confidence, error);
    // The order tests dereference nested objects, so they come after the checks that prove those
    // objects exist.
    normalized = normalized && keysAre(*range->object(), {"start", "end"});
    if (!confidence->isNull()) {
        const JSObject& c = *confidence->object();
        normalized = normalized && keysAre(c, {"value", "scale", "kind"}) &&
                     (c.get("scale")->isNull() || keysAre(*c.get("scale")->object(), {"minimum", "maximum"}));
    }
    if (normalized) return std::nullopt;
    JSValue normalizedTiming;
    if (!timing->isNull()) {
        const JSObject& t = *timing->object();
        normalizedTiming =
            JSValue(JSObject{{"meetingRange", TranscriptAlignment::timeRange(t.get("meetingRange"), run, error)},
                             {"origin", *t.get("origin")}});
    }
    // Members are listed in the order keysAre expects, with the nested builders doing the same for
    // their own objects.
    return JSValue(JSObject{{"id", *object.get("id")},
                            {"textRange", TranscriptAlignment::textRange(range, error)},
                            {"timing", std::move(normalizedTiming)},
                            {"confidence", TranscriptAlignment::confidence(confidence, error)}});
}

}  // namespace transcript_alignment_detail

const JSObject& TranscriptAlignment::strict(const JSValue* value, std::initializer_list<std::string_view> names,
                                            const TranscriptDataError& error) {
    const JSObject* object = JSValue::objectOf(value);
    // With distinct names, an equal count plus the presence of each name rules out extra members.
    // The returned reference points into the given value and must not outlive it.
    if (!object || object->count() != names.size()) throw error;
    for (auto name : names) {
        if (!object->has(name)) throw error;
    }
    return *object;
}

void TranscriptAlignment::checkTimeRange(const JSValue* value, bool positive, const TranscriptDataError& error) {
    const JSObject& object = strict(value, {"startMs", "endMs"}, error);
    auto start = JSValue::finiteNumberOf(object.get("startMs"));
    auto end = JSValue::finiteNumberOf(object.get("endMs"));
    if (!start || *start < 0 || !end || *end < 0 || *start > *end) throw error;
    // Equal ends pass the line above and fail only here: 500 to 500 is accepted unless positive is
    // set.
    if (positive && !(*start < *end)) throw error;
}

JSValue TranscriptAlignment::timeRange(const JSValue* value, bool positive, const TranscriptDataError& error) {
    checkTimeRange(value, positive, error);
    const JSObject& object = *value->object();
    return JSValue(JSObject{{"startMs", *object.get("startMs")}, {"endMs", *object.get("endMs")}});
}

void TranscriptAlignment::checkTextRange(const JSValue* value, const TranscriptDataError& error) {
    using transcript_alignment_detail::isTextOffset;
    const JSObject& object = strict(value, {"start", "end"}, error);
    const JSValue* start = object.get("start");
    const JSValue* end = object.get("end");
    // number() is dereferenced only after both offsets are known to be numbers. An empty range
    // such as 4 to 4 passes here, though textRunsMatch refuses it.
    if (!isTextOffset(start) || !isTextOffset(end) || *start->number() > *end->number()) throw error;
}

JSValue TranscriptAlignment::textRange(const JSValue* value, const TranscriptDataError& error) {
    checkTextRange(value, error);
    const JSObject& object = *value->object();
    const JSValue* start = object.get("start");
    const JSValue* end = object.get("end");
    return JSValue(JSObject{{"start", *start}, {"end", *end}});
}

void TranscriptAlignment::checkConfidence(const JSValue* value, const TranscriptDataError& error) {
    if (value && value->isNull()) return;
    const JSObject& object = strict(value, {"value", "scale", "kind"}, error);
    auto number = JSValue::finiteNumberOf(object.get("value"));
    if (!number) throw error;
    const JSValue* kind = object.get("kind");
    if (!JSValue::isText(kind, "recognition") && !JSValue::isText(kind, "alignment") &&
        !JSValue::isText(kind, "speaker"))
        throw error;
    const JSValue* scaleValue = object.get("scale");
    // Without a scale, any finite value is accepted. With one, the bounds are inclusive: for 0 to
    // 1 the value 1 passes and 1.2 throws, and a scale of 1 to 1 is refused because its minimum
    // must be below its maximum.
    if (!scaleValue->isNull()) {
        const JSObject& s = strict(scaleValue, {"minimum", "maximum"}, error);
        auto minimum = JSValue::finiteNumberOf(s.get("minimum"));
        auto maximum = JSValue::finiteNumberOf(s.get("maximum"));
        if (!minimum || !maximum || !(*minimum < *maximum) || *number < *minimum || *number > *maximum) throw error;
    }
}

JSValue TranscriptAlignment::confidence(const JSValue* value, const TranscriptDataError& error) {
    checkConfidence(value, error);
    if (value->isNull()) return JSValue(nullptr);
    const JSObject& object = *value->object();
    const JSValue* kind = object.get("kind");
    const JSValue* scaleValue = object.get("scale");
    JSValue scale;
    if (!scaleValue->isNull()) {
        const JSObject& s = *scaleValue->object();
        scale = JSValue(JSObject{{"minimum", *s.get("minimum")}, {"maximum", *s.get("maximum")}});
    }
    return JSValue(JSObject{{"value", *object.get("value")}, {"scale", std::move(scale)}, {"kind", *kind}});
}

std::optional<JSValue> TranscriptAlignment::checkWord(const JSValue& value) {
    // Built on the first call and reused by later ones.
    static const TranscriptDataError error("Invalid transcript word alignment.");
    return transcript_alignment_detail::alignment(value, false, error);
}

std::optional<JSValue> TranscriptAlignment::checkTextRun(const JSValue& value) {
    static const TranscriptDataError error("Invalid transcript text-run alignment.");
    return transcript_alignment_detail::alignment(value, true, error);
}

JSValue TranscriptAlignment::word(const JSValue& value) {
    auto rebuilt = checkWord(value);
    return rebuilt ? std::move(*rebuilt) : value;
}

JSValue TranscriptAlignment::textRun(const JSValue& value) {
    auto rebuilt = checkTextRun(value);
    return rebuilt ? std::move(*rebuilt) : value;
}

bool TranscriptAlignment::textRunsMatch(const JSValue::Array& runs, std::string_view text, double startMs,
                                        double endMs) {
    if (runs.empty()) return true;
    // UTF-16 units are materialized only when the text can hold surrogates.
    std::u16string units;
    // In ASCII text each byte is one UTF-16 unit, so the byte count serves as the length and no
    // pair can be split.
    const bool ascii = isASCII(text);
    if (!ascii) {
        // UTF-8 never takes fewer bytes than UTF-16 takes units, so this reservation is enough.
        units.reserve(text.size());
        for (std::size_t at = 0; at < text.size();) {
            const auto decoded = decodeScalar(text, at);
            at += decoded.length;
            if (decoded.scalar >= 0x10000) {
                // For U+1F600, v is 0xF600, which gives the units 0xD83D and 0xDE00.
                const char32_t v = decoded.scalar - 0x10000;
                units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
                units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
            } else {
                units.push_back(static_cast<char16_t>(decoded.scalar));
            }
        }
    }
    const double n = ascii ? static_cast<double>(text.size()) : static_cast<double>(units.size());
    const auto splitsPair = [&](double offset) {
        // Offsets 0 and n are always boundaries, and returning early for them keeps k - 1 and k
        // inside units. In "a", U+1F600, "b" there are four units: offset 2 falls inside the pair,
        // while 1 and 3 do not.
        if (ascii || offset <= 0 || offset >= n) return false;
        const auto k = static_cast<std::size_t>(offset);
        const char16_t before = units[k - 1];
        const char16_t at = units[k];
        return before >= 0xD800 && before <= 0xDBFF && at >= 0xDC00 && at <= 0xDFFF;
    };

    double previousEnd = 0;
    // Starting both from the segment's start means the first run cannot begin before the segment
    // does.
    double previousMeetingStart = startMs;
    double previousMeetingEnd = startMs;
    std::unordered_set<std::string> ids;
    ids.reserve(runs.size());
    for (const JSValue& run : runs) {
        const JSValue* id = run["id"];
        const JSValue* range = run["textRange"];
        const JSValue* timing = run["timing"];
        const JSValue* meeting = timing ? (*timing)["meetingRange"] : nullptr;
        if (!id || !id->string() || !range || !meeting) return false;
        const auto start = JSValue::finiteNumberOf((*range)["start"]);
        const auto end = JSValue::finiteNumberOf((*range)["end"]);
        const auto meetingStart = JSValue::finiteNumberOf((*meeting)["startMs"]);
        const auto meetingEnd = JSValue::finiteNumberOf((*meeting)["endMs"]);
        if (!start || !end || !meetingStart || !meetingEnd) return false;
        std::string buffer;
        // Ids are stored in NFC form, so two canonically equivalent spellings count as a duplicate
        // and fail the match.
        if (!ids.emplace(nfcForm(*id->string(), buffer)).second) return false;
        // Runs may touch or leave gaps but not overlap: after 0 to 5, a run from 5 to 9 passes and
        // one from 4 to 9 fails.
        if (*start < previousEnd || !(*end > *start) || *end > n) return false;
        if (splitsPair(*start) || splitsPair(*end)) return false;
        // Meeting ranges, unlike text ranges, may overlap, since starts are compared with starts
        // and ends with ends. After 0 to 500 ms, 300 to 800 passes; a following 200 to 900 fails
        // because its start goes back.
        if (*meetingStart < previousMeetingStart || *meetingEnd < previousMeetingEnd || *meetingEnd > endMs)
            return false;
        previousEnd = *end;
        previousMeetingStart = *meetingStart;
        previousMeetingEnd = *meetingEnd;
    }
    return true;
}

}  // namespace orvane
