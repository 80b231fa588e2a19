// A recording cut short comes back on the next start: the real core killed
// with SIGKILL at several moments, a second core beside a live recording,
// SIGTERM and a full disk, each checked through a fresh core on the library.
// On a local disk a free claim proves the writer gone, so a core restarted
// at once settles the folder in its first listing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Recovery/RecordingRecovery.hpp"
#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "orvane-core/EndToEndCore.hpp"
#include "support/ManualClock.hpp"
#include "support/RcloneMount.hpp"

namespace orvane {
namespace recording_recovery_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::commandOutput;
using test::Ended;
using test::EndToEnd;
using test::fileText;
using test::kStreamedTone;
using test::RcloneMount;
using test::recordHeardThenSignal;
using test::recordThenSignal;
using test::sessionOpen;
using test::startInto;
using test::text;

// The member at `path` below `value`, or null where the way ends.
const JSValue* at(const JSValue& value, std::initializer_list<const char*> path) {
    const JSValue* found = &value;
    for (const char* key : path) {
        found = found->object() ? (*found)[key] : nullptr;
        if (!found) return nullptr;
    }
    return found;
}

// The elements of the array at `path`; none where there is no array.
const JSValue::Array& elements(const JSValue& value, std::initializer_list<const char*> path) {
    static const JSValue::Array none;
    const JSValue* found = at(value, path);
    return found && found->array() ? *found->array() : none;
}

std::optional<double> numberAt(const JSValue& value, std::initializer_list<const char*> path) {
    const JSValue* found = at(value, path);
    return found ? found->number() : std::nullopt;
}

// The end of a WebM's last packet in milliseconds, as a decoder reads it.
double webmEndMs(const fs::path& file) {
    const std::string packets =
        commandOutput("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time,duration_time -of csv=p=0 " +
                      file.string());
    if (packets == "failed") return -1;
    double end = 0;
    std::istringstream lines(packets);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        end = std::max(end, (std::stod(line.substr(0, comma)) + std::stod(line.substr(comma + 1))) * 1000);
    }
    return end;
}

std::int64_t littleEndian32(const std::string& bytes, std::size_t at) {
    return std::int64_t(std::uint8_t(bytes[at])) | std::int64_t(std::uint8_t(bytes[at + 1])) << 8 |
           std::int64_t(std::uint8_t(bytes[at + 2])) << 16 | std::int64_t(std::uint8_t(bytes[at + 3])) << 24;
}

std::set<std::string> finalLines(const fs::path& transcript) {
    std::set<std::string> lines;
    if (!fs::exists(transcript)) return lines;
    const JSValue document = JSValue::parse(fileText(transcript));
    for (const JSValue& segment : elements(document, {"segments"})) {
        const JSValue* isFinal = at(segment, {"isFinal"});
        if (isFinal && isFinal->boolean() == std::optional(true)) lines.insert(text(segment, "text"));
    }
    return lines;
}

// The core's line that it settled the meeting, waited for as long as its
// folder may take to turn quiet.
void expectRecoveredLog(testing::CoreShell& core, const std::string& id) {
    const auto logged = core.waitForLog("recording_recovered", 30s);
    ASSERT_TRUE(logged.has_value());
    const JSONValue* loggedId = (*logged)["meetingId"];
    ASSERT_TRUE(loggedId && loggedId->string());
    EXPECT_EQ(*loggedId->string(), id);
}

// The recording status of the one meeting a listing holds.
std::string onlyStatus(const JSValue& listed) {
    const JSValue::Array& entries = elements(listed, {"entries"});
    return entries.size() == 1 ? text(entries[0], "recordingStatus") : "not one entry: " + listed.compact();
}

// What a fresh core makes of a meeting cut short: listed as interrupted with
// the audio's duration, its final lines read, both tracks played back. The
// tracks keep their partial names, or their final ones when a stop had
// already sealed them. A folder not yet quiet is settled by the core in its
// own time.
void expectRecovered(const std::string& root, const std::string& id, const std::set<std::string>& finals,
                     bool sealed = false) {
    const fs::path meeting = fs::path(root) / id;
    const std::string suffix = sealed ? "" : ".partial";
    EndToEnd second(kStreamedTone);
    ASSERT_TRUE(second.hello);
    const std::string inRoot = R"({"root":")" + root + "\"}";
    JSValue listed = second.result("library.list", inRoot);
    if (onlyStatus(listed) == "recording") {
        expectRecoveredLog(*second.core, id);
        listed = second.result("library.list", inRoot);
    }
    const JSValue::Array& entries = elements(listed, {"entries"});
    ASSERT_EQ(entries.size(), 1u) << listed.compact();
    const JSValue& entry = entries[0];
    EXPECT_EQ(text(entry, "recordingStatus"), "interrupted") << entry.compact();
    EXPECT_EQ(text(entry, "transcriptStatus"), fs::exists(meeting / "transcript.json") ? "incomplete" : "unavailable");

    // On disk: the names the tracks had, headers that tell the truth, the real sizes.
    const JSValue manifest = JSValue::parse(fileText(meeting / "manifest.json"));
    EXPECT_EQ(text(manifest, "status"), "interrupted");
    for (const JSValue& track : elements(manifest, {"tracks"})) {
        EXPECT_EQ(text(track, "file").ends_with(".partial"), !sealed) << track.compact();
        EXPECT_EQ(numberAt(track, {"bytes"}), std::optional(double(fs::file_size(meeting / text(track, "file")))));
    }
    const std::string wav = fileText(meeting / ("system-audio.wav" + suffix));
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(littleEndian32(wav, 4), std::int64_t(wav.size()) - 8);
    EXPECT_EQ(littleEndian32(wav, 40), std::int64_t(wav.size()) - 44);
    EXPECT_EQ((wav.size() - 44) % 4, 0u);
    const double wavMs = double(wav.size() - 44) / 4 / 48;
    const double microphoneMs = webmEndMs(meeting / ("microphone.webm" + suffix));
    // Blocks reach the file a cluster at a time: the first may not have come yet.
    const bool microphoneBlocks =
        fileText(meeting / ("microphone.webm" + suffix)).find("\x1F\x43\xB6\x75") != std::string::npos;
    if (microphoneBlocks) {
        EXPECT_GE(microphoneMs, 0) << "the microphone track does not decode";
    }
    const double audioMs = std::max(wavMs, microphoneMs);
    const std::optional<double> durationMs = numberAt(entry, {"durationMs"});
    ASSERT_NE(durationMs, std::nullopt) << entry.compact();
    EXPECT_NEAR(*durationMs, audioMs, 20) << wavMs << " " << microphoneMs;

    // The lines that were final before the end are read.
    const std::string inMeeting = R"({"root":")" + root + R"(","meetingId":")" + id + "\"";
    const JSValue read = second.call("library.read", inMeeting + R"(,"source":"original"})");
    std::set<std::string> lines;
    for (const JSValue& segment : elements(read, {"result", "detail", "transcript", "segments"}))
        lines.insert(text(segment, "text"));
    for (const std::string& line : finals) EXPECT_TRUE(lines.count(line)) << line << " in " << read.compact();

    if (wavMs > 0) {
        EXPECT_NE(commandOutput("ffprobe -v error " + (meeting / ("system-audio.wav" + suffix)).string()), "failed");
        const std::string store =
            R"({"store":"e2e","root":")" + root + R"(","cacheDirectory":")" + second.cache() + "\"";
        const JSValue playback = second.result("playback.get", store + R"(,"meetingId":")" + id + "\"}");
        ASSERT_NE(playback["tracks"], nullptr) << playback.compact();
        const JSValue* warnings = at(playback, {"warnings"});
        EXPECT_NE(warnings ? warnings->compact().find("This recording was interrupted.") : std::string::npos,
                  std::string::npos)
            << playback.compact();
        const auto served = [&](const JSValue& track, const std::string& range) {
            const JSValue response =
                second.result("playback.serve", store + R"(,"url":")" + text(track, "url") + R"(","method":"GET")" +
                                                    (range.empty() ? "" : R"(,"range":")" + range + "\"") + "}");
            EXPECT_EQ(numberAt(response, {"status"}), std::optional<double>(range.empty() ? 200 : 206))
                << response.compact();
            std::string bytes;
            for (bool done = false; !done && response["stream"];) {
                const JSValue chunk =
                    second.result("playback.read", R"({"store":"e2e","stream":")" + text(response, "stream") + "\"}");
                const auto decoded = wireBase64Decoded(text(chunk, "bytes"));
                EXPECT_TRUE(decoded.has_value());
                if (!decoded) break;
                bytes.append(decoded->begin(), decoded->end());
                const JSValue* finished = at(chunk, {"done"});
                done = !finished || finished->boolean().value_or(true);
            }
            return bytes;
        };
        for (const JSValue& track : elements(playback, {"tracks"})) {
            if (text(track, "source") == "system-audio") {
                EXPECT_EQ(served(track, "bytes=0-43"), wav.substr(0, 44));
                continue;
            }
            // The microphone is served as the seekable copy the store makes of it.
            if (!microphoneBlocks) continue;
            EXPECT_EQ(served(track, "bytes=0-3"), "\x1A\x45\xDF\xA3");
            const fs::path copy = second.profile / "served.webm";
            std::ofstream(copy, std::ios::binary) << served(track, "");
            EXPECT_GT(webmEndMs(copy), 0) << "the served microphone does not decode";
        }
    }
    second.finish();
}

class RecordingRecoveryKilled : public ::testing::TestWithParam<int> {};

// Before the first audio arrives, after a second, after several seconds.
INSTANTIATE_TEST_SUITE_P(Moments, RecordingRecoveryKilled, ::testing::Values(0, 1500, 4500));

TEST_P(RecordingRecoveryKilled, ARecordingKilledComesBackInterruptedWithItsAudioAndLines) {
    test::TempFolder keep{"orvane-recovery-library"};
    const std::string root = keep.path().string();
    const Ended ended = recordThenSignal(root, std::chrono::milliseconds(GetParam()), {SIGKILL});
    const std::string& id = ended.id;
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(ended.status, 128 + SIGKILL);
    const std::set<std::string> finals = finalLines(keep / id / "transcript.json");
    EXPECT_EQ(text(JSValue::parse(fileText(keep / id / "manifest.json")), "status"), "recording");
    // A core started at once, as a shell restarts it, takes the killed
    // core's claim on this local disk: the writer is gone, and the folder is
    // settled by the session's open, however fresh, with nothing to wait for.
    // Its files' times half an hour ahead would hold a folder under the quiet
    // rule for that long: settled by the open, the rule was not applied.
    for (const auto& entry : fs::directory_iterator(keep / id))
        if (entry.is_regular_file())
            fs::last_write_time(entry.path(), fs::file_time_type::clock::now() + std::chrono::minutes(30));
    {
        EndToEnd early(kStreamedTone);
        ASSERT_TRUE(early.hello);
        early.result("library.session.open", R"({"root":")" + root + "\"}");
        EXPECT_EQ(text(JSValue::parse(fileText(keep / id / "manifest.json")), "status"), "interrupted");
        EXPECT_TRUE(early.core->waitForLog("recording_recovered", 20s).has_value());
        const JSValue listed = early.result("ui.meetings.list");
        const JSValue::Array* entries = listed.array();
        ASSERT_TRUE(entries != nullptr) << listed.compact();
        if (GetParam() > 0) {
            ASSERT_EQ(entries->size(), 1u);
            EXPECT_EQ(text((*entries)[0], "recordingStatus"), "interrupted");
        }
        early.result("library.session.close");
        early.finish();
    }
    expectRecovered(root, id, finals);
}

// Another user's recording cut short is left as it was, and says why from
// outside: listed as it was left, its read's note naming the reason, the
// core telling it once however often it is listed.
TEST(RecordingRecoveryExecutable, AnotherUsersRecordingCutShortIsLeftAsItIsAndSaysWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
    test::TempFolder keep{"orvane-recovery-library"};
    const std::string root = keep.path().string();
    const Ended ended = recordThenSignal(root, 1500ms, {SIGKILL});
    ASSERT_FALSE(ended.id.empty());
    const fs::path meeting = keep / ended.id;
    ASSERT_EQ(::chown(meeting.c_str(), 65534, 65534), 0);
    const std::string manifest = fileText(meeting / "manifest.json");

    EndToEnd run(kStreamedTone);
    ASSERT_TRUE(run.hello);
    run.result("library.session.open", R"({"root":")" + root + "\"}");
    for (int look = 0; look < 3; ++look) {
        const JSValue listed = run.result("ui.meetings.list");
        ASSERT_TRUE(listed.array() && listed.array()->size() == 1) << listed.compact();
        EXPECT_EQ(text((*listed.array())[0], "recordingStatus"), "recording");
    }
    const JSValue reading = run.result("ui.meetings.read", R"({"request":{"meetingId":")" + ended.id + "\"}}");
    const JSValue* notes = at(reading, {"transcript", "notes"});
    ASSERT_NE(notes, nullptr) << reading.compact();
    EXPECT_NE(notes->compact().find("This recording was saved by another user account, so Orvane cannot recover it."),
              std::string::npos)
        << reading.compact();
    EXPECT_EQ(fileText(meeting / "manifest.json"), manifest);
    run.result("library.session.close");
    run.finish();
    std::size_t told = 0;
    for (const JSONValue& line : run.core->logs()) {
        const JSONValue* event = line["event"];
        if (event && event->string() && *event->string() == "recording_recovery_not_ours") ++told;
    }
    EXPECT_EQ(told, 1u);
}

TEST(RecordingRecoveryExecutable, ASecondCoreLeavesALiveRecordingAloneAndItsStopCompletesIt) {
    EndToEnd first(kStreamedTone);
    ASSERT_TRUE(first.hello);
    const std::string root = first.root();
    const std::string id = startInto(first, root);
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(1500ms);
    const fs::path meeting = first.library / id;
    const std::string manifest = fileText(meeting / "manifest.json");
    {
        EndToEnd second(kStreamedTone);
        ASSERT_TRUE(second.hello);
        // The first core's writes keep the folder fresh and its claim keeps it
        // its own (the claim alone is tried on a quiet folder in the unit tests).
        for (int look = 0; look < 3; ++look) {
            const JSValue listed = second.result("library.list", R"({"root":")" + root + "\"}");
            EXPECT_EQ(onlyStatus(listed), "recording");
            EXPECT_EQ(fileText(meeting / "manifest.json"), manifest);
        }
        EXPECT_FALSE(second.core->waitForLog("recording_recovered", 100ms).has_value());
        second.finish();
    }
    const JSValue stopped = first.result("recording.session.stop");
    const JSValue* artifact = at(stopped, {"artifact"});
    ASSERT_NE(artifact, nullptr) << stopped.compact();
    EXPECT_EQ(text(*artifact, "id"), id);
    EXPECT_EQ(text(JSValue::parse(fileText(meeting / "manifest.json")), "status"), "completed");
    EXPECT_TRUE(fs::exists(meeting / "system-audio.wav"));
    first.result("recording.session.close");
    first.finish();
}

class RecordingRecoveryStopSignal : public ::testing::TestWithParam<int> {};

// Each signal that stops the core: a logout, a terminal's interrupt, a hang-up.
INSTANTIATE_TEST_SUITE_P(Signals, RecordingRecoveryStopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

TEST_P(RecordingRecoveryStopSignal, SavesTheRecordingAsShutdownDoes) {
    test::TempFolder keep{"orvane-recovery-library"};
    const std::string root = keep.path().string();
    const Ended ended = recordThenSignal(root, 1500ms, {GetParam()});
    const std::string& id = ended.id;
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(ended.status, 0);
    EXPECT_TRUE(ended.stopped);
    EXPECT_EQ(ended.companionsLeft, std::vector<int>());
    const fs::path meeting = keep / id;
    EXPECT_EQ(text(JSValue::parse(fileText(meeting / "manifest.json")), "status"), "completed");
    EndToEnd second(kStreamedTone);
    ASSERT_TRUE(second.hello);
    const JSValue listed = second.result("library.list", R"({"root":")" + root + "\"}");
    EXPECT_EQ(onlyStatus(listed), "completed");
    const JSValue read =
        second.result("library.read", R"({"root":")" + root + R"(","meetingId":")" + id + R"(","source":"original"})");
    EXPECT_FALSE(elements(read, {"detail", "transcript", "segments"}).empty()) << read.compact();
    const JSValue playback =
        second.result("playback.get", R"({"store":"e2e","root":")" + root + R"(","cacheDirectory":")" + second.cache() +
                                          R"(","meetingId":")" + id + "\"}");
    EXPECT_EQ(elements(playback, {"tracks"}).size(), 2u) << playback.compact();
    second.finish();
}

TEST(RecordingRecoveryExecutable, SigtermAnswersTheCallsStillRunning) {
    EndToEnd run(kStreamedTone);
    ASSERT_TRUE(run.hello);
    run.result("recording.session.open", sessionOpen(run.root()));
    // A start that waits for the shell's answer to its microphone question.
    run.core->request(JSONValue(900), "recording.session.start",
                      JSONValue::parse(R"({"request":{"title":"Weekly sync","captureMode":"all-system",)"
                                       R"("transcription":{"locale":"en-US"}},"askMicrophone":true})"));
    while (text(run.notification(), "method") != "recording.session.request") {
    }
    run.core->request(JSONValue(901), "health.ping");
    bool pinged = false;
    while (!pinged) pinged = run.frame()["id"] != nullptr;
    ASSERT_EQ(::kill(run.core->pid(), SIGTERM), 0);
    bool answered = false;
    for (int frames = 0; frames < 100 && !answered; ++frames) {
        const std::optional<std::string> next = run.core->frameText(30s);
        if (!next) break;
        const JSValue frame = JSValue::parse(*next);
        answered = frame["id"] && frame["id"]->number() == 900;
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(run.core->wait(90s), 0);
}

// Records the streamed tone into `root` with a speech double that reads the
// audio and never answers the stop: a stop then waits up to 20 seconds for
// its last results, with the tracks already sealed under their final names.
// The double drains its input, so no backlog of audio fails transcription
// however slowly the stop comes. The meeting's id, empty when the lines
// never came.
std::string recordThenHoldSpeech(EndToEnd& run, const std::string& root) {
    std::ofstream(run.fixture / "orvane-speech.json")
        << R"({"log": ")" << (run.fixture / "speech.log").string() << R"(", "run": {"steps": [{"ready": {}},
            {"line": {"type": "segment", "id": "m1", "source": "microphone", "startMs": 100, "endMs": 700, "text": "Good morning", "isFinal": true}},
            {"line": {"type": "segment", "id": "s1", "source": "system-audio", "startMs": 800, "endMs": 1400, "text": "Hello from the call", "isFinal": true}},
            {"awaitStop": {}}, {"stall": {}}]}})";
    const std::string id = startInto(run, root);
    if (id.empty()) return id;
    const fs::path transcript = fs::path(root) / id / "transcript.json";
    for (int wait = 0; wait < 600 && finalLines(transcript).size() < 2; ++wait) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(finalLines(transcript).size(), 2u);
    return id;
}

// True once a stop has sealed the meeting's tracks, within a minute.
bool sealed(const fs::path& meeting) {
    for (int wait = 0; wait < 1200 && !fs::exists(meeting / "system-audio.wav"); ++wait) {
        std::this_thread::sleep_for(50ms);
    }
    return fs::exists(meeting / "system-audio.wav");
}

void endCompanions(const EndToEnd& run) {
    for (const int pid : run.companions()) ::kill(pid, SIGKILL);
}

