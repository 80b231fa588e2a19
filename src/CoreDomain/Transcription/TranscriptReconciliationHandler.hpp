#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Playback/PlaybackHandler.hpp"
#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/AudioFormats/OpusDecoding.hpp"
#include "CoreDomain/Transcription/ReconciliationSteps.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreDomain/Work/Locked.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/Generated/TranscriptEcho.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// How long a reconciliation may run and be waited for, and its batch size.
struct TranscriptReconciliationLimits {
    double timeoutSeconds = 300;
    double waitSeconds = 60;  // cancel and the recording-start hook
    std::int64_t batchLimit = 33'554'432;
};

// The "transcription.reconcile" methods: one run at a time in the process
// removes microphone echo copies of computer audio from a completed saved
// transcript, measured from the saved audio or confirmed by the user pair by
// pair, as a new revision published as the meeting's current transcript.
// Every call runs on a new "orvane.reconciliation.request" thread.
class TranscriptReconciliationHandler final : public CoreDomainHandler {
public:
    static constexpr std::size_t callStackBytes = 1'048'576;
    static constexpr std::size_t maximumConfirmedLinks = 1'000;
    static constexpr std::int64_t maximumSegmentIdUnits = 200;
    static constexpr double shutdownSeconds = 15;

    using Limits = TranscriptReconciliationLimits;

    TranscriptReconciliationHandler(std::shared_ptr<const OpusDecoding> opus,
                                    std::shared_ptr<MeetingLibraryHandler> library,
                                    std::shared_ptr<PlaybackHandler> playback,
                                    std::shared_ptr<TranscriptRevisionsHandler> revisions, ReconciliationSteps steps,
                                    std::shared_ptr<AudioWork> work, CoreOutput& output, Limits limits = Limits());
    ~TranscriptReconciliationHandler() override;

    std::string domain() const override { return "reconciliation"; }
    std::vector<CoreMethod> methods() override;
    void shutdown() override;

    // The recording-start hook: cancels the run and waits for it.
    void cancelForRecording();

    struct Request {
        std::string meetingId;
        std::optional<std::string> transcriptRevisionId;
        std::string transcriptSha256;
        std::optional<std::vector<std::pair<std::string, std::string>>> confirmedLinks;  // kept, suppressed
    };
    // The checked "request" member; throws TranscriptionError.
    static Request parse(const JSValue* request);

private:
    struct Run {
        explicit Run(std::string root) : root(std::move(root)) {}
        std::string root;
        Locked<bool> cancelled{false};
        Gate ended;
    };
    using Body = std::function<JSValue(const JSONValue& wire, const JSValue& params)>;

    CoreMethod method(std::string name, std::string definition, Body body);
    JSValue reconcileMethod(const JSValue& params);
    JSValue cancelMethod(const TranscriptReconcileCancelRequest& request);
    JSValue reconcile(const Request& request, const JSValue& location, const std::string& root,
                      const std::function<bool()>& stopped);
    void stopAndWait(const std::shared_ptr<Run>& run, double seconds);

    const std::shared_ptr<const OpusDecoding> opus_;
    const std::shared_ptr<MeetingLibraryHandler> library_;
    const std::shared_ptr<PlaybackHandler> playback_;
    const std::shared_ptr<TranscriptRevisionsHandler> revisions_;
    const ReconciliationSteps steps_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every AudioWork locks itself.
    const std::shared_ptr<AudioWork> work_;
    CoreOutput& output_;
    const Limits limits_;
    const WireSchemaValidator schemas_;
    const std::shared_ptr<CallThreads> calls_;

    Mutex lock_;
    std::shared_ptr<Run> active_ ORVANE_GUARDED_BY(lock_);
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;
    // Under no lock, unannotated: set while it is made, before another thread can reach it, and only read after.
    AudioWork::StopAction stopCancelling_;
};

}  // namespace orvane
