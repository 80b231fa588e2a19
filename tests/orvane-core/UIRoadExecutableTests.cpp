// The real executable driven as the desktop application drives it: the shell
// opens the library's services and answers the core's questions, the renderer
// calls only the gateway's methods.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Analysis/AnalysisFixtures.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisStore.hpp"
#include "CoreDomain/Analysis/MeetingChaptersRecords.hpp"
#include "CoreDomain/Jobs/JobFolderFixture.hpp"
#include "CoreDomain/Playback/PlaybackHTTPBridge.hpp"
#include "CoreDomain/Recording/LiveTranscript.hpp"
#include "CoreDomain/Shared/OrderedJSON.hpp"
#include "CoreDomain/Recording/RecordingFiles.hpp"
#include "CoreDomain/AudioFormats/WebMOpusMuxer.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptEnrichmentFixtures.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CoreProtocol/Generated/MeetingReading.hpp"
#include "CoreProtocol/Generated/MeetingSpeakerNames.hpp"
#include "CoreProtocol/Generated/MeetingTopics.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "orvane-core/DesktopCore.hpp"
#include "orvane-core/EndToEndCore.hpp"
#include "support/OpenAICompatibleServer.hpp"
#include "support/RawTCPClient.hpp"
#include "support/SpeakerRuntimeInstall.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace ui_road_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::backgroundStore;
using test::Desktop;
using test::text;
using test::windowStore;

const std::string libraryGone = "The meeting library is no longer available. Reload the library and try again.";

// Every brief step is answered with a fact citing the first transcript line.
const std::string answer =
    R"({"schemaVersion":1,"summary":[{"text":"We agreed to ship on Friday.","references":["S1"]}],)"
    R"("decisions":[],"actionItems":[],"openQuestions":[]})";

std::vector<std::string> keys(const JSValue& value) {
    std::vector<std::string> found;
    if (value.object() == nullptr) return found;
    for (const auto [key, member] : value.object()->entries()) found.emplace_back(key);
    return found;
}

std::int64_t epochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(UIRoadExecutable, AMeetingRecordedListedReadBriefedAndExportedAsTheDesktopWould) {
    const auto began = std::chrono::steady_clock::now();
    const std::int64_t startMs = epochMs();
    Desktop run;
    ASSERT_TRUE(run.hello);
    test::OpenAICompatibleServer server(run.scratch / "server");
    server.setModelIds({Desktop::model});
    server.queueCompletions({test::OpenAICompatibleServer::text(answer)});

    // 1. Before any library.
    EXPECT_EQ(run.failure("ui.storage.importMeeting", R"({"request":{}})"),
              "-32602 Folder paths must be selected in the native dialog.");
    EXPECT_EQ(run.ok("shell.respond", R"({"requestId":"x"})").compact(), "{}");

    EXPECT_EQ(run.failure("ui.meetings.list"), "-32000 " + libraryGone);

    // 2. The shell opens the library's services.
    EXPECT_EQ(run.ok("recording.session.open", R"({"root":")" + run.root() + R"(","audio":)" + run.serviceAudio() + "}")
                  .compact(),
              "{}");
    run.openBriefs();

    // 3. The renderer opens the library.
    EXPECT_EQ(run.ok("library.session.open", run.sessionOpen(run.root())).compact(), R"({"unpersisted":0})");
    EXPECT_EQ(run.ok("ui.storage.get").compact(), R"({"directory":")" + run.root() + "\"}");
    const JSValue hosted = run.ok("ui.recording.getHostedState");
    EXPECT_EQ(text(hosted, "phase"), "idle") << hosted.compact();
    const double base = hosted["revision"] ? hosted["revision"]->number().value_or(0) : 0;
    EXPECT_GE(base, double(startMs));
    EXPECT_LE(base, double(JSText::nowMs()));
    EXPECT_EQ(
        run.sorted(run.ok("ui.recording.listMicrophones")),
        run.sortedJSON(R"([{"id":"orvane-fixture-microphone","name":"Orvane fixture microphone","isDefault":true}])"));

    // 4. Record until both passages are shown; the shell answers the microphone question.
    const auto [session, artifact] = run.record();
    const std::string id = text(session, "id");
    ASSERT_TRUE(JSText::isUUID(id) && id == JSText::toLowerCase(id)) << session.compact();
    EXPECT_EQ(text(session, "libraryPath"), run.root());
    EXPECT_NE(session["startedAt"], nullptr);
    if (const JSValue* warning = session["automationWarning"])
        std::cout << "automationWarning: " << warning->compact() << "\n";
    EXPECT_EQ(text(artifact, "id"), id);
    ASSERT_NE(artifact["transcript"], nullptr) << artifact.compact();
    EXPECT_EQ((*artifact["transcript"])["segmentCount"]->compact(), "2") << artifact.compact();
    const JSValue saved = run.until("ui.recording.preferencesEvent");
    ASSERT_NE(saved["params"], nullptr);
    EXPECT_EQ(run.sorted(*saved["params"]),
              run.sortedJSON(R"({"event":{"sessionId":")" + id + R"(","status":"saved"}})"));
    // The renderer's updates: one per session update, rising by one from the base on.
    double last = 0;
    int updates = 0;
    for (const JSValue& frame : run.seen) {
        if (text(frame, "method") != "ui.recording.hostedUpdate") continue;
        const double revision = (*(*frame["params"])["update"])["revision"]->number().value_or(0);
        EXPECT_GE(revision, base);
        if (updates++ > 0) {
            EXPECT_EQ(revision, last + 1);
        }
        last = revision;
    }
    EXPECT_GE(updates, 3);

    // 5. List and read, once the cleaned transcript is the current one.
    ASSERT_NE(run.until("library.transcriptPublished")["params"], nullptr);
    const JSValue listed = run.ok("ui.meetings.list");
    ASSERT_TRUE(listed.array() && listed.array()->size() == 1u) << listed.compact();
    const JSValue& entry = (*listed.array())[0];
    EXPECT_EQ(text(entry, "id"), id);
    EXPECT_EQ(text(entry, "title"), "Weekly sync");
    EXPECT_EQ(text(entry, "recordingStatus"), "completed");
    EXPECT_EQ(text(entry, "transcriptStatus"), "completed");
    EXPECT_EQ(entry["segmentCount"] ? entry["segmentCount"]->compact() : "", "2") << entry.compact();
    const std::string readRequest = R"({"request":{"meetingId":")" + id + "\"}}";
    const JSValue reading = run.ok("ui.meetings.read", readRequest);
    EXPECT_EQ(keys(reading), (std::vector<std::string>{"entry", "transcript", "brief"}));
    EXPECT_EQ(keys(*reading["entry"]), keys(entry));
    const JSValue& transcript = *reading["transcript"];
    EXPECT_EQ(text(transcript, "status"), "completed");
    const std::string sha = text(transcript, "transcriptSha256");
    EXPECT_TRUE(sha.size() == 64 && sha.find_first_not_of("0123456789abcdef") == std::string::npos) << sha;
    // Exports name the revision the renderer shows.
    const std::string revision = text(transcript, "transcriptRevisionId");
    const auto shown = Desktop::lines(transcript);
    std::string microphoneSegment;
    std::vector<std::string> texts;
    for (const auto& [line, segment] : shown) {
        texts.push_back(line);
        if (line == "microphone Good morning") microphoneSegment = segment;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"microphone Good morning", "system-audio Hello from the call"}));
    EXPECT_EQ(transcript["correctable"]->compact(), "true");
    EXPECT_EQ(transcript["duplicates"]->compact(), "[]");
    EXPECT_EQ(transcript["notes"]->compact(), "[]");
    EXPECT_EQ(reading["brief"]->compact(), R"({"state":"none"})");
    EXPECT_NO_THROW(MeetingReading::decode(JSONValue::from(reading)));
    const JSValue segment =
        run.ok("ui.meetings.segment", R"({"request":{"meetingId":")" + id + R"(","transcriptRevisionId":")" + revision +
                                          R"(","transcriptSha256":")" + sha +
                                          R"(","source":"microphone","segmentId":")" + microphoneSegment + "\"}}");
    EXPECT_EQ(keys(segment), (std::vector<std::string>{"source", "segmentId", "startMs", "endMs", "text"}));
    EXPECT_EQ(text(segment, "segmentId"), microphoneSegment);
    EXPECT_EQ(text(segment, "text"), "Good morning");

    // 6. Brief through the Custom AI provider.
    EXPECT_EQ(run.sorted(run.ok("ui.generation.getCapabilities")),
              run.sortedJSON(R"({"cloudProvidersEnabled":false})"));
    run.useServer(server);
    EXPECT_NE(run.ok("ui.generation.getCustomStatus").object(), nullptr);
    const JSValue summary = run.ok("ui.generation.generate", Desktop::generate(id, revision));
    EXPECT_EQ(text(summary, "status"), "completed") << summary.compact();
    const std::string brief = text(summary, "id");
    const std::size_t chats = server.chatRequests().size();
    EXPECT_GE(chats, 1u);
    std::cout << "chat-completion requests of the brief: " << chats << "\n";
    const JSValue briefedReading = run.ok("ui.meetings.read", readRequest);
    EXPECT_NO_THROW(MeetingReading::decode(JSONValue::from(briefedReading))) << briefedReading.compact();
    const JSValue briefed = *briefedReading["brief"];
    EXPECT_EQ(text(briefed, "state"), "saved") << briefed.compact();
    ASSERT_NE(briefed["saved"], nullptr) << briefed.compact();
    const JSValue& savedBrief = *briefed["saved"];
    EXPECT_EQ(text(savedBrief, "id"), brief);
    EXPECT_NE(text(savedBrief, "text").find("We agreed to ship on Friday."), std::string::npos) << savedBrief.compact();
    EXPECT_EQ(text(savedBrief, "providerId"), "local-openai-compatible");
    EXPECT_EQ(savedBrief["outdated"]->compact(), "false");
    ASSERT_FALSE(savedBrief["citations"]->array()->empty()) << savedBrief.compact();
    for (const JSValue& citation : *savedBrief["citations"]->array())
        EXPECT_NE(citation["startMs"], nullptr) << citation.compact();
    ASSERT_EQ(briefed["versions"]->array()->size(), 1u) << briefed.compact();
    EXPECT_EQ((*briefed["versions"]->array())[0]["readable"]->compact(), "true");
    const JSValue readBrief = run.ok("ui.meetings.readBrief", readRequest);
    EXPECT_EQ(text(readBrief, "state"), "saved");
    EXPECT_EQ(readBrief["saved"], nullptr) << readBrief.compact();
    EXPECT_NO_THROW(MeetingReadingBrief::decode(JSONValue::from(readBrief)));
    const JSValue summaries = run.ok("ui.generation.listSummaries", readRequest);
    ASSERT_TRUE(summaries.array() && summaries.array()->size() == 1u) << summaries.compact();
    EXPECT_EQ((*summaries.array())[0]["preferred"]->compact(), "true");

    // 7. Export: a copy through the shell's clipboard, a save and a cancelled save.
    std::string copied;
    const JSValue copy =
        run.ok("ui.meetingExport.copy",
               R"({"request":{"meetingId":")" + id + R"(","transcriptRevisionId":")" + revision +
                   R"(","transcriptSha256":")" + sha + R"(","format":"markdown","content":"transcript"}})",
               [&](const std::string& method, const JSValue& params) -> std::optional<std::string> {
                   if (method != "copyText") return std::nullopt;
                   copied = text(params, "text");
                   return "{}";
               });
    EXPECT_EQ(copy.compact(), R"({"status":"copied"})");
    EXPECT_NE(copied.find("Good morning"), std::string::npos) << copied;
    EXPECT_NE(copied.find("Hello from the call"), std::string::npos) << copied;
    const std::string saveBrief = R"({"request":{"meetingId":")" + id + R"(","transcriptRevisionId":")" + revision +
                                  R"(","transcriptSha256":")" + sha +
                                  R"(","format":"text","content":"brief","summaryId":")" + brief +
                                  R"(","summaryUpdatedAt":")" + text(savedBrief, "updatedAt") + "\"}}";
    const fs::path exported = run.scratch / "brief.txt";
    const JSValue savedFile =
        run.ok("ui.meetingExport.save", saveBrief,
               [&](const std::string& method, const JSValue& params) -> std::optional<std::string> {
                   if (method != "saveExportFile" || text(params, "content") != "brief" ||
                       text(params, "format") != "text" || params["fileName"] == nullptr)
                       return std::nullopt;
                   return R"({"filePath":")" + exported.string() + "\"}";
               });
    EXPECT_EQ(text(savedFile, "status"), "saved") << savedFile.compact();
    EXPECT_NE(savedFile["fileName"], nullptr);
    EXPECT_NE(test::fileText(exported).find("We agreed to ship on Friday."), std::string::npos);
    const auto before = std::distance(fs::directory_iterator(run.scratch.path()), fs::directory_iterator());
    const JSValue cancelled = run.ok("ui.meetingExport.save", saveBrief,
                                     [](const std::string& method, const JSValue&) -> std::optional<std::string> {
                                         if (method != "saveExportFile") return std::nullopt;
                                         return "{}";
                                     });
    EXPECT_EQ(cancelled.compact(), R"({"status":"cancelled"})");
    EXPECT_EQ(std::distance(fs::directory_iterator(run.scratch.path()), fs::directory_iterator()), before);

    // 8. Close and end.
    EXPECT_EQ(run.ok("library.session.close").compact(), "{}");
    EXPECT_EQ(run.failure("ui.meetings.list"), "-32000 " + libraryGone);
    run.finish();
    const std::size_t served = server.http().requests().size();
    run.expectRelaysFirst("ui.recording.hostedUpdate", "recording.session.update");
    run.expectRelaysFirst("ui.meetings.transcriptChanged", "library.transcriptPublished");
    run.expectRelaysFirst("ui.recording.preferencesEvent", "recording.session.preferences");

    // 9. Again: a second core over the same profile and library.
    run.pending.clear();
    run.seen.clear();
    run.start();
    ASSERT_TRUE(run.hello);
    EXPECT_EQ(run.ok("library.session.open", run.sessionOpen(run.root())).compact(), R"({"unpersisted":0})");
    run.openBriefs();
    const JSValue again = run.ok("ui.meetings.list");
    ASSERT_TRUE(again.array() && again.array()->size() == 1u) << again.compact();
    EXPECT_EQ(text((*again.array())[0], "id"), id);
    const JSValue kept = run.ok("ui.meetings.read", readRequest);
    EXPECT_EQ(text(*kept["brief"], "state"), "saved");
    EXPECT_EQ(text(*(*kept["brief"])["saved"], "id"), brief) << kept.compact();
    run.finish();
    EXPECT_EQ(server.http().requests().size(), served);
    std::cout << "road run time: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms\n";
}

