// The user's road through the real core with the profile and the library on
// each disk people keep them on: a local disk and the FUSE disks Debian
// ships (bindfs, rclone's cloud drive with its write cache, mergerfs). Each
// disk's answers, told as the user sees them, are the local disk's, but where
// README's "Disks" says a disk answers otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"
#include "CoreJS/JSValue.hpp"
#include "orvane-core/DesktopCore.hpp"
#include "orvane-core/EndToEndCore.hpp"
#include "support/FuseMount.hpp"
#include "support/OpenAICompatibleServer.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace disk_road_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Desktop;
using test::fileText;
using test::FuseMount;
using test::text;

enum class Disk { local, bindfs, rclone, mergerfs };

// Every brief step is answered with a fact citing the first transcript line.
const std::string briefAnswer =
    R"({"schemaVersion":1,"summary":[{"text":"We agreed to ship on Friday.","references":["S1"]}],)"
    R"("decisions":[],"actionItems":[],"openQuestions":[]})";
const std::string corrected = "Good morning, everyone";

// What a reply tells the user: the error's message, or what `shown` makes of the result.
std::string told(const JSValue& reply, const std::function<std::string(const JSValue&)>& shown) {
    if (const JSValue* error = reply["error"]) return "refused: " + text(*error, "message");
    const JSValue* result = reply["result"];
    return result ? shown(*result) : "no answer: " + reply.compact();
}

const JSValue::Array& arrayOf(const JSValue* value) {
    static const JSValue::Array none;
    return value && value->array() ? *value->array() : none;
}

// The lines of a reading's transcript, "source text" joined by " | ".
std::string shownLines(const JSValue& reading) {
    const JSValue* transcript = reading["transcript"];
    if (!transcript) return "no transcript";
    std::string lines;
    for (const auto& [line, segment] : Desktop::lines(*transcript)) lines += (lines.empty() ? "" : " | ") + line;
    return text(*transcript, "status") + ": " + lines;
}

// A cut-short folder as a user's files are: copied in, damaged one way, with
// both tracks or none.
struct Shape {
    std::string name;
    enum class Damage { tornTranscript, noStart, fifoTranscript } damage;
    bool tracks;
};

std::vector<Shape> shapes() {
    std::vector<Shape> made;
    for (const bool tracks : {true, false}) {
        const std::string with = tracks ? " beside both tracks" : " and no track";
        made.push_back({"a torn transcript" + with, Shape::Damage::tornTranscript, tracks});
        made.push_back({"no startedAt" + with, Shape::Damage::noStart, tracks});
        made.push_back({"a FIFO at transcript.json" + with, Shape::Damage::fifoTranscript, tracks});
    }
    return made;
}

// The ids of the lines a settled meeting shows: its record's, merged into the
// transcript's where that one is readable.
std::vector<std::string> keptIds(const fs::path& meeting, bool transcriptReadable) {
    JSValue::Array segments;
    if (transcriptReadable) {
        const JSValue transcript = JSValue::parse(fileText(meeting / "transcript.json"));
        segments = arrayOf(transcript["segments"]);
    }
    std::vector<std::string> ids;
    for (const JSValue& segment : LiveTranscriptLines::merged(segments, fileText(meeting / "transcript.lines")))
        ids.push_back(text(segment, "id"));
    return ids;
}

