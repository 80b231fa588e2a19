/*
 * Runs the meeting analysis job runtime with its outside effects recorded and its speaker analysis
 * under the test's control. SetUp builds the services, the stores and then one runtime through
 * make(), whose callbacks feed the settled jobs and notes kept under seenLock. A test seeds the
 * job file, lets the runtime work, and moves speaker jobs on with handOff() and endJob(), which
 * wake the calls blocked in finish() and waitForAttempt(). Results are read back from the job file
 * through stored() and its relatives, or awaited as exact note texts.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreDomain/AnalysisServices/AnalysisServiceFixtures.hpp"
#include "CoreDomain/Analysis/NativeMeetingCategoriesProvider.hpp"
#include "CoreDomain/Analysis/NativeMeetingChaptersProvider.hpp"
#include "CoreDomain/Analysis/NativeMeetingTopicsProvider.hpp"
#include "CoreDomain/Jobs/AnalysisJobDomain.hpp"
#include "CoreDomain/Jobs/CoreAnalysisJobAppleServices.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobs.hpp"
#include "CoreDomain/Jobs/JobFixtures.hpp"
#include "CorePlatform/Analysis/AnalysisPlatformEnvironment.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/JSText.hpp"
#include "support/BoundedWaits.hpp"

// The job runtime over the real job store, the real library with meetings
// written by the test, and the real on-device services over the analysis
// double; speaker analysis through a stand-in the test drives.
namespace orvane::job_runtime_fixtures {

namespace fs = std::filesystem;
using analysis_fixtures::eventually;

// The message of what a call throws, "" when it returns.
template <typename Call>
std::string failureOf(Call&& call) {
    // Catches every std::exception, unlike the helper of the same name for the job folder; "other:
    // " marks those that are no CoreRPCFailure.
    try {
        call();
    } catch (const CoreRPCFailure& error) {
        return error.message();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "";
}

// Speaker analysis as the runtime sees it: jobs the test ends by hand.
class StandInSpeakers final : public AnalysisJobSpeakers {
public:
    // handedOff and ended are separate: a job can end without a hand-off, and a handed-off one
    // runs on until it is ended. Jobs stay in the list for good, so the index a test uses keeps
    // naming the same job.
    struct Job {
        std::string id, meetingId;
        std::optional<std::string> retryOf;
        std::function<void()> released;
        bool handedOff = false;
        bool ended = false;
        std::string status = "processing";
        std::string phase = "preparing";
    };

    std::function<void(const std::string& meetingId)> refuse;  // throws to refuse a start
    std::atomic<int> unreadableReads{0};                       // state reads that fail, counted down
    // With this set, stopPreparation() and cancel() still count their calls but leave the jobs
    // running until endJob().
    bool ignoreCancel = false;

    std::string start(const std::string& meetingId, const std::optional<std::string>&,
                      const std::optional<std::string>& retryOf, std::function<void()> released) override {
        // Runs before the lock is taken, so the hook may call back into this object; when it
        // throws, no job is recorded.
        if (refuse) refuse(meetingId);
        std::lock_guard guard(lock_);
        auto job = std::make_shared<Job>();
        // Adding to a 1 with eleven zeros and dropping that 1 pads the index to eleven digits:
        // with three jobs present, 100000000003 becomes 00000000003 and the id ends in
        // 500000000003.
        job->id = "00000000-0000-4000-8000-5" + std::to_string(100000000000 + jobs_.size()).substr(1);
        job->meetingId = meetingId;
        job->retryOf = retryOf;
        job->released = std::move(released);
        jobs_.push_back(job);
        // Wakes waitForJobs().
        changed_.notify_all();
        return job->id;
    }
    void finish(const std::string& jobId) override {
        std::unique_lock guard(lock_);
        auto job = find(jobId);
        if (!job)
            throw MeetingAnalysisJobsError("Speaker analysis is no longer active. Reopen the meeting to review it.");
        // The wait gives up lock_ while it sleeps, which lets handOff() or endJob() on another
        // thread get in.
        if (!changed_.wait_for(guard, testing::generousWait, [&] { return job->handedOff || job->ended; }))
            ADD_FAILURE() << testing::waitedFor("the job to be handed off or to end");
        // A hand-off is enough for success, even if the job fails afterwards. A job that ended
        // "cancelled" without one throws, and so does one still "processing" when the wait ran
        // out.
        if (!job->handedOff && job->status != "completed") throw MeetingAnalysisJobsError("Speaker analysis failed.");
    }
    JSValue waitForAttempt(const std::string& meetingId, const std::optional<std::string>& revision,
                           const std::string& attemptId) override {
        {
            // The inner scope frees lock_ before state() takes it again; std::mutex is not
            // recursive, so calling state() from inside would deadlock. An unknown attempt is not
            // waited for.
            std::unique_lock guard(lock_);
            auto job = find(attemptId);
            if (job && !changed_.wait_for(guard, testing::generousWait, [&] { return job->ended; }))
                ADD_FAILURE() << testing::waitedFor("the attempt to end");
        }
        return state(meetingId, revision);
    }
    JSValue state(const std::string& meetingId, const std::optional<std::string>&) override {
        std::lock_guard guard(lock_);
        // With the counter at 2, the next two reads throw and the third answers. Reads made
        // through waitForAttempt() count as well.
        if (unreadableReads > 0) {
            --unreadableReads;
            throw std::runtime_error("unreadable");
        }
        JSValue::Array attempts;
        std::optional<std::string> active;
        for (const auto& job : jobs_) {
            if (job->meetingId != meetingId) continue;
            // Later jobs overwrite earlier ones, so the newest unfinished job of the meeting is
            // the active one; once all have ended, activeAttemptId is left out.
            if (!job->ended) active = job->id;
            attempts.push_back(JSValue::obj({{"id", JSValue(job->id)},
                                             {"status", JSValue(job->status)},
                                             {"progress", JSValue::obj({{"phase", JSValue(job->phase)}})}}));
        }
        JSObject out{{"attempts", JSValue(std::move(attempts))}};
        if (active) out.set("activeAttemptId", JSValue(*active));
        return JSValue(std::move(out));
    }
    void stopPreparation() override {
        // Ends only jobs not yet handed off, whereas cancel() also ends a job that was.
        std::lock_guard guard(lock_);
        ++stops;
        for (const auto& job : jobs_)
            if (!job->handedOff && !job->ended && !ignoreCancel) end(*job, "cancelled");
    }
    void cancel(const std::string& jobId) override {
        std::lock_guard guard(lock_);
        ++cancels;
        if (auto job = find(jobId); job && !job->ended && !ignoreCancel) end(*job, "cancelled");
    }

    // The test's side.
    void handOff(std::size_t index) {
        // The callback is copied out and called after lock_ is released, so it can come back into
        // this object, for example through state(), without deadlock.
        std::function<void()> released;
        {
            std::lock_guard guard(lock_);
            auto& job = *jobs_.at(index);
            job.handedOff = true;
            job.phase = "diarizing";
            released = job.released;
        }
        changed_.notify_all();
        if (released) released();
    }
    void endJob(std::size_t index, const std::string& status) {
        std::lock_guard guard(lock_);
        end(*jobs_.at(index), status);
    }
    bool waitForJobs(std::size_t count) {
        std::unique_lock guard(lock_);
        // Gives false on a timeout without failing the test, so the caller has to check it. Jobs
        // that have ended count too.
        return changed_.wait_for(guard, testing::generousWait, [&] { return jobs_.size() >= count; });
    }
    std::vector<std::shared_ptr<Job>> jobs() {
        // The list is a copy but the jobs are shared, so later changes show through it.
        std::lock_guard guard(lock_);
        return jobs_;
    }
    std::atomic<int> stops{0};
    std::atomic<int> cancels{0};

private:
    // The caller holds lock_, here and in end().
    std::shared_ptr<Job> find(const std::string& id) {
        for (const auto& job : jobs_)
            if (job->id == id) return job;
        return nullptr;
    }
    void end(Job& job, const std::string& status) {
        // The released callback is not called from here; only handOff() calls it.
        job.ended = true;
        job.status = status;
        changed_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Job>> jobs_;
};

// Takes the library, its root, the file system, the clock, the id counter and the analysis
// environment from its base class, and adds the job file and the runtime. The members are shared
// pointers so that a test can swap one and build another runtime with make().
class JobRuntimeTest : public analysis_fixtures::AnalysisServiceTest {
protected:
    test::TempFolder settingsFolder{"orvane-job-settings"};
    std::string settings = (settingsFolder.path() / "settings").string();
    std::atomic<int> tick{0};
    std::shared_ptr<AnalysisJobStore> store;
    std::shared_ptr<AnalysisPreferencesStore> preferences;
    std::shared_ptr<MeetingAnalysisServicesHandler::Services> services =
        std::make_shared<MeetingAnalysisServicesHandler::Services>();
    std::shared_ptr<AnalysisJobAppleServices> apple;
    std::shared_ptr<StandInSpeakers> speakers = std::make_shared<StandInSpeakers>();
    // The title jobs the next runtime made gets; none by default.
    std::shared_ptr<AnalysisJobTitles> titles;
    std::shared_ptr<MeetingAnalysisJobs> jobs;

    // Guards settledJobs and notes, which the runtime's callbacks fill. `noted` signals new notes
    // only, not settled jobs.
    std::mutex seenLock;
    std::vector<JSValue> settledJobs;
    std::vector<std::string> notes;
    std::condition_variable noted;

    void SetUp() override {
        for (const char* feature : {"categories", "topics", "chapters"}) companions.script(feature, "");
        services->categories = std::make_shared<MeetingCategoriesService>(
            context<MeetingCategoriesRecords>(std::make_shared<NativeMeetingCategoriesProvider>(environment)),
            deadlines);
        services->topics = std::make_shared<MeetingTopicsService>(
            context<MeetingTopicsRecords>(std::make_shared<NativeMeetingTopicsProvider>(environment)), deadlines);
        services->chapters = std::make_shared<MeetingChaptersService>(
            context<MeetingChaptersRecords>(std::make_shared<NativeMeetingChaptersProvider>(environment)), deadlines);
        // Looks up `services` at each call, so a replacement made later in the test is picked up.
        apple = std::make_shared<CoreAnalysisJobAppleServices>([this] { return services; });
        store = std::make_shared<AnalysisJobStore>(
            settings, root, files, AnalysisPlatformEnvironment::processes(),
            [this] { return analysis_fixtures::uuid(nextId++); }, [this] { return nowISO(); });
        preferences = std::make_shared<AnalysisPreferencesStore>(settings, files,
                                                                 [this] { return analysis_fixtures::uuid(nextId++); });
        // Comes last because make() hands over the members as they are now. A test with title jobs
        // sets `titles` and then makes its runtime anew.
        jobs = make();
    }
    void TearDown() override {
        // The runtime closes before the services it calls. Only the one in `jobs` is closed here;
        // a test that keeps another from make() closes that itself.
        if (jobs) jobs->close();
        services->categories->close();
        services->topics->close();
        services->chapters->close();
    }

    // Each call is one second later than the one before: with an unchanged clock, the first three
    // give +0, +1 and +2 seconds, so records written in turn get distinct, rising times.
    std::string nowISO() { return JSText::iso(clock.load() + 1000LL * tick++); }

    // `chosenNotify` stands in for the fixture's record of notifications.
    std::shared_ptr<MeetingAnalysisJobs> make(std::shared_ptr<AnalysisJobStore> chosenStore = nullptr,
                                              std::shared_ptr<AnalysisJobAppleServices> chosenApple = nullptr,
                                              decltype(MeetingAnalysisJobs::Dependencies::notify) chosenNotify = {}) {
        // The callbacks below capture this fixture, so the runtime must not outlive it.
        MeetingAnalysisJobs::Dependencies d;
        d.root = root;
        d.store = chosenStore ? chosenStore : store;
        d.preferences = preferences;
        d.library = library;
        d.apple = chosenApple ? chosenApple : apple;
        d.speakers = speakers;
        d.titles = titles;
        d.nowISO = [this] { return nowISO(); };
        d.makeID = [this] { return analysis_fixtures::uuid(nextId++); };
        d.settled = [this](const JSValue& job) {
            std::lock_guard guard(seenLock);
            settledJobs.push_back(job);
        };
        d.notify = [this](const std::string& method, const JSObject& params) {
            {
                std::lock_guard guard(seenLock);
                // A note is the method, a space and the compact JSON of its parameters, the form
                // ended() and audioReleased() rebuild for comparison.
                notes.push_back(method + " " + JSValue(params).compact());
            }
            noted.notify_all();
        };
        // With a replacement, notesSeen() and waitForNote() learn nothing from this runtime.
        if (chosenNotify) d.notify = std::move(chosenNotify);
        return std::make_shared<MeetingAnalysisJobs>(std::move(d));
    }

    // The job file holds exactly these jobs; the lease is left as it was.
    void seed(const std::vector<JSValue>& seeded) {
        MutexLock guard(store->folder().lock);
        // The lease is taken and given back only if the store did not hold it; releasing one
        // already held would take it away from a running runtime.
        const bool held = store->folder().lease().has_value();
        if (!held) store->folder().acquireLease();
        const auto snapshot = store->read();
        std::vector<JSValue> ours;
        // The job fixtures carry a made-up library id, replaced here by the id of the folder the
        // jobs are written to.
        for (const JSValue& job : seeded)
            ours.push_back(test::with(job, "libraryId", JSValue(store->folder().libraryId())));
        store->write(ours, std::nullopt, snapshot ? std::optional(snapshot->metadata) : std::nullopt);
        if (!held) store->folder().releaseLease();
    }
    // The title job list holds exactly these jobs; the analysis jobs stay.
    void seedTitles(const std::vector<JSValue>& seeded) {
        MutexLock guard(store->folder().lock);
        const bool held = store->folder().lease().has_value();
        if (!held) store->folder().acquireLease();
        const auto snapshot = store->read();
        // The analysis jobs just read are written back with the new titles; without a snapshot
        // that list is empty.
        store->write(snapshot ? snapshot->jobs : std::vector<JSValue>{}, seeded,
                     snapshot ? std::optional(snapshot->metadata) : std::nullopt);
        if (!held) store->folder().releaseLease();
    }
    std::vector<JSValue> storedTitles() {
        MutexLock guard(store->folder().lock);
        auto snapshot = store->read();
        // A file without a title list and no file content at all both give an empty list.
        return snapshot && snapshot->titleJobs ? *snapshot->titleJobs : std::vector<JSValue>{};
    }
    std::string titleStateOf(const std::string& id) {
        for (const JSValue& job : storedTitles())
            if (*job["id"] == JSValue(id)) return *job["state"]->string();
        return "(none)";
    }
    std::vector<JSValue> stored() {
        MutexLock guard(store->folder().lock);
        auto snapshot = store->read();
        return snapshot ? snapshot->jobs : std::vector<JSValue>{};
    }
    JSValue storedJob(const std::string& id) {
        for (const JSValue& job : stored())
            if (*job["id"] == JSValue(id)) return job;
        return JSValue();
    }
    JSValue taskOf(const std::string& jobId, const std::string& kind) {
        const JSValue job = storedJob(jobId);
        // An unknown job gives an empty value, which stateOf() turns into "(none)". For a stored
        // job, `kind` must be one of its tasks, since the lookup is dereferenced.
        return job.object() ? *(*job["tasks"])[kind] : JSValue();
    }
    std::string stateOf(const std::string& jobId, const std::string& kind) {
        const JSValue task = taskOf(jobId, kind);
        return task.object() ? *task["state"]->string() : "(none)";
    }
    std::string errorCodeOf(const std::string& jobId, const std::string& kind) {
        const JSValue task = taskOf(jobId, kind);
        const JSValue* error = task.object() ? task["error"] : nullptr;
        // "" stands for an unknown job as well as for a task without an error.
        return error ? *(*error)["code"]->string() : "";
    }
    std::vector<std::string> notesSeen() {
        std::lock_guard guard(seenLock);
        return notes;
    }
    bool waitForNote(const std::string& note) {
        std::unique_lock guard(seenLock);
        // Compares whole texts and also looks at notes that came before the call, so it cannot
        // tell a repeated note from its first arrival. A timeout gives false and leaves the
        // failure to the caller.
        return noted.wait_for(guard, testing::generousWait,
                              [&] { return std::find(notes.begin(), notes.end(), note) != notes.end(); });
    }
    std::string ended(const std::string& lane, const std::string& token) {
        // The text must equal the runtime's note exactly, so the order of the members matters here
        // and in audioReleased().
        return "analysisJobs.dispatchEnded " +
               JSValue::obj({{"root", JSValue(root)}, {"lane", JSValue(lane)}, {"token", JSValue(token)}}).compact();
    }
    std::string audioReleased(const std::string& token) {
        return "analysisJobs.dispatchAudioReleased " +
               JSValue::obj({{"root", JSValue(root)}, {"token", JSValue(token)}}).compact();
    }

    // The saved transcript digest of a meeting written by the test.
    std::string digestOf(const std::string& meetingId) {
        // The meeting must already be written and have a digest, because the result is
        // dereferenced unchecked.
        return *library->read(meetingId, "original", std::nullopt).detail.get("transcriptSha256")->string();
    }
    // A job over a written meeting: the given states by kind, times at `created` seconds.
    JSValue jobOver(const std::string& id, const std::string& meetingId,
                    const std::map<std::string, std::string>& states, int created = 0,
                    std::optional<std::string> digest = std::nullopt) {
        JSObject tasks;
        for (std::string_view kindView : AnalysisJobDomain::kinds) {
            const std::string kind(kindView);
            auto found = states.find(kind);
            // Kinds not named in `states` are skipped: {{"topics", "completed"}} gives one
            // completed task and three skipped ones.
            const std::string state = found == states.end() ? "skipped" : found->second;
            // test::task() sets finishedAt for "completed" alone; the other four finished states
            // get theirs below, while states such as "processing" stay without one.
            JSValue task = test::task(kind, state);
            if (state == "skipped" || state == "failed" || state == "interrupted" || state == "cancelled")
                task = test::with(task, "finishedAt", JSValue(test::at(10)));
            tasks.set(kind, task);
        }
        // The library is read for a digest only when none is passed, so a test can give one that
        // differs from the saved transcript. The library id is a filler that seed() replaces.
        JSObject job{{"schemaVersion", JSValue(1)},
                     {"id", JSValue(id)},
                     {"libraryId", JSValue(test::kLibrary)},
                     {"meetingId", JSValue(meetingId)},
                     {"origin", JSValue("manual")},
                     {"transcriptSha256", JSValue(digest ? *digest : digestOf(meetingId))},
                     {"createdAt", JSValue(test::at(created))},
                     {"updatedAt", JSValue(test::at(10))},
                     {"tasks", JSValue(std::move(tasks))}};
        return JSValue(std::move(job));
    }
};

}  // namespace orvane::job_runtime_fixtures
