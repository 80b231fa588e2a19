/*
 * Builds one recording's live transcript from the speech helper's JSON lines and keeps it on disk
 * in two forms: a whole document that each checkpoint replaces, and a record to which final lines
 * are appended. receive() changes the state under lock_ and queues jobs on two serial threads
 * shared by all recordings. Provisional segments are emitted at once; final ones wait until a
 * write has held them or failed. Nothing reaches the disk before open(). finish() decides the
 * status, waits a bounded time for the queued jobs and settles the transcript, after which it no
 * longer changes.
 */
#include "CoreDomain/Recording/LiveTranscript.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include "CoreDomain/Ports/CoreFileClosing.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptSegments.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

const char* const liveInvalid = "Invalid speech helper message.";
const char* const liveSizeLimit = "The live transcript reached its size limit. Audio recording is continuing.";

// One serial thread writes the live transcripts of every recording.
SerialWorkerThread& liveTranscriptWriter() {
    static SerialWorkerThread writer("orvane.recording.transcript");
    return writer;
}

// And one appends their final lines to the records, never behind a
// whole-file write that waits for a busy disk.
SerialWorkerThread& liveLinesWriter() {
    static SerialWorkerThread writer("orvane.recording.lines");
    return writer;
}

JSValue liveStatusEvent(const char* status) {
    return JSValue::obj({{"type", JSValue("status")}, {"status", JSValue(status)}});
}

// "startMs" ascending, then "source", then "id" by localeCompare.
bool liveBefore(double aStart, const std::string& aSource, const std::string& aId, double bStart,
                const std::string& bSource, const std::string& bId) {
    return LiveTranscriptLines::before(aStart, aSource, aId, bStart, bSource, bId);
}

// Mixes the two hashes unevenly, since a plain XOR would give 0 whenever source and id are equal.
// A clash costs only a longer probe: slotOf() compares the strings as well.
std::size_t liveKeyHash(std::string_view source, std::string_view id) {
    const std::size_t first = std::hash<std::string_view>{}(source);
    return first ^ (std::hash<std::string_view>{}(id) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
}

bool liveBefore(const LiveTranscript::Entry& a, const LiveTranscript::Entry& b) {
    return liveBefore(a.startMs, a.source, a.id, b.startMs, b.source, b.id);
}

}  // namespace

// A place carries its own start time, so entries are looked up only on a tie. The order therefore
// depends on the entries: a start time, source or id must not change while its place is in order_,
// which is why add() erases the place first.
bool LiveTranscript::PlaceOrder::operator()(const Place& a, const Place& b) const {
    if (a.startMs != b.startMs) return a.startMs < b.startMs;
    const Entry& first = (*entries)[a.slot];
    const Entry& second = (*entries)[b.slot];
    return liveBefore(first.startMs, first.source, first.id, second.startMs, second.source, second.id);
}

RecordingTranscriptArtifact LiveTranscript::Artifact::wire() const {
    // Any status text other than "completed" goes out as incomplete; a missing path or message
    // stays absent.
    return RecordingTranscriptArtifact(path ? WirePresence<std::string>(*path) : WirePresence<std::string>(),
                                       status == "completed" ? RecordingTranscriptArtifactStatus::completed
                                                             : RecordingTranscriptArtifactStatus::incomplete,
                                       segmentCount,
                                       message ? WirePresence<std::string>(*message) : WirePresence<std::string>());
}

// Queued jobs hold the transcript through shared_from_this(), which works only when a shared_ptr
// already owns it.
std::shared_ptr<LiveTranscript> LiveTranscript::make(Setup setup) {
    return std::make_shared<LiveTranscript>(std::move(setup));
}

LiveTranscript::LiveTranscript(Setup setup) : setup_(std::move(setup)) {}

// Runs with lock_ held by every caller, so events leave in the order of the state changes. It also
// means that a slow listener holds up receive() and both writer threads.
void LiveTranscript::emit(const JSValue& event) {
    if (!setup_.emit) return;
    try {
        setup_.emit(event);
    } catch (...) {
        // The recording's listener must not break the transcript.
    }
}

