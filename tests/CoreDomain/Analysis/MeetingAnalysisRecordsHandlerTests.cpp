/*
 * Sends analysis requests as JSON-RPC text through an in-process shell and compares the reply
 * frames as text, so key order counts. The fixture chains file system, library handler and
 * analysis handler, then writes one meeting that has a manifest but no analysis record. A call
 * sends one request and takes one frame, so requests and replies have to stay in step. Several
 * refusals are followed by a check that no file was touched or that the stored bytes are the same.
 * The last test leaves the wire and asks the handler for its stores directly, from several threads
 * too.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CoreDomain/Analysis/AnalysisStoreKinds.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisRecordsHandler.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "support/CoreShell.hpp"

namespace orvane {
namespace {

using namespace analysis_fixtures;
using library_fixtures::readFile;
using library_fixtures::writeFile;
using testing::CoreShell;
namespace fs = std::filesystem;

// The text after "result": or "error": in a reply frame.
std::string replyMember(const std::string& frame, std::string_view key) {
    // The quotes and colon are part of the marker, so a bare word inside a message does not match.
    const std::string marker = "\"" + std::string(key) + "\":";
    const std::size_t start = frame.find(marker);
    // A missing member gives empty text, and so does a frame that does not end in a brace. An
    // empty frame has no marker, so back() is not reached for it.
    if (start == std::string::npos || frame.back() != '}') return "";
    // Takes everything up to the frame's closing brace, so the member has to be the last one. In
    // {"id":1,"result":{}} the marker starts at 8 and is 9 long, and 20 - 1 - 8 - 9 leaves the 2
    // characters {}.
    return frame.substr(start + marker.size(), frame.size() - 1 - start - marker.size());
}

// The message goes in without JSON escaping, so it must not hold quotes or backslashes.
std::string errorOf(std::string_view message) { return R"({"code":-32000,"message":")" + std::string(message) + "\"}"; }

class AnalysisRecordsWire : public ::testing::Test {
protected:
    void SetUp() override {
        // The deleter does nothing because the fixture owns the file system as a plain member. The
        // handlers share the pointer but must not free it.
        auto fileSystem = std::shared_ptr<const CoreDirectoryFileSystem>(&files, [](const CoreDirectoryFileSystem*) {});
        const auto now = [] { return std::int64_t{1'772'370'000'000}; };
        // Both id sources draw from the one counter, so revision ids start in the 700s and library
        // ids in the 800s.
        auto revisions =
            std::make_shared<TranscriptRevisionsHandler>(fileSystem, now, [this] { return uuid(700 + next++); });
        library = std::make_shared<MeetingLibraryHandler>(fileSystem, revisions, now, "/home/ana",
                                                          [this] { return uuid(800 + next++); });
        handler = std::make_shared<MeetingAnalysisRecordsHandler>(fileSystem, library);
        shell = CoreShell::inProcess({handler});
        // The shell sends one frame before it is asked anything. It has to be taken here, or the
        // first call would read it as its own reply.
        ASSERT_TRUE(shell->frameText().has_value());
        fs::create_directories(root.path() / meetingId);
        writeFile(root.path() / meetingId / "manifest.json", JSValue(library_fixtures::manifestOf(meetingId)).pretty());
    }

    std::string call(std::string_view method, const JSValue& params) {
        // Written as text, so that the params keep their key order.
        shell->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + std::string(method) +
                    R"(","params":)" + params.compact() + "}");
        return shell->frameText().value_or("no frame");
    }
    // Puts root and meetingId first and the extra members after them in the order given.
    JSValue params(std::initializer_list<JSObject::Pair> rest) const {
        JSObject object{{"root", JSValue(root.path().string())}, {"meetingId", JSValue(meetingId)}};
        for (const auto& [key, value] : rest) object.set(key, value);
        return JSValue(std::move(object));
    }
    fs::path side(std::string_view filename) const { return root.path() / meetingId / std::string(filename); }

    test::TempFolder root{"orvane-analysis-wire"};
    // Declared before the handlers, so it is destroyed after them. Their pointers to it do not
    // keep it alive.
    test::DelegatingFileSystem files;
    std::shared_ptr<MeetingLibraryHandler> library;
    std::shared_ptr<MeetingAnalysisRecordsHandler> handler;
    std::unique_ptr<CoreShell> shell;
    const std::string meetingId = uuid(1);
    int id = 0;
    int next = 0;
};

// The vectors are compared element by element, so a method that is moved fails here just like one
// that is missing.
TEST_F(AnalysisRecordsWire, NineMethodsInOrder) {
    std::vector<std::string> names;
    for (const CoreMethod& method : handler->methods()) names.push_back(method.name);
    EXPECT_EQ(names, (std::vector<std::string>{"topics.read", "topics.update", "topics.updateOverride", "chapters.read",
                                               "chapters.update", "chapters.updateOverride", "categories.read",
                                               "categories.update", "categories.updateOverride"}));
    EXPECT_EQ(handler->domain(), "analysis");
}

TEST_F(AnalysisRecordsWire, ReadingAMeetingWithoutARecord) {
    EXPECT_EQ(replyMember(call("topics.read", params({})), "result"),
              R"({"record":)" + MeetingTopicsRecords::empty(meetingId).compact() + "}");
    EXPECT_EQ(replyMember(call("categories.read", params({})), "result"),
              R"({"record":)" + MeetingCategoriesRecords::empty(meetingId).compact() + "}");
    // The reply holds an empty record that was made up for the answer, and reading must not write
    // it to disk.
    EXPECT_FALSE(fs::exists(side(MeetingTopicsRecords::filename)));
}

TEST_F(AnalysisRecordsWire, ParamsAreCheckedAgainstTheirDefinitions) {
    int touched = 0;
    // The hook counts calls that reach the file system. The count shows that malformed params are
    // refused before any file is looked at.
    files.hook = [&](const std::string&, const std::string&) { ++touched; };
    const std::string invalid = errorOf(MeetingAnalysisRecordsHandler::invalidRequestMessage);
    const JSValue record = MeetingCategoriesRecords::empty(meetingId);
    EXPECT_EQ(replyMember(call("topics.read", json("[]")), "error"), invalid);
    EXPECT_EQ(replyMember(call("topics.read", json(R"({"root":"/r"})")), "error"), invalid);
    EXPECT_EQ(replyMember(call("topics.read", params({{"extra", JSValue(1)}})), "error"), invalid);
    // A version given as text is refused as a malformed request. A number such as 1.5 gets past
    // this check and is refused later with the category message, as the update test shows.
    EXPECT_EQ(replyMember(call("categories.update", params({{"expectedVersion", JSValue("3")}, {"record", record}})),
                          "error"),
              invalid);
    // Here and in the next call a required member is left out, first the record and then the
    // override.
    EXPECT_EQ(replyMember(call("categories.update", params({{"expectedVersion", JSValue(0)}})), "error"), invalid);
    EXPECT_EQ(replyMember(call("chapters.updateOverride", params({{"expectedOverrideVersion", JSValue(0)}})), "error"),
              invalid);
    EXPECT_EQ(touched, 0);
    // The library is not asked about a relative root.
    EXPECT_EQ(replyMember(call("topics.read",
                               JSValue(JSObject{{"root", JSValue("relative")}, {"meetingId", JSValue(meetingId)}})),
                          "error"),
              errorOf("The meeting topic directory must be absolute."));
    EXPECT_EQ(replyMember(
                  call("categories.read", JSValue(JSObject{{"root", JSValue("")}, {"meetingId", JSValue(meetingId)}})),
                  "error"),
              errorOf("The meeting category directory must be absolute."));
    // The count covers the two root cases as well: they pass the params check but fail before any
    // file call, with a message that names the kind.
    EXPECT_EQ(touched, 0);
}

TEST_F(AnalysisRecordsWire, UpdatesAndOverrideEdits) {
    const JSValue finished = CategoriesKind::finished(meetingId);
    // No file exists yet, so the stored version counts as 0 and 0 is the version to expect. The
    // save makes it 1, which the finished record already carries, so the reply equals the
    // proposal.
    const std::string saved = replyMember(
        call("categories.update", params({{"expectedVersion", JSValue(0)}, {"record", finished}})), "result");
    EXPECT_EQ(saved, R"({"record":)" + finished.compact() + "}");
    const std::string before = readFile(side(MeetingCategoriesRecords::filename));
    EXPECT_EQ(replyMember(call("categories.update", params({{"expectedVersion", JSValue(1.5)}, {"record", finished}})),
                          "error"),
              errorOf("The meeting category data is invalid. Existing results were kept."));
    // The stored version is now 1, so the same request that succeeded before is stale.
    EXPECT_EQ(replyMember(call("categories.update", params({{"expectedVersion", JSValue(0)}, {"record", finished}})),
                          "error"),
              errorOf("Meeting categories or their folder changed while saving. Reload the meeting and try again."));
    EXPECT_EQ(readFile(side(MeetingCategoriesRecords::filename)), before);

    // An override edit is matched against the override version, still 0, although the record's
    // version is already 1.
    const std::string edited = replyMember(
        call("categories.updateOverride",
             params({{"expectedOverrideVersion", JSValue(0)}, {"override", CategoriesKind::overrideValue()}})),
        "result");
    const JSValue record = *json(edited)["record"];
    // One edit raises both counters: version goes from 1 to 2 and override version from 0 to 1.
    EXPECT_EQ(record["version"]->number(), 2.0);
    EXPECT_EQ(record["overrideVersion"]->number(), 1.0);
    EXPECT_EQ(record["override"]->compact(), CategoriesKind::overrideValue().compact());
    // Repeating the edit with 0 is stale, since the stored override version is now 1.
    EXPECT_EQ(replyMember(call("categories.updateOverride", params({{"expectedOverrideVersion", JSValue(0)},
                                                                    {"override", CategoriesKind::overrideValue()}})),
                          "error"),
              errorOf("Meeting categories or their folder changed while saving. Reload the meeting and try again."));
}

TEST_F(AnalysisRecordsWire, AStaleChapterUpdateLeavesTheFileUnchanged) {
    const JSValue empty = MeetingChaptersRecords::empty(meetingId);
    // Empty text would mean that the reply had no result. Saving even an empty record moves the
    // stored version from 0 to 1, which makes the second update stale.
    EXPECT_NE(
        replyMember(call("chapters.update", params({{"expectedVersion", JSValue(0)}, {"record", empty}})), "result"),
        "");
    const std::string before = readFile(side(MeetingChaptersRecords::filename));
    EXPECT_EQ(
        replyMember(call("chapters.update", params({{"expectedVersion", JSValue(0)}, {"record", empty}})), "error"),
        errorOf("Meeting chapters or their folder changed while saving. Reload the meeting and try again."));
    EXPECT_EQ(readFile(side(MeetingChaptersRecords::filename)), before);
}

TEST_F(AnalysisRecordsWire, OneStorePerKindAndRoot) {
    const std::string rootText = root.path().string();
    const auto topics = handler->store<MeetingTopicsRecords>(rootText);
    EXPECT_EQ(handler->store<MeetingTopicsRecords>(rootText), topics);
    const auto categories = handler->store<MeetingCategoriesRecords>(rootText);
    // The two stores have different types, so their addresses are compared as untyped pointers.
    EXPECT_NE(static_cast<const void*>(categories.get()), static_cast<const void*>(topics.get()));
    // The analysis store must use the very library store that the library handler hands out for
    // this root, not a second one.
    EXPECT_EQ(categories->library(), library->store(rootText));
    // First calls from many threads keep one store.
    std::vector<std::shared_ptr<MeetingAnalysisStore<MeetingChaptersRecords>>> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes to its own slot of a vector that is not resized, so the slots need no
        // lock. The index is captured by value because the loop goes on counting.
        threads.emplace_back([&, i] { seen[i] = handler->store<MeetingChaptersRecords>(rootText); });
    }
    // The slots may be read only after the joins, and a thread that is still joinable must not be
    // destroyed.
    for (std::thread& thread : threads) thread.join();
    for (const auto& store : seen) EXPECT_EQ(store, seen.front());
    EXPECT_EQ(handler->store<MeetingChaptersRecords>(rootText), seen.front());
}

}  // namespace
}  // namespace orvane
