#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "CoreDomain/Briefs/MeetingNotesError.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

class MeetingLibraryStore;
class TranscriptRevisionStore;

// The saved summaries of the meetings of one library root: one JSON file per
// summary in the meeting folder's "notes" folder. New files are created
// exclusively; an existing one is replaced through a temporary file and a
// rename; every read is bounded and refused when the file changes under it.
// Several store objects for one root share no lock: that file protocol keeps
// them consistent.
class MeetingNotesStore {
public:
    using Clock = std::function<std::int64_t()>;
    using MakeID = std::function<std::string()>;

    static constexpr std::int64_t maximumFileBytes = 16'777'216;
    static constexpr const char* genericFailure =
        "Could not read or update the saved meeting notes. Check storage permissions and free space, then try again.";

    // No check and no file access; an empty clock is the wall clock and an
    // empty id maker gives random lower-case UUIDs.
    MeetingNotesStore(std::string rootDirectory, const CoreDirectoryFileSystem& fileSystem,
                      std::shared_ptr<TranscriptRevisionStore> revisions, std::shared_ptr<MeetingLibraryStore> library,
                      Clock now = {}, MakeID makeID = {});

    const std::string& rootDirectory() const noexcept { return rootDirectory_; }

    struct ReadResult {
        JSValue value;
        std::string raw;  // the bytes read, without a leading byte-order mark
    };

    static constexpr const char* interruptedMessage =
        "Generation was interrupted before a result was saved. You can start a new generation.";

    // --- The meeting as brief input; these take no lock ---

    // A finished recording's entry and the transcript a brief summarises.
    struct SavedMeeting {
        JSValue entry;       // {"id","title","startedAt","transcriptStatus","segmentCount"}
        JSValue transcript;  // validated, "status" set to the entry's transcriptStatus
        std::string transcriptSha256;
        std::optional<JSValue> titleSnapshot;  // only while the title is the placeholder
    };
    SavedMeeting readMeeting(std::string_view meetingId, const std::optional<std::string>& transcriptRevisionId) const;
    // Entries of every readable meeting of the root, newest first.
    JSValue::Array listMeetings() const;
    // A short line from the newest completed brief of the original
    // transcript; nothing when there is none or a bound is reached.
    std::optional<std::string> readListDescription(std::string_view meetingId,
                                                   std::string_view originalTranscriptSha256) const;

    // --- Record operations; each holds the lock but applySavedTitle ---

    // Writes the pending record of a new attempt; an existing file fails.
    void create(const JSValue& summary, std::string_view system, std::string_view prompt);
    // The same, or takes over the file of the same attempt while it is still
    // pending, unsent and unchanged. Answers the public form.
    JSValue createOrResumeUnsent(const JSValue& summary, std::string_view system, std::string_view prompt);
    // Public forms; a pending record whose attempt is not active is saved as
    // failed first.
    JSValue getSummary(std::string_view meetingId, std::string_view summaryId,
                       const std::vector<std::string>& activeIds);
    std::optional<JSValue> getSummaryIfSaved(std::string_view meetingId, std::string_view summaryId,
                                             const std::vector<std::string>& activeIds);
    // Never recovers or writes.
    JSValue readSavedSummary(std::string_view meetingId, std::string_view summaryId);
    // Newest first; unreadable or invalid files are left out.
    JSValue::Array listSummaries(std::string_view meetingId, const std::vector<std::string>& activeIds,
                                 bool recovering);
    // {"meetingId","summaryId","text"}: a user's edit of a finished brief.
    JSValue edit(const JSValue& request);
    // The suggested title of a completed template-3 brief applied to the
    // meeting, or {"status":"preserved"}.
    JSValue applySavedTitle(std::string_view meetingId, std::string_view summaryId);

    // --- Checkpoints of a running attempt and step reuse ---

    // Rewrites the attempt's record: the saved input and edits win, pending
    // steps of a failed or cancelled attempt are closed, and only an allowed
    // change whose reused steps the retried record backs is written, while
    // `requireActive` passes before and after the temporary file.
    void saveCheckpoint(const JSValue& summary, const std::optional<JSValue::Array>& steps,
                        const std::function<void()>& requireActive);
    // The completed steps of the retried record that a new attempt may take over.
    JSValue::Array reusablePipelineSteps(const JSValue& summary, const JSValue& input);
    // Whether the saved completed record was made only of taken-over steps.
    bool completedFromCheckpoints(const JSValue& summary);

private:
    struct Prepared {
        std::string notes;
        std::string id;
        JSValue record;
    };
    Prepared prepare(const JSValue& summary, std::string_view system, std::string_view prompt) const;
    JSValue recover(const std::string& notes, const JSValue& record, const std::vector<std::string>& activeIds) const;
    // The normalized record of one summary file of the notes folder.
    JSValue readSummary(const std::string& notes, std::string_view meetingId, std::string_view summaryId) const;
    JSValue getSummaryUnlocked(std::string_view meetingId, std::string_view summaryId,
                               const std::vector<std::string>& activeIds) const;
    std::string nowISO() const;
    // A listing resolves the root once and, where the port can, holds it open
    // to read each meeting's files below it.
    struct ListingRoot {
        std::string canonical;
        std::int32_t folder = -1;
    };
    // With `listing`, only the entry is filled: no digest, no transcript.
    SavedMeeting readMeetingUnchecked(std::string_view meetingId,
                                      const std::optional<std::string>& transcriptRevisionId,
                                      const ListingRoot* listing) const;
    std::optional<std::string> readNewestDescription(const std::string& notes, std::string_view meetingId,
                                                     std::string_view digest) const;