// Gone, or a zombie left for whoever took it over.
bool processEnded(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A companion that hangs (the speech double, which never exits on its own)
// is not left behind by a killed core: both doubles end with it.
TEST(RecordingRecoveryExecutable, AKilledCoreTakesItsCompanionsWithIt) {
    test::TempFolder keep{"orvane-recovery-library"};
    EndToEnd run(kStreamedTone);
    ASSERT_TRUE(run.hello);
    ASSERT_FALSE(recordThenHoldSpeech(run, keep.path().string()).empty());
    const std::vector<int> companions = run.companions();
    ASSERT_GE(companions.size(), 2u);
    for (const int pid : companions) ASSERT_FALSE(processEnded(pid)) << pid;
    ASSERT_EQ(::kill(run.core->pid(), SIGKILL), 0);
    EXPECT_EQ(run.core->wait(90s), 128 + SIGKILL);
    // A hang guard: a companion that outlives the core never ends.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (const int pid : companions) {
        while (!processEnded(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(processEnded(pid)) << "companion " << pid << " outlived the killed core";
    }
    endCompanions(run);
}

TEST(RecordingRecoveryExecutable, ASecondSignalEndsTheCoreAtOnceAndTheNextStartRecovers) {
    test::TempFolder keep{"orvane-recovery-library"};
    const std::string root = keep.path().string();
    std::string id;
    {
        EndToEnd run(kStreamedTone);
        ASSERT_TRUE(run.hello);
        id = recordThenHoldSpeech(run, root);
        ASSERT_FALSE(id.empty());
        ASSERT_EQ(::kill(run.core->pid(), SIGTERM), 0);
        // The first signal's stop now waits for speech that does not come.
        ASSERT_TRUE(sealed(keep / id));
        const auto second = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(run.core->pid(), SIGINT), 0);
        EXPECT_EQ(run.core->wait(90s), 128 + SIGINT);
        // The stop it cut short would have waited 20 s for the held speech.
        EXPECT_LT(std::chrono::steady_clock::now() - second, 15s);
        endCompanions(run);
    }
    EXPECT_EQ(text(JSValue::parse(fileText(keep / id / "manifest.json")), "status"), "recording");
    expectRecovered(root, id, finalLines(keep / id / "transcript.json"), true);
}

// A kill while the stop waits for speech's last results: the tracks are
// final and the lines on disk, the manifest not yet. The next start settles
// the folder with every line.
TEST(RecordingRecoveryExecutable, ACoreKilledWhileItsStopWaitsForSpeechComesBackWithItsLines) {
    test::TempFolder keep{"orvane-recovery-library"};
    const std::string root = keep.path().string();
    std::string id;
    std::set<std::string> finals;
    {
        EndToEnd run(kStreamedTone);
        ASSERT_TRUE(run.hello);
        id = recordThenHoldSpeech(run, root);
        ASSERT_FALSE(id.empty());
        run.core->request(JSONValue(900), "recording.session.stop", std::nullopt);
        ASSERT_TRUE(sealed(keep / id));
        // Time for whatever the stop writes before it waits.
        std::this_thread::sleep_for(1s);
        finals = finalLines(keep / id / "transcript.json");
        ASSERT_EQ(::kill(run.core->pid(), SIGKILL), 0);
        EXPECT_EQ(run.core->wait(90s), 128 + SIGKILL);
        endCompanions(run);
    }
    EXPECT_EQ(finals.size(), 2u);
    expectRecovered(root, id, finals, true);
}

// The lines a frame tells the renderer are final: a transcription update of
// the recording session with a final segment.
void toldFinal(const JSValue& frame, std::set<std::string>& told) {
    if (text(frame, "method") != "recording.session.update") return;
    const JSValue* params = at(frame, {"params"});
    if (!params || text(*params, "kind") != "transcription") return;
    const JSValue* segment = at(*params, {"event", "segment"});
    const JSValue* isFinal = segment ? at(*segment, {"isFinal"}) : nullptr;
    if (isFinal && isFinal->boolean() == std::optional(true)) told.insert(text(*segment, "text"));
}

// The speech double of EndToEnd, with three more lines that go out final only
// as the stop arrives.
void linesAtTheStop(EndToEnd& run) {
    std::ofstream(run.fixture / "orvane-speech.json") << R"({"log": ")" << (run.fixture / "speech.log").string()
                                                      << R"(", "run": {"steps": [{"ready": {}}, {"serve": {"segments": [
            {"id": "m1", "source": "microphone", "startMs": 100, "endMs": 700, "text": "Good morning", "isFinal": true},
            {"id": "s1", "source": "system-audio", "startMs": 800, "endMs": 1400, "text": "Hello from the call", "isFinal": true},
            {"id": "m2", "source": "microphone", "startMs": 1500, "endMs": 3600000, "text": "One as it stops", "isFinal": false},
            {"id": "s2", "source": "system-audio", "startMs": 1600, "endMs": 3600000, "text": "Two as it stops", "isFinal": false},
            {"id": "m3", "source": "microphone", "startMs": 1700, "endMs": 3600000, "text": "Three as it stops", "isFinal": false}
        ]}}]}})";
}

// A stop whose speech double sends its last lines as the stop arrives, and
// the core killed with SIGKILL as the renderer is told one of them, or at a
// random moment of the stop's first 300 ms. A fresh core lists the meeting,
// completed or interrupted, and reads every line the renderer had been told
// was final before the kill.
TEST(RecordingRecoveryExecutable, EveryLineToldFinalBeforeAKillDuringTheStopIsReadBack) {
    struct Trial {
        std::string moment;
        std::string root;
        std::string id;
        std::set<std::string> told;
    };
    std::vector<Trial> trials;
    std::deque<test::TempFolder> roots;
    std::mt19937 random(143);
    std::vector<std::pair<int, int>> moments{{1, -1}, {2, -1}, {3, -1}};  // (nth line at the stop, or a delay)
    for (int draw = 0; draw < 5; ++draw) moments.emplace_back(0, static_cast<int>(random() % 301));
    for (const auto& [nth, delayMs] : moments) {
        Trial trial;
        trial.moment = nth > 0 ? "as line " + std::to_string(nth) + " of the stop is told"
                               : std::to_string(delayMs) + " ms after the stop";
        SCOPED_TRACE(trial.moment);
        roots.emplace_back("orvane-recovery-library");
        trial.root = roots.back().path().string();
        EndToEnd run(kStreamedTone, linesAtTheStop);
        ASSERT_TRUE(run.hello);
        trial.id = startInto(run, trial.root);
        ASSERT_FALSE(trial.id.empty());
        const fs::path transcript = fs::path(trial.root) / trial.id / "transcript.json";
        for (int wait = 0; wait < 600 && finalLines(transcript).size() < 2; ++wait) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(finalLines(transcript).size(), 2u);
        for (const JSValue& frame : run.pending) toldFinal(frame, trial.told);
        // Told only once the file holds them, so their frames may come a moment later.
        while (trial.told.size() < 2) {
            const std::optional<std::string> next = run.core->frameText(30s);
            ASSERT_TRUE(next.has_value()) << "the lines before the stop were not told";
            toldFinal(JSValue::parse(*next), trial.told);
        }
        const std::size_t before = trial.told.size();
        run.core->request(JSONValue(900), "recording.session.stop", std::nullopt);
        if (nth > 0) {
            while (trial.told.size() < before + static_cast<std::size_t>(nth)) {
                const std::optional<std::string> next = run.core->frameText(30s);
                ASSERT_TRUE(next.has_value()) << "the stop told too few lines";
                toldFinal(JSValue::parse(*next), trial.told);
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        }
        ASSERT_EQ(::kill(run.core->pid(), SIGKILL), 0);
        EXPECT_EQ(run.core->wait(90s), 128 + SIGKILL);
        // What the core wrote before it died still waits in the pipe.
        while (const std::optional<std::string> next = run.core->frameText(1s))
            toldFinal(JSValue::parse(*next), trial.told);
        endCompanions(run);
        trials.push_back(std::move(trial));
    }
    for (const Trial& trial : trials) {
        SCOPED_TRACE(trial.moment);
        EndToEnd second(kStreamedTone);
        ASSERT_TRUE(second.hello);
        const std::string inRoot = R"({"root":")" + trial.root + R"("})";
        std::string status = onlyStatus(second.result("library.list", inRoot));
        for (const auto until = std::chrono::steady_clock::now() + 30s;
             status == "recording" && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(250ms)) {
            status = onlyStatus(second.result("library.list", inRoot));
        }
        EXPECT_TRUE(status == "completed" || status == "interrupted") << status;
        const JSValue read = second.result("library.read", R"({"root":")" + trial.root + R"(","meetingId":")" +
                                                               trial.id + R"(","source":"original"})");
        std::set<std::string> lines;
        for (const JSValue& segment : elements(read, {"detail", "transcript", "segments"}))
            lines.insert(text(segment, "text"));
        EXPECT_GE(trial.told.size(), 2u);
        for (const std::string& line : trial.told) EXPECT_TRUE(lines.count(line)) << line << " in " << read.compact();
        second.finish();
    }
}

// A completed meeting whose transcript still says "recording", as an earlier
// core left it when it was killed after the stop's manifest: once the folder
// is quiet the core settles the transcript, tells the renderer, and reads
// every line; the manifest stays as it was.
TEST(RecordingRecoveryExecutable, ATranscriptLeftRecordingBesideACompletedManifestIsSettledAndAnnounced) {
    EndToEnd run(kStreamedTone);
    ASSERT_TRUE(run.hello);
    const std::string id = "7d3f1c2a-5b8e-4f60-9a1d-2c4e6b8f0a13";
    const fs::path meeting = run.library / id;
    fs::copy(fs::path(test::sourcePath("tests/orvane-core/readme-meeting")) / id, meeting);
    JSValue left = JSValue::parse(fileText(meeting / "transcript.json"));
    left.object()->set("status", JSValue("recording"));
    std::ofstream(meeting / "transcript.json") << left.pretty() << "\n";
    const std::set<std::string> finals = finalLines(meeting / "transcript.json");
    ASSERT_EQ(finals.size(), 2u);
    const std::string manifest = fileText(meeting / "manifest.json");
    ASSERT_EQ(text(JSValue::parse(manifest), "status"), "completed");

    run.result("library.session.open", R"({"root":")" + run.root() + "\"}");
    const auto listedTranscript = [&] {
        const JSValue listed = run.result("ui.meetings.list");
        const JSValue::Array* entries = listed.array();
        if (!entries || entries->size() != 1) return "not one entry: " + listed.compact();
        return text((*entries)[0], "recordingStatus") + " " + text((*entries)[0], "transcriptStatus");
    };
    EXPECT_EQ(listedTranscript(), "completed unavailable");
    const JSValue changed = run.waitFor("ui.meetings.transcriptChanged", 30s);
    const JSValue* params = at(changed, {"params"});
    ASSERT_NE(params, nullptr) << changed.compact();
    EXPECT_EQ(text(*params, "meetingId"), id);
    EXPECT_EQ(listedTranscript(), "completed incomplete");
    EXPECT_EQ(fileText(meeting / "manifest.json"), manifest);

    const JSValue read = run.result(
        "library.read", R"({"root":")" + run.root() + R"(","meetingId":")" + id + R"(","source":"original"})");
    std::set<std::string> lines;
    for (const JSValue& segment : elements(read, {"detail", "transcript", "segments"}))
        lines.insert(text(segment, "text"));
    EXPECT_EQ(lines, finals) << read.compact();
    const JSValue* message = at(read, {"detail", "transcriptMessage"});
    ASSERT_NE(message, nullptr) << read.compact();
    EXPECT_EQ(message->compact(),
              R"("Recording ended before transcription could finish. The available transcript has been kept.")");
    run.result("library.session.close");
    run.finish();
}

// A recording killed as its last line reached the record but its line feed
// did not, the transcript saved before it: a fresh core shows that line as
// it shows the others, each once, and the record goes once the transcript
// holds them.
TEST(RecordingRecoveryExecutable, ALastRecordLineWithoutItsLineFeedIsShownOnceAndTheRecordGoes) {
    test::TempFolder keep{"orvane-recovery-library"};
    const std::string root = keep.path().string();
    const Ended ended = recordHeardThenSignal(root, 3000ms, {SIGKILL});
    const std::string& id = ended.id;
    ASSERT_FALSE(id.empty());
    const fs::path meeting = keep / id;
    const fs::path record = meeting / "transcript.lines";
    ASSERT_TRUE(fs::exists(record)) << "the recording made no record of final lines";
    const std::string fed = fileText(record);
    ASSERT_TRUE(fed.ends_with('\n')) << fed;
    const std::string unfed = fed.substr(0, fed.size() - 1);
    std::ofstream(record, std::ios::binary | std::ios::trunc) << unfed;
    const std::size_t lastFrom = unfed.rfind('\n') == std::string::npos ? 0 : unfed.rfind('\n') + 1;
    const JSValue last = JSValue::parse(unfed.substr(lastFrom));
    // Only the record holds its last line.
    JSValue::Array saved;
    if (fs::exists(meeting / "transcript.json")) {
        JSValue transcript = JSValue::parse(fileText(meeting / "transcript.json"));
        for (const JSValue& segment : elements(transcript, {"segments"}))
            if (LiveTranscriptLines::identity(segment) != LiveTranscriptLines::identity(last)) saved.push_back(segment);
        transcript.object()->set("segments", JSValue(saved));
        std::ofstream(meeting / "transcript.json", std::ios::trunc) << transcript.pretty() << "\n";
    }
    // What the settling keeps, as if the line feed had reached the disk.
    const JSValue::Array kept = LiveTranscriptLines::merged(saved, fed);
    ASSERT_GT(kept.size(), saved.size());

    EndToEnd run(kStreamedTone);
    ASSERT_TRUE(run.hello);
    run.result("library.session.open", R"({"root":")" + root + "\"}");
    const JSValue listed = run.result("ui.meetings.list");
    ASSERT_TRUE(listed.array() && listed.array()->size() == 1u) << listed.compact();
    EXPECT_EQ(text((*listed.array())[0], "recordingStatus"), "interrupted");
    const JSValue reading = run.result("ui.meetings.read", R"({"request":{"meetingId":")" + id + "\"}}");
    const JSValue* turns = at(reading, {"transcript", "turns"});
    ASSERT_NE(turns, nullptr) << reading.compact();
    const std::string shown = turns->compact();
    for (const JSValue& segment : kept) {
        const std::string said = text(segment, "text");
        std::size_t found = 0;
        for (auto from = shown.find(said); from != std::string::npos; from = shown.find(said, from + said.size()))
            ++found;
        EXPECT_EQ(found, 1u) << said << " in " << shown;
    }
    EXPECT_FALSE(fs::exists(record)) << "the record stayed beside a transcript that holds its lines";
    run.result("library.session.close");
    const JSValue read =
        run.result("library.read", R"({"root":")" + root + R"(","meetingId":")" + id + R"(","source":"original"})");
    std::vector<std::string> shownIds;
    std::vector<std::string> keptIds;
    for (const JSValue& segment : elements(read, {"detail", "transcript", "segments"}))
        shownIds.push_back(text(segment, "id"));
    for (const JSValue& segment : kept) keptIds.push_back(text(segment, "id"));
    EXPECT_EQ(shownIds, keptIds) << read.compact();
    run.finish();
}

// A tmpfs of a few MiB mounted for the test, unmounted after it.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const fs::path& at, const char* size) : at_(at) {
        fs::create_directories(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, size) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

TEST(RecordingRecoveryExecutable, ARecordingStoppedByAFullDiskIsSettledOnceThereIsSpace) {
    test::TempFolder place{"orvane-recovery-small"};
    SmallFileSystem small(place / "disk", "size=2m");
    if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs privileges this run lacks";
    const fs::path root = place / "disk" / "library";
    fs::create_directories(root);
    // Leaves a few hundred KiB free, so that the recording fills them in a second or two.
    {
        std::ofstream filler(place / "disk" / "filler", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        for (int i = 0; i < 26; ++i) filler << block;
    }
    EndToEnd run(kStreamedTone);
    ASSERT_TRUE(run.hello);
    const std::string id = startInto(run, root.string());
    ASSERT_FALSE(id.empty());
    std::string message;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (message.empty() && std::chrono::steady_clock::now() < deadline) {
        const JSValue frame = run.notification(60s);
        if (text(frame, "method") != "recording.session.update") continue;
        const JSValue& update = *frame["params"];
        if (text(update, "kind") == "capture-error") message = text(update, "message");
    }
    EXPECT_EQ(message, "Audio storage failed. Recording stopped; partial audio has been kept.");
    const fs::path meeting = root / id;
    EXPECT_EQ(text(JSValue::parse(fileText(meeting / "manifest.json")), "status"), "recording");
    const std::string inRoot = R"({"root":")" + root.string() + "\"}";
    // Nothing records it any more: it is shown as it will be settled, while
    // the full disk keeps its manifest as the stop left it.
    EXPECT_EQ(onlyStatus(run.result("library.list", inRoot)), "interrupted");
    EXPECT_EQ(text(JSValue::parse(fileText(meeting / "manifest.json")), "status"), "recording");

    // Space again; the same core settles the meeting once it is quiet, at a
    // listing or by itself.
    fs::remove(place / "disk" / "filler");
    std::string saved;
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         saved != "interrupted" && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(500ms)) {
        EXPECT_EQ(onlyStatus(run.result("library.list", inRoot)), "interrupted");
        saved = text(JSValue::parse(fileText(meeting / "manifest.json")), "status");
    }
    EXPECT_EQ(saved, "interrupted") << "the meeting was not settled within 60 s of the disk having space";
    const JSValue playback =
        run.result("playback.get", R"({"store":"e2e","root":")" + root.string() + R"(","cacheDirectory":")" +
                                       run.cache() + R"(","meetingId":")" + id + "\"}");
    EXPECT_EQ(elements(playback, {"tracks"}).size(), 2u) << playback.compact();
    run.result("recording.session.close");
    run.finish();
}

// What a core shows of a meeting: the listing's status, the read's lines and
// note, and the tracks playback offers with its warnings.
struct Shown {
    std::string status;
    std::string segments;
    std::string note;
    std::vector<std::string> played;
    std::string warnings;
    friend bool operator==(const Shown&, const Shown&) = default;
};
void PrintTo(const Shown& shown, std::ostream* out) {
    *out << shown.status << " | " << shown.note << " | " << shown.warnings << " | played " << shown.played.size()
         << " | " << shown.segments;
}

// The first listing settles a folder the killed core left.
Shown shownBy(EndToEnd& run, const std::string& root, const std::string& id) {
    const std::string inRoot = R"({"root":")" + root + "\"}";
    JSValue listed = run.result("library.list", inRoot);
    if (onlyStatus(listed) == "recording" && run.core->waitForLog("recording_recovered", 30s))
        listed = run.result("library.list", inRoot);
    Shown shown;
    shown.status = onlyStatus(listed);
    const std::string inMeeting = R"({"root":")" + root + R"(","meetingId":")" + id + "\"";
    const JSValue read = run.call("library.read", inMeeting + R"(,"source":"original"})");
    const JSValue* segments = at(read, {"result", "detail", "transcript", "segments"});
    shown.segments = segments ? segments->compact() : "none";
    const JSValue* note = at(read, {"result", "detail", "transcriptMessage"});
    shown.note = note && note->string() ? *note->string() : "";
    // A store is bound to one library: one of its own for each.
    static int stores = 0;
    const std::string store = "damaged-" + std::to_string(++stores);
    const JSValue playback =
        run.call("playback.get", R"({"store":")" + store + R"(","root":")" + root + R"(","cacheDirectory":")" +
                                     run.cache() + R"(","meetingId":")" + id + "\"}");
    for (const JSValue& track : elements(playback, {"result", "tracks"})) shown.played.push_back(text(track, "source"));
    const JSValue* warnings = at(playback, {"result", "warnings"});
    shown.warnings = warnings ? warnings->compact() : playback.compact();
    return shown;
}

// Imports the meeting of `root` into a fresh library; what that library
// shows. `copied`, when given, is told the names of the meeting's copy.
Shown shownAfterImport(EndToEnd& run, const std::string& root, const std::string& id,
                       std::vector<std::string>* copied = nullptr) {
    test::TempFolder away{"orvane-imported-library"};
    const std::string there = away.path().string();
    const JSValue imported = run.call(
        "import.meeting", R"({"root":")" + there + R"(","sourceDirectory":")" + (fs::path(root) / id).string() + "\"}");
    EXPECT_NE(at(imported, {"result", "entry"}), nullptr) << imported.compact();
    if (copied && fs::is_directory(away / id)) {
        for (const auto& entry : fs::directory_iterator(away / id)) copied->push_back(entry.path().filename().string());
        std::sort(copied->begin(), copied->end());
    }
    return shownBy(run, there, id);
}

// What a copy of a settled meeting must not carry: the record of final
// lines, or a transcript kept aside as unreadable under any of its names.
std::string recoveryLeftovers(const std::vector<std::string>& names) {
    std::string found;
    for (const std::string& name : names) {
        const bool kept = name.starts_with("transcript.unreadable") && name.ends_with(".json");
        if (kept || name == LiveTranscriptLines::fileName) found += name + " ";
    }
    return found;
}

class RecordingRecoveryKilledImported : public ::testing::TestWithParam<int> {};

// Half a second, and before and after the microphone's first cluster reaches its track.
INSTANTIATE_TEST_SUITE_P(Moments, RecordingRecoveryKilledImported, ::testing::Values(500, 1500, 3000));

// What the recovery writes, an import takes: the meeting reads and plays in
// another library as in its own, with the tracks its own plays.
TEST_P(RecordingRecoveryKilledImported, ARecoveredMeetingImportsAndReadsAndPlaysThereAsAtHome) {
    test::TempFolder keep{"orvane-recovery-library"};
    const std::string root = keep.path().string();
    const Ended ended = recordThenSignal(root, std::chrono::milliseconds(GetParam()), {SIGKILL});
    ASSERT_FALSE(ended.id.empty());
    EndToEnd run(kStreamedTone);
    ASSERT_TRUE(run.hello);
    const Shown home = shownBy(run, root, ended.id);
    EXPECT_EQ(home.status, "interrupted");
    EXPECT_FALSE(home.played.empty()) << home.warnings;
    const JSValue manifest = JSValue::parse(fileText(keep / ended.id / "manifest.json"));
    EXPECT_EQ(elements(manifest, {"tracks"}).size(), home.played.size()) << manifest.compact();
    EXPECT_EQ(shownAfterImport(run, root, ended.id), home);
    run.finish();
}

