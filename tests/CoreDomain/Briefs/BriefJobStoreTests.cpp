/*
 * Exercises the brief job store against real folders on disk: what it writes, which files it
 * accepts, when it refuses a change and when it wakes waiters. The store keeps its jobs in one
 * JSON file, so the tests compare that file's text or replace it behind the store's back and then
 * call get, create or update. Writes need the lease of the store's folder, so tests that write
 * take it first. Failures are compared by message through failureOf, which gives an empty string
 * when the call succeeds. Faults and races in the middle of a write are staged through the hook of
 * the fixture's file layer.
 */
#include "CoreDomain/Briefs/BriefJobStore.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "CoreDomain/Briefs/BriefFixtures.hpp"
#include "CoreDomain/Briefs/BriefJobDomain.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Jobs/JobFolderFixture.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::briefs::errorObject;
using test::briefs::failureOf;
using test::briefs::uuid;
using test::briefs::with;

const std::string kQueueStorage = BriefJobStore::storageMessage;
const std::string kQueueLease = BriefJobStore::leaseMessage;

// A settings folder and a library root with the brief job store over them.
struct BriefStoreFixture : test::JobFolderFixture {
    // The settings, library and file layer come from the base, which is constructed before this
    // member, so the initializer may use them.
    std::unique_ptr<BriefJobStore> briefs = makeBriefStore();

    // An empty root selects the fixture's own library. Another root gives a second store over the
    // same settings folder.
    std::unique_ptr<BriefJobStore> makeBriefStore(const std::string& root = "") {
        return std::make_unique<BriefJobStore>(settings, root.empty() ? library : root, files,
                                               AnalysisPlatformEnvironment::processes(), makeUUID);
    }
    // The folder's lock is held while the lease is taken and dropped on return; the lease itself
    // stays with the store. A lease held elsewhere surfaces as a failure with the lease message.
    void acquireBriefs() {
        MutexLock guard(briefs->folder().lock);
        briefs->folder().acquireLease();
    }
    // The job carries this store's library id, because create refuses a job that names another
    // library.
    JSValue job(unsigned n, const std::string& state = "queued") {
        return test::briefs::job(n, state, briefs->folder().libraryId());
    }
    // Builds the file text in the store's own form: compact JSON with these three keys in this
    // order, then a newline. An empty library stands for the store's own id; another value makes a
    // foreign file.
    std::string fileText(const std::vector<JSValue>& jobs, const std::string& library = "") {
        return JSValue::obj({{"schemaVersion", JSValue(1)},
                             {"libraryId", JSValue(library.empty() ? briefs->folder().libraryId() : library)},
                             {"jobs", JSValue(jobs)}})
                   .compact() +
               "\n";
    }
    std::string text() { return test::settingsFileText(briefs->path()); }
    // Writes past the store, with no lease or checks, so a test can plant contents that create
    // would refuse.
    void putFile(const std::string& text) { put(briefs->path(), text); }
};

// The change that changes nothing, for updates where only the store's own checks and the write
// matter.
JSValue same(const JSValue& job) { return job; }

// The job with its members in another order: the `first` and `second`
// members moved to the end. Distinct pairs give distinct key lists.
JSValue reordered(const JSValue& job, std::size_t first, std::size_t second) {
    // The indices must differ and lie within the key list. With keys a, b, c, d, first 0 and
    // second 2, the result is b, d, a, c: the values stay the same and only the order moves.
    const JSObject& members = *job.object();
    const std::vector<std::string>& keys = members.keys();
    JSObject out;
    for (std::size_t k = 0; k < keys.size(); ++k)
        if (k != first && k != second) out.set(keys[k], members.values()[k]);
    out.set(keys[first], members.values()[first]);
    out.set(keys[second], members.values()[second]);
    return JSValue(std::move(out));
}

