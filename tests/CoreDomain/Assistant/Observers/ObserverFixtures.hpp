/*
 * Builds Chrome client and session values, and the JSON messages that go with them, for the
 * observer tests. The values agree with each other: the session's origin is made from the client's
 * extension id, and both name the same browser version and signing requirement. An observation is
 * built first and then wrapped in an envelope that adds the profile, sequence and document.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "CoreDomain/Assistant/Observers/ValidatedChromeNativeClient.hpp"
#include "CoreDomain/Assistant/Observers/VerifiedChromeNativeSession.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane::observer_fixtures {

inline const std::string extensionId(32, 'k');
inline const std::string origin = "chrome-extension://" + extensionId + "/";

inline ValidatedChromeNativeClient client() { return {extensionId, "131.0.1", "Profile_1", "anchor apple generic"}; }

// The default instance text contains the default process id. A caller that changes only processId
// therefore gets a session whose two values differ.
inline VerifiedChromeNativeSession session(std::int64_t processId = 4242, std::string instance = "chrome:4242:a") {
    return {origin, processId, std::move(instance), "com.google.Chrome", "131.0.1", "anchor apple generic"};
}

inline JSValue sessionJSON(const VerifiedChromeNativeSession& s) {
    return JSObject{{"callerOrigin", JSValue(s.callerOrigin)},     {"processId", s.processId},
                    {"processInstanceId", JSValue(s.processInstanceId)}, {"applicationId", JSValue(s.applicationId)},
                    {"chromeVersion", JSValue(s.chromeVersion)},   {"signedAppRequirement", JSValue(s.signedAppRequirement)}};
}

// A document id from a small number: 32 hexadecimal digits, never all zeros.
inline std::string documentId(int n) {
    // Adding 1 keeps document 0 from becoming all zeros. The number is written in decimal, whose
    // digits are also hexadecimal: 9 becomes thirty zeros and "10".
    std::string hex = std::to_string(n + 1);
    return std::string(32 - hex.size(), '0') + hex;
}

// The JSON of one Meet reading: "joined", "ended", "idle", "unknown" or
// "unavailable", with the identifiers its state needs.
inline JSValue observationJSON(const std::string& state, std::int64_t at, std::string key = "meet:abc-defg-hij",
                               std::string call = "call_1-A") {
    // Only a joined or ended call has identifiers. For the other states key and call are ignored
    // and both members are written as null, not left out.
    bool inCall = state == "joined" || state == "ended";
    // "unknown" and "unavailable" share the last evidence value, as does any misspelled state.
    std::string evidence = state == "joined" ? "joined-control"
                           : state == "ended" ? "ended-control"
                           : state == "idle"  ? "idle-control"
                                              : "detector-unavailable";
    return JSObject{{"schemaVersion", 1},
                    {"surface", "meet-chrome"},
                    {"applicationId", "com.google.Chrome"},
                    {"state", JSValue(state)},
                    {"callInstanceId", inCall ? JSValue(call) : JSValue()},
                    {"meetingKey", inCall ? JSValue(key) : JSValue()},
                    {"observedAtMs", at},
                    {"evidence", JSValue(evidence)}};
}

// The observation is inserted unchecked, so a test can wrap a malformed one too.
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
