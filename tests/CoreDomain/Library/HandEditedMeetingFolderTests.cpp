// A meeting folder's files can be edited by hand: each member the writer
// always writes, taken out or given another kind, still leaves every reader
// of the library with an answer (an entry, a note or an error), never a
// crash. The sanitizers of the test build are what catches a reader that
// follows a member that is not there.
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"
#include "LibraryFixtures.hpp"
#include "RecordingLeftOpen.hpp"
#include "support/ChangedMembers.hpp"

namespace orvane {
namespace {

using namespace library_fixtures;

using test::ChangedMember;

std::vector<ChangedMember> variants(const JSValue& value) { return test::changedMembers(value); }

class HandEditedMeetingFolder : public ::testing::Test {
protected:
    fs::path meeting(const std::string& id) const { return folder.path() / id; }
    void write(const std::string& id, const std::string& name, const std::string& bytes) {
        writeFile(meeting(id) / name, bytes);
    }

    // Each reader of the library over the folder; what it throws is an
    // answer too.
    void readAll(const std::string& id, const std::string& name) {
        SCOPED_TRACE(name);
        const auto answers = [](auto&& call) {
            try {
                call();
            } catch (const std::exception&) {
            }
        };
        answers([&] { store.list([] { return false; }); });
        answers([&] { store.settleRecording(id); });
        for (const char* source : {"original", "current"}) answers([&] { store.read(id, source, std::nullopt); });
        answers([&] { store.readForSearch(id); });
        answers([&] { store.readForSearch(id, false); });
        answers([&] { store.currentSource(id); });
        answers([&] { store.titleSource(id); });
        answers([&] { store.ensureCurrentTranscript(id); });
        answers([&] { store.recoverInterruptedPreparation(id); });
        answers([&] {
            const auto prepared = store.preparePublication(id, std::nullopt);
            if (prepared.ticket)
                store.commitPublication(*prepared.ticket, std::string(64, 'c'), "2026-03-01T14:00:00.000Z");
        });
        answers([&] { store.beginPreparation(id, "2026-03-01T14:00:00.000Z", "2026-03-01T14:05:00.000Z"); });
        answers([&] { store.failPreparation(id, "source-unavailable"); });
        answers([&] { store.rename(id, JSValue("Renamed")); });
        answers([&] { store.list([] { return false; }); });
        answers([&] {
            const JSValue deletion = store.prepareDeletion(id);
            if (const std::string* ticket = deletion.stringMember("ticket")) {
                store.checkDeletion(*ticket);
                store.endDeletion(*ticket);
            }
        });
    }

