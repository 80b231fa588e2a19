/*
 * Builds matching test values for a Chrome extension's native session: client, session, meeting
 * reading and the envelope around a reading. The defaults share one extension id, version, profile
 * and signing requirement, so a test gets a mismatch by changing a single argument. readingJSON
 * holds the rules for which state carries which identifiers, and observationJSON narrows it to
 * Meet; the result can then be passed to envelopeJSON.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "CoreDomain/Calendar/Assistant/Observers/ValidatedChromeNativeClient.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/VerifiedChromeNativeSession.hpp"
#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane::observer_fixtures {

// Chrome extension ids are 32 letters from a to p, which this satisfies. It has to stay above
// `origin`, which reads it during initialization.
inline const std::string extensionId(32, 'k');
inline const std::string origin = "chrome-extension://" + extensionId + "/";

inline ValidatedChromeNativeClient client() { return {extensionId, "131.0.1", "Profile_1", "anchor apple generic"}; }

// Everything but the process id and instance is fixed to agree with client().
inline VerifiedChromeNativeSession session(std::int64_t processId = 4242, std::string instance = "chrome:4242:a") {
    return {origin, processId, std::move(instance), "com.google.Chrome", "131.0.1", "anchor apple generic"};
}

inline JSValue sessionJSON(const VerifiedChromeNativeSession& s) {
    return JSObject{
        {"callerOrigin", JSValue(s.callerOrigin)},           {"processId", s.processId},
        {"processInstanceId", JSValue(s.processInstanceId)}, {"applicationId", JSValue(s.applicationId)},
        {"chromeVersion", JSValue(s.chromeVersion)},         {"signedAppRequirement", JSValue(s.signedAppRequirement)}};
}

// A document id from a small number: 32 hexadecimal digits, never all zeros.
inline std::string documentId(int n) {
    // The number is written in decimal, whose digits are also hexadecimal ones: 0 gives 31 zeros
    // and a 1, and 9 ends in 10. Adding one keeps 0 from giving all zeros, so n must not be
    // negative.
    std::string hex = std::to_string(n + 1);
    return std::string(32 - hex.size(), '0') + hex;
}

// The JSON of one meeting reading on a surface: "joined", "ended", "idle",
// "unknown" or "unavailable", with the identifiers its state needs.
inline JSValue readingJSON(const std::string& surface, const std::string& application, const std::string& state,
                           std::int64_t at, const std::string& key, const std::string& call) {
    // Just these two states carry a call instance and a meeting key; for others both members are
    // present but null, whatever the caller passed.
    bool inCall = state == "joined" || state == "ended";
    // A state other than the three named here falls through to the last value, which covers both
    // "unknown" and "unavailable".
    std::string evidence = state == "joined"  ? "joined-control"
                           : state == "ended" ? "ended-control"
                           : state == "idle"  ? "idle-control"
                                              : "detector-unavailable";
    return JSObject{{"schemaVersion", 1},
                    {"surface", JSValue(surface)},
                    {"applicationId", JSValue(application)},
                    {"state", JSValue(state)},
                    {"callInstanceId", inCall ? JSValue(call) : JSValue()},
                    {"meetingKey", inCall ? JSValue(key) : JSValue()},
                    {"observedAtMs", at},
                    {"evidence", JSValue(evidence)}};
}

// One Meet reading.
inline JSValue observationJSON(const std::string& state, std::int64_t at, std::string key = "meet:abc-defg-hij",
                               std::string call = "call_1-A") {
    return readingJSON("meet-chrome", "com.google.Chrome", state, at, key, call);
}

// The message of the CalendarError `action` throws, or "" when it succeeds.
inline std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const CalendarError& error) {
        // The code is checked here so that callers need to compare only the message. Exceptions of
        // other types pass through to the test.
        EXPECT_EQ(error.rpcCode(), -32000);
        return error.message();
    }
    return "";
}

// The default profile is the one client() names; another one makes an envelope from a foreign
// profile.
inline JSValue envelopeJSON(int document, std::int64_t sequence, JSValue observation,
                            std::string profile = "Profile_1") {
    return JSObject{{"schemaVersion", 1},
                    {"profileId", JSValue(profile)},
                    {"sequence", sequence},
                    {"observation", std::move(observation)},
                    {"documentId", JSValue(documentId(document))},
                    {"tabId", 7}};
}

}  // namespace orvane::observer_fixtures
