/*
 * Checks a job store against real files on disk, comparing what a call returns or throws with the
 * bytes it leaves in the jobs file. Tests either let the store write that file or plant a text
 * built by the fixture, then run operations and read the file back. A refused change has to leave
 * the file untouched, so many tests keep its text or stat data from before and compare afterwards.
 * Changes need the lease, which StoreFixture takes on construction; tests about a missing lease
 * use the plain folder fixture or a second store. Failures are compared by message, with an empty
 * text standing for success.
 */
#include "CoreDomain/Jobs/AnalysisJobStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "CoreDomain/Jobs/AnalysisJobDomain.hpp"
#include "CoreDomain/Jobs/JobFixtures.hpp"
#include "CoreDomain/Jobs/JobFolderFixture.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::failureOf;
using test::JobFolderFixture;
using test::kLease;
using test::kStorage;
using test::uuid;
using test::with;

// Holds the lease from construction on, so a refusal seen through this fixture comes from the rule
// under test and not from a missing lease.
struct StoreFixture : JobFolderFixture {
    StoreFixture() { acquire(); }
    fs::path jobsFile() { return store->path(); }
    // A job of this library.
    JSValue job(unsigned n, const std::string& state = "completed") {
        // The library id is replaced because the store refuses jobs of any other library; the bare
        // test::job(1) serves below as exactly such a foreign job.
        return with(test::job(n, state), "libraryId", JSValue(folder().libraryId()));
    }
    // Builds the file as the store would write it: compact JSON, keys in this order, one newline
    // at the end. Without titleJobs the key is left out altogether, which differs from an empty
    // list. A non-empty extraKey adds a top-level member that the format does not know.
    std::string fileText(const std::vector<JSValue>& jobs, std::optional<std::vector<JSValue>> titleJobs = std::nullopt,
                         const std::string& extraKey = "") {
        JSObject object{
            {"schemaVersion", JSValue(1)}, {"libraryId", JSValue(folder().libraryId())}, {"jobs", JSValue(jobs)}};
        if (titleJobs) object.set("titleJobs", JSValue(*titleJobs));
        if (!extraKey.empty()) object.set(extraKey, JSValue(1));
        return JSValue(object).compact() + "\n";
    }
    void putJobs(const std::string& text) { put(jobsFile(), text); }
    struct stat fileState() {
        struct stat info {};
        ::stat(jobsFile().c_str(), &info);
        return info;
    }
};

// Tells whether the file was left alone, which is stricter than comparing its text. Replacing it
// with a new file of the same bytes changes the inode, and rewriting it in place moves the
// modification time, so a needless write of equal content shows up too.
bool sameState(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_size == b.st_size;
}

// Every store operation, each failing or not.
std::vector<std::pair<const char*, std::function<void(AnalysisJobStore&)>>> everyOperation(const JSValue& newJob) {
    // The arguments are valid in themselves, so any failure comes from the state of the file or
    // the lease. The ids need not exist: a caller expects the storage or lease message even where
    // a lookup would find nothing.
    return {
        {"read",
         [](AnalysisJobStore& s) {
             // read() is called here with the folder's lock held, while the other entries call
             // their operation without taking it.
             MutexLock g(s.folder().lock);
             s.read();
         }},
        {"get", [](AnalysisJobStore& s) { s.get(uuid(1)); }},
        {"create", [newJob](AnalysisJobStore& s) { s.create(newJob); }},
        {"update", [](AnalysisJobStore& s) { s.update(uuid(1), [](const JSValue& j) { return j; }); }},
        {"createTitleEnrollment", [](AnalysisJobStore& s) { s.createTitleEnrollment(uuid(77, 'b')); }},
        {"createManualTitleJob",
         [](AnalysisJobStore& s) { s.createManualTitleJob(uuid(77, 'b'), test::titleSnapshot(), test::kDigest); }},
        {"updateTitleJob",
         [](AnalysisJobStore& s) { s.updateTitleJob(uuid(1, 'c'), [](const JSValue& j) { return j; }); }},
    };
}

