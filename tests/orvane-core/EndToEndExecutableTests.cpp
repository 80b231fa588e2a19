// A meeting recorded through the real executable over pipes, as the shell
// drives it, then listed, read and played back; and the two ways a
// recording ends early.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Work/SavedAudioHandoff.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "orvane-core/EndToEndCore.hpp"

namespace orvane {
namespace end_to_end_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::commandOutput;
using test::EndToEnd;
using test::fileText;
using test::kStreamedTone;
using test::text;

// The whole life of one meeting runs here in a single core, and the order matters. The id,
// manifest, transcript and audio bytes read in earlier steps are the expected values of later
// ones, and notifications kept in run.pending are examined after the calls during which they
// arrived.
TEST(EndToEndExecutable, AMeetingRecordedOverTheWireIsListedReadAndPlayedBack) {
    const auto began = std::chrono::steady_clock::now();
    EndToEnd run(kStreamedTone);
    ASSERT_TRUE(run.hello);
    // These log events are awaited before anything is recorded, so a core that did not take up the
    // fixture's doubles shows up here and not as an odd failure later.
    for (const char* event :
         {"recording_fixture_enabled", "recording_fixture_capture_stand_in", "recording_fixture_speech_stand_in"}) {
        EXPECT_TRUE(run.core->waitForLog(event).has_value()) << event;
    }
    EXPECT_EQ(
        run.sorted(run.result("recording.microphones")),
        run.sortedJSON(
            R"({"microphones":[{"id":"orvane-fixture-microphone","name":"Orvane fixture microphone","isDefault":true}]})"));

    // 2-3. Open the session and record.
    EXPECT_EQ(run.result("recording.session.open", R"({"root":")" + run.root() + R"(","audio":)" + run.audio() + "}")
                  .compact(),
              "{}");
    const JSValue started = run.startRecording();
    // ASSERT leaves the test at once, which the next line needs: it dereferences the result, and
    // an error reply has none.
    ASSERT_NE(started["result"], nullptr) << started.compact();
    const JSValue& session = *(*started["result"])["session"];
    const std::string id = text(session, "id");
    // The id names the meeting's folder and goes into its playback addresses, so its form is
    // checked first. Comparing it with its own lower-case form rejects upper-case letters.
    EXPECT_TRUE(JSText::isUUID(id) && id == JSText::toLowerCase(id)) << id;
    EXPECT_EQ(text(session, "libraryPath"), run.root());
    // A warning is optional and only printed; its presence does not fail the test.
    if (const JSValue* warning = (*started["result"])["automationWarning"]) {
        std::cout << "automationWarning: " << warning->compact() << "\n";
    }
    const fs::path meeting = run.library / id;

    // 4. While it records the manifest says so and the partial tracks grow.
    using Sizes = std::pair<std::uintmax_t, std::uintmax_t>;
    // A partial track not there (yet or any more) counts as empty.
    const auto sizes = [&] {
        // The error_code overload does not throw when the file is missing, but returns the largest
        // value of the type. Without the mapping to 0 a track not yet created would look huge, and
        // no later size could ever exceed it.
        const auto size = [&](const char* name) -> std::uintmax_t {
            std::error_code missing;
            const auto bytes = fs::file_size(meeting / name, missing);
            return missing ? 0 : bytes;
        };
        return Sizes(size("microphone.webm.partial"), size("system-audio.wav.partial"));
    };
    // One limit covers both calls of grownPast below: if the first takes 25 s to see audio, the
    // second has 5 s left.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls until both tracks are larger than `before` and returns the sizes it saw last. One
    // growing track is not enough: from (0, 0), sizes of (900, 0) keep it waiting and (900, 4096)
    // end it. At the deadline it records a failure but still returns, so the test goes on.
    const auto grownPast = [&](const Sizes& before) {
        Sizes now = sizes();
        while (!(now.first > before.first && now.second > before.second) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            now = sizes();
        }
        EXPECT_TRUE(now.first > before.first && now.second > before.second)
            << before.first << " and " << before.second << " bytes before";
        return now;
    };
    // The first call shows that both tracks have any bytes at all. Its result is the base for the
    // second call, which shows that they are still being written. The manifest is read between the
    // two, so its status is taken while audio is known to be flowing.
    const Sizes first = grownPast(Sizes(0, 0));
    EXPECT_EQ(text(JSValue::parse(fileText(meeting / "manifest.json")), "status"), "recording");
    grownPast(first);

    // 5. Stop.
    const JSValue stopped = run.result("recording.session.stop");
    const JSValue& artifact = *stopped["artifact"];
    EXPECT_EQ(text(artifact, "id"), id);
    ASSERT_NE(artifact["files"], nullptr);
    EXPECT_EQ(artifact["files"]->array()->size(), 2u);
    EXPECT_EQ(run.sorted(*artifact["transcript"]), run.sortedJSON(R"({"status":"completed","segmentCount":2,"path":")" +
                                                                  (meeting / "transcript.json").string() + "\"}"));
    // waitFor looks through the frames already kept before it reads new ones, so it makes no
    // difference whether this notification came before or after the reply to the stop.
    const JSValue preferences = run.waitFor("recording.session.preferences");
    EXPECT_EQ(preferences["params"]->compact(), R"({"sessionId":")" + id + R"(","status":"saved"})");
    EXPECT_EQ(text(*run.result("recording.session.state")["state"], "phase"), "idle");

