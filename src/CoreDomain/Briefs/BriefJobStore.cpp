/*
 * Holds a library's brief jobs in one JSON file that is read, checked and rewritten whole. The
 * changing calls, create and update, follow one path: take the folder's lock, assert the lease,
 * read a snapshot, alter the job list in memory, then pass it to write with the metadata of the
 * file it came from. That metadata lets the replace compare the file on disk with the one read.
 * Nothing is cached between calls, so each starts from what the disk holds.
 */
#include "CoreDomain/Briefs/BriefJobStore.hpp"

#include <algorithm>
#include <mutex>

#include "CoreDomain/Briefs/BriefJobDomain.hpp"
#include "CoreDomain/Briefs/BriefJobsError.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

using BriefJobDomain::contains;

namespace {

// Called from the member initialiser, so a relative path throws before the folder object is built.
// Both paths are checked although only the first is returned.
const std::string& absoluteSettings(const std::string& settingsDirectory, const std::string& libraryRoot) {
    if (!settingsDirectory.starts_with('/') || !libraryRoot.starts_with('/'))
        throw BriefJobsError(BriefJobStore::directoriesMessage);
    return settingsDirectory;
}

// These three are handed to the folder as factories, which give it this store's error type and
// wording for its own failures.
std::exception_ptr storageError() { return std::make_exception_ptr(BriefJobsError(BriefJobStore::storageMessage)); }
std::exception_ptr leaseError() { return std::make_exception_ptr(BriefJobsError(BriefJobStore::leaseMessage)); }
std::exception_ptr diskError() { return std::make_exception_ptr(BriefJobsError(BriefJobStore::diskMessage)); }

}  // namespace

// path_ is built from folder_, so folder_ must stay declared first in the class: members are
// initialised in declaration order, not in the order listed here.
BriefJobStore::BriefJobStore(const std::string& settingsDirectory, const std::string& libraryRoot,
                             const CoreMediaFileSystem& fileSystem, AnalysisJobProcesses processes,
                             std::function<std::string()> makeID)
    : folder_(absoluteSettings(settingsDirectory, libraryRoot), folderName, libraryRoot, fileSystem,
              std::move(processes), std::move(makeID), storageError, leaseError, diskError),
      path_(folder_.directory() + "/jobs.json") {}

// A missing folder or file gives nullopt, which create treats as an empty queue and update as not
// found. Anything present but unacceptable throws instead, so damage is never mistaken for an
// empty queue.
std::optional<BriefJobStore::Snapshot> BriefJobStore::read() {
    try {
        if (!folder_.present()) return std::nullopt;
        auto file = folder_.readPrivate(path_, maximumBytes);
        if (!file) return std::nullopt;
        JSValue value = JSValue::parse(file->first);
        JSObject* object = value.object();
        auto fail = [] { throw BriefJobsError(storageMessage); };
        // The count must match exactly, so a file with a fourth, unknown member is refused too.
        if (!object || object->count() != 3) fail();
        const JSValue* version = object->get("schemaVersion");
        const JSValue* library = object->get("libraryId");
        JSValue* jobs = object->get("jobs");
        // Each pointer is tested before it is followed, so the order of these terms matters.
        // Exactly 5,000 jobs pass and 5,001 fail.
        if (!version || version->number() != 1.0 || !library || !library->string() ||
            *library->string() != folder_.libraryId() || !jobs || !jobs->array() || jobs->array()->size() > maximumJobs)
            fail();
        Snapshot snapshot;
        snapshot.metadata = file->second;
        snapshot.jobs = std::move(*jobs->array());
        // Sorted views find duplicates without a node per job.
        std::vector<std::string_view> ids;
        std::vector<std::string_view> attempts;
        ids.reserve(snapshot.jobs.size());
        attempts.reserve(snapshot.jobs.size());
        BriefJobDomain::JobKeys keys;
        for (const JSValue& job : snapshot.jobs) {
            BriefJobDomain::parseJob(job, keys);
            if (job.stringMemberOr("libraryId", "") != folder_.libraryId()) fail();
            ids.push_back(job.stringMemberOr("id", ""));
            attempts.push_back(job.stringMemberOr("attemptId", ""));
        }
        // Sorting puts equal entries side by side: b, a, b becomes a, b, b, and the adjacent pair
        // refuses the file. The lists are checked apart, so one job's id may equal another's
        // attempt id.
        for (auto* list : {&ids, &attempts}) {
            std::sort(list->begin(), list->end());
            if (std::adjacent_find(list->begin(), list->end()) != list->end()) fail();
        }
        return snapshot;
    } catch (...) {
        // The refusals thrown by fail() also land here, so they are logged like any other failure.
        CoreBoundaryLog::caught("brief_job_storage_failed", "reading the brief job store");
        throw BriefJobsError(storageMessage);
    }
}

