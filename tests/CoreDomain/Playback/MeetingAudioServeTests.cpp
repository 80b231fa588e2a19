/*
 * Follows saved meeting audio from grant to bytes. MeetingAudioStore's get() gives each track a
 * URL with a token, serve() turns a URL, method and range into a response, and for a GET that
 * succeeds also a stream id, which read() then empties in chunks. The tests check the range rules,
 * the limits on grants and streams, and how revoke, clearPlayback and dispose cut across work in
 * progress. File system hooks place those calls and failures at a chosen moment. One test sends
 * the same requests over a real TCP connection.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "MeetingAudioFixtures.hpp"
#include "PlaybackHTTPBridge.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/RawTCPClient.hpp"

namespace orvane {
namespace {

using test::kMeetingId;
using test::meetingAudioFailure;
using test::MeetingLibraryFixture;

// Finished, closed, evicted, revoked and unknown streams all give this one message, so a reader
// cannot tell them apart.
const std::string cancelledMessage = "Audio playback was cancelled.";

// The descriptors this process holds open (the listing's own among them).
std::size_t openDescriptors() {
    // Reads /proc, so it works on Linux only. The listing adds its own descriptor to each count,
    // so only the difference between two calls means anything.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The helpers are static and take the store as an argument because each test builds its own, after
// writing the meeting files it needs.
class MeetingAudioServeTest : public ::testing::Test {
protected:
    MeetingLibraryFixture library;
    test::DelegatingFileSystem files;

    // The URL of the computer-audio track in a new grant.
    static std::string grantURL(MeetingAudioStore& store, std::size_t index = 0) {
        // Each call makes a new grant, even for the same meeting, and so counts towards the limit
        // on grants. at() throws when the meeting has no track at that index.
        const JSValue result = store.get(kMeetingId, nullptr, std::nullopt, PlaybackContainer::webm);
        return *(*result["tracks"]->array()).at(index)["url"]->string();
    }
    // The end is inclusive, as in the HTTP header: 500 to 999 is 500 bytes. With status 200 there
    // is no Content-Range, and size goes unused.
    static MeetingAudioResponse partial(std::int64_t start, std::int64_t end, std::int64_t size, int status = 206) {
        MeetingAudioResponse r(status);
        r.mimeType = "audio/wav";
        r.contentLength = end - start + 1;
        if (status == 206)
            r.contentRange = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size);
        r.acceptRanges = true;
        return r;
    }
    // A refused range names only the full size, with a star in place of the range, and carries no
    // type or length.
    static MeetingAudioResponse unsatisfiable(std::int64_t size) {
        MeetingAudioResponse r(416);
        r.contentRange = "bytes */" + std::to_string(size);
        r.acceptRanges = true;
        return r;
    }
    // The whole body of a stream, read to its end.
    static std::vector<std::uint8_t> drain(MeetingAudioStore& store, const std::string& stream) {
        std::vector<std::uint8_t> out;
        for (;;) {
            auto chunk = store.read(stream);
            // The bytes are added before done is looked at, because the last chunk can bring data
            // and the end together.
            out.insert(out.end(), chunk.bytes.begin(), chunk.bytes.end());
            if (chunk.done) return out;
        }
    }
};

