#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/Analysis/AnalysisRun.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisProvider.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisStore.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// What one analysis service of one library root depends on; every callable
// may be called from any thread.
template <MeetingAnalysisRecords Records>
struct AnalysisServiceContext {
    // The meeting's detail: its saved transcript (or that of the named
    // revision) with its statuses.
    using Source =
        std::function<JSObject(const std::string& meetingId, const std::optional<std::string>& transcriptRevisionId)>;
    // After the topics or chapters service saved a record: meeting id,
    // transcript SHA-256, transcript revision id.
    using Publish = std::function<void(const std::string& meetingId, const std::string& transcriptSha256,
                                       const std::optional<std::string>& transcriptRevisionId)>;

    std::shared_ptr<MeetingAnalysisStore<Records>> store;
    Source source;
    std::shared_ptr<const MeetingAnalysisProvider> provider;
    std::function<std::int64_t()> nowMs;
    std::function<std::string()> makeID;
    // The time limit of one attempt; the services handler sets 600.
    double timeoutSeconds = 600;
    // Absent for categories.
    Publish publish;
    // One diagnostic event object.
    std::function<void(const JSValue&)> diagnose;
    // Once for every run, when the service finishes it.
    std::function<void(const std::shared_ptr<AnalysisRun>&)> ended;
};

}  // namespace orvane
