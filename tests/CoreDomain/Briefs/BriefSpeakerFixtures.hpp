/*
 * Builds one small meeting and the matching speaker state as JSON. meeting() extends the shared
 * two-exchange conversation, runs the real suggestion and selection code on it to get B's
 * provisional name, and assembles transcript and state from that same conversation, so that
 * segments, annotations and speakers agree with each other.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/SpeakerNaming/NamingMeetings.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerProvisionalNames.hpp"

// A small attributed meeting and the speaker state of it: A addresses Anna,
// B answers twice (B carries the provisional name the real selection makes),
// m1 is split between A and C, and every annotation comes from attribution.
namespace orvane::brief_speakers {

using namespace naming_meetings;

inline std::vector<Line> meetingLines() {
    std::vector<Line> lines = twoExchanges();
    // The text has 17 characters and its runs split it at offset 5: "first" lasts from 40,000 to
    // 42,000 ms and " half second" from there to 44,000 ms.
    lines.push_back({"m1", std::nullopt, 40'000, 44'000, "first half second", true,
                     std::vector<RunAt>{{0, 5, 40'000, 42'000}, {5, 17, 42'000, 44'000}}});
    return lines;
}

// The speakers change at 42,000 ms, exactly where the two runs of m1 meet, so A gets the first run
// and C the second.
inline std::vector<SpokenAt> splitSpeech() { return {{"A", 40'000, 42'000}, {"C", 42'000, 44'000}}; }

struct Meeting {
    Conversation conversation;
    JSValue transcript;
    JSValue state;
};

// A provisional name also changes the label to "Anna"; without one the label is "Speaker " and the
// provider's letter.
inline JSValue stateSpeaker(const std::string& provider, std::optional<JSValue> provisional = std::nullopt) {
    return JSObject{{"id", JSValue(voice(provider))},  {"label", JSValue(provisional ? "Anna" : "Speaker " + provider)},
                    {"source", JSValue("microphone")}, {"attemptId", JSValue(attemptOfTest)},
                    {"edited", JSValue(false)},        {"provisional", std::move(provisional)}};
}

// `extraLines` are added to the transcript only (drafts, blank passages);
// `revision` is the suggestion's revision id (the name is made without one).
inline Meeting meeting(const std::vector<Line>& extraLines = {}, std::optional<std::string> revision = std::nullopt) {
    std::vector<Line> lines = meetingLines();
    lines.insert(lines.end(), extraLines.begin(), extraLines.end());
    // Everything below is derived from this one conversation, so a changed line carries through to
    // transcript, name and annotations alike.
    Meeting made{conversation(lines, splitSpeech()), JSValue(), JSValue()};
    JSValue::Array segments;
    for (const SpeakerSegment& passage : made.conversation.passages) segments.push_back(passage.json);
    made.transcript = JSObject{{"sessionId", JSValue(fixtureMeetingId)},
                               {"locale", JSValue("en-US")},
                               {"status", JSValue("completed")},
                               {"segments", JSValue(std::move(segments))}};
    // The selection sees all three speakers with the same source and attempt, and the lookup
    // expects it to have named B. The name comes from the real code, so it follows changes in the
    // selection rules.
    const JSValue anna =
        SpeakerProvisionalNames::select(made.conversation.passages, made.conversation.annotations,
                                        {{voice("A"), "microphone", attemptOfTest, false, false, false},
                                         {voice("B"), "microphone", attemptOfTest, false, false, false},
                                         {voice("C"), "microphone", attemptOfTest, false, false, false}},
                                        SpeakerNameSuggestions::suggestOrThrow(inputOf(made.conversation)),
                                        attemptOfTest, std::nullopt, fixtureTranscript)
            .at(voice("B"));
    JSValue::Array annotations;
    for (const SpeakerAnnotation& annotation : made.conversation.annotations) annotations.push_back(annotation.json());
    JSObject suggestion{{"id", JSValue(attemptOfTest)}, {"status", JSValue("completed")}};
    // Set only after the name was selected without a revision. When none is given the key is left
    // out altogether, not written as null.
    if (revision) suggestion.set("transcriptRevisionId", JSValue(*revision));
    suggestion.set("transcriptSha256", JSValue(fixtureTranscript));
    made.state = JSObject{{"meetingId", JSValue(fixtureMeetingId)},
                          {"suggestion", JSValue(std::move(suggestion))},
                          {"labelVersion", JSValue(3)},
                          {"speakers", JSValue::Array{stateSpeaker("A"), stateSpeaker("B", anna), stateSpeaker("C")}},
                          {"annotations", JSValue(std::move(annotations))}};
    return made;
}

}  // namespace orvane::brief_speakers
