#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Analysis/AnalysisRun.hpp"
#include "CoreDomain/Jobs/AnalysisJobStore.hpp"
#include "CoreDomain/Jobs/AnalysisJobTitles.hpp"
#include "CoreDomain/Jobs/MeetingTitleProvider.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The title jobs of one library: a generated title for a finished meeting
// whose title is still a placeholder, applied only while the meeting's title
// and transcript are those the job was queued for. The jobs live in the
// root's analysis job file; one attempt runs at a time on the runtime's lane.
class MeetingTitleJobs final : public AnalysisJobTitles {
public:
    static constexpr std::size_t resumableEnrollments = 16;
    static constexpr const char* scheduleWarning =
        "Recording saved, but its conversation title could not be scheduled. You can rename the meeting yourself.";

    using Applied = std::function<void(const std::string& meetingId)>;
    using Finished =
        std::function<void(const std::string& meetingId, const std::string& jobId, const std::string& state)>;

    MeetingTitleJobs(std::shared_ptr<AnalysisJobStore> store, std::shared_ptr<MeetingLibraryStore> library,
                     std::shared_ptr<const MeetingTitleProvider> provider, std::function<std::string()> nowISO,
                     Applied applied, Finished finished);

    std::shared_ptr<AnalysisRun> active() override ORVANE_EXCLUDES(lock_);
    void recovery() override;
    JSValue requestManual(const std::string& meetingId) override;
    bool runNext(const std::function<bool()>& stopped) override ORVANE_EXCLUDES(lock_);
    std::optional<std::string> finishRecording(const JSValue& recording) noexcept;
    void interruptRecording(const std::string& meetingId);

    static bool matchesSnapshot(const JSValue& job, const JSObject& source);
    // One attempt over the title source: extraction per evidence chunk, then a
    // synthesis over at least two candidates.
    JSValue attempt(const JSObject& source, AnalysisRun& run) const;

private:
    std::vector<JSValue> readTitleJobs();
    JSValue setState(const std::string& jobId, const std::string& state, const JSObject* queuedFrom = nullptr);
    void terminal(const std::string& jobId, const std::string& state);
    void endRun(const std::shared_ptr<AnalysisRun>& run) ORVANE_EXCLUDES(lock_);

    // Under its own lock, unannotated: the pointer never changes, and the AnalysisJobStore it points to locks itself.
    const std::shared_ptr<AnalysisJobStore> store_;
    const std::shared_ptr<MeetingLibraryStore> library_;
    const std::shared_ptr<const MeetingTitleProvider> provider_;
    const std::function<std::string()> nowISO_;
    const Applied applied_;
    const Finished finished_;
    Mutex lock_;
    std::shared_ptr<AnalysisRun> active_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