void LiveTranscript::start() {
    MutexLock guard(lock_);
    emit(liveStatusEvent("starting"));
}

void LiveTranscript::open() {
    MutexLock guard(lock_);
    opened_ = true;
    // Final lines added before this point do not enter the record. The checkpoint queued next
    // holds them, and announce() counts the record only once a transcript is saved.
    recording_ = !settled_;
    checkpoint();
    // The record is made at once, ready for the first line.
    recordLines();
}

void LiveTranscript::settle() {
    MutexLock guard(lock_);
    // From here receive(), fail() and checkpoint() do nothing, but a job already queued still
    // runs.
    settled_ = true;
}

void LiveTranscript::finalizing() {
    MutexLock guard(lock_);
    // Also makes every snapshot taken from now on a synced write, and keeps a late "ready" from
    // showing "listening" again.
    finishing_ = true;
    if (!failure_ && !settled_) emit(liveStatusEvent("finalizing"));
}

// Nothing while no source has failed. receive() dereferences the result right after adding a
// source, which holds because both names it accepts have a text here.
std::optional<std::string> LiveTranscript::sourceMessage() const {
    const bool microphone = failedSources_.contains("microphone");
    const bool computer = failedSources_.contains("system-audio");
    if (microphone && computer) {
        return "Transcription stopped for both audio sources. The available text has been kept; audio recording is "
               "unaffected.";
    }
    if (microphone) {
        return "Microphone transcription stopped. Computer audio transcription can continue. The available text has "
               "been "
               "kept; audio recording is unaffected.";
    }
    if (computer) {
        return "Computer audio transcription stopped. Microphone transcription can continue. The available text has "
               "been "
               "kept; audio recording is unaffected.";
    }
    return std::nullopt;
}

void LiveTranscript::receive(const std::string& line) {
    MutexLock guard(lock_);
    // The first failure ends the intake: whatever the helper still sends is dropped without being
    // parsed.
    if (failure_ || settled_) return;
    JSValue message;
    try {
        message = JSValue::parse(line);
    } catch (const std::exception&) {
        fail(liveInvalid);
        return;
    }
    const std::string* type = message.stringMember("type");
    if (type == nullptr) {
        fail(liveInvalid);
    } else if (*type == "error") {
        const std::string* text = message.stringMember("message");
        const auto length = text != nullptr ? JSText::length(*text) : 0;
        // A text of 1 to 4,000 units is passed on as it is; an empty, missing or longer one is
        // replaced, not cut.
        fail(length >= 1 && length <= 4'000 ? *text : std::string(liveInvalid));
    } else if (*type == "ready") {
        ready_ = true;
        if (!finishing_) emit(liveStatusEvent("listening"));
    } else if (*type == "stopped") {
        // finish() takes stopped_ as proof that the helper delivered its final results, so a
        // "stopped" that comes before "ready" must not set it.
        if (ready_) {
            stopped_ = true;
        } else {
            fail("Transcription did not start.");
        }
    } else if (*type == "segment") {
        JSValue segment;
        try {
            segment = TranscriptSegments::validate(message);
        } catch (const std::exception&) {
            fail(liveInvalid);
            return;
        }
        add(std::move(segment));
    } else if (*type == "source-error") {
        const std::string* source = message.stringMember("source");
        const std::string* code = message.stringMember("code");
        // Exactly type, source and code: one more member makes the whole message invalid.
        if (message.object()->count() != 3 || source == nullptr ||
            (*source != "microphone" && *source != "system-audio") || code == nullptr ||
            *code != "recognition-failed") {
            fail(liveInvalid);
            return;
        }
        // A source is reported once; repeats change nothing and emit nothing.
        if (!failedSources_.insert(*source).second) return;
        // The event says "error", yet failure_ stays unset, so segments of the other source are
        // still taken while add() drops those of this one.
        emit(JSValue::obj({{"type", JSValue("status")},
                           {"status", JSValue("error")},
                           {"message", JSValue(*sourceMessage())},
                           {"source", JSValue(*source)},
                           {"code", JSValue("recognition-failed")}}));
        checkpoint();
    } else {
        fail("Unexpected speech helper message.");
    }
}

// Probes an open-addressed table one cell at a time. Its size is a power of two, so the mask
// replaces a division: hash 70 in 64 cells starts at cell 6. A cell stores the slot plus one,
// which leaves 0 to mean free. The loop has no other end than a match or a free cell, and addKey()
// makes sure that free cells remain.
std::optional<std::uint32_t> LiveTranscript::slotOf(std::size_t hash, std::string_view source,
                                                    std::string_view id) const {
    if (keys_.empty()) return std::nullopt;
    const std::size_t mask = keys_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const KeyCell& cell = keys_[at];
        if (cell.slot == 0) return std::nullopt;
        if (cell.slot != removedKey && cell.hash == hash) {
            const Entry& entry = entries_[cell.slot - 1];
            if (entry.source == source && entry.id == id) return cell.slot - 1;
        }
    }
}

