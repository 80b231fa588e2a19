/*
 * Drives the brief job service over job, preferences and notes files on disk, with providers whose
 * answers the tests script. BriefJobsTest::makeJobs copies the fixture's fields into the service's
 * dependencies, so a test sets ports, intervals or the cloud switch first and builds the service
 * afterwards. The tests follow a job from its request through fingerprints, queueing, readiness,
 * the snapshot check and the run to its result, and then through retry, waiting, cancelling,
 * closing and recordings. A test that reads or writes the job store directly holds the folder's
 * lock meanwhile. Gates, file hooks and condition variables fix the order between threads.
 */
#include "CoreDomain/Briefs/MeetingBriefJobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "CoreDomain/Briefs/BriefJobPreparationError.hpp"
#include "CoreDomain/Briefs/BriefJobsError.hpp"
#include "CoreDomain/Briefs/GenerationServiceFixtures.hpp"
#include "CoreDomain/Briefs/MeetingBriefAborted.hpp"
#include "CoreDomain/Briefs/SummaryRecordFixtures.hpp"
#include "CoreDomain/Threads/CoreThreadName.hpp"
#include "CorePlatform/Analysis/AnalysisPlatformEnvironment.hpp"
#include "support/BoundedWaits.hpp"
#include "support/Gate.hpp"
#include "support/ManualClock.hpp"
#include "support/TimedEnd.hpp"
#include "support/ThreadTraits.hpp"

namespace orvane {

// The service's private steps, reached by the tests.
struct MeetingBriefJobsAccess {
    // Forwards to a private member, which works because the service grants this struct access by
    // name. The struct therefore stands outside the unnamed namespace that follows: a type in
    // there would be a different one, and the grant would not cover it.
    static void settleTranscript(MeetingBriefJobs& jobs, const std::string& meetingId) {
        jobs.settleTranscript(meetingId);
    }
    static JSValue newJob(const MeetingBriefJobs& jobs, const MeetingBriefJobs::Fields& fields, std::string_view origin,
                          std::string_view state) {
        return jobs.newJob(fields, origin, state);
    }
    static void keepUnsaved(MeetingBriefJobs& jobs, const JSValue& summary) { jobs.keepUnsaved(summary); }
};

namespace {

using namespace brief_library;
using namespace std::chrono_literals;
using Jobs = MeetingBriefJobs;
namespace summaries = testing::summaries;

// These four ids are spelled out again inside the expected JSON texts, since they are part of the
// stored jobs and of the hashed configuration.
constexpr const char* kApple = "apple-foundation-models";
constexpr const char* kCodex = "codex-cli";
constexpr const char* kClaude = "claude-cli";
constexpr const char* kCustom = "local-openai-compatible";

// The failure as "code|message|transient", or its message, or "ok".
std::string outcome(const std::function<void()>& call) {
    try {
        // The preparation error is caught first because its code and its transient mark are part
        // of what the tests compare. The second handler gives the message alone, so an expected
        // text without bars means a plain failure.
        call();
        return "ok";
    } catch (const BriefJobPreparationError& error) {
        return error.code + "|" + error.message() + "|" + (error.transient ? "transient" : "final");
    } catch (const CoreRPCFailure& error) {
        return error.message();
    }
}

// Public custom AI settings as a test gives them.
struct FixedSettings final : CustomAISettingsPort {
    JSValue value;
    explicit FixedSettings(JSValue value) : value(std::move(value)) {}
    JSValue settings(const std::shared_ptr<GenerationCancellation>&) override { return value; }
    // The connection is the same value under "config", with no key beside it.
    JSValue connection(const std::shared_ptr<GenerationCancellation>&) override {
        return JSValue::obj({{"config", value}});
    }
};

// A provider whose status check hangs until its work is stopped, as a CLI
// status run does until its child is ended.
struct HangingStatus final : BriefProviderPort {
    std::mutex lock;
    std::condition_variable changed;
    // inStatus says that the check has begun, stoppedWork that it may end, and both are guarded by
    // `lock`. The two atomics after them are read by the test without that lock.
    bool inStatus = false;
    bool stoppedWork = false;
    std::atomic<int> stops{0};
    std::atomic<bool> stopEnded{false};

    // Reports that it has begun and then sleeps until stopWork sets the flag. The token is
    // ignored, so cancelling it does not free this call by itself: the service has to turn the
    // cancel into a stopWork.
    JSValue status(const std::string&, const std::shared_ptr<GenerationCancellation>&) override {
        std::unique_lock guard(lock);
        inStatus = true;
        changed.notify_all();
        changed.wait(guard, [&] { return stoppedWork; });
        return JSValue::obj({{"available", JSValue(false)}, {"reason", JSValue("stopped")}});
    }
    JSValue generate(const std::string&, const JSValue&, const JSValue*, const std::optional<std::string>&,
                     const std::shared_ptr<GenerationCancellation>&) override {
        throw MeetingBriefAborted();
    }
    void stopWork(const std::string&) noexcept override {
        // Counted before the pause, so a second stop would show in the number as soon as it
        // begins, not when it is through.
        ++stops;
        std::this_thread::sleep_for(100ms);  // a stop takes a moment to end its child
        {
            std::lock_guard guard(lock);
            stoppedWork = true;
        }
        changed.notify_all();
        // Set last, after the status check was let go. If it is true at the moment preparation
        // returns, preparation has waited for the whole stop and not just for the check to answer.
        stopEnded = true;
    }
};

class BriefJobsTest : public ServiceTest {
protected:
    std::string settingsDirectory = (profile / "settings").string();
    std::shared_ptr<BriefJobStore> jobStore;
    std::shared_ptr<BriefPreferencesStore> preferencesStore;
    std::shared_ptr<TranscriptWrites> writes = std::make_shared<TranscriptWrites>();
    std::shared_ptr<CustomAISettingsPort> settingsPort;  // in place of the settings store when set
    std::function<JSValue()> customStatus;
    std::function<JSValue(const std::string&, const std::optional<std::string>&)> detail;
    // The counter behind makeID. A new job takes two ids, first its own and then its attempt's, so
    // the first job built by a test has id 300 and attempt 301.
    int jobIds = 300;
    // In seconds, like transcriptWriteSeconds. makeJobs copies both, so changing them later has no
    // effect on a service that already exists.
    double pollInterval = 0.1;
    double transcriptWriteSeconds = 2;
    std::shared_ptr<const WorkClock> writeClock;  // of the wait for transcript writes; none: the system clock
    // Milliseconds since 1970, written into job stamps as 2026-03-01T13:00:00.000Z. The service
    // reads this field through a function at each call, so a test that adds 5000 puts its clock
    // five seconds ahead.
    double now = 1'772'370'000'000;

    void SetUp() override {
        ServiceTest::SetUp();
        jobStore = std::make_shared<BriefJobStore>(settingsDirectory, rootText, files,
                                                   AnalysisPlatformEnvironment::processes(), [] { return makeUUID(); });
        preferencesStore = std::make_shared<BriefPreferencesStore>(settingsDirectory, files, [] { return makeUUID(); });
    }

    std::shared_ptr<Jobs> makeJobs(std::string settingsFolder = {}) {
        // A generation service that already exists is used again. Tests that change the cloud
        // switch after one was made reset `service` first, so that it is built anew together with
        // the jobs.
        if (!service) make();
        Jobs::Dependencies d;
        d.root = rootText;
        d.settingsDirectory = settingsFolder.empty() ? settingsDirectory : settingsFolder;
        d.store = jobStore;
        d.preferences = preferencesStore;
        d.settings = settingsPort ? settingsPort : std::shared_ptr<CustomAISettingsPort>(settings);
        // The fixture owns the generation service. This pointer has a deleter that does nothing,
        // so dropping the jobs does not destroy the service, but it does not keep it alive either.
        // Where a test drops both, the jobs have to go first.
        d.service = std::shared_ptr<MeetingGenerationService>(service.get(), [](MeetingGenerationService*) {});
        d.notes = notes;
        d.detail = detail;
        d.providers = port ? port : std::shared_ptr<BriefProviderPort>(providers);
        d.cloudProvidersEnabled = cloudEnabled;
        d.customStatus = customStatus;
        d.nowMs = [this] { return now; };
        d.makeID = [this] { return uuid(jobIds++); };
        d.transcriptWrites = writes;
        d.pollInterval = pollInterval;
        d.transcriptWriteSeconds = transcriptWriteSeconds;
        d.clock = writeClock;
        return Jobs::make(std::move(d));
    }

    // Writes straight to the preferences store and so passes by the checks and cancellations of
    // Jobs::savePreferences. Without a third argument the default target stays as the fixture's
    // preferences have it.
    void savePreferences(bool codex, bool claude, std::optional<std::string> automatic = std::nullopt) {
        JSValue value = brief_library::preferences(codex, claude);
        if (automatic) value.object()->set("automaticTargetId", JSValue(*automatic));
        preferencesStore->save(value);
    }

