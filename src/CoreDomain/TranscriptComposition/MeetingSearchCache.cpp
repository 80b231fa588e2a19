/*
 * Keeps search results per meeting together with the file metadata they were made from, so that a
 * result can be reused while those files look the same. A caller gathers looks, reads files
 * through descriptors checked before and after the read, and hands the result to keep(), which
 * packs it into one string with offsets. Later find() returns the packed entry and unchanged()
 * compares it with the disk. One lock guards the map, the use order and the count of looks, and
 * file access happens outside it. The text scanners at the top cut single members out of JSON
 * without parsing the whole.
 */
#include "CoreDomain/TranscriptComposition/MeetingSearchCache.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

// As many entries as a revision listing reads before it refuses the folder.
constexpr std::size_t kMostFolderEntries = 2'000;

// Two missing files look the same, while a missing and a present one differ. Mode and link count
// are compared on top of what sameFile() covers.
bool sameLook(const std::optional<CoreFileMetadata>& a, const std::optional<CoreFileMetadata>& b) {
    if (!a || !b) return !a && !b;
    return a->mode == b->mode && a->links == b->links && a->sameFile(*b);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns text.size() when nothing but space is left, so callers check the bound before they read
// a byte.
std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && isSpace(text[at])) ++at;
    return at;
}

// Past the string that opens at `at`; npos when it does not end. A quote
// ends it unless an odd run of backslashes stands before it.
std::size_t skipString(std::string_view text, std::size_t at) {
    // In "a\"b" with its opening quote at 0, the quote at 3 has one backslash before it and is
    // passed over; the one at 5 has none, so the result is 6.
    for (std::size_t from = at + 1;;) {
        const std::size_t quote = text.find('"', from);
        if (quote == std::string_view::npos) return quote;
        // The count stops at the first byte of the string, so backslashes in front of the opening
        // quote are never included.
        std::size_t backslashes = 0;
        while (quote - backslashes > at + 1 && text[quote - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return quote + 1;
        from = quote + 1;
    }
}

// The bytes that can change the state of skipContainer(). The vector test in stopsOf() must accept
// exactly this set, or the two paths would disagree.
bool isStop(char c) { return c == '"' || c == '\\' || c == '{' || c == '[' || c == '}' || c == ']'; }

// Bit k set when byte `from + k` of the sixteen from `from` is a quote, a
// backslash or a bracket. The bytes past `size` count as none.
std::uint32_t stopsOf(const char* data, std::size_t from, std::size_t size) {
#if defined(__SSE2__)
    // The load reads sixteen bytes whatever they are, so a shorter rest goes to the loop below.
    if (from + 16 <= size) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
        // With the 0x20 bit set, '[' reads as '{' and ']' as '}'.
        const __m128i folded = _mm_or_si128(block, _mm_set1_epi8(0x20));
        // Quote and backslash are compared unfolded, since folding would let other bytes match the
        // quote. For the brackets folding is exact: only 0x5B and 0x7B become 0x7B, and only 0x5D
        // and 0x7D become 0x7D.
        const __m128i hits = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))),
            _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')), _mm_cmpeq_epi8(folded, _mm_set1_epi8('}'))));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(hits));
    }
#endif
    // Gives the same mask byte by byte: a last block holding {"a" sets bits 0, 1 and 3, which is
    // 11.
    std::uint32_t stops = 0;
    for (std::size_t at = from; at < std::min(from + 16, size); ++at) {
        if (isStop(data[at])) stops |= 1u << (at - from);
    }
    return stops;
}

