/*
 * Drives the audio cleanup methods as the shell does: a test names a method, passes JSON text and
 * blocks for the reply, while notifications are collected on the side. The base fixture lays out a
 * library with one two-track meeting and a profile folder. `make` builds a handler over shared
 * file, playback and work objects, so a test can replace the handler and keep what is on disk. The
 * flow fixture adds scripted transcription and hand-off steps, which must be attached with
 * connect() before "cleanup.process" can do its work.
 */
#include "CoreDomain/Cleanup/AudioCleanupHandler.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Cleanup/CleanupFixtures.hpp"
#include "CoreDomain/Cleanup/TestCancellers.hpp"
#include "CoreDomain/Playback/MeetingAudioFixtures.hpp"
#include "CoreJS/JSText.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"
#include "support/BoundedWaits.hpp"
#include "support/Gate.hpp"
#include "support/HeapBytes.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::MeetingLibraryFixture;

// The refusal expected in three situations: another cleanup is running, a recording holds the
// audio work, or the handler has been shut down.
const std::string kWait = "Wait for recording or audio cleanup to finish.";

// A canceller that holds the run at its first block until released.
class GateCanceller final : public AudioEchoCanceller {
public:
    using Gate = test::Gate;
    // The gate is shared with the test, which waits on it and releases it while the run owns the
    // canceller.
    explicit GateCanceller(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    // Hands the microphone audio back untouched, so the gate adds a wait and no change to the
    // sound.
    std::vector<float> process(const std::vector<float>&, const std::vector<float>& capture) override {
        gate_->pass();
        return capture;
    }
    void close() override {}

private:
    std::shared_ptr<Gate> gate_;
};

// What a call answered: the result's JSON text, or the error's code and message.
struct Answer {
    std::string result;
    // Stays 0 for a result, and also for an exception that is not a CoreRPCFailure.
    int code = 0;
    std::string message;
};

// Each test gets its own library, output and handler. The handler is not built by the constructor:
// a test calls `make` first, with the engine it wants or with none.
class CleanupHandlerTest : public ::testing::Test {
protected:
    // The track files are written before the manifest, because its entries take the values those
    // writes return.
    CleanupHandlerTest() {
        microphone = library.writeMicrophoneWebM(50);
        const auto system = test::writeWav(library.meeting() / "system-audio.wav", 48'000 * 2, 1, 48000);
        library.writeManifest(MeetingLibraryFixture::manifest(
            {MeetingLibraryFixture::track("microphone", "microphone.webm", "audio/webm", microphone, 0.0),
             MeetingLibraryFixture::track("system-audio", "system-audio.wav", "audio/wav", system, 0.0,
                                          "native-timeline")}));
        fs::create_directories(profile());
        // Stores each notification as its method, a space and its JSON. The tests compare these
        // lines as text, and the flow fixture cuts the method off by its length. The waiter in
        // `noticed` is woken under the same lock that guards the list.
        output.observe([this](const CoreNotification& notification) {
            std::lock_guard guard(lock);
            notifications.push_back(notification.method + " " + CoreOutput::encode(notification.params));
            sentChanged.notify_all();
        });
    }
    // The handler is shut down and dropped before the descriptor under `output` is closed. The
    // members themselves are destroyed only after this body.
    ~CleanupHandlerTest() override {
        if (handler) handler->shutdown();
        handler.reset();
        ::close(nowhere);
    }

    // canonical() needs an existing path, so only the scratch folder goes through it. The last
    // part is added as text, which lets the constructor use this before the folder exists.
    std::string profile() const { return fs::canonical(library.scratch()).string() + "/profile"; }
    // A test may call this again for a fresh handler on the same disk state; `ids` runs on, so a
    // later handler does not repeat a version id. A test that wants another clock sets `nowMs`
    // first.
    void make(std::optional<AudioCleanupProvider> provider) {
        AudioCleanupEnvironment environment(
            profile(), std::make_shared<LibOpusDecoding>(), std::move(provider), nowMs,
            [this] { return test::versionId(++ids); }, AudioCleanupEnvironment::defaultMonotonicMs);
        handler = std::make_shared<AudioCleanupHandler>(environment, files, playback, work, output);
    }
    // Turns the asynchronous reply into a return value. The reply may come from another thread;
    // the promise carries it over, and the reference to it stays valid because this method waits
    // for the answer. The name must be one the handler lists, since otherwise nothing would end
    // the wait.
    Answer call(const std::string& name, const std::string& params) {
        std::promise<Answer> answered;
        auto reply = std::make_shared<CoreReply>([&answered](CoreReply::Outcome outcome) {
            Answer answer;
            if (auto* result = std::get_if<CoreMethodResult>(&outcome)) {
                // An ordered result is preferred when there is one, because the tests compare JSON
                // text and so depend on the order of members.
                answer.result = result->ordered ? result->ordered->compact() : CoreOutput::encode(result->result);
            } else {
                try {
                    // Throwing the failure sorts it by type. An unforeseen exception gets the
                    // prefix "unexpected: ", so it cannot pass for one of the expected messages.
                    std::get<CoreFailure>(outcome).raise();
                } catch (const CoreRPCFailure& failure) {
                    answer.code = failure.rpcCode();
                    answer.message = failure.message();
                } catch (const std::exception& error) {
                    answer.message = std::string("unexpected: ") + error.what();
                }
            }
            answered.set_value(answer);
        });
        for (const CoreMethod& method : handler->methods()) {
            // std::get throws if the method has another kind of body, so this helper serves
            // ordered methods only.
            if (method.name == name) std::get<CoreMethod::Ordered>(method.body).call(JSValue::parse(params), reply);
        }
        return answered.get_future().get();
    }
    // Built by joining text without escaping, so the operation must not hold quotes or
    // backslashes.
    std::string request(const std::string& operation) const {
        return R"({"store":"s1","root":")" + library.root() + R"(","cacheDirectory":")" +
               fs::canonical(library.scratch()).string() + R"(/cache","meetingId":")" + test::kMeetingId +
               R"(","operation":")" + operation + "\"}";
    }
    std::string meeting() const {
        return R"({"root":")" + library.root() + R"(","meetingId":")" + test::kMeetingId + "\"}";
    }
    std::vector<std::string> sent() {
        std::lock_guard guard(lock);
        return notifications;
    }
    // Whether a notification holding `text` is sent within 30 seconds.
    bool noticed(const std::string& text) {
        // The condition is checked before the first wait, so a notification that came earlier
        // counts too. The wait gives up the lock, which the observer needs to add the next one.
        std::unique_lock guard(lock);
        return sentChanged.wait_for(guard, std::chrono::seconds(30), [&] {
            for (const std::string& notification : notifications) {
                if (notification.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }

    MeetingLibraryFixture library;
    std::shared_ptr<PosixCoreFileSystem> files = std::make_shared<PosixCoreFileSystem>();
    std::shared_ptr<PlaybackHandler> playback = std::make_shared<PlaybackHandler>(files);
    std::shared_ptr<AudioWork> work = std::make_shared<AudioWork>();
    // Frames go nowhere; the observer sees every notification.
    int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output{nowhere};
    std::shared_ptr<AudioCleanupHandler> handler;
    std::int64_t microphone = 0;
    std::function<std::int64_t()> nowMs = AudioCleanupEnvironment::defaultNowMs;
    int ids = 0;
    // Guards `notifications` here and `current` in the flow fixture. Tests leave it before they
    // use `call`, since the observer and the scripted detail step take it too.
    std::mutex lock;
    std::condition_variable sentChanged;
    std::vector<std::string> notifications;
};

TEST_F(CleanupHandlerTest, SettingsMethodsCheckTheirParams) {
    // The settings need no engine, so none is given.
    make(std::nullopt);
    EXPECT_EQ(call("cleanup.settings.get", R"({"x":1})").message, "Invalid audio cleanup request.");
    // JSON null and an empty object both count as no params, while the unknown member above is
    // refused. With nothing saved yet, cleanup is enabled.
    EXPECT_EQ(call("cleanup.settings.get", "null").result, R"({"schemaVersion":1,"enabled":true})");
    EXPECT_EQ(call("cleanup.settings.get", "{}").result, R"({"schemaVersion":1,"enabled":true})");
    // Only a JSON boolean is taken; the number 1 is not read as true.
    EXPECT_EQ(call("cleanup.settings.set", R"({"enabled":1})").message, "Invalid audio cleanup request.");
    EXPECT_EQ(call("cleanup.settings.set", R"({"enabled":false})").result, R"({"schemaVersion":1,"enabled":false})");
    EXPECT_EQ(call("cleanup.settings.get", "{}").result, R"({"schemaVersion":1,"enabled":false})");
    const Answer relative = call("cleanup.latest", R"({"root":"library","meetingId":"m"})");
    EXPECT_EQ(relative.code, -32000);
    EXPECT_EQ(relative.message, "The meeting library directory must be absolute.");
}

TEST_F(CleanupHandlerTest, ARunPublishesAVersionAndReportsCleaningThenSaving) {
    auto log = std::make_shared<test::CancellerLog>();
    make(test::scriptedProvider(log));
    const Answer answer = call("cleanup.run", request("op-1"));
    const JSValue result = JSValue::parse(answer.result);
    ASSERT_TRUE(result["result"] && result["result"]->object()) << answer.result << answer.message;
    EXPECT_EQ(*(*result["result"])["status"]->string(), "completed") << answer.result;
    const std::vector<std::string> progress = sent();
    // At least two, so that the first and the last line checked below are different notifications.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), R"(cleanup.progress {"operation":"op-1","progress":0,"status":"cleaning"})");
    EXPECT_EQ(progress.back(), R"(cleanup.progress {"operation":"op-1","status":"saving"})");

    const Answer latest = call("cleanup.latest", meeting());
    // The run's answer, the latest version and the version fetched by its id must be the same
    // JSON, character for character.
    EXPECT_EQ(latest.result, R"({"result":)" + (*result["result"]).compact() + "}");
    const std::string id = *(*result["result"])["id"]->string();
    const std::string version = R"({"root":")" + library.root() + R"(","meetingId":")" + test::kMeetingId +
                                R"(","audioRevisionId":")" + id + "\"}";
    EXPECT_EQ(call("cleanup.get", version).result, (*result["result"]).compact());
    // A plain run cleans and publishes but does not transcribe, so no transcript belongs to this
    // version. That is also why the state below is a fallback although the cleaning completed.
    EXPECT_EQ(call("cleanup.transcriptReference", version).result, R"({"transcriptRevisionId":null})");
    EXPECT_EQ(
        call("cleanup.state", meeting()).result,
        R"({"snapshot":{"meetingId":")" + test::kMeetingId + R"(","status":"fallback","audioRevisionId":")" + id +
            R"(","message":"Audio cleaned. Final transcription did not finish; the previous transcript is available."}})");
}

