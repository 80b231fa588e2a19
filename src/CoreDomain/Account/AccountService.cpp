/*
 * Runs the account's sign-in, revalidation and sign-out on background threads, with one operation
 * current at a time, and keeps the snapshot the shell sees. An enter method decides under lock_
 * what to do, starts an operation with begin and run, and returns an Entry whose answer may block
 * until that operation finishes. The workers make their store and network calls without lock_ and
 * take it again to check with current that they still count before they publish. Replacing or
 * cancelling an operation raises epoch_, so its thread may run on for a while but its result is
 * dropped.
 */
#include "CoreDomain/Account/AccountService.hpp"

#include <system_error>

#include "CoreDomain/Account/AccountDeadline.hpp"
#include "CoreDomain/Account/AccountOAuthError.hpp"
#include "CoreDomain/Account/AccountStorageError.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/RecursiveMutex.hpp"

namespace orvane {

// The result stays set once it is there, so several callers can wait on one operation and a late
// one returns at once.
AccountSnapshot AccountService::Operation::wait() {
    MutexLock guard(conditionLock_);
    while (!result_) guard.wait(condition_);
    return *result_;
}

void AccountService::Operation::finish(AccountSnapshot snapshot) {
    {
        MutexLock guard(conditionLock_);
        result_ = std::move(snapshot);
    }
    condition_.notify_all();
}

// Either copies a ready snapshot or runs a function that may block until an operation ends. Call
// it without lock_, which the operation needs in order to end.
AccountSnapshot AccountService::Entry::answer() const {
    if (const auto* snapshot = std::get_if<AccountSnapshot>(&value_)) return *snapshot;
    return std::get<std::function<AccountSnapshot()>>(value_)();
}

std::shared_ptr<AccountService> AccountService::make(std::optional<AccountConfig> config,
                                                     std::shared_ptr<AccountStore> store,
                                                     std::shared_ptr<AccountOAuthTransport> oauth, Open open, Now now,
                                                     double revokeTimeoutSeconds, Publish publish) {
    // The object must be owned by a shared_ptr, because run and enterStartHeld call
    // shared_from_this.
    return std::make_shared<AccountService>(std::move(config), std::move(store), std::move(oauth), std::move(open),
                                            std::move(now), revokeTimeoutSeconds, std::move(publish));
}

AccountService::AccountService(std::optional<AccountConfig> config, std::shared_ptr<AccountStore> store,
                               std::shared_ptr<AccountOAuthTransport> oauth, Open open, Now now,
                               double revokeTimeoutSeconds, Publish publish)
    : store_(std::move(store)),
      oauth_(std::move(oauth)),
      open_(std::move(open)),
      now_(std::move(now)),
      publishSnapshot_(std::move(publish)),
      revokeTimeout_(revokeTimeoutSeconds),
      snapshot_{AccountStatus::unavailable, std::nullopt, std::nullopt} {
    // Without a configuration the account stays unavailable with no error; a refused one is
    // unavailable with configurationUnavailable. config_ is set only after validation, so the
    // other methods need only test whether it is there.
    if (!config) return;
    try {
        // The account only answers "configuration-unavailable"; the shell's
        // author learns from the log which member broke which rule.
        if (const std::optional<AccountConfig::Refusal> refused = AccountConfig::refusal(*config)) {
            CoreLog::log("account_configuration_refused", "warning",
                         {{"member", JSONValue(refused->member)}, {"reason", JSONValue(refused->reason)}});
        }
        config_ = AccountConfig::validated(*config);
        snapshot_ = AccountSnapshot{AccountStatus::signedOut, std::nullopt, std::nullopt};
    } catch (...) {
        snapshot_ =
            AccountSnapshot{AccountStatus::unavailable, std::nullopt, AccountErrorCode::configurationUnavailable};
    }
}

// None means that there is no error to show, as after a cancellation. An exception of an unknown
// type counts as signInFailed.
std::optional<AccountErrorCode> AccountService::code(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AccountStorageError& storage) {
        return storage.code;
    } catch (const AccountOAuthError& oauth) {
        switch (oauth.value) {
            case AccountOAuthError::cancelled:
                return std::nullopt;
            case AccountOAuthError::connectionFailed:
                return AccountErrorCode::connectionFailed;
            case AccountOAuthError::signInFailed:
                return AccountErrorCode::signInFailed;
            case AccountOAuthError::signInTimeout:
                return AccountErrorCode::signInTimeout;
            case AccountOAuthError::sessionExpired:
                return AccountErrorCode::sessionExpired;
            case AccountOAuthError::accountMismatch:
                return AccountErrorCode::accountMismatch;
            case AccountOAuthError::configurationUnavailable:
                return AccountErrorCode::configurationUnavailable;
        }
        return AccountErrorCode::signInFailed;
    } catch (...) {
        return AccountErrorCode::signInFailed;
    }
}

