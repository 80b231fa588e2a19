/*
 * Reads a meeting's transcript and its record of final lines through the folder, then answers from
 * the copies held in memory; nothing here writes to disk. What `read` finds at the transcript's
 * name becomes a state, and `document` may be used only once that state is readable, since it
 * dereferences the parsed object. `settled` and `rebuilt` both run through `settledFrom`, which
 * merges in the record's lines, sets status and message, and returns the finished text. `holds`
 * compares a list of segments with the record, so a caller can tell whether that text covers it.
 */
#include "CoreDomain/Recovery/RecoveredTranscript.hpp"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Recovery/RecoveryFolder.hpp"
#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptSegments.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

bool RecoveredTranscript::acceptable(const JSValue& document, std::string_view meetingId) {
    if (!document.object()) return false;
    JSValue settled = document;
    // As the settling leaves one still recording.
    if (JSValue::isText(settled.object()->get("status"), "recording"))
        settled.object()->set("status", JSValue("incomplete"));
    try {
        const JSValue parsed = SavedTranscript::parse(std::move(settled));
        const std::string* session = parsed.stringMember("sessionId");
        return session && *session == meetingId;
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the document, so it is passed on; any other
        // throw from the parse counts as a refusal.
        throw;
    } catch (...) {
        return false;
    }
}

RecoveredTranscript RecoveredTranscript::read(const RecoveryFolder& folder, std::string_view meetingId) {
    RecoveredTranscript found;
    found.meetingId_ = std::string(meetingId);
    const std::string transcriptName(name);
    if (const auto seen = folder.look(transcriptName)) {
        found.look_ = seen;
        // Stays so unless the read below yields a file: an entry that is not a regular file, or
        // whose read is refused for good, ends here with no bytes kept.
        found.state_ = State::other;
        std::optional<std::pair<std::string, CoreFileMetadata>> file;
        try {
            // One byte more than the limit is asked for, so a file that just fits can be told from
            // a longer one: `maximumBytes` passes the size test below, `maximumBytes` + 1 does
            // not.
            if (seen->isRegular()) file = folder.readRegular(transcriptName, SavedTranscript::maximumBytes + 1);
        } catch (const CoreFileError& error) {
            // Tried again later; any other refusal leaves it unread, as no file is.
            if (error.mayPass()) throw;
        }
        if (file) {
            // The look that came with the bytes replaces the earlier one, so `judged` pairs the
            // bytes with the file they were read from.
            found.look_ = file->second;
            found.state_ = State::unreadable;
            if (static_cast<std::int64_t>(file->first.size()) <= SavedTranscript::maximumBytes) {
                try {
                    found.document_ = JSValue::parse(file->first);
                } catch (const std::bad_alloc&) {
                    throw;
                } catch (...) {
                    found.document_ = JSValue();
                }
                if (acceptable(found.document_, meetingId)) found.state_ = State::readable;
            }
            // Must run before the document is dropped below. Torn text gives no object and counts
            // as left open; a document that parses and says "completed" but names another session
            // is unreadable, yet not left open.
            const JSObject* object = found.document_.object();
            found.leftOpen_ =
                found.state_ == State::unreadable && (!object || JSValue::isText(object->get("status"), "recording"));
            if (found.state_ != State::readable) {
                found.document_ = JSValue();
                found.unreadBytes_ = std::move(file->first);
            }
        }
    }
    const std::string recordName(LiveTranscriptLines::fileName);
    if (const auto seen = folder.look(recordName)) {
        found.recordLook_ = seen;
        try {
            if (auto record =
                    folder.readRegular(recordName, static_cast<std::int64_t>(LiveTranscriptLines::maximumBytes))) {
                found.record_ = std::move(record->first);
                // This look's size is compared with the bytes read further down: with 900 bytes
                // read and a size of 1000, the record is not whole.
                found.recordLook_ = record->second;
                found.recordRead_ = true;
            }
        } catch (const CoreFileError& error) {
            // A record that cannot be read holds nothing and stays.
            if (error.mayPass()) throw;
        }
    }
    LiveTranscriptLines::Final lines = LiveTranscriptLines::finalLines(found.record_);
    found.recordLines_ = std::move(lines.lines);
    // What lies past what was read (past the limit, or appended since the
    // look) was never read, so no transcript holds it.
    found.recordWhole_ = lines.whole && !(found.recordLook_ &&
                                          found.recordLook_->size > static_cast<std::int64_t>(found.record_.size()));
    return found;
}

