/*
 * Drives the transcript reconciliation handler through its published methods, over a real library
 * in the rig's folder. The fixture saves a meeting, supplies the steps that the handler calls back
 * into, and records published revisions and notifications. A test shapes the meeting and the
 * hooks, calls make, sends JSON parameters and checks the answer together with what was written. A
 * refused or cancelled run must leave no reconciled revision, while a finished one leaves one
 * revision, one publication and one notification. Gates and sleeps in the steps hold a run still,
 * so that rivals, cancels and deadlines can reach it.
 */
#include "CoreDomain/Transcription/TranscriptReconciliationHandler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Recording/RecordingRig.hpp"
#include "CoreDomain/Transcription/ReprocessingRig.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::RigTrack;
using test::savedSegment;

const char* const kInvalid = "Choose a valid saved transcript to reconcile.";
const char* const kBadPairs = "Choose up to 1,000 valid duplicate-speech pairs to confirm.";
const char* const kBusy = "Transcript reconciliation is already running or the library is closing. Wait and try again.";
const char* const kCancelled =
    "Transcript reconciliation was cancelled. Your original audio and transcript are unchanged.";
const char* const kNothing =
    "No additional microphone echo copies could be confirmed. The selected transcript and original audio are "
    "unchanged.";

// A transcript whose computer audio was picked up once by the microphone.
JSValue::Array echoedSpeech() {
    // Same words, with the microphone 100 ms behind. The ids are the defaults of pairs, s1 to keep
    // and m1 to suppress.
    return {savedSegment("s1", "system-audio", 200, 900, "we ship on friday"),
            savedSegment("m1", "microphone", 300, 1'000, "we ship on friday")};
}

class ReconciliationHandlerTest : public ::testing::Test {
protected:
    ReconciliationHandlerTest() {
        output.observe([this](const CoreNotification& notification) {
            // The observer may be called from a thread other than the test's, hence the lock here
            // and around the later reads.
            std::lock_guard guard(lock);
            notifications.push_back(notification.method);
        });
        rig.writeMeeting({{"microphone", 0, 48'000}, {"system-audio", 0, 48'000}}, "completed", echoedSpeech());
        // Composition stand-ins over the real library of the rig's root.
        steps.detail = [this](const std::string& root, const JSValue& target) {
            // The steps capture the fixture and look at detailGate and onCleanup at the time of
            // the call, so a test can still change a hook after make.
            if (detailGate) detailGate->wait();
            // Without a revision id the target means the current transcript, which the library
            // reads with no id.
            const JSValue* revision = target["transcriptRevisionId"];
            return JSValue(library->store(root)
                               ->read(*target["meetingId"]->string(), revision ? "revision" : "current",
                                      revision ? std::optional<std::string>(*revision->string()) : std::nullopt)
                               .detail);
        };
        steps.ensureCurrentTranscript = [this](const std::string& root, const std::string& meetingId) {
            library->store(root)->ensureCurrentTranscript(meetingId);
        };
        steps.publish = [this](const std::string& root, const std::string& meetingId, const std::string& revisionId) {
            // Recorded before the detail is read, so the list shows that publication was asked for
            // even if the read then fails.
            published.push_back(revisionId);
            return std::pair(JSValue(library->store(root)->read(meetingId, "current", std::nullopt).detail), true);
        };
        steps.cleanup = [this](const std::string&, const std::string&) {
            // Lets a test act in the middle of a run, for instance to change the saved audio.
            if (onCleanup) onCleanup();
            return MeetingAudioCleanupChoice{};
        };
    }
    // Shutdown comes first because the handler's steps point into this fixture and its output
    // writes to the descriptor. Closing that descriptor or destroying the members earlier would
    // pull them from under a run.
    ~ReconciliationHandlerTest() override {
        if (handler) handler->shutdown();
        handler.reset();
        ::close(nowhere);
    }

    // Apart from the constructor, so that a test can first rewrite the meeting or set a gate. Each
    // test has to call it before its first request.
    void make() {
        TranscriptReconciliationHandler::Limits limits;
        limits.waitSeconds = 5;
        handler = std::make_shared<TranscriptReconciliationHandler>(std::make_shared<LibOpusDecoding>(), library,
                                                                    playback, revisions, steps, work, output, limits);
    }
    // Sends one request and waits, within a bound, for its reply. The promise is shared with the
    // reply, which may come after this function has given up. A name that no method has leaves the
    // promise unset, and the wait then ends with an empty Answer.
    Answer call(const std::string& name, const std::string& params) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        for (const CoreMethod& method : handler->methods()) {
            if (method.name == name)
                std::get<CoreMethod::Ordered>(method.body).call(JSValue::parse(params), test::replyInto(promise));
        }
        return testing::valueWithin(future, "the answer to " + name, Answer{});
    }
    // The request is inserted as raw JSON, which lets a test send null or 3 in place of an object.
    std::string params(const std::string& request) const {
        return R"({"store":"s1","root":")" + rig.root() + R"(","cacheDirectory":")" + rig.cache() + R"(","request":)" +
               request + "}";
    }
    // Asks the rig for the transcript's hash at each call. Build a request after the last
    // writeMeeting, or the handler may refuse it as out of date.
    std::string request(const std::string& extra = "") const {
        return R"({"meetingId":")" + test::kMeetingId + R"(","transcriptSha256":")" + rig.transcriptSha256() + "\"" +
               extra + "}";
    }
    // Begins with a comma because it is appended behind the hash in request. A count above one
    // repeats the same pair.
    static std::string pairs(int count, const std::string& kept = "s1", const std::string& suppressed = "m1") {
        std::string list;
        for (int n = 0; n < count; ++n) {
            list += std::string(n ? "," : "") + R"({"keptSegmentId":")" + kept + R"(","suppressedSegmentId":")" +
                    suppressed + "\"}";
        }
        return R"(,"confirmedLinks":[)" + list + "]";
    }
    std::size_t reconciledRevisions() {
        std::size_t count = 0;
        for (const JSValue& revision : rig.revisionFiles())
            count += revision["kind"] && *revision["kind"] == JSValue("echo-reconciliation");
        return count;
    }

    // Members are built in this order and depend on it: the handlers take their files, clock and
    // ids from the rig, the library needs the revisions, and the output needs an open descriptor.
    test::ReprocessingRig rig;
    std::shared_ptr<const CoreMediaFileSystem> media = rig.files;
    std::shared_ptr<TranscriptRevisionsHandler> revisions =
        std::make_shared<TranscriptRevisionsHandler>(rig.files, rig.nowMs, rig.makeID);
    std::shared_ptr<MeetingLibraryHandler> library =
        std::make_shared<MeetingLibraryHandler>(rig.files, revisions, rig.nowMs, "/nonexistent-home", rig.makeID);
    std::shared_ptr<PlaybackHandler> playback = std::make_shared<PlaybackHandler>(media);
    std::shared_ptr<AudioWork> work = std::make_shared<AudioWork>();
    int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output{nowhere};
    ReconciliationSteps steps;
    // Null lets the detail step pass at once; a closed gate stops the run there until a test opens
    // it.
    std::shared_ptr<Gate> detailGate;
    std::function<void()> onCleanup;
    std::vector<std::string> published;
    std::shared_ptr<TranscriptReconciliationHandler> handler;
    std::mutex lock;
    std::vector<std::string> notifications;
};

