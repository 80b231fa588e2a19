#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Recording/FixtureWave.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "support/CoreShell.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace orvane::test {

// The core executable beside the test binary, started over a fixture folder
// holding the companion doubles with their scenarios and a fixture microphone.
class SessionCore {
public:
    static std::string executable() {
        return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string();
    }

    // `disk`: where the profile and the library are made, the system's
    // temporary folder when empty.
    SessionCore(const std::string& captureScenario, const std::string& speechScenario = "",
                const std::filesystem::path& disk = {})
        : disk_(disk) {
        std::filesystem::copy_file(test::builtPath(ORVANE_CAPTURE_DOUBLE), fixture / "orvane-capture");
        std::filesystem::copy_file(test::builtPath(ORVANE_SPEECH_DOUBLE), fixture / "orvane-speech");
        std::ofstream(fixture / "orvane-capture.json") << captureScenario;
        if (!speechScenario.empty()) std::ofstream(fixture / "orvane-speech.json") << speechScenario;
        writeFixtureWave(fixture / "microphone.wav", 48'000);
    }

    // With a fixture clock the safeguards read wall and monotonic time from it.
    void clock(std::int64_t wallMs, std::int64_t monotonicMs) {
        const auto path = fixture / "recording-clock.json";
        std::ofstream(path.string() + ".new")
            << R"({"wallMs": )" << wallMs << R"(, "monotonicMs": )" << monotonicMs << "}";
        std::filesystem::rename(path.string() + ".new", path);
    }

    void start() {
        core = testing::CoreShell::process(executable(),
                                           {"--recording-fixture", fixture.path().string(), "--identity", "development",
                                            "--profile", profile.path().string()},
                                           environment);
        hello = core->frameText().has_value();
    }

    // The next frame that is not a reply, or null when none comes.
    JSValue notification(std::chrono::milliseconds timeout = testing::CoreShell::defaultTimeout) {
        if (!pending.empty()) {
            JSValue first = pending.front();
            pending.erase(pending.begin());
            return first;
        }
        return frame(timeout);
    }

    // The next frame with its members in wire order.
    JSValue frame(std::chrono::milliseconds timeout = testing::CoreShell::defaultTimeout) {
        const std::optional<std::string> text = core->frameText(timeout);
        if (!text) throw std::runtime_error("no frame from the core in time");
        return JSValue::parse(*text);
    }

    // The reply of a call as an ordered value; notifications before it are kept.
    JSValue call(const std::string& method, const std::string& params = "") {
        const int id = ++ids;
        core->request(JSONValue(id), method, params.empty() ? std::nullopt : std::optional(JSONValue::parse(params)));
        while (true) {
            JSValue next = frame();
            if (const JSValue* got = next["id"]; got && got->number() == id) return next;
            pending.push_back(std::move(next));
        }
    }
    JSValue result(const std::string& method, const std::string& params = "") {
        JSValue reply = call(method, params);
        EXPECT_NE(reply["result"], nullptr) << method << " " << reply.compact();
        return reply["result"] ? *reply["result"] : JSValue();
    }

    // A value printed with its keys sorted, for comparing objects whose
    // members the wire does not order.
    static std::string sorted(const JSValue& value) { return CoreOutput::encode(JSONValue::from(value)); }
    static std::string sortedJSON(const std::string& json) { return sorted(JSValue::parse(json)); }

private:
    std::filesystem::path disk_;

public:
    TempFolder profile{"orvane-session-profile", disk_};
    TempFolder fixture{"orvane-session-fixture"};
    TempFolder library{"orvane-session-library", disk_};
    // Set in the core's environment at its start, beside the test's own.
    std::map<std::string, std::string> environment;
    std::unique_ptr<testing::CoreShell> core;
    std::vector<JSValue> pending;  // notifications read while waiting for a reply
    bool hello = false;
    int ids = 0;
};

}  // namespace orvane::test