    // The session's updates: revisions rise by one; preparing, recording, idle;
    // levels within [0, 1]; both segments reported.
    std::vector<std::string> phases;
    // Points into a frame held by run.pending. It has to be used before anything appends to that
    // vector, since growth moves the frames; the checks right after the loop make no request for
    // that reason.
    const JSValue* lastState = nullptr;
    // Zero means that no update has been seen. The first revision only sets the base, and from
    // then on each must be exactly one higher, so 4, 5, 6 passes while 4, 6 (a lost update) and 4,
    // 4 (a repeated one) fail.
    double lastRevision = 0;
    bool levels = false;
    int finals = 0;
    for (const JSValue& frame : run.pending) {
        if (text(frame, "method") != "recording.session.update") continue;
        const JSValue& update = *frame["params"];
        const double revision = *update["revision"]->number();
        if (lastRevision > 0) {
            EXPECT_EQ(revision, lastRevision + 1);
        }
        lastRevision = revision;
        const std::string kind = text(update, "kind");
        if (kind == "state") {
            const std::string phase = text(*update["state"], "phase");
            // Only changes of phase are kept. States reported as recording, recording, stopping
            // add just two entries, so the exact list expected below does not depend on how often
            // a phase is repeated.
            if (phases.empty() || phases.back() != phase) phases.push_back(phase);
            lastState = update["state"];
        } else if (kind == "levels") {
            levels = true;
            // Each numeric member is taken as a level, whatever its name. The revision is a number
            // too and has to be left out, as it soon passes 1; text members such as the kind give
            // no number and are skipped.
            for (const auto [key, value] : update.object()->entries()) {
                if (const auto level = value.number(); level && key != "revision") {
                    EXPECT_GE(*level, 0);
                    EXPECT_LE(*level, 1);
                }
            }
        } else if (kind == "transcription") {
            // The flag is looked for in the event's compact text, so it is found at any depth. An
            // event adds at most one to the count, however many final segments it holds.
            const std::string event = update["event"]->compact();
            finals += event.find("\"isFinal\":true") != std::string::npos;
        }
    }
    // The open publishes the idle state first; the stop passes through "stopping".
    EXPECT_EQ(phases, (std::vector<std::string>{"idle", "preparing", "recording", "stopping", "idle"}));
    // The assertion guards the dereference on the next line, as no state update may have been
    // seen.
    ASSERT_NE(lastState, nullptr);
    EXPECT_EQ(text(*(*lastState)["lastArtifact"], "id"), id);
    EXPECT_TRUE(levels);
    // A lower bound, because a final segment may be reported more than once. The provisional
    // "Good" does not count.
    EXPECT_GE(finals, 2);

    // 6. On disk.
    const JSValue manifest = JSValue::parse(fileText(meeting / "manifest.json"));
    // This copy of the manifest is the one written by the stop. Its start and end times are
    // expected values for the transcript, the listing and the playback below; the manifest is
    // parsed again once the cleanup has published.
    EXPECT_EQ(text(manifest, "status"), "completed");
    EXPECT_NE(manifest["endedAt"], nullptr);
    EXPECT_EQ(text(manifest, "captureMode"), "all-system");
    EXPECT_EQ(text(manifest, "title"), "Weekly sync");
    EXPECT_EQ(text(manifest, "titleOrigin"), "unknown");
    const JSValue::Array& tracks = *manifest["tracks"]->array();
    // The tracks are taken by position below, so their number must be certain first. The
    // microphone is expected first and the computer's audio second.
    ASSERT_EQ(tracks.size(), 2u);
    const JSValue& microphone = tracks[0];
    const JSValue& computer = tracks[1];
    EXPECT_EQ(text(microphone, "file"), "microphone.webm");
    EXPECT_EQ(text(microphone, "mimeType"), "audio/webm;codecs=opus");
    EXPECT_EQ(text(microphone, "timing"), "estimated-start");
    EXPECT_NE(microphone["startOffsetMs"], nullptr);
    EXPECT_EQ(text(computer, "file"), "system-audio.wav");
    EXPECT_EQ(text(computer, "mimeType"), "audio/wav");
    EXPECT_EQ(computer["pcmFormat"]->compact(), R"({"channels":2,"sampleRate":48000})");
    // The computer's audio is the zero of the meeting's timeline. The microphone has an offset
    // from it, whose value varies from run to run, so only its presence is checked above.
    EXPECT_EQ(*computer["startOffsetMs"]->number(), 0);
    EXPECT_EQ(text(computer, "timing"), "native-timeline");
    for (const JSValue& track : tracks) {
        // The manifest must state the size of the finished file, and the partial name must be
        // gone, which means the track was moved to its final name and not copied beside it.
        EXPECT_EQ(*track["bytes"]->number(), double(fs::file_size(meeting / text(track, "file"))));
        EXPECT_FALSE(fs::exists(meeting / (text(track, "file") + ".partial")));
    }
    // The length of the meeting by its own two time stamps. The listing and the playback must give
    // exactly this number, while the microphone's packets only have to come near it.
    const double recordedMs =
        double(*JSText::epochMs(text(manifest, "endedAt")) - *JSText::epochMs(text(manifest, "startedAt")));
    const std::string packets = commandOutput(
        "ffprobe -v error -count_packets -select_streams a:0 -show_entries "
        "stream=codec_name,nb_read_packets -of csv=p=0 " +
        (meeting / "microphone.webm").string());
    // commandOutput gives "failed" for any exit status but 0, which includes a shell that cannot
    // find the program, so ffprobe has to be installed where this runs.
    ASSERT_NE(packets, "failed");
    // The output looks like "opus,98" and a line end, so the count starts at character 5, where
    // the next check parses it. Each packet is taken as 20 ms: an offset of 40 ms and 98 packets
    // give 40 + 1960 = 2000 ms, which may differ from the recorded length by up to 500 ms.
    EXPECT_EQ(packets.substr(0, 5), "opus,");
    // The microphone starts at its offset on the meeting's timeline.
    EXPECT_NEAR(*microphone["startOffsetMs"]->number() + std::stod(packets.substr(5)) * 20, recordedMs, 500);
    // A second reader has to accept the container as well; only its exit status matters.
    EXPECT_NE(commandOutput("mkvinfo " + (meeting / "microphone.webm").string()), "failed");
    // Stays at -1 when the capture double logged no "stopped " line. The comparison below then
    // expects -4 bytes and fails, so a missing log line cannot pass unnoticed. The number starts
    // after the eight characters of that prefix.
    std::int64_t sentFrames = -1;
    std::istringstream captureLog(fileText(run.fixture / "capture.log"));
    for (std::string line; std::getline(captureLog, line);) {
        if (line.rfind("stopped ", 0) == 0) sentFrames = std::stoll(line.substr(8));
    }
    const std::string wav = fileText(meeting / "system-audio.wav");
    // The data chunk's size stands in bytes 40 to 43 of the 44-byte WAV header, lowest byte first.
    // Going through uint8_t keeps bytes of 0x80 and above from turning negative where char is
    // signed. Bytes 00 EE 02 00 give 0x2EE00, or 192000.
    const auto dataBytes = std::int64_t(std::uint8_t(wav[40])) | std::int64_t(std::uint8_t(wav[41])) << 8 |
                           std::int64_t(std::uint8_t(wav[42])) << 16 | std::int64_t(std::uint8_t(wav[43])) << 24;
    // The header's size must match what follows the header on disk, so it was brought up to date
    // when the recording ended.
    EXPECT_EQ(dataBytes, std::int64_t(wav.size()) - 44);
    // A stereo frame takes 4 bytes, two for each channel, so 48000 frames sent must give 192000
    // bytes. Equality means that no audio was lost or added between the capture double and the
    // file.
    EXPECT_EQ(dataBytes, 4 * sentFrames);
    const std::string transcriptBytes = fileText(meeting / "transcript.json");
    const JSValue transcript = JSValue::parse(transcriptBytes);
    // Parsing the file and printing it again must give the same bytes, including the final line
    // end. This fixes the file's layout, and the hash of these very bytes is compared further
    // down.
    EXPECT_EQ(transcriptBytes, transcript.pretty() + "\n");
    EXPECT_EQ(*transcript["schemaVersion"]->number(), 1);
    EXPECT_EQ(text(transcript, "sessionId"), id);
    EXPECT_EQ(text(transcript, "providerId"), "apple-speech");
    EXPECT_EQ(text(transcript, "locale"), "en-US");
    EXPECT_EQ(text(transcript, "startedAt"), text(manifest, "startedAt"));
    EXPECT_EQ(text(transcript, "status"), "completed");
    const JSValue::Array& segments = *transcript["segments"]->array();
    // The speech double sends three segments, but "Good" and "Good morning" share the id "m1". The
    // final one replaces the provisional one, which leaves two.
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(text(segments[0], "text"), "Good morning");
    EXPECT_EQ(text(segments[1], "text"), "Hello from the call");
    EXPECT_EQ(text(JSValue::parse(fileText(run.profile / "recording-preferences.json")), "captureMode"), "all-system");

