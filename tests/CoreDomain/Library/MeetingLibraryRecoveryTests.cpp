// What a listing makes of the recordings that lost their stop: settled once
// quiet, by the same core that lost it too, remembered when they cannot be.
// The listing's file clock stands for the time that passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <stdexcept>

#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreFolderClaim.hpp"
#include "CoreDomain/Recovery/RecoveredTrack.hpp"
#include "CoreDomain/Recovery/RecordingRecovery.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CoreJS/JSText.hpp"
#include "LibraryFixtures.hpp"
#include "RecordingLeftOpen.hpp"
#include "support/Unprivileged.hpp"

namespace orvane {
namespace {

using namespace library_fixtures;

class MeetingLibraryRecovery : public ::testing::Test {
protected:
    // The status of each listed meeting by id, and how many were skipped.
    std::pair<std::map<std::string, std::string>, std::int64_t> listed() {
        const MeetingLibraryStore::Listing listing = store.list([] { return false; });
        std::map<std::string, std::string> statuses;
        for (const JSValue& entry : listing.entries)
            statuses[*entry["id"]->string()] = *entry["recordingStatus"]->string();
        return {statuses, listing.skipped};
    }
    std::string statusOf(const std::string& id) {
        const auto statuses = listed().first;
        const auto found = statuses.find(id);
        return found == statuses.end() ? "(not listed)" : found->second;
    }
    fs::path meeting(const std::string& id) const { return folder.path() / id; }
    // A store on the same library whose planned looks at a folder `onLook` hears.
    MeetingLibraryStore watchedStore(MeetingLibraryStore::Watch onLook) {
        return MeetingLibraryStore{rootText,
                                   files,
                                   std::make_shared<TranscriptRevisionStore>(
                                       rootText, files, [] { return 0; }, [] { return uuid(901); }),
                                   [] { return std::int64_t{0}; },
                                   {},
                                   [this] { return clockMs; },
                                   std::move(onLook)};
    }

