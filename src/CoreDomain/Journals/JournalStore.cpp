/*
 * Keeps the journals in one JSON file and makes each change as a locked cycle of reading, editing
 * and saving. A changing method checks its arguments, takes `lock_` and reaches `mutate`, which
 * runs `read`, the edit and `save`. `accepted_` remembers file bytes together with the book and
 * the printed document they give, so an unchanged file is compared instead of parsed; its parts
 * must describe the same bytes. The strict reader `bookOf` checks data coming from the file and,
 * before a save, data going to it.
 */
#include "CoreDomain/Journals/JournalStore.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory_resource>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreStoreFolder.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Journals/JournalError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {
namespace journal_store_detail {

constexpr const char* fileName = "journals.json";
// The piece a remembered file is compared in.
constexpr std::int64_t comparedPiece = 1 << 20;

// A canonical time text: what JSText::iso prints, read back. Read once: a
// text with a four-digit year that epochMs accepts has every field in range
// and zero-padded, so it prints back as given; only the six-digit year form
// can differ from its printed one.
std::optional<std::int64_t> time(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    if (!text) return std::nullopt;
    const std::optional<std::int64_t> ms = JSText::epochMs(*text);
    if (!ms) return std::nullopt;
    if (text->front() >= '0' && text->front() <= '9') return ms;
    // A text with a signed year has to print back unchanged, which leaves each instant a single
    // accepted spelling.
    return JSText::iso(*ms) == *text ? ms : std::nullopt;
}

// The result points into the document that holds `value`, so it must be copied before that
// document goes away. Null stands for a value that is no string as well as for a text that is no
// UUID.
const std::string* uuid(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    return text && JSText::isUUID(*text) ? text : nullptr;
}

// Set members of a shared-shape template in place: every journal member and
// link object then shares one key list.
JSValue& member(JSObject& object, std::string_view key) { return *object.get(key); }

// With `keepMeetings` false the members are only checked, not copied; with
// `expected` they must also equal its members, one by one.
std::optional<Journal> journal(const JSValue& value, std::pmr::unordered_set<std::string_view>& meetingIds,
                               bool keepMeetings, const Journal* expected = nullptr) {
    // A member with any other name refuses the whole document; accepting it would mean losing it
    // at the next save, since `json` prints only these.
    static constexpr std::array<std::string_view, 6> known{"id", "name", "theme", "createdAt", "series", "meetings"};
    const JSObject* object = value.object();
    if (!object) return std::nullopt;
    for (const std::string& key : object->keys()) {
        if (std::find(known.begin(), known.end(), key) == known.end()) return std::nullopt;
    }
    const JSValue* seriesValue = object->get("series");
    // With "series" the object has six members, without it five. Unknown keys are already refused,
    // so the count also shows that none is missing.
    if (object->count() != (seriesValue ? 6u : 5u)) return std::nullopt;

    const std::string* id = uuid(object->get("id"));
    const std::string* name = object->stringMember("name");
    const JSValue* themeValue = object->get("theme");
    // A theme that is no string or no known name refuses the journal instead of becoming a
    // default.
    const std::optional<JournalTheme> theme =
        themeValue && themeValue->string() ? journalThemeFromRawValue(*themeValue->string()) : std::nullopt;
    const std::optional<std::int64_t> createdAtMs = time(object->get("createdAt"));
    const JSValue::Array* meetings = object->arrayMember("meetings");
    if (!id || !name || !Journal::isValidName(*name) || !theme || !createdAtMs || !meetings ||
        meetings->size() > JournalBook::maximumMembers) {
        return std::nullopt;
    }
    Journal parsed{*id, *name, *theme, *createdAtMs, std::nullopt, {}};
    // An absent series is fine, but one that is present and malformed refuses the journal.
    if (seriesValue) {
        parsed.series = JournalSeries::parsing(seriesValue);
        if (!parsed.series) return std::nullopt;
    }
    if (keepMeetings) parsed.meetings.reserve(meetings->size());
    // The sizes are compared before the loop, so `index` stays within the expected members.
    if (expected && expected->meetings.size() != meetings->size()) return std::nullopt;
    // Ids are unique within one journal only, so the shared set starts empty each time and a
    // meeting may be in several journals. Its views point into `value`, whose strings must stay in
    // place during the loop.
    meetingIds.clear();
    std::size_t index = 0;
    for (const JSValue& element : *meetings) {
        const JSObject* entry = element.object();
        if (!entry || entry->count() != 2) return std::nullopt;
        const std::string* meetingId = uuid(entry->get("meetingId"));
        const std::optional<std::int64_t> joinedAtMs = time(entry->get("joinedAt"));
        if (!meetingId || !joinedAtMs || !meetingIds.insert(*meetingId).second) return std::nullopt;
        if (keepMeetings) parsed.meetings.push_back({*meetingId, *joinedAtMs});
        if (expected) {
            const Journal::Member& wanted = expected->meetings[index++];
            if (wanted.meetingId != *meetingId || wanted.joinedAtMs != *joinedAtMs) return std::nullopt;
        }
    }
    // Without `keepMeetings` the member list is empty here although every member was checked, so
    // it must not be read as a journal without meetings.
    return parsed;
}

std::optional<CalendarRecordingLink> link(const JSValue& value) {
    const JSObject* object = value.object();
    if (!object || object->count() != 6) return std::nullopt;
    const std::string* meetingId = uuid(object->get("meetingId"));
    const JSValue* calendarId = object->get("calendarId");
    const JSValue* seriesId = object->get("seriesId");
    if (!meetingId || !calendarId || !seriesId) return std::nullopt;
    // The link stores the two ids flat. Wrapping them in an object of their own lets
    // `JournalSeries::parsing` apply the rules it applies to a journal's series.
    const JSValue pair = JSValue::obj({{"calendarId", *calendarId}, {"seriesId", *seriesId}});
    std::optional<JournalSeries> series = JournalSeries::parsing(&pair);
    const std::optional<std::int64_t> occurrenceStartMs = CalendarValues::epochMs(object->get("occurrenceStartMs"));
    const JSValue* recurring = object->get("recurring");
    const std::optional<std::int64_t> linkedAtMs = time(object->get("linkedAt"));
    // The test on `boolean()` asks whether the value is a boolean at all; a link whose "recurring"
    // is false is valid.
    if (!series || !occurrenceStartMs || !recurring || !recurring->boolean() || !linkedAtMs) return std::nullopt;
    return CalendarRecordingLink{*meetingId, std::move(*series), *occurrenceStartMs, *recurring->boolean(),
                                 *linkedAtMs};
}

// Two looks show the same file only if identity, size and both times agree, so a change that keeps
// the size can still be noticed. The link count is left to `singleRegular`.
bool sameFile(const CoreFileMetadata& a, const CoreFileMetadata& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifiedMs == b.modifiedMs &&
           a.changedMs == b.changedMs;
}

// A second hard link is treated like a wrong file type: the file must have just one name.
bool singleRegular(const CoreFileMetadata& metadata) { return metadata.isRegular() && metadata.links == 1; }

// The member orders `JournalStore::json` prints.
constexpr std::array<std::string_view, 4> documentKeys{"schemaVersion", "journals", "calendarLinks", "stoppedSeries"};
// `printedAsJson` compares against these lists in order, so a member added or moved in `json` has
// to be added or moved here too. Otherwise files this store wrote would no longer count as already
// printed.
constexpr std::array<std::string_view, 5> journalKeys{"id", "name", "theme", "createdAt", "meetings"};
constexpr std::array<std::string_view, 6> followingJournalKeys{"id",        "name",   "theme",
                                                               "createdAt", "series", "meetings"};
constexpr std::array<std::string_view, 2> memberKeys{"meetingId", "joinedAt"};
constexpr std::array<std::string_view, 6> linkKeys{"meetingId",         "calendarId", "seriesId",
                                                   "occurrenceStartMs", "recurring",  "linkedAt"};
constexpr std::array<std::string_view, 2> seriesKeys{"calendarId", "seriesId"};

// An object with exactly these keys, in this order.
template <std::size_t N>
bool keysAre(const JSValue& value, const std::array<std::string_view, N>& keys) {
    const JSObject* object = value.object();
    return object && object->keysAre(keys);
}

template <std::size_t N>
bool keysAreEach(const JSValue* list, const std::array<std::string_view, N>& keys) {
    const JSValue::Array* items = JSValue::arrayOf(list);
    return items && std::all_of(items->begin(), items->end(), [&](const JSValue& item) { return keysAre(item, keys); });
}

// Whether a document `JournalStore::parse` accepted is also what `json` makes
// of its book. The parse keeps every text as given, and the times and numbers
// it accepts print as `json` prints them, so only the order of the members
// can differ.
bool printedAsJson(const JSValue& document) {
    // The key test comes first and guarantees that "journals" can be looked up. It says nothing
    // about the values: `answerOf` calls this before the strict reader has run.
    const JSValue::Array* journals = keysAre(document, documentKeys) ? document["journals"]->array() : nullptr;
    if (!journals) return false;
    for (const JSValue& journal : *journals) {
        const JSValue* followed = journal["series"];
        // The presence of "series" picks the list to compare with, and the nested pair must be in
        // order as well.
        if (followed ? !keysAre(journal, followingJournalKeys) || !keysAre(*followed, seriesKeys)
                     : !keysAre(journal, journalKeys))
            return false;
        if (!keysAreEach(journal["meetings"], memberKeys)) return false;
    }
    return keysAreEach(document["calendarLinks"], linkKeys) && keysAreEach(document["stoppedSeries"], seriesKeys);
}

}  // namespace journal_store_detail