    // A queued manual job of the meeting for the target, stamped as the service stamps it.
    JSValue queuedJob(Jobs& jobs, const std::string& target) {
        // Both fingerprints are taken at this moment, so a test that changes the settings or the
        // transcript afterwards holds an outdated job. The job is only built here, not stored; a
        // test that needs it on disk creates it there itself.
        return MeetingBriefJobsAccess::newJob(jobs,
                                              {{"meetingId", JSValue(meetingId)},
                                               {"targetId", JSValue(target)},
                                               {"configurationSha256", JSValue(jobs.configuration(target))},
                                               {"transcriptSha256", JSValue(savedDigest(meetingId))}},
                                              "manual", "queued");
    }
    // Works on its own copy, so one base job can serve many variants. A change of std::nullopt
    // takes the key away, which is not the same as storing a JSON null.
    static JSValue with(JSValue value, std::vector<std::pair<std::string, std::optional<JSValue>>> changes) {
        for (auto& [key, change] : changes) value.object()->set(key, std::move(change));
        return value;
    }
};

std::vector<std::string> keysOf(const JSValue& value) { return value.object()->keys(); }

TEST(BriefJobsHash, HashesTheCompactJSONTextWithItsQuotes) {
    // SHA-256 of the five bytes "abc" with the quotation marks.
    EXPECT_EQ(Jobs::hash(JSValue("abc")), "6cc43f858fbb763301637b5af970e2a46b46f461f27e5a0f41e009c59b827b25");
    // Key order is part of the text.
    EXPECT_NE(Jobs::hash(json(R"({"a":1,"b":2})")), Jobs::hash(json(R"({"b":2,"a":1})")));
}

TEST_F(BriefJobsTest, FingerprintsFollowTheirTargetsConfiguration) {
    auto jobs = makeJobs();
    // The hash covers the exact JSON text, so the expected objects must list their keys in the
    // order the service writes them. Apple's text holds the target, its budget and a prompt
    // version; Codex has the settings folder in place of a prompt version.
    EXPECT_EQ(jobs->configuration(kApple),
              Jobs::hash(json(R"({"target":"apple-foundation-models","budget":{"contextWindowTokens":4096,)"
                              R"("maxOutputTokens":512},"promptVersion":"apple-meeting-brief-v1"})")));
    EXPECT_EQ(jobs->configuration(kCodex),
              Jobs::hash(JSValue::obj({{"target", JSValue(kCodex)},
                                       {"profileRoot", JSValue(settingsDirectory)},
                                       {"budget", json(R"({"contextWindowTokens":32768,"maxOutputTokens":4096})")}})));

    // A second service that differs in its settings folder alone. The folder is part of the Codex
    // and Claude fingerprints, so those change, while Apple's and Custom AI's stay equal.
    auto elsewhere = makeJobs("/elsewhere/settings");
    EXPECT_NE(jobs->configuration(kCodex), elsewhere->configuration(kCodex));
    EXPECT_NE(jobs->configuration(kClaude), elsewhere->configuration(kClaude));
    EXPECT_NE(jobs->configuration(kCodex), jobs->configuration(kClaude));
    EXPECT_EQ(jobs->configuration(kApple), elsewhere->configuration(kApple));

    // Custom AI is fingerprinted from its saved settings, so a save is seen by the service that
    // already exists. The first save moves to another endpoint, the second puts the model qwen at
    // that same endpoint, and each gives a new fingerprint.
    const std::string custom = jobs->configuration(kCustom);
    EXPECT_EQ(custom, elsewhere->configuration(kCustom));
    saveSettings(R"("outputBudgetMode":"manual")", 16384, "http://127.0.0.1:9000/v1");
    const std::string otherEndpoint = jobs->configuration(kCustom);
    EXPECT_NE(otherEndpoint, custom);
    const JSValue otherModel =
        json(R"({"endpoint":"http://127.0.0.1:9000/v1","model":"qwen","contextWindowTokens":16384,)"
             R"("maxOutputTokens":2048,"outputBudgetMode":"manual"})");
    settings->save(&otherModel);
    EXPECT_NE(jobs->configuration(kCustom), otherEndpoint);
}

TEST_F(BriefJobsTest, CustomFingerprintFillsDefaultsAndRefusesABlankModel) {
    // The settings hold no more than an endpoint and a model. The service adds the thinking mode
    // "server-default" and the budget mode "manual" before hashing, so leaving these two out gives
    // the same fingerprint as stating these values.
    settingsPort = std::make_shared<FixedSettings>(json(R"({"endpoint":"http://h/v1","model":"m"})"));
    auto jobs = makeJobs();
    EXPECT_EQ(jobs->configuration(kCustom),
              Jobs::hash(json(R"({"target":"local-openai-compatible","endpoint":"http://h/v1","model":"m",)"
                              R"("thinkingMode":"server-default","outputBudgetMode":"manual"})")));

    // Spaces, a number and a missing key all count as having no model. The service has to be built
    // again in each round, because makeJobs hands over the settings port that is set at that time.
    for (const char* blank : {R"({"model":"  "})", R"({"model":7})", "{}"}) {
        settingsPort = std::make_shared<FixedSettings>(json(blank));
        EXPECT_EQ(outcome([&] { makeJobs()->configuration(kCustom); }),
                  "provider-not-configured|Set up Custom AI in Settings before generating a brief.|final")
            << blank;
    }
}

TEST_F(BriefJobsTest, AuthorizationOfEachTarget) {
    // authorized takes the preferences as an argument, so nothing needs to be saved for this test.
    const JSValue codexOnly = brief_library::preferences(true, false);
    // Consent and the cloud switch are two conditions: Codex has its consent and is still refused
    // while the switch is off. Custom AI passes with the switch off, and neither Custom AI nor
    // Apple has an entry of consent in these preferences.
    struct Case {
        const char* target;
        bool cloud;
        std::string expected;
    } cases[] = {
        {kCodex, true, "ok"},
        {kClaude, true,
         "authorization-required|Allow Claude processing in Settings before generating a brief. No transcript was "
         "sent.|final"},
        {kCodex, false, Jobs::offlineMessage},
        {kCustom, false, "ok"},
        {kApple, true, "ok"},
    };
    for (const Case& c : cases) {
        cloudEnabled = c.cloud;
        service.reset();
        EXPECT_EQ(outcome([&] { makeJobs()->authorized(c.target, codexOnly); }), c.expected) << c.target;
    }
    cloudEnabled = true;
    // Consent belongs to one provider. Claude's does not open Codex, although cloud providers are
    // switched on.
    EXPECT_EQ(outcome([&] { makeJobs()->authorized(kCodex, brief_library::preferences(false, true)); }),
              "authorization-required|Allow Codex processing in Settings before generating a brief. No transcript "
              "was sent.|final");
}

TEST_F(BriefJobsTest, NewJobKeysComeInTheirOrder) {
    auto jobs = makeJobs();
    // meetingId is given twice. The later value wins but the key keeps its first place, and the
    // given fields stand between libraryId and origin in their own order. The stored text of a job
    // depends on this order.
    const JSValue job = MeetingBriefJobsAccess::newJob(
        *jobs, {{"meetingId", JSValue(meetingId)}, {"targetId", JSValue(kCodex)}, {"meetingId", JSValue("later")}},
        "manual", "queued");
    EXPECT_EQ(keysOf(job),
              (std::vector<std::string>{"schemaVersion", "id", "libraryId", "meetingId", "targetId", "origin", "state",
                                        "attemptId", "templateVersion", "allowIncomplete", "createdAt", "updatedAt",
                                        "preDispatchRetries"}));
    EXPECT_EQ(text(job["meetingId"]), "later");
    EXPECT_EQ(text(job["libraryId"]), jobStore->folder().libraryId());
    EXPECT_EQ(text(job["id"]), uuid(300));
    EXPECT_EQ(text(job["attemptId"]), uuid(301));
    EXPECT_EQ(text(job["createdAt"]), "2026-03-01T13:00:00.000Z");
    EXPECT_EQ(*job["updatedAt"], *job["createdAt"]);
    EXPECT_EQ(*job["allowIncomplete"], JSValue(false));
    EXPECT_EQ(*job["templateVersion"], JSValue(3));
    // With no fields given, an automatic job starts with allowIncomplete true, where the manual
    // one above has false.
    EXPECT_EQ(*MeetingBriefJobsAccess::newJob(*jobs, {}, "automatic", "recording")["allowIncomplete"], JSValue(true));
}

// On a clock the test drives: a write in flight holds a brief back for two
// seconds and no longer, and one that ends lets it go at once.
TEST_F(BriefJobsTest, TranscriptWritesHoldABriefBackForTwoSeconds) {
    const auto clock = std::make_shared<testing::ManualClock>();
    writeClock = clock;
    // settleTranscript blocks, so it runs aside and its outcome comes back through a future. The
    // lambda holds the service by value and so keeps it alive until the wait is over.
    const auto settling = [this](std::shared_ptr<Jobs> jobs) {
        return testing::aside(
            [this, jobs] { return outcome([&] { MeetingBriefJobsAccess::settleTranscript(*jobs, meetingId); }); });
    };
    // Declared ahead of `ending` because locals are destroyed in reverse order: its destructor
    // first moves the clock ten minutes on, which frees both waits, and then these futures are
    // dropped. The other way round, leaving the test early could hang on a wait that nobody ends.
    testing::Aside<std::string> held, patient;
    // However the test ends, the waits end before their futures go.
    struct Ending {
        testing::ManualClock& clock;
        ~Ending() { clock.advanceTo(std::chrono::minutes(10)); }
    } ending{*clock};
    auto jobs = makeJobs();
    writes->begin(meetingId);
    held = settling(jobs);
    // It looks again every 200 ms, up to the two seconds.
    ASSERT_NE(clock->waitForWaiter(200ms), "(none)") << "the brief did not wait for the write";
    // One millisecond short of the limit. The service looks again, still finds the write in flight
    // and goes on waiting, now with the full two seconds as the time it wakes.
    clock->advanceTo(1'999ms);
    ASSERT_NE(clock->waitForWaiter(2'000ms), "(none)") << "the brief did not wait on to two seconds";
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "the brief went before two seconds";
    clock->advanceTo(2'000ms);
    ASSERT_EQ(held.wait_for(testing::generousWait), std::future_status::ready)
        << "the brief was not let go at two seconds";
    EXPECT_EQ(held.get(), Jobs::savingMessage);
    // Another meeting's write does not hold it back.
    EXPECT_EQ(outcome([&] { MeetingBriefJobsAccess::settleTranscript(*jobs, uuid(2)); }), "ok");

    // The clock stays where it is: only the write's end lets it go.
    transcriptWriteSeconds = 120;
    // The limit is now 120 seconds while the clock stands at two, so running out of time cannot
    // end this wait. The next look is due 200 ms on, at 2,200 ms.
    patient = settling(makeJobs());
    ASSERT_NE(clock->waitForWaiter(2'200ms), "(none)") << "the brief did not wait for the write";
    writes->end(meetingId);
    ASSERT_EQ(patient.wait_for(testing::generousWait), std::future_status::ready)
        << "the brief was not let go as the write ended";
    EXPECT_EQ(patient.get(), "ok");
}

TEST(BriefJobsRequests, ParsesOrRefusesEachRequestShape) {
    // Two valid pieces of JSON text that the cases splice into their requests, so that each case
    // spells out just the part it is about.
    const std::string m = R"("meetingId":")" + uuid(1) + "\"";
    const std::string r = R"("retryOf":")" + uuid(2) + "\"";
    // The target may come as targetId, as providerId or as both when they are equal; two different
    // names, an unknown name, a number or no name give the target message. A key outside the known
    // set is refused even when the rest of the request is sound.
    struct Case {
        std::string params;
        std::string expected;  // "ok <target>" or the message
    } cases[] = {
        {"[]", Jobs::invalidRequestMessage},
        {"{" + m + R"(,"targetId":"codex-cli","allowIncomplete":false,"extra":1})", Jobs::unsupportedFieldsMessage},
        {"{" + m + R"(,"targetId":"codex-cli","providerId":"claude-cli","allowIncomplete":false})",
         Jobs::targetMessage},
        {"{" + m + R"(,"targetId":"codex-cli","providerId":"codex-cli","allowIncomplete":false})", "ok codex-cli"},
        {"{" + m + R"(,"providerId":"claude-cli","allowIncomplete":false})", "ok claude-cli"},
        {"{" + m + R"(,"allowIncomplete":false})", Jobs::targetMessage},
        {"{" + m + R"(,"targetId":"gpt","allowIncomplete":false})", Jobs::targetMessage},
        {"{" + m + R"(,"targetId":1,"allowIncomplete":false})", Jobs::targetMessage},
        {"{" + m + R"(,"targetId":"codex-cli","allowIncomplete":false,"allowCloud":"yes"})", Jobs::optionsMessage},
        {"{" + m + R"(,"targetId":"codex-cli","allowIncomplete":false,"allowCloud":false})", "ok codex-cli"},
        {"{" + m + R"(,"targetId":"codex-cli"})", Jobs::optionsMessage},
        {"{" + m + R"(,"targetId":"codex-cli","allowIncomplete":"no"})", Jobs::optionsMessage},
        {"{" + m + R"(,"targetId":"codex-cli","allowIncomplete":false,"retryWithMoreOutput":true,)" + r + "}",
         Jobs::optionsMessage},
        {"{" + m + R"(,"targetId":"local-openai-compatible","allowIncomplete":false,"retryWithMoreOutput":true,)" + r +
             "}",
         "ok local-openai-compatible more"},
        {"{" + m + R"(,"targetId":"local-openai-compatible","allowIncomplete":false,"retryWithMoreOutput":false})",
         Jobs::optionsMessage},
        {"{" + m + R"(,"targetId":"codex-cli","allowIncomplete":false,"retryFromBeginning":false,)" + r + "}",
         Jobs::optionsMessage},
        // The options are checked before the identifiers.
        {R"({"meetingId":"nope","targetId":"codex-cli","allowIncomplete":false,"retryFromBeginning":true})",
         Jobs::optionsMessage},
        {R"({"meetingId":"nope","targetId":"codex-cli","allowIncomplete":false})", Jobs::invalidIdMessage},
        {"{" + m + R"(,"targetId":"codex-cli","allowIncomplete":false,"retryOf":"x"})", Jobs::invalidIdMessage},
        {"{" + m + R"(,"targetId":"codex-cli","allowIncomplete":false,"transcriptRevisionId":5})",
         Jobs::invalidIdMessage},
        {"{" + m + R"(,"targetId":"codex-cli","allowIncomplete":true,"retryFromBeginning":true,)" + r + "}",
         "ok codex-cli beginning"},
        {R"({"meetingId":"A0000001-0000-4000-8000-00000000000A","targetId":"codex-cli","allowIncomplete":false})",
         "ok codex-cli"},
    };
    // allowIncomplete has to be there and be a boolean, and allowCloud has to be a boolean if it
    // is given. More output is taken for Custom AI with a retryOf and refused for Codex.
    // retryFromBeginning is taken as true together with a retryOf, while false is refused even
    // with one. An upper-case UUID is accepted.
    for (const Case& c : cases) {
        const JSValue params = json(c.params);
        std::string got;
        try {
            const Jobs::Request request = Jobs::parseRequest(&params);
            got = "ok " + request.targetId + (request.retryWithMoreOutput ? " more" : "") +
                  (request.retryFromBeginning ? " beginning" : "");
        } catch (const CoreRPCFailure& error) {
            got = error.message();
        }
        EXPECT_EQ(got, c.expected) << c.params;
    }
    EXPECT_EQ(outcome([] { Jobs::parseRequest(nullptr); }), Jobs::invalidRequestMessage);

    // The table compares the target and the two retry flags. This request checks the fields that
    // its short text leaves out.
    const JSValue full = json("{" + m + R"(,"targetId":"codex-cli","allowIncomplete":true,"transcriptRevisionId":")" +
                              uuid(3) + "\"," + r + "}");
    const Jobs::Request request = Jobs::parseRequest(&full);
    EXPECT_EQ(request.meetingId, uuid(1));
    EXPECT_TRUE(request.allowIncomplete);
    EXPECT_EQ(request.transcriptRevisionId, uuid(3));
    EXPECT_EQ(request.retryOf, uuid(2));
}

TEST(BriefJobsRequests, JobIdTakesOneUUID) {
    // A second key has a message of its own. An empty object, however, is reported as a bad id,
    // the same as a jobId that is no UUID, and a bare number as an invalid request.
    struct Case {
        std::string params;
        std::string expected;
    } cases[] = {
        {R"({"jobId":")" + uuid(1) + "\"}", uuid(1)},
        {"7", Jobs::invalidRequestMessage},
        {R"({"jobId":")" + uuid(1) + R"(","meetingId":"x"})", Jobs::oneJobMessage},
        {R"({"jobId":"x"})", Jobs::invalidIdMessage},
        {"{}", Jobs::invalidIdMessage},
    };
    for (const Case& c : cases) {
        const JSValue params = json(c.params);
        std::string got;
        try {
            got = Jobs::jobId(&params);
        } catch (const CoreRPCFailure& error) {
            got = error.message();
        }
        EXPECT_EQ(got, c.expected) << c.params;
    }
}

TEST_F(BriefJobsTest, PreparationAsksTheTargetsReadiness) {
    savePreferences(true, true);
    const std::string notReady =
        " is not ready. Check its connection in Settings, then retry this brief. No transcript was sent.";
    // Just the boolean true counts as available; the text "true" does not. Of the reasons tried
    // here "unavailable" is the one marked transient, while a signed-out Codex and an unsupported
    // system are final.
    struct Case {
        const char* target;
        JSValue status;
        std::string expected;
    } cases[] = {
        {kCodex, json(R"({"available":false,"reason":"unavailable"})"),
         std::string("provider-unavailable|Codex") + notReady + "|transient"},
        {kCodex, json(R"({"available":false,"reason":"signed-out"})"),
         std::string("provider-not-ready|Codex") + notReady + "|final"},
        {kClaude, json(R"({"available":"true"})"), std::string("provider-not-ready|Claude") + notReady + "|final"},
        {kApple, json(R"({"available":false,"reason":"unsupported_os"})"),
         std::string("provider-not-ready|Apple · On device") + notReady + "|final"},
        {kCodex, json(R"({"available":true})"), "ok"},
    };
    // Each target is asked for its own status, so the round sets it before the service prepares
    // the job. The job is made fresh as well, since its configuration fingerprint depends on the
    // target.
    for (const Case& c : cases) {
        providers->setStatus(c.target, c.status);
        auto jobs = makeJobs();
        const JSValue job = queuedJob(*jobs, c.target);
        EXPECT_EQ(outcome([&] { jobs->prepare(job, std::make_shared<GenerationCancellation>()); }), c.expected)
            << c.target << " " << c.status.compact();
    }
}

TEST_F(BriefJobsTest, CustomReadinessComesFromItsStatusReader) {
    auto jobs = makeJobs();
    const JSValue job = queuedJob(*jobs, kCustom);
    // No customStatus is set yet, and preparation then passes for Custom AI.
    EXPECT_EQ(outcome([&] { jobs->prepare(job, std::make_shared<GenerationCancellation>()); }), "ok");

    // The reader's own message is used with the spaces around it cut off. A message of spaces and
    // a missing message both lead to the standard sentence.
    struct Case {
        std::string status;
        std::string expected;
    } cases[] = {
        {R"({"available":true})", "ok"},
        {R"({"available":false,"message":"  Load llama first.  "})", "provider-not-ready|Load llama first.|final"},
        {R"({"available":false,"message":" "})",
         "provider-not-ready|Custom AI didn’t answer. Check it in AI & briefs.|final"},
        {R"({"available":false})", "provider-not-ready|Custom AI didn’t answer. Check it in AI & briefs.|final"},
    };
    for (const Case& c : cases) {
        customStatus = [&c] { return json(c.status); };
        // customStatus is copied when the service is built, so each round needs a service of its
        // own. The job from the top of the test still fits them, as the saved settings have not
        // changed.
        auto reading = makeJobs();
        EXPECT_EQ(outcome([&] { reading->prepare(job, std::make_shared<GenerationCancellation>()); }), c.expected)
            << c.status;
    }
    // A failure thrown by the reader passes through as it is. It is not turned into a
    // provider-not-ready error.
    customStatus = []() -> JSValue { throw BriefJobsError("reader failed"); };
    auto failing = makeJobs();
    EXPECT_EQ(outcome([&] { failing->prepare(job, std::make_shared<GenerationCancellation>()); }), "reader failed");
}

TEST_F(BriefJobsTest, CancellingDuringAStatusCheckStopsTheConnectionOnceBeforePreparationEnds) {
    savePreferences(true, true);
    auto hanging = std::make_shared<HangingStatus>();
    port = hanging;
    auto jobs = makeJobs();
    const JSValue job = queuedJob(*jobs, kClaude);
    auto token = std::make_shared<GenerationCancellation>();
    // prepare blocks this thread, so the cancel comes from another one. It waits for inStatus
    // first: a cancel ahead of the status check could end the preparation before there is a
    // connection to stop.
    std::thread canceller([&] {
        {
            std::unique_lock guard(hanging->lock);
            hanging->changed.wait(guard, [&] { return hanging->inStatus; });
        }
        token->cancel();
    });
    // prepare must not return while the stop is still going on. The stop takes 100 ms, and
    // stopEnded is already true on the next line, before the canceller is joined.
    EXPECT_EQ(outcome([&] { jobs->prepare(job, token); }), "The brief request was cancelled.");
    EXPECT_TRUE(hanging->stopEnded);
    canceller.join();
    // The same token is cancelled a second time, after preparation is over. The short pause gives
    // a wrongly started second stop time to be counted.
    token->cancel();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(hanging->stops, 1);

    // A token cancelled after preparation ended starts no stop.
    auto later = std::make_shared<GenerationCancellation>();
    // With the flag set the status check answers at once, so this preparation ends by itself with
    // available false. Cancelling its token afterwards finds no check to stop, and the count stays
    // at one.
    hanging->stoppedWork = true;
    EXPECT_EQ(outcome([&] { jobs->prepare(job, later); }),
              "provider-not-ready|Claude is not ready. Check its connection in Settings, then retry this brief. No "
              "transcript was sent.|final");
    later->cancel();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(hanging->stops, 1);
}

TEST_F(BriefJobsTest, SnapshotChecksRunInTheirOrder) {
    savePreferences(false, false);
    auto jobs = makeJobs();
    const JSValue custom = queuedJob(*jobs, kCustom);
    // The Codex job is made while Codex is allowed, and the consent is withdrawn right after. Its
    // later check therefore meets a missing authorization and not a job that was wrong from the
    // start.
    savePreferences(true, false);
    const JSValue codex = queuedJob(*jobs, kCodex);
    savePreferences(false, false);
    // Each check gets a fresh token, so the outcome depends on the job and the service and not on
    // an earlier cancel.
    const auto check = [&](const JSValue& job) {
        return outcome([&] { jobs->validateSnapshot(job, std::make_shared<GenerationCancellation>()); });
    };
    const std::string configurationChanged =
        "configuration-changed|The provider configuration changed after this brief was queued. Review Settings and "
        "generate a new brief. No new request was sent.|final";
    const std::string transcriptChanged =
        "transcript-changed|The transcript changed or is incomplete. Review it and generate a new brief. No new "
        "request was sent.|final";

    // The unchanged job passes, which makes it a sound base for the variants. Several variants
    // break two things at once, and the message tells which check runs first. A job with an
    // unknown meeting and no configuration digest gives configuration-changed, so the meeting has
    // not been looked at by then.
    EXPECT_EQ(check(custom), "ok");
    // Authorization before configuration.
    EXPECT_EQ(check(with(codex, {{"configurationSha256", std::nullopt}})),
              "authorization-required|Allow Codex processing in Settings before generating a brief. No transcript was "
              "sent.|final");
    // Configuration before the meeting and the transcript.
    EXPECT_EQ(check(with(custom, {{"configurationSha256", std::nullopt}, {"meetingId", JSValue(uuid(99))}})),
              configurationChanged);
    EXPECT_EQ(check(with(custom, {{"configurationSha256", JSValue(std::string(64, 'c'))}})), configurationChanged);
    // The meeting's reading before the transcript.
    EXPECT_NE(check(with(custom, {{"meetingId", JSValue(uuid(99))}, {"transcriptSha256", std::nullopt}})),
              transcriptChanged);
    EXPECT_EQ(check(with(custom, {{"transcriptSha256", JSValue(std::string(64, 'd'))}})), transcriptChanged);
    EXPECT_EQ(check(with(custom, {{"transcriptSha256", std::nullopt}})), transcriptChanged);

    // Default AI Off refuses an automatic recording job that has not been dispatched, not a calendar one.
    savePreferences(false, false, std::nullopt);
    detail = [&](const std::string&, const std::optional<std::string>&) {
        return JSValue::obj(
            {{"recordingStatus", JSValue("completed")}, {"transcriptSha256", JSValue(savedDigest(meetingId))}});
    };
    auto automaticJobs = makeJobs();
    // The configuration digest is missing here too. Getting automatic-disabled shows that the
    // Default AI is looked at before the configuration; the calendar variant passes that point and
    // then fails on the missing digest.
    const JSValue automatic = with(custom, {{"origin", JSValue("automatic")}, {"configurationSha256", std::nullopt}});
    EXPECT_EQ(outcome([&] { automaticJobs->validateSnapshot(automatic, std::make_shared<GenerationCancellation>()); }),
              "automatic-disabled|Default AI was set to Off before this brief started. Generate it from the meeting "
              "if you want it.|final");
    EXPECT_EQ(outcome([&] {
                  automaticJobs->validateSnapshot(with(automatic, {{"automaticScope", JSValue("calendar")}}),
                                                  std::make_shared<GenerationCancellation>());
              }),
              configurationChanged);
    // The recording's review comes before the transcript.
    detail = [&](const std::string&, const std::optional<std::string>&) {
        return JSValue::obj({{"recordingStatus", JSValue("interrupted")}});
    };
    // detail is copied into the service when it is built, so the interrupted recording needs a new
    // one. The service made before goes on with the completed recording.
    auto reviewJobs = makeJobs();
    EXPECT_EQ(
        outcome([&] {
            reviewJobs->validateSnapshot(with(custom, {{"origin", JSValue("automatic")},
                                                       {"automaticScope", JSValue("calendar")},
                                                       {"transcriptSha256", std::nullopt}}),
                                         std::make_shared<GenerationCancellation>());
        }),
        "recording-needs-review|The recording changed or was interrupted. Review it before generating a brief.|final");

    // A cancelled token and a closing service come first of all.
    auto token = std::make_shared<GenerationCancellation>();
    token->cancel();
    // The Codex job would be refused for its missing authorization. That the cancel message comes
    // here, and the closing message after close, shows that both are looked at before the
    // authorization.
    EXPECT_EQ(outcome([&] { jobs->validateSnapshot(codex, token); }), "The brief request was cancelled.");
    jobs->close();
    EXPECT_EQ(check(codex), Jobs::closingMessage);
}

TEST_F(BriefJobsTest, IncompleteTranscriptNeedsConsent) {
    // What is incomplete is the meeting's manifest, marked as interrupted; the transcript still
    // matches the digest in the job. That is why the consent in allowIncomplete is enough to let
    // the same job pass.
    writeManifest(meetingId, manifestOf(meetingId, "2026-03-01T10:00:00.000Z", "interrupted"));
    auto jobs = makeJobs();
    const JSValue job = queuedJob(*jobs, kCustom);
    EXPECT_EQ(outcome([&] { jobs->validateSnapshot(job, std::make_shared<GenerationCancellation>()); }),
              "transcript-changed|The transcript changed or is incomplete. Review it and generate a new brief. No new "
              "request was sent.|final");
    EXPECT_EQ(outcome([&] {
                  jobs->validateSnapshot(with(job, {{"allowIncomplete", JSValue(true)}}),
                                         std::make_shared<GenerationCancellation>());
              }),
              "ok");
}

TEST_F(BriefJobsTest, ResultsReadTheSavedSummary) {
    auto jobs = makeJobs();
    const JSValue job = queuedJob(*jobs, kCustom);
    // Agrees with the job in what the service compares: attempt, meeting, provider, template
    // version and transcript digest. The mismatch cases then change one of these values, or add a
    // revision id that the job does not have.
    const JSValue base = JSValue::obj({{"id", *job["attemptId"]},
                                       {"meetingId", *job["meetingId"]},
                                       {"providerId", *job["targetId"]},
                                       {"templateVersion", JSValue(3)},
                                       {"transcriptSha256", *job["transcriptSha256"]}});
    // The job is the first one made, so its attempt id is 301 and serves as the resultId. A
    // cancelled summary has an error and still a resultId. One that could not be saved becomes
    // failed and has no resultId, although its own status says completed. A pending one is
    // refused.
    struct Case {
        std::vector<std::pair<std::string, std::optional<JSValue>>> summary;
        std::string expected;
    } cases[] = {
        {{{"status", JSValue("completed")}},
         R"({"attemptId":")" + uuid(301) + R"(","meetingId":")" + meetingId +
             R"(","targetId":"local-openai-compatible","state":"completed","resultId":")" + uuid(301) + R"("})"},
        {{{"status", JSValue("cancelled")}},
         R"({"attemptId":")" + uuid(301) + R"(","meetingId":")" + meetingId +
             R"(","targetId":"local-openai-compatible","state":"cancelled","resultId":")" + uuid(301) +
             R"(","error":{"code":"generation-incomplete","message":"The brief did not complete. Open the Brief tab to review its saved attempt and retry."}})"},
        {{{"status", JSValue("completed")}, {"saveFailed", JSValue(true)}},
         R"({"attemptId":")" + uuid(301) + R"(","meetingId":")" + meetingId +
             R"(","targetId":"local-openai-compatible","state":"failed","error":{"code":"result-save-failed","message":"The result could not be saved. Check free space and storage permissions, then review the brief before retrying."}})"},
        {{{"status", JSValue("pending")}}, Jobs::noFinalResultMessage},
        {{{"status", JSValue("completed")}, {"providerId", JSValue(kCodex)}}, Jobs::mismatchMessage},
        {{{"status", JSValue("completed")}, {"templateVersion", JSValue(2)}}, Jobs::mismatchMessage},
        {{{"status", JSValue("completed")}, {"transcriptSha256", std::nullopt}}, Jobs::mismatchMessage},
        {{{"status", JSValue("completed")}, {"transcriptRevisionId", JSValue(uuid(5))}}, Jobs::mismatchMessage},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            got = jobs->result(job, with(base, c.summary)).compact();
        } catch (const CoreRPCFailure& error) {
            got = error.message();
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(BriefJobsTest, GetResultSkipsPendingAndMissingSummaries) {
    auto jobs = makeJobs();
    const JSValue job = queuedJob(*jobs, kCustom);
    // Nothing has been generated under this job's attempt id, so the answer is empty and not a
    // failure.
    EXPECT_FALSE(jobs->getResult(job).has_value());
}

TEST_F(BriefJobsTest, RunGeneratesAndKeepsASummaryThatCouldNotBeSaved) {
    savePreferences(false, false);
    auto jobs = makeJobs();
    const JSValue job = queuedJob(*jobs, kCustom);
    int dispatched = 0;
    // The run reports back through these callbacks. Counting markDispatched shows how far it came:
    // one call in the first run, and no further one in the run whose snapshot check fails.
    BriefJobControls controls;
    controls.markDispatched = [&] { ++dispatched; };
    controls.markCheckpointReuseStarted = [] {};
    controls.shouldPreserveUnsent = [] { return false; };
    const JSValue result = jobs->run(job, std::make_shared<GenerationCancellation>(), controls);
    EXPECT_EQ(text(result["state"]), "completed");
    EXPECT_EQ(text(result["resultId"]), text(job["attemptId"]));
    EXPECT_EQ(dispatched, 1);
    ASSERT_TRUE(jobs->getResult(job).has_value());
    EXPECT_EQ(text((*jobs->getResult(job))["state"]), "completed");

    // A snapshot that fails before dispatch sends nothing; the attempt ends unsent.
    const auto before = providers->calls().size();
    // The digest of 64 c's fails the snapshot check. A fresh attempt id keeps this run apart from
    // the summary that the first run saved under the job's own attempt. run does not throw here:
    // the failure comes back as a result with a state and an error.
    const JSValue changed =
        jobs->run(with(job, {{"configurationSha256", JSValue(std::string(64, 'c'))}, {"attemptId", JSValue(uuid(40))}}),
                  std::make_shared<GenerationCancellation>(), controls);
    EXPECT_NE(text(changed["state"]), "completed") << changed.compact();
    EXPECT_NE(changed["error"], nullptr) << changed.compact();
    EXPECT_EQ(providers->calls().size(), before);
    EXPECT_EQ(dispatched, 1);

    // A summary the notes store could not save is still this service's result for the job.
    const JSValue unsavable = with(job, {{"attemptId", JSValue(uuid(41))}});
    // Fails the rename that puts a file in its place below /notes/, as a full disk would. Other
    // file operations go through, so what breaks is the saving of the summary and not the
    // generation before it.
    files.hook = [](const std::string& operation, const std::string& target) {
        if (operation == "rename" && target.find("/notes/") != std::string::npos)
            throw CoreFileError(CoreFileError::noSpace);
    };
    const JSValue failed = jobs->run(unsavable, std::make_shared<GenerationCancellation>(), controls);
    files.hook = nullptr;
    EXPECT_EQ(text(failed["state"]), "failed");
    EXPECT_EQ(failed["resultId"], nullptr);
    EXPECT_EQ(text((*failed["error"])["code"]), "result-save-failed");
    // The notes hold no such summary. The service finds its own copy by the attempt id and has
    // marked it with saveFailed.
    const std::optional<JSValue> kept = jobs->savedArtifact(unsavable, false);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(text((*kept)["id"]), uuid(41));
    EXPECT_EQ((*kept)["saveFailed"]->compact(), "true");
    // A new service over the same library no longer has it.
    const std::optional<JSValue> reread = makeJobs()->getResult(unsavable);
    // Either no result or one that has not failed is fine. Both mean that the unsaved copy lives
    // in the memory of the first service and is not carried over to another one.
    EXPECT_TRUE(!reread || text((*reread)["state"]) != "failed");
}

TEST_F(BriefJobsTest, UnsavedSummariesAreBoundedAndDroppedOnceSaved) {
    auto jobs = makeJobs();
    // A summary as small as the keeping allows: its id is what a job's attemptId is compared with
    // in keptFor, together with the meeting.
    const auto unsaved = [&](int n) {
        return JSValue::obj({{"id", JSValue("u" + std::to_string(n))},
                             {"meetingId", JSValue(meetingId)},
                             {"saveFailed", JSValue(true)}});
    };
    const auto keptFor = [&](int n) {
        return jobs
            ->savedArtifact(
                JSValue::obj({{"attemptId", JSValue("u" + std::to_string(n))}, {"meetingId", JSValue(meetingId)}}),
                false)
            .has_value();
    };
    const int bound = static_cast<int>(Jobs::maximumUnsavedResults);
    // n runs from 0 up to and including the bound, so one summary more than fits is put in. u0
    // came first and has to go, while u1 up to the last one stay.
    for (int n = 0; n <= bound; ++n) MeetingBriefJobsAccess::keepUnsaved(*jobs, unsaved(n));
    EXPECT_EQ(jobs->unsavedCount(), Jobs::maximumUnsavedResults);
    EXPECT_FALSE(keptFor(0));  // the oldest made room
    EXPECT_TRUE(keptFor(1));
    EXPECT_TRUE(keptFor(bound));
    // The same attempt again replaces its copy and pushes nothing out.
    MeetingBriefJobsAccess::keepUnsaved(*jobs, unsaved(1));
    EXPECT_EQ(jobs->unsavedCount(), Jobs::maximumUnsavedResults);
    EXPECT_TRUE(keptFor(2));
    // Once saved under its id, the notes answer for it again.
    jobs->summarySaved("u1");
    // An id that is not kept is passed over without a failure. The count falls by one, for u1
    // alone.
    jobs->summarySaved("missing");
    EXPECT_EQ(jobs->unsavedCount(), Jobs::maximumUnsavedResults - 1);
    EXPECT_FALSE(keptFor(1));
    MeetingBriefJobsAccess::keepUnsaved(*jobs, unsaved(bound + 1));
    EXPECT_TRUE(keptFor(2));  // the freed place was taken without dropping another
}

TEST_F(BriefJobsTest, CalendarTargetsListTheirReadiness) {
    // A target that is not ready stays in the list with available false and a reason, in the fixed
    // order Codex, Claude, Custom AI, Apple. The cloud switch is looked at before the consent: in
    // the second case Claude is not allowed either, yet its reason is the offline message.
    struct Case {
        const char* name;
        bool codex, claude, cloud;
        JSValue appleStatus;
        std::string expected;
    };
    // Used in the first case. The label shown in the list says "Experimental", the name inside the
    // reason does not, so the two texts are checked separately.
    const JSValue appleOff = JSValue::obj({{"available", JSValue(false)}, {"reason", JSValue("unsupported_os")}});
    const std::string offline = Jobs::offlineMessage;
    const std::vector<Case> cases{
        {"both allowed, cloud on", true, true, true, appleOff,
         R"({"defaultBriefTarget":"codex-cli","briefTargets":[{"id":"codex-cli","label":"Codex","available":true},)"
         R"({"id":"claude-cli","label":"Claude","available":true},)"
         R"({"id":"local-openai-compatible","label":"Custom AI","available":true},)"
         R"({"id":"apple-foundation-models","label":"Apple · On device · Experimental","available":false,)"
         R"("reason":"Apple · On device is not ready. Check its connection in Settings."}]})"},
        {"claude not allowed, cloud off", true, false, false, JSValue::obj({{"available", JSValue(true)}}),
         R"({"defaultBriefTarget":"codex-cli","briefTargets":[{"id":"codex-cli","label":"Codex","available":false,"reason":")" +
             offline + R"("},{"id":"claude-cli","label":"Claude","available":false,"reason":")" + offline +
             R"("},{"id":"local-openai-compatible","label":"Custom AI","available":true},)"
             R"({"id":"apple-foundation-models","label":"Apple · On device · Experimental","available":true}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloudEnabled = c.cloud;
        service.reset();
        // The third argument is the stored default target. It comes back as defaultBriefTarget
        // even in the case where Codex itself is offline.
        savePreferences(c.codex, c.claude, "codex-cli");
        providers->setStatus(kApple, c.appleStatus);
        auto jobs = makeJobs();
        EXPECT_EQ(jobs->calendarProcessing().compact(), c.expected);
    }
    // A closed service still answers the calendar, without opening its queue.
    cloudEnabled = true;
    service.reset();
    auto jobs = makeJobs();
    jobs->close();
    EXPECT_EQ(outcome([&] { jobs->assertCalendarBriefTarget(kCustom); }), "ok");
}

