/*
 * Drives LiveTranscript with helper lines and checks the events it emits, the artifact that finish
 * returns and the files left on disk. The fixture joins a transcript to a real temporary folder
 * through HeldFileSystem, which can stall the creation of temporary files or refuse writes, so a
 * test can act while a save is under way. A full run is make, start, open, receive for each line,
 * finalizing, then finish with a time limit in seconds. Whole-file saves run beside the test
 * thread, so tests wait for a held write or for the checkpoints before they look.
 */
#include "CoreDomain/Recording/LiveTranscript.hpp"
#include "CoreJS/JSText.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <random>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/BoundedWaits.hpp"
#include "support/TempFiles.hpp"
#include "support/WaitUntil.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The real file system, with the temporary transcript files held at their
// creation until the test lets them go, and writes that can fail as on a
// full disk: the record's positioned appends alone, or every write.
class HeldFileSystem final : public CoreFileSystem {
public:
    // `record` fails only the write that takes an offset, and `every` fails both writes. The throw
    // comes before the real call, so a refused write leaves nothing partial.
    enum class Full { no, record, every };
    // Applies to creations that come after it is set. Clearing it does not wake one that already
    // waits; that takes letGo.
    std::atomic<bool> hold{false};
    // Counts the creations that reached the hold. It does not go down on release, so a test sets
    // it back to 0 before it waits for the next one.
    std::atomic<int> waiting{0};
    std::atomic<Full> full{Full::no};
    std::mutex lock;
    std::condition_variable released;
    // Guarded by `lock`. It stays true after letGo, so a later hold stops nothing until a test
    // puts it back to false.
    bool release = false;

    // The flag changes under the lock, so a writer between its check of the predicate and its
    // sleep cannot miss the wake-up.
    void letGo() {
        std::lock_guard guard(lock);
        release = true;
        released.notify_all();
    }

    std::uint32_t userID() const noexcept override { return real.userID(); }
    CoreFileMetadata metadata(const std::string& path) const override { return real.metadata(path); }
    CoreFileMetadata metadata(std::int32_t descriptor) const override { return real.metadata(descriptor); }
    void makeDirectory(const std::string& path) const override { real.makeDirectory(path); }
    std::int32_t openRead(const std::string& path) const override { return real.openRead(path); }
    // The count goes up before the wait, so once a test sees it the temporary file does not exist
    // yet, and removing the folder makes its creation fail. The cast is needed because the
    // interface is const while the counter and the lock change.
    std::int32_t createExclusive(const std::string& path) const override {
        auto* self = const_cast<HeldFileSystem*>(this);
        if (hold && path.ends_with(".tmp")) {
            ++self->waiting;
            std::unique_lock guard(self->lock);
            self->released.wait(guard, [&] { return self->release; });
        }
        return real.createExclusive(path);
    }
    std::vector<std::uint8_t> read(std::int32_t descriptor, std::int64_t maximumBytes) const override {
        return real.read(descriptor, maximumBytes);
    }
    void write(std::int32_t descriptor, std::span<const std::uint8_t> bytes) const override {
        if (full == Full::every) throw CoreFileError(CoreFileError::noSpace);
        real.write(descriptor, bytes);
    }
    void write(std::int32_t descriptor, std::span<const std::uint8_t> bytes, std::int64_t offset) const override {
        if (full != Full::no) throw CoreFileError(CoreFileError::noSpace);
        real.write(descriptor, bytes, offset);
    }
    void truncate(std::int32_t descriptor, std::int64_t size) const override { real.truncate(descriptor, size); }
    void sync(std::int32_t descriptor) const override { real.sync(descriptor); }
    void close(std::int32_t descriptor) const override { real.close(descriptor); }
    void link(const std::string& existingPath, const std::string& newPath) const override {
        real.link(existingPath, newPath);
    }
    void rename(const std::string& oldPath, const std::string& newPath) const override {
        real.rename(oldPath, newPath);
    }
    void remove(const std::string& path) const override { real.remove(path); }

private:
    PosixCoreFileSystem real;
};

// Gives an empty string for a file that cannot be opened, so a test that must tell missing from
// empty checks existence as well.
std::string readText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The values go in without escaping, so ids and texts must need none, and `extra` has to begin
// with a comma because it follows isFinal. The stream prints six significant digits, enough for
// the largest end these tests can produce, 100,099, without an exponent.
std::string segmentLine(const std::string& id, const std::string& source, double startMs, const std::string& text,
                        bool isFinal, const std::string& extra = "") {
    std::ostringstream line;
    line << R"({"type":"segment","id":")" << id << R"(","source":")" << source << R"(","startMs":)" << startMs
         << R"(,"endMs":)" << startMs + 100 << R"(,"text":")" << text << R"(","isFinal":)"
         << (isFinal ? "true" : "false") << extra << "}";
    return line.str();
}

