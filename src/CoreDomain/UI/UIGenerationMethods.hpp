#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 5, first part: the generation methods: fifteen table-driven
// brief-job calls, then the provider status, connection, settings check,
// brief target, generate and cancel methods.
class UIGenerationMethods {
public:
    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);

    // One table-driven method: "ui.generation." + api calls `method`.
    struct BriefCall {
        enum class Request { none, request, preferences };
        std::string_view api;
        std::string_view method;
        std::optional<std::string_view> answer;
        Request request;
        double timeout;
        bool leased;
    };
    static const std::array<BriefCall, 15>& briefCalls();

    static constexpr const char* invalidRequest = "Invalid generation request.";
    static constexpr const char* queueClosed = "The meeting brief queue is closed.";
    static constexpr const char* failed = "The generation operation failed.";
    static constexpr const char* cloudOff =
        "Cloud assistants are unavailable in this offline phase. Saved connection settings and briefs remain "
        "available.";
    static constexpr const char* codexFailed =
        "Orvane could not verify the Codex connection or read-only settings. Check that the official Codex CLI is "
        "installed and the connection folder is accessible, then check again. Your sign-in has not been reset and no "
        "transcript was sent.";
    static constexpr const char* claudeFailed =
        "Claude could not finish this operation. Check Claude setup and storage access, then try again. No completed "
        "brief was accepted.";
    static constexpr const char* cancelled = "Brief generation was cancelled.";
    static constexpr const char* localAddress =
        "Use a server address on this computer, such as http://127.0.0.1:8000/v1.";
    static constexpr const char* chooseModel = "Test the connection and choose an exact model ID.";

    // The renderer's answer from a brief-job result, or "The generation
    // operation failed." for a result of another shape.
    static JSValue briefAnswer(const BriefCall& row, const JSValue& result);
    // The two computed methods, over the inner request.
    static JSValue checkSettings(const std::optional<JSValue>& request);
    static JSValue briefTarget(const std::optional<JSValue>& request);
};

}  // namespace orvane