// Does not look for the key first: the caller must know from slotOf() that it is absent, or the
// table would hold it twice.
void LiveTranscript::addKey(std::size_t hash, std::uint32_t slot) {
    // At most half the cells taken, so that every probe ends soon.
    if ((keysTaken_ + 1) * 2 > keys_.size()) {
        std::vector<KeyCell> old = std::move(keys_);
        // The first key makes 64 cells. These take 32 keys; the next one gives 33 * 2 = 66 > 64
        // and doubles the table to 128.
        keys_.assign(std::max<std::size_t>(64, old.size() * 2), KeyCell{});
        // Counted anew by the calls below, which leave removed cells behind. The live keys fill at
        // most a quarter of the doubled table, so these calls do not grow it again.
        keysTaken_ = 0;
        for (const KeyCell& cell : old) {
            if (cell.slot != 0 && cell.slot != removedKey) addKey(cell.hash, cell.slot - 1);
        }
    }
    const std::size_t mask = keys_.size() - 1;
    std::size_t at = hash & mask;
    while (keys_[at].slot != 0 && keys_[at].slot != removedKey) at = (at + 1) & mask;
    // A removed cell was counted when it was first filled and stays counted until the table is
    // rebuilt, so reusing it adds nothing.
    if (keys_[at].slot == 0) ++keysTaken_;
    keys_[at] = KeyCell{hash, slot + 1};
}

void LiveTranscript::removeKey(std::size_t hash, std::uint32_t slot) {
    if (keys_.empty()) return;
    const std::size_t mask = keys_.size() - 1;
    for (std::size_t at = hash & mask; keys_[at].slot != 0; at = (at + 1) & mask) {
        if (keys_[at].slot == slot + 1) {
            // Marked, not freed: a free cell here would end the probe for keys that were placed
            // further along, and they would no longer be found.
            keys_[at].slot = removedKey;
            return;
        }
    }
}

