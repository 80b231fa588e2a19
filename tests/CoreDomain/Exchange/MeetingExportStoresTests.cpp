/*
 * Takes export snapshots of a meeting saved in a temporary folder and checks that they repeat
 * exactly, keep one fingerprint across formats and fail with the right message when the request
 * does not match. The fixture writes the meeting first; a request then carries the digest of what
 * was saved, and failure() turns the thrown error into its message.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "CoreDomain/Exchange/ExchangeFixtures.hpp"
#include "CoreDomain/Exchange/MeetingExport.hpp"
#include "CoreDomain/Exchange/MeetingExportError.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"

namespace orvane {
namespace {

using namespace library_fixtures;

// A saved meeting in a temporary recordings folder, with the export's lookups
// bound to the real composition and record stores of that folder.
class MeetingExportStoresTest : public LibraryTest {
protected:
    // The pointer to `store` gets a deleter that does nothing, because the base fixture owns the
    // store and a second release would destroy it twice.
    exchange_fixtures::RecordingsComposition composed{
        rootText, files, revisions, {&store, [](MeetingLibraryStore*) {}}, [this] { return clock; }, false};

    void SetUp() override { writeMeeting(meetingId); }

    MeetingExport exporter() {
        MeetingExport made;
        made.detail = [this](const JSValue& query) { return JSValue(composed.composition.get(*query.object())); };
        // The requests built here ask for a transcript, so no brief should be looked up. The error
        // thrown is of a type that failure() does not catch.
        made.summary = [](const std::string&, const std::string&) -> JSValue { throw std::runtime_error("no briefs"); };
        made.speakers = [this](const std::string& id) { return composed.speakers->get(id); };
        made.chapters = [this](const std::string& id) { return composed.chapters->get(id); };
        return made;
    }

    JSObject request(const char* format = "text") {
        return JSObject{{"meetingId", JSValue(meetingId)},
                        {"transcriptSha256", JSValue(savedDigest(meetingId))},
                        {"format", JSValue(format)},
                        {"content", JSValue("transcript")}};
    }

    std::string failure(const JSObject& request) {
        try {
            exporter().snapshot(request);
        } catch (const MeetingExportError& error) {
            return error.message();
        }
        // Empty text means that no export error was thrown, which cannot be mistaken for one of
        // the expected messages.
        return "";
    }
};

TEST_F(MeetingExportStoresTest, SnapshotsOfTheSavedMeeting) {
    const MeetingExportSnapshot first = exporter().snapshot(request());
    EXPECT_EQ(exporter().snapshot(request()), first);
    const MeetingExportSnapshot markdown = exporter().snapshot(request("markdown"));
    // The fingerprint stays the same although the rendered text differs, so the choice of format
    // does not enter into it.
    EXPECT_EQ(markdown.fingerprint, first.fingerprint);
    EXPECT_NE(markdown.text, first.text);
    EXPECT_NE(first.text.find("\nHello\n"), std::string::npos);
    EXPECT_NE(first.text.find("\nthere\n"), std::string::npos);

    const std::string changed = MeetingExportError::changed().message();
    JSObject otherDigest = request();
    otherDigest.set("transcriptSha256", JSValue(std::string(64, '0')));
    EXPECT_EQ(failure(otherDigest), changed);
    JSObject unknownSnapshot = request();
    // The id is well formed but names no snapshot of the meeting, and it gives the same answer as
    // a wrong digest. Only an unknown meeting, below, gives the general failure.
    unknownSnapshot.set("transcriptSnapshotId", JSValue(std::string(64, 'f')));
    EXPECT_EQ(failure(unknownSnapshot), changed);
    JSObject otherMeeting = request();
    otherMeeting.set("meetingId", JSValue(uuid(2)));
    EXPECT_EQ(failure(otherMeeting), MeetingExportError::failed().message());
}

}  // namespace
}  // namespace orvane