// Copies the cut-short meeting `from` into `library` under `id`, damaged as
// `shape` says; why the damage could not be made there, or nothing. A disk
// that makes no FIFO (rclone) is left with no transcript at all.
std::string putIn(const fs::path& from, const fs::path& library, const std::string& id, const Shape& shape) {
    const std::string oldId = from.filename().string();
    const fs::path meeting = library / id;
    fs::create_directory(meeting);
    for (const auto& entry : fs::directory_iterator(from)) {
        const std::string name = entry.path().filename().string();
        const bool track = name.find("audio") != std::string::npos || name.ends_with(".webm.partial") ||
                           name.ends_with(".wav.partial");
        if (track && !shape.tracks) continue;
        std::string bytes = fileText(entry.path());
        if (name.ends_with(".json") || name.ends_with(".lines")) {
            for (auto at = bytes.find(oldId); at != std::string::npos; at = bytes.find(oldId, at + id.size()))
                bytes.replace(at, oldId.size(), id);
        }
        if (name == "manifest.json" && shape.damage == Shape::Damage::noStart) {
            JSValue manifest = JSValue::parse(bytes);
            manifest.object()->set("startedAt", std::nullopt);
            bytes = manifest.pretty();
        }
        if (name == "transcript.json" && shape.damage != Shape::Damage::noStart) {
            if (shape.damage == Shape::Damage::fifoTranscript) continue;
            bytes = R"({"schemaVersion": 1, "segments": [{"id": "m1", "text": "Go)";
        }
        std::ofstream(meeting / name, std::ios::binary) << bytes;
    }
    if (shape.damage == Shape::Damage::fifoTranscript && ::mkfifo((meeting / "transcript.json").c_str(), 0600) != 0)
        return std::string("the disk makes no FIFO (") + std::strerror(errno) + "), so no transcript.json was put in";
    return "";
}

// The core's warnings and errors, each event once, to tell why a step failed.
std::string trouble(const testing::CoreShell& core) {
    std::string told;
    std::set<std::string> events;
    for (const JSONValue& line : core.logs()) {
        const JSONValue* level = line["level"];
        const JSONValue* event = line["event"];
        if (!level || !level->string() || *level->string() == "info" || *level->string() == "debug") continue;
        if (!event || !event->string() || !events.insert(*event->string()).second || events.size() > 20) continue;
        told += "  core log: " + CoreOutput::encode(line).substr(0, 600) + "\n";
    }
    return told;
}

class DiskRoadExecutable : public ::testing::TestWithParam<Disk> {
protected:
    // The disk as the core sees it; the test ends where it cannot be mounted.
    fs::path mountDisk() {
        if (GetParam() == Disk::local) {
            local_.emplace("orvane-local-disk");
            return local_->path();
        }
        mount_.emplace(GetParam() == Disk::bindfs   ? FuseMount::Kind::bindfs
                       : GetParam() == Disk::rclone ? FuseMount::Kind::rclone
                                                    : FuseMount::Kind::mergerfs);
        mount_->mount();
        return mount_->why().empty() ? mount_->path() : fs::path();
    }
    std::string whyNotMounted() const { return mount_ ? mount_->why() : ""; }
    // The end of what the disk's daemon logged.
    std::string daemonLog() const {
        const std::string log = mount_ ? mount_->log() : "";
        return log.empty() ? "" : "the disk's log ends: " + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }

    // The answers of each step, in order, printed as the disk's row of the table.
    void saw(const std::string& step, const std::string& answer) {
        answers_.emplace_back(step, answer);
        std::cout << "[" << ::testing::UnitTest::GetInstance()->current_test_info()->name() << "] " << step << ": "
                  << answer << "\n";
    }
    const std::vector<std::pair<std::string, std::string>>& answers() const { return answers_; }

private:
    std::optional<test::TempFolder> local_;
    std::optional<FuseMount> mount_;
    std::vector<std::pair<std::string, std::string>> answers_;
};

INSTANTIATE_TEST_SUITE_P(Disks, DiskRoadExecutable,
                         ::testing::Values(Disk::local, Disk::bindfs, Disk::rclone, Disk::mergerfs),
                         [](const ::testing::TestParamInfo<Disk>& info) {
                             switch (info.param) {
                                 case Disk::local:
                                     return std::string("Local");
                                 case Disk::bindfs:
                                     return std::string("Bindfs");
                                 case Disk::rclone:
                                     return std::string("Rclone");
                                 case Disk::mergerfs:
                                     break;
                             }
                             return std::string("Mergerfs");
                         });

