// Key order and null handling of the library records; the accepted and refused
// examples of the definition files run in WireExamplesTests.

#include <gtest/gtest.h>

#include "CoreProtocol/Generated/Library.hpp"
#include "CoreProtocol/Generated/LibraryStorage.hpp"
#include "WireRecordTesting.hpp"

namespace orvane {
namespace {

using namespace wiretest;

TEST(LibraryRecords, EncodeInDeclaredOrderKeepingNulls) {
    // Where a record has several keys, the input gives them in another order than declared, so a
    // writer that merely echoed its input would fail. Nulls stay and missing keys are not
    // invented: the first save request has no bookmark and none is written, while the second gives
    // it as null and gets null back.
    const std::pair<std::string, std::string> cases[] = {
        {writtenInOrder<LibraryPreparedDeletion>(R"({"path":"/l/m","title":"T","ticket":"t"})"),
         R"({"ticket":"t","title":"T","path":"/l/m"})"},
        {writtenInOrder<MeetingListEntry>(
             R"({"segmentCount":0,"transcriptStatus":"unavailable","recordingStatus":"recording","durationMs":null,"endedAt":null,"startedAt":"2024-05-01T10:00:00Z","title":"T","id":"m"})"),
         R"({"id":"m","title":"T","startedAt":"2024-05-01T10:00:00Z","endedAt":null,"durationMs":null,"recordingStatus":"recording","transcriptStatus":"unavailable","segmentCount":0})"},
        {writtenInOrder<LibraryStorageSaveRequest>(R"({"directory":null,"settingsDirectory":"/s"})"),
         R"({"settingsDirectory":"/s","directory":null})"},
        {writtenInOrder<LibraryStorageSaveRequest>(R"({"bookmark":null,"directory":"/d","settingsDirectory":"/s"})"),
         R"({"settingsDirectory":"/s","directory":"/d","bookmark":null})"},
        {writtenInOrder<LibraryRecoverPreparationRequest>(R"({"root":"/r"})"), R"({"root":"/r"})"},
        {writtenInOrder<LibraryPublicationRequest>(R"({"meetingId":"m","root":"/r"})"),
         R"({"root":"/r","meetingId":"m"})"},
        {writtenInOrder<LibraryPublishedResult>(R"({"published":false,"detail":{}})"),
         R"({"detail":{},"published":false})"},
        {writtenInOrder<LibraryReadResult>(R"({"transcriptSnapshotId":"s","detail":{}})"),
         R"({"detail":{},"transcriptSnapshotId":"s"})"},
        {writtenInOrder<LibraryGeneratedTitleResult>(R"({"status":"preserved"})"), R"({"status":"preserved"})"},
    };
    for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(LibraryRecords, ValueSetsAndUnknownKeys) {
    // The lists are compared in order, so moving a value in a definition fails here even though
    // the set stays the same.
    EXPECT_EQ(rawTexts(libraryReadRequestSourceAllCases),
              (std::vector<std::string>{"original", "revision", "current"}));
    EXPECT_EQ(rawTexts(libraryGeneratedTitleStatusAllCases), (std::vector<std::string>{"applied", "preserved"}));
    EXPECT_EQ(rawTexts(libraryFailPreparationRequestReasonAllCases),
              (std::vector<std::string>{"source-unavailable", "unavailable"}));
    // The key "root" is not part of this request. Both required directories are there, so the
    // unknown key alone must cause the refusal; it may not be silently dropped.
    const auto unknown =
        decodeError<LibraryStorageLoadRequest>(R"({"settingsDirectory":"/s","defaultDirectory":"/d","root":"/r"})");
    // The check is fatal because the next line dereferences the error.
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->message(), wireUnsupportedFields);
    // The value set above spells this reason "source-unavailable"; the camel-case form must not be
    // accepted on the wire.
    EXPECT_TRUE(
        decodeError<LibraryFailPreparationRequest>(R"({"root":"/r","meetingId":"m","reason":"sourceUnavailable"})"));
}

}  // namespace
}  // namespace orvane
