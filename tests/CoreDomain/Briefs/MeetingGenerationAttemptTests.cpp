/*
 * Exercises brief generation attempts from request to saved file: the limit of one attempt at a
 * time, the checks made before anything is sent, retries, plans of one or several chunks, and the
 * title and speaker status added afterwards. The fixture's provider script supplies the model's
 * answers, while its snapshots, pipeline and speakers functions stand in for the service's other
 * sources. Tests set those three functions before make() builds the service, then read the result
 * both from generate and from the files on disk. Refusals are compared by their exact text, and
 * failureOf yields "ok" when nothing was thrown.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "CoreDomain/Briefs/BriefSpeakerFixtures.hpp"
#include "CoreDomain/Briefs/GenerationServiceFixtures.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane::brief_library {
namespace {

namespace summaries = testing::summaries;

// Three rows of RetryChoices expect this one refusal: a completed brief, another provider and
// another transcript revision.
const std::string retryChoice =
    "Choose a failed, incomplete, or cancelled brief from this exact transcript and the same provider to retry. If the "
    "transcript or provider changed, create a new brief instead.";
// Expected when a snapshot names another digest or revision, or reports itself unavailable.
const std::string changedBefore = "The transcript changed before generation. Try again.";

using AttemptTest = ServiceTest;

// A meeting of `count` long final segments.
JSValue longTranscript(const std::string& id, int count) {
    // For n = 7 this makes segment "s7" at 7000 with the text "Passage 7 " and 120 letters. The
    // pipeline tests ask for 300 segments, so over 36,000 characters, which must plan into more
    // than one chunk with the settings they save.
    JSValue::Array segments;
    for (int n = 0; n < count; ++n) {
        segments.push_back(
            segment("s" + std::to_string(n), n * 1000.0, "Passage " + std::to_string(n) + " " + std::string(120, 'w')));
    }
    return transcriptOf(id, std::move(segments));
}

// The first call is parked inside the provider, which gives the test a fixed moment to try a
// second call and a listing before it cancels.
TEST_F(AttemptTest, OneAttemptAtATime) {
    Service& target = make();
    std::promise<void> waiting;
    // The scripted answer serves one call only. The last generate of this test therefore completes
    // instead of blocking, and the promise is not set twice, which would throw.
    providers->script(ScriptedBriefProviders::blocking([&] { waiting.set_value(); }));
    const Service::Execution run = execution();
    const JSValue asked = request("local-openai-compatible");
    auto first = testing::aside([&] { return target.generate(&asked, run); });
    // The second call must not start before this point, or it could become the running attempt
    // itself. EXPECT rather than ASSERT lets the test go on to the cancel that releases the
    // blocked call.
    EXPECT_TRUE(testing::readyWithin(waiting.get_future(), "the generation to reach its provider"));

    EXPECT_EQ(failureOf([&] { target.generate(&asked, std::nullopt); }),
              "A summary is already generating. Cancel it or wait for it to finish.");
    // Listing while it runs keeps the running attempt's file pending.
    const JSValue listing = json(R"({"meetingId":")" + meetingId + "\"}");
    // The list of extra active ids is empty, so the service has to recognise its own running
    // attempt.
    const JSValue::Array listed = target.listSummaries(&listing, {});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(text(listed[0]["status"]), "pending");

    // A cancel that arrives while the provider works is not thrown to the caller: generate returns
    // a brief with status cancelled and the message as its error.
    run.cancellation->cancel();
    ASSERT_TRUE(testing::readyWithin(first, "`first` to end"));
    const JSValue ended = first.get();
    EXPECT_EQ(text(ended["status"]), "cancelled");
    EXPECT_EQ(text(ended["error"]), "Generation cancelled. The recording and transcript are unchanged.");
    // The service is idle again.
    EXPECT_EQ(text(target.generate(&asked, std::nullopt)["status"]), "completed");
}

// Three requests for one transcript: the first two are refused before a file or provider call
// exists, the third goes through with consent.
TEST_F(AttemptTest, TranscriptChecksBeforeAnythingIsWritten) {
    Service::Execution run = execution();
    // The execution names a digest other than that of the saved transcript, as when a queued
    // request is overtaken by an edit.
    run.expectedTranscriptSha256 = std::string(64, '0');
    const JSValue asked = request("local-openai-compatible");
    EXPECT_EQ(failureOf([&] { make().generate(&asked, run); }),
              "The transcript changed after this brief was queued. Review it and generate a new brief. No transcript "
              "was sent.");

    // The interrupted manifest makes the transcript count as incomplete. This call has no
    // execution, hence no expected digest, so the refusal comes from the completeness check alone.
    writeManifest(meetingId, manifestOf(meetingId, "2026-03-01T10:00:00.000Z", "interrupted"));
    EXPECT_EQ(failureOf([&] { make().generate(&asked, std::nullopt); }),
              "This transcript is incomplete. Confirm that you want to summarize the available finalized text.");
    // Covers both refusals above, and has to stand before the consented call, which writes a brief
    // and reaches the provider.
    EXPECT_FALSE(wroteNotes());
    EXPECT_TRUE(providers->calls().empty());

    // Consent lifts the refusal but does not hide the state: the brief still records its
    // transcript as incomplete.
    const JSValue consented = request("local-openai-compatible", {{"allowIncomplete", JSValue(true)}});
    const JSValue saved = make().generate(&consented, std::nullopt);
    EXPECT_EQ(text(saved["transcriptStatus"]), "incomplete");
    EXPECT_EQ(text(saved["status"]), "completed");
}

// Creates a completed, a failed and a length-stopped brief, then tries to retry each in allowed
// and refused ways.
TEST_F(AttemptTest, RetryChoices) {
    providers->setStatus("codex-cli", cloudStatus("chatgpt"));
    // The "another revision" row points at this transcript, whose text differs from the one the
    // failed brief was made from.
    writeRevision(meetingId, revisionId, "completed", transcriptOf(meetingId, {segment("1", 0, "Hi")}));
    // Runs one generation and returns the id of its brief. Without an answer the provider's
    // default reply is used, which completes.
    const auto brief = [&](std::optional<Answer> answer, const JSValue& asked) {
        if (answer) providers->script(*answer);
        return text(make().generate(&asked, std::nullopt)["id"]);
    };
    const std::string completed = brief(std::nullopt, request("local-openai-compatible"));
    const std::string failed =
        brief(ScriptedBriefProviders::failing("Server busy."), request("local-openai-compatible"));
    // A normal answer is altered to stop at its length limit. Status incomplete with finish reason
    // length is what later permits retryWithMoreOutput; the merely failed brief is refused it.
    const std::string lengthStopped = brief(ScriptedBriefProviders::answer([](const JSValue& p) {
                                                JSValue result = ScriptedBriefProviders::completed(p);
                                                result.object()->set("status", JSValue("incomplete"));
                                                result.object()->set("finishReason", JSValue("length"));
                                                return result;
                                            }),
                                            request("local-openai-compatible"));
    const std::string retryLimit =
        "Only a Custom AI brief stopped by its output limit can be retried with more output.";

    // Besides a refusal text or "ok", expected may hold the marker "(store refusal)": the call
    // must fail, but its wording is left open.
    struct Case {
        const char* name;
        JSValue request;
        std::string expected;  // a refusal, or "ok"
    };
    // Builds a request whose retryOf names the earlier brief, next to whatever extra fields the
    // row needs.
    const auto retry = [&](const std::string& target, const std::string& of,
                           std::vector<std::pair<std::string, JSValue>> extra = {}) {
        extra.emplace_back("retryOf", JSValue(of));
        return request(target, std::move(extra));
    };
    // The two accepted rows must stay last and in this order, because the check after the loop
    // finds the length-stopped retry by its position among the provider calls.
    const std::vector<Case> cases = {
        {"a completed brief", retry("local-openai-compatible", completed), retryChoice},
        {"another provider", retry("codex-cli", failed), retryChoice},
        {"another revision", retry("local-openai-compatible", failed, {{"transcriptRevisionId", JSValue(revisionId)}}),
         retryChoice},
        {"more output without a length stop",
         retry("local-openai-compatible", failed, {{"retryWithMoreOutput", JSValue(true)}}), retryLimit},
        {"more output from a cloud tool", retry("codex-cli", failed, {{"retryWithMoreOutput", JSValue(true)}}),
         "A larger output budget requires an explicit retry of a Custom AI brief."},
        {"an unknown brief", retry("local-openai-compatible", uuid(999)), "(store refusal)"},
        {"more output after a length stop",
         retry("local-openai-compatible", lengthStopped, {{"retryWithMoreOutput", JSValue(true)}}), "ok"},
        {"the same provider", retry("local-openai-compatible", failed), "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the attempt, so a refused row can prove that it made no provider call.
        const std::size_t calls = providers->calls().size();
        JSValue saved;
        const std::string failure = failureOf([&] { saved = make().generate(&c.request, std::nullopt); });
        if (c.expected == "(store refusal)") {
            EXPECT_NE(failure, "ok");
        } else {
            EXPECT_EQ(failure, c.expected);
        }
        // A refused row has no saved brief to inspect, so the checks below apply to accepted
        // retries only.
        if (c.expected != "ok") {
            EXPECT_EQ(providers->calls().size(), calls);
            continue;
        }
        EXPECT_EQ(text(saved["retryOf"]), text(c.request["retryOf"]));
        EXPECT_EQ(saved["templateVersion"]->compact(), "3");
    }
    // The length-stopped retry asked with the larger, manual output budget.
    const Call moreOutput = providers->calls()[providers->calls().size() - 2];
    EXPECT_GT(*moreOutput.config["maxOutputTokens"]->number(), 2048);
}

// A retry keeps the template version of the brief it repeats. The stored record yields 2 here,
// whereas retries of freshly made briefs in RetryChoices carry 3.
TEST_F(AttemptTest, TemplateVersionFollowsTheRetriedBrief) {
    JSObject earlier = summaries::record();
    earlier.set("id", JSValue(uuid(600)));
    earlier.set("meetingId", JSValue(meetingId));
    // Digest and provider have to match the request below; otherwise the retry would be refused
    // with retryChoice before any version is chosen.
    earlier.set("transcriptSha256", JSValue(savedDigest(meetingId)));
    earlier.set("targetId", JSValue("local-openai-compatible"));
    earlier.set("status", JSValue("failed"));
    earlier.set("error", JSValue("Server busy."));
    // Clears what a finished brief would hold, so the record reads as a failed attempt with no
    // output.
    earlier.set("text", JSValue(""));
    earlier.set("extraction", std::nullopt);
    earlier.set("finishReason", std::nullopt);
    writeSummary(meetingId, earlier);
    const JSValue asked = request("local-openai-compatible", {{"retryOf", JSValue(uuid(600))}});
    const JSValue saved = make().generate(&asked, std::nullopt);
    EXPECT_EQ(text(saved["status"]), "completed");
    EXPECT_EQ(saved["templateVersion"]->compact(), "2");
    // The version must also reach the provider's prepared request, not just the saved brief.
    EXPECT_EQ(providers->calls().back().prepared["templateVersion"]->compact(), "2");
}

// The snapshots function decides which transcript state a generation may use. The rows vary its
// answer; the part after them checks what the service asks it for.
TEST_F(AttemptTest, TranscriptSnapshots) {
    const std::string digest = savedDigest(meetingId);
    std::vector<std::string> asks;
    struct Case {
        const char* name;
        std::function<JSValue()> answer;
        std::string expected;
    };
    // Starts from a snapshot that matches the saved transcript, then lets the given fields replace
    // or extend it. Thus "another digest" overwrites transcriptSha256 with 64 e's, while
    // "accepted" passes no fields and keeps the match.
    const auto snapshot = [&](std::vector<std::pair<std::string, JSValue>> fields) {
        JSObject made{{"transcriptSha256", JSValue(digest)}, {"transcriptSnapshotId", JSValue(std::string(64, '5'))}};
        for (auto& [key, value] : fields) made.set(key, std::move(value));
        return JSValue(std::move(made));
    };
    // Answers are functions because one row throws instead of returning. The accepted row comes
    // last since it writes a brief, after which the check that no notes were written could not
    // hold for a refused row.
    const std::vector<Case> cases = {
        {"another digest",
         [&] {
             return snapshot({{"transcriptSha256", JSValue(std::string(64, 'e'))}});
         },
         changedBefore},
        {"another revision",
         [&] {
             return snapshot({{"transcriptRevisionId", JSValue(revisionId)}});
         },
         changedBefore},
        {"unavailable",
         [&] {
             return snapshot({{"transcriptSnapshotUnavailable", JSValue(true)}});
         },
         changedBefore},
        {"capture failed", []() -> JSValue { throw MeetingNotesError("Capture is not ready."); },
         "Capture is not ready."},
        {"accepted", [&] { return snapshot({}); }, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures the current row by reference, which is valid because the function is replaced
        // for each row and again after the loop.
        snapshots = [&](const JSValue& ask) {
            asks.push_back(ask.compact());
            return c.answer();
        };
        const JSValue asked = request("local-openai-compatible");
        JSValue saved;
        EXPECT_EQ(failureOf([&] { saved = make().generate(&asked, std::nullopt); }), c.expected);
        if (c.expected == "ok") {
            EXPECT_EQ(text(saved["transcriptSnapshotId"]), std::string(64, '5'));
        } else {
            EXPECT_FALSE(wroteNotes());
        }
    }
    // A first generation names the meeting and nothing else, with no preferCurrent field.
    EXPECT_EQ(asks.back(), R"({"meetingId":")" + meetingId + "\"}");

    // A retry asks for the earlier snapshot, or for none when it had none.
    providers->script(ScriptedBriefProviders::failing("Server busy."));
    // This snapshot has a digest but no id, so the failed brief made from it has no earlier
    // snapshot for its retry to name.
    snapshots = [&](const JSValue& ask) {
        asks.push_back(ask.compact());
        return JSValue::obj({{"transcriptSha256", JSValue(digest)}});
    };
    // generate takes the request by pointer. The temporary owner lives until the end of the full
    // expression, so the pointer stays valid during the call.
    const JSValue failed =
        make().generate(&*std::make_unique<JSValue>(request("local-openai-compatible")), std::nullopt);
    const JSValue retried = request("local-openai-compatible", {{"retryOf", *failed["id"]}});
    make().generate(&retried, std::nullopt);
    // With no earlier snapshot to name, the retry sends preferCurrent as false.
    EXPECT_EQ(asks.back(), R"({"meetingId":")" + meetingId + R"(","preferCurrent":false})");
}

// Captures the file as it stands while the provider runs, since generate replaces the pending
// state before it returns.
TEST_F(AttemptTest, PendingRecordOfOneStep) {
    std::optional<JSValue> pending;
    providers->script([&](const Call& call, const std::shared_ptr<GenerationCancellation>&) {
        // Reading the file inside the provider call proves that the record is written before the
        // model is asked.
        pending = savedFile(uuid(800));
        return ScriptedBriefProviders::completed(call.prepared);
    });
    const JSValue asked = request("local-openai-compatible");
    make().generate(&asked, std::nullopt);
    ASSERT_TRUE(pending);
    EXPECT_EQ(text((*pending)["status"]), "pending");
    // A plan that fits one step has no pipeline record and stores no budget mode.
    EXPECT_FALSE((*pending)["pipeline"]);
    EXPECT_FALSE((*pending)["outputBudgetMode"]);
    EXPECT_EQ(text((*pending)["createdAt"]), "2026-03-01T13:00:00.000Z");
    EXPECT_EQ(text((*pending)["tokenEstimate"]), "text-v1");
    EXPECT_EQ(text((*pending)["transcriptSha256"]), savedDigest(meetingId));
    // Comparing compact text pins the order of the keys as well as their values.
    EXPECT_EQ((*pending)["titleSnapshot"]->compact(), R"({"origin":"placeholder","title":"Weekly sync","revision":0})");
    // Each source carries the text of its segment.
    const JSValue::Array& sources = *(*pending)["sources"]->array();
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(text(sources[0]["text"]), "Hello");
    EXPECT_EQ(text(sources[1]["text"]), "there");
}

// Replaces the pipeline runner with a function that inspects what it is handed, once for the
// custom provider and once for codex-cli.
TEST_F(AttemptTest, PlansOfSeveralChunksGoToThePipeline) {
    std::vector<JSValue> handed;
    pipeline = [&](const Service::PipelineCall& call) {
        // The artifact must already be on disk when the runner starts, so it is read back from the
        // file rather than taken from the call.
        handed.push_back(savedFile(text(call.artifact["id"])));
        EXPECT_EQ(call.plan["chunks"]->array()->size(), *(*handed.back()["pipeline"])["totalChunks"]->number());
        // Neither request is a retry, so there are no earlier steps to hand over.
        EXPECT_TRUE(call.reusableSteps.empty());
        // The runner has to return a brief in a final state; a failed one ends the attempt without
        // any step being run.
        JSValue done = call.artifact;
        done.object()->set("status", JSValue("failed"));
        return done;
    };
    writeTranscript(meetingId, longTranscript(meetingId, 300));
    providers->setStatus("codex-cli", cloudStatus("chatgpt"));
    saveSettings(R"("outputBudgetMode":"automatic")", 8192);
    // The order of the targets fixes the order of handed: the custom provider's record first,
    // codex-cli's second.
    for (const char* targetId : {"local-openai-compatible", "codex-cli"}) {
        const JSValue asked = request(targetId);
        make().generate(&asked, std::nullopt);
    }
    ASSERT_EQ(handed.size(), 2u);
    const JSValue& custom = handed[0];
    EXPECT_EQ(text(custom["status"]), "pending");
    EXPECT_EQ(text((*custom["pipeline"])["phase"]), "extracting");
    // The custom provider's record uses schema 2 and counts reused steps from 0. The codex-cli
    // record below uses schema 1, without that count and without a budget mode, although the same
    // settings are in force.
    EXPECT_EQ((*custom["pipeline"])["schemaVersion"]->compact(), "2");
    EXPECT_EQ((*custom["pipeline"])["reusedSteps"]->compact(), "0");
    EXPECT_GT(*(*custom["pipeline"])["totalChunks"]->number(), 1);
    EXPECT_EQ(text(custom["outputBudgetMode"]), "automatic");
    const JSValue& codex = handed[1];
    EXPECT_EQ((*codex["pipeline"])["schemaVersion"]->compact(), "1");
    EXPECT_FALSE((*codex["pipeline"])["reusedSteps"]);
    EXPECT_FALSE(codex["outputBudgetMode"]);
    // All steps belong to the runner, so the service itself must not have called the provider.
    EXPECT_TRUE(providers->calls().empty());
}

// Without a runner of its own the service runs the brief pipeline itself: every
// chunk and synthesis step reaches the provider, the file ends completed, and a
// cancel while a step runs ends the attempt cancelled.
TEST_F(AttemptTest, PlansOfSeveralChunksRunThroughTheBriefPipeline) {
    writeTranscript(meetingId, longTranscript(meetingId, 300));
    saveSettings(R"("outputBudgetMode":"automatic")", 8192);
    Service& target = make();
    const JSValue asked = request("local-openai-compatible");
    const JSValue saved = target.generate(&asked, std::nullopt);
    EXPECT_EQ(text(saved["status"]), "completed");
    const JSValue onDisk = savedFile(text(saved["id"]));
    EXPECT_EQ(text(onDisk["status"]), "completed");
    const double chunks = *(*onDisk["pipeline"])["totalChunks"]->number();
    EXPECT_GT(chunks, 1);
    EXPECT_EQ(text((*onDisk["pipeline"])["phase"]), "completed");
    // Each chunk needs a call and the synthesis at least one more: a plan of 3 chunks makes 4
    // calls or more.
    EXPECT_GT(static_cast<double>(providers->calls().size()), chunks);

    std::promise<void> waiting;
    // Queued only after the first run has finished, so it blocks a step of the second run and not
    // of the first.
    providers->script(ScriptedBriefProviders::blocking([&] { waiting.set_value(); }));
    const Service::Execution run = execution(uuid(901));
    auto running = testing::aside([&] { return target.generate(&asked, run); });
    EXPECT_TRUE(testing::readyWithin(waiting.get_future(), "the generation to reach its provider"));
    run.cancellation->cancel();
    ASSERT_TRUE(testing::readyWithin(running, "`running` to end"));
    const JSValue ended = running.get();
    EXPECT_EQ(text(ended["status"]), "cancelled");
    // The cancelled state has to reach the file too, or a later listing would not show how the
    // attempt ended.
    EXPECT_EQ(text(savedFile(text(ended["id"]))["status"]), "cancelled");
}

// --- Listing, titles and speaker status ---

TEST_F(AttemptTest, TitleApplication) {
    Service& target = make();
    const JSValue asked = request("local-openai-compatible");
    const JSValue saved = target.generate(&asked, std::nullopt);
    // The title suggested by the model is written to the meeting's manifest as part of generate,
    // and the outcome is reported in titleApplication.
    EXPECT_EQ(text((*saved["titleApplication"])["status"]), "applied");
    EXPECT_EQ(text(manifestOnDisk(meetingId)["title"]), "Launch review");
    EXPECT_FALSE(saved["speakerContextStatus"]);  // no speaker source

    // Two copies of the saved brief, each with one reason to skip the title: template version 2
    // here, and a failed save at version 3 below. In both cases titleApplication stays absent.
    JSValue templateTwo = saved;
    templateTwo.object()->set("templateVersion", JSValue(2));
    templateTwo.object()->set("titleApplication", std::nullopt);
    EXPECT_FALSE(target.applyPersistedTitle(templateTwo)["titleApplication"]);
    JSValue unsaved = templateTwo;
    unsaved.object()->set("templateVersion", JSValue(3));
    unsaved.object()->set("saveFailed", JSValue(true));
    EXPECT_FALSE(target.applyPersistedTitle(unsaved)["titleApplication"]);

    // A title update that fails leaves the saved brief as it was.
    const fs::path file = meeting(meetingId) / "notes" / (text(saved["id"]) + ".json");
    // The raw text is kept, so that even a rewrite with equal content but other formatting would
    // show.
    const std::string before = readFile(file);
    // A manifest that does not parse makes the title update fail. The failure is reported in the
    // returned value only; the brief's file keeps its bytes.
    writeFile(meeting(meetingId) / "manifest.json", "{");
    const JSValue titled = json(R"({"meetingId":")" + meetingId + R"(","summaryId":")" + text(saved["id"]) + "\"}");
    EXPECT_EQ(target.retryTitle(&titled)["titleApplication"]->compact(),
              R"({"status":"failed","message":"The brief was saved, but its meeting title could not be updated. Retry )"
              R"(the title update; no new model request is needed."})");
    EXPECT_EQ(readFile(file), before);

    std::vector<std::string> touched;
    // Records file operations from here on. The list must stay empty, which proves that
    // identifiers and request shape are checked before the disk is touched.
    files.hook = [&](const std::string& operation, const std::string&) { touched.push_back(operation); };
    // Each request has one malformed identifier and one well-formed one, so both fields are shown
    // to be checked.
    for (const char* bad : {R"({"meetingId":"x","summaryId":"00000000-0000-4000-8000-000000000800"})",
                            R"({"meetingId":"00000000-0000-4000-8000-000000000001","summaryId":"s1"})"}) {
        const JSValue badRequest = json(bad);
        EXPECT_EQ(failureOf([&] { target.retryTitle(&badRequest); }), "Invalid recording or summary identifier.");
    }
    const JSValue notAnObject = json("[]");
    EXPECT_EQ(failureOf([&] { target.retryTitle(&notAnObject); }), "Invalid meeting notes request.");
    EXPECT_EQ(failureOf([&] { target.listSummaries(&notAnObject, {}); }), "Invalid meeting notes request.");
    EXPECT_TRUE(touched.empty());
    // The hook refers to the local list, and the fixture's files object outlives this test body.
    files.hook = nullptr;
}

TEST_F(AttemptTest, ExtraActiveIdsKeepPendingBriefsPending) {
    // An unsent attempt left pending by its job.
    Service::Execution run = execution();
    // The attempt cancels itself just before dispatch. The lambda keeps its own copy of the token
    // pointer, so it does not depend on run.
    run.beforeDispatch = [token = run.cancellation] { token->cancel(); };
    run.shouldPreserveUnsent = [] { return true; };
    const JSValue asked = request("local-openai-compatible");
    Service& target = make();
    // A cancel before dispatch is thrown, unlike one during the provider call, which returns a
    // cancelled brief.
    EXPECT_EQ(failureOf([&] { target.generate(&asked, run); }), cancelledText);

    const JSValue listing = json(R"({"meetingId":")" + meetingId + "\"}");
    // The same brief is listed twice: pending while the caller names its attempt as active, failed
    // once nobody claims it.
    EXPECT_EQ(text(target.listSummaries(&listing, {run.attemptId})[0]["status"]), "pending");
    EXPECT_EQ(text(target.listSummaries(&listing, {})[0]["status"]), "failed");
}

// Adds a meeting with speaker data whose digest agrees with the saved transcript, so a brief
// starts out with current speaker labels and a test can disturb one thing at a time.
class SpeakerStatusTest : public ServiceTest {
protected:
    std::string speakerMeeting = speaker_fixtures::fixtureMeetingId;
    // The speakers function reads this member on each call, so a test can edit it without building
    // a new service.
    JSValue state;
    // Counts calls to the speakers function. Tests reset it before the step they measure.
    int speakerReads = 0;

    void SetUp() override {
        ServiceTest::SetUp();
        const brief_speakers::Meeting fixture = brief_speakers::meeting();
        writeManifest(speakerMeeting, manifestOf(speakerMeeting));
        writeTranscript(speakerMeeting, transcriptOf(speakerMeeting, *fixture.transcript["segments"]->array()));
        state = fixture.state;
        JSObject& suggestion = *state.object()->get("suggestion")->object();
        // Must follow writeTranscript, because the digest is computed from the saved transcript.
        suggestion.set("transcriptSha256", JSValue(savedDigest(speakerMeeting)));
        suggestion.set("results", JSValue(JSValue::Array{}));
        // The provisional name of the shared fixture is bound to another digest.
        for (JSValue& speaker : *state.object()->get("speakers")->array())
            speaker.object()->set("provisional", std::nullopt);
        // Any other meeting gets an error, the way a source without speaker data for it would
        // answer.
        speakers = [this](const std::string& id, const std::optional<std::string>&) {
            ++speakerReads;
            if (id != speakerMeeting) throw MeetingNotesError("No speaker state.");
            return state;
        };
    }
    // Builds a new service each time and generates one brief for the speaker meeting, going ahead
    // even if its transcript counts as incomplete.
    JSValue brief() {
        const JSValue asked = JSValue::obj({{"meetingId", JSValue(speakerMeeting)},
                                            {"targetId", JSValue("local-openai-compatible")},
                                            {"allowIncomplete", JSValue(true)}});
        return make().generate(&asked, std::nullopt);
    }
    // Goes through the service built last, so brief() or make() has to run first.
    std::vector<std::string> listedStatuses() {
        const JSValue listing = json(R"({"meetingId":")" + speakerMeeting + "\"}");
        std::vector<std::string> statuses;
        for (const JSValue& summary : service->listSummaries(&listing, {}))
            statuses.push_back(text(summary["speakerContextStatus"]));
        return statuses;
    }
};

TEST_F(SpeakerStatusTest, CurrentOutdatedAndUnavailable) {
    const JSValue saved = brief();
    EXPECT_EQ(text(saved["status"]), "completed");
    ASSERT_TRUE(saved["speakerContext"]);
    EXPECT_EQ(text(saved["speakerContextStatus"]), "current");
    EXPECT_EQ(text((*saved["titleApplication"])["status"]), "applied");
    for (const JSValue& warning : *saved["warnings"]->array())
        EXPECT_EQ(text(&warning).find("Speaker labels"), std::string::npos);

    // A second brief; one listing reads the speaker state once for both.
    brief();
    // Generating the briefs reads the speaker state as well, so the count starts again just before
    // the listing.
    speakerReads = 0;
    EXPECT_EQ(listedStatuses(), (std::vector<std::string>{"current", "current"}));
    EXPECT_EQ(speakerReads, 1);

    // A changed label version makes both saved briefs outdated without touching their files or the
    // transcript.
    state.object()->set("labelVersion", JSValue(4));
    EXPECT_EQ(listedStatuses(), (std::vector<std::string>{"outdated", "outdated"}));

    // This replaces the function itself, not the state behind it, so make() is needed for the
    // service to use it. The error becomes a status on each brief and does not fail the listing.
    speakers = [](const std::string&, const std::optional<std::string>&) -> JSValue {
        throw MeetingNotesError("Speakers are unavailable.");
    };
    make();
    EXPECT_EQ(listedStatuses(), (std::vector<std::string>{"unavailable", "unavailable"}));
}

TEST_F(SpeakerStatusTest, ChangedTranscriptAndUnusedContext) {
    const JSValue saved = brief();
    // A transcript that changed since the brief no longer matches its digest.
    const std::string original = readFile(meeting(speakerMeeting) / "transcript.json");
    // Parsing and printing again changes only the layout. The status still turns outdated, because
    // the digest covers the bytes of the file and not its meaning.
    writeFile(meeting(speakerMeeting) / "transcript.json", json(original).pretty());
    EXPECT_EQ(text(service->withSpeakerStatus(saved)["speakerContextStatus"]), "outdated");
    writeFile(meeting(speakerMeeting) / "transcript.json", original);
    EXPECT_EQ(text(service->withSpeakerStatus(saved)["speakerContextStatus"]), "current");

    // A brief that was made without speaker data is reported as not-used, even though the meeting
    // has a valid speaker state now.
    JSValue unused = saved;
    unused.object()->set("speakerContext", std::nullopt);
    unused.object()->set("speakerContextStatus", std::nullopt);
    EXPECT_EQ(text(service->withSpeakerStatus(unused)["speakerContextStatus"]), "not-used");

    // Malformed acoustic results leave the context but drop the conversation,
    // with the warning.
    const std::string speakerWarning =
        "Speaker labels could not be verified. This brief uses transcript text without speaker attribution.";
    (*state.object()->get("suggestion")->object()).set("results", JSValue("broken"));
    // The context is still saved with the brief, and the warning is the last one in the list.
    const JSValue withoutConversation = brief();
    EXPECT_TRUE(withoutConversation["speakerContext"]);
    EXPECT_EQ(text(&withoutConversation["warnings"]->array()->back()), speakerWarning);
    (*state.object()->get("suggestion")->object()).set("results", JSValue(JSValue::Array{}));

    // A state that does not fit the transcript only warns.
    state.object()->set("annotations", JSValue("broken"));
    // Damaged annotations must not stop the generation: the brief completes from transcript text
    // alone.
    const JSValue warned = brief();
    EXPECT_EQ(text(warned["status"]), "completed");
    EXPECT_EQ(text(&warned["warnings"]->array()->back()),
              "Speaker labels could not be verified. This brief uses transcript text without speaker attribution.");
}

}  // namespace
}  // namespace orvane::brief_library
