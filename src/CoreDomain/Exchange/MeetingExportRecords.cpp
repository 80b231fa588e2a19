/*
 * Adds speaker labels and chapters from stored analysis records to the content of a meeting
 * export. legacySpeakers and legacyChapters work alike: they load the meeting's record, let
 * matchingAttempt pick the attempt made for the requested transcript, build the result aside and
 * set it in the content as the last step. A failure on the way adds a warning and does not stop
 * the export. chapterSourceKey lets legacyChapters carry a heading changed on one attempt over to
 * another attempt's chapter with the same evidence.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "CoreDomain/Analysis/MeetingChapterPlanner.hpp"
#include "CoreDomain/Exchange/MeetingExportValues.hpp"
#include "CoreDomain/Exchange/MeetingExport.hpp"
#include "CoreDomain/SpeakerNaming/SpeakerNameTurns.hpp"
#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"

namespace orvane {

namespace {

using namespace MeetingExportValues;

constexpr std::string_view kNoSpeakerAttempt =
    "No completed speaker analysis matches the selected transcript; capture-source labels are used.";
constexpr std::string_view kNoChapterAttempt =
    "No completed chapter analysis matches the selected transcript; chapter headings are omitted.";

// A run of evidence text within one segment, as chapterSourceKey merges it. An empty optional
// prints as null in the key.
struct Range {
    std::optional<JSValue> sha;
    std::optional<JSValue> revision;
    std::optional<JSValue> source;
    std::optional<JSValue> segmentId;
    std::optional<JSValue> textStart;
    // NaN equals no number, not even itself, so nothing is merged onto a range whose end is
    // unknown.
    double textEnd = std::numeric_limits<double>::quiet_NaN();
    std::optional<JSValue> startMs;
    std::optional<JSValue> endMs;
    std::string text;
};

// The pointer leads into the optional, so it must not be kept once that optional changes or goes
// away.
const JSValue* get(const std::optional<JSValue>& value) { return value ? &*value : nullptr; }

}  // namespace

// Returns the completed attempt listed last whose transcript hash and revision both match the
// request, or null. With A completed, B completed and C failed for the same transcript, the walk
// from the back skips C and returns B. The pointer leads into the record, which must outlive its
// use.
const JSValue* MeetingExport::matchingAttempt(const JSValue& record, const JSObject& request) {
    const JSValue::Array& attempts = JSValue::arrayOrEmpty(record["attempts"]);
    for (auto it = attempts.rbegin(); it != attempts.rend(); ++it) {
        const JSValue& attempt = *it;
        const JSValue* status = attempt["status"];
        if (!status || !status->string() || *status->string() != "completed") continue;
        if (JSValue::bothAbsentOrEqual(attempt["transcriptSha256"], request.get("transcriptSha256")) &&
            JSValue::bothAbsentOrEqual(attempt["transcriptRevisionId"], request.get("transcriptRevisionId"))) {
            return &attempt;
        }
    }
    return nullptr;
}

// Replaces the content's segments with speaker-annotated ones and adds a conversation. Both are
// computed before either is set, so a throw while computing leaves the capture-source labels in
// place.
void MeetingExport::legacySpeakers(const JSObject& request, const JSValue& transcript, JSObject& content,
                                   JSValue::Array& warnings) const {
    JSValue record;
    try {
        record = speakers(request.stringMemberCopy("meetingId").value_or(""));
    } catch (...) {
        warnings.emplace_back(speakerWarning);
        return;
    }
    const JSValue* attempt = matchingAttempt(record, request);
    if (!attempt) {
        // An empty attempts list passes without a warning; a list in which nothing matches gets
        // one.
        if (!JSValue::arrayOrEmpty(record["attempts"]).empty()) warnings.emplace_back(kNoSpeakerAttempt);
        return;
    }
    try {
        std::vector<SpeakerSegment> passages;
        for (const JSValue& segment : JSValue::arrayOrEmpty(transcript["segments"]))
            passages.push_back(SpeakerSegment::parse(segment));
        const JSValue::Array& results = JSValue::arrayOrEmpty((*attempt)["results"]);
        // The results are copied for this call because the original array is read again below for
        // the acoustic intervals.
        const MeetingSpeakerAttribution::Attribution attribution =
            MeetingSpeakerAttribution::annotate(passages, JSValue::Array(results));

        std::unordered_map<std::string, std::string> labels;
        for (const SpeakerIdentity& identity : attribution.speakers) {
            std::string label = identity.label;
            // The first saved label for this attempt and speaker decides. If its label is not a
            // string, the loop still ends and the identity's own label stays.
            for (const JSValue& saved : JSValue::arrayOrEmpty(record["labels"])) {
                const JSValue* speakerId = saved["speakerId"];
                if (!JSValue::bothAbsentOrEqual(saved["attemptId"], (*attempt)["id"]) || !speakerId ||
                    !speakerId->string() || *speakerId->string() != identity.id) {
                    continue;
                }
                if (const JSValue* text = saved["label"]; text && text->string()) label = *text->string();
                break;
            }
            labels.emplace(identity.id, std::move(label));
        }
        // The lookup below joins source, a colon and id by hand, so that text must stay in step
        // with annotation.key().
        std::unordered_map<std::string, SpeakerAnnotation> byKey;
        for (const SpeakerAnnotation& annotation : attribution.annotations) byKey.emplace(annotation.key(), annotation);

        // Asked for a speaker that attribution.speakers did not list, this throws into the catch
        // below, and the whole speaker result is given up.
        const LabelOf label = [&](const std::string& id) {
            const auto found = labels.find(id);
            if (found == labels.end()) throw std::runtime_error("a speaker without a label");
            return found->second;
        };
        const ProvisionalOf never = [](const std::string&) { return false; };
        JSValue::Array segments;
        for (const JSValue& segment : JSValue::arrayOrEmpty(content.get("segments"))) {
            const auto annotation = byKey.find(segment.stringMemberCopy("source").value_or("") + ":" +
                                               segment.stringMemberCopy("id").value_or(""));
            // A segment without an annotation is passed on unchanged, so the list keeps its length
            // and order.
            segments.push_back(annotation == byKey.end() ? segment
                                                         : speakerParts(segment, annotation->second, label, never));
        }
        const std::vector<ConversationInterval> intervals = SpeakerNameSuggestions::acousticIntervals(results);
        JSValue rows = conversation(
            passages, &byKey, intervals,
            [&](const std::string& id) -> std::pair<std::optional<std::string>, bool> {
                // Unlike the label callback above, an unknown speaker yields no name here and does
                // not throw.
                const auto found = labels.find(id);
                return {found == labels.end() ? std::nullopt : std::optional<std::string>(found->second), false};
            },
            false);
        content.set("segments", JSValue(std::move(segments)));
        content.set("conversation", std::move(rows));
    } catch (...) {
        warnings.emplace_back(speakerWarning);
    }
}

// Sets the content's chapters from the matching attempt, with changed headings applied. The list
// is set after the loop has finished, so one chapter without evidence leaves out all of them.
void MeetingExport::legacyChapters(const JSObject& request, const JSValue& transcript, JSObject& content,
                                   JSValue::Array& warnings) const {
    JSValue record;
    try {
        record = chapters(request.stringMemberCopy("meetingId").value_or(""));
    } catch (...) {
        warnings.emplace_back(chapterWarning);
        return;
    }
    const JSValue* attempt = matchingAttempt(record, request);
    if (!attempt) {
        if (!JSValue::arrayOrEmpty(record["attempts"]).empty()) warnings.emplace_back(kNoChapterAttempt);
        return;
    }
    try {
        const JSValue* version = (*attempt)["analysisVersion"];
        // The plan is rebuilt from the transcript under the attempt's own analysis version, if it
        // has one, before the coverage is compared. A mismatch ends in the warning.
        const JSValue plan = MeetingChapterPlanner::plan(
            transcript, std::nullopt,
            version && version->string() ? std::optional<std::string>(*version->string()) : std::nullopt);
        if (!MeetingChapterPlanner::sourceCoverageMatches(*attempt, plan)) throw std::runtime_error("coverage");

        // Changed headings, keyed by the evidence they rest on and not by chapter id. An override
        // saved for attempt A thus also reaches a chapter of attempt B that has the same evidence.
        std::unordered_map<std::string, JSValue> overridden;
        const JSValue::Array& attempts = JSValue::arrayOrEmpty(record["attempts"]);
        for (const JSValue& override : JSValue::arrayOrEmpty(record["overrides"])) {
            const JSValue* owner = nullptr;
            for (const JSValue& candidate : attempts) {
                if (JSValue::bothAbsentOrEqual(candidate["id"], override["attemptId"])) {
                    owner = &candidate;
                    break;
                }
            }
            if (!owner) continue;
            for (const JSValue& chapter : JSValue::arrayOrEmpty((*owner)["chapters"])) {
                if (!JSValue::bothAbsentOrEqual(chapter["id"], override["chapterId"])) continue;
                const JSValue* heading = override["heading"];
                // A later override for the same evidence replaces an earlier one. A missing
                // heading is stored as null and still counts as an override.
                overridden.insert_or_assign(chapterSourceKey(chapter), heading ? *heading : JSValue(nullptr));
                break;
            }
        }
        JSValue::Array exported;
        for (const JSValue& chapter : JSValue::arrayOrEmpty((*attempt)["chapters"])) {
            const JSValue::Array& evidence = JSValue::arrayOrEmpty(chapter["evidence"]);
            if (evidence.empty()) throw std::runtime_error("a chapter without evidence");
            // The first piece of evidence places the heading: its source, segment and text offset
            // go into the exported chapter.
            const JSValue& first = evidence.front();
            const auto found = overridden.find(chapterSourceKey(chapter));
            exported.push_back(JSObject{{"heading", found != overridden.end() ? std::optional<JSValue>(found->second)
                                                                              : JSValue::copyOf(chapter["heading"])},
                                        {"source", JSValue::copyOf(first["source"])},
                                        {"segmentId", JSValue::copyOf(first["segmentId"])},
                                        {"textStart", JSValue::copyOf(first["textStart"])}});
        }
        content.set("chapters", JSValue(std::move(exported)));
    } catch (...) {
        warnings.emplace_back(chapterWarning);
    }
}

// Builds a text key from a chapter's evidence, merging adjoining pieces so that the way the
// evidence was cut does not matter. Pieces 0 to 10 and 10 to 25 of one segment, with equal times,
// give the same key as a single piece 0 to 25 with the joined text.
std::string MeetingExport::chapterSourceKey(const JSValue& chapter) {
    std::vector<Range> ranges;
    for (const JSValue& item : JSValue::arrayOrEmpty(chapter["evidence"])) {
        if (!item.object()) {
            // An item that is no object keeps its place as a range of nulls with empty text.
            ranges.push_back(Range{});
            continue;
        }
        if (!ranges.empty()) {
            Range& last = ranges.back();
            // A piece joins the last range if it starts exactly where that one ends; a gap or an
            // overlap opens a new range.
            const JSValue* start = item["textStart"];
            if (JSValue::bothAbsentOrEqual(item["transcriptSha256"], get(last.sha)) &&
                JSValue::bothAbsentOrEqual(item["transcriptRevisionId"], get(last.revision)) &&
                JSValue::bothAbsentOrEqual(item["source"], get(last.source)) &&
                JSValue::bothAbsentOrEqual(item["segmentId"], get(last.segmentId)) &&
                JSValue::bothAbsentOrEqual(item["startMs"], get(last.startMs)) &&
                JSValue::bothAbsentOrEqual(item["endMs"], get(last.endMs)) && start && start->number() &&
                *start->number() == last.textEnd) {
                last.textEnd = JSValue::numberOf(item["textEnd"]).value_or(std::nan(""));
                last.text += item.stringMemberCopy("text").value_or("");
                continue;
            }
        }
        // A revision id that is not truthy is stored as absent.
        ranges.push_back(Range{
            JSValue::copyOf(item["transcriptSha256"]),
            truthy(item["transcriptRevisionId"]) ? JSValue::copyOf(item["transcriptRevisionId"]) : std::nullopt,
            JSValue::copyOf(item["source"]), JSValue::copyOf(item["segmentId"]), JSValue::copyOf(item["textStart"]),
            JSValue::numberOf(item["textEnd"]).value_or(std::nan("")), JSValue::copyOf(item["startMs"]),
            JSValue::copyOf(item["endMs"]), item.stringMemberCopy("text").value_or("")});
    }
    JSValue::Array printed;
    printed.reserve(ranges.size());
    const auto orNull = [](const std::optional<JSValue>& value) { return value ? *value : JSValue(nullptr); };
    for (const Range& range : ranges) {
        // The order of these nine values is part of the key. JSON has no NaN, so an unknown end is
        // written as null.
        printed.push_back(JSValue::Array{orNull(range.sha), orNull(range.revision), orNull(range.source),
                                         orNull(range.segmentId), orNull(range.textStart),
                                         std::isnan(range.textEnd) ? JSValue(nullptr) : JSValue(range.textEnd),
                                         orNull(range.startMs), orNull(range.endMs), JSValue(range.text)});
    }
    return JSValue(std::move(printed)).compact();
}

}  // namespace orvane
