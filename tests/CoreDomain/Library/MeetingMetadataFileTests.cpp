/*
 * Exercises how a JSON side file beside a meeting's manifest is read, checked and atomically
 * replaced, using real folders on disk. The fixture holds one SideFile with a 64-byte limit over a
 * file system whose `hook`, `looks` and `renumbersOpenFiles` let a test change files between two
 * operations or distort what a look reports. A write needs three things in order: a snapshot of
 * the meeting, the side file's earlier content, then writeAtomic given both. The owner's refusals
 * are plain words such as "changed", which sideMessage turns into strings to compare.
 */
#include <unistd.h>

#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Library/MeetingMetadataFile.hpp"
#include "CoreJS/JSONParseError.hpp"
#include "LibraryFixtures.hpp"

namespace orvane {
namespace {

using namespace library_fixtures;

// The failure type of a test owner of side files.
struct TestRecordFailure : CoreRPCFailure {
    explicit TestRecordFailure(std::string message) : CoreRPCFailure(std::move(message), -32000) {}
};

using SideFile = MeetingMetadataFile<TestRecordFailure>;

// An empty result means the call finished, so tests can expect "" for success. Only the owner's
// failure type is caught; a JSONParseError or CoreFileError passes through and needs its own
// check.
template <typename Call>
std::string sideMessage(Call&& call) {
    try {
        call();
    } catch (const TestRecordFailure& failure) {
        return failure.message();
    }
    return "";
}

class MeetingSideFiles : public LibraryTest {
protected:
    // In bytes, and small so that tests can sit right at the edge: 64 are read, 65 are refused.
    static constexpr std::int64_t limit = 64;
    // Number of ids handed out so far. The next temporary file is named after uuid(900 + made),
    // and the latest one after uuid(900 + made - 1), which lets a test occupy a name in advance.
    // It stands before `file` so that it is initialised before the callback that counts with it
    // exists.
    int made = 0;
    SideFile file{rootText,
                  files,
                  "meeting-test.json",
                  ".meeting-test-",
                  limit,
                  MeetingFileMessages{"changed", "invalidManifest", "linkedFolder", "unboundedFile"},
                  [this] { return uuid(900 + made++); }};
    fs::path side() const { return meeting(meetingId) / "meeting-test.json"; }

    void SetUp() override { writeMeeting(meetingId); }

    // Read, then write `payload` over what was read.
    void write(std::string_view payload) {
        // Both results go to writeAtomic, which refuses with "changed" when the manifest or the
        // side file no longer matches them. An absent side file is passed on as nullopt, meaning
        // that none may have appeared.
        const auto snapshot = file.readMeeting(meetingId);
        const auto previous = file.readOptional(file.path(snapshot));
        file.writeAtomic(snapshot, payload, previous);
    }
    // Lists what still carries the writer's temporary prefix. An empty list after a write, failed
    // or not, shows that it cleaned up.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(meeting(meetingId))) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".meeting-test-")) names.push_back(name);
        }
        return names;
    }
};

TEST_F(MeetingSideFiles, WritesAndReadsUnderATmpRoot) {
    const auto snapshot = file.readMeeting(meetingId);
    // The snapshot covers the chain of folders from the root of the file system down to the
    // meeting, not just the meeting's own folder.
    EXPECT_EQ(snapshot.directories.front().path, "/");
    EXPECT_EQ(snapshot.directories.back().path, meeting(meetingId).string());
    EXPECT_EQ(file.path(snapshot), side().string());
    EXPECT_FALSE(file.readOptional(file.path(snapshot)).has_value());
    // Here nullopt states that no file existed. The check reports by throwing, so a plain call is
    // enough to fail the test.
    file.assertFileUnchanged(file.path(snapshot), std::nullopt);

    write("{\"a\":1}\n");
    EXPECT_EQ(readFile(side()), "{\"a\":1}\n");
    write("{\"a\":2}\n");
    const auto read = file.readOptional(side().string());
    ASSERT_TRUE(read.has_value());
    // The file itself ends in a newline; compact() gives the parsed value without it.
    EXPECT_EQ(read->value.compact(), "{\"a\":2}");
    EXPECT_TRUE(temporaries().empty());
    file.assertMeetingUnchanged(file.readMeeting(meetingId));
}

