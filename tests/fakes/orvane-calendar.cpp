// A double of the calendar companion for tests, started as a real child. It
// reads one command line, answers one reply object and exits 0, as a
// well-behaved companion does. The scenario (ORVANE_CALENDAR_SCENARIO, else
// "<argv[0]>.json"):
//   "log": a file that gets "pid <pid>" and "command <line>" for every run
//   "access": the access text (default "full-access")
//   "calendars": [{"id", "title"}]
//   "events": occurrence objects; "list-occurrences" answers those of the
//        requested calendars that overlap the range, in scenario order
//   "faults": {"<command>": {...}}, any of
//        "delayMs": N          sleep before answering
//        "exit": N             exit with N after answering
//        "signal": N           die by signal N without answering
//        "oversize": true      pad the reply with spaces past 8 MiB
//        "error": "reason"     answer {"schemaVersion":1,"status":"error","reason"}
//        "raw": "text"         answer exactly this text (malformed replies)
//        "members": {...}      members set on the reply (off-schema replies)
//        "allEvents": true     answer every event, whatever calendars and range
//        "keyWithoutLink": true  the first event answered loses its link
// The double writes nothing on standard error.

#include "FakeCompanion.hpp"

#include <csignal>
#include <iostream>

namespace {

using orvane::JSONValue;
using namespace orvane::fake;

bool overlaps(const JSONValue& event, const JSONValue& command) {
    double start = numberOr(member(&command, "startMs"), 0);
    double end = numberOr(member(&command, "endMs"), 0);
    return numberOr(member(&event, "endMs"), 0) > start && numberOr(member(&event, "startMs"), 0) < end;
}

bool requested(const JSONValue& event, const JSONValue& command) {
    const JSONValue* ids = member(&command, "calendarIds");
    if (ids == nullptr || ids->array() == nullptr) return false;
    const std::string calendar = textOr(member(&event, "calendarId"), "");
    for (const auto& id : *ids->array())
        if (id.string() != nullptr && *id.string() == calendar) return true;
    return false;
}

}  // namespace

int main(int, char** argv) {
    const JSONValue scenario = loadScenario("ORVANE_CALENDAR_SCENARIO", argv[0]);
    const FakeLog log(scenario);
    log.line("pid " + std::to_string(::getpid()));

    std::string line;
    std::getline(std::cin, line);
    log.line("command " + line);
    JSONValue command;
    try {
        command = JSONValue::parse(line);
    } catch (...) {
        command = JSONValue(JSONValue::Object{});
    }
    const std::string name = textOr(member(&command, "command"), "");
    const JSONValue* faults = member(&scenario, "faults");
    const JSONValue* fault = member(faults, name);

    sleepMs(numberOr(member(fault, "delayMs"), 0));
    if (const JSONValue* signal = member(fault, "signal")) {
        std::raise(static_cast<int>(numberOr(signal, SIGKILL)));
        return 70;
    }

    JSONValue::Object reply{{"schemaVersion", JSONValue(1.0)}, {"status", JSONValue(std::string("ok"))}};
    const std::string access = textOr(member(&scenario, "access"), "full-access");
    const JSONValue* calendars = member(&scenario, "calendars");
    const JSONValue noCalendars(JSONValue::Array{});
    if (name == "get-access" || name == "request-full-access") {
        reply["access"] = JSONValue(access);
    } else if (name == "list-calendars") {
        reply["calendars"] = calendars != nullptr ? *calendars : noCalendars;
    } else if (name == "access-and-calendars") {
        reply["access"] = JSONValue(access);
        if (access == "full-access") reply["calendars"] = calendars != nullptr ? *calendars : noCalendars;
    } else if (name == "list-occurrences") {
        JSONValue::Array answered;
        const JSONValue* events = member(&scenario, "events");
        if (events != nullptr && events->array() != nullptr) {
            for (const auto& event : *events->array())
                if (flag(member(fault, "allEvents")) || (requested(event, command) && overlaps(event, command)))
                    answered.push_back(event);
        }
        if (flag(member(fault, "keyWithoutLink")) && !answered.empty() && answered.front().object() != nullptr) {
            JSONValue::Object first = *answered.front().object();
            first["joinUrl"] = JSONValue();
            if (member(&answered.front(), "meetingKey") == nullptr ||
                member(&answered.front(), "meetingKey")->string() == nullptr)
                first["meetingKey"] = JSONValue(std::string("zoom:123456"));
            answered.front() = JSONValue(std::move(first));
        }
        reply["occurrences"] = JSONValue(std::move(answered));
    } else {
        reply = {{"schemaVersion", JSONValue(1.0)},
                 {"status", JSONValue(std::string("error"))},
                 {"reason", JSONValue(std::string("invalid-request"))}};
    }
    if (const JSONValue* error = member(fault, "error")) {
        reply = {{"schemaVersion", JSONValue(1.0)}, {"status", JSONValue(std::string("error"))}, {"reason", *error}};
    }
    if (const JSONValue* members = member(fault, "members"); members != nullptr && members->object() != nullptr) {
        for (const auto& [key, value] : *members->object()) reply[key] = value;
    }

    std::string text = JSONValue(std::move(reply)).serialized();
    if (const JSONValue* raw = member(fault, "raw")) text = textOr(raw, "");
    if (flag(member(fault, "oversize")))
        text.append(8'388'608 + 1 - std::min<std::size_t>(text.size(), 8'388'608), ' ');
    writeOut(text);
    return static_cast<int>(numberOr(member(fault, "exit"), 0));
}
