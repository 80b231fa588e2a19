/*
 * Turns a meeting's stored speaker, chapter and topic records into the enrichment shown with its
 * transcript. Each reader takes its record from the sources, narrows it to attempts made for the
 * detail's revision and digest, lays the user's edits over the chosen one, and throws when
 * evidence no longer fits. Speakers alone may fall back to an attempt of an earlier revision,
 * found by walking the chain of bases. readKinds runs the three readers, proves what they return
 * by projecting it into a document, names failed kinds under issues, and reuses a proof as the
 * shown document where one is enough.
 */
#include "CoreDomain/TranscriptDocument/TranscriptEnrichmentReader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CoreDomain/Analysis/MeetingChapterPlanner.hpp"
#include "CoreDomain/Analysis/MeetingChaptersRecords.hpp"
#include "CoreDomain/Analysis/MeetingTopicsRecords.hpp"
#include "CoreDomain/SpeakerNaming/SpeakerNameSuggestionsInput.hpp"
#include "CoreDomain/SpeakerNaming/SpeakerNameSuggestionsProcedure.hpp"
#include "CoreDomain/SpeakerNaming/SpeakerNameTurns.hpp"
#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerIntroductions.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerProvisionalNames.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSelection.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"
#include "CoreDomain/Transcripts/TranscriptCorrections.hpp"
#include "CoreDomain/Transcripts/TranscriptEcho.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::TranscriptEnrichmentReader {

namespace {

bool truthy(const JSValue* value) { return SpeakerProvisionalNames::isTruthy(value); }

// A null member counts as absent.

std::string compactOrNull(const JSValue* value) { return value ? value->compact() : std::string("null"); }

// The object with members set in order: replaced in place, else appended.
JSObject setAll(JSObject object, std::initializer_list<std::pair<std::string_view, std::optional<JSValue>>> members) {
    for (const auto& [key, value] : members) {
        // A member without a value is skipped rather than set to null, so an attempt without an id
        // adds no attemptId.
        if (value) object.set(key, *value);
    }
    return object;
}

// A direct caller of chapters, topics or speakers gets this error; readKinds catches it for each
// kind, so one bad record costs only its own kind.
[[noreturn]] void fail(std::string message) { throw TranscriptEnrichmentError(std::move(message)); }

// Source + ":" + segment id, empty text for what is missing.
std::string passageKey(const JSValue* source, const JSValue* segmentId) {
    // Source "mic" and id "7" give "mic:7", the same form applyCorrections writes from an
    // annotation. Segments lacking both share the key ":", and the maps keyed this way keep the
    // later one.
    return JSValue::stringCopy(source).value_or("") + ":" + JSValue::stringCopy(segmentId).value_or("");
}

// Among usable attempts: the last completed, else the last one.
std::optional<JSValue> attemptToShow(const JSValue::Array& usable) {
    // Searched from the back, so an older completed attempt beats a newer partial one: completed A
    // then partial B gives A, while partial A then partial B gives B.
    for (auto it = usable.rbegin(); it != usable.rend(); ++it) {
        const std::string* status = it->stringMember("status");
        if (status && *status == "completed") return *it;
    }
    if (usable.empty()) return std::nullopt;
    return usable.back();
}

// A stricter relative of matches for attempts of a base revision: the attempt must be completed as
// well as carry the base's revision id and digest.
bool completedForBase(const JSValue& attempt, const JSObject& base) {
    if (!attempt.object()) return false;
    const std::string* status = attempt.stringMember("status");
    if (!status || *status != "completed") return false;
    const JSValue* baseRevision = base.presentMember("transcriptRevisionId");
    // A null revision id on the base counts as none, and then the attempt must have no such member
    // at all.
    if (baseRevision ? !JSValue::bothAbsentOrEqual(baseRevision, attempt["transcriptRevisionId"])
                     : attempt["transcriptRevisionId"] != nullptr)
        return false;
    // A null digest on the base still has to be matched by the attempt.
    const JSValue* baseSha = base.get("transcriptSha256");
    return baseSha ? JSValue::bothAbsentOrEqual(baseSha, attempt["transcriptSha256"])
                   : attempt["transcriptSha256"] == nullptr;
}

}  // namespace

// --- Revision test ---

bool matches(const JSObject& detail, const JSValue& value) {
    // Both members are compared, and a value the detail lacks must be missing on the other side
    // too. A detail with revision "r2" and digest "a" refuses an entry with "r2" and "b", and also
    // one that names no digest.
    for (std::string_view key : {std::string_view("transcriptRevisionId"), std::string_view("transcriptSha256")}) {
        const JSValue* own = detail.presentMember(key);
        const JSValue* theirs = value[key];
        if (own ? !(theirs && *theirs == *own) : theirs != nullptr) return false;
    }
    return true;
}

// --- Echo projection ---

void validateTextOnlyCorrection(const JSValue& revision, const JSValue& base) {
    // Proves that the revision differs from its base in segment texts alone. The differing texts
    // are gathered as corrections, applied to the base, and the outcome must print to the same
    // compact JSON as the stored transcript, so a moved time or a reordered member fails although
    // the texts agree.
    const JSValue* revised = revision["transcript"];
    const JSValue::Array& baseSegments = JSValue::arrayOrEmpty(base["segments"]);
    const JSValue::Array& revisedSegments = JSValue::arrayOrEmpty(JSValue::memberOf(revised, "segments"));
    JSValue::Array corrections;
    // Stops at the shorter list; segments beyond it are left to the comparison of the whole
    // transcript below.
    for (std::size_t i = 0; i < revisedSegments.size() && i < baseSegments.size(); ++i) {
        const JSValue& segment = revisedSegments[i];
        if (JSValue::bothAbsentOrEqual(segment["text"], baseSegments[i]["text"])) continue;
        JSObject correction;
        if (const JSValue* source = segment["source"]) correction.set("source", *source);
        if (const JSValue* id = segment["id"]) correction.set("segmentId", *id);
        if (const JSValue* newText = segment["text"]) correction.set("text", *newText);
        corrections.emplace_back(std::move(correction));
    }
    // The count the revision states must equal the differences found. With three changed texts and
    // a correctionCount of 2, the corrections are not even applied and the check fails.
    const std::optional<double> count = revision.numberMember("correctionCount");
    const bool counted = count && *count == static_cast<double>(corrections.size());
    if (counted) {
        const JSValue corrected = TranscriptCorrections::apply(base, JSValue(std::move(corrections)));
        if (corrected.compact() == compactOrNull(revised)) return;
    }
    fail("Speaker reuse requires unchanged transcript audio anchors.");
}