TEST_F(BriefJobsTest, CalendarCheckRefusesAProviderThatIsBusyOrNotReady) {
    savePreferences(true, true);
    providers->setStatus(kClaude, JSValue::obj({{"available", JSValue(false)}, {"reason", JSValue("signed-out")}}));
    providers->setStatus(kCodex, cloudStatus("chatgpt"));
    auto jobs = makeJobs();
    // The calendar check speaks of the connection alone. Its message has no code and does not
    // mention a transcript, unlike the error for the same state during preparation.
    EXPECT_EQ(outcome([&] { jobs->assertCalendarBriefTarget(kClaude); }),
              "Claude is not ready. Check its connection in Settings.");
    // A Codex brief held in its step: the calendar check does not ask Codex.
    std::mutex lock;
    std::condition_variable changed;
    bool inStep = false;
    providers->script(ScriptedBriefProviders::blocking([&] {
        std::lock_guard guard(lock);
        inStep = true;
        changed.notify_all();
    }));
    std::string ended;
    // generate blocks while its step is held, so it runs on a thread of its own. Its outcome is
    // kept in `ended`, which stays empty as long as the brief is running.
    std::thread brief([&] {
        const JSValue asked = request(kCodex);
        ended = outcome([&] { service->generate(&asked, std::nullopt); });
        // Raised here as well, so that a brief refused before its step wakes the waiting test
        // instead of leaving it asleep. `ended` is no longer empty then, and the test fails with
        // that text.
        std::lock_guard guard(lock);
        inStep = true;
        changed.notify_all();
    });
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return inStep; });
    }
    if (!ended.empty()) {
        brief.join();
        FAIL() << "the brief ended before its step: " << ended;
    }
    // The count must not move during the next check: that Codex is busy is known from the running
    // brief, and its connection is not asked while it works.
    const int before = providers->statusCalls();
    EXPECT_EQ(outcome([&] { jobs->assertCalendarBriefTarget(kCodex); }),
              "Codex is creating a brief. Check this connection after it finishes.");
    EXPECT_EQ(providers->statusCalls(), before);
    // The brief has to be stopped before the join, as its step would otherwise hold the thread.
    // Once it is gone the same check asks Codex again and passes.
    service->stopActive();
    brief.join();
    EXPECT_EQ(outcome([&] { jobs->assertCalendarBriefTarget(kCodex); }), "ok");
}

