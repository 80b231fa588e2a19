#include <malloc.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "CoreDomain/Library/MeetingLibraryError.hpp"
#include "CoreDomain/SpeakerNaming/SpeakerNameTurns.hpp"
#include "CoreDomain/TranscriptConversation/TranscriptConversation.hpp"
#include "CoreDomain/TranscriptConversation/TranscriptSearch.hpp"
#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/TranscriptComposition/MeetingSearchCache.hpp"
#include "CoreDomain/TranscriptComposition/TranscriptComposition.hpp"
#include "CoreDomain/Threads/CoreForeground.hpp"
#include "CoreDomain/Threads/CoreParallelism.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

constexpr const char* pageMessage = "Choose a valid search page and calendar month.";
constexpr const char* replacedMessage = "A newer search replaced this request.";

struct Replaced {};

// As much as the thread the handler starts for the search has.
constexpr std::size_t searchThreadStackBytes = 4 * 1'048'576;

[[noreturn]] void refusePage() { throw MeetingLibraryError(pageMessage); }

// Absent or null: the default; a whole number up to 2^53 - 1 in magnitude.
std::int64_t integerOr(const JSValue* value, std::int64_t fallback) {
    const JSValue* present = JSValue::presentOf(value);
    if (!present) return fallback;
    const std::optional<double> number = present->number();
    if (!number || std::trunc(*number) != *number || std::fabs(*number) > 9007199254740991.0) refusePage();
    return static_cast<std::int64_t>(*number);
}

bool isMonth(const JSValue& value) {
    const std::string* text = value.string();
    if (!text || text->size() != 7 || (*text)[4] != '-') return false;
    for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u}) {
        if ((*text)[i] < '0' || (*text)[i] > '9') return false;
    }
    const int month = ((*text)[5] - '0') * 10 + ((*text)[6] - '0');
    return month >= 1 && month <= 12;
}

// Whether the meeting has the speaker suggestions its conversation needs:
// without them it has none, whatever else its speaker data holds.
bool mayHaveConversation(const JSObject& document) {
    const JSValue* enrichment = document.get("transcriptEnrichment");
    const JSValue* speakers = enrichment ? (*enrichment)["speakers"] : nullptr;
    return TranscriptComposition::truthy(speakers ? (*speakers)["suggestion"] : nullptr);
}

// The turns of the meeting's conversation, or none when its speaker data is
// missing, stale or malformed.
std::optional<std::vector<ConversationTurnRef>> conversationOf(const JSObject& document, const std::string& meetingId,
                                                               const std::vector<SpeakerSegment>& segments) {
    try {
        const JSValue* enrichment = document.get("transcriptEnrichment");
        const JSValue* speakers = enrichment ? (*enrichment)["speakers"] : nullptr;
        const JSValue* suggestion = speakers ? (*speakers)["suggestion"] : nullptr;
        if (!TranscriptComposition::truthy(suggestion)) return std::nullopt;
        const JSValue* revision = document.get("transcriptRevisionId");
        const JSValue* sha = document.get("transcriptSha256");
        const std::optional<std::string_view> revisionId =
            revision && revision->string() ? std::optional<std::string_view>(*revision->string()) : std::nullopt;
        const std::optional<std::string_view> digest =
            sha && sha->string() ? std::optional<std::string_view>(*sha->string()) : std::nullopt;
        if (!MeetingSpeakerAttribution::stateMatches(speakers, meetingId, revisionId, digest)) return std::nullopt;
        std::vector<SpeakerAnnotation> annotations;
        if (const JSValue* list = (*speakers)["annotations"]; list && list->array()) {
            for (const JSValue& annotation : *list->array())
                annotations.push_back(SpeakerAnnotation::parse(annotation));
        }
        const auto index = MeetingSpeakerAttribution::index(segments, annotations);
        std::vector<JSValue> results;
        if (const JSValue* list = (*suggestion)["results"]; list && list->array()) results = *list->array();
        const auto intervals = SpeakerNameSuggestions::acousticIntervals(results);
        const auto parts = TranscriptConversation::parts(segments, &index, nullptr);
        return TranscriptConversation::assemble(parts, intervals).turns;
    } catch (...) {
        return std::nullopt;
    }
}

// What one meeting adds to a search, made on any thread; merged in order.
struct SearchedMeeting {
    bool skipped = false;
    // Its revision files were read and parsed: nothing was kept of it.
    bool parsedRevisions = false;
    bool unavailable = false;
    bool incomplete = false;
    std::vector<TranscriptSearch::Range> titleRanges;
    JSObject base;  // the row without "match" and "titleHighlights"
    std::int64_t total = 0;
    // For the page's snippets; empty unless the meeting has matches and the
    // page was not yet full when it was searched.
    std::vector<SpeakerSegment> segments;
    std::optional<std::vector<ConversationTurnRef>> conversation;
    // Ends the whole search when this meeting's turn to be merged comes.
    std::exception_ptr failure;
};

