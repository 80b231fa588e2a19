/*
 * Pins the citation format, a capital S and one to six digits, by listing texts accepted and
 * refused.
 */
#include <gtest/gtest.h>

#include "CoreDomain/MeetingViews/MeetingReadingRules.hpp"

namespace orvane {
namespace meeting_reading_rules_tests {

TEST(MeetingReadingRulesTest, ACitationIsSFollowedByOneToSixDigits) {
    for (const char* accepted : {"S1", "S0", "S12", "S123456"})
        EXPECT_TRUE(MeetingReadingRules::isCitation(accepted)) << accepted;
    // The last text ends in an Arabic-Indic digit, so ASCII digits alone count.
    for (const char* refused : {"", "S", "s1", "S1234567", "S1a", "SS1", " S1", "S1 ", "T1", "S\xD9\xA1"}) {
        EXPECT_FALSE(MeetingReadingRules::isCitation(refused)) << refused;
    }
}

}  // namespace meeting_reading_rules_tests
}  // namespace orvane