// What the page of a meeting shows, through a session of the core on
// `root`: the listing's status, the read's notes and turns, the sources
// playback offers with its warnings, or its refusal.
struct Page {
    std::string status;
    std::string notes;
    std::size_t turns = 0;
    std::string played;
    std::string transcript;  // the listing's transcript status
    std::string lines;       // the read's turns
};
Page pageOf(EndToEnd& run, const std::string& root, const std::string& id) {
    // A store is bound to one library: stores of their own for each session.
    static int sessions = 0;
    const auto store = [&](int kind) {
        char name[40];
        std::snprintf(name, sizeof name, "5f0c3a4e-8b1d-4c2a-9e6f-%06d%06d", sessions, kind);
        return R"({"store":")" + std::string(name) + R"(","cacheDirectory":")" + run.cache() + "\"}";
    };
    ++sessions;
    run.result("library.session.open", R"({"root":")" + root + R"(","audio":{"window":)" + store(1) +
                                           R"(,"background":)" + store(2) + R"(,"reprocessing":)" + store(3) + "}}");
    Page page;
    const JSValue listed = run.result("ui.meetings.list");
    page.status = listed.array() && listed.array()->size() == 1 ? text((*listed.array())[0], "recordingStatus")
                                                                : "not one entry: " + listed.compact();
    if (listed.array() && listed.array()->size() == 1) page.transcript = text((*listed.array())[0], "transcriptStatus");
    const std::string request = R"({"request":{"meetingId":")" + id + "\"}}";
    const JSValue reading = run.result("ui.meetings.read", request);
    const JSValue* notes = at(reading, {"transcript", "notes"});
    page.notes = notes ? notes->compact() : "none";
    page.turns = elements(reading, {"transcript", "turns"}).size();
    const JSValue* turns = at(reading, {"transcript", "turns"});
    page.lines = turns ? turns->compact() : "none";
    const JSValue playback = run.call("ui.playback.get", request);
    if (const JSValue* refusal = at(playback, {"error", "message"})) {
        page.played = "refused: " + (refusal->string() ? *refusal->string() : refusal->compact());
    } else {
        for (const JSValue& track : elements(playback, {"result", "tracks"}))
            page.played += text(track, "source") + " ";
        const JSValue* warnings = at(playback, {"result", "warnings"});
        page.played += warnings ? warnings->compact() : "";
    }
    run.result("library.session.close");
    return page;
}

// The refusals of a meeting without audio: the page's, and the playback
// store's under it.
constexpr const char* notPlayable =
    "The saved meeting audio could not be opened. Original recording files have not been changed.";
constexpr const char* notStopped = "Audio playback is available after a valid recording has stopped.";