TEST_F(MeetingAudioServeTest, ByteRangesOfAThousandByteFile) {
    // 956 bytes of sound after a 44-byte header make a file of 1000 bytes, the size every expected
    // range below is worked out from.
    const auto size = library.writeSystemWavMeeting(956);
    ASSERT_EQ(size, 1000);
    const auto bytes = test::fileBytes(library.meeting() / "system-audio.wav");
    MeetingAudioStore store(library.root(), files);
    const std::string url = grantURL(store);
    struct Case {
        std::optional<std::string> range;
        MeetingAudioResponse expected;
    };
    // An end past the file is cut to the last byte, so 500-5000 becomes 500-999. A suffix counts
    // from the end: -200 gives 800-999, and -2000 gives the whole file, still as 206 because a
    // range was asked for. A start at or past the size, a reversed range, an empty suffix, several
    // ranges, spaces and another unit all give 416.
    const std::vector<Case> cases = {
        {std::nullopt, partial(0, 999, 1000, 200)},
        {"bytes=0-", partial(0, 999, 1000)},
        {"bytes=500-5000", partial(500, 999, 1000)},
        {"bytes=-200", partial(800, 999, 1000)},
        {"bytes=-2000", partial(0, 999, 1000)},
        {"bytes=999-999", partial(999, 999, 1000)},
        {"bytes=1000-", unsatisfiable(1000)},
        {"bytes=5-4", unsatisfiable(1000)},
        {"bytes=-0", unsatisfiable(1000)},
        {"bytes=-", unsatisfiable(1000)},
        {"bytes=0-1,5-6", unsatisfiable(1000)},
        {"bytes = 0-1", unsatisfiable(1000)},
        {"bytes =0-1", unsatisfiable(1000)},
        {"bytes= 0-1", unsatisfiable(1000)},
        {"items=0-1", unsatisfiable(1000)},
        {"bytes=9007199254740992-", unsatisfiable(1000)},
        {"bytes=0-" + std::string(95, '9'), unsatisfiable(1000)},
    };
    for (const auto& c : cases) {
        MeetingAudioResponse answer = store.serve(url, "GET", c.range);
        // The stream id cannot be known beforehand, so it is taken off the answer before the
        // comparison and checked separately.
        const auto stream = answer.stream;
        answer.stream.reset();
        EXPECT_EQ(answer, c.expected) << c.range.value_or("(none)");
        if (c.expected.status == 416) {
            EXPECT_FALSE(stream);
            continue;
        }
        ASSERT_TRUE(stream);
        const auto body = drain(store, *stream);
        // The satisfied ranges here all run to the last byte, so the start is 1000 minus the
        // length: 200 bytes start at 800, one byte at 999.
        const auto start = c.expected.status == 200 ? 0 : 1000 - *c.expected.contentLength;
        EXPECT_EQ(body, std::vector<std::uint8_t>(
                            bytes.begin() + (c.range == "bytes=500-5000" ? 500 : start),
                            bytes.begin() + (c.range == "bytes=500-5000" ? 1000 : start + body.size())));
        EXPECT_EQ(static_cast<std::int64_t>(body.size()), *c.expected.contentLength);
    }
    // Every stream opened in the loop was read to its end, which removes it, and the 416 answers
    // opened none.
    EXPECT_EQ(store.streamCount(), 0u);
    // The prefix "bytes=0-" has 8 characters, so 92 zeros reach the longest accepted header and 93
    // pass it. The zeros still mean end 0, so the first is a valid one-byte range and only the
    // length decides.
    EXPECT_EQ(store.serve(url, "GET", "bytes=0-" + std::string(92, '0')).status, 206);  // 100 units in all
    EXPECT_EQ(store.serve(url, "GET", "bytes=0-" + std::string(93, '0')).status, 416);
}

TEST_F(MeetingAudioServeTest, MethodsAndMalformedURLs) {
    library.writeSystemWavMeeting(956);
    MeetingAudioStore store(library.root(), files);
    const std::string url = grantURL(store);
    // Methods are compared exactly: lower-case "get" and an empty method are refused like POST,
    // each with the list of allowed ones.
    MeetingAudioResponse notAllowed(405);
    notAllowed.allow = "GET, HEAD";
    for (const char* method : {"POST", "get", "PUT", ""}) EXPECT_EQ(store.serve(url, method, std::nullopt), notAllowed);

    // HEAD answers with the same fields as a full GET but opens no stream, so there is nothing to
    // read or close afterwards.
    const MeetingAudioResponse head = store.serve(url, "HEAD", std::nullopt);
    EXPECT_EQ(head, partial(0, 999, 1000, 200));
    EXPECT_EQ(store.streamCount(), 0u);

    // The token is the last 64 characters of the URL. The cases below change one thing at a time
    // around it.
    const std::string token = url.substr(url.size() - 64);
    std::string upper = token;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string base = "orvane-audio://meeting/" + kMeetingId;
    // Each URL is wrong in its own way: token too short or in capitals, extra query or fragment,
    // another track, meeting, scheme or parameter name, or far too long. All give the same 404, so
    // the answer does not say which part failed.
    for (const std::string& bad : std::vector<std::string>{
             base + "/system-audio?token=" + token.substr(1),
             base + "/system-audio?token=" + upper,
             url + "&x=1",
             url + "#t=1",
             base + "/microphone?token=" + token,
             base + "/system-audio/?token=" + token,
             base + "/camera?token=" + token,
             "orvane-audio://meeting/2f0c5a8e-3d9b-4c71-9a55-0b3e7d1c6f43/system-audio?token=" + token,
             "orvane-audio://meeting//system-audio?token=" + token,
             "orvane-audio://meeting/" + kMeetingId + "x/system-audio?token=" + token,
             "https://meeting/" + kMeetingId + "/system-audio?token=" + token,
             base + "/system-audio?access=" + token,
             std::string(64 * 1024, 'a'),
         }) {
        // The label is cut to 200 characters so that a failure of the 64 KiB case does not flood
        // the output.
        EXPECT_EQ(store.serve(bad, "GET", std::nullopt), MeetingAudioResponse::notFound()) << bad.substr(0, 200);
    }
    // Fields that are not set are left out of the JSON, so a 404 is its status alone. Comparing
    // the text fixes the order of the fields as well.
    EXPECT_EQ(MeetingAudioResponse::notFound().json().compact(), R"({"status":404})");
    EXPECT_EQ(head.json().compact(),
              R"({"status":200,"mimeType":"audio/wav","contentLength":1000,"acceptRanges":true})");
}