// Takes a new segment or a newer form of a known one, matched by source and id. All limits are
// checked before anything is changed, so a refused segment leaves the transcript as it was.
void LiveTranscript::add(JSValue segment) {
    Entry entry;
    entry.startMs = segment["startMs"] != nullptr ? segment["startMs"]->number().value_or(0) : 0;
    entry.source = segment.stringMember("source") != nullptr ? *segment.stringMember("source") : "";
    entry.id = segment.stringMember("id") != nullptr ? *segment.stringMember("id") : "";
    entry.textUnits = segment.stringMember("text") != nullptr ? JSText::length(*segment.stringMember("text")) : 0;
    entry.isFinal = segment["isFinal"] != nullptr && segment["isFinal"]->boolean() == true;
    if (failedSources_.contains(entry.source)) return;
    const std::size_t hash = liveKeyHash(entry.source, entry.id);
    const std::optional<std::uint32_t> found = slotOf(hash, entry.source, entry.id);
    Entry* known = found ? &entries_[*found] : nullptr;
    // A final segment stays as it is; later messages with its source and id are ignored.
    // announce() relies on this when it emits the entry some time afterwards.
    if (known != nullptr && known->isFinal) return;
    const std::int64_t remembered = known != nullptr ? known->textUnits : 0;
    const std::size_t count = order_.size() + (known == nullptr ? 1 : 0);
    // The known form's length is taken out before the new one goes in: with 100 units held, a
    // segment growing from 10 to 14 gives 104.
    const std::int64_t total = textUnits_ - remembered + entry.textUnits;
    if (count > maximumSegments || total > maximumTextUnits) {
        fail(liveSizeLimit);
        return;
    }
    entry.segment = std::move(segment);
    const bool isFinal = entry.isFinal;
    std::optional<JSValue> event;
    // Built now because the entry is moved away below.
    if (!isFinal) event = JSValue::obj({{"type", JSValue("segment")}, {"segment", entry.segment}});
    if (known == nullptr) {
        // Appended, then stably sorted: after every equal one.
        const auto slot = static_cast<std::uint32_t>(entries_.size());
        // Stored before its place is inserted, since the ordering reads entries by slot. Entries
        // are not erased later, only blanked, so slot numbers in order_, keys_ and unannounced_
        // stay valid.
        entries_.push_back(std::move(entry));
        Entry& stored = entries_.back();
        order_.insertAfterEquals(Place{stored.startMs, slot});
        addKey(hash, slot);
    } else if (!liveBefore(*known, entry) && !liveBefore(entry, *known)) {
        // Same place in the order: replaced where it stands.
        known->segment = std::move(entry.segment);
        known->textUnits = entry.textUnits;
        known->isFinal = entry.isFinal;
    } else {
        // A stable sort keeps the replaced segment's place among its equals:
        // before those it came before, which is all of them when it moves
        // forward in the order and none when it moves back.
        const bool movesForward = liveBefore(*known, entry);
        const std::uint32_t slot = *found;
        // Must come before the overwrite: the place is found by the old start time, source and id.
        // The slot then picks the right one among places that compare equal.
        order_.erase(Place{known->startMs, slot}, [slot](const Place& place) { return place.slot == slot; });
        *known = std::move(entry);
        const Place place{known->startMs, slot};
        // A start time raised from 1000 to 3000 goes before its equals at 3000; one lowered from
        // 3000 to 1000 goes after its equals at 1000.
        if (movesForward) {
            order_.insertBeforeEquals(place);
        } else {
            order_.insertAfterEquals(place);
        }
    }
    textUnits_ = total;
    // A provisional segment asks for no write of its own; it reaches the file with the next
    // checkpoint, if it is still there.
    if (event) {
        emit(*event);
        return;
    }
    // Told once the disk holds it: in the record, or in a write in place.
    const std::uint32_t slot = found ? *found : static_cast<std::uint32_t>(entries_.size() - 1);
    // Queue and counter advance together, so the nth final segment is the nth one queued. That
    // lets announce() work with plain counts instead of tracking each segment.
    unannounced_.push_back(slot);
    ++finals_;
    if (recording_) {
        pendingLines_ += LiveTranscriptLines::line(entries_[slot].segment);
        // Tells the append job how many final segments are covered once these lines are written.
        // Lines collect here while a job is already waiting.
        pendingThrough_ = finals_;
        recordLines();
    }
    checkpoint();
}

// Keeps the first failure only. The status becomes "incomplete", which also drops a whole-file
// write that has not been placed yet, and the checkpoint then stores the message.
void LiveTranscript::fail(std::string message) {
    if (failure_ || settled_) return;
    if (message.empty()) message = "Local transcription failed.";
    if (JSText::length(message) > 4'000) message = JSText::prefix(message, 4'000);
    failure_ = message;
    status_ = "incomplete";
    emit(JSValue::obj({{"type", JSValue("status")}, {"status", JSValue("error")}, {"message", JSValue(*failure_)}}));
    checkpoint();
}

// Counts a job before it is queued and returns the function that uncounts it, to be called exactly
// once whether the job ran or could not be queued. Callers hold lock_ here, so lock_ must never be
// taken while pendingLock_ is held.
std::function<void()> LiveTranscript::beginJob() {
    {
        MutexLock guard(pendingLock_);
        ++pendingCheckpoints_;
    }
    return [self = shared_from_this()] {
        MutexLock guard(self->pendingLock_);
        --self->pendingCheckpoints_;
        self->checkpointsDone_.notify_all();
    };
}