// A brief that fails is shown with the reason, and the brief saved before it
// stays the one shown.
TEST(UIRoadExecutable, AFailedBriefKeepsTheSavedOneShown) {
    Desktop run;
    ASSERT_TRUE(run.hello);
    test::OpenAICompatibleServer server(run.scratch / "server");
    server.setModelIds({Desktop::model});
    server.queueCompletions({test::OpenAICompatibleServer::text(answer)});
    const std::string id = run.recorded();
    ASSERT_TRUE(JSText::isUUID(id));
    const std::string readRequest = R"({"request":{"meetingId":")" + id + "\"}}";
    const std::string revision = text(*run.ok("ui.meetings.read", readRequest)["transcript"], "transcriptRevisionId");
    run.useServer(server);
    const JSValue first = run.ok("ui.generation.generate", Desktop::generate(id, revision));
    ASSERT_EQ(text(first, "status"), "completed") << first.compact();
    // A journal of the meeting: its page is the saved brief, found through
    // the library's listing and the brief queue's summaries.
    const JSValue made =
        run.ok("ui.journals.create", R"({"request":{"name":"Team","theme":"orbit","meetingIds":[")" + id + "\"]}}");
    ASSERT_TRUE(JSText::isUUID(text(made, "journalId"))) << made.compact();
    const JSValue journal =
        run.ok("ui.journals.read", R"({"request":{"journalId":")" + text(made, "journalId") + "\"}}");
    ASSERT_NE(journal["lastTime"], nullptr) << journal.compact();
    EXPECT_EQ(text(*journal["lastTime"], "meetingId"), id) << journal.compact();
    EXPECT_EQ(text(*journal["lastTime"], "title"), "Weekly sync");
    EXPECT_EQ(journal["withoutBrief"] ? journal["withoutBrief"]->compact() : "", "[]");
    ASSERT_TRUE(journal["meetings"] && journal["meetings"]->array() && journal["meetings"]->array()->size() == 1u)
        << journal.compact();
    EXPECT_EQ(text(*(*journal["meetings"]->array())[0]["entry"], "id"), id);
    const JSValue shelf = run.ok("ui.journals.list");
    ASSERT_TRUE(shelf["journals"] && shelf["journals"]->array() && shelf["journals"]->array()->size() == 1u)
        << shelf.compact();
    EXPECT_EQ((*shelf["journals"]->array())[0]["meetingCount"]->compact(), "1");

    server.queueCompletions(
        {test::OpenAICompatibleServer::json(500, R"({"error":{"message":"the model is overloaded"}})")});
    // The queue settles the job from the attempt's saved summary, which the
    // gateway passes on as it is.
    const JSValue failed = run.ok("ui.generation.generate", Desktop::generate(id, revision));
    EXPECT_EQ(text(failed, "status"), "failed") << failed.compact();
    EXPECT_NE(text(failed, "id"), text(first, "id"));

    const JSValue reading = run.ok("ui.meetings.read", readRequest);
    EXPECT_NO_THROW(MeetingReading::decode(JSONValue::from(reading))) << reading.compact();
    const JSValue brief = *reading["brief"];
    EXPECT_EQ(text(brief, "state"), "failed") << brief.compact();
    EXPECT_EQ(text(brief, "providerId"), "local-openai-compatible");
    EXPECT_NE(brief["reason"], nullptr);
    ASSERT_NE(brief["saved"], nullptr) << brief.compact();
    EXPECT_EQ(text(*brief["saved"], "id"), text(first, "id"));
    ASSERT_EQ(brief["versions"]->array()->size(), 2u) << brief.compact();
    std::vector<std::string> readable;
    for (const JSValue& version : *brief["versions"]->array()) {
        if (version["readable"]->compact() == "true") readable.push_back(text(version, "id"));
    }
    EXPECT_EQ(readable, std::vector<std::string>{text(first, "id")});

    // The brief queue's jobs of the meeting, and the failed one retried.
    const auto jobStates = [&] {
        std::map<std::string, std::string> states;
        const JSValue jobs = run.ok("ui.generation.listJobs", R"({"request":{"meetingId":")" + id + "\"}}");
        if (jobs.array() != nullptr)
            for (const JSValue& job : *jobs.array()) states[text(job, "id")] = text(job, "state");
        return states;
    };
    std::string failedJob;
    for (const auto& [jobId, state] : jobStates())
        if (state == "failed") failedJob = jobId;
    ASSERT_FALSE(failedJob.empty());
    server.queueCompletions({test::OpenAICompatibleServer::text(answer)});
    const JSValue retried = run.ok("ui.generation.retryJob", R"({"request":{"jobId":")" + failedJob + "\"}}");
    const std::string retriedJob = text(retried, "id");
    ASSERT_TRUE(JSText::isUUID(retriedJob)) << retried.compact();
    std::string settled;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        settled = jobStates()[retriedJob];
        if (settled == "completed" || settled == "failed") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(settled, "completed");
    // The saved brief edited by the user: the notes store's edited record.
    const JSValue edited =
        run.ok("ui.generation.saveSummary", R"({"request":{"meetingId":")" + id + R"(","summaryId":")" +
                                                text(first, "id") + R"(","text":"We ship on Monday."}})");
    EXPECT_EQ(text(edited, "id"), text(first, "id")) << edited.compact();
    EXPECT_EQ(text(edited, "text"), "We ship on Monday.") << edited.compact();

    // An analysis job of the meeting, queued and cancelled: each answer is
    // the analysis queue's job.
    run.ok("analysisJobs.open", R"({"root":")" + run.root() + R"(","settingsDirectory":")" +
                                    run.profile.path().string() + R"(","audio":{"store":")" + backgroundStore +
                                    R"(","root":")" + run.root() + R"("},"titles":false})");
    const JSValue queued =
        run.ok("ui.meetingAnalysis.enqueue", R"({"request":{"meetingId":")" + id + R"(","kinds":["category"]}})");
    EXPECT_EQ(text(queued, "meetingId"), id) << queued.compact();
    ASSERT_TRUE(JSText::isUUID(text(queued, "id"))) << queued.compact();
    const JSValue stopped =
        run.ok("ui.meetingAnalysis.cancel", R"({"request":{"jobId":")" + text(queued, "id") + "\"}}");
    EXPECT_EQ(text(stopped, "id"), text(queued, "id")) << stopped.compact();

    // Removing the Custom AI settings answers both documents the queue keeps.
    const JSValue removed = run.ok("ui.generation.removeSettings");
    EXPECT_EQ(keys(removed), (std::vector<std::string>{"settings", "preferences"})) << removed.compact();
    EXPECT_EQ(text(*removed["settings"], "model"), "") << removed.compact();
    EXPECT_EQ(run.ok("library.session.close").compact(), "{}");
    run.finish();
}

