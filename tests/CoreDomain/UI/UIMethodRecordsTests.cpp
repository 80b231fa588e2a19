// The records of the requests the gateway checks by hand, before it calls on
// anything, held to those checks (UIMethodRecordsCheck.hpp).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "CoreDomain/Briefs/BriefProviderPort.hpp"
#include "CoreDomain/Briefs/MeetingBriefJobsHandler.hpp"
#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/TempFiles.hpp"
#include "CoreDomain/UI/GatewayCalleeRig.hpp"
#include "CoreDomain/UI/UIMethodRecordsCheck.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {
namespace method_records_tests {
namespace {

using testing::GatewayCalleeRig;

// The one job id `speakers.job.start` answers with. Each call gets a rig of its own, so the same
// id never meets itself within a queue.
const std::string kJob = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";

// The callees whose answers reach the renderer answer the shapes the gateway
// passes on; every other callee fails, which the gateway answers with its
// family's failure, never with its refusal of the request.
struct Rig : GatewayCalleeRig {
    // The names handed to the base are the same five that get an answer through `on` below, so a
    // callee added to one list belongs in the other as well.
    Rig()
        : GatewayCalleeRig(
              {"cleanup.state", "cleanup.process", "cleanup.stop", "speakers.job.start", "analysisJobs.suggestTitle"}) {
        openAudio();
        // Echoes the meeting id it was asked about, so the snapshot belongs to the requested
        // meeting. The member is dereferenced unchecked: the params must carry `meetingId` at
        // their top level.
        const auto snapshot = [](const JSValue& params) {
            return JSValue::obj(
                {{"snapshot", JSValue::obj({{"meetingId", *params["meetingId"]}, {"status", JSValue("completed")}})}});
        };
        for (const char* name : {"cleanup.state", "cleanup.process", "cleanup.stop"}) on(name, snapshot);
        // Here the meeting id sits one level deeper than in the cleanup calls, inside `request`,
        // and both steps down are dereferenced unchecked.
        on("speakers.job.start", [](const JSValue& params) {
            return JSValue::obj({{"jobId", JSValue(kJob)}, {"meetingId", *(*params["request"])["meetingId"]}});
        });
        // Answers a result that has a status and no title, whatever the params hold.
        on("analysisJobs.suggestTitle", [](const JSValue&) {
            return JSValue::obj({{"result", JSValue::obj({{"status", JSValue("unavailable")}})}});
        });
    }
};

// Sends each record's examples through a gateway with scripted callees. An accepted example may
// still fail with a family's failure; what counts is that the message differs from the one for a
// malformed request.
TEST(UIMethodRecords, RequestsTheGatewayChecksItselfAgreeWithTheirRecords) {
    // Each name needs at least one row in `UIMethodRecords`; a name without one fails at the end
    // of `holdRecords` with "no row".
    const std::set<std::string> methods{
        "ui.meetings.suggestTitle",   "ui.audioCleanup.get",       "ui.audioCleanup.run",
        "ui.audioCleanup.cancel",     "ui.meetingSpeakers.get",    "ui.meetingSpeakers.start",
        "ui.meetingSpeakers.finish",  "ui.meetingSpeakers.cancel", "ui.meetingSpeakers.update",
        "ui.meetingSpeakers.assign",  "ui.meetingAssistant.get",   "ui.meetingAssistant.listOccurrences",
        "ui.meetingAssistant.mutate", "ui.meetingAssistant.save",
    };
    // Lends only its schemas and is never called, so it can outlive the short-lived rigs the calls
    // are made on.
    const Rig schemas;
    method_records_check::holdRecords(methods, schemas.gateway->schemas,
                                      [](const std::string& method, const JSValue& params, JSValue& answer) {
                                          // Each call on its own gateway: a started job stays out of the next.
                                          Rig rig;
                                          try {
                                              // `answer` is written only when the call returns.
                                              // After a failure it still holds the value of an
                                              // earlier call, which is why `holdRecords` reads it
                                              // only for an empty message.
                                              answer = rig.call(method, params);
                                          } catch (const CoreRPCFailure& failure) {
                                              return failure.message();
                                          }
                                          // The empty string stands for success, so a failure with
                                          // an empty message would be taken for an answer.
                                          // Exceptions other than `CoreRPCFailure` are not caught
                                          // here and end the test.
                                          return std::string();
                                      });
}

// No provider can write a brief here: a job the queue starts fails at once,
// as it does on a machine without one.
class NoBriefProviders final : public BriefProviderPort {
public:
    JSValue status(const std::string&, const std::shared_ptr<GenerationCancellation>&) override {
        return JSValue::obj({{"available", JSValue(false)}, {"message", JSValue("No provider is available.")}});
    }
    // Throws before any work begins, so `stopWork` below has nothing to stop.
    JSValue generate(const std::string&, const JSValue&, const JSValue*, const std::optional<std::string>&,
                     const std::shared_ptr<GenerationCancellation>&) override {
        throw std::runtime_error("no provider");
    }
    void stopWork(const std::string&) noexcept override {}
};

// The gateway over the brief queue of one open library, which checks the
// requests the gateway passes on to it.
struct BriefRig {
    // Declared first because `root` and `settings` are paths inside it, and members are destroyed
    // in reverse order, so the folder outlives the handlers that use it.
    test::TempFolder folder{"orvane-method-records"};
    const std::string root = (folder.path() / "library").string();
    const std::string settings = (folder.path() / "settings").string();
    // Built on -1, which is no open descriptor. It is declared before `briefs` and `table`, which
    // are given it, and so is destroyed after them.
    CoreOutput notifications{-1};
    std::shared_ptr<AudioWork> work = std::make_shared<AudioWork>();
    std::shared_ptr<MeetingBriefJobsHandler> briefs;
    std::shared_ptr<CoreLocalCalls> table;
    std::shared_ptr<UIGatewayHandler> gateway;
    std::shared_ptr<CoreLocalCalls> renderer;
    // Counts the ids made so far. `makeID` reaches it through `this`, so the rig must stay where
    // it was built.
    int next = 0;

