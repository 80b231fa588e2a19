/*
 * Drives the transcript revision handler through an in-process shell: requests go in as a method
 * name with JSON parameters, and the checks compare the text of the reply's result or error. The
 * fixture puts one completed meeting on disk and gives the handler a fixed clock and counted ids,
 * so replies can be predicted down to their ids. State carries over within a test: a revision or
 * ticket made by one call is what later calls finish, publish or discard. The last test builds its
 * own handler over a file system it can block, to time the shutdown.
 */
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "TranscriptFixtures.hpp"
#include "support/CoreShell.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/Gate.hpp"
#include "support/HeapBytes.hpp"
#include "support/TempFiles.hpp"
#include "support/TimedEnd.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::CoreShell;

constexpr const char* kMeeting = "6f1c2a52-9d3e-4c1b-8f00-123456789abc";
const std::string kGeneric =
    "Could not read or save the transcript revision. Your original transcript and audio are unchanged. Check storage "
    "permissions and free space, then try again.";

// The text after "result": or "error": in a reply frame.
std::string member(const std::string& frame, std::string_view key) {
    // Works on text, so the key must be the last member of the frame: everything after the marker
    // up to the closing brace is returned. In {"id":1,"result":{}} the marker starts at 8 and is 9
    // long, so 20 - 1 - 8 - 9 = 2 characters remain, "{}".
    const std::string marker = "\"" + std::string(key) + "\":";
    const std::size_t start = frame.find(marker);
    // An absent key gives "", so a reply of the other kind fails its comparison instead of
    // throwing. For an empty frame the first test already holds, and back() is not reached.
    if (start == std::string::npos || frame.back() != '}') return "";
    return frame.substr(start + marker.size(), frame.size() - 1 - start - marker.size());
}

class RevisionsWire : public ::testing::Test {
protected:
    // The shell sends one frame before any request. It is read here, since otherwise each call()
    // would get the reply to the request before it.
    void SetUp() override {
        fs::create_directory(root / kMeeting);
        // The stream is a temporary, so the manifest is flushed and closed at the end of this
        // statement, before the handler exists.
        std::ofstream(root / kMeeting / "manifest.json")
            << R"({"schemaVersion":1,"id":")" << kMeeting
            << R"(","status":"completed","endedAt":"2026-03-01T11:00:00.000Z"})";
        // Ids are the counter appended to a fixed prefix, which gives a last group of 12 digits
        // for 1 to 9. A test drawing a tenth id would get one digit too many.
        handler = std::make_shared<TranscriptRevisionsHandler>(
            std::make_shared<PosixCoreFileSystem>(), [] { return std::int64_t{1'772'370'000'000}; },
            [this] { return "00000000-0000-4000-8000-00000000000" + std::to_string(next++); });
        shell = CoreShell::inProcess({handler});
        ASSERT_TRUE(shell->frameText().has_value());
    }

    // Sends one request and takes the next frame as its reply, so calls must not overlap. The
    // fallback "no frame" does not end in a brace, so member() turns it into "".
    std::string call(std::string_view method, const std::string& params) {
        shell->request(JSONValue(static_cast<double>(++id)), method, JSONValue::parse(params));
        return shell->frameText().value_or("no frame");
    }

    std::string rootText() const { return root.path().string(); }
    // Leaves the object open after the meeting id: rest is either empty or starts with a comma and
    // holds further members. Texts are pasted in without escaping.
    std::string params(const std::string& rest) const {
        return R"({"root":")" + rootText() + R"(","meetingId":")" + kMeeting + "\"" + rest + "}";
    }

    // Members are destroyed in reverse order, so the shell goes before the handler and the folder
    // goes last, after whatever may still use it.
    test::TempFolder root{"orvane-revisions-wire"};
    std::shared_ptr<TranscriptRevisionsHandler> handler;
    std::unique_ptr<CoreShell> shell;
    int id = 0;
    int next = 1;
};

TEST_F(RevisionsWire, ListOfAnEmptyMeeting) {
    EXPECT_EQ(member(call("transcript.revisions.list", params("")), "result"), R"({"revisions":[],"unreadable":0})");
}

// Missing members and an unknown extra member share one generic message, while a relative root is
// told apart by its own.
TEST_F(RevisionsWire, BadParamsAnswerTheGenericStoreError) {
    const std::string expected = R"({"code":-32000,"message":")" + kGeneric + "\"}";
    EXPECT_EQ(member(call("transcript.revisions.list", "{}"), "error"), expected);
    EXPECT_EQ(member(call("transcript.revisions.list", R"({"meetingId":"x"})"), "error"), expected);
    EXPECT_EQ(member(call("transcript.revisions.list", params(R"(,"extra":1)")), "error"), expected);
    EXPECT_EQ(member(call("transcript.revisions.list", R"({"root":"lib/x","meetingId":"x"})"), "error"),
              R"({"code":-32000,"message":"The transcript revision directory must be absolute."})");
}