// A transcript from make() gets bare pointers to `files` and `writes` and callbacks that capture
// the fixture, so no write may still be running when a test ends.
class LiveTranscriptTest : public ::testing::Test {
protected:
    std::shared_ptr<LiveTranscript> make() {
        LiveTranscript::Setup setup;
        setup.sessionId = "s-1";
        setup.providerId = "apple-speech";
        setup.startedAt = "2024-05-01T09:03:07.250Z";
        setup.locale = "en-US";
        setup.path = (folder.path() / "transcript.json").string();
        setup.fileSystem = &files;
        // Gives 1, 2, 3 and so on, distinct over all the transcripts that one test makes this way.
        setup.makeID = [this] { return std::to_string(++ids); };
        setup.emit = [this](const JSValue& event) { events.push_back(event.compact()); };
        setup.writes = &writes;
        return LiveTranscript::make(std::move(setup));
    }
    std::string file() const { return readText(folder.path() / "transcript.json"); }
    // An empty result means that no save left its temporary file behind.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
        }
        return names;
    }
    // Keeps the document's order and repeated ids, since an id is unique only within its source.
    // The text must have a segments array whose entries have string ids, as the results are
    // dereferenced unchecked.
    std::vector<std::string> segmentIds(const std::string& text) const {
        const JSValue document = JSValue::parse(text);
        std::vector<std::string> ids;
        for (const auto& segment : *document["segments"]->array()) ids.push_back(*segment["id"]->string());
        return ids;
    }

    test::TempFolder folder;
    HeldFileSystem files;
    TranscriptWrites writes;
    std::atomic<int> ids{0};
    std::vector<std::string> events;
};

// The cases run whole sessions on the same path, so one case's file is replaced by the next. The
// artifact and the saved file have to agree on status and segment count.
TEST_F(LiveTranscriptTest, CompanionLinesAndFinish) {
    const std::string invalid = "Invalid speech helper message.";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string status;
        std::optional<std::string> message;
        std::int64_t segments;
    };
    const std::string ready = R"({"type":"ready"})";
    const std::string stopped = R"({"type":"stopped"})";
    // Completed takes ready, stopped and no provisional word left over. The first failure decides
    // the message and ends the intake: after {} the valid segment is not kept, and a valid ready
    // after the bare word ready, which is not JSON, does not help. An error text may have 4,000
    // units but not 4,001, and speaker is not an accepted source. Provisional dots are dropped and
    // the run still completes, while a provisional word stays and makes it incomplete.
    const std::vector<Case> cases = {
        {"empty object",
         {ready, "{}", segmentLine("a", "microphone", 0, "hi", true), stopped},
         "incomplete",
         invalid,
         0},
        {"not JSON", {"ready", R"({"type":"ready"})"}, "incomplete", invalid, 0},
        {"error of 4,001 units",
         {ready, R"({"type":"error","message":")" + std::string(4001, 'e') + "\"}"},
         "incomplete",
         invalid,
         0},
        {"error of 4,000 units",
         {ready, R"({"type":"error","message":")" + std::string(4000, 'e') + "\"}"},
         "incomplete",
         std::string(4000, 'e'),
         0},
        {"stopped first", {stopped, ready}, "incomplete", "Transcription did not start.", 0},
        {"source error with an extra member",
         {ready, R"({"type":"source-error","source":"microphone","code":"recognition-failed","detail":1})"},
         "incomplete",
         invalid,
         0},
        {"unknown type", {ready, R"({"type":"partial"})"}, "incomplete", "Unexpected speech helper message.", 0},
        {"invalid segment", {ready, segmentLine("a", "speaker", 0, "hi", true)}, "incomplete", invalid, 0},
        {"completed", {ready, segmentLine("a", "microphone", 0, "hi", true), stopped}, "completed", std::nullopt, 1},
        {"no final results",
         {ready, segmentLine("a", "microphone", 0, "hi", true)},
         "incomplete",
         "Live transcription ended before its final results. The available transcript has been kept.",
         1},
        {"never ready", {}, "incomplete", "Transcription did not start.", 0},
        {"provisional dots removed silently",
         {ready, segmentLine("a", "microphone", 0, "...", false), stopped},
         "completed",
         std::nullopt,
         0},
        {"provisional word kept",
         {ready, segmentLine("a", "microphone", 0, "ok", false), stopped},
         "incomplete",
         "Some speech could not be finalized. Provisional text has been kept.",
         1},
        {"both sources failed",
         {ready, R"({"type":"source-error","source":"microphone","code":"recognition-failed"})",
          R"({"type":"source-error","source":"system-audio","code":"recognition-failed"})", stopped},
         "incomplete",
         "Transcription stopped for both audio sources. The available text has been kept; audio recording is "
         "unaffected.",
         0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto transcript = make();
        transcript->start();
        transcript->open();
        for (const auto& line : testCase.lines) transcript->receive(line);
        transcript->finalizing();
        const auto artifact = transcript->finish(false, 5);
        EXPECT_EQ(artifact.status, testCase.status);
        EXPECT_EQ(artifact.message, testCase.message);
        EXPECT_EQ(artifact.segmentCount, testCase.segments);
        EXPECT_EQ(artifact.path, (folder.path() / "transcript.json").string());
        const JSValue saved = JSValue::parse(file());
        EXPECT_EQ(*saved["status"]->string(), testCase.status);
        EXPECT_EQ(saved["segments"]->array()->size(), static_cast<std::size_t>(testCase.segments));
        // No write of the session is left, so the next case can reuse the path without an old
        // write landing on its file.
        EXPECT_FALSE(writes.pending("s-1"));
        EXPECT_EQ(artifact.wire().status, testCase.status == "completed"
                                              ? RecordingTranscriptArtifactStatus::completed
                                              : RecordingTranscriptArtifactStatus::incomplete);
    }
}

