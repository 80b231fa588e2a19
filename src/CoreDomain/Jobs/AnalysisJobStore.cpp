/*
 * Keeps a library's analysis jobs and title jobs in one JSON file and saves a change by rewriting
 * that file whole. Changes run through changeList, which takes the folder lock, checks the lease,
 * reads the file, lets a callback edit one of the two lists in memory and writes both back if
 * asked. An exception before the write leaves the file as it was. read() and write() take no lock
 * themselves, so their callers must hold it. Entries pass the AnalysisJobDomain parsers on every
 * read, and again when they are replaced.
 */
#include "CoreDomain/Jobs/AnalysisJobStore.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "CoreDomain/Jobs/AnalysisJobDomain.hpp"
#include "CoreDomain/Jobs/AnalysisJobError.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobsError.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

// Runs inside the constructor's initializer list, so a relative or empty path is refused before
// folder_ is built. The result refers to the first argument and lives no longer than it.
const std::string& absoluteSettings(const std::string& settingsDirectory, const std::string& libraryRoot) {
    if (!settingsDirectory.starts_with('/') || !libraryRoot.starts_with('/'))
        throw AnalysisJobError(AnalysisJobStore::directoriesMessage);
    return settingsDirectory;
}

// The constructor hands this and the next two over as functions, so an exception is built only
// when one is called. This one has the type and sentence that read() throws for its own failures.
std::exception_ptr storageError() {
    return std::make_exception_ptr(AnalysisJobError(AnalysisJobStore::storageMessage));
}
// The two store failures the runtime's callers see as they are: only their
// sentences tell what helps (quitting the other app, another disk), where a
// retry does not.
std::exception_ptr leaseError() {
    return std::make_exception_ptr(MeetingAnalysisJobsError(AnalysisJobStore::leaseMessage));
}
std::exception_ptr diskError() {
    return std::make_exception_ptr(MeetingAnalysisJobsError(AnalysisJobStore::diskMessage));
}

// A state that is missing or not a string counts as inactive, so such a job does not block another
// one for its meeting.
bool isActiveTitle(const JSValue& job) {
    const auto& active = AnalysisJobDomain::activeTitleStates();
    return active.find(job.stringMemberOr("state", "")) != active.end() && job["state"] && job["state"]->string();
}

}  // namespace

// Members initialize in declaration order: folder_ must be declared before path_, which asks it
// for the directory, and before makeID_, which moves away the function folder_ is given first.
AnalysisJobStore::AnalysisJobStore(const std::string& settingsDirectory, const std::string& libraryRoot,
                                   const CoreMediaFileSystem& fileSystem, AnalysisJobProcesses processes,
                                   std::function<std::string()> makeID, std::function<std::string()> nowISO)
    : folder_(absoluteSettings(settingsDirectory, libraryRoot), folderName, libraryRoot, fileSystem,
              std::move(processes), makeID, storageError, leaseError, diskError),
      path_(folder_.directory() + "/jobs.json"),
      makeID_(std::move(makeID)),
      nowISO_(std::move(nowISO)) {}

