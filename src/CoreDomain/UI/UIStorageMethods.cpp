/*
 * Answers three window calls: one reports the open library folder, one switches it through a
 * folder dialog, one imports a chosen meeting folder. The two changing calls run in a frame that
 * takes the library lease, ends folder access and gives the lease back; the read takes just the
 * gateway's lock. A switch saves the new setting before it asks the shell to change over, so a
 * refusal needs a second save that puts the old folder back. A dialog can stay open for long, so
 * both bodies compare the open root with the one they started from.
 */
#include "CoreDomain/UI/UIStorageMethods.hpp"

#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calls/CoreMainRequests.hpp"
#include "CoreDomain/Library/LibraryStorageSettingsStore.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

constexpr double unbounded = std::numeric_limits<double>::infinity();

// Runs before a lease is taken or a dialog shown, so a path put in the params by the renderer
// never reaches a storage call.
void checkParams(const JSValue& params) {
    if (!UIGatewayHandler::isEmpty(params))
        throw UIGatewayError(UIStorageMethods::invalidParams, UIGatewayError::invalidParamsCode);
}

// A shell request whose failure is ignored.
void tell(UIGatewayHandler& gateway, std::string_view method) {
    try {
        gateway.ask(method, UIGatewayHandler::emptyObject(), gateway.shellTimeout);
    } catch (...) {
    }
}

// Each step passes its own `generic` text, which `passed` gets along with the caught exception, so
// a failure can be told in terms of the step that failed.
JSValue call(UIGatewayHandler& gateway, std::string_view method, JSValue params, double timeout,
             std::string_view generic) {
    try {
        return gateway.call(method, std::move(params), timeout);
    } catch (...) {
        throw UIGatewayHandler::passed(std::current_exception(), UIGatewayHandler::longCut, generic, false, true);
    }
}

// A folder dialog; the chosen "directory" with the whole answer, or nothing
// when the user cancelled.
std::optional<std::pair<std::string, JSValue>> chooseFolder(UIGatewayHandler& gateway, std::string_view method,
                                                            JSValue params) {
    JSValue answer;
    try {
        answer = gateway.ask(method, std::move(params), UIStorageMethods::dialogTimeout);
    } catch (...) {
        UIGatewayError failure = UIGatewayHandler::shellFailed(std::current_exception(), UIGatewayHandler::longCut,
                                                               UIStorageMethods::operationFailed);
        // The dialog went unanswered because the core is stopping: the
        // operation's advice about recordings and jobs would be wrong.
        if (failure.message() == UIStorageMethods::operationFailed && !gateway.pause(0))
            throw UIGatewayError(UIStorageMethods::windowClosed);
        throw failure;
    }
    const JSValue* directory = answer["directory"];
    // An answer without a string "directory" counts as a cancelled dialog, not as a failure.
    if (directory == nullptr || directory->string() == nullptr) return std::nullopt;
    // `directory` points into `answer`. std::move is only a cast and a pair builds its first
    // member before its second, so the path is copied before the answer is moved.
    return std::make_pair(*directory->string(), std::move(answer));
}

void checkStillOpen(UIGatewayHandler& gateway, const std::string& root) {
    // With no library open the optional is empty and compares unequal to any string, so that
    // throws too.
    if (gateway.openRoot() != root) throw UIGatewayError(UIStorageMethods::windowClosed);
}

// Sets the storage message only while the library the switch started from is
// still open.
void remember(UIGatewayHandler& gateway, const std::string& root, const char* message) {
    MutexLock guard(gateway.lock);
    if (gateway.root == root) gateway.storageMessage = message;
}

// Library lease, body, "endFolderAccess" on both paths, release; the window
// reloads only after a folder was chosen.
CoreMethod framed(UIGatewayHandler& gateway, std::string name, JSValue (*body)(UIGatewayHandler&), bool reload) {
    return gateway.method(std::move(name), [owner = &gateway, body, reload](const JSValue& params) {
        checkParams(params);
        // An optional, so that the lease can be taken inside the try and still be there for the
        // guard below.
        std::optional<AudioWork::Lease> lease;
        try {
            lease = owner->work->acquire(AudioWork::Kind::library);
        } catch (const AudioWork::Busy&) {
            throw UIGatewayError(UIStorageMethods::operationFailed);
        }
        // Folder access ends before the lease goes back, so other work stays shut out until then.
        CoreReleaseGuard ended("ui_storage_release_failed", "ending a window's folder access", [&] {
            tell(*owner, "endFolderAccess");
            lease->release();
        });
        JSValue result = body(*owner);
        // Done here and not left to the end of the scope, so the lease is back before the window
        // is told to reload.
        ended.release();
        if (reload && !result.isNull()) tell(*owner, "reloadWindow");
        return result;
    });
}

}  // namespace

