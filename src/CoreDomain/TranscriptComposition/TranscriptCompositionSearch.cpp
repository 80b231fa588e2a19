#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "CoreDomain/Library/MeetingLibraryError.hpp"
#include "CoreDomain/SpeakerNaming/SpeakerNameTurns.hpp"
#include "CoreDomain/TranscriptConversation/TranscriptConversation.hpp"
#include "CoreDomain/TranscriptConversation/TranscriptSearch.hpp"
#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/TranscriptComposition/TranscriptComposition.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

constexpr const char* pageMessage = "Choose a valid search page and calendar month.";
constexpr const char* replacedMessage = "A newer search replaced this request.";

struct Replaced {};

[[noreturn]] void refusePage() { throw MeetingLibraryError(pageMessage); }

// Absent or null: the default; a whole number up to 2^53 - 1 in magnitude.
std::int64_t integerOr(const JSValue* value, std::int64_t fallback) {
    if (!value || value->isNull()) return fallback;
    const std::optional<double> number = value->number();
    if (!number || std::trunc(*number) != *number || std::fabs(*number) > 9007199254740991.0) refusePage();
    return static_cast<std::int64_t>(*number);
}

bool isMonth(const JSValue& value) {
    const std::string* text = value.string();
    if (!text || text->size() != 7 || (*text)[4] != '-') return false;
    for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u}) {
        if ((*text)[i] < '0' || (*text)[i] > '9') return false;
    }
    const int month = ((*text)[5] - '0') * 10 + ((*text)[6] - '0');
    return month >= 1 && month <= 12;
}

const std::string& textOr(const JSValue* value, const std::string& fallback) {
    const std::string* text = value ? value->string() : nullptr;
    return text ? *text : fallback;
}