// Looks for a completed attempt of an earlier revision whose speakers may be reused. A
// schemaVersion 2 link is a text correction, a 3 an echo step, and attempts are considered only
// once an echo step has been passed. For r3 (version 2) on r2 (version 3) on r1, an attempt of r2
// is not taken but one of r1 can be. Most mismatches return nothing, while a failed validation
// throws through to the caller.
std::optional<JSValue> echoProjection(const JSObject& detail, const JSValue::Array& attempts,
                                      const TranscriptEnrichmentSources& sources,
                                      const std::function<JSValue()>& inspect,
                                      const std::function<bool(const JSValue&)>& matchesAudio) {
    const std::string* meetingIdText = detail.stringMember("id");
    const std::string* revisionIdText = detail.stringMember("transcriptRevisionId");
    if (!meetingIdText || !revisionIdText) return std::nullopt;
    if (!truthy(detail.get("transcript")) || !truthy(detail.get("transcriptSha256"))) return std::nullopt;
    const std::string* status = JSValue::stringOf(JSValue::memberOf(detail.get("transcript"), "status"));
    if (!status || *status != "completed") return std::nullopt;
    const std::string meetingId = *meetingIdText;
    const std::string revisionId = *revisionIdText;

    // One link of the walk: a revision and the detail it was made from. Links are kept because the
    // echo lineage is validated later, when an attempt has been found and the audio read.
    struct Step {
        JSValue revision;
        JSObject base;
    };
    JSObject current = detail;
    std::unordered_set<std::string> visited;
    std::vector<Step> steps;
    bool echoSeen = false;
    std::optional<JSValue> chosen;
    // Follows at most sixteen links. If none of them yields an attempt, the loop ends and nothing
    // is returned.
    for (int round = 0; round < 16 && !chosen; ++round) {
        const std::string* idText = current.stringMember("transcriptRevisionId");
        // The walk gives up at a base that has no revision id of its own and at one already
        // visited, so a chain that leads back to itself ends here.
        if (!idText || idText->empty() || visited.count(*idText)) return std::nullopt;
        const std::string id = *idText;
        visited.insert(id);
        // The loaded revision must name this meeting and this id itself and be completed before
        // anything else in it is used.
        JSValue revision = sources.revision(meetingId, id);
        const std::string* revisionMeeting = revision.stringMember("meetingId");
        const std::string* revisionOwnId = revision.stringMember("id");
        const std::string* revisionStatus = revision.stringMember("status");
        if (!revisionMeeting || *revisionMeeting != meetingId || !revisionOwnId || *revisionOwnId != id ||
            !revisionStatus || *revisionStatus != "completed" || !truthy(revision["transcript"]))
            return std::nullopt;
        const std::string* currentSha = current.stringMember("transcriptSha256");
        // The digest is computed anew from the revision's transcript instead of being read from
        // it. Together with the text comparison that follows, this ties the current detail to the
        // stored revision.
        if (!currentSha || *currentSha != TranscriptDocumentBuilder::hash(*revision["transcript"])) return std::nullopt;
        if (revision["transcript"]->compact() != compactOrNull(current.get("transcript"))) return std::nullopt;
        const std::optional<double> schemaVersion = revision.numberMember("schemaVersion");
        // A missing schemaVersion is an empty optional, which differs from both numbers and ends
        // the walk here. That is why *schemaVersion can be read below without another test.
        if (schemaVersion != 2.0 && schemaVersion != 3.0) return std::nullopt;
        const JSValue* baseRef = revision["base"];
        const std::string* baseIdText = JSValue::stringOf(JSValue::memberOf(baseRef, "transcriptRevisionId"));
        const std::optional<std::string> baseId = baseIdText ? std::optional<std::string>(*baseIdText) : std::nullopt;
        // Asked with no id when the revision's base names none; the comparison further down then
        // requires the returned detail to have no revision id either.
        JSObject base = sources.detail(meetingId, baseId);
        const std::string* baseMeeting = base.stringMember("id");
        if (!baseMeeting || *baseMeeting != meetingId || !truthy(base.get("transcript"))) return std::nullopt;
        // More lenient than the test of the detail at the top: a base transcript without a status
        // passes, but a status that is there must be "completed".
        if (const JSValue* baseStatus = JSValue::memberOf(base.get("transcript"), "status")) {
            if (!baseStatus->string() || *baseStatus->string() != "completed") return std::nullopt;
        }
        // The detail handed back must be the base the revision names. A null revision id counts as
        // absent on both sides, whereas the digests are compared as they stand.
        if (!JSValue::bothAbsentOrEqual(base.presentMember("transcriptRevisionId"),
                                        JSValue::presentOf(JSValue::memberOf(baseRef, "transcriptRevisionId"))) ||
            !JSValue::bothAbsentOrEqual(base.get("transcriptSha256"), JSValue::memberOf(baseRef, "transcriptSha256")))
            return std::nullopt;
        // A text correction is validated at once, since it needs nothing but the two transcripts.
        // An echo step also needs the audio inspection, so it is only noted here and validated
        // after the walk.
        if (*schemaVersion == 2.0) {
            validateTextOnlyCorrection(revision, *base.get("transcript"));
        } else {
            echoSeen = true;
        }
        // The base is copied into the step because the search below and the next round still use
        // it.
        steps.push_back({std::move(revision), base});
        if (echoSeen) {
            JSValue::Array candidates;
            // The attempts of each base are tried from the echo step on, nearest base first, and
            // the first choice ends the loop.
            for (const JSValue& attempt : attempts) {
                if (completedForBase(attempt, base)) candidates.push_back(attempt);
            }
            chosen = SpeakerSelection::suggestion(candidates);
        }
        current = std::move(base);
    }
    if (!chosen) return std::nullopt;

    // Must run before matchesAudio: the callback that speakers passes reads the inspection this
    // call stores, and answers false while there is none. It waits until an attempt is found
    // because the inspection is costly.
    const JSValue inspection = inspect();
    const JSValue* audio = inspection["audio"];
    const JSValue noAudio{JSValue::Array{}};
    if (!matchesAudio(*chosen)) return std::nullopt;
    for (const Step& step : steps) {
        const JSValue* version = step.revision["schemaVersion"];
        // Links of schemaVersion 2 were validated during the walk, so only echo steps are left to
        // check here.
        if (!step.revision.object() || !version || version->number() != 3.0) continue;
        const std::string* baseRevisionId = step.base.stringMember("transcriptRevisionId");
        TranscriptEcho::validateLineage(step.revision, *step.base.get("transcript"),
                                        baseRevisionId ? std::optional<std::string>(*baseRevisionId) : std::nullopt,
                                        JSValue::stringCopy(step.base.get("transcriptSha256")).value_or(""),
                                        audio ? *audio : noAudio);
    }
    // Reads the detail once more after all the loading and inspecting. If its revision, digest or
    // transcript has changed meanwhile, the choice belongs to an outdated text and is dropped.
    const JSObject fresh = sources.detail(meetingId, revisionId);
    const std::string* freshRevision = fresh.stringMember("transcriptRevisionId");
    if (!freshRevision || *freshRevision != revisionId ||
        !JSValue::bothAbsentOrEqual(fresh.get("transcriptSha256"), detail.get("transcriptSha256")) ||
        compactOrNull(fresh.get("transcript")) != compactOrNull(detail.get("transcript")))
        return std::nullopt;
    return chosen;
}