// Past the object or array that opens at `at`; npos when it does not end.
// Brackets are counted whatever their kind, and only outside strings. Inside
// a string a backslash takes the byte after it, so a quote ends the string
// exactly when an even run of backslashes stands before it. A revision's
// transcript is most of its file: its bytes are looked at sixteen at a time,
// and only those that can matter one by one.
std::size_t skipContainer(std::string_view text, std::size_t at) {
    // The byte at `at` must be an opening bracket. It raises the depth to 1 first, so the unsigned
    // depth cannot fall below zero before the matching close returns.
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t depth = 0;
    bool inString = false;
    // The byte after a backslash in a string is taken by it.
    std::size_t taken = 0;
    for (std::size_t from = at; from < size; from += 16) {
        std::uint32_t stops = stopsOf(data, from, size);
        while (stops != 0) {
            // The lowest set bit is the earliest byte, so stops are handled in text order; the
            // next line clears that bit.
            const std::size_t position = from + static_cast<std::size_t>(__builtin_ctz(stops));
            stops &= stops - 1;
            if (position < taken) continue;
            const char c = data[position];
            if (inString) {
                if (c == '\\') {
                    taken = position + 2;
                } else if (c == '"') {
                    inString = false;
                }
            } else if (c == '"') {
                inString = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c != '\\' && --depth == 0) {
                // For {"a":"]"} the bracket at 6 lies in a string and is ignored, the brace at 8
                // brings the depth to 0, and the result is 9.
                return position + 1;
            }
        }
    }
    return std::string_view::npos;
}

