// The JSON forms and strict parsers of the audio-version records.
#include <string>
#include <utility>

#include "CoreDomain/Cleanup/AudioCleanupDataError.hpp"
#include "CoreDomain/Cleanup/AudioCleanupEngine.hpp"
#include "CoreDomain/Cleanup/AudioCleanupInput.hpp"
#include "CoreDomain/Cleanup/AudioCleanupResult.hpp"
#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

namespace cleanup_records_detail {

// Turns a broken rule into an AudioCleanupDataError, built without a word on which rule or key
// failed.
void require(bool rule) {
    if (!rule) throw AudioCleanupDataError();
}

// A missing digest gives false rather than an exception. The parsers dereference stringMember for
// a digest key after this has returned true, so the check must stay ahead of those reads.
bool isDigest(const JSObject& object, std::string_view key) {
    const std::string* value = object.stringMember(key);
    return value && JSText::isSHA256(*value);
}

// Checks before it casts: the value is known to be a whole number within the bounds, so the
// conversion from double drops no fraction. Both bounds are themselves allowed.
std::int64_t integer(const JSObject& object, std::string_view key, double lower, double upper) {
    const JSValue* value = object.get(key);
    require(SpeakerSchemas::isInteger(value, lower, upper));
    return static_cast<std::int64_t>(*value->number());
}

}  // namespace cleanup_records_detail

using namespace cleanup_records_detail;

// --- AudioCleanupEngine ---

bool AudioCleanupEngine::isEngineId(std::string_view id) {
    // The limit counts bytes, and the ranges cover ASCII alone, so an accented letter is refused.
    // For example "engine-2.1" passes, while "-engine" fails on its first character and "Engine"
    // on its capital.
    if (id.empty() || id.size() > 100) return false;
    const auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lowerOrDigit(id.front())) return false;
    for (char c : id) {
        if (!lowerOrDigit(c) && c != '-' && c != '.') return false;
    }
    return true;
}

JSValue AudioCleanupEngine::json() const {
    JSObject object{{"id", JSValue(id)},
                    {"buildSha256", JSValue(buildSha256)},
                    {"configurationSha256", JSValue(configurationSha256)},
                    {"qualificationSha256", JSValue(qualificationSha256)}};
    // Without an admission the key is left out altogether, which parse accepts; once the key is
    // there, parse demands one of two texts.
    if (admission) object.set("admission", JSValue(*admission));
    object.set("latencyFrames", JSValue(latencyFrames));
    return JSValue(std::move(object));
}

AudioCleanupEngine AudioCleanupEngine::parse(const JSValue* value) {
    const JSObject& object = SpeakerSchemas::object(
        value, {"id", "buildSha256", "configurationSha256", "qualificationSha256", "latencyFrames"}, {"admission"});
    AudioCleanupEngine engine;
    const std::string* id = object.stringMember("id");
    require(id && isEngineId(*id));
    require(isDigest(object, "buildSha256") && isDigest(object, "configurationSha256") &&
            isDigest(object, "qualificationSha256"));
    engine.id = *id;
    engine.buildSha256 = *object.stringMember("buildSha256");
    engine.configurationSha256 = *object.stringMember("configurationSha256");
    engine.qualificationSha256 = *object.stringMember("qualificationSha256");
    // At most 4,800 frames, which is 100 ms at the 48,000 Hz that results are written with.
    engine.latencyFrames = integer(object, "latencyFrames", 0, 4800);
    if (object.has("admission")) {
        const std::string* admission = object.stringMember("admission");
        require(admission && (*admission == "quality-verified" || *admission == "owner-approved-beta"));
        engine.admission = *admission;
    }
    return engine;
}

// --- AudioCleanupInput ---

JSValue AudioCleanupInput::json() const {
    return JSValue::obj({{"source", JSValue(source)},
                         {"sha256", JSValue(sha256)},
                         {"bytes", JSValue(bytes)},
                         {"offsetFrames", JSValue(offsetFrames)},
                         {"frames", JSValue(frames)},
                         {"channels", JSValue(channels)},
                         {"timing", JSValue(timing)}});
}

