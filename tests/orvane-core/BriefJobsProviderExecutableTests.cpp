/*
 * Runs meeting briefs through the real core process, with doubles in place of what writes them:
 * fake command-line tools found through the search path, or a local HTTP server that speaks the
 * chat completions protocol. A test opens the queue, permits a target or saves a custom one,
 * enqueues a job and waits for its summary. It then compares what the core replied with what it
 * left behind: the summary file, the job file, the tools' logs and the core's own log. Tool
 * behaviour is set through scenario files and can change while the core runs. Other tests stop or
 * kill the core mid-brief to see how the job settles.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "CoreDomain/Generation/ClaudeProtocol.hpp"
#include "CoreDomain/Generation/CodexProfileStore.hpp"
#include "CoreDomain/Generation/ToolFixtures.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "orvane-core/BriefJobsWire.hpp"
#include "support/OpenAICompatibleServer.hpp"

namespace orvane {
namespace brief_jobs_executable_tests {

using test::OpenAICompatibleServer;

// A valid answer in the shape a brief needs. It cites one passage, S1, which suits the default
// meeting with its single segment.
const std::string kCompletedBrief =
    R"({"schemaVersion":1,"summary":[{"text":"We ship on Friday.","references":["S1"]}],"decisions":[],)"
    R"("actionItems":[],"openQuestions":[],"suggestedTitle":"Release plan"})";

// Waits until the condition holds, for at most the limit.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    // The condition is tried before the clock is looked at, so it runs at least once even with a
    // limit of zero, and once more after the last sleep.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The user's Claude and Codex tools as doubles on the core's search path, in
// a home and temporary folder of their own.
class BriefProvidersWire : public BriefJobsWire {
protected:
    // Declared ahead of the paths below, which are built from it when the fixture is constructed.
    test::TempFolder tools{"orvane-brief-tools"};
    fs::path bin = tools.path() / "bin";
    fs::path claudeLog = tools.path() / "claude.log";
    fs::path codexLog = tools.path() / "codex.log";

    void SetUp() override {
        // Both folders must exist, open to the owner alone, before the core starts with HOME and
        // TMPDIR pointing at them.
        for (const char* name : {"home", "tmp"}) {
            fs::create_directories(tools.path() / name);
            fs::permissions(tools.path() / name, fs::perms::owner_all);
        }
        tooltest::installTool(bin, "claude", "orvane-fake-claude");
        tooltest::installTool(bin, "codex", "orvane-fake-codex");
        setClaude("{}");
        setCodex("{}");
        // The file whose path setClaude hands to the double as its state.
        write(tools.path() / "signed-in", "in");
        // The doubles' folder comes first, so the names claude and codex resolve there before any
        // installed copy. This map has to be filled before the base SetUp, because the core
        // receives its environment when that starts it.
        variables = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                     {"HOME", (tools.path() / "home").string()},
                     {"TMPDIR", (tools.path() / "tmp").string()}};
        BriefJobsWire::SetUp();
    }

    // Replaces the double's whole scenario, so passing {} also drops an earlier mode such as
    // {"brief":{"sleep":60}}. The text must be a JSON object; the log, state and authMethod
    // members are set over whatever it holds. Tests call this with the core running, to change
    // what the next tool run does.
    void setClaude(const std::string& modes) const {
        JSValue scenario = JSValue::parse(modes);
        scenario.object()->set("log", JSValue(claudeLog.string()));
        scenario.object()->set("state", JSValue((tools.path() / "signed-in").string()));
        // Taken from ClaudeProtocol, so the double and the core's code share one spelling of the
        // sign-in kind.
        scenario.object()->set("authMethod", JSValue(std::string(ClaudeProtocol::subscriptionAuthMethod())));
        tooltest::writeText(bin / "claude.json", scenario.compact());
    }
    // As with setClaude, the file is replaced as a whole, but here the modes go under appServer
    // instead of beside the log path.
    void setCodex(const std::string& appServer) const {
        tooltest::writeText(
            bin / "codex.json",
            JSValue::obj({{"log", JSValue(codexLog.string())}, {"appServer", JSValue::parse(appServer)}}).compact());
    }
    // Codex signed in to the core's own Codex profile.
    void signInCodex() const {
        PosixCoreFileSystem files;
        // Built on the profile folder the core was started with, so the sign-in lands where that
        // core looks for it. The core is already running by then, so a test calls this before
        // anything asks about Codex.
        const CodexProfile codex = CodexProfileStore(files, profile.path().string()).create();
        tooltest::writeText(fs::path(codex.path) / "auth.json", "{}");
    }
    // The runs that were asked for a brief, told apart from status checks by their -p argument.
    // The log is read afresh on each call and keeps growing, so the second brief of a test is at
    // index 1.
    std::vector<JSONValue> claudeBriefs() const {
        std::vector<JSONValue> out;
        for (const JSONValue& run : tooltest::loggedRuns(claudeLog)) {
            const auto arguments = tooltest::textsOf(run["arguments"]);
            if (std::find(arguments.begin(), arguments.end(), "-p") != arguments.end()) out.push_back(run);
        }
        return out;
    }
    bool codexRead(const std::string& method) const {
        for (const JSONValue& record : tooltest::loggedRuns(codexLog)) {
            const JSONValue* read = record["read"];
            // Matches the compact JSON text of a message the double read. The closing quote is
            // part of the search, so asking for turn/start does not match a longer method name
            // that begins the same way. Records without a text under read are passed over.
            if (read && read->string() && read->string()->find("\"method\":\"" + method + "\"") != std::string::npos)
                return true;
        }
        return false;
    }

    // Opens with cloud AIs on and allows this one.
    void allow(const std::string& target) {
        // The second argument enables cloud providers, which openParams leaves off by default.
        ASSERT_EQ(call("briefJobs.open", openParams("", true)).compact(), "{}");
        // Both targets are written out each time: the named one as true, the other as false.
        // Allowing one therefore withdraws the other.
        const std::string codex = target == "codex-cli" ? "true" : "false";
        const std::string claude = target == "claude-cli" ? "true" : "false";
        const JSValue saved =
            call("briefJobs.savePreferences", withRoot(R"("preferences":{"schemaVersion":4,"automaticTargetId":null,)"
                                                       R"("processingAuthorizations":{"codex-cli":)" +
                                                       codex + R"(,"claude-cli":)" + claude + "}}"));
        // A failed assertion leaves only this helper. The test is marked as failed but carries on
        // with its next line.
        ASSERT_NE(saved["preferences"], nullptr) << saved.compact();
    }
    // Enqueues a brief and waits for its saved summary; the job's id.
    std::string brief(const std::string& target, JSValue& summary) {
        const JSValue queued = call("briefJobs.enqueue", enqueueParams(target));
        const JSValue* job = queued["job"];
        if (!job) {
            // ASSERT macros need a function returning void, so the failure is recorded by hand.
            // The summary stays as the caller passed it, and the caller's own check of its summary
            // member then ends the test.
            ADD_FAILURE() << queued.compact();
            return {};
        }
        // The id is passed on as the JSON it arrived in, quotes included. The longer limit covers
        // the whole run of the tool, not just a quick reply.
        summary = call("briefJobs.wait", withRoot(R"("jobId":)" + (*job)["id"]->compact()), 120s);
        return textOf((*job)["id"]);
    }
    // The model and tool version the steps reported, as the summary keeps them.
    static std::string model(const JSValue& summary) {
        const JSValue* saved = summary["summary"];
        if (!saved) return "<no summary>";
        return textOf((*saved)["model"]) + " " + textOf((*saved)["modelSelection"]) + " " +
               textOf((*saved)["cliVersion"]);
    }
};

// Two briefs on one core: the first runs to its end and is compared in the reply, the summary file
// and the queue; the second is cut off by closing the core's input.
TEST_F(BriefProvidersWire, AClaudeBriefCompletesAndTheEndOfInputCancelsARunningOne) {
    allow("claude-cli");
    JSValue summary;
    const std::string jobId = brief("claude-cli", summary);
    ASSERT_NE(summary["summary"], nullptr) << summary.compact();
    const JSValue& saved = *summary["summary"];
    EXPECT_EQ(textOf(saved["status"]), "completed") << summary.compact();
    EXPECT_EQ(model(summary), "claude-sonnet-4-5 provider-selected 2.1.259") << summary.compact();
    // The same status must be in the file named after the summary's id, not only in the reply.
    EXPECT_EQ(textOf(savedSummary(kMeeting, textOf(saved["id"]))["status"]), "completed");
    EXPECT_EQ(stateOf(jobId), "completed");
    ASSERT_EQ(claudeBriefs().size(), 1u);
    // The transcript reached the tool on its input, nowhere else.
    EXPECT_NE(claudeBriefs()[0]["stdin"]->string()->find("ship the release on Friday"), std::string::npos);

    // A brief the tool takes long over: the end of input stops the tool, and
    // the job settles from its saved cancelled summary before the core exits.
    setClaude(R"({"brief":{"sleep":60}})");
    const JSValue queued = call("briefJobs.enqueue", enqueueParams("claude-cli"));
    ASSERT_NE(queued["job"], nullptr) << queued.compact();
    const std::string running = textOf((*queued["job"])["id"]);
    // The attempt id names the summary file. It is kept now because the core will be gone when the
    // file is read.
    const std::string attempt = textOf((*queued["job"])["attemptId"]);
    // Stopping earlier could cancel the job before the tool had started, and there would be no
    // process id to check.
    ASSERT_TRUE(eventually([&] { return claudeBriefs().size() == 2; }));
    const int tool = static_cast<int>(*claudeBriefs()[1]["pid"]->number());
    const auto started = std::chrono::steady_clock::now();
    // Also expects exit code 0, so the core has to end in good order with a brief still running.
    stop();
    // Half of the tool's 60 second sleep, so passing means the tool was cut short and not waited
    // for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // Signal 0 delivers nothing and only asks whether the process exists. There is no polling
    // here: once the core has exited, its tool must be gone too.
    EXPECT_NE(::kill(tool, 0), 0) << "the Claude tool outlived the core";
    EXPECT_EQ(textOf(savedSummary(kMeeting, attempt)["status"]), "cancelled");
    // Settled on disk by the core itself, not left to the next one's recovery.
    const JSValue stored = JSValue::parse(readFile(jobsFile(settings)));
    // Stays as it is if the job is not in the file, so a lost job reads differently from one in
    // the wrong state.
    std::string state = "<missing>";
    for (const JSValue& job : *stored["jobs"]->array())
        if (textOf(job["id"]) == running) state = textOf(job["state"]);
    EXPECT_EQ(state, "cancelled") << stored.compact();
}

// The core checks the tool's sign-in before it asks for a brief. A 30 second status run holds the
// job at that point while the test cancels it.
TEST_F(BriefProvidersWire, CancellingAClaudeBriefDuringItsStatusCheckStopsTheToolOnce) {
    allow("claude-cli");
    setClaude(R"({"status":{"sleep":30}})");
    const auto statusRuns = [&] {
        std::vector<JSONValue> out;
        for (const JSONValue& run : tooltest::loggedRuns(claudeLog)) {
            const auto arguments = tooltest::textsOf(run["arguments"]);
            // Only the last two arguments are compared, so options placed before them do not
            // matter.
            if (arguments.size() >= 2 && arguments[arguments.size() - 2] == "auth" && arguments.back() == "status")
                out.push_back(run);
        }
        return out;
    };
    const JSValue queued = call("briefJobs.enqueue", enqueueParams("claude-cli"));
    ASSERT_NE(queued["job"], nullptr) << queued.compact();
    const std::string jobId = textOf((*queued["job"])["id"]);
    // Cancelling is only of interest once the check is under way, and its log entry is where the
    // process id comes from.
    ASSERT_TRUE(eventually([&] { return statusRuns().size() == 1; }));
    const int tool = static_cast<int>(*statusRuns()[0]["pid"]->number());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("briefJobs.cancel", request(R"("jobId":)" + quoted(jobId))).compact(), "{}");
    EXPECT_TRUE(eventually([&] { return stateOf(jobId) == "cancelled"; }));
    // Below the 30 seconds the check would sleep, so the cancel must have ended it early.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // Polled, unlike after a stop, because the core lives on and the process may take a moment to
    // disappear.
    EXPECT_TRUE(eventually([&] { return ::kill(tool, 0) != 0; })) << "the status check outlived its cancel";
    // Stopped once, and no brief was started.
    std::this_thread::sleep_for(500ms);
    // The pause before this leaves time for a second check or a brief to appear in the log. The
    // count covers the whole test, so opening the queue and saving preferences must not have run a
    // check either.
    EXPECT_EQ(statusRuns().size(), 1u);
    EXPECT_TRUE(claudeBriefs().empty());
    // The connection is free again.
    setClaude("{}");
    // Needs a new status run with the quick scenario, which shows that the cancelled job no longer
    // holds the tool.
    EXPECT_EQ((*call("briefJobs.status", withRoot(R"("targetId":"claude-cli")"))["status"])["available"]->compact(),
              "true");
    stop();
}

// Sign-in comes first, since the status asked for below must already find Codex available.
TEST_F(BriefProvidersWire, ACodexBriefCompletesAndKeepsTheCalendarCheckWaiting) {
    signInCodex();
    allow("codex-cli");
    EXPECT_EQ((*call("briefJobs.status", withRoot(R"("targetId":"codex-cli")"))["status"])["available"]->compact(),
              "true");

    // While Codex works on a brief, the calendar check does not ask it.
    setCodex(R"({"holdTurn":true})");
    // With holdTurn the turn does not finish by itself, so the job is still running when the
    // calendar check is made.
    const JSValue held = call("briefJobs.enqueue", enqueueParams("codex-cli"));
    ASSERT_NE(held["job"], nullptr) << held.compact();
    // Once the double has read turn/start, Codex is truly at work on the brief. The longer limit
    // leaves room for the tool to start and the steps before the turn.
    ASSERT_TRUE(eventually([&] { return codexRead("turn/start"); }, 60s));
    EXPECT_EQ(failure("briefJobs.assertCalendarBriefTarget", withRoot(R"("targetId":"codex-cli")")),
              "Codex is creating a brief. Check this connection after it finishes.");
    EXPECT_EQ(call("briefJobs.cancel", request(R"("jobId":)" + (*held["job"])["id"]->compact())).compact(), "{}");
    // Read straight after the cancel reply, without polling: the job must have settled by the time
    // the core answers.
    EXPECT_EQ(stateOf(textOf((*held["job"])["id"])), "cancelled");

    // Lifts the hold, or the next brief would hang in the same way.
    setCodex("{}");
    JSValue summary;
    const std::string jobId = brief("codex-cli", summary);
    ASSERT_NE(summary["summary"], nullptr) << summary.compact();
    EXPECT_EQ(textOf((*summary["summary"])["status"]), "completed") << summary.compact();
    EXPECT_EQ(model(summary), "gpt-5 provider-selected 0.55.0") << summary.compact();
    EXPECT_EQ(stateOf(jobId), "completed");
    // The very call refused during the held turn now succeeds, so the refusal ended with the work.
    EXPECT_EQ(call("briefJobs.assertCalendarBriefTarget", withRoot(R"("targetId":"codex-cli")")).compact(), "{}");
    stop();
}

// A Custom AI server answering each step with a fact citing the first
// passage the step allows.
class ChunkedBriefWire : public BriefJobsWire {
protected:
    OpenAICompatibleServer server{profile.path()};
    // Guards phases, which the server's handler fills while the core is asking and the test body
    // reads afterwards.
    std::mutex lock;

    void SetUp() override {
        // The model name the tests save in their connection settings.
        server.setModelIds({"qwen3"});
        BriefJobsWire::SetUp();
    }
    std::vector<std::string> phases;  // the pipeline phase saved when each step was asked

    void answerEachStep() {
        server.http().setOverride("/v1/chat/completions", [this](const test::OidcTestProvider::Request& request,
                                                                 OpenAICompatibleServer::Response& out) {
            // Follows the request's schema down to the list of passages the summary may cite. A
            // missing key turns the pointer null and the remaining keys leave it so.
            const JSValue body = JSValue::parse(request.body);
            const JSValue* schema = body["response_format"];
            for (const char* key : {"json_schema", "schema", "properties", "summary", "items", "properties",
                                    "references", "items", "enum"})
                schema = schema ? (*schema)[key] : nullptr;
            // An enum of ["S7","S8"] makes the answer cite S7; without a list it cites S1. A fixed
            // S1 would be wrong for a chunk that does not contain that passage.
            const std::string cited =
                schema && schema->array() && !schema->array()->empty() ? textOf(&(*schema->array())[0]) : "S1";
            // The phase is read from the library on disk while the core waits for this answer, so
            // it shows what had been saved before the step was asked. The two placeholders tell a
            // missing summary from one without a pipeline.
            std::string phase = "<no pending summary>";
            for (const auto& entry : fs::directory_iterator(library.path() / kMeeting / "notes")) {
                const JSValue saved = JSValue::parse(readFile(entry.path()));
                if (textOf(saved["status"]) != "pending") continue;
                const JSValue* pipeline = saved["pipeline"];
                phase = pipeline ? textOf((*pipeline)["phase"]) : "<no pipeline>";
            }
            {
                // Held only for the append, not while files are read.
                std::lock_guard guard(lock);
                phases.push_back(phase);
            }
            out = OpenAICompatibleServer::text(
                R"({"schemaVersion":1,"summary":[{"text":"Passage facts.","references":[")" + cited +
                R"("]}],"decisions":[],"actionItems":[],"openQuestions":[],"suggestedTitle":"Release plan"})");
        });
    }
};

TEST_F(ChunkedBriefWire, ALongTranscriptGoesThroughEveryChunkAndASynthesis) {
    std::vector<std::string> segments;
    // Each passage is 130 to 132 characters long, about 39,500 in all, set against a context
    // window of 8192 tokens. That is meant to be too much for one request.
    for (int n = 0; n < 300; ++n)
        segments.push_back(segment(n, "Passage " + std::to_string(n) + " " + std::string(120, 'w')));
    // Replaces the short meeting SetUp wrote. This has to happen before the brief is enqueued.
    writeMeeting(kMeeting, segments);
    answerEachStep();
    ASSERT_EQ(call("briefJobs.open", openParams()).compact(), "{}");
    const JSValue saved = call(
        "briefJobs.saveCustomAI",
        request(
            R"("endpoint":")" + server.endpoint() +
            R"(","model":"qwen3","contextWindowTokens":8192,"maxOutputTokens":2048,"outputBudgetMode":"automatic")"));
    ASSERT_NE(saved["settings"], nullptr) << saved.compact();

    const JSValue queued = call("briefJobs.enqueue", enqueueParams("local-openai-compatible"));
    ASSERT_NE(queued["job"], nullptr) << queued.compact();
    const std::string attemptId = textOf((*queued["job"])["attemptId"]);
    const JSValue summary = call("briefJobs.wait", withRoot(R"("jobId":)" + (*queued["job"])["id"]->compact()), 120s);
    ASSERT_NE(summary["summary"], nullptr) << summary.compact();
    const JSValue onDisk = savedSummary(kMeeting, attemptId);
    EXPECT_EQ(textOf(onDisk["status"]), "completed") << onDisk.compact();
    const JSValue* pipeline = onDisk["pipeline"];
    ASSERT_NE(pipeline, nullptr) << onDisk.compact();
    EXPECT_EQ(textOf((*pipeline)["phase"]), "completed");
    // A count that is not a number becomes 0 and fails the next check.
    const double chunks = (*pipeline)["totalChunks"]->number().value_or(0);
    EXPECT_GT(chunks, 1);
    // One request per chunk, then the synthesis.
    std::lock_guard guard(lock);
    // With 5 chunks the server must have been asked 6 times; a repeated or skipped step breaks the
    // sum.
    ASSERT_EQ(static_cast<double>(phases.size()), chunks + 1);
    // Stops one short of the end, because the last request is the synthesis and not an extraction.
    // Writing n + 1 on the left avoids the unsigned wrap that size() - 1 has on an empty list.
    for (std::size_t n = 0; n + 1 < phases.size(); ++n) EXPECT_EQ(phases[n], "extracting") << n;
    EXPECT_EQ(stateOf(textOf((*queued["job"])["id"])), "completed");
}

TEST_F(ChunkedBriefWire, AKilledCoreLeavesItsBriefToTheNextOneAsInterrupted) {
    ASSERT_EQ(call("briefJobs.open", openParams()).compact(), "{}");
    ASSERT_NE(call("briefJobs.saveCustomAI",
                   request(R"("endpoint":")" + server.endpoint() +
                           R"(","model":"qwen3","contextWindowTokens":16384,"maxOutputTokens":2048)"))["settings"],
              nullptr);
    // A response that never completes keeps the job dispatched for as long as the test needs.
    OpenAICompatibleServer::Response stalled;
    stalled.stall = true;
    server.queueCompletions({stalled});
    const JSValue queued = call("briefJobs.enqueue", enqueueParams("local-openai-compatible"));
    ASSERT_NE(queued["job"], nullptr) << queued.compact();
    const std::string jobId = textOf((*queued["job"])["id"]);
    const std::string attempt = textOf((*queued["job"])["attemptId"]);
    // The kill must come after the request has gone out; before that, the job would not be in the
    // state the next core has to recover.
    ASSERT_TRUE(server.http().waitForRequests("/v1/chat/completions", 1, 30s));
    EXPECT_EQ(stateOf(jobId), "dispatched");

    ::kill(core->pid(), SIGKILL);
    // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(core->wait(30s), 128 + SIGKILL);

    // The next core takes the folder over from the dead one.
    server.queueCompletions({OpenAICompatibleServer::text(kCompletedBrief)});
    start();
    ASSERT_EQ(call("briefJobs.open", openParams()).compact(), "{}");
    const JSValue::Array listed = jobs();
    // The restart neither loses the old job nor adds another, and the lines below index the first
    // entry.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(textOf(listed[0]["state"]), "interrupted");
    EXPECT_EQ(textOf((*listed[0]["error"])["code"]), "dispatch-interrupted") << listed[0].compact();
    // Only the job records the interruption; the summary file still says what the dead core last
    // wrote.
    EXPECT_EQ(textOf(savedSummary(kMeeting, attempt)["status"]), "pending");

    // An interrupted job must not block a new brief for the same meeting and target.
    const JSValue next = call("briefJobs.enqueue", enqueueParams("local-openai-compatible"));
    ASSERT_NE(next["job"], nullptr) << next.compact();
    const JSValue summary = call("briefJobs.wait", withRoot(R"("jobId":)" + (*next["job"])["id"]->compact()), 60s);
    ASSERT_NE(summary["summary"], nullptr) << summary.compact();
    EXPECT_EQ(textOf((*summary["summary"])["status"]), "completed");
    stop();
}

// A server that answers the brief's schema request with plain text leaves no
// brief; the job's warnings and one log line say why, never what was said.
TEST_F(ChunkedBriefWire, APlainTextAnswerLeavesNoBriefAndTheLogSaysWhy) {
    // Kept in a variable because the log lines are searched for these exact words at the end.
    const std::string answer = "Here is your summary: the release ships on Friday.";
    server.queueCompletions({OpenAICompatibleServer::text(answer)});
    ASSERT_EQ(call("briefJobs.open", openParams()).compact(), "{}");
    ASSERT_NE(call("briefJobs.saveCustomAI",
                   request(R"("endpoint":")" + server.endpoint() +
                           R"(","model":"qwen3","contextWindowTokens":16384,"maxOutputTokens":2048)"))["settings"],
              nullptr);
    const JSValue queued = call("briefJobs.enqueue", enqueueParams("local-openai-compatible"));
    ASSERT_NE(queued["job"], nullptr) << queued.compact();
    const std::string jobId = textOf((*queued["job"])["id"]);
    const JSValue summary = call("briefJobs.wait", withRoot(R"("jobId":)" + quoted(jobId)), 120s);
    ASSERT_NE(summary["summary"], nullptr) << summary.compact();
    const JSValue& saved = *summary["summary"];
    // The wait still returns a summary, but its status says that no valid brief came out of it.
    EXPECT_EQ(textOf(saved["status"]), "incomplete") << saved.compact();
    const std::string cause =
        "The model did not return valid extraction JSON. Unvalidated text, including possible thinking, was not used "
        "as a brief.";
    const JSValue* warnings = saved["warnings"];
    ASSERT_TRUE(warnings && warnings->array() && !warnings->array()->empty()) << saved.compact();
    // Other warnings may come earlier; the cause has to be the last. The log line below must carry
    // the same text.
    EXPECT_EQ(textOf(&warnings->array()->back()), cause);
    EXPECT_EQ(stateOf(jobId), "incomplete");

    // What the server was asked for, on the first try and the repair: one
    // strict schema of the meeting's facts.
    const std::vector<JSValue> bodies = server.chatBodies();
    // Without this, the loop would pass with nothing to look at.
    ASSERT_FALSE(bodies.empty());
    for (const JSValue& body : bodies) {
        const JSValue* format = body["response_format"];
        ASSERT_NE(format, nullptr) << body.compact();
        EXPECT_EQ(textOf((*format)["type"]), "json_schema");
        const JSValue* schema = (*format)["json_schema"];
        ASSERT_NE(schema, nullptr) << format->compact();
        EXPECT_EQ(textOf((*schema)["name"]), "meeting_facts");
        // Compared as compact JSON, so the boolean true passes while the string "true" would keep
        // its quotes and fail.
        EXPECT_EQ((*schema)["strict"] ? (*schema)["strict"]->compact() : "<none>", "true");
    }

    const std::optional<JSONValue> logged = core->waitForLog("brief_unfinished", 30s);
    ASSERT_TRUE(logged) << "no brief_unfinished line within the guard";
    // Parsed again into the value type that textOf accepts.
    const JSValue line = JSValue::parse(logged->serialized());
    EXPECT_EQ(textOf(line["level"]), "warning");
    EXPECT_EQ(textOf(line["jobId"]), jobId);
    EXPECT_EQ(textOf(line["meetingId"]), kMeeting);
    EXPECT_EQ(textOf(line["targetId"]), "local-openai-compatible");
    EXPECT_EQ(textOf(line["state"]), "incomplete");
    EXPECT_EQ(textOf(line["cause"]), cause);
    // The core ends before the logs are gone through, so lines written during shutdown are
    // searched and counted as well.
    stop();
    std::size_t told = 0;
    for (const JSONValue& each : core->logs()) {
        const std::string text = each.serialized();
        // These words come from the default meeting's transcript; the next check looks for the
        // server's answer, which is worded differently so that each leak shows by itself.
        EXPECT_EQ(text.find("ship the release"), std::string::npos) << text;
        EXPECT_EQ(text.find(answer), std::string::npos) << text;
        const std::string* event = each.stringMember("event");
        if (event && *event == "brief_unfinished") ++told;
    }
    EXPECT_EQ(told, 1u);
}

}  // namespace brief_jobs_executable_tests
}  // namespace orvane