// Queues at most one append job. It is also called with no lines waiting, to have the record made,
// closed or removed on the thread that owns it.
void LiveTranscript::recordLines() {
    if (!opened_ || linesRequested_) return;
    linesRequested_ = true;
    auto self = shared_from_this();
    auto done = beginJob();
    try {
        liveLinesWriter().async([self, done] {
            try {
                self->appendLines();
            } catch (...) {
                // The lines wait for the whole-file write instead; nothing may end the writer.
            }
            done();
        });
    } catch (const std::system_error&) {
        linesRequested_ = false;
        // Without the thread the record ends here, and the lines depend on the whole-file write
        // alone.
        recording_ = false;
        done();
    }
}

// Uses record_ and the other record fields without lock_, which holds because it runs only on the
// one lines thread. lock_ is taken to copy the state and again to report back, not during file
// calls, so a busy disk does not hold up receive().
void LiveTranscript::appendLines() {
    std::string lines;
    std::uint64_t through;
    bool take;
    bool settled;
    bool retired;
    {
        MutexLock guard(lock_);
        // Cleared in the same locked step that takes the lines: one added later queues a new job
        // and is not left behind.
        linesRequested_ = false;
        lines = std::move(pendingLines_);
        // A moved-from string has no specified content, so it is emptied before more lines are
        // added to it.
        pendingLines_.clear();
        through = pendingThrough_;
        take = recording_ && !settled_;
        settled = settled_;
        retired = retired_;
    }
    const auto& files = *setup_.fileSystem;
    const std::size_t slash = setup_.path.rfind('/');
    const std::string path = (slash == std::string::npos ? std::string() : setup_.path.substr(0, slash + 1)) +
                             std::string(LiveTranscriptLines::fileName);
    bool appended = false;
    bool off = false;
    if (take) {
        try {
            // Tried once. If the name is already taken the exclusive creation fails, recordMade_
            // stays false, and the existing file is neither written to nor removed.
            if (record_ < 0 && !recordTried_) {
                recordTried_ = true;
                record_ = files.createExclusive(path);
                recordMade_ = true;
            }
            // A batch that would pass the limit is not written in part; the record stops at the
            // last whole batch.
            if (record_ < 0 || recordBytes_ + lines.size() > LiveTranscriptLines::maximumBytes) {
                off = true;
            } else if (!lines.empty()) {
                files.write(record_, std::span(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()),
                            static_cast<std::int64_t>(recordBytes_));
                // Moves on only after the write returned, so recordBytes_ counts nothing but lines
                // written in full.
                recordBytes_ += lines.size();
                appended = true;
            }
        } catch (...) {
            // Its lines, and all later ones, wait for the whole-file write,
            // which says so if the disk fails it too.
            off = true;
        }
    }
    {
        MutexLock guard(lock_);
        if (off) recording_ = false;
        if (appended) {
            recorded_ = std::max(recorded_, through);
            announce();
        }
    }
    // Once closed, the record is not opened again, because recordTried_ stays set.
    if (record_ >= 0 && (off || settled || retired)) {
        closeQuietly(files, record_);
        record_ = -1;
    }
    // Only the record it made: one already at the name holds lines its save does not.
    if (retired && recordMade_ && !recordRemoved_) {
        recordRemoved_ = true;
        try {
            files.remove(path);
        } catch (...) {
            // A recovery finds every line in the transcript as well.
        }
    }
}

// Requests made while a write is queued fold into it. write() clears the flag as it takes its
// snapshot, so a change made during the file work queues another write.
void LiveTranscript::checkpoint() {
    if (!opened_ || settled_ || checkpointRequested_) return;
    checkpointRequested_ = true;
    if (setup_.writes != nullptr) setup_.writes->begin(setup_.sessionId);
    auto self = shared_from_this();
    // Paired with done, which ends both this count and the one begun in setup_.writes.
    auto counted = beginJob();
    auto done = [self, counted] {
        if (self->setup_.writes != nullptr) self->setup_.writes->end(self->setup_.sessionId);
        counted();
    };
    try {
        liveTranscriptWriter().async([self, done] {
            try {
                self->write();
            } catch (...) {
                // write() reports its own failures; nothing may end the writer.
            }
            done();
        });
    } catch (const std::system_error&) {
        checkpointRequested_ = false;
        // No write will hold them: told as a failed write tells them.
        written_ = finals_;
        announce();
        // Still needed though no job will run: without it finish() would wait out its whole limit
        // and awaitCheckpoints() would not return.
        done();
    }
}

