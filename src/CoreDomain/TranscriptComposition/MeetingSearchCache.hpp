#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// What library search made of a meeting that has transcript revisions, kept
// while every file its read depended on looks as it did then: the search
// then looks at those files and reads only the one that holds the current
// transcript, to screen and scan it on its bytes, instead of checking the
// lineage and the snapshot and building the document again. The meetings
// used last are kept, as many as a search reads, with at most as many looks
// in all as such a library with five revisions a meeting takes. Each is
// kept packed, in two blocks: a library of ten thousand corrected meetings
// is read ahead after every open, searched or not.
class MeetingSearchCache {
public:
    // One path below the library root and what a look at it saw; none when
    // nothing was there.
    struct Look {
        std::string relative;
        std::optional<CoreFileMetadata> metadata;
    };
    // What a search made of a meeting, handed to keep().
    struct Entry {
        std::vector<Look> looks;
        bool failureMarkUnsaved = false;
        // The read's "startedAt", which the listing's must match.
        std::optional<JSValue> startedAt;
        std::string title;
        bool unavailable = false;
        bool incomplete = false;
        // The row without "match" and "titleHighlights".
        JSObject base;
        // The look of looks that holds the current transcript, whole or as
        // its "transcript" member; none when there is nothing to search.
        std::optional<std::size_t> transcript;
        bool transcriptMember = false;
    };
    // An entry as kept: the looks' times and identities in one block, and
    // their paths (without the meeting's folder), the title and the row's
    // compact text in another.
    class Packed {
    public:
        // None when the entry cannot be kept so: a value that does not print
        // back as it was read, or more links than a look keeps.
        static std::shared_ptr<const Packed> pack(const std::string& meetingId, const Entry& entry);

        std::size_t lookCount() const noexcept { return looks_.size(); }
        Look look(const std::string& meetingId, std::size_t at) const;
        // The look's path below the library root, written into `path`.
        void pathOf(const std::string& meetingId, std::size_t at, std::string& path) const;
        // Whether `seen` is what the look saw.
        bool sameAs(std::size_t at, const std::optional<CoreFileMetadata>& seen) const noexcept;
        bool failureMarkUnsaved() const noexcept { return failureMarkUnsaved_; }
        bool unavailable() const noexcept { return unavailable_; }
        bool incomplete() const noexcept { return incomplete_; }
        std::string_view title() const noexcept;
        // Whether the listing's "startedAt" (null when absent) is the read's.
        bool startedAs(const JSValue* listed) const;
        JSObject base() const;
        std::optional<std::size_t> transcript() const noexcept { return transcript_; }
        bool transcriptMember() const noexcept { return transcriptMember_; }

    private:
        // What the look saw, as a look gives it; the owner is not kept.
        std::optional<CoreFileMetadata> metadata(std::size_t at) const noexcept;

        struct KeptLook {
            std::uint64_t device = 0;
            std::uint64_t inode = 0;
            std::int64_t size = 0;
            double modifiedMs = 0;
            double changedMs = 0;
            std::uint32_t links = 0;
            std::uint32_t mode = 0;
            // Where its path ends in text_.
            std::uint32_t pathEnd = 0;
            bool present = false;
            // The path was stored without the meeting's folder and its slash.
            bool belowMeeting = false;
        };
        enum class Start : std::uint8_t { absent, text, value };

        std::vector<KeptLook> looks_;
        // The paths, then the title, the row and the start.
        std::string text_;
        std::uint32_t titleEnd_ = 0;
        std::uint32_t baseEnd_ = 0;
        std::optional<std::size_t> transcript_;
        Start start_ = Start::absent;
        bool failureMarkUnsaved_ = false;
        bool unavailable_ = false;
        bool incomplete_ = false;
        bool transcriptMember_ = false;
    };

    static constexpr std::size_t maximumMeetingsByDefault = 10'000;
    static constexpr std::size_t maximumLooksByDefault = 100'000;

    explicit MeetingSearchCache(const CoreDirectoryFileSystem& fileSystem,
                                std::size_t maximumMeetings = maximumMeetingsByDefault,
                                std::size_t maximumLooks = maximumLooksByDefault);
    MeetingSearchCache(const MeetingSearchCache&) = delete;
    MeetingSearchCache& operator=(const MeetingSearchCache&) = delete;