// A meeting cut short on a disk that is full waits to be saved: its page,
// built from the read, says why with every line, and its playback says it
// plays once saved, each time the renderer looks; once there is space the
// next look saves it, and the page and playback are those of a meeting never
// disturbed.
TEST(RecordingRecoveryExecutable, AMeetingWaitingForSpaceSaysWhyOnItsPageAndItsPlayback) {
    test::TempFolder recorded{"orvane-recovery-library"};
    const Ended ended = recordHeardThenSignal(recorded.path().string(), 3000ms, {SIGKILL});
    ASSERT_FALSE(ended.id.empty());
    test::TempFolder place{"orvane-full-page"};
    SmallFileSystem small(place / "disk", "size=4m");
    if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs privileges this run lacks";
    const fs::path root = place / "disk" / "library";
    fs::create_directories(root);
    fs::copy(recorded / ended.id, root / ended.id);
    const std::size_t lines = LiveTranscriptLines::merged({}, fileText(root / ended.id / "transcript.lines")).size();
    ASSERT_GT(lines, 0u);
    {
        std::ofstream filler(place / "disk" / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    const std::string waits =
        JSValue(
            JSValue::Array{JSValue(std::string(RecordingRecovery::waitingNote(RecordingRecovery::Waiting::fullDisk)))})
            .compact();
    EndToEnd run(kStreamedTone);
    ASSERT_TRUE(run.hello);
    for (int look = 1; look <= 2; ++look) {
        SCOPED_TRACE("a full disk, look " + std::to_string(look));
        const Page page = pageOf(run, root.string(), ended.id);
        EXPECT_EQ(page.status, "interrupted");
        EXPECT_EQ(page.notes.substr(0, waits.size() - 1), waits.substr(0, waits.size() - 1)) << page.notes;
        EXPECT_GT(page.turns, 0u);
        EXPECT_EQ(page.played,
                  "refused: This recovered recording can be played once Orvane has saved it. It cannot "
                  "be saved yet because its disk is full.");
        EXPECT_EQ(text(JSValue::parse(fileText(root / ended.id / "manifest.json")), "status"), "recording");
    }
    fs::remove(place / "disk" / "filler");
    for (int look = 1; look <= 2; ++look) {
        SCOPED_TRACE("space again, look " + std::to_string(look));
        const Page page = pageOf(run, root.string(), ended.id);
        EXPECT_EQ(page.status, "interrupted");
        EXPECT_EQ(page.notes.find("Orvane cannot save"), std::string::npos) << page.notes;
        EXPECT_GT(page.turns, 0u);
        EXPECT_EQ(page.played.find("refused"), std::string::npos) << page.played;
    }
    EXPECT_EQ(text(JSValue::parse(fileText(root / ended.id / "manifest.json")), "status"), "interrupted");
    run.finish();
}

// A recording started through the gateway into `root`, the microphone's
// question answered as the shell does, and run until the renderer was shown
// the speech double's last line; its meeting id.
std::string hostedRecording(EndToEnd& run, const std::string& root) {
    run.result("recording.session.open", sessionOpen(root));
    const int id = ++run.ids;
    run.core->request(JSONValue(id), "ui.recording.startHosted",
                      JSONValue::parse(R"({"request":{"title":"Weekly sync","captureMode":"all-system",)"
                                       R"("transcription":{"locale":"en-US"}}})"));
    std::string meetingId;
    // The start's answer and the update showing the line come in either order.
    bool lineShown = false;
    bool shown = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         !shown && std::chrono::steady_clock::now() < deadline;) {
        const JSValue frame = run.frame(60s);
        if (const JSValue* answered = frame["id"]) {
            if (answered->number() != id) continue;
            const JSValue* session = frame["result"];
            EXPECT_NE(session, nullptr) << frame.compact();
            if (!session) return {};
            meetingId = text(*session, "id");
            shown = lineShown;
            continue;
        }
        if (text(frame, "method") == "recording.session.request") {
            const JSValue& question = *frame["params"];
            EXPECT_EQ(text(question, "method"), "microphone");
            run.core->request(
                JSONValue(++run.ids), "recording.session.respond",
                JSONValue::parse(R"({"requestId":")" + text(question, "requestId") + R"(","result":{"asked":false}})"));
            continue;
        }
        lineShown = lineShown || (text(frame, "method") == "ui.recording.hostedUpdate" &&
                                  frame.compact().find("Hello from the call") != std::string::npos);
        shown = lineShown && !meetingId.empty();
    }
    EXPECT_TRUE(shown) << "the renderer was not shown the last line within a minute";
    return shown ? meetingId : std::string();
}

// The stop through the gateway: its error's message, or "stopped".
std::string hostedStop(EndToEnd& run) {
    const JSValue stopped = run.call("ui.recording.stopHosted");
    if (const JSValue* message = at(stopped, {"error", "message"}))
        return message->string() ? *message->string() : message->compact();
    return stopped["result"] ? "stopped" : stopped.compact();
}

// Whether both tracks are whole under their final names, none left partial:
// a WAV whose header tells its size and a WebM that decodes.
std::string sealedTracks(const fs::path& meeting) {
    std::string wrong;
    for (const char* name : {"microphone.webm.partial", "system-audio.wav.partial"})
        if (fs::exists(meeting / name)) wrong += std::string(name) + " left; ";
    const std::string wav = fileText(meeting / "system-audio.wav");
    if (wav.size() <= 44 || littleEndian32(wav, 4) != std::int64_t(wav.size()) - 8 ||
        littleEndian32(wav, 40) != std::int64_t(wav.size()) - 44)
        wrong += "system-audio.wav not whole (" + std::to_string(wav.size()) + " bytes); ";
    if (webmEndMs(meeting / "microphone.webm") < 0) wrong += "microphone.webm does not decode; ";
    return wrong;
}

// The manifest's status on disk.
std::string statusOnDisk(const fs::path& meeting) {
    return text(JSValue::parse(fileText(meeting / "manifest.json")), "status");
}

// A stop whose every write of the manifest the disk refuses, the tracks and
// the transcript saved: the stop says it could not save it all, and the page
// shows it as it will be saved, "completed" with every line and why it waits,
// each time the renderer looks, while the manifest on disk still says
// "recording"; once the disk takes writes again the next core saves it as
// completed at its first look.
TEST(RecordingRecoveryExecutable, AStopRefusedOnlyItsManifestListsCompletedAndSaysWhyItWaits) {
    struct Refusal {
        int error;
        RecordingRecovery::Waiting waiting;
        const char* played;
    };
    for (const Refusal& refusal :
         {Refusal{ENOSPC, RecordingRecovery::Waiting::fullDisk,
                  "refused: This recovered recording can be played once Orvane has saved it. It cannot be saved yet "
                  "because its disk is full."},
          Refusal{EIO, RecordingRecovery::Waiting::diskFault,
                  "refused: This recovered recording can be played once Orvane has saved it. It cannot be saved yet "
                  "because its disk reported an error."}}) {
        SCOPED_TRACE(refusal.error == ENOSPC ? "ENOSPC" : "EIO");
        // The start writes the manifest in these calls; every later one is refused.
        constexpr int startWrites = 4;
        test::TempFolder place{"orvane-refused-manifest"};
        const fs::path root = place / std::to_string(startWrites + 1) / "library";
        fs::create_directories(root);
        test::TempFolder logs{"orvane-refused-manifest-log"};
        const fs::path log = logs / "writes";
        EndToEnd run(kStreamedTone, [&](EndToEnd& core) {
            core.environment = {{"LD_PRELOAD", test::builtPath(ORVANE_WRITE_FAULTS_LIBRARY)},
                                {"ORVANE_WRITES_UNDER", (place / "*" / "library").string()},
                                {"ORVANE_WRITES_NAMED", "manifest.json"},
                                {"ORVANE_WRITES_ERRNO", std::to_string(refusal.error)},
                                {"ORVANE_WRITES_TIMES", "1000000"},
                                {"ORVANE_WRITES_LOG", log.string()}};
        });
        ASSERT_TRUE(run.hello);
        const std::string id = hostedRecording(run, root.string());
        ASSERT_FALSE(id.empty());
        std::istringstream started(fileText(log));
        std::vector<std::string> writes;
        for (std::string line; std::getline(started, line);) writes.push_back(line);
        ASSERT_EQ(writes.size(), std::size_t(startWrites))
            << "the start wrote its manifest in other calls: " << fileText(log);
        EXPECT_EQ(hostedStop(run), "The recording could not be saved completely. Partial audio has been kept.");
        const fs::path meeting = root / id;
        EXPECT_EQ(statusOnDisk(meeting), "recording");
        EXPECT_EQ(sealedTracks(meeting), "");
        EXPECT_EQ(text(JSValue::parse(fileText(meeting / "transcript.json")), "status"), "completed");

        const std::string waits =
            JSValue(JSValue::Array{JSValue(std::string(RecordingRecovery::waitingNote(refusal.waiting)))}).compact();
        for (int look = 1; look <= 2; ++look) {
            SCOPED_TRACE("the disk refusing, look " + std::to_string(look));
            const Page page = pageOf(run, root.string(), id);
            EXPECT_EQ(page.status, "completed");
            EXPECT_EQ(page.transcript, "completed");
            EXPECT_EQ(page.notes.substr(0, waits.size() - 1), waits.substr(0, waits.size() - 1)) << page.notes;
            EXPECT_NE(page.lines.find("Good morning"), std::string::npos) << page.lines;
            EXPECT_NE(page.lines.find("Hello from the call"), std::string::npos) << page.lines;
            EXPECT_EQ(page.played, refusal.played);
            EXPECT_EQ(statusOnDisk(meeting), "recording");
            EXPECT_EQ(sealedTracks(meeting), "");
        }
        run.result("recording.session.close");
        run.finish();

        EndToEnd fresh(kStreamedTone);
        ASSERT_TRUE(fresh.hello);
        for (int look = 1; look <= 2; ++look) {
            SCOPED_TRACE("the disk taking writes, look " + std::to_string(look));
            const Page page = pageOf(fresh, root.string(), id);
            EXPECT_EQ(page.status, "completed");
            EXPECT_EQ(page.transcript, "completed");
            EXPECT_EQ(page.notes.find("Orvane cannot save"), std::string::npos) << page.notes;
            EXPECT_NE(page.lines.find("Good morning"), std::string::npos) << page.lines;
            EXPECT_NE(page.lines.find("Hello from the call"), std::string::npos) << page.lines;
            // The microphone's start within the recording is in the stop's manifest alone.
            EXPECT_EQ(page.played,
                      "microphone system-audio [\"Microphone timing was not saved. Its alignment with the transcript "
                      "is approximate.\"]");
            EXPECT_EQ(statusOnDisk(meeting), "completed");
        }
        const JSValue manifest = JSValue::parse(fileText(meeting / "manifest.json"));
        for (const JSValue& track : elements(manifest, {"tracks"})) {
            EXPECT_FALSE(text(track, "file").ends_with(".partial")) << track.compact();
            EXPECT_EQ(numberAt(track, {"bytes"}), std::optional(double(fs::file_size(meeting / text(track, "file")))));
        }
        EXPECT_EQ(sealedTracks(meeting), "");
        fresh.finish();
    }
}

// A stop on a disk that filled while nothing was written: the tracks are
// sealed, but the transcript's last save and every manifest are refused.
// The stop says the same as where only the manifest was refused, and the page
// tells them apart: "interrupted" with the lines saved until then and why it
// waits, each time the renderer looks; once there is space it is saved so.
TEST(RecordingRecoveryExecutable, AStopOnAFullDiskListsInterruptedWithWhatWasKeptAndSaysWhyItWaits) {
    test::TempFolder place{"orvane-full-stop"};
    SmallFileSystem small(place / "disk", "size=4m");
    if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs privileges this run lacks";
    const fs::path root = place / "disk" / "library";
    fs::create_directories(root);
    // Two seconds of computer audio at once, and no microphone audio: once
    // the line heard is saved, nothing is written until the stop.
    constexpr std::int64_t frames = 96'000;
    EndToEnd run(R"([{"started": {}}, {"audio": {"frames": 48000}}, {"audio": {"frames": 48000}},)"
                 R"( {"awaitStop": {}}, {"stopped": {}}])",
                 [](EndToEnd& core) { std::ofstream(core.fixture / "microphone-hold").close(); });
    ASSERT_TRUE(run.hello);
    const std::string id = hostedRecording(run, root.string());
    ASSERT_FALSE(id.empty());
    const fs::path meeting = root / id;
    const auto written = [&] {
        std::error_code error;
        const auto wav = fs::file_size(meeting / "system-audio.wav.partial", error);
        return !error && wav == std::uintmax_t(44 + frames * 4) &&
               finalLines(meeting / "transcript.json").count("Hello from the call") == 1;
    };
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !written() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    if (!written()) {
        std::string names;
        for (const auto& entry : fs::directory_iterator(meeting))
            names += entry.path().filename().string() + " " +
                     (entry.is_regular_file() ? std::to_string(entry.file_size()) : std::string("-")) + "; ";
        FAIL() << "the audio and the lines were not on disk within a minute: " << names
               << fileText(meeting / "transcript.json");
    }
    const std::set<std::string> finals = finalLines(meeting / "transcript.json");
    {
        std::ofstream filler(place / "disk" / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    EXPECT_EQ(hostedStop(run), "The recording could not be saved completely. Partial audio has been kept.");
    EXPECT_EQ(statusOnDisk(meeting), "recording");
    EXPECT_EQ(text(JSValue::parse(fileText(meeting / "transcript.json")), "status"), "recording");
    const std::string wav = fileText(meeting / "system-audio.wav");
    EXPECT_EQ(wav.size(), std::size_t(44 + frames * 4));
    EXPECT_EQ(littleEndian32(wav, 40), frames * 4) << "the sealed track's header";
    EXPECT_TRUE(fs::exists(meeting / "microphone.webm"));

    const std::string waits =
        JSValue(
            JSValue::Array{JSValue(std::string(RecordingRecovery::waitingNote(RecordingRecovery::Waiting::fullDisk)))})
            .compact();
    const auto shownLines = [&](const Page& page) {
        for (const std::string& line : finals) EXPECT_NE(page.lines.find(line), std::string::npos) << page.lines;
    };
    for (int look = 1; look <= 2; ++look) {
        SCOPED_TRACE("a full disk, look " + std::to_string(look));
        const Page page = pageOf(run, root.string(), id);
        EXPECT_EQ(page.status, "interrupted");
        EXPECT_EQ(page.transcript, "incomplete");
        EXPECT_EQ(page.notes.substr(0, waits.size() - 1), waits.substr(0, waits.size() - 1)) << page.notes;
        shownLines(page);
        EXPECT_EQ(page.played,
                  "refused: This recovered recording can be played once Orvane has saved it. It cannot be saved yet "
                  "because its disk is full.");
        EXPECT_EQ(statusOnDisk(meeting), "recording");
    }
    fs::remove(place / "disk" / "filler");
    for (int look = 1; look <= 2; ++look) {
        SCOPED_TRACE("space again, look " + std::to_string(look));
        const Page page = pageOf(run, root.string(), id);
        EXPECT_EQ(page.status, "interrupted");
        EXPECT_EQ(page.transcript, "incomplete");
        EXPECT_EQ(page.notes.find("Orvane cannot save"), std::string::npos) << page.notes;
        shownLines(page);
        EXPECT_EQ(page.played.find("refused"), std::string::npos) << page.played;
    }
    EXPECT_EQ(statusOnDisk(meeting), "interrupted");
    EXPECT_EQ(fileText(meeting / "system-audio.wav"), wav);
    run.result("recording.session.close");
    run.finish();
}

// One damaged track no longer hides the meeting: it is settled interrupted
// with its lines and the audio that reads, the damaged bytes kept and not
// played, the read and the page naming the audio lost, or that the lines were
// rebuilt; and it imports as it reads, without what the recovery kept aside.
// A folder with no track to keep keeps its lines, which playback refuses and
// the import moves.
TEST(RecordingRecoveryExecutable, ADamagedTrackLeavesTheRestOfTheMeetingReadablePlayableAndPortable) {
    test::TempFolder recorded{"orvane-recovery-library"};
    const Ended ended = recordHeardThenSignal(recorded.path().string(), 3000ms, {SIGKILL});
    ASSERT_FALSE(ended.id.empty());
    const std::string wave = "system-audio.wav.partial";
    const std::string webm = "microphone.webm.partial";
    const auto cutTo = [](const std::string& name, std::uintmax_t size) {
        return [name, size](const fs::path& meeting) { fs::resize_file(meeting / name, size); };
    };
    const auto noise = [](const std::string& name) {
        return [name](const fs::path& meeting) {
            std::mt19937 random(11);
            std::string bytes(50'000, '\0');
            for (char& byte : bytes) byte = static_cast<char>(random());
            std::ofstream(meeting / name, std::ios::binary | std::ios::trunc) << bytes;
        };
    };
    const std::string lostComputer = "The computer audio could not be recovered";
    const std::string lostMicrophone = "The microphone audio could not be recovered";
    const std::string rebuilt(RecordingRecovery::rebuiltTranscriptNote);
    const std::string tornText = R"({"schemaVersion": 1, "segments": [)";
    const std::string failed = "Transcription stopped because the speech service failed.";
    const std::string keptName(RecordingRecovery::unreadableTranscriptName);
    test::TempFolder elsewhere{"orvane-outside"};
    const auto torn = [&](const fs::path& meeting) { std::ofstream(meeting / "transcript.json") << tornText; };
    // What an earlier settling kept aside, under the name a torn one would take.
    const std::string earlier = "an earlier transcript kept aside";
    const auto keptBefore = [&](const fs::path& meeting) { std::ofstream(meeting / keptName) << earlier; };
    const auto noTranscript = [](const fs::path& meeting) { fs::remove(meeting / "transcript.json"); };
    // A second name for a track, as a backup by hard links leaves it.
    const auto linked = [&](const std::string& name, bool outside) {
        return [&, name, outside](const fs::path& meeting) {
            fs::create_hard_link(meeting / name, outside ? elsewhere / name : meeting / (name + ".backup"));
        };
    };
    // What a failed speech helper leaves: the transcript already incomplete, with its own message.
    const auto incomplete = [&](const fs::path& meeting) {
        JSValue transcript = JSValue::parse(fileText(meeting / "transcript.json"));
        transcript.object()->set("status", JSValue("incomplete"));
        transcript.object()->set("message", JSValue(failed));
        std::ofstream(meeting / "transcript.json", std::ios::trunc) << transcript.pretty();
    };
    const auto both = [](std::function<void(const fs::path&)> first, std::function<void(const fs::path&)> second) {
        return [first, second](const fs::path& meeting) {
            first(meeting);
            second(meeting);
        };
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::string damaged;  // the file left as it is, when one is
        std::string note;
        std::vector<std::string> played;
        // The lines shown are those of the record of final lines.
        bool fromRecord = false;
        // What else the page's notes name.
        std::string alsoNoted = {};
        // Another name beside a track in its folder is no file of a meeting the import takes.
        bool portable = true;
    };
    const std::vector<Case> cases = {
        {"computer audio of random bytes", noise(wave), wave, lostComputer, {"microphone"}},
        {"computer audio cut to nothing", cutTo(wave, 0), wave, lostComputer, {"microphone"}},
        {"computer audio cut to 44 bytes", cutTo(wave, 44), wave, lostComputer, {"microphone"}},
        {"a microphone cut to 44 bytes", cutTo(webm, 44), webm, lostMicrophone, {"system-audio"}},
        {"a microphone holding only its EBML header", cutTo(webm, 36), webm, lostMicrophone, {"system-audio"}},
        // Its lines are all that is left: settled with no track, which
        // playback and the import refuse.
        {"both tracks damaged",
         [&](const fs::path& meeting) {
             noise(wave)(meeting);
             cutTo(webm, 0)(meeting);
         },
         "",
         lostMicrophone,
         {}},
        // Rebuilt from the record of final lines; a torn one kept beside it.
        {"a torn transcript beside good tracks", torn, "", rebuilt, {"microphone", "system-audio"}, true},
        {"a torn transcript beside one kept aside before",
         both(keptBefore, torn),
         "",
         rebuilt,
         {"microphone", "system-audio"},
         true},
        {"no transcript beside good tracks", noTranscript, "", rebuilt, {"microphone", "system-audio"}, true},
        {"no transcript and both tracks damaged",
         both(noTranscript, both(noise(wave), cutTo(webm, 0))),
         "",
         rebuilt,
         {},
         true},
        // A track with another name is left out uncut, its names as they were.
        {"computer audio with a second name outside the library",
         linked(wave, true),
         wave,
         lostComputer,
         {"microphone"}},
        {"a microphone with a second name in its folder",
         linked(webm, false),
         webm,
         lostMicrophone,
         {"system-audio"},
         false,
         "",
         false},
        {"both tracks with second names outside the library",
         both(linked(wave, true), linked(webm, true)),
         "",
         lostMicrophone,
         {}},
        // An incomplete transcript keeps its message and names the audio lost.
        {"an incomplete transcript and the computer audio missing",
         both(incomplete, [&](const fs::path& meeting) { fs::remove(meeting / wave); }),
         "",
         failed,
         {"microphone"},
         false,
         std::string(RecordingRecovery::missingComputerNote)},
    };
    EndToEnd run(kStreamedTone);
    ASSERT_TRUE(run.hello);
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        test::TempFolder keep{"orvane-damaged-library"};
        const std::string root = keep.path().string();
        const fs::path meeting = keep / ended.id;
        fs::copy(recorded / ended.id, meeting);
        for (const auto& entry : fs::directory_iterator(elsewhere.path())) fs::remove(entry.path());
        const std::size_t lines = elements(JSValue::parse(fileText(meeting / "transcript.json")), {"segments"}).size();
        const std::size_t recordLines =
            fs::exists(meeting / "transcript.lines")
                ? LiveTranscriptLines::merged({}, fileText(meeting / "transcript.lines")).size()
                : 0;
        testCase.damage(meeting);
        const std::string damagedBytes = testCase.damaged.empty() ? "" : fileText(meeting / testCase.damaged);
        std::map<fs::path, std::string> outsideBefore;
        for (const auto& entry : fs::directory_iterator(elsewhere.path()))
            outsideBefore[entry.path()] = fileText(entry.path());
        const Shown home = shownBy(run, root, ended.id);
        EXPECT_NE(home.note.find(testCase.note), std::string::npos) << home.note;
        EXPECT_EQ(home.played, testCase.played) << home.warnings;
        EXPECT_EQ(home.status, "interrupted");
        // The page names the audio lost beside the lines it shows.
        const Page page = pageOf(run, root, ended.id);
        if (testCase.note.find("could not be recovered") != std::string::npos) {
            EXPECT_NE(page.notes.find(testCase.note), std::string::npos) << page.notes;
            EXPECT_EQ(page.turns > 0, lines > 0);
        }
        if (!testCase.alsoNoted.empty()) {
            EXPECT_NE(page.notes.find(testCase.alsoNoted), std::string::npos) << page.notes;
            EXPECT_GT(page.turns, 0u);
        }
        if (testCase.fromRecord) {
            // The lines shown during the recording, each once; the torn transcript kept as it was.
            ASSERT_GT(recordLines, 0u);
            if (home.segments == "none") {
                ADD_FAILURE() << "no lines read: " << home.note;
                continue;
            }
            EXPECT_EQ(JSValue::parse(home.segments).array()->size(), recordLines) << home.segments;
            EXPECT_GT(page.turns, 0u);
            EXPECT_NE(page.notes.find(rebuilt), std::string::npos) << page.notes;
            EXPECT_FALSE(fs::exists(meeting / "transcript.lines"));
            const bool tornKept = std::string_view(testCase.name).starts_with("a torn");
            const bool earlierKept = std::string_view(testCase.name).ends_with("kept aside before");
            std::vector<std::string> keptAside;
            for (const auto& entry : fs::directory_iterator(meeting)) {
                if (!recoveryLeftovers({entry.path().filename().string()}).empty())
                    keptAside.push_back(fileText(entry.path()));
            }
            EXPECT_EQ(std::count(keptAside.begin(), keptAside.end(), tornText), tornKept ? 1 : 0);
            EXPECT_EQ(keptAside.size(), (tornKept ? 1u : 0u) + (earlierKept ? 1u : 0u));
            if (earlierKept) {
                EXPECT_EQ(fileText(meeting / keptName), earlier);
            } else if (tornKept) {
                EXPECT_EQ(fileText(meeting / keptName), tornText);
            }
        }
        // Every other name of a track keeps its bytes and its link.
        for (const auto& [outside, bytes] : outsideBefore) {
            const fs::path inside = meeting / outside.filename();
            EXPECT_EQ(fileText(outside), bytes) << outside;
            EXPECT_EQ(fs::hard_link_count(outside), 2u) << outside;
            EXPECT_TRUE(fs::equivalent(outside, inside)) << outside;
        }
        if (testCase.played.empty()) {
            EXPECT_EQ(page.played, "refused: " + std::string(notPlayable)) << page.played;
            // It moves with its lines, and reads there as here.
            std::vector<std::string> copied;
            const Shown there = shownAfterImport(run, root, ended.id, &copied);
            EXPECT_EQ(there.status, home.status);
            EXPECT_EQ(there.segments, home.segments);
            EXPECT_EQ(there.note, home.note);
            EXPECT_TRUE(there.played.empty());
            EXPECT_EQ(recoveryLeftovers(copied), "");
            continue;
        }
        if (!testCase.damaged.empty()) {
            EXPECT_EQ(fileText(meeting / testCase.damaged), damagedBytes);
            EXPECT_EQ(JSValue::parse(home.segments).array()->size(), lines);
            EXPECT_NE(home.warnings.find("audio is missing, empty, damaged, or changed."), std::string::npos)
                << home.warnings;
        }
        // A transcript that cannot be read is refused by the import, as in any folder.
        if (home.segments != "none" && testCase.portable) {
            std::vector<std::string> copied;
            EXPECT_EQ(shownAfterImport(run, root, ended.id, &copied), home);
            EXPECT_EQ(recoveryLeftovers(copied), "");
        }
    }
    run.finish();
}

// A track missing, or a folder, a FIFO or a link at its name, no longer
// hides the meeting: the real core settles it interrupted without opening or
// following what is there, reads its lines with a note of the audio lost,
// plays the other track and imports as it reads; with no track left the
// lines still read and import, and playback refuses it. Nothing hangs.
TEST(RecordingRecoveryExecutable, ATrackMissingOrNotAFileLeavesTheMeetingReadableWithTheRestPlayableAndPortable) {
    test::TempFolder recorded{"orvane-recovery-library"};
    const Ended ended = recordHeardThenSignal(recorded.path().string(), 3000ms, {SIGKILL});
    ASSERT_FALSE(ended.id.empty());
    const std::size_t lines =
        elements(JSValue::parse(fileText(recorded / ended.id / "transcript.json")), {"segments"}).size();
    ASSERT_GT(lines, 0u);
    const std::string wave = "system-audio.wav.partial";
    const std::string webm = "microphone.webm.partial";
    test::TempFolder elsewhere{"orvane-outside"};
    const fs::path outside = elsewhere / "outside.wav";
    std::ofstream(outside) << "not a track";
    enum class Put { nothing, folder, fifo, zeroLink, outsideLink, garbage, empty };
    const auto put = [&](const fs::path& at, Put what) {
        fs::remove(at);
        if (what == Put::folder) fs::create_directory(at);
        if (what == Put::fifo) {
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        }
        if (what == Put::zeroLink) fs::create_symlink("/dev/zero", at);
        if (what == Put::outsideLink) fs::create_symlink(outside, at);
        if (what == Put::garbage) std::ofstream(at, std::ios::binary) << std::string(5000, '\x5A');
        if (what == Put::empty) std::ofstream(at, std::ios::binary).flush();
    };
    const auto lost = [](bool computer, Put what) {
        return std::string(RecordingRecovery::lostAudioNote(computer, what == Put::nothing));
    };
    struct Case {
        std::string name;
        // What each track's name holds; none: the track as it was recorded.
        std::optional<Put> computer;
        std::optional<Put> microphone;
        std::vector<std::string> played;
    };
    std::vector<Case> cases;
    for (const auto& [what, label] :
         {std::pair(Put::nothing, "missing"), std::pair(Put::folder, "a folder"), std::pair(Put::fifo, "a FIFO"),
          std::pair(Put::zeroLink, "a link to /dev/zero"), std::pair(Put::outsideLink, "a link outside the library")}) {
        cases.push_back({std::string("computer audio ") + label, what, std::nullopt, {"microphone"}});
        cases.push_back({std::string("microphone ") + label, std::nullopt, what, {"system-audio"}});
    }
    cases.push_back({"both missing", Put::nothing, Put::nothing, {}});
    cases.push_back({"a FIFO beside a link to /dev/zero", Put::fifo, Put::zeroLink, {}});
    cases.push_back({"both garbage", Put::garbage, Put::garbage, {}});
    cases.push_back({"both of 0 bytes", Put::empty, Put::empty, {}});
    EndToEnd run(kStreamedTone);
    ASSERT_TRUE(run.hello);
    int n = 0;
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const bool both = testCase.played.empty();
        test::TempFolder keep{"orvane-left-library"};
        const std::string root = keep.path().string();
        const fs::path meeting = keep / ended.id;
        fs::copy(recorded / ended.id, meeting);
        if (testCase.computer) put(meeting / wave, *testCase.computer);
        if (testCase.microphone) put(meeting / webm, *testCase.microphone);
        const auto kinds = [&] {
            std::string seen;
            for (const std::string& name : {wave, webm})
                seen += std::to_string(static_cast<int>(fs::symlink_status(meeting / name).type())) + " ";
            return seen;
        };
        const std::string before = kinds();

        // The listing settles it; the page reads its lines and names what was lost.
        const Page page = pageOf(run, root, ended.id);
        EXPECT_EQ(page.status, "interrupted");
        EXPECT_GT(page.turns, 0u) << page.notes;
        const JSValue manifest = JSValue::parse(fileText(meeting / "manifest.json"));
        EXPECT_EQ(text(manifest, "status"), "interrupted");
        EXPECT_EQ(elements(manifest, {"tracks"}).size(), testCase.played.size());
        const bool computerLost =
            std::find(testCase.played.begin(), testCase.played.end(), "system-audio") == testCase.played.end();
        const bool microphoneLost =
            std::find(testCase.played.begin(), testCase.played.end(), "microphone") == testCase.played.end();
        if (computerLost) {
            EXPECT_NE(page.notes.find(lost(true, *testCase.computer)), std::string::npos) << page.notes;
        }
        if (microphoneLost) {
            EXPECT_NE(page.notes.find(lost(false, *testCase.microphone)), std::string::npos) << page.notes;
        }
        // What was at a lost track's name is there as it was, and what a link names too.
        EXPECT_EQ(kinds(), before);
        EXPECT_EQ(fileText(outside), "not a track");
        if (both) {
            EXPECT_EQ(page.played, "refused: " + std::string(notPlayable)) << page.played;
            const Shown home = shownBy(run, root, ended.id);
            EXPECT_NE(home.warnings.find(notStopped), std::string::npos);
            const Shown there = shownAfterImport(run, root, ended.id);
            EXPECT_EQ(there.status, home.status);
            EXPECT_EQ(there.segments, home.segments);
            EXPECT_EQ(there.note, home.note);
            EXPECT_NE(there.warnings.find(notStopped), std::string::npos);
            EXPECT_EQ(kinds(), before);
            continue;
        }
        EXPECT_TRUE(page.played.starts_with(testCase.played.front() + " ")) << page.played;
        EXPECT_NE(page.played.find("audio is missing, empty, damaged, or changed."), std::string::npos) << page.played;
        // The import takes the rest, and reads and plays there as here.
        const Shown home = shownBy(run, root, ended.id);
        EXPECT_EQ(home.played, testCase.played);
        EXPECT_EQ(shownAfterImport(run, root, ended.id), home);
        ++n;
    }
    EXPECT_EQ(n, 10);
    run.finish();
}

// The changes made in a folder (names made, moved or removed, files
// written, cut or closed), counted as they come.
class FolderChanges {
public:
    explicit FolderChanges(const fs::path& folder) : descriptor_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        constexpr std::uint32_t mask =
            IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
        watching_ = descriptor_ >= 0 && ::inotify_add_watch(descriptor_, folder.c_str(), mask) >= 0;
    }
    ~FolderChanges() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    FolderChanges(const FolderChanges&) = delete;
    FolderChanges& operator=(const FolderChanges&) = delete;
    bool watching() const { return watching_; }

    // Waits until `count` changes have come in all; false at the hang guard.
    bool reach(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + testing::generousWait;
        while (seen() < count) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{descriptor_, POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(left.count()));
        }
        return true;
    }
    // The changes that have come so far.
    std::size_t seen() {
        alignas(inotify_event) char buffer[16 * 1024];
        for (ssize_t got; (got = ::read(descriptor_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                ++count_;
            }
        }
        return count_;
    }

private:
    int descriptor_;
    bool watching_ = false;
    std::size_t count_ = 0;
};

// What a core shows of a settled folder: the listing's status, the page's
// notes and turns, the stored lines.
struct Settled {
    std::string status;
    std::string notes;
    std::string turns;
    std::string message;
    std::string segments;
    friend bool operator==(const Settled&, const Settled&) = default;
};
void PrintTo(const Settled& settled, std::ostream* out) {
    *out << settled.status << " | " << settled.notes << " | " << settled.turns << " | " << settled.message << " | "
         << settled.segments;
}

// Each settling that keeps what the transcript alone would lose, the real
// core killed with SIGKILL right after the open that settles the folder is
// sent and then after each change it makes to the folder, as many as a
// settling never killed makes. The next core ends each the same as that one:
// interrupted, every line once and in order, each sentence of the notes
// once, a torn transcript's bytes kept under their own name (or still in
// place for the next settling to move), and a track's other name outside
// the library as it was.
TEST(RecordingRecoveryExecutable, ASettlingKilledAtEachOfItsChangesEndsAsOneNeverKilled) {
    test::TempFolder recorded{"orvane-recovery-library"};
    const Ended ended = recordHeardThenSignal(recorded.path().string(), 3000ms, {SIGKILL});
    ASSERT_FALSE(ended.id.empty());
    const std::string& id = ended.id;
    const std::string wave = "system-audio.wav.partial";
    const std::string webm = "microphone.webm.partial";
    const std::string tornText = R"({"schemaVersion": 1, "segments": [{"id": "m1", "text": "Go)";
    const std::string failed = "Transcription stopped because the speech service failed.";
    const std::string keptName(RecordingRecovery::unreadableTranscriptName);
    const std::string rebuilt(RecordingRecovery::rebuiltTranscriptNote);
    const std::string interrupted(RecordingRecovery::transcriptMessage);
    struct Case {
        const char* name;
        std::function<void(const fs::path& meeting, const fs::path& outside)> damage;
        // Each said once in the transcript's message.
        std::vector<std::string> sentences;
        // Rebuilt from the record of final lines alone.
        bool rebuilt = false;
        bool torn = false;
        bool linked = false;
    };
    const std::vector<Case> cases = {
        {"a torn transcript beside both tracks",
         [&](const fs::path& meeting, const fs::path&) {
             std::ofstream(meeting / "transcript.json", std::ios::trunc) << tornText;
         },
         {interrupted, rebuilt},
         true,
         true},
        {"no transcript and no track left",
         [&](const fs::path& meeting, const fs::path&) {
             fs::remove(meeting / "transcript.json");
             std::ofstream(meeting / wave, std::ios::binary | std::ios::trunc) << std::string(5000, '\x5A');
             fs::resize_file(meeting / webm, 0);
         },
         {interrupted, rebuilt, std::string(RecordingRecovery::lostComputerNote),
          std::string(RecordingRecovery::lostMicrophoneNote)},
         true},
        {"computer audio with a second name outside the library",
         [&](const fs::path& meeting, const fs::path& outside) {
             fs::create_hard_link(meeting / wave, outside / wave);
         },
         {interrupted, std::string(RecordingRecovery::lostComputerNote)},
         false,
         false,
         true},
        {"an incomplete transcript and the computer audio removed",
         [&](const fs::path& meeting, const fs::path&) {
             JSValue transcript = JSValue::parse(fileText(meeting / "transcript.json"));
             transcript.object()->set("status", JSValue("incomplete"));
             transcript.object()->set("message", JSValue(failed));
             std::ofstream(meeting / "transcript.json", std::ios::trunc) << transcript.pretty();
             fs::remove(meeting / wave);
         },
         {failed, std::string(RecordingRecovery::missingComputerNote)}},
    };

    // The lines a settling keeps: the record's where the transcript is
    // rebuilt, else the transcript's with the record's merged by id.
    JSValue::Array recordLines;
    JSValue::Array mergedLines;
    {
        const fs::path meeting = recorded / id;
        const JSValue::Array* segments = nullptr;
        JSValue transcript;
        if (fs::exists(meeting / "transcript.json")) {
            transcript = JSValue::parse(fileText(meeting / "transcript.json"));
            segments = at(transcript, {"segments"}) ? at(transcript, {"segments"})->array() : nullptr;
        }
        ASSERT_TRUE(fs::exists(meeting / "transcript.lines"));
        recordLines = LiveTranscriptLines::merged({}, fileText(meeting / "transcript.lines"));
        ASSERT_GT(recordLines.size(), 0u);
        mergedLines = LiveTranscriptLines::merged(segments ? *segments : JSValue::Array{},
                                                  fileText(meeting / "transcript.lines"));
    }

    EndToEnd checker(kStreamedTone);
    ASSERT_TRUE(checker.hello);
    const auto settledBy = [&](const std::string& root, FolderChanges* changes, std::size_t* made) {
        checker.result("library.session.open", R"({"root":")" + root + "\"}");
        if (changes) *made = changes->seen();
        Settled settled;
        const JSValue listed = checker.result("ui.meetings.list");
        settled.status = listed.array() && listed.array()->size() == 1 ? text((*listed.array())[0], "recordingStatus")
                                                                       : "not one entry: " + listed.compact();
        const JSValue reading = checker.result("ui.meetings.read", R"({"request":{"meetingId":")" + id + "\"}}");
        const JSValue* notes = at(reading, {"transcript", "notes"});
        settled.notes = notes ? notes->compact() : "none";
        const JSValue* turns = at(reading, {"transcript", "turns"});
        settled.turns = turns ? turns->compact() : "none";
        checker.result("library.session.close");
        const JSValue read = checker.result(
            "library.read", R"({"root":")" + root + R"(","meetingId":")" + id + R"(","source":"original"})");
        const JSValue* segments = at(read, {"detail", "transcript", "segments"});
        settled.segments = segments ? segments->compact() : "none";
        const JSValue* message = at(read, {"detail", "transcriptMessage"});
        settled.message = message && message->string() ? *message->string() : "none";
        return settled;
    };
    const auto occurrences = [](const std::string& in, const std::string& what) {
        std::size_t found = 0;
        for (auto at = in.find(what); at != std::string::npos; at = in.find(what, at + what.size())) ++found;
        return found;
    };

    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The folder as the recording left it with the case's damage, in a library of its own.
        struct Prepared {
            test::TempFolder library{"orvane-settling-killed"};
            test::TempFolder outside{"orvane-outside"};
            fs::path meeting;
            std::string outsideBytes;
        };
        const auto prepare = [&] {
            auto prepared = std::make_unique<Prepared>();
            prepared->meeting = prepared->library / id;
            fs::copy(recorded / id, prepared->meeting);
            testCase.damage(prepared->meeting, prepared->outside.path());
            if (testCase.linked) prepared->outsideBytes = fileText(prepared->outside / wave);
            return prepared;
        };
        // What stays whatever the moment of a kill: the torn bytes under one
        // of the two names, the other name of a track as it was.
        const auto expectKept = [&](const Prepared& prepared, bool settled) {
            if (testCase.torn) {
                const bool moved = fileText(prepared.meeting / keptName) == tornText;
                EXPECT_TRUE(moved || (!settled && fileText(prepared.meeting / "transcript.json") == tornText));
                if (settled) {
                    EXPECT_NE(fileText(prepared.meeting / "transcript.json"), tornText);
                }
            }
            if (testCase.linked) {
                const fs::path other = prepared.outside / wave;
                EXPECT_EQ(fileText(other), prepared.outsideBytes);
                EXPECT_EQ(fs::hard_link_count(other), 2u);
                EXPECT_TRUE(fs::equivalent(other, prepared.meeting / wave));
            }
        };

        // Never killed: how it ends and how many changes that takes.
        std::size_t changes = 0;
        Settled whole;
        {
            const auto prepared = prepare();
            FolderChanges watch(prepared->meeting);
            ASSERT_TRUE(watch.watching());
            whole = settledBy(prepared->library.path().string(), &watch, &changes);
            expectKept(*prepared, true);
        }
        EXPECT_GT(changes, 0u);
        EXPECT_EQ(whole.status, "interrupted");
        // Each sentence once in the transcript's message; the page notes
        // each track lost once, and a rebuilding.
        for (const std::string& sentence : testCase.sentences) {
            EXPECT_EQ(occurrences(whole.message, sentence), 1u) << sentence << " in " << whole.message;
            if (sentence.find("could not be recovered") != std::string::npos || sentence == rebuilt) {
                EXPECT_EQ(occurrences(whole.notes, sentence), 1u) << sentence << " in " << whole.notes;
            }
        }
        // Every line once, in order.
        const JSValue::Array& lines = testCase.rebuilt ? recordLines : mergedLines;
        const JSValue shown = JSValue::parse(whole.segments);
        ASSERT_TRUE(shown.array()) << whole.segments;
        std::vector<std::string> shownIds;
        std::vector<std::string> keptIds;
        for (const JSValue& segment : *shown.array()) shownIds.push_back(text(segment, "id"));
        for (const JSValue& segment : lines) keptIds.push_back(text(segment, "id"));
        EXPECT_EQ(shownIds, keptIds) << whole.segments;
        for (const JSValue& segment : lines)
            EXPECT_EQ(occurrences(whole.turns, text(segment, "text")), 1u)
                << text(segment, "text") << " in " << whole.turns;

        // Killed as the open goes out, and after each change the settling makes.
        for (std::size_t kill = 0; kill < changes; ++kill) {
            SCOPED_TRACE("killed after " + std::to_string(kill) + " of " + std::to_string(changes) + " changes");
            const auto prepared = prepare();
            {
                EndToEnd victim(kStreamedTone);
                ASSERT_TRUE(victim.hello);
                FolderChanges watch(prepared->meeting);
                ASSERT_TRUE(watch.watching());
                victim.core->request(JSONValue(++victim.ids), "library.session.open",
                                     JSONValue::parse(R"({"root":")" + prepared->library.path().string() + "\"}"));
                EXPECT_TRUE(watch.reach(kill)) << "the settling made fewer changes than before";
                ASSERT_EQ(::kill(victim.core->pid(), SIGKILL), 0);
                EXPECT_EQ(victim.core->wait(testing::generousWait), 128 + SIGKILL);
            }
            expectKept(*prepared, false);
            EXPECT_EQ(settledBy(prepared->library.path().string(), nullptr, nullptr), whole);
            expectKept(*prepared, true);
        }
    }
    checker.finish();
}