std::vector<CoreMethod> UIStorageMethods::entries(UIGatewayHandler& gateway) {
    std::vector<CoreMethod> table;
    table.push_back(gateway.method("ui.storage.get", [owner = &gateway](const JSValue& params) {
        checkParams(params);
        MutexLock guard(owner->lock);
        // The root and its message are read under one hold of the lock; `remember` writes the
        // message under the same lock.
        if (!owner->root) throw UIGatewayError(settingUnreadable);
        JSObject answer{{"directory", JSValue(*owner->root)}};
        if (owner->storageMessage) answer.set("message", JSValue(*owner->storageMessage));
        return JSValue(std::move(answer));
    }));
    table.push_back(framed(gateway, "ui.storage.chooseDirectory", chooseDirectory, true));
    table.push_back(framed(gateway, "ui.storage.importMeeting", importMeeting, false));
    return table;
}

JSValue UIStorageMethods::chooseDirectory(UIGatewayHandler& gateway) {
    // This copy is the yardstick for the whole switch: the dialog's default path, the later
    // comparison and the folder to restore.
    const std::optional<std::string> root = gateway.openRoot();
    if (!root || !gateway.profile) throw UIGatewayError(operationFailed);
    const std::string& profile = *gateway.profile;
    const auto chosen = chooseFolder(gateway, "chooseLibraryFolder", JSValue::obj({{"defaultPath", JSValue(*root)}}));
    if (!chosen) return JSValue(nullptr);
    // From here on the validated path is used, not the dialog's text.
    const std::string directory = LibraryStorageSettingsStore::validateDirectory(
        JSValue(chosen->first), LibraryStorageSettingsStore::homeDirectory());
    // Comes before any write, so a failure here leaves the saved setting as it was.
    call(gateway, "library.storage.check", JSValue::obj({{"directory", JSValue(directory)}}), settingTimeout,
         folderUnusable);
    checkStillOpen(gateway, *root);
    // The saved setting must be read before the save below replaces it.
    const JSValue loaded =
        call(gateway, "library.storage.load",
             JSValue(JSObject{{"settingsDirectory", JSValue(profile)}, {"defaultDirectory", JSValue(*root)}}),
             settingTimeout, settingUnsaved);
    // The old folder's bookmark is kept only when the setting really named it.
    JSObject previous{{"settingsDirectory", JSValue(profile)}, {"directory", JSValue(*root)}};
    const JSValue* loadedDirectory = loaded["directory"];
    const JSValue* loadedBookmark = loaded["bookmark"];
    // With root /a and a saved setting of /b, `previous` names /a without a bookmark, so the
    // bookmark of /b is never stored beside /a.
    if (loadedDirectory != nullptr && loadedDirectory->string() != nullptr && *loadedDirectory->string() == *root &&
        loaded["message"] == nullptr && loadedBookmark != nullptr)
        previous.set("bookmark", *loadedBookmark);
    JSObject next{{"settingsDirectory", JSValue(profile)}, {"directory", JSValue(directory)}};
    if (const JSValue* bookmark = chosen->second["bookmark"]) next.set("bookmark", *bookmark);
    call(gateway, "library.storage.save", JSValue(std::move(next)), settingTimeout, settingUnsaved);
    try {
        gateway.ask("switchLibrary", JSValue::obj({{"directory", JSValue(directory)}}), unbounded);
        return JSValue::obj({{"directory", JSValue(directory)}});
    } catch (const CalendarError& failure) {
        // Any other CalendarError drops out of this handler and goes on to the restore, as do the
        // exceptions caught below.
        if (failure.message() == CoreMainRequests::unanswered) {
            // The channel closed: the saved setting takes effect at the next start.
            remember(gateway, *root, switchUnconfirmed);
            throw UIGatewayError(switchUnconfirmed);
        }
    } catch (...) {
    }
    // The shell kept the old folder: so does the setting.
    try {
        // Not the local `call`: a failure here has one fixed text, which is also kept for
        // ui.storage.get to show.
        gateway.call("library.storage.save", JSValue(std::move(previous)), settingTimeout);
    } catch (...) {
        remember(gateway, *root, restoreFailed);
        throw UIGatewayError(restoreFailed);
    }
    // Reached only when the restore succeeded, which is what makes the message's claim about the
    // previous folder true.
    throw UIGatewayError(switchRefused);
}

JSValue UIStorageMethods::importMeeting(UIGatewayHandler& gateway) {
    const std::optional<std::string> root = gateway.openRoot();
    if (!root) throw UIGatewayError(operationFailed);
    const auto chosen = chooseFolder(gateway, "chooseMeetingFolder", UIGatewayHandler::emptyObject());
    if (!chosen) return JSValue(nullptr);
    checkStillOpen(gateway, *root);
    const JSValue answer =
        call(gateway, "import.meeting",
             JSValue(JSObject{{"root", JSValue(*root)}, {"sourceDirectory", JSValue(chosen->first)}}), unbounded,
             importFailed);
    const JSValue* entry = answer["entry"];
    // A missing entry must throw and not return null, because null is how this body reports a
    // cancelled dialog.
    if (entry == nullptr || entry->object() == nullptr) throw UIGatewayError(importFailed);
    return *entry;
}

}  // namespace orvane
