// The brief generation service's reads and one attempt, each against the
// bare work it is made of:
// - listing a library of 1,000 meetings with 20-segment transcripts against
//   reading, parsing and hashing the same manifest and transcript files;
// - the service's summary listing (titles and speaker status) of 20 briefs of
//   a three-hour attributed meeting against the store's listing of the same;
// - one single-step brief with an instant provider against reading the
//   meeting, planning, creating the pending file and saving the final record.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BenchFiles.hpp"
#include "BenchTimers.hpp"
#include "CoreDomain/Briefs/BriefSpeakerFixtures.hpp"
#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Briefs/MeetingGenerationService.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace generationservicebench {

namespace fs = std::filesystem;

// Zero-pads n to twelve digits, so 7 gives a text ending in 000000000007. The result is 36
// characters long, which fits the 40-byte buffer together with its terminator.
std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// Places meeting n one minute after meeting n - 1 and lets it last 30 seconds: n = 2 starts
// 120,000 ms after the base time and ends at 150,000 ms. The LL suffix keeps the product in 64
// bits, as a 32-bit one would overflow from n = 35,792 on.
JSValue manifest(const std::string& id, int n) {
    return JSValue::obj({{"schemaVersion", JSValue(1)},
                         {"id", JSValue(id)},
                         {"title", JSValue("Weekly sync")},
                         {"titleOrigin", JSValue("placeholder")},
                         {"startedAt", JSValue(JSText::iso(1'772'000'000'000 + n * 60'000LL))},
                         {"endedAt", JSValue(JSText::iso(1'772'000'000'000 + n * 60'000LL + 30'000))},
                         {"status", JSValue("completed")},
                         {"captureMode", JSValue("all-system")}});
}

// Takes the segments by value and moves them into the result, so a caller that passes its list
// with std::move must not use that list afterwards.
JSValue transcript(const std::string& id, JSValue::Array segments) {
    return JSValue::obj({{"schemaVersion", JSValue(1)},
                         {"sessionId", JSValue(id)},
                         {"providerId", JSValue("apple-speech")},
                         {"locale", JSValue("en-US")},
                         {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                         {"status", JSValue("completed")},
                         {"segments", JSValue(std::move(segments))}});
}

// Lays passages on a five-second grid with a one-second gap between them: n = 3 runs from 15,000
// to 19,000 ms. The double literals make the times floating-point numbers.
JSValue segment(int n, const std::string& text) {
    return JSValue::obj({{"id", JSValue("s" + std::to_string(n))},
                         {"source", JSValue("microphone")},
                         {"startMs", JSValue(n * 5000.0)},
                         {"endMs", JSValue(n * 5000.0 + 4000)},
                         {"text", JSValue(text)},
                         {"isFinal", JSValue(true)}});
}

// Binary mode writes the bytes exactly as given, which a hash taken from the same string depends
// on. The temporary stream closes at the end of the statement, so the file is flushed before the
// caller goes on.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A store over a library root with its revision and library stores.
struct Stores {
    // Members are built in declaration order, and the order matters here: the three stores are
    // constructed with files, library with revisions, and notes with both of them. Moving a line
    // up would hand a store something not yet constructed.
    PosixCoreFileSystem files;
    std::shared_ptr<TranscriptRevisionStore> revisions;
    std::shared_ptr<MeetingLibraryStore> library;
    std::shared_ptr<MeetingNotesStore> notes;
    explicit Stores(const std::string& root)
        : revisions(
              std::make_shared<TranscriptRevisionStore>(root, files, JSText::nowMs, [] { return std::string(); })),
          library(std::make_shared<MeetingLibraryStore>(root, files, revisions, JSText::nowMs)),
          notes(std::make_shared<MeetingNotesStore>(root, files, revisions, library)) {}
};

// Answers every step at once with a brief citing its first source.
struct InstantProviders final : BriefProviderPort {
    JSValue status(const std::string&, const std::shared_ptr<GenerationCancellation>&) override {
        return JSValue::obj({{"available", JSValue(true)}});
    }
    JSValue generate(const std::string&, const JSValue& prepared, const JSValue*, const std::optional<std::string>&,
                     const std::shared_ptr<GenerationCancellation>&) override {
        // The prepared request must hold at least one source reference with an id, because the
        // first is read without a check. Citing a reference from the request itself ties the
        // answer to whatever meeting was planned.
        const JSValue& first = (*prepared["sourceReferences"]->array())[0];
        const JSValue fact =
            JSValue::obj({{"text", JSValue("We ship Friday.")}, {"references", JSValue(JSValue::Array{*first["id"]})}});
        // The three lists without facts are still present as empty arrays, so the extraction has
        // its full shape while carrying one fact.
        const JSValue extraction = JSValue::obj({{"schemaVersion", JSValue(1)},
                                                 {"summary", JSValue(JSValue::Array{fact})},
                                                 {"decisions", JSValue(JSValue::Array{})},
                                                 {"actionItems", JSValue(JSValue::Array{})},
                                                 {"openQuestions", JSValue(JSValue::Array{})}});
        return JSValue::obj({{"status", JSValue("completed")},
                             {"warnings", JSValue(JSValue::Array{})},
                             {"extraction", extraction},
                             {"suggestedTitle", JSValue("Launch review")},
                             {"finishReason", JSValue("stop")}});
    }
    // generate returns its answer before it gives up control, so there is no work left running
    // that could be stopped.
    void stopWork(const std::string&) noexcept override {}
};

// Builds the configuration once and returns it from both settings and connection, so the two calls
// agree on the model and its token limits.
struct FixedSettings final : CustomAISettingsPort {
    explicit FixedSettings(int contextWindowTokens)
        : config(JSValue::obj({{"endpoint", JSValue("http://127.0.0.1:8000/v1")},
                               {"model", JSValue("llama")},
                               {"contextWindowTokens", JSValue(contextWindowTokens)},
                               {"maxOutputTokens", JSValue(4096)},
                               {"thinkingMode", JSValue("server-default")},
                               {"outputBudgetMode", JSValue("manual")}})) {}
    JSValue config;
    JSValue settings(const std::shared_ptr<GenerationCancellation>&) override { return config; }
    JSValue connection(const std::shared_ptr<GenerationCancellation>&) override {
        return JSValue::obj({{"config", config}});
    }
};

// A model window large enough for the whole meeting in one step.
MeetingGenerationService::Sources sources(const Stores& stores, int contextWindowTokens = 32768) {
    // Fills in what both service fixtures share. The callers add their own part before moving the
    // result into a service: AttributedMeeting sets speakers, OneStepMeeting sets makeID. The
    // store is shared with the fixture, so direct store calls and the service go through the same
    // object.
    MeetingGenerationService::Sources made;
    made.store = stores.notes;
    made.settings = std::make_shared<FixedSettings>(contextWindowTokens);
    // The text is parsed anew on every call, so that small cost falls on whichever operation asks
    // for the preferences.
    made.preferences = [] {
        return JSValue::parse(
            R"({"schemaVersion":4,"automaticTargetId":null,"processingAuthorizations":{"codex-cli":false,"claude-cli":false}})");
    };
    made.providers = std::make_shared<InstantProviders>();
    return made;
}

// --- Listing meetings ---

struct MeetingLibrary {
    // The folder must be declared before the stores, which take its path while being constructed.
    // It is also destroyed after them.
    test::TempFolder root{"orvane-meetings-bench"};
    Stores stores{root.path().string()};
    MeetingLibrary() {
        // Ids count from 1 to 1000 while the manifest gets n from 0 to 999, so every meeting has
        // its own folder and its own start minute.
        for (int n = 0; n < 1000; ++n) {
            const std::string id = uuid(n + 1);
            fs::create_directories(root / id);
            JSValue::Array segments;
            for (int s = 0; s < 20; ++s)
                segments.push_back(segment(s, "Passage " + std::to_string(s) + " of the weekly sync."));
            // The manifest is written indented with a final newline and the transcript compact.
            // The size of both texts is part of what the two benchmarks read, so a change of
            // format shifts their times.
            writeText(root / id / "manifest.json", manifest(id, n).pretty() + "\n");
            writeText(root / id / "transcript.json", transcript(id, std::move(segments)).compact());
        }
    }
};

// The static is built on the first call and shared by both benchmarks. They call this before
// entering their state loop, so writing the thousand folders is not timed.
MeetingLibrary& meetings() {
    static MeetingLibrary made;
    return made;
}

void BM_ReadAndHashMeetingFiles(benchmark::State& state) {
    MeetingLibrary& l = meetings();
    for (auto _ : state) {
        std::size_t count = 0;
        // Each entry of the root is taken to be a meeting folder holding both files, so a fixture
        // must not put anything else directly under the root.
        for (const auto& entry : fs::directory_iterator(l.root.path())) {
            const JSValue read = JSValue::parse(bench::readText(entry.path() / "manifest.json"));
            const std::string bytes = bench::readText(entry.path() / "transcript.json");
            const JSValue parsed = JSValue::parse(bytes);
            // The hash covers the raw bytes of the file and not the parsed value. DoNotOptimize
            // keeps the compiler from dropping a digest that nothing else uses.
            benchmark::DoNotOptimize(CoreSHA256::hex(std::string_view(bytes)));
            count += read.object() && parsed.object() ? 1 : 0;
        }
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_ReadAndHashMeetingFiles)->Unit(benchmark::kMillisecond);

void BM_ListMeetings(benchmark::State& state) {
    MeetingLibrary& l = meetings();
    for (auto _ : state) {
        const JSValue::Array listed = l.stores.notes->listMeetings();
        // The size check runs inside the timed loop, where one comparison is tiny next to a
        // thousand meetings. Leaving the loop on failure stops the timing of a wrong result.
        if (!bench::holds(state, listed.size() == 1000, "not every meeting was listed")) break;
    }
}
BENCHMARK(BM_ListMeetings)->Unit(benchmark::kMillisecond);

// --- Listing the summaries of an attributed three-hour meeting ---

struct AttributedMeeting {
    test::TempFolder root{"orvane-summaries-bench"};
    Stores stores{root.path().string()};
    std::string id = speaker_fixtures::fixtureMeetingId;
    JSValue state;
    // Declared last and so destroyed first: its speakers callback captures this and reads state,
    // which must outlive the service.
    std::unique_ptr<MeetingGenerationService> service;

    AttributedMeeting() {
        using namespace brief_speakers;
        std::vector<Line> lines;
        // 2,160 lines at five-second steps fill 10,800,000 ms, the length passed to conversation
        // below. The last line starts at 10,795,000 and ends at 10,799,000, so it stays inside the
        // meeting. The remainder of n by 3 rotates the speakers, which gives A, B and C 720 lines
        // apiece.
        for (int n = 0; n < 2160; ++n) {
            lines.push_back({"s" + std::to_string(n),
                             std::string(n % 3 == 0   ? "A"
                                         : n % 3 == 1 ? "B"
                                                      : "C"),
                             n * 5000.0, n * 5000.0 + 4000, "Passage " + std::to_string(n) + " of the review."});
        }
        const Conversation made = conversation(lines, {}, 10'800'000);
        JSValue::Array segments;
        for (const SpeakerSegment& passage : made.passages) segments.push_back(passage.json);
        fs::create_directories(root / id);
        writeText(root / id / "manifest.json", manifest(id, 0).pretty() + "\n");
        // The string is kept because the file and the state's transcriptSha256 must come from the
        // same bytes. Serialising once for each would let a difference in format break the match.
        const std::string bytes = transcript(id, std::move(segments)).compact();
        writeText(root / id / "transcript.json", bytes);
        JSValue::Array annotations;
        for (const SpeakerAnnotation& annotation : made.annotations) annotations.push_back(annotation.json());
        // Lists the same three labels that the lines rotate through. A speaker added to the loop
        // above has to be added here too.
        state = JSValue::obj(
            {{"meetingId", JSValue(id)},
             {"suggestion", JSValue::obj({{"id", JSValue(attemptOfTest)},
                                          {"status", JSValue("completed")},
                                          {"transcriptSha256", JSValue(CoreSHA256::hex(std::string_view(bytes)))},
                                          {"results", JSValue(JSValue::Array{})}})},
             {"labelVersion", JSValue(3)},
             {"speakers", JSValue::Array{stateSpeaker("A"), stateSpeaker("B"), stateSpeaker("C")}},
             {"annotations", JSValue(std::move(annotations))}});
        // The window is eight times the default of 32,768, as this meeting has 2,160 passages
        // against the 20 of the single-step one.
        MeetingGenerationService::Sources given = sources(stores, 262144);
        given.speakers = [this](const std::string&, const std::optional<std::string>&) { return state; };
        service = std::make_unique<MeetingGenerationService>(std::move(given));
        const JSValue request = JSValue::obj({{"meetingId", JSValue(id)},
                                              {"targetId", JSValue("local-openai-compatible")},
                                              {"allowIncomplete", JSValue(true)}});
        // The returned records are dropped, as the listings read them back from the store.
        // BM_ServiceListSummaries expects exactly this many, so the two numbers change together.
        for (int n = 0; n < 20; ++n) service->generate(&request, std::nullopt);
    }
};

// Building this runs twenty whole attempts, so both benchmarks call it before their loops to keep
// that work out of the timing.
AttributedMeeting& attributed() {
    static AttributedMeeting made;
    return made;
}

void BM_StoreListSummaries(benchmark::State& state) {
    AttributedMeeting& m = attributed();
    for (auto _ : state) benchmark::DoNotOptimize(m.stores.notes->listSummaries(m.id, {}, true));
}
BENCHMARK(BM_StoreListSummaries)->Unit(benchmark::kMillisecond);

void BM_ServiceListSummaries(benchmark::State& state) {
    AttributedMeeting& m = attributed();
    const JSValue request = JSValue::obj({{"meetingId", JSValue(m.id)}});
    for (auto _ : state) {
        const JSValue::Array listed = m.service->listSummaries(&request, {});
        // The size is tested first, so an empty listing fails the check without listed[0] being
        // read. The status is looked at for the first entry alone.
        if (!bench::holds(state, listed.size() == 20 && *listed[0]["speakerContextStatus"]->string() == "current",
                          "the listing lost its speaker status"))
            break;
    }
}
BENCHMARK(BM_ServiceListSummaries)->Unit(benchmark::kMillisecond);

// --- One single-step brief ---

struct OneStepMeeting {
    test::TempFolder root{"orvane-generate-bench"};
    Stores stores{root.path().string()};
    std::string id = uuid(1);
    // One counter serves both the service's makeID and the hand-made records of
    // BM_ReadPlanCreateSave, so the two benchmarks can share the meeting without reusing an id.
    // Starting at 100 keeps clear of the meeting's own uuid(1).
    int next = 100;
    std::unique_ptr<MeetingGenerationService> service;
    JSValue pending;
    JSValue finished;
    std::string system;
    std::string prompt;

    OneStepMeeting() {
        fs::create_directories(root / id);
        JSValue::Array segments;
        for (int s = 0; s < 20; ++s)
            segments.push_back(segment(s, "Passage " + std::to_string(s) + " of the weekly sync."));
        writeText(root / id / "manifest.json", manifest(id, 0).pretty() + "\n");
        writeText(root / id / "transcript.json", transcript(id, std::move(segments)).compact());
        MeetingGenerationService::Sources given = sources(stores);
        given.makeID = [this] { return uuid(next++); };
        service = std::make_unique<MeetingGenerationService>(std::move(given));
        // The records the baseline writes are those of a real attempt.
        finished = service->generate(&request(), std::nullopt);
        finished.object()->set("titleApplication", std::nullopt);
        // The copy has to be independent of finished: the result keys cleared below must stay in
        // finished, which is later saved as the completed record.
        pending = finished;
        for (const char* key : {"extraction", "suggestedTitle", "finishReason", "rawFinishReason", "usage"})
            pending.object()->set(key, std::nullopt);
        pending.object()->set("status", JSValue("pending"));
        pending.object()->set("text", JSValue(""));
        // The system text and prompt are taken from the file the attempt saved, so the baseline
        // hands create the input of that attempt rather than invented text of another size.
        const JSValue saved =
            JSValue::parse(bench::readText(root / id / "notes" / (*finished["id"]->string() + ".json")));
        system = *(*saved["input"])["system"]->string();
        prompt = *(*saved["input"])["prompt"]->string();
    }
    // Static, so the address passed to generate stays valid and building the request is not timed
    // after the first call. It names uuid(1) directly and must be kept equal to id.
    const JSValue& request() const {
        static const JSValue made = JSValue::obj({{"meetingId", JSValue(uuid(1))},
                                                  {"targetId", JSValue("local-openai-compatible")},
                                                  {"allowIncomplete", JSValue(false)}});
        return made;
    }
};

OneStepMeeting& oneStep() {
    static OneStepMeeting made;
    return made;
}

void BM_ReadPlanCreateSave(benchmark::State& state) {
    OneStepMeeting& m = oneStep();
    // The two token limits repeat those FixedSettings gives the service, 32,768 and 4,096. If they
    // drift apart, the baseline plans under another budget than the attempt it is compared with.
    const JSValue config = JSValue::obj({{"contextWindowTokens", JSValue(32768)},
                                         {"maxOutputTokens", JSValue(4096)},
                                         {"tokenEstimate", JSValue("text-v1")}});
    for (auto _ : state) {
        const MeetingNotesStore::SavedMeeting read = m.stores.notes->readMeeting(m.id, std::nullopt);
        // The plan is made for its cost and then discarded; what gets written below are the
        // records prepared by the fixture.
        benchmark::DoNotOptimize(MeetingBriefPlanning::plan(read.transcript, read.entry["title"], &config,
                                                            {3, true, std::nullopt, std::nullopt}));
        // A fresh id for each iteration lets create make a new record, and giving both records the
        // same id makes the checkpoint land on that one. The meeting therefore gains one saved
        // summary per iteration.
        const std::string summaryId = uuid(m.next++);
        m.pending.object()->set("id", JSValue(summaryId));
        m.finished.object()->set("id", JSValue(summaryId));
        m.stores.notes->create(m.pending, m.system, m.prompt);
        m.stores.notes->saveCheckpoint(m.finished, std::nullopt, nullptr);
    }
}
BENCHMARK(BM_ReadPlanCreateSave)->Unit(benchmark::kMillisecond);

void BM_GenerateOneStep(benchmark::State& state) {
    OneStepMeeting& m = oneStep();
    for (auto _ : state) {
        const JSValue saved = m.service->generate(&m.request(), std::nullopt);
        if (!bench::holds(state, *saved["status"]->string() == "completed", "the brief did not complete")) break;
    }
}
BENCHMARK(BM_GenerateOneStep)->Unit(benchmark::kMillisecond);

}  // namespace generationservicebench
}  // namespace orvane