    // The entry kept for the meeting, made the one used last.
    std::shared_ptr<const Packed> find(const std::string& meetingId);
    // Kept packed; an entry that cannot be packed is not kept.
    void keep(const std::string& meetingId, const Entry& entry);
    // Whether every file the kept entry looked at looks the same now.
    bool unchanged(std::int32_t rootFolder, const std::string& meetingId, const Packed& kept) const noexcept;
    void forget(const std::string& meetingId);
    // Every entry let go: a library that closed keeps nothing of its files here.
    void clear();
    std::size_t size();
    // The looks of all entries kept.
    std::size_t looksKept();
    // Counts a kept transcript scanned for a query its bytes may hold.
    void countScan() noexcept { scans_.fetch_add(1, std::memory_order_relaxed); }
    std::size_t scans() const noexcept { return scans_.load(std::memory_order_relaxed); }

    // The looks, below the open root `rootFolder`, at the files a search read
    // of the meeting depends on: its manifest and saved transcript, its
    // revision folder and every revision file, and every snapshot file. None
    // without a revision folder, or when a look fails.
    std::optional<std::vector<Look>> looks(std::int32_t rootFolder, const std::string& root,
                                           const std::string& meetingId) const noexcept;
    // The names in the library root `root`; none when it cannot be read.
    std::optional<std::vector<std::string>> meetingFolders(const std::string& root) const noexcept;
    // The same paths looked at again; none when a look fails.
    std::optional<std::vector<Look>> looksAgain(std::int32_t rootFolder, const std::vector<Look>& looks) const noexcept;
    // The bytes of the file, read below the root, only while it looks as `look` does.
    std::optional<std::vector<std::uint8_t>> readUnchanged(std::int32_t rootFolder, const Look& look) const noexcept;
    // The bytes of a regular file of at most `maximumBytes` below the root,
    // unchanged while read; none otherwise.
    std::optional<std::vector<std::uint8_t>> readBelow(std::int32_t rootFolder, const std::string& relative,
                                                       std::int64_t maximumBytes) const noexcept;
    // The same file's last `tailBytes` (all of it when it is no longer, or
    // when the file system cannot read at an offset), and whether that is
    // the whole file.
    struct Tail {
        std::vector<std::uint8_t> bytes;
        bool whole = false;
    };
    std::optional<Tail> readTailBelow(std::int32_t rootFolder, const std::string& relative, std::int64_t maximumBytes,
                                      std::int64_t tailBytes) const noexcept;

    static bool same(const std::vector<Look>& a, const std::vector<Look>& b);
    // Every file there settled: see CoreFileMetadata::settled.
    static bool settled(const std::vector<Look>& looks, double clockMs);
    // The text of the top-level member `key` of a JSON object, when the
    // object holds it once and this reader follows the text (no escape in a
    // member name); none otherwise.
    static std::optional<std::string_view> memberText(std::string_view json, std::string_view key);
    // The same, telling an object that lacks the member (followed, no text)
    // from one this reader leaves to the parser (not followed).
    struct Member {
        bool followed = false;
        std::optional<std::string_view> text;
    };
    static Member member(std::string_view json, std::string_view key);
    // The text of the last top-level member `key` of the JSON object whose
    // end `tail` holds, found walking back from its closing brace: the value
    // the parser keeps, however often the key occurs. Followed only when the
    // member is found before the walk leaves `tail` or meets a name with an
    // escape or a byte past ASCII; the bytes must be a valid document for
    // the text to be its member's.
    static Member lastMember(std::string_view tail, std::string_view key);

private:
    struct Kept {
        std::shared_ptr<const Packed> entry;
        std::list<std::string>::iterator use;
    };

    const CoreDirectoryFileSystem& fileSystem_;
    const std::size_t maximumMeetings_;
    const std::size_t maximumLooks_;
    Mutex lock_;
    std::unordered_map<std::string, Kept> kept_ ORVANE_GUARDED_BY(lock_);
    // The meetings of kept_, the one used last first.
    std::list<std::string> order_ ORVANE_GUARDED_BY(lock_);
    std::size_t looks_ ORVANE_GUARDED_BY(lock_) = 0;
    std::atomic<std::size_t> scans_{0};

    void forgetLocked(const std::string& meetingId) ORVANE_REQUIRES(lock_);
};

}  // namespace orvane