    test::TempFolder folder{"orvane-library-recovery"};
    std::string rootText = folder.path().string();
    test::DelegatingFileSystem files;
    double clockMs = 0;
    MeetingLibraryStore store{rootText,
                              files,
                              std::make_shared<TranscriptRevisionStore>(
                                  rootText, files, [] { return 0; }, [] { return uuid(900); }),
                              [] { return std::int64_t{0}; },
                              {},
                              [this] { return clockMs; }};
    std::string meetingId = uuid(1);
};

TEST_F(MeetingLibraryRecovery, TheSameCoreSettlesAFullDisksRecordingOnceQuietWithoutAFileChanging) {
    test::DelegatingFileSystem writerFiles;
    bool full = false;
    writerFiles.hook = [&](const std::string& operation, const std::string& target) {
        if (full && operation == "createExclusive" && target.find(".manifest.json.") != std::string::npos)
            throw CoreFileError(CoreFileError::noSpace);
    };
    // The session keeps its writer after the stop that the full disk cut short.
    const auto writer = recordingLeftOpen(writerFiles, folder.path(), meetingId);
    full = true;
    EXPECT_THROW(writer->interrupt(leftOpenStartMs + 1000), CoreFileError);
    const double written = lastChangeMs(meeting(meetingId));

    clockMs = written + 5'000;
    EXPECT_EQ(statusOf(meetingId), "recording");
    // Nothing on disk changed since; only the time passed.
    clockMs = written + 11'000;
    EXPECT_EQ(statusOf(meetingId), "interrupted");
    EXPECT_EQ(lastChangeMs(meeting(meetingId)) > written, true);
}

// On a disk whose reported times move at every look, the settled manifest's
// read-back reads it as the file it is: a recording left open is settled by
// the listing and listed so again, one with no start to list it by too, and
// each reads with its lines.
TEST_F(MeetingLibraryRecovery, TimesThatFlickerLeaveTheSettlingAndTheReadsAsOnAnyDisk) {
    const std::string untimed = uuid(2);
    for (const std::string& id : {meetingId, untimed}) recordingLeftOpen(files, folder.path(), id);
    JSValue manifest = json(readFile(meeting(untimed) / "manifest.json"));
    manifest.object()->set("startedAt", std::nullopt);
    writeFile(meeting(untimed) / "manifest.json", manifest.pretty() + "\n");
    clockMs = std::max(lastChangeMs(meeting(meetingId)), lastChangeMs(meeting(untimed))) + 60'000;
    files.looks = test::DelegatingFileSystem::flickeringTimes();
    for (int listing = 0; listing < 2; ++listing) {
        SCOPED_TRACE("listing " + std::to_string(listing + 1));
        EXPECT_EQ(listed(), (std::pair<std::map<std::string, std::string>, std::int64_t>(
                                {{meetingId, "interrupted"}, {untimed, "interrupted"}}, 0)));
    }
    for (const std::string& id : {meetingId, untimed}) {
        EXPECT_EQ(*json(readFile(meeting(id) / "manifest.json"))["status"]->string(), "interrupted") << id;
        EXPECT_EQ(libraryMessage([&] { store.read(id, "original", std::nullopt); }), "") << id;
    }
}

// On a shared disk whose times move at each look (rclone's file cache sets a
// file's time at the close of each read), the core's own reads are no writer
// at work: a folder whose names, sizes and manifest stay is settled once
// quiet from the first look, while the renderer lists it every 2 s. A track
// that grows keeps it open for good; a name that goes restarts the quiet.
TEST_F(MeetingLibraryRecovery, AFolderWhoseTimesMoveAtEachLookSettlesOnceNothingElseChanges) {
    struct Case {
        const char* name;
        std::function<void(int second)> change;  // before the listing at that second
        std::optional<int> settlesAt;            // the first second listed "interrupted"
    };
    const auto growing = [&](int) {
        for (const std::string& name : RecoveredTrack::allNames()) {
            if (fs::exists(meeting(meetingId) / name)) {
                std::ofstream(meeting(meetingId) / name, std::ios::app | std::ios::binary) << std::string(3840, '\1');
                return;
            }
        }
        FAIL() << "no track to grow";
    };
    const std::vector<Case> cases = {
        {"times that move at each look", [](int) {}, 10},
        {"a track that grows", growing, std::nullopt},
        {"a track renamed at 8 s",
         [&](int second) {
             const std::vector<std::string> names = RecoveredTrack::allNames();  // each plain name, then its partial
             for (std::size_t at = 1; second == 8 && at < names.size(); at += 2) {
                 if (fs::exists(meeting(meetingId) / names[at])) {
                     fs::rename(meeting(meetingId) / names[at], meeting(meetingId) / names[at - 1]);
                     return;
                 }
             }
         },
         18},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(meeting(meetingId));
        recordingLeftOpen(files, folder.path(), meetingId);
        const double firstLookMs = lastChangeMs(meeting(meetingId)) + 1'000;
        // A shared disk: a free claim proves no writer gone.
        files.locksBind = false;
        files.looks = [this](CoreFileMetadata& look) {
            if (look.isRegular()) look.modifiedMs = look.changedMs = clockMs;
        };
        MeetingLibraryStore fresh = watchedStore({});
        std::optional<int> settled;
        for (int second = 0; second <= 60 && !settled; second += 2) {
            clockMs = firstLookMs + second * 1'000.0;
            testCase.change(second);
            const MeetingLibraryStore::Listing listing = fresh.list([] { return false; });
            ASSERT_EQ(listing.entries.size(), 1u) << "at " << second << " s";
            if (*listing.entries[0]["recordingStatus"]->string() == "interrupted") settled = second;
        }
        EXPECT_EQ(settled, testCase.settlesAt);
        files.looks = nullptr;
        files.locksBind.reset();
    }
}

// On a shared disk a recording left open whose manifest has no start or end
// to list it by waits for its quiet as every such folder does, and is never
// left out meanwhile: listed and read as the same folder with its start is
// (still recording, its transcript as that one shows it, the note that it is
// being recovered), with the start its transcript gives, else a date from
// its last write; then settled as ever.
TEST_F(MeetingLibraryRecovery, ARecordingWithNoStartIsListedAndReadWhileItWaitsForItsQuiet) {
    const struct {
        const char* name;
        std::function<void(JSObject&)> edit;
        bool transcript;
    } cases[] = {
        {"no start", [](JSObject& manifest) { manifest.set("startedAt", std::nullopt); }, true},
        {"a start that is no date", [](JSObject& manifest) { manifest.set("startedAt", JSValue("soon")); }, true},
        {"an end that is no date", [](JSObject& manifest) { manifest.set("endedAt", JSValue("soon")); }, true},
        {"no start, left finalizing",
         [](JSObject& manifest) {
             manifest.set("startedAt", std::nullopt);
             manifest.set("status", JSValue("finalizing"));
         },
         true},
        {"no start and no transcript", [](JSObject& manifest) { manifest.set("startedAt", std::nullopt); }, false},
    };
    // A shared disk: a free claim proves no writer gone.
    files.locksBind = false;
    int n = 60;
    const auto entryOf = [](const MeetingLibraryStore::Listing& listing, const std::string& id) -> const JSValue* {
        for (const JSValue& listed : listing.entries)
            if (JSValue::stringOr(listed["id"], "") == id) return &listed;
        return nullptr;
    };
    // What the renderer sees of a read: the status, the message and the lines.
    const auto shown = [](const MeetingRead& read) {
        const JSValue* transcript = read.detail.get("transcript");
        const JSValue* segments = transcript ? (*transcript)["segments"] : nullptr;
        return std::string(JSValue::stringOr(read.detail.get("recordingStatus"), "")) + ", " +
               std::string(JSValue::stringOr(read.detail.get("transcriptMessage"), "")) + ", " +
               std::to_string(segments && segments->array() ? segments->array()->size() : 0) + " lines";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = uuid(++n);
        const std::string timed = uuid(++n);
        for (const std::string& made : {id, timed}) {
            recordingLeftOpen(files, folder.path(), made);
            if (c.transcript)
                std::ofstream(meeting(made) / "transcript.json")
                    << R"({"schemaVersion":1,"sessionId":")" << made
                    << R"(","providerId":"apple-speech","locale":"en-US","startedAt":"2026-03-01T10:00:00.000Z",)"
                    << R"("status":"recording","segments":[)"
                    << R"({"id":"1","source":"microphone","startMs":0,"endMs":400,"text":"Budget first.",)"
                    << R"("isFinal":true}]})"
                    << "\n";
        }
        JSValue manifest = json(readFile(meeting(id) / "manifest.json"));
        c.edit(*manifest.object());
        writeFile(meeting(id) / "manifest.json", manifest.pretty() + "\n");
        const std::string before = readFile(meeting(id) / "manifest.json");
        // The twin keeps its start, with the same status.
        JSValue twinManifest = json(readFile(meeting(timed) / "manifest.json"));
        twinManifest.object()->set("status", *manifest["status"]);
        writeFile(meeting(timed) / "manifest.json", twinManifest.pretty() + "\n");
        const double written = std::max(lastChangeMs(meeting(id)), lastChangeMs(meeting(timed)));

