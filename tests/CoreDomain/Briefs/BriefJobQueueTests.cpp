/*
 * Drives a brief job queue through its whole life against a job file on disk: recovery at start,
 * claiming and running jobs, retries, cancelling, deferring and closing. A test usually writes
 * jobs with `putJobs`, calls `initialize`, scripts the executor's hooks, starts a run with
 * `dispatch`, and then compares the stored job with what it expects. Runs happen on their own
 * threads, so tests wait on condition variables, gates or the `ended` callback before they look at
 * results. Time is a number held by the fixture, which lets delays of a minute pass without
 * waiting.
 */
#include "CoreDomain/Briefs/BriefJobQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "CoreDomain/Briefs/BriefFixtures.hpp"
#include "CoreDomain/Briefs/BriefJobDomain.hpp"
#include "CoreDomain/Briefs/BriefJobsError.hpp"
#include "CoreDomain/Briefs/MeetingBriefAborted.hpp"
#include "CoreDomain/Briefs/MeetingNotesError.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Jobs/JobFolderFixture.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/JSText.hpp"
#include "support/BoundedWaits.hpp"
#include "support/CapturedLog.hpp"
#include "support/Gate.hpp"
#include "support/TimedEnd.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::briefs::errorObject;
using test::briefs::failureOf;
using test::briefs::uuid;
using test::briefs::with;
using namespace std::chrono_literals;

constexpr double kStart = 1'767'225'600'000.0;  // 2026-01-01T00:00:00.000Z

// The saved result of the job's attempt in `state`.
JSValue resultOf(const JSValue& job, const std::string& state) {
    // The ids are dereferenced unchecked, so the job must carry `attemptId`, `meetingId` and
    // `targetId`.
    JSValue out = JSValue::obj({{"attemptId", *job["attemptId"]},
                                {"meetingId", *job["meetingId"]},
                                {"targetId", *job["targetId"]},
                                {"state", JSValue(state)}});
    // Only these two states come with a brief to point at, and its id is the attempt's own id. A
    // "failed" result has no `resultId`.
    if (state == "completed" || state == "incomplete") out.object()->set("resultId", *job["attemptId"]);
    return out;
}

// Blocks until the token is cancelled.
void awaitCancel(const std::shared_ptr<GenerationCancellation>& token) {
    // The wait is cut into slices of one second, with each deadline taken from the token's own
    // clock. There is no overall limit: a run that calls this ends only when something cancels its
    // token, so every test using it must cancel, revoke, defer or close.
    while (!token->wait(token->clock().now() + 1s)) {
    }
}

// An executor that records every call and answers as the test scripts it.
struct ScriptedExecutor : BriefJobExecutor {
    // Guards `calls` and `running`, which the run's thread writes. The hooks below are not under
    // it, so a test sets them before it dispatches the run that uses them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> calls;  // "<operation> <job id> <state>"
    // Set by the first `prepare` and not cleared afterwards, so `waitRunning` tells a test about
    // the first run of an executor and returns at once for later ones.
    bool running = false;
    // Hooks are optional. Without them preparation succeeds, a run is dispatched and completes,
    // and no saved result is found; a test scripts just the step it is about.
    std::function<void(const JSValue&, const std::shared_ptr<GenerationCancellation>&)> onPrepare;
    std::function<JSValue(const JSValue&, const std::shared_ptr<GenerationCancellation>&, const BriefJobControls&)>
        onRun;
    std::function<std::optional<JSValue>(const JSValue&)> onResult;

    void record(const std::string& operation, const JSValue& job) {
        std::lock_guard guard(lock);
        // The state is the one in the job handed to the executor, not the one on disk. This is how
        // a test can see that a job is already "preparing" when `prepare` receives it.
        calls.push_back(operation + " " + job.stringMemberOr("id", "").data() + " " +
                        std::string(job.stringMemberOr("state", "")));
    }
    void prepare(const JSValue& job, const std::shared_ptr<GenerationCancellation>& token) override {
        record("prepare", job);
        {
            // The flag is raised before the hook runs, so `waitRunning` can return while
            // preparation is still going on and before `run` is entered. A test that needs the run
            // itself to be under way needs a signal of its own.
            std::lock_guard guard(lock);
            running = true;
            changed.notify_all();
        }
        // Called with the lock released, so a hook that blocks or throws does not hold up threads
        // waiting in `waitRunning`.
        if (onPrepare) onPrepare(job, token);
    }
    JSValue run(const JSValue& job, const std::shared_ptr<GenerationCancellation>& token,
                const BriefJobControls& controls) override {
        record("run", job);
        if (onRun) return onRun(job, token, controls);
        // A completed result is accepted only after the job was marked dispatched; without this
        // call the default run would end as "failed".
        controls.markDispatched();
        return resultOf(job, "completed");
    }
    std::optional<JSValue> getResult(const JSValue& job) override {
        record("getResult", job);
        return onResult ? onResult(job) : std::nullopt;
    }
    void waitRunning() {
        std::unique_lock guard(lock);
        // A failed ASSERT leaves just this helper, not the calling test, which goes on to its next
        // line.
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return running; }));
    }
};

