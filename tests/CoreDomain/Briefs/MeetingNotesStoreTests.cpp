/*
 * Drives MeetingNotesStore against real temporary folders, from its private file rules up to saved
 * summaries, checkpoints, retries and meeting titles. Calls go through a delegating file system
 * whose hook runs before the real operation, so a test can log the order of calls, change a file
 * mid-way or make a step fail. Expected refusals are reduced to one text by outcome(), and the
 * bytes on disk are compared before and after. The fixtures build on one another: Fixture gives a
 * meeting folder and a store, Operations adds a moving clock and saved records, and Retry adds a
 * failed attempt with its successor. Later tests save a record straight to disk first and then
 * call the store, so the file's starting state doesn't depend on the code under test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "CoreDomain/Briefs/MeetingNotesStore.hpp"
#include "CoreDomain/Briefs/SummaryRecordFixtures.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane {

// The store's private file rules, reached by the tests.
struct MeetingNotesStoreAccess {
    static std::string meetingDirectory(const MeetingNotesStore& store, std::string_view id) {
        return store.meetingDirectory(id);
    }
    static std::string notesDirectory(const MeetingNotesStore& store, std::string_view id, bool create) {
        return store.notesDirectory(id, create);
    }
    static MeetingNotesStore::ReadResult readJSON(const MeetingNotesStore& store, const std::string& path,
                                                  std::int64_t limit) {
        return store.readJSON(path, limit);
    }
    static void createNew(const MeetingNotesStore& store, const std::string& path, const JSValue& record) {
        store.createNew(path, record);
    }
    static void writeAtomic(const MeetingNotesStore& store, const std::string& path, const JSValue& record,
                            const std::function<void()>& requireActive) {
        store.writeAtomic(path, record, requireActive);
    }
    // Takes the store by non-const reference, unlike the forwards above, because locked() isn't a
    // const operation.
    static void locked(MeetingNotesStore& store, const std::function<void()>& body) { store.locked(body); }
};

namespace notes_store_tests {

namespace fs = std::filesystem;
using Access = MeetingNotesStoreAccess;

// A well-formed identifier of 36 characters in lower case. Tests derive bad identifiers from it by
// cutting and prefixing, so its length matters.
const std::string meetingId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The message of a refusal, "file:<code>" for a port failure, or "ok".
std::string outcome(const std::function<void()>& work) {
    // Store refusals and port failures end as text here. An exception of another type passes
    // through and fails the test, which is how a leak of an internal error shows up.
    // MeetingNotesError is caught by the first handler, so its message arrives unchanged.
    try {
        work();
        return "ok";
    } catch (const CoreRPCFailure& failure) {
        return failure.message();
    } catch (const CoreFileError& error) {
        // The error is compared with one built from each code in turn, and the first equal one
        // gives the name. A code outside this list ends as "file:other", so a test for a new code
        // needs an entry here first.
        for (auto [code, name] :
             {std::pair{CoreFileError::notFound, "notFound"}, std::pair{CoreFileError::exists, "exists"},
              std::pair{CoreFileError::denied, "denied"}, std::pair{CoreFileError::noSpace, "noSpace"},
              std::pair{CoreFileError::readOnly, "readOnly"}}) {
            if (error == CoreFileError(code)) return std::string("file:") + name;
        }
        return "file:other";
    }
}

std::string contents(const fs::path& path) {
    // Binary mode keeps line feeds as they are, since the tests compare exact bytes and count
    // sizes.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

void writeFile(const fs::path& path, const std::string& text) {
    // Opening truncates an existing file and rewrites it in place, with no rename. The stream
    // closes on return, so the bytes are there for the store's next read.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Member order matters: root and files are built before the store that uses them and destroyed
// after it. The store works through this same files object, so a hook set later takes effect on
// its next call.
struct Fixture {
    test::TempFolder root{"orvane-notes"};
    test::DelegatingFileSystem files;
    std::vector<std::string> calls;
    MeetingNotesStore store{root.path().string(),
                            files,
                            nullptr,
                            nullptr,
                            [] { return std::int64_t{1'700'000'000'000}; },
                            [] { return std::string("tmpid"); }};

    // Makes the meeting folder but not its notes folder, because several tests check who creates
    // that one and when. A test that writes notes directly must create it first.
    Fixture() { fs::create_directory(root / meetingId); }
    fs::path notes() const { return root / meetingId / "notes"; }
    std::string notesPath() const { return notes().string(); }
    // Logs each operation as its name, a space and its target. It replaces a hook set earlier and
    // doesn't empty the log, so a test interested in one call clears the log itself. The hook
    // holds this fixture's address, so the fixture must stay where it is.
    void record() {
        files.hook = [this](const std::string& operation, const std::string& target) {
            calls.push_back(operation + " " + target);
        };
    }
};

TEST(MeetingNotesStore, MeetingAndNotesPaths) {
    Fixture f;
    EXPECT_EQ(Access::meetingDirectory(f.store, meetingId), (f.root / meetingId).string());

    // The same identifier in upper case is accepted too. On a volume that ignores case the folder
    // is already there, which create_directory reports by its result and not by throwing.
    const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    fs::create_directory(f.root / upper);
    EXPECT_EQ(outcome([&] { Access::meetingDirectory(f.store, upper); }), "ok");

    // The link leads to a real meeting folder inside the library and has a valid name, so
    // following it would find nothing wrong. The refusal shows that the entry itself is examined.
    const std::string linked = "16fd2706-8baf-433b-82eb-8c7fada847da";
    fs::create_directory_symlink(f.root / meetingId, f.root / linked);
    EXPECT_EQ(outcome([&] { Access::meetingDirectory(f.store, linked); }),
              "Choose a recording inside the Orvane library.");

    const std::string plainFile = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    writeFile(f.root / plainFile, "x");
    EXPECT_EQ(outcome([&] { Access::meetingDirectory(f.store, plainFile); }),
              "Choose a recording inside the Orvane library.");
    // Three characters are cut and three put in front, so the text still has 36 characters: 3 +
    // 33. A check of length alone would let this path out of the library; the shape of the
    // identifier has to be checked.
    EXPECT_EQ(outcome([&] { Access::meetingDirectory(f.store, "../" + meetingId.substr(3)); }),
              "Invalid recording or summary identifier.");
    // A valid identifier without a folder isn't given a message by this private call. The port's
    // notFound comes through as it is, and callers can tell it from a refusal.
    EXPECT_EQ(outcome([&] { Access::meetingDirectory(f.store, "6ba7b810-9dad-11d1-80b4-00c04fd430c8"); }),
              "file:notFound");

    // Without `create` nothing is made and the missing folder reads as notFound.
    EXPECT_EQ(outcome([&] { Access::notesDirectory(f.store, meetingId, false); }), "file:notFound");
    EXPECT_FALSE(fs::exists(f.notes()));
    EXPECT_EQ(Access::notesDirectory(f.store, meetingId, true), f.notesPath());
    struct stat status {};
    ASSERT_EQ(::stat(f.notes().c_str(), &status), 0);
    // The mask takes in the special bits as well as the nine permission bits, so the folder must
    // be open to its owner and to nobody else, with nothing more set.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(outcome([&] { Access::notesDirectory(f.store, meetingId, false); }), "ok");

    // The meeting folder is synced after the notes folder, also when it existed.
    f.record();
    // The notes folder exists by now. The creation is still requested and the meeting folder still
    // synced, so an entry made by an earlier run that stopped before its sync becomes durable as
    // well.
    Access::notesDirectory(f.store, meetingId, true);
    const std::string meetingPath = (f.root / meetingId).string();
    // Gives the position of the first matching call, or the number of calls when there is none. A
    // missing openRead would therefore still pass the comparison of order, which is why its
    // position is checked against the size next.
    const auto at = [&](const std::string& call) {
        return std::find(f.calls.begin(), f.calls.end(), call) - f.calls.begin();
    };
    EXPECT_LT(at("createDirectory " + f.notesPath()), at("openRead " + meetingPath));
    ASSERT_LT(static_cast<std::size_t>(at("openRead " + meetingPath)), f.calls.size());
    // The call right after opening the meeting folder must be its sync. A result of 0 from rfind
    // with start 0 means the text begins with "sync ".
    EXPECT_EQ(f.calls[static_cast<std::size_t>(at("openRead " + meetingPath)) + 1].rfind("sync ", 0), 0u);

    // A "notes" entry that is a link to a real folder.
    Fixture g;
    fs::create_directory(g.root / "elsewhere");
    fs::create_directory_symlink(g.root / "elsewhere", g.notes());
    // The link is refused in both modes, so asking for creation doesn't make the store accept a
    // folder that lies elsewhere.
    for (bool create : {false, true}) {
        EXPECT_EQ(outcome([&] { Access::notesDirectory(g.store, meetingId, create); }),
                  "The meeting notes directory is not a regular local directory.");
    }
}

TEST(MeetingNotesStore, BoundedChecks) {
    Fixture f;
    fs::create_directory(f.notes());
    const std::string path = (f.notes() / "a.json").string();
    const std::string limitMessage = "The local meeting file is not a bounded regular file.";

    // Exactly at the limit, then one byte over.
    writeFile(path, "\"" + std::string(MeetingNotesStore::maximumFileBytes - 2, 'x') + "\"");
    // The quotes count: the limit minus 2 letters plus 2 quotes is exactly the limit, and the file
    // is read. One more letter below gives the limit plus 1. Both files are valid JSON, so the
    // size is the sole reason for the second result.
    EXPECT_EQ(outcome([&] { Access::readJSON(f.store, path, MeetingNotesStore::maximumFileBytes); }), "ok");
    writeFile(path, "\"" + std::string(MeetingNotesStore::maximumFileBytes - 1, 'x') + "\"");
    EXPECT_EQ(outcome([&] { Access::readJSON(f.store, path, MeetingNotesStore::maximumFileBytes); }), limitMessage);

    // The three bytes in front are the UTF-8 byte order mark. It is left out of the parsed value
    // and also of raw, so text taken from raw can be compared with a print of the record.
    writeFile(path, "\xEF\xBB\xBF{\"a\":1}");
    const MeetingNotesStore::ReadResult read = Access::readJSON(f.store, path, 100);
    EXPECT_EQ(read.value.compact(), "{\"a\":1}");
    EXPECT_EQ(read.raw, "{\"a\":1}");

    writeFile(path, "{\"a\":");
    EXPECT_EQ(outcome([&] { Access::readJSON(f.store, path, 100); }), "The local meeting file contains invalid JSON.");
    // A folder given as the path gets the same answer as an oversized file: the check asks for a
    // regular file before its content matters.
    EXPECT_EQ(outcome([&] { Access::readJSON(f.store, f.notesPath(), 100); }), limitMessage);
    // The link's target still holds the cut-off JSON from above. Getting the message for an
    // irregular file, and not the one for invalid JSON, shows that the link is refused before its
    // target is parsed.
    fs::create_symlink(path, f.notes() / "link.json");
    EXPECT_EQ(outcome([&] { Access::readJSON(f.store, (f.notes() / "link.json").string(), 100); }), limitMessage);
}

TEST(MeetingNotesStore, ReadRaces) {
    Fixture f;
    fs::create_directory(f.notes());
    const std::string path = (f.notes() / "a.json").string();
    const std::string other = (f.notes() / "b.json").string();

    // Swapped for another file between the path check and the open.
    writeFile(path, "{\"a\":1}");
    writeFile(other, "{\"b\":2}");
    // The hook acts just before the real open, after the path was looked at. Both files are 7
    // bytes long and valid JSON, so neither size nor content gives the swap away; the store has to
    // notice that it opened a different file from the one it checked.
    f.files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "openRead" && target == path) fs::rename(other, path);
    };
    EXPECT_EQ(outcome([&] { Access::readJSON(f.store, path, 100); }),
              "The local meeting file is invalid or too large.");

    // Grown while it is read.
    writeFile(path, "{\"a\":1}");
    // A read first makes the file three bytes longer. Spaces after the value keep the JSON valid,
    // and the size stays far below 100, so the change of length during the read is what gets
    // refused.
    f.files.hook = [&](const std::string& operation, const std::string&) {
        if (operation == "read") {
            std::ofstream out(path, std::ios::binary | std::ios::app);
            out << "   ";
        }
    };
    EXPECT_EQ(outcome([&] { Access::readJSON(f.store, path, 100); }),
              "The local meeting file changed while being read.");
}

TEST(MeetingNotesStore, Writes) {
    Fixture f;
    fs::create_directory(f.notes());
    const std::string path = (f.notes() / "s.json").string();
    // "b" is placed before "a" on purpose: the expected print below has them in this order, so
    // keys are written as inserted and not sorted.
    const JSValue record = JSValue::obj({{"b", JSValue(1)}, {"a", JSValue(JSValue::Array{JSValue("x")})}});

    f.record();
    Access::createNew(f.store, path, record);
    EXPECT_EQ(contents(path), "{\n  \"b\": 1,\n  \"a\": [\n    \"x\"\n  ]\n}\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The permissions are those of the temporary file, which the rename carries over to the final
    // name. Notes are readable and writable by their owner alone.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // The folder is swept first; a temporary file is synced before it is
    // closed and renamed to the name without replacing anything, then the
    // folder is synced.
    std::vector<std::string> kinds;
    // Keeps the text before the first space, which is the operation. The targets are left out
    // because the sequence is what counts here; two of them are checked by index afterwards.
    for (const std::string& call : f.calls) kinds.push_back(call.substr(0, call.find(' ')));
    EXPECT_EQ(kinds, (std::vector<std::string>{"metadata", "entries", "createExclusive", "write", "sync", "close",
                                               "renameExclusive", "openRead", "sync", "close"}));
    // The logged target of a rename is the final name, not the temporary one. Index 6 is the
    // seventh kind in the list above, and index 7 opens the notes folder for the sync that makes
    // the new name durable.
    EXPECT_EQ(f.calls[6], "renameExclusive " + path);
    EXPECT_EQ(f.calls[7], "openRead " + f.notesPath());

    // An existing file is never overwritten by a creation.
    EXPECT_EQ(outcome([&] { Access::createNew(f.store, path, JSValue("other")); }), "file:exists");
    // The refused creation wanted to write "other", so the old text shows that the exclusive
    // rename didn't touch the target.
    EXPECT_EQ(contents(path), "{\n  \"b\": 1,\n  \"a\": [\n    \"x\"\n  ]\n}\n");

    // Replacement through a temporary file and a rename, then the folder sync.
    f.calls.clear();
    Access::writeAtomic(f.store, path, JSValue("new"), nullptr);
    EXPECT_EQ(contents(path), "\"new\"\n");
    // The name begins with a dot and the target's name, and ends with what the fixed identifier
    // yields. It lies in the same folder as the target, which a rename needs to swap the file in
    // one step.
    const std::string temporary = (f.notes() / CoreTemporaryFile::name(".s.json.", "tmpid")).string();
    EXPECT_NE(std::find(f.calls.begin(), f.calls.end(), "createExclusive " + temporary), f.calls.end());
    // The whole entry is compared, so "renameExclusive" can't match. A replacement uses the plain
    // rename because the target is meant to exist.
    const auto rename = std::find(f.calls.begin(), f.calls.end(), "rename " + path);
    ASSERT_NE(rename, f.calls.end());
    EXPECT_EQ(*(rename + 1), "openRead " + f.notesPath());
    EXPECT_EQ((rename + 2)->substr(0, 5), "sync ");

    // A failing guard leaves the target and no temporary file.
    EXPECT_EQ(outcome([&] {
                  Access::writeAtomic(f.store, path, JSValue("guarded"),
                                      [] { throw MeetingNotesError("Not active."); });
              }),
              "Not active.");
    EXPECT_EQ(contents(path), "\"new\"\n");
    // A directory iterator skips just "." and "..", so hidden files count. The result 1 means
    // s.json is there and the dotted temporary file is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.notes()), fs::directory_iterator()), 1);

    // A failing rename or write cleans up the same way.
    for (const char* failing : {"rename", "write", "sync"}) {
        // The hook throws before the real operation, so the step named doesn't happen at all. For
        // "sync" the first one met is the temporary file's own, which comes before the rename; the
        // target is therefore untouched in all three cases.
        f.files.hook = [&](const std::string& operation, const std::string&) {
            if (operation == failing) throw CoreFileError(CoreFileError::noSpace);
        };
        EXPECT_EQ(outcome([&] { Access::writeAtomic(f.store, path, JSValue("lost"), nullptr); }), "file:noSpace")
            << failing;
        EXPECT_EQ(contents(path), "\"new\"\n") << failing;
        EXPECT_EQ(std::distance(fs::directory_iterator(f.notes()), fs::directory_iterator()), 1) << failing;
    }
    // A folder sync that fails after the rename is no failure: the new file
    // is in place.
    bool renamed = false;
    // The flag lets the temporary file's sync pass and fails the folder's. Reporting that late
    // failure would tell the caller that nothing was saved although the new content can already be
    // read.
    f.files.hook = [&](const std::string& operation, const std::string&) {
        if (operation == "rename") renamed = true;
        if (operation == "sync" && renamed) throw CoreFileError(CoreFileError::noSpace);
    };
    EXPECT_EQ(outcome([&] { Access::writeAtomic(f.store, path, JSValue("placed"), nullptr); }), "ok");
    EXPECT_EQ(contents(path), "\"placed\"\n");
    // The flag stays true, so the old hook would also fail the first sync of the creations that
    // follow.
    f.files.hook = nullptr;

    // A record whose print fills the limit without the line feed is refused
    // before anything is created.
    const std::string fresh = (f.notes() / "t.json").string();
    // The limit minus 2 letters and 2 quotes print to exactly the limit, and the line feed makes
    // it one byte too many. With one letter less, further down, the file comes to the limit
    // exactly and can still be read back by readJSON.
    const JSValue large(std::string(MeetingNotesStore::maximumFileBytes - 2, 'x'));
    EXPECT_EQ(outcome([&] { Access::createNew(f.store, fresh, large); }),
              "The saved summary exceeds the supported file size. Existing files were kept.");
    EXPECT_FALSE(fs::exists(fresh));
    const JSValue fits(std::string(MeetingNotesStore::maximumFileBytes - 3, 'x'));
    EXPECT_EQ(outcome([&] { Access::createNew(f.store, fresh, fits); }), "ok");
    EXPECT_EQ(fs::file_size(fresh), static_cast<std::uintmax_t>(MeetingNotesStore::maximumFileBytes));
}

TEST(MeetingNotesStore, LockedOperationsAnswerWithCodes) {
    Fixture f;
    // Different storage failures give the caller the same message and code, so the cause isn't
    // exposed. The handler accepts MeetingNotesError alone: a CoreFileError that came through
    // unchanged would end the test as a failure.
    for (auto code : {CoreFileError::readOnly, CoreFileError::noSpace, CoreFileError::denied}) {
        try {
            Access::locked(f.store, [code] { throw CoreFileError(code); });
            ADD_FAILURE() << "no failure";
        } catch (const MeetingNotesError& error) {
            EXPECT_EQ(error.message(), MeetingNotesStore::genericFailure);
            EXPECT_EQ(error.rpcCode(), -32000);
        }
    }
    // An unexpected exception is also turned into the generic message, and its own text "internal"
    // doesn't reach the caller. A MeetingNotesError, in the next check, keeps its message because
    // that was written for the user.
    EXPECT_EQ(outcome([&] { Access::locked(f.store, [] { throw std::runtime_error("internal"); }); }),
              MeetingNotesStore::genericFailure);
    EXPECT_EQ(outcome([&] {
                  Access::locked(f.store, [] { throw MeetingNotesError("Only finished summaries can be edited."); });
              }),
              "Only finished summaries can be edited.");
    // The lock is released after a failure.
    EXPECT_EQ(outcome([&] { Access::locked(f.store, [] {}); }), "ok");
}

// --- Record operations ---

namespace S = orvane::testing::summaries;

const std::string summaryId = S::summaryId;

// A pending record as the generation service hands it over.
JSObject pendingSummary() {
    // Starts from the finished record and takes away what a running attempt doesn't have yet.
    // Setting a key to nullopt removes it, which differs from storing an empty value as is done
    // for the text.
    JSObject value = S::record();
    value.set("status", JSValue("pending"));
    value.set("text", JSValue(""));
    value.set("extraction", std::nullopt);
    value.set("finishReason", std::nullopt);
    return value;
}

// The argument order of pipelineOf can be read from the JSON expected in ReusedSteps: schema
// version, phase, total chunks, completed chunks, completed synthesis steps and, optionally,
// reused steps. Here that is schema 2 with 0 of 3 chunks done, so a caller passing completed steps
// must set matching counts.
JSObject pendingPipelineSummary(JSValue::Array steps = {}) {
    JSObject value = pendingSummary();
    value.set("pipeline", S::pipelineOf(2, "extracting", 3, 0, 0));
    value.set("steps", JSValue(std::move(steps)));
    return value;
}

// Adds a second store over the same folder and file system. Its clock is advanced before it is
// returned, so the first reading is 1'800'000'001'000 and two readings are never equal. A test can
// thus tell whether two times came from a single reading.
struct Operations : Fixture {
    std::int64_t clock = 1'800'000'000'000;
    MeetingNotesStore timed{root.path().string(),
                            files,
                            nullptr,
                            nullptr,
                            [this] { return clock += 1000; },
                            [] { return std::string("tmpid"); }};

    fs::path file(const std::string& id = summaryId) const { return notes() / (id + ".json"); }
    // A record written as a saved file, normalized first.
    void save(const JSObject& value, const std::string& id = summaryId) {
        // Also works when the folder exists, so a test may save several records or save over one.
        fs::create_directories(notes());
        JSObject named = value;
        // The identifier is set from the file name, so one fixture record can be saved under
        // several names without contradicting its file.
        named.set("id", JSValue(id));
        // Parsing first means that an invalid fixture fails here and not inside the store call
        // being tested. The print with a line feed is the same form that the store writes, which
        // lets byte comparisons work across both ways of saving.
        writeFile(file(id), MeetingSummaryRecords::parseSummary(JSValue(named), meetingId, id).pretty() + "\n");
    }
};

TEST(MeetingNotesOperations, CreateNeverOverwrites) {
    Operations f;
    f.timed.create(JSValue(pendingSummary()), "System.", "Prompt.");
    const std::string first = contents(f.file());
    EXPECT_NE(first.find("\"prompt\": \"Prompt.\""), std::string::npos);
    // The creation by file name answers "file:exists"; through the public call the same situation
    // becomes the generic failure. The different prompts make an overwrite visible in the
    // comparison that follows.
    EXPECT_EQ(outcome([&] { f.timed.create(JSValue(pendingSummary()), "Other.", "Other."); }),
              MeetingNotesStore::genericFailure);
    EXPECT_EQ(contents(f.file()), first);
    EXPECT_EQ(outcome([&] { f.timed.create(JSValue(pendingSummary().setting("id", JSValue("x"))), "S", "P"); }),
              "Invalid recording or summary identifier.");
}

TEST(MeetingNotesOperations, ResumeUnsent) {
    const std::string resumeMessage =
        "The saved brief attempt cannot be resumed because its input, provider, or saved progress changed. Review it "
        "and "
        "generate a new brief. No transcript was sent.";
    // The record is made by a function, so each case builds its own from the shared steps. A case
    // differs from the accepted one in one respect, which makes that respect the reason for its
    // refusal.
    struct Case {
        const char* name;
        std::function<JSObject()> existing;
        std::string expected;
    };
    const JSValue pendingStep = JSValue(S::step("chunk-1", "extract", {}, {1}, "pending"));
    const JSValue completedStep = JSValue(S::step("chunk-1", "extract", {}, {1}));
    const std::vector<Case> cases{
        {"one pending step", [&] { return pendingPipelineSummary({pendingStep}); }, "ok"},
        {"another title",
         [&] { return pendingPipelineSummary({pendingStep}).setting("meetingTitle", JSValue("Other")); },
         resumeMessage},
        {"another model", [&] { return pendingPipelineSummary({pendingStep}).setting("model", JSValue("qwen3-9b")); },
         resumeMessage},
        {"another input",
         [&] {
             return pendingPipelineSummary({pendingStep})
                 .setting("input", JSValue::obj({{"system", JSValue("Old.")}, {"prompt", JSValue("Prompt.")}}));
         },
         resumeMessage},
        {"two steps",
         [&] {
             // One completed step needs a count of one completed chunk, so the record agrees with
             // itself and is refused for its progress alone.
             return pendingPipelineSummary({completedStep, JSValue(S::step("chunk-2", "extract", {}, {2}, "pending"))})
                 .setting("pipeline", S::pipelineOf(2, "extracting", 3, 1, 0));
         },
         resumeMessage},
        {"one completed step",
         [&] {
             return pendingPipelineSummary({completedStep})
                 .setting("pipeline", S::pipelineOf(2, "extracting", 3, 1, 0));
         },
         resumeMessage},
        {"an error", [&] { return pendingPipelineSummary({pendingStep}).setting("error", JSValue("x")); },
         resumeMessage},
    };
    for (const Case& c : cases) {
        // A new fixture per case gives a new folder, so a record resumed in one case can't
        // influence the next.
        Operations f;
        f.save(c.existing());
        const std::string before = contents(f.file());
        JSValue result;
        // The new attempt has a later creation time than the saved one. This shows below which of
        // the two survives: the original creation time is kept, while the update time comes from
        // the new attempt.
        const JSObject fresh = pendingPipelineSummary()
                                   .setting("createdAt", JSValue("2026-02-01T00:00:00.000Z"))
                                   .setting("updatedAt", JSValue("2026-02-01T00:00:01.000Z"));
        EXPECT_EQ(outcome([&] { result = f.timed.createOrResumeUnsent(JSValue(fresh), "System.", "Prompt."); }),
                  c.expected)
            << c.name;
        if (c.expected != "ok") {
            EXPECT_EQ(contents(f.file()), before) << c.name;
            continue;
        }
        const JSValue saved = JSValue::parse(contents(f.file()));
        EXPECT_EQ(saved["createdAt"]->compact(), "\"" + S::started + "\"");
        EXPECT_EQ(saved["updatedAt"]->compact(), "\"2026-02-01T00:00:01.000Z\"");
        // The pending step was prepared but not sent, so resuming drops it and the attempt starts
        // its steps from nothing.
        EXPECT_EQ(saved["steps"]->compact(), "[]");
        EXPECT_EQ(result["createdAt"]->compact(), saved["createdAt"]->compact());
        // The returned form leaves out the input although the file holds it. A lookup of a missing
        // key gives a null pointer.
        EXPECT_EQ(result["input"], nullptr);
    }
    Operations f;
    EXPECT_EQ(outcome([&] {
                  // Nothing is saved in this fixture, so the refusal comes from the record handed
                  // over: text means that work was already received, and the finished record below
                  // isn't pending at all.
                  f.timed.createOrResumeUnsent(JSValue(pendingSummary().setting("text", JSValue("x"))), "S", "P");
              }),
              "Only an unsent pending brief can be resumed.");
    EXPECT_EQ(outcome([&] { f.timed.createOrResumeUnsent(JSValue(S::record()), "S", "P"); }),
              "Only an unsent pending brief can be resumed.");
}

TEST(MeetingNotesOperations, RecoveryOfInterruptedAttempts) {
    Operations f;
    f.save(pendingPipelineSummary({JSValue(S::step("chunk-1", "extract", {}, {1}, "pending"))}));
    const std::string pending = contents(f.file());

    // Three reads that must not recover anything: the plain read, the read whose list of running
    // summaries contains this one, and the listing with its last argument false. The file's bytes
    // stay equal throughout, so reading a running brief can't end it.
    const JSValue unread = f.timed.readSavedSummary(meetingId, summaryId);
    EXPECT_EQ(unread["status"]->compact(), "\"pending\"");
    EXPECT_EQ(f.timed.getSummary(meetingId, summaryId, {summaryId})["status"]->compact(), "\"pending\"");
    EXPECT_EQ(contents(f.file()), pending);
    EXPECT_EQ(f.timed.listSummaries(meetingId, {}, false).front()["status"]->compact(), "\"pending\"");
    EXPECT_EQ(contents(f.file()), pending);

    // A failing recovery write keeps the pending file.
    f.files.hook = [](const std::string& operation, const std::string&) {
        // Recovery replaces the file, so failing the rename stops it after the temporary file was
        // written. The caller gets a message of its own instead of a record that claims a state
        // which isn't saved.
        if (operation == "rename") throw CoreFileError(CoreFileError::readOnly);
    };
    EXPECT_EQ(
        outcome([&] { f.timed.getSummary(meetingId, summaryId, {}); }),
        "An interrupted summary was found, but its recovery status could not be saved. Check storage permissions and "
        "free space, then reload notes. Existing files were kept.");
    EXPECT_EQ(
        outcome([&] { f.timed.listSummaries(meetingId, {}, true); }),
        "An interrupted summary was found, but its recovery status could not be saved. Check storage permissions and "
        "free space, then reload notes. Existing files were kept.");
    EXPECT_EQ(contents(f.file()), pending);
    f.files.hook = nullptr;

    // The list of running summaries isn't empty but names another one. This attempt has therefore
    // no writer left, and it is marked as failed with the interruption message.
    const JSValue recovered = f.timed.getSummary(meetingId, summaryId, {"6ba7b810-9dad-11d1-80b4-00c04fd430c8"});
    EXPECT_EQ(recovered["status"]->compact(), "\"failed\"");
    EXPECT_EQ(*recovered["error"]->string(), MeetingNotesStore::interruptedMessage);
    const JSValue saved = JSValue::parse(contents(f.file()));
    const JSValue& step = (*saved["steps"]->array())[0];
    EXPECT_EQ(step["status"]->compact(), "\"failed\"");
    // The open step is closed together with the record, with the same time and message. Otherwise
    // a failed summary would still contain a step that seems to be running.
    EXPECT_EQ(step["finishedAt"]->compact(), saved["updatedAt"]->compact());
    EXPECT_EQ(*step["error"]->string(), MeetingNotesStore::interruptedMessage);
}

TEST(MeetingNotesOperations, ReadsAndListings) {
    Operations f;
    // A meeting without a notes folder has no notes, which isn't an error, and asking must not
    // create the folder. An invalid identifier is still refused by the call that returns an
    // optional, so nullopt keeps its meaning of a valid but unsaved summary.
    EXPECT_EQ(f.timed.listSummaries(meetingId, {}, true).size(), 0u);
    EXPECT_EQ(f.timed.getSummaryIfSaved(meetingId, summaryId, {}), std::nullopt);
    EXPECT_FALSE(fs::exists(f.notes()));
    EXPECT_EQ(outcome([&] { f.timed.getSummaryIfSaved("meeting", summaryId, {}); }),
              "Invalid recording or summary identifier.");
    EXPECT_EQ(outcome([&] { f.timed.getSummary(meetingId, summaryId, {}); }), MeetingNotesStore::genericFailure);

    const std::string older = "16fd2706-8baf-433b-82eb-8c7fada847da";
    const std::string upper = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
    const std::string sameTime = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
    f.save(S::record().setting("createdAt", JSValue("2026-01-01T00:00:00.000Z")), older);
    f.save(S::record(), summaryId);
    f.save(S::record(), sameTime);
    f.save(S::record().setting("createdAt", JSValue("2026-03-01T00:00:00.000Z")), upper);
    // A damaged record is passed over and doesn't hide the others. The next file holds valid JSON,
    // but its name isn't an identifier, so it is passed over as well.
    writeFile(f.notes() / "a3bb189e-8bf9-3888-9912-ace4e6543002.json", "{ damaged");
    writeFile(f.notes() / "notes.json", "{}");
    // Differs from the damaged file's identifier in the last digit, so no such file exists.
    EXPECT_EQ(f.timed.getSummaryIfSaved(meetingId, "a3bb189e-8bf9-3888-9912-ace4e6543003", {}), std::nullopt);

    // The newest comes first. The two records with equal creation times keep the order in which
    // the folder lists them, which the file system decides, so the test reads that order from the
    // folder instead of assuming one. The first 36 characters of a file name are the identifier.
    std::vector<std::string> expected{upper};
    for (const auto& entry : fs::directory_iterator(f.notes())) {
        const std::string name = entry.path().filename().string();
        if (name == summaryId + ".json" || name == sameTime + ".json") expected.push_back(name.substr(0, 36));
    }
    expected.push_back(older);
    std::vector<std::string> listed;
    for (const JSValue& form : f.timed.listSummaries(meetingId, {}, true)) listed.push_back(*form["id"]->string());
    EXPECT_EQ(listed, expected);
}

// A brief killed while its note was written leaves the note's temporary,
// which would refuse the meeting's import: the first read of the notes
// clears it, while a temporary of a writer that still runs stays.
TEST(MeetingNotesOperations, TheFirstReadClearsWhatADeadWriterLeftInTheNotes) {
    Operations f;
    f.save(S::record(), summaryId);
    // The number in this name is 4194305, one above 2^22, the highest process limit Linux permits,
    // so no running writer can own it. The live name comes from the helper in this running
    // process.
    const std::string dead = "." + summaryId + ".json.1.orvane-" + std::to_string((1 << 22) + 1) + "-1.tmp";
    const std::string live = CoreTemporaryFile::name("." + summaryId + ".json.");
    writeFile(f.notes() / dead, "{\"id\":");
    writeFile(f.notes() / live, "{\"id\":");
    // The last argument asks for no recovery, yet the leftover is cleared: the sweep doesn't
    // depend on it. The count of 1 shows that temporary files aren't taken for summaries.
    EXPECT_EQ(f.timed.listSummaries(meetingId, {}, false).size(), 1u);
    EXPECT_FALSE(fs::exists(f.notes() / dead));
    EXPECT_TRUE(fs::exists(f.notes() / live));
    EXPECT_TRUE(fs::exists(f.file()));
}

TEST(MeetingNotesOperations, Edits) {
    Operations f;
    f.save(S::record());
    const auto request = [](JSValue text) {
        return JSValue::obj(
            {{"meetingId", JSValue(meetingId)}, {"summaryId", JSValue(summaryId)}, {"text", std::move(text)}});
    };
    // Two edits are needed to see the rule for the original text: the first keeps "The brief." and
    // the second must leave it alone. Had it been overwritten, it would read "First edit.".
    f.timed.edit(request(JSValue("First edit.")));
    const JSValue second = f.timed.edit(request(JSValue("Second edit.")));
    EXPECT_EQ(second["originalText"], nullptr);
    const JSValue saved = JSValue::parse(contents(f.file()));
    EXPECT_EQ(*saved["originalText"]->string(), "The brief.");
    EXPECT_EQ(*saved["text"]->string(), "Second edit.");
    // The clock moves on at each reading, so equal times prove that both fields come from one
    // reading.
    EXPECT_EQ(saved["editedAt"]->compact(), saved["updatedAt"]->compact());
    // The limit is 524288 bytes, which is 512 times 1024, and it is inclusive: that size is
    // accepted below and one byte more is refused here.
    EXPECT_EQ(outcome([&] { f.timed.edit(request(JSValue(std::string(524289, 'x')))); }),
              "Summary text is too large or invalid.");
    EXPECT_EQ(outcome([&] { f.timed.edit(request(JSValue(std::string(524288, 'x')))); }), "ok");
    EXPECT_EQ(outcome([&] { f.timed.edit(JSValue("x")); }), "Invalid meeting notes request.");

    Operations g;
    g.save(pendingSummary());
    EXPECT_EQ(outcome([&] { g.timed.edit(request(JSValue("x"))); }), "Only finished summaries can be edited.");
}

TEST(MeetingNotesOperations, SavedTitleOfAnOlderTemplateIsPreserved) {
    // No library is given: a call to it would fail the test.
    Operations f;
    // The title is present, so a missing suggestion can't be the reason for the answer; the
    // record's template version decides.
    f.save(S::record().setting("suggestedTitle", JSValue("Roadmap")));
    EXPECT_EQ(f.timed.applySavedTitle(meetingId, summaryId).compact(), R"({"status":"preserved"})");
}

// --- Checkpoints ---

const std::string earlierId = S::earlierId;

JSValue savedRecord(const Operations& f, const std::string& id = summaryId) {
    // Reads the file directly and not through the store, so neither recovery nor what the store
    // remembers can colour the result.
    return JSValue::parse(contents(f.file(id)));
}

TEST(MeetingNotesCheckpoints, SavedInputEditsAndClosing) {
    Operations f;
    const JSValue::Array twoSteps{JSValue(S::step("chunk-1", "extract", {}, {1})),
                                  JSValue(S::step("chunk-2", "extract", {}, {2}, "pending"))};
    f.save(pendingPipelineSummary(twoSteps).setting("pipeline", S::pipelineOf(2, "extracting", 3, 1, 0)));

    // The saved input wins over the checkpoint's.
    JSObject next =
        savedRecord(f).object()->setting("input", JSValue::obj({{"system", JSValue("X")}, {"prompt", JSValue("Y")}}));
    // The checkpoint carries a different input on purpose. What was first saved is what the
    // attempt was started with, so a later checkpoint can't rewrite it.
    f.timed.saveCheckpoint(JSValue(next), std::nullopt, nullptr);
    EXPECT_EQ(savedRecord(f)["input"]->compact(), R"({"system":"System.","prompt":"Prompt."})");

    // A final cancelled checkpoint without steps closes the pending one.
    JSObject cancelled = *savedRecord(f).object();
    cancelled.set("status", JSValue("cancelled"));
    cancelled.set("updatedAt", JSValue("2026-01-05T10:05:00.000Z"));
    cancelled.set("error", JSValue("The brief request was cancelled."));
    // Without steps in the record and with no steps argument, the store has to take the saved
    // ones. It then closes the open step with the checkpoint's own status, update time and error,
    // while the completed step stays exactly as it was.
    cancelled.set("steps", std::nullopt);
    f.timed.saveCheckpoint(JSValue(cancelled), std::nullopt, nullptr);
    const JSValue closed = savedRecord(f);
    const JSValue& first = (*closed["steps"]->array())[0];
    const JSValue& last = (*closed["steps"]->array())[1];
    EXPECT_EQ(first.compact(), twoSteps[0].compact());
    EXPECT_EQ(last["status"]->compact(), "\"cancelled\"");
    EXPECT_EQ(last["finishedAt"]->compact(), "\"2026-01-05T10:05:00.000Z\"");
    EXPECT_EQ(last["error"]->compact(), "\"The brief request was cancelled.\"");

    // An edited record keeps its edit through a checkpoint that lacks it.
    Operations g;
    g.save(S::record().setting("originalText", JSValue("Generated.")).setting("editedAt", JSValue(S::finished)));
    // This record has neither the original text nor the edit time, as one built before the edit
    // would. Both are carried over from the file, so a late checkpoint doesn't lose the user's
    // edit.
    g.timed.saveCheckpoint(JSValue(S::record().setting("warnings", testing::arrayOf({JSValue("w")}))), std::nullopt,
                           nullptr);
    const JSValue kept = savedRecord(g);
    EXPECT_EQ(*kept["originalText"]->string(), "Generated.");
    EXPECT_EQ(*kept["editedAt"]->string(), S::finished);

    // A guard that fails leaves the file and no temporary file.
    const std::string before = contents(g.file());
    // The guard is asked at least twice during a save, and a refusal on either call must have the
    // same effect. A brief stopped after the first check can therefore not place its file any
    // more.
    for (int failOn : {1, 2}) {
        int calls = 0;
        EXPECT_EQ(outcome([&] {
                      g.timed.saveCheckpoint(JSValue(S::record()), std::nullopt, [&] {
                          if (++calls == failOn) throw MeetingNotesError("The brief is no longer running.");
                      });
                  }),
                  "The brief is no longer running.");
        EXPECT_EQ(contents(g.file()), before);
        EXPECT_EQ(std::distance(fs::directory_iterator(g.notes()), fs::directory_iterator()), 1);
    }
    // No file exists for this identifier. A checkpoint updates a saved record and doesn't create
    // one.
    EXPECT_EQ(outcome([&] {
                  g.timed.saveCheckpoint(JSValue(S::record().setting("id", JSValue(earlierId))), std::nullopt, nullptr);
              }),
              MeetingNotesStore::genericFailure);
}

TEST(MeetingNotesCheckpoints, FileChangedByAnotherWriterIsReadAgain) {
    // The store keeps what it wrote last; a file rewritten since by another
    // writer must be read and checked again, not taken from that memory.
    Operations f;
    f.save(pendingPipelineSummary());
    // This write is what the store remembers. The save that follows goes past the store, and the
    // next checkpoint carries the first input again, so a store trusting its memory would write
    // "System." instead of the other writer's text.
    f.timed.saveCheckpoint(savedRecord(f), std::nullopt, nullptr);
    const JSValue other = JSValue::obj({{"system", JSValue("Other system.")}, {"prompt", JSValue("Other prompt.")}});
    f.save(pendingPipelineSummary().setting("input", other));
    f.timed.saveCheckpoint(JSValue(pendingPipelineSummary()), std::nullopt, nullptr);
    EXPECT_EQ(savedRecord(f)["input"]->compact(), other.compact());

    // A damaged file is refused even right after this store wrote it.
    f.timed.saveCheckpoint(savedRecord(f), std::nullopt, nullptr);
    const std::string written = contents(f.file());
    // The last three bytes are the line feed, the closing brace and the line break before it, so
    // the object is left open.
    writeFile(f.file(), written.substr(0, written.size() - 3));
    EXPECT_EQ(outcome([&] { f.timed.saveCheckpoint(JSValue(pendingPipelineSummary()), std::nullopt, nullptr); }),
              "The local meeting file contains invalid JSON.");

    // So is one of the very size it had, changed in place at its last byte
    // before the line feed.
    writeFile(f.file(), written);
    // Restores the memory by a successful write, so that the next change is again compared with a
    // file this store wrote itself.
    f.timed.saveCheckpoint(savedRecord(f), std::nullopt, nullptr);
    std::string changed = contents(f.file());
    ASSERT_EQ(changed.substr(changed.size() - 2), "}\n");
    // Replaces the closing brace by a bracket. The length is the same as before, so comparing
    // sizes wouldn't notice it; the content has to be looked at.
    changed[changed.size() - 2] = ']';
    writeFile(f.file(), changed);
    EXPECT_EQ(outcome([&] { f.timed.saveCheckpoint(JSValue(pendingPipelineSummary()), std::nullopt, nullptr); }),
              "The local meeting file contains invalid JSON.");
}

TEST(MeetingNotesCheckpoints, RefusedCheckpointLeavesTheSavedRecordWhole) {
    // Unchanged sources are taken over from the remembered record; a
    // checkpoint refused after that must not leave a record without them
    // for the next one.
    Operations f;
    f.save(pendingPipelineSummary());
    f.timed.saveCheckpoint(savedRecord(f), std::nullopt, nullptr);
    const std::string before = contents(f.file());
    // Copies the value out of a temporary record, which is gone at the end of the line.
    const JSValue sources = *savedRecord(f)["sources"];

    JSObject changedSources = *savedRecord(f).object();
    JSValue::Array list = *sources.array();
    list[1].object()->set("text", JSValue("Another passage."));
    changedSources.set("sources", JSValue(std::move(list)));
    JSObject otherModel = savedRecord(f).object()->setting("model", JSValue("qwen3-9b"));
    // The refusals are for a changed source text and for a changed model. Their messages aren't
    // fixed here, since the point is what the store does afterwards.
    for (const JSObject& refused : {changedSources, otherModel}) {
        EXPECT_NE(outcome([&] { f.timed.saveCheckpoint(JSValue(refused), std::nullopt, nullptr); }), "ok");
        EXPECT_EQ(contents(f.file()), before);
        const JSValue::Array step{JSValue(S::step("chunk-1", "extract", {}, {1}, "pending"))};
        // The record and its steps are passed separately, and the steps argument is what gets
        // saved. If the refused attempt had taken the sources out of the remembered record, this
        // write would lose them.
        f.timed.saveCheckpoint(savedRecord(f), step, nullptr);
        EXPECT_EQ(savedRecord(f)["sources"]->compact(), sources.compact());
        // The next takes the print of the unchanged sources from the text it
        // wrote; the file is still the record's print.
        f.timed.saveCheckpoint(savedRecord(f), std::nullopt, nullptr);
        EXPECT_EQ(contents(f.file()), savedRecord(f).pretty() + "\n");
        // Puts the file back to the state that was compared at the start, so the second refusal
        // begins from the same bytes as the first.
        f.save(pendingPipelineSummary());
        f.timed.saveCheckpoint(savedRecord(f), std::nullopt, nullptr);
    }
}

TEST(MeetingNotesCheckpoints, RememberedPrintsMatchAFreshStore) {
    // After its own checkpoint a store takes the saved steps over and the
    // prints of unchanged ones from the text it wrote: it must write what a
    // store reading the file afresh writes, and refuse what that one refuses.
    const JSValue::Array saved{JSValue(S::step("chunk-1", "extract", {}, {1})),
                               JSValue(S::step("chunk-2", "extract", {}, {2}, "pending"))};
    const JSObject base = pendingPipelineSummary(saved).setting("pipeline", S::pipelineOf(2, "extracting", 3, 1, 0));
    // Two completed chunks serve both the completed and the added steps: the third step is pending
    // and doesn't count.
    const JSObject twoDone = base.setting("pipeline", S::pipelineOf(2, "extracting", 3, 2, 0));
    JSValue::Array completed = saved;
    completed[1] = JSValue(S::step("chunk-2", "extract", {}, {2}));
    JSValue::Array added = completed;
    added.push_back(JSValue(S::step("chunk-3", "extract", {}, {3}, "pending")));
    JSValue::Array changedClosed = saved;
    // A closed step is final, even in a field such as its warnings. The pending one may be
    // completed, but its input, changed below, is just as fixed.
    changedClosed[0].object()->set("warnings", testing::arrayOf({JSValue("other")}));
    JSValue::Array changedPending = saved;
    changedPending[1].object()->set("input", JSValue::obj({{"system", JSValue("X")}, {"prompt", JSValue("Y")}}));
    const JSObject cancelled = base.setting("status", JSValue("cancelled"))
                                   .setting("updatedAt", JSValue("2026-01-05T10:05:00.000Z"))
                                   .setting("error", JSValue("The brief request was cancelled."));
    // A Codex attempt with a completed step may not switch its model.
    JSObject codex = base;
    // Schema 1 is used for this provider here, with one completed chunk. That step was produced by
    // the earlier model, so changing the model now would give the record a false origin.
    S::setProvider(codex, "codex-cli");
    codex.set("pipeline", S::pipelineOf(1, "extracting", 3, 1, 0));
    const JSObject switched =
        codex.setting("modelSelection", JSValue("provider-selected")).setting("model", JSValue("gpt-5"));
    const std::string invalid = "The saved summary pipeline is invalid or incomplete.";
    struct Case {
        const char* name;
        JSObject start;
        JSObject record;
        std::optional<JSValue::Array> steps;
        std::string expected;
    };
    const Case cases[] = {
        {"the same steps", base, base, saved, "ok"},
        {"no steps", base, base, std::nullopt, "ok"},
        {"the pending step completed", base, twoDone, completed, "ok"},
        {"a step added", base, twoDone, added, "ok"},
        {"closed by a cancel", base, cancelled, std::nullopt, "ok"},
        {"a closed step changed", base, base, changedClosed, invalid},
        {"the pending step's input changed", base, base, changedPending, invalid},
        {"another template", base, base.setting("templateVersion", JSValue(3)), std::nullopt, invalid},
        {"another model after a completed step", codex, switched, std::nullopt,
         "A saved brief's processing provenance cannot be changed."},
    };
    for (const Case& c : cases) {
        // This store writes the starting record itself and so has something to remember. The other
        // gets the same bytes as a plain file and must read them. Any difference afterwards comes
        // from the memory alone.
        Operations remembered;
        remembered.save(c.start);
        remembered.timed.saveCheckpoint(JSValue(c.start), std::nullopt, nullptr);
        const std::string before = contents(remembered.file());
        Operations fresh;
        fs::create_directories(fresh.notes());
        writeFile(fresh.file(), before);
        // Makes the same call on both stores and requires the same outcome, then returns it, so
        // the caller can compare it once with the expected one. This covers the refusals too,
        // where equal files alone would prove little.
        const auto both = [&](const JSObject& record, const std::optional<JSValue::Array>& steps) {
            const std::string first =
                outcome([&] { remembered.timed.saveCheckpoint(JSValue(record), steps, nullptr); });
            EXPECT_EQ(outcome([&] { fresh.timed.saveCheckpoint(JSValue(record), steps, nullptr); }), first) << c.name;
            return first;
        };
        EXPECT_EQ(both(c.record, c.steps), c.expected) << c.name;
        if (c.expected != "ok") {
            EXPECT_EQ(contents(remembered.file()), before) << c.name;
            continue;
        }
        EXPECT_EQ(contents(remembered.file()), contents(fresh.file())) << c.name;
        // Steps taken over skip their reference and metadata checks: what is
        // written is what the full check makes of it.
        EXPECT_EQ(contents(fresh.file()),
                  MeetingSummaryRecords::parseSummary(savedRecord(fresh), meetingId, summaryId).pretty() + "\n")
            << c.name;
        // And the next checkpoint of a running attempt reuses the prints of this one.
        if (*savedRecord(fresh)["status"]->string() != "pending") continue;
        EXPECT_EQ(both(*savedRecord(fresh).object(), std::nullopt), "ok") << c.name;
        EXPECT_EQ(contents(remembered.file()), contents(fresh.file())) << c.name;
    }
}

// An earlier failed local attempt and a retry of it with the same plan.
struct Retry : Operations {
    JSValue::Array earlierSteps{JSValue(S::step("chunk-1", "extract", {}, {1})),
                                JSValue(S::step("chunk-2", "extract", {}, {2}, "failed"))};
    Retry() {
        save(pendingPipelineSummary(earlierSteps)
                 .setting("status", JSValue("failed"))
                 .setting("pipeline", S::pipelineOf(2, "extracting", 3, 1, 0)),
             earlierId);
        save(pendingPipelineSummary().setting("retryOf", JSValue(earlierId)));
    }
    JSValue reusedStep(const std::string& from, const std::string& status) const {
        // The step has the same content as the earlier chunk-1, whatever status is asked for, and
        // adds where it came from. Passing another summary's identifier gives a step that looks
        // right but has the wrong origin.
        JSObject step = S::step("chunk-1", "extract", {}, {1}, status);
        step.set("reusedFrom", JSValue::obj({{"summaryId", JSValue(from)}, {"stepId", JSValue("chunk-1")}}));
        return JSValue(std::move(step));
    }
};

TEST(MeetingNotesCheckpoints, ReusedSteps) {
    {
        Retry f;
        JSObject next = *savedRecord(f).object();
        // A step is taken over in two checkpoints, first pending and then completed, as with a
        // step that is really run. The origin is checked when the step is new, and its output when
        // it is closed.
        f.timed.saveCheckpoint(JSValue(next), JSValue::Array{f.reusedStep(earlierId, "pending")}, nullptr);
        // Closing it: the output must be the earlier step's.
        next = *savedRecord(f).object();
        next.set("pipeline", S::pipelineOf(2, "extracting", 3, 1, 0, 1));
        f.timed.saveCheckpoint(JSValue(next), JSValue::Array{f.reusedStep(earlierId, "completed")}, nullptr);
        EXPECT_EQ(
            savedRecord(f)["pipeline"]->compact(),
            R"({"schemaVersion":2,"phase":"extracting","totalChunks":3,"completedChunks":1,"completedSynthesisSteps":0,"reusedSteps":1})");

        // A step already in the file is not checked again: the earlier file may be gone.
        fs::remove(f.file(earlierId));
        f.timed.saveCheckpoint(JSValue(*savedRecord(f).object()), std::nullopt, nullptr);
        JSValue::Array added = *savedRecord(f)["steps"]->array();
        added.push_back(JSValue(S::step("chunk-2", "extract", {}, {2}, "pending")));
        EXPECT_EQ(outcome([&] { f.timed.saveCheckpoint(JSValue(*savedRecord(f).object()), added, nullptr); }), "ok");
    }
    {
        // A closed output other than the earlier step's.
        Retry f;
        f.timed.saveCheckpoint(JSValue(*savedRecord(f).object()), JSValue::Array{f.reusedStep(earlierId, "pending")},
                               nullptr);
        JSObject next = *savedRecord(f).object();
        next.set("pipeline", S::pipelineOf(2, "extracting", 3, 1, 0, 1));
        JSValue changed = f.reusedStep(earlierId, "completed");
        // The origin is valid and the counts agree, so the differing warnings are the reason for
        // the refusal: a step said to be reused must match what it was taken from.
        changed.object()->set("warnings", testing::arrayOf({JSValue("other")}));
        EXPECT_EQ(outcome([&] { f.timed.saveCheckpoint(JSValue(next), JSValue::Array{changed}, nullptr); }),
                  "The saved summary pipeline is invalid or incomplete.");
    }
    {
        // The earlier step is not completed.
        Retry f;
        JSValue failedStep = f.reusedStep(earlierId, "pending");
        failedStep.object()->set("id", JSValue("chunk-1"));
        // Points to chunk-2, which the earlier attempt saved as failed, so there is no output to
        // take over.
        failedStep.object()->set("reusedFrom",
                                 JSValue::obj({{"summaryId", JSValue(earlierId)}, {"stepId", JSValue("chunk-2")}}));
        EXPECT_EQ(outcome([&] {
                      f.timed.saveCheckpoint(JSValue(*savedRecord(f).object()), JSValue::Array{failedStep}, nullptr);
                  }),
                  "The saved summary pipeline is invalid or incomplete.");
    }
    {
        // A step of a summary other than the retried one.
        Retry f;
        const std::string other = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
        // This attempt holds the same completed chunk-1 and would be just as good a source by
        // content. It is refused because the retry names the other one in retryOf.
        f.save(pendingPipelineSummary(f.earlierSteps)
                   .setting("status", JSValue("failed"))
                   .setting("pipeline", S::pipelineOf(2, "extracting", 3, 1, 0)),
               other);
        EXPECT_EQ(outcome([&] {
                      f.timed.saveCheckpoint(JSValue(*savedRecord(f).object()),
                                             JSValue::Array{f.reusedStep(other, "pending")}, nullptr);
                  }),
                  "The saved summary pipeline is invalid or incomplete.");
    }
}

TEST(MeetingNotesCheckpoints, ReusableSteps) {
    Retry f;
    const JSValue input = JSValue::obj({{"system", JSValue("System.")}, {"prompt", JSValue("Prompt.")}});
    const JSValue retry = savedRecord(f);
    // The earlier attempt has two steps, but the failed one isn't offered. A different input gives
    // an empty list below, since outputs made from other text don't fit.
    const JSValue::Array reusable = f.timed.reusablePipelineSteps(retry, input);
    ASSERT_EQ(reusable.size(), 1u);
    EXPECT_EQ(reusable[0].compact(), f.earlierSteps[0].compact());
    EXPECT_TRUE(f.timed.reusablePipelineSteps(retry, JSValue::obj({{"system", JSValue("S")}, {"prompt", JSValue("P")}}))
                    .empty());

    // Without a retried record or with schema 1 nothing is read.
    f.record();
    EXPECT_TRUE(
        f.timed.reusablePipelineSteps(JSValue(retry.object()->setting("retryOf", std::nullopt)), input).empty());
    EXPECT_TRUE(f.timed
                    .reusablePipelineSteps(
                        JSValue(retry.object()->setting("pipeline", S::pipelineOf(1, "extracting", 3, 0, 0))), input)
                    .empty());
    EXPECT_TRUE(f.calls.empty());
    f.files.hook = nullptr;
    fs::remove(f.file(earlierId));
    // A retried summary that can't be found is a failure and not an empty list, which would look
    // like an attempt with nothing to reuse.
    EXPECT_EQ(outcome([&] { f.timed.reusablePipelineSteps(retry, input); }), MeetingNotesStore::genericFailure);
}

TEST(MeetingNotesCheckpoints, CompletedFromCheckpoints) {
    // A local schema-2 retry whose every step was taken over.
    JSObject allReused = S::pipelineRecord(3);
    // Each step is marked as taken from the step with the same identifier in the earlier attempt.
    // Three chunks and one synthesis step make 4, the last count in the pipeline below.
    JSValue::Array steps = *allReused.get("steps")->array();
    for (JSValue& step : steps) {
        step.object()->set("reusedFrom", JSValue::obj({{"summaryId", JSValue(earlierId)}, {"stepId", *step["id"]}}));
    }
    allReused.set("steps", JSValue(std::move(steps)));
    allReused.set("retryOf", JSValue(earlierId));
    allReused.set("pipeline", S::pipelineOf(2, "completed", 3, 3, 1, 4));
    JSObject ownStep = allReused;
    JSValue::Array ownSteps = *ownStep.get("steps")->array();
    // One of the four steps loses its origin, so the reused count goes down to 3 to keep the
    // record consistent. One step of its own is enough to change the answer.
    ownSteps[1].object()->set("reusedFrom", std::nullopt);
    ownStep.set("steps", JSValue(std::move(ownSteps)));
    ownStep.set("pipeline", S::pipelineOf(2, "completed", 3, 3, 1, 3));
    struct Case {
        const char* name;
        JSObject saved;
        bool expected;
    };
    const std::vector<Case> cases{
        {"all steps reused", allReused, true},
        {"one step of its own", ownStep, false},
        {"not a retry", S::pipelineRecord(3), false},
        {"on device", S::pipelineRecord(3, "apple-foundation-models"), false},
        {"edited", allReused.setting("originalText", JSValue("x")).setting("editedAt", JSValue(S::finished)), false},
    };
    for (const Case& c : cases) {
        Operations f;
        const JSObject& saved = c.saved;
        f.save(saved);
        const JSValue record = MeetingSummaryRecords::parseSummary(JSValue(saved), meetingId, summaryId);
        // The record handed over is the parsed form of what was saved, so in the accepted case
        // both agree. With another text, checked below, the answer is false although its steps are
        // still all reused.
        EXPECT_EQ(f.timed.completedFromCheckpoints(record), c.expected) << c.name;
        if (c.expected) {
            EXPECT_FALSE(
                f.timed.completedFromCheckpoints(JSValue(record.object()->setting("text", JSValue("Other.")))));
        }
    }
}

class NotesTitles : public library_fixtures::LibraryTest {};

TEST_F(NotesTitles, SuggestedTitleOfATemplateThreeBriefReachesTheLibrary) {
    writeMeeting(meetingId);
    // The library is a member of the fixture, so the shared pointer gets a deleter that does
    // nothing. The default one would delete an object that wasn't allocated on its own.
    const std::shared_ptr<MeetingLibraryStore> library(&store, [](MeetingLibraryStore*) {});
    MeetingNotesStore notes(
        rootText, files, revisions, library, [this] { return clock; }, [] { return std::string("t"); });
    // Taken from the library before the title changes. The brief gets this snapshot and transcript
    // hash, so it describes the meeting as it stands and the title can be applied.
    const JSObject source = store.titleSource(meetingId);

    JSObject summary = S::record();
    summary.set("meetingId", JSValue(meetingId));
    summary.set("templateVersion", JSValue(3));
    summary.set("suggestedTitle", JSValue("Budget review"));
    summary.set("titleSnapshot", *source.get("titleSnapshot"));
    summary.set("transcriptSha256", *source.get("transcriptSha256"));
    fs::create_directory(meeting(meetingId) / "notes");
    writeFile(meeting(meetingId) / "notes" / (summaryId + ".json"),
              MeetingSummaryRecords::parseSummary(JSValue(summary), meetingId, summaryId).pretty() + "\n");

    EXPECT_EQ(notes.applySavedTitle(meetingId, summaryId).compact(), R"({"status":"applied","title":"Budget review"})");
    // The manifest is read from disk, so the reported status is backed by a title that was really
    // saved.
    EXPECT_EQ(*manifestOnDisk(meetingId)["title"]->string(), "Budget review");
}

}  // namespace notes_store_tests
}  // namespace orvane