    // 6b. With cleanup on by default, the preparation cleans the microphone,
    // re-transcribes it and publishes that revision as the current transcript.
    const JSValue announced = run.waitFor("library.transcriptPublished", 30s);
    // waitFor returns an empty value when its time runs out, so missing params mean that no
    // publication came.
    ASSERT_NE(announced["params"], nullptr) << "no publication";
    EXPECT_EQ(run.sorted(*announced["params"]),
              run.sortedJSON(R"({"root":")" + run.root() + R"(","meetingId":")" + id + "\"}"));
    // The cleanup reports several snapshots as it advances, and the last one for this meeting
    // wins. Like lastState it points into run.pending, so everything needed from it is read before
    // the next request.
    const JSValue* lastCleanup = nullptr;
    for (const JSValue& frame : run.pending) {
        if (text(frame, "method") != "cleanup.changed") continue;
        const JSValue& snapshot = *(*frame["params"])["snapshot"];
        if (text(snapshot, "meetingId") == id) lastCleanup = &snapshot;
    }
    ASSERT_NE(lastCleanup, nullptr);
    const std::string audioRevision = text(*lastCleanup, "audioRevisionId");
    const std::string revision = text(*lastCleanup, "transcriptRevisionId");
    // Both revision ids are taken from the snapshot itself, so this comparison says nothing about
    // their values. It checks that the status is completed and that no other member, such as a
    // message, is present. The form of the ids is checked next.
    EXPECT_EQ(run.sorted(*lastCleanup),
              run.sortedJSON(R"({"meetingId":")" + id + R"(","status":"completed","audioRevisionId":")" +
                             audioRevision + R"(","transcriptRevisionId":")" + revision + "\"}"));
    EXPECT_TRUE(JSText::isUUID(audioRevision) && JSText::isUUID(revision)) << lastCleanup->compact();
    // Read again because the publication rewrote the manifest after the earlier copy was parsed.
    const JSValue published = JSValue::parse(fileText(meeting / "manifest.json"));
    const JSValue& preparation = *published["preparation"];
    // The preparation has five minutes from the first usable transcript, and the two stamps must
    // differ by exactly 300000 ms.
    EXPECT_EQ(*JSText::epochMs(text(preparation, "deadlineAt")) -
                  *JSText::epochMs(text(preparation, "firstUsableTranscriptAt")),
              300'000);
    EXPECT_NE(preparation["publishedAt"], nullptr) << preparation.compact();
    const JSValue revisionFile = JSValue::parse(fileText(meeting / "transcript-revisions" / (revision + ".json")));
    // This digest covers the compact form of the revision's transcript member, not the bytes of
    // its file. The original transcript is hashed differently, over its file's bytes, so the two
    // ways must not be mixed up.
    const std::string digest = CoreSHA256::hex((*revisionFile["transcript"]).compact());
    const JSValue& current = *published["currentTranscript"];
    const std::string snapshot = text(current, "transcriptSnapshotId");
    // The snapshot id and the publication time are copied from the value under test, so here only
    // their place and the absence of further members are checked. The loop below proves the
    // snapshot id by hashing the file it names.
    EXPECT_EQ(current.compact(), R"({"schemaVersion":1,"version":1,"transcriptRevisionId":")" + revision +
                                     R"(","transcriptSha256":")" + digest + R"(","transcriptSnapshotId":")" + snapshot +
                                     R"(","publishedAt":")" + text(current, "publishedAt") + "\"}");
    std::vector<std::string> snapshots;
    // Snapshots are named by their content: the SHA-256 of the file's bytes is both the id in the
    // manifest and the file's name. A link count of 1 means that no second name, such as a
    // temporary one, still refers to the file. One publication must leave exactly one snapshot.
    for (const auto& entry : fs::directory_iterator(meeting / "transcript-snapshots")) {
        snapshots.push_back(entry.path().filename().string());
        EXPECT_EQ(fs::hard_link_count(entry.path()), 1u);
        EXPECT_EQ(CoreSHA256::hex(fileText(entry.path())), snapshot);
    }
    EXPECT_EQ(snapshots, std::vector<std::string>{snapshot + ".json"});

    // The object is left open on purpose, so that each request can add its own last members and
    // the closing brace. The other request prefixes in these tests work the same way.
    const std::string atMeeting = R"({"root":")" + run.root() + R"(","meetingId":")" + id + "\"";
    // The revision, its digest and the snapshot id must agree with the manifest, so a reader gets
    // the same transcript that was published.
    const JSValue currentRead = run.result("library.read", atMeeting + R"(,"source":"current"})");
    EXPECT_EQ(text(*currentRead["detail"], "transcriptRevisionId"), revision);
    EXPECT_EQ(text(*currentRead["detail"], "transcriptSha256"), digest);
    EXPECT_EQ(text(currentRead, "transcriptSnapshotId"), snapshot);

    // The detail is copied and not bound to a reference, because the reply it points into is a
    // temporary that ends with this statement.
    const JSValue composed = *run.result("library.get", atMeeting + R"(,"preferCurrent":true})")["detail"];
    EXPECT_EQ(text(composed, "transcriptSnapshotId"), snapshot);
    const JSValue& document = *composed["transcriptDocument"];
    ASSERT_NE(document["snapshot"], nullptr) << document.compact();
    const JSValue& documentSnapshot = *(*document["snapshot"])["value"];
    EXPECT_EQ(documentSnapshot["textRevision"]->compact(),
              R"({"kind":"text","id":")" + revision + R"(","sha256":")" + digest + "\"}");
    std::size_t finalSegments = 0;
    // The expected number of dialogue blocks comes from the revision file and is not written out
    // here. A flag that is not a boolean does not count as final.
    for (const JSValue& segment : *(*revisionFile["transcript"])["segments"]->array()) {
        finalSegments += segment["isFinal"]->boolean() == std::optional(true);
    }
    std::size_t blocks = 0;
    ASSERT_NE(document["reading"], nullptr) << document.compact();
    for (const JSValue& block : *(*document["reading"])["blocks"]->array())
        blocks += text(block, "kind") == "dialogue-block";
    // Each final segment must become one dialogue block. The lower bound that follows keeps 0 == 0
    // from passing as a success.
    EXPECT_EQ(blocks, finalSegments);
    EXPECT_GE(finalSegments, 1u);
    EXPECT_EQ(text(documentSnapshot, "usability"), "limited");
    std::vector<std::string> limitations;
    for (const JSValue& limitation : *documentSnapshot["limitations"]->array()) {
        limitations.push_back(text(limitation, "capability") + " " + text(limitation, "code"));
    }
    // The vectors are compared in order, so the sequence of the limitations is fixed as well as
    // their content. Nothing has produced speakers, chapters or topics for this meeting, which is
    // why its document is only "limited".
    EXPECT_EQ(limitations, (std::vector<std::string>{"speakers no-compatible-result", "chapters no-compatible-result",
                                                     "topics no-compatible-result"}));
    const JSValue& enrichment = *composed["transcriptEnrichment"];
    // Each kind must be present with a suggestion that is a JSON null. A kind that is absent
    // altogether is a different answer and stops the test before it is dereferenced.
    for (const char* kind : {"speakers", "chapters", "topics"}) {
        ASSERT_NE(enrichment[kind], nullptr) << kind << " " << enrichment.compact();
        EXPECT_EQ((*enrichment[kind])["suggestion"]->compact(), "null") << kind;
    }
    EXPECT_EQ(enrichment["issues"], nullptr) << enrichment.compact();

    // The word occurs only in "Hello from the call", the segment from the computer's audio. That
    // gives exactly one result and fixes the source of its match.
    const JSValue found = run.result("library.search", R"({"root":")" + run.root() + R"(","query":"call"})");
    EXPECT_EQ(found["total"]->compact(), "1") << found.compact();
    ASSERT_EQ(found["results"]->array()->size(), 1u) << found.compact();
    const JSValue& row = (*found["results"]->array())[0];
    EXPECT_EQ(text(*row["entry"], "id"), id);
    EXPECT_EQ(text(row, "transcriptRevisionId"), revision);
    EXPECT_EQ(text(row, "transcriptSha256"), digest);
    EXPECT_EQ(text(*row["match"], "source"), "system-audio") << row.compact();

    // 7-8. Listed and read.
    const std::string inRoot = R"({"root":")" + run.root() + "\"";
    // The whole reply is compared, so an additional entry, a skipped folder or an unexpected
    // member fails. The duration is printed through JSValue to get the same number format as the
    // core's.
    const JSValue listed = run.result("library.list", inRoot + "}");
    EXPECT_EQ(run.sorted(listed),
              run.sortedJSON(
                  R"({"entries":[{"id":")" + id +
                  R"(","title":"Weekly sync","captureMode":"all-system","titleOrigin":"unknown",)"
                  R"("startedAt":")" +
                  text(manifest, "startedAt") + R"(","endedAt":")" + text(manifest, "endedAt") + R"(","durationMs":)" +
                  JSValue(recordedMs).compact() +
                  R"(,"recordingStatus":"completed","transcriptStatus":"completed","segmentCount":2}],"skipped":0})"));
    const std::string inMeeting = inRoot + R"(,"meetingId":")" + id + "\"";
    // The original stays readable after a revision has become current: its segments and hash must
    // still be those of transcript.json as it was read before the cleanup published.
    const JSValue detail = *run.result("library.read", inMeeting + R"(,"source":"original"})")["detail"];
    EXPECT_EQ((*detail["transcript"])["segments"]->compact(), transcript["segments"]->compact());
    EXPECT_EQ(text(detail, "transcriptSha256"), CoreSHA256::hex(transcriptBytes));
    const JSValue listedRevisions = run.result("transcript.revisions.list", inMeeting + "}");
    // Only the cleanup's re-transcription counts as a revision; the transcript made while
    // recording is not listed among them.
    ASSERT_EQ(listedRevisions["revisions"]->array()->size(), 1u) << listedRevisions.compact();
    EXPECT_EQ(text((*listedRevisions["revisions"]->array())[0], "id"), revision);
    EXPECT_EQ(text((*listedRevisions["revisions"]->array())[0], "status"), "completed");

    // 9. Playback.
    const std::string inStore =
        R"({"store":"e2e","root":")" + run.root() + R"(","cacheDirectory":")" + run.cache() + "\"";
    const JSValue playback = run.result("playback.get", inStore + R"(,"meetingId":")" + id + "\"}");
    EXPECT_EQ(text(playback, "meetingId"), id);
    EXPECT_EQ(*playback["durationMs"]->number(), recordedMs);
    EXPECT_EQ(playback["warnings"]->compact(),
              R"(["Microphone alignment uses an estimated recording start, not measured device latency."])");
    const JSValue::Array& served = *playback["tracks"]->array();
    ASSERT_EQ(served.size(), 2u);
    std::string systemUrl;
    std::string microphoneUrl;
    // Each address is the meeting and source followed by a token of 64 lower-case hex digits. The
    // prefix is asserted before it is cut off, since substr throws when the address is shorter
    // than that.
    for (const JSValue& track : served) {
        const std::string url = text(track, "url");
        const std::string prefix = "orvane-audio://meeting/" + id + "/" + text(track, "source") + "?token=";
        ASSERT_EQ(url.substr(0, prefix.size()), prefix);
        const std::string token = url.substr(prefix.size());
        EXPECT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
        (text(track, "source") == "microphone" ? microphoneUrl : systemUrl) = url;
        if (text(track, "source") == "microphone") {
            EXPECT_NE(track["durationMs"], nullptr);
        }
    }
    // The loop above sorts the addresses by source and would accept either order, so the order of
    // the tracks is checked separately.
    EXPECT_EQ(text(served[0], "source"), "microphone");

    // 10. Byte ranges, whole reads, HEAD and an unsatisfiable range.
    const auto serve = [&](const std::string& url, const std::string& method, const std::string& range) {
        // An empty range leaves the member out of the request, which asks for the whole file; it
        // is not sent as empty text.
        return run.result("playback.serve", inStore + R"(,"url":")" + url + R"(","method":")" + method + "\"" +
                                                (range.empty() ? "" : R"(,"range":")" + range + "\"") + "}");
    };
    // Joins the chunks of a stream until the core says it is done. A chunk that does not decode
    // ends the loop with a failure, and a reply without a boolean "done" counts as the last one,
    // so a malformed answer cannot keep it running.
    const auto readAll = [&](const JSValue& response) {
        std::string bytes;
        for (bool done = false; !done;) {
            const JSValue chunk =
                run.result("playback.read", R"({"store":"e2e","stream":")" + text(response, "stream") + "\"}");
            const auto decoded = wireBase64Decoded(text(chunk, "bytes"));
            EXPECT_TRUE(decoded.has_value());
            if (!decoded) break;
            // A chunk holds at most 256 KiB after decoding; the base64 text that carries it is
            // about a third longer.
            EXPECT_LE(decoded->size(), 262'144u);
            bytes.append(decoded->begin(), decoded->end());
            done = chunk["done"]->boolean().value_or(true);
        }
        return bytes;
    };
    const std::string size = std::to_string(wav.size());
    // Both ends of a byte range are included, so 0-43 is 44 bytes, exactly the WAV header.
    const JSValue header = serve(systemUrl, "GET", "bytes=0-43");
    EXPECT_EQ(*header["status"]->number(), 206);
    EXPECT_EQ(text(header, "mimeType"), "audio/wav");
    EXPECT_EQ(*header["contentLength"]->number(), 44);
    EXPECT_EQ(text(header, "contentRange"), "bytes 0-43/" + size);
    EXPECT_EQ(header["acceptRanges"]->boolean(), std::optional(true));
    EXPECT_EQ(readAll(header), wav.substr(0, 44));
    EXPECT_EQ(readAll(serve(systemUrl, "GET", "")), wav);
    // HEAD reports the same length as a whole read but opens no stream, so there is nothing to
    // read or close afterwards.
    const JSValue head = serve(systemUrl, "HEAD", "");
    EXPECT_EQ(*head["status"]->number(), 200);
    EXPECT_EQ(*head["contentLength"]->number(), double(wav.size()));
    EXPECT_EQ(head["stream"], nullptr);
    // The first byte asked for is one past the end: a file of 192044 bytes ends at offset 192043.
    // The answer is 416 with the file's size, which tells the caller what it could ask for.
    const JSValue beyond = serve(systemUrl, "GET", "bytes=" + size + "-");
    EXPECT_EQ(*beyond["status"]->number(), 416);
    EXPECT_EQ(text(beyond, "contentRange"), "bytes */" + size);
    const JSValue wholeMicrophone = serve(microphoneUrl, "GET", "");
    // The served bytes go into a file of their own beside the library folder, so ffprobe judges
    // what playback delivered and not the recording on disk.
    const std::string webm = readAll(wholeMicrophone);
    const fs::path copy = run.library.path().parent_path() / ("orvane-e2e-" + id + ".webm");
    // The stream is a temporary, closed at the end of this statement, so all bytes are in the file
    // before ffprobe opens it.
    std::ofstream(copy, std::ios::binary) << webm;
    EXPECT_NE(commandOutput("ffprobe -v error " + copy.string()), "failed");
    fs::remove(copy);
    // Closing a stream that has already been read to its end must still be answered as a success.
    EXPECT_EQ(run.result("playback.close", R"({"store":"e2e","stream":")" + text(wholeMicrophone, "stream") + "\"}")
                  .compact(),
              "{}");
    EXPECT_EQ(run.result("playback.dispose", R"({"store":"e2e"})").compact(), "{}");

    // 11. Close and end; the meeting was published once.
    EXPECT_EQ(run.result("recording.session.close").compact(), "{}");
    // Counted only now, over the frames kept since the start, so a second publication received at
    // any point of the run would be found.
    int publications = 0;
    for (const JSValue& frame : run.pending) publications += text(frame, "method") == "library.transcriptPublished";
    EXPECT_EQ(publications, 1);
    // finish closes the core's input and waits for its end, so no request can follow it.
    run.finish();
    std::cout << "road run time: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms\n";
}

