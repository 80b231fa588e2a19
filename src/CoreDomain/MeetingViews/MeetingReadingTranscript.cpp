/*
 * Turns one saved meeting's detail into the JSON that a reader of its transcript gets. The work
 * runs through transcript: it settles a status, gathers notes, applies the enrichment to a working
 * object, and lets MeetingReadingCut split the conversation into chapters, speakers and turns. If
 * that cut throws, the turns are rebuilt from the plain saved segments, so a bad enrichment costs
 * the names and chapters but not the words. correctable decides whether the lines may be
 * corrected, and the duplicates are worked out only when they may. The functions keep no state
 * between calls and take what they need from the detail.
 */
#include <array>
#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

#include "CoreDomain/Exchange/MeetingExport.hpp"
#include "CoreDomain/Recovery/RecordingRecovery.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSegment.hpp"
#include "CoreDomain/Transcripts/TranscriptEcho.hpp"
#include "CoreDomain/MeetingViews/MeetingReadingRules.hpp"
#include "CoreDomain/MeetingViews/MeetingReadingValues.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::MeetingReadingRules {

namespace {

using namespace MeetingReadingValues;

constexpr std::array<std::string_view, 11> entryKeys{
    "id",      "title",      "captureMode",     "titleOrigin",      "titleRevision", "startedAt",
    "endedAt", "durationMs", "recordingStatus", "transcriptStatus", "segmentCount"};
constexpr std::string_view unshownNote =
    "The saved transcript could not be shown. Its file and the recording are unchanged.";
constexpr std::int64_t noteUnits = 1000;
// Caps the candidates looked at, not the answers given: if 10 of the first 1,000 lack a needed
// member, 990 are returned, and the candidate after the thousandth is not tried.
constexpr std::size_t maximumDuplicates = 1000;

// Distinct, non-empty notes in their first places, each cut to 1,000 units.
JSValue::Array shownNotes(const std::vector<std::string>& notes) {
    std::unordered_set<std::string> taken;
    JSValue::Array shown;
    for (const std::string& note : notes) {
        // Repeats are judged on the whole text, before the cut: two notes of 1,200 units that
        // differ only at unit 1,100 are both kept. The insert must stay after the empty test, and
        // its result is what tells a first sighting from a repeat.
        if (note.empty() || !taken.insert(note).second) continue;
        shown.push_back(JSValue(JSText::prefix(note, noteUnits)));
    }
    return shown;
}

// The recovery's sentences, as the transcript's message or the detail's
// tells them: why a folder it cannot save yet waits, that the lines were
// rebuilt from what the recording showed, then each track it left out of
// the meeting. They are shown with the lines, where the message itself is
// not.
std::vector<std::string> recoveryNotes(const JSValue& detail) {
    // Both messages are joined into one text with a space between them, so one search covers both.
    // The detail's message has to come first, because the waiting notes below are matched at the
    // start.
    std::string told(JSValue::stringOr(detail["transcriptMessage"], ""));
    if (const JSValue* saved = detail["transcript"]; saved && saved->object())
        told.append(" ").append(JSValue::stringOr((*saved)["message"], ""));
    std::vector<std::string> sentences;
    for (const RecordingRecovery::Waiting waiting : RecordingRecovery::waitings) {
        const std::string_view note = RecordingRecovery::waitingNote(waiting);
        // A waiting note counts only where it opens the detail's own message. When that message is
        // empty the joined text begins with the space, so a note that opens the transcript's
        // message is not taken for one.
        if (told.starts_with(note)) sentences.emplace_back(note);
    }
    if (told.find(RecordingRecovery::rebuiltTranscriptNote) != std::string::npos)
        sentences.emplace_back(RecordingRecovery::rebuiltTranscriptNote);
    // Fixes the order of the lost-audio sentences whatever their order in the message: computer
    // false before true, and within each, missing false before true. Up to four can be added.
    for (const bool computer : {false, true}) {
        for (const bool missing : {false, true}) {
            const std::string_view note = RecordingRecovery::lostAudioNote(computer, missing);
            if (told.find(note) != std::string::npos) sentences.emplace_back(note);
        }
    }
    return sentences;
}

}  // namespace

// Copies the members in the order of entryKeys. A pair is made for each key even when the detail
// lacks it, so the list of keys does not depend on the meeting.
JSValue entry(const JSValue& detail) {
    std::vector<JSObject::Pair> pairs;
    for (std::string_view key : entryKeys) pairs.emplace_back(std::string(key), JSValue::copyOf(detail[key]));
    return JSValue(JSObject(pairs));
}