TEST(AnalysisJobStore, MissingFoldersOrFileReadAsNothing) {
    // First with no folders at all, then with empty ones. Neither round takes the lease, as this
    // is the plain fixture and not StoreFixture.
    for (bool folders : {false, true}) {
        JobFolderFixture fixture;
        if (folders) fixture.folder().ensureDirectories();
        // The lock stays held through get and update as well, which other tests call without it,
        // so both ways of calling have to work.
        MutexLock guard(fixture.store->folder().lock);
        EXPECT_FALSE(fixture.store->read());
        EXPECT_FALSE(fixture.store->get(uuid(1)));
        // The update fails differently in the two rounds: with no folders it is a storage failure,
        // and with folders in place the missing lease is what stops it. Neither round gets as far
        // as reporting that job 1 does not exist.
        EXPECT_EQ(failureOf([&] { fixture.store->update(uuid(1), [](const JSValue& j) { return j; }); }),
                  folders ? kLease : kStorage)
            << "without the lease a change never starts";
    }
    StoreFixture fixture;
    // With the lease held the change does start, and now the absent job is the reason for the
    // failure. Jobs and title jobs have separate messages for this.
    EXPECT_EQ(failureOf([&] { fixture.store->update(uuid(1), [](const JSValue& j) { return j; }); }),
              AnalysisJobStore::notFoundMessage);
    EXPECT_EQ(failureOf([&] { fixture.store->updateTitleJob(uuid(1), [](const JSValue& j) { return j; }); }),
              AnalysisJobStore::titleNotFoundMessage);
}