// An absent folder or file gives nothing, which callers treat as an empty store. Content that is
// present but unacceptable throws instead, so a damaged file is not mistaken for an empty one and
// overwritten.
std::optional<AnalysisJobStore::Snapshot> AnalysisJobStore::read() {
    try {
        if (!folder_.present()) return std::nullopt;
        auto file = folder_.readPrivate(path_, maximumBytes);
        if (!file) return std::nullopt;
        JSValue value = JSValue::parse(file->first);
        JSObject* object = value.object();
        if (!object) throw AnalysisJobError(storageMessage);
        // Unknown keys are refused because write() builds the object afresh from the known ones
        // and would drop anything else. A new key has to be added in both places.
        for (const std::string& key : object->keys())
            if (key != "schemaVersion" && key != "libraryId" && key != "jobs" && key != "titleJobs")
                throw AnalysisJobError(storageMessage);
        const JSValue* version = object->get("schemaVersion");
        const JSValue* library = object->get("libraryId");
        JSValue* jobs = object->get("jobs");
        JSValue* titleJobs = object->get("titleJobs");
        // The libraryId must be the folder's own, so a file from another library is refused. jobs
        // is required while titleJobs may be absent, and either list may hold exactly maximumJobs
        // entries but not one more.
        if (!version || version->number() != 1.0 || JSValue::stringOr(library, "") != folder_.libraryId() ||
            !library->string() || !jobs || !jobs->array() || jobs->array()->size() > maximumJobs ||
            (titleJobs && (!titleJobs->array() || titleJobs->array()->size() > maximumJobs)))
            throw AnalysisJobError(storageMessage);

        Snapshot snapshot;
        // Travels with the content so that changeList can hand it to write() as the state this
        // change was based on.
        snapshot.metadata = file->second;
        snapshot.jobs.reserve(jobs->array()->size());
        std::unordered_set<std::string_view> ids;
        for (JSValue& job : *jobs->array()) {
            snapshot.jobs.push_back(AnalysisJobDomain::parseJob(std::move(job)));
            const JSValue& parsed = snapshot.jobs.back();
            if (parsed.stringMemberOr("libraryId", "") != folder_.libraryId()) throw AnalysisJobError(storageMessage);
        }
        // The set holds views instead of copies, so it is filled in a second pass, once the list
        // of parsed jobs is complete.
        for (const JSValue& job : snapshot.jobs)
            if (!ids.insert(job.stringMemberOr("id", "")).second) throw AnalysisJobError(storageMessage);
        if (titleJobs) {
            std::vector<JSValue> parsed;
            parsed.reserve(titleJobs->array()->size());
            for (JSValue& job : *titleJobs->array()) parsed.push_back(AnalysisJobDomain::parseTitleJob(std::move(job)));
            // Ids are unique within each list, not across the two. A meeting may have many title
            // jobs but only one active; createManualTitleJob keeps to this by returning an active
            // job instead of adding another.
            std::unordered_set<std::string_view> titleIDs;
            std::unordered_set<std::string_view> activeMeetings;
            for (const JSValue& job : parsed) {
                if (!titleIDs.insert(job.stringMemberOr("id", "")).second) throw AnalysisJobError(storageMessage);
                if (isActiveTitle(job) && !activeMeetings.insert(job.stringMemberOr("meetingId", "")).second)
                    throw AnalysisJobError(storageMessage);
            }
            snapshot.titleJobs = std::move(parsed);
        }
        return snapshot;
    } catch (...) {
        // Every failure, from bad JSON to a refused entry, leaves as the same storage error; the
        // original exception is not passed on to the caller.
        CoreBoundaryLog::caught("analysis_job_storage_failed", "reading the analysis job store");
        throw AnalysisJobError(storageMessage);
    }
}

void AnalysisJobStore::write(std::vector<JSValue> jobs, std::optional<std::vector<JSValue>> titleJobs,
                             const std::optional<CoreFileMetadata>& previous) {
    JSObject object{
        {"schemaVersion", JSValue(1)}, {"libraryId", JSValue(folder_.libraryId())}, {"jobs", JSValue(std::move(jobs))}};
    // A file that had no titleJobs is saved without the key, unless the change was to that list.
    if (titleJobs) object.set("titleJobs", JSValue(std::move(*titleJobs)));
    std::string text;
    JSValue(std::move(object)).writeCompact(text);
    text.push_back('\n');
    folder().replace(path_, text, maximumBytes, previous, [this] { return folder_.currentFile(path_); });
}

// One read-change-write under the lock and the lease: `edit` gets the chosen
// list of the file (empty without one) and returns its answer and whether the
// changed list is saved.
template <typename Edit>
auto AnalysisJobStore::changeList(List list, Edit&& edit) {
    // The lock is held from the read to the write, so two changes made through this store cannot
    // start from the same content and lose one another.
    MutexLock guard(folder().lock);
    folder().assertLease();
    auto snapshot = read();
    std::vector<JSValue> jobs;
    std::optional<std::vector<JSValue>> titleJobs;
    std::optional<CoreFileMetadata> previous;
    if (snapshot) {
        jobs = std::move(snapshot->jobs);
        titleJobs = std::move(snapshot->titleJobs);
        previous = snapshot->metadata;
    }
    // Gives edit an empty list to work on. It reaches the file only if edit reports a change.
    if (list == List::titleJobs && !titleJobs) titleJobs.emplace();
    // edit works on local lists, so when it throws or reports no change, whatever it did to them
    // is discarded.
    auto [answer, changed] = edit(list == List::jobs ? jobs : *titleJobs);
    if (changed) write(std::move(jobs), std::move(titleJobs), previous);
    // A structured binding is not moved implicitly on return, so without std::move the answer
    // would be copied.
    return std::move(answer);
}