// Meetings searched on a few threads ahead of the one being merged, so that
// only a bounded number of outcomes is held at once: a few meetings per
// thread while the page still takes rows (their outcomes may keep a whole
// transcript), runs of meetings per claim once it is full (they keep only
// their counts). The merging thread searches a meeting itself when no thread
// has taken it yet, and while it waits for one that a thread has taken, it
// takes the next meetings the window allows as the threads do.
class MeetingSearchPipeline {
public:
    using Work = std::function<SearchedMeeting(std::size_t at, bool keep)>;

    MeetingSearchPipeline(std::size_t count, std::size_t threads)
        : count_(count), threads_(std::max<std::size_t>(threads, 1)), slots_(count) {}
    MeetingSearchPipeline(const MeetingSearchPipeline&) = delete;
    MeetingSearchPipeline& operator=(const MeetingSearchPipeline&) = delete;
    ~MeetingSearchPipeline() {
        {
            MutexLock hold(lock_);
            stopped_ = true;
        }
        room_.notify_all();
        for (WorkThread& thread : workers_) {
            if (thread.joinable()) thread.join();
        }
    }

    // One more searching thread; throws std::system_error when none can be made.
    void start(Work work) {
        workers_.push_back(WorkThread::start("orvane.library.search", searchThreadStackBytes,
                                             [this, work = std::move(work)] { loop(work); }));
    }

    // The outcome of meeting `at`, taken in order.
    SearchedMeeting take(std::size_t at, const Work& work) {
        MutexLock hold(lock_);
        SearchedMeeting outcome;
        if (next_ == at) {
            ++next_;
            const bool keep = !full_;
            hold.unlock();
            outcome = run(work, at, keep);
            hold.lock();
        } else {
            while (!slots_[at]) {
                if (!stopped_ && next_ < count_ && next_ < merged_ + window()) {
                    const Claim ahead = claim();
                    hold.unlock();
                    const std::exception_ptr failure = search(work, ahead, done_);
                    hold.lock();
                    file(ahead, done_, failure);
                    continue;
                }
                ++mergerWaiting_;
                hold.wait(ready_);
                --mergerWaiting_;
            }
            outcome = std::move(*slots_[at]);
            slots_[at].reset();
        }
        merged_ = at + 1;
        const bool wake = workersWaiting_ > 0 && next_ < merged_ + window() / 2;
        hold.unlock();
        if (wake) room_.notify_all();
        return outcome;
    }

    // Meetings searched from now on keep nothing for the page.
    void pageFull() {
        MutexLock hold(lock_);
        full_ = true;
    }

private:
    static constexpr std::size_t run_ = 16;  // meetings per claim once the page is full

    std::size_t window() const ORVANE_REQUIRES(lock_) { return full_ ? threads_ * run_ * 4 : threads_ * 2; }
    // A searching thread may take the next meetings, or has to end.
    bool claimable() const ORVANE_REQUIRES(lock_) { return stopped_ || next_ >= count_ || next_ < merged_ + window(); }

    static SearchedMeeting run(const Work& work, std::size_t at, bool keep) {
        try {
            return work(at, keep);
        } catch (...) {
            SearchedMeeting failed;
            failed.failure = std::current_exception();
            return failed;
        }
    }