void LiveTranscript::announce() {
    // The record is read only beside a transcript in place.
    const std::uint64_t held = std::max(written_, saved_ ? recorded_ : 0);
    // With told_ 3, written_ 3 and recorded_ 5, segments 4 and 5 are told if a transcript is
    // saved; before that they stay queued.
    while (told_ < held && !unannounced_.empty()) {
        const Entry& entry = entries_[unannounced_.front()];
        unannounced_.pop_front();
        ++told_;
        emit(JSValue::obj({{"type", JSValue("segment")}, {"segment", entry.segment}}));
    }
}

JSValue LiveTranscript::document() const {
    JSObject root{{"schemaVersion", JSValue(1)},
                  {"sessionId", JSValue(setup_.sessionId)},
                  {"providerId", JSValue(setup_.providerId)},
                  {"locale", JSValue(setup_.locale)},
                  {"startedAt", JSValue(setup_.startedAt)},
                  {"status", JSValue(status_)}};
    // A failure of the whole transcription takes the place of the message about a single source.
    if (failure_) {
        root.set("message", JSValue(*failure_));
    } else if (auto message = sourceMessage()) {
        root.set("message", JSValue(*message));
    }
    JSValue::Array list;
    list.reserve(order_.size());
    order_.forEach([&](const Place& place) {
        lock_.assertHeld();  // called by forEach, under the lock this function needs
        list.push_back(entries_[place.slot].segment);
    });
    root.set("segments", JSValue(std::move(list)));
    return JSValue(std::move(root));
}

// Copies everything it needs in one locked step, then formats and writes without lock_, so that
// lines keep arriving meanwhile.
void LiveTranscript::write() {
    std::string status;
    JSValue snapshot;
    bool omit;
    bool last;
    // The final segments this write holds: those counted before it.
    std::uint64_t held;
    {
        MutexLock guard(lock_);
        checkpointRequested_ = false;
        status = status_;
        snapshot = document();
        omit = omitTextRuns_;
        last = finishing_;
        held = finals_;
    }
    const auto& files = *setup_.fileSystem;
    const std::size_t slash = setup_.path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : setup_.path.substr(0, slash + 1);
    // The folder keeps its slash: "/r/a/live.json" splits into "/r/a/" and "live.json". A path
    // without a slash has an empty folder.
    const std::string name = setup_.path.substr(folder.size());
    try {
        CoreDurableFile::Options options;
        options.temporaryName = CoreTemporaryFile::name("." + name + ".", setup_.makeID());
        // Checkpoints while recording follow every final result, and the next
        // one replaces this: only the last, written as the recording finishes,
        // waits for the disk.
        options.syncFile = last;
        options.syncFolder = last;
        // The change asked for a newer write.
        struct Superseded {};
        options.beforePlacing = [&](const std::string&) {
            MutexLock guard(lock_);
            // Only a changed status drops this write. New segments alone do not, so steady speech
            // cannot keep the file from being placed.
            if (status_ != status) throw Superseded{};
        };
        std::string text = (omit ? SavedTranscript::omittingTextRuns(snapshot) : snapshot).pretty() + "\n";
        // Text runs are left out only once the full form is too large. The choice is remembered,
        // so later writes do not build the full form in vain.
        if (!omit && text.size() > maximumFileBytes) {
            text = SavedTranscript::omittingTextRuns(snapshot).pretty() + "\n";
            MutexLock guard(lock_);
            omitTextRuns_ = true;
        }
        if (text.size() > maximumFileBytes) throw LiveTranscriptStorageError::tooLarge;
        try {
            // The folder goes without its last slash, except for the root, which would become
            // empty. With no slash at all, size() - 1 wraps round to npos and the result is an
            // empty string.
            CoreDurableFile::write(files, slash == 0 ? "/" : folder.substr(0, folder.size() - 1), name, text, options);
        } catch (const Superseded&) {
            // The newer write holds them too, and tells them.
            return;
        }
        MutexLock guard(lock_);
        saved_ = true;
        written_ = std::max(written_, held);
        announce();
        // If a final segment came after the snapshot, held is below finals_ and the record must
        // stay, as this file lacks that line.
        if (last && held == finals_ && !retired_) {
            // Synced with every final line: the record has no more to give.
            retired_ = true;
            recording_ = false;
            recordLines();
        }
    } catch (...) {
        // The lines are shown all the same, after the error that says they
        // were not saved.
        reportStorage(std::current_exception());
        // Taken only now because reportStorage() takes lock_ itself.
        MutexLock guard(lock_);
        written_ = std::max(written_, held);
        announce();
    }
}

