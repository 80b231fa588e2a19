#include "CoreDomain/UI/UIMeetingsMethods.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

#include "CoreDomain/MeetingViews/MeetingReadingRules.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/UI/UIJournalsMethods.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace meetings_methods {

using Gateway = UIGatewayHandler;

constexpr double briefTimeout = 120;
constexpr double readTimeout = 120;
constexpr double listTimeout = 600;

template <typename List>
bool among(const List& list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

template <typename List>
void onlyKeys(const JSObject& request, const List& allowed, const char* message) {
    for (const std::string& key : request.keys()) {
        if (!among(allowed, key)) throw UIGatewayError(message);
    }
}

std::string openRoot(Gateway& gateway) {
    std::optional<std::string> root = gateway.openRoot();
    if (!root) throw UIGatewayError(Gateway::libraryGone);
    return *root;
}

const JSValue& answerMeeting(const JSValue* value) {
    if (value == nullptr || !Gateway::isMeeting(*value)) throw UIGatewayError(Gateway::libraryFailure);
    return *value;
}

// A library call under the family's failure rule.
JSValue libraryCall(Gateway& gateway, std::string_view method, JSObject params, double timeout) {
    return gateway.call(method, JSValue(std::move(params)), timeout, Gateway::shortCut, Gateway::libraryFailure);
}

JSValue list(Gateway& gateway, const JSValue& params) {
    Gateway::noArguments(params);
    const std::string root = openRoot(gateway);
    return gateway.leased(root, [&] {
        const JSValue answer = libraryCall(gateway, "library.list", JSObject{{"root", JSValue(root)}}, listTimeout);
        const JSValue* entries = answer["entries"];
        if (entries == nullptr || entries->array() == nullptr ||
            !std::all_of(entries->array()->begin(), entries->array()->end(), Gateway::isMeeting)) {
            throw UIGatewayError(Gateway::libraryFailure);
        }
        return *entries;
    });
}

JSValue get(Gateway& gateway, const JSValue& params) {
    const JSObject request = gateway.requestObject(params);
    const std::string meetingId = Gateway::meetingId(request);
    JSObject forwarded{{"meetingId", JSValue(meetingId)}};
    for (std::string_view name : UIMeetingsMethods::getFields) {
        if (const JSValue* value = request.get(name)) forwarded.set(name, *value);
    }
    const std::string root = openRoot(gateway);
    return gateway.leased(root, [&] {
        forwarded.set("root", JSValue(root));
        const JSValue answer = libraryCall(gateway, "library.get", std::move(forwarded), readTimeout);
        return Gateway::windowMeeting(answerMeeting(answer["detail"]));
    });
}

// The meeting's saved briefs and jobs; none when either list cannot be read.
// The meeting's saved briefs and jobs, or none with the failure kept in `failure`.
std::optional<std::pair<JSValue::Array, JSValue::Array>> briefLists(Gateway& gateway, const std::string& root,
                                                                    const std::string& meetingId,
                                                                    std::exception_ptr& failure) {
    const JSObject request{{"meetingId", JSValue(meetingId)}};
    try {
        JSValue::Array summaries =
            UIMeetingsMethods::briefItems(gateway, "briefJobs.listSummaries", "summaries", root, request);
        JSValue::Array jobs = UIMeetingsMethods::briefItems(gateway, "briefJobs.list", "jobs", root, request);
        return std::make_pair(std::move(summaries), std::move(jobs));
    } catch (...) {
        failure = std::current_exception();
        return std::nullopt;
    }
}

JSValue read(Gateway& gateway, const JSValue& params) {
    const JSObject request = gateway.requestObject(params);
    for (const std::string& key : request.keys()) {
        if (key != "meetingId" && key != "summaryId") throw UIGatewayError(Gateway::invalidLibraryRequest);
    }
    const std::string meetingId = Gateway::meetingId(request);
    std::optional<std::string> chosen;
    if (const JSValue* summaryId = request.get("summaryId")) {
        if (summaryId->string() == nullptr || !JSText::isUUID(*summaryId->string())) {
            throw UIGatewayError(Gateway::invalidLibraryRequest);
        }
        chosen = *summaryId->string();
    }
    const std::string root = openRoot(gateway);
    return gateway.leased(root, [&] {
        const JSValue answer = libraryCall(
            gateway, "library.get",
            JSObject{{"meetingId", JSValue(meetingId)}, {"preferCurrent", JSValue(true)}, {"root", JSValue(root)}},
            readTimeout);
        const JSValue& detail = answerMeeting(answer["detail"]);
        JSValue brief;
        std::exception_ptr failure;
        if (auto lists = briefLists(gateway, root, meetingId, failure)) {
            brief = MeetingReadingRules::brief(lists->first, lists->second, detail["id"], &detail, chosen);
            JSValue::Array versions = MeetingReadingRules::versions(lists->first);
            if (!versions.empty() && brief.object() != nullptr)
                brief.object()->set("versions", JSValue(std::move(versions)));
        } else {
            brief = MeetingReadingRules::unreadableBrief(failure);
        }
        // Members moved in: an initializer list would copy the views.
        JSObject page;
        page.set("entry", MeetingReadingRules::entry(detail));
        page.set("transcript", MeetingReadingRules::transcript(detail));
        page.set("brief", std::move(brief));
        return JSValue(std::move(page));
    });
}

JSValue readBrief(Gateway& gateway, const JSValue& params) {
    const JSObject request = gateway.requestObject(params);
    for (const std::string& key : request.keys()) {
        if (key != "meetingId") throw UIGatewayError(Gateway::invalidLibraryRequest);
    }
    const std::string meetingId = Gateway::meetingId(request);
    const std::string root = openRoot(gateway);
    return gateway.leased(root, [&] {
        std::exception_ptr failure;
        const auto lists = briefLists(gateway, root, meetingId, failure);
        if (!lists) return MeetingReadingRules::unreadableBrief(failure);
        const JSValue id(meetingId);
        return MeetingReadingRules::brief(lists->first, lists->second, &id, nullptr, std::nullopt);
    });
}

JSValue rename(Gateway& gateway, const JSValue& params) {
    const JSObject request = gateway.requestObject(params);
    const std::string meetingId = Gateway::meetingId(request);
    const JSValue* title = request.get("title");
    if (title == nullptr || title->string() == nullptr) throw UIGatewayError(UIMeetingsMethods::titleRefused);
    const std::string root = openRoot(gateway);
    return gateway.leased(root, [&] {
        const JSValue answer = libraryCall(
            gateway, "library.rename",
            JSObject{{"meetingId", JSValue(meetingId)}, {"title", *title}, {"root", JSValue(root)}}, readTimeout);
        return answerMeeting(&answer);
    });
}

// {meetingId, transcriptRevisionId?} and the request's checked digest.
std::pair<JSObject, std::string> versionChecks(const JSObject& request, const std::string& meetingId) {
    JSObject params{{"meetingId", JSValue(meetingId)}};
    if (const JSValue* revision = request.get("transcriptRevisionId")) {
        if (revision->string() == nullptr || !JSText::isUUID(*revision->string())) {
            throw UIGatewayError(UIMeetingsMethods::invalidVersion);
        }
        params.set("transcriptRevisionId", *revision);
    }
    const JSValue* digest = request.get("transcriptSha256");
    if (digest == nullptr || digest->string() == nullptr || !Gateway::isSha256(*digest->string())) {
        throw UIGatewayError(UIMeetingsMethods::reloadMeeting);
    }
    return {std::move(params), *digest->string()};
}

JSValue segment(Gateway& gateway, const JSValue& params) {
    const JSObject request = gateway.requestObject(params);
    onlyKeys(request, UIMeetingsMethods::segmentFields, UIMeetingsMethods::invalidCorrection);
    const std::string meetingId = Gateway::meetingId(request);
    // Plain references rather than a structured binding: the lease's lambda
    // captures them, which clang 14 cannot do with a binding.
    auto checks = versionChecks(request, meetingId);
    auto& forwarded = checks.first;
    auto& digest = checks.second;
    const JSValue* source = request.get("source");
    const JSValue* segmentId = request.get("segmentId");
    const bool knownSource = source != nullptr && source->string() != nullptr &&
                             (*source->string() == "microphone" || *source->string() == "system-audio");
    if (!knownSource || segmentId == nullptr || segmentId->string() == nullptr || segmentId->string()->empty()) {
        throw UIGatewayError(UIMeetingsMethods::reloadMeeting);
    }
    const std::string root = openRoot(gateway);
    return gateway.leased(root, [&] {
        forwarded.set("root", JSValue(root));
        const JSValue answer = libraryCall(gateway, "library.get", std::move(forwarded), readTimeout);
        const JSValue& detail = answerMeeting(answer["detail"]);
        const JSValue* current = detail["transcriptSha256"];
        if (current == nullptr || current->string() == nullptr || !(*current == JSValue(digest)) ||
            !MeetingReadingRules::correctable(detail)) {
            throw UIGatewayError(UIMeetingsMethods::reloadMeeting);
        }
        const JSValue* segments = (*detail["transcript"])["segments"];
        if (segments == nullptr || segments->array() == nullptr) throw UIGatewayError(UIMeetingsMethods::reloadMeeting);
        for (const JSValue& item : *segments->array()) {
            const JSValue* itemSource = item["source"];
            const JSValue* id = item["id"];
            if (item.object() == nullptr || itemSource == nullptr || !(*itemSource == *source) || id == nullptr ||
                id->string() == nullptr || !(*id == *segmentId)) {
                continue;
            }
            const JSValue* startMs = item["startMs"];
            const JSValue* endMs = item["endMs"];
            const JSValue* text = item["text"];
            if (startMs == nullptr || !startMs->number() || endMs == nullptr || !endMs->number() || text == nullptr ||
                text->string() == nullptr) {
                throw UIGatewayError(UIMeetingsMethods::reloadMeeting);
            }
            return JSValue(JSObject{{"source", *source},
                                    {"segmentId", *segmentId},
                                    {"startMs", *startMs},
                                    {"endMs", *endMs},
                                    {"text", *text}});
        }
        throw UIGatewayError(UIMeetingsMethods::reloadMeeting);
    });
}

JSValue correctTranscript(Gateway& gateway, const JSValue& params) {
    const JSObject request = gateway.requestObject(params);
    onlyKeys(request, UIMeetingsMethods::correctionFields, UIMeetingsMethods::invalidCorrection);
    const std::string meetingId = Gateway::meetingId(request);
    // Plain references rather than a structured binding: the lease's lambda
    // captures them, which clang 14 cannot do with a binding.
    auto checks = versionChecks(request, meetingId);
    auto& forwarded = checks.first;
    auto& digest = checks.second;
    forwarded.set("transcriptSha256", JSValue(digest));
    const JSValue* corrections = request.get("corrections");
    forwarded.set("corrections", corrections != nullptr ? *corrections : JSValue());
    forwarded.set("publishedAt", JSValue(JSText::iso(gateway.clock())));
    const std::string root = openRoot(gateway);
    return gateway.leased(root, [&] {
        forwarded.set("root", JSValue(root));
        const JSValue answer = libraryCall(gateway, "library.correctTranscript", std::move(forwarded), readTimeout);
        const JSValue* published = answer["published"];
        if (published == nullptr || !published->boolean()) throw UIGatewayError(Gateway::libraryFailure);
        JSValue result = Gateway::windowMeeting(answerMeeting(answer["detail"]));
        if (*published->boolean() && gateway.openRoot() == root) {
            gateway.send("ui.meetings.transcriptChanged", JSValue::obj({{"meetingId", JSValue(meetingId)}}));
        }
        return result;
    });
}

JSValue suggestTitle(Gateway& gateway, const JSValue& params) {
    const JSObject request = gateway.requestObject(params);
    const std::string meetingId = Gateway::meetingId(request);
    const std::string root = openRoot(gateway);
    return gateway.leased(root, [&] {
        JSValue answer;
        try {
            answer =
                gateway.call("analysisJobs.suggestTitle",
                             JSValue::obj({{"root", JSValue(root)}, {"meetingId", JSValue(meetingId)}}), readTimeout);
        } catch (...) {
            throw UIGatewayError(UIMeetingsMethods::titleFailure);
        }
        const JSValue* result = answer["result"];
        const JSValue* status = result != nullptr ? (*result)["status"] : nullptr;
        const std::string* text = JSValue::stringOf(status);
        if (text != nullptr && (*text == "queued" || *text == "in-progress")) {
            const JSValue* attemptId = (*result)["attemptId"];
            if (attemptId == nullptr || attemptId->string() == nullptr)
                throw UIGatewayError(UIMeetingsMethods::titleFailure);
            return JSValue::obj({{"status", *status}, {"attemptId", *attemptId}});
        }
        if (text != nullptr && (*text == "ineligible" || *text == "unavailable"))
            return JSValue::obj({{"status", *status}});
        throw UIGatewayError(UIMeetingsMethods::titleFailure);
    });
}

// The request's distinct UUID meeting ids, at most 20.
std::vector<std::string> describedIds(const JSObject& request) {
    const JSValue* ids = request.get("meetingIds");
    if (request.count() != 1 || ids == nullptr || ids->array() == nullptr ||
        ids->array()->size() > UIMeetingsMethods::maximumDescribed) {
        throw UIGatewayError(UIMeetingsMethods::invalidDescribe);
    }
    std::vector<std::string> list;
    for (const JSValue& id : *ids->array()) {
        if (id.string() == nullptr || !JSText::isUUID(*id.string()))
            throw UIGatewayError(UIMeetingsMethods::invalidDescribe);
        for (const std::string& seen : list) {
            if (JSValue(seen) == id) throw UIGatewayError(UIMeetingsMethods::invalidDescribe);
        }
        list.push_back(*id.string());
    }
    return list;
}

// Nothing when the call fails: one meeting's failure only leaves it out.
std::optional<JSValue> quietCall(Gateway& gateway, std::string_view method, JSObject params) {
    try {
        return gateway.call(method, JSValue(std::move(params)), readTimeout);
    } catch (...) {
        return std::nullopt;
    }
}

bool revised(const JSValue& answer) {
    const JSValue* unreadable = answer["unreadable"];
    const JSValue* revisions = answer["revisions"];
    if (unreadable == nullptr || unreadable->number() != 0.0 || revisions == nullptr || revisions->array() == nullptr) {
        return true;
    }
    return std::any_of(revisions->array()->begin(), revisions->array()->end(), [](const JSValue& revision) {
        const JSValue* status = revision["status"];
        return status != nullptr && status->string() != nullptr &&
               (*status->string() == "completed" || *status->string() == "incomplete");
    });
}

JSValue describe(Gateway& gateway, const JSValue& params) {
    const std::vector<std::string> ids = describedIds(gateway.requestObject(params));
    const std::string root = openRoot(gateway);
    std::int64_t turn = 0;
    {
        MutexLock guard(gateway.lock);
        turn = ++gateway.describeTurn;
    }
    const auto current = [&] {
        MutexLock guard(gateway.lock);
        return gateway.describeTurn == turn;
    };
    JSObject result;
    for (const std::string& meetingId : ids) {
        if (!current()) break;
        const std::optional<JSValue> read = quietCall(
            gateway, "library.read",
            JSObject{{"meetingId", JSValue(meetingId)}, {"source", JSValue("original")}, {"root", JSValue(root)}});
        const JSValue* detail = read ? (*read)["detail"] : nullptr;
        const JSValue* digest = detail != nullptr ? (*detail)["transcriptSha256"] : nullptr;
        if (detail == nullptr || detail->object() == nullptr || digest == nullptr || digest->string() == nullptr ||
            digest->string()->empty()) {
            continue;
        }
        const std::optional<JSValue> revisions = quietCall(
            gateway, "transcript.revisions.list", JSObject{{"meetingId", JSValue(meetingId)}, {"root", JSValue(root)}});
        if (!revisions || revised(*revisions)) continue;
        if (!current()) break;
        const std::optional<JSValue> notes = quietCall(
            gateway, "notes.readListDescription",
            JSObject{{"meetingId", JSValue(meetingId)}, {"transcriptSha256", *digest}, {"root", JSValue(root)}});
        const JSValue* description = notes ? (*notes)["description"] : nullptr;
        if (description == nullptr || description->string() == nullptr || description->string()->empty()) continue;
        MutexLock guard(gateway.lock);
        if (gateway.describeTurn == turn) result.set(meetingId, *description);
    }
    return JSValue(std::move(result));
}

JSValue search(Gateway& gateway, const JSValue& params) {
    JSObject request = gateway.requestObject(params);
    onlyKeys(request, UIMeetingsMethods::searchFields, UIMeetingsMethods::invalidSearch);
    if (const JSValue* journalId = request.get("journalId")) {
        if (journalId->string() == nullptr || !JSText::isUUID(*journalId->string())) {
            throw UIGatewayError(UIMeetingsMethods::invalidSearch);
        }
        const JSValue id = *journalId;
        request.set("journalId", std::nullopt);
        const JournalBook book = UIJournalsMethods::journalBook(gateway);
        const auto journal = std::find_if(book.journals.begin(), book.journals.end(),
                                          [&](const Journal& item) { return JSValue(item.id) == id; });
        if (journal == book.journals.end()) throw UIGatewayError(UIMeetingsMethods::journalRemoved);
        JSValue::Array meetingIds;
        for (const Journal::Member& member : journal->meetings) meetingIds.push_back(JSValue(member.meetingId));
        request.set("meetingIds", JSValue(std::move(meetingIds)));
    }
    const std::string root = openRoot(gateway);
    return gateway.leased(root, [&] {
        request.set("root", JSValue(root));
        JSValue answer = libraryCall(gateway, "library.search", std::move(request), listTimeout);
        const JSValue* results = answer["results"];
        if (results == nullptr || results->array() == nullptr) throw UIGatewayError(Gateway::libraryFailure);
        return answer;
    });
}

}  // namespace meetings_methods