// Reprocessing and an asked-for cleanup of a saved meeting each publish their
// new revision as the current transcript through the saved-audio hand-off.
TEST(EndToEndExecutable, ReprocessingAndCleanupOfASavedMeetingBecomeCurrent) {
    // Three publications are expected in this order: the automatic cleanup after the stop, the
    // reprocessing, then the requested cleanup. Each must be awaited before the next step, as the
    // numbers given to nth count from the start of the run.
    EndToEnd run(kStreamedTone);
    ASSERT_TRUE(run.hello);
    const std::string id = run.recordAndStop();
    ASSERT_FALSE(id.empty());
    const fs::path meeting = run.library / id;
    const auto nth = [&](const std::string& method, int n) { return run.nth(method, n); };
    // Reads the manifest from disk on each call, so it shows the state of that moment and has to
    // be called after the awaited publication. The value is returned as a copy, since the parsed
    // manifest ends with the call.
    const auto current = [&] { return *JSValue::parse(fileText(meeting / "manifest.json"))["currentTranscript"]; };
    ASSERT_NE(nth("library.transcriptPublished", 1)["params"], nullptr);

    const std::string job = R"({"store":"e2e","root":")" + run.root() + R"(","cacheDirectory":")" + run.cache() +
                            R"(","meetingId":")" + id + "\"";
    // The automatic cleanup's re-transcription ended first.
    ASSERT_NE(nth("transcription.reprocess.ended", 1)["params"], nullptr);
    const JSValue begun = run.result("transcription.reprocess.begin", job + R"(,"locale":"en-US","observable":true})");
    // The second end belongs to the job begun above, as the automatic one was the first. Comparing
    // the job ids confirms it.
    const JSValue ended = nth("transcription.reprocess.ended", 2);
    ASSERT_NE(ended["params"], nullptr);
    EXPECT_EQ(text(*(*ended["params"])["snapshot"], "jobId"), text(begun, "jobId")) << begun.compact();
    const std::string reprocessed = text(*(*ended["params"])["snapshot"], "revisionId");
    EXPECT_EQ(text(*(*ended["params"])["snapshot"], "phase"), "completed") << ended.compact();
    // The publication is awaited before the manifest is read, so the next two checks see the
    // reprocessed revision and its snapshot.
    ASSERT_NE(nth("library.transcriptPublished", 2)["params"], nullptr);
    EXPECT_EQ(text(current(), "transcriptRevisionId"), reprocessed);
    EXPECT_TRUE(fs::exists(meeting / "transcript-snapshots" / (text(current(), "transcriptSnapshotId") + ".json")));

    const JSValue cleaned = run.result("cleanup.process", job + "}");
    const JSValue& outcome = *cleaned["snapshot"];
    EXPECT_EQ(text(outcome, "status"), "completed") << cleaned.compact();
    const std::string retranscribed = text(outcome, "transcriptRevisionId");
    // The cleanup has to make a revision of its own. An id equal to the reprocessed one would mean
    // that nothing was transcribed anew.
    EXPECT_TRUE(JSText::isUUID(retranscribed) && retranscribed != reprocessed) << cleaned.compact();
    ASSERT_NE(nth("library.transcriptPublished", 3)["params"], nullptr);
    EXPECT_EQ(text(current(), "transcriptRevisionId"), retranscribed);
    EXPECT_TRUE(fs::exists(meeting / "transcript-snapshots" / (text(current(), "transcriptSnapshotId") + ".json")));

    EXPECT_EQ(run.result("recording.session.close").compact(), "{}");
    run.finish();
}