// The assistant window's slow readings come from the handlers that own them:
// the recording setup from the assistant runtime over the recording
// handlers, the AI processing choices from the open library's brief queue.
// A generate answers when its brief ends. Held by a model server that never
// answers, it stays open while the reading says "generating", and a cancel
// ends it. One queued behind it waits, "waiting", until that cancel frees the
// queue; its brief then runs, and only a second cancel ends it.
TEST(UIRoadExecutable, AGenerateHeldByAServerThatNeverAnswersEndsAtTheCancel) {
    Desktop run;
    ASSERT_TRUE(run.hello);
    test::OpenAICompatibleServer server(run.scratch / "server");
    server.setModelIds({Desktop::model});
    test::OpenAICompatibleServer::Response silent;
    silent.stall = true;
    server.queueCompletions({silent});
    const std::string id = run.recorded();
    ASSERT_TRUE(JSText::isUUID(id));
    const std::string readRequest = R"({"request":{"meetingId":")" + id + "\"}}";
    const std::string revision = text(*run.ok("ui.meetings.read", readRequest)["transcript"], "transcriptRevisionId");
    run.useServer(server);
    const auto shown = [&] { return run.ok("ui.meetings.readBrief", readRequest); };
    const auto jobs = [&] {
        const JSValue listed = run.ok("ui.generation.listJobs", R"({"request":{"meetingId":")" + id + "\"}}");
        return listed.array() != nullptr ? *listed.array() : JSValue::Array();
    };

    const int first = run.send("ui.generation.generate", Desktop::generate(id, revision));
    ASSERT_TRUE(server.http().waitForRequests("/v1/chat/completions", 1, 60s)) << "the first brief never asked";
    const JSValue generating = shown();
    EXPECT_EQ(text(generating, "state"), "generating") << generating.compact();
    EXPECT_EQ(text(generating, "providerId"), "local-openai-compatible") << generating.compact();

    const int second = run.send("ui.generation.generate", Desktop::generate(id, revision));
    bool queued = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         !queued && std::chrono::steady_clock::now() < deadline;) {
        for (const JSValue& job : jobs()) queued = queued || text(job, "state") == "queued";
    }
    ASSERT_TRUE(queued) << "the second brief was never queued";
    const JSValue waiting = shown();
    EXPECT_EQ(text(waiting, "state"), "waiting") << waiting.compact();
    EXPECT_FALSE(run.answered(first));
    EXPECT_FALSE(run.answered(second));

    // The answer of a cancelled brief: the attempt, saved as cancelled.
    const auto expectCancelled = [](const JSValue& reply) {
        ASSERT_NE(reply["result"], nullptr) << "no answer: " << reply.compact();
        EXPECT_EQ(text(*reply["result"], "status"), "cancelled") << reply.compact();
        EXPECT_EQ(text(*reply["result"], "error"), "Generation cancelled. The recording and transcript are unchanged.");
    };
    EXPECT_EQ(run.ok("ui.generation.cancel").compact(), "null");
    expectCancelled(run.reply(first));
    ASSERT_TRUE(server.http().waitForRequests("/v1/chat/completions", 2, 60s)) << "the second brief never asked";
    EXPECT_EQ(text(shown(), "state"), "generating");
    EXPECT_FALSE(run.answered(second));

    EXPECT_EQ(run.ok("ui.generation.cancel").compact(), "null");
    expectCancelled(run.reply(second));
    EXPECT_TRUE(server.http().waitForPeerClose("/v1/chat/completions", 2, 60s));
    EXPECT_EQ(run.ok("library.session.close").compact(), "{}");
    run.finish();
}

TEST(UIRoadExecutable, TheAssistantWindowShowsWhatItsHandlersAnswer) {
    Desktop run;
    ASSERT_TRUE(run.hello);
    // The shell answers the window's login-item read and the assistant's
    // question for recording access.
    const Desktop::Shell shell = [](const std::string& method, const JSValue&) -> std::optional<std::string> {
        if (method == "loginItem") return R"({"available":false,"active":false})";
        if (method == "access") return R"({"granted":true})";
        return std::nullopt;
    };
    run.ok("recording.session.open", R"({"root":")" + run.root() + R"(","audio":)" + run.serviceAudio() + "}", shell);
    run.openBriefs();
    run.ok("library.session.open", run.sessionOpen(run.root()), shell);

    JSValue snapshot = run.ok("ui.meetingAssistant.get", R"({"request":{"waitForRecordingSetup":true}})", shell);
    const JSValue* setup = snapshot["recordingSetup"];
    ASSERT_TRUE(setup != nullptr && setup->object() != nullptr) << snapshot.compact();
    EXPECT_EQ(text(*setup, "captureMode"), "all-system") << setup->compact();
    EXPECT_EQ(text(*setup, "microphoneLabel"), "Orvane fixture microphone") << setup->compact();
    ASSERT_NE((*setup)["ready"], nullptr) << setup->compact();
    EXPECT_TRUE((*setup)["ready"]->boolean().has_value()) << setup->compact();
    // The processing check runs on; each later read shows its last value.
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         snapshot["processingPending"] != nullptr && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
        snapshot = run.ok("ui.meetingAssistant.get", "", shell);
    }
    const JSValue* processing = snapshot["processing"];
    ASSERT_TRUE(processing != nullptr && processing->object() != nullptr) << snapshot.compact();
    const JSValue* targets = (*processing)["briefTargets"];
    ASSERT_TRUE(targets != nullptr && targets->array() != nullptr) << processing->compact();
    std::vector<std::string> ids;
    for (const JSValue& target : *targets->array()) ids.push_back(text(target, "id"));
    EXPECT_NE(std::find(ids.begin(), ids.end(), "local-openai-compatible"), ids.end()) << processing->compact();
    EXPECT_EQ(run.ok("library.session.close", "", shell).compact(), "{}");
    run.finish();
}

// Readings of the meeting page's services from their own handlers, on a
// library with nothing recorded yet: each answer the gateway takes apart
// comes from the real callee.
TEST(UIRoadExecutable, TheMeetingServicesAnswerTheRendererFromTheirHandlers) {
    Desktop run;
    ASSERT_TRUE(run.hello);
    const std::string unknown = "5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e0a";
    run.ok("recording.session.open", R"({"root":")" + run.root() + R"(","audio":)" + run.serviceAudio() + "}");
    run.openBriefs();
    run.ok("analysisJobs.open", R"({"root":")" + run.root() + R"(","settingsDirectory":")" +
                                    run.profile.path().string() + R"(","audio":{"store":")" + backgroundStore +
                                    R"(","root":")" + run.root() + R"("},"titles":false})");
    run.ok("library.session.open", run.sessionOpen(run.root()));

    // The analysis queue's preferences and jobs, and its answer for titles
    // when the queue was opened without them.
    EXPECT_EQ(run.ok("ui.meetingAnalysis.getPreferences").compact(), R"({"schemaVersion":1,"automaticAnalysis":true})");
    EXPECT_EQ(
        run.ok("ui.meetingAnalysis.savePreferences", R"({"request":{"schemaVersion":1,"automaticAnalysis":false}})")
            .compact(),
        R"({"schemaVersion":1,"automaticAnalysis":false})");
    EXPECT_EQ(run.ok("ui.meetingAnalysis.getPreferences").compact(),
              R"({"schemaVersion":1,"automaticAnalysis":false})");
    EXPECT_EQ(run.ok("ui.meetingAnalysis.list").compact(), "[]");
    EXPECT_EQ(run.ok("ui.meetings.suggestTitle", R"({"request":{"meetingId":")" + unknown + "\"}}").compact(),
              R"({"status":"unavailable"})");
    const JSValue found = run.ok("ui.meetings.search", R"({"request":{"query":"sync"}})");
    EXPECT_EQ(text(found, "query"), "sync");
    EXPECT_EQ(found["results"] ? found["results"]->compact() : "", "[]") << found.compact();
    // The brief queue's preferences, Custom AI settings and lists.
    const JSValue preferences = run.ok("ui.generation.getBriefPreferences");
    EXPECT_EQ(preferences["schemaVersion"] ? preferences["schemaVersion"]->compact() : "", "4")
        << preferences.compact();
    const JSValue settings = run.ok("ui.generation.getSettings");
    EXPECT_NE(text(settings, "endpoint"), "<none>") << settings.compact();
    EXPECT_EQ(settings["hasApiKey"] ? settings["hasApiKey"]->compact() : "", "false") << settings.compact();
    EXPECT_EQ(run.ok("ui.generation.listMeetings").compact(), "[]");
    EXPECT_EQ(run.ok("ui.generation.listJobs", R"({"request":{}})").compact(), "[]");
    // No reprocessing of the meeting: the transcription handler's null
    // snapshot, not a failure.
    EXPECT_TRUE(run.ok("ui.reprocessing.observe", R"({"request":{"meetingId":")" + unknown + "\"}}").isNull());
    EXPECT_EQ(run.ok("library.session.close").compact(), "{}");
    run.finish();
}

// A library opened while a save waits for its dialog makes the save fail
// instead of writing the old library's meeting.
TEST(UIRoadExecutable, ASaveAcrossALibrarySwitchWritesNothing) {
    Desktop run;
    ASSERT_TRUE(run.hello);
    const std::string id = run.recorded();
    ASSERT_TRUE(JSText::isUUID(id));
    const JSValue reading = run.ok("ui.meetings.read", R"({"request":{"meetingId":")" + id + "\"}}");
    const std::string sha = text(*reading["transcript"], "transcriptSha256");
    const std::string revision = text(*reading["transcript"], "transcriptRevisionId");
    const fs::path other = run.scratch / "other library";
    fs::create_directories(other);
    const fs::path exported = run.scratch / "transcript.txt";
    const std::string failure =
        run.failure("ui.meetingExport.save",
                    R"({"request":{"meetingId":")" + id + R"(","transcriptRevisionId":")" + revision +
                        R"(","transcriptSha256":")" + sha + R"(","format":"text","content":"transcript"}})",
                    [&](const std::string& method, const JSValue&) -> std::optional<std::string> {
                        if (method != "saveExportFile") return std::nullopt;
                        EXPECT_EQ(run.ok("library.session.open", run.sessionOpen(other.string())).compact(),
                                  R"({"unpersisted":0})");
                        return R"({"filePath":")" + exported.string() + "\"}";
                    });
    EXPECT_EQ(failure, "-32000 The meeting window changed. Open the meeting and export again.");
    EXPECT_FALSE(fs::exists(exported));
    EXPECT_EQ(run.ok("ui.meetings.list").compact(), "[]");
    EXPECT_EQ(run.ok("library.session.close").compact(), "{}");
    run.finish();
}

// The shell's reading of a "playback.serve" answer.
MeetingAudioResponse servedResponse(const JSValue& answer) {
    const auto number = [&](const char* key) { return answer[key] ? answer[key]->number() : std::nullopt; };
    const auto string = [&](const char* key) -> std::optional<std::string> {
        return answer[key] && answer[key]->string() ? std::optional(*answer[key]->string()) : std::nullopt;
    };
    MeetingAudioResponse response(static_cast<int>(number("status").value_or(500)));
    response.mimeType = string("mimeType");
    if (const auto length = number("contentLength")) response.contentLength = static_cast<std::int64_t>(*length);
    response.contentRange = string("contentRange");
    response.acceptRanges = answer["acceptRanges"] && answer["acceptRanges"]->boolean() == std::optional(true);
    response.allow = string("allow");
    response.stream = string("stream");
    return response;
}

// The "here" of every passage of every topic of a panel.
std::vector<bool> passagesHere(const JSValue& panel) {
    std::vector<bool> found;
    if (panel["topics"] == nullptr || panel["topics"]->array() == nullptr) return found;
    for (const JSValue& topic : *panel["topics"]->array()) {
        for (const JSValue& passage : *topic["passages"]->array())
            found.push_back(passage["here"]->compact() == "true");
    }
    return found;
}

