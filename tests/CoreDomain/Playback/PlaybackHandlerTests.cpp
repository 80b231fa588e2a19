/*
 * Drives the playback handler as a shell would, by sending JSON requests to a core in this process
 * and comparing the text of the reply frames. The fixture numbers each request and sorts replies
 * by that id, so a test can leave calls in flight and collect their answers later. A hook in the
 * file system can park grants while they open the manifest, which makes the timing of clears and
 * busy workers repeatable. The tests cover how sessions are bound and bounded, how cancellations
 * are remembered, and which parameters are refused.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Playback/PlaybackHandler.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "MeetingAudioFixtures.hpp"
#include "support/CapturedLog.hpp"
#include "support/CoreShell.hpp"
#include "support/HeapBytes.hpp"
#include "support/DelegatingFileSystem.hpp"

namespace orvane {
namespace {

using test::kMeetingId;
using test::MeetingLibraryFixture;

// The whole error object as it appears on the wire. Refusals of malformed parameters, of ids that
// are too long and of a changed binding share it, so the test's name and case tell them apart.
constexpr const char* kInvalidAudio = R"({"code":-32000,"message":"Invalid meeting audio request or metadata."})";

// Cuts out the raw text from the key up to the frame's closing brace, so it works only for the
// last member of a frame. For {"id":1,"result":{}} the marker starts at 8 and is 9 long, which
// leaves 20 - 1 - 8 - 9 = 2 characters, "{}". An absent key gives an empty string, and that is how
// tests tell a result from an error.
std::string playbackMember(const std::string& frame, std::string_view key) {
    const std::string marker = "\"" + std::string(key) + "\":";
    const std::size_t start = frame.find(marker);
    if (start == std::string::npos || frame.back() != '}') return "";
    return frame.substr(start + marker.size(), frame.size() - 1 - start - marker.size());
}

// The message is inserted as it is, so it must not contain characters that JSON would escape.
std::string playbackError(const std::string& message) { return R"({"code":-32000,"message":")" + message + "\"}"; }

// Holds one handler and one in-process shell for each test, along with the state that parks and
// releases grants.
class PlaybackWire : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler shares this file system with the fixture, so a hook set later in a test
        // reaches the handler's own reads.
        handler = std::make_shared<PlaybackHandler>(files);
        shell = testing::CoreShell::inProcess({handler});
        // Takes the first frame, which arrives before any request has been sent, and so confirms
        // that the core is running.
        ASSERT_TRUE(shell->frameText().has_value());
    }
    void TearDown() override {
        // Release comes before shutdown: a test that stopped early may have left workers parked in
        // the hook, and they could not finish otherwise. Shutdown runs here, while the lock and
        // condition used by the hook still exist.
        release();
        handler->shutdown();
    }

    std::string call(std::string_view method, const std::string& params) { return answer(send(method, params)); }
    // Sends without waiting; answer() then picks the reply by its id.
    int send(std::string_view method, const std::string& params) {
        // Ids count up from 1 and are not reused within a test, so a stored reply cannot be
        // mistaken for a later one.
        shell->request(JSONValue(static_cast<double>(++id)), method, JSONValue::parse(params));
        return id;
    }
    std::string answer(int requestId) {
        // Replies can arrive in another order than the requests. Those read while waiting for a
        // different id are kept here, and a kept reply may be asked for again.
        if (const auto found = early.find(requestId); found != early.end()) return found->second;
        while (const auto frame = shell->frameText()) {
            // The reply's own id is the first "id" member of its frame.
            const auto at = frame->find("\"id\":");
            // A frame without an id answers no request, so it is passed over.
            if (at == std::string::npos) continue;
            const int replyId = std::atoi(frame->c_str() + at + 5);
            if (replyId == requestId) return *frame;
            early[replyId] = *frame;
        }
        return "no frame";
    }
    // The rest is spliced in before the closing brace, so it must be empty or begin with a comma.
    // The root is the fixture's library.
    std::string session(const std::string& store, const std::string& rest = "") const {
        return R"({"store":")" + store + R"(","root":")" + library.root() + "\"" + rest + "}";
    }
    // Asks for a grant of the fixture's meeting. Extra members such as the cache folder or the
    // cleanup choice go into the rest.
    std::string get(const std::string& store, const std::string& rest = "") {
        return call("playback.get", session(store, R"(,"meetingId":")" + kMeetingId + "\"" + rest));
    }
    std::string inspect(const std::string& store, const std::string& operation) {
        return call("playback.inspect",
                    session(store, R"(,"meetingId":")" + kMeetingId + R"(","operation":")" + operation + "\""));
    }

    // Holds the manifest reads of the next `count` grants until release(), so
    // that those grants stay in flight and keep their workers.
    void holdGrants(int count) {
        // Runs on the handler's worker threads, so the counters are touched only under the lock.
        // Other file operations pass straight through.
        files->hook = [this, count](const std::string& operation, const std::string& target) {
            if (operation != "openRead" || !target.ends_with("manifest.json")) return;
            std::unique_lock guard(gate);
            // Once the wanted number is parked, further grants go through. The clear test relies
            // on this to keep asking while one grant is held.
            if (held == count) return;
            ++held;
            changed.notify_all();
            changed.wait(guard, [this] { return released; });
        };
    }
    // Gives false after 30 seconds, so a grant that does not reach the manifest fails the test
    // instead of hanging it.
    bool waitUntilHeld(int count) {
        std::unique_lock guard(gate);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return held >= count; });
    }
    void release() {
        std::lock_guard guard(gate);
        // Set under the lock, so a worker between checking the flag and going to sleep cannot miss
        // the wake-up. It stays set, so later grants in the same test are no longer held.
        released = true;
        changed.notify_all();
    }

    MeetingLibraryFixture library;
    std::shared_ptr<test::DelegatingFileSystem> files = std::make_shared<test::DelegatingFileSystem>();
    std::shared_ptr<PlaybackHandler> handler;
    std::unique_ptr<testing::CoreShell> shell;
    int id = 0;
    // Replies read before their turn, by request id.
    std::map<int, std::string> early;
    std::mutex gate;
    std::condition_variable changed;
    // Counts the grants that have been parked so far; it does not go down on release.
    int held = 0;
    bool released = false;
};

TEST_F(PlaybackWire, SessionsAreBoundToTheirRootAndCacheAndBounded) {
    library.writeSystemWavMeeting(1000);
    const std::string cache = (library.scratch() / "cache").string();
    EXPECT_NE(playbackMember(get("s1", R"(,"cacheDirectory":")" + cache + "\""), "result"), "");
    // A different cache folder, and then none at all, count as another binding of the same store
    // id. The accepted call after them shows that a refusal leaves the session open with its first
    // binding.
    EXPECT_EQ(playbackMember(get("s1", R"(,"cacheDirectory":")" + cache + "-other\""), "error"), kInvalidAudio);
    EXPECT_EQ(playbackMember(get("s1"), "error"), kInvalidAudio);
    EXPECT_NE(playbackMember(get("s1", R"(,"cacheDirectory":")" + cache + "\""), "result"), "");
    // The relative root and the relative cache folder each use a new store id. Neither may take
    // one of the 64 places, or the loop below would run out before s64.
    EXPECT_EQ(playbackMember(call("playback.get", R"({"store":"r","root":"lib","meetingId":")" + kMeetingId + "\"}"),
                             "error"),
              playbackError("The meeting library directory must be absolute."));
    EXPECT_EQ(playbackMember(get("c", R"(,"cacheDirectory":"cache")"), "error"),
              playbackError("The playback cache must be absolute."));

    // Together with s1 these make 64 open sessions, so s65 is the first one too many.
    for (int i = 2; i <= 64; ++i) EXPECT_NE(playbackMember(get("s" + std::to_string(i)), "result"), "") << i;
    EXPECT_EQ(playbackMember(get("s65"), "error"),
              playbackError("Too many playback sessions are open. Quit and reopen Orvane."));
    // Disposing frees a place, which s65 then takes. The disposed id does not become free again:
    // s2 is reported as closed, not as one session too many.
    EXPECT_EQ(playbackMember(call("playback.dispose", R"({"store":"s2"})"), "result"), "{}");
    EXPECT_NE(playbackMember(get("s65"), "result"), "");
    EXPECT_EQ(playbackMember(get("s2"), "error"), playbackError("Meeting playback is closed."));
    // Disposing an id that was not opened succeeds and closes it for later use as well.
    EXPECT_EQ(playbackMember(call("playback.dispose", R"({"store":"never"})"), "result"), "{}");
    EXPECT_EQ(playbackMember(get("never"), "error"), playbackError("Meeting playback is closed."));
}

// A store id reused for another library, or with another cache folder, is
// refused as before; the log says why, once for each refused binding.
TEST_F(PlaybackWire, AStoreReusedForAnotherBindingIsRefusedWithItsReasonLogged) {
    library.writeSystemWavMeeting(1000);
    // Has its own root but no meeting in it; the binding is checked first, so that does not
    // matter.
    MeetingLibraryFixture other;
    testing::CapturedLog log;
    EXPECT_NE(playbackMember(get("s1"), "result"), "");
    const std::string elsewhere =
        R"({"store":"s1","root":")" + other.root() + R"(","meetingId":")" + kMeetingId + "\"}";
    const std::string cached = R"(,"cacheDirectory":")" + (library.scratch() / "cache").string() + "\"";
    // The second pass repeats both refusals. The replies must stay the same, while the log must
    // not gain another pair of lines.
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(playbackMember(call("playback.get", elsewhere), "error"), kInvalidAudio);
        EXPECT_EQ(playbackMember(get("s1", cached), "error"), kInvalidAudio);
    }
    EXPECT_NE(playbackMember(get("s1"), "result"), "");
    std::vector<std::string> reasons;
    for (const auto& line : log.events("playback_store_refused")) {
        EXPECT_EQ(*line.at("store").string(), "s1");
        EXPECT_EQ(*line.at("level").string(), "warning");
        reasons.push_back(*line.at("reason").string());
    }
    // Four refusals leave two lines, one for each reason, in the order in which they first
    // happened.
    EXPECT_EQ(reasons, (std::vector<std::string>{
                           "the store id is open for another library; open each library with new store ids",
                           "the store id is open with another cache folder"}));
}

TEST_F(PlaybackWire, ServeAndReadThroughTheMethods) {
    // A 44-byte header and 299,956 data bytes make a file of exactly 300,000 bytes, so the range
    // "bytes=299990-" asks for the last 10.
    library.writeSystemWavMeeting(300'000 - 44);
    const std::string granted = playbackMember(get("s"), "result");
    const JSValue playback = JSValue::parse(granted);
    const std::string url = *(*playback["tracks"]->array())[0]["url"]->string();
    const std::string served = playbackMember(
        call("playback.serve", session("s", R"(,"url":")" + url + R"(","method":"GET","range":"bytes=299990-")")),
        "result");
    const JSValue answer = JSValue::parse(served);
    EXPECT_EQ(answer["status"]->number(), 206.0);
    EXPECT_EQ(*answer["contentRange"]->string(), "bytes 299990-299999/300000");
    const std::string stream = *answer["stream"]->string();
    const auto bytes = test::fileBytes(library.meeting() / "system-audio.wav");
    const std::string read =
        playbackMember(call("playback.read", R"({"store":"s","stream":")" + stream + "\"}"), "result");
    // The bytes travel as base64, and a body this short arrives in one chunk that already carries
    // the end mark.
    EXPECT_EQ(read, R"({"bytes":")" + wireBase64Encoded(std::span<const std::uint8_t>(bytes).subspan(299'990)) +
                        R"(","done":true})");
    // Reading to the end removes the stream, so a second read is answered like a cancelled one.
    EXPECT_EQ(playbackMember(call("playback.read", R"({"store":"s","stream":")" + stream + "\"}"), "error"),
              playbackError("Audio playback was cancelled."));
    // The URL is valid, so this is about the method alone: 405 with the accepted methods, and no
    // stream to read.
    EXPECT_EQ(
        playbackMember(call("playback.serve", session("s", R"(,"url":")" + url + R"(","method":"POST")")), "result"),
        R"({"status":405,"allow":"GET, HEAD"})");

    // These calls succeed for a store id that was not opened, so a shell can tidy up without
    // knowing whether a session exists.
    for (const char* method : {"playback.close", "playback.revoke", "playback.clear"}) {
        const std::string params =
            std::string(method) == "playback.close" ? R"({"store":"nobody","stream":"x"})" : R"({"store":"nobody"})";
        EXPECT_EQ(playbackMember(call(method, params), "result"), "{}") << method;
    }
    EXPECT_EQ(playbackMember(call("playback.clear", R"({"store":"s"})"), "result"), "{}");
    // Clearing ends the URLs handed out earlier. The session itself remains, so the reply is a
    // plain 404 and not an error.
    EXPECT_EQ(
        playbackMember(call("playback.serve", session("s", R"(,"url":")" + url + R"(","method":"HEAD")")), "result"),
        R"({"status":404})");
    EXPECT_EQ(playbackMember(call("playback.dispose", R"({"store":"s"})"), "result"), "{}");
    EXPECT_EQ(playbackMember(call("playback.read", R"({"store":"s","stream":")" + stream + "\"}"), "error"),
              playbackError("Audio playback was cancelled."));
}

TEST_F(PlaybackWire, GetDuringAClearIsRefusedUntilTheClearEnds) {
    library.writeSystemWavMeeting(1000);
    ASSERT_NE(playbackMember(get("s"), "result"), "");
    // A clear waits for the grant held in flight; gets arriving meanwhile are refused.
    holdGrants(1);
    // Sent without waiting, since its reply cannot come until the hook lets it go.
    const int inFlight = send("playback.get", session("s", R"(,"meetingId":")" + kMeetingId + "\""));
    // Without this wait the clear could run before the grant has begun and would have nothing to
    // wait for.
    ASSERT_TRUE(waitUntilHeld(1));
    const int clear = send("playback.clear", R"({"store":"s"})");
    // Until the clear has marked the store, a get may still pass and is then waited for too.
    std::string refused;
    // Tries for about 30 seconds, at 10 ms a round. Only the first grant is parked, so these gets
    // are answered at once, with a result until the clear takes effect and with the refusal after
    // that.
    for (int attempt = 0; attempt < 3000 && refused.empty(); ++attempt) {
        const std::string frame = get("s");
        if (playbackMember(frame, "result").empty()) refused = playbackMember(frame, "error");
        if (refused.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(refused, playbackError("Meeting playback is being cleared."));
    // A reply to the clear would have been put aside while the gets were being answered, so its
    // absence shows that the clear is still waiting.
    EXPECT_EQ(early.count(clear), 0u) << "the clear ended before the grant in flight";

    release();
    // The parked grant began before the clear and is refused all the same; otherwise it would hand
    // out a URL just after the clear.
    EXPECT_EQ(playbackMember(answer(inFlight), "error"), playbackError("Meeting playback is being cleared."));
    EXPECT_EQ(playbackMember(answer(clear), "result"), "{}");
    EXPECT_NE(playbackMember(get("s"), "result"), "");
}

TEST_F(PlaybackWire, CallsBeyondTheBusyWorkersAreBounded) {
    library.writeSystemWavMeeting(1000);
    // Parks as many grants as there are workers, which leaves no thread free for any other call.
    holdGrants(static_cast<int>(PlaybackHandler::maximumWorkers));
    std::vector<int> calls;
    for (std::size_t i = 0; i < PlaybackHandler::maximumWorkers; ++i) {
        calls.push_back(send("playback.get", session("s", R"(,"meetingId":")" + kMeetingId + "\"")));
    }
    ASSERT_TRUE(waitUntilHeld(static_cast<int>(PlaybackHandler::maximumWorkers)));
    // Every worker is busy: calls wait up to the bound, the next one fails at once.
    for (std::size_t i = 0; i < PlaybackHandler::maximumWaitingCalls; ++i) {
        // Even a cancel needs a worker, so these line up behind the grants until the queue is
        // full.
        calls.push_back(send("playback.cancel", R"({"store":"s","operation":"o"})"));
    }
    // This reply arrives while the workers are still parked, so the call was refused without
    // waiting in the queue.
    EXPECT_EQ(playbackMember(call("playback.cancel", R"({"store":"s","operation":"o"})"), "error"),
              R"({"code":-32603,"message":"The core operation could not be completed."})");
    release();
    // Each call that was accepted gets its result after the release; the refused one did not push
    // out any of them.
    for (int waiting : calls) EXPECT_NE(playbackMember(answer(waiting), "result"), "") << waiting;
    EXPECT_EQ(playbackMember(call("playback.cancel", R"({"store":"s","operation":"o"})"), "result"), "{}");
}

TEST_F(PlaybackWire, CancellationsAreKeptPerOperationAndBounded) {
    library.writeSystemWavMeeting(1000);
    // A cancel may arrive before the inspection it is meant for. It is remembered by store and
    // operation and stops that inspection when it comes.
    EXPECT_EQ(playbackMember(call("playback.cancel", R"({"store":"s","operation":"o1"})"), "result"), "{}");
    EXPECT_EQ(playbackMember(inspect("s", "o1"), "error"), playbackError("Checking the saved audio was cancelled."));
    EXPECT_NE(playbackMember(inspect("s", "o1"), "result"), "");  // the key was consumed

    // Sends k0 to k64, 65 keys for a memory of 64, so the oldest is dropped. The o1 key was used
    // up above and takes no place.
    for (int i = 0; i < 65; ++i) {
        call("playback.cancel", R"({"store":"s","operation":"k)" + std::to_string(i) + "\"}");
    }
    // Ids over the bound are not kept, so they push nothing out, also where
    // the joined key would fit.
    const std::string over(RememberedKeys::maximumUnits + 1, 'v');
    EXPECT_EQ(playbackMember(call("playback.cancel", R"({"store":")" + over + R"(","operation":"o"})"), "result"),
              "{}");
    EXPECT_EQ(playbackMember(call("playback.cancel", R"({"store":"s","operation":")" + over + "\"}"), "result"), "{}");
    EXPECT_NE(playbackMember(inspect("s", "k0"), "result"), "");  // pushed out by the 65th
    // k1 is now the oldest key still kept. It would be gone if either of the oversized ids had
    // been stored.
    EXPECT_EQ(playbackMember(inspect("s", "k1"), "error"), playbackError("Checking the saved audio was cancelled."));
    EXPECT_EQ(playbackMember(inspect("s", "k64"), "error"), playbackError("Checking the saved audio was cancelled."));
}

// Ids of 1 MiB, as many as a shell could send: sessions and inspections
// refuse them, cancels and disposes answer as for unknown ids, and none is
// kept, so the heap stays where it was; the ids a renderer makes still work.
TEST_F(PlaybackWire, LongSessionAndOperationIdsAreRefusedOrIgnoredAndNeverKept) {
    library.writeSystemWavMeeting(1000);
    // Sixteen rounds: a single method that kept its ids would hold twice the bound below.
    constexpr int calls = 16;
    // Taken after the library is written, so that only the calls below count.
    const std::size_t before = test::liveHeapBytes();
    for (int n = 0; n < calls; ++n) {
        // 1 << 20 characters with the round number at the end, so the ids differ and would each
        // need storage of their own. This local hides the fixture's request counter, which call()
        // goes on using.
        const std::string id = std::string(1 << 20, 'i') + std::to_string(n);
        EXPECT_EQ(playbackMember(call("playback.dispose", R"({"store":")" + id + "\"}"), "result"), "{}");
        EXPECT_EQ(playbackMember(call("playback.cancel", R"({"store":")" + id + R"(","operation":"o"})"), "result"),
                  "{}");
        EXPECT_EQ(playbackMember(call("playback.cancel", R"({"store":"s","operation":")" + id + "\"}"), "result"),
                  "{}");
        EXPECT_EQ(playbackMember(get(id), "error"), kInvalidAudio);
        EXPECT_EQ(playbackMember(inspect("s", id), "error"), kInvalidAudio);
    }
    // The sizes are unsigned, so the difference is taken only if the heap has grown; a smaller
    // heap counts as 0 growth instead of wrapping to a huge number.
    const std::size_t after = test::liveHeapBytes();
    // Kept, the ids would hold 64 MiB.
    EXPECT_LT(after > before ? after - before : 0, std::size_t{8} << 20);

    // A session keeps its folders: a root no path can have is refused too.
    const std::string deep = library.root() + "/" + std::string(PATH_MAX, 'd');
    EXPECT_EQ(playbackMember(
                  call("playback.get", R"({"store":"s","root":")" + deep + R"(","meetingId":")" + kMeetingId + "\"}"),
                  "error"),
              kInvalidAudio);

    // Both ids are exactly at the bound at the same time. The limit applies to each id and not to
    // the two joined, so the cancel must be kept and found again.
    const std::string longest(RememberedKeys::maximumUnits, 'k');
    EXPECT_EQ(
        playbackMember(call("playback.cancel", R"({"store":")" + longest + R"(","operation":")" + longest + "\"}"),
                       "result"),
        "{}");
    EXPECT_EQ(playbackMember(inspect(longest, longest), "error"),
              playbackError("Checking the saved audio was cancelled."));
    EXPECT_EQ(playbackMember(call("playback.dispose", R"({"store":")" + longest + "\"}"), "result"), "{}");
    // An id at the bound is also remembered as closed, unlike the longer ones above, whose
    // disposal left no trace.
    EXPECT_EQ(playbackMember(get(longest), "error"), playbackError("Meeting playback is closed."));
    // The call with the overlong root used this same store id. That it now opens with the real
    // root shows that the refused call bound nothing.
    EXPECT_NE(playbackMember(get("s"), "result"), "");
}

TEST_F(PlaybackWire, ParamsAndCleanupChoicesAreChecked) {
    library.writeSystemWavMeeting(1000);
    const std::string uuid = "0b7c1d2e-3f40-4a5b-9c6d-7e8f9a0b1c2d";
    struct Case {
        const char* name;
        std::string rest;
        bool accepted;
    };
    // A choice may be empty or hold only a warning, and a completed version may have 0 bytes and
    // not be selected. An unknown member is refused and not ignored, names are case-sensitive, and
    // a null cache folder is not the same as leaving it out.
    const std::vector<Case> cases = {
        {"fallback only", R"(,"cleanup":{"warning":"fallback"})", true},
        {"empty choice", R"(,"cleanup":{})", true},
        {"completed", R"(,"cleanup":{"completed":{"id":")" + uuid + R"(","bytes":0,"selected":false}})", true},
        {"fractional bytes", R"(,"cleanup":{"completed":{"id":")" + uuid + R"(","bytes":1.5,"selected":true}})", false},
        {"id not a uuid", R"(,"cleanup":{"completed":{"id":"c1","bytes":1,"selected":true}})", false},
        {"unknown warning", R"(,"cleanup":{"warning":"failed"})", false},
        {"upper-case container", R"(,"opusContainer":"CAF")", false},
        {"extra member", R"(,"extra":1)", false},
        {"null cache", R"(,"cacheDirectory":null)", false},
    };
    for (const auto& c : cases) {
        // The cases share one store id. None of the accepted ones names a cache folder, so the
        // binding stays the same and cannot cause a refusal.
        const std::string frame = get("s", c.rest);
        if (c.accepted) {
            EXPECT_NE(playbackMember(frame, "result"), "") << c.name << frame;
        } else {
            EXPECT_EQ(playbackMember(frame, "error"), kInvalidAudio) << c.name;
        }
    }
    // Parameters must be an object; an array is refused with the same error.
    EXPECT_EQ(playbackMember(call("playback.get", "[]"), "error"), kInvalidAudio);
    // A missing cleanup member gives no choice at all, which is distinct from an empty one.
    const auto choice = PlaybackHandler::cleanup(nullptr);
    EXPECT_FALSE(choice);
    const JSValue fallback = JSValue::parse(R"({"warning":"fallback"})");
    EXPECT_EQ(PlaybackHandler::cleanup(&fallback),
              (MeetingAudioCleanupChoice{MeetingAudioCleanupChoice::Warning::fallback, std::nullopt}));
}

// A WebM track with no cache folder plays as the original unless a CAF copy
// is asked for, which cannot be made.
TEST_F(PlaybackWire, TheAskedContainerReachesTheGrant) {
    // The microphone is the only track, so the warnings can only be about it.
    const auto webm = library.writeMicrophoneWebM(10);
    library.writeManifest(MeetingLibraryFixture::manifest(
        {MeetingLibraryFixture::track("microphone", "microphone.webm", "audio/webm;codecs=opus", webm)}));
    const std::string original = "uses the original WebM recording";
    const std::string unprepared = "could not be prepared for playback";
    // An empty rest checks the default, which must behave like asking for webm.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", original}, {R"(,"opusContainer":"webm")", original}, {R"(,"opusContainer":"caf")", unprepared}};
    // The container belongs to the single grant and not to the session, so one store id serves the
    // three calls. The CAF request also returns a result, with a warning in place of the track; an
    // error would leave the text empty and fail the search.
    for (const auto& [rest, warning] : cases) {
        const std::string result = playbackMember(get("s", rest), "result");
        EXPECT_NE(result.find(warning), std::string::npos) << rest << " " << result;
    }
}

}  // namespace
}  // namespace orvane