TEST(AnalysisJobStore, AnInvalidFileFailsEveryOperationAndStaysAsItWas) {
    // The text is made by a function because it needs the library id of the fixture, and a new
    // fixture is built for each case.
    struct Case {
        const char* name;
        std::function<std::string(StoreFixture&)> text;
    };
    const std::vector<Case> cases{
        {"an unknown top-level key", [](StoreFixture& f) { return f.fileText({f.job(1)}, std::nullopt, "extra"); }},
        {"schema version 2",
         [](StoreFixture& f) {
             std::string text = f.fileText({f.job(1)});
             // 17 is the length of the replaced text: 15 characters for the quoted key, then the
             // colon and the digit. The rest of the file stays valid, so the version alone is
             // wrong.
             text.replace(text.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
             return text;
         }},
        {"another library id",
         [](StoreFixture&) {
             return JSValue::obj({{"schemaVersion", JSValue(1)},
                                  {"libraryId", JSValue(std::string(64, 'f'))},
                                  {"jobs", JSValue(JSValue::Array{})}})
                        .compact() +
                    "\n";
         }},
        {"a job of another library", [](StoreFixture& f) { return f.fileText({test::job(1)}); }},
        {"5,001 jobs", [](StoreFixture& f) { return f.fileText(std::vector<JSValue>(5001, f.job(1))); }},
        {"two jobs with one id",
         [](StoreFixture& f) {
             return f.fileText({f.job(1), f.job(1)});
         }},
        {"two processing title jobs of one meeting",
         [](StoreFixture& f) {
             // Title job n has the id uuid(n, 'c'), so these two differ in id and clash only
             // through the meeting given to the second one.
             return f.fileText(
                 {}, std::vector<JSValue>{test::titleJob(1, "processing"),
                                          with(test::titleJob(2, "processing"), "meetingId", JSValue(uuid(1, 'b')))});
         }},
        {"two title jobs with one id",
         [](StoreFixture& f) {
             return f.fileText({}, std::vector<JSValue>{test::titleJob(1), test::titleJob(1)});
         }},
        {"an invalid job", [](StoreFixture& f) { return f.fileText({with(f.job(1), "origin", JSValue("Manual"))}); }},
        {"not JSON", [](StoreFixture&) { return std::string("{\"schemaVersion\":1\n"); }},
    };
    for (const Case& c : cases) {
        StoreFixture fixture;
        const std::string text = c.text(fixture);
        fixture.putJobs(text);
        // The operations run one after another on the same file, so one that repaired or replaced
        // it would be caught by the next. The init-capture gives run a name of its own, since some
        // compilers refuse to capture a structured binding directly.
        for (const auto& [operation, run] : everyOperation(fixture.job(9)))
            EXPECT_EQ(failureOf([&, &run = run] { run(*fixture.store); }), kStorage) << c.name << ", " << operation;
        // Compared as bytes, so even a reformatted file with the same meaning would fail.
        EXPECT_EQ(test::settingsFileText(fixture.jobsFile()), text) << c.name;
    }
}

TEST(AnalysisJobStore, CreatingJobs) {
    StoreFixture fixture;
    const JSValue first = fixture.job(1, "recording");
    // create returns the stored job and a flag that is true when the job was added and false when
    // an existing one was handed back.
    auto [created, isNew] = fixture.store->create(first);
    EXPECT_TRUE(isNew);
    // What comes back is the parsed form of the job, not simply the value passed in; the expected
    // file text below is built from it for that reason.
    EXPECT_EQ(created, AnalysisJobDomain::parseJob(first));
    const std::string written = test::settingsFileText(fixture.jobsFile());
    EXPECT_EQ(written, R"({"schemaVersion":1,"libraryId":")" + fixture.folder().libraryId() + R"(","jobs":[)" +
                           created.compact() + "]}\n")
        << "no title-job list until a title job is written";
    const struct stat before = fixture.fileState();

    // With returnsStored the call succeeds but adds nothing. The third case shows that the id is
    // not the only key: the same enrollment under uuid(2) gives back the job stored as uuid(1).
    struct Case {
        const char* name;
        JSValue job;
        std::string message;
        bool returnsStored;
    };
    const std::vector<Case> cases{
        {"the identical job", first, "", true},
        {"the same id with another field", with(first, "updatedAt", JSValue(test::at(11))),
         AnalysisJobStore::idInUseMessage, false},
        {"another id for the same automatic enrollment", with(first, "id", JSValue(uuid(2))), "", true},
        {"another library", with(first, "libraryId", JSValue(std::string(64, 'e'))),
         AnalysisJobStore::otherLibraryMessage, false},
        {"an invalid job", with(first, "origin", JSValue("Manual")), AnalysisJobDomain::jobInvalidMessage, false},
    };
    for (const Case& c : cases) {
        // Declared outside the lambda so that it can be checked after the call. When create throws
        // it keeps its default value, and those cases never look at it.
        std::pair<JSValue, bool> result;
        EXPECT_EQ(failureOf([&] { result = fixture.store->create(c.job); }), c.message) << c.name;
        if (c.returnsStored) {
            EXPECT_FALSE(result.second) << c.name;
            EXPECT_EQ(result.first, created) << c.name;
        }
        EXPECT_TRUE(sameState(fixture.fileState(), before)) << c.name << ": nothing is written";
    }
    // A manual job under a new id is added, in contrast to the repeated automatic enrollment
    // above, which was answered with the stored job.
    EXPECT_TRUE(fixture.store->create(with(fixture.job(3, "recording"), "origin", JSValue("manual"))).second);
    EXPECT_EQ(*fixture.store->get(uuid(3))->operator[]("origin")->string(), "manual");
}

TEST(AnalysisJobStore, TheQueueHoldsFiveThousandJobs) {
    StoreFixture fixture;
    std::vector<JSValue> jobs;
    // These jobs are completed, yet they still count towards the limit. Title jobs behave
    // differently: there a finished one gives way to a new one.
    for (unsigned n = 1; n <= 5000; ++n) jobs.push_back(fixture.job(n));
    const std::string text = fixture.fileText(jobs);
    fixture.putJobs(text);
    // The message about the full queue, and not the storage failure, shows that a file of exactly
    // 5,000 jobs still reads as valid; the 5,001st is what is refused.
    EXPECT_EQ(failureOf([&] { fixture.store->create(fixture.job(5001, "recording")); }),
              AnalysisJobStore::queueFullMessage);
    EXPECT_EQ(test::settingsFileText(fixture.jobsFile()), text);
}

TEST(AnalysisJobStore, TitleJobsMakeRoomByEvictingTheOldestFinishedOne) {
    StoreFixture fixture;
    // Title jobs 1..5000, the finished ones updated at 30 s except 4 and 7 at 20 s.
    std::vector<JSValue> titles;
    for (unsigned n = 1; n <= 5000; ++n) {
        // Finished are 1, 4, 7 and so on up to 4999; the others are in state recording and must
        // never be evicted.
        const bool finished = n % 3 == 1;
        // Jobs 4 and 7 share the oldest time, so the test also fixes the tie: the one earlier in
        // the file goes. Job 1 stands before both but is newer, which rules out simply evicting
        // the first finished job.
        titles.push_back(test::titleJob(n, finished ? "applied" : "recording", n == 4 || n == 7 ? 20 : 30));
    }
    fixture.putJobs(fixture.fileText({}, titles));
    auto [job, created] = fixture.store->createManualTitleJob(uuid(9000, 'b'), test::titleSnapshot(), test::kDigest);
    EXPECT_TRUE(created);
    MutexLock guard(fixture.store->folder().lock);
    const auto snapshot = fixture.store->read();
    ASSERT_TRUE(snapshot && snapshot->titleJobs);
    // One went and one came, so the list is at its limit again.
    EXPECT_EQ(snapshot->titleJobs->size(), 5000u);
    EXPECT_EQ(*snapshot->titleJobs->front()["id"]->string(), uuid(1, 'c'));
    // With job 4 gone the list starts 1, 2, 3, 5, 6, 7, so index 3 holds job 5 and index 5 holds
    // job 7. The others keep their order and the new job is appended at the end.
    EXPECT_EQ(*(*snapshot->titleJobs)[3]["id"]->string(), uuid(5, 'c')) << "job 4 went, job 7 stayed";
    EXPECT_EQ(*(*snapshot->titleJobs)[5]["id"]->string(), uuid(7, 'c'));
    EXPECT_EQ(snapshot->titleJobs->back(), job);
    // The id is copied from the job because the store makes it. Everything else is fixed,
    // including the order of the keys, the initial state queued and the same time for createdAt
    // and updatedAt.
    EXPECT_EQ(job.compact(), R"({"schemaVersion":1,"id":")" + *job["id"]->string() + R"(","meetingId":")" +
                                 uuid(9000, 'b') + R"(","origin":"manual","state":"queued","createdAt":")" +
                                 fixture.now + R"(","updatedAt":")" + fixture.now + R"(","transcriptSha256":")" +
                                 test::kDigest +
                                 R"(","snapshot":{"origin":"placeholder","title":"Weekly sync","revision":3}})");
}