// A meeting this core recorded and cleaned imports into a second library with
// its audio versions, and reads there as it does at home: the same current
// transcript, the same cleanup state and the cleaned microphone played back.
TEST(EndToEndExecutable, ARecordedAndCleanedMeetingImportsIntoAnotherLibrary) {
    // Here the meeting exists in two libraries under the same id, so requests differ only in their
    // root, and each answer from the second library is compared with the one from the first.
    EndToEnd run(kStreamedTone);
    ASSERT_TRUE(run.hello);
    const std::string id = run.recordAndStop();
    ASSERT_FALSE(id.empty());
    // Background work must have settled before the folder is imported. Otherwise the core could
    // still change the files that are being copied and then compared one by one.
    ASSERT_TRUE(run.idleAfter("library.transcriptPublished"));
    const fs::path meeting = run.library / id;
    ASSERT_TRUE(fs::is_directory(meeting / "audio-revisions"));
    test::TempFolder away{"orvane-second-library"};
    const std::string there = away.path().string();

    const JSValue imported =
        run.result("import.meeting", R"({"root":")" + there + R"(","sourceDirectory":")" + meeting.string() + "\"}");
    const JSValue& entry = *imported["entry"];
    EXPECT_EQ(text(entry, "id"), id) << imported.compact();
    // The title's origin changes with the import: the recording itself had "unknown".
    EXPECT_EQ(text(entry, "titleOrigin"), "imported");
    EXPECT_EQ(text(entry, "transcriptStatus"), "completed");

    // Every file of the audio versions came along unchanged.
    std::vector<std::string> versionFiles;
    // A file missing from the copy reads as empty text, so it fails the comparison with an
    // original that has content. Paths are taken relative to the meeting's folder, which makes
    // them valid in both libraries.
    for (const auto& item : fs::recursive_directory_iterator(meeting / "audio-revisions")) {
        if (!item.is_regular_file()) continue;
        const fs::path inside = fs::relative(item.path(), meeting);
        versionFiles.push_back(inside.string());
        EXPECT_EQ(fileText(away.path() / id / inside), fileText(item.path())) << inside;
    }
    // Directory iteration has no fixed order, so the paths are sorted before they are checked by
    // position. Only their ends are compared, because the folder above them is not known
    // beforehand.
    std::sort(versionFiles.begin(), versionFiles.end());
    ASSERT_EQ(versionFiles.size(), 3u);
    EXPECT_TRUE(versionFiles[0].ends_with("/microphone.wav")) << versionFiles[0];
    EXPECT_TRUE(versionFiles[1].ends_with("/result.json")) << versionFiles[1];
    EXPECT_TRUE(versionFiles[2].ends_with("/transcript-reference.json")) << versionFiles[2];

    const auto at = [&](const std::string& root) { return R"({"root":")" + root + R"(","meetingId":")" + id + "\""; };
    const JSValue homeState = *run.result("cleanup.state", at(run.root()) + "}")["snapshot"];
    EXPECT_EQ(text(homeState, "status"), "completed") << homeState.compact();
    // The imported meeting must report the same cleanup as the original, with the same revision
    // ids, though no cleanup was requested in the second library.
    EXPECT_EQ(run.sorted(*run.result("cleanup.state", at(there) + "}")["snapshot"]), run.sorted(homeState));

    const JSValue home = run.result("library.read", at(run.root()) + R"(,"source":"current"})");
    const JSValue read = run.result("library.read", at(there) + R"(,"source":"current"})");
    const JSValue& detail = *read["detail"];
    EXPECT_EQ(text(detail, "transcriptRevisionId"), text(*home["detail"], "transcriptRevisionId")) << read.compact();
    EXPECT_EQ(text(detail, "transcriptSha256"), text(*home["detail"], "transcriptSha256"));
    EXPECT_EQ((*detail["transcript"])["segments"]->compact(),
              (*(*home["detail"])["transcript"])["segments"]->compact());

    // The revision made from the cleaned audio still names its version.
    const auto fromCleanedAudio = [&](const std::string& root) {
        // Finds the revision that the cleanup made and returns the audio version it names. When
        // there is none, it returns a sentence with the whole listing, which matches no id, so the
        // failed comparison shows what was there.
        const JSValue listed = run.result("transcript.revisions.list", at(root) + "}");
        const JSValue* revisions = listed["revisions"];
        if (revisions && revisions->array())
            for (const JSValue& revision : *revisions->array())
                if (text(revision, "id") == text(homeState, "transcriptRevisionId"))
                    return text(revision, "audioRevisionId");
        return "no cleaned revision in " + listed.compact();
    };
    // Checked in both libraries, so a link missing at home is told apart from one lost by the
    // import.
    EXPECT_EQ(fromCleanedAudio(there), text(homeState, "audioRevisionId"));
    EXPECT_EQ(fromCleanedAudio(run.root()), text(homeState, "audioRevisionId"));

    run.result("recording.session.close");
    run.finish();
}

