/*
 * Checks what callers ask about analysis jobs and answers from the stored jobs: which exist,
 * whether a meeting still has work, a new job or a title. Ids and members are checked before
 * waitUntilReady, so a malformed request fails without waiting, and stored jobs are read only
 * after it. Refusals raised here are MeetingAnalysisJobsError.
 */
#include <algorithm>

#include "CoreDomain/Jobs/AnalysisJobDomain.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobs.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobsText.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

using namespace analysis_jobs_text;

namespace {

// A UUID text in either case, lower-cased.
std::string identity(const JSValue* value) {
    if (!value || !value->string() || !JSText::isUUID(*value->string()))
        throw MeetingAnalysisJobsError(MeetingAnalysisJobs::identityInvalidMessage);
    // Later comparisons of ids are exact, so two spellings of one UUID must become the same text
    // here.
    return JSText::toLowerCase(*value->string());
}

}  // namespace

MeetingAnalysisJobs::AnalysisRequest MeetingAnalysisJobs::analysisRequest(const JSValue& value, bool allowKinds) {
    std::set<std::string, std::less<>> allowed{"meetingId", "transcriptRevisionId"};
    if (allowKinds) allowed.insert("kinds");
    const JSObject& object = strictObject(value, allowed);
    AnalysisRequest request;
    request.meetingId = identity(object.get("meetingId"));
    // The revision may be absent, but one that is present and null or not a UUID still throws.
    // meetingId has no such test, so leaving it out is refused.
    if (object.has("transcriptRevisionId")) request.transcriptRevisionId = identity(object.get("transcriptRevisionId"));
    if (allowKinds) request.kinds = parseKinds(object.get("kinds"));
    return request;
}

std::optional<std::vector<std::string>> MeetingAnalysisJobs::parseKinds(const JSValue* value) {
    // No kinds member and an empty list differ: the first gives nullopt, the second is refused
    // below.
    if (!value) return std::nullopt;
    const JSValue::Array* array = value->array();
    // A list longer than the known kinds must hold a duplicate or an unknown kind; the bound also
    // keeps the pairwise check below small.
    if (!array || array->empty() || array->size() > AnalysisJobDomain::kinds.size())
        throw MeetingAnalysisJobsError(chooseKindsMessage);
    std::vector<std::string> kinds;
    for (const JSValue& element : *array) {
        const std::string* text = element.string();
        if (!text || std::find(AnalysisJobDomain::kinds.begin(), AnalysisJobDomain::kinds.end(), *text) ==
                         AnalysisJobDomain::kinds.end())
            throw MeetingAnalysisJobsError(kindInvalidMessage);
        kinds.push_back(*text);
    }
    for (std::size_t i = 0; i < kinds.size(); ++i)
        for (std::size_t j = i + 1; j < kinds.size(); ++j)
            if (kinds[i] == kinds[j]) throw MeetingAnalysisJobsError(kindTwiceMessage);
    return kinds;
}

std::vector<JSValue> MeetingAnalysisJobs::list(const JSValue& request) {
    const JSObject& object = strictObject(request, {"meetingId"});
    std::optional<std::string> meetingId;
    if (object.has("meetingId")) meetingId = identity(object.get("meetingId"));
    waitUntilReady();
    // Retry history is reconciled over all jobs, before the meeting filter narrows the list.
    std::vector<JSValue> jobs = sorted(AnalysisJobDomain::reconcileRetryHistory(readJobs()));
    if (meetingId) {
        std::erase_if(jobs, [&](const JSValue& job) {
            const JSValue* id = job["meetingId"];
            return !id || !id->string() || *id->string() != *meetingId;
        });
    }
    return jobs;
}

bool MeetingAnalysisJobs::hasPendingMeetingWork(const std::string& meetingIdText) {
    const JSValue given(meetingIdText);
    const std::string meetingId = identity(&given);
    waitUntilReady();
    const auto ofMeeting = [&](const JSValue& job) {
        const JSValue* id = job["meetingId"];
        return id && id->string() && *id->string() == meetingId;
    };
    for (const JSValue& job : readJobs()) {
        if (!ofMeeting(job)) continue;
        // One kind outside the terminal states is enough, even when the job's other kinds have
        // ended.
        for (std::string_view kind : AnalysisJobDomain::kinds)
            if (!AnalysisJobDomain::terminalStates().contains(state(&job, kind))) return true;
    }
    // Title jobs are read apart and have their own set of active states; when there are none to
    // read, the analysis jobs alone decide.
    if (auto titleJobs = readTitleJobs()) {
        for (const JSValue& job : *titleJobs)
            if (ofMeeting(job) &&
                AnalysisJobDomain::activeTitleStates().contains(job.stringMemberCopy("state").value_or("")))
                return true;
    }
    return false;
}

JSValue MeetingAnalysisJobs::enqueue(const JSValue& value) {
    const AnalysisRequest request = analysisRequest(value, true);
    waitUntilReady();
    // The job takes its revision and digest from this detail, not from the request, so a request
    // without a revision gets the one the detail names.
    const JSObject detail = validMeeting(request.meetingId, request.transcriptRevisionId);
    const JSValue* digest = detail.get("transcriptSha256");
    return createJob(newJob(request.meetingId, "manual", "ready",
                            digest && digest->string() ? std::optional<std::string>(*digest->string()) : std::nullopt,
                            truthy(detail.get("transcriptRevisionId")), std::nullopt, request.kinds, std::nullopt));
}

JSValue MeetingAnalysisJobs::suggestTitle(const std::string& meetingId) {
    // Without a title service the answer is a status value, not an exception, and comes without
    // waiting.
    if (!d_.titles) return JSValue::obj({{"status", JSValue("unavailable")}});
    waitUntilReady();
    return d_.titles->requestManual(meetingId);
}

}  // namespace orvane
