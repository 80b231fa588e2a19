/*
 * Checks that reading a settings document clears a dead writer's temporary file out of the store's
 * folder, keeps a running writer's file, and leaves a folder owned by another user exactly as it
 * was. A table gives each store's document name, temporary file prefix, and a save and a read that
 * both build a new store on the folder, so nothing carries over in memory. The first test saves in
 * one folder, copies the document to a second, plants temporary files there and reads. The second
 * plants one file in an otherwise empty folder, changes its owner and reads. Both loop over the
 * table inside one temporary root.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Account/AccountStorage.hpp"
#include "CoreDomain/Account/SealedAccountEncryption.hpp"
#include "CoreDomain/Briefs/BriefPreferencesStore.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingAutomationStore.hpp"
#include "CoreDomain/Jobs/AnalysisPreferencesStore.hpp"
#include "CoreDomain/Journals/JournalStore.hpp"
#include "CoreDomain/Library/LibraryStorageSettingsStore.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Recording/RecordingPreferencesHandler.hpp"
#include "CoreDomain/Setup/AppearanceHandler.hpp"
#include "CoreDomain/Setup/SetupHandler.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CorePlatform/Secrets/ProfileStorageKey.hpp"
#include "support/ImmediateCall.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"
#include "support/Unprivileged.hpp"

namespace orvane::store_folder_sweep_tests {
namespace {

namespace fs = std::filesystem;

// Larger than any pid the kernel hands out.
constexpr std::int64_t deadPid = (std::int64_t{1} << 22) + 1;

// The deleter does nothing because the file system is a local of the test. A store holding this
// pointer must therefore be gone before that local is, which holds here since each store lives
// only inside one save or read.
std::shared_ptr<const test::DelegatingFileSystem> shared(test::DelegatingFileSystem& files) {
    return std::shared_ptr<const test::DelegatingFileSystem>(&files, [](const test::DelegatingFileSystem*) {});
}

std::string invoke(CoreDomainHandler& handler, const std::string& method, const std::string& params = "{}") {
    return test::callImmediate(handler, method, params);
}

// A settings store: how it saves its document into a folder, and how a new
// store of that folder reads it back, as text.
struct Settings {
    // Also part of the folder names in both tests, so two entries with the same document would end
    // up sharing a folder.
    const char* document;
    // The prefix of the store's temporary files.
    const char* prefix;
    // Has to leave the finished document at folder / document. Nothing is returned, so the test
    // looks for the file itself.
    std::function<void(const fs::path& folder, test::DelegatingFileSystem& files)> save;
    // Has to give the same text for a document and for its copy in another folder. Anything that
    // depends on the folder's path or on the file's identity must be left out of it.
    std::function<std::string(const fs::path& folder, test::DelegatingFileSystem& files)> read;
};

// Only the account entry uses keys. It captures the path by value, so the table does not depend on
// the caller's variable.
std::vector<Settings> everySettingsStore(const fs::path& keys) {
    return {
        {"appearance.json", ".appearance-",
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             // The get has to come first: the save sends the whole appearance back with only the
             // mode changed, along with the revision from that same answer.
             AppearanceHandler handler(folder.string(), shared(files));
             const JSONValue current = JSONValue::parse(invoke(handler, "appearance.get"));
             JSONValue::Object appearance = *current["appearance"]->object();
             appearance["mode"] = JSONValue("dark");
             invoke(handler, "appearance.save",
                    JSONValue(JSONValue::Object{{"appearance", JSONValue(appearance)},
                                                {"expectedRevision", *current["revision"]}})
                        .serialized());
         },
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             AppearanceHandler handler(folder.string(), shared(files));
             // The revision names the file's identity, which a copy does not keep.
             return JSONValue::parse(invoke(handler, "appearance.get"))["appearance"]->serialized();
         }},
        {"update-preferences.json", ".update-preferences.",
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             // The last argument yields 0 on every call, here and in the read, so it cannot make
             // the two readings of the first test differ.
             SetupHandler handler(folder.string(), shared(files), [] { return std::int64_t{0}; });
             invoke(handler, "updates.preferences.save", R"({"enabled":false})");
         },
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             SetupHandler handler(folder.string(), shared(files), [] { return std::int64_t{0}; });
             return invoke(handler, "updates.preferences.get");
         }},
        {"update-channel.json", ".update-channel.",
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             // The same handler as in the entry above but another document and prefix, so each of
             // its documents is tried in a folder of its own with its own leftovers.
             SetupHandler handler(folder.string(), shared(files), [] { return std::int64_t{0}; });
             invoke(handler, "updates.channel.save", R"({"channel":"stable"})");
         },
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             SetupHandler handler(folder.string(), shared(files), [] { return std::int64_t{0}; });
             return invoke(handler, "updates.channel.get");
         }},
        {"recording-setup-introduction.json", ".recording-setup-introduction.json.",
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             // This entry's prefix keeps the .json of the document name, where the others stop
             // before it. The planted names have to follow the prefix of the store in question.
             SetupHandler handler(folder.string(), shared(files), [] { return std::int64_t{0}; });
             invoke(handler, "setup.recordingIntroduction.dismiss");
         },
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             SetupHandler handler(folder.string(), shared(files), [] { return std::int64_t{0}; });
             return invoke(handler, "setup.recordingIntroduction.get");
         }},
        {"library-storage-settings.json", ".library-storage-",
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             // Both path arguments are fixed strings and equal in each read, so a difference
             // between two readings can only come from the folder.
             LibraryStorageSettingsStore(folder.string(), files, "/home/ana").save(JSValue("/lib/One"), std::nullopt);
         },
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             return LibraryStorageSettingsStore(folder.string(), files, "/home/ana").load("/defaults/").compact();
         }},
        {"journals.json", ".journals.",
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             JournalStore(folder.string(), shared(files)).create("Team", JournalTheme::orbit, {}, 1'700'000'000'000);
         },
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             // The whole document can be compared, because the copy carries along whatever create
             // put into it.
             return JournalStore(folder.string(), shared(files)).document().compact();
         }},
        {"account-session.json", ".account-session.",
         [keys](const fs::path& folder, test::DelegatingFileSystem& files) {
             // The storage key lives in a folder outside the one being read, and the save and both
             // reads name the same one. That is what lets a sealed session copied to another
             // folder still be opened; a key kept beside the document would not have been copied
             // with it.
             AccountStorage storage(folder.string(), shared(files),
                                    std::make_shared<SealedAccountEncryption>(
                                        CoreSealer(std::make_shared<ProfileStorageKey>(keys.string(), shared(files)))));
             const AccountConfig config{"https://id.example.com", "orvane-desktop", {"email"}};
             storage.save(AccountSession{config, AccountUser{"user-1", "Ada", std::nullopt},
                                         AccountTokens{"access", "refresh", 1}},
                          [] { return true; });
         },
         [keys](const fs::path& folder, test::DelegatingFileSystem& files) {
             AccountStorage storage(folder.string(), shared(files),
                                    std::make_shared<SealedAccountEncryption>(
                                        CoreSealer(std::make_shared<ProfileStorageKey>(keys.string(), shared(files)))));
             const auto session = storage.load(AccountConfig{"https://id.example.com", "orvane-desktop", {"email"}});
             // A missing session becomes text as well, so a copy that no longer loads shows up as
             // "no session" against "user-1" and not as a null dereference.
             return session ? session->user.id : std::string("no session");
         }},
        {"recording-preferences.json", ".recording-preferences.",
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             RecordingPreferencesHandler handler(folder.string(), shared(files));
             invoke(handler, "recording.preferences.setPreferredMicrophone", R"({"preferredMicrophoneId":"BuiltIn"})");
         },
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             RecordingPreferencesHandler handler(folder.string(), shared(files));
             return invoke(handler, "recording.preferences.get");
         }},
        {AnalysisPreferencesStore::fileName, ".meeting-analysis-preferences.",
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             // The document name is taken from the store, but the prefix is spelled out in the
             // table. It must equal the one the store sweeps for, or the planted file would go
             // unnoticed and stay.
             AnalysisPreferencesStore(folder.string(), files, [] {
                 return makeUUID();
             }).save(JSValue::parse(R"({"schemaVersion":1,"automaticAnalysis":false})"));
         },
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             return AnalysisPreferencesStore(folder.string(), files, [] { return makeUUID(); }).get().compact();
         }},
        {BriefPreferencesStore::fileName, ".brief-preferences.",
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             BriefPreferencesStore(folder.string(), files, [] { return makeUUID(); })
                 .save(JSValue::parse(R"({"schemaVersion":4,"automaticTargetId":"claude-cli",)"
                                      R"("processingAuthorizations":{"codex-cli":true,"claude-cli":true}})"));
         },
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             return BriefPreferencesStore(folder.string(), files, [] { return makeUUID(); }).current().compact();
         }},
        {MeetingAutomationStore::fileName, ".meeting-automation-",
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             MeetingAutomationStore(folder.string(), shared(files))
                 .claim(MeetingOccurrenceIdentity{"calendar", "series", 1'700'000'000'000}, 1'700'000'000'000);
         },
         [](const fs::path& folder, test::DelegatingFileSystem& files) {
             // Reduces the document to a count: the one claim made by the save reads back as "1
             // attempt".
             return std::to_string(MeetingAutomationStore(folder.string(), shared(files)).list().size()) + " attempt";
         }},
    };
}

// A profile after a crash: each settings document with the temporary file a
// killed writer left beside it and one of a writer that still runs. Reading
// the document through a new store removes the first and keeps the second.
TEST(StoreFolderSweep, ReadingASettingsDocumentRemovesWhatADeadWriterLeftBesideIt) {
    test::TempFolder root("orvane-sweep");
    test::DelegatingFileSystem files;
    const fs::path keys = root / "keys";
    for (const Settings& store : everySettingsStore(keys)) {
        SCOPED_TRACE(store.document);
        // Written where nothing is planted, then copied into a folder of its own.
        const fs::path written = root / (std::string("written-") + store.document);
        // A folder in spite of its ending, for example "profile-appearance.json", with the
        // document of the same name inside it.
        const fs::path profile = root / (std::string("profile-") + store.document);
        fs::create_directory(written);
        fs::create_directory(profile);
        store.save(written, files);
        // Stops the test here, since copy_file would throw on a missing source. It also catches a
        // table entry whose document name is not the one the store writes.
        ASSERT_TRUE(fs::exists(written / store.document));
        fs::copy_file(written / store.document, profile / store.document);
        // Taken from the folder without leftovers and through the same read, so the later
        // comparison shows only what the planted files change.
        const std::string expected = store.read(written, files);

        // For the appearance store this is ".appearance-a.orvane-4194305-1.tmp". The number after
        // "orvane-" is the writer's pid, and no process can have this one.
        const fs::path dead = profile / (std::string(store.prefix) + "a.orvane-" + std::to_string(deadPid) + "-1.tmp");
        // The name is built by the stores' own helper in this process, so its writer is running
        // for as long as the test is.
        const fs::path live = profile / CoreTemporaryFile::name(store.prefix, "b");
        // Each unnamed stream is closed at the end of its statement, so both files are complete on
        // disk before the read starts.
        std::ofstream(dead) << "left by a killed writer";
        std::ofstream(live) << "being written";

        // This call does the sweep. The checks after it look at what the read left in the folder,
        // so they cannot be moved ahead of it.
        EXPECT_EQ(store.read(profile, files), expected);
        EXPECT_FALSE(fs::exists(dead)) << "the dead writer's file survived the read";
        EXPECT_TRUE(fs::exists(live)) << "a running writer's file was swept";
        EXPECT_TRUE(fs::exists(profile / store.document));
    }
}

// A settings folder of another user (a profile shared by mistake, a folder
// left by another account): a store's read neither sweeps it nor writes its
// document there, not even the defaults of a first read.
TEST(StoreFolderSweep, AnotherUsersFolderIsNeitherSweptNorWrittenByARead) {
    test::TempFolder root("orvane-sweep");
    test::DelegatingFileSystem files;
    const fs::path keys = root / "keys";
    for (const Settings& store : everySettingsStore(keys)) {
        SCOPED_TRACE(store.document);
        // No document is put here, so the read meets the folder as a first read would, which is
        // when a store might write its defaults.
        const fs::path profile = root / (std::string("foreign-") + store.document);
        fs::create_directory(profile);
        // Named exactly like the dead file of the test above, which does get swept. If it survives
        // here, the folder's owner is the reason.
        const fs::path dead = profile / (std::string(store.prefix) + "a.orvane-" + std::to_string(deadPid) + "-1.tmp");
        std::ofstream(dead) << "left by a killed writer";
        // Only the folder changes hands, the planted file keeps its owner. Without root the first
        // entry already skips the whole test. With root, permission bits would not stop a write,
        // so an untouched folder is the store's own doing.
        if (::chown(profile.c_str(), testing::nobodyID, testing::nobodyID) != 0)
            GTEST_SKIP() << "another owner needs root";
        try {
            store.read(profile, files);
        } catch (...) {
            // Refusing the folder is the store's answer; only the folder counts here.
        }
        // Compares the full listing and not just the planted file: a sweep would leave an empty
        // list, and a written document would add a second name.
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(profile)) left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{dead.filename().string()});
    }
}

}  // namespace
}  // namespace orvane::store_folder_sweep_tests