// A recorded meeting's topics, speakers, saved audio, cleanup and reprocessing through the
// gateway: the analysis double stands in for the topics companion, the
// diarizer double is installed in the profile as a user installs a speaker
// runtime, and the shell's audio scheme is served over HTTP by the playback
// calls.
TEST(UIRoadExecutable, ARecordedMeetingsTopicsSpeakersAudioAndCleanup) {
    const auto began = std::chrono::steady_clock::now();
    test::SpeakerRuntimeInstall runtime(test::builtPath(ORVANE_FAKE_DIARIZER));
    // The speaker turns end with the computer audio's passage, at 1.4 s: the
    // recording is stopped only after that passage is shown, however slowly
    // the capture streams. The microphone starts later, the more so on a
    // loaded machine, so the turns keep to the audio of each source.
    runtime.runScenario(R"({"withinAudio":true,"segments":[{"startSeconds":0,"endSeconds":0.75,"speakerId":"A"},)"
                        R"({"startSeconds":0.75,"endSeconds":1.4,"speakerId":"B"}]})");
    Desktop run([&runtime](test::EndToEnd& core) {
        const fs::path topics = core.fixture / "orvane-meeting-topics";
        fs::copy_file(test::builtPath(ORVANE_ANALYSIS_DOUBLE), topics);
        fs::permissions(topics, fs::perms::owner_all);
        runtime.installIn(core.profile.path().string());
    });
    ASSERT_TRUE(run.hello);
    // The recording stops once the last passage is shown and three seconds have passed.
    const std::string id = run.recorded(3s);
    ASSERT_TRUE(JSText::isUUID(id));
    const JSValue transcript = *run.ok("ui.meetings.read", R"({"request":{"meetingId":")" + id + "\"}}")["transcript"];
    const std::string revision = text(transcript, "transcriptRevisionId");
    const std::string sha = text(transcript, "transcriptSha256");
    ASSERT_TRUE(JSText::isUUID(revision)) << transcript.compact();
    const auto version = [&](const std::string& shownRevision) {
        return R"({"request":{"meetingId":")" + id + R"(","transcriptSha256":")" + sha +
               R"(","transcriptRevisionId":")" + shownRevision + "\"}}";
    };

    // 1. Topics: analysed by the stand-in, read until the attempt settles;
    // the passages are here on the shown version only.
    const JSValue analyzed = run.ok("ui.meetingTopics.analyze", version(revision));
    EXPECT_NO_THROW(MeetingTopicsAnswer::decode(JSONValue::from(analyzed))) << analyzed.compact();
    JSValue topics = analyzed["topics"] ? *analyzed["topics"] : JSValue();
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         topics["activeAttemptId"] != nullptr && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
        const JSValue shown = run.ok("ui.meetingTopics.topics", version(revision));
        EXPECT_NO_THROW(MeetingTopicsAnswer::decode(JSONValue::from(shown))) << shown.compact();
        topics = shown["topics"] ? *shown["topics"] : JSValue();
    }
    EXPECT_EQ(topics["activeAttemptId"], nullptr) << topics.compact();
    EXPECT_EQ(topics["status"], nullptr) << topics.compact();
    EXPECT_EQ(topics["notes"]->compact(), "[]");
    ASSERT_EQ(topics["topics"]->array()->size(), 1u) << topics.compact();
    EXPECT_EQ(passagesHere(topics), std::vector<bool>{true}) << topics.compact();
    const std::string otherRevision = "5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e09";
    const JSValue elsewhere = run.ok("ui.meetingTopics.topics", version(otherRevision));
    EXPECT_NO_THROW(MeetingTopicsAnswer::decode(JSONValue::from(elsewhere))) << elsewhere.compact();
    EXPECT_EQ(passagesHere(*elsewhere["topics"]), std::vector<bool>{false}) << elsewhere.compact();

    // 2. Speakers: the installed runtime's own readiness, a job of the shown
    // version run to its end by the diarizer double, then the names panel of
    // that version.
    const JSValue readiness = run.ok("ui.meetingSpeakers.readiness");
    EXPECT_EQ(text(readiness, "status"), "ready") << readiness.compact();
    EXPECT_EQ(text(readiness, "reason"),
              "The installed FluidAudio helper and model match their configured fingerprints.");
    const JSValue started = run.ok("ui.meetingSpeakers.start", R"({"request":{"meetingId":")" + id +
                                                                   R"(","transcriptRevisionId":")" + revision + "\"}}");
    EXPECT_EQ(keys(started), (std::vector<std::string>{"jobId", "meetingId"}));
    // The job is handed off once its audio is prepared and runs on to its end.
    const JSValue handedOff =
        run.ok("ui.meetingSpeakers.finish", R"({"request":{"jobId":")" + text(started, "jobId") + "\"}}");
    EXPECT_EQ(text(handedOff, "meetingId"), id);
    ASSERT_TRUE(handedOff["attempts"] && handedOff["attempts"]->array() && handedOff["attempts"]->array()->size() == 1u)
        << handedOff.compact();
    // The renderer hears no speaker job notification: the hand-off shows the
    // job as the active attempt, and the state read again shows its end.
    const std::string handedOffAttempt = text(handedOff["attempts"]->array()->back(), "id");
    EXPECT_EQ(text(handedOff, "activeAttemptId"), handedOffAttempt) << handedOff.compact();
    const std::size_t handedOffAt = run.seen.size();
    const std::string shownState =
        R"({"request":{"meetingId":")" + id + R"(","transcriptRevisionId":")" + revision + "\"}}";
    JSValue polled = handedOff;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s; polled["activeAttemptId"] != nullptr &&
                                                                       !polled["activeAttemptId"]->isNull() &&
                                                                       std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(50ms);
        polled = run.ok("ui.meetingSpeakers.get", shownState);
    }
    ASSERT_TRUE(polled["activeAttemptId"] && polled["activeAttemptId"]->isNull())
        << "the speaker job was still active after a minute: " << polled.compact();
    const JSValue ended = run.until("speakers.ended");
    ASSERT_NE(ended["params"], nullptr);
    bool changedAfterHandOff = false;
    for (std::size_t at = handedOffAt; at < run.seen.size(); ++at)
        changedAfterHandOff = changedAfterHandOff || text(run.seen[at], "method") == "ui.meetings.transcriptChanged";
    EXPECT_TRUE(changedAfterHandOff) << "no ui.meetings.transcriptChanged for the job's speakers";
    EXPECT_EQ(text(*ended["params"], "jobId"), text(started, "jobId"));
    const JSValue state = run.ok("ui.meetingSpeakers.get", R"({"request":{"meetingId":")" + id +
                                                               R"(","transcriptRevisionId":")" + revision + "\"}}");
    ASSERT_TRUE(state["attempts"] && state["attempts"]->array() && state["attempts"]->array()->size() == 1u)
        << state.compact();
    const JSValue& attempt = state["attempts"]->array()->back();
    EXPECT_EQ(text(attempt, "id"), text(handedOff["attempts"]->array()->back(), "id"));
    EXPECT_EQ(text(attempt, "status"), "completed") << state.compact();
    const JSValue names = run.ok("ui.meetingSpeakers.names", version(revision));
    EXPECT_NO_THROW(MeetingSpeakerNamesAnswer::decode(JSONValue::from(names))) << names.compact();
    ASSERT_NE(names["names"], nullptr);
    const JSValue& panel = *names["names"];
    ASSERT_NE(panel.object(), nullptr) << names.compact();
    EXPECT_EQ(text(panel, "attemptId"), text(attempt, "id"));
    EXPECT_EQ(text(panel, "transcriptRevisionId"), revision);
    EXPECT_EQ(panel["labelVersion"]->compact(), "0");
    std::vector<std::string> speakers;
    for (const JSValue& speaker : *panel["speakers"]->array()) {
        speakers.push_back(text(speaker, "source") + " " + text(speaker, "origin"));
    }
    EXPECT_FALSE(speakers.empty()) << panel.compact();
    for (const std::string& speaker : speakers) EXPECT_TRUE(speaker.ends_with(" detected")) << speaker;
    EXPECT_EQ(run.ok("ui.meetingSpeakers.names", version(otherRevision)).compact(), R"({"names":null})");
    // A speaker renamed, then a passage moved to another speaker: each
    // answer is the speaker service's new state, one label version on.
    const std::string shown = R"("meetingId":")" + id + R"(","transcriptSha256":")" + sha +
                              R"(","transcriptRevisionId":")" + revision + R"(","attemptId":")" + text(attempt, "id") +
                              "\"";
    const JSValue::Array& listed = *panel["speakers"]->array();
    ASSERT_GE(listed.size(), 2u);
    const JSValue renamed = run.ok("ui.meetingSpeakers.rename", R"({"request":{)" + shown + R"(,"speakerId":)" +
                                                                    JSValue(text(listed[0], "id")).compact() +
                                                                    R"(,"name":"Priya","expectedLabelVersion":0}})");
    ASSERT_TRUE(renamed["names"] && renamed["names"]->object()) << renamed.compact();
    EXPECT_EQ((*renamed["names"])["labelVersion"]->compact(), "1") << renamed.compact();
    EXPECT_EQ(text((*(*renamed["names"])["speakers"]->array())[0], "name"), "Priya") << renamed.compact();
    const JSValue moved = run.ok("ui.meetingSpeakers.correct",
                                 R"({"request":{)" + shown + R"(,"expectedLabelVersion":1,"passages":[{"source":")" +
                                     text(listed[1], "source") + R"(","segmentId":"m1"}],"speakerId":)" +
                                     JSValue(text(listed[1], "id")).compact() + R"(,"reset":false}})");
    ASSERT_TRUE(moved["names"] && moved["names"]->object()) << moved.compact();
    EXPECT_EQ((*moved["names"])["labelVersion"]->compact(), "2") << moved.compact();
    EXPECT_EQ((*moved["names"])["corrected"]->compact(), R"([{"source":"microphone","segmentId":"m1"}])");

    // 3. Saved audio: capability URLs, one fetched over HTTP with a byte
    // range through the playback calls the shell maps its scheme onto.
    const JSValue playback = run.ok("ui.playback.get", R"({"request":{"meetingId":")" + id + "\"}}");
    EXPECT_EQ(text(playback, "meetingId"), id);
    ASSERT_TRUE(playback["tracks"] && playback["tracks"]->array() && !playback["tracks"]->array()->empty())
        << playback.compact();
    // The computer audio is served as saved; the microphone's Opus comes as a seekable copy.
    const JSValue* system = nullptr;
    for (const JSValue& track : *playback["tracks"]->array()) {
        if (text(track, "source") == "system-audio") system = &track;
    }
    ASSERT_NE(system, nullptr) << playback.compact();
    const JSValue& track = *system;
    const std::string url = text(track, "url");
    const std::string scheme = "orvane-audio://meeting/" + id + "/" + text(track, "source") + "?token=";
    ASSERT_TRUE(url.starts_with(scheme)) << url;
    std::string savedFile;
    const JSValue manifest = JSValue::parse(test::fileText(fs::path(run.root()) / id / "manifest.json"));
    for (const JSValue& saved : *manifest["tracks"]->array()) {
        if (text(saved, "source") == text(track, "source")) savedFile = text(saved, "file");
    }
    const std::string bytes = test::fileText(fs::path(run.root()) / id / savedFile);
    ASSERT_GE(bytes.size(), 32u) << savedFile;
    const std::string inStore = R"({"store":")" + windowStore + R"(","root":")" + run.root() +
                                R"(","cacheDirectory":")" + run.cacheFolder() + "\"";
    // Only the bridge's thread talks to the core while this one waits for the answer.
    test::PlaybackHTTPBridge bridge(
        [&](const std::string& target, const std::string& method, const std::optional<std::string>& range) {
            return servedResponse(run.ok("playback.serve", inStore + R"(,"url":")" + target + R"(","method":")" +
                                                               method + "\"" +
                                                               (range ? R"(,"range":")" + *range + "\"" : "") + "}"));
        },
        [&](const std::string& stream) {
            const JSValue chunk =
                run.ok("playback.read", R"({"store":")" + windowStore + R"(","stream":")" + stream + "\"}");
            const auto decoded = wireBase64Decoded(text(chunk, "bytes"));
            return MeetingAudioStore::ReadChunk{decoded.value_or(std::vector<std::uint8_t>()),
                                                !decoded || chunk["done"]->compact() != "false"};
        });
    test::RawTCPClient client(bridge.port());
    client.send("GET " + url.substr(std::string("orvane-audio:/").size()) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-31\r\n\r\n");
    const std::string fetched = client.readAll(30s);
    const std::size_t split = fetched.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << fetched;
    const std::string head = fetched.substr(0, split);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 206")) << head;
    EXPECT_NE(head.find("Content-Range: bytes 0-31/" + std::to_string(bytes.size())), std::string::npos) << head;
    EXPECT_EQ(fetched.substr(split + 4), bytes.substr(0, 32));

    // 4. Audio cleanup of the open library's meeting: the setting and the
    // meeting's state as the cleanup handler keeps them, a run's snapshot,
    // and each change re-emitted for the renderer before the core's own
    // notification.
    const JSValue setting = run.ok("ui.audioCleanup.getSettings");
    EXPECT_EQ(keys(setting), (std::vector<std::string>{"schemaVersion", "enabled"})) << setting.compact();
    const JSValue before = run.ok("ui.audioCleanup.get", R"({"request":{"meetingId":")" + id + "\"}}");
    EXPECT_EQ(text(before, "meetingId"), id);
    EXPECT_NE(text(before, "status"), "<none>") << before.compact();
    const JSValue cleaned = run.ok("ui.audioCleanup.run", R"({"request":{"meetingId":")" + id + "\"}}");
    EXPECT_EQ(text(cleaned, "meetingId"), id);
    EXPECT_NE(text(cleaned, "status"), "<none>") << cleaned.compact();
    std::vector<JSValue> changes;
    for (const JSValue& frame : run.seen) {
        if (text(frame, "method") == "ui.audioCleanup.changed") changes.push_back(*frame["params"]);
    }
    ASSERT_FALSE(changes.empty());
    for (const JSValue& change : changes) {
        EXPECT_EQ(keys(change), std::vector<std::string>{"snapshot"});
        EXPECT_EQ(text(*change["snapshot"], "meetingId"), id);
    }
    EXPECT_EQ(run.sorted(*changes.back()["snapshot"]), run.sorted(cleaned));
    run.expectRelaysFirst("ui.audioCleanup.changed", "cleanup.changed");

    // 5. Reprocessing the saved audio: the job the transcription handler
    // began, as it reports it, until the renderer cancels it.
    const std::string meeting = R"({"request":{"meetingId":")" + id + "\"}}";
    const JSValue begun = run.ok("ui.reprocessing.begin", meeting);
    EXPECT_EQ(text(begun, "meetingId"), id) << begun.compact();
    ASSERT_TRUE(JSText::isUUID(text(begun, "jobId"))) << begun.compact();
    EXPECT_EQ(text(run.ok("ui.reprocessing.observe", meeting), "jobId"), text(begun, "jobId"));
    EXPECT_TRUE(run.ok("ui.reprocessing.cancel", R"({"request":{"jobId":")" + text(begun, "jobId") + "\"}}").isNull());
    JSValue observed = run.ok("ui.reprocessing.observe", meeting);
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         text(observed, "phase") != "cancelled" && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
        observed = run.ok("ui.reprocessing.observe", meeting);
    }
    EXPECT_EQ(text(observed, "phase"), "cancelled") << observed.compact();

    EXPECT_EQ(run.ok("library.session.close").compact(), "{}");
    run.finish();
    std::cout << "cleanup: " << cleaned.compact() << "\nrun time: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms\n";
}

