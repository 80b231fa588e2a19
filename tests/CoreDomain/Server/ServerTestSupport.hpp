#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "support/CoreShell.hpp"
#include "support/TestHandlers.hpp"

namespace orvane {

// Failure messages show frames as JSON text.
inline void PrintTo(const JSONValue& value, std::ostream* out) {
    try {
        std::string text = value.serialized();
        if (text.size() > 400) text = text.substr(0, 400) + "...";
        *out << text;
    } catch (...) {
        *out << "(unencodable value)";
    }
}

// A server over the standard test handler, started in-process over pipes,
// with its "hello" notification already read.
class ServerTest : public ::testing::Test {
protected:
    void start(testing::CoreShell::Options options = {}) {
        shell = testing::CoreShell::inProcess({handlers.standard()}, options);
        helloFrame = shell->frameText();
        ASSERT_TRUE(helloFrame) << "no hello notification";
    }

    // The error frame the server writes.
    static JSONValue errorFrame(std::optional<JSONValue> id, int code, const std::string& message) {
        JSONValue::Object error;
        error.emplace("code", code);
        error.emplace("message", message);
        JSONValue::Object frame;
        frame.emplace("jsonrpc", "2.0");
        frame.emplace("id", id ? *id : JSONValue());
        frame.emplace("error", JSONValue(std::move(error)));
        return JSONValue(std::move(frame));
    }
    static JSONValue resultFrame(JSONValue id, JSONValue result) {
        JSONValue::Object frame;
        frame.emplace("jsonrpc", "2.0");
        frame.emplace("id", std::move(id));
        frame.emplace("result", std::move(result));
        return JSONValue(std::move(frame));
    }
    static JSONValue object(std::initializer_list<std::pair<const std::string, JSONValue>> members) {
        return JSONValue(JSONValue::Object(members));
    }

    // Sends a ping with the id "sync" and requires its reply to be the next
    // frame: proves nothing else was written before it.
    void expectNothingBeforeSync() {
        shell->request(JSONValue("sync"), "health.ping");
        JSONValue next = shell->frame();
        ASSERT_NE(next["id"], nullptr) << testing::text(next);
        EXPECT_EQ(*next["id"], JSONValue("sync")) << testing::text(next);
    }

    // Members in this order: the handlers (and their worker) go first, and
    // their last references die with the server inside the shell, while its
    // writer is still alive.
    std::unique_ptr<testing::CoreShell> shell;
    testing::TestHandlers handlers;
    std::optional<std::string> helloFrame;
};

// Whether `text` fits `shape`, where 'd' stands for a digit, 'h' for a
// lower-case hexadecimal digit and every other character for itself.
inline bool fitsShape(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        if (shape[i] == 'd' ? !digit : shape[i] == 'h' ? !(digit || (c >= 'a' && c <= 'f')) : c != shape[i])
            return false;
    }
    return true;
}
inline constexpr std::string_view uuidShape = "hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh";

std::string base64Decode(const std::string& text);
std::string base64Encode(const std::string& bytes);

}  // namespace orvane