// Takes the lock but does not check the lease, unlike the changing methods. A missing file and an
// unknown id both give nothing.
std::optional<JSValue> AnalysisJobStore::get(const std::string& id) {
    MutexLock guard(folder().lock);
    auto snapshot = read();
    if (!snapshot) return std::nullopt;
    for (JSValue& job : snapshot->jobs)
        if (JSValue::isText(job["id"], id)) return std::move(job);
    return std::nullopt;
}

std::pair<JSValue, bool> AnalysisJobStore::create(const JSValue& job) {
    // Parsing comes before the lock, so an invalid job is refused without reading the store.
    JSValue parsed = AnalysisJobDomain::parseJob(job);
    // The inner flag tells the caller whether the job was added, the outer one tells changeList
    // whether to save. A repeated request gives {{stored, false}, false}: the stored job comes
    // back and nothing is written.
    return changeList(List::jobs, [&](std::vector<JSValue>& jobs) -> std::pair<std::pair<JSValue, bool>, bool> {
        if (parsed.stringMemberOr("libraryId", "") != folder_.libraryId()) throw AnalysisJobError(otherLibraryMessage);
        for (const JSValue& stored : jobs) {
            const JSValue* storedID = stored["id"];
            if (storedID && *storedID == *parsed["id"]) {
                if (JSValue::printsAlike(stored, parsed)) return {{stored, false}, false};
                throw AnalysisJobError(idInUseMessage);
            }
            if (AnalysisJobDomain::sameAutomaticEnrollment(stored, parsed)) return {{stored, false}, false};
        }
        // Checked after the search for duplicates, so repeating a request still succeeds on a full
        // queue. Stopping at maximumJobs matters because read() refuses a longer list. Unlike
        // title jobs, no finished job is evicted here.
        if (jobs.size() >= maximumJobs) throw AnalysisJobError(queueFullMessage);
        jobs.push_back(parsed);
        return {{std::move(parsed), true}, true};
    });
}

JSValue AnalysisJobStore::update(const std::string& id, const Change& change) {
    return replaceOne(List::jobs, id, change);
}

JSValue AnalysisJobStore::createTitleEnrollment(const std::string& meetingId) {
    if (!JSText::isUUID(meetingId)) throw AnalysisJobError(titleMeetingMessage);
    return changeList(List::titleJobs, [&](std::vector<JSValue>& titleJobs) -> std::pair<JSValue, bool> {
        // A title job in any state counts, even a finished one, so a meeting that already has one
        // is not enrolled again.
        for (const JSValue& job : titleJobs)
            if (job.stringMemberOr("meetingId", "") == meetingId && job["meetingId"]->string()) return {job, false};
        // At maximumJobs entries this leaves maximumJobs - 1, and the new job fills the list
        // again. Should a later step throw, the eviction is not saved either.
        titleJobs = reserveTitleJobCapacity(std::move(titleJobs));
        const std::string now = nowISO_();
        JSValue job = JSValue::obj({{"schemaVersion", JSValue(1)},
                                    {"id", JSValue(makeID_())},
                                    {"meetingId", JSValue(meetingId)},
                                    {"state", JSValue("recording")},
                                    {"createdAt", JSValue(now)},
                                    {"updatedAt", JSValue(now)}});
        titleJobs.push_back(job);
        return {std::move(job), true};
    });
}

