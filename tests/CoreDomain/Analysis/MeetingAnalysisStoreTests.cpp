/*
 * Runs one set of tests over the analysis store for three record kinds, with files in a temporary
 * folder. The fixture builds a revision store, a library store on top of it and the analysis store
 * on top of that, then writes one meeting with its manifest. Many tests put a record on disk
 * without going through the store, call get, update or updateOverride, and compare the outcome
 * with the kind's own messages and the file with its earlier bytes. A successful write raises the
 * stored version by one, and a refused one leaves the file as it was. The last test covers
 * category records stored under schema 1.
 */
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CoreDomain/Analysis/AnalysisStoreKinds.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisStore.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"

namespace orvane {
namespace {

using namespace analysis_fixtures;
using library_fixtures::readFile;
using library_fixtures::writeFile;
namespace fs = std::filesystem;

// A type declared in this test, so the store cannot know it. If the store caught and replaced what
// a change function raises, the type would be lost and the test would notice.
struct AnalysisOwnFailure : std::runtime_error {
    AnalysisOwnFailure() : std::runtime_error("the caller's own failure") {}
};

// A library in /tmp with one meeting and the store of one record kind.
template <typename Kind>
class AnalysisStoreTest : public ::testing::Test {
protected:
    using Records = typename Kind::Records;
    using Store = MeetingAnalysisStore<Records>;

    // Members are initialised in the order they are declared, and later ones use earlier ones:
    // root needs the folder, the stores need root and files, and the library needs the revisions.
    // Keep this order.
    test::TempFolder folder{"orvane-analysis"};
    std::string root = folder.path().string();
    test::DelegatingFileSystem files;
    std::int64_t clock = 1'772'370'000'000;
    int nextId = 900;
    // The clock and the id counter are read through this at the time of each call, so a test that
    // changes them affects stores that already exist.
    std::shared_ptr<TranscriptRevisionStore> revisions = std::make_shared<TranscriptRevisionStore>(
        root, files, [this] { return clock; }, [this] { return uuid(nextId++); });
    std::shared_ptr<MeetingLibraryStore> library = std::make_shared<MeetingLibraryStore>(
        root, files, revisions, [this] { return clock; }, [this] { return uuid(nextId++); });
    Store store{root, files, library};
    const std::string id = uuid(1);
    // The texts come from the kind, so one test body can check the wording of all three.
    const MeetingAnalysisMessages& messages = Records::messages();

    void SetUp() override { writeMeeting(id); }

