#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/SpeakerIdentity.hpp"
#include "TranscriptDocumentBuilderFixtures.hpp"

// A three-passage microphone meeting whose third passage two speakers share
// (measured spans), with the speaker records and state of one attempt.
namespace orvane::builder_fixtures::measured_speakers {

inline const std::string attemptId = sf::speakerUUID(11);

// s1 "Hello world" spoken by A, s2 "Second line" by B, and s3 "one two"
// whose first word A says and whose second B says (measured spans).
inline JSValue speakerTranscript() {
    return transcript(
        {sf::passageValue("s1", "microphone", 0, 1000, "Hello world"),
         sf::passageValue("s2", "microphone", 1000, 2000, "Second line"),
         sf::passageValue("s3", "microphone", 2000, 3000, "one two",
                          std::vector<sf::RunAt>{{0, 3, 2000, 2300}, {3, 4, 2300, 2400}, {4, 7, 2400, 3000}})});
}
inline JSValue micResult(std::string id = "r-mic") {
    return sf::placedResult(std::move(id), {"A", "B"},
                            {{"A", 0, 1000}, {"B", 1000, 2000}, {"A", 2000, 2300}, {"B", 2400, 3000}});
}
// The system-audio side hears A at s1's time: never evidence for a microphone passage.
inline JSValue sysResult() { return sf::placedResult("r-sys", {"C"}, {{"C", 0, 1000}}, "system-audio"); }

// A speaker record of the attempt for one provider speaker of a result.
inline JSValue speakerRecord(const std::string& provider, const std::string& resultId = "r-mic",
                             const std::string& trackId = "mic", const std::string& source = "microphone") {
    const JSValue result = resultId == "r-sys" ? sysResult() : micResult(resultId);
    std::string label;
    for (const SpeakerIdentity& identity : SpeakerIdentity::identities(result)) {
        if (identity.providerSpeakerId == provider) label = identity.label;
    }
    return JSObject{{"id", JSValue(sf::speakerKey(resultId, trackId, provider))},
                    {"attemptId", JSValue(attemptId)},
                    {"resultId", JSValue(resultId)},
                    {"trackId", JSValue(trackId)},
                    {"providerSpeakerId", JSValue(provider)},
                    {"source", JSValue(source)},
                    {"label", JSValue(label)},
                    {"edited", JSValue(false)},
                    {"stale", JSValue(false)},
                    {"introduction", JSValue(nullptr)},
                    {"provisional", JSValue(nullptr)}};
}

struct State {
    JSValue::Array results = {micResult()};
    JSValue::Array speakers = {speakerRecord("A"), speakerRecord("B")};
    JSValue::Array labels = {};
    JSValue::Array corrections = {};
    std::optional<JSValue> annotations = std::nullopt;

    JSValue value() const {
        JSValue::Array tracks;
        for (const JSValue& result : results) tracks.push_back(at(result, {"input", "tracks", 0}));
        const JSValue suggestion = sf::attempt(attemptId, "completed", results, tracks);
        JSValue state = sf::record({suggestion}, labels, corrections);
        state.object()->set("suggestion", suggestion);
        state.object()->set("speakers", JSValue(speakers));
        state.object()->set("annotations", annotations);
        return state;
    }
};

// A provisional name that parses; its evidence is s1's whole passage.
inline JSValue provisionalName(const std::string& forAttempt, const std::string& sha = transcriptSha) {
    const std::string anchor = R"({"source":"microphone","segmentId":"s1","startMs":0,"endMs":1000})";
    return json(R"({"policyVersion":"corroborated-turns-v1","attemptId":")" + forAttempt + R"(","transcriptSha256":")" +
                sha + R"(","name":"Dana","supportCount":2,"conflictCount":0,"uncertainty":[],"evidence":[{"address":)" +
                anchor + R"(,"response":)" + anchor + R"(},{"address":)" + anchor + R"(,"response":)" + anchor +
                R"(}],"conflicts":[]})");
}

}  // namespace orvane::builder_fixtures::measured_speakers