TEST_F(BriefJobsTest, SkipMovesARecordingJobToSkipped) {
    auto jobs = makeJobs();
    JSValue job =
        with(queuedJob(*jobs, kCustom),
             {{"state", JSValue("recording")}, {"origin", JSValue("automatic")}, {"allowIncomplete", JSValue(true)}});
    // The queue is opened by hand because the job goes in through queue() and not through
    // jobs->enqueue, which would stamp a manual job in state queued.
    jobs->queue().initialize();
    jobs->queue().enqueue(job);
    // Puts five seconds between making the job and skipping it. The stored updatedAt must read
    // 13:00:05, so the skip stamps the time anew.
    now += 5000;
    jobs->skip(job, "transcript-unavailable", "No transcript.");
    std::lock_guard guard(jobStore->folder().lock);
    const JSValue stored = *jobStore->get(text(job["id"]));
    EXPECT_EQ(text(stored["state"]), "skipped");
    EXPECT_EQ(text(stored["updatedAt"]), "2026-03-01T13:00:05.000Z");
    EXPECT_EQ(stored["error"]->compact(), R"({"code":"transcript-unavailable","message":"No transcript."})");
}

// A failed Custom AI summary of the meeting, written as the notes store keeps it.
JSObject failedSummary(const std::string& meetingId, const std::string& id, const std::string& digest,
                       const std::string& createdAt = "2026-03-01T12:00:00.000Z") {
    // Starts from the fixture's record and takes out what a failed attempt does not have: the text
    // is empty, and extraction and finishReason are removed. The digest is the caller's, since a
    // retry compares it with the saved transcript.
    JSObject earlier = summaries::record();
    earlier.set("id", JSValue(id));
    earlier.set("meetingId", JSValue(meetingId));
    earlier.set("transcriptSha256", JSValue(digest));
    earlier.set("createdAt", JSValue(createdAt));
    earlier.set("status", JSValue("failed"));
    earlier.set("error", JSValue("Server busy."));
    earlier.set("text", JSValue(""));
    earlier.set("extraction", std::nullopt);
    earlier.set("finishReason", std::nullopt);
    return earlier;
}

JSValue params(const std::string& text) { return json(text); }

