#include "CoreDomain/Transcripts/TranscriptAlignment.hpp"

#include <string>
#include <unordered_set>

#include "CoreDomain/Transcripts/TranscriptValues.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {
namespace transcript_alignment_detail {

using transcript_detail::finiteNumber;
using transcript_detail::isString;

constexpr double kMaximumSafeInteger = 9007199254740991.0;

bool isTextOffset(const JSValue* value) {
    auto number = finiteNumber(value);
    return number && transcript_detail::isWhole(*number) && *number >= 0 && *number <= kMaximumSafeInteger;
}

// The part both words and runs share; `run` selects the stricter run rules.
JSValue alignment(const JSValue& value, bool run, const TranscriptDataError& error) {
    const JSObject& object = TranscriptAlignment::strict(&value, {"id", "textRange", "timing", "confidence"}, error);
    const JSValue* timingValue = object.get("timing");
    JSValue timing;
    if (timingValue->isNull()) {
        if (run) throw error;
    } else {
        const JSObject& t = TranscriptAlignment::strict(timingValue, {"meetingRange", "origin"}, error);
        const JSValue* origin = t.get("origin");
        if (!isString(origin, "recognizer") && (run || !isString(origin, "forced-alignment"))) throw error;
        JSValue range = TranscriptAlignment::timeRange(t.get("meetingRange"), run, error);
        timing = JSValue(JSObject{{"meetingRange", std::move(range)}, {"origin", *origin}});
    }
    const JSValue* id = object.get("id");
    const std::string* idText = id->string();
    if (!idText || idText->empty() || JSText::length(*idText) > 1000) throw error;
    JSValue textRange = TranscriptAlignment::textRange(object.get("textRange"), error);
    JSValue confidence = TranscriptAlignment::confidence(object.get("confidence"), error);
    return JSValue(JSObject{{"id", *id}, {"textRange", std::move(textRange)}, {"timing", std::move(timing)},
                            {"confidence", std::move(confidence)}});
}

}  // namespace transcript_alignment_detail

const JSObject& TranscriptAlignment::strict(const JSValue* value, std::initializer_list<std::string_view> names,
                                            const TranscriptDataError& error) {
    const JSObject* object = value ? value->object() : nullptr;
    if (!object || object->count() != names.size()) throw error;
    for (auto name : names) {
        if (!object->has(name)) throw error;
    }
    return *object;
}

JSValue TranscriptAlignment::timeRange(const JSValue* value, bool positive, const TranscriptDataError& error) {
    using transcript_detail::finiteNumber;
    const JSObject& object = strict(value, {"startMs", "endMs"}, error);
    auto start = finiteNumber(object.get("startMs"));
    auto end = finiteNumber(object.get("endMs"));
    if (!start || *start < 0 || !end || *end < 0 || *start > *end) throw error;
    if (positive && !(*start < *end)) throw error;
    return JSValue(JSObject{{"startMs", *object.get("startMs")}, {"endMs", *object.get("endMs")}});
}

JSValue TranscriptAlignment::textRange(const JSValue* value, const TranscriptDataError& error) {
    using transcript_alignment_detail::isTextOffset;
    const JSObject& object = strict(value, {"start", "end"}, error);
    const JSValue* start = object.get("start");
    const JSValue* end = object.get("end");
    if (!isTextOffset(start) || !isTextOffset(end) || *start->number() > *end->number()) throw error;
    return JSValue(JSObject{{"start", *start}, {"end", *end}});
}

JSValue TranscriptAlignment::confidence(const JSValue* value, const TranscriptDataError& error) {
    using transcript_detail::finiteNumber;
    using transcript_detail::isString;
    if (value && value->isNull()) return JSValue(nullptr);
    const JSObject& object = strict(value, {"value", "scale", "kind"}, error);
    auto number = finiteNumber(object.get("value"));
    if (!number) throw error;
    const JSValue* kind = object.get("kind");
    if (!isString(kind, "recognition") && !isString(kind, "alignment") && !isString(kind, "speaker")) throw error;
    const JSValue* scaleValue = object.get("scale");
    JSValue scale;
    if (!scaleValue->isNull()) {
        const JSObject& s = strict(scaleValue, {"minimum", "maximum"}, error);
        auto minimum = finiteNumber(s.get("minimum"));
        auto maximum = finiteNumber(s.get("maximum"));
        if (!minimum || !maximum || !(*minimum < *maximum) || *number < *minimum || *number > *maximum) throw error;
        scale = JSValue(JSObject{{"minimum", *s.get("minimum")}, {"maximum", *s.get("maximum")}});
    }
    return JSValue(JSObject{{"value", *object.get("value")}, {"scale", std::move(scale)}, {"kind", *kind}});
}

JSValue TranscriptAlignment::word(const JSValue& value) {
    static const TranscriptDataError error("Invalid transcript word alignment.");
    return transcript_alignment_detail::alignment(value, false, error);
}

JSValue TranscriptAlignment::textRun(const JSValue& value) {
    static const TranscriptDataError error("Invalid transcript text-run alignment.");
    return transcript_alignment_detail::alignment(value, true, error);
}

bool TranscriptAlignment::textRunsMatch(const JSValue::Array& runs, std::string_view text, double startMs, double endMs) {
    if (runs.empty()) return true;
    // UTF-16 units are materialized only when the text can hold surrogates.
    std::u16string units;
    const bool ascii = isASCII(text);
    if (!ascii) {
        units.reserve(text.size());
        for (std::size_t at = 0; at < text.size();) {
            const auto decoded = decodeScalar(text, at);
            at += decoded.length;
            if (decoded.scalar >= 0x10000) {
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
        if (ascii || offset <= 0 || offset >= n) return false;
        const auto k = static_cast<std::size_t>(offset);
        const char16_t before = units[k - 1];
        const char16_t at = units[k];
        return before >= 0xD800 && before <= 0xDBFF && at >= 0xDC00 && at <= 0xDFFF;
    };

    double previousEnd = 0;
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
        const auto start = transcript_detail::finiteNumber((*range)["start"]);
        const auto end = transcript_detail::finiteNumber((*range)["end"]);
        const auto meetingStart = transcript_detail::finiteNumber((*meeting)["startMs"]);
        const auto meetingEnd = transcript_detail::finiteNumber((*meeting)["endMs"]);
        if (!start || !end || !meetingStart || !meetingEnd) return false;
        std::string buffer;
        if (!ids.emplace(nfcForm(*id->string(), buffer)).second) return false;
        if (*start < previousEnd || !(*end > *start) || *end > n) return false;
        if (splitsPair(*start) || splitsPair(*end)) return false;
        if (*meetingStart < previousMeetingStart || *meetingEnd < previousMeetingEnd || *meetingEnd > endMs) return false;
        previousEnd = *end;
        previousMeetingStart = *meetingStart;
        previousMeetingEnd = *meetingEnd;
    }
    return true;
}

}  // namespace orvane
