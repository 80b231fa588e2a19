// Key order, absent and null members of the speaker records; the accepted and
// refused examples of the definition file run in WireExamplesTests.

#include <gtest/gtest.h>

#include "CoreProtocol/Generated/Speakers.hpp"
#include "WireRecordTesting.hpp"

namespace orvane {
namespace {

using namespace wiretest;

// Compares the written text, so the order of keys counts. Optional keys appear in their declared
// places when given: cacheDirectory and cleanup stand between root and meetingId, and retryOf
// comes last. Nulls that were sent are written again.
TEST(SpeakerRecords, EncodeInDeclaredOrder) {
    // The records are decoded and written while this array is being built, so the loop below just
    // compares finished strings.
    const std::pair<std::string, std::string> cases[] = {
        {writtenInOrder<SpeakersBeginRequest>(R"({"meetingId":"m","root":"/r","store":"s","jobId":"j"})"),
         R"({"jobId":"j","store":"s","root":"/r","meetingId":"m"})"},
        {writtenInOrder<SpeakersBeginRequest>(
             R"({"retryOf":"a","meetingId":"m","cleanup":{},"root":"/r","cacheDirectory":"/c","store":"s","jobId":"j"})"),
         R"({"jobId":"j","store":"s","root":"/r","cacheDirectory":"/c","cleanup":{},"meetingId":"m","retryOf":"a"})"},
        {writtenInOrder<SpeakersUpdateCorrectionRequest>(
             R"({"reset":true,"correction":null,"expectedLabelVersion":1,"expectedVersion":2,"meetingId":"m","root":"/r"})"),
         R"({"root":"/r","meetingId":"m","expectedVersion":2,"expectedLabelVersion":1,"correction":null,"reset":true})"},
        {writtenInOrder<SpeakersGetResult>(R"({"activeAttemptId":null,"record":{"a":2}})"),
         R"({"record":{"a":2},"activeAttemptId":null})"},
        {writtenInOrder<SpeakersEnded>(R"({"attempt":null,"meetingId":"m","jobId":"j"})"),
         R"({"jobId":"j","meetingId":"m","attempt":null})"},
        {writtenInOrder<SpeakersAvailability>(R"({"reason":"r","status":"models-required"})"),
         R"({"status":"models-required","reason":"r"})"},
    };
    for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(SpeakerRecords, ValueSetAndShapesThatLookAlike) {
    EXPECT_EQ(
        rawTexts(speakersAvailabilityStatusAllCases),
        (std::vector<std::string>{"ready", "unsupported", "runtime-required", "models-required", "review-required"}));
    // Two records accept this same text, so the shape alone does not tell them apart.
    // SpeakersEnded refuses it because attempt is missing; the order test above shows that a null
    // attempt is enough.
    const char* started = R"({"jobId":"j","meetingId":"m"})";
    EXPECT_FALSE(decodeError<SpeakersBeginResult>(started));
    EXPECT_FALSE(decodeError<SpeakersHandedOff>(started));
    EXPECT_TRUE(decodeError<SpeakersEnded>(started));
    // The expected label version may have a fraction, and 4.5 must come back unrounded.
    EXPECT_EQ(
        SpeakersUpdateLabelRequest::decode(
            json(
                R"({"root":"/r","meetingId":"m","attemptId":"a","speakerId":"s","label":"x","expectedLabelVersion":4.5})"))
            .expectedLabelVersion,
        4.5);
    const auto unknown = decodeError<SpeakersGetRequest>(R"({"root":"/r","meetingId":"m","jobId":"j"})");
    // Fatal, because the message is read from the optional next. The undeclared key is jobId,
    // which other speaker requests do take.
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->message(), wireUnsupportedFields);
}

}  // namespace
}  // namespace orvane