// Segments are keyed by source and id together, so the two b segments live side by side. They sort
// by start, then source, then id: at 100 ms the microphone's a and b come before the system-audio
// b, and c ends last after its move from 50 to 150.
TEST_F(LiveTranscriptTest, OrderEventsAndReplacements) {
    auto transcript = make();
    transcript->start();
    transcript->open();
    transcript->receive(R"({"type":"ready"})");
    transcript->receive(segmentLine("b", "system-audio", 100, "one", true));
    transcript->receive(segmentLine("b", "microphone", 100, "two", false));
    transcript->receive(segmentLine("a", "microphone", 100, "three", true));
    transcript->receive(segmentLine("c", "microphone", 50, "four", false));
    // A final segment is never replaced; a provisional one is, and may move.
    transcript->receive(segmentLine("b", "system-audio", 0, "changed", true));
    transcript->receive(segmentLine("c", "microphone", 150, "four more", true));
    transcript->receive(segmentLine("b", "microphone", 100, "two, final", true));
    transcript->receive(R"({"type":"source-error","source":"system-audio","code":"recognition-failed"})");
    // The repeat shows that a source's failure is told once. After it, segment d from that source
    // is dropped although it is final.
    transcript->receive(R"({"type":"source-error","source":"system-audio","code":"recognition-failed"})");
    transcript->receive(segmentLine("d", "system-audio", 10, "dropped", true));
    transcript->finalizing();
    // `stopped` arrives after finalizing and brings no further status event, so finalizing stays
    // the last one.
    transcript->receive(R"({"type":"stopped"})");
    const auto artifact = transcript->finish(false, 5);
    EXPECT_EQ(segmentIds(file()), (std::vector<std::string>{"a", "b", "b", "c"}));
    const JSValue saved = JSValue::parse(file());
    EXPECT_EQ(*(*saved["segments"]->array())[1]["source"]->string(), "microphone");
    EXPECT_EQ(*(*saved["segments"]->array())[1]["text"]->string(), "two, final");
    // One failed source is enough for incomplete, even with `stopped` received and nothing
    // provisional left.
    EXPECT_EQ(artifact.status, "incomplete");
    EXPECT_EQ(events.front(), R"({"type":"status","status":"starting"})");
    EXPECT_EQ(events[1], R"({"type":"status","status":"listening"})");
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) {
                                // The member \"code\" straight after the source sets the
                                // source-error event apart from the segment events of the same
                                // source.
                                return e.find("\"source\":\"system-audio\",\"code\"") != std::string::npos;
                            }),
              1);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) {
                                return e.find("dropped") != std::string::npos || e.find("changed") != std::string::npos;
                            }),
              0);
    // Final segments are told as their writes land, the status events in order.
    std::vector<std::string> statuses;
    for (const std::string& event : events) {
        if (event.starts_with(R"({"type":"status")")) statuses.push_back(event);
    }
    EXPECT_EQ(statuses.back(), R"({"type":"status","status":"finalizing"})");
    // The file is indented by two spaces and ends in a line feed, unlike the compact events.
    const std::string text = file();
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.substr(0, 40), "{\n  \"schemaVersion\": 1,\n  \"sessionId\": \"");
}

