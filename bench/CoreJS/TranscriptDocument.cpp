/*
 * Writes a synthetic transcript as JSON text, appending directly to a string instead of building a
 * value tree. One generator with a fixed seed picks words, durations and flags, and a running
 * millisecond clock turns them into times that never go backwards. Since each draw moves the
 * generator on, adding, removing or reordering draws changes all the text after that point. The
 * text is meant to equal its own compact print: the compact benchmark compares the two sizes and
 * stops on a difference.
 */
#include "TranscriptDocument.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "CoreJS/JSNumber.hpp"

namespace orvane::bench {

namespace {

// Small fixed generator so every run (and the node comparison) sees the same bytes.
struct Random {
    // Must not be zero, because the shifts and xors in next() would then return zero forever.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // n must be above zero; the result runs from 0 to n - 1.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Besides plain words, the list has quotes, a backslash, a tab, a newline and multi-byte UTF-8, so
// that printing and parsing also go through escapes and non-ASCII text.
constexpr std::array<std::string_view, 48> kWords = {
    "the",        "we",          "should",    "ship",        "release", "on",      "friday",   "after",
    "review",     "budget",      "meeting",   "notes",       "action",  "item",    "follow",   "up",
    "with",       "design",      "team",      "about",       "latency", "numbers", "customer", "feedback",
    "looks",      "good",        "but",       "onboarding",  "needs",   "work",    "café",     "naïve",
    "Zürich",     "señor",       "東京",      "déjà",        "vu",      "okay",    "right",    "so",
    "\"quoted\"", "back\\slash", "tab\there", "line\nbreak", "roadmap", "Q3",      "2024",     "emoji😀"};

// Escapes just the four special characters that occur in kWords. Any other control character added
// there would go out raw and make the JSON invalid. Bytes of multi-byte UTF-8 characters never
// equal these ASCII codes, so they pass unchanged.
void appendQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out.push_back(c);
        }
    }
    out.push_back('"');
}

// The clock stays in whole milliseconds and is divided only here, so rounding errors do not add up
// along the transcript.
void appendSeconds(std::string& out, std::uint64_t milliseconds) {
    JSNumber::append(out, static_cast<double>(milliseconds) / 1000.0);
}

}  // namespace

std::string transcriptDocument(std::size_t targetBytes) {
    Random random;
    std::string out;
    // The extra room is for the segment that crosses the target.
    out.reserve(targetBytes + 4096);
    out += "{\"version\":3,\"recordingId\":\"5f0c2a8e-1b7d-4c1e-9a55-0d2f6c3b7e91\",\"language\":\"en\",";
    out += "\"createdAt\":\"2024-05-14T09:30:00.000Z\",\"speakers\":[";
    for (int s = 0; s < 4; ++s) {
        if (s) out.push_back(',');
        out += "{\"id\":\"S" + std::to_string(s + 1) + "\",\"name\":\"Speaker " + std::to_string(s + 1) + "\"}";
    }
    out += "],\"segments\":[";
    std::uint64_t clock = 0;
    // The size is tested between segments, so the last one is always complete. A target of 0 gives
    // an empty segments array.
    for (std::size_t index = 0; out.size() < targetBytes; ++index) {
        if (index) out.push_back(',');
        const std::size_t wordCount = 4 + random.below(24);
        std::string text;
        std::string words = "[";
        const std::uint64_t segmentStart = clock;
        for (std::size_t w = 0; w < wordCount; ++w) {
            const std::string_view word = kWords[random.below(kWords.size())];
            if (w) {
                text.push_back(' ');
                words.push_back(',');
            }
            text += word;
            // A word lasts 120 to 719 ms, followed by a gap of 0 to 79 ms. From clock 1000, a
            // duration of 420 and a gap of 50 give start 1, end 1.42 and a next start of 1.47.
            const std::uint64_t duration = 120 + random.below(600);
            words += "{\"word\":";
            appendQuoted(words, word);
            words += ",\"start\":";
            appendSeconds(words, clock);
            words += ",\"end\":";
            appendSeconds(words, clock + duration);
            words += ",\"confidence\":";
            JSNumber::append(words, static_cast<double>(500 + random.below(500)) / 1000.0);
            words += "}";
            clock += duration + random.below(80);
        }
        words += "]";
        out += "{\"id\":\"seg-" + std::to_string(index) + "\",\"speaker\":\"S" + std::to_string(1 + random.below(4)) +
               "\",\"start\":";
        appendSeconds(out, segmentStart);
        out += ",\"end\":";
        appendSeconds(out, clock);
        out += ",\"text\":";
        appendQuoted(out, text);
        out += ",\"final\":";
        out += random.below(10) ? "true" : "false";
        out += ",\"channel\":";
        // Null in about two of three segments; the second draw happens only when the first gives
        // 0.
        out += random.below(3) ? "null" : std::to_string(random.below(2));
        out += ",\"words\":";
        out += words;
        out += "}";
        clock += 200 + random.below(2000);
    }
    out += "]}";
    return out;
}

}  // namespace orvane::bench