// Jobs 1 to `count`, each with a key list of its own.
std::vector<JSValue> inManyKeyOrders(BriefStoreFixture& fixture, unsigned count) {
    std::vector<JSValue> jobs;
    // One job comes from each pair of keys, so n keys give at most n(n-1)/2 jobs: 13 keys give 78
    // and 14 give 91. A caller asking for 80 therefore needs at least 14 members in a job, or it
    // gets fewer back.
    const std::size_t keys = fixture.job(1).object()->count();
    // The job number is the current size plus one, so the job at index k has id uuid(k + 1). Both
    // loops test the count, which lets the list stop in the middle of a row of pairs.
    for (std::size_t first = 0; first < keys && jobs.size() < count; ++first)
        for (std::size_t second = first + 1; second < keys && jobs.size() < count; ++second)
            jobs.push_back(reordered(fixture.job(static_cast<unsigned>(jobs.size()) + 1), first, second));
    return jobs;
}

TEST(BriefJobStore, AFirstCreateWritesTheFileAndNoFileMeansNoJob) {
    BriefStoreFixture fixture;
    fixture.acquireBriefs();
    // With no file yet, a read answers with an empty result, while an update of the same id fails
    // as not found.
    EXPECT_FALSE(fixture.briefs->get(uuid(1)));
    EXPECT_EQ(failureOf([&] { fixture.briefs->update(uuid(1), same); }), BriefJobStore::notFoundMessage);
    const JSValue job = fixture.job(1);
    auto [stored, created] = fixture.briefs->create(job);
    EXPECT_TRUE(created);
    EXPECT_EQ(stored.compact(), job.compact());
    // The text is compared byte for byte, which fixes the key order, the compact form and the
    // final newline.
    EXPECT_EQ(fixture.text(), R"({"schemaVersion":1,"libraryId":")" + fixture.briefs->folder().libraryId() +
                                  R"(","jobs":[)" + job.compact() + "]}\n");
    EXPECT_EQ(fixture.briefs->get(uuid(1))->compact(), job.compact());
    EXPECT_EQ(fixture.briefs->folder().libraryId().size(), 64u);
}

TEST(BriefJobStore, WithoutTheLeaseOnlyReadsWork) {
    BriefStoreFixture fixture;
    fixture.acquireBriefs();
    fixture.briefs->create(fixture.job(1));
    {
        // The inner block ends the guard before the store is called again.
        MutexLock guard(fixture.briefs->folder().lock);
        fixture.briefs->folder().releaseLease();
    }
    // Job 2 is new and job 1 is queued, so with the lease both writes would go through; the
    // missing lease is what refuses them. The read still finds job 1.
    auto expectReadOnly = [&](const char* when) {
        EXPECT_EQ(failureOf([&] { fixture.briefs->create(fixture.job(2)); }), kQueueLease) << when;
        EXPECT_EQ(failureOf([&] { fixture.briefs->update(uuid(1), same); }), kQueueLease) << when;
        EXPECT_TRUE(fixture.briefs->get(uuid(1))) << when;
    };
    expectReadOnly("released");

    ::setenv("ORVANE_TEST_LEASE_FOLDER", BriefJobStore::folderName, 1);
    test::LeaseProcess other(fixture, "hold");
    ::unsetenv("ORVANE_TEST_LEASE_FOLDER");
    // Waiting for this line makes sure the other process has the lease before this one tries to
    // take it; otherwise the two would race.
    ASSERT_EQ(other.line(), "held " + std::to_string(other.pid()));
    EXPECT_EQ(failureOf([&] { fixture.acquireBriefs(); }), kQueueLease);
    expectReadOnly("held by another process");
    other.closeInput();
    EXPECT_EQ(other.line(), "released");
}