TEST_F(CleanupHandlerTest, OneRunAtATimeAndOnlyCancelStopsIt) {
    auto gate = std::make_shared<GateCanceller::Gate>();
    // Takes the native provider as it is and replaces just the maker, so the run passes the engine
    // checks but meets the gate.
    AudioCleanupProvider provider = NativeAudioCleanup::provider;
    provider.make = [gate]() -> std::unique_ptr<AudioEchoCanceller> { return std::make_unique<GateCanceller>(gate); };
    make(provider);
    auto running = testing::aside([&] { return call("cleanup.run", request("op-1")); });
    // From here on the run is held inside the canceller, so the calls below meet it while it is
    // active.
    ASSERT_TRUE(gate->awaitWaiting());
    // The canceller starts on blocks while the rest is still being decoded; a
    // cancel then ends the run with an error, so wait for the cleaning itself.
    ASSERT_TRUE(noticed("\"status\":\"cleaning\""));
    // A second run is refused at once, not queued behind the first.
    EXPECT_EQ(call("cleanup.run", request("op-2")).message, kWait);
    EXPECT_EQ(call("cleanup.stop", "{}").result, "{}");  // never stops a plain run
    // Answers while the run is still held. The cancel shows its effect only after the release
    // below.
    EXPECT_EQ(call("cleanup.cancel", R"({"operation":"op-1"})").result, "{}");
    gate->release();
    ASSERT_TRUE(testing::readyWithin(running, "`running` to end"));
    const JSValue result = JSValue::parse(running.get().result);
    EXPECT_EQ(*(*result["result"])["reason"]->string(), "cancelled");
    EXPECT_EQ(call("cleanup.latest", meeting()).result, R"({"result":null})");  // not published
}

