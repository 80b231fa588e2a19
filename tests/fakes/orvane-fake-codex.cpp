// A double of the Codex CLI.
//
// "--version" prints the scenario's "version" mode: its "stdout" as given,
// else "codex-cli " + its "version" (default 0.55.0) and a line feed; faults
// as FakeTool.hpp describes.
//
// "app-server" speaks newline-delimited JSON-RPC on standard input and
// output, under the scenario's "appServer" mode:
// - every request is answered by its id with "answers"[method] as the result
//   (an empty object by default); "errors"[method] answers with that error
//   instead, "withhold" lists methods left unanswered;
// - "script": raw writes in place of the answer to the first line read, each
//   {"text"} or {"hex"} after an optional "pauseMs";
// - "stderrBytes" (count of "x") and "stderrText" are written at start;
// - "exitAfterScript": exit with that status right after the script;
// - "holdAfterInput": keep running after standard input ends; "exitOnTerm":
//   the terminate signal exits with status 0;
// - "ignoreTerm", "grandchild", "sleep" as FakeTool.hpp describes.
// It exits 0 when its input closes. The log gets the run record at start and
// then one {"pid","read"} record per line read.

#include <csignal>

#include "CoreJS/JSValue.hpp"
#include "FakeTool.hpp"

namespace {

using orvane::JSONValue;
using orvane::JSValue;
using namespace orvane::fake;
using orvane::JSObject;

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
    }
    return bytes;
}

void appendLog(const JSONValue& scenario, const JSONValue& record) {
    const std::string log = textOr(member(&scenario, "log"), "");
    if (log.empty()) return;
    const std::string line = record.serialized() + "\n";
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::write(fd, line.data(), line.size()) < 0) {
    }
    ::close(fd);
}

void runScript(const JSONValue* script) {
    if (script == nullptr || script->array() == nullptr) return;
    for (const JSONValue& step : *script->array()) {
        sleepMs(numberOr(member(&step, "pauseMs"), 0));
        if (const JSONValue* hex = member(&step, "hex")) writeOut(fromHex(textOr(hex, "")));
        if (const JSONValue* text = member(&step, "text")) writeOut(textOr(text, ""));
    }
}

bool listed(const JSONValue* list, const std::string& text) {
    if (list == nullptr || list->array() == nullptr) return false;
    for (const JSONValue& item : *list->array()) {
        if (item.string() != nullptr && *item.string() == text) return true;
    }
    return false;
}

void answer(const JSONValue* mode, const JSValue& request) {
    const JSValue* id = request["id"];
    const JSValue* method = request["method"];
    if (id == nullptr || method == nullptr || method->string() == nullptr) return;
    const std::string name = *method->string();
    if (listed(member(mode, "withhold"), name)) return;
    JSObject reply;
    reply.set("id", *id);
    if (const JSONValue* error = member(member(mode, "errors"), name)) {
        reply.set("error", JSValue::parse(error->serialized()));
    } else if (const JSONValue* result = member(member(mode, "answers"), name)) {
        reply.set("result", JSValue::parse(result->serialized()));
    } else {
        reply.set("result", JSValue(JSObject{}));
    }
    writeOut(JSValue(std::move(reply)).compact() + "\n");
}

[[noreturn]] void appServer(const JSONValue& scenario, int argc, char** argv) {
    const JSONValue* mode = member(&scenario, "appServer");
    prepareFaults(mode);
    if (flag(member(mode, "exitOnTerm"))) ::signal(SIGTERM, [](int) { std::_Exit(0); });
    logRun(scenario, argc, argv, "");
    const auto stderrBytes = static_cast<std::size_t>(numberOr(member(mode, "stderrBytes"), 0));
    const std::string stderrText = std::string(stderrBytes, 'x') + textOr(member(mode, "stderrText"), "");
    for (std::size_t written = 0; written < stderrText.size();) {
        const ssize_t count = ::write(STDERR_FILENO, stderrText.data() + written, stderrText.size() - written);
        if (count <= 0) break;
        written += static_cast<std::size_t>(count);
    }
    delay(mode);
    LineInput input;
    bool first = true;
    while (const auto line = input.next(-1)) {
        JSONValue::Object record;
        record["pid"] = JSONValue(static_cast<double>(::getpid()));
        record["read"] = JSONValue(*line);
        appendLog(scenario, JSONValue(record));
        if (first && member(mode, "script") != nullptr) {
            first = false;
            runScript(member(mode, "script"));
            if (const JSONValue* status = member(mode, "exitAfterScript")) std::_Exit(static_cast<int>(numberOr(status, 0)));
            continue;
        }
        first = false;
        try {
            answer(mode, JSValue::parse(*line));
        } catch (...) {
        }
    }
    while (flag(member(mode, "holdAfterInput"))) sleepMs(1000);
    finish(mode, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const JSONValue scenario = loadOwnScenario();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments.front() == "app-server") appServer(scenario, argc, argv);
    const JSONValue* mode = member(&scenario, "version");
    prepareFaults(mode);
    const std::string input = readAllInput();
    logRun(scenario, argc, argv, input);
    if (arguments != std::vector<std::string>{"--version"}) {
        writeOut("unsupported arguments\n");
        return 2;
    }
    delay(mode);
    const JSONValue* stdoutText = member(mode, "stdout");
    writeOut(stdoutText != nullptr ? textOr(stdoutText, "")
                                   : "codex-cli " + textOr(member(mode, "version"), "0.55.0") + "\n");
    finish(mode, 0);
}