JSValue JournalStore::json(const JournalBook& book) {
    using journal_store_detail::member;
    JSValue::Array journals;
    journals.reserve(book.journals.size());
    // The empty templates fix the key order, so the assignments below may come in any order.
    // `member` dereferences its lookup at once, so a key passed to it has to be listed in the
    // template.
    JSObject memberShape{{"meetingId", JSValue()}, {"joinedAt", JSValue()}};
    JSObject journalShape{{"id", JSValue()},
                          {"name", JSValue()},
                          {"theme", JSValue()},
                          {"createdAt", JSValue()},
                          {"meetings", JSValue()}};
    JSObject followingShape{{"id", JSValue()},        {"name", JSValue()},   {"theme", JSValue()},
                            {"createdAt", JSValue()}, {"series", JSValue()}, {"meetings", JSValue()}};
    for (const Journal& journal : book.journals) {
        JSValue::Array meetings;
        meetings.reserve(journal.meetings.size());
        for (const Journal::Member& entry : journal.meetings) {
            JSObject object = memberShape;
            member(object, "meetingId") = JSValue(entry.meetingId);
            member(object, "joinedAt") = JSValue(JSText::iso(entry.joinedAtMs));
            meetings.emplace_back(std::move(object));
        }
        // Moved into a template, not listed in an initializer list, which
        // would copy the whole meetings array.
        JSObject object = journal.series ? followingShape : journalShape;
        member(object, "id") = JSValue(journal.id);
        member(object, "name") = JSValue(journal.name);
        member(object, "theme") = JSValue(rawValue(journal.theme));
        member(object, "createdAt") = JSValue(JSText::iso(journal.createdAtMs));
        // Only `followingShape` has a "series" key, so this condition must stay the same as the
        // one that chose the template.
        if (journal.series) member(object, "series") = journal.series->json();
        member(object, "meetings") = JSValue(std::move(meetings));
        journals.emplace_back(std::move(object));
    }
    JSValue::Array links;
    links.reserve(book.links.size());
    JSObject linkShape{{"meetingId", JSValue()},         {"calendarId", JSValue()}, {"seriesId", JSValue()},
                       {"occurrenceStartMs", JSValue()}, {"recurring", JSValue()},  {"linkedAt", JSValue()}};
    for (const CalendarRecordingLink& link : book.links) {
        JSObject object = linkShape;
        member(object, "meetingId") = JSValue(link.meetingId);
        // The series is printed as two flat members, the form `link` reads, and not as the nested
        // object a journal has.
        member(object, "calendarId") = JSValue(link.series.calendarId);
        member(object, "seriesId") = JSValue(link.series.seriesId);
        member(object, "occurrenceStartMs") = JSValue(link.occurrenceStartMs);
        member(object, "recurring") = JSValue(link.recurring);
        member(object, "linkedAt") = JSValue(JSText::iso(link.linkedAtMs));
        links.emplace_back(std::move(object));
    }
    JSValue::Array stopped;
    stopped.reserve(book.stopped.size());
    for (const JournalSeries& series : book.stopped) stopped.push_back(series.json());
    JSObject document{{"schemaVersion", JSValue(1)},
                      {"journals", JSValue()},
                      {"calendarLinks", JSValue()},
                      {"stoppedSeries", JSValue()}};
    member(document, "journals") = JSValue(std::move(journals));
    member(document, "calendarLinks") = JSValue(std::move(links));
    member(document, "stoppedSeries") = JSValue(std::move(stopped));
    return JSValue(std::move(document));
}