TEST_F(BriefJobsTest, EnqueueStampsAManualJob) {
    auto jobs = makeJobs();
    const JSValue asked =
        params(R"({"meetingId":")" + meetingId + R"(","targetId":"local-openai-compatible","allowIncomplete":false})");
    const JSValue job = jobs->enqueue(&asked);
    // configurationSha256 is among the given fields and stands before origin. transcriptSha256
    // comes last, behind the stamps, so it is put on after the job is made.
    EXPECT_EQ(keysOf(job), (std::vector<std::string>{"schemaVersion", "id", "libraryId", "meetingId", "targetId",
                                                     "configurationSha256", "origin", "state", "attemptId",
                                                     "templateVersion", "allowIncomplete", "createdAt", "updatedAt",
                                                     "preDispatchRetries", "transcriptSha256"}));
    EXPECT_EQ(text(job["configurationSha256"]), jobs->configuration(kCustom));
    EXPECT_EQ(text(job["transcriptSha256"]), savedDigest(meetingId));
    EXPECT_EQ(text(job["state"]), "queued");

    // An empty filter lists the whole queue, a meetingId narrows it to one meeting. An unknown
    // key, a bad id and something that is no object are refused with three different messages.
    const JSValue all = json("{}");
    EXPECT_EQ(jobs->list(all).size(), 1u);
    EXPECT_EQ(jobs->list(json(R"({"meetingId":")" + uuid(2) + "\"}")).size(), 0u);
    EXPECT_EQ(jobs->list(json(R"({"meetingId":")" + meetingId + "\"}")).size(), 1u);
    EXPECT_EQ(outcome([&] { jobs->list(json(R"({"meeting":1})")); }), Jobs::listKeysMessage);
    EXPECT_EQ(outcome([&] { jobs->list(json(R"({"meetingId":"x"})")); }), Jobs::invalidIdMessage);
    EXPECT_EQ(outcome([&] { jobs->list(json("[]")); }), Jobs::invalidRequestMessage);

    // A refused request stores nothing.
    const JSValue codex =
        params(R"({"meetingId":")" + meetingId + R"(","targetId":"codex-cli","allowIncomplete":false})");
    EXPECT_EQ(outcome([&] { jobs->enqueue(&codex); }),
              "authorization-required|Allow Codex processing in Settings before generating a brief. No transcript "
              "was sent.|final");
    EXPECT_EQ(jobs->list(all).size(), 1u);

    jobs->close();
    // Listing is refused too once the service is closed, not just adding jobs, because both go
    // through the queue.
    EXPECT_EQ(outcome([&] { jobs->list(all); }), Jobs::closedMessage);
    EXPECT_EQ(outcome([&] { jobs->enqueue(&asked); }), Jobs::closedMessage);
}

TEST_F(BriefJobsTest, EnqueueAsksConsentForAnIncompleteTranscript) {
    writeManifest(meetingId, manifestOf(meetingId, "2026-03-01T10:00:00.000Z", "interrupted"));
    auto jobs = makeJobs();
    const JSValue refused =
        params(R"({"meetingId":")" + meetingId + R"(","targetId":"local-openai-compatible","allowIncomplete":false})");
    EXPECT_EQ(outcome([&] { jobs->enqueue(&refused); }), Jobs::incompleteMessage);
    const JSValue consented =
        params(R"({"meetingId":")" + meetingId + R"(","targetId":"local-openai-compatible","allowIncomplete":true})");
    // The consent given in the request is written into the job. The snapshot check reads it from
    // there later on, so the job is not refused again when it runs.
    EXPECT_EQ(*jobs->enqueue(&consented)["allowIncomplete"], JSValue(true));
}

TEST_F(BriefJobsTest, EnqueueOfARetryFollowsTheRetriedSummary) {
    // The summary carries the digest of the transcript as it is saved now. That match is what lets
    // the retry through; the second summary further down lacks it.
    writeSummary(meetingId, failedSummary(meetingId, uuid(600), savedDigest(meetingId)));
    auto jobs = makeJobs();
    const JSValue asked = params(R"({"meetingId":")" + meetingId +
                                 R"(","targetId":"local-openai-compatible","allowIncomplete":false,"retryOf":")" +
                                 uuid(600) + R"(","retryFromBeginning":true})");
    const JSValue job = jobs->enqueue(&asked);
    // The new job takes over the template version of the summary it retries, here 2. A job that
    // retries nothing gets 3.
    EXPECT_EQ(*job["templateVersion"], JSValue(2));
    EXPECT_EQ(text(job["retryOf"]), uuid(600));
    EXPECT_EQ(keysOf(job).back(), "retryFromBeginning");

    // A digest of 64 f's belongs to no saved transcript of this meeting. The retry is refused,
    // since it has to work on the same transcript as the attempt it repeats.
    writeSummary(meetingId, failedSummary(meetingId, uuid(601), std::string(64, 'f')));
    const JSValue otherTranscript =
        params(R"({"meetingId":")" + meetingId +
               R"(","targetId":"local-openai-compatible","allowIncomplete":false,"retryOf":")" + uuid(601) + "\"}");
    EXPECT_EQ(outcome([&] { jobs->enqueue(&otherTranscript); }), Jobs::retrySameMessage);
}

TEST_F(BriefJobsTest, TranscriptWriteInFlightHoldsEnqueueBack) {
    auto jobs = makeJobs();
    writes->begin(meetingId);
    const JSValue asked =
        params(R"({"meetingId":")" + meetingId + R"(","targetId":"local-openai-compatible","allowIncomplete":false})");
    // No test clock is set, so this call really waits out the fixture's two seconds before it
    // gives up. The write is ended afterwards, and the same request then passes.
    EXPECT_EQ(outcome([&] { jobs->enqueue(&asked); }), Jobs::savingMessage);
    writes->end(meetingId);
    EXPECT_EQ(outcome([&] { jobs->enqueue(&asked); }), "ok");
}

TEST_F(BriefJobsTest, RetryOfAStoredJob) {
    auto jobs = makeJobs();
    jobs->queue().initialize();
    const std::string digest = savedDigest(meetingId);
    writeSummary(meetingId, failedSummary(meetingId, uuid(600), digest));
    // Puts a job into the store in the state the case needs, past the queue's own steps, and
    // returns it for the comparison.
    const auto store = [&](JSValue job) {
        std::lock_guard guard(jobStore->folder().lock);
        jobStore->create(job);
        return job;
    };
    // Just the id is sent. What the retry knows about the old job it reads from the store, so
    // changes made to the value in the test do not reach it unless they were stored.
    const auto retryOf = [&](const JSValue& job) {
        const JSValue asked = JSValue::obj({{"jobId", *job["id"]}});
        return jobs->retry(&asked);
    };
    // A failed job whose attempt left no summary keeps its own retry and flags.
    const JSValue unsaved = store(
        with(queuedJob(*jobs, kCustom),
             {{"state", JSValue("failed")}, {"retryOf", JSValue(uuid(600))}, {"retryWithMoreOutput", JSValue(true)}}));
    const JSValue again = retryOf(unsaved);
    EXPECT_EQ(text(again["retryOf"]), uuid(600));
    EXPECT_EQ(*again["retryWithMoreOutput"], JSValue(true));
    // The retry is a job with an id of its own; the failed one is not set back to queued.
    EXPECT_EQ(again["id"]->compact() == unsaved["id"]->compact(), false);

    // A failed job with a saved summary retries that summary and drops the flags.
    JSValue saved =
        with(queuedJob(*jobs, kCustom),
             {{"state", JSValue("failed")}, {"retryOf", JSValue(uuid(600))}, {"retryFromBeginning", JSValue(true)}});
    // Written under the job's own attempt id, which is how the retry finds it. It then points to
    // this attempt, where the case before pointed on to summary 600.
    writeSummary(meetingId, failedSummary(meetingId, text(saved["attemptId"]), digest));
    store(saved);
    const JSValue fromSummary = retryOf(saved);
    EXPECT_EQ(text(fromSummary["retryOf"]), text(saved["attemptId"]));
    EXPECT_EQ(fromSummary["retryFromBeginning"], nullptr);
    EXPECT_EQ(fromSummary["retryWithMoreOutput"], nullptr);

    // A queued job has not ended and a completed one has its result, so neither may be retried.
    // The cancelled one has a state that allows it but a digest that fits no saved transcript,
    // hence the other message.
    struct Case {
        std::vector<std::pair<std::string, std::optional<JSValue>>> change;
        std::string expected;
    } cases[] = {
        {{{"state", JSValue("queued")}}, Jobs::retryStateMessage},
        {{{"state", JSValue("completed")}, {"resultId", JSValue(uuid(9))}}, Jobs::retryStateMessage},
        {{{"state", JSValue("cancelled")}, {"transcriptSha256", JSValue(std::string(64, 'e'))}}, Jobs::changedMessage},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { retryOf(store(with(queuedJob(*jobs, kCustom), c.change))); }), c.expected);
    // An id that is not in the store gets the same answer as a job in the wrong state.
    EXPECT_EQ(outcome([&] { retryOf(JSValue::obj({{"id", JSValue(uuid(77))}})); }), Jobs::retryStateMessage);

    // The model changed after the job was queued.
    const JSValue interrupted = store(with(queuedJob(*jobs, kCustom), {{"state", JSValue("interrupted")}}));
    const JSValue otherModel =
        json(R"({"endpoint":"http://127.0.0.1:8000/v1","model":"qwen","contextWindowTokens":16384,)"
             R"("maxOutputTokens":2048,"outputBudgetMode":"manual"})");
    // The interrupted job holds the fingerprint of the settings before this save. Its retry is
    // refused, so it does not go on with a model other than the one it was queued for.
    settings->save(&otherModel);
    EXPECT_EQ(outcome([&] { retryOf(interrupted); }), Jobs::changedMessage);
}

TEST_F(BriefJobsTest, WaitEndsWithTheJob) {
    // Set before makeJobs, which copies it. Fifty looks a second keep the waits of this test
    // short.
    pollInterval = 0.02;
    auto jobs = makeJobs();
    const JSValue asked =
        params(R"({"meetingId":")" + meetingId + R"(","targetId":"local-openai-compatible","allowIncomplete":false})");
    // The job is queued but not dispatched, so it does not end by itself and the wait below can
    // end only through close.
    const JSValue job = jobs->enqueue(&asked);
    EXPECT_EQ(outcome([&] { jobs->wait(uuid(77)); }), Jobs::notFoundMessage);

    // Leaves the wait 200 ms to get going and then closes the service. A wait that is already
    // running ends with the stopped message; the one started after close is refused with the
    // closed message.
    std::thread closer([&] {
        std::this_thread::sleep_for(200ms);
        jobs->close();
    });
    EXPECT_EQ(outcome([&] { jobs->wait(text(job["id"])); }), Jobs::stoppedMessage);
    closer.join();
    EXPECT_EQ(outcome([&] { jobs->wait(text(job["id"])); }), Jobs::closedMessage);

    // A job that ended without a summary answers with its own error.
    auto reopened = makeJobs();
    reopened->queue().initialize();
    {
        std::lock_guard guard(jobStore->folder().lock);
        jobStore->create(with(queuedJob(*reopened, kCustom),
                              {{"id", JSValue(uuid(80))},
                               {"state", JSValue("failed")},
                               {"error", JSValue::obj({{"code", JSValue("x")}, {"message", JSValue("It broke.")}})}}));
    }
    // The failure shows the message stored in the job. Its code "x" is not part of the text.
    EXPECT_EQ(outcome([&] { reopened->wait(uuid(80)); }), "It broke.");
}

