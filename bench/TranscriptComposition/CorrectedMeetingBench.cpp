// A much-corrected meeting against a meeting corrected once, both of 120
// segments, through the real composition handler: the current transcript of
// one is the last of 300 chained corrections, of the other its only one.
// After a first read of each, every iteration times, for each meeting,
// "library.get" of the current transcript as "ui.meetings.read" asks for it
// and "library.correctTranscript" of one segment of it; each correction is
// undone before the next call (its new files removed, the manifest put back),
// so that the meetings keep their counts. "readVsOne" and "correctVsOne" are
// the medians of the iterations' ratios of wall time, 300 over one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchFiles.hpp"
#include "BenchTimers.hpp"
#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "TranscriptComposition/CompositionHandlers.hpp"
#include "support/TempFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using bench::seconds;

// Both meetings get the same number of segments, so that their times differ by the corrections
// behind them and not by the transcript's length. The corrections name segment "s1", so at least
// two segments are needed.
constexpr int kSegments = 120;
// Counts the final correction too: 299 are written by the store and the 300th goes through the
// handler.
constexpr int kRevisions = 300;

// Puts n in the first group in hex and in the last in decimal: 10,000 gives
// "00002710-0000-4000-8000-000000010000". The 36 characters and the terminator fit the buffer.
// Revisions take their ids from here as well.
std::string meetingId(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", n, n);
    return id;
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text can be read back or hashed straight after; binary mode keeps the bytes exactly as given.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void writeMeeting(const fs::path& root, const std::string& id) {
    fs::create_directories(root / id);
    writeText(root / id / "manifest.json", JSValue(JSObject{{"schemaVersion", JSValue(1)},
                                                            {"id", JSValue(id)},
                                                            {"title", JSValue("Weekly sync")},
                                                            {"titleOrigin", JSValue("placeholder")},
                                                            {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                                                            {"endedAt", JSValue("2026-03-01T11:00:00.000Z")},
                                                            {"status", JSValue("completed")},
                                                            {"captureMode", JSValue("all-system")}})
                                                   .pretty() +
                                               "\n");
    JSValue::Array segments;
    for (int s = 0; s < kSegments; ++s) {
        // Every third segment, from s0 on, is system audio, which makes s1 a microphone segment,
        // as correction() names it. Each lasts 2 s and starts 2.5 s after the one before: s1 runs
        // from 2,500 to 4,500 ms.
        segments.emplace_back(
            JSObject{{"id", JSValue("s" + std::to_string(s))},
                     {"source", JSValue(s % 3 ? "microphone" : "system-audio")},
                     {"startMs", JSValue(s * 2500.0)},
                     {"endMs", JSValue(s * 2500.0 + 2000)},
                     {"text", JSValue("Segment " + std::to_string(s) + " of the weekly planning talk.")},
                     {"isFinal", JSValue(true)}});
    }
    writeText(root / id / "transcript.json", JSValue(JSObject{{"schemaVersion", JSValue(1)},
                                                              {"sessionId", JSValue(id)},
                                                              {"providerId", JSValue("apple-speech")},
                                                              {"locale", JSValue("en-US")},
                                                              {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                                                              {"status", JSValue("completed")},
                                                              {"segments", JSValue(std::move(segments))}})
                                                     .compact() +
                                                 "\n");
}

// One correction, always of the same segment; only the text varies. Source and id must match what
// writeMeeting gave s1.
JSValue correction(const std::string& text) {
    return JSValue(JSValue::Array{
        JSValue(JSObject{{"source", JSValue("microphone")}, {"segmentId", JSValue("s1")}, {"text", JSValue(text)}})});
}

// Every file below the meeting's folder.
std::set<fs::path> filesOf(const fs::path& meeting) {
    std::set<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(meeting)) {
        if (entry.is_regular_file()) found.insert(entry.path());
    }
    return found;
}

// The parameters of both timed calls are built once in advance, so that building them is not part
// of the measured time.
struct Meeting {
    std::string id;
    fs::path folder;
    JSValue get;
    JSValue correct;
};

void BM_CorrectedMeetingAgainstOneCorrection(benchmark::State& state) {
    test::TempFolder library("orvane-corrected-meeting-bench");
    const std::string root = fs::canonical(library.path()).string();
    int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output(sink);
    // Captured by reference, so every copy of makeID draws from this one counter and the store and
    // the handlers never get the same id. Starting at 10,000 keeps clear of the meetings' own ids,
    // 1 and 2.
    int next = 10'000;
    const auto makeID = [&next] { return meetingId(next++); };
    bench::CompositionHandlers handlers(output, makeID);
    auto local = std::make_shared<CoreLocalCalls>(
        std::vector<std::shared_ptr<CoreDomainHandler>>{handlers.revisions, handlers.library, handlers.speakers,
                                                        handlers.analysis, handlers.composition},
        &output);

    // Each meeting's last correction goes through the handler, which
    // publishes it as the current transcript; the many before it are written
    // by the revision store itself, each on the one before.
    const auto prepare = [&](int n, int revisions) {
        // The two calls stay empty until the published revision is known.
        Meeting meeting{meetingId(n), fs::path(root) / meetingId(n), {}, {}};
        writeMeeting(root, meeting.id);
        TranscriptRevisionStore direct(root, *handlers.files, TranscriptCompositionHandler::wallClock, makeID);
        std::optional<std::string> current;
        // The first correction is checked against the original file, so this hashes its bytes,
        // final newline included. Later digests are taken over the compact form of a revision's
        // transcript instead.
        std::string digest = CoreSHA256::hex(bench::readText(meeting.folder / "transcript.json"));
        // Runs one time fewer than the revisions asked for: 299 times for 300, and not at all for
        // 1, which leaves current empty and the digest that of the original.
        for (int r = 1; r < revisions; ++r) {
            const JSValue revision =
                direct.correct(meeting.id, current, digest, correction("Edit " + std::to_string(r)));
            current = *revision["id"]->string();
            digest = CoreSHA256::hexOfCompact(*revision["transcript"]);
        }
        JSObject params{{"root", JSValue(root)},
                        {"meetingId", JSValue(meeting.id)},
                        {"transcriptSha256", JSValue(digest)},
                        {"corrections", correction("Edit " + std::to_string(revisions))},
                        {"publishedAt", JSValue("2026-03-01T12:00:00.000Z")}};
        // A meeting without an earlier revision sends no id at all, so its correction applies to
        // the original transcript.
        if (current) params.set("transcriptRevisionId", JSValue(*current));
        const JSValue published = local->call("library.correctTranscript", JSValue(params), 600);
        const JSValue* detail = published["detail"];
        if (!detail || !(*detail)["transcriptRevisionId"]) return std::optional<Meeting>();
        meeting.get = JSValue(
            JSObject{{"meetingId", JSValue(meeting.id)}, {"preferCurrent", JSValue(true)}, {"root", JSValue(root)}});
        // The same parameters now serve the timed correction, based on the revision just
        // published. They stay valid for every iteration only because correct() makes that
        // revision the current one again.
        params.set("transcriptRevisionId", *(*detail)["transcriptRevisionId"]);
        params.set("transcriptSha256", *(*detail)["transcriptSha256"]);
        params.set("corrections", correction("Timed edit"));
        meeting.correct = JSValue(std::move(params));
        return std::optional<Meeting>(std::move(meeting));
    };
    const std::optional<Meeting> many = prepare(1, kRevisions);
    const std::optional<Meeting> one = prepare(2, 1);
    if (!bench::holds(state, many && one, "the meetings were not corrected")) return;
    // Files written within the last tenth of a second are read again until
    // their times settle; the first read then keeps what it read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // This untimed read also proves the setup: a chain of the wrong length would make the ratios
    // meaningless.
    for (const Meeting* meeting : {&*many, &*one}) {
        const JSValue first = local->call("library.get", meeting->get, 600);
        const JSValue* revisions = first["detail"] ? (*first["detail"])["transcriptRevisions"] : nullptr;
        const std::size_t expected = meeting == &*many ? kRevisions : 1;
        if (!bench::holds(state, revisions && revisions->array() && revisions->array()->size() == expected,
                          [&] { return "the meeting does not read its revisions: " + first.compact().substr(0, 300); }))
            return;
    }

    const auto read = [&](const Meeting& meeting) {
        const auto started = std::chrono::steady_clock::now();
        // The answer is a temporary, so its destruction falls within the measured time.
        benchmark::DoNotOptimize(local->call("library.get", meeting.get, 600));
        return seconds(started);
    };
    // The correction's time; then what it wrote is taken away again.
    const auto correct = [&](const Meeting& meeting, bool& published) {
        // The listing and the manifest's text are taken before the clock starts; the undo below
        // depends on both.
        const std::set<fs::path> before = filesOf(meeting.folder);
        const std::string manifest = bench::readText(meeting.folder / "manifest.json");
        const auto started = std::chrono::steady_clock::now();
        const JSValue answer = local->call("library.correctTranscript", meeting.correct, 600);
        const double took = seconds(started);
        // A missing, non-boolean or false "published" all count as not published.
        published = answer["published"] && answer["published"]->boolean() && *answer["published"]->boolean();
        // filesOf has finished its walk and returned a set, so removing files here does not
        // disturb a directory iteration.
        for (const fs::path& path : filesOf(meeting.folder)) {
            if (!before.contains(path)) fs::remove(path);
        }
        // New files are recognised by path, but the manifest is changed in place and has to be
        // written back from its saved text. Otherwise it would go on naming a revision whose files
        // are gone.
        writeText(meeting.folder / "manifest.json", manifest);
        return took;
    };
    std::vector<double> readRatios, correctRatios;
    double readMany = 0, readOne = 0, correctMany = 0, correctOne = 0;
    for (auto _ : state) {
        const double oneReadMany = read(*many);
        const double oneReadOne = read(*one);
        bool publishedMany = false;
        bool publishedOne = false;
        const double oneCorrectMany = correct(*many, publishedMany);
        const double oneCorrectOne = correct(*one, publishedOne);
        // Leaves before anything is added, so a failed iteration counts neither in the sums nor in
        // the ratios.
        if (!bench::holds(state, publishedMany && publishedOne, "a correction was not published")) break;
        readMany += oneReadMany;
        readOne += oneReadOne;
        correctMany += oneCorrectMany;
        correctOne += oneCorrectOne;
        // Both times come from the same iteration, so a slow spell of the machine tends to affect
        // both sides: 6 ms over 4 ms gives 1.5.
        readRatios.push_back(oneReadMany / oneReadOne);
        correctRatios.push_back(oneCorrectMany / oneCorrectOne);
    }
    // The handlers stop before the descriptor their output writes to is closed.
    handlers.shutdown();
    ::close(sink);
    // Nothing was measured if the first iteration failed; the mean below would then divide by
    // zero.
    if (readRatios.empty()) return;
    // Mean milliseconds per completed iteration: 0.5 s over 20 gives 25. The ratios are medians,
    // so they need not equal the quotient of these means.
    const auto ms = [&](double total) { return total * 1000 / static_cast<double>(readRatios.size()); };
    state.counters["readVsOne"] = bench::median(readRatios);
    state.counters["correctVsOne"] = bench::median(correctRatios);
    state.counters["read300Ms"] = ms(readMany);
    state.counters["read1Ms"] = ms(readOne);
    state.counters["correct300Ms"] = ms(correctMany);
    state.counters["correct1Ms"] = ms(correctOne);
}
// The fixed count gives 20 ratios for each median. The benchmark's own time also covers the
// undoing of corrections, so the counters are the figures to compare.
BENCHMARK(BM_CorrectedMeetingAgainstOneCorrection)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
