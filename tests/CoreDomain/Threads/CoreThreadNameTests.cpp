#include <gtest/gtest.h>

#include <string>

#include "CoreDomain/Threads/CoreThreadName.hpp"

namespace orvane {
namespace {

// The system gets the label without "orvane.", cut to 15 bytes on a
// character boundary, whether the label would fit or not.
TEST(CoreThreadNameTest, SystemNames) {
    struct Case {
        std::string label;
        std::string system;
    };
    const Case cases[] = {
        {"orvane.journals", "journals"},  // fits, still loses the prefix
        {"orvane.composition", "composition"},
        {"orvane.assistant.window", "assistant.windo"},  // then cut
        {"orvane.work.prepare-for-recording", "work.prepare-fo"},
        {"orvane.analysis-jobs.retry", "analysis-jobs.r"},
        {"orvane.secrets.call", "secrets.call"},
        {"worker-with-a-long-name", "worker-with-a-l"},  // no prefix to drop
        {"short", "short"},
        {"orvane.réunions.ééé", "réunions.éé"},     // never inside a two-byte character
        {"orvane.会议会议会议会议", "会议会议会"},  // nor a three-byte one
        {"orvane.x\xF0\x9F\x8E\x99\xF0\x9F\x8E\x99\xF0\x9F\x8E\x99\xF0\x9F\x8E\x99",
         "x\xF0\x9F\x8E\x99\xF0\x9F\x8E\x99\xF0\x9F\x8E\x99"},
        {"orvane.", ""},
        {"", ""},
        {"Orvane.journals", "Orvane.journals"},  // the prefix is exact
    };
    for (const auto& c : cases) {
        const std::string system = CoreThreadName::system(c.label);
        EXPECT_EQ(system, c.system) << c.label;
        EXPECT_LE(system.size(), CoreThreadName::systemBytes) << c.label;
    }
}

}  // namespace
}  // namespace orvane