TEST(AnalysisJobStore, FiveThousandUnfinishedTitleJobsFillTheTitleQueue) {
    StoreFixture fixture;
    std::vector<JSValue> titles;
    // None of these is finished, so there is nothing to evict and the request has to fail. It also
    // goes through the enrollment call, where the eviction test used the manual one.
    for (unsigned n = 1; n <= 5000; ++n) titles.push_back(test::titleJob(n, "recording"));
    const std::string text = fixture.fileText({}, titles);
    fixture.putJobs(text);
    EXPECT_EQ(failureOf([&] { fixture.store->createTitleEnrollment(uuid(9000, 'b')); }),
              AnalysisJobStore::titleQueueFullMessage);
    EXPECT_EQ(test::settingsFileText(fixture.jobsFile()), text);
}

TEST(AnalysisJobStore, TitleEnrollmentsAndManualRequests) {
    StoreFixture fixture;
    fixture.store->create(fixture.job(1, "recording"));
    // Storing an ordinary job does not add the list; the enrollment below is what first brings it
    // into the file.
    EXPECT_EQ(test::settingsFileText(fixture.jobsFile()).find("titleJobs"), std::string::npos);

    const JSValue enrolled = fixture.store->createTitleEnrollment(uuid(5, 'b'));
    EXPECT_EQ(*enrolled["state"]->string(), "recording");
    // An enrollment carries no origin, unlike a manual title job, whose record says "manual".
    EXPECT_FALSE(enrolled["origin"]);
    EXPECT_NE(test::settingsFileText(fixture.jobsFile()).find("\"titleJobs\":["), std::string::npos);
    const std::string id = *enrolled["id"]->string();

    // Any state: the enrollment comes back unchanged.
    const JSValue failed =
        fixture.store->updateTitleJob(id, [](const JSValue& j) { return with(j, "state", JSValue("failed")); });
    // A failed enrollment is neither retried nor replaced by asking again; the caller gets the
    // failed record itself.
    EXPECT_EQ(fixture.store->createTitleEnrollment(uuid(5, 'b')), failed);

    // A manual request creates a new job when all of the meeting's are finished, then returns it.
    auto [manual, created] = fixture.store->createManualTitleJob(uuid(5, 'b'), test::titleSnapshot(), test::kDigest);
    EXPECT_TRUE(created);
    // The first manual job is still queued, so it is returned as it stands. The different title
    // and digest of this second request are dropped and do not update it.
    auto [again, createdAgain] =
        fixture.store->createManualTitleJob(uuid(5, 'b'), test::titleSnapshot("Other"), std::string(64, 'e'));
    EXPECT_FALSE(createdAgain);
    EXPECT_EQ(again, manual);

    // From here on each call is refused, and one comparison at the end covers them all.
    const std::string before = test::settingsFileText(fixture.jobsFile());
    EXPECT_EQ(failureOf([&] { fixture.store->createTitleEnrollment("abc"); }), AnalysisJobStore::titleMeetingMessage);
    EXPECT_EQ(failureOf([&] { fixture.store->createManualTitleJob("abc", test::titleSnapshot(), test::kDigest); }),
              AnalysisJobStore::titleMeetingMessage);
    // The digest has the right length and consists of hex digits, so its capital letters are what
    // gets it refused.
    EXPECT_EQ(failureOf([&] {
                  fixture.store->createManualTitleJob(uuid(6, 'b'), test::titleSnapshot(), std::string(64, 'D'));
              }),
              AnalysisJobStore::titleDigestMessage);
    EXPECT_EQ(failureOf([&] {
                  fixture.store->createManualTitleJob(uuid(6, 'b'), test::titleSnapshot("   "), test::kDigest);
              }),
              AnalysisJobDomain::titleInvalidMessage);
    // The job is already failed, and a finished title job cannot be moved to another outcome by an
    // update.
    EXPECT_EQ(failureOf([&] {
                  fixture.store->updateTitleJob(id,
                                                [](const JSValue& j) { return with(j, "state", JSValue("skipped")); });
              }),
              AnalysisJobDomain::titleUpdateMessage);
    EXPECT_EQ(test::settingsFileText(fixture.jobsFile()), before);
}