// A published re-transcription is handed to the open analysis queue; when the
// queue cannot take it, the transcript stands and the hand-off says so.
TEST(EndToEndExecutable, APublishedRevisionIsQueuedForAnalysisOrReportedWhenItCannotBe) {
    EndToEnd run(kStreamedTone);
    ASSERT_TRUE(run.hello);
    const std::string id = run.recordAndStop();
    ASSERT_FALSE(id.empty());
    const fs::path meeting = run.library / id;
    const auto nth = [&](const std::string& method, int n) { return run.nth(method, n); };
    const auto current = [&] { return *JSValue::parse(fileText(meeting / "manifest.json"))["currentTranscript"]; };
    // The recording's preparation publishes the automatic cleanup's
    // re-transcription some time after that job ended, rewriting the manifest.
    // It settles before any analysis queue is open and before a revision of
    // our own is made, which would see the meeting change under it.
    ASSERT_NE(nth("transcription.reprocess.ended", 1)["params"], nullptr);
    // idleAfter counts a report of idle work only when it comes after the publication; an earlier
    // one, from before the cleanup, would end the wait too soon.
    ASSERT_TRUE(run.idleAfter("library.transcriptPublished"));
    const fs::path settings = run.profile / "analysis-settings";
    EXPECT_EQ(
        run.result("analysisJobs.open", R"({"root":")" + run.root() + R"(","settingsDirectory":")" + settings.string() +
                                            R"(","audio":)" + run.audio() + R"(,"titles":false})")
            .compact(),
        "{}");
    const std::string inRoot = R"({"root":")" + run.root() + "\"}";
    // The queue starts empty, so the single job found later can only come from the reprocessing
    // that follows.
    EXPECT_EQ(run.result("analysisJobs.list", inRoot).compact(), R"({"jobs":[]})");

    const std::string job = R"({"store":"e2e","root":")" + run.root() + R"(","cacheDirectory":")" + run.cache() +
                            R"(","meetingId":")" + id + "\"";
    const JSValue begun = run.result("transcription.reprocess.begin", job + R"(,"locale":"en-US","observable":true})");
    const JSValue ended = nth("transcription.reprocess.ended", 2);
    ASSERT_NE(ended["params"], nullptr);
    EXPECT_EQ(text(*(*ended["params"])["snapshot"], "phase"), "completed") << ended.compact();
    const std::string reprocessed = text(*(*ended["params"])["snapshot"], "revisionId");
    // The new revision is already current when the job reports its end, so the manifest is read
    // here without waiting for the publication notice.
    EXPECT_EQ(text(current(), "transcriptRevisionId"), reprocessed);
    ASSERT_NE(nth("library.transcriptPublished", 2)["params"], nullptr);
    // The hand-off ran before the job ended, so the queue already holds it.
    const JSValue listed = run.result("analysisJobs.list", inRoot);
    ASSERT_EQ(listed["jobs"]->array()->size(), 1u) << listed.compact();
    const JSValue queued = (*listed["jobs"]->array())[0];
    EXPECT_EQ(text(queued, "meetingId"), id);
    EXPECT_EQ(text(queued, "transcriptRevisionId"), reprocessed) << queued.compact();
    // The job holds the digest as well as the revision's id, which ties the analysis to the exact
    // text that was published.
    EXPECT_EQ(text(queued, "transcriptSha256"), text(current(), "transcriptSha256")) << queued.compact();

    // Let the job settle before its file is spoiled, so no write of its own races the test:
    // a task reads as settled before its run has published its records into the meeting,
    // which rewrites the manifest; the run holds its audio work until then.
    const std::set<std::string> settledStates{"completed", "incomplete",  "unavailable", "failed",
                                              "cancelled", "interrupted", "skipped"};
    // The time is checked at the head of each round, and the assertion after the loop tells a
    // settled job from one that ran out of time.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Starts as busy so that at least one round is made, and ends only when a single round finds
    // both the tasks and the core's work at rest.
    for (bool busy = true; busy && std::chrono::steady_clock::now() < deadline;) {
        busy = false;
        const JSValue jobs = run.result("analysisJobs.list", inRoot);
        for (const auto [kind, task] : (*(*jobs["jobs"]->array())[0]["tasks"]).object()->entries()) {
            busy = busy || !settledStates.contains(text(task, "state"));
        }
        // The work state is asked for only once all tasks have settled. An answer without a
        // boolean counts as busy, so only an explicit false ends the wait.
        busy = busy || run.result("work.state")["busy"]->boolean() != std::optional<bool>(false);
        if (busy) std::this_thread::sleep_for(50ms);
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the analysis job did not settle";
    // The file is searched for below the settings folder, so the test does not depend on the
    // folders between them. The assertion after the loop keeps an empty path from being opened for
    // writing.
    fs::path jobFile;
    for (const auto& entry : fs::recursive_directory_iterator(settings)) {
        if (entry.path().filename() == "jobs.json") jobFile = entry.path();
    }
    ASSERT_FALSE(jobFile.empty());
    // Truncating replaces the whole content with text that does not parse. The temporary stream
    // closes at the end of the statement, so the spoiled file is complete before the next request.
    std::ofstream(jobFile, std::ios::trunc) << "{not json";

    // A re-transcription still becomes current; the failed hand-off is logged.
    const JSValue again = run.result("transcription.reprocess.begin", job + R"(,"locale":"en-US","observable":true})");
    const JSValue endedAgain = nth("transcription.reprocess.ended", 3);
    ASSERT_NE(endedAgain["params"], nullptr) << again.compact();
    EXPECT_EQ(text(*(*endedAgain["params"])["snapshot"], "phase"), "completed") << endedAgain.compact();
    // The failed hand-off must not undo the publication: the manifest names the new revision
    // although the queue could not take it.
    EXPECT_EQ(text(current(), "transcriptRevisionId"), text(*(*endedAgain["params"])["snapshot"], "revisionId"));
    EXPECT_TRUE(run.core->waitForLog("transcript_analysis_handoff_failed", 30s).has_value());
    // A cleanup that re-transcribes carries the warning in its outcome.
    const JSValue cleaned = run.result("cleanup.process", job + "}");
    const JSValue& outcome = *cleaned["snapshot"];
    EXPECT_EQ(text(outcome, "status"), "completed") << cleaned.compact();
    // The cleanup still counts as completed, and the failed hand-off appears only as its message.
    // The text is taken from the core's own constant, so a change of wording needs no change here.
    EXPECT_EQ(text(outcome, "message"), SavedAudioHandoff::analysisWarning) << cleaned.compact();
    EXPECT_EQ(text(current(), "transcriptRevisionId"), text(outcome, "transcriptRevisionId"));
    // call is used in place of result because an error is the expected answer. It also confirms
    // that the queue really was unreadable during the steps above.
    EXPECT_NE(run.call("analysisJobs.list", inRoot)["error"], nullptr);

    EXPECT_EQ(run.result("recording.session.close").compact(), "{}");
    // finish rejects log lines of level "error" and events ending in "_operation_failed". The
    // hand-off failure caused above passes only while it is logged under its present kind of name
    // and at another level.
    run.finish();
}