void AccountService::initialize() {
    // Held throughout, so a second caller waits until the stored user has been read rather than
    // seeing the snapshot from before. initialized_ is set first, so a failed read is not
    // repeated.
    MutexLock initializing(initializing_);
    if (initialized_) return;
    initialized_ = true;
    if (!config_) return;
    {
        MutexLock<RecursiveMutex> guard(lock_);
        if (disposed_) return;
    }
    std::optional<AccountUser> user;
    bool failed = false;
    try {
        // Read without lock_, so dispose can come in between; hence the second look at disposed_
        // below. With no stored user the snapshot stays signedOut and nothing is published.
        user = store_->peek(config_->binding());
    } catch (...) {
        failed = true;
    }
    MutexLock<RecursiveMutex> guard(lock_);
    if (disposed_) return;
    if (failed) {
        emit(AccountSnapshot{AccountStatus::signedOut, std::nullopt, AccountErrorCode::storageFailed});
    } else if (user) {
        emit(AccountSnapshot{AccountStatus::restoring, std::move(user), std::nullopt});
    }
}

// Needs lock_ held, and the publish callback runs under it. The lock is recursive, so the callback
// may call back into the service on the same thread. What it throws is dropped, and the snapshot
// has already changed by then.
void AccountService::emit(AccountSnapshot snapshot) {
    if (disposed_) return;
    snapshot_ = std::move(snapshot);
    try {
        publishSnapshot_(snapshot_);
    } catch (...) {
    }
}

// Needs lock_. The new epoch makes current false for the old operation at once, and the
// cancellation ends its blocked fetch. Callers already waiting hold the operation themselves and
// are answered when its thread ends.
void AccountService::invalidate() {
    ++epoch_;
    if (operation_) operation_->cancellation->cancel();
    operation_.reset();
}

std::shared_ptr<AccountService::Operation> AccountService::begin(OperationKind kind) {
    // The state to fall back to. If a sign-in replaces a revalidation that began from signedIn,
    // the snapshot says restoring, but previous must stay signedIn. After a commit the snapshot
    // itself is the settled state. Has to be read before invalidate, which drops operation_.
    AccountSnapshot previous = operation_ && !operation_->committed ? operation_->previous : snapshot_;
    invalidate();
    operation_ = std::make_shared<Operation>(epoch_, kind, std::move(previous));
    return operation_;
}

// Needs lock_. The answer holds only while the lock is kept, so the check and the change that
// depends on it belong in one locked block.
bool AccountService::current(const Operation& operation) const {
    return !disposed_ && operation.id == epoch_ && !operation.cancellation->isCancelled();
}

void AccountService::publish(AccountSnapshot snapshot, const Operation& operation) {
    if (current(operation)) emit(std::move(snapshot));
}

AccountService::Entry AccountService::waitFor(const std::shared_ptr<Operation>& operation) {
    return Entry::later([operation] { return operation->wait(); });
}

void AccountService::run(const std::shared_ptr<Operation>& operation,
                         void (AccountService::*work)(const std::shared_ptr<Operation>&)) {
    // Clears operation_ only if no newer operation has taken its place. This must come before
    // finish: a queued sign-in woken while operation_ still held the sign-out would queue again.
    // Waiters receive the service's snapshot at that moment, which a newer operation may have set.
    const auto finished = [](AccountService& service, const std::shared_ptr<Operation>& done) {
        AccountSnapshot copy;
        {
            MutexLock<RecursiveMutex> guard(service.lock_);
            if (service.operation_ == done) service.operation_.reset();
            copy = service.snapshot_;
        }
        done->finish(std::move(copy));
    };
    try {
        // Shares the service and the operation: it may outlive the caller.
        WorkThread::start("orvane.account", operationStackBytes,
                          [self = shared_from_this(), operation, work, finished] {
                              // Nothing may skip finished, or the operation's waiters would block
                              // forever.
                              try {
                                  ((*self).*work)(operation);
                              } catch (...) {
                              }
                              finished(*self, operation);
                          })
            .detach();
    } catch (...) {
        // No thread: the operation ends here as a failed one.
        publish(AccountSnapshot{operation->previous.status, operation->previous.user, AccountErrorCode::signInFailed},
                *operation);
        // Runs on the caller's thread, which already holds lock_; that works because the lock is
        // recursive.
        finished(*this, operation);
    }
}

