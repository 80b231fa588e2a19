// Reconciliation over the steps the core builds from the composition handler:
// a confirmed echo copy becomes a published, composed current transcript.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "CoreDomain/Recording/RecordingRig.hpp"
#include "CoreDomain/Transcription/ReprocessingRig.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"
#include "CoreDomain/Transcription/TranscriptReconciliationHandler.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "orvane-core/CoreCompositionPorts.hpp"

namespace orvane {
namespace {

using test::Answer;
using test::savedSegment;

TEST(CompositionConnections, AConfirmedPairIsPublishedAsTheComposedCurrentTranscript) {
    test::ReprocessingRig rig;
    rig.writeMeeting({{"microphone", 0, 48'000}, {"system-audio", 0, 48'000}}, "completed",
                     {savedSegment("s1", "system-audio", 200, 900, "we ship on friday"),
                      savedSegment("m1", "microphone", 300, 1'000, "we ship on friday")});
    CoreOutput output{-1};
    int published = 0;
    auto stop = output.observe([&](const CoreNotification& notification) {
        published += notification.method == "library.transcriptPublished";
    });
    PosixProcessRunner runner;
    auto revisions = std::make_shared<TranscriptRevisionsHandler>(rig.files, rig.nowMs, rig.makeID);
    auto library = std::make_shared<MeetingLibraryHandler>(rig.files, revisions, rig.nowMs, "/nonexistent-home", rig.makeID);
    auto playback = std::make_shared<PlaybackHandler>(rig.files);
    SpeakersEnvironment environment;
    environment.runner = std::shared_ptr<PosixProcessRunner>(&runner, [](PosixProcessRunner*) {});
    environment.nowMs = rig.nowMs;
    environment.makeID = rig.makeID;
    auto speakers = std::make_shared<SpeakersHandler>(environment, rig.files, playback, library, output);
    auto analysis = std::make_shared<MeetingAnalysisRecordsHandler>(rig.files, library);
    auto composition =
        std::make_shared<TranscriptCompositionHandler>(rig.files, library, revisions, speakers, analysis, rig.nowMs);
    ReconciliationSteps steps = CoreCompositionPorts::reconciliation(composition, nullptr);
    steps.cleanup = [](const std::string&, const std::string&) { return MeetingAudioCleanupChoice{}; };
    auto handler = std::make_shared<TranscriptReconciliationHandler>(
        std::make_shared<LibOpusDecoding>(), library, playback, revisions, steps, std::make_shared<AudioWork>(), output);

    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    const std::string params = R"({"store":"s1","root":")" + rig.root() + R"(","cacheDirectory":")" + rig.cache() +
                               R"(","request":{"meetingId":")" + test::kMeetingId + R"(","transcriptSha256":")" +
                               rig.transcriptSha256() +
                               R"(","confirmedLinks":[{"keptSegmentId":"s1","suppressedSegmentId":"m1"}]}})";
    for (const CoreMethod& method : handler->methods()) {
        if (method.name == "transcription.reconcile") {
            std::get<CoreMethod::Ordered>(method.body).call(JSValue::parse(params), test::replyInto(promise));
        }
    }
    const Answer answer = answered.get();
    ASSERT_TRUE(answer.result) << answer.message;
    const JSONValue& detail = *(*answer.result)["detail"];
    std::string reconciled;
    for (const JSValue& revision : rig.revisionFiles()) {
        if (revision["kind"] && *revision["kind"] == JSValue("echo-reconciliation")) reconciled = *revision["id"]->string();
    }
    ASSERT_FALSE(reconciled.empty());
    EXPECT_EQ(*detail["transcriptRevisionId"]->string(), reconciled);
    ASSERT_NE(detail["transcriptSnapshotId"], nullptr);
    EXPECT_EQ(detail["transcriptSnapshotId"]->string()->size(), 64u);
    EXPECT_NE(detail["transcriptDocument"], nullptr);
    const JSValue current = *library->store(rig.root())->read(test::kMeetingId, "current", std::nullopt).json()["detail"];
    EXPECT_EQ(*current["transcriptRevisionId"]->string(), reconciled);
    EXPECT_EQ(published, 1);
    handler->shutdown();
}

}  // namespace
}  // namespace orvane