// A wait looks at the job file again as soon as this process wrote it, and
// still polls for a writer it cannot hear, as another process is.
TEST_F(BriefJobsTest, WaitWakesOnThisProcessesWritesAndPollsForOthers) {
    savePreferences(false, false);
    const JSValue asked =
        params(R"({"meetingId":")" + meetingId + R"(","targetId":"local-openai-compatible","allowIncomplete":false})");
    std::mutex lock;
    std::condition_variable changed;
    // Names the thread whose reads are counted. It is cleared once the first read was seen, so
    // waiterReads answers just one question: whether the wait has looked at the job yet.
    std::optional<std::thread::id> waiter;
    int waiterReads = 0;
    // A wait whose reads stop at the gate while `holding`, so that the file is
    // never replaced in the middle of one of its reads.
    bool gateNext = false;
    // `held` is the thread that has to stop at the gate while `holding` is set, and `atGate` says
    // that it stands there. `opened` marks the stretch between opening the file and the look at
    // the path that ends a read. The hook and the test touch these four under `lock`.
    std::optional<std::thread::id> held;
    bool holding = false;
    bool atGate = false;
    bool opened = false;
    // The hook refers to locals of this test. This object is declared after them and so is
    // destroyed before them, which takes the hook away first however the test ends.
    struct Unhook {
        test::DelegatingFileSystem& files;
        ~Unhook() { files.hook = nullptr; }
    } unhook{files};
    // Counts the waiting thread's reads of the job file.
    files.hook = [&](const std::string& operation, const std::string& target) {
        // The hook sees the other files of the fixture too. They pass without taking the lock.
        if (target != jobStore->path()) return;
        std::unique_lock guard(lock);
        if (held == std::this_thread::get_id()) {
            // A read looks at the path, opens it and looks at the path again;
            // the gate stands before the first look only.
            if (operation == "openRead") {
                opened = true;
            } else if (operation == "metadata" && opened) {
                // The look that closes a read. Clearing the mark makes the next metadata call
                // count as the start of a new read, and that is where the gate may stop it.
                opened = false;
            } else if (operation == "metadata" && holding) {
                atGate = true;
                changed.notify_all();
                changed.wait(guard, [&] { return !holding; });
                atGate = false;
            }
        }
        if (operation != "openRead" || waiter != std::this_thread::get_id()) return;
        ++waiterReads;
        changed.notify_all();
    };
    // Starts a wait and returns once it has read the job while it is still queued.
    const auto waitFor = [&](const std::shared_ptr<Jobs>& jobs, const std::string& id) {
        auto waited = testing::aside([&, jobs, id] {
            {
                // The thread enters its own id before it calls wait, so its very first read is
                // counted and, when asked for, can be held.
                std::lock_guard guard(lock);
                waiter = std::this_thread::get_id();
                if (gateNext) held = waiter;
                waiterReads = 0;
            }
            std::string summaryId;
            const std::string failure = outcome([&] { summaryId = text(jobs->wait(id)["id"]); });
            // Folds both endings into one string: the id of the summary the wait returned, or the
            // text of its failure. The tests below compare it with either.
            return failure == "ok" ? summaryId : failure;
        });
        std::unique_lock guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, 20s, [&] { return waiter && waiterReads > 0; }));
        waiter.reset();  // later reads of this wait are not counted
        return waited;
    };
    // The wait's answer; a wait still blocked after 20 s is ended by closing, so the test fails rather than hangs.
    const auto answer = [](testing::Aside<std::string>& waited, Jobs& jobs) {
        const bool ended = waited.wait_for(20s) == std::future_status::ready;
        if (!ended) jobs.close();
        EXPECT_TRUE(ended);
        return waited.get();
    };

    // Polling once an hour, only the completion's write can end the wait in time.
    pollInterval = 3600;
    auto jobs = makeJobs();
    const JSValue job = jobs->enqueue(&asked);
    auto waited = waitFor(jobs, text(job["id"]));
    // Dispatch hands the job to a run and returns while the wait is already under way. The wait
    // has read the job as queued before this point, so what it answers with has to come from a
    // later look at the file.
    EXPECT_TRUE(jobs->dispatch("briefs").started);
    // The summary is saved under the attempt id of the job, so the id the wait must return is
    // known in advance.
    EXPECT_EQ(answer(waited, *jobs), text(job["attemptId"]));

    // Closing also ends a wait at once.
    const JSValue second = jobs->enqueue(&asked);
    auto stopped = waitFor(jobs, text(second["id"]));
    jobs->close();
    EXPECT_EQ(answer(stopped, *jobs), Jobs::stoppedMessage);

    // Another writer of the file is seen at the next poll.
    pollInterval = 0.02;
    auto reopened = makeJobs();
    reopened->queue().initialize();  // its recovery reads the file on the caller's thread
    gateNext = true;
    auto polled = waitFor(reopened, text(second["id"]));
    {
        // From here on the waiting thread stops ahead of its next read, and the test goes on once
        // it stands there. The file can then be swapped without falling between the steps of a
        // read.
        std::unique_lock guard(lock);
        holding = true;
        EXPECT_TRUE(changed.wait_for(guard, 20s, [&] { return atGate; }));
    }
    const auto release = [&] {
        {
            std::lock_guard guard(lock);
            holding = false;
        }
        changed.notify_all();
    };
    std::string fileText;
    {
        std::ifstream in(jobStore->path(), std::ios::binary);
        fileText.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string_view queued = R"("state":"queued")";
    // The first job is in the same file. The search for the state begins at the id of the second
    // one, so its state is the one that gets replaced.
    const auto state = fileText.find(queued, fileText.find(R"("id":")" + text(second["id"]) + "\""));
    // Frees the waiting thread before the assertion below leaves the test. Otherwise it would stay
    // at the gate with nobody left to open it.
    if (state == std::string::npos) {
        release();
        reopened->close();
    }
    ASSERT_NE(state, std::string::npos) << fileText;
    fileText.replace(state, queued.size(), R"("state":"failed","error":{"code":"x","message":"It broke."})");
    const fs::path theirs = fs::path(jobStore->path()).parent_path() / "theirs";
    // The stream is a temporary and is closed at the end of this statement, so the text is on disk
    // before the rename. Renaming over the job file swaps it in one step. All of this goes past
    // the service's store, so no write is announced and just polling can notice it.
    std::ofstream(theirs, std::ios::binary) << fileText;
    fs::permissions(theirs, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(theirs, jobStore->path());
    release();
    EXPECT_EQ(answer(polled, *reopened), "It broke.");
}

TEST_F(BriefJobsTest, CancelActiveCancelsTheFirstRunningJobOnly) {
    auto jobs = makeJobs();
    jobs->cancelActive();  // nothing runs
    jobs->queue().initialize();
    {
        std::lock_guard guard(jobStore->folder().lock);
        // Two jobs that count as running, put into the store directly because no real run is
        // needed. The one created first is the one to be cancelled.
        jobStore->create(with(queuedJob(*jobs, kCustom), {{"id", JSValue(uuid(81))}, {"state", JSValue("preparing")}}));
        jobStore->create(with(queuedJob(*jobs, kCustom), {{"id", JSValue(uuid(82))}, {"state", JSValue("preparing")}}));
    }
    jobs->cancelActive();
    std::lock_guard guard(jobStore->folder().lock);
    // Checks just that the first job has left its state. The second must be exactly as it was.
    EXPECT_NE(text((*jobStore->get(uuid(81)))["state"]), "preparing");
    EXPECT_EQ(text((*jobStore->get(uuid(82)))["state"]), "preparing");
}

TEST_F(BriefJobsTest, ListSummariesMergesUnsavedOnesAndSortsNewestFirst) {
    const std::string digest = savedDigest(meetingId);
    writeSummary(meetingId, failedSummary(meetingId, uuid(601), digest, "2026-03-01T11:00:00.000Z"));
    writeSummary(meetingId, failedSummary(meetingId, uuid(602), digest, "2026-03-01T12:00:00.000Z"));
    writeSummary(meetingId, failedSummary(meetingId, uuid(603), digest, "2026-03-01T12:00:00.000Z"));
    auto jobs = makeJobs();
    const JSValue asked = json(R"({"meetingId":")" + meetingId + "\"}");
    const auto ids = [&] {
        std::vector<std::string> out;
        for (const JSValue& summary : jobs->listSummaries(&asked)) out.push_back(text(summary["id"]));
        return out;
    };
    const std::vector<std::string> before = ids();
    ASSERT_EQ(before.size(), 3u);
    // 602 and 603 have the same creation time, so their order among themselves is left open. Of
    // the saved ones only the place of 601, an hour older, is fixed.
    EXPECT_EQ(before.back(), uuid(601));

    // An unsaved summary with a stored id takes its place; the run keeps it for the meeting.
    BriefJobControls controls;
    controls.markDispatched = [] {};
    controls.markCheckpointReuseStarted = [] {};
    controls.shouldPreserveUnsent = [] { return false; };
    // Makes the rename into the notes fail, as in the test of the run above, so that the summary
    // of this run stays with the service alone.
    files.hook = [](const std::string& operation, const std::string& target) {
        if (operation == "rename" && target.find("/notes/") != std::string::npos)
            throw CoreFileError(CoreFileError::noSpace);
    };
    const JSValue job = with(queuedJob(*jobs, kCustom), {{"attemptId", JSValue(uuid(650))}});
    jobs->run(job, std::make_shared<GenerationCancellation>(), controls);
    files.hook = nullptr;
    const JSValue::Array listed = jobs->listSummaries(&asked);
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(text(listed[0]["id"]), uuid(650));  // created now, the newest
    EXPECT_EQ(*listed[0]["saveFailed"], JSValue(true));
    // The three saved summaries follow in the very order they had before. Merging in an unsaved
    // one must not shuffle the two with equal times.
    EXPECT_EQ(std::vector<std::string>({text(listed[1]["id"]), text(listed[2]["id"]), text(listed[3]["id"])}), before);

    EXPECT_EQ(outcome([&] { jobs->listSummaries(nullptr); }), Jobs::invalidRequestMessage);
    const JSValue badId = json(R"({"meetingId":"x"})");
    EXPECT_EQ(outcome([&] { jobs->listSummaries(&badId); }), Jobs::invalidIdMessage);
}

TEST_F(BriefJobsTest, CloseWaitsForTheRunningJobBeforeGivingTheFolderBack) {
    std::mutex lock;
    std::condition_variable changed;
    bool providerStarted = false;
    std::atomic<bool> providerEnded{false};
    providers->script([&](const Call&, const std::shared_ptr<GenerationCancellation>& token) -> JSValue {
        {
            std::lock_guard guard(lock);
            providerStarted = true;
        }
        changed.notify_all();
        // Waits in pieces of one second until the token is cancelled. This provider does obey the
        // cancel, but then takes another 300 ms, and close has to sit through that time.
        while (!token->wait(token->clock().now() + 1s)) {
        }
        std::this_thread::sleep_for(300ms);  // a provider takes a moment to hang up
        providerEnded = true;
        throw MeetingBriefAborted();
    });
    std::vector<std::string> ended;
    std::shared_ptr<Jobs> jobs = makeJobs();
    const JSValue asked =
        params(R"({"meetingId":")" + meetingId + R"(","targetId":"local-openai-compatible","allowIncomplete":false})");
    const JSValue job = jobs->enqueue(&asked);
    ASSERT_TRUE(jobs->dispatch("briefs").started);
    {
        std::unique_lock guard(lock);
        // Closing earlier could meet a job whose provider was not yet called, and there would be
        // no running provider to wait for.
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return providerStarted; }));
    }
    jobs->close();
    // Already true when close returns. A close that merely asked the run to stop would come back
    // about 300 ms too soon and find it false.
    EXPECT_TRUE(providerEnded);
    {
        std::lock_guard guard(jobStore->folder().lock);
        EXPECT_EQ(text((*jobStore->get(text(job["id"])))["state"]), "cancelled");
    }
    // Another owner of the library's queue can take the folder now.
    auto next = std::make_shared<BriefJobStore>(settingsDirectory, rootText, files,
                                                AnalysisPlatformEnvironment::processes(), [] { return makeUUID(); });
    jobStore = next;
    auto successor = makeJobs();
    EXPECT_EQ(outcome([&] { successor->list(json("{}")); }), "ok");
}