TEST_F(MeetingSideFiles, FileRefusals) {
    // Two quotes around 62 letters make exactly 64 bytes of valid JSON, so the limit itself is
    // still allowed.
    std::string exact = "\"" + std::string(limit - 2, 'x') + "\"";
    writeFile(side(), exact);
    EXPECT_EQ(file.readOptional(side().string())->raw(), exact);
    // A leading byte-order mark is accepted and left out of raw().
    writeFile(side(), "\xEF\xBB\xBF{}");
    EXPECT_EQ(file.readOptional(side().string())->raw(), "{}");

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string expected;
    };
    // Size, a second hard link, a symbolic link and a folder all end in the same message, so
    // callers cannot tell these refusals apart by text.
    const std::vector<Case> cases = {
        {"one byte over", [&] { writeFile(side(), exact + " "); }, "unboundedFile"},
        {"two links",
         [&] {
             writeFile(side(), "{}");
             // A second name for the same file raises its link count to two, although the side
             // file still looks like a regular file of two bytes.
             fs::create_hard_link(side(), meeting(meetingId) / "other");
         },
         "unboundedFile"},
        {"a link",
         [&] {
             writeFile(meeting(meetingId) / "real.json", "{}");
             fs::create_symlink(meeting(meetingId) / "real.json", side());
         },
         "unboundedFile"},
        {"a folder", [&] { fs::create_directory(side()); }, "unboundedFile"},
    };
    for (const Case& c : cases) {
        // Each case starts without a side file. remove_all copes with a file, a folder or a
        // missing path, and takes a symbolic link itself rather than its target.
        fs::remove_all(side());
        fs::remove_all(meeting(meetingId) / "other");
        c.arrange();
        EXPECT_EQ(sideMessage([&] { file.readOptional(side().string()); }), c.expected) << c.name;
    }
}

TEST_F(MeetingSideFiles, GrowthWhileReadingIsAChange) {
    writeFile(side(), "{}");
    files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "openRead" && target == side().string()) {
            files.hook = nullptr;
            // The file grows from 2 to 5 bytes as it is opened. It stays valid JSON and well under
            // the limit, so only the change itself can cause the refusal.
            writeFile(side(), "{}   ");
        }
    };
    EXPECT_EQ(sideMessage([&] { file.readOptional(side().string()); }), "changed");
}