// Tells whether an attempt's input still describes the audio as inspected now. A track list is
// built from the inspection, put in place of the input's own, normalized and compared with the
// input; a throw along the way counts as a mismatch.
bool sameAudioInput(const JSValue& inspection, const JSValue* input) {
    if (!input) return false;
    try {
        const JSValue::Array& audio = JSValue::arrayOrEmpty(inspection["audio"]);
        const JSValue::Array& playbackTracks =
            JSValue::arrayOrEmpty(JSValue::memberOf(inspection["playback"], "tracks"));
        const JSValue* meetingId = JSValue::memberOf(inspection["playback"], "meetingId");
        if (!JSValue::bothAbsentOrEqual((*input)["recordingId"], meetingId)) return false;
        const JSValue::Array* inputTracks = input->arrayMember("tracks");
        // The number of tracks is held against the audio entries, while the list built below
        // follows the playback tracks.
        if (!inputTracks || inputTracks->size() != audio.size()) return false;
        auto trackOf = [&](const JSValue* source) -> const JSValue* {
            for (const JSValue& track : playbackTracks) {
                if (JSValue::bothAbsentOrEqual(track["source"], source)) return &track;
            }
            return nullptr;
        };
        for (const JSValue& entry : audio) {
            if (!entry.object()) return false;
            const std::optional<double> bytes = entry.finiteNumberMember("bytes");
            // A byte count must be whole, above zero and at most 2^53 - 1, the largest integer up
            // to which JavaScript numbers are exact. So 0, 12.5 and a missing count each make the
            // input differ.
            if (!bytes || std::floor(*bytes) != *bytes || *bytes <= 0 || *bytes > 9007199254740991.0) return false;
            const JSValue* track = trackOf(entry["source"]);
            // Both halves of the inspection have to agree on where a source starts before either
            // is used for the comparison.
            if (!JSValue::bothAbsentOrEqual(entry["offsetMs"], JSValue::memberOf(track, "offsetMs"))) return false;
        }
        JSValue::Array tracks;
        // The tracks keep the playback order, and the source serves as both id and source of a
        // track.
        for (const JSValue& track : playbackTracks) {
            JSObject made;
            const JSValue* source = track["source"];
            if (source) made.set("id", *source);
            if (source) made.set("source", *source);
            // The digest comes from the first audio entry of the same source; without such an
            // entry the track gets no sha256.
            for (const JSValue& entry : audio) {
                if (JSValue::bothAbsentOrEqual(entry["source"], source)) {
                    if (const JSValue* sha = entry["sha256"]) made.set("sha256", *sha);
                    break;
                }
            }
            if (const JSValue* offset = track["offsetMs"]) made.set("offsetMs", *offset);
            const std::optional<double> duration = track.numberMember("durationMs");
            // Durations are rounded up to a sixteenth of a millisecond: 1000.03 times 16 is
            // 16000.48, which becomes 16001 and gives 1000.0625. A missing duration is written as
            // null rather than left out.
            made.set("durationMs", duration ? JSValue(std::ceil(*duration * 16) / 16) : JSValue(nullptr));
            tracks.emplace_back(std::move(made));
        }
        if (!input->object()) return false;
        // Everything but the tracks is taken from the input itself, so the final comparison can
        // differ only through the tracks or through normalizing. The recording id was tested
        // separately above.
        const JSValue candidate{input->object()->setting("tracks", JSValue(std::move(tracks)))};
        const JSValue normalized = SpeakerSchemas::input(&candidate);
        return SpeakerSchemas::sameInput(normalized, *input);
    } catch (...) {
        return false;
    }
}

// --- Chapters and topics ---

JSValue chapters(const JSObject& detail, const TranscriptEnrichmentSources& sources) {
    // The result is the stored record with suggestion, stale, activeAttemptId and
    // effectiveChapters set over it. Attempts of other revisions remain in the record but are
    // never chosen.
    const JSValue record = sources.chapters(detail.stringMemberCopy("id").value_or(""));
    const JSValue::Array& attempts = JSValue::arrayOrEmpty(record["attempts"]);
    JSValue::Array usable;
    for (const JSValue& attempt : attempts) {
        if (!matches(detail, attempt)) continue;
        // A usable partial attempt is let in beside the completed ones; attemptToShow still
        // prefers a completed one.
        const std::string* status = attempt.stringMember("status");
        if ((status && *status == "completed") || MeetingChaptersRecords::usablePartial(attempt))
            usable.push_back(attempt);
    }
    const std::optional<JSValue> chosen = attemptToShow(usable);
    if (chosen) {
        const std::string* version = chosen->stringMember("analysisVersion");
        // The plan is made with the analysisVersion the attempt names, so the attempt is measured
        // against the plan for its own version and not against another one.
        const JSValue plan = MeetingChapterPlanner::plan(detail.memberOrNull("transcript"), std::nullopt,
                                                         version ? std::optional<std::string>(*version) : std::nullopt);
        if (!MeetingChapterPlanner::sourceCoverageMatches(*chosen, plan))
            fail("Chapter evidence does not match its transcript.");
    }
    // Headings are filed by chapterPassageKey instead of attempt and chapter id. An override made
    // on one attempt therefore also reaches a chapter of the chosen attempt that has the same key.
    std::unordered_map<std::string, JSValue> headings;
    for (const JSValue& override : JSValue::arrayOrEmpty(record["overrides"])) {
        const JSValue* attempt = nullptr;
        for (const JSValue& candidate : attempts) {
            // All attempts of this revision are searched, not only the usable ones, so a heading
            // edited on an attempt that is no longer shown still counts.
            if (JSValue::bothAbsentOrEqual(candidate["id"], override["attemptId"]) && matches(detail, candidate)) {
                attempt = &candidate;
                break;
            }
        }
        if (!attempt) continue;
        const JSValue* chapter = nullptr;
        for (const JSValue& candidate : JSValue::arrayOrEmpty((*attempt)["chapters"])) {
            if (JSValue::bothAbsentOrEqual(candidate["id"], override["chapterId"])) {
                chapter = &candidate;
                break;
            }
        }
        if (!chapter) continue;
        const JSValue* heading = override["heading"];
        // A later override of the same key replaces the earlier one. An override without a heading
        // is filed as null, and that null takes the place of the chapter's own heading.
        headings.insert_or_assign(TranscriptDocumentBuilder::chapterPassageKey(*chapter),
                                  heading ? *heading : JSValue(nullptr));
    }
    // Tested before the record's object is copied below, where it is read without a test.
    if (!record.object()) fail("Invalid chapter record.");
    JSValue::Array effective;
    if (chosen) {
        for (const JSValue& chapter : JSValue::arrayOrEmpty((*chosen)["chapters"])) {
            JSObject entry = chapter.object() ? *chapter.object() : JSObject();
            const auto found = headings.find(TranscriptDocumentBuilder::chapterPassageKey(chapter));
            // An override wins over the chapter's own heading. The entry counts as edited as soon
            // as an override is found, even if both headings read the same.
            const JSValue* heading = found != headings.end() ? &found->second : chapter["heading"];
            const JSValue* id = (*chosen)["id"];
            entry = setAll(std::move(entry), {{"heading", heading ? std::optional<JSValue>(*heading) : std::nullopt},
                                              {"attemptId", id ? std::optional<JSValue>(*id) : std::nullopt},
                                              {"edited", JSValue(found != headings.end())},
                                              {"stale", JSValue(false)}});
            effective.emplace_back(std::move(entry));
        }
    }
    // Starts from a copy of the record, so its attempts and overrides stay in the result beside
    // the members set here.
    JSObject result = *record.object();
    result.set("suggestion", chosen ? *chosen : JSValue(nullptr));
    result.set("stale", JSValue(false));
    result.set("activeAttemptId", JSValue(nullptr));
    result.set("effectiveChapters", JSValue(std::move(effective)));
    return result;
}

