#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Library/MeetingLibraryError.hpp"
#include "CoreDomain/Library/MeetingRead.hpp"
#include "CoreDomain/Recovery/RecordingRecovery.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/SavedTranscriptSummary.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// The meetings of one recordings folder. Every public operation holds the
// store's one non-recursive lock from start to end and lets out only
// MeetingLibraryError. The reading steps marked "caller holds the lock" are
// for areas that take the lock around several of them.
class MeetingLibraryStore {
public:
    using Clock = std::function<std::int64_t()>;
    using MakeID = std::function<std::string()>;
    // The real time, in milliseconds since the epoch, that file times are
    // compared with.
    using FileClock = std::function<double()>;
    // Told, under the store's lock, of a recording left open that no one
    // claims and that has not yet been quiet long enough: when it will have
    // been, on the file clock. Must not call the store.
    using Watch = std::function<void(const std::string& meetingId, double quietAtMs)>;

    struct FileSnapshot {
        std::string raw;  // without a leading byte-order mark
        JSValue value;
        CoreFileMetadata metadata;
    };
    struct DirectorySnapshot {
        std::string path;
        std::string canonical;
        CoreFileMetadata metadata;
    };
    struct ManifestSnapshot {
        std::string id;
        std::string directory;
        FileSnapshot file;
        JSObject manifest;
        JSObject entry;
    };
    struct Publication {
        ManifestSnapshot saved;
        JSObject selected;
    };
    struct Deletion {
        DirectorySnapshot root;
        DirectorySnapshot meeting;
        ManifestSnapshot manifest;
    };
    struct Listing {
        std::vector<JSValue> entries;
        std::int64_t skipped = 0;
    };
    // A read to publish; with a ticket the caller must commit or discard it.
    struct Prepared {
        MeetingRead read;
        std::optional<std::string> ticket;
    };
    using Updates = std::vector<std::pair<std::string, std::optional<JSValue>>>;

    // Throws "The meeting library directory must be absolute." unless the root
    // begins with "/"; the text is kept exactly as given. Touches no file.
    MeetingLibraryStore(std::string rootDirectory, const CoreDirectoryFileSystem& fileSystem,
                        std::shared_ptr<TranscriptRevisionStore> revisions, Clock now, MakeID makeID = {},
                        FileClock fileClock = {}, Watch watch = {});

    const std::string& rootDirectory() const noexcept { return rootDirectory_; }

    // Folders and listing. A listing settles each recording left open that
    // no one claims and that has been quiet long enough (RecordingRecovery).
    Listing list(const std::function<bool()>& cancelled);
    // Settles the meeting's folder as a listing would; true when it did.
    // Lets out nothing.
    bool settleRecording(std::string_view meetingId) noexcept;

    // Transcript versions: source "original", "revision" or "current".
    MeetingRead read(std::string_view meetingId, std::string_view source,
                     const std::optional<std::string>& transcriptRevisionId);
    JSValue currentSource(std::string_view meetingId);
    // The "current" read for library search, with the outcome of the one
    // revision listing it made. The lock is held only to look up the
    // meeting's failure mark; the files are read, checked and hashed without
    // it, so that several meetings can be read at once.
    struct SearchRead {
        MeetingRead read;
        bool revisionsListed = false;
        std::int64_t unreadableRevisions = 0;
        // The detail's "transcript" is the saved transcript as
        // SavedTranscript::parse returned it: its segments are checked.
        bool savedTranscript = false;
        // Or it is the transcript of the revision found current, which its
        // lineage's check parsed: its segments are checked too.
        bool revisionTranscript = false;
        // The saved transcript's segments when they were read in place: the
        // detail's "transcript" is then null, and these stand for it. Empty
        // when the caller's test said the bytes need none of them.
        std::optional<std::vector<SavedTranscriptSummary::Segment>> savedSegments;
        // Or, when the caller asked for views, the same segments as views
        // into `savedBytes`, which holds the transcript's bytes for them.
        std::optional<std::vector<SavedTranscriptSummary::SegmentView>> savedViews;
        std::vector<std::uint8_t> savedBytes;
    };
    // The root held open for the reads of one search: checked once, each
    // meeting's files then opened below it as a listing opens them. Closed
    // with the value; reads go by paths when the root could not be opened.
    class SearchRoot {
    public:
        SearchRoot(SearchRoot&& other) noexcept
            : fileSystem_(other.fileSystem_), folder_(std::exchange(other.folder_, -1)) {}
        SearchRoot(const SearchRoot&) = delete;
        SearchRoot& operator=(const SearchRoot&) = delete;
        SearchRoot& operator=(SearchRoot&&) = delete;
        ~SearchRoot();
        // The open root, or -1 when reads go by paths.
        std::int32_t folder() const noexcept { return folder_; }