// Past the value that starts at `at`; npos when it does not end. The bytes
// were accepted by the parser when the entry was made, so only their extent
// is needed here.
std::size_t skipValue(std::string_view text, std::size_t at) {
    // A number or literal runs up to a space, a comma, a closing bracket or the end of the text.
    // When no byte belongs to it, the result equals `at`, which member() takes as a missing value.
    if (at >= text.size()) return std::string_view::npos;
    if (text[at] == '"') return skipString(text, at);
    if (text[at] == '{' || text[at] == '[') return skipContainer(text, at);
    while (at < text.size() && !isSpace(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
    return at;
}

// Mirrors skipSpace() for walking backwards: `end` is one past the last byte looked at, and 0
// means that only space was found.
std::size_t skipSpaceBack(std::string_view text, std::size_t end) {
    while (end > 0 && isSpace(text[end - 1])) --end;
    return end;
}

// The opening quote of the string whose closing quote is at `close`; npos
// when the text does not show it. A quote inside a string follows an odd
// run of backslashes, and a run must have a byte before it to be counted.
std::size_t stringStartBefore(std::string_view text, std::size_t close) {
    // For :"a\"b" with the closing quote at 6, the quote at 4 follows one backslash and is passed
    // over, then the one at 1 follows none and is returned.
    for (std::size_t at = close; at > 0;) {
        const std::size_t quote = text.rfind('"', at - 1);
        if (quote == std::string_view::npos) return quote;
        std::size_t backslashes = 0;
        while (quote > backslashes && text[quote - backslashes - 1] == '\\') ++backslashes;
        // The run reaches the start of the text, which may be a cut in the middle of a longer run,
        // so its parity is unknown. A quote at position 0 is refused for the same reason.
        if (quote == backslashes) return std::string_view::npos;
        if (backslashes % 2 == 0) return quote;
        at = quote;
    }
    return std::string_view::npos;
}

// The start of the value whose last byte is just before `end`; npos when
// the text does not show all of it.
std::size_t valueStartBefore(std::string_view text, std::size_t end) {
    if (end == 0) return std::string_view::npos;
    const char last = text[end - 1];
    if (last == '"') return stringStartBefore(text, end - 1);
    if (last == '}' || last == ']') {
        // Walks back with closing brackets raising the depth and opening ones lowering it. The
        // first byte seen is the closing bracket itself, so the depth is at least 1 before an
        // opening one is met.
        std::size_t depth = 0;
        for (std::size_t at = end; at > 0;) {
            const char c = text[--at];
            if (c == '"') {
                // Jumps to the opening quote, so brackets inside strings are not counted. If that
                // quote cannot be established, the whole value is given up.
                at = stringStartBefore(text, at);
                if (at == std::string_view::npos) return at;
            } else if (c == '}' || c == ']') {
                ++depth;
            } else if ((c == '{' || c == '[') && --depth == 0) {
                return at;
            }
        }
        return std::string_view::npos;
    }
    // A number or literal is followed back to the separator before it: in ,"n":12 with `end` at 7
    // the walk stops behind the colon and returns 5.
    std::size_t at = end;
    while (at > 0 && !isSpace(text[at - 1]) && text[at - 1] != ',' && text[at - 1] != ':' && text[at - 1] != '[' &&
           text[at - 1] != '{')
        --at;
    // A number or literal that reaches the start may go on before it.
    return at == 0 ? std::string_view::npos : at;
}

}  // namespace

// Both bounds are raised to at least 1, so an entry that keep() accepts fits once the others have
// been pushed out.
MeetingSearchCache::MeetingSearchCache(const CoreDirectoryFileSystem& fileSystem, std::size_t maximumMeetings,
                                       std::size_t maximumLooks)
    : fileSystem_(fileSystem),
      maximumMeetings_(std::max<std::size_t>(maximumMeetings, 1)),
      maximumLooks_(std::max<std::size_t>(maximumLooks, 1)) {}

// Lays all text out in one string: the paths, the title, the base row as JSON, then the start.
// Each part begins where the one before it ends, so only end offsets are kept. Returns null for an
// entry that cannot be held without loss, and keep() then stores nothing.
std::shared_ptr<const MeetingSearchCache::Packed> MeetingSearchCache::Packed::pack(const std::string& meetingId,
                                                                                   const Entry& entry) {
    auto packed = std::make_shared<Packed>();
    const std::string folder = meetingId + "/";
    packed->looks_.reserve(entry.looks.size());
    for (const Look& look : entry.looks) {
        KeptLook& kept = packed->looks_.emplace_back();
        // Paths below the meeting drop the folder prefix, and pathOf() puts it back. For meeting
        // m1, m1/manifest.json is stored as manifest.json with pathEnd 13, and m1/transcript.json
        // then ends at 28.
        kept.belowMeeting = look.relative.starts_with(folder);
        packed->text_.append(std::string_view(look.relative).substr(kept.belowMeeting ? folder.size() : 0));
        kept.pathEnd = static_cast<std::uint32_t>(packed->text_.size());
        // A missing file keeps its slot and path, so its later appearance counts as a change in
        // unchanged().
        if (!look.metadata) continue;
        const CoreFileMetadata& seen = *look.metadata;
        // The kept link count has 32 bits; a cut value could match a different count later.
        if (seen.links > UINT32_MAX) return nullptr;
        kept.present = true;
        kept.device = seen.device;
        kept.inode = seen.inode;
        kept.size = seen.size;
        kept.modifiedMs = seen.modifiedMs;
        kept.changedMs = seen.changedMs;
        kept.links = static_cast<std::uint32_t>(seen.links);
        kept.mode = seen.mode;
    }
    packed->text_.append(entry.title);
    packed->titleEnd_ = static_cast<std::uint32_t>(packed->text_.size());
    // The row goes out as the search made it: only a text that reads back
    // to the same print stands for it.
    const std::string base = JSValue(entry.base).compact();
    try {
        if (JSValue::parse(base).compact() != base) return nullptr;
    } catch (...) {
        return nullptr;
    }
    packed->text_.append(base);
    packed->baseEnd_ = static_cast<std::uint32_t>(packed->text_.size());
    if (entry.startedAt) {
        // A string is stored as its bare characters, so startedAs() can compare it without
        // parsing. Other values are stored as JSON, and start_ records which form was used.
        if (const std::string* text = entry.startedAt->string()) {
            packed->start_ = Start::text;
            packed->text_.append(*text);
        } else {
            packed->start_ = Start::value;
            packed->text_.append(entry.startedAt->compact());
        }
    }
    // One check at the end covers the offsets cast above: the text only grows, so if its final
    // size fits in 32 bits, each earlier end did too.
    if (packed->text_.size() > UINT32_MAX) return nullptr;
    packed->text_.shrink_to_fit();
    // The transcript is not copied into the text; it is handed over as the entry holds it.
    packed->transcript_ = entry.transcript;
    packed->failureMarkUnsaved_ = entry.failureMarkUnsaved;
    packed->unavailable_ = entry.unavailable;
    packed->incomplete_ = entry.incomplete;
    packed->transcriptMember_ = entry.transcriptMember;
    return packed;
}

// Rebuilds a path into the caller's string, which lets unchanged() reuse one buffer for all looks.
// With path ends 13 and 28, look 1 is the 15 bytes from 13.
void MeetingSearchCache::Packed::pathOf(const std::string& meetingId, std::size_t at, std::string& path) const {
    const std::size_t from = at == 0 ? 0 : looks_[at - 1].pathEnd;
    const std::string_view stored = std::string_view(text_).substr(from, looks_[at].pathEnd - from);
    path.clear();
    if (looks_[at].belowMeeting) {
        path.append(meetingId);
        path.push_back('/');
    }
    path.append(stored);
}

std::optional<CoreFileMetadata> MeetingSearchCache::Packed::metadata(std::size_t at) const noexcept {
    const KeptLook& kept = looks_[at];
    if (!kept.present) return std::nullopt;
    CoreFileMetadata seen;
    seen.device = kept.device;
    seen.inode = kept.inode;
    seen.size = kept.size;
    seen.modifiedMs = kept.modifiedMs;
    seen.changedMs = kept.changedMs;
    seen.links = kept.links;
    seen.mode = kept.mode;
    return seen;
}

MeetingSearchCache::Look MeetingSearchCache::Packed::look(const std::string& meetingId, std::size_t at) const {
    Look out;
    pathOf(meetingId, at, out.relative);
    out.metadata = metadata(at);
    return out;
}

bool MeetingSearchCache::Packed::sameAs(std::size_t at, const std::optional<CoreFileMetadata>& seen) const noexcept {
    return sameLook(metadata(at), seen);
}

// The title starts where the last path ends, or at 0 for an entry without looks.
std::string_view MeetingSearchCache::Packed::title() const noexcept {
    const std::size_t from = looks_.empty() ? 0 : looks_.back().pathEnd;
    return std::string_view(text_).substr(from, titleEnd_ - from);
}

// Tells whether a listed start equals the one the entry was made with; a null pointer matches only
// an entry that had none. The start is the last part of the text, so it needs no end offset.
bool MeetingSearchCache::Packed::startedAs(const JSValue* listed) const {
    const std::string_view stored = std::string_view(text_).substr(baseEnd_);
    switch (start_) {
        case Start::absent:
            return listed == nullptr;
        case Start::text:
            return listed && listed->string() && *listed->string() == stored;
        case Start::value:
            return listed && JSValue::parse(stored) == *listed;
    }
    return false;
}

// Parses a fresh row on each call, so the caller may change it without touching the shared entry.
// pack() has already shown that this text parses and prints back the same.
JSObject MeetingSearchCache::Packed::base() const {
    JSValue row = JSValue::parse(std::string_view(text_).substr(titleEnd_, baseEnd_ - titleEnd_));
    return std::move(*row.object());
}

// The result shares ownership, so an entry stays valid for its reader even if another thread
// evicts it right after the lock is released.
std::shared_ptr<const MeetingSearchCache::Packed> MeetingSearchCache::find(const std::string& meetingId) {
    MutexLock hold(lock_);
    const auto found = kept_.find(meetingId);
    if (found == kept_.end()) return nullptr;
    // Moves the node to the front as the latest used. Splicing leaves list iterators valid, so the
    // `use` kept in the map still points to it.
    order_.splice(order_.begin(), order_, found->second.use);
    return found->second.entry;
}

// Replaces what is kept for the meeting. A result that is too large or cannot be packed still
// removes the older entry, so the outdated one is not found again.
void MeetingSearchCache::keep(const std::string& meetingId, const Entry& made) {
    // Packed before the lock, which every searching thread takes.
    std::shared_ptr<const Packed> entry = made.looks.size() > maximumLooks_ ? nullptr : Packed::pack(meetingId, made);
    MutexLock hold(lock_);
    forgetLocked(meetingId);
    // An entry larger than the bound would only push every other one out.
    if (!entry) return;
    // The list node comes first because the map entry stores an iterator to it. If the map
    // insertion throws, the node is taken out again, so the list and the map name the same
    // meetings.
    order_.push_front(meetingId);
    try {
        kept_.emplace(meetingId, Kept{entry, order_.begin()});
    } catch (...) {
        order_.pop_front();
        throw;
    }
    // Entries leave from the back, the least recently used, until both bounds hold. With a bound
    // of 100 looks, keeping 20 on top of 60 and 30 gives 110; if the 60 are the oldest they go and
    // 50 remain. The id is copied for the call because forgetLocked() erases the list node that
    // holds it.
    looks_ += entry->lookCount();
    while (kept_.size() > maximumMeetings_ || looks_ > maximumLooks_) forgetLocked(std::string(order_.back()));
}

void MeetingSearchCache::forget(const std::string& meetingId) {
    MutexLock hold(lock_);
    forgetLocked(meetingId);
}

// The caller must hold the lock. The look count, the list node and the map entry are removed
// together, and the map entry goes last since the other two steps read from it.
void MeetingSearchCache::forgetLocked(const std::string& meetingId) {
    const auto found = kept_.find(meetingId);
    if (found == kept_.end()) return;
    looks_ -= found->second.entry->lookCount();
    order_.erase(found->second.use);
    kept_.erase(found);
}

void MeetingSearchCache::clear() {
    MutexLock hold(lock_);
    kept_.clear();
    order_.clear();
    looks_ = 0;
}

std::size_t MeetingSearchCache::size() {
    MutexLock hold(lock_);
    return kept_.size();
}

std::size_t MeetingSearchCache::looksKept() {
    MutexLock hold(lock_);
    return looks_;
}

// Records the metadata of the files and folders a result depends on, missing ones included.
// Returns nothing when the meeting has no revisions folder, when a folder holds too many entries,
// or when a call throws.
std::optional<std::vector<MeetingSearchCache::Look>> MeetingSearchCache::looks(
    std::int32_t rootFolder, const std::string& root, const std::string& meetingId) const noexcept {
    if (rootFolder < 0) return std::nullopt;
    try {
        std::vector<Look> out;
        // Appends one look and returns a copy of its metadata, which stays usable when `out`
        // grows.
        const auto look = [&](std::string relative) {
            std::optional<CoreFileMetadata> metadata = fileSystem_.metadataBelowIfPresent(rootFolder, relative);
            out.push_back(Look{std::move(relative), std::move(metadata)});
            return out.back().metadata;
        };
        look(meetingId + "/manifest.json");
        look(meetingId + "/transcript.json");
        for (const char* folder : {"/transcript-revisions", "/transcript-snapshots"}) {
            const std::optional<CoreFileMetadata> seen = look(meetingId + folder);
            if (!seen || !seen->isDirectory()) {
                // A meeting without revisions is read on the saved path.
                if (std::string_view(folder) == "/transcript-revisions") return std::nullopt;
                // Snapshots are optional: the missing folder has its look already, so its creation
                // later shows as a difference.
                continue;
            }
            std::vector<std::string> names = fileSystem_.entries(root + "/" + meetingId + folder);
            // The whole meeting is refused rather than listed in part, since files left out could
            // change unnoticed.
            if (names.size() > kMostFolderEntries) return std::nullopt;
            // same() compares lists position by position, so the order in which the file system
            // lists names must not matter.
            std::sort(names.begin(), names.end());
            for (const std::string& name : names) look(meetingId + folder + "/" + name);
        }
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

// A failed listing gives nullopt, which callers can tell from an empty root.
std::optional<std::vector<std::string>> MeetingSearchCache::meetingFolders(const std::string& root) const noexcept {
    try {
        return fileSystem_.entries(root);
    } catch (...) {
        return std::nullopt;
    }
}

// Looks again at the kept paths only and stops at the first difference. A file added to a
// revisions folder has no kept path, so it shows only through the folder's own metadata. A failure
// counts as a change.
bool MeetingSearchCache::unchanged(std::int32_t rootFolder, const std::string& meetingId,
                                   const Packed& kept) const noexcept {
    if (rootFolder < 0) return false;
    try {
        std::string path;
        for (std::size_t at = 0; at < kept.lookCount(); ++at) {
            kept.pathOf(meetingId, at, path);
            if (!kept.sameAs(at, fileSystem_.metadataBelowIfPresent(rootFolder, path))) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Takes the metadata anew for the same paths in the same order, so the result can be set against
// the first list with same(). Folders are not listed again.
std::optional<std::vector<MeetingSearchCache::Look>> MeetingSearchCache::looksAgain(
    std::int32_t rootFolder, const std::vector<Look>& looks) const noexcept {
    if (rootFolder < 0) return std::nullopt;
    try {
        std::vector<Look> out;
        out.reserve(looks.size());
        for (const Look& look : looks) {
            out.push_back(Look{look.relative, fileSystem_.metadataBelowIfPresent(rootFolder, look.relative)});
        }
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// The bytes of a file below the root when the opened file passes `expected`,
// which answers how it must look, and still looks so once read: its last
// `tailBytes` when given and the file system reads at an offset, else all.
std::optional<std::vector<std::uint8_t>> meetingSearchRead(
    const CoreDirectoryFileSystem& fileSystem, std::int32_t rootFolder, const std::string& relative,
    const std::function<std::optional<CoreFileMetadata>(const CoreFileMetadata&)>& expected,
    std::optional<std::int64_t> tailBytes = std::nullopt) noexcept {
    // Negative until the open succeeds, which tells the handler whether there is a descriptor to
    // close.
    std::int32_t descriptor = -1;
    try {
        descriptor = fileSystem.openReadBelow(rootFolder, relative);
        std::optional<std::vector<std::uint8_t>> bytes;
        // The check runs on the opened descriptor rather than on the path, so it concerns the very
        // file that is read. When it refuses, `bytes` stays empty and the file is still closed.
        if (const auto looks = expected(fileSystem.metadata(descriptor))) {
            const auto* offsets = dynamic_cast<const CoreMediaFileSystem*>(&fileSystem);
            // A file of 1000 bytes with a tail of 300 is read from 700. A tail of 2000 gives 0,
            // which means the whole file.
            const std::int64_t from = offsets && tailBytes ? std::max<std::int64_t>(0, looks->size - *tailBytes) : 0;
            // One byte more than expected is allowed for, so that growth can show as a wrong
            // length: for the tail of 300 the limit is 301, and only exactly 300 are accepted.
            bytes = from > 0 ? offsets->read(descriptor, looks->size - from + 1, from)
                             : fileSystem.readExpecting(descriptor, looks->size + 1, looks->size);
            // The second look at the descriptor catches a change during the read that left the
            // length as it was.
            if (static_cast<std::int64_t>(bytes->size()) != looks->size - from ||
                !sameLook(fileSystem.metadata(descriptor), looks)) {
                bytes.reset();
            }
        }
        closeQuietly(fileSystem, descriptor);
        return bytes;
    } catch (...) {
        if (descriptor >= 0) closeQuietly(fileSystem, descriptor);
        return std::nullopt;
    }
}

}  // namespace

// Reads a file only if it still looks as it did in `look`, which ties the bytes to the metadata
// kept with the result. Missing files and anything but regular files are refused before opening.
std::optional<std::vector<std::uint8_t>> MeetingSearchCache::readUnchanged(std::int32_t rootFolder,
                                                                           const Look& look) const noexcept {
    if (rootFolder < 0 || !look.metadata || !look.metadata->isRegular()) return std::nullopt;
    return meetingSearchRead(fileSystem_, rootFolder, look.relative,
                             [&](const CoreFileMetadata& opened) -> std::optional<CoreFileMetadata> {
                                 if (!sameLook(opened, look.metadata)) return std::nullopt;
                                 return look.metadata;
                             });
}

// Has no earlier look to hold the file to, so the metadata found at opening becomes the
// expectation for the end of the read. A file of exactly `maximumBytes` is accepted.
std::optional<std::vector<std::uint8_t>> MeetingSearchCache::readBelow(std::int32_t rootFolder,
                                                                       const std::string& relative,
                                                                       std::int64_t maximumBytes) const noexcept {
    if (rootFolder < 0) return std::nullopt;
    return meetingSearchRead(fileSystem_, rootFolder, relative,
                             [&](const CoreFileMetadata& opened) -> std::optional<CoreFileMetadata> {
                                 if (!opened.isRegular() || opened.size > maximumBytes) return std::nullopt;
                                 return opened;
                             });
}

std::optional<MeetingSearchCache::Tail> MeetingSearchCache::readTailBelow(std::int32_t rootFolder,
                                                                          const std::string& relative,
                                                                          std::int64_t maximumBytes,
                                                                          std::int64_t tailBytes) const noexcept {
    if (rootFolder < 0) return std::nullopt;
    std::int64_t size = 0;
    std::optional<std::vector<std::uint8_t>> bytes = meetingSearchRead(
        fileSystem_, rootFolder, relative,
        [&](const CoreFileMetadata& opened) -> std::optional<CoreFileMetadata> {
            // The limit applies to the whole file, not to the tail that is read.
            if (!opened.isRegular() || opened.size > maximumBytes) return std::nullopt;
            size = opened.size;
            return opened;
        },
        tailBytes);
    if (!bytes) return std::nullopt;
    // True when the bytes cover the file, either because it is no longer than the tail or because
    // the file system cannot read at an offset. Otherwise the text may begin in the middle of a
    // value.
    const bool whole = static_cast<std::int64_t>(bytes->size()) == size;
    return Tail{std::move(*bytes), whole};
}

// Paths count as well as metadata, and so does order: the same files listed differently are not
// the same.
bool MeetingSearchCache::same(const std::vector<Look>& a, const std::vector<Look>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t at = 0; at < a.size(); ++at) {
        if (a[at].relative != b[at].relative || !sameLook(a[at].metadata, b[at].metadata)) return false;
    }
    return true;
}

// Missing files do not hold this back, and an empty list counts as settled. One present file that
// is not settled at `clockMs` makes the answer false.
bool MeetingSearchCache::settled(const std::vector<Look>& looks, double clockMs) {
    return std::all_of(looks.begin(), looks.end(),
                       [&](const Look& look) { return !look.metadata || look.metadata->settled(clockMs); });
}

// Gives nullopt both for text that could not be followed and for an absent member; callers that
// must tell these apart use member().
std::optional<std::string_view> MeetingSearchCache::memberText(std::string_view json, std::string_view key) {
    const Member found = member(json, key);
    return found.followed ? found.text : std::nullopt;
}

// Walks the top level of an object and returns the raw text of one value, quotes included for a
// string: key b in {"a":1,"b":[2]} gives [2]. An empty result means the walk could not follow the
// text, whereas `followed` without a text means the object has no such member. The walk goes on to
// the end even after a hit, to find repeats and trailing bytes.
MeetingSearchCache::Member MeetingSearchCache::member(std::string_view json, std::string_view key) {
    std::size_t at = skipSpace(json, 0);
    if (at >= json.size() || json[at] != '{') return {};
    at = skipSpace(json, at + 1);
    std::optional<std::string_view> found;
    if (at < json.size() && json[at] == '}') return {skipSpace(json, at + 1) == json.size(), std::nullopt};
    while (true) {
        if (at >= json.size() || json[at] != '"') return {};
        const std::size_t nameEnd = skipString(json, at);
        if (nameEnd == std::string_view::npos) return {};
        // nameEnd is one past the closing quote, so both quotes are left out: a name from 1 to 4
        // has two characters.
        const std::string_view name = json.substr(at + 1, nameEnd - at - 2);
        // An escaped name could spell the key in another way, so a plain comparison would not be
        // enough.
        if (name.find('\\') != std::string_view::npos) return {};
        at = skipSpace(json, nameEnd);
        if (at >= json.size() || json[at] != ':') return {};
        const std::size_t valueStart = skipSpace(json, at + 1);
        const std::size_t valueEnd = skipValue(json, valueStart);
        // Equal ends mean there is no value at all, as in {"a":}.
        if (valueEnd == std::string_view::npos || valueEnd == valueStart) return {};
        if (name == key) {
            // A repeated member is the parser's to decide.
            if (found) return {};
            found = json.substr(valueStart, valueEnd - valueStart);
        }
        at = skipSpace(json, valueEnd);
        if (at < json.size() && json[at] == ',') {
            // The next round demands a quote, so a comma right before the closing brace is
            // refused.
            at = skipSpace(json, at + 1);
            continue;
        }
        if (at < json.size() && json[at] == '}') break;
        return {};
    }
    // Only space may follow the object; other bytes make the whole text unfollowed, even when the
    // key was found.
    if (skipSpace(json, at + 1) != json.size()) return {};
    return {true, found};
}

// Searches from the end, so the start of the text may be cut off anywhere. For key id in
// 9],"id":"x","n":5} it passes n and returns "x". It stops at the first hit and does not see
// earlier repeats. A key that is not met gives an empty result, never a statement that the member
// is absent.
MeetingSearchCache::Member MeetingSearchCache::lastMember(std::string_view tail, std::string_view key) {
    std::size_t end = skipSpaceBack(tail, tail.size());
    if (end == 0 || tail[end - 1] != '}') return {};
    // Steps inside the closing brace of the outer object; from here `end` is one past the value
    // being examined.
    --end;
    while (true) {
        end = skipSpaceBack(tail, end);
        const std::size_t valueStart = valueStartBefore(tail, end);
        // Reached when the value begins before the tail does, so the members in front of it cannot
        // be read.
        if (valueStart == std::string_view::npos) return {};
        std::size_t at = skipSpaceBack(tail, valueStart);
        if (at == 0 || tail[at - 1] != ':') return {};
        at = skipSpaceBack(tail, at - 1);
        if (at == 0 || tail[at - 1] != '"') return {};
        const std::size_t nameStart = stringStartBefore(tail, at - 1);
        if (nameStart == std::string_view::npos) return {};
        const std::string_view name = tail.substr(nameStart + 1, at - nameStart - 2);
        // Names the parser could read as another text are left to it.
        if (std::any_of(name.begin(), name.end(), [](char c) { return c == '\\' || (c & 0x80) != 0; })) return {};
        if (name == key) return {true, tail.substr(valueStart, end - valueStart)};
        at = skipSpaceBack(tail, nameStart);
        // Without a comma before the name there is no further member to walk to: either the object
        // opens here or the tail begins.
        if (at == 0 || tail[at - 1] != ',') return {};
        // The comma is left out, so the next round starts at the end of the preceding value.
        end = at - 1;
    }
}

}  // namespace orvane
