// A double of the Claude Code CLI, speaking its version, sign-in status,
// sign-in and stream-json brief runs. The scenario holds one object per mode
// ("version", "status", "login", "brief") with the faults of FakeTool.hpp;
// "state" names the file holding "in" while the tool is signed in, and
// "authMethod" the sign-in method its status reports.

#include <algorithm>

#include "FakeTool.hpp"

namespace {

using orvane::JSONValue;
using namespace orvane::fake;

// Takes the first whitespace-delimited word of the state file, so a trailing line feed after "in"
// does not matter. A missing or empty file leaves the word empty and counts as signed out.
bool signedIn(const JSONValue& scenario) {
    std::ifstream file(textOr(member(&scenario, "state"), ""));
    std::string text;
    file >> text;
    return text == "in";
}

// Finds the earliest "S" directly followed by 1 to 9 and keeps at most five digits: "S1234567"
// gives "S12345", and "S0" is passed over. What precedes the "S" is not checked, so "XS12" gives
// "S12". Input with no match yields "S1".
std::string firstReference(const std::string& input) {
    for (std::size_t at = 0; at + 1 < input.size(); ++at) {
        if (input[at] != 'S' || input[at + 1] < '1' || input[at + 1] > '9') continue;
        std::size_t end = at + 1;
        while (end < input.size() && end - at <= 5 && input[end] >= '0' && input[end] <= '9') ++end;
        return input.substr(at, end - at);
    }
    return "S1";
}

// Joins the lines first so that the whole stream goes out through one writeOut call, with a line
// feed after each line, the last included.
void writeLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    writeOut(out);
}

// The branches end in finish, which ends the process with the status; the code relies on that, as
// nothing returns after it. A "stdout" text comes before the sign-in check, so it is answered
// whatever the state file holds.
int status(const JSONValue& scenario, const JSONValue* mode) {
    delay(mode);
    if (const JSONValue* text = member(mode, "stdout")) {
        writeOut(textOr(text, ""));
        finish(mode, 0);
    }
    const double pad = numberOr(member(mode, "bytes"), 0);
    if (signedIn(scenario)) {
        JSONValue::Object report{{"loggedIn", JSONValue(true)},
                                 {"authMethod", JSONValue(textOr(member(&scenario, "authMethod"), ""))},
                                 {"apiProvider", JSONValue("firstParty")},
                                 {"apiKeySource", JSONValue()},
                                 {"subscriptionType", JSONValue("max")}};
        // The "signedIn" members are laid over the default report, replacing members of the same
        // name and adding new ones. They have no effect while the state file says signed out.
        if (const JSONValue* set = member(mode, "signedIn"); set != nullptr && set->object() != nullptr) {
            for (const auto& [key, value] : *set->object()) report[key] = value;
        }
        // The padding goes between the closing brace and the line feed, where JSON allows white
        // space, so the report grows in size and still parses.
        writeOut(JSONValue(report).serialized() + std::string(static_cast<std::size_t>(pad), ' ') + "\n");
        finish(mode, 0);
    }
    writeOut(R"({"loggedIn":false,"authMethod":"none"})" + std::string(static_cast<std::size_t>(pad), ' ') + "\n");
    // Being signed out shows in the exit status as well as in the JSON: 1 here, 0 above.
    finish(mode, 1);
}

int login(const JSONValue& scenario, const JSONValue* mode) {
    delay(mode);
    const int exit = static_cast<int>(numberOr(member(mode, "exit"), 0));
    if (exit == 0) {
        const std::string state = textOr(member(&scenario, "state"), "");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file. That must happen before _Exit, which runs no destructors. A later status run
        // then finds "in"; a login with a nonzero "exit" leaves the file as it was.
        if (!state.empty()) std::ofstream(state, std::ios::trunc) << "in";
    }
    std::_Exit(exit);
}

