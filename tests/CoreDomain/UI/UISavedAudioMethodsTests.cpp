/*
 * Drives the saved-audio methods a window calls through the gateway, with the core methods behind
 * them replaced by scripted answers. A test builds a Rig, scripts callees with on(), makes the
 * request through call() or failure(), and then compares the recorded outgoing calls, mostly as
 * exact compact JSON, so the key order in expected strings counts. Later steps of a test build on
 * earlier ones: scripts stay until replaced, the call record grows, and setRoot() closes or
 * reopens the library for what follows. The gateway's job sets are shared by the start, cancel and
 * ended paths, and jobs() reads them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Recovery/RecordingRecovery.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Threads/CoreForeground.hpp"
#include "CoreDomain/UI/GatewayCalleeRig.hpp"
#include "CoreDomain/UI/UISavedAudioMethods.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace saved_audio_tests {
namespace {

using testing::GatewayCalleeRig;

// The first two ids differ in their first digit alone and the job id in its first two, so a check
// that compared a prefix after that point or a suffix would take one for another.
const std::string kMeeting = "4f1c2a9e-8b7d-4e21-9c3a-0d5e6f7a8b9c";
const std::string kOther = "5f1c2a9e-8b7d-4e21-9c3a-0d5e6f7a8b9c";
const std::string kJob = "6a1c2a9e-8b7d-4e21-9c3a-0d5e6f7a8b9c";
// The one sentence the cleanup family answers for bad params, bad answers and failures of the
// callee alike; the callee's own message does not reach the window.
const std::string kCleanupFailed = "Audio cleanup could not finish. Your original recording is unchanged.";
const std::string kPlaybackFailed =
    "The saved meeting audio could not be opened. Original recording files have not been changed.";
// The speaker family's text for an answer that does not fit the request. A failure thrown by the
// callee shows its own message instead, as "Not now." does below.
const std::string kSpeakersFailed =
    "Speaker analysis could not finish. Your audio, transcript, and saved speaker labels are unchanged. Try again or "
    "keep the original transcript.";
// A fragment of JSON without braces, to be spliced between "{" and the next member. It leads the
// params of the cleanup, reconcile and speaker calls compared below; playback and reprocessing
// expect other store ids and no cacheDirectory.
const std::string kBackground =
    R"("store":"00000000-0000-4000-8000-00000000000b","root":"/library/one","cacheDirectory":"/cache/b")";

// Every name scripted with on() in these tests is in this list, which goes to the rig's base at
// construction. A test that scripts a further core method needs it added here first.
std::vector<std::string> callees() {
    return {"cleanup.settings.get",
            "cleanup.settings.set",
            "cleanup.state",
            "cleanup.process",
            "cleanup.stop",
            "playback.get",
            "transcription.reconcile",
            "transcription.reprocess.begin",
            "transcription.reprocess.observe",
            "transcription.reprocess.cancel",
            "library.get",
            "speakers.readiness",
            "speakers.state",
            "speakers.job.start",
            "speakers.job.finish",
            "speakers.job.cancel",
            "speakers.update",
            "speakers.assign"};
}

// The envelope the window's params come in: an object whose one key is "request". A second key
// beside it is refused, which the road test relies on.
JSValue wrapped(JSValue request) { return JSObject{{"request", std::move(request)}}; }
JSValue meeting(const std::string& id = kMeeting) { return wrapped(JSObject{{"meetingId", JSValue(id)}}); }

// A gateway with a library root and its audio stores open. Tests of a library opened by its root
// alone use the base class directly, since this constructor calls openAudio().
struct Rig : GatewayCalleeRig {
    explicit Rig(CoreOutput* output = nullptr) : GatewayCalleeRig(callees(), "/library/one", output) { openAudio(); }
    // Returns a copy, made while the guard still holds the lock because a return value is built
    // before locals are destroyed. Tests can then inspect the sets freely, but must call again to
    // see later changes.
    UIGatewayHandler::WindowJobs jobs() {
        MutexLock guard(gateway->lock);
        return gateway->windowJobs;
    }
};

// A cleanup answer in the core's shape, with the snapshot nested under one key. Leaving out the
// status gives an answer the gateway has to refuse.
JSValue cleanupSnapshot(const std::string& id = kMeeting, bool withStatus = true) {
    JSObject shot{{"meetingId", JSValue(id)}};
    if (withStatus) shot.set("status", JSValue("completed"));
    return JSObject{{"snapshot", JSValue(std::move(shot))}};
}

// Cleaning a meeting's audio is a job of many minutes that the window
// follows through its progress: the call is no call a user waits on while the
// job runs, so work nobody waits on does not stand aside for all of it.
// Reading the job's state counts.
TEST(UISavedAudioCleanup, TheJobIsNoCallAUserWaitsOnItsStateIs) {
    Rig rig;
    // Both start empty so that a callee that was not reached fails the comparison: an empty
    // optional equals neither false nor true.
    std::optional<bool> processing;
    std::optional<bool> reading;
    rig.on("cleanup.process", [&](const JSValue&) {
        // Sampled inside the callee because the state in question exists just while the call is in
        // flight; after the call returns, the flag says nothing about it.
        processing = CoreForeground::busy();
        return cleanupSnapshot();
    });
    rig.on("cleanup.state", [&](const JSValue&) {
        reading = CoreForeground::busy();
        return cleanupSnapshot();
    });
    rig.call("ui.audioCleanup.run", meeting());
    rig.call("ui.audioCleanup.get", meeting());
    EXPECT_EQ(processing, false);
    EXPECT_EQ(reading, true);
    // The state read has counted as a waited-on call by now, so this shows that its count was
    // given back on return.
    EXPECT_FALSE(CoreForeground::busy());
}

TEST(UISavedAudioCleanup, ShapesSettingsAndSnapshots) {
    Rig rig;
    rig.on("cleanup.settings.get", [](const JSValue&) {
        // The keys are out of order and one is extra, so the expected text below can match only if
        // the gateway builds its own object from the two fields it knows.
        return JSValue(JSObject{{"enabled", JSValue(true)}, {"schemaVersion", JSValue(1)}, {"extra", JSValue(2)}});
    });
    rig.on("cleanup.settings.set", [](const JSValue& params) {
        // Echoes the value it was sent, so the answer to setEnabled shows that false travelled
        // through as a boolean.
        return JSValue(JSObject{{"schemaVersion", JSValue(1)}, {"enabled", *params["enabled"]}});
    });
    // Null params and an empty object both mean "no request" here, while a request key that is
    // present with null is refused next.
    for (const JSValue& params : {JSValue(nullptr), JSValue(JSObject())})
        EXPECT_EQ(rig.call("ui.audioCleanup.getSettings", params).compact(), R"({"schemaVersion":1,"enabled":true})");
    EXPECT_EQ(rig.failure("ui.audioCleanup.getSettings", wrapped(JSValue(nullptr))), kCleanupFailed);
    // The string "true" is not converted to a boolean; it is refused like any other wrong type.
    EXPECT_EQ(rig.failure("ui.audioCleanup.setEnabled", wrapped(JSValue("true"))), kCleanupFailed);
    EXPECT_EQ(rig.call("ui.audioCleanup.setEnabled", wrapped(JSValue(false))).compact(),
              R"({"schemaVersion":1,"enabled":false})");
    // The switch goes out without store, root or cache directory, unlike cleanup.process below.
    EXPECT_EQ(rig.calls().back(), R"(cleanup.settings.set {"enabled":false})");

    rig.on("cleanup.process", [](const JSValue&) { return cleanupSnapshot(); });
    // The answer is the inner snapshot without its wrapper: {"snapshot":{...}} from the core
    // becomes {...} for the window.
    EXPECT_EQ(rig.call("ui.audioCleanup.run", meeting()).compact(),
              R"({"meetingId":")" + kMeeting + R"(","status":"completed"})");
    EXPECT_EQ(rig.calls().back(), "cleanup.process {" + kBackground + R"(,"meetingId":")" + kMeeting + "\"}");

    struct Case {
        const char* name;
        JSValue params;
        JSValue answer;
    };
    // The first two rows have a good answer, so their failure must come from the params; the last
    // two have good params, so theirs must come from the answer.
    const std::vector<Case> cases = {
        {"two request keys", wrapped(JSObject{{"meetingId", JSValue(kMeeting)}, {"audioRevisionId", JSValue("r")}}),
         cleanupSnapshot()},
        {"not a UUID", meeting("m1"), cleanupSnapshot()},
        {"another meeting", meeting(), cleanupSnapshot(kOther)},
        {"no status", meeting(), cleanupSnapshot(kMeeting, false)},
    };
    for (const auto& c : cases) {
        // The script takes its own copy of the answer, as it stays registered after this pass of
        // the loop until the next one replaces it.
        rig.on("cleanup.state", [answer = c.answer](const JSValue&) { return answer; });
        EXPECT_EQ(rig.failure("ui.audioCleanup.get", c.params), kCleanupFailed) << c.name;
    }
    // The thrown detail must not show through: the window gets the family's sentence in its place.
    rig.on("cleanup.state", [](const JSValue&) -> JSValue { throw CoreRPCFailure("Domain detail.", -32000); });
    EXPECT_EQ(rig.failure("ui.audioCleanup.get", meeting()), kCleanupFailed);
    rig.on("cleanup.stop", [](const JSValue&) { return JSValue(JSObject{{"stopped", JSValue(true)}}); });
    // Cancel answers null whatever the core returned, so {"stopped":true} is dropped.
    EXPECT_TRUE(rig.call("ui.audioCleanup.cancel", meeting()).isNull());
}

TEST(UISavedAudioRoad, RefusesParamsOfTheWrongShapeWithEachFamilysText) {
    Rig rig;
    // The request inside is a valid one for methods that take a meeting id alone; there it is the
    // key beside it that gets the call refused.
    const JSValue extra(JSObject{{"request", JSObject{{"meetingId", JSValue(kMeeting)}}}, {"extra", JSValue(1)}});
    const std::string speakersInvalid = "Invalid speaker analysis request.";
    struct Case {
        const char* method;
        std::string message;
    };
    // The rows must stand in the order of UISavedAudioMethods::entries(), as the loop compares
    // names by position. A method added there needs a row at the same index with its family's
    // text.
    const std::vector<Case> cases = {
        {"ui.playback.get", kPlaybackFailed},
        {"ui.audioCleanup.getSettings", kCleanupFailed},
        {"ui.audioCleanup.setEnabled", kCleanupFailed},
        {"ui.audioCleanup.get", kCleanupFailed},
        {"ui.audioCleanup.run", kCleanupFailed},
        {"ui.audioCleanup.cancel", kCleanupFailed},
        {"ui.reprocessing.begin", "Invalid transcript reprocessing request."},
        {"ui.reprocessing.observe", "Invalid transcript reprocessing request."},
        {"ui.reprocessing.cancel", "Invalid transcript reprocessing request."},
        {"ui.meetingSpeakers.readiness", speakersInvalid},
        {"ui.meetingSpeakers.get", speakersInvalid},
        {"ui.meetingSpeakers.start", speakersInvalid},
        {"ui.meetingSpeakers.finish", speakersInvalid},
        {"ui.meetingSpeakers.cancel", speakersInvalid},
        {"ui.meetingSpeakers.update", speakersInvalid},
        {"ui.meetingSpeakers.assign", speakersInvalid},
        {"ui.meetingSpeakers.names", speakersInvalid},
        {"ui.meetingSpeakers.rename", speakersInvalid},
        {"ui.meetingSpeakers.correct", speakersInvalid},
        {"ui.meetings.reconcileTranscript",
         "Transcript reconciliation could not finish. Your original audio and transcript are unchanged. Reload the "
         "meeting and try again."},
    };
    std::vector<std::string> names;
    for (const auto& entry : UISavedAudioMethods::entries(*rig.gateway)) names.push_back(entry.name);
    // Fatal on purpose: the loop below indexes names by the number of cases and would read past
    // the end if there were fewer names.
    ASSERT_EQ(names.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(names[i], cases[i].method);
        EXPECT_EQ(rig.failure(cases[i].method, extra), cases[i].message) << cases[i].method;
    }
    // The shape is checked before anything is sent, so twenty-one refusals leave no recorded call.
    EXPECT_TRUE(rig.calls().empty());

    // The lease is not held once a call has failed.
    rig.setRoot(std::nullopt);
    // With the root gone, well-formed params get past the shape check and meet the closed library,
    // which has a text of its own in these two families.
    EXPECT_EQ(rig.failure("ui.meetingSpeakers.get", meeting()), "The meeting library is closed.");
    EXPECT_EQ(rig.failure("ui.meetings.reconcileTranscript", meeting()),
              "Transcript reconciliation is already running or the library is closing. Wait and try again.");
    // There is no EXPECT here: the check is that the library kind can still be acquired after the
    // two failed calls.
    auto library = rig.work->acquire(AudioWork::Kind::library);
    library.release();
}

TEST(UISavedAudioPlayback, SendsTheChoiceAndChecksTracks) {
    Rig rig;
    rig.on("playback.get", [](const JSValue& params) {
        // An empty track list is enough for the answer to be accepted; what counts is that tracks
        // is there, as the last check of this test shows.
        return JSValue(JSObject{{"meetingId", *params["meetingId"]}, {"tracks", JSValue::Array{}}});
    });
    // Playback names another store than kBackground does and sends no cache directory, so the two
    // fragments cannot be swapped.
    const std::string window = R"("store":"00000000-0000-4000-8000-00000000000a","root":"/library/one")";
    // A transcriptRevisionId is tolerated in the request but not passed on, as the expected call
    // below has no such member.
    JSValue request = wrapped(JSObject{{"meetingId", JSValue(kMeeting)},
                                       {"opusContainer", JSValue("caf")},
                                       {"transcriptRevisionId", JSValue("ignored")}});
    rig.call("ui.playback.get", request);
    EXPECT_EQ(rig.calls().back(),
              "playback.get {" + window + R"(,"meetingId":")" + kMeeting + R"(","opusContainer":"caf"})");

    // An empty optional means that there is no choice to report, and the call then carries no
    // cleanup member at all rather than a null one.
    rig.gateway->setCleanupChoice([](const std::string&, const std::string&, const JSValue*) {
        return std::optional<MeetingAudioCleanupChoice>();
    });
    rig.call("ui.playback.get", meeting());
    EXPECT_EQ(rig.calls().back(), "playback.get {" + window + R"(,"meetingId":")" + kMeeting + R"("})");

    // The version pointer is null when the request names no audio version, so one callback yields
    // both shapes checked below. The root is returned as the completed id to show which root the
    // gateway passed in: it comes out as "id":"/library/one".
    rig.gateway->setCleanupChoice([](const std::string& root, const std::string&, const JSValue* version) {
        MeetingAudioCleanupChoice choice;
        choice.warning = MeetingAudioCleanupChoice::Warning::fallback;
        if (version != nullptr) choice.completed = MeetingAudioCleanupChoice::Completed(root, 42, true);
        return std::optional<MeetingAudioCleanupChoice>(choice);
    });
    rig.call("ui.playback.get", meeting());
    EXPECT_EQ(rig.calls().back(),
              "playback.get {" + window + R"(,"meetingId":")" + kMeeting + R"(","cleanup":{"warning":"fallback"}})");
    // Version 7 makes the pointer non-null, so the cleanup member now holds the completed part
    // beside the warning that the call before already had.
    rig.call("ui.playback.get", wrapped(JSObject{{"meetingId", JSValue(kMeeting)}, {"audioVersionId", JSValue(7)}}));
    EXPECT_EQ(
        rig.calls().back(),
        "playback.get {" + window + R"(,"meetingId":")" + kMeeting +
            R"(","audioVersionId":7,"cleanup":{"warning":"fallback","completed":{"id":"/library/one","bytes":42,"selected":true}}})");

    // "caf" went through above, whereas "mp4" is refused with the family's sentence.
    EXPECT_EQ(rig.failure("ui.playback.get",
                          wrapped(JSObject{{"meetingId", JSValue(kMeeting)}, {"opusContainer", JSValue("mp4")}})),
              kPlaybackFailed);
    // Same answer as before without tracks, which turns a playback that worked into a failure.
    rig.on("playback.get", [](const JSValue& params) {
        return JSValue(JSObject{{"meetingId", *params["meetingId"]}});
    });
    EXPECT_EQ(rig.failure("ui.playback.get", meeting()), kPlaybackFailed);
}

// A playback refused for a recovered meeting its library cannot save yet
// says why, as the meeting's read does; any other refusal keeps the
// family's one sentence, also where the read cannot be had.
TEST(UISavedAudioPlayback, ARecoveredMeetingWaitingToBeSavedSaysWhyItDoesNotPlayYet) {
    using Waiting = RecordingRecovery::Waiting;
    // Builds a library.get script that answers with the given message. The inner lambda captures
    // the message by value because it outlives this call.
    const auto told = [](std::string message) {
        return [message](const JSValue&) -> JSValue {
            return JSValue::obj({{"detail", JSValue::obj({{"transcriptMessage", JSValue(message)}})}});
        };
    };
    // Made a std::string so that the rows can join text before and after it.
    const std::string waitingNote(RecordingRecovery::waitingNote(Waiting::fullDisk));
    struct Case {
        const char* name;
        std::function<JSValue(const JSValue&)> read;
        std::string refusal;
    };
    // The reason is recognised by how the message begins: the full-disk note followed by more text
    // still counts, while the same note after "Earlier. " does not. Rows that are not recognised,
    // including a failed or empty read, fall back to the generic text.
    const std::vector<Case> cases = {
        {"a full disk", told(waitingNote + " This transcript was rebuilt."),
         UISavedAudioMethods::waitingPlayback(Waiting::fullDisk)},
        {"a disk's fault", told(std::string(RecordingRecovery::waitingNote(Waiting::diskFault))),
         UISavedAudioMethods::waitingPlayback(Waiting::diskFault)},
        {"a file in the way", told(std::string(RecordingRecovery::waitingNote(Waiting::fileInTheWay))),
         UISavedAudioMethods::waitingPlayback(Waiting::fileInTheWay)},
        {"the sentence elsewhere than first", told("Earlier. " + waitingNote), kPlaybackFailed},
        {"another message", told("The recording was interrupted."), kPlaybackFailed},
        {"a read that fails", [](const JSValue&) -> JSValue { throw CoreRPCFailure("Unreadable.", -32000); },
         kPlaybackFailed},
        {"a read without a detail", [](const JSValue&) { return JSValue(JSObject()); }, kPlaybackFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each row, so that the last recorded call below belongs to this row and
        // not to an earlier one.
        Rig rig;
        // Playback is refused the same way in every row, so the difference in the outcome comes
        // from the library read alone.
        rig.on("playback.get", [](const JSValue&) -> JSValue {
            throw CoreRPCFailure("Audio playback is available after a valid recording has stopped.", -32000);
        });
        rig.on("library.get", c.read);
        EXPECT_EQ(rig.failure("ui.playback.get", meeting()), c.refusal);
        // The read follows the refusal and is therefore the last call. It is sent with the root
        // and meeting id alone, without a store.
        EXPECT_EQ(rig.calls().back(),
                  R"(library.get {"root":"/library/one","meetingId":")" + std::string(kMeeting) + "\"}");
    }
    // A playback that plays asks nothing more.
    Rig rig;
    rig.on("playback.get", [](const JSValue& params) {
        return JSValue(JSObject{{"meetingId", *params["meetingId"]}, {"tracks", JSValue::Array{}}});
    });
    rig.call("ui.playback.get", meeting());
    // Had the gateway read the library after a playback that worked, library.get would be the last
    // call here.
    EXPECT_TRUE(rig.calls().back().starts_with("playback.get "));
}

// A library opened with its root alone has no audio stores to serve from:
// playback and cleanup say so instead of their generic failure, and with no
// library open they keep that failure.
TEST(UISavedAudioRoad, PlaybackAndCleanupWithoutAudioStoresSaySo) {
    const std::string storesClosed =
        "The meeting audio store is not open. Reopen the library with its audio stores and try again.";
    struct Case {
        const char* method;
        JSValue params;
        std::string closedLibrary;
    };
    // Each row needs params that pass the shape check; otherwise the refusal would give the
    // generic text in the first loop as well.
    const std::vector<Case> cases = {
        {"ui.playback.get", meeting(), kPlaybackFailed},
        {"ui.audioCleanup.getSettings", JSValue(nullptr), kCleanupFailed},
        {"ui.audioCleanup.setEnabled", wrapped(JSValue(true)), kCleanupFailed},
        {"ui.audioCleanup.get", meeting(), kCleanupFailed},
        {"ui.audioCleanup.run", meeting(), kCleanupFailed},
        {"ui.audioCleanup.cancel", meeting(), kCleanupFailed},
    };
    // The base rig is used here because Rig would open the audio stores.
    GatewayCalleeRig rig(callees());
    for (const auto& c : cases) EXPECT_EQ(rig.failure(c.method, c.params), storesClosed) << c.method;
    // The order of the two loops matters: the first needs the library open without stores, and
    // this closes it for the second.
    rig.setRoot(std::nullopt);
    for (const auto& c : cases) EXPECT_EQ(rig.failure(c.method, c.params), c.closedLibrary) << c.method;
    EXPECT_TRUE(rig.calls().empty());
}

TEST(UISavedAudioReconcile, SendsTheRequestAndTrimsTheDetail) {
    Rig rig;
    rig.on("transcription.reconcile", [](const JSValue&) {
        // The detail carries a transcriptDocument which the window must not get back; the answer
        // below has id and title alone, lifted out of the wrapper.
        return JSValue(JSObject{
            {"detail",
             JSObject{{"id", JSValue(kMeeting)}, {"transcriptDocument", JSObject()}, {"title", JSValue("T")}}}});
    });
    // An empty object is accepted, and its absent request is sent on as an explicit null.
    EXPECT_EQ(rig.call("ui.meetings.reconcileTranscript", JSValue(JSObject())).compact(),
              R"({"id":")" + kMeeting + R"(","title":"T"})");
    EXPECT_EQ(rig.calls().back(), "transcription.reconcile {" + kBackground + R"(,"request":null})");
    // Here the core's own message does reach the window, cut to its first 1000 characters: 1200 go
    // in and 1000 come out.
    rig.on("transcription.reconcile",
           [](const JSValue&) -> JSValue { throw CoreRPCFailure(std::string(1200, 'r'), -32000); });
    EXPECT_EQ(rig.failure("ui.meetings.reconcileTranscript", meeting()), std::string(1000, 'r'));
}

// The smallest job answer begin accepts. Its two ids can be changed to give an answer for another
// meeting or one with a malformed job id.
JSValue reprocessingSnapshot(const std::string& meetingId = kMeeting, const std::string& jobId = kJob) {
    return JSObject{{"jobId", JSValue(jobId)}, {"meetingId", JSValue(meetingId)}, {"phase", JSValue("queued")}};
}

TEST(UISavedAudioReprocessing, BeginsObservesAndCancels) {
    Rig rig;
    rig.on("transcription.reprocess.begin", [](const JSValue&) { return reprocessingSnapshot(); });
    // Stands in for the saved transcript. Its locale is used when the request names none, and its
    // lower-case region shows that this path normalises too.
    rig.on("library.get", [](const JSValue&) {
        return JSValue(JSObject{{"detail", JSObject{{"transcript", JSObject{{"locale", JSValue("de-de")}}}}}});
    });
    const std::string store = R"("store":"00000000-0000-4000-8000-00000000000c","root":"/library/one")";
    // Language and region are brought to their usual case: "EN-us" is sent as "en-US".
    rig.call("ui.reprocessing.begin",
             wrapped(JSObject{{"meetingId", JSValue(kMeeting)}, {"locale", JSValue("EN-us")}}));
    EXPECT_EQ(rig.calls().back(), "transcription.reprocess.begin {" + store + R"(,"meetingId":")" + kMeeting +
                                      R"(","locale":"en-US","observable":true})");
    rig.call("ui.reprocessing.begin", meeting());
    // The library is read for the locale before the job is begun, so begin is still the last call
    // recorded.
    EXPECT_EQ(rig.methods().back(), "transcription.reprocess.begin");
    EXPECT_NE(rig.calls().back().find(R"("locale":"de-DE")"), std::string::npos) << rig.calls().back();
    // With neither a requested locale nor a transcript to take one from, the job falls back to
    // en-US.
    rig.on("library.get", [](const JSValue&) { return JSValue(JSObject{{"detail", JSObject()}}); });
    rig.call("ui.reprocessing.begin", meeting());
    EXPECT_NE(rig.calls().back().find(R"("locale":"en-US")"), std::string::npos);
    // Three begins answered with the same job id, and the set holds it once.
    EXPECT_EQ(rig.jobs().reprocessing, std::set<std::string>{kJob});

    rig.setRoot(std::nullopt);
    // The library is closed here, yet the text is about the language: a locale of 65 characters is
    // refused before the library is looked at. The next call, with no such error, gets the closed
    // text.
    EXPECT_EQ(rig.failure("ui.reprocessing.begin", wrapped(JSObject{{"meetingId", JSValue(kMeeting)},
                                                                    {"locale", JSValue(std::string(65, 'e'))}})),
              "Choose a valid transcription language.");
    EXPECT_EQ(rig.failure("ui.reprocessing.begin", meeting()),
              "Transcript reprocessing is closed. Reopen the meeting and try again.");
    rig.on("transcription.reprocess.cancel", [](const JSValue&) { return JSValue(JSObject()); });
    // Cancelling needs no open library: it goes out with the job id and a reason but no store or
    // root, so a job can still be stopped after closing.
    EXPECT_TRUE(rig.call("ui.reprocessing.cancel", wrapped(JSObject{{"jobId", JSValue(kJob)}})).isNull());
    EXPECT_EQ(rig.calls().back(), R"(transcription.reprocess.cancel {"jobId":")" + kJob + R"(","reason":"user"})");
    // Reopened because the remaining checks concern params and answers, which a closed library
    // would hide behind its own text.
    rig.setRoot(std::string("/library/one"));

    EXPECT_EQ(rig.failure("ui.reprocessing.begin",
                          wrapped(JSObject{{"meetingId", JSValue(kMeeting)}, {"audioVersionId", JSValue("a")}})),
              "Invalid transcript reprocessing request.");
    // A malformed id has a text of its own, apart from the one for a request of the wrong shape.
    EXPECT_EQ(rig.failure("ui.reprocessing.observe", wrapped(JSObject{{"meetingId", JSValue("m1")}})),
              "Invalid transcript reprocessing identifier.");
    // The answer must be for the meeting that was asked for and its job id must be a UUID; "job-1"
    // fails the second rule.
    for (const JSValue& answer : {reprocessingSnapshot(kOther), reprocessingSnapshot(kMeeting, "job-1")}) {
        rig.on("transcription.reprocess.begin", [answer](const JSValue&) { return answer; });
        EXPECT_EQ(rig.failure("ui.reprocessing.begin", meeting()), "Transcript reprocessing could not start.");
    }

    // A snapshot that is present and null means that there is no job, and the window gets null. An
    // answer without the key, as scripted next, is a failure instead.
    rig.on("transcription.reprocess.observe", [](const JSValue&) {
        return JSValue(JSObject{{"snapshot", JSValue(nullptr)}});
    });
    EXPECT_TRUE(rig.call("ui.reprocessing.observe", meeting()).isNull());
    rig.on("transcription.reprocess.observe", [](const JSValue&) { return JSValue(JSObject()); });
    EXPECT_EQ(rig.failure("ui.reprocessing.observe", meeting()),
              "Transcript reprocessing status is unavailable. Try again in a moment.");
}

TEST(UISavedAudioJobs, NeverRecordsAnEndedJobAndKeepsTheLast32) {
    Rig rig;
    const std::string early = "7b1c2a9e-8b7d-4e21-9c3a-0d5e6f7a8b9c";
    // The job ends (its notification is relayed) before its begin records it.
    rig.on("transcription.reprocess.begin", [&rig, early](const JSValue&) {
        // Runs inside the begin callee, so the end is heard while the gateway is still waiting for
        // the answer that carries the job id.
        UISavedAudioMethods::heard(*rig.gateway, "transcription.reprocess.ended",
                                   JSObject{{"snapshot", JSObject{{"jobId", JSValue(early)}}}});
        return reprocessingSnapshot(kMeeting, early);
    });
    // The locale is given so that begin does not have to read the library, which this rig has no
    // script for.
    EXPECT_EQ(rig.failure("ui.reprocessing.begin",
                          wrapped(JSObject{{"meetingId", JSValue(kMeeting)}, {"locale", JSValue("en-US")}})),
              "");
    // The id was already in the ended list when begin got its answer, so it is not recorded;
    // otherwise it would stay in the set, as its ended notification has already passed.
    EXPECT_TRUE(rig.jobs().reprocessing.empty());
    rig.on("speakers.job.start", [&rig, early](const JSValue&) {
        // Speaker endings carry the job id at the top level, reprocessing endings inside a
        // snapshot; heard() has to read both shapes.
        UISavedAudioMethods::heard(*rig.gateway, "speakers.ended", JSObject{{"jobId", JSValue(early)}});
        return JSValue(JSObject{{"jobId", JSValue(early)}, {"meetingId", JSValue(kMeeting)}});
    });
    EXPECT_EQ(rig.call("ui.meetingSpeakers.start", meeting()).compact(),
              R"({"jobId":")" + early + R"(","meetingId":")" + kMeeting + "\"}");
    EXPECT_TRUE(rig.jobs().speakers.empty());

    // Sends j0 to j32, 33 ids on top of the one that ended earlier. Keeping the last 32 drops the
    // earlier id and j0, which leaves j1 at the front and j32 at the back.
    for (int i = 0; i < 33; ++i)
        EXPECT_TRUE(UISavedAudioMethods::heard(*rig.gateway, "speakers.ended",
                                               JSObject{{"jobId", JSValue("j" + std::to_string(i))}}));
    const auto ended = rig.jobs().ended;
    // Fatal, since front() and back() on an empty list would be undefined.
    ASSERT_EQ(ended.size(), 32u);
    EXPECT_EQ(ended.front(), "j1");
    EXPECT_EQ(ended.back(), "j32");
    // The result tells whether the notification was one that ends a job; a mere change is not.
    EXPECT_FALSE(UISavedAudioMethods::heard(*rig.gateway, "speakers.changed", JSObject()));
}

TEST(UISavedAudioRelay, RelaysCleanupOfTheOpenRootBeforeItsSource) {
    // The output writes to a real descriptor, and nothing reads until all is written, so the text
    // has to stay small enough for the pipe's buffer.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    {
        // The inner scope destroys the rig and then the output before their descriptor is closed.
        // The write end must be closed before reading, or the read loop would wait for more
        // instead of seeing the end.
        CoreOutput output(pipeEnds[1]);
        Rig rig(&output);
        const auto changed = [](const char* root) {
            return JSValue(
                JSObject{{"root", JSValue(root)},
                         {"snapshot", JSObject{{"meetingId", JSValue(kMeeting)}, {"status", JSValue("running")}}}});
        };
        // Four notifications go out, and just the third is relayed: the first is for another root,
        // the second has no snapshot, and the fourth comes after the library was closed.
        output.send("cleanup.changed", changed("/library/two"));
        output.send("cleanup.changed", JSValue(JSObject{{"root", JSValue("/library/one")}}));
        output.send("cleanup.changed", changed("/library/one"));
        rig.setRoot(std::nullopt);
        output.send("cleanup.changed", changed("/library/one"));
    }
    ::close(pipeEnds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeEnds[0]);
    std::vector<std::string> methods;
    // Collects the method names in order of appearance. The searched text is 10 characters long,
    // so the name starts at at + 10 and runs to the next quote; stepping by 10 moves past this
    // match.
    for (std::size_t at = 0; (at = text.find("\"method\":\"", at)) != std::string::npos; at += 10)
        methods.push_back(text.substr(at + 10, text.find('"', at + 10) - at - 10));
    // The relayed message stands third, directly before the source it was made from, which shows
    // that the relay runs ahead of the write of the original. All four originals still go out.
    EXPECT_EQ(methods, (std::vector<std::string>{"cleanup.changed", "cleanup.changed", "ui.audioCleanup.changed",
                                                 "cleanup.changed", "cleanup.changed"}));
    // The relayed params keep the snapshot and drop the root.
    EXPECT_NE(text.find(R"("method":"ui.audioCleanup.changed","params":{"snapshot":{"meetingId":")" + kMeeting +
                        R"(","status":"running"}})"),
              std::string::npos)
        << text;
}

// The least a speaker state needs to be accepted: the meeting id asked for and an array of
// attempts, which may be empty.
JSValue speakerState(const std::string& meetingId = kMeeting) {
    return JSObject{{"state", JSObject{{"meetingId", JSValue(meetingId)}, {"attempts", JSValue::Array{}}}}};
}

TEST(UISavedAudioSpeakers, ChecksRequestsAndAnswers) {
    Rig rig;
    const std::string fallback =
        R"({"status":"runtime-required","reason":"Local speaker analysis is unavailable. Check the installed FluidAudio runtime and models."})";
    struct Readiness {
        JSValue answer;
        std::string shown;
    };
    // A bad readiness answer is replaced by the fallback rather than reported as a failure.
    // Refused are an unknown status, a reason with a line break and a blank reason; a good reason
    // keeps its outer spaces, and extra keys are dropped.
    const std::vector<Readiness> readiness = {
        {JSObject{{"status", JSValue("unsupported")}, {"reason", JSValue("No.")}}, fallback},
        {JSObject{{"status", JSValue("ready")}, {"reason", JSValue(" Ready. ")}, {"more", JSValue(1)}},
         R"({"status":"ready","reason":" Ready. "})"},
        {JSObject{{"status", JSValue("ready")}, {"reason", JSValue("Two\nlines")}}, fallback},
        {JSObject{{"status", JSValue("ready")}, {"reason", JSValue("  ")}}, fallback},
    };
    for (const auto& r : readiness) {
        rig.on("speakers.readiness", [answer = r.answer](const JSValue&) { return answer; });
        EXPECT_EQ(rig.call("ui.meetingSpeakers.readiness").compact(), r.shown);
    }
    // Readiness takes no request, so even an empty one is refused.
    EXPECT_EQ(rig.failure("ui.meetingSpeakers.readiness", wrapped(JSObject())), "Invalid speaker analysis request.");

    EXPECT_EQ(rig.failure("ui.meetingSpeakers.get",
                          wrapped(JSObject{{"meetingId", JSValue(kMeeting)}, {"attemptId", JSValue("a")}})),
              "Invalid speaker analysis request.");
    struct StateCase {
        const char* name;
        GatewayCalleeRig::Answer answer;
        std::string message;
    };
    // The good state stands last because the check after the loop reads the last recorded call.
    // The long message shows the limit for this family: 600 characters thrown, 512 shown.
    const std::vector<StateCase> states = {
        {"another meeting", [](const JSValue&) { return speakerState(kOther); }, kSpeakersFailed},
        {"no attempts",
         [](const JSValue&) {
             return JSValue(JSObject{{"state", JSObject{{"meetingId", JSValue(kMeeting)}}}});
         },
         kSpeakersFailed},
        {"attempts as an object",
         [](const JSValue&) {
             return JSValue(JSObject{{"state", JSObject{{"meetingId", JSValue(kMeeting)}, {"attempts", JSObject()}}}});
         },
         kSpeakersFailed},
        {"a long sentence", [](const JSValue&) -> JSValue { throw CoreRPCFailure(std::string(600, 'x'), -32000); },
         std::string(512, 'x')},
        {"the state", [](const JSValue&) { return speakerState(); }, ""},
    };
    for (const auto& s : states) {
        rig.on("speakers.state", s.answer);
        EXPECT_EQ(rig.failure("ui.meetingSpeakers.get", meeting()), s.message) << s.name;
    }
    EXPECT_EQ(rig.calls().back(),
              "speakers.state {" + kBackground + R"(,"request":{"meetingId":")" + kMeeting + "\"}}");

    rig.on("speakers.job.start", [](const JSValue&) {
        // The job id is good but the meeting is not the one asked for, so the start fails.
        return JSValue(JSObject{{"jobId", JSValue(kJob)}, {"meetingId", JSValue(kOther)}});
    });
    EXPECT_EQ(rig.failure("ui.meetingSpeakers.start", meeting()), kSpeakersFailed);
    rig.on("speakers.job.start", [](const JSValue&) {
        return JSValue(JSObject{{"jobId", JSValue(kJob)}, {"meetingId", JSValue(kMeeting)}});
    });
    rig.call("ui.meetingSpeakers.start", meeting());
    // The set holds the job from the accepted start alone; the refused answer before it named the
    // same id, so this does not tell the two apart.
    EXPECT_EQ(rig.jobs().speakers, std::set<std::string>{kJob});
    // A failed cancel must leave the job recorded, as it may still be running; the id is removed
    // once the core has accepted the cancel.
    rig.on("speakers.job.cancel", [](const JSValue&) -> JSValue { throw CoreRPCFailure("Not now.", -32000); });
    EXPECT_EQ(rig.failure("ui.meetingSpeakers.cancel", wrapped(JSObject{{"jobId", JSValue(kJob)}})), "Not now.");
    EXPECT_EQ(rig.jobs().speakers, std::set<std::string>{kJob});
    rig.on("speakers.job.cancel", [](const JSValue&) { return JSValue(JSObject()); });
    EXPECT_TRUE(rig.call("ui.meetingSpeakers.cancel", wrapped(JSObject{{"jobId", JSValue(kJob)}})).isNull());
    EXPECT_TRUE(rig.jobs().speakers.empty());

    // A finish request names a job and no meeting, so there is no requested meeting id to hold the
    // answer against, unlike in get and start.
    rig.on("speakers.job.finish", [](const JSValue&) { return speakerState(kOther); });
    EXPECT_EQ(rig.failure("ui.meetingSpeakers.finish", wrapped(JSObject{{"jobId", JSValue(kJob)}})), "");
    rig.setRoot(std::nullopt);
    // Readiness is not tied to a meeting, but it still needs an open library.
    EXPECT_EQ(rig.failure("ui.meetingSpeakers.readiness"), "The meeting library is closed.");
}

using namespace speaker_fixtures;

const std::string kAttempt = speakerUUID(11);
const std::string kRevision = speakerUUID(201);

// A speaker state that gives a panel for the fixture transcript.
JSValue namesState(double labelVersion = 2) {
    // The suggestion and the single attempt are the same one, so requests that use kAttempt
    // address the current analysis. The default label version of 2 matches the expected version in
    // the rename and correct requests.
    return JSObject{{"state", JSObject{{"meetingId", JSValue(fixtureMeetingId)},
                                       {"suggestion", attempt(kAttempt)},
                                       {"labelVersion", JSValue(labelVersion)},
                                       {"attempts", JSValue::Array{attempt(kAttempt)}},
                                       {"speakers", JSValue::Array{}}}}};
}

// Adds the extra members after the two that names, rename and correct requests share, then wraps
// the result.
JSValue namesRequest(JSObject extra = {}) {
    JSObject request{{"meetingId", JSValue(fixtureMeetingId)}, {"transcriptSha256", JSValue(fixtureTranscript)}};
    for (const auto& [key, value] : extra.entries()) request.set(key, value);
    return wrapped(JSValue(std::move(request)));
}

// The version is a JSValue and not a number type so that a test can send values such as 1.5 or -1.
JSValue renameRequest(const std::string& name, JSValue version = JSValue(2), const std::string& attemptId = kAttempt) {
    return namesRequest(JSObject{{"attemptId", JSValue(attemptId)},
                                 {"speakerId", JSValue("spk-1")},
                                 {"name", JSValue(name)},
                                 {"expectedLabelVersion", std::move(version)}});
}

// Always names spk-2, also with reset set, which lets a test see that a reset sends a null speaker
// instead.
JSValue correctRequest(JSValue::Array passages, bool reset = false) {
    return namesRequest(JSObject{{"attemptId", JSValue(kAttempt)},
                                 {"expectedLabelVersion", JSValue(2)},
                                 {"passages", JSValue(std::move(passages))},
                                 {"speakerId", JSValue("spk-2")},
                                 {"reset", JSValue(reset)}});
}

JSValue passageRef(const char* segmentId, const char* source = "microphone") {
    return JSObject{{"source", JSValue(source)}, {"segmentId", JSValue(segmentId)}};
}

TEST(UISavedAudioSpeakerNames, NamesRenamesAndCorrects) {
    Rig rig;
    rig.on("speakers.state", [](const JSValue&) { return namesState(); });
    // Answers with the next label version, as a saved rename raises it from 2 to 3.
    rig.on("speakers.update", [](const JSValue&) { return namesState(3); });
    const JSValue panel = rig.call("ui.meetingSpeakers.names", namesRequest());
    EXPECT_EQ(*panel["names"]->object()->get("attemptId")->string(), kAttempt);
    // Checks the whole panel against the schema, which covers the fields that are not compared one
    // by one here.
    EXPECT_TRUE(rig.gateway->schemas.accepts(JSONValue::from(panel), "MeetingSpeakerNamesAnswer")) << panel.compact();
    // Asking for a revision that the state does not offer a panel for is no failure; the answer
    // says so with null names.
    EXPECT_EQ(rig.call("ui.meetingSpeakers.names", namesRequest(JSObject{{"transcriptRevisionId", JSValue(kRevision)}}))
                  .compact(),
              R"({"names":null})");

    // Blanks are trimmed before the length is measured, so three spaces count as an empty name. 80
    // characters is the longest name let through and 81 is refused.
    EXPECT_EQ(rig.failure("ui.meetingSpeakers.rename", renameRequest("   ")),
              "Use a speaker name of 1 to 80 characters without line breaks or control characters.");
    EXPECT_EQ(rig.failure("ui.meetingSpeakers.rename", renameRequest(std::string(81, 'n'))),
              "Use a speaker name of 1 to 80 characters without line breaks or control characters.");
    EXPECT_EQ(rig.failure("ui.meetingSpeakers.rename", renameRequest(std::string(80, 'n'))), "");
    // The trimmed name is sent as "label", and the transcript hash of the window's request is not
    // passed on.
    rig.call("ui.meetingSpeakers.rename", renameRequest(" Ana "));
    EXPECT_EQ(rig.calls().back(), "speakers.update {" + kBackground + R"(,"request":{"meetingId":")" +
                                      fixtureMeetingId + R"(","attemptId":")" + kAttempt +
                                      R"(","speakerId":"spk-1","label":"Ana","expectedLabelVersion":2}})");

    const std::size_t before = rig.calls().size();
    // The attempt in the request is not the one the state now suggests, so the rename is refused
    // instead of naming a speaker of another analysis.
    EXPECT_EQ(rig.failure("ui.meetingSpeakers.rename", renameRequest("Ana", JSValue(2), speakerUUID(12))),
              "The speaker analysis changed. Close Rename and open it again to name a speaker of the new analysis.");
    for (const JSValue& version : {JSValue(1.5), JSValue(-1)})
        EXPECT_EQ(rig.failure("ui.meetingSpeakers.rename", renameRequest("Ana", version)),
                  "Invalid speaker analysis request.");
    // The three refusals above add three calls, the last of them a state read, which fits one read
    // of the state for each and no update.
    EXPECT_EQ(rig.methods().size(), before + 3);
    EXPECT_EQ(rig.methods().back(), "speakers.state");

    // A new rig, so that its record starts empty and the exact counts below hold.
    Rig correct;
    int assigned = 0;
    correct.on("speakers.assign", [&assigned](const JSValue&) {
        ++assigned;
        // The second assignment fails, to show what becomes of the passages after it.
        if (assigned == 2) throw CoreRPCFailure("The labels changed.", -32000);
        // The first answer carries version 2 + 1 = 3, distinct from the requested 2, so the next
        // call shows which of the two it uses.
        return namesState(2 + assigned);
    });
    // These are 201 copies of one passage, which would shrink to a single one if repeats were
    // dropped first; the refusal shows that the limit applies to the list as it was sent.
    JSValue::Array tooMany(201, passageRef("s1"));
    EXPECT_EQ(correct.failure("ui.meetingSpeakers.correct", correctRequest(tooMany)),
              "Invalid speaker analysis request.");
    // The source must be one of the known names; "system-audio" is accepted further down, this one
    // is not.
    EXPECT_EQ(correct.failure("ui.meetingSpeakers.correct", correctRequest({passageRef("s1", "computer-audio")})),
              "Invalid speaker analysis request.");
    // Both refusals come before any assignment is sent, so a bad list changes no label.
    EXPECT_TRUE(correct.calls().empty());
    // Passages are assigned one call at a time and in order. The failure at the second ends the
    // run, so two calls are recorded and s3 is not sent.
    EXPECT_EQ(correct.failure("ui.meetingSpeakers.correct",
                              correctRequest({passageRef("s1"), passageRef("s2"), passageRef("s3")}, true)),
              "The labels changed.");
    ASSERT_EQ(correct.calls().size(), 2u);
    // The request named spk-2, but with reset set the speaker goes out as null.
    EXPECT_EQ(
        correct.calls()[0],
        "speakers.assign {" + kBackground + R"(,"request":{"meetingId":")" + fixtureMeetingId +
            R"(","transcriptSha256":")" + fixtureTranscript + R"(","attemptId":")" + kAttempt +
            R"(","source":"microphone","segmentId":"s1","speakerId":null,"expectedLabelVersion":2,"reset":true}})");
    // The second assignment names the version the first one answered.
    EXPECT_NE(correct.calls()[1].find(R"("segmentId":"s2","speakerId":null,"expectedLabelVersion":3,"reset":true)"),
              std::string::npos)
        << correct.calls()[1];

    Rig twice;
    // Answers with the same version throughout, as this rig is about which passages are sent.
    twice.on("speakers.assign", [](const JSValue&) { return namesState(); });
    // A passage is identified by source and segment together: the repeated microphone s1 is
    // dropped, while s1 of the system audio stays, so three passages make two calls.
    const JSValue answer =
        twice.call("ui.meetingSpeakers.correct",
                   correctRequest({passageRef("s1"), passageRef("s1"), passageRef("s1", "system-audio")}));
    EXPECT_EQ(twice.calls().size(), 2u);
    EXPECT_NE(twice.calls()[0].find(R"("speakerId":"spk-2")"), std::string::npos);
    EXPECT_TRUE(answer["names"]->object() != nullptr);
}

}  // namespace
}  // namespace saved_audio_tests
}  // namespace orvane