    private:
        friend class MeetingLibraryStore;
        SearchRoot(const CoreDirectoryFileSystem& fileSystem, std::int32_t folder)
            : fileSystem_(fileSystem), folder_(folder) {}
        const CoreDirectoryFileSystem& fileSystem_;
        std::int32_t folder_ = -1;
    };
    // Never fails: a root that cannot be checked or opened gives one that
    // reads by paths, and each read then fails or succeeds on its own.
    SearchRoot openSearchRoot() const noexcept;
    // Without `digest` the saved transcript is not hashed when nothing the
    // read decides depends on it: no current-transcript pointer in the
    // manifest and no revision folder. Its detail then lacks
    // "transcriptSha256", for a caller that shows none of it.
    SearchRead readForSearch(std::string_view meetingId, bool digest = true);
    // `wanted`, when given, is asked with a saved transcript's bytes before
    // they are read in place what of its segments is needed: none, the
    // segments, or views (given as segments when a text has an escape).
    SearchRead readForSearch(const SearchRoot& root, std::string_view meetingId, bool digest = true,
                             const std::function<SavedTranscriptSummary::Kept(std::string_view)>& wanted = {});
    // Whether the meeting's preparation failure is marked only in memory,
    // which its reads show beside what its files hold.
    bool failureMarkUnsaved(std::string_view meetingId);
    // The store of the transcript revisions its reads go through.
    TranscriptRevisionStore& revisions() const noexcept { return *revisions_; }

    // Titles.
    JSValue rename(std::string_view meetingId, const std::optional<JSValue>& title);
    JSObject titleSource(std::string_view meetingId);
    JSValue applyGeneratedTitle(std::string_view meetingId, std::string_view title, const JSValue& snapshot,
                                std::string_view attemptId, std::string_view transcriptSha256,
                                const std::optional<std::string>& transcriptRevisionId);
    // Runs the body under the store's lock; its failure passes unchanged. The
    // body must not call this store.
    template <typename Body>
    auto withMetadataLock(Body&& body) -> decltype(body()) {
        MutexLock hold(lock_);
        return body();
    }

    // Preparation.
    MeetingRead beginPreparation(std::string_view meetingId, std::string_view firstUsableTranscriptAt,
                                 std::string_view deadlineAt);
    MeetingRead failPreparation(std::string_view meetingId, std::string_view reason);
    // Never fails; the number of meetings whose failure mark is not on disk.
    std::int64_t recoverInterruptedPreparation(const std::optional<std::string>& meetingId) noexcept;
    MeetingRead ensureCurrentTranscript(std::string_view meetingId);

    // Publication.
    Prepared preparePublication(std::string_view meetingId, const std::optional<std::string>& preferredRevisionId);
    Prepared prepareRefresh(std::string_view meetingId, const std::optional<std::string>& transcriptRevisionId,
                            std::string_view transcriptSha256);
    Prepared correctTranscript(std::string_view meetingId, const std::optional<std::string>& transcriptRevisionId,
                               std::string_view transcriptSha256, const JSValue& corrections);
    JSValue commitPublication(std::string_view ticket, std::string_view transcriptSnapshotId,
                              std::string_view publishedAt);
    void discardPublication(std::string_view ticket) noexcept;