TEST(AnalysisJobStore, UpdatesReplaceOneJobInPlaceOrChangeNothing) {
    StoreFixture fixture;
    fixture.store->create(fixture.job(1, "recording"));
    fixture.store->create(with(fixture.job(2, "recording"), "origin", JSValue("manual")));
    // The digest and the queued task are set in one change because they depend on each other: the
    // case below that removes the digest while topics is queued is refused as an invalid task.
    const JSValue next = fixture.store->update(uuid(1), [](const JSValue& j) {
        return test::withTask(with(j, "transcriptSha256", JSValue(test::kDigest)), "topics", "state",
                              JSValue("queued"));
    });
    {
        MutexLock guard(fixture.store->folder().lock);
        const auto snapshot = fixture.store->read();
        ASSERT_EQ(snapshot->jobs.size(), 2u);
        // The changed job keeps index 0 and job 2 stays behind it, so an update does not move its
        // job to the end. The returned value equals what a fresh read finds.
        EXPECT_EQ(snapshot->jobs[0], next);
        EXPECT_EQ(*snapshot->jobs[1]["id"]->string(), uuid(2));
    }
    const std::string before = test::settingsFileText(fixture.jobsFile());
    struct Case {
        const char* name;
        AnalysisJobStore::Change change;
        std::string message;
    };
    const std::vector<Case> cases{
        {"a failing change", [](const JSValue&) -> JSValue { throw AnalysisJobError("Stopped."); }, "Stopped."},
        {"an invalid job", [](const JSValue& j) { return with(j, "origin", JSValue("Manual")); },
         AnalysisJobDomain::jobInvalidMessage},
        {"a removed digest", [](const JSValue& j) { return with(j, "transcriptSha256", std::nullopt); },
         AnalysisJobDomain::taskInvalidMessage},
        {"a task moved back",
         [](const JSValue& j) { return test::withTask(j, "topics", "state", JSValue("recording")); },
         AnalysisJobDomain::taskIdentityMessage},
        {"a changed identity", [](const JSValue& j) { return with(j, "origin", JSValue("manual")); },
         AnalysisJobDomain::jobIdentityMessage},
    };
    // No case writes anything, so each one starts from the same stored job and their order does
    // not matter. An error thrown by the change function reaches the caller with its own message.
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf([&] { fixture.store->update(uuid(1), c.change); }), c.message) << c.name;
        EXPECT_EQ(test::settingsFileText(fixture.jobsFile()), before) << c.name;
    }

    // Another program rewrites the file between the read and the write.
    const std::string edited = before.substr(0, before.size() - 1) + " \n";
    fixture.files.hook = [&](const std::string& operation, const std::string& target) {
        // Creation of the temporary file marks the moment between the read and the replacement.
        // The swap uses the standard library's rename and not the hooked file system, and it puts
        // a whole new file in place in one step.
        if (operation == "createExclusive" && target.find("/.jobs.") != std::string::npos) {
            JobFolderFixture::put(fixture.jobsFile().string() + ".new", edited);
            fs::rename(fixture.jobsFile().string() + ".new", fixture.jobsFile());
        }
    };
    EXPECT_EQ(failureOf([&] {
                  fixture.store->update(uuid(1),
                                        [](const JSValue& j) { return with(j, "updatedAt", JSValue(test::at(12))); });
              }),
              kStorage);
    fixture.files.hook = nullptr;
    EXPECT_EQ(test::settingsFileText(fixture.jobsFile()), edited);
    // The failed update also has to remove its own temporary file.
    EXPECT_TRUE(fixture.names(".jobs.").empty());
}