TEST(BriefJobStore, CreateFindsEarlierJobs) {
    BriefStoreFixture fixture;
    fixture.acquireBriefs();
    const JSValue first = with(fixture.job(1, "recording"), {{"origin", JSValue("automatic")}});
    fixture.briefs->create(first);
    const std::string before = fixture.text();
    struct Case {
        const char* name;
        JSValue job;
        std::string failure;
        bool returnsFirst;
    };
    // The refusals and the matches depend on which members agree. Job 2 differs from the first in
    // id, state and target, yet the first is returned because both are automatic and share a
    // meeting. The first job's id with a changed updatedAt is refused, since only an identical job
    // counts as a repeat.
    const std::vector<Case> cases{
        {"the same job again", first, "", true},
        {"same id, later updatedAt", with(first, {{"updatedAt", JSValue(test::briefs::at(5000))}}),
         BriefJobStore::idInUseMessage, false},
        {"another automatic job of the meeting",
         with(fixture.job(2, "skipped"), {{"origin", JSValue("automatic")},
                                          {"meetingId", JSValue(uuid(1, 'e'))},
                                          {"targetId", JSValue("codex-cli")},
                                          {"error", errorObject("x", "y")}}),
         "", true},
        {"a reused attempt id", with(fixture.job(3), {{"attemptId", JSValue(uuid(1, 'a'))}}),
         BriefJobStore::attemptInUseMessage, false},
        {"another library", test::briefs::job(4), BriefJobStore::otherLibraryMessage, false},
        {"an invalid job", with(fixture.job(5), {{"note", JSValue(1)}}), "The saved brief job is invalid.", false},
    };
    for (const Case& c : cases) {
        std::pair<JSValue, bool> answer;
        // If create throws, the answer keeps its default value, and the comparison with the first
        // job below then fails too.
        EXPECT_EQ(failureOf([&] { answer = fixture.briefs->create(c.job); }), c.failure) << c.name;
        if (c.returnsFirst) {
            EXPECT_FALSE(answer.second) << c.name;
            EXPECT_EQ(answer.first.compact(), first.compact()) << c.name;
        }
        // Neither a refusal nor a returned earlier job may write, which also keeps the cases
        // independent of each other.
        EXPECT_EQ(fixture.text(), before) << c.name << ": the file is unchanged";
    }
}

TEST(BriefJobStore, HoldsAtMost5000Jobs) {
    BriefStoreFixture fixture;
    fixture.acquireBriefs();
    std::vector<JSValue> jobs;
    for (unsigned n = 1; n <= 5001; ++n) jobs.push_back(fixture.job(n, "completed"));
    // A completed job names its result; the attempt id serves as that id here.
    for (auto& job : jobs) job.object()->set("resultId", *job["attemptId"]);
    // The number lies outside 1 to 5001, so no id or attempt id collides and the limit alone
    // decides.
    const JSValue extra = fixture.job(9000);

    // Planted files reach the limit without thousands of creates. 4999 jobs plus one is accepted,
    // 5000 plus one is refused as full, and a file already holding 5001 is unusable even for
    // reading. Finished jobs count towards the limit.
    fixture.putFile(fixture.fileText({jobs.begin(), jobs.begin() + 4999}));
    EXPECT_TRUE(fixture.briefs->create(extra).second) << "the 5000th job";
    fixture.putFile(fixture.fileText({jobs.begin(), jobs.begin() + 5000}));
    EXPECT_EQ(failureOf([&] { fixture.briefs->create(extra); }), BriefJobStore::queueFullMessage);
    fixture.putFile(fixture.fileText(jobs));
    EXPECT_EQ(failureOf([&] { fixture.briefs->get(uuid(1)); }), kQueueStorage);
}