        for (const double second : {1.0, 5.0}) {
            SCOPED_TRACE(std::to_string(int(second)) + " s after the last write");
            clockMs = written + second * 1'000;
            const MeetingLibraryStore::Listing listing = store.list([] { return false; });
            const JSValue* entry = entryOf(listing, id);
            const JSValue* twin = entryOf(listing, timed);
            ASSERT_TRUE(twin);
            ASSERT_TRUE(entry) << "left out of the listing";
            EXPECT_EQ(JSValue::stringOr((*entry)["recordingStatus"], ""), "recording");
            for (const char* member : {"recordingStatus", "transcriptStatus", "segmentCount", "endedAt"})
                EXPECT_EQ((*entry)[member]->compact(), (*twin)[member]->compact()) << member;
            if (c.transcript) {
                EXPECT_EQ(JSValue::stringOr((*entry)["startedAt"], ""), "2026-03-01T10:00:00.000Z");
            } else {
                EXPECT_TRUE(JSText::isISODate((*entry)["startedAt"])) << entry->compact();
            }
            const MeetingRead read = store.read(id, "original", std::nullopt);
            EXPECT_EQ(shown(read), shown(store.read(timed, "original", std::nullopt)));
            EXPECT_NE(shown(read).find(MeetingLibraryStore::recoveringNote), std::string::npos) << shown(read);
            EXPECT_EQ(JSValue::stringOr(read.detail.get("startedAt"), ""),
                      JSValue::stringOr((*entry)["startedAt"], ""));
            EXPECT_EQ(readFile(meeting(id) / "manifest.json"), before) << "written before the quiet";
        }
        clockMs = written + 60'000;
        EXPECT_EQ(statusOf(id), "interrupted");
        EXPECT_TRUE(JSText::isISODate(json(readFile(meeting(id) / "manifest.json"))["startedAt"]));
    }
    files.locksBind.reset();
}

TEST_F(MeetingLibraryRecovery, ARecordingLeftFinalizingIsListedAsOneLeftRecordingUntilItIsSettled) {
    recordingLeftOpen(files, folder.path(), meetingId);
    JSValue manifest = json(readFile(meeting(meetingId) / "manifest.json"));
    manifest.object()->set("status", JSValue("finalizing"));
    writeFile(meeting(meetingId) / "manifest.json", manifest.pretty() + "\n");
    const double written = lastChangeMs(meeting(meetingId));

    clockMs = written + 5'000;
    EXPECT_EQ(listed(), (std::pair<std::map<std::string, std::string>, std::int64_t>({{meetingId, "recording"}}, 0)));
    clockMs = written + 60'000;
    EXPECT_EQ(listed(), (std::pair<std::map<std::string, std::string>, std::int64_t>({{meetingId, "interrupted"}}, 0)));
}

TEST_F(MeetingLibraryRecovery, ASettledManifestTheListingWouldRefuseIsNeverPlaced) {
    recordingLeftOpen(files, folder.path(), meetingId);
    // Within the listing's bound as it is; past it once it says when the recording ended.
    const fs::path path = meeting(meetingId) / "manifest.json";
    JSValue manifest = json(readFile(path));
    const std::size_t size = (manifest.pretty() + "\n").size();
    manifest.object()->set("notes", JSValue(std::string(MeetingLibraryStore::maximumManifestBytes - size - 20, 'n')));
    writeFile(path, manifest.pretty() + "\n");
    ASSERT_LE(fs::file_size(path), static_cast<std::uintmax_t>(MeetingLibraryStore::maximumManifestBytes));
    const std::string before = readFile(path);
    clockMs = lastChangeMs(meeting(meetingId)) + 60'000;
    EXPECT_EQ(statusOf(meetingId), "recording");
    EXPECT_EQ(readFile(path), before);
}

TEST_F(MeetingLibraryRecovery, AFailedFolderIsReadAgainOnlyOnceAFileChangedOrWhenTheDiskWasFull) {
    const std::string full = uuid(2);
    recordingLeftOpen(files, folder.path(), meetingId);
    recordingLeftOpen(files, folder.path(), full);
    // A computer-audio header not the writer's own beside a microphone cut
    // inside its header: nothing can be kept, and it cannot be settled.
    {
        std::fstream wav(meeting(meetingId) / "system-audio.wav.partial",
                         std::ios::in | std::ios::out | std::ios::binary);
        wav << "JUNK";
    }
    fs::resize_file(meeting(meetingId) / "microphone.webm.partial", 20);
    std::map<std::string, int> opened;
    files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "openReadWrite" && target.ends_with("system-audio.wav.partial"))
            ++opened[fs::path(target).parent_path().filename().string()];
        if (operation == "createExclusive" && target.find(full + "/.manifest.json.") != std::string::npos)
            throw CoreFileError(CoreFileError::noSpace);
    };
    clockMs = CoreFileMetadata::realTimeMs() + 3'600'000;
    for (int listing = 0; listing < 3; ++listing) {
        EXPECT_EQ(statusOf(meetingId), "recording");
        // Shown as it will be settled, which the full disk does not take yet.
        EXPECT_EQ(statusOf(full), "interrupted");
    }
    // Each of the six listings read the full disk's tracks again, the damaged one's only once.
    EXPECT_EQ(opened[meetingId], 1);
    EXPECT_EQ(opened[full], 6);

    std::ofstream(meeting(meetingId) / "microphone.webm.partial", std::ios::app | std::ios::binary) << "x";
    EXPECT_EQ(statusOf(meetingId), "recording");
    EXPECT_EQ(opened[meetingId], 2);
    EXPECT_EQ(statusOf(meetingId), "recording");
    EXPECT_EQ(opened[meetingId], 2);
}

