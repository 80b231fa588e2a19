/*
 * Drives JournalStore against real files in a temporary folder and checks the returned book, the
 * error text and the bytes left on disk. Tests edit through the store or place bytes directly,
 * then read the file back on a separate path, so that what the store remembers cannot hide a bad
 * write. The file system wrapper has a hook that sees operation names; tests use it to change
 * files or throw in the middle of a save and clear it before going on. A refused save must leave
 * the earlier file as it was and no temporary file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Journals/JournalError.hpp"
#include "CoreDomain/Journals/JournalStore.hpp"
#include "JournalFixtures.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/KilledWriter.hpp"
#include "support/TempFiles.hpp"
#include "support/Unprivileged.hpp"

namespace orvane {
namespace journal_store_tests {

using namespace journal_fixtures;

// 1 May 2024, 10:00 UTC, in milliseconds. Times are passed to the store, so the expected bytes do
// not depend on the clock.
constexpr std::int64_t now = 1714557600000;
const std::string meetingA = "aaaaaaaa-1111-4111-8111-111111111111";
const std::string meetingB = "bbbbbbbb-2222-4222-8222-222222222222";
const JournalSeries weekly{"cal", "weekly"};

// Members are built in declaration order, and the store takes settings, fs and an id function that
// uses made, so store has to stay last. The function counts made up before using it, which gives
// the first created journal numberedID(1).
struct JournalStoreFixture : ::testing::Test {
    test::TempFolder folder{"orvane-journals"};
    std::filesystem::path settings = folder / "profile";
    std::filesystem::path file = settings / "journals.json";
    // Shared with the store, so a hook set on it later takes effect inside the store's own file
    // operations.
    std::shared_ptr<test::DelegatingFileSystem> fs = std::make_shared<test::DelegatingFileSystem>();
    std::size_t made = 0;
    JournalStore store{settings.string(), fs, [this] { return numberedID(++made); }};

    // Puts a book on disk behind the store's back, replacing what was there. Journals from
    // journalWith have ids from 1,000,000 up, clear of the ids the store hands out from 1.
    void seed(const JournalBook& book) {
        std::filesystem::create_directories(settings);
        put(file, fileText(book));
    }
    // Reads the disk afresh instead of asking the store. The file has to hold a valid document, as
    // the optional is dereferenced unchecked.
    JournalBook stored() { return *JournalStore::parse(JSValue::parse(slurp(file))); }

    // The error a call fails with; "succeeded" when it does not fail.
    template <typename Call>
    std::string failure(Call call) {
        // Other exception types pass through and fail the test, so a low-level file error that
        // escapes the store is not mistaken for a journal error.
        try {
            call();
        } catch (const JournalError& error) {
            return error.message() + " (" + std::to_string(error.rpcCode()) + ")";
        }
        return "succeeded";
    }
};

// -32602 is the JSON-RPC code for invalid parameters; the other failures use -32000, from the
// range left to servers. Wording and code are pinned together.
const std::string invalidRequest = "Invalid journal request. (-32602)";
const std::string unreadable =
    "The journals file could not be read. Orvane kept it as it is and will not change it. (-32000)";
const std::string notSaved =
    "Journals could not be saved. Check that the Orvane settings folder can be written to, then try again. (-32000)";
const std::string removed = "That journal was removed. Open Journals again. (-32000)";

TEST_F(JournalStoreFixture, AReadWithoutFolderOrFileIsEmptyAndCreatesNothing) {
    // A missing folder means an empty book, not an error, and reading must not create it. The
    // second round has the folder but no file.
    EXPECT_EQ(store.book(), JournalBook{});
    EXPECT_FALSE(std::filesystem::exists(settings));
    std::filesystem::create_directories(settings);
    EXPECT_EQ(store.book(), JournalBook{});
    EXPECT_TRUE(names(settings).empty());
}

TEST_F(JournalStoreFixture, TheFirstCreateMakesTheFolderAndTheFile) {
    const Journal made = store.create("Team", JournalTheme::orbit, {meetingA, meetingB}, now);
    EXPECT_EQ(made.id, numberedID(1));
    // The new folder is private to its owner, mode 0700.
    EXPECT_EQ((std::filesystem::status(settings).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_all);
    // Pins the exact bytes: no series key on a hand-made journal, joinedAt equal to the create
    // time for both starting members, and a newline at the end.
    EXPECT_EQ(slurp(file), R"({"schemaVersion":1,"journals":[{"id":")" + numberedID(1) +
                               R"(","name":"Team","theme":"orbit","createdAt":"2024-05-01T10:00:00.000Z","meetings":[)"
                               R"({"meetingId":")" +
                               meetingA +
                               R"(","joinedAt":"2024-05-01T10:00:00.000Z"},)"
                               R"({"meetingId":")" +
                               meetingB +
                               R"(","joinedAt":"2024-05-01T10:00:00.000Z"}]}],)"
                               R"("calendarLinks":[],"stoppedSeries":[]})"
                               "\n");
    EXPECT_EQ(names(settings), std::vector<std::string>{"journals.json"});
    EXPECT_EQ(store.book().journals.at(0), made);
}

TEST_F(JournalStoreFixture, RequestChecksComeBeforeTheFileIsRead) {
    // Even an unreadable file does not hide a malformed request.
    std::filesystem::create_directories(settings);
    put(file, "not json");
    std::vector<std::string> tooMany;
    // 5,001 distinct and well-formed ids, so the count is what gets refused, not a duplicate or a
    // bad id.
    for (std::size_t i = 0; i < 5'001; ++i) tooMany.push_back(numberedID(i));
    const std::string nameError = "Name the journal with 1 to 100 characters on one line. (-32000)";
    EXPECT_EQ(failure([&] { store.create(" Team", JournalTheme::orbit, {}, now); }), nameError);
    EXPECT_EQ(failure([&] { store.create(std::string(101, 'x'), JournalTheme::orbit, {}, now); }), nameError);
    // This file yields no journal to rename, so a name error here shows that the name is judged
    // before the lookup.
    EXPECT_EQ(failure([&] { store.rename(numberedID(1), "Two\nlines"); }), nameError);
    EXPECT_EQ(failure([&] { store.create("Team", JournalTheme::orbit, {meetingA, meetingA}, now); }), invalidRequest);
    EXPECT_EQ(failure([&] { store.create("Team", JournalTheme::orbit, {"m1"}, now); }), invalidRequest);
    EXPECT_EQ(failure([&] { store.add(tooMany, numberedID(1), now); }), invalidRequest);
    EXPECT_EQ(failure([&] { store.removeMeeting("m1", numberedID(1)); }), invalidRequest);
    EXPECT_EQ(failure([&] { store.recordingStarted("m1", weekly, 0, true, "", now); }), invalidRequest);
    // A well-formed request gets past the checks and then meets the unreadable file, which proves
    // the order from the other side.
    EXPECT_EQ(failure([&] { store.create("Team", JournalTheme::orbit, {}, now); }), unreadable);
    EXPECT_EQ(slurp(file), "not json");
}

TEST_F(JournalStoreFixture, EditsOfAnUnknownJournalFailAndWriteNothing) {
    store.create("Team", JournalTheme::orbit, {}, now);
    const std::string before = slurp(file);
    // An id of the right form that no journal has; a malformed one would give the invalid request
    // error instead.
    const std::string unknown = numberedID(99);
    EXPECT_EQ(failure([&] { store.rename(unknown, "Other"); }), removed);
    EXPECT_EQ(failure([&] { store.setTheme(unknown, JournalTheme::doodles); }), removed);
    EXPECT_EQ(failure([&] { store.remove(unknown); }), removed);
    EXPECT_EQ(failure([&] { store.add({meetingA}, unknown, now); }), removed);
    EXPECT_EQ(failure([&] { store.removeMeeting(meetingA, unknown); }), removed);
    // Ids are compared as exact text.
    std::string upper = numberedID(1);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(failure([&] { store.rename(upper.replace(0, 8, "AAAAAAAA"), "Other"); }), removed);
    EXPECT_EQ(slurp(file), before);
}

TEST_F(JournalStoreFixture, EditsChangeOnlyTheirJournal) {
    store.create("One", JournalTheme::orbit, {meetingA}, now);
    store.create("Two", JournalTheme::orbit, {}, now);
    store.rename(numberedID(1), "First");
    store.setTheme(numberedID(1), JournalTheme::solidSky);
    // meetingA is already a member, which is no error, and meetingB joins at now + 5. The removal
    // that follows leaves meetingB alone in the journal.
    store.add({meetingB, meetingA}, numberedID(1), now + 5);
    store.removeMeeting(meetingA, numberedID(1));
    // A meeting that is not in the journal is no error, and the file is rewritten.
    const auto inode = fs->metadata(file.string()).inode;
    store.removeMeeting(meetingA, numberedID(2));
    // A save renames a new file over the old one, so the inode changes even when the book does
    // not. That is how the rewrite is observed.
    EXPECT_NE(fs->metadata(file.string()).inode, inode);

    const JournalBook book = stored();
    ASSERT_EQ(book.journals.size(), 2u);
    EXPECT_EQ(book.journals[0].name, "First");
    EXPECT_EQ(book.journals[0].theme, JournalTheme::solidSky);
    EXPECT_EQ(book.journals[0].meetings, (std::vector<Journal::Member>{{meetingB, now + 5}}));
    EXPECT_EQ(book.journals[1].name, "Two");
    store.remove(numberedID(1));
    EXPECT_EQ(stored().journals.size(), 1u);
    // Stopping is for journals that follow a series; this one was made by hand, so its removal
    // records nothing.
    EXPECT_TRUE(stored().stopped.empty());
}

// A time past the last instant prints, but does not read back: the save
// refuses the book whether the time is a journal's, a member's or a link's.
TEST_F(JournalStoreFixture, ABookThatDoesNotReadBackIsNotSaved) {
    // 8,640,000,000,000,000 is the largest time an ECMAScript date can hold; this is one more.
    constexpr std::int64_t pastTheEnd = 8'640'000'000'000'001;
    store.create("One", JournalTheme::orbit, {meetingA}, now);
    const std::string before = slurp(file);
    // Three routes for the bad time: a member's joinedAt, a new journal's createdAt and a link's
    // linkedAt. The recording is not recurring, so no journal takes part in the third.
    EXPECT_EQ(failure([&] { store.add({meetingB}, numberedID(1), pastTheEnd); }), notSaved);
    EXPECT_EQ(failure([&] { store.create("Two", JournalTheme::orbit, {}, pastTheEnd); }), notSaved);
    EXPECT_EQ(failure([&] { store.recordingStarted(meetingB, weekly, now, false, "Weekly", pastTheEnd); }), notSaved);
    EXPECT_EQ(slurp(file), before);
    // One entry in the folder: the refused saves left no temporary file beside the journals.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(settings), std::filesystem::directory_iterator()), 1);
    // A good edit afterwards adds exactly one member, so nothing of the refused books lives on in
    // the store.
    store.add({meetingB}, numberedID(1), now + 1);
    EXPECT_EQ(stored().journals[0].meetings, (std::vector<Journal::Member>{{meetingA, now}, {meetingB, now + 1}}));
}

TEST_F(JournalStoreFixture, JournalAndMemberLimits) {
    JournalBook full;
    for (std::size_t i = 0; i < 500; ++i) full.journals.push_back(journalWith(i));
    seed(full);
    const std::string before = slurp(file);
    EXPECT_EQ(failure([&] { store.create("One more", JournalTheme::orbit, {}, now); }),
              "Orvane keeps at most 500 journals. Remove one first. (-32000)");
    EXPECT_EQ(slurp(file), before);
    // A new series then only gets its link.
    EXPECT_FALSE(store.recordingStarted(meetingA, weekly, 1, true, "Weekly", now));
    EXPECT_EQ(stored().journals.size(), 500u);
    EXPECT_EQ(stored().links.size(), 1u);

    JournalBook crowded;
    // The members are numbered 0 to 4,994, so the new ids from 10,000 on cannot overlap them.
    crowded.journals.push_back(journalWith(0, 4'995));
    seed(crowded);
    std::vector<std::string> tenNew;
    for (std::size_t i = 0; i < 10; ++i) tenNew.push_back(numberedID(10'000 + i));
    // 4,995 + 10 = 5,005 is over the limit, and the whole call is refused instead of filling the
    // last five places.
    EXPECT_EQ(failure([&] { store.add(tenNew, crowded.journals[0].id, now); }),
              "A journal holds at most 5,000 meetings. (-32000)");
    EXPECT_EQ(stored().journals[0].meetings.size(), 4'995u);
    // Five already there, five new: only the new ones count and are added.
    std::vector<std::string> mixed{numberedID(0), numberedID(1), numberedID(2), numberedID(3), numberedID(4)};
    // 4,995 + 5 reaches 5,000 exactly. Counting all ten ids of the request would refuse it.
    mixed.insert(mixed.end(), tenNew.begin(), tenNew.begin() + 5);
    store.add(mixed, crowded.journals[0].id, now + 1);
    const JournalBook after = stored();
    ASSERT_EQ(after.journals[0].meetings.size(), 5'000u);
    // A meeting that was already there keeps its first joinedAt and does not take now + 1.
    EXPECT_EQ(after.journals[0].meetings[0].joinedAtMs, 1714557600000);
    // New members go to the end in the order given, so the first of them has index 4,995.
    EXPECT_EQ(after.journals[0].meetings[4'995], (Journal::Member{tenNew[0], now + 1}));
}

// A recording of a series whose journal is full only gets its link: no
// error, no second journal for the series; one place left is still taken.
TEST_F(JournalStoreFixture, AFullSeriesJournalTakesNoMoreRecordings) {
    for (const std::size_t members : {std::size_t{4'999}, std::size_t{5'000}}) {
        SCOPED_TRACE(members);
        JournalBook book;
        book.journals.push_back(journalWith(0, members));
        book.journals[0].series = weekly;
        seed(book);
        const bool joined = members < 5'000;
        // Starts as the opposite of the expected answer, so the check below fails if the call did
        // not assign it.
        bool added = !joined;
        EXPECT_EQ(failure([&] { added = store.recordingStarted(meetingA, weekly, 7, true, "Weekly", now + 5); }),
                  "succeeded");
        EXPECT_EQ(added, joined);
        const JournalBook after = stored();
        ASSERT_EQ(after.journals.size(), 1u);
        // The size is the same both ways, 4,999 + 1 or 5,000 + 0; contains tells the two apart.
        EXPECT_EQ(after.journals[0].meetings.size(), 5'000u);
        EXPECT_EQ(after.journals[0].contains(meetingA), joined);
        EXPECT_EQ(after.links, (std::vector<CalendarRecordingLink>{{meetingA, weekly, 7, true, now + 5}}));
    }
}

TEST_F(JournalStoreFixture, RemovingASeriesJournalStopsItsSeries) {
    // The first recording of a recurring series makes a journal that follows the series and holds
    // the meeting.
    EXPECT_TRUE(store.recordingStarted(meetingA, weekly, 1, true, "Weekly", now));
    const std::string id = stored().journals.at(0).id;
    store.remove(id);
    EXPECT_EQ(stored().stopped, std::vector<JournalSeries>{weekly});
    // The stopped entry keeps a second journal for the series from being made, yet the recording
    // still gets its link.
    EXPECT_FALSE(store.recordingStarted(meetingB, weekly, 2, true, "Weekly", now));
    const JournalBook book = stored();
    EXPECT_TRUE(book.journals.empty());
    // Both links remain: removing the journal did not take the first recording's link with it.
    EXPECT_EQ(book.links.size(), 2u);

    // With 500 stopped series the oldest makes room.
    JournalBook stoppedFull;
    // Series 0 to 499 in order of age, with the oldest in front.
    for (std::size_t i = 0; i < 500; ++i) stoppedFull.stopped.push_back({"cal", std::to_string(i)});
    Journal following = journalWith(1);
    following.series = weekly;
    stoppedFull.journals.push_back(following);
    seed(stoppedFull);
    store.remove(following.id);
    const JournalBook after = stored();
    ASSERT_EQ(after.stopped.size(), 500u);
    // Series 0 fell out, so 1 is now in front, while the new entry goes to the back and the count
    // stays at 500.
    EXPECT_EQ(after.stopped.front(), (JournalSeries{"cal", "1"}));
    EXPECT_EQ(after.stopped.back(), weekly);
}

TEST_F(JournalStoreFixture, ARepeatedRecordingKeepsOneLinkAndOneMembership) {
    EXPECT_TRUE(store.recordingStarted(meetingA, weekly, 1, true, "Weekly", now));
    // Not recurring, so it leaves a link but no journal. It also gives the list a second link to
    // be ordered against.
    store.recordingStarted(meetingB, {"cal", "other"}, 5, false, "", now);
    // False because the meeting is already a member of the series journal.
    EXPECT_FALSE(store.recordingStarted(meetingA, weekly, 3, true, "Weekly", now + 9));
    const JournalBook book = stored();
    ASSERT_EQ(book.links.size(), 2u);
    // The link of meetingA is replaced, now with start 3 and the later time, and moves behind the
    // other one. Since the front link is the one dropped at the limit, a repeated recording counts
    // as recent.
    EXPECT_EQ(book.links.back(), (CalendarRecordingLink{meetingA, weekly, 3, true, now + 9}));
    ASSERT_EQ(book.journals.size(), 1u);
    // The membership, unlike the link, keeps its first time: now and not now + 9.
    EXPECT_EQ(book.journals[0].meetings, (std::vector<Journal::Member>{{meetingA, now}}));
    EXPECT_EQ(book.journals[0].series, weekly);
    EXPECT_EQ(book.journals[0].createdAtMs, now);
}

TEST_F(JournalStoreFixture, AutomaticNamesComeFromTheTrimmedTitle) {
    const std::string ninetyNine(99, 'a');
    // Outer whitespace is trimmed, and a tab or line break left inside gives the fallback name.
    // The title of 99 letters, a blank and 50 more is cut to 100 characters; that leaves a blank
    // at the end, which is trimmed as well, so 99 remain.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  Weekly sync  ", "Weekly sync"},
        {"", "Repeating meeting"},
        {" \t ", "Repeating meeting"},
        {"Weekly\tsync", "Repeating meeting"},
        {"Weekly\nsync", "Repeating meeting"},
        {ninetyNine + " " + std::string(50, 'b'), ninetyNine},
        {std::string(150, 'c'), std::string(100, 'c')},
    };
    std::size_t n = 0;
    for (const auto& [title, expected] : cases) {
        // A new series per case makes each call create its own journal, which lands at index n.
        store.recordingStarted(numberedID(n), {"cal", std::to_string(n)}, 1, true, title, now);
        EXPECT_EQ(stored().journals.at(n).name, expected) << title;
        ++n;
    }
}

TEST_F(JournalStoreFixture, AutomaticThemesPreferTheLeastUsed) {
    // Seeds journals with the given themes, records a meeting of a series none of them follows and
    // returns the theme of the journal this creates, which is the last in the list.
    auto nextTheme = [&](const std::vector<JournalTheme>& themes) {
        JournalBook book;
        for (std::size_t i = 0; i < themes.size(); ++i) {
            book.journals.push_back(journalWith(i));
            book.journals.back().theme = themes[i];
        }
        seed(book);
        store.recordingStarted(meetingA, weekly, 1, true, "Weekly", now);
        return stored().journals.back().theme;
    };
    EXPECT_EQ(nextTheme({}), JournalTheme::composition);
    // composition and terrazzo are used once each, so a theme with no use goes ahead of them.
    EXPECT_EQ(nextTheme({JournalTheme::composition, JournalTheme::terrazzo}), JournalTheme::orbit);
    // Eight themes used once each are a tie, and the choice falls on composition again, as in an
    // empty book.
    EXPECT_EQ(
        nextTheme({journalThemeAllCases[0], journalThemeAllCases[1], journalThemeAllCases[2], journalThemeAllCases[3],
                   journalThemeAllCases[4], journalThemeAllCases[5], journalThemeAllCases[6], journalThemeAllCases[7]}),
        JournalTheme::composition);
    // composition counts 2 and the other themes listed count 1, so it drops out and the tie among
    // the rest goes to terrazzo.
    EXPECT_EQ(nextTheme({JournalTheme::composition, JournalTheme::composition, JournalTheme::terrazzo,
                         JournalTheme::orbit, JournalTheme::doodles, JournalTheme::solidInk, JournalTheme::solidSage,
                         JournalTheme::solidClay, JournalTheme::solidSky}),
              JournalTheme::terrazzo);
}

TEST_F(JournalStoreFixture, TheOldestLinkMakesRoomAtTwentyThousand) {
    JournalBook book;
    // Links for meetings 0 to 19,999, which is the full number a document may hold.
    for (std::size_t i = 0; i < 20'000; ++i) book.links.push_back({numberedID(i), {"cal", "s"}, 1, false, now});
    seed(book);
    store.recordingStarted(meetingA, weekly, 1, false, "", now);
    const JournalBook after = stored();
    ASSERT_EQ(after.links.size(), 20'000u);
    // Meeting 0 stood in front and gave way, so meeting 1 moved up; the new link is at the back.
    EXPECT_EQ(after.links.front().meetingId, numberedID(1));
    EXPECT_EQ(after.links.back().meetingId, meetingA);
}

TEST_F(JournalStoreFixture, AnUnreadableFileIsKeptAsItIs) {
    std::filesystem::create_directories(settings);
    const std::filesystem::path elsewhere = folder / "elsewhere.json";
    // A valid document at the other end of both link cases, so the refusal is due to the link and
    // not to the content.
    put(elsewhere, fileText(JournalBook{}));
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    // The cases cover the kind of file, its size and its content. All of them must be errors and
    // not an empty book, because the next edit would otherwise replace the user's data with an
    // almost empty file.
    const std::vector<Case> cases{
        {"symbolic link", [&] { std::filesystem::create_symlink(elsewhere, file); }},
        {"second hard link", [&] { std::filesystem::create_hard_link(elsewhere, file); }},
        {"not JSON", [&] { put(file, "{"); }},
        {"not a journals document", [&] { put(file, R"({"schemaVersion":1})"); }},
        {"over the size limit", [&] { put(file, std::string(JournalStore::maximumFileBytes + 1, ' ')); }},
        {"a folder", [&] { std::filesystem::create_directory(file); }},
        // In the printed member order, so only the full check can refuse them.
        {"a time not in its printed form",
         [&] {
             // createdAt has no milliseconds; the rest of the document is valid.
             put(file, R"({"schemaVersion":1,"journals":[{"id":"aaaaaaaa-1111-4111-8111-111111111111","name":"A",)"
                       R"("theme":"orbit","createdAt":"2024-05-01T10:00:00Z","meetings":[]}],)"
                       R"("calendarLinks":[],"stoppedSeries":[]})");
         }},
        {"a meeting twice in one journal",
         [&] {
             // The two entries are equal down to the time, and each would be valid alone; the
             // repeated id breaks the rule.
             put(file,
                 R"({"schemaVersion":1,"journals":[{"id":"aaaaaaaa-1111-4111-8111-111111111111","name":"A",)"
                 R"("theme":"orbit","createdAt":"2024-05-01T10:00:00.000Z","meetings":[)"
                 R"({"meetingId":"bbbbbbbb-2222-4222-8222-222222222222","joinedAt":"2024-05-01T10:00:00.000Z"},)"
                 R"({"meetingId":"bbbbbbbb-2222-4222-8222-222222222222","joinedAt":"2024-05-01T10:00:00.000Z"}]}],)"
                 R"("calendarLinks":[],"stoppedSeries":[]})");
         }},
    };
    for (const auto& c : cases) {
        // remove_all deletes a link itself and not its target, so elsewhere.json is still there
        // for the next case.
        std::filesystem::remove_all(file);
        c.prepare();
        // Taken before the calls and compared after them: neither a read nor a refused edit may
        // touch or replace the file.
        const auto seen = fs->metadata(file.string());
        EXPECT_EQ(failure([&] { store.book(); }), unreadable) << c.name;
        EXPECT_EQ(failure([&] { store.document(); }), unreadable) << c.name;
        EXPECT_EQ(failure([&] { store.create("Team", JournalTheme::orbit, {}, now); }), unreadable) << c.name;
        EXPECT_EQ(failure([&] { store.recordingStarted(meetingA, weekly, 1, false, "", now); }), unreadable) << c.name;
        EXPECT_EQ(fs->metadata(file.string()), seen) << c.name;
        EXPECT_EQ(names(settings), std::vector<std::string>{"journals.json"}) << c.name;
    }
}

TEST_F(JournalStoreFixture, TheDocumentIsTheJsonOfTheStoredBook) {
    // With no folder and no file the document is that of an empty book, not an error.
    EXPECT_EQ(store.document().compact(), JournalStore::json(JournalBook{}).compact());
    // One journal following a series with an upper-case member id, one link
    // and one stopped series, written in other member orders and number forms.
    const std::string journal =
        R"("id":"aaaaaaaa-1111-4111-8111-111111111111","name":"Weekly","theme":"orbit","createdAt":"2024-05-01T10:00:00.000Z")";
    const std::string series = R"("series":{"calendarId":"cal","seriesId":"weekly"})";
    const std::string meetings =
        R"("meetings":[{"meetingId":"BBBBBBBB-2222-4222-8222-222222222222","joinedAt":"2024-05-01T10:00:00.000Z"}])";
    const std::string link =
        R"("meetingId":"cccccccc-3333-4333-8333-333333333333","calendarId":"cal","seriesId":"weekly",)"
        R"("occurrenceStartMs":0,"recurring":true,"linkedAt":"2024-05-01T10:00:00.000Z")";
    const std::string stopped = R"("stoppedSeries":[{"calendarId":"cal","seriesId":"old"}])";
    // Works on a copy and erases the first match. part has to occur, as erase at npos throws
    // std::out_of_range.
    auto without = [](std::string text, std::string_view part) { return text.erase(text.find(part), part.size()); };
    // The form that the variants below must come out in. The upper-case meeting id stays as it is.
    const std::string printed = R"({"schemaVersion":1,"journals":[{)" + journal + "," + series + "," + meetings +
                                R"(}],"calendarLinks":[{)" + link + "}]," + stopped + "}";
    struct Case {
        const char* name;
        std::string text;
    };
    // The number forms case cuts out the 0 of occurrenceStartMs and inserts -0e3 at the same
    // position. That is minus zero and must print as 0, just as 1.0 must print as 1. The order
    // cases each move members at one level of nesting.
    const std::vector<Case> cases{
        {"printed", printed},
        {"number forms", R"({"schemaVersion":1.0,"journals":[{)" + journal + "," + series + "," + meetings +
                             R"(}],"calendarLinks":[{)" + without(link, ":0,").insert(link.find(":0,"), ":-0e3,") +
                             "}]," + stopped + "}"},
        {"top-level order", R"({"journals":[{)" + journal + "," + series + "," + meetings + R"(}],"schemaVersion":1,)" +
                                R"("calendarLinks":[{)" + link + "}]," + stopped + "}"},
        {"journal order", R"({"schemaVersion":1,"journals":[{)" + meetings + "," + journal + "," + series +
                              R"(}],"calendarLinks":[{)" + link + "}]," + stopped + "}"},
        {"member order",
         R"({"schemaVersion":1,"journals":[{)" + journal + "," + series +
             R"(,"meetings":[{"joinedAt":"2024-05-01T10:00:00.000Z","meetingId":"BBBBBBBB-2222-4222-8222-222222222222"}]}],)" +
             R"("calendarLinks":[{)" + link + "}]," + stopped + "}"},
        {"series order", R"({"schemaVersion":1,"journals":[{)" + journal +
                             R"(,"series":{"seriesId":"weekly","calendarId":"cal"},)" + meetings +
                             R"(}],"calendarLinks":[{)" + link + "}]," + stopped + "}"},
        {"link order", R"({"schemaVersion":1,"journals":[{)" + journal + "," + series + "," + meetings +
                           R"(}],"calendarLinks":[{"recurring":true,)" + without(link, R"(,"recurring":true)") + "}]," +
                           stopped + "}"},
        {"stopped order", R"({"schemaVersion":1,"journals":[{)" + journal + "," + series + "," + meetings +
                              R"(}],"calendarLinks":[{)" + link +
                              R"(}],"stoppedSeries":[{"seriesId":"old","calendarId":"cal"}]})"},
    };
    std::filesystem::create_directories(settings);
    for (const auto& c : cases) {
        put(file, c.text);
        const JournalBook book = stored();
        ASSERT_EQ(book.journals.size(), 1u) << c.name;
        // Two ways to the same text must agree: document() on one side, parsing and printing the
        // book on the other. The check after it fixes that text, so a valid file in another form
        // is not handed out as it stands.
        EXPECT_EQ(store.document().compact(), JournalStore::json(book).compact()) << c.name;
        EXPECT_EQ(store.document().compact(), printed) << c.name;
    }
}

// One store reads the file again and again and remembers what it accepted;
// after every outside change it must answer what a new store answers.
TEST_F(JournalStoreFixture, ALongLivedStoreAnswersWhatANewStoreAnswers) {
    // Turns both read calls into one string, error text included, so two stores can be compared in
    // whatever state the file is. Each call is made twice, which also exercises a second read of
    // an unchanged file.
    const auto answers = [&](JournalStore& reader) {
        const std::string document = failure([&] { reader.document(); }) == "succeeded"
                                         ? reader.document().compact()
                                         : failure([&] { reader.document(); });
        const std::string book = failure([&] { reader.book(); }) == "succeeded"
                                     ? JournalStore::json(reader.book()).compact()
                                     : failure([&] { reader.book(); });
        return document + " | " + book;
    };
    const std::string one = numberedID(1);
    store.create("Team", JournalTheme::orbit, {meetingA}, now);
    const std::string saved = slurp(file);
    std::string renamed = saved;
    // Both names have the same length, so the file size does not give the change away.
    renamed.replace(renamed.find("\"Team\""), 6, "\"Tean\"");
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // The steps build on each other: each starts from the file the one before it left, so their
    // order matters. The second hard link, for instance, is taken away again by the following
    // step.
    const std::vector<Case> cases{
        {"nothing changed", [] {}},
        {"the same size, one letter changed", [&] { put(file, renamed); }},
        {"the saved bytes back", [&] { put(file, saved); }},
        {"the same bytes under a second hard link",
         [&] { std::filesystem::create_hard_link(file, settings / "second.json"); }},
        {"the second link gone", [&] { std::filesystem::remove(settings / "second.json"); }},
        {"another member order",
         [&] {
             // The same content with the four top-level members reversed and no newline at the
             // end: still a valid document, but different bytes.
             JSValue document = JSValue::parse(saved);
             JSObject reordered{{"stoppedSeries", *document["stoppedSeries"]},
                                {"calendarLinks", *document["calendarLinks"]},
                                {"journals", *document["journals"]},
                                {"schemaVersion", *document["schemaVersion"]}};
             put(file, JSValue(std::move(reordered)).compact());
         }},
        {"not JSON", [&] { put(file, "{"); }},
        {"the saved bytes again", [&] { put(file, saved); }},
        {"an edit through the store", [&] { store.add({meetingB}, one, now + 1); }},
        {"the file removed", [&] { std::filesystem::remove(file); }},
        {"the saved bytes once more", [&] { put(file, saved); }},
    };
    for (const auto& c : cases) {
        c.change();
        // A new store has nothing remembered yet, so its answers serve as the reference.
        JournalStore fresh(settings.string(), fs);
        EXPECT_EQ(answers(store), answers(fresh)) << c.name;
    }

    // An edit starts from the file as it is now, not from the last book read.
    put(file, renamed);
    // The store last read the name Team. Finding Tean together with the new member shows that the
    // edit was applied to the present content of the file.
    store.add({meetingB}, one, now + 2);
    const JournalBook book = stored();
    EXPECT_EQ(book.journals[0].name, "Tean");
    EXPECT_EQ(book.journals[0].meetings, (std::vector<Journal::Member>{{meetingA, now}, {meetingB, now + 2}}));
    // And a failed save leaves nothing behind that a later read would take.
    EXPECT_EQ(failure([&] { store.add({numberedID(7)}, one, 8'640'000'000'000'001); }), notSaved);
    // Had the store remembered the book it failed to save, member 7 would show up here as a
    // difference.
    JournalStore fresh(settings.string(), fs);
    EXPECT_EQ(answers(store), answers(fresh));
}

// A file larger than the pieces a remembered file is compared in: a change of
// its last meeting id near its end, the size kept, is seen by reads, edits and
// saves.
TEST_F(JournalStoreFixture, AChangeFarIntoALargeRememberedFileIsSeen) {
    JournalBook book;
    // Starting ids 0, 5,000 and 10,000 keep the 4,900 members of each journal apart.
    for (std::size_t j = 0; j < 3; ++j) book.journals.push_back(journalWith(j, 4'900, j * 5'000));
    seed(book);
    const std::string saved = slurp(file);
    // The last member of the third journal: 10,000 + 4,899 = 14,899.
    const std::string last = numberedID(2 * 5'000 + 4'899);
    // Guards the premise of the test: the changed id has to lie beyond the first 1,048,576 bytes.
    // A member takes 91 bytes with its comma, so 14,700 of them make about 1.3 million.
    ASSERT_GT(saved.rfind(last), std::size_t{1} << 20);
    // Starts from saved each time, so the versions differ in this one id. Numbered ids have a
    // fixed width, which keeps the size.
    const auto changed = [&](std::size_t id) {
        std::string text = saved;
        text.replace(text.rfind(last), last.size(), numberedID(id));
        return text;
    };
    // Reads the file through document() and book() first, so that there is something remembered to
    // go stale.
    ASSERT_EQ(store.document().compact() + "\n", saved);
    ASSERT_EQ(store.book().journals[2].meetings.back().meetingId, last);

    put(file, changed(19'999));
    JournalStore fresh(settings.string(), fs);
    EXPECT_EQ(store.document().compact(), fresh.document().compact());
    EXPECT_EQ(store.book().journals[2].meetings.back().meetingId, numberedID(19'999));

    put(file, changed(19'998));
    // No read comes between the outside change and this edit, so the edit itself has to notice it.
    store.add({numberedID(99'999)}, book.journals[0].id, now);
    EXPECT_EQ(stored().journals[2].meetings.back().meetingId, numberedID(19'998));
    EXPECT_EQ(stored().journals[0].meetings.back().meetingId, numberedID(99'999));

    // Rewritten in place during a save, the size kept: not overwritten.
    put(file, saved);
    ASSERT_EQ(store.document().compact() + "\n", saved);
    const std::string theirs = changed(19'997);
    // Creating a file with .journals. in its name is the start of the temporary file: the old
    // content has been read and the rename is still to come. put rewrites the same file in place,
    // so neither the inode nor the size reveals the change.
    fs->hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "createExclusive" && target.find(".journals.") != std::string::npos) put(file, theirs);
    };
    EXPECT_EQ(failure([&] { store.add({numberedID(99'998)}, book.journals[0].id, now); }), notSaved);
    fs->hook = nullptr;
    // The other writer's bytes stay, and the edit is reported as failed instead of wiping them
    // out.
    EXPECT_EQ(slurp(file), theirs);
    EXPECT_EQ(names(settings), std::vector<std::string>{"journals.json"});
}

TEST_F(JournalStoreFixture, AFileReplacedDuringASaveIsNotOverwritten) {
    store.create("Team", JournalTheme::orbit, {}, now);
    const std::string theirs = fileText(JournalBook{});
    // This writer renames a finished file into place, so a different file, with other content, now
    // stands under the name the store has read.
    fs->hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "createExclusive" && target.find(".journals.") != std::string::npos) {
            put(settings / "theirs.json", theirs);
            std::filesystem::rename(settings / "theirs.json", file);
        }
    };
    EXPECT_EQ(failure([&] { store.create("Mine", JournalTheme::orbit, {}, now); }), notSaved);
    fs->hook = nullptr;
    EXPECT_EQ(slurp(file), theirs);
    EXPECT_EQ(names(settings), std::vector<std::string>{"journals.json"});

    // A file that appears during the first save is not replaced either.
    std::filesystem::remove(file);
    // There was no file when the save began, so put creates one. Its absence is a state that has
    // to hold until the end of the save, just like the content of an existing file.
    fs->hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "createExclusive" && target.find(".journals.") != std::string::npos) put(file, theirs);
    };
    EXPECT_EQ(failure([&] { store.create("Mine", JournalTheme::orbit, {}, now); }), notSaved);
    fs->hook = nullptr;
    EXPECT_EQ(slurp(file), theirs);
    EXPECT_EQ(names(settings), std::vector<std::string>{"journals.json"});
}

TEST_F(JournalStoreFixture, AFolderReplacedDuringASaveIsNotWrittenInto) {
    store.create("Team", JournalTheme::orbit, {}, now);
    const std::string before = slurp(file);
    // The whole folder is moved away and a new one takes its name with a copy of the file. Path
    // and content look the same as before, but the folder is another one.
    fs->hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "createExclusive" && target.find(".journals.") != std::string::npos) {
            std::filesystem::rename(settings, folder / "moved");
            std::filesystem::create_directory(settings);
            std::filesystem::copy_file(folder / "moved" / "journals.json", file);
        }
    };
    EXPECT_EQ(failure([&] { store.create("Mine", JournalTheme::orbit, {}, now); }), notSaved);
    fs->hook = nullptr;
    EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(names(settings), std::vector<std::string>{"journals.json"});
    // The temporary file must be gone from the moved folder too, not just from the one that now
    // has the name.
    EXPECT_EQ(names(folder / "moved"), std::vector<std::string>{"journals.json"});
}

TEST_F(JournalStoreFixture, ASettingsFolderThatIsASymbolicLinkIsRefused) {
    std::filesystem::create_directories(folder / "real");
    std::filesystem::create_directory_symlink(folder / "real", settings);
    // Even a read gives the save error here and not the unreadable one, because it is the folder
    // that is refused, not the file.
    EXPECT_EQ(failure([&] { store.book(); }), notSaved);
    EXPECT_EQ(failure([&] { store.create("Team", JournalTheme::orbit, {}, now); }), notSaved);
    EXPECT_TRUE(names(folder / "real").empty());
    // A link higher up in the path is fine.
    JournalStore below{(settings / "inner").string(), fs};
    // inner does not exist yet; the create makes it inside the real folder, reached through the
    // link.
    below.create("Team", JournalTheme::orbit, {}, now);
    EXPECT_EQ(below.book().journals.size(), 1u);
}

TEST_F(JournalStoreFixture, WriteFailuresLeaveThePreviousFileAndNoTemporaryFile) {
    store.create("Team", JournalTheme::orbit, {}, now);
    const std::string before = slurp(file);
    // Three steps of a save up to the moment the new file takes the name. Each is made to fail in
    // turn with a full disk, and none may leave a trace.
    for (const char* failing : {"write", "sync", "rename"}) {
        fs->hook = [&](const std::string& operation, const std::string&) {
            if (operation == failing) throw CoreFileError(CoreFileError::noSpace);
        };
        EXPECT_EQ(failure([&] { store.create("Mine", JournalTheme::orbit, {}, now); }), notSaved) << failing;
        fs->hook = nullptr;
        EXPECT_EQ(slurp(file), before) << failing;
        EXPECT_EQ(names(settings), std::vector<std::string>{"journals.json"}) << failing;
    }
    // Once the new file is in place, a folder that cannot be synced is no failure.
    fs->hook = [&](const std::string& operation, const std::string& target) {
        // Matches the path of the folder itself, so opening the journals file still works.
        if (operation == "openRead" && target == settings.string()) throw CoreFileError(CoreFileError::unavailable);
    };
    // Reporting a failure here would mislead the caller: the journal is already stored, and a
    // second try would create it twice.
    EXPECT_EQ(failure([&] { store.create("Mine", JournalTheme::orbit, {}, now); }), "succeeded");
    fs->hook = nullptr;
    EXPECT_EQ(stored().journals.size(), 2u);
}

TEST_F(JournalStoreFixture, AnUnwritableFolderFailsTheSave) {
    store.create("Team", JournalTheme::orbit, {}, now);
    // Nobody may write the folder, its owner neither: the check runs as
    // nobody under root, else as the owner, and is refused either way.
    ::chmod(folder.path().c_str(), 0755);
    ::chmod(settings.c_str(), 0555);
    ::chmod(file.c_str(), 0644);
    // The modes set above let another user enter the folders and read the file, while 0555 on the
    // settings folder forbids creating a temporary file in it.
    const std::string before = slurp(file);
    // The result tells where it went wrong: 1 when the read did not find the journal, 2 for a
    // different error, 3 when the save went through, and 0 for the expected refusal.
    const int status = orvane::testing::runUnprivileged([&] {
        JournalStore theirs{settings.string(), std::make_shared<test::DelegatingFileSystem>()};
        // Reading has to work first, otherwise the refusal would prove nothing about writing.
        if (theirs.book().journals.size() != 1) return 1;
        try {
            theirs.create("Mine", JournalTheme::orbit, {}, now);
        } catch (const JournalError& error) {
            return error == JournalError::notSaved() ? 0 : 2;
        }
        return 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(names(settings), std::vector<std::string>{"journals.json"});
    // Without root only the owner's write bit lets the clean-up remove it.
    ::chmod(settings.c_str(), 0755);
}

TEST_F(JournalStoreFixture, ADocumentOverTheSizeLimitIsNotSaved) {
    // A book that leaves room for about 2,500 more members, then a create
    // with one member more than fits.
    auto bytes = [](const JournalBook& book) { return static_cast<std::int64_t>(fileText(book).size()); };
    // The difference between two members and one is a single member with its comma; the journal
    // around them cancels out.
    const std::int64_t memberBytes = bytes({{journalWith(0, 2)}, {}, {}}) - bytes({{journalWith(0, 1)}, {}, {}});
    // What a journal with 5,000 members adds to the bytes of an empty book.
    const std::int64_t fullBytes = bytes({{journalWith(0, 5'000)}, {}, {}}) - bytes({});
    JournalBook book;
    std::size_t nextMember = 0;
    std::int64_t estimate = bytes({});
    // Adds full journals while two more would still fit, so there is room left for the partly
    // filled one. The + 1 counts the comma between journals. nextMember runs on, which keeps the
    // meeting ids of the journals distinct.
    while (estimate + 2 * fullBytes < JournalStore::maximumFileBytes) {
        book.journals.push_back(journalWith(book.journals.size(), 5'000, nextMember));
        nextMember += 5'000;
        estimate += fullBytes + 1;
    }
    const auto partial = static_cast<std::size_t>((JournalStore::maximumFileBytes - estimate) / memberBytes - 2'500);
    book.journals.push_back(journalWith(book.journals.size(), partial, nextMember));
    nextMember += partial;
    seed(book);
    const std::string before = slurp(file);
    // Measured from the real file and not from the estimate, since the number of ids below has to
    // be right to the member.
    const std::int64_t room = JournalStore::maximumFileBytes - static_cast<std::int64_t>(before.size());
    std::vector<std::string> ids;
    for (std::int64_t i = 0; i <= room / memberBytes; ++i)
        ids.push_back(numberedID(nextMember + static_cast<std::size_t>(i)));
    // The bounds keep the test meaningful: with more than 5,000 ids the limit on members would
    // refuse the create, not the size of the file.
    ASSERT_GT(ids.size(), 1'000u);
    ASSERT_LE(ids.size(), 5'000u);
    EXPECT_EQ(failure([&] { store.create("Big", JournalTheme::orbit, ids, now); }), notSaved);
    EXPECT_EQ(slurp(file), before);
    // Ten members fewer free about 910 bytes, enough for the id, name, theme and time of the new
    // journal itself.
    ids.resize(ids.size() - 10);
    store.create("Big", JournalTheme::orbit, ids, now);
    EXPECT_LE(std::filesystem::file_size(file), static_cast<std::uintmax_t>(JournalStore::maximumFileBytes));
}

TEST(JournalStoreTest, ARelativeFolderIsRefused) {
    try {
        // The refusal comes from the constructor, so a wrong path shows up at once and not at the
        // first read or save.
        JournalStore store("relative/profile", std::make_shared<test::DelegatingFileSystem>());
        FAIL();
    } catch (const JournalError& error) {
        EXPECT_EQ(error, JournalError("The journals folder must be absolute.", -32000));
    }
}

// A save killed between its temporary file and the rename: opening the store
// again removes the orphan, keeps the last saved book and every file that is
// not a temporary file of the rule, and journals saved later work as before.
TEST_F(JournalStoreFixture, AnOrphanOfAKilledSaveGoesWhenTheStoreOpensAgain) {
    std::filesystem::create_directories(settings);
    // ".journals." names that are no product's UUID are no temporary files of ours.
    put(settings / ".journals.backup.tmp", "mine");
    put(settings / "notes.tmp", "mine");
    // The first create completes and the second is cut off, so Kept is on disk and Lost has left
    // nothing but its temporary file.
    ASSERT_TRUE(test::killedBeforeRename(
        *fs, file.string(),
        [&] {
            store.create("Kept", JournalTheme::orbit, {}, now);
            store.create("Lost", JournalTheme::orbit, {}, now);
        },
        1));
    // Goes by writerOf and not by the start or end of the name, so .journals.backup.tmp is not
    // counted as an orphan although it looks alike.
    const auto orphans = [&] {
        std::vector<std::string> found;
        for (const std::string& name : names(settings))
            if (CoreTemporaryFile::writerOf(name)) found.push_back(name);
        return found;
    };
    ASSERT_EQ(orphans().size(), 1u);

    // Runs on the plain file system and not on the wrapper used to stage the kill. No id function
    // is given, so the store makes its own ids.
    JournalStore reopened{settings.string(), std::make_shared<PosixCoreFileSystem>()};
    // The check for orphans comes after this first read, so opening the store and reading once
    // must be enough to clear them.
    const JSValue document = reopened.document();
    EXPECT_TRUE(orphans().empty());
    ASSERT_EQ(stored().journals.size(), 1u);
    EXPECT_EQ(stored().journals[0].name, "Kept");
    EXPECT_EQ(document.compact() + "\n", slurp(file));
    EXPECT_EQ(slurp(settings / ".journals.backup.tmp"), "mine");
    EXPECT_EQ(slurp(settings / "notes.tmp"), "mine");
    reopened.create("Next", JournalTheme::orbit, {}, now);
    EXPECT_EQ(stored().journals.size(), 2u);
}

}  // namespace journal_store_tests
}  // namespace orvane
