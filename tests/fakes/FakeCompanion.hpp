/*
 * Gives test doubles a scripted life: a JSON scenario is loaded once, then queried through lookups
 * that turn a missing or mistyped setting into a default instead of a failure. Replies leave
 * through direct writes to standard output, while requests arrive through a buffered line reader
 * that keeps partial input between calls. Binary payloads, such as the generated tone, can be
 * carried in JSON text by the base64 pair. Nothing here takes a lock, so a shared line reader
 * needs its caller to keep calls apart.
 */
#pragma once

// What the companion doubles share: finding and reading the scenario, the
// log of what they received, line output and input, base64 and timing.

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "CoreProtocol/JSONValue.hpp"

namespace orvane::fake {

// The scenario named by the environment variable, else "<argv[0]>.json".
inline JSONValue loadScenario(const char* variable, const char* argv0) {
    const char* named = std::getenv(variable);
    // A variable that is set but empty counts as unset, so the path beside the program is used.
    const std::string path = named != nullptr && *named != 0 ? std::string(named) : std::string(argv0) + ".json";
    std::ifstream file(path);
    // A file that cannot be opened yields an empty object, so later lookups fall to their
    // defaults; an exception from the parser is left to the caller.
    if (!file) return JSONValue(JSONValue::Object{});
    std::stringstream text;
    text << file.rdbuf();
    return JSONValue::parse(text.str());
}

// Accepts null and non-objects so that lookups can be nested, as in member(member(&scenario, "a"),
// "b"), with one null check at the end.
inline const JSONValue* member(const JSONValue* value, std::string_view key) {
    return value != nullptr && value->object() != nullptr ? (*value)[key] : nullptr;
}

inline double numberOr(const JSONValue* value, double fallback) {
    return value != nullptr && value->number() ? *value->number() : fallback;
}

inline std::string textOr(const JSONValue* value, std::string fallback) {
    return value != nullptr && value->string() != nullptr ? *value->string() : fallback;
}

inline bool flag(const JSONValue* value) { return value != nullptr && value->boolean().value_or(false); }

// Appends to the log file the scenario names under "log" (nothing without one).
class FakeLog {
public:
    explicit FakeLog(const JSONValue& scenario) : path_(textOr(member(&scenario, "log"), "")) {}
    void line(const std::string& text) const {
        if (path_.empty()) return;
        // The stream is a temporary, so the file is opened, appended to and closed in each call,
        // and no line waits in a buffer if the process is later killed.
        std::ofstream(path_, std::ios::app) << text << "\n";
    }

private:
    std::string path_;
};

// A pipe may take only part of the bytes, so the loop resumes at the first unwritten one. Any
// failure but an interrupted call ends the process at once with status 70, without running
// destructors.
inline void writeOut(const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) std::_Exit(70);
        written += static_cast<std::size_t>(count);
    }
}

inline void writeLine(const JSONValue& value) { writeOut(value.serialized() + "\n"); }

inline void sleepMs(double ms) {
    // Converting to microseconds keeps fractions: 0.5 ms sleeps for 500 µs.
    if (ms > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000)));
}

// Standard input cut into lines, read without blocking past a time-out.
class LineInput {
public:
    // The next line, or nothing at end of input or when the time-out passes
    // (negative: wait without limit).
    std::optional<std::string> next(int timeoutMs) {
        for (;;) {
            // Buffered text is searched before polling, because one read may bring several lines:
            // after "a\nb\n" the second call returns "b" without touching the descriptor.
            const auto newline = pending_.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            if (ended_) return std::nullopt;
            pollfd watched{STDIN_FILENO, POLLIN, 0};
            const int ready = ::poll(&watched, 1, timeoutMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return std::nullopt;
            char buffer[65536];
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                // A read error is treated like end of input. Text left without a final newline is
                // never returned as a line.
                ended_ = true;
                continue;
            }
            pending_.append(buffer, static_cast<std::size_t>(count));
        }
    }
    // Tells the two empty results of next() apart: true means no further line can come, false that
    // the wait merely timed out.
    bool ended() const { return ended_ && pending_.find('\n') == std::string::npos; }

private:
    std::string pending_;
    bool ended_ = false;
};

inline std::string base64(const std::vector<std::uint8_t>& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::uint32_t a = bytes[at];
        const std::uint32_t b = at + 1 < bytes.size() ? bytes[at + 1] : 0;
        const std::uint32_t c = at + 2 < bytes.size() ? bytes[at + 2] : 0;
        // Missing bytes count as zero and their symbols become '='. The single byte 77 gives the
        // triple 0x4D0000, indexes 19 and 16, and so "TQ==".
        const std::uint32_t triple = (a << 16) | (b << 8) | c;
        text += alphabet[(triple >> 18) & 63];
        text += alphabet[(triple >> 12) & 63];
        text += at + 1 < bytes.size() ? alphabet[(triple >> 6) & 63] : '=';
        text += at + 2 < bytes.size() ? alphabet[triple & 63] : '=';
    }
    return text;
}

inline std::vector<std::uint8_t> unbase64(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (char symbol : text) {
        int value;
        if (symbol >= 'A' && symbol <= 'Z')
            value = symbol - 'A';
        else if (symbol >= 'a' && symbol <= 'z')
            value = symbol - 'a' + 26;
        else if (symbol >= '0' && symbol <= '9')
            value = symbol - '0' + 52;
        else if (symbol == '+')
            value = 62;
        else if (symbol == '/')
            value = 63;
        else
            continue;
        // Symbols outside the alphabet, padding included, were skipped above. For "TQ==", 19 and
        // 16 make 1232 with 12 bits held; shifting out the spare 4 gives 77, and those 4 are
        // dropped at the end.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
        }
    }
    return bytes;
}

// Interleaved PCM16 of a 440 Hz tone at a quarter of full scale.
inline std::vector<std::uint8_t> tone(std::int64_t startFrame, std::int64_t frames, int rate, int channels) {
    std::vector<std::uint8_t> pcm;
    pcm.reserve(static_cast<std::size_t>(frames * channels * 2));
    for (std::int64_t frame = 0; frame < frames; ++frame) {
        // The phase counts from startFrame, so consecutive chunks join without a jump if each
        // starts where the last one ended.
        const double phase = 2 * M_PI * 440.0 * static_cast<double>(startFrame + frame) / rate;
        const auto sample = static_cast<std::int16_t>(std::lround(8192 * std::sin(phase)));
        for (int channel = 0; channel < channels; ++channel) {
            // Low byte first, with the same sample for every channel: a peak of 8192 (0x2000) is
            // stored as 0x00, 0x20.
            pcm.push_back(static_cast<std::uint8_t>(sample & 0xFF));
            pcm.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xFF));
        }
    }
    return pcm;
}

}  // namespace orvane::fake