TEST_F(MeetingLibraryRecovery, ATranscriptAStopLeftRecordingIsSettledAndOneThatCannotBeIsNotReadAgainUntilItChanges) {
    const std::string torn = uuid(2);
    transcriptLeftOpen(files, folder.path(), meetingId);
    transcriptLeftOpen(files, folder.path(), torn, "interrupted");
    writeFile(meeting(torn) / "transcript.json", R"({"schemaVersion":1,"status":"recording","segm)");
    const std::string manifest = readFile(meeting(meetingId) / "manifest.json");
    std::map<std::string, int> reads;
    files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "openRead" && target.ends_with("/transcript.json"))
            ++reads[fs::path(target).parent_path().filename().string()];
    };
    clockMs = CoreFileMetadata::realTimeMs() + 3'600'000;
    const auto listed = [&] {
        std::map<std::string, std::string> shown;
        for (const JSValue& entry : store.list([] { return false; }).entries) {
            shown[*entry["id"]->string()] = *entry["recordingStatus"]->string() + " " +
                                            *entry["transcriptStatus"]->string() + " " +
                                            entry["segmentCount"]->compact();
        }
        return shown;
    };
    const std::map<std::string, std::string> expected{{meetingId, "completed incomplete 2"},
                                                      {torn, "interrupted unavailable 0"}};
    EXPECT_EQ(listed(), expected);
    const auto readOnce = reads;
    EXPECT_EQ(listed(), expected);
    EXPECT_EQ(listed(), expected);
    EXPECT_EQ(reads, readOnce);

    // Read as an interrupted stop's transcript; the manifest as the stop left it.
    EXPECT_EQ(readFile(meeting(meetingId) / "manifest.json"), manifest);
    const MeetingRead read = store.read(meetingId, "original", std::nullopt);
    EXPECT_EQ(JSValue::stringOr(read.detail.get("transcriptMessage"), ""), RecordingRecovery::transcriptMessage);
    const JSValue* transcript = read.detail.get("transcript");
    ASSERT_TRUE(transcript && transcript->object()) << JSValue(read.detail).compact();
    EXPECT_EQ((*transcript)["segments"]->array()->size(), 2u);

    std::ofstream(meeting(torn) / "transcript.json", std::ios::app) << "x";
    EXPECT_EQ(listed(), expected);
    EXPECT_GT(reads[torn], readOnce.at(torn));
}

// A settling cut short at its last writes leaves the record of final lines
// beside a manifest that ended: the listing drops it where the transcript
// holds its lines, folds in those it lacks first, and leaves it where a line
// of the transcript keeps another text.
TEST_F(MeetingLibraryRecovery, ARecordLeftBesideAnEndedMeetingGoesOnceTheTranscriptHoldsItsLines) {
    const std::string line1 =
        R"({"id":"1","source":"microphone","startMs":0,"endMs":400,"text":"Budget first.","isFinal":true})";
    const std::string line3 =
        R"({"id":"3","source":"microphone","startMs":1000,"endMs":1400,"text":"And the plan.","isFinal":true})";
    const std::string otherText =
        R"({"id":"1","source":"microphone","startMs":0,"endMs":400,"text":"Budget last.","isFinal":true})";
    struct Case {
        const char* name;
        std::string record;
        std::int64_t segments;
        bool recordStays;
    };
    const std::vector<Case> cases = {
        {"every line held", line1 + "\n", 2, false},
        {"a line the transcript lacks", line1 + "\n" + line3 + "\n", 3, false},
        {"a line of another text", otherText + "\n", 2, true},
    };
    int number = 10;
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::string id = uuid(number++);
        transcriptLeftOpen(files, folder.path(), id);
        // The first settling placed the transcript and the manifest, then stopped.
        clockMs = CoreFileMetadata::realTimeMs() + 3'600'000;
        ASSERT_EQ(statusOf(id), "completed");
        ASSERT_FALSE(fs::exists(meeting(id) / "transcript.lines"));
        writeFile(meeting(id) / "transcript.lines", testCase.record);
        clockMs = CoreFileMetadata::realTimeMs() + 3'600'000;
        // A later open: a core that has not listed the library yet.
        MeetingLibraryStore later = watchedStore({});
        std::int64_t shown = -1;
        for (const JSValue& entry : later.list([] { return false; }).entries) {
            if (*entry["id"]->string() == id) shown = static_cast<std::int64_t>(*entry["segmentCount"]->number());
        }
        EXPECT_EQ(shown, testCase.segments);
        EXPECT_EQ(fs::exists(meeting(id) / "transcript.lines"), testCase.recordStays);
        EXPECT_EQ(statusOf(id), "completed");
        const auto left =
            fs::exists(meeting(id) / "transcript.lines") ? readFile(meeting(id) / "transcript.lines") : "";
        EXPECT_EQ(left, testCase.recordStays ? testCase.record : "");
    }
}

