/*
 * Runs the meeting library store against real folders on disk and checks what it lists, reads and
 * refuses, and the exact words it fails with. The fixture supplies the folder, a ready store and a
 * file system whose hook sees an operation's name and target before the test decides to count it,
 * throw, or change the disk at that moment. Many tests also build a second store over the same
 * folder, because a store remembers earlier listings and a new one shows what the disk alone
 * gives. Tables of cases run in order, and some build on the disk state left by the case before.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreJS/JSText.hpp"
#include "LibraryFixtures.hpp"
#include "support/CapturedLog.hpp"

namespace orvane {
namespace {

using namespace library_fixtures;

// Expected where a failure has no wording of its own. Tests compare the whole text, so a change of
// wording in the store must be made here too.
constexpr const char* kGeneric =
    "Could not read or update the local meeting library. Check storage permissions and free space, then try again.";
// Expected when a manifest is even one byte over the size limit.
constexpr const char* kBounded = "The meeting file must be a bounded regular file, not a link.";
constexpr const char* kInvalidManifest = "The saved meeting manifest is invalid.";
constexpr const char* kReadOnly =
    "The recordings folder is on read-only storage. Open Settings > Meeting storage and use Choose recordings folder "
    "to "
    "select a writable folder. Existing recordings will not be moved.";

// Keeps the order of the listing, so comparing the result checks the sorting as well as the
// membership. An entry without a string id would be dereferenced unchecked, so this relies on the
// store putting one in.
std::vector<std::string> ids(const MeetingLibraryStore::Listing& listing) {
    std::vector<std::string> out;
    for (const JSValue& entry : listing.entries) out.push_back(*entry["id"]->string());
    return out;
}

TEST(MeetingLibraryErrors, StorageMappingKeepsLibraryErrorsAndWordsFileFailures) {
    // The generic parameter keeps the concrete type of the error, so the exception pointer carries
    // the same type a catch block would have captured and the mapping can tell the types apart.
    const auto mapped = [](auto error) {
        return MeetingLibraryError::storage(std::make_exception_ptr(error)).message();
    };
    // An error that is already a library error passes through with its message intact; wrapping it
    // again would lose the specific words.
    EXPECT_EQ(mapped(MeetingLibraryError("Mine.")), "Mine.");
    EXPECT_EQ(mapped(CoreFileError(CoreFileError::notFound)), kGeneric);
    EXPECT_EQ(mapped(CoreFileError(CoreFileError::exists)), kGeneric);
    EXPECT_EQ(mapped(CoreFileError(CoreFileError::unavailable)), kGeneric);
    EXPECT_EQ(mapped(CoreFileError(CoreFileError::readOnly)), kReadOnly);
    EXPECT_EQ(mapped(CoreFileError(CoreFileError::noSpace)),
              "The recordings drive has no free space. Free up space on that drive, then try again.");
    // Only a fragment is compared here and for the quota, so the rest of those two sentences may
    // change without breaking the test.
    EXPECT_NE(mapped(CoreFileError(CoreFileError::denied)).find("could not access the recordings folder"),
              std::string::npos);
    EXPECT_NE(mapped(CoreFileError(CoreFileError::quotaExceeded)).find("storage limit"), std::string::npos);
    // The text of a foreign exception must not reach the user: "parse" is dropped and the generic
    // message takes its place.
    EXPECT_EQ(mapped(std::runtime_error("parse")), kGeneric);
}

TEST(MeetingLibraryPaths, JoinAndRelativeRoot) {
    EXPECT_EQ(MeetingLibraryStore::join({}), "");
    // A single part comes back untouched, with its doubled and trailing slashes. Normalizing
    // starts when there is something to join.
    EXPECT_EQ(MeetingLibraryStore::join({"a//b/"}), "a//b/");
    EXPECT_EQ(MeetingLibraryStore::join({"/lib", "0c6a8f80-5d1b-4c8e-9b7a-2f3e4d5c6b7a"}),
              "/lib/0c6a8f80-5d1b-4c8e-9b7a-2f3e4d5c6b7a");
    // Joined parts are normalized by their text: "/lib/", "x" and "../y" make /lib/x/../y, where
    // ".." cancels "x" and leaves /lib/y.
    EXPECT_EQ(MeetingLibraryStore::join({"/lib/", "x", "../y"}), "/lib/y");
    test::DelegatingFileSystem files;
    // The refusal comes from the constructor, before a listing or read is tried, so a store with a
    // relative root never exists.
    EXPECT_EQ(libraryMessage([&] { MeetingLibraryStore("lib/x", files, nullptr, [] { return 0; }); }),
              "The meeting library directory must be absolute.");
}

using MeetingListing = LibraryTest;

TEST_F(MeetingListing, MissingRootListsEmptyAndLinkedRootIsRefused) {
    test::TempFolder other{"orvane-library-missing"};
    // The "absent" folder is never created. A library that has not been written to yet is an empty
    // one, not an error, and nothing counts as skipped.
    MeetingLibraryStore missing{(other.path() / "absent").string(), files, revisions, [] { return 0; }};
    const auto listing = missing.list({});
    EXPECT_TRUE(listing.entries.empty());
    EXPECT_EQ(listing.skipped, 0);

    // The link leads to a real, usable directory, so the refusal below can only come from the root
    // itself being a link.
    fs::create_directory_symlink(folder.path(), other.path() / "link");
    MeetingLibraryStore linked{(other.path() / "link").string(), files, revisions, [] { return 0; }};
    EXPECT_EQ(libraryMessage([&] { linked.list({}); }), "The meeting library must be a regular local directory.");
}

// Separates two kinds of clutter: names that are not meeting ids are passed over silently, while
// entries with a meeting id for a name that cannot be read are counted as skipped.
TEST_F(MeetingListing, IgnoresOtherNamesAndCountsUnreadableMeetingFolders) {
    writeMeeting(meetingId);
    fs::create_directory(folder / "notes");
    writeFile(folder / ".DS_Store", "x");
    // One character short of a full id, so it must be ignored like "notes" and not counted as a
    // broken meeting.
    fs::create_directory(folder / uuid(2).substr(0, 35));
    writeFile(folder / uuid(3), "a file named like a meeting");
    fs::create_directory(folder / uuid(4));  // no manifest
    const std::string upper = "ABCDEF00-0000-4000-8000-000000000005";
    writeMeeting(upper);

    int asked = 0;
    // The comma expression counts the call and then answers false, meaning the listing should go
    // on.
    const auto listing = store.list([&] { return ++asked, false; });
    // The two skipped entries are the plain file named uuid(3) and the folder uuid(4) without a
    // manifest.
    EXPECT_EQ(listing.skipped, 2);
    // Asked once for each name shaped like an id: the two good meetings, the plain file and the
    // folder without a manifest. The other three names do not count.
    EXPECT_EQ(asked, 4);
    // Both meetings were written with the same default start, so the id decides their order. The
    // upper-case id is accepted and comes back in its own case.
    EXPECT_EQ(ids(listing), (std::vector<std::string>{meetingId, upper}));
    const JSValue& entry = listing.entries[0];
    // The keys are compared in order, so this pins both the set of fields and the sequence in
    // which an entry is written out.
    EXPECT_EQ(entry.object()->keys(),
              (std::vector<std::string>{"id", "title", "captureMode", "titleOrigin", "startedAt", "endedAt",
                                        "durationMs", "recordingStatus", "transcriptStatus", "segmentCount"}));
    EXPECT_EQ(*entry["durationMs"]->number(), 3'600'000);
    EXPECT_EQ(*entry["segmentCount"]->number(), 2);
}

// The meetings are written in an order that differs from the expected one. uuid(8) has the latest
// start; uuid(7) and uuid(6) share a start, so the lower id goes first although it was written
// second; uuid(9), from February, ends the list.
TEST_F(MeetingListing, NewestFirstThenIdAndUndatedLast) {
    writeMeeting(uuid(7), "2026-03-01T10:00:00.000Z");
    writeMeeting(uuid(6), "2026-03-01T10:00:00.000Z");
    writeMeeting(uuid(8), "2026-03-02T10:00:00.000Z");
    writeMeeting(uuid(9), "2026-02-01T10:00:00.000Z");
    EXPECT_EQ(ids(store.list({})), (std::vector<std::string>{uuid(8), uuid(6), uuid(7), uuid(9)}));
}

TEST_F(MeetingListing, CancellationIsAskedAtUUIDNamesOnly) {
    fs::create_directory(folder / "notes");
    int asked = 0;
    // The callback would cancel at its first call, yet the listing completes, because "notes" is
    // not an id and the question is never put.
    EXPECT_TRUE(store.list([&] { return ++asked, true; }).entries.empty());
    EXPECT_EQ(asked, 0);
    writeMeeting(meetingId);
    // With one real meeting present the question is asked, and the cancelled listing ends in an
    // error with the generic text instead of a partial list.
    EXPECT_EQ(libraryMessage([&] { store.list([] { return true; }); }), kGeneric);
}

// A listing opens each meeting's files below the open root when the port can;
// it must refuse and accept exactly what reading by paths does.
TEST_F(MeetingListing, OpeningBelowTheRootListsWhatReadingByPathsLists) {
    // Number 8 is left out because a plain file takes that name further down. Each of the others
    // starts as a good meeting and most are then spoiled in one way.
    for (const int n : {1, 2, 3, 4, 5, 6, 7, 9, 10, 11}) writeMeeting(uuid(n));
    fs::rename(meeting(uuid(2)), folder / "moved");
    fs::create_directory_symlink(folder / "moved", meeting(uuid(2)));  // a linked meeting folder
    // The copy in the root holds a valid manifest, so the meeting is refused because its manifest
    // is a link, not because of what the link leads to.
    fs::copy_file(meeting(uuid(3)) / "manifest.json", folder / "copy.json");
    fs::remove(meeting(uuid(3)) / "manifest.json");
    fs::create_symlink(folder / "copy.json", meeting(uuid(3)) / "manifest.json");
    fs::remove(meeting(uuid(4)) / "manifest.json");
    // Opening a named pipe for reading can block until a writer appears, so the store has to
    // refuse it without waiting. The assertion ends the test at once if the pipe cannot be made.
    ASSERT_EQ(::mkfifo((meeting(uuid(4)) / "manifest.json").c_str(), 0600), 0);
    std::string bounded = JSValue(manifestOf(uuid(5))).compact();
    // Pads to exactly the limit. Trailing spaces are legal in JSON, so the manifest stays valid
    // and size is the only thing under test; this one must be accepted.
    bounded.append(static_cast<std::size_t>(MeetingLibraryStore::maximumManifestBytes) - bounded.size(), ' ');
    writeFile(meeting(uuid(5)) / "manifest.json", bounded);
    std::string over = JSValue(manifestOf(uuid(6))).compact();
    // One byte more than the limit, which must be refused although the content is still valid
    // JSON.
    over.append(static_cast<std::size_t>(MeetingLibraryStore::maximumManifestBytes) + 1 - over.size(), ' ');
    writeFile(meeting(uuid(6)) / "manifest.json", over);
    // The transcript is the linked file here, not the manifest, so the meeting stays in the list
    // and only its transcript status changes.
    fs::rename(meeting(uuid(7)) / "transcript.json", folder / "transcript.json");
    fs::create_symlink(folder / "transcript.json", meeting(uuid(7)) / "transcript.json");
    writeFile(folder / uuid(8), "a file named like a meeting");
    writeFile(meeting(uuid(9)) / "manifest.json", "\xEF\xBB\xBF" + JSValue(manifestOf(uuid(9))).compact());
    // These two grow between the look at the opened file and the look after reading it.
    const std::vector<std::string> growing{uuid(10) + "/manifest.json", uuid(11) + "/transcript.json"};

    std::vector<std::string> operations;
    std::string opened;
    // Notes the way each file was opened, and remembers the last one so that the read that follows
    // can be matched to it.
    files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "openRead" || operation == "openReadBelow") {
            operations.push_back(operation);
            // One way of opening gives a full path and the other a path below the root. Cutting
            // both down to folder and file name lets the same list of growing files serve both.
            opened = fs::path(target).parent_path().filename().string() + "/" + fs::path(target).filename().string();
        }
        if (operation == "read" && std::find(growing.begin(), growing.end(), opened) != growing.end()) {
            // The added space leaves the JSON valid, so the change in size during the read is the
            // only ground for refusing the file.
            std::ofstream(folder / opened, std::ios::binary | std::ios::app) << ' ';
        }
    };
    const auto listed = [&](bool below) {
        files.relativeOpens = below;
        operations.clear();
        // A new store for each pass, so the second pass cannot answer from what the first one
        // read.
        MeetingLibraryStore fresh{rootText, files, revisions, [this] { return clock; }};
        const auto listing = fresh.list({});
        std::string text = std::to_string(listing.skipped);
        for (const JSValue& entry : listing.entries) text += " " + entry.compact();
        // Needed beside the next check, which would also hold for an empty list of operations.
        EXPECT_FALSE(operations.empty());
        EXPECT_TRUE(std::all_of(operations.begin(), operations.end(), [&](const std::string& each) {
            return each == (below ? "openReadBelow" : "openRead");
        }));
        return std::make_pair(listing, text);
    };
    const auto [byPaths, byPathsText] = listed(false);
    const auto [below, belowText] = listed(true);
    EXPECT_EQ(belowText, byPathsText);
    // Skipped are 2 (linked folder), 3 (linked manifest), 4 (pipe), 6 (one byte over), 8 (plain
    // file) and 10 (manifest that grew).
    EXPECT_EQ(below.skipped, 6);
    EXPECT_EQ(ids(below), (std::vector<std::string>{uuid(1), uuid(5), uuid(7), uuid(9), uuid(11)}));
    for (const JSValue& entry : below.entries) {
        // A linked or growing transcript costs the meeting its transcript status, not its place in
        // the list.
        const bool unreadable = *entry["id"]->string() == uuid(7) || *entry["id"]->string() == uuid(11);
        EXPECT_EQ(*entry["transcriptStatus"]->string(), unreadable ? "unavailable" : "completed") << entry.compact();
    }
}

// Not a CoreFileError: what a broken driver or library might throw instead.
struct DriverFault : std::runtime_error {
    // The text holds a private path on purpose, so that the test can check that it does not reach
    // the log.
    DriverFault() : std::runtime_error("/home/someone/Recordings/private") {}
};

// The user sees only the generic text, so the log must say what failed; a
// store failing on every call says it once.
using MeetingLibraryFailureLog = LibraryTest;
// Also checks what the one log line contains: the type of the exception for the maintainer, but
// not its text.
TEST_F(MeetingLibraryFailureLog, AnUnexpectedFileSystemFailureIsTheGenericAnswerLoggedOnce) {
    writeMeeting(meetingId);
    // Failures of earlier tests in this process may still hold the kind back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Capturing starts after the wait, and five failures in quick succession then have to produce
    // a single line.
    testing::CapturedLog log;
    files.hook = [](const std::string& operation, const std::string&) {
        if (operation == "entries") throw DriverFault();
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(libraryMessage([&] { store.list({}); }), kGeneric);
    const auto lines = log.events("library_storage_failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(testing::CapturedLog::text(lines[0], "error"), "orvane::(anonymous namespace)::DriverFault");
    EXPECT_EQ(testing::CapturedLog::text(lines[0], "level"), "warning");
    // Counts all captured lines, not just those of this event, so the same failure cannot be
    // logged a second time under another name.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].find("someone"), std::string::npos);
}

TEST_F(MeetingListing, ReadOnlyStorageIsWorded) {
    writeMeeting(meetingId);
    files.hook = [](const std::string& operation, const std::string&) {
        // Fails at the same operation as the driver fault, but with a known file error, so the
        // user gets the advice that fits it instead of the generic text.
        if (operation == "entries") throw CoreFileError(CoreFileError::readOnly);
    };
    EXPECT_EQ(libraryMessage([&] { store.list({}); }), kReadOnly);
}

// A listing reuses what the last one read from files that have not changed
// since; it must list exactly what a new store lists, opening only files
// that changed.
TEST_F(MeetingListing, ALaterListingReadsOnlyTheFilesThatChanged) {
    const auto realNow = [] {
        return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    // Every file written so far lies well before this clock.
    double fileNow = realNow() + 10'000;
    // The last argument is the clock that file times are compared with. It reads the variable at
    // each call, so the test can move that clock without building a new store.
    MeetingLibraryStore later{rootText, files, revisions, [this] { return clock; }, {}, [&] { return fileNow; }};
    std::vector<std::string> opened;
    files.hook = [&](const std::string& operation, const std::string& target) {
        // Records opens by path, which shows what was really read: an entry answered from memory
        // leaves no trace here.
        if (operation == "openRead")
            opened.push_back(fs::path(target).parent_path().filename().string() + "/" +
                             fs::path(target).filename().string());
    };
    const auto listed = [](const MeetingLibraryStore::Listing& listing) {
        std::string text = std::to_string(listing.skipped);
        for (const JSValue& entry : listing.entries) text += " " + entry.compact();
        return text;
    };
    writeMeeting(uuid(1));
    writeMeeting(uuid(2), "2026-03-02T10:00:00.000Z");
    // Gets a manifest but no transcript, so that a later case can add the first one.
    writeManifest(uuid(3), manifestOf(uuid(3), "2026-03-03T10:00:00.000Z"));
    // Fills the store's memory; the cases below are measured against this listing.
    later.list({});

    // One change to the disk and the files the next listing may open because of it. The expected
    // names must be given in sorted order, since the recorded ones are sorted before comparing.
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> opens;
    };
    // Swaps "sync" for "sunc", so the title changes while the file keeps its size. A store that
    // compared sizes alone would go on showing the old title.
    const std::string renamed = [&] {
        std::string text = readFile(meeting(uuid(1)) / "manifest.json");
        return text.replace(text.find("Weekly sync"), 11, "Weekly sunc");
    }();
    // Order matters, as each case starts from the disk the previous one left. From the invalid
    // transcript onward, uuid(3) appears in every expected list, because a meeting with an
    // unreadable transcript is not remembered. The two link cases add no opens of their own: the
    // linked meetings are turned down without their files being opened.
    const std::vector<Case> cases{
        {"nothing changed", [] {}, {}},
        {"a manifest rewritten in place at the same size",
         [&] { writeFile(meeting(uuid(1)) / "manifest.json", renamed); },
         {uuid(1) + "/manifest.json", uuid(1) + "/transcript.json"}},
        {"a transcript where there was none",
         [&] { writeTranscript(uuid(3), transcriptOf(uuid(3), {segment("1", 0, "Hi")})); },
         {uuid(3) + "/manifest.json", uuid(3) + "/transcript.json"}},
        {"a transcript removed",
         [&] { fs::remove(meeting(uuid(2)) / "transcript.json"); },
         {uuid(2) + "/manifest.json"}},
        {"a transcript replaced by one that is not valid",
         [&] { writeFile(meeting(uuid(3)) / "transcript.json", "{}"); },
         {uuid(3) + "/manifest.json", uuid(3) + "/transcript.json"}},
        // Not remembered: read again each time.
        {"the same files again", [] {}, {uuid(3) + "/manifest.json", uuid(3) + "/transcript.json"}},
        {"a manifest replaced by a link to its copy",
         [&] {
             // The copy has the same bytes as the manifest, so only the link tells the two states
             // apart, and the remembered entry must not be used for it.
             fs::copy_file(meeting(uuid(1)) / "manifest.json", folder / "copy.json");
             fs::remove(meeting(uuid(1)) / "manifest.json");
             fs::create_symlink(folder / "copy.json", meeting(uuid(1)) / "manifest.json");
         },
         {uuid(3) + "/manifest.json", uuid(3) + "/transcript.json"}},
        {"a meeting folder replaced by a link to it",
         [&] {
             // Every file behind the link is unchanged, which shows that the folder itself has to
             // be checked again before its remembered entry is reused.
             fs::rename(meeting(uuid(2)), folder / "moved");
             fs::create_directory_symlink(folder / "moved", meeting(uuid(2)));
         },
         {uuid(3) + "/manifest.json", uuid(3) + "/transcript.json"}},
        {"a new meeting",
         [&] { writeMeeting(uuid(4)); },
         {uuid(3) + "/manifest.json", uuid(3) + "/transcript.json", uuid(4) + "/manifest.json",
          uuid(4) + "/transcript.json"}},
    };
    for (const auto& c : cases) {
        c.change();
        // Moves the clock ten seconds past the change just made, so the files count as settled and
        // the new reading may be remembered for the next case.
        fileNow = realNow() + 10'000;
        opened.clear();
        const std::string seen = listed(later.list({}));
        std::sort(opened.begin(), opened.end());
        EXPECT_EQ(opened, c.opens) << c.name;
        // The new store remembers nothing, so its listing is the reference. Its own opens are
        // recorded too, but the list is cleared before the next case and has been checked already.
        MeetingLibraryStore fresh{rootText, files, revisions, [this] { return clock; }};
        EXPECT_EQ(seen, listed(fresh.list({}))) << c.name;
    }

    // With a clock behind the files' times a meeting read again has not
    // settled, and the next listing reads it once more.
    fileNow = realNow() - 10'000;
    // Rewritten while the clock runs ten seconds behind, so its file times lie in the future. A
    // further write could then go unnoticed, which is why the reading may not be kept.
    writeMeeting(uuid(4));
    later.list({});
    opened.clear();
    later.list({});
    std::sort(opened.begin(), opened.end());
    // uuid(4) is read again for its unsettled times and uuid(3) for its invalid transcript; the
    // linked meetings are still not opened.
    EXPECT_EQ(opened, (std::vector<std::string>{uuid(3) + "/manifest.json", uuid(3) + "/transcript.json",
                                                uuid(4) + "/manifest.json", uuid(4) + "/transcript.json"}));
}

// Past a few hundred meetings the unchanged entries are checked and copied
// on several threads: the listing is the same, none read again.
TEST_F(MeetingListing, ALargeLibraryListedAgainGivesTheSameEntries) {
    // Ten seconds ahead of now, taken before the files are written. The first listing can remember
    // its readings only if the files' times lie far enough behind this clock.
    double fileNow =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count() + 10'000;
    MeetingLibraryStore later{rootText, files, revisions, [this] { return clock; }, {}, [&] { return fileNow; }};
    for (int n = 1; n <= 1'300; ++n) {
        char startedAt[40];
        // Spreads the starts over days 1 to 28 and hours 0 to 23: n = 100 gives 2026-03-17T04. The
        // pattern repeats every 168 meetings, so many share a start and the order by id is tested
        // as well.
        std::snprintf(startedAt, sizeof startedAt, "2026-03-%02dT%02d:00:00.000Z", 1 + n % 28, n % 24);
        writeMeeting(uuid(n), startedAt);
    }
    const auto listed = [](const MeetingLibraryStore::Listing& listing) {
        std::string text = std::to_string(listing.skipped);
        for (const JSValue& entry : listing.entries) text += " " + entry.compact();
        return text;
    };
    const std::string first = listed(later.list({}));
    int opened = 0;
    // Set after the first listing, so the count covers the second one alone. Both ways of opening
    // are counted, which makes zero mean that no file was read.
    files.hook = [&](const std::string& operation, const std::string&) {
        if (operation == "openRead" || operation == "openReadBelow") ++opened;
    };
    EXPECT_EQ(listed(later.list({})), first);
    EXPECT_EQ(opened, 0);
}

using MeetingFiles = LibraryTest;

TEST_F(MeetingFiles, ManifestLimitByteOrderMarkAndChangeWhileOpening) {
    writeMeeting(meetingId);
    std::string bytes = JSValue(manifestOf(meetingId)).compact();
    // Spaces fill the manifest up to exactly the limit and keep it valid. The empty message below
    // means that the read raised no error.
    bytes.append(static_cast<std::size_t>(MeetingLibraryStore::maximumManifestBytes) - bytes.size(), ' ');
    writeFile(meeting(meetingId) / "manifest.json", bytes);
    EXPECT_EQ(libraryMessage([&] { store.read(meetingId, "original", std::nullopt); }), "");
    // A single extra space takes the file over the limit, and the direct read names the reason
    // where a listing would just count the meeting as skipped.
    writeFile(meeting(meetingId) / "manifest.json", bytes + " ");
    EXPECT_EQ(libraryMessage([&] { store.read(meetingId, "original", std::nullopt); }), kBounded);

    writeFile(meeting(meetingId) / "manifest.json", "\xEF\xBB\xBF" + JSValue(manifestOf(meetingId)).compact());
    EXPECT_EQ(store.read(meetingId, "original", std::nullopt).detail.get("title")->string()->c_str(),
              std::string("Weekly sync"));
    // The raw bytes start after the mark: a rewrite of the same content keeps no mark.
    store.rename(meetingId, JSValue("Renamed"));
    // Searching backward from position 0 can match only there, so this asks whether the file
    // begins with the brace.
    EXPECT_EQ(readFile(meeting(meetingId) / "manifest.json").rfind("{", 0), 0u);

    const std::string manifestPath = (meeting(meetingId) / "manifest.json").string();
    // Rewrites the manifest just as the store opens it, after the store has looked at the path.
    // The new content is a valid manifest too, so the refusal comes from the change and not from
    // what the file says.
    files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "openRead" && target == manifestPath) {
            files.hook = nullptr;
            writeFile(manifestPath, JSValue(manifestOf(meetingId)).compact() + "   ");
        }
    };
    EXPECT_EQ(libraryMessage([&] { store.read(meetingId, "original", std::nullopt); }),
              "The meeting file changed while opening.");
}

// On a disk whose reported times move at every other look, or that numbers an
// open file anew at each look by a path (rclone's mount does both), a meeting
// whose files stay the same is read and listed as on any disk, by paths and
// below the listing's open root. A manifest that truly changes between the
// read and its second read is refused as a change (other bytes of the same
// size, another size); one replaced by a file with the same bytes is read as
// that file.
TEST_F(MeetingFiles, TimesThatFlickerOrRenumberedFilesReadTheSameBytesAndRefuseAChangedOne) {
    writeMeeting(meetingId);
    const fs::path manifestPath = meeting(meetingId) / "manifest.json";
    const std::string manifest = readFile(manifestPath);
    std::string otherBytes = manifest;
    // Changes one letter of the title, so size and validity stay the same and only comparing the
    // bytes can reveal it.
    otherBytes[otherBytes.find("Weekly sync")] = 'w';
    struct Case {
        const char* name;
        std::function<void()> change;  // made before the manifest's second open
        bool refused;
    };
    const std::vector<Case> cases = {
        {"the same file", [] {}, false},
        {"other bytes of the same size", [&] { writeFile(manifestPath, otherBytes); }, true},
        {"another file with the same bytes",
         [&] {
             // Written beside the manifest and renamed over it, so the path leads to a different
             // file with equal bytes. That must be accepted, since the content that was read still
             // holds.
             writeFile(manifestPath.string() + ".new", manifest);
             fs::rename(manifestPath.string() + ".new", manifestPath);
         },
         false},
        {"another size", [&] { writeFile(manifestPath, manifest + " "); }, true},
    };
    // The two kinds of odd disk are tried one at a time: the flickering times are switched off
    // while open files are renumbered.
    for (const bool renumbered : {false, true}) {
        files.looks = renumbered ? nullptr : test::DelegatingFileSystem::flickeringTimes();
        files.renumbersOpenFiles = renumbered;
        for (const bool below : {false, true}) {
            for (const Case& testCase : cases) {
                SCOPED_TRACE(std::string(testCase.name) + (below ? ", below the root" : ", by paths") +
                             (renumbered ? ", renumbered" : ", flickering times"));
                for (const bool listing : {false, true}) {
                    // A listing below the root looks only at the open file,
                    // which keeps its number until a look by its name.
                    if (renumbered && below && listing) continue;
                    // The previous case may have left other bytes behind, so each run starts again
                    // from the original manifest.
                    writeFile(manifestPath, manifest);
                    int opens = 0;
                    files.relativeOpens = below;
                    files.hook = [&](const std::string& operation, const std::string& target) {
                        // The target is a full path for one way of opening and a path below the
                        // root for the other, so both forms have to be recognized.
                        const bool manifestOpen =
                            (operation == "openRead" && target == manifestPath.string()) ||
                            (operation == "openReadBelow" && target == meetingId + "/manifest.json");
                        // The first open sees the original file; the change comes just before the
                        // second, which is the read meant to confirm the first.
                        if (manifestOpen && ++opens == 2) testCase.change();
                    };
                    // Built anew for each run, so a remembered entry cannot spare it the reads
                    // being counted.
                    MeetingLibraryStore fresh{rootText, files, revisions, [this] { return clock; }};
                    if (listing) {
                        const auto listed = fresh.list({});
                        // A listing does not fail over one changed meeting but leaves it out,
                        // while the direct read below reports the change as an error.
                        EXPECT_EQ(listed.entries.size(), testCase.refused ? 0u : 1u) << "listed";
                    } else {
                        EXPECT_EQ(libraryMessage([&] { fresh.read(meetingId, "original", std::nullopt); }),
                                  testCase.refused ? "The meeting file changed while reading." : "")
                            << "read";
                    }
                    // The hook refers to the counter of this round, so it must be gone before that
                    // counter goes out of scope.
                    files.hook = nullptr;
                    EXPECT_GE(opens, 2) << "the moving look was never confirmed by a second read";
                }
            }
        }
    }
    files.looks = nullptr;
    files.renumbersOpenFiles = false;
}

// The store compares where the root and the meeting folder really lead. Links above the root are
// allowed when both agree, but a meeting that ends up outside the root is refused.
TEST_F(MeetingFiles, MeetingFolderMustResolveBelowTheCanonicalRoot) {
    test::TempFolder other{"orvane-library-roots"};
    const fs::path base = other.path();
    const auto place = [&](const fs::path& library) {
        fs::create_directories(library / meetingId);
        writeFile(library / meetingId / "manifest.json", JSValue(manifestOf(meetingId)).pretty() + "\n");
    };
    place(base / "real" / "lib");
    place(base / "lib");  // what "link/../lib" names by its text
    fs::create_directories(base / "real" / "deep");
    // The file system follows the link first, so "link/../lib" leads to real/lib, while removing
    // ".." from the text gives base/lib. Both places hold this meeting, so the refusal is about
    // the two disagreeing and not about a missing folder.
    fs::create_directory_symlink(base / "real" / "deep", base / "link");
    // A link higher up the path: root and meeting folder both resolve below real/lib, so reading
    // through it works.
    fs::create_directory_symlink(base / "real", base / "alias");
    fs::create_directories(base / "real" / "linked");
    // The root is a plain directory here, but the meeting in it is a link into real/lib, which
    // lies outside that root.
    fs::create_directory_symlink(base / "real" / "lib" / meetingId, base / "real" / "linked" / meetingId);
    const struct {
        std::string root;
        std::string message;
    } cases[] = {
        {(base / "real" / "lib").string(), ""},
        {(base / "alias" / "lib").string(), ""},
        {(base / "link" / ".." / "lib").string(), "Choose a meeting inside the Orvane library."},
        {(base / "real" / "linked").string(), "Choose a meeting inside the Orvane library."},
    };
    for (const auto& c : cases) {
        // Building the store succeeds for all four roots; the check belongs to the read.
        MeetingLibraryStore at{c.root, files, revisions, [this] { return clock; }};
        EXPECT_EQ(libraryMessage([&] { at.read(meetingId, "original", std::nullopt); }), c.message) << c.root;
    }
}

TEST_F(MeetingFiles, ManifestTable) {
    writeMeeting(meetingId);
    const JSObject base = manifestOf(meetingId);
    const std::string target = R"({"id":"us.zoom.xos","name":"Zoom"})";
    struct Case {
        const char* name;
        std::function<JSObject(JSObject)> change;
        std::string expected;  // "key=value" of the entry, or the error message
    };
    // Removes the key altogether. That differs from setting it to null: without an end the
    // duration is null, and a null end is itself passed on as null.
    const auto without = [](const char* key) {
        return [key](JSObject m) {
            m.set(key, std::nullopt);
            return m;
        };
    };
    // The value is JSON text, so a string needs its own quotes inside the C++ literal.
    const auto setting = [](const char* key, std::string value) {
        return [key, value](JSObject m) {
            m.set(key, json(value));
            return m;
        };
    };
    // Applies the first change and hands the result to the second.
    const auto both = [](auto a, auto b) { return [a, b](JSObject m) { return b(a(std::move(m))); }; };
    // Three outcomes are told apart. Broken core fields refuse the manifest: a time without
    // milliseconds or with an offset, a blank title, a wrong id or an unknown status. Weaker
    // fields fall back: a strange origin becomes unknown, and a revision of 2.5 or -1 is dropped.
    // A missing capture mode is inferred from the target, yet "unknown" written out is refused.
    // Titles may have 1000 units, counting the outer spaces: 1 + 998 + 1 passes and 1001 does not.
    const std::vector<Case> cases = {
        {"target infers selected-app", both(without("captureMode"), setting("captureTarget", target)),
         "captureMode=\"selected-app\""},
        {"no target infers unknown", without("captureMode"), "captureMode=\"unknown\""},
        {"invalid target infers unknown",
         both(without("captureMode"), setting("captureTarget", R"({"id":"-x","name":"Z"})")),
         "captureMode=\"unknown\""},
        {"all-system with null target", setting("captureTarget", "null"), kInvalidManifest},
        {"selected-app with blank name",
         both(setting("captureMode", "\"selected-app\""), setting("captureTarget", R"({"id":"a","name":"  "})")),
         kInvalidManifest},
        {"unknown capture mode", setting("captureMode", "\"unknown\""), kInvalidManifest},
        {"start without milliseconds", setting("startedAt", "\"2026-03-01T10:00:00Z\""), kInvalidManifest},
        {"end with an offset", setting("endedAt", "\"2026-03-01T11:00:00.000+01:00\""), kInvalidManifest},
        {"end before start", setting("endedAt", "\"2026-03-01T09:00:00.000Z\""), "durationMs=0"},
        {"no end", without("endedAt"), "durationMs=null"},
        {"null end", setting("endedAt", "null"), "endedAt=null"},
        {"title of 1000 units", setting("title", "\" " + std::string(998, 'x') + " \""),
         "title=\" " + std::string(998, 'x') + " \""},
        {"title of 1001 units", setting("title", "\"" + std::string(1001, 'x') + "\""), kInvalidManifest},
        {"blank title", setting("title", "\"   \""), kInvalidManifest},
        {"unknown origin", setting("titleOrigin", "\"robot\""), "titleOrigin=\"unknown\""},
        {"fractional revision", setting("titleRevision", "2.5"), "titleRevision=absent"},
        {"negative revision", setting("titleRevision", "-1"), "titleRevision=absent"},
        {"whole revision", setting("titleRevision", "3"), "titleRevision=3"},
        {"schema version 2", setting("schemaVersion", "2"), kInvalidManifest},
        {"another id", setting("id", "\"" + uuid(2) + "\""), kInvalidManifest},
        {"unknown status", setting("status", "\"processing\""), kInvalidManifest},
    };
    // Each change is applied to a copy of the same base, so the cases do not affect each other.
    for (const Case& c : cases) {
        writeManifest(meetingId, c.change(base));
        std::string got;
        try {
            const JSObject detail = store.read(meetingId, "original", std::nullopt).detail;
            // An expected error message has no "=", so the whole message becomes the key. If the
            // read then succeeds by mistake, the result ends in "=absent" and the comparison still
            // fails.
            const std::string key = c.expected.substr(0, c.expected.find('='));
            const JSValue* value = detail.get(key);
            got = key + "=" + (value ? value->compact() : "absent");
        } catch (const MeetingLibraryError& error) {
            got = error.message();
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // Valid JSON that is not an object gets a different message from an object with bad fields.
    writeFile(meeting(meetingId) / "manifest.json", "[]");
    EXPECT_EQ(libraryMessage([&] { store.read(meetingId, "original", std::nullopt); }),
              "Invalid meeting library request.");
}

TEST_F(MeetingFiles, DetailTable) {
    writeMeeting(meetingId);
    // Reads from disk at each call, so every change to the files below shows in the next detail.
    const auto detailOf = [&] { return store.read(meetingId, "original", std::nullopt).detail; };
    // Gives "absent" when the key is missing, which is how a transcript without problems is
    // reported.
    const auto message = [](const JSObject& detail) {
        const JSValue* value = detail.get("transcriptMessage");
        return value ? *value->string() : std::string("absent");
    };

    JSObject detail = detailOf();
    EXPECT_EQ(*detail.get("transcriptSha256")->string(), savedDigest(meetingId));
    EXPECT_EQ(*detail.get("transcriptStatus")->string(), "completed");
    EXPECT_EQ(message(detail), "absent");

    // The transcript is well formed but carries the id of another meeting. It must not be shown
    // here, and the transcript field is null instead of missing.
    writeTranscript(meetingId, transcriptOf(uuid(2), {segment("1", 0, "Hello")}));
    detail = detailOf();
    EXPECT_EQ(*detail.get("transcriptStatus")->string(), "unavailable");
    EXPECT_TRUE(detail.get("transcript")->isNull());
    EXPECT_EQ(message(detail),
              "The saved transcript could not be read or validated. The recording is still available; its files "
              "were not changed.");

    // A missing transcript gets other words than an unreadable one, since there is nothing here
    // that failed to validate.
    fs::remove(meeting(meetingId) / "transcript.json");
    EXPECT_EQ(message(detailOf()), "No saved transcript is available for this recording.");

    // The only segment is not final, so there is text but none that a brief may use, and the
    // message says both things.
    writeTranscript(meetingId, transcriptOf(meetingId, {segment("1", 0, "Hello", false)}));
    detail = detailOf();
    EXPECT_EQ(*detail.get("transcriptStatus")->string(), "incomplete");
    EXPECT_EQ(*(*detail.get("transcript"))["status"]->string(), "incomplete");
    EXPECT_EQ(message(detail),
              "No finalized transcript text is available for a meeting brief. This transcript is incomplete; "
              "only finalized text can be used for a brief.");

    // Having no segments does not make a transcript incomplete: the status stays completed, and
    // the message keeps only its first sentence.
    writeTranscript(meetingId, transcriptOf(meetingId, {}));
    EXPECT_EQ(message(detailOf()), "No finalized transcript text is available for a meeting brief.");
    EXPECT_EQ(*detailOf().get("transcriptStatus")->string(), "completed");

    // The longest note a valid transcript allows, then the history note: cut at 4096 units.
    JSValue long_ = transcriptOf(meetingId, {segment("1", 0, "Hello")});
    long_.object()->set("message", JSValue(std::string(4000, 'x')));
    writeTranscript(meetingId, long_);
    EXPECT_EQ(JSText::length(message(detailOf())), 4000);
    // The folder has to exist for the store to try to list it; the hook then makes that one
    // listing fail and leaves the others alone.
    fs::create_directories(meeting(meetingId) / "transcript-revisions");
    files.hook = [](const std::string& operation, const std::string& target) {
        if (operation == "entries" && target.ends_with("transcript-revisions"))
            throw CoreFileError(CoreFileError::denied);
    };
    const std::string cut = message(detailOf());
    EXPECT_EQ(JSText::length(cut), 4096);
    // The 4000 units of the transcript's message leave room for 96 more, a joining space included,
    // so the second note breaks off inside "unchanged".
    EXPECT_EQ(cut.substr(4000),
              " Saved transcript revisions could not be read. The original transcript and recording are unchang");
}

// A search's read gives the current read's detail, its transcript aside:
// read in place (the transcript left null, its segments beside it) where
// the reader decides the file, else parsed; a current revision's transcript
// is the revision's.
TEST_F(MeetingFiles, SearchReadsGiveTheCurrentDetail) {
    JSValue withMessage =
        transcriptOf(meetingId, {segment("1", 0, "Hello"), segment("2", 900, " ", false)}, "incomplete");
    withMessage.object()->set("message", JSValue("Stopped early."));
    JSValue nonAscii = transcriptOf(meetingId, {segment("\u00e9", 0, "Hello")});
    // The in-place flag says whether the quick reader can settle the file by itself. It is false
    // both for files that the full parse still accepts and for those with no usable transcript.
    struct Case {
        const char* name;
        std::string transcript;  // the file's bytes; empty for none
        std::string recording = "completed";
        bool inPlace = true;
    };
    const std::vector<Case> cases{
        {"plain", transcriptOf(meetingId, {segment("1", 0, "Hello"), segment("2", 1000, "there")}).compact()},
        {"incomplete with a message", withMessage.pretty()},
        {"blank only", transcriptOf(meetingId, {segment("1", 0, " \t")}).compact()},
        {"interrupted recording", transcriptOf(meetingId, {segment("1", 0, "Hello")}).compact(), "interrupted"},
        {"byte-order mark", "\xEF\xBB\xBF" + transcriptOf(meetingId, {segment("1", 0, "Hello")}).compact()},
        {"an id the reader leaves to the parse", nonAscii.compact(), "completed", false},
        {"another meeting's", transcriptOf(uuid(2), {segment("1", 0, "Hello")}).compact(), "completed", false},
        {"not JSON", "{", "completed", false},
        {"none", "", "completed", false},
    };
    // Takes the transcript out before details are compared, because a search leaves it null where
    // the current read fills it in.
    const auto without = [](JSObject detail) {
        detail.set("transcript", std::nullopt);
        return JSValue(std::move(detail)).compact();
    };
    for (const bool below : {false, true}) {
        files.relativeOpens = below;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (below ? " below the root" : " by paths"));
            writeManifest(meetingId, manifestOf(meetingId, "2026-03-01T10:00:00.000Z", c.recording));
            // Clears what the last case left, so that the case without a transcript really has
            // none. Removing a file that is already gone is not an error.
            fs::remove(meeting(meetingId) / "transcript.json");
            if (!c.transcript.empty()) writeFile(meeting(meetingId) / "transcript.json", c.transcript);
            const MeetingRead current = store.read(meetingId, "current", std::nullopt);
            const MeetingLibraryStore::SearchRead searched = store.readForSearch(store.openSearchRoot(), meetingId);
            EXPECT_EQ(without(searched.read.detail), without(current.detail));
            // Checks which path was taken, not just the result: falling back to the parse for a
            // plain file would give the same detail but lose the quick reading.
            EXPECT_EQ(searched.savedSegments.has_value(), c.inPlace);
            const JSValue* transcript = current.detail.get("transcript");
            // True only for a file that needed the parse and passed it, as with the non-ASCII id.
            // Another meeting's transcript, broken JSON and no file give null, so neither form is
            // offered.
            EXPECT_EQ(searched.savedTranscript, !c.inPlace && !transcript->isNull());
            if (searched.savedSegments) {
                std::string shown, expected;
                for (const auto& each : *searched.savedSegments) {
                    // Builds each segment again with its keys in the order the saved transcript
                    // uses, because the comparison is between compact texts and another order
                    // would fail.
                    shown += JSValue(JSObject{{"id", JSValue(each.id)},
                                              {"source", JSValue(each.source)},
                                              {"startMs", JSValue(each.startMs)},
                                              {"endMs", JSValue(each.endMs)},
                                              {"text", JSValue(each.text)},
                                              {"isFinal", JSValue(each.isFinal)}})
                                 .compact();
                }
                for (const JSValue& each : *(*transcript)["segments"]->array()) expected += each.compact();
                EXPECT_EQ(shown, expected);
            } else if (searched.savedTranscript) {
                EXPECT_EQ(searched.read.detail.get("transcript")->compact(), transcript->compact());
            }
        }
    }
    // A current revision: its transcript, not the saved one's segments.
    writeMeeting(meetingId);
    // This revision becomes the current one, so the search has to take its transcript from there
    // although the saved file could still be read in place.
    writeReprocessing(meetingId, uuid(300), "2026-03-02T10:00:00.000Z");
    const MeetingLibraryStore::SearchRead revised = store.readForSearch(store.openSearchRoot(), meetingId);
    EXPECT_EQ(*revised.read.detail.get("transcriptRevisionId")->string(), uuid(300));
    EXPECT_FALSE(revised.savedSegments);
    EXPECT_FALSE(revised.savedTranscript);
    EXPECT_EQ(without(revised.read.detail), without(store.read(meetingId, "current", std::nullopt).detail));
}

TEST_F(MeetingFiles, RevisionDetailParentsAndOperations) {
    writeMeeting(meetingId);
    // The manifest is read while the metadata lock is held; the calls to detail below work on this
    // copy and on revisions written by hand.
    const auto saved = store.withMetadataLock([&] { return store.readManifest(meetingId); });
    // The revision names no base and has no transcript, so its parent falls back to the original
    // text of the meeting and its status to unavailable, even though it says completed.
    const JSObject correction = store.detail(
        json(R"({"id":"r","kind":"manual-correction","status":"completed","segmentCount":0})"), saved, std::nullopt);
    EXPECT_EQ(correction.get("transcriptSource")->compact(),
              R"({"operation":"text-edit","parents":[{"kind":"text","id":"original:)" + meetingId + R"("}]})");
    EXPECT_EQ(*correction.get("transcriptStatus")->string(), "unavailable");
    EXPECT_EQ(*correction.get("transcriptMessage")->string(),
              "No finalized transcript text is available in this revision. The original transcript and recording are "
              "unchanged.");
    // Without a kind the revision counts as a retranscription, which has no text parents. Its
    // creation time is passed on as it stands, here the bare "x".
    const JSObject reprocessing =
        store.detail(json(R"({"id":"r","createdAt":"x","status":"completed"})"), saved, std::nullopt);
    EXPECT_EQ(reprocessing.get("transcriptSource")->compact(),
              R"({"createdAt":"x","operation":"retranscription","parents":[]})");
    // The two links become two suppressed segments, and the base revision id is carried over
    // beside them.
    const JSObject echo = store.detail(
        json(
            R"({"id":"r","kind":"echo-reconciliation","schemaVersion":3,"links":[1,2],"base":{"transcriptRevisionId":"b","transcriptSha256":"s"},"status":"completed","transcript":{"segments":[]}})"),
        saved, JSValue::Array{});
    EXPECT_EQ(echo.get("transcriptReconciliation")->compact(),
              R"({"suppressedSegments":2,"baseTranscriptRevisionId":"b"})");
    // The digest is taken over the compact JSON of the revision's own transcript, not over the
    // whole revision or the saved file.
    EXPECT_EQ(*echo.get("transcriptSha256")->string(), TranscriptRevisionStore::sha256(R"({"segments":[]})"));
    // An empty list of revisions was passed in, and it must appear as an empty array instead of
    // being left out.
    EXPECT_EQ(echo.get("transcriptRevisions")->compact(), "[]");
}

}  // namespace
}  // namespace orvane
