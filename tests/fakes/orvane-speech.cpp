// A double of the speech companion for tests, started as a real child. It
// reads a scenario (ORVANE_SPEECH_SCENARIO, else "<argv[0]>.json") and
// appends to the scenario's "log" its process id, its arguments and every
// input line (audio lines as "audio <source> <rate> <channels> <startMs> <bytes>").
//
// "run --locale L" runs the scenario's "run" steps (default: ready, serve):
//   {"ready": {}}                     the "ready" line
//   {"serve": {"segments": [...], "sourceErrors": [{"source", "atMs", "pauseMs"}]}}
//        reads audio; a segment goes out once the audio received for its
//        source reaches its "endMs", a source error once it reaches "atMs";
//        on {"type":"stop"} the segments not yet sent go out as final, then
//        "stopped", and the double exits 0
//   {"line": <JSON>}  {"raw": "text"}  {"sleepMs": N}  {"exit": N}
//   {"awaitStop": {}}  reads input until the stop line
//   {"stall": {}}      reads nothing and sleeps until killed
// "probe" and "prepare" run the steps of the scenario's member of that name
// (default: one "ready" availability for the requested locale):
//   {"availability": {members to override}}  {"progress": [completed, total]}
//   {"line"}, {"raw"}, {"sleepMs"}, {"exit"}

#include "FakeCompanion.hpp"

#include <map>

namespace {

using orvane::JSONValue;
using namespace orvane::fake;

struct SpeechState {
    const FakeLog& log;
    LineInput input;
    std::map<std::string, double> receivedMs;
    bool stopReceived = false;