// Every file of a meeting folder by its path inside the folder, with its bytes.
std::map<std::string, std::string> filesOf(const fs::path& meeting) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(meeting)) {
        if (entry.is_regular_file()) found[fs::relative(entry.path(), meeting).string()] = test::fileText(entry.path());
    }
    return found;
}

// The analysis companions stood in by the analysis double, and the diarizer
// double installed in the profile as a user installs a speaker runtime, its
// turns ending with the computer audio's passage. They keep to the audio of
// each source: the microphone starts after the computer audio, later still on
// a loaded machine, and its track may end before the passage does.
std::function<void(test::EndToEnd&)> analysisCompanions(test::SpeakerRuntimeInstall& runtime) {
    runtime.runScenario(R"({"withinAudio":true,"segments":[{"startSeconds":0,"endSeconds":0.75,"speakerId":"A"},)"
                        R"({"startSeconds":0.75,"endSeconds":1.4,"speakerId":"B"}]})");
    return [&runtime](test::EndToEnd& core) {
        for (const char* name : {"orvane-meeting-categories", "orvane-meeting-topics", "orvane-meeting-chapters"}) {
            fs::copy_file(test::builtPath(ORVANE_ANALYSIS_DOUBLE), core.fixture / name);
            fs::permissions(core.fixture / name, fs::perms::owner_all);
        }
        runtime.installIn(core.profile.path().string());
    };
}

// A meeting recorded with every service of the opening order open, analysed
// by the companions and briefed, is imported into a fresh library through the
// gateway and reads there as it does at home, its categories included.
TEST(UIRoadExecutable, AMeetingRecordedWithEveryServiceOpenImportsIntoAFreshLibrary) {
    test::SpeakerRuntimeInstall runtime(test::builtPath(ORVANE_FAKE_DIARIZER));
    Desktop run(analysisCompanions(runtime));
    ASSERT_TRUE(run.hello);
    test::OpenAICompatibleServer server(run.scratch / "server");
    server.setModelIds({Desktop::model});
    server.queueCompletions({test::OpenAICompatibleServer::text(answer)});

    // The opening order of the desktop shell, then one recording.
    run.openEveryService();
    const JSValue session = run.record().first;
    const std::string id = text(session, "id");
    ASSERT_TRUE(JSText::isUUID(id)) << session.compact();
    ASSERT_NE(run.until("library.transcriptPublished")["params"], nullptr);
    // The recording asks the analysis queue for its choice within a short
    // grace; on a loaded machine the answer may come too late, and the
    // renderer then starts the analysis itself.
    if (const JSValue* warning = session["automationWarning"]) {
        std::cout << "automationWarning: " << warning->compact() << "\n";
        run.ok("ui.meetingAnalysis.enqueue",
               R"({"request":{"meetingId":")" + id + R"(","kinds":["category","topics","chapters","speakers"]}})");
    }

    // The analysis runs every task of its jobs to an end and leaves its
    // records in the meeting; nothing else works on it then. Every job that
    // exists (the recording's own, and the renderer's when the start warned)
    // ends each of its tasks completed, or skipped when it was not asked for.
    const JSValue jobs = run.settledAnalysis();
    ASSERT_NE(jobs["jobs"], nullptr);
    EXPECT_EQ(Desktop::unfinished(jobs), "") << "jobs: " << jobs.compact() << "\nspeakers: " << run.speakerRecord(id);
    EXPECT_EQ(Desktop::completed(jobs), (std::set<std::string>{"category", "topics", "chapters", "speakers"}))
        << jobs.compact();

    // A brief of the shown transcript.
    const std::string inMeeting = R"({"request":{"meetingId":")" + id + "\"}}";
    const JSValue home = run.ok("ui.meetings.read", inMeeting);
    const std::string revision = text(*home["transcript"], "transcriptRevisionId");
    run.useServer(server);
    const JSValue summary = run.ok("ui.generation.generate", Desktop::generate(id, revision));
    EXPECT_EQ(text(summary, "status"), "completed") << summary.compact();

    const fs::path meeting = fs::path(run.root()) / id;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(meeting)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"manifest.json", "microphone.webm", "system-audio.wav", "transcript.json",
                                            "meeting-speakers.json", "meeting-chapters.json", "meeting-topics.json",
                                            "meeting-categories.json", "notes", "transcript-revisions",
                                            "transcript-snapshots", "audio-revisions"}));
    const JSValue homeReading = run.ok("ui.meetings.read", inMeeting);
    const std::map<std::string, std::string> reads{
        {"ui.meetingCategories.get", inMeeting},
        {"ui.meetingSpeakers.get",
         R"({"request":{"meetingId":")" + id + R"(","transcriptRevisionId":")" + revision + "\"}}"}};
    std::map<std::string, JSValue> homeStates;
    for (const auto& [method, request] : reads) homeStates[method] = run.ok(method, request);
    const std::map<std::string, std::string> homeFiles = filesOf(meeting);

    // A fresh library opened with its brief queue and audio stores of its
    // own, the meeting folder chosen in the shell's dialog.
    const fs::path there = run.scratch / "fresh library";
    fs::create_directories(there);
    const auto store = [](char last) {
        return R"({"store":"5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e1)" + std::string(1, last) + "\"";
    };
    run.ok("briefJobs.open", R"({"root":")" + there.string() + R"(","settingsDirectory":")" +
                                 run.profile.path().string() + R"(","audio":)" + store('1') + R"(,"root":")" +
                                 there.string() + R"(","cacheDirectory":")" + run.cacheFolder() +
                                 R"("},"cloudProvidersEnabled":false})");
    const std::string cache = R"(,"cacheDirectory":")" + run.cacheFolder() + "\"}";
    EXPECT_EQ(run.ok("library.session.open", R"({"root":")" + there.string() + R"(","audio":{"window":)" + store('1') +
                                                 cache + R"(,"background":)" + store('2') + cache +
                                                 R"(,"reprocessing":)" + store('3') + "}}}")
                  .compact(),
              R"({"unpersisted":0})");
    const JSValue imported = run.ok("ui.storage.importMeeting", "",
                                    [&](const std::string& method, const JSValue&) -> std::optional<std::string> {
                                        if (method == "chooseMeetingFolder")
                                            return R"({"directory":")" + meeting.string() + "\"}";
                                        if (method == "endFolderAccess") return "{}";
                                        return std::nullopt;
                                    });
    EXPECT_EQ(text(imported, "id"), id) << imported.compact();
    EXPECT_EQ(text(imported, "titleOrigin"), "imported");

    // Every file came along unchanged but the manifest, whose title is now imported.
    std::map<std::string, std::string> copied = filesOf(there / id);
    EXPECT_EQ(text(JSValue::parse(copied["manifest.json"]), "titleOrigin"), "imported");
    copied.erase("manifest.json");
    std::map<std::string, std::string> original = homeFiles;
    original.erase("manifest.json");
    EXPECT_EQ(copied, original);

    // Read there as at home: the transcript, the brief, the speakers and the categories.
    const JSValue reading = run.ok("ui.meetings.read", inMeeting);
    EXPECT_EQ((*reading["transcript"]).compact(), (*homeReading["transcript"]).compact());
    EXPECT_EQ(text(*reading["brief"], "state"), "saved") << reading.compact();
    ASSERT_NE((*reading["brief"])["saved"], nullptr) << reading.compact();
    EXPECT_EQ(text(*(*reading["brief"])["saved"], "id"), text(summary, "id")) << reading.compact();
    for (const auto& [method, request] : reads)
        EXPECT_EQ(run.ok(method, request).compact(), homeStates[method].compact()) << method;
    const JSValue& categories = homeStates["ui.meetingCategories.get"];
    ASSERT_TRUE(categories["attempts"] && categories["attempts"]->array() && !categories["attempts"]->array()->empty())
        << categories.compact();
    EXPECT_EQ(text(categories["attempts"]->array()->back(), "status"), "completed") << categories.compact();

    EXPECT_EQ(run.ok("library.session.close").compact(), "{}");
    run.finish();
}