// One way to disturb a core at one of its writes below the meeting's folder.
struct Disturbance {
    const char* name;
    const char* kill;  // "before" or "after" the write; none: the write fails
    int error;
};
constexpr Disturbance disturbances[] = {{"killed before", "before", 0},
                                        {"killed after", "after", 0},
                                        {"EIO", nullptr, EIO},
                                        {"ENOSPC", nullptr, ENOSPC},
                                        {"EMFILE", nullptr, EMFILE}};

// The calls a shell makes to show one meeting of a library, in order.
std::vector<std::pair<std::string, std::string>> showingCalls(const std::string& root, const std::string& id) {
    const std::string meeting = R"({"request":{"meetingId":")" + id + "\"}}";
    return {{"library.session.open", R"({"root":")" + root + "\"}"},
            {"ui.meetings.list", "{}"},
            {"ui.meetings.get", meeting},
            {"ui.meetings.read", meeting},
            {"library.session.close", "{}"}};
}

// How a core went through a list of calls: its answers, how it ended, and
// the writes it made below the meeting's folder when the write faults
// library was preloaded.
struct DisturbedRun {
    int status = -1;
    std::vector<std::string> writes;
    std::vector<std::string> answers;
    std::string hang;                             // what it waited for when a hang guard ended the wait
    std::chrono::system_clock::time_point hello;  // when its hello came
};

// Sends each call once the one before it is answered, then ends the core's
// input and waits for its end. A core that dies stops the calls.
void callThrough(testing::CoreShell& core, const std::vector<std::pair<std::string, std::string>>& calls,
                 DisturbedRun& run) {
    constexpr auto guard = 90s;
    bool alive = core.frameText(guard).has_value();
    run.hello = std::chrono::system_clock::now();
    if (!alive && !core.outputFinished()) run.hang = "the hello";
    int number = 0;
    for (const auto& [method, params] : calls) {
        if (!alive) break;
        core.request(JSONValue(++number), method, JSONValue::parse(params));
        alive = false;
        while (const std::optional<std::string> frame = core.frameText(guard)) {
            const JSValue parsed = JSValue::parse(*frame);
            const JSValue* answered = parsed["id"];
            if (!answered || answered->number() != number) continue;
            run.answers.push_back(method + " " + parsed.compact());
            alive = true;
            break;
        }
        if (!alive && !core.outputFinished()) run.hang = "the answer to " + method;
    }
    core.closeInput();
    run.status = core.wait(guard);
    if (run.status == -1) {
        run.hang += " the end of the core";
        ::kill(core.pid(), SIGKILL);
    }
}

// A core with the write faults library preloaded, shown the meeting of each
// library `folder`/N in turn, N the number of the write below its meeting's
// folder that `how` disturbs (0: none); where `replacingOnly`, every
// exclusive rename of it fails with EINVAL, and where `linkRefusal` is not 0
// every link with that errno.
DisturbedRun runDisturbed(const fs::path& folder, const std::string& id, const std::vector<long>& numbers,
                          const Disturbance* how, bool replacingOnly = false, int linkRefusal = 0) {
    test::TempFolder profile{"orvane-disturbed-profile"};
    test::TempFolder logs{"orvane-disturbed-log"};
    std::map<std::string, std::string> variables{{"LD_PRELOAD", test::builtPath(ORVANE_WRITE_FAULTS_LIBRARY)},
                                                 {"ORVANE_WRITES_UNDER", (folder / "*" / id).string()},
                                                 {"ORVANE_WRITES_LOG", (logs / "writes").string()}};
    if (how && how->kill) variables["ORVANE_WRITES_KILL"] = how->kill;
    if (how && !how->kill) variables["ORVANE_WRITES_ERRNO"] = std::to_string(how->error);
    if (replacingOnly) variables["ORVANE_WRITES_NOREPLACE"] = std::to_string(EINVAL);
    if (linkRefusal != 0) variables["ORVANE_WRITES_NOLINK"] = std::to_string(linkRefusal);
    std::vector<std::pair<std::string, std::string>> calls;
    for (const long number : numbers)
        for (const auto& call : showingCalls((folder / std::to_string(number)).string(), id)) calls.push_back(call);
    DisturbedRun run;
    callThrough(
        *testing::CoreShell::process(test::SessionCore::executable(),
                                     {"--identity", "development", "--profile", profile.path().string()}, variables),
        calls, run);
    std::istringstream lines(fileText(logs / "writes"));
    for (std::string line; std::getline(lines, line);) run.writes.push_back(line);
    return run;
}

// The environment of a core on a disk that cannot rename without replacing
// (a network or FUSE file system): the write faults library preloaded, every
// rename with RENAME_NOREPLACE answered `error`. Merged into the variables of
// runDisturbed's core, it disturbs the writes on that disk.
// Where `linkRefusal` is not 0, the disk gives no second names either: every
// link is answered that errno.
std::map<std::string, std::string> noReplaceDisk(int error = EINVAL, int linkRefusal = 0) {
    std::map<std::string, std::string> disk{{"LD_PRELOAD", test::builtPath(ORVANE_WRITE_FAULTS_LIBRARY)},
                                            {"ORVANE_WRITES_NOREPLACE", std::to_string(error)}};
    if (linkRefusal != 0) disk.emplace("ORVANE_WRITES_NOLINK", std::to_string(linkRefusal));
    return disk;
}

// The answers of a core started with `variables` to showingCalls of each
// library of `roots` in turn, each the call's result ("error" and the
// answer where it failed).
std::vector<JSValue> shownOn(const std::map<std::string, std::string>& variables, const std::vector<fs::path>& roots,
                             const std::string& id, std::string& hang) {
    test::TempFolder profile{"orvane-disk-profile"};
    std::vector<std::pair<std::string, std::string>> calls;
    for (const fs::path& root : roots)
        for (const auto& call : showingCalls(root.string(), id)) calls.push_back(call);
    DisturbedRun run;
    callThrough(
        *testing::CoreShell::process(test::SessionCore::executable(),
                                     {"--identity", "development", "--profile", profile.path().string()}, variables),
        calls, run);
    hang = run.hang;
    std::vector<JSValue> results;
    for (const std::string& answer : run.answers) {
        const JSValue parsed = JSValue::parse(answer.substr(answer.find(' ') + 1));
        const JSValue* result = parsed["result"];
        results.push_back(result ? *result : JSValue::obj({{"error", JSValue(parsed.compact())}}));
    }
    return results;
}

// An entry of a folder as a user would tell it apart: its kind and what it
// holds (a file's bytes, a link's target, a folder's names).
std::string entryLook(const fs::path& path) {
    const fs::file_status status = fs::symlink_status(path);
    switch (status.type()) {
        case fs::file_type::regular:
            return "file " + fileText(path);
        case fs::file_type::symlink:
            return "link " + fs::read_symlink(path).string();
        case fs::file_type::fifo:
            return "fifo";
        case fs::file_type::directory: {
            std::set<std::string> names;
            for (const auto& entry : fs::directory_iterator(path)) names.insert(entry.path().filename().string());
            std::string look = "folder";
            for (const std::string& name : names) look += " " + name;
            return look;
        }
        default:
            return "other";
    }
}

// The names of a folder with their kinds, in order.
std::string folderNames(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string look = entryLook(entry.path());
        names.insert(entry.path().filename().string() + ":" + look.substr(0, look.find(' ')));
    }
    std::string listed;
    for (const std::string& name : names) listed += name + " ";
    return listed;
}

// What a core shows of a meeting and what its folder then holds.
struct Seen {
    std::string status;
    std::string detail;
    std::string notes;
    std::string turns;
    std::string names;
};
// What `seen` shows otherwise than `wanted`, one line a member; the names in
// the folder too unless `shownOnly`.
std::string differences(const Seen& seen, const Seen& wanted, bool shownOnly = false) {
    std::string found;
    const auto compare = [&](const char* member, const std::string& got, const std::string& want) {
        if (got != want) found += std::string(member) + ": " + got + "\n  instead of: " + want + "\n";
    };
    compare("status", seen.status, wanted.status);
    if (!shownOnly) compare("names", seen.names, wanted.names);
    compare("notes", seen.notes, wanted.notes);
    compare("turns", seen.turns, wanted.turns);
    compare("detail", seen.detail, wanted.detail);
    return found;
}

Seen seenBy(EndToEnd& core, const fs::path& root, const std::string& id) {
    Seen shown;
    std::vector<JSValue> answers;
    for (const auto& [method, params] : showingCalls(root.string(), id)) answers.push_back(core.result(method, params));
    const JSValue::Array* listed = answers[1].array();
    shown.status = listed && listed->size() == 1
                       ? text((*listed)[0], "recordingStatus") + " " + text((*listed)[0], "transcriptStatus")
                       : "not one entry: " + answers[1].compact();
    shown.detail = answers[2].compact();
    const JSValue* notes = at(answers[3], {"transcript", "notes"});
    shown.notes = notes ? notes->compact() : "none";
    const JSValue* turns = at(answers[3], {"transcript", "turns"});
    shown.turns = turns ? turns->compact() : "none";
    shown.names = folderNames(root / id);
    return shown;
}

// A sentence said twice in `said` (sentences end with ". "), or nothing.
std::string repeatedSentence(const std::string& said) {
    std::set<std::string> sentences;
    for (std::size_t begin = 0; begin < said.size();) {
        const std::size_t end = std::min(said.find(". ", begin), said.size());
        const std::string sentence = said.substr(begin, end - begin);
        if (!sentence.empty() && !sentences.insert(sentence).second) return sentence;
        begin = end + 2;
    }
    return "";
}

std::size_t occurrences(const std::string& in, const std::string& what) {
    std::size_t found = 0;
    for (auto at = in.find(what); at != std::string::npos; at = in.find(what, at + what.size())) ++found;
    return found;
}

// A settling of the recorded folder: the damage done to a copy of it (the
// meeting's folder, and a sibling folder outside the library) and what the
// settling must keep.
using Damage = std::function<void(const fs::path& meeting, const fs::path& outside)>;
struct Settling {
    std::string name;
    Damage damage;
    // The lines shown are the record's alone: the transcript in place is not the meeting's.
    bool fromRecord = false;
    // Names whose entries must stay in the folder as they were, under some name.
    std::vector<std::string> kept = {};
    // Said once in the transcript's message.
    std::vector<std::string> sentences = {};
    // Disturbed at each of its writes; else at a few.
    bool everyWrite = false;
    // A track's second name outside the library.
    bool linked = false;
    // On a disk that renames only by replacing: every exclusive rename fails with EINVAL.
    bool replacingOnly = false;
    // On such a disk that gives no second names either: every link fails with this errno.
    int linkRefusal = 0;
};

const std::string waveTrack = "system-audio.wav.partial";
const std::string webmTrack = "microphone.webm.partial";
const std::string tornTranscript = R"({"schemaVersion": 1, "segments": [{"id": "m1", "text": "Go)";
const std::string failedSpeech = "Transcription stopped because the speech service failed.";

// Cut-short folders of each kind a settling meets: a transcript torn,
// missing, empty beside the record, refused by the library's check or no
// file at all; a name aside taken; a manifest member it cannot take, a
// start missing or no date; a record whose last line lost its line feed;
// tracks lost or with a second name outside the library; a transcript to keep
// aside on a disk that renames only by replacing.
std::vector<Settling> hostileSettlings() {
    const std::string& wave = waveTrack;
    const std::string& webm = webmTrack;
    const std::string& tornText = tornTranscript;
    const std::string failed = failedSpeech;
    const std::string rebuilt(RecordingRecovery::rebuiltTranscriptNote);
    const std::string keptName(RecordingRecovery::unreadableTranscriptName);
    const auto editJSON = [](const std::string& name, std::function<void(JSObject&)> edit) {
        return [name, edit](const fs::path& meeting) {
            JSValue document = JSValue::parse(fileText(meeting / name));
            ASSERT_TRUE(document.object()) << name;
            edit(*document.object());
            std::ofstream(meeting / name, std::ios::trunc) << document.pretty();
        };
    };
    const auto transcriptWith = [=](std::optional<JSValue> status, std::optional<JSValue> segments) {
        return editJSON("transcript.json", [status, segments](JSObject& transcript) {
            transcript.set("status", status);
            if (segments) transcript.set("segments", segments);
        });
    };
    const auto eachTrack = [=](const std::string& source, std::function<void(JSObject&)> edit) {
        return editJSON("manifest.json", [source, edit](JSObject& manifest) {
            JSValue* tracks = manifest.get("tracks");
            ASSERT_TRUE(tracks && tracks->array());
            int edited = 0;
            for (JSValue& track : *tracks->array()) {
                if (!track.object() || text(track, "source") != source) continue;
                edit(*track.object());
                ++edited;
            }
            EXPECT_EQ(edited, 1) << source;
        });
    };
    const auto torn = [=](const fs::path& meeting) {
        std::ofstream(meeting / "transcript.json", std::ios::trunc) << tornText;
    };
    const auto noTracks = [=](const fs::path& meeting) {
        std::ofstream(meeting / wave, std::ios::binary | std::ios::trunc) << std::string(5000, '\x5A');
        fs::resize_file(meeting / webm, 0);
    };
    // What stands at a name: a file, a folder, a link out of the library, a FIFO.
    enum class Put { file, folder, link, fifo };
    const auto put = [](Put what, const std::string& name) {
        return [what, name](const fs::path& meeting, const fs::path& outside) {
            const fs::path at = meeting / name;
            fs::remove(at);
            switch (what) {
                case Put::file:
                    std::ofstream(at) << "kept by the user";
                    break;
                case Put::folder:
                    fs::create_directory(at);
                    std::ofstream(at / "inside") << "kept inside";
                    break;
                case Put::link:
                    std::ofstream(outside / "target.json") << R"({"schemaVersion": 1, "segments": []})";
                    fs::create_symlink(outside / "target.json", at);
                    break;
                case Put::fifo:
                    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                    break;
            }
        };
    };
    const auto all = [](std::vector<Damage> damages) {
        return [damages](const fs::path& meeting, const fs::path& outside) {
            for (const Damage& damage : damages) damage(meeting, outside);
        };
    };
    const auto inMeeting = [](std::function<void(const fs::path&)> damage) {
        return [damage](const fs::path& meeting, const fs::path&) { damage(meeting); };
    };

    const auto put4 = {std::pair(Put::file, "a file"), std::pair(Put::folder, "a folder"),
                       std::pair(Put::link, "a link out of the library"), std::pair(Put::fifo, "a FIFO")};
    std::vector<Settling> settlings = {
        {"a torn transcript beside both tracks", inMeeting(torn), true, {"transcript.json"}, {rebuilt}, true},
        {"no transcript and no track left",
         all({inMeeting([](const fs::path& meeting) { fs::remove(meeting / "transcript.json"); }),
              inMeeting(noTracks)}),
         true,
         {},
         {rebuilt},
         true},
        {"computer audio with a second name outside the library",
         [=](const fs::path& meeting, const fs::path& outside) {
             fs::create_hard_link(meeting / wave, outside / wave);
         },
         false,
         {},
         {},
         true,
         true},
        {"an incomplete transcript and the computer audio removed",
         inMeeting([=](const fs::path& meeting) {
             editJSON("transcript.json", [=](JSObject& transcript) {
                 transcript.set("status", JSValue("incomplete"));
                 transcript.set("message", JSValue(failed));
             })(meeting);
             fs::remove(meeting / wave);
         }),
         false,
         {},
         {failed},
         true},
        {"a transcript with no status and no lines", inMeeting(transcriptWith(std::nullopt, JSValue(JSValue::Array{}))),
         true},
        {"a paused transcript with no lines", inMeeting(transcriptWith(JSValue("paused"), JSValue(JSValue::Array{}))),
         true},
        {"a completed transcript with no lines",
         inMeeting(transcriptWith(JSValue("completed"), JSValue(JSValue::Array{}))), true},
        {"a transcript whose lines are not lines",
         inMeeting(transcriptWith(JSValue("recording"), JSValue::parse(R"([1, "x", null, [], {"id": 5}])"))),
         true,
         {"transcript.json"}},
        {"a transcript line that ends before it starts",
         inMeeting(editJSON("transcript.json",
                            [](JSObject& transcript) {
                                JSValue* segments = transcript.get("segments");
                                ASSERT_TRUE(segments && segments->array() && !segments->array()->empty());
                                JSObject& first = *segments->array()->front().object();
                                first.set("startMs", JSValue(5000));
                                first.set("endMs", JSValue(100));
                            })),
         true,
         {"transcript.json"}},
        {"a computer track starting before the meeting",
         inMeeting(eachTrack("system-audio", [](JSObject& track) { track.set("startOffsetMs", JSValue(-5)); })),
         false,
         {wave}},
        {"a computer track starting 1e308 ms in",
         inMeeting(eachTrack("system-audio", [](JSObject& track) { track.set("startOffsetMs", JSValue(1e308)); })),
         false,
         {wave}},
        {"a computer track of 0 samples a second",
         inMeeting(eachTrack("system-audio",
                             [](JSObject& track) {
                                 JSValue* format = track.get("pcmFormat");
                                 ASSERT_TRUE(format && format->object()) << "no pcmFormat";
                                 format->object()->set("sampleRate", JSValue(0));
                             })),
         false,
         {wave}},
        {"a meeting started on 9999-12-31",
         inMeeting(
             editJSON("manifest.json",
                      [](JSObject& manifest) { manifest.set("startedAt", JSValue("9999-12-31T23:59:59.999Z")); }))},
    };
    for (const auto& [what, label] : put4) {
        settlings.push_back({"a torn transcript beside " + std::string(label) + " at " + keptName,
                             all({inMeeting(torn), put(what, keptName)}),
                             true,
                             {"transcript.json", keptName},
                             {rebuilt},
                             what == Put::file});
        settlings.push_back({std::string(label) + " at transcript.json",
                             put(what, "transcript.json"),
                             true,
                             {"transcript.json"},
                             {rebuilt}});
    }
    settlings.push_back({"a torn transcript beside a file at " + keptName + " and no track left",
                         all({inMeeting(torn), put(Put::file, keptName), inMeeting(noTracks)}),
                         true,
                         {"transcript.json", keptName},
                         {rebuilt}});
    settlings.push_back({"a FIFO at transcript.json and no track left",
                         all({put(Put::fifo, "transcript.json"), inMeeting(noTracks)}),
                         true,
                         {"transcript.json"},
                         {rebuilt}});
    settlings.push_back({"a folder at transcript.json and no track left",
                         all({put(Put::folder, "transcript.json"), inMeeting(noTracks)}),
                         true,
                         {"transcript.json"},
                         {rebuilt}});

    // A start the folder cannot be timed by, taken from what else it holds.
    settlings.push_back(
        {"a meeting with no start",
         inMeeting(editJSON("manifest.json", [](JSObject& manifest) { manifest.set("startedAt", std::nullopt); })),
         false,
         {},
         {},
         true});
    settlings.push_back(
        {"a meeting whose start is not a date",
         inMeeting(
             editJSON("manifest.json", [](JSObject& manifest) { manifest.set("startedAt", JSValue("not a date")); })),
         false,
         {},
         {},
         true});
    // A whole last line of the record whose line feed never reached the disk.
    settlings.push_back({"a torn transcript and a record whose last line lost its line feed",
                         all({inMeeting(torn), inMeeting([](const fs::path& meeting) {
                                  std::string record = fileText(meeting / "transcript.lines");
                                  ASSERT_TRUE(record.ends_with("}\n")) << record;
                                  record.pop_back();
                                  std::ofstream(meeting / "transcript.lines", std::ios::binary | std::ios::trunc)
                                      << record;
                              })}),
                         true,
                         {"transcript.json"},
                         {rebuilt},
                         true});
    // A disk that renames only by replacing (a network or FUSE file system):
    // what the library refuses is still kept under a free name.
    const std::vector<Settling> replacing = {
        {"a torn transcript beside both tracks", inMeeting(torn), true, {"transcript.json"}, {rebuilt}, true},
        {"a torn transcript and no track left",
         all({inMeeting(torn), inMeeting(noTracks)}),
         true,
         {"transcript.json"},
         {rebuilt},
         true},
        {"a FIFO at transcript.json", put(Put::fifo, "transcript.json"), true, {"transcript.json"}, {rebuilt}, true},
    };
    for (Settling settling : replacing) {
        settling.name += " on a disk that renames only by replacing";
        settling.replacingOnly = true;
        settlings.push_back(std::move(settling));
    }
    // Such a disk that gives no second names either: the bytes are copied
    // straight into a file created at the free name.
    Settling copiedInPlace{
        "a torn transcript beside both tracks on a disk that renames only by replacing and "
        "links nothing (EXDEV)",
        inMeeting(torn),
        true,
        {"transcript.json"},
        {rebuilt},
        true};
    copiedInPlace.replacingOnly = true;
    copiedInPlace.linkRefusal = EXDEV;
    settlings.push_back(std::move(copiedInPlace));

    return settlings;
}

