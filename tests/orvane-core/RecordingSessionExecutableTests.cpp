/*
 * Drives a started core through a test session, sending JSON requests and comparing the replies.
 * One test takes a recording from open to stop on a clock it moves itself; the other two are
 * tables of requests that each spoil one folder and expect an exact refusal. Where a refusal is
 * possible they use `call`, whose reply holds either `error` or `result`, while `result` hands
 * back the inner value for steps meant to succeed. A single core serves a whole test, so state
 * left open by one request is still there for the next, and each test ends by closing the input
 * and expecting `wait` to give 0.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "orvane-core/SessionCore.hpp"

namespace orvane {
namespace recording_session_executable_tests {

namespace fs = std::filesystem;

// The core with a capture double that streams in real time and the safeguard clock file.
struct ClockedSession : test::SessionCore {
    // The capture script is JSON text built around `wallMs`: with 1000 its first step reads
    // {"started": {"captureStartedAtMs": 1000}}. The scripted capture start and the wall clock
    // therefore agree, which the start time and deadline expectations below rely on.
    ClockedSession(std::int64_t wallMs, std::int64_t monotonicMs)
        : SessionCore(R"({"record": {"steps": [{"started": {"captureStartedAtMs": )" + std::to_string(wallMs) +
                      R"(}}, {"stream": {"realtime": true, "chunkFrames": 4800}}, {"stopped": {}}]}})") {
        // The clock is set before the start, so the core has no moment of running without the
        // test's time.
        clock(wallMs, monotonicMs);
        start();
    }
};

TEST(RecordingSessionExecutable, TheFixtureClockDrivesTheDurationNoticeAndKeepExtendsIt) {
    // The two clocks have unrelated origins: the wall time is the real one in milliseconds, the
    // monotonic one a small fixed number. An expectation built from `wall` would not be met by a
    // value taken from the other clock.
    const std::int64_t wall = JSText::nowMs();
    const std::int64_t monotonic = 5'000'000;
    ClockedSession session(wall, monotonic);
    ASSERT_TRUE(session.hello);
    // The path is pasted into the JSON unescaped here and in the tests below, so it must hold no
    // quote or backslash.
    const std::string root = session.library.path().string();
    EXPECT_EQ(session
                  .result("recording.session.open",
                          R"({"root":")" + root + R"(","audio":{"store":"library","root":")" + root + R"("}})")
                  .compact(),
              "{}");
    const JSValue started = session.result(
        "recording.session.start", R"({"request":{"captureMode":"all-system","title":"Sync","titleOrigin":"user"}})");
    // Indexing a JSValue gives a pointer that is null for a missing key, so this must stop the
    // test before the dereferences that follow.
    ASSERT_NE(started["session"], nullptr);
    const std::string id = *(*started["session"])["id"]->string();
    EXPECT_EQ(*(*started["session"])["startedAt"]->string(), JSText::iso(wall));
    EXPECT_EQ(*(*started["session"])["libraryPath"]->string(), root);

    // Nothing to say yet; the same answer without a recording.
    EXPECT_EQ(session.result("recording.session.checkSafeguards").compact(), "{}");
    EXPECT_EQ((*session.result("recording.session.state")["state"])["safeguard"], nullptr);

    // 1 h 58 min later on both clocks: two minutes are left.
    session.clock(wall + 7'080'000, monotonic + 7'080'000);
    // The check answers with the same empty object when a notice is due as when none is; the
    // notice itself has to be read from the state.
    EXPECT_EQ(session.result("recording.session.checkSafeguards").compact(), "{}");
    // The state is copied into a value of its own because the reply it points into is a temporary
    // that ends with this statement.
    const JSValue state = *session.result("recording.session.state")["state"];
    ASSERT_NE(state["safeguard"], nullptr) << state.compact();
    // The id joins the start, the reason and the deadline, both times in wall milliseconds: a
    // start of 1000 gives "1000:duration-limit:7201000". The limit is 7,200,000 ms, so after
    // 7,080,000 ms there are 120,000 ms left, the 120 seconds expected below.
    const std::string noticeId = std::to_string(wall) + ":duration-limit:" + std::to_string(wall + 7'200'000);
    // The comparison is on text, so the keys are put in alphabetical order first; the order in
    // which the core writes them does not matter.
    EXPECT_EQ(test::SessionCore::sorted(*state["safeguard"]),
              R"({"deadlineMs":)" + std::to_string(wall + 7'200'000) + R"(,"noticeId":")" + noticeId +
                  R"(","reason":"duration-limit","remainingSeconds":120,"sessionId":")" + id + R"("})");

    // The notice id is right but the session is not, so nothing is kept. The notice has to survive
    // this attempt, or the matching request that follows could not be answered with true.
    EXPECT_EQ(
        session.result("recording.session.keep", R"({"sessionId":"other","noticeId":")" + noticeId + R"("})").compact(),
        R"({"kept":false})");
    EXPECT_EQ(
        session.result("recording.session.keep", R"({"sessionId":")" + id + R"(","noticeId":")" + noticeId + R"("})")
            .compact(),
        R"({"kept":true})");
    // The clock has not moved since the notice was seen, so its absence is the effect of the keep
    // and not of time passing.
    EXPECT_EQ((*session.result("recording.session.state")["state"])["safeguard"], nullptr);

    // The finished artifact carries the id given at the start, and that id is also the name of its
    // folder in the library.
    const JSValue stopped = session.result("recording.session.stop");
    ASSERT_NE(stopped["artifact"], nullptr);
    EXPECT_EQ(*(*stopped["artifact"])["id"]->string(), id);
    EXPECT_TRUE(fs::exists(session.library / id / "manifest.json"));
    session.core->closeInput();
    EXPECT_EQ(session.core->wait(), 0);
}

// Every folder a shell names as it opens a library's services: a relative or
// empty one is refused with the sentence that names it, before anything is
// opened or made, and the same open with absolute folders then succeeds.
TEST(RecordingSessionExecutable, EveryFolderTheOpensNameIsAbsoluteOrRefused) {
    test::SessionCore session("{}");
    session.start();
    ASSERT_TRUE(session.hello);
    const std::string root = session.library.path().string();
    const std::string settings = session.profile.path().string();
    const std::string cache = (session.profile.path() / "cache").string();
    const std::string window = "5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e01";
    const auto audio = [&](const std::string& audioRoot, const std::string& audioCache) {
        return R"({"store":")" + window + R"(","root":")" + audioRoot + R"(","cacheDirectory":")" + audioCache + "\"}";
    };
    const auto recording = [&](const std::string& at, const std::string& audioRoot, const std::string& audioCache) {
        return R"({"root":")" + at + R"(","audio":)" + audio(audioRoot, audioCache) + "}";
    };
    const auto queue = [&](const std::string& tail) {
        // `tail` is captured by copy because it is a parameter of the outer lambda and is gone
        // once that returns. `audio` may stay a reference, as it lives as long as the test.
        return [&, tail](const std::string& at, const std::string& folder, const std::string& audioRoot,
                         const std::string& audioCache) {
            return R"({"root":")" + at + R"(","settingsDirectory":")" + folder + R"(","audio":)" +
                   audio(audioRoot, audioCache) + "," + tail + "}";
        };
    };
    const auto briefs = queue(R"("cloudProvidersEnabled":false)");
    const auto analysis = queue(R"("titles":false)");
    // The reprocessing store names no cache folder, so this open has three folders to spoil: the
    // root and the caches of the window and the background.
    const auto library = [&](const std::string& at, const std::string& windowCache,
                             const std::string& backgroundCache) {
        return R"({"root":")" + at + R"(","audio":{"window":{"store":")" + window + R"(","cacheDirectory":")" +
               windowCache + R"("},"background":{"store":"5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e02","cacheDirectory":")" +
               backgroundCache + R"("},"reprocessing":{"store":"5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e03"}}})";
    };
    // Expected texts have the form that `failure` builds: the code, a space, the message.
    // `library.session.open` gives the same sentence about the root under -32602, so its row
    // spells that out instead of using this constant.
    const std::string libraryRoot = "-32000 The meeting library directory must be absolute.";
    const std::string playbackCache = "-32000 The playback cache must be absolute.";
    // Each row varies one folder and leaves the others usable, so a refusal can be put down to
    // that folder. An empty `close` means that nothing is closed after the good open. The
    // recording rows do this: their good opens all come out as the same request, which must
    // succeed again while already open.
    struct Case {
        std::string method;
        std::string folder;
        // With the folder relative (R) or empty (E); the open as it should be.
        std::function<std::string(const std::string&)> with;
        std::string refusal;
        std::string close;
    };
    // A queue is closed by naming its root; `library.session.close` is called without parameters.
    const std::string closeQueue = R"({"root":")" + root + "\"}";
    const std::vector<Case> cases{
        {"recording.session.open", "root", [&](const std::string& f) { return recording(f, root, cache); }, libraryRoot,
         ""},
        {"recording.session.open", "audio.root", [&](const std::string& f) { return recording(root, f, cache); },
         libraryRoot, ""},
        {"recording.session.open", "audio.cacheDirectory",
         [&](const std::string& f) { return recording(root, root, f); }, playbackCache, ""},
        {"briefJobs.open", "root", [&](const std::string& f) { return briefs(f, settings, root, cache); }, libraryRoot,
         "briefJobs.close"},
        {"briefJobs.open", "settingsDirectory", [&](const std::string& f) { return briefs(root, f, root, cache); },
         "-32000 The meeting notes settings directory must be absolute.", "briefJobs.close"},
        {"briefJobs.open", "audio.root", [&](const std::string& f) { return briefs(root, settings, f, cache); },
         libraryRoot, "briefJobs.close"},
        {"briefJobs.open", "audio.cacheDirectory",
         [&](const std::string& f) { return briefs(root, settings, root, f); }, playbackCache, "briefJobs.close"},
        {"analysisJobs.open", "root", [&](const std::string& f) { return analysis(f, settings, root, cache); },
         libraryRoot, "analysisJobs.close"},
        {"analysisJobs.open", "settingsDirectory", [&](const std::string& f) { return analysis(root, f, root, cache); },
         "-32000 The meeting analysis settings directory must be absolute.", "analysisJobs.close"},
        {"analysisJobs.open", "audio.root", [&](const std::string& f) { return analysis(root, settings, f, cache); },
         libraryRoot, "analysisJobs.close"},
        {"analysisJobs.open", "audio.cacheDirectory",
         [&](const std::string& f) { return analysis(root, settings, root, f); }, playbackCache, "analysisJobs.close"},
        {"library.session.open", "root", [&](const std::string& f) { return library(f, cache, cache); },
         "-32602 The meeting library directory must be absolute.", "library.session.close"},
        {"library.session.open", "audio.window.cacheDirectory",
         [&](const std::string& f) { return library(root, f, cache); },
         "-32602 The playback cache audio.window.cacheDirectory must be absolute.", "library.session.close"},
        {"library.session.open", "audio.background.cacheDirectory",
         [&](const std::string& f) { return library(root, cache, f); },
         "-32602 The playback cache audio.background.cacheDirectory must be absolute.", "library.session.close"},
    };
    // A relative folder is one below the core's working folder: it must not appear there.
    const std::string relative = "orvane-relative-folder";
    // A reply without an error becomes "none: " and the whole reply, which can match no expected
    // refusal and shows in the test output what came back instead.
    const auto failure = [](const JSValue& reply) {
        const JSValue* error = reply["error"];
        return error == nullptr
                   ? std::string("none: ") + reply.compact()
                   : (*error)["code"]->compact() + " " + std::string(JSValue::stringOr((*error)["message"], ""));
    };
    // Every relative form, the working folder itself and its parent among them.
    const std::vector<std::string> relatives = {relative,        "", ".", "./" + relative, "../" + relative, "..",
                                                relative + "/.."};
    // With 14 rows and 7 folder forms, 98 requests must be refused by the same running core.
    for (const Case& row : cases) {
        SCOPED_TRACE(row.method + " " + row.folder);
        for (const std::string& folder : relatives) {
            EXPECT_EQ(failure(session.call(row.method, row.with(folder))), row.refusal) << "with \"" << folder << "\"";
        }
        // Both paths are resolved against the working folder of the test itself, so the check
        // relies on the core sharing it. The second one covers the "../" form, which would land
        // beside that folder. A folder of this name left there beforehand would also fail the
        // check.
        EXPECT_FALSE(fs::exists(relative));
        EXPECT_FALSE(fs::exists("../" + relative));
        // Nothing was kept open: a queue open with other settings would refuse this one.
        const std::string absolute = row.folder.ends_with("cacheDirectory") ? cache : root;
        // The usable value depends on which folder the row spoils: "audio.window.cacheDirectory"
        // gets the cache by its ending, "settingsDirectory" the settings folder, and "root" or
        // "audio.root" the library.
        const std::string good = row.with(row.folder == "settingsDirectory" ? settings : absolute);
        EXPECT_NE(session.call(row.method, good)["result"], nullptr) << good;
        // Closing here lets the next row start without this queue or library session open.
        if (!row.close.empty()) session.result(row.close, row.close == "library.session.close" ? "" : closeQueue);
    }
    session.core->closeInput();
    EXPECT_EQ(session.core->wait(), 0);
}

// A NUL inside an absolute folder would end the path early at every system
// call, naming another folder: each open refuses it with the code it gives
// any refused folder, makes nothing, and keeps nothing open.
TEST(RecordingSessionExecutable, EveryOpenRefusesAFolderHoldingANul) {
    test::SessionCore session("{}");
    session.start();
    ASSERT_TRUE(session.hello);
    const std::string root = session.library.path().string();
    const std::string settings = session.profile.path().string();
    const std::string cache = (session.profile.path() / "cache").string();
    // Cut at its NUL the path names the folder "held" below `base`.
    const fs::path base = session.profile.path() / "nul";
    // The folder must exist for two reasons: a path cut to "held" then has a parent in which it
    // could be made, and `listing` would throw on a missing folder.
    fs::create_directory(base);
    const std::string nul = base.string() + "/held\\u0000back";
    const std::string window = "5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e01";
    const auto audio = [&](const std::string& audioRoot, const std::string& audioCache) {
        return R"({"store":")" + window + R"(","root":")" + audioRoot + R"(","cacheDirectory":")" + audioCache + "\"}";
    };
    // Unlike its namesake in the test above, this builds the finished request at once, because the
    // rows here hold request texts and not functions.
    const auto queue = [&](const std::string& tail, const std::string& at, const std::string& folder,
                           const std::string& audioRoot, const std::string& audioCache) {
        return R"({"root":")" + at + R"(","settingsDirectory":")" + folder + R"(","audio":)" +
               audio(audioRoot, audioCache) + "," + tail + "}";
    };
    const std::string briefs = R"("cloudProvidersEnabled":false)";
    const std::string analysis = R"("titles":false)";
    const auto library = [&](const std::string& at, const std::string& windowCache,
                             const std::string& backgroundCache) {
        return R"({"root":")" + at + R"(","audio":{"window":{"store":")" + window + R"(","cacheDirectory":")" +
               windowCache + R"("},"background":{"store":"5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e02","cacheDirectory":")" +
               backgroundCache + R"("},"reprocessing":{"store":"5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e03"}}})";
    };
    // The store is a parameter so that the two playback rows can use names of their own,
    // "nul-root" and "nul-cache", and neither meets a session made by the other.
    const auto serve = [&](const std::string& store, const std::string& at, const std::string& folder) {
        return R"({"store":")" + store + R"(","root":")" + at + R"(","cacheDirectory":")" + folder +
               R"(","url":"orvane-audio://meeting/m/microphone?token=00","method":"GET"})";
    };
    // The sentence does not say which folder was at fault, so the rows differ in the code alone:
    // -32602 for `library.session.open`, -32000 for the other methods.
    const std::string user = "-32000 A folder path holds a NUL character.";
    const std::string params = "-32602 A folder path holds a NUL character.";
    // An empty `good` ends the row after the refusal and the folder checks. An empty `close`
    // leaves whatever the good request opened as it is.
    struct Case {
        std::string method;
        std::string folder;
        std::string refused;
        std::string answer;
        // The same open with every folder usable, and how to undo it.
        std::string good;
        std::string close;
    };
    const std::string closeQueue = R"({"root":")" + root + "\"}";
    const std::vector<Case> cases{
        {"recording.session.open", "root", R"({"root":")" + nul + R"(","audio":)" + audio(root, cache) + "}", user,
         R"({"root":")" + root + R"(","audio":)" + audio(root, cache) + "}", "recording.session.close"},
        {"recording.session.open", "audio.root", R"({"root":")" + root + R"(","audio":)" + audio(nul, cache) + "}",
         user, "", ""},
        {"recording.session.open", "audio.cacheDirectory",
         R"({"root":")" + root + R"(","audio":)" + audio(root, nul) + "}", user, "", ""},
        {"briefJobs.open", "root", queue(briefs, nul, settings, root, cache), user, "", ""},
        {"briefJobs.open", "settingsDirectory", queue(briefs, root, nul, root, cache), user,
         queue(briefs, root, settings, root, cache), "briefJobs.close"},
        {"briefJobs.open", "audio.root", queue(briefs, root, settings, nul, cache), user, "", ""},
        {"briefJobs.open", "audio.cacheDirectory", queue(briefs, root, settings, root, nul), user,
         queue(briefs, root, settings, root, cache), "briefJobs.close"},
        {"analysisJobs.open", "root", queue(analysis, nul, settings, root, cache), user, "", ""},
        {"analysisJobs.open", "settingsDirectory", queue(analysis, root, nul, root, cache), user,
         queue(analysis, root, settings, root, cache), "analysisJobs.close"},
        {"analysisJobs.open", "audio.root", queue(analysis, root, settings, nul, cache), user, "", ""},
        {"analysisJobs.open", "audio.cacheDirectory", queue(analysis, root, settings, root, nul), user,
         queue(analysis, root, settings, root, cache), "analysisJobs.close"},
        {"library.session.open", "root", library(nul, cache, cache), params, "", ""},
        {"library.session.open", "audio.window.cacheDirectory", library(root, nul, cache), params,
         library(root, cache, cache), "library.session.close"},
        {"library.session.open", "audio.background.cacheDirectory", library(root, cache, nul), params,
         library(root, cache, cache), "library.session.close"},
        // The store's session is made by its first call: a refused one is none.
        {"playback.serve", "root", serve("nul-root", nul, cache), user, "", ""},
        {"playback.serve", "cacheDirectory", serve("nul-cache", root, nul), user, serve("nul-cache", root, cache), ""},
    };
    const auto failure = [](const JSValue& reply) {
        const JSValue* error = reply["error"];
        return error == nullptr
                   ? std::string("none: ") + reply.compact()
                   : (*error)["code"]->compact() + " " + std::string(JSValue::stringOr((*error)["message"], ""));
    };
    // Gives one path per line at any depth, and an empty text for an empty folder. It shows
    // entries that were added, removed or renamed, not changed contents. The iteration order is
    // unspecified, so comparing two listings relies on an unchanged folder being walked the same
    // way twice.
    const auto listing = [](const fs::path& folder) {
        std::string names;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
            names += entry.path().string() + "\n";
        return names;
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.method + " " + row.folder);
        // Taken anew for each row, since the good request of an earlier row may have left files in
        // the library.
        const std::string libraryBefore = listing(session.library.path());
        EXPECT_EQ(failure(session.call(row.method, row.refused)), row.answer);
        // A core that cut the path at the NUL and made the folder would leave "held" here.
        EXPECT_EQ(listing(base), "");
        EXPECT_EQ(listing(session.library.path()), libraryBefore);
        // Nothing was kept open: a queue, store or session kept with the
        // refused folder would refuse the same open with usable ones.
        if (!row.good.empty()) {
            // It is enough that the reply has a result; what the result says is not looked at.
            EXPECT_NE(session.call(row.method, row.good)["result"], nullptr) << row.good;
            // The ending "Jobs.close" picks out the two queues, which need the root to be closed;
            // the recording and library sessions are closed without parameters.
            if (!row.close.empty()) session.result(row.close, row.close.ends_with("Jobs.close") ? closeQueue : "");
        }
    }
    session.core->closeInput();
    EXPECT_EQ(session.core->wait(), 0);
}

}  // namespace recording_session_executable_tests
}  // namespace orvane