    // Meetings [from, to) taken by one thread.
    struct Claim {
        std::size_t from = 0;
        std::size_t to = 0;
        bool keep = false;
    };
    Claim claim() ORVANE_REQUIRES(lock_) {
        // Runs shorten toward the end, so that the threads, the merging one
        // among them, run out of meetings together.
        const std::size_t length =
            full_ ? std::clamp<std::size_t>((count_ - next_) / (2 * (threads_ + 1)), 1, run_) : 1;
        const Claim taken{next_, std::min(count_, next_ + length), !full_};
        next_ = taken.to;
        return taken;
    }
    // Searches the claimed meetings into `done`, without the lock; what
    // escaped before all were searched.
    static std::exception_ptr search(const Work& work, const Claim& claimed, std::vector<SearchedMeeting>& done) {
        done.clear();
        try {
            for (std::size_t at = claimed.from; at < claimed.to; ++at) done.push_back(run(work, at, claimed.keep));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    // Every meeting taken is answered, or the merging thread would wait for ever.
    void file(const Claim& claimed, std::vector<SearchedMeeting>& done, const std::exception_ptr& failure)
        ORVANE_REQUIRES(lock_) {
        for (std::size_t at = claimed.from; at < claimed.to; ++at) {
            if (at - claimed.from < done.size()) {
                slots_[at] = std::move(done[at - claimed.from]);
            } else {
                slots_[at].emplace().failure = failure;
            }
        }
    }

    void loop(const Work& work) {
        std::vector<SearchedMeeting> done;
        done.reserve(run_);
        while (true) {
            Claim taken;
            {
                MutexLock hold(lock_);
                if (!claimable()) {
                    ++workersWaiting_;
                    while (!claimable()) hold.wait(room_);
                    --workersWaiting_;
                }
                if (stopped_ || next_ >= count_) return;
                taken = claim();
            }
            const std::exception_ptr failure = search(work, taken, done);
            bool wake = false;
            {
                MutexLock hold(lock_);
                file(taken, done, failure);
                wake = mergerWaiting_ > 0;
            }
            if (wake) ready_.notify_all();
        }
    }

    const std::size_t count_;
    const std::size_t threads_;
    Mutex lock_;
    std::condition_variable ready_;  // outcomes were filled in
    std::condition_variable room_;   // meetings were merged, or the search stops
    std::vector<std::optional<SearchedMeeting>> slots_ ORVANE_GUARDED_BY(lock_);
    std::size_t next_ ORVANE_GUARDED_BY(lock_) = 0;    // the first meeting no thread has taken
    std::size_t merged_ ORVANE_GUARDED_BY(lock_) = 0;  // the meetings taken by the merging thread
    std::size_t workersWaiting_ ORVANE_GUARDED_BY(lock_) = 0;
    std::size_t mergerWaiting_ ORVANE_GUARDED_BY(lock_) = 0;
    bool full_ ORVANE_GUARDED_BY(lock_) = false;
    bool stopped_ ORVANE_GUARDED_BY(lock_) = false;
    // Under no lock, unannotated: only the merging thread touches it, for the meetings it takes ahead.
    std::vector<SearchedMeeting> done_;
    // Under no lock, unannotated: only the owner adds to it, through start(), and joins them when it stops.
    std::vector<WorkThread> workers_;
};

// Parsing the revision files of many meetings side by side leaves freed
// memory in every arena, which the allocator keeps below its trim bar (the
// core's is 64 MiB an arena): once such a search ends, the free pages of
// all arenas go back to the system.
struct FreedHeapReturn {
    bool armed = false;
    FreedHeapReturn() = default;
    FreedHeapReturn(const FreedHeapReturn&) = delete;
    FreedHeapReturn& operator=(const FreedHeapReturn&) = delete;
    ~FreedHeapReturn() {
        if (armed) ::malloc_trim(0);
    }
};

// The listed meetings the request names, in the listing's order; those past
// the most a search reads are counted as skipped.
std::vector<const JSValue*> chosenMeetings(const MeetingLibraryStore::Listing& listing,
                                           const TranscriptComposition::SearchRequest& request, std::int64_t& skipped) {
    static const std::string empty;
    std::vector<const JSValue*> chosen;
    for (const JSValue& entry : listing.entries) {
        const std::string& id = entry.stringMemberCopy("id").value_or(empty);
        if (request.meetingIds && !request.meetingIds->count(id)) continue;
        if (chosen.size() >= TranscriptComposition::maximumSearchedMeetings) {
            ++skipped;
            continue;
        }
        if (request.month) {
            const JSValue* started = entry["startedAt"];
            const std::optional<std::string> month =
                started && started->string() ? TranscriptComposition::meetingMonth(*started->string(), std::nullopt)
                                             : std::nullopt;
            if (month != request.month) continue;
        }
        chosen.push_back(&entry);
    }
    return chosen;
}

// The saved transcript read in place: its segments move over.
void moveSavedSegments(std::vector<SavedTranscriptSummary::Segment>& saved, std::vector<SpeakerSegment>& segments) {
    segments.reserve(saved.size());
    for (SavedTranscriptSummary::Segment& from : saved) {
        SpeakerSegment& segment = segments.emplace_back();
        segment.id = std::move(from.id);
        segment.source = std::move(from.source);
        segment.startMs = from.startMs;
        segment.endMs = from.endMs;
        segment.text = std::move(from.text);
        segment.isFinal = from.isFinal;
        segment.timingSource = std::move(from.timingSource);
    }
}

// The row of a meeting searched while the page takes rows, without "match"
// and "titleHighlights", in the wire record's key order.
JSObject rowBase(const JSObject& document) {
    JSObject base;
    base.set("entry", JSValue(MeetingLibraryStore::listEntry(document)));
    for (const char* key : {"transcriptRevisionId", "transcriptSha256"}) {
        if (TranscriptComposition::truthy(document.get(key))) base.set(key, *document.get(key));
    }
    return base;
}

// The total of the segments as a saved transcript's are counted, and the
// segments themselves when the page may show them.
void searchScanned(SavedTranscriptSummary& summary, SavedTranscriptSummary::Kept kept, const std::string& query,
                   bool keep, SearchedMeeting& outcome) {
    if (kept == SavedTranscriptSummary::Kept::views) {
        std::vector<TranscriptSearch::PlainSegment> plain;
        plain.reserve(summary.views.size());
        for (const SavedTranscriptSummary::SegmentView& view : summary.views) {
            plain.push_back({view.id, view.source(), view.startMs, view.endMs, view.text, view.isFinal});
        }
        if (const auto total = TranscriptSearch::dialogueTotal(plain, query)) {
            outcome.total = *total;
            if (!keep || *total == 0) return;
        }
        summary.segments.reserve(summary.views.size());
        for (const SavedTranscriptSummary::SegmentView& view : summary.views)
            summary.segments.push_back(view.segment());
        summary.views.clear();
        moveSavedSegments(summary.segments, outcome.segments);
        if (outcome.total == 0) outcome.total = TranscriptSearch::search(outcome.segments, query, 0, 0, nullptr).total;
        return;
    }
    moveSavedSegments(summary.segments, outcome.segments);
    outcome.total = TranscriptSearch::search(outcome.segments, query, 0, 0, nullptr).total;
}

// Views of checked segments, whose members sit in the normalized order.
std::vector<TranscriptSearch::PlainSegment> plainSegments(const JSValue::Array& segments) {
    std::vector<TranscriptSearch::PlainSegment> plain;
    plain.reserve(segments.size());
    for (const JSValue& segment : segments) {
        const JSObject& members = *segment.object();
        plain.push_back({*members.get("id", 0)->string(), *members.get("source", 1)->string(),
                         *members.get("startMs", 2)->number(), *members.get("endMs", 3)->number(),
                         *members.get("text", 4)->string(), *members.get("isFinal", 5)->boolean()});
    }
    return plain;
}

// Whether the snapshot may give the meeting a speaker suggestion, the one
// member of its enrichment that a search reads: its stored enrichment's,
// which its load keeps, or leaves out with the rest when it fails. A
// snapshot that cannot be read or followed here is left to its load.
bool snapshotMayConverse(MeetingSearchCache& cache, std::int32_t rootFolder, const std::string& meetingId,
                         const std::string& snapshotId) {
    // The enrichment is written after the document, which is most of the
    // file: it is looked for from the end first.
    constexpr std::int64_t tailBytes = 16 * 1024;
    const std::string relative = meetingId + "/transcript-snapshots/" + snapshotId + ".json";
    std::optional<MeetingSearchCache::Tail> read =
        cache.readTailBelow(rootFolder, relative, TranscriptSnapshotStore::maximumBytes, tailBytes);
    if (!read) return true;
    const auto textOf = [](const std::vector<std::uint8_t>& bytes) {
        return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    MeetingSearchCache::Member found = MeetingSearchCache::lastMember(textOf(read->bytes), "enrichment");
    if (!found.followed) {
        if (!read->whole) {
            std::optional<std::vector<std::uint8_t>> bytes =
                cache.readBelow(rootFolder, relative, TranscriptSnapshotStore::maximumBytes);
            if (!bytes) return true;
            read->bytes = std::move(*bytes);
        }
        found = MeetingSearchCache::member(textOf(read->bytes), "enrichment");
        if (!found.followed) return true;
    }
    for (const char* key : {"speakers", "suggestion"}) {
        if (!found.text) return false;
        found = MeetingSearchCache::member(*found.text, key);
        if (!found.followed) return true;
    }
    if (!found.text) return false;
    const std::string_view text = *found.text;
    return text != "null" && text != "false" && text != "\"\"";
}

// The meeting as a search kept it, while every file it was read from looks
// the same: only the file of its current transcript is read, and scanned
// only when its bytes may hold the query. None when the full read must
// decide.
std::optional<SearchedMeeting> searchKept(MeetingSearchCache& cache, MeetingLibraryStore& library,
                                          std::int32_t rootFolder, const std::string& query, const JSValue& listed,
                                          const std::string& meetingId, bool keep) {
    const std::shared_ptr<const MeetingSearchCache::Packed> kept = cache.find(meetingId);
    if (!kept) return std::nullopt;
    if (!cache.unchanged(rootFolder, meetingId, *kept) ||
        library.failureMarkUnsaved(meetingId) != kept->failureMarkUnsaved()) {
        cache.forget(meetingId);
        return std::nullopt;
    }
    if (!kept->startedAs(listed["startedAt"])) return std::nullopt;
    SearchedMeeting outcome;
    outcome.unavailable = kept->unavailable();
    outcome.incomplete = kept->incomplete();
    outcome.titleRanges = TranscriptSearch::ranges(kept->title(), query);
    if (kept->transcript()) {
        const std::optional<std::vector<std::uint8_t>> bytes =
            cache.readUnchanged(rootFolder, kept->look(meetingId, *kept->transcript()));
        if (!bytes) {
            cache.forget(meetingId);
            return std::nullopt;
        }
        const std::string_view decoded =
            JSValue::decodedBytes(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (TranscriptSearch::mayHold(decoded, query)) {
            cache.countScan();
            const std::optional<std::string_view> text =
                kept->transcriptMember() ? MeetingSearchCache::memberText(decoded, "transcript") : decoded;
            if (!text) return std::nullopt;
            const SavedTranscriptSummary::Kept how = text->find('\\') == std::string_view::npos
                                                         ? SavedTranscriptSummary::Kept::views
                                                         : SavedTranscriptSummary::Kept::segments;
            std::optional<SavedTranscriptSummary> summary = SavedTranscriptSummary::scan(*text, how);
            if (!summary) return std::nullopt;
            searchScanned(*summary, how, query, keep, outcome);
        }
    }
    if (outcome.total == 0 || !keep) outcome.segments = {};
    // Only a meeting that matched can give the page a row.
    if (keep && (outcome.total > 0 || !outcome.titleRanges.empty())) outcome.base = kept->base();
    return outcome;
}

// What the reading ahead took of a meeting folder before reading it, as a
// search takes it first: the clock, then the looks. A meeting it found by
// its folder's name has no listing's entry to hold its start against.
struct LookedAhead {
    double clockMs = 0;
    std::vector<MeetingSearchCache::Look> looks;
    bool listed = false;
};

// One meeting read and searched to its total; what its rows need later is
// kept only while the page may still take them.
SearchedMeeting searchMeeting(const TranscriptComposition& composition, MeetingLibraryStore& library,
                              const MeetingLibraryStore::SearchRoot& root, const std::string& query,
                              const std::function<bool()>& cancelled, const JSValue& entry, bool keep,
                              LookedAhead* ahead = nullptr) {
    static const std::string empty;
    auto check = [&] {
        if (cancelled()) throw Replaced{};
    };
    SearchedMeeting outcome;
    check();
    const std::string meetingId = entry.stringMemberCopy("id").value_or(empty);
    MeetingSearchCache& cache = composition.searched();
    if (!ahead) {
        if (std::optional<SearchedMeeting> kept =
                searchKept(cache, library, root.folder(), query, entry, meetingId, keep)) {
            return std::move(*kept);
        }
    }
    // Taken before any file is read: a file whose looks settled by then gets
    // other looks from any later change.
    const double clockMs = ahead ? ahead->clockMs : CoreFileMetadata::realTimeMs();
    const std::optional<std::vector<MeetingSearchCache::Look>> before =
        ahead ? std::optional(std::move(ahead->looks)) : cache.looks(root.folder(), composition.root(), meetingId);
    const bool failureMarkUnsaved = before && library.failureMarkUnsaved(meetingId);
    outcome.parsedRevisions = before.has_value();
    MeetingLibraryStore::SearchRead read;
    try {
        // A meeting searched once the page is full shows no row, so
        // its digest is needed only where it decides the document.
        // A saved transcript that cannot hold the query gives no
        // passages to search: its texts are not even taken out.
        // One that shows no row needs only its total, which views of
        // its segments give.
        read = library.readForSearch(root, meetingId, keep, [&](std::string_view bytes) {
            if (!TranscriptSearch::mayHold(bytes, query)) return SavedTranscriptSummary::Kept::none;
            return keep ? SavedTranscriptSummary::Kept::segments : SavedTranscriptSummary::Kept::views;
        });
    } catch (...) {
        outcome.skipped = true;
        return outcome;
    }
    const JSValue* readStart = read.read.detail.get("startedAt");
    const JSValue* listedStart = entry["startedAt"];
    if ((!ahead || ahead->listed) &&
        ((readStart == nullptr) != (listedStart == nullptr) || (readStart && !(*readStart == *listedStart)))) {
        outcome.skipped = true;
        return outcome;
    }
    const std::optional<JSValue> startedAt = readStart ? std::optional<JSValue>(*readStart) : std::nullopt;
    check();
    const bool available = read.revisionsListed && read.unreadableRevisions == 0 &&
                           !TranscriptComposition::truthy(read.read.detail.get("currentTranscriptUnavailable"));
    // A snapshot's document may bring a transcript of its own.
    const bool savedDocument = available && !read.read.transcriptSnapshotId;
    const std::optional<std::string> snapshotId = read.read.transcriptSnapshotId;
    JSObject document;
    // The document is the read's detail as it came, transcript and all.
    bool documentAsRead = false;
    if (available) {
        // Of what a snapshot adds, a search reads only the speaker suggestion
        // of its enrichment, which a failed load leaves out too: a snapshot
        // that cannot hold one need not be proven.
        if (snapshotId && snapshotMayConverse(cache, root.folder(), meetingId, *snapshotId)) {
            document = composition.withCurrentDocument(std::move(read.read.detail), *snapshotId);
        } else {
            document = std::move(read.read.detail);
            documentAsRead = true;
        }
    } else {
        document = MeetingLibraryStore::listEntry(read.read.detail);
        document.set("transcriptStatus", JSValue("unavailable"));
        document.set("segmentCount", JSValue(0));
        document.set("transcript", JSValue(nullptr));
    }
    check();
    const std::string& status = document.stringMemberCopy("transcriptStatus").value_or(empty);
    outcome.unavailable = status == "unavailable";
    outcome.incomplete = status == "incomplete";
    outcome.titleRanges = TranscriptSearch::ranges(document.stringMemberCopy("title").value_or(empty), query);
    JSValue* transcript = document.get("transcript");
    bool counted = false;
    if (savedDocument && read.savedViews) {
        std::vector<TranscriptSearch::PlainSegment> plain;
        plain.reserve(read.savedViews->size());
        for (const SavedTranscriptSummary::SegmentView& view : *read.savedViews) {
            plain.push_back({view.id, view.source(), view.startMs, view.endMs, view.text, view.isFinal});
        }
        if (!mayHaveConversation(document)) {
            if (const auto total = TranscriptSearch::dialogueTotal(plain, query)) {
                outcome.total = *total;
                counted = true;
            }
        }
        if (!counted) {
            // Left to the full search: the segments made from the views.
            read.savedSegments.emplace();
            read.savedSegments->reserve(plain.size());
            for (const SavedTranscriptSummary::SegmentView& view : *read.savedViews) {
                read.savedSegments->push_back(view.segment());
            }
        }
    }
    // Where the transcript searched here is on disk: the saved transcript
    // read in place, or the document's, from its revision or the saved file.
    const bool savedBytes = savedDocument && (read.savedViews || read.savedSegments);
    const bool documentTranscript = !savedBytes && transcript && transcript->object();
    const std::string* currentRevision = document.stringMember("transcriptRevisionId");
    const bool fromRevision = documentTranscript && currentRevision && !currentRevision->empty();
    // A counted transcript's detail holds no value ("transcript" is null).
    const bool inPlace = !counted && savedDocument && read.savedSegments;
    if (inPlace) {
        // The saved transcript read in place: no value to take the
        // segments from, and nothing below reads one ("json" stays null).
        moveSavedSegments(*read.savedSegments, outcome.segments);
    } else if (transcript && transcript->object()) {
        // The saved transcript's segments were checked when it was read, and
        // so were the current revision's.
        const bool checked = documentAsRead && (read.savedTranscript || read.revisionTranscript);
        // Those of a meeting that shows no row and has no conversation give
        // their total alone, read in place.
        if (checked && !keep && !mayHaveConversation(document)) {
            const JSValue* list = std::as_const(*transcript->object()).get("segments");
            if (const JSValue::Array* segments = JSValue::arrayOf(list)) {
                if (const auto total = TranscriptSearch::dialogueTotal(plainSegments(*segments), query)) {
                    outcome.total = *total;
                    counted = true;
                }
            }
        }
        // Otherwise the segments move out: nothing below reads the
        // document's transcript.
        JSValue* list = counted ? nullptr : transcript->object()->get("segments");
        if (list && list->array()) {
            outcome.segments.reserve(list->array()->size());
            for (JSValue& segment : *list->array()) {
                outcome.segments.push_back(checked ? SpeakerSegment::checkedWithoutUnits(std::move(segment))
                                                   : SpeakerSegment::parseWithoutUnits(std::move(segment)));
            }
        }
    }
    if (!counted && (inPlace || (transcript && transcript->object()))) {
        // Only a conversation reads the segments' UTF-16 units; dialogue
        // blocks are made from their texts.
        if (mayHaveConversation(document)) {
            for (SpeakerSegment& segment : outcome.segments) segment.units = JSText::units(segment.text);
            outcome.conversation = conversationOf(document, meetingId, outcome.segments);
        }
        // The total alone: snippets are made only for the page.
        outcome.total = TranscriptSearch::search(outcome.segments, query, 0, 0,
                                                 outcome.conversation ? &*outcome.conversation : nullptr)
                            .total;
    }
    if (outcome.total == 0 || !keep) {
        outcome.segments = {};
        outcome.conversation.reset();
    }
    // A conversation needs the document's speaker data: such a meeting is
    // read whole each time.
    if (before && !mayHaveConversation(document) &&
        (fromRevision || !TranscriptComposition::truthy(document.get("transcriptRevisionId")))) {
        const std::optional<std::vector<MeetingSearchCache::Look>> after = cache.looksAgain(root.folder(), *before);
        if (after && MeetingSearchCache::same(*before, *after) && MeetingSearchCache::settled(*after, clockMs) &&
            library.failureMarkUnsaved(meetingId) == failureMarkUnsaved) {
            MeetingSearchCache::Entry made;
            made.failureMarkUnsaved = failureMarkUnsaved;
            made.startedAt = startedAt;
            made.title = document.stringMemberCopy("title").value_or(empty);
            made.unavailable = outcome.unavailable;
            made.incomplete = outcome.incomplete;
            made.base = rowBase(document);
            // Only the snapshot this read loaded counts among the snapshot files.
            const std::string snapshotFolder = meetingId + "/transcript-snapshots";
            const std::string snapshot = snapshotFolder + "/" + snapshotId.value_or(std::string()) + ".json";
            const std::string transcriptFile = fromRevision
                                                   ? meetingId + "/transcript-revisions/" + *currentRevision + ".json"
                                                   : meetingId + "/transcript.json";
            for (const MeetingSearchCache::Look& look : *after) {
                if (look.relative.starts_with(snapshotFolder) && (!snapshotId || look.relative != snapshot)) continue;
                if ((savedBytes || documentTranscript) && look.relative == transcriptFile) {
                    made.transcript = made.looks.size();
                }
                made.looks.push_back(look);
            }
            made.transcriptMember = fromRevision;
            // A transcript whose file was not among the looks is left to the full read.
            if (made.transcript || !(savedBytes || documentTranscript)) cache.keep(meetingId, made);
        }
    }
    // Rows are made only from meetings searched while the page takes them.
    if (!keep) return outcome;
    outcome.base = rowBase(document);
    return outcome;
}

// The page's counts and rows, with the meetings merged in the listing's
// order, as if searched one after another.
struct SearchTally {
    const TranscriptComposition::SearchRequest& request;
    std::int64_t skipped = 0;
    std::int64_t total = 0;
    std::int64_t unavailable = 0;
    std::int64_t incomplete = 0;
    JSValue::Array rows;

    void merge(SearchedMeeting& outcome) {
        if (outcome.skipped) {
            ++skipped;
            return;
        }
        if (outcome.unavailable) ++unavailable;
        if (outcome.incomplete) ++incomplete;
        const std::int64_t remaining = request.limit - static_cast<std::int64_t>(rows.size());
        const std::int64_t localOffset = std::max<std::int64_t>(0, request.offset - total);
        TranscriptSearch::Page page;
        page.total = outcome.total;
        if (outcome.total > localOffset && remaining > 0) {
            page = TranscriptSearch::search(outcome.segments, request.query, localOffset, remaining,
                                            outcome.conversation ? &*outcome.conversation : nullptr);
        }
        JSValue::Array highlights;
        for (const TranscriptSearch::Range& range : outcome.titleRanges) {
            highlights.push_back(JSObject{{"start", JSValue(range.start)}, {"end", JSValue(range.end)}});
        }
        for (JSValue& match : page.matches) {
            JSObject row = outcome.base;
            row.set("match", std::move(match));
            row.set("titleHighlights", JSValue(highlights));
            rows.emplace_back(std::move(row));
        }
        if (page.total >= 1) {
            total += page.total;
        } else if (!outcome.titleRanges.empty()) {
            if (total >= request.offset && remaining >= 1) {
                JSObject row = std::move(outcome.base);
                row.set("titleHighlights", JSValue(std::move(highlights)));
                rows.emplace_back(std::move(row));
            }
            total += 1;
        }
    }

    bool pageFull() const { return static_cast<std::int64_t>(rows.size()) >= request.limit; }
};

}  // namespace

TranscriptComposition::SearchRequest TranscriptComposition::searchRequest(const JSObject& params) {
    SearchRequest request;
    try {
        request.query = TranscriptSearch::normalize(params.get("query"));
    } catch (...) {
        throw MeetingLibraryError("Search must contain at most 200 characters of plain text.");
    }
    request.offset = integerOr(params.get("offset"), 0);
    request.limit = integerOr(params.get("limit"), 20);
    if (request.offset < 0 || request.limit < 1 || request.limit > TranscriptSearch::largestPage) refusePage();
    if (const JSValue* month = params.get("month")) {
        if (!isMonth(*month)) refusePage();
        request.month = *month->string();
    }
    if (const JSValue* ids = params.get("meetingIds")) {
        const JSValue::Array* list = ids->array();
        if (!list || list->size() > 5'000) refusePage();
        request.meetingIds.emplace();
        for (const JSValue& id : *list) {
            const std::string* text = id.string();
            if (!text || text->empty() || JSText::length(*text) > 1'000) refusePage();
            request.meetingIds->insert(*text);
        }
    }
    return request;
}

std::optional<std::string> TranscriptComposition::meetingMonth(const std::string& iso,
                                                               const std::optional<std::string>& timeZone) {
    const std::optional<std::int64_t> ms = JSText::epochMs(iso);
    if (!ms) return std::nullopt;
    icu::TimeZone* zone = timeZone ? icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(*timeZone))
                                   : icu::TimeZone::detectHostTimeZone();
    if (!zone) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // Adopts the zone, also when it fails.
    icu::GregorianCalendar calendar(zone, status);
    calendar.setTime(static_cast<UDate>(*ms), status);
    const std::int32_t year = calendar.get(UCAL_EXTENDED_YEAR, status);
    const std::int32_t month = calendar.get(UCAL_MONTH, status) + 1;
    if (U_FAILURE(status)) return std::nullopt;
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%d-%02d", static_cast<int>(year), static_cast<int>(month));
    return std::string(buffer);
}

void TranscriptComposition::warmSearch(const std::function<bool()>& cancelled,
                                       const std::atomic<bool>* starter) const noexcept {
    // Any phrase will do: what a search keeps of a meeting does not depend on it.
    static const std::string phrase = "orvane";
    try {
        // Begins once the calls a user waits on are done, all but the open
        // that started it.
        if (!CoreForeground::waitIdle(cancelled, starter)) return;
        MeetingSearchCache& cache = searched();
        // The meeting folders are read as the root names them, with no
        // listing of their own to wait for. Only a library larger than a
        // search reads is listed first, for the meetings a search would
        // choose.
        std::vector<JSValue> named;
        std::optional<MeetingLibraryStore::Listing> listing;
        std::vector<const JSValue*> chosen;
        if (std::optional<std::vector<std::string>> names = cache.meetingFolders(root_);
            names && names->size() <= maximumSearchedMeetings) {
            std::sort(names->begin(), names->end(), std::greater<>());
            named.reserve(names->size());
            for (std::string& name : *names) {
                if (JSText::isUUID(name)) named.emplace_back(JSObject{{"id", JSValue(std::move(name))}});
            }
            for (const JSValue& entry : named) chosen.push_back(&entry);
        } else {
            listing = library_->list(cancelled);
            if (cancelled()) return;
            TranscriptComposition::SearchRequest request;
            request.query = phrase;
            std::int64_t skipped = 0;
            chosen = chosenMeetings(*listing, request, skipped);
        }
        const bool listed = listing.has_value();
        const MeetingLibraryStore::SearchRoot root = library_->openSearchRoot();
        std::atomic<std::size_t> next{0};
        std::atomic<bool> parsed{false};
        const auto walk = [&]() noexcept {
            static const std::string empty;
            // Stands aside while a call a user waits on runs.
            while (CoreForeground::waitIdle(cancelled, starter)) {
                const std::size_t at = next.fetch_add(1, std::memory_order_relaxed);
                if (at >= chosen.size()) return;
                try {
                    const std::string meetingId = chosen[at]->stringMemberCopy("id").value_or(empty);
                    if (cache.find(meetingId)) continue;
                    // The looks are taken once, and handed on to the read.
                    LookedAhead ahead;
                    ahead.clockMs = CoreFileMetadata::realTimeMs();
                    std::optional<std::vector<MeetingSearchCache::Look>> looks =
                        cache.looks(root.folder(), root_, meetingId);
                    if (!looks) continue;
                    ahead.looks = std::move(*looks);
                    ahead.listed = listed;
                    parsed.store(true, std::memory_order_relaxed);
                    // What the read keeps of the revision files serves only a
                    // later read of them, and the search reads them no more:
                    // of a large library it would be most of the memory the
                    // reading ahead leaves, searched or not.
                    TranscriptRevisionStore& revisions = library_->revisions();
                    const bool keptBefore = revisions.keeps(meetingId);
                    searchMeeting(*this, *library_, root, phrase, cancelled, *chosen[at], false, &ahead);
                    if (!keptBefore) revisions.forget(meetingId);
                } catch (...) {
                    // A meeting that fails here fails the search's own read as well.
                }
            }
        };
        FreedHeapReturn heapReturn;
        // One core is left to the calls a user waits on meanwhile.
        const std::size_t threads = std::min({chosen.size(), CoreParallelism::allocatingThreads(),
                                              std::max<std::size_t>(CoreParallelism::cores(), 2) - 1});
        std::vector<WorkThread> helpers;
        helpers.reserve(threads);
        for (std::size_t started = 1; started < threads; ++started) {
            try {
                helpers.push_back(WorkThread::start("orvane.library.search.warm", searchThreadStackBytes, walk));
            } catch (...) {
                break;
            }
        }
        walk();
        for (WorkThread& helper : helpers) helper.join();
        // A search that stopped the reading gives the heap back itself once
        // it ends: trimming now would only hold up its allocations.
        heapReturn.armed = parsed.load() && !cancelled();
    } catch (...) {
        // Nothing is answered: the next search reads what is not kept.
    }
}

JSValue TranscriptComposition::search(const JSObject& params, const std::function<bool()>& cancelled) const {
    const SearchRequest request = searchRequest(params);
    auto response = [&](JSValue::Array rows, std::int64_t total, std::int64_t unavailable, std::int64_t incomplete,
                        std::int64_t skipped) {
        return JSValue(JSObject{{"query", JSValue(request.query)},
                                {"results", JSValue(std::move(rows))},
                                {"total", JSValue(total)},
                                {"offset", JSValue(request.offset)},
                                {"limit", JSValue(request.limit)},
                                {"unavailableMeetings", JSValue(unavailable)},
                                {"incompleteMeetings", JSValue(incomplete)},
                                {"skippedMeetings", JSValue(skipped)}});
    };
    if (request.query.empty()) return response({}, 0, 0, 0, 0);
    auto check = [&] {
        if (cancelled()) throw Replaced{};
    };
    try {
        MeetingLibraryStore::Listing listing = library_->list(cancelled);
        check();
        SearchTally tally{request, listing.skipped, 0, 0, 0, {}};
        const std::vector<const JSValue*> chosen = chosenMeetings(listing, request, tally.skipped);

        // The root is checked and opened once for every meeting's reads.
        const MeetingLibraryStore::SearchRoot root = library_->openSearchRoot();
        // One thread per core at most, the merging thread included, and no
        // more than the allocator serves without waits: the revision files
        // of corrected meetings are parsed on them, and more threads only
        // wait for the arenas' locks.
        const std::size_t cores = CoreParallelism::allocatingThreads();
        const std::size_t threads = std::min(chosen.size(), cores) - std::min<std::size_t>(chosen.size(), 1);
        const MeetingSearchPipeline::Work work = [&](std::size_t at, bool keep) {
            return searchMeeting(*this, *library_, root, request.query, cancelled, *chosen[at], keep);
        };
        // Declared before the pipeline: it gives back the heap once the
        // pipeline's threads are joined.
        FreedHeapReturn heapReturn;
        MeetingSearchPipeline pipeline(chosen.size(), threads);
        for (std::size_t started = 0; started < threads; ++started) {
            try {
                pipeline.start(work);
            } catch (...) {
                // Fewer threads, or none: the merging thread searches what is left.
                break;
            }
        }
        for (std::size_t at = 0; at < chosen.size(); ++at) {
            SearchedMeeting outcome = pipeline.take(at, work);
            if (outcome.failure) std::rethrow_exception(outcome.failure);
            heapReturn.armed = heapReturn.armed || outcome.parsedRevisions;
            tally.merge(outcome);
            if (tally.pageFull()) pipeline.pageFull();
        }
        check();
        return response(std::move(tally.rows), tally.total, tally.unavailable, tally.incomplete, tally.skipped);
    } catch (const Replaced&) {
        throw MeetingLibraryError(replacedMessage);
    } catch (...) {
        if (cancelled()) throw MeetingLibraryError(replacedMessage);
        throw MeetingLibraryError::storage(std::current_exception());
    }
}

}  // namespace orvane
