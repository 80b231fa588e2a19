#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "CoreDomain/Account/AccountCancellation.hpp"
#include "CoreDomain/Account/AccountConfig.hpp"
#include "CoreDomain/Account/AccountOAuthTransport.hpp"
#include "CoreDomain/Account/AccountSession.hpp"
#include "CoreDomain/Account/AccountSnapshot.hpp"
#include "CoreDomain/Account/AccountStore.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/RecursiveMutex.hpp"

namespace orvane {

// The account state machine of one opened configuration: the snapshot, the
// verified session in memory and at most one running operation (a sign-in,
// a revalidation or a sign-out) on a thread of its own. Every change of the
// snapshot after construction is published under the service's lock, so
// notifications leave in the order of the changes. Stale work is fenced by an
// epoch: an operation changes the state only while its id is the epoch and
// its token is not cancelled. Nothing here logs and nothing fails a caller:
// every outcome is a snapshot.
//
// Lock order: `initializing`, the store's lock, `lock`, the publisher's own.
class AccountService : public std::enable_shared_from_this<AccountService> {
public:
    enum class OperationKind { signIn, revalidate, signOut };

    using Open = AccountOAuthTransport::Open;
    using Publish = std::function<void(const AccountSnapshot&)>;
    using Now = std::function<std::int64_t()>;

    static constexpr std::size_t operationStackBytes = 1'048'576;
    // A session verified this recently, whose token lasts a minute more, is fresh.
    static constexpr std::int64_t freshMilliseconds = 59'999;
    static constexpr std::int64_t expiryMarginMilliseconds = 60'000;

    class Operation {
    public:
        Operation(std::int64_t id, OperationKind kind, AccountSnapshot previous)
            : id(id), kind(kind), previous(std::move(previous)) {}

        const std::int64_t id;
        const OperationKind kind;
        // Under its own lock, unannotated: a cancellation is set and read on any thread, and it locks itself.
        const std::shared_ptr<AccountCancellation> cancellation = std::make_shared<AccountCancellation>();
        const AccountSnapshot previous;
        // Under the service's lock_, unannotated: an Operation cannot name the lock of its service.
        bool committed = false;

        // The service's snapshot when the operation's work ended.
        AccountSnapshot wait();
        void finish(AccountSnapshot snapshot);

    private:
        Mutex conditionLock_;
        std::condition_variable condition_;
        std::optional<AccountSnapshot> result_ ORVANE_GUARDED_BY(conditionLock_);
    };

    // What a call answers: a snapshot now, or a function that waits for the
    // operation it joined.
    class Entry {
    public:
        static Entry now(AccountSnapshot snapshot) { return Entry(std::move(snapshot)); }
        static Entry later(std::function<AccountSnapshot()> wait) { return Entry(std::move(wait)); }
        bool isNow() const noexcept { return std::holds_alternative<AccountSnapshot>(value_); }
        AccountSnapshot answer() const;

    private:
        explicit Entry(AccountSnapshot snapshot) : value_(std::move(snapshot)) {}
        explicit Entry(std::function<AccountSnapshot()> wait) : value_(std::move(wait)) {}
        std::variant<AccountSnapshot, std::function<AccountSnapshot()>> value_;
    };

    // Shared by every sign-in request that arrives while a sign-out runs.
    // Under the service's lock.
    struct QueuedSignIn {
        bool cancelled = false;
        std::optional<Entry> entry;
    };

    // A configuration that fails AccountConfig::validated is dropped.
    static std::shared_ptr<AccountService> make(std::optional<AccountConfig> config,
                                                std::shared_ptr<AccountStore> store,
                                                std::shared_ptr<AccountOAuthTransport> oauth, Open open, Now now,
                                                double revokeTimeoutSeconds, Publish publish);

    AccountSnapshot get() ORVANE_EXCLUDES(lock_);
    Entry enterStart() ORVANE_EXCLUDES(lock_);
    AccountSnapshot cancel() ORVANE_EXCLUDES(lock_);
    Entry enterRevalidate() ORVANE_EXCLUDES(lock_);
    Entry enterSignOut() ORVANE_EXCLUDES(lock_);
    // Stops everything for good: nothing is published any more, waiting
    // calls still answer.
    AccountSnapshot dispose() ORVANE_EXCLUDES(lock_);

    // The snapshot's error for a failure; none for a cancellation.
    static std::optional<AccountErrorCode> code(const std::exception_ptr& error);

    AccountService(std::optional<AccountConfig> config, std::shared_ptr<AccountStore> store,
                   std::shared_ptr<AccountOAuthTransport> oauth, Open open, Now now, double revokeTimeoutSeconds,
                   Publish publish);

private:
    void initialize() ORVANE_EXCLUDES(initializing_, lock_);
    Entry enterStartHeld() ORVANE_REQUIRES(lock_);
    void invalidate() ORVANE_REQUIRES(lock_);
    std::shared_ptr<Operation> begin(OperationKind kind) ORVANE_REQUIRES(lock_);
    bool current(const Operation& operation) const ORVANE_REQUIRES(lock_);
    void publish(AccountSnapshot snapshot, const Operation& operation) ORVANE_REQUIRES(lock_);
    // Sets and publishes the snapshot unless disposed.
    void emit(AccountSnapshot snapshot) ORVANE_REQUIRES(lock_);
    void run(const std::shared_ptr<Operation>& operation,
             void (AccountService::*work)(const std::shared_ptr<Operation>&)) ORVANE_REQUIRES(lock_);
    static Entry waitFor(const std::shared_ptr<Operation>& operation);

    void signInWork(const std::shared_ptr<Operation>& operation) ORVANE_EXCLUDES(lock_);
    void restoreWork(const std::shared_ptr<Operation>& operation) ORVANE_EXCLUDES(lock_);
    void signOutWork(const std::shared_ptr<Operation>& operation) ORVANE_EXCLUDES(lock_);
    void commit(const AccountSession& session, const std::shared_ptr<Operation>& operation) ORVANE_EXCLUDES(lock_);

    // Under no lock, unannotated: set by the constructor and only read after.
    std::optional<AccountConfig> config_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every AccountStore locks itself.
    const std::shared_ptr<AccountStore> store_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every AccountOAuthTransport locks
    // itself.
    const std::shared_ptr<AccountOAuthTransport> oauth_;
    const Open open_;
    const Now now_;
    const Publish publishSnapshot_;
    const double revokeTimeout_;

    RecursiveMutex lock_;
    Mutex initializing_;
    bool initialized_ ORVANE_GUARDED_BY(initializing_) = false;
    AccountSnapshot snapshot_ ORVANE_GUARDED_BY(lock_);
    std::optional<AccountSession> session_ ORVANE_GUARDED_BY(lock_);
    std::shared_ptr<Operation> operation_ ORVANE_GUARDED_BY(lock_);
    std::shared_ptr<QueuedSignIn> queuedSignIn_ ORVANE_GUARDED_BY(lock_);
    std::int64_t epoch_ ORVANE_GUARDED_BY(lock_) = 0;
    bool disposed_ ORVANE_GUARDED_BY(lock_) = false;
    std::optional<std::int64_t> lastVerifiedAt_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