// One meeting recorded there is stopped, listed, read, played, corrected,
// briefed, exported and deleted; six cut-short folders put in there are
// opened by a fresh core while the renderer keeps looking, and each settles
// "interrupted" with every line of its record once the folder has been quiet.
TEST_P(DiskRoadExecutable, TheUserRoadAnswersAsOnALocalDisk) {
    const auto began = std::chrono::steady_clock::now();
    const fs::path disk = mountDisk();
    if (disk.empty()) {
        if (test::FuseMount::required()) FAIL() << whyNotMounted();
        GTEST_SKIP() << whyNotMounted();
    }

    // A meeting cut short by a kill once both lines are in its record, on a
    // local disk, for the folders put in later. Before the road, not beside
    // it: a core started while another's doubles are being copied keeps them
    // open for writing, and they cannot be started.
    test::TempFolder recorded{"orvane-cut-short"};
    const test::Ended ended =
        test::recordHeardThenSignal(recorded.path().string(), std::chrono::milliseconds(0), {SIGKILL});
    ASSERT_FALSE(ended.id.empty());

    std::string logged;  // the cores' warnings
    // 1. The services and the library open there; a meeting recorded and stopped.
    std::string id;
    {
        Desktop run({}, disk);
        ASSERT_TRUE(run.hello);
        test::OpenAICompatibleServer server(run.scratch / "server");
        server.setModelIds({Desktop::model});
        server.queueCompletions({test::OpenAICompatibleServer::text(briefAnswer)});
        const std::string root = run.root();
        const std::string inRoot = R"({"root":")" + root + "\"}";
        const auto plain = [](const JSValue& result) { return result.compact(); };
        std::string opened;
        for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
                 {"recording.session.open", R"({"root":")" + root + R"(","audio":)" + run.serviceAudio() + "}"},
                 {"briefJobs.open", R"({"root":")" + root + R"(","settingsDirectory":")" + run.profile.path().string() +
                                        R"(","audio":)" + run.serviceAudio() + R"(,"cloudProvidersEnabled":false})"},
                 {"analysisJobs.open", R"({"root":")" + root + R"(","settingsDirectory":")" +
                                           run.profile.path().string() + R"(","audio":)" + run.serviceAudio() +
                                           R"(,"titles":false})"},
                 {"library.session.open", run.sessionOpen(root)}})
            opened += (opened.empty() ? "" : " ") + told(run.exchange(method, params), plain);
        saw("open", opened);

        const auto [session, artifact] = run.record();
        id = text(session, "id");
        ASSERT_FALSE(id.empty()) << session.compact();
        const JSValue* transcript = artifact["transcript"];
        saw("record and stop", transcript && (*transcript)["segmentCount"]
                                   ? "stopped with " + (*transcript)["segmentCount"]->compact() + " lines"
                                   : "stopped without a transcript: " + artifact.compact());
        const std::string meeting = R"({"request":{"meetingId":")" + id + "\"}}";

        // 2. At once: listed and played, and read once the renderer hears
        // that the cleaned transcript is the current one.
        const auto listing = [&](const JSValue& listed) {
            std::string shown;
            for (const JSValue& entry : arrayOf(&listed)) {
                shown += (shown.empty() ? "" : "; ") +
                         std::string(text(entry, "id") == id ? "the meeting" : "another") + " " +
                         text(entry, "recordingStatus") + " " + text(entry, "transcriptStatus") + " " +
                         (entry["segmentCount"] ? entry["segmentCount"]->compact() : "?");
            }
            return shown.empty() ? "none" : shown;
        };
        saw("list at once", told(run.exchange("ui.meetings.list"), listing));
        const auto tracks = [&](const JSValue& playback) {
            std::set<std::string> sources;
            for (const JSValue& track : arrayOf(playback["tracks"])) {
                const std::string url = text(track, "url");
                const std::string scheme = "orvane-audio://meeting/" + id + "/" + text(track, "source") + "?token=";
                sources.insert(text(track, "source") + (url.starts_with(scheme) ? "" : " at " + url));
            }
            std::string shown;
            for (const std::string& source : sources) shown += (shown.empty() ? "" : " ") + source;
            return "tracks " + shown;
        };
        saw("play at once", told(run.exchange("ui.playback.get", meeting), tracks));
        saw("cleaned transcript published",
            run.until("library.transcriptPublished")["params"] != nullptr ? "yes" : "not within a minute");
        saw("read", told(run.exchange("ui.meetings.read", meeting), shownLines));

        // 3. A correction, read back at once.
        const JSValue reading = run.exchange("ui.meetings.read", meeting);
        const JSValue* readTranscript = reading["result"] ? (*reading["result"])["transcript"] : nullptr;
        std::string microphoneSegment;
        if (readTranscript)
            for (const auto& [line, segment] : Desktop::lines(*readTranscript))
                if (line == "microphone Good morning") microphoneSegment = segment;
        const auto version = [&](const JSValue* shown) {
            return R"("meetingId":")" + id + R"(","transcriptRevisionId":")" +
                   (shown ? text(*shown, "transcriptRevisionId") : "") + R"(","transcriptSha256":")" +
                   (shown ? text(*shown, "transcriptSha256") : "") + "\"";
        };
        saw("correct", told(run.exchange("ui.meetings.correctTranscript",
                                         R"({"request":{)" + version(readTranscript) +
                                             R"(,"corrections":[{"source":"microphone","segmentId":")" +
                                             microphoneSegment + R"(","text":")" + corrected + R"("}]}})"),
                            [](const JSValue&) { return std::string("corrected"); }));
        const JSValue readBack = run.exchange("ui.meetings.read", meeting);
        saw("read the correction back", told(readBack, shownLines));
        const JSValue* current = readBack["result"] ? (*readBack["result"])["transcript"] : nullptr;

        // 4. The queues, and a brief through the Custom AI provider.
        const auto jobs = [](const JSValue& listed) {
            return "listed " + std::to_string(arrayOf(listed["jobs"]).size()) + " job(s)";
        };
        saw("brief queue", told(run.exchange("briefJobs.list", R"({"root":")" + root + R"(","request":{}})"), jobs));
        saw("analysis queue", told(run.exchange("analysisJobs.list", inRoot), jobs));
        const std::string settings = R"({"endpoint":")" + server.endpoint() + R"(","model":")" + Desktop::model +
                                     R"(","contextWindowTokens":32768,"maxOutputTokens":4096,)"
                                     R"("outputBudgetMode":"automatic","thinkingMode":"server-default"})";
        const std::string preferences = R"({"schemaVersion":4,"automaticTargetId":"local-openai-compatible",)"
                                        R"("processingAuthorizations":{"codex-cli":false,"claude-cli":false}})";
        const auto settled = [](const JSValue&) { return std::string("saved"); };
        // One statement each: the operands of one `+` may be evaluated in
        // either order, and the preferences must be sent after the settings'
        // answer, as the renderer sends them.
        const std::string savedSettings =
            told(run.exchange("ui.generation.saveSettings", R"({"request":)" + settings + "}"), settled);
        const std::string savedPreferences =
            told(run.exchange("ui.generation.saveBriefPreferences", R"({"request":)" + preferences + "}"), settled);
        saw("Custom AI settings", savedSettings + " " + savedPreferences);
        saw("brief", told(run.exchange("ui.generation.generate",
                                       Desktop::generate(id, current ? text(*current, "transcriptRevisionId") : "")),
                          [](const JSValue& summary) { return text(summary, "status"); }));
        saw("read the brief", told(run.exchange("ui.meetings.read", meeting), [](const JSValue& read) {
                const JSValue* brief = read["brief"];
                if (!brief) return std::string("no brief");
                const JSValue* saved = (*brief)["saved"];
                return text(*brief, "state") +
                       (saved && text(*saved, "text").find("We agreed to ship on Friday.") != std::string::npos
                            ? " with the model's summary"
                            : "");
            }));
        saw("brief queue after the brief",
            told(run.exchange("briefJobs.list", R"({"root":")" + root + R"(","request":{}})"), jobs));

        // 5. An export of the corrected transcript, saved on the same disk.
        const fs::path exported = disk / ("export of " + id + ".txt");
        const JSValue save =
            run.exchange("ui.meetingExport.save",
                         R"({"request":{)" + version(current) + R"(,"format":"text","content":"transcript"}})",
                         [&](const std::string& method, const JSValue&) -> std::optional<std::string> {
                             if (method != "saveExportFile") return std::nullopt;
                             return R"({"filePath":")" + exported.string() + "\"}";
                         });
        saw("export", told(save, [&](const JSValue& result) {
                const std::string bytes = fileText(exported);
                return text(result, "status") + (bytes.find(corrected) != std::string::npos &&
                                                         bytes.find("Hello from the call") != std::string::npos
                                                     ? ", the file holds both lines"
                                                     : ", the file holds: " + bytes);
            }));
        fs::remove(exported);

        // 6. A deletion, completed as the shell completes it.
        std::string ticket;
        std::string folder;
        saw("prepare the deletion",
            told(run.exchange("library.prepareDeletion", R"({"root":")" + root + R"(","meetingId":")" + id + "\"}"),
                 [&](const JSValue& prepared) {
                     ticket = text(prepared, "ticket");
                     folder = text(prepared, "path");
                     std::error_code unknown;
                     return "ticket for " + text(prepared, "title") +
                            (fs::equivalent(folder, fs::path(root) / id, unknown) ? " at its folder" : " at " + folder);
                 }));
        const std::string held = R"({"root":")" + root + R"(","ticket":")" + ticket + "\"}";
        saw("complete the deletion", told(run.exchange("library.checkDeletion", held), [&](const JSValue& checked) {
                std::error_code failed;
                fs::remove_all(folder, failed);
                return checked.compact() + (failed ? " but the folder stays: " + failed.message() : " removed") + " " +
                       told(run.exchange("library.endDeletion", held), plain);
            }));
        saw("list after the deletion", told(run.exchange("ui.meetings.list"), listing));
        run.exchange("library.session.close");
        run.finish();
        logged = trouble(*run.core);
    }
    const auto roadTook = std::chrono::steady_clock::now() - began;

    // 7. Cut-short folders put in there, opened by a fresh core while the
    // renderer lists every 2 s and reads every 4 s.
    const fs::path source = recorded / ended.id;
    const std::vector<Shape> all = shapes();
    std::vector<std::string> ids;
    for (std::size_t number = 0; number < all.size(); ++number)
        ids.push_back(ended.id.substr(0, ended.id.size() - 2) + "a" + std::to_string(number));
    std::map<std::string, std::vector<std::string>> wanted;
    for (std::size_t number = 0; number < all.size(); ++number)
        wanted[ids[number]] = keptIds(source, all[number].damage == Shape::Damage::noStart);
    ASSERT_EQ(wanted[ids[0]], (std::vector<std::string>{"m1", "s1"})) << "the record lacks a line";
    std::chrono::steady_clock::time_point putInAt;
    std::vector<std::string> notMade(all.size());
    Desktop opened(
        [&](test::EndToEnd& core) {
            for (std::size_t number = 0; number < all.size(); ++number)
                notMade[number] = putIn(source, core.library.path(), ids[number], all[number]);
            putInAt = std::chrono::steady_clock::now();
        },
        disk);
    ASSERT_TRUE(opened.hello);
    const std::string root = opened.root();
    opened.exchange("library.session.open", opened.sessionOpen(root));
    // What the renderer saw of each folder: left out of a listing, its last
    // status, and once it settled.
    std::map<std::string, std::string> status;
    std::map<std::string, std::string> lines;
    std::map<std::string, int> leftOut;
    std::map<std::string, double> settledAfter;
    const auto isSettled = [&](const std::string& meeting) { return settledAfter.contains(meeting); };
    // Far above the ten seconds of quiet, twice over where a try's own link
    // moves a file's change time (mergerfs), and a renderer's looks on a
    // loaded machine.
    const auto guard = putInAt + 150s;
    for (int look = 0; settledAfter.size() < ids.size() && std::chrono::steady_clock::now() < guard; ++look) {
        if (look > 0) std::this_thread::sleep_for(2s);
        const JSValue listed = opened.exchange("ui.meetings.list");
        std::set<std::string> shown;
        for (const JSValue& entry : arrayOf(listed["result"])) {
            shown.insert(text(entry, "id"));
            status[text(entry, "id")] = text(entry, "recordingStatus");
        }
        for (const std::string& meeting : ids)
            if (!shown.contains(meeting)) ++leftOut[meeting];
        if (look % 2 != 0) continue;
        for (const std::string& meeting : ids) {
            const JSValue read = opened.exchange("ui.meetings.read", R"({"request":{"meetingId":")" + meeting + "\"}}");
            const JSValue* transcript = read["result"] ? (*read["result"])["transcript"] : nullptr;
            std::vector<std::string> segments;
            if (transcript)
                for (const auto& [line, segment] : Desktop::lines(*transcript)) segments.push_back(segment);
            lines[meeting] = read["error"] ? "refused: " + text(*read["error"], "message")
                                           : std::to_string(segments.size()) + " lines";
            if (status[meeting] == "interrupted" && segments == wanted[meeting] && !isSettled(meeting))
                settledAfter[meeting] =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - putInAt).count();
        }
    }
    for (std::size_t number = 0; number < all.size(); ++number) {
        const std::string& meeting = ids[number];
        const std::string seconds = isSettled(meeting) ? std::to_string(int(settledAfter[meeting])) : "never";
        saw("cut short, " + all[number].name,
            (isSettled(meeting)
                 ? "interrupted with every line of its record"
                 : "last seen " + (status.contains(meeting) ? status[meeting] : "nowhere") + ", " + lines[meeting]) +
                (leftOut[meeting] > 0 ? ", left out of " + std::to_string(leftOut[meeting]) + " listing(s)" : ""));
        std::cout << "  settled after " << seconds << " s" << (notMade[number].empty() ? "" : "; " + notMade[number])
                  << "\n";
    }
    opened.exchange("library.session.close");
    opened.finish();
    logged += trouble(*opened.core);
    std::cout << "[" << ::testing::UnitTest::GetInstance()->current_test_info()->name() << "] the road took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(roadTook).count() << " ms, the whole case "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms\n";

    // The local disk's answers, which every disk gives.
    std::vector<std::pair<std::string, std::string>> local = {
        {"open", R"({} {} {} {"unpersisted":0})"},
        {"record and stop", "stopped with 2 lines"},
        {"list at once", "the meeting completed completed 2"},
        {"play at once", "tracks microphone system-audio"},
        {"cleaned transcript published", "yes"},
        {"read", "completed: microphone Good morning | system-audio Hello from the call"},
        {"correct", "corrected"},
        {"read the correction back", "completed: microphone " + corrected + " | system-audio Hello from the call"},
        {"brief queue", "listed 0 job(s)"},
        {"analysis queue", "listed 1 job(s)"},
        {"Custom AI settings", "saved saved"},
        {"brief", "completed"},
        {"read the brief", "saved with the model's summary"},
        {"brief queue after the brief", "listed 1 job(s)"},
        {"export", "saved, the file holds both lines"},
        {"prepare the deletion", "ticket for Weekly sync at its folder"},
        {"complete the deletion", "{} removed {}"},
        {"list after the deletion", "none"},
    };
    for (const Shape& shape : all)
        local.emplace_back("cut short, " + shape.name, "interrupted with every line of its record");
    // Where README's "Disks" says rclone differs: its folders show others'
    // read bits (0755) whatever the core sets, and the job queues keep their
    // jobs only in a folder no other user can read, so the queues, the brief
    // preferences and the brief refuse there and the page shows no brief.
    if (GetParam() == Disk::rclone) {
        const std::string briefQueue =
            "refused: Could not read or save the brief queue. Check storage permissions and free space, then try "
            "again.";
        // A cleaned version's folder cannot be read for the seconds until its
        // upload, so none is published, and what needs one is refused.
        const std::map<std::string, std::string> readme = {
            {"cleaned transcript published", "not within a minute"},
            {"correct", "refused: Choose a valid transcript version."},
            {"read the correction back", "completed: microphone Good morning | system-audio Hello from the call"},
            {"export", "refused: Choose a saved transcript or brief to export."},
            {"brief queue", briefQueue},
            {"analysis queue", "refused: The meeting analysis operation failed. Reopen the meeting and try again."},
            {"Custom AI settings", "saved " + briefQueue},
            {"brief", "refused: Invalid recording or summary identifier."},
            {"read the brief", "unavailable"},
            {"brief queue after the brief", briefQueue},
        };
        for (auto& [step, answer] : local)
            if (const auto differs = readme.find(step); differs != readme.end()) answer = differs->second;
    }
    EXPECT_EQ(answers().size(), local.size());
    for (std::size_t step = 0; step < std::min(answers().size(), local.size()); ++step) {
        EXPECT_EQ(answers()[step].first, local[step].first);
        EXPECT_EQ(answers()[step].second, local[step].second) << answers()[step].first;
    }
    if (HasFailure()) std::cout << logged << daemonLog() << "\n";
}

}  // namespace disk_road_tests
}  // namespace orvane