    // Deletion tickets; the core itself never deletes.
    JSValue prepareDeletion(std::string_view meetingId);
    void checkDeletion(std::string_view ticket);
    void endDeletion(std::string_view ticket) noexcept;

    // Reading steps; the caller holds the lock (see withMetadataLock).
    // With `open` it also takes a manifest a recording left "finalizing",
    // whose entry then says "recording". With `untimed`, a manifest of a
    // recording left open whose start or end is no date is taken too, for
    // the recovery to settle, with no entry; `untimed` tells which it was.
    ManifestSnapshot readManifest(std::string_view meetingId, bool open = false, bool* untimed = nullptr) const;
    JSObject readDetail(const ManifestSnapshot& saved) const;
    // `transcriptSha256`, when given, is the digest of the revision's transcript.
    // A revision passed by move gives up its transcript instead of sharing it.
    JSObject detail(JSValue revision, const ManifestSnapshot& saved, const std::optional<JSValue::Array>& revisions,
                    const std::optional<std::string>& transcriptSha256 = std::nullopt) const;
    MeetingRead readCurrent(const ManifestSnapshot& saved, const JSObject& savedDetail) const ORVANE_REQUIRES(lock_);

    static JSObject listEntry(const JSObject& detail);
    static std::string join(std::initializer_list<std::string_view> parts);
    static std::optional<JSValue> nonEmpty(const std::optional<std::string>& text);
    static bool isCaptureTarget(const JSValue* value);
    static const std::set<std::string, std::less<>>& detailKeys();
    static std::optional<double> titleRevision(const JSValue* value);
    static std::optional<JSObject> readPreparation(const JSValue* value);
    static JSValue::Array currentTranscriptCandidates(const JSValue::Array& summaries);
    static bool usable(const JSObject& detail);
    static bool hasControlFormatOrSeparator(std::string_view text);
    // Every member of `overlay` set on a copy of `base` in the overlay's order:
    // existing keys keep their place, new keys are appended.
    static JSObject merging(const JSObject& base, const JSObject& overlay);