TEST_F(ReconciliationHandlerTest, RequestChecks) {
    make();
    struct Case {
        const char* name;
        std::string params;
        std::string message;
    };
    const std::string id201(201, 'a');
    // The messages separate the stages of the check: a request that is no object, wrong members
    // around it, unknown members inside it, and bad pairs. insert(1, ...) puts the extra key just
    // behind the opening brace of otherwise valid parameters.
    const std::vector<Case> cases = {
        {"request null", params("null"), "Choose a saved transcript to reconcile."},
        {"request 3", params("3"), "Choose a saved transcript to reconcile."},
        {"no request", R"({"store":"s1","root":")" + rig.root() + "\"}", kInvalid},
        {"a key beside the request", params(request()).insert(1, R"("x":1,)"), kInvalid},
        {"a key inside the request", params(request(R"(,"x":1)")),
         "Reload the meeting before reconciling its transcript."},
        {"no pairs", params(request(R"(,"confirmedLinks":[])")), kBadPairs},
        {"1,001 pairs", params(request(pairs(1'001))), kBadPairs},
        {"a third key",
         params(request(R"(,"confirmedLinks":[{"keptSegmentId":"s1","suppressedSegmentId":"m1","x":1}])")), kBadPairs},
        {"an id of 201 units", params(request(pairs(1, id201))), kBadPairs},
        {"pairs null", params(request(R"(,"confirmedLinks":null)")), kBadPairs},
        {"a meeting that is no UUID",
         params(R"({"meetingId":"m1","transcriptSha256":")" + std::string(64, 'a') + "\"}"), kInvalid},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const Answer answer = call("transcription.reconcile", testCase.params);
        EXPECT_EQ(answer.message, testCase.message);
        EXPECT_EQ(answer.code, -32000);
    }
    // 1,000 valid pairs pass the request checks.
    const JSValue thousand = JSValue::parse(request(pairs(1'000)));
    // Parsed directly, since only the form matters here: 1,000 is still accepted where 1,001 was
    // refused, and repeats of one pair are not refused at this stage.
    EXPECT_EQ(TranscriptReconciliationHandler::parse(&thousand).confirmedLinks->size(), 1'000u);
    EXPECT_TRUE(rig.revisionFiles().empty());
}

TEST_F(ReconciliationHandlerTest, NothingToRemoveAnswersTheDetailAndWritesNothing) {
    rig.writeMeeting({{"microphone", 0, 48'000}}, "completed",
                     {savedSegment("m1", "microphone", 300, 1'000, "only the microphone")});
    make();
    // No pairs are given, so the handler has to look for echoes itself. Finding none is a result
    // with a message in its detail, not an error.
    const Answer answer = call("transcription.reconcile", params(request()));
    ASSERT_TRUE(answer.result) << answer.message;
    EXPECT_EQ(*(*(*answer.result)["detail"])["transcriptMessage"]->string(), kNothing);
    EXPECT_TRUE(rig.revisionFiles().empty());
    // 64 times "a" has the form of a hash but matches no saved transcript, so the refusal comes
    // from the comparison and not from the request check.
    EXPECT_EQ(call("transcription.reconcile", params(R"({"meetingId":")" + test::kMeetingId +
                                                     R"(","transcriptSha256":")" + std::string(64, 'a') + "\"}"))
                  .message,
              "The saved transcript or audio changed. Reload the meeting before reconciling it.");
}

TEST_F(ReconciliationHandlerTest, ConfirmedPairsArePublishedUnlessTheAudioChanged) {
    make();
    // The computer audio is rewritten between the links and their publication.
    int cleanups = 0;
    onCleanup = [&] {
        if (++cleanups == 2) {
            // 480 more frames are 10 ms at 48 kHz. The segments stay the same, so the refusal has
            // to come from the audio.
            rig.writeMeeting({{"microphone", 0, 48'000}, {"system-audio", 0, 48'000 + 480}}, "completed",
                             echoedSpeech());
        }
    };
    const Answer refused = call("transcription.reconcile", params(request(pairs(1))));
    EXPECT_EQ(refused.message, "The saved transcript or audio changed. Reload the meeting before reconciling it.");
    // The refusal comes late in the run, yet it must leave neither a reconciled revision nor a
    // publication.
    EXPECT_EQ(reconciledRevisions(), 0u);
    EXPECT_TRUE(published.empty());

    onCleanup = nullptr;
    // A new request against the meeting as it now stands succeeds, so the refusal before it has
    // not left the work busy.
    const Answer answer = call("transcription.reconcile", params(request(pairs(1))));
    ASSERT_TRUE(answer.result) << answer.message;
    EXPECT_EQ(reconciledRevisions(), 1u);
    ASSERT_EQ(published.size(), 1u);
    std::lock_guard guard(lock);
    // One entry for both calls: the refused run announced nothing.
    EXPECT_EQ(notifications, std::vector<std::string>{"library.transcriptPublished"});
}

TEST_F(ReconciliationHandlerTest, OneRunAtATimeAndItsCancellation) {
    detailGate = std::make_shared<Gate>();
    make();
    std::promise<Answer> first;
    std::thread runner([&] { first.set_value(call("transcription.reconcile", params(request(pairs(1))))); });
    // The second request must not be sent earlier, or it could win the race and become the run
    // that holds the work.
    EXPECT_TRUE(testing::cameWithin([&] { return work->busy(); }, "the first run to make the work busy"));
    EXPECT_EQ(call("transcription.reconcile", params(request())).message, kBusy);
    // Another root leaves the run alone.
    EXPECT_EQ(CoreOutput::encode(*call("transcription.reconcile.cancel", R"({"root":"/elsewhere"})").result), "{}");
    // The cancel answers {} whether or not it stopped something. That the first run is still
    // unanswered after 200 ms is what shows that it was left alone.
    auto answer = first.get_future();
    EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
    // A recording start cancels it; the hook waits for the run to end.
    std::thread opener([&] {
        std::this_thread::sleep_for(300ms);
        detailGate->open();
    });
    // The run cannot notice its cancellation while it stands at the gate, and this thread is about
    // to wait for that run. The gate therefore has to be opened from another thread.
    const auto intent = work->suspendForRecording();
    work->prepareForRecording();
    intent.release();
    opener.join();
    runner.join();
    ASSERT_TRUE(testing::readyWithin(answer, "`answer` to end"));
    EXPECT_EQ(answer.get().message, kCancelled);
    EXPECT_EQ(reconciledRevisions(), 0u);
}

TEST_F(ReconciliationHandlerTest, AMeasuredAcousticEchoIsRemovedAndPublished) {
    // The microphone hears the computer audio again 240 ms later, half as loud.
    // A low sweep keeps its waveform through Opus, where noise would be coded by
    // its band energies alone, and survives the measurement's 1 ms smoothing.
    std::vector<float> far(48'000 * 5);
    for (std::size_t n = 0; n < far.size(); ++n) {
        const double t = static_cast<double>(n) / 48'000;
        // The phase 60t + 14t² gives a frequency of 60 + 28t Hz, rising from 60 Hz to 200 Hz over
        // the five seconds. As it never repeats, only one shift lines the two tracks up.
        far[n] = static_cast<float>(0.3 * std::sin(2 * 3.14159265358979 * (60 * t + 14 * t * t)));
    }
    std::vector<float> heard(far.size(), 0.0f);
    // 11,520 samples are 240 ms at 48 kHz. The samples before that stay silent, for nothing has
    // been heard yet.
    for (std::size_t n = 11'520; n < far.size(); ++n) heard[n] = 0.5f * far[n - 11'520];
    // The segment times carry the same 240 ms shift and the same words, so the transcript agrees
    // with the sound.
    rig.writeMeeting({{"microphone", 0, 0, true, heard}, {"system-audio", 0, 0, false, far}}, "completed",
                     {savedSegment("s1", "system-audio", 1'000, 3'000, "one two three four"),
                      savedSegment("m1", "microphone", 1'240, 3'240, "one two three four")});
    make();
    // Sent without confirmed pairs: the link must come from the measurement.
    const Answer answer = call("transcription.reconcile", params(request()));
    ASSERT_TRUE(answer.result) << answer.message;
    EXPECT_EQ((*(*answer.result)["detail"])["transcriptMessage"], nullptr);
    const std::vector<JSValue> files = rig.revisionFiles();
    ASSERT_EQ(reconciledRevisions(), 1u);
    // Points into `files`, which therefore has to stay alive and unchanged until the last check on
    // the link.
    const JSValue* links = nullptr;
    for (const JSValue& revision : files) {
        if (revision["kind"] && *revision["kind"] == JSValue("echo-reconciliation")) links = revision["links"];
    }
    ASSERT_NE(links, nullptr);
    ASSERT_EQ(links->array()->size(), 1u);
    const JSValue& link = (*links->array())[0];
    // The computer audio is the original and is kept; the microphone's copy is the one suppressed.
    EXPECT_EQ(*(*link["kept"])["segmentId"]->string(), "s1");
    EXPECT_EQ(*(*link["suppressed"])["segmentId"]->string(), "m1");
    EXPECT_EQ(*(*link["evidence"])["algorithm"]->string(), "waveform-correlation-v1");
    // The saved microphone track also carries the Opus encoder's 6.5 ms look-ahead.
    EXPECT_NEAR(*(*link["evidence"])["lagMs"]->number(), 246.5, 0.25);
    EXPECT_EQ(published.size(), 1u);
    std::lock_guard guard(lock);
    EXPECT_EQ(notifications, std::vector<std::string>{"library.transcriptPublished"});
}

TEST_F(ReconciliationHandlerTest, ConfirmedPairsNeedBothTracks) {
    // The transcript names computer audio, but only the microphone was saved.
    rig.writeMeeting({{"microphone", 0, 48'000}}, "completed", echoedSpeech());
    make();
    // Both segments of the pair exist in the transcript, so this refusal is about the missing
    // track alone.
    EXPECT_EQ(call("transcription.reconcile", params(request(pairs(1)))).message,
              "Reconciliation requires both saved microphone and computer audio with supported timing. Your original "
              "transcript is unchanged.");
    // A pair naming a segment the transcript lacks breaks the link rules.
    rig.writeMeeting({{"microphone", 0, 48'000}, {"system-audio", 0, 48'000}}, "completed", echoedSpeech());
    // The audio is complete this time, and s9 is the only fault. It gets the general failure
    // message instead of one about the pairs.
    EXPECT_EQ(call("transcription.reconcile", params(request(pairs(1, "s9")))).message,
              "Transcript reconciliation could not finish. Your original audio and transcript are unchanged. Reload "
              "the meeting and try again.");
    // Checks revisions of every kind, not just reconciled ones.
    EXPECT_TRUE(rig.revisionFiles().empty());
    EXPECT_TRUE(published.empty());
}

TEST_F(ReconciliationHandlerTest, CancelWithoutRootDeadlineAndShutdown) {
    detailGate = std::make_shared<Gate>();
    make();
    std::promise<Answer> first;
    std::thread runner([&] { first.set_value(call("transcription.reconcile", params(request(pairs(1))))); });
    EXPECT_TRUE(testing::cameWithin([&] { return work->busy(); }, "the first run to make the work busy"));
    // The cancel below waits for the run, and the run waits at the gate, so a third thread has to
    // open it.
    std::thread opener([&] {
        std::this_thread::sleep_for(200ms);
        detailGate->open();
    });
    // Without a root the cancel stops whatever runs and waits for it.
    EXPECT_EQ(CoreOutput::encode(*call("transcription.reconcile.cancel", "{}").result), "{}");
    // Checked without polling: once the cancel has answered, the work must already be free.
    EXPECT_FALSE(work->busy());
    opener.join();
    runner.join();
    EXPECT_EQ(first.get_future().get().message, kCancelled);

    // A run past its deadline ends as cancelled at its next check.
    handler->shutdown();
    // The init capture copies the old step before the assignment replaces it. Calling steps.detail
    // from inside the new one would call itself without end.
    steps.detail = [inner = steps.detail](const std::string& root, const JSValue& target) {
        std::this_thread::sleep_for(150ms);
        return inner(root, target);
    };
    TranscriptReconciliationHandler::Limits limits;
    // 100 ms against a step that sleeps 150 ms: the deadline passes inside the detail step, and
    // the run sees it only after that step returns.
    limits.timeoutSeconds = 0.1;
    handler = std::make_shared<TranscriptReconciliationHandler>(std::make_shared<LibOpusDecoding>(), library, playback,
                                                                revisions, steps, work, output, limits);
    EXPECT_EQ(call("transcription.reconcile", params(request(pairs(1)))).message, kCancelled);
    // A closed handler never starts a run again.
    handler->shutdown();
    EXPECT_EQ(call("transcription.reconcile", params(request(pairs(1)))).message, kBusy);
    EXPECT_EQ(reconciledRevisions(), 0u);
}

}  // namespace
}  // namespace orvane
