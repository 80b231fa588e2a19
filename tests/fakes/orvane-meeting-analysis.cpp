// A double of the on-device analysis companions and of the brief companion
// for tests, started as a real child. Tests copy it into a fixture folder as
// "orvane-meeting-categories", "orvane-meeting-topics", "orvane-meeting-chapters",
// "orvane-meeting-titles" or "orvane-meeting-briefs"; it takes its feature from
// its own file name.
// "--doctor" answers the feature's valid doctor reply; "--classify",
// "--analyze" and "--generate" read one request from standard input and answer
// a valid result built from it (categories "unclear"; topics one tag
// "discussion" on the first reference; chapters one chapter "Discussion" at
// the first reference; briefs one summary fact "Discussion" citing the first
// reference). As the titles companion it answers "--suggest": for "extract"
// the first six words of the first segment with that segment as evidence, for
// "synthesize" the first candidate with its reference. It reads all of standard input and writes nothing on
// standard error.
//
// The scenario (ORVANE_ANALYSIS_SCENARIO, else "<argv[0]>.json"):
//   "log": a file that gets one line per call: the argument, a space, the
//        input as read (the call's number is the count of lines before it)
//   "pauseAfterLogMs": N  the double pauses right after it logs the call,
//                         before anything else: a test that acts on seeing the
//                         call then meets whatever was done before the log
//   "calls": [action, ...] the action of each call by number, else
//   "default": the action of every other call
// An action holds any of
//   "members": {...}      members set on the reply (doctor reply or result)
//   "remove": ["key"]     members removed from the reply
//   "result": value       the reply is exactly this value
//   "status", "code", "message"   a "failed", "unavailable" or (titles)
//                         "abstained" result
//   "text": "..."         this text is the whole output (not JSON)
//   "invalidUTF8": true   the first "<INVALID>" in the output becomes byte FF
//   "bytes": N            the output padded with spaces to N bytes
//   "sleepMs": N          sleep before answering
//   "held": true          before answering, wait while the file "held" beside
//                         the double is there (the test removes it), at most
//                         two minutes
//   "ignoreTerm": true    SIGTERM is ignored
//   "sleepAfterMs": N     sleep after answering, before exiting
//   "exit": N             exit status after answering

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>

#include "CoreJS/JSValue.hpp"
#include "FakeTool.hpp"