namespace {

// Accepts 3 and 3.0 but not 3.5, so that offsets can be turned into integers without losing a
// part.
std::optional<double> wholeOffset(const JSValue* value) {
    const std::optional<double> number = JSValue::finiteNumberOf(value);
    if (!number || std::floor(*number) != *number) return std::nullopt;
    return number;
}

// A tag's evidence quotes its segment exactly, at the segment's times.
bool evidenceFits(const JSValue& passage, const JSValue* segment) {
    if (!segment) return false;
    if (!JSValue::bothAbsentOrEqual((*segment)["startMs"], passage["startMs"]) ||
        !JSValue::bothAbsentOrEqual((*segment)["endMs"], passage["endMs"]))
        return false;
    const std::optional<double> start = wholeOffset(passage["textStart"]);
    const std::optional<double> end = wholeOffset(passage["textEnd"]);
    // Start must lie below end, so an empty quote is refused, as are missing, negative and
    // fractional offsets.
    if (!start || !end || *start < 0 || *start >= *end) return false;
    const std::string* segmentText = segment->stringMember("text");
    const std::string* passageText = passage.stringMember("text");
    if (!segmentText || !passageText) return false;
    // Offsets count UTF-16 units, not bytes. In "café au lait" the range 5 to 7 is "au", although
    // those letters begin at byte 6 of the UTF-8 text.
    const std::u16string units = JSText::units(*segmentText);
    // Checked before the slice, so that both offsets lie within the text when they are cast and
    // used.
    if (static_cast<double>(units.size()) < *end) return false;
    return *passageText == JSText::slice(units, static_cast<std::int64_t>(*start), static_cast<std::int64_t>(*end));
}

// A coverage reference names a range within its segment's text.
bool referenceFits(const JSValue& passage, const JSValue* segment) {
    // Looser than evidenceFits: there is no quoted text to compare, and the offsets are not
    // required to be whole. Finding a text here also means there is a segment, which the reads of
    // *segment below rely on.
    const std::string* segmentText = JSValue::stringOf(JSValue::memberOf(segment, "text"));
    if (!segmentText || !passage.object()) return false;
    const std::optional<double> start = passage.numberMember("textStart");
    const std::optional<double> end = passage.numberMember("textEnd");
    if (!start || !end) return false;
    if (!JSValue::bothAbsentOrEqual((*segment)["startMs"], passage["startMs"]) ||
        !JSValue::bothAbsentOrEqual((*segment)["endMs"], passage["endMs"]))
        return false;
    // The end may equal the length of the text. For a length of 10, the range 0 to 10 fits, while
    // 10 to 10 and 4 to 11 do not.
    return 0 <= *start && *start < *end && *end <= static_cast<double>(JSText::length(*segmentText));
}

// Status is not looked at here, unlike for chapters: an attempt is usable when suggestionCoverage
// accepts it.
JSValue::Array usableTopicAttempts(const JSObject& detail, const JSValue& record) {
    JSValue::Array usable;
    for (const JSValue& attempt : JSValue::arrayOrEmpty(record["attempts"])) {
        if (matches(detail, attempt) && MeetingTopicsRecords::suggestionCoverage(attempt)) usable.push_back(attempt);
    }
    return usable;
}

// Every usable attempt's evidence and coverage must match the transcript.
void checkTopicPassages(const JSObject& detail, const JSValue::Array& usable) {
    // Indexed on the first passage looked up: a meeting without topic
    // evidence makes no index of its segments.
    std::unordered_map<std::string, const JSValue*> segments;
    bool indexed = false;
    auto segmentOf = [&](const JSValue& passage) -> const JSValue* {
        if (!indexed) {
            indexed = true;
            for (const JSValue& segment :
                 JSValue::arrayOrEmpty(JSValue::memberOf(detail.get("transcript"), "segments"))) {
                // The map points into the detail, which outlives this call. Of two segments with
                // one key the later is kept.
                segments.insert_or_assign(passageKey(segment["source"], segment["id"]), &segment);
            }
        }
        const auto found = segments.find(passageKey(passage["source"], passage["segmentId"]));
        return found == segments.end() ? nullptr : found->second;
    };
    // Attempts that will not be shown are checked too, because an override may bring a tag of any
    // usable attempt into the result. One bad passage in any of them fails the whole kind.
    for (const JSValue& attempt : usable) {
        for (const JSValue& tag : JSValue::arrayOrEmpty(attempt["tags"])) {
            for (const JSValue& passage : JSValue::arrayOrEmpty(tag["evidence"])) {
                // An evidence passage carries its own revision id and digest, which must match as
                // well. Coverage references further down are tested for their range and times
                // only.
                if (!matches(detail, passage) || !evidenceFits(passage, segmentOf(passage)))
                    fail("Topic evidence does not match its transcript.");
            }
        }
        // A copy of the refused sections, so that the sections under sectionGaps can be appended
        // and both go through the same check.
        JSValue::Array sections = JSValue::arrayOrEmpty(attempt["refusedSections"]);
        for (const JSValue& section : JSValue::arrayOrEmpty(JSValue::memberOf(attempt["sectionGaps"], "sections")))
            sections.push_back(section);
        for (const JSValue& section : sections) {
            for (const JSValue& passage : JSValue::arrayOrEmpty(section["references"])) {
                if (!referenceFits(passage, segmentOf(passage))) fail("Topic coverage does not match its transcript.");
            }
        }
    }
}

// The tags the overrides of usable attempts relabel, each marked edited;
// `hidden` gains the labels they take over, remove or give.
JSValue::Array editedTags(const JSValue& record, const JSValue::Array& usable,
                          std::unordered_set<std::string>& hidden) {
    // Relabelling "Budget" as "Finance" hides both labels and adds one edited tag named "Finance".
    // Any tag of the chosen attempt with either label then gives way to the edited one, even when
    // the override was made on another attempt.
    JSValue::Array overrideTags;
    for (const JSValue& override : JSValue::arrayOrEmpty(record["overrides"])) {
        const JSValue* attempt = nullptr;
        for (const JSValue& candidate : usable) {
            if (JSValue::bothAbsentOrEqual(candidate["id"], override["attemptId"])) {
                attempt = &candidate;
                break;
            }
        }
        // An override whose attempt is not usable, or whose tag is gone, is passed over without an
        // error and hides nothing.
        if (!attempt) continue;
        const JSValue* tag = nullptr;
        for (const JSValue& candidate : JSValue::arrayOrEmpty((*attempt)["tags"])) {
            if (JSValue::bothAbsentOrEqual(candidate["id"], override["tagId"])) {
                tag = &candidate;
                break;
            }
        }
        if (!tag) continue;
        // Hidden before the new label is looked at, so an override that gives no label still
        // removes the tag.
        hidden.insert(TranscriptDocumentBuilder::labelKey((*tag)["label"]));
        if (truthy(override["removedLabel"]))
            hidden.insert(TranscriptDocumentBuilder::labelKey(override["removedLabel"]));
        // A null label counts as none: such an override is a removal and adds no tag.
        const JSValue* label = JSValue::presentOf(override["label"]);
        if (!label) continue;
        hidden.insert(TranscriptDocumentBuilder::labelKey(label));
        const JSValue* id = (*attempt)["id"];
        overrideTags.emplace_back(setAll(tag->object() ? *tag->object() : JSObject(),
                                         {{"label", *label},
                                          {"attemptId", id ? std::optional<JSValue>(*id) : std::nullopt},
                                          {"edited", JSValue(true)},
                                          {"stale", JSValue(false)}}));
    }
    return overrideTags;
}

// The chosen attempt's tags no override hides, then the edited ones.
JSValue::Array effectiveTags(const std::optional<JSValue>& chosen, const std::unordered_set<std::string>& hidden,
                             JSValue::Array overrideTags) {
    // Without a chosen attempt there was no usable one, so no override found its attempt and the
    // result is empty.
    JSValue::Array effective;
    if (chosen) {
        const JSValue* id = (*chosen)["id"];
        for (const JSValue& tag : JSValue::arrayOrEmpty((*chosen)["tags"])) {
            // Matching goes by label key and not by tag id. Since the labels of edited tags are
            // hidden as well, a label does not appear once from the attempt and again from an
            // override.
            if (hidden.count(TranscriptDocumentBuilder::labelKey(tag["label"]))) continue;
            effective.emplace_back(setAll(tag.object() ? *tag.object() : JSObject(),
                                          {{"attemptId", id ? std::optional<JSValue>(*id) : std::nullopt},
                                           {"edited", JSValue(false)},
                                           {"stale", JSValue(false)}}));
        }
    }
    for (JSValue& tag : overrideTags) effective.push_back(std::move(tag));
    return effective;
}

}  // namespace

