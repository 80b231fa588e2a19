#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "CoreDomain/MeetingViews/MeetingReadingRules.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/TranscriptComposition/ComposedLibraryTest.hpp"
#include "support/LongMeetings.hpp"

namespace orvane {
namespace {

using namespace library_fixtures;

struct LongMeeting {
    int segments;
    int idNumber;
    const char* original;  // "library.get" of the saved transcript
    const char* current;   // of the published one
    const char* page;      // the reading page's entry and transcript views of the current read
};

// The composition of a folder holding one long generated meeting. Each length
// and each of its two reads is a case of its own, so that they run side by side.
class LongMeetingReadTest : public ComposedLibraryTest, public ::testing::WithParamInterface<LongMeeting> {
protected:
    std::string id = uuid(GetParam().idNumber);
    void SetUp() override { test::writeLongMeeting(folder.path(), id, GetParam().segments); }
};

// The digests of the answers were taken from the reading before it was made
// linear: faster reading must still answer with the same bytes.
TEST_P(LongMeetingReadTest, SavedTranscriptReadsAsBefore) {
    const JSObject original = composition.get(JSObject{{"meetingId", JSValue(id)}});
    // The speakers were read and proven: every passage is annotated.
    const JSValue* enrichment = original.get("transcriptEnrichment");
    ASSERT_NE(enrichment, nullptr);
    ASSERT_NE((*enrichment)["speakers"], nullptr) << enrichment->compact().substr(0, 300);
    EXPECT_EQ((*(*enrichment)["speakers"])["annotations"]->array()->size(),
              static_cast<std::size_t>(GetParam().segments));
    EXPECT_NE(original.get("transcriptDocument"), nullptr);
    EXPECT_EQ(CoreSHA256::hex(JSValue(original).compact()), GetParam().original);
}

// Published, the current transcript is read from its snapshot.
TEST_P(LongMeetingReadTest, PublishedTranscriptReadsAsBefore) {
    composition.publish(store.preparePublication(id, std::nullopt), "2026-03-01T19:00:00.000Z");
    const JSObject current = composition.get(JSObject{{"meetingId", JSValue(id)}, {"preferCurrent", JSValue(true)}});
    EXPECT_NE(current.get("transcriptSnapshotId"), nullptr);
    EXPECT_EQ(current.get("transcriptSnapshotUnavailable"), nullptr);
    EXPECT_EQ(CoreSHA256::hex(JSValue(current).compact()), GetParam().current);
}

// The reading page cuts the read's own conversation into turns and names
// their speakers: the same meeting must show the same bytes.
TEST_P(LongMeetingReadTest, ReadingPageShowsAsBefore) {
    const JSValue detail(composition.get(JSObject{{"meetingId", JSValue(id)}, {"preferCurrent", JSValue(true)}}));
    const JSValue transcript = MeetingReadingRules::transcript(detail);
    const JSValue* turns = transcript["turns"];
    ASSERT_TRUE(turns && turns->array() && !turns->array()->empty()) << transcript.compact().substr(0, 300);
    const JSValue* speakers = transcript["speakers"];
    ASSERT_TRUE(speakers && speakers->array() && !speakers->array()->empty()) << transcript.compact().substr(0, 300);
    const JSValue page = JSValue::obj({{"entry", MeetingReadingRules::entry(detail)}, {"transcript", transcript}});
    EXPECT_EQ(CoreSHA256::hex(page.compact()), GetParam().page);
}

// Without a prefix the cases keep the suite's name: LongMeetingReadTest.SavedTranscriptReadsAsBefore/1200.
INSTANTIATE_TEST_SUITE_P(
    , LongMeetingReadTest,
    ::testing::Values(LongMeeting{1'200, 11, "d5b74eb3446cd60e46fc32b92385321d1fce164565a3d0a5b51dacebe08d158f",
                                  "2289cfb507b19a5d5df15a3faa9597cf817a5b95241ab037640946e2fa27d02c",
                                  "52659ee81e317c175601b79437e0ba51aa08bcb2bf40d5fd0c0579e90d7c626e"},
                      LongMeeting{3'000, 12, "24ec9455f83150ee76126d4de2d81e29f47f3fb126a092d6ad4089b6adf642f3",
                                  "c450a388f06968765225e8ee4ddefdeae28203b843cb12a970a1cb32660548b0",
                                  "5b8399a95b03722fdd2a2f73f693e71193d629973bc02ecf061ca0e2d6fa2ec7"},
                      LongMeeting{6'000, 13, "77b8a4ccbe7c9df39812de1bd2e6edeb0bf88b397ecc5fd0afa70f218331ffdb",
                                  "c6e58219209a19ec087be8aa335f5e91f6662843708c5f15c5969969c1bf7721",
                                  "6731814f018a808b228b6fa6d50faf0c6d41c244f22085a5ec1eb2e6153e3c5e"},
                      LongMeeting{12'000, 14, "1fb3d0e456a4f5d8d77f70b6ced0af909070673eb5e40697018686b6464d78d0",
                                  "34890c7525a1f3e57fc8f02aceec1fdda6c3fc4a6a54bfc0f9635af7320e8f14",
                                  "a408a78cf5f53a0950acf64a3549964fa2e6a208b410ec5efa2bb8dc0057f9fd"}),
    [](const ::testing::TestParamInfo<LongMeeting>& info) { return std::to_string(info.param.segments); });

}  // namespace
}  // namespace orvane