TEST_F(RevisionsWire, CreateCheckpointFinishOverTheWire) {
    const std::string audio = R"([{"source":"microphone","sha256":")" + std::string(64, 'a') +
                              R"(","bytes":10,"offsetMs":0,"timingQuality":"approximate"}])";
    const std::string created =
        member(call("transcript.revisions.create",
                    params(R"(,"owner":"job","providerId":"apple-speech","locale":"en-US","audio":)" + audio)),
               "result");
    ASSERT_NE(created.find(R"("status":"processing")"), std::string::npos) << created;
    // The create call drew the first id of the counter.
    const std::string revisionId = "00000000-0000-4000-8000-000000000001";
    EXPECT_NE(created.find(revisionId), std::string::npos);
    // An explicit null message is refused, although leaving the message out is accepted. The same
    // finish succeeds right after, which shows that the refusal left the revision open.
    EXPECT_EQ(member(call("transcript.revisions.finish", params(R"(,"revisionId":")" + revisionId +
                                                                R"(","owner":"job","status":"failed","message":null)")),
                     "error"),
              R"({"code":-32000,"message":")" + kGeneric + "\"}");
    const std::string finished =
        member(call("transcript.revisions.finish",
                    params(R"(,"revisionId":")" + revisionId + R"(","owner":"job","status":"failed")")),
               "result");
    EXPECT_NE(finished.find(R"("transcript":null)"), std::string::npos) << finished;
    EXPECT_NE(finished.find(R"("status":"failed")"), std::string::npos) << finished;
    // The revision is already finished here, yet the answer is about the status: "processing" is
    // not a final one.
    EXPECT_EQ(member(call("transcript.revisions.finish",
                          params(R"(,"revisionId":")" + revisionId + R"(","owner":"job","status":"processing")")),
                     "error"),
              R"({"code":-32000,"message":"Choose a final transcription status."})");
    const std::string listed = member(call("transcript.revisions.list", params("")), "result");
    // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
    // check.
    EXPECT_EQ(listed.rfind(R"({"revisions":[{"id":")" + revisionId, 0), 0u) << listed;
}

// Roots are not normalized: a trailing slash names the same folder but gives another store. The
// first store is held in plain throughout, so the comparisons are against a live one.
TEST_F(RevisionsWire, RootsAreKeptAsExactTexts) {
    const auto plain = handler->store(rootText());
    EXPECT_EQ(handler->store(rootText()), plain);
    EXPECT_NE(handler->store(rootText() + "/"), plain);
    EXPECT_THROW(handler->store("relative"), TranscriptRevisionStoreError);
}

// Every root a call named used to keep a store for good, also roots that do
// not exist; unused stores are let go now, while a store writing a revision
// is kept, so its owner can still finish it. Owners longer than an id are refused.
TEST_F(RevisionsWire, StoresOfManyRootsAreLetGoOnceUnused) {
    const std::string audio = R"([{"source":"microphone","sha256":")" + std::string(64, 'a') +
                              R"(","bytes":10,"offsetMs":0,"timingQuality":"approximate"}])";
    const std::string create = R"(,"providerId":"apple-speech","locale":"en-US","audio":)" + audio;
    // The owner is 1,048,576 characters long. The refusal must also draw no id, since the create
    // that follows is expected to get number 1.
    EXPECT_EQ(
        member(call("transcript.revisions.create", params(R"(,"owner":")" + std::string(1 << 20, 'j') + "\"" + create)),
               "error"),
        R"({"code":-32000,"message":")" + kGeneric + "\"}");
    ASSERT_NE(member(call("transcript.revisions.create", params(R"(,"owner":"job")" + create)), "result"), "");
    const std::string revisionId = "00000000-0000-4000-8000-000000000001";

    // Measured after the create, so the store of the unfinished revision is part of the baseline
    // and does not count as growth.
    const std::size_t before = test::liveHeapBytes();
    for (int n = 0; n < 1000; ++n) {
        // Each root is a new text of over 4000 characters, so 1000 kept roots would take over
        // 4,000,000 bytes, well above the limit of 2,097,152 checked below. The replies do not
        // matter here.
        const std::string elsewhere = "/nowhere/" + std::string(4000, 'r') + std::to_string(n);
        call("transcript.revisions.list", R"({"root":")" + elsewhere + R"(","meetingId":")" + kMeeting + "\"}");
    }
    const std::size_t after = test::liveHeapBytes();
    // Kept, the stores of those roots would hold over 4 MB.
    EXPECT_LT(after > before ? after - before : 0, std::size_t{2} << 20);
    // Finishing after a thousand other roots proves that the store with the open revision outlived
    // them.
    const std::string finished =
        member(call("transcript.revisions.finish",
                    params(R"(,"revisionId":")" + revisionId + R"(","owner":"job","status":"failed")")),
               "result");
    EXPECT_NE(finished.find(R"("status":"failed")"), std::string::npos) << finished;
}

