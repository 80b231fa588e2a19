/*
 * Checks how the store of automation attempts reads, limits and rewrites its JSON file, and how
 * occurrences are compared. Small helpers build file texts, which the fixture places on disk
 * before calling the store, so many tests look at real files and not at the store's memory. A hook
 * on the file system port watches single operations or interferes in the middle of a change.
 * Failures are compared by message through failureOf, where an empty string means that the call
 * succeeded.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/Assistant/MeetingAutomationStore.hpp"
#include "CoreDomain/Errors/CalendarError.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/SettingsFiles.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace automation_store_tests {

namespace fs = std::filesystem;
using Store = MeetingAutomationStore;
using State = MeetingAutomationAttempt::State;

// 86,400,000 ms. The LL suffix makes the whole product 64-bit, as later multiples such as 100 days
// exceed 32 bits.
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;
// Has the form the store accepts: lower-case hex in groups of 8, 4, 4, 4 and 12, the third
// beginning with 4. The malformed tokens in the tests each break one of these points.
const std::string kToken = "0b7f3c2a-1d4e-4f60-8a9b-0c1d2e3f4a5b";

using test::putSettingsFile;
using test::settingsFileText;

// Lets a test tell a replaced file from one written in place. lstat looks at the path itself and
// does not follow a symbolic link.
std::uint64_t inodeOf(const fs::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_ino;
}

// The tests edit this text by position: the calendar id is at 15, the start 1000 at 53 to 56 and
// the state claimed at 67 to 73. Extra members go at the end so that these positions hold;
// changing the text before them means changing every replace call.
std::string attempt(const std::string& members) {
    return R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":1000,"state":"claimed","updatedAtMs":5)" +
           (members.empty() ? std::string() : "," + members) + "}";
}

// The schema version digit is at position 17, which the schema 2 case replaces. The closing
// newline belongs to the form the store writes.
std::string fileOf(const std::vector<std::string>& attempts, const std::string& top = "") {
    std::string list;
    for (const auto& each : attempts) list += (list.empty() ? "" : ",") + each;
    return R"({"schemaVersion":1,"attempts":[)" + list + "]" + (top.empty() ? "" : "," + top) + "}\n";
}

// `count` final attempts of distinct series, the first the oldest.
std::string finalAttempts(std::size_t count, std::int64_t startMs) {
    // All entries share one start and differ in updatedAtMs, from 1000 for s0 upwards, so the age
    // of the occurrence and the order of removal can be told apart.
    std::vector<std::string> attempts;
    for (std::size_t i = 0; i < count; ++i)
        attempts.push_back(R"({"calendarId":"c","seriesId":"s)" + std::to_string(i) + R"(","occurrenceStartMs":)" +
                           std::to_string(startMs) + R"(,"state":"saved","updatedAtMs":)" + std::to_string(1000 + i) +
                           "}");
    return fileOf(attempts);
}

// A full history: entry i of series "s<i>" in the state and at the start
// `shape(i)` gives, updated at 1000 + i (so the first is the least recent).
std::string history(const std::function<std::pair<std::string, std::int64_t>(std::size_t)>& shape) {
    std::vector<std::string> attempts;
    // Fills the history exactly to its limit, so one more claim has to drop an entry or be
    // refused.
    for (std::size_t i = 0; i < MeetingAutomationStore::maximumAttempts; ++i) {
        const auto [state, startMs] = shape(i);
        attempts.push_back(R"({"calendarId":"c","seriesId":"s)" + std::to_string(i) + R"(","occurrenceStartMs":)" +
                           std::to_string(startMs) + R"(,"state":")" + state + R"(","updatedAtMs":)" +
                           std::to_string(1000 + i) + "}");
    }
    return fileOf(attempts);
}

// Returns the message of a CalendarError, or an empty string when nothing was thrown. Other
// exception types pass through and fail the test. The code is checked here, so callers compare
// just the message.
template <typename Call>
std::string failureOf(Call&& call) {
    try {
        call();
    } catch (const CalendarError& error) {
        EXPECT_EQ(error.rpcCode(), -32000);
        return error.message();
    }
    return "";
}

// Members are initialised in the order declared, and the later ones use the earlier: temp before
// folder, folder and port before store. The settings folder is not created here, which lets a test
// start from a missing one; place() creates it when needed.
class MeetingAutomationStoreTest : public ::testing::Test {
protected:
    test::TempFolder temp{"orvane-automation"};
    fs::path folder = temp / "settings";
    fs::path file = folder / Store::fileName;
    std::shared_ptr<test::DelegatingFileSystem> port = std::make_shared<test::DelegatingFileSystem>();
    Store store{folder.string(), port};
    MeetingOccurrenceIdentity occurrence{"c", "s", 1000};

    void place(const std::string& bytes) {
        fs::create_directories(folder);
        putSettingsFile(file, bytes);
    }
};

TEST_F(MeetingAutomationStoreTest, FileRulesAsOneTable) {
    struct Case {
        std::string label;
        std::string bytes;
        bool readable;
    };
    const std::string zwj = "\xE2\x80\x8D";
    // Each case changes one thing in an otherwise valid file. Lengths are tried on both sides of
    // the limit, 512 and 513. The tab is written as a JSON escape, so the text parses and the
    // decoded id is what gets refused. The last identity pair spells one letter as C3 A9 and as e
    // plus CC 81, which count as the same occurrence and so as a duplicate.
    const std::vector<Case> cases{
        {"empty list", fileOf({}), true},
        {"512-unit calendar id", fileOf({attempt("").replace(15, 1, std::string(512, 'c'))}), true},
        {"513-unit calendar id", fileOf({attempt("").replace(15, 1, std::string(513, 'c'))}), false},
        {"empty calendar id", fileOf({attempt("").replace(15, 1, "")}), false},
        {"zero-width joiner", fileOf({attempt("").replace(15, 1, "c" + zwj)}), false},
        {"tab", fileOf({attempt("").replace(15, 1, "c\\t")}), false},
        {"start 0", fileOf({attempt("").replace(53, 4, "0")}), true},
        {"start 1.5", fileOf({attempt("").replace(53, 4, "1.5")}), false},
        {"start -1", fileOf({attempt("").replace(53, 4, "-1")}), false},
        {"start 2^53", fileOf({attempt("").replace(53, 4, "9007199254740992")}), false},
        {"unknown state", fileOf({attempt("").replace(67, 7, "paused")}), false},
        {"schema 2", fileOf({}).replace(17, 1, "2"), false},
        {"third top-level member", fileOf({}, R"("x":1)"), false},
        {"sixth member other than the token", fileOf({attempt(R"("x":1)")}), false},
        {"seventh member", fileOf({attempt(R"("manualReservationToken":")" + kToken + R"(","x":1)")}), false},
        {"token on a claimed entry", fileOf({attempt(R"("manualReservationToken":")" + kToken + "\"")}), true},
        {"token on a saved entry",
         fileOf({attempt(R"("manualReservationToken":")" + kToken + "\"").replace(67, 7, "saved")}), false},
        {"upper-case token", fileOf({attempt(R"("manualReservationToken":"0B7F3C2A-1d4e-4f60-8a9b-0c1d2e3f4a5b")")}),
         false},
        {"third group not 4", fileOf({attempt(R"("manualReservationToken":"0b7f3c2a-1d4e-5f60-8a9b-0c1d2e3f4a5b")")}),
         false},
        {"wrong group lengths", fileOf({attempt(R"("manualReservationToken":"0b7f3c2a1-d4e-4f60-8a9b-0c1d2e3f4a5b")")}),
         false},
        {"two entries of one identity", fileOf({attempt(""), attempt("").replace(67, 7, "saved")}), false},
        {"one identity composed and decomposed",
         fileOf({attempt("").replace(15, 1, "\xC3\xA9"), attempt("").replace(15, 1, "e\xCC\x81")}), false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        // The same store object serves all cases while the file changes beneath it, so list() has
        // to read the file anew on each call.
        place(c.bytes);
        EXPECT_EQ(failureOf([&] { store.list(); }), c.readable ? "" : Store::failureMessage) << c.label;
    }
}

TEST_F(MeetingAutomationStoreTest, SizeAndCountLimits) {
    // A missing file is an empty history, and reading must not create the folder.
    EXPECT_TRUE(store.list().empty());
    EXPECT_FALSE(fs::exists(folder));

    std::string small = fileOf({attempt("")});
    small.pop_back();
    // Trailing spaces leave the JSON valid, so size alone decides: a file of exactly maximumBytes
    // is read, and one byte more is refused.
    place(small + std::string(Store::maximumBytes - small.size(), ' '));
    EXPECT_EQ(store.list().size(), 1u);
    place(small + std::string(Store::maximumBytes + 1 - small.size(), ' '));
    EXPECT_EQ(failureOf([&] { store.list(); }), Store::failureMessage);

    // A full history of recent entries refuses a new one and stays as it was.
    const std::int64_t now = 100 * kDayMs;
    // These occurrences began 10 days ago, too recently to be dropped, so the full history has no
    // room to give.
    place(finalAttempts(4096, now - 10 * kDayMs));
    EXPECT_EQ(store.list().size(), 4096u);
    auto full = settingsFileText(file);
    EXPECT_EQ(failureOf([&] { store.claim({"c", "new", now}, now); }), Store::failureMessage);
    EXPECT_EQ(settingsFileText(file), full);
    // Updating a present entry still works.
    store.update({"c", "s5", now - 10 * kDayMs}, State::failed, now);
    EXPECT_EQ(store.list().size(), 4096u);

    // Entries of occurrences 60 days back make room, oldest first.
    place(finalAttempts(4096, now - 60 * kDayMs));
    // s0, updated at 1000, is the oldest and goes; the new entry is added at the end. The count
    // stays 4096 and s1 becomes the first.
    EXPECT_TRUE(store.claim({"c", "new", now}, now));
    auto attempts = store.list();
    ASSERT_EQ(attempts.size(), 4096u);
    EXPECT_EQ(attempts.front().identity.seriesId, "s1");
    EXPECT_EQ(attempts.back().identity.seriesId, "new");
}

// Only final attempts whose occurrence began more than 31 days ago make room
// in a full history, the least recently updated first.
TEST_F(MeetingAutomationStoreTest, AFullHistoryDropsOnlyOldFinalAttempts) {
    const std::int64_t now = 100 * kDayMs;
    // With now at day 100, the edge is day 69 and old is day 40.
    const std::int64_t edge = now - 31 * kDayMs;  // written out: a changed constant must fail
    const std::int64_t old = now - 60 * kDayMs;
    const char* const unfinished[] = {"claimed", "recording"};
    const char* const finals[] = {"saved", "manual-stop", "failed", "interrupted"};
    // Each shape describes all the entries of a full history; dropped names the series that the
    // next claim has to push out.
    struct Case {
        const char* name;
        std::function<std::pair<std::string, std::int64_t>(std::size_t)> shape;
        std::optional<std::string> dropped;  // none: the claim is refused and the file kept
    };
    const std::vector<Case> cases{
        {"unfinished attempts of long ago are kept",
         [&](std::size_t i) {
             // Age alone is not enough: claimed and recording entries stay even at 60 days, so the
             // claim is refused.
             return std::pair<std::string, std::int64_t>{unfinished[i % 2], old};
         },
         std::nullopt},
        {"the one final attempt goes, though updated last",
         [&](std::size_t i) {
             // s4095 was updated at 5095, later than all others, but it is the one final entry and
             // therefore the one to go.
             return i + 1 == Store::maximumAttempts ? std::pair<std::string, std::int64_t>{"interrupted", old}
                                                    : std::pair<std::string, std::int64_t>{unfinished[i % 2], old};
         },
         "s4095"},
        {"every final state counts, the least recent first",
         [&](std::size_t i) {
             // The shift by one makes s0 a manual-stop entry, whereas s0 is saved in the later
             // case that also drops it.
             return std::pair<std::string, std::int64_t>{finals[(i + 1) % 4], old};
         },
         "s0"},
        {"final attempts exactly 31 days back are kept",
         [&](std::size_t i) {
             // The limit is strict: a start exactly at the edge does not yet count as old.
             return std::pair<std::string, std::int64_t>{finals[i % 4], edge};
         },
         std::nullopt},
        {"final attempts a millisecond older go",
         [&](std::size_t i) {
             return std::pair<std::string, std::int64_t>{finals[i % 4], edge - 1};
         },
         "s0"},
        {"only the one a millisecond older goes",
         [&](std::size_t i) {
             // s0 to s6 were updated earlier than s7 but lie on the edge, so the age test must
             // come before the choice of the least recent.
             return std::pair<std::string, std::int64_t>{"saved", i == 7 ? edge - 1 : edge};
         },
         "s7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        place(history(c.shape));
        const std::string before = settingsFileText(file);
        if (!c.dropped) {
            EXPECT_EQ(failureOf([&] { store.claim({"c", "new", now}, now); }), Store::failureMessage);
            // A refused claim must leave the file as it was, byte for byte.
            EXPECT_EQ(settingsFileText(file), before);
            continue;
        }
        bool claimed = false;
        // An empty message shows that nothing was thrown; the result is passed out through claimed
        // and checked separately.
        EXPECT_EQ(failureOf([&] { claimed = store.claim({"c", "new", now}, now); }), "");
        EXPECT_TRUE(claimed);
        const auto attempts = store.list();
        ASSERT_EQ(attempts.size(), Store::maximumAttempts);
        EXPECT_EQ(attempts.back().identity.seriesId, "new");
        // Together with the unchanged count and the new last entry, this shows that the named
        // series made the room.
        EXPECT_TRUE(std::none_of(attempts.begin(), attempts.end(),
                                 [&](const auto& attempt) { return attempt.identity.seriesId == *c.dropped; }));
    }
}

TEST_F(MeetingAutomationStoreTest, ClaimsReservationsAndUpdates) {
    EXPECT_TRUE(store.claim(occurrence, 10));
    EXPECT_TRUE(fs::is_regular_file(file));
    auto inode = inodeOf(file);
    // A claim on a taken occurrence returns false and leaves the entry alone, so the list below
    // still shows time 10 and not 11.
    EXPECT_FALSE(store.claim(occurrence, 11));
    EXPECT_NE(inodeOf(file), inode);  // rewritten all the same
    EXPECT_EQ(store.list(), (std::vector<MeetingAutomationAttempt>{{occurrence, State::claimed, 10}}));
    EXPECT_EQ(settingsFileText(file), R"({"schemaVersion":1,"attempts":[{"calendarId":"c","seriesId":"s",)"
                                      R"("occurrenceStartMs":1000,"state":"claimed","updatedAtMs":10}]})"
                                      "\n");

    MeetingOccurrenceIdentity manual{"c", "m", 2000};
    auto token = store.reserveManual(manual, 20);
    ASSERT_TRUE(token);
    EXPECT_TRUE(Store::isToken(*token));
    // A manual reservation blocks both an automatic claim and a second reservation, and a claimed
    // occurrence in turn blocks a reservation.
    EXPECT_FALSE(store.claim(manual, 21));
    EXPECT_FALSE(store.reserveManual(manual, 22));
    EXPECT_FALSE(store.reserveManual(occurrence, 22));
    // The token is right but the occurrence is not; both have to match before a reservation is
    // released.
    EXPECT_FALSE(store.releaseManualReservation({"c", "other", 2000}, *token));
    EXPECT_TRUE(store.releaseManualReservation(manual, *token));
    // Releasing removes the whole entry, not just its token, so the occurrence can be reserved
    // again below.
    EXPECT_EQ(store.list().size(), 1u);

    auto again = store.reserveManual(manual, 30);
    ASSERT_TRUE(again);
    // The state was claimed before and stays so; the update alone ends the reservation, and its
    // former holder can no longer remove the entry.
    store.update(manual, State::claimed, 31);
    EXPECT_FALSE(store.releaseManualReservation(manual, *again));  // the update dropped the token

    MeetingOccurrenceIdentity unknown{"c", "u", 3000};
    // Updating an unknown occurrence adds it at the end instead of failing.
    store.update(unknown, State::recording, 40);
    EXPECT_EQ(store.list().back(), (MeetingAutomationAttempt{unknown, State::recording, 40}));
    EXPECT_EQ(store.list().back().json().compact(),
              R"({"calendarId":"c","seriesId":"u","occurrenceStartMs":3000,"state":"recording","updatedAtMs":40})");

    // A malformed token is refused without touching the file.
    int calls = 0;
    // Counts the operations that reach the file system port; zero means the token was checked
    // before any file access.
    port->hook = [&](const std::string&, const std::string&) { ++calls; };
    EXPECT_FALSE(store.releaseManualReservation(manual, "0B7F3C2A-1d4e-4f60-8a9b-0c1d2e3f4a5b"));
    EXPECT_EQ(calls, 0);

    // A token maker's malformed token is never written.
    Store faulty(folder.string(), port, [] { return std::string("not-a-token"); });
    EXPECT_EQ(failureOf([&] { faulty.reserveManual({"c", "f", 1}, 50); }), Store::failureMessage);
    // The three are occurrence, manual and unknown; the failed reservation left nothing behind.
    EXPECT_EQ(store.list().size(), 3u);
}

TEST_F(MeetingAutomationStoreTest, RefusesFilesItCannotTrustInEveryOperation) {
    struct Case {
        std::string label;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases{
        {"symbolic link",
         [&] {
             // The target holds a valid empty history, so the link itself is the reason for the
             // refusal.
             place(fileOf({}));
             fs::rename(file, folder / "real");
             fs::create_symlink(folder / "real", file);
         }},
        {"second link",
         [&] {
             // The content is valid here too; what is wrong is that the file has a second name.
             place(fileOf({}));
             fs::create_hard_link(file, folder / "link");
         }},
        {"folder", [&] { fs::create_directories(file); }},
    };
    for (const auto& c : cases) {
        // Clears the previous case, whose link or folder would otherwise be in the way of the next
        // arrangement.
        fs::remove_all(folder);
        c.arrange();
        EXPECT_EQ(failureOf([&] { store.list(); }), Store::failureMessage) << c.label;
        EXPECT_EQ(failureOf([&] { store.claim(occurrence, 1); }), Store::failureMessage) << c.label;
        EXPECT_EQ(failureOf([&] { store.update(occurrence, State::saved, 1); }), Store::failureMessage) << c.label;
        EXPECT_EQ(failureOf([&] { store.reserveManual(occurrence, 1); }), Store::failureMessage) << c.label;
        EXPECT_EQ(failureOf([&] { store.releaseManualReservation(occurrence, kToken); }), Store::failureMessage)
            << c.label;
    }
    // A relative folder is refused by the constructor, with a message of its own, before any
    // operation is tried.
    EXPECT_EQ(failureOf([&] { Store("settings", port); }), Store::directoryMessage);
}

TEST_F(MeetingAutomationStoreTest, AnotherWritersReplaceFailsTheChangeAndSyncsNothing) {
    EXPECT_TRUE(store.claim(occurrence, 1));
    const std::string theirs = fileOf({attempt("").replace(67, 7, "saved")});
    std::string temporary;
    // Runs when the store creates its temporary file, halfway through the update, and renames
    // another file over the history. The store must notice this, fail, delete its temporary file
    // and leave the other writer's content alone.
    port->hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "createExclusive") {
            temporary = target;
            putSettingsFile(folder / "theirs", theirs);
            fs::rename(folder / "theirs", file);
        }
    };
    EXPECT_EQ(failureOf([&] { store.update(occurrence, State::recording, 2); }), Store::failureMessage);
    EXPECT_TRUE(fs::path(temporary).filename().string().starts_with(".meeting-automation-"));
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(settingsFileText(file), theirs);

    // A successful change renames, then syncs the folder.
    std::vector<std::string> steps;
    port->hook = [&](const std::string& operation, const std::string& target) {
        // Opening the folder for reading stands for the sync; reads of the history file itself are
        // left out. The order matters because syncing the folder is what makes a finished rename
        // last through a crash.
        if (operation == "rename" || (operation == "openRead" && target == folder.string())) steps.push_back(operation);
    };
    store.update(occurrence, State::recording, 3);
    EXPECT_EQ(steps, (std::vector<std::string>{"rename", "openRead"}));
}

TEST(MeetingOccurrenceIdentityTest, CanonicallyEquivalentTextsNameOneOccurrence) {
    MeetingOccurrenceIdentity composed{"caf\xC3\xA9", "s", 1};
    MeetingOccurrenceIdentity decomposed{"cafe\xCC\x81", "s", 1};
    EXPECT_EQ(composed, decomposed);
    // Equal identities need equal hashes, or a hash container would keep the two spellings as
    // separate keys.
    EXPECT_EQ(std::hash<MeetingOccurrenceIdentity>()(composed), std::hash<MeetingOccurrenceIdentity>()(decomposed));
    EXPECT_NE(composed, (MeetingOccurrenceIdentity{"caf\xC3\xA9", "s", 2}));
    // Both pairs join to abc, so the fields must be compared one by one and not as one joined
    // text.
    EXPECT_NE((MeetingOccurrenceIdentity{"a", "bc", 1}), (MeetingOccurrenceIdentity{"ab", "c", 1}));
    EXPECT_EQ(composed.json().compact(), "{\"calendarId\":\"caf\xC3\xA9\",\"seriesId\":\"s\",\"occurrenceStartMs\":1}");
}

}  // namespace automation_store_tests
}  // namespace orvane