TEST(AnalysisJobStore, ChangesNeedTheLeaseAndAbsoluteFolders) {
    StoreFixture fixture;
    fixture.store->create(fixture.job(1, "recording"));
    const std::string before = test::settingsFileText(fixture.jobsFile());
    // A second store on the same folders, while the fixture's store keeps the lease. It can read
    // but must not change anything.
    auto other = fixture.makeStore();
    for (const auto& [operation, run] : everyOperation(fixture.job(9))) {
        const std::string failure = failureOf([&, &run = run] { run(*other); });
        const bool reads = std::string(operation) == "read" || std::string(operation) == "get";
        // The lease is checked before the lookup: title job uuid(1, 'c') does not exist, yet its
        // update reports the lease and not a missing job.
        EXPECT_EQ(failure, reads ? "" : kLease) << operation;
    }
    EXPECT_EQ(test::settingsFileText(fixture.jobsFile()), before);
    PosixCoreFileSystem port;
    // Each pair has one relative path, so both arguments are checked separately. The constructor
    // itself throws, before any operation could touch a file.
    for (auto [settings, root] : {std::pair{"settings", "/library"}, std::pair{"/settings", "library"}})
        EXPECT_EQ(failureOf([&, settings = settings, root = root] {
                      AnalysisJobStore(settings, root, port, AnalysisJobProcesses{1, {}}, makeUUID,
                                       [] { return std::string(); });
                  }),
                  AnalysisJobStore::directoriesMessage);
}

}  // namespace
}  // namespace orvane