// The passages are checked before anything is chosen or edited, so the steps after that can take
// tags from any usable attempt without testing their evidence again.
JSValue topics(const JSObject& detail, const TranscriptEnrichmentSources& sources) {
    const JSValue record = sources.topics(detail.stringMemberCopy("id").value_or(""));
    const JSValue::Array usable = usableTopicAttempts(detail, record);
    checkTopicPassages(detail, usable);
    const std::optional<JSValue> chosen = attemptToShow(usable);
    std::unordered_set<std::string> hidden;
    JSValue::Array overrideTags = editedTags(record, usable, hidden);
    if (!record.object()) fail("Invalid topic record.");
    JSValue::Array effective = effectiveTags(chosen, hidden, std::move(overrideTags));
    JSObject result = *record.object();
    result.set("suggestion", chosen ? *chosen : JSValue(nullptr));
    result.set("stale", JSValue(false));
    result.set("activeAttemptId", JSValue(nullptr));
    result.set("effectiveTags", JSValue(std::move(effective)));
    return result;
}

// --- Speakers ---

namespace {

// The suggestion among the attempts of this revision; when that is all of
// them, chosen from the list itself rather than a copy of every attempt.
// Attempts of a checked record are not checked again.
std::optional<JSValue> attemptOfRevision(const JSObject& detail, const JSValue::Array& attempts, bool checked) {
    // An empty list counts as all matching, and the selection then gets the empty list itself.
    const bool allMatch =
        std::all_of(attempts.begin(), attempts.end(), [&](const JSValue& attempt) { return matches(detail, attempt); });
    JSValue::Array matching;
    if (!allMatch) {
        for (const JSValue& attempt : attempts) {
            if (matches(detail, attempt)) matching.push_back(attempt);
        }
    }
    // Binds to one of the two lists without copying it; `matching` is declared outside the branch
    // so that it lives as long as this reference.
    const JSValue::Array& candidates = allMatch ? attempts : matching;
    return checked ? SpeakerSelection::suggestionOfChecked(candidates) : SpeakerSelection::suggestion(candidates);
}

// Where a shown attempt of another revision comes from.
JSValue projectionOf(const JSValue& chosen, const JSObject& detail, const std::string& revisionId) {
    // The outer members name the revision now shown, and reusedFrom the one the attempt was made
    // for. An attempt of r1 shown on r3 gives transcriptRevisionId "r3" with "r1" under
    // reusedFrom.
    JSObject reusedFrom;
    if (truthy(chosen["transcriptRevisionId"])) reusedFrom.set("transcriptRevisionId", *chosen["transcriptRevisionId"]);
    if (const JSValue* sha = chosen["transcriptSha256"]) reusedFrom.set("transcriptSha256", *sha);
    const JSValue* detailSha = detail.get("transcriptSha256");
    return JSValue(JSObject{{"transcriptRevisionId", JSValue(revisionId)},
                            {"transcriptSha256", detailSha ? *detailSha : JSValue(nullptr)},
                            {"reusedFrom", JSValue(std::move(reusedFrom))}});
}

// The user's corrections of this attempt and revision over the annotations;
// every one must find its passage.
void applyCorrections(std::vector<SpeakerAnnotation>& annotations, const JSValue& record, const JSObject& detail,
                      const JSValue* chosenId) {
    // Corrections filed by passage key; a later one for a passage wins.
    std::unordered_map<std::string, JSValue> filed;
    // A correction must fit both the attempt and the revision of the detail. For an attempt reused
    // from an earlier revision, corrections filed under that earlier revision are therefore not
    // carried over.
    for (const JSValue& correction : JSValue::arrayOrEmpty(record["corrections"])) {
        if (!JSValue::bothAbsentOrEqual(correction["attemptId"], chosenId) || !matches(detail, correction)) continue;
        filed.insert_or_assign(passageKey(correction["source"], correction["segmentId"]), correction);
    }
    std::size_t applied = 0;
    std::string key;
    for (SpeakerAnnotation& annotation : annotations) {
        if (filed.empty()) break;
        // annotation.key(), written into one buffer.
        key.assign(annotation.source).append(":").append(annotation.segmentId);
        const auto found = filed.find(key);
        if (found == filed.end()) continue;
        const JSValue& correction = found->second;
        const std::optional<double> startMs = correction.numberMember("startMs");
        const std::optional<double> endMs = correction.numberMember("endMs");
        // The times must be equal without tolerance: a correction made for a passage whose bounds
        // have since moved is not applied to the new ones.
        if (startMs != annotation.startMs || endMs != annotation.endMs) fail("Speaker correction anchors changed.");
        const std::string* speakerId = correction.stringMember("speakerId");
        // A correction with a null or missing speakerId is a statement too: it marks the passage
        // as unknown instead of leaving the attributed speaker.
        annotation.status = truthy(correction["speakerId"]) ? SpeakerStatus::known : SpeakerStatus::unknown;
        annotation.speakerId = speakerId ? std::optional<std::string>(*speakerId) : std::nullopt;
        // The correction speaks for the whole passage, so the finer spans go. If they stayed,
        // keepSpoken would still count the speakers they name.
        annotation.spans.reset();
        annotation.edited = true;
        ++applied;
    }
    // Two filed corrections of which one finds its annotation give 1 against 2 and fail. Without a
    // chosen attempt there are no annotations, so any correction filed then fails here as well.
    if (applied != filed.size()) fail("Speaker correction passage is unavailable.");
}

// Only the speakers some annotation or span still names.
void keepSpoken(std::vector<SpeakerIdentity>& identities, const std::vector<SpeakerAnnotation>& annotations) {
    std::unordered_set<std::string> spoken;
    for (const SpeakerAnnotation& annotation : annotations) {
        if (annotation.speakerId) spoken.insert(*annotation.speakerId);
        // value_or returns a copy, which the loop keeps alive until it ends; an annotation without
        // spans gives an empty list.
        for (const SpeakerSpan& span : annotation.spans.value_or(std::vector<SpeakerSpan>{})) {
            if (span.speakerId) spoken.insert(*span.speakerId);
        }
    }
    std::erase_if(identities, [&](const SpeakerIdentity& identity) { return !spoken.count(identity.id); });
}

using Introductions = std::vector<std::pair<std::string, SpeakerIntroductions::Introduction>>;

// The speakers with their labels or introductions, and what naming reads of them.
JSValue::Array speakerEntries(const std::vector<SpeakerIdentity>& identities, const JSValue::Array& labels,
                              const Introductions& introductions, const std::optional<std::string>& attemptId,
                              std::vector<SpeakerProvisionalNames::Speaker>& namingSpeakers) {
    // The label shown is decided in this order: the user's label, a name from an introduction, the
    // label of the identity.
    JSValue::Array entries;
    for (const SpeakerIdentity& identity : identities) {
        const JSValue* labelEntry = nullptr;
        for (const JSValue& label : labels) {
            const std::string* speakerId = label.stringMember("speakerId");
            if (label.object() && speakerId && *speakerId == identity.id) {
                labelEntry = &label;
                break;
            }
        }
        const SpeakerIntroductions::Introduction* intro = nullptr;
        // An introduction is looked up only without a label entry, so a speaker the user has
        // labelled shows no introduction and is not reported to naming as introduced.
        if (!labelEntry) {
            for (const auto& [speakerId, introduction] : introductions) {
                if (speakerId == identity.id) {
                    intro = &introduction;
                    break;
                }
            }
        }
        // The object is copied within this statement, while the temporary value returned by json()
        // still exists.
        JSObject entry = *identity.json().object();
        const JSValue* userLabel = labelEntry ? (*labelEntry)["label"] : nullptr;
        entry.set("attemptId", JSValue(attemptId.value_or("")));
        entry.set("edited", JSValue(labelEntry != nullptr));
        entry.set("stale", JSValue(false));
        // A label entry without a label member falls back to the identity's label, yet the speaker
        // still counts as edited.
        entry.set("label", userLabel ? *userLabel : JSValue(intro ? intro->name : identity.label));
        if (intro) {
            entry.set("introduction", JSValue(JSObject{{"segmentId", JSValue(intro->segmentId)},
                                                       {"startMs", JSValue(intro->startMs)}}));
        }
        entries.emplace_back(std::move(entry));
        // Filled in the same order as the entries. The three flags repeat edited, stale and
        // whether an introduction was found.
        namingSpeakers.push_back(
            {identity.id, identity.source, attemptId.value_or(""), labelEntry != nullptr, false, intro != nullptr});
    }
    return entries;
}

// The name suggestions of the chosen attempt; a failure only leaves them out.
std::vector<NameSuggestion> nameSuggestions(const JSValue& chosen, const std::vector<SpeakerSegment>& passages,
                                            const std::vector<SpeakerAnnotation>& annotations,
                                            const Introductions& introductions, const JSValue::Array& labels,
                                            const std::string& attemptId, const std::optional<std::string>& revisionId,
                                            const std::string& transcriptSha) {
    std::vector<SpeakerNameSuggestions::ExistingName> existing;
    // Keeps one name for each speaker id. A later name replaces the earlier one in its place, so
    // the order of the calls below decides who wins.
    auto merge = [&](std::string id, std::string name) {
        for (SpeakerNameSuggestions::ExistingName& known : existing) {
            if (known.id == id) {
                known.name = std::move(name);
                return;
            }
        }
        existing.push_back({std::move(id), std::move(name)});
    };
    // Introductions go first and labels second: a speaker introduced as "Ann" whom the user
    // labelled "Anna" is known to the suggestions as "Anna".
    for (const auto& [speakerId, introduction] : introductions) merge(speakerId, introduction.name);
    for (const JSValue& label : labels)
        merge(label.stringMemberCopy("speakerId").value_or(""), label.stringMemberCopy("label").value_or(""));
    std::vector<ConversationInterval> intervals =
        SpeakerNameSuggestions::acousticIntervals(JSValue::arrayOrEmpty(chosen["results"]));
    try {
        return SpeakerNameSuggestions::suggestOrThrow(
            {passages, annotations, std::move(intervals), attemptId, revisionId, transcriptSha, existing});
    } catch (...) {
        return {};
    }
}

}  // namespace