TEST_F(CleanupHandlerTest, CancelsBeforeTheirRunAreRememberedUpTo64) {
    // With one track left there is nothing to clean. A run that is not cancelled then ends at once
    // with a null result and needs no engine, which tells the two outcomes apart.
    library.writeManifest(MeetingLibraryFixture::manifest(
        {MeetingLibraryFixture::track("microphone", "microphone.webm", "audio/webm", microphone, 0.0)}));
    make(std::nullopt);
    // These are 65 ids, op-0 to op-64, for 64 places, so op-0 is pushed out. If the repeated op-64
    // or the over-long id below took a place as well, op-1 would go next, and its run would no
    // longer be cancelled.
    for (int n = 0; n <= 64; ++n) call("cleanup.cancel", R"({"operation":"op-)" + std::to_string(n) + "\"}");
    call("cleanup.cancel", R"({"operation":"op-64"})");  // stored once
    // An id over the bound is not kept, so it pushes nothing out.
    const std::string over(RememberedKeys::maximumUnits + 1, 'o');
    EXPECT_EQ(call("cleanup.cancel", R"({"operation":")" + over + "\"}").result, "{}");
    EXPECT_EQ(call("cleanup.run", request("op-0")).result, R"({"result":null})");  // pushed out: nothing to clean
    EXPECT_EQ(call("cleanup.run", request("op-1")).message, "Audio cleanup was cancelled.");
    EXPECT_EQ(call("cleanup.run", request("op-1")).result, R"({"result":null})");  // consumed by its run
}

// Operation ids of 1 MiB are refused by the run; their cancel answers as
// for any operation not running and keeps nothing. The ids a shell makes
// still cancel their run.
TEST_F(CleanupHandlerTest, LongOperationIdsAreRefusedByTheRunAndNeverKept) {
    make(std::nullopt);
    // Taken after the handler is made, so that its own memory is not counted as growth.
    const std::size_t before = test::liveHeapBytes();
    for (int n = 0; n < 40; ++n) {
        // The number at the end makes each id distinct, so that keeping them could not be hidden
        // by storing one of them once.
        const std::string id = std::string(1 << 20, 'o') + std::to_string(n);
        EXPECT_EQ(call("cleanup.cancel", R"({"operation":")" + id + "\"}").result, "{}");
        // Another id, so that a cancel kept by mistake is not taken up here.
        EXPECT_EQ(call("cleanup.run", request(id + "-run")).message, "Invalid audio cleanup request.");
    }
    const std::size_t after = test::liveHeapBytes();
    // Kept, the cancels would hold 40 MiB.
    EXPECT_LT(after > before ? after - before : 0, std::size_t{8} << 20);

    // An id of exactly the maximum length is still remembered, so the bound is inclusive; the test
    // before this one shows that one more character is too many.
    const std::string longest(RememberedKeys::maximumUnits, 'p');
    EXPECT_EQ(call("cleanup.cancel", R"({"operation":")" + longest + "\"}").result, "{}");
    EXPECT_EQ(call("cleanup.run", request(longest)).message, "Audio cleanup was cancelled.");
}

// Every distinct folder text used to keep a store for good, also for folders
// that do not exist; only the recently used ones are kept now.
TEST_F(CleanupHandlerTest, StoresOfManyFoldersAreNotKeptForEver) {
    make(std::nullopt);
    const std::string meetingId = test::kMeetingId;
    const auto latest = [&](const std::string& root) {
        return call("cleanup.latest", R"({"root":")" + root + R"(","meetingId":")" + meetingId + "\"}");
    };
    // Reads the real library once before measuring, so that what this first use allocates is part
    // of the baseline.
    ASSERT_EQ(latest(library.root()).result, R"({"result":null})");
    const std::size_t before = test::liveHeapBytes();
    // 1,500 distinct folders of about 4,000 characters each. The growth allowed below is 2 MiB, so
    // keeping even half of them would be noticed.
    for (int n = 0; n < 1500; ++n) latest("/nowhere/" + std::string(4000, 'f') + std::to_string(n));
    const std::size_t after = test::liveHeapBytes();
    // Kept, the folder texts alone would hold 6 MB.
    EXPECT_LT(after > before ? after - before : 0, std::size_t{2} << 20);
    // After so many other folders the real one must still answer the same, whether or not its
    // store was dropped in between.
    EXPECT_EQ(latest(library.root()).result, R"({"result":null})");
    // The prefix makes this path longer than PATH_MAX, and it is refused as a bad request before
    // any lookup answers.
    EXPECT_EQ(latest("/nowhere/" + std::string(PATH_MAX, 'f')).message, "Invalid audio cleanup request.");
}