// A capture that dies in the middle of a recording must leave a meeting that is marked
// interrupted, can still be listed and played, and keeps the audio received so far. The core
// itself has to go on and end normally.
TEST(EndToEndExecutable, ACaptureThatExitsKeepsItsPartialAudio) {
    // The capture exits once the start has answered, however long the start took.
    const test::TempFolder exitGate{"orvane-capture-exit"};
    // The double waits for this file before it exits. The folder is declared before the core, so
    // it is destroyed after it and is there for as long as the double may look for it.
    const std::string exitNow = (exitGate / "exit").string();
    EndToEnd run(R"([{"started": {}}, {"audio": {"frames": 48000}}, {"awaitFile": ")" + exitNow +
                 R"("}, {"exit": 3}])");
    ASSERT_TRUE(run.hello);
    run.result("recording.session.open", R"({"root":")" + run.root() + R"(","audio":)" + run.audio() + "}");
    const JSValue started = run.startRecording();
    ASSERT_NE(started["result"], nullptr) << started.compact();
    // Creating the file, even an empty one, releases the double. It comes after the start has been
    // answered, so the exit falls into the recording and not into its start.
    std::ofstream(exitNow) << "";
    const std::string id = text(*(*started["result"])["session"], "id");

    // The error state and the capture error, in either order.
    bool errorPhase = false;
    std::string captureError;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Both signs are needed to end the loop, and they may come in either order. An empty
    // captureError means that the message has not been seen yet.
    while ((!errorPhase || captureError.empty()) && std::chrono::steady_clock::now() < deadline) {
        const JSValue frame = run.notification();
        if (text(frame, "method") != "recording.session.update") continue;
        const JSValue& update = *frame["params"];
        if (text(update, "kind") == "state" && text(*update["state"], "phase") == "error") errorPhase = true;
        if (text(update, "kind") == "capture-error") captureError = text(update, "message");
    }
    EXPECT_TRUE(errorPhase);
    // The status in the message is the 3 from the double's last step, so the real exit status has
    // to be passed on.
    EXPECT_EQ(captureError, "Application audio exited unexpectedly (status 3). Partial audio has been kept.");
    const fs::path meeting = run.library / id;
    EXPECT_EQ(text(JSValue::parse(fileText(meeting / "manifest.json")), "status"), "interrupted");
    // The tracks keep their partial names, unlike those of a stopped recording, which lose the
    // ending.
    EXPECT_TRUE(fs::exists(meeting / "microphone.webm.partial"));
    EXPECT_TRUE(fs::exists(meeting / "system-audio.wav.partial"));
    const JSValue listed = run.result("library.list", R"({"root":")" + run.root() + "\"}");
    EXPECT_EQ(text((*listed["entries"]->array())[0], "recordingStatus"), "interrupted");
    const JSValue playback =
        run.result("playback.get", R"({"store":"e2e","root":")" + run.root() + R"(","cacheDirectory":")" + run.cache() +
                                       R"(","meetingId":")" + id + "\"}");
    // Only part of the text is looked for, since the list may hold other warnings too, such as the
    // one about the microphone's alignment.
    EXPECT_NE(
        playback["warnings"]->compact().find("This recording was interrupted. Available audio may be incomplete."),
        std::string::npos)
        << playback.compact();
    run.result("recording.session.close");
    run.finish();
}

