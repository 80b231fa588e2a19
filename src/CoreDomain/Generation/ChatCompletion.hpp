#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The vetted reading of one chat-completions answer of an OpenAI-compatible
// server: the whole answer must have the shape of a chat completion, every
// choice must pass, and only then the first choice is read.
struct ChatCompletion {
    std::string text;
    std::int64_t toolCalls = 0;
    bool refused = false;
    // "stop", "length", "content-filter", "tool-calls" or "other".
    std::string finishReason = "other";
    std::optional<std::string> rawFinishReason;
    std::optional<JSObject> usage;

    // The answer read from the server's bytes (invalid UTF-8 replaced), or none.
    static std::optional<ChatCompletion> read(std::span<const std::uint8_t> bytes);
    static std::optional<ChatCompletion> read(std::string_view bytes);
    // False when any object of the value has a "__proto__" key, or a
    // "constructor" object with a "prototype" key.
    static bool secure(const JSValue& value);
};

}  // namespace orvane