bool RecoveredTranscript::says(std::string_view status) const {
    // The state is tested first because `document` has no object to refer to in any other state.
    return state_ == State::readable && JSValue::isText(document().get("status"), status);
}

bool RecoveredTranscript::recordHasLines() const { return !recordLines_.empty(); }

bool RecoveredTranscript::holdsLines() const {
    if (state_ == State::readable) {
        const JSValue::Array* segments = document().arrayMember("segments");
        if (segments && !segments->empty()) return true;
    }
    return recordHasLines();
}

// No record means nothing can be lacking. One that is there but was not read, or not read whole,
// is never reported as held, whatever the segments contain.
bool RecoveredTranscript::holds(const JSValue::Array& segments) const {
    if (!recordLook_) return true;
    if (!recordRead_ || !recordWhole_) return false;
    // The pointers lead into `segments`, which outlives the map. Where two segments share an
    // identity, `emplace` keeps the first one's text.
    std::unordered_map<std::string, const std::string*> texts;
    texts.reserve(segments.size());
    for (const JSValue& segment : segments)
        texts.emplace(LiveTranscriptLines::identity(segment), segment.stringMember("text"));
    // A line given again under its source and id is held where either text is.
    std::unordered_map<std::string, bool> held;
    for (const JSValue& line : recordLines_) {
        const std::string key = LiveTranscriptLines::identity(line);
        const auto text = texts.find(key);
        const bool same = text != texts.end() && text->second && line.stringMember("text") &&
                          *text->second == *line.stringMember("text");
        // A new key starts as false, and one match is enough. If the record gives a line as "helo"
        // and again as "hello", and the transcript has "hello", the key goes from false to true.
        held[key] = held[key] || same;
    }
    // True for an empty map too: a whole record without final lines is held by any transcript.
    return std::all_of(held.begin(), held.end(), [](const auto& each) { return each.second; });
}

bool RecoveredTranscript::holdsRecord() const {
    static const JSValue::Array none;
    const JSValue::Array* segments = state_ == State::readable ? document().arrayMember("segments") : nullptr;
    // A transcript that does not read counts as having no segments, so a record with final lines
    // is then not held.
    return holds(segments ? *segments : none);
}

std::optional<RecoveredTranscript::Settled> RecoveredTranscript::settled(
    Settling how, std::span<const std::string_view> notes) const {
    return settledFrom(document(), how, notes);
}

// `settledFrom` checks the merged result against `meetingId_`, so `meetingId` must be the one
// given to `read`; with another, the record's lines would be left out.
RecoveredTranscript::Settled RecoveredTranscript::rebuilt(std::string_view meetingId, const std::string& startedAt,
                                                          std::span<const std::string_view> notes) const {
    // As the live transcript starts, but for what only the recording knew.
    const JSObject started{{"schemaVersion", JSValue(1)},          {"sessionId", JSValue(std::string(meetingId))},
                           {"providerId", JSValue("unknown")},     {"locale", JSValue("und")},
                           {"startedAt", JSValue(startedAt)},      {"status", JSValue("recording")},
                           {"segments", JSValue(JSValue::Array{})}};
    // Always holds a value: both empty returns in `settledFrom` need a status that is kept, which
    // `rebuilt` is not.
    return *settledFrom(started, Settling::rebuilt, notes);
}

