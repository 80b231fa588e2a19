/*
 * Checks how the planner splits a transcript into generation requests that fit a token budget, and
 * how much output each request may ask for. The builders make transcripts, speaker contexts and
 * budget configs whose ids and times line up, and failure() turns a refusal into text that can be
 * compared. expectTightChunks is the central check: it rebuilds the prompt of every chunk from the
 * prepared input and measures it against the context window. Later tests put sizes exactly on a
 * limit and then just past it, so a change to the 1024 allowance or to the output reserve shows up
 * there.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Transcripts/TranscriptFixtures.hpp"

namespace orvane {
namespace chunk_plan_tests {

using namespace transcript_fixtures;
namespace Planning = MeetingBriefPlanning;

const std::string segmentMessage =
    "One transcript segment exceeds the configured context budget. No text was truncated or sent. Use a shorter "
    "transcript or a provider configuration with sufficient context.";
const std::string chunksMessage =
    "This transcript needs more than 64 extraction chunks. No text was truncated or sent. Use a shorter transcript or "
    "a provider configuration with sufficient context.";

// An argument left out adds no key at all, which differs from a null value: a missing
// outputBudgetMode plans like manual, while a null one is refused in LimitsAndFailures.
JSValue config(std::int64_t context, std::int64_t output, std::optional<std::string> mode = std::nullopt,
               std::optional<std::string> estimate = std::nullopt) {
    JSObject object{{"contextWindowTokens", JSValue(context)}, {"maxOutputTokens", JSValue(output)}};
    if (mode) object.set("outputBudgetMode", JSValue(*mode));
    if (estimate) object.set("tokenEstimate", JSValue(*estimate));
    return JSValue(std::move(object));
}

// Catches GenerationProviderError alone, so another exception type escapes and fails the test. The
// word planned stands for a call that returned, which lets success and refusal share one
// EXPECT_EQ.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const GenerationProviderError& error) {
        return error.message();
    }
    return "planned";
}

const JSValue title("Weekly sync");

// n passages of `length` bytes each, a second apart; every third by speaker b.
JSValue meeting(int n, std::size_t length = 300) {
    JSValue::Array segments;
    for (int i = 0; i < n; ++i) {
        // The prefix adds three bytes up to p9 and four from p10 on, so passages differ slightly
        // in size and chunks can't be predicted by counting passages.
        std::string text = "p" + std::to_string(i) + " " + std::string(length, 'w');
        segments.push_back(segment("s" + std::to_string(i), i % 2 ? "system-audio" : "microphone", i * 1000.0,
                                   i * 1000.0 + 900, text));
    }
    return transcript(std::move(segments));
}

// Repeats the ids, sources and times that meeting(n) gives its passages, because a context passage
// whose times differ from its segment's is refused. Speakers go a, a, b, a, a, b, so some
// neighbours share a speaker and some don't.
JSValue speakerContext(int n) {
    JSValue::Array passages;
    for (int i = 0; i < n; ++i) {
        passages.push_back(JSObject{{"source", JSValue(i % 2 ? "system-audio" : "microphone")},
                                    {"segmentId", JSValue("s" + std::to_string(i))},
                                    {"startMs", JSValue(i * 1000.0)},
                                    {"endMs", JSValue(i * 1000.0 + 900)},
                                    {"status", JSValue("known")},
                                    {"corrected", JSValue(false)},
                                    {"speaker", JSValue::obj({{"id", i % 3 == 2 ? "b" : "a"},
                                                              {"label", i % 3 == 2 ? "Bo" : "Ada"},
                                                              {"origin", "anonymous"}})}});
    }
    return JSValue::obj({{"schemaVersion", 1}, {"passages", JSValue(std::move(passages))}});
}

// Fills the fields by position: template version, transcript as lines instead of JSON, speaker
// context, and conversation grouping, which stays off in these tests.
MeetingBriefOptions options(int templateVersion = 2, bool lines = false,
                            std::optional<JSValue> context = std::nullopt) {
    return {templateVersion, lines, std::move(context), std::nullopt};
}

std::vector<std::string> keysOf(const JSValue& value) {
    std::vector<std::string> keys;
    for (auto [key, member] : value.object()->entries()) keys.emplace_back(key);
    return keys;
}

// Each chunk fits exactly as measured, and none could have taken the next
// passage: the walk's arithmetic matches the prompts it builds.
void expectTightChunks(const JSValue& transcriptValue, const MeetingBriefOptions& opts, const JSValue& cfg) {
    const JSValue made = Planning::plan(transcriptValue, &title, &cfg, opts);
    const MeetingBriefBudget budget = MeetingBriefBudget::validate(&cfg);
    const bool automatic = Planning::isAutomatic(&cfg);
    // Manual mode sets aside the whole maxOutputTokens. Automatic mode sets aside at most 2048
    // while packing and may grant more afterwards, so with 4096 configured it packs against 2048.
    const std::int64_t reserve =
        automatic ? std::min<std::int64_t>(budget.maxOutputTokens, 2048) : budget.maxOutputTokens;
    MeetingBriefOptions inputOptions = opts;
    Planning::Input prepared = Planning::prepareInput(transcriptValue, &title, inputOptions);
    const Planning::Lines lines = Planning::lines(prepared);
    const std::int64_t system =
        budget.count(opts.transcriptLines ? Planning::linedInput(prepared, lines, opts).system : prepared.system);
    const auto promptOf = [&](std::size_t first, std::size_t count) {
        if (opts.transcriptLines) {
            std::vector<Planning::Lines::Row> rows = lines.rows();
            return lines.prompt(std::span(rows).subspan(first, count));
        }
        std::string prompt = JSValue(prepared.head).compact();
        // Drops the closing brace of the head so that the segments array can follow as its last
        // member, after the title and the other head fields.
        prompt.pop_back();
        prompt += ",\"segments\":[";
        for (std::size_t i = first; i < first + count; ++i)
            prompt += (i > first ? "," : "") + prepared.segments[i].compact();
        return prompt + "]}";
    };
    const JSValue::Array& chunks = *made["chunks"]->array();
    // With a single chunk the check against the next passage would never run, and nothing would be
    // proved about the packing.
    ASSERT_GT(chunks.size(), 1u);
    std::size_t first = 0;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const std::size_t count = chunks[k]["sourceReferences"]->array()->size();
        ASSERT_EQ(*chunks[k]["prompt"]->string(), promptOf(first, count)) << k;
        // 1024 is a fixed allowance beside system text, prompt and output reserve. In a context of
        // 8192 with 2048 reserved, system and prompt together may take 8192 - 1024 - 2048 = 5120.
        const std::int64_t size = system + budget.count(promptOf(first, count)) + 1024 + reserve;
        EXPECT_LE(size, budget.contextWindowTokens) << k;
        if (k + 1 < chunks.size()) {
            EXPECT_GT(system + budget.count(promptOf(first, count + 1)) + 1024 + reserve, budget.contextWindowTokens)
                << "chunk " << k << " could have taken the next passage";
        }
        first += count;
    }
    // The chunks are rebuilt as consecutive runs, so ending on the segment count proves that no
    // passage was skipped or sent twice.
    EXPECT_EQ(first, prepared.segments.size());
}

TEST(MeetingBriefChunkPlan, OneRequestWhenItFits) {
    const JSValue small = meeting(3);
    for (int version : {2, 3}) {
        const Planning::Input prepared = Planning::prepareInput(small, &title, options(version));
        const JSValue manual = config(32768, 4096);
        const JSValue one = Planning::plan(small, &title, &manual, options(version));
        ASSERT_EQ(one["chunks"]->array()->size(), 1u);
        // A transcript that fits is sent as the prepared input unchanged; manual mode adds neither
        // a budget nor a phase.
        EXPECT_EQ((*one["chunks"]->array())[0].compact(), JSValue(prepared.json()).compact());
        EXPECT_EQ(keysOf(one), (std::vector<std::string>{"sourceReferences", "warnings", "templateId",
                                                         "templateVersion", "input", "chunks"}));
        EXPECT_EQ(one["input"]->compact(),
                  JSValue::obj({{"system", prepared.system}, {"prompt", prepared.prompt}}).compact());

        const JSValue automatic = config(32768, 4096, "automatic");
        const JSValue stamped = (*Planning::plan(small, &title, &automatic, options(version))["chunks"]->array())[0];
        const std::int64_t size = static_cast<std::int64_t>(prepared.system.size() + prepared.prompt.size());
        JSObject expected = prepared.json();
        // The budget grants what the context leaves, capped at the configured 4096. The cap
        // decides while system and prompt stay within 32768 - 1024 - 4096 = 27648 bytes.
        expected.set("budget", JSValue::obj({{"contextWindowTokens", 32768},
                                             {"maxOutputTokens", std::min<std::int64_t>(32768 - 1024 - size, 4096)}}));
        EXPECT_EQ(stamped.compact(), JSValue(expected).compact()) << version;
        EXPECT_EQ(stamped["phase"], nullptr);
    }
}

TEST(MeetingBriefChunkPlan, ChunksAreTightAndStamped) {
    const JSValue many = meeting(40);
    const JSValue contexted = speakerContext(40);
    struct Case {
        const char* name;
        MeetingBriefOptions opts;
        JSValue cfg;
    };
    std::vector<Case> cases;
    for (std::int64_t context : {8192, 9000, 12000}) {
        cases.push_back({"json, manual", options(), config(context, 2048)});
        cases.push_back({"json, automatic", options(), config(context, 4096, "automatic")});
        cases.push_back({"lines, manual", options(2, true), config(context, 1024)});
        cases.push_back(
            {"lines with speakers, automatic", options(3, true, contexted), config(context, 4096, "automatic")});
        cases.push_back({"json with speakers, manual", options(3, false, contexted), config(context, 1024, "manual")});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (" at " + c.cfg["contextWindowTokens"]->compact()));
        expectTightChunks(many, c.opts, c.cfg);
    }

    const JSValue automatic = config(8192, 4096, "automatic");
    const JSValue made = Planning::plan(many, &title, &automatic, options(3, true, contexted));
    JSValue::Array joined;
    for (const JSValue& chunk : *made["chunks"]->array()) {
        // Template 3 input already ends in outputKind, so changing it to intermediate keeps its
        // place ahead of phase, and budget comes last.
        EXPECT_EQ(keysOf(chunk),
                  (std::vector<std::string>{"system", "prompt", "warnings", "sourceReferences", "templateId",
                                            "templateVersion", "outputKind", "phase", "budget"}));
        EXPECT_EQ(chunk["outputKind"]->compact(), R"("intermediate")");
        EXPECT_EQ(chunk["phase"]->compact(), R"("extract")");
        // Extraction uses the template 2 line instructions even though template 3 was asked for,
        // with the same speaker context.
        EXPECT_EQ(*chunk["system"]->string(), Planning::linesSystem(2, options(2, true, contexted)));
        const std::int64_t size =
            static_cast<std::int64_t>(chunk["system"]->string()->size() + chunk["prompt"]->string()->size());
        // The output limit depends on the chunk's own size: 5000 bytes of system and prompt would
        // leave 8192 - 1024 - 5000 = 2168.
        EXPECT_EQ(chunk["budget"]->compact(),
                  JSValue::obj({{"contextWindowTokens", 8192},
                                {"maxOutputTokens", std::min<std::int64_t>(8192 - 1024 - size, 4096)}})
                      .compact());
        for (const JSValue& reference : *chunk["sourceReferences"]->array()) joined.push_back(reference);
    }
    // Joined in chunk order, the references must equal the plan's own list, so their ids are those
    // of the whole transcript and don't start again in a new chunk.
    EXPECT_EQ(JSValue(joined).compact(), made["sourceReferences"]->compact());
    EXPECT_EQ(made["sourceReferences"]->array()->size(), 40u);

    const JSValue manual = config(8192, 2048);
    const JSValue manualPlan = Planning::plan(many, &title, &manual, options(2));
    for (const JSValue& chunk : *manualPlan["chunks"]->array())
        EXPECT_EQ(keysOf(chunk).back(), "outputKind");  // appended after "phase" under template 2
}

TEST(MeetingBriefChunkPlan, SpeakerListingIsPaidOncePerChunk) {
    // Passages 0 and 1 both name P1 only: they share a chunk exactly when the
    // second pays nothing for the listing. Passage 2 names P2.
    const JSValue three = meeting(3, 200);
    const MeetingBriefOptions opts = options(2, true, speakerContext(3));
    const Planning::Input prepared = Planning::prepareInput(three, &title, opts);
    const Planning::Lines lines = Planning::lines(prepared);
    const Planning::Input lined = Planning::linedInput(prepared, lines, opts);
    const std::vector<Planning::Lines::Row> rows = lines.rows();
    // Gives the smallest context that holds the first count passages in one chunk. Manual mode
    // reserves the full 128 output tokens beside the fixed 1024.
    const auto needed = [&](std::size_t count) {
        return static_cast<std::int64_t>(lined.system.size() + lines.prompt(std::span(rows).first(count)).size()) +
               1024 + 128;
    };
    const auto chunkCount = [&](std::int64_t context) {
        const JSValue cfg = config(context, 128);
        return Planning::plan(three, &title, &cfg, opts)["chunks"]->array()->size();
    };
    EXPECT_EQ(chunkCount(needed(2)), 2u);      // [0, 1], [2]
    // One token less parts 0 from 1, and 1 can't join 2 either, since that chunk would have to
    // list both speakers.
    EXPECT_EQ(chunkCount(needed(2) - 1), 3u);  // each alone, each naming its speaker again
    EXPECT_EQ(chunkCount(needed(3)), 1u);
}

TEST(MeetingBriefChunkPlan, LimitsAndFailures) {
    // A context that takes one 3,000-byte passage but never two.
    const JSValue one = meeting(1, 3000);
    const Planning::Input alone = Planning::prepareInput(one, &title, options());
    const std::int64_t single = static_cast<std::int64_t>(alone.system.size() + alone.prompt.size()) + 1024 + 128;
    // The 200 spare bytes absorb the longer numbers of later passages, such as p63 and 63000, but
    // fall far short of a second 3,000-byte text.
    const JSValue cfg = config(single + 200, 128);
    EXPECT_EQ(Planning::plan(meeting(64, 3000), &title, &cfg, options())["chunks"]->array()->size(), 64u);
    // The limit of 64 is inclusive. One chunk more refuses the whole transcript; the last passage
    // is not dropped to make it fit.
    EXPECT_EQ(failure([&] { Planning::plan(meeting(65, 3000), &title, &cfg, options()); }), chunksMessage);

    const JSValue tight = config(single - 1, 128);
    EXPECT_EQ(failure([&] { Planning::plan(one, &title, &tight, options()); }), segmentMessage);
    // The first passage fits, so the refusal has to come from the second, whose 6,000 bytes exceed
    // the context even in a chunk of their own.
    const JSValue mixed = transcript(
        {segment("a", "microphone", 0, 10, "short"), segment("b", "microphone", 20, 30, std::string(6000, 'x'))});
    EXPECT_EQ(failure([&] { Planning::plan(mixed, &title, &cfg, options()); }), segmentMessage);

    struct Case {
        const char* name;
        std::optional<JSValue> cfg;
        std::string expected;
    };
    // The mode is matched exactly, case included, and a null mode counts as a wrong one where an
    // absent mode is fine. An output limit as large as the context leaves no room for a prompt and
    // gets its own message.
    const std::vector<Case> cases{
        {"capitalised mode", config(32768, 4096, "Automatic"), "Choose automatic or manual output budgeting."},
        {"null mode",
         JSValue::obj({{"contextWindowTokens", 32768}, {"maxOutputTokens", 4096}, {"outputBudgetMode", nullptr}}),
         "Choose automatic or manual output budgeting."},
        {"no budget", std::nullopt, "Invalid meeting generation data."},
        {"output too large for the context", config(4096, 4096),
         "Choose a model and valid context/output token limits."},
        {"manual", config(32768, 4096, "manual"), "planned"},
        {"no mode", config(32768, 4096), "planned"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure([&] { Planning::plan(meeting(2), &title, c.cfg ? &*c.cfg : nullptr, options()); }),
                  c.expected)
            << c.name;
    EXPECT_FALSE(Planning::isAutomatic(nullptr));
    const JSValue empty = JSValue::obj({});
    EXPECT_FALSE(Planning::isAutomatic(&empty));
}

TEST(MeetingBriefChunkPlan, RequestBudgets) {
    const JSValue automatic = config(8192, 4096, "automatic");
    EXPECT_EQ(Planning::requestBudget("", "", &automatic).maxOutputTokens, 4096);
    // 3000 bytes would leave 8192 - 1024 - 3000 = 4168, so the configured 4096 still decides; 4000
    // bytes leave 3168, which becomes the limit.
    EXPECT_EQ(Planning::requestBudget("", std::string(3000, 'x'), &automatic).maxOutputTokens, 4096);
    EXPECT_EQ(Planning::requestBudget("", std::string(4000, 'x'), &automatic).maxOutputTokens, 8192 - 1024 - 4000);
    // 2048 is the least that automatic mode grants under this config: 5120 bytes leave exactly
    // that, and one byte more would leave 2047, so the request is refused.
    EXPECT_EQ(Planning::requestBudget("", std::string(5120, 'x'), &automatic).maxOutputTokens, 2048);
    EXPECT_EQ(failure([&] { Planning::requestBudget("", std::string(5121, 'x'), &automatic); }),
              "This input exceeds the configured context budget using a conservative UTF-8 byte estimate. No text was "
              "truncated or sent. Use a shorter input or a provider configuration with sufficient context.");
    // A configured maximum below 2048 is granted as it stands and is not refused for being under
    // that floor.
    const JSValue small = config(8192, 1000, "automatic", "text-v1");
    EXPECT_EQ(Planning::requestBudget("", "", &small).maxOutputTokens, 1000);
    const std::string words = "word " + std::string(40000, 'a');
    EXPECT_EQ(failure([&] { Planning::requestBudget("", words, &small); }),
              "This request is larger than the context limit. No text was sent.");
    const JSValue manual = config(8192, 4096);
    // Manual mode keeps the configured limit: 3000 + 1024 + 4096 = 8120 still fits into 8192.
    EXPECT_EQ(Planning::requestBudget("", std::string(3000, 'x'), &manual).maxOutputTokens, 4096);
    // Automatic mode appends the budget behind the existing keys, and manual mode returns the
    // object unchanged. A prompt that is a number passes through as it is.
    EXPECT_EQ(JSValue(Planning::withinBudget(JSObject{{"prompt", JSValue(5)}}, &automatic)).compact(),
              R"({"prompt":5,"budget":{"contextWindowTokens":8192,"maxOutputTokens":4096}})");
    EXPECT_EQ(JSValue(Planning::withinBudget(JSObject{{"prompt", JSValue("x")}}, &manual)).compact(),
              R"({"prompt":"x"})");
}

TEST(MeetingBriefChunkPlan, LargerOutputBudgets) {
    struct Case {
        JSValue output;
        JSValue context;
        std::optional<std::int64_t> expected;
    };
    // The results fit one rule: double the output, raise it to at least 4096, then cap it at 16384
    // and at half the context. So 6000 gives 12000, 10000 gives 16384 instead of 20000, and 2000
    // in a context of 4096 gives 2048. There is no suggestion when the limit is already 16384,
    // when the context is as small as 2048, or when a value is not a number.
    const std::vector<Case> cases{
        {JSValue(1000), JSValue(32768), 4096},
        {JSValue(6000), JSValue(32768), 12000},
        {JSValue(16384), JSValue(262144), std::nullopt},
        {JSValue(16384), JSValue(32768), std::nullopt},
        {JSValue(2048), JSValue(8192), 4096},
        {JSValue(2000), JSValue(4096), 2048},
        {JSValue(512), JSValue(2048), std::nullopt},
        {JSValue(10000), JSValue(262144), 16384},
        {JSValue("1000"), JSValue(32768), std::nullopt},
        {JSValue(1000), JSValue(), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Planning::largerOutputBudget(&c.output, &c.context), c.expected)
            << c.output.compact() << " " << c.context.compact();
    EXPECT_EQ(Planning::largerOutputBudget(nullptr, nullptr), std::nullopt);
}

}  // namespace chunk_plan_tests
}  // namespace orvane
