// orvane-test-lease <settings> <library root> hold|release|exit [crash point]
//
// Takes the analysis lease of the library through the real job folder and
// prints "held <pid>" or "failed <message>". "hold" keeps the lease until
// standard input closes and then releases it ("released"); "release" gives it
// up at once; "exit" ends without releasing. A crash point ends the process
// with _exit(0) in the middle of the acquisition, right after:
//   guard-staged       the guard was staged, before it becomes ".ownership-change"
//   guard-renamed      the staged guard became ".ownership-change"
//   lease-created      the lease's temporary file was created, before its bytes
//   lease-written      the lease's temporary file was written and synced, before it goes into place
//   lease-linked       "owner.json" was linked to its temporary name
//   lease-placed       "owner.json" went into place with one name, before the guard is released
//   recovery-written   "recovery/owner.json" was written inside a dead guard
// ORVANE_TEST_LEASE_DISK "no-replace" refuses every exclusive rename with
// EINVAL, as a network disk does; "no-link" refuses links with EXDEV as well.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Jobs/AnalysisJobError.hpp"
#include "CoreDomain/Jobs/AnalysisJobStore.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CorePlatform/Analysis/AnalysisPlatformEnvironment.hpp"
#include "support/DelegatingFileSystem.hpp"

using namespace orvane;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: orvane-test-lease <settings> <root> hold|release|exit [crash point]\n");
        return 2;
    }
    const std::string mode = argv[3];
    const std::string crash = argc > 4 ? argv[4] : "";

    // The port runs the hook before each operation, so "right after X" is
    // the moment the operation following X begins.
    test::DelegatingFileSystem files;
    bool pending = false;
    int recoveryStage = 0;
    std::string recoveryDescriptor;
    const char* diskName = std::getenv("ORVANE_TEST_LEASE_DISK");
    const std::string disk = diskName ? diskName : "";
    files.hook = [&](const std::string& operation, const std::string& target) {
        if (pending) ::_exit(0);
        if (operation == "renameExclusive" && (disk == "no-replace" || disk == "no-link"))
            throw CoreFileError::fromErrno(EINVAL);
        if (operation == "link" && disk == "no-link") throw CoreFileError::fromErrno(EXDEV);
        if (crash == "guard-staged" && operation == "rename" && target.ends_with("/.ownership-change")) ::_exit(0);
        if (crash == "guard-renamed" && operation == "rename" && target.ends_with("/.ownership-change")) pending = true;
        if (crash == "lease-created" && operation == "createExclusive" && target.find("/.owner.") != std::string::npos)
            pending = true;
        if (crash == "lease-written" && (operation == "link" || operation == "renameExclusive") &&
            target.ends_with("/owner.json"))
            ::_exit(0);
        if (crash == "lease-linked" && operation == "link" && target.ends_with("/owner.json")) pending = true;
        if (crash == "lease-placed" && ((operation == "remove" && target.find("/.owner.") != std::string::npos) ||
                                        (operation == "renameExclusive" && target.ends_with("/owner.json"))))
            pending = true;
        if (crash == "recovery-written") {
            if (operation == "createExclusive" && target.ends_with("/recovery/owner.json")) {
                recoveryStage = 1;
            } else if (recoveryStage == 1 && operation == "write") {
                recoveryDescriptor = target;
                recoveryStage = 2;
            } else if (recoveryStage == 2 && operation == "close" && target == recoveryDescriptor) {
                pending = true;
            }
        }
    };

    try {
        // ORVANE_TEST_LEASE_FOLDER names another job folder under the settings (the analysis one by default).
        const char* folderName = std::getenv("ORVANE_TEST_LEASE_FOLDER");
        auto storage = [] { return std::make_exception_ptr(AnalysisJobError(AnalysisJobStore::storageMessage)); };
        auto lease = [] { return std::make_exception_ptr(AnalysisJobError(AnalysisJobStore::leaseMessage)); };
        auto disk = [] { return std::make_exception_ptr(AnalysisJobError(AnalysisJobStore::diskMessage)); };
        LeasedJobFolder folder(argv[1], folderName ? folderName : AnalysisJobStore::folderName, argv[2], files,
                               AnalysisPlatformEnvironment::processes(), makeUUID, storage, lease, disk);
        MutexLock guard(folder.lock);
        folder.acquireLease();
        std::cout << "held " << ::getpid() << std::endl;
        if (mode == "exit") return 0;
        if (mode == "hold") {
            std::string ignored;
            while (std::getline(std::cin, ignored)) {
            }
        }
        folder.releaseLease();
        std::cout << "released" << std::endl;
        return 0;
    } catch (const CoreRPCFailure& failure) {
        std::cout << "failed " << failure.message() << std::endl;
        return 1;
    } catch (const std::exception& failure) {
        std::cout << "failed " << failure.what() << std::endl;
        return 1;
    }
}
