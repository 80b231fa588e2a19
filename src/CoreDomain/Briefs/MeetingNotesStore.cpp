/*
 * Keeps a meeting's briefs as one JSON file each, under notes in the meeting's folder and named by
 * the summary id. Operations take the lock, check the identifiers, resolve the folder, parse the
 * record and put changes in place as a whole new file. A brief begins in create or
 * createOrResumeUnsent and grows through saveCheckpoint; if its run stops early, recover closes it
 * as failed on a later read. saveCheckpoint also keeps the last written record, its text and the
 * positions of its parts in memory, and uses them again after comparing the text with the file.
 */
#include "CoreDomain/Briefs/MeetingNotesStore.hpp"
#include "CoreDomain/Ports/LibraryTemporaryFolders.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <cmath>
#include <cstring>
#include <span>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CoreJS/JSONParseError.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

constexpr const char* outsideLibrary = "Choose a recording inside the Orvane library.";

// Marked noreturn, so parseText can end in it without a value and callers can dereference what
// they have just checked.
[[noreturn]] void refuseNotes(const char* message) { throw MeetingNotesError(message); }

// Rounded down to whole milliseconds: 1.2349 seconds gives 1234.
std::int64_t wallClockMs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::int64_t>(std::floor(std::chrono::duration<double>(since).count() * 1000.0));
}

}  // namespace

// An empty now or makeID is replaced by the wall clock or makeUUID, so later calls need no check
// for an empty function.
MeetingNotesStore::MeetingNotesStore(std::string rootDirectory, const CoreDirectoryFileSystem& fileSystem,
                                     std::shared_ptr<TranscriptRevisionStore> revisions,
                                     std::shared_ptr<MeetingLibraryStore> library, Clock now, MakeID makeID)
    : rootDirectory_(std::move(rootDirectory)),
      fileSystem_(fileSystem),
      revisions_(std::move(revisions)),
      library_(std::move(library)),
      now_(now ? std::move(now) : Clock(wallClockMs)),
      makeID_(makeID ? std::move(makeID) : MakeID(makeUUID)) {}

// Joins from left to right in pairs: {a, b, c} becomes join(join(a, b), c). An empty list gives an
// empty string.
std::string MeetingNotesStore::join(std::initializer_list<std::string_view> parts) {
    if (parts.size() == 0) return "";
    auto part = parts.begin();
    std::string joined(*part);
    for (++part; part != parts.end(); ++part) joined = TranscriptRevisionStore::join({joined, *part});
    return joined;
}

// Returns the path built from rootDirectory_, not the canonical one, once it has proved to be a
// folder directly under the root. A caller that has already resolved the root passes it as
// canonicalRoot to save resolving it again.
std::string MeetingNotesStore::meetingDirectory(std::string_view meetingId, const std::string* canonicalRoot) const {
    if (!JSText::isUUID(meetingId)) refuseNotes("Invalid recording or summary identifier.");
    const std::string meetingPath = join({rootDirectory_, meetingId});
    const CoreFileMetadata metadata = fileSystem_.metadata(meetingPath);
    const std::string root = canonicalRoot ? *canonicalRoot : fileSystem_.canonicalPath(rootDirectory_);
    if (!metadata.isDirectory()) refuseNotes(outsideLibrary);
    // With the root at /lib, the folder must resolve to /lib/ followed by the id. A link that
    // leads to another place resolves to a different path and is refused, even if a folder is
    // there.
    if (fileSystem_.canonicalPath(meetingPath) != join({root, meetingId})) refuseNotes(outsideLibrary);
    return meetingPath;
}

// With create false a missing folder leaves as a CoreFileError, which listSummaries and
// getSummaryIfSaved tell apart from a refusal. With create true the folder is made first, then
// goes through the same checks.
std::string MeetingNotesStore::notesDirectory(std::string_view meetingId, bool create) const {
    const std::string meetingPath = meetingDirectory(meetingId);
    const std::string notesPath = join({meetingPath, LibraryTemporaryFolders::notes});
    if (create) {
        try {
            fileSystem_.createDirectory(notesPath);
        } catch (const CoreFileError& error) {
            // An existing entry is normal from the second brief on. Whether it really is a folder
            // is settled by the check below, which runs in both cases.
            if (error != CoreFileError(CoreFileError::exists)) throw;
        }
        // The meeting folder is synced for its "notes" entry before any
        // summary is written into it, also when the folder existed; a sync
        // the file system refuses is logged, as for a placed document.
        CoreDurableFile::syncPlacedFolder(fileSystem_, meetingPath, notesPath);
    }
    const CoreFileMetadata metadata = fileSystem_.metadata(notesPath);
    if (!metadata.isDirectory() ||
        fileSystem_.canonicalPath(notesPath) != join({fileSystem_.canonicalPath(meetingPath), "notes"})) {
        refuseNotes("The meeting notes directory is not a regular local directory.");
    }
    // Every read and write comes through here: the first one after a crash
    // clears what a killed writer left, which would refuse the meeting's import.
    CoreTemporaryFile::sweepOnce(fileSystem_, notesPath);
    return notesPath;
}

MeetingNotesStore::ReadResult MeetingNotesStore::readJSON(const std::string& path, std::int64_t maximumBytes) const {
    ReadResult result;
    result.raw = readText(path, maximumBytes);
    result.value = parseText(result.raw);
    return result;
}

// Turns a parse error into a message for the user; other exceptions pass through unchanged.
JSValue MeetingNotesStore::parseText(std::string_view text) {
    try {
        return JSValue::parse(text);
    } catch (const JSONParseError&) {
        refuseNotes("The local meeting file contains invalid JSON.");
    }
}

// The look at the path comes before opening, so something that is not a regular file is refused
// without being opened. That look is handed on, to be compared with what the descriptor then
// shows.
std::string MeetingNotesStore::readText(const std::string& path, std::int64_t maximumBytes) const {
    const CoreFileMetadata before = fileSystem_.metadata(path);
    if (!before.isRegular() || before.size > maximumBytes)
        refuseNotes("The local meeting file is not a bounded regular file.");
    return readOpenedText(fileSystem_.openRead(path), &before, maximumBytes);
}