// The analysis started by hand once the transcript is published, beside
// whatever job the recording made for the meeting. Without the queue's answer
// in time the recording goes on with the warning and no automatic analysis:
// another holder of the library's analysis lease, as a second core over the
// same profile would be, makes the answer fail, or come after the grace when
// even the failure is slow. With the answer the recording's own job runs
// before the transcript is published. The microphone goes quiet soon after
// its first level, so its track ends well before the diarizer's turns, as a
// late or lost microphone leaves it. The shell's own audio work holds the
// exclusive audio while the renderer starts the analysis: the speakers task
// waits for it through the other tasks, instead of failing as busy, and runs
// once the audio is let go. No speakers task of either job fails.
TEST(UIRoadExecutable, AnAnalysisStartedByHandBesideTheRecordingsOwnRunsItsSpeakers) {
    const std::vector<std::string> analysisWarnings{
        "Automatic meeting analysis is unavailable. You can still record and analyze the meeting manually afterward.",
        "Automatic analysis settings could not be checked in time. This recording will not be analyzed "
        "automatically."};
    const std::set<std::string> ended{"completed", "incomplete",  "unavailable", "failed",
                                      "cancelled", "interrupted", "skipped"};
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "the queue answered" : "the queue's lease was held");
        test::SpeakerRuntimeInstall runtime(test::builtPath(ORVANE_FAKE_DIARIZER));
        Desktop run(analysisCompanions(runtime));
        ASSERT_TRUE(run.hello);
        run.openEveryService();
        std::optional<test::LeaseProcess> other;
        if (!answered) {
            other.emplace(run.profile.path().string(), run.root(), "hold");
            ASSERT_TRUE(other->line().starts_with("held ")) << "the queue took its lease before the recording";
        }
        const fs::path quiet = run.fixture / "microphone-hold";
        const JSValue session = run.record(
                                       0ms,
                                       [&] {
                                           if (!other) return;
                                           other->closeInput();
                                           EXPECT_EQ(other->line(), "released");
                                       },
                                       [&](const JSValue& got) {
                                           if (text(got, "method") != "recording.levels" || fs::exists(quiet)) return;
                                           const JSValue* level =
                                               got["params"] ? (*got["params"])["microphone"] : nullptr;
                                           if (level && level->number() && *level->number() > 0)
                                               std::ofstream(quiet).close();
                                       })
                                    .first;
        ASSERT_TRUE(fs::exists(quiet)) << "the microphone never showed a level";
        fs::remove(quiet);
        const std::string id = text(session, "id");
        ASSERT_TRUE(JSText::isUUID(id)) << session.compact();
        const std::string warning = text(session, "automationWarning");
        const bool warned = std::any_of(analysisWarnings.begin(), analysisWarnings.end(),
                                        [&](const std::string& one) { return warning.find(one) != std::string::npos; });
        if (!answered) {
            EXPECT_TRUE(warned) << warning;
        }
        ASSERT_NE(run.until("library.transcriptPublished")["params"], nullptr);

        run.ok("work.acquire", R"({"lease":"shell-audio","kind":"reprocessing"})");
        const JSValue started =
            run.ok("ui.meetingAnalysis.enqueue",
                   R"({"request":{"meetingId":")" + id + R"(","kinds":["category","topics","chapters","speakers"]}})");
        ASSERT_TRUE(JSText::isUUID(text(started, "id"))) << started.compact();
        // Its other tasks end while the audio is held; the speakers task waits.
        JSValue held;
        for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(100ms)) {
            for (const JSValue& job :
                 *run.ok("analysisJobs.list", R"({"root":")" + run.root() + "\"}")["jobs"]->array())
                if (text(job, "id") == text(started, "id")) held = job;
            if (held["tasks"] == nullptr) continue;
            const JSValue& tasks = *held["tasks"];
            if (ended.contains(text(*tasks["category"], "state")) && ended.contains(text(*tasks["topics"], "state")) &&
                ended.contains(text(*tasks["chapters"], "state")))
                break;
        }
        ASSERT_NE(held["tasks"], nullptr) << "the job started by hand is not listed";
        const JSValue& waiting = *(*held["tasks"])["speakers"];
        EXPECT_EQ(text(waiting, "state"), "waiting_for_audio") << held.compact();
        EXPECT_EQ(waiting["error"], nullptr) << held.compact();
        run.ok("work.release", R"({"lease":"shell-audio"})");

        const JSValue jobs = run.settledAnalysis();
        ASSERT_NE(jobs["jobs"], nullptr);
        std::map<std::string, std::string> speakers;
        bool enrolled = false;
        for (const JSValue& job : *jobs["jobs"]->array()) {
            enrolled = enrolled || text(job, "origin") == "automatic";
            const JSValue& task = *(*job["tasks"])["speakers"];
            speakers[text(job, "id")] = text(task, "state") + " " + (task["error"] ? task["error"]->compact() : "");
        }
        if (!warned) {
            EXPECT_EQ(enrolled, answered) << jobs.compact();
        }
        EXPECT_EQ(speakers[text(started, "id")], "completed ") << jobs.compact();
        EXPECT_EQ(Desktop::unfinished(jobs), "")
            << "jobs: " << jobs.compact() << "\nspeakers: " << run.speakerRecord(id);
        EXPECT_EQ(Desktop::completed(jobs), (std::set<std::string>{"category", "topics", "chapters", "speakers"}))
            << jobs.compact();
        EXPECT_EQ(run.ok("library.session.close").compact(), "{}");
        run.finish();
    }
}

namespace af = analysis_fixtures;
namespace ef = enrichment_fixtures;
namespace sf = speaker_fixtures;

// The enrichment fixtures' conversation (Priya introduces herself, B answers)
// saved as the recorder saves a meeting: its folder, tracks and manifest,
// then the live transcript of the two passages. The text of the saved
// transcript.
std::string recordConversation(const std::string& root) {
    const std::int64_t startedAtMs = 1'772'359'200'000;  // 2026-03-01T10:00:00.000Z
    PosixCoreFileSystem files;
    RecordingFiles::Metadata metadata;
    metadata.id = sf::fixtureMeetingId;
    metadata.startedAtMs = startedAtMs;
    metadata.title = "Planning";
    metadata.titleOrigin = RecordingArtifactTitleOrigin::placeholder;
    RecordingFiles recording(files, root, metadata, PcmWaveFormat(2, 48'000), WebMOpusMuxer::header(1, 5, "Orvane"));
    recording.appendSystemSilence(4 * 48'000);
    recording.complete(startedAtMs + 4'000);

    TranscriptWrites writes;
    LiveTranscript::Setup setup;
    setup.sessionId = metadata.id;
    setup.providerId = "apple-speech";
    setup.startedAt = RecordingTime::iso(startedAtMs);
    setup.locale = "en-US";
    setup.path = recording.directory() + "/transcript.json";
    setup.fileSystem = &files;
    setup.makeID = [] { return af::uuid(90); };
    setup.emit = [](const JSValue&) {};
    setup.writes = &writes;
    const auto transcript = LiveTranscript::make(std::move(setup));
    transcript->start();
    transcript->open();
    transcript->receive(R"({"type":"ready"})");
    for (const SpeakerSegment& passage : ef::talk().passages) {
        JSValue line = passage.json;
        line.object()->set("type", JSValue("segment"));
        transcript->receive(line.compact());
    }
    transcript->finalizing();
    transcript->receive(R"({"type":"stopped"})");
    EXPECT_EQ(transcript->finish(false, 5).status, "completed");
    return test::fileText(recording.directory() + "/transcript.json");
}

// Beside the saved transcript: a completed speaker attempt over it with B
// labelled "Sam", and a completed chapter attempt, "Introductions" at the
// first passage and "Plans" at the second.
void saveSpeakersAndChapters(const std::string& root, const std::string& saved) {
    const std::string& id = sf::fixtureMeetingId;
    const std::string sha = TranscriptRevisionStore::sha256(saved);
    PosixCoreFileSystem files;
    const auto clock = [] { return JSText::nowMs(); };
    auto revisions = std::make_shared<TranscriptRevisionStore>(root, files, clock, [] { return af::uuid(91); });
    auto library = std::make_shared<MeetingLibraryStore>(root, files, revisions, clock);

    JSValue speakers = ef::completed();
    speakers.object()->set("transcriptSha256", JSValue(sha));
    MeetingSpeakersStore speakerStore(root, files, library);
    speakerStore.update(id, std::nullopt, [&](const JSValue& current) {
        return sf::edited(current, {"attempts", 0}, speakers);
    });
    speakerStore.updateLabel(id, JSValue(0), JSValue(ef::shown), JSValue(sf::voice("B")), JSValue("Sam"),
                             "2026-03-01T11:00:00.000Z");

    std::size_t chunks = 0;
    const std::vector<JSValue> passages = af::plannedPassages(JSValue::parse(saved), sha, &chunks);
    EXPECT_EQ(passages.size(), 2u);
    const auto ofTranscript = [&](JSValue attempt) {
        return af::with(std::move(attempt), "transcriptSha256", JSValue(sha));
    };
    const std::string attemptId = af::uuid(30);
    const JSValue finished =
        ofTranscript(af::chapterAttempt(attemptId, "completed", double(chunks), double(chunks),
                                        {af::chapter(af::uuid(31), "Introductions", {passages.at(0)}),
                                         af::chapter(af::uuid(32), "Plans", {passages.at(1)})}));
    // As the analysis writes one: a new attempt starts empty and is finished in place.
    const MeetingAnalysisStore<MeetingChaptersRecords> chapters(root, files, library);
    chapters.update(id, [&](const JSValue& current) {
        const JSValue started = ofTranscript(af::chapterAttempt(attemptId, "processing", double(chunks), 0));
        return af::with(current, "attempts", af::appended(*current["attempts"], started));
    });
    chapters.update(
        id, [&](const JSValue& current) { return af::with(current, "attempts", JSValue(JSValue::Array{finished})); });
}

// A meeting saved by the recorder's own writers, with its speakers and
// chapters beside it and its current transcript published: the page reads
// it in turns that name their speakers under the chapter headings, and every
// answer decodes as the page's records.
TEST(UIRoadExecutable, APublishedMeetingReadsInNamedTurnsUnderChapterHeadings) {
    Desktop run;
    ASSERT_TRUE(run.hello);
    const std::string& id = sf::fixtureMeetingId;
    const std::string saved = recordConversation(run.root());
    ASSERT_NO_FATAL_FAILURE(saveSpeakersAndChapters(run.root(), saved));

    run.ok("recording.session.open", R"({"root":")" + run.root() + R"(","audio":)" + run.serviceAudio() + "}");
    run.openBriefs();
    EXPECT_EQ(run.ok("library.session.open", run.sessionOpen(run.root())).compact(), R"({"unpersisted":0})");
    const JSValue published =
        run.ok("library.publishCurrentTranscript", R"({"root":")" + run.root() + R"(","meetingId":")" + id + "\"}");
    ASSERT_EQ(published["published"] ? published["published"]->compact() : "", "true") << published.compact();
    const JSValue& enrichment = *(*published["detail"])["transcriptEnrichment"];
    EXPECT_EQ(enrichment["issues"], nullptr) << enrichment.compact();

    const std::string readRequest = R"({"request":{"meetingId":")" + id + "\"}}";
    const JSValue reading = run.ok("ui.meetings.read", readRequest);
    EXPECT_NO_THROW(MeetingReading::decode(JSONValue::from(reading))) << reading.compact();
    ASSERT_NE(reading["transcript"], nullptr) << reading.compact();
    const JSValue& transcript = *reading["transcript"];
    EXPECT_EQ(transcript["notes"]->compact(), "[]");
    EXPECT_EQ(text(transcript, "transcriptSha256"), TranscriptRevisionStore::sha256(saved));

    // Headings by id; each turn as "chapter | speaker name (named) | lines".
    std::vector<std::string> headings;
    std::map<std::string, std::string> headingOf;
    for (const JSValue& chapter : *transcript["chapters"]->array()) {
        headings.push_back(text(chapter, "heading") + " at " + chapter["startMs"]->compact());
        headingOf[text(chapter, "id")] = text(chapter, "heading");
    }
    EXPECT_EQ(headings, (std::vector<std::string>{"Introductions at 0", "Plans at 1000"})) << transcript.compact();
    std::vector<std::string> turns;
    for (const JSValue& turn : *transcript["turns"]->array()) {
        const JSValue* speaker = turn["speaker"];
        std::string shown =
            (turn["chapterId"] ? headingOf[text(turn, "chapterId")] : "-") + " | " +
            (speaker ? text(*speaker, "id") + " " + text(*speaker, "name") + " " + (*speaker)["named"]->compact()
                     : "no speaker") +
            " |";
        for (const JSValue& line : *turn["lines"]->array()) shown += " " + text(line, "text");
        turns.push_back(shown);
    }
    EXPECT_EQ(turns, (std::vector<std::string>{
                         "Introductions | " + sf::voice("A") + " Priya true | Hi, I'm Priya.",
                         "Plans | " + sf::voice("B") + " Sam true | Hello Priya, nice to meet you.",
                     }))
        << transcript.compact();
    std::vector<std::string> listed;
    for (const JSValue& speaker : *transcript["speakers"]->array()) listed.push_back(text(speaker, "name"));
    EXPECT_EQ(listed, (std::vector<std::string>{"Priya", "Sam"}));

    const JSValue brief = run.ok("ui.meetings.readBrief", readRequest);
    EXPECT_EQ(brief.compact(), R"({"state":"none"})");
    EXPECT_NO_THROW(MeetingReadingBrief::decode(JSONValue::from(brief)));
    EXPECT_EQ(run.ok("library.session.close").compact(), "{}");
    run.finish();
}

// The request fields that name the transcript a meeting page showed.
std::string shownTranscript(const std::string& meetingId, const JSValue& transcript) {
    return R"("meetingId":")" + meetingId + R"(","transcriptSha256":")" + text(transcript, "transcriptSha256") + "\"" +
           (transcript["transcriptRevisionId"]
                ? R"(,"transcriptRevisionId":")" + text(transcript, "transcriptRevisionId") + "\""
                : "");
}

