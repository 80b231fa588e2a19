#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Briefs/MeetingNotesStore.hpp"
#include "CoreDomain/Briefs/SummaryRecordFixtures.hpp"
#include "CoreDomain/CoreFileError.hpp"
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
    static MeetingNotesStore::ReadResult readJSON(const MeetingNotesStore& store, const std::string& path, std::int64_t limit) {
        return store.readJSON(path, limit);
    }
    static void createNew(const MeetingNotesStore& store, const std::string& path, const JSValue& record) {
        store.createNew(path, record);
    }
    static void writeAtomic(const MeetingNotesStore& store, const std::string& path, const JSValue& record,
                            const std::function<void()>& requireActive) {
        store.writeAtomic(path, record, requireActive);
    }
    static void locked(MeetingNotesStore& store, const std::function<void()>& body) { store.locked(body); }
};

namespace notes_store_tests {

namespace fs = std::filesystem;
using Access = MeetingNotesStoreAccess;

const std::string meetingId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The message of a refusal, "file:<code>" for a port failure, or "ok".
std::string outcome(const std::function<void()>& work) {
    try {
        work();
        return "ok";
    } catch (const CoreRPCFailure& failure) {
        return failure.message();
    } catch (const CoreFileError& error) {
        for (auto [code, name] : {std::pair{CoreFileError::notFound, "notFound"}, std::pair{CoreFileError::exists, "exists"},
                                  std::pair{CoreFileError::denied, "denied"}, std::pair{CoreFileError::noSpace, "noSpace"},
                                  std::pair{CoreFileError::readOnly, "readOnly"}}) {
            if (error == CoreFileError(code)) return std::string("file:") + name;
        }
        return "file:other";
    }
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

struct Fixture {
    test::TempFolder root{"orvane-notes"};
    test::DelegatingFileSystem files;
    std::vector<std::string> calls;
    MeetingNotesStore store{root.path().string(), files, nullptr, nullptr, [] { return std::int64_t{1'700'000'000'000}; },
                            [] { return std::string("tmpid"); }};

    Fixture() { fs::create_directory(root / meetingId); }
    fs::path notes() const { return root / meetingId / "notes"; }
    std::string notesPath() const { return notes().string(); }
    void record() {
        files.hook = [this](const std::string& operation, const std::string& target) { calls.push_back(operation + " " + target); };
    }
};

TEST(MeetingNotesStore, MeetingAndNotesPaths) {
    Fixture f;
    EXPECT_EQ(Access::meetingDirectory(f.store, meetingId), (f.root / meetingId).string());

    const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    fs::create_directory(f.root / upper);
    EXPECT_EQ(outcome([&] { Access::meetingDirectory(f.store, upper); }), "ok");

    const std::string linked = "16fd2706-8baf-433b-82eb-8c7fada847da";
    fs::create_directory_symlink(f.root / meetingId, f.root / linked);
    EXPECT_EQ(outcome([&] { Access::meetingDirectory(f.store, linked); }), "Choose a recording inside the Orvane library.");

    const std::string plainFile = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    writeFile(f.root / plainFile, "x");
    EXPECT_EQ(outcome([&] { Access::meetingDirectory(f.store, plainFile); }), "Choose a recording inside the Orvane library.");
    EXPECT_EQ(outcome([&] { Access::meetingDirectory(f.store, "../" + meetingId.substr(3)); }),
              "Invalid recording or summary identifier.");
    EXPECT_EQ(outcome([&] { Access::meetingDirectory(f.store, "6ba7b810-9dad-11d1-80b4-00c04fd430c8"); }), "file:notFound");

    // Without `create` nothing is made and the missing folder reads as notFound.
    EXPECT_EQ(outcome([&] { Access::notesDirectory(f.store, meetingId, false); }), "file:notFound");
    EXPECT_FALSE(fs::exists(f.notes()));
    EXPECT_EQ(Access::notesDirectory(f.store, meetingId, true), f.notesPath());
    struct stat status {};
    ASSERT_EQ(::stat(f.notes().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(outcome([&] { Access::notesDirectory(f.store, meetingId, false); }), "ok");

    // The meeting folder is synced after the notes folder, also when it existed.
    f.record();
    Access::notesDirectory(f.store, meetingId, true);
    const std::string meetingPath = (f.root / meetingId).string();
    const auto at = [&](const std::string& call) { return std::find(f.calls.begin(), f.calls.end(), call) - f.calls.begin(); };
    EXPECT_LT(at("createDirectory " + f.notesPath()), at("openRead " + meetingPath));
    ASSERT_LT(static_cast<std::size_t>(at("openRead " + meetingPath)), f.calls.size());
    EXPECT_EQ(f.calls[static_cast<std::size_t>(at("openRead " + meetingPath)) + 1].rfind("sync ", 0), 0u);

    // A "notes" entry that is a link to a real folder.
    Fixture g;
    fs::create_directory(g.root / "elsewhere");
    fs::create_directory_symlink(g.root / "elsewhere", g.notes());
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
    EXPECT_EQ(outcome([&] { Access::readJSON(f.store, path, MeetingNotesStore::maximumFileBytes); }), "ok");
    writeFile(path, "\"" + std::string(MeetingNotesStore::maximumFileBytes - 1, 'x') + "\"");
    EXPECT_EQ(outcome([&] { Access::readJSON(f.store, path, MeetingNotesStore::maximumFileBytes); }), limitMessage);

    writeFile(path, "\xEF\xBB\xBF{\"a\":1}");
    const MeetingNotesStore::ReadResult read = Access::readJSON(f.store, path, 100);
    EXPECT_EQ(read.value.compact(), "{\"a\":1}");
    EXPECT_EQ(read.raw, "{\"a\":1}");

    writeFile(path, "{\"a\":");
    EXPECT_EQ(outcome([&] { Access::readJSON(f.store, path, 100); }), "The local meeting file contains invalid JSON.");
    EXPECT_EQ(outcome([&] { Access::readJSON(f.store, f.notesPath(), 100); }), limitMessage);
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
    f.files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "openRead" && target == path) fs::rename(other, path);
    };
    EXPECT_EQ(outcome([&] { Access::readJSON(f.store, path, 100); }), "The local meeting file is invalid or too large.");

    // Grown while it is read.
    writeFile(path, "{\"a\":1}");
    f.files.hook = [&](const std::string& operation, const std::string&) {
        if (operation == "read") {
            std::ofstream out(path, std::ios::binary | std::ios::app);
            out << "   ";
        }
    };
    EXPECT_EQ(outcome([&] { Access::readJSON(f.store, path, 100); }), "The local meeting file changed while being read.");
}

TEST(MeetingNotesStore, Writes) {
    Fixture f;
    fs::create_directory(f.notes());
    const std::string path = (f.notes() / "s.json").string();
    const JSValue record = JSValue::obj({{"b", JSValue(1)}, {"a", JSValue(JSValue::Array{JSValue("x")})}});

    f.record();
    Access::createNew(f.store, path, record);
    EXPECT_EQ(contents(path), "{\n  \"b\": 1,\n  \"a\": [\n    \"x\"\n  ]\n}\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // The file is synced before it is closed, then its folder is synced.
    std::vector<std::string> kinds;
    for (const std::string& call : f.calls) kinds.push_back(call.substr(0, call.find(' ')));
    EXPECT_EQ(kinds, (std::vector<std::string>{"createExclusive", "write", "sync", "close", "openRead", "sync", "close"}));
    EXPECT_EQ(f.calls[4], "openRead " + f.notesPath());

    // An existing file is never overwritten by a creation.
    EXPECT_EQ(outcome([&] { Access::createNew(f.store, path, JSValue("other")); }), "file:exists");
    EXPECT_EQ(contents(path), "{\n  \"b\": 1,\n  \"a\": [\n    \"x\"\n  ]\n}\n");

    // Replacement through a temporary file and a rename, then the folder sync.
    f.calls.clear();
    Access::writeAtomic(f.store, path, JSValue("new"), nullptr);
    EXPECT_EQ(contents(path), "\"new\"\n");
    EXPECT_EQ(f.calls.front(), "createExclusive " + path + ".tmpid.tmp");
    const auto rename = std::find(f.calls.begin(), f.calls.end(), "rename " + path);
    ASSERT_NE(rename, f.calls.end());
    EXPECT_EQ(*(rename + 1), "openRead " + f.notesPath());
    EXPECT_EQ((rename + 2)->substr(0, 5), "sync ");

    // A failing guard leaves the target and no temporary file.
    EXPECT_EQ(outcome([&] {
                  Access::writeAtomic(f.store, path, JSValue("guarded"), [] { throw MeetingNotesError("Not active."); });
              }),
              "Not active.");
    EXPECT_EQ(contents(path), "\"new\"\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(f.notes()), fs::directory_iterator()), 1);

    // A failing rename or write cleans up the same way.
    for (const char* failing : {"rename", "write", "sync"}) {
        f.files.hook = [&](const std::string& operation, const std::string&) {
            if (operation == failing) throw CoreFileError(CoreFileError::noSpace);
        };
        EXPECT_EQ(outcome([&] { Access::writeAtomic(f.store, path, JSValue("lost"), nullptr); }), "file:noSpace") << failing;
        EXPECT_EQ(contents(path), "\"new\"\n") << failing;
        EXPECT_EQ(std::distance(fs::directory_iterator(f.notes()), fs::directory_iterator()), 1) << failing;
    }
    f.files.hook = nullptr;

    // A record whose print fills the limit without the line feed is refused
    // before anything is created.
    const std::string fresh = (f.notes() / "t.json").string();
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
    for (auto code : {CoreFileError::readOnly, CoreFileError::noSpace, CoreFileError::denied}) {
        try {
            Access::locked(f.store, [code] { throw CoreFileError(code); });
            ADD_FAILURE() << "no failure";
        } catch (const MeetingNotesError& error) {
            EXPECT_EQ(error.message(), MeetingNotesStore::genericFailure);
            EXPECT_EQ(error.rpcCode(), -32000);
        }
    }
    EXPECT_EQ(outcome([&] { Access::locked(f.store, [] { throw std::runtime_error("internal"); }); }),
              MeetingNotesStore::genericFailure);
    EXPECT_EQ(outcome([&] { Access::locked(f.store, [] { throw MeetingNotesError("Only finished summaries can be edited."); }); }),
              "Only finished summaries can be edited.");
    // The lock is released after a failure.
    EXPECT_EQ(outcome([&] { Access::locked(f.store, [] {}); }), "ok");
}

// --- Record operations ---

namespace S = orvane::testing::summaries;

const std::string summaryId = S::summaryId;

// A pending record as the generation service hands it over.
JSObject pendingSummary() {
    JSObject value = S::record();
    value.set("status", JSValue("pending"));
    value.set("text", JSValue(""));
    value.set("extraction", std::nullopt);
    value.set("finishReason", std::nullopt);
    return value;
}

JSObject pendingPipelineSummary(JSValue::Array steps = {}) {
    JSObject value = pendingSummary();
    value.set("pipeline", S::pipelineOf(2, "extracting", 3, 0, 0));
    value.set("steps", JSValue(std::move(steps)));
    return value;
}

struct Operations : Fixture {
    std::int64_t clock = 1'800'000'000'000;
    MeetingNotesStore timed{root.path().string(), files, nullptr, nullptr, [this] { return clock += 1000; },
                            [] { return std::string("tmpid"); }};

    fs::path file(const std::string& id = summaryId) const { return notes() / (id + ".json"); }
    // A record written as a saved file, normalized first.
    void save(const JSObject& value, const std::string& id = summaryId) {
        fs::create_directories(notes());
        JSObject named = value;
        named.set("id", JSValue(id));
        writeFile(file(id), MeetingSummaryRecords::parseSummary(JSValue(named), meetingId, id).pretty() + "\n");
    }
};

TEST(MeetingNotesOperations, CreateNeverOverwrites) {
    Operations f;
    f.timed.create(JSValue(pendingSummary()), "System.", "Prompt.");
    const std::string first = contents(f.file());
    EXPECT_NE(first.find("\"prompt\": \"Prompt.\""), std::string::npos);
    EXPECT_EQ(outcome([&] { f.timed.create(JSValue(pendingSummary()), "Other.", "Other."); }), MeetingNotesStore::genericFailure);
    EXPECT_EQ(contents(f.file()), first);
    EXPECT_EQ(outcome([&] { f.timed.create(JSValue(pendingSummary().setting("id", JSValue("x"))), "S", "P"); }),
              "Invalid recording or summary identifier.");
}

TEST(MeetingNotesOperations, ResumeUnsent) {
    const std::string resumeMessage =
        "The saved brief attempt cannot be resumed because its input, provider, or saved progress changed. Review it and "
        "generate a new brief. No transcript was sent.";
    struct Case {
        const char* name;
        std::function<JSObject()> existing;
        std::string expected;
    };
    const JSValue pendingStep = JSValue(S::step("chunk-1", "extract", {}, {1}, "pending"));
    const JSValue completedStep = JSValue(S::step("chunk-1", "extract", {}, {1}));
    const std::vector<Case> cases{
        {"one pending step", [&] { return pendingPipelineSummary({pendingStep}); }, "ok"},
        {"another title", [&] { return pendingPipelineSummary({pendingStep}).setting("meetingTitle", JSValue("Other")); },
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
             return pendingPipelineSummary({completedStep, JSValue(S::step("chunk-2", "extract", {}, {2}, "pending"))})
                 .setting("pipeline", S::pipelineOf(2, "extracting", 3, 1, 0));
         },
         resumeMessage},
        {"one completed step",
         [&] { return pendingPipelineSummary({completedStep}).setting("pipeline", S::pipelineOf(2, "extracting", 3, 1, 0)); },
         resumeMessage},
        {"an error", [&] { return pendingPipelineSummary({pendingStep}).setting("error", JSValue("x")); }, resumeMessage},
    };
    for (const Case& c : cases) {
        Operations f;
        f.save(c.existing());
        const std::string before = contents(f.file());
        JSValue result;
        const JSObject fresh = pendingPipelineSummary()
                                   .setting("createdAt", JSValue("2026-02-01T00:00:00.000Z"))
                                   .setting("updatedAt", JSValue("2026-02-01T00:00:01.000Z"));
        EXPECT_EQ(outcome([&] { result = f.timed.createOrResumeUnsent(JSValue(fresh), "System.", "Prompt."); }), c.expected)
            << c.name;
        if (c.expected != "ok") {
            EXPECT_EQ(contents(f.file()), before) << c.name;
            continue;
        }
        const JSValue saved = JSValue::parse(contents(f.file()));
        EXPECT_EQ(saved["createdAt"]->compact(), "\"" + S::started + "\"");
        EXPECT_EQ(saved["updatedAt"]->compact(), "\"2026-02-01T00:00:01.000Z\"");
        EXPECT_EQ(saved["steps"]->compact(), "[]");
        EXPECT_EQ(result["createdAt"]->compact(), saved["createdAt"]->compact());
        EXPECT_EQ(result["input"], nullptr);
    }
    Operations f;
    EXPECT_EQ(outcome([&] { f.timed.createOrResumeUnsent(JSValue(pendingSummary().setting("text", JSValue("x"))), "S", "P"); }),
              "Only an unsent pending brief can be resumed.");
    EXPECT_EQ(outcome([&] { f.timed.createOrResumeUnsent(JSValue(S::record()), "S", "P"); }),
              "Only an unsent pending brief can be resumed.");
}

TEST(MeetingNotesOperations, RecoveryOfInterruptedAttempts) {
    Operations f;
    f.save(pendingPipelineSummary({JSValue(S::step("chunk-1", "extract", {}, {1}, "pending"))}));
    const std::string pending = contents(f.file());

    const JSValue unread = f.timed.readSavedSummary(meetingId, summaryId);
    EXPECT_EQ(unread["status"]->compact(), "\"pending\"");
    EXPECT_EQ(f.timed.getSummary(meetingId, summaryId, {summaryId})["status"]->compact(), "\"pending\"");
    EXPECT_EQ(contents(f.file()), pending);
    EXPECT_EQ(f.timed.listSummaries(meetingId, {}, false).front()["status"]->compact(), "\"pending\"");
    EXPECT_EQ(contents(f.file()), pending);

    // A failing recovery write keeps the pending file.
    f.files.hook = [](const std::string& operation, const std::string&) {
        if (operation == "rename") throw CoreFileError(CoreFileError::readOnly);
    };
    EXPECT_EQ(outcome([&] { f.timed.getSummary(meetingId, summaryId, {}); }),
              "An interrupted summary was found, but its recovery status could not be saved. Check storage permissions and "
              "free space, then reload notes. Existing files were kept.");
    EXPECT_EQ(outcome([&] { f.timed.listSummaries(meetingId, {}, true); }),
              "An interrupted summary was found, but its recovery status could not be saved. Check storage permissions and "
              "free space, then reload notes. Existing files were kept.");
    EXPECT_EQ(contents(f.file()), pending);
    f.files.hook = nullptr;

    const JSValue recovered = f.timed.getSummary(meetingId, summaryId, {"6ba7b810-9dad-11d1-80b4-00c04fd430c8"});
    EXPECT_EQ(recovered["status"]->compact(), "\"failed\"");
    EXPECT_EQ(*recovered["error"]->string(), MeetingNotesStore::interruptedMessage);
    const JSValue saved = JSValue::parse(contents(f.file()));
    const JSValue& step = (*saved["steps"]->array())[0];
    EXPECT_EQ(step["status"]->compact(), "\"failed\"");
    EXPECT_EQ(step["finishedAt"]->compact(), saved["updatedAt"]->compact());
    EXPECT_EQ(*step["error"]->string(), MeetingNotesStore::interruptedMessage);
}

TEST(MeetingNotesOperations, ReadsAndListings) {
    Operations f;
    EXPECT_EQ(f.timed.listSummaries(meetingId, {}, true).size(), 0u);
    EXPECT_EQ(f.timed.getSummaryIfSaved(meetingId, summaryId, {}), std::nullopt);
    EXPECT_FALSE(fs::exists(f.notes()));
    EXPECT_EQ(outcome([&] { f.timed.getSummaryIfSaved("meeting", summaryId, {}); }), "Invalid recording or summary identifier.");
    EXPECT_EQ(outcome([&] { f.timed.getSummary(meetingId, summaryId, {}); }), MeetingNotesStore::genericFailure);

    const std::string older = "16fd2706-8baf-433b-82eb-8c7fada847da";
    const std::string upper = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
    const std::string sameTime = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
    f.save(S::record().setting("createdAt", JSValue("2026-01-01T00:00:00.000Z")), older);
    f.save(S::record(), summaryId);
    f.save(S::record(), sameTime);
    f.save(S::record().setting("createdAt", JSValue("2026-03-01T00:00:00.000Z")), upper);
    writeFile(f.notes() / "a3bb189e-8bf9-3888-9912-ace4e6543002.json", "{ damaged");
    writeFile(f.notes() / "notes.json", "{}");
    EXPECT_EQ(f.timed.getSummaryIfSaved(meetingId, "a3bb189e-8bf9-3888-9912-ace4e6543003", {}), std::nullopt);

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

TEST(MeetingNotesOperations, Edits) {
    Operations f;
    f.save(S::record());
    const auto request = [](JSValue text) {
        return JSValue::obj({{"meetingId", JSValue(meetingId)}, {"summaryId", JSValue(summaryId)}, {"text", std::move(text)}});
    };
    f.timed.edit(request(JSValue("First edit.")));
    const JSValue second = f.timed.edit(request(JSValue("Second edit.")));
    EXPECT_EQ(second["originalText"], nullptr);
    const JSValue saved = JSValue::parse(contents(f.file()));
    EXPECT_EQ(*saved["originalText"]->string(), "The brief.");
    EXPECT_EQ(*saved["text"]->string(), "Second edit.");
    EXPECT_EQ(saved["editedAt"]->compact(), saved["updatedAt"]->compact());
    EXPECT_EQ(outcome([&] { f.timed.edit(request(JSValue(std::string(524289, 'x')))); }), "Summary text is too large or invalid.");
    EXPECT_EQ(outcome([&] { f.timed.edit(request(JSValue(std::string(524288, 'x')))); }), "ok");
    EXPECT_EQ(outcome([&] { f.timed.edit(JSValue("x")); }), "Invalid meeting notes request.");

    Operations g;
    g.save(pendingSummary());
    EXPECT_EQ(outcome([&] { g.timed.edit(request(JSValue("x"))); }), "Only finished summaries can be edited.");
}

TEST(MeetingNotesOperations, SavedTitleOfAnOlderTemplateIsPreserved) {
    // No library is given: a call to it would fail the test.
    Operations f;
    f.save(S::record().setting("suggestedTitle", JSValue("Roadmap")));
    EXPECT_EQ(f.timed.applySavedTitle(meetingId, summaryId).compact(), R"({"status":"preserved"})");
}

class NotesTitles : public library_fixtures::LibraryTest {};

TEST_F(NotesTitles, SuggestedTitleOfATemplateThreeBriefReachesTheLibrary) {
    writeMeeting(meetingId);
    const std::shared_ptr<MeetingLibraryStore> library(&store, [](MeetingLibraryStore*) {});
    MeetingNotesStore notes(rootText, files, revisions, library, [this] { return clock; }, [] { return std::string("t"); });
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
    EXPECT_EQ(*manifestOnDisk(meetingId)["title"]->string(), "Budget review");
}

}  // namespace notes_store_tests
}  // namespace orvane
