#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/AnalysisServices/AnalysisCompositionPort.hpp"
#include "CoreDomain/Analysis/AnalysisEnvironment.hpp"
#include "CoreDomain/AnalysisServices/AnalysisProviders.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisRecordsHandler.hpp"
#include "CoreDomain/AnalysisServices/MeetingCategoriesService.hpp"
#include "CoreDomain/AnalysisServices/MeetingChaptersService.hpp"
#include "CoreDomain/AnalysisServices/MeetingTopicsService.hpp"
#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// The "analysis_services" methods: readiness, get, start, cancel, edit and
// close of the on-device analysis features, each call on a new
// "orvane.analysis.request" thread. It keeps the services of every library
// root for the life of the process, takes a generation lease for every
// attempt started through its methods and announces every ended run. Must be
// owned by a shared pointer: the services' callbacks hold it weakly.
class MeetingAnalysisServicesHandler final : public CoreDomainHandler,
                                             public std::enable_shared_from_this<MeetingAnalysisServicesHandler> {
public:
    static constexpr std::size_t callStackBytes = 4'194'304;
    static constexpr double attemptSeconds = 600;
    static constexpr const char* absoluteRootMessage = "The meeting library directory must be absolute.";
    static constexpr const char* closingMessage = "The meeting library is closing.";
    // Roots whose services are kept while nothing uses them; clients name
    // roots freely, so unused sets beyond this are let go.
    static constexpr std::size_t maximumIdleRoots = 16;

    // The services of one library root.
    struct Services {
        std::shared_ptr<MeetingCategoriesService> categories;
        std::shared_ptr<MeetingTopicsService> topics;
        std::shared_ptr<MeetingChaptersService> chapters;

        // Shuts each service down, in feature order; each returns its run.
        std::vector<std::function<std::shared_ptr<AnalysisRun>()>> all() const;
        // Under the handler's lock with only the map holding the set: no run
        // and no call has any of its services, nor can one get them.
        bool unused() const noexcept;
    };

    // Throws what the wire schema validator's construction throws.
    MeetingAnalysisServicesHandler(const AnalysisEnvironment& environment,
                                   std::shared_ptr<MeetingLibraryHandler> library,
                                   std::shared_ptr<MeetingAnalysisRecordsHandler> analysis,
                                   std::shared_ptr<AnalysisCompositionPort> composition, CoreOutput& output,
                                   std::shared_ptr<AudioWork> work,
                                   std::chrono::steady_clock::duration shutdownWait = std::chrono::seconds(15));
    ~MeetingAnalysisServicesHandler() override;

    std::string domain() const override { return "analysis_services"; }
    std::vector<CoreMethod> methods() override;
    // Closes every service, cancels their runs and waits for them up to the
    // shared limit.
    void shutdown() override;

    // The services of an absolute library root, made on first use.
    std::shared_ptr<Services> services(std::string_view root) ORVANE_EXCLUDES(lock_);

private:
    template <typename Service>
    using Pick = std::function<std::shared_ptr<Service>(const Services&)>;

    template <typename Service>
    void addMethods(std::vector<CoreMethod>& methods, const std::string& feature, const AnalysisServiceCopy& copy,
                    const std::shared_ptr<const MeetingAnalysisProvider>& provider, bool takesVersion,
                    Pick<Service> pick);
    // The body takes the accepted params, also as the wire value the check
    // made ({} for a method without a definition).
    CoreMethod method(std::string name, std::string definition, const AnalysisServiceCopy& copy,
                      std::function<JSValue(const JSONValue& wire, const JSValue& params)> body);
    template <typename Service>
    std::shared_ptr<Service> resolve(const std::string& root, const Pick<Service>& pick);

    template <typename Records>
    AnalysisServiceContext<Records> context(const std::string& root, const std::string& feature,
                                            const std::shared_ptr<MeetingLibraryStore>& library,
                                            std::shared_ptr<const MeetingAnalysisProvider> provider, bool republishes);

    void hold(const std::string& attemptId, const AnalysisServiceCopy& copy) ORVANE_EXCLUDES(lock_);
    void letGo(const std::string& attemptId) ORVANE_EXCLUDES(lock_);

    const AnalysisProviders providers_;
    const std::shared_ptr<MeetingLibraryHandler> library_;
    const std::shared_ptr<MeetingAnalysisRecordsHandler> analysis_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every AnalysisCompositionPort locks
    // itself.
    const std::shared_ptr<AnalysisCompositionPort> composition_;
    CoreOutput& output_;
    const WireSchemaValidator schemas_;
    const std::function<std::int64_t()> nowMs_;
    const std::function<std::string()> makeID_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every AudioWork locks itself.
    const std::shared_ptr<AudioWork> work_;
    const std::chrono::steady_clock::duration shutdownWait_;
    const std::shared_ptr<CallThreads> calls_;
    Mutex lock_;
    std::map<std::string, std::shared_ptr<Services>, std::less<>> services_ ORVANE_GUARDED_BY(lock_);
    std::map<std::string, AudioWork::Lease, std::less<>> leases_ ORVANE_GUARDED_BY(lock_);
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;
};

}  // namespace orvane