    // The folder name and the id in the manifest are the same text, which the store insists on.
    void writeMeeting(const std::string& meetingId) {
        fs::create_directories(folder.path() / meetingId);
        writeFile(folder.path() / meetingId / "manifest.json",
                  JSValue(library_fixtures::manifestOf(meetingId)).pretty() + "\n");
    }
    fs::path side(const std::string& meetingId) const { return folder.path() / meetingId / Records::filename; }
    fs::path side() const { return side(id); }
    // Writes in the store's own format, indented text and a line feed, but skips its checks and
    // its version count. A test can therefore start from any version.
    void place(const JSValue& record) { writeFile(side(), record.pretty() + "\n"); }
    // The empty record with one more attempt: a run's first write.
    JSValue withFresh(const JSValue& record) const {
        return with(record, "attempts", appended(*record["attempts"], Kind::freshAttempt(uuid(30))));
    }
};

using Kinds = ::testing::Types<TopicsKind, ChaptersKind, CategoriesKind>;
// Each typed test runs once per kind. The fixture is a template here, so its members have to be
// reached through this-> and its types through TestFixture.
TYPED_TEST_SUITE(AnalysisStoreTest, Kinds);

TYPED_TEST(AnalysisStoreTest, GetWithoutAFileCreatesNothing) {
    EXPECT_EQ(this->store.get(this->id).compact(), TestFixture::Records::empty(this->id).compact());
    EXPECT_FALSE(fs::exists(this->side()));
    // The one entry is the manifest, so a leftover temporary or lock file would fail here too.
    EXPECT_EQ(std::distance(fs::directory_iterator(this->folder.path() / this->id), fs::directory_iterator()), 1);
}

TYPED_TEST(AnalysisStoreTest, UpdatesCountTheStoredVersionWhateverTheProposalCarries) {
    // The 77 must be ignored: with no file the stored version counts as 0, so the save gives 1.
    const JSValue proposal = with(this->withFresh(TestFixture::Records::empty(this->id)), "version", JSValue(77));
    // A null expected version means that the update goes ahead whatever version is stored.
    const JSValue saved = this->store.update(this->id, nullptr, proposal);
    EXPECT_EQ(saved["version"]->number(), 1.0);
    // The file holds exactly the returned record, so a caller can go on from the result without
    // reading again.
    EXPECT_EQ(readFile(this->side()), saved.pretty() + "\n");
    EXPECT_EQ(this->store.get(this->id).compact(), saved.compact());
    // A change function's unchanged record still counts.
    const JSValue again = this->store.update(this->id, [](const JSValue& current) { return current; });
    EXPECT_EQ(again["version"]->number(), 2.0);
}

TYPED_TEST(AnalysisStoreTest, ExpectedVersions) {
    JSValue stored = TypeParam::finished(this->id);
    // The stored version is 4, so 3 is well formed but stale.
    stored = with(stored, "version", JSValue(4));
    this->place(stored);
    const std::string before = readFile(this->side());
    struct Case {
        const char* name;
        JSValue expected;
        std::string message;
    };
    // Malformed values differ from 4 as well, yet they must be answered as invalid and not as
    // changed, so the form is checked before the comparison. The largest accepted integer is 2^53
    // - 1, and the value in the table is one above it.
    const std::vector<Case> cases = {
        {"fraction", JSValue(1.5), this->messages.invalid},
        {"negative", JSValue(-1), this->messages.invalid},
        {"digits in a string", JSValue("3"), this->messages.invalid},
        {"null", JSValue(nullptr), this->messages.invalid},
        {"past 2^53 - 1", JSValue(9'007'199'254'740'992.0), this->messages.invalid},
        {"stale", JSValue(3), this->messages.changed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(recordOutcome([&] { this->store.update(this->id, &c.expected, stored); }), c.message) << c.name;
        EXPECT_EQ(readFile(this->side()), before) << c.name;
    }
    const JSValue current(4);
    // The expected 4 matches and gives 5. The next update expects nothing and gives 6, counted
    // from the stored 5.
    EXPECT_EQ(this->store.update(this->id, &current, stored)["version"]->number(), 5.0);
    EXPECT_EQ(this->store.update(this->id, nullptr, with(stored, "version", JSValue(5)))["version"]->number(), 6.0);
}

TYPED_TEST(AnalysisStoreTest, AnExhaustedVersionRefusesEveryUpdate) {
    // This is 2^53 - 1, the highest version a record may have. It can still be read, but a save
    // would need 2^53, so both forms of update are refused before anything is written.
    const JSValue stored = with(TypeParam::finished(this->id), "version", JSValue(9'007'199'254'740'991.0));
    this->place(stored);
    const std::string before = readFile(this->side());
    EXPECT_EQ(this->store.get(this->id).compact(), stored.compact());
    EXPECT_EQ(recordOutcome([&] { this->store.update(this->id, nullptr, stored); }), this->messages.invalid);
    EXPECT_EQ(recordOutcome([&] { this->store.update(this->id, [](const JSValue& current) { return current; }); }),
              this->messages.invalid);
    EXPECT_EQ(readFile(this->side()), before);
}

TYPED_TEST(AnalysisStoreTest, TheLimitCountsTheIndentedTextWithItsLineFeed) {
    // 8 * 1024 * 1024 bytes, counted over the text as it is written to disk.
    constexpr std::int64_t limit = 8'388'608;
    const JSValue exact = TypeParam::padded(this->id, limit);
    // Stored first, so that every kind's update rules let the same record be written.
    this->place(with(exact, "version", JSValue(0)));
    // The version goes from 0 to 1, both one digit, so raising it does not change the length and
    // the file lands exactly on the limit.
    const JSValue saved = this->store.update(this->id, nullptr, exact);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(this->side())), limit);
    EXPECT_EQ(this->store.get(this->id).compact(), saved.compact());
    const std::string before = readFile(this->side());
    JSValue attempt = (*exact["attempts"]->array())[0];
    // One more letter takes the text over the limit. The version would become 2, still one digit,
    // so it adds nothing.
    attempt = with(attempt, "message", JSValue(*attempt["message"]->string() + "m"));
    const JSValue over = with(exact, "attempts", JSValue(JSValue::Array{attempt}));
    EXPECT_EQ(recordOutcome([&] { this->store.update(this->id, nullptr, over); }), this->messages.limit);
    EXPECT_EQ(readFile(this->side()), before);
}

TYPED_TEST(AnalysisStoreTest, StoredFilesTheKindRefuses) {
    // Text that breaks off is no JSON at all and counts as a storage failure. The next part stores
    // a well-formed record of another meeting, which counts as invalid data.
    writeFile(this->side(), "{\"schemaVersion\":");
    EXPECT_EQ(recordOutcome([&] { this->store.get(this->id); }), this->messages.storage);
    // Even a change function that alters nothing fails, because the stored record is read before
    // the function can be given it.
    EXPECT_EQ(recordOutcome([&] { this->store.update(this->id, [](const JSValue& c) { return c; }); }),
              this->messages.storage);
    this->place(TestFixture::Records::empty(uuid(2)));
    EXPECT_EQ(recordOutcome([&] { this->store.get(this->id); }), this->messages.invalid);
    const std::string before = readFile(this->side());
    EXPECT_EQ(recordOutcome([&] { this->store.update(this->id, [](const JSValue& c) { return c; }); }),
              this->messages.invalid);
    EXPECT_EQ(readFile(this->side()), before);
}

TYPED_TEST(AnalysisStoreTest, ProposalsTheKindRefuses) {
    this->place(TypeParam::finished(this->id));
    const std::string before = readFile(this->side());
    // This is valid JSON but an array, so it gets through parsing and has to be caught by the
    // record rules.
    const JSValue notARecord = json("[1]");
    EXPECT_EQ(recordOutcome([&] { this->store.update(this->id, nullptr, notARecord); }), this->messages.invalid);
    // What a change function returns is checked just like a record that is passed in.
    EXPECT_EQ(recordOutcome([&] { this->store.update(this->id, [&](const JSValue&) { return notARecord; }); }),
              this->messages.invalid);
    EXPECT_EQ(readFile(this->side()), before);
}

TYPED_TEST(AnalysisStoreTest, AChangeFunctionsOwnFailureComesBackAsRaised) {
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void.
    EXPECT_THROW(this->store.update(this->id, [](const JSValue&) -> JSValue { throw AnalysisOwnFailure(); }),
                 AnalysisOwnFailure);
    // Even one of the store's own kind of error passes as it was raised.
    const std::string own = recordOutcome(
        [&] { this->store.update(this->id, [](const JSValue&) -> JSValue { throw MeetingAnalysisError("Mine."); }); });
    EXPECT_EQ(own, "Mine.");
    // The failure came before the write, so no file was made.
    EXPECT_FALSE(fs::exists(this->side()));
}

TYPED_TEST(AnalysisStoreTest, MeetingIds) {
    std::atomic<int> calls{0};
    this->files.hook = [&](const std::string&, const std::string&) { ++calls; };
    // The id becomes a folder name, so it has to match as a whole before any path is used. The
    // third text ends in a well-formed id but starts with a step to the parent folder, and the
    // last one ends in g, which is no hexadecimal digit.
    for (const std::string bad :
         {"", "not-a-uuid", "../00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-00000000000g"}) {
        EXPECT_EQ(recordOutcome([&] { this->store.get(bad); }), this->messages.invalid) << bad;
        EXPECT_EQ(recordOutcome([&] { this->store.update(bad, nullptr, JSValue()); }), this->messages.invalid) << bad;
    }
    EXPECT_EQ(calls.load(), 0);
    // The calls below are meant to reach the files, so counting stops here.
    this->files.hook = nullptr;
    // Capital letters are accepted and kept as they are, in the folder name and in the empty
    // record.
    const std::string upper = "ABCDEF00-0000-4000-8000-000000000001";
    this->writeMeeting(upper);
    EXPECT_EQ(this->store.get(upper).compact(), TestFixture::Records::empty(upper).compact());
    // The manifest must name the meeting with the identical text.
    writeFile(this->folder.path() / upper / "manifest.json",
              JSValue(library_fixtures::manifestOf("abcdef00-0000-4000-8000-000000000001")).pretty());
    // The manifest now has the same id in small letters. Ids are compared as text, so this is a
    // different meeting.
    EXPECT_EQ(recordOutcome([&] { this->store.get(upper); }), this->messages.invalidManifest);
    // A missing meeting folder is a storage failure.
    EXPECT_EQ(recordOutcome([&] { this->store.get(uuid(3)); }), this->messages.storage);
}

TYPED_TEST(AnalysisStoreTest, OverrideEdits) {
    this->place(TypeParam::finished(this->id));
    const JSValue value = TypeParam::overrideValue();
    for (const JSValue& bad : {JSValue(1.5), JSValue(-1), JSValue("0"), JSValue(nullptr)}) {
        EXPECT_EQ(recordOutcome([&] { this->store.updateOverride(this->id, bad, value); }), this->messages.invalid)
            << bad.compact();
    }
    // The stored record has version 1 and override version 0. Expecting 1 is refused, which shows
    // that the override version is the one compared.
    EXPECT_EQ(recordOutcome([&] { this->store.updateOverride(this->id, JSValue(1), value); }), this->messages.changed);
    const JSValue saved = this->store.updateOverride(this->id, JSValue(0), value);
    EXPECT_EQ(saved["version"]->number(), 2.0);
    EXPECT_EQ(saved["overrideVersion"]->number(), 1.0);
    EXPECT_EQ(readFile(this->side()), saved.pretty() + "\n");
    // A plain update may not carry the edit away.
    EXPECT_NE(recordOutcome([&] { this->store.update(this->id, nullptr, TypeParam::finished(this->id)); }), "");
}

TYPED_TEST(AnalysisStoreTest, TheRootMustBeAbsoluteAndIsNormalised) {
    using Store = typename TestFixture::Store;
    // The constructor itself refuses the root, so no store with a relative root can exist.
    EXPECT_EQ(recordOutcome([&] { Store("relative/root", this->files, this->library); }), this->messages.root);
    EXPECT_EQ(recordOutcome([&] { Store("", this->files, this->library); }), this->messages.root);
    // The path reduces to the plain root: the dot goes, sub and the two dots cancel out, and the
    // trailing slashes are dropped. The test makes no folder named sub.
    const Store dotted(this->root + "/./sub/..//", this->files, this->library);
    EXPECT_EQ(dotted.rootDirectory(), this->root);
    EXPECT_EQ(dotted.get(this->id).compact(), TestFixture::Records::empty(this->id).compact());
}

// Schema 1 of the category record is read as schema 2 and written as such
// only by the next save.
using CategoryStoreTest = AnalysisStoreTest<CategoriesKind>;

TEST_F(CategoryStoreTest, ASchemaOneRecordIsUpgradedOnlyByTheNextSave) {
    // Schema 1 has no override version. The upgrade takes it from the stored version, here 3.
    const std::string stored =
        R"({"schemaVersion":1,"meetingId":")" + id + R"(","version":3,"override":null,"attempts":[]})";
    writeFile(side(), stored);
    const JSValue read = store.get(id);
    EXPECT_EQ(read["schemaVersion"]->number(), 2.0);
    // The added member goes to the end, and the members already there keep their places.
    EXPECT_EQ(read.object()->keys().back(), "overrideVersion");
    // The upgrade happens in memory, so after a read the file still holds the schema 1 text.
    EXPECT_EQ(readFile(side()), stored);
    const JSValue saved = store.update(id, [](const JSValue& current) { return current; });
    // Saving raises version from 3 to 4, while the override version stays at 3 because no override
    // was edited.
    EXPECT_EQ(saved.compact(), R"({"schemaVersion":2,"meetingId":")" + id +
                                   R"(","version":4,"override":null,"attempts":[],"overrideVersion":3})");
    EXPECT_EQ(readFile(side()), saved.pretty() + "\n");
}

}  // namespace
}  // namespace orvane