    BriefRig() {
        std::filesystem::create_directories(root);
        auto files = std::make_shared<PosixCoreFileSystem>();
        // The clock stands still: each reading is the same, so times taken from it cannot tell
        // which of two events came first.
        const auto now = [] { return std::int64_t{1'772'370'000'000}; };
        // The number added keeps the last group at twelve digits, as a UUID needs: the first id
        // ends in 100000000001, the second in 100000000002.
        const auto makeID = [this] { return "00000000-0000-4000-8000-" + std::to_string(100'000'000'000 + ++next); };
        auto revisions = std::make_shared<TranscriptRevisionsHandler>(files, now, makeID);
        MeetingBriefJobsHandler::Parts parts;
        parts.fileSystem = files;
        parts.library = std::make_shared<MeetingLibraryHandler>(files, revisions, now, "/home/ana", makeID);
        parts.revisions = revisions;
        parts.work = work;
        parts.makeID = makeID;
        parts.providers = std::make_shared<NoBriefProviders>();
        // The queue's folder is owned by this process.
        parts.processes = {static_cast<std::int32_t>(::getpid()), [](std::int32_t pid) { return ::kill(pid, 0) == 0; }};
        briefs = std::make_shared<MeetingBriefJobsHandler>(std::move(parts), notifications);
        // Holds the callees the gateway can reach: the brief queue and the revisions. The library
        // handler is not among them; the queue has it through its parts.
        table = std::make_shared<CoreLocalCalls>(std::vector<std::shared_ptr<CoreDomainHandler>>{briefs, revisions},
                                                 &notifications);
        // Opens the queue on the temporary library before the gateway is connected, so the first
        // request already finds it open. The library and the audio store share one root.
        table->call("briefJobs.open",
                    JSValue::obj({{"root", JSValue(root)},
                                  {"settingsDirectory", JSValue(settings)},
                                  {"audio", JSValue::obj({{"store", JSValue("library")}, {"root", JSValue(root)}})},
                                  {"cloudProvidersEnabled", JSValue(false)}}),
                    60);
        gateway = UIGatewayHandler::make(work, nullptr, std::nullopt, false, makeID);
        gateway->connect(table);
        // A second table, with the gateway as its only handler, plays the renderer's side. A
        // request runs from `renderer` to the gateway, and what the gateway passes on goes through
        // `table` to the queue.
        renderer = std::make_shared<CoreLocalCalls>(std::vector<std::shared_ptr<CoreDomainHandler>>{gateway}, nullptr);
        // The gateway's `root` is set under its lock, which is held until the constructor ends.
        MutexLock guard(gateway->lock);
        gateway->root = root;
    }
    // Takes the chain down from the caller's end: no new requests through `renderer`, then the
    // gateway, and the queue it calls on last.
    ~BriefRig() {
        renderer.reset();
        gateway->shutdown();
        briefs->shutdown();
    }
};

// Works in two stages on one rig. First the record examples run against a library with no meeting
// written to it; then a meeting is saved, and the listings and a queued job are held to their
// answer records.
TEST(UIMethodRecords, RequestsTheBriefQueueChecksAgreeWithTheirRecords) {
    BriefRig rig;
    // Unlike the test above, all examples share this rig, so whatever one accepted request leaves
    // behind is there for the next.
    method_records_check::holdRecords(
        {"ui.generation.listSummaries", "ui.generation.saveSummary", "ui.generation.retryTitle",
         "ui.generation.listJobs", "ui.generation.retryJob", "ui.generation.cancelJob"},
        rig.gateway->schemas, [&rig](const std::string& method, const JSValue& params, JSValue& answer) {
            try {
                answer = rig.renderer->call(method, params, 60);
            } catch (const CoreRPCFailure& failure) {
                return failure.message();
            }
            return std::string();
        });
    // A saved meeting with spoken text is one a brief can be written from.
    const std::string meeting = "0b6f3c1e-2a4d-4f6e-8b1a-9c3d5e7f9a1b";
    // The meeting's folder is named by its id directly under the library root, with the manifest
    // and the transcript side by side in it. It is made after the examples have run, so they never
    // see this meeting.
    std::filesystem::create_directories(std::filesystem::path(rig.root) / meeting);
    library_fixtures::writeFile(std::filesystem::path(rig.root) / meeting / "manifest.json",
                                JSValue(library_fixtures::manifestOf(meeting)).pretty() + "\n");
    library_fixtures::writeFile(
        std::filesystem::path(rig.root) / meeting / "transcript.json",
        library_fixtures::transcriptOf(meeting, {library_fixtures::segment("1", 0, "Hello")}).compact());
    const JSValue listed = rig.renderer->call("ui.generation.listMeetings", JSValue(nullptr), 60);
    ASSERT_NE(listed.array(), nullptr) << listed.compact();
    // The count matters as well as the shape: `answers` goes through the items one by one, so an
    // empty list would pass the next check without testing a single record.
    EXPECT_EQ(listed.array()->size(), 1u) << listed.compact();
    EXPECT_TRUE(method_records_check::answers(rig.gateway->schemas, "[BriefMeeting]", listed)) << listed.compact();

    // A job the queue saved, as enqueue answers it and as the list gives it back.
    const JSValue job =
        rig.renderer->call("ui.generation.enqueue",
                           method_records_check::wrapped(JSValue::obj({{"meetingId", JSValue(meeting)},
                                                                       {"targetId", JSValue("apple-foundation-models")},
                                                                       {"allowIncomplete", JSValue(false)}})),
                           60);
    // Only the shape is held, not the job's status. The provider throws as soon as the queue asks
    // it for a brief, so the job may have failed by the time it is listed, and the checks hold
    // either way.
    EXPECT_TRUE(method_records_check::answers(rig.gateway->schemas, "BriefJob", job)) << job.compact();
    const JSValue jobs = rig.renderer->call(
        "ui.generation.listJobs", method_records_check::wrapped(JSValue::obj({{"meetingId", JSValue(meeting)}})), 60);
    ASSERT_NE(jobs.array(), nullptr) << jobs.compact();
    // Exactly the job enqueued above: the list is asked for by this meeting's id, and one enqueue
    // must leave one entry.
    EXPECT_EQ(jobs.array()->size(), 1u) << jobs.compact();
    EXPECT_TRUE(method_records_check::answers(rig.gateway->schemas, "[BriefJob]", jobs)) << jobs.compact();
}

}  // namespace
}  // namespace method_records_tests
}  // namespace orvane