TEST_F(CleanupHandlerTest, ChoiceFollowsTheRequestTheVersionAndTheSetting) {
    make(std::nullopt);
    const std::string root = library.root();
    // A null pointer means that the request did not say, and gives the default choice, here an
    // empty one. A JSON null or an unknown word was said but is not valid, and gives no choice at
    // all.
    EXPECT_EQ(handler->choice(root, test::kMeetingId, nullptr), MeetingAudioCleanupChoice{});
    const JSValue null(nullptr);
    EXPECT_EQ(handler->choice(root, test::kMeetingId, &null), std::nullopt);
    const JSValue other("newest");
    EXPECT_EQ(handler->choice(root, test::kMeetingId, &other), std::nullopt);

    // A completed version of 48,000 frames published straight into the store.
    test::CleanupLibrary versions;
    // A second handler on the same playback and work objects, used here for reading the other
    // library.
    AudioCleanupHandler direct(AudioCleanupEnvironment(profile(), nullptr), files, playback, work, output);
    AudioCleanupResult completed =
        versions.result(test::versionId(1), test::CleanupLibrary::completed(48'000), "2026-01-02T10:00:00.000Z");
    int blocks = 0;
    // The callback is asked for one block at a time and ends the audio with an empty optional. The
    // first 100 calls give 480 frames each and the 101st ends it: 48,000 frames, as the result
    // above declares.
    versions.store.publishOwned(completed,
                                [&]() -> std::optional<std::vector<float>> {
                                    if (blocks++ == 100) return std::nullopt;
                                    return std::vector<float>(480, 0.0f);
                                },
                                true, {});
    const std::string other_root = versions.root();
    using Choice = MeetingAudioCleanupChoice;
    // Without a word in the request, the completed version is selected. Its size is two bytes for
    // each of the 48,000 frames and a 44-byte header: 96,044.
    EXPECT_EQ(direct.choice(other_root, test::kCleanupMeetingId, nullptr),
              (Choice{std::nullopt, Choice::Completed(test::versionId(1), 96'044, true)}));
    const JSValue original("original");
    // "original" still reports the cleaned version but leaves it unselected.
    EXPECT_EQ(direct.choice(other_root, test::kCleanupMeetingId, &original),
              (Choice{std::nullopt, Choice::Completed(test::versionId(1), 96'044, false)}));
    // The choices below are made after the shutdown: they only read what is on disk and need no
    // running handler.
    direct.shutdown();
    const JSValue explicitVersion(test::versionId(1));
    EXPECT_EQ(direct.choice(other_root, test::kCleanupMeetingId, &explicitVersion)->completed->selected, true);

    // Published an hour after the completed version, so this fallback is now the newest. It hides
    // the completed one and leaves a warning, except when the request asks for the original.
    versions.store.publish(
        versions.result(test::versionId(2), test::CleanupLibrary::fallback(), "2026-01-02T11:00:00.000Z"), {});
    EXPECT_EQ(direct.choice(other_root, test::kCleanupMeetingId, nullptr), (Choice{Choice::Warning::fallback, {}}));
    EXPECT_EQ(direct.choice(other_root, test::kCleanupMeetingId, &original), Choice{});
    // Makes the newest version unreadable. The choice then warns that it is unavailable and does
    // not quietly go back to the older completed one.
    fs::remove(versions.versions() / test::versionId(2) / "result.json");
    EXPECT_EQ(direct.choice(other_root, test::kCleanupMeetingId, nullptr), (Choice{Choice::Warning::unavailable, {}}));
}

TEST_F(CleanupHandlerTest, AfterShutdownRunsAreRefusedAndReadingGoesOn) {
    make(std::nullopt);
    // The fixture's destructor shuts the handler down once more, so a second shutdown must do no
    // harm.
    handler->shutdown();
    EXPECT_EQ(call("cleanup.run", request("op-1")).message, kWait);
    EXPECT_EQ(call("cleanup.latest", meeting()).result, R"({"result":null})");
    // Nothing was cleaned and no version is on disk, so the state is idle rather than an error.
    EXPECT_EQ(call("cleanup.state", meeting()).result,
              R"({"snapshot":{"meetingId":")" + test::kMeetingId + R"(","status":"idle"}})");
    const std::string process = R"({"store":"s1","root":")" + library.root() + R"(","meetingId":")" + test::kMeetingId +
                                R"(","automatic":true})";
    EXPECT_EQ(call("cleanup.process", process).message,
              "Audio cleanup could not finish. Your original recording is unchanged.");
}

TEST_F(CleanupHandlerTest, LiveEchoCleanupFollowsTheEngineAndTheSetting) {
    struct Case {
        std::string name;
        std::function<void(AudioCleanupProvider&)> change;  // none: no provider at all
        std::string setting;                                // written as the settings file, mode 0600
        bool given;
    };
    // Differs from the null function of the first case: this one gives the scripted provider as it
    // is, the null one gives no provider.
    const auto unchanged = [](AudioCleanupProvider&) {};
    // A missing settings file counts as enabled, but one that cannot be parsed counts as disabled.
    // An engine passes either as an enabled beta or as an admitted one. A label that says
    // "quality-verified" is not enough without the admission.
    const std::vector<Case> cases = {
        {"no provider", nullptr, "", false},
        {"the built-in beta engine, no saved setting", unchanged, "", true},
        {"saved enabled", unchanged, "{\"schemaVersion\":1,\"enabled\":true}\n", true},
        {"saved disabled", unchanged, "{\"schemaVersion\":1,\"enabled\":false}\n", false},
        {"an unreadable setting", unchanged, "{\"enabled\":", false},
        {"beta not enabled", [](AudioCleanupProvider& p) { p.betaEnabled = false; }, "", false},
        {"a quality-verified engine not admitted",
         [](AudioCleanupProvider& p) { p.engine.admission = "quality-verified"; }, "", false},
        {"an admitted engine",
         [](AudioCleanupProvider& p) {
             // Admission alone is enough: the beta switch is off and the engine carries no label.
             p.admitted = true;
             p.betaEnabled = false;
             p.engine.admission.reset();
         },
         "", true},
        {"no canceller can be made",
         [](AudioCleanupProvider& p) {
             // The failure to make a canceller must end inside liveEchoCleanup(), which then
             // returns null like the other refusals.
             p.make = []() -> std::unique_ptr<AudioEchoCanceller> { throw AudioCleanupError("no engine"); };
         },
         "", false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const fs::path settings = fs::path(profile()) / "audio-cleanup-settings.json";
        // The cases share one profile folder, so the file of the case before must go. Removing a
        // file that is not there is no error.
        fs::remove(settings);
        if (!testCase.setting.empty()) {
            int descriptor = ::open(settings.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(descriptor, 0);
            ASSERT_EQ(::write(descriptor, testCase.setting.data(), testCase.setting.size()),
                      static_cast<ssize_t>(testCase.setting.size()));
            ::close(descriptor);
        }
        auto log = std::make_shared<test::CancellerLog>();
        std::optional<AudioCleanupProvider> provider;
        if (testCase.change) {
            provider = test::scriptedProvider(log);
            testCase.change(*provider);
        }
        // The handler of the case before is shut down before `make` replaces it.
        if (handler) handler->shutdown();
        make(provider);
        std::unique_ptr<LiveEchoCleanup> live = handler->liveEchoCleanup();
        ASSERT_EQ(live != nullptr, testCase.given);
        if (!live) continue;
        // The engine's latency of 430 frames holds back the start of the first block.
        live->reference(0, std::vector<std::uint8_t>(960, 0), 1);
        const auto outputs = live->microphone(0, std::vector<std::uint8_t>(960, 0));
        ASSERT_EQ(outputs.size(), 1u);
        // Of the 480 samples, 430 are held back and 50 come out, at two bytes each: 100 bytes.
        EXPECT_EQ(outputs[0].pcm.size(), 2u * (480 - 430));
    }
}

// --- the cleanup-then-re-transcription flow, with stand-ins for composition ---

const std::string kM1 = "Audio cleanup did not finish. Original audio and transcript are still available.";
// Expected when a cleaned version was published but its transcription was stopped or failed. A
// hand-off that fails after a completed transcription is expected to give kM1 instead.
const std::string kM2 = "Audio cleaned. Final transcription did not finish; the previous transcript is available.";
// Expected when an original file changed during the run. It then takes the place of kM2.
const std::string kM3 =
    "Saved audio changed during processing. Automatic processing paused; check the recording before retrying.";

// Adds the steps that surround a cleaning: reading the meeting, pinning its transcript,
// transcribing and handing over. Each step records that it was reached, so a test can check both
// what happened and what did not.
class CleanupFlowTest : public CleanupHandlerTest {
protected:
    // The steps read the fixture's members each time they run. A test may therefore change
    // `transcribe`, `handoff` or `recordingStatus` after connecting, even between two calls.
    void connect() {
        SavedAudioSteps steps;
        // Answers two questions. A request with "preferCurrent" gets `current`, the transcript
        // that may resolve an earlier fallback; others get the meeting itself, whose locale later
        // appears in the transcription request.
        steps.detail = [this](const std::string&, const JSObject& request) {
            std::lock_guard guard(lock);
            if (request.has("preferCurrent")) return current;
            return JSObject{{"id", JSValue(test::kMeetingId)},
                            {"recordingStatus", JSValue(recordingStatus)},
                            {"transcript", JSValue::obj({{"locale", JSValue("de-DE")}})}};
        };
        steps.ensureCurrentTranscript = [this](const std::string&, const std::string&) { ++pins; };
        steps.transcribe = [this](const JSObject& request, const std::function<bool()>& cancelled) {
            // Recorded before the scripted transcription runs, so that it can read its own request
            // from the end of the list.
            transcribed.push_back(JSValue(request).compact());
            return transcribe(cancelled);
        };
        steps.handoff = [this](const std::string& root, const std::string& meetingId, const std::string& revision) {
            // Recorded first, so a hand-off that throws still counts as tried.
            handedOff.push_back(root + " " + meetingId + " " + revision);
            return handoff();
        };
        handler->connect(std::move(steps));
    }
    // `extra` goes in just before the closing brace, so it must start with a comma.
    std::string process(const std::string& extra = "") const {
        return R"({"store":"s1","root":")" + library.root() + R"(","cacheDirectory":")" +
               fs::canonical(library.scratch()).string() + R"(/cache","meetingId":")" + test::kMeetingId + "\"" +
               extra + "}";
    }
    // An empty result means that the call failed. Its message is then reported as the test's
    // failure, and a JSON null is returned in place of the snapshot.
    JSValue snapshotOf(const Answer& answer) {
        if (answer.result.empty()) {
            ADD_FAILURE() << answer.message;
            return JSValue(nullptr);
        }
        const JSValue result = JSValue::parse(answer.result);
        EXPECT_TRUE(result["snapshot"]) << answer.result << answer.message;
        return result["snapshot"] ? *result["snapshot"] : JSValue(nullptr);
    }
    // The statuses announced with "cleanup.changed", repeated cleaning steps once.
    std::vector<std::string> statuses() {
        std::vector<std::string> seen;
        for (const std::string& line : sent()) {
            if (line.rfind("cleanup.changed ", 0) != 0) continue;
            // 16 is the length of "cleanup.changed " with its space; what follows is the JSON.
            const JSValue params = JSValue::parse(line.substr(16));
            EXPECT_EQ(*params["root"]->string(), library.root());
            const std::string status = *(*params["snapshot"])["status"]->string();
            // Only "cleaning" is folded, because its number of progress steps is of no interest.
            // Two "completed" in a row both stay, which shows that a snapshot was published twice.
            if (seen.empty() || seen.back() != status || status != "cleaning") seen.push_back(status);
        }
        return seen;
    }
    // Starts at 1001 while the audio versions count up from 1, so a transcript id and an audio id
    // cannot be mistaken for each other.
    static std::string revision(int n) { return test::versionId(1000 + n); }
    // The newest audio version on disk.
    std::string latestVersion() {
        const JSValue latest = JSValue::parse(call("cleanup.latest", meeting()).result);
        const JSValue* result = latest["result"];
        return result && (*result)["id"] ? *(*result)["id"]->string() : std::string();
    }

    std::string recordingStatus = "completed";
    JSObject current;
    // Counts the calls that secure the current transcript. Zero shows that the flow ended before
    // it got that far.
    int pins = 0;
    std::vector<std::string> transcribed;
    std::vector<std::string> handedOff;
    // By default the transcription completes with the first revision. Tests of a stopped or failed
    // one replace this and pair their phase with false.
    std::function<SavedAudioSteps::Transcribed(const std::function<bool()>&)> transcribe = [](const auto&) {
        return SavedAudioSteps::Transcribed{
            JSValue::obj({{"phase", JSValue("completed")}, {"revisionId", JSValue(revision(1))}}), true};
    };
    // An empty optional means that the hand-off went well and has no message to publish.
    std::function<std::optional<std::string>()> handoff = [] { return std::optional<std::string>(); };
};

TEST_F(CleanupFlowTest, ACompletedFlowCleansRetranscribesAndHandsOverUnlessAutomatic) {
    make(test::scriptedProvider(std::make_shared<test::CancellerLog>()));
    connect();
    const JSValue automatic = snapshotOf(call("cleanup.process", process(R"(,"automatic":true)")));
    const std::string version = latestVersion();
    EXPECT_EQ(automatic.compact(), R"({"meetingId":")" + test::kMeetingId +
                                       R"(","status":"completed","audioRevisionId":")" + version +
                                       R"(","transcriptRevisionId":")" + revision(1) + "\"}");
    // The whole path in order, each stage announced once. An automatic run ends with a single
    // "completed", as nothing is published after it.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"preparing", "cleaning", "saving", "transcribing", "completed"}));
    EXPECT_EQ(pins, 1);
    ASSERT_EQ(transcribed.size(), 1u);
    // The request keeps store, root, cache and meeting, drops "automatic", and gains the locale
    // from the meeting's detail and the id of the version just published.
    EXPECT_EQ(transcribed[0], R"({"store":"s1","root":")" + library.root() + R"(","cacheDirectory":")" +
                                  fs::canonical(library.scratch()).string() + R"(/cache","meetingId":")" +
                                  test::kMeetingId + R"(","locale":"de-DE","audioVersionId":")" + version + "\"}");
    EXPECT_TRUE(handedOff.empty());
    const std::string reference = R"({"root":")" + library.root() + R"(","meetingId":")" + test::kMeetingId +
                                  R"(","audioRevisionId":")" + version + "\"}";
    // The finished flow has tied the transcript to the audio version, where a plain run leaves
    // this null.
    EXPECT_EQ(call("cleanup.transcriptReference", reference).result,
              R"({"transcriptRevisionId":")" + revision(1) + "\"}");
    EXPECT_EQ(snapshotOf(call("cleanup.state", meeting())).compact(), automatic.compact());

    // Not automatic: the hand-off runs and its message is published once more.
    handoff = [] { return std::optional<std::string>("Transcript saved."); };
    const JSValue handed = snapshotOf(call("cleanup.process", process(R"(,"automatic":false)")));
    ASSERT_EQ(handedOff.size(), 1u);
    EXPECT_EQ(handedOff[0], library.root() + " " + test::kMeetingId + " " + revision(1));
    EXPECT_EQ(*handed["message"]->string(), "Transcript saved.");
    const std::vector<std::string> all = statuses();
    // The list goes back to the start of the test, so only its end belongs to this run: one
    // "completed" for the transcript and one for the hand-off's message.
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()), (std::vector<std::string>{"completed", "completed"}));

    // A failing hand-off ends as the fallback of the completed version.
    handoff = []() -> std::optional<std::string> { throw std::runtime_error("publication failed"); };
    // "automatic" is left out here and the hand-off still runs, so a missing member counts as not
    // automatic.
    const JSValue failed = snapshotOf(call("cleanup.process", process()));
    EXPECT_EQ(failed.compact(), R"({"meetingId":")" + test::kMeetingId +
                                    R"(","status":"fallback","audioRevisionId":")" + latestVersion() +
                                    R"(","message":")" + kM1 + "\"}");
}

TEST_F(CleanupFlowTest, EarlyEndsAndRefusals) {
    make(test::scriptedProvider(std::make_shared<test::CancellerLog>()));
    EXPECT_EQ(call("cleanup.process", process()).message,
              "Audio cleanup could not finish. Your original recording is unchanged.");  // not connected
    connect();
    // Here the meeting id does not have the form of a real one, and is refused before any step
    // runs.
    EXPECT_EQ(call("cleanup.process", R"({"store":"s1","root":")" + library.root() + R"(","meetingId":"m1"})").message,
              "Choose a saved meeting.");
    // Holds the audio work as a recording would. It has to be released below, or the later calls
    // of this test would be refused as well.
    const AudioWork::Lease recording = work->acquire(AudioWork::Kind::recording);
    EXPECT_EQ(call("cleanup.process", process()).message, kWait);
    recording.release();
    // A recording that is not finished: the M1 fallback, no error and no cleaning.
    recordingStatus = "recording";
    EXPECT_EQ(snapshotOf(call("cleanup.process", process())).compact(),
              R"({"meetingId":")" + test::kMeetingId + R"(","status":"fallback","message":")" + kM1 + "\"}");
    // The flow stopped before it touched the transcript.
    EXPECT_EQ(pins, 0);
    EXPECT_EQ(call("cleanup.latest", meeting()).result, R"({"result":null})");

    // One source: nothing to clean and no transcription.
    recordingStatus = "completed";
    library.writeManifest(MeetingLibraryFixture::manifest(
        {MeetingLibraryFixture::track("microphone", "microphone.webm", "audio/webm", microphone, 0.0)}));
    EXPECT_EQ(snapshotOf(call("cleanup.process", process())).compact(),
              R"({"meetingId":")" + test::kMeetingId + R"(","status":"not-needed"})");
    EXPECT_TRUE(transcribed.empty());
    // The unfinished recording went straight to "fallback" without "preparing". The three refusals
    // before it announced nothing.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"fallback", "preparing", "not-needed"}));
}

