#pragma once

#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Recording/LiveTranscriptOrder.hpp"
#include "CoreDomain/Threads/SerialWorkerThread.hpp"
#include "CoreDomain/Work/TranscriptWrites.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/Generated/Recording.hpp"

namespace orvane {

// The printed transcript is over the file limit even without text runs.
enum class LiveTranscriptStorageError { tooLarge };

// The live transcript of one recording: the speech companion's lines, the
// accepted segments in order, the size limits, events for the recording,
// and "transcript.json" kept up to date by whole-file writes on a serial
// thread of its own. A final segment is told to the recording only once the
// disk holds it, so that a kill at any moment keeps every line the renderer
// was shown as final: once "transcript.json" is in place, as soon as its line
// is appended to the record of final lines (LiveTranscriptLines) on a second
// serial thread, which never waits behind a whole-file write; before that, or
// once the record takes no more, when a whole-file write that holds it is in
// place (or has failed, which is told first).
class LiveTranscript : public std::enable_shared_from_this<LiveTranscript> {
public:
    using Emit = std::function<void(const JSValue&)>;
    using MakeID = std::function<std::string()>;

    static constexpr std::size_t maximumSegments = 50'000;
    static constexpr std::int64_t maximumTextUnits = 4'194'304;
    static constexpr std::size_t maximumFileBytes = 16'777'216;

    struct Artifact {
        std::optional<std::string> path;
        std::string status;
        std::int64_t segmentCount = 0;
        std::optional<std::string> message;
        // Every save had run when finish returned: nothing more writes the
        // transcript, and the record of final lines is only closed, or
        // removed once the last save holds its lines.
        bool saved = false;

        RecordingTranscriptArtifact wire() const;
        friend bool operator==(const Artifact&, const Artifact&) = default;
    };

    struct Setup {
        std::string sessionId;
        std::string providerId;
        std::string startedAt;
        std::string locale;
        // The recording folder joined with "transcript.json".
        std::string path;
        const CoreFileSystem* fileSystem = nullptr;
        MakeID makeID;
        // Called with the transcript's lock held; must not call back into it.
        Emit emit;
        TranscriptWrites* writes = nullptr;
    };

    static std::shared_ptr<LiveTranscript> make(Setup setup);
    explicit LiveTranscript(Setup setup);

    void start();
    void open();
    void receive(const std::string& line);
    void finalizing();
    Artifact finish(bool interrupted, double checkpointLimitSeconds);
    // A recording that never started: nothing more happens.
    void settle();
    // Waits, however long, until every checkpoint queued so far has run. A
    // checkpoint outlives finish when the disk is slow, and it uses the file
    // system, the writes and the listener of the setup: their owner calls
    // this before it lets them go. On the writer's own thread it returns at
    // once, as the writer cannot wait for itself.
    void awaitCheckpoints() ORVANE_EXCLUDES(pendingLock_);

    static bool hasLetterOrDigit(std::string_view text);
    // "startMs" ascending, then "source", then "id" by localeCompare.
    static bool ordered(const JSValue& a, const JSValue& b);
    // The same order over the three members taken out already.
    static bool before(double aStartMs, const std::string& aSource, const std::string& aId, double bStartMs,
                       const std::string& bSource, const std::string& bId);
    static std::string storageReason(std::exception_ptr error);

    struct Entry;
    // Where an entry stands in the order: its start time beside its slot, so
    // that placing a segment reads the entries themselves only on equal times.
    struct Place {
        double startMs = 0;
        std::uint32_t slot = 0;
    };
    struct PlaceOrder {
        const std::deque<Entry>* entries = nullptr;
        bool operator()(const Place& a, const Place& b) const;
    };
    using Order = LiveTranscriptOrder<Place, PlaceOrder>;
    struct Entry {
        double startMs = 0;
        std::string source;
        std::string id;
        JSValue segment;
        std::int64_t textUnits = 0;
        bool isFinal = false;
    };

private:
    void checkpoint() ORVANE_REQUIRES(lock_) ORVANE_EXCLUDES(pendingLock_);
    void fail(std::string message) ORVANE_REQUIRES(lock_);
    void add(JSValue segment) ORVANE_REQUIRES(lock_);
    void write() ORVANE_EXCLUDES(lock_);
    // Queues a job on the record's thread unless one waits already.
    void recordLines() ORVANE_REQUIRES(lock_) ORVANE_EXCLUDES(pendingLock_);
    // On the record's thread: creates the record, appends the lines queued
    // for it, closes it once settled and removes it once the last save holds
    // every line.
    void appendLines() ORVANE_EXCLUDES(lock_);
    // Tells the final segments waiting for the disk that it now holds.
    void announce() ORVANE_REQUIRES(lock_);
    // Counts a job of either thread until the function it gives runs.
    std::function<void()> beginJob() ORVANE_REQUIRES(lock_) ORVANE_EXCLUDES(pendingLock_);
    void reportStorage(std::exception_ptr error) ORVANE_EXCLUDES(lock_);
    void emit(const JSValue& event);
    std::optional<std::string> sourceMessage() const ORVANE_REQUIRES(lock_);
    JSValue document() const ORVANE_REQUIRES(lock_);

