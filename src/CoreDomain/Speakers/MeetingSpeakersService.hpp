#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "CoreJS/JSValue.hpp"

namespace orvane {

class MeetingSpeakersStore;

// The read side of the speaker data of one library root: the speaker view of
// one transcript of a meeting, computed from ports on every call. Holds no
// state between calls and writes nothing.
class MeetingSpeakersService {
public:
    // A speaker change that asks for the current transcript to be published again.
    struct Change {
        std::string meetingId;
        std::string transcriptSha256;  // empty when unknown
        std::optional<std::string> transcriptRevisionId;
        std::optional<std::string> speakerLabelAttemptId;  // label edits only
        friend bool operator==(const Change&, const Change&) = default;
    };

    using Inspect = std::function<JSValue()>;
    using MatchesAudio = std::function<bool(const JSValue& attempt)>;

    struct Sources {
        // The record as the store reads it and the running job's id for the meeting.
        std::function<std::pair<JSValue, std::optional<std::string>>(const std::string& meetingId)> record;
        std::shared_ptr<const MeetingSpeakersStore> store;
        std::function<JSValue(const std::string& meetingId, const std::optional<std::string>& revisionId)> detail;
        std::function<JSValue(const std::string& meetingId, const std::string& revisionId)> revision;
        std::function<JSValue(const std::string& meetingId)> inspectAudio;
        std::function<void(const Change&)> publish;
        std::function<std::int64_t()> nowMs;
        // Transcript composition: the completed attempt of the base revision
        // that may be shown on an echo-reconciled revision, or nothing.
        std::function<std::optional<JSValue>(const JSValue& detail, const JSValue::Array& attempts,
                                             const Inspect& inspect, const MatchesAudio& matchesAudio)>
            echoProjection;
        // Whether an attempt's input describes the audio of an inspection.
        std::function<bool(const JSValue& inspection, const JSValue* input)> sameAudioInput;
    };

    explicit MeetingSpeakersService(Sources sources) : sources_(std::move(sources)) {}

    static constexpr const char* invalidRequestMessage = "Invalid speaker analysis request.";
    static constexpr const char* invalidIdentifierMessage = "Invalid meeting or speaker analysis identifier.";
    static constexpr const char* operationFailedMessage =
        "The speaker analysis operation failed. Reopen the meeting and try again.";
    static constexpr const char* passageChangedMessage =
        "This transcript or speaker analysis changed. Reopen the passage before correcting its speaker.";

    JSValue state(const std::string& meetingId, const std::optional<std::string>& transcriptRevisionId) const;
    // One user label of one diarized speaker; answers the fresh state.
    JSValue update(const JSValue& request) const;
    // One user correction of a passage's speaker, or its reset; answers the fresh state.
    JSValue assign(const JSValue& request) const;

    // The object when it holds every required key and nothing outside both lists.
    static const JSObject& requestObject(const JSValue& value, std::initializer_list<std::string_view> required,
                                         std::initializer_list<std::string_view> optional = {});
    // The meeting id and optional revision id of a request naming one transcript.
    static std::pair<std::string, std::optional<std::string>> sourceRequest(const JSValue& value);
    // Whether the published speakers show the attempt, or reuse its results
    // through a chain of reused sources.
    static bool dependsOnAttempt(const JSValue* speakers, const std::string& attemptId);

private:
    Sources sources_;
};

}  // namespace orvane
