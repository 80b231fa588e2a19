/*
 * Takes a diarize call through its helper run. Ownership admits one call at a time through a flag
 * that outlives it, inAttempt brackets the work with a temporary folder, runHelper starts the
 * process and waits for it, and normalised fits the returned segments to the track's length. The
 * refusals made here leave as SpeakerRuntimeError, several with texts chosen by the caller, and
 * runHelper reports a cancellation ahead of the process's own outcome.
 */
#include "CoreDomain/Speakers/SpeakerHelperRun.hpp"

#include <cmath>
#include <exception>

#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Ports/ProcessRunning.hpp"
#include "CoreDomain/Speakers/SpeakerCancellation.hpp"
#include "CoreDomain/Speakers/SpeakerFiles.hpp"
#include "CoreDomain/Speakers/SpeakerRuntimeError.hpp"
#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane::SpeakerHelperRun {

Ownership::Ownership(Mutex& lock, bool& running) : lock_(lock), running_(running) {
    MutexLock guard(lock_);
    // A constructor that throws never gets its destructor run, so the call turned away can't clear
    // the flag of the one that owns it. The lock covers only the flag, not the run.
    if (running_) throw SpeakerRuntimeError("Local speaker analysis is already processing audio.");
    running_ = true;
}

Ownership::~Ownership() {
    MutexLock guard(lock_);
    running_ = false;
}

void checkCancelled(const SpeakerCancellation& cancellation) {
    if (cancellation.isCancelled()) throw SpeakerRuntimeError::cancellation();
}

std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> variables{{"LANG", "C"}, {"LC_ALL", "C"}};
    for (const auto& [name, value] : extra) variables[name] = value;
    return variables;
}

std::vector<std::uint8_t> runHelper(const ProcessRunning& runner, const std::string& executable,
                                    std::vector<std::string> arguments, std::map<std::string, std::string> environment,
                                    const std::string& directory, double timeoutMs, SpeakerCancellation& cancellation,
                                    const char* failure) {
    checkCancelled(cancellation);
    ProcessRun run;
    run.executable = executable;
    run.arguments = std::move(arguments);
    run.environment = std::move(environment);
    run.directory = directory;
    run.maximumOutputBytes = 8'388'608;
    run.timeoutSeconds = timeoutMs / 1000;
    run.terminateGraceSeconds = 1;
    const std::shared_ptr<RunningProcess> process = runner.start(run);
    // The callback shares ownership of the process, so the pointer stays valid for as long as the
    // callback exists.
    const SpeakerCancellation::Remover remove = cancellation.onCancel([process] { process->stop(); });
    ProcessOutcome outcome = process->wait();
    remove();
    // Looked at before the outcome, since a process stopped by the token would otherwise be
    // reported as a plain failure.
    checkCancelled(cancellation);
    if (!outcome.status || *outcome.status != 0 || outcome.timedOut || outcome.overflow || outcome.launchFailed ||
        outcome.stopped || outcome.inputFailed)
        throw SpeakerRuntimeError(failure);
    return std::move(outcome.stdout);
}

std::vector<SpeakerHelperFiles::Segment> normalised(const std::vector<SpeakerHelperFiles::Segment>& segments,
                                                    double durationMs, double overshootSeconds,
                                                    const std::string& policy, const char* invalidIntervals,
                                                    std::vector<JSValue>& warnings) {
    const double end = durationMs / 1000;
    std::vector<SpeakerHelperFiles::Segment> kept;
    kept.reserve(segments.size());
    long clipped = 0;
    long dropped = 0;
    for (const SpeakerHelperFiles::Segment& segment : segments) {
        // With 10 s of audio and 0.5 s of overshoot, 9.8 to 10.3 is clipped to 9.8 to 10, 10.1 to
        // 10.4 is dropped, and 9 to 10.6 fails the whole output. The negations make NaN fail too.
        if (!(segment.start >= 0) || !(segment.start < segment.end) || !(segment.end <= end + overshootSeconds))
            throw SpeakerRuntimeError(invalidIntervals);
        // A start exactly at the end is dropped as well; clipping it would leave a segment of no
        // length.
        if (segment.start >= end) {
            ++dropped;
        } else if (segment.end > end) {
            ++clipped;
            kept.push_back({segment.start, end, segment.speaker});
        } else {
            kept.push_back(segment);
        }
    }
    if (clipped > 0)
        warnings.emplace_back("Clipped " + std::to_string(clipped) +
                              (clipped == 1 ? " interval end" : " interval ends") + " to the exact audio end under " +
                              policy + ".");
    if (dropped > 0)
        warnings.emplace_back("Dropped " + std::to_string(dropped) +
                              (dropped == 1 ? " wholly post-end interval" : " wholly post-end intervals") + " under " +
                              policy + ".");
    return kept;
}

JSValue inAttempt(const std::string& scratch, const std::string& prefix, const CoreMediaFileSystem& fileSystem,
                  const std::function<std::string()>& makeID,
                  const std::function<JSValue(const std::string& attempt)>& work) {
    // Outside the try: when this throws there is no attempt folder to remove.
    const std::string attempt = SpeakerHelperFiles::makeAttemptDirectory(scratch, prefix, fileSystem, makeID);
    JSValue result;
    std::exception_ptr failure;
    try {
        result = work(attempt);
    } catch (...) {
        // Kept until the folder is gone, so that the error from work is rethrown only after the
        // audio has been removed.
        failure = std::current_exception();
    }
    if (!SpeakerFiles::removeTree(attempt, fileSystem))
        throw SpeakerRuntimeError("Local speaker analysis could not remove its private temporary audio.");
    if (failure) std::rethrow_exception(failure);
    return result;
}

std::string fingerprint(const JSValue& document) { return CoreSHA256::hexOfCompact(document); }

JSValue checkedInput(const std::string& id, const JSValue& input, const char* message) {
    JSValue checked;
    try {
        checked = SpeakerSchemas::input(&input);
    } catch (...) {
        throw SpeakerRuntimeError(message);
    }
    bool validId = false;
    try {
        const JSValue identifier(id);
        // An exception here leaves validId false and ends in the common refusal below.
        validId = SpeakerSchemas::isId(&identifier);
    } catch (...) {
    }
    const JSValue::Array* list = checked.arrayMember("tracks");
    const JSValue* duration = list && list->size() == 1 ? list->front()["durationMs"] : nullptr;
    const auto durationMs = JSValue::numberOf(duration);
    // Exactly 7,200,000 ms still passes. What is returned is the validator's version of the input,
    // not the caller's.
    if (!validId || !durationMs || !(*durationMs <= 7'200'000)) throw SpeakerRuntimeError(message);
    return checked;
}

}  // namespace orvane::SpeakerHelperRun