namespace journal_store_detail {

// The strict reader; without `keepMeetings` a check of the whole document
// whose journals come without their members. With `expected` the journals'
// members must also equal its journals' members.
std::optional<JournalBook> bookOf(const JSValue& document, bool keepMeetings, const JournalBook* expected = nullptr) {
    const JSObject* object = document.object();
    if (!object || object->count() != 4) return std::nullopt;
    const JSValue* version = object->get("schemaVersion");
    const JSValue* journalsValue = object->get("journals");
    const JSValue* linksValue = object->get("calendarLinks");
    const JSValue* stoppedValue = object->get("stoppedSeries");
    if (!version || !journalsValue || !linksValue || !stoppedValue) return std::nullopt;
    // A value that is no number compares unequal too, so only schema version 1 gets past here. A
    // file of another version is reported as unreadable and, since an edit reads before it saves,
    // is not overwritten.
    if (version->number() != 1.0) return std::nullopt;
    const JSValue::Array* journals = journalsValue->array();
    const JSValue::Array* links = linksValue->array();
    const JSValue::Array* stopped = stoppedValue->array();
    // The limits are tested before the lists are reserved, so an oversized list costs no
    // allocation of its size here.
    if (!journals || !links || !stopped || journals->size() > JournalBook::maximumJournals ||
        links->size() > JournalBook::maximumLinks || stopped->size() > JournalBook::maximumStopped) {
        return std::nullopt;
    }

    JournalBook book;
    book.journals.reserve(journals->size());
    std::unordered_set<std::string> journalIds;
    std::unordered_set<JournalSeries, JournalSeries::Hash> followed;
    // The members' set takes its nodes from one pool, freed at once; the
    // file's size limit bounds it to some 100,000 members.
    std::pmr::monotonic_buffer_resource pool;
    std::pmr::unordered_set<std::string_view> meetingIds(&pool);
    // The counts must agree before the loop indexes into `expected`, where `book.journals.size()`
    // is the position of the element being read.
    if (expected && expected->journals.size() != journals->size()) return std::nullopt;
    for (const JSValue& element : *journals) {
        const Journal* wanted = expected ? &expected->journals[book.journals.size()] : nullptr;
        std::optional<Journal> parsed = journal(element, meetingIds, keepMeetings, wanted);
        if (!parsed) return std::nullopt;
        // At most one journal may follow a series, which makes the first match of
        // `JournalBook::following` the only one. Journals without a series are not entered in the
        // set.
        if (parsed->series && !followed.insert(*parsed->series).second) return std::nullopt;
        if (!journalIds.insert(parsed->id).second) return std::nullopt;
        book.journals.push_back(std::move(*parsed));
    }

    book.links.reserve(links->size());
    std::unordered_set<std::string> linkedMeetings;
    for (const JSValue& element : *links) {
        std::optional<CalendarRecordingLink> parsed = link(element);
        // A meeting has at most one link; a second one refuses the document, because nothing tells
        // which of the two should count.
        if (!parsed || !linkedMeetings.insert(parsed->meetingId).second) return std::nullopt;
        book.links.push_back(std::move(*parsed));
    }

    book.stopped.reserve(stopped->size());
    std::unordered_set<JournalSeries, JournalSeries::Hash> stoppedSeen;
    for (const JSValue& element : *stopped) {
        std::optional<JournalSeries> series = JournalSeries::parsing(&element);
        if (!series || !stoppedSeen.insert(*series).second) return std::nullopt;
        book.stopped.push_back(std::move(*series));
    }
    return book;
}

// Whether the strict reader gives exactly `book` for `document`, without
// copying the members it compares.
bool readsBackAs(const JSValue& document, const JournalBook& book) {
    // The members are compared inside `journal` while they are read, because `read` comes back
    // without them. Plain equality of the journals would therefore fail, which is why the lambda
    // below leaves the members out.
    const std::optional<JournalBook> read = bookOf(document, false, &book);
    if (!read) return false;
    const auto sameBesidesMembers = [](const Journal& a, const Journal& b) {
        return a.id == b.id && a.name == b.name && a.theme == b.theme && a.createdAtMs == b.createdAtMs &&
               a.series == b.series;
    };
    return std::equal(read->journals.begin(), read->journals.end(), book.journals.begin(), book.journals.end(),
                      sameBesidesMembers) &&
           read->links == book.links && read->stopped == book.stopped;
}

}  // namespace journal_store_detail

