/*
 * Keeps the attempt history in one JSON file and holds no copy between calls. A listing reads and
 * checks the file; the changing operations hand a small edit to mutate, which reads, edits,
 * validates and replaces the file as a whole. The public operations hold lock_ while they touch
 * the file, so two calls on one store cannot both build on the same old contents. What parse
 * accepts, validate must also demand, since a file that breaks one rule is refused entirely.
 */
#include "CoreDomain/Calendar/Assistant/MeetingAutomationStore.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreDomain/Calendar/CanonicalTexts.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace automation_store_detail {

[[noreturn]] void unavailable() { throw CalendarError(MeetingAutomationStore::failureMessage, -32000); }

// Runs while the constructor sets up file_, so a relative or empty path stops construction. The
// empty test must come first, as front() needs a character.
std::string checkedDirectory(std::string directory) {
    if (directory.empty() || directory.front() != '/')
        throw CalendarError(MeetingAutomationStore::directoryMessage, -32000);
    return directory;
}

// Claimed and recording are left out, which keeps makeRoom from dropping an attempt still under
// way.
bool isFinal(MeetingAutomationAttempt::State state) {
    using State = MeetingAutomationAttempt::State;
    return state == State::saved || state == State::manualStop || state == State::failed || state == State::interrupted;
}