std::string LiveTranscript::storageReason(std::exception_ptr error) {
    try {
        // Thrown again so that the catch clauses can sort it by type; an error they do not name
        // gets the general text at the end.
        std::rethrow_exception(error);
    } catch (const LiveTranscriptStorageError&) {
        return "The transcript exceeds its storage limit.";
    } catch (const CoreFileError& failure) {
        switch (failure.code()) {
            case CoreFileError::notFound:
                return "The recording folder no longer exists.";
            case CoreFileError::denied:
                return "Orvane could not access the recordings folder.";
            case CoreFileError::noSpace:
                return "The recordings drive has no free space.";
            case CoreFileError::quotaExceeded:
                return "The storage limit for the recordings folder has been reached.";
            case CoreFileError::readOnly:
                return "The recordings folder is on read-only storage.";
            default:
                break;
        }
    } catch (...) {
    }
    return "The transcript file could not be written.";
}

void LiveTranscript::reportStorage(std::exception_ptr error) {
    MutexLock guard(lock_);
    // Reported once per recording. The checkpoint asked for below may fail the same way, and
    // without this flag each failed write would queue the next one.
    if (storageFailure_) return;
    storageFailure_ = true;
    const std::string message =
        "Could not save the transcript: " + storageReason(error) + " Audio files are unaffected.";
    if (!failure_) {
        fail(message);
        return;
    }
    if (settled_) return;
    // fail() would ignore a second message, so the storage message is added to the first one here
    // and the whole is cut to 4,000 units.
    failure_ = JSText::prefix(*failure_ + " " + message, 4'000);
    emit(JSValue::obj({{"type", JSValue("status")}, {"status", JSValue("error")}, {"message", JSValue(*failure_)}}));
    checkpoint();
}

// Tells spoken text from mere punctuation: "..." gives false, "a..." gives true. Letters and
// digits of any script count.
bool LiveTranscript::hasLetterOrDigit(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU indexes with 32-bit integers, so only the first INT32_MAX bytes are looked at.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    for (std::int32_t at = 0; at < length;) {
        UChar32 scalar;
        U8_NEXT(bytes, at, length, scalar);
        // Ill-formed UTF-8 comes back negative; U8_NEXT has already moved past it, so the loop
        // still ends.
        if (scalar < 0) continue;
        switch (u_charType(scalar)) {
            case U_UPPERCASE_LETTER:
            case U_LOWERCASE_LETTER:
            case U_TITLECASE_LETTER:
            case U_MODIFIER_LETTER:
            case U_OTHER_LETTER:
            case U_DECIMAL_DIGIT_NUMBER:
            case U_LETTER_NUMBER:
            case U_OTHER_NUMBER:
                return true;
            default:
                break;
        }
    }
    return false;
}

bool LiveTranscript::before(double aStartMs, const std::string& aSource, const std::string& aId, double bStartMs,
                            const std::string& bSource, const std::string& bId) {
    return liveBefore(aStartMs, aSource, aId, bStartMs, bSource, bId);
}

// Compares two segments in their JSON form by the same rule; a missing start time counts as 0 and
// a missing source or id as empty.
bool LiveTranscript::ordered(const JSValue& a, const JSValue& b) {
    auto entryOf = [](const JSValue& segment) {
        Entry entry;
        entry.startMs = segment["startMs"] != nullptr ? segment["startMs"]->number().value_or(0) : 0;
        entry.source = segment.stringMember("source") != nullptr ? *segment.stringMember("source") : "";
        entry.id = segment.stringMember("id") != nullptr ? *segment.stringMember("id") : "";
        return entry;
    };
    return liveBefore(entryOf(a), entryOf(b));
}

// Decides the outcome, queues the last write, waits for it within the limit and then settles.
// fail() keeps the first message, so the order of the checks below decides which reason is
// reported.
LiveTranscript::Artifact LiveTranscript::finish(bool interrupted, double checkpointLimitSeconds) {
    {
        MutexLock guard(lock_);
        finishing_ = true;
        if (interrupted)
            fail("Recording ended before transcription could finish. The available transcript has been kept.");
        if (!failure_ && !stopped_) {
            fail(ready_ ? "Live transcription ended before its final results. The available transcript has been kept."
                        : "Transcription did not start.");
        }
        // After a failure every provisional segment is kept as it stands; only a transcription
        // that ended normally is tidied.
        if (!failure_) {
            bool provisional = false;
            order_.keepOnly([&](const Place& place) {
                lock_.assertHeld();  // called by keepOnly, under the lock taken above
                Entry& entry = entries_[place.slot];
                const std::string* text = entry.segment.stringMember("text");
                // A provisional segment without a letter or digit is dropped. Its length and key
                // go with it, while the entry stays as an empty slot so that the other slot
                // numbers hold.
                if (!entry.isFinal && (text == nullptr || !hasLetterOrDigit(*text))) {
                    textUnits_ -= entry.textUnits;
                    removeKey(liveKeyHash(entry.source, entry.id), place.slot);
                    entry.segment = JSValue();
                    return false;
                }
                provisional = provisional || !entry.isFinal;
                return true;
            });
            if (provisional) fail("Some speech could not be finalized. Provisional text has been kept.");
        }
        // One failed source is enough for "incomplete", even when failure_ is unset.
        if (!settled_) status_ = failure_ || !failedSources_.empty() ? "incomplete" : "completed";
        checkpoint();
    }
    // A negative limit means no waiting. The cap of 1e9 seconds is 1e18 nanoseconds, which still
    // fits a 64-bit count.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(std::max(0.0, std::min(checkpointLimitSeconds, 1e9))));
    bool written;
    {
        MutexLock guard(pendingLock_);
        // Waits without lock_, which the jobs need to finish. The count covers the jobs of both
        // writer threads.
        while (pendingCheckpoints_ != 0)
            if (guard.waitUntil(checkpointsDone_, deadline) == std::cv_status::timeout) break;
        written = pendingCheckpoints_ == 0;
    }
    MutexLock guard(lock_);
    if (!written && !failure_) {
        failure_ = "Saving the transcript timed out; audio files are unaffected.";
        status_ = "incomplete";
    }
    if (!failure_ && failedSources_.empty() && !settled_) emit(liveStatusEvent("completed"));
    settled_ = true;
    // Its descriptor closes; the record stays unless the last save holds it all.
    recordLines();
    Artifact artifact;
    // Says that all queued jobs ended in time; the path is given only if some write has put a file
    // in place.
    artifact.saved = written;
    if (saved_) artifact.path = setup_.path;
    artifact.segmentCount = static_cast<std::int64_t>(order_.size());
    if (!failure_ && failedSources_.empty()) {
        artifact.status = "completed";
    } else {
        artifact.status = "incomplete";
        artifact.message = failure_ ? failure_ : sourceMessage();
    }
    return artifact;
}

void LiveTranscript::awaitCheckpoints() {
    // On a writer thread the wait would include the very job that is running and never end. Other
    // callers must not hold lock_, which the jobs need, and they wait without a time limit.
    if (liveTranscriptWriter().onWorker() || liveLinesWriter().onWorker()) return;
    MutexLock guard(pendingLock_);
    while (pendingCheckpoints_ != 0) guard.wait(checkpointsDone_);
}

}  // namespace orvane
