// A double of the Meet relay executable. It reads the scenario beside itself
// ("<argv[0]>.json": its environment holds only PATH and LANG), logs its
// arguments, environment, open descriptors and any signal, reads "hello",
// answers "ready" and sends the scenario's messages.
//
// Scenario keys: "log" (path); "ready": "normal", "never", "capitals",
// "wrong" or "fifth-key"; "relaySessionId"; "messages" (values sent as
// given, after ready); "raw": "garbage" or "oversized" (sent after the
// messages); "then": "quit" (ends at once), "quit-later" (ends once the
// file "<log>.gate" exists), "exit" (the default: ends when its input does), "stay" (keeps running after its
// input ends, until a signal) or "ignore-term" (also outlives SIGTERM,
// which it still logs);
// "holdSeconds" bounds how long it stays (default 30).

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "FakeCompanion.hpp"

extern char** environ;

namespace {

int logDescriptor = -1;
volatile sig_atomic_t ignoreTerm = 0;

void logLine(const std::string& text) {
    if (logDescriptor < 0) return;
    std::string line = text + "\n";
    [[maybe_unused]] auto written = ::write(logDescriptor, line.data(), line.size());
}

void onSignal(int number) {
    // Only async-signal-safe calls here.
    char line[] = "signal 00\n";
    line[7] = static_cast<char>('0' + number / 10);
    line[8] = static_cast<char>('0' + number % 10);
    if (logDescriptor >= 0) [[maybe_unused]]
        auto written = ::write(logDescriptor, line, sizeof line - 1);
    if (number == SIGTERM && !ignoreTerm) ::_exit(0);
}

// Its own framing: 4 bytes little-endian, then the payload.
void sendFrame(const std::string& payload) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    orvane::fake::writeOut(bytes + payload);
}

bool readExactly(std::string& into, std::size_t count) {
    into.resize(count);
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = ::read(STDIN_FILENO, into.data() + got, count - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::string readFrame() {
    std::string header, payload;
    if (!readExactly(header, 4)) return "";
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= std::uint32_t(static_cast<unsigned char>(header[i])) << (8 * i);
    if (length > 65536 || !readExactly(payload, length)) return "";
    return payload;
}

void logDescriptors() {
    std::string open = "fds";
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return;
    int own = ::dirfd(folder);
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != own && fd != logDescriptor) open += " " + std::to_string(fd);
    }
    ::closedir(folder);
    logLine(open);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvane::fake;
    const orvane::JSONValue scenario = loadScenario("ORVANE_MEET_RELAY_SCENARIO", argv[0]);
    std::string logPath = textOr(member(&scenario, "log"), "");
    if (!logPath.empty()) logDescriptor = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::string then = textOr(member(&scenario, "then"), "exit");
    ignoreTerm = then == "ignore-term";
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    if (then == "ignore-term") logLine("ignoring SIGTERM");

    for (int i = 1; i < argc; ++i) logLine(std::string("arg ") + argv[i]);
    for (char** variable = environ; *variable != nullptr; ++variable) logLine(std::string("env ") + *variable);
    logDescriptors();

    std::string hello = readFrame();
    logLine("hello " + hello);
    std::string challenge;
    if (!hello.empty()) {
        orvane::JSONValue parsed = orvane::JSONValue::parse(hello);
        challenge = textOr(member(&parsed, "challenge"), "");
    }
    std::string ready = textOr(member(&scenario, "ready"), "normal");
    if (ready == "capitals")
        for (auto& c : challenge) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (ready == "wrong" && !challenge.empty()) challenge[0] = challenge[0] == '0' ? '1' : '0';
    if (ready != "never") {
        orvane::JSONValue::Object message{
            {"schemaVersion", orvane::JSONValue(1.0)},
            {"type", orvane::JSONValue("ready")},
            {"challenge", orvane::JSONValue(challenge)},
            {"relaySessionId",
             orvane::JSONValue(textOr(member(&scenario, "relaySessionId"), "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"))}};
        if (ready == "fifth-key") message.emplace("extra", orvane::JSONValue(true));
        sendFrame(orvane::JSONValue(message).serialized());
        if (const auto* messages = member(&scenario, "messages"); messages != nullptr && messages->array() != nullptr)
            for (const auto& value : *messages->array()) sendFrame(value.serialized());
        std::string raw = textOr(member(&scenario, "raw"), "");
        if (raw == "garbage") writeOut(std::string("\x05\x00\x00\x00{{{{{", 9));
        if (raw == "oversized") writeOut(std::string("\x01\x40\x00\x00", 4));
    }

    if (then == "quit-later") {
        // The test makes the gate once it has seen the ready message.
        const std::string gate = logPath + ".gate";
        for (double waited = 0; ::access(gate.c_str(), F_OK) != 0 && waited < 30'000; waited += 10) sleepMs(10);
    }
    if (then == "quit" || then == "quit-later") {
        logLine("quit");
        return 0;
    }
    // Waits for its input to end (the core closing it), then as told.
    std::string rest;
    while (readExactly(rest, 1)) {
    }
    logLine("input closed");
    if (then == "exit") return 0;
    double hold = numberOr(member(&scenario, "holdSeconds"), 30);
    sleepMs(hold * 1000);
    logLine("held out");
    return 0;
}