AccountSnapshot AccountService::get() {
    initialize();
    MutexLock<RecursiveMutex> guard(lock_);
    return snapshot_;
}

AccountService::Entry AccountService::enterStart() {
    initialize();
    MutexLock<RecursiveMutex> guard(lock_);
    return enterStartHeld();
}

// Expects lock_ to be held. It is separate from enterStart so that a queued sign-in can start
// under the lock it already has.
AccountService::Entry AccountService::enterStartHeld() {
    if (!config_ || disposed_) return Entry::now(snapshot_);
    // A second request joins the running sign-in instead of opening the browser again.
    if (operation_ && operation_->kind == OperationKind::signIn) return waitFor(operation_);
    if (operation_ && operation_->kind == OperationKind::signOut) {
        // Requests made during a sign-out share one queue entry. If two callers wait, the first
        // one through starts the sign-in and stores its Entry, and the second takes that same
        // Entry.
        if (!queuedSignIn_) queuedSignIn_ = std::make_shared<QueuedSignIn>();
        return Entry::later([self = shared_from_this(), queued = queuedSignIn_, signOut = operation_] {
            // Waits before taking lock_, since the sign-out's worker needs the lock to finish.
            signOut->wait();
            std::optional<Entry> entry;
            {
                MutexLock<RecursiveMutex> guard(self->lock_);
                if (queued->cancelled) {
                    entry = Entry::now(self->snapshot_);
                } else if (queued->entry) {
                    entry = queued->entry;
                } else {
                    // A cancel may have emptied the slot and a later request filled it again; only
                    // this entry's own slot is cleared.
                    if (self->queuedSignIn_ == queued) self->queuedSignIn_.reset();
                    queued->entry = self->enterStartHeld();
                    entry = queued->entry;
                }
            }
            // Outside the lock, because the answer may block for the whole sign-in.
            return entry->answer();
        });
    }
    // A running revalidation is replaced here: begin cancels it and takes over its previous state.
    const std::shared_ptr<Operation> operation = begin(OperationKind::signIn);
    publish(AccountSnapshot{AccountStatus::signingIn, operation->previous.user, std::nullopt}, *operation);
    run(operation, &AccountService::signInWork);
    return waitFor(operation);
}

void AccountService::signInWork(const std::shared_ptr<Operation>& operation) {
    try {
        const AccountAuthorization authorization = oauth_->signIn(*config_, open_, *operation->cancellation);
        {
            MutexLock<RecursiveMutex> guard(lock_);
            if (!current(*operation)) return;
        }
        commit(AccountSession{*config_, authorization.user, authorization.tokens}, operation);
    } catch (...) {
        // A failure returns to the state from before the sign-in and adds the error, or none if it
        // was cancelled. If the operation has been replaced, publish drops this.
        const std::optional<AccountErrorCode> failure = code(std::current_exception());
        MutexLock<RecursiveMutex> guard(lock_);
        publish(AccountSnapshot{operation->previous.status, operation->previous.user, failure}, *operation);
    }
}

// Must be called without lock_ during the save, as both callbacks take it themselves. The first
// tells the store whether the session is still wanted; the second checks again, because the
// operation may be replaced between the two, and returns false without changing anything in that
// case.
void AccountService::commit(const AccountSession& session, const std::shared_ptr<Operation>& operation) {
    store_->save(
        session,
        [&] {
            MutexLock<RecursiveMutex> guard(lock_);
            return current(*operation);
        },
        [&] {
            MutexLock<RecursiveMutex> guard(lock_);
            if (!current(*operation)) return false;
            // From here on cancel leaves the operation alone, and begin falls back to the new
            // snapshot rather than the old state.
            operation->committed = true;
            session_ = session;
            lastVerifiedAt_ = now_();
            publish(AccountSnapshot{AccountStatus::signedIn, session.user, std::nullopt}, *operation);
            return true;
        });
}