// No two identities equal under canonical equivalence; sorting needs no
// allocation per entry.
template <typename Entries>
bool distinctIdentities(const Entries& entries) {
    // The keys hold views, not copies, so forms and the entries must outlive them.
    CanonicalTexts forms;
    std::vector<std::tuple<std::string_view, std::string_view, std::int64_t>> keys;
    keys.reserve(entries.size());
    for (const auto& entry : entries) {
        const auto& identity = entry.attempt.identity;
        keys.emplace_back(forms.of(identity.calendarId), forms.of(identity.seriesId), identity.occurrenceStartMs);
    }
    // Sorting puts equal keys side by side, so one pass finds a repeat. The start time is part of
    // the key: one series at 1000 and at 2000 counts as two occurrences.
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

// 2^53 - 1, the end of the range in which a double holds each integer exactly.
constexpr std::int64_t largestSafeInteger = 9'007'199'254'740'991;

bool isLowerHex(char byte) { return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f'); }

}  // namespace automation_store_detail

using automation_store_detail::unavailable;

// file_ is built from *fs_, so fs_ must be non-null and initialised first; the order of the member
// declarations decides that, not this list. An empty makeToken falls back to makeUUID.
MeetingAutomationStore::MeetingAutomationStore(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem,
                                               std::function<std::string()> makeToken)
    : fs_(std::move(fileSystem)),
      file_(*fs_, automation_store_detail::checkedDirectory(std::move(directory)), fileName, maximumBytes),
      makeToken_(makeToken ? std::move(makeToken) : std::function<std::string()>(makeUUID)) {}

// Accepts a version 4 UUID in lower case only. The length test comes first so that the fixed
// positions 14 and 19 exist.
bool MeetingAutomationStore::isToken(std::string_view text) noexcept {
    if (text.size() != 36) return false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        bool dash = at == 8 || at == 13 || at == 18 || at == 23;
        if (dash ? text[at] != '-' : !automation_store_detail::isLowerHex(text[at])) return false;
    }
    char variant = text[19];
    return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

// One bad entry refuses the whole list; nothing is skipped or repaired.
std::vector<MeetingAutomationStore::Stored> MeetingAutomationStore::parse(const JSValue& value) {
    const JSObject* top = value.object();
    // With exactly two members and both names looked up below, an unknown third member is refused.
    if (!top || top->count() != 2) unavailable();
    const JSValue* version = top->get("schemaVersion");
    if (!version || version->number() != 1.0) unavailable();
    const JSValue::Array* array = top->arrayMember("attempts");
    if (!array || array->size() > maximumAttempts) unavailable();

    std::vector<Stored> entries;
    entries.reserve(array->size());
    for (const auto& element : *array) {
        const JSObject* object = element.object();
        if (!object) unavailable();
        const JSValue* token = object->get("manualReservationToken");
        // Five members are required and the token is the optional sixth. Six members without a
        // token means an unknown name, so the entry is refused.
        if (object->count() != (token ? 6u : 5u)) unavailable();
        auto calendarId = CalendarValues::identifier(object->get("calendarId"));
        auto seriesId = CalendarValues::identifier(object->get("seriesId"));
        if (!calendarId || !seriesId) unavailable();
        auto start = CalendarValues::epochMs(object->get("occurrenceStartMs"));
        auto updated = CalendarValues::epochMs(object->get("updatedAtMs"));
        if (!start || !updated) unavailable();
        const std::string* stateText = object->stringMember("state");
        auto state = stateText ? MeetingAutomationAttempt::stateNamed(*stateText) : std::nullopt;
        if (!state) unavailable();
        Stored stored{{{std::move(*calendarId), std::move(*seriesId), *start}, *state, *updated}, std::nullopt};
        if (token) {
            // A token marks a reservation, which exists only while the state is claimed.
            if (*state != MeetingAutomationAttempt::State::claimed || !token->string() || !isToken(*token->string()))
                unavailable();
            stored.manualReservationToken = *token->string();
        }
        entries.push_back(std::move(stored));
    }
    if (!automation_store_detail::distinctIdentities(entries)) unavailable();
    return entries;
}

// Repeats parse's limits on entries in memory, because identities, times and tokens come from
// callers: a nowMs of -1 is refused here before it reaches the file. It also stops a list that
// makeRoom could not shorten.
void MeetingAutomationStore::validate(const std::vector<Stored>& entries) {
    using automation_store_detail::largestSafeInteger;
    if (entries.size() > maximumAttempts) unavailable();
    for (const auto& entry : entries) {
        const auto& attempt = entry.attempt;
        if (!CalendarValues::isIdentifier(attempt.identity.calendarId) ||
            !CalendarValues::isIdentifier(attempt.identity.seriesId))
            unavailable();
        if (attempt.identity.occurrenceStartMs < 0 || attempt.identity.occurrenceStartMs > largestSafeInteger ||
            attempt.updatedAtMs < 0 || attempt.updatedAtMs > largestSafeInteger)
            unavailable();
        if (entry.manualReservationToken &&
            (attempt.state != MeetingAutomationAttempt::State::claimed || !isToken(*entry.manualReservationToken)))
            unavailable();
    }
    if (!automation_store_detail::distinctIdentities(entries)) unavailable();
}

JSValue MeetingAutomationStore::document(const std::vector<Stored>& entries) {
    JSValue::Array attempts;
    attempts.reserve(entries.size());
    for (const auto& entry : entries) {
        JSValue attempt = entry.attempt.json();
        // The member is added only when a token exists, since parse would refuse a null one.
        if (entry.manualReservationToken)
            attempt.object()->set("manualReservationToken", JSValue(*entry.manualReservationToken));
        attempts.push_back(std::move(attempt));
    }
    return JSValue::obj({{"schemaVersion", JSValue(1)}, {"attempts", JSValue(std::move(attempts))}});
}

// Returns nothing when file_ has no contents to give, which callers treat as an empty history.
// Other failures, whether in reading, encoding or parsing, end as the same CalendarError.
std::optional<MeetingAutomationStore::Read> MeetingAutomationStore::read() const {
    std::optional<CheckedSettingsFile::Contents> contents;
    try {
        contents = file_.read();
    } catch (...) {
        unavailable();
    }
    if (!contents) return std::nullopt;
    try {
        if (!isValidUTF8(contents->text())) unavailable();
        // The raw contents travel with the entries because mutate passes them to replace.
        return Read{*contents, parse(JSValue::parse(contents->text()))};
    } catch (...) {
        unavailable();
    }
}

// Makes space for one more entry, so call it just before appending and only once the append is
// certain. Only finished attempts that began more than retainedPastMs before nowMs may go.
void MeetingAutomationStore::makeRoom(std::vector<Stored>& entries, std::int64_t nowMs) {
    if (entries.size() < maximumAttempts) return;
    // A full list gives 1, a list two over the limit gives 3; it is never 0 here, so needed - 1
    // below cannot wrap.
    std::size_t needed = entries.size() + 1 - maximumAttempts;
    std::vector<std::size_t> candidates;
    for (std::size_t at = 0; at < entries.size(); ++at) {
        const auto& attempt = entries[at].attempt;
        if (automation_store_detail::isFinal(attempt.state) &&
            attempt.identity.occurrenceStartMs < nowMs - retainedPastMs)
            candidates.push_back(at);
    }
    // Without enough candidates nothing is dropped and the change fails.
    if (candidates.size() < needed) return;
    auto older = [&](std::size_t a, std::size_t b) {
        auto ua = entries[a].attempt.updatedAtMs;
        auto ub = entries[b].attempt.updatedAtMs;
        // Equal times fall back to position, so the earlier entry goes first and the choice is
        // repeatable.
        return ua != ub ? ua < ub : a < b;
    };
    // Moves the needed oldest candidates to the front in no set order, which is enough for marking
    // them and cheaper than a full sort.
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(needed - 1), candidates.end(),
                     older);
    std::vector<bool> dropped(entries.size(), false);
    for (std::size_t i = 0; i < needed; ++i) dropped[candidates[i]] = true;
    // Closes the gaps in place and keeps the order. With entry 1 of 0 to 3 dropped, 2 moves to 1,
    // 3 moves to 2, and kept ends at 3.
    std::size_t kept = 0;
    // Never move an entry onto itself: that empties its texts.
    for (std::size_t at = 0; at < entries.size(); ++at) {
        if (dropped[at]) continue;
        if (kept != at) entries[kept] = std::move(entries[at]);
        ++kept;
    }
    entries.resize(kept);
}

