/*
 * Exercises the account service end to end: real storage in a temporary folder and a real OAuth
 * client talking over HTTP to a provider run by the test. The fixture builds a service whose
 * callbacks report into one shared, mutex-guarded record of browser openings and published
 * snapshots. Tests enter an operation on their own thread, let a helper thread wait for its
 * answer, and meanwhile hold the browser or a provider path to freeze the operation at a known
 * point. They then compare the answer, the published sequence, the request counts and what is left
 * in the store. Each hold has to be released before the answer that depends on it is awaited.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "CoreDomain/Account/AccountOAuth.hpp"
#include "CoreDomain/Account/AccountService.hpp"
#include "CoreDomain/Account/AccountStorage.hpp"
#include "CoreDomain/Account/SealedAccountEncryption.hpp"
#include "CorePlatform/Account/PosixLoopbackHTTP.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Http/CurlHTTPTransport.hpp"
#include "CorePlatform/Secrets/ProfileStorageKey.hpp"
#include "support/BoundedWaits.hpp"
#include "support/OidcTestProvider.hpp"
#include "support/TempFiles.hpp"
#include "support/TestBrowser.hpp"

namespace orvane {

// Failures show snapshots as their JSON form.
void PrintTo(const AccountSnapshot& snapshot, std::ostream* out) { *out << snapshot.json().compact(); }

namespace account_service_tests {

using namespace std::chrono_literals;
using test::OidcTestProvider;
using Status = AccountStatus;
using Code = AccountErrorCode;

// In milliseconds, like the offsets added to it: 60'000 is a minute and 3'600'000 an hour.
constexpr std::int64_t kStart = 1'700'000'000'000;
// Also the user a browser sign-in is expected to yield, so it has to agree with the provider's
// default user and with the JSON in RevalidationOutcomes.
const AccountUser kAda{"user-1", "Ada Lovelace", "ada@example.com"};

AccountSnapshot snap(Status status, std::optional<AccountUser> user = std::nullopt,
                     std::optional<AccountErrorCode> error = std::nullopt) {
    return AccountSnapshot{status, std::move(user), error};
}

std::string describe(const std::vector<AccountSnapshot>& list) {
    std::string text;
    for (const auto& s : list) text += s.json().compact() + "\n";
    return text;
}

// The service over the real storage and the real OAuth client against the
// local provider. The browser step can be held; every call is answered on a
// thread of its own, as the handler does.
class AccountServiceTest : public ::testing::Test {
protected:
    // Members are built in declaration order, not in the order written here: the folder comes
    // before the provider that writes into it, and the provider before the transport and browser
    // that need its certificate. Moving a declaration can leave one of these reading an unbuilt
    // member. The clock callback reads the atomic at each call, so a test can move time under a
    // running service.
    AccountServiceTest()
        : provider(OidcTestProvider::Options{folder.path(), true, {}, "orvane-desktop"}),
          http(std::make_shared<CurlHTTPTransport>(
              CurlHTTPTransport::TestOptions{provider.certificateFile().string(), {}})),
          oauth(std::make_shared<AccountOAuth>(
              http, std::make_shared<PosixLoopbackHTTP>(PosixLoopbackHTTP::accountDefault()),
              [this] { return clock.load(); }, 15, 30)),
          browser(provider.certificateFile()),
          config{provider.issuer(), "orvane-desktop", {"email", "offline_access", "profile"}},
          store(std::make_shared<AccountStorage>(
              (folder / "account").string(), files,
              std::make_shared<SealedAccountEncryption>(
                  CoreSealer(std::make_shared<ProfileStorageKey>((folder / "keys").string(), files))))) {}

    ~AccountServiceTest() override {
        // Both holds are lifted first, because a thread blocked in either would never finish and
        // the waits below would run out. Dispose then lets waiting calls answer. The last wait is
        // for browser callbacks, which use the fixture's browser through `this` and must be done
        // before the members go.
        openProvider();
        holdBrowser(false);
        if (service) service->dispose();
        for (auto& call : calls) EXPECT_TRUE(testing::readyWithin(call, "a call to be answered"));
        std::unique_lock guard(watched->lock);
        watched->changed.wait_for(guard, 20s, [&] { return watched->browsing == 0; });
    }

    // The revocation limit is far beyond any held exchange unless a test sets its own.
    std::shared_ptr<AccountService> make(std::optional<AccountConfig> with, double revokeTimeout = 120) {
        // Replaces only the service. Store, OAuth client and the watched record carry over, so a
        // second call acts like a restart on the same stored session, and published snapshots and
        // browser openings keep adding up across services.
        service = AccountService::make(
            std::move(with), store, oauth,
            [this, watched = watched](const std::string& url) {
                {
                    // Counted before waiting, so waitForBrowser() can see an opening that is still
                    // held.
                    std::unique_lock guard(watched->lock);
                    ++watched->browsing;
                    ++watched->opened;
                    watched->changed.notify_all();
                    watched->changed.wait(guard, [&] { return !watched->held; });
                }
                // Runs without the lock: snapshots published in the meantime take the same mutex,
                // and the test's own waits need it too.
                browser.open(url);
                std::lock_guard guard(watched->lock);
                --watched->browsing;
                watched->changed.notify_all();
            },
            [this] { return clock.load(); }, revokeTimeout,
            [watched = watched](const AccountSnapshot& snapshot) {
                std::lock_guard guard(watched->lock);
                watched->published.push_back(snapshot);
                watched->changed.notify_all();
            });
        return service;
    }
    std::shared_future<AccountSnapshot> answer(AccountService::Entry entry) {
        // The entry was made by the caller, on the test's thread, before this runs. The order in
        // which operations enter the service therefore follows the lines of the test, and only the
        // waiting happens elsewhere. The future is shared so a test may read the result while the
        // fixture keeps the thread's handle for teardown.
        std::packaged_task<AccountSnapshot()> task([entry] { return entry.answer(); });
        std::shared_future<AccountSnapshot> call = task.get_future().share();
        calls.push_back(testing::aside(std::move(task)));
        return call;
    }
    // The provider's answers on `path` wait until openProvider(); the request
    // is logged before it waits.
    void holdProvider(const std::string& path) {
        {
            // Set before the override is installed, otherwise a request arriving in between would
            // find the flag down and pass straight through.
            std::lock_guard guard(watched->lock);
            watched->providerHeld = true;
        }
        provider.setOverride(path, [watched = watched](const auto&, OidcTestProvider::Response&) {
            std::unique_lock guard(watched->lock);
            watched->changed.wait(guard, [&] { return !watched->providerHeld; });
        });
    }
    void openProvider() {
        // Lets held answers go but leaves the override in place; tests that want the normal
        // handler back also call clearOverrides().
        std::lock_guard guard(watched->lock);
        watched->providerHeld = false;
        watched->changed.notify_all();
    }
    void holdBrowser(bool hold) {
        std::lock_guard guard(watched->lock);
        watched->held = hold;
        watched->changed.notify_all();
    }
    void waitForBrowser(int count) {
        // The count is a total since the fixture was built, not since the last make(). A failed
        // assertion here leaves only this helper; the test itself runs on.
        std::unique_lock guard(watched->lock);
        ASSERT_TRUE(watched->changed.wait_for(guard, 20s, [&] { return watched->opened >= count; }));
    }
    std::vector<AccountSnapshot> snapshots() {
        // Returns a copy, so the caller can compare it while the service goes on publishing.
        std::lock_guard guard(watched->lock);
        return watched->published;
    }
    void waitForPublished(std::size_t count) {
        std::unique_lock guard(watched->lock);
        ASSERT_TRUE(watched->changed.wait_for(guard, 20s, [&] { return watched->published.size() >= count; }))
            << describe(watched->published);
    }
    int browserOpens() {
        std::lock_guard guard(watched->lock);
        return watched->opened;
    }
    // A signed-in service: the stored session is restored through the provider.
    void signedIn(std::optional<std::string> refresh = std::nullopt) {
        // Saves a session that is valid for an hour, then starts a service over it. The user is
        // known from the store at once, but the state stays restoring until a revalidation has
        // asked the provider. A passed refresh token replaces the minted one.
        const auto [access, minted] = provider.mintTokens();
        ASSERT_TRUE(store->save(
            AccountSession{config, kAda, AccountTokens{access, refresh ? refresh : minted, kStart + 3'600'000}},
            [] { return true; }));
        make(config);
        EXPECT_EQ(service->get(), snap(Status::restoring, kAda));
        EXPECT_EQ(answer(service->enterRevalidate()).get(), snap(Status::signedIn, kAda));
    }

    test::TempFolder folder{"orvane-account-service"};
    std::shared_ptr<PosixCoreFileSystem> files = std::make_shared<PosixCoreFileSystem>();
    OidcTestProvider provider;
    std::shared_ptr<CurlHTTPTransport> http;
    std::atomic<std::int64_t> clock{kStart};
    std::shared_ptr<AccountOAuth> oauth;
    test::TestBrowser browser;
    AccountConfig config;
    std::shared_ptr<AccountStorage> store;
    std::shared_ptr<AccountService> service;
    // What the service's callbacks share with the test, owned by each of
    // them: a call still running once the test gave up on it finds it there,
    // wherever it is declared.
    struct Watched {
        // Guards every field below; each change that a wait depends on is followed by a notify on
        // `changed`.
        std::mutex lock;
        std::condition_variable changed;
        std::vector<AccountSnapshot> published;
        // While true, browser callbacks wait before opening the address.
        bool held = false;
        bool providerHeld = false;
        // Callbacks now running, which teardown waits to see at zero; `opened` only ever grows.
        int browsing = 0;
        int opened = 0;
    };
    const std::shared_ptr<Watched> watched = std::make_shared<Watched>();
    // Declared last, so it is destroyed first, ahead of the service, store and provider its calls
    // work with.
    std::vector<testing::Aside<void>> calls;
};

TEST_F(AccountServiceTest, WithoutAConfigurationEverythingAnswersAtOnce) {
    // No configuration is plain unavailability without an error, whereas a configuration with an
    // http issuer is refused and says so.
    const std::vector<std::pair<std::optional<AccountConfig>, AccountSnapshot>> cases = {
        {std::nullopt, snap(Status::unavailable)},
        {AccountConfig{"http://id.example.com", "orvane-desktop", config.scopes},
         snap(Status::unavailable, std::nullopt, Code::configurationUnavailable)},
    };
    for (const auto& [with, expected] : cases) {
        make(with);
        EXPECT_EQ(service->get(), expected);
        for (const AccountService::Entry& entry :
             {service->enterStart(), service->enterRevalidate(), service->enterSignOut()}) {
            // An immediate entry can be answered on the test's own thread, with no risk of
            // blocking it.
            ASSERT_TRUE(entry.isNow());
            EXPECT_EQ(entry.answer(), expected);
        }
        EXPECT_EQ(service->cancel(), expected);
    }
    EXPECT_TRUE(snapshots().empty());
}

TEST_F(AccountServiceTest, TwoSignInsWhileTheBrowserWaitsShareOneOperation) {
    make(config);
    holdBrowser(true);
    auto first = answer(service->enterStart());
    // Without this wait the second start might come before the first has reached the browser, and
    // the test would no longer cover joining a sign-in in progress.
    waitForBrowser(1);
    auto second = answer(service->enterStart());
    holdBrowser(false);
    EXPECT_EQ(first.get(), snap(Status::signedIn, kAda));
    EXPECT_EQ(second.get(), snap(Status::signedIn, kAda));
    EXPECT_EQ(browserOpens(), 1);
    // Two callers, yet one pair of snapshots: joining an operation publishes nothing of its own.
    EXPECT_EQ(snapshots(), (std::vector{snap(Status::signingIn), snap(Status::signedIn, kAda)}));
    // Stored, and a new service finds it.
    make(config);
    EXPECT_EQ(service->get(), snap(Status::restoring, kAda));
}

TEST_F(AccountServiceTest, ASignInDuringARevalidationDropsTheRevalidation) {
    const auto [access, refresh] = provider.mintTokens();
    ASSERT_TRUE(store->save(AccountSession{config, kAda, AccountTokens{access, refresh, kStart + 3'600'000}},
                            [] { return true; }));
    make(config);
    // Keeps the revalidation stuck in its request, so it cannot finish by itself before the
    // sign-in starts.
    provider.setOverride("/userinfo", [](const auto&, OidcTestProvider::Response& response) { response.hold = true; });
    auto revalidation = answer(service->enterRevalidate());
    ASSERT_TRUE(provider.waitForRequests("/userinfo", 1, 20s));
    holdBrowser(true);
    auto signIn = answer(service->enterStart());
    // Awaited while both /userinfo and the browser are still held, so it is the new sign-in that
    // ends it, not an answer from the provider. Its value is not checked.
    revalidation.get();
    // Cleared before the browser goes on, so that no request of the sign-in meets the hold.
    provider.clearOverrides();
    holdBrowser(false);
    EXPECT_EQ(signIn.get(), snap(Status::signedIn, kAda));
    // No signedIn or error from the dropped revalidation appears between the restoring snapshots
    // and the sign-in. The stored user stays visible while signing in.
    EXPECT_EQ(snapshots(), (std::vector{snap(Status::restoring, kAda), snap(Status::restoring, kAda),
                                        snap(Status::signingIn, kAda), snap(Status::signedIn, kAda)}))
        << describe(snapshots());
}

TEST_F(AccountServiceTest, SignInsDuringASignOutStartOneSignInAfterIt) {
    for (const bool cancelInBetween : {false, true}) {
        SCOPED_TRACE(cancelInBetween ? "cancelled" : "not cancelled");
        signedIn();
        // Baselines, because the counters keep growing over both rounds of the loop.
        const std::size_t before = snapshots().size();
        const int opensBefore = browserOpens();
        const std::size_t revokes = provider.requestCount("/revoke");
        holdProvider("/revoke");
        auto signOut = answer(service->enterSignOut());
        // The signed-out snapshot is published while the revocation is still held. Waiting for the
        // request as well makes sure the two starts below arrive in the middle of the sign-out.
        waitForPublished(before + 1);
        ASSERT_TRUE(provider.waitForRequests("/revoke", revokes + 1, 20s));
        auto first = answer(service->enterStart());
        auto second = answer(service->enterStart());
        // Cancelling here withdraws the waiting sign-ins, not the sign-out: both starts then
        // answer signed out and the browser is never opened.
        if (cancelInBetween) {
            EXPECT_EQ(service->cancel(), snap(Status::signedOut));
        }
        openProvider();
        provider.clearOverrides();
        EXPECT_EQ(signOut.get(), snap(Status::signedOut));
        const AccountSnapshot expected = cancelInBetween ? snap(Status::signedOut) : snap(Status::signedIn, kAda);
        EXPECT_EQ(first.get(), expected);
        EXPECT_EQ(second.get(), expected);
        // Two starts add one opening at most: for example 0 becomes 1 in the first round and stays
        // 1 in the cancelled one.
        EXPECT_EQ(browserOpens(), opensBefore + (cancelInBetween ? 0 : 1));
        // Ends this round's service before emptying the store, so the next round begins with
        // nothing but what signedIn() saves.
        service->dispose();
        store->clear();
    }
}

TEST_F(AccountServiceTest, AFailedSignInWhileSignedInKeepsTheSession) {
    signedIn();
    // The browser step succeeds and the code exchange is what fails, late in the sign-in and with
    // a session already held.
    provider.setOverride("/token", [](const auto&, OidcTestProvider::Response& response) {
        response.status = 400;
        response.body = R"({"error":"invalid_grant"})";
    });
    const AccountSnapshot failed = answer(service->enterStart()).get();
    EXPECT_EQ(failed.status, Status::signedIn);
    EXPECT_EQ(failed.user, kAda);
    ASSERT_TRUE(failed.error);
    provider.clearOverrides();
    // Still verified in memory: a revalidation right away needs no exchange.
    const std::size_t userinfo = provider.requestCount("/userinfo");
    // The clock has not moved since signedIn() verified the session, so the entry is immediate. It
    // repeats the failed snapshot, error included: an answer from memory does not wipe the error.
    const AccountService::Entry again = service->enterRevalidate();
    ASSERT_TRUE(again.isNow());
    EXPECT_EQ(again.answer(), failed);
    EXPECT_EQ(provider.requestCount("/userinfo"), userinfo);
}

TEST_F(AccountServiceTest, CancelReturnsToThePreviousStateButNeverStopsASignOut) {
    make(config);
    provider.setOverride("/token", [](const auto&, OidcTestProvider::Response& response) {
        response.status = 400;
        response.body = R"({"error":"invalid_grant"})";
    });
    // Leaves a signed-out state with an error, the starting point for the cancel below.
    EXPECT_EQ(answer(service->enterStart()).get().status, Status::signedOut);
    provider.clearOverrides();
    const AccountSnapshot failed = service->get();
    ASSERT_TRUE(failed.error);

    holdBrowser(true);
    auto signIn = answer(service->enterStart());
    // Two, because the failed sign-in above already opened the browser once.
    waitForBrowser(2);
    // Back to signed out, but without the earlier error: the cancelled attempt does not bring it
    // back.
    EXPECT_EQ(service->cancel(), snap(Status::signedOut));
    EXPECT_EQ(snapshots().back(), snap(Status::signedOut));
    holdBrowser(false);
    EXPECT_EQ(signIn.get(), snap(Status::signedOut));

    signedIn();
    holdProvider("/revoke");
    auto signOut = answer(service->enterSignOut());
    ASSERT_TRUE(provider.waitForRequests("/revoke", 1, 20s));
    const std::size_t before = snapshots().size();
    // The state already reads signed out while /revoke is held, so cancel has nothing to change
    // and publishes nothing. The sign-out still runs to its end once the provider opens.
    EXPECT_EQ(service->cancel(), snap(Status::signedOut));
    EXPECT_EQ(snapshots().size(), before);
    openProvider();
    provider.clearOverrides();
    EXPECT_EQ(signOut.get(), snap(Status::signedOut));
}

TEST_F(AccountServiceTest, ARevalidationFollowsTheClock) {
    make(config);
    EXPECT_EQ(answer(service->enterStart()).get(), snap(Status::signedIn, kAda));
    // Moves the clock, revalidates once and returns whether the entry was immediate, then how many
    // /userinfo and /token requests it cost. The counts are taken before entering, so requests
    // made by the entry itself are included.
    const auto revalidateAt = [&](std::int64_t at) {
        clock = at;
        const std::size_t userinfo = provider.requestCount("/userinfo");
        const std::size_t token = provider.requestCount("/token");
        const AccountService::Entry entry = service->enterRevalidate();
        const bool immediate = entry.isNow();
        EXPECT_EQ(answer(entry).get(), snap(Status::signedIn, kAda));
        return std::tuple(immediate, provider.requestCount("/userinfo") - userinfo,
                          provider.requestCount("/token") - token);
    };
    // Verified at sign-in, at kStart. After 30 s the result still stands and costs no request; at
    // exactly 60 s it is due and asks for the user. That check restarts the interval, so the next
    // call, 61 s later at 121 s, is due again.
    EXPECT_EQ(revalidateAt(kStart + 30'000), std::tuple(true, 0u, 0u));
    EXPECT_EQ(revalidateAt(kStart + 60'000), std::tuple(false, 1u, 0u));
    EXPECT_EQ(revalidateAt(kStart + 60'000 + 61'000), std::tuple(false, 1u, 0u));
    // The access token runs out within a minute: refreshed without asking for the user first.
    const auto [immediate, userinfo, token] = revalidateAt(kStart + 3'600'000 - 30'000);
    EXPECT_FALSE(immediate);
    EXPECT_EQ(token, 1u);
    // The refresh happens at 3,570 s, with 30 s left on the old token, and the new one lasts 3,600
    // s from then: the stored expiry is 7,170 s after kStart.
    EXPECT_EQ(store->load(config)->tokens.expiresAt, kStart + 3'600'000 - 30'000 + 3'600'000);
}

TEST_F(AccountServiceTest, RevalidationOutcomes) {
    struct Outcome {
        std::string name;
        // Prepares the store and the provider.
        std::function<void()> prepare;
        AccountSnapshot expected;
    };
    // Overwrites the session in the store without telling the service.
    const auto storeSession = [&](AccountTokens tokens) {
        ASSERT_TRUE(store->save(AccountSession{config, kAda, std::move(tokens)}, [] { return true; }));
    };
    // "at-unknown" was never issued by the provider, so it is challenged; a refresh token is then
    // what separates expired from signed in. In "another user" the provider starts to name user-2
    // while the stored session belongs to user-1.
    const std::vector<Outcome> outcomes = {
        {"challenge without a refresh token",
         [&] {
             storeSession(AccountTokens{"at-unknown", std::nullopt, kStart + 3'600'000});
         },
         snap(Status::expired, kAda, Code::sessionExpired)},
        {"challenge with a refresh token",
         [&] {
             storeSession(AccountTokens{"at-unknown", provider.mintTokens().second, kStart + 3'600'000});
         },
         snap(Status::signedIn, kAda)},
        {"another user",
         [&] {
             storeSession(AccountTokens{provider.mintTokens().first, std::nullopt, kStart + 3'600'000});
             provider.setUser(JSValue(JSObject{{"sub", JSValue("user-2")}, {"name", JSValue("Bob")}}));
         },
         snap(Status::expired, kAda, Code::accountMismatch)},
        {"nothing stored", [&] { store->clear(); }, snap(Status::signedOut)},
        {"provider gone",
         [&] {
             storeSession(AccountTokens{provider.mintTokens().first, std::nullopt, kStart + 3'600'000});
             provider.setOverride("/.well-known/openid-configuration",
                                  [](const auto&, OidcTestProvider::Response& response) { response.status = 503; });
         },
         snap(Status::offline, kAda, Code::connectionFailed)},
    };
    const JSValue ada = JSValue(
        JSObject{{"sub", JSValue("user-1")}, {"name", JSValue("Ada Lovelace")}, {"email", JSValue("ada@example.com")}});
    for (const Outcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.name);
        provider.clearOverrides();
        provider.setUser(ada);
        store->clear();
        // Each case starts from the same good session, and the service is read once before prepare
        // changes the store or the provider beneath it. The revalidation thus meets a change made
        // after the service was built.
        storeSession(AccountTokens{provider.mintTokens().first, std::nullopt, kStart + 3'600'000});
        make(config);
        service->get();
        outcome.prepare();
        const std::optional<AccountSession> storedBefore = store->load(config);
        const AccountSnapshot got = answer(service->enterRevalidate()).get();
        // Offline is compared by status and user only; the error is left open.
        if (outcome.expected.status == Status::offline) {
            EXPECT_EQ(got.status, Status::offline);
            EXPECT_EQ(got.user, kAda);
        } else {
            EXPECT_EQ(got, outcome.expected);
        }
        if (got.status == Status::expired) {
            // An expired state keeps its record, so the user stays known; only the tokens have
            // stopped working.
            EXPECT_EQ(store->load(config), storedBefore) << "the stored session stays";
        }
        service->dispose();
    }
}

TEST_F(AccountServiceTest, ARevocationPastItsLimitEndsIncomplete) {
    signedIn();
    // A second service over the session signedIn() stored, this time with a revocation limit short
    // enough to run out. It has to be revalidated first, as it begins in restoring.
    make(config, 0.3);
    EXPECT_EQ(answer(service->enterRevalidate()).get(), snap(Status::signedIn, kAda));
    const std::size_t before = snapshots().size();
    provider.setOverride("/revoke", [](const auto&, OidcTestProvider::Response& response) { response.hold = true; });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(answer(service->enterSignOut()).get(), snap(Status::signedOut, std::nullopt, Code::signOutIncomplete));
    // The held revocation never answers: a guard against waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const auto all = snapshots();
    // Signed out is published first, before the revocation is settled; the incomplete error
    // follows as a second snapshot once the limit has passed.
    EXPECT_EQ(std::vector(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              (std::vector{snap(Status::signedOut), snap(Status::signedOut, std::nullopt, Code::signOutIncomplete)}));
    // The local session is gone even though the provider never confirmed the revocation.
    EXPECT_FALSE(store->peek(config.binding()));
    provider.clearOverrides();
    provider.release("/revoke");
}

TEST_F(AccountServiceTest, AfterDisposeWaitingCallsAnswerAndNothingIsPublished) {
    make(config);
    holdBrowser(true);
    auto signIn = answer(service->enterStart());
    waitForBrowser(1);
    const std::size_t before = snapshots().size();
    // Dispose answers with the state as it stood and freezes it: the waiting sign-in gets the same
    // snapshot, and later entries are immediate.
    EXPECT_EQ(service->dispose(), snap(Status::signingIn));
    // Lets the browser step complete after the dispose, which gives the late sign-in its chance to
    // publish or store something before the checks below.
    holdBrowser(false);
    EXPECT_EQ(signIn.get(), snap(Status::signingIn));
    EXPECT_TRUE(service->enterStart().isNow());
    EXPECT_EQ(snapshots().size(), before);
    EXPECT_FALSE(store->peek(config.binding())) << "a disposed sign-in stores nothing";
}

}  // namespace account_service_tests
}  // namespace orvane