// Takes a completed recording, a completed transcript both in the detail and in the transcript
// itself, a well-formed hash, and segments that are all final with some visible text. The first
// condition that fails ends the check with false.
bool correctable(const JSValue& detail) {
    if (!hasMembers(detail) || !JSValue::isText(detail["recordingStatus"], "completed")) return false;
    if (!JSValue::isText(detail["transcriptStatus"], "completed")) return false;
    const std::string* digest = detail.stringMember("transcriptSha256");
    if (!digest || !JSText::isSHA256(*digest)) return false;
    const JSValue* transcript = detail["transcript"];
    if (!transcript || !JSValue::isText((*transcript)["status"], "completed")) return false;
    const JSValue::Array* segments = transcript->arrayMember("segments");
    if (!segments || segments->empty()) return false;
    for (const JSValue& segment : *segments) {
        const JSValue* final = segment["isFinal"];
        // A single segment that is not final, or has no isFinal at all, rules out the whole
        // transcript.
        if (!segment.object() || !final || final->boolean() != true) return false;
    }
    // A second pass, because it returns at the first segment with text. Merged with the pass
    // above, it could answer true before a later segment that is not final had been seen.
    for (const JSValue& segment : *segments) {
        const std::string* text = segment.stringMember("text");
        if (text && !JSText::trimView(*text).empty()) return true;
    }
    return false;
}

// Collects the ids of speakers that carry a truthy edited, introduction or provisional mark; the
// set goes to MeetingReadingCut. A missing or misshapen enrichment gives an empty set, not an
// error.
MeetingReadingCut::Named named(const JSValue* enrichment) {
    MeetingReadingCut::Named set;
    // The last test guards the dereference of the speakers member on the next line.
    if (!enrichment || !enrichment->object() || !(*enrichment)["speakers"]) return set;
    const JSValue::Array* speakers = (*(*enrichment)["speakers"]).arrayMember("speakers");
    if (!speakers) return set;
    for (const JSValue& speaker : *speakers) {
        const std::string* id = speaker.stringMember("id");
        if (!speaker.object() || !id) continue;
        if (truthy(speaker["edited"]) || truthy(speaker["introduction"]) || truthy(speaker["provisional"])) {
            set.insert(*id);
        }
    }
    return set;
}

// Builds a conversation from the segments alone: no enrichment, and a lookup that answers with no
// name for any id. Both calls in transcript sit inside a try, so a segment that makes the parse
// throw is handled there.
JSValue plainConversation(const JSValue::Array& segments) {
    std::vector<SpeakerSegment> passages;
    passages.reserve(segments.size());
    for (const JSValue& segment : segments) passages.push_back(SpeakerSegment::parse(segment));
    return MeetingExport::conversation(
        passages, nullptr, {},
        [](const std::string&) -> std::pair<std::optional<std::string>, bool> {
            return {std::nullopt, false};
        },
        false);
}

// Finds the echo candidates and hands them to the overload below. A throw while finding them gives
// an empty list, so the transcript is still shown without its duplicates.
JSValue::Array duplicates(const JSValue& detail) {
    const JSValue* transcript = detail.object() ? detail["transcript"] : nullptr;
    if (!transcript) return {};
    std::vector<TranscriptEcho::Candidate> candidates;
    try {
        candidates = TranscriptEcho::candidates(*transcript);
    } catch (...) {
        return {};
    }
    return duplicates(candidates);
}

JSValue::Array duplicates(const std::vector<TranscriptEcho::Candidate>& candidates) {
    JSValue::Array answer;
    const std::size_t count = std::min(candidates.size(), maximumDuplicates);
    for (std::size_t index = 0; index < count; ++index) {
        const JSValue& kept = candidates[index].kept;
        const JSValue& suppressed = candidates[index].suppressed;
        const std::string* keptId = kept.stringMember("id");
        const std::string* suppressedId = suppressed.stringMember("id");
        const std::optional<double> keptStart = kept.numberMember("startMs");
        const std::optional<double> suppressedStart = suppressed.numberMember("startMs");
        const std::string* text = kept.stringMember("text");
        // A pair is skipped, not reported, when either id, either start or the kept text is
        // missing. The text of the suppressed segment is not needed, since the answer carries only
        // the kept one.
        if (!kept.object() || !keptId || !suppressedId || !keptStart || !suppressedStart || !text) continue;
        answer.push_back(JSValue::obj({{"systemSegmentId", JSValue(*keptId)},
                                       {"systemStartMs", JSValue(*keptStart)},
                                       {"microphoneSegmentId", JSValue(*suppressedId)},
                                       {"microphoneStartMs", JSValue(*suppressedStart)},
                                       {"text", JSValue(*text)}}));
    }
    return answer;
}

