#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreDomain/Exchange/MeetingExportDestinations.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisRecordsHandler.hpp"
#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Exchange/MeetingExport.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/TranscriptComposition/TranscriptCompositionHandler.hpp"
#include "CoreDomain/Threads/SerialWorkerThread.hpp"
#include "CoreDomain/Speakers/SpeakersHandler.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

struct ExportSaveRequest;

// The methods of the domain "exchange": exporting a saved transcript or brief
// as text or Markdown (as a snapshot, or saved to a new file) and importing
// one meeting folder into a recordings folder. Exports run one at a time on
// one thread and imports on another, so an import never holds up an export.
// The handler keeps no files or meeting state of its own; it reads the
// meeting through the other handlers' stores and composition.
class MeetingExchangeHandler final : public CoreDomainHandler {
public:
    using Clock = std::function<std::int64_t()>;
    using MakeID = std::function<std::string()>;

    // Throws what the wire schema validator's construction throws.
    MeetingExchangeHandler(std::shared_ptr<const CoreMediaFileSystem> fileSystem,
                           std::shared_ptr<MeetingLibraryHandler> library,
                           std::shared_ptr<TranscriptRevisionsHandler> revisions,
                           std::shared_ptr<SpeakersHandler> speakers,
                           std::shared_ptr<MeetingAnalysisRecordsHandler> analysis,
                           std::shared_ptr<TranscriptCompositionHandler> composition, Clock now, MakeID makeID,
                           std::optional<MeetingExportDestinations> destinations = std::nullopt);

    std::string domain() const override { return "exchange"; }
    std::vector<CoreMethod> methods() override;
    // Only marks the process as stopping: a running import ends at its next
    // check point; exports and queued work still run.
    void shutdown() override;

private:
    // The export whose lookups read the recordings folder `root`; throws the
    // generic export failure for a root that is not absolute.
    MeetingExport exporter(const std::string& root) const;
    // `request` is the params' export request as it came, members in their order.
    template <class Request>
    using ExportBody = std::function<JSValue(const Request& params, const JSObject& request)>;
    template <class Request>
    CoreMethod exportMethod(std::string name, std::string definition, ExportBody<Request> body);
    JSValue save(const ExportSaveRequest& params, const JSObject& request) const;
    JSValue importMeeting(const JSValue& params) const;
    bool stopping() const ORVANE_EXCLUDES(stopLock_);

    const std::shared_ptr<const CoreMediaFileSystem> fileSystem_;
    const std::shared_ptr<MeetingLibraryHandler> library_;
    const std::shared_ptr<TranscriptRevisionsHandler> revisions_;
    const std::shared_ptr<SpeakersHandler> speakers_;
    const std::shared_ptr<MeetingAnalysisRecordsHandler> analysis_;
    const std::shared_ptr<TranscriptCompositionHandler> composition_;
    const WireSchemaValidator schemas_;
    const Clock now_;
    const MakeID makeID_;
    // Where exports note their folders while their temporaries may exist.
    const std::optional<MeetingExportDestinations> destinations_;
    // Under its own lock, unannotated: a SerialWorkerThread locks itself.
    SerialWorkerThread exports_{"orvane.library.export"};
    // Under its own lock, unannotated: a SerialWorkerThread locks itself.
    SerialWorkerThread imports_{"orvane.library.import"};
    mutable Mutex stopLock_;
    bool stopping_ ORVANE_GUARDED_BY(stopLock_) = false;
};

}  // namespace orvane
