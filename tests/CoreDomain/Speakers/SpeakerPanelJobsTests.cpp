#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Playback/MeetingAudioRemuxCache.hpp"
#include "SpeakersWire.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane::speaker_panel_jobs_tests {
namespace {

using namespace speakers_wire;

class SpeakerPanelJobsTest : public SpeakersWire {
protected:
    JSValue request(const std::string& extra = "") const {
        return JSValue::parse(R"({"meetingId":")" + kMeeting + "\"" + extra + "}");
    }
    static JSValue jobRequest(const std::string& id) { return JSValue::parse(R"({"jobId":")" + id + "\"}"); }
    SpeakerPanelJobs::OpenAudio cachedAudio() {
        auto store =
            std::make_shared<MeetingAudioStore>(root, *files, std::make_shared<MeetingAudioRemuxCache>(cache, *files));
        return [store] { return store; };
    }
    std::string start(const JSValue& given, SpeakerPanelJobs::OpenAudio open = {}) {
        try {
            return textAt(service->panel()->start(given, root, open ? open : cachedAudio(), {}), {"jobId"});
        } catch (const MeetingSpeakersError& error) {
            return "error: " + error.message();
        }
    }
    void useShortWaits() {
        build(SpeakersHandler::Waits(),
              SpeakerPanelJobs::Waits{std::chrono::milliseconds(300), std::chrono::milliseconds(200)});
    }
};

TEST_F(SpeakerPanelJobsTest, StartRefusalsGiveEveryLeaseBack) {
    scenario();
    const auto panel = service->panel();
    // A recording starting or running.
    auto recording = work->suspendForRecording();
    EXPECT_EQ(start(request()), std::string("error: ") + SpeakerPanelJobs::recordingMessage);
    recording.release();
    EXPECT_FALSE(work->state().busy);
    // A transcript reprocessing holding the exclusive lease.
    auto reprocessing = work->acquire(AudioWork::Kind::reprocessing);
    EXPECT_EQ(start(request()), "error: " + std::string(AudioWork::reprocessingRefused));
    reprocessing.release();
    EXPECT_FALSE(work->state().busy);
    // Request checks come before any lease.
    EXPECT_EQ(start(request(R"(,"retryOf":"1234")")),
              std::string("error: ") + MeetingSpeakersService::invalidIdentifierMessage);
    EXPECT_EQ(start(request(R"(,"cleanup":{})")),
              std::string("error: ") + MeetingSpeakersService::invalidRequestMessage);
    EXPECT_EQ(start(JSValue("x")), std::string("error: ") + MeetingSpeakersService::invalidRequestMessage);
    EXPECT_FALSE(work->state().busy);
    // A job that cannot prepare ends at once and gives its leases back.
    speaker_meetings::writeTranscript(fs::path(root) / kMeeting, kMeeting, false);
    EXPECT_EQ(start(request()), std::string("error: ") + MeetingSpeakersJob::notAnalyzableMessage);
    EXPECT_FALSE(work->state().busy);
    // A recording announced while the audio opens: the job's proceed refuses it.
    speaker_meetings::writeTranscript(fs::path(root) / kMeeting, kMeeting, true);
    std::promise<void> opened;
    std::promise<void> proceed;
    auto released = proceed.get_future().share();
    auto cached = cachedAudio();
    auto starting = testing::aside([&] {
        return start(request(), [&, cached] {
            opened.set_value();
            EXPECT_TRUE(testing::heldUntil(released)) << "the test never let the job go on";
            return cached();
        });
    });
    ASSERT_TRUE(testing::readyWithin(opened.get_future(), "the job to open its audio"));
    recording = work->suspendForRecording();
    proceed.set_value();
    ASSERT_TRUE(testing::readyWithin(starting, "`starting` to end"));
    EXPECT_EQ(starting.get(), std::string("error: ") + SpeakerPanelJobs::recordingMessage);
    recording.release();
    EXPECT_FALSE(work->state().busy);
    EXPECT_FALSE(handler->active());
}

TEST_F(SpeakerPanelJobsTest, FinishAfterHandOffAndARecordingStartLeaveTheJobRunning) {
    scenario(R"(,"sleep":2)");
    const auto panel = service->panel();
    const std::string first = start(request());
    ASSERT_EQ(first.size(), 36u) << first;
    EXPECT_EQ(start(request()), std::string("error: ") + SpeakersHandler::runningMessage);
    const auto job = panel->finish(jobRequest(first));
    EXPECT_TRUE(job->handedOff);
    EXPECT_FALSE(job->ended);
    // After the hand-off only the shared lease is held: a recording may start.
    auto recording = work->suspendForRecording();
    work->prepareForRecording();
    recording.release();
    const auto ended = waitFor("speakers.ended");
    ASSERT_TRUE(ended);
    EXPECT_EQ(textAt(*ended, {"attempt", "status"}), "completed");
    // The panel has let go of the job by the time its end is announced.
    EXPECT_FALSE(work->state().busy);
    panel->cancel(jobRequest(uuid(99)));
}