TEST_F(CleanupFlowTest, AStopDuringTranscriptionKeepsTheCleanedVersion) {
    make(test::scriptedProvider(std::make_shared<test::CancellerLog>()));
    connect();
    std::promise<void> transcribing;
    transcribe = [&](const std::function<bool()>& cancelled) {
        // A promise can be set only once, so this test may reach the transcription a single time.
        transcribing.set_value();
        // Holds the run until it sees the cancel, so the stop surely falls into the transcription.
        EXPECT_TRUE(testing::cameWithin(cancelled, "the stop to cancel the transcription"));
        return SavedAudioSteps::Transcribed{JSValue::obj({{"phase", JSValue("cancelled")}}), false};
    };
    auto running = testing::aside([&] { return call("cleanup.process", process()); });
    // By now the cleaning is over and its version published; an earlier stop would test another
    // stage.
    ASSERT_TRUE(testing::readyWithin(transcribing.get_future(), "the run to reach its transcription"));
    EXPECT_EQ(call("cleanup.stop", meeting()).result, "{}");
    ASSERT_TRUE(testing::readyWithin(running, "`running` to end"));
    const JSValue stopped = snapshotOf(running.get());
    const std::string version = latestVersion();
    EXPECT_EQ(stopped.compact(), R"({"meetingId":")" + test::kMeetingId +
                                     R"(","status":"fallback","audioRevisionId":")" + version + R"(","message":")" +
                                     kM2 + "\"}");
    // The snapshot says fallback, but the version on disk stays completed: the stop costs the
    // transcript and not the cleaned audio.
    EXPECT_EQ(*(*JSValue::parse(call("cleanup.latest", meeting()).result)["result"])["status"]->string(), "completed");
    EXPECT_TRUE(handedOff.empty());
}