    // Takes one input line; false at end of input or time-out.
    bool take(int timeoutMs) {
        auto line = input.next(timeoutMs);
        if (!line) return false;
        if (*line == R"({"type":"stop"})") {
            log.line("stdin " + *line);
            stopReceived = true;
            return true;
        }
        JSONValue message;
        try {
            message = JSONValue::parse(*line);
        } catch (...) {
            log.line("stdin " + *line);
            return true;
        }
        if (textOr(member(&message, "type"), "") != "audio") {
            log.line("stdin " + *line);
            return true;
        }
        const std::string source = textOr(member(&message, "source"), "");
        const double rate = numberOr(member(&message, "sampleRate"), 1);
        const double channels = numberOr(member(&message, "channels"), 1);
        const auto bytes = unbase64(textOr(member(&message, "data"), "")).size();
        std::string startText;
        const auto at = line->find("\"startMs\":");
        if (at != std::string::npos) {
            const auto from = at + 10;
            startText = line->substr(from, line->find(',', from) - from);
        }
        log.line("audio " + source + " " + std::to_string(static_cast<long>(rate)) + " " +
                 std::to_string(static_cast<long>(channels)) + " " + startText + " " + std::to_string(bytes));
        const double endMs =
            numberOr(member(&message, "startMs"), 0) + static_cast<double>(bytes) / (channels * 2) * 1000.0 / rate;
        auto& received = receivedMs[source];
        received = std::max(received, endMs);
        return true;
    }
};

void serve(SpeechState& state, const JSONValue* spec) {
    std::vector<JSONValue> pending;
    if (const JSONValue* segments = member(spec, "segments"); segments != nullptr && segments->array() != nullptr) {
        pending = *segments->array();
    }
    std::vector<JSONValue> sourceErrors;
    if (const JSONValue* errors = member(spec, "sourceErrors"); errors != nullptr && errors->array() != nullptr) {
        sourceErrors = *errors->array();
    }
    while (!state.stopReceived) {
        if (!state.take(-1)) return;
        for (auto it = sourceErrors.begin(); it != sourceErrors.end();) {
            const std::string source = textOr(member(&*it, "source"), "");
            if (state.receivedMs[source] >= numberOr(member(&*it, "atMs"), 0)) {
                writeLine(JSONValue(
                    JSONValue::Object{{"type", "source-error"}, {"source", source}, {"code", "recognition-failed"}}));
                sleepMs(numberOr(member(&*it, "pauseMs"), 0));
                it = sourceErrors.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = pending.begin(); it != pending.end();) {
            const std::string source = textOr(member(&*it, "source"), "");
            if (state.receivedMs[source] >= numberOr(member(&*it, "endMs"), 0)) {
                JSONValue::Object line{{"type", "segment"}};
                for (const auto& [key, value] : *it->object()) line[key] = value;
                writeLine(JSONValue(std::move(line)));
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const JSONValue& segment : pending) {
        JSONValue::Object line{{"type", "segment"}};
        for (const auto& [key, value] : *segment.object()) line[key] = value;
        line["isFinal"] = JSONValue(true);
        writeLine(JSONValue(std::move(line)));
    }
    writeLine(JSONValue(JSONValue::Object{{"type", "stopped"}}));
    std::_Exit(0);
}

int runSteps(const JSONValue* steps, SpeechState& state, const std::string& locale) {
    for (const JSONValue& step : *steps->array()) {
        const auto* object = step.object();
        if (object == nullptr || object->empty()) continue;
        const std::string& name = object->begin()->first;
        const JSONValue* spec = &object->begin()->second;
        if (name == "ready") {
            writeLine(JSONValue(JSONValue::Object{{"type", "ready"}}));
        } else if (name == "serve") {
            serve(state, spec);
        } else if (name == "line") {
            writeLine(*spec);
        } else if (name == "raw") {
            writeOut(textOr(spec, ""));
        } else if (name == "sleepMs") {
            sleepMs(numberOr(spec, 0));
        } else if (name == "exit") {
            return static_cast<int>(numberOr(spec, 0));
        } else if (name == "awaitStop") {
            while (!state.stopReceived && state.take(-1)) {
            }
        } else if (name == "stall") {
            for (;;) sleepMs(1000);
        } else if (name == "availability") {
            JSONValue::Object line{{"type", "availability"},
                                   {"providerId", "apple-speech"},
                                   {"status", "ready"},
                                   {"locale", locale},
                                   {"local", JSONValue(true)}};
            if (spec->object() != nullptr) {
                for (const auto& [key, value] : *spec->object()) line[key] = value;
            }
            writeLine(JSONValue(std::move(line)));
        } else if (name == "progress") {
            const auto* pair = spec->array();
            writeLine(JSONValue(JSONValue::Object{{"type", "progress"},
                                                  {"completedUnits", pair != nullptr ? (*pair)[0] : JSONValue(0)},
                                                  {"totalUnits", pair != nullptr ? (*pair)[1] : JSONValue(1)}}));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const JSONValue scenario = loadScenario("ORVANE_SPEECH_SCENARIO", argv[0]);
    const FakeLog log(scenario);
    log.line("pid " + std::to_string(::getpid()));
    std::string arguments;
    std::string locale;
    for (int index = 1; index < argc; ++index) {
        arguments += (index > 1 ? " " : "") + std::string(argv[index]);
        if (std::string(argv[index]) == "--locale" && index + 1 < argc) locale = argv[index + 1];
    }
    log.line("args " + arguments);
    const std::string mode = argc > 1 ? argv[1] : "";
    SpeechState state{log, {}, {}};
    if (mode == "run") {
        const JSONValue defaults = JSONValue::parse(R"([{"ready": {}}, {"serve": {}}])");
        const JSONValue* steps = member(member(&scenario, "run"), "steps");
        return runSteps(steps != nullptr && steps->array() != nullptr ? steps : &defaults, state, locale);
    }
    if (mode == "probe" || mode == "prepare") {
        const JSONValue defaults = JSONValue::parse(R"([{"availability": {}}])");
        const JSONValue* steps = member(member(&scenario, mode), "steps");
        return runSteps(steps != nullptr && steps->array() != nullptr ? steps : &defaults, state, locale);
    }
    return 64;
}