AccountSnapshot AccountService::cancel() {
    initialize();
    MutexLock<RecursiveMutex> guard(lock_);
    if (queuedSignIn_) {
        queuedSignIn_->cancelled = true;
        queuedSignIn_.reset();
    }
    // A sign-out cannot be cancelled, only the sign-in queued behind it. A committed operation has
    // already taken effect, so it stays as well.
    if (operation_ && operation_->kind != OperationKind::signOut && !operation_->committed) {
        const std::shared_ptr<Operation> operation = operation_;
        invalidate();
        // Uses emit, because after invalidate the operation is no longer current and publish would
        // drop the snapshot.
        emit(AccountSnapshot{operation->previous.status, operation->previous.user, std::nullopt});
    }
    return snapshot_;
}

AccountService::Entry AccountService::enterRevalidate() {
    initialize();
    MutexLock<RecursiveMutex> guard(lock_);
    if (!config_ || disposed_) return Entry::now(snapshot_);
    // Joins whatever is running, a sign-in or sign-out included, instead of replacing it.
    if (operation_) return waitFor(operation_);
    if (snapshot_.status == AccountStatus::signedOut) return Entry::now(snapshot_);
    const std::int64_t now = now_();
    // Skips the network only if the last check is recent and the token also outlives the margin. A
    // token close to its expiry is checked again even if it was verified a moment ago.
    if (snapshot_.status == AccountStatus::signedIn && lastVerifiedAt_ && now - *lastVerifiedAt_ <= freshMilliseconds &&
        session_ && now + expiryMarginMilliseconds < session_->tokens.expiresAt) {
        return Entry::now(snapshot_);
    }
    const std::shared_ptr<Operation> operation = begin(OperationKind::revalidate);
    publish(AccountSnapshot{AccountStatus::restoring, operation->previous.user, std::nullopt}, *operation);
    run(operation, &AccountService::restoreWork);
    return waitFor(operation);
}

void AccountService::restoreWork(const std::shared_ptr<Operation>& operation) {
    try {
        std::optional<AccountSession> session;
        {
            MutexLock<RecursiveMutex> guard(lock_);
            session = session_;
        }
        // The session in memory comes first; the store is read only when there is none, as after a
        // start or a failed revalidation.
        if (!session) session = store_->load(*config_);
        {
            MutexLock<RecursiveMutex> guard(lock_);
            if (!current(*operation)) return;
            if (!session) {
                session_.reset();
                publish(AccountSnapshot{AccountStatus::signedOut, std::nullopt, std::nullopt}, *operation);
                return;
            }
        }
        AccountCancellation& token = *operation->cancellation;
        AccountUser user;
        AccountTokens tokens;
        // A token that still has more than the margin left is tried as it is; otherwise it is
        // refreshed straight away.
        if (now_() + expiryMarginMilliseconds < session->tokens.expiresAt) {
            try {
                user = oauth_->identify(*config_, session->tokens, session->user.id, token);
                tokens = session->tokens;
            } catch (const AccountOAuthError& error) {
                // Only a rejected session with a refresh token at hand is worth a refresh. A
                // failed connection, for one, goes to the outer handler and ends as offline.
                if (error.value != AccountOAuthError::sessionExpired || !session->tokens.refreshToken) throw;
                AccountAuthorization refreshed = oauth_->refresh(*config_, session->tokens, session->user.id, token);
                user = std::move(refreshed.user);
                tokens = std::move(refreshed.tokens);
            }
        } else {
            AccountAuthorization refreshed = oauth_->refresh(*config_, session->tokens, session->user.id, token);
            user = std::move(refreshed.user);
            tokens = std::move(refreshed.tokens);
        }
        {
            MutexLock<RecursiveMutex> guard(lock_);
            if (!current(*operation)) return;
        }
        // Tokens that turn out to belong to another user must not overwrite the session; the
        // mismatch ends as expired.
        if (user.id != session->user.id) throw AccountOAuthError(AccountOAuthError::accountMismatch);
        commit(AccountSession{*config_, std::move(user), std::move(tokens)}, operation);
    } catch (...) {
        const std::optional<AccountErrorCode> failure = code(std::current_exception());
        MutexLock<RecursiveMutex> guard(lock_);
        if (!current(*operation)) return;
        // Only the copy in memory goes. The store is not cleared here, so the next revalidation
        // loads from it again and an offline account can recover.
        session_.reset();
        const bool expired =
            failure == AccountErrorCode::sessionExpired || failure == AccountErrorCode::accountMismatch;
        publish(AccountSnapshot{expired ? AccountStatus::expired : AccountStatus::offline, operation->previous.user,
                                failure},
                *operation);
    }
}

