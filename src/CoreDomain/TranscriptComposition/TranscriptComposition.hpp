#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "CoreDomain/Analysis/MeetingAnalysisStore.hpp"
#include "CoreDomain/Analysis/MeetingChaptersRecords.hpp"
#include "CoreDomain/Analysis/MeetingTopicsRecords.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreDomain/TranscriptComposition/MeetingSearchCache.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptEnrichmentSources.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptSnapshotStore.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The read side of one recordings folder: which transcript of a meeting a
// request means, and that transcript composed with its document and
// enrichment, projected live or loaded from the snapshot that froze it. It
// completes prepared publications and captures transcripts for brief jobs.
// Its stores serialise their own file work; what library search keeps of
// corrected meetings locks itself. Its own
// failures are MeetingLibraryError; those of `savedMeeting` are
// TranscriptEnrichmentError.
class TranscriptComposition {
public:
    using Clock = std::function<std::int64_t()>;
    using InspectAudio = std::function<JSValue(const std::string& meetingId)>;
    // The cited passage of a meeting detail, or null when the citation does
    // not resolve.
    using BriefPassage = std::function<JSValue(const JSObject& detail, const JSValue& citation)>;
    // Told the meeting's id when a read published its current transcript again.
    using Republished = std::function<void(const std::string& meetingId)>;
    struct Published {
        JSObject detail;
        bool published = false;
    };
    // The checked params of a library search.
    struct SearchRequest {
        std::string query;  // normalized, possibly empty
        std::int64_t offset = 0;
        std::int64_t limit = 20;
        std::optional<std::string> month;                           // "YYYY-MM"
        std::optional<std::unordered_set<std::string>> meetingIds;  // empty: no meeting
    };
    static constexpr std::size_t maximumSearchedMeetings = 10'000;

    // Without `briefPassage` every citation answers null. `republished` is
    // called on the reading thread and must not throw.
    TranscriptComposition(std::string root, const CoreDirectoryFileSystem& fileSystem,
                          std::shared_ptr<MeetingLibraryStore> library,
                          std::shared_ptr<TranscriptRevisionStore> revisions,
                          std::shared_ptr<MeetingSpeakersStore> speakers,
                          std::shared_ptr<MeetingAnalysisStore<MeetingChaptersRecords>> chapters,
                          std::shared_ptr<MeetingAnalysisStore<MeetingTopicsRecords>> topics, InspectAudio inspectAudio,
                          Clock now, BriefPassage briefPassage = {}, Republished republished = {});
    TranscriptComposition(const TranscriptComposition&) = delete;
    TranscriptComposition& operator=(const TranscriptComposition&) = delete;

    const std::string& root() const noexcept { return root_; }
    const TranscriptEnrichmentSources& sources() const noexcept { return sources_; }
    const TranscriptSnapshotStore& snapshots() const noexcept { return snapshots_; }
    MeetingSearchCache& searched() const noexcept { return *searched_; }

    JSObject get(const JSObject& params) const;
    JSObject capture(const JSObject& params) const;
    Published publish(const MeetingLibraryStore::Prepared& prepared,
                      const std::optional<std::string>& publishedAt) const;
    // Never fails: a snapshot that does not load, or a document that does not
    // project, marks "transcriptSnapshotUnavailable" with an empty enrichment.
    JSObject withDocument(JSObject detail, const std::optional<std::string>& snapshotId) const;
    // The meeting's current publication, `detail` as the library read it with
    // the snapshot it names. A speaker label or correction is saved before the
    // transcript that shows it is published again, and a core stopped between
    // the two would leave this publication behind its speakers for good: where
    // the speakers it shows are behind the meeting's record, it is published
    // again first, and `republished` told. When another reader's publication
    // is committed first, the read takes that one. Never fails, as withDocument.
    JSObject withCurrentDocument(JSObject detail, const std::string& snapshotId) const;
    // The saved transcript of a finished meeting, at one revision or the original.
    JSObject savedMeeting(const std::string& meetingId, const std::optional<std::string>& revisionId) const;

    static bool isLowerSHA256(const std::string& text);
    // JavaScript truthiness; absent is false.
    static bool truthy(const JSValue* value);

    // One page of the phrase's matches in the current transcripts and titles
    // of the library's meetings, newest first. Stops with "A newer search
    // replaced this request." once `cancelled` turns true.
    JSValue search(const JSObject& params, const std::function<bool()>& cancelled) const;
    static SearchRequest searchRequest(const JSObject& params);
    // Reads the meetings of the root's folders as a search reads them, and
    // keeps what a search keeps of them, so that the next search finds them
    // kept; answers nothing and never throws. It takes no listing of its own
    // unless the root holds more folders than a search reads: then the
    // meetings a search would choose, in its order. Ends at the next meeting
    // once `cancelled` turns true. Meetings without revisions are passed
    // over: a search keeps nothing of them. It stands aside while a call a
    // user waits on runs, except the one `starter` says still runs.
    void warmSearch(const std::function<bool()>& cancelled, const std::atomic<bool>* starter = nullptr) const noexcept;
    // "YYYY-MM" of the instant on the Gregorian calendar in the zone (an
    // Olson id; none: the host's zone at the time of the call); none when the
    // text is no date or the zone is unknown.
    static std::optional<std::string> meetingMonth(const std::string& iso, const std::optional<std::string>& timeZone);

private:
    JSObject read(const JSObject& params) const;
    JSObject withPublishedComposition(JSObject detail) const;
    // Whether the meeting's speaker record has labels or corrections for the
    // composed publication's speakers that it does not show.
    bool speakersBehind(const JSObject& composed) const;

    std::string root_;
    std::shared_ptr<MeetingLibraryStore> library_;
    std::shared_ptr<TranscriptRevisionStore> revisions_;
    TranscriptSnapshotStore snapshots_;
    const std::unique_ptr<MeetingSearchCache> searched_;
    Clock now_;
    BriefPassage briefPassage_;
    Republished republished_;
    TranscriptEnrichmentSources sources_;
};

}  // namespace orvane
