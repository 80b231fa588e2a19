/*
 * Exercises TranscriptSnapshotStore against a real temporary folder, with a hook on the
 * file-system port that records or breaks its operations. A save freezes a meeting detail and its
 * enrichment into a JSON file named by the SHA-256 of its bytes, and a load takes that digest and
 * the detail and must return the view the save returned. The load cases therefore save first,
 * spoil one thing about the file, the folders or the request, and compare the resulting message.
 * Hand edits are stored under a fresh digest when the check under test lies behind the digest
 * check. The save cases look at what is left in the snapshot folder after success, fallback or
 * failure.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CoreDomain/TranscriptDocument/TranscriptSnapshotStore.hpp"
#include "MeasuredSpeakerFixtures.hpp"
#include "TranscriptDocumentBuilderFixtures.hpp"
#include "TranscriptEnrichmentFixtures.hpp"
#include "support/ChangedMembers.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

using namespace builder_fixtures;
using namespace measured_speakers;
namespace fs = std::filesystem;

// A recordings folder with one meeting folder, behind a port that records
// every operation the store asks of it.
struct Library {
    // Declaration order is construction order: root is built from temp, and store from root and
    // files, so store has to stay last.
    test::TempFolder temp{"orvane-snapshots"};
    test::DelegatingFileSystem files;
    std::string root = (temp / "library").string();
    std::vector<std::string> calls;
    TranscriptSnapshotStore store{root, files};

    // The hook is set after the two folders are made, so calls starts out empty and holds just
    // what the store does. It captures this, so a Library has to stay where it was built.
    Library() {
        files.createDirectory(root);
        files.createDirectory(meetingFolder());
        files.hook = [this](const std::string& operation, const std::string&) { calls.push_back(operation); };
    }
    // The default is the meeting that meetingDetail() describes; cases that need a second meeting
    // pass another id.
    std::string meetingFolder(const std::string& id = meetingId) const { return root + "/" + id; }
    std::string folder() const { return meetingFolder() + "/transcript-snapshots"; }
    std::string path(const std::string& id) const { return folder() + "/" + id + ".json"; }
    // Reads the disk directly, so the listing does not show up in calls. Directory order is
    // unspecified, hence the sort. The iterator throws when the snapshot folder does not exist, so
    // an empty result also tells that the folder is there.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder())) found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }
    // Binary mode keeps the bytes exactly as stored, which the digest comparisons need. A file
    // that cannot be opened gives an empty string, not an exception.
    std::string bytes(const std::string& id) const {
        std::ifstream in(path(id), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return std::move(text).str();
    }
    // A file written by hand under the digest of its bytes.
    std::string write(const std::string& content) const {
        // Naming the file by its own digest lets an edited snapshot pass the digest check, so that
        // the checks behind it are the ones to answer.
        const std::string id =
            TranscriptSnapshotStore::sha256({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the id is returned. The snapshot folder must exist already, since an ofstream
        // creates no directories; the tests save once first.
        std::ofstream(path(id), std::ios::binary) << content;
        return id;
    }
};

// nullopt hands set() no value at all, while JSValue(nullptr) hands it an explicit null. The cases
// below need both, because a missing and a null revision id are checked separately.
JSObject meetingDetail(std::optional<JSValue> revision = std::nullopt,
                       std::optional<JSValue> sha = JSValue(transcriptSha)) {
    JSObject made = *detail(speakerTranscript()).object();
    made.set("transcriptRevisionId", std::move(revision));
    made.set("transcriptSha256", std::move(sha));
    return made;
}

// The smallest enrichment with a state in it: one "speakers" entry and no other key.
JSValue speakersOnly(const State& state = {}) { return JSObject{{"speakers", state.value()}}; }

// The snapshot or document message, the port's case as "file:<case>", or "".
template <typename Call>
std::string outcome(Call&& call) {
    // The "file:" prefix keeps errors of the port apart from the store's own messages. An
    // exception of another type is not caught here and fails the test that called.
    try {
        call();
    } catch (const TranscriptSnapshotError& error) {
        return error.message;
    } catch (const CoreFileError& error) {
        return std::string("file:") + coreFileErrorName(error.code());
    } catch (const TranscriptDocumentInvalid& error) {
        return error.message;
    }
    return "";
}

// A addresses Anna twice and B answers (a provisional name for B), and one
// passage that A and B share (measured spans): the enrichment as the reader
// makes it with provisional names.
std::pair<JSObject, JSValue> namedMeeting() {
    // Each run is a text range followed by a time range. In "one two", 0 to 3 is "one", spoken
    // from 50,000 to 50,300 ms, 3 to 4 is the space, and 4 to 7 is "two", up to 51,000 ms. The
    // turns given after the passages put A on the first word and B on the last.
    const std::vector<sf::RunAt> runs = {{0, 3, 50'000, 50'300}, {3, 4, 50'300, 50'400}, {4, 7, 50'400, 51'000}};
    const sf::Conversation talk = sf::conversation({{"a1", "A", 0, 3'000, "Anna, what do you think?"},
                                                    {"b1", "B", 5'000, 8'000, "I think it works."},
                                                    {"a2", "A", 30'000, 33'000, "Anna, what about the budget?"},
                                                    {"b2", "B", 35'000, 38'000, "The budget is fine."},
                                                    {"m1", std::nullopt, 50'000, 51'000, "one two", true, runs}},
                                                   {{"A", 50'000, 50'300}, {"B", 50'400, 51'000}}, 60'000);
    // The transcript is built from the same passages the attempt was made for, so the speaker
    // result and the segments belong together.
    JSValue::Array segments;
    for (const SpeakerSegment& passage : talk.passages) segments.push_back(passage.json);
    const JSObject meeting = enrichment_fixtures::detailOf(transcript(std::move(segments)));
    enrichment_fixtures::Records records;
    records.speakers = sf::record({sf::attempt(enrichment_fixtures::shown, "completed", {talk.results[0]})});
    return {meeting, TranscriptEnrichmentReader::read(meeting, records.sources(), true)};
}

// Each case saves, inspects the written file and the returned view, saves again and loads.
TEST(TranscriptSnapshotStoreTest, SavedSnapshotsLoadBackForTheirDetail) {
    const auto [named, namedEnrichment] = namedMeeting();
    struct Case {
        const char* name;
        JSObject detail;
        JSValue enrichment;
        // Receives the parsed snapshot file and the view that save returned, because the two may
        // differ: a null revision id is missing from the file yet still null in the view.
        std::function<void(const JSValue& file, const JSObject& view)> check;
    };
    const std::vector<Case> cases = {
        {"no revision id", meetingDetail(), speakersOnly(),
         [](const JSValue& file, const JSObject&) {
             // The exact key list, in order, shows that an absent revision id adds no key.
             EXPECT_EQ(file.object()->keys(), (std::vector<std::string>{"schemaVersion", "meetingId",
                                                                        "transcriptSha256", "document", "enrichment"}));
         }},
        {"a null revision id is left out", meetingDetail(JSValue(nullptr)), speakersOnly(),
         [](const JSValue& file, const JSObject& view) {
             // Indexing yields a pointer, so nullptr means the key is absent. A null stored in the
             // file would give a non-null pointer to a null value.
             EXPECT_EQ(file["transcriptRevisionId"], nullptr);
             EXPECT_TRUE(view.get("transcriptRevisionId")->isNull());
         }},
        {"no states", meetingDetail(), JSObject{{"issues", JSValue(JSValue::Array{JSValue(7)})}},
         [](const JSValue& file, const JSObject& view) {
             // "issues" is not a state, so nothing of the given enrichment is kept and an empty
             // object is frozen in its place.
             EXPECT_EQ(file["enrichment"]->compact(), "{}");
             EXPECT_EQ(view.get("transcriptEnrichment")->compact(), "{}");
         }},
        {"a provisional name and measured spans", named, namedEnrichment,
         [](const JSValue& file, const JSObject& view) {
             const JSValue& speakers = builder_fixtures::at(*file["document"], {"speakers", "value"});
             std::string names;
             // The names of all labels are joined, so a second provisional name would lengthen the
             // string and fail the comparison just as a missing one would.
             for (const JSValue& label : *speakers["labels"]->array()) {
                 if (const JSValue* provisional = label["provisional"]) names += *(*provisional)["name"]->string();
             }
             EXPECT_EQ(names, "Anna");
             // Of the five passages only the shared one, "one two", carries measured runs, so
             // exactly one assignment may have spans.
             std::size_t measured = 0;
             for (const JSValue& assignment : *speakers["assignments"]->array())
                 measured += assignment["spans"] ? 1 : 0;
             EXPECT_EQ(measured, 1u);
             // The document in the view must equal the one in the file, so a caller sees after a
             // save what a later load will show.
             EXPECT_EQ(view.get("transcriptDocument")->compact(), file["document"]->compact());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new library for each case, so the listing below can demand exactly one file.
        Library library;
        const JSObject saved = library.store.save(c.detail, c.enrichment);
        const std::string id = *saved.get("transcriptSnapshotId")->string();
        const std::string bytes = library.bytes(id);
        // The id has to be the digest of the bytes on disk, not of some other rendering of the
        // same JSON, since load checks the file against it.
        EXPECT_EQ(TranscriptSnapshotStore::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}),
                  id);
        const JSValue file = JSValue::parse(bytes);
        EXPECT_EQ(file.compact(), bytes);  // compact, keys as written, no trailing newline
        // The enrichment is the last key of the view, and the members of the detail, here
        // startedAt, come through unchanged.
        EXPECT_EQ(saved.keys().back(), "transcriptEnrichment");
        EXPECT_EQ(*saved.get("startedAt"), *c.detail.get("startedAt"));
        c.check(file, saved);

        // A second save meets the first at the link and leaves nothing behind.
        const JSObject again = library.store.save(c.detail, c.enrichment);
        EXPECT_EQ(*again.get("transcriptSnapshotId")->string(), id);
        // Equal input gives equal bytes and so the same name. One listed file means that the
        // second save left neither a temporary nor a duplicate.
        EXPECT_EQ(library.names(), std::vector<std::string>{id + ".json"});
        // The load has to rebuild the view from the file and the detail, key order included, as
        // compact() writes keys in their order.
        EXPECT_EQ(JSValue(library.store.load(c.detail, id)).compact(), JSValue(saved).compact());
    }
}

// A snapshot can be edited by hand and stored again under the digest of its
// new bytes: each member, at each depth, taken out or of another kind, is
// refused or loaded.
TEST(TranscriptSnapshotStoreTest, EveryMemberOfASnapshotChangedStillGetsAnAnswer) {
    Library library;
    const std::string saved =
        *library.store.save(meetingDetail(), speakersOnly()).get("transcriptSnapshotId")->string();
    // The changes are derived from a real saved snapshot, so they follow its current shape and
    // need no list of members here.
    for (const test::ChangedMember& changed : test::changedMembers(JSValue::parse(library.bytes(saved)))) {
        SCOPED_TRACE(changed.name);
        const std::string id = library.write(changed.value.compact());
        // Refusing with any standard exception and loading are both accepted. What this catches is
        // a crash, or something thrown that is not a std::exception.
        try {
            library.store.load(meetingDetail(), id);
        } catch (const std::exception&) {
        }
        // A change to the value the member held leaves the very same file.
        if (id != saved) fs::remove(library.path(id));
    }
    // The original must still load after all the edits, which also shows that the refusals above
    // were not caused by a damaged library.
    EXPECT_NO_THROW(library.store.load(meetingDetail(), saved));
}

TEST(TranscriptSnapshotStoreTest, LoadRefusesWhatItCannotProve) {
    // What one case loads: the detail, the id and, for a root given as a
    // link, another root.
    struct Request {
        JSObject detail = meetingDetail();
        std::string id;
        std::optional<std::string> root = std::nullopt;
    };
    using Prepare = std::function<Request(Library&, const std::string& saved)>;
    // For cases that spoil the detail and keep the valid id. The detail is made when the case
    // runs, not when the table is built.
    auto withDetail = [](std::function<JSObject()> made) {
        return [made](Library&, const std::string& saved) { return Request{made(), saved}; };
    };
    // For cases that spoil the id and keep a matching detail.
    auto withId = [](std::string id) {
        return [id](Library&, const std::string&) { return Request{meetingDetail(), id}; };
    };
    // A well-formed UUID of a second meeting, so these cases get past the identity check and fail
    // on what lies in that meeting's folder.
    const std::string other = sf::speakerUUID(77);
    struct Case {
        const char* name;
        Prepare prepare;
        std::string failure;
        // False for cases that must be refused on the arguments alone, before a single operation
        // reaches the port.
        bool touchesFiles = true;
    };
    // The right length and valid hexadecimal, so upper case is the one thing left to refuse.
    std::string upper(64, 'A');
    const std::vector<Case> cases = {
        {"upper-case id", withId(upper), "Invalid transcript snapshot identity.", false},
        {"63 digits", withId(std::string(63, 'a')), "Invalid transcript snapshot identity.", false},
        {"65 digits", withId(std::string(65, 'a')), "Invalid transcript snapshot identity.", false},
        {"another digest", withDetail([] { return meetingDetail(std::nullopt, JSValue(sf::fingerprint('e'))); }),
         "Transcript snapshot source is unavailable."},
        {"no digest", withDetail([] { return meetingDetail(std::nullopt, std::nullopt); }),
         "Transcript snapshot source is unavailable."},
        {"another revision", withDetail([] { return meetingDetail(JSValue(sf::speakerUUID(5))); }),
         "Transcript snapshot source is unavailable."},
        {"a falsy transcript", withDetail([] { return meetingDetail().setting("transcript", JSValue("")); }),
         "Transcript snapshot source is unavailable."},
        {"a detail id that is no text", withDetail([] { return meetingDetail().setting("id", JSValue(1)); }),
         "Invalid meeting identity.", false},
        {"a second hard link",
         [](Library& library, const std::string& saved) {
             ::link(library.path(saved).c_str(), (library.meetingFolder() + "/copy.json").c_str());
             // The bytes are untouched and their digest still matches; the second name alone makes
             // the file unacceptable.
             return Request{meetingDetail(), saved};
         },
         "Invalid transcript snapshot file."},
        {"a directory under the name",
         [](Library& library, const std::string&) {
             // A well-formed digest, so the id check passes and the refusal has to come from what
             // is found under the name.
             const std::string id(64, 'c');
             fs::create_directory(library.path(id));
             return Request{meetingDetail(), id};
         },
         "Invalid transcript snapshot file."},
        {"one byte edited",
         [](Library& library, const std::string& saved) {
             std::string bytes = library.bytes(saved);
             // One letter is replaced by another, so the length stays the same and the text is
             // still valid JSON. The digest is what gives the edit away.
             bytes[bytes.find("Speaker 1")] = 'Z';
             std::ofstream(library.path(saved), std::ios::binary) << bytes;
             return Request{meetingDetail(), saved};
         },
         "Transcript snapshot has changed."},
        {"a file that grows while it is read",
         [](Library& library, const std::string& saved) {
             const std::string path = library.path(saved);
             // Appends a space at each read, so the file outgrows the size it had when the load
             // began. The hook replaces the recording one and so has to record too, or the
             // touchesFiles check would fail. It copies path because it runs after this lambda has
             // returned.
             library.files.hook = [&library, path](const std::string& operation, const std::string&) {
                 library.calls.push_back(operation);
                 if (operation == "read") std::ofstream(path, std::ios::binary | std::ios::app) << " ";
             };
             return Request{meetingDetail(), saved};
         },
         "Transcript snapshot changed while reading."},
        {"a meeting that never had a snapshot",
         [other](Library& library, const std::string& saved) {
             // The folder is made without a transcript-snapshots folder inside. The port's
             // notFound then passes through as it is, not turned into a snapshot message.
             fs::create_directory(library.meetingFolder(other));
             return Request{meetingDetail().setting("id", JSValue(other)), saved};
         },
         "file:notFound"},
        {"a meeting id that is no UUID", withDetail([] { return meetingDetail().setting("id", JSValue("m1")); }),
         "Invalid meeting identity.", false},
        {"a root given as a link",
         [](Library& library, const std::string& saved) {
             // The link sits beside the library and leads to the very same files, so the link
             // itself is the sole reason for the refusal.
             const std::string link = (library.temp / "link").string();
             fs::create_directory_symlink(library.root, link);
             return Request{meetingDetail(), saved, link};
         },
         "The meeting directory is unavailable."},
        {"a meeting folder that is a link",
         [other](Library& library, const std::string& saved) {
             // The other meeting's folder is a link to the real one, where the saved file does
             // exist; following it would find a snapshot.
             fs::create_directory_symlink(library.meetingFolder(), library.meetingFolder(other));
             return Request{meetingDetail().setting("id", JSValue(other)), saved};
         },
         "The meeting directory is unavailable."},
        {"a root that is not absolute",
         [](Library&, const std::string& saved) {
             // A relative root would depend on the working directory. It is refused before the
             // port is asked, as the false shows.
             return Request{meetingDetail(), saved, "library"};
         },
         "The meeting directory is unavailable.", false},
        {"a snapshot folder that is a file",
         [other](Library& library, const std::string& saved) {
             fs::create_directory(library.meetingFolder(other));
             // A regular file takes the place of the folder, which gives a message of its own and
             // not notFound.
             std::ofstream(library.meetingFolder(other) + "/transcript-snapshots") << "x";
             return Request{meetingDetail().setting("id", JSValue(other)), saved};
         },
         "The transcript snapshot directory is unavailable."},
        {"a hand-written document one header member off",
         [](Library& library, const std::string& saved) {
             const JSValue file = JSValue::parse(library.bytes(saved));
             // Stored under its own digest, the edit passes the digest check. The changed
             // createdAt no longer agrees with the rest, and the content check has to notice.
             const JSValue edited =
                 with(file, {"document", "snapshot", "value", "createdAt"}, JSValue("2027-01-01T00:00:00.000Z"));
             return Request{meetingDetail(), library.write(edited.compact())};
         },
         "Transcript snapshot content is inconsistent."},
        {"a hand-written snapshot of another schema version",
         [](Library& library, const std::string& saved) {
             const JSValue file = JSValue::parse(library.bytes(saved));
             // Another schema version gets the same message as a snapshot of another transcript.
             return Request{meetingDetail(), library.write(with(file, {"schemaVersion"}, JSValue(2)).compact())};
         },
         "Transcript snapshot source is unavailable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Library library;
        const std::string saved =
            *library.store.save(meetingDetail(), speakersOnly()).get("transcriptSnapshotId")->string();
        // Prepared after the save, because most cases alter or refer to the saved file.
        const Request request = c.prepare(library, saved);
        // Saving and preparing went through the hook as well. Without this, touchesFiles would be
        // true for each case.
        library.calls.clear();
        // A store of its own, because some cases load from another root; it shares the hooked
        // port, so calls still records it.
        const TranscriptSnapshotStore store(request.root.value_or(library.root), library.files);
        // Loaded without a copy: a failure, also one after the detail moved
        // into the view, hands the detail back as it was.
        JSObject given = request.detail;
        // The move matters: if load took the detail by value, given would already be emptied when
        // a check fails, and the comparison below would notice.
        EXPECT_EQ(outcome([&] { store.load(std::move(given), request.id); }), c.failure);
        EXPECT_EQ(JSValue(given).compact(), JSValue(request.detail).compact());
        // Checked in both directions: an early refusal must leave calls empty, and a late one must
        // really have reached the disk.
        EXPECT_EQ(!library.calls.empty(), c.touchesFiles);
    }
}

// A disk that neither renames without replacing nor links (rclone answers
// EINVAL and EIO): the snapshot is created in place under its digest, once,
// and loads back; saving the same again finds it there.
TEST(TranscriptSnapshotStoreTest, ADiskWithoutExclusiveRenamesOrLinksSavesTheSnapshotInPlace) {
    Library library;
    // Matching by prefix also covers operations whose names merely begin this way. Both ways of
    // placing a file without replacing another are now closed.
    library.files.hook = [](const std::string& operation, const std::string&) {
        if (operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(EINVAL);
        if (operation.starts_with("link")) throw CoreFileError::fromErrno(EIO);
    };
    const JSObject first = library.store.save(meetingDetail(), speakersOnly());
    const JSObject again = library.store.save(meetingDetail(), speakersOnly());
    EXPECT_EQ(JSValue(again).compact(), JSValue(first).compact());
    const std::vector<std::string> names = library.names();
    // Asserted, not expected, because the next line indexes the first name.
    ASSERT_EQ(names.size(), 1u) << "a temporary or a second copy was left";
    // One link matters beyond tidiness: load refuses a snapshot file that has a second hard link.
    EXPECT_EQ(fs::hard_link_count(library.folder() + "/" + names[0]), 1u);
}

// Unlike the errors that mean a disk lacks an operation, these must reach the caller, and the
// temporary must be gone afterwards.
TEST(TranscriptSnapshotStoreTest, FailedSavesLeaveNoFile) {
    struct Case {
        const char* name;
        const char* failingOperation;
        CoreFileError::Code code;
    };
    const std::vector<Case> cases = {
        {"write", "write", CoreFileError::noSpace},
        {"sync", "sync", CoreFileError::unavailable},
        {"placement", "renameExclusive", CoreFileError::denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Library library;
        // The name is compared exactly, so one step fails and the others, cleaning up included,
        // run as usual.
        library.files.hook = [&](const std::string& operation, const std::string&) {
            if (operation == c.failingOperation) throw CoreFileError(c.code);
        };
        EXPECT_EQ(outcome([&] { library.store.save(meetingDetail(), speakersOnly()); }),
                  std::string("file:") + coreFileErrorName(c.code));
        // names() throws for a missing folder, so this also shows that the snapshot folder had
        // been made before the step failed.
        EXPECT_EQ(library.names(), std::vector<std::string>{});
    }

    // Details that cannot be frozen never reach the disk: a meeting id that
    // is no UUID, and a transcript without its digest, which the projection
    // refuses before a snapshot could record the null.
    const std::vector<std::pair<JSObject, std::string>> refused = {
        {meetingDetail().setting("id", JSValue("m1")), "Invalid meeting identity."},
        {meetingDetail(std::nullopt, JSValue(nullptr)), "No saved transcript."},
    };
    for (const auto& [detail, failure] : refused) {
        Library library;
        library.calls.clear();
        // The init capture gives the lambda a plain reference, as some compilers do not let [&]
        // capture a structured binding.
        EXPECT_EQ(outcome([&, &detail = detail] { library.store.save(detail, speakersOnly()); }), failure);
        EXPECT_TRUE(library.calls.empty());
        // Not even the empty snapshot folder may be left, in contrast to the failures above, which
        // happen after it is made.
        EXPECT_FALSE(fs::exists(library.folder()));
    }
}

}  // namespace
}  // namespace orvane