TEST_F(CleanupFlowTest, AStopMatchesTheRunningMeetingOnlyByTheMembersItGives) {
    make(test::scriptedProvider(std::make_shared<test::CancellerLog>()));
    connect();
    std::promise<void> transcribing;
    // Written on the run's thread and read here, hence atomic. It is set before the transcription
    // returns, so it is true by the time the run has ended.
    std::atomic<bool> cancelSeen{false};
    transcribe = [&](const std::function<bool()>& cancelled) {
        transcribing.set_value();
        EXPECT_TRUE(testing::cameWithin(cancelled, "the stop to cancel the transcription"));
        cancelSeen = true;
        return SavedAudioSteps::Transcribed{JSValue::obj({{"phase", JSValue("cancelled")}}), false};
    };
    auto running = testing::aside([&] { return call("cleanup.process", process()); });
    ASSERT_TRUE(testing::readyWithin(transcribing.get_future(), "the run to reach its transcription"));
    // A stop that takes the run returns only once the run has seen the cancel and ended.
    const std::string meetingId(test::kMeetingId);
    // Each has one member that does not fit: another meeting, another root, and the right meeting
    // under another root. One mismatch is enough to leave the run alone.
    const std::vector<std::string> others{R"({"meetingId":"00000000-0000-4000-8000-000000000000"})",
                                          R"({"root":"/elsewhere"})",
                                          R"({"root":"/elsewhere","meetingId":")" + meetingId + R"("})"};
    for (const std::string& other : others) {
        SCOPED_TRACE(other);
        EXPECT_EQ(call("cleanup.stop", other).result, "{}");
        // Can be checked at once, without a pause: had the stop taken the run, the flag would be
        // set before the call returned.
        EXPECT_FALSE(cancelSeen);
    }
    // The root is left out, and a member that is not given does not prevent the match.
    EXPECT_EQ(call("cleanup.stop", R"({"meetingId":")" + meetingId + R"("})").result, "{}");
    EXPECT_TRUE(cancelSeen);
    ASSERT_TRUE(testing::readyWithin(running, "`running` to end"));
    EXPECT_EQ(*snapshotOf(running.get())["status"]->string(), "fallback");
}