// The caller must hold lock_. The write follows whatever body returns, so a refused claim also
// passes through validation and replacement. A result reaches the caller only after the file was
// replaced.
template <typename Result>
Result MeetingAutomationStore::mutate(const std::function<Result(std::vector<Stored>&)>& body) {
    auto before = read();
    std::vector<Stored> entries = before ? std::move(before->entries) : std::vector<Stored>();
    // The outer optional only delays construction until body has run; for reserveManual an inner
    // empty value is a valid answer.
    std::optional<Result> result;
    try {
        result.emplace(body(entries));
    } catch (const CalendarError&) {
        throw;
    } catch (...) {
        unavailable();
    }
    // Never write a file this store would refuse to read.
    validate(entries);
    std::string bytes;
    try {
        bytes = document(entries).compact();
    } catch (...) {
        unavailable();
    }
    bytes.push_back('\n');
    // Checked after the newline is added, so that byte counts towards the limit.
    if (static_cast<std::int64_t>(bytes.size()) > maximumBytes) unavailable();
    std::optional<CheckedSettingsFile::Contents> basis;
    // Only the entries were moved out of before; its file part is still whole. Without an earlier
    // file the basis stays empty.
    if (before) basis = before->file;
    try {
        file_.replace(bytes, basis, CoreTemporaryFile::name(".meeting-automation-", makeUUID()));
    } catch (...) {
        unavailable();
    }
    return std::move(*result);
}

// Reservation tokens are not part of the result.
std::vector<MeetingAutomationAttempt> MeetingAutomationStore::list() {
    MutexLock guard(lock_);
    auto current = read();
    std::vector<MeetingAutomationAttempt> attempts;
    if (!current) return attempts;
    attempts.reserve(current->entries.size());
    for (auto& entry : current->entries) attempts.push_back(std::move(entry.attempt));
    return attempts;
}

bool MeetingAutomationStore::claim(const MeetingOccurrenceIdentity& identity, std::int64_t nowMs) {
    MutexLock guard(lock_);
    return mutate<bool>([&](std::vector<Stored>& entries) {
        // Looked up before makeRoom, so a refused claim drops no old entry.
        for (const auto& entry : entries)
            if (entry.attempt.identity == identity) return false;
        makeRoom(entries, nowMs);
        entries.push_back({{identity, MeetingAutomationAttempt::State::claimed, nowMs}, std::nullopt});
        return true;
    });
}

void MeetingAutomationStore::update(const MeetingOccurrenceIdentity& identity, MeetingAutomationAttempt::State state,
                                    std::int64_t nowMs) {
    MutexLock guard(lock_);
    mutate<bool>([&](std::vector<Stored>& entries) {
        for (auto& entry : entries) {
            if (entry.attempt.identity == identity) {
                // Replacing the whole entry also clears the token, which validate would refuse
                // beside any state but claimed. The former state is not consulted.
                entry = {{identity, state, nowMs}, std::nullopt};
                return true;
            }
        }
        makeRoom(entries, nowMs);
        entries.push_back({{identity, state, nowMs}, std::nullopt});
        return true;
    });
}

std::optional<std::string> MeetingAutomationStore::reserveManual(const MeetingOccurrenceIdentity& identity,
                                                                 std::int64_t nowMs) {
    MutexLock guard(lock_);
    return mutate<std::optional<std::string>>([&](std::vector<Stored>& entries) -> std::optional<std::string> {
        for (const auto& entry : entries)
            if (entry.attempt.identity == identity) return std::nullopt;
        // If makeToken_ throws something other than a CalendarError, mutate turns it into one and
        // writes nothing.
        std::string token = makeToken_();
        makeRoom(entries, nowMs);
        entries.push_back({{identity, MeetingAutomationAttempt::State::claimed, nowMs}, token});
        return token;
    });
}

bool MeetingAutomationStore::releaseManualReservation(const MeetingOccurrenceIdentity& identity,
                                                      const std::string& token) {
    // A malformed token cannot match a stored one, so the file is not touched.
    if (!isToken(token)) return false;
    MutexLock guard(lock_);
    return mutate<bool>([&](std::vector<Stored>& entries) {
        for (auto at = entries.begin(); at != entries.end(); ++at) {
            // Once update has changed the entry its token is gone, so a late release returns false
            // and leaves the recording's entry alone.
            if (at->attempt.identity == identity && at->attempt.state == MeetingAutomationAttempt::State::claimed &&
                at->manualReservationToken && *at->manualReservationToken == token) {
                // Erasing invalidates the iterator, so the loop must end here; identities are
                // unique, so no second match can follow.
                entries.erase(at);
                return true;
            }
        }
        return false;
    });
}

}  // namespace orvane