TEST_F(MeetingLibraryRecovery, AFailureThatMayPassKeepsTheMeetingListedAndIsTriedAgainSoon) {
    struct Case {
        const char* name;
        int error;
    };
    const std::vector<Case> cases = {
        {"too many open files", EMFILE}, {"a disk's passing fault", EIO}, {"too little memory", ENOMEM},
        {"a full file table", ENFILE},   {"a full disk", ENOSPC},         {"a full quota", EDQUOT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = uuid(10 + c.error);
        recordingLeftOpen(files, folder.path(), id);
        std::vector<double> looks;
        MeetingLibraryStore watched = watchedStore([&](const std::string& meeting, double atMs) {
            if (meeting == id) looks.push_back(atMs);
        });
        int failed = 0;
        bool failing = true;
        files.hook = [&](const std::string& operation, const std::string& target) {
            if (failing && operation == "openReadWrite" && target.find(id) != std::string::npos) {
                ++failed;
                throw CoreFileError::fromErrno(c.error);
            }
        };
        clockMs = lastChangeMs(meeting(id)) + 60'000;
        const auto statusIn = [&] {
            for (const JSValue& entry : watched.list([] { return false; }).entries)
                if (*entry["id"]->string() == id) return *entry["recordingStatus"]->string();
            return std::string("(not listed)");
        };
        EXPECT_EQ(statusIn(), "recording");
        EXPECT_EQ(failed, 1);
        // The read tries again, and says what is going on.
        EXPECT_EQ(JSValue::stringOr(watched.read(id, "original", std::nullopt).detail.get("transcriptMessage"), ""),
                  MeetingLibraryStore::recoveringNote);
        EXPECT_EQ(failed, 2);
        // Looked at again half a second later, without a file changing; the
        // read before then keeps that time.
        EXPECT_EQ(looks, (std::vector<double>{clockMs + 500, clockMs + 500}));
        failing = false;
        EXPECT_EQ(statusIn(), "interrupted");
        files.hook = {};
    }
}

// The planned tries of a folder whose settling keeps failing for a reason
// that may pass: half a second after the first, doubled each time up to a
// minute. The renderer's listings meanwhile, ten a second, fail as well but
// move none of them.
TEST_F(MeetingLibraryRecovery, ListingsWhileAnErrorLastsLeaveThePlannedTriesWhereTheyWere) {
    recordingLeftOpen(files, folder.path(), meetingId);
    std::vector<double> looks;
    MeetingLibraryStore watched = watchedStore([&](const std::string&, double atMs) { looks.push_back(atMs); });
    int failed = 0;
    files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "openReadWrite" && target.find(meetingId) != std::string::npos) {
            ++failed;
            throw CoreFileError::fromErrno(ENOSPC);
        }
    };
    const auto list = [&] { watched.list([] { return false; }); };
    const double startMs = lastChangeMs(meeting(meetingId)) + 60'000;
    clockMs = startMs;
    const std::vector<double> waits = {500, 1'000, 2'000, 4'000, 8'000, 16'000, 32'000, 60'000, 60'000};
    std::vector<double> planned;
    for (const double wait : waits) {
        // The planned try: the next is planned from it.
        list();
        ASSERT_FALSE(looks.empty());
        planned.push_back(looks.back() - clockMs);
        const double nextMs = looks.back();
        // Listings until then, at most ten of them each time.
        const double step = std::max(100.0, wait / 10);
        for (double at = clockMs + step; at < nextMs; at += step) {
            clockMs = at;
            list();
            EXPECT_EQ(looks.back() - startMs, nextMs - startMs) << "listed " << at - startMs << " ms in";
        }
        clockMs = nextMs;
    }
    EXPECT_EQ(planned, waits);
    EXPECT_GT(failed, static_cast<int>(waits.size()));
    files.hook = {};
    list();
    EXPECT_EQ(JSValue::stringOr(watched.read(meetingId, "original", std::nullopt).detail.get("recordingStatus"), ""),
              "interrupted");
}

