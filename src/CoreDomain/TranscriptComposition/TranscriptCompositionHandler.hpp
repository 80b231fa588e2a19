#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Analysis/MeetingAnalysisRecordsHandler.hpp"
#include "CoreDomain/Shared/BoundedRootCache.hpp"
#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Threads/SerialWorkerThread.hpp"
#include "CoreDomain/Speakers/SpeakersHandler.hpp"
#include "CoreDomain/TranscriptComposition/TranscriptComposition.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreDomain/Work/SavedAudioHandoffPorts.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// The library transcript methods of the domain "composition": reading,
// capturing, publishing, refreshing and correcting composed transcripts and
// the preparation steps of a finished recording, all of every root one at a
// time on "orvane.library.composition"; library searches each on a thread of
// their own, the newest replacing the older. Other handlers reach the same
// work in process and block until it has run on the worker. Made shared: a
// search thread shares the handler, so the handler lives until the last
// search has ended.
class TranscriptCompositionHandler final : public CoreDomainHandler,
                                           public TranscriptPublishing,
                                           public std::enable_shared_from_this<TranscriptCompositionHandler> {
public:
    static constexpr std::size_t searchStackBytes = 4 * 1'048'576;
    // Stopped readings ahead, each of an open or a close in a quick row, left
    // to end on their own; an open past them waits for the oldest.
    static constexpr std::size_t maximumStopped = 4;
    using Clock = TranscriptComposition::Clock;
    // Told the root and meeting when a read published a meeting's current
    // transcript again; called on the reading thread, must not throw.
    using Republished = std::function<void(const std::string& root, const std::string& meetingId)>;

    // Throws what the wire schema validator's construction throws.
    TranscriptCompositionHandler(std::shared_ptr<const CoreMediaFileSystem> fileSystem,
                                 std::shared_ptr<MeetingLibraryHandler> library,
                                 std::shared_ptr<TranscriptRevisionsHandler> revisions,
                                 std::shared_ptr<SpeakersHandler> speakers,
                                 std::shared_ptr<MeetingAnalysisRecordsHandler> analysis, Clock now = wallClock,
                                 TranscriptComposition::BriefPassage briefPassage = {}, Republished republished = {});

    std::string domain() const override { return "composition"; }
    std::vector<CoreMethod> methods() override;
    // Queued work still runs; the worker lives as long as the process.
    void shutdown() override {}
    // Stops the search's warm-ups and waits for them.
    ~TranscriptCompositionHandler() override;

    // The session opened the library at `root`: what a search reads of its
    // corrected meetings is read ahead, at the lowest priority, until that
    // is done, a search is accepted, or the library closes. Never throws.
    void libraryOpened(const std::string& root) noexcept;
    // The session closed it: that reading stops, and the root's search keeps
    // nothing of its files. Never throws.
    void libraryClosed(const std::string& root) noexcept;

    // Runs the body with the root's composition on the worker and waits for
    // it; its value or failure comes back here. Refused (std::logic_error) on
    // the worker itself, where it would wait for ever.
    template <typename Body>
    auto perform(const std::string& root, Body&& body) -> decltype(body(std::declval<TranscriptComposition&>()));

    Publication publishCurrentTranscript(const std::string& root, const std::string& meetingId,
                                         const std::optional<std::string>& preferredRevisionId) override;
    // True when a publication was committed.
    bool refreshCurrentTranscript(const std::string& root, const std::string& meetingId,
                                  const std::string& transcriptSha256,
                                  const std::optional<std::string>& transcriptRevisionId);
    JSObject detail(const std::string& root, const JSObject& params);
    void ensureCurrentTranscript(const std::string& root, const std::string& meetingId);

    // The composition of a root, made on first use and kept among the
    // recently used roots; one live composition per exact root text.
    std::shared_ptr<TranscriptComposition> composition(const std::string& root);

    static std::int64_t wallClock();

private:
    using Work = std::function<JSValue(const JSObject& params, TranscriptComposition& composition)>;
    CoreMethod ordered(std::string name, std::string definition, Work work);
    // A work that reads the accepted params' record; members handed on as wire
    // values are read from `params`, which keeps their order.
    template <class Request>
    using RecordWork =
        std::function<JSValue(const Request& request, const JSObject& params, TranscriptComposition& composition)>;
    template <class Request>
    CoreMethod ordered(std::string name, std::string definition, RecordWork<Request> work);
    // The params' wire form once the schema accepts them.
    JSONValue accepted(const JSValue& params, const std::string& definition) const;
    std::pair<JSObject, std::shared_ptr<TranscriptComposition>> accept(const JSValue& params,
                                                                       const std::string& definition);
    JSValue inspectAudio(const std::string& root, const std::string& meetingId) const;
    JSValue withSnapshot(const MeetingRead& read, TranscriptComposition& composition) const;
    static JSValue published(const TranscriptComposition::Published& publication);
    static TranscriptComposition::Published publishPrepared(
        TranscriptComposition& composition, const std::function<MeetingLibraryStore::Prepared()>& prepare,
        const std::optional<std::string>& publishedAt);

    const std::shared_ptr<const CoreMediaFileSystem> fileSystem_;
    const std::shared_ptr<MeetingLibraryHandler> library_;
    const std::shared_ptr<TranscriptRevisionsHandler> revisions_;
    const std::shared_ptr<SpeakersHandler> speakers_;
    const std::shared_ptr<MeetingAnalysisRecordsHandler> analysis_;
    const Clock now_;
    const TranscriptComposition::BriefPassage briefPassage_;
    const Republished republished_;
    // Under its own lock, unannotated: a SerialWorkerThread locks itself.
    SerialWorkerThread worker_{"orvane.library.composition"};
    Mutex lock_;
    BoundedRootCache<TranscriptComposition> compositions_ ORVANE_GUARDED_BY(lock_);
    // The newest search; read without a lock by every thread of a running search.
    std::atomic<std::uint64_t> search_{0};
    // A library was opened before.
    std::atomic<bool> opened_{false};
    // The reading ahead for the open library; after search_, which it reads.
    struct Warming {
        struct State {
            std::atomic<bool> stop{false};
            // Its library closed and has not opened again: it lets go at its
            // end of what it kept. Changed, and read at the end, under warmLock_.
            std::atomic<bool> closed{false};
            // The thread's body has returned.
            std::atomic<bool> done{false};
        };
        std::string root;
        std::shared_ptr<State> state;
        WorkThread thread;
    };
    void stopWarming() noexcept ORVANE_EXCLUDES(warmLock_);
    // Stops a reading taken out of warming_ without waiting for the meetings
    // it is reading: an open or a close goes on meanwhile. Joins those
    // stopped before that have ended.
    void letGo(std::optional<Warming>& warming) noexcept ORVANE_EXCLUDES(warmLock_);
    Mutex warmLock_;
    std::optional<Warming> warming_ ORVANE_GUARDED_BY(warmLock_);
    // Stopped readings that may still be ending; joined later, or by the destructor.
    std::vector<Warming> stopped_ ORVANE_GUARDED_BY(warmLock_);
    const WireSchemaValidator schemas_;
};

template <typename Body>
auto TranscriptCompositionHandler::perform(const std::string& root, Body&& body)
    -> decltype(body(std::declval<TranscriptComposition&>())) {
    using Result = decltype(body(std::declval<TranscriptComposition&>()));
    if constexpr (std::is_void_v<Result>) {
        worker_.sync([&] { body(*composition(root)); });
    } else {
        std::optional<Result> outcome;
        worker_.sync([&] { outcome.emplace(body(*composition(root))); });
        return std::move(*outcome);
    }
}

}  // namespace orvane
