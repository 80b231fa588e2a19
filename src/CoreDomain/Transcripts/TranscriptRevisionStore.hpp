#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStoreError.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The transcript revisions of the meetings of one library root. Every public
// operation holds the store's lock and lets out only
// TranscriptRevisionStoreError. Files are read bounded and re-checked, and
// every write proves the meeting unchanged before it publishes. What a
// revision file held is kept while the file looks the same, so that reading
// it again costs a look at it.
class TranscriptRevisionStore {
public:
    using Clock = std::function<std::int64_t()>;
    using MakeID = std::function<std::string()>;
    // The real time, in milliseconds since the epoch, that file times are
    // compared with.
    using FileClock = std::function<double()>;

    // Throws "The transcript revision directory must be absolute." unless the
    // root begins with "/"; the text is kept as given.
    // How much of the revision files read is kept: the meetings used last,
    // and no more files in all, nor of one meeting than a listing reads.
    // By default enough for every meeting of a library as large as a search
    // reads, with five corrections each.
    struct KeptBounds {
        std::size_t meetings;
        std::size_t revisions;
    };
    static constexpr KeptBounds keptByDefault{16'384, 50'000};
    TranscriptRevisionStore(std::string rootDirectory, const CoreDirectoryFileSystem& fileSystem, Clock now,
                            MakeID makeID, FileClock fileClock = {}, KeptBounds kept = keptByDefault);

    const std::string& rootDirectory() const noexcept { return rootDirectory_; }

    struct ListedFolders;
    struct Listing {
        std::vector<JSValue> revisions;
        std::int64_t unreadable = 0;
        // The look at each file read, by revision id: a lineage walked over
        // the listing takes the files as the listing found them.
        std::map<std::string, CoreFileMetadata, std::less<>> looks;
        // The revision asked for, as get() gives it, when the listing read its
        // file: a lineage walked over the listing from it takes it from here.
        std::string readId;
        std::optional<JSValue> read;
        // The meeting and revision folders as the listing found them: a
        // lineage walked over the listing checks that they are unchanged
        // instead of reading them again.
        std::shared_ptr<const ListedFolders> folders;
    };
    // With `keepRead`, that revision as its file is read, if it is read.
    Listing list(std::string_view meetingId, std::string_view keepRead = {});
    JSValue get(std::string_view meetingId, std::string_view revisionId);

    // One revision of a lineage: its "id", "kind" and "base" as get() gives
    // them, and the digest of its transcript's compact form when it has one,
    // worked out for all but the first of a lineage read to be verified.
    struct Ancestor {
        JSValue members;
        std::optional<std::string> transcriptSha256;
    };
    struct Lineage {
        // The first revision as get() gives it, when asked for.
        JSValue revision;
        // The digest of its transcript, when the listing worked it out from
        // that very value.
        std::optional<std::string> revisionSha256;
        // The revision, then each one it was made from, as long as each is of
        // a kind and names a base revision.
        std::vector<Ancestor> ancestors;
        // The walk came back to a revision it had walked, or went past 1,000.
        bool endless = false;
        // What reading the next revision failed with, as get() of it would.
        std::exception_ptr failure;
    };
    // What get() of the revision and of each base it names would give, read
    // under one look at the meeting, each file `listed` read as it was then.
    // With `verifying`, the first revision whole and the digests of the
    // others.
    Lineage lineage(std::string_view meetingId, std::string_view revisionId, bool verifying, Listing* listed = nullptr);
    // A manual-correction revision of the saved transcript (no revision id) or
    // of a completed revision, only while that version is the one the caller saw.
    JSValue correct(std::string_view meetingId, const std::optional<std::string>& transcriptRevisionId,
                    std::string_view transcriptSha256, const JSValue& corrections);

    // Reprocessing revisions owned by the job that created them, until it
    // finishes them; absent JSON arguments are passed as null.
    JSValue create(std::string_view meetingId, std::string_view owner, const JSValue& providerId, const JSValue& locale,
                   const JSValue& audio);
    JSValue checkpoint(std::string_view meetingId, std::string_view revisionId, std::string_view owner,
                       const JSValue& transcript, const JSValue& processing);
    JSValue finish(std::string_view meetingId, std::string_view revisionId, std::string_view owner,
                   std::string_view status, const std::optional<JSValue>& transcript,
                   const std::optional<JSValue>& message, const std::optional<JSValue>& processing);

    // Echo reconciliation in two phases: the prepared revision waits in a
    // temporary file under a ticket (at most 8 per store, the oldest dropped
    // first) until it is published or discarded. Absent JSON arguments are
    // passed as null.
    std::string prepareReconciliation(std::string_view meetingId,
                                      const std::optional<std::string>& transcriptRevisionId,
                                      std::string_view transcriptSha256, const JSValue& audio, const JSValue& links);
    JSValue publishReconciliation(std::string_view ticket);
    // An unknown ticket is ignored; never throws.
    void discardReconciliation(std::string_view ticket) noexcept;
    void discardAllReconciliations() noexcept;
    // No revision is being written through it and no reconciliation waits:
    // a store made again for its root would behave the same.
    bool holdsNothing();
    // Prepares, runs `beforePublish` without the lock, then publishes. A
    // failure of `beforePublish` discards the ticket and reaches the caller
    // unchanged.
    JSValue reconcile(std::string_view meetingId, const std::optional<std::string>& transcriptRevisionId,
                      std::string_view transcriptSha256, const JSValue& audio, const JSValue& links,
                      const std::function<void()>& beforePublish);

