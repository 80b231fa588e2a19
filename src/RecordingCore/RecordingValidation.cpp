/*
 * Decides whether recording data is well formed and consistent, from single texts up to a whole
 * persisted recording. The isValid overloads build on each other: a recording checks its
 * transcription, which in turn checks its background continuation against its own status. They
 * answer with a bool, and the parsers of ids and dates with an empty optional, while
 * advanceRevision throws. The revision helpers keep to a limit one below the persisted maximum, so
 * that a revision they accept can still be raised.
 */
#include "RecordingCore/RecordingValidation.hpp"

#include <cmath>
#include <vector>

#include "CoreJS/JSValue.hpp"
#include "RecordingCore/RecordingError.hpp"
#include "RecordingCore/RecordingJSON.hpp"
#include "CoreJS/JSText.hpp"
#include "RecordingCore/RecordingText.hpp"

namespace orvane::OrvaneRecordingValidation {
namespace {

using TS = OrvaneTranscriptionStatus;
using CS = OrvaneBackgroundContinuationStatus;

// The highest revision that can still grow by one without passing maximumPersistedRevision.
constexpr std::int64_t maximumAdvanceableRevision = maximumPersistedRevision - 1;

bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool isASCIILetters(std::string_view text) {
    for (const char c : text) {
        if (!isASCIILetter(c)) return false;
    }
    return true;
}
bool isASCIIDigits(std::string_view text) {
    for (const char c : text) {
        if (!isASCIIDigit(c)) return false;
    }
    return true;
}
bool isASCIIAlphanumeric(std::string_view text) {
    for (const char c : text) {
        if (!isASCIILetter(c) && !isASCIIDigit(c)) return false;
    }
    return true;
}

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the C locale.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// True only for a text that is present, has at most maximum UTF-16 units, holds something besides
// white space and contains no control or format character. An absent text fails, so callers use
// this for required texts.
bool boundedString(const std::optional<std::string>& text, std::int64_t maximum) {
    if (!text) return false;
    if (utf16Length(*text) > maximum) return false;
    if (recordingtext::trimmed(*text).empty()) return false;
    return !JSText::hasControlOrFormat(*text);
}

bool isCanonicalUUID(const std::optional<std::string>& text) { return text && canonicalUUID(*text).has_value(); }

// Parses "YYYY-MM-DDTHH:MM:SS.mmmZ" field by field.
std::optional<OrvaneRecordingClock::Instant> parseInstant(std::string_view text) {
    using namespace std::chrono;
    // With the length fixed at 24, every index used below is in bounds.
    if (text.size() != 24) return std::nullopt;
    // Reads exactly count digits and refuses signs and spaces. With four digits at most, the value
    // stays within 9999 and cannot overflow.
    const auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (!isASCIIDigit(text[i])) return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto at = [&](std::size_t i, char c) { return text[i] == c; };
    if (!at(4, '-') || !at(7, '-') || !at(10, 'T') || !at(13, ':') || !at(16, ':') || !at(19, '.') || !at(23, 'Z')) {
        return std::nullopt;
    }
    const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
    const auto h = digits(11, 2), mi = digits(14, 2), s = digits(17, 2), ms = digits(20, 3);
    if (!y || !mo || !d || !h || !mi || !s || !ms) return std::nullopt;
    // Year 0 and a leap second such as 23:59:60 are refused here; month and day are left to the
    // calendar check.
    if (*y < 1 || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    // Must come before the conversion to days: 2023-02-29 would otherwise quietly roll over to
    // March 1.
    if (!date.ok()) return std::nullopt;
    return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + milliseconds(*ms);
}

// Lists the continuation states that may accompany a transcription status. The lists are static,
// so the returned reference stays valid. Pending and unavailable get the empty list, which rules
// out any continuation.
const std::vector<CS>& allowedContinuations(TS status) {
    static const std::vector<CS> running{CS::submitting, CS::submitted, CS::active, CS::unavailable};
    static const std::vector<CS> completed{CS::submitting, CS::unavailable, CS::completed};
    static const std::vector<CS> failed{CS::submitting, CS::unavailable, CS::expired, CS::completed};
    static const std::vector<CS> none;
    switch (status) {
        case TS::queued:
        case TS::processing:
            return running;
        case TS::completed:
            return completed;
        case TS::failed:
            return failed;
        case TS::pending:
        case TS::unavailable:
            break;
    }
    return none;
}

}  // namespace

// Accepts 36 characters with hyphens at positions 8, 13, 18 and 23 and hex digits elsewhere, and
// returns them with A to F in lower case. Version and variant digits are not examined.
std::optional<std::string> normalizedUUID(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        char& c = out[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return std::nullopt;
        } else if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (!isASCIIDigit(c) && !(c >= 'a' && c <= 'f')) {
            return std::nullopt;
        }
    }
    return out;
}

// Accepts only text that is already in normal form, so an id with a capital A is refused here
// although normalizedUUID would take it.
std::optional<std::string> canonicalUUID(std::string_view text) {
    auto normal = normalizedUUID(text);
    if (!normal || *normal != text) return std::nullopt;
    return normal;
}

std::optional<OrvaneRecordingClock::Instant> canonicalDate(std::string_view text) {
    if (utf16Length(text) > 32) return std::nullopt;
    const auto instant = parseInstant(text);
    // Formatting the instant again must give back the same text, so each accepted instant has a
    // single spelling.
    if (!instant || OrvaneRecordingClock::string(*instant) != text) return std::nullopt;
    return instant;
}

// Checks the form of a language tag by moving i once over the subtags: language, then optional
// script, region, variants, extensions and private use, in that order. In "zh-Hant-TW" the three
// subtags are taken as language, script and region. Whether the codes are registered is not
// checked.
bool isValidLocale(std::string_view text) {
    if (text.empty() || utf16Length(text) > 64) return false;
    std::vector<std::string_view> subtags;
    // A dash at either end or two in a row yields an empty subtag, which the next loop refuses:
    // "en-" splits into "en" and "".
    for (std::size_t start = 0;;) {
        const std::size_t dash = text.find('-', start);
        subtags.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    for (const std::string_view subtag : subtags) {
        // Every accepted subtag is ASCII, so bytes count as characters here.
        if (subtag.empty() || subtag.size() > 8) return false;
    }

    std::size_t i = 0;
    // Past the end this gives an empty view, so the length tests below simply fail without a
    // bounds check of their own.
    const auto next = [&]() -> std::string_view { return i < subtags.size() ? subtags[i] : std::string_view(); };

    const std::string_view language = next();
    // Leaves languages of 2, 3 or 5 to 8 letters, the upper limit coming from the loop above.
    if (!isASCIILetters(language) || language.size() == 4 || language.size() < 2) return false;
    ++i;
    if (next().size() == 4 && isASCIILetters(next())) ++i;
    // A region is two letters or three digits, as in "US" or "419".
    if ((next().size() == 2 && isASCIILetters(next())) || (next().size() == 3 && isASCIIDigits(next()))) ++i;

    std::vector<std::string> variants;
    while (i < subtags.size()) {
        const std::string_view v = next();
        // A four-character variant must start with a digit, so "1996" counts and "abcd" does not.
        const bool variant = isASCIIAlphanumeric(v) && (v.size() >= 5 || (v.size() == 4 && isASCIIDigit(v.front())));
        if (!variant) break;
        std::string key = lowered(v);
        for (const auto& seen : variants) {
            // Repeats are found regardless of case: "sl-rozaj-ROZAJ" is refused.
            if (seen == key) return false;
        }
        variants.push_back(std::move(key));
        ++i;
    }

    std::vector<char> singletons;
    while (i < subtags.size()) {
        const std::string_view s = next();
        // The letter x ends the extensions, because it opens the private-use part handled below.
        if (s.size() != 1 || !isASCIIAlphanumeric(s) || s == "x" || s == "X") break;
        const char key = lowered(s).front();
        for (const char seen : singletons) {
            if (seen == key) return false;
        }
        singletons.push_back(key);
        ++i;
        std::size_t taken = 0;
        while (i < subtags.size() && next().size() >= 2 && isASCIIAlphanumeric(next())) ++i, ++taken;
        // An extension needs at least one subtag after its singleton: "en-u" fails, while in
        // "en-u-ca-gregory" the u takes two.
        if (taken == 0) return false;
    }

    if (i < subtags.size() && (next() == "x" || next() == "X")) {
        ++i;
        // A closing x with nothing after it is refused. The subtags that follow one may be a
        // single character long.
        if (i == subtags.size()) return false;
        while (i < subtags.size()) {
            if (!isASCIIAlphanumeric(next())) return false;
            ++i;
        }
    }
    // A subtag that fitted no part stops i early: in "en-US-GB" the region takes US, GB fits
    // nowhere, and i stays at 2 of 3.
    return i == subtags.size();
}

bool isValid(const OrvaneBackgroundContinuationState& continuation, OrvaneTranscriptionStatus transcriptionStatus) {
    // A reason must be present exactly when the status is unavailable; both a missing and a
    // surplus reason fail.
    if (continuation.reason().has_value() != (continuation.status() == CS::unavailable)) return false;
    for (const CS allowed : allowedContinuations(transcriptionStatus)) {
        if (allowed == continuation.status()) return true;
    }
    return false;
}

// Checks each field by itself first and then which of them may occur together under the current
// status.
bool isValid(const OrvaneTranscriptionState& transcription, const std::optional<std::string>& attemptId) {
    if (!boundedString(transcription.providerId(), 200)) return false;
    if (!isValidLocale(transcription.locale())) return false;
    const auto& message = transcription.message();
    // Applies to a message under any status; the stricter boundedString test is added only for
    // failed.
    if (message && utf16Length(*message) > 4000) return false;
    const auto& progress = transcription.progress();
    // The finite test also keeps out NaN; 0 and 1 themselves are allowed.
    if (progress && !(std::isfinite(*progress) && *progress >= 0 && *progress <= 1)) return false;
    const auto& segmentCount = transcription.segmentCount();
    if (segmentCount && (*segmentCount < 0 || *segmentCount > 50'000)) return false;
    if (attemptId && !isCanonicalUUID(attemptId)) return false;

    const bool hasAttempt = attemptId.has_value();
    const bool hasContinuation = transcription.backgroundContinuation().has_value();
    // Queued, processing and completed need an attempt. Progress belongs to processing alone and a
    // segment count to completed alone. Only presence is tested here, so a progress of 0 satisfies
    // processing and a count of 0 satisfies completed.
    switch (transcription.status()) {
        case TS::pending:
        case TS::unavailable:
            if (hasAttempt || hasContinuation || progress || segmentCount) return false;
            break;
        case TS::queued:
            if (!hasAttempt || progress || segmentCount) return false;
            break;
        case TS::processing:
            if (!hasAttempt || !progress || segmentCount) return false;
            break;
        case TS::completed:
            if (!hasAttempt || progress || !segmentCount) return false;
            break;
        case TS::failed:
            // A failure must carry a usable message but may lack an attempt.
            if (progress || segmentCount || !boundedString(message, 4000)) return false;
            break;
    }
    if (hasContinuation) {
        // Needed for failed, the one status that may reach this point without an attempt: a
        // continuation always requires one.
        if (!isCanonicalUUID(attemptId)) return false;
        if (!isValid(*transcription.backgroundContinuation(), transcription.status())) return false;
    }
    return true;
}

// The id must be canonical and match expectedId byte for byte. The transcription is checked before
// the rules that combine it with the recording status.
bool isValid(const OrvanePersistedRecording& recording, std::string_view expectedId) {
    if (recording.schemaVersion() != 1) return false;
    if (!canonicalUUID(recording.id()) || recording.id() != expectedId) return false;
    if (recording.revision() < 1 || recording.revision() > maximumPersistedRevision) return false;
    if (recording.durationMs() < 0 || recording.durationMs() > maximumSafeInteger) return false;
    const auto startedAt = canonicalDate(recording.startedAt());
    if (!startedAt) return false;
    if (!isValid(recording.transcription(), recording.transcriptionAttemptId())) return false;

    const bool hasAudio = recording.audioFile().has_value();
    if (hasAudio) {
        // Audio comes as a set: the fixed file name, a size of at least one byte and a positive
        // duration. Without a file, a size must not be present either.
        if (*recording.audioFile() != "audio.m4a") return false;
        const auto& bytes = recording.audioBytes();
        if (!bytes || *bytes < 1 || *bytes > maximumSafeInteger) return false;
        if (recording.durationMs() <= 0) return false;
    } else if (recording.audioBytes()) {
        return false;
    }

    // Fails when there is no end time or it is not canonical. An end equal to the start passes.
    const auto endedAtValid = [&] {
        if (!recording.endedAt()) return false;
        const auto endedAt = canonicalDate(*recording.endedAt());
        return endedAt && *endedAt >= *startedAt;
    };
    const TS transcriptionStatus = recording.transcription().status();
    switch (recording.recordingStatus()) {
        case OrvaneRecordingStatus::recording:
        case OrvaneRecordingStatus::finalizing:
            // While recording or finalizing there is no end and no audio yet, so transcription
            // cannot have been queued.
            return !recording.endedAt() && !hasAudio &&
                   (transcriptionStatus == TS::pending || transcriptionStatus == TS::unavailable);
        case OrvaneRecordingStatus::completed:
            // Completed demands audio, and the transcription must have left pending; it may still
            // be unavailable or failed.
            return endedAtValid() && hasAudio && transcriptionStatus != TS::pending;
        case OrvaneRecordingStatus::interrupted:
            if (!endedAtValid() || transcriptionStatus == TS::pending) return false;
            // An interrupted recording may lack audio only if its duration is 0, and then its
            // transcription must not be queued or processing.
            if (recording.durationMs() > 0 && !hasAudio) return false;
            if ((transcriptionStatus == TS::queued || transcriptionStatus == TS::processing) && !hasAudio) return false;
            return true;
    }
    return false;
}

// Raises the revision by one, or throws and leaves the recording unchanged when the revision is
// below 1 or already at maximumPersistedRevision.
void advanceRevision(OrvanePersistedRecording& recording) {
    const std::int64_t revision = recording.revision();
    if (revision < 1 || revision > maximumAdvanceableRevision) throw OrvaneRecordingError::recordingDataInvalid();
    recording.setRevision(revision + 1);
}

// Turns submitted and active into completed, since neither is allowed beside a completed or failed
// transcription. Every other state, and an absent one, is returned unchanged.
std::optional<OrvaneBackgroundContinuationState> terminalBackgroundContinuation(
    const std::optional<OrvaneBackgroundContinuationState>& continuation) {
    if (continuation && (continuation->status() == CS::submitted || continuation->status() == CS::active)) {
        return OrvaneBackgroundContinuationState(CS::completed);
    }
    return continuation;
}

// Reads only the revision from serialized bytes, so the rest of the document may break the
// recording rules. Text that does not parse, a revision that cannot be decoded and one outside the
// advanceable range all give an empty result; other exceptions pass through.
std::optional<std::int64_t> recoverableRevision(std::string_view bytes) {
    try {
        const JSValue document = JSValue::parse(bytes);
        const recordingjson::ObjectReader reader(document, "OrvaneRevisionEnvelope");
        const std::int64_t revision = reader.integer("revision");
        if (revision < 1 || revision > maximumAdvanceableRevision) return std::nullopt;
        return revision;
    } catch (const JSONParseError&) {
        return std::nullopt;
    } catch (const OrvaneRecordingDecodingError&) {
        return std::nullopt;
    }
}

}  // namespace orvane::OrvaneRecordingValidation