// A folder cut short that the recovery cannot write yet, nothing recording
// it: listed "interrupted" and read with every line of its record, as it will
// be settled, saying why it waits, and nothing written; once the write can be
// made, the next listing settles it as one never disturbed.
TEST_F(MeetingLibraryRecovery, AFolderThatCannotBeWrittenYetIsShownAsItWillBeSettled) {
    const std::string torn = R"({"schemaVersion": 1, "segments": [)";
    const std::string lines =
        R"({"id":"1","source":"microphone","startMs":0,"endMs":400,"text":"Budget first.","isFinal":true})"
        "\n"
        R"({"id":"2","source":"system-audio","startMs":500,"endMs":900,"text":"Then hiring.","isFinal":true})"
        "\n";
    // Every entry of a folder: a regular file's bytes, and what any other is.
    const auto contents = [this](const std::string& id) {
        std::map<std::string, std::string> all;
        for (const auto& entry : fs::directory_iterator(meeting(id))) {
            const fs::file_status status = fs::symlink_status(entry.path());
            all[entry.path().filename().string()] = fs::is_regular_file(status) ? readFile(entry.path())
                                                    : fs::is_fifo(status)       ? "a FIFO"
                                                                                : "another entry";
        }
        return all;
    };
    enum class Way { disk, fifo, namesTaken };
    struct Case {
        const char* name;
        Way way;
        int error;
        bool tracks;
        std::string_view note;
    };
    const std::vector<Case> cases = {
        {"a full disk", Way::disk, ENOSPC, true, MeetingLibraryStore::fullDiskNote},
        {"a full quota", Way::disk, EDQUOT, true, MeetingLibraryStore::fullDiskNote},
        {"a disk's passing fault", Way::disk, EIO, true, MeetingLibraryStore::diskFaultNote},
        {"a full disk, no track", Way::disk, ENOSPC, false, MeetingLibraryStore::fullDiskNote},
        {"a FIFO on a disk without second names, no track", Way::fifo, 0, false, MeetingLibraryStore::fileInTheWayNote},
        {"a FIFO on a disk without second names", Way::fifo, 0, true, MeetingLibraryStore::fileInTheWayNote},
        {"every kept name taken, no track", Way::namesTaken, 0, false, MeetingLibraryStore::fileInTheWayNote},
        {"every kept name taken", Way::namesTaken, 0, true, MeetingLibraryStore::fileInTheWayNote},
    };
    int n = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = uuid(++n);
        recordingLeftOpen(files, folder.path(), id);
        if (!c.tracks) {
            fs::remove(meeting(id) / "microphone.webm.partial");
            fs::remove(meeting(id) / "system-audio.wav.partial");
        }
        if (c.way == Way::fifo) {
            ASSERT_EQ(::mkfifo((meeting(id) / "transcript.json").c_str(), 0600), 0);
        } else {
            writeFile(meeting(id) / "transcript.json", torn);
        }
        if (c.way == Way::namesTaken) {
            for (int number = 1; number <= RecordingRecovery::keptAsideNames; ++number)
                writeFile(meeting(id) / RecordingRecovery::keptAsideName(number), "taken");
        }
        writeFile(meeting(id) / "transcript.lines", lines);
        bool faulted = false;
        files.hook = [&](const std::string& operation, const std::string& target) {
            if (target.find(id) == std::string::npos) return;
            if (c.way == Way::disk && operation.starts_with("createExclusive")) {
                faulted = true;
                throw CoreFileError::fromErrno(c.error);
            }
            if (c.way == Way::fifo && operation.starts_with("renameExclusive")) {
                faulted = true;
                throw CoreFileError::fromErrno(EINVAL);
            }
            if (c.way == Way::fifo && operation.starts_with("link")) throw CoreFileError::fromErrno(EXDEV);
        };
        clockMs = CoreFileMetadata::realTimeMs() + 3'600'000;
        const auto before = contents(id);
        const auto shown = [&](MeetingLibraryStore& library) {
            std::string entry = "(not listed)";
            for (const JSValue& each : library.list([] { return false; }).entries) {
                if (*each["id"]->string() == id)
                    entry = *each["recordingStatus"]->string() + " " + each["segmentCount"]->compact();
            }
            const MeetingRead read = library.read(id, "original", std::nullopt);
            EXPECT_EQ(JSValue::stringOr(read.detail.get("recordingStatus"), ""), "interrupted");
            const JSValue* transcript = read.detail.get("transcript");
            EXPECT_TRUE(transcript && transcript->object()) << JSValue(read.detail).compact();
            if (transcript && transcript->object()) {
                EXPECT_EQ((*transcript)["segments"]->array()->size(), 2u);
                EXPECT_EQ(*(*(*transcript)["segments"]->array())[1]["text"]->string(), "Then hiring.");
            }
            EXPECT_TRUE(JSValue::stringOr(read.detail.get("transcriptMessage"), "").starts_with(c.note))
                << JSValue(read.detail).compact();
            return entry;
        };
        EXPECT_EQ(shown(store), "interrupted 2");
        EXPECT_TRUE(faulted || c.way == Way::namesTaken);
        // So too for a later core, and again: nothing written meanwhile.
        MeetingLibraryStore later = watchedStore({});
        EXPECT_EQ(shown(later), "interrupted 2");
        EXPECT_EQ(shown(store), "interrupted 2");
        EXPECT_EQ(contents(id), before);

        // What kept it back goes: the fault passes, or the entry in the way is moved off.
        files.hook = {};
        if (c.way == Way::fifo) fs::remove(meeting(id) / "transcript.json");
        if (c.way == Way::namesTaken) fs::remove(meeting(id) / RecordingRecovery::keptAsideName(7));
        clockMs = CoreFileMetadata::realTimeMs() + 3'600'000;
        EXPECT_EQ(statusOf(id), "interrupted");
        const auto after = contents(id);
        EXPECT_EQ(JSValue::stringOr(json(after.at("manifest.json"))["status"], ""), "interrupted");
        EXPECT_EQ(json(after.at("transcript.json"))["segments"]->array()->size(), 2u);
        EXPECT_FALSE(after.contains("transcript.lines"));
        if (c.way == Way::disk) {
            EXPECT_EQ(after.at(std::string(RecordingRecovery::unreadableTranscriptName)), torn);
        }
        if (c.way == Way::namesTaken) {
            EXPECT_EQ(after.at(RecordingRecovery::keptAsideName(7)), torn);
        }
        for (const auto& [name, bytes] : after) EXPECT_FALSE(name.ends_with(".tmp")) << name;
        const MeetingRead read = store.read(id, "original", std::nullopt);
        EXPECT_EQ(JSValue::stringOr(read.detail.get("transcriptMessage"), "").find("cannot save"), std::string::npos);
    }
}