TEST_F(MeetingSideFiles, ManifestAndFolderRefusals) {
    const JSObject manifest = manifestOf(meetingId);
    // Each round spoils one field of an otherwise valid manifest: another schema version, an
    // unfinished status, or an id that differs from the folder's.
    for (const auto& [key, value] :
         std::vector<std::pair<const char*, const char*>>{{"schemaVersion", "2"},
                                                          {"status", "\"processing\""},
                                                          {"id", "\"00000000-0000-4000-8000-000000000099\""}}) {
        writeManifest(meetingId, manifest.setting(key, json(value)));
        EXPECT_EQ(sideMessage([&] { file.readMeeting(meetingId); }), "invalidManifest") << key;
    }
    // Valid JSON that is not an object is refused like a wrong field.
    writeFile(meeting(meetingId) / "manifest.json", "[]");
    EXPECT_EQ(sideMessage([&] { file.readMeeting(meetingId); }), "invalidManifest");
    // The checks further down need a readable manifest again, or they would stop at
    // "invalidManifest".
    writeManifest(meetingId, manifest);

    // A meeting folder that is a link to a folder elsewhere.
    test::TempFolder elsewhere{"orvane-side-elsewhere"};
    writeManifest(uuid(2), manifestOf(uuid(2)));
    // The folder keeps its valid manifest and its old name leads to it through the link, so the
    // link is the only thing left to refuse.
    fs::rename(meeting(uuid(2)), elsewhere / uuid(2));
    fs::create_directory_symlink(elsewhere / uuid(2), meeting(uuid(2)));
    EXPECT_EQ(sideMessage([&] { file.readMeeting(uuid(2)); }), "linkedFolder");

    // A root reached through a link.
    fs::create_directory_symlink(folder.path(), elsewhere / "library");
    SideFile linked{(elsewhere / "library").string(),
                    files,
                    "meeting-test.json",
                    ".meeting-test-",
                    limit,
                    MeetingFileMessages{"changed", "invalidManifest", "linkedFolder", "unboundedFile"},
                    [] { return uuid(1); }};
    // The meeting folder is a real one here; the link lies above it, in the root's own path, and
    // is refused just the same.
    EXPECT_EQ(sideMessage([&] { linked.readMeeting(meetingId); }), "linkedFolder");

    // The manifest changed after the snapshot: other bytes of the same size.
    const auto snapshot = file.readMeeting(meetingId);
    ::usleep(20'000);
    // With the size unchanged, only the bytes and the file's times can give the change away; the
    // pause before this lets the times move on.
    writeManifest(meetingId, manifest.setting("title", JSValue("Weekly synk")));
    EXPECT_EQ(sideMessage([&] { file.assertMeetingUnchanged(snapshot); }), "changed");
    // A stale snapshot stops the write as well, even though the side file is still absent as
    // stated, and nothing is put in place.
    EXPECT_EQ(sideMessage([&] { file.writeAtomic(snapshot, "{}", std::nullopt); }), "changed");
    EXPECT_FALSE(fs::exists(side()));
}

// On a disk whose reported times move at every other look, or that numbers an
// open file anew at each look by a path, a side file that stays the same is
// read, checked and written over as on any disk; one that truly changes
// between a read and its second read is refused (other bytes of the same
// size, another size), and one replaced by a file with the same bytes is read
// as that file.
TEST_F(MeetingSideFiles, TimesThatFlickerOrRenumberedFilesReadTheSameBytesAndRefuseAChangedOne) {
    for (const bool renumbered : {false, true}) {
        SCOPED_TRACE(renumbered ? "renumbered" : "flickering times");
        files.hook = nullptr;
        // Only one distortion is active per round: flickering times in the first, renumbered open
        // files in the second.
        files.looks = renumbered ? nullptr : test::DelegatingFileSystem::flickeringTimes();
        files.renumbersOpenFiles = renumbered;
        // The first write of the first round creates the file and the second replaces it, so both
        // ways must work under the distortion.
        write("{\"a\":1}\n");
        write("{\"a\":2}\n");
        EXPECT_EQ(readFile(side()), "{\"a\":2}\n");
        EXPECT_TRUE(temporaries().empty());
        const auto snapshot = file.readMeeting(meetingId);
        const auto previous = file.readOptional(side().string());
        ASSERT_TRUE(previous.has_value());
        EXPECT_EQ(sideMessage([&] { file.assertMeetingUnchanged(snapshot); }), "");
        EXPECT_EQ(sideMessage([&] { file.assertFileUnchanged(side().string(), previous); }), "");

        const std::string same = "{\"a\":3}\n";
        struct Case {
            const char* name;
            std::function<void()> change;  // made before the side file's second read
            bool refused;
        };
        // What counts is the content at the second read: a 3 turned into a 4 keeps the eight bytes
        // in length but is refused, while a different file renamed into place with equal bytes
        // passes.
        const std::vector<Case> cases = {
            {"the same file", [] {}, false},
            {"other bytes of the same size", [&] { writeFile(side(), "{\"a\":4}\n"); }, true},
            {"another file with the same bytes",
             [&] {
                 writeFile(side().string() + ".new", same);
                 fs::rename(side().string() + ".new", side());
             },
             false},
            {"another size", [&] { writeFile(side(), same + " "); }, true},
        };
        // Each reading check: a plain read, and one compared with what was read before.
        for (const bool compared : {false, true}) {
            for (const Case& testCase : cases) {
                SCOPED_TRACE(std::string(testCase.name) + (compared ? ", compared" : ", read"));
                files.hook = nullptr;
                writeFile(side(), same);
                // Read with no hook set, so `opens` below counts only the reading under test.
                const auto before = file.readOptional(side().string());
                int opens = 0;
                files.hook = [&](const std::string& operation, const std::string& target) {
                    // The counter moves only when the side file is opened for reading, because the
                    // conditions before it cut the test short. The change therefore falls between
                    // the first read and the second.
                    if (operation == "openRead" && target == side().string() && ++opens == 2) testCase.change();
                };
                const std::string message =
                    compared ? sideMessage([&] { file.assertFileUnchanged(side().string(), before); })
                             : sideMessage([&] { file.readOptional(side().string()); });
                files.hook = nullptr;
                EXPECT_EQ(message, testCase.refused ? "changed" : "");
                // Without a second open the change would never have run, and an empty message
                // would prove nothing.
                EXPECT_GE(opens, 2) << "the moving look was never confirmed by a second read";
            }
        }
    }
    files.looks = nullptr;
    files.renumbersOpenFiles = false;
}

TEST_F(MeetingSideFiles, WritesRefuseChangesAndCleanUp) {
    // A file that appears while writing over "no file".
    files.hook = [&](const std::string& operation, const std::string& target) {
        // The temporary is created after write() has seen "no file", so this file turns up in
        // between. The write must notice it and leave its bytes alone.
        if (operation == "createExclusive" && target.find(".meeting-test-") != std::string::npos)
            writeFile(side(), "{\"b\":1}");
    };
    EXPECT_EQ(sideMessage([&] { write("{\"a\":1}"); }), "changed");
    files.hook = nullptr;
    EXPECT_EQ(readFile(side()), "{\"b\":1}");
    EXPECT_TRUE(temporaries().empty());

    // An invalid payload fails its read-back and leaves nothing behind.
    EXPECT_THROW(write("{not json"), JSONParseError);
    EXPECT_EQ(readFile(side()), "{\"b\":1}");
    EXPECT_TRUE(temporaries().empty());

    // A payload over the limit.
    EXPECT_EQ(sideMessage([&] { write(std::string(limit + 1, ' ')); }), "unboundedFile");
    EXPECT_TRUE(temporaries().empty());

    // A temporary name that is taken: the port's error, and the other file stays.
    writeFile(meeting(meetingId) / CoreTemporaryFile::name(".meeting-test-", uuid(900 + made)), "theirs");
    try {
        write("{}");
        ADD_FAILURE() << "the taken name was overwritten";
    } catch (const CoreFileError& error) {
        EXPECT_EQ(error.code(), CoreFileError::exists);
    }
    // The refused write took one id, so `made - 1` now gives the name that was `made` before it.
    EXPECT_EQ(readFile(meeting(meetingId) / CoreTemporaryFile::name(".meeting-test-", uuid(900 + made - 1))), "theirs");
}

// Files larger than the pieces a comparison reads: the placed file must hold
// the payload to its last byte; a leading byte-order mark is no difference.
TEST_F(MeetingSideFiles, ThePlacedFileIsComparedToItsEnd) {
    SideFile big{rootText,
                 files,
                 "meeting-big.json",
                 ".meeting-big-",
                 4 << 20,
                 MeetingFileMessages{"changed", "invalidManifest", "linkedFolder", "unboundedFile"},
                 [this] { return uuid(900 + made++); }};
    const fs::path target = meeting(meetingId) / "meeting-big.json";
    // About 1.5 MiB, well below this file's own limit of 4 MiB, so size is never the reason for a
    // refusal.
    const std::string payload = "\"" + std::string(3 << 19, 'x') + "\"\n";
    struct Case {
        const char* name;
        std::string placed;
        std::string expected;
    };
    std::string lastChanged = payload;
    // The last two bytes are the closing quote and the newline. Index size - 3 is the final
    // letter, so the text stays valid JSON and only a comparison of the bytes can find the change.
    lastChanged[lastChanged.size() - 3] = 'y';
    // The extra space does not alter the JSON value, yet it is refused: the bytes are compared,
    // not the parsed values.
    const std::vector<Case> cases = {
        {"as written", payload, ""},
        {"a byte near the end changed", lastChanged, "changed"},
        {"one byte more", payload + " ", "changed"},
        {"a byte-order mark in front", "\xEF\xBB\xBF" + payload, ""},
    };
    for (const Case& c : cases) {
        fs::remove(target);
        // Rewritten in place after the rename, before the final read.
        bool rewritten = false;
        files.hook = [&](const std::string& operation, const std::string& path) {
            if (!rewritten && operation == "openRead" && path == meeting(meetingId).string()) {
                rewritten = true;
                std::ofstream(target, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc) << c.placed;
            }
        };
        EXPECT_EQ(sideMessage([&] {
                      const auto snapshot = big.readMeeting(meetingId);
                      big.writeAtomic(snapshot, payload, big.readOptional(big.path(snapshot)));
                  }),
                  c.expected)
            << c.name;
        // The hook refers to this round's `c` and `rewritten`, so it has to go before they do.
        files.hook = nullptr;
    }

    // Unchanged, the file read before a write is compared to its end too.
    writeFile(target, "\xEF\xBB\xBF" + payload);
    const auto snapshot = big.readMeeting(meetingId);
    const auto previous = big.readOptional(big.path(snapshot));
    EXPECT_EQ(sideMessage([&] { big.assertFileUnchanged(target.string(), previous); }), "");
    EXPECT_EQ(sideMessage([&] { big.writeAtomic(snapshot, payload, previous); }), "");
    // The replacement holds the payload exactly as given; the earlier file's byte-order mark is
    // not carried over.
    EXPECT_EQ(readFile(target), payload);
}

}  // namespace
}  // namespace orvane