// The order of steps matters. Corrections are laid over the attribution first, introductions are
// then read from the corrected annotations, labels are added next, and provisional names come last
// because they depend on all of these.
JSValue speakers(const JSObject& detail, const TranscriptEnrichmentSources& sources, bool provisionalNames) {
    const std::string meetingId = detail.stringMemberCopy("id").value_or("");
    // Moved into the result at the end, once nothing points into it.
    JSValue record = sources.speakers(meetingId);
    const JSValue::Array& attempts = JSValue::arrayOrEmpty(record["attempts"]);
    std::optional<JSValue> chosen = attemptOfRevision(detail, attempts, sources.speakersChecked);
    const std::string* revisionIdText = detail.stringMember("transcriptRevisionId");
    const std::optional<std::string> revisionId =
        revisionIdText ? std::optional<std::string>(*revisionIdText) : std::nullopt;
    const std::string transcriptSha = detail.stringMemberCopy("transcriptSha256").value_or("");

    // The inspection hashes every saved track: read once, and only when needed.
    std::optional<JSValue> kept;
    // Shared by the reuse of an earlier attempt and the audio test further down, so both judge by
    // the same inspection.
    auto inspect = [&]() -> JSValue {
        if (!kept) kept = sources.inspectAudio(meetingId);
        return *kept;
    };

    std::optional<JSValue> projection;
    // Reuse is tried only when this revision has no attempt of its own to show. With no revision
    // id there is no chain to walk, and with no attempts nothing to reuse.
    if (!chosen && revisionId && !attempts.empty()) {
        chosen = echoProjection(detail, attempts, sources, inspect, [&](const JSValue& attempt) {
            return kept && sameAudioInput(*kept, attempt["input"]);
        });
        if (chosen) projection = projectionOf(*chosen, detail, *revisionId);
    }
    // An incomplete attempt is shown only while its audio is unchanged. A completed one is taken
    // without an inspection, and a reused one has been compared by echoProjection already.
    if (chosen) {
        const std::string* status = chosen->stringMember("status");
        if (status && *status == "incomplete" && !sameAudioInput(inspect(), (*chosen)["input"]))
            fail("Speaker audio changed.");
    }

    std::vector<SpeakerSegment> passages;
    for (const JSValue& segment : JSValue::arrayOrEmpty(JSValue::memberOf(detail.get("transcript"), "segments"))) {
        passages.push_back(SpeakerSegment::parse(segment));
    }
    std::vector<SpeakerIdentity> identities;
    std::vector<SpeakerAnnotation> annotations;
    if (chosen) {
        // Points into the chosen attempt, so `chosen` must stay in place until the attribution is
        // done.
        std::vector<const JSValue*> results;
        for (const JSValue& result : JSValue::arrayOrEmpty((*chosen)["results"])) {
            const std::string* status = result.stringMember("status");
            if (result.object() && status && *status == "completed") results.push_back(&result);
        }
        MeetingSpeakerAttribution::Attribution attribution;
        // For a record already checked the results are handed over as pointers. Otherwise annotate
        // receives copies of its own.
        if (sources.speakersChecked) {
            attribution = MeetingSpeakerAttribution::annotateChecked(passages, results);
        } else {
            std::vector<JSValue> copies;
            for (const JSValue* result : results) copies.push_back(*result);
            attribution = MeetingSpeakerAttribution::annotate(passages, std::move(copies));
        }
        identities = std::move(attribution.speakers);
        annotations = std::move(attribution.annotations);
    }
    // Points into `chosen` as well, and is last used before `chosen` is moved into the result.
    const JSValue* chosenId = chosen ? (*chosen)["id"] : nullptr;
    applyCorrections(annotations, record, detail, chosenId);

    // Taken from the corrected annotations, so a sentence of introduction counts for the speaker
    // the user assigned to it.
    const Introductions introductions = SpeakerIntroductions::names(passages, annotations);
    const std::string* attemptIdText = JSValue::stringOf(chosenId);
    const std::optional<std::string> attemptId =
        attemptIdText ? std::optional<std::string>(*attemptIdText) : std::nullopt;
    // Labels belong to an attempt. Without an attempt id there are none, and the record is not
    // searched.
    const JSValue::Array labels = !attemptId                ? JSValue::Array{}
                                  : sources.speakersChecked ? SpeakerSelection::labelsOfChecked(record, *attemptId)
                                                            : SpeakerSelection::labels(record, *attemptId);
    // Only a reused attempt is trimmed: its speakers may have no passage left in the present text.
    // An attempt of this revision keeps speakers that no annotation names.
    if (projection) keepSpoken(identities, annotations);

    std::vector<SpeakerProvisionalNames::Speaker> namingSpeakers;
    JSValue::Array entries = speakerEntries(identities, labels, introductions, attemptId, namingSpeakers);

    std::vector<NameSuggestion> suggestions;
    std::map<std::string, JSValue> provisional;
    // Provisional names need an attempt id, and when they are not asked for, the suggestions are
    // not computed either, so the result has no nameSuggestions.
    if (provisionalNames && chosen && attemptId) {
        suggestions = nameSuggestions(*chosen, passages, annotations, introductions, labels, *attemptId, revisionId,
                                      transcriptSha);
        provisional = SpeakerProvisionalNames::select(passages, annotations, namingSpeakers, suggestions, *attemptId,
                                                      revisionId, transcriptSha);
    }

    if (!record.object()) fail("Invalid speaker record.");
    JSValue::Array annotationValues;
    annotationValues.reserve(annotations.size());
    for (const SpeakerAnnotation& annotation : annotations) annotationValues.push_back(annotation.json());
    std::optional<JSValue> suggestionValues;
    if (!suggestions.empty()) {
        JSValue::Array values;
        for (const NameSuggestion& suggestion : suggestions) values.push_back(suggestion.json());
        suggestionValues = JSValue(std::move(values));
    }
    // A provisional name replaces the label set by speakerEntries, and its details go beside it
    // under provisional. Speakers without one keep their label.
    for (JSValue& entry : entries) {
        const std::string* id = entry.stringMember("id");
        const auto found = id ? provisional.find(*id) : provisional.end();
        if (found == provisional.end()) continue;
        const JSValue* name = found->second["name"];
        entry.object()->set("label", name ? std::optional<JSValue>(*name) : std::nullopt);
        entry.object()->set("provisional", found->second);
    }
    // From here on `attempts` refers to moved contents and must not be read. `chosen` holds its
    // own copy of the attempt and is not affected.
    JSObject result = std::move(*record.object());
    result.set("suggestion", chosen ? std::move(*chosen) : JSValue(nullptr));
    result.set("annotations", JSValue(std::move(annotationValues)));
    result.set("stale", JSValue(false));
    result.set("activeAttemptId", JSValue(nullptr));
    // Both members are left out when there is nothing to tell, so a projection in the result means
    // the attempt comes from another revision.
    if (projection) result.set("projection", *projection);
    if (suggestionValues) result.set("nameSuggestions", *suggestionValues);
    result.set("speakers", JSValue(std::move(entries)));
    return result;
}