void BriefJobStore::write(std::vector<JSValue> jobs, const std::optional<CoreFileMetadata>& previous,
                          bool endsLiveJob) {
    // Set one by one: a braced list would copy every job.
    JSObject object;
    // These members must match what read() demands. Adding one here without raising the count
    // there would make the next read refuse the file.
    object.set("schemaVersion", JSValue(1));
    object.set("libraryId", JSValue(folder_.libraryId()));
    object.set("jobs", JSValue(std::move(jobs)));
    std::string text;
    JSValue(std::move(object)).writeCompact(text);
    text.push_back('\n');
    // The look of the file is enough to know it is the one read: a file with
    // the same device, inode, size and times was not written since.
    // A failed replace may still have renamed the file into place, so waiters look again.
    try {
        folder().replace(path_, text, maximumBytes, previous, [this] { return folder_.currentFile(path_); });
    } catch (...) {
        changes_.ring();
        throw;
    }
    if (endsLiveJob) changes_.ring();
}

// Takes the lock but asserts no lease, as it changes nothing. The job can be moved out because the
// snapshot belongs to this call alone.
std::optional<JSValue> BriefJobStore::get(const std::string& id) {
    MutexLock guard(folder().lock);
    auto snapshot = read();
    if (!snapshot) return std::nullopt;
    for (JSValue& job : snapshot->jobs)
        if (JSValue::isText(job["id"], id)) return std::move(job);
    return std::nullopt;
}

// The flag in the result tells whether the job was added. Sending an identical job again returns
// the stored one with false and writes nothing.
std::pair<JSValue, bool> BriefJobStore::create(const JSValue& job) {
    BriefJobDomain::parseJob(job);
    MutexLock guard(folder().lock);
    folder().assertLease();
    auto snapshot = read();
    std::vector<JSValue> jobs;
    std::optional<CoreFileMetadata> previous;
    if (snapshot) {
        jobs = std::move(snapshot->jobs);
        previous = snapshot->metadata;
    }
    if (job.stringMemberOr("libraryId", "") != folder_.libraryId()) throw BriefJobsError(otherLibraryMessage);
    for (const JSValue& stored : jobs) {
        if (JSValue::bothAbsentOrPrintAlike(stored["id"], job["id"])) {
            if (JSValue::printsAlike(stored, job)) return {stored, false};
            throw BriefJobsError(idInUseMessage);
        }
        // The stored job returned here has a different id from the one sent, so callers must go on
        // with the returned job.
        if (BriefJobDomain::sameAutomaticEnrollment(stored, job)) return {stored, false};
    }
    // A separate pass, run once no stored job matched: in a single loop, an earlier job with the
    // same attempt id could refuse a request that a later job would have answered.
    for (const JSValue& stored : jobs)
        if (JSValue::bothAbsentOrPrintAlike(stored["attemptId"], job["attemptId"]))
            throw BriefJobsError(attemptInUseMessage);
    // Tested last, so a repeated job is still answered when the queue is full. With 4,999 stored,
    // one more fits and reaches the limit read() accepts.
    if (jobs.size() >= maximumJobs) throw BriefJobsError(queueFullMessage);
    jobs.push_back(job);
    // A new job ends no wait: a wait for an id not yet stored has already failed.
    write(std::move(jobs), previous, false);
    return {job, true};
}

// The change runs with the folder's lock held, so it should not call back into get, create or
// update. If it or a check throws, the file stays as it was, because writing comes last.
JSValue BriefJobStore::update(const std::string& id, const Change& change) {
    MutexLock guard(folder().lock);
    folder().assertLease();
    auto snapshot = read();
    if (!snapshot) throw BriefJobsError(notFoundMessage);
    auto found = std::find_if(snapshot->jobs.begin(), snapshot->jobs.end(),
                              [&](const JSValue& job) { return JSValue::isText(job["id"], id); });
    if (found == snapshot->jobs.end()) throw BriefJobsError(notFoundMessage);
    JSValue next = change(*found);
    BriefJobDomain::parseJob(next);
    BriefJobDomain::assertUpdate(*found, next);
    // Worked out before the stored job is overwritten, while its old state can still be read. Only
    // a step from a live to a non-live state gives true.
    const bool ends = BriefJobDomain::isLive(found->stringMemberOr("state", "")) &&
                      !BriefJobDomain::isLive(next.stringMemberOr("state", ""));
    *found = next;
    write(std::move(snapshot->jobs), snapshot->metadata, ends);
    return next;
}

}  // namespace orvane