// A folder this process records into, its claim held by that recording:
// nothing to settle or to try again, and its read says nothing of a recovery.
TEST_F(MeetingLibraryRecovery, AFolderThisProcessRecordsIntoIsNotTakenForOneBeingRecovered) {
    std::vector<std::string> looked;
    MeetingLibraryStore watched = watchedStore([&](const std::string& meeting, double) { looked.push_back(meeting); });
    const auto writer = recordingLeftOpen(files, folder.path(), meetingId);
    writeFile(meeting(meetingId) / "transcript.lines",
              R"({"id":"1","source":"microphone","startMs":0,"endMs":400,"text":"Budget first.","isFinal":true})"
              "\n");
    const auto before = readFile(meeting(meetingId) / "manifest.json");
    for (const double afterMs : {0.0, 60'000.0}) {
        SCOPED_TRACE(afterMs);
        clockMs = lastChangeMs(meeting(meetingId)) + afterMs;
        std::string status;
        for (const JSValue& entry : watched.list([] { return false; }).entries)
            if (*entry["id"]->string() == meetingId) status = *entry["recordingStatus"]->string();
        EXPECT_EQ(status, "recording");
        const MeetingRead read = watched.read(meetingId, "original", std::nullopt);
        EXPECT_EQ(JSValue::stringOr(read.detail.get("recordingStatus"), ""), "recording");
        EXPECT_NE(JSValue::stringOr(read.detail.get("transcriptMessage"), ""), MeetingLibraryStore::recoveringNote);
    }
    EXPECT_EQ(looked, std::vector<std::string>{});
    EXPECT_EQ(readFile(meeting(meetingId) / "manifest.json"), before);
}

// A claim on a folder that another process holds, as a second core settling
// it does, until this goes. `make` runs there first, so that this process
// did not record what it makes.
class ClaimedElsewhere {
public:
    ClaimedElsewhere(const fs::path& folder, const std::function<void()>& make) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("no pipe");
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            make();
            const PosixCoreFileSystem files;
            const auto claim = CoreFolderClaim::take(files, folder.string());
            const char taken = claim ? 'y' : 'n';
            (void)!::write(ready[1], &taken, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        pollfd reported{ready[0], POLLIN, 0};
        char taken = 0;
        const bool told = ::poll(&reported, 1, 60'000) == 1 && ::read(ready[0], &taken, 1) == 1;
        ::close(ready[0]);
        EXPECT_TRUE(told && taken == 'y') << "the other process did not claim the folder within 60 s";
    }
    ClaimedElsewhere(const ClaimedElsewhere&) = delete;
    ClaimedElsewhere& operator=(const ClaimedElsewhere&) = delete;
    ~ClaimedElsewhere() {
        if (child_ <= 0) return;
        ::kill(child_, SIGKILL);
        int status = 0;
        ::waitpid(child_, &status, 0);
    }

private:
    pid_t child_ = -1;
};

// What a read says of a folder a recording left open while it is, in place
// of a transcript it cannot read; and whether the user may delete it. One
// another core claims is being recovered there, never "not changed"; one
// whose settling failed for good after it moved the torn transcript aside
// says that its files changed.
TEST_F(MeetingLibraryRecovery, AFolderLeftOpenSaysWhyWhenReadAndOneThatCannotBeSettledCanBeDeleted) {
    struct Case {
        const char* name;
        // Makes the folder, and returns the file clock to read it at.
        std::function<double(const std::string& id)> make;
        std::string_view note;
        bool deletable;
    };
    // The claim of another core settling the folder now, held through the read.
    std::optional<ClaimedElsewhere> claimed;
    // A torn transcript beside the record of its final line.
    const auto torn = [this](const std::string& id) {
        writeFile(meeting(id) / "transcript.json", R"({"schemaVersion": 1, "segments": [)");
        writeFile(meeting(id) / "transcript.lines",
                  R"({"id":"1","source":"microphone","startMs":0,"endMs":400,"text":"Budget first.","isFinal":true})"
                  "\n");
    };
    // Neither track reads: nothing to keep.
    const auto damaged = [this](const std::string& id) {
        std::fstream wav(meeting(id) / "system-audio.wav.partial", std::ios::in | std::ios::out | std::ios::binary);
        wav << "JUNK";
        fs::resize_file(meeting(id) / "microphone.webm.partial", 20);
    };
    const std::vector<Case> cases = {
        {"not yet quiet",
         [this](const std::string& id) {
             recordingLeftOpen(files, folder.path(), id);
             return lastChangeMs(meeting(id)) + 5'000;
         },
         MeetingLibraryStore::recoveringNote, false},
        {"one that cannot be settled",
         [this, damaged](const std::string& id) {
             recordingLeftOpen(files, folder.path(), id);
             damaged(id);
             return lastChangeMs(meeting(id)) + 60'000;
         },
         MeetingLibraryStore::notRecoveredNote, true},
        {"one left finalizing that cannot be settled",
         [this, damaged](const std::string& id) {
             recordingLeftOpen(files, folder.path(), id);
             damaged(id);
             JSValue manifest = json(readFile(meeting(id) / "manifest.json"));
             manifest.object()->set("status", JSValue("finalizing"));
             writeFile(meeting(id) / "manifest.json", manifest.pretty() + "\n");
             return lastChangeMs(meeting(id)) + 60'000;
         },
         MeetingLibraryStore::notRecoveredNote, true},
        {"another user's",
         [this](const std::string& id) {
             recordingLeftOpen(files, folder.path(), id);
             EXPECT_EQ(::chown(meeting(id).c_str(), testing::nobodyID, testing::nobodyID), 0);
             return lastChangeMs(meeting(id)) + 60'000;
         },
         MeetingLibraryStore::otherUserNote, false},
        {"one another core is settling, its transcript torn",
         [this, torn, &claimed](const std::string& id) {
             claimed.emplace(meeting(id), [&] {
                 recordingLeftOpen(files, folder.path(), id);
                 torn(id);
             });
             return lastChangeMs(meeting(id)) + 60'000;
         },
         MeetingLibraryStore::recoveringNote, false},
        {"one whose settling failed after its torn transcript went aside",
         [this, torn](const std::string& id) {
             recordingLeftOpen(files, folder.path(), id);
             torn(id);
             // A disk that refuses the track's new header for good.
             files.hook = [](const std::string& operation, const std::string&) {
                 if (operation == "writeAt") throw CoreFileError::fromErrno(EROFS);
             };
             return lastChangeMs(meeting(id)) + 60'000;
         },
         MeetingLibraryStore::notFinishedNote, true},
    };
    int n = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.note == MeetingLibraryStore::otherUserNote && ::geteuid() != 0) continue;
        const std::string id = uuid(++n);
        clockMs = c.make(id);
        EXPECT_EQ(statusOf(id), "recording");
        const MeetingRead read = store.read(id, "original", std::nullopt);
        // Its own first: what else the read could not do may follow.
        EXPECT_TRUE(JSValue::stringOr(read.detail.get("transcriptMessage"), "").starts_with(c.note))
            << JSValue(read.detail).compact();
        EXPECT_EQ(JSValue::stringOr(read.detail.get("recordingStatus"), ""), "recording");
        std::string refusal;
        try {
            store.prepareDeletion(id);
        } catch (const MeetingLibraryError& error) {
            refusal = error.message();
        }
        EXPECT_EQ(refusal, c.deletable ? "" : "Stop the recording before deleting this meeting.");
        files.hook = {};
        if (c.note == MeetingLibraryStore::notFinishedNote) {
            EXPECT_TRUE(fs::exists(meeting(id) / std::string(RecordingRecovery::unreadableTranscriptName)));
        }
        if (!claimed) continue;
        // Once the other core lets go, the folder settles with its line.
        claimed.reset();
        clockMs += 60'000;
        EXPECT_EQ(statusOf(id), "interrupted");
        const MeetingRead settled = store.read(id, "original", std::nullopt);
        EXPECT_EQ(JSValue::stringOr(settled.detail.get("transcriptMessage"), "").find("recovering"), std::string::npos);
    }
}

