#include "CoreDomain/Jobs/MeetingTitleJobs.hpp"

#include <algorithm>
#include <set>

#include "CoreDomain/Jobs/MeetingAnalysisJobsText.hpp"
#include "CoreDomain/Jobs/MeetingTitleCancelled.hpp"
#include "CoreDomain/Jobs/MeetingTitleEvidence.hpp"
#include "CoreDomain/Jobs/NativeMeetingTitlesProvider.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

using namespace analysis_jobs_text;

namespace {

const JSValue* at(const JSValue* value, std::string_view key) { return value ? (*value)[key] : nullptr; }

bool completedTranscript(const JSValue* transcript) {
    return transcript && transcript->object() && JSValue::isText((*transcript)["status"], "completed");
}

// The members of a placeholder title's source the job is queued with.
void queueFrom(JSObject& job, const JSObject& source) {
    job.set("snapshot", *source.get("titleSnapshot"));
    const JSValue* digest = source.get("transcriptSha256");
    job.set("transcriptSha256", digest ? std::optional<JSValue>(*digest) : std::nullopt);
}

}  // namespace

MeetingTitleJobs::MeetingTitleJobs(std::shared_ptr<AnalysisJobStore> store,
                                   std::shared_ptr<MeetingLibraryStore> library,
                                   std::shared_ptr<const MeetingTitleProvider> provider,
                                   std::function<std::string()> nowISO, Applied applied, Finished finished)
    : store_(std::move(store)),
      library_(std::move(library)),
      provider_(std::move(provider)),
      nowISO_(std::move(nowISO)),
      applied_(std::move(applied)),
      finished_(std::move(finished)) {}

std::shared_ptr<AnalysisRun> MeetingTitleJobs::active() {
    MutexLock guard(lock_);
    return active_;
}

std::vector<JSValue> MeetingTitleJobs::readTitleJobs() {
    MutexLock guard(store_->folder().lock);
    auto snapshot = store_->read();
    return snapshot && snapshot->titleJobs ? std::move(*snapshot->titleJobs) : std::vector<JSValue>{};
}

JSValue MeetingTitleJobs::setState(const std::string& jobId, const std::string& state, const JSObject* queuedFrom) {
    MutexLock guard(store_->folder().lock);
    return store_->updateTitleJob(jobId, [&](const JSValue& stored) {
        JSObject job = *stored.object();
        job.set("state", JSValue(state));
        job.set("updatedAt", JSValue(nowISO_()));
        if (queuedFrom) queueFrom(job, *queuedFrom);
        return JSValue(std::move(job));
    });
}

void MeetingTitleJobs::terminal(const std::string& jobId, const std::string& state) {
    const JSValue saved = setState(jobId, state);
    if (finished_) finished_(saved.stringMemberCopy("meetingId").value_or(""), jobId, state);
}

void MeetingTitleJobs::recovery() {
    const std::vector<JSValue> jobs = readTitleJobs();
    std::vector<const JSValue*> recording;
    for (const JSValue& job : jobs)
        if (JSValue::isText(job["state"], "recording")) recording.push_back(&job);
    std::stable_sort(recording.begin(), recording.end(), [](const JSValue* a, const JSValue* b) {
        return a->stringMemberOr("createdAt", "") > b->stringMemberOr("createdAt", "");
    });
    std::set<std::string, std::less<>> recent;
    for (std::size_t i = 0; i < recording.size() && i < resumableEnrollments; ++i)
        recent.insert(JSValue::stringCopy((*recording[i])["id"]).value_or(""));

    for (const JSValue& job : jobs) {
        const JSValue* id = job["id"];
        if (!id || !id->string()) continue;
        const std::string& jobId = *id->string();
        if (JSValue::isText(job["state"], "processing")) {
            setState(jobId, "queued");
            continue;
        }
        if (!JSValue::isText(job["state"], "recording")) continue;
        if (!recent.contains(jobId)) {
            terminal(jobId, "skipped");
            continue;
        }
        std::optional<JSObject> source;
        try {
            source = library_->titleSource(job.stringMemberCopy("meetingId").value_or(""));
        } catch (...) {
        }
        if (!source || !source->get("titleSnapshot") || !completedTranscript(source->get("transcript"))) {
            terminal(jobId, "skipped");
            continue;
        }
        try {
            setState(jobId, "queued", &*source);
        } catch (...) {
            terminal(jobId, "skipped");
        }
    }
}

