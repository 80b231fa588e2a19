/*
 * Holds a transcript as plain values: a document with its identifying texts and status, and its
 * list of segments, which may carry text runs. Both classes receive their fields in the
 * constructor and give only const access afterwards, so a single field cannot be changed in place.
 * Construction checks nothing; an instance is known to obey the transcript rules only once
 * validateSaved has passed it.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "RecordingCore/TranscriptTextRuns.hpp"

namespace orvane {

// One segment of recognised speech.
class OrvaneTranscriptSegment {
public:
    OrvaneTranscriptSegment(std::string id, std::string source, double startMs, double endMs, std::string text,
                            bool isFinal, std::optional<std::string> timingSource,
                            std::optional<std::vector<OrvaneTranscriptTextRunAlignment>> textRuns)
        : id_(std::move(id)),
          source_(std::move(source)),
          startMs_(startMs),
          endMs_(endMs),
          text_(std::move(text)),
          isFinal_(isFinal),
          timingSource_(std::move(timingSource)),
          textRuns_(std::move(textRuns)) {}

    // The accessors for texts and lists return references into the segment, which dangle once it
    // is destroyed or its vector reallocates.
    const std::string& id() const { return id_; }
    const std::string& source() const { return source_; }
    double startMs() const { return startMs_; }
    double endMs() const { return endMs_; }
    const std::string& text() const { return text_; }
    bool isFinal() const { return isFinal_; }
    const std::optional<std::string>& timingSource() const { return timingSource_; }
    const std::optional<std::vector<OrvaneTranscriptTextRunAlignment>>& textRuns() const { return textRuns_; }

    std::string jsonText() const;
    static OrvaneTranscriptSegment fromJSON(const JSValue& value);

    friend bool operator==(const OrvaneTranscriptSegment& a, const OrvaneTranscriptSegment& b);

private:
    // A valid id has 1 to 200 UTF-16 units, and its canonical key is unique within the transcript.
    std::string id_;
    std::string source_;
    // A valid segment has 0 <= startMs_ <= endMs_ <= 604,800,000. Start and end may be equal, but
    // then no run fits, since a run needs a start before its end.
    double startMs_;
    double endMs_;
    std::string text_;
    bool isFinal_;
    std::optional<std::string> timingSource_;
    // The runs index text_ in UTF-16 units, not bytes, so text and runs have to be changed
    // together.
    std::optional<std::vector<OrvaneTranscriptTextRunAlignment>> textRuns_;
};

// The saved transcript document of a recording.
class OrvaneSavedTranscript {
public:
    OrvaneSavedTranscript(std::int64_t schemaVersion, std::string sessionId, std::string providerId, std::string locale,
                          std::string startedAt, std::string status, std::optional<std::string> message,
                          std::vector<OrvaneTranscriptSegment> segments)
        : schemaVersion_(schemaVersion),
          sessionId_(std::move(sessionId)),
          providerId_(std::move(providerId)),
          locale_(std::move(locale)),
          startedAt_(std::move(startedAt)),
          status_(std::move(status)),
          message_(std::move(message)),
          segments_(std::move(segments)) {}

    std::int64_t schemaVersion() const { return schemaVersion_; }
    const std::string& sessionId() const { return sessionId_; }
    const std::string& providerId() const { return providerId_; }
    const std::string& locale() const { return locale_; }
    const std::string& startedAt() const { return startedAt_; }
    const std::string& status() const { return status_; }
    const std::optional<std::string>& message() const { return message_; }
    const std::vector<OrvaneTranscriptSegment>& segments() const { return segments_; }

    std::string jsonText() const;
    static OrvaneSavedTranscript fromJSON(const JSValue& value);

    friend bool operator==(const OrvaneSavedTranscript& a, const OrvaneSavedTranscript& b);

private:
    std::int64_t schemaVersion_;
    // This and the next three fields repeat values of the recording and its transcription;
    // validateSaved refuses the transcript when one differs.
    std::string sessionId_;
    std::string providerId_;
    std::string locale_;
    std::string startedAt_;
    std::string status_;
    std::optional<std::string> message_;
    // The size must equal the segment count stored in the recording.
    std::vector<OrvaneTranscriptSegment> segments_;
};

}  // namespace orvane