// A provider that ignores the cancel holds the run past the close: close stops
// waiting at its bounds, and the run, which holds the jobs and shares the
// queue, still writes its outcome and gives the folder back once it answers.
TEST_F(BriefJobsTest, CloseStopsWaitingForARunWhoseProviderHangsAndTheRunEndsLater) {
    using Clock = std::chrono::steady_clock;
    auto gate = std::make_shared<test::Gate>();
    // Holds the gate by value, since the provider may still be inside it when the test's own
    // pointer is gone. The token is ignored, so the cancel from close has no effect on it.
    providers->script([gate](const Call&, const std::shared_ptr<GenerationCancellation>&) -> JSValue {
        gate->pass();
        throw MeetingBriefAborted();
    });
    std::shared_ptr<Jobs> jobs = makeJobs();
    const JSValue asked =
        params(R"({"meetingId":")" + meetingId + R"(","targetId":"local-openai-compatible","allowIncomplete":false})");
    const JSValue job = jobs->enqueue(&asked);
    ASSERT_TRUE(jobs->dispatch("briefs").started);
    ASSERT_TRUE(gate->awaitWaiting());

    // The queue's wait, then the attempt's.
    const auto bound =
        std::chrono::milliseconds(static_cast<long>(BriefJobQueue::Options().closeWaitMs)) + Jobs::closeWait;
    // The two waits come one after the other, so close may take as long as their sum; the 30
    // seconds on top are room for a slow machine. Opening the gate is handed along as well, so
    // that a close which hangs on the provider can still be brought to an end.
    const auto end = test::endWithin(
        bound + 30s, [&jobs] { jobs->close(); }, [&gate] { gate->release(); });
    EXPECT_TRUE(end.returned) << "close still waits for the hanging provider";
    // Shows whether the service still exists without keeping it alive. Once the test has dropped
    // its own pointer, what is left is the hold of the run.
    const std::weak_ptr<Jobs> held = jobs;
    jobs.reset();
    EXPECT_FALSE(held.expired()) << "the run holds the jobs while it calls them";

    gate->release();
    // One deadline for both loops below. The whole ending, first the service and then the state
    // and the lease, has to fit into 20 seconds.
    const auto deadline = Clock::now() + 20s;
    while (!held.expired() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(held.expired()) << "the run never ended";
    // The queue writes the outcome and gives the lease back after the run
    // lets go of the jobs, so wait for both.
    const auto state = [&] {
        std::lock_guard guard(jobStore->folder().lock);
        return text((*jobStore->get(text(job["id"])))["state"]);
    };
    while ((state() != "cancelled" || std::filesystem::exists(jobStore->folder().leasePath())) &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(state(), "cancelled");
    // The run gave the folder back once its outcome was written.
    auto next = std::make_shared<BriefJobStore>(settingsDirectory, rootText, files,
                                                AnalysisPlatformEnvironment::processes(), [] { return makeUUID(); });
    jobStore = next;
    auto successor = makeJobs();
    EXPECT_EQ(outcome([&] { successor->list(json("{}")); }), "ok");
}

// Custom AI settings read through the real store. A read on a brief step's
// own thread (the dispatch check reads them) waits until the test lets it go,
// and that thread's end is seen.
struct StepHeldSettings final : CustomAISettingsPort {
    // Kept behind a shared pointer, because the step's thread can outlast the service and the
    // settings object and still has to report its end. `held` and `stepEnded` are set by that
    // thread, `released` by the test.
    struct Hold {
        std::mutex lock;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
        bool stepEnded = false;
        // Takes a pointer to a member, so that one pair of functions serves the three flags. The
        // flag is written under the lock and announced after it is let go.
        void set(bool Hold::*flag) {
            {
                std::lock_guard guard(lock);
                this->*flag = true;
            }
            changed.notify_all();
        }
        // Gives up after 20 seconds and returns the flag as it stands then. The tests assert on
        // the result, while the step ignores it, so a test that forgets to release it cannot hang
        // it for good.
        bool waitFor(bool Hold::*flag) {
            std::unique_lock guard(lock);
            return changed.wait_for(guard, 20s, [&] { return this->*flag; });
        }
    };
    // Tells the hold when the thread that made it ends.
    struct ThreadEnd {
        std::shared_ptr<Hold> hold;
        ~ThreadEnd() {
            if (hold) hold->set(&Hold::stepEnded);
        }
    };

    std::shared_ptr<CustomAISettingsPort> store;
    std::shared_ptr<Hold> hold = std::make_shared<Hold>();
    explicit StepHeldSettings(std::shared_ptr<CustomAISettingsPort> store) : store(std::move(store)) {}

    JSValue settings(const std::shared_ptr<GenerationCancellation>& token) override {
        // Settings are also read when a job is queued and fingerprinted, on the caller's thread.
        // Only a thread with this name is held; the others read straight through.
        if (test::currentThreadName() == CoreThreadName::system("orvane.briefs.provider")) {
            // Made on the first pass through here on this thread and destroyed when the thread
            // ends, which is what sets stepEnded. A thread that never comes past here makes none
            // and reports nothing.
            thread_local ThreadEnd end;
            end.hold = hold;
            hold->set(&Hold::held);
            hold->waitFor(&Hold::released);
        }
        return store->settings(token);
    }
    JSValue connection(const std::shared_ptr<GenerationCancellation>& token) override {
        return store->connection(token);
    }
};

// A meeting of `count` long final segments: a plan of several chunks.
JSValue longTranscript(const std::string& id, int count) {
    // With a count of 300 the segments hold 39,490 characters together: ten of 130, ninety of 131
    // and two hundred of 132.
    JSValue::Array segments;
    for (int n = 0; n < count; ++n)
        segments.push_back(
            segment("s" + std::to_string(n), n * 1000.0, "Passage " + std::to_string(n) + " " + std::string(120, 'w')));
    return transcriptOf(id, std::move(segments));
}

// A cancel, the deadline or a close that lands while a step's own thread is
// inside its dispatch check (the job's snapshot check, reached through the
// service's real provider function) ends the run only once that check is out,
// so the step never reaches the job's run after it ended and nothing is sent.
// The service and the jobs are gone before the step's thread ends.
TEST_F(BriefJobsTest, CancelDuringAStepsDispatchCheckEndsTheRunAfterTheCheck) {
    writeTranscript(meetingId, longTranscript(meetingId, 300));
    saveSettings(R"("outputBudgetMode":"automatic")", 8192);
    const JSValue asked =
        params(R"({"meetingId":")" + meetingId + R"(","targetId":"local-openai-compatible","allowIncomplete":false})");
    struct Case {
        const char* name;
        // Has to return only when the stop is complete, because the loop takes its return as the
        // moment the run has settled.
        std::function<void(Jobs&, const JSValue& job)> stop;
        const char* state;  // of the job once stopped
    };
    // In this order: a closed queue leaves its job queued, and the next
    // case's dispatch would take that one first.
    const std::vector<Case> cases{
        {"cancel",
         [](Jobs& jobs, const JSValue& job) {
             const JSValue which = JSValue::obj({{"jobId", *job["id"]}});
             jobs.cancel(&which);
         },
         "cancelled"},
        // The job's own token stays uncancelled: the check goes on to mark the
        // job dispatched, before the run settles it.
        {"deadline",
         [this](Jobs& jobs, const JSValue& job) {
             // Cancelling this token stands for the time limit running out. It does not wait for
             // anything, so the job is waited for afterwards; the text that wait ends with is of
             // no interest here.
             deadlineReached->cancel();
             outcome([&] { jobs.wait(text(job["id"])); });
         },
         "failed"},
        {"close", [](Jobs& jobs, const JSValue&) { jobs.close(); }, "queued"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case owns the job folder afresh.
        jobStore = std::make_shared<BriefJobStore>(settingsDirectory, rootText, files,
                                                   AnalysisPlatformEnvironment::processes(), [] { return makeUUID(); });
        // A cancelled token stays cancelled, so each case gets a new one. It has to be in place
        // before makeJobs, which builds the generation service again after the round before has
        // dropped it.
        deadlineReached = std::make_shared<GenerationCancellation>();
        auto held = std::make_shared<StepHeldSettings>(settings);
        const std::shared_ptr<StepHeldSettings::Hold> hold = held->hold;
        settingsPort = held;
        std::shared_ptr<Jobs> jobs = makeJobs();
        const JSValue job = jobs->enqueue(&asked);
        ASSERT_TRUE(jobs->dispatch("briefs").started);
        // From here the step's thread stands inside its dispatch check until `released` is set.
        // The stop below therefore lands in the middle of that check.
        ASSERT_TRUE(hold->waitFor(&StepHeldSettings::Hold::held));

        auto stopping = testing::aside([&] { c.stop(*jobs, job); });
        // The stop has to be still waiting after 300 ms. If it came back by now, the run would
        // have ended while its step could still call into it.
        EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout) << "the run settled while its step was inside";
        hold->set(&StepHeldSettings::Hold::released);
        stopping.get();
        {
            std::lock_guard guard(jobStore->folder().lock);
            EXPECT_EQ(text((*jobStore->get(text(job["id"])))["state"]), c.state);
        }
        // Holds in all three cases: releasing the check lets the step go on, but the request is
        // not sent.
        EXPECT_TRUE(providers->calls().empty());

        // The jobs first, then the generation service they point to without owning it.
        jobs.reset();
        service.reset();
        // Both are gone by now, but the hold is shared and can still be waited on. The thread is
        // seen to end after them, which checks that it needs neither on its way out.
        EXPECT_TRUE(hold->waitFor(&StepHeldSettings::Hold::stepEnded));
    }
}

// A null target is stored as a JSON null and means that Default AI is Off. The text "off" belongs
// to the calendar's choice, not to the preferences.
JSValue preferencesWith(const char* automatic, bool codex, bool claude) {
    return JSValue::obj(
        {{"schemaVersion", JSValue(4)},
         {"automaticTargetId", automatic ? JSValue(automatic) : JSValue(nullptr)},
         {"processingAuthorizations", JSValue::obj({{"codex-cli", JSValue(codex)}, {"claude-cli", JSValue(claude)}})}});
}

TEST_F(BriefJobsTest, FirstCloudConnectionBecomesTheDefaultAI) {
    // The default is filled in when exactly one cloud provider is newly allowed, the cloud switch
    // is on and Custom AI has an empty or blank model. The null results each break one of these
    // conditions.
    struct Case {
        const char* settingsText;
        bool cloud;
        bool codex;
        bool claude;
        std::string expected;
    } cases[] = {
        {R"({"model":" "})", true, true, false, "\"codex-cli\""},
        {R"({"model":""})", true, false, true, "\"claude-cli\""},
        {R"({"model":"llama"})", true, true, false, "null"},  // Custom AI already set up
        {R"({})", true, true, false, "null"},                 // settings without a model count as connected
        {R"({"model":""})", true, true, true, "null"},        // both at once
        {R"({"model":""})", false, true, false, "null"},      // cloud switched off
    };
    for (const Case& c : cases) {
        settingsPort = std::make_shared<FixedSettings>(json(c.settingsText));
        cloudEnabled = c.cloud;
        service.reset();
        // Written past the service, so that its own save sees the step from nothing allowed to
        // something allowed. Default AI is Off before and is not named in the new preferences
        // either, so a target in the result was put there by the service.
        preferencesStore->save(preferencesWith(nullptr, false, false));
        const JSValue saved = makeJobs()->savePreferences(preferencesWith(nullptr, c.codex, c.claude));
        EXPECT_EQ(saved["automaticTargetId"]->compact(), c.expected) << c.settingsText << " " << c.codex << c.claude;
    }
}

TEST_F(BriefJobsTest, DefaultAIChoicesAreChecked) {
    // The default must be a connected provider, in a new choice as well as when its consent is
    // withdrawn. With the cloud switch off a new choice of Claude is refused, but a choice that
    // was there before may stay; taking away its consent still gives the connect message.
    struct Case {
        JSValue previous;
        JSValue next;
        bool cloud;
        std::string expected;
    } cases[] = {
        {preferencesWith(nullptr, true, false), preferencesWith("claude-cli", true, false), true,
         Jobs::connectDefaultMessage},
        {preferencesWith("claude-cli", false, true), preferencesWith("claude-cli", false, false), true,
         Jobs::connectDefaultMessage},
        {preferencesWith(nullptr, true, true), preferencesWith("claude-cli", true, true), false, Jobs::offlineMessage},
        {preferencesWith("claude-cli", true, true), preferencesWith("claude-cli", true, true), false, "ok"},
        {preferencesWith("claude-cli", true, true), preferencesWith("claude-cli", true, false), false,
         Jobs::connectDefaultMessage},
        {preferencesWith(nullptr, true, true), preferencesWith("local-openai-compatible", true, true), true, "ok"},
    };
    for (Case& c : cases) {
        cloudEnabled = c.cloud;
        service.reset();
        preferencesStore->save(c.previous);
        auto jobs = makeJobs();
        EXPECT_EQ(outcome([&] { jobs->savePreferences(c.next); }), c.expected) << c.next.compact();
        // A refused save changes nothing: the store still holds what was there before.
        if (c.expected != "ok") {
            EXPECT_EQ(preferencesStore->current(), c.previous);
        }
    }
    preferencesStore->save(preferencesWith(nullptr, false, false));
    // Choosing Custom AI as the default needs a model that is more than spaces. In the table above
    // the same choice passed with the fixture's saved settings.
    settingsPort = std::make_shared<FixedSettings>(json(R"({"model":" "})"));
    EXPECT_EQ(outcome([&] { makeJobs()->savePreferences(preferencesWith("local-openai-compatible", false, false)); }),
              Jobs::customDefaultMessage);
    // For Apple the status decides. A message in it is passed on as it is, and without one the
    // standard text takes its place.
    providers->setStatus(kApple, json(R"({"available":false,"message":"Not on this computer."})"));
    EXPECT_EQ(outcome([&] { makeJobs()->savePreferences(preferencesWith("apple-foundation-models", false, false)); }),
              "Not on this computer.");
    providers->setStatus(kApple, json(R"({"available":false})"));
    EXPECT_EQ(outcome([&] { makeJobs()->savePreferences(preferencesWith("apple-foundation-models", false, false)); }),
              Jobs::appleUnavailableMessage);
}

TEST_F(BriefJobsTest, PreferenceChangesCancelTheJobsTheyNoLongerAllow) {
    preferencesStore->save(preferencesWith("local-openai-compatible", true, true));
    auto jobs = makeJobs();
    const auto ask = [&](const char* target) {
        const JSValue asked =
            params(R"({"meetingId":")" + meetingId + R"(","targetId":")" + target + R"(","allowIncomplete":false})");
        return text(jobs->enqueue(&asked)["id"]);
    };
    const std::string codex = ask(kCodex);
    const std::string claude = ask(kClaude);
    const std::string custom = ask(kCustom);
    const auto state = [&](const std::string& id) {
        std::lock_guard guard(jobStore->folder().lock);
        return text((*jobStore->get(id))["state"]);
    };
    // Withdraws the consent for Codex and nothing else. Its queued job ends, while the jobs for
    // Claude and Custom AI stay queued.
    jobs->savePreferences(preferencesWith("local-openai-compatible", false, true));
    EXPECT_EQ(state(codex), "cancelled");
    EXPECT_EQ(state(claude), "queued");
    EXPECT_EQ(state(custom), "queued");

    // Released Custom AI that is not the Default AI: preferences stay, its jobs end.
    preferencesStore->save(preferencesWith("claude-cli", false, true));
    // The store was written directly, and that cancels nothing by itself. What changes from here
    // on is the work of releaseCustomAI.
    const JSValue before = preferencesStore->current();
    jobs->releaseCustomAI();
    EXPECT_EQ(preferencesStore->current(), before);
    EXPECT_EQ(state(custom), "cancelled");
    EXPECT_EQ(state(claude), "queued");

    // Released while it is the Default AI: Default AI goes Off.
    preferencesStore->save(preferencesWith("local-openai-compatible", false, true));
    jobs->releaseCustomAI();
    EXPECT_TRUE(preferencesStore->current()["automaticTargetId"]->isNull());
}

TEST_F(BriefJobsTest, NewCustomAIBecomesTheDefaultWhenNothingElseIsConnected) {
    auto jobs = makeJobs();
    preferencesStore->save(preferencesWith(nullptr, false, false));
    // With true the default stays Off. With false Custom AI becomes the default, but just while no
    // cloud provider is allowed: in the last part Codex has its consent and the default stays Off.
    jobs->customAIConnected(true);
    EXPECT_TRUE(preferencesStore->current()["automaticTargetId"]->isNull());
    jobs->customAIConnected(false);
    EXPECT_EQ(text(preferencesStore->current()["automaticTargetId"]), kCustom);

    preferencesStore->save(preferencesWith(nullptr, true, false));
    jobs->customAIConnected(false);
    EXPECT_TRUE(preferencesStore->current()["automaticTargetId"]->isNull());
}

TEST_F(BriefJobsTest, DefaultAIOffCancelsUnstartedRecordingBriefsOnly) {
    preferencesStore->save(preferencesWith("local-openai-compatible", false, false));
    auto jobs = makeJobs();
    jobs->queue().initialize();
    // An automatic job without a scope belongs to the recording choice made by Default AI, one
    // with scope "calendar" to the calendar's. Job 90 is for meeting 190, job 91 for meeting 191.
    const auto automatic = [&](unsigned n, std::optional<JSValue> scope) {
        JSValue job = with(queuedJob(*jobs, kCustom), {{"id", JSValue(uuid(n))},
                                                       {"origin", JSValue("automatic")},
                                                       {"allowIncomplete", JSValue(true)},
                                                       {"automaticScope", std::move(scope)},
                                                       {"meetingId", JSValue(uuid(n + 100))}});
        std::lock_guard guard(jobStore->folder().lock);
        jobStore->create(job);
    };
    automatic(90, std::nullopt);  // a recording brief
    automatic(91, JSValue("calendar"));
    // Turns Default AI from Custom AI to Off. That takes the ground from job 90, whereas job 91
    // was chosen by the calendar and keeps its place in the queue.
    jobs->savePreferences(preferencesWith(nullptr, false, false));
    std::lock_guard guard(jobStore->folder().lock);
    EXPECT_EQ(text((*jobStore->get(uuid(90)))["state"]), "cancelled");
    EXPECT_EQ(text((*jobStore->get(uuid(91)))["state"]), "queued");
}

TEST_F(BriefJobsTest, CloseStopsAnAttemptStartedOutsideTheQueue) {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    std::atomic<bool> providerEnded{false};
    providers->script([&](const Call&, const std::shared_ptr<GenerationCancellation>& token) -> JSValue {
        {
            std::lock_guard guard(lock);
            started = true;
        }
        changed.notify_all();
        while (!token->wait(token->clock().now() + 1s)) {
        }
        std::this_thread::sleep_for(200ms);  // a provider takes a moment to hang up
        providerEnded = true;
        throw MeetingBriefAborted();
    });
    auto jobs = makeJobs();
    // Goes straight to the generation service, so there is no job for it in the queue. Close has
    // to find and stop this attempt through the service itself.
    std::thread direct([&] {
        const JSValue asked = request(kCustom);
        failureOf([&] { service->generate(&asked, std::nullopt); });
    });
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return started; }));
    }
    jobs->close();
    // As with a queued run, close returns after the provider has hung up, 200 ms after the cancel,
    // and not as soon as the cancel is given.
    EXPECT_TRUE(providerEnded);
    direct.join();
}