// Keeps the members and compares with nothing. An empty result means that some rule failed,
// without telling which.
std::optional<JournalBook> JournalStore::parse(const JSValue& document) {
    return journal_store_detail::bookOf(document, true);
}

JournalStore::JournalStore(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem, MakeID makeID)
    : directory_(std::move(directory)), fs_(std::move(fileSystem)), makeID_(std::move(makeID)) {
    // An absolute folder keeps `path_` independent of the process's working directory. The empty
    // test comes first because `front` needs at least one character.
    if (directory_.empty() || directory_.front() != '/') throw JournalError::relativeFolder();
    path_ = (std::filesystem::path(directory_) / journal_store_detail::fileName).string();
}

JournalStore::JournalStore(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem)
    : JournalStore(std::move(directory), std::move(fileSystem), makeUUID) {}

std::optional<CoreFileMetadata> JournalStore::checkDirectory() const {
    try {
        // The first look clears what crashed writers left: the files of the
        // naming rule and the ".journals." names used before it.
        const std::optional<CoreFileMetadata> metadata = CoreStoreFolder::look(
            *fs_, directory_,
            [](std::string_view name) { return CoreTemporaryFile::isLegacyName(name, ".journals."); });
        // An absent folder is a normal result that the callers handle. A path that is something
        // other than a directory falls through to the throw at the end, as a CoreFileError does.
        if (!metadata || metadata->isDirectory()) return metadata;
    } catch (const CoreFileError&) {
    }
    throw JournalError::notSaved();
}

