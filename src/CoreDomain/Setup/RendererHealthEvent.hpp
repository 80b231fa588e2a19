#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// One report of the renderer's health: what happened and where.
struct RendererHealthEvent {
    static constexpr std::array<std::string_view, 8> kinds = {
        "render-failed", "startup-failed", "unhandled-error", "unhandled-rejection",
        "retry",         "process-gone",   "unresponsive",    "responsive"};
    static constexpr std::array<std::string_view, 7> scopes = {"app",        "calendar", "settings", "meetings",
                                                               "transcript", "brief",    "playback"};

    std::string kind;
    std::string scope;

    // An object of exactly "kind" and "scope", each one of the listed texts.
    static std::optional<RendererHealthEvent> parse(const JSValue& value);

    friend bool operator==(const RendererHealthEvent&, const RendererHealthEvent&) = default;
};

}  // namespace orvane
