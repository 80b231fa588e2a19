/*
 * Runs the real orvane-core executable as a child process and checks, through its JSON frames, how
 * meetings are imported, listed, exported and cleaned up after. The fixture builds a finished
 * meeting outside the recordings folder, starts a core and takes the hello frame off the stream,
 * so that later reads meet replies. The usual path is import, then the transcript digest from the
 * library, then an export snapshot, whose fingerprint goes back with the save. Profile and
 * recordings live in temporary folders that outlast a single core, so a test can stop or kill one
 * process and check what the next one makes of the files on disk.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Playback/MeetingAudioFixtures.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "support/CoreShell.hpp"
#include "support/TempFiles.hpp"
#include "support/Unprivileged.hpp"

namespace orvane {
namespace exchange_executable_tests {

namespace fs = std::filesystem;
using test::kMeetingId;
using testing::CoreShell;

// The catch-all refusal. Several unrelated causes below share it: a save without a fingerprint, a
// missing destination folder, a relative root and an unknown meeting.
const std::string generic =
    "The export could not be completed. Check the saved meeting and destination folder, then try again. Your meeting "
    "is unchanged.";
// Expected when the fingerprint sent with a save does not match the meeting as it is now, for
// example after a rename.
const std::string changed = "The saved meeting or brief changed. Reload it and try exporting again.";

// Binary mode keeps the bytes as they are, so the result can be compared directly with a
// snapshot's text.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives a JSON string literal, quotation marks included, so paths can be spliced into the
// hand-written parameters whatever characters they hold.
std::string quoted(const std::string& text) { return JSONValue(text).serialized(); }

// A reply without an error yields its own text after "answered: ", so a comparison with an
// expected message fails and shows what came back instead.
std::string errorOf(const JSONValue& reply) {
    const JSONValue* error = reply["error"];
    if (!error) return "answered: " + reply.serialized().substr(0, 300);
    return *(*error)["message"]->string();
}

// The core executable over an empty recordings folder, with a finished
// meeting (both tracks and a transcript) in a folder of its own to import.
class ExchangeExecutableTest : public ::testing::Test {
protected:
    test::MeetingLibraryFixture source;
    // Members are destroyed in reverse order of declaration. The folders stand before the core, so
    // the shell goes first and the folders are removed after it.
    test::TempFolder profile{"orvane-exchange-profile"};
    test::TempFolder fixture{"orvane-exchange-fixture"};
    test::TempFolder recordingsFolder{"orvane-exchange-recordings"};
    test::TempFolder exportsFolder{"orvane-exchange-exports"};
    // Taken from the folder declared above, which must therefore be constructed first; keep this
    // order when moving members.
    const std::string recordings = recordingsFolder.path().string();
    const fs::path exports = exportsFolder.path();
    std::unique_ptr<CoreShell> core;
    // The last id handed out by call, which raises it first, so the first request has id 1. It
    // runs on across restarts of the core, and tests that send requests themselves must avoid ids
    // that call uses.
    int ids = 0;

    // Writes both tracks before the manifest, because the manifest's track entries take the values
    // those writers return. The title set here is what the suggested export names are later
    // checked against.
    void SetUp() override {
        const std::int64_t microphone = source.writeMicrophoneWebM(50);
        const std::int64_t system = test::writeWav(source.meeting() / "system-audio.wav", 32'000);
        JSValue manifest = test::MeetingLibraryFixture::manifest(
            {test::MeetingLibraryFixture::track("microphone", "microphone.webm", "audio/webm;codecs=opus", microphone),
             test::MeetingLibraryFixture::track("system-audio", "system-audio.wav", "audio/wav", system, 0.0,
                                                "native-timeline")});
        manifest.object()->set("title", JSValue(std::string("Weekly sync")));
        manifest.object()->set("captureMode", JSValue(std::string("all-system")));
        source.writeManifest(manifest);
        // The session id must be the meeting's own id. The text of the second segment is what the
        // export test later looks for in the snapshot.
        source.writeText(
            source.meeting() / "transcript.json",
            R"({"schemaVersion":1,"sessionId":")" + kMeetingId +
                R"(","providerId":"apple-speech","locale":"en-US","startedAt":"2026-01-02T10:00:00.000Z",)"
                R"("status":"completed","segments":[)"
                R"({"id":"1","source":"microphone","startMs":0,"endMs":900,"text":"Budget first.","isFinal":true},)"
                R"({"id":"2","source":"system-audio","startMs":1000,"endMs":2000,"text":"Agreed, then hiring.","isFinal":true}]})");
        start();
        ASSERT_TRUE(core->frameText());  // hello
    }

    // Leaves the hello frame unread; each caller reads it next. The new process is launched before
    // the assignment drops the old shell, so a test that needs the former core gone must stop it
    // before calling this.
    void start() {
        // The core is expected beside the test binary, which the /proc link finds whatever the
        // working directory is.
        core = CoreShell::process((fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string(),
                                  {"--recording-fixture", fixture.path().string(), "--identity", "development",
                                   "--profile", profile.path().string()});
    }

    // Large meetings take long under the sanitizers: a longer wait than the shell's.
    JSONValue call(const std::string& method, const std::string& params) {
        // Sends one request and discards frames until one carries its id, so a reply to another
        // request that arrives meanwhile is lost. The 120 seconds apply to each frame, not to the
        // whole wait.
        const int id = ++ids;
        core->request(JSONValue(id), method, JSONValue::parse(params));
        for (;;) {
            JSONValue frame = core->frame(std::chrono::seconds(120));
            if (const JSONValue* got = frame["id"]; got && got->number() && *got->number() == id) return frame;
        }
    }
    // For calls that must succeed. An error is recorded as a test failure with the start of the
    // reply, but the test goes on with a default value; use call where a refusal is a possible
    // answer.
    JSONValue result(const std::string& method, const std::string& params) {
        const JSONValue reply = call(method, params);
        EXPECT_NE(reply["result"], nullptr) << method << " " << reply.serialized().substr(0, 400);
        return reply["result"] ? *reply["result"] : JSONValue();
    }

    // The JSON text of a result, read through its transfer when it came as one.
    std::string transferred(const JSONValue& answer) {
        // Without a "$transfer" member the answer is already the whole result. Callers can
        // therefore pass either kind and get the same JSON text back.
        const JSONValue* transfer = answer["$transfer"];
        if (!transfer) return answer.serialized();
        // The announced size counts decoded bytes, the same unit as the offsets below, not the
        // longer base64 text.
        const auto total = static_cast<std::size_t>(*answer["bytes"]->number());
        std::string printed;
        // The offset of each read is the number of bytes gathered so far: after a first chunk of
        // 1,000 bytes the next read asks for offset 1000. The limit of 64 reads ends the loop even
        // if chunks come back empty.
        for (int chunk = 0; printed.size() < total && chunk < 64; ++chunk) {
            const JSONValue read =
                result("core.transfer.read", R"({"transferId":)" + transfer->serialized() + R"(,"offset":)" +
                                                 std::to_string(printed.size()) + "}");
            // A chunk that is absent or does not decode ends the loop early, and the size check
            // below then reports the shortfall.
            const auto bytes = read["bytes"] ? wireBase64Decoded(*read["bytes"]->string()) : std::nullopt;
            if (!bytes) break;
            printed.append(bytes->begin(), bytes->end());
            if (*read["done"]->boolean()) break;
        }
        EXPECT_EQ(printed.size(), total);
        return printed;
    }

    // Imports the fixture's meeting into the shared recordings folder. A second call in the same
    // test would be refused as a duplicate, and result would record that as a failure.
    std::string imported() {
        return result("import.meeting", R"({"root":)" + quoted(recordings) + R"(,"sourceDirectory":)" +
                                            quoted(source.meeting().string()) + "}")
            .serialized();
    }

    // Builds the request object for the fixture's meeting only. Format and digest are inserted
    // without escaping, so they must be plain text such as "markdown" and hex digits.
    std::string request(const std::string& format, const std::string& digest) const {
        return R"({"meetingId":")" + kMeetingId + R"(","transcriptSha256":")" + digest + R"(","format":")" + format +
               R"(","content":"transcript"})";
    }

    // Reads the meeting through transferred, since a long transcript can make even this reply too
    // large for one frame. Gives an empty string when the detail or its digest is absent, which
    // callers catch by asserting a length of 64, that of a SHA-256 in hex.
    std::string digest(const std::string& meetingId = kMeetingId) {
        const JSONValue got = JSONValue::parse(transferred(
            result("library.get", R"({"root":)" + quoted(recordings) + R"(,"meetingId":")" + meetingId + R"("})")));
        const JSONValue* detail = got["detail"];
        return detail && (*detail)["transcriptSha256"] ? *(*detail)["transcriptSha256"]->string() : "";
    }

    // Returns the saved file's name on success and the error message on refusal, so one string
    // comparison covers both outcomes. The protected directories are passed as the text of a JSON
    // array.
    std::string save(const std::string& requestText, const std::string& filePath, const std::string& fingerprint,
                     const std::string& protectedDirectories = "[]") {
        // The object is left open here; the closing brace is added at the call, after the optional
        // fingerprint.
        std::string params = R"({"root":)" + quoted(recordings) + R"(,"request":)" + requestText + R"(,"filePath":)" +
                             quoted(filePath) + R"(,"protectedDirectories":)" + protectedDirectories;
        // An empty fingerprint means the key is left out altogether, which is a different case
        // from sending a wrong one.
        if (!fingerprint.empty()) params += R"(,"fingerprint":")" + fingerprint + R"(")";
        const JSONValue reply = call("export.save", params + "}");
        if (const JSONValue* answered = reply["result"]) return *(*answered)["fileName"]->string();
        return errorOf(reply);
    }

    // Sorted because directory iteration has no fixed order. Hidden files are listed too, so a
    // leftover temporary file would show up in the comparisons.
    std::vector<std::string> exported() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(exports)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ExchangeExecutableTest, AnImportedMeetingIsExportedAndSaved) {
    const JSONValue entry = JSONValue::parse(imported());
    ASSERT_NE(entry["entry"], nullptr);
    EXPECT_EQ(*(*entry["entry"])["id"]->string(), kMeetingId);
    EXPECT_EQ(*(*entry["entry"])["titleOrigin"]->string(), "imported");
    const std::string sha = digest();
    ASSERT_EQ(sha.size(), 64u);

    // Sent together, answered in arrival order.
    const std::string snapshotParams = R"({"root":)" + quoted(recordings) + R"(,"request":)";
    // Sent on the shell directly, because call would wait for the first reply before the second
    // request could go out. Ids 101 and 102 stay well clear of the low numbers call has used so
    // far.
    core->request(JSONValue(101.0), "export.snapshot", JSONValue::parse(snapshotParams + request("text", sha) + "}"));
    core->request(JSONValue(102.0), "export.snapshot",
                  JSONValue::parse(snapshotParams + request("markdown", sha) + "}"));
    const JSONValue first = core->frame();
    const JSONValue second = core->frame();
    ASSERT_EQ(*first["id"]->number(), 101.0);
    ASSERT_EQ(*second["id"]->number(), 102.0);
    ASSERT_NE(first["result"], nullptr) << first.serialized();
    ASSERT_NE(second["result"], nullptr) << second.serialized();
    const JSONValue& text = *first["result"];
    const JSONValue& markdown = *second["result"];
    EXPECT_EQ(*text["fileName"]->string(), "Weekly sync - transcript.txt");
    EXPECT_EQ(*markdown["fileName"]->string(), "Weekly sync - transcript.md");
    const std::string fingerprint = *text["fingerprint"]->string();
    // The fingerprint does not depend on the format, which is why the markdown row below can be
    // saved with the one taken from the text snapshot.
    EXPECT_EQ(*markdown["fingerprint"]->string(), fingerprint);
    EXPECT_NE(text["text"]->string()->find("Agreed, then hiring."), std::string::npos);
    EXPECT_NE(*markdown["text"]->string(), *text["text"]->string());

    const std::string protectedMessage =
        "Save the export outside Orvane's recordings and application-data folders. Original meeting files cannot be "
        "replaced.";
    struct Case {
        const char* name;
        std::string format;
        std::string filePath;
        std::string fingerprint;
        std::string protectedDirectories;
        std::string answer;
    };
    // The rows run in order and share one folder: "an existing file" is refused only because the
    // "text" row has already written sync.txt. The "text" row also shows that naming a protected
    // folder does not block a save elsewhere.
    const std::vector<Case> cases{
        {"no fingerprint", "text", (exports / "none.txt").string(), "", "[]", generic},
        {"another fingerprint", "text", (exports / "other.txt").string(), std::string(64, '0'), "[]", changed},
        {"text into .md", "text", (exports / "plain.md").string(), fingerprint, "[]",
         "Choose a new .txt file for this export."},
        {"a missing folder", "text", (exports / "missing" / "a.txt").string(), fingerprint, "[]", generic},
        {"the recordings folder", "text", recordings + "/copy.txt", fingerprint, "[" + quoted(recordings) + "]",
         protectedMessage},
        {"text", "text", (exports / "sync.txt").string(), fingerprint, "[" + quoted(recordings) + "]", "sync.txt"},
        {"markdown", "markdown", (exports / "sync.md").string(), fingerprint, "[]", "sync.md"},
        {"an existing file", "text", (exports / "sync.txt").string(), fingerprint, "[]",
         "A file already exists at that location. Choose a different filename; existing files are never replaced."},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(save(request(row.format, sha), row.filePath, row.fingerprint, row.protectedDirectories), row.answer)
            << row.name;
    }
    // Only the two accepted saves may have left anything; a file from a refused row, or a
    // temporary one, would lengthen this list.
    EXPECT_EQ(exported(), (std::vector<std::string>{"sync.md", "sync.txt"}));
    EXPECT_FALSE(fs::exists(recordings + "/copy.txt"));
    EXPECT_EQ(fileText(exports / "sync.txt"), *text["text"]->string());
    EXPECT_EQ(fileText(exports / "sync.md"), *markdown["text"]->string());
    struct stat status {};
    ASSERT_EQ(::stat((exports / "sync.txt").c_str(), &status), 0);
    // The mask keeps the permission bits alone: the export can be read and written by its owner
    // and by nobody else.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // Renamed after the snapshot: the save refuses and writes nothing.
    result("library.rename",
           R"({"root":)" + quoted(recordings) + R"(,"meetingId":")" + kMeetingId + R"(","title":"Hiring plan"})");
    // The transcript digest is the same as before and the next snapshot still accepts it. Only the
    // fingerprint covers the title, so it alone reveals the rename.
    EXPECT_EQ(save(request("text", sha), (exports / "late.txt").string(), fingerprint), changed);
    EXPECT_FALSE(fs::exists(exports / "late.txt"));
    const JSONValue renamed = result("export.snapshot", snapshotParams + request("text", sha) + "}");
    EXPECT_EQ(*renamed["fileName"]->string(), "Hiring plan - transcript.txt");
    EXPECT_NE(*renamed["fingerprint"]->string(), fingerprint);
}

TEST_F(ExchangeExecutableTest, RefusalsNameTheirCause) {
    // Has the length of a real digest but belongs to no saved transcript; the recordings folder is
    // still empty while these rows run.
    const std::string sha(64, 'a');
    struct Case {
        const char* name;
        std::string method;
        std::string params;
        std::string message;
    };
    const std::string folderFormat =
        "Choose one Orvane meeting folder named with its recording ID, containing manifest.json, its audio files, and "
        "optional transcript, notes, transcript revisions and snapshots. Other folder formats are not supported.";
    // A missing request gets the general message, while an empty request object gets the specific
    // one about choosing a transcript or brief.
    const std::vector<Case> cases{
        {"a relative root", "export.snapshot", R"({"root":"recordings","request":)" + request("text", sha) + "}",
         generic},
        // The request is checked before the root.
        {"a bad request and a relative root", "export.snapshot", R"({"root":"recordings","request":{}})",
         "Choose a saved transcript or brief to export."},
        {"no request", "export.snapshot", R"({"root":)" + quoted(recordings) + "}", generic},
        {"an unknown meeting", "export.snapshot",
         R"({"root":)" + quoted(recordings) + R"(,"request":)" + request("text", sha) + "}", generic},
        {"no source folder", "import.meeting", R"({"root":)" + quoted(recordings) + "}", folderFormat},
        {"a relative recordings folder", "import.meeting",
         R"({"root":"recordings","sourceDirectory":)" + quoted(source.meeting().string()) + "}",
         "Choose an absolute recordings folder."},
        {"a source that is no meeting", "import.meeting",
         R"({"root":)" + quoted(recordings) + R"(,"sourceDirectory":)" + quoted(exports.string()) + "}", folderFormat},
    };
    // Goes through call, since result would count each of these expected errors as a failure.
    for (const Case& row : cases) EXPECT_EQ(errorOf(call(row.method, row.params)), row.message) << row.name;
    // Must come before the import below. It shows that the refused imports created nothing in the
    // recordings folder.
    EXPECT_TRUE(fs::is_empty(recordings));

    // The first import has to succeed so that the second, with the same source and root, meets the
    // existing meeting.
    imported();
    EXPECT_EQ(errorOf(call("import.meeting", R"({"root":)" + quoted(recordings) + R"(,"sourceDirectory":)" +
                                                 quoted(source.meeting().string()) + "}")),
              "This meeting already exists in the recordings folder. Open the saved meeting or choose a different "
              "meeting to import. No existing files were replaced.");
    // End of input is the core's signal to finish; it must exit with status 0 even after this run
    // of refusals.
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
}

// A core running as nobody (tests run as root, whom permission bits do not
// stop) whose recordings folder cannot be made: the import is refused as
// denied access and leaves nothing behind.
TEST_F(ExchangeExecutableTest, AnImportDeniedFolderAccessSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the core as nobody";
    // The same number is given to setpriv below as text; the two must stay equal, or the folders
    // would belong to a different user than the one the core runs as.
    constexpr uid_t nobody = 65534;
    // A profile of its own, handed over to nobody, because the fixture's profile was made by root
    // and is in use by the root core.
    test::TempFolder unprivilegedProfile{"orvane-exchange-nobody"};
    test::TempFolder parent{"orvane-exchange-locked"};
    ASSERT_EQ(::chown(unprivilegedProfile.path().c_str(), nobody, nobody), 0);
    // The source is readable by anyone; the recordings folder's parent is
    // nobody's own but read-only, so the folder cannot be created.
    ::chmod(source.meeting().parent_path().parent_path().c_str(), 0755);
    const fs::path locked = parent.path() / "locked";
    fs::create_directory(locked);
    ASSERT_EQ(::chown(locked.c_str(), nobody, nobody), 0);
    ::chmod(parent.path().c_str(), 0755);
    ::chmod(locked.c_str(), 0500);
    // Its parent has mode 0500, which lets the owner list and enter it but not add entries, so
    // creating this folder fails for nobody.
    const fs::path denied = locked / "Recordings";

    // The build may sit where nobody cannot reach it (a clone under /root):
    // then the core and its resource bundle run from a copy nobody can read.
    const fs::path built = fs::read_symlink("/proc/self/exe").parent_path();
    fs::path executable = built / "orvane-core";
    test::TempFolder copy{"orvane-exchange-nobody-core"};
    // The check runs as nobody, since root would pass it regardless of the folders above the file.
    // A nonzero result means the executable cannot be reached or run by that user, and a copy is
    // used.
    if (testing::runUnprivileged([&] { return ::access(executable.c_str(), X_OK) == 0 ? 0 : 1; }) != 0) {
        ::chmod(copy.path().c_str(), 0755);
        fs::copy_file(executable, copy.path() / "orvane-core");
        // The bundle is copied next to the executable, keeping the same layout as in the build
        // folder.
        fs::copy(built / "OrvaneCore_CoreProtocol.bundle", copy.path() / "OrvaneCore_CoreProtocol.bundle",
                 fs::copy_options::recursive);
        executable = copy.path() / "orvane-core";
    }
    // setpriv replaces itself with the core after switching ids, so the shell's pipes and exit
    // status are the core's own. Clearing the groups keeps root's supplementary groups from
    // granting access.
    auto unprivileged = CoreShell::process(
        "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", executable.string(), "--identity",
                             "development", "--profile", unprivilegedProfile.path().string()});
    ASSERT_TRUE(unprivileged->frameText());  // hello
    unprivileged->request(JSONValue(1), "import.meeting",
                          JSONValue::parse(R"({"root":)" + quoted(denied.string()) + R"(,"sourceDirectory":)" +
                                           quoted(source.meeting().string()) + "}"));
    const JSONValue reply = unprivileged->frame(std::chrono::seconds(120));
    EXPECT_EQ(errorOf(reply),
              "The meeting could not be imported because folder access was denied. Select the source and recordings "
              "folders again. The source files were not changed.");
    // Checked by the test as root, so a false result means the folder is absent and not merely
    // hidden by permissions.
    EXPECT_FALSE(fs::exists(denied));
    unprivileged->closeInput();
    EXPECT_EQ(unprivileged->wait(), 0);
    ::chmod(locked.c_str(), 0700);
}

// A result above the 4 MiB frame comes as a transfer whose chunks rebuild the
// snapshot.
TEST_F(ExchangeExecutableTest, ALargeSnapshotComesAsATransfer) {
    // This meeting is written straight into the recordings folder, not imported, so its id differs
    // from the fixture's and must be passed to digest.
    const std::string meetingId = "7d4c2b1a-0f9e-4d8c-b7a6-5e4d3c2b1a09";
    fs::create_directories(recordingsFolder / meetingId);
    std::ofstream(recordingsFolder / meetingId / "manifest.json")
        << R"({"schemaVersion":1,"id":")" + meetingId +
               R"(","title":"Long review","startedAt":"2026-03-01T10:00:00.000Z","endedAt":"2026-03-01T13:00:00.000Z",)"
               R"("status":"completed","captureMode":"all-system"})";
    std::string segments;
    // Within the saved transcript's 4 MiB of text; the quotation marks the
    // JSON of the result escapes take it past the frame.
    std::string quotes;
    // The raw literal is three characters, w, a backslash and a quotation mark, which parse to
    // two. Each segment thus holds 3,600 characters of such text but needs 5,400 once escaped.
    // Over 1,000 segments that is about 3.6 million bytes of text, below 4,194,304, and about 5.4
    // million in the JSON result, above it.
    for (int i = 0; i < 1800; ++i) quotes += R"(w\")";
    for (int i = 0; i < 1'000; ++i) {
        if (i > 0) segments += ",";
        // Segments follow each other without overlap: number 2 runs from 2000 to 2900 ms.
        segments += R"({"id":"s)" + std::to_string(i) + R"(","source":"microphone","startMs":)" +
                    std::to_string(i * 1'000) + R"(,"endMs":)" + std::to_string(i * 1'000 + 900) + R"(,"text":"Line )" +
                    std::to_string(i) + " " + quotes + R"(","isFinal":true})";
    }
    std::ofstream(recordingsFolder / meetingId / "transcript.json")
        << R"({"schemaVersion":1,"sessionId":")" + meetingId +
               R"(","providerId":"apple-speech","locale":"en-US","startedAt":"2026-03-01T10:00:00.000Z",)"
               R"("status":"completed","segments":[)" +
               segments + "]}";
    const std::string sha = digest(meetingId);
    ASSERT_EQ(sha.size(), 64u);
    // Spelled out here because the request helper always names the fixture's meeting.
    const std::string requestText = R"({"meetingId":")" + meetingId + R"(","transcriptSha256":")" + sha +
                                    R"(","format":"text","content":"transcript"})";
    const JSONValue announced =
        result("export.snapshot", R"({"root":)" + quoted(recordings) + R"(,"request":)" + requestText + "}");
    ASSERT_NE(announced["$transfer"], nullptr) << announced.serialized().substr(0, 300);
    EXPECT_GT(*announced["bytes"]->number(), 4'194'304.0);
    const std::string printed = transferred(announced);
    const JSValue snapshot = JSValue::parse(printed);
    ASSERT_NE(snapshot.object(), nullptr);
    std::vector<std::string> keys;
    for (auto [key, value] : snapshot.object()->entries()) keys.emplace_back(key);
    // Compares the order of the keys as well as their names, so the rebuilt JSON must keep the
    // members in this sequence.
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "fileName", "fingerprint"}));
    const std::string& text = *snapshot["text"]->string();
    EXPECT_GT(text.size(), 3'500'000u);
    // The first and last segments are both looked for, so text lost at either end of the transfer
    // would be noticed.
    EXPECT_NE(text.find("Line 0 w"), std::string::npos);
    EXPECT_NE(text.find("Line 999 w"), std::string::npos);
}

// SIGKILLs of the real core at moments spread over an import, from its
// staging folder's first appearance on: the next core lists the meeting whole
// or not at all, leaves nothing of the killed import, and imports the meeting
// again, or finds it there.
// What a killed core left in the profile and in the folder an export was
// writing to goes soon after the next start, with no call; what it left in a
// meeting's audio versions soon after the library's open, with no other call:
// not at the next use of each store, nor at the next export into that folder.
TEST_F(ExchangeExecutableTest, DeadWritersTemporariesGoSoonAfterTheStartAndTheLibrarysOpen) {
    // Drops the core from SetUp before anything is planted, so that the files are met by a fresh
    // start.
    core.reset();
    // The number is 4194305, one above the highest process id 64-bit Linux can be set to allow, so
    // no running process can match the name.
    const std::string dead = ".orvane-" + std::to_string((1 << 22) + 1) + "-1.tmp";
    const fs::path notes = profile.path() / "export-destinations";
    fs::create_directories(notes);
    fs::create_directories(profile.path() / "meeting-analysis" / "0123abcd");
    // Covers the profile's top level, a nested folder in it, the export destination and the note
    // about that destination.
    std::vector<fs::path> left = {
        profile.path() / (".recording-preferences.x" + dead),
        profile.path() / "meeting-analysis" / "0123abcd" / (".jobs.x" + dead),
        exports / (".export-1" + dead),
        notes / ("export-1" + dead),
    };
    for (const fs::path& path : left) std::ofstream(path) << "";
    // Written after the loop, which leaves the note empty. Nothing else in this test tells the
    // core about the exports folder: neither the start arguments nor the one call name it.
    std::ofstream(notes / ("export-1" + dead)) << exports.string() << "\n";
    // A folder with a file of 1 MiB inside, so its removal has to be recursive, unlike that of the
    // single files above.
    const fs::path building = fs::path(recordings) / kMeetingId / "audio-revisions" / (".1-2" + dead);
    fs::create_directories(building);
    std::ofstream(building / "microphone.wav") << std::string(1 << 20, 'x');

    start();
    ASSERT_TRUE(core->frameText());  // hello
    EXPECT_NE(call("library.session.open", R"({"root":)" + quoted(recordings) + "}")["result"], nullptr);
    // Added only now because the loop above opens each listed path as a file, and this one is a
    // folder.
    left.push_back(building);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto anyLeft = [&] {
        return std::any_of(left.begin(), left.end(), [](const fs::path& path) { return fs::exists(path); });
    };
    // Cleanup happens in the background after the start and the open, so the test polls every 20
    // ms and stops as soon as all paths are gone; 30 seconds is the limit, not the usual wait.
    while (anyLeft() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const fs::path& path : left) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(exported(), std::vector<std::string>{});
}

// Where a kill lands depends on the machine's speed, so either outcome is accepted. What the disk
// shows afterwards decides which answers the next core must give.
TEST_F(ExchangeExecutableTest, AnImportKilledMidWayIsWholeOrAbsentForTheNextCore) {
    // Kept in sorted order, because names returns its entries sorted.
    const std::vector<std::string> whole{"manifest.json", "microphone.webm", "system-audio.wav", "transcript.json"};
    // Uses the error code form, so a folder that cannot be opened gives an empty list and does not
    // throw. Hidden entries count, which lets it see a staging folder.
    const auto names = [](const fs::path& folder) {
        std::vector<std::string> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) found.push_back(entry.path().filename());
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::string exists =
        "This meeting already exists in the recordings folder. Open the saved meeting or choose a different meeting "
        "to import. No existing files were replaced.";
    // The delays double to spread the kills from the very start of the copying to late in the
    // import or past its end.
    for (const int delayMs : {0, 1, 2, 4, 8, 16, 32, 64}) {
        SCOPED_TRACE("killed " + std::to_string(delayMs) + " ms into the import");
        // A new root for each round, so an import that survived one kill cannot make the next
        // round's import a duplicate.
        test::TempFolder rootFolder{"orvane-exchange-killed"};
        const fs::path root = rootFolder.path();
        const std::string params =
            R"({"root":)" + quoted(root.string()) + R"(,"sourceDirectory":)" + quoted(source.meeting().string()) + "}";
        // Sent without waiting for the reply, since call would return only once the import was
        // over and leave nothing to interrupt.
        core->request(JSONValue(++ids), "import.meeting", JSONValue::parse(params));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits for the first entry of any name in the root, so the delay counts from the moment
        // the import begins to write and not from the sending of the request.
        while (std::chrono::steady_clock::now() < deadline && names(root).empty())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(core->pid(), SIGKILL);
        // The killed process is waited for before the next start, so two cores never work on the
        // same profile here. Its exit status does not matter.
        core->wait();
        start();
        ASSERT_TRUE(core->frameText());  // hello

        // Looks for the meeting under its final name, before any call names this root to the new
        // core. If that folder exists, it must already hold all four files.
        const bool present = fs::exists(root / kMeetingId);
        if (present) {
            EXPECT_EQ(names(root / kMeetingId), whole);
        }
        const JSONValue listed = result("library.list", R"({"root":)" + quoted(root.string()) + "}");
        ASSERT_NE(listed["entries"], nullptr);
        EXPECT_EQ(listed["entries"]->array()->size(), present ? 1u : 0u);
        // Stricter than the listing: an unfinished staging folder would not have to be listed, but
        // it would still appear among these names.
        EXPECT_EQ(names(root), present ? std::vector<std::string>{kMeetingId} : std::vector<std::string>{});
        const JSONValue again = call("import.meeting", params);
        // Uses call because a refusal is the right answer when the meeting survived. If it did
        // not, the same import must now succeed, so nothing left by the killed core may stand in
        // its way.
        EXPECT_EQ(again["result"] ? std::string("imported") : errorOf(again), present ? exists : "imported");
        EXPECT_EQ(names(root), std::vector<std::string>{kMeetingId});
        // Both branches end the same way, with one complete meeting, whether it came from the
        // killed import or from the repeated one.
        EXPECT_EQ(names(root / kMeetingId), whole);
    }
}

}  // namespace exchange_executable_tests
}  // namespace orvane