// Reads the file and makes sure it stays the same file from the first look to the last. If it
// equals `expected`, or the remembered bytes when none are given, `matched` is set and `bytes`
// stays empty; otherwise `bytes` holds the contents. An empty result means that the folder or the
// file is absent.
std::optional<JournalStore::Bytes> JournalStore::readBytes(std::optional<std::string_view> expected) const {
    using namespace journal_store_detail;
    if (!checkDirectory()) return std::nullopt;
    CoreFileMetadata seen;
    try {
        seen = fs_->metadata(path_);
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::notFound) return std::nullopt;
        throw JournalError::notSaved();
    }
    // The size is tested before opening, so a file past the limit is refused without being read.
    // The throw stands outside the try block below, which would turn it into `notSaved`.
    if (!singleRegular(seen) || seen.size > maximumFileBytes) throw JournalError::unreadable();

    std::int32_t descriptor = -1;
    Bytes read;
    try {
        descriptor = fs_->openRead(path_);
        read.metadata = fs_->metadata(descriptor);
        // The path can lead to another file by the time it is opened, so the opened file must be
        // the one whose type and size were just checked.
        if (!sameFile(read.metadata, seen)) throw JournalError::notSaved();
        std::int64_t size = 0;
        // `save` passes the bytes its edit began from, if there were any; the other callers pass
        // nothing and are compared with `accepted_`.
        if (!expected && accepted_) expected = accepted_->bytes;
        // Contents of another length cannot match, so they are read in one go in the other branch.
        if (expected && static_cast<std::int64_t>(expected->size()) == seen.size) {
            // Bytes this store already holds are compared piece by piece, not
            // copied whole again; the first differing piece reads the rest.
            const std::string_view known = *expected;
            for (;;) {
                // The allowance reaches one byte past the limit, so a file that grew beyond it
                // shows as too long instead of being cut off unnoticed.
                const std::int64_t room = maximumFileBytes + 1 - size;
                std::vector<std::uint8_t> piece = fs_->read(descriptor, std::min<std::int64_t>(comparedPiece, room));
                if (piece.empty()) break;
                const auto offset = static_cast<std::size_t>(size);
                size += static_cast<std::int64_t>(piece.size());
                // The size test comes first and keeps memcmp within `known`, which is exactly
                // `seen.size` bytes long.
                if (size <= seen.size && std::memcmp(known.data() + offset, piece.data(), piece.size()) == 0) continue;
                read.bytes.reserve(static_cast<std::size_t>(std::min(maximumFileBytes + 1, std::max(size, seen.size))));
                // Everything before `offset` has matched, so it is taken from `known`. For a file
                // of 3 MiB that differs in its second piece of 1 MiB, the result is 1 MiB from
                // `known`, that piece, and the last 1 MiB from the read below.
                read.bytes.assign(known.begin(), known.begin() + static_cast<std::ptrdiff_t>(offset));
                read.bytes.insert(read.bytes.end(), piece.begin(), piece.end());
                if (size <= maximumFileBytes) {
                    const std::vector<std::uint8_t> rest = fs_->read(descriptor, maximumFileBytes + 1 - size);
                    read.bytes.insert(read.bytes.end(), rest.begin(), rest.end());
                }
                size = static_cast<std::int64_t>(read.bytes.size());
                break;
            }
            // Bytes are stored only after a difference, so having none means that each piece
            // matched.
            read.matched = read.bytes.empty();
        } else {
            read.bytes = fs_->read(descriptor, maximumFileBytes + 1);
            size = static_cast<std::int64_t>(read.bytes.size());
        }
        // More or fewer bytes than the first look showed mean that the file changed during the
        // read. This also catches a matching file that ended early.
        if (size != seen.size) throw JournalError::notSaved();
        // The descriptor shows a write into the opened file, the path shows another file put in
        // its place; both must agree with the first look.
        const CoreFileMetadata after = fs_->metadata(descriptor);
        const CoreFileMetadata again = fs_->metadata(path_);
        if (!singleRegular(after) || !sameFile(after, seen) || !singleRegular(again) || !sameFile(again, seen)) {
            throw JournalError::notSaved();
        }
    } catch (...) {
        // `descriptor` is -1 until the open succeeds, so there may be nothing to close. Whatever
        // was thrown in the block, a JournalError included, leaves as `notSaved`.
        if (descriptor >= 0) closeQuietly(*fs_, descriptor);
        CoreBoundaryLog::caught("journal_storage_failed", "saving the journals");
        throw JournalError::notSaved();
    }
    closeQuietly(*fs_, descriptor);
    return read;
}