// A core killed by SIGKILL at spread moments after a write was asked of it,
// each time replaced by a fresh core over the same folders. The moments: the
// first few milliseconds one by one, then random ones up to the time the
// write took when nothing stopped it.
class KilledWrites {
public:
    explicit KilledWrites(Desktop& run) : run(run) {}

    std::vector<std::chrono::microseconds> moments(std::chrono::microseconds took) {
        std::vector<std::chrono::microseconds> found;
        for (int ms = 0; ms < 5; ++ms) found.emplace_back(ms * 1000);
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<std::int64_t> spread(0, std::max<std::int64_t>(took.count(), 1));
        for (int index = 0; index < 5; ++index) found.emplace_back(spread(random));
        return found;
    }

    // The library's services opened as the shell opens them.
    // The fixture meeting with its speakers and chapters, the services open
    // and its transcript published: where each killed operation starts.
    void publishedMeeting() {
        const std::string saved = recordConversation(run.root());
        ASSERT_NO_FATAL_FAILURE(saveSpeakersAndChapters(run.root(), saved));
        open();
        const JSValue published =
            run.ok("library.publishCurrentTranscript",
                   R"({"root":")" + run.root() + R"(","meetingId":")" + sf::fixtureMeetingId + "\"}");
        ASSERT_EQ(published["published"] ? published["published"]->compact() : "", "true") << published.compact();
    }

    void open() {
        run.ok("recording.session.open", R"({"root":")" + run.root() + R"(","audio":)" + run.serviceAudio() + "}");
        run.openBriefs();
        EXPECT_EQ(run.ok("library.session.open", run.sessionOpen(run.root())).compact(), R"({"unpersisted":0})");
    }

    // The request written and the core killed `after` it; `dead` sees the
    // folders before a fresh core starts over them.
    void killAfter(const std::function<void()>& send, std::chrono::microseconds after,
                   const std::function<void()>& dead = {}) {
        send();
        if (after.count() > 0) std::this_thread::sleep_for(after);
        ASSERT_EQ(::kill(run.core->pid(), SIGKILL), 0);
        EXPECT_EQ(run.core->wait(), 128 + SIGKILL);
        if (dead) dead();
        run.core.reset();
        run.pending.clear();
        run.seen.clear();
        run.responses.clear();
        run.start();
        ASSERT_TRUE(run.hello);
        open();
    }

    Desktop& run;
};

// The speaker's name as every reader shows it, and the transcript version
// each reader stands on.
struct ShownName {
    std::string search;  // the first reader after a start, then the last
    std::string names;
    std::string speakers;
    std::string turns;
    std::string searchAgain;
};

// A rename killed at spread moments: after each kill a fresh core's readers
// agree on the speaker's name, the old one or the new one, and stand on one
// published transcript; the next rename goes through.
TEST(UIRoadExecutable, ARenameKilledAtAnyMomentLeavesEveryReaderOnOneName) {
    Desktop run;
    ASSERT_TRUE(run.hello);
    const std::string& id = sf::fixtureMeetingId;
    KilledWrites kills(run);
    ASSERT_NO_FATAL_FAILURE(kills.publishedMeeting());
    const std::string speaker = sf::voice("B");
    const std::vector<std::string> renames{"Quinlan", "Rosalind", "Thaddeus", "Ulrika",  "Valentin", "Wilhelmina",
                                           "Xavier",  "Yolanda",  "Zebulon",  "Octavia", "Percival", "Marisol"};

    // The search's matches name no speaker: what it shows is the transcript
    // it searched and the passages it found there.
    const auto searched = [&] {
        const JSValue found = run.ok("ui.meetings.search", R"({"request":{"query":"Priya"}})");
        std::string shown;
        for (const JSValue& result : found["results"] ? *found["results"]->array() : JSValue::Array())
            shown += text(result, "transcriptSha256") + " " + text(*result["match"], "snippet") + ";";
        return shown;
    };
    std::string shownSha;
    std::string shownIn;
    std::string attemptId;
    double labelVersion = -1;
    const auto shown = [&] {
        ShownName found;
        found.search = searched();
        const JSValue reading = run.ok("ui.meetings.read", R"({"request":{"meetingId":")" + id + "\"}}");
        const JSValue& transcript = reading["transcript"] ? *reading["transcript"] : JSValue();
        shownSha = text(transcript, "transcriptSha256");
        shownIn = shownTranscript(id, transcript);
        if (const JSValue* list = transcript["speakers"]; list && list->array()) {
            for (const JSValue& item : *list->array())
                if (text(item, "id") == speaker) found.speakers = text(item, "name");
        }
        if (const JSValue* list = transcript["turns"]; list && list->array()) {
            std::set<std::string> named;
            for (const JSValue& turn : *list->array())
                if (turn["speaker"] && text(*turn["speaker"], "id") == speaker)
                    named.insert(text(*turn["speaker"], "name"));
            for (const std::string& name : named) found.turns += (found.turns.empty() ? "" : ",") + name;
        }
        const JSValue names = run.ok("ui.meetingSpeakers.names", R"({"request":{)" + shownIn + "}}");
        if (const JSValue* panel = names["names"]; panel && panel->object()) {
            attemptId = text(*panel, "attemptId");
            labelVersion = (*panel)["labelVersion"]->number().value_or(-1);
            for (const JSValue& item : *(*panel)["speakers"]->array())
                if (text(item, "id") == speaker) found.names = text(item, "name");
        }
        found.searchAgain = searched();
        return found;
    };
    const auto rename = [&](const std::string& name) {
        return R"({"request":{)" + shownIn + R"(,"attemptId":")" + attemptId + R"(","speakerId":)" +
               JSValue(speaker).compact() + R"(,"name":")" + name + R"(","expectedLabelVersion":)" +
               JSValue(labelVersion).compact() + "}}";
    };
    std::string searchShown;  // what the search shows, kill or none
    const auto agreed = [&](const ShownName& found, const std::string& name) {
        return found.search == searchShown && found.names == name && found.speakers == name && found.turns == name &&
               found.searchAgain == searchShown;
    };
    const auto print = [](const ShownName& found) {
        return "names " + found.names + ", speakers " + found.speakers + ", turns " + found.turns + ", search " +
               found.search + ", search again " + found.searchAgain;
    };

    // Measured once, whole.
    std::string current = "Sam";
    ShownName first = shown();
    searchShown = first.search;
    ASSERT_NE(searchShown.find(shownSha + " Hello Priya"), std::string::npos) << searchShown;
    ASSERT_TRUE(agreed(first, current)) << print(first);
    const auto began = std::chrono::steady_clock::now();
    const JSValue whole = run.ok("ui.meetingSpeakers.rename", rename(renames.back()));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(whole["names"] && whole["names"]->object()) << whole.compact();
    current = renames.back();
    first = shown();
    ASSERT_TRUE(agreed(first, current)) << print(first);

    int kept = 0;
    int renamed = 0;
    int stored = 0;       // kills after the labels were written
    int unpublished = 0;  // of those, before a snapshot held them
    const auto moments = kills.moments(took);
    for (std::size_t round = 0; round < moments.size(); ++round) {
        const std::string next = renames.at(round);
        const double versionBefore = labelVersion;
        const std::string request = rename(next);
        ASSERT_NO_FATAL_FAILURE(kills.killAfter(
            [&] { run.core->request(JSONValue(++run.ids), "ui.meetingSpeakers.rename", JSONValue::parse(request)); },
            moments[round],
            [&] {
                const std::string labels = test::fileText(fs::path(run.root()) / id / "meeting-speakers.json");
                if (labels.find('"' + next + '"') == std::string::npos) return;
                ++stored;
                // Stored but not yet published: the readers' agreement rests on the next read.
                bool snapshot = false;
                for (const auto& entry :
                     fs::recursive_directory_iterator(fs::path(run.root()) / id / "transcript-snapshots"))
                    snapshot = snapshot || (entry.is_regular_file() &&
                                            test::fileText(entry.path()).find('"' + next + '"') != std::string::npos);
                unpublished += snapshot ? 0 : 1;
            }));
        const ShownName found = shown();
        const bool old = agreed(found, current);
        const bool fresh = agreed(found, next);
        EXPECT_TRUE(old || fresh) << "killed " << moments[round].count() << " us after the rename to " << next
                                  << " from " << current << ": " << print(found);
        EXPECT_EQ(labelVersion, fresh ? versionBefore + 1 : versionBefore) << print(found);
        kept += old ? 1 : 0;
        renamed += fresh ? 1 : 0;
        if (fresh) current = next;
        // The next rename, whole, over what the fresh core shows.
        const std::string again(next.rbegin(), next.rend());
        const JSValue answer = run.ok("ui.meetingSpeakers.rename", rename(again));
        ASSERT_TRUE(answer["names"] && answer["names"]->object()) << answer.compact();
        const ShownName after = shown();
        EXPECT_TRUE(agreed(after, again)) << print(after);
        current = again;
    }
    std::cout << "rename took " << took.count() << " us; of " << moments.size() << " kills " << kept
              << " kept the old name, " << renamed << " the new one; " << stored
              << " came once the labels were stored, " << unpublished << " of them before they were published\n";
    EXPECT_EQ(run.ok("library.session.close").compact(), "{}");
    run.finish();
}