std::optional<RecoveredTranscript::Settled> RecoveredTranscript::settledFrom(
    const JSObject& object, Settling how, std::span<const std::string_view> notes) const {
    static const JSValue::Array none;
    const JSValue::Array* segments = object.arrayMember("segments");
    if (!segments) segments = &none;
    std::optional<JSValue> merged;
    if (!recordLines_.empty()) {
        merged = JSValue(LiveTranscriptLines::merged(*segments, recordLines_));
        // A merge that changes nothing is forgotten, so it does not by itself cause a final
        // transcript to be written again.
        if (*merged->array() == *segments) merged.reset();
    }
    const bool completed = how == Settling::completed;
    const bool kept = completed || how == Settling::incomplete;
    std::string message;
    if (kept) {
        message = JSValue::stringOr(object.get("message"), "");
    } else {
        message = transcriptMessage;
        if (how == Settling::rebuilt) message.append(" ").append(rebuiltTranscriptNote);
    }
    bool told = false;
    for (const std::string_view note : notes) {
        // A note already in the message is skipped, so settling the same transcript again does not
        // repeat it.
        if (message.find(note) != std::string::npos) continue;
        message.append(message.empty() ? "" : " ").append(note);
        told = true;
    }
    if (kept && !told && !merged) return std::nullopt;
    JSObject settled;
    settled.reserve(object.count() + 1);
    const bool hasMessage = object.has("message");
    // Members are copied in their own order, and those not handled here pass through unchanged. A
    // message the transcript lacked goes in right after its status.
    for (const std::string& key : object.keys()) {
        if (key == "status") {
            settled.set("status", JSValue(completed ? "completed" : "incomplete"));
            if (!hasMessage && !message.empty()) settled.set("message", JSValue(message));
        } else if (key == "message") {
            settled.set("message", JSValue(message));
        } else if (key == "segments" && merged) {
            settled.set(key, *merged);
        } else {
            settled.set(key, *object.get(key));
        }
    }
    JSValue document(std::move(settled));
    std::string text = document.pretty() + "\n";
    // The lines taken in must leave what the library takes: past its limit
    // the text runs go, as the live transcript drops them past it; past it
    // still, or beside a line the library would count twice, the record's
    // lines stay out.
    if (merged) {
        const bool taken = acceptable(document, meetingId_);
        if (taken && static_cast<std::int64_t>(text.size()) > SavedTranscript::maximumBytes) {
            document = SavedTranscript::omittingTextRuns(document);
            text = document.pretty() + "\n";
        }
        if (!taken || static_cast<std::int64_t>(text.size()) > SavedTranscript::maximumBytes) {
            // Puts back the segments the transcript came with; the new status and message remain.
            document.object()->set("segments", JSValue(*segments));
            text = document.pretty() + "\n";
            // Without the merged lines and with no note added, a final transcript would come out
            // as it was, so there is nothing to write.
            if (kept && !told) return std::nullopt;
        }
    }
    const JSValue::Array* placed = document.arrayMember("segments");
    // Judged on the segments that ended up in the text, so record lines left out above make this
    // false unless the transcript already had them.
    return Settled{std::move(text), holds(placed ? *placed : none)};
}

std::optional<std::int64_t> RecoveredTranscript::startedAtMs() const {
    if (state_ != State::readable) return std::nullopt;
    const std::string* startedAt = document().stringMember("startedAt");
    return startedAt ? JSText::epochMs(*startedAt) : std::nullopt;
}

double RecoveredTranscript::latestLineEndMs() const {
    double latest = 0;
    const auto see = [&](const JSValue& segment) {
        const auto end = JSValue::finiteNumberOf(segment["endMs"]);
        // Starting from 0, ends that are negative, missing or not finite have no effect, and a
        // larger end than `maximumEndMs` counts as that maximum.
        if (end && *end > latest) latest = std::min(*end, TranscriptSegments::maximumEndMs);
    };
    if (state_ == State::readable) {
        if (const JSValue::Array* segments = document().arrayMember("segments"))
            for (const JSValue& segment : *segments) see(segment);
    }
    for (const JSValue& line : recordLines_) see(line);
    return latest;
}

std::string RecoveredTranscript::keptAsideName(int number) {
    if (number <= 1) return std::string(unreadableTranscriptName);
    return "transcript.unreadable." + std::to_string(number) + ".json";
}

bool RecoveredTranscript::isKeptAsideName(std::string_view name) noexcept {
    // Has to come before the prefix test. This name has 26 characters and matches both the 22 of
    // the prefix and the 5 of the suffix, which share a dot, so the length computed for the digits
    // would wrap below zero.
    if (name == unreadableTranscriptName) return true;
    constexpr std::string_view prefix = "transcript.unreadable.";
    constexpr std::string_view suffix = ".json";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Three digits at most keep the sum small, and refusing a leading zero leaves one spelling per
    // number: "2" passes, "02" does not.
    if (digits.empty() || digits.size() > 3 || digits.front() == '0') return false;
    int number = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') return false;
        number = number * 10 + (digit - '0');
    }
    // 1 is refused because `keptAsideName` gives the first name no number; 100 is the last one
    // taken.
    return number >= 2 && number <= keptAsideNames;
}

}  // namespace orvane