TEST(BriefJobStore, AForeignOrMisshapenFileFailsEveryOperation) {
    BriefStoreFixture fixture;
    fixture.acquireBriefs();
    // A file is accepted or refused as a whole: job 1 is sound in several of these, yet reading it
    // fails because of something elsewhere. The library id is checked in two places, once for the
    // file and once for the job, so there is a case for each.
    const std::vector<std::pair<const char*, std::string>> files{
        {"fourth key", JSValue(with(JSValue::parse(fixture.fileText({fixture.job(1)})), {{"extra", JSValue(1)}})).compact()},
        {"another library", fixture.fileText({fixture.job(1)}, std::string(64, 'b'))},
        {"a job of another library", fixture.fileText({test::briefs::job(1)})},
        {"duplicate attempt",
         fixture.fileText({fixture.job(1), with(fixture.job(2), {{"attemptId", JSValue(uuid(1, 'a'))}})})},
        {"broken JSON", "{\"schemaVersion\":1"},
        // Jobs sharing a key list are matched to the fields once; each is
        // still checked in full.
        {"a later job with an extra key",
         fixture.fileText({fixture.job(1), fixture.job(2), with(fixture.job(3), {{"note", JSValue(1)}})})},
        {"a later job with the same keys and a bad member",
         fixture.fileText({fixture.job(1), fixture.job(2), with(fixture.job(3), {{"templateVersion", JSValue(4)}})})},
        {"a bad job after 80 key orders", [&] {
             std::vector<JSValue> jobs = inManyKeyOrders(fixture, 80);
             // Only the last of the 80 jobs is bad, so the check must still be complete after 79
             // sound jobs with differing key orders.
             jobs.back() = with(jobs.back(), {{"preDispatchRetries", JSValue(3)}});
             return fixture.fileText(jobs);
         }()},
    };
    for (const auto& [name, text] : files) {
        fixture.putFile(text);
        EXPECT_EQ(failureOf([&] { fixture.briefs->get(uuid(1)); }), kQueueStorage) << name;
        EXPECT_EQ(failureOf([&] { fixture.briefs->create(fixture.job(7)); }), kQueueStorage) << name;
        EXPECT_EQ(failureOf([&] { fixture.briefs->update(uuid(1), same); }), kQueueStorage) << name;
        // Create and update must leave a file they cannot read as it was, or they would destroy
        // its contents.
        EXPECT_EQ(fixture.text(), text) << name << ": not rewritten";
    }
}

TEST(BriefJobStore, ReadsJobsInManyKeyOrders) {
    BriefStoreFixture fixture;
    fixture.acquireBriefs();
    const std::vector<JSValue> jobs = inManyKeyOrders(fixture, 80);
    fixture.putFile(fixture.fileText(jobs));
    // Reads the first and last job and the pair on either side of 64 key orders. The compact texts
    // must match, so a job comes back with its members in the order the file had.
    for (unsigned n : {1u, 64u, 65u, 80u}) {
        const auto found = fixture.briefs->get(uuid(n));
        ASSERT_TRUE(found) << n;
        EXPECT_EQ(found->compact(), jobs[n - 1].compact()) << n;
    }
}

TEST(BriefJobStore, RootsThroughASymbolicLinkShareTheFile) {
    BriefStoreFixture fixture;
    const fs::path link = fixture.root.path() / "linked";
    fs::create_directory_symlink(fixture.library, link);
    auto linked = fixture.makeBriefStore(link.string());
    // Two spellings of one directory must give one id and one path, or a single library would end
    // up with two separate job files.
    EXPECT_EQ(linked->folder().libraryId(), fixture.briefs->folder().libraryId());
    EXPECT_EQ(linked->path(), fixture.briefs->path());
}

TEST(BriefJobStore, AFileReplacedDuringAnUpdateIsKept) {
    BriefStoreFixture fixture;
    fixture.acquireBriefs();
    fixture.briefs->create(fixture.job(1));
    const std::string theirs = fixture.fileText({fixture.job(1), fixture.job(2)});
    fixture.files.hook = [&](const std::string& operation, const std::string& target) {
        // Acts when the update creates its temporary file, so the swap falls inside the running
        // update. The rename puts a different file at the path in one step, and the static put
        // does not go through the hooked file layer.
        if (operation == "createExclusive" && target.find("/.jobs.") != std::string::npos) {
            const fs::path other = fs::path(fixture.briefs->folder().directory()) / "theirs";
            test::JobFolderFixture::put(other, theirs);
            fs::rename(other, fixture.briefs->path());
        }
    };
    // Moving a queued job to cancelled is a valid change, so the failure comes from the swapped
    // file.
    EXPECT_EQ(failureOf([&] {
                  fixture.briefs->update(uuid(1), [](const JSValue& j) {
                      return with(j, {{"state", JSValue("cancelled")}, {"error", errorObject("cancelled", "x")}});
                  });
              }),
              kQueueStorage);
    fixture.files.hook = nullptr;
    // The other file also holds job 2, which would be lost if the update wrote its own version
    // over it.
    EXPECT_EQ(fixture.text(), theirs);
    for (const auto& entry : fs::directory_iterator(fixture.briefs->folder().directory()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".jobs.")) << "the temporary file is removed";
}

