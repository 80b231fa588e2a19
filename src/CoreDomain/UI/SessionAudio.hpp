#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The three audio stores the renderer registers with its open library:
// playback, background work (cleanup, speakers) and transcript reprocessing.
struct SessionAudio {
    struct Store {
        std::string store;  // a UUID text, either case
        std::optional<std::string> cacheDirectory;

        // {"store", "root", "cacheDirectory"?}: the first keys of the
        // saved-audio calls' params.
        JSObject params(const std::string& root) const;
        friend bool operator==(const Store&, const Store&) = default;
    };

    Store window;
    Store background;
    Store reprocessing;

    // Lenient: nothing (never an error) unless all three stores are objects
    // with a UUID "store"; a "cacheDirectory" that is not text is ignored.
    static std::optional<SessionAudio> parse(const JSValue* value);
    // The first of "window", "background" and "reprocessing" whose "store"
    // is missing or not a UUID; nothing when each is one.
    static std::optional<std::string_view> strayStore(const JSValue& value);
    // The sentence refusing the first of those whose "cacheDirectory" is a
    // text that is no folder: `notAbsolute(member)` for one not absolute,
    // CorePath::folderRefusal's otherwise.
    static std::optional<std::string> strayCache(const JSValue& value,
                                                 std::string (*notAbsolute)(std::string_view member));
    friend bool operator==(const SessionAudio&, const SessionAudio&) = default;
};

}  // namespace orvane