// A recording left open whose manifest gives no start to time it by (none,
// no date, not a text, or an end that is no date) goes to the recovery,
// which times it by its files: the listing settles it, and so do the read
// and the recovery timer's look of a store that never listed it. A manifest that is not this
// meeting's, or one the recovery cannot settle, is still not listed and
// not read, and its files stay as they are.
TEST_F(MeetingLibraryRecovery, AManifestLeftOpenWithNoStartToTimeItByIsSettledByTheListingAndTheRead) {
    using Edit = std::function<void(JSObject&)>;
    const auto startedAt = [](std::optional<JSValue> value) {
        return [value](JSObject& manifest) { manifest.set("startedAt", value); };
    };
    const auto both = [](Edit first, Edit second) {
        return [first, second](JSObject& manifest) {
            first(manifest);
            second(manifest);
        };
    };
    const Edit finalizing = [](JSObject& manifest) { manifest.set("status", JSValue("finalizing")); };
    struct Case {
        const char* name;
        Edit edit;
        bool settles;
        // Neither track reads, and there are no lines: nothing to keep.
        bool damaged = false;
    };
    const std::vector<Case> cases = {
        {"no start", startedAt(std::nullopt), true},
        {"a start that is no date", startedAt(JSValue("not a date")), true},
        {"a start that is a number", startedAt(JSValue(leftOpenStartMs)), true},
        {"a start that is null", startedAt(JSValue(nullptr)), true},
        {"an end that is no date", [](JSObject& manifest) { manifest.set("endedAt", JSValue("soon")); }, true},
        {"no start, left finalizing", both(startedAt(std::nullopt), finalizing), true},
        {"no start and nothing to keep", startedAt(std::nullopt), false, true},
        {"no start and another meeting's id",
         both(startedAt(std::nullopt), [](JSObject& manifest) { manifest.set("id", JSValue(uuid(99))); }), false},
        {"no start and another schema",
         both(startedAt(std::nullopt), [](JSObject& manifest) { manifest.set("schemaVersion", JSValue(2)); }), false},
        {"no start and no title",
         both(startedAt(std::nullopt), [](JSObject& manifest) { manifest.set("title", std::nullopt); }), false},
        {"no start and a status of no recording",
         both(startedAt(std::nullopt), [](JSObject& manifest) { manifest.set("status", JSValue("paused")); }), false},
        {"no start and an ended status",
         both(startedAt(std::nullopt), [](JSObject& manifest) { manifest.set("status", JSValue("completed")); }),
         false},
    };
    constexpr std::string_view invalid = "The saved meeting manifest is invalid.";
    int n = 40;
    for (const Case& c : cases) {
        for (const std::string road : {"listed", "read by a fresh store", "looked at by a fresh store's timer"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + road);
            const std::string id = uuid(++n);
            recordingLeftOpen(files, folder.path(), id);
            if (c.damaged) {
                std::fstream wav(meeting(id) / "system-audio.wav.partial",
                                 std::ios::in | std::ios::out | std::ios::binary);
                wav << "JUNK";
                wav.close();
                fs::resize_file(meeting(id) / "microphone.webm.partial", 20);
            }
            JSValue manifest = json(readFile(meeting(id) / "manifest.json"));
            c.edit(*manifest.object());
            writeFile(meeting(id) / "manifest.json", manifest.pretty() + "\n");
            const std::string before = readFile(meeting(id) / "manifest.json");
            clockMs = lastChangeMs(meeting(id)) + 60'000;

            MeetingLibraryStore fresh = watchedStore({});
            std::string refusal;
            std::optional<MeetingRead> read;
            if (road == "listed") {
                EXPECT_EQ(statusOf(id), c.settles ? "interrupted" : "(not listed)");
            }
            if (road.ends_with("timer")) {
                EXPECT_EQ(fresh.settleRecording(id), c.settles);
            }
            try {
                read = (road == "listed" ? store : fresh).read(id, "original", std::nullopt);
            } catch (const MeetingLibraryError& error) {
                refusal = error.message();
            }
            if (!c.settles) {
                EXPECT_EQ(refusal, invalid);
                EXPECT_EQ(readFile(meeting(id) / "manifest.json"), before);
                EXPECT_TRUE(fs::exists(meeting(id) / "system-audio.wav.partial"));
                fs::remove_all(meeting(id));
                continue;
            }
            ASSERT_TRUE(read) << refusal;
            EXPECT_EQ(JSValue::stringOr(read->detail.get("recordingStatus"), ""), "interrupted");
            // Timed by the tracks: their audio ends where they were last written.
            const JSValue settled = json(readFile(meeting(id) / "manifest.json"));
            EXPECT_EQ(JSValue::stringOr(settled["status"], ""), "interrupted");
            EXPECT_TRUE(JSText::isISODate(settled["startedAt"])) << settled.compact();
            EXPECT_TRUE(JSText::isISODate(settled["endedAt"])) << settled.compact();
            EXPECT_EQ(read->detail.get("startedAt")->compact(), settled["startedAt"]->compact());
            EXPECT_EQ(read->detail.get("durationMs")->compact(), "1000");
            EXPECT_EQ(statusOf(id), "interrupted");
            fs::remove_all(meeting(id));
        }
    }
}

}  // namespace
}  // namespace orvane