using namespace meetings_methods;

JSValue::Array UIMeetingsMethods::briefItems(UIGatewayHandler& gateway, std::string_view method, std::string_view key,
                                             const std::string& root, const JSObject& request) {
    const JSValue answer =
        gateway.call(method, JSValue::obj({{"root", JSValue(root)}, {"request", JSValue(request)}}), briefTimeout);
    const JSValue* items = answer[key];
    if (items == nullptr || items->array() == nullptr ||
        !std::all_of(items->array()->begin(), items->array()->end(),
                     [](const JSValue& item) { return item.object() != nullptr; })) {
        throw UIGatewayError(UIGatewayHandler::libraryFailure);
    }
    return *items->array();
}

std::vector<CoreMethod> UIMeetingsMethods::entries(UIGatewayHandler& gateway) {
    Gateway* g = &gateway;
    const auto entry = [g](std::string name, JSValue (*body)(Gateway&, const JSValue&)) {
        return g->method(std::move(name), [g, body](const JSValue& params) { return body(*g, params); });
    };
    return {entry("ui.meetings.list", list),         entry("ui.meetings.get", get),
            entry("ui.meetings.read", read),         entry("ui.meetings.readBrief", readBrief),
            entry("ui.meetings.describe", describe), entry("ui.meetings.search", search),
            entry("ui.meetings.rename", rename),     entry("ui.meetings.correctTranscript", correctTranscript),
            entry("ui.meetings.segment", segment),   entry("ui.meetings.suggestTitle", suggestTitle)};
}

}  // namespace orvane