// Builds the stream as a list of lines in the order init, assistant, filler, "insert", result,
// "append". The "replace" and "lines" faults then edit that finished list, so they must come after
// everything that adds to it.
int brief(const JSONValue* mode, const std::string& input) {
    const std::string session = textOr(member(mode, "session"), "session-1");
    const JSONValue* modelValue = member(mode, "model");
    // A null "model" differs from a missing one: null drops the member from the init event, while
    // a missing one leaves the default name there.
    const bool noModel = modelValue != nullptr && modelValue->kind() == JSONValue::Kind::Null;
    const std::string model = textOr(modelValue, "claude-sonnet-4-5");

    JSONValue::Object init{
        {"type", JSONValue("system")}, {"subtype", JSONValue("init")}, {"session_id", JSONValue(session)}};
    if (!noModel) init["model"] = JSONValue(model);
    JSONValue::Object message{{"model", JSONValue(model)}, {"content", JSONValue(JSONValue::Array{})}};
    const JSONValue assistant(JSONValue::Object{{"type", JSONValue("assistant")}, {"message", JSONValue(message)}});

    const std::string reference = firstReference(input);
    JSONValue::Array references{JSONValue(reference)};
    JSONValue::Object fact{{"text", JSONValue("The team agreed on the plan.")}, {"references", JSONValue(references)}};
    JSONValue output(JSONValue::Object{{"schemaVersion", JSONValue(1)},
                                       {"summary", JSONValue(JSONValue::Array{JSONValue(fact)})},
                                       {"decisions", JSONValue(JSONValue::Array{})},
                                       {"actionItems", JSONValue(JSONValue::Array{})},
                                       {"openQuestions", JSONValue(JSONValue::Array{})}});
    // A given "output" replaces the whole default brief; the two are not merged.
    if (const JSONValue* given = member(mode, "output")) output = *given;
    JSONValue::Object usage{{"input_tokens", JSONValue(10)},
                            {"output_tokens", JSONValue(5)},
                            {"cache_creation_input_tokens", JSONValue(0)},
                            {"cache_read_input_tokens", JSONValue(0)}};
    JSONValue::Object result{{"type", JSONValue("result")},
                             {"subtype", JSONValue("success")},
                             {"is_error", JSONValue(false)},
                             {"session_id", JSONValue(textOr(member(mode, "resultSession"), session))},
                             {"stop_reason", JSONValue("end_turn")},
                             {"terminal_reason", JSONValue("completed")},
                             {"structured_output", output},
                             {"usage", JSONValue(usage)}};
    // Members are set before others are removed, so a key named in both "resultSet" and
    // "resultRemove" ends up absent.
    if (const JSONValue* set = member(mode, "resultSet"); set != nullptr && set->object() != nullptr) {
        for (const auto& [key, value] : *set->object()) result[key] = value;
    }
    if (const JSONValue* remove = member(mode, "resultRemove"); remove != nullptr && remove->array() != nullptr) {
        for (const JSONValue& key : *remove->array()) result.erase(textOr(&key, ""));
    }

    std::vector<std::string> lines{JSONValue(init).serialized(), assistant.serialized()};
    // Filler events of a given size, to reach a total stream size.
    const auto filler = static_cast<std::size_t>(numberOr(member(mode, "filler"), 0));
    const auto fillerBytes = static_cast<std::size_t>(numberOr(member(mode, "fillerBytes"), 0));
    for (std::size_t i = 0; i < filler; ++i) {
        std::string line = R"({"type":"assistant","message":{"model":")" + model + R"(","content":"")" + "}}";
        const std::size_t padding = fillerBytes > line.size() ? fillerBytes - line.size() : 0;
        // The line ends with a quote and two braces, so three from the end lies inside the empty
        // content string and the JSON stays valid. With the default model the bare line is 73
        // bytes; "fillerBytes" 100 inserts 27, and the line feed comes on top. A smaller size
        // leaves the line unpadded.
        line.insert(line.size() - 3, std::string(padding, 'x'));
        lines.push_back(std::move(line));
    }
    if (const JSONValue* insert = member(mode, "insert"); insert != nullptr && insert->array() != nullptr) {
        for (const JSONValue& line : *insert->array()) lines.push_back(textOr(&line, ""));
    }
    lines.push_back(JSONValue(result).serialized());
    if (const JSONValue* append = member(mode, "append"); append != nullptr && append->array() != nullptr) {
        for (const JSONValue& line : *append->array()) lines.push_back(textOr(&line, ""));
    }
    if (const JSONValue* replace = member(mode, "replace"); replace != nullptr && replace->object() != nullptr) {
        // Keys are decimal positions in the list as it stands now. Without filler, "insert" or
        // "append", 0 is init, 1 the assistant event and 2 the result; positions past the end are
        // ignored.
        for (const auto& [index, line] : *replace->object()) {
            const auto at = static_cast<std::size_t>(std::stoul(index));
            if (at < lines.size()) lines[at] = textOr(&line, "");
        }
    }
    if (const JSONValue* given = member(mode, "lines"); given != nullptr && given->array() != nullptr) {
        lines.clear();
        for (const JSONValue& line : *given->array()) lines.push_back(textOr(&line, ""));
    }
    // These bytes and the "bytes" padding go out before the delay, the event lines after it. The
    // padding has no line feed, so it runs into the front of the first line.
    if (flag(member(mode, "invalidUTF8"))) writeOut("\xff\xfe\n");
    const double pad = numberOr(member(mode, "bytes"), 0);
    if (pad > 0) writeOut(std::string(static_cast<std::size_t>(pad), 'x'));
    delay(mode);
    writeLines(lines);
    finish(mode, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const JSONValue scenario = loadOwnScenario();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto endsWith = [&](std::vector<std::string> tail) {
        // The size check must come first, because std::equal reads as many arguments as the tail
        // has. Comparing from the back lets other options stand before "auth status".
        return arguments.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), arguments.rbegin());
    };
    const bool version = arguments == std::vector<std::string>{"--version"};
    const bool isStatus = endsWith({"auth", "status"});
    const bool isLogin = endsWith({"auth", "login"});
    // Whatever is not version, status or login takes its faults from "brief", even arguments that
    // are refused further down.
    const char* name = version ? "version" : isStatus ? "status" : isLogin ? "login" : "brief";
    const JSONValue* mode = member(&scenario, name);
    prepareFaults(mode);
    const std::string input = readAllInput();
    // The run is logged once the input is complete, since the record takes it, and before any
    // answer, so refused arguments are logged too.
    logRun(scenario, argc, argv, input);
    if (version) {
        delay(mode);
        const JSONValue* text = member(mode, "stdout");
        writeOut(text != nullptr ? textOr(text, "") : textOr(member(mode, "version"), "2.1.259") + " (Claude Code)\n");
        finish(mode, 0);
    }
    if (isStatus) return status(scenario, mode);
    if (isLogin) return login(scenario, mode);
    if (std::find(arguments.begin(), arguments.end(), "-p") == arguments.end()) {
        writeOut("unsupported arguments\n");
        return 2;
    }
    return brief(mode, input);
}
