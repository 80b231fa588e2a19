#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Ports/LibraryTemporaryFolders.hpp"
#include "CoreDomain/Shared/BoundedRootCache.hpp"
#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Library/LibraryRecoveryTimer.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Work/BackgroundTemporarySweep.hpp"
#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreDomain/Threads/SerialWorkerThread.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// The text member of a params object; "Invalid meeting library request."
// when it is absent or not text. Other areas' handlers read params with it too.
std::string libraryString(const JSValue& params, std::string_view key);

// The "library." methods of listing, reading, titles, deletion tickets and the
// recordings-folder setting, one at a time on "orvane.library", and the
// process-wide registry of library stores: one live store per exact root
// text, the recently used ones kept. A recording left open that a listing
// found not yet quiet is settled as soon as it is (LibraryRecoveryTimer) and
// announced as a publication is: "library.transcriptPublished" {root, meetingId}.
class MeetingLibraryHandler final : public CoreDomainHandler {
public:
    // How the folders a listing left for later are settled.
    struct Settling {
        // Where a settled folder is announced; nowhere without one.
        CoreOutput* output = nullptr;
        std::shared_ptr<const WorkClock> clock = WorkClock::system();
        // The file clock of the stores; the real time by default.
        MeetingLibraryStore::FileClock fileClock;
    };

    MeetingLibraryHandler(std::shared_ptr<const CoreDirectoryFileSystem> fileSystem,
                          std::shared_ptr<TranscriptRevisionsHandler> revisions, MeetingLibraryStore::Clock now,
                          std::string home, MeetingLibraryStore::MakeID makeID = {});
    MeetingLibraryHandler(std::shared_ptr<const CoreDirectoryFileSystem> fileSystem,
                          std::shared_ptr<TranscriptRevisionsHandler> revisions, MeetingLibraryStore::Clock now,
                          std::string home, MeetingLibraryStore::MakeID makeID, Settling settling);

    std::string domain() const override { return "library"; }
    std::vector<CoreMethod> methods() override;
    // Waits for a settling under way.
    ~MeetingLibraryHandler() override;

    // Returns once a settling the timer has under way ended, so that the end
    // of the process that follows never cuts one short with its temporaries
    // left; calls already queued still run and answer. No folder is settled
    // by the timer after it.
    void shutdown() override {
        sweeps_->stop();
        recoveries_->stopAndWait();
    }

    // A library closed: its folders waiting to be settled wait no more, and
    // a settling under way ends first. Opened again: a listing arms them
    // again. Never fails.
    // Opened, what dead writers left in its meetings' folders is swept soon
    // after, beside the work of the open; closed, that sweep ends at its next
    // entry, and the close does not wait for it.
    void libraryClosed(const std::string& root) noexcept {
        sweeps_->close(root);
        recoveries_->close(root);
    }
    void libraryOpened(const std::string& root) noexcept {
        recoveries_->open(root);
        try {
            sweeps_->open(root, LibraryTemporaryFolders::all());
        } catch (...) {
            // No memory for the list: the stores still sweep each folder they use.
        }
    }

    // After the open's own listing has begun.
    static constexpr std::chrono::milliseconds sweepDelay{2'000};

    // The store of a root, made on first use and kept among the recently used
    // roots (one live store per exact root text);
    // throws "The meeting library directory must be absolute." for a relative root.
    std::shared_ptr<MeetingLibraryStore> store(std::string_view root);

private:
    // A body reads the accepted params' record; members handed on to a store
    // as wire values are read from `params`, which keeps their order.
    template <class Request>
    using Body = std::function<JSValue(const Request& request, const JSValue& params)>;
    template <class Request>
    using StoreBody = std::function<JSValue(MeetingLibraryStore& store, const Request& request, const JSValue& params)>;
    template <class Request>
    CoreMethod method(std::string name, std::string definition, Body<Request> body);
    template <class Request>
    CoreMethod storeMethod(std::string name, std::string definition, StoreBody<Request> body);

    const std::shared_ptr<const CoreDirectoryFileSystem> fileSystem_;
    const std::shared_ptr<TranscriptRevisionsHandler> revisions_;
    const WireSchemaValidator schemas_;
    // Under its own lock, unannotated: the pointer never changes, and the SerialWorkerThread it points to locks itself.
    const std::shared_ptr<SerialWorkerThread> queue_;
    Mutex lock_;
    BoundedRootCache<MeetingLibraryStore> stores_ ORVANE_GUARDED_BY(lock_);
    MeetingLibraryStore::Clock now_ ORVANE_GUARDED_BY(lock_);
    const std::string home_;
    MeetingLibraryStore::MakeID makeID_ ORVANE_GUARDED_BY(lock_);
    // Under its own lock, unannotated: the pointer never changes, and the CoreOutput it points to locks itself.
    CoreOutput* const output_;
    const MeetingLibraryStore::FileClock fileClock_;
    // Under its own lock, unannotated: the pointer never changes, and the LibraryRecoveryTimer it points to locks
    // itself. The stores reach it weakly.
    const std::shared_ptr<LibraryRecoveryTimer> recoveries_;
    const std::unique_ptr<BackgroundTemporarySweep> sweeps_;
};

}  // namespace orvane