// Takes over the descriptor and closes it on success and on failure, so the caller must not close
// it again. Without a before look the descriptor is checked for type and size alone.
std::string MeetingNotesStore::readOpenedText(std::int32_t descriptor, const CoreFileMetadata* before,
                                              std::int64_t maximumBytes) const {
    try {
        const CoreFileMetadata opened = fileSystem_.metadata(descriptor);
        if (!before) {
            // The size limit is applied to the opened file as well, since the file may have grown
            // after the look at its path.
            if (!opened.isRegular() || opened.size > maximumBytes)
                refuseNotes("The local meeting file is not a bounded regular file.");
        } else if (!opened.isRegular() || opened.device != before->device || opened.inode != before->inode ||
                   opened.size > maximumBytes) {
            refuseNotes("The local meeting file is invalid or too large.");
        }
        // Exactly the size seen: a file that grew or shrank meanwhile shows a
        // new size in the look after reading, so the one more byte that would
        // prove the end needs no further read call.
        const std::vector<std::uint8_t> bytes =
            fileSystem_.read(descriptor, opened.size > 0 ? opened.size : std::int64_t{1});
        const CoreFileMetadata after = fileSystem_.metadata(descriptor);
        // If 900 bytes were seen and a writer adds 100 during the read, the later look shows 1000
        // and the text is refused. The time catches a rewrite of equal length. For an empty file
        // one byte is asked for, and getting none matches the size of 0.
        if (static_cast<std::int64_t>(bytes.size()) != opened.size || after.size != opened.size ||
            after.modifiedMs != opened.modifiedMs) {
            refuseNotes("The local meeting file changed while being read.");
        }
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::string raw(JSValue::decodedBytes(text));
        closeQuietly(fileSystem_, descriptor);
        return raw;
    } catch (...) {
        closeQuietly(fileSystem_, descriptor);
        throw;
    }
}

// The final newline counts towards the limit. It is the same limit that readSummary applies, so a
// record that passes here is not too large to be read back.
std::string MeetingNotesStore::printed(const JSValue& record) {
    std::string text = record.pretty();
    text += '\n';
    if (static_cast<std::int64_t>(text.size()) > maximumFileBytes)
        refuseNotes("The saved summary exceeds the supported file size. Existing files were kept.");
    return text;
}

// Prints the record as printed does, but copies the parts named in reused from the earlier text
// and notes in layout where sources and steps landed. A copied part must have been printed at the
// same depth, 1 for sources and 2 for a step, because its indentation is taken over as it is. The
// record must be an object; room is just the space reserved in advance.
std::string MeetingNotesStore::printedMembers(const JSValue& record, const Reused& reused, std::size_t room,
                                              Layout& layout) {
    const JSObject& object = *record.object();
    const auto earlier = [&](const Span& span) { return reused.text.substr(span.at, span.length); };
    std::string text;
    text.reserve(room);
    layout = Layout{};
    if (object.empty()) {
        text += "{}";
    } else {
        // What JSON.stringify(record, null, 2) writes for an object.
        text += '{';
        bool first = true;
        for (const auto [key, value] : object.entries()) {
            text += first ? "\n  " : ",\n  ";
            first = false;
            JSValue(key).writeCompact(text);
            text += ": ";
            // Taken after the key and colon, so the span covers the value alone and can be copied
            // behind a newly written key.
            const std::size_t at = text.size();
            if (key == "sources") {
                if (reused.sources) {
                    text += earlier(*reused.sources);
                } else {
                    value.writePretty(text, 1);
                }
                layout.sources = Span{at, text.size() - at};
            } else if (const JSValue::Array* steps = value.array(); key == "steps" && steps && !steps->empty()) {
                // The array's own print, one step at a time.
                text += '[';
                // One span is added per step, in order, so index i in layout.steps belongs to step
                // i of the record.
                layout.steps.reserve(steps->size());
                for (std::size_t i = 0; i < steps->size(); ++i) {
                    text += i == 0 ? "\n    " : ",\n    ";
                    const std::size_t stepAt = text.size();
                    // reused.steps may be shorter than the list; steps past its end, and those
                    // without a span, are printed from their data.
                    if (i < reused.steps.size() && reused.steps[i]) {
                        text += earlier(*reused.steps[i]);
                    } else {
                        (*steps)[i].writePretty(text, 2);
                    }
                    // Measured in the new text, since earlier positions no longer hold once
                    // something before them changes: if step 0 grows by 100 bytes, step 1 starts
                    // 100 bytes later.
                    layout.steps.push_back(Span{stepAt, text.size() - stepAt});
                }
                text += "\n  ]";
            } else {
                // An empty steps list also comes here and is printed like other members, which
                // leaves layout.steps empty.
                value.writePretty(text, 1);
            }
        }
        text += "\n}";
    }
    text += '\n';
    if (static_cast<std::int64_t>(text.size()) > maximumFileBytes)
        refuseNotes("The saved summary exceeds the supported file size. Existing files were kept.");
    return text;
}

// The path must contain a slash. When not replacing, an existing file makes the write fail with
// CoreFileError::exists, which createOrResumeUnsent relies on.
void MeetingNotesStore::place(const std::string& path, const std::string& text, const std::string& temporaryName,
                              bool replacing, const std::function<void()>& requireActive) const {
    // /lib/notes/a.json splits into /lib/notes and a.json. A slash at position 0 needs its own
    // case, because the part before it would be an empty folder name.
    const std::size_t slash = path.rfind('/');
    CoreDurableFile::Options options;
    options.temporaryName = temporaryName;
    if (!replacing) options.placement = CoreDurableFile::Placement::onlyIfAbsent;
    // Runs once the path of the file to place is known, so a run that has ended can throw here and
    // leave the old file standing.
    if (requireActive) options.beforePlacing = [&](const std::string&) { requireActive(); };
    CoreDurableFile::write(fileSystem_, slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1), text,
                           options);
}