// A matched read carries no bytes of its own, so its contents are found in `accepted_`.
// `remembered` may be true only while `accepted_` still holds the bytes that matched, and the view
// ends when `accepted_` is replaced or `bytes` changes.
std::string_view JournalStore::held(const std::vector<std::uint8_t>& bytes, bool remembered) const {
    if (remembered) return accepted_->bytes;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

JSValue JournalStore::parsedDocument(std::string_view bytes, JournalBook& book) {
    std::optional<JournalBook> parsed;
    JSValue document;
    // A syntax error and a broken rule end in the same error, and `book` is assigned only after
    // both checks have passed.
    try {
        document = JSValue::parse(bytes);
        parsed = parse(document);
    } catch (...) {
    }
    if (!parsed) throw JournalError::unreadable();
    book = std::move(*parsed);
    return document;
}

std::optional<JournalStore::Snapshot> JournalStore::read(bool taking) const {
    std::optional<Bytes> read = readBytes();
    if (!read) return std::nullopt;
    Snapshot snapshot;
    // Equal bytes need no parse while their book is known. `accepted_` can also hold bytes without
    // a book, after `document` or after an edit that failed; then the branch below parses them.
    if (read->matched && accepted_->book) {
        // An edit takes the remembered book; its save remembers the next one.
        if (taking) {
            snapshot.book = std::move(*accepted_->book);
            // A moved-from optional still counts as filled, so it is emptied here. If the edit
            // then fails, the bytes are still remembered and the next read parses them again.
            accepted_->book.reset();
        } else {
            snapshot.book = *accepted_->book;
        }
    } else {
        parsedDocument(held(read->bytes, read->matched), snapshot.book);
        if (!taking && read->matched) {
            accepted_->book = snapshot.book;
        } else if (!taking) {
            // New bytes replace the whole record, and the printed document made from the old ones
            // goes with it. An edit that finds new bytes leaves `accepted_` as it was, with parts
            // that still belong together, until `save` replaces it.
            accepted_ = Accepted{std::string(read->bytes.begin(), read->bytes.end()), snapshot.book, {}};
        }
    }
    snapshot.metadata = read->metadata;
    snapshot.bytes = std::move(read->bytes);
    // `held` needs this flag to find the contents later, since `snapshot.bytes` is empty after a
    // match.
    snapshot.remembered = read->matched;
    return snapshot;
}

// Runs one read, one edit and one save; the caller must hold `lock_` throughout. If the edit
// throws, `save` is not reached and the file stays as it is. An edit that changes nothing is saved
// all the same.
template <typename Result>
Result JournalStore::mutate(const std::function<Result(JournalBook&)>& edit) {
    std::optional<Snapshot> before = read(true);
    // The save needs only the snapshot's metadata and bytes.
    JournalBook working = before ? std::move(before->book) : JournalBook{};
    if constexpr (std::is_void_v<Result>) {
        edit(working);
        save(before, std::move(working));
    } else {
        // The result is a value of its own, made before `working` is moved into the save, and the
        // caller gets it only once the save has succeeded.
        Result result = edit(working);
        save(before, std::move(working));
        return result;
    }
}

void JournalStore::save(const std::optional<Snapshot>& before, JournalBook book) {
    using namespace journal_store_detail;
    JSValue document = json(book);
    // The strict reader runs on the new document before anything is written, so an edit that broke
    // a limit or a uniqueness rule stops here. A `makeID_` that returned an id already in use, for
    // example, would end in this error.
    if (!readsBackAs(document, book)) throw JournalError::notSaved();
    // Room for the edited file up front: growing an 8 MiB text, or adding its
    // line feed at full capacity, copies all of it again.
    std::string text;
    if (before) {
        const auto previous = static_cast<std::int64_t>(held(before->bytes, before->remembered).size());
        // Leaves an eighth of the old size plus 4,096 bytes for growth, capped one byte past the
        // limit: 8,000 bytes before give room for 13,096.
        text.reserve(static_cast<std::size_t>(std::min(maximumFileBytes + 1, previous + previous / 8 + 4096)));
    }
    document.writeCompact(text);
    text.push_back('\n');
    // The line feed counts towards the limit, as it does when `readBytes` looks at the file size.
    // A text that is too long is refused before the folder is touched.
    if (static_cast<std::int64_t>(text.size()) > maximumFileBytes) throw JournalError::notSaved();
    try {
        // The folder may not exist at the first save, so it is made before it is looked at.
        // `folder` keeps its identity for the comparison made just before the file is placed.
        fs_->makeDirectory(directory_);
        const std::optional<CoreFileMetadata> folder = checkDirectory();
        if (!folder) throw JournalError::notSaved();
        CoreDurableFile::Options options;
        options.temporaryName = CoreTemporaryFile::name(".journals.", makeUUID());
        options.beforePlacing = [&](const std::string&) {
            lock_.assertHeld();  // runs inside write(), under the lock this function holds
            // Someone else's change between our read and now is never overwritten.
            // The same bytes parse to the same book: only other bytes are parsed again.
            const std::optional<Bytes> now =
                readBytes(before ? std::optional(held(before->bytes, before->remembered)) : std::nullopt);
            // Contents that changed since the edit's read are parsed only to report a file that is
            // no longer readable as such; the book is thrown away.
            if (now && !(before && now->matched)) {
                JournalBook unused;
                parsedDocument(held(now->bytes, false), unused);
            }
            // A file that appeared or vanished since the read stops the save. Past this line
            // `before` and `now` are both present or both absent, which the next test relies on.
            if (before.has_value() != now.has_value()) throw JournalError::notSaved();
            // Equal contents are not enough: the file's identity and times must be unchanged as
            // well.
            if (before && (!singleRegular(now->metadata) || !sameFile(now->metadata, before->metadata))) {
                throw JournalError::notSaved();
            }
            const std::optional<CoreFileMetadata> folderNow = checkDirectory();
            // Another folder under the same path is told by its device and inode. Times are no use
            // here, since creating a file in a folder changes them.
            if (!folderNow || folderNow->device != folder->device || folderNow->inode != folder->inode) {
                throw JournalError::notSaved();
            }
        };
        CoreDurableFile::write(*fs_, directory_, journal_store_detail::fileName, text, options);
    } catch (const JournalError&) {
        // Keeps a specific error, such as `unreadable` from the checks above, from becoming
        // `notSaved` in the next handler.
        throw;
    } catch (...) {
        CoreBoundaryLog::caught("journal_storage_failed", "saving the journals");
        throw JournalError::notSaved();
    }
    // The file now holds `text`, which reads back as `book` and answers
    // "journals.get" with `document`.
    accepted_ = Accepted{std::move(text), std::move(book), std::move(document)};
}

void JournalStore::change(std::string_view journalId, const std::function<void(Journal&)>& edit) {
    mutate<void>([&](JournalBook& book) {
        auto found = std::find_if(book.journals.begin(), book.journals.end(),
                                  [journalId](const Journal& journal) { return journal.id == journalId; });
        // Thrown inside the edit, so an unknown id leaves the file untouched.
        if (found == book.journals.end()) throw JournalError::journalRemoved();
        edit(*found);
    });
}

std::vector<Journal::Member> JournalStore::members(const std::vector<std::string>& meetingIds, std::int64_t nowMs) {
    // The count is tested before the lists are reserved, so an oversized request allocates nothing
    // for them.
    if (meetingIds.size() > JournalBook::maximumMembers) throw JournalError::invalidRequest();
    std::unordered_set<std::string_view> seen;
    seen.reserve(meetingIds.size());
    std::vector<Journal::Member> made;
    made.reserve(meetingIds.size());
    for (const std::string& meetingId : meetingIds) {
        // A repeated id refuses the whole request instead of being skipped, so the result has one
        // member for each id given, in the same order.
        if (!JSText::isUUID(meetingId) || !seen.insert(meetingId).second) throw JournalError::invalidRequest();
        made.push_back({meetingId, nowMs});
    }
    return made;
}

std::string JournalStore::automaticName(std::string_view title) {
    std::string name = JSText::trim(title);
    // The cut can end on a space, hence the second trim: a long title whose 100th character is a
    // space after a letter gives a name of 99.
    if (JSText::length(name) > 100) name = JSText::trim(JSText::prefix(name, 100));
    // An empty title, or one `isValidName` refuses for another reason, gets the fixed name, so it
    // does not keep the journal from being made.
    return Journal::isValidName(name) ? name : "Repeating meeting";
}

JournalTheme JournalStore::automaticTheme(const std::vector<Journal>& journals) {
    constexpr std::size_t themes = std::size(journalThemeAllCases);
    std::array<std::size_t, themes> counts{};
    for (const Journal& journal : journals) {
        for (std::size_t index = 0; index < themes; ++index) {
            if (journalThemeAllCases[index] == journal.theme) ++counts[index];
        }
    }
    // The least used theme; a tie goes to the earlier one.
    std::size_t chosen = 0;
    // Only a strictly smaller count moves the choice: counts of 2, 1 and 1 pick the second theme,
    // and without journals the first one stays.
    for (std::size_t index = 1; index < themes; ++index) {
        if (counts[index] < counts[chosen]) chosen = index;
    }
    return journalThemeAllCases[chosen];
}

JournalBook JournalStore::book() {
    MutexLock hold(lock_);
    std::optional<Snapshot> snapshot = read();
    // The caller gets a copy of its own, so changing it does not reach the store. An absent file
    // reads as an empty book and is not created.
    return snapshot ? std::move(snapshot->book) : JournalBook{};
}

JSValue JournalStore::document() {
    MutexLock hold(lock_);
    const std::optional<Bytes> read = readBytes();
    // Without a file the answer is that of an empty book: the version and three empty lists.
    // Nothing is written or remembered.
    if (!read) return json(JournalBook{});
    if (read->matched && accepted_->document) return *accepted_->document;
    // This throws before `accepted_` is changed, so unreadable bytes do not become the remembered
    // ones.
    JSValue answer = answerOf(held(read->bytes, read->matched));
    // New bytes start a record without a book, which a later call to `book` fills in; matched
    // bytes keep the book they have. Either way `accepted_` is set when the answer is stored
    // below.
    if (!read->matched) accepted_ = Accepted{std::string(read->bytes.begin(), read->bytes.end()), {}, {}};
    accepted_->document = answer;
    return answer;
}

JSValue JournalStore::answerOf(std::string_view bytes) {
    JSValue document;
    try {
        document = JSValue::parse(bytes);
    } catch (...) {
        throw JournalError::unreadable();
    }
    // Already in the printed form: checked in full, answered as it is.
    if (journal_store_detail::printedAsJson(document)) {
        // The order test looked at keys only, so the values are checked here, without copying the
        // members.
        if (!journal_store_detail::bookOf(document, false)) throw JournalError::unreadable();
        return document;
    }
    // A valid file with its members in another order is answered through a book, which puts them
    // into the order of `json`. The file itself is not rewritten.
    std::optional<JournalBook> book = parse(document);
    if (!book) throw JournalError::unreadable();
    return json(*book);
}

Journal JournalStore::create(std::string_view name, JournalTheme theme, const std::vector<std::string>& meetingIds,
                             std::int64_t nowMs) {
    if (!Journal::isValidName(name)) throw JournalError::invalidName();
    // Checked and built before the lock is taken, so a bad request neither waits for other calls
    // nor reads the file.
    std::vector<Journal::Member> joined = members(meetingIds, nowMs);
    MutexLock hold(lock_);
    return mutate<Journal>([&](JournalBook& book) {
        if (book.journals.size() >= JournalBook::maximumJournals) throw JournalError::tooManyJournals();
        // `joined` can be moved out because `mutate` calls the edit just once. The journal gets no
        // series, so `recordingStarted` does not find it and recordings do not join it by
        // themselves.
        book.journals.push_back(Journal{makeID_(), std::string(name), theme, nowMs, std::nullopt, std::move(joined)});
        return book.journals.back();
    });
}

void JournalStore::rename(std::string_view journalId, std::string_view name) {
    if (!Journal::isValidName(name)) throw JournalError::invalidName();
    MutexLock hold(lock_);
    change(journalId, [name](Journal& journal) { journal.name = std::string(name); });
}

void JournalStore::setTheme(std::string_view journalId, JournalTheme theme) {
    MutexLock hold(lock_);
    change(journalId, [theme](Journal& journal) { journal.theme = theme; });
}

void JournalStore::remove(std::string_view journalId) {
    MutexLock hold(lock_);
    mutate<void>([&](JournalBook& book) {
        auto found = std::find_if(book.journals.begin(), book.journals.end(),
                                  [journalId](const Journal& journal) { return journal.id == journalId; });
        if (found == book.journals.end()) throw JournalError::journalRemoved();
        // Taken out first, since `erase` destroys the journal and the series is still needed
        // below.
        std::optional<JournalSeries> series = std::move(found->series);
        book.journals.erase(found);
        // Returning here still saves the removal. Skipping a series that is already listed keeps
        // `stopped` unique, as the strict reader demands.
        if (!series || std::find(book.stopped.begin(), book.stopped.end(), *series) != book.stopped.end()) return;
        // A full list gives up its oldest entry, so recordings of that series can create a journal
        // again.
        if (book.stopped.size() >= JournalBook::maximumStopped) book.stopped.erase(book.stopped.begin());
        book.stopped.push_back(std::move(*series));
    });
}

void JournalStore::add(const std::vector<std::string>& meetingIds, std::string_view journalId, std::int64_t nowMs) {
    std::vector<Journal::Member> joined = members(meetingIds, nowMs);
    MutexLock hold(lock_);
    change(journalId, [&joined](Journal& journal) {
        // The views point into `journal.meetings`, so they may be used only before the insert
        // below, which can move the strings.
        std::unordered_set<std::string_view> present;
        present.reserve(journal.meetings.size());
        for (const Journal::Member& member : journal.meetings) present.insert(member.meetingId);
        // Meetings the journal already holds are dropped without an error and keep their first
        // joining time. The limit then counts only new ones: 4,999 present and two given, one of
        // them already present, make 5,000 and pass.
        std::erase_if(joined, [&present](const Journal::Member& member) { return present.contains(member.meetingId); });
        if (journal.meetings.size() + joined.size() > JournalBook::maximumMembers)
            throw JournalError::tooManyMeetings();
        journal.meetings.insert(journal.meetings.end(), std::make_move_iterator(joined.begin()),
                                std::make_move_iterator(joined.end()));
    });
}

void JournalStore::removeMeeting(std::string_view meetingId, std::string_view journalId) {
    if (!JSText::isUUID(meetingId)) throw JournalError::invalidRequest();
    MutexLock hold(lock_);
    change(journalId, [meetingId](Journal& journal) {
        // An id the journal does not hold removes nothing and is no error.
        std::erase_if(journal.meetings,
                      [meetingId](const Journal::Member& member) { return member.meetingId == meetingId; });
    });
}

// Stores the link first and then returns whether the meeting entered a journal. Each `return
// false` below leaves only the edit, so `mutate` still saves the link when no journal takes the
// meeting.
bool JournalStore::recordingStarted(std::string_view meetingId, const JournalSeries& series,
                                    std::int64_t occurrenceStartMs, bool recurring, std::string_view title,
                                    std::int64_t nowMs) {
    if (!JSText::isUUID(meetingId)) throw JournalError::invalidRequest();
    MutexLock hold(lock_);
    return mutate<bool>([&](JournalBook& book) {
        // The meeting's former link goes first, which keeps meeting ids unique and frees a place:
        // linking a meeting again at 20,000 links leaves 19,999, so the oldest one is not dropped.
        std::erase_if(book.links,
                      [meetingId](const CalendarRecordingLink& link) { return link.meetingId == meetingId; });
        if (book.links.size() >= JournalBook::maximumLinks) book.links.erase(book.links.begin());
        book.links.push_back({std::string(meetingId), series, occurrenceStartMs, recurring, nowMs});
        // A meeting that does not recur, or whose series was stopped, gets a link but no journal.
        if (!recurring || std::find(book.stopped.begin(), book.stopped.end(), series) != book.stopped.end())
            return false;

        if (const std::optional<std::size_t> index = book.following(series)) {
            Journal& journal = book.journals[*index];
            // A full journal, or one that has the meeting already, is left as it is; no second
            // journal is made for the series.
            if (journal.contains(meetingId) || journal.meetings.size() >= JournalBook::maximumMembers) return false;
            journal.meetings.push_back({std::string(meetingId), nowMs});
            return true;
        }
        // Unlike in `create`, a full book is no error here, since throwing would lose the link as
        // well.
        if (book.journals.size() >= JournalBook::maximumJournals) return false;
        // The theme is chosen from the existing journals, before this one joins them. Setting the
        // series lets later recordings find this journal through `following`.
        Journal made{makeID_(),
                     automaticName(title),
                     automaticTheme(book.journals),
                     nowMs,
                     series,
                     {{std::string(meetingId), nowMs}}};
        book.journals.push_back(std::move(made));
        return true;
    });
}

}  // namespace orvane