std::pair<JSValue, bool> AnalysisJobStore::createManualTitleJob(const std::string& meetingId,
                                                                const JSValue& titleSnapshot,
                                                                const std::string& transcriptSha256) {
    if (!JSText::isUUID(meetingId)) throw AnalysisJobError(titleMeetingMessage);
    if (!JSText::isSHA256(transcriptSha256)) throw AnalysisJobError(titleDigestMessage);
    return changeList(
        List::titleJobs, [&](std::vector<JSValue>& titleJobs) -> std::pair<std::pair<JSValue, bool>, bool> {
            // Only an active job stands in the way, so a title can be requested again once the
            // earlier job has ended.
            for (const JSValue& job : titleJobs)
                if (job.stringMemberOr("meetingId", "") == meetingId && job["meetingId"]->string() &&
                    isActiveTitle(job))
                    return {{job, false}, false};
            titleJobs = reserveTitleJobCapacity(std::move(titleJobs));
            const std::string now = nowISO_();
            // Parsing checks the caller's titleSnapshot together with the rest of the job; a
            // refusal leaves the saved list untouched.
            JSValue job =
                AnalysisJobDomain::parseTitleJob(JSValue::obj({{"schemaVersion", JSValue(1)},
                                                               {"id", JSValue(makeID_())},
                                                               {"meetingId", JSValue(meetingId)},
                                                               {"origin", JSValue("manual")},
                                                               {"state", JSValue("queued")},
                                                               {"createdAt", JSValue(now)},
                                                               {"updatedAt", JSValue(now)},
                                                               {"snapshot", titleSnapshot},
                                                               {"transcriptSha256", JSValue(transcriptSha256)}}));
            titleJobs.push_back(job);
            return {{std::move(job), true}, true};
        });
}

JSValue AnalysisJobStore::updateTitleJob(const std::string& id, const Change& change) {
    return replaceOne(List::titleJobs, id, change);
}

// The stored entry with that id handed to `change`; its checked result takes
// the entry's place.
JSValue AnalysisJobStore::replaceOne(List list, const std::string& id, const Change& change) {
    const bool titles = list == List::titleJobs;
    // change runs under the folder lock, between the read and the write. The entry is saved even
    // when change returns it unaltered.
    return changeList(list, [&](std::vector<JSValue>& entries) -> std::pair<JSValue, bool> {
        auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const JSValue& entry) { return JSValue::isText(entry["id"], id); });
        if (found == entries.end()) throw AnalysisJobError(titles ? titleNotFoundMessage : notFoundMessage);
        // The result is parsed first because the update checks compare two parsed jobs. *found is
        // overwritten only after both steps pass.
        JSValue next =
            titles ? AnalysisJobDomain::parseTitleJob(change(*found)) : AnalysisJobDomain::parseJob(change(*found));
        if (titles)
            AnalysisJobDomain::assertTitleUpdate(*found, next);
        else
            AnalysisJobDomain::assertUpdate(*found, next);
        *found = next;
        return {std::move(next), true};
    });
}

// Makes room for one more title job by dropping the finished one with the oldest updatedAt. When
// none is finished it throws, so unfinished work is never evicted.
std::vector<JSValue> AnalysisJobStore::reserveTitleJobCapacity(std::vector<JSValue> titleJobs) {
    if (titleJobs.size() < maximumJobs) return titleJobs;
    const auto& terminal = AnalysisJobDomain::terminalTitleStates();
    const JSValue* chosen = nullptr;
    for (const JSValue& job : titleJobs) {
        if (!job["state"] || !job["state"]->string() || terminal.find(*job["state"]->string()) == terminal.end())
            continue;
        // The times are compared as text, which follows time order for ISO strings of one format
        // and zone: "T09:30" sorts before "T10:00". On a tie the earlier entry in the list is
        // chosen, and a missing updatedAt sorts first.
        if (!chosen || job.stringMemberOr("updatedAt", "") < chosen->stringMemberOr("updatedAt", "")) chosen = &job;
    }
    if (!chosen) throw AnalysisJobError(titleQueueFullMessage);
    const JSValue* chosenID = (*chosen)["id"];
    // A copy of the id, independent of the entries that the loop below moves out.
    const std::optional<JSValue> evicted = chosenID ? std::optional<JSValue>(*chosenID) : std::nullopt;
    std::vector<JSValue> kept;
    kept.reserve(titleJobs.size());
    for (JSValue& job : titleJobs) {
        const JSValue* id = job["id"];
        // Since read() refuses duplicate ids, one entry matches and the others keep their order.
        const bool same = (!id && !evicted) || (id && evicted && *id == *evicted);
        if (!same) kept.push_back(std::move(job));
    }
    return kept;
}

}  // namespace orvane