TEST_F(RevisionsWire, ReconciliationOverTheWire) {
    namespace fx = transcript_fixtures;
    // The same text is written to disk and hashed for the request, so the digest matches the bytes
    // of the saved transcript. Formatting it differently in either place would break the match.
    const std::string saved = SavedTranscript::parse(fx::echoBase()).compact();
    std::ofstream(root / kMeeting / "transcript.json") << saved;
    const std::string audio = JSValue(JSValue::Array{fx::track("microphone", std::string(64, 'a')),
                                                     fx::track("system-audio", std::string(64, 'b'))})
                                  .compact();
    const std::string links = "[" + fx::link("s1", "m1", fx::waveform(0, 120, 1000, 120)) + "]";
    const std::string prepareParams = params(R"(,"transcriptSha256":")" + TranscriptRevisionStore::sha256(saved) +
                                             R"(","audio":)" + audio + R"(,"links":)" + links);
    const std::string revisions = (root / kMeeting / "transcript-revisions").string();
    // Reads the folder anew at each call. Directory order is unspecified, so the names are
    // compared when one is expected, and just counted when there are two.
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(revisions)) out.push_back(entry.path().filename().string());
        return out;
    };

    // Ids: revision 1, temporary 2, ticket 3.
    EXPECT_EQ(member(call("transcript.revisions.prepareReconcile", prepareParams), "result"),
              R"({"ticket":"00000000-0000-4000-8000-000000000003"})");
    const std::string ticket = R"({"root":")" + rootText() + R"(","ticket":"00000000-0000-4000-8000-000000000003"})";
    const std::string published = member(call("transcript.revisions.publishReconcile", ticket), "result");
    EXPECT_EQ(published.rfind(
                  R"({"schemaVersion":3,"kind":"echo-reconciliation","id":"00000000-0000-4000-8000-000000000001")", 0),
              0u)
        << published;
    // A ticket can be published once; the second try is answered as a change. Discarding the spent
    // ticket still succeeds, and the published revision stays in the folder.
    EXPECT_EQ(member(call("transcript.revisions.publishReconcile", ticket), "error"),
              R"({"code":-32000,"message":")" + TranscriptRevisionStoreError::changed().message() + "\"}");
    EXPECT_EQ(member(call("transcript.revisions.discardReconcile", ticket), "result"), "{}");
    EXPECT_EQ(names(), std::vector<std::string>{"00000000-0000-4000-8000-000000000001.json"});

    // A prepared ticket's temporary file goes at shutdown.
    EXPECT_NE(member(call("transcript.revisions.prepareReconcile", prepareParams), "result"), "");
    // The published revision plus the temporary file of the new ticket.
    EXPECT_EQ(names().size(), 2u);
    handler->shutdown();
    EXPECT_EQ(names(), std::vector<std::string>{"00000000-0000-4000-8000-000000000001.json"});
}

// A call stuck in the file system does not hold the close past its bound: the
// call still answers once it goes on, and the handler then goes without a job
// of it left running.
TEST(RevisionsShutdown, WaitsForABlockedCallOnlyItsBound) {
    using namespace std::chrono_literals;
    test::TempFolder root{"orvane-revisions-shutdown"};
    fs::create_directory(root / kMeeting);
    std::ofstream(root / kMeeting / "manifest.json")
        << R"({"schemaVersion":1,"id":")" << kMeeting
        << R"(","status":"completed","endedAt":"2026-03-01T11:00:00.000Z"})";
    // Declared before the file system and the handler, because the hook refers to it and it must
    // outlive them.
    test::Gate gate;
    auto files = std::make_shared<test::DelegatingFileSystem>();
    files->hook = [&gate](const std::string&, const std::string& target) {
        // Blocks on paths that name the meeting, so file calls on other paths pass.
        if (target.find(kMeeting) != std::string::npos) gate.passOnce();
    };
    const auto letGo = [&gate] { gate.release(); };
    int next = 1;
    auto handler = std::make_shared<TranscriptRevisionsHandler>(
        files, [] { return std::int64_t{1'772'370'000'000}; },
        [&next] { return "00000000-0000-4000-8000-00000000000" + std::to_string(next++); }, WireSchemaValidator(),
        300ms);
    auto shell = CoreShell::inProcess({handler});
    ASSERT_TRUE(shell->frameText().has_value());
    shell->request(JSONValue(1), "transcript.revisions.list",
                   JSONValue::parse(R"({"root":")" + root.path().string() + R"(","meetingId":")" + kMeeting + "\"}"));
    // Shutdown must start while the call is inside the file system; begun earlier, it might find
    // nothing to wait for and the timing would prove nothing.
    ASSERT_TRUE(gate.awaitWaiting()) << "the call never read the meeting";

    const auto end = test::endWithin(
        60s, [&handler] { handler->shutdown(); }, letGo);
    // The blocked call has to go on before its reply can be read below.
    letGo();
    // The 300ms is the bound given to the handler above, so the two must be changed together.
    ASSERT_TRUE(test::endedAfter(end, 300ms, 30s)) << "shutdown waited for the blocked call";

    const auto frame = shell->frameText();
    ASSERT_TRUE(frame.has_value()) << "the blocked call never answered";
    EXPECT_EQ(member(*frame, "result"), R"({"revisions":[],"unreadable":0})");
    // The shell was given the handler, so it is dropped first; both go while the gate and the id
    // counter they refer to still exist.
    shell.reset();
    handler.reset();
}

}  // namespace
}  // namespace orvane