std::optional<std::string> MeetingTitleJobs::finishRecording(const JSValue& recording) noexcept {
    try {
        const JSValue* meeting = recording["id"];
        if (!meeting || !meeting->string()) return std::nullopt;
        const std::vector<JSValue> jobs = readTitleJobs();
        const auto found = std::find_if(jobs.begin(), jobs.end(), [&](const JSValue& job) {
            return JSValue::isText(job["meetingId"], *meeting->string());
        });
        if (found == jobs.end() || !JSValue::isText((*found)["state"], "recording")) return std::nullopt;
        const JSValue* id = (*found)["id"];
        if (!id || !id->string()) return std::nullopt;
        const std::string jobId = *id->string();

        const JSValue* transcript = recording["transcript"];
        const JSValue* count = at(transcript, "segmentCount");
        const std::optional<double> segments = JSValue::numberOf(count);
        if (!JSValue::isText(recording["titleOrigin"], "placeholder") ||
            !JSValue::isText(at(transcript, "status"), "completed") || !segments || !(*segments > 0)) {
            terminal(jobId, "skipped");
            return std::nullopt;
        }
        const JSObject source = library_->titleSource(*meeting->string());
        const JSValue* sourceSegments = at(source.get("transcript"), "segments");
        const bool matches = source.get("titleSnapshot") && completedTranscript(source.get("transcript")) &&
                             sourceSegments && sourceSegments->array() &&
                             static_cast<double>(sourceSegments->array()->size()) == *segments;
        if (matches)
            setState(jobId, "queued", &source);
        else
            terminal(jobId, "preserved");
        return std::nullopt;
    } catch (...) {
        return std::string(scheduleWarning);
    }
}

void MeetingTitleJobs::interruptRecording(const std::string& meetingId) {
    const std::vector<JSValue> jobs = readTitleJobs();
    const auto found = std::find_if(jobs.begin(), jobs.end(),
                                    [&](const JSValue& job) { return JSValue::isText(job["meetingId"], meetingId); });
    if (found == jobs.end() || !JSValue::isText((*found)["state"], "recording")) return;
    const JSValue* id = (*found)["id"];
    if (id && id->string()) terminal(*id->string(), "skipped");
}

JSValue MeetingTitleJobs::requestManual(const std::string& meetingId) {
    const JSValue ineligible = JSValue::obj({{"status", JSValue("ineligible")}});
    JSObject source;
    try {
        source = library_->titleSource(meetingId);
    } catch (...) {
        return ineligible;
    }
    const JSValue* count = source.get("segmentCount");
    const JSValue* digest = source.get("transcriptSha256");
    if (!source.get("titleSnapshot") || !completedTranscript(source.get("transcript")) || !count || !count->number() ||
        !(*count->number() > 0) || !digest || !digest->string())
        return ineligible;
    std::pair<JSValue, bool> made;
    {
        MutexLock guard(store_->folder().lock);
        made = store_->createManualTitleJob(meetingId, *source.get("titleSnapshot"), *digest->string());
    }
    JSObject answer{{"status", JSValue(made.second ? "queued" : "in-progress")}};
    if (const JSValue* id = made.first["id"]; id && id->string()) answer.set("attemptId", *id);
    return JSValue(std::move(answer));
}

bool MeetingTitleJobs::matchesSnapshot(const JSValue& job, const JSObject& source) {
    const JSValue* snapshot = job["snapshot"];
    const std::string digest = job.stringMemberCopy("transcriptSha256").value_or("");
    if (!snapshot || digest.empty()) return false;
    const JSValue* current = source.get("titleSnapshot");
    if (!JSValue::isText(at(current, "origin"), "placeholder")) return false;
    if (!JSValue::bothAbsentOrEqual(at(current, "title"), (*snapshot)["title"]) ||
        !JSValue::bothAbsentOrEqual(at(current, "revision"), (*snapshot)["revision"]))
        return false;
    if (!JSValue::isText(source.get("transcriptSha256"), digest)) return false;
    return completedTranscript(source.get("transcript"));
}