TEST(EndToEndExecutable, EndOfInputWhileRecordingStopsAndSavesTheMeeting) {
    // These outlive the first core, as does the library folder declared with them. The meeting is
    // recorded there, and not in the core's own library, so that a second core can open it
    // afterwards.
    std::string id;
    std::string root;
    test::TempFolder keep{"orvane-e2e-library"};
    {
        // The inner block ends the first core's fixture before the second one is made, so the two
        // do not run side by side.
        EndToEnd run(kStreamedTone);
        ASSERT_TRUE(run.hello);
        root = keep.path().string();
        run.result("recording.session.open",
                   R"({"root":")" + root + R"(","audio":{"store":"e2e","root":")" + root + R"("}})");
        const JSValue started = run.startRecording();
        ASSERT_NE(started["result"], nullptr) << started.compact();
        id = text(*(*started["result"])["session"], "id");
        std::this_thread::sleep_for(1s);
        const auto closed = std::chrono::steady_clock::now();
        // The end of input takes the place of a stop request: no request follows it, and the core
        // has to finish the meeting by itself.
        run.core->closeInput();
        // The exit is awaited before the manifest is read; until then the core may still be
        // writing the meeting.
        EXPECT_EQ(run.core->wait(90s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - closed, 90s);
        // Closing the session side stops the recording as "recording.session.stop" would.
        EXPECT_EQ(text(JSValue::parse(fileText(keep / id / "manifest.json")), "status"), "completed");
        // Signal 0 sends nothing and only asks whether the process exists, so a result other than
        // 0 means that it is gone.
        for (const int pid : run.companions()) EXPECT_NE(::kill(pid, 0), 0);
    }
    // The second core knows nothing of the first and has only the folder to go by. Finding the
    // meeting completed there shows that all it needs was saved to disk before the first core
    // ended.
    EndToEnd second(kStreamedTone);
    ASSERT_TRUE(second.hello);
    const JSValue listed = second.result("library.list", R"({"root":")" + root + "\"}");
    ASSERT_EQ(listed["entries"]->array()->size(), 1u);
    EXPECT_EQ(text((*listed["entries"]->array())[0], "id"), id);
    EXPECT_EQ(text((*listed["entries"]->array())[0], "recordingStatus"), "completed");
    second.finish();
}

}  // namespace end_to_end_tests
}  // namespace orvane