void MeetingNotesStore::createNew(const std::string& path, const JSValue& record) const {
    // Linked into place: a creation never overwrites a file, and a crash
    // never leaves part of one under the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    place(path, printed(record), CoreTemporaryFile::name("." + name + "."), false, nullptr);
}

// The text is printed and measured first, so a record that is too large is refused before the
// saved file is touched.
void MeetingNotesStore::writeAtomic(const std::string& path, const JSValue& record,
                                    const std::function<void()>& requireActive) const {
    replaceWithText(path, printed(record), requireActive);
}

// Takes finished text, which lets saveCheckpoint write the print it pieced together itself.
// requireActive may be empty.
void MeetingNotesStore::replaceWithText(const std::string& path, const std::string& text,
                                        const std::function<void()>& requireActive) const {
    // The temporary name starts with a dot, so the part before its ending is not a UUID and
    // listSummaries passes over it.
    const std::string name = path.substr(path.rfind('/') + 1);
    place(path, text, CoreTemporaryFile::name("." + name + ".", makeID_()), true, requireActive);
}

}  // namespace orvane

// --- Record operations ---

namespace orvane {

namespace {

constexpr const char* invalidIdentifier = "Invalid recording or summary identifier.";

bool isFileError(const CoreFileError& error, CoreFileError::Code code) { return error == CoreFileError(code); }

// A record without a string id counts as not active.
bool isActive(const JSValue& record, const std::vector<std::string>& activeIds) {
    const JSValue* id = record["id"];
    return id && id->string() && std::find(activeIds.begin(), activeIds.end(), *id->string()) != activeIds.end();
}

// The record without "createdAt", "updatedAt" and "steps", printed compactly.
std::string identity(const JSValue& record) {
    // Works on a copy. The times differ between two attempts at the same brief, and
    // createOrResumeUnsent judges the steps separately; what remains, the input included, has to
    // match.
    JSObject object = *record.object();
    for (const char* key : {"createdAt", "updatedAt", "steps"}) object.set(key, std::nullopt);
    return JSValue(std::move(object)).compact();
}

}  // namespace

std::string MeetingNotesStore::nowISO() const { return JSText::iso(now_()); }

// Puts summaryId into the path unchecked, so callers check it as a UUID first. A missing file
// leaves as a CoreFileError rather than a refusal.
JSValue MeetingNotesStore::readSummary(const std::string& notes, std::string_view meetingId,
                                       std::string_view summaryId) const {
    const ReadResult read = readJSON(join({notes, std::string(summaryId) + ".json"}), maximumFileBytes);
    return MeetingSummaryRecords::parseSummary(read.value, meetingId, summaryId);
}

// Builds the record for a new brief: checks the ids, makes the notes folder, puts in the input and
// has parseSummary normalize the result. No summary file is written here.
MeetingNotesStore::Prepared MeetingNotesStore::prepare(const JSValue& summary, std::string_view system,
                                                       std::string_view prompt) const {
    const JSValue* meetingId = summary["meetingId"];
    // A missing or non-string id is read as an empty string and fails the UUID test, so the
    // dereferences further down cannot meet a null.
    if (!JSText::isUUID(JSValue::stringOr(meetingId, ""))) refuseNotes(invalidIdentifier);
    Prepared prepared;
    prepared.notes = notesDirectory(*meetingId->string(), true);
    const JSValue* id = summary["id"];
    if (!JSText::isUUID(JSValue::stringOr(id, "")) || !summary.object()) refuseNotes(invalidIdentifier);
    prepared.id = *id->string();
    JSObject record = *summary.object();
    // The given system and prompt replace an input that the summary may carry. This changes the
    // copy, not the caller's summary.
    record.set("input", JSValue(JSObject{{"system", JSValue(system)}, {"prompt", JSValue(prompt)}}));
    // A pipeline brief starts with no steps, whatever list the summary came with. Without a
    // pipeline the steps member is left as it is.
    if (record.has("pipeline")) record.set("steps", JSValue(JSValue::Array{}));
    prepared.record =
        MeetingSummaryRecords::parseSummary(JSValue(std::move(record)), *meetingId->string(), prepared.id);
    return prepared;
}

// If the summary's file already exists, CoreFileError::exists reaches the caller and the file
// stays as it was.
void MeetingNotesStore::create(const JSValue& summary, std::string_view system, std::string_view prompt) {
    locked([&] {
        const Prepared prepared = prepare(summary, system, prompt);
        createNew(join({prepared.notes, prepared.id + ".json"}), prepared.record);
    });
}

// Creates the brief, or takes up a saved one with the same id when nothing shows that its request
// went out. A second call with the same data therefore succeeds, while a brief with other data or
// saved progress is refused and kept.
JSValue MeetingNotesStore::createOrResumeUnsent(const JSValue& summary, std::string_view system,
                                                std::string_view prompt) {
    return locked([&] {
        Prepared prepared = prepare(summary, system, prompt);
        const JSValue& record = prepared.record;
        if (!(record["status"]->string() && *record["status"]->string() == "pending") ||
            !record["text"]->string()->empty())
            refuseNotes("Only an unsent pending brief can be resumed.");
        const std::string path = join({prepared.notes, prepared.id + ".json"});
        try {
            // Tries to create first and looks at the saved file afterwards, so no other writer can
            // slip in between a check for the file and its creation.
            createNew(path, record);
            return MeetingSummaryRecords::publicSummary(record);
        } catch (const CoreFileError& error) {
            // Just an existing file leads on to the comparison; other file errors, such as a full
            // disk, go to the caller.
            if (!isFileError(error, CoreFileError::exists)) throw;
        }
        const JSValue existing = readSummary(prepared.notes, *record["meetingId"]->string(), prepared.id);
        const JSValue::Array* list = existing.arrayMember("steps");
        // No steps, or a single one still pending, counts as unsent. A list such as completed,
        // pending shows progress and is refused.
        const bool unsentSteps = !list || list->empty() ||
                                 (list->size() == 1 && (*list)[0].object() && (*list)[0]["status"] &&
                                  (*list)[0]["status"]->string() && *(*list)[0]["status"]->string() == "pending");
        // Presence alone counts: a saved member of one of these names blocks resuming whatever its
        // value.
        bool untouched = true;
        for (const char* key :
             {"editedAt", "originalText", "extraction", "usage", "finishReason", "rawFinishReason", "error"})
            untouched = untouched && !existing[key];
        const bool resumable = existing["status"]->string() && *existing["status"]->string() == "pending" &&
                               existing["text"]->string()->empty() && untouched && unsentSteps &&
                               identity(existing) == identity(record);
        if (!resumable) {
            refuseNotes(
                "The saved brief attempt cannot be resumed because its input, provider, or saved progress changed. "
                "Review it and generate a new brief. No transcript was sent.");
        }
        // Writes the new record with the old createdAt, so the brief keeps its place in the
        // listing while its updatedAt is that of the new attempt.
        JSValue resumed = record;
        resumed.object()->set("createdAt", *existing["createdAt"]);
        writeAtomic(path, resumed, nullptr);
        return MeetingSummaryRecords::publicSummary(resumed);
    });
}

// A pending record that no active run owns was left by a run that stopped, so it is closed as
// failed, on disk too. Other records return unchanged and nothing is written. A caller that leaves
// a running brief out of activeIds would have it marked as failed here.
JSValue MeetingNotesStore::recover(const std::string& notes, const JSValue& record,
                                   const std::vector<std::string>& activeIds) const {
    const JSValue* status = record["status"];
    if (!status || !status->string() || *status->string() != "pending" || isActive(record, activeIds)) return record;
    // One time serves the record and its steps, so they agree on when the brief was closed.
    const std::string time = nowISO();
    JSObject next = *record.object();
    next.set("status", JSValue("failed"));
    next.set("updatedAt", JSValue(time));
    next.set("error", JSValue(interruptedMessage));
    // Pending steps are closed along with the record. Completed ones stay completed, so
    // reusablePipelineSteps can still offer them to a retry.
    if (JSValue* steps = next.get("steps"); steps && steps->array()) {
        for (JSValue& step : *steps->array()) {
            JSObject* object = step.object();
            const JSValue* stepStatus = object ? object->get("status") : nullptr;
            if (!stepStatus || !stepStatus->string() || *stepStatus->string() != "pending") continue;
            object->set("status", JSValue("failed"));
            object->set("finishedAt", JSValue(time));
            object->set("error", JSValue(interruptedMessage));
        }
    }
    const std::string meetingId = *record["meetingId"]->string();
    const std::string id = *record["id"]->string();
    // Checked before writing and outside the try below, so a refusal of the record keeps its own
    // message and nothing is saved.
    JSValue normalized = MeetingSummaryRecords::parseSummary(JSValue(std::move(next)), meetingId, id);
    try {
        // A failed write refuses the read instead of returning a failed status that the file does
        // not hold.
        writeAtomic(join({notes, id + ".json"}), normalized, nullptr);
    } catch (...) {
        refuseNotes(
            "An interrupted summary was found, but its recovery status could not be saved. Check storage "
            "permissions and free space, then reload notes. Existing files were kept.");
    }
    return normalized;
}

// Called with the lock already held, by getSummary and getSummaryIfSaved. Despite being const it
// may rewrite the file, through recover.
JSValue MeetingNotesStore::getSummaryUnlocked(std::string_view meetingId, std::string_view summaryId,
                                              const std::vector<std::string>& activeIds) const {
    const std::string notes = notesDirectory(meetingId, false);
    if (!JSText::isUUID(summaryId)) refuseNotes(invalidIdentifier);
    return MeetingSummaryRecords::publicSummary(recover(notes, readSummary(notes, meetingId, summaryId), activeIds));
}

JSValue MeetingNotesStore::getSummary(std::string_view meetingId, std::string_view summaryId,
                                      const std::vector<std::string>& activeIds) {
    return locked([&] { return getSummaryUnlocked(meetingId, summaryId, activeIds); });
}

// Works like getSummary but answers a missing file with an empty result.
std::optional<JSValue> MeetingNotesStore::getSummaryIfSaved(std::string_view meetingId, std::string_view summaryId,
                                                            const std::vector<std::string>& activeIds) {
    return locked([&]() -> std::optional<JSValue> {
        try {
            return getSummaryUnlocked(meetingId, summaryId, activeIds);
        } catch (const CoreFileError& error) {
            // The folder checks run inside this try as well, so a missing meeting or notes folder
            // gives the same empty result as a missing summary. Damaged files and bad identifiers
            // still throw.
            if (isFileError(error, CoreFileError::notFound)) return std::nullopt;
            throw;
        }
    });
}

// Reads without recover: a pending brief is returned as pending and its record is not rewritten,
// so no list of active ids is needed.
JSValue MeetingNotesStore::readSavedSummary(std::string_view meetingId, std::string_view summaryId) {
    return locked([&] {
        const std::string notes = notesDirectory(meetingId, false);
        if (!JSText::isUUID(summaryId)) refuseNotes(invalidIdentifier);
        return MeetingSummaryRecords::publicSummary(readSummary(notes, meetingId, summaryId));
    });
}

// Returns the readable briefs, newest first. With recovering set, interrupted ones are closed as
// failed on the way, and a failure to save that ends the listing.
JSValue::Array MeetingNotesStore::listSummaries(std::string_view meetingId, const std::vector<std::string>& activeIds,
                                                bool recovering) {
    return locked([&] {
        std::string notes;
        try {
            notes = notesDirectory(meetingId, false);
        } catch (const CoreFileError& error) {
            // A meeting without a notes folder has no briefs yet, which is an empty list and not
            // an error.
            if (isFileError(error, CoreFileError::notFound)) return JSValue::Array{};
            throw;
        }
        JSValue::Array forms;
        for (const std::string& name : fileSystem_.entries(notes)) {
            // The ending takes five characters, so a file named just .json has no id and is
            // skipped.
            if (name.size() <= 5 || !name.ends_with(".json")) continue;
            const std::string id = name.substr(0, name.size() - 5);
            if (!JSText::isUUID(id)) continue;
            const std::string path = join({notes, name});
            std::optional<JSValue> record;
            try {
                // Folders and other special entries with a fitting name are skipped before
                // reading.
                if (!fileSystem_.metadata(path).isRegular()) continue;
                record = MeetingSummaryRecords::parseSummary(readJSON(path, maximumFileBytes).value, meetingId, id);
            } catch (...) {
                // A damaged or vanished file is left out of the listing.
                continue;
            }
            // Placed outside the try above, so a recovery that cannot be saved is reported instead
            // of silently dropping the brief from the list.
            if (recovering) record = recover(notes, *record, activeIds);
            forms.push_back(MeetingSummaryRecords::publicSummary(*record));
        }
        const auto createdAt = [](const JSValue& form) -> std::string_view {
            const JSValue* value = form["createdAt"];
            return value && value->string() ? std::string_view(*value->string()) : std::string_view();
        };
        // Sorts in descending order of createdAt. Equal times keep the order in which the folder
        // listed them, and a form without the member compares as an empty string and lands at the
        // end.
        std::stable_sort(forms.begin(), forms.end(), [&](const JSValue& a, const JSValue& b) {
            return JSText::localeCompare(createdAt(a), createdAt(b)) > 0;
        });
        return forms;
    });
}

// Replaces the text of a finished brief and keeps the generated one beside it. All checks come
// before the write, so a refused edit leaves the file as it was.
JSValue MeetingNotesStore::edit(const JSValue& request) {
    return locked([&] {
        if (!request.object()) refuseNotes("Invalid meeting notes request.");
        const JSValue* meetingId = request["meetingId"];
        const JSValue* summaryId = request["summaryId"];
        if (!JSText::isUUID(JSValue::stringOr(meetingId, "")) || !JSText::isUUID(JSValue::stringOr(summaryId, "")))
            refuseNotes(invalidIdentifier);
        const JSValue* text = request["text"];
        // A length of 524,288 as counted by JSText::length is still accepted; 524,289 is refused.
        // Empty text is allowed.
        if (!text || !text->string() || JSText::length(*text->string()) > 524'288)
            refuseNotes("Summary text is too large or invalid.");
        const std::string notes = notesDirectory(*meetingId->string(), false);
        const JSValue record = readSummary(notes, *meetingId->string(), *summaryId->string());
        const std::string& status = *record["status"]->string();
        if (status != "completed" && status != "incomplete") refuseNotes("Only finished summaries can be edited.");
        // Read once, so updatedAt and editedAt are equal after an edit.
        const std::string time = nowISO();
        JSObject edited = *record.object();
        const JSValue* original = record["originalText"];
        // The first edit stores the generated text and later ones keep it: A edited to B and then
        // to C leaves originalText at A.
        edited.set("originalText", original ? *original : *record["text"]);
        edited.set("text", *text);
        edited.set("updatedAt", JSValue(time));
        edited.set("editedAt", JSValue(time));
        JSValue result(std::move(edited));
        writeAtomic(join({notes, *summaryId->string() + ".json"}), result, nullptr);
        return MeetingSummaryRecords::publicSummary(result);
    });
}

// Reads the brief under the lock, then hands its title to the library after the lock is released.
// The empty list of active ids means that a pending brief is closed as failed by this read, so it
// must not be called for one that is running.
JSValue MeetingNotesStore::applySavedTitle(std::string_view meetingId, std::string_view summaryId) {
    const JSValue record = getSummary(meetingId, summaryId, {});
    const JSValue* status = record["status"];
    const JSValue* version = record["templateVersion"];
    const JSValue* snapshot = record["titleSnapshot"];
    const JSValue* title = record["suggestedTitle"];
    const JSValue* id = record["id"];
    const JSValue* digest = record["transcriptSha256"];
    // A brief that lacks one of these members, is not completed or has another template version
    // leaves the library untouched and gives "preserved".
    if (status && status->string() && *status->string() == "completed" && version && version->number() == 3.0 &&
        snapshot && title && title->string() && id && id->string() && digest && digest->string()) {
        // The revision is optional: when it is absent or not a string, the library gets an empty
        // one and the title is still applied.
        const JSValue* revision = record["transcriptRevisionId"];
        const std::optional<std::string> revisionId =
            revision && revision->string() ? std::optional<std::string>(*revision->string()) : std::nullopt;
        return library_->applyGeneratedTitle(meetingId, *title->string(), *snapshot, *id->string(), *digest->string(),
                                             revisionId);
    }
    return JSValue(JSObject{{"status", JSValue("preserved")}});
}

}  // namespace orvane

// --- Checkpoints and step reuse ---

namespace orvane {

namespace {

// A missing value and a value that is not a string count as different from the expected text.
bool hasText(const JSValue* value, std::string_view expected) {
    return value && value->string() && *value->string() == expected;
}

// The saved steps a checkpoint without steps of its own keeps, moved out of
// the saved record: each is a normalized step of this pipeline, which checks
// again to itself, so it is unchanged unless a failed or cancelled attempt
// closes it here.
JSValue::Array keptSavedSteps(const JSValue& summary, JSValue::Array& savedSteps, std::vector<bool>& unchanged) {
    JSValue::Array currentSteps;
    currentSteps.reserve(savedSteps.size());
    unchanged.assign(savedSteps.size(), true);
    const JSValue* status = summary["status"];
    // For a failed checkpoint, saved steps completed, pending become completed, failed, and
    // unchanged becomes true, false. For a checkpoint with another status each step is moved over
    // as it is.
    const bool closing = hasText(status, "failed") || hasText(status, "cancelled");
    const JSValue* updatedAt = summary["updatedAt"];
    const JSValue* error = summary["error"];
    for (std::size_t i = 0; i < savedSteps.size(); ++i) {
        const JSObject* saved = savedSteps[i].object();
        if (!closing || !saved || !hasText(saved->get("status"), "pending")) {
            // Leaves a null value in the saved list, so positions still line up but the saved step
            // can no longer be read there.
            currentSteps.push_back(std::exchange(savedSteps[i], JSValue()));
            continue;
        }
        // Copied, not moved, because the transition check still has to compare the saved pending
        // step with its closed form.
        JSObject closed = *saved;
        closed.set("status", *status);
        // Without an updatedAt in the summary the closed step gets no finishedAt either.
        closed.set("finishedAt", updatedAt ? std::optional<JSValue>(*updatedAt) : std::nullopt);
        if (error) closed.set("error", *error);
        currentSteps.emplace_back(std::move(closed));
        unchanged[i] = false;
    }
    return currentSteps;
}

// The record a checkpoint writes, before its checks: the summary's members
// with the saved input and edits, and the given steps or the kept saved ones.
// Sources equal to the saved ones are moved over from the saved record
// instead of copied; the transition check then knows them equal. `unchanged`
// gets the steps known equal as data to the saved ones at their position:
// the transition check takes them as compared and they keep their print.
JSObject checkpointRecord(const JSValue& summary, const std::optional<JSValue::Array>& steps, JSValue& current,
                          bool sourcesEqual, std::vector<bool>& unchanged) {
    // Spends parts of current: afterwards its sources and kept steps may have been moved out.
    // Comparisons that need them must be made before this call.
    JSObject next;
    const JSValue* currentList = current["steps"];
    const bool replacingSteps = steps || (currentList && currentList->array());
    // Members are set in the summary's order, with the sources at their usual place even when they
    // come from the saved record.
    for (const auto [key, value] : summary.object()->entries()) {
        // Steps about to be replaced are not copied.
        if (replacingSteps && key == "steps") continue;
        if (sourcesEqual && key == "sources") {
            next.set(key, std::move(*current.object()->get("sources")));
        } else {
            next.set(key, value);
        }
    }
    // Comes after the loop, so the saved input wins over one in the summary and a checkpoint
    // cannot change what the brief was made from.
    next.set("input", *current["input"]);
    // Given steps are copied and unchanged stays empty here; saveCheckpoint fills it by comparing
    // once the record is normalized.
    if (steps) {
        next.set("steps", JSValue(*steps));
    } else if (currentList && currentList->array()) {
        // The transition check reads next's step for a spent one.
        next.set("steps", JSValue(keptSavedSteps(summary, *current.object()->get("steps")->array(), unchanged)));
    }
    for (const char* key : {"originalText", "editedAt"}) {
        // Edit marks on disk outlive a checkpoint whose summary lacks them or has others. If the
        // saved record has none, the summary's own remain.
        if (const JSValue* kept = current[key]) next.set(key, *kept);
    }
    return next;
}

// A step that claims reuse names a completed step of the record it retries,
// prepared alike, of a compatible pipeline and, once completed, with the same
// output.
bool reuseBackedBy(const JSValue& earlier, const JSValue& normalized, const JSValue& reused, const JSValue& step) {
    // Found by id and not by position, since a step may stand at another place in the record it is
    // taken from.
    const JSValue* earlierStep = nullptr;
    if (const JSValue* list = earlier["steps"]; list && list->array()) {
        for (const JSValue& candidate : *list->array()) {
            if (JSValue::bothAbsentOrPrintAlike(candidate["id"], reused["stepId"])) {
                earlierStep = &candidate;
                break;
            }
        }
    }
    // A step that is still pending passes without a comparison of outputs, as it may have none
    // yet. Once it is completed, its output must print like the earlier one.
    return JSValue::bothAbsentOrPrintAlike(normalized["retryOf"], earlier["id"]) &&
           MeetingSummaryRecords::compatiblePipeline(earlier, normalized, normalized["input"]) && earlierStep &&
           hasText((*earlierStep)["status"], "completed") &&
           MeetingSummaryRecords::matchingPreparedStep(*earlierStep, step) &&
           (!hasText(step["status"], "completed") ||
            JSValue::printsAlike(MeetingSummaryRecords::reusedStepOutput(*earlierStep),
                                 MeetingSummaryRecords::reusedStepOutput(step)));
}

}  // namespace

// Replaces a saved brief with its next state. It takes the saved record, builds and normalizes the
// new one, checks the transition and the claimed reuse, and writes last, so a refusal leaves the
// file alone. The brief must already exist. Without steps the saved ones are kept; an empty list,
// in contrast, is a list of its own and replaces them.
void MeetingNotesStore::saveCheckpoint(const JSValue& summary, const std::optional<JSValue::Array>& steps,
                                       const std::function<void()>& requireActive) {
    locked([&]() ORVANE_REQUIRES(lock_) {
        const JSValue* meetingId = summary["meetingId"];
        const JSValue* id = summary["id"];
        if (!JSText::isUUID(JSValue::stringOr(meetingId, "")) || !JSText::isUUID(JSValue::stringOr(id, "")))
            refuseNotes(invalidIdentifier);
        const std::string& meeting = *meetingId->string();
        const std::string& summaryId = *id->string();
        const std::string notes = notesDirectory(meeting, false);
        const std::string path = join({notes, summaryId + ".json"});
        // Empties lastWritten_ even if the file matched it. When a later check or the write
        // throws, the memory stays empty and the next checkpoint reads the file again.
        SavedRecord previous = takeSavedRecord(path, meeting, summaryId);
        JSValue& current = previous.record;

        if (!summary.object()) refuseNotes("Invalid meeting notes request.");
        JSValue* currentSources = current.object()->get("sources");
        // Compared here, while current still has its sources; checkpointRecord moves them out when
        // they are equal.
        const bool sourcesEqual = currentSources && JSValue::bothAbsentOrPrintAlike(summary["sources"], currentSources);
        std::vector<bool> unchanged;
        JSObject next = checkpointRecord(summary, steps, current, sourcesEqual, unchanged);
        // Sources taken over from a saved record with a pipeline passed their
        // own checks with it.
        // So did the saved steps taken over unchanged, with those sources.
        JSValue normalized = MeetingSummaryRecords::parseSummary(JSValue(std::move(next)), meeting, summaryId,
                                                                 sourcesEqual && current["pipeline"], &unchanged);
        // Read after checkpointRecord, so positions marked unchanged may hold a null value in
        // before. The checks below get unchanged along with the lists for that reason.
        const JSValue* savedList = current["steps"];
        const JSValue* nextSteps = normalized["steps"];
        static const JSValue::Array noSteps;
        const JSValue::Array& before = savedList && savedList->array() ? *savedList->array() : noSteps;
        const JSValue::Array& after = nextSteps && nextSteps->array() ? *nextSteps->array() : noSteps;
        // Given steps are compared position by position as far as both lists reach. With three
        // saved and four given, unchanged has three entries and the fourth step counts as new.
        if (steps) {
            unchanged.resize(std::min(before.size(), after.size()));
            for (std::size_t i = 0; i < unchanged.size(); ++i) unchanged[i] = JSValue::printsAlike(before[i], after[i]);
        }
        MeetingSummaryRecords::validateCheckpointTransition(current, normalized, sourcesEqual, &unchanged);
        // Needs the normalized record and runs before the write, so a step whose claim has no
        // backing does not get onto disk.
        requireBackedReuse(notes, meeting, normalized, before, after, unchanged);

        // The saved record is not read again: released before the text is
        // built and written.
        current = JSValue();
        // savedList and before pointed into the released record and must not be used from here on.
        // This first check spares an ended run the cost of printing; the same function is handed
        // to the write, to be asked again there.
        if (requireActive) requireActive();
        // Equal data prints alike: unchanged sources and steps keep their print
        // (a text read afresh offers none).
        Reused reused{previous.text, std::nullopt, {}};
        if (sourcesEqual && previous.layout.sources.length > 0) reused.sources = previous.layout.sources;
        // Limited to the shorter list, because after a fresh read the layout has no steps and a
        // new step has no earlier print.
        reused.steps.resize(std::min(unchanged.size(), previous.layout.steps.size()));
        for (std::size_t i = 0; i < reused.steps.size(); ++i) {
            if (unchanged[i]) reused.steps[i] = previous.layout.steps[i];
        }
        // The room asked for is the earlier length, an eighth more and 65,536 bytes: 800,000 gives
        // 965,536. Moderate growth then needs no second allocation, and a longer text still fits
        // by growing.
        Layout layout;
        std::string text =
            printedMembers(normalized, reused, previous.text.size() + previous.text.size() / 8 + 65'536, layout);
        replaceWithText(path, text, requireActive);
        // Set after the write has succeeded, so lastWritten_ describes text that was really put in
        // place. The layout belongs to exactly this text and must be kept with it.
        lastWritten_ = Written{path, std::move(text), std::move(normalized), std::move(layout)};
    });
}

// Hands over the remembered record if the file still holds its text, and otherwise reads and
// checks the file. Either way lastWritten_ is empty afterwards, since checkpointRecord will take
// the record apart.
MeetingNotesStore::SavedRecord MeetingNotesStore::takeSavedRecord(const std::string& path, std::string_view meetingId,
                                                                  std::string_view summaryId) {
    SavedRecord saved;
    if (holdsLastWritten(path)) {
        saved.record = std::move(lastWritten_->record);
        saved.text = std::move(lastWritten_->text);
        saved.layout = std::move(lastWritten_->layout);
        lastWritten_.reset();
    } else {
        // Dropped before reading, so the stale record and the fresh one are not held in memory
        // together. The fresh one comes without text and layout, which makes the next print start
        // from its data.
        lastWritten_.reset();
        saved.record =
            MeetingSummaryRecords::parseSummary(parseText(readText(path, maximumFileBytes)), meetingId, summaryId);
    }
    return saved;
}

void MeetingNotesStore::requireBackedReuse(const std::string& notes, std::string_view meetingId,
                                           const JSValue& normalized, const JSValue::Array& before,
                                           const JSValue::Array& after, const std::vector<bool>& unchanged) const {
    // An unchanged step is the saved one at its position.
    const auto isUnchanged = [&](std::size_t i) { return i < unchanged.size() && i < after.size() && unchanged[i]; };
    // The prints of the saved steps, made only when a step claims reuse.
    std::optional<std::set<std::string>> saved;
    // Recognizes a step that was saved before but now stands at another position; its claim was
    // checked when it was first saved. At unchanged positions the print comes from after, because
    // the step in before may have been moved out.
    const auto alreadySaved = [&](const JSValue& step) {
        if (!saved) {
            saved.emplace();
            for (std::size_t i = 0; i < before.size(); ++i)
                saved->insert((isUnchanged(i) ? after : before)[i].compact());
        }
        return saved->contains(step.compact());
    };
    // Several steps often name the same earlier brief; three that do cost one read of its file.
    std::map<std::string, JSValue> earlierRecords;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const JSValue& step = after[i];
        const JSValue* reused = step.object() ? step["reusedFrom"] : nullptr;
        // New or changed claims go on to the lookup. Steps without reusedFrom need no backing.
        if (!reused || isUnchanged(i) || alreadySaved(step)) continue;
        const JSValue* earlierId = (*reused)["summaryId"];
        if (!JSText::isUUID(JSValue::stringOr(earlierId, ""))) refuseNotes(invalidIdentifier);
        auto found = earlierRecords.find(*earlierId->string());
        if (found == earlierRecords.end()) {
            found =
                earlierRecords.emplace(*earlierId->string(), readSummary(notes, meetingId, *earlierId->string())).first;
        }
        if (!reuseBackedBy(found->second, normalized, *reused, step))
            refuseNotes("The saved summary pipeline is invalid or incomplete.");
    }
}

// Compares the file with the remembered text byte by byte, so a brief rewritten by edit, recover
// or another program is noticed even if its size is the same. A file that cannot be read throws
// instead of giving false.
bool MeetingNotesStore::holdsLastWritten(const std::string& path) const {
    if (!lastWritten_ || lastWritten_->path != path) return false;
    const std::string& text = lastWritten_->text;
    const auto size = static_cast<std::int64_t>(text.size());
    const CoreFileMetadata before = fileSystem_.metadata(path);
    // A different size settles the answer without opening the file.
    if (!before.isRegular() || before.size != size) return false;
    const std::int32_t descriptor = fileSystem_.openRead(path);
    try {
        const CoreFileMetadata opened = fileSystem_.metadata(descriptor);
        bool same =
            opened.isRegular() && opened.device == before.device && opened.inode == before.inode && opened.size == size;
        // Reads at most 1,048,576 bytes at a time, so a file of 2.5 times that takes three full
        // reads. The offset moves by what was really read, which allows for short reads; an empty
        // one before the end counts as a difference.
        constexpr std::int64_t piece = 1'048'576;
        for (std::int64_t offset = 0; same && offset < size;) {
            const std::vector<std::uint8_t> bytes = fileSystem_.read(descriptor, std::min(piece, size - offset));
            same = !bytes.empty() && std::memcmp(bytes.data(), text.data() + offset, bytes.size()) == 0;
            offset += static_cast<std::int64_t>(bytes.size());
        }
        if (same) {
            // The same look after reading as the full read takes.
            const CoreFileMetadata after = fileSystem_.metadata(descriptor);
            same = after.size == opened.size && after.modifiedMs == opened.modifiedMs;
        }
        closeQuietly(fileSystem_, descriptor);
        return same;
    } catch (...) {
        closeQuietly(fileSystem_, descriptor);
        throw;
    }
}

// Offers a retry the completed steps of the brief it names in retryOf. No retryOf, another
// pipeline schema or an incompatible pipeline gives an empty list, while a malformed id or an
// unreadable earlier record throws. The input is passed separately and compared in place of one in
// the summary.
JSValue::Array MeetingNotesStore::reusablePipelineSteps(const JSValue& summary, const JSValue& input) {
    return locked([&] {
        const JSValue* retryOf = summary["retryOf"];
        const JSValue* pipeline = summary["pipeline"];
        if (!summary.object() || !retryOf || !retryOf->string()) return JSValue::Array{};
        if (!pipeline || (*pipeline)["schemaVersion"] == nullptr || (*pipeline)["schemaVersion"]->number() != 2.0)
            return JSValue::Array{};
        const JSValue* meetingId = summary["meetingId"];
        if (!JSText::isUUID(JSValue::stringOr(meetingId, ""))) refuseNotes(invalidIdentifier);
        const std::string notes = notesDirectory(*meetingId->string(), false);
        if (!JSText::isUUID(*retryOf->string())) refuseNotes(invalidIdentifier);
        const JSValue retried = readSummary(notes, *meetingId->string(), *retryOf->string());
        JSValue::Array reusable;
        if (!MeetingSummaryRecords::compatiblePipeline(retried, summary, &input)) return reusable;
        if (const JSValue* list = retried["steps"]; list && list->array()) {
            for (const JSValue& step : *list->array()) {
                // Pending, failed and cancelled steps are left out, so the result may have gaps
                // compared with the earlier list; the order is kept.
                if (step.object() && hasText(step["status"], "completed")) reusable.push_back(step);
            }
        }
        return reusable;
    });
}

// Tells whether the saved brief is a completed retry made wholly from reused steps and equal to
// the given summary. It reads without recover, so a pending brief gives false and stays pending.
bool MeetingNotesStore::completedFromCheckpoints(const JSValue& summary) {
    return locked([&] {
        const JSValue* meetingId = summary["meetingId"];
        const JSValue* id = summary["id"];
        if (!JSText::isUUID(JSValue::stringOr(meetingId, "")) || !JSText::isUUID(JSValue::stringOr(id, "")))
            refuseNotes(invalidIdentifier);
        const std::string notes = notesDirectory(*meetingId->string(), false);
        const JSValue saved = readSummary(notes, *meetingId->string(), *id->string());
        const JSValue* pipeline = saved["pipeline"];
        // An edited brief is ruled out, because its text no longer has to be what the steps
        // produced.
        if (!hasText(saved["status"], "completed") || !hasText(saved["providerId"], "local-openai-compatible") ||
            !pipeline || !(*pipeline)["schemaVersion"] || (*pipeline)["schemaVersion"]->number() != 2.0 ||
            !saved["retryOf"] || saved["editedAt"] || saved["originalText"]) {
            return false;
        }
        // A member absent on both sides counts as equal; one present on just one side makes the
        // answer false.
        for (const char* key : {"meetingId", "id", "providerId", "targetId", "transcriptSha256", "transcriptRevisionId",
                                "transcriptSnapshotId", "templateVersion", "retryOf", "endpoint", "model",
                                "thinkingMode", "contextWindowTokens", "maxOutputTokens", "outputBudgetMode", "text"}) {
            if (!JSValue::bothAbsentOrPrintAlike(saved[key], summary[key])) return false;
        }
        if (!JSValue::bothAbsentOrPrintAlike(saved["extraction"], summary["extraction"]) ||
            !JSValue::bothAbsentOrPrintAlike(pipeline, summary["pipeline"])) {
            return false;
        }
        const JSValue* steps = saved["steps"];
        // An empty list is refused here, since all_of would return true for it.
        if (!steps || !steps->array() || steps->array()->empty()) return false;
        const std::string retryOf = saved["retryOf"]->compact();
        // One step generated anew, without reusedFrom, or taken from a brief other than retryOf is
        // enough for false.
        return std::all_of(steps->array()->begin(), steps->array()->end(), [&](const JSValue& step) {
            const JSValue* reused = step.object() ? step["reusedFrom"] : nullptr;
            const JSValue* earlierId = reused && reused->object() ? (*reused)["summaryId"] : nullptr;
            return hasText(step["status"], "completed") && earlierId && earlierId->compact() == retryOf;
        });
    });
}

}  // namespace orvane
