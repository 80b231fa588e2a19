#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "CoreDomain/Analysis/MeetingAnalysisStore.hpp"
#include "CoreDomain/Analysis/MeetingCategoriesRecords.hpp"
#include "CoreDomain/Analysis/MeetingChaptersRecords.hpp"
#include "CoreDomain/Analysis/MeetingTopicsRecords.hpp"
#include "CoreDomain/Shared/BoundedRootCache.hpp"
#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// The "analysis" methods: read, replace and override-edit a meeting's topic,
// chapter and category record, each call on a new "orvane.analysis.request"
// thread. It also keeps the record stores of the recently used library roots,
// one per kind and root, for the other analysis areas.
class MeetingAnalysisRecordsHandler final : public CoreDomainHandler {
public:
    static constexpr std::size_t callStackBytes = 1'048'576;
    static constexpr const char* invalidRequestMessage = "Invalid meeting analysis request.";

    // Throws what the wire schema validator's construction throws.
    MeetingAnalysisRecordsHandler(std::shared_ptr<const CoreDirectoryFileSystem> fileSystem,
                                  std::shared_ptr<MeetingLibraryHandler> library);
    ~MeetingAnalysisRecordsHandler() override;

    std::string domain() const override { return "analysis"; }
    std::vector<CoreMethod> methods() override;

    // The store of one kind and root, made on first use. A relative root gets
    // the kind's directory sentence before the library is asked; the
    // library's refusals come back as MeetingAnalysisError with their text.
    template <MeetingAnalysisRecords Records>
    std::shared_ptr<MeetingAnalysisStore<Records>> store(std::string_view root);

private:
    template <MeetingAnalysisRecords Records>
    void addMethods(std::vector<CoreMethod>& methods, const std::string& feature);
    // With a Request, the operation reads the accepted params' record; with
    // void it reads the params as they came, since it hands their record on
    // to the store as the ordered value it is.
    template <MeetingAnalysisRecords Records, typename Request, typename Operation>
    CoreMethod method(std::string name, std::string definition, Operation operation);
    template <MeetingAnalysisRecords Records>
    BoundedRootCache<MeetingAnalysisStore<Records>>& stores() ORVANE_REQUIRES(lock_);

    const std::shared_ptr<const CoreDirectoryFileSystem> fileSystem_;
    const std::shared_ptr<MeetingLibraryHandler> library_;
    const WireSchemaValidator schemas_;
    const std::shared_ptr<CallThreads> calls_;
    Mutex lock_;
    BoundedRootCache<MeetingAnalysisStore<MeetingTopicsRecords>> topicsStores_ ORVANE_GUARDED_BY(lock_);
    BoundedRootCache<MeetingAnalysisStore<MeetingChaptersRecords>> chaptersStores_ ORVANE_GUARDED_BY(lock_);
    BoundedRootCache<MeetingAnalysisStore<MeetingCategoriesRecords>> categoriesStores_ ORVANE_GUARDED_BY(lock_);
};

template <MeetingAnalysisRecords Records>
BoundedRootCache<MeetingAnalysisStore<Records>>& MeetingAnalysisRecordsHandler::stores() {
    if constexpr (std::is_same_v<Records, MeetingTopicsRecords>) {
        return topicsStores_;
    } else if constexpr (std::is_same_v<Records, MeetingChaptersRecords>) {
        return chaptersStores_;
    } else {
        static_assert(std::is_same_v<Records, MeetingCategoriesRecords>);
        return categoriesStores_;
    }
}

template <MeetingAnalysisRecords Records>
std::shared_ptr<MeetingAnalysisStore<Records>> MeetingAnalysisRecordsHandler::store(std::string_view root) {
    using Store = MeetingAnalysisStore<Records>;
    if (root.empty() || root.front() != '/') throw MeetingAnalysisError(Records::messages().root);
    {
        MutexLock guard(lock_);
        if (auto store = stores<Records>().find(root)) return store;
    }
    std::shared_ptr<Store> made;
    try {
        made = std::make_shared<Store>(std::string(root), *fileSystem_, library_->store(root));
    } catch (const MeetingAnalysisError&) {
        throw;
    } catch (const CoreRPCFailure& failure) {
        throw MeetingAnalysisError(failure.message());
    }
    MutexLock guard(lock_);
    // Two first calls may race: the store kept first wins.
    return stores<Records>().keep(root, std::move(made));
}

}  // namespace orvane