TEST_F(CleanupFlowTest, AChangedOriginalGivesTheSourceChangedFallback) {
    make(test::scriptedProvider(std::make_shared<test::CancellerLog>()));
    connect();
    // The original microphone file changes while the meeting is re-transcribed.
    std::string version;
    transcribe = [&](const std::function<bool()>&) {
        // The connecting step has already stored this request, so the last entry is the one being
        // served.
        version = *JSValue::parse(transcribed.back())["audioVersionId"]->string();
        // The temporary stream closes at the end of the statement, so the added bytes are in the
        // file before the run looks at it again.
        std::ofstream(library.meeting() / "microphone.webm", std::ios::app) << "changed";
        return SavedAudioSteps::Transcribed{JSValue::obj({{"phase", JSValue("failed")}}), false};
    };
    const JSValue changed = snapshotOf(call("cleanup.process", process()));
    // The transcription failed too, but the changed source decides: the snapshot gives it as the
    // reason and carries kM3 rather than kM2.
    EXPECT_EQ(changed.compact(), R"({"meetingId":")" + test::kMeetingId +
                                     R"(","status":"fallback","audioRevisionId":")" + version +
                                     R"(","reason":"source-changed","message":")" + kM3 + "\"}");
}

TEST_F(CleanupFlowTest, StateResolvesAFallbackOnlyByALaterCompleteRetranscription) {
    constexpr std::int64_t failedAt = 1'767'348'000'000;  // 2026-01-02T10:00:00.000Z
    // Fixes the time of the failure, so that the cases below can lie exactly on it or one
    // millisecond after. It is set before `make`, which hands the clock to the handler.
    nowMs = [] { return failedAt; };
    make(test::scriptedProvider(std::make_shared<test::CancellerLog>()));
    connect();
    transcribe = [](const std::function<bool()>&) {
        return SavedAudioSteps::Transcribed{JSValue::obj({{"phase", JSValue("failed")}}), false};
    };
    const JSValue fallback = snapshotOf(call("cleanup.process", process()));
    ASSERT_EQ(*fallback["message"]->string(), kM2);
    const auto segment = [](bool isFinal, const std::string& text) {
        return JSValue::obj({{"isFinal", JSValue(isFinal)}, {"text", JSValue(text)}});
    };
    // Builds a detail that is complete in every respect the cases touch. Each unresolved case then
    // spoils one thing, which shows that this one thing matters.
    const auto detail = [&](std::int64_t createdAtMs, JSValue::Array segments, const std::string& operation) {
        return JSObject{{"id", JSValue(test::kMeetingId)},
                        {"recordingStatus", JSValue("completed")},
                        {"transcriptStatus", JSValue("completed")},
                        {"transcript",
                         JSValue::obj({{"status", JSValue("completed")}, {"segments", JSValue(std::move(segments))}})},
                        {"transcriptSource", JSValue::obj({{"operation", JSValue(operation)},
                                                           {"createdAt", JSValue(JSText::iso(createdAtMs))}})},
                        {"transcriptRevisionId", JSValue(revision(7))},
                        {"transcriptSha256", JSValue(std::string(64, 'a'))},
                        {"transcriptSnapshotId", JSValue("snapshot-1")}};
    };
    struct Case {
        const char* name;
        JSObject current;
        bool resolved;
    };
    // The transcript must be strictly later: one millisecond after the failure resolves it, the
    // same millisecond does not. Blank text counts as none, so a final segment of spaces is not
    // enough and a blank provisional one does no harm, while provisional words keep the fallback
    // open.
    const std::vector<Case> cases = {
        {"created after the failure", detail(failedAt + 1, {segment(true, "hello")}, "retranscription"), true},
        {"created at the failure", detail(failedAt, {segment(true, "hello")}, "retranscription"), false},
        {"not a re-transcription", detail(failedAt + 1, {segment(true, "hello")}, "recording"), false},
        {"only a blank final segment", detail(failedAt + 1, {segment(true, "   ")}, "retranscription"), false},
        {"a blank provisional segment beside text",
         detail(failedAt + 1, {segment(true, "hi"), segment(false, " ")}, "retranscription"), true},
        {"provisional text", detail(failedAt + 1, {segment(true, "hi"), segment(false, "more")}, "retranscription"),
         false},
        {"no segments", detail(failedAt + 1, {}, "retranscription"), false},
        {"the snapshot unavailable",
         detail(failedAt + 1, {segment(true, "hi")}, "retranscription")
             .setting("transcriptSnapshotUnavailable", JSValue(true)),
         false},
        {"another meeting",
         detail(failedAt + 1, {segment(true, "hi")}, "retranscription").setting("id", JSValue(revision(9))), false},
    };
    // The first case resolves and the next one does not, so the resolution is worked out at each
    // reading and not stored.
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        {
            std::lock_guard guard(lock);
            current = testCase.current;
        }
        const JSValue state = snapshotOf(call("cleanup.state", meeting()));
        // Resolving adds one member to the fallback and leaves the rest as it was; otherwise the
        // fallback comes back unchanged.
        EXPECT_EQ(
            state.compact(),
            testCase.resolved
                ? JSValue(fallback.object()->setting("resolvedByTranscriptRevisionId", JSValue(revision(7)))).compact()
                : fallback.compact());
    }
    // A fresh process rebuilds the same fallback from disk, with the version's time as the failure.
    handler->shutdown();
    // Reading the state back needs no engine, so none is given.
    make(std::nullopt);
    connect();
    {
        std::lock_guard guard(lock);
        // This transcript was created exactly at the failure. It stays unresolved only if the
        // rebuilt fallback carries that same time.
        current = cases[1].current;
    }
    EXPECT_EQ(snapshotOf(call("cleanup.state", meeting())).compact(), fallback.compact());
}