    static constexpr std::size_t maximumPendingReconciliations = 8;

    // Purely textual path joining shared by the stores of the library.
    static std::string join(std::initializer_list<std::string_view> parts);
    static std::string join(const std::vector<std::string>& parts);
    static void requireCompleted(const JSValue& manifest);
    // Two-space pretty print and one line feed.
    static std::string printed(const JSValue& value);
    static std::string sha256(std::string_view bytes);

    static constexpr std::int64_t maximumManifestBytes = 1'048'576;
    static constexpr std::int64_t maximumFileBytes = 16'777'216;
    // The most files of one meeting that are kept: as many as a listing reads.
    static constexpr std::size_t maximumKnownRevisions = 1'000;
    // The revision files kept now, in all meetings.
    std::size_t keptRevisions();
    // Whether any revision file of the meeting is kept.
    bool keeps(std::string_view meetingId);
    // What is kept of the meeting's revision files let go: its next read
    // reads them again.
    void forget(std::string_view meetingId);

private:
    struct DirectorySnapshot {
        std::string path;
        std::string canonical;
        CoreFileMetadata metadata;
    };
    struct FileSnapshot {
        std::string raw;
        JSValue value;
        CoreFileMetadata metadata;
    };
    struct MeetingSnapshot {
        std::string id;
        DirectorySnapshot root;
        DirectorySnapshot meeting;
        FileSnapshot manifest;
    };
    struct CorrectionBase {
        JSValue transcript;
        std::string transcriptSha256;
        FileSnapshot file;
        std::string path;
        std::optional<std::string> revisionId;
        std::optional<std::string> revisionCreatedAt;
        std::optional<DirectorySnapshot> directory;
        // A duplicate-speech revision, whose own base is checked with it.
        bool reconciled = false;
    };

    template <typename Body>
    auto guarded(Body&& body) -> decltype(body());

    DirectorySnapshot readDirectory(const std::string& path) const;
    // With `looked`, a look at the path taken just before stands for the first one.
    // Without `keepRaw` the snapshot holds no bytes, for callers that compare none.
    FileSnapshot readJSON(const std::string& path, std::int64_t maximumBytes, const CoreFileMetadata* looked = nullptr,
                          bool keepRaw = true) const;
    MeetingSnapshot readMeeting(std::string_view meetingId) const;
    std::optional<DirectorySnapshot> revisionDirectory(const MeetingSnapshot& meeting, bool create) const;
    void assertMeetingUnchanged(const MeetingSnapshot& meeting, bool compareManifest) const;
    // The meeting and its revision folder, or nullptr when it has none.
    std::shared_ptr<const ListedFolders> readFolders(std::string_view meetingId) const;
    void assertDirectoryUnchanged(const DirectorySnapshot& folder) const;
    // The file a reconciliation's check read its base from, as it looked;
    // `settles` unless that base is a reconciliation too, whose own check
    // read yet another file.
    struct Basis {
        std::string path;
        CoreFileMetadata look;
        bool settles = false;
    };
    std::pair<JSValue, FileSnapshot> readRevision(const DirectorySnapshot& folder, std::string_view meetingId,
                                                  std::string_view revisionId, int depth,
                                                  std::optional<Basis>* basis = nullptr,
                                                  const CoreFileMetadata* looked = nullptr, bool keepRaw = true) const;
    CorrectionBase readCorrectionBase(const MeetingSnapshot& meeting, const std::optional<std::string>& revisionId,
                                      int depth) const;
    void assertCorrectionBaseUnchanged(const CorrectionBase& base) const;
    void checkCapacity(const DirectorySnapshot& folder, const std::optional<std::string>& directoryLimitMessage) const;
    // The revision written durably in the folder, waiting to go into place as
    // `name`: renamed over the file with `replacing`, else linked.
    CoreDurableFile::Prepared writeTemporary(const DirectorySnapshot& folder, const JSValue& revision,
                                             const std::string& name, bool replacing) const;
    JSValue updateOwned(std::string_view meetingId, std::string_view revisionId, std::string_view owner,
                        std::string_view status, const std::optional<JSValue>& transcript,
                        const std::optional<JSValue>& message, const std::optional<JSValue>& processing)
        ORVANE_REQUIRES(lock_);
    // Links the written revision into place after the meeting (and whatever
    // `beforeLink` checks) is found unchanged; the temporary file is removed
    // either way.
    void publishByLink(const MeetingSnapshot& meeting, CoreDurableFile::Prepared revision,
                       const std::function<void()>& beforeLink = {}) const;

