#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Shared/BoundedRootCache.hpp"
#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Playback/PlaybackHandler.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersJob.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreDomain/Speakers/SpeakerJobObserver.hpp"
#include "CoreDomain/Speakers/SpeakerRuntime.hpp"
#include "CoreDomain/Speakers/SpeakersEnvironment.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// The "speakers" methods: readiness, reading a meeting's speaker record,
// starting, cancelling and stopping the one speaker job of the process, and
// label and correction edits, each call on a new "orvane.speakers.request"
// thread. It owns the diarization runtime, one speaker store per library root
// and the active job, and announces the job's hand-off and end. Must be owned
// by a shared pointer: jobs hold it weakly.
class SpeakersHandler final : public CoreDomainHandler, public std::enable_shared_from_this<SpeakersHandler> {
public:
    using Published =
        std::function<void(const std::string& root, const std::string& meetingId, const JSValue& attempt)>;

    static constexpr std::size_t callStackBytes = 1'048'576;
    static constexpr const char* invalidRequestMessage = "Invalid speaker analysis request.";
    static constexpr const char* absoluteRootMessage = "The speaker analysis directory must be absolute.";
    static constexpr const char* invalidIdentifierMessage = "Invalid meeting or speaker analysis identifier.";
    static constexpr const char* closedMessage = "The meeting library is closed.";
    static constexpr const char* runningMessage =
        "Speaker analysis is already running. Wait for it to finish or cancel it first.";

    // Waits of a cancel or stop call, and of shutdown; tests shorten them.
    struct Waits {
        std::chrono::steady_clock::duration call = std::chrono::seconds(30);
        std::chrono::steady_clock::duration shutdown = std::chrono::seconds(15);
    };

    // Chooses the runtime: the alternative helper when the environment
    // describes one, else the default. Throws what the wire schema
    // validator's construction throws.
    SpeakersHandler(SpeakersEnvironment environment, std::shared_ptr<const CoreMediaFileSystem> fileSystem,
                    std::shared_ptr<PlaybackHandler> playback, std::shared_ptr<MeetingLibraryHandler> library,
                    CoreOutput& output, Waits waits);
    SpeakersHandler(SpeakersEnvironment environment, std::shared_ptr<const CoreMediaFileSystem> fileSystem,
                    std::shared_ptr<PlaybackHandler> playback, std::shared_ptr<MeetingLibraryHandler> library,
                    CoreOutput& output)
        : SpeakersHandler(std::move(environment), std::move(fileSystem), std::move(playback), std::move(library),
                          output, Waits()) {}
    ~SpeakersHandler() override;

    std::string domain() const override { return "speakers"; }
    std::vector<CoreMethod> methods() override;
    // Refuses new jobs, cancels the running one and waits, up to the shutdown
    // wait, for its end and for every end still being announced.
    void shutdown() override;

    // The speaker store of an absolute library root, made on first use.
    std::shared_ptr<MeetingSpeakersStore> store(std::string_view root) ORVANE_EXCLUDES(lock_);
    // A meeting's record with stray "processing" attempts retired, and the
    // active job's id when that job is for the same meeting.
    std::pair<JSValue, std::optional<std::string>> record(std::string_view root, const std::string& meetingId);
    // Starts the one job of the process; preparation runs on this thread.
    void begin(const std::string& root, std::shared_ptr<MeetingAudioStore> audio, const std::string& jobId,
               SpeakerJobRequest request, std::optional<SpeakerJobObserver> observer);
    // Called outside the lock when a job ends with an attempt.
    void setPublished(Published published);
    // The job running now, if any.
    std::shared_ptr<MeetingSpeakersJob> active() ORVANE_EXCLUDES(lock_);
    const std::shared_ptr<SpeakerRuntime>& runtime() const noexcept { return runtime_; }

private:
    // The params accepted by the method's definition, also as the wire value
    // the check made ({} for a method without one).
    using Body = std::function<JSValue(const JSONValue& wire, const JSValue& params)>;

    CoreMethod method(std::string name, std::string definition, Body body);
    // Frees the slot, publishes, tells the starter, then announces the end.
    void ended(MeetingSpeakersJob& job, const std::string& root, const std::optional<JSValue>& attempt,
               const std::optional<SpeakerJobObserver>& observer) ORVANE_EXCLUDES(lock_);
    void send(const char* method, const MeetingSpeakersJob& job, const std::optional<JSValue>* attempt);
    // Cancels (or stops) the job and waits for its end up to `wait`.
    static void awaitEnd(MeetingSpeakersJob& job, std::chrono::steady_clock::duration wait);

    const SpeakersEnvironment environment_;
    const std::shared_ptr<const CoreMediaFileSystem> fileSystem_;
    const std::shared_ptr<PlaybackHandler> playback_;
    const std::shared_ptr<MeetingLibraryHandler> library_;
    CoreOutput& output_;
    const WireSchemaValidator schemas_;
    // Under no lock, unannotated: set by the constructor and only read after.
    std::shared_ptr<SpeakerRuntime> runtime_;
    // Under no lock, unannotated: as runtime_.
    double timeoutSeconds_ = 0;
    // Under no lock, unannotated: as runtime_.
    std::string timeoutMessage_;
    const Waits waits_;
    const std::shared_ptr<CallThreads> calls_;
    Mutex lock_;
    BoundedRootCache<MeetingSpeakersStore> stores_ ORVANE_GUARDED_BY(lock_);
    std::shared_ptr<MeetingSpeakersJob> active_ ORVANE_GUARDED_BY(lock_);
    // Ended jobs whose end is still being announced.
    int announcing_ ORVANE_GUARDED_BY(lock_) = 0;
    std::condition_variable announced_;
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;
    Published published_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
