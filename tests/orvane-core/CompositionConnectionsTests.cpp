// Reconciliation over the steps the core builds from the composition handler:
// a confirmed echo copy becomes a published, composed current transcript.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <string>

#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/Recording/RecordingRig.hpp"
#include "CoreDomain/Transcription/ReprocessingRig.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"
#include "CoreDomain/Transcription/TranscriptReconciliationHandler.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "orvane-core/CoreCompositionPorts.hpp"
#include "support/BoundedWaits.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace {

using test::Answer;
using test::savedSegment;

// One confirmed pair goes through transcription.reconcile, and the id of the resulting revision
// must then agree in three places: the answer's detail, the revision files and the library's own
// read of the current transcript.
TEST(CompositionConnections, AConfirmedPairIsPublishedAsTheComposedCurrentTranscript) {
    test::ReprocessingRig rig;
    // The two segments carry the same text and overlap from 300 to 900, so m1 on the microphone
    // can pass as the echo of s1 on the system audio.
    rig.writeMeeting({{"microphone", 0, 48'000}, {"system-audio", 0, 48'000}}, "completed",
                     {savedSegment("s1", "system-audio", 200, 900, "we ship on friday"),
                      savedSegment("m1", "microphone", 300, 1'000, "we ship on friday")});
    // A completed speaker attempt for the saved transcript, over the audio as
    // the composition's cache-less inspection reports it (the microphone is
    // WebM): the echo-reconciliation revision made from it keeps its speakers.
    namespace sf = speaker_fixtures;
    const JSValue original("original");
    // Offsets, durations and hashes below come from this inspection and not from constants, so the
    // attempt describes the audio as it was written.
    const JSValue inspection =
        MeetingAudioStore(rig.root(), *rig.files).inspect(test::kMeetingId, &original, std::nullopt, [] {
            return false;
        });
    JSValue::Array tracks, results;
    for (const JSValue& track : *(*inspection["playback"])["tracks"]->array()) {
        // The duration is rounded up to a sixteenth of its unit, which a double holds exactly:
        // 1000.03 * 16 = 16000.48, rounded up to 16001, gives 1000.0625.
        JSValue made = sf::track(*track["source"]->string(), *track["source"]->string(), *track["offsetMs"]->number(),
                                 std::ceil(*track["durationMs"]->number() * 16) / 16);
        for (const JSValue& saved : *inspection["audio"]->array()) {
            if (*saved["source"] == *track["source"]) made.object()->set("sha256", *saved["sha256"]);
        }
        JSValue result = sf::result("r-" + *track["source"]->string(), made);
        result.object()->set("input", sf::input({made}, *made["durationMs"]->number(), test::kMeetingId));
        result.object()->set("intervals",
                             JSValue(JSValue::Array{sf::interval("i0", 0, 900, "S0", *track["source"]->string())}));
        results.push_back(SpeakerSchemas::result(&result));
        // Moved last, because the result above is still built from made.
        tracks.push_back(std::move(made));
    }
    JSValue attempt = sf::attempt(sf::speakerUUID(21), "completed", results, tracks);
    attempt.object()->set("input", sf::input(tracks, 1'000, test::kMeetingId));
    // The hash ties the attempt to the saved transcript. The request below asks the rig for it
    // again, so the two agree only while nothing rewrites the transcript in between.
    attempt.object()->set("transcriptSha256", JSValue(rig.transcriptSha256()));

    CoreOutput output{-1};
    int published = 0;
    // The comparison adds 0 or 1, so other notifications pass uncounted. The lambda holds
    // published by reference; published is declared before stop and so outlives it.
    auto stop = output.observe([&](const CoreNotification& notification) {
        published += notification.method == "library.transcriptPublished";
    });
    PosixProcessRunner runner;
    auto revisions = std::make_shared<TranscriptRevisionsHandler>(rig.files, rig.nowMs, rig.makeID);
    auto library =
        std::make_shared<MeetingLibraryHandler>(rig.files, revisions, rig.nowMs, "/nonexistent-home", rig.makeID);
    auto playback = std::make_shared<PlaybackHandler>(rig.files);
    SpeakersEnvironment environment;
    // The runner lives on the stack, so the shared pointer gets a deleter that does nothing; the
    // default one would delete a local object.
    environment.runner = std::shared_ptr<PosixProcessRunner>(&runner, [](PosixProcessRunner*) {});
    environment.nowMs = rig.nowMs;
    environment.makeID = rig.makeID;
    auto speakers = std::make_shared<SpeakersHandler>(environment, rig.files, playback, library, output);
    auto analysis = std::make_shared<MeetingAnalysisRecordsHandler>(rig.files, library);
    // The attempt must be stored before the request is sent, through the same SpeakersHandler and
    // root that the composition uses, or there would be no speakers to carry over.
    speakers->store(rig.root())->update(test::kMeetingId, std::nullopt, [&](const JSValue& current) {
        return sf::edited(current, {"attempts", 0}, attempt);
    });
    auto composition =
        std::make_shared<TranscriptCompositionHandler>(rig.files, library, revisions, speakers, analysis, rig.nowMs);
    ReconciliationSteps steps = CoreCompositionPorts::reconciliation(composition, nullptr);
    // This step alone is replaced, with a default choice; the others stay as CoreCompositionPorts
    // made them.
    steps.cleanup = [](const std::string&, const std::string&) { return MeetingAudioCleanupChoice{}; };
    auto handler =
        std::make_shared<TranscriptReconciliationHandler>(std::make_shared<LibOpusDecoding>(), library, playback,
                                                          revisions, steps, std::make_shared<AudioWork>(), output);

    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    // Paths and ids are pasted into the JSON without escaping, so they must hold no quotes or
    // backslashes. The "s1" given as store and the "s1" given as keptSegmentId are separate values
    // with the same text.
    const std::string params = R"({"store":"s1","root":")" + rig.root() + R"(","cacheDirectory":")" + rig.cache() +
                               R"(","request":{"meetingId":")" + test::kMeetingId + R"(","transcriptSha256":")" +
                               rig.transcriptSha256() +
                               R"(","confirmedLinks":[{"keptSegmentId":"s1","suppressedSegmentId":"m1"}]}})";
    // If no method had this name, nothing would be called and the bounded wait below would fail
    // the test.
    for (const CoreMethod& method : handler->methods()) {
        if (method.name == "transcription.reconcile") {
            std::get<CoreMethod::Ordered>(method.body).call(JSValue::parse(params), test::replyInto(promise));
        }
    }
    // Checked before get(), which has no time limit of its own.
    ASSERT_TRUE(testing::readyWithin(answered, "the reconciliation's answer"));
    const Answer answer = answered.get();
    ASSERT_TRUE(answer.result) << answer.message;
    const JSONValue& detail = *(*answer.result)["detail"];
    std::string reconciled;
    // Revisions of other kinds are passed over; if several matched, the last one read would be
    // kept.
    for (const JSValue& revision : rig.revisionFiles()) {
        if (revision["kind"] && *revision["kind"] == JSValue("echo-reconciliation"))
            reconciled = *revision["id"]->string();
    }
    ASSERT_FALSE(reconciled.empty());
    EXPECT_EQ(*detail["transcriptRevisionId"]->string(), reconciled);
    ASSERT_NE(detail["transcriptSnapshotId"], nullptr);
    EXPECT_EQ(detail["transcriptSnapshotId"]->string()->size(), 64u);
    EXPECT_NE(detail["transcriptDocument"], nullptr);
    const auto& enrichment = *detail["transcriptEnrichment"];
    EXPECT_EQ(enrichment["issues"], nullptr) << enrichment.serialized();
    ASSERT_NE(enrichment["speakers"], nullptr);
    const auto* suggestion = (*enrichment["speakers"])["suggestion"];
    ASSERT_TRUE(suggestion && suggestion->object()) << enrichment.serialized();
    // The suggestion carries the id of the attempt stored above, which was made for the transcript
    // before reconciliation: the new revision has kept its speakers.
    EXPECT_EQ(*(*suggestion)["id"]->string(), sf::speakerUUID(21));
    const JSValue current =
        *library->store(rig.root())->read(test::kMeetingId, "current", std::nullopt).json()["detail"];
    EXPECT_EQ(*current["transcriptRevisionId"]->string(), reconciled);
    EXPECT_EQ(published, 1);
    // Shut down while the output, the runner and the rig still exist.
    handler->shutdown();
}

}  // namespace
}  // namespace orvane