namespace {

using orvane::JSObject;
using orvane::JSValue;

std::size_t lineCount(const std::string& path) {
    std::ifstream file(path);
    std::size_t count = 0;
    std::string line;
    while (std::getline(file, line)) ++count;
    return count;
}

const JSValue* member(const JSValue* value, std::string_view key) { return value != nullptr ? (*value)[key] : nullptr; }

double numberOr(const JSValue* value, double fallback) {
    return value != nullptr && value->number() ? *value->number() : fallback;
}

std::string textOr(const JSValue* value, std::string fallback) {
    return value != nullptr && value->string() != nullptr ? *value->string() : fallback;
}

// The log line and the pause after it are one step, so nothing the double
// does can come between them.
void logCall(const std::string& log, const std::string& line, double pauseMs) {
    if (log.empty()) return;
    std::ofstream(log, std::ios::app) << line << "\n";
    orvane::fake::sleepMs(pauseMs);
}

JSObject identity(const std::string& feature, const JSValue& request) {
    if (feature == "titles")
        return JSObject{{"schemaVersion", JSValue(1)},
                        {"task", JSValue("meeting-titles")},
                        {"providerId", JSValue("apple-foundation-models")},
                        {"processingLocation", JSValue("on-device")},
                        {"durationMs", JSValue(1)}};
    if (feature == "briefs")
        return JSObject{{"schemaVersion", JSValue(1)},
                        {"task", JSValue("meeting-briefs")},
                        {"providerId", JSValue("apple-foundation-models")},
                        {"processingLocation", JSValue("on-device")},
                        {"model", JSValue("system-language-model")},
                        {"durationMs", JSValue(1)}};
    if (feature == "categories")
        return JSObject{{"schemaVersion", JSValue(1)},
                        {"providerId", JSValue("apple-foundation-models")},
                        {"processingLocation", JSValue("on-device")},
                        {"durationMs", JSValue(1)}};
    if (feature == "topics")
        return JSObject{{"schemaVersion", JSValue(3)},
                        {"providerId", JSValue("apple-foundation-models")},
                        {"processingLocation", JSValue("on-device")},
                        {"useCase", JSValue("general")},
                        {"grounding", JSValue("source-passages")},
                        {"durationMs", JSValue(1)}};
    const JSValue* version = request["schemaVersion"];
    return JSObject{{"schemaVersion", version != nullptr ? *version : JSValue(1)},
                    {"task", JSValue("meeting-chapters")},
                    {"providerId", JSValue("apple-foundation-models")},
                    {"processingLocation", JSValue("on-device")},
                    {"useCase", JSValue("general")},
                    {"grounding", JSValue("source-boundaries")},
                    {"durationMs", JSValue(1)}};
}

JSObject doctor(const std::string& feature) {
    if (feature == "categories")
        return JSObject{{"schemaVersion", JSValue(1)},
                        {"providerId", JSValue("apple-foundation-models")},
                        {"processingLocation", JSValue("on-device")},
                        {"durationMs", JSValue(1)},
                        {"status", JSValue("available")},
                        {"promptVersion", JSValue("meeting-categories-v1")},
                        {"maximumRequestBytes", JSValue(4000)},
                        {"maximumResponseTokens", JSValue(256)},
                        {"modelVersion", JSValue()}};
    JSObject reply = identity(feature, JSValue(JSObject{}));
    reply.set("status", JSValue("available"));
    if (feature == "briefs") {
        reply.set("promptVersion", JSValue("apple-meeting-brief-v2"));
        reply.set("modelVersion", JSValue());
        reply.set("contextWindowTokens", JSValue(4096));
        reply.set("maximumPromptBytes", JSValue(1500));
        reply.set("maximumResponseTokens", JSValue(768));
        return reply;
    }
    if (feature == "topics") {
        reply.set("promptVersion", JSValue("meeting-topics-passages-v3.1"));
        reply.set("maximumResponseTokens", JSValue(512));
    } else {
        reply.set("promptVersion", JSValue("meeting-chapters-continuity-v2"));
        reply.set("supportedRequestSchemas", JSValue(JSValue::Array{JSValue(1), JSValue(2)}));
        reply.set("maximumResponseTokens", JSValue(640));
    }
    reply.set("maximumRequestBytes", JSValue(4000));
    reply.set("modelVersion", JSValue());
    return reply;
}

JSObject completed(const std::string& feature, const JSValue& request) {
    JSObject result = identity(feature, request);
    result.set("status", JSValue("completed"));
    const JSValue* segments = request["segments"];
    const JSValue* first = segments != nullptr && segments->array() != nullptr && !segments->array()->empty()
                               ? segments->array()->front()["reference"]
                               : nullptr;
    const JSValue reference = first != nullptr ? *first : JSValue("s0");
    if (feature == "titles") {
        const JSValue* text = segments != nullptr && segments->array() != nullptr && !segments->array()->empty()
                                  ? segments->array()->front()["text"]
                                  : nullptr;
        std::string title = textOr(text, "Meeting");
        const JSValue* phase = request["phase"];
        if (phase == nullptr || phase->string() == nullptr || *phase->string() != "synthesize") {
            // The first six words.
            std::string words;
            int count = 0;
            std::size_t at = 0;
            while (at < title.size() && count < 6) {
                while (at < title.size() && title[at] == ' ') ++at;
                const std::size_t end = std::min(title.find(' ', at), title.size());
                if (end > at) {
                    if (!words.empty()) words += ' ';
                    words += title.substr(at, end - at);
                    ++count;
                }
                at = end;
            }
            title = words;
        }
        result.set("title", JSValue(title));
        result.set("evidenceReferences", JSValue(JSValue::Array{reference}));
        return result;
    }
    if (feature == "briefs") {
        const JSValue* ids = request["references"];
        const JSValue cited =
            ids != nullptr && ids->array() != nullptr && !ids->array()->empty() ? ids->array()->front() : JSValue("S1");
        const JSValue fact(JSObject{{"text", JSValue("Discussion")}, {"references", JSValue(JSValue::Array{cited})}});
        result.set("extraction", JSValue(JSObject{{"schemaVersion", JSValue(1)},
                                                  {"summary", JSValue(JSValue::Array{fact})},
                                                  {"decisions", JSValue(JSValue::Array{})},
                                                  {"actionItems", JSValue(JSValue::Array{})},
                                                  {"openQuestions", JSValue(JSValue::Array{})}}));
        return result;
    }
    if (feature == "categories") {
        result.set("category", JSValue("unclear"));
        result.set("evidenceReferences", JSValue(JSValue::Array{}));
    } else if (feature == "topics") {
        result.set("isSubstantive", JSValue(true));
        result.set("tags",
                   JSValue(JSValue::Array{JSValue(JSObject{{"label", JSValue("discussion")},
                                                           {"references", JSValue(JSValue::Array{reference})}})}));
    } else {
        result.set("isSubstantive", JSValue(true));
        result.set("chapters", JSValue(JSValue::Array{JSValue(
                                   JSObject{{"heading", JSValue("Discussion")}, {"startReference", reference}})}));
        const JSValue* version = request["schemaVersion"];
        if (version != nullptr && version->number() == std::optional<double>(2))
            result.set("continuesPrevious", JSValue(false));
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argv[0];
    const std::string name = self.substr(self.find_last_of('/') + 1);
    const std::string feature = name.find("categories") != std::string::npos ? "categories"
                                : name.find("topics") != std::string::npos   ? "topics"
                                : name.find("briefs") != std::string::npos   ? "briefs"
                                : name.find("titles") != std::string::npos   ? "titles"
                                                                             : "chapters";
    JSValue scenario(JSObject{});
    try {
        scenario = JSValue::parse(orvane::fake::loadScenario("ORVANE_ANALYSIS_SCENARIO", argv[0]).serialized());
    } catch (...) {
    }
    const std::string argument = argc > 1 ? argv[1] : "";
    const std::string input = orvane::fake::readAllInput();

    const std::string log = textOr(scenario["log"], "");
    const std::size_t call = log.empty() ? 0 : lineCount(log);
    const JSValue* calls = scenario["calls"];
    const JSValue* action = calls != nullptr && calls->array() != nullptr && call < calls->array()->size()
                                ? &(*calls->array())[call]
                                : scenario["default"];

    // Before the call is logged: a test that saw the call may terminate the
    // double at once, and a signal in between would end it early.
    if (member(action, "ignoreTerm") != nullptr) std::signal(SIGTERM, SIG_IGN);
    logCall(log, argument + " " + input, numberOr(member(action, "pauseAfterLogMs"), 0));
    orvane::fake::sleepMs(numberOr(member(action, "sleepMs"), 0));
    if (member(action, "held") != nullptr) {
        const std::string own = orvane::fake::ownPath();
        const std::string hold = own.substr(0, own.find_last_of('/') + 1) + "held";
        for (int waited = 0; ::access(hold.c_str(), F_OK) == 0 && waited < 120'000; waited += 5)
            orvane::fake::sleepMs(5);
    }

    JSValue request;
    try {
        request = JSValue::parse(input);
    } catch (...) {
        request = JSValue(JSObject{});
    }
    JSObject reply;
    if (argument == "--doctor") {
        reply = doctor(feature);
    } else if (const JSValue* status = member(action, "status")) {
        reply = identity(feature, request);
        reply.set("status", *status);
        const bool abstained = status->string() != nullptr && *status->string() == "abstained";
        reply.set("code",
                  JSValue(textOr(member(action, "code"), abstained ? "insufficient_evidence" : "generation_failed")));
        if (abstained) reply.set("evidenceReferences", JSValue(JSValue::Array{}));
        if (const JSValue* message = member(action, "message")) reply.set("message", *message);
    } else {
        reply = completed(feature, request);
    }
    if (const JSValue* members = member(action, "members"); members != nullptr && members->object() != nullptr)
        for (auto [key, value] : members->object()->entries()) reply.set(key, value);
    if (const JSValue* removed = member(action, "remove"); removed != nullptr && removed->array() != nullptr)
        for (const JSValue& key : *removed->array())
            if (key.string() != nullptr) reply.set(*key.string(), std::nullopt);

    std::string output = JSValue(std::move(reply)).compact();
    if (const JSValue* result = member(action, "result")) output = result->compact();
    if (const JSValue* text = member(action, "text")) output = textOr(text, "");
    if (member(action, "invalidUTF8") != nullptr) {
        const auto at = output.find("<INVALID>");
        if (at != std::string::npos) output.replace(at, 9, "\xFF");
    }
    const double bytes = numberOr(member(action, "bytes"), 0);
    if (static_cast<double>(output.size()) < bytes) output.append(static_cast<std::size_t>(bytes) - output.size(), ' ');
    orvane::fake::writeOut(output);
    orvane::fake::sleepMs(numberOr(member(action, "sleepAfterMs"), 0));
    return static_cast<int>(numberOr(member(action, "exit"), 0));
}
