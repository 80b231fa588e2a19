#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Journals/JournalBook.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// Owns "journals.json" in the settings folder and is the only code that reads
// or writes it. Nothing is kept between calls: every read checks the file,
// and every change reads, edits, checks and atomically replaces it under the
// store's lock, after making sure nobody replaced the file or the folder in
// the meantime. A file that cannot be read is never overwritten. Every
// failure is a JournalError.
class JournalStore {
public:
    using MakeID = std::function<std::string()>;

    // Bytes of "journals.json", its line feed included.
    static constexpr std::int64_t maximumFileBytes = 8'388'608;

    // Touches nothing on disk; `directory` must be absolute.
    JournalStore(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem, MakeID makeID);
    // Journal ids are random lower-case UUIDs.
    JournalStore(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem);
    JournalStore(const JournalStore&) = delete;
    JournalStore& operator=(const JournalStore&) = delete;

    // The journals document of a book: {"schemaVersion", "journals",
    // "calendarLinks", "stoppedSeries"}, members in that order.
    static JSValue json(const JournalBook& book);
    // The strict reader of that document: a book, or nothing for anything
    // that is not a valid journals document. Linear in the document.
    static std::optional<JournalBook> parse(const JSValue& document);

    const std::string& directory() const noexcept { return directory_; }
    const std::string& path() const noexcept { return path_; }

    // The stored book; empty when there is no folder or no file.
    JournalBook book();
    // `json(book())`: the file's own parsed document when it is already in
    // that form, so a read answers without building the document again.
    JSValue document();
    Journal create(std::string_view name, JournalTheme theme, const std::vector<std::string>& meetingIds,
                   std::int64_t nowMs);
    void rename(std::string_view journalId, std::string_view name);
    void setTheme(std::string_view journalId, JournalTheme theme);
    // Removes the journal; a series it followed is no longer followed.
    void remove(std::string_view journalId);
    // Adds the meetings not yet in the journal, in the given order.
    void add(const std::vector<std::string>& meetingIds, std::string_view journalId, std::int64_t nowMs);
    // A meeting that is not in the journal is no error.
    void removeMeeting(std::string_view meetingId, std::string_view journalId);
    // Records the meeting's calendar link (replacing an earlier one) and, for
    // a recurring series that is not stopped, joins or creates the series'
    // journal. Whether a journal changed.
    bool recordingStarted(std::string_view meetingId, const JournalSeries& series, std::int64_t occurrenceStartMs,
                          bool recurring, std::string_view title, std::int64_t nowMs);

private:
    // The file's checked bytes.
    struct Bytes {
        // Empty when `matched`.
        std::vector<std::uint8_t> bytes;
        // The file as its open descriptor showed it.
        CoreFileMetadata metadata;
        // Whether the file held exactly the expected bytes, which were then
        // compared in place rather than copied.
        bool matched = false;
    };
    struct Snapshot {
        JournalBook book;
        // The file as its open descriptor showed it.
        CoreFileMetadata metadata;
        // What the book was parsed from; empty when `remembered`, that is
        // when they are the bytes of `accepted_`.
        std::vector<std::uint8_t> bytes;
        bool remembered = false;
    };

    std::optional<CoreFileMetadata> checkDirectory() const;
    // Every check of a read short of parsing. The bytes are compared with
    // `expected`, or without it with those of `accepted_`.
    std::optional<Bytes> readBytes(std::optional<std::string_view> expected = std::nullopt) const
        ORVANE_REQUIRES(lock_);
    // The value of the bytes and its book; fails as an unreadable file.
    static JSValue parsedDocument(std::string_view bytes, JournalBook& book);
    // The bytes read: those of `accepted_` when remembered.
    std::string_view held(const std::vector<std::uint8_t>& bytes, bool remembered) const ORVANE_REQUIRES(lock_);
    // With `taking`, for an edit, a remembered book is moved out, not copied.
    std::optional<Snapshot> read(bool taking = false) const ORVANE_REQUIRES(lock_);
    // What "journals.get" answers for checked bytes; fails as an unreadable file.
    static JSValue answerOf(std::string_view bytes);
    // One edit of the book, saved; the edit's result. Caller holds the lock.
    template <typename Result>
    Result mutate(const std::function<Result(JournalBook&)>& edit) ORVANE_REQUIRES(lock_);
    void save(const std::optional<Snapshot>& before, JournalBook book) ORVANE_REQUIRES(lock_);
    void change(std::string_view journalId, const std::function<void(Journal&)>& edit) ORVANE_REQUIRES(lock_);
    static std::vector<Journal::Member> members(const std::vector<std::string>& meetingIds, std::int64_t nowMs);
    static std::string automaticName(std::string_view title);
    static JournalTheme automaticTheme(const std::vector<Journal>& journals);

    const std::string directory_;
    std::string path_ ORVANE_GUARDED_BY(lock_);
    const std::shared_ptr<const CoreFileSystem> fs_;
    const MakeID makeID_;
    Mutex lock_;
    // The last file this store read or wrote and accepted: its exact bytes,
    // its book and, once asked for, the document "journals.get" answers.
    // Equal bytes parse and check alike, so a read of the same bytes (after
    // every file check) takes these instead of parsing again. Guarded by lock_.
    struct Accepted {
        std::string bytes;
        std::optional<JournalBook> book;
        std::optional<JSValue> document;
    };
    mutable std::optional<Accepted> accepted_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
