#pragma once

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 12: the recordings folder shown, switched through the shell's
// folder dialog, and a meeting folder imported into the open library. The
// renderer never names a path; both changes run under the library lease.
class UIStorageMethods {
public:
    static constexpr double settingTimeout = 30;
    static constexpr double dialogTimeout = 3600;

    static constexpr const char* invalidParams = "Folder paths must be selected in the native dialog.";
    static constexpr const char* settingUnreadable =
        "The recordings-folder setting could not be read. Choose recordings folder to select it again.";
    static constexpr const char* operationFailed =
        "The folder operation could not finish. Stop recording and wait for transcript processing or brief "
        "generation to finish. Then select the folder again and check its access permissions and free space.";
    static constexpr const char* folderUnusable =
        "Orvane could not read and write the selected folder. Your current library is unchanged. Choose another "
        "folder or allow access when macOS or your operating system asks.";
    static constexpr const char* windowClosed = "The meeting window closed. Reopen Orvane and try again.";
    static constexpr const char* settingUnsaved =
        "The recordings-folder setting could not be saved. Your current library is unchanged. Check storage "
        "permissions and free space, then try again.";
    static constexpr const char* switchUnconfirmed =
        "Orvane did not confirm the folder switch. The folder you chose opens the next time Orvane starts.";
    static constexpr const char* switchRefused =
        "The recordings folder could not be switched. Your previous folder is still selected. Try choosing the "
        "folder again.";
    static constexpr const char* restoreFailed =
        "The folder switch failed and its saved setting could not be restored. Choose recordings folder again "
        "before quitting.";
    static constexpr const char* importFailed =
        "The meeting could not be imported. Check the selected meeting folder, storage permissions, and free space, "
        "then try again. The source files were not changed.";

    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);

    // The bodies run inside the lease frame.
    static JSValue chooseDirectory(UIGatewayHandler& gateway);
    static JSValue importMeeting(UIGatewayHandler& gateway);
};

}  // namespace orvane