// A rename's label stored and the core killed before the transcript that
// shows it was published, as a kill between the two writes leaves them: the
// fresh core's first read of the meeting already shows the new name, and the
// renderer hears that the meeting's transcript changed, so a page it has open
// reloads too.
TEST(UIRoadExecutable, TheFirstReadAfterARenameKilledBeforeItsPublicationShowsTheName) {
    Desktop run;
    ASSERT_TRUE(run.hello);
    const std::string& id = sf::fixtureMeetingId;
    KilledWrites kills(run);
    ASSERT_NO_FATAL_FAILURE(kills.publishedMeeting());
    const std::string speaker = sf::voice("B");
    const auto named = [&] {
        const JSValue reading = run.ok("ui.meetings.read", R"({"request":{"meetingId":")" + id + "\"}}");
        const JSValue* list = reading["transcript"] ? (*reading["transcript"])["speakers"] : nullptr;
        std::string name;
        for (const JSValue& item : list && list->array() ? *list->array() : JSValue::Array())
            if (text(item, "id") == speaker) name = text(item, "name");
        return name;
    };
    ASSERT_EQ(named(), "Sam");
    ASSERT_NO_FATAL_FAILURE(kills.killAfter(
        [&] { run.core->request(JSONValue(++run.ids), "health.ping"); }, 0us,
        [&] {
            PosixCoreFileSystem files;
            const auto clock = [] { return JSText::nowMs(); };
            auto revisions =
                std::make_shared<TranscriptRevisionStore>(run.root(), files, clock, [] { return af::uuid(92); });
            MeetingSpeakersStore(run.root(), files,
                                 std::make_shared<MeetingLibraryStore>(run.root(), files, revisions, clock))
                .updateLabel(id, JSValue(1), JSValue(ef::shown), JSValue(speaker), JSValue("Quinlan"),
                             "2026-03-01T12:00:00.000Z");
        }));
    EXPECT_EQ(named(), "Quinlan");
    const JSValue changed = run.until("ui.meetings.transcriptChanged");
    ASSERT_NE(changed["params"], nullptr) << "no ui.meetings.transcriptChanged";
    EXPECT_EQ(changed["params"]->compact(), R"({"meetingId":")" + id + "\"}");
    EXPECT_EQ(named(), "Quinlan");
    EXPECT_EQ(run.ok("library.session.close").compact(), "{}");
    run.finish();
}

// An export saved to a chosen path, the core killed at spread moments after
// the shell named the path: the path then holds nothing or the whole export,
// and a fresh core's same export to the emptied path writes it whole and
// leaves nothing beside it.
TEST(UIRoadExecutable, AnExportKilledAtAnyMomentLeavesThePathEmptyOrWhole) {
    Desktop run;
    ASSERT_TRUE(run.hello);
    const std::string& id = sf::fixtureMeetingId;
    KilledWrites kills(run);
    ASSERT_NO_FATAL_FAILURE(kills.publishedMeeting());
    const JSValue reading = run.ok("ui.meetings.read", R"({"request":{"meetingId":")" + id + "\"}}");
    const JSValue& transcript = *reading["transcript"];
    const std::string shown = shownTranscript(id, transcript);

    struct Case {
        std::string format;
        std::string file;
    };
    for (const Case& each : {Case{"text", "planning.txt"}, Case{"markdown", "planning.md"}}) {
        SCOPED_TRACE(each.format);
        const fs::path folder = run.scratch / ("exports " + each.format);
        fs::create_directories(folder);
        const fs::path destination = folder / each.file;
        const std::string request =
            R"({"request":{)" + shown + R"(,"format":")" + each.format + R"(","content":"transcript"}})";
        const Desktop::Shell dialog = [&](const std::string& method, const JSValue&) -> std::optional<std::string> {
            if (method != "saveExportFile") return std::nullopt;
            return R"({"filePath":")" + destination.string() + "\"}";
        };
        // The request written and the dialog answered: the answer's id.
        const auto answered = [&] {
            run.core->request(JSONValue(++run.ids), "ui.meetingExport.save", JSONValue::parse(request));
            const int asked = run.ids;
            for (;;) {
                const JSValue got = run.next();
                if (got["id"]) {
                    ADD_FAILURE() << "a reply before the dialog: " << got.compact();
                    return asked;
                }
                if (text(got, "method") != "shell.request") continue;
                const JSValue& question = *got["params"];
                EXPECT_EQ(text(question, "method"), "saveExportFile") << got.compact();
                run.core->request(JSONValue(++run.ids), "shell.respond",
                                  JSONValue::parse(R"({"requestId":")" + text(question, "requestId") +
                                                   R"(","result":{"filePath":")" + destination.string() + "\"}}"));
                return asked;
            }
        };
        const auto beside = [&] {
            std::vector<std::string> found;
            for (const auto& entry : fs::directory_iterator(folder))
                if (entry.path() != destination) found.push_back(entry.path().filename().string());
            return found;
        };

        // Measured once, whole, from the dialog's answer to the reply.
        const int asked = answered();
        const auto began = std::chrono::steady_clock::now();
        JSValue reply;
        for (reply = run.next(); !(reply["id"] && reply["id"]->number() == asked);) reply = run.next();
        const auto took =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
        ASSERT_NE(reply["result"], nullptr) << reply.compact();
        EXPECT_EQ(text(*reply["result"], "status"), "saved") << reply.compact();
        const std::string whole = test::fileText(destination);
        ASSERT_NE(whole.find("Hello Priya, nice to meet you"), std::string::npos) << whole;
        EXPECT_EQ(beside(), std::vector<std::string>{});

        int absent = 0;
        int written = 0;
        int leftBeside = 0;  // kills that left a temporary beside the path
        for (const auto moment : kills.moments(took)) {
            fs::remove(destination);
            ASSERT_NO_FATAL_FAILURE(kills.killAfter([&] { answered(); }, moment,
                                                    [&] {
                                                        if (!fs::exists(destination)) {
                                                            ++absent;
                                                        } else {
                                                            ++written;
                                                            EXPECT_EQ(test::fileText(destination), whole)
                                                                << "killed " << moment.count() << " us after";
                                                        }
                                                        leftBeside += beside().empty() ? 0 : 1;
                                                    }));
            // A whole file is never replaced: the same export to it is refused and leaves it as it is.
            if (fs::exists(destination)) {
                EXPECT_EQ(run.failure("ui.meetingExport.save", request, dialog),
                          "-32000 A file already exists at that location. Choose a different filename; existing "
                          "files are never replaced.");
                EXPECT_EQ(test::fileText(destination), whole);
                fs::remove(destination);
            }
            const JSValue again = run.ok("ui.meetingExport.save", request, dialog);
            EXPECT_EQ(text(again, "status"), "saved") << again.compact();
            EXPECT_EQ(test::fileText(destination), whole);
            EXPECT_EQ(beside(), std::vector<std::string>{}) << "killed " << moment.count() << " us after";
        }
        std::cout << each.format << " export took " << took.count() << " us; of " << absent + written << " kills "
                  << absent << " left the path empty, " << written << " whole; " << leftBeside
                  << " left a file beside it\n";
    }
    EXPECT_EQ(run.ok("library.session.close").compact(), "{}");
    run.finish();
}

// A passage moved to another speaker, and the move undone, each killed at
// spread moments: after each kill a fresh core's readers agree on who said
// the passage, as before the move or after it, and the next move goes through.
TEST(UIRoadExecutable, ASpeakerCorrectionKilledAtAnyMomentLeavesEveryReaderOnOneSpeaker) {
    Desktop run;
    ASSERT_TRUE(run.hello);
    const std::string& id = sf::fixtureMeetingId;
    KilledWrites kills(run);
    ASSERT_NO_FATAL_FAILURE(kills.publishedMeeting());

    std::string shownIn;
    std::string attemptId;
    double labelVersion = -1;
    // "speaker of seg-2 | corrected | search's passages" as the readers show them.
    const auto shown = [&] {
        std::string found;
        const JSValue reading = run.ok("ui.meetings.read", R"({"request":{"meetingId":")" + id + "\"}}");
        const JSValue& transcript = reading["transcript"] ? *reading["transcript"] : JSValue();
        shownIn = shownTranscript(id, transcript);
        for (const JSValue& turn : transcript["turns"] ? *transcript["turns"]->array() : JSValue::Array())
            for (const JSValue& line : *turn["lines"]->array())
                if (text(line, "segmentId") == "seg-2")
                    found += turn["speaker"] ? text(*turn["speaker"], "name") : "no speaker";
        const JSValue names = run.ok("ui.meetingSpeakers.names", R"({"request":{)" + shownIn + "}}");
        if (const JSValue* panel = names["names"]; panel && panel->object()) {
            attemptId = text(*panel, "attemptId");
            labelVersion = (*panel)["labelVersion"]->number().value_or(-1);
            found += " | " + (*panel)["corrected"]->compact();
        }
        const JSValue searched = run.ok("ui.meetings.search", R"({"request":{"query":"Priya"}})");
        found += " |";
        for (const JSValue& result : searched["results"] ? *searched["results"]->array() : JSValue::Array())
            found += " " + (*result["match"])["segmentIds"]->compact();
        return found;
    };
    // seg-2 given to A, or handed back to the speaker it was detected as.
    const auto move = [&](bool toA) {
        return R"({"request":{)" + shownIn + R"(,"attemptId":")" + attemptId + R"(","expectedLabelVersion":)" +
               JSValue(labelVersion).compact() +
               R"(,"passages":[{"source":"microphone","segmentId":"seg-2"}],"speakerId":)" +
               (toA ? JSValue(sf::voice("A")).compact() + R"(,"reset":false}})" : R"(null,"reset":true}})");
    };

    // Both states measured once, whole.
    const std::string detected = shown();
    ASSERT_EQ(detected.substr(0, 6), "Sam | ") << detected;
    const auto began = std::chrono::steady_clock::now();
    const JSValue whole = run.ok("ui.meetingSpeakers.correct", move(true));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(whole["names"] && whole["names"]->object()) << whole.compact();
    const std::string moved = shown();
    ASSERT_EQ(moved.substr(0, 8), "Priya | ") << moved;
    ASSERT_NE(moved, detected);

    bool onA = true;
    int kept = 0;
    int changed = 0;
    for (const auto moment : kills.moments(took)) {
        const std::string request = move(!onA);
        const double versionBefore = labelVersion;
        ASSERT_NO_FATAL_FAILURE(kills.killAfter(
            [&] { run.core->request(JSONValue(++run.ids), "ui.meetingSpeakers.correct", JSONValue::parse(request)); },
            moment));
        const std::string found = shown();
        const std::string& before = onA ? moved : detected;
        const std::string& after = onA ? detected : moved;
        EXPECT_TRUE(found == before || found == after)
            << "killed " << moment.count() << " us after: " << found << "\nbefore: " << before << "\nafter: " << after;
        EXPECT_EQ(labelVersion, found == after ? versionBefore + 1 : versionBefore);
        kept += found == before ? 1 : 0;
        changed += found == after ? 1 : 0;
        if (found == after) onA = !onA;
        const JSValue again = run.ok("ui.meetingSpeakers.correct", move(!onA));
        ASSERT_TRUE(again["names"] && again["names"]->object()) << again.compact();
        onA = !onA;
        EXPECT_EQ(shown(), onA ? moved : detected);
    }
    std::cout << "correction took " << took.count() << " us; of " << kept + changed << " kills " << kept
              << " kept the speaker, " << changed << " moved it\n";
    EXPECT_EQ(run.ok("library.session.close").compact(), "{}");
    run.finish();
}

}  // namespace ui_road_tests
}  // namespace orvane