TEST_F(SpeakerPanelJobsTest, AJobThatDoesNotEndInTimeIsEndedByThePanel) {
    useShortWaits();
    scenario(R"(,"sleep":30)");
    // The job's end is held in the republication port until the test lets go.
    std::promise<void> letGo;
    std::shared_future<void> held = letGo.get_future().share();
    composition->onRefresh = [held] { held.wait_for(std::chrono::seconds(60)); };
    const auto panel = service->panel();
    const std::string id = start(request());
    ASSERT_EQ(id.size(), 36u) << id;
    ASSERT_TRUE(waitFor("speakers.handedOff"));
    const auto began = std::chrono::steady_clock::now();
    panel->cancel(jobRequest(id));
    // Below the job's 30 s and its held end: a guard against waiting for either rather than for the short waits.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_FALSE(work->state().busy);
    const auto ended = panel->finish(jobRequest(id));
    EXPECT_TRUE(ended->ended);
    EXPECT_FALSE(ended->attempt);
    // The speaker job's own end comes later and changes nothing.
    letGo.set_value();
    ASSERT_TRUE(waitFor("speakers.ended"));
    EXPECT_FALSE(panel->finish(jobRequest(id))->attempt);
    EXPECT_FALSE(work->state().busy);
}

TEST_F(SpeakerPanelJobsTest, ARecordingStartDuringPreparationStopsTheJob) {
    scenario();
    // The job's own thread holds at its first read of the computer audio,
    // before its hand-off, until the stop has reached it.
    const auto starter = std::this_thread::get_id();
    std::promise<void> reading;
    std::atomic<bool> held{false};
    std::promise<void> letGo;
    std::shared_future<void> released = letGo.get_future().share();
    files->hook = [&](const std::string& operation, const std::string& target) {
        if (operation != "openRead" || target.find("system-audio.wav") == std::string::npos) return;
        if (std::this_thread::get_id() == starter || held.exchange(true)) return;
        reading.set_value();
        released.wait_for(std::chrono::seconds(20));
    };
    const auto panel = service->panel();
    const std::string id = start(request());
    ASSERT_EQ(id.size(), 36u) << id;
    ASSERT_TRUE(testing::readyWithin(reading.get_future(), "the job to read the system audio"));
    const auto running = handler->active();
    ASSERT_TRUE(running);
    auto recording = work->suspendForRecording();
    auto preparing = testing::aside([&] { work->prepareForRecording(); });
    EXPECT_TRUE(testing::cameWithin([&] { return running->cancellation().isCancelled(); },
                                    "the recording's preparation to cancel the job"));
    letGo.set_value();
    ASSERT_TRUE(testing::readyWithin(preparing, "`preparing` to end"));
    preparing.get();
    // The job ended before its hand-off: finish gives the attempt's sentence.
    std::string finished;
    try {
        panel->finish(jobRequest(id));
    } catch (const MeetingSpeakersError& error) {
        finished = error.message();
    }
    EXPECT_EQ(finished, MeetingSpeakersJob::cancelledMessage);
    EXPECT_EQ(textAt(*waitFor("speakers.ended"), {"attempt", "status"}), "cancelled");
    // Only the recording's lease is left.
    EXPECT_TRUE(work->state().recordingActive);
    recording.release();
    EXPECT_FALSE(work->state().busy);
    files->hook = {};
}

// Starts, cancels and recording starts from several threads at once.
TEST_F(SpeakerPanelJobsTest, ConcurrentStartsCancelsAndRecordingStarts) {
    useShortWaits();
    scenario();
    const auto panel = service->panel();
    std::vector<std::thread> threads;
    std::mutex idsLock;
    std::vector<std::string> ids;
    std::set<std::string> refusals;
    // On a loaded machine every start of the contended rounds may be refused;
    // the threads go on until one job has started (or a minute has passed), so
    // the race always includes a running job.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int n = 0;; ++n) {
                const std::string id = start(request());
                bool started = false;
                {
                    std::lock_guard guard(idsLock);
                    if (id.size() == 36) {
                        ids.push_back(id);
                    } else {
                        refusals.insert(id);
                    }
                    started = !ids.empty();
                }
                if (n >= 14 && (started || std::chrono::steady_clock::now() > deadline)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
            }
        });
    }
    threads.emplace_back([&] {
        for (int n = 0; n < 8; ++n) {
            std::vector<std::string> known;
            {
                std::lock_guard guard(idsLock);
                known = ids;
            }
            for (const auto& id : known) panel->cancel(jobRequest(id));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    threads.emplace_back([&] {
        for (int n = 0; n < 4; ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            auto recording = work->suspendForRecording();
            try {
                work->prepareForRecording();
            } catch (const AudioWork::Busy&) {
            }
            recording.release();
        }
    });
    for (auto& thread : threads) thread.join();
    for (const auto& id : ids) panel->cancel(jobRequest(id));
    if (const auto running = handler->active()) running->waitUntilDone(Gate::Clock::now() + std::chrono::seconds(60));
    EXPECT_FALSE(ids.empty());
    // Only the refusals of a busy panel or audio work, and the end of a
    // preparation that a recording start stopped.
    for (const std::string& refusal : refusals) {
        EXPECT_TRUE(refusal == std::string("error: ") + SpeakersHandler::runningMessage ||
                    refusal == std::string("error: ") + SpeakerPanelJobs::recordingMessage ||
                    refusal == "error: " + std::string(AudioWork::reprocessingRefused) ||
                    refusal == std::string("error: ") + MeetingSpeakersJob::cancelledMessage ||
                    refusal == std::string("error: ") + MeetingSpeakersJob::couldNotFinishMessage)
            << refusal;
    }
    EXPECT_FALSE(work->state().busy);
    EXPECT_FALSE(handler->active());
}

}  // namespace
}  // namespace orvane::speaker_panel_jobs_tests
