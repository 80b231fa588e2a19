// A double of the capture companion for tests, started as a real child.
// It reads a scenario (ORVANE_CAPTURE_SCENARIO, else "<argv[0]>.json") and
// appends to the scenario's "log" its process id, its arguments and every
// input line.
//
// "record" runs the scenario's "record" steps in order (default: started,
// stream until "stop", stopped), then exits 0:
//   {"started": {"sampleRate", "channels", "captureStartedAtMs"}}  (defaults 48000, 2, now)
//   {"audio": {"frames", "startFrame", "peak", "data"}}   a tone at the next frame unless overridden
//   {"silence": {"frames", "startFrame"}}
//   {"line": <any JSON>}  written as one line;  {"raw": "text"}  written as it stands
//   {"stream": {"chunkFrames", "realtime", "silenceEvery", "idleEvery"}}
//        contiguous audio (and silence) chunks until the input line "stop"
//   {"awaitStop": {"idleEveryMs"}}  waits for "stop", sending "healthy-idle" meanwhile if asked
//   {"idleForever": {"everyMs"}}    "healthy-idle" until killed, whatever arrives
//   {"stopped": {"totalFrames"}}    the frames sent so far unless overridden, also logged
//   {"awaitFile": "path"}  waits until that file exists (or the input ends)
//   {"sleepMs": N}   {"exit": N}
// "list", "meeting-metadata" and "observation-capabilities" answer with the
// scenario's member of that name: {"output": <JSON>} or {"text": "..."},
// {"fillBytes": N}, {"sleepMs": N}, {"exit": N}.

#include "FakeCompanion.hpp"

#include <ctime>

namespace {

using orvane::JSONValue;
using namespace orvane::fake;

struct CaptureState {
    const FakeLog& log;
    LineInput input;
    int rate = 48000;
    int channels = 2;
    std::int64_t frames = 0;
    bool stopReceived = false;