// --- The whole enrichment ---

namespace {

// The createdAt a kind is proven with: the meeting's start.
std::string proofCreatedAt(const JSObject& detail) {
    // Empty text when the detail has no startedAt. verify, the proofs in readKinds and the test in
    // provenAsShown all take the value from here, so they agree on it.
    const std::string* startedAt = detail.stringMember("startedAt");
    return startedAt ? *startedAt : std::string();
}

// The projection a kind is proven by; none when it throws. The proofs of one
// read share their text revision: `last` for the final one.
std::optional<JSValue> proof(TranscriptDocumentBuilder::Projections& proofs, const JSValue& enrichment, bool last) {
    try {
        return proofs.project(enrichment, TranscriptDocumentBuilder::Policy{std::nullopt, std::nullopt, true}, last);
    } catch (...) {
        return std::nullopt;
    }
}

// Whether the default projection of the detail starts from the same text
// revision as the proofs: its source names no other createdAt, no operation
// and no parents.
bool provenAsShown(const JSObject& detail) {
    const JSValue* origin = detail.get("transcriptSource");
    const JSValue* createdAt = JSValue::memberOf(origin, "createdAt");
    // A createdAt that is missing or not text does not stand in the way; one equal to the
    // meeting's start gives the same revision and passes too.
    if (createdAt && createdAt->string() && *createdAt->string() != proofCreatedAt(detail)) return false;
    const JSValue* operation = JSValue::memberOf(origin, "operation");
    const JSValue* parents = JSValue::memberOf(origin, "parents");
    return !(operation && operation->string()) && !(parents && parents->array());
}

// Each kind read and proven. A kind the projection does not read is proven
// by the projection without enrichment, made once for all such kinds (or
// implied by the speaker proof); a kind it reads, by its own. The bare proof
// is kept only as the possible shown document when no kind is read; with
// `keep`, the proof of the first read kind that passes is kept too, as long
// as it is the only one.
Read readKinds(const JSObject& detail, const TranscriptEnrichmentSources& sources, bool provisionalNames, bool keep) {
    Read out;
    JSObject result;
    // Without a transcript or digest there is nothing to prove against: the enrichment is an empty
    // object, without even a list of issues, and no record is loaded.
    if (!truthy(detail.get("transcript")) || !truthy(detail.get("transcriptSha256"))) {
        out.enrichment = JSValue(std::move(result));
        return out;
    }
    struct Kind {
        std::string_view name;
        std::optional<JSValue> value;  // none: not read, or not proven
        bool read = false;
    };
    Kind kinds[] = {
        {"speakers", std::nullopt, false}, {"chapters", std::nullopt, false}, {"topics", std::nullopt, false}};
    bool anyRead = false;
    bool anyUnread = false;
    for (Kind& kind : kinds) {
        // Each kind has its own try, so a throw from a reader or from the question whether it is
        // read leaves that kind empty and the others untouched.
        try {
            kind.value = kind.name == "speakers"   ? speakers(detail, sources, provisionalNames)
                         : kind.name == "chapters" ? chapters(detail, sources)
                                                   : topics(detail, sources);
            kind.read = TranscriptDocumentBuilder::reads(detail, kind.name, *kind.value);
            (kind.read ? anyRead : anyUnread) = true;
        } catch (...) {
            kind.value.reset();
        }
    }
    TranscriptDocumentBuilder::Projections proofs(detail, proofCreatedAt(detail));
    // When the speaker proof passes, the bare one would too: it is made only
    // when that proof fails (see bareFollowsFromSpeakers).
    const bool bareAfterSpeakers =
        anyUnread && kinds[0].value && kinds[0].read && TranscriptDocumentBuilder::bareFollowsFromSpeakers(detail);
    // Counts the proofs ahead so that the final one can be announced. With speakers and chapters
    // read, topics unread and no shortcut it is 3: the bare proof lowers it to 2, speakers to 1,
    // and chapters to 0, which makes that one the last.
    int proofsLeft = anyUnread && !bareAfterSpeakers ? 1 : 0;
    for (const Kind& kind : kinds) proofsLeft += kind.value && kind.read ? 1 : 0;
    std::optional<JSValue> bareDocument;
    bool bareProven = false;
    if (anyUnread && !bareAfterSpeakers) {
        bareDocument = proof(proofs, JSValue(JSObject{}), --proofsLeft == 0);
        bareProven = bareDocument.has_value();
        if (!keep || anyRead) bareDocument.reset();
    }
    std::optional<JSValue> readDocument;
    int readPassed = 0;
    for (Kind& kind : kinds) {
        if (!kind.value || !kind.read) continue;
        // The value moves into the proof and back out of it.
        JSValue enrichment{JSObject{}};
        enrichment.object()->set(kind.name, std::move(*kind.value));
        std::optional<JSValue> document = proof(proofs, enrichment, --proofsLeft == 0);
        // The proof takes the enrichment by const reference, so the value comes back as it went
        // in. It is taken back before the outcome is looked at and dropped only if the proof
        // failed.
        kind.value = std::move(*enrichment.object()->get(kind.name));
        if (!document) {
            kind.value.reset();
            continue;
        }
        // The first proof that passes is kept, and a second one discards it, because neither
        // document alone shows both kinds. Without `keep` the count stays at 0 and no document is
        // held.
        if (keep && ++readPassed == 1) {
            readDocument = std::move(document);
        } else {
            readDocument.reset();
        }
    }
    if (bareAfterSpeakers) {
        // Speakers are a read kind, so the bare document is never the one shown.
        bareProven = kinds[0].value || proof(proofs, JSValue(JSObject{}), true).has_value();
    }
    // Unread kinds share one proof, so they stand or fall together.
    for (Kind& kind : kinds) {
        if (kind.value && !kind.read && !bareProven) kind.value.reset();
    }
    JSValue::Array issues;
    // When only chapters failed, the result has speakers and topics as members and issues with the
    // single entry "chapters".
    for (Kind& kind : kinds) {
        if (kind.value) {
            result.set(kind.name, std::move(*kind.value));
        } else {
            // A kind that cannot be read or proven is only named; the others still count.
            issues.emplace_back(kind.name);
        }
    }
    if (!issues.empty()) result.set("issues", JSValue(std::move(issues)));
    out.enrichment = JSValue(std::move(result));
    if (!keep) return out;
    // Kinds the projection does not read leave it as it was without them.
    if (provenAsShown(detail)) {
        // Exactly one read kind passed, so its own proof already shows all that the full
        // projection would.
        if (readPassed == 1) {
            out.document = std::move(readDocument);
            return out;
        }
        // When kinds were read but none passed its proof, neither kept document fits and the full
        // projection below is made.
        if (!anyRead && anyUnread) {
            // Without a read kind the shown document is the bare proof, or fails as it did.
            out.document = std::move(bareDocument);
            return out;
        }
    }
    try {
        // Projects the kinds that passed, taken together, with default settings. A throw leaves
        // the document empty while the enrichment is still returned.
        out.document = TranscriptDocumentBuilder::project(detail, out.enrichment, {}, std::nullopt);
    } catch (...) {
        out.document.reset();
    }
    return out;
}

}  // namespace

// Projects the value alone, with the same policy and createdAt as the proofs in readKinds, and
// discards the document. Returning means the value passed; what the projection throws goes to the
// caller.
void verify(const JSObject& detail, std::string_view kind, const JSValue& value) {
    JSObject enrichment;
    enrichment.set(kind, value);
    TranscriptDocumentBuilder::project(detail, JSValue(std::move(enrichment)),
                                       TranscriptDocumentBuilder::Policy{std::nullopt, std::nullopt, true},
                                       proofCreatedAt(detail));
}

// Asks for no document, which spares the projection that may follow the proofs.
JSValue read(const JSObject& detail, const TranscriptEnrichmentSources& sources, bool provisionalNames) {
    return readKinds(detail, sources, provisionalNames, false).enrichment;
}

// The document may be empty although the enrichment holds kinds, so a caller has to test it before
// use.
Read readWithDocument(const JSObject& detail, const TranscriptEnrichmentSources& sources, bool provisionalNames) {
    return readKinds(detail, sources, provisionalNames, true);
}

}  // namespace orvane::TranscriptEnrichmentReader