TEST_F(MeetingAudioServeTest, StreamsReadInBoundedChunks) {
    const auto path = library.meeting() / "system-audio.wav";
    const auto size = library.writeSystemWavMeeting(300'000 - 44);
    ASSERT_EQ(size, 300'000);
    MeetingAudioStore store(library.root(), files);
    const std::string url = grantURL(store);
    const auto stream = *store.serve(url, "GET", std::nullopt).stream;
    const auto first = store.read(stream);
    // One read gives at most 262,144 bytes (256 × 1024). The 300,000-byte file therefore takes two
    // reads, the second with the remaining 37,856 bytes and the end mark together.
    EXPECT_EQ(first.bytes.size(), 262'144u);
    EXPECT_FALSE(first.done);
    const auto second = store.read(stream);
    EXPECT_EQ(second.bytes.size(), 37'856u);
    EXPECT_TRUE(second.done);
    // Reaching the end drops the stream, so a further read is treated like one of an id that never
    // existed.
    EXPECT_EQ(meetingAudioFailure([&] { store.read(stream); }), cancelledMessage);
    EXPECT_EQ(meetingAudioFailure([&] { store.read("no-such-stream"); }), cancelledMessage);

    // Closed by the shell: later reads are cancelled, closing twice does nothing.
    const auto dropped = *store.serve(url, "GET", std::nullopt).stream;
    store.close(dropped);
    store.close(dropped);
    EXPECT_EQ(meetingAudioFailure([&] { store.read(dropped); }), cancelledMessage);

    // Truncated after the stream opened: the read finds no bytes.
    const auto cut = *store.serve(url, "GET", "bytes=299000-").stream;
    ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
    EXPECT_EQ(meetingAudioFailure([&] { store.read(cut); }), "The saved audio ended unexpectedly.");
    EXPECT_EQ(meetingAudioFailure([&] { store.read(cut); }), cancelledMessage);
    // Truncated after the grant: serving refuses the changed file.
    EXPECT_EQ(store.serve(url, "GET", std::nullopt), MeetingAudioResponse::notFound());

    // A read failure of the port ends the stream with its own message.
    library.writeSystemWavMeeting(1000);
    const std::string fresh = grantURL(store);
    const auto failing = *store.serve(fresh, "GET", std::nullopt).stream;
    // Set only after serve() has opened the stream, so the failure falls on read() and not on the
    // opening.
    files.hook = [](const std::string& operation, const std::string&) {
        if (operation == "readAt") throw CoreFileError(CoreFileError::unavailable);
    };
    EXPECT_EQ(meetingAudioFailure([&] { store.read(failing); }), "The saved audio could not be read.");
    files.hook = nullptr;
    // Each stream above ended by its own road: finished, closed or failed. None may stay counted.
    EXPECT_EQ(store.streamCount(), 0u);
}

TEST_F(MeetingAudioServeTest, GrantsAndStreamsAreBoundedOldestFirst) {
    library.writeSystemWavMeeting(1000);
    MeetingAudioStore store(library.root(), files);
    const std::string first = grantURL(store);
    const std::string second = grantURL(store);
    EXPECT_NE(first, second);
    // These 62 and the two before them fill the limit of 64 exactly, so the first is still served.
    for (int i = 0; i < 62; ++i) grantURL(store);
    EXPECT_EQ(store.grantCount(), 64u);
    // Serving a grant does not renew it: the first is used here and is still the one dropped by
    // the next grant. Order of issue decides, not last use.
    EXPECT_EQ(store.serve(first, "HEAD", std::nullopt).status, 200);
    grantURL(store);  // the 64th grant after the first
    EXPECT_EQ(store.grantCount(), 64u);
    EXPECT_EQ(store.serve(first, "HEAD", std::nullopt), MeetingAudioResponse::notFound());
    EXPECT_EQ(store.serve(second, "HEAD", std::nullopt).status, 200);

    // Each open stream holds one descriptor; an evicted one gives its back.
    const std::size_t descriptors = openDescriptors();
    std::vector<std::string> streams;
    for (int i = 0; i < 64; ++i) streams.push_back(*store.serve(second, "GET", std::nullopt).stream);
    EXPECT_EQ(openDescriptors(), descriptors + 64);
    // With 100 streams opened and 64 kept, the first 36 are gone: indexes 0 to 35. The two ends of
    // that run are tried below, then the newest, which gives the whole 1044-byte file in one read.
    for (int i = 0; i < 36; ++i) streams.push_back(*store.serve(second, "GET", std::nullopt).stream);
    EXPECT_EQ(store.streamCount(), 64u);
    EXPECT_EQ(openDescriptors(), descriptors + 64);
    EXPECT_EQ(meetingAudioFailure([&] { store.read(streams.front()); }), cancelledMessage);
    EXPECT_EQ(meetingAudioFailure([&] { store.read(streams[35]); }), cancelledMessage);
    EXPECT_EQ(store.read(streams.back()).bytes.size(), 1044u);
    // Disposing closes the streams still open, which brings the descriptors back to the starting
    // count.
    store.dispose();
    EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(MeetingAudioServeTest, RevokeClearAndDispose) {
    library.writeSystemWavMeeting(1000);
    MeetingAudioStore store(library.root(), files);
    const std::string url = grantURL(store);
    const auto stream = *store.serve(url, "GET", std::nullopt).stream;
    // A revoke ends both what was granted and what is already streaming: the URL gives 404 and the
    // open stream is cancelled.
    store.revoke();
    EXPECT_EQ(store.serve(url, "HEAD", std::nullopt), MeetingAudioResponse::notFound());
    EXPECT_EQ(meetingAudioFailure([&] { store.read(stream); }), cancelledMessage);

    // A revoke while the grant is computed (here: while its manifest is read).
    files.hook = [&](const std::string& operation, const std::string& target) {
        // This runs on the very thread that is computing the grant. The store must therefore not
        // hold, while it reads the manifest, a non-recursive lock that revoke() needs, or the call
        // would deadlock.
        if (operation == "openRead" && target.ends_with("manifest.json")) store.revoke();
    };
    EXPECT_EQ(meetingAudioFailure([&] { grantURL(store); }), "Meeting playback was reset. Open the meeting again.");
    files.hook = nullptr;
    // The overtaken grant is not stored, so no URL from before the revoke comes to life after it.
    EXPECT_EQ(store.grantCount(), 0u);

    // A clear waits for the grant in flight; a second clear arriving meanwhile
    // returns when the first ends.
    const std::string cleared = grantURL(store);
    std::thread firstClear, secondClear;
    std::atomic<int> finished{0};
    files.hook = [&](const std::string& operation, const std::string& target) {
        // Only the first manifest read starts the clears: once the first thread is running it is
        // joinable, and later calls return here.
        if (operation != "openRead" || !target.ends_with("manifest.json") || firstClear.joinable()) return;
        // The clears need threads of their own because they wait for the grant that is running
        // this hook; called directly they would wait for themselves.
        firstClear = std::thread([&] {
            store.clearPlayback();
            ++finished;
        });
        // Gives the first clear time to begin, so that the second one arrives while it is waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        secondClear = std::thread([&] {
            store.clearPlayback();
            ++finished;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The grant is still held inside this hook, so neither clear may have returned yet.
        EXPECT_EQ(finished.load(), 0);
    };
    // The grant in flight is refused instead of being handed out, and its end lets both clears
    // finish. That is why the joins come after this call.
    EXPECT_EQ(meetingAudioFailure([&] { grantURL(store); }), "Meeting playback is being cleared.");
    firstClear.join();
    secondClear.join();
    EXPECT_EQ(finished.load(), 2);
    // Must be reset before the next grant. After the joins the first thread is no longer joinable,
    // so the hook would start the clears once more.
    files.hook = nullptr;
    // With nothing in flight a clear returns at once. Grants made earlier are gone, but the store
    // goes on giving new ones, unlike after dispose.
    store.clearPlayback();
    EXPECT_EQ(store.serve(cleared, "HEAD", std::nullopt), MeetingAudioResponse::notFound());
    const std::string afterClear = grantURL(store);
    EXPECT_EQ(store.serve(afterClear, "HEAD", std::nullopt).status, 200);

    store.dispose();
    // A second dispose does nothing. From here on the store serves 404 for old URLs and throws
    // when asked for a new grant.
    store.dispose();
    EXPECT_EQ(store.serve(afterClear, "GET", std::nullopt), MeetingAudioResponse::notFound());
    EXPECT_EQ(store.streamCount(), 0u);
    EXPECT_EQ(meetingAudioFailure([&] { grantURL(store); }), "Meeting playback is closed.");
    EXPECT_EQ(meetingAudioFailure([&] { store.assertAvailable(); }), "Meeting playback is closed.");
}

TEST_F(MeetingAudioServeTest, CleanedMicrophoneFollowsTheOriginalRecording) {
    using F = MeetingLibraryFixture;
    const std::string cleanedId = "0b7c1d2e-3f40-4a5b-9c6d-7e8f9a0b1c2d";
    const auto micPath = library.meeting() / "microphone.webm";
    const auto webm = library.writeMicrophoneWebM(20);
    std::filesystem::create_directories(library.meeting() / "audio-revisions" / cleanedId);
    const auto cleanedPath = library.meeting() / "audio-revisions" / cleanedId / "microphone.wav";
    // 32,000 bytes of sound come out below as 1000 ms, or 32 bytes per millisecond. The returned
    // file size goes into the cleanup choice.
    const auto cleanedBytes = test::writeWav(cleanedPath, 32000);
    // The manifest lists only the original WebM. The cleaned version becomes known to the store
    // through the cleanup choice passed to get().
    library.writeManifest(F::manifest({F::track("microphone", "microphone.webm", "audio/webm", webm, 30.0)}));
    MeetingAudioStore store(library.root(), files);
    const MeetingAudioCleanupChoice cleanup{std::nullopt,
                                            MeetingAudioCleanupChoice::Completed{cleanedId, cleanedBytes, true}};
    const JSValue result = store.get(kMeetingId, nullptr, cleanup, PlaybackContainer::webm);
    const JSValue& track = (*result["tracks"]->array())[0];
    EXPECT_EQ(*track["mimeType"]->string(), "audio/wav");
    EXPECT_EQ(*track["audioRevisionId"]->string(), cleanedId);
    EXPECT_EQ(track["durationMs"]->number(), 1000.0);
    // The offset is the 30 ms of the manifest's original track, so the cleaned version keeps its
    // place in the meeting, while type and duration come from the WAV.
    EXPECT_EQ(track["offsetMs"]->number(), 30.0);
    EXPECT_EQ(result["audioCleanup"]->compact(), R"({"revisionId":")" + cleanedId + R"(","selected":true})");
    const std::string url = *track["url"]->string();
    const auto served = store.serve(url, "GET", std::nullopt);
    EXPECT_EQ(served.mimeType, "audio/wav");
    EXPECT_EQ(drain(store, *served.stream), test::fileBytes(cleanedPath));
    // The first byte of a WAV file is the R of "RIFF", so this shows that decoding opens the
    // cleaned file too and not the WebM.
    EXPECT_EQ(*store.openForDecoding(kMeetingId, "microphone", cleanedId, cleanup).first.read(0, 4).data(), 'R');

    // The original written again byte for byte is the same recording; other
    // bytes of the same size stop the cleaned URL.
    library.writeMicrophoneWebM(20);
    EXPECT_NE(store.serve(url, "HEAD", std::nullopt), MeetingAudioResponse::notFound());
    std::vector<std::uint8_t> other = test::fileBytes(micPath);
    // One flipped bit keeps the size, so comparing sizes would not notice it. Both rewrites touch
    // the file; only the content tells the accepted one from the refused one.
    other.back() ^= 1u;
    test::writeBytes(micPath, other);
    EXPECT_EQ(store.serve(url, "HEAD", std::nullopt), MeetingAudioResponse::notFound());

    // An id that is not a plain version id never leaves the meeting folder.
    const MeetingAudioCleanupChoice escaping{
        std::nullopt, MeetingAudioCleanupChoice::Completed{"../../../" + kMeetingId, cleanedBytes, true}};
    // get() does not throw for such an id. It leaves the track out, so the list is empty.
    const JSValue outside = store.get(kMeetingId, nullptr, escaping, PlaybackContainer::webm);
    EXPECT_TRUE(outside["tracks"]->array()->empty());
}

TEST_F(MeetingAudioServeTest, RealHTTPRangeRequestsThroughTheShellBridge) {
    library.writeSystemWavMeeting(300'000 - 44);
    const auto bytes = test::fileBytes(library.meeting() / "system-audio.wav");
    MeetingAudioStore store(library.root(), files);
    const std::string url = grantURL(store);
    const std::string target = url.substr(std::string("orvane-audio:/").size());
    test::PlaybackHTTPBridge bridge(store);
    // Each request uses a new connection. The headers argument must end each of its lines itself,
    // since only the closing blank line is added here.
    const auto request = [&](const std::string& method, const std::string& path, const std::string& headers) {
        test::RawTCPClient client(bridge.port());
        client.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
        return client.readAll();
    };

    // From byte 100,000 to the end of 300,000 is 200,000 bytes, with 299,999 as the last position
    // in Content-Range.
    const std::string ranged = request("GET", target, "Range: bytes=100000-\r\n");
    const auto split = ranged.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    const std::string head = ranged.substr(0, split);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 206")) << head;
    EXPECT_NE(head.find("Content-Range: bytes 100000-299999/300000"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: 200000"), std::string::npos) << head;
    // The four skipped characters are the blank line that ends the headers; everything after them
    // must be the file's own bytes.
    EXPECT_EQ(ranged.substr(split + 4), std::string(bytes.begin() + 100000, bytes.end()));

    // 300000 is one past the last byte, the first start that cannot be satisfied.
    EXPECT_TRUE(request("GET", target, "Range: bytes=300000-\r\n").starts_with("HTTP/1.1 416"));
    const std::string head2 = request("HEAD", target, "");
    EXPECT_TRUE(head2.starts_with("HTTP/1.1 200")) << head2;
    // Nothing may follow the blank line: a HEAD answer gives the headers but no body.
    EXPECT_TRUE(head2.ends_with("\r\n\r\n"));
    EXPECT_TRUE(request("POST", target, "").starts_with("HTTP/1.1 405"));
    // The last character of the token is cut off, so this is a 404 like the malformed URLs above.
    EXPECT_TRUE(request("GET", target.substr(0, target.size() - 1), "").starts_with("HTTP/1.1 404"));
    EXPECT_EQ(store.streamCount(), 0u);
}

// An empty file has no byte to point at, so it is refused even without a range. The largest
// accepted size is 9007199254740991, one below 2^53, and its last byte is one less again. The
// third field is true when a range was asked for. A suffix longer than the file, here on 10 bytes,
// is cut to 0-9.
TEST(MeetingAudioByteRange, EmptyAndHugeSizesAreUnsatisfiable) {
    EXPECT_FALSE(MeetingAudioStore::parseByteRange(std::nullopt, 0));
    EXPECT_FALSE(MeetingAudioStore::parseByteRange(std::nullopt, 9007199254740992));
    EXPECT_EQ(MeetingAudioStore::parseByteRange(std::nullopt, 9007199254740991),
              (MeetingAudioStore::ByteRange{0, 9007199254740990, false}));
    EXPECT_EQ(MeetingAudioStore::parseByteRange("bytes=-9007199254740991", 10),
              (MeetingAudioStore::ByteRange{0, 9, true}));
}

}  // namespace
}  // namespace orvane