// The turns of the meeting's conversation, or none when its speaker data is
// missing, stale or malformed.
std::optional<std::vector<ConversationTurnRef>> conversationOf(const JSObject& document, const std::string& meetingId,
                                                               const std::vector<SpeakerSegment>& segments) {
    try {
        const JSValue* enrichment = document.get("transcriptEnrichment");
        const JSValue* speakers = enrichment ? (*enrichment)["speakers"] : nullptr;
        const JSValue* suggestion = speakers ? (*speakers)["suggestion"] : nullptr;
        if (!TranscriptComposition::truthy(suggestion)) return std::nullopt;
        const JSValue* revision = document.get("transcriptRevisionId");
        const JSValue* sha = document.get("transcriptSha256");
        const std::optional<std::string_view> revisionId =
            revision && revision->string() ? std::optional<std::string_view>(*revision->string()) : std::nullopt;
        const std::optional<std::string_view> digest =
            sha && sha->string() ? std::optional<std::string_view>(*sha->string()) : std::nullopt;
        if (!MeetingSpeakerAttribution::stateMatches(speakers, meetingId, revisionId, digest)) return std::nullopt;
        std::vector<SpeakerAnnotation> annotations;
        if (const JSValue* list = (*speakers)["annotations"]; list && list->array()) {
            for (const JSValue& annotation : *list->array()) annotations.push_back(SpeakerAnnotation::parse(annotation));
        }
        const auto index = MeetingSpeakerAttribution::index(segments, annotations);
        std::vector<JSValue> results;
        if (const JSValue* list = (*suggestion)["results"]; list && list->array()) results = *list->array();
        const auto intervals = SpeakerNameSuggestions::acousticIntervals(results);
        const auto parts = TranscriptConversation::parts(segments, &index, nullptr);
        return TranscriptConversation::assemble(parts, intervals).turns;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

TranscriptComposition::SearchRequest TranscriptComposition::searchRequest(const JSObject& params) {
    SearchRequest request;
    try {
        request.query = TranscriptSearch::normalize(params.get("query"));
    } catch (...) {
        throw MeetingLibraryError("Search must contain at most 200 characters of plain text.");
    }
    request.offset = integerOr(params.get("offset"), 0);
    request.limit = integerOr(params.get("limit"), 20);
    if (request.offset < 0 || request.limit < 1 || request.limit > TranscriptSearch::largestPage) refusePage();
    if (const JSValue* month = params.get("month")) {
        if (!isMonth(*month)) refusePage();
        request.month = *month->string();
    }
    if (const JSValue* ids = params.get("meetingIds")) {
        const JSValue::Array* list = ids->array();
        if (!list || list->size() > 5'000) refusePage();
        request.meetingIds.emplace();
        for (const JSValue& id : *list) {
            const std::string* text = id.string();
            if (!text || text->empty() || JSText::length(*text) > 1'000) refusePage();
            request.meetingIds->insert(*text);
        }
    }
    return request;
}

std::optional<std::string> TranscriptComposition::meetingMonth(const std::string& iso,
                                                               const std::optional<std::string>& timeZone) {
    const std::optional<std::int64_t> ms = JSText::epochMs(iso);
    if (!ms) return std::nullopt;
    icu::TimeZone* zone = timeZone ? icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(*timeZone))
                                   : icu::TimeZone::detectHostTimeZone();
    if (!zone) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // Adopts the zone, also when it fails.
    icu::GregorianCalendar calendar(zone, status);
    calendar.setTime(static_cast<UDate>(*ms), status);
    const std::int32_t year = calendar.get(UCAL_EXTENDED_YEAR, status);
    const std::int32_t month = calendar.get(UCAL_MONTH, status) + 1;
    if (U_FAILURE(status)) return std::nullopt;
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%d-%02d", static_cast<int>(year), static_cast<int>(month));
    return std::string(buffer);
}

JSValue TranscriptComposition::search(const JSObject& params, const std::function<bool()>& cancelled) const {
    const SearchRequest request = searchRequest(params);
    auto response = [&](JSValue::Array rows, std::int64_t total, std::int64_t unavailable, std::int64_t incomplete,
                        std::int64_t skipped) {
        return JSValue(JSObject{{"query", JSValue(request.query)},
                                {"results", JSValue(std::move(rows))},
                                {"total", JSValue(total)},
                                {"offset", JSValue(request.offset)},
                                {"limit", JSValue(request.limit)},
                                {"unavailableMeetings", JSValue(unavailable)},
                                {"incompleteMeetings", JSValue(incomplete)},
                                {"skippedMeetings", JSValue(skipped)}});
    };
    if (request.query.empty()) return response({}, 0, 0, 0, 0);
    auto check = [&] {
        if (cancelled()) throw Replaced{};
    };
    static const std::string empty;
    try {
        MeetingLibraryStore::Listing listing = library_->list(cancelled);
        check();
        std::int64_t skipped = listing.skipped;
        std::vector<const JSValue*> chosen;
        for (const JSValue& entry : listing.entries) {
            const std::string& id = textOr(entry["id"], empty);
            if (request.meetingIds && !request.meetingIds->count(id)) continue;
            if (chosen.size() >= maximumSearchedMeetings) {
                ++skipped;
                continue;
            }
            if (request.month) {
                const JSValue* started = entry["startedAt"];
                const std::optional<std::string> month =
                    started && started->string() ? meetingMonth(*started->string(), std::nullopt) : std::nullopt;
                if (month != request.month) continue;
            }
            chosen.push_back(&entry);
        }

        std::int64_t total = 0, unavailable = 0, incomplete = 0;
        JSValue::Array rows;
        for (const JSValue* entry : chosen) {
            check();
            const std::string meetingId = textOr((*entry)["id"], empty);
            MeetingRead read;
            try {
                read = library_->read(meetingId, "current", std::nullopt);
            } catch (...) {
                ++skipped;
                continue;
            }
            const JSValue* readStart = read.detail.get("startedAt");
            const JSValue* listedStart = (*entry)["startedAt"];
            if ((readStart == nullptr) != (listedStart == nullptr) || (readStart && !(*readStart == *listedStart))) {
                ++skipped;
                continue;
            }
            bool available = false;
            try {
                available = revisions_->list(meetingId).unreadable == 0;
            } catch (...) {
            }
            check();
            available = available && !truthy(read.detail.get("currentTranscriptUnavailable"));
            JSObject document;
            if (available) {
                document = read.transcriptSnapshotId ? withDocument(std::move(read.detail), read.transcriptSnapshotId)
                                                     : std::move(read.detail);
            } else {
                document = MeetingLibraryStore::listEntry(read.detail);
                document.set("transcriptStatus", JSValue("unavailable"));
                document.set("segmentCount", JSValue(0));
                document.set("transcript", JSValue(nullptr));
            }
            check();
            const std::string& status = textOr(document.get("transcriptStatus"), empty);
            if (status == "unavailable") ++unavailable;
            if (status == "incomplete") ++incomplete;
            const std::vector<TranscriptSearch::Range> titleRanges =
                TranscriptSearch::ranges(textOr(document.get("title"), empty), request.query);
            const std::int64_t remaining = request.limit - static_cast<std::int64_t>(rows.size());

            TranscriptSearch::Page page;
            const JSValue* transcript = document.get("transcript");
            if (transcript && transcript->object()) {
                std::vector<SpeakerSegment> segments;
                if (const JSValue* list = (*transcript)["segments"]; list && list->array()) {
                    for (const JSValue& segment : *list->array()) segments.push_back(SpeakerSegment::parse(segment));
                }
                const auto conversation = conversationOf(document, meetingId, segments);
                page = TranscriptSearch::search(segments, request.query, std::max<std::int64_t>(0, request.offset - total),
                                                remaining, conversation ? &*conversation : nullptr);
            }
            JSValue::Array highlights;
            for (const TranscriptSearch::Range& range : titleRanges) {
                highlights.push_back(JSObject{{"start", JSValue(range.start)}, {"end", JSValue(range.end)}});
            }
            // The wire record's key order.
            JSObject base{{"entry", JSValue(MeetingLibraryStore::listEntry(document))}};
            for (const char* key : {"transcriptRevisionId", "transcriptSha256"}) {
                if (truthy(document.get(key))) base.set(key, *document.get(key));
            }
            for (JSValue& match : page.matches) {
                JSObject row = base;
                row.set("match", std::move(match));
                row.set("titleHighlights", JSValue(highlights));
                rows.emplace_back(std::move(row));
            }
            if (page.total >= 1) {
                total += page.total;
            } else if (!titleRanges.empty()) {
                if (total >= request.offset && remaining >= 1) {
                    JSObject row = base;
                    row.set("titleHighlights", JSValue(std::move(highlights)));
                    rows.emplace_back(std::move(row));
                }
                total += 1;
            }
        }
        check();
        return response(std::move(rows), total, unavailable, incomplete, skipped);
    } catch (const Replaced&) {
        throw MeetingLibraryError(replacedMessage);
    } catch (...) {
        if (cancelled()) throw MeetingLibraryError(replacedMessage);
        throw MeetingLibraryError::storage(std::current_exception());
    }
}

}  // namespace orvane