    test::TempFolder folder{"orvane-hand-edited"};
    std::string rootText = folder.path().string();
    test::DelegatingFileSystem files;
    // Far past every file's last change: a folder left open is quiet.
    double clockMs = 4'000'000'000'000.0;
    int nextId = 500;
    MeetingLibraryStore store{rootText,
                              files,
                              std::make_shared<TranscriptRevisionStore>(
                                  rootText, files, [] { return std::int64_t{0}; }, [this] { return uuid(nextId++); }),
                              [] { return std::int64_t{1'772'370'000'000}; },
                              [this] { return uuid(nextId++); },
                              [this] { return clockMs; }};
};

TEST_F(HandEditedMeetingFolder, EveryMemberOfAFinishedMeetingsFilesChangedStillGetsAnAnswer) {
    const std::string id = uuid(1);
    const JSValue transcript = transcriptOf(id, {segment("1", 0, "Hello"), segment("2", 1000, "there")});
    // The manifest with every member the library adds: a published transcript
    // and a preparation that failed.
    fs::create_directories(meeting(id));
    write(id, "manifest.json", JSValue(manifestOf(id)).pretty() + "\n");
    write(id, "transcript.json", transcript.compact());
    const auto prepared = store.preparePublication(id, std::nullopt);
    ASSERT_TRUE(prepared.ticket);
    store.commitPublication(*prepared.ticket, std::string(64, 'b'), "2026-03-01T12:00:00.000Z");
    store.beginPreparation(id, "2026-03-01T13:00:00.000Z", "2026-03-01T13:05:00.000Z");
    store.failPreparation(id, "source-unavailable");
    const JSValue manifest = json(readFile(meeting(id) / "manifest.json"));
    ASSERT_TRUE(manifest["currentTranscript"]);
    ASSERT_TRUE(manifest["preparation"]);
    const auto fresh = [&] {
        fs::remove_all(meeting(id));
        fs::create_directories(meeting(id));
        write(id, "manifest.json", manifest.pretty() + "\n");
        write(id, "transcript.json", transcript.compact());
    };
    for (const ChangedMember& variant : variants(manifest)) {
        fresh();
        write(id, "manifest.json", variant.value.pretty() + "\n");
        readAll(id, "manifest " + variant.name);
    }
    for (const ChangedMember& variant : variants(transcript)) {
        fresh();
        write(id, "transcript.json", variant.value.compact());
        readAll(id, "transcript " + variant.name);
    }
    // The reads still see the meeting once its files are as written.
    fresh();
    EXPECT_EQ(store.list([] { return false; }).entries.size(), 1u);
}

// A reprocessing revision holds a transcript of its own: each member of the
// revision, at every depth, changed in turn.
TEST_F(HandEditedMeetingFolder, EveryMemberOfATranscriptRevisionChangedStillGetsAnAnswer) {
    const std::string id = uuid(4);
    const std::string revisionId = uuid(40);
    fs::create_directories(meeting(id) / "transcript-revisions");
    write(id, "manifest.json", JSValue(manifestOf(id)).pretty() + "\n");
    const JSValue transcript = transcriptOf(id, {segment("1", 0, "Hello"), segment("2", 1000, "there")});
    write(id, "transcript.json", transcript.compact());
    const JSValue revision =
        reprocessingRevision(id, revisionId, "2026-03-01T12:00:00.000Z", SavedTranscript::parse(transcript));
    const std::string file = "transcript-revisions/" + revisionId + ".json";
    const auto answers = [&](const std::string& name) {
        SCOPED_TRACE(name);
        const auto answer = [](auto&& call) {
            try {
                call();
            } catch (const std::exception&) {
            }
        };
        answer([&] { store.read(id, "revision", revisionId); });
        answer([&] { store.read(id, "current", std::nullopt); });
        answer([&] { store.readForSearch(id); });
        answer([&] { store.currentSource(id); });
        answer([&] { store.list([] { return false; }); });
    };
    write(id, file, TranscriptRevisionStore::printed(revision));
    ASSERT_EQ(libraryMessage([&] { store.read(id, "revision", revisionId); }), "");
    for (const ChangedMember& changed : test::changedMembers(revision)) {
        write(id, file, changed.value.pretty() + "\n");
        answers("revision " + changed.name);
    }
}

// A recording left open is settled by the listing: its manifest, transcript
// and record of final lines are each read and rewritten.
TEST_F(HandEditedMeetingFolder, EveryMemberOfARecordingLeftOpenChangedStillGetsAnAnswer) {
    const std::string id = uuid(2);
    const auto fresh = [&] {
        fs::remove_all(meeting(id));
        recordingLeftOpen(files, folder.path(), id);
    };
    fresh();
    const JSValue manifest = json(readFile(meeting(id) / "manifest.json"));
    // The live transcript's last save, and a line it missed.
    const JSValue transcript(JSObject{
        {"schemaVersion", JSValue(1)},
        {"sessionId", JSValue(id)},
        {"providerId", JSValue("apple-speech")},
        {"locale", JSValue("en-US")},
        {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
        {"status", JSValue("recording")},
        {"segments", JSValue(JSValue::Array{segment("1", 0, "Budget first."), segment("2", 500, "Then hiring.")})}});
    const JSValue line = segment("3", 950, "Last words.");
    for (const ChangedMember& variant : variants(manifest)) {
        fresh();
        write(id, "transcript.json", transcript.compact() + "\n");
        write(id, "manifest.json", variant.value.pretty() + "\n");
        readAll(id, "left-open manifest " + variant.name);
    }
    for (const ChangedMember& variant : variants(transcript)) {
        fresh();
        write(id, "transcript.json", variant.value.compact() + "\n");
        write(id, std::string(LiveTranscriptLines::fileName), LiveTranscriptLines::line(line));
        readAll(id, "left-open transcript " + variant.name);
    }
    for (const ChangedMember& variant : variants(line)) {
        fresh();
        write(id, "transcript.json", transcript.compact() + "\n");
        write(id, std::string(LiveTranscriptLines::fileName), variant.value.compact() + "\n");
        readAll(id, "left-open line " + variant.name);
    }
    fresh();
    EXPECT_EQ(store.list([] { return false; }).entries.size(), 1u);
}

}  // namespace
}  // namespace orvane
