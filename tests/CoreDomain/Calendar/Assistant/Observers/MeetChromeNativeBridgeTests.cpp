/*
 * Drives a bridge that takes reports about Chrome documents from relay sessions, keeps the latest
 * one per document, and folds the live ones into a single reading when observed. A report gets in
 * if its session matches an admitted client, its values have the right shape, its time is within
 * 15 seconds, and its sequence moves the document forward. The tests move a shared clock by hand
 * to reach the exact millisecond at which documents expire. The closing tests check the value
 * rules and the strict session parser on their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/Assistant/Observers/ChromeMeetNativeEnvelope.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ChromeValues.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/MeetChromeNativeBridge.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ObserverFixtures.hpp"

namespace orvane {
namespace meet_chrome_bridge_tests {

using namespace observer_fixtures;
using State = MeetingObservation::State;

// The test framework builds a new fixture for each test, so documents and clock changes do not
// carry over.
struct BridgeTest : ::testing::Test {
    // Declared before the bridge, whose clock function reads it through this: members are
    // destroyed in reverse order, so the clock outlives the bridge.
    std::atomic<std::int64_t> clock{1'000'000};
    MeetChromeNativeBridge bridge{{client()}, [this] { return clock.load(); }};

    bool report(int document, std::int64_t sequence, const std::string& state, std::int64_t age = 0,
                const VerifiedChromeNativeSession& from = session()) {
        // An age is subtracted from the current clock: at 1,000,000 an age of 15,000 gives an
        // observation time of 985,000. A negative age would place the report in the future.
        return bridge.accept(envelopeJSON(document, sequence, observationJSON(state, clock - age)), from);
    }
};

TEST_F(BridgeTest, NoAdmittedClientRefusesEverything) {
    MeetChromeNativeBridge closed{ValidatedChromeNativeClient::production(), [this] { return clock.load(); }};
    EXPECT_FALSE(closed.accept(envelopeJSON(1, 1, observationJSON("joined", clock)), session()));
    auto seen = closed.observe();
    EXPECT_EQ(seen, MeetingObservation::unavailable(MeetingSurface::meetChrome, std::nullopt, clock));
    // The same report goes through the fixture's bridge, so the refusal above comes from the
    // client list and not from the report.
    EXPECT_TRUE(report(1, 1, "joined"));
    EXPECT_EQ(bridge.observe().state, State::joined);
}

TEST_F(BridgeTest, RefusesReportsThatBreakARule) {
    // Returns a valid session with one change made to it, so a row fails for a single reason.
    auto other = [](auto change) {
        auto s = session();
        change(s);
        return s;
    };
    struct Case {
        const char* name;
        JSValue envelope;
        VerifiedChromeNativeSession from;
    };
    const std::int64_t now = clock;
    // Each row spoils one thing in an otherwise valid report. Unlike the registry, the bridge
    // allows no lead: 1 ms ahead is refused. Profile, Chrome version, signing requirement and
    // origin must all agree with the admitted client, so a well-formed but different value is not
    // enough.
    const std::vector<Case> cases{
        {"15,001 ms old", envelopeJSON(1, 1, observationJSON("joined", now - 15001)), session()},
        {"1 ms ahead", envelopeJSON(1, 1, observationJSON("joined", now + 1)), session()},
        {"joined without a key",
         envelopeJSON(1, 1,
                      [&] {
                          auto o = observationJSON("joined", now);
                          // Sets the key to JSON null instead of removing it, so the refusal
                          // concerns a joined reading without a meeting key, not a missing member.
                          o.object()->set("meetingKey", JSValue());
                          return o;
                      }()),
         session()},
        {"last key group of four letters", envelopeJSON(1, 1, observationJSON("joined", now, "meet:abc-defg-hijk")),
         session()},
        {"capital in the key", envelopeJSON(1, 1, observationJSON("joined", now, "meet:abc-defg-hiJ")), session()},
        {"call instance with a dot", envelopeJSON(1, 1, observationJSON("ended", now, "meet:abc-defg-hij", "a.b")),
         session()},
        {"idle with a call instance",
         envelopeJSON(1, 1,
                      [&] {
                          auto o = observationJSON("idle", now);
                          // An idle reading must not carry a call instance, even a well-formed
                          // one.
                          o.object()->set("callInstanceId", JSValue("call"));
                          return o;
                      }()),
         session()},
        {"another profile", envelopeJSON(1, 1, observationJSON("idle", now), "Profile_2"), session()},
        {"another Chrome version", envelopeJSON(1, 1, observationJSON("idle", now)),
         other([](auto& s) { s.chromeVersion = "131.0.2"; })},
        {"another requirement", envelopeJSON(1, 1, observationJSON("idle", now)),
         other([](auto& s) { s.signedAppRequirement = "x"; })},
        {"another origin", envelopeJSON(1, 1, observationJSON("idle", now)),
         other([](auto& s) { s.callerOrigin = "chrome-extension://" + std::string(32, 'a') + "/"; })},
        {"process id 0", envelopeJSON(1, 1, observationJSON("idle", now)), other([](auto& s) { s.processId = 0; })},
        {"instance with a space", envelopeJSON(1, 1, observationJSON("idle", now)),
         other([](auto& s) { s.processInstanceId = "a b"; })},
        {"other application", envelopeJSON(1, 1, observationJSON("idle", now)),
         other([](auto& s) { s.applicationId = "com.apple.Safari"; })},
        {"fifth envelope key missing",
         [&] {
             auto e = envelopeJSON(1, 1, observationJSON("idle", now));
             // Setting nullopt removes the member; an incomplete envelope is refused as a whole.
             e.object()->set("tabId", std::nullopt);
             return e;
         }(),
         session()},
        {"schema version 2",
         [&] {
             auto e = envelopeJSON(1, 1, observationJSON("idle", now));
             e.object()->set("schemaVersion", JSValue(2));
             return e;
         }(),
         session()},
    };
    for (const auto& c : cases) EXPECT_FALSE(bridge.accept(c.envelope, c.from)) << c.name;
    EXPECT_EQ(bridge.observe().state, State::unavailable);
    // Document 1 with sequence 1 is still free, so the refused reports neither claimed the
    // document nor used up the number. The age of exactly 15,000 ms is the last one accepted.
    EXPECT_TRUE(report(1, 1, "joined", 15000));
}

TEST_F(BridgeTest, ADocumentChangesOnlyThroughAHigherSequenceFromItsProcessInstance) {
    ASSERT_TRUE(report(1, 5, "idle"));
    // The sequence must rise: after 5, both 5 and 4 are refused.
    EXPECT_FALSE(report(1, 5, "joined"));
    EXPECT_FALSE(report(1, 4, "joined"));
    // A higher sequence does not help when it comes from another session: the document stays with
    // the one that first reported it.
    EXPECT_FALSE(report(1, 6, "joined", 0, session(4242, "chrome:4242:b")));
    EXPECT_FALSE(report(1, 6, "joined", 0, session(77)));
    EXPECT_EQ(bridge.observe().state, State::idle);
    // Sequence 6 still works, since the refused attempts with that number left no trace.
    EXPECT_TRUE(report(1, 6, "joined"));
    EXPECT_EQ(bridge.observe().state, State::joined);
}

TEST_F(BridgeTest, HoldsSixtyFourLiveDocumentsAndExpiresOnlyInsideAccept) {
    for (int document = 0; document < 64; ++document) {
        // Document 0 is stored at the very edge of its life, 15,000 ms old, and the others are
        // fresh.
        ASSERT_TRUE(report(document, 1, "idle", document == 0 ? 15000 : 0)) << document;
    }
    // A 65th document is refused while 64 are live; no older one is pushed out to make room.
    EXPECT_FALSE(report(64, 1, "idle"));
    clock += 1;  // the first document is now 15,001 ms old
    EXPECT_EQ(bridge.observe().state, State::idle);
    // Accepting this report clears out document 0 first, which frees the place it needs.
    EXPECT_TRUE(report(64, 1, "idle"));
    // The expired one is gone: a fresh report for it counts as a new document.
    EXPECT_FALSE(report(0, 2, "idle"));
}

TEST_F(BridgeTest, FoldsLiveDocumentsIntoOneReading) {
    struct Case {
        std::vector<std::string> states;
        State state;
        MeetingObservation::Evidence evidence;
    };
    using Evidence = MeetingObservation::Evidence;
    // One joined or ended document beside an idle one decides the result. Two such documents,
    // joined with joined or joined with ended, contradict each other and give unknown. Without
    // either, unknown outranks unavailable, and unavailable outranks idle.
    const std::vector<Case> cases{
        {{"joined", "joined"}, State::unknown, Evidence::ambiguous},
        {{"joined", "ended"}, State::unknown, Evidence::ambiguous},
        {{"idle", "joined"}, State::joined, Evidence::joinedControl},
        {{"idle", "ended"}, State::ended, Evidence::endedControl},
        {{"idle", "unavailable"}, State::unavailable, Evidence::detectorUnavailable},
        {{"idle", "unknown"}, State::unknown, Evidence::ambiguous},
        {{"unavailable", "unknown"}, State::unknown, Evidence::ambiguous},
        {{"idle", "idle"}, State::idle, Evidence::idleControl},
    };
    for (const auto& c : cases) {
        // Needed because the rows reuse documents 0 and 1 with sequence 1, which would be refused
        // as not higher if the earlier entries remained.
        bridge.clear();
        // The ages are 5 and 15 ms, so no document's own time equals the clock. That lets the
        // checks below tell a document's reading from one made by the bridge.
        for (std::size_t i = 0; i < c.states.size(); ++i)
            ASSERT_TRUE(report(static_cast<int>(i), 1, c.states[i], 5 + 10 * static_cast<int>(i)));
        auto seen = bridge.observe();
        EXPECT_EQ(seen.state, c.state) << c.states[0] << "+" << c.states[1];
        EXPECT_EQ(seen.evidence, c.evidence) << c.states[0] << "+" << c.states[1];
        if (c.state == State::joined || c.state == State::ended || c.state == State::idle) {
            EXPECT_NE(seen.observedAtMs, clock);  // the document's own reading, unchanged
        } else {
            // An unknown or unavailable result is made by the bridge: it bears the current clock
            // time and Chrome's application id, and no meeting key, even where the documents had
            // one.
            EXPECT_EQ(seen.observedAtMs, clock);
            EXPECT_EQ(seen.applicationId, "com.google.Chrome");
            EXPECT_FALSE(seen.meetingKey);
        }
    }
    // A stale document is ignored by observe without being removed.
    bridge.clear();
    ASSERT_TRUE(report(1, 1, "joined", 15000));
    clock += 1;
    EXPECT_EQ(bridge.observe().state, State::unavailable);
    // Turning the clock back makes the document 15,000 ms old again. It can reappear only if the
    // observation in between left it stored.
    clock -= 1;
    EXPECT_EQ(bridge.observe().state, State::joined);
}

TEST_F(BridgeTest, DisconnectForgetsOnlyThatProcessAndClearForgetsAll) {
    ASSERT_TRUE(report(1, 1, "joined", 0, session(10, "p10")));
    ASSERT_TRUE(report(2, 1, "idle", 0, session(20, "p20")));
    // Both documents are live, and joined outweighs idle.
    EXPECT_EQ(bridge.observe().state, State::joined);
    // Goes by process id alone; document 2 belongs to process 20 and stays.
    bridge.disconnect(10);
    EXPECT_EQ(bridge.observe().state, State::idle);
    // Another process may now claim document 1, even with sequence 1, because the old owner and
    // sequence were forgotten along with the entry.
    EXPECT_TRUE(report(1, 1, "joined", 0, session(30, "p30")));  // the document is free again
    bridge.clear();
    EXPECT_EQ(bridge.observe().state, State::unavailable);
}

TEST(ChromeValuesTest, ShapeRules) {
    // The all-F and all-zero forms pass although their version digits, F and 0, would not pass in
    // an ordinary value, as the refused 0978 group shows.
    EXPECT_TRUE(ChromeValues::isUUID("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"));
    EXPECT_TRUE(ChromeValues::isUUID("00000000-0000-0000-0000-000000000000"));
    EXPECT_TRUE(ChromeValues::isUUID("0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"));
    // Version digit 8 and a capital B as the variant digit are accepted. The next four values fail
    // on version 9, version 0, variant c and a letter that is not hexadecimal.
    EXPECT_TRUE(ChromeValues::isUUID("0f1e2d3c-4b5a-8978-Ba6b-5c4d3e2f1a0b"));
    EXPECT_FALSE(ChromeValues::isUUID("0f1e2d3c-4b5a-9978-8a6b-5c4d3e2f1a0b"));
    EXPECT_FALSE(ChromeValues::isUUID("0f1e2d3c-4b5a-0978-8a6b-5c4d3e2f1a0b"));
    EXPECT_FALSE(ChromeValues::isUUID("0f1e2d3c-4b5a-4978-ca6b-5c4d3e2f1a0b"));
    EXPECT_FALSE(ChromeValues::isUUID("0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0g"));
    // A document id is 32 hexadecimal digits in either case, but all zeros is refused here, unlike
    // for a UUID.
    EXPECT_FALSE(ChromeValues::isDocumentId(std::string(32, '0')));
    EXPECT_TRUE(ChromeValues::isDocumentId(std::string(31, '0') + "A"));
    EXPECT_FALSE(ChromeValues::isDocumentId(std::string(31, '0') + "g"));
    EXPECT_FALSE(ChromeValues::isDocumentId(std::string(33, 'a')));
    // Groups of three, four and three small letters after a small-letter prefix; a trailing hyphen
    // or missing hyphens spoil it.
    EXPECT_TRUE(ChromeValues::isMeetKey("meet:abc-defg-hij"));
    EXPECT_FALSE(ChromeValues::isMeetKey("meet:abc-defg-hij-"));
    EXPECT_FALSE(ChromeValues::isMeetKey("meet:abcdefghij"));
    EXPECT_FALSE(ChromeValues::isMeetKey("Meet:abc-defg-hij"));
    // Colons are allowed, and the length runs from 1 to 128.
    EXPECT_TRUE(ChromeValues::isRelayIdentifier(std::string(128, ':')));
    EXPECT_FALSE(ChromeValues::isRelayIdentifier(std::string(129, 'a')));
    EXPECT_FALSE(ChromeValues::isRelayIdentifier(""));
    EXPECT_TRUE(ChromeValues::isLowerHex("09af", 4));
    EXPECT_FALSE(ChromeValues::isLowerHex("09aF", 4));
    // The id is well formed, but the closing slash is missing.
    EXPECT_FALSE(ChromeValues::isCallerOrigin("chrome-extension://" + std::string(32, 'a')));
    // 2^53 - 1 is the largest whole number accepted. From 2^53 on, a double can no longer tell
    // neighbouring integers apart, so that value is refused.
    JSValue big(9007199254740991.0), over(9007199254740992.0), half(1.5), zero(0), text("1");
    EXPECT_EQ(ChromeValues::positiveInteger(&big), 9007199254740991);
    EXPECT_FALSE(ChromeValues::positiveInteger(&over));
    EXPECT_FALSE(ChromeValues::positiveInteger(&half));
    EXPECT_FALSE(ChromeValues::positiveInteger(&zero));
    // Zero separates the two functions: it is nonnegative but not positive.
    EXPECT_EQ(ChromeValues::nonnegativeInteger(&zero), 0);
    // A number written as text is not converted.
    EXPECT_FALSE(ChromeValues::nonnegativeInteger(&text));
    EXPECT_FALSE(ChromeValues::positiveInteger(nullptr));
}

TEST(VerifiedChromeNativeSessionTest, ParsesOnlyTheStrictForm) {
    auto good = sessionJSON(session());
    EXPECT_EQ(VerifiedChromeNativeSession::parsing(&good), session());
    struct Case {
        const char* key;
        JSValue value;
    };
    // The limits on text are 128 characters for the Chrome version and 2,048 for the requirement,
    // each tested here one above. A zero-width space or a line break inside the requirement is
    // refused too, as are an application id with the wrong capitals and an unknown member.
    const std::vector<Case> refused{
        {"callerOrigin", "chrome-extension://x/"},
        {"processId", 0},
        {"processId", "1"},
        {"processInstanceId", "a.b"},
        {"applicationId", "com.google.chrome"},
        {"chromeVersion", ""},
        {"chromeVersion", JSValue(std::string(129, '1'))},
        {"signedAppRequirement", JSValue(std::string(2049, 'r'))},
        {"signedAppRequirement", "a\u200bb"},
        {"signedAppRequirement", "a\nb"},
        {"extra", 1},
    };
    for (const auto& c : refused) {
        // Changes a copy, so that one row's fault does not carry over into the next.
        auto changed = good;
        changed.object()->set(c.key, c.value);
        EXPECT_FALSE(VerifiedChromeNativeSession::parsing(&changed)) << c.key << " " << c.value.compact();
    }
    auto longest = good;
    // Exactly at the limit, one character shorter than the refused row.
    longest.object()->set("signedAppRequirement", JSValue(std::string(2048, 'r')));
    EXPECT_TRUE(VerifiedChromeNativeSession::parsing(&longest));
    auto missing = good;
    missing.object()->set("processId", std::nullopt);
    EXPECT_FALSE(VerifiedChromeNativeSession::parsing(&missing));
}

}  // namespace meet_chrome_bridge_tests
}  // namespace orvane