    // Takes the input lines that arrive within the time-out (0: only those waiting).
    void pollInput(int timeoutMs) {
        while (auto line = input.next(timeoutMs)) {
            log.line("stdin " + *line);
            if (*line == "stop") stopReceived = true;
            timeoutMs = 0;
        }
    }
};

std::int64_t nowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void sendAudio(CaptureState& state, const JSONValue* spec) {
    auto frames = static_cast<std::int64_t>(numberOr(member(spec, "frames"), 480));
    const auto start =
        static_cast<std::int64_t>(numberOr(member(spec, "startFrame"), static_cast<double>(state.frames)));
    JSONValue::Object message{{"type", "audio"}, {"startFrame", JSONValue(start)}};
    if (const JSONValue* data = member(spec, "data")) {
        message["data"] = *data;
        if (member(spec, "frames") == nullptr) {
            frames = static_cast<std::int64_t>(unbase64(textOr(data, "")).size()) / (state.channels * 2);
        }
    } else {
        message["data"] = JSONValue(base64(tone(start, frames, state.rate, state.channels)));
    }
    message["peak"] = member(spec, "peak") != nullptr ? *member(spec, "peak") : JSONValue(0.25);
    writeLine(JSONValue(std::move(message)));
    state.frames = start + frames;
}

void sendSilence(CaptureState& state, const JSONValue* spec) {
    const auto frames = static_cast<std::int64_t>(numberOr(member(spec, "frames"), 480));
    const auto start =
        static_cast<std::int64_t>(numberOr(member(spec, "startFrame"), static_cast<double>(state.frames)));
    writeLine(JSONValue(
        JSONValue::Object{{"type", "silence"}, {"startFrame", JSONValue(start)}, {"frames", JSONValue(frames)}}));
    state.frames = start + frames;
}

void stream(CaptureState& state, const JSONValue* spec) {
    const auto chunkFrames = static_cast<std::int64_t>(numberOr(member(spec, "chunkFrames"), 480));
    const bool realtime = flag(member(spec, "realtime"));
    const auto silenceEvery = static_cast<long>(numberOr(member(spec, "silenceEvery"), 0));
    const auto idleEvery = static_cast<long>(numberOr(member(spec, "idleEvery"), 0));
    const JSONValue chunk(JSONValue::Object{{"frames", JSONValue(chunkFrames)}});
    for (long index = 0; !state.stopReceived; ++index) {
        if (idleEvery > 0 && index % idleEvery == 0) writeLine(JSONValue(JSONValue::Object{{"type", "healthy-idle"}}));
        if (silenceEvery > 0 && index % silenceEvery == silenceEvery - 1) {
            sendSilence(state, &chunk);
        } else {
            sendAudio(state, &chunk);
        }
        state.pollInput(realtime ? static_cast<int>(chunkFrames * 1000 / state.rate) : 0);
        if (state.input.ended()) break;
    }
}

int record(const JSONValue& scenario, const FakeLog& log) {
    CaptureState state{log, {}};
    const JSONValue* steps = member(member(&scenario, "record"), "steps");
    const JSONValue defaults = JSONValue::parse(R"([{"started": {}}, {"stream": {}}, {"stopped": {}}])");
    if (steps == nullptr || steps->array() == nullptr) steps = &defaults;
    for (const JSONValue& step : *steps->array()) {
        const auto* object = step.object();
        if (object == nullptr || object->empty()) continue;
        const std::string& name = object->begin()->first;
        const JSONValue* spec = &object->begin()->second;
        if (name == "started") {
            state.rate = static_cast<int>(numberOr(member(spec, "sampleRate"), 48000));
            state.channels = static_cast<int>(numberOr(member(spec, "channels"), 2));
            writeLine(JSONValue(JSONValue::Object{
                {"type", "started"},
                {"captureStartedAtMs",
                 JSONValue(numberOr(member(spec, "captureStartedAtMs"), static_cast<double>(nowMs())))},
                {"sampleRate", JSONValue(state.rate)},
                {"channels", JSONValue(state.channels)}}));
        } else if (name == "audio") {
            sendAudio(state, spec);
        } else if (name == "silence") {
            sendSilence(state, spec);
        } else if (name == "line") {
            writeLine(*spec);
        } else if (name == "raw") {
            writeOut(textOr(spec, ""));
        } else if (name == "stream") {
            stream(state, spec);
        } else if (name == "awaitStop") {
            const int every = static_cast<int>(numberOr(member(spec, "idleEveryMs"), -1));
            while (!state.stopReceived && !state.input.ended()) {
                state.pollInput(every);
                if (every >= 0 && !state.stopReceived) {
                    writeLine(JSONValue(JSONValue::Object{{"type", "healthy-idle"}}));
                }
            }
        } else if (name == "idleForever") {
            const int every = static_cast<int>(numberOr(member(spec, "everyMs"), 200));
            for (;;) {
                writeLine(JSONValue(JSONValue::Object{{"type", "healthy-idle"}}));
                state.pollInput(every);
                if (state.input.ended()) sleepMs(every);
            }
        } else if (name == "stopped") {
            const double total = numberOr(member(spec, "totalFrames"), static_cast<double>(state.frames));
            log.line("stopped " + std::to_string(static_cast<long long>(total)));
            writeLine(JSONValue(JSONValue::Object{{"type", "stopped"}, {"totalFrames", JSONValue(total)}}));
        } else if (name == "awaitFile") {
            // The test says when: a step that waits on it rather than on a time.
            const std::string path = textOr(spec, "");
            while (::access(path.c_str(), F_OK) != 0 && !state.input.ended()) state.pollInput(10);
        } else if (name == "sleepMs") {
            sleepMs(numberOr(spec, 0));
        } else if (name == "exit") {
            state.pollInput(0);
            return static_cast<int>(numberOr(spec, 0));
        }
    }
    state.pollInput(0);
    return 0;
}

int query(const JSONValue* spec) {
    sleepMs(numberOr(member(spec, "sleepMs"), 0));
    if (const JSONValue* output = member(spec, "output")) writeLine(*output);
    if (const JSONValue* text = member(spec, "text")) writeOut(textOr(text, ""));
    if (const auto fill = static_cast<std::size_t>(numberOr(member(spec, "fillBytes"), 0)))
        writeOut(std::string(fill, 'x'));
    return static_cast<int>(numberOr(member(spec, "exit"), 0));
}

}  // namespace

int main(int argc, char** argv) {
    const JSONValue scenario = loadScenario("ORVANE_CAPTURE_SCENARIO", argv[0]);
    const FakeLog log(scenario);
    log.line("pid " + std::to_string(::getpid()));
    std::string arguments;
    for (int index = 1; index < argc; ++index) arguments += (index > 1 ? " " : "") + std::string(argv[index]);
    log.line("args " + arguments);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "record") return record(scenario, log);
    if (mode == "list" || mode == "meeting-metadata" || mode == "observation-capabilities") {
        return query(member(&scenario, mode));
    }
    return 64;
}