AudioCleanupInput AudioCleanupInput::parse(const JSValue* value) {
    const JSObject& object =
        SpeakerSchemas::object(value, {"source", "sha256", "bytes", "offsetFrames", "frames", "channels", "timing"});
    AudioCleanupInput input;
    const std::string* source = object.stringMember("source");
    // AudioCleanupResult::parse builds on this pair of allowed sources: two inputs with different
    // sources must then be one microphone and one system-audio track.
    require(source && (*source == "microphone" || *source == "system-audio"));
    require(isDigest(object, "sha256"));
    const std::string* timing = object.stringMember("timing");
    require(timing && (*timing == "recording-timeline" || *timing == "approximate"));
    input.source = *source;
    input.sha256 = *object.stringMember("sha256");
    input.bytes = integer(object, "bytes", 1, 8'589'934'592.0);
    input.offsetFrames = integer(object, "offsetFrames", 0, AudioCleanupResult::maximumFrames);
    input.frames = integer(object, "frames", 1, AudioCleanupResult::maximumFrames);
    input.channels = static_cast<int>(integer(object, "channels", 1, 2));
    input.timing = *timing;
    // Each value may reach the maximum by itself, so the end of the track needs its own check: an
    // offset equal to the maximum with 1 frame passes both ranges and fails here.
    require(input.offsetFrames + input.frames <= AudioCleanupResult::maximumFrames);
    return input;
}

// --- AudioCleanupResult ---

JSValue AudioCleanupResult::json() const {
    JSValue::Array inputList;
    inputList.reserve(inputs.size());
    for (const AudioCleanupInput& input : inputs) inputList.push_back(input.json());
    JSObject object{{"schemaVersion", JSValue(1)},     {"id", JSValue(id)},
                    {"meetingId", JSValue(meetingId)}, {"createdAt", JSValue(createdAt)},
                    {"sampleRate", JSValue(48000)},    {"inputs", JSValue(std::move(inputList))}};
    // The outcome decides which keys follow: engine and output for a completed result, reason for
    // the other two. The key lists in parse mirror these sets, so a key added here must be added
    // there as well.
    if (const Completed* done = completed()) {
        object.set("status", JSValue("completed"));
        object.set("engine", done->engine.json());
        // The byte count is worked out from the frames rather than stored, so the two agree in
        // what is written. Source, file and channels are constants that parse compares against.
        object.set("output", JSValue::obj({{"source", JSValue("microphone")},
                                           {"file", JSValue("microphone.wav")},
                                           {"sha256", JSValue(done->sha256)},
                                           {"bytes", JSValue(wavBytes(done->frames))},
                                           {"frames", JSValue(done->frames)},
                                           {"channels", JSValue(1)}}));
    } else if (const Fallback* failed = fallback()) {
        object.set("status", JSValue("fallback"));
        object.set("reason", JSValue(failed->reason));
    } else {
        object.set("status", JSValue("not-needed"));
        object.set("reason", JSValue("single-source"));
    }
    return JSValue(std::move(object));
}

AudioCleanupResult AudioCleanupResult::parse(const JSValue* value) {
    // The status is read ahead of the strict key check, because it selects the key list to check
    // against. A null value or one that is no object gives no status and is refused by the next
    // rule.
    const JSValue* statusValue = value && value->object() ? (*value)["status"] : nullptr;
    const std::string* status = JSValue::stringOf(statusValue);
    require(status && (*status == "completed" || *status == "fallback" || *status == "not-needed"));
    const bool isCompleted = *status == "completed";
    const JSObject& object = isCompleted
                                 ? SpeakerSchemas::object(value, {"schemaVersion", "id", "meetingId", "createdAt",
                                                                  "sampleRate", "inputs", "status", "engine", "output"})
                                 : SpeakerSchemas::object(value, {"schemaVersion", "id", "meetingId", "createdAt",
                                                                  "sampleRate", "inputs", "status", "reason"});
    require(SpeakerSchemas::isInteger(object.get("schemaVersion"), 1, 1));
    require(SpeakerSchemas::isUUID(object.get("id")) && SpeakerSchemas::isUUID(object.get("meetingId")));
    const std::string* createdAt = object.stringMember("createdAt");
    require(createdAt && SpeakerSchemas::epochMs(*createdAt).has_value());
    require(SpeakerSchemas::isInteger(object.get("sampleRate"), 48000, 48000));
    const JSValue::Array* inputList = object.get("inputs")->array();
    if (inputList == nullptr || inputList->empty() || inputList->size() > 2) throw SpeakerDataError();

    AudioCleanupResult result;
    result.id = *object.stringMember("id");
    result.meetingId = *object.stringMember("meetingId");
    result.createdAt = *createdAt;
    for (const JSValue& element : *inputList) {
        AudioCleanupInput input = AudioCleanupInput::parse(&element);
        // Compares with the inputs accepted so far, so a repeated source is refused while the
        // order stays free.
        for (const AudioCleanupInput& earlier : result.inputs) require(earlier.source != input.source);
        result.inputs.push_back(std::move(input));
    }

    if (isCompleted) {
        AudioCleanupEngine engine = AudioCleanupEngine::parse(object.get("engine"));
        const JSObject& output =
            SpeakerSchemas::object(object.get("output"), {"source", "file", "sha256", "bytes", "frames", "channels"});
        require(JSValue::isText(output.get("source"), "microphone") &&
                JSValue::isText(output.get("file"), "microphone.wav"));
        require(isDigest(output, "sha256"));
        const std::int64_t bytes = integer(output, "bytes", 46, 4'294'967'295.0);
        const std::int64_t frames = integer(output, "frames", 1, maximumFrames);
        require(SpeakerSchemas::isInteger(output.get("channels"), 1, 1));
        // The stored size has to match the one computed from the frames, since Completed is given
        // no size and json() computes it again. A completed result also needs both tracks, so a
        // single input is refused.
        require(bytes == wavBytes(frames) && result.inputs.size() == 2);
        // The inputs may come in either order. With two of them and no repeated source, if the
        // first is not the microphone the second is, so no further search is needed.
        const AudioCleanupInput& microphone =
            result.inputs[0].source == "microphone" ? result.inputs[0] : result.inputs[1];
        // The output has to match the microphone track in length: an input of 96,000 frames calls
        // for an output of 96,000. A microphone track with two channels cannot belong to a
        // completed result.
        require(microphone.channels == 1 && microphone.frames == frames);
        result.outcome = Completed{std::move(engine), *output.stringMember("sha256"), frames};
    } else if (*status == "not-needed") {
        // This outcome demands exactly one input, whereas a fallback may list one or two.
        require(JSValue::isText(object.get("reason"), "single-source") && result.inputs.size() == 1);
        result.outcome = NotNeeded{};
    } else {
        const std::string* reason = object.stringMember("reason");
        static constexpr std::string_view reasons[] = {"engine-unqualified",
                                                       "engine-unavailable",
                                                       "unsupported-timing",
                                                       "processing-failed",
                                                       "storage-failed",
                                                       "cancelled",
                                                       "timeout"};
        bool known = false;
        // A missing reason leaves known false, so the rule below throws before reason is
        // dereferenced.
        for (std::string_view candidate : reasons) known = known || (reason && *reason == candidate);
        require(known);
        result.outcome = Fallback{*reason};
    }
    return result;
}

// Checks the changed copy by writing it to JSON and parsing that, so the rules of parse apply to
// it and a broken one throws. A result with one input cannot become Completed, and one with two
// cannot become NotNeeded. This object stays unchanged, and the parsed form is dropped because it
// serves as the check alone.
AudioCleanupResult AudioCleanupResult::with(Outcome newOutcome) const {
    AudioCleanupResult copy = *this;
    copy.outcome = std::move(newOutcome);
    const JSValue form = copy.json();
    (void)parse(&form);
    return copy;
}

}  // namespace orvane
