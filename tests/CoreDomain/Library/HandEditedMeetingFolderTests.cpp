// A meeting folder's files can be edited by hand: each member the writer
// always writes, taken out or given another kind, still leaves every reader
// of the library with an answer (an entry, a note or an error), never a
// crash, and costs the user nothing: every line the transcript or the record
// of final lines held is still shown or still on disk, and no file of the
// meeting is removed or cut. The sanitizers of the test build are what
// catches a reader that follows a member that is not there.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"
#include "CoreJS/JSText.hpp"
#include "LibraryFixtures.hpp"
#include "RecordingLeftOpen.hpp"
#include "support/ChangedMembers.hpp"

namespace orvane {
namespace {

using namespace library_fixtures;

using test::ChangedMember;

std::vector<ChangedMember> variants(const JSValue& value) { return test::changedMembers(value); }

// A line as the user was shown it: an object with its id and some text.
bool isLine(const JSValue& value) {
    const std::string* id = value.stringMember("id");
    const std::string* text = value.stringMember("text");
    return value.object() && id && text && !JSText::trimView(*text).empty();
}

bool parses(const std::string& bytes) {
    try {
        JSValue::parse(bytes);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The lines a file holds: a transcript's segments, or one to a line as the
// record of final lines keeps them.
std::vector<JSValue> linesIn(const std::string& bytes) {
    std::vector<JSValue> lines;
    try {
        const JSValue document = JSValue::parse(bytes);
        if (const JSValue::Array* segments = document.arrayMember("segments")) {
            std::copy_if(segments->begin(), segments->end(), std::back_inserter(lines), isLine);
            return lines;
        }
    } catch (const std::exception&) {
    }
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
        try {
            JSValue line = JSValue::parse(std::string_view(bytes).substr(at, end - at));
            if (isLine(line)) lines.push_back(std::move(line));
        } catch (const std::exception&) {
        }
        at = end + 1;
    }
    return lines;
}

// Every file below a meeting folder, by its path inside it, with its bytes.
using Files = std::map<std::string, std::string>;
Files filesOf(const fs::path& folder) {
    Files files;
    if (!fs::is_directory(fs::symlink_status(folder))) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (fs::is_regular_file(entry.symlink_status()))
            files[fs::relative(entry.path(), folder).string()] = readFile(entry.path());
    }
    return files;
}

class HandEditedMeetingFolder : public ::testing::Test {
protected:
    static constexpr auto answering = [](auto&& call) {
        try {
            call();
        } catch (const CoreRPCFailure&) {
        } catch (const std::exception& escaped) {
            ADD_FAILURE() << "no answer: " << escaped.what();
        }
    };

    fs::path meeting(const std::string& id) const { return folder.path() / id; }
    void write(const std::string& id, const std::string& name, const std::string& bytes) {
        writeFile(meeting(id) / name, bytes);
    }

