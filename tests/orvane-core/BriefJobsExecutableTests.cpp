/*
 * Drives the core over its JSON-RPC wire and checks the brief queue, the meeting notes and, where
 * the two share a settings folder, the analysis queue. A test opens a queue with its settings,
 * calls its methods and compares whole replies or error sentences; failure() gives the message of
 * a refused call and "ok: " with the result of one that succeeded. Queue state lives on disk and
 * outlives a core, so several tests stop one and start another over the same folders. Faults are
 * set up through the environment variables or a mount, which have to be ready before start().
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvane-core/BriefJobsWire.hpp"
#include "support/BuildPaths.hpp"
#include "support/OpenAICompatibleServer.hpp"
#include "support/RcloneMount.hpp"

namespace orvane {
namespace brief_jobs_executable_tests {

using test::OpenAICompatibleServer;

TEST_F(BriefJobsWire, RootsQueuesAndTheFailureFilter) {
    // A relative root fails before anything else, an open included.
    for (const char* method :
         {"briefJobs.open", "briefJobs.close", "briefJobs.capabilities", "briefJobs.respond", "notes.listSummaries"})
        EXPECT_EQ(failure(method, R"({"root":"library","meetingId":")" + kMeeting + R"(","requestId":"r"})"), kFailed)
            << method;
    // With its other members complete, open names the relative root as the reason instead of
    // giving the generic answer.
    EXPECT_EQ(
        failure(
            "briefJobs.open",
            R"({"root":"relative","settingsDirectory":"/s","audio":{"store":"library","root":"/r"},"cloudProvidersEnabled":false})"),
        "The meeting library directory must be absolute.");

    // Never opened: the queue methods refuse, the notes and close answer.
    EXPECT_EQ(failure("briefJobs.capabilities", "{" + rootMember() + "}"), kClosed);
    EXPECT_EQ(call("notes.listSummaries", "{" + rootMember() + R"(,"meetingId":")" + kMeeting + "\"}").compact(),
              R"({"summaries":[]})");
    EXPECT_EQ(call("briefJobs.close", "{" + rootMember() + "}").compact(), "{}");
    // The revision id is checked for its form, so "nope" is refused as an identifier and not
    // reported as a missing transcript.
    EXPECT_EQ(failure("notes.readMeeting",
                      "{" + rootMember() + R"(,"meetingId":")" + kMeeting + R"(","transcriptRevisionId":"nope"})"),
              "Invalid recording or summary identifier.");
    // Sixty-four letters "a" have the form of a SHA-256 in hex but match no stored description, so
    // the answer is null and not an error.
    EXPECT_EQ(call("notes.readListDescription", "{" + rootMember() + R"(,"meetingId":")" + kMeeting +
                                                    R"(","transcriptSha256":")" + std::string(64, 'a') + "\"}")
                  .compact(),
              R"({"description":null})");

    // Opening again with the same settings is harmless; other settings are refused until closed.
    EXPECT_EQ(call("briefJobs.open", openParams()).compact(), "{}");
    EXPECT_EQ(call("briefJobs.open", openParams()).compact(), "{}");
    EXPECT_EQ(call("briefJobs.capabilities", "{" + rootMember() + "}").compact(), R"({"cloudProvidersEnabled":false})");
    // The audio member given here names its root before its store. The open queue treats that as
    // other settings, and the same value is accepted once the queue has been closed.
    const std::string reordered = R"({"root":)" + quoted(root()) + R"(,"store":"library"})";
    EXPECT_EQ(failure("briefJobs.open", openParams(reordered)),
              "Close the meeting brief queue before opening it with other settings.");
    EXPECT_EQ(call("briefJobs.close", "{" + rootMember() + "}").compact(), "{}");
    EXPECT_EQ(call("briefJobs.open", openParams(reordered)).compact(), "{}");

    // A relative settings folder fails at the preferences store and stores nothing.
    const std::string other = "/" + root().substr(1) + "/";
    // The other root is the same path with a slash at its end, a different text for the same
    // folder. The failed open must leave no queue behind under it, which the capabilities call
    // below confirms.
    EXPECT_NE(
        failure(
            "briefJobs.open",
            R"({"root":)" + quoted(other) +
                R"(,"settingsDirectory":"relative","audio":{"store":"library","root":"/r"},"cloudProvidersEnabled":false})"),
        kFailed);
    EXPECT_EQ(failure("briefJobs.capabilities", R"({"root":)" + quoted(other) + "}"), kClosed);

    // Answers that hold nothing still have their key.
    EXPECT_EQ(call("briefJobs.recordingChoice", "{" + rootMember() + "}").compact(), R"({"choice":null})");
    EXPECT_EQ(
        call("briefJobs.finishRecording", "{" + rootMember() + R"(,"artifact":{"id":")" + kMeeting + "\"}}").compact(),
        "{}");
    // Two kinds of unavailable: a Custom AI that was not set up says how to connect it, while a
    // cloud assistant reports that the queue was opened without cloud providers.
    EXPECT_EQ(call("briefJobs.status", "{" + rootMember() + R"(,"targetId":"local-openai-compatible"})").compact(),
              R"({"status":{"available":false,"message":"Set up Custom AI to connect it."}})");
    EXPECT_EQ(
        call("briefJobs.status", "{" + rootMember() + R"(,"targetId":"codex-cli"})")["status"]->compact(),
        R"({"available":false,"auth":"unknown","reason":"unavailable","message":"Cloud assistants are unavailable in this offline phase. Saved connection settings and briefs remain available."})");
    // Enqueueing refuses with the same sentence that the status gave, so a caller that skipped the
    // status check learns the same reason.
    EXPECT_EQ(failure("briefJobs.enqueue", "{" + rootMember() + R"(,"request":{"meetingId":")" + kMeeting +
                                               R"(","targetId":"codex-cli","allowIncomplete":false}})"),
              "Cloud assistants are unavailable in this offline phase. Saved connection settings and briefs remain "
              "available.");
    // An unanswered respond changes nothing and answers.
    EXPECT_EQ(
        call("briefJobs.respond", "{" + rootMember() + R"(,"requestId":"unknown","result":1,"error":"no"})").compact(),
        "{}");
    // Ending the input is the regular way to stop a core, and it has to exit with 0 while a queue
    // is still open.
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
}

TEST_F(BriefJobsWire, ACustomAIBriefCompletesAndShutdownStopsARunningOne) {
    OpenAICompatibleServer server(profile.path());
    // Three ids that differ in case or a trailing space. Only the last is exactly "qwen3", so the
    // checks below can tell an exact match from a loose one.
    server.setModelIds({"Qwen3", "qwen3 ", "qwen3"});
    // The completion has to wait on the server before the brief is enqueued, since the model is
    // asked as soon as the queue takes up the job.
    server.queueCompletions({OpenAICompatibleServer::text(
        R"({"schemaVersion":1,"summary":[{"text":"We ship on Friday.","references":["S1"]}],"decisions":[],"actionItems":[],"openQuestions":[],"suggestedTitle":"Release plan"})")});
    ASSERT_EQ(call("briefJobs.open", openParams()).compact(), "{}");

    const JSValue saved =
        call("briefJobs.saveCustomAI",
             "{" + rootMember() + R"(,"request":{"endpoint":")" + server.endpoint() +
                 R"(","model":"qwen3","contextWindowTokens":16384,"maxOutputTokens":2048,"apiKey":"sk-local-7"}})");
    ASSERT_NE(saved["settings"], nullptr) << saved.compact();
    // The first Custom AI set up becomes the Default AI.
    EXPECT_EQ(
        (*call("briefJobs.getPreferences", "{" + rootMember() + "}")["preferences"])["automaticTargetId"]->compact(),
        R"("local-openai-compatible")");
    EXPECT_EQ(call("briefJobs.status", "{" + rootMember() + R"(,"targetId":"local-openai-compatible"})").compact(),
              R"({"status":{"available":true,"message":"Custom AI answered with qwen3."}})");

    const JSValue queued =
        call("briefJobs.enqueue", "{" + rootMember() + R"(,"request":{"meetingId":")" + kMeeting +
                                      R"(","targetId":"local-openai-compatible","allowIncomplete":false}})");
    ASSERT_NE(queued["job"], nullptr) << queued.compact();
    // The job id is used to wait for the brief. The attempt id comes back as the id of the
    // summary, the name of the notes file and the job's resultId.
    const std::string jobId = *(*queued["job"])["id"]->string();
    const std::string attemptId = *(*queued["job"])["attemptId"]->string();
    const JSValue summary = call("briefJobs.wait", "{" + rootMember() + R"(,"jobId":")" + jobId + "\"}", 60s);
    ASSERT_NE(summary["summary"], nullptr) << summary.compact();
    EXPECT_EQ(*(*summary["summary"])["status"]->string(), "completed");
    EXPECT_EQ(*(*summary["summary"])["id"]->string(), attemptId);
    EXPECT_TRUE(fs::exists(library.path() / kMeeting / "notes" / (attemptId + ".json")));
    // The saved key went with the brief's request, and only there.
    ASSERT_FALSE(server.chatRequests().empty());
    // The first chat request must carry the saved key as a bearer token, while the reply to
    // saveCustomAI must not repeat it.
    EXPECT_EQ(server.chatRequests()[0].header("authorization").value_or("none"), "Bearer sk-local-7");
    EXPECT_EQ(saved.compact().find("sk-local-7"), std::string::npos);
    const JSValue listed =
        call("briefJobs.list", "{" + rootMember() + R"(,"request":{"meetingId":")" + kMeeting + "\"}}");
    ASSERT_EQ(listed["jobs"]->array()->size(), 1u) << listed.compact();
    const JSValue& job = (*listed["jobs"]->array())[0];
    EXPECT_EQ(*job["state"]->string(), "completed");
    EXPECT_EQ(*job["resultId"]->string(), attemptId);
    const JSValue summaries =
        call("briefJobs.listSummaries", "{" + rootMember() + R"(,"request":{"meetingId":")" + kMeeting + "\"}}");
    ASSERT_EQ(summaries["summaries"]->array()->size(), 1u) << summaries.compact();

    // A model listed only in other spacing or case is not the model.
    call("briefJobs.saveCustomAI", "{" + rootMember() + R"(,"request":{"endpoint":")" + server.endpoint() +
                                       R"(","model":"QWEN3","contextWindowTokens":16384,"maxOutputTokens":2048}})");
    EXPECT_EQ(
        call("briefJobs.status", "{" + rootMember() + R"(,"targetId":"local-openai-compatible"})").compact(),
        R"({"status":{"available":false,"message":"The server doesn’t list QWEN3. Load it on the server, then check again."}})");
    // Puts the listed model back, because the second brief has to get as far as the server.
    call("briefJobs.saveCustomAI", "{" + rootMember() + R"(,"request":{"endpoint":")" + server.endpoint() +
                                       R"(","model":"qwen3","contextWindowTokens":16384,"maxOutputTokens":2048}})");

    // A second brief whose model never answers: the end of input stops it and the core exits.
    OpenAICompatibleServer::Response stalled;
    // The server takes this request and holds its answer back, so the brief is still running when
    // the input is closed.
    stalled.stall = true;
    server.queueCompletions({stalled});
    const JSValue second =
        call("briefJobs.enqueue", "{" + rootMember() + R"(,"request":{"meetingId":")" + kMeeting +
                                      R"(","targetId":"local-openai-compatible","allowIncomplete":false}})");
    ASSERT_NE(second["job"], nullptr) << second.compact();
    // The count is 2 because the first brief made one request already. Without this wait the input
    // could be closed before the second brief reached the server, and shutdown would have nothing
    // running to stop.
    ASSERT_TRUE(server.http().waitForRequests("/v1/chat/completions", 2, 30s));
    const auto started = std::chrono::steady_clock::now();
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
    // The stalled answer never comes, so an exit within 20 seconds shows that the core gave up the
    // request instead of waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(server.http().waitForPeerClose("/v1/chat/completions", 1, 10s));

    // The next core finds the stopped brief settled, not running.
    start();
    // The new core works on the same profile, so the list it gives comes from the job files its
    // predecessor left.
    ASSERT_EQ(call("briefJobs.open", openParams()).compact(), "{}");
    const JSValue after = call("briefJobs.list", "{" + rootMember() + R"(,"request":{}})");
    ASSERT_EQ(after["jobs"]->array()->size(), 2u) << after.compact();
    // The second entry is the stopped brief. Either state is accepted; what matters is that it
    // does not still count as running.
    const std::string state = *(*after["jobs"]->array())[1]["state"]->string();
    EXPECT_TRUE(state == "cancelled" || state == "interrupted") << after.compact();
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
}

TEST_F(BriefJobsWire, ShutdownEndsAWaitForTheShellAtOnce) {
    // Builds the open parameters by cutting the closing brace off and adding one more member, so
    // {...} becomes {...,"delegatedTargets":[...]}.
    const std::string params = openParams();
    ASSERT_EQ(call("briefJobs.open",
                   params.substr(0, params.size() - 1) + R"(,"delegatedTargets":["apple-foundation-models"]})")
                  .compact(),
              "{}");
    // Sent by hand under id 99, because call() would wait for a reply that cannot come while the
    // question to the shell is open.
    core->send(R"({"jsonrpc":"2.0","id":99,"method":"briefJobs.status","params":{)" + rootMember() +
               R"(,"targetId":"apple-foundation-models"}})");
    // The question to the shell must be the very next frame. If none comes, the empty object has
    // no method and the assertion shows that.
    const JSValue asked = JSValue::parse(core->frameText().value_or("{}"));
    ASSERT_EQ(asked["method"] ? *asked["method"]->string() : std::string(), "briefJobs.request") << asked.compact();
    EXPECT_EQ(*(*asked["params"])["root"]->string(), root());
    const auto started = std::chrono::steady_clock::now();
    core->closeInput();
    bool answered = false;
    // Reads until the stream ends, so frames that come before or after the reply to 99 do no harm.
    // The call must still be answered, with the shutdown sentence as its error.
    while (const std::optional<std::string> frame = core->frameText(20s)) {
        const JSValue value = JSValue::parse(*frame);
        if (value["id"] && value["id"]->compact() == "99") {
            answered = true;
            EXPECT_EQ(*(*value["error"])["message"]->string(), "Orvane core is shutting down.") << value.compact();
        }
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(core->wait(), 0);
    // The shell never answers: a guard against waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// The shell's answers to the queue's questions, one table row per answer: a
// status of the on-device target, delegated to the shell, is asked; the shell
// answers twice and the call ends with the first answer.
TEST_F(BriefJobsWire, TheShellsAnswersReachTheCallerOnce) {
    // Delegating this target means that the core asks the shell for its status with a
    // briefJobs.request notification.
    ASSERT_EQ(
        call("briefJobs.open", openParams("", false, R"(,"delegatedTargets":["apple-foundation-models"])")).compact(),
        "{}");
    // Each "é" takes two bytes in UTF-8, so this text has 1,000 characters in 2,000 bytes and must
    // pass whole. The row with 1,001 letters "x" is shorter in bytes yet refused, which shows that
    // the limit does not count bytes.
    std::string units;
    for (int n = 0; n < 1000; ++n) units += "é";
    // The expected column holds "ok: " and the result, or the bare error text. When a respond
    // carries both members, the error wins; with neither, the status is null. Errors that are too
    // long or hold a line feed are replaced by the generic sentence.
    const struct {
        const char* name;
        std::string answer;  // members of the first respond
        std::string expected;
    } rows[] = {
        {"result", R"("result":{"available":true,"message":"Ready."})",
         R"(ok: {"status":{"available":true,"message":"Ready."}})"},
        {"nothing", "", R"(ok: {"status":null})"},
        {"result and error", R"("result":{"available":true},"error":"The shell could not answer.")",
         "The shell could not answer."},
        {"1,000 units", R"("error":")" + units + "\"", units},
        {"1,001 units", R"("error":")" + std::string(1001, 'x') + "\"", kFailed},
        {"line feed", R"("error":"First line\nsecond line")", kFailed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The status call stays unanswered while the test plays the shell, so its id is kept for
        // the check at the end of the round.
        const int asked = nextId++;
        sendCall(asked, "briefJobs.status", withRoot(R"("targetId":"apple-foundation-models")"));
        const JSValue notification = notice("briefJobs.request");
        const JSValue* params = notification["params"];
        ASSERT_NE(params, nullptr) << notification.compact();
        EXPECT_EQ(textOf((*params)["root"]), root());
        EXPECT_EQ(textOf((*params)["method"]), "provider.status");
        EXPECT_EQ((*params)["params"]->compact(), R"({"targetId":"apple-foundation-models"})");
        // The id keeps its JSON quotes through compact(), so it can be placed into the respond
        // parameters as it is.
        const std::string requestId = R"("requestId":)" + (*params)["requestId"]->compact();
        const int first = nextId++;
        const int second = nextId++;
        // Each call runs on its own thread: the second answer is sent once the first was taken.
        sendCall(first, "briefJobs.respond", withRoot(requestId + (row.answer.empty() ? "" : "," + row.answer)));
        EXPECT_EQ(replyTo(first).compact(), "{}");
        // The question has been settled by now. The late answer is still accepted with an empty
        // reply and must not reach the caller.
        sendCall(second, "briefJobs.respond",
                 withRoot(requestId + R"(,"result":{"available":false,"message":"Late."})"));
        EXPECT_EQ(replyTo(second).compact(), "{}");
        // The caller's reply is looked at last. It has to carry the first answer, so finding
        // "Late." here would mean that the second one had replaced it.
        EXPECT_EQ(messageOf(replyTo(asked)), row.expected);
    }
    stop();
}

// A configuration hash in a reply, shown as "<sha>".
std::string hashesHidden(std::string text) {
    // The key includes the opening quote of its value, so a null hash is not matched and stays
    // visible. A value is hidden only if it is 64 lowercase hex digits; any other text stays and
    // fails the comparison. The search goes on one character further each time, and "<sha>" does
    // not contain the key, so it comes to an end.
    const std::string key = R"("configurationSha256":")";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const std::size_t from = at + key.size();
        const std::size_t end = text.find('"', from);
        const std::string hash = text.substr(from, end - from);
        if (hash.size() == 64 && hash.find_first_not_of("0123456789abcdef") == std::string::npos)
            text.replace(from, end - from, "<sha>");
    }
    return text;
}

TEST_F(BriefJobsWire, RecordingsAndCalendarsEnrolTheirBriefs) {
    // The calendar's targets, all unusable: cloud off, no Custom AI, no on-device model here.
    ASSERT_EQ(call("briefJobs.open", openParams()).compact(), "{}");
    // Targets are listed although none can be used, each with its reason, and the list has a fixed
    // order because the reply is compared as text.
    EXPECT_EQ(
        call("briefJobs.calendarProcessing", withRoot()).compact(),
        R"({"processing":{"defaultBriefTarget":null,"briefTargets":[)"
        R"({"id":"codex-cli","label":"Codex","available":false,"reason":)" +
            quoted(kOffline) +
            "},"
            R"({"id":"claude-cli","label":"Claude","available":false,"reason":)" +
            quoted(kOffline) +
            "},"
            R"({"id":"local-openai-compatible","label":"Custom AI","available":false,"reason":"Set up Custom AI in Settings before generating a brief."},)"
            R"({"id":"apple-foundation-models","label":"Apple · On device · Experimental","available":false,"reason":"Apple · On device is not ready. Check its connection in Settings."}]}})");
    ASSERT_EQ(call("briefJobs.close", withRoot()).compact(), "{}");

    // Codex allowed; its status goes to this test, which leaves it unanswered
    // until it chooses, so a queued brief stays in preparation.
    const std::string delegated = R"(,"delegatedTargets":["codex-cli"])";
    ASSERT_EQ(call("briefJobs.open", openParams("", true, delegated)).compact(), "{}");
    // The endpoint just has to be stored; no brief is enrolled for the Custom AI in this test.
    ASSERT_NE(
        call(
            "briefJobs.saveCustomAI",
            request(
                R"("endpoint":"http://127.0.0.1:9/v1","model":"qwen3","contextWindowTokens":16384,"maxOutputTokens":2048)"))
            ["settings"],
        nullptr);
    // The target is inserted as raw JSON, so callers pass either null or a name with its quotes.
    // Codex is permitted and Claude is not, on which the refusal of a row below rests.
    const auto savePreferences = [&](const std::string& target) {
        return call("briefJobs.savePreferences",
                    withRoot(R"("preferences":{"schemaVersion":4,"automaticTargetId":)" + target +
                             R"(,"processingAuthorizations":{"codex-cli":true,"claude-cli":false}})"));
    };
    // Sets the Default AI to Off explicitly, since saving a Custom AI can make it the default.
    ASSERT_NE(savePreferences("null")["preferences"], nullptr);
    const std::string none = R"(ok: {"choice":null})";
    const std::string codexByCalendar =
        R"(ok: {"choice":{"targetId":"codex-cli","configurationSha256":"<sha>","automaticScope":"calendar"}})";
    const std::string codexByDefault = R"(ok: {"choice":{"targetId":"codex-cli","configurationSha256":"<sha>"}})";
    // Each row gives the Default AI, the cloud setting, the call's members and the answer. An
    // override of false beats a calendar target, a named calendar target is used even with no
    // Default AI, and "inherit" or no target falls back to the Default AI. The rows with cloud off
    // come last because they build on preferences saved by the rows before them.
    const struct {
        const char* defaultAI;
        bool cloud;
        std::string members;
        std::string expected;
    } choices[] = {
        {"null", true, R"("override":true,"calendarTarget":"off")", none},
        {"null", true, R"("override":"yes")", "Choose whether to create a brief for this recording."},
        {"null", true, "", none},
        {"null", true, R"("calendarTarget":"inherit")", none},
        {"null", true, R"("override":false,"calendarTarget":"codex-cli")", none},
        {"null", true, R"("override":true,"calendarTarget":"codex-cli")", codexByCalendar},
        {"null", true, R"("calendarTarget":"claude-cli")",
         "Allow Claude processing in Settings before generating a brief. No transcript was sent."},
        {R"("codex-cli")", true, "", codexByDefault},
        {R"("codex-cli")", true, R"("calendarTarget":"inherit")", codexByDefault},
        {R"("codex-cli")", false, "", none},
        {R"("codex-cli")", false, R"("calendarTarget":"codex-cli")", kOffline},
        {R"("codex-cli")", false, R"("calendarTarget":"local-openai-compatible")",
         R"(ok: {"choice":{"targetId":"local-openai-compatible","configurationSha256":"<sha>","automaticScope":"calendar"}})"},
    };
    bool cloud = true;
    for (const auto& row : choices) {
        SCOPED_TRACE(row.members + " with Default AI " + row.defaultAI + (row.cloud ? ", cloud on" : ", cloud off"));
        // An open queue refuses other settings, so a change of the cloud setting needs a close
        // first. In this table that happens once, at the tenth row.
        if (row.cloud != cloud) {
            ASSERT_EQ(call("briefJobs.close", withRoot()).compact(), "{}");
            ASSERT_EQ(call("briefJobs.open", openParams("", row.cloud, delegated)).compact(), "{}");
            cloud = row.cloud;
        }
        // With cloud off nothing is saved: the last three rows use the Default AI "codex-cli" that
        // the ninth row left in the settings folder.
        if (cloud) {
            ASSERT_NE(savePreferences(row.defaultAI)["preferences"], nullptr);
        }
        // Refusals and results share one column, as a success comes back with "ok: " in front.
        // Hashes depend on the saved settings and are masked before the comparison.
        EXPECT_EQ(hashesHidden(failure("briefJobs.recordingChoice", withRoot(row.members))), row.expected);
    }
    // The table ended with cloud off, and the recordings below need Codex to be allowed again.
    ASSERT_EQ(call("briefJobs.close", withRoot()).compact(), "{}");
    ASSERT_EQ(call("briefJobs.open", openParams("", true, delegated)).compact(), "{}");

    // One recording per way a finished recording can go.
    const JSValue choice = *call("briefJobs.recordingChoice", withRoot())["choice"];
    // The choice follows from the Default AI that is still saved. Its configuration hash goes
    // unchanged into each enrolment below.
    ASSERT_EQ(textOf(choice["targetId"]), "codex-cli") << choice.compact();
    const std::string empty = "1b0f7d8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
    const std::string interrupted = "2b0f7d8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
    const std::string finished = "3b0f7d8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
    const std::string unchosen = "4b0f7d8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
    // Four meetings that differ in what a brief could use: no text at all, an interrupted
    // recording with an incomplete transcript, a complete one, and a complete one without a
    // choice.
    writeMeeting(empty, {});
    writeMeeting(interrupted, {segment(1, "We stopped early.")}, "interrupted", "incomplete");
    writeMeeting(finished, {segment(1, "We agreed to ship.")});
    writeMeeting(unchosen, {segment(1, "Nobody asked for a brief.")});
    for (const std::string& meeting : {empty, interrupted, finished})
        ASSERT_EQ(call("briefJobs.enrollRecording",
                       withRoot(R"("meetingId":")" + meeting + R"(","choice":)" + choice.compact()))
                      .compact(),
                  "{}");
    // Enrolling with a null choice succeeds but creates no job, so finishing this recording later
    // has nothing to start.
    EXPECT_EQ(
        call("briefJobs.enrollRecording", withRoot(R"("meetingId":")" + unchosen + R"(","choice":null)")).compact(),
        "{}");
    EXPECT_TRUE(jobs(unchosen).empty());
    // Reports the end of a recording. The reply is an empty object, or a warning when the brief
    // could not be queued.
    const auto finish = [&](const std::string& meeting, int segments) {
        return call("briefJobs.finishRecording", withRoot(R"("artifact":{"id":")" + meeting +
                                                          R"(","transcript":{"status":"completed","segmentCount":)" +
                                                          std::to_string(segments) + "}}"))
            .compact();
    };
    const struct {
        const std::string& meeting;
        int segments;
        std::string state;
        std::string error;
    } finishes[] = {
        {empty, 0, "skipped",
         R"({"code":"transcript-unavailable","message":"No automatic brief was sent because no finalized transcript text is available."})"},
        {interrupted, 1, "skipped",
         R"({"code":"transcript-incomplete","message":"This recording needs review before a brief can be generated. Your saved text is available."})"},
        {finished, 1, "preparing", "<none>"},
    };
    for (const auto& row : finishes) {
        SCOPED_TRACE(row.meeting);
        EXPECT_EQ(finish(row.meeting, row.segments), "{}");
        // The queued brief is claimed and waits for its provider's status.
        if (row.state == "preparing") {
            // Takes the question off the stream and leaves it unanswered, which holds the job in
            // "preparing" for the comparisons below.
            const JSValue asked = notice("briefJobs.request");
            EXPECT_EQ(textOf((*asked["params"])["method"]), "provider.status") << asked.compact();
        }
        const JSValue::Array listed = jobs(row.meeting);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(textOf(listed[0]["state"]), row.state);
        EXPECT_EQ(listed[0]["error"] ? listed[0]["error"]->compact() : "<none>", row.error);
        // A second finish and an interrupt change nothing.
        EXPECT_EQ(finish(row.meeting, row.segments), "{}");
        EXPECT_EQ(call("briefJobs.interruptRecording", withRoot(R"("meetingId":")" + row.meeting + "\"")).compact(),
                  "{}");
        EXPECT_EQ(jobs(row.meeting)[0].compact(), listed[0].compact());
    }
    // A finish does not create a job for a recording that was enrolled without a choice.
    EXPECT_EQ(finish(unchosen, 1), "{}");
    EXPECT_TRUE(jobs(unchosen).empty());

    // A calendar brief that could not be verified at the start is stored skipped.
    ASSERT_EQ(call("briefJobs.recordSkippedCalendarBrief",
                   withRoot(R"("meetingId":")" + unchosen + R"(","targetId":"claude-cli")"))
                  .compact(),
              "{}");
    const JSValue::Array skipped = jobs(unchosen);
    ASSERT_EQ(skipped.size(), 1u);
    // Joins the member names in their stored order, so the comparison catches a missing,
    // additional or moved member at once.
    std::string keys;
    for (const std::string& key : skipped[0].object()->keys()) keys += key + " ";
    EXPECT_EQ(keys,
              "schemaVersion id libraryId meetingId origin automaticScope targetId configurationSha256 state attemptId "
              "templateVersion allowIncomplete createdAt updatedAt preDispatchRetries error ");
    EXPECT_EQ(skipped[0]["configurationSha256"]->compact(), "null");
    EXPECT_EQ(textOf(skipped[0]["state"]), "skipped");
    EXPECT_EQ(textOf((*skipped[0]["error"])["code"]), "calendar-enrollment-unavailable");

    // A job file that cannot be read turns a finish into the warning.
    write(jobsFile(settings), "{not json");
    // The damaged file must not make the finish fail: the recording itself is saved, so the reply
    // is a success that carries a warning. This comes last because the queue cannot be read
    // afterwards.
    EXPECT_EQ(
        finish(finished, 1),
        R"({"warning":"Recording saved, but its automatic brief could not be queued. Open the meeting’s Brief tab )"
        R"(to generate it manually. The recording and transcript are unchanged."})");
    stop();
}

TEST_F(BriefJobsWire, PreferenceChangesChooseAndCancelAsTheyShould) {
    const std::string connectFirst = "Connect this AI before making it the default AI.";
    // Builds a complete preferences object. The target is raw JSON, null or a quoted name, and the
    // two flags are the permissions for Codex and Claude.
    const auto preferences = [](const std::string& target, bool codex, bool claude) {
        return R"({"schemaVersion":4,"automaticTargetId":)" + target + R"(,"processingAuthorizations":{"codex-cli":)" +
               (codex ? "true" : "false") + R"(,"claude-cli":)" + (claude ? "true" : "false") + "}}";
    };
    const std::string claudeDefault = preferences(R"("claude-cli")", false, true);
    // The outcomes turn on what was saved before. Permitting one cloud AI with nothing set up
    // makes it the default, but permitting both at once, or one beside a Custom AI, leaves the
    // default Off. A default without its permission is refused, and offline an unchanged default
    // may be saved while a new one may not.
    const struct {
        const char* name;
        bool cloud;
        bool customAI;
        std::string before;  // saved first with cloud AIs on; empty: nothing saved
        std::string next;
        std::string expected;  // the saved Default AI, or the refusal
    } rows[] = {
        {"first cloud connection", true, false, "", preferences("null", true, false), R"("codex-cli")"},
        {"Custom AI already set up", true, true, preferences("null", false, false), preferences("null", true, false),
         "null"},
        {"both cloud AIs at once", true, false, "", preferences("null", true, true), "null"},
        {"no permission", true, false, "", preferences(R"("claude-cli")", true, false), connectFirst},
        {"permission withdrawn", true, false, claudeDefault, preferences(R"("claude-cli")", false, false),
         connectFirst},
        {"offline", false, false, "", claudeDefault, kOffline},
        {"offline, already the Default AI", false, false, claudeDefault, claudeDefault, R"("claude-cli")"},
        {"offline, permission withdrawn", false, false, claudeDefault, preferences(R"("claude-cli")", false, false),
         connectFirst},
    };
    int folder = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has its own numbered settings folder, so preferences and a Custom AI saved by
        // one row cannot decide the next.
        const fs::path own = settings / std::to_string(++folder);
        fs::create_directories(own);
        fs::permissions(own, fs::perms::owner_all);
        // Closes before opening because an open queue refuses other settings; closing one that is
        // not open does no harm. The assertion leaves this lambda alone, not the test.
        const auto reopen = [&](bool cloud) {
            call("briefJobs.close", withRoot());
            ASSERT_EQ(call("briefJobs.open", openParamsIn(own, "", cloud)).compact(), "{}");
        };
        // Starts with cloud on in each case, since the "offline" row shows that a cloud default
        // could not be saved for the first time without it.
        reopen(true);
        if (row.customAI) {
            ASSERT_NE(
                call(
                    "briefJobs.saveCustomAI",
                    request(
                        R"("endpoint":"http://127.0.0.1:9/v1","model":"qwen3","contextWindowTokens":16384,"maxOutputTokens":2048)"))
                    ["settings"],
                nullptr);
        }
        if (!row.before.empty()) {
            ASSERT_NE(call("briefJobs.savePreferences", withRoot(R"("preferences":)" + row.before))["preferences"],
                      nullptr);
        }
        if (!row.cloud) reopen(false);
        // A success gives the saved Default AI and a refusal gives its sentence. Both are compared
        // with the same column.
        const JSValue saved = call("briefJobs.savePreferences", withRoot(R"("preferences":)" + row.next));
        const JSValue* target = saved["preferences"] ? (*saved["preferences"])["automaticTargetId"] : nullptr;
        EXPECT_EQ(target ? target->compact() : messageOf(saved), row.expected);
    }

    // Unfinished recording briefs of three targets, one of them from the calendar.
    ASSERT_EQ(call("briefJobs.close", withRoot()).compact(), "{}");
    ASSERT_EQ(call("briefJobs.open", openParams("", true)).compact(), "{}");
    ASSERT_NE(
        call(
            "briefJobs.saveCustomAI",
            request(
                R"("endpoint":"http://127.0.0.1:9/v1","model":"qwen3","contextWindowTokens":16384,"maxOutputTokens":2048)"))
            ["settings"],
        nullptr);
    // Both permissions are given and Codex is the default, so recordings for any of the three
    // targets can be enrolled.
    ASSERT_NE(call("briefJobs.savePreferences",
                   withRoot(R"("preferences":)" + preferences(R"("codex-cli")", true, true)))["preferences"],
              nullptr);
    const std::string codex = "1b0f7d8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
    const std::string claude = "2b0f7d8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
    const std::string custom = "3b0f7d8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
    std::map<std::string, std::string> jobOf;
    const std::vector<std::pair<std::string, std::string>> targets{
        {codex, "codex-cli"}, {claude, "claude-cli"}, {custom, "local-openai-compatible"}};
    for (const auto& [meeting, target] : targets) {
        writeMeeting(meeting, {segment(1, "Recorded.")});
        // Naming the target as the calendar's gives a choice for each of the three, whichever is
        // the Default AI.
        JSValue choice =
            *call("briefJobs.recordingChoice", withRoot(R"("calendarTarget":")" + target + "\""))["choice"];
        ASSERT_TRUE(choice.object()) << choice.compact();
        // Taking automaticScope out turns the Codex and Claude choices into ordinary Default AI
        // ones. The Custom AI's keeps it and stands for the calendar's brief.
        if (meeting != custom) choice = JSValue(choice.object()->setting("automaticScope", std::nullopt));
        ASSERT_EQ(call("briefJobs.enrollRecording",
                       withRoot(R"("meetingId":")" + meeting + R"(","choice":)" + choice.compact()))
                      .compact(),
                  "{}");
        // Each meeting has one job. Its id is kept because the states are looked up by job from
        // here on.
        jobOf[meeting] = textOf(jobs(meeting)[0]["id"]);
    }
    // Gives the three states in the fixed order Codex, Claude, Custom AI, so one text comparison
    // shows which briefs a change touched and which it left alone.
    const auto states = [&] {
        return stateOf(jobOf[codex]) + " " + stateOf(jobOf[claude]) + " " + stateOf(jobOf[custom]);
    };
    ASSERT_EQ(states(), "recording recording recording");
    // Codex loses its permission: its brief is cancelled.
    ASSERT_NE(call("briefJobs.savePreferences",
                   withRoot(R"("preferences":)" + preferences(R"("claude-cli")", false, true)))["preferences"],
              nullptr);
    // Claude is the Default AI now and keeps its brief. The Custom AI's brief is untouched as
    // well, although its target is not the default.
    EXPECT_EQ(states(), "cancelled recording recording");
    // Default AI Off: unstarted recording briefs go, the calendar's stays.
    ASSERT_NE(call("briefJobs.savePreferences",
                   withRoot(R"("preferences":)" + preferences("null", true, true)))["preferences"],
              nullptr);
    // Claude is still permitted here. Its brief goes because it was there for the Default AI,
    // while the calendar's brief does not depend on that setting.
    EXPECT_EQ(states(), "cancelled cancelled recording");
    // A Custom AI saved again while it was set up leaves Default AI Off.
    ASSERT_NE(
        call(
            "briefJobs.saveCustomAI",
            request(
                R"("endpoint":"http://127.0.0.1:9/v1","model":"qwen3.5","contextWindowTokens":16384,"maxOutputTokens":2048)"))
            ["settings"],
        nullptr);
    EXPECT_EQ((*call("briefJobs.getPreferences", withRoot())["preferences"])["automaticTargetId"]->compact(), "null");
    // Releasing the Custom AI keeps another Default AI and still cancels its briefs.
    const std::string codexDefault = preferences(R"("codex-cli")", true, true);
    // Another default is saved first, so that the release can be shown to leave it alone while it
    // cancels the Custom AI's last brief.
    ASSERT_NE(call("briefJobs.savePreferences", withRoot(R"("preferences":)" + codexDefault))["preferences"], nullptr);
    EXPECT_EQ(call("briefJobs.releaseCustomAI", withRoot()).compact(), "{}");
    EXPECT_EQ(states(), "cancelled cancelled cancelled");
    EXPECT_EQ((*call("briefJobs.getPreferences", withRoot())["preferences"]).compact(),
              JSValue::parse(codexDefault).compact());
    stop();
}

// A profile on a disk that renames only by replacing and gives no file a
// second name (the write-faults preload's switches): both queues take their
// lease all the same, and a meeting's briefs and both queues' lists answer
// as on a local disk.
TEST_F(BriefJobsWire, TheQueuesAnswerOnAProfileWhoseDiskGivesNoSecondName) {
    // The environment is read when a core starts, so the running one is stopped before the
    // variables are changed.
    stop();
    // The answers, and the preload's log of the writes in the settings folder.
    const auto answersOn = [&](int linkRefusal, std::vector<std::string>& writes) {
        // Runs one core on a folder of its own and returns its answers, adding the logged writes
        // to the given list. A refusal of 0 means no preload, which is the local disk the others
        // are compared with; any other value is the errno that links are refused with.
        test::TempFolder disk{"orvane-brief-jobs-disk"};
        // The preload counts the writes below a folder named by a number, 0 disturbing none.
        const fs::path folder = disk.path() / "0";
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        // Removes what an earlier run had set, so the local run really goes without the preload.
        variables.clear();
        if (linkRefusal != 0) {
            // Renames that must not replace fail with EINVAL in each of these runs; only the error
            // for links changes between them.
            variables = {{"LD_PRELOAD", test::builtPath(ORVANE_WRITE_FAULTS_LIBRARY)},
                         {"ORVANE_WRITES_UNDER", (disk.path() / "*").string()},
                         {"ORVANE_WRITES_LOG", (disk.path() / "writes").string()},
                         {"ORVANE_WRITES_NOREPLACE", std::to_string(EINVAL)},
                         {"ORVANE_WRITES_NOLINK", std::to_string(linkRefusal)}};
        }
        start();
        std::vector<std::string> answers;
        // Both queues and the library session are opened before anything is read, and the answers
        // keep this order so that two runs can be compared entry by entry.
        for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
                 {"briefJobs.open", openParamsIn(folder, "", false)},
                 {"analysisJobs.open",
                  withRoot(R"("settingsDirectory":)" + quoted(folder.string()) + R"(,"audio":{"store":"jobs","root":)" +
                           quoted(root()) + R"(},"titles":false)")},
                 {"library.session.open", withRoot()},
                 {"briefJobs.list", request("")},
                 {"analysisJobs.list", withRoot()},
                 {"ui.meetings.readBrief", R"({"request":{"meetingId":")" + kMeeting + "\"}}"}})
            answers.push_back(method + " " + call(method, params).compact());
        // Each queue's lease, whole under one name while the core holds it.
        for (const char* queue : {"brief-jobs", "meeting-analysis"}) {
            std::size_t leases = 0;
            if (fs::exists(folder / queue))
                for (const auto& job : fs::directory_iterator(folder / queue)) {
                    if (!fs::exists(job.path() / "owner.json")) continue;
                    ++leases;
                    // A link count of 1 means that no temporary second name was left beside the
                    // lease.
                    EXPECT_EQ(fs::hard_link_count(job.path() / "owner.json"), 1u) << queue;
                }
            EXPECT_EQ(leases, 1u) << queue;
        }
        stop();
        // Read after the stop, when the log is complete, and before the temporary folder goes at
        // the end of this lambda.
        std::istringstream lines(readFile(disk.path() / "writes"));
        for (std::string line; std::getline(lines, line);) writes.push_back(line);
        return answers;
    };
    std::vector<std::string> local;
    const std::vector<std::string> expected = answersOn(0, local);
    // The local answers must themselves be free of error messages. Otherwise two runs that failed
    // alike would pass as equal.
    for (const std::string& answer : expected) EXPECT_EQ(answer.find("\"message\""), std::string::npos) << answer;
    // EIO: rclone's mount answers it to every link.
    for (const int refusal : {EXDEV, EPERM, EIO}) {
        SCOPED_TRACE(refusal);
        std::vector<std::string> writes;
        EXPECT_EQ(answersOn(refusal, writes), expected);
        // The disk refused the leases' links, so each lease took the road without them.
        std::size_t refused = 0;
        // Counts the refused links of owner.json files. Two are expected, one for each queue,
        // which also proves that the preload took effect; without it the equal answers would show
        // nothing.
        for (const std::string& line : writes)
            if (line.find(" link") != std::string::npos && line.find("/owner.json") != std::string::npos &&
                line.ends_with(" refused"))
                ++refused;
        EXPECT_EQ(refused, 2u) << ::testing::PrintToString(writes);
    }
}

// Both queues' lease sentences and the generic answers of their methods.
const std::string kBriefLease =
    "Another app process owns the brief queue, or its ownership could not be verified. Quit the other app and try "
    "again.";
const std::string kAnalysisLease =
    "Another app process owns automatic meeting analysis, or its ownership could not be verified. Quit the other app "
    "and try again.";
// Given for a fault that is neither a foreign lease nor an unsuitable disk, where trying again can
// succeed.
const std::string kAnalysisFailed = "The meeting analysis operation failed. Reopen the meeting and try again.";
// Kept apart from the generic answers because a retry does not help here; the settings folder has
// to move to another disk.
const std::string kBriefDisk =
    "The brief queue cannot be kept on the disk of its settings folder: that disk cannot read back a file in a folder "
    "renamed there. Keep the settings folder on another disk.";
const std::string kAnalysisDisk =
    "Meeting processing status cannot be kept on the disk of its settings folder: that disk cannot read back a file "
    "in a folder renamed there. Keep the settings folder on another disk.";

// A second core on the same profile: each queue's calls say that another
// app process owns it while the first core holds it, and work once the first
// core has ended.
TEST_F(BriefJobsWire, ASecondCoreOnTheProfileIsToldThatAnotherAppOwnsEachQueue) {
    // Both cores open the analysis queue with this same text, so they meet in the same settings
    // folder.
    const std::string analysisOpen =
        withRoot(R"("settingsDirectory":)" + quoted(settings.string()) + R"(,"audio":{"store":"jobs","root":)" +
                 quoted(root()) + R"(},"titles":false)");
    // Opening succeeds for the second core too. Ownership shows at the calls that need the queue,
    // not at the open.
    const auto openBoth = [&] {
        ASSERT_EQ(call("briefJobs.open", openParams()).compact(), "{}");
        ASSERT_EQ(call("analysisJobs.open", analysisOpen).compact(), "{}");
    };
    openBoth();
    // These calls make the first core use both queues, so that it holds them before the second
    // core starts.
    ASSERT_EQ(call("briefJobs.list", request("")).compact(), R"({"jobs":[]})");
    ASSERT_EQ(call("analysisJobs.list", withRoot()).compact(), R"({"jobs":[]})");
    // start() fills the fixture's core member, so the running core is moved aside first and stays
    // alive beside the new one.
    std::unique_ptr<CoreShell> first = std::move(core);
    start();
    openBoth();
    // Asks twice, so that a refused call is shown neither to take the lease nor to change the
    // answer of the next one.
    for (int look = 0; look < 2; ++look) {
        SCOPED_TRACE(look);
        EXPECT_EQ(failure("briefJobs.list", request("")), kBriefLease);
        EXPECT_EQ(failure("briefJobs.initialize", withRoot()), kBriefLease);
        EXPECT_EQ(failure("analysisJobs.list", withRoot()), kAnalysisLease);
        EXPECT_EQ(failure("analysisJobs.initialize", withRoot()), kAnalysisLease);
        // No job has this id. The answer is still the lease sentence, so ownership is settled
        // before the job is looked up.
        EXPECT_EQ(failure("analysisJobs.retry", withRoot(R"("request":{"jobId":")" + kMeeting + "\"}")),
                  kAnalysisLease);
    }
    // The helpers work on the core member. The first core is swapped in to be stopped, and then
    // the second is swapped back for the last calls, which succeed without opening the queues
    // again.
    std::swap(first, core);
    stop();
    std::swap(first, core);
    EXPECT_EQ(call("briefJobs.list", request("")).compact(), R"({"jobs":[]})");
    EXPECT_EQ(call("analysisJobs.list", withRoot()).compact(), R"({"jobs":[]})");
}

// A read-only open of a queue's ownership guard that fails (the write-faults
// preload refuses the first opens of its record): a fault that may pass
// fails that one call with the generic answer, leaves no guard, and the next
// call takes the lease; an EIO at every open is a disk that cannot read back
// a file of a folder renamed there, said at each call. The other queue works
// meanwhile.
TEST_F(BriefJobsWire, AFaultAtAQueuesOwnershipGuardFailsThatCallAloneUnlessTheDiskCannotReadItBack) {
    stop();
    // The resolved path goes both to the core and into the pattern for the preload, so that the
    // two spell the folder alike.
    const fs::path folder = fs::canonical(settings);
    const std::string analysisOpen =
        withRoot(R"("settingsDirectory":)" + quoted(folder.string()) + R"(,"audio":{"store":"jobs","root":)" +
                 quoted(root()) + R"(},"titles":false)");
    // The number of refused opens decides the outcome. Two refusals with EMFILE fail the first
    // list, and the second succeeds, so one call used both of them up. For EIO one refusal is
    // enough to fail a single call, while 1000 is more than the two lists reach and stands for a
    // disk that fails at each open.
    const struct {
        const char* queue;
        int error;
        int times;
        std::vector<std::string> answers;  // the queue's first lists
    } cases[] = {
        {"brief-jobs", EMFILE, 2, {kFailed, R"({"jobs":[]})"}},
        {"brief-jobs", ENFILE, 2, {kFailed, R"({"jobs":[]})"}},
        {"brief-jobs", EIO, 1, {kFailed, R"({"jobs":[]})"}},
        {"brief-jobs", EIO, 1000, {kBriefDisk, kBriefDisk}},
        {"meeting-analysis", EMFILE, 2, {kAnalysisFailed, R"({"jobs":[]})"}},
        {"meeting-analysis", ENOMEM, 2, {kAnalysisFailed, R"({"jobs":[]})"}},
        {"meeting-analysis", EIO, 1000, {kAnalysisDisk, kAnalysisDisk}},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(std::string(one.queue) + ", " + std::strerror(one.error) + " at " + std::to_string(one.times) +
                     " opens");
        // Both queues start without leases or jobs from the case before, whose core was stopped at
        // the end of its round.
        for (const char* queue : {"brief-jobs", "meeting-analysis"}) fs::remove_all(folder / queue);
        // The pattern reaches the guard's record in one queue's folder, so the other queue runs
        // without faults in the same core.
        variables = {{"LD_PRELOAD", test::builtPath(ORVANE_WRITE_FAULTS_LIBRARY)},
                     {"ORVANE_OPENS_REFUSED", (folder / one.queue / "*" / ".ownership-change" / "owner.json").string()},
                     {"ORVANE_OPENS_ERRNO", std::to_string(one.error)},
                     {"ORVANE_OPENS_TIMES", std::to_string(one.times)}};
        start();
        ASSERT_EQ(call("briefJobs.open", openParamsIn(folder, "", false)).compact(), "{}");
        ASSERT_EQ(call("analysisJobs.open", analysisOpen).compact(), "{}");
        const bool brief = std::string(one.queue) == "brief-jobs";
        // With true it lists the queue under fault, with false the other one. For
        // "meeting-analysis" brief is false, so list(true) calls analysisJobs.list and list(false)
        // calls briefJobs.list.
        const auto list = [&](bool faulted) {
            return faulted == brief ? failure("briefJobs.list", request("")) : failure("analysisJobs.list", withRoot());
        };
        for (const std::string& answer : one.answers) {
            const std::string got = list(true);
            // The table holds bare answers, so the "ok: " that marks a success is cut off before
            // the comparison.
            EXPECT_EQ(got.starts_with("ok: ") ? got.substr(4) : got, answer);
            // Looked at after each answer, the failed ones included: a guard left behind would
            // stand in the way of the next call's attempt to take the lease.
            for (const auto& job : fs::directory_iterator(folder / one.queue))
                for (const auto& entry : fs::directory_iterator(job.path()))
                    EXPECT_FALSE(entry.path().filename().string().starts_with(".ownership-change"))
                        << entry.path() << " left";
        }
        // The queue without faults must answer as usual in the core where the other one has just
        // failed.
        EXPECT_EQ(list(false), R"(ok: {"jobs":[]})");
        stop();
    }
    // Leaves the fixture without the preload for any core that is started afterwards.
    variables.clear();
}

// A profile's settings folder on `rclone mount` with its file cache, as a user
// puts it on a cloud drive. With the default modes (0755, 0644) the private
// folders are refused as not private, which permissions free; with private
// modes the disk still cannot read back a file of a folder renamed there, so
// no ownership guard can be checked and both queues say that this disk cannot
// hold them, at every look and for the next core on the same mount too.
TEST_F(BriefJobsWire, TheQueuesOnAProfileKeptOnAnRcloneMountSayWhyTheyCannotOpen) {
    stop();
    const std::string brief =
        "The brief queue cannot be kept on the disk of its settings folder: that disk cannot "
        "read back a file in a folder renamed there. Keep the settings folder on another disk.";
    const std::string analysis =
        "Meeting processing status cannot be kept on the disk of its settings folder: that disk cannot read back a "
        "file in a folder renamed there. Keep the settings folder on another disk.";
    // Holds the mount options, the sentences of the two queues and the reason that the meeting's
    // brief panel shows.
    struct Case {
        const char* options;
        std::string briefs;
        std::string analyses;
        std::string reason;
    };
    // The umask 077 turns 0777 into 0700 and 0666 into 0600, modes private enough to reach the
    // check of the disk itself. Without it the refusal comes earlier and gives the generic
    // sentences, in which the panel's reason differs from the queue's.
    const std::vector<Case> cases{
        {"--umask 077", brief, analysis, brief},
        {"", "Could not read or save the brief queue. Check storage permissions and free space, then try again.",
         "The meeting analysis operation failed. Reopen the meeting and try again.",
         "The meeting's briefs could not be read. Reload the meeting and try again."}};
    for (const Case& one : cases) {
        SCOPED_TRACE(std::string("rclone mount ") + one.options);
        // The mount lives for one round of the loop, so it is still there when both cores are
        // stopped and gone before the next case mounts its own.
        test::RcloneMount mount(one.options);
        mount.mount();
        // Where no mount can be made, the test is skipped with the reason; that ends the whole
        // test and not just this case.
        if (!mount.why().empty()) GTEST_SKIP() << mount.why();
        const fs::path folder = mount.path() / "settings";
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        variables.clear();
        // The counter hides the fixture's member of the same name inside this loop; start(),
        // call() and stop() go on using the member. The second core meets whatever the first one
        // left on the mount and must give the same answers.
        for (int core = 0; core < 2; ++core) {
            SCOPED_TRACE("core " + std::to_string(core + 1));
            start();
            // Opening the queues succeeds on this disk as well. The trouble shows when their lists
            // are asked for.
            ASSERT_EQ(call("briefJobs.open", openParamsIn(folder, "", false)).compact(), "{}");
            ASSERT_EQ(call("analysisJobs.open",
                           withRoot(R"("settingsDirectory":)" + quoted(folder.string()) +
                                    R"(,"audio":{"store":"jobs","root":)" + quoted(root()) + R"(},"titles":false)"))
                          .compact(),
                      "{}");
            ASSERT_EQ(call("library.session.open", withRoot()).compact(), R"({"unpersisted":0})");
            // Asked again, the answer stays: nothing a retry changes.
            for (int look = 0; look < 2; ++look) {
                EXPECT_EQ(failure("briefJobs.list", request("")), one.briefs);
                EXPECT_EQ(failure("analysisJobs.list", withRoot()), one.analyses);
                // The panel is not refused with an error: it answers normally with the state
                // "unavailable" and a reason that can be shown to the user.
                const JSValue panel = call("ui.meetings.readBrief", R"({"request":{"meetingId":")" + kMeeting + "\"}}");
                EXPECT_EQ(textOf(panel["state"]), "unavailable") << panel.compact();
                EXPECT_EQ(textOf(panel["reason"]), one.reason) << panel.compact();
            }
            // The core is ended before the next one starts, so a lease held by a running process
            // cannot be what the second core reports.
            stop();
        }
    }
}

}  // namespace brief_jobs_executable_tests
}  // namespace orvane