JSValue transcript(const JSValue& detail) {
    // A falsy revision id, such as an empty string, is passed on as absent.
    std::optional<JSValue> revision =
        truthy(detail["transcriptRevisionId"]) ? JSValue::copyOf(detail["transcriptRevisionId"]) : std::nullopt;
    const std::string* digestText = detail.stringMember("transcriptSha256");
    std::optional<JSValue> digest =
        digestText && JSText::isSHA256(*digestText) ? std::optional<JSValue>(*digestText) : std::nullopt;
    const bool canCorrect = correctable(detail);

    std::string status;
    JSValue::Array chapters;
    JSValue::Array speakers;
    JSValue::Array turns;
    std::vector<std::string> notes;
    bool isCorrectable = false;
    JSValue::Array echo;

    const JSValue* preparation = detail["preparation"];
    const JSValue* saved = detail["transcript"];
    // A preparation that has neither been published nor failed comes before any saved transcript:
    // the status is "preparing" and the chapters, speakers, turns and notes stay empty, even if
    // older lines exist in the detail.
    if (preparation && preparation->object() && !truthy((*preparation)["publishedAt"]) &&
        !truthy((*preparation)["failure"])) {
        status = "preparing";
    } else if (saved && saved->object()) {
        status = JSValue::isText(detail["transcriptStatus"], "completed") ? "completed" : "incomplete";
        notes = recoveryNotes(detail);
        // Gives the reference below a lasting empty list to bind to, so that a transcript without
        // segments needs no special case and one with segments is not copied.
        static const JSValue::Array none;
        const JSValue::Array* listed = saved->arrayMember("segments");
        const JSValue::Array& segments = listed ? *listed : none;

        // Only the chapters and the conversation of the enrichment are shown:
        // the page's turns come from the saved segments, so the working
        // content starts without a copy of them.
        JSObject working;
        JSValue::Array enrichmentNotes;
        const JSValue* enrichment = detail["transcriptEnrichment"];
        if (enrichment) {
            working.set("chapters", JSValue(JSValue::Array{}));
            try {
                MeetingExport::applyPublishedEnrichment(detail, *enrichment, working, enrichmentNotes, true, false);
            } catch (...) {
                // What the step already applied stays; the page shows the rest as it is.
            }
        }
        // Added after the recovery's notes, which fixes their order on the page; entries that are
        // not strings are dropped.
        for (const JSValue& note : enrichmentNotes) {
            if (note.string()) notes.push_back(*note.string());
        }
        const JSValue* workingChapters = working.get("chapters");
        const JSValue::Array published =
            workingChapters && workingChapters->array() ? *workingChapters->array() : JSValue::Array{};
        // Decides both which conversation is cut below and which warning is told if the cut
        // throws.
        const bool hasConversation = working.has("conversation");
        try {
            // The working conversation is read in place, not copied.
            const JSValue plain = hasConversation ? JSValue() : plainConversation(segments);
            const JSValue& conversation = hasConversation ? *working.get("conversation") : plain;
            // The results are moved out only once the whole cut is built. If it throws, chapters,
            // speakers and turns are still empty when the fallback starts.
            MeetingReadingCut cut(conversation, segments, published, named(enrichment));
            chapters = std::move(cut.headings);
            speakers = std::move(cut.speakers);
            turns = std::move(cut.turns);
        } catch (...) {
            // Names what was lost: the speaker warning if the enrichment gave a conversation,
            // otherwise the chapter warning if it gave chapters. With neither, nothing of the
            // enrichment was lost and no warning is added.
            if (hasConversation) {
                notes.emplace_back(MeetingExport::speakerWarning);
            } else if (!published.empty()) {
                notes.emplace_back(MeetingExport::chapterWarning);
            }
            try {
                // Second try without published chapters or named speakers. Only its turns are
                // taken, so chapters and speakers stay empty. If this throws as well, the page
                // gets no turns and the note says so.
                MeetingReadingCut plain(plainConversation(segments), segments, {}, {});
                turns = std::move(plain.turns);
            } catch (...) {
                notes.emplace_back(unshownNote);
            }
        }
        // The status is tested again because correctable does not look at the preparation; while
        // one is running, this branch is not reached and the answer stays false.
        isCorrectable = status == "completed" && canCorrect;
        if (isCorrectable) echo = duplicates(detail);
    } else {
        status = "unavailable";
        if (const std::string* message = detail.stringMember("transcriptMessage")) notes.push_back(*message);
    }

    // Members moved in: an initializer list would copy the turns.
    JSObject view;
    view.set("transcriptRevisionId", std::move(revision));
    view.set("transcriptSha256", std::move(digest));
    view.set("status", JSValue(status));
    view.set("chapters", JSValue(std::move(chapters)));
    view.set("speakers", JSValue(std::move(speakers)));
    view.set("turns", JSValue(std::move(turns)));
    view.set("notes", JSValue(shownNotes(notes)));
    view.set("correctable", JSValue(isCorrectable));
    view.set("duplicates", JSValue(std::move(echo)));
    return JSValue(std::move(view));
}

}  // namespace orvane::MeetingReadingRules