    const Setup setup_;

    Mutex lock_;
    // Every segment ever accepted, in the order it first came (an entry's slot
    // is its index); those removed at finish are emptied, not erased. The
    // order's walks reach it from callbacks, which say they run under lock_.
    std::deque<Entry> entries_ ORVANE_GUARDED_BY(lock_);
    Order order_ ORVANE_GUARDED_BY(lock_){PlaceOrder{&entries_}};
    // Slots by the hash of source and id, in one open-addressed table; equal
    // hashes are told apart by the entries themselves. A cell holds the slot
    // plus one, 0 when empty, `removedKey` where a key was taken out.
    struct KeyCell {
        std::size_t hash = 0;
        std::uint32_t slot = 0;
    };
    static constexpr std::uint32_t removedKey = UINT32_MAX;
    std::vector<KeyCell> keys_ ORVANE_GUARDED_BY(lock_);
    std::size_t keysTaken_ ORVANE_GUARDED_BY(lock_) = 0;  // cells not empty
    // The slot of the live entry with this source and id, if any.
    std::optional<std::uint32_t> slotOf(std::size_t hash, std::string_view source, std::string_view id) const
        ORVANE_REQUIRES(lock_);
    // For a source and id not yet there.
    void addKey(std::size_t hash, std::uint32_t slot) ORVANE_REQUIRES(lock_);
    void removeKey(std::size_t hash, std::uint32_t slot) ORVANE_REQUIRES(lock_);
    std::int64_t textUnits_ ORVANE_GUARDED_BY(lock_) = 0;
    std::set<std::string> failedSources_ ORVANE_GUARDED_BY(lock_);
    std::optional<std::string> failure_ ORVANE_GUARDED_BY(lock_);
    bool storageFailure_ ORVANE_GUARDED_BY(lock_) = false;
    bool ready_ ORVANE_GUARDED_BY(lock_) = false;
    bool stopped_ ORVANE_GUARDED_BY(lock_) = false;
    bool finishing_ ORVANE_GUARDED_BY(lock_) = false;
    bool settled_ ORVANE_GUARDED_BY(lock_) = false;
    bool opened_ ORVANE_GUARDED_BY(lock_) = false;
    std::string status_ ORVANE_GUARDED_BY(lock_) = "recording";
    bool saved_ ORVANE_GUARDED_BY(lock_) = false;
    bool omitTextRuns_ ORVANE_GUARDED_BY(lock_) = false;
    bool checkpointRequested_ ORVANE_GUARDED_BY(lock_) = false;
    // The slots of final segments not yet told, oldest first: a final entry
    // never changes again.
    std::deque<std::uint32_t> unannounced_ ORVANE_GUARDED_BY(lock_);
    // Final segments are counted as they come: a write or an append holds
    // those below the count it took.
    std::uint64_t finals_ ORVANE_GUARDED_BY(lock_) = 0;
    std::uint64_t told_ ORVANE_GUARDED_BY(lock_) = 0;
    // Held by a whole-file write in place, or by one that failed and said so.
    std::uint64_t written_ ORVANE_GUARDED_BY(lock_) = 0;
    // Held by the record, which holds every final segment from open() on.
    std::uint64_t recorded_ ORVANE_GUARDED_BY(lock_) = 0;
    // The record takes lines from open() until it fails, fills or is retired;
    // then for good.
    bool recording_ ORVANE_GUARDED_BY(lock_) = false;
    bool linesRequested_ ORVANE_GUARDED_BY(lock_) = false;
    std::string pendingLines_ ORVANE_GUARDED_BY(lock_);
    std::uint64_t pendingThrough_ ORVANE_GUARDED_BY(lock_) = 0;
    // The last save holds every final segment: the record goes.
    bool retired_ ORVANE_GUARDED_BY(lock_) = false;
    // Under no lock, unannotated: used only by jobs of the record's serial thread, one at a time.
    std::int32_t record_ = -1;
    // Under no lock, unannotated: as record_.
    std::size_t recordBytes_ = 0;
    // Under no lock, unannotated: as record_.
    bool recordTried_ = false;
    // Under no lock, unannotated: as record_.
    bool recordMade_ = false;
    // Under no lock, unannotated: as record_.
    bool recordRemoved_ = false;

    Mutex pendingLock_;
    std::condition_variable checkpointsDone_;
    int pendingCheckpoints_ ORVANE_GUARDED_BY(pendingLock_) = 0;
};

}  // namespace orvane