JSValue MeetingTitleJobs::attempt(const JSObject& source, AnalysisRun& run) const {
    const JSValue* transcript = source.get("transcript");
    const auto chunks = MeetingTitleEvidence::plan(transcript ? *transcript : JSValue());
    if (chunks.size() == 1) return provider_->suggest(MeetingTitleEvidence::request("extract", chunks[0].second), run);
    JSValue::Array candidates;
    for (const auto& [id, segments] : chunks) {
        if (run.isAborted()) throw MeetingTitleCancelled();
        JSValue result = provider_->suggest(MeetingTitleEvidence::request("extract", segments), run);
        const JSValue* status = result["status"];
        if (JSValue::isText(status, "completed")) {
            candidates.push_back(JSValue::obj({{"reference", JSValue(id)}, {"text", *result["title"]}}));
        } else if (!JSValue::isText(status, "abstained")) {
            return result;
        }
    }
    if (candidates.size() < 2) {
        return JSValue::obj({{"schemaVersion", JSValue(1)},
                             {"task", JSValue("meeting-titles")},
                             {"providerId", JSValue("apple-foundation-models")},
                             {"processingLocation", JSValue("on-device")},
                             {"durationMs", JSValue(0)},
                             {"status", JSValue("abstained")},
                             {"code", JSValue("insufficient_evidence")},
                             {"message", JSValue(NativeMeetingTitlesProvider::abstainedMessage)},
                             {"evidenceReferences", JSValue(JSValue::Array{})}});
    }
    return provider_->suggest(MeetingTitleEvidence::request("synthesize", JSValue(std::move(candidates))), run);
}

void MeetingTitleJobs::endRun(const std::shared_ptr<AnalysisRun>& run) {
    {
        MutexLock guard(lock_);
        if (active_ == run) active_.reset();
    }
    run->finish();
}

bool MeetingTitleJobs::runNext(const std::function<bool()>& stopped) {
    const std::vector<JSValue> jobs = readTitleJobs();
    const JSValue* chosen = nullptr;
    for (const JSValue& job : jobs) {
        if (!JSValue::isText(job["state"], "queued")) continue;
        if (JSValue::isText(job["origin"], "manual")) {
            chosen = &job;
            break;
        }
        if (!chosen) chosen = &job;
    }
    if (!chosen) return false;
    const JSValue* idValue = (*chosen)["id"];
    const JSValue* meetingValue = (*chosen)["meetingId"];
    if (!idValue || !idValue->string() || !meetingValue || !meetingValue->string()) return false;
    const JSValue job = *chosen;
    const std::string jobId = *idValue->string();
    const std::string meetingId = *meetingValue->string();

    auto run = std::make_shared<AnalysisRun>(meetingId, jobId);
    {
        MutexLock guard(lock_);
        active_ = run;
    }
    CoreReleaseGuard ending("title_job_release_failed", "ending a title job's run", [&] { endRun(run); });
    if ((stopped && stopped()) || run->isAborted()) {
        ending.release();
        return true;
    }
    try {
        setState(jobId, "processing");
        const JSObject source = library_->titleSource(meetingId);
        if (!matchesSnapshot(job, source)) {
            terminal(jobId, "preserved");
            ending.release();
            return true;
        }
        const JSValue result = attempt(source, *run);
        if (run->isAborted()) {
            setState(jobId, "queued");
            ending.release();
            return true;
        }
        const JSValue* title = result["title"];
        if (JSValue::isText(result["status"], "completed") && title && title->string()) {
            const JSValue* snapshot = job["snapshot"];
            const JSValue reply =
                library_->applyGeneratedTitle(meetingId, *title->string(), snapshot ? *snapshot : JSValue(), jobId,
                                              job.stringMemberCopy("transcriptSha256").value_or(""), std::nullopt);
            const bool applied = JSValue::isText(reply["status"], "applied");
            terminal(jobId, applied ? "applied" : "preserved");
            if (applied && applied_) applied_(meetingId);
        } else {
            const JSValue* status = result["status"];
            terminal(jobId, status && status->string() ? *status->string() : "failed");
        }
    } catch (...) {
        if (run->isAborted())
            setState(jobId, "queued");
        else
            terminal(jobId, "failed");
    }
    ending.release();
    return true;
}

}  // namespace orvane
