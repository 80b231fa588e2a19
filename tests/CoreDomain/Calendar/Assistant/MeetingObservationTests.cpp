/*
 * Pins the JSON form of a meeting observation in both directions, and the rules that tie its state
 * to its evidence and identifiers. The parser tests start from one valid joined reading and change
 * a few members, so a row shows just what it breaks or stretches. Accepted readings must print
 * back to the same JSON, which shows that parsing normalises nothing. The remaining tests cover
 * the call id, the comparison by meaning, the raw names, and the record of five surface lists,
 * which is also checked against the wire schema.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Calendar/Assistant/MeetingObservation.hpp"
#include "CoreDomain/Calendar/Assistant/ValidatedMeetingDetection.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {
namespace meeting_observation_tests {

// A valid joined reading with members replaced or added by `changes` (a
// member whose value is the text "<drop>" is removed).
JSValue reading(const std::string& changes = "{}") {
    JSValue base = JSValue::parse(
        R"({"schemaVersion":1,"surface":"zoom-desktop","applicationId":"us.zoom.xos","state":"joined",)"
        R"("callInstanceId":"call-1","meetingKey":"zoom:123456","observedAtMs":5000,"evidence":"joined-control"})");
    JSValue extra = JSValue::parse(changes);
    for (auto [key, value] : extra.object()->entries()) {
        // The text is looked for first, because a number, null or boolean has no string to
        // dereference. Setting a key to nullopt takes it out, which is not the same as setting it
        // to JSON null: the parser accepts a null meetingKey but refuses a missing one.
        if (value.string() && *value.string() == "<drop>")
            base.object()->set(key, std::nullopt);
        else
            base.object()->set(key, value);
    }
    return base;
}

std::string repeated(std::size_t count) { return std::string(count, 'a'); }

TEST(MeetingObservationTest, UnavailableObservationPrintsAndParsesBack) {
    auto observation = MeetingObservation::unavailable(MeetingSurface::zoomDesktop, std::nullopt, 5);
    // Absent identifiers are printed as null rather than left out, which the parser needs because
    // it refuses a missing key.
    EXPECT_EQ(observation.json().compact(),
              R"({"schemaVersion":1,"surface":"zoom-desktop","applicationId":"us.zoom.xos","state":"unavailable",)"
              R"("callInstanceId":null,"meetingKey":null,"observedAtMs":5,"evidence":"detector-unavailable"})");
    JSValue json = observation.json();
    EXPECT_EQ(MeetingObservation::parsing(&json), observation);
    // An application id given by the caller wins over the surface's own.
    EXPECT_EQ(MeetingObservation::unavailable(MeetingSurface::meetChrome, "other.app", 1).applicationId, "other.app");
}

TEST(MeetingObservationTest, ParserRefusesEveryBrokenRule) {
    const std::vector<std::string> refused{
        R"({"meetingKey":"<drop>"})",
        R"({"extra":1})",
        R"({"schemaVersion":2})",
        R"({"schemaVersion":"1"})",
        R"({"observedAtMs":1.5})",
        R"({"observedAtMs":-1})",
        R"({"observedAtMs":9007199254740992})",
        R"({"callInstanceId":""})",
        R"({"callInstanceId":")" + repeated(513) + R"("})",
        R"({"callInstanceId":"a\tb"})",
        R"({"callInstanceId":"a\u200db"})",
        R"({"callInstanceId":7})",
        R"({"meetingKey":false})",
        R"({"meetingKey":""})",
        R"({"applicationId":""})",
        R"({"callInstanceId":null})",
        R"({"evidence":"ambiguous"})",
        R"({"state":"idle","callInstanceId":null,"meetingKey":"zoom:123456","evidence":"idle-control"})",
        R"({"state":"idle","callInstanceId":null,"meetingKey":null,"evidence":"joined-control"})",
        R"({"state":"idle","callInstanceId":"c","meetingKey":null,"evidence":"idle-control"})",
        R"({"state":"unknown","evidence":"idle-control"})",
        R"({"state":"ended","evidence":"joined-control"})",
        R"({"surface":"Zoom-desktop"})",
        R"({"state":"Joined"})",
        R"({"evidence":"Joined-control"})",
        R"({"surface":"zoom"})",
    };
    for (const auto& changes : refused) {
        JSValue value = reading(changes);
        EXPECT_FALSE(MeetingObservation::parsing(&value)) << changes;
    }
    // A value that is not an object and a null pointer are refused as well, without an exception.
    JSValue array = JSValue::parse("[]");
    EXPECT_FALSE(MeetingObservation::parsing(&array));
    EXPECT_FALSE(MeetingObservation::parsing(nullptr));
}

TEST(MeetingObservationTest, ParserAcceptsTheLimitsAndKeepsTextsAsGiven) {
    // The counterparts of the refused rows: time 0 and 2^53 - 1, and an identifier of 512 letters.
    // An unknown or ended reading may keep its call instance, a joined one may lack a meeting key,
    // and unavailable may go with ambiguous evidence while a meeting key is still set.
    const std::vector<std::string> accepted{
        "{}",
        R"({"observedAtMs":0})",
        R"({"observedAtMs":9007199254740991})",
        R"({"callInstanceId":")" + repeated(512) + R"("})",
        R"({"meetingKey":null})",
        R"({"state":"unknown","evidence":"heartbeat-lost"})",
        R"({"state":"unavailable","callInstanceId":null,"evidence":"ambiguous"})",
        R"({"state":"ended","evidence":"ended-control"})",
        R"({"state":"idle","callInstanceId":null,"meetingKey":null,"evidence":"idle-control"})",
        // The application is checked against the surface by the registry, not here.
        R"({"applicationId":"com.apple.Safari","meetingKey":"MEET:ABC-DEFG-HIJ"})",
    };
    for (const auto& changes : accepted) {
        JSValue value = reading(changes);
        auto observation = MeetingObservation::parsing(&value);
        // Must stop here on failure, since the optional is dereferenced next.
        ASSERT_TRUE(observation) << changes;
        EXPECT_TRUE(observation->consistent());
        JSValue again = observation->json();
        // Two comparisons: the parsed observation survives another round trip, and its JSON equals
        // the input. The second would fail if, say, the capitals of MEET:ABC-DEFG-HIJ were folded.
        EXPECT_EQ(MeetingObservation::parsing(&again), observation) << changes;
        EXPECT_EQ(again, value) << changes;
    }
}

TEST(MeetingObservationTest, CallIdAndSemantics) {
    MeetingObservation chrome{MeetingSurface::meetChrome,
                              "com.google.Chrome",
                              MeetingObservation::State::joined,
                              "abc",
                              std::nullopt,
                              10,
                              MeetingObservation::Evidence::joinedControl};
    // The surface's raw name, a colon and the call instance. Without an instance there is no call
    // id at all, rather than one ending in a colon.
    EXPECT_EQ(chrome.callId(), "meet-chrome:abc");
    auto bare = chrome;
    bare.callInstanceId.reset();
    EXPECT_EQ(bare.callId(), std::nullopt);

    auto elsewhere = chrome;
    // Surface and time are both changed and the two still count as the same, so neither takes part
    // in the comparison.
    elsewhere.surface = MeetingSurface::teamsDesktop;
    elsewhere.observedAtMs = 99;
    EXPECT_TRUE(chrome.sameSemantics(elsewhere));
    auto keyed = chrome;
    keyed.meetingKey = "meet:abc-defg-hij";
    // Checked both ways round, because a missing key on either side must count as a difference.
    EXPECT_FALSE(chrome.sameSemantics(keyed));
    EXPECT_FALSE(keyed.sameSemantics(chrome));
    auto ended = chrome;
    // The evidence stays joinedControl, so the state alone makes the difference.
    ended.state = MeetingObservation::State::ended;
    EXPECT_FALSE(chrome.sameSemantics(ended));
}

TEST(MeetingObservationTest, RawValuesRoundTripExactly) {
    EXPECT_EQ(MeetingObservation::stateFromRawValue("unavailable"), MeetingObservation::State::unavailable);
    // Matching respects case, and an unknown name gives nullopt instead of a default.
    EXPECT_EQ(MeetingObservation::stateFromRawValue("Idle"), std::nullopt);
    EXPECT_EQ(MeetingObservation::evidenceFromRawValue("heartbeat-lost"), MeetingObservation::Evidence::heartbeatLost);
    EXPECT_EQ(meetingSurfaceFromRawValue("teams-desktop"), MeetingSurface::teamsDesktop);
    EXPECT_EQ(meetingSurfaceFromRawValue(""), std::nullopt);
    EXPECT_EQ(applicationId(MeetingSurface::teamsDesktop), "com.microsoft.teams2");
}

TEST(ValidatedMeetingDetectionTest, ProductionPrintsFiveEmptyListsAcceptedByTheWireRecord) {
    JSValue production = ValidatedMeetingDetection::production().json();
    EXPECT_EQ(
        production.compact(),
        R"({"joinedSurfaces":[],"endedSurfaces":[],"idleSurfaces":[],"identitySurfaces":[],"installedSurfaces":[]})");
    // The first braces fill joinedSurfaces. The output keeps the order given here, Zoom before
    // Chrome.
    ValidatedMeetingDetection some{{MeetingSurface::zoomDesktop, MeetingSurface::meetChrome}, {}, {}, {}, {}};
    EXPECT_EQ(some.json().compact(),
              R"({"joinedSurfaces":["zoom-desktop","meet-chrome"],"endedSurfaces":[],"idleSurfaces":[],)"
              R"("identitySurfaces":[],"installedSurfaces":[]})");
    WireSchemaValidator schema;
    // The schema also accepts the record with empty lists, so production's output is valid on the
    // wire.
    EXPECT_TRUE(schema.accepts(JSONValue::from(production), "AssistantValidatedDetection"));
    EXPECT_TRUE(schema.accepts(JSONValue::from(some.json()), "AssistantValidatedDetection"));
}

}  // namespace meeting_observation_tests
}  // namespace orvane