TEST_F(CleanupFlowTest, TheSnapshotTableKeepsThe128NewestMeetings) {
    make(std::nullopt);
    connect();
    recordingStatus = "recording";  // every process ends at once with a published fallback
    // The number fills the last group of the id with 12 digits, which gives a well-formed id of 36
    // characters; the buffer of 40 has room for it and the end mark.
    const auto meetingId = [](int n) {
        char text[40];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
        return std::string(text);
    };
    // These meetings have no folder of their own. The detail step gives the same answer for each
    // of them, which is enough for an unfinished recording.
    const auto processOf = [&](int n) {
        return R"({"store":"s1","root":")" + library.root() + R"(","meetingId":")" + meetingId(n) + "\"}";
    };
    const auto stateOf = [&](int n) {
        return *(*JSValue::parse(
            call("cleanup.state", R"({"root":")" + library.root() + R"(","meetingId":")" + meetingId(n) + "\"}")
                .result)["snapshot"])["status"]
                    ->string();
    };
    // Fills the table to its limit, so meeting 1 is still there as the oldest.
    for (int n = 1; n <= 128; ++n) call("cleanup.process", processOf(n));
    EXPECT_EQ(stateOf(1), "fallback");
    call("cleanup.process", processOf(1));  // moves meeting 1 to the end
    // One meeting too many. Meeting 2 has become the oldest, since meeting 1 was processed again,
    // so it is the one to go.
    call("cleanup.process", processOf(129));
    EXPECT_EQ(stateOf(1), "fallback");
    EXPECT_EQ(stateOf(2), "idle");  // pushed out: rebuilt from disk, where it has no version
    // Just one entry was dropped: the next oldest is still kept.
    EXPECT_EQ(stateOf(3), "fallback");
}

}  // namespace
}  // namespace orvane