// Thousands of segments on a few start times, many replaced while
// provisional: the saved order is that of appending each new segment and
// re-sorting stably, a replaced one keeping its place among its equals
// (before them when it moves forward, after them when it moves back).
TEST_F(LiveTranscriptTest, OrderHoldsOverManySegmentsAndReplacements) {
    // The test's own model of a segment. Source and id identify it, and the start is the one part
    // of its sort key that a replacement can change.
    struct Kept {
        double startMs;
        std::string source;
        std::string id;
    };
    // Start, then source, then id, the last two by locale comparison and not by bytes, as in the
    // saved file.
    const auto before = [](const Kept& a, const Kept& b) {
        if (a.startMs != b.startMs) return a.startMs < b.startMs;
        if (const int bySource = JSText::localeCompare(a.source, b.source)) return bySource < 0;
        return JSText::localeCompare(a.id, b.id) < 0;
    };
    std::vector<Kept> expected;
    std::vector<std::size_t> provisional;  // indexes into `made`
    std::vector<Kept> made;
    made.reserve(3'000);  // `provisional` points into it
    // The fixed seed and plain remainders give the same sequence on each run, so a failure can be
    // repeated.
    std::mt19937 random(5);
    auto transcript = make();
    transcript->start();
    transcript->receive(R"({"type":"ready"})");
    for (int n = 0; n < 3'000; ++n) {
        // Only twelve starts, 0 to 1,100 ms, so ties that source and id must settle are common.
        const double startMs = static_cast<double>(random() % 12) * 100;
        if (!provisional.empty() && random() % 4 == 0) {
            const std::size_t pick = random() % provisional.size();
            // The reference stays valid because `made` does not grow in this branch.
            Kept& replaced = made[provisional[pick]];
            // A final replacement leaves the pool for good, since a final segment is not replaced
            // again; a provisional one goes back in under the same index.
            provisional.erase(provisional.begin() + static_cast<std::ptrdiff_t>(pick));
            const bool isFinal = random() % 2 == 0;
            if (!isFinal) provisional.push_back(static_cast<std::size_t>(&replaced - made.data()));
            auto at = std::find_if(expected.begin(), expected.end(),
                                   [&](const Kept& k) { return k.source == replaced.source && k.id == replaced.id; });
            const Kept moved{startMs, replaced.source, replaced.id};
            // Only the start can differ, so this means a later start. A stable sort meets the
            // segment at its old place, ahead of the equals it joins, hence lower_bound; a move to
            // an earlier start comes from behind them, hence upper_bound. With the same start
            // neither branch runs and the place is kept. `moved` is a copy because erase
            // invalidates `at`.
            if (before(*at, moved)) {
                expected.erase(at);
                expected.insert(std::lower_bound(expected.begin(), expected.end(), moved, before), moved);
            } else if (before(moved, *at)) {
                expected.erase(at);
                expected.insert(std::upper_bound(expected.begin(), expected.end(), moved, before), moved);
            }
            replaced.startMs = startMs;
            transcript->receive(segmentLine(replaced.id, replaced.source, startMs, "w" + std::to_string(n), isFinal));
            continue;
        }
        const Kept kept{startMs, random() % 2 ? "microphone" : "system-audio",
                        "s" + std::to_string(random() % 100'000)};
        // A pair already in use would be taken as a replacement and not as a new segment, so the
        // round is skipped.
        if (std::any_of(made.begin(), made.end(),
                        [&](const Kept& k) { return k.source == kept.source && k.id == kept.id; })) {
            continue;
        }
        const bool isFinal = random() % 3 == 0;
        if (!isFinal) provisional.push_back(made.size());
        made.push_back(kept);
        // upper_bound puts a new segment after its equals, as appending and sorting stably would.
        expected.insert(std::upper_bound(expected.begin(), expected.end(), kept, before), kept);
        transcript->receive(segmentLine(kept.id, kept.source, startMs, "w" + std::to_string(n), isFinal));
    }
    transcript->open();
    // Some segments are still provisional here. Their texts, such as w17, hold a letter, so the
    // stop keeps them and they take part in the comparison.
    transcript->receive(R"({"type":"stopped"})");
    transcript->finish(false, 30);
    const JSValue saved = JSValue::parse(file());
    std::vector<std::string> order, want;
    for (const JSValue& segment : *saved["segments"]->array()) {
        order.push_back(*segment["source"]->string() + "/" + *segment["id"]->string());
    }
    for (const Kept& k : expected) want.push_back(k.source + "/" + k.id);
    // Makes sure that enough segments were made for the order to mean something; about a quarter
    // of the 3,000 rounds are replacements.
    ASSERT_GT(want.size(), 1'500u);
    EXPECT_EQ(order, want);
}

// The limit is 50,000 segments: that many pass without a notice, and the next one brings the
// notice and is not counted. Since open is not called there is no file and no path, yet finish
// still reports the count.
TEST_F(LiveTranscriptTest, SizeLimitsAndNoOpen) {
    auto transcript = make();
    transcript->start();
    transcript->receive(R"({"type":"ready"})");
    for (int index = 0; index < 50'000; ++index) {
        // 7919 and 100,000 share no factor, so the starts 0, 7919, 15838 and so on are all
        // different and arrive out of order.
        transcript->receive(
            segmentLine("s" + std::to_string(index), "microphone", (index * 7919) % 100'000, "w", true));
    }
    EXPECT_EQ(events.back().find("size limit"), std::string::npos);
    transcript->receive(segmentLine("extra", "microphone", 5, "w", true));
    EXPECT_NE(events.back().find("The live transcript reached its size limit. Audio recording is continuing."),
              std::string::npos);
    transcript->receive(R"({"type":"stopped"})");
    const auto artifact = transcript->finish(false, 5);
    EXPECT_EQ(artifact.segmentCount, 50'000);
    EXPECT_EQ(artifact.path, std::nullopt);
    EXPECT_FALSE(fs::exists(folder.path() / "transcript.json"));
}

TEST_F(LiveTranscriptTest, LargeDocumentsDropTextRunsForGood) {
    // Runs with identifiers of 1,000 characters: 16,000 of them print to about 20 MB.
    auto runsFor = [](int count) {
        // Begins with a comma so that it can serve as the `extra` of segmentLine.
        std::string runs = R"(,"textRuns":[)";
        // 994 letters and six digits make 1,000 characters, and the number keeps the ids distinct.
        const std::string name(994, 'r');
        for (int index = 0; index < count; ++index) {
            if (index > 0) runs += ",";
            char id[16];
            std::snprintf(id, sizeof id, "%06d", index);
            // Run n covers the one unit from n to n + 1, so 16,000 runs fill the 16,000 letters of
            // segment a exactly.
            runs += R"({"id":")" + name + id + R"(","textRange":{"start":)" + std::to_string(index) + R"(,"end":)" +
                    std::to_string(index + 1) +
                    R"(},"timing":{"meetingRange":{"startMs":0,"endMs":1},"origin":"recognizer"},"confidence":null})";
        }
        return runs + "]";
    };
    auto transcript = make();
    transcript->open();
    transcript->receive(R"({"type":"ready"})");
    transcript->receive(segmentLine("a", "microphone", 0, std::string(16'000, 'x'), true, runsFor(16'000)));
    // Brings a single run after the large line. Its absence from the saved file shows that later
    // runs stay out as well.
    transcript->receive(segmentLine("b", "microphone", 0, "small", true, runsFor(1)));
    transcript->receive(R"({"type":"stopped"})");
    const auto artifact = transcript->finish(false, 120);
    EXPECT_EQ(artifact.status, "completed");
    // Losing the runs is silent: the text is complete, so the run counts as completed and there is
    // no message.
    EXPECT_EQ(artifact.message, std::nullopt);
    const std::string saved = file();
    EXPECT_EQ(saved.find("textRuns"), std::string::npos);
    EXPECT_EQ(segmentIds(saved), (std::vector<std::string>{"a", "b"}));
}

// A final segment is told only once the disk holds it, in the record of
// final lines or in "transcript.json", and each told final line is in one of
// them at the moment it is told. Until the file is first in place, a line
// waits for it, as the record is read only beside it; from then on a line is
// told while the whole-file write is held. A provisional line is told at once.
// The stop's synced last save holds every line, and the record goes.
TEST_F(LiveTranscriptTest, AFinalLineIsToldOnceTheDiskHoldsItWithoutWaitingForTheWholeFile) {
    // Guards the three lists below, which emit fills while the test thread reads them. They are
    // declared before the transcript and so outlive it.
    std::mutex toldLock;
    std::vector<std::string> told;
    std::vector<std::string> missing;
    std::vector<std::string> provisional;
    const fs::path record = folder.path() / std::string(LiveTranscriptLines::fileName);
    // Reads the ids from the record, one JSON object a line. A missing record counts as empty, as
    // it is absent at first and gone after the stop.
    const auto recorded = [&] {
        std::vector<std::string> ids;
        std::istringstream lines(fs::exists(record) ? readText(record) : "");
        for (std::string line; std::getline(lines, line);) ids.push_back(*JSValue::parse(line)["id"]->string());
        return ids;
    };
    LiveTranscript::Setup setup;
    setup.sessionId = "s-1";
    setup.path = (folder.path() / "transcript.json").string();
    setup.fileSystem = &files;
    setup.makeID = [this] { return std::to_string(++ids); };
    // The disk is checked inside the callback, at the moment of telling, since a later look would
    // also find lines that were saved too late. Events without a segment, such as status changes,
    // are passed over.
    setup.emit = [&](const JSValue& event) {
        const JSValue* segment = event["segment"];
        if (!segment) return;
        const std::string id = *(*segment)["id"]->string();
        std::lock_guard guard(toldLock);
        if ((*segment)["isFinal"]->boolean() != true) {
            provisional.push_back(id);
            return;
        }
        told.push_back(id);
        const std::vector<std::string> inFile =
            fs::exists(folder.path() / "transcript.json") ? segmentIds(file()) : std::vector<std::string>();
        const std::vector<std::string> inRecord = recorded();
        if (std::find(inFile.begin(), inFile.end(), id) == inFile.end() &&
            std::find(inRecord.begin(), inRecord.end(), id) == inRecord.end())
            missing.push_back(id);
    };
    setup.writes = &writes;
    auto transcript = LiveTranscript::make(std::move(setup));
    // Returns a copy, so the lock is not held while a test compares.
    const auto toldNow = [&] {
        std::lock_guard guard(toldLock);
        return told;
    };
    const auto waitTold = [&](std::size_t count) {
        return testing::cameWithin([&] { return toldNow().size() >= count; }, "the lines to be told");
    };
    // Lines before the file is opened, and while its first write is held,
    // wait for that write: the record alone is not read.
    files.hold = true;
    transcript->receive(R"({"type":"ready"})");
    // Sent before open, so it reaches the disk with the first whole file and not through the
    // record.
    transcript->receive(segmentLine("a", "microphone", 0, "before the file", true));
    transcript->open();
    EXPECT_TRUE(testing::cameWithin([&] { return files.waiting >= 1; }, "a write to be held"));
    transcript->receive(segmentLine("b", "microphone", 100, "before it is in place", true));
    EXPECT_TRUE(testing::cameWithin([&] { return !recorded().empty(); }, "a line in the record"));
    // `a` belongs to the held document and is not in the record; `b` came after that save began
    // and is. Neither has been told.
    EXPECT_EQ(recorded(), std::vector<std::string>{"b"});
    EXPECT_TRUE(toldNow().empty());
    // `hold` goes off before letGo, so a follow-up save cannot be caught once `release` is reset
    // below.
    files.hold = false;
    files.letGo();
    EXPECT_TRUE(waitTold(2));
    EXPECT_EQ(toldNow(), (std::vector<std::string>{"a", "b"}));

    {
        // Closes the gate again. Without the reset the wait would return at once and the next save
        // would not be held.
        std::lock_guard guard(files.lock);
        files.release = false;
    }
    files.waiting = 0;
    files.hold = true;
    // Starts a save that is held at once. The line is told all the same, through the record,
    // because transcript.json is already in place.
    transcript->receive(segmentLine("c", "microphone", 200, "held", true));
    EXPECT_TRUE(testing::cameWithin([&] { return files.waiting >= 1; }, "a write to be held"));
    transcript->receive(segmentLine("d", "microphone", 300, "held too", true));
    transcript->receive(segmentLine("e", "microphone", 400, "provisional", false));
    EXPECT_TRUE(waitTold(4));
    EXPECT_EQ(toldNow(), (std::vector<std::string>{"a", "b", "c", "d"}));
    // `d` did not start a second save beside the held one, and the unchanged file below shows that
    // c and d were told from the record alone.
    EXPECT_EQ(files.waiting, 1);
    EXPECT_EQ(segmentIds(file()), (std::vector<std::string>{"a", "b"}));
    {
        std::lock_guard guard(toldLock);
        EXPECT_EQ(provisional, std::vector<std::string>{"e"});
    }
    files.hold = false;
    files.letGo();

    // The final form replaces the provisional one under the same source and id, and it has to be
    // told and saved in its own right.
    transcript->receive(segmentLine("e", "microphone", 400, "now final", true));
    transcript->receive(R"({"type":"stopped"})");
    transcript->finalizing();
    EXPECT_EQ(transcript->finish(false, 5).status, "completed");
    // Waits for the remaining background work, so the list, the file and the record have settled
    // before they are compared.
    transcript->awaitCheckpoints();
    EXPECT_EQ(toldNow(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(segmentIds(file()), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_FALSE(fs::exists(record));
    std::lock_guard guard(toldLock);
    EXPECT_EQ(missing, std::vector<std::string>());
}

// A record already at its name is another's: the live transcript never
// appends to it, so no line is glued to a last one that lacks its line feed,
// and never removes it, since its own last save does not hold those lines.
TEST_F(LiveTranscriptTest, ARecordAlreadyThereIsNeitherAppendedToNorRemoved) {
    const fs::path record = folder.path() / std::string(LiveTranscriptLines::fileName);
    const std::string theirs = R"({"id":"x","source":"microphone","startMs":0,"endMs":5,"text":"t","isFinal":true})";
    std::ofstream(record, std::ios::binary) << theirs;
    auto transcript = make();
    transcript->open();
    transcript->receive(R"({"type":"ready"})");
    transcript->receive(segmentLine("a", "microphone", 0, "first", true));
    transcript->receive(segmentLine("b", "microphone", 100, "second", true));
    transcript->receive(R"({"type":"stopped"})");
    transcript->finalizing();
    // A foreign record is no error: the lines go into transcript.json and the run completes
    // without a record of its own.
    EXPECT_EQ(transcript->finish(false, 5).status, "completed");
    transcript->awaitCheckpoints();
    EXPECT_EQ(segmentIds(file()), (std::vector<std::string>{"a", "b"}));
    // Asserted first because readText gives an empty string for a missing file, and the comparison
    // would then blame the contents.
    ASSERT_TRUE(fs::exists(record));
    EXPECT_EQ(readText(record), theirs);
}

// A full disk under a final line: where only the record's append fails the
// line waits for the whole-file write and is told without an error; where
// the whole-file write fails too, the error that says the line was not
// saved comes first, then the line. The record takes no more lines after a
// failure, and the stop's last save, which holds every line, removes it.
TEST_F(LiveTranscriptTest, AFullDiskUnderAFinalLineTellsItAfterTheErrorThatSaysSo) {
    struct Case {
        const char* name;
        HeldFileSystem::Full full;
        bool error;
    };
    for (const Case& testCase : {Case{"the record only", HeldFileSystem::Full::record, false},
                                 Case{"every write", HeldFileSystem::Full::every, true}}) {
        SCOPED_TRACE(testCase.name);
        // A folder for each pass, so the second one starts without the first one's transcript and
        // record.
        test::TempFolder own;
        files.full = HeldFileSystem::Full::no;
        events.clear();
        LiveTranscript::Setup setup;
        setup.sessionId = "s-1";
        setup.path = (own.path() / "transcript.json").string();
        setup.fileSystem = &files;
        setup.makeID = [this] { return std::to_string(++ids); };
        // Declared before the transcript and so destroyed after it, as emit locks it.
        std::mutex eventsLock;
        setup.emit = [&](const JSValue& event) {
            std::lock_guard guard(eventsLock);
            events.push_back(event.compact());
        };
        auto transcript = LiveTranscript::make(std::move(setup));
        transcript->receive(R"({"type":"ready"})");
        transcript->open();
        // The first save has to land before the disk fills up, or the failure would hit the
        // creation of the file and not the final line.
        transcript->awaitCheckpoints();
        ASSERT_TRUE(fs::exists(own.path() / "transcript.json"));
        files.full = testCase.full;
        transcript->receive(segmentLine("a", "microphone", 0, "a", true));
        // Keeps the work for `a` within the full period; freeing the disk sooner could let its
        // save succeed.
        transcript->awaitCheckpoints();
        files.full = HeldFileSystem::Full::no;
        transcript->receive(segmentLine("b", "microphone", 100, "b", true));
        transcript->receive(R"({"type":"stopped"})");
        transcript->finish(false, 5);
        transcript->awaitCheckpoints();
        std::lock_guard guard(eventsLock);
        // Finds the first event with the fragment. Both results point into `events`, so comparing
        // them compares the order of telling.
        const auto at = [&](const std::string& part) {
            return std::find_if(events.begin(), events.end(),
                                [&](const std::string& e) { return e.find(part) != std::string::npos; });
        };
        const auto error = at("Could not save the transcript: The recordings drive has no free space.");
        const auto line = at(R"("text":"a")");
        // The line is told in both cases, even where no write could save it.
        ASSERT_NE(line, events.end());
        EXPECT_EQ(error != events.end(), testCase.error);
        if (testCase.error) {
            EXPECT_LT(error, line);
        }
        const fs::path record = own.path() / std::string(LiveTranscriptLines::fileName);
        // A record that is gone and one that is empty both pass; a line left in it does not.
        EXPECT_EQ(fs::exists(record) ? readText(record) : "", "");
        if (!testCase.error) {
            EXPECT_EQ(segmentIds(readText(own.path() / "transcript.json")), (std::vector<std::string>{"a", "b"}));
        }
    }
}

// Three saves go wrong in turn: the folder vanishes, the status changes under a held write, and a
// write outlasts finish. `hold` and `release` carry over from part to part, so their order
// matters.
TEST_F(LiveTranscriptTest, StorageFailuresAndSlowWrites) {
    {
        // The folder is gone before the first write.
        const fs::path gone = folder.path() / "gone";
        fs::create_directories(gone);
        LiveTranscript::Setup setup;
        setup.sessionId = "s-2";
        setup.path = (gone / "transcript.json").string();
        setup.fileSystem = &files;
        setup.makeID = [] { return std::string("x"); };
        setup.emit = [this](const JSValue& event) { events.push_back(event.compact()); };
        auto transcript = LiveTranscript::make(std::move(setup));
        // The first write waits until the line is in.
        files.hold = true;
        transcript->open();
        EXPECT_TRUE(testing::cameWithin([&] { return files.waiting >= 1; }, "a write to be held"));
        transcript->receive(R"({"type":"ready"})");
        transcript->receive(segmentLine("a", "microphone", 0, "hi", true));
        // The save stands just before the creation of its temporary file, so removing the folder
        // now makes that creation fail once it is let go.
        fs::remove_all(gone);
        files.hold = false;
        files.letGo();
        transcript->receive(R"({"type":"stopped"})");
        const auto artifact = transcript->finish(false, 5);
        EXPECT_EQ(artifact.message,
                  "Could not save the transcript: The recording folder no longer exists. Audio files are "
                  "unaffected.");
        // However many saves fail, the error is told once.
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                [](const std::string& e) { return e.find("Could not save") != std::string::npos; }),
                  1);
        EXPECT_EQ(artifact.path, std::nullopt);
        // The line no file holds is still shown, after the error that says so.
        const auto error = std::find_if(events.begin(), events.end(), [](const std::string& e) {
            return e.find("Could not save") != std::string::npos;
        });
        const auto line = std::find_if(events.begin(), events.end(), [](const std::string& e) {
            return e.find(R"("text":"hi")") != std::string::npos;
        });
        // Checked as well as the order, because an iterator at the end would also compare greater
        // than the error's.
        EXPECT_NE(line, events.end());
        EXPECT_LT(error, line);
    }
    {
        // A status change while a write is held: that write leaves nothing behind.
        {
            // The first part left `release` true; without the reset this write would not be held.
            std::lock_guard guard(files.lock);
            files.release = false;
        }
        files.waiting = 0;
        auto transcript = make();
        files.hold = true;
        transcript->open();
        EXPECT_TRUE(testing::cameWithin([&] { return files.waiting >= 1; }, "a write to be held"));
        transcript->receive(R"({"type":"ready"})");
        // The held save began before this line, so its document has an outdated status.
        transcript->receive(R"({"type":"error","message":"Speech stopped."})");
        // `hold` stays on, but with `release` true later creations pass the gate at once, so the
        // save with the new status is not stopped.
        files.letGo();
        const auto artifact = transcript->finish(false, 5);
        EXPECT_TRUE(temporaries().empty());
        EXPECT_EQ(*JSValue::parse(file())["status"]->string(), "incomplete");
        EXPECT_EQ(artifact.message, "Speech stopped.");
    }
    {
        // A write that never completes.
        {
            // Closes the gate once more. `hold` is still true from the part above, so the first
            // save of this transcript is stopped without setting it again.
            std::lock_guard guard(files.lock);
            files.release = false;
        }
        files.waiting = 0;
        auto transcript = make();
        transcript->open();
        EXPECT_TRUE(testing::cameWithin([&] { return files.waiting >= 1; }, "a write to be held"));
        transcript->receive(R"({"type":"ready"})");
        transcript->receive(R"({"type":"stopped"})");
        const auto started = std::chrono::steady_clock::now();
        const auto artifact = transcript->finish(false, 0.5);
        // finish waits out its whole limit of 0.5 seconds before it gives up on the held save, and
        // it returns an artifact with a message instead of throwing.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
        EXPECT_EQ(artifact.message, "Saving the transcript timed out; audio files are unaffected.");
        files.hold = false;
        files.letGo();
        // The held write still runs; the test's file system must outlive it.
        EXPECT_TRUE(testing::cameWithin([&] { return !writes.pending("s-1"); }, "the held write to finish"));
    }
}

// The distinction matters for provisional text: at the stop, dots alone are dropped while a word
// is kept.
TEST(LiveTranscriptText, LettersAndDigits) {
    struct Case {
        const char* text;
        bool expected;
    };
    // The rows with escapes are UTF-8. The fraction one half and the Arabic-Indic three count as
    // digits, the Chinese character counts as a letter, and the emoji is neither. Empty text gives
    // false.
    for (const auto& testCase : std::vector<Case>{{"...", false},
                                                  {"ok", true},
                                                  {"", false},
                                                  {" - ?!", false},
                                                  {"\xC2\xBD", true},
                                                  {"\xE4\xBD\xA0", true},
                                                  {"\xF0\x9F\x98\x80", false},
                                                  {"\xD9\xA3", true}}) {
        EXPECT_EQ(LiveTranscript::hasLetterOrDigit(testCase.text), testCase.expected) << testCase.text;
    }
}

}  // namespace
}  // namespace orvane
