#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Briefs/BriefJobExecutor.hpp"
#include "CoreDomain/Briefs/BriefJobPreparationError.hpp"
#include "CoreDomain/Briefs/BriefJobStore.hpp"
#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The persistent brief queue of one library: one job runs at a time on a
// thread of its own and its outcome is written back into its record. The
// first initialize() takes the folder lease and repairs what an earlier
// process left half done.
//
// Lock order: `lock` may be held while the store takes the folder lock, never
// the reverse; an active job's `dispatchOnce` is held across the dispatched
// write; `readiness` is never held together with `lock`. A run thread shares
// the queue and its store, so closing waits for a run only closeWaitMs: a run
// that outlasts it still writes its outcome and then gives the lease back.
class BriefJobQueue : public std::enable_shared_from_this<BriefJobQueue> {
public:
    static constexpr const char* stoppedMessage = "The brief queue has stopped.";
    static constexpr const char* unavailableMessage =
        "The brief queue is not available. Restart the app and try again.";
    static constexpr const char* faultMessage =
        "The brief queue could not save its state. Restart the app and check storage before retrying.";
    static constexpr const char* cloudOfflineMessage =
        "Cloud briefs are unavailable in this offline phase. No transcript was sent.";
    static constexpr const char* newStateMessage = "New brief jobs must be recording or queued.";
    static constexpr const char* skippedMessage = "Choose a skipped brief enrollment.";
    static constexpr const char* finalizedMessage = "This recording's brief enrollment has already been finalized.";
    static constexpr const char* resultMismatchMessage = "The saved brief result does not match its queued attempt.";
    static constexpr const char* invalidResultMessage = "The brief executor returned an invalid result.";
    static constexpr const char* reuseMismatchMessage = "Checkpoint reuse does not match this brief job.";
    static constexpr const char* cancelledMessage = "Brief generation was cancelled.";
    static constexpr const char* cancelledRunMessage =
        "Brief generation was cancelled. A dispatched request may still count toward provider usage.";
    static constexpr std::size_t runStackBytes = 8'388'608;

    struct Options {
        std::vector<std::string> disabledTargets;
        std::vector<std::string> explicitRetryRecoveredTargets;
        double retryDelayMs = 0;
        std::function<double()> nowMs;
        std::function<void(const std::string&)> ended;
        // How long close() waits for a cancelled run to write its outcome, and
        // then for an initialisation under way.
        double closeWaitMs = 5'000;
    };

    // The two answers of the dispatcher's start callback.
    struct Dispatch {
        bool started = false;
        std::optional<double> wakeAfterMs;
        static Dispatch idle(std::optional<double> wakeAfterMs = std::nullopt) { return {false, wakeAfterMs}; }
        static Dispatch startedRun() { return {true, std::nullopt}; }
    };

    // Lives in a shared_ptr: a run thread holds it.
    BriefJobQueue(std::shared_ptr<BriefJobStore> store, std::weak_ptr<BriefJobExecutor> executor, Options options);
    BriefJobQueue(const BriefJobQueue&) = delete;
    BriefJobQueue& operator=(const BriefJobQueue&) = delete;

    BriefJobStore& store() noexcept { return *store_; }

    void initialize();
    void beginClose() noexcept;
    // The owner's closing: begin, wait for the running job and then for a
    // running initialisation (at most closeWaitMs each), give the lease back,
    // or leave that to a run or an initialisation still under way.
    void close() noexcept;
    void setRecording(bool recording);
    std::pair<JSValue, bool> enqueue(const JSValue& job);
    void recordSkipped(const JSValue& job);
    JSValue finalize(const std::string& id, const std::string& transcriptSha256,
                     const std::optional<std::string>& transcriptRevisionId);
    Dispatch dispatch(const std::string& taskId);

    void cancel(const std::string& id);
    void cancelUnstartedAutomatic();
    void revokeProvider(const std::string& targetId);
    void deferUndispatched() noexcept;

    static JSValue error(std::string_view code, std::string_view message);
    static bool unsent(const JSValue& result);
    static JSValue safePreparationError(const BriefJobPreparationError& error);
    static JSValue unsentError(const std::exception_ptr& error);

private:
    struct Active {
        // Under the queue's lock_, unannotated: an Active cannot name the lock of its queue; `id` is fixed
        // once the job is claimed.
        JSValue job;
        // Under the queue's lock_, unannotated: as job.
        std::string id;
        // Under its own lock, unannotated: a cancellation is set and read on any thread, and it locks itself.
        const std::shared_ptr<GenerationCancellation> cancellation = std::make_shared<GenerationCancellation>();
        // Under the queue's lock_, unannotated: as job.
        bool dispatched = false;
        // Under the queue's lock_, unannotated: as job.
        bool checkpointReuseStarted = false;
        // Under the queue's lock_, unannotated: as job.
        bool cancel = false;
        // Under the queue's lock_, unannotated: as job.
        bool deferred = false;
        // Under the queue's lock_, unannotated: as job.
        bool dispatching = false;
        Mutex dispatchOnce;
        // Under the queue's lock_, unannotated: as job.
        bool checkpointing = false;
        // Under its own lock, unannotated: a cancellation is set and read on any thread, and it locks itself.
        const std::shared_ptr<GenerationCancellation> settled = std::make_shared<GenerationCancellation>();
    };
    using Pairs = std::vector<std::pair<std::string, std::optional<JSValue>>>;

    void recover();
    void assertRunning() ORVANE_EXCLUDES(lock_);
    void execute(const std::shared_ptr<Active>& active);
    BriefJobControls controls(const std::shared_ptr<Active>& active);
    void settle(const std::shared_ptr<Active>& active, const std::exception_ptr& failure);
    JSValue finish(const JSValue& job, const JSValue& result);
    JSValue change(const std::string& id, const Pairs& pairs);
    std::optional<JSValue> savedResult(const JSValue& job) noexcept;
    std::vector<JSValue> jobs();
    std::string isoNow(double offsetMs = 0) const;
    bool disabled(const JSValue& job) const;
    std::shared_ptr<Active> cancelMatching(const std::string& id, bool unstartedOnly) ORVANE_REQUIRES(lock_);
    void cancelLoop(const std::string& id, bool unstartedOnly);
    static void waitSettled(const Active& active);

    // Under its own lock, unannotated: the pointer never changes, and the BriefJobStore it points to locks itself.
    const std::shared_ptr<BriefJobStore> store_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every BriefJobExecutor locks itself.
    const std::weak_ptr<BriefJobExecutor> executor_;
    const Options options_;

    Mutex lock_;
    Mutex readinessLock_;
    std::condition_variable readiness_;
    bool initialized_ ORVANE_GUARDED_BY(readinessLock_) = false;
    bool initializing_ ORVANE_GUARDED_BY(readinessLock_) = false;
    bool closedReady_ ORVANE_GUARDED_BY(readinessLock_) = false;  // `closed` as seen under readiness
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;                // `closed` as seen under lock
    bool recording_ ORVANE_GUARDED_BY(lock_) = false;
    std::int64_t holds_ ORVANE_GUARDED_BY(lock_) = 0;
    bool fault_ ORVANE_GUARDED_BY(lock_) = false;
    std::shared_ptr<Active> active_ ORVANE_GUARDED_BY(lock_);
    // close() gave up waiting for the active run, which gives the lease back.
    bool leaseOwedByRun_ ORVANE_GUARDED_BY(lock_) = false;
    // close() gave up waiting for initialize(), which gives the lease back.
    bool leaseOwedByInitialize_ ORVANE_GUARDED_BY(readinessLock_) = false;
};

}  // namespace orvane
