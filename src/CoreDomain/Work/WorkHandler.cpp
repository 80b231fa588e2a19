/*
 * Serves the audio-work methods by turning validated JSON requests into calls on a shared
 * AudioWork, and keeps the granted leases in a map under the caller's ids. Acquire and suspend
 * share hold(), which checks the id, takes the lease without holding the lock and checks again
 * before storing it. A release that finds no lease leaves its id behind, so that an acquire still
 * on its way under that id is refused. State changes go out through an observer that is stopped on
 * shutdown or destruction.
 */
#include "CoreDomain/Work/WorkHandler.hpp"

#include <algorithm>

#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/Generated/Work.hpp"

namespace orvane {

namespace {

constexpr int busyCode = -32000;

WorkHandlerError invalidParams() { return WorkHandlerError("Invalid params.", -32602); }
WorkHandlerError withdrawnRequest() { return WorkHandlerError("This lock request was withdrawn.", busyCode); }

// A failed schema check and a failed decoding reach the caller as the same error, so a request
// that passes the schema but cannot be decoded is still answered as invalid params.
template <typename Record>
Record decoded(const WireSchemaValidator& schemas, const JSONValue& params, std::string_view definition) {
    if (!schemas.accepts(params, definition)) throw invalidParams();
    try {
        return Record::decode(params);
    } catch (const std::exception&) {
        throw invalidParams();
    }
}

AudioWork::Kind kindOf(WorkAcquireRequestKind kind) {
    switch (kind) {
        case WorkAcquireRequestKind::recording:
            return AudioWork::Kind::recording;
        case WorkAcquireRequestKind::reprocessing:
            return AudioWork::Kind::reprocessing;
        case WorkAcquireRequestKind::generation:
            return AudioWork::Kind::generation;
        case WorkAcquireRequestKind::library:
            return AudioWork::Kind::library;
    }
    // Reached only by a value outside the enumerators, as every case returns.
    throw invalidParams();
}

JSONValue encoded(const AudioWork::State& state) {
    return WorkState(state.busy, state.recordingActive, state.libraryActive).encoded();
}

}  // namespace

WorkHandler::WorkHandler(std::shared_ptr<AudioWork> work, CoreOutput& output, WireSchemaValidator schemas)
    : work_(std::move(work)), schemas_(std::move(schemas)) {
    stopObserving_ = work_->observe([&output](const AudioWork::State& state) {
        try {
            output.send(CoreNotification{"work.changed", encoded(state)});
        } catch (...) {
            // The shell reads "work.state" when it needs the state again.
        }
    });
}

WorkHandler::~WorkHandler() {
    if (stopObserving_) (*stopObserving_)();
}

std::vector<CoreMethod> WorkHandler::methods() {
    return {
        CoreMethod("work.state", false, [this](const JSONValue&) { return state(); }),
        CoreMethod("work.acquire", true,
                   [this](const JSONValue& params) {
                       auto request = decoded<WorkAcquireRequest>(schemas_, params, "WorkAcquireRequest");
                       return hold(request.lease, kindOf(request.kind));
                   }),
        CoreMethod("work.suspendForRecording", true,
                   [this](const JSONValue& params) {
                       auto request = decoded<WorkSuspendRequest>(schemas_, params, "WorkSuspendRequest");
                       return hold(request.lease, std::nullopt);
                   }),
        CoreMethod("work.release", true, [this](const JSONValue& params) { return release(params); }),
        CoreMethod::deferred(
            "work.prepareForRecording", false,
            [this](JSONValue, std::shared_ptr<CoreReply> reply) { prepareForRecording(std::move(reply)); }),
    };
}

CoreMethodResult WorkHandler::state() { return CoreMethodResult(encoded(work_->state())); }

// Without a kind, a recording intent.
CoreMethodResult WorkHandler::hold(const std::string& lease, std::optional<AudioWork::Kind> kind) {
    // Checked before a lease is taken: release() does nothing for an id that does not fit, so a
    // lease stored under one would stay held until shutdown.
    if (!RememberedKeys::fits(lease)) throw invalidParams();
    {
        MutexLock guard(lock_);
        // The release for this id came first, so granting the lease now would leave it without
        // anyone to free it.
        if (withdrawn_.takeOne(lease)) throw withdrawnRequest();
        if (leases_.contains(lease)) throw invalidParams();
        if (leases_.size() >= maximumLeases) throw WorkHandlerError(tooManyLeases, busyCode);
    }
    // The lock is not held during these calls into work_, so a release of the same id can run
    // meanwhile. It finds no entry and marks the id as withdrawn, which the second check below
    // picks up.
    std::optional<AudioWork::Lease> granted;
    if (kind) {
        try {
            granted = work_->acquire(*kind);
        } catch (const AudioWork::Busy& busy) {
            throw WorkHandlerError(busy.message(), busyCode);
        }
    } else {
        granted = work_->suspendForRecording();
    }
    // From here on every throw gives the granted lease back, until the guard is dismissed once the
    // map holds it.
    CoreReleaseGuard refused("work_lease_release_failed", "giving back a refused work lease",
                             [&] { granted->release(); });
    bool stored = false;
    bool full = false;
    {
        MutexLock guard(lock_);
        if (!withdrawn_.takeOne(lease)) {
            // Acquires of distinct ids may all have passed the count above.
            full = leases_.size() >= maximumLeases;
            // With 255 leases held, two acquires can both pass the first count; the one that gets
            // here first makes it 256 and the other finds it full. When two acquires use the same
            // id, emplace keeps the earlier entry and the later one ends in the withdrawn error.
            if (!full) stored = leases_.emplace(lease, *granted).second;
        }
    }
    if (!stored) {
        if (full) throw WorkHandlerError(tooManyLeases, busyCode);
        throw withdrawnRequest();
    }
    refused.dismiss();
    return CoreMethodResult(WorkLeaseResult(lease).encoded());
}

CoreMethodResult WorkHandler::release(const JSONValue& params) {
    auto request = decoded<WorkReleaseRequest>(schemas_, params, "WorkReleaseRequest");
    std::optional<AudioWork::Lease> held;
    // No lease is held under an id over the bound, and none is kept as
    // withdrawn: the answer is that of an unknown id.
    if (RememberedKeys::fits(request.lease)) {
        MutexLock guard(lock_);
        if (auto entry = leases_.find(request.lease); entry != leases_.end()) {
            // Taken out of the map under the lock, so that of two releases of one id only one gets
            // the lease. The lease itself is released after the lock is dropped.
            held = entry->second;
            leases_.erase(entry);
        } else {
            withdrawn_.addOnce(request.lease);
        }
    }
    if (held) held->release();
    return CoreMethodResult(JSONValue(JSONValue::Object{}));
}

void WorkHandler::prepareForRecording(std::shared_ptr<CoreReply> reply) {
    // The thread keeps only what it uses, so it may outlive the handler.
    auto work = work_;
    try {
        WorkThread::start("orvane.work.prepare-for-recording", 1'048'576, [work, reply] {
            reply->answer([&work] {
                try {
                    work->prepareForRecording();
                } catch (const AudioWork::Busy& busy) {
                    throw WorkHandlerError(busy.message(), busyCode);
                }
                return CoreMethodResult(JSONValue(JSONValue::Object{}));
            });
        }).detach();
    } catch (...) {
        // Reached when the thread could not be started, so the request still gets an answer.
        reply->fail(std::current_exception());
    }
}

void WorkHandler::shutdown() {
    if (stopObserving_) (*stopObserving_)();
    std::map<std::string, AudioWork::Lease> taken;
    {
        MutexLock guard(lock_);
        // Empties the map in one step under the lock, so a release request that comes later finds
        // no entry and cannot free the same lease again. The releases then run without the lock.
        taken.swap(leases_);
    }
    for (auto& [id, lease] : taken) lease.release();
}

}  // namespace orvane
