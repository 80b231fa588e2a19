// Double of a speaker diarization helper, speaking both helper contracts:
//   orvane-fake-diarizer --models=<dir> --audio=<wav> [--preserve-short-overlap]
//   orvane-fake-diarizer probe
// The default runtime gives its helper no environment to speak of, so a run
// reads its scenario from "<models folder>/scenario.json" and a probe from
// "<its own path>.json". Each appends one JSON line to the scenario's "log":
// arguments, environment, working folder and, for a run, the input WAV's
// header fields and frame count.
//
// Run scenario: "segments" (array printed as is, or with "withinAudio" true
// kept to the input WAV as a helper keeps to what it analyses: an end past
// the audio is cut there, a segment starting at or after it is left out),
// "requestedCompute",
// "processingMs", "peakMemoryBytes", "actualCompute", "extraKey" (true adds a
// seventh key), "stdout" (printed instead of the document), "invalidUTF8"
// (true prints a lone 0xFF byte), "outputBytes" (that many bytes of "x"
// instead of the document), and the shared "ignoreTerm", "sleep" and "exit".
// Probe scenario: "probe" (any JSON value printed compactly) or "stdout",
// with the same faults.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "FakeTool.hpp"

using namespace orvane;
using namespace orvane::fake;

namespace {

JSONValue loadFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) return JSONValue(JSONValue::Object{});
    std::stringstream text;
    text << file.rdbuf();
    try {
        return JSONValue::parse(text.str());
    } catch (...) {
        return JSONValue(JSONValue::Object{});
    }
}

std::uint32_t le(const unsigned char* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

// Only the header is read: a helper that answers at once must not spend the
// run reading hours of audio it does not analyse.
JSONValue waveFacts(const std::string& path) {
    JSONValue::Object facts;
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = file ? static_cast<std::streamoff>(file.tellg()) : 0;
    std::string bytes(static_cast<std::size_t>(std::min<std::streamoff>(size, 44)), '\0');
    file.seekg(0);
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    facts["fileBytes"] = JSONValue(static_cast<double>(size));
    if (size >= 44 && file.gcount() == 44) {
        const auto* header = reinterpret_cast<const unsigned char*>(bytes.data());
        facts["riff"] = JSONValue(bytes.substr(0, 4) + bytes.substr(8, 8) + bytes.substr(36, 4));
        facts["format"] = JSONValue(static_cast<double>(le(header + 20, 2)));
        facts["channels"] = JSONValue(static_cast<double>(le(header + 22, 2)));
        facts["sampleRate"] = JSONValue(static_cast<double>(le(header + 24, 4)));
        facts["bitsPerSample"] = JSONValue(static_cast<double>(le(header + 34, 2)));
        facts["dataBytes"] = JSONValue(static_cast<double>(le(header + 40, 4)));
        facts["frames"] = JSONValue(static_cast<double>((size - 44) / 2));
    }
    return JSONValue(facts);
}

// The segments ending by the end of the audio, `seconds` long.
JSONValue withinAudio(const JSONValue& segments, double seconds) {
    JSONValue::Array kept;
    for (const JSONValue& segment : segments.array() ? *segments.array() : JSONValue::Array{}) {
        const double start = numberOr(member(&segment, "startSeconds"), 0);
        if (start >= seconds) continue;
        JSONValue::Object cut = segment.object() ? *segment.object() : JSONValue::Object{};
        if (numberOr(member(&segment, "endSeconds"), 0) > seconds) cut["endSeconds"] = JSONValue(seconds);
        kept.emplace_back(std::move(cut));
    }
    return JSONValue(std::move(kept));
}

void printOutput(const JSONValue& scenario, const JSONValue& fallback) {
    if (const JSONValue* text = member(&scenario, "stdout"); text != nullptr && text->string() != nullptr) {
        writeOut(*text->string());
    } else if (flag(member(&scenario, "invalidUTF8"))) {
        writeOut("{\"schemaVersion\":\"\xFF\"}");
    } else if (const double bytes = numberOr(member(&scenario, "outputBytes"), -1); bytes >= 0) {
        writeOut(std::string(static_cast<std::size_t>(bytes), 'x'));
    } else {
        writeOut(fallback.serialized());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "probe") {
        const JSONValue scenario = loadFile(ownPath() + ".json");
        prepareFaults(&scenario);
        logRun(scenario, argc, argv, "");
        delay(&scenario);
        const JSONValue* probe = member(&scenario, "probe");
        printOutput(scenario, probe ? *probe : JSONValue(nullptr));
        finish(&scenario, 0);
    }
    std::string models;
    std::string audio;
    bool preserve = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.rfind("--models=", 0) == 0)
            models = argument.substr(9);
        else if (argument.rfind("--audio=", 0) == 0)
            audio = argument.substr(8);
        else if (argument == "--preserve-short-overlap")
            preserve = true;
        else
            return 64;
    }
    if (models.empty() || audio.empty()) return 64;
    const JSONValue scenario = loadFile(models + "/scenario.json");
    prepareFaults(&scenario);
    const JSONValue wave = waveFacts(audio);
    logRun(scenario, argc, argv, "", {{"wave", wave}, {"preserve", JSONValue(preserve)}});
    delay(&scenario);
    JSONValue::Object document;
    document["schemaVersion"] = JSONValue(1.0);
    const JSONValue* segments = member(&scenario, "segments");
    document["segments"] = segments ? *segments : JSONValue(JSONValue::Array{});
    if (flag(member(&scenario, "withinAudio"))) {
        const double rate = numberOr(member(&wave, "sampleRate"), 0);
        document["segments"] =
            withinAudio(document["segments"], rate > 0 ? numberOr(member(&wave, "frames"), 0) / rate : 0);
    }
    document["processingMs"] = JSONValue(numberOr(member(&scenario, "processingMs"), 5));
    const JSONValue* peak = member(&scenario, "peakMemoryBytes");
    document["peakMemoryBytes"] = peak ? *peak : JSONValue(nullptr);
    document["requestedCompute"] = JSONValue(textOr(member(&scenario, "requestedCompute"), "coreml-all;fbank-cpuOnly"));
    const JSONValue* actual = member(&scenario, "actualCompute");
    document["actualCompute"] = actual ? *actual : JSONValue(nullptr);
    if (flag(member(&scenario, "extraKey"))) document["extra"] = JSONValue(true);
    printOutput(scenario, JSONValue(document));
    finish(&scenario, 0);
}
