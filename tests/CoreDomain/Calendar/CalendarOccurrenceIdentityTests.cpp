/*
 * Parses JSON texts into occurrence identities and checks which are accepted. A good text must
 * survive the round trip to an identity and back unchanged, while texts that break a rule of type,
 * range or key set must give an empty result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Calendar/CalendarOccurrenceIdentity.hpp"

namespace orvane {
namespace occurrence_identity_tests {

TEST(CalendarOccurrenceIdentityTest, ParsesOnlyTheExactFiveKeyShape) {
    const std::string valid =
        R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":1714554000000,"startMs":1714554000000,"endMs":1714557600000})";
    auto parsed = JSValue::parse(valid);
    auto identity = CalendarOccurrenceIdentity::parsing(&parsed);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->calendarId, "c");
    EXPECT_EQ(identity->endMs, 1714557600000);
    EXPECT_EQ(identity->json().compact(), valid);

    // Both upper bounds are inclusive: an id of 512 characters and an end of 8640000000000000
    // pass, while 513 characters and 8640000000000001 are among the refused texts. Zero is a good
    // start, but -1 is not.
    std::string longId(512, 'x');
    auto longest = JSValue::parse(R"({"calendarId":")" + longId +
                                  R"(","seriesId":"s","occurrenceStartMs":0,"startMs":0,"endMs":8640000000000000})");
    EXPECT_TRUE(CalendarOccurrenceIdentity::parsing(&longest));

    // After the two values that are not objects, each text departs from a good identity in one
    // respect. The end must lie after the start, so 2 and 2 is refused, and an extra key is
    // refused just as a missing one is.
    std::vector<std::string> refused{
        "null",
        "[]",
        R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":1,"startMs":1})",
        R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":1,"startMs":1,"endMs":2,"title":"x"})",
        R"({"calendarId":"","seriesId":"s","occurrenceStartMs":1,"startMs":1,"endMs":2})",
        R"({"calendarId":"c\u0007","seriesId":"s","occurrenceStartMs":1,"startMs":1,"endMs":2})",
        R"({"calendarId":"c\u200b","seriesId":"s","occurrenceStartMs":1,"startMs":1,"endMs":2})",
        R"({"calendarId":"c","seriesId":7,"occurrenceStartMs":1,"startMs":1,"endMs":2})",
        R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":-1,"startMs":1,"endMs":2})",
        R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":1.5,"startMs":1,"endMs":2})",
        R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":1,"startMs":2,"endMs":2})",
        R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":1,"startMs":1,"endMs":8640000000000001})",
        R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":1,"startMs":"1","endMs":2})",
        R"({"calendarId":")" + std::string(513, 'x') +
            R"(","seriesId":"s","occurrenceStartMs":1,"startMs":1,"endMs":2})",
    };
    for (auto& text : refused) {
        auto value = JSValue::parse(text);
        EXPECT_FALSE(CalendarOccurrenceIdentity::parsing(&value)) << text;
    }
    // A null pointer gives an empty result too, so the parser can be handed the outcome of a
    // failed member lookup.
    EXPECT_FALSE(CalendarOccurrenceIdentity::parsing(nullptr));
}

}  // namespace occurrence_identity_tests
}  // namespace orvane