    static constexpr std::int64_t maximumManifestBytes = 1'048'576;
    static constexpr std::int64_t maximumTranscriptBytes = SavedTranscript::maximumBytes;
    static constexpr std::size_t maximumTickets = 8;
    // The read notes of a folder a recording left open: one not yet settled
    // (or settled by another process now), another user's, one whose
    // settling failed for good, and one whose settling failed for good after
    // it had changed some of its files.
    static constexpr std::string_view recoveringNote =
        "Orvane is recovering this recording after an interruption. Its transcript will be available in a moment.";
    static constexpr std::string_view otherUserNote =
        "This recording was saved by another user account, so Orvane cannot recover it. Its files were not changed.";
    static constexpr std::string_view notRecoveredNote =
        "Orvane could not recover this recording after an interruption. Its files were kept as they are.";
    static constexpr std::string_view notFinishedNote =
        "Orvane could not finish recovering this recording after an interruption. Some of its files were already "
        "changed.";
    // What the read of a folder that the recovery cannot settle yet, and that
    // nothing records, says first: why it waits, and what frees it. Until
    // then it is shown as it will be settled, from its files as they are.
    static constexpr std::string_view fullDiskNote =
        RecordingRecovery::waitingNote(RecordingRecovery::Waiting::fullDisk);
    static constexpr std::string_view diskFaultNote =
        RecordingRecovery::waitingNote(RecordingRecovery::Waiting::diskFault);
    static constexpr std::string_view fileInTheWayNote =
        RecordingRecovery::waitingNote(RecordingRecovery::Waiting::fileInTheWay);
    // The longest wait before a settling that failed for a reason that may pass is tried again.
    static constexpr double passingRetryLongestMs = 60'000;

private:
    std::string validateRoot() const;
    // With `rootFolder` (an open descriptor of the root, or -1) the files are
    // opened below it, which refuses a linked meeting folder or file by
    // itself; without it they are read by path. Without `withEntry` the
    // snapshot's list entry stays empty, for a caller that never reads it.
    // With `open` it also takes a manifest a recording left "finalizing",
    // for the recovery to settle; `untimed` as for readManifest.
    ManifestSnapshot readManifestUnder(std::string_view meetingId, const std::string& canonicalRoot, bool resolveFolder,
                                       std::int32_t rootFolder = -1, bool withEntry = true, bool open = false,
                                       bool* untimed = nullptr) const;
    // The checks of readManifestUnder on the manifest read from `file`.
    ManifestSnapshot checkedManifest(std::string_view meetingId, std::string directory, FileSnapshot file,
                                     bool withEntry, bool open, bool* untimed = nullptr) const;
    // The manifest a listing shows for the folder: a recording left open is
    // settled first when it can be, and one still finalizing is none. With
    // `transcriptLeftOpen`, so is a folder whose manifest says the recording
    // ended, for a transcript that may still say "recording". A recording
    // left open whose start or end is no date is settled before that check;
    // while it waits for its quiet it is listed with the start its files
    // give (the recovery's view), and not listed where it cannot be settled.
    // `settled` tells whether the folder was settled. Caller holds the lock.
    // `shown` tells that it is the manifest the recovery would settle, which
    // it cannot write yet (shownView).
    std::optional<ManifestSnapshot> readListed(const std::string& meetingId, const std::string& canonicalRoot,
                                               std::int32_t rootFolder, bool* settled = nullptr,
                                               bool transcriptLeftOpen = false, bool* shown = nullptr)
        ORVANE_REQUIRES(lock_);
    // The folder as the recovery would settle it and cannot yet, from its last
    // try: one with the settled manifest for a folder still left open, else
    // one whose manifest already ended. Caller holds the lock.
    const RecordingRecovery::Shown* shownView(const std::string& meetingId, bool withManifest) const
        ORVANE_REQUIRES(lock_);
    // The snapshot of the shown manifest, read as the library reads one; throws for one it would refuse.
    ManifestSnapshot shownSnapshot(const ManifestSnapshot& saved, const RecordingRecovery::Shown& shown) const;
    // readDetailOf from the shown transcript; the whole one says first why it is shown.
    JSObject shownDetail(const ManifestSnapshot& saved, JSObject detail, const RecordingRecovery::Shown& shown,
                         bool whole) const;
    // Whether the detail read of a meeting that ended lacks its transcript
    // while the record of final lines is still there, for the recovery to settle.
    bool endedWithoutTranscript(const ManifestSnapshot& saved, const JSObject& detail) const;
    // Settles the folder of a recording left open, remembering a failure and
    // telling the watch of a folder not yet quiet. Caller holds the lock.
    RecordingRecovery::Outcome recover(const std::string& meetingId) ORVANE_REQUIRES(lock_);
    // Whether the record of final lines is still in the meeting folder at `directory`.
    bool recordLeft(const std::string& directory) const noexcept;
    // Whether the folder's last settling failed and none of its files changed
    // since. Caller holds the lock.
    bool stillFailed(const std::string& meetingId) const ORVANE_REQUIRES(lock_);
    // Settles the folder of the manifest read when a recording left it open,
    // as a listing would; true when it did. Caller holds the lock.
    bool settledBeforeReading(const ManifestSnapshot& saved) ORVANE_REQUIRES(lock_);
    // The note of a read of a folder a recording left open, in place of the
    // transcript's, while it is. Caller holds the lock.
    void noteRecovery(JSObject& detail, std::string_view meetingId) const ORVANE_REQUIRES(lock_);
    // The transcript a detail was read from: `read` when it was read and
    // accepted, `missing` when there was none. `leftOpen` when it was read
    // and refused, and said "recording" or could not be parsed at all; the
    // look after reading is then kept too.
    struct TranscriptLook {
        bool read = false;
        bool missing = false;
        bool leftOpen = false;
        CoreFileMetadata metadata;
    };
    // A listing's entry with the looks of the files it was read from (no
    // transcript look: there was none).
    struct Listed {
        CoreFileMetadata manifest;
        std::optional<CoreFileMetadata> transcript;
        JSValue entry;
    };
    struct FileBytes;
    // The detail, or with `whole` false only what a list entry keeps, made
    // from `detail`: the snapshot's entry, or that entry moved out of it.
    // From `transcript` when given, else from the folder's.
    JSObject readDetailOf(const ManifestSnapshot& saved, JSObject detail, bool whole, TranscriptLook* look = nullptr,
                          std::int32_t rootFolder = -1, const FileBytes* transcript = nullptr) const;
    // readCurrent with the failure mark given, over the revision listing
    // `known` when given (else it lists them); `listing`, when given, gets
    // the listing used.
    // `keptSaved`, when given, tells whether the read's transcript is the
    // one of `savedDetail`.
    MeetingRead currentOf(const ManifestSnapshot& saved, JSObject savedDetail, bool interrupted,
                          const TranscriptRevisionStore::Listing* known, TranscriptRevisionStore::Listing* listing,
                          bool* keptSaved = nullptr) const;
    // wholeDetail from the summary of the saved transcript's bytes: the same
    // members, the "transcript" null.
    static JSObject summaryDetail(JSObject detail, const SavedTranscriptSummary& summary,
                                  std::optional<std::string> digest);
    // The entry the last listing read for the folder, `listed`, when its files
    // still look as they did then. Reads no member the lock guards.
    // Looks below `rootFolder` when it is open (not -1), else by paths.
    const JSValue* unchangedEntry(const std::string& meetingId, const Listed& listed, std::int32_t rootFolder) const;
    // A copy of unchangedEntry of each name that is a UUID, else none. Caller holds the lock.
    std::vector<std::optional<JSValue>> unchangedEntries(const std::vector<std::string>& names,
                                                         std::int32_t rootFolder) const ORVANE_REQUIRES(lock_);
    // The bytes of one guarded read, byte-order mark and all, with the look
    // after reading.
    struct FileBytes {
        std::vector<std::uint8_t> bytes;
        CoreFileMetadata metadata;
        std::string_view text() const noexcept { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
    };
    static FileSnapshot parsed(const FileBytes& file);
    // The whole detail from the transcript's bytes, or from the failure that
    // kept them from being read.
    JSObject wholeDetail(const ManifestSnapshot& saved, JSObject detail, const FileBytes* file,
                         std::exception_ptr failure, TranscriptLook* look, bool digest = true) const;
    FileSnapshot readJSON(const std::string& path, std::int64_t maximumBytes) const;
    FileBytes readPathBytes(const std::string& path, std::int64_t maximumBytes) const;
    // `name` in the meeting folder, below `rootFolder` when it is open.
    FileSnapshot readMeetingJSON(const std::string& directory, std::string_view meetingId, std::string_view name,
                                 std::int64_t maximumBytes, std::int32_t rootFolder) const;
    FileBytes readMeetingBytes(const std::string& directory, std::string_view meetingId, std::string_view name,
                               std::int64_t maximumBytes, std::int32_t rootFolder) const;
    // Opens `name` below `rootFolder` (a path where it is -1) and reads it,
    // once more where the looks around the read differ in their times only.
    // `first` is the look at the path before it was opened, if one was taken.
    FileBytes readOpenedBytes(std::int32_t rootFolder, const std::string& name, const CoreFileMetadata* first,
                              std::int64_t maximumBytes) const;
    // The revision as get() gives it, once each revision of its lineage
    // proves made from the transcript its base names, the oldest from
    // `original`; the files `listed` read are taken as it found them, and
    // `transcriptSha256` gets the digest of its transcript when the listing
    // worked it out.
    JSValue validatedRevision(const JSObject& original, const std::string& meetingId, const std::string& revisionId,
                              TranscriptRevisionStore::Listing* listed = nullptr,
                              std::optional<std::string>* transcriptSha256 = nullptr) const;
    // The revision and each it was made from, each with its "id", "kind" and
    // "base" only.
    JSValue::Array revisionLineage(const std::string& meetingId, const std::string& revisionId) const;
    void writeMetadata(const ManifestSnapshot& saved, const Updates& updates) const;
    bool transcriptStillMatches(const ManifestSnapshot& saved, const std::optional<std::string>& transcriptRevisionId,
                                std::string_view transcriptSha256) const;
    ManifestSnapshot pin(const ManifestSnapshot& saved, const JSObject& currentDetail) const;
    MeetingRead currentRead(std::string_view meetingId) const ORVANE_REQUIRES(lock_);
    Prepared prepare(const ManifestSnapshot& saved, const MeetingRead& read) ORVANE_REQUIRES(lock_);
    DirectorySnapshot deletionDirectory(const std::string& path) const;
    void validateDeletion(const Deletion& deletion) const;