    friend struct MeetingNotesStoreAccess;

    // A listing resolves the root once and hands it in.
    std::string meetingDirectory(std::string_view meetingId, const std::string* canonicalRoot = nullptr) const;
    // Without `create`, a missing "notes" folder fails with CoreFileError notFound.
    std::string notesDirectory(std::string_view meetingId, bool create) const;
    ReadResult readJSON(const std::string& path, std::int64_t maximumBytes) const;
    // The checked bounded read of readJSON without the parse.
    std::string readText(const std::string& path, std::int64_t maximumBytes) const;
    // The same read of a descriptor opened without following links (no look
    // at a path before it) or after the look `before` at its path; closes it.
    std::string readOpenedText(std::int32_t descriptor, const CoreFileMetadata* before,
                               std::int64_t maximumBytes) const;
    static JSValue parseText(std::string_view text);
    // The two-space print and its line feed, refused over the size limit.
    static std::string printed(const JSValue& record);
    // Where a member's print lies in a file's text.
    struct Span {
        std::size_t at = 0;
        std::size_t length = 0;
    };
    // Where the prints of "sources" and of each step lie in a record's text.
    struct Layout {
        Span sources;
        std::vector<Span> steps;
    };
    // Prints of an earlier text that a record's members may take over: each
    // only where that member is known equal as data to the one printed there.
    struct Reused {
        std::string_view text;
        std::optional<Span> sources;
        std::vector<std::optional<Span>> steps;  // by the step's position
    };
    // The same print of a record, member by member, taking what `reused`
    // offers; `layout` gets where "sources" and the steps lie in the text.
    static std::string printedMembers(const JSValue& record, const Reused& reused, std::size_t room, Layout& layout);
    // Puts `text` in place as `path` through the temporary `temporaryName`
    // beside it: replacing the file or only where none is, `requireActive`
    // checked just before.
    void place(const std::string& path, const std::string& text, const std::string& temporaryName, bool replacing,
               const std::function<void()>& requireActive) const;
    void replaceWithText(const std::string& path, const std::string& text,
                         const std::function<void()>& requireActive) const;
    void createNew(const std::string& path, const JSValue& record) const;
    void writeAtomic(const std::string& path, const JSValue& record, const std::function<void()>& requireActive) const;
    static std::string join(std::initializer_list<std::string_view> parts);

    // Runs one record operation under the store's lock; a failure without an
    // RPC code, file-system failures included, becomes the generic message.
    template <typename Body>
    auto locked(Body&& body) -> std::invoke_result_t<Body&> {
        MutexLock guard(lock_);
        try {
            return body();
        } catch (const CoreRPCFailure&) {
            throw;
        } catch (...) {
            throw MeetingNotesError(genericFailure);
        }
    }

    const std::string rootDirectory_;
    const CoreDirectoryFileSystem& fileSystem_;
    const std::shared_ptr<TranscriptRevisionStore> revisions_;
    const std::shared_ptr<MeetingLibraryStore> library_;
    const Clock now_;
    const MakeID makeID_;
    Mutex lock_;
    // The last summary a checkpoint wrote: its file text and normalized
    // record. One entry.
    struct Written {
        std::string path;
        std::string text;
        JSValue record;
        Layout layout;  // of `text`
    };
    std::optional<Written> lastWritten_ ORVANE_GUARDED_BY(lock_);
    // Whether the file at `path` holds exactly the text last written there,
    // read back in pieces compared with it instead of into a copy. False
    // for anything else, which then takes the full checked read.
    bool holdsLastWritten(const std::string& path) const ORVANE_REQUIRES(lock_);
    // The saved record a checkpoint replaces. The file read back is normally
    // the one this store wrote last: its normalized record, text and layout
    // are kept, so the same bytes are not parsed and checked again; any other
    // bytes take the full read. The remembered record is taken out of the
    // store: whatever fails from here on leaves none, and the next checkpoint
    // reads the file.
    struct SavedRecord {
        JSValue record;
        std::string text;  // empty when the file was read afresh
        Layout layout;
    };
    SavedRecord takeSavedRecord(const std::string& path, std::string_view meetingId, std::string_view summaryId)
        ORVANE_REQUIRES(lock_);
    // Every reused step of a checkpoint is backed by the retried record's
    // saved file, unless it is already in this file as it stands.
    void requireBackedReuse(const std::string& notes, std::string_view meetingId, const JSValue& normalized,
                            const JSValue::Array& before, const JSValue::Array& after,
                            const std::vector<bool>& unchanged) const;
};

}  // namespace orvane