TEST_F(BriefJobsTest, RecordingChoiceFollowsTheOverrideCalendarAndDefaultAI) {
    struct Case {
        // False always means no brief, even with a calendar target. True does not force one: a
        // calendar set to "off" still wins. Something that is not a boolean is refused and not
        // read as true.
        std::optional<JSValue> override;
        // A named target takes precedence over Default AI, and "inherit" or no value leaves the
        // choice to it. The two differ when the cloud switch is off: Default AI then quietly gives
        // no choice, while a target named by the calendar ends in the offline failure.
        std::optional<std::string> calendarTarget;
        JSValue preferences;
        bool cloud;
        std::string expected;  // the choice's targetId and scope, "none", or the failure
    } cases[] = {
        {JSValue(true), "off", preferencesWith("codex-cli", true, false), true, "none"},
        {JSValue("yes"), std::nullopt, preferencesWith("codex-cli", true, false), true, Jobs::choiceMessage},
        {JSValue(false), "codex-cli", preferencesWith("codex-cli", true, false), true, "none"},
        {std::nullopt, std::nullopt, preferencesWith(nullptr, true, false), true, "none"},
        {std::nullopt, "inherit", preferencesWith(nullptr, true, false), true, "none"},
        {std::nullopt, std::nullopt, preferencesWith("codex-cli", true, false), false, "none"},
        {std::nullopt, "codex-cli", preferencesWith(nullptr, true, false), false, Jobs::offlineMessage},
        {std::nullopt, std::nullopt, preferencesWith("codex-cli", true, false), true, "codex-cli"},
        {JSValue(true), "local-openai-compatible", preferencesWith(nullptr, false, false), true,
         "local-openai-compatible calendar"},
        {std::nullopt, "claude-cli", preferencesWith(nullptr, true, false), true,
         "authorization-required|Allow Claude processing in Settings before generating a brief. No transcript was "
         "sent.|final"},
    };
    for (const Case& c : cases) {
        cloudEnabled = c.cloud;
        service.reset();
        preferencesStore->save(c.preferences);
        auto jobs = makeJobs();
        std::string got;
        try {
            const std::optional<JSValue> choice =
                jobs->recordingChoice(c.override ? &*c.override : nullptr, c.calendarTarget);
            // automaticScope is there when the calendar named the target and missing when Default
            // AI did. The scope later decides whether switching Default AI to Off cancels the job.
            got = !choice ? "none"
                          : text((*choice)["targetId"]) +
                                ((*choice)["automaticScope"] ? " " + text((*choice)["automaticScope"]) : "");
            if (choice) {
                // The configuration is fixed when the choice is made, at the start of the
                // recording. A later change of the settings can then be noticed by the snapshot
                // check.
                EXPECT_EQ(text((*choice)["configurationSha256"]), jobs->configuration(text((*choice)["targetId"])));
            }
        } catch (const BriefJobPreparationError& error) {
            got = error.code + "|" + error.message() + "|" + (error.transient ? "transient" : "final");
        } catch (const CoreRPCFailure& error) {
            got = error.message();
        }
        EXPECT_EQ(got, c.expected) << (c.override ? c.override->compact() : "-") << " "
                                   << c.calendarTarget.value_or("-");
    }
}

TEST_F(BriefJobsTest, EnrolmentWritesRecordingAndSkippedCalendarJobs) {
    preferencesStore->save(preferencesWith(nullptr, false, false));
    auto jobs = makeJobs();
    jobs->close();
    jobs->enrollRecording(meetingId, nullptr);  // no choice: nothing, even closed

    auto open = makeJobs();
    // Default AI is Off in these preferences, so the choice can come from the calendar's target
    // alone.
    const std::optional<JSValue> choice = open->recordingChoice(nullptr, std::string(kCustom));
    ASSERT_TRUE(choice.has_value());
    open->enrollRecording(meetingId, &*choice);
    open->recordSkippedCalendarBrief(uuid(2), kCodex);
    const JSValue::Array stored = open->list(json("{}"));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(text(stored[0]["state"]), "recording");
    // The fields of the choice, with its configuration and scope, stand between meetingId and
    // origin, where newJob puts what it is given.
    EXPECT_EQ(keysOf(stored[0]), (std::vector<std::string>{"schemaVersion", "id", "libraryId", "meetingId", "targetId",
                                                           "configurationSha256", "automaticScope", "origin", "state",
                                                           "attemptId", "templateVersion", "allowIncomplete",
                                                           "createdAt", "updatedAt", "preDispatchRetries"}));
    EXPECT_EQ(*stored[0]["allowIncomplete"], JSValue(true));
    // The recording's job took the ids 300 and 301, so this one has 302 and its attempt 303. No
    // configuration could be fixed, which is stored as an explicit null, and allowIncomplete is
    // false although the origin is automatic. The comparison covers the whole text and thereby the
    // key order.
    const std::string expected =
        R"({"schemaVersion":1,"id":")" + uuid(302) + R"(","libraryId":")" + jobStore->folder().libraryId() +
        R"(","meetingId":")" + uuid(2) +
        R"(","origin":"automatic","automaticScope":"calendar","targetId":"codex-cli","configurationSha256":null,)"
        R"("state":"skipped","attemptId":")" +
        uuid(303) +
        R"(","templateVersion":3,"allowIncomplete":false,"createdAt":"2026-03-01T13:00:00.000Z",)"
        R"("updatedAt":"2026-03-01T13:00:00.000Z","preDispatchRetries":0,"error":{"code":)"
        R"("calendar-enrollment-unavailable","message":"This meeting’s automatic brief was skipped because provider )"
        R"(permission or saved settings could not be verified at recording start. Check its connection in Settings, )"
        R"(then generate the brief manually."}})";
    EXPECT_EQ(stored[1].compact(), expected);
}

TEST_F(BriefJobsTest, FinishingARecordingQueuesOrSkipsItsBrief) {
    preferencesStore->save(preferencesWith("local-openai-compatible", false, false));
    // Read by reference in `detail`, so a case can change the state of the recording after the
    // service was built.
    std::string recordingStatus = "completed";
    detail = [&](const std::string&, const std::optional<std::string>&) {
        return JSValue::obj(
            {{"recordingStatus", JSValue(recordingStatus)}, {"transcriptSha256", JSValue(savedDigest(meetingId))}});
    };
    const JSValue transcript = json(R"({"status":"completed","segmentCount":2})");
    struct Case {
        std::string name;
        // Runs after the recording was enrolled and before it is finished, which is when a write
        // can start or a recording break off.
        std::function<void()> before;
        JSValue artifactTranscript;
        std::string state;  // the job's state afterwards, with its error code
    } cases[] = {
        {"saved", [] {}, transcript, "queued"},
        {"no segments", [] {}, json(R"({"status":"completed","segmentCount":0})"), "skipped transcript-unavailable"},
        {"no transcript", [] {}, JSValue(nullptr), "skipped transcript-unavailable"},
        {"unsettled", [&] { writes->markUnsettled(meetingId); }, transcript, "skipped transcript-saving"},
        {"pending write", [&] { writes->begin(meetingId); }, transcript, "skipped transcript-saving"},
        {"interrupted", [&] { recordingStatus = "interrupted"; }, transcript, "skipped transcript-incomplete"},
    };
    for (const Case& c : cases) {
        recordingStatus = "completed";
        // Each case has a settings folder of its own, s-0 to s-5 by its place in the table, so
        // list().at(0) is this case's job and not one left by another case.
        jobStore =
            std::make_shared<BriefJobStore>((profile / ("s-" + std::to_string(&c - cases))).string(), rootText, files,
                                            AnalysisPlatformEnvironment::processes(), [] { return makeUUID(); });
        // Renewed for each case, because a pending write or an unsettled mark would otherwise
        // still be there for the same meeting in the next one.
        writes = std::make_shared<TranscriptWrites>();
        auto jobs = makeJobs();
        const std::optional<JSValue> choice = jobs->recordingChoice(nullptr, std::nullopt);
        jobs->enrollRecording(meetingId, &*choice);
        c.before();
        JSObject artifact{{"id", JSValue(meetingId)}};
        if (!c.artifactTranscript.isNull()) artifact.set("transcript", c.artifactTranscript);
        // An empty return means there is nothing to warn about. A skipped brief counts as that
        // too: its reason is stored in the job.
        EXPECT_EQ(jobs->finishRecording(JSValue(artifact)), std::nullopt) << c.name;
        const JSValue job = jobs->list(json("{}")).at(0);
        std::string got = text(job["state"]);
        if (job["error"]) got += " " + text((*job["error"])["code"]);
        EXPECT_EQ(got, c.state) << c.name;
        if (got == "queued") {
            EXPECT_EQ(text(job["transcriptSha256"]), savedDigest(meetingId));
        }
        // A second finish, or an interrupt afterwards, changes nothing.
        EXPECT_EQ(jobs->finishRecording(JSValue(artifact)), std::nullopt) << c.name;
        jobs->interruptRecording(meetingId);
        EXPECT_EQ(jobs->list(json("{}")).at(0), job) << c.name;
        // Finishing has used up the unsettled mark, so it is gone in the case that set it as well.
        EXPECT_FALSE(writes->unsettled(meetingId)) << c.name;
        jobs->close();
    }
}

TEST_F(BriefJobsTest, InterruptedRecordingSkipsItsBriefAndFinishWarnsOnAClosedQueue) {
    preferencesStore->save(preferencesWith("local-openai-compatible", false, false));
    auto jobs = makeJobs();
    // This meeting was not enrolled, so there is no brief to queue or skip, and that is no reason
    // for a warning.
    EXPECT_EQ(jobs->finishRecording(JSValue::obj({{"id", JSValue(meetingId)}})), std::nullopt);  // no automatic job
    const std::optional<JSValue> choice = jobs->recordingChoice(nullptr, std::nullopt);
    jobs->enrollRecording(meetingId, &*choice);
    jobs->interruptRecording(meetingId);
    const JSValue job = jobs->list(json("{}")).at(0);
    EXPECT_EQ(text(job["state"]), "skipped");
    EXPECT_EQ(text((*job["error"])["code"]), "recording-interrupted");
    jobs->close();
    // On a closed service finishing does not throw, as list and dispatch do. It reports through
    // its return value, so the caller has to look at it.
    EXPECT_EQ(jobs->finishRecording(JSValue::obj({{"id", JSValue(meetingId)}})), std::string(Jobs::finishWarning));
}

TEST_F(BriefJobsTest, ClosedServiceRefusesDispatch) {
    auto jobs = makeJobs();
    jobs->close();
    EXPECT_EQ(outcome([&] { jobs->dispatch("brief"); }), Jobs::closedMessage);
}

}  // namespace
}  // namespace orvane

// A thread that reads another thread's locals after their function returned
// is reported, rather than reading whatever that stack still holds.
extern "C" __attribute__((used)) const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