    // Runs one public operation under the lock; whatever escapes leaves as a
    // MeetingLibraryError through the storage mapping.
    template <typename Body>
    auto guarded(Body&& body) const -> decltype(body()) {
        MutexLock hold(lock_);
        try {
            return body();
        } catch (...) {
            throw MeetingLibraryError::storage(std::current_exception());
        }
    }

    const std::string rootDirectory_;
    const CoreDirectoryFileSystem& fileSystem_;
    const std::shared_ptr<TranscriptRevisionStore> revisions_;
    const Clock now_;
    const MakeID makeID_;
    const FileClock fileClock_;
    const Watch watch_;
    mutable Mutex lock_;
    // Entries of the last listing whose files had settled; only folders that
    // listing saw. Files that keep device, inode, size and both times since
    // then hold the bytes the entry was read from.
    std::unordered_map<std::string, Listed> listed_ ORVANE_GUARDED_BY(lock_);
    // The folders whose settling failed for another reason than space, with
    // how their files looked after it; only folders the last listing saw.
    std::unordered_map<std::string, RecordingRecovery::Looks> failedRecoveries_ ORVANE_GUARDED_BY(lock_);
    // Why a folder a recording left open still is: the note its read shows;
    // only folders the last listing saw.
    enum class RecoveryNote { recovering, otherUser, notRecovered, notFinished };
    std::unordered_map<std::string, RecoveryNote> recoveryNotes_ ORVANE_GUARDED_BY(lock_);
    // What the last try at each folder waiting for its quiet saw; only
    // folders the last listing saw.
    std::unordered_map<std::string, RecordingRecovery::Quiet> recoveryQuiet_ ORVANE_GUARDED_BY(lock_);
    // The folders the recovery cannot write yet, as it would settle them;
    // only folders the last listing saw.
    std::unordered_map<std::string, RecordingRecovery::Shown> recoveryViews_ ORVANE_GUARDED_BY(lock_);
    // The planned tries in a row that failed for a reason that may pass,
    // which space out the next ones, and when the next is planned, on the
    // file clock.
    struct PassingRetry {
        int failures = 0;
        double nextTryAtMs = 0;
    };
    std::unordered_map<std::string, PassingRetry> passingRetries_ ORVANE_GUARDED_BY(lock_);
    // The failure marks have a lock of their own, taken inside lock_ and for
    // nothing else: a search looks up a meeting's mark without waiting for a
    // listing that holds lock_ meanwhile.
    mutable Mutex marksLock_;
    std::set<std::string, std::less<>> interrupted_ ORVANE_GUARDED_BY(marksLock_);
    std::vector<std::pair<std::string, Publication>> publications_ ORVANE_GUARDED_BY(lock_);
    std::vector<std::pair<std::string, Deletion>> deletions_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