// Owns the store, the scripted executor, the clock and one queue over a temporary job folder. The
// constructor builds the queue but does not initialise it, so a test can first write the jobs that
// recovery is to find.
struct QueueFixture : test::JobFolderFixture {
    std::shared_ptr<BriefJobStore> briefs =
        std::make_shared<BriefJobStore>(settings, library, files, AnalysisPlatformEnvironment::processes(), makeUUID);
    std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
    // Atomic because the queue reads it through `nowMs`, possibly from another thread, while the
    // test moves it forward. It moves only when a test says so, which makes exact comparisons of
    // delays possible.
    std::atomic<double> now{kStart + 10'000};
    // Runs end on their own threads, which may report after a test has
    // finished with the queue: what they record outlives the fixture.
    struct Ended {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::string> tasks;  // "<task id> on <thread>"
    };
    std::shared_ptr<Ended> ended = std::make_shared<Ended>();
    std::shared_ptr<BriefJobQueue> queue;

    explicit QueueFixture(std::vector<std::string> disabled = {}) { queue = makeQueue(std::move(disabled)); }
    // Builds another queue over the same store and executor. Tests assign the result to `queue` to
    // get a shorter close wait, or to show that a new owner can take over once the former one has
    // given up the lease.
    std::shared_ptr<BriefJobQueue> makeQueue(std::vector<std::string> disabled, double closeWaitMs = 5'000) {
        BriefJobQueue::Options options;
        options.closeWaitMs = closeWaitMs;
        options.disabledTargets = std::move(disabled);
        // Recovery does not resume unsent jobs of these targets: a queued or preparing one is
        // failed with "cloud-retry-required". Tests that need such a job to run must therefore
        // enqueue it after `initialize`.
        options.explicitRetryRecoveredTargets = {"codex-cli", "claude-cli"};
        options.retryDelayMs = 60'000;
        options.nowMs = [this] { return now.load(); };
        // Captures the shared record by value instead of `this`, so a run that reports late still
        // writes to live memory. The thread's label is stored with the task to show where the
        // report came from.
        options.ended = [record = ended](const std::string& task) {
            std::lock_guard guard(record->lock);
            record->tasks.push_back(task + " on " + WorkThread::currentLabel());
            record->changed.notify_all();
        };
        return std::make_shared<BriefJobQueue>(briefs, executor, options);
    }
    ~QueueFixture() {
        // Runs before the members are destroyed, so the store and executor are still there while
        // the queue closes. The check covers tests that have already reset the pointer.
        if (queue) queue->close();
    }

    JSValue job(unsigned n, const std::string& state = "queued") {
        return test::briefs::job(n, state, briefs->folder().libraryId());
    }
    void putJobs(const std::vector<JSValue>& jobs) {
        // The directories must exist before the file can be written, because the queue may not
        // have been initialised yet.
        briefs->folder().ensureDirectories();
        // Writes the whole file directly, replacing the jobs of an earlier call and passing by the
        // queue's own checks. That allows states which `enqueue` refuses, such as "dispatched",
        // but it has to happen before `initialize` if recovery is to see them.
        put(briefs->path(), JSValue::obj({{"schemaVersion", JSValue(1)},
                                          {"libraryId", JSValue(briefs->folder().libraryId())},
                                          {"jobs", JSValue(jobs)}})
                                    .compact() +
                                "\n");
    }
    // Reads through the store, so it works even when the fixture holds no queue. The job must
    // exist, as the result is dereferenced unchecked.
    JSValue stored(unsigned n) { return *briefs->get(uuid(n)); }
    std::string state(unsigned n) { return std::string(JSValue::stringOr(stored(n)["state"], "")); }
    std::string errorCode(unsigned n) {
        const JSValue job = stored(n);
        const JSValue* error = job["error"];
        // A job without an error gives an empty string, which is what the recovery table expects
        // for jobs that are simply requeued or settled from a saved result.
        return error ? std::string(error->stringMemberOr("code", "")) : "";
    }
    std::string errorMessage(unsigned n) {
        const JSValue job = stored(n);
        const JSValue* error = job["error"];
        return error ? std::string(error->stringMemberOr("message", "")) : "";
    }
    std::vector<std::string> endedTasks() {
        std::lock_guard guard(ended->lock);
        return ended->tasks;
    }
    void waitEnded(std::size_t count) {
        std::unique_lock guard(ended->lock);
        // `count` is the total since the fixture was made, not the number of new ends. With one
        // run already ended, waiting for the next one means passing 2.
        ASSERT_TRUE(ended->changed.wait_for(guard, 20s, [&] { return ended->tasks.size() >= count; }));
    }
    // Starts the next job and waits until its run has ended.
    void runNext(const std::string& task = "task") {
        // The count is taken before dispatching because the run may end before `dispatch` returns.
        // Taken afterwards, it could already include this run, and the wait would be for one that
        // never comes.
        std::size_t before;
        {
            std::lock_guard guard(ended->lock);
            before = ended->tasks.size();
        }
        ASSERT_TRUE(queue->dispatch(task).started);
        waitEnded(before + 1);
    }
    std::string fileText() { return test::settingsFileText(briefs->path()); }
};

TEST(BriefJobQueue, DispatchRunsTheOldestThenSmallestIdAndReportsTheEnd) {
    QueueFixture fixture;
    // Job 2 is written first, yet job 1 must run first: the position in the file does not decide
    // the order.
    fixture.putJobs({fixture.job(2), fixture.job(1)});
    fixture.queue->initialize();
    fixture.runNext("first");
    EXPECT_EQ(fixture.state(1), "completed");
    EXPECT_EQ(fixture.state(2), "queued");
    EXPECT_EQ(fixture.endedTasks(), std::vector<std::string>{"first on orvane.brief-jobs.run"});
    // Both calls see "preparing": the job moves out of "queued" before `prepare`, and becomes
    // "dispatched" only when the run marks it so.
    EXPECT_EQ(fixture.executor->calls,
              (std::vector<std::string>{"prepare " + uuid(1) + " preparing", "run " + uuid(1) + " preparing"}));
    // `resultOf` uses the attempt id as the result id, so this also shows that the result the
    // executor returned was carried into the stored job.
    EXPECT_EQ(JSValue::stringOr(fixture.stored(1)["resultId"], ""), uuid(1, 'a'));
    fixture.runNext("second");
    EXPECT_EQ(fixture.state(2), "completed");
    EXPECT_EQ(fixture.endedTasks().size(), 2u);
    // Both jobs are settled, so nothing is left to claim.
    EXPECT_FALSE(fixture.queue->dispatch("third").started);
}

TEST(BriefJobQueue, ANotBeforeAheadGivesAWakeDelay) {
    QueueFixture fixture;
    fixture.putJobs(
        {with(fixture.job(1), {{"notBefore", JSValue(JSText::iso(static_cast<std::int64_t>(fixture.now + 5000)))}})});
    fixture.queue->initialize();
    const auto answer = fixture.queue->dispatch("t");
    EXPECT_FALSE(answer.started);
    ASSERT_TRUE(answer.wakeAfterMs);
    // The delay is `notBefore` minus the fixture's clock, here exactly 5000. The clock stands
    // still between the two reads, so no tolerance is needed.
    EXPECT_DOUBLE_EQ(*answer.wakeAfterMs, 5000);
    // This puts the clock exactly at `notBefore`. The job starts, so the limit counts as reached
    // when the two are equal.
    fixture.now = fixture.now + 5000;
    fixture.runNext();
    EXPECT_EQ(fixture.state(1), "completed");
    EXPECT_FALSE(fixture.stored(1)["notBefore"]) << "a settled job keeps no notBefore";
}

TEST(BriefJobQueue, BlockedClaimsWriteNothing) {
    QueueFixture fixture;
    fixture.putJobs({fixture.job(1), fixture.job(2)});
    fixture.queue->initialize();
    // The file text is compared as a whole, so even a claim that was written and then undone with
    // a changed field would show up.
    const std::string before = fixture.fileText();
    fixture.queue->setRecording(true);
    auto answer = fixture.queue->dispatch("t");
    EXPECT_FALSE(answer.started);
    // No wake time is given, unlike for a job with a `notBefore` ahead: the queue cannot tell when
    // the recording will end, so waiting for a moment would be pointless.
    EXPECT_FALSE(answer.wakeAfterMs);
    EXPECT_EQ(fixture.fileText(), before);
    // Must be lifted before the second half, otherwise the next `dispatch` would be refused for
    // the recording and not show the one-at-a-time rule.
    fixture.queue->setRecording(false);

    fixture.executor->onRun = [](const JSValue&, const std::shared_ptr<GenerationCancellation>& token,
                                 const BriefJobControls&) -> JSValue {
        awaitCancel(token);
        throw MeetingBriefAborted();
    };
    ASSERT_TRUE(fixture.queue->dispatch("t").started);
    fixture.executor->waitRunning();
    answer = fixture.queue->dispatch("u");
    EXPECT_FALSE(answer.started) << "one job at a time";
    EXPECT_FALSE(answer.wakeAfterMs);
    EXPECT_EQ(fixture.state(2), "queued");
    fixture.queue->cancel(uuid(1));
    // Read straight after `cancel` with no wait in between, which relies on `cancel` returning
    // only once the running job has been settled.
    EXPECT_EQ(fixture.state(1), "cancelled");
}

TEST(BriefJobQueue, RecoveryRepairsWhatAnEndedProcessLeft) {
    struct Case {
        const char* name;
        JSValue job;
        std::optional<std::string> savedResult;  // state of a saved result
        std::vector<std::string> disabled;
        std::string state;
        std::string errorCode;
    };
    // Makes a job that was retrying job 9 and had begun to reuse its checkpoint. Such a job may
    // have sent something although its state is still "preparing".
    auto reuse = [](JSValue job) {
        return with(std::move(job), {{"retryOf", JSValue(uuid(9))}, {"checkpointReuseStarted", JSValue(true)}});
    };
    auto codex = [](JSValue job) { return with(std::move(job), {{"targetId", JSValue("codex-cli")}}); };
    auto claude = [](JSValue job) { return with(std::move(job), {{"targetId", JSValue("claude-cli")}}); };
    QueueFixture shapes;  // only for the library id
    // What recovery does depends on whether work may have left the process. Preparing without
    // reuse goes back to "queued"; dispatched work takes the state of its saved result, or is
    // interrupted if there is none. After reuse began, only a "failed" result settles the job;
    // "incomplete" or nothing gives "checkpoint-reuse-interrupted". A disabled target comes before
    // the other rules: a queued Codex job gets "offline-phase" instead of "cloud-retry-required",
    // and a Claude job in "recording" fails instead of being interrupted.
    const std::vector<Case> cases{
        {"preparing without reuse", shapes.job(1, "preparing"), std::nullopt, {}, "queued", ""},
        {"recording", shapes.job(1, "recording"), std::nullopt, {}, "interrupted", "recording-interrupted"},
        {"dispatched with a saved result", shapes.job(1, "dispatched"), "incomplete", {}, "incomplete", ""},
        {"dispatched with a completed result", shapes.job(1, "dispatched"), "completed", {}, "completed", ""},
        {"dispatched without result",
         shapes.job(1, "dispatched"),
         std::nullopt,
         {},
         "interrupted",
         "dispatch-interrupted"},
        {"reusing with an unsent result", reuse(shapes.job(1, "preparing")), "failed", {}, "failed", ""},
        {"reusing with a sent result",
         reuse(shapes.job(1, "preparing")),
         "incomplete",
         {},
         "interrupted",
         "checkpoint-reuse-interrupted"},
        {"reusing without result",
         reuse(shapes.job(1, "preparing")),
         std::nullopt,
         {},
         "interrupted",
         "checkpoint-reuse-interrupted"},
        {"queued Codex", codex(shapes.job(1)), std::nullopt, {}, "failed", "cloud-retry-required"},
        {"preparing Claude", claude(shapes.job(1, "preparing")), std::nullopt, {}, "failed", "cloud-retry-required"},
        {"queued Codex, cloud off",
         codex(shapes.job(1)),
         std::nullopt,
         {"codex-cli", "claude-cli"},
         "failed",
         "offline-phase"},
        {"recording Claude, cloud off",
         claude(shapes.job(1, "recording")),
         std::nullopt,
         {"codex-cli", "claude-cli"},
         "failed",
         "offline-phase"},
        {"queued local job", shapes.job(1), std::nullopt, {}, "queued", ""},
    };
    for (const Case& c : cases) {
        QueueFixture fixture(c.disabled);
        // The cases were built with the library id of `shapes`, while each fixture has its own
        // folder. The job has to carry the id of the library it is written to.
        const JSValue job = with(c.job, {{"libraryId", JSValue(fixture.briefs->folder().libraryId())}});
        fixture.putJobs({job});
        if (c.savedResult) {
            const JSValue result = resultOf(job, *c.savedResult);
            fixture.executor->onResult = [result](const JSValue&) { return result; };
        }
        // Recovery is finished when this returns, so the state can be checked without dispatching
        // or waiting.
        fixture.queue->initialize();
        EXPECT_EQ(fixture.state(1), c.state) << c.name;
        EXPECT_EQ(fixture.errorCode(1), c.errorCode) << c.name;
    }
}

TEST(BriefJobQueue, TransientPreparationFailuresRetryTwiceThenFail) {
    QueueFixture fixture;
    fixture.putJobs({fixture.job(1)});
    fixture.queue->initialize();
    fixture.executor->onPrepare = [](const JSValue&, const std::shared_ptr<GenerationCancellation>&) {
        // The last argument marks the failure as transient. With `false`, as in the tests below,
        // the first failure already settles the job.
        throw BriefJobPreparationError("provider-busy", "Busy.", true);
    };
    // Counted from the starting clock, the first failure at 0 s sets `notBefore` to 60 s, the
    // second at 60 s sets it to 120 s, and the third at 120 s is final. The error is stored even
    // while the job is back in "queued", so the reason for the delay can be seen.
    for (int retries : {1, 2}) {
        fixture.runNext();
        EXPECT_EQ(fixture.state(1), "queued");
        EXPECT_EQ(fixture.stored(1)["preDispatchRetries"]->number(), retries);
        EXPECT_EQ(JSValue::stringOr(fixture.stored(1)["notBefore"], ""),
                  JSText::iso(static_cast<std::int64_t>(fixture.now + 60'000)));
        EXPECT_EQ(fixture.errorCode(1), "provider-busy");
        // The clock still stands at the moment of failure, a full 60'000 ms before `notBefore`, so
        // the job is refused here and taken after the next line.
        EXPECT_FALSE(fixture.queue->dispatch("early").started);
        fixture.now = fixture.now + 60'000;
    }
    fixture.runNext();
    EXPECT_EQ(fixture.state(1), "failed");
    EXPECT_EQ(fixture.errorMessage(1), "Busy.");
}

TEST(BriefJobQueue, UnsentFailuresEndFailedOrSkipped) {
    struct Case {
        const char* name;
        std::string origin;
        std::function<void()> failure;
        std::string state;
        std::string code;
        std::string message;
    };
    // Stands in for messages that are blank or come from an unexpected exception type.
    const std::string generic =
        "The brief could not be prepared. Check the transcript and provider connection, then try again.";
    // "skipped" needs both an automatic origin and an empty transcript; the same failure of a
    // manual job is "failed", since somebody asked for that brief. Provider messages are trimmed,
    // so "  No model.  " is stored as "No model.", and a blank one gives way to the general text.
    // The text of a plain `runtime_error` is not stored, so internal details stay out of the job
    // file.
    const std::vector<Case> cases{
        {"automatic empty transcript", "automatic",
         [] { throw BriefJobPreparationError("empty-transcript", "Empty.", false); }, "skipped", "empty-transcript",
         "Empty."},
        {"manual empty transcript", "manual",
         [] { throw BriefJobPreparationError("empty-transcript", "Empty.", false); }, "failed", "empty-transcript",
         "Empty."},
        {"provider error", "manual", [] { throw GenerationProviderError("  No model.  "); }, "failed",
         "preparation-failed", "No model."},
        {"blank provider error", "manual", [] { throw GenerationProviderError(" "); }, "failed", "preparation-failed",
         generic},
        {"blank notes error", "manual", [] { throw MeetingNotesError(""); }, "failed", "preparation-failed", generic},
        {"other error", "manual", [] { throw std::runtime_error("secret detail"); }, "failed", "preparation-failed",
         generic},
    };
    for (const Case& c : cases) {
        QueueFixture fixture;
        fixture.putJobs({with(fixture.job(1), {{"origin", JSValue(c.origin)}})});
        fixture.queue->initialize();
        // Capturing the loop's case by reference works because `runNext` waits for the run to end
        // before the loop moves on.
        fixture.executor->onPrepare = [&](const JSValue&, const std::shared_ptr<GenerationCancellation>&) {
            c.failure();
        };
        fixture.runNext();
        EXPECT_EQ(fixture.state(1), c.state) << c.name;
        EXPECT_EQ(fixture.errorCode(1), c.code) << c.name;
        EXPECT_EQ(fixture.errorMessage(1), c.message) << c.name;
    }
}

TEST(BriefJobQueue, PreparationErrorsAreMadeSafe) {
    struct Case {
        const char* name;
        std::string code;
        std::string message;
        std::string savedCode;
        std::string savedMessage;
    };
    // A code with a capital letter, a space or 65 bytes (1 + 64) is replaced, while its message is
    // kept. Messages are cut to 400 characters: 100 letters, 3 breaks and 397 letters make 500, of
    // which 100 + 3 + 297 remain, with each break turned into a space. The limit counts UTF-16
    // units: after 399 letters the emoji's two units would end at 401, so the cut splits the pair
    // and the half left over becomes U+FFFD.
    const std::vector<Case> cases{
        {"capital letter", "Timeout", "m", "preparation-failed", "m"},
        {"space", "time out", "m", "preparation-failed", "m"},
        {"65 bytes", "a" + std::string(64, 'b'), "m", "preparation-failed", "m"},
        {"good code", "model-missing", "m", "model-missing", "m"},
        {"500 characters with breaks", "x", std::string(100, 'a') + "\n\r\t" + std::string(397, 'b'), "x",
         std::string(100, 'a') + "   " + std::string(297, 'b')},
        {"separators and format characters", "x", "a\u2028b\u2029c\u200Bd", "x", "a b c d"},
        {"a pair cut at 400", "x", std::string(399, 'a') + "\U0001F600", "x", std::string(399, 'a') + "\uFFFD"},
    };
    for (const Case& c : cases) {
        const JSValue saved = BriefJobQueue::safePreparationError(BriefJobPreparationError(c.code, c.message, false));
        EXPECT_EQ(saved.compact(), errorObject(c.savedCode, c.savedMessage).compact()) << c.name;
    }
}

TEST(BriefJobQueue, EnqueueFinalizeAndRecordSkippedRefuseWhatDoesNotFit) {
    QueueFixture fixture({"codex-cli", "claude-cli"});
    // Without `initialize` the queue has no lease on the folder, so it must not accept a job.
    EXPECT_EQ(failureOf([&] { fixture.queue->enqueue(fixture.job(1)); }), BriefJobQueue::unavailableMessage)
        << "before initialize";
    fixture.queue->initialize();
    // New jobs enter as "queued" or "recording"; later states are reached through the queue
    // itself.
    EXPECT_EQ(failureOf([&] { fixture.queue->enqueue(fixture.job(1, "preparing")); }), BriefJobQueue::newStateMessage);
    EXPECT_EQ(failureOf([&] {
                  fixture.queue->enqueue(with(fixture.job(1), {{"targetId", JSValue("codex-cli")}}));
              }),
              BriefJobQueue::cloudOfflineMessage);
    EXPECT_EQ(failureOf([&] { fixture.queue->recordSkipped(fixture.job(1)); }), BriefJobQueue::skippedMessage);

    // A meeting still being recorded has no final transcript, hence no hash. `finalize` supplies
    // the hash and the revision, and moves the job to "queued".
    const JSValue recording = with(fixture.job(1, "recording"), {{"transcriptSha256", std::nullopt}});
    EXPECT_TRUE(fixture.queue->enqueue(recording).second);
    // The second member tells whether the job was added. Enqueuing the same job again is no error
    // but adds nothing, so a caller may repeat the request.
    EXPECT_FALSE(fixture.queue->enqueue(recording).second);
    const std::string hash(64, 'f');
    const JSValue queued = fixture.queue->finalize(uuid(1), hash, uuid(7));
    EXPECT_EQ(queued.stringMemberOr("state", ""), "queued");
    EXPECT_EQ(queued.stringMemberOr("transcriptRevisionId", ""), uuid(7));
    const std::string afterFirst = fixture.fileText();
    EXPECT_EQ(fixture.queue->finalize(uuid(1), hash, uuid(7)).compact(), queued.compact());
    EXPECT_EQ(fixture.fileText(), afterFirst) << "a repeated finalisation is accepted as it is";
    // Repeating is accepted only with the same values. A different hash, or leaving out the
    // revision given before, would change which transcript the job stands for, so both are
    // refused.
    EXPECT_EQ(failureOf([&] { fixture.queue->finalize(uuid(1), std::string(64, 'e'), uuid(7)); }),
              BriefJobQueue::finalizedMessage);
    EXPECT_EQ(failureOf([&] { fixture.queue->finalize(uuid(1), hash, std::nullopt); }),
              BriefJobQueue::finalizedMessage);
}

TEST(BriefJobQueue, RunsThatBreakTheProtocolFail) {
    {
        QueueFixture fixture;
        fixture.putJobs({fixture.job(1)});
        fixture.queue->initialize();
        // Returns "completed" without calling `markDispatched`. The queue does not take the
        // result's word for it and fails the job as one that was never sent.
        fixture.executor->onRun = [](const JSValue& job, const std::shared_ptr<GenerationCancellation>&,
                                     const BriefJobControls&) { return resultOf(job, "completed"); };
        fixture.runNext();
        EXPECT_EQ(fixture.state(1), "failed") << "a completed result that was never dispatched";
        EXPECT_EQ(fixture.errorCode(1), "preparation-failed");
    }
    QueueFixture fixture;
    fixture.putJobs({with(fixture.job(1), {{"targetId", JSValue("claude-cli")}, {"retryOf", JSValue(uuid(9))}})});
    fixture.queue = fixture.makeQueue({});
    fixture.briefs->folder().ensureDirectories();
    // Recovery fails queued cloud jobs, so this one is enqueued after it.
    fixture.putJobs({});
    fixture.queue->initialize();
    // No target is disabled here, so a cloud job is accepted, and it comes after recovery, so it
    // stays queued until dispatched.
    fixture.queue->enqueue(with(fixture.job(1), {{"targetId", JSValue("claude-cli")}, {"retryOf", JSValue(uuid(9))}}));
    std::string reuseFailure;
    fixture.executor->onRun = [&](const JSValue&, const std::shared_ptr<GenerationCancellation>&,
                                  const BriefJobControls& controls) -> JSValue {
        // The refusal is caught inside the run, so its message can be compared later. Uncaught, it
        // would itself end the run and hide what the abort below leads to.
        reuseFailure = failureOf([&] { controls.markCheckpointReuseStarted(); });
        // Nothing cancelled this run, so the abort is not taken as a cancellation or a deferral:
        // the job ends as "failed", not "cancelled" or "queued".
        throw MeetingBriefAborted();
    };
    fixture.runNext();
    EXPECT_EQ(reuseFailure, BriefJobQueue::reuseMismatchMessage);
    EXPECT_EQ(fixture.state(1), "failed");
}

TEST(BriefJobQueue, AnOutcomeThatCannotBeSavedStopsTheQueue) {
    QueueFixture fixture;
    fixture.putJobs({fixture.job(1)});
    fixture.queue->initialize();
    std::atomic<bool> failing{false};
    // Fails the rename that puts a new job file in place. Because the old file is then untouched,
    // the stored job keeps the last state that was saved.
    fixture.files.hook = [&](const std::string& operation, const std::string& target) {
        if (failing && operation == "rename" && target.ends_with("/jobs.json"))
            throw CoreFileError(CoreFileError::noSpace);
    };
    fixture.executor->onRun = [&](const JSValue& job, const std::shared_ptr<GenerationCancellation>&,
                                  const BriefJobControls& controls) {
        controls.markDispatched();
        // Switched on only after "dispatched" has been saved, so the one write that fails is that
        // of the outcome.
        failing = true;
        return resultOf(job, "completed");
    };
    fixture.runNext();
    // The file system works again from here on, yet the queue still refuses to enqueue and
    // dispatch below: the fault stays with the queue and is not tried again.
    fixture.files.hook = nullptr;
    EXPECT_EQ(fixture.state(1), "dispatched") << "the next process recovers it";
    EXPECT_EQ(failureOf([&] { fixture.queue->enqueue(fixture.job(2)); }), BriefJobQueue::faultMessage);
    EXPECT_EQ(failureOf([&] { fixture.queue->dispatch("t"); }), BriefJobQueue::faultMessage);
}

TEST(BriefJobQueue, DeferredOrClosedRunsGoBackOrAreInterrupted) {
    for (bool dispatchFirst : {false, true}) {
        for (bool closing : {false, true}) {
            QueueFixture fixture;
            // The job starts with one retry and an error already stored. Going back to "queued"
            // must leave both as they are, since a deferral is not a failed attempt and must not
            // use up a retry.
            const JSValue earlier = errorObject("provider-busy", "Busy.");
            fixture.putJobs({with(fixture.job(1), {{"preDispatchRetries", JSValue(1)}, {"error", earlier}})});
            fixture.queue->initialize();
            // A plain bool is enough: the run writes it before it ends, and the test reads it
            // after `waitEnded`, whose mutex orders the two. `entered` is polled while the run is
            // going on and so has to be atomic.
            bool preserve = false;
            std::atomic<bool> entered{false};
            fixture.executor->onRun = [&](const JSValue&, const std::shared_ptr<GenerationCancellation>& token,
                                          const BriefJobControls& controls) -> JSValue {
                entered = true;
                if (dispatchFirst) controls.markDispatched();
                awaitCancel(token);
                // Asked only after the cancellation, because the answer depends on why the run was
                // stopped. For an unsent run it is true both when deferred and when closing, as
                // the job will run again.
                preserve = controls.shouldPreserveUnsent();
                throw MeetingBriefAborted();
            };
            ASSERT_TRUE(fixture.queue->dispatch("t").started);
            fixture.executor->waitRunning();
            // Running counts from preparation; the cases are about a run already inside the executor.
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
            ASSERT_TRUE(entered);
            if (dispatchFirst) {
                // `entered` is set before the run marks itself, so the stored state has to be
                // awaited too. Otherwise the deferral could still find the run unsent and put it
                // back in the queue.
                EXPECT_TRUE(testing::cameWithin([&] { return fixture.state(1) == "dispatched"; },
                                                "the run to be marked dispatched"));
            }
            if (closing) {
                fixture.queue->close();
            } else {
                fixture.queue->setRecording(true);
                fixture.queue->deferUndispatched();
                // The run waits for its token and deferring does not cancel it once dispatched, so
                // without this call `waitEnded` would run into its time limit.
                if (dispatchFirst) fixture.queue->cancel(uuid(1));
            }
            fixture.waitEnded(1);
            const std::string name =
                std::string(dispatchFirst ? "dispatched, " : "unsent, ") + (closing ? "closing" : "deferred");
            if (!dispatchFirst) {
                EXPECT_EQ(fixture.state(1), "queued") << name;
                EXPECT_EQ(fixture.stored(1)["error"]->compact(), earlier.compact()) << name;
                EXPECT_EQ(fixture.stored(1)["preDispatchRetries"]->number(), 1) << name;
                EXPECT_TRUE(preserve) << name;
            } else if (closing) {
                EXPECT_EQ(fixture.state(1), "interrupted") << name;
                EXPECT_EQ(fixture.errorCode(1), "dispatch-interrupted") << name;
            } else {
                // Deferring a dispatched run does nothing; the cancel ends it.
                EXPECT_EQ(fixture.state(1), "cancelled") << name;
            }
            // Once closing has begun the queue cannot be started again; a new owner needs a new
            // queue.
            EXPECT_EQ(failureOf([&] {
                          fixture.queue->beginClose();
                          fixture.queue->initialize();
                      }),
                      BriefJobQueue::stoppedMessage);
        }
    }
}

TEST(BriefJobQueue, CancellingJobs) {
    QueueFixture fixture;
    JSValue completed = fixture.job(3, "completed");
    // A completed job is stored with the id of its result, in the same form that `resultOf` gives.
    completed.object()->set("resultId", *completed["attemptId"]);
    fixture.putJobs({fixture.job(1), fixture.job(2), completed});
    fixture.queue->initialize();
    const std::string before = fixture.fileText();
    fixture.queue->cancel(uuid(99));
    fixture.queue->cancel(uuid(3));
    EXPECT_EQ(fixture.fileText(), before) << "unknown and finished jobs are left alone";

    fixture.queue->cancel(uuid(2));
    EXPECT_EQ(fixture.state(2), "cancelled");
    // A job cancelled while queued gets this text, whereas one stopped during its run gets
    // `cancelledRunMessage`, as checked at the end. The two messages show which way the
    // cancellation took.
    EXPECT_EQ(fixture.stored(2)["error"]->compact(),
              errorObject("cancelled", "Brief generation was cancelled.").compact());

    fixture.executor->onRun = [](const JSValue&, const std::shared_ptr<GenerationCancellation>& token,
                                 const BriefJobControls&) -> JSValue {
        awaitCancel(token);
        std::this_thread::sleep_for(50ms);  // the canceller must still be waiting
        throw MeetingBriefAborted();
    };
    ASSERT_TRUE(fixture.queue->dispatch("t").started);
    fixture.executor->waitRunning();
    fixture.queue->cancel(uuid(1));
    EXPECT_EQ(fixture.state(1), "cancelled") << "settled before cancel returned";
    EXPECT_EQ(fixture.errorMessage(1), BriefJobQueue::cancelledRunMessage);
}

TEST(BriefJobQueue, CancelUnstartedAutomaticLeavesOthersAlone) {
    QueueFixture fixture;
    auto automatic = [&](unsigned n, const std::string& state) {
        return with(fixture.job(n, state), {{"origin", JSValue("automatic")}});
    };
    fixture.putJobs({automatic(1, "queued"), with(automatic(2, "queued"), {{"automaticScope", JSValue("calendar")}}),
                     fixture.job(3), automatic(4, "queued")});
    fixture.queue->initialize();
    // Job 5 is still recording and has no run, so it can be cancelled by changing the stored state
    // alone.
    fixture.queue->enqueue(automatic(5, "recording"));  // after recovery, which would interrupt it
    // Job 4 becomes dispatched, job 1 runs preparing.
    fixture.executor->onRun = [](const JSValue&, const std::shared_ptr<GenerationCancellation>& token,
                                 const BriefJobControls&) -> JSValue {
        awaitCancel(token);
        throw MeetingBriefAborted();
    };
    {
        // The store is changed directly, without the queue, so the test itself must hold the
        // folder's lock. The job passes through "preparing" as in a real run, and as the queue
        // knows of no run for it, `dispatch` is free to start job 1.
        std::lock_guard guard(fixture.briefs->folder().lock);
        fixture.briefs->update(uuid(4), [](const JSValue& j) { return with(j, {{"state", JSValue("preparing")}}); });
        fixture.briefs->update(uuid(4), [](const JSValue& j) { return with(j, {{"state", JSValue("dispatched")}}); });
    }
    ASSERT_TRUE(fixture.queue->dispatch("t").started);
    fixture.executor->waitRunning();
    fixture.queue->cancelUnstartedAutomatic();
    EXPECT_EQ(fixture.state(1), "cancelled");
    EXPECT_EQ(fixture.errorMessage(1), BriefJobQueue::cancelledRunMessage) << "stopped through its token";
    // Job 2 is automatic as well, but its calendar scope keeps it out of this cancellation. Job 3
    // was not given an automatic origin, and job 4 has already been sent.
    EXPECT_EQ(fixture.state(2), "queued");
    EXPECT_EQ(fixture.state(3), "queued");
    EXPECT_EQ(fixture.state(4), "dispatched");
    EXPECT_EQ(fixture.state(5), "cancelled");
}

TEST(BriefJobQueue, RevokingATargetCancelsItsJobsOnly) {
    QueueFixture fixture;
    fixture.queue->initialize();
    auto target = [&](unsigned n, const char* id) { return with(fixture.job(n), {{"targetId", JSValue(id)}}); };
    // The queue was initialised with no jobs, because recovery would have failed these cloud jobs
    // instead of leaving them queued.
    fixture.queue->enqueue(target(1, "codex-cli"));
    fixture.queue->enqueue(target(2, "codex-cli"));
    fixture.queue->enqueue(target(3, "claude-cli"));
    fixture.executor->onRun = [](const JSValue&, const std::shared_ptr<GenerationCancellation>& token,
                                 const BriefJobControls&) -> JSValue {
        awaitCancel(token);
        throw MeetingBriefAborted();
    };
    ASSERT_TRUE(fixture.queue->dispatch("t").started);
    fixture.executor->waitRunning();
    // Reaches both the running job 1, through its token, and job 2, which has not started. Job 3
    // belongs to another target and keeps its place.
    fixture.queue->revokeProvider("codex-cli");
    fixture.waitEnded(1);
    EXPECT_EQ(fixture.state(1), "cancelled");
    EXPECT_EQ(fixture.state(2), "cancelled");
    EXPECT_EQ(fixture.state(3), "queued");
    // The two calls are `prepare` and `run` of job 1. Reading the list without its lock is fine
    // here because that run has ended and no other was started.
    EXPECT_EQ(fixture.executor->calls.size(), 2u) << "no other job started meanwhile";
}

TEST(BriefJobQueue, DeferringLeavesSentOrCancelledRunsAlone) {
    // All three runs are held at the same point when the deferral comes. The first two have marked
    // themselves as sent or reusing; the third is unsent, and only the earlier cancellation keeps
    // it from going back to "queued".
    for (const char* mark : {"dispatched", "checkpoint reuse", "cancelled"}) {
        QueueFixture fixture;
        fixture.putJobs({with(fixture.job(1), {{"retryOf", JSValue(uuid(9))}})});
        fixture.queue->initialize();
        std::mutex lock;
        std::condition_variable changed;
        bool marked = false;
        bool release = false;
        fixture.executor->onRun = [&](const JSValue& job, const std::shared_ptr<GenerationCancellation>& token,
                                      const BriefJobControls& controls) -> JSValue {
            if (std::string(mark) == "dispatched") controls.markDispatched();
            if (std::string(mark) == "checkpoint reuse") controls.markCheckpointReuseStarted();
            std::unique_lock guard(lock);
            marked = true;
            changed.notify_all();
            changed.wait(guard, [&] { return release; });
            // The token is looked at only after the release, so the outcome shows what reached the
            // run meanwhile: an abort if it was cancelled, otherwise a "failed" result.
            if (token->isCancelled()) throw MeetingBriefAborted();
            return resultOf(job, "failed");
        };
        ASSERT_TRUE(fixture.queue->dispatch("t").started);
        {
            std::unique_lock guard(lock);
            // EXPECT instead of ASSERT, so the test goes on to set `release` even on a timeout.
            // Returning here would leave the run waiting on locals that no longer exist.
            EXPECT_TRUE(changed.wait_for(guard, testing::generousWait, [&] { return marked; }))
                << testing::waitedFor("the run to mark itself");
        }
        std::thread canceller;
        if (std::string(mark) == "cancelled") {
            // `cancel` waits until the run has settled, and the run waits for `release`, which
            // this test sets further down. Called on the test's own thread, it would never return.
            canceller = std::thread([&] { fixture.queue->cancel(uuid(1)); });
            EXPECT_TRUE(testing::cameWithin([&] { return fixture.state(1) != "cancelled"; },
                                            "the job's state to be other than cancelled"));
            // Gives the other thread time to reach the run's token, so that the cancellation comes
            // before the deferral.
            std::this_thread::sleep_for(20ms);
        }
        fixture.queue->deferUndispatched();
        {
            std::lock_guard guard(lock);
            // Changed under the lock, so the run cannot test the condition, miss the change and
            // then sleep through the notification.
            release = true;
            changed.notify_all();
        }
        if (canceller.joinable()) canceller.join();
        fixture.waitEnded(1);
        EXPECT_NE(fixture.state(1), "queued") << mark;
    }
}

// A run that ignores the cancellation holds its job past the close: the
// close stops waiting, the run still writes its outcome and gives the lease
// back once the test lets it go, after the queue's owner has let go of it.
TEST(BriefJobQueue, ClosingStopsWaitingForABlockedRunWhichStillSavesItsOutcome) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        bool dispatchFirst;
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {"dispatched", true, "completed"},
        {"unsent", false, "queued"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueFixture fixture;
        // Milliseconds that `close` may wait for a run. The test checks that it waits at least
        // this long, and allows 30 s on top so that a slow machine does not fail it.
        constexpr double bound = 300;
        fixture.queue = fixture.makeQueue({}, bound);
        fixture.putJobs({fixture.job(1)});
        fixture.queue->initialize();
        // Shared with the run, which outlives the test's hold on the queue.
        auto gate = std::make_shared<test::Gate>();
        // Gate and case are copied into the hook, as the run goes on after the test has dropped
        // the queue.
        fixture.executor->onRun = [gate, c](const JSValue& job, const std::shared_ptr<GenerationCancellation>& token,
                                            const BriefJobControls& controls) -> JSValue {
            if (c.dispatchFirst) controls.markDispatched();
            gate->pass();
            // The unsent run notices the cancellation once let go and aborts, which puts the job
            // back to "queued". The dispatched run ignores its token and returns a result, which
            // is saved as "completed" although the queue has closed.
            if (!c.dispatchFirst && token->isCancelled()) throw MeetingBriefAborted();
            return resultOf(job, "completed");
        };
        const auto letGo = [&gate] { gate->release(); };
        ASSERT_TRUE(fixture.queue->dispatch("t").started);
        ASSERT_TRUE(gate->awaitWaiting());

        const auto end = test::endWithin(
            std::chrono::milliseconds(static_cast<int>(bound)) + 30s, [&fixture] { fixture.queue->close(); }, letGo);
        EXPECT_TRUE(end.returned) << "close still waits for the run";
        EXPECT_GE(end.waited, std::chrono::milliseconds(static_cast<int>(bound)));
        const fs::path lease = fixture.briefs->folder().leasePath();
        EXPECT_TRUE(fs::exists(lease)) << "the run still writes under the lease";

        // A weak pointer watches the queue without keeping it alive. After the reset below, it can
        // stay unexpired only because the run still holds the queue.
        const std::weak_ptr<BriefJobQueue> held = fixture.queue;
        fixture.queue.reset();
        EXPECT_FALSE(held.expired()) << "the run holds the queue";
        letGo();
        fixture.waitEnded(1);
        // The end is reported while the run may still hold its pointer to the queue, so the
        // release is polled for instead of being expected right after `waitEnded`.
        const auto deadline = Clock::now() + 20s;
        while (!held.expired() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(held.expired()) << "the run never let go of the queue";
        EXPECT_EQ(fixture.state(1), c.outcome);
        // The lease goes only after the outcome has been written; given up earlier, another owner
        // could change the job file while this run was still saving.
        EXPECT_FALSE(fs::exists(lease));
        // The lease is free for the next owner.
        fixture.queue = fixture.makeQueue({});
        EXPECT_NO_THROW(fixture.queue->initialize());
    }
}

// An initialisation stuck in the file system holds the queue past the close:
// the close stops waiting at its bound, and the initialisation, once it goes
// on, finds the queue closed and gives the lease back itself.
TEST(BriefJobQueue, ClosingStopsWaitingForABlockedInitialisationWhichGivesTheLeaseBack) {
    testing::CapturedLog log;
    QueueFixture fixture;
    constexpr double bound = 300;
    fixture.queue = fixture.makeQueue({}, bound);
    fixture.putJobs({fixture.job(1)});
    auto gate = std::make_shared<test::Gate>();
    const std::string jobs = fixture.briefs->path();
    // Stops at the first operation that touches the job file, whatever its kind. By then the
    // initialisation has taken the lease, which is what the check after the close relies on.
    fixture.files.hook = [gate, jobs](const std::string&, const std::string& target) {
        if (target == jobs) gate->passOnce();
    };
    const auto letGo = [&gate] { gate->release(); };
    std::atomic<bool> initialized{false};
    // The thread has its own shared pointer to the queue. Exceptions are caught inside it, as one
    // that left the thread would end the whole test program.
    std::thread initializing([&initialized, queue = fixture.queue] {
        try {
            queue->initialize();
            initialized = true;
        } catch (...) {
            ADD_FAILURE() << "the initialisation failed";
        }
    });
    if (!gate->awaitWaiting()) {
        // Let the thread go before failing, so the test does not end on a joinable thread.
        letGo();
        initializing.join();
        FAIL() << "the initialisation never reached the gate";
    }

    const auto end = test::endWithin(
        std::chrono::milliseconds(static_cast<int>(bound)) + 30s, [&fixture] { fixture.queue->close(); }, letGo);
    const bool closed = end.returned;
    EXPECT_TRUE(closed) << "close still waits for the initialisation";
    EXPECT_GE(end.waited, std::chrono::milliseconds(static_cast<int>(bound)));
    const fs::path lease = fixture.briefs->folder().leasePath();
    EXPECT_TRUE(fs::exists(lease)) << "the initialisation still holds the lease";
    // The close logs one event when it gives up waiting. If it did not return by itself, it never
    // reached that point, so none is expected and the failure is reported just once, above.
    EXPECT_EQ(log.events("brief_queue_close_unready").size(), closed ? 1u : 0u);

    letGo();
    initializing.join();
    // Removed only after the join, since the initialising thread may be calling the hook until
    // then.
    fixture.files.hook = nullptr;
    // `initialize` returns normally even though the queue was closed while it ran; being overtaken
    // by the close is not an error for it. A fresh call on the closed queue does throw, as the
    // check below shows.
    EXPECT_TRUE(initialized.load());
    EXPECT_FALSE(fs::exists(lease)) << "the lease was never given back";
    EXPECT_THROW(fixture.queue->initialize(), BriefJobsError);
    // The lease is free for the next owner.
    fixture.queue = fixture.makeQueue({});
    EXPECT_NO_THROW(fixture.queue->initialize());
}

}  // namespace
}  // namespace orvane
