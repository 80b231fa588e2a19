// A double of the Codex CLI. "--version" prints the scenario's "version" mode:
// its "stdout" as given, else "codex-cli " + its "version" (default 0.55.0)
// and a line feed; faults as FakeTool.hpp describes.

#include "FakeTool.hpp"

int main(int argc, char** argv) {
    using namespace orvane::fake;
    using orvane::JSONValue;
    const JSONValue scenario = loadOwnScenario();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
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