    // Each reader of the library over the folder; a refusal with a message
    // the user reads is an answer too, anything else that escapes is not.
    void readAll(const std::string& id, const std::string& name) {
        SCOPED_TRACE(name);
        const auto answers = answering;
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

    // What the readers must not cost the user, `before` being the folder as
    // the edit left it: each line of its transcript and of its record of
    // final lines is shown by a read of the meeting, or is still in a file
    // of the folder (a transcript that does not read at all is still there
    // byte for byte); the manifest is still there; every other file is there
    // and no shorter, or, where the readers `settle` nothing, as it was.
    void expectNothingLost(const std::string& id, const Files& before, bool settle) {
        const Files after = filesOf(meeting(id));
        JSValue::Array shown;
        for (const char* source : {"original", "current"}) {
            try {
                const MeetingRead read = store.read(id, source, std::nullopt);
                const JSValue* transcript = read.detail.get("transcript");
                const JSValue::Array* segments = transcript ? transcript->arrayMember("segments") : nullptr;
                if (segments) shown.insert(shown.end(), segments->begin(), segments->end());
            } catch (const std::exception&) {
            }
        }
        const auto kept = [&](const JSValue& line) {
            const auto same = [&](const JSValue& segment) {
                return JSValue::isText(segment["id"], *line.stringMember("id")) &&
                       JSValue::isText(segment["text"], *line.stringMember("text"));
            };
            if (std::any_of(shown.begin(), shown.end(), same)) return true;
            return std::any_of(after.begin(), after.end(), [&](const auto& file) {
                const std::vector<JSValue> held = linesIn(file.second);
                return std::find(held.begin(), held.end(), line) != held.end();
            });
        };
        for (const auto& file : before) {
            const std::string& name = file.first;
            const std::string& bytes = file.second;
            const auto now = after.find(name);
            const bool verbatim =
                std::any_of(after.begin(), after.end(), [&](const auto& other) { return other.second == bytes; });
            if (name == "manifest.json") {
                EXPECT_NE(now, after.end()) << "the manifest was removed";
            } else if (name == "transcript.json" || name == LiveTranscriptLines::fileName) {
                if (!settle) {
                    EXPECT_TRUE(now != after.end() && now->second == bytes) << name << " changed";
                }
                if (!parses(bytes) && name == "transcript.json") {
                    EXPECT_TRUE(verbatim) << "an unreadable transcript's bytes are gone";
                }
                for (const JSValue& line : linesIn(bytes)) {
                    EXPECT_TRUE(verbatim || kept(line)) << "a line of " << name << " was lost: " << line.compact();
                }
            } else if (now == after.end()) {
                ADD_FAILURE() << name << " was removed";
            } else if (settle) {
                EXPECT_GE(now->second.size(), bytes.size()) << name << " was cut";
            } else {
                EXPECT_EQ(now->second, bytes) << name << " changed";
            }
        }
    }

    // Every reader over the folder as the edit left it, then what it must
    // not have cost.
    void probe(const std::string& id, const std::string& name, bool settle) {
        SCOPED_TRACE(name);
        const Files before = filesOf(meeting(id));
        readAll(id, name);
        expectNothingLost(id, before, settle);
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
        probe(id, "manifest " + variant.name, false);
    }
    for (const ChangedMember& variant : variants(transcript)) {
        fresh();
        write(id, "transcript.json", variant.value.compact());
        probe(id, "transcript " + variant.name, false);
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
        const auto answer = answering;
        answer([&] { store.read(id, "revision", revisionId); });
        answer([&] { store.read(id, "current", std::nullopt); });
        answer([&] { store.readForSearch(id); });
        answer([&] { store.currentSource(id); });
        answer([&] { store.list([] { return false; }); });
    };
    write(id, file, TranscriptRevisionStore::printed(revision));
    ASSERT_EQ(libraryMessage([&] { store.read(id, "revision", revisionId); }), "");
    for (const ChangedMember& changed : test::changedMembers(revision)) {
        SCOPED_TRACE("revision " + changed.name);
        write(id, file, changed.value.pretty() + "\n");
        const Files before = filesOf(meeting(id));
        answers("revision " + changed.name);
        expectNothingLost(id, before, false);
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
        probe(id, "left-open manifest " + variant.name, true);
    }
    for (const ChangedMember& variant : variants(transcript)) {
        fresh();
        write(id, "transcript.json", variant.value.compact() + "\n");
        write(id, std::string(LiveTranscriptLines::fileName), LiveTranscriptLines::line(line));
        probe(id, "left-open transcript " + variant.name, true);
    }
    for (const ChangedMember& variant : variants(line)) {
        fresh();
        write(id, "transcript.json", transcript.compact() + "\n");
        write(id, std::string(LiveTranscriptLines::fileName), variant.value.compact() + "\n");
        probe(id, "left-open line " + variant.name, true);
    }
    fresh();
    EXPECT_EQ(store.list([] { return false; }).entries.size(), 1u);
}

}  // namespace
}  // namespace orvane