// Each settling of a meeting cut short, the real core disturbed at the
// writes a settling never disturbed makes below the meeting's folder (each
// of them for the main settlings, each that changes a name and the last two
// for the rest): killed before it or just after it, or the write failing
// with EIO, ENOSPC or EMFILE. A core after it, with no fault, shows the
// meeting as one never disturbed does (its listing, detail, notes and
// turns, and, once the folder is quiet, the names in its folder):
// interrupted, every line once and in order, each sentence once, the user's
// entries (a transcript that does not read, what stood at a taken name, a
// track left out) kept in the folder as they were, and a track's second
// name outside the library untouched. A settling on a disk that renames only
// by replacing has every core that sees it on that disk.
TEST(RecordingRecoveryExecutable, EverySettlingDisturbedAtEachOfItsWritesEndsAsOneNeverDisturbed) {
    test::TempFolder recorded{"orvane-recovery-library"};
    const Ended ended = recordHeardThenSignal(recorded.path().string(), 3000ms, {SIGKILL});
    ASSERT_FALSE(ended.id.empty());
    const std::string& id = ended.id;
    const fs::path source = recorded / id;
    const std::string& wave = waveTrack;
    const std::vector<Settling> settlings = hostileSettlings();
    ASSERT_TRUE(fs::exists(source / "transcript.lines"));
    ASSERT_TRUE(fs::exists(source / "transcript.json"));

    // The lines a settling keeps: the record's where the transcript is not
    // the meeting's, else the transcript's with the record's merged by id.
    const JSValue recordedTranscript = JSValue::parse(fileText(source / "transcript.json"));
    const JSValue::Array recordLines = LiveTranscriptLines::merged({}, fileText(source / "transcript.lines"));
    ASSERT_GT(recordLines.size(), 0u);
    const JSValue::Array mergedLines =
        LiveTranscriptLines::merged(elements(recordedTranscript, {"segments"}), fileText(source / "transcript.lines"));

    // A copy of the recorded folder with a settling's damage in the library
    // `folder`/N, N the write to disturb, beside a folder outside it.
    struct Prepared {
        fs::path library;
        fs::path meeting;
        test::TempFolder outside{"orvane-outside"};
        std::multiset<std::string> kept;  // the looks of the entries to keep
        std::map<fs::path, std::string> outsideBytes;
        std::string transcriptLook;  // what the transcript's name held
    };
    const auto prepare = [&](const Settling& settling, const fs::path& folder, long number) {
        auto prepared = std::make_unique<Prepared>();
        prepared->library = folder / std::to_string(number);
        prepared->meeting = prepared->library / id;
        fs::create_directory(prepared->library);
        fs::copy(source, prepared->meeting);
        settling.damage(prepared->meeting, prepared->outside.path());
        for (const std::string& name : settling.kept) prepared->kept.insert(entryLook(prepared->meeting / name));
        if (fs::exists(fs::symlink_status(prepared->meeting / "transcript.json")))
            prepared->transcriptLook = entryLook(prepared->meeting / "transcript.json");
        for (const auto& entry : fs::directory_iterator(prepared->outside.path()))
            prepared->outsideBytes[entry.path()] = fileText(entry.path());
        return prepared;
    };
    // What holds whatever the moment of a disturbance: the user's entries
    // each under some name of the folder, what is outside as it was.
    const auto keptProblems = [&](const Settling& settling, const Prepared& prepared) {
        std::string problems;
        std::multiset<std::string> looks;
        for (const auto& entry : fs::directory_iterator(prepared.meeting)) looks.insert(entryLook(entry.path()));
        for (const std::string& look : prepared.kept) {
            const auto found = looks.find(look);
            if (found == looks.end()) {
                problems += "lost: " + look.substr(0, 80) + "\n";
                continue;
            }
            looks.erase(found);
        }
        for (const auto& [path, bytes] : prepared.outsideBytes) {
            if (fileText(path) != bytes) problems += "changed outside: " + path.string() + "\n";
        }
        if (settling.linked) {
            const fs::path other = prepared.outside / wave;
            if (fs::hard_link_count(other) != 2 || !fs::equivalent(other, prepared.meeting / wave))
                problems += "the track's second name lost its link\n";
        }
        return problems;
    };

    // One disturbed write of one settling, and what came of it.
    struct Trial {
        const Settling* settling;
        long at;
        const Disturbance* how;
        std::string label;
        std::string problems = {};
        Seen first = {};
        // Where the first look differed: the folder, and a look once it is quiet.
        std::unique_ptr<Prepared> prepared = {};
        std::chrono::steady_clock::time_point quietFrom = {};
        std::optional<Seen> later = {};
    };
    // One disturbed core: killed at one write, or failing one write in each
    // of many libraries.
    struct Run {
        const Disturbance* how;
        std::vector<std::size_t> trials;
        // Disturbed once the manifest may be in place: the record may be left beside it.
        bool late = false;
        // Its libraries, kept while one waits for a later look.
        std::unique_ptr<test::TempFolder> folder = {};
    };
    // A few cores at once, each worker with a core of its own on each disk
    // to look at what a settling left.
    struct Worker {
        std::unique_ptr<EndToEnd> plain;
        std::unique_ptr<EndToEnd> replacing;
        std::unique_ptr<EndToEnd> linkless;
        EndToEnd& on(const Settling& settling) {
            return settling.linkRefusal != 0 ? *linkless : settling.replacingOnly ? *replacing : *plain;
        }
    };
    const unsigned workers = std::clamp(std::thread::hardware_concurrency() / 3, 2u, 5u);
    std::vector<Worker> checkers;
    const bool replacingDisk = std::any_of(settlings.begin(), settlings.end(),
                                           [](const Settling& settling) { return settling.replacingOnly; });
    for (unsigned worker = 0; worker < workers; ++worker) {
        checkers.push_back({std::make_unique<EndToEnd>(kStreamedTone), nullptr, nullptr});
        ASSERT_TRUE(checkers.back().plain->hello);
        if (!replacingDisk) continue;
        checkers.back().replacing = std::make_unique<EndToEnd>(kStreamedTone, [](EndToEnd& core) {
            core.environment = {{"LD_PRELOAD", test::builtPath(ORVANE_WRITE_FAULTS_LIBRARY)},
                                {"ORVANE_WRITES_NOREPLACE", std::to_string(EINVAL)}};
        });
        ASSERT_TRUE(checkers.back().replacing->hello);
        checkers.back().linkless = std::make_unique<EndToEnd>(kStreamedTone, [](EndToEnd& core) {
            core.environment = {{"LD_PRELOAD", test::builtPath(ORVANE_WRITE_FAULTS_LIBRARY)},
                                {"ORVANE_WRITES_NOREPLACE", std::to_string(EINVAL)},
                                {"ORVANE_WRITES_NOLINK", std::to_string(EXDEV)}};
        });
        ASSERT_TRUE(checkers.back().linkless->hello);
    }
    std::mutex escapedLock;
    std::string escaped;  // what a worker threw, such as a core's silence past its hang guard
    const auto inParallel = [&](std::size_t count, const std::function<void(Worker&, std::size_t)>& each) {
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> threads;
        for (unsigned worker = 0; worker < workers; ++worker) {
            threads.emplace_back([&, worker] {
                for (std::size_t index; (index = next.fetch_add(1)) < count;) {
                    try {
                        each(checkers[worker], index);
                    } catch (const std::exception& error) {
                        const std::lock_guard<std::mutex> guard(escapedLock);
                        escaped += std::to_string(index) + ": " + error.what() + "\n";
                    }
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    };

    // Each settling never disturbed, its writes counted: a core each, a few at once.
    struct Whole {
        std::unique_ptr<test::TempFolder> folder;
        std::unique_ptr<Prepared> prepared;
        DisturbedRun run;
        Seen shown;
    };
    std::vector<Whole> undisturbed(settlings.size());
    inParallel(settlings.size(), [&](Worker& own, std::size_t index) {
        const Settling& settling = settlings[index];
        Whole& whole = undisturbed[index];
        whole.folder = std::make_unique<test::TempFolder>("orvane-disturbed-libraries");
        whole.prepared = prepare(settling, whole.folder->path(), 0);
        whole.run = runDisturbed(whole.folder->path(), id, {0}, nullptr, settling.replacingOnly, settling.linkRefusal);
        whole.shown = seenBy(own.on(settling), whole.prepared->library, id);
    });
    ASSERT_EQ(escaped, "");

    std::map<const Settling*, Seen> wholes;
    std::vector<Trial> trials;
    std::vector<Run> runs;
    for (std::size_t index = 0; index < settlings.size(); ++index) {
        const Settling& settling = settlings[index];
        SCOPED_TRACE(settling.name);
        const auto& prepared = undisturbed[index].prepared;
        const DisturbedRun& whole = undisturbed[index].run;
        EXPECT_EQ(whole.status, 0) << whole.hang;
        const long writes = static_cast<long>(whole.writes.size());
        EXPECT_GT(writes, 0);
        std::string written;
        for (const std::string& line : whole.writes) written += line + "\n";
        if (settling.replacingOnly) {
            EXPECT_NE(written.find(" refused\n"), std::string::npos) << "no rename was refused:\n" << written;
        }
        if (settling.linkRefusal != 0) {
            EXPECT_NE(written.find(" linkat "), std::string::npos) << "no link was tried:\n" << written;
            for (const std::string& line : whole.writes) {
                if (line.find(" linkat ") != std::string::npos || line.find(" link ") != std::string::npos) {
                    EXPECT_TRUE(line.ends_with(" refused")) << line;
                }
            }
        }
        const Seen& shown = undisturbed[index].shown;
        wholes[&settling] = shown;
        EXPECT_EQ(keptProblems(settling, *prepared), "") << written;
        // What stood at the transcript's name, kept under a name of its own.
        if (!settling.kept.empty() && settling.kept.front() == "transcript.json") {
            std::vector<std::string> holding;
            for (const auto& entry : fs::directory_iterator(prepared->meeting))
                if (entryLook(entry.path()) == prepared->transcriptLook)
                    holding.push_back(entry.path().filename().string());
            EXPECT_EQ(holding.size(), 1u) << shown.names;
            for (const std::string& name : holding) {
                EXPECT_TRUE(name.starts_with("transcript.unreadable") && name.ends_with(".json")) << name;
                if (settling.kept.size() == 1 && settling.name.starts_with("a torn")) {
                    EXPECT_EQ(name, std::string(RecordingRecovery::unreadableTranscriptName));
                }
            }
        }

        // Interrupted, every line once and in order, each sentence once, no
        // sentence that asks for a stop when no recording runs.
        EXPECT_EQ(shown.status.substr(0, shown.status.find(' ')), "interrupted") << shown.status;
        const JSValue detail = JSValue::parse(shown.detail);
        const JSValue::Array& lines = settling.fromRecord ? recordLines : mergedLines;
        std::vector<std::string> shownIds;
        std::vector<std::string> keptIds;
        for (const JSValue& segment : elements(detail, {"transcript", "segments"}))
            shownIds.push_back(text(segment, "id"));
        for (const JSValue& segment : lines) keptIds.push_back(text(segment, "id"));
        EXPECT_EQ(shownIds, keptIds) << shown.detail;
        for (const JSValue& segment : lines)
            EXPECT_EQ(occurrences(shown.turns, text(segment, "text")), 1u)
                << text(segment, "text") << " in " << shown.turns;
        const std::string message = text(detail, "transcriptMessage");
        for (const std::string& sentence : settling.sentences)
            EXPECT_EQ(occurrences(message, sentence), 1u) << sentence << " in " << message;
        std::string notes;
        const JSValue shownNotes = shown.notes == "none" ? JSValue() : JSValue::parse(shown.notes);
        for (const JSValue& note : shownNotes.array() ? *shownNotes.array() : JSValue::Array{})
            notes += (note.string() ? *note.string() : note.compact()) + " ";
        for (const std::string& said : {message, shown.notes}) {
            EXPECT_EQ(said.find("Stop the recording"), std::string::npos) << said;
            EXPECT_EQ(said.find("Stop and save"), std::string::npos) << said;
        }
        EXPECT_EQ(repeatedSentence(message), "") << message;
        EXPECT_EQ(repeatedSentence(notes), "") << notes;
        EXPECT_EQ(shown.names.find("transcript.lines"), std::string::npos) << shown.names;

        // Each of its writes where `everyWrite`, else each that changes a
        // name (the moments that leave the folder between two states) and
        // its last two. A kill takes a core each; one core fails them all, a
        // library each.
        std::set<long> disturbed;
        for (long at = 1; at <= writes; ++at) {
            const std::string& write = whole.writes[static_cast<std::size_t>(at - 1)];
            const std::string call = write.substr(write.find(' ') + 1);
            const bool naming = call.starts_with("rename") || call.starts_with("link") || call.starts_with("unlink");
            if (settling.everyWrite || naming || at >= writes - 1) disturbed.insert(at);
        }
        // The writes that put the manifest in place and remove the record:
        // disturbed between the two, the record may stay beside an ended
        // manifest until the folder is quiet. Where either is not found, any.
        long placing = 0;
        long removing = writes + 1;
        for (long at = 1; at <= writes; ++at) {
            const std::string& write = whole.writes[static_cast<std::size_t>(at - 1)];
            if (!placing && write.find(" rename") != std::string::npos && write.ends_with("/manifest.json"))
                placing = at;
            if (write.find(" unlink") != std::string::npos && write.ends_with("/transcript.lines")) removing = at;
        }
        for (const Disturbance& how : disturbances) {
            Run failing{&how, {}};
            for (const long at : disturbed) {
                const bool before = how.kill && std::string(how.kill) == "before";
                const bool placed = at > placing || (at == placing && !before);
                const bool recordStays = !how.kill || at < removing || (at == removing && before);
                const bool late = placed && recordStays;
                std::string write = whole.writes.at(static_cast<std::size_t>(at - 1));
                for (auto in = write.find(prepared->meeting.string()); in != std::string::npos;
                     in = write.find(prepared->meeting.string()))
                    write.replace(in, prepared->meeting.string().size(), "");
                trials.push_back({&settling, at, &how, settling.name + ": " + how.name + " write " + write});
                if (how.kill) {
                    runs.push_back({&how, {trials.size() - 1}, late});
                } else {
                    failing.trials.push_back(trials.size() - 1);
                    failing.late = failing.late || late;
                }
            }
            if (!failing.trials.empty()) runs.push_back(std::move(failing));
        }
    }

    // The disturbed cores, a few at once, their libraries each looked at by
    // a core of the worker as soon as the disturbed core has ended. What the
    // user is shown must be right at once. A settling of an ended meeting
    // waits until the folder is quiet (a stop's last save may come after its
    // claim went), so a record a disturbed settling left beside an ended
    // manifest goes only then: where the first look differs, a later open
    // after the quiet period looks again.
    // Runs that may leave a folder for a later look go first, so that its
    // quiet period passes while the others run.
    std::stable_partition(runs.begin(), runs.end(), [](const Run& run) { return run.late; });
    inParallel(runs.size(), [&](Worker& own, std::size_t index) {
        Run& run = runs[index];
        const Settling& settling = *trials[run.trials.front()].settling;
        run.folder = std::make_unique<test::TempFolder>("orvane-disturbed-libraries");
        std::vector<std::unique_ptr<Prepared>> prepared;
        std::vector<long> numbers;
        for (const std::size_t trial : run.trials) {
            prepared.push_back(prepare(*trials[trial].settling, run.folder->path(), trials[trial].at));
            numbers.push_back(trials[trial].at);
        }
        const DisturbedRun disturbed =
            runDisturbed(run.folder->path(), id, numbers, run.how, settling.replacingOnly, settling.linkRefusal);
        const int expected = run.how->kill ? 128 + SIGKILL : 0;
        std::string ended;
        if (!disturbed.hang.empty()) ended += "hung waiting for " + disturbed.hang + "\n";
        if (disturbed.status != expected)
            ended += "ended with " + std::to_string(disturbed.status) + ", not " + std::to_string(expected) + "\n";
        for (std::size_t at = 0; at < run.trials.size(); ++at) {
            Trial& trial = trials[run.trials[at]];
            trial.problems = ended;
            trial.first = seenBy(own.on(settling), prepared[at]->library, id);
            trial.quietFrom = std::chrono::steady_clock::now();
            trial.problems += keptProblems(*trial.settling, *prepared[at]);
            if (differences(trial.first, wholes[trial.settling]).empty()) {
                fs::remove_all(prepared[at]->library);
            } else {
                trial.prepared = std::move(prepared[at]);
            }
        }
        if (std::none_of(run.trials.begin(), run.trials.end(),
                         [&](std::size_t trial) { return trials[trial].prepared != nullptr; }))
            run.folder.reset();
    });
    // Each folder looked at again a quiet period after its first look, the
    // last change to it, the earliest first.
    std::vector<std::size_t> waiting;
    for (std::size_t index = 0; index < trials.size(); ++index)
        if (trials[index].prepared) waiting.push_back(index);
    std::sort(waiting.begin(), waiting.end(),
              [&](std::size_t one, std::size_t other) { return trials[one].quietFrom < trials[other].quietFrom; });
    const auto quiet = std::chrono::milliseconds(static_cast<int>(RecordingRecovery::quietMs)) + 1s;
    inParallel(waiting.size(), [&](Worker& own, std::size_t index) {
        Trial& trial = trials[waiting[index]];
        std::this_thread::sleep_until(trial.quietFrom + quiet);
        trial.later = seenBy(own.on(*trial.settling), trial.prepared->library, id);
        trial.problems += keptProblems(*trial.settling, *trial.prepared);
    });
    EXPECT_EQ(escaped, "");
    for (Trial& trial : trials) {
        SCOPED_TRACE(trial.label);
        const Seen& whole = wholes[trial.settling];
        EXPECT_EQ(trial.problems + differences(trial.first, whole, true), "");
        // Where the disk gives no second names, a kill inside the copy made
        // straight into the name aside leaves the part it wrote there, and
        // the next try keeps the whole beside it, never taking the part.
        const std::string secondAside = RecordingRecovery::keptAsideName(2);
        if (trial.later && trial.settling->linkRefusal != 0 && trial.how->kill &&
            fs::exists(trial.prepared->meeting / secondAside)) {
            const std::string part = fileText(trial.prepared->meeting / RecordingRecovery::unreadableTranscriptName);
            EXPECT_EQ(fileText(trial.prepared->meeting / secondAside), tornTranscript);
            EXPECT_TRUE(part.size() < tornTranscript.size() && tornTranscript.starts_with(part)) << part;
            const std::string listed = secondAside + ":file ";
            if (const auto at = trial.later->names.find(listed); at != std::string::npos)
                trial.later->names.erase(at, listed.size());
        }
        if (trial.later) {
            EXPECT_EQ(differences(*trial.later, whole), "")
                << "once the folder was quiet" << trial.later->notes << trial.later->status
                << trial.later->detail.substr(0, 600) << " first " << trial.first.names << trial.first.notes
                << trial.first.status;
        }
    }
    for (Worker& own : checkers) {
        own.plain->finish();
        if (own.replacing) own.replacing->finish();
        if (own.linkless) own.linkless->finish();
    }
}

// A meeting recorded and killed, its transcript torn, opened by real cores
// on a disk that refuses every rename that would not replace, and on one
// that also refuses every link: the torn bytes are kept under the first
// name aside all the same, the record's lines
// become the transcript, and the meeting is listed interrupted with every
// line, with its tracks or with none. Where every name aside is taken, on
// either disk, or a FIFO is in the way on a disk without links, nothing is
// written: the meeting is shown as it will be settled, its read saying what
// is in the way, and a second core at once shows the same. A second core's
// open changes nothing.
TEST(RecordingRecoveryExecutable, ADiskThatCannotRenameWithoutReplacingSettlesATornTranscriptWithEveryLine) {
    test::TempFolder recorded{"orvane-recovery-library"};
    const Ended ended = recordHeardThenSignal(recorded.path().string(), 3000ms, {SIGKILL});
    ASSERT_FALSE(ended.id.empty());
    const std::string& id = ended.id;
    const fs::path source = recorded / id;
    ASSERT_TRUE(fs::exists(source / "transcript.lines"));
    const std::string record = fileText(source / "transcript.lines");
    const JSValue::Array recordLines = LiveTranscriptLines::merged({}, record);
    ASSERT_GT(recordLines.size(), 0u);
    std::vector<std::string> recordIds;
    for (const JSValue& segment : recordLines) recordIds.push_back(text(segment, "id"));
    const std::string keptName(RecordingRecovery::unreadableTranscriptName);
    const std::string unread = "The saved transcript could not be read";
    const std::string inTheWay =
        "Orvane cannot save this recovered transcript yet because another file is in the way at transcript.json in "
        "the meeting's folder. It is shown as it will be saved once that file is moved out of the folder.";

    struct Case {
        const char* name;
        int refusal;  // every exclusive rename's errno; 0: a local disk
        bool noTrack;
        bool everyNameTaken;
        int linkRefusal = 0;  // every link's errno on that disk; 0: links are made
        bool fifo = false;    // a FIFO at the transcript's name instead of the torn bytes
    };
    const std::vector<Case> cases = {
        {"both tracks, EINVAL", EINVAL, false, false},
        {"no track left, EINVAL", EINVAL, true, false},
        {"both tracks, ENOSYS", ENOSYS, false, false},
        {"no track left, ENOSYS", ENOSYS, true, false},
        {"both tracks, EINVAL, links across devices refused (EXDEV)", EINVAL, false, false, EXDEV},
        {"no track left, EINVAL, links denied (EACCES)", EINVAL, true, false, EACCES},
        {"every name aside taken, EINVAL", EINVAL, false, true},
        {"every name aside taken, a local disk", 0, false, true},
        {"both tracks, a FIFO, EINVAL, links across devices refused (EXDEV)", EINVAL, false, false, EXDEV, true},
    };
    const auto looks = [](const fs::path& folder) {
        std::map<std::string, std::string> all;
        for (const auto& entry : fs::directory_iterator(folder))
            all[entry.path().filename().string()] = entryLook(entry.path());
        return all;
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::map<std::string, std::string> disk = testCase.refusal != 0
                                                            ? noReplaceDisk(testCase.refusal, testCase.linkRefusal)
                                                            : std::map<std::string, std::string>{};
        // The library as folder 0 of the preload's, whose writes it logs and never disturbs.
        test::TempFolder libraries{"orvane-noreplace-library"};
        const fs::path library = libraries / "0";
        fs::create_directory(library);
        test::TempFolder logs{"orvane-noreplace-log"};
        std::map<std::string, std::string> variables = disk;
        if (!disk.empty()) {
            variables["ORVANE_WRITES_UNDER"] = (libraries / "*" / id).string();
            variables["ORVANE_WRITES_LOG"] = (logs / "writes").string();
        }
        const fs::path meeting = library / id;
        fs::copy(source, meeting);
        std::ofstream(meeting / "transcript.json", std::ios::trunc) << tornTranscript;
        if (testCase.noTrack) {
            std::ofstream(meeting / waveTrack, std::ios::binary | std::ios::trunc) << std::string(5000, '\x5A');
            fs::resize_file(meeting / webmTrack, 0);
        }
        if (testCase.everyNameTaken) {
            for (int number = 1; number <= RecordingRecovery::keptAsideNames; ++number)
                std::ofstream(meeting / RecordingRecovery::keptAsideName(number)) << "kept by the user";
        }
        if (testCase.fifo) {
            fs::remove(meeting / "transcript.json");
            ASSERT_EQ(::mkfifo((meeting / "transcript.json").c_str(), 0600), 0);
        }
        // What is at the transcript's name cannot be kept aside: the folder waits, written nowhere.
        const bool waits = testCase.everyNameTaken || testCase.fifo;
        const std::map<std::string, std::string> before = looks(meeting);
        std::string hang;
        const std::vector<JSValue> first = shownOn(variables, {library}, id, hang);
        ASSERT_EQ(first.size(), showingCalls("", id).size()) << hang;
        if (!disk.empty()) {
            // The disk refused what it is meant to: an exclusive rename (none is
            // tried where every name aside is taken), and each link where it
            // gives no second name.
            const std::string written = fileText(logs / "writes");
            std::istringstream lines(written);
            bool renameRefused = false;
            bool linkRefused = false;
            bool linkMade = false;
            for (std::string line; std::getline(lines, line);) {
                std::istringstream fields(line);
                std::string number;
                std::string call;
                fields >> number >> call;
                const bool refused = line.ends_with(" refused");
                if (call == "renameat2" && refused) renameRefused = true;
                if (call.starts_with("link")) (refused ? linkRefused : linkMade) = true;
            }
            EXPECT_EQ(renameRefused, !testCase.everyNameTaken) << written;
            if (testCase.linkRefusal != 0) {
                EXPECT_TRUE(linkRefused) << written;
                EXPECT_FALSE(linkMade) << written;
            }
        }
        const JSValue::Array* listed = first[1].array();
        ASSERT_TRUE(listed && listed->size() == 1) << first[1].compact();
        EXPECT_EQ(text((*listed)[0], "recordingStatus"), "interrupted") << first[1].compact();
        std::vector<std::string> shownIds;
        for (const JSValue& segment : elements(first[2], {"transcript", "segments"}))
            shownIds.push_back(text(segment, "id"));
        const std::string page = first[2].compact() + first[3].compact();
        EXPECT_EQ(page.find("its files were not changed"), std::string::npos) << page;
        const JSValue manifest = JSValue::parse(fileText(meeting / "manifest.json"));
        if (waits) {
            // Shown as it will be settled once the entry in the way goes, its
            // read saying so among its notes; nothing written.
            EXPECT_EQ(shownIds, recordIds) << first[2].compact();
            EXPECT_NE(page.find(inTheWay), std::string::npos) << page;
            EXPECT_EQ(page.find(unread), std::string::npos) << page;
            const JSValue* notes = at(first[3], {"transcript", "notes"});
            ASSERT_TRUE(notes && notes->array() && !notes->array()->empty()) << first[3].compact();
            EXPECT_EQ(JSValue::stringOr(&(*notes->array())[0], ""), inTheWay) << first[3].compact();
            EXPECT_EQ(elements(first[3], {"transcript", "turns"}).empty(), false) << first[3].compact();
            EXPECT_EQ(text(manifest, "status"), "recording");
            EXPECT_EQ(looks(meeting), before);
        } else {
            EXPECT_EQ(text(manifest, "status"), "interrupted");
            EXPECT_EQ(elements(manifest, {"tracks"}).size(), testCase.noTrack ? 0u : 2u);
            EXPECT_EQ(shownIds, recordIds) << first[2].compact();
            EXPECT_EQ(page.find(unread), std::string::npos) << page;
            // The torn bytes under the first name aside, a file of one name; no second name aside; the record gone.
            EXPECT_EQ(entryLook(meeting / keptName), "file " + tornTranscript);
            EXPECT_EQ(fs::hard_link_count(meeting / keptName), 1u);
            EXPECT_FALSE(fs::exists(meeting / RecordingRecovery::keptAsideName(2)));
            EXPECT_FALSE(fs::exists(meeting / "transcript.lines"));
        }

        const std::map<std::string, std::string> settled = looks(meeting);
        const std::vector<JSValue> second = shownOn(variables, {library}, id, hang);
        ASSERT_EQ(second.size(), first.size()) << hang;
        // A later core at once shows what the first showed, and writes nothing.
        for (std::size_t at = 0; at < first.size(); ++at) EXPECT_EQ(second[at].compact(), first[at].compact());
        EXPECT_EQ(looks(meeting), settled);
    }

    // A full disk, a small tmpfs filled. Each core lists the meeting
    // interrupted and reads it with every line of its record, saying why it
    // waits, and writes nothing; once there is space, the next core settles
    // it as one never disturbed.
    test::TempFolder place{"orvane-full-library"};
    SmallFileSystem small(place / "disk", "size=4m");
    if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs privileges this run lacks";
    const fs::path root = place / "disk" / "library";
    const fs::path meeting = root / id;
    fs::create_directories(root);
    fs::copy(source, meeting);
    std::ofstream(meeting / "transcript.json", std::ios::trunc) << tornTranscript;
    {
        std::ofstream filler(place / "disk" / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    const std::map<std::string, std::string> before = looks(meeting);
    const std::map<std::string, std::string> full;
    const std::string fullNote = "Orvane cannot save this recovered recording yet because its disk is full.";
    const auto idsOf = [](const JSValue& read) {
        std::vector<std::string> ids;
        for (const JSValue& segment : elements(read, {"transcript", "segments"})) ids.push_back(text(segment, "id"));
        return ids;
    };
    for (int core = 1; core <= 2; ++core) {
        SCOPED_TRACE("a full disk, core " + std::to_string(core));
        std::string hang;
        const std::vector<JSValue> shown = shownOn(full, {root}, id, hang);
        ASSERT_EQ(shown.size(), showingCalls("", id).size()) << hang;
        const JSValue::Array* listed = shown[1].array();
        ASSERT_TRUE(listed && listed->size() == 1) << shown[1].compact();
        EXPECT_EQ(text((*listed)[0], "recordingStatus"), "interrupted") << shown[1].compact();
        EXPECT_EQ(idsOf(shown[2]), recordIds) << shown[2].compact();
        EXPECT_NE((shown[2].compact() + shown[3].compact()).find(fullNote), std::string::npos) << shown[2].compact();
        EXPECT_EQ(looks(meeting), before);
    }
    fs::remove(place / "disk" / "filler");
    std::string hang;
    const std::vector<JSValue> spaced = shownOn({}, {root}, id, hang);
    ASSERT_EQ(spaced.size(), showingCalls("", id).size()) << hang;
    EXPECT_EQ(idsOf(spaced[2]), recordIds) << spaced[2].compact();
    EXPECT_EQ((spaced[2].compact() + spaced[3].compact()).find(fullNote), std::string::npos);
    EXPECT_EQ(text(JSValue::parse(fileText(meeting / "manifest.json")), "status"), "interrupted");
    EXPECT_EQ(entryLook(meeting / keptName), "file " + tornTranscript);
    EXPECT_FALSE(fs::exists(meeting / RecordingRecovery::keptAsideName(2)));
    EXPECT_FALSE(fs::exists(meeting / "transcript.lines"));
    for (const auto& entry : fs::directory_iterator(meeting))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

// One system call as strace -y prints it: its name, and the paths it names,
// a name relative to a folder's descriptor joined to that folder's path,
// with the path its result opened last.
struct TracedCall {
    double seconds = 0;
    std::string name;
    std::string flags;
    std::vector<std::string> paths;
    std::string line;
};
std::optional<TracedCall> tracedCall(const std::string& line) {
    const auto open = line.find('(');
    if (open == std::string::npos || line.empty() || !std::isdigit(static_cast<unsigned char>(line[0])))
        return std::nullopt;
    TracedCall call;
    // Each line starts with its time in seconds since the epoch.
    std::size_t named = 0;
    call.seconds = std::stod(line, &named);
    call.name = line.substr(named + 1, open - named - 1);
    call.line = line;
    std::string folder;
    for (std::size_t at = open + 1; at < line.size(); ++at) {
        if (line[at] == '<') {
            const auto close = line.find('>', at);
            if (close == std::string::npos) break;
            folder = line.substr(at + 1, close - at - 1);
            call.paths.push_back(folder);
            at = close;
        } else if (line[at] == '"') {
            std::string quoted;
            for (++at; at < line.size() && line[at] != '"'; ++at) {
                if (line[at] == '\\' && at + 1 < line.size()) ++at;
                quoted += line[at];
            }
            // Bytes written are printed empty; a name is looked up in the
            // folder before it, which is not what the call acts on.
            if (!quoted.empty()) {
                if (!folder.empty()) call.paths.pop_back();
                if (quoted[0] != '/' && !folder.empty()) quoted = folder + "/" + quoted;
                call.paths.push_back(fs::path(quoted).lexically_normal().string());
            }
            folder.clear();
        } else if (std::isupper(static_cast<unsigned char>(line[at]))) {
            const auto flagsEnd = std::min(line.find_first_of(",)<", at), line.size());
            call.flags += line.substr(at, flagsEnd - at) + " ";
            at = flagsEnd - 1;
        }
    }
    return call;
}

// A call that writes, cuts, moves, removes or makes what it names.
bool changes(const TracedCall& call) {
    static const std::set<std::string> named = {
        "write",     "pwrite64",    "writev",          "pwritev",   "pwritev2", "ftruncate", "truncate",
        "fsync",     "fdatasync",   "fallocate",       "rename",    "renameat", "renameat2", "link",
        "linkat",    "unlink",      "unlinkat",        "rmdir",     "mkdir",    "mkdirat",   "symlink",
        "symlinkat", "mknod",       "mknodat",         "chmod",     "fchmod",   "fchmodat",  "chown",
        "fchown",    "fchownat",    "lchown",          "utimensat", "utimes",   "setxattr",  "fsetxattr",
        "lsetxattr", "removexattr", "copy_file_range", "sendfile",  "splice"};
    if (named.count(call.name)) return true;
    if (call.name != "open" && call.name != "openat" && call.name != "openat2" && call.name != "creat") return false;
    for (const char* flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"})
        if (call.flags.find(flag) != std::string::npos) return true;
    return call.name == "creat";
}

bool within(const std::string& path, const fs::path& folder) {
    const std::string base = folder.string();
    return path == base || (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

// The real core under strace settles every hostile folder, each in a library
// of its own beside a folder outside it that holds a second name of a track
// and the target of a link. After its hello no call of it names anything in
// the outside folders but to read where a link points, none writes, cuts,
// moves or removes anything outside the libraries and the core's profile,
// none writes a track that has a second name, and the outside names keep
// their bytes and links. Each folder is settled all the same: its manifest
// placed, saying interrupted, as its library's listing does. The same again
// where every rename that must not replace fails with EINVAL.
TEST(RecordingRecoveryExecutable, SettlingHostileFoldersTouchesNothingOutsideTheLibrary) {
    const std::string strace = "/usr/bin/strace";
    if (::access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/install-deps adds it)";
    if (commandOutput(strace + " -f -qq -e trace=none /bin/true") == "failed") {
        GTEST_SKIP() << "strace cannot trace a process here (ptrace is not allowed)";
    }
    test::TempFolder recorded{"orvane-recovery-library"};
    const Ended ended = recordHeardThenSignal(recorded.path().string(), 3000ms, {SIGKILL});
    ASSERT_FALSE(ended.id.empty());
    const std::string& id = ended.id;

    std::vector<Settling> settlings = hostileSettlings();
    // A second name for each track, outside or beside it, and a link out at a track's name.
    settlings.push_back(
        {"both tracks with second names outside the library", [](const fs::path& meeting, const fs::path& outside) {
             for (const std::string& track : {waveTrack, webmTrack})
                 fs::create_hard_link(meeting / track, outside / track);
         }});
    settlings.push_back({"a microphone with a second name in its folder", [](const fs::path& meeting, const fs::path&) {
                             fs::create_hard_link(meeting / webmTrack, meeting / (webmTrack + ".backup"));
                         }});
    settlings.push_back(
        {"a link out of the library at the microphone's name", [](const fs::path& meeting, const fs::path& outside) {
             fs::rename(meeting / webmTrack, outside / webmTrack);
             fs::create_symlink(outside / webmTrack, meeting / webmTrack);
         }});
    for (const bool replacingOnly : {false, true}) {
        SCOPED_TRACE(replacingOnly ? "on a disk that renames only by replacing" : "on a local disk");
        struct Library {
            std::string name;
            std::unique_ptr<test::TempFolder> root;
            std::unique_ptr<test::TempFolder> outside;
            std::map<fs::path, std::pair<std::string, std::uintmax_t>> outsideLooks = {};  // bytes and links
            std::set<std::string> linkedInside = {};  // the library's names of files with a second name
            std::size_t manifestsPlaced = 0;
            // A settling meant for the disk that renames only by replacing,
            // and the renames without replacing the core tried there.
            bool replacingOnly = false;
            std::size_t exclusiveRenames = 0;
        };
        std::vector<Library> libraries;
        for (const Settling& settling : settlings) {
            // A settling meant for the disk that renames only by replacing is
            // left to it; one meant for a disk without links, to the preload's tables.
            if ((settling.replacingOnly && !replacingOnly) || settling.linkRefusal != 0) continue;
            Library library{settling.name, std::make_unique<test::TempFolder>("orvane-traced-library"),
                            std::make_unique<test::TempFolder>("orvane-traced-outside")};
            library.replacingOnly = settling.replacingOnly;
            const fs::path meeting = *library.root / id;
            fs::copy(recorded / id, meeting);
            settling.damage(meeting, library.outside->path());
            for (const auto& entry : fs::directory_iterator(library.outside->path()))
                library.outsideLooks[entry.path()] = {fileText(entry.path()), fs::hard_link_count(entry.path())};
            for (const auto& inside : fs::directory_iterator(meeting))
                if (inside.is_regular_file() && !inside.is_symlink() && fs::hard_link_count(inside.path()) > 1)
                    library.linkedInside.insert(inside.path().string());
            libraries.push_back(std::move(library));
        }

        test::TempFolder traces{"orvane-traces"};
        test::TempFolder profile{"orvane-traced-profile"};
        std::string memoryOptions = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        // The leak check stops the process under a tracer of its own, which strace already is.
        memoryOptions += (memoryOptions.empty() ? "" : ":") + std::string("detect_leaks=0");
        std::vector<std::string> arguments = {"-ff", "-qq", "-y", "-ttt", "-s", "0", "-e", "trace=%file,%desc"};
        // The disk that renames only by replacing: every renameat2 fails, and
        // the core calls it only to rename without replacing.
        if (replacingOnly) arguments.insert(arguments.end(), {"-e", "inject=renameat2:error=EINVAL"});
        for (const std::string& argument :
             {std::string("-o"), (traces / "core").string(), test::SessionCore::executable(), std::string("--identity"),
              std::string("development"), std::string("--profile"), profile.path().string()})
            arguments.push_back(argument);
        std::vector<std::pair<std::string, std::string>> calls;
        for (const Library& library : libraries)
            for (const auto& call : showingCalls(library.root->path().string(), id)) calls.push_back(call);
        DisturbedRun run;
        callThrough(*testing::CoreShell::process(strace, arguments, {{"ASAN_OPTIONS", memoryOptions}}), calls, run);
        EXPECT_EQ(run.hang, "");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.answers.size(), calls.size());

        const double hello = std::chrono::duration<double>(run.hello.time_since_epoch()).count();
        std::size_t traced = 0;
        std::size_t exclusiveRenames = 0;
        std::string touched;
        for (const auto& file : fs::directory_iterator(traces.path())) {
            std::istringstream lines(fileText(file.path()));
            for (std::string line; std::getline(lines, line);) {
                const std::optional<TracedCall> call = tracedCall(line);
                // What the process does before its hello (the sanitizer's
                // runtime, the profile) is not the settling's.
                if (!call || call->seconds < hello) continue;
                ++traced;
                if (call->name == "renameat2") {
                    ++exclusiveRenames;
                    if (call->flags.find("RENAME_NOREPLACE") == std::string::npos)
                        touched += "a rename that may replace failed: " + line + "\n";
                }
                const bool reading = call->name == "readlink" || call->name == "readlinkat";
                const bool changing = changes(*call);
                for (const std::string& path : call->paths) {
                    for (Library& library : libraries) {
                        if (within(path, library.outside->path()) && !reading)
                            touched += library.name + ": outside: " + line + "\n";
                        if (changing && library.linkedInside.count(path))
                            touched += library.name + ": a track with a second name: " + line + "\n";
                        if (changing && path == (library.root->path() / id / "manifest.json").string())
                            ++library.manifestsPlaced;
                        if (call->name == "renameat2" && within(path, library.root->path())) ++library.exclusiveRenames;
                    }
                    if (!changing || path.empty() || path[0] != '/') continue;
                    // A thread's name is set through /proc.
                    const bool ours = within(path, profile.path()) || path == "/dev/null" || within(path, "/proc") ||
                                      std::any_of(libraries.begin(), libraries.end(), [&](const Library& library) {
                                          return within(path, library.root->path());
                                      });
                    if (!ours) touched += "outside the libraries: " + line + "\n";
                }
            }
        }
        EXPECT_GT(traced, 100u) << "strace saw too few calls to have traced the core";
        if (replacingOnly) {
            EXPECT_GT(exclusiveRenames, 0u) << "no folder was settled by a rename that does not replace";
        }
        EXPECT_EQ(touched, "");
        for (std::size_t index = 0; index < libraries.size(); ++index) {
            const Library& library = libraries[index];
            SCOPED_TRACE(library.name);
            for (const auto& [path, look] : library.outsideLooks) {
                EXPECT_TRUE(fileText(path) == look.first) << path << " lost its bytes";
                EXPECT_EQ(fs::hard_link_count(path), look.second) << path;
            }
            // Settled: its manifest placed, saying so, and the listing of its library saying so.
            EXPECT_GT(library.manifestsPlaced, 0u) << "its manifest was never seen placed";
            if (library.replacingOnly) {
                EXPECT_GT(library.exclusiveRenames, 0u)
                    << "its folder was not settled by a rename that does not replace";
            }
            const fs::path manifest = library.root->path() / id / "manifest.json";
            EXPECT_EQ(text(JSValue::parse(fileText(manifest)), "status"), "interrupted") << fileText(manifest);
            const std::size_t listing = index * showingCalls("", id).size() + 1;
            ASSERT_LT(listing, run.answers.size()) << "the core ended before it listed this library";
            const std::string& listed = run.answers[listing];
            ASSERT_TRUE(listed.starts_with("ui.meetings.list ")) << listed;
            const JSValue answer = JSValue::parse(listed.substr(listed.find(' ') + 1));
            const JSValue* entries = at(answer, {"result"});
            const bool one = entries && entries->array() && entries->array()->size() == 1;
            EXPECT_EQ(one ? text(entries->array()->front(), "recordingStatus") : "not one entry", "interrupted")
                << listed;
        }
    }
}

// A recording killed, its manifest then left with no start to time it by:
// none, one that is no date, or one after its tracks were last written. The
// open of a fresh core settles it as any other, timed by the transcript's
// own start, or by the tracks where the transcript has none: listed
// interrupted, every line shown once and in order; the opens of a second
// and a third fresh core change nothing in the folder and show the same.
TEST(RecordingRecoveryExecutable, AManifestWithNoStartToTimeItByIsSettledByTheOpenWithItsLines) {
    test::TempFolder recorded{"orvane-recovery-library"};
    const Ended ended = recordHeardThenSignal(recorded.path().string(), 3000ms, {SIGKILL});
    ASSERT_FALSE(ended.id.empty());
    const std::string& id = ended.id;
    const fs::path source = recorded / id;
    ASSERT_TRUE(fs::exists(source / "transcript.json"));
    ASSERT_TRUE(fs::exists(source / "transcript.lines"));
    const JSValue recordedManifest = JSValue::parse(fileText(source / "manifest.json"));
    ASSERT_EQ(text(recordedManifest, "status"), "recording");
    const JSValue recordedTranscript = JSValue::parse(fileText(source / "transcript.json"));
    const std::string transcriptStart = text(recordedTranscript, "startedAt");
    ASSERT_NE(JSText::epochMs(transcriptStart), std::nullopt) << recordedTranscript.compact();
    // The lines a settling keeps: the transcript's, the record's merged in by id.
    const JSValue::Array lines =
        LiveTranscriptLines::merged(elements(recordedTranscript, {"segments"}), fileText(source / "transcript.lines"));
    ASSERT_GT(lines.size(), 0u);
    std::vector<std::string> keptIds;
    for (const JSValue& segment : lines) keptIds.push_back(text(segment, "id"));
    // When a track of `meeting` was last written, as the recovery reads it.
    const auto lastWriteMs = [](const fs::path& meeting) {
        std::int64_t latest = 0;
        for (const std::string& track : {waveTrack, webmTrack}) {
            struct stat seen {};
            EXPECT_EQ(::stat((meeting / track).c_str(), &seen), 0) << track;
            for (const timespec& time : {seen.st_mtim, seen.st_ctim})
                latest = std::max<std::int64_t>(latest, std::int64_t(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000);
        }
        return latest;
    };

    // Edits the copy's manifest and transcript; `lastWrite`: when its tracks were last written.
    using Edit = std::function<void(JSObject & manifest, JSObject & transcript, std::int64_t lastWrite)>;
    const auto startedAt = [](std::optional<JSValue> value) {
        return [value](JSObject& manifest, JSObject&, std::int64_t) { manifest.set("startedAt", value); };
    };
    struct Case {
        const char* name;
        Edit edit;
        // The transcript keeps its start, which the meeting then takes.
        bool byTranscript = true;
    };
    const std::vector<Case> cases = {
        {"no start", startedAt(std::nullopt)},
        {"a start that is not a date", startedAt(JSValue("not a date"))},
        {"a start a minute after the tracks were last written",
         [](JSObject& manifest, JSObject&, std::int64_t lastWrite) {
             manifest.set("startedAt", JSValue(JSText::iso(lastWrite + 60'000)));
         }},
        {"no start, left finalizing",
         [](JSObject& manifest, JSObject&, std::int64_t) {
             manifest.set("startedAt", std::nullopt);
             manifest.set("status", JSValue("finalizing"));
         }},
        {"no start in the manifest nor in the transcript",
         [](JSObject& manifest, JSObject& transcript, std::int64_t) {
             manifest.set("startedAt", std::nullopt);
             transcript.set("startedAt", std::nullopt);
         },
         false},
    };
    std::vector<std::unique_ptr<EndToEnd>> cores;
    for (int core = 0; core < 3; ++core) {
        cores.push_back(std::make_unique<EndToEnd>(kStreamedTone));
        ASSERT_TRUE(cores.back()->hello);
    }
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        test::TempFolder library{"orvane-untimed-library"};
        const fs::path meeting = library / id;
        fs::copy(source, meeting);
        JSValue manifest = JSValue::parse(fileText(meeting / "manifest.json"));
        JSValue transcript = JSValue::parse(fileText(meeting / "transcript.json"));
        const std::int64_t lastWrite = lastWriteMs(meeting);
        testCase.edit(*manifest.object(), *transcript.object(), lastWrite);
        std::ofstream(meeting / "manifest.json", std::ios::trunc) << manifest.pretty();
        std::ofstream(meeting / "transcript.json", std::ios::trunc) << transcript.pretty();

        const Seen first = seenBy(*cores[0], library.path(), id);
        EXPECT_EQ(first.status, "interrupted incomplete") << first.detail;
        const JSValue detail = JSValue::parse(first.detail);
        std::vector<std::string> shownIds;
        for (const JSValue& segment : elements(detail, {"transcript", "segments"}))
            shownIds.push_back(text(segment, "id"));
        EXPECT_EQ(shownIds, keptIds) << first.detail;
        for (const JSValue& segment : lines)
            EXPECT_EQ(occurrences(first.turns, text(segment, "text")), 1u)
                << text(segment, "text") << " in " << first.turns;
        EXPECT_EQ(first.names.find("transcript.lines"), std::string::npos) << first.names;

        // Started where the transcript did, else where the tracks' audio
        // began: no later than they were last written less what they hold.
        const JSValue settled = JSValue::parse(fileText(meeting / "manifest.json"));
        EXPECT_EQ(text(settled, "status"), "interrupted");
        const std::optional<std::int64_t> startMs = JSText::epochMs(text(settled, "startedAt"));
        ASSERT_NE(startMs, std::nullopt) << settled.compact();
        EXPECT_EQ(text(detail, "startedAt"), text(settled, "startedAt"));
        if (testCase.byTranscript) {
            EXPECT_EQ(text(settled, "startedAt"), transcriptStart);
        } else {
            const std::optional<double> durationMs = numberAt(detail, {"durationMs"});
            ASSERT_NE(durationMs, std::nullopt) << first.detail;
            EXPECT_GT(*durationMs, 0);
            EXPECT_LE(*startMs + *durationMs, double(lastWrite + 1)) << settled.compact();
        }

        // Settled once: the next opens find nothing to change.
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(meeting))
            files[entry.path().filename()] = entryLook(entry.path());
        for (int core = 1; core < 3; ++core) {
            SCOPED_TRACE("core " + std::to_string(core + 1));
            const Seen again = seenBy(*cores[core], library.path(), id);
            EXPECT_EQ(differences(again, first), "");
            std::map<std::string, std::string> now;
            for (const auto& entry : fs::directory_iterator(meeting))
                now[entry.path().filename()] = entryLook(entry.path());
            EXPECT_TRUE(now == files) << folderNames(meeting);
        }
    }
    for (const auto& core : cores) core->finish();
}

// A library session on `root` with the stores playback needs, as the shell opens one.
std::string flickeringSession(EndToEnd& core, const fs::path& root) {
    const auto store = [&](int kind) {
        return R"({"store":"7a1c3e5f-2b4d-4c6e-8f0a-00000000000)" + std::to_string(kind) + R"(","cacheDirectory":")" +
               core.cache() + "\"}";
    };
    return R"({"root":")" + root.string() + R"(","audio":{"window":)" + store(1) + R"(,"background":)" + store(2) +
           R"(,"reprocessing":)" + store(3) + "}}";
}

// A disk whose reported file times move by a millisecond from one look to
// the next while nothing changes its files: a real rclone mount, and a local
// folder under the write faults library's flicker, as it is and as one that
// also renames only by replacing and gives no second names (rclone's EINVAL;
// EXDEV for its links, whose EIO the keep-aside does not take yet).
enum class FlickeringDisk { rclone, preloaded, preloadedWithoutLinks };

// A recording cut short is made once for every disk: a few seconds of a core.
class RecordingRecoveryFlickering : public ::testing::TestWithParam<FlickeringDisk> {
protected:
    struct CutShort {
        test::TempFolder library{"orvane-recovery-library"};
        std::string id;
    };
    static const CutShort& cutShort() {
        static CutShort made;
        static const bool recorded =
            (made.id = recordHeardThenSignal(made.library.path().string(), 1500ms, {SIGKILL}).id, true);
        (void)recorded;
        return made;
    }
};

INSTANTIATE_TEST_SUITE_P(Disks, RecordingRecoveryFlickering,
                         ::testing::Values(FlickeringDisk::rclone, FlickeringDisk::preloaded,
                                           FlickeringDisk::preloadedWithoutLinks),
                         [](const ::testing::TestParamInfo<FlickeringDisk>& info) {
                             switch (info.param) {
                                 case FlickeringDisk::rclone:
                                     return std::string("Rclone");
                                 case FlickeringDisk::preloaded:
                                     return std::string("Preloaded");
                                 case FlickeringDisk::preloadedWithoutLinks:
                                     break;
                             }
                             return std::string("PreloadedWithoutLinks");
                         });

// Recorded and stopped there, a meeting is listed and read with its lines by
// the core that recorded it, at once and again, and its playback and
// deletion work at the first call. Cut-short folders put in through the disk
// and a meeting recorded there and killed, opened by a fresh core at once
// while its renderer lists every two seconds and reads every four, are never
// left out of a listing, read without a failure, and are interrupted with
// every line of their record within the quiet: the renderer's looks and the
// core's own reads, which move the times there, never hold them back.
TEST_P(RecordingRecoveryFlickering, AMeetingIsListedAndReadAndACutShortOneSettlesWithEveryLine) {
    std::optional<RcloneMount> mount;
    std::optional<test::TempFolder> local;
    // The preload's log of the looks whose times it moved.
    std::optional<test::TempFolder> logs;
    // The disk as the core sees it.
    fs::path disk;
    std::map<std::string, std::string> variables;
    if (GetParam() == FlickeringDisk::rclone) {
        mount.emplace();
        if (!mount->why().empty()) GTEST_SKIP() << mount->why();
        mount->mount();
        if (!mount->why().empty()) GTEST_SKIP() << mount->why();
        disk = mount->path();
    } else {
        local.emplace("orvane-flickering-disk");
        logs.emplace("orvane-flickering-log");
        disk = local->path();
        variables = {{"LD_PRELOAD", test::builtPath(ORVANE_WRITE_FAULTS_LIBRARY)},
                     {"ORVANE_WRITES_FLICKER", disk.string()},
                     {"ORVANE_WRITES_LOG", (logs->path() / "looks").string()}};
        if (GetParam() == FlickeringDisk::preloadedWithoutLinks) {
            variables["ORVANE_WRITES_NOREPLACE"] = std::to_string(EINVAL);
            variables["ORVANE_WRITES_NOLINK"] = std::to_string(EXDEV);
        }
    }

    // A meeting just stopped there: listed and read with its lines by the
    // core that recorded it, at once and again, and its playback and the
    // start of its deletion work at the first call.
    const fs::path recordedRoot = disk / "recorded";
    fs::create_directories(recordedRoot);
    {
        EndToEnd run(kStreamedTone, [&](EndToEnd& core) { core.environment = variables; });
        ASSERT_TRUE(run.hello);
        const std::string id = startInto(run, recordedRoot.string());
        ASSERT_FALSE(id.empty());
        std::this_thread::sleep_for(1500ms);
        const JSValue stopped = run.result("recording.session.stop");
        ASSERT_NE(at(stopped, {"artifact"}), nullptr) << stopped.compact();
        run.result("recording.session.close");
        const std::set<std::string> finals = finalLines(recordedRoot / id / "transcript.json");
        ASSERT_FALSE(finals.empty());
        run.result("library.session.open", flickeringSession(run, recordedRoot));
        const std::string request = R"({"request":{"meetingId":")" + id + "\"}}";
        for (int look = 0; look < 2; ++look) {
            SCOPED_TRACE("look " + std::to_string(look + 1));
            const JSValue listed = run.result("ui.meetings.list");
            if (!(listed.array() && listed.array()->size() == 1u)) {
                std::string logged;
                for (const JSONValue& line : run.core->logs()) logged += line.serialized() + "\n";
                FAIL() << listed.compact() << "\n" << logged;
            }
            EXPECT_EQ(text((*listed.array())[0], "id"), id);
            EXPECT_EQ(text((*listed.array())[0], "recordingStatus"), "completed");
            const JSValue reading = run.result("ui.meetings.read", request);
            const JSValue* turns = at(reading, {"transcript", "turns"});
            ASSERT_NE(turns, nullptr) << reading.compact();
            for (const std::string& line : finals)
                EXPECT_NE(turns->compact().find(line), std::string::npos) << line << " in " << reading.compact();
            const JSValue played = run.call("ui.playback.get", request);
            EXPECT_EQ(at(played, {"error"}), nullptr) << played.compact();
            EXPECT_FALSE(elements(played, {"result", "tracks"}).empty()) << played.compact();
        }
        const JSValue deletion = run.call("library.prepareDeletion",
                                          R"({"root":")" + recordedRoot.string() + R"(","meetingId":")" + id + "\"}");
        EXPECT_NE(at(deletion, {"result", "ticket"}), nullptr) << deletion.compact();
        run.result("library.session.close");
        run.finish();
    }

    // Cut-short folders put in through the disk as a user's files are, fresh
    // times and all, in each shape, and a meeting recorded there and cut
    // short by a kill; a fresh core started at once, its renderer listing
    // every two seconds and reading every four.
    const fs::path recorded = cutShort().library.path();
    const std::string& cutId = cutShort().id;
    ASSERT_FALSE(cutId.empty());
    ASSERT_TRUE(fs::exists(recorded / cutId / "transcript.lines"));
    const std::string record = fileText(recorded / cutId / "transcript.lines");
    std::vector<std::string> recordIds;
    for (const JSValue& segment : LiveTranscriptLines::merged({}, record)) recordIds.push_back(text(segment, "id"));
    ASSERT_FALSE(recordIds.empty());
    struct Shape {
        std::string name;
        fs::path root;
        std::string id = {};
        std::vector<std::string> lineIds = {};
        bool torn = false;
        // No start in its manifest to list it by: listed once settled.
        bool untimed = false;
        // When its files were last written, as far as the test can tell.
        std::chrono::steady_clock::time_point writtenAt = {};
    };
    // rclone answers EIO to every link: torn bytes are kept aside there by
    // the road without links.
    std::vector<Shape> shapes = {{"as the kill left it", disk / "cut-short-0", cutId, recordIds},
                                 {"no start in the manifest", disk / "cut-short-1", cutId, recordIds, false, true},
                                 {"a torn transcript", disk / "cut-short-2", cutId, recordIds, true}};
    for (Shape& shape : shapes) {
        const fs::path meeting = shape.root / cutId;
        fs::create_directories(shape.root);
        fs::copy(recorded / cutId, meeting);
        if (shape.torn) std::ofstream(meeting / "transcript.json", std::ios::trunc) << tornTranscript;
        if (shape.untimed) {
            JSValue manifest = JSValue::parse(fileText(meeting / "manifest.json"));
            manifest.object()->set("startedAt", std::nullopt);
            std::ofstream(meeting / "manifest.json", std::ios::trunc) << manifest.pretty();
        }
        shape.writtenAt = std::chrono::steady_clock::now();
    }
    {
        Shape killed{"recorded there and killed", disk / "killed-there"};
        fs::create_directories(killed.root);
        EndToEnd run(kStreamedTone, [&](EndToEnd& core) { core.environment = variables; });
        ASSERT_TRUE(run.hello);
        killed.id = startInto(run, killed.root.string());
        ASSERT_FALSE(killed.id.empty());
        std::this_thread::sleep_for(1500ms);
        ASSERT_EQ(::kill(run.core->pid(), SIGKILL), 0);
        run.core->wait(90s);
        for (const int pid : run.companions()) ::kill(pid, SIGKILL);
        killed.writtenAt = std::chrono::steady_clock::now();
        const fs::path meeting = killed.root / killed.id;
        ASSERT_TRUE(fs::exists(meeting / "transcript.lines")) << folderNames(meeting);
        JSValue::Array kept;
        try {
            kept = elements(JSValue::parse(fileText(meeting / "transcript.json")), {"segments"});
        } catch (...) {
            // Torn by the kill: the record alone holds its lines.
        }
        for (const JSValue& segment : LiveTranscriptLines::merged(kept, fileText(meeting / "transcript.lines")))
            killed.lineIds.push_back(text(segment, "id"));
        ASSERT_FALSE(killed.lineIds.empty());
        shapes.push_back(std::move(killed));
    }

    EndToEnd renderer(kStreamedTone, [&](EndToEnd& core) { core.environment = variables; });
    ASSERT_TRUE(renderer.hello);
    // Within the quiet, with room for the disk's own writes after the
    // kill and for a renderer's look that came just before it ended.
    const auto allowed = std::chrono::milliseconds(static_cast<std::int64_t>(RecordingRecovery::quietMs)) + 10s;
    const auto began = std::chrono::steady_clock::now();
    // Far above a loaded machine: the quiet and a few minutes more.
    const auto guard = began + 180s;
    std::vector<bool> settled(shapes.size(), false);
    std::vector<bool> listedOnce(shapes.size(), false);
    std::vector<std::string> lastSeen(shapes.size());
    std::string faults;
    for (int tick = 0; std::count(settled.begin(), settled.end(), true) < std::ptrdiff_t(shapes.size()); ++tick) {
        std::this_thread::sleep_until(began + tick * 2s);
        const auto lookedAt = std::chrono::steady_clock::now();
        if (lookedAt > guard) {
            std::string waiting;
            for (std::size_t index = 0; index < shapes.size(); ++index)
                if (!settled[index]) waiting += shapes[index].name + ": " + lastSeen[index] + "\n";
            FAIL() << "still not interrupted with every line after " << (guard - began) / 1s << " s of looks:\n"
                   << waiting << (mount ? "rclone: " + mount->log() : "");
        }
        const bool reads = tick % 2 == 0;
        // Every folder at every look, settled ones too: none may drop out.
        for (std::size_t index = 0; index < shapes.size(); ++index) {
            const Shape& shape = shapes[index];
            const std::string label = shape.name + ", look " + std::to_string(tick) + ": ";
            const std::string request = R"({"request":{"meetingId":")" + shape.id + "\"}}";
            renderer.result("library.session.open", flickeringSession(renderer, shape.root));
            const JSValue listed = renderer.result("ui.meetings.list");
            const JSValue* entry = nullptr;
            if (listed.array())
                for (const JSValue& listedEntry : *listed.array())
                    if (text(listedEntry, "id") == shape.id) entry = &listedEntry;
            const std::string status = entry ? text(*entry, "recordingStatus") : "left out";
            if (entry) listedOnce[index] = true;
            if (!entry && (listedOnce[index] || !shape.untimed))
                faults += label + "left out of the listing " + listed.compact() + "\n";
            std::vector<std::string> shownIds;
            // The renderer reads what it lists.
            if (reads && entry) {
                const JSValue reading = renderer.call("ui.meetings.read", request);
                if (at(reading, {"error"})) faults += label + "the read failed: " + reading.compact() + "\n";
                const JSValue got = renderer.call("ui.meetings.get", request);
                for (const JSValue& segment : elements(got, {"result", "transcript", "segments"}))
                    shownIds.push_back(text(segment, "id"));
            }
            renderer.result("library.session.close");
            lastSeen[index] = status + " with " + std::to_string(shownIds.size()) + " lines";
            if (reads && status == "interrupted" && shownIds == shape.lineIds) settled[index] = true;
            if (!settled[index] && lookedAt - shape.writtenAt > allowed)
                faults += label + lastSeen[index] + " past the quiet\n";
        }
    }
    EXPECT_EQ(faults, "") << (mount ? "rclone: " + mount->log() : "");
    renderer.finish();

    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const fs::path meeting = shape.root / shape.id;
        EXPECT_EQ(text(JSValue::parse(fileText(meeting / "manifest.json")), "status"), "interrupted");
        if (shape.torn) {
            EXPECT_EQ(fileText(meeting / RecordingRecovery::unreadableTranscriptName), tornTranscript);
        }
        // The torn bytes under one name, and nothing of the settling's writes
        // left. A temporary the killed recording left is put in with the
        // folder: fresh there, the sweep leaves it to a later process, since
        // on a shared disk it may be another machine's live write.
        for (const auto& entry : fs::directory_iterator(meeting)) {
            const std::string entryName = entry.path().filename().string();
            if (fs::exists(recorded / cutId / entryName)) continue;
            EXPECT_EQ(entryName.find(".tmp"), std::string::npos) << entryName;
            EXPECT_EQ(entryName.find(".unreadable.2"), std::string::npos) << entryName;
        }
    }
    if (!logs) return;
    // The preload moved the times of files the cores wrote, in the recorded
    // meeting and in the settled ones: the reads above met times that flicker.
    std::set<std::string> moved;
    std::istringstream lines(fileText(logs->path() / "looks"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string number;
        std::string call;
        std::string path;
        long long shift = 0;
        if (!(fields >> number >> call >> path >> shift) || call != "flicker" || shift == 0) continue;
        for (const fs::path& root : {recordedRoot, disk / "cut-short-0"})
            if (path.starts_with(root.string() + "/")) moved.insert(root.filename().string());
    }
    EXPECT_EQ(moved, (std::set<std::string>{"recorded", "cut-short-0"})) << "the preload moved no time there";
}

}  // namespace recording_recovery_tests
}  // namespace orvane