TEST(BriefJobStore, AnUnchangedRewriteWorksExceptWhileDispatched) {
    BriefStoreFixture fixture;
    fixture.acquireBriefs();
    unsigned n = 0;
    for (const char* state : {"recording", "queued", "preparing", "dispatched", "completed", "incomplete", "failed",
                              "cancelled", "interrupted", "skipped"}) {
        JSValue job = fixture.job(++n, state);
        if (std::string(state) == "completed" || std::string(state) == "incomplete")
            job.object()->set("resultId", *job["attemptId"]);
        fixture.briefs->create(job);
        // For the dispatched job update throws before the inner comparison runs, and failureOf
        // hands back its message. Even an identical record is refused in that state, while the
        // other nine states accept it.
        const std::string failure =
            failureOf([&] { EXPECT_EQ(fixture.briefs->update(uuid(n), same).compact(), job.compact()); });
        EXPECT_EQ(failure, std::string(state) == "dispatched"
                               ? "A brief job cannot change its saved identity or dispatch history."
                               : "")
            << state;
    }
}

// Waiters are woken by writes that can end their wait: a job leaving the
// live states, or a failed write. The steps of a run leave them to their poll.
TEST(BriefJobStore, WakesWaitersWhenAJobLeavesTheLiveStates) {
    using Changes = std::vector<std::pair<std::string, std::optional<JSValue>>>;
    struct Case {
        const char* name;
        const char* from;
        Changes change;
        bool wakes;
    };
    const JSValue cancelled = errorObject("cancelled", "Brief generation was cancelled.");
    // The empty resultId is a placeholder, because the attempt id is known only once the job is
    // built; the loop below fills it in. The last case starts outside the live states, so nothing
    // leaves them and no one is woken.
    const std::vector<Case> cases = {
        {"queued to preparing", "queued", {{"state", JSValue("preparing")}}, false},
        {"preparing back to queued", "preparing", {{"state", JSValue("queued")}}, false},
        {"preparing to dispatched", "preparing", {{"state", JSValue("dispatched")}}, false},
        {"dispatched to completed", "dispatched", {{"state", JSValue("completed")}, {"resultId", std::nullopt}}, true},
        {"queued to cancelled", "queued", {{"state", JSValue("cancelled")}, {"error", cancelled}}, true},
        {"recording to skipped", "recording", {{"state", JSValue("skipped")}, {"error", cancelled}}, true},
        {"an unchanged final job", "failed", {}, false},
    };
    BriefStoreFixture fixture;
    fixture.acquireBriefs();
    unsigned n = 0;
    for (const Case& c : cases) {
        JSValue job = fixture.job(++n, c.from);
        const std::uint64_t created = fixture.briefs->changes().count();
        fixture.briefs->create(job);
        EXPECT_EQ(fixture.briefs->changes().count(), created) << c.name << ": a new job ends no wait";
        // A copy, since the cases are const and the placeholder has to be replaced.
        Changes change = c.change;
        for (auto& [key, value] : change)
            if (key == "resultId") value = *job["attemptId"];
        const std::uint64_t before = fixture.briefs->changes().count();
        fixture.briefs->update(uuid(n), [&](const JSValue& stored) { return with(stored, change); });
        // Only a difference in the count matters, not how far it moved.
        EXPECT_EQ(fixture.briefs->changes().count() != before, c.wakes) << c.name;
    }

    // A failed write may still have replaced the file: waiters look again.
    fixture.files.hook = [](const std::string& operation, const std::string& target) {
        if (operation == "createExclusive" && target.find("/.jobs.") != std::string::npos)
            throw std::runtime_error("no space");
    };
    // Job 1 is preparing by now and the update changes nothing, so a successful write would wake
    // no one. The count can move only because the write failed. The plain exception from the hook
    // reaches the caller as the storage message.
    const std::uint64_t before = fixture.briefs->changes().count();
    EXPECT_EQ(failureOf([&] { fixture.briefs->update(uuid(1), same); }), kQueueStorage);
    fixture.files.hook = nullptr;
    EXPECT_NE(fixture.briefs->changes().count(), before);
}

}  // namespace
}  // namespace orvane
