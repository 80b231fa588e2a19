/*
 * Feeds hand-built export requests to the parser and checks which are accepted and what a refusal
 * says. Two builders give one valid request of each kind, and most rows change a single member of
 * one through `with`, so a row fails for the rule it names. One loop compares the parsed object
 * with its input, or the caught error with fixed text. The other tests pin down truthiness, digest
 * form, the key order of a snapshot's JSON and the equality of errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "CoreDomain/Exchange/MeetingExport.hpp"
#include "CoreDomain/Exchange/MeetingExportError.hpp"
#include "CoreDomain/Exchange/MeetingExportSnapshot.hpp"

namespace orvane {
namespace {

// Has the form of a digest, 64 lower-case hex digits, and matches no transcript. That is enough
// here because parseRequest is handed nothing but the request.
const std::string kDigest(64, 'a');
constexpr const char* kMeeting = "0f8e4c1a-3b2d-4e5f-8a9b-1c2d3e4f5a6b";
constexpr const char* kSummary = "1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d";

JSValue transcriptRequest() {
    return JSValue::obj(
        {{"meetingId", kMeeting}, {"transcriptSha256", kDigest}, {"format", "text"}, {"content", "transcript"}});
}

JSValue briefRequest() {
    return JSValue::obj({{"meetingId", kMeeting},
                         {"transcriptSha256", kDigest},
                         {"format", "markdown"},
                         {"content", "brief"},
                         {"summaryId", kSummary},
                         {"summaryUpdatedAt", "2024-05-01T10:00:00.000Z"}});
}

// Works on its own copy of the request, which must be an object. Rows that need a member left out,
// such as "no format", pass std::nullopt as the value.
JSValue with(JSValue request, std::string_view key, std::optional<JSValue> value) {
    request.object()->set(key, std::move(value));
    return request;
}

struct RequestCase {
    const char* name;
    JSValue request;
    bool accepted;
};

TEST(MeetingExportRequestTest, RequestRules) {
    // The last two rows sit on both sides of a length limit. The text up to the dot has 20
    // characters, so 80 zeros and the Z make 101 and are refused, while 79 zeros make 100 and
    // pass.
    const RequestCase cases[] = {
        {"plain transcript", transcriptRequest(), true},
        {"plain brief", briefRequest(), true},
        {"extra key", with(transcriptRequest(), "title", "Q3"), false},
        {"not an object", JSValue(JSValue::Array{}), false},
        {"upper-case digest", with(transcriptRequest(), "transcriptSha256", std::string(64, 'A')), false},
        {"upper-case meeting id", with(transcriptRequest(), "meetingId", "0F8E4C1A-3B2D-4E5F-8A9B-1C2D3E4F5A6B"), true},
        {"meeting id not a UUID", with(transcriptRequest(), "meetingId", "meeting-1"), false},
        {"no format", with(transcriptRequest(), "format", std::nullopt), false},
        {"other format", with(transcriptRequest(), "format", "html"), false},
        {"snapshot id of 63 digits", with(transcriptRequest(), "transcriptSnapshotId", std::string(63, 'b')), false},
        {"snapshot and revision together",
         with(with(transcriptRequest(), "transcriptSnapshotId", std::string(64, 'b')), "transcriptRevisionId",
              kSummary),
         true},
        {"revision id not a string", with(transcriptRequest(), "transcriptRevisionId", 7), false},
        {"transcript with summaryId", with(transcriptRequest(), "summaryId", kSummary), false},
        {"transcript with summaryUpdatedAt", with(transcriptRequest(), "summaryUpdatedAt", "2024-05-01T10:00:00.000Z"),
         false},
        {"no content", with(transcriptRequest(), "content", std::nullopt), false},
        {"other content", with(transcriptRequest(), "content", "notes"), false},
        {"brief without summaryUpdatedAt", with(briefRequest(), "summaryUpdatedAt", std::nullopt), false},
        {"brief without summaryId", with(briefRequest(), "summaryId", std::nullopt), false},
        {"update time in the second form", with(briefRequest(), "summaryUpdatedAt", "2024-05-01T10:00Z"), true},
        {"update time with a space and no zone", with(briefRequest(), "summaryUpdatedAt", "2024-05-01 10:00:00"),
         false},
        {"update time of 101 units",
         with(briefRequest(), "summaryUpdatedAt", "2024-05-01T10:00:00." + std::string(80, '0') + "Z"), false},
        {"update time of 100 units",
         with(briefRequest(), "summaryUpdatedAt", "2024-05-01T10:00:00." + std::string(79, '0') + "Z"), true},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            const JSObject& parsed = MeetingExport::parseRequest(&c.request);
            // Comparing the whole value shows that parsing hands the members back as given; the
            // upper-case meeting id, for example, is accepted without being folded to lower case.
            EXPECT_EQ(JSValue(parsed), c.request);
        } else {
            try {
                MeetingExport::parseRequest(&c.request);
                // Without this line a wrongly accepted request would pass unnoticed, since no
                // expectation runs when nothing is thrown. It records the failure and lets the
                // loop go on to the next row.
                ADD_FAILURE() << "accepted";
            } catch (const MeetingExportError& error) {
                // Every refused row must give the same message and code, so a caller cannot learn
                // from them which rule was broken.
                EXPECT_EQ(error.message(), "Choose a saved transcript or brief to export.");
                EXPECT_EQ(error.rpcCode(), -32000);
            }
        }
    }
    EXPECT_THROW(MeetingExport::parseRequest(nullptr), MeetingExportError);
}

// Truthiness follows JavaScript: an empty array and the text "0" count as true, while NaN, empty
// text, zero and null count as false. A null pointer, standing for an absent member, is false too.
TEST(MeetingExportRequestTest, TruthinessAndDigestForm) {
    const JSValue emptyArray{JSValue::Array{}};
    const JSValue nan{std::nan("")};
    const JSValue zeroText{"0"};
    const JSValue emptyText{""};
    const JSValue zero{0};
    const JSValue null{nullptr};
    EXPECT_TRUE(MeetingExport::truthy(&emptyArray));
    EXPECT_FALSE(MeetingExport::truthy(&nan));
    EXPECT_TRUE(MeetingExport::truthy(&zeroText));
    EXPECT_FALSE(MeetingExport::truthy(&emptyText));
    EXPECT_FALSE(MeetingExport::truthy(&zero));
    EXPECT_FALSE(MeetingExport::truthy(&null));
    EXPECT_FALSE(MeetingExport::truthy(nullptr));

    EXPECT_TRUE(MeetingExport::isLowerSHA256(std::string(64, 'f')));
    EXPECT_FALSE(MeetingExport::isLowerSHA256(std::string(63, 'f')));
    EXPECT_FALSE(MeetingExport::isLowerSHA256(std::string(65, 'f')));
    EXPECT_FALSE(MeetingExport::isLowerSHA256(""));
    EXPECT_FALSE(MeetingExport::isLowerSHA256(std::string(63, 'f') + "g"));
}

TEST(MeetingExportRequestTest, SnapshotJsonKeepsItsKeyOrder) {
    const MeetingExportSnapshot snapshot{"body\n", "Q3 - transcript.md", kDigest};
    // Inside the raw string \n is a backslash and an n, so the real line feed in the text is
    // expected in its escaped form.
    EXPECT_EQ(snapshot.json().compact(),
              R"({"text":"body\n","fileName":"Q3 - transcript.md","fingerprint":")" + kDigest + R"("})");
    EXPECT_EQ(MeetingExportError::changed(), MeetingExportError::changed());
    EXPECT_FALSE(MeetingExportError::changed() == MeetingExportError::tooLarge());
}

}  // namespace
}  // namespace orvane