    struct Owned {
        std::string owner;
        std::string meetingId;
        DirectorySnapshot directory;
        FileSnapshot file;
        bool omitTextRuns = false;
    };

    struct PendingReconciliation {
        MeetingSnapshot meeting;
        CorrectionBase base;
        DirectorySnapshot directory;
        // Removed with the entry unless published.
        CoreDurableFile::Prepared written;
        JSValue revision;
    };
    std::string prepareLocked(std::string_view meetingId, const std::optional<std::string>& transcriptRevisionId,
                              std::string_view transcriptSha256, const JSValue& audio, const JSValue& links)
        ORVANE_REQUIRES(lock_);
    void discardLocked(std::string_view ticket) noexcept ORVANE_REQUIRES(lock_);

    // What one revision file held while it (and a reconciliation's basis)
    // looks as `look` does.
    struct Known {
        CoreFileMetadata look;
        std::optional<Basis> basis;
        JSValue summary;
        Ancestor ancestor;
        // Whether ancestor.transcriptSha256 was worked out.
        bool digested = false;
    };
    struct KnownMeeting {
        std::map<std::string, std::shared_ptr<const Known>, std::less<>> revisions;
        // Its place in knownOrder_.
        std::list<std::string>::iterator use;
    };
    // The meeting's kept files, made the one used last; those used longest
    // ago go past the bounds.
    KnownMeeting& knownMeeting(std::string_view meetingId) ORVANE_REQUIRES(lock_);
    // The count of all kept files follows every change through these.
    void forgetMeeting(std::string_view meetingId) ORVANE_REQUIRES(lock_);
    template <typename Predicate>
    void forgetRevisions(KnownMeeting& meeting, Predicate&& gone) ORVANE_REQUIRES(lock_);
    void keepRevision(KnownMeeting& meeting, std::string_view revisionId, std::shared_ptr<const Known> made)
        ORVANE_REQUIRES(lock_);
    // The revision as its file holds it, the file seen as `look` (looked at
    // here when absent): what was kept while the file looks the same, else
    // read again and kept when its looks settled before `clockMs`. With
    // `digest` the transcript's digest is worked out; with `whole` the file
    // is read in any case and the revision as get() gives it put there;
    // `read` gets it when the file is read.
    // Revision files read and parsed before a listing takes the lock, so that
    // the listings of several meetings parse side by side: one is taken in
    // place of reading its file while the file looks as it did then, a look
    // that had settled before `clockMs`, taken before those reads.
    struct ReadAhead {
        double clockMs = 0;
        struct File {
            CoreFileMetadata look;
            // Its transcript null but for the revision the listing keeps:
            // the others were taken down as they were digested.
            JSValue revision;
            // The digest of its transcript, worked out with the read.
            std::optional<std::string> transcriptSha256;
        };
        std::map<std::string, File, std::less<>> files;
        // The folders the files were read from, when all were read.
        std::shared_ptr<const ListedFolders> folders;
        // Revisions the listing read and gave no one, freed with this.
        std::vector<JSValue> released;
    };
    // The revision files of a meeting none of whose files are kept, with
    // their transcripts' digests; what fails to read, and a reconciliation,
    // whose check reads other files, are left to the listing. Takes the lock
    // only to see what is kept. `keepRead` as list() takes it.
    ReadAhead readAhead(std::string_view meetingId, std::string_view keepRead);
    std::shared_ptr<const Known> knownRevision(KnownMeeting& meeting, const DirectorySnapshot& folder,
                                               std::string_view meetingId, std::string_view revisionId,
                                               std::optional<CoreFileMetadata> look, bool digest, double clockMs,
                                               JSValue* whole, std::optional<JSValue>* read = nullptr,
                                               ReadAhead* ahead = nullptr) ORVANE_REQUIRES(lock_);

    const std::string rootDirectory_;
    const CoreDirectoryFileSystem& fileSystem_;
    const Clock now_;
    const MakeID makeID_;
    const FileClock fileClock_;
    const KeptBounds bounds_;
    Mutex lock_;
    std::map<std::string, KnownMeeting, std::less<>> known_ ORVANE_GUARDED_BY(lock_);
    // The meetings of known_, the one used last first.
    std::list<std::string> knownOrder_ ORVANE_GUARDED_BY(lock_);
    std::size_t keptRevisions_ ORVANE_GUARDED_BY(lock_) = 0;
    std::map<std::string, Owned, std::less<>> owned_ ORVANE_GUARDED_BY(lock_);
    std::map<std::string, PendingReconciliation, std::less<>> pending_ ORVANE_GUARDED_BY(lock_);
    std::deque<std::string> pendingOrder_ ORVANE_GUARDED_BY(lock_);
};

struct TranscriptRevisionStore::ListedFolders {
    MeetingSnapshot meeting;
    DirectorySnapshot folder;
};

}  // namespace orvane
