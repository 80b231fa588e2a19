/*
 * Turns transcript segments, and the transcript document that holds them, into JSON text and back,
 * and compares them by value. Writing nests: the document joins the texts of its segments, and a
 * segment joins the texts of its runs; reading walks the same tree down from a parsed JSValue. No
 * limit, time or cross-field rule is applied here, so a decoded value may still be refused by
 * OrvaneTranscriptValidation. Writer, reader, constructor and equality each spell out the fields,
 * so a new field has to be added to all four.
 */
#include "RecordingCore/SavedTranscript.hpp"

#include <algorithm>

#include "RecordingCore/RecordingJSON.hpp"
#include "RecordingCore/RecordingText.hpp"

namespace orvane {

// --- OrvaneTranscriptSegment ---

std::string OrvaneTranscriptSegment::jsonText() const {
    using recordingjson::ObjectWriter, recordingjson::number, recordingjson::boolean;
    ObjectWriter writer;
    writer.add("id", recordingjson::text(id_));
    writer.add("source", recordingjson::text(source_));
    writer.add("startMs", number(startMs_));
    writer.add("endMs", number(endMs_));
    writer.add("text", recordingjson::text(text_));
    writer.add("isFinal", boolean(isFinal_));
    writer.addOptional("timingSource", timingSource_, recordingjson::text);
    // An absent list writes no key, while an empty one writes []; validTextRuns treats the two
    // differently, so they must stay apart.
    if (textRuns_) {
        std::string runs = "[";
        for (std::size_t i = 0; i < textRuns_->size(); ++i) {
            if (i) runs.push_back(',');
            runs += (*textRuns_)[i].jsonText();
        }
        runs.push_back(']');
        writer.add("textRuns", std::move(runs));
    }
    return writer.finish();
}

OrvaneTranscriptSegment OrvaneTranscriptSegment::fromJSON(const JSValue& value) {
    const recordingjson::ObjectReader reader(value, "OrvaneTranscriptSegment");
    // Fields are read in separate statements because C++ does not fix the order in which
    // constructor arguments are evaluated. With several bad fields, the first in this order
    // decides the error.
    std::string id = reader.text("id");
    std::string source = reader.text("source");
    const double startMs = reader.number("startMs");
    const double endMs = reader.number("endMs");
    std::string text = reader.text("text");
    const bool isFinal = reader.boolean("isFinal");
    std::optional<std::string> timingSource;
    if (const JSValue* found = reader.strict("timingSource")) timingSource = reader.textOf(*found, "timingSource");
    std::optional<std::vector<OrvaneTranscriptTextRunAlignment>> textRuns;
    if (const JSValue* found = reader.strict("textRuns")) {
        const auto& array = reader.arrayOf(*found, "textRuns");
        // Engaging the optional before the loop keeps an empty array as an empty list: for [] the
        // loop runs zero times, yet textRuns holds a vector of size 0.
        textRuns.emplace();
        textRuns->reserve(array.size());
        for (const JSValue& run : array) textRuns->push_back(OrvaneTranscriptTextRunAlignment::fromJSON(run));
    }
    return OrvaneTranscriptSegment(std::move(id), std::move(source), startMs, endMs, std::move(text), isFinal,
                                   std::move(timingSource), std::move(textRuns));
}

bool operator==(const OrvaneTranscriptSegment& a, const OrvaneTranscriptSegment& b) {
    // Times compare as exact doubles without tolerance, so a segment with a NaN time does not even
    // equal itself. Two absent run lists are equal; an absent and an empty one are not.
    return canonicallyEqual(a.id_, b.id_) && canonicallyEqual(a.source_, b.source_) && a.startMs_ == b.startMs_ &&
           a.endMs_ == b.endMs_ && canonicallyEqual(a.text_, b.text_) && a.isFinal_ == b.isFinal_ &&
           recordingtext::sameOptionalText(a.timingSource_, b.timingSource_) && a.textRuns_ == b.textRuns_;
}

// --- OrvaneSavedTranscript ---

std::string OrvaneSavedTranscript::jsonText() const {
    using namespace recordingjson;
    ObjectWriter writer;
    writer.add("schemaVersion", integer(schemaVersion_));
    writer.add("sessionId", text(sessionId_));
    writer.add("providerId", text(providerId_));
    writer.add("locale", text(locale_));
    writer.add("startedAt", text(startedAt_));
    writer.add("status", text(status_));
    writer.addOptional("message", message_, recordingjson::text);
    std::string segments = "[";
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        if (i) segments.push_back(',');
        segments += segments_[i].jsonText();
    }
    segments.push_back(']');
    writer.add("segments", std::move(segments));
    return writer.finish();
}

OrvaneSavedTranscript OrvaneSavedTranscript::fromJSON(const JSValue& value) {
    const recordingjson::ObjectReader reader(value, "OrvaneSavedTranscript");
    const std::int64_t schemaVersion = reader.integer("schemaVersion");
    std::string sessionId = reader.text("sessionId");
    std::string providerId = reader.text("providerId");
    std::string locale = reader.text("locale");
    std::string startedAt = reader.text("startedAt");
    std::string status = reader.text("status");
    std::optional<std::string> message;
    if (const JSValue* found = reader.strict("message")) message = reader.textOf(*found, "message");
    // Unlike message, segments has no branch that leaves it out: what value returns goes straight
    // to arrayOf.
    const auto& array = reader.arrayOf(reader.value("segments"), "segments");
    std::vector<OrvaneTranscriptSegment> segments;
    segments.reserve(array.size());
    // An exception from one segment leaves through here, so a partly read transcript is never
    // returned.
    for (const JSValue& segment : array) segments.push_back(OrvaneTranscriptSegment::fromJSON(segment));
    return OrvaneSavedTranscript(schemaVersion, std::move(sessionId), std::move(providerId), std::move(locale),
                                 std::move(startedAt), std::move(status), std::move(message), std::move(segments));
}

bool operator==(const OrvaneSavedTranscript& a, const OrvaneSavedTranscript& b) {
    // Segments compare position by position, so the same segments in another order make a
    // different transcript.
    return a.schemaVersion_ == b.schemaVersion_ && canonicallyEqual(a.sessionId_, b.sessionId_) &&
           canonicallyEqual(a.providerId_, b.providerId_) && canonicallyEqual(a.locale_, b.locale_) &&
           canonicallyEqual(a.startedAt_, b.startedAt_) && canonicallyEqual(a.status_, b.status_) &&
           recordingtext::sameOptionalText(a.message_, b.message_) && a.segments_ == b.segments_;
}

}  // namespace orvane
