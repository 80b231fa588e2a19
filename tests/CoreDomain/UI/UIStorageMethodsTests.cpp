/*
 * Checks the folder requests of the gateway from the native dialog to the saved setting. Choosing
 * a folder runs from the shell's dialog through a check and a save in the core to the shell's
 * library switch and a window reload; importing a meeting goes from its own dialog to one core
 * call. The audio work's library lease is held meanwhile, and folder access is ended once a dialog
 * has been asked for and the operation is over. The tests stop this path at different points and
 * look at what was asked, what stayed saved and which sentence the user gets.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Threads/CoreForeground.hpp"
#include "CoreDomain/UI/UIStorageMethods.hpp"
#include "CoreJS/MutexLock.hpp"
#include "UIGatewayFamiliesRig.hpp"

namespace orvane::ui_test {
namespace {

// The fallback sentence when an operation cannot start or fails without a usable message: the
// audio work is busy, no library or profile is open, or the dialog failed with an empty text.
const std::string kOperationFailed =
    "The folder operation could not finish. Stop recording and wait for transcript processing or brief generation "
    "to finish. Then select the folder again and check its access permissions and free space.";

// A rig with an open library and a second folder the user may choose.
struct StorageRig : FamiliesRig {
    // Built from `base`, which belongs to the base class and is therefore ready before this member
    // is initialised.
    const std::string chosen = (base / "recordings").string();

    // Creates the folder on disk and scripts the shell's replies to the steps around a switch. The
    // dialogs get no reply here, so a test sets its own with `choose`, `answer`, `silent` or
    // `fail`.
    StorageRig() {
        fs::create_directories(chosen);
        openLibrary(root);
        answer("endFolderAccess", JSValue(nullptr));
        answer("reloadWindow", JSValue(nullptr));
        answer("switchLibrary", JSValue(nullptr));
    }
    // Scripts what the dialog will return; nothing is chosen until a request opens it. The reply
    // stays in force for later dialogs until it is replaced.
    void choose(const std::string& folder) {
        answer("chooseLibraryFolder", JSValue::obj({{"directory", JSValue(folder)}, {"bookmark", JSValue("Ym0=")}}));
    }
    // The setting as stored, read past the wrapper.
    JSValue setting() {
        return local->call("library.storage.load",
                           JSValue::obj({{"settingsDirectory", JSValue(profile)}, {"defaultDirectory", JSValue(root)}}),
                           30);
    }
    // Saves through `local`, as `setting` reads, so preparing a test adds nothing to the counts in
    // `rig.calls` and meets no scripted failure.
    void store(const std::string& folder, const char* bookmark) {
        local->call("library.storage.save",
                    JSValue::obj({{"settingsDirectory", JSValue(profile)},
                                  {"directory", JSValue(folder)},
                                  {"bookmark", JSValue(bookmark)}}),
                    30);
    }
};

// The renderer cannot name a folder: whatever it sends beyond nothing or an empty object is
// refused with -32602, before a dialog opens. That leaves the native dialog as the source of paths
// for choosing and importing.
TEST(UIStorageMethodsTest, PathsNeverComeFromTheRenderer) {
    StorageRig rig;
    for (const char* method : {"ui.storage.get", "ui.storage.chooseDirectory", "ui.storage.importMeeting"}) {
        for (const char* params : {R"({"request":{}})", R"({"directory":"/tmp"})", "[]", R"("/tmp")"})
            EXPECT_EQ(rig.refused(method, parse(params)),
                      std::make_pair(std::string("Folder paths must be selected in the native dialog."), -32602))
                << method << " " << params;
    }
    EXPECT_TRUE(rig.dialogs().empty());
    EXPECT_EQ(rig.ui("ui.storage.get", parse("{}")).compact(),
              JSValue::obj({{"directory", JSValue(rig.root)}}).compact());
    {
        // The gateway's lock guards the message. The inner block releases it before the next
        // request, so the request runs without the test holding the lock.
        MutexLock guard(rig.gateway->lock);
        rig.gateway->storageMessage = "The saved folder is missing.";
    }
    const JSValue withMessage = rig.ui("ui.storage.get");
    EXPECT_EQ(withMessage.compact(),
              JSValue(JSObject{{"directory", JSValue(rig.root)}, {"message", JSValue("The saved folder is missing.")}})
                  .compact());
    // The message is an optional part of the answer, so the form that carries it must fit the
    // schema too.
    EXPECT_TRUE(rig.gateway->schemas.accepts(JSONValue::from(withMessage), "LibraryStorageFolder"));
    rig.openLibrary(std::nullopt);
    EXPECT_EQ(rig.refused("ui.storage.get").first,
              "The recordings-folder setting could not be read. Choose recordings folder to select it again.");
}

// Follows one successful switch through all its effects: the answer, the order of the shell's
// steps, the check, the saved setting and the lease.
TEST(UIStorageMethodsTest, ASwitchSavesTheChosenFolderThenReloadsTheWindow) {
    StorageRig rig;
    // An untidy spelling of the same folder: `recordings/./../recordings` goes down, stays, goes
    // up and comes down again. The expectations below want the plain path in the answer, the
    // check, the switch and the setting.
    rig.choose(rig.chosen + "/./../recordings");
    const JSValue switched = rig.ui("ui.storage.chooseDirectory");
    EXPECT_EQ(switched.compact(), JSValue::obj({{"directory", JSValue(rig.chosen)}}).compact());
    EXPECT_TRUE(rig.gateway->schemas.accepts(JSONValue::from(switched), "LibraryStorageSwitched"));
    // The order matters. Folder access is still held while the shell switches and is ended
    // afterwards, and the window reloads last, when the new folder is saved and switched to.
    EXPECT_EQ(rig.dialogs(),
              (std::vector<std::string>{"chooseLibraryFolder", "switchLibrary", "endFolderAccess", "reloadWindow"}));
    EXPECT_EQ(rig.shell.params("chooseLibraryFolder")[0].compact(),
              JSValue::obj({{"defaultPath", JSValue(rig.root)}}).compact());
    EXPECT_EQ(rig.shell.params("switchLibrary")[0].compact(),
              JSValue::obj({{"directory", JSValue(rig.chosen)}}).compact());
    ASSERT_FALSE(rig.calls->params("library.storage.check").empty()) << "library.storage.check was not called";
    EXPECT_EQ(rig.calls->params("library.storage.check")[0].compact(),
              JSValue::obj({{"directory", JSValue(rig.chosen)}}).compact());
    // The bookmark comes from the dialog's reply and is saved together with the folder it belongs
    // to.
    EXPECT_EQ(rig.setting().compact(),
              JSValue(JSObject{{"directory", JSValue(rig.chosen)}, {"bookmark", JSValue("Ym0=")}}).compact());
    // The open library changes only when the renderer opens the new one.
    EXPECT_EQ(rig.gateway->openRoot(), rig.root);
    EXPECT_FALSE(rig.work->state().busy);
}

// While the shell's folder dialog is open the choice is no call a user waits
// on: work nobody waits on need not stand aside for a person. What it does
// with the folder chosen counts again.
TEST(UIStorageMethodsTest, TheFolderDialogIsNoCallAUserWaitsOnWhatFollowsIs) {
    StorageRig rig;
    rig.choose(rig.chosen);
    // Left empty until the hooks run, so a hook that was not reached fails the comparison instead
    // of passing as false.
    std::optional<bool> dialog;
    std::optional<bool> check;
    rig.shell.noted = [&](const std::string& what) {
        if (what == "shell chooseLibraryFolder") dialog = CoreForeground::busy();
    };
    rig.calls->onCall("library.storage.check", [&] { check = CoreForeground::busy(); });
    rig.ui("ui.storage.chooseDirectory");
    EXPECT_EQ(dialog, false);
    EXPECT_EQ(check, true);
    // The request has returned, so its share in the foreground count must be gone as well.
    EXPECT_FALSE(CoreForeground::busy());
}

// Neither a cancelled dialog, a forbidden folder nor a failed dialog may touch the saved setting.
// A cancel is not an error: it answers null, whereas the other outcomes are refusals with a
// message.
TEST(UIStorageMethodsTest, ACancelledOrRefusedChoiceChangesNothing) {
    StorageRig rig;
    // Gives the test a known setting, so that the later read can show it unchanged.
    rig.store(rig.root, "cm9vdA==");
    rig.answer("chooseLibraryFolder", parse(R"({"directory":null})"));
    EXPECT_TRUE(rig.ui("ui.storage.chooseDirectory").isNull());
    EXPECT_EQ(rig.dialogs(), (std::vector<std::string>{"chooseLibraryFolder", "endFolderAccess"}));

    // The home folder and the whole drive are refused by the library's rules.
    for (const std::string& folder : {rig.home, std::string("/")}) {
        rig.choose(folder);
        EXPECT_EQ(rig.refused("ui.storage.chooseDirectory").first,
                  "Choose a dedicated recordings folder, not your home folder or the entire drive.");
    }
    // The preparing `store` call does not count here, so zero means that the requests themselves
    // saved nothing.
    EXPECT_EQ(rig.calls->count("library.storage.save"), 0u);
    EXPECT_EQ(rig.calls->count("library.storage.check"), 0u);
    EXPECT_EQ(*rig.setting()["directory"]->string(), rig.root);

    // A shell dialog failing with its own sentence passes it; otherwise the
    // folder-operation message.
    rig.fail("chooseLibraryFolder", "The folder dialog is already open.");
    EXPECT_EQ(rig.refused("ui.storage.chooseDirectory").first, "The folder dialog is already open.");
    rig.fail("chooseLibraryFolder", "");
    EXPECT_EQ(rig.refused("ui.storage.chooseDirectory").first, kOperationFailed);
    EXPECT_EQ(rig.asked("reloadWindow"), 0u);
    // One for the cancelled dialog, two for the forbidden folders and two for the failed dialogs.
    // Access is ended even when the dialog returned no folder.
    EXPECT_EQ(rig.asked("endFolderAccess"), 5u);
    EXPECT_FALSE(rig.work->state().busy);
}

// Checking and saving have separate fallback sentences, both of which tell the user that the
// current library is unchanged. A core message replaces them when it has code -32000 and is not
// empty.
TEST(UIStorageMethodsTest, FolderChecksAndSettingFailuresAreWorded) {
    struct Case {
        std::string method;
        int code;
        std::string message;
        std::string expected;
    };
    const std::string unusable =
        "Orvane could not read and write the selected folder. Your current library is unchanged. Choose another "
        "folder or allow access when macOS or your operating system asks.";
    const std::string unsaved =
        "The recordings-folder setting could not be saved. Your current library is unchanged. Check storage "
        "permissions and free space, then try again.";
    const std::vector<Case> cases{
        {"library.storage.check", -32000, "The folder is read-only.", "The folder is read-only."},
        {"library.storage.check", -32603, "Internal error.", unusable},
        {"library.storage.check", -32000, "", unusable},
        {"library.storage.load", -32603, "Internal error.", unsaved},
        {"library.storage.save", -32000, "The disk is full.", "The disk is full."},
        {"library.storage.save", -32602, "Invalid params.", unsaved},
    };
    for (const auto& item : cases) {
        StorageRig rig;
        rig.choose(rig.chosen);
        rig.calls->fail(item.method, item.code, item.message);
        EXPECT_EQ(rig.refused("ui.storage.chooseDirectory").first, item.expected) << item.method << " " << item.message;
        // The failure comes before the shell's step, so there is no switch to undo, but the access
        // opened for the dialog still has to be ended.
        EXPECT_EQ(rig.asked("switchLibrary"), 0u);
        EXPECT_EQ(rig.asked("endFolderAccess"), 1u);
    }
}

// The new folder is saved before the shell is asked to switch, so a refusal means writing the old
// one back. The restored setting names the open library, even if the saved one named another
// folder. The old bookmark goes with it if it was saved for that library and the setting loaded
// without a message.
TEST(UIStorageMethodsTest, ARefusedSwitchRestoresThePreviousSetting) {
    struct Case {
        const char* name;
        // The folder the saved setting names before the switch: the open
        // library, another folder, or none.
        const char* saved;
        bool restoreFails;
        // Whether the restored setting keeps the saved bookmark.
        bool bookmark;
        std::string expected;
    };
    const std::string refused =
        "The recordings folder could not be switched. Your previous folder is still selected. Try choosing the folder "
        "again.";
    const std::string lost =
        "The folder switch failed and its saved setting could not be restored. Choose recordings folder again before "
        "quitting.";
    const std::vector<Case> cases{
        {"setting names the open library", "root", false, true, refused},
        {"setting names another folder", "other", false, false, refused},
        {"no setting saved", "", false, false, refused},
        // A loaded setting with a message keeps no bookmark, whatever it holds.
        {"setting with a message", "message", false, false, refused},
        {"restore fails", "root", true, true, lost},
    };
    for (const auto& item : cases) {
        // A new rig per case, so that the list of saves starts empty and its indexes have a fixed
        // meaning.
        StorageRig rig;
        const std::string other = (rig.base / "other").string();
        fs::create_directories(other);
        if (std::string(item.saved) == "root") rig.store(rig.root, "cm9vdA==");
        if (std::string(item.saved) == "other") rig.store(other, "cm9vdA==");
        if (std::string(item.saved) == "message")
            rig.calls->answer("library.storage.load", JSValue(JSObject{{"directory", JSValue(rig.root)},
                                                                       {"bookmark", JSValue("cm9vdA==")},
                                                                       {"message", JSValue("Choose it again.")}}));
        rig.choose(rig.chosen);
        rig.fail("switchLibrary", "The window could not be reopened.");
        // Set from a hook so that the first save, of the chosen folder, still works and the
        // second, which restores, fails. Scripting the failure at once would stop the request
        // before the switch.
        if (item.restoreFails)
            rig.calls->onCall("library.storage.save",
                              [&rig] { rig.calls->fail("library.storage.save", -32000, "Disk full."); });
        EXPECT_EQ(rig.refused("ui.storage.chooseDirectory").first, item.expected) << item.name;
        const auto saves = rig.calls->params("library.storage.save");
        // Asserted because index 1 is read next: entry 0 is the chosen folder and entry 1 is the
        // restored setting.
        ASSERT_EQ(saves.size(), 2u) << item.name;
        JSObject restore{{"settingsDirectory", JSValue(rig.profile)}, {"directory", JSValue(rig.root)}};
        // The key is left out when there is no bookmark to keep, so the comparison also catches an
        // empty or outdated one being written.
        if (item.bookmark) restore.set("bookmark", JSValue("cm9vdA=="));
        EXPECT_EQ(saves[1].compact(), JSValue(restore).compact()) << item.name;
        EXPECT_EQ(rig.asked("reloadWindow"), 0u);
        // Removes the scripted answers, so the following request shows the state the switch left
        // behind and not the script.
        rig.calls->clear("library.storage.save");
        rig.calls->clear("library.storage.load");
        const JSValue shown = rig.ui("ui.storage.get");
        if (item.restoreFails) {
            ASSERT_NE(shown["message"], nullptr);
            // The failed restore stays visible after the refusal, because the gateway keeps the
            // sentence and adds it to later answers about the folder.
            EXPECT_EQ(*shown["message"]->string(), lost);
        } else {
            // After a successful restore the folder is reported without a message, since the
            // setting and the open library agree again.
            EXPECT_EQ(shown["message"], nullptr) << item.name;
            EXPECT_EQ(*rig.setting()["directory"]->string(), rig.root) << item.name;
        }
    }
}

// No answer is treated differently from a refusal. The shell was asked but its outcome is unknown,
// so the setting keeps the chosen folder and is not restored.
TEST(UIStorageMethodsTest, AnUnconfirmedSwitchKeepsTheChosenFolderForTheNextStart) {
    StorageRig rig;
    rig.choose(rig.chosen);
    rig.silent("switchLibrary");
    Async waiting([&rig] { return rig.ui("ui.storage.chooseDirectory"); });
    // Waits until the question is really open. Closing the channel earlier would test a request
    // that had not yet reached the switch.
    ASSERT_TRUE(eventually([&] { return rig.asked("switchLibrary") == 1; }));
    rig.gateway->shell->close();
    const std::string message =
        "Orvane did not confirm the folder switch. The folder you chose opens the next time Orvane starts.";
    EXPECT_EQ(refusal([&] { waiting.value(); }).first, message);
    // The sentence is also kept for later reads, so a window that asks again still learns about
    // the pending change.
    EXPECT_EQ(*rig.ui("ui.storage.get")["message"]->string(), message);
    EXPECT_EQ(*rig.setting()["directory"]->string(), rig.chosen);
    // A restore would have been a second save.
    EXPECT_EQ(rig.calls->count("library.storage.save"), 1u);
}

// The core stops while a folder dialog is open: the question is withdrawn
// and the call says the window closed, not what a busy library says.
TEST(UIStorageMethodsTest, ADialogEndedByTheStopSaysTheWindowClosed) {
    struct Case {
        const char* method;
        const char* dialog;
    };
    // Both dialogs run through the same steps, and the core calls that follow either of them are
    // checked to be absent.
    for (const Case& item : {Case{"ui.storage.chooseDirectory", "chooseLibraryFolder"},
                             Case{"ui.storage.importMeeting", "chooseMeetingFolder"}}) {
        StorageRig rig;
        rig.silent(item.dialog);
        Async waiting([&rig, &item] { return rig.ui(item.method); });
        ASSERT_TRUE(eventually([&] { return rig.asked(item.dialog) == 1; })) << item.method;
        rig.gateway->shell->close();
        EXPECT_EQ(refusal([&] { waiting.value(); }).first, "The meeting window closed. Reopen Orvane and try again.")
            << item.method;
        EXPECT_EQ(rig.calls->count("library.storage.save"), 0u) << item.method;
        EXPECT_EQ(rig.calls->count("import.meeting"), 0u) << item.method;
        // The lease held for the dialog is returned although the wait was cut short.
        EXPECT_FALSE(rig.work->state().busy) << item.method;
    }
}

// Covers what must hold around a dialog: a library and a profile are open, no other audio work
// runs, and the same library is still open when the user has chosen.
TEST(UIStorageMethodsTest, TheLibraryMustStayOpenAndIdle) {
    StorageRig rig;
    // The library closes while the dialog is open: nothing is saved.
    rig.silent("chooseLibraryFolder");
    // Runs on its own thread, because the dialog stays unanswered while this thread tries other
    // requests and changes the library.
    Async choosing([&rig] { return rig.ui("ui.storage.chooseDirectory"); });
    ASSERT_TRUE(eventually([&] { return rig.asked("chooseLibraryFolder") == 1; }));
    // The library lease is held while the user chooses.
    EXPECT_FALSE(rig.work->tryAcquire(AudioWork::Kind::recording).has_value());
    // A second folder operation is refused by the lease, before any dialog.
    EXPECT_EQ(rig.refused("ui.storage.importMeeting").first, kOperationFailed);
    EXPECT_EQ(rig.asked("chooseMeetingFolder"), 0u);
    // Opens a different library before the reply arrives. The choice was made for the earlier one,
    // so the folder must not be saved even though the reply itself is valid.
    rig.openLibrary(rig.base.path().string() + "/elsewhere");
    rig.deliver(JSValue::obj({{"directory", JSValue(rig.chosen)}}));
    EXPECT_EQ(refusal([&] { choosing.value(); }).first, "The meeting window closed. Reopen Orvane and try again.");
    EXPECT_EQ(rig.calls->count("library.storage.save"), 0u);
    // One, for the dialog that was open. The refused import did not open any, so it has no access
    // to end.
    EXPECT_EQ(rig.asked("endFolderAccess"), 1u);

    // During a recording nothing is asked at all.
    rig.openLibrary(rig.root);
    const AudioWork::Lease recording = rig.work->acquire(AudioWork::Kind::recording);
    for (const char* method : {"ui.storage.chooseDirectory", "ui.storage.importMeeting"})
        EXPECT_EQ(rig.refused(method).first, kOperationFailed) << method;
    // Released so that the refusals further down are due to the missing library and profile, not
    // to the recording.
    recording.release();
    // Still the single dialog from the start of the test, so the recording kept a second one from
    // opening.
    EXPECT_EQ(rig.asked("chooseLibraryFolder"), 1u);
    EXPECT_EQ(rig.asked("chooseMeetingFolder"), 0u);

    // Without an open library or a profile no dialog opens.
    rig.openLibrary(std::nullopt);
    for (const char* method : {"ui.storage.chooseDirectory", "ui.storage.importMeeting"})
        EXPECT_EQ(rig.refused(method).first, kOperationFailed) << method;
    FamiliesRig noProfile({.profile = false});
    // Opens a library here, leaving the missing profile as the one reason to refuse.
    noProfile.openLibrary(noProfile.root);
    noProfile.answer("endFolderAccess", JSValue(nullptr));
    EXPECT_EQ(noProfile.refused("ui.storage.chooseDirectory").first, kOperationFailed);
    EXPECT_EQ(noProfile.asked("chooseLibraryFolder"), 0u);
}

// An import passes the open library's root and the chosen folder to the core and answers with the
// bare entry taken out of the core's reply. One rig serves all the outcomes, so the counts at the
// end cover them together.
TEST(UIStorageMethodsTest, ImportAnswersTheImportedEntry) {
    StorageRig rig;
    const std::string source = (rig.base / "meeting").string();
    const JSValue entry = parse(R"({"id":"4f1c2b8e-6a7d-4e21-9c3b-1d2e3f405162","title":"Weekly sync"})");
    rig.answer("chooseMeetingFolder", JSValue::obj({{"directory", JSValue(source)}}));
    rig.exchange->on("import.meeting", [entry](const JSValue&) { return JSValue::obj({{"entry", entry}}); });
    EXPECT_EQ(rig.ui("ui.storage.importMeeting").compact(), entry.compact());
    ASSERT_FALSE(rig.calls->params("import.meeting").empty()) << "import.meeting was not called";
    EXPECT_EQ(rig.calls->params("import.meeting")[0].compact(),
              JSValue(JSObject{{"root", JSValue(rig.root)}, {"sourceDirectory", JSValue(source)}}).compact());
    EXPECT_EQ(rig.dialogs(), (std::vector<std::string>{"chooseMeetingFolder", "endFolderAccess"}));

    const std::string failed =
        "The meeting could not be imported. Check the selected meeting folder, storage permissions, and free space, "
        "then try again. The source files were not changed.";
    // A reply without an `entry` is treated as a failed import, because there would be nothing to
    // hand to the renderer.
    rig.exchange->on("import.meeting", [](const JSValue&) { return parse(R"({"imported":true})"); });
    EXPECT_EQ(rig.refused("ui.storage.importMeeting").first, failed);
    // Thrown by the core method itself, with -32000 and a text, so the sentence reaches the user.
    // The -32603 failure after it gets the fixed sentence.
    rig.exchange->on("import.meeting", [](const JSValue&) -> JSValue {
        throw CoreRPCFailure("This folder is not a saved meeting.", -32000);
    });
    EXPECT_EQ(rig.refused("ui.storage.importMeeting").first, "This folder is not a saved meeting.");
    rig.calls->fail("import.meeting", -32603, "Internal error.");
    EXPECT_EQ(rig.refused("ui.storage.importMeeting").first, failed);

    // A reply without a directory counts as cancelled, just as a null directory does when choosing
    // a folder.
    rig.answer("chooseMeetingFolder", parse("{}"));
    EXPECT_TRUE(rig.ui("ui.storage.importMeeting").isNull());
    // One for each import above: the success, the reply without an entry, the two failures and the
    // cancelled dialog.
    EXPECT_EQ(rig.asked("endFolderAccess"), 5u);
    // The open library stays the same after an import, so no outcome reloads the window.
    EXPECT_EQ(rig.asked("reloadWindow"), 0u);
}

}  // namespace
}  // namespace orvane::ui_test
