/*
 * Runs the whole brief pipeline against a scripted provider and a real notes store in a temporary
 * folder, then compares the returned result with the record on disk. `Fixture::options` first
 * saves a pending record and then builds the options that a run consumes, so the run finds the
 * file it updates. The provider script receives each prepared request with its zero-based index
 * and its cancellation token, and decides whether to answer, throw or block. Most expectations
 * come in pairs, one for the result and one for the saved file, because the two differ when saving
 * fails or a partial result is returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Briefs/MeetingBriefAborted.hpp"
#include "CoreDomain/Briefs/MeetingBriefPipelineRun.hpp"
#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Briefs/MeetingNotesStore.hpp"
#include "CoreDomain/Briefs/SummaryRecordFixtures.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace brief_run_tests {

namespace fs = std::filesystem;
namespace S = orvane::testing::summaries;
using Pipeline = MeetingBriefPipeline;
using testing::arrayOf;
using testing::extraction;
using testing::fact;

const std::string& meetingId = S::meetingId;
const std::string& summaryId = S::summaryId;
const std::string local = "local-openai-compatible";

// The messages are written out in full, so a change of wording in the pipeline shows up here as a
// failure.
const std::string userCancel =
    "Generation cancelled. Saved progress, the recording, and transcript are unchanged. An explicit retry creates a "
    "new "
    "attempt and can reuse compatible saved work.";
// The on-device text differs because a retry there starts from the beginning and makes no promise
// about reusing saved steps.
const std::string onDeviceCancel =
    "Generation cancelled. Saved progress, the recording, and transcript are unchanged. Retry starts a new attempt "
    "from "
    "the beginning.";
// The text is fixed and does not follow the configured deadline: a run with a deadline of one
// second is expected to report the same words.
const std::string deadlineText =
    "The brief reached its 20-minute processing limit. Saved progress was retained; check the provider and retry the "
    "brief.";
const std::string progressNotSaved =
    "Generation progress could not be saved. No further model requests were sent. Check storage permissions and free "
    "space before retrying.";
const std::string callLimitText =
    "The brief reached its 127-call limit without completing. Saved steps remain available; use a shorter transcript "
    "or a provider configuration with sufficient context.";

std::string text(const JSValue* value) { return value && value->string() ? *value->string() : std::string("<none>"); }

// The ids the request may cite.
std::vector<std::string> referenceIds(const JSValue& prepared) {
    std::vector<std::string> ids;
    for (const JSValue& reference : *prepared["sourceReferences"]->array()) ids.push_back(*reference["id"]->string());
    return ids;
}

// Describes one scripted answer. The defaults give a completed answer without title, warnings or
// provider details, and a test sets just the fields it needs.
struct Answer {
    std::string status = "completed";
    std::string title;  // empty: none
    JSValue::Array warnings;
    std::optional<double> requests;
    std::string failure;  // a unit failure code; empty: none
    std::string model;    // Claude and Codex details; empty: none
    bool sized = false;   // two facts of 700 letters citing the first reference
};

// A provider answer for the request, in the answer format of the providers.
JSValue answer(const JSValue& prepared, const Answer& a = {}) {
    JSObject value{{"status", JSValue(a.status)}, {"warnings", JSValue(a.warnings)}};
    const std::vector<std::string> ids = referenceIds(prepared);
    // A completed answer holds one fact per citable reference, each citing its own id, so the
    // facts stay within what the request allows.
    if (a.status == "completed") {
        JSValue::Array facts;
        if (a.sized) {
            // The size is the same however many references the request carries: 2 * 700 = 1,400
            // letters. Synthesis answers therefore do not grow from round to round, and the number
            // of answers that fit one context stays constant.
            for (char letter : {'a', 'b'}) facts.push_back(fact(std::string(700, letter), {ids.front()}));
        } else {
            for (const std::string& id : ids) facts.push_back(fact("Fact of " + id, {id}));
        }
        value.set("extraction", extraction(JSValue(std::move(facts))));
        if (!a.title.empty()) value.set("suggestedTitle", JSValue(a.title));
        value.set("finishReason", JSValue("stop"));
    } else {
        // Without a failure code the answer counts as cut off by length. With one, the provider
        // stopped normally but its answer was unusable. Tests choose between the two by setting
        // `failure`.
        value.set("finishReason", JSValue(a.failure.empty() ? "length" : "stop"));
        value.set("unusedAnswer", JSValue::obj({{"text", JSValue("half an answer")}, {"rule", JSValue("schema")}}));
    }
    if (!a.failure.empty())
        value.set("failure", JSValue::obj({{"code", JSValue(a.failure)}, {"scope", JSValue("unit")}}));
    // Left out when not given, so a run can also be tested with an answer that reports no request
    // count.
    if (a.requests) value.set("requests", JSValue(*a.requests));
    if (!a.model.empty()) {
        // Version and selection are constant, so when a test varies the model between requests,
        // the model is the one detail that changes.
        value.set("providerMetadata", JSValue::obj({{"model", JSValue(a.model)},
                                                    {"version", JSValue("1.2.3")},
                                                    {"modelSelection", JSValue("provider-selected")}}));
    }
    return JSValue(std::move(value));
}

// The scripted provider: records each request and answers through `script`
// (a completed answer by default). Thread-safe: abandoned requests run on.
struct ScriptedProvider {
    using Script = std::function<JSValue(const JSValue& prepared, int index,
                                         const std::shared_ptr<GenerationCancellation>& signal)>;
    // Guards the two recorded lists. The script is read without it, so tests set or replace the
    // script between runs and not during one.
    std::mutex lock;
    std::vector<std::string> prompts;
    std::vector<bool> offers;
    Script script;

    Pipeline::Options::Provider function() {
        return [this](const JSValue& prepared, bool mayRetry, const std::shared_ptr<GenerationCancellation>& signal) {
            int index = 0;
            {
                std::lock_guard guard(lock);
                prompts.push_back(text(prepared["prompt"]));
                offers.push_back(mayRetry);
                // Taken under the same lock as the push, so each request gets its own index,
                // starting at 0, even when requests overlap.
                index = static_cast<int>(prompts.size()) - 1;
            }
            // Called after the lock is released. A script that blocks would otherwise also block
            // `requests` and any later request.
            return script ? script(prepared, index, signal) : answer(prepared);
        };
    }
    std::size_t requests() {
        std::lock_guard guard(lock);
        return prompts.size();
    }
};

// The default context is large enough for ten small answers to be combined in one synthesis. Tests
// that need several rounds pass a tighter value.
JSValue config(std::int64_t context = 262'144) {
    return JSValue::obj({{"contextWindowTokens", JSValue(context)}, {"maxOutputTokens", JSValue(1024)}});
}

// One prepared extraction request per chunk, each citing its own source.
JSValue plan(int chunks, int templateVersion = 2) {
    // Sections count from 1 while script indexes count from 0, so request index 2 belongs to
    // "Chunk 3.". Each reference goes into its own request and into the list of the whole plan.
    JSValue::Array list;
    JSValue::Array references;
    for (int i = 1; i <= chunks; ++i) {
        const JSValue reference = MeetingSummaryRecords::sourceSnapshot(S::source(i));
        references.push_back(reference);
        JSObject request{{"system", JSValue("Extract the facts.")},
                         {"prompt", JSValue("Chunk " + std::to_string(i) + ".")},
                         {"sourceReferences", arrayOf({reference})},
                         {"templateId", JSValue("meeting-brief")},
                         {"templateVersion", JSValue(templateVersion)}};
        // Under template version 3 a lone chunk is itself the final request. With more chunks each
        // one is intermediate, and the synthesis that follows is final.
        if (templateVersion == 3) request.set("outputKind", JSValue(chunks == 1 ? "final" : "intermediate"));
        list.push_back(JSValue(std::move(request)));
    }
    return JSValue::obj({{"chunks", JSValue(std::move(list))}, {"sourceReferences", JSValue(std::move(references))}});
}

// A pending attempt as the generation service creates it.
JSObject pending(int chunks, const std::string& provider = local, std::optional<int> schema = 2,
                 int templateVersion = 2) {
    // Starts from the shared record fixture and resets its status, text, extraction and finish
    // reason, so the run has to fill them in itself.
    JSObject value = S::record(provider);
    value.set("status", JSValue("pending"));
    value.set("text", JSValue(""));
    value.set("extraction", std::nullopt);
    value.set("finishReason", std::nullopt);
    value.set("sources", S::sourceList(chunks));
    value.set("templateVersion", JSValue(templateVersion));
    // Passing no schema leaves out both the pipeline block and the step list, which is the record
    // shape that `RecordWithoutPipeline` needs.
    if (schema) {
        value.set("pipeline", S::pipelineOf(*schema, "extracting", chunks, 0, 0));
        value.set("steps", JSValue(JSValue::Array{}));
    }
    return value;
}

// The member order matters. The store is built from the folder, the file system and the clock, so
// these must be declared before it. The provider's function keeps a pointer to this object, so the
// fixture must outlive the runs that use it.
struct Fixture {
    test::TempFolder root{"orvane-brief-run"};
    test::DelegatingFileSystem files;
    std::int64_t clock = 1'800'000'000'000;
    // The clock stands still and the temporary id is constant, so nothing the store takes from
    // them varies between test runs.
    std::shared_ptr<MeetingNotesStore> store = std::make_shared<MeetingNotesStore>(
        root.path().string(), files, nullptr, nullptr, [this] { return clock; }, [] { return std::string("tmpid"); });
    std::atomic<int> ticks{0};
    ScriptedProvider provider;

    // Makes the meeting folder alone. The notes folder below it is not created here.
    Fixture() { fs::create_directory(root / meetingId); }

    fs::path file(const std::string& id = summaryId) const { return root / meetingId / "notes" / (id + ".json"); }

    // Saves the pending record and the options of its run.
    Pipeline::Options options(const JSObject& artifact, JSValue plannedChunks, const std::string& id = summaryId) {
        // The id is replaced in a copy, so one fixture can hold two attempts side by side, as the
        // retry test does with an earlier id and the default one.
        JSObject named = artifact;
        named.set("id", JSValue(id));
        // The record must exist before the run starts. Both texts are the same for each attempt,
        // so a retry has the same input as the attempt it follows.
        store->create(JSValue(named), "System.", "Prompt.");
        Pipeline::Options o;
        o.artifact = JSValue(named);
        o.plan = std::move(plannedChunks);
        o.config = config();
        o.cancellation = std::make_shared<GenerationCancellation>();
        o.provider = provider.function();
        o.store = store;
        // Far longer than these runs take, so the deadline plays no part unless a test replaces
        // it.
        o.deadline = 600;
        // Each call moves the time on by one second, so successive timestamps differ and rise. The
        // first call gives the start value plus 1,000 ms.
        o.nowISO = [this] { return JSText::iso(1'800'000'000'000 + 1000 * ++ticks); };
        return o;
    }

    // Reads in binary mode, so that comparing two reads compares the exact bytes and shows whether
    // a run touched the file.
    std::string raw(const std::string& id = summaryId) const {
        std::ifstream in(file(id), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return std::move(text).str();
    }
    // The saved file, which must pass the saved summary check and be the
    // print of the record it normalizes to.
    JSValue saved(const std::string& id = summaryId) const {
        const std::string text = raw(id);
        JSValue record = MeetingSummaryRecords::parseSummary(JSValue::parse(text), meetingId, id);
        // Parsing normalizes the record, so a field that the parser would drop or reorder makes
        // this comparison fail. Each test that loads a saved record gets this check with it.
        EXPECT_EQ(record.pretty() + "\n", text);
        return record;
    }
};

// Returns a reference into the record and not a copy. Keep the record in a variable when the steps
// are used beyond one expression.
const JSValue::Array& stepsOf(const JSValue& record) { return *record["steps"]->array(); }

// Joins id and status, such as "chunk-1:completed", so that one comparison covers the order, the
// number and the outcome of the steps.
std::vector<std::string> stepIds(const JSValue& record) {
    std::vector<std::string> ids;
    for (const JSValue& step : stepsOf(record)) ids.push_back(*step["id"]->string() + ":" + *step["status"]->string());
    return ids;
}

// --- One step ---

struct CallLimitCase {
    const char* name;
    // An empty value means that the answer carries no request count at all, which differs from a
    // count of 1.
    std::optional<double> requests;  // of the first answer
    std::string status;
    // Counts extraction and synthesis steps together.
    std::size_t savedSteps;
};

// Each run of 127 steps saves a checkpoint per step: one case per run, so
// that the runs go side by side.
class MeetingBriefCallLimit : public ::testing::TestWithParam<CallLimitCase> {};

// Two answers carry 2,800 letters of facts and three carry 4,200, on either side of the 3,700 left
// beyond the system prompt and the two 1,024 shares. Pairing halves the inputs each round, so 64
// answers need 32 + 16 + 8 + 4 + 2 + 1 = 63 syntheses.
TEST_P(MeetingBriefCallLimit, SixtyFourChunksFillTheCallLimitWithoutRepairOffers) {
    // Two 700-letter facts per answer and a context that holds two answers
    // but not three: 64 extractions and 63 pairwise syntheses, 127 steps.
    const std::int64_t pairContext =
        static_cast<std::int64_t>(MeetingBriefPlanning::synthesisSystem().size()) + 1024 + 1024 + 3700;
    const CallLimitCase& c = GetParam();
    Fixture f;
    f.provider.script = [&](const JSValue& prepared, int index, const auto&) {
        Answer a;
        a.sized = true;
        // Just the first answer reports a count, so a run has at most one deviation from one call
        // per step.
        if (index == 0) a.requests = c.requests;
        return answer(prepared, a);
    };
    Pipeline::Options o = f.options(pending(64), plan(64));
    o.config = config(pairContext);
    const JSValue result = Pipeline::Run(std::move(o)).run();
    EXPECT_EQ(text(result["status"]), c.status);
    const JSValue saved = f.saved();
    ASSERT_EQ(stepsOf(saved).size(), c.savedSteps);
    // With 126 saved steps, 64 are extractions and 62 are syntheses. The last synthesis is missing
    // because the reported extra call has used up its place under the limit of 127.
    EXPECT_EQ(text(stepsOf(saved).back()["id"]), c.savedSteps == 127 ? "synthesis-63" : "synthesis-62");
    if (c.status == "failed") {
        EXPECT_EQ(text(saved["error"]), callLimitText);
    }
    // The length matters as much as the values: the provider was asked once per saved step, so
    // nothing was sent for the step that the limit refused. No request offered a repair, since a
    // second call for a step would not fit.
    EXPECT_EQ(f.provider.offers, std::vector<bool>(c.savedSteps, false));
}

// A count of 2 means one call beyond the step's own: 126 steps then use 127 calls. The count of 3
// is expected to complete just as an answer without a count does.
INSTANTIATE_TEST_SUITE_P(, MeetingBriefCallLimit,
                         ::testing::Values(CallLimitCase{"NoExtraRequest", std::nullopt, "completed", 127},
                                           CallLimitCase{"OneRequest", 1, "completed", 127},
                                           CallLimitCase{"ThreeRequests", 3, "completed", 127},
                                           CallLimitCase{"AnExtraRequest", 2, "failed", 126}),
                         [](const ::testing::TestParamInfo<CallLimitCase>& info) {
                             // The name becomes part of the test's name, so each must be unique
                             // and made of letters and digits without spaces.
                             return std::string(info.param.name);
                         });

// A run of one step is far from the call limit, so its request may be told that a second try is
// allowed. The single entry also shows that the provider was asked once.
TEST(MeetingBriefRunSteps, AOneChunkRunMayOfferARepair) {
    Fixture f;
    Pipeline::Run(f.options(pending(1), plan(1))).run();
    EXPECT_EQ(f.provider.offers, std::vector<bool>{true});
}

TEST(MeetingBriefRunSteps, RetryReusesMatchingCompletedSteps) {
    const std::string earlier = S::earlierId;
    // Equals the two texts that `Fixture::options` stores with each record, so a mismatch of input
    // cannot be the reason when a step is not reused.
    const JSValue input = JSValue::obj({{"system", JSValue("System.")}, {"prompt", JSValue("Prompt.")}});
    struct Case {
        const char* name;
        int schema;
        bool retry;
        std::size_t requests;  // of the second attempt
    };
    // Two chunks need three requests: two extractions and one synthesis. Reusing the first chunk
    // saves one, which leaves 2. The other two cases must ask for everything again.
    const std::vector<Case> cases{
        {"schema 2 retry", 2, true, 2},
        {"schema 1 retry", 1, true, 3},
        {"schema 2 without retryOf", 2, false, 3},
    };
    for (const Case& c : cases) {
        Fixture f;
        // The earlier attempt completes chunk 1 with a warning, then its provider fails.
        f.provider.script = [](const JSValue& prepared, int index, const auto&) -> JSValue {
            // Index 1 is the second chunk. The first chunk has been saved as completed by then,
            // which leaves exactly one step that a retry could take over.
            if (index == 1) throw GenerationProviderError("The provider is unavailable.");
            Answer a;
            a.warnings = {JSValue("Speaker names were guessed.")};
            return answer(prepared, a);
        };
        const JSValue first = Pipeline::Run(f.options(pending(2, local, c.schema), plan(2), earlier)).run();
        ASSERT_EQ(text(first["status"]), "failed") << c.name;
        ASSERT_EQ(text(first["error"]), "The provider is unavailable.") << c.name;

        // The default answers carry no warnings, so the warning expected in the retry's result can
        // come from nowhere but the reused step.
        f.provider.script = nullptr;
        // The provider keeps counting across both attempts, so the earlier total is subtracted
        // from the later one.
        const std::size_t earlierRequests = f.provider.requests();
        JSObject retry = pending(2, local, c.schema);
        if (c.retry) retry.set("retryOf", JSValue(earlier));
        Pipeline::Options o = f.options(retry, plan(2));
        // The eligible retry gets its steps from the store. In the other two cases the completed
        // step is handed over directly, so it is the run itself that must decline it.
        o.reusableSteps = c.schema == 2 && c.retry ? f.store->reusablePipelineSteps(JSValue(retry), input)
                                                   : JSValue::Array{stepsOf(f.saved(earlier)).front()};
        int asked = 0;
        // Counts how often the run asks before reusing a step: once for the one reused chunk and
        // not at all when reuse is declined.
        o.beforeCheckpointReuse = [&] { ++asked; };
        const JSValue result = Pipeline::Run(std::move(o)).run();
        EXPECT_EQ(text(result["status"]), "completed") << c.name;
        EXPECT_EQ(f.provider.requests() - earlierRequests, c.requests) << c.name;
        const JSValue saved = f.saved();
        const JSValue& chunk = stepsOf(saved).front();
        if (c.requests == 2) {
            EXPECT_EQ(asked, 1);
            // The new record names the attempt and the step that the work came from, and holds its
            // own equal copy of the extraction.
            EXPECT_EQ(chunk["reusedFrom"]->compact(), R"({"summaryId":")" + earlier + R"(","stepId":"chunk-1"})");
            EXPECT_EQ(chunk["extraction"]->compact(), stepsOf(f.saved(earlier)).front()["extraction"]->compact());
            // The reused warnings are merged again into the new record.
            EXPECT_EQ(result["warnings"]->compact(), R"(["Speaker names were guessed."])");
            EXPECT_EQ((*result["pipeline"])["reusedSteps"]->compact(), "1");
        } else {
            EXPECT_EQ(asked, 0) << c.name;
            // A step that was computed afresh has no origin field at all, rather than an empty
            // one.
            EXPECT_EQ(chunk["reusedFrom"], nullptr) << c.name;
        }
    }
}

TEST(MeetingBriefRunSteps, ProviderAnswers) {
    struct Case {
        const char* name;
        std::string provider;
        int schema;
        int chunks;
        std::function<JSValue(const JSValue&, int)> script;
        std::string status;
        std::string error;
        std::vector<std::string> steps;
    };
    // The model differs from the second request on. The run must notice this by comparing it with
    // what the first answer reported.
    const auto codex = [](const JSValue& prepared, int index) {
        Answer a;
        a.model = index == 0 ? "gpt-5" : "gpt-5-mini";
        return answer(prepared, a);
    };
    const auto sameCodex = [](const JSValue& prepared, int) {
        Answer a;
        a.model = "gpt-5";
        return answer(prepared, a);
    };
    // The third of seven sections, or the synthesis, is refused as unusable.
    const auto unusable = [](int which) {
        // Holds the index by value, because the returned function is used after this call has
        // ended. Index 2 is the third request: the synthesis in a run of two chunks, section 3 in
        // a run of seven.
        return [which](const JSValue& prepared, int index) {
            Answer a;
            if (index == which) {
                a.status = "incomplete";
                a.failure = "invalid_output";
            }
            return answer(prepared, a);
        };
    };
    // Sets no failure code, so the answer's finish reason becomes "length" instead of "stop".
    const auto lengthLimit = [](const JSValue& prepared, int index) {
        Answer a;
        if (index == 1) a.status = "incomplete";
        return answer(prepared, a);
    };
    // Built with the pipeline's own text function. The cases therefore check which reason and
    // place the run reports, and not the wording.
    const std::string sectionThree =
        Pipeline::incompleteReason(local, "stop", "invalid_output", "in transcript section 3 of 7", nullptr);
    const std::string combining =
        Pipeline::incompleteReason(local, "stop", "invalid_output", "while combining the sections", nullptr);
    // Each step list ends at the step that went wrong, so nothing is requested after it. Under
    // schema 1 an unusable section 3 of 7 ends the run at once, unlike the schema 2 runs in
    // `ExtractionAndSynthesis`, which go on to the remaining sections.
    const std::vector<Case> cases{
        {"Codex changes model",
         "codex-cli",
         1,
         2,
         codex,
         "failed",
         "Codex changed model or runtime during this brief. Start a new brief after checking the connection.",
         {"chunk-1:completed", "chunk-2:failed"}},
        {"Codex keeps its model",
         "codex-cli",
         1,
         2,
         sameCodex,
         "completed",
         "<none>",
         {"chunk-1:completed", "chunk-2:completed", "synthesis-1:completed"}},
        {"unusable synthesis",
         local,
         2,
         2,
         unusable(2),
         "incomplete",
         combining,
         {"chunk-1:completed", "chunk-2:completed", "synthesis-1:incomplete"}},
        {"unusable section under schema 1",
         local,
         1,
         7,
         unusable(2),
         "incomplete",
         sectionThree,
         {"chunk-1:completed", "chunk-2:completed", "chunk-3:incomplete"}},
        {"length limit",
         local,
         2,
         2,
         lengthLimit,
         "incomplete",
         Pipeline::incompleteReason(local, "length", std::nullopt, "in transcript section 2 of 2", nullptr),
         {"chunk-1:completed", "chunk-2:incomplete"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.provider.script = [&](const JSValue& prepared, int index, const auto&) { return c.script(prepared, index); };
        const JSValue result = Pipeline::Run(f.options(pending(c.chunks, c.provider, c.schema), plan(c.chunks))).run();
        EXPECT_EQ(text(result["status"]), c.status) << c.name;
        EXPECT_EQ(text(result["error"]), c.error) << c.name;
        const JSValue saved = f.saved();
        EXPECT_EQ(stepIds(saved), c.steps) << c.name;
        // The step that ended the run carries the same error as the run, and a completed last step
        // carries none.
        EXPECT_EQ(text(stepsOf(saved).back()["error"]), c.error == "<none>" ? "<none>" : c.error) << c.name;
        // Holds for both Codex cases. When the second answer names another model, the record still
        // keeps the model of the first.
        if (c.provider == "codex-cli") {
            EXPECT_EQ(text(saved["model"]), "gpt-5") << c.name;
            EXPECT_EQ(text(saved["cliVersion"]), "1.2.3") << c.name;
        }
        if (c.status == "incomplete") {
            // An incomplete step keeps the answer that was not used, along with the rule it broke.
            // It has no extraction, so the text cannot be taken for a result.
            EXPECT_EQ(stepsOf(saved).back()["unusedAnswer"]->compact(), R"({"text":"half an answer","rule":"schema"})")
                << c.name;
            EXPECT_EQ(stepsOf(saved).back()["extraction"], nullptr) << c.name;
        }
    }
}

TEST(MeetingBriefRunSteps, SuggestedTitleOnlyOnTheFinalRequest) {
    for (int chunks : {1, 2}) {
        Fixture f;
        // Every answer offers a title, also those for intermediate requests, so the run has to
        // leave the unwanted ones out.
        f.provider.script = [](const JSValue& prepared, int, const auto&) {
            Answer a;
            a.title = "Budget review";
            return answer(prepared, a);
        };
        // Record and plan must both use template version 3, since the plan marks requests as final
        // or intermediate under that version alone.
        const JSValue result = Pipeline::Run(f.options(pending(chunks, local, 2, 3), plan(chunks, 3))).run();
        ASSERT_EQ(text(result["status"]), "completed") << chunks;
        EXPECT_EQ(text(result["suggestedTitle"]), "Budget review") << chunks;
        const JSValue saved = f.saved();
        for (const JSValue& step : stepsOf(saved)) {
            // With one chunk the extraction is the final request. With two, the title belongs to
            // the synthesis, and both chunk steps must lack it.
            const bool final = chunks == 1 || text(step["kind"]) == "synthesize";
            EXPECT_EQ(text(step["suggestedTitle"]), final ? "Budget review" : "<none>") << text(step["id"]);
        }
    }
}

TEST(MeetingBriefRunSteps, CancelDuringARequestReturnsAtOnce) {
    // What the blocked request and the test share; the request's thread
    // holds it after the run has returned.
    struct Gate {
        // Guards the three flags below. They mark in turn that the request has begun, that the
        // test lets it answer, and that it is about to return.
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool release = false;
        bool ended = false;
    };
    // The two providers run the same scenario but differ in the cancel text they must report.
    for (const std::string& providerId : {local, std::string("apple-foundation-models")}) {
        Fixture f;
        const auto gate = std::make_shared<Gate>();
        // The second request waits for its token, then for the test, and
        // answers late.
        f.provider.script = [gate](const JSValue& prepared, int index,
                                   const std::shared_ptr<GenerationCancellation>& signal) {
            // The first chunk completes normally, so the cancelled run has saved work that must
            // survive.
            if (index == 0) return answer(prepared);
            // A copy of its own keeps the gate alive for this thread, even if the script that
            // captured it is gone by then.
            const std::shared_ptr<Gate> held = gate;
            {
                std::lock_guard guard(held->lock);
                held->entered = true;
            }
            held->changed.notify_all();
            // Returns when the run passes the cancellation on to the request. The limit of 30
            // seconds keeps a lost cancellation from blocking the thread forever.
            signal->wait(std::chrono::steady_clock::now() + std::chrono::seconds(30));
            JSValue late = answer(prepared);
            std::unique_lock guard(held->lock);
            held->changed.wait(guard, [&] { return held->release; });
            held->ended = true;
            held->changed.notify_all();
            return late;
        };
        Pipeline::Options o = f.options(pending(3, providerId), plan(3));
        // The options move into the thread below, so the test keeps its own handle on the token
        // that it is going to cancel.
        const std::shared_ptr<GenerationCancellation> outer = o.cancellation;
        std::optional<JSValue> result;
        std::chrono::steady_clock::time_point returned;
        // The runner writes `result` and `returned`, and the test reads them after `join`, so they
        // need no lock.
        std::thread runner([&, o = std::move(o)]() mutable {
            result = Pipeline::Run(std::move(o)).run();
            returned = std::chrono::steady_clock::now();
        });
        {
            // Waits until the second request is really under way. An earlier cancel could end the
            // run before that step exists, and the expected step list would not match.
            std::unique_lock guard(gate->lock);
            ASSERT_TRUE(gate->changed.wait_for(guard, std::chrono::seconds(30), [&] { return gate->entered; }));
        }
        const auto cancelled = std::chrono::steady_clock::now();
        outer->cancel();
        runner.join();
        // The request is still held, so returning at all shows the run did not
        // wait for it; the bound allows for a loaded machine's slow wake-ups.
        EXPECT_LT(returned - cancelled, std::chrono::seconds(5)) << providerId;

        const std::string cancelText = providerId == local ? userCancel : onDeviceCancel;
        ASSERT_TRUE(result);
        EXPECT_EQ(text((*result)["status"]), "cancelled");
        EXPECT_EQ(text((*result)["text"]), "");
        EXPECT_EQ(text((*result)["error"]), cancelText);
        // Taken after the run has returned but while its request is still held, so a later write
        // by that request would show as a difference.
        const std::string before = f.raw();
        const JSValue saved = f.saved();
        EXPECT_EQ(text(saved["status"]), "cancelled");
        // There is no entry for the third chunk: a step that was never started is not recorded as
        // cancelled.
        EXPECT_EQ(stepIds(saved), (std::vector<std::string>{"chunk-1:completed", "chunk-2:cancelled"}));
        EXPECT_EQ(text(stepsOf(saved).back()["error"]), cancelText);

        // The late answer changes nothing.
        {
            // Waiting gives up the lock, so the held request can wake, see `release` and set
            // `ended`.
            std::unique_lock guard(gate->lock);
            gate->release = true;
            gate->changed.notify_all();
            ASSERT_TRUE(gate->changed.wait_for(guard, std::chrono::seconds(30), [&] { return gate->ended; }));
        }
        // `ended` is set before the answer is handed back, so this pause leaves time for a late
        // write to reach the file.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(f.raw(), before);
    }
}

TEST(MeetingBriefRunSteps, AbortableWork) {
    const auto token = std::make_shared<GenerationCancellation>();
    // While the token is live, the value of the work comes back unchanged.
    EXPECT_EQ(Pipeline::abortable(token, [] { return JSValue(7); }).compact(), "7");
    EXPECT_EQ(
        S::outcome([&] { Pipeline::abortable(token, []() -> JSValue { throw GenerationProviderError("Nope."); }); }),
        "Nope.");
    // Errors that are not failures of this system pass as they are.
    EXPECT_THROW(Pipeline::abortable(token, []() -> JSValue { throw std::runtime_error("x"); }), std::runtime_error);
    // Cancelled after the other checks, since they share this token and need it live.
    token->cancel();
    // Shows that a cancelled token is noticed before the work starts, and not just once it has
    // finished.
    bool ran = false;
    EXPECT_THROW(Pipeline::abortable(token,
                                     [&] {
                                         ran = true;
                                         return JSValue(1);
                                     }),
                 MeetingBriefAborted);
    EXPECT_FALSE(ran);
}

// --- The run ---

TEST(MeetingBriefRun, ExtractionAndSynthesis) {
    // Answers unusable for the listed sections (0-based requests).
    const auto skipping = [](std::vector<int> which) {
        // The list is copied into the returned function, because the argument is gone when the run
        // calls it. Index 3 stands for the fourth section.
        return [which](const JSValue& prepared, int index, const auto&) {
            Answer a;
            if (std::find(which.begin(), which.end(), index) != which.end()) {
                a.status = "incomplete";
                a.failure = "invalid_output";
            }
            a.title = "A title";
            return answer(prepared, a);
        };
    };
    struct Case {
        const char* name;
        int chunks;
        std::string provider;
        int schema;
        std::vector<int> skipped;
        std::string status;
        std::string error;
        std::size_t steps;
    };
    // Ten chunks and one synthesis make 11 steps. One unusable section in ten is tolerated, but
    // two in ten or one in two end the run without a synthesis, which leaves 10 and 2 steps. The
    // on-device provider tolerates not even one in ten. Unlike a run that stops at once, these
    // still ask for all the sections.
    const std::vector<Case> cases{
        {"one chunk", 1, local, 2, {}, "completed", "<none>", 1},
        {"two chunks", 2, local, 2, {}, "completed", "<none>", 3},
        {"one of ten skipped", 10, local, 2, {3}, "completed", "<none>", 11},
        {"two of ten skipped",
         10,
         local,
         2,
         {3, 6},
         "incomplete",
         Pipeline::sectionsReason(local, "invalid_output", 2, 10, nullptr),
         10},
        {"one of ten skipped on device",
         10,
         "apple-foundation-models",
         2,
         {3},
         "incomplete",
         Pipeline::sectionsReason("apple-foundation-models", "invalid_output", 1, 10, nullptr),
         10},
        {"one of two skipped",
         2,
         local,
         2,
         {1},
         "incomplete",
         Pipeline::sectionsReason(local, "invalid_output", 1, 2, nullptr),
         2},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.provider.script = skipping(c.skipped);
        Pipeline::Options o = f.options(pending(c.chunks, c.provider, c.schema, 3), plan(c.chunks, 3));
        o.config = config();
        const JSValue result = Pipeline::Run(std::move(o)).run();
        EXPECT_EQ(text(result["status"]), c.status) << c.name;
        EXPECT_EQ(text(result["error"]), c.error) << c.name;
        const JSValue saved = f.saved();
        EXPECT_EQ(stepsOf(saved).size(), c.steps) << c.name;
        // The checks below concern the finished brief, which the incomplete cases do not have.
        if (c.status != "completed") continue;
        EXPECT_EQ(text(result["finishReason"]), "stop") << c.name;
        EXPECT_EQ(saved["text"]->compact(), result["text"]->compact()) << c.name;
        // The saved text must be exactly what rendering the saved extraction gives, so the two
        // cannot tell different stories.
        EXPECT_EQ(text(saved["text"]), MeetingBriefOutput::render(*saved["extraction"])) << c.name;
        // A brief that leaves out a section gets no title, although each scripted answer offers
        // one.
        EXPECT_EQ(text(saved["suggestedTitle"]), c.skipped.empty() ? "A title" : "<none>") << c.name;
        const JSValue& pipeline = *saved["pipeline"];
        EXPECT_EQ(text(pipeline["phase"]), "completed") << c.name;
        // Skipped sections do not count as completed: with one of ten skipped, the record says 9.
        EXPECT_EQ(pipeline["completedChunks"]->compact(), std::to_string(c.chunks - c.skipped.size())) << c.name;
        if (c.chunks == 2) {
            EXPECT_EQ(text(stepsOf(saved).back()["id"]), "synthesis-1");
        }
        if (!c.skipped.empty()) {
            // The warning about the gap must be the only one saved. The next check pins its
            // numbers, because this one compares the pipeline's text with itself.
            EXPECT_EQ(saved["warnings"]->compact(),
                      arrayOf({JSValue(Pipeline::partialWarning(stepsOf(saved), c.chunks))}).compact());
            EXPECT_NE(text(&saved["warnings"]->array()->back()).find("leaves out 1 of 10"), std::string::npos);
        }
    }
}

TEST(MeetingBriefRun, OneInputGroupsPassOnWithoutAStep) {
    // A context that holds two answers but not three.
    Fixture f;
    // The fixed answer size and the context below are those of the call limit test, so again two
    // answers fit and a third does not.
    f.provider.script = [](const JSValue& prepared, int, const auto&) {
        Answer a;
        a.sized = true;
        return answer(prepared, a);
    };
    Pipeline::Options o = f.options(pending(3), plan(3));
    o.config = config(static_cast<std::int64_t>(MeetingBriefPlanning::synthesisSystem().size()) + 1024 + 1024 + 3700);
    EXPECT_EQ(text(Pipeline::Run(std::move(o)).run()["status"]), "completed");
    EXPECT_EQ(stepIds(f.saved()),
              (std::vector<std::string>{"chunk-1:completed", "chunk-2:completed", "chunk-3:completed",
                                        "synthesis-1:completed", "synthesis-2:completed"}));
    // Chunk 3 is left over in the first round and goes on as it is, without a request or a step of
    // its own. The second round then combines it with the result of the first two.
    EXPECT_EQ(stepsOf(f.saved()).back()["inputIds"]->compact(), R"(["synthesis-1","chunk-3"])");
}

TEST(MeetingBriefRun, DeadlineEndsTheRunAsFailed) {
    struct Case {
        const char* name;
        bool outsideToken;  // else a deadline of one second
        int chunks;
    };
    // The outside token fires in the third request, when two sections are finished. The timed
    // deadline hits a run whose single section is still open, so that run has nothing partial to
    // show.
    for (const Case& c : {Case{"outside token", true, 3}, Case{"deadline thread", false, 1}}) {
        Fixture f;
        // Both are shared and captured by value, because the request can still be running after
        // the run has returned.
        const auto reached = std::make_shared<GenerationCancellation>();
        const auto done = std::make_shared<std::atomic<bool>>(false);
        // The last chunk's request waits for its token; the others answer.
        f.provider.script = [c, reached, done](const JSValue& prepared, int index,
                                               const std::shared_ptr<GenerationCancellation>& signal) {
            if (index < c.chunks - 1) return answer(prepared);
            // Fires from within the request, which makes it certain that the last step is under
            // way when the deadline comes.
            if (c.outsideToken) reached->cancel();
            signal->wait(std::chrono::steady_clock::now() + std::chrono::seconds(30));
            const JSValue late = answer(prepared);
            *done = true;
            return late;
        };
        Pipeline::Options o = f.options(pending(c.chunks), plan(c.chunks));
        if (c.outsideToken) {
            // The time limit of 600 seconds stays in force beside this token, but is too long to
            // matter here.
            o.deadlineReached = reached;
        } else {
            // Long enough for the request to start on a loaded machine.
            o.deadline = 1.0;
        }
        const JSValue result = Pipeline::Run(std::move(o)).run();
        EXPECT_EQ(text(result["status"]), "failed") << c.name;
        EXPECT_EQ(text(result["error"]), deadlineText) << c.name;
        const JSValue saved = f.saved();
        EXPECT_EQ(text(saved["status"]), "failed") << c.name;
        EXPECT_EQ(text(saved["error"]), deadlineText) << c.name;
        // The open step is marked as failed and not as cancelled, which keeps a deadline apart
        // from a cancel by the user.
        EXPECT_EQ(text(stepsOf(saved).back()["status"]), "failed") << c.name;
        EXPECT_EQ(text(stepsOf(saved).back()["error"]), deadlineText) << c.name;
        // The projection of the finished sections is returned, not saved.
        EXPECT_EQ(result["partial"] != nullptr, c.chunks > 1) << c.name;
        EXPECT_EQ(saved["partial"], nullptr) << c.name;
        // The held request answers once its token is cancelled; a deadline
        // that came before it started leaves nothing to wait for.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(35);
        while (!*done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(MeetingBriefRun, FailedCheckpoints) {
    // The renames of a one-chunk run: step start, step finish, completion,
    // then the closing checkpoint of a failure.
    struct Case {
        const char* name;
        // Counts renames from 1, and both ends are included: 3 to 99 fails the third and all later
        // ones, 2 to 2 fails just the second.
        int failFrom;
        int failTo;
        std::string status;
        std::string error;
        std::string lastWarning;
        bool textKept;
        std::string savedStatus;
    };
    const std::string copyWarning =
        "The completed result could not be saved. Copy this text before closing Orvane; the saved attempt will be "
        "marked "
        "interrupted on reload.";
    const std::string lostWarning =
        "Generation progress could not be saved. The last durable checkpoint remains on disk; no completed brief is "
        "available.";
    // When the completion cannot be saved, the finished text is still returned so that it can be
    // copied. When the step's finish fails, there is no text. If the closing checkpoint then
    // succeeds, the file says "failed"; if that fails too, the file keeps its earlier "pending".
    const std::vector<Case> cases{
        {"final checkpoint", 3, 99, "incomplete",
         "Generation could not finish saving. Check storage permissions and free space.", copyWarning, true, "pending"},
        {"middle and closing", 2, 99, "incomplete", progressNotSaved, lostWarning, false, "pending"},
        {"middle only", 2, 2, "failed", progressNotSaved, "<none>", false, "failed"},
    };
    for (const Case& c : cases) {
        Fixture f;
        int renames = 0;
        f.files.hook = [&](const std::string& operation, const std::string&) {
            if (operation != "rename") return;
            ++renames;
            // Counting goes on after a failure, so the closing checkpoint has a number of its own
            // and can be made to fail or pass independently.
            if (renames >= c.failFrom && renames <= c.failTo) throw CoreFileError(CoreFileError::noSpace);
        };
        const JSValue result = Pipeline::Run(f.options(pending(1), plan(1))).run();
        // The hook refers to `renames`, which is destroyed before the fixture, and reading the
        // record back should not go through it either.
        f.files.hook = nullptr;
        EXPECT_EQ(text(result["status"]), c.status) << c.name;
        EXPECT_EQ(text(result["error"]), c.error) << c.name;
        // The flag marks a result whose final state is not on disk. When the closing checkpoint
        // succeeds, result and file agree and the flag is absent.
        EXPECT_EQ(result["saveFailed"] ? result["saveFailed"]->compact() : "<none>",
                  c.status == "incomplete" ? "true" : "<none>")
            << c.name;
        const JSValue::Array& warnings = *result["warnings"]->array();
        EXPECT_EQ(warnings.empty() ? "<none>" : text(&warnings.back()), c.lastWarning) << c.name;
        // An empty string is falsy in JavaScript terms, so this tells a kept text from an emptied
        // one.
        EXPECT_EQ(JSText::isTruthy(result["text"]), c.textKept) << c.name;
        EXPECT_EQ(text(f.saved()["status"]), c.savedStatus) << c.name;
    }
}

TEST(MeetingBriefRun, WarningLimit) {
    Fixture f;
    f.provider.script = [](const JSValue& prepared, int index, const auto&) {
        Answer a;
        // The first answer gives warnings 0 to 99 and the second 100 to 199. Both add the same
        // shared one, which must count once.
        for (int i = 0; i < 100; ++i) a.warnings.push_back(JSValue("Warning " + std::to_string(index * 100 + i)));
        a.warnings.push_back(JSValue("Shared warning"));
        return answer(prepared, a);
    };
    const JSValue result = Pipeline::Run(f.options(pending(2), plan(2))).run();
    EXPECT_EQ(text(result["status"]), "failed");
    EXPECT_EQ(text(result["error"]), "The brief exceeded its warning limit. No completed brief was accepted.");
    const JSValue saved = f.saved();
    // The first answer fills 101 places with the shared warning at index 100. That leaves 27 of
    // 128 places, which go to warnings 100 to 126. The run fails for exceeding the limit, yet the
    // warnings that fit are kept in the record.
    ASSERT_EQ(saved["warnings"]->array()->size(), 128u);
    EXPECT_EQ(text(&(*saved["warnings"]->array())[100]), "Shared warning");
    EXPECT_EQ(text(&(*saved["warnings"]->array())[127]), "Warning 126");
}

TEST(MeetingBriefRun, RecordWithoutPipeline) {
    // Its progress reads as schema 1 without reused steps; the store takes
    // no step list for such a record, so no request is ever sent.
    Fixture f;
    Pipeline::Options o = f.options(pending(1, local, std::nullopt), plan(1));
    // Read after the options have created the record and before the run, so it is the untouched
    // pending file.
    const std::string before = f.raw();
    const JSValue result = Pipeline::Run(std::move(o)).run();
    EXPECT_EQ(
        result["pipeline"]->compact(),
        R"({"schemaVersion":1,"phase":"extracting","totalChunks":1,"completedChunks":0,"completedSynthesisSteps":0})");
    EXPECT_EQ(text(result["status"]), "incomplete");
    // Nothing is wrong with the disk here. The refused first checkpoint is reported in the same
    // way as a failed write, and it comes before the request would be sent.
    EXPECT_EQ(text(result["error"]), progressNotSaved);
    EXPECT_EQ(f.provider.requests(), 0u);
    EXPECT_EQ(f.raw(), before);
}

TEST(MeetingBriefRun, CancelledBeforeTheRun) {
    for (bool preserve : {false, true}) {
        Fixture f;
        Pipeline::Options o = f.options(pending(2), plan(2));
        // The token is cancelled before the run exists, so the run must check it before starting
        // its first step.
        o.cancellation->cancel();
        // Decides what becomes of an attempt that has sent nothing. With true, the run throws and
        // leaves the pending file as it was. With false, it records the attempt as cancelled.
        o.shouldPreserveUnsent = [preserve] { return preserve; };
        const std::string before = f.raw();
        if (preserve) {
            EXPECT_THROW(Pipeline::Run(std::move(o)).run(), MeetingBriefAborted);
            EXPECT_EQ(f.raw(), before);
        } else {
            const JSValue result = Pipeline::Run(std::move(o)).run();
            EXPECT_EQ(text(result["status"]), "cancelled");
            EXPECT_EQ(text(result["error"]), userCancel);
            const JSValue saved = f.saved();
            EXPECT_EQ(text(saved["status"]), "cancelled");
            // No step had started, so the cancelled record has an empty list and no cancelled
            // step.
            EXPECT_TRUE(stepsOf(saved).empty());
        }
        // Applies to both settings: the provider is not asked once the token is cancelled.
        EXPECT_EQ(f.provider.requests(), 0u);
    }
}

}  // namespace brief_run_tests
}  // namespace orvane