AccountService::Entry AccountService::enterSignOut() {
    initialize();
    MutexLock<RecursiveMutex> guard(lock_);
    if (!config_ || disposed_) return Entry::now(snapshot_);
    if (operation_ && operation_->kind == OperationKind::signOut) return waitFor(operation_);
    // Replaces a running sign-in or revalidation. No interim state is published; the snapshot
    // changes once the local data is gone.
    const std::shared_ptr<Operation> operation = begin(OperationKind::signOut);
    run(operation, &AccountService::signOutWork);
    return waitFor(operation);
}

// The order matters: the tokens are fetched first because clearing removes them, then the local
// session goes, and only then is the server asked to revoke. A slow or failing server thus cannot
// keep the user signed in.
void AccountService::signOutWork(const std::shared_ptr<Operation>& operation) {
    std::optional<AccountTokens> tokens;
    bool incomplete = false;
    {
        MutexLock<RecursiveMutex> guard(lock_);
        if (session_) tokens = session_->tokens;
    }
    if (!tokens) {
        try {
            if (const std::optional<AccountSession> stored = store_->load(*config_)) tokens = stored->tokens;
        } catch (...) {
            // Unreadable tokens cannot be revoked. That is reported as incomplete only if a user
            // was known before.
            incomplete = operation->previous.user.has_value();
        }
    }
    try {
        store_->clear();
    } catch (...) {
        MutexLock<RecursiveMutex> guard(lock_);
        // The store still holds the session, so the previous status comes back with an error,
        // session_ is kept and nothing is revoked.
        publish(AccountSnapshot{operation->previous.status, operation->previous.user, AccountErrorCode::storageFailed},
                *operation);
        return;
    }
    {
        MutexLock<RecursiveMutex> guard(lock_);
        if (!current(*operation)) return;
        session_.reset();
        lastVerifiedAt_.reset();
        publish(AccountSnapshot{AccountStatus::signedOut, std::nullopt,
                                incomplete ? std::optional<AccountErrorCode>(AccountErrorCode::signOutIncomplete)
                                           : std::nullopt},
                *operation);
    }
    if (!tokens) return;
    // Separate from the operation's own cancellation: if the deadline cancelled that one, current
    // would be false and the signOutIncomplete below would be dropped. The link runs one way, so
    // cancelling the operation also ends the revocation.
    const auto revocation = std::make_shared<AccountCancellation>();
    const AccountCancellation::Remover unlink =
        operation->cancellation->onCancel([revocation] { revocation->cancel(); });
    try {
        const AccountDeadline deadline(revokeTimeout_, [revocation] { revocation->cancel(); });
        oauth_->revoke(*config_, *tokens, *revocation);
    } catch (...) {
        // A refused or timed-out revocation does not undo the sign-out; it only adds the error.
        MutexLock<RecursiveMutex> guard(lock_);
        publish(AccountSnapshot{AccountStatus::signedOut, std::nullopt, AccountErrorCode::signOutIncomplete},
                *operation);
    }
    unlink();
}

// Does not call initialize, so it never reads the store. With disposed_ set, emit publishes
// nothing more, and workers still running find themselves no longer current. The caller gets the
// last snapshot, unchanged.
AccountSnapshot AccountService::dispose() {
    MutexLock<RecursiveMutex> guard(lock_);
    disposed_ = true;
    if (queuedSignIn_) {
        queuedSignIn_->cancelled = true;
        queuedSignIn_.reset();
    }
    invalidate();
    session_.reset();
    return snapshot_;
}

}  // namespace orvane
